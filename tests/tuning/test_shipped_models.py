"""The tuner models shipped inside the installed package (made by
tools/make_tuner_models.py) keep the rules the hybrid index relies on."""

import importlib.resources
from pathlib import Path

import numpy as np
import pytest

import nuvaro_engine
from nuvaro_engine.tuning._subk_tuner import SubkTuner, TunedModel, default_tuner

MODELS = importlib.resources.files("nuvaro_engine.tuning") / "models"
SOURCE_TREE = Path(__file__).resolve().parents[2] / "src"
KEYS = {"corpus_size", "cutoff", "depth", "recall", "recall_range", "recall_at_deep_end", "recall_at_cutoff",
        "recall_needs_corpus", "log_value_per_candidate", "log_value_range", "deepest_depth", "vector_k", "price",
        "speed_preference"}


# One model per text index type: BM25 ("relevance") and keyword ("lookup").
INDEX_TYPES = ["relevance", "lookup"]


@pytest.fixture(scope="module", params=INDEX_TYPES)
def relevance(request):
    with importlib.resources.as_file(MODELS / f"{request.param}.npz") as path, \
            np.load(path, allow_pickle=False) as archive:
        return {name: archive[name] for name in archive.files}


@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_the_models_ship_in_the_installed_package(index_type):
    package = Path(nuvaro_engine.__file__).parent
    assert (package / "tuning" / "models" / f"{index_type}.npz").is_file()
    assert SOURCE_TREE not in package.parents  # the installed copy, not the source tree
    tuner = default_tuner(index_type)
    assert isinstance(tuner, SubkTuner) and default_tuner(index_type) is tuner
    assert {"fast", "balanced", "accurate"} <= set(tuner.speed_preferences)


def test_axes_and_tables(relevance):
    assert set(relevance) == KEYS
    sizes, cutoffs, depths = relevance["corpus_size"], relevance["cutoff"], relevance["depth"]
    for axis in (sizes, cutoffs, depths):
        assert (np.diff(axis) > 0).all() and axis[0] > 0
    assert sizes[0] <= 1000 and sizes[-1] >= 300_000
    assert cutoffs[0] == 1 and depths[-1] <= 4096
    deepest = relevance["deepest_depth"]
    assert (deepest <= 4096).all() and deepest[-1] == deepest[-2]
    assert (relevance["vector_k"] >= cutoffs).all()
    for key in ("recall_at_deep_end", "recall_at_cutoff"):
        assert ((relevance[key] >= 0) & (relevance[key] <= 1)).all()
    low, high = relevance["recall_range"]
    recall = low + relevance["recall"] * (high - low) / 65535.0
    assert ((recall >= 0) & (recall <= 1)).all()
    assert relevance["speed_preference"].dtype.kind == "U"
    assert {"fast", "balanced", "accurate"} <= set(relevance["speed_preference"].tolist())
    assert (np.isfinite(relevance["price"]) & (relevance["price"] > 0)).all()
    TunedModel(relevance)  # shapes agree


def test_every_value_curve_rises_to_one_peak_and_strictly_falls_after_it(relevance):
    curves = relevance["log_value_per_candidate"].astype(np.int64)
    for curve in curves.reshape(-1, curves.shape[-1]):
        peak = int(np.argmax(curve))
        assert (np.diff(curve[: peak + 1]) >= 0).all() and (np.diff(curve[peak:]) < 0).all()


def test_no_recall_it_vouches_for_is_extrapolated_up_to_1e10_passages(relevance):
    """An expected recall blends node recalls (all in [0, 1]) in log miss-rate space with
    the weights that locate the corpus size and the cutoff on their axes. Weights in
    [0, 1] keep the blend in [0, 1], so the answer needs no clipping; weights outside
    come only from sizes beyond the end nodes, where the model must vouch for nothing
    (below) or its two end nodes must be equal (above), which makes the line flat."""
    sizes = relevance["corpus_size"]
    assert relevance["recall_needs_corpus"].min() >= sizes[0]
    assert sizes[-1] >= 10**10
    for key in ("recall", "recall_at_deep_end", "recall_at_cutoff", "log_value_per_candidate", "deepest_depth"):
        assert (relevance[key][-1] == relevance[key][-2]).all(), key


@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_every_preference_answers_within_bounds_from_1e2_to_1e10_passages(index_type):
    model = default_tuner(index_type).model
    for size in np.unique(np.geomspace(100, 1e10, 61).astype(np.int64)):
        for cutoff in (1, 2, 3, 5, 10, 30, 37, 100, 300, 420, 1000):
            for preference in model.speed_preferences:
                p = model.predict_one(int(size), cutoff, preference)
                assert p.top_k <= size and 1 <= p.text_k <= 4096 and p.vector_k >= 1, (size, cutoff, preference, p)
                assert p.expected_recall is None or 0.0 <= p.expected_recall <= 1.0, (size, cutoff, preference, p)


# The models' answers that benchmarks/bench_expected_recall.py measured against the hybrid
# (BM25 with sentence queries; the keyword index, `--text-index lookup`, with keyword
# queries): (index type, corpus size, cutoff, preference) -> (text_k, vector_k,
# expected_recall), on WordNet's 117,659 synsets and on 5,540 standard-library API entries,
# each measured within 0.05 of its expected_recall. A new model must be measured again
# before these move.
VALIDATED = [
    ("relevance", 117_659, 10, "fast", 120, 20, 0.8132),
    ("relevance", 117_659, 10, "balanced", 260, 20, 0.9148),
    ("relevance", 117_659, 10, "accurate", 576, 20, 0.9659),
    ("relevance", 117_659, 100, "fast", 248, 200, 0.8131),
    ("relevance", 117_659, 100, "balanced", 499, 200, 0.9146),
    ("relevance", 117_659, 100, "accurate", 976, 200, 0.9663),
    ("relevance", 5_540, 10, "fast", 108, 20, 0.8134),
    ("relevance", 5_540, 10, "balanced", 243, 20, 0.9140),
    ("relevance", 5_540, 10, "accurate", 488, 20, 0.9661),
    ("relevance", 5_540, 100, "fast", 292, 200, 0.8081),
    ("relevance", 5_540, 100, "balanced", 567, 200, 0.9144),
    ("relevance", 5_540, 100, "accurate", 1098, 200, 0.9673),
    ("lookup", 117_659, 10, "fast", 459, 20, 0.8222),
    ("lookup", 117_659, 100, "balanced", 875, 200, 0.9304),
    ("lookup", 117_659, 100, "accurate", 1874, 200, 0.9809),
    ("lookup", 5_540, 10, "fast", 179, 20, 0.8291),
    ("lookup", 5_540, 100, "fast", 237, 200, 0.8315),
    ("lookup", 5_540, 100, "balanced", 716, 200, 0.9300),
]
RECALL_FLOORS = {"fast": 0.80, "balanced": 0.90, "accurate": 0.95}


@pytest.mark.parametrize("index_type, size, cutoff, preference, text_k, vector_k, expected", VALIDATED)
def test_the_models_answer_what_the_benchmark_validated(index_type, size, cutoff, preference, text_k, vector_k,
                                                        expected):
    p = default_tuner(index_type).model.predict_one(size, cutoff, preference)
    assert (p.text_k, p.vector_k, p.top_k) == (text_k, vector_k, cutoff)
    assert p.expected_recall == pytest.approx(expected, abs=5e-4)
    assert p.expected_recall >= RECALL_FLOORS[preference]


@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_each_preference_promises_its_recall_floor_where_the_model_was_measured(index_type):
    """From 1,000 passages to the whole WordNet corpus every preference's promise is at
    least what its name says, and a dearer preference never promises less."""
    model = default_tuner(index_type).model
    for size in np.unique(np.geomspace(1000, 117_659, 25).astype(np.int64)):
        for cutoff in (1, 3, 10, 30, 100, 300):
            promised = [model.predict_one(int(size), cutoff, name).expected_recall for name in RECALL_FLOORS]
            for name, recall in zip(RECALL_FLOORS, promised):
                assert recall >= RECALL_FLOORS[name], (size, cutoff, name, recall)
            assert promised == sorted(promised), (size, cutoff, promised)
