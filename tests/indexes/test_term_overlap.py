import json
import pickle
import random
import threading

import numpy as np
import pytest

from nuvaro_engine.indexes import _term_overlap
from nuvaro_engine.indexes._term_overlap import _HashMatchCore

from term_overlap_oracle import oracle_terms


def oracle_search(corpus, query, k, candidates=None, stopwords=frozenset()):
    """(position, score) of the k best documents: distinct query terms held, ties by position."""
    wanted = set(oracle_terms(query, stopwords))
    allowed = None if candidates is None else set(candidates)
    hits = []
    for position, text in enumerate(corpus):
        if allowed is not None and position not in allowed:
            continue
        score = len(wanted & set(oracle_terms(text, stopwords)))
        if score:
            hits.append((-score, position))
    return [(position, float(-score)) for score, position in sorted(hits)[:k]]


def saved(index, directory):
    index.save(str(directory))
    return {name: json.loads((directory / name).read_text()) for name in ("vocab.json", "config.json", "ids.json")}


def terms_by_id(index, directory):
    vocab = saved(index, directory)["vocab.json"]
    return [term for term, _ in sorted(vocab.items(), key=lambda item: item[1])]


def postings_by_term(index, directory):
    """Each term's positions, read from the saved term postings."""
    vocab = saved(index, directory)["vocab.json"]
    indptr = np.load(directory / "indptr.npy")
    indices = np.load(directory / "indices.npy")
    return {term: indices[indptr[t]:indptr[t + 1]].tolist() for term, t in vocab.items()}


def hits(results):
    return [(r.id, r.score) for r in results]


@pytest.fixture
def plain():
    """An index without stop words over three short texts."""
    index = _HashMatchCore(None)
    index.fit(["apple pear apple", "pear plum", "fig"])
    return index


def random_corpus(n, seed=3):
    rng = random.Random(seed)
    words = [f"w{i}" for i in range(60)] + ["déjà", "ĉapo", "😀x", "Straße"]
    return [" ".join(rng.choice(words) for _ in range(rng.randrange(0, 9))) for _ in range(n)]


# ---------------------------------------------------------------- the object


def test_fresh_index_reports_nothing_held():
    index = _HashMatchCore()
    assert (index.size, index.is_trained, index.vocab_size, index.nnz, index.index_type) == (0, False, 0, 0, "lookup")
    assert list(index.memory_bytes.items()) == [
        ("vocab_nodes", 0), ("vocab_buckets", 8), ("vocab_key_heap", 0), ("term_indptr", 0),
        ("term_indices", 0), ("doc_indptr", 0), ("doc_indices", 0)]
    assert index.stopwords_lang == "english"


def test_constructor_arguments(monkeypatch):
    calls = []
    monkeypatch.setattr(_term_overlap, "load_stopwords", lambda lang: calls.append(lang) or ["The"])
    assert _HashMatchCore(None).stopwords_lang is None and calls == []
    _HashMatchCore("english")
    _HashMatchCore(stopwords_lang="english")
    assert calls == ["english", "english"]
    with pytest.raises(TypeError, match="positional"):
        _HashMatchCore("english", "x")
    with pytest.raises(TypeError, match="unexpected keyword argument 'language'"):
        _HashMatchCore(language="english")
    monkeypatch.setattr(_term_overlap, "load_stopwords", lambda lang: [3])
    with pytest.raises(AttributeError):
        _HashMatchCore("english")
    with pytest.raises(TypeError):
        pickle.dumps(_HashMatchCore(None))


def test_memory_bytes_counts_capacity_and_long_keys():
    index = _HashMatchCore(None)
    index.fit(["short words only", "a" * 20])
    assert index.memory_bytes["vocab_key_heap"] == 21
    assert index.memory_bytes["vocab_nodes"] == 56 * 4
    before = index.memory_bytes
    index.delete(list(index.ids))  # every document goes: the index resets
    after = index.memory_bytes
    assert after["vocab_nodes"] == after["vocab_key_heap"] == 0
    for key in ("vocab_buckets", "term_indptr", "term_indices", "doc_indptr", "doc_indices"):
        assert after[key] == before[key]
    assert index.stopwords_lang is None


def test_ids_property_is_the_list_itself(plain):
    assert plain.ids is plain.ids
    plain.ids.append("extra")
    assert plain.size == 4


# ---------------------------------------------------------------- tokeniser


@pytest.mark.parametrize("text, terms", [
    ("Hello, hello WORLD", ["hello", "world"]),
    ("foo_bar don't e-mail", ["foo_bar", "don", "t", "e", "mail"]),
    ("42 x² ½", ["42", "x²", "½"]),
    ("İstanbul", ["i", "stanbul"]),
    ("KİTAP", ["ki", "tap"]),
    ("İ", ["i"]),
    ("ΣΟΦΟΣ", ["σοφοσ"]),
    ("Straße", ["straße"]),
    ("cafe\u0301", ["cafe"]),
    ("", []),
    (" ,.;- ", []),
    ("déjà vu 😀", ["déjà", "vu"]),      # four-byte storage
    ("déjà vu ĉ", ["déjà", "vu", "ĉ"]),  # two-byte storage
    ("déjà vu", ["déjà", "vu"]),         # one-byte storage
])
def test_tokeniser_rules(text, terms, tmp_path):
    index = _HashMatchCore(None)
    index.fit([text])
    assert sorted(saved(index, tmp_path)["vocab.json"]) == sorted(terms)
    assert index.nnz == len(terms) and index.size == 1
    assert oracle_terms(text) == terms


def test_stop_words_are_compared_by_bytes(monkeypatch, tmp_path):
    english = _HashMatchCore()
    english.fit(["The cat and THE dog"])
    assert english.vocab_size == 2
    monkeypatch.setattr(_term_overlap, "load_stopwords", lambda lang: ["THE", "σοφος"])
    index = _HashMatchCore("custom")
    index.fit(["The cat and THE dog", "σοφος ΣΟΦΟΣ"])
    assert sorted(saved(index, tmp_path)["vocab.json"]) == ["and", "cat", "dog", "σοφοσ"]


def test_str_subclasses_are_texts():
    class Text(str):
        pass

    index = _HashMatchCore(None)
    index.fit([Text("Alpha beta"), "beta"])
    assert hits(index.search(Text("alpha"), 3)) == [("0", 1.0)]


# ---------------------------------------------------------------- build


def test_fit_builds_both_postings(plain, tmp_path):
    assert (plain.vocab_size, plain.nnz, plain.ids) == (4, 5, ["0", "1", "2"])
    assert postings_by_term(plain, tmp_path) == {"apple": [0], "pear": [0, 1], "plum": [1], "fig": [2]}


@pytest.mark.parametrize("corpus, error, message", [
    ([], ValueError, "corpus cannot be empty"),
    (("a",), TypeError, r"Argument 'corpus' has incorrect type \(expected list, got tuple\)"),
    (None, TypeError, r"object of type 'NoneType' has no len\(\)"),
    (["fine", 3], TypeError, "corpus entries must be str, got int"),
])
def test_refused_fit_changes_nothing(plain, corpus, error, message, tmp_path):
    before = postings_by_term(plain, tmp_path / "before")
    with pytest.raises(error, match=message):
        plain.fit(corpus)
    assert postings_by_term(plain, tmp_path / "after") == before
    assert plain.ids == ["0", "1", "2"] and plain.is_trained


def test_fit_keeps_ids_only_when_they_still_fit():
    index = _HashMatchCore(None)
    index.add(list("abcde"), ["x"] * 5)
    index.fit(["p", "q", "r", "s", "t"])
    assert index.ids == list("abcde")
    index.fit(["p", "q", "r"])
    assert index.ids == ["0", "1", "2"] and index.size == 3
    assert hits(index.search("r", 5)) == [("2", 1.0)]


@pytest.mark.parametrize("n", [1999, 2000, 2600])
def test_parallel_build_equals_serial(n, tmp_path):
    corpus = random_corpus(n)
    serial, parallel = _HashMatchCore(None), _HashMatchCore(None)
    serial.fit(corpus)
    parallel.fit(corpus, parallel=True)
    assert postings_by_term(parallel, tmp_path / "p") == postings_by_term(serial, tmp_path / "s")
    queries = ["w1 w2 déjà", "Straße w7", "😀x", "nothing"]
    assert serial.search_raw(queries, 20)[1].tolist() == parallel.search_raw(queries, 20)[1].tolist()
    assert serial.search_raw(queries, 20)[0].tolist() == parallel.search_raw(queries, 20)[0].tolist()


# ---------------------------------------------------------------- search


@pytest.fixture(scope="module")
def searched():
    corpus = random_corpus(700, seed=9)
    index = _HashMatchCore(None)
    index.fit(corpus)
    rng = random.Random(4)
    queries = [" ".join(rng.choice(corpus).split()[:3]) + " w3 w3" for _ in range(40)] + ["zzz", ""]
    return corpus, index, queries


@pytest.mark.parametrize("parallel", [False, True])
@pytest.mark.parametrize("candidates", [None, list(range(0, 700, 3)) + [5000, -1, 3]])
def test_search_matches_oracle(searched, parallel, candidates):
    corpus, index, queries = searched
    ids, scores = index.search_raw(queries, 7, parallel=parallel, candidates=candidates)
    assert ids.dtype == np.int64 and scores.dtype == np.float64 and ids.shape == (len(queries), 7)
    for q, query in enumerate(queries):
        expected = oracle_search(corpus, query, 7, candidates)
        padded = expected + [(-1, 0.0)] * (7 - len(expected))
        assert list(zip(ids[q].tolist(), scores[q].tolist())) == padded
    results = index.search(queries, 7, parallel=parallel, candidates=candidates)
    assert [[(int(r.id), r.score) for r in row] for row in results] == [
        oracle_search(corpus, query, 7, candidates) for query in queries]
    assert all(r.rank == j for row in results for j, r in enumerate(row))


def test_eight_threads_searching_at_once_get_the_serial_results(searched):
    _, index, queries = searched
    expected = index.search_raw(queries, 10, parallel=False)
    found, errors = [None] * 8, []

    def run(slot):
        try:
            found[slot] = [index.search_raw(queries, 10, parallel=True) for _ in range(5)]
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(slot,)) for slot in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    for runs in found:
        for ids, scores in runs:
            assert np.array_equal(ids, expected[0]) and np.array_equal(scores, expected[1])


def test_untrained_search():
    index = _HashMatchCore(None)
    assert index.search("a", 3) == []
    assert index.search(["a", "b"], 3) == [[], []]
    with pytest.raises(RuntimeError, match=r"Call add\(\) or fit\(\) before search\(\)\."):
        index.search_raw(["a"], 3)


def test_scores_count_distinct_terms_and_ties_go_by_position():
    index = _HashMatchCore(None)
    index.fit(["b a a a", "a b", "c", "a"])
    assert hits(index.search("a a A b", 10)) == [("0", 2.0), ("1", 2.0), ("3", 1.0)]


@pytest.mark.parametrize("query", [["zzz"], ["the of"], []])
def test_candidates_are_read_whatever_the_queries_hold(query):
    index = _HashMatchCore()
    index.fit(["alpha", "beta"])
    ids, scores = index.search_raw(query, 2, candidates=[0])
    assert ids.tolist() == [[-1, -1]] * len(query) and scores.tolist() == [[0.0, 0.0]] * len(query)
    with pytest.raises(TypeError, match="^candidates are row positions"):
        index.search_raw(query, 2, candidates="not-an-array")
    with pytest.raises(ValueError, match="^candidates must be .*; got one object$"):
        index.search_raw(query, 2, candidates=object())


@pytest.mark.parametrize("candidates, expected", [
    ([], [-1, -1, -1]),
    ([-1, 7], [-1, -1, -1]),
    (np.array([[2, 2], [0, 9]]), [0, 2, -1]),  # flattened, repeats and outsiders ignored
])
def test_candidates(plain, candidates, expected):
    ids, _ = plain.search_raw(["pear apple fig"], 3, candidates=candidates)
    assert ids.tolist() == [expected]


def test_shapes_and_padding(plain):
    assert plain.search_raw(["pear"], 0)[0].shape == (1, 0)
    assert plain.search("pear", 0) == [] and plain.search(["pear", "fig"], 0) == [[], []]
    assert plain.search_raw([], 4)[0].shape == (0, 4) and plain.search([], 4) == []
    ids, scores = plain.search_raw(["pear", None], 4)
    assert ids.tolist() == [[0, 1, -1, -1], [-1] * 4] and scores.tolist()[1] == [0.0] * 4
    assert hits(plain.search("pear", 2.9)) == [("0", 1.0), ("1", 1.0)]  # k truncates


@pytest.mark.parametrize("call, error, message", [
    (lambda i: i.search_raw(["pear", 3], 2), TypeError, "queries must be str, got int"),
    (lambda i: i.search(5, 2), TypeError, "not iterable"),
    (lambda i: i.search_raw(["pear"], -1), ValueError, "^k must be 0 or more, got -1$"),
    (lambda i: i.search(["pear"], -1), ValueError, "^k must be 0 or more, got -1$"),
    (lambda i: i.search("pear", 2**31), OverflowError, "^value too large to convert to int: k must lie between "
                                                       "-2147483648 and 2147483647$"),
    (lambda i: i.search_raw(["pear"], 2**31), OverflowError, "^value too large to convert to int: k must lie"),
    (lambda i: i.search(["pear"], 2, batch_size=0), ValueError, "batch_size must be positive, got 0"),
    (lambda i: i.search(["pear"], 2, batch_size=True), TypeError, "batch_size must be an int or None, got True"),
])
def test_search_errors(plain, call, error, message):
    with pytest.raises(error, match=message):
        call(plain)


def test_batches_give_the_unchunked_rows(plain):
    queries = ["pear", "fig plum", "apple"]
    assert plain.search(queries, 3, batch_size=1) == plain.search(queries, 3)
    assert plain.search([], 3, batch_size=0) == []


def test_search_goes_through_an_overriding_search_raw(plain):
    calls = []

    class Recording(_HashMatchCore):
        def search_raw(self, *args):
            calls.append(args)
            return super().search_raw(*args)

    index = Recording(None)
    index.fit(["apple pear", "pear"])
    assert hits(index.search("pear", 2, 1)) == [("0", 1.0), ("1", 1.0)]
    assert calls == [(["pear"], 2, True, None)]

    class Broken(_HashMatchCore):
        def search_raw(self, *args):
            return [1, 2]

    broken = Broken(None)
    broken.fit(["a"])
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        broken.search("a", 1)


# ---------------------------------------------------------------- add, update, delete


def test_add_appends_with_ids():
    index = _HashMatchCore(None)
    index.add(["a", "b"], ["red fox", "blue fox"])
    index.add(["c"], ["red hen"])
    assert (index.ids, index.size, index.is_trained) == (["a", "b", "c"], 3, True)
    assert hits(index.search("red", 5)) == [("a", 1.0), ("c", 1.0)]
    index.add(["d", "d"], ["x", "x y"])
    assert index.size == 5
    index.delete(["d"])
    assert index.ids == ["a", "b", "c"]


@pytest.mark.parametrize("call, error, message", [
    (lambda i: i.add(["a", "z"], ["q", "q"]), ValueError, r"IDs already in index: \['a'\]\. Use update\(\) to replace\."),
    (lambda i: i.add(["z"], ["q", "r"]), ValueError, r"ids and texts must be the same length \(1 != 2\)"),
    (lambda i: i.add(["z"], [7]), TypeError, "corpus entries must be str, got int"),
    (lambda i: i.add(("z",), ["q"]), TypeError, "Argument 'ids' has incorrect type"),
    (lambda i: i.add(None, ["q"]), TypeError, "has no len"),
    (lambda i: i.update(["x"], ["q"]), KeyError, r"IDs not in index: \['x'\]"),
    (lambda i: i.update(["a", "b"], ["new words", 5]), TypeError, "texts must be str, got int"),
    (lambda i: i.update(["a"], ["q", "r"]), ValueError, "same length"),
    (lambda i: i.delete(["a", "x"]), KeyError, r"IDs not in index: \{'x'\}"),
    (lambda i: i.delete(None), TypeError, "not iterable"),
])
def test_refused_changes_change_nothing(call, error, message, tmp_path):
    index = _HashMatchCore(None)
    index.add(["a", "b"], ["red fox", "blue fox"])
    before = postings_by_term(index, tmp_path / "before")
    with pytest.raises(error, match=message):
        call(index)
    assert postings_by_term(index, tmp_path / "after") == before
    assert index.ids == ["a", "b"]


def test_first_add_failure_leaves_the_index_empty():
    index = _HashMatchCore(None)
    with pytest.raises(ValueError, match="corpus cannot be empty"):
        index.add([], [])
    with pytest.raises(TypeError):
        index.add(["a"], [1])
    assert (index.ids, index.is_trained, index.vocab_size) == ([], False, 0)


def test_first_add_calls_an_overriding_fit():
    calls = []

    class Recording(_HashMatchCore):
        def fit(self, corpus, parallel=False):
            calls.append((list(self.ids), corpus, parallel))
            return super().fit(corpus, parallel)

    index = Recording(None)
    index.add(["a"], ["x"], True)
    assert calls == [(["a"], ["x"], True)] and index.ids == ["a"]


def test_update_replaces_texts_in_place(tmp_path):
    index = _HashMatchCore()
    index.add(["a", "b", "c"], ["old words", "keep this", "old"])
    index.update(["a", "c", "a"], ["first", "the and", "brand new words"])
    assert index.ids == ["a", "b", "c"]
    assert hits(index.search("new", 3)) == [("a", 1.0)]
    assert index.search("old", 3) == [] and index.search("first", 3) == []
    # New terms take the next ids in order of first occurrence; old terms stay.
    assert terms_by_id(index, tmp_path)[-3:] == ["first", "brand", "new"]
    assert index.vocab_size == 6


def test_update_and_delete_before_add():
    index = _HashMatchCore()
    with pytest.raises(RuntimeError, match=r"Call add\(\) before update\(\)\."):
        index.update(["a"], ["x"])
    with pytest.raises(RuntimeError, match=r"Call add\(\) before delete\(\)\."):
        index.delete(["a"])


def test_delete_compacts_and_keeps_terms(tmp_path):
    index = _HashMatchCore(None)
    index.add(list("abcde"), ["t0 all", "t1 all", "t2 all", "t3 all", "t4 all"])
    index.delete(["b", "d", "b"])
    assert index.ids == ["a", "c", "e"] and index.vocab_size == 6 and index.nnz == 6
    assert index.search("t1", 3) == []
    assert hits(index.search("t4", 3)) == [("e", 1.0)]
    assert postings_by_term(index, tmp_path)["t3"] == []
    index.add(["f"], ["t1"])
    assert hits(index.search("t1", 3)) == [("f", 1.0)]


def test_delete_everything_resets():
    index = _HashMatchCore(None)
    index.add(["a", "b"], ["x", "y"])
    index.delete(["b", "a", "b"])
    assert (index.size, index.vocab_size, index.is_trained, index.nnz) == (0, 0, False, 0)
    with pytest.raises(RuntimeError, match="update"):
        index.update(["a"], ["x"])
    index.add(["z"], ["w"])
    assert hits(index.search("w", 1)) == [("z", 1.0)]


def test_delete_nothing_is_a_no_op(tmp_path):
    index = _HashMatchCore(None)
    index.fit(["a", "b"])
    index.save(str(tmp_path / "saved"))
    (tmp_path / "saved" / "ids.json").unlink()
    loaded = _HashMatchCore.load(str(tmp_path / "saved"))
    loaded.delete([])
    assert loaded.is_trained and hits(loaded.search("b", 2)) == [("1", 1.0)]


def test_a_change_made_by_an_ids_comparison_is_refused():
    index = _HashMatchCore(None)
    index.add(["a", "b", "c"], ["x", "y", "z"])
    calls = []

    class Meddling(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            calls.append(other)
            if len(calls) == 2:  # the second lookup: after the checks, before the change
                index.delete(["c"])
            return str.__eq__(self, other)

    with pytest.raises(RuntimeError, match="^Cannot change an index from inside another call on the same index$"):
        index.update([Meddling("a")], ["w"])
    assert index.ids == ["a", "b", "c"] and hits(index.search("x y z w", 5)) == [("a", 1.0), ("b", 1.0), ("c", 1.0)]


# ---------------------------------------------------------------- save and load


def test_saved_layout(tmp_path):
    index = _HashMatchCore(None)
    index.add(["é1", "b"], ["Ünïcode text", "text"])
    files = saved(index, tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.json", "ids.json", "indices.npy", "indptr.npy",
                                                          "vocab.json"]
    assert list(files["config.json"].items()) == [("index_type", "lookup"), ("n_docs", 2), ("n_terms", 2),
                                                  ("stopwords", None)]
    assert files["ids.json"] == {"ids": ["é1", "b"]}
    assert "\\u00fc" in (tmp_path / "vocab.json").read_text()
    assert (tmp_path / "ids.json").read_text().isascii()
    assert np.load(tmp_path / "indptr.npy").dtype == np.int64
    assert np.load(tmp_path / "indices.npy").dtype == np.int32


def test_round_trip(tmp_path, searched):
    corpus, index, queries = searched
    english = _HashMatchCore()
    english.add([f"id{i}" for i in range(len(corpus))], corpus)
    english.delete(["id3", "id10"])
    english.save(str(tmp_path))

    class Sub(_HashMatchCore):
        pass

    loaded = Sub.load(str(tmp_path))
    assert type(loaded) is Sub
    for name in ("ids", "size", "vocab_size", "nnz", "stopwords_lang", "is_trained"):
        assert getattr(loaded, name) == getattr(english, name)
    assert loaded.search(queries, 9) == english.search(queries, 9)
    loaded.add(["new"], ["w1 brandnew"])
    loaded.update(["id0"], ["brandnew"])
    loaded.delete(["id1"])
    assert hits(loaded.search("brandnew", 3)) == [("id0", 1.0), ("new", 1.0)]


def test_load_defaults_and_missing_ids(tmp_path):
    index = _HashMatchCore(None)
    index.fit(["the cat", "dog"])
    index.save(str(tmp_path))
    config = json.loads((tmp_path / "config.json").read_text())
    del config["stopwords"]
    (tmp_path / "config.json").write_text(json.dumps(config))
    (tmp_path / "ids.json").unlink()
    loaded = _HashMatchCore.load(str(tmp_path))
    assert loaded.stopwords_lang == "english" and loaded.size == 0 and loaded.is_trained
    assert hits(loaded.search("dog", 2)) == [("1", 1.0)]
    assert loaded.search("the", 2) == []  # now a stop word in queries
    (tmp_path / "ids.pkl").write_bytes(b"not read")
    with pytest.raises(TypeError, match="legacy pickle"):
        _HashMatchCore.load(str(tmp_path))


def test_save_refusals(tmp_path):
    with pytest.raises(RuntimeError, match="Cannot save an unfitted index \u2014 call add\\(\\) or fit\\(\\) first."):
        _HashMatchCore().save(str(tmp_path / "never"))
    assert not (tmp_path / "never").exists()
    index = _HashMatchCore()
    index.fit(["x"])
    with pytest.raises(TypeError, match=r"Argument 'directory' has incorrect type \(expected str, got PosixPath\)"):
        index.save(tmp_path / "path")
    assert not (tmp_path / "path").exists()


def corrupt(directory, name, value):
    if name.endswith(".npy"):
        np.save(directory / name, np.asarray(value))
    else:
        data = json.loads((directory / name).read_text())
        data = value(data) if callable(value) else value
        (directory / name).write_text(json.dumps(data))


@pytest.mark.parametrize("name, value, error, message", [
    ("indptr.npy", [0, 1, 2], ValueError, "one offset more"),
    ("indptr.npy", [1, 1, 2, 4], ValueError, "start at 0"),
    ("indptr.npy", [0, 3, 2, 4], ValueError, "must not decrease"),
    ("indptr.npy", [0, 1, 2, 3], ValueError, "end at the length"),
    ("indptr.npy", [[0, 1, 2, 4]], ValueError, "one-dimensional"),
    ("indices.npy", [7] * 4, ValueError, "outside"),
    ("indices.npy", [-1] * 4, ValueError, "outside"),
    ("indices.npy", [2**32] * 4, ValueError, "outside"),
    ("config.json", lambda c: {**c, "n_docs": 2**31}, ValueError, "n_docs"),
    ("config.json", lambda c: {k: v for k, v in c.items() if k != "n_docs"}, KeyError, "n_docs"),
    ("vocab.json", lambda v: {k: 0 for k in v}, ValueError, "each once"),
    ("vocab.json", lambda v: {k: i + 1 for i, k in enumerate(v)}, ValueError, "each once"),
    ("vocab.json", lambda v: {k: 2**31 for k in v}, OverflowError, "too large"),
    ("vocab.json", None, AttributeError, "items"),
    ("ids.json", {"ids": ["only one"]}, ValueError, "ids.json holds 1 ids but config.json counts"),
    ("ids.json", {"ids": [[1], 2]}, ValueError, "list of ids"),
    ("ids.json", {"ids": ["a", float("nan")]}, ValueError, "list of ids"),
])
def test_load_refuses_inconsistent_directories(tmp_path, name, value, error, message):
    index = _HashMatchCore(None)
    index.add(["a", "b"], ["x y", "y z"])
    index.save(str(tmp_path))
    corrupt(tmp_path, name, value)
    with pytest.raises(error, match=message):
        _HashMatchCore.load(str(tmp_path))


def test_load_of_repeated_positions_in_a_term_is_refused(tmp_path):
    index = _HashMatchCore(None)
    index.add(["a", "b"], ["x y", "x y"])
    index.save(str(tmp_path))
    np.save(tmp_path / "indices.npy", np.array([1, 1, 0, 1], dtype=np.int32))
    with pytest.raises(ValueError, match="strictly ascending"):
        _HashMatchCore.load(str(tmp_path))
