"""A BM25 batch searched to depths of its own in one pass (`_search_raw_depths`): each row
is what `search_raw` answers for that query alone at that depth."""

import subprocess
import sys
import types

import bm25s
import numpy as np
import pytest

from nuvaro_engine.indexes import _depth_retrieval, _scored_text
from nuvaro_engine.indexes._scored_text import _RelevanceCore

WORDS = ["alpha", "beta", "gamma", "delta", "omega", "kappa", "sigma", "theta"]


@pytest.fixture(scope="module")
def tied():
    """600 one-line documents of one to three of eight words: most documents share their
    score with many others on every query. 120 queries, each with a depth of its own."""
    rng = np.random.default_rng(1)
    texts = [" ".join(rng.choice(WORDS, size=rng.integers(1, 4))) for _ in range(600)]
    index = _RelevanceCore()
    index.fit(texts)
    queries = [" ".join(rng.choice(WORDS, size=rng.integers(1, 3))) for _ in range(118)] + ["", "zzz unknown"]
    depths = rng.integers(1, 601, size=len(queries))
    return index, queries, depths


@pytest.fixture
def threads_seen(monkeypatch):
    """The thread count of every one-pass retrieval, and one at which a batch is begun."""
    seen = []
    one_pass = _scored_text.retrieve_at_depths

    def recording(model, tokens, depths, n_threads, weight_mask):
        seen.append(n_threads)
        return one_pass(model, tokens, depths, n_threads, weight_mask)

    monkeypatch.setattr(_scored_text, "retrieve_at_depths", recording)
    return seen


def assert_rows_alone(index, queries, depths, ids, scores, search_alone):
    """The rows, one after another, each as long as its depth, are the queries' own."""
    assert ids.shape == scores.shape == (depths.sum(),) and ids.dtype == np.int64 and scores.dtype == np.float64
    starts = np.concatenate([[0], np.cumsum(depths)])
    for row, (query, depth) in enumerate(zip(queries, depths.tolist())):
        want_ids, want_scores = search_alone(query, depth)
        np.testing.assert_array_equal(ids[starts[row]:starts[row + 1]], want_ids[0])
        np.testing.assert_array_equal(scores[starts[row]:starts[row + 1]], want_scores[0])


@pytest.mark.parametrize("parallel, cpus", [(False, None), (True, 2), (True, 8)])
@pytest.mark.parametrize("candidates", [None, np.arange(0, 600, 3)])
@pytest.mark.parametrize("pretokenized", [False, True])
def test_each_row_is_the_query_searched_alone_at_its_depth(tied, threads_seen, monkeypatch, parallel, cpus,
                                                           candidates, pretokenized):
    index, queries, depths = tied
    if cpus is not None:
        monkeypatch.setattr(_scored_text, "os", types.SimpleNamespace(cpu_count=lambda: cpus))
    given = index._query_tokens(queries) if pretokenized else queries
    ids, scores = index._search_raw_depths(given, depths, parallel=parallel, candidates=candidates,
                                           pretokenized=pretokenized)
    # One team for the whole batch, sized as a search of the batch would be.
    import numba

    assert threads_seen == [min(cpus, numba.config.NUMBA_NUM_THREADS, 8) if parallel else 0]

    def alone(query, depth):
        if pretokenized:
            return index._search_raw_tokens(index._query_tokens([query]), depth, candidates=candidates)
        return index.search_raw([query], depth, candidates=candidates)

    assert_rows_alone(index, queries, depths, ids, scores, alone)


# In a child: the retrieval rate a slow call teaches the module stays for the process.
CUT_BATCH = """
import time
import numpy as np
from nuvaro_engine.indexes import _scored_text
from nuvaro_engine.indexes._scored_text import _RelevanceCore

words = ["alpha", "beta", "gamma", "delta", "omega", "kappa", "sigma", "theta"]
rng = np.random.default_rng(2)
index = _RelevanceCore()
index.fit([" ".join(rng.choice(words, size=rng.integers(1, 4))) for _ in range(600)])
queries = [" ".join(rng.choice(words, size=rng.integers(1, 4))) for _ in range(2000)]
depths = rng.integers(1, 601, size=len(queries))
candidates = np.arange(0, 600, 3)
calls, slow = [], [True]
one_pass = _scored_text.retrieve_at_depths

def recording(model, tokens, depths, n_threads, weight_mask):
    if slow[0]:
        time.sleep(1.0)
    calls.append(len(tokens))
    return one_pass(model, tokens, depths, n_threads, weight_mask)

_scored_text.retrieve_at_depths = recording
index._search_raw_depths(queries, depths)  # one timed call, slow: the next batch is cut
slow[0] = False
calls.clear()
ids, scores = index._search_raw_depths(queries, depths, candidates=candidates)
assert len(calls) >= 3 and sum(calls) == len(queries), calls
assert ids.shape == scores.shape == (depths.sum(),) and ids.dtype == np.int64 and scores.dtype == np.float64
starts = np.concatenate([[0], np.cumsum(depths)])
for row, (query, depth) in enumerate(zip(queries, depths.tolist())):
    want_ids, want_scores = index.search_raw([query], depth, candidates=candidates)
    assert np.array_equal(ids[starts[row]:starts[row + 1]], want_ids[0]), row
    assert np.array_equal(scores[starts[row]:starts[row + 1]], want_scores[0]), row


def short(model, tokens, depths, n_threads, weight_mask):
    ids, scores = one_pass(model, tokens, depths, n_threads, weight_mask)
    return ids[:1], scores[:1]  # one entry, which NumPy would spread over the call's rows

_scored_text.retrieve_at_depths = short
try:
    index._search_raw_depths(queries, depths)
except ValueError as error:
    assert str(error).startswith("search positions has shape (1,), expected "), error
else:
    raise AssertionError("a part shorter than its rows was taken")
print("rows alone", len(calls))
"""


def test_a_batch_retrieved_in_several_calls_keeps_each_row_alone():
    done = subprocess.run([sys.executable, "-c", CUT_BATCH], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("rows alone ")


def test_a_row_cut_from_a_deeper_search_is_not_the_shallower_search(tied):
    # Why every depth is ranked on its own: among documents of equal score, the top-k
    # choice and order depend on k.
    index, queries, depths = tied
    deep_ids = index.search_raw(queries, index.size)[0]
    cut_differs = [not np.array_equal(deep_ids[r, :d], index.search_raw([q], int(d))[0][0])
                   for r, (q, d) in enumerate(zip(queries, depths.tolist()))]
    assert sum(cut_differs) > len(queries) // 2


def test_a_backend_of_its_own_is_asked_once_per_depth(tied, monkeypatch):
    index, queries, depths = tied
    calls = []

    class OwnRetrieval(bm25s.BM25):
        def retrieve(self, query_tokens, **kwargs):
            calls.append(kwargs["k"])
            return super().retrieve(query_tokens, **kwargs)

    monkeypatch.setattr(_scored_text, "BM25", OwnRetrieval)
    own = _RelevanceCore()
    own.fit(list(index._texts))
    ids, scores = own._search_raw_depths(queries, depths)
    assert sorted(calls) == sorted(set(depths.tolist()))
    calls.clear()
    assert_rows_alone(own, queries, depths, ids, scores, lambda q, d: own.search_raw([q], d))


@pytest.mark.parametrize("depths, message", [
    ([3, 4], "depths must hold one depth per query (3), got 2"),
    ([3, 0, 4], "depths must be whole numbers from 1, got 0"),
    ([3, -1, 4], "depths must be whole numbers from 1, got -1"),
    ([3, 601, 4], "k (601) exceeds the number of indexed documents (600)"),
    ([3.0, 2.0, 4.0], "depths must be a one-dimensional array of integers"),
    ([[3, 2, 4]], "depths must be a one-dimensional array of integers"),
])
def test_depths_are_checked_before_any_retrieval(tied, threads_seen, depths, message):
    index, queries, _ = tied
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
        index._search_raw_depths(queries[:3], depths)
    assert threads_seen == []


def test_an_empty_batch_is_answered_empty(tied):
    index, _, _ = tied
    ids, scores = index._search_raw_depths([], np.zeros(0, dtype=np.int64))
    assert ids.shape == scores.shape == (0,) and ids.dtype == np.int64 and scores.dtype == np.float64


@pytest.mark.parametrize("threads", [1, 2, 3, 8, 200])
def test_a_team_is_handed_shares_of_even_depth(threads):
    # Depths as a batch of broad queries spreads them, the deep ones bunched at its end.
    depths = np.sort(np.random.default_rng(5).choice([1, 16, 256, 4096, 15382], size=150))
    order, starts = _depth_retrieval._shares(depths, threads)
    assert sorted(order.tolist()) == list(range(150)) and order.dtype == starts.dtype == np.int64
    shares = min(threads, 150)
    assert len(starts) == shares + 1 and starts[0] == 0 and starts[-1] == 150 and (np.diff(starts) >= 1).all()
    loads = [depths[order[a:b]].sum() for a, b in zip(starts[:-1], starts[1:])]
    assert max(loads) <= depths.sum() / shares + depths.max()
    if threads == 1:
        assert order.tolist() == list(range(150))
