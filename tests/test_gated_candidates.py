"""The gated index's intersection of the store's answer with a caller's own positions
gives exactly what NumPy's `intersect1d` gives, whatever order and repeats the caller
uses, and never hands out the store's cached array."""

from __future__ import annotations

import numpy as np
import pytest

from nuvaro_engine._candidate_store import CandidateStore
from nuvaro_engine._gated_index import GatedIndex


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
