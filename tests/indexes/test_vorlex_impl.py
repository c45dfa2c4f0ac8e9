"""The hybrid cascade index `_VorlexCore`: construction, corpus changes, depths, the raw
cascade, search and its saved directory."""

import json
import pathlib
import shutil

import numpy as np
import pytest

from nuvaro_engine import VorlexIndex
from nuvaro_engine.fusion.rrf import ReciprocalRankFusion
from nuvaro_engine.indexes import _vorlex_impl
from nuvaro_engine.indexes._keyword_index import _TextCore
from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._vorlex_impl import _VorlexCore
from nuvaro_engine.tuning._subk_tuner import default_tuner

WORDS = ["apple", "banana", "cherry", "grape", "lemon", "mango", "olive", "peach", "plum", "melon"]


def corpus(n=40, seed=0):
    rng = np.random.default_rng(seed)
    texts = [" ".join(rng.choice(WORDS, size=6)) for _ in range(n)]
    vectors = rng.normal(size=(n, 8)).astype(np.float32)
    return [f"d{i}" for i in range(n)], texts, vectors


@pytest.fixture
def data():
    return corpus()


@pytest.fixture
def hybrid(data):
    ids, texts, vectors = data
    idx = _VorlexCore(text_k=20, vector_k=20, top_k=5)
    idx.add(ids, texts, vectors)
    return idx


@pytest.mark.parametrize("texts, rows", [
    ("apple banana", [0]),                       # one text and one vector
    (None, [0]),                                 # one vector alone
    (None, [0, 1, 2]),                           # a batch of vectors alone
    (["apple banana", "olive plum"], [0, 1]),    # a batch of texts and vectors
])
def test_query_vectors_given_as_lists_search_as_arrays(hybrid, data, texts, rows):
    vectors = data[2][rows] + np.float32(0.01)
    as_array = vectors[0] if len(rows) == 1 else vectors
    as_list = as_array.tolist()
    assert hybrid.search(texts, as_list, k=3) == hybrid.search(texts, as_array, k=3)


def saved_config(idx, tmp_path):
    idx.save(str(tmp_path / "saved"))
    return json.loads((tmp_path / "saved" / "config.json").read_text())


class Recorder:
    """A side that records its calls and answers with fixed raw results."""

    def __init__(self, size=10, ids=None, index_type="relevance", raw=None):
        self.calls = []
        self.size = size
        self.ids = [str(i) for i in range(size)] if ids is None else ids
        self.index_type = index_type
        self.is_trained = True
        self.raw = raw

    def __getattr__(self, name):
        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name == "search_raw":
                return self.raw if self.raw is not None else (
                    np.arange(2, dtype=np.int64)[None, :], np.array([[2.0, 1.0]]))
            return None
        return record


# ---------------------------------------------------------------------------
# Construction and properties
# ---------------------------------------------------------------------------


def test_defaults(tmp_path):
    idx = _VorlexCore()
    assert type(idx.text_index) is _RelevanceCore and type(idx.vector_index) is _NuvaroCore
    assert (idx.index_type, idx.text_k, idx.vector_k, idx.speed_preference) == ("vorlex", None, None, "balanced")
    assert (idx.size, idx.is_trained, idx.expected_recall, idx._params, idx.fit_values, idx.boundaries) == (
        0, False, None, None, None, None)
    assert _vorlex_impl.MAX_DEFAULT_SUB_K == 4096
    with pytest.raises(AttributeError):
        idx.top_k  # noqa: B018
    with pytest.raises(AttributeError):
        idx.text_k = 3


def test_weights_reach_the_default_fusion_only(tmp_path, data):
    ids, texts, vectors = data
    idx = _VorlexCore(alpha_text=0.5, alpha_vector=2.0, top_k=2.9)
    idx.fit(texts, vectors)
    config = saved_config(idx, tmp_path)
    assert config["fusion"] == {"type": "rrf", "k": 2, "weights": [0.5, 2.0]} and config["top_k"] == 2
    own = ReciprocalRankFusion(k=7)
    idx = _VorlexCore(fusion=own, alpha_text=0.5)
    idx.fit(texts, vectors)
    assert saved_config(idx, tmp_path / "b")["fusion"] == own.config()


@pytest.mark.parametrize("kwargs, error, text", [
    ({"speed_preference": "warp"}, ValueError, "unknown speed preference 'warp'; pick one of "),
    ({"speed_preference": None}, ValueError, "unknown speed preference None; pick one of "),
    ({"speed_preference": b"fast"}, TypeError, "Argument 'speed_preference' has incorrect type"),
    ({"top_k": "5"}, TypeError, "an integer is required"),
    ({"top_k": 2**31}, OverflowError, "value too large to convert to int"),
    ({"alpha_text": "x"}, TypeError, None),
])
def test_constructor_refusals(kwargs, error, text):
    with pytest.raises(error) as e:
        _VorlexCore(**kwargs)
    if text:
        assert str(e.value).startswith(text)
    if error is ValueError:
        assert str(e.value).endswith(repr(default_tuner("relevance").speed_preferences))


def test_a_text_side_without_index_type_is_tuned_with_the_relevance_model():
    class Bare:
        size = 0

    idx = _VorlexCore(text_index=Bare())
    assert idx.speed_preference == "balanced" and idx.expected_recall is None


def test_properties_follow_the_sides():
    text = Recorder(size=7)
    vector = Recorder(size=3)
    vector.is_trained = False
    idx = _VorlexCore(text_index=text, vector_index=vector)
    assert idx.size == 7 and idx.is_trained is False
    text.is_trained = False
    assert idx.is_trained is False
    fixed = _VorlexCore(text_index=text, vector_index=vector, text_k=3, vector_k=3)
    assert fixed.expected_recall == idx.expected_recall == default_tuner("relevance").predict(
        7, 100, "balanced").expected_recall


# ---------------------------------------------------------------------------
# Corpus changes
# ---------------------------------------------------------------------------


def test_changes_reach_the_sides_in_their_call_forms():
    text, vector = Recorder(), Recorder(index_type="nuvaro")
    idx = _VorlexCore(text_index=text, vector_index=vector)
    vectors = np.zeros((2, 3), np.float32)
    idx.fit(["a", "b"], vectors)
    idx.fit(["a", "b"], vectors, True, "params")
    idx.add(["x", "y"], ("t1", "t2"), vectors)
    idx.add(["x"], None, None)
    idx.update(["x"], iter(["t"]))
    idx.delete(["1"])
    # A change of both sides first saves the text side, to put it back if the vector side fails.
    changes = [call for call in text.calls if call[0] != "save"]
    assert changes == [("fit", (["a", "b"],), {"parallel": False}),
                          ("fit", (["a", "b"],), {"parallel": True}),
                          ("add", (["x", "y"], ["t1", "t2"], False), {}),
                          ("update", (["x"], ["t"]), {}),
                          ("delete", (["1"],), {})]
    assert [c[0] for c in vector.calls] == ["fit", "fit", "add", "delete"]
    assert vector.calls[1][2] == {"parallel": True, "params": "params"} and "params" not in vector.calls[0][2]


@pytest.mark.parametrize("call", [
    lambda idx: idx.add(("a",), ["t"]),
    lambda idx: idx.delete(("a",)),
    lambda idx: idx.fit(("a",), None),
])
def test_id_and_corpus_lists_must_be_lists(call):
    text, vector = Recorder(), Recorder()
    with pytest.raises(TypeError, match="has incorrect type"):
        call(_VorlexCore(text_index=text, vector_index=vector))
    assert text.calls == vector.calls == []


def test_delete_checks_both_sides_before_touching_either():
    text, vector = Recorder(ids=["a", "b"]), Recorder(ids=["a"])
    idx = _VorlexCore(text_index=text, vector_index=vector)
    with pytest.raises(KeyError) as e:
        idx.delete(["b"])
    assert e.value.args[0] == "IDs not in index: {'b'}" and text.calls == vector.calls == []
    with pytest.raises(KeyError, match="IDs not in index: {'z'}"):
        idx.delete(["z", "a"])


def test_add_checks_that_vectors_can_follow_before_the_text_side(hybrid, data):
    ids, texts, vectors = data
    size = hybrid.text_index.size
    with pytest.raises(ValueError, match="same length"):
        hybrid.add(["n1", "n2"], ["new text", "more"], vectors[:1])
    with pytest.raises(ValueError, match="dimension 8"):
        hybrid.add(["n1"], ["new text"], np.zeros((1, 3), np.float32))
    assert hybrid.text_index.size == hybrid.vector_index.size == size


def test_one_sided_add_grows_one_side(hybrid, data):
    hybrid.add(["n"], ["lemon lemon"])
    assert hybrid.size == 41 and hybrid.vector_index.size == 40


# ---------------------------------------------------------------------------
# Depths and the raw cascade
# ---------------------------------------------------------------------------


def test_fixed_depths_are_capped_by_each_side(data):
    ids, texts, vectors = data
    idx = _VorlexCore(text_k=50, vector_k=5)
    idx.add(ids[:20], texts[:20], vectors[:20])
    t_ids, t_scores, v_ids, v_dist = idx._retrieve_raw([texts[0]], vectors[:1], 3)
    assert t_ids.shape == t_scores.shape == (1, 20) and v_ids.shape == v_dist.shape == (1, 5)
    # The vector side scores only what the text side returned for that query.
    assert set(v_ids[0][v_ids[0] >= 0]) <= set(t_ids[0])


def test_tuned_depths_follow_the_model(hybrid, data):
    ids, texts, vectors = data
    idx = _VorlexCore()
    idx.add(ids, texts, vectors)
    prediction = default_tuner("relevance").predict(40, 5, "balanced")
    t_ids, _, v_ids, _ = idx._retrieve_raw([texts[0]], vectors[:1], 5)
    assert t_ids.shape[1] == min(prediction.text_k, 40)
    assert 1 <= v_ids.shape[1] <= max(1, min(prediction.vector_k, 40))


def test_a_keyword_side_fitted_without_ids_is_searched_to_its_tuned_depth_and_loads(tmp_path):
    # The keyword index names its documents by position after a fit (its size reads 0):
    # the hybrid still searches it to the tuned depth, promises the model's recall, and
    # loads what it saved.
    _, texts, vectors = corpus(1200)
    idx = _VorlexCore(text_index=_TextCore(), top_k=5)
    idx.fit(texts, vectors)
    prediction = default_tuner("lookup").predict(1200, 5, "balanced")
    t_ids, _, _, _ = idx._retrieve_raw([WORDS[0]], vectors[:1], 5)
    # At least the tuned depth (one word of ten matches about half the corpus: deeper).
    assert prediction.text_k <= t_ids.shape[1] < 1200
    assert idx.expected_recall == prediction.expected_recall is not None
    hits = idx.search(WORDS[0], vectors[0], k=10)
    assert len(hits) == 10
    idx.save(str(tmp_path / "saved"))
    loaded = _VorlexCore.load(str(tmp_path / "saved"))
    assert loaded.search(WORDS[0], vectors[0], k=10) == hits
    # Its count still has to agree with the vector side's.
    other = _TextCore()
    other.fit(texts[:1000])
    shutil.rmtree(tmp_path / "saved" / "text")
    other.save(str(tmp_path / "saved" / "text"))
    with pytest.raises(ValueError, match="text holds 1000 documents but vector holds 1200"):
        _VorlexCore.load(str(tmp_path / "saved"))


def test_a_failed_vector_change_puts_back_a_keyword_side_fitted_without_ids(data):
    _, texts, vectors = data

    class Failing(_NuvaroCore):
        def add(self, *args, **kwargs):
            raise MemoryError("vector side down")

    idx = _VorlexCore(text_index=_TextCore(), vector_index=Failing())
    idx.fit(texts, vectors)
    before = idx.search(WORDS[0], vectors[0], k=10)
    with pytest.raises(MemoryError, match="vector side down"):
        idx.add(["new"], ["apple words"], vectors[:1])
    assert idx.text_index._documents == 40 and idx.text_index.ids == []
    assert idx.search(WORDS[0], vectors[0], k=10) == before


def test_empty_text_side_vector_only_search_is_tuned_on_the_vector_side(data):
    ids, texts, vectors = data
    idx = _VorlexCore()
    idx.add(ids, None, vectors)
    hits = idx.search(query_vector=vectors[3], k=3)
    assert hits[0].id == "d3"


def test_text_side_results_must_be_tuples():
    for raw, error, text in [([np.zeros((1, 1)), np.zeros((1, 1))], TypeError, "Expected tuple, got list"),
                             ((np.zeros((1, 1)),), ValueError, "need more than 1 value to unpack")]:
        idx = _VorlexCore(text_index=Recorder(raw=raw), vector_index=Recorder(), text_k=1, vector_k=1)
        with pytest.raises(error) as e:
            idx._retrieve_raw(["q"], np.zeros((1, 3), np.float32))
        assert str(e.value) == text


def test_an_overriding_retrieve_raw_is_what_search_raw_fuses(hybrid, data):
    ids, texts, vectors = data

    class Override(_VorlexCore):
        seen = []

        def _retrieve_raw(self, *args):
            Override.seen.append(args)
            return (np.array([[4, 2]]), np.zeros((1, 2)), np.array([[2, -1]]), np.zeros((1, 2)))

    idx = Override(text_k=5, vector_k=5)
    idx.add(ids, texts, vectors)
    fused_ids, fused_scores = idx._search_raw([texts[0]], vectors[:1], 3, 1)
    (args,) = Override.seen
    assert args[0] == [texts[0]] and np.array_equal(args[1], vectors[:1])
    assert args[2:] == (3, True, None)
    assert fused_ids.tolist() == [[2, 4, -1]]
    # Rank constant 60, text weight 0.1, vector weight 1.0: position 2 is text rank 1 and vector rank 0.
    assert fused_scores[0, 0] == pytest.approx(0.1 / 62 + 1.0 / 61)

    class Wrong(_VorlexCore):
        def _retrieve_raw(self, *args):
            return [1, 2, 3, 4]

    wrong = Wrong(text_k=5, vector_k=5)
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        wrong._search_raw(["x"], vectors[:1])


# ---------------------------------------------------------------------------
# Search
# ---------------------------------------------------------------------------


def test_text_only_vector_only_and_hybrid_queries(hybrid, data):
    ids, texts, vectors = data
    text_hits = hybrid.search(texts[5], k=3)
    assert [h.rank for h in text_hits] == [0, 1, 2] and text_hits[0].score == pytest.approx(1 / 3)
    vector_hits = hybrid.search(query_vector=vectors[7], k=3)
    assert vector_hits[0].id == "d7"
    both = hybrid.search(texts[7], vectors[7], k=3)
    assert both[0].id == "d7"
    assert hybrid.search(("a", "b")) == []  # a tuple is no text query
    with pytest.raises(ValueError, match="search needs a query"):
        hybrid.search()


def test_batches_equal_single_searches_and_chunking_changes_nothing(hybrid, data):
    ids, texts, vectors = data
    queries = texts[:10]
    batch = hybrid.search(queries, vectors[:10], k=4)
    assert batch == [hybrid.search(t, v, k=4) for t, v in zip(queries, vectors[:10])]
    assert hybrid.search(queries, vectors[:10], k=4, batch_size=3) == batch
    assert hybrid.search(queries, k=4) == [hybrid.search(t, k=4) for t in queries]
    assert hybrid.search([texts[0]], vectors[0], k=2) == [hybrid.search(texts[0], vectors[0], k=2)]
    vector_batch = hybrid.search("ignored text", vectors[:3], k=2)
    assert vector_batch == [hybrid.search(query_vector=v, k=2) for v in vectors[:3]]


def test_candidates_restrict_the_text_side_and_so_the_vector_side(hybrid, data):
    ids, texts, vectors = data
    allowed = np.array([3, 5, 7, 9])
    hits = hybrid.search(texts[7], vectors[7], k=10, candidates=allowed)
    assert {h.id for h in hits} <= {"d3", "d5", "d7", "d9"}
    assert hybrid.search(texts[:2], vectors[:2], k=3, candidates=np.array([], np.int64)) == [[], []]
    assert {h.id for h in hybrid.search(query_vector=vectors[0], k=10, candidates=allowed)} <= {"d3", "d5", "d7", "d9"}


@pytest.mark.parametrize("call", [
    lambda idx, t, v: idx.search(t[:3], v[:2]),
    lambda idx, t, v: idx.search(t[:2], v[0]),
    lambda idx, t, v: idx._retrieve_raw(t[:3], v[:2]),
    lambda idx, t, v: idx.search(t[0], v[:0]),
])
def test_queries_that_do_not_describe_the_same_batch_are_refused(hybrid, data, call):
    ids, texts, vectors = data
    with pytest.raises(ValueError):
        call(hybrid, texts, vectors)


def test_k_zero_with_fixed_depths_returns_nothing(data):
    ids, texts, vectors = data
    idx = _VorlexCore(text_k=1, vector_k=3)
    idx.add(ids, texts, vectors)
    assert idx.search(texts[0], vectors[0], k=0) == []
    assert idx.search(texts[:2], vectors[:2], k=0) == [[], []]


def test_other_fusions_are_called_per_query_with_the_text_list_first(hybrid, data):
    ids, texts, vectors = data
    seen = []

    def fusion(lists, k):
        seen.append(len(lists))
        positions = np.full(k, -1)
        positions[0] = lists[0][0][0]
        return positions, np.ones(k)

    idx = _VorlexCore(fusion=fusion, text_k=5, vector_k=5)
    idx.add(ids, texts, vectors)
    hits = idx.search(texts[:3], vectors[:3], k=2)
    assert seen == [2, 2, 2] and all(len(h) == 1 for h in hits)


def test_public_class_is_a_thin_subclass(data, tmp_path):
    ids, texts, vectors = data
    idx = VorlexIndex(text_k=10, vector_k=10)
    idx.add(ids, texts, vectors)
    idx.save(str(tmp_path / "v"))
    assert type(VorlexIndex.load(str(tmp_path / "v"))) is VorlexIndex


# ---------------------------------------------------------------------------
# Saved directory
# ---------------------------------------------------------------------------


def test_save_layout_and_round_trip(hybrid, data, tmp_path):
    ids, texts, vectors = data
    config = saved_config(hybrid, tmp_path)
    assert list(config) == ["index_type", "text_index_type", "vector_index_type", "text_k", "vector_k", "top_k",
                            "alpha_text", "alpha_vector", "speed_preference", "fusion"]
    assert config["index_type"] == "vorlex" and config["text_k"] == 20 and config["fusion"]["k"] == 2
    assert sorted(p.name for p in (tmp_path / "saved").iterdir()) == ["config.json", "text", "vector"]
    loaded = _VorlexCore.load(str(tmp_path / "saved"))
    assert loaded.search(texts[:4], vectors[:4], k=3) == hybrid.search(texts[:4], vectors[:4], k=3)
    from nuvaro_engine._registry import load_engine_from_directory
    assert type(load_engine_from_directory(str(tmp_path / "saved"))) is VorlexIndex


def test_custom_fusion_is_refused_before_anything_is_written(data, tmp_path):
    ids, texts, vectors = data
    idx = _VorlexCore(fusion=lambda lists, k: None, text_k=3, vector_k=3)
    idx.add(ids, texts, vectors)
    with pytest.raises(TypeError) as e:
        idx.save(str(tmp_path / "x"))
    assert str(e.value) == ("Cannot save a VorlexIndex with a custom fusion (function); only ReciprocalRankFusion "
                            "is persisted.")
    assert not (tmp_path / "x").exists()
    with pytest.raises(TypeError, match="has incorrect type"):
        idx.save(pathlib.Path(tmp_path / "y"))


def test_a_fusion_subclass_is_saved_and_loaded_as_the_plain_class(data, tmp_path):
    ids, texts, vectors = data

    class Mine(ReciprocalRankFusion):
        pass

    idx = _VorlexCore(fusion=Mine(k=5, weights=[1.0, 3.0]), text_k=3, vector_k=3)
    idx.add(ids, texts, vectors)
    idx.save(str(tmp_path / "s"))
    config = json.loads((tmp_path / "s" / "config.json").read_text())
    assert config["fusion"] == {"type": "rrf", "k": 5, "weights": [1.0, 3.0]}
    _VorlexCore.load(str(tmp_path / "s"))


def test_a_minimal_config_loads_with_the_defaults(hybrid, tmp_path):
    hybrid.save(str(tmp_path / "s"))
    (tmp_path / "s" / "config.json").write_text(json.dumps({"index_type": "vorlex"}))
    loaded = _VorlexCore.load(str(tmp_path / "s"))
    assert (loaded.text_k, loaded.vector_k, loaded.speed_preference) == (None, None, "balanced")
    assert saved_config(loaded, tmp_path / "again")["fusion"]["weights"] == [0.1, 1.0]


def test_a_failed_save_leaves_the_old_directory_whole(hybrid, data, tmp_path):
    ids, texts, vectors = data
    hybrid.save(str(tmp_path / "s"))
    broken = _VorlexCore(text_k=3, vector_k=3)
    broken.add(ids[:5], texts[:5])  # the vector side is never fitted: its save fails
    with pytest.raises(RuntimeError, match="Cannot save an unfitted NuvaroEngine"):
        broken.save(str(tmp_path / "s"))
    assert _VorlexCore.load(str(tmp_path / "s")).size == 40


def test_query_vectors_and_candidates_in_any_layout_search_alike(hybrid, data, relayout):
    _, texts, vectors = data
    queries = vectors[:4] * 1.5
    candidates = np.arange(0, 40, 3)
    expected = hybrid.search(texts[:4], queries, candidates=candidates)
    assert hybrid.search(texts[:4], relayout(queries), candidates=relayout(candidates)) == expected
    assert hybrid.search(None, relayout(queries)) == hybrid.search(None, queries)


def test_a_hybrid_filled_one_document_at_a_time_trains_its_vector_side_again(tmp_path):
    # Its vector side trains again as it grows, also after a save and load: trained on
    # the first document alone it would clip every later vector to all-0 codes.
    ids, texts, vectors = corpus(100, seed=3)
    idx = _VorlexCore(top_k=5)
    for i in range(60):
        idx.add(ids[i:i + 1], texts[i:i + 1], vectors[i:i + 1])
    found, distances = idx.vector_index.search_raw(vectors[:60], 1)
    np.testing.assert_array_equal(found[:, 0], np.arange(60))
    idx.save(str(tmp_path / "saved"))
    assert (tmp_path / "saved" / "vector" / "training.npy").is_file()
    loaded = _VorlexCore.load(str(tmp_path / "saved"))
    loaded.add(ids[60:], texts[60:], vectors[60:])
    one_call = _NuvaroCore()
    one_call.fit(vectors)
    np.testing.assert_array_equal(loaded.vector_index._matrix, one_call._matrix)
    assert loaded.search(texts[70], vectors[70], k=1)[0].id == "d70"


# ---------------------------------------------------------------- broad queries


def hit_rows(results: list, k: int) -> np.ndarray:
    out = np.full((len(results), k), -1)
    for i, row in enumerate(results):
        for j, hit in enumerate(row[:k]):
            out[i, j] = int(hit.id)
    return out


def recall_against(found: np.ndarray, truth: np.ndarray) -> float:
    return float(np.mean([np.isin(t[t >= 0], f[f >= 0]).sum() / max((t >= 0).sum(), 1) for f, t in zip(found, truth)]))


def topic_world(seed: int, per_document: int, common: str, common_share: float,
                query_words: int) -> tuple:
    """3,000 documents, each on `per_document` of 60 topics (its vector the sum of theirs
    and noise), with the word `common` in about `common_share` of them; 60 queries of
    `common` and `query_words` topic words, each query's vector the sum of two topics'
    vectors and noise (the first `query_words` of them named). Returns the text and
    vector sides, filled through a hybrid, the queries and their vectors."""
    rng = np.random.default_rng(seed)
    n, dim, vocabulary = 3000, 32, 60
    words = rng.normal(size=(vocabulary, dim)).astype(np.float32)
    texts, vectors = [], []
    for _ in range(n):
        picked = rng.choice(vocabulary, size=per_document, replace=False)
        prefix = common + " " if common_share >= 1.0 or rng.random() < common_share else ""
        texts.append(prefix + " ".join(f"w{i}" for i in picked))
        vectors.append(words[picked].sum(0) + rng.normal(scale=0.5, size=dim))
    queries, query_vectors = [], []
    for _ in range(60):
        picked = rng.choice(vocabulary, size=2, replace=False)
        queries.append(" ".join([common] + [f"w{i}" for i in picked[:query_words]]))
        query_vectors.append(words[picked].sum(0) + rng.normal(scale=0.5, size=dim))
    text, vector = _RelevanceCore(), _NuvaroCore()
    _VorlexCore(text_index=text, vector_index=vector).add([str(i) for i in range(n)], texts,
                                                          np.asarray(vectors, np.float32))
    return text, vector, queries, np.asarray(query_vectors, np.float32)


@pytest.fixture(scope="module")
def broad_world() -> tuple:
    # Every document holds "common" and three topics. A query "common wA" matches every
    # document; its vector also leans to a topic it does not name, as a user's meaning
    # does, so its true neighbours lie deep in the text ranking.
    return topic_world(7, 3, "common", 1.0, 1)


def test_a_broad_query_is_searched_deep_enough_to_keep_the_floor(broad_world: tuple) -> None:
    text, vector, queries, query_vectors = broad_world
    n, k = text.size, 10
    truth = hit_rows(_VorlexCore(text_index=text, vector_index=vector, text_k=n, vector_k=n)
                     .search(queries, query_vectors, k=k), k)
    prediction = default_tuner("relevance").predict(n, k, "fast")
    assert prediction.text_k < n // 4
    # The corpus-size depth alone loses most of what the exhaustive cascade finds.
    shallow = _VorlexCore(text_index=text, vector_index=vector, text_k=prediction.text_k, speed_preference="fast")
    assert recall_against(hit_rows(shallow.search(queries, query_vectors, k=k), k), truth) < 0.6
    # Here the text ranking knows nothing of the vector's: the neighbours hold only the
    # word every document holds, outside the query's score head. The depths the index
    # measures on its own documents find that out: every preference keeps its floor.
    recalls = []
    for preference in ("fast", "balanced", "accurate"):
        hybrid = _VorlexCore(text_index=text, vector_index=vector, speed_preference=preference)
        recalls.append(recall_against(hit_rows(hybrid.search(queries, query_vectors, k=k), k), truth))
    assert recalls[0] >= 0.80 and recalls[1] >= 0.90 and recalls[2] >= 0.95
    assert recalls[0] <= recalls[1] <= recalls[2]
    hybrid = _VorlexCore(text_index=text, vector_index=vector, speed_preference="fast")
    found = hit_rows(hybrid.search(queries, query_vectors, k=k), k)
    # Single searches give what the batch gives.
    singles = hit_rows([hybrid.search(q, v, k=k) for q, v in zip(queries[:5], query_vectors[:5])], k)
    np.testing.assert_array_equal(singles, found[:5])


@pytest.fixture
def score_head_rule(monkeypatch: pytest.MonkeyPatch) -> None:
    """The depth rule of corpora too small for the index to measure its depths on."""
    from nuvaro_engine.tuning import _depth_calibration

    monkeypatch.setattr(_depth_calibration, "MIN_DOCUMENTS", 2**31 - 1)


@pytest.mark.usefixtures("score_head_rule")
def test_only_a_query_that_matches_widely_is_searched_deeper(broad_world: tuple) -> None:
    text, vector, queries, query_vectors = broad_world
    n, k = text.size, 200
    base = default_tuner("relevance").predict(n, k, "fast").text_k
    hybrid = _VorlexCore(text_index=text, vector_index=vector, speed_preference="fast")
    # "w5" alone matches a twentieth of the corpus: the tuned depth holds all of it.
    narrow, broad = "w5", queries[0]
    assert text._match_counts([narrow])[0] <= base
    assert text._match_counts([narrow, broad]).tolist() == [(np.asarray(text.search_raw([narrow], k=n)[1]) > 0).sum(), n]
    assert hybrid._retrieve_raw([narrow], query_vectors[:1], k)[0].shape == (1, base)
    t_ids, _, v_ids, _ = hybrid._retrieve_raw([narrow, broad], query_vectors[:2], k)
    # One array as wide as its deepest row; the narrow row keeps only its own depth.
    assert t_ids.shape[1] > base and (t_ids[0, base:] == -1).all() and (t_ids[1] >= 0).sum() > base
    assert set(v_ids[0][v_ids[0] >= 0]) <= set(t_ids[0][t_ids[0] >= 0])
    # Pre-tokenised queries (the streaming index's shards) are counted and cut alike.
    tokens = text._query_tokens([narrow, broad])
    assert text._match_counts(tokens, pretokenized=True).tolist() == text._match_counts([narrow, broad]).tolist()
    for got, want in zip(hybrid._retrieve_raw_tokens(tokens, query_vectors[:2], k), (t_ids, None, v_ids, None)):
        if want is not None:
            np.testing.assert_array_equal(got, want)
    # A batch mixing both is answered query for query as single searches are.
    batch = hybrid.search([narrow, broad, narrow], query_vectors[[0, 1, 2]], k=k)
    assert batch == [hybrid.search(q, v, k=k) for q, v in zip([narrow, broad, narrow], query_vectors[[0, 1, 2]])]
    # A fixed depth is the caller's: never deepened.
    fixed = _VorlexCore(text_index=text, vector_index=vector, text_k=base)
    assert fixed._retrieve_raw([broad], query_vectors[:1], k)[0].shape == (1, base)


@pytest.mark.parametrize("side", [_RelevanceCore, _TextCore, "term_overlap"])
def test_every_text_side_counts_the_documents_it_scores(side: object) -> None:
    from nuvaro_engine.indexes._term_overlap import _HashMatchCore

    index = _HashMatchCore() if side == "term_overlap" else side()
    ids, texts, _ = corpus(60, seed=3)
    texts = [t if i % 3 else t + " kiwi" for i, t in enumerate(texts)]
    index.add(ids, texts)
    queries = ["kiwi", "apple kiwi", "durian", "apple banana cherry"]

    def scored() -> np.ndarray:
        return (np.asarray(index.search_raw(queries, k=index.size)[1]) > 0).sum(axis=1)

    np.testing.assert_array_equal(index._match_counts(queries), scored())
    # With edits pending a count may run over, never short.
    index.delete(ids[:10])
    index.update([ids[10]], ["durian"])
    assert (np.asarray(index._match_counts(queries)) >= scored()).all()


def test_a_bm25_side_counts_the_documents_near_each_querys_best_score() -> None:
    text = _RelevanceCore()
    ids, texts, _ = corpus(80, seed=5)
    text.add(ids, [t if i % 4 else t + " kiwi kiwi" for i, t in enumerate(texts)])
    queries = ["kiwi", "apple kiwi", "durian", "apple banana cherry", "zzz"]
    scores = np.asarray(text.search_raw(queries, k=text.size)[1])
    for fraction in (0.0, 0.3, 0.7, 1.0):
        best = scores.max(axis=1, keepdims=True)
        # Against the scores summed in float32 by the text side's own search: a hair of slack.
        want = ((scores > 0) & (scores >= fraction * best - 1e-5)).sum(axis=1)
        got = text._score_heads(queries, fraction)
        assert np.abs(got - want).max() <= 1 and got[-1] == 0
        np.testing.assert_array_equal(text._score_heads(text._query_tokens(queries), fraction, pretokenized=True), got)
    np.testing.assert_array_equal(text._score_heads(queries, 0.0), text._match_counts(queries))


@pytest.fixture(scope="module")
def topical_world() -> tuple:
    # Each document is on two topics, most also hold the common word "system". A query
    # names "system" and both topics its vector is made of: its true neighbours hold the
    # topic words, which a BM25 ranking puts first, while its words match nearly every
    # document. The share of the matches searches far more than needed.
    return topic_world(11, 2, "system", 0.8, 2)


@pytest.mark.usefixtures("score_head_rule")
@pytest.mark.parametrize("k", [10, 50])
def test_a_query_whose_scores_fall_off_fast_is_searched_to_its_score_head(topical_world: tuple, k: int) -> None:
    text, vector, queries, query_vectors = topical_world
    n = text.size
    truth = hit_rows(_VorlexCore(text_index=text, vector_index=vector, text_k=n, vector_k=n)
                     .search(queries, query_vectors, k=k), k)
    hybrid = _VorlexCore(text_index=text, vector_index=vector, speed_preference="fast")
    prediction = default_tuner("relevance").predict(n, k, "fast")
    matched = text._match_counts(queries)
    assert (matched > 0.8 * n).all()
    # The share of the matches alone: a power of two past 0.42 of nearly every document.
    share_depths = [1 << int(np.ceil(np.log2(0.42 * m))) for m in matched]
    widths = [(hybrid._retrieve_raw([q], v[None], k)[0] >= 0).sum() for q, v in zip(queries, query_vectors)]
    assert prediction.text_k <= min(widths) and all(2 * w <= d for w, d in zip(widths, share_depths))
    found = hit_rows(hybrid.search(queries, query_vectors, k=k), k)
    assert recall_against(found, truth) >= max(0.80, prediction.expected_recall)
    # A batch answers each query as it alone is answered.
    singles = hit_rows([hybrid.search(q, v, k=k) for q, v in zip(queries[:6], query_vectors[:6])], k)
    np.testing.assert_array_equal(singles, found[:6])


@pytest.fixture(scope="module")
def one_line_world() -> tuple:
    """3,000 one-line documents of one to three of 40 words drawn by a Zipf law: many
    documents tie on every query's score, and the queries' match counts spread, so a
    batch holds many text depths. A hybrid on "accurate" over them, 80 queries of one to
    four words (two of words no document holds, served by their vectors alone) and their
    vectors (a document's own plus noise)."""
    rng = np.random.default_rng(3)
    n, dim, vocabulary = 3000, 16, 40
    weights = 1.0 / np.arange(1, vocabulary + 1)
    weights /= weights.sum()
    topics = rng.normal(size=(vocabulary, dim)).astype(np.float32)
    texts, vectors = [], []
    for _ in range(n):
        picked = rng.choice(vocabulary, size=rng.integers(1, 4), replace=False, p=weights)
        texts.append(" ".join(f"w{i}" for i in picked))
        vectors.append(topics[picked].sum(0) + rng.normal(scale=0.5, size=dim))
    vectors = np.asarray(vectors, np.float32)
    hybrid = _VorlexCore(speed_preference="accurate")
    hybrid.add([str(i) for i in range(n)], texts, vectors)
    queries = [" ".join(f"w{i}" for i in rng.choice(vocabulary, size=rng.integers(1, 5), replace=False, p=weights))
               for _ in range(80)]
    queries[9], queries[50] = "w99", "x1 x2"
    query_vectors = (vectors[rng.integers(0, n, 80)] + rng.normal(scale=0.3, size=(80, dim))).astype(np.float32)
    return hybrid, queries, query_vectors


def same_padded_rows(batch: np.ndarray, alone: np.ndarray, fill: float) -> bool:
    width = alone.shape[1]
    return bool(np.array_equal(batch[:width], alone[0]) and (batch[width:] == fill).all())


@pytest.mark.timeout(120)
def test_the_one_pass_is_the_bm25_sides_own_even_when_an_attribute_shadows_it(one_line_world: tuple) -> None:
    # The one pass's arrays are read in place, so they must be the ones its own method
    # made for the call: an instance attribute (which could keep and rewrite what it
    # returns) is never asked.
    world, queries, query_vectors = one_line_world

    class Side(_RelevanceCore):
        pass

    side = Side()
    hybrid = _VorlexCore(text_index=side, speed_preference="accurate")
    texts = list(world.text_index._texts)
    vectors = np.random.default_rng(4).normal(size=(len(texts), query_vectors.shape[1])).astype(np.float32)
    hybrid.add([str(i) for i in range(len(texts))], texts, vectors)
    asked: list[tuple] = []
    side._search_raw_depths = lambda *args, **kwargs: asked.append(args) or (np.zeros(0, np.int64),) * 2
    shadowed = hybrid._retrieve_raw(queries, query_vectors, 10)
    del side._search_raw_depths
    own = hybrid._retrieve_raw(queries, query_vectors, 10)
    assert asked == []
    for got, want in zip(shadowed, own):
        np.testing.assert_array_equal(got, want)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("k", [10, 100])
@pytest.mark.parametrize("parallel, cpus", [(False, None), (True, 2), (True, 8)])
def test_a_batch_of_many_text_depths_answers_each_query_as_it_alone_is_answered(
        one_line_world: tuple, monkeypatch: pytest.MonkeyPatch, k: int, parallel: bool, cpus: int | None) -> None:
    from nuvaro_engine.indexes import _scored_text

    hybrid, queries, query_vectors = one_line_world
    if cpus is not None:  # the machine the thread team is sized for
        monkeypatch.setattr(_scored_text, "os", type("Machine", (), {"cpu_count": staticmethod(lambda: cpus)}))
    passes = []
    one_pass = _scored_text.retrieve_at_depths
    monkeypatch.setattr(_scored_text, "retrieve_at_depths",
                        lambda model, tokens, depths, *rest: passes.append(np.unique(depths).size)
                        or one_pass(model, tokens, depths, *rest))
    text_ids, text_scores, vector_ids, distances = hybrid._retrieve_raw(queries, query_vectors, k, parallel=parallel)
    # The text side is asked once, for a batch of many depths.
    assert len(passes) == 1 and passes[0] >= 4
    fused = hybrid.search(queries, query_vectors, k=k, parallel=parallel)
    for row, (query, vector) in enumerate(zip(queries, query_vectors)):
        alone = hybrid._retrieve_raw([query], vector[None], k)
        assert same_padded_rows(text_ids[row], alone[0], -1) and same_padded_rows(text_scores[row], alone[1], 0.0)
        # Documents of equal distance included: many tie on this world's small codes.
        assert same_padded_rows(distances[row], alone[3], 2147483647.0)
        assert same_padded_rows(vector_ids[row], alone[2], -1), row
        # And so are the fused results, ids and scores.
        assert fused[row] == hybrid.search(query, vector, k=k), row
