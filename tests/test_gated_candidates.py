"""The gated index's intersection of the store's answer with a caller's own positions
gives exactly what NumPy's `intersect1d` gives, whatever order and repeats the caller
uses, and never hands out the store's cached array; a vector index gets each of the
store's answers prepared once."""

from __future__ import annotations

import numpy as np
import pytest

from nuvaro_engine._candidate_store import CandidateStore
from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
from nuvaro_engine.kernels.core import _PreparedCandidates


class Recorder:
    """An inner index that keeps the candidates each search was given."""

    def __init__(self) -> None:
        self.given: list[np.ndarray] = []

    def add(self, ids: list[str]) -> None:
        pass

    def search(self, *args: object, candidates: np.ndarray | None = None) -> None:
        self.given.append(candidates)


@pytest.fixture(scope="module")
def gated() -> GatedIndex:
    inner = Recorder()
    index = GatedIndex(inner, CandidateStore())
    index.add([f"d{i}" for i in range(60)], metadata=[{"n": i} for i in range(60)])
    return index


@pytest.mark.parametrize("explicit", [
    [],
    [7],
    [5, 3, 5, 3, 70, -1, 12],             # unsorted, repeats, outside the index
    list(range(59, -1, -1)),              # every position, descending
    list(range(0, 60, 2)),                # ascending, larger than the store's answer
    [-4, -2, 100, 200],                   # nothing in range
])
@pytest.mark.parametrize("filter", ["n < 0", "n = 12", "n >= 10 AND n < 20", "n >= 0"])
def test_intersection_matches_numpy(gated, filter, explicit):
    allowed = gated.candidates(filter)
    gated.search("q", filter=filter, candidates=np.array(explicit, dtype=np.int64))
    given = gated.inner.given[-1]
    expected = np.intersect1d(allowed, np.array(explicit, dtype=np.int64))
    assert given.dtype == np.int64 and given.tolist() == expected.tolist()
    assert given is not allowed and given.flags.writeable


def test_random_sets_match_numpy(gated):
    rng = np.random.default_rng(3)
    for _ in range(200):
        low = int(rng.integers(-5, 60))
        filter = f"n >= {low} AND n < {low + int(rng.integers(0, 40))}"
        explicit = rng.integers(-5, 65, size=int(rng.integers(0, 80)))
        if rng.random() < 0.5:
            explicit = np.unique(explicit)
        gated.search("q", filter=filter, candidates=explicit)
        assert gated.inner.given[-1].tolist() == np.intersect1d(gated.candidates(filter), explicit).tolist()


class RecordingVectors(_NuvaroCore):
    """A vector index whose own search_raw keeps what the gated index passed it."""

    given: list

    def search_raw(self, vectors, k, candidates=None, parallel=False, n_candidates=None):
        type(self).given.append(candidates)
        return super().search_raw(vectors, k, candidates=candidates, parallel=parallel, n_candidates=n_candidates)


def test_a_vector_index_gets_each_store_answer_prepared_once():
    RecordingVectors.given = []
    rng = np.random.default_rng(8)
    vectors = rng.normal(size=(400, 16)).astype(np.float32)
    index = GatedIndex(RecordingVectors(), CandidateStore())
    index.add([f"d{i}" for i in range(400)], vectors, metadata=[{"n": i} for i in range(400)])
    bare = _NuvaroCore()
    bare.add([f"d{i}" for i in range(400)], vectors)
    query = vectors[:3] + np.float32(0.2)

    hits = [index.search_raw(query, 8, filter="n >= 40") for _ in range(2)]
    first, second = RecordingVectors.given
    # One prepared set for one answer; what an override reads of it is the answer itself.
    assert first is second and type(first) is _PreparedCandidates
    answer = index.candidates("n >= 40")
    positions = np.asarray(first)
    assert positions.tolist() == answer.tolist() and not positions.flags.writeable
    expected = bare.search_raw(query, 8, candidates=answer)
    assert all(np.array_equal(h[0], expected[0]) and np.array_equal(h[1], expected[1]) for h in hits)
    assert np.isin(hits[0][0], answer).all()

    # A write that changes the answer gives a new set; a caller's own positions stay an array.
    index.add(["late"], vectors[:1], metadata=[{"n": 1000}])
    index.search_raw(query, 8, filter="n >= 40")
    assert RecordingVectors.given[-1] is not first and np.asarray(RecordingVectors.given[-1])[-1] == 400
    index.search_raw(query, 8, filter="n >= 40", candidates=np.arange(50, dtype=np.int64))
    assert type(RecordingVectors.given[-1]) is np.ndarray
