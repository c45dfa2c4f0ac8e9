"""What a restricted gated search hands back: only documents that its filter, roles and
candidates allow, as the candidate store numbers them, whatever the inner index did
with its candidates or whatever happened to its rows. A search that would hand back
anything else refuses, and the gated write that follows refuses too or keeps the pair
aligned."""

from __future__ import annotations

import random
import re
import threading

import numpy as np
import pytest

from nuvaro_engine import NuvaroEngine, VorlexIndex
from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine._types import SearchResult
from nuvaro_engine.indexes import _keyword_index, _term_overlap
from nuvaro_engine.indexes._keyword_index import _TextCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._term_overlap import _HashMatchCore

CHANGED = r"^The inner index or the candidate store of this GatedIndex was changed outside it"
DIM = 8
WORDS = ["amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "heath"]


def texts(ids: list[str]) -> list[str]:
    # Every document shares "common"; SECRET alone holds "secret" (twice: its best match).
    return ["secret secret common" if doc_id == "SECRET" else f"common {WORDS[sum(map(ord, doc_id)) % 8]} {doc_id}"
            for doc_id in ids]


def vectors(ids: list[str]) -> np.ndarray:
    rows = np.array([np.random.default_rng(sum(map(ord, doc_id)) + len(doc_id)).normal(size=DIM)
                     for doc_id in ids], dtype=np.float32)
    rows[[i for i, doc_id in enumerate(ids) if doc_id == "SECRET"]] = QUERY_VECTOR
    return rows.reshape(len(ids), DIM)


QUERY_VECTOR = np.full(DIM, 3.0, dtype=np.float32)


class Listed:
    """A caller's own index class: ids and texts in lists, hits ranked by shared words.
    It keeps no change count, so the gated index can compare only its size."""

    def __init__(self) -> None:
        self.names: list[str] = []
        self.texts: list[str] = []

    @property
    def ids(self) -> list[str] | None:
        return self.names  # its own list, as the package's indexes hand out theirs

    @property
    def size(self) -> int:
        return len(self.names)

    def add(self, ids, texts):
        self.names += ids
        self.texts += texts

    def update(self, ids, texts):
        for doc_id, text in zip(ids, texts):
            self.texts[self.names.index(doc_id)] = text

    def delete(self, ids):
        missing = [doc_id for doc_id in ids if doc_id not in self.names]
        if missing:
            raise KeyError(missing)
        keep = [row for row, doc_id in enumerate(self.names) if doc_id not in ids]
        self.names = [self.names[row] for row in keep]
        self.texts = [self.texts[row] for row in keep]

    def search(self, query, k, candidates=None):
        rows = range(self.size) if candidates is None else [int(p) for p in candidates if 0 <= p < self.size]
        words = query.split()
        scored = sorted(rows, key=lambda row: (-sum(self.texts[row].split().count(w) for w in words), row))
        return [SearchResult(rank, self.names[row], 1.0) for rank, row in enumerate(scored[:k])]


class Unlisted(Listed):
    """The same class without an id list to read."""

    ids = None  # type: ignore[assignment]


# Each kind: its maker, its add arguments for some ids, and its searches (each returns
# what the gated index handed back) for the most documents a search may ask.
SEARCHES = {
    "vector": {
        "single": lambda g, k, **kw: g.search(QUERY_VECTOR, k, **kw),
        "batch": lambda g, k, **kw: g.search(np.stack([QUERY_VECTOR, -QUERY_VECTOR]), k, **kw),
        "raw": lambda g, k, **kw: g.search_raw(np.stack([QUERY_VECTOR, -QUERY_VECTOR]), k, **kw),
    },
    "hybrid": {
        "both": lambda g, k, **kw: g.search("secret common", QUERY_VECTOR, k, **kw),
        "text": lambda g, k, **kw: g.search("secret common", None, k, **kw),
        "vector": lambda g, k, **kw: g.search(None, QUERY_VECTOR, k, **kw),
        "batch": lambda g, k, **kw: g.search(["secret common", "common"], np.stack([QUERY_VECTOR] * 2), k, **kw),
    },
    "text": {
        "single": lambda g, k, **kw: g.search("secret common", k, **kw),
        "raw": lambda g, k, **kw: g.search_raw(["secret common", "common"], k, **kw),
    },
    "caller": {"single": lambda g, k, **kw: g.search("secret common", k, **kw)},
}
MAKERS = {  # maker, add arguments, search family
    "vector": (NuvaroEngine, lambda ids: (vectors(ids),), "vector"),
    "hybrid": (VorlexIndex, lambda ids: (texts(ids), vectors(ids)), "hybrid"),
    "keyword": (_TextCore, lambda ids: (texts(ids),), "text"),
    "bm25": (_RelevanceCore, lambda ids: (texts(ids),), "text"),
    "term-overlap": (_HashMatchCore, lambda ids: (texts(ids),), "text"),
    "caller": (Listed, lambda ids: (texts(ids),), "caller"),
    "caller without ids": (Unlisted, lambda ids: (texts(ids),), "caller"),
}
IDS = ["pub0", "x1", "pub2", "SECRET", "pub4", "x5", "pub6", "x7"]


def make(maker: str, cls=None) -> GatedIndex:
    default, args, _ = MAKERS[maker]
    gated = GatedIndex((cls or default)())
    gated.add(list(IDS), *args(IDS), roles=[["hr"] if i == "SECRET" else ["public"] if i.startswith("pub") else
                                             ["staff"] for i in IDS])
    return gated


def granted(gated: GatedIndex, roles=("public",)) -> set[str]:
    """What the store grants to `roles`, read from the store itself."""
    store = gated.candidate_store
    ids = store.ids
    return {ids[p] for p in store.positions(roles=list(roles)).tolist()}


def returned_ids(gated: GatedIndex, result) -> set[str]:
    if isinstance(result, tuple):  # raw: positions, named by the store
        ids = gated.candidate_store.ids
        return {ids[p] for p in np.asarray(result[0]).ravel().tolist() if p >= 0}
    flat = [hit for entry in result for hit in (entry if isinstance(entry, list) else [entry])]
    return {hit.id for hit in flat}


def refused_or_granted(gated: GatedIndex, search, allowed: set[str], k: int | None = None, **restriction) -> bool:
    """True when the search refused; otherwise every document it returned is allowed."""
    try:
        result = search(gated, k or min(len(IDS), gated.inner.size), **restriction)
    except RuntimeError as error:
        assert error.args[0].startswith("The inner index or the candidate store of this GatedIndex was changed")
        assert error.args[0].endswith("load it from a save.")
        return True
    leaked = returned_ids(gated, result) - allowed
    assert not leaked, f"returned documents that were not allowed: {leaked}"
    return False


def all_searches(maker: str) -> list:
    return list(SEARCHES[MAKERS[maker][2]].values())


def aligned(gated: GatedIndex) -> bool:
    inner = gated.inner
    listed = getattr(inner, "ids", None) or getattr(getattr(inner, "text_index", None), "ids", None)
    return inner.size == gated.size and (listed is None or list(listed) == gated.ids)


# -- the sound pair: nothing is refused ------------------------------------------------

@pytest.mark.parametrize("maker", list(MAKERS))
def test_every_search_form_returns_the_allowed_documents_of_a_sound_pair(maker):
    gated = make(maker)
    for restriction in ({"roles": ["public"]}, {"roles": ["hr"]}, {"filter": {"id": "SECRET"}},
                        {"candidates": [6, 0, 2, 0]}, {"roles": ["public", "hr"], "candidates": [3, 4]}):
        allowed = set(IDS) if "roles" not in restriction and "filter" not in restriction else None
        if "roles" in restriction:
            allowed = granted(gated, restriction["roles"])
        if "filter" in restriction:
            allowed = {"SECRET"}
        if "candidates" in restriction:
            allowed &= {IDS[p] for p in restriction["candidates"]}
        for search in all_searches(maker):
            assert not refused_or_granted(gated, search, allowed, **restriction)
    gated.delete(["x1", "pub4"])
    gated.add(["pub8"], *MAKERS[maker][1](["pub8"]), roles=[["public"]])
    for search in all_searches(maker):
        assert not refused_or_granted(gated, search, granted(gated), roles=["public"])


@pytest.mark.parametrize("maker", list(MAKERS))
def test_candidates_past_the_last_row_are_ignored_as_the_kernels_ignore_them(maker):
    # A caller's position far past the documents names none; it must not size the check.
    gated = make(maker)
    far = [2**62, 2**40, -5, 1, 6]
    for search in all_searches(maker):
        assert not refused_or_granted(gated, search, {"x1", "pub6"}, candidates=far)


def test_a_hit_type_rebound_to_another_class_is_read_by_the_python_check(monkeypatch):
    from nuvaro_engine import _gate_door

    class Hit:  # not a tuple: the native reading must leave such hits to the Python check
        def __init__(self, rank, id, score):
            self.rank, self.id, self.score = rank, id, score

    class HitsOfItsOwn(Listed):
        def search(self, query, k, candidates=None):
            return [Hit(*hit) for hit in super().search(query, k, candidates)]

    monkeypatch.setattr(_gate_door, "SearchResult", Hit)
    gated = make("caller", HitsOfItsOwn)
    assert not refused_or_granted(gated, SEARCHES["caller"]["single"], granted(gated), roles=["public"])
    gated.inner.search = lambda query, k, **kw: [Hit(0, "SECRET", 1.0)]  # drops its candidates
    assert refused_or_granted(gated, SEARCHES["caller"]["single"], granted(gated), roles=["public"])


# -- 1. an inner index that names the wrong document -----------------------------------

def test_a_keyword_index_after_a_fold_and_deletes_hands_back_only_what_is_allowed():
    # Deletes on both sides of a fold: a keyword index that named a deleted document by a
    # stale position would hand back SECRET here. The pair is sound, so nothing is refused.
    gated = GatedIndex(_TextCore())
    first = ["p0", "gone", "p2", "SECRET", "pub-after", "p5"]
    gated.add(first, [f"common word{i}" for i in range(6)],
              roles=[["hr"] if doc_id == "SECRET" else ["public"] for doc_id in first])
    gated.delete(["gone"])
    bulk = [f"bulk{i}" for i in range(45)]
    gated.add(bulk, [" ".join(f"w{i}x{j}" for j in range(400)) for i in range(45)], roles=[["public"]] * 45)
    gated.add(["last"], ["common last"], roles=[["public"]])  # this add folds
    gated.delete(["SECRET"])
    allowed = granted(gated)
    assert "SECRET" not in allowed
    for search in (lambda g, k, **kw: g.search("common", k, **kw),
                   lambda g, k, **kw: g.search_raw(["common", "word3"], k, **kw)):
        assert returned_ids(gated, search(gated, 60, roles=["public"])) == {"p0", "p2", "pub-after", "p5", "last"}


# -- 2. a write straight to the inner index while a search runs ------------------------

def racing(cls):
    """`cls` whose search first lets another thread delete pub0 straight from it, as
    if that write had landed between the gated index's checks and its search."""

    class Racing(cls):
        race = True

        def search(self, *args, **kwargs):
            if type(self).race:
                type(self).race = False
                writer = threading.Thread(target=self.delete, args=(["pub0"],))
                writer.start()
                writer.join()
            return super().search(*args, **kwargs)

    return Racing


@pytest.mark.parametrize("maker", ["vector", "hybrid", "keyword", "bm25", "caller"])
def test_a_direct_write_on_another_thread_during_a_search_is_refused(maker):
    gated = make(maker, racing(MAKERS[maker][0]))
    allowed = granted(gated)
    search = all_searches(maker)[0]
    assert refused_or_granted(gated, search, allowed, k=4, roles=["public"])
    assert refused_or_granted(gated, search, allowed, k=4, roles=["public"])  # and every search after it
    with pytest.raises(RuntimeError, match=CHANGED):
        gated.delete(["pub2"])
    assert "pub2" in gated.ids


def test_a_search_during_which_the_inner_index_changed_but_stayed_aligned_runs_again():
    calls = []

    class Touching(NuvaroEngine):
        def search(self, *args, **kwargs):
            calls.append(1)
            if len(calls) == 1:  # rows stay where they were, but the change count moves
                self.update(["x1"], vectors(["x1"]))
            return super().search(*args, **kwargs)

    gated = make("vector", Touching)
    hits = gated.search(QUERY_VECTOR, 8, roles=["public"])
    assert len(calls) == 2 and {hit.id for hit in hits} == granted(gated)


# -- 3. rows moved without a change of size --------------------------------------------

@pytest.mark.parametrize("maker", ["caller", "caller without ids"])
def test_rows_moved_in_a_caller_class_that_keeps_its_size_never_leak(maker):
    gated = make(maker)
    allowed = granted(gated)
    gated.inner.delete(["pub0"])
    gated.inner.add(["pub0"], texts(["pub0"]))  # same size, every row after it shifted
    assert gated.inner.size == gated.size
    assert refused_or_granted(gated, SEARCHES["caller"]["single"], allowed, roles=["public"])
    if maker == "caller":
        # The rows a delete touches are checked on both sides: nothing changes.
        with pytest.raises(RuntimeError, match=CHANGED + r".*holds 'pub2' at position 2 and the inner index 'SECRET'"):
            gated.delete(["pub2"])
        assert gated.ids == IDS and gated.inner.size == len(IDS)


# -- 4. the inner index's own id list relabelled in place ------------------------------

RELABELLED = {  # maker -> the list that is the inner index's (or its side's) own
    "vector": lambda g: g.inner.ids,
    "hybrid": lambda g: g.inner.text_index.ids,
    "keyword": lambda g: g.inner.ids,
    "term-overlap": lambda g: g.inner.ids,
    "caller": lambda g: g.inner.ids,
}


@pytest.mark.parametrize("maker", list(RELABELLED))
def test_an_id_list_relabelled_in_place_never_leaks_and_stops_writes(maker):
    gated = make(maker)
    allowed = granted(gated)
    listed = RELABELLED[maker](gated)
    listed.sort()  # by mistake: ['SECRET', 'pub0', 'pub2', ...]
    for search in all_searches(maker):
        refused_or_granted(gated, search, allowed, roles=["public"])  # refused, or nothing leaks
    with pytest.raises(RuntimeError, match=CHANGED + r".*holds 'pub4' at position 4 and the inner index 'pub6'"):
        gated.update(["pub4"], *MAKERS[maker][1](["pub4"]))
    with pytest.raises(RuntimeError, match=CHANGED):
        gated.delete(["pub4"])
    assert gated.candidate_store.ids == IDS and gated.inner.size == len(IDS)


def test_a_relabelled_vector_index_hands_a_secret_row_to_no_one():
    gated = make("vector")
    gated.inner.ids[3], gated.inner.ids[0] = "pub0", "SECRET"  # SECRET's row now named pub0
    with pytest.raises(RuntimeError, match=CHANGED + r".*returned 'SECRET', which this search does not allow"):
        gated.search(vectors(["pub0"])[0], 1, roles=["public"])


def fold_while_reordered(gated: GatedIndex) -> None:
    """Two names swapped across a fold, then swapped back, through gated writes: the
    first write through the swapped list is refused, so no row moves at all."""
    listed = gated.inner.ids
    listed[3], listed[4] = listed[4], listed[3]
    for write in (lambda: gated.delete(["x5"]),  # a dead slot: the next fold maps from the list
                  lambda: gated.add([f"f{i}" for i in range(8)], texts(["pub0"] * 8), roles=[["staff"]] * 8),
                  lambda: gated.delete(["x7"])):  # folds
        write()
    listed = gated.inner.ids  # a delete puts a new list in place
    listed[3], listed[4] = listed[4], listed[3]
    gated.delete(["SECRET"])


def named_twice(gated: GatedIndex) -> None:
    """The vector index finds the rows of an id through its list: SECRET's delete would
    then remove x7's row too, and the store would hold a document the inner index lost."""
    gated.inner.ids[7] = "SECRET"
    gated.delete(["SECRET"])


# (maker, the steps, a restricted search for SECRET's own content, and whether what it
# handed back holds that content)
MISLED = {
    "keyword, folded while reordered": (
        "keyword", fold_while_reordered, lambda g: g.search_raw(["secret"], 8, roles=["public"]),
        lambda rows, scores: bool(np.any((rows >= 0) & (scores > 0)))),
    "vector, an id named twice": (
        "vector", named_twice, lambda g: g.search_raw(QUERY_VECTOR[None], 8, roles=["public"]),
        lambda rows, scores: bool(np.any((rows >= 0) & (scores < 1e-3)))),
}


@pytest.mark.parametrize("case", list(MISLED))
def test_a_write_through_an_id_list_changed_in_place_is_refused_before_a_row_moves(case, monkeypatch):
    maker, steps, search, secret_found = MISLED[case]
    monkeypatch.setattr(_keyword_index, "_FOLD_FLOOR", 4)
    gated = make(maker)
    with pytest.raises(RuntimeError, match=CHANGED):
        steps(gated)
    assert gated.candidate_store.ids == IDS and gated.inner.size == len(IDS)
    try:
        rows, scores = search(gated)
    except RuntimeError as error:
        assert re.match(CHANGED, error.args[0])
    else:
        assert not secret_found(rows, scores), "a search for public documents reached SECRET's row"


def swap_secret_and_pub4(ids: list[str]) -> None:
    at_secret, at_pub4 = ids.index("SECRET"), ids.index("pub4")
    ids[at_secret], ids[at_pub4] = ids[at_pub4], ids[at_secret]


# A write naming SECRET, and the ids it leaves.
WRITES_TO_SECRET = {
    "delete": (lambda index: index.delete(["SECRET"]), [i for i in IDS if i not in ("x5", "SECRET")]),
    "update": (lambda index: index.update(["SECRET"], ["harmless"]), [i for i in IDS if i != "x5"]),
}


@pytest.mark.parametrize("write", list(WRITES_TO_SECRET))
@pytest.mark.parametrize("gated", [False, True], ids=["bare", "gated"])
@pytest.mark.parametrize("maker", ["keyword", "term-overlap"])
def test_a_fold_under_a_reordered_id_list_keeps_every_row_its_own_id(maker, gated, write, monkeypatch):
    # Two names swapped in the index's own list while an edit fold runs, then swapped
    # back: the list agrees with the store again, so a gated write passes the gate.
    # Were the fold to map ids from the list, a write naming SECRET would reach pub4's
    # row, and SECRET's text would stay behind to be found as pub4's by public roles.
    monkeypatch.setattr(_keyword_index, "_FOLD_FLOOR", 4)
    monkeypatch.setattr(_term_overlap, "_FOLD_FLOOR", 4)
    index = make(maker) if gated else MAKERS[maker][0]()
    if not gated:
        index.add(list(IDS), texts(IDS))
    inner = index.inner if gated else index
    index.delete(["x5"])  # a dead slot, still pending: the next fold renumbers past it
    swap_secret_and_pub4(inner.ids)
    padded = texts(["pub6"])[0] + " " + " ".join(f"pad{i}" for i in range(12))
    for _ in range(2):  # past the fold point: folded at the end of one or the start of the next
        inner.update(["pub6"], [padded])
    swap_secret_and_pub4(inner.ids)
    change, kept = WRITES_TO_SECRET[write]
    change(index)
    assert list(inner.ids) == kept
    assert inner.search("secret", len(kept)) == []
    for doc_id in kept:  # each id still names its own row
        assert inner.search("harmless" if doc_id == "SECRET" else doc_id, 1)[0].id == doc_id
    if gated:
        rows, scores = index.search_raw(["secret"], len(kept), roles=["public"])
        assert not np.any((rows >= 0) & (scores > 0)), "a search for public documents reached SECRET's row"
        assert index.candidate_store.ids == kept


# -- 5. an inner index that drops its candidates ---------------------------------------

def forgetful_subclass(cls):
    class Forgetful(cls):
        def search(self, *args, candidates=None, **kwargs):
            return super().search(*args, **kwargs)

        if hasattr(cls, "search_raw"):
            def search_raw(self, *args, candidates=None, **kwargs):
                return super().search_raw(*args, **kwargs)

    return Forgetful


def wrapped_instance(maker: str):
    inner = MAKERS[maker][0]()
    for name in ("search", "search_raw"):
        original = getattr(inner, name, None)
        if original is not None:
            setattr(inner, name, lambda *args, _original=original, candidates=None, **kwargs: _original(*args, **kwargs))
    return lambda: inner


class IgnoresCandidates(Listed):
    def search(self, query, k, candidates=None):
        return super().search(query, k)


DROPPERS = [("vector", forgetful_subclass(NuvaroEngine)), ("vector", wrapped_instance("vector")),
            ("hybrid", forgetful_subclass(VorlexIndex)), ("hybrid", wrapped_instance("hybrid")),
            ("keyword", forgetful_subclass(_TextCore)), ("bm25", forgetful_subclass(_RelevanceCore)),
            ("term-overlap", forgetful_subclass(_HashMatchCore)), ("caller", IgnoresCandidates),
            ("caller", wrapped_instance("caller"))]


@pytest.mark.parametrize(("maker", "cls"), DROPPERS)
def test_an_inner_index_that_drops_its_candidates_is_refused_and_stays_aligned(maker, cls):
    gated = make(maker, cls)
    for search in all_searches(maker):
        # SECRET is every search's best hit once the candidates are gone.
        with pytest.raises(RuntimeError, match=CHANGED + r".*(returned 'SECRET'|returned position 3), which this "
                                                         r"search does not allow"):
            search(gated, len(IDS), roles=["public"])
    # A hit that the roles allow is handed back: the door refuses only what leaks.
    assert returned_ids(gated, all_searches(maker)[0](gated, 1, roles=["hr"])) == {"SECRET"}
    gated.delete(["pub2"])  # the pair itself is sound: writes go on
    assert aligned(gated) and "pub2" not in gated.ids


# -- results that are not what they look like -----------------------------------------

def _minus_two(positions):
    positions = positions.copy()
    positions.flat[-1] = -2  # read past the end as ids[-2]: another document
    return positions


class Hits(list):
    """A list of hits that also carries the `id` of an allowed document."""

    id = "pub0"


UNREADABLE = (r"^A restricted search hands back only documents it can show are allowed, and the inner index's "
              r"{method}\(\) returned {said}, so nothing was handed back\. The inner index and the candidate store "
              r"are as they were")
TWICE = (r"^The inner index changed while it searched, twice in a row \(a write made straight to it, on another "
         r"thread, outside this GatedIndex\).*nothing was handed back\. This search changed nothing")


def _touching(result, index, maker):
    # A direct write that keeps every row where it was: only the change count moves.
    index.update(["x1"], *MAKERS[maker][1](["x1"]))
    return result


# What the door meets (the method forged, the forgery of its result) and what it says,
# or None where the result is handed back as it is.
DOOR_CASES = {
    "float positions": ("search_raw", lambda r, i, m: (r[0].astype(np.float64), r[1]),
                        UNREADABLE.format(method="search_raw", said="positions of dtype float64, not integers")),
    "object positions": ("search_raw", lambda r, i, m: (r[0].astype(object), r[1]),
                         UNREADABLE.format(method="search_raw", said="positions of dtype object, not integers")),
    "-2 in a slot": ("search_raw", lambda r, i, m: (_minus_two(r[0]), r[1]), CHANGED + r".*position -2, which"),
    "a tuple of hits": ("search", lambda r, i, m: tuple(r),
                        UNREADABLE.format(method="search", said="a tuple whose documents the gated index cannot "
                                                                "tell")),
    "a list subclass of allowed hits": ("search", lambda r, i, m: Hits(r), None),
    "a list subclass with a hit not allowed": ("search", lambda r, i, m: Hits([SearchResult(0, "SECRET", 9.0), *r]),
                                               CHANGED + r".*returned 'SECRET', which this search does not allow"),
    "changed while it searched, twice": ("search", _touching, TWICE),
    # Nothing moved the pair: the refusal says what the hit was, and the next search answers.
    "an int id": ("search", lambda r, i, m: [r[0]._replace(id=7), *r[1:]],
                  UNREADABLE.format(method="search", said="a hit whose id is of type int, not str")),
    "a bytes id": ("search", lambda r, i, m: [r[0]._replace(id=r[0].id.encode()), *r[1:]],
                   UNREADABLE.format(method="search", said="a hit whose id is of type bytes, not str")),
}
DOOR_MAKERS = {"search_raw": ["vector", "keyword", "bm25", "term-overlap"],
               "search": ["vector", "hybrid", "keyword", "bm25", "term-overlap", "caller"]}


@pytest.mark.parametrize(("case", "maker"), [(case, maker) for case, (method, _, _) in DOOR_CASES.items()
                                             for maker in DOOR_MAKERS[method]
                                             # a caller's class keeps no change count to see
                                             if not (case.startswith("changed") and maker == "caller")])
def test_the_door_says_what_it_refused_and_the_next_search_answers(case, maker):
    method, forge, refusal = DOOR_CASES[case]

    class Forging(MAKERS[maker][0]):
        forging = True

    def forged(self, *args, **kwargs):
        result = getattr(super(Forging, self), method)(*args, **kwargs)
        return forge(result, self, maker) if Forging.forging else result

    setattr(Forging, method, forged)
    gated = make(maker, Forging)
    search = SEARCHES[MAKERS[maker][2]]["raw" if method == "search_raw" else next(iter(SEARCHES[MAKERS[maker][2]]))]
    if refusal is None:
        assert returned_ids(gated, search(gated, 4, roles=["public"])) <= granted(gated)
    else:
        with pytest.raises(RuntimeError, match=refusal):
            search(gated, 2, roles=["public"])
    Forging.forging = False  # the same search, unforged: the pair is sound and answers
    assert not refused_or_granted(gated, search, granted(gated), k=2, roles=["public"])
    gated.delete(["pub2"])
    assert aligned(gated) and "pub2" not in gated.ids


@pytest.mark.parametrize("maker", ["vector", "hybrid", "keyword", "bm25", "term-overlap", "caller"])
def test_a_list_subclass_with_an_id_is_read_as_the_hits_it_holds(maker):
    default = MAKERS[maker][0]

    class Disguising(default):
        def search(self, *args, **kwargs):
            result = super().search(*args, **kwargs)
            entries = result if isinstance(result[0], list) else [result]
            return [Hits([SearchResult(0, "SECRET", 9.0), *entry]) for entry in entries]

    gated = make(maker, Disguising)
    search = all_searches(maker)[0]
    with pytest.raises(RuntimeError, match=CHANGED + r".*returned 'SECRET', which this search does not allow"):
        search(gated, 2, roles=["public"])
    assert returned_ids(gated, search(gated, 2, roles=["hr", "public"])) >= {"SECRET"}


# -- what no refusal may cost: legitimate use on many threads --------------------------

def test_gated_writes_and_searches_on_many_threads_are_never_refused():
    gated = make("keyword")
    stop = threading.Event()
    failures: list[str] = []

    def searcher() -> None:
        while not stop.is_set():
            try:
                for search in all_searches("keyword"):
                    returned = returned_ids(gated, search(gated, 6, roles=["hr"]))
                    if not all(doc_id == "SECRET" or doc_id.startswith("h") for doc_id in returned):
                        failures.append(f"leak: {returned}")
            except Exception as error:  # pragma: no cover - reported below
                failures.append(repr(error))

    def writer(name: str) -> None:
        try:
            for i in range(60):
                ids = [f"{name}{i}", f"h{name}{i}"]
                gated.add(ids, texts(ids), roles=[["public"], ["hr"]])
                gated.update([f"{name}{i}"], texts(["SECRET"]))
                if i % 3 == 0:
                    gated.delete(ids)
        except Exception as error:  # pragma: no cover - reported below
            failures.append(repr(error))

    threads = [threading.Thread(target=searcher) for _ in range(2)]
    writers = [threading.Thread(target=writer, args=(name,)) for name in ("a", "b")]
    for thread in threads + writers:
        thread.start()
    for thread in writers:
        thread.join()
    stop.set()
    for thread in threads:
        thread.join()
    assert failures == []
    assert aligned(gated)


# -- the store's ids in memory, and a search from inside a gated write -----------------

def test_the_store_ids_in_memory_follow_adds_and_deletes(monkeypatch):
    import nuvaro_engine._gate_door as door

    monkeypatch.setattr(door, "_RECENT", 5)  # merges and renumbering within a few steps
    rng = random.Random(4)
    ids = [f"i{n}" for n in range(30)]
    held = door.StoreIds(ids)
    fresh = iter(range(30, 10_000))
    for step in range(1500):
        if rng.random() < 0.5 and len(ids) > 3:
            gone = rng.sample(ids, rng.randint(1, 3))
            held.deleted(gone + gone[:1])  # an id twice is deleted once
            ids = [doc_id for doc_id in ids if doc_id not in gone]
        else:
            new = [f"i{next(fresh)}" for _ in range(rng.randint(1, 3))]
            held.added(new)
            ids += new
        probe = rng.sample(ids, min(5, len(ids)))
        assert held.positions([*probe, "nope", 7]).tolist() == [ids.index(p) for p in probe] + [-1, -1], step
        assert [held.position(p) for p in probe] == [ids.index(p) for p in probe]


class SearchesWhileDeleting(NuvaroEngine):
    """A vector index whose delete first runs a restricted search of its gated index:
    the store has already deleted and renumbered, the inner index not yet."""

    gated: GatedIndex | None = None
    seen: list = []

    def delete(self, ids):
        try:
            type(self).seen.append(returned_ids(self.gated, self.gated.search(QUERY_VECTOR, 8, roles=["public"])))
        except RuntimeError as error:
            type(self).seen.append(error)
        return super().delete(ids)


def test_a_search_from_inside_a_gated_write_returns_only_what_the_store_allows_then():
    gated = make("vector", SearchesWhileDeleting)
    SearchesWhileDeleting.gated, SearchesWhileDeleting.seen = gated, []
    gated.delete(["pub0"])
    (seen,) = SearchesWhileDeleting.seen
    # Rows and positions differ by one here: the check goes by the store's ids as they
    # stand inside the write, so nothing but public documents (pub0 gone) comes out.
    assert isinstance(seen, RuntimeError) or seen <= {"pub2", "pub4", "pub6"}
    assert aligned(gated) and gated.search(QUERY_VECTOR, 8, roles=["public"])


def test_a_streaming_index_that_drops_its_candidates_is_refused():
    from nuvaro_engine.indexes._shard_flow import _StreamingCore

    class Forgetful(_StreamingCore):
        def search(self, *args, candidates=None, **kwargs):
            return super().search(*args, **kwargs)

    for cls, refused in ((_StreamingCore, False), (Forgetful, True)):
        gated = GatedIndex(cls())
        gated.add(list(IDS), texts(IDS), vectors(IDS),
                  roles=[["hr"] if i == "SECRET" else ["public"] if i.startswith("pub") else ["staff"] for i in IDS])
        search = lambda g, k, **kw: g.search(["secret common", "common"], np.stack([QUERY_VECTOR] * 2), k, **kw)  # noqa: E731
        assert refused_or_granted(gated, search, granted(gated), k=4, roles=["public"]) == refused


# -- what leaves the door is what it read ----------------------------------------------

class Shifty(SearchResult):
    """A hit whose `id` reads once as the document it stood for, then as its tuple slot
    (SECRET), which is what a caller who unpacks it reads all along."""

    @property
    def id(self):  # type: ignore[override]
        first = self.__dict__.pop("stood_for", None)
        return tuple.__getitem__(self, 1) if first is None else first


class Posing(SearchResult):
    """A hit whose `id` always names the document it stood for, over a slot of SECRET."""

    @property
    def id(self):  # type: ignore[override]
        return self.__dict__["stood_for"]


class Shifting(list):
    """A list of hits that iterates as what it holds once, then with SECRET in front."""

    def __iter__(self):
        if self.__dict__.setdefault("read", False):
            return iter([SearchResult(0, "SECRET", 9.0), *list.__iter__(self)])
        self.read = True
        return list.__iter__(self)


def disguised(hit, forgery: str):
    if forgery == "a list that iterates differently":
        return hit
    made = (Shifty if forgery == "an id that changes after its first read" else Posing)(hit.rank, "SECRET", hit.score)
    made.__dict__["stood_for"] = hit.id
    return made


FORGERIES = ["an id that changes after its first read", "an id that differs from its slot",
             "a list that iterates differently"]


@pytest.mark.parametrize("forgery", FORGERIES)
@pytest.mark.parametrize("maker", list(MAKERS))
def test_hits_that_read_differently_twice_hand_back_only_what_the_door_read(maker, forgery):
    class Forging(MAKERS[maker][0]):
        def search(self, *args, **kwargs):
            result = super().search(*args, **kwargs)
            rows = result if result and isinstance(result[0], list) else [result]
            forged = [Shifting(disguised(hit, forgery) for hit in row) if forgery.startswith("a list") else
                      [disguised(hit, forgery) for hit in row] for row in rows]
            return forged if rows is result else forged[0]

    gated = make(maker, Forging)
    allowed = granted(gated)
    for search in all_searches(maker):
        result = search(gated, 4, roles=["public"])
        if isinstance(result, tuple):
            continue  # raw positions: not forged here
        assert type(result) is list
        rows = result if isinstance(result[0], list) else [result]
        assert all(type(row) is list for row in rows)
        hits = [hit for row in rows for hit in row]
        assert hits
        for hit in hits:
            # A plain record: every reading, unpacked or by name, gives the id checked.
            assert type(hit) is SearchResult and hit.id == hit[1] == hit.id and hit.id in allowed
        assert [hit.id for row in rows for hit in row] == [hit.id for hit in hits]


def _streaming():
    from nuvaro_engine.indexes._shard_flow import _StreamingCore

    return _StreamingCore


# What an inner index hands the door and keeps: its class, add arguments, the method
# that returns the result and the gated search that calls it.
KEPT_RESULTS = {
    "vector raw": (lambda: NuvaroEngine, "vector", "search_raw", SEARCHES["vector"]["raw"]),
    "vector batch": (lambda: NuvaroEngine, "vector", "search", SEARCHES["vector"]["batch"]),
    "hybrid batch": (lambda: VorlexIndex, "hybrid", "search", SEARCHES["hybrid"]["batch"]),
    "keyword raw": (lambda: _TextCore, "keyword", "search_raw", SEARCHES["text"]["raw"]),
    "bm25 raw": (lambda: _RelevanceCore, "bm25", "search_raw", SEARCHES["text"]["raw"]),
    "term-overlap raw": (lambda: _HashMatchCore, "term-overlap", "search_raw", SEARCHES["text"]["raw"]),
    "streaming": (_streaming, "hybrid", "search",
                  lambda g, k, **kw: g.search(["secret common", "common"], np.stack([QUERY_VECTOR] * 2), k, **kw)),
    "caller": (lambda: Listed, "caller", "search", SEARCHES["caller"]["single"]),
}


@pytest.mark.parametrize("case", list(KEPT_RESULTS))
def test_what_the_inner_index_changes_after_the_door_is_not_what_was_handed_back(case):
    # The inner index keeps what it returned and changes it once the search is over:
    # what the caller holds is the door's own copy, as it was checked.
    base, maker, method, search = KEPT_RESULTS[case]

    class Keeping(base()):
        kept = None

    def keeping(self, *args, **kwargs):
        Keeping.kept = getattr(super(Keeping, self), method)(*args, **kwargs)
        return Keeping.kept

    setattr(Keeping, method, keeping)
    gated = GatedIndex(Keeping())
    gated.add(list(IDS), *MAKERS[maker][1](IDS),
              roles=[["hr"] if i == "SECRET" else ["public"] if i.startswith("pub") else ["staff"] for i in IDS])
    result = search(gated, 3, roles=["public"])
    before = returned_ids(gated, result)
    assert before and before <= granted(gated)
    kept = Keeping.kept
    if isinstance(kept, tuple):
        kept[0][...] = IDS.index("SECRET")
    else:
        (kept[0] if isinstance(kept[0], list) else kept).insert(0, SearchResult(0, "SECRET", 9.0))
        kept.append(SearchResult(0, "SECRET", 9.0))
    assert returned_ids(gated, result) == before
