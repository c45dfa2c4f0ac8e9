import gc
import json
import logging
import pickle
import re
import threading
import weakref

import numpy as np
import pytest
import Stemmer

from nuvaro_engine._stopwords import load_stopwords
from nuvaro_engine._types import SearchResult
from nuvaro_engine.indexes import _keyword_index
from nuvaro_engine.indexes._keyword_index import _TextCore

from saved_edits import rewrite_array

TOKEN = re.compile(r"\w+")
STEMMER = Stemmer.Stemmer("english")
STOPWORDS = set(load_stopwords("english"))

WORDS = ["run", "Running", "runs", "dog", "DOGS", "cat", "cats", "fast", "the", "and", "of", "x_y", "r2d2",
         "café", "CAFÉ", "naïve", "Straße", "ΟΔΟΣ", "δρόμος", "東京", "٣٤", "tail-wag", "it's", "blue", "green"]


def stems(text, distinct):
    """The reference pipeline: lower-case, \\w+, stop words out, (distinct), stem."""
    tokens = [t for t in TOKEN.findall(text.lower()) if t not in STOPWORDS]
    if distinct:
        tokens = list(dict.fromkeys(tokens))
    return STEMMER.stemWords(tokens)


class Oracle:
    """A plain inverted index: a document is its set of stems; a query scores one per
    stem occurrence found in the document; ties by position."""

    def __init__(self, texts=()):
        self.docs = [set(stems(t, True)) for t in texts]

    def row(self, query, k, candidates=None):
        q = stems(query, False)
        scored = sorted((-sum(s in doc for s in q), p) for p, doc in enumerate(self.docs)
                        if candidates is None or p in candidates)
        hits = [(p, float(-c)) for c, p in scored if c < 0][:k]
        return [p for p, _ in hits] + [-1] * (k - len(hits)), [s for _, s in hits] + [0.0] * (k - len(hits))


def texts(seed, n, length=8):
    rng = np.random.default_rng(seed)
    return [" ".join(rng.choice(WORDS, size=rng.integers(0, length + 1))) for _ in range(n)]


def assert_matches(index, oracle, queries, k=7, candidates=None, parallel=True):
    ids, scores = index.search_raw(queries, k, parallel=parallel, candidates=candidates)
    assert ids.dtype == np.int64 and scores.dtype == np.float64 and ids.shape == (len(queries), k)
    for q, query in enumerate(queries):
        expected_ids, expected_scores = oracle.row(query, k, None if candidates is None else set(candidates))
        assert ids[q].tolist() == expected_ids, query
        assert scores[q].tolist() == expected_scores, query


def saved(index, directory):
    index.save(str(directory))
    files = {"config": json.loads((directory / "config.json").read_text()),
             "vocab": json.loads((directory / "vocab.json").read_text()),
             "indptr": np.load(directory / "indptr.npy"), "indices": np.load(directory / "indices.npy")}
    if (directory / "ids.json").exists():
        files["ids"] = json.loads((directory / "ids.json").read_text())
    return files


def postings(files):
    """Term -> positions, as saved."""
    indptr, indices = files["indptr"], files["indices"]
    by_id = {term: stem for stem, term in files["vocab"].items()}
    return {by_id[t]: indices[indptr[t]:indptr[t + 1]].tolist() for t in range(len(indptr) - 1)}


@pytest.fixture
def corpus():
    return texts(1, 60)


@pytest.fixture
def queries():
    return texts(2, 25, length=5) + ["dog dog", "the and of", "", "zebra", "RUNNING runs"]


@pytest.fixture
def index():
    """Three documents added with ids "a", "b", "c"."""
    idx = _TextCore()
    idx.add(["a", "b", "c"], ["The running dogs", "a dog runs fast", "cats and DOGS"])
    return idx


class ScriptedStemmer:
    """The real stemmer, except for words listed in `fail_on`, or a result `shape`."""

    fail_on = set()
    shape = None

    def __init__(self, language):
        self.inner = Stemmer.Stemmer(language)

    def stemWords(self, words):
        if self.fail_on & set(words):
            raise RuntimeError("stemmer failed")
        result = self.inner.stemWords(words)
        return result if ScriptedStemmer.shape is None else ScriptedStemmer.shape(result)


@pytest.fixture
def scripted(monkeypatch):
    """Indexes made while this is active stem through ScriptedStemmer."""
    monkeypatch.setattr(_keyword_index, "Stemmer", type("M", (), {"Stemmer": ScriptedStemmer}))
    monkeypatch.setattr(ScriptedStemmer, "fail_on", set())
    monkeypatch.setattr(ScriptedStemmer, "shape", None)
    return ScriptedStemmer


# ---------------------------------------------------------------------------
# Module, construction, properties
# ---------------------------------------------------------------------------


def test_module_binds_its_pattern_and_one_class():
    assert _keyword_index._TOKEN_RE.pattern == r"\w+"
    assert _TextCore.__bases__ == (object,)
    assert _TextCore.add.__doc__.startswith("Append documents to the postings.")


@pytest.mark.parametrize("args, kwargs, message", [
    (("english", "english", "x"), {}, r"__cinit__\(\) takes at most 2 positional arguments \(3 given\)"),
    ((), {"language": "english"}, r"__cinit__\(\) got an unexpected keyword argument 'language'"),
    ((3,), {}, r"Argument 'stopwords_lang' has incorrect type \(expected str, got int\)"),
    ((), {"stemmer_lang": b"english"}, r"Argument 'stemmer_lang' has incorrect type \(expected str, got bytes\)"),
])
def test_constructor_refuses_bad_arguments(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        _TextCore(*args, **kwargs)


def test_new_index_is_empty_and_without_stopwords_keeps_every_word():
    idx = _TextCore()
    assert (idx.size, idx.is_trained, idx.index_type, idx.ids) == (0, False, "lookup", [])
    plain = _TextCore(stopwords_lang=None)
    plain.fit(["the dog"])
    assert plain.search("the", 3) == [SearchResult(rank=0, id="0", score=1.0)]


def test_instances_refuse_pickling_and_are_collected_in_cycles():
    idx = _TextCore()
    with pytest.raises(TypeError):
        pickle.dumps(idx)

    class Index(_TextCore):  # a subclass can be weakly referenced
        pass

    idx = Index()
    idx.add(["a"], ["dog"])
    idx.ids.append(idx)  # a cycle through the id list
    ref = weakref.ref(idx)
    del idx
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# Text pipeline
# ---------------------------------------------------------------------------


def test_vocabulary_and_postings_follow_the_reference_pipeline(tmp_path, corpus):
    idx = _TextCore()
    idx.fit(corpus)
    files = saved(idx, tmp_path / "x")
    order = list(dict.fromkeys(s for t in corpus for s in stems(t, True)))
    assert list(files["vocab"]) == order and list(files["vocab"].values()) == list(range(len(order)))
    oracle = Oracle(corpus)
    assert postings(files) == {s: [p for p, d in enumerate(oracle.docs) if s in d] for s in order}
    assert files["config"]["n_terms"] == len(order) and files["config"]["n_docs"] == len(corpus)


def test_tokens_match_the_pattern_over_every_code_point(tmp_path):
    # One text of every code point: a character the scanner judged otherwise than
    # `\w` would split or join a run of word characters, and change the stems.
    text = "".join(chr(c) for c in range(0x110000) if not 0xD800 <= c < 0xE000)
    idx = _TextCore(stopwords_lang=None)
    idx.fit([text, text.upper()])
    vocab = saved(idx, tmp_path / "x")["vocab"]
    expected = [t for t in TOKEN.findall(text.lower()) + TOKEN.findall(text.upper().lower())]
    assert list(vocab) == list(dict.fromkeys(STEMMER.stemWords(list(dict.fromkeys(expected)))))


@pytest.mark.parametrize("text, tokens", [
    ("!!! ... ---", []),
    ("the and of", []),
    ("Dog DOG dog", ["dog"]),
    ("running runs", ["running", "runs"]),  # one stem, one term
    ("x_y tail-wag 4th", ["x_y", "tail", "wag", "4th"]),
    ("ΟΔΟΣ", ["ΟΔΟΣ".lower()]),  # full lower-casing: a final sigma
])
def test_document_terms(tmp_path, text, tokens):
    idx = _TextCore()
    idx.fit([text])
    assert list(saved(idx, tmp_path / "x")["vocab"]) == list(dict.fromkeys(STEMMER.stemWords(tokens)))


def test_upper_case_stopwords_never_match(monkeypatch):
    monkeypatch.setattr(_keyword_index, "load_stopwords", lambda language: ["The", "dog"])
    idx = _TextCore()
    idx.fit(["The dog", "the cat"])
    assert [h.id for h in idx.search("the", 5)] == ["0", "1"]
    assert idx.search("dog", 5) == []


# ---------------------------------------------------------------------------
# fit and add
# ---------------------------------------------------------------------------


def test_fit_logs_and_names_documents_by_position(caplog):
    idx = _TextCore()
    with caplog.at_level(logging.INFO, logger="nuvaro_engine.indexes._keyword_index"):
        idx.fit(["dog", "cat dog", ""])
    assert caplog.messages == ["_TextCore.fit \u2014 3 docs, 2 terms"]
    assert (idx.size, idx.is_trained) == (0, True)
    assert idx.search("dog", 5) == [SearchResult(0, "0", 1.0), SearchResult(1, "1", 1.0)]


def test_fit_of_nothing_and_refit(tmp_path):
    idx = _TextCore()
    idx.fit([])
    files = saved(idx, tmp_path / "a")
    assert idx.is_trained and files["indptr"].tolist() == [0] and files["config"]["n_docs"] == 0
    idx.fit(["dog"])
    idx.fit(["cat", "bird"])
    files = saved(idx, tmp_path / "b")
    assert list(files["vocab"]) == ["cat", "bird"] and files["config"]["n_docs"] == 2
    assert idx.search("dog", 3) == []


@pytest.mark.parametrize("corpus, error, message", [
    (None, TypeError, r"object of type 'NoneType' has no len\(\)"),
    (("dog",), TypeError, r"Argument 'corpus' has incorrect type \(expected list, got tuple\)"),
    (["dog", 3], TypeError, r"^Expected str, got int \(corpus\[1\]\): each document is one text$"),
    (["dog", b"cat"], TypeError, r"^Expected str, got bytes \(corpus\[1\]\)"),
])
def test_fit_refuses_bad_corpora_and_keeps_the_index(index, queries, corpus, error, message):
    before = index.search_raw(queries, 5)
    with pytest.raises(error, match=message):
        index.fit(corpus)
    assert index.ids == ["a", "b", "c"]
    np.testing.assert_array_equal(index.search_raw(queries, 5)[0], before[0])


def test_fit_takes_entries_with_their_own_lower():
    class Shouting(str):
        def lower(self):
            return "cat"

    idx = _TextCore()
    idx.fit([Shouting("DOG")])
    assert idx.search("cat", 2) == [SearchResult(0, "0", 1.0)]


@pytest.mark.parametrize("shape, message", [(tuple, "Expected list, got tuple"), (lambda r: None, "got NoneType"),
                                            (lambda r: r[:-1], "stemWords returned"),
                                            (lambda r: [1] * len(r), "Expected str, got int")])
def test_fit_checks_what_the_stemmer_returns(scripted, shape, message):
    idx = _TextCore()
    idx.add(["a"], ["dog"])
    scripted.shape = shape
    with pytest.raises((TypeError, ValueError), match=message):
        idx.fit(["cat", "bird"])
    scripted.shape = None
    assert idx.search("dog", 2) == [SearchResult(0, "a", 1.0)]


@pytest.mark.parametrize("n_texts, kept", [(3, True), (2, False)])
def test_fit_keeps_ids_only_while_they_name_every_document(index, n_texts, kept):
    index.fit(["dog"] * n_texts)
    assert index.ids == (["a", "b", "c"] if kept else [])
    assert [h.id for h in index.search("dog", 5)] == (["a", "b", "c"] if kept else ["0", "1"])


def test_first_add_fits_with_the_ids(corpus, queries):
    added, fitted = _TextCore(), _TextCore()
    ids = [f"d{i}" for i in range(len(corpus))]
    added.add(ids, corpus)
    fitted.fit(corpus)
    assert added.size == len(corpus) and added.ids == ids
    for a, b in zip(added.search_raw(queries, 9), fitted.search_raw(queries, 9)):
        np.testing.assert_array_equal(a, b)
    assert_matches(added, Oracle(corpus), queries)


def test_adds_in_batches_match_one_fit(corpus, queries):
    idx = _TextCore()
    for start in range(0, len(corpus), 17):
        idx.add([str(i) for i in range(start, min(start + 17, len(corpus)))], corpus[start:start + 17])
    assert_matches(idx, Oracle(corpus), queries)
    assert_matches(idx, Oracle(corpus), queries, parallel=False)


def test_add_to_a_fitted_index_names_old_documents_by_position(tmp_path):
    idx = _TextCore()
    idx.fit(["dog", "cat", "dog"])
    idx.add(["x"], ["zebra dog"])
    assert idx.ids == ["0", "1", "2", "x"] and idx.size == 4
    files = saved(idx, tmp_path / "x")
    assert files["vocab"]["zebra"] == 2 and postings(files) == {"dog": [0, 2, 3], "cat": [1], "zebra": [3]}


def test_add_refuses_ids_already_held_and_changes_nothing(tmp_path):
    idx = _TextCore()
    idx.fit(["dog", "cat", "bird"])
    with pytest.raises(ValueError, match=re.escape("IDs already in index: ['1', '1']. Use update() to replace.")):
        idx.add(["n", "1", "1"], ["zebra", "lion", "owl"])
    assert idx.size == 0 and "zebra" not in saved(idx, tmp_path / "x")["vocab"]


@pytest.mark.parametrize("method, fitted, ids, texts", [
    pytest.param("add", False, ["x", "y"], ["zebra"], id="first-add-fewer-texts"),
    pytest.param("add", False, ["x"], ["zebra", "lion"], id="first-add-more-texts"),
    pytest.param("add", True, ["x", "y"], ["zebra"], id="add-fewer-texts"),
    pytest.param("add", True, ["x"], ["zebra", "lion"], id="add-more-texts"),
    pytest.param("update", True, ["a", "b"], ["zebra"], id="update-fewer-texts"),
    pytest.param("update", True, ["a"], ["zebra", "lion"], id="update-more-texts"),
])
def test_ids_and_texts_of_different_lengths_are_refused_before_any_change(index, method, fitted, ids, texts):
    idx = index if fitted else _TextCore()
    queries = ["zebra lion", "dog run", "cat fast"]
    before = (idx.ids, idx.size, [idx.search(q, 5) for q in queries])
    with pytest.raises(ValueError) as excinfo:
        getattr(idx, method)(ids, texts)
    assert str(excinfo.value) == f"ids and texts must be the same length ({len(ids)} != {len(texts)})"
    assert (idx.ids, idx.size, [idx.search(q, 5) for q in queries]) == before


@pytest.mark.parametrize("bad", [3, None, type("S", (str,), {})("owl")])
def test_add_refuses_a_text_that_is_not_str_before_any_change(index, tmp_path, bad):
    before = saved(index, tmp_path / "before")
    with pytest.raises(TypeError, match=f"Expected str, got {type(bad).__name__}"):
        index.add(["x", "y"], ["zebra", bad])
    after = saved(index, tmp_path / "after")
    assert after["vocab"] == before["vocab"] and after["ids"] == before["ids"] and index.size == 3
    index.add(["x"], ["zebra"])  # the id was not taken
    assert index.size == 4


@pytest.mark.parametrize("ids, texts, error, message", [
    (None, ["x"], TypeError, "'NoneType' object is not iterable"),
    (["x"], None, TypeError, "'NoneType' object is not subscriptable"),
    (("x",), ["x"], TypeError, r"Argument 'ids' has incorrect type \(expected list, got tuple\)"),
])
def test_add_argument_errors(index, ids, texts, error, message):
    with pytest.raises(error, match=message):
        index.add(ids, texts)
    assert index.size == 3


def test_add_keeps_repeated_ids_and_maps_the_later_one():
    idx = _TextCore()
    idx.add(["a"], ["dog"])
    idx.add(["x", "x"], ["cat", "bird"])
    assert idx.ids == ["a", "x", "x"]
    idx.update(["x"], ["owl"])
    assert [h.id for h in idx.search("cat owl bird", 5)] == ["x", "x"]
    assert idx.search_raw("owl", 3)[0].tolist() == [[2, -1, -1]]


def test_first_add_goes_through_an_overriding_fit_and_restores_ids_when_it_fails():
    calls = []

    class Recording(_TextCore):
        def fit(self, corpus, parallel=False):
            calls.append(list(corpus))
            if corpus == ["boom"]:
                raise RuntimeError("no")
            super().fit(corpus)

    idx = Recording()
    with pytest.raises(RuntimeError):
        idx.add(["a"], ["boom"])
    assert idx.ids == [] and not idx.is_trained
    idx.add(["a", "b"], ["dog", "cat"])
    assert calls == [["boom"], ["dog", "cat"]] and idx.ids == ["a", "b"]


# ---------------------------------------------------------------------------
# search
# ---------------------------------------------------------------------------


def test_search_raw_matches_the_oracle(corpus, queries):
    idx = _TextCore()
    idx.fit(corpus)
    oracle = Oracle(corpus)
    for k in (1, 3, 70):
        assert_matches(idx, oracle, queries, k=k)
        assert_matches(idx, oracle, queries, k=k, parallel=False)
    assert_matches(idx, oracle, queries, candidates=[-5, 3, 7, 7, 11, 40, 500])


def test_search_names_hits_by_id(index):
    assert index.search("dogs running", 5) == [SearchResult(0, "a", 2.0), SearchResult(1, "b", 2.0),
                                               SearchResult(2, "c", 1.0)]
    assert index.search("dog dog", 1) == [SearchResult(0, "a", 2.0)]
    assert index.search("dog", 0) == []


@pytest.mark.parametrize("batch", [lambda q: q, lambda q: [q], lambda q: (q,), lambda q: (x for x in [q])])
def test_one_query_in_any_iterable(index, batch):
    ids, scores = index.search_raw(batch("dog cats"), 4)
    assert ids.tolist() == [[2, 0, 1, -1]] and scores.tolist() == [[2.0, 1.0, 1.0, 0.0]]


@pytest.mark.parametrize("queries", [["the and", "..."], ["zebra"], []])
def test_batches_without_known_stems_are_padded(index, queries):
    ids, scores = index.search_raw(queries, 3)
    assert ids.shape == (len(queries), 3) and (ids == -1).all() and (scores == 0.0).all()


def test_queries_without_stems_never_reach_the_kernel(index, monkeypatch):
    monkeypatch.setattr(_keyword_index, "batch_hash_search", None)
    ids, _ = index.search_raw(["the", ""], 2, candidates=[0])
    assert ids.tolist() == [[-1, -1], [-1, -1]]
    # `candidates` is read all the same: a form refused is refused whatever the queries.
    with pytest.raises(TypeError, match="^candidates are row positions"):
        index.search_raw(["the", ""], 2, candidates="not a set of positions")


def test_the_kernel_gets_the_batch_in_one_call(index, monkeypatch):
    calls = []
    kernel = _keyword_index.batch_hash_search
    monkeypatch.setattr(_keyword_index, "batch_hash_search", lambda *a: calls.append(a) or kernel(*a))
    index.search_raw(["Dogs dog the", "zebra", "", "cats"], 2, parallel=False, candidates=None)
    (tokens, offsets, vocab, indptr, indices, n_docs, k, parallel, candidates), = calls
    assert tokens == ["dog", "dog", "zebra", "cat"] and offsets.tolist() == [0, 2, 3, 3, 4]
    assert (n_docs, k, parallel, candidates) == (3, 2, False, None) and vocab["dog"] == 1
    assert not indptr.flags.writeable and indices.dtype == np.int64


def test_unfitted_search():
    idx = _TextCore()
    assert idx.search("dog", 3) == [] and idx.search(None, 3) == []
    with pytest.raises(RuntimeError, match=re.escape("Call fit() before search().")):
        idx.search_raw("dog", 3)


@pytest.mark.parametrize("call, error, message", [
    (lambda i: i.search(type("S", (str,), {})("dog"), 3), TypeError, "Argument 'query' has incorrect type"),
    (lambda i: i.search(None, 3), TypeError, "'NoneType' object is not iterable"),
    (lambda i: i.search_raw(["dog", np.str_("cat")], 3), TypeError, "Expected str, got numpy.str_"),
    (lambda i: i.search_raw(["dog", None], 3), TypeError, "Expected str, got NoneType"),
    (lambda i: i.search_raw(5, 3), TypeError, "'int' object is not iterable"),
    (lambda i: i.search("dog", -1), ValueError, "^k must be 0 or more, got -1$"),
    (lambda i: i.search_raw("the", -1), ValueError, "^k must be 0 or more, got -1$"),  # no stem: no kernel call
    (lambda i: i.search_raw(["dog"], -1), ValueError, "^k must be 0 or more, got -1$"),
    (lambda i: i.search("dog", 2**31), OverflowError, "^value too large to convert to int: k must lie between "
                                                      "-2147483648 and 2147483647$"),
    (lambda i: i.search_raw("dog", -2**31 - 1), OverflowError, "^value too large to convert to int: k must lie"),
    (lambda i: i.search(["dog", "cat"], 3), TypeError, re.escape(
        "Argument 'query' has incorrect type (expected str, got list). _TextCore.search takes one query string; "
        "search_raw takes a batch of them.")),
    (lambda i: i.search(7, 3), TypeError, re.escape("Argument 'query' has incorrect type (expected str, got int)") + "$"),
    (lambda i: i.search_raw("dog", 2, candidates=[0.5]), TypeError, "whole numbers: got 0.5$"),
])
def test_search_errors(index, call, error, message):
    with pytest.raises(error, match=message):
        call(index)


def test_search_goes_through_an_overriding_search_raw(index):
    class Reversed(_TextCore):
        def search_raw(self, queries, k, parallel=True, candidates=None):
            ids, scores = super().search_raw(queries, k, parallel, candidates)
            return ids[:, ::-1].copy(), scores[:, ::-1].copy()

    class Broken(_TextCore):
        def search_raw(self, queries, k, parallel=True, candidates=None):
            return [np.array([[0]]), np.array([[1.0]])]

    idx = Reversed()
    idx.add(["a", "b"], ["dog", "dog cat"])
    assert [h.id for h in idx.search("dog cat", 3)] == []  # the reversed row starts with padding
    assert [h.id for h in idx.search("dog cat", 2)] == ["a", "b"]
    broken = Broken()
    broken.add(["a"], ["dog"])
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        broken.search("dog", 1)


# ---------------------------------------------------------------------------
# update and delete
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("change", [lambda i: i.update(["a"], ["x"]), lambda i: i.delete(["a"])])
def test_changes_need_ids(change):
    idx = _TextCore()
    with pytest.raises(RuntimeError, match=re.escape("Call add() before")):
        change(idx)
    idx.fit(["dog", "cat"])
    with pytest.raises(KeyError, match="IDs not in index"):
        change(idx)


def test_update_replaces_terms_in_place(index, tmp_path):
    index.update(["b"], ["zebra lion"])
    assert index.ids == ["a", "b", "c"] and index.size == 3
    assert [h.id for h in index.search("dog", 5)] == ["a", "c"]
    assert index.search("zebra", 5) == [SearchResult(0, "b", 1.0)]
    files = saved(index, tmp_path / "x")
    assert files["vocab"]["zebra"] == 4 and files["config"]["n_terms"] == 6
    assert postings(files)["run"] == [0]


def test_updates_match_the_oracle_and_keep_postings_ascending(corpus, queries, tmp_path):
    idx = _TextCore()
    idx.add([str(i) for i in range(len(corpus))], corpus)
    oracle = Oracle(corpus)
    rng = np.random.default_rng(5)
    new_texts = texts(6, 20)
    chosen = [str(p) for p in rng.integers(0, len(corpus), size=20)]
    idx.update(chosen, new_texts)
    for name, text in zip(chosen, new_texts):
        oracle.docs[int(name)] = set(stems(text, True))
    assert_matches(idx, oracle, queries)
    for positions in postings(saved(idx, tmp_path / "x")).values():
        assert positions == sorted(set(positions))


def test_update_of_a_repeated_id_keeps_the_last_text(index):
    index.update(["c", "c"], ["lion", "owl"])
    assert [h.id for h in index.search("dog lion owl", 5)] == ["a", "b", "c"]
    assert [h.id for h in index.search("lion", 5)] == []


def test_update_lists_unknown_ids_with_repeats(index):
    with pytest.raises(KeyError) as excinfo:
        index.update(["z", "a", "z"], ["x", "y", "w"])
    assert excinfo.value.args[0] == "IDs not in index: ['z', 'z']"


@pytest.mark.parametrize("fault", ["text", "stemmer"])
def test_a_failed_update_changes_nothing(scripted, tmp_path, fault):
    idx = _TextCore()
    idx.add(["a", "b"], ["dog", "cat"])
    before = saved(idx, tmp_path / "before")
    scripted.fail_on = {"boom"}
    bad = 3 if fault == "text" else "boom"
    with pytest.raises((TypeError, RuntimeError)):
        idx.update(["a", "b"], ["zebra", bad])
    after = saved(idx, tmp_path / "after")
    assert after["vocab"] == before["vocab"] and after["ids"] == before["ids"]
    np.testing.assert_array_equal(after["indices"], before["indices"])
    idx.update(["b"], ["owl"])
    assert [h.id for h in idx.search("owl dog", 3)] == ["a", "b"]


def test_delete_renumbers_the_survivors(index, tmp_path):
    held = index.ids
    index.delete(["b"])
    assert index.ids == ["a", "c"] and held == ["a", "b", "c"] and index.size == 2
    assert index.search("dog fast", 5) == [SearchResult(0, "a", 1.0), SearchResult(1, "c", 1.0)]
    files = saved(index, tmp_path / "x")
    assert postings(files) == {"run": [0], "dog": [0, 1], "fast": [], "cat": [1]}
    assert files["config"]["n_docs"] == 2 and files["ids"]["ids"] == ["a", "c"]
    index.update(["c"], ["fast"])
    assert [h.id for h in index.search("fast", 3)] == ["c"]


def test_deletes_match_the_oracle(corpus, queries):
    idx = _TextCore()
    idx.add([str(i) for i in range(len(corpus))], corpus)
    doomed = {str(p) for p in range(0, len(corpus), 3)}
    idx.delete(sorted(doomed) + ["0"])
    survivors = [t for i, t in enumerate(corpus) if str(i) not in doomed]
    assert idx.ids == [str(i) for i in range(len(corpus)) if str(i) not in doomed]
    assert_matches(idx, Oracle(survivors), queries)


def test_deleting_every_document_empties_the_index(index):
    index.delete(["c", "a", "b", "a"])
    assert (index.size, index.is_trained, index.ids) == (0, False, [])
    assert index.search("dog", 3) == []
    with pytest.raises(RuntimeError, match="Cannot save an unfitted index"):
        index.save("/tmp/never-written")
    index.add(["n"], ["cat"])
    assert index.search("cat", 3) == [SearchResult(0, "n", 1.0)]


def test_delete_of_nothing(index, queries):
    before = index.search_raw(queries, 4)
    index.delete([])
    np.testing.assert_array_equal(index.search_raw(queries, 4)[0], before[0])
    fitted = _TextCore()
    fitted.fit(["dog", "cat"])
    fitted.delete([])
    assert fitted.is_trained and [h.id for h in fitted.search("cat", 3)] == ["1"]


def test_delete_names_unknown_ids_once(index):
    with pytest.raises(KeyError) as excinfo:
        index.delete(["z", "a", "z"])
    assert excinfo.value.args[0] == "IDs not in index: {'z'}" and index.size == 3


# ---------------------------------------------------------------------------
# save and load
# ---------------------------------------------------------------------------


def test_saved_layout(index, tmp_path):
    index.update(["a"], ["Straße"])
    files = saved(index, tmp_path / "x")
    assert sorted(p.name for p in (tmp_path / "x").iterdir()) == [
        "config.json", "ids.json", "indices.npy", "indptr.npy", "vocab.json"]
    assert list(files["config"].items()) == [("index_type", "lookup"), ("n_docs", 3), ("n_terms", 5),
                                             ("stopwords", "english"), ("stemmer", "english")]
    assert (tmp_path / "x" / "vocab.json").read_text().isascii()
    assert list(files["ids"]) == ["ids", "doc_terms"] and files["ids"]["ids"] == ["a", "b", "c"]
    term = files["vocab"]
    assert [set(d) for d in files["ids"]["doc_terms"]] == [
        {term[STEMMER.stemWord("straße")]}, {term["dog"], term["run"], term["fast"]}, {term["cat"], term["dog"]}]
    assert files["indptr"].dtype == files["indices"].dtype == np.int64


def test_round_trip_keeps_everything(index, queries, tmp_path):
    index.add(["d"], ["zebra dogs"])
    index.save(str(tmp_path / "x"))
    loaded = _TextCore.load(str(tmp_path / "x"))
    assert loaded.ids == index.ids and loaded.is_trained and loaded.size == 4
    for a, b in zip(loaded.search_raw(queries, 5), index.search_raw(queries, 5)):
        np.testing.assert_array_equal(a, b)
    mine, theirs = saved(loaded, tmp_path / "y"), saved(index, tmp_path / "z")
    for key in ("config", "vocab", "indptr", "indices"):
        np.testing.assert_equal(mine[key], theirs[key])
    assert mine["ids"]["ids"] == theirs["ids"]["ids"]
    assert [set(d) for d in mine["ids"]["doc_terms"]] == [set(d) for d in theirs["ids"]["doc_terms"]]
    loaded.update(["a"], ["owl"])
    loaded.delete(["b"])
    loaded.add(["e"], ["owl"])
    assert [h.id for h in loaded.search("owl", 5)] == ["a", "e"]


def test_a_fit_only_index_saves_no_ids_and_removes_stale_id_files(tmp_path, index):
    index.save(str(tmp_path))
    (tmp_path / "ids.pkl").write_bytes(b"legacy")
    (tmp_path / "notes.txt").write_text("kept")
    idx = _TextCore()
    idx.fit(["dog", "cat"])
    idx.save(str(tmp_path))
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "config.json", "indices.npy", "indptr.npy", "notes.txt", "vocab.json"]
    loaded = _TextCore.load(str(tmp_path))
    assert loaded.ids == [] and [h.id for h in loaded.search("cat", 2)] == ["1"]
    loaded.add(["x"], ["cat"])
    assert loaded.ids == ["0", "1", "x"]


def test_save_and_load_resolve_directories(index, tmp_path):
    index.save("sub", base_dir=str(tmp_path))
    assert _TextCore.load("sub", str(tmp_path)).ids == ["a", "b", "c"]
    with pytest.raises(TypeError, match=r"Argument 'directory' has incorrect type \(expected str, got PosixPath\)"):
        index.save(tmp_path / "p")
    with pytest.raises(TypeError, match="Argument 'directory' has incorrect type"):
        _TextCore.load(tmp_path)
    with pytest.raises(RuntimeError, match="Cannot save an unfitted index \u2014 call add\\(\\) or fit\\(\\) first."):
        _TextCore().save(str(tmp_path / "never"))
    assert not (tmp_path / "never").exists()


def test_load_builds_the_calling_class_with_the_saved_languages(index, tmp_path):
    class Sub(_TextCore):
        pass

    index.save(str(tmp_path))
    config = json.loads((tmp_path / "config.json").read_text())
    del config["stopwords"], config["stemmer"]
    (tmp_path / "config.json").write_text(json.dumps(config))
    loaded = Sub.load(str(tmp_path))
    assert type(loaded) is Sub and loaded.search("the dogs", 1)[0].score == 1.0
    config["stopwords"] = None
    (tmp_path / "config.json").write_text(json.dumps(config))
    assert _TextCore.load(str(tmp_path)).search("the", 1) == []  # "the" was never indexed

    class Impostor(_TextCore):
        def __new__(cls, **kwargs):
            return 42

    with pytest.raises(TypeError, match="^Cannot convert int to _TextCore$"):
        Impostor.load(str(tmp_path))


def test_load_of_ids_without_term_sets_rebuilds_them(index, tmp_path):
    index.save(str(tmp_path))
    ids = json.loads((tmp_path / "ids.json").read_text())
    (tmp_path / "ids.json").write_text(json.dumps({"ids": ["x", "y", "x"]}))
    loaded = _TextCore.load(str(tmp_path))
    assert [h.id for h in loaded.search("cats", 3)] == ["x"]
    loaded.update(["x"], ["owl"])  # the later "x", position 2
    assert [h.id for h in loaded.search("owl cat", 3)] == ["x"]
    assert set(saved(loaded, tmp_path / "again")["ids"]["doc_terms"][0]) == set(ids["doc_terms"][0])


def test_legacy_pickles(index, tmp_path):
    index.save(str(tmp_path / "both"))
    (tmp_path / "both" / "ids.pkl").write_bytes(b"\x80not read")
    assert _TextCore.load(str(tmp_path / "both")).ids == ["a", "b", "c"]
    fitted = _TextCore()
    fitted.fit(["dog"])
    fitted.save(str(tmp_path / "old"))
    (tmp_path / "old" / "ids.pkl").write_bytes(b"\x80not read")
    with pytest.raises(TypeError, match=re.escape("from 'old'")):
        _TextCore.load("old", base_dir=str(tmp_path))


def rewrite_json(name, change):
    def apply(directory):
        data = json.loads((directory / name).read_text())
        (directory / name).write_text(json.dumps(change(data)))
    return apply


def set_key(key, value):
    return lambda data: {**data, key: value}


@pytest.mark.parametrize("damage, error, message", [
    (rewrite_array("indptr.npy", lambda a: a.astype(np.int32)), ValueError, "indptr.npy must hold"),
    (rewrite_array("indices.npy", lambda a: a.reshape(1, -1)), ValueError, "indices.npy must hold"),
    (rewrite_array("indptr.npy", lambda a: a[:-1]), ValueError, "offsets"),
    (rewrite_array("indptr.npy", lambda a: a[::-1].copy()), ValueError, "start at 0"),
    (rewrite_array("indices.npy", lambda a: a + 5), ValueError, "outside"),
    (rewrite_array("indices.npy", lambda a: a[::-1].copy()), ValueError, "ascending"),
    (rewrite_json("vocab.json", lambda v: {**v, "run": 1}), ValueError, "vocab.json"),
    (rewrite_json("vocab.json", lambda v: dict(list(v.items())[:-1])), ValueError, "vocab.json"),
    (rewrite_json("vocab.json", lambda v: [1]), ValueError, "vocab.json must hold a JSON object"),
    (rewrite_json("ids.json", set_key("ids", ["a", "b"])), ValueError, "ids.json holds 2 ids"),
    (rewrite_json("ids.json", set_key("ids", ["a", "b", [3]])), ValueError, "list of ids"),
    (rewrite_json("ids.json", set_key("doc_terms", [[0], [1], [2]])), ValueError, "doc_terms"),
    (rewrite_json("ids.json", set_key("doc_terms", [[0, 1]])), ValueError, "doc_terms"),
    (rewrite_json("config.json", lambda c: {k: v for k, v in c.items() if k != "n_docs"}), KeyError, "n_docs"),
    (rewrite_json("config.json", set_key("n_terms", 4.0)), TypeError, "an integer is required"),
    (rewrite_json("config.json", set_key("n_docs", 2**31)), OverflowError, "value too large to convert to int"),
    (rewrite_json("config.json", set_key("n_docs", 2)), ValueError, "outside"),
    (rewrite_json("config.json", set_key("stemmer", 3)), TypeError, "Argument 'stemmer_lang'"),
])
def test_load_refuses_damaged_directories(index, tmp_path, damage, error, message):
    index.save(str(tmp_path))
    damage(tmp_path)
    with pytest.raises(error, match=message):
        _TextCore.load(str(tmp_path))


def test_load_refuses_missing_files(index, tmp_path):
    index.save(str(tmp_path))
    (tmp_path / "indices.npy").unlink()
    with pytest.raises(FileNotFoundError):
        _TextCore.load(str(tmp_path))


# ---------------------------------------------------------------------------
# Threads
# ---------------------------------------------------------------------------


def test_searches_beside_changes_see_whole_states():
    idx = _TextCore()
    idx.add(["0"], ["dog"])
    errors = []

    def search():
        try:
            for _ in range(300):
                ids, scores = idx.search_raw(["dog", "dog dog"], 50)
                found = ids[0][ids[0] >= 0]
                # Every document holds "dog" once: a whole state scores all of them alike.
                assert (scores[0][: len(found)] == 1.0).all() and (scores[1][: len(found)] == 2.0).all()
                assert found.tolist() == sorted(found.tolist())
        except Exception as error:  # reported below
            errors.append(error)

    reader = threading.Thread(target=search)
    reader.start()
    for i in range(1, 40):
        idx.add([str(i)], ["dog"])
        if i % 5 == 0:
            idx.delete([str(i - 1)])
            idx.update([str(i)], ["dog cat"])
    reader.join()
    assert errors == []
