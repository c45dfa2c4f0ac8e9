"""Every index that takes `candidates` answers the same for one set however it is
given: sorted and unique (what a candidate store hands out, read-only), shuffled,
with repeats, with negative and out-of-range positions, strided or of another integer
type; and never writes the array it was given."""

from __future__ import annotations

import collections
import re
import functools
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

from nuvaro_engine.indexes._keyword_index import _TextCore
from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._shard_flow import _StreamingCore
from nuvaro_engine.indexes._term_overlap import _HashMatchCore
from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

N = 120
WORDS = ["apple", "banana", "cherry", "grape", "lemon", "mango", "olive", "peach", "plum", "melon"]
rng = np.random.default_rng(5)
TEXTS = [f"tok{i} " + " ".join(rng.choice(WORDS, size=6)) for i in range(N)]
VECTORS = rng.normal(size=(N, 8)).astype(np.float32)
QUERY_TEXTS = ["apple cherry plum", "mango lemon", "grape peach olive melon"]
QUERY_VECTORS = rng.normal(size=(3, 8)).astype(np.float32)
# The set every form below names: 40 distinct positions spread over the index.
SET = np.sort(np.random.default_rng(9).choice(N, size=40, replace=False)).astype(np.int64)


def read_only(array: np.ndarray) -> np.ndarray:
    array = np.array(array)
    array.flags.writeable = False
    return array


def shuffled_with_junk(values: np.ndarray) -> np.ndarray:
    messy = np.concatenate([values, values[::3], [-1, -(2**62), N, N + 7, 2**62]]).astype(np.int64)
    np.random.default_rng(1).shuffle(messy)
    return read_only(messy)


FORMS: dict[str, Callable[[], Any]] = {
    "sorted unique read-only": lambda: read_only(SET),
    "sorted with negatives and past the end": lambda: read_only(np.concatenate([[-5, -1], SET, [N, N + 3]])),
    "sorted with repeats": lambda: read_only(np.repeat(SET, 2)),
    "shuffled with repeats and out of range": lambda: shuffled_with_junk(SET),
    "strided view": lambda: read_only(np.stack([SET, SET[::-1]], axis=1))[:, 0],
    "int32": lambda: read_only(SET.astype(np.int32)),
    "list": lambda: [int(p) for p in SET[::-1]],
    "tuple": lambda: tuple(int(p) for p in SET),
    "whole-number floats": lambda: SET.astype(np.float64).tolist(),
    "whole-number float array": lambda: read_only(SET.astype(np.float32)),
    "integers past int64": lambda: [2**70, *map(int, SET), -(2**70)],
    "uint64 past int64": lambda: read_only(np.concatenate([SET.astype(np.uint64),
                                                                 np.array([2**63, 2**64 - 1], dtype=np.uint64)])),
    "object array of NumPy integers": lambda: np.array([np.int32(p) for p in SET], dtype=object),
    "memoryview": lambda: memoryview(read_only(SET)),
    "object with only __array__": lambda: ArrayOnly(SET),
    "deque": lambda: collections.deque(int(p) for p in SET),
    "UserList": lambda: collections.UserList(int(p) for p in SET),
}


class ArrayOnly:
    """What a tensor library hands over: no len, no iteration, only a conversion. Its
    `dtype` has no `.kind`, as a tensor library's own dtype."""

    def __init__(self, values: np.ndarray) -> None:
        self.values = np.asarray(values)
        self.dtype = object()

    def __array__(self, dtype: Any = None, copy: Any = None) -> np.ndarray:
        values = self.values if dtype is None else self.values.astype(dtype)
        return values.copy() if copy else values


def vector_index() -> _NuvaroCore:
    idx = _NuvaroCore()
    idx.add([f"d{i}" for i in range(N)], VECTORS)
    return idx


def text_then_vector() -> _VorlexCore:
    idx = _VorlexCore(text_k=30, vector_k=30, top_k=8)
    idx.fit(TEXTS, VECTORS)
    return idx


def streaming() -> _StreamingCore:
    idx = _StreamingCore(top_k=8)
    for start, stop in ((0, 50), (50, 90), (90, N)):
        idx.add_batch(TEXTS[start:stop], VECTORS[start:stop])
    return idx


def bm25() -> _RelevanceCore:
    idx = _RelevanceCore()
    idx.fit(TEXTS)
    return idx


def keyword() -> _TextCore:
    idx = _TextCore()
    idx.fit(TEXTS)
    return idx


def term_overlap() -> _HashMatchCore:
    idx = _HashMatchCore()
    idx.fit(TEXTS)
    return idx


SEARCHES: dict[str, tuple[Callable[[], Any], Callable[[Any, Any], Any]]] = {
    "vector search_raw": (vector_index, lambda idx, c: idx.search_raw(QUERY_VECTORS, 6, candidates=c)),
    "vector search": (vector_index, lambda idx, c: idx.search(QUERY_VECTORS, 6, candidates=c)),
    "bm25": (bm25, lambda idx, c: idx.search_raw(QUERY_TEXTS, 6, candidates=c)),
    "keyword": (keyword, lambda idx, c: idx.search_raw(QUERY_TEXTS, 6, candidates=c)),
    "term overlap": (term_overlap, lambda idx, c: idx.search_raw(QUERY_TEXTS, 6, candidates=c)),
    "hybrid": (text_then_vector, lambda idx, c: idx.search(QUERY_TEXTS, QUERY_VECTORS, 6, candidates=c)),
    "hybrid vector-only": (text_then_vector, lambda idx, c: idx.search(None, QUERY_VECTORS, 6, candidates=c)),
    "streaming": (streaming, lambda idx, c: idx.search(QUERY_TEXTS, QUERY_VECTORS, 6, candidates=c)),
}


def same(a: Any, b: Any) -> bool:
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b)
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def bare_or_gated(name: str, gated: bool) -> tuple[Any, Callable[[Any, Any], Any]]:
    if gated:
        return gated_over(name)
    build, search = SEARCHES[name]
    return build(), search


@pytest.fixture(scope="module", params=[(name, gated) for name in SEARCHES for gated in (False, True)],
                ids=lambda p: f"{p[0]}-{'gated' if p[1] else 'bare'}")
def index_and_search(request: pytest.FixtureRequest) -> tuple[Any, Callable[[Any, Any], Any], Any]:
    idx, search = bare_or_gated(*request.param)
    return idx, search, search(idx, read_only(SET))


@pytest.mark.parametrize("form", [f for f in FORMS if f != "sorted unique read-only"])
def test_every_form_of_a_set_gives_the_results_of_the_sorted_set(index_and_search, form: str) -> None:
    idx, search, expected = index_and_search
    given = FORMS[form]()
    before = np.array(given, copy=True)
    assert same(search(idx, given), expected)
    assert np.array_equal(np.asarray(given), before)


@pytest.mark.parametrize("name", ["vector search_raw", "bm25", "keyword", "term overlap", "streaming"])
def test_filtered_results_hold_only_candidates(name: str) -> None:
    build, search = SEARCHES[name]
    positions = np.asarray(search(build(), shuffled_with_junk(SET))[0])
    kept = positions[positions >= 0]
    assert kept.size > 0 and np.isin(kept, SET).all()


def test_vector_set_matches_the_candidate_matrix_path() -> None:
    """The coarse stage sorts and deduplicates each row of a candidate matrix on its
    own, so the matrix form is an independent account of what the set must give."""
    idx = vector_index()
    messy = shuffled_with_junk(SET)
    as_set = idx.search_raw(QUERY_VECTORS, 6, candidates=messy)
    as_rows = idx.search_raw(QUERY_VECTORS, 6, candidates=np.tile(SET, (len(QUERY_VECTORS), 1)))
    assert same(as_set, as_rows)


@pytest.mark.parametrize("every_row", [read_only(np.arange(N)), np.arange(-3, N + 3)[::-1].copy()])
def test_vector_set_of_every_row_gives_the_unfiltered_results(every_row: np.ndarray) -> None:
    idx = vector_index()
    assert same(idx.search_raw(QUERY_VECTORS, 6, candidates=every_row), idx.search_raw(QUERY_VECTORS, 6))
    assert same(idx.search(QUERY_VECTORS, 6, candidates=every_row), idx.search(QUERY_VECTORS, 6))


def test_large_vector_set_is_checked_and_sorted_like_a_small_one() -> None:
    """Past the size where the pass runs without the interpreter lock."""
    n = 40_000
    big = np.random.default_rng(2).normal(size=(n, 4)).astype(np.float32)
    idx = _NuvaroCore()
    idx.add([str(i) for i in range(n)], big)
    chosen = np.sort(np.random.default_rng(3).choice(n, size=35_000, replace=False)).astype(np.int64)
    expected = idx.search_raw(big[:4], 5, candidates=read_only(chosen))
    messy = np.concatenate([chosen[::-1], chosen[:100], [-1, n]])
    assert same(idx.search_raw(big[:4], 5, candidates=messy), expected)
    assert np.isin(expected[0], chosen).all()


@pytest.fixture(scope="module")
def wide_vector_index() -> tuple[_NuvaroCore, np.ndarray]:
    """Enough rows that a lone query over a set of most of them reads every row with a
    mask, where a smaller set or a batch reads the set's rows."""
    rows = np.random.default_rng(4).normal(size=(3000, 48)).astype(np.float32)
    idx = _NuvaroCore()
    idx.add([f"w{i}" for i in range(len(rows))], rows)
    return idx, rows


def frozen(positions: np.ndarray) -> np.ndarray:
    return np.frombuffer(np.asarray(positions, dtype=np.int64).tobytes(), dtype=np.int64)


WIDE_SETS: dict[str, Callable[[int], np.ndarray]] = {
    "empty": lambda n: np.empty(0, dtype=np.int64),
    "one": lambda n: np.array([n // 3]),
    "fewer than k": lambda n: np.arange(0, n, n // 4),
    "10 %": lambda n: np.flatnonzero(np.random.default_rng(1).random(n) < 0.1),
    "45 %": lambda n: np.flatnonzero(np.random.default_rng(2).random(n) < 0.45),
    "90 %": lambda n: np.flatnonzero(np.random.default_rng(3).random(n) < 0.9),
    "all but one": lambda n: np.delete(np.arange(n), n // 2),
    "a run of rows": lambda n: np.arange(n // 5, n - n // 5),
    "all": lambda n: np.arange(n),
}


@pytest.mark.parametrize("n_candidates", [None, 64])
@pytest.mark.parametrize("n_queries", [1, 12])
@pytest.mark.parametrize("name", list(WIDE_SETS))
def test_vector_set_gives_the_same_hits_on_either_side_of_the_full_scan(wide_vector_index, name, n_queries,
                                                                          n_candidates) -> None:
    """A set as a store hands it out, the same set prepared once, and the candidate
    matrix (whose rows the coarse stage sorts on its own) give the same hits, all of
    them allowed."""
    from nuvaro_engine.kernels.core import _PreparedCandidates

    idx, rows = wide_vector_index
    allowed = WIDE_SETS[name](len(rows))
    queries = rows[100:100 + n_queries] + np.float32(0.1)
    k = 20
    expected = idx.search_raw(queries, k, candidates=frozen(allowed), n_candidates=n_candidates)
    assert same(idx.search_raw(queries, k, candidates=_PreparedCandidates(allowed), n_candidates=n_candidates),
                expected)
    if allowed.size:
        matrix = np.tile(allowed, (n_queries, 1))
        assert same(idx.search_raw(queries, k, candidates=matrix, n_candidates=n_candidates), expected)
    positions = expected[0]
    hits = positions[positions >= 0]
    assert np.isin(hits, allowed).all() and hits.size == n_queries * min(k, allowed.size)
    if allowed.size == len(rows):
        assert same(expected, idx.search_raw(queries, k, n_candidates=n_candidates))
    if n_candidates is None:
        assert same(idx.search(queries, k, candidates=_PreparedCandidates(allowed)),
                    idx.search(queries, k, candidates=frozen(allowed)))


LOOKALIKES = ["swapped", "repeated", "junk inside", "run with a repeat", "int32", "strided"]


def looks_like_a_set(n: int) -> dict[str, np.ndarray]:
    """Arrays whose ends lie in the index and that have room to be a set: the index
    hands them on unread, and only the coarse stage's pass finds they are not one."""
    chosen = WIDE_SETS["45 %"](n)
    swapped = chosen.copy()
    swapped[[2, -3]] = swapped[[-3, 2]]
    repeated = chosen.copy()
    repeated[10] = repeated[9]
    junk_inside = chosen.copy()
    junk_inside[[5, 6]] = [-4, n + 9]
    run = WIDE_SETS["a run of rows"](n)
    run_repeat = run.copy()
    run_repeat[50] = run_repeat[49]
    forms = {"swapped": swapped, "repeated": repeated, "junk inside": junk_inside, "run with a repeat": run_repeat,
             "int32": chosen.astype(np.int32), "strided": np.repeat(chosen, 2)[::2]}
    assert list(forms) == LOOKALIKES
    return forms


@pytest.mark.parametrize("name", LOOKALIKES)
def test_arrays_that_only_look_like_sets_give_the_results_of_the_sorted_set(wide_vector_index, name) -> None:
    idx, rows = wide_vector_index
    given = looks_like_a_set(len(rows))[name]
    before = given.copy()
    queries = rows[200:205] + np.float32(0.1)
    for n_candidates in (None, 64):
        for batch in (queries[:1], queries):
            expected = idx.search_raw(batch, 12, candidates=np.unique(given[(given >= 0) & (given < len(rows))]),
                                      n_candidates=n_candidates)
            assert same(idx.search_raw(batch, 12, candidates=given, n_candidates=n_candidates), expected)
    expected_hits = idx.search(queries, 12, candidates=np.unique(given[(given >= 0) & (given < len(rows))]))
    # In chunks, every chunk searches the same set and the widths agree.
    assert idx.search(queries, 12, candidates=given, batch_size=2) == expected_hits
    assert idx.search(queries, 12, candidates=given) == expected_hits
    assert np.array_equal(given, before)


def test_an_override_of_search_raw_receives_the_set_not_the_raw_array(wide_vector_index) -> None:
    """A subclass that reads `candidates` itself gets the normalised set, as before."""
    _, rows = wide_vector_index

    class Recording(_NuvaroCore):
        def search_raw(self, vectors, k, candidates=None, parallel=False, n_candidates=None):
            seen.append(np.array(candidates))
            return super().search_raw(vectors, k, candidates=candidates, parallel=parallel, n_candidates=n_candidates)

    seen: list[np.ndarray] = []
    idx = Recording()
    idx.add([f"w{i}" for i in range(len(rows))], rows)
    given = looks_like_a_set(len(rows))["repeated"]
    idx.search(rows[:3], 5, candidates=given)
    assert len(seen) == 1 and np.array_equal(seen[0], np.unique(given))


# -- a boolean mask is no set of positions --------------------------------------------

MASK_FORMS: dict[str, Callable[[], Any]] = {
    "bool array": lambda: np.isin(np.arange(N), SET),
    "list of bools": lambda: np.isin(np.arange(N), SET).tolist(),
    "list of NumPy bools": lambda: list(np.isin(np.arange(N), SET)),
    "rows of bools": lambda: [np.isin(np.arange(N), SET).tolist()] * 3,
    "positions with a bool": lambda: [int(SET[0]), True],
    "object array of bools": lambda: np.isin(np.arange(N), SET).astype(object),
    "memoryview of bools": lambda: memoryview(np.isin(np.arange(N), SET)),
    "object with only __array__": lambda: ArrayOnly(np.isin(np.arange(N), SET)),
    "deque with a bool": lambda: collections.deque([int(SET[0]), True]),
    "UserList with a NumPy bool": lambda: collections.UserList([int(SET[0]), np.True_]),
}
MASK_REFUSED = r"^candidates are row positions .*not a boolean mask.*np\.flatnonzero\(mask\)"


def gated_over(name: str) -> tuple[Any, Callable[[Any, Any], Any]]:
    """The gated index over a fresh index of the kind `name` searches, holding the same
    documents (all granted to "public"), and that search with `roles`."""
    from nuvaro_engine._gated_index import GatedIndex

    ids = [f"d{i}" for i in range(N)]
    kinds: dict[str, tuple[Callable[[], Any], tuple]] = {
        "vector": (_NuvaroCore, (VECTORS,)), "bm25": (_RelevanceCore, (TEXTS,)),
        "keyword": (_TextCore, (TEXTS,)), "term overlap": (_HashMatchCore, (TEXTS,)),
        "hybrid": (lambda: _VorlexCore(text_k=30, vector_k=30, top_k=8), (TEXTS, VECTORS)),
        "streaming": (lambda: _StreamingCore(top_k=8), (TEXTS, VECTORS)),
    }
    make, documents = kinds[name.split(" search")[0].removesuffix(" vector-only")]
    gated = GatedIndex(make())
    gated.add(ids, *documents, roles=[["public"]] * N)
    return gated, functools.partial(with_roles, SEARCHES[name][1])


def with_roles(search: Callable[[Any, Any], Any], idx: Any, candidates: Any) -> Any:
    """`search` of `idx` with roles=["public"] added to the call."""
    class Restricted:
        def __getattr__(self, method: str) -> Any:
            return lambda *args, **kwargs: getattr(idx, method)(*args, roles=["public"], **kwargs)
    return search(Restricted(), candidates)


@pytest.mark.parametrize("form", list(MASK_FORMS))
@pytest.mark.parametrize("name", list(SEARCHES))
@pytest.mark.parametrize("gated", [False, True], ids=["bare", "gated"])
def test_a_boolean_mask_is_refused_with_the_fix_by_every_index(name: str, form: str, gated: bool) -> None:
    # Read as integers, a mask names rows 0 and 1: exactly the rows it leaves out.
    idx, search = bare_or_gated(name, gated)
    with pytest.raises(TypeError, match=MASK_REFUSED):
        search(idx, MASK_FORMS[form]())
    # The fix the message gives answers as the positions do.
    mask = MASK_FORMS["bool array"]()
    assert same(search(idx, np.flatnonzero(mask)), search(idx, read_only(SET)))


# -- forms that are no set of positions -----------------------------------------------

NOT_A_LIST = r"^candidates (must be|passed to GatedIndex must be) "
NOT_WHOLE = r"^candidates are row positions .*, whole numbers: got "
REFUSED_FORMS: dict[str, tuple[Callable[[], Any], type[Exception], str]] = {
    "bare int": (lambda: 3, ValueError, NOT_A_LIST),
    "bare NumPy int": (lambda: np.int64(3), ValueError, NOT_A_LIST),
    "set": (lambda: set(SET.tolist()), ValueError, NOT_A_LIST),
    "dict": (lambda: dict.fromkeys(SET.tolist()), ValueError, NOT_A_LIST),
    "generator": (lambda: (int(p) for p in SET), ValueError, NOT_A_LIST),
    "rows of different lengths": (lambda: [SET[:5].tolist(), SET[:3].tolist(), SET[:4].tolist()], ValueError,
                                  NOT_A_LIST),
    "list holding None": (lambda: [int(SET[0]), None], TypeError, NOT_WHOLE + "None$"),
    "fractional floats": (lambda: [2.5, 3.5], TypeError, NOT_WHOLE + r"2\.5$"),
    "NaN among positions": (lambda: [float(SET[0]), float("nan")], TypeError, NOT_WHOLE + "nan$"),
    "infinite float array": (lambda: np.array([1.0, np.inf]), TypeError, NOT_WHOLE + "inf$"),
    "complex array": (lambda: np.array([1 + 0j]), TypeError, NOT_WHOLE),
    "list holding an object": (lambda: [int(SET[0]), object()], TypeError, NOT_WHOLE + "<object object"),
}


@pytest.mark.parametrize("form", list(REFUSED_FORMS))
@pytest.mark.parametrize("name", list(SEARCHES))
@pytest.mark.parametrize("gated", [False, True], ids=["bare", "gated"])
def test_a_form_that_is_no_set_of_positions_is_refused_by_every_index(name: str, form: str, gated: bool) -> None:
    """Read by one rule: refused alike everywhere, naming `candidates` and the forms it
    takes, never read as some positions nor left to a conversion's own words."""
    idx, search = bare_or_gated(name, gated)
    make, error, message = REFUSED_FORMS[form]
    with pytest.raises(error, match=message):
        search(idx, make())


# What each kind takes, in the one text of a form that is no list or array.
ACCEPTED = {
    "vector": "a list or an array of row positions: one set for every query, or one row per query with every row "
              "of one length (-1 fills a row)",
    "flattened": "a list or an array of row positions (every row read as part of one set for every query)",
    "set": "a list or a one-dimensional array of row positions, one set for every query",
}
NO_LIST: dict[str, tuple[Callable[[], Any], str]] = {
    "set": (lambda: set(SET.tolist()), "one set"),
    "generator": (lambda: (int(p) for p in SET), "one generator"),
    "dict": (lambda: dict.fromkeys(SET.tolist()), "one dict"),
    "rows of different lengths": (lambda: [SET[:5].tolist(), SET[:3].tolist()], "rows of different lengths"),
}


@pytest.mark.parametrize("form", list(NO_LIST))
@pytest.mark.parametrize("name", list(SEARCHES))
@pytest.mark.parametrize("gated", [False, True], ids=["bare", "gated"])
def test_a_form_that_is_no_list_reads_alike_in_every_kind(name: str, form: str, gated: bool) -> None:
    """One text, naming `candidates`, what the kind takes and what it was given, the
    gated index's included."""
    idx, search = bare_or_gated(name, gated)
    make, given = NO_LIST[form]
    kind = "set" if gated else "vector" if name.startswith("vector") else \
        "flattened" if name in ("term overlap", "streaming") else "set"
    with pytest.raises(ValueError, match="^" + re.escape(f"candidates must be {ACCEPTED[kind]}; got {given}") + "$"):
        search(idx, make())


@pytest.mark.parametrize("name", ["bm25", "keyword", "term overlap", "hybrid", "streaming"])
def test_candidates_are_read_whatever_the_queries_hold(name: str) -> None:
    """A query with no known term (or none at all) still has its candidates read: a
    form that is refused is refused by every search."""
    idx = SEARCHES[name][0]()
    for queries in (["zzz"], ["the of"], []):
        vectors = QUERY_VECTORS[: len(queries)]
        search = (lambda c: idx.search(queries, vectors, 6, candidates=c)) if name in ("hybrid", "streaming") \
            else (lambda c: idx.search_raw(queries, 6, candidates=c))
        with pytest.raises(TypeError, match="^candidates are row positions"):
            search("not-an-array")
        with pytest.raises(TypeError, match=MASK_REFUSED):
            search(collections.deque([3, True]))


@pytest.mark.parametrize("name", list(SEARCHES))
@pytest.mark.parametrize("gated", [False, True], ids=["bare", "gated"])
def test_a_matrix_is_read_as_each_kind_reads_it(name: str, gated: bool) -> None:
    """The vector index reads a row of positions per query, the term-overlap and
    streaming indexes one set of all the rows; every other kind, and the gated index,
    refuse it."""
    idx, search = bare_or_gated(name, gated)
    matrix = SET.reshape(len(QUERY_TEXTS) + 1, -1)[: len(QUERY_TEXTS)]
    if gated:
        with pytest.raises(ValueError, match=r"^candidates passed to GatedIndex must be a 1D array of positions\.$"):
            search(idx, matrix)
    elif name.startswith("vector"):
        # Each query's own row: the first query's hits lie in the first row only.
        positions = np.asarray(search(idx, matrix)[0]) if name == "vector search_raw" else None
        if positions is not None:
            for row, hits in zip(matrix, positions):
                assert np.isin(hits[hits >= 0], row).all()
        assert same(search(idx, matrix), search(idx, matrix.tolist()))
    elif name in ("term overlap", "streaming"):
        assert same(search(idx, matrix), search(idx, matrix.reshape(-1)))
    else:
        with pytest.raises(ValueError, match=r"^candidates must be a list or a one-dimensional array of row "
                                             r"positions, one set for every query; got shape \(3, 10\)$"):
            search(idx, matrix)
