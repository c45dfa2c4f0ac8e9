"""A hybrid's text depths measured on its own documents: one depth per query shape, kept per result count, saved with the index, made again when the corpus has grown
or shrunk by a quarter or been refitted, grown with the corpus in between, and never half-made by an interruption."""

from __future__ import annotations

import json
import sys
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._vorlex_impl import _VorlexCore
from nuvaro_engine.tuning import _depth_calibration as calibration

N = 2400  # past the size from which the depths are measured
ROW_RULE = "must be null or three positive integers, then at most a coarse depth of 0 or more"
DIM = 16
TOPICS = 40


def spelled(number: int) -> str:
    """A number in letters (12 is "bc"): the measurement makes its queries of words."""
    return "".join(chr(ord("a") + int(digit)) for digit in str(number))


def world(n: int = N, seed: int = 3) -> tuple[list[str], list[str], np.ndarray]:
    """Documents on one of 40 topics: three of its ten words, two of thirty words most
    documents share and a word of their own; the vector is the topic's plus noise."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(TOPICS, DIM)).astype(np.float32)
    shared = [f"shared{spelled(i)}" for i in range(30)]
    texts, vectors = [], []
    for i in range(n):
        topic = int(rng.integers(TOPICS))
        words = [f"topic{spelled(topic)}word{spelled(w)}" for w in rng.choice(10, size=3, replace=False)]
        words += list(rng.choice(shared, size=2, replace=False)) + [f"own{spelled(seed)}x{spelled(i)}"]
        rng.shuffle(words)
        texts.append(" ".join(words) + ". " + " ".join(rng.choice(shared, size=4)))
        vectors.append(centres[topic] + rng.normal(scale=0.6, size=DIM))
    return [f"d{i}" for i in range(n)], texts, np.asarray(vectors, np.float32)


def mixed_queries(texts: list[str], vectors: np.ndarray, count: int = 30) -> tuple[list[str], np.ndarray]:
    """Queries as users type them about a document, each shape in turn: one of its words
    most documents share, its three longest words, its first clause; the vector is the
    document's with noise."""
    rng = np.random.default_rng(9)
    rows = rng.choice(len(texts), size=count, replace=False)
    found = []
    for j, row in enumerate(rows):
        clause = texts[row].split(". ")[0]
        words = clause.split()
        longest = set(sorted(words, key=len, reverse=True)[:3])
        shared = [w for w in words if w.startswith("shared")]
        found.append([shared[0], " ".join(w for w in words if w in longest), clause][j % 3])
    return found, vectors[rows] + rng.normal(scale=0.2, size=(count, DIM)).astype(np.float32)


def fast_index(n: int = N, **kwargs: Any) -> _VorlexCore:
    ids, texts, vectors = world(n)
    index = _VorlexCore(speed_preference="fast", **kwargs)
    index.add(ids, texts, vectors)
    return index


@pytest.fixture(scope="module")
def built() -> tuple[_VorlexCore, list[str], np.ndarray]:
    _, texts, vectors = world()
    index = fast_index()
    queries, query_vectors = mixed_queries(texts, vectors)
    index.search(queries, query_vectors, k=10)
    return index, queries, query_vectors


def saved_calibration(index: _VorlexCore, directory: Path) -> dict[str, Any]:
    index.save(str(directory))
    return json.loads((directory / "config.json").read_text())["depth_calibration"]


def shapes_of(index: _VorlexCore, queries: list[str]) -> list[int]:
    return calibration.query_shapes(index.text_index._query_tokens(queries))


@pytest.fixture
def calibrations(monkeypatch: pytest.MonkeyPatch) -> list[set[int]]:
    """The result counts each measurement serves, one entry per measurement."""
    asked: list[set[int]] = []
    measure = calibration.calibrate

    def counted(settings: Any, targets: dict[int, float]) -> dict[int, list[int]] | None:
        asked.append(set(targets))
        return measure(settings, targets)

    monkeypatch.setattr(calibration, "calibrate", counted)
    return asked


@pytest.mark.parametrize("terms, shape", [(0, 0), (1, 0), (2, 0), (3, 1), (4, 2), (40, 2)])
def test_a_query_shape_is_told_by_its_distinct_terms(terms: int, shape: int) -> None:
    assert calibration.query_shape(terms) == shape
    assert calibration.query_shapes([[f"t{i % max(terms, 1)}" for i in range(2 * terms)]]) == [shape]


@pytest.mark.parametrize("k, documents", [(10, 2400), (100, 117_033), (1, 3), (500, 300)])
def test_the_depth_grid_runs_from_k_to_the_corpus_in_fine_steps(k: int, documents: int) -> None:
    grid = calibration.depth_grid(k, documents)
    assert grid[0] == min(k, documents) and grid[-1] == documents
    assert all(b > a and b <= 1.2 * a + 1 for a, b in zip(grid, grid[1:]))


@pytest.mark.parametrize("preference, promised, target", [
    ("fast", 0.81, 0.84),         # the promise plus the margin
    ("fast", 0.861, 0.8705),      # halfway to 0.88, past which "fast" buys what it is not for
    ("fast", 0.90, 0.90),         # a promise above that band is still kept
    ("fast", 0.76, 0.83),         # a promise below the floor: the floor plus the margin
    ("balanced", 0.847, 0.93),
    ("balanced", 0.93, 0.955),
    ("accurate", 0.98, 0.995),    # three quarters of the way to a recall of 1
    ("unknown", 0.50, 0.53),
])
def test_the_depths_aim_between_the_promise_and_what_the_preference_is_not_for(
        preference: str, promised: float, target: float) -> None:
    assert calibration.target_recall(promised, preference) == pytest.approx(target)


def test_the_sampled_queries_are_made_of_words_not_code_names() -> None:
    class Side:
        def _match_counts(self, words: list[str]) -> list[int]:
            return [1] * len(words)

    text = "asyncio.get_event_loop: Return the running event loop in 2024"
    queries = calibration.sample_queries(Side(), [text], np.array([0]), np.random.default_rng(1))
    assert len(queries) == 3 and queries[0] in {"asyncio", "get", "event", "loop", "return", "the", "running"}
    assert queries[1:] == ["asyncio return running", "Return the running event loop in 2024"]


@pytest.mark.parametrize("shallow, below, deep, above, target, depth", [
    (100, 0.80, 200, 0.90, 0.85, 142),   # halfway in recall: the geometric middle
    (100, 0.80, 200, 0.90, 0.90, 200),   # the deeper depth's own recall
    (100, 0.80, 200, 0.90, 0.8001, 101),  # never the shallow depth, which fell short
    (100, 0.85, 200, 0.85, 0.86, 200),   # flat recall: the depth that reached it
    (10, 0.70, 12, 0.90, 0.75, 11),
])
def test_the_depth_is_taken_between_the_grid_depths_that_bracket_the_target(
        shallow: int, below: float, deep: int, above: float, target: float, depth: int) -> None:
    assert calibration.between(shallow, below, deep, above, target) == depth


def test_each_query_is_searched_to_the_depth_measured_for_its_shape(
        built: tuple[_VorlexCore, list[str], np.ndarray], tmp_path: Path) -> None:
    index, queries, query_vectors = built
    depths = saved_calibration(index, tmp_path / "saved")["depths"]["10"]
    assert len(depths) == 4 and all(10 <= d <= N for d in depths[:3]) and 0 <= depths[3] <= N
    text_ids = index._retrieve_raw(queries, query_vectors, 10)[0]
    matched = index.text_index._match_counts(queries)
    for row, shape, m in zip(text_ids, shapes_of(index, queries), matched):
        assert (row >= 0).sum() == min(depths[shape], m)
    # Every shape met: the sample holds each, so none fell back to the deepest.
    assert len(set(shapes_of(index, queries))) == 3


def test_the_measured_depths_keep_the_promise_on_queries_of_every_shape(
        built: tuple[_VorlexCore, list[str], np.ndarray]) -> None:
    index, _, _ = built
    _, texts, vectors = world()
    queries, query_vectors = mixed_queries(texts, vectors, count=150)
    k = 10
    exhaustive = _VorlexCore(text_index=index.text_index, vector_index=index.vector_index, text_k=N, vector_k=N)
    truth = [{h.id for h in row} for row in exhaustive.search(queries, query_vectors, k=k)]
    found = [{h.id for h in row} for row in index.search(queries, query_vectors, k=k)]
    shapes = np.array(shapes_of(index, queries))
    recalls = np.array([len(f & t) / len(t) for f, t in zip(found, truth)])
    for shape in range(3):
        assert recalls[shapes == shape].mean() >= 0.80


def test_a_batch_answers_each_query_as_it_alone_is_answered(built: tuple[_VorlexCore, list[str], np.ndarray]) -> None:
    index, queries, query_vectors = built
    assert index.search(queries, query_vectors, k=10) == [index.search(q, v, k=10)
                                                          for q, v in zip(queries, query_vectors)]
    batch = index._search_raw(queries, query_vectors, 10)
    for i in (0, 1, 2, 7):
        one = index._search_raw(queries[i:i + 1], query_vectors[i:i + 1], 10)
        np.testing.assert_array_equal(one[0][0], batch[0][i])
        np.testing.assert_array_equal(one[1][0], batch[1][i])


def test_a_search_asks_for_its_result_count_s_depths_once(built: tuple[_VorlexCore, list[str], np.ndarray]) -> None:
    index, queries, query_vectors = built
    asked: list[int] = []

    def watch(frame: Any, event: str, arg: Any) -> None:
        if event == "call" and frame.f_code is calibration.measured_depths.__code__:
            asked.append(frame.f_locals["k"])

    # 10 is on the measured ladder, 9 lies between two of its counts.
    first = {k: [index.search(q, v, k=k) for q, v in zip(queries, query_vectors)] for k in (10, 9)}
    sys.setprofile(watch)
    try:
        again = {k: [index.search(q, v, k=k) for q, v in zip(queries, query_vectors)] for k in (10, 9, 10, 9)}
    finally:
        sys.setprofile(None)
    assert again == first and asked == []


def test_a_loaded_index_searches_to_the_saved_depths(built: tuple[_VorlexCore, list[str], np.ndarray],
                                                    tmp_path: Path, calibrations: list[set[int]]) -> None:
    index, queries, query_vectors = built
    index.save(str(tmp_path / "saved"))
    loaded = _VorlexCore.load(str(tmp_path / "saved"))
    # Every result count the measurement served, those between its ladder's too.
    for k in (10, 5, 100, N // 8):
        assert loaded.search(queries, query_vectors, k=k) == index.search(queries, query_vectors, k=k)
    assert calibrations == []


def test_one_measurement_serves_every_result_count_and_says_so(tmp_path: Path, calibrations: list[set[int]],
                                                                caplog: pytest.LogCaptureFixture) -> None:
    _, texts, vectors = world()
    index = fast_index()
    queries, query_vectors = mixed_queries(texts, vectors, count=6)
    def told() -> list[str]:
        return [f"{r.levelname} {r.getMessage()}" for r in caplog.records if r.name == calibration.__name__]

    with caplog.at_level("INFO", logger=calibration.__name__):
        index.search(queries, query_vectors, k=10)
        assert told()[0].startswith("INFO measuring the hybrid index's text depths on 2400 documents")
        assert len(told()) == 2 and told()[1].startswith("INFO measured the text depths in ")
        for k in (1, 7, 100, N // 8, N // 8 + 1):
            index.search(queries, query_vectors, k=k)
    assert len(calibrations) == 1 and calibrations[0] == set(calibration.count_ladder(N // 8)) and len(told()) == 2
    depths = saved_calibration(index, tmp_path / "saved")["depths"]
    assert depths[str(N // 8 + 1)] is None  # past an eighth of the corpus: the score-head rule
    # A count between two of the ladder's is searched to depths between theirs.
    low, high = max(c for c in calibrations[0] if c < 100), min(c for c in calibrations[0] if c > 100)
    between = calibration.interpolated(100, low, depths[str(low)], high, depths[str(high)])
    assert all(a <= d <= b for a, d, b in zip(depths[str(low)], between, depths[str(high)]))


class OwnCall(_NuvaroCore):
    """A vector side whose search is its own, called as it expects: without a coarse depth."""

    def search_raw(self, vectors: Any, k: int, candidates: Any = None, parallel: bool = False) -> Any:
        return super().search_raw(vectors, k, candidates=candidates, parallel=parallel)


def exact_recall(found: list[list[Any]], vector_index: _NuvaroCore, vectors: np.ndarray, k: int) -> float:
    truth = np.asarray(_NuvaroCore.search_raw(vector_index, vectors, k=k, n_candidates=N)[0])
    names = [[int(h.id[1:]) for h in row] for row in found]
    return float(np.mean([np.isin(t, f).mean() for t, f in zip(truth, names)]))


def test_a_query_whose_words_match_nothing_is_ranked_from_a_shortlist_deep_enough_for_the_promise(
        tmp_path: Path) -> None:
    ids, texts, vectors = world()
    rng = np.random.default_rng(4)
    query_vectors = vectors[rng.choice(N, size=40, replace=False)] + rng.normal(scale=0.2, size=(40, DIM)).astype(
        np.float32)
    k = 10
    results = {}
    for side in (_NuvaroCore, OwnCall):
        # A shortlist of 24 rows finds few of a query's exact neighbours.
        index = _VorlexCore(vector_index=side(n_candidates=24), speed_preference="accurate")
        index.add(ids, texts, vectors)
        assert list(index.text_index._match_counts(["the of and"])) == [0]
        results[side] = [index.search("the of and", v, k=k) for v in query_vectors]
        # Matched nothing or given no text, a query is answered by its vector alone, in a batch as alone.
        assert index.search(None, query_vectors, k=k) == results[side]
        assert index.search(["the of and"] * 40, query_vectors, k=k) == results[side]
    coarse = saved_calibration(index, tmp_path / "saved")["depths"][str(k)][3]
    own = exact_recall(results[OwnCall], index.vector_index, query_vectors, k)
    measured = exact_recall(results[_NuvaroCore], index.vector_index, query_vectors, k)
    # A side whose class replaced the search keeps its own depth; it is not measured for.
    assert coarse == 0 and own < 0.8
    assert measured >= calibration.FLOORS["accurate"]
    index = _VorlexCore(vector_index=_NuvaroCore(n_candidates=24), speed_preference="accurate")
    index.add(ids, texts, vectors)
    index.search("the of and", query_vectors[0], k=k)
    coarse = saved_calibration(index, tmp_path / "again")["depths"][str(k)][3]
    assert 24 < coarse < N
    hits = index._retrieve_raw(["the of and"], query_vectors[:1], k)[2]
    depth = index.vector_index.search_raw(query_vectors[:1], k=200, n_candidates=coarse)[0]
    np.testing.assert_array_equal(hits[0], np.asarray(depth)[0, :hits.shape[1]])


def test_a_calibration_saved_for_single_result_counts_loads_and_fills_in(
        built: tuple[_VorlexCore, list[str], np.ndarray], tmp_path: Path, calibrations: list[set[int]]) -> None:
    index, queries, query_vectors = built
    directory = tmp_path / "saved"
    index.save(str(directory))
    config = json.loads((directory / "config.json").read_text())
    config["depth_calibration"]["depths"] = {"10": [12, 34, 56]}
    (directory / "config.json").write_text(json.dumps(config))
    loaded = _VorlexCore.load(str(directory))
    loaded.search(queries, query_vectors, k=10)
    assert calibrations == []
    # A count with no measured neighbours on either side is measured, with the ladder.
    loaded.search(queries, query_vectors, k=20)
    loaded.search(queries, query_vectors, k=30)
    assert len(calibrations) == 1
    assert saved_calibration(loaded, tmp_path / "again")["depths"]["10"] == [12, 34, 56]


def test_one_ranking_tells_the_recall_of_every_shorter_result_count() -> None:
    truth = np.array([[1, 2, 3, 4], [5, 6, -1, -1]])
    found = np.array([[3, 1, 2, -1], [6, 5, 7, 8]])
    # Row 0: {1} against {3}, {1, 2} against {3, 1}, ...; row 1 holds two truths only.
    np.testing.assert_allclose(calibration._recalls(found, truth, np.array([1, 2, 3, 4])),
                               [(0 + 0) / 2, (0.5 + 1) / 2, (1 + 1) / 2, (0.75 + 1) / 2])
    np.testing.assert_allclose(calibration._recalls(found[:, :1], truth, np.array([1, 4])), [0, (0.25 + 0.5) / 2])


@pytest.mark.parametrize("k, low, low_depths, high, high_depths, depths", [
    (100, 91, [200, 91, 400], 108, [240, 108, 400], [222, 100, 400]),
    (91, 91, [200, 91, 400], 108, [240, 108, 400], [200, 91, 400]),
    (5, 4, [4, 4, 9], 6, [6, 6, 9], [5, 5, 9]),
])
def test_a_count_between_two_measured_ones_takes_depths_between_theirs(
        k: int, low: int, low_depths: list[int], high: int, high_depths: list[int], depths: list[int]) -> None:
    assert calibration.interpolated(k, low, low_depths, high, high_depths) == depths


def test_depths_are_measured_again_once_the_corpus_moved_by_a_quarter(calibrations: list[set[int]]) -> None:
    ids, texts, vectors = world(2 * N)
    index = _VorlexCore(speed_preference="fast")
    index.add(ids[:N], texts[:N], vectors[:N])
    queries, query_vectors = mixed_queries(texts, vectors, count=6)
    index.search(queries, query_vectors, k=10)
    index.add(ids[N:N + N // 5], texts[N:N + N // 5], vectors[N:N + N // 5])
    index.search(queries, query_vectors, k=20)
    assert len(calibrations) == 1 and {10, 20, N // 8} <= calibrations[0]
    index.add(ids[N + N // 5:], texts[N + N // 5:], vectors[N + N // 5:])
    index.search(queries, query_vectors, k=10)
    index.search(queries, query_vectors, k=20)
    assert len(calibrations) == 2
    # A refit brings new documents, whatever their count.
    index.fit(texts[:2 * N], vectors[:2 * N])
    index.search(queries, query_vectors, k=10)
    assert len(calibrations) == 3


def recall_against_exhaustive(index: _VorlexCore, queries: list[str], query_vectors: np.ndarray) -> float:
    """Mean recall at k = 10 of `index` against the exhaustive cascade over its own sides."""
    n = int(index.vector_index.size)
    exhaustive = _VorlexCore(text_index=index.text_index, vector_index=index.vector_index, text_k=n, vector_k=n)
    truth = [{h.id for h in row} for row in exhaustive.search(queries, query_vectors, k=10)]
    found = [{h.id for h in row} for row in index.search(queries, query_vectors, k=10)]
    return float(np.mean([len(f & t) / len(t) for f, t in zip(found, truth)]))


@pytest.mark.parametrize("preference", ["fast", "balanced"])
def test_an_index_grown_a_little_at_a_time_finds_what_one_built_at_once_finds(
        preference: str, tmp_path: Path, calibrations: list[set[int]]) -> None:
    # Measured at 2,400 documents, then edited to 2,999 (adds, deletes, updates): short of
    # a quarter, so its depths are not measured again and must follow the growth. Kept as
    # measured, "fast" fell to 0.79 here, 0.08 below the index built at once.
    ids, texts, vectors = world(N + 900)
    queries, query_vectors = mixed_queries(texts[:N], vectors[:N], count=300)
    index = _VorlexCore(speed_preference=preference)
    index.add(ids[:N], texts[:N], vectors[:N])
    index.search(queries[:3], query_vectors[:3], k=10)
    index.add(ids[N:N + 300], texts[N:N + 300], vectors[N:N + 300])
    index.delete(ids[:400:2])
    index.update(ids[1:200:2], texts[N + 800:], vectors[N + 800:])
    index.add(ids[N + 300:N + 799], texts[N + 300:N + 799], vectors[N + 300:N + 799])
    held = {d: (texts[i], vectors[i]) for i, d in enumerate(ids)}
    held.update({d: (texts[N + 800 + j], vectors[N + 800 + j]) for j, d in enumerate(ids[1:200:2])})
    order = list(index.vector_index.ids)
    assert len(order) == N + 599
    at_once = _VorlexCore(speed_preference=preference)
    at_once.add(order, [held[d][0] for d in order], np.array([held[d][1] for d in order]))
    grown = recall_against_exhaustive(index, queries, query_vectors)
    assert grown >= recall_against_exhaustive(at_once, queries, query_vectors) - 0.03
    assert grown >= calibration.FLOORS[preference]
    assert len(calibrations) == 2  # the grown index's one measurement, the other's
    index.save(str(tmp_path / "saved"))
    loaded = _VorlexCore.load(str(tmp_path / "saved"))
    assert loaded.search(queries, query_vectors, k=10) == index.search(queries, query_vectors, k=10)
    assert len(calibrations) == 2


@pytest.mark.parametrize("depths, held, documents, searched", [
    ([100, 20, 300], 2400, 3000, [125, 25, 375]),   # in proportion to the growth
    ([7, 1, 3], 30, 40, [10, 2, 4]),                # rounded up
    ([2000, 20, 300], 2000, 2400, [2400, 24, 360]),  # never past the corpus
    ([100, 20, 300], 3000, 2400, [100, 20, 300]),   # never shallower where it shrank
    (None, 2400, 3000, None),                       # nothing measured stays so
])
def test_the_depths_of_a_grown_corpus_grow_with_it(depths: list[int] | None, held: int, documents: int,
                                                   searched: list[int] | None) -> None:
    assert calibration.grown(depths, held, documents) == searched


def test_depths_measured_on_a_grown_corpus_are_searched_as_measured(monkeypatch: pytest.MonkeyPatch) -> None:
    # A count first asked for past the kept ones is measured on today's corpus; the cache
    # keeps its depths as at its own count, so reading them back does not grow them twice.
    monkeypatch.setattr(calibration, "calibrate", lambda settings, targets: {c: [300, 400, 3000] for c in targets})
    cache = {"documents": 2400, "depths": {"10": [50, 60, 70]}}
    kept, depths = calibration.measured_depths(cache, {}, 2999, 300, 0.9)
    assert depths is not None and 300 <= depths[0] <= 302 and 400 <= depths[1] <= 402 and depths[2] == 2999
    assert kept["documents"] == 2400 and kept["depths"]["10"] == [50, 60, 70]
    assert calibration.measured_depths(kept, {}, 2999, 300, 0.9) == (kept, depths)
    assert calibration.measured_depths(kept, {}, 2999, 10, 0.9)[1] == [63, 75, 88]


def test_a_result_count_near_the_corpus_keeps_the_score_head_rule(
        built: tuple[_VorlexCore, list[str], np.ndarray]) -> None:
    index, queries, query_vectors = built
    # What the exhaustive ranking would keep grows with k: k = 2**31 - 1 is not measured.
    sides = dict(text_index=index.text_index, vector_index=index.vector_index)
    assert calibration.calibrate(sides, {10: 0.9, 2**31 - 1: 0.9}) is None
    assert calibration.calibrate(sides, {N // 4: 0.9}) is None
    assert len(index.search(queries[:2], query_vectors[:2], k=2**31 - 1)) == 2


def test_a_fixed_depth_is_never_measured(calibrations: list[set[int]]) -> None:
    ids, texts, vectors = world()
    index = _VorlexCore(speed_preference="fast", text_k=64)
    index.add(ids, texts, vectors)
    index.search(texts[:3], vectors[:3], k=10)
    assert calibrations == []


@pytest.mark.parametrize("preference", ["balanced", "accurate"])
def test_every_preference_measures_to_its_own_promise(preference: str, calibrations: list[set[int]],
                                                      built: tuple[_VorlexCore, list[str], np.ndarray],
                                                      tmp_path: Path) -> None:
    fast, queries, query_vectors = built
    index = _VorlexCore(text_index=fast.text_index, vector_index=fast.vector_index, speed_preference=preference)
    index.search(queries, query_vectors, k=10)
    assert len(calibrations) == 1
    deeper = saved_calibration(index, tmp_path / "deeper")["depths"]["10"]
    shallower = saved_calibration(fast, tmp_path / "fast")["depths"]["10"]
    assert all(d >= s for d, s in zip(deeper, shallower)) and deeper != shallower


def test_a_small_corpus_or_a_side_that_cannot_be_sampled_keeps_the_score_head_rule(
        calibrations: list[set[int]]) -> None:
    small = fast_index(n=500)
    small.search(["sharedb", "sharedc sharedd"], np.zeros((2, DIM), np.float32), k=10)
    assert calibrations == []

    class Opaque(_NuvaroCore):
        """A vector side that does not tell its codes."""

        @property
        def _matrix(self) -> None:
            return None

    ids, texts, vectors = world()
    index = _VorlexCore(text_index=_RelevanceCore(), vector_index=Opaque(), speed_preference="fast")
    index.add(ids, texts, vectors)
    head_rule = _VorlexCore(text_index=index.text_index, vector_index=index.vector_index, speed_preference="fast")
    queries, query_vectors = mixed_queries(texts, vectors, count=6)
    got = index.search(queries, query_vectors, k=10)
    assert len(calibrations) == 1  # asked once, found nothing to sample, and kept that
    index.search(queries, query_vectors, k=10)
    assert len(calibrations) == 1
    assert got == head_rule.search(queries, query_vectors, k=10)


@pytest.mark.parametrize("saved, problem", [
    ([1, 2], 'must be an object with the keys "documents" and "depths"'),
    ({"documents": 10}, 'must be an object with the keys "documents" and "depths"'),
    ({"documents": -1, "depths": {}}, '"documents" must be a non-negative integer'),
    ({"documents": True, "depths": {}}, '"documents" must be a non-negative integer'),
    ({"documents": 10, "depths": []}, '"depths" must be an object'),
    ({"documents": 10, "depths": {"ten": [1, 2, 3]}}, "\"depths\" key 'ten' must be a result count"),
    ({"documents": 10, "depths": {"0": [1, 2, 3]}}, "\"depths\" key '0' must be a result count"),
    ({"documents": 10, "depths": {"10": [1, 2]}}, "\"depths\" entry '10' " + ROW_RULE),
    ({"documents": 10, "depths": {"10": [1, 0, 3]}}, "\"depths\" entry '10' " + ROW_RULE),
    ({"documents": 10, "depths": {"10": [1, 2.5, 3]}}, "\"depths\" entry '10' " + ROW_RULE),
    ({"documents": 10, "depths": {"10": [1, 2, 3, -1]}}, "\"depths\" entry '10' " + ROW_RULE),
    ({"documents": 10, "depths": {"10": [1, 2, 3, 4, 5]}}, "\"depths\" entry '10' " + ROW_RULE),
])
def test_a_damaged_saved_calibration_is_refused(built: tuple[_VorlexCore, list[str], np.ndarray], tmp_path: Path,
                                                saved: Any, problem: str) -> None:
    index, _, _ = built
    directory = tmp_path / "saved"
    index.save(str(directory))
    config = json.loads((directory / "config.json").read_text())
    config["depth_calibration"] = saved
    (directory / "config.json").write_text(json.dumps(config))
    with pytest.raises(ValueError) as error:
        _VorlexCore.load(str(directory))
    assert str(error.value) == (f"Corrupted index at '{directory}': config.json key \"depth_calibration\" "
                                f"{problem}")


def test_an_index_saved_before_it_measured_loads_and_measures(tmp_path: Path, calibrations: list[set[int]]) -> None:
    index = fast_index()
    index.save(str(tmp_path / "saved"))
    assert "depth_calibration" not in json.loads((tmp_path / "saved" / "config.json").read_text())
    loaded = _VorlexCore.load(str(tmp_path / "saved"))
    _, texts, vectors = world()
    assert loaded.search(texts[:4], vectors[:4], k=10) == index.search(texts[:4], vectors[:4], k=10)
    assert len(calibrations) == 2


# ---------------------------------------------------------------- interruption


class InterruptAtLine:
    """A tracer that raises KeyboardInterrupt at the first execution of the n-th distinct
    line of the calibration module."""

    def __init__(self, n: int) -> None:
        self.n, self.seen, self.fired = n, set(), False
        self.file = calibration.__file__

    def __call__(self, frame: Any, event: str, arg: Any) -> Any:
        if frame.f_code.co_filename != self.file:
            return None
        if event == "line" and not self.fired and frame.f_lineno not in self.seen:
            self.seen.add(frame.f_lineno)
            if len(self.seen) == self.n:
                self.fired = True
                raise KeyboardInterrupt
        return self


@pytest.mark.in_child
@pytest.mark.timeout(600)
def test_ctrl_c_at_every_line_of_the_measurement_leaves_nothing_half_made(monkeypatch: pytest.MonkeyPatch) -> None:
    # A small corpus (the least for which the tuned depth promises a recall) and sample,
    # so that every line can be interrupted in turn.
    monkeypatch.setattr(calibration, "MIN_DOCUMENTS", 1000)
    monkeypatch.setattr(calibration, "SAMPLE_DOCUMENTS", 30)
    monkeypatch.setattr(calibration, "MIN_SHAPE_QUERIES", 4)
    ids, texts, vectors = world(1000)
    queries, query_vectors = mixed_queries(texts, vectors, count=9)
    twin = _VorlexCore(speed_preference="fast")
    twin.add(ids, texts, vectors)
    want = twin.search(queries, query_vectors, k=10)
    n = 0
    while True:
        n += 1
        index = _VorlexCore(speed_preference="fast")
        index.add(ids, texts, vectors)
        hook = InterruptAtLine(n)
        sys.settrace(hook)
        try:
            index.search(queries, query_vectors, k=10)
        except KeyboardInterrupt:
            assert hook.fired
        finally:
            sys.settrace(None)
        # Whatever was cut short is measured again in full: the answers are the twin's.
        assert index.search(queries, query_vectors, k=10) == want, f"after an interruption at line {n}"
        if not hook.fired:
            break
    assert n > 30


def test_a_loaded_streaming_index_searches_each_shard_to_its_saved_depths(tmp_path: Path,
                                                                         calibrations: list[set[int]]) -> None:
    from nuvaro_engine.indexes._shard_flow import _StreamingCore

    _, texts, vectors = world(2 * 2100)
    index = _StreamingCore(speed_preference="fast", top_k=10)
    index.add_batch(texts[:2100], vectors[:2100])
    index.add_batch(texts[2100:], vectors[2100:])
    queries, query_vectors = mixed_queries(texts, vectors, count=12)
    want = index.search(queries, query_vectors, k=10)
    assert len(calibrations) == 2  # one per shard
    index.save(str(tmp_path / "saved"))
    loaded = _StreamingCore.load(str(tmp_path / "saved"))
    got = loaded.search(queries, query_vectors, k=10)
    assert len(calibrations) == 2
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)
    # A shard's damaged record is refused as the whole index's.
    shard_config = next((tmp_path / "saved").glob("*/config.json"))
    config = json.loads(shard_config.read_text())
    config["depth_calibration"] = {"documents": 1}
    shard_config.write_text(json.dumps(config))
    with pytest.raises(ValueError, match="config.json key \"depth_calibration\" must be an object"):
        _StreamingCore.load(str(tmp_path / "saved"))


def test_a_text_side_that_retrieves_its_own_way_is_handed_texts() -> None:
    # The measured depths tokenise a batch once and hand the tokens to the package's own
    # BM25 retrieval; a subclass's search_raw still receives the query texts.
    seen: list[Any] = []

    class Recording(_RelevanceCore):
        def search_raw(self, queries: Any, k: int = 10, parallel: bool = False, **kwargs: Any) -> Any:
            seen.append(list(queries))
            return super().search_raw(queries, k=k, parallel=parallel, **kwargs)

    ids, texts, vectors = world()
    plain = fast_index()
    index = _VorlexCore(text_index=Recording(), vector_index=_NuvaroCore(), speed_preference="fast")
    index.add(ids, texts, vectors)
    queries, query_vectors = mixed_queries(texts, vectors, count=9)
    seen.clear()
    assert index.search(queries, query_vectors, k=10) == plain.search(queries, query_vectors, k=10)
    # (The measurement's own searches reach it too, with the texts they make.)
    assert all(isinstance(q, str) for batch in seen for q in batch)
    assert set(queries) <= {q for batch in seen for q in batch}


def test_threads_that_measure_at_once_agree_and_a_save_meanwhile_reads_a_whole_record(tmp_path: Path) -> None:
    import threading

    _, texts, vectors = world()
    index = fast_index()
    twin = fast_index()
    queries, query_vectors = mixed_queries(texts, vectors, count=12)
    want = twin.search(queries, query_vectors, k=10)
    got: list[Any] = []
    saved: list[int] = []

    def search() -> None:
        got.append(index.search(queries, query_vectors, k=10))

    def save() -> None:
        for i in range(20):
            index.save(str(tmp_path / f"saved{i}"))
            record = json.loads((tmp_path / f"saved{i}" / "config.json").read_text()).get("depth_calibration")
            assert record is None or calibration.check_saved(record) is None
            saved.append(i)

    threads = [threading.Thread(target=search) for _ in range(4)] + [threading.Thread(target=save)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert got == [want] * 4 and len(saved) == 20
