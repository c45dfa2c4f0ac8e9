import json

import numpy as np
import pytest

from nuvaro_engine.indexes import _nuvaro_impl
from nuvaro_engine.kernels import core


@pytest.fixture
def impl():
    return _nuvaro_impl


@pytest.fixture
def vectors():
    """Ten float32 rows of width 4 with no two rows alike."""
    return np.random.default_rng(7).normal(size=(10, 4)).astype(np.float32)


@pytest.fixture
def index(vectors):
    """An index over `vectors` whose coarse depth covers every row, ids "a" to "j"."""
    idx = _nuvaro_impl._NuvaroCore(n_candidates=10)
    idx.add(list("abcdefghij"), vectors)
    return idx


@pytest.fixture
def coarse_calls(monkeypatch):
    """Replaces the coarse stage class bound in the index module by a subclass that
    records every shortlist request as (method, depth, candidates, parallel, want_distances)
    and every row update as ("update_vector", position, vector)."""
    calls = []

    class RecordingCore(core._CoreIndex):
        def search_full(self, q, h, parallel, want_distances=True):
            calls.append(("search_full", h, None, parallel, want_distances))
            return super().search_full(q, h, parallel, want_distances=want_distances)

        def search_subset(self, q, h, candidates, parallel, want_distances=True):
            calls.append(("search_subset", h, candidates, parallel, want_distances))
            return super().search_subset(q, h, candidates, parallel, want_distances=want_distances)

        def search(self, q, h, candidates, parallel, want_distances=True):
            calls.append(("search", h, candidates, parallel, want_distances))
            return super().search(q, h, candidates, parallel, want_distances=want_distances)

        def update_vector(self, position, vector):
            calls.append(("update_vector", position, vector))
            return super().update_vector(position, vector)

    monkeypatch.setattr(_nuvaro_impl, "_CoreIndex", RecordingCore)
    return calls


@pytest.fixture
def saved_meta(tmp_path):
    """Saves an index into a fresh directory and returns its index_meta.json as a dict."""
    counter = iter(range(10**6))

    def read(idx):
        directory = tmp_path / f"meta_{next(counter)}"
        idx.save(str(directory))
        return json.loads((directory / "index_meta.json").read_text())

    return read


def _strided(a):
    return np.repeat(a, 2, axis=-1)[..., ::2]


def _reversed(a):
    return np.ascontiguousarray(a[::-1])[::-1]


@pytest.fixture(params=[np.asfortranarray, _strided, _reversed, lambda a: a.astype(a.dtype.newbyteorder())],
                ids=["fortran", "strided", "reversed", "byteswapped"])
def relayout(request):
    """The same values in a layout NumPy converts but a row-major buffer view refuses."""
    return request.param
