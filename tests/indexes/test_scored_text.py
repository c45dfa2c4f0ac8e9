"""The BM25 text index: construction, fit, corpus changes and search."""

import copy
import gc
import json
import logging
import os
import pickle
import re
import subprocess
import sys
import textwrap
import threading

import bm25s
import numpy as np
import pytest
import Stemmer

from nuvaro_engine import _registry
from nuvaro_engine._stopwords import load_stopwords
from nuvaro_engine._types import SearchResult
from nuvaro_engine.indexes import _scored_text
from nuvaro_engine.indexes._scored_text import _RelevanceCore

DOCS = [
    "the cat sat on the mat",
    "dogs chase the cat around the yard",
    "a quick brown fox jumps over the fence",
    "the lazy dog sleeps all day",
    "birds sing in the morning light",
]
EMPTY_QUERY_TOKEN = "\x00__nuvaro_empty_query__\x00"


def type_error(name, expected, given):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {given})"


def exactly(message):
    return "^" + re.escape(message) + "$"


@pytest.fixture
def index():
    """Five documents with the ids "a" to "e"."""
    idx = _RelevanceCore()
    idx.add(list("abcde"), list(DOCS))
    return idx


@pytest.fixture
def models(monkeypatch):
    """Every bm25s model the module makes from now on, each recording its retrieve calls
    as (token lists, keywords)."""
    made = []

    class RecordingBM25(bm25s.BM25):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.made_with = kwargs
            self.retrieve_calls = []
            made.append(self)

        def retrieve(self, query_tokens, **kwargs):
            self.retrieve_calls.append(([list(t) for t in query_tokens], kwargs))
            return super().retrieve(query_tokens, **kwargs)

    monkeypatch.setattr(_scored_text, "BM25", RecordingBM25)
    return made


def bare_bm25s(corpus, queries, k):
    """What bm25s itself answers with the index's settings."""
    stemmer, stopwords = Stemmer.Stemmer("english"), load_stopwords("english")
    model = bm25s.BM25(method="lucene", k1=1.5, b=0.75, backend="numba")
    model.index(bm25s.tokenize(corpus, stopwords=stopwords, stemmer=stemmer, show_progress=False),
                show_progress=False)
    tokens = bm25s.tokenize(queries, stopwords=stopwords, stemmer=stemmer, show_progress=False, return_ids=False)
    return model.retrieve(tokens, k=k, show_progress=False)


def state_of(idx):
    """What a refused or failed change must leave alone: the ids (object and content)
    and the hits of a few queries."""
    return idx.ids, list(idx.ids), idx.search(["cat", "dog", "fox"], 2)


def assert_unchanged(idx, before):
    ids, id_values, hits = before
    assert idx.ids is ids and idx.ids == id_values
    assert idx.search(["cat", "dog", "fox"], 2) == hits


# ---------------------------------------------------------------------------
# Module start-up and registry
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("preset, expected", [(None, "1"), ("0", "0"), ("", "")])
def test_import_sets_disable_tqdm_before_bm25s_unless_present(preset, expected):
    env = {k: v for k, v in os.environ.items() if k != "DISABLE_TQDM"}
    if preset is not None:
        env["DISABLE_TQDM"] = preset
    script = "import os, nuvaro_engine.indexes._scored_text; print(repr(os.environ['DISABLE_TQDM']))"
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == repr(expected)


def test_module_namespace_and_registry():
    for name in ("json", "logging", "Path", "np", "os", "BM25", "bm25s", "Stemmer", "SearchResult",
                 "write_config", "read_config", "resolve_directory", "reject_legacy_pickle", "load_stopwords",
                 "resolve_batch_size", "resolve_num_threads"):
        assert hasattr(_scored_text, name), name
    assert _scored_text.BM25 is bm25s.BM25
    assert _registry._ENGINE_REGISTRY["relevance"] is _RelevanceCore


# ---------------------------------------------------------------------------
# Construction and state
# ---------------------------------------------------------------------------


def test_constructor_settings_reach_the_model_and_the_stopword_loader(models, monkeypatch, tmp_path):
    asked = []
    monkeypatch.setattr(_scored_text, "load_stopwords", lambda lang: asked.append(lang) or [])
    idx = _RelevanceCore("robertson", 2, b=1, stopwords_lang=None)
    assert asked == [None]
    assert models[-1].made_with == {"method": "robertson", "k1": 2.0, "b": 1.0, "backend": "numba"}
    assert all(type(models[-1].made_with[key]) is float for key in ("k1", "b"))
    idx.fit(DOCS)
    idx.save(str(tmp_path / "saved"))
    meta = json.loads((tmp_path / "saved" / "relevance_meta.json").read_text())
    assert list(meta.items()) == [("index_type", "relevance"), ("method", "robertson"), ("k1", 2.0), ("b", 1.0),
                                  ("stopwords", None), ("stemmer", "english")]
    assert type(meta["k1"]) is float


class Text(str):
    pass


@pytest.mark.parametrize("kwargs, error", [
    ({"method": 5}, type_error("method", "str", "int")),
    ({"stopwords_lang": b"english"}, type_error("stopwords_lang", "str", "bytes")),
    ({"stemmer_lang": Text("english")}, type_error("stemmer_lang", "str", "Text")),
    ({"k1": "1.2", "method": 5}, "must be real number, not str"),
    ({"b": None}, "must be real number, not NoneType"),
])
def test_constructor_refuses_wrong_types_in_order(kwargs, error):
    with pytest.raises(TypeError, match="^" + re.escape(error)):
        _RelevanceCore(**kwargs)


def test_new_index_state_and_properties_are_read_only():
    idx = _RelevanceCore()
    assert (idx.size, idx.is_trained, idx.index_type, idx.ids) == (0, False, "relevance", [])
    for name in ("size", "is_trained", "index_type", "ids"):
        with pytest.raises(AttributeError):
            setattr(idx, name, None)


@pytest.mark.parametrize("clone", [pickle.dumps, copy.copy, copy.deepcopy])
def test_an_index_cannot_be_pickled_or_copied(index, clone):
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        clone(index)


def test_a_cycle_through_a_field_is_collected():
    freed = []

    class Sentinel:
        def __del__(self):
            freed.append(True)

    idx = _RelevanceCore()
    sentinel = Sentinel()
    sentinel.index = idx
    idx.ids.append(sentinel)
    assert idx.ids in gc.get_referents(idx)
    del idx, sentinel
    gc.collect()
    assert freed == [True]


# ---------------------------------------------------------------------------
# fit
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("corpus, error, message", [
    ([], ValueError, "corpus cannot be empty"),
    (None, ValueError, "corpus cannot be empty"),
    (tuple(DOCS), TypeError, type_error("corpus", "list", "tuple")),
])
def test_fit_refuses_empty_and_non_list_corpora(corpus, error, message):
    idx = _RelevanceCore()
    with pytest.raises(error) as raised:
        idx.fit(corpus)
    assert str(raised.value) == message
    assert (idx.size, idx.is_trained) == (0, False)


def test_fit_assigns_position_ids_only_when_the_count_changes(caplog):
    idx = _RelevanceCore()
    with caplog.at_level(logging.INFO, logger="nuvaro_engine.indexes._scored_text"):
        idx.fit(DOCS[:2])
    assert (idx.ids, idx.size, idx.is_trained) == (["0", "1"], 2, True)
    assert caplog.records[-1].getMessage() == "_RelevanceCore.fit \u2014 2 documents"
    idx.add(["x"], [DOCS[2]])
    same = idx.ids
    assert same == ["0", "1", "x"]
    idx.fit(DOCS[2:5])  # as many texts as ids: the ids stay, the texts are new
    assert idx.ids is same and idx.search("fox", 1)[0].id == "0"
    idx.fit(DOCS[:2])
    assert idx.ids == ["0", "1"] and idx.ids is not same


def test_fit_keeps_a_copy_of_the_texts_and_parallel_changes_nothing():
    texts = list(DOCS)
    serial, parallel = _RelevanceCore(), _RelevanceCore()
    serial.fit(texts)
    parallel.fit(texts, parallel=True)
    texts[:] = ["nothing about animals"] * 5
    assert serial.search("cat", 5) == parallel.search("cat", 5)
    assert [hit.id for hit in serial.search("cat", 2)] == ["0", "1"]


def test_a_failed_fit_leaves_ids_and_texts(index):
    before = state_of(index)
    with pytest.raises(TypeError, match=r"^Expected str, got int \(corpus\[1\]\): each document is one text$"):
        index.fit(["fine text", 42, "more"])
    assert_unchanged(index, before)


# ---------------------------------------------------------------------------
# Corpus changes
# ---------------------------------------------------------------------------


def test_add_appends_in_order_and_extends_the_same_id_list():
    idx = _RelevanceCore()
    idx.add(["a", "b"], DOCS[:2])
    ids = idx.ids
    idx.add(["c"], [DOCS[2]], True)
    assert idx.ids is ids and ids == ["a", "b", "c"]
    assert idx.search("fox", 1)[0].id == "c"


def test_duplicate_ids_update_the_last_and_delete_all(index):
    index.add(["a"], ["unrelated words entirely"])
    assert index.ids == list("abcdea")
    index.update(["a"], ["a zebra grazes"])
    assert index.search("zebra", 1)[0].id == "a"
    assert [hit.id for hit in index.search("cat", 2)] == ["a", "b"]  # the first "a" kept its text
    index.delete(["a"])
    assert index.ids == list("bcde")


def test_update_replaces_texts_in_place(index):
    index.update(["b", "c", "c"], ["the yard is empty", "one", "a zebra grazes"])
    assert index.ids == list("abcde")
    assert index.search("zebra", 1)[0].id == "c"
    assert [hit.id for hit in index.search("cat", 5) if hit.score > 0] == ["a"]
    index.update(["d"], ["a second zebra"])
    assert {hit.id for hit in index.search("zebra", 5) if hit.score > 0} == {"c", "d"}
    assert index.search("lazy", 1)[0].score == 0.0
    # Counts that differ are refused whole, as add refuses them: no pair is written.
    with pytest.raises(ValueError, match="^ids and texts must be the same length: got 2 ids and 1 texts$"):
        index.update(["a", "e"], ["a third zebra"])
    assert {hit.id for hit in index.search("zebra", 5) if hit.score > 0} == {"c", "d"}


def test_delete_renumbers_survivors_in_order(index):
    ids = index.ids
    index.delete(["b", "b"])
    assert index.ids == list("acde") and index.ids is not ids
    assert index.search_raw(["fox"], 1)[0].tolist() == [[1]]
    index.delete([])  # rebuilds, changes nothing
    assert index.ids == list("acde")


@pytest.mark.parametrize("change, error, message", [
    (lambda i: i.add(("x",), ["t"]), TypeError, type_error("ids", "list", "tuple")),
    (lambda i: i.add(("x",), ("t",)), TypeError, type_error("ids", "list", "tuple")),
    (lambda i: i.add(["x"], ("t",)), TypeError, type_error("texts", "list", "tuple")),
    (lambda i: i.add(None, ["t"]), TypeError, "'NoneType' object is not iterable"),
    (lambda i: i.add(["x"], None), TypeError, "'NoneType' object is not iterable"),
    (lambda i: i.add(["x", "y"], ["t"]), ValueError, "ids and texts must be the same length: got 2 ids and 1 texts"),
    (lambda i: i.add(["x"], [42]), TypeError, "Expected str, got int (texts[0]): each document is one text"),
    (lambda i: i.update(("a",), ["t"]), TypeError, type_error("ids", "list", "tuple")),
    (lambda i: i.update(["a"], ("t",)), TypeError, type_error("texts", "list", "tuple")),
    (lambda i: i.update(None, ["t"]), TypeError, "'NoneType' object is not iterable"),
    (lambda i: i.update(["a", "q"], ["zebra", "zebra"]), ValueError,
     "ID 'q' not found in index; use add() to insert new documents."),
    (lambda i: i.update(["a", ["q"]], ["zebra", "zebra"]), TypeError, "unhashable type: 'list'"),
    (lambda i: i.update(["a"], [42]), TypeError, "Expected str, got int (texts[0]): each document is one text"),
    (lambda i: i.delete(("a",)), TypeError, type_error("ids", "list", "tuple")),
    (lambda i: i.delete(None), TypeError, "'NoneType' object is not iterable"),
    (lambda i: i.delete(["a", "q"]), ValueError, "IDs not found in index: {'q'}"),
    (lambda i: i.delete(list("abcde")), ValueError, "Cannot delete all documents from the index."),
])
def test_refused_or_failed_changes_leave_the_index_as_it_was(index, change, error, message, tmp_path):
    before = state_of(index)
    with pytest.raises(error) as raised:
        change(index)
    if message is not None:
        assert str(raised.value) == message
    assert_unchanged(index, before)
    index.save(str(tmp_path / "after"))
    assert _RelevanceCore.load(str(tmp_path / "after")).search("cat", 3) == index.search("cat", 3)


@pytest.mark.parametrize("change, message", [
    (lambda i: i.update(["a"], ["t"]), "ID 'a' not found in index; use add() to insert new documents."),
    (lambda i: i.update([], []), "corpus cannot be empty"),
    (lambda i: i.add([], []), "corpus cannot be empty"),
    (lambda i: i.delete(["a"]), "IDs not found in index: {'a'}"),
    (lambda i: i.delete([]), "Cannot delete all documents from the index."),
])
def test_changes_on_a_new_index(change, message):
    idx = _RelevanceCore()
    with pytest.raises(ValueError, match=exactly(message)):
        change(idx)
    assert (idx.ids, idx.is_trained) == ([], False)


class RecordingFit(_RelevanceCore):
    def __init__(self, *args, **kwargs):
        self.calls, self.fail = [], False

    def fit(self, corpus, parallel=False):
        self.calls.append((list(corpus), parallel))
        if self.fail:
            raise RuntimeError("fit refused")
        super().fit(corpus, parallel)


def test_changes_end_in_an_overriding_fit():
    idx = RecordingFit(k1=1.2)
    idx.add(["a", "b"], DOCS[:2], parallel=1)
    idx.update(["a"], ["zebra"])
    idx.delete(["b"])
    assert idx.calls == [(DOCS[:2], True), (["zebra", DOCS[1]], False), (["zebra"], False)]
    assert idx.ids == ["a"] and idx.search("zebra", 1)[0].id == "a"


@pytest.mark.parametrize("change", [
    lambda i: i.add(["f"], ["a zebra"]),
    lambda i: i.update(["b", "b"], ["a zebra", "two zebras"]),
    lambda i: i.delete(["b"]),
])
def test_a_failing_override_of_fit_rolls_the_change_back(change):
    idx = RecordingFit()
    idx.add(list("abcde"), list(DOCS))
    before = state_of(idx)
    idx.fail = True
    with pytest.raises(RuntimeError, match="fit refused"):
        change(idx)
    idx.fail = False
    assert_unchanged(idx, before)
    idx.add(["f"], ["zebra"])  # the texts were put back: a rebuild brings back the old ranking
    assert idx.ids == list("abcdef") and [h.id for h in idx.search("cat", 2)] == ["a", "b"]


# ---------------------------------------------------------------------------
# Search
# ---------------------------------------------------------------------------


def test_search_raw_is_what_bm25s_answers():
    queries = ["cat", "lazy dogs", "quick brown fox", "morning birds sing"]
    idx = _RelevanceCore()
    idx.fit(DOCS)
    ids, scores = idx.search_raw(queries, 3)
    bare_ids, bare_scores = bare_bm25s(DOCS, queries, 3)
    assert ids.dtype == np.int64 and scores.dtype == np.float64
    np.testing.assert_array_equal(ids, bare_ids)
    np.testing.assert_array_equal(scores, bare_scores.astype(np.float64))


def test_search_shapes_follow_the_query(index):
    one = index.search("cat", 2)
    assert [hit.id for hit in one] == ["a", "b"] and [hit.rank for hit in one] == [0, 1]
    assert all(type(hit) is SearchResult and type(hit.score) is float for hit in one)
    assert index.search(["cat"], 2) == [one]
    assert index.search(Text("cat"), 2) == one
    both = index.search(["fox", "cat"], 2)
    assert [row[0].id for row in both] == ["c", "a"]


def test_rows_are_full_without_candidates_even_at_zero_scores(index, models):
    ids, scores = index.search_raw(["fox", "the of and", ""], 5)
    assert (ids >= 0).all() and ids.shape == (3, 5)
    assert (scores[1:] == 0).all()
    assert all(len(row) == 5 for row in index.search(["fox", "the of and", ""], 5))


def test_queries_without_terms_become_the_empty_query_token(models):
    idx = _RelevanceCore()
    idx.fit(DOCS)
    idx.search_raw(["the of", "", "cat"], 2)
    tokens, keywords = models[-1].retrieve_calls[-1]
    assert tokens == [[EMPTY_QUERY_TOKEN], [EMPTY_QUERY_TOKEN], ["cat"]]
    assert keywords == {"k": 2, "show_progress": False, "n_threads": 0, "weight_mask": None}


@pytest.mark.parametrize("k, message", [
    (6, "k (6) exceeds the number of indexed documents (5)"),
    (-1, "k must be 0 or more, got -1"),
])
def test_k_bounds(index, k, message):
    for call in (lambda: index.search("cat", k), lambda: index.search_raw(["cat"], k)):
        with pytest.raises(ValueError, match=exactly(message)):
            call()
    with pytest.raises(ValueError, match=r"^k \(1\) exceeds the number of indexed documents \(0\)$"):
        _RelevanceCore().search("cat", 1)


@pytest.mark.parametrize("k, error, message", [
    ("3", TypeError, "an integer is required: k is a str"),
    (1.5, TypeError, "an integer is required: k is a float"),
    (2.0, TypeError, "an integer is required: k is a float"),
    (2**31, OverflowError, "value too large to convert to int: k must lie between -2147483648 and 2147483647"),
])
def test_k_is_converted_to_a_32_bit_int(index, k, error, message):
    for call in (lambda: index.search("cat", k), lambda: index.search_raw(["cat"], k)):
        with pytest.raises(error, match=exactly(message)):
            call()


def test_k_zero_and_empty_batches_never_reach_bm25s(index, monkeypatch):
    class Unreachable:
        def __getattr__(self, name):
            raise AssertionError("bm25s was called")

    monkeypatch.setattr(_scored_text, "bm25s", Unreachable())
    for queries, k, rows, width in [(["cat", "dog"], 0, 2, 0), ([], 3, 0, 3), ([], -2, 0, 0), ("cat", 0, 1, 0)]:
        ids, scores = index.search_raw(queries, k)
        assert (ids.shape, ids.dtype, scores.shape, scores.dtype) == ((rows, width), np.int64, (rows, width), np.float64)
    assert index.search("cat", 0) == [] and index.search(["cat", "dog"], 0) == [[], []]
    assert index.search([], 3) == []
    assert index.search(["cat"] * 5, 0, batch_size=2) == [[]] * 5


# ---------------------------------------------------------------------------
# Candidates
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("candidates", [[], np.array([], dtype=np.int64), [7, -1, 5]])
def test_candidates_outside_the_corpus_give_empty_rows(index, candidates):
    ids, scores = index.search_raw(["cat", "dog"], 3, candidates=candidates)
    assert (ids == -1).all() and (scores == 0.0).all()
    assert index.search(["cat", "dog"], 3, candidates=candidates) == [[], []]


@pytest.mark.parametrize("candidates", [
    [3, 1, 1, -4, 99],
    np.array([3, 1], dtype=np.int32),
    np.array([1, 3, 2**64 - 1], dtype=np.uint64),
    [1, 3, 2**70, -(2**70)],
    np.array([1, 3], dtype=object),
])
def test_candidates_restrict_hits_and_leave_padding_at_the_end(index, candidates):
    unrestricted = {hit.id: hit.score for hit in index.search("dog", 5)}
    ids, scores = index.search_raw(["dog"], 4, candidates=candidates)
    assert ids.tolist() == [[1, 3, -1, -1]] or ids.tolist() == [[3, 1, -1, -1]]
    assert scores[0, 2:].tolist() == [0.0, 0.0]
    hits = index.search("dog", 4, candidates=candidates)
    assert [hit.rank for hit in hits] == [0, 1]
    assert {hit.id: hit.score for hit in hits} == {key: unrestricted[key] for key in "bd"}


def test_candidates_in_any_layout_restrict_alike(index, relayout):
    positions = np.array([3, 1], dtype=np.int64)
    expected = index.search_raw(["dog"], 4, candidates=positions)
    got = index.search_raw(["dog"], 4, candidates=relayout(positions))
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b)


def test_a_zero_score_candidate_stays_a_hit(index):
    # With k equal to the document count bm25s returns every document, so "e" is among them.
    hits = index.search("cat", 5, candidates=[0, 4])
    assert [(hit.id, hit.score > 0) for hit in hits] == [("a", True), ("e", False)]


@pytest.mark.parametrize("candidates, error", [
    (np.array([1.0, 2.5]), TypeError),
    (["1"], TypeError),
    (np.array([[1, 2]]), ValueError),
    (np.int64(1), ValueError),
])
def test_candidates_that_are_not_a_list_of_positions_are_refused(index, candidates, error):
    with pytest.raises(error):
        index.search("cat", 2, candidates=candidates)


def test_the_mask_has_the_model_dtype_and_is_shared_by_chunks(models):
    idx = _RelevanceCore()
    idx.fit(DOCS)
    idx.search(["cat", "dog", "fox"], 2, batch_size=2, candidates=[0, 2])
    masks = [keywords["weight_mask"] for _, keywords in models[-1].retrieve_calls]
    assert len(masks) == 2 and masks[0] is masks[1]
    assert masks[0].dtype == np.float32 and masks[0].tolist() == [1, 0, 1, 0, 0]


@pytest.mark.parametrize("count", ["_match_counts", "_score_heads"])
def test_matched_counts_read_only_the_offsets_of_the_querys_terms(models, count):
    idx = _RelevanceCore()
    idx.fit(DOCS)
    model = models[-1]
    queries = ["cat", "dog fox", "birds"]
    ask = (lambda: getattr(idx, count)(queries)) if count == "_match_counts" else \
        (lambda: getattr(idx, count)(queries, 0.5))
    before = ask().tolist()
    indptr, vocabulary = model.scores["indptr"], model.vocab_dict
    # A broken column no query names changes nothing; one a query names is refused, not read.
    named = {vocabulary[word] for word in ("cat", "dog", "fox", "bird")}
    spare = next(c for c in range(len(indptr) - 1) if c not in named and c + 1 not in named)
    indptr[spare + 1] = 10**9
    assert ask().tolist() == before
    indptr[vocabulary["fox"] + 1] = 10**9
    with pytest.raises(ValueError, match="^the score matrix's column offsets do not fit its rows$"):
        ask()
    indptr[vocabulary["fox"] + 1] = -1
    with pytest.raises(ValueError, match="^the score matrix's column offsets do not fit its rows$"):
        ask()


# ---------------------------------------------------------------------------
# Batches and threads
# ---------------------------------------------------------------------------


def test_chunked_search_matches_one_piece(models):
    idx = _RelevanceCore()
    idx.fit(DOCS)
    queries = ["cat", "dog", "fox", "birds", "the"]
    whole = idx.search(queries, 3, candidates=[0, 1, 3])
    assert idx.search(queries, 3, batch_size=2, candidates=[0, 1, 3]) == whole
    assert [len(tokens) for tokens, _ in models[-1].retrieve_calls[-3:]] == [2, 2, 1]


@pytest.mark.parametrize("batch_size, error, message", [
    (0, ValueError, "batch_size must be positive, got 0"),
    (True, TypeError, "batch_size must be an int or None, got True"),
])
@pytest.mark.parametrize("query", ["cat", ["cat", "dog"]])
def test_batch_size_is_checked_by_the_batching_policy(index, query, batch_size, error, message):
    with pytest.raises(error, match=exactly(message)):
        index.search(query, 2, batch_size=batch_size)


def test_a_batch_that_cannot_be_sliced_is_refused_when_chunked(index):
    with pytest.raises(TypeError, match="^'set' object is unsliceable$"):
        index.search({"cat", "dog"}, 2, batch_size=1)
    with pytest.raises(TypeError, match="has no len"):
        index.search(5, 2)


@pytest.mark.parametrize("queries", ["cat", ["cat"], ["cat", "dog"], ["cat", "dog", "fox", "birds"] * 8,
                                     ["cat", "dog", "fox", "birds"] * 40])
def test_parallel_search_agrees_and_takes_a_thread_per_sixteen_queries(models, queries):
    import numba

    idx = _RelevanceCore()
    idx.fit(DOCS)
    assert idx.search(queries, 3, parallel=True) == idx.search(queries, 3)
    count = 1 if isinstance(queries, str) else len(queries)
    threads = [keywords["n_threads"] for _, keywords in models[-1].retrieve_calls]
    # A team sized to its work: one thread per 16 queries begun, so a few queries run on
    # the calling thread (bm25s launches Numba's pool only above one thread).
    assert threads == [max(1, min(-(-count // 16), os.cpu_count(), numba.config.NUMBA_NUM_THREADS)), 0]


def test_a_search_waits_for_a_change_in_progress():
    started, release = threading.Event(), threading.Event()

    class SlowFit(_RelevanceCore):
        def fit(self, corpus, parallel=False):
            super().fit(corpus, parallel)
            started.set()
            release.wait(10)

    idx = SlowFit()
    idx.add(list("abcde"), list(DOCS))
    started.clear()
    change = threading.Thread(target=idx.add, args=(["z"], ["a zebra"]))
    change.start()
    assert started.wait(10)
    found = []
    search = threading.Thread(target=lambda: found.append(idx.search("zebra", 1)))
    search.start()
    search.join(0.3)
    assert search.is_alive() and not found  # held back until the change is whole
    release.set()
    change.join(10)
    search.join(10)
    assert found[0][0].id == "z"


THREADED_SEARCH = textwrap.dedent("""
    import threading
    from nuvaro_engine.indexes._scored_text import _RelevanceCore
    index = _RelevanceCore()
    index.fit([f"doc {i} word{i % 7} term{i % 11}" for i in range(500)])
    queries = [f"word{i % 7} term{i % 5}" for i in range(64)]
    expected = index.search_raw(queries, 5)
    errors = []
    def run():
        try:
            for _ in range(20):
                ids, scores = index.search_raw(queries, 5, parallel=True)
                assert (ids == expected[0]).all() and (scores == expected[1]).all()
        except BaseException as error:
            errors.append(error)
    threads = [threading.Thread(target=run) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(repr(errors) if errors else "clean")
""")


def test_two_threads_searching_in_parallel_exit_cleanly():
    # The workqueue layer aborts the process on concurrent launches, and a pool of two
    # threads refuses os.cpu_count() threads; both run beside the default layer.
    settings = [{}, {"NUMBA_THREADING_LAYER": "workqueue", "NUMBA_NUM_THREADS": "2"}]
    runs = [subprocess.Popen([sys.executable, "-c", THREADED_SEARCH], env={**os.environ, **extra},
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for extra in settings]
    for extra, run in zip(settings, runs):
        out, err = run.communicate(timeout=300)
        assert (run.returncode, out.strip()) == (0, "clean"), (extra, err)


def test_k_takes_integer_scalars(index):
    assert len(index.search("cat", np.int64(2))) == 2 and index.search_raw(["cat"], True)[0].shape == (1, 1)
