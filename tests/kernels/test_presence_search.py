import numpy as np
import pytest

from nuvaro_engine.kernels import presence_search as ps


@pytest.fixture
def worked():
    """n_docs 4; term 0 -> {0, 2}; term 1 -> {3, 2} (unsorted postings)."""
    indptr = np.array([0, 2, 4], np.int64)
    indices = np.array([0, 2, 3, 2], np.int64)
    return dict(hash_table={"a": 0, "b": 1, "none": None}, indptr=indptr, indices=indices, n_docs=4)


def run(worked, tokens, offsets, k, **kw):
    return ps.batch_hash_search(tokens, np.array(offsets, np.int64), worked["hash_table"], worked["indptr"],
                                worked["indices"], worked["n_docs"], k, **kw)


def test_docstrings():
    assert ps.__doc__.startswith("Term-presence hash lookup: dict lookup + unweighted CSR scatter + top-k.")
    assert ps.batch_hash_search.__doc__.startswith(
        "Term-presence scoring: string lookup + CSR scatter-add + top-k.")


@pytest.mark.parametrize("k, kw, ids, scores", [
    (3, {}, [2, 0, 3], [2.0, 1.0, 1.0]),
    (2, {}, [2, 0], [2.0, 1.0]),
    (3, dict(candidates=[3, 7]), [3, -1, -1], [1.0, 0.0, 0.0]),
    (3, dict(candidates=np.array([], np.int64)), [-1, -1, -1], [0.0, 0.0, 0.0]),
    (3, dict(candidates=np.array([-1, 0, 0, 99])), [0, -1, -1], [1.0, 0.0, 0.0]),
])
def test_worked_example(worked, k, kw, ids, scores):
    out_ids, out_scores = run(worked, ["a", "b"], [0, 2], k, **kw)
    assert out_ids.dtype == np.int64 and out_scores.dtype == np.float64
    assert out_ids.tolist() == [ids] and out_scores.tolist() == [scores]


def test_repeated_token_counts_twice_and_unknown_tokens_drop(worked):
    ids, scores = run(worked, ["a", "a", "zzz", "none"], [0, 4], 4)
    assert ids.tolist() == [[0, 2, -1, -1]] and scores.tolist() == [[2.0, 2.0, 0.0, 0.0]]


@pytest.mark.parametrize("tokens, offsets, k, n_docs, shape", [
    (["a"], [0, 1], 0, 4, (1, 0)),
    (["a"], [0], 3, 4, (0, 3)),
    ([], [0, 0], 3, 4, (1, 3)),
    (None, [0, 0], 3, 4, (1, 3)),
    (["a"], [0, 1], 3, 0, (1, 3)),
    (["zzz"], [0, 1], 3, 4, (1, 3)),
])
def test_empty_results(worked, tokens, offsets, k, n_docs, shape):
    ids, scores = ps.batch_hash_search(tokens, np.array(offsets), worked["hash_table"], worked["indptr"],
                                       worked["indices"], n_docs, k)
    assert ids.shape == shape and (ids == -1).all() and (scores == 0.0).all()


def test_parallel_matches_serial_on_random_postings():
    rng = np.random.default_rng(5)
    n_docs, n_terms = 300, 60
    lists = [rng.choice(n_docs, size=rng.integers(0, 40), replace=False) for _ in range(n_terms)]
    indptr = np.concatenate([[0], np.cumsum([len(x) for x in lists])]).astype(np.int64)
    indices = np.concatenate(lists).astype(np.int64)
    vocab = {f"t{i}": i for i in range(n_terms)}
    tokens, offsets = [], [0]
    for _ in range(25):
        tokens += [f"t{i}" for i in rng.integers(0, n_terms + 5, rng.integers(0, 8))]
        offsets.append(len(tokens))
    offsets = np.array(offsets)
    serial = ps.batch_hash_search(tokens, offsets, vocab, indptr, indices, n_docs, 7, False)
    parallel = ps.batch_hash_search(tokens, offsets, vocab, indptr, indices, n_docs, 7, True)
    assert (serial[0] == parallel[0]).all() and (serial[1] == parallel[1]).all()
    allowed = rng.integers(0, n_docs, 200)
    masked = [ps.batch_hash_search(tokens, offsets, vocab, indptr, indices, n_docs, 7, flag, allowed)
              for flag in (False, True)]
    assert (masked[0][0] == masked[1][0]).all()
    assert np.isin(masked[0][0][masked[0][0] >= 0], allowed).all()
    # reference scores
    for q in range(25):
        counts = np.zeros(n_docs, int)
        for tok in tokens[offsets[q]:offsets[q + 1]]:
            if tok in vocab:
                counts[lists[vocab[tok]]] += 1
        order = sorted(np.nonzero(counts)[0], key=lambda d: (-counts[d], d))[:7]
        assert serial[0][q][:len(order)].tolist() == order


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(tokens_flat=("a",)), TypeError,
     "Argument 'tokens_flat' has incorrect type (expected list, got tuple)"),
    (dict(hash_table=type("D", (dict,), {})()), TypeError, "Argument 'hash_table' has incorrect type"),
    (dict(query_offsets=[0, 1]), TypeError, "Argument 'query_offsets' has incorrect type"),
    (dict(query_offsets=None), TypeError, "object of type 'NoneType' has no len()"),
    (dict(indptr=[0, 1]), TypeError, "Argument 'indptr' has incorrect type"),
    (dict(indices=np.array([0, 2, 3, 2], np.int32)), ValueError, None),
    (dict(hash_table=None), AttributeError, "get"),
    (dict(n_docs="4"), TypeError, "an integer is required"),
    (dict(k=2**31), OverflowError, None),
    (dict(k=-1), ValueError, None),
    (dict(candidates=[1.5]), TypeError, "whole numbers: got 1.5"),
    (dict(candidates=5), TypeError, "candidates must be a list or a one-dimensional array of row positions"),
    # Read as every index reads `candidates`, in its words (NumPy's would be "'numpy.bool'
    # object cannot be interpreted as an integer", or the bools read as rows 1 and 0).
    (dict(candidates=[np.True_]), TypeError, "not a boolean mask"),
    (dict(candidates=[3, True]), TypeError, "not a boolean mask"),
    (dict(candidates=[[0, 2]]), TypeError, "; got shape (1, 2)"),
    (dict(candidates={0, 2}), TypeError, "; got one set"),
    (dict(candidates=["d0"]), TypeError, "not ids"),
    (dict(candidates="d0", tokens_flat=[]), TypeError, "not ids"),  # read even with no token
])
def test_refusals(worked, kwargs, exc, text):
    call = dict(tokens_flat=["a", "b"], query_offsets=np.array([0, 2]), hash_table=worked["hash_table"],
                indptr=worked["indptr"], indices=worked["indices"], n_docs=4, k=3)
    call.update(kwargs)
    with pytest.raises(exc) as info:
        ps.batch_hash_search(**call)
    if text:
        assert text in str(info.value)


@pytest.mark.parametrize("hash_table, indptr, indices, offsets, exc", [
    ({"a": 5}, [0, 2, 4], [0, 2, 3, 2], [0, 1], ValueError),          # term id beyond indptr rows
    ({"a": -1}, [0, 2, 4], [0, 2, 3, 2], [0, 1], ValueError),
    ({"a": 0}, [0, 2, 4], [0, 9, 3, 2], [0, 1], ValueError),          # posting beyond n_docs
    ({"a": 0}, [0, 2, 4], [-1, 2, 3, 2], [0, 1], ValueError),
    ({"a": 0}, [0, 2, 4], [2, 2, 3, 2], [0, 1], ValueError),          # document twice in one list
    ({"a": 0}, [0, 7, 4], [0, 2, 3, 2], [0, 1], ValueError),          # indptr past indices
    ({"a": 0}, [0, 2, 4], [0, 2, 3, 2], [0, 3], IndexError),          # query range past tokens
    ({"a": 0}, [0, 2, 4], [0, 2, 3, 2], [-2, 1], IndexError),
])
def test_malformed_postings_never_touch_memory(hash_table, indptr, indices, offsets, exc):
    for parallel in (False, True):
        with pytest.raises(exc):
            ps.batch_hash_search(["a", "a"][:1], np.array(offsets), hash_table, np.array(indptr, np.int64),
                                 np.array(indices, np.int64), 4, 3, parallel)


def test_read_only_arrays_and_keyword_call(worked):
    worked["indptr"].setflags(write=False)
    worked["indices"].setflags(write=False)
    ids, _ = ps.batch_hash_search(tokens_flat=["a"], query_offsets=np.array([0, 1]),
                                  hash_table=worked["hash_table"], indptr=worked["indptr"],
                                  indices=worked["indices"], n_docs=4, k=2, parallel=True)
    assert ids.tolist() == [[0, 2]]
    with pytest.raises(TypeError):
        ps.batch_hash_search(["a"], np.array([0, 1]), {}, worked["indptr"], worked["indices"], 4)


@pytest.mark.parametrize("meddle", [list.clear, lambda tokens: tokens.__setitem__(slice(None), ["zzz"])],
                         ids=["clear", "replace"])
@pytest.mark.parametrize("hook", ["__hash__", "__eq__", "__index__"])
def test_callbacks_that_change_the_token_list_mid_walk(worked, hook, meddle):
    """The walk reads the tokens as passed, whatever a token's or an offset's callback does to the list."""
    tokens = []
    if hook == "__index__":
        class Offset:
            def __init__(self, value):
                self.value = value

            def __index__(self):
                meddle(tokens)
                return self.value
        tokens[:] = ["a", "b"]
        offsets = np.array([Offset(0), Offset(2)], dtype=object)
    else:
        def method(self, *args):
            meddle(tokens)
            return getattr(str, hook)(self, *args)
        token = type("Token", (str,), {"__hash__": str.__hash__, hook: method})
        tokens[:] = [token("a"), token("b")]
        offsets = np.array([0, 2])
    ids, scores = ps.batch_hash_search(tokens, offsets, worked["hash_table"], worked["indptr"], worked["indices"],
                                       worked["n_docs"], 3)
    assert ids.tolist() == [[2, 0, 3]] and scores.tolist() == [[2.0, 1.0, 1.0]]


class ShortNumpy:
    """NumPy with one function answering with the first entry only, as a rebound module
    global can."""

    def __init__(self, name):
        self.name = name

    def __getattr__(self, attribute):
        real = getattr(np, attribute)
        if attribute != self.name:
            return real
        return lambda *args, **kwargs: real(*args, **kwargs).reshape(-1)[:1]


@pytest.mark.parametrize("name", ["array", "full"])
def test_a_rebound_numpy_answering_short_is_refused_before_any_read(worked, monkeypatch, name):
    monkeypatch.setattr(ps, "np", ShortNumpy(name))
    with pytest.raises(ValueError, match=f"np.{name}"):
        run(worked, ["a", "b", "a", "b"] * 50, [0, 100, 200], 3)
