import ast
import gc
import json
import os
import pickle
import shutil
import weakref
from pathlib import Path

import numpy as np
import pytest

from nuvaro_engine._types import SearchResult, _Parameters
from nuvaro_engine.indexes import _nuvaro_impl
from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore, _VectorStore
from nuvaro_engine.kernels import _batching, core, packing

from saved_edits import rewrite_array

FILL = 2147483647.0
LETTERS = list("abcdefghij")


def codes_of(rows, table):
    return packing.encode_dataset(np.ascontiguousarray(np.atleast_2d(rows), np.float32), table)


def code_distances(idx, queries):
    """Squared distances between the codes of every query and every stored row."""
    q = codes_of(queries, idx._params.boundaries).astype(np.int64)
    stored = idx._matrix.astype(np.int64)
    return ((q[:, None, :] - stored[None, :, :]) ** 2).sum(-1)


def spread(matrix):
    return 2.0 * float(np.sum(np.var(matrix, axis=0, dtype=np.float64)))


def snapshot(idx, queries):
    """Ids, codes, coarse-stage rows and full search results of a trained index."""
    ids, distances = idx.search_raw(queries, max(idx.size, 1))
    return (list(idx.ids), idx._matrix.copy(), idx.coreindex.matrix.rows,
            idx.coreindex.medians.copy(), ids, distances)


def assert_unchanged(idx, queries, before):
    after = snapshot(idx, queries)
    assert after[0] == before[0]
    for a, b in zip(after[1:], before[1:]):
        np.testing.assert_array_equal(a, b)


def message(excinfo):
    return excinfo.value.args[0] if excinfo.type is KeyError else str(excinfo.value)


@pytest.fixture
def store(vectors):
    s = _VectorStore()
    s.fit(vectors)
    return s


@pytest.fixture
def donor():
    """An index trained on other vectors, whose quantisation can be handed on."""
    idx = _NuvaroCore()
    idx.fit(np.random.default_rng(99).uniform(-4, 4, size=(30, 4)).astype(np.float32))
    return idx


# ---------------------------------------------------------------------------
# Module, construction, properties
# ---------------------------------------------------------------------------


def test_module_binds_both_classes_and_the_default_cap():
    assert _nuvaro_impl.MAX_DEFAULT_N_CANDIDATES == 4096
    assert _VectorStore.__bases__ == (object,) and _NuvaroCore.__bases__ == (object,)
    assert _VectorStore.__doc__ is None


def test_new_index_is_empty():
    idx = _NuvaroCore()
    assert (idx.size, idx.is_trained, idx._params, idx._matrix, idx.ids) == (0, False, None, None, [])
    assert idx.index_type == "nuvaro"
    assert type(idx.coreindex) is core._CoreIndex


@pytest.mark.parametrize("cls, name", [
    (_VectorStore, "_train_internal"), (_VectorStore, "bytes_"),
    (_NuvaroCore, "vectorstore"), (_NuvaroCore, "_resolve_auto_k"), (_NuvaroCore, "_resolve_d_scale"),
    (_NuvaroCore, "_check_dim"), (_NuvaroCore, "_normalize_candidates"), (_NuvaroCore, "_resolve_k_h"),
    (_NuvaroCore, "_search_raw_chunk"), (_NuvaroCore, "_update_single"),
])
def test_native_only_members_are_not_reachable(cls, name):
    assert not hasattr(cls(), name)


def test_subclass_cannot_replace_native_only_steps(vectors):
    def refuse(self, *args):
        raise AssertionError("native-only step was taken from the subclass")

    class Index(_NuvaroCore):
        _check_dim = _resolve_auto_k = _resolve_d_scale = _update_single = _search_raw_chunk = refuse

    class Store(_VectorStore):
        _train_internal = refuse

    idx = Index()
    idx.add(LETTERS, vectors)
    idx.add(["k"], vectors[:1] + 1)
    idx.update(["a"], vectors[1:2])
    assert idx.search(vectors[2], 1)[0].id == "c"
    s = Store()
    s.fit(vectors)
    assert s.is_trained


@pytest.mark.parametrize("make, name", [
    *[(_NuvaroCore, n) for n in ("size", "is_trained", "index_type", "_params", "_matrix", "coreindex", "ids")],
    *[(_VectorStore, n) for n in ("matrix", "boundaries", "is_trained")],
])
def test_properties_are_read_only(make, name):
    class Sub(make):
        pass

    for obj in (make(), Sub()):
        with pytest.raises(AttributeError):
            setattr(obj, name, None)
        with pytest.raises(AttributeError):
            delattr(obj, name)


@pytest.mark.parametrize("which", ["new index", "trained index", "new store", "trained store"])
def test_pickling_is_refused(which, index, store):
    obj = {"new index": _NuvaroCore(), "trained index": index, "new store": _VectorStore(), "trained store": store}[which]
    for protocol in (0, 2, pickle.HIGHEST_PROTOCOL):
        with pytest.raises(TypeError) as e:
            pickle.dumps(obj, protocol)
        assert str(e.value) == "no default __reduce__ due to non-trivial __cinit__"


@pytest.mark.parametrize("call, error", [
    (lambda: _NuvaroCore(1, 2), TypeError),
    (lambda: _NuvaroCore(n_candidates=1, depth=2), TypeError),
    (lambda: _NuvaroCore(1, n_candidates=1), TypeError),
    (lambda: _VectorStore(1, 2), TypeError),
    (lambda: _VectorStore(levels=8), TypeError),
    (lambda: _VectorStore("many"), TypeError),
    (lambda: _VectorStore(2**31), OverflowError),
])
def test_constructor_arguments_are_checked(call, error):
    with pytest.raises(error):
        call()


def test_subclass_is_created_with_the_native_signature(vectors, saved_meta):
    class Sub(_NuvaroCore):
        def __init__(self, n_candidates=None):
            self.depth = n_candidates

    idx = Sub(7)
    assert idx.depth == 7
    idx.fit(vectors)
    assert saved_meta(idx)["n_candidates"] == 7
    keyword = Sub(n_candidates=9)
    keyword.fit(vectors)
    assert keyword.depth == 9 and saved_meta(keyword)["n_candidates"] == 9

    class Wide(_NuvaroCore):
        def __init__(self, depth, label):
            pass

    with pytest.raises(TypeError):
        Wide(3, "x")
    with pytest.raises(TypeError):
        Wide(depth=3, label="x")


def test_objects_in_reference_cycles_are_collected(vectors):
    class Index(_NuvaroCore):
        pass

    class Store(_VectorStore):
        pass

    idx = Index()
    idx.ids.append(idx)
    store = Store()
    table = []
    with pytest.raises((TypeError, ValueError)):
        store._train_mapped(vectors, table)
    assert store.boundaries is table and store.matrix is None
    table.append(store)
    refs = [weakref.ref(idx), weakref.ref(store)]
    del idx, store, table
    gc.collect()
    assert [r() for r in refs] == [None, None]


# ---------------------------------------------------------------------------
# Rerank store
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("make, levels", [
    (lambda: _VectorStore(), 256), (lambda: _VectorStore(256), 256), (lambda: _VectorStore(bytes_=256), 256),
    (lambda: _VectorStore(16), 16), (lambda: _VectorStore(16.9), 16), (lambda: _VectorStore(np.int64(300)), 300),
    (lambda: _VectorStore(2), 2),
])
def test_store_fit_builds_a_table_of_its_level_count(make, levels):
    rows = np.random.default_rng(1).normal(size=(5, 3)).astype(np.float32)
    s = make()
    assert (s.matrix, s.boundaries, s.is_trained) == (None, None, False)
    s.fit(embeddings=rows, parallel=None)
    assert s.boundaries.dtype == np.float64 and s.boundaries.shape == (3, levels)
    np.testing.assert_array_equal(s.boundaries, packing.generate_numba(rows, levels))
    assert s.matrix.dtype == np.uint8 and s.matrix.shape == (5, 3)
    np.testing.assert_array_equal(s.matrix, codes_of(rows, s.boundaries))
    assert s.is_trained is True


@pytest.mark.parametrize("levels", [1, 0, -3])
def test_store_refuses_fewer_than_two_levels(levels, vectors):
    with pytest.raises(ValueError):
        packing.generate_numba(vectors, levels)
    s = _VectorStore(levels)
    with pytest.raises(ValueError):
        s.fit(vectors)
    assert s.boundaries is None and s.matrix is None and not s.is_trained


def test_store_never_trained_keeps_the_new_table_when_encoding_fails(vectors):
    s = _VectorStore()
    with pytest.raises(ValueError):
        s.fit(vectors.astype(np.float64))
    assert s.boundaries.shape == (4, 256) and s.matrix is None and s.is_trained is False


@pytest.mark.parametrize("retrain", [
    lambda s, v, t: s.fit(v.astype(np.float64)),
    lambda s, v, t: s.fit(np.asfortranarray(v)),
    lambda s, v, t: s._train_mapped(v.astype(np.float64), t),
    lambda s, v, t: s._train_mapped(v, t.astype(np.float32)),
    lambda s, v, t: s._train_mapped(v, np.asfortranarray(t)),
    lambda s, v, t: s._train_mapped(v, t[0]),
    lambda s, v, t: s._train_mapped(np.where(v > 0, np.inf, v).astype(np.float32), t),
])
def test_store_failed_retraining_keeps_table_and_codes(retrain, store, vectors):
    table, codes = store.boundaries, store.matrix
    other_table = packing.generate_numba(vectors * 3, 256)
    with pytest.raises(ValueError):
        retrain(store, vectors * 2, other_table)
    assert store.boundaries is table and store.matrix is codes


def test_store_train_mapped_reuses_the_given_table(store, vectors):
    s = _VectorStore()
    s._train_mapped(vectors, store.boundaries)
    assert s.boundaries is store.boundaries
    np.testing.assert_array_equal(s.matrix, store.matrix)
    s._train_mapped(embeddings=vectors[:3], boundaries=store.boundaries, parallel=True)
    np.testing.assert_array_equal(s.matrix, store.matrix[:3])


def test_store_search_ranks_each_querys_candidate_row(store, vectors):
    q = vectors[[1, 5]]
    ids, dist = store.search(q, 4, candidates=np.array([[0, 2, -1], [-1, -1, -1]], np.int32))
    assert ids.dtype == np.int64 and dist.dtype == np.float64 and ids.shape == dist.shape == (2, 4)
    full = ((codes_of(q, store.boundaries)[:, None, :].astype(np.int64) - store.matrix.astype(np.int64)) ** 2).sum(-1)
    order = sorted([0, 2], key=lambda r: full[0, r])
    assert ids[0].tolist() == order + [-1, -1]
    assert dist[0].tolist() == [float(full[0, r]) for r in order] + [FILL, FILL]
    assert ids[1].tolist() == [-1] * 4 and dist[1].tolist() == [FILL] * 4


def test_store_search_puts_an_identical_row_first(store, vectors):
    ids, dist = store.search(vectors[3:4], 3, candidates=np.array([[5, 3, 8]], np.int32), parallel=True)
    assert ids[0, 0] == 3 and dist[0, 0] == 0.0 and (dist[0, 1:] > 0).all()


def test_store_search_needs_a_candidate_row_per_query(store, vectors):
    with pytest.raises(ValueError) as e:
        store.search(vectors[:1], 3)
    assert str(e.value) == "bm25 has 0 rows, expected 1 (one per query)"
    ids, dist = store.search(np.empty((0, 4), np.float32), 3)
    assert ids.shape == dist.shape == (0, 3) and ids.dtype == np.int64 and dist.dtype == np.float64


@pytest.mark.parametrize("call, error, text", [
    (lambda s, v, c: s.search(v[:1], 2, candidates=c.astype(np.int64)), ValueError, None),
    (lambda s, v, c: s.search(v[0], 2, candidates=c), ValueError, None),
    (lambda s, v, c: s.search(v[:1].astype(np.float64), 2, candidates=c), ValueError, None),
    (lambda s, v, c: s.search(v[:1], 0, candidates=c), ValueError, "k must be positive"),
    (lambda s, v, c: s.search(v[:1], "2", candidates=c), TypeError, "an integer is required: k is a str"),
    (lambda s, v, c: s.search(v[:1], 2, candidates=[[0, 1]]), TypeError, None),
])
def test_store_search_refusals(store, vectors, call, error, text):
    before = store.matrix.copy()
    with pytest.raises(error) as e:
        call(store, vectors, np.array([[0, 1]], np.int32))
    if text:
        assert str(e.value) == text
    np.testing.assert_array_equal(store.matrix, before)


def test_store_append_rows(vectors):
    s = _VectorStore()
    s.fit(vectors[:5])
    old = s.matrix
    s._append_rows(vectors[5:7], False)
    assert s.matrix is not old and s.matrix.shape == (7, 4)
    np.testing.assert_array_equal(s.matrix[:5], old)
    np.testing.assert_array_equal(s.matrix[5:], codes_of(vectors[5:7], s.boundaries))
    current = s.matrix
    with pytest.raises(TypeError):
        s._append_rows(vectors[:1])
    with pytest.raises(ValueError):
        s._append_rows(np.ascontiguousarray(vectors[:2, :3]), False)
    assert s.matrix is current


def test_store_update_row_writes_in_place(vectors):
    s = _VectorStore()
    s.fit(vectors[:5])
    m = s.matrix
    before = m.copy()
    s._update_row(3, vectors[9])
    assert s.matrix is m
    np.testing.assert_array_equal(m[3], codes_of(vectors[9], s.boundaries)[0])
    np.testing.assert_array_equal(np.delete(m, 3, axis=0), np.delete(before, 3, axis=0))
    s._update_row(doc_id=-1, vector=vectors[8].tolist())
    np.testing.assert_array_equal(m[4], codes_of(vectors[8], s.boundaries)[0])
    s._update_row(1.7, vectors[7:9])
    np.testing.assert_array_equal(m[1], codes_of(vectors[7], s.boundaries)[0])
    snapshot_ = m.copy()
    for position in (5, -6):
        with pytest.raises(IndexError):
            s._update_row(position, vectors[0])
    np.testing.assert_array_equal(m, snapshot_)


@pytest.mark.parametrize("vector", [[2.5], np.float32(2.5), np.ones(3, np.float32), np.ones(5), np.ones((1, 5))])
def test_store_update_row_refuses_other_widths(store, vector):
    before = store.matrix.copy()
    with pytest.raises(ValueError, match="must have dimension 4"):
        store._update_row(0, vector)
    np.testing.assert_array_equal(store.matrix, before)


@pytest.mark.parametrize("positions, kept", [
    ([1, 1], [0, 2]), ([], [0, 1, 2]), (range(3), []), ((p for p in [2]), [0, 1]),
    (np.array([0, -1]), [1]), ((2.7,), [0, 1]),
])
def test_store_delete_rows_closes_up(vectors, positions, kept):
    s = _VectorStore()
    s.fit(vectors[:3])
    old = s.matrix
    before = old.copy()
    s._delete_rows(positions)
    assert s.matrix is not old and s.matrix.dtype == np.uint8
    np.testing.assert_array_equal(s.matrix, before[kept].reshape(-1, 4))
    np.testing.assert_array_equal(old, before)
    assert s.is_trained is True


@pytest.mark.parametrize("positions, error", [
    ([7], IndexError), ([0, -4], IndexError), (["x"], TypeError), ([None], TypeError), ([0, 2**40], OverflowError),
])
def test_store_delete_rows_refusals(vectors, positions, error):
    s = _VectorStore()
    s.fit(vectors[:3])
    old = s.matrix
    with pytest.raises(error):
        s._delete_rows(positions)
    assert s.matrix is old
    with pytest.raises(AttributeError):
        _VectorStore()._delete_rows([0])


def test_store_save_and_load(tmp_path, vectors):
    s = _VectorStore(16)
    s.fit(vectors)
    target = tmp_path / "a" / "b"
    s.save(directory=str(target))
    assert sorted(os.listdir(target)) == ["boundaries.npy", "config.json", "matrix.npy"]
    assert json.loads((target / "config.json").read_text()) == {"index_type": "vectorstore"}
    saved = np.load(target / "matrix.npy")
    assert saved.dtype == np.uint8
    np.testing.assert_array_equal(saved, s.matrix)
    np.testing.assert_array_equal(np.load(target / "boundaries.npy"), s.boundaries)

    class Sub(_VectorStore):
        def __init__(self, *args, **kwargs):
            raise AssertionError("init ran")

    loaded = Sub.load(str(target))
    assert type(loaded) is Sub and loaded.is_trained
    np.testing.assert_array_equal(loaded.matrix, s.matrix)
    np.testing.assert_array_equal(loaded.boundaries, s.boundaries)
    loaded.fit(vectors)
    assert loaded.boundaries.shape == (4, 256)


def test_store_save_needs_codes_and_table(tmp_path, vectors):
    half = _VectorStore()
    with pytest.raises(ValueError):
        half.fit(vectors.astype(np.float64))
    for s in (_VectorStore(), half):
        with pytest.raises(RuntimeError) as e:
            s.save(str(tmp_path / "x"))
        assert str(e.value) == "Cannot save an unfitted index."
    assert not (tmp_path / "x").exists()


CORRUPT_FILES = [
    ("matrix.npy", lambda a: a.astype(np.float32)),
    ("matrix.npy", lambda a: a.astype(np.int64)),
    ("matrix.npy", lambda a: a.ravel()),
    ("boundaries.npy", lambda a: a.astype(np.float32)),
    ("boundaries.npy", lambda a: a[:-1]),
    ("boundaries.npy", lambda a: a[:, :1]),
    ("boundaries.npy", lambda a: a.ravel()),
]


@pytest.mark.parametrize("name, damage", CORRUPT_FILES)
def test_store_load_refuses_damaged_files(tmp_path, store, name, damage):
    store.save(str(tmp_path))
    rewrite_array(name, damage)(tmp_path)
    with pytest.raises(ValueError):
        _VectorStore.load(str(tmp_path))


# ---------------------------------------------------------------------------
# Fitting and adding
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("n, expected", [
    (1, 1), (2, 1), (3, 2), (10, 5), (100, 44), (1000, 437), (5000, 2181), (9390, 4096),
])
def test_automatic_depth(n, expected, saved_meta):
    idx = _NuvaroCore()
    idx.fit(np.random.default_rng(n).normal(size=(n, 2)).astype(np.float32))
    assert saved_meta(idx)["n_candidates"] == expected


def test_automatic_depth_reads_the_rebound_cap(monkeypatch, saved_meta):
    monkeypatch.setattr(_nuvaro_impl, "MAX_DEFAULT_N_CANDIDATES", 100)
    idx = _NuvaroCore()
    idx.fit(np.random.default_rng(0).normal(size=(1000, 2)).astype(np.float32))
    assert saved_meta(idx)["n_candidates"] == 100


def test_depth_is_resolved_once(monkeypatch, saved_meta):
    # An automatic depth follows the rows while the index still trains again, and is
    # fixed from the training it keeps for good.
    rng = np.random.default_rng(3)
    idx = _NuvaroCore()
    idx.fit(rng.normal(size=(1000, 3)).astype(np.float32))
    assert saved_meta(idx)["n_candidates"] == 437
    assert idx.ids == [str(i) for i in range(1000)] and idx.size == 1000
    idx.fit(rng.normal(size=(1000, 3)).astype(np.float32))
    assert saved_meta(idx)["n_candidates"] == 437 and idx.ids == [str(i) for i in range(1000)]
    monkeypatch.setattr(_nuvaro_impl, "MAX_DEFAULT_N_CANDIDATES", 5)
    grown = _nuvaro_impl._TRAINING_ROWS
    idx.add([f"x{i}" for i in range(grown)], rng.normal(size=(grown, 3)))
    assert saved_meta(idx)["n_candidates"] == 5 and idx.size == 1000 + grown
    monkeypatch.setattr(_nuvaro_impl, "MAX_DEFAULT_N_CANDIDATES", 4096)
    idx.add(["y"], rng.normal(size=3))
    idx.fit(rng.normal(size=(20, 3)).astype(np.float32))
    assert saved_meta(idx)["n_candidates"] == 5


def test_two_adds_on_a_new_index(saved_meta):
    rng = np.random.default_rng(4)
    first = [f"d{i}" for i in range(1000)]
    idx = _NuvaroCore()
    idx.add(first, rng.normal(size=(1000, 3)))
    idx.add(["dup", "dup"], rng.normal(size=(2, 3)))
    assert idx.ids == first + ["dup", "dup"] and idx.size == 1002
    # Still training again as it grows: the automatic depth follows the rows.
    assert saved_meta(idx)["n_candidates"] == 438


def test_explicit_depth_is_kept(saved_meta, vectors):
    idx = _NuvaroCore(n_candidates=64)
    idx.fit(np.random.default_rng(5).normal(size=(1000, 4)).astype(np.float32))
    assert saved_meta(idx)["n_candidates"] == 64
    idx.add(["x"], vectors[0])
    assert saved_meta(idx)["n_candidates"] == 64


@pytest.mark.parametrize("shape", [(2, 1), (57, 3), (1000, 16)])
def test_distance_scale_is_twice_the_summed_code_variance(shape, saved_meta):
    rng = np.random.default_rng(shape[0])
    idx = _NuvaroCore()
    idx.fit(rng.uniform(-3, 5, size=shape).astype(np.float32))
    assert saved_meta(idx)["d_scale"] == pytest.approx(spread(idx._matrix), rel=1e-12, abs=0)
    idx.add([f"n{i}" for i in range(7)], rng.uniform(-9, 9, size=(7, shape[1])))
    assert saved_meta(idx)["d_scale"] == pytest.approx(spread(idx._matrix), rel=1e-12, abs=0)


@pytest.mark.parametrize("rows", [np.ones((1, 3), np.float32), np.full((6, 3), 2.5, np.float32)])
def test_distance_scale_without_spread_is_one(rows, saved_meta):
    idx = _NuvaroCore()
    idx.fit(rows)
    assert saved_meta(idx)["d_scale"] == 1.0


def test_large_corpora_scale_and_depth(monkeypatch, saved_meta):
    monkeypatch.setattr(_nuvaro_impl, "MAX_DEFAULT_N_CANDIDATES", 100000)
    x = np.random.default_rng(5).uniform(0, 1, size=(100001, 3)).astype(np.float32)
    whole = _NuvaroCore()
    whole.fit(x[:100000])
    meta = saved_meta(whole)
    assert meta["n_candidates"] == 18974
    assert meta["d_scale"] == pytest.approx(spread(whole._matrix), rel=1e-12, abs=0)

    sampled = _NuvaroCore()
    sampled.fit(x)
    rows = np.random.default_rng(42).choice(100001, 100000, replace=False)
    expected = spread(sampled._matrix[rows])
    assert abs(spread(sampled._matrix) - expected) > 1e-9 * expected
    scale = saved_meta(sampled)["d_scale"]
    assert scale == pytest.approx(expected, rel=1e-12, abs=0)
    again = _NuvaroCore()
    again.fit(x)
    assert saved_meta(again)["d_scale"] == scale


@pytest.mark.parametrize("rows, expected", [(3, ["x", "y", "z"]), (4, ["0", "1", "2", "3"]), (2, ["0", "1"])])
def test_refit_keeps_ids_only_for_the_same_row_count(rows, expected, vectors):
    idx = _NuvaroCore()
    idx.add(["x", "y", "z"], vectors[:3])
    idx.fit(vectors[3:3 + rows])
    assert idx.ids == expected and idx.size == rows


def test_quantisation_is_exported_and_reused(vectors, donor):
    idx = _NuvaroCore()
    assert idx._params is None
    p = donor._params
    assert isinstance(p, _Parameters)
    assert p.boundaries is donor._params.boundaries and p.fit_values is donor.coreindex.medians
    frozen = vectors.copy()
    frozen.setflags(write=False)
    idx.fit(embeddings=frozen, parallel=True, params=p)
    assert idx._params.boundaries is p.boundaries
    np.testing.assert_array_equal(idx.coreindex.medians, p.fit_values)
    np.testing.assert_array_equal(idx._matrix, codes_of(vectors, p.boundaries))
    assert idx.ids == [str(i) for i in range(10)]


def test_stages_receive_the_matrix_and_a_boolean_flag(monkeypatch, vectors, donor):
    calls = []

    class Coarse(core._CoreIndex):
        def fit(self, rows, parallel):
            calls.append(("fit", rows, parallel))
            return super().fit(rows, parallel)

        def _train_from_params(self, rows, medians, parallel):
            calls.append(("_train_from_params", rows, parallel, medians))
            return super()._train_from_params(rows, medians, parallel)

        def append(self, rows, parallel):
            calls.append(("append", rows, parallel))
            return super().append(rows, parallel)

    monkeypatch.setattr(_nuvaro_impl, "_CoreIndex", Coarse)
    idx = _NuvaroCore()
    idx.fit(vectors, np.int8(3))
    idx.fit(vectors, None, donor._params)
    idx.add(["k"], [1, 2, 3, 4], parallel="yes")
    assert [(c[0], c[2]) for c in calls] == [("fit", True), ("_train_from_params", False), ("append", True)]
    assert calls[0][1] is vectors and calls[1][1] is vectors and calls[1][3] is donor._params.fit_values
    assert calls[2][1].dtype == np.float32 and calls[2][1].tolist() == [[1.0, 2.0, 3.0, 4.0]]


class Record:
    def __init__(self, **fields):
        self.__dict__.update(fields)


@pytest.mark.parametrize("make, error", [
    (lambda p: Record(boundaries=p.boundaries), AttributeError),
    (lambda p: Record(fit_values=p.fit_values), AttributeError),
    (lambda p: Record(fit_values=p.fit_values[:-1], boundaries=p.boundaries), ValueError),
    (lambda p: Record(fit_values=p.fit_values.reshape(1, -1), boundaries=p.boundaries), ValueError),
    (lambda p: Record(fit_values=None, boundaries=p.boundaries), (ValueError, TypeError)),
    (lambda p: Record(fit_values=p.fit_values, boundaries=p.boundaries.astype(np.float32)), ValueError),
    (lambda p: Record(fit_values=p.fit_values, boundaries=p.boundaries[:-1]), ValueError),
    (lambda p: Record(fit_values=p.fit_values, boundaries=np.ascontiguousarray(p.boundaries[:, :1])), ValueError),
    (lambda p: Record(fit_values=p.fit_values, boundaries=np.asfortranarray(p.boundaries)), ValueError),
    (lambda p: Record(fit_values=p.fit_values, boundaries=p.boundaries[0]), ValueError),
    (lambda p: Record(fit_values=p.fit_values, boundaries=None), (ValueError, TypeError)),
])
def test_fit_with_unusable_params_changes_nothing(index, vectors, donor, make, error):
    before = snapshot(index, vectors)
    table = index._params.boundaries
    with pytest.raises(error):
        index.fit(vectors[::-1] * 2, False, make(donor._params))
    assert_unchanged(index, vectors, before)
    assert index._params.boundaries is table


@pytest.mark.parametrize("with_params", [False, True])
@pytest.mark.parametrize("damage", [
    lambda v: v.astype(np.float64),
    lambda v: np.asfortranarray(v),
    lambda v: v[:, ::2],
    lambda v: np.where(v > 1, np.nan, v).astype(np.float32),
])
def test_fit_refuses_input_before_either_stage_changes(index, vectors, donor, damage, with_params):
    before = snapshot(index, vectors)
    with pytest.raises(ValueError):
        index.fit(damage(vectors * 2), params=donor._params if with_params else None)
    assert_unchanged(index, vectors, before)


def test_add_one_vector_or_a_scalar():
    idx = _NuvaroCore()
    idx.add(["a"], [1.0, 2.0, 3.0])
    assert idx.ids == ["a"] and idx._matrix.shape == (1, 3)
    idx.add(["b"], np.array([4.0, 5.0, 6.0]))
    assert idx.ids == ["a", "b"] and idx.size == 2
    with pytest.raises(ValueError) as e:
        idx.add(["c"], 4.5)
    assert str(e.value) == "vectors must have dimension 3 to match the index, got shape (1, 1)"
    scalar = _NuvaroCore()
    scalar.add(["s"], 4.5)
    assert scalar._matrix.shape == (1, 1) and scalar.ids == ["s"]


class IdList(list):
    pass


@pytest.mark.parametrize("trained", [False, True])
@pytest.mark.parametrize("ids, vecs, error, text", [
    (("k",), [[1.0] * 4], TypeError, "Argument 'ids' has incorrect type (expected list, got tuple)"),
    (IdList(["k"]), [[1.0] * 4], TypeError, "Argument 'ids' has incorrect type (expected list, got IdList)"),
    (None, [[1.0] * 4], TypeError, "object of type 'NoneType' has no len()"),
    (None, "not a number", ValueError, None),
    ([], [], ValueError, "ids and vectors must be the same length: got 0 ids and 1 vectors"),
    (["k", "l"], [[1.0] * 4], ValueError, "ids and vectors must be the same length: got 2 ids and 1 vectors"),
    (["k"], np.zeros((2, 3, 4)), ValueError, "vectors must be 1D or 2D, got shape (2, 3, 4)"),
    (["k"], [[1.0, 2.0], [3.0]], ValueError, None),
    (["k", "l"], [[1.0] * 4, [1.0, 1.0, np.nan, 1.0]], Exception, None),
    (["k"], [[np.inf] * 4], Exception, None),
])
def test_add_refusals_change_nothing(index, vectors, trained, ids, vecs, error, text):
    idx = index if trained else _NuvaroCore()
    before = snapshot(idx, vectors) if trained else None
    with pytest.raises(error) as e:
        idx.add(ids, vecs)
    if text:
        assert str(e.value) == text
    if trained:
        assert_unchanged(idx, vectors, before)
    else:
        assert (idx.size, idx.is_trained, idx.ids, idx._params) == (0, False, [], None)


def test_add_of_another_width_changes_nothing(index, vectors):
    before = snapshot(index, vectors)
    with pytest.raises(ValueError) as e:
        index.add(["k", "l"], np.ones((2, 5)))
    assert str(e.value) == "vectors must have dimension 4 to match the index, got shape (2, 5)"
    assert_unchanged(index, vectors, before)


def test_add_reads_parallel_before_testing_ids(vectors):
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        _NuvaroCore().add(("a",), vectors[:1], Bad())


def test_add_keeps_a_list_of_its_own(vectors):
    given = list("abcde")
    idx = _NuvaroCore()
    idx.add(given, vectors[:5])
    assert idx.ids == given and idx.ids is not given
    given.append("z")
    more = ["f"]
    idx.add(more, vectors[5:6])
    more.append("y")
    assert idx.ids == list("abcdef")


def test_add_extends_the_live_id_list(index, vectors):
    live = index.ids
    index.add(["k", "l"], vectors[:2] + 1)
    assert index.ids is live and live == LETTERS + ["k", "l"]


def test_add_takes_back_coarse_rows_when_the_store_refuses(index, vectors, monkeypatch):
    before = snapshot(index, vectors)

    def refuse(*args, **kwargs):
        raise MemoryError("no room for codes")

    monkeypatch.setattr(_nuvaro_impl, "encode_dataset", refuse)
    with pytest.raises(MemoryError):
        index.add(["k", "l"], vectors[:2] + 1)
    monkeypatch.undo()
    assert_unchanged(index, vectors, before)
    index.add(["k"], vectors[:1] + 1)
    assert index.size == index.coreindex.matrix.rows == 11 and index.ids[-1] == "k"


@pytest.mark.parametrize("refused, change", [
    ("append", lambda idx, v: idx.add(["k"], v[:1] + 1)),
    ("delete_rows", lambda idx, v: idx.delete(["c"])),
], ids=["add", "delete"])
def test_a_change_the_coarse_stage_refuses_changes_nothing(monkeypatch, vectors, refused, change):
    def refuse(self, *args):
        raise MemoryError(f"the coarse stage refuses {refused}")

    monkeypatch.setattr(_nuvaro_impl, "_CoreIndex", type("Refusing", (core._CoreIndex,), {refused: refuse}))
    idx = _NuvaroCore(10)
    idx.add(LETTERS, vectors)
    before = snapshot(idx, vectors)
    with pytest.raises(MemoryError, match=f"refuses {refused}"):
        change(idx, vectors)
    assert_unchanged(idx, vectors, before)


def test_add_on_a_new_index_runs_the_subclass_fit(vectors):
    seen = []

    class Sub(_NuvaroCore):
        def fit(self, *args, **kwargs):
            seen.append((args, kwargs, list(self.ids)))
            super().fit(*args, **kwargs)

    idx = Sub()
    idx.add(list("abc"), vectors[:3].astype(np.float64).tolist(), parallel=1)
    ((batch, parallel, params), kwargs, ids_during), = seen
    assert kwargs == {} and parallel is True and params is None and ids_during == []
    assert batch.dtype == np.float32 and batch.flags.c_contiguous
    np.testing.assert_array_equal(batch, vectors[:3])
    assert idx.ids == list("abc") and idx.size == 3
    idx.add(["d"], vectors[3])
    assert len(seen) == 1 and idx.ids == list("abcd")

    class Idle(_NuvaroCore):
        def fit(self, *args):
            seen.append(args)

    idle = Idle()
    idle.add(["x"], vectors[0])
    assert seen[-1][1:] == (False, None)
    assert idle.ids == ["x"] and idle.size == 0 and not idle.is_trained


def test_subclass_is_trained_property_is_honoured(vectors, tmp_path):
    class Never(_NuvaroCore):
        @property
        def is_trained(self):
            return False

    idx = Never()
    idx.add(list("abc"), vectors[:3])
    idx.add(["x", "y"], vectors[3:5])
    assert idx.ids == ["x", "y"] and idx.size == 2
    with pytest.raises(RuntimeError, match="Cannot save an unfitted NuvaroEngine"):
        idx.save(str(tmp_path / "never"))


# ---------------------------------------------------------------------------
# Search
# ---------------------------------------------------------------------------


def test_one_query_gives_a_flat_list_and_a_batch_a_list_per_query(index, vectors):
    flat = index.search(vectors[2], 3)
    assert len(flat) == 3 and all(type(h) is SearchResult for h in flat)
    assert flat[0] == SearchResult(rank=0, id="c", score=1.0)
    assert [h.rank for h in flat] == [0, 1, 2]
    assert index.search(vectors[2:3], 3) == flat
    assert index.search(vectors[2].tolist(), 3) == flat
    batch = index.search(vectors[2:4].astype(np.float64), 3)
    assert len(batch) == 2 and batch[0] == flat and batch[1][0].id == "d"


def test_hits_follow_code_distances_and_scale(index, vectors, saved_meta):
    scale = saved_meta(index)["d_scale"]
    queries = vectors[:3] + 0.2
    ids, dist = index.search_raw(queries, 10)
    assert ids.dtype == np.int64 and dist.dtype == np.float64 and ids.shape == (3, 10)
    brute = code_distances(index, queries)
    for row in range(3):
        assert dist[row].tolist() == sorted(brute[row].astype(float).tolist())
        assert [brute[row, p] for p in ids[row]] == dist[row].tolist()
    hits = index.search(queries, 10)
    for row in range(3):
        assert [h.id for h in hits[row]] == [LETTERS[p] for p in ids[row]]
        assert [h.score for h in hits[row]] == pytest.approx(np.exp(-dist[row] / scale).tolist(), rel=1e-15)


def test_k_beyond_the_row_count_returns_every_row(vectors):
    idx = _NuvaroCore()
    idx.fit(vectors)
    hits = idx.search(vectors[0], 50)
    assert sorted(h.id for h in hits) == sorted(str(i) for i in range(10))
    scores = [h.score for h in hits]
    assert scores == sorted(scores, reverse=True)
    ids, dist = idx.search_raw(vectors[:2], 50)
    assert ids.shape == (2, 10)
    assert dist.tolist() == np.sort(code_distances(idx, vectors[:2]), axis=1).astype(float).tolist()


@pytest.mark.parametrize("field, k, override, depth, width", [
    (4, 3, None, 4, 3),
    (4, 3, 2, 3, 3),
    (4, 3, 100, 10, 3),
    (4, 7, None, 7, 7),
    (4, 3, 6.9, 6, 3),
    (4, 3, np.int64(5), 5, 3),
])
def test_depth_and_width_of_a_search(coarse_calls, vectors, field, k, override, depth, width):
    idx = _NuvaroCore(field)
    idx.fit(vectors)
    ids, _ = idx.search_raw(vectors[:2], k, n_candidates=override)
    assert coarse_calls == [("search_full", depth, None, False, False)]
    assert type(coarse_calls[0][1]) is int and ids.shape == (2, width)
    coarse_calls.clear()
    hits = idx.search(vectors[:2], k, parallel=True)
    assert coarse_calls == [("search_full", max(field, k), None, True, False)]
    assert [len(row) for row in hits] == [k, k]


def test_candidate_set_is_sorted_deduplicated_and_clipped(coarse_calls, vectors):
    idx = _NuvaroCore(4)
    idx.fit(vectors)
    ids, _ = idx.search_raw(vectors[:2], 3, candidates=[7, 3, 3, -1, 99])
    (name, depth, candidates, _, _), = coarse_calls
    assert (name, depth) == ("search_subset", 2)
    assert candidates.dtype == np.int64 and candidates.tolist() == [3, 7]
    assert ids.shape == (2, 2) and all(set(row) == {3, 7} for row in ids.tolist())
    hits = idx.search(vectors[:2], 3, candidates=np.array([7, 3, 3, -1, 99], np.int32))
    assert [sorted(h.id for h in row) for row in hits] == [["3", "7"], ["3", "7"]]


@pytest.mark.parametrize("candidates", [[], [-1, 10, 99], np.array([], np.int64)])
@pytest.mark.parametrize("k, width", [(0, 1), (3, 3), (50, 10)])
def test_empty_candidate_set_answers_without_either_stage(coarse_calls, vectors, candidates, k, width):
    idx = _NuvaroCore()
    idx.fit(vectors)
    ids, dist = idx.search_raw(vectors[:2], k, candidates=candidates, n_candidates="not an int")
    assert ids.dtype == np.int64 and dist.dtype == np.float64 and ids.shape == dist.shape == (2, width)
    assert (ids == -1).all() and (dist == FILL).all()
    assert idx.search(vectors[0], k, candidates=candidates) == []
    assert idx.search(vectors[:3], k, candidates=candidates) == [[], [], []]
    assert idx.search(np.ones(7), k, candidates=candidates) == []
    assert coarse_calls == []


def test_candidate_matrix_forms(coarse_calls, vectors):
    idx = _NuvaroCore(4)
    idx.fit(vectors)
    nested = [[1, 2, -1], [3, 4, 5]]
    ids, _ = idx.search_raw(vectors[:2], 5, candidates=nested)
    name, depth, candidates, _, _ = coarse_calls[-1]
    assert (name, depth) == ("search", 3)
    assert candidates.dtype == np.int32 and candidates.tolist() == nested
    assert ids.shape == (2, 3)
    assert set(ids[0].tolist()) == {1, 2, -1} and set(ids[1].tolist()) == {3, 4, 5}
    own = np.array(nested, np.int64)
    idx.search_raw(vectors[:2], 5, candidates=own)
    assert coarse_calls[-1][2] is own
    hits = idx.search(vectors[:2], 5, candidates=own)
    assert [[h.rank for h in row] for row in hits] == [[0, 1], [0, 1, 2]]
    assert sorted(h.id for h in hits[0]) == ["1", "2"]
    stray = np.array([[0, 99, -5, 3, 2**33 + 1]], np.int64)
    assert sorted(idx.search_raw(vectors[:1], 5, candidates=stray)[0][0].tolist()) == [-1, -1, -1, 0, 3]


def test_candidate_matrix_without_columns(index, vectors):
    empty = np.empty((2, 0), np.int64)
    assert index.search(vectors[:2], 3, candidates=empty) == [[], []]
    assert index.search(vectors[0], 3, candidates=[[]]) == []
    # Raw rows as for an empty set: every slot the empty one.
    ids, distances = index.search_raw(vectors[:2], 3, candidates=empty)
    assert ids.shape == distances.shape == (2, 3)
    assert (ids == -1).all() and (distances == 2147483647.0).all()
    assert [a.tolist() for a in index.search_raw(vectors[:2], 3, candidates=np.empty(0, np.int64))] == \
        [ids.tolist(), distances.tolist()]


@pytest.mark.parametrize("candidates, shape", [(5, "()"), (np.zeros((1, 1, 2), np.int64), "(1, 1, 2)")])
def test_candidates_must_be_one_or_two_dimensional(index, vectors, candidates, shape):
    for method in (index.search, index.search_raw):
        with pytest.raises(ValueError) as e:
            method(vectors[:1], 3, candidates=candidates)
        assert str(e.value) == "candidates must be 1D or 2D, got shape " + shape


@pytest.mark.parametrize("candidates", [None, [], [0], [[0, 1]]])
def test_unfitted_index_cannot_search(candidates):
    idx = _NuvaroCore()
    for method in (idx.search, idx.search_raw):
        with pytest.raises(RuntimeError) as e:
            method(np.ones(4), 3, candidates=candidates)
        assert str(e.value) == "Cannot search an unfitted index."


@pytest.mark.parametrize("query, shape", [
    (np.ones(5), "(1, 5)"), (np.ones((2, 3)), "(2, 3)"), (np.ones((2, 1, 4)), "(2, 1, 4)"),
])
def test_query_width_must_match_the_index(index, query, shape):
    for method in (index.search, index.search_raw):
        with pytest.raises(ValueError) as e:
            method(query, 3)
        assert str(e.value) == "query vectors must have dimension 4 to match the index, got shape " + shape


def test_order_of_checks(index):
    with pytest.raises(ValueError, match="^query vectors must have dimension"):
        index.search_raw(np.ones(5), 3, candidates=5)
    with pytest.raises(ValueError, match="^candidates must be 1D or 2D"):
        index.search(np.ones(5), 3, candidates=5)
    with pytest.raises(ValueError, match="^candidates must be 1D or 2D"):
        index.search(np.ones(4), 3, batch_size=0, candidates=5)
    fresh = _NuvaroCore()
    for method in (fresh.search, fresh.search_raw):
        with pytest.raises(TypeError, match="an integer is required"):
            method(np.ones(4), "3")
        with pytest.raises(ValueError):
            method("not a number", 3)


def test_zero_width_reaches_the_rerank_stage(index, vectors):
    for method in (index.search, index.search_raw):
        with pytest.raises(ValueError) as e:
            method(vectors[0], 0)
        assert str(e.value) == "k must be positive"
    index.delete(list(index.ids))
    assert index.is_trained
    for method in (index.search, index.search_raw):
        with pytest.raises(ValueError) as e:
            method(vectors[0], 3)
        assert str(e.value) == ("k must be positive: the index holds no rows (every document was deleted), and a "
                                "search returns at most as many hits as it holds rows")


@pytest.mark.parametrize("k, error", [("3", TypeError), (None, TypeError), (2**31, OverflowError)])
def test_k_must_convert_to_a_32_bit_integer(index, vectors, k, error):
    for method in (index.search, index.search_raw):
        with pytest.raises(error):
            method(vectors[0], k)


def test_k_is_truncated_toward_zero(index, vectors):
    assert len(index.search(vectors[0], 3.9)) == 3
    assert index.search_raw(vectors[:1], np.int64(2))[0].shape == (1, 2)


def test_depth_field_is_converted_when_a_search_uses_it(vectors):
    idx = _NuvaroCore("deep")
    idx.fit(vectors)
    for method in (idx.search, idx.search_raw):
        with pytest.raises(TypeError, match="an integer is required"):
            method(vectors[0], 3)
    assert idx.search_raw(vectors[:1], 3, n_candidates=5)[0].shape == (1, 3)
    with pytest.raises(OverflowError):
        idx.search_raw(vectors[:1], 3, n_candidates=2**40)


@pytest.mark.parametrize("batch_size, error", [(0, ValueError), (-1, ValueError), (2.5, TypeError), (True, TypeError)])
def test_batch_size_is_validated(index, vectors, batch_size, error):
    with pytest.raises(error, match="batch_size must be"):
        index.search(vectors[:2], 3, batch_size=batch_size)


def test_chunked_batches_give_the_same_hits(vectors):
    calls = []

    class Sub(_NuvaroCore):
        def search_raw(self, vectors, k, candidates=None, parallel=False, n_candidates=None):
            calls.append((np.array(vectors), k, None if candidates is None else np.array(candidates), n_candidates))
            return super().search_raw(vectors, k, candidates, parallel, n_candidates)

    idx = Sub(4)
    idx.add(LETTERS, vectors)
    queries = vectors[[1, 3, 5, 7, 9]] + 0.05
    matrix = np.array([[0, 1, 2, 3], [2, 3, 4, 5], [4, 5, 6, 7], [6, 7, 8, 9], [8, 9, 0, 1]], np.int64)
    for candidates in (None, [9, 1, 5, 3, 7, 0], matrix):
        calls.clear()
        whole = idx.search(queries, 30, candidates=candidates)
        assert len(calls) == 1 and calls[0][1] == 10 and calls[0][3] is None
        calls.clear()
        chunked = idx.search(queries, 30, False, 2, candidates)
        assert chunked == whole
        assert [c[0].shape[0] for c in calls] == [2, 2, 1]
        np.testing.assert_array_equal(np.vstack([c[0] for c in calls]), queries)
        if candidates is matrix:
            np.testing.assert_array_equal(np.vstack([c[2] for c in calls]), matrix)
        elif candidates is not None:
            assert all(c[2].tolist() == [0, 1, 3, 5, 7, 9] for c in calls)
        assert idx.search(queries, 30, parallel=True, batch_size=1000, candidates=candidates) == whole


@pytest.mark.parametrize("candidates, per_query", [(None, 8 * 10 + 48 * 2 + 16 * 4), ([0, 5, 9], 8 * 3 + 48 * 2 + 16 * 4)])
def test_chunk_width_comes_from_the_per_query_estimate(monkeypatch, vectors, candidates, per_query):
    rows = []

    class Sub(_NuvaroCore):
        def search_raw(self, vectors, k, candidates=None, parallel=False, n_candidates=None):
            rows.append(len(vectors))
            return super().search_raw(vectors, k, candidates, parallel, n_candidates)

    idx = Sub(10)
    idx.fit(vectors)
    monkeypatch.setattr(_batching, "AUTO_CHUNK_MIN_QUERIES", 0)
    monkeypatch.setattr(_batching, "MIN_SEARCH_BATCH", 1)
    for budget, chunks in ((2 * per_query, [2, 2, 2]), (2 * per_query - 1, [1] * 6)):
        monkeypatch.setattr(_batching, "MAX_SEARCH_BATCH_BYTES", budget)
        rows.clear()
        idx.search(vectors[:6], 2, candidates=candidates)
        assert rows == chunks


@pytest.mark.parametrize("result", [lambda r: list(r), lambda r: None, lambda r: iter(r)])
def test_search_needs_a_tuple_from_search_raw(vectors, result):
    class Sub(_NuvaroCore):
        def search_raw(self, *args, **kwargs):
            return result(super().search_raw(*args, **kwargs))

    idx = Sub()
    idx.fit(vectors)
    with pytest.raises(TypeError):
        idx.search(vectors[0], 2)


@pytest.mark.parametrize("answer, error", [
    (lambda rows: (rows, None, None), ValueError),
    (lambda rows: (rows,), ValueError),
    (lambda rows: 5, TypeError),
    (lambda rows: iter([rows, "ignored"]), None),
    (lambda rows: [rows, None], None),
])
def test_coarse_answer_must_unpack_into_two_items(monkeypatch, vectors, answer, error):
    class Odd(core._CoreIndex):
        def search_full(self, q, h, parallel, want_distances=True):
            rows, _ = super().search_full(q, h, parallel, want_distances=want_distances)
            return answer(rows)

    monkeypatch.setattr(_nuvaro_impl, "_CoreIndex", Odd)
    idx = _NuvaroCore(10)
    idx.fit(vectors)
    if error is None:
        assert idx.search_raw(vectors[2:3], 1)[0].tolist() == [[2]]
    else:
        with pytest.raises(error):
            idx.search_raw(vectors[:1], 2)


def test_batch_of_no_queries(index):
    assert index.search(np.empty((0, 4), np.float32), 3) == []
    ids, dist = index.search_raw(np.empty((0, 4)), 3)
    assert ids.shape == dist.shape == (0, 3)


# ---------------------------------------------------------------------------
# Update and delete
# ---------------------------------------------------------------------------


def test_update_replaces_rows_in_both_stages(coarse_calls, vectors, saved_meta):
    idx = _NuvaroCore(10)
    idx.add(LETTERS, vectors)
    meta = saved_meta(idx)
    before = idx._matrix.copy()
    new = np.array([[5.0, -5.0, 5.0, -5.0], [0.1, 0.2, 0.3, 0.4]])
    idx.update(ids=["c", "h"], vectors=new)
    expected = before.copy()
    expected[[2, 7]] = codes_of(new, idx._params.boundaries)
    np.testing.assert_array_equal(idx._matrix, expected)
    updates = [c for c in coarse_calls if c[0] == "update_vector"]
    assert [(c[1], type(c[1])) for c in updates] == [(2, int), (7, int)]
    np.testing.assert_array_equal(np.vstack([c[2] for c in updates]), new)
    assert idx.search(new[1], 1) == [SearchResult(rank=0, id="h", score=1.0)]
    assert saved_meta(idx) == meta | {"changed_since_training": 2}


@pytest.mark.parametrize("vector", [np.full(4, 9.0, np.float32), [9.0, 9.0, 9.0, 9.0]])
def test_update_with_one_flat_vector_changes_one_row(coarse_calls, vectors, vector):
    idx = _NuvaroCore(10)
    idx.add(LETTERS, vectors)
    before = idx._matrix.copy()
    idx.update(["d"], vector)
    expected = before.copy()
    expected[3] = codes_of(np.full(4, 9.0), idx._params.boundaries)[0]
    np.testing.assert_array_equal(idx._matrix, expected)
    updates = [c for c in coarse_calls if c[0] == "update_vector"]
    assert len(updates) == 1 and updates[0][1] == 3 and updates[0][2] is vector
    assert idx.search(vector, 1)[0].id == "d"


@pytest.mark.parametrize("ids, rows, shape", [
    (["a"], np.ones(5), "(1, 5)"),
    (["a"], [1.0], "(1, 1)"),
    (["a"], 2.0, "(1, 1)"),
    (["a"], np.ones((1, 3)), "(1, 3)"),
    (["a", "b"], np.ones((2, 2)), "(2, 2)"),
    (["a"], np.ones((1, 1, 4)), "(1, 1, 4)"),
])
def test_update_refuses_vectors_of_another_width(index, vectors, ids, rows, shape):
    before = snapshot(index, vectors)
    with pytest.raises(ValueError) as e:
        index.update(ids, rows)
    assert str(e.value) == "vectors must have dimension 4 to match the index, got shape " + shape
    assert_unchanged(index, vectors, before)


@pytest.mark.parametrize("ids, rows, error", [
    (["a", "zz"], lambda v: v[:2] + 1, KeyError),
    (["a", ("b", "c")], lambda v: v[:2] + 1, KeyError),
    (["a", None], lambda v: v[:2] + 1, KeyError),
    (["a", "b"], lambda v: np.vstack([v[0] + 1, np.full(4, np.nan)]), Exception),
    (["a", "b"], lambda v: [v[0] + 1, [np.inf, 0.0, 0.0, 0.0]], Exception),
    (["a", "b"], lambda v: [[str(x) for x in v[0] + 1], ["w", "x", "y", "z"]], ValueError),
    (["a", ["b"]], lambda v: v[:2] + 1, TypeError),
])
def test_update_checks_every_pair_before_writing(index, vectors, ids, rows, error):
    before = snapshot(index, vectors)
    with pytest.raises(error) as e:
        index.update(ids, rows(vectors))
    if error is KeyError:
        assert e.value.args == (ids[1],)
    assert_unchanged(index, vectors, before)


def test_update_pairs_ids_with_vectors(index, vectors):
    # Given its own quantisation, so that the edits below never train it again.
    index.fit(vectors, params=index._params)
    table = index._params.boundaries
    first, second = np.full(4, 1.5), np.full(4, -1.5)
    index.update(["a", "a"], [first, second])
    np.testing.assert_array_equal(index._matrix[0], codes_of(second, table)[0])
    before = index._matrix.copy()
    # Counts that differ are refused whole, as add refuses them: no pair is walked.
    for ids, rows in [(["b", "missing"], [first]), (["c"], [second, first])]:
        with pytest.raises(ValueError, match=f"^ids and vectors must be the same length: got {len(ids)} ids "
                                             f"and {len(rows)} vectors$"):
            index.update(ids, rows)
        np.testing.assert_array_equal(index._matrix, before)


def test_update_reaches_the_last_row_of_a_repeated_id(vectors):
    idx = _NuvaroCore()
    idx.add(["x", "y", "x"], vectors[:3])
    idx.fit(vectors[:3], params=idx._params)  # given, so that the update never trains it again
    before = idx._matrix.copy()
    idx.update(["x"], [vectors[5]])
    np.testing.assert_array_equal(idx._matrix[:2], before[:2])
    np.testing.assert_array_equal(idx._matrix[2], codes_of(vectors[5], idx._params.boundaries)[0])


def test_update_with_nothing_to_walk_and_argument_errors(index, vectors):
    before = snapshot(index, vectors)
    index.update([], np.empty((0, 4), np.float32))
    with pytest.raises(ValueError) as e:
        index.update([], [])
    assert str(e.value) == "vectors must have dimension 4 to match the index, got shape (1, 0)"
    with pytest.raises(TypeError) as e:
        index.update(("a",), vectors[:1])
    assert str(e.value) == "Argument 'ids' has incorrect type (expected list, got tuple)"
    with pytest.raises(TypeError):
        index.update(None, vectors[:1])
    assert_unchanged(index, vectors, before)
    fresh = _NuvaroCore()
    fresh.update([], [])
    with pytest.raises(KeyError) as e:
        fresh.update(["a"], [[1.0]])
    assert e.value.args == ("a",)


@pytest.mark.parametrize("vector", [[1.0], np.ones(5)])
def test_coarse_stage_refuses_a_vector_of_another_width(index, vectors, vector):
    before = snapshot(index, vectors)
    with pytest.raises(ValueError, match="must have dimension 4"):
        index.coreindex.update_vector(0, vector)
    assert_unchanged(index, vectors, before)


def test_delete_closes_up_rows_in_both_stages(index, vectors, saved_meta):
    meta = saved_meta(index)
    old_ids = index.ids
    codes = index._matrix.copy()
    index.delete(ids=["b", "b"])
    assert index.ids == list("acdefghij") and index.ids is not old_ids and old_ids == LETTERS
    np.testing.assert_array_equal(index._matrix, np.delete(codes, 1, 0))
    assert index.coreindex.matrix.rows == 9
    assert index.search(vectors[2], 1) == [SearchResult(rank=0, id="c", score=1.0)]
    assert index.search_raw(vectors[2], 1)[0].tolist() == [[1]]
    assert index.search_raw(vectors[2:3], 1, candidates=[1])[0].tolist() == [[1]]
    assert saved_meta(index) == meta | {"changed_since_training": 1}


@pytest.mark.parametrize("ids, error, missing", [
    (["a", "zz"], KeyError, {"zz"}),
    (["y", "zz", "a", "y"], KeyError, {"y", "zz"}),
    (["a", ["b"]], TypeError, None),
    (("a",), TypeError, None),
    (IdList(["a"]), TypeError, None),
    (None, TypeError, None),
])
def test_delete_refusals_change_nothing(index, vectors, ids, error, missing):
    before = snapshot(index, vectors)
    with pytest.raises(error) as e:
        index.delete(ids)
    if missing:
        text = message(e)
        assert text.startswith("IDs not in index: {")
        assert ast.literal_eval(text[len("IDs not in index: "):]) == missing
    if isinstance(ids, tuple):
        assert str(e.value) == "Argument 'ids' has incorrect type (expected list, got tuple)"
    assert_unchanged(index, vectors, before)


def test_delete_of_nothing_keeps_every_row(index, vectors):
    old = index.ids
    before = snapshot(index, vectors)
    index.delete([])
    assert index.ids == old and index.ids is not old
    assert_unchanged(index, vectors, before)


def test_delete_of_every_id(index, vectors, saved_meta, tmp_path):
    meta = saved_meta(index)
    index.delete(list(index.ids))
    assert index.ids == [] and index.size == 0 and index.is_trained
    assert index._matrix.shape == (0, 4) and index.coreindex.matrix.rows == 0
    target = tmp_path / "emptied"
    index.save(str(target))
    assert not (target / "ids.json").exists()
    assert np.load(target / "bytes" / "matrix.npy").shape == (0, 4)
    # Emptied, it trains on what it holds next.
    assert json.loads((target / "index_meta.json").read_text()) == meta | {"trained_on": 0}


def test_delete_keeps_ids_when_the_store_refuses(monkeypatch, index):
    class NoRoom:
        def __getattr__(self, name):
            return getattr(np, name)

        def ones(self, *args, **kwargs):
            raise MemoryError("no room for a row mask")

    codes = index._matrix
    monkeypatch.setattr(_nuvaro_impl, "np", NoRoom())
    with pytest.raises(MemoryError):
        index.delete(["c"])
    monkeypatch.undo()
    assert index.ids == LETTERS and index.size == 10 and index._matrix is codes


# ---------------------------------------------------------------------------
# Saved directory
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("depth", [None, 6, 6.0])
def test_round_trip_gives_identical_searches(tmp_path, vectors, depth, saved_meta):
    rng = np.random.default_rng(11)
    ids = [f"doc-α{i}" for i in range(30)]
    idx = _NuvaroCore(depth)
    idx.add(ids[:20], rng.normal(size=(20, 4)))
    idx.add(ids[20:], rng.normal(size=(10, 4)))
    idx.update([ids[3]], [vectors[0]])
    idx.save("saved", base_dir=str(tmp_path))
    loaded = _NuvaroCore.load(directory="saved", base_dir=str(tmp_path))
    assert type(loaded) is _NuvaroCore and loaded.ids == ids and loaded.size == 30
    np.testing.assert_array_equal(loaded._matrix, idx._matrix)
    np.testing.assert_array_equal(loaded._params.boundaries, idx._params.boundaries)
    np.testing.assert_array_equal(loaded.coreindex.medians, idx.coreindex.medians)
    assert saved_meta(loaded) == saved_meta(idx)
    queries = rng.normal(size=(12, 4)).astype(np.float32)
    for candidates in (None, [1, 4, 7, 10, 29], np.tile(np.arange(0, 30, 3), (12, 1))):
        for a, b in zip(loaded.search_raw(queries, 5, candidates), idx.search_raw(queries, 5, candidates)):
            np.testing.assert_array_equal(a, b)
        assert loaded.search(queries, 5, candidates=candidates) == idx.search(queries, 5, candidates=candidates)


def test_saved_directory_layout(tmp_path, vectors):
    ids = ["naïve", "b", "c", "d", "e", "f", "g", "h", "i", "j"]
    idx = _NuvaroCore(10)
    idx.add(ids, vectors)
    target = tmp_path / "deep" / "er"
    idx.save(str(target))
    # Ten rows are too few to train for good: their floats are kept to train on again.
    assert sorted(os.listdir(target)) == ["bytes", "config.json", "coreindex", "ids.json", "index_meta.json",
                                          "training.npy"]
    np.testing.assert_array_equal(np.load(target / "training.npy"), vectors)
    assert json.loads((target / "config.json").read_text()) == {"index_type": "nuvaro"}
    meta = json.loads((target / "index_meta.json").read_text())
    # With the training's schedule: trained on the ten rows, none changed since.
    assert meta | {"d_scale": None} == {"n_candidates": 10, "d_scale": None, "trained_on": 10,
                                         "changed_since_training": 0}
    assert meta["d_scale"] == pytest.approx(spread(idx._matrix), rel=1e-12)
    assert (target / "ids.json").read_bytes() == json.dumps(ids).encode("ascii")
    assert sorted(os.listdir(target / "bytes")) == ["boundaries.npy", "config.json", "matrix.npy"]
    assert json.loads((target / "bytes" / "config.json").read_text()) == {"index_type": "vectorstore"}
    codes = np.load(target / "bytes" / "matrix.npy")
    table = np.load(target / "bytes" / "boundaries.npy")
    assert codes.dtype == np.uint8 and table.dtype == np.float64 and table.shape == (4, 256)
    np.testing.assert_array_equal(codes, idx._matrix)
    np.testing.assert_array_equal(table, idx._params.boundaries)
    idx.delete(["b"])
    idx.save(str(target))
    assert json.loads((target / "ids.json").read_text()) == [i for i in ids if i != "b"]
    assert _NuvaroCore.load(str(target)).size == 9


def test_save_needs_a_trained_index(tmp_path):
    with pytest.raises(RuntimeError) as e:
        _NuvaroCore().save(str(tmp_path / "x"))
    assert str(e.value) == "Cannot save an unfitted NuvaroEngine \u2014 call fit() first."
    assert not (tmp_path / "x").exists()
    with pytest.raises(ValueError, match="directory"):
        _NuvaroCore().save(None)


class Name(str):
    pass


@pytest.mark.parametrize("directory, shown", [(Path("/tmp/x"), "PosixPath"), (Name("x"), "Name"), (b"x", "bytes")])
@pytest.mark.parametrize("call", [
    lambda idx, s, d: idx.save(d),
    lambda idx, s, d: idx.save(directory=d),
    lambda idx, s, d: _NuvaroCore.load(d),
    lambda idx, s, d: s.save(d),
    lambda idx, s, d: _VectorStore.load(d),
])
def test_directory_must_be_a_str(index, store, call, directory, shown):
    with pytest.raises(TypeError) as e:
        call(index, store, directory)
    assert str(e.value) == f"Argument 'directory' has incorrect type (expected str, got {shown})"


RECOMPUTED = object()


@pytest.mark.parametrize("meta, depth, scale", [
    ({"k_hamming": 3, "d_scale": 12.5}, 3, 12.5),
    ({"n_candidates": None, "k_hamming": 3, "d_scale": 12.5}, 5, 12.5),
    ({"n_candidates": 7, "k_hamming": 3}, 7, RECOMPUTED),
    ({"n_candidates": 7, "d_scale": None}, 7, RECOMPUTED),
    ({}, 5, RECOMPUTED),
])
def test_load_reads_depth_and_scale(tmp_path, vectors, saved_meta, meta, depth, scale):
    idx = _NuvaroCore()
    idx.add(LETTERS, vectors)
    idx.update(["a", "b"], vectors[[5, 6]])
    target = tmp_path / "s"
    idx.save(str(target))
    (target / "index_meta.json").write_text(json.dumps(meta))
    loaded_meta = saved_meta(_NuvaroCore.load(str(target)))
    assert loaded_meta["n_candidates"] == depth
    if scale is RECOMPUTED:
        assert loaded_meta["d_scale"] == pytest.approx(spread(idx._matrix), rel=1e-12, abs=0)
        assert loaded_meta["d_scale"] != saved_meta(idx)["d_scale"]
    else:
        assert loaded_meta["d_scale"] == scale


def test_load_of_an_emptied_index_resolves_depth_zero(tmp_path, index, saved_meta):
    index.delete(list(index.ids))
    target = tmp_path / "s"
    index.save(str(target))
    (target / "index_meta.json").write_text(json.dumps({"n_candidates": None, "d_scale": None}))
    loaded = _NuvaroCore.load(str(target))
    assert loaded.size == 0 and loaded.ids == [] and loaded.is_trained
    assert saved_meta(loaded) == {"n_candidates": 0, "d_scale": None, "trained_on": 0, "changed_since_training": 0}


def test_configuration_files_are_not_read_back(tmp_path, index, vectors):
    index.save(str(tmp_path))
    (tmp_path / "config.json").unlink()
    (tmp_path / "bytes" / "config.json").write_text(json.dumps({"index_type": "other"}))
    loaded = _NuvaroCore.load(str(tmp_path))
    assert loaded.search(vectors[:3], 4) == index.search(vectors[:3], 4)


def test_index_without_ids_reports_positions(tmp_path, index, vectors):
    index.save(str(tmp_path))
    (tmp_path / "ids.json").unlink()
    loaded = _NuvaroCore.load(str(tmp_path))
    assert loaded.ids == []
    hits = loaded.search(vectors[3], 4)
    ids, _ = loaded.search_raw(vectors[3], 4)
    assert hits[0].id == "3" and [h.id for h in hits] == [str(p) for p in ids[0]]
    with pytest.raises(KeyError):
        loaded.update(["3"], vectors[:1])


def test_save_without_ids_removes_an_earlier_id_file(tmp_path, index, vectors):
    first = tmp_path / "first"
    index.save(str(first))
    copy = tmp_path / "copy"
    shutil.copytree(first, copy)
    (copy / "ids.json").unlink()
    positions_only = _NuvaroCore.load(str(copy))
    positions_only.save(str(first))
    assert not (first / "ids.json").exists()
    reloaded = _NuvaroCore.load(str(first))
    assert reloaded.ids == [] and reloaded.search(vectors[3], 1)[0].id == "3"

    index.delete(list(index.ids))
    index.save(str(copy))
    index.save(str(first))
    assert not (first / "ids.json").exists()
    assert _NuvaroCore.load(str(first)).size == 0


def test_legacy_id_pickle_is_handed_on_and_never_read(tmp_path, index, monkeypatch):
    target = tmp_path / "legacy"
    index.save(str(target))
    (target / "ids.json").unlink()
    (target / "ids.pkl").write_bytes(b"\x80\x04 this is not a pickle")
    with pytest.raises(Exception, match="ids.pkl"):
        _NuvaroCore.load(str(target))
    seen = []
    monkeypatch.setattr(_nuvaro_impl, "reject_legacy_pickle", lambda directory, name: seen.append((directory, name)))
    assert _NuvaroCore.load(str(target)).ids == []
    assert _NuvaroCore.load("legacy", str(tmp_path)).size == 10
    assert seen == [(str(target), "ids.pkl"), ("legacy", "ids.pkl")]
    (target / "ids.json").write_text(json.dumps(LETTERS))
    assert _NuvaroCore.load(str(target)).ids == LETTERS and len(seen) == 2


@pytest.mark.parametrize("through_base_dir", [False, True])
def test_load_refuses_mismatched_stages(tmp_path, index, through_base_dir):
    target = tmp_path / "s"
    index.save(str(target))
    (target / "ids.json").unlink()
    np.save(target / "bytes" / "matrix.npy", np.load(target / "bytes" / "matrix.npy")[:9])
    args, shown = ((None, str(target)), "None") if through_base_dir else ((str(target),), str(target))
    with pytest.raises(ValueError) as e:
        _NuvaroCore.load(*args)
    assert str(e.value) == (f"Corrupted index at '{shown}': coreindex has 10 rows but bytes/matrix.npy "
                            "has 9 rows. Refusing to load a mismatched index.")


def test_load_refuses_an_id_list_of_another_length(tmp_path, index):
    index.save(str(tmp_path))
    (tmp_path / "ids.json").write_text(json.dumps(LETTERS[:9]))
    with pytest.raises(ValueError) as e:
        _NuvaroCore.load(str(tmp_path))
    assert str(tmp_path) in str(e.value) and "9" in str(e.value) and "10" in str(e.value)


def replace_coarse_stage_with_one_of_width_three(target):
    other = _NuvaroCore()
    other.fit(np.random.default_rng(2).normal(size=(10, 3)).astype(np.float32))
    other.save(str(target.parent / "other"))
    shutil.rmtree(target / "coreindex")
    shutil.copytree(target.parent / "other" / "coreindex", target / "coreindex")


def damage_json(relative, key, value):
    def damage(target):
        path = target / relative
        data = json.loads(path.read_text())
        data[key] = value
        path.write_text(json.dumps(data))
    return damage


def damage_boundaries(change):
    """Rewrites the saved boundary table after `change` edits it in place."""
    return rewrite_array("bytes/boundaries.npy", lambda table: (change(table), table)[1])


def link_to_device(relative):
    def damage(target):
        (target / relative).unlink()
        os.symlink("/dev/zero", target / relative)
    return damage


# What a load must refuse: malformed files, and values that would break a later search.
@pytest.mark.parametrize("corrupt", [
    lambda t: (t / "ids.json").write_text(json.dumps({"a": 1})),
    lambda t: (t / "ids.json").write_text(json.dumps([[i] for i in range(10)])),
    lambda t: (t / "ids.json").write_text(json.dumps(LETTERS[:9] + [{"j": 1}])),
    lambda t: (t / "ids.json").write_text(json.dumps("abcdefghij")),
    replace_coarse_stage_with_one_of_width_three,
    *[rewrite_array(f"bytes/{name}", damage) for name, damage in CORRUPT_FILES],
    pytest.param(damage_boundaries(lambda t: t.__setitem__((0, 0), np.nan)), id="nan-edge"),
    pytest.param(damage_boundaries(lambda t: t.__setitem__((1, 1), np.inf)), id="inf-edge"),
    pytest.param(damage_boundaries(lambda t: t.__setitem__((2, slice(None)), t[2, ::-1].copy())),
                 id="descending-edges"),
    pytest.param(damage_json("index_meta.json", "n_candidates", 0), id="depth-0"),
    pytest.param(damage_json("index_meta.json", "n_candidates", -5), id="depth-negative"),
    pytest.param(damage_json("index_meta.json", "n_candidates", 2**31), id="depth-2**31"),
    pytest.param(damage_json("index_meta.json", "n_candidates", float("nan")), id="depth-nan"),
    pytest.param(damage_json("index_meta.json", "n_candidates", 2.5), id="depth-fraction"),
    pytest.param(damage_json("index_meta.json", "d_scale", 1e-300), id="tiny-scale"),
    pytest.param(damage_json("coreindex/meta.json", "format", 2), id="format"),
    pytest.param(link_to_device("index_meta.json"), id="meta-device"),
    pytest.param(link_to_device("ids.json"), id="ids-device"),
    pytest.param(link_to_device("coreindex/meta.json"), id="coarse-meta-device"),
])
def test_load_refuses_a_corrupted_directory(tmp_path, index, corrupt):
    target = tmp_path / "s"
    index.save(str(target))
    corrupt(target)
    with pytest.raises(ValueError):
        _NuvaroCore.load(str(target))


@pytest.mark.parametrize("damage, error", [
    (lambda t: (t / "index_meta.json").unlink(), FileNotFoundError),
    (lambda t: (t / "index_meta.json").write_text("{not json"), json.JSONDecodeError),
    (lambda t: (t / "bytes" / "matrix.npy").unlink(), FileNotFoundError),
    (lambda t: (t / "bytes" / "boundaries.npy").unlink(), FileNotFoundError),
])
def test_load_of_an_incomplete_directory(tmp_path, index, damage, error):
    index.save(str(tmp_path))
    damage(tmp_path)
    with pytest.raises(error):
        _NuvaroCore.load(str(tmp_path))


def test_load_builds_the_calling_class_without_init(tmp_path, index, vectors, monkeypatch):
    class Sub(_NuvaroCore):
        def __init__(self, *args, **kwargs):
            raise AssertionError("init ran")

    class Coarse(core._CoreIndex):
        pass

    index.save(str(tmp_path))
    monkeypatch.setattr(_nuvaro_impl, "_CoreIndex", Coarse)
    loaded = Sub.load(str(tmp_path))
    assert type(loaded) is Sub and type(loaded.coreindex) is Coarse
    assert loaded.ids == LETTERS and loaded.search(vectors[4], 1)[0].id == "e"


def test_queries_and_candidates_in_any_layout_search_alike(index, vectors, relayout):
    queries = vectors[:4] * 1.5
    rows = np.tile(np.arange(6, dtype=np.int32), (4, 1))
    for call in (lambda q, c: index.search(q, 3, candidates=c),
                 lambda q, c: index.search_raw(q, 3, candidates=c)):
        expected = call(queries, None)
        assert repr(call(relayout(queries), None)) == repr(expected)
        assert repr(call(relayout(queries), relayout(np.arange(6)))) == repr(call(queries, np.arange(6)))
        assert repr(call(relayout(queries), relayout(rows))) == repr(call(queries, rows))


@pytest.mark.parametrize("n_candidates", [None, 64])
def test_every_popcount_kernel_gives_the_same_hits(n_candidates):
    """Each Hamming-scan kernel this CPU can run gives the portable kernel's hits, order
    and scores, with no candidates, a raw or prepared set of half or nearly all rows, and
    per-query rows, for one query and a batch."""
    rng = np.random.default_rng(3)
    centres = rng.normal(size=(12, 384)).astype(np.float32)
    x = (centres[rng.integers(0, 12, 3000)] + 0.6 * rng.normal(size=(3000, 384))).astype(np.float32)
    idx = _NuvaroCore(n_candidates=n_candidates)
    idx.add([f"r{i}" for i in range(len(x))], x)
    queries = x[rng.integers(0, len(x), 40)] + np.float32(0.1)
    half, most = (np.flatnonzero(rng.random(len(x)) < p) for p in (0.5, 0.9))
    sets = [None, half, most, core._PreparedCandidates(half), core._PreparedCandidates(most),
            rng.integers(0, len(x), (40, 200))]

    def answers():
        out = []
        for given in sets:
            rows = given[:1] if isinstance(given, np.ndarray) and given.ndim == 2 else given
            out.append(idx.search(queries[0], 10, candidates=rows))
            out.append(idx.search(queries, 10, candidates=given))
        return out

    try:
        core._force_popcount_kernel("portable")
        expected = answers()
        for kernel in core._popcount_kernels():
            core._force_popcount_kernel(kernel)
            assert answers() == expected, kernel
    finally:
        core._force_popcount_kernel(None)


def test_a_candidate_row_is_answered_alike_in_any_block_as_wide_as_k():
    """Codes of four levels per dimension, so many rows tie at each distance. A query's
    candidate row, once its block is at least k wide and the coarse depth covers every
    row it lists, is answered alike (ids, their order among ties, distances) whatever
    the block's width, the depth, the row's own order and repeats, and the other rows
    of its batch; with every Hamming-scan kernel."""
    rng = np.random.default_rng(11)
    x = rng.integers(0, 4, (3000, 6)).astype(np.float32)
    idx = _NuvaroCore()
    idx.add([str(i) for i in range(len(x))], x)
    queries = rng.integers(0, 4, (5, 6)).astype(np.float32)
    k, count = 50, 120
    rows = np.stack([rng.choice(len(x), count, replace=False) for _ in queries])
    # The same rows in another order, one listed twice, and the batch's other rows deeper.
    shuffled = rng.permuted(rows, axis=1)
    repeated = np.concatenate([shuffled, shuffled[:, :1]], axis=1)
    deeper = np.full((len(queries), 3 * count), -1, np.int64)
    deeper[:, :count] = shuffled
    deeper[1:, count:2 * count] = rng.integers(0, len(x), (len(queries) - 1, count))

    def answers(candidates, n_candidates):
        if candidates.shape[1] > count:  # the wider blocks also hold other queries' rows
            ids, distances = idx.search_raw(queries, k, candidates=candidates, n_candidates=n_candidates)
            return ids[:1], distances[:1]
        return idx.search_raw(queries[:1], k, candidates=candidates[:1], n_candidates=n_candidates)

    def padded(block, width):
        wide = np.full((len(block), width), -1, np.int64)
        wide[:, :block.shape[1]] = block
        return wide

    try:
        core._force_popcount_kernel("portable")
        expected_ids, expected_distances = answers(rows, count)
        assert (np.diff(expected_distances[0]) >= 0).all() and len(np.unique(expected_distances[0])) < k // 2
        for kernel in core._popcount_kernels():
            core._force_popcount_kernel(kernel)
            for block in (rows, shuffled, repeated, deeper, padded(rows, 1000)):
                for n_candidates in (count, 4 * count, 3000):
                    ids, distances = answers(block, n_candidates)
                    assert ids.shape == (1, k), (kernel, block.shape, n_candidates)
                    np.testing.assert_array_equal(ids, expected_ids, err_msg=f"{kernel} {block.shape} {n_candidates}")
                    np.testing.assert_array_equal(distances, expected_distances)
    finally:
        core._force_popcount_kernel(None)


def test_large_batch_gives_the_hits_of_its_queries_one_by_one():
    # Codes larger than the last-level cache of common servers, and enough queries
    # that the rerank reads them in storage order; each query alone reads its rows
    # one by one. Same rows, order and distances.
    rng = np.random.default_rng(47)
    base = rng.standard_normal((40_000, 1024), dtype=np.float32)
    idx = _NuvaroCore()
    idx.add([str(i) for i in range(len(base))], base)
    queries = base[:200] + np.float32(0.05) * rng.standard_normal((200, 1024), dtype=np.float32)
    for depth in (None, 1024):
        ids, distances = idx.search_raw(queries, 10, n_candidates=depth)
        for q in range(len(queries)):
            one_ids, one_distances = idx.search_raw(queries[q], 10, n_candidates=depth)
            np.testing.assert_array_equal(ids[q], one_ids[0])
            np.testing.assert_array_equal(distances[q], one_distances[0])


# ---------------------------------------------------------------------------
# Training again as the index grows
# ---------------------------------------------------------------------------

TRAINING_ROWS = _nuvaro_impl._TRAINING_ROWS


def rows_of(n, dim=8, seed=0):
    return np.random.default_rng(seed).normal(size=(n, dim)).astype(np.float32)


def names(start, stop):
    return [f"d{i}" for i in range(start, stop)]


def grow(idx, rows, first, batch, start=0):
    """Adds rows[start:] to `idx`: `first` of them in one add, then `batch` at a time."""
    stop = min(len(rows), start + first)
    idx.add(names(start, stop), rows[start:stop])
    while stop < len(rows):
        nxt = min(len(rows), stop + batch)
        idx.add(names(stop, nxt), rows[stop:nxt])
        stop = nxt
    return idx


def one_call(rows):
    idx = _NuvaroCore()
    idx.add(names(0, len(rows)), rows)
    return idx


def assert_same_training(idx, reference):
    np.testing.assert_array_equal(idx._matrix, reference._matrix)
    np.testing.assert_array_equal(idx._params.boundaries, reference._params.boundaries)
    np.testing.assert_array_equal(idx.coreindex.medians, reference.coreindex.medians)


def saved_files(idx, directory):
    idx.save(str(directory))
    return sorted(os.listdir(directory)), json.loads((directory / "index_meta.json").read_text())


@pytest.mark.parametrize("first, batch", [(1, 1), (1, 10), (10, 10), (100, 7)])
def test_an_index_filled_a_little_at_a_time_finds_each_document_first(first, batch):
    # Trained on its first add alone, every later row would be clipped into that add's
    # range: with one first vector all codes are 0 and the rerank ranks nothing.
    rows = rows_of(300)
    idx = grow(_NuvaroCore(), rows, first, batch)
    found, distances = idx.search_raw(rows, 1)
    np.testing.assert_array_equal(found[:, 0], np.arange(300))
    assert not distances.any()
    assert idx.ids == names(0, 300)


def test_crossing_the_training_size_trains_as_one_call_would():
    rows = rows_of(TRAINING_ROWS + 5, dim=4, seed=1)
    idx = _NuvaroCore()
    idx.add(["d0"], rows[0])
    grow(idx, rows, 0, 5000, start=1)
    assert_same_training(idx, one_call(rows))
    assert idx.ids == names(0, len(rows))


def test_a_first_add_of_enough_rows_trains_once_and_saves_as_before(tmp_path):
    rows = rows_of(TRAINING_ROWS, dim=4, seed=2)
    idx = one_call(rows)
    store = _VectorStore()
    store.fit(rows)
    np.testing.assert_array_equal(idx._matrix, store.matrix)
    table = idx._params.boundaries
    idx.add(["late"], np.full(4, 100.0))
    assert idx._params.boundaries is table and (idx._matrix[-1] == 255).all()
    listing, meta = saved_files(idx, tmp_path / "saved")
    assert listing == ["bytes", "config.json", "coreindex", "ids.json", "index_meta.json"]
    assert list(meta) == ["n_candidates", "d_scale"] and meta["n_candidates"] == 4096


def test_given_quantisation_is_never_trained_again(tmp_path, donor):
    idx = _NuvaroCore()
    idx.fit(rows_of(3, dim=4), params=donor._params)
    grow(idx, rows_of(200, dim=4, seed=3), 0, 50)
    np.testing.assert_array_equal(idx._params.boundaries, donor._params.boundaries)
    np.testing.assert_array_equal(idx.coreindex.medians, donor.coreindex.medians)
    idx.delete(list(idx.ids))
    idx.add(["x"], rows_of(1, dim=4, seed=4))
    np.testing.assert_array_equal(idx._params.boundaries, donor._params.boundaries)
    assert "training.npy" not in saved_files(idx, tmp_path / "saved")[0]


@pytest.mark.parametrize("refill", [40, TRAINING_ROWS])
def test_an_index_emptied_by_deletes_trains_on_what_it_holds_next(refill):
    for before in (rows_of(30, seed=5), rows_of(TRAINING_ROWS, seed=5) * 100):
        idx = one_call(before)
        idx.delete(list(idx.ids))
        rows = rows_of(refill, seed=6)
        idx.add(names(0, refill), rows)
        assert_same_training(idx, one_call(rows))


def test_updates_and_deletes_keep_the_rows_to_train_on_in_step():
    rows = rows_of(60, seed=7)
    idx = one_call(rows[:40])
    idx.update(["d3", "d17"], rows[40:42] * 3)
    idx.delete(["d0", "d5", "d39"])
    held = np.delete(rows[:40], [0, 5, 39], axis=0)
    held[[2, 15]] = rows[40:42] * 3
    idx.add(names(40, 60), rows[40:60] * 2)
    assert_same_training(idx, one_call(np.concatenate([held, rows[40:60] * 2])))


def test_a_save_before_enough_rows_trains_again_after_load(tmp_path):
    rows = rows_of(TRAINING_ROWS + 10, dim=4, seed=8)
    idx = grow(_NuvaroCore(), rows[:50], 1, 1)
    listing, meta = saved_files(idx, tmp_path / "small")
    assert "training.npy" in listing and meta["automatic_depth"] is True
    loaded = _NuvaroCore.load(str(tmp_path / "small"))
    loaded.add(names(50, 70), rows[50:70])
    assert saved_files(loaded, tmp_path / "again")[1]["n_candidates"] == 31  # follows the 70 rows
    assert_same_training(loaded, one_call(rows[:70]))
    loaded.add(names(70, len(rows)), rows[70:])
    reference = one_call(rows)
    assert_same_training(loaded, reference)
    queries = rows_of(20, dim=4, seed=9)
    assert loaded.search(queries, 5) == reference.search(queries, 5)
    assert "training.npy" not in saved_files(loaded, tmp_path / "small")[0]


def test_a_directory_without_training_rows_has_trained_for_good(tmp_path):
    # What every earlier save holds: the index appends from then on.
    idx = one_call(rows_of(20, dim=4))
    idx.save(str(tmp_path / "saved"))
    (tmp_path / "saved" / "training.npy").unlink()
    loaded = _NuvaroCore.load(str(tmp_path / "saved"))
    table = loaded._params.boundaries
    loaded.add(names(20, 120), rows_of(100, dim=4, seed=1) * 5)
    assert loaded._params.boundaries is table


@pytest.mark.parametrize("damage", [
    rewrite_array("training.npy", lambda a: a.astype(np.float64)),
    rewrite_array("training.npy", lambda a: a[:-1]),
    rewrite_array("training.npy", lambda a: a[:, :-1]),
    rewrite_array("training.npy", lambda a: np.where(a > 1, np.nan, a).astype(np.float32)),
])
def test_load_refuses_training_rows_that_do_not_match(tmp_path, damage):
    one_call(rows_of(20, dim=4)).save(str(tmp_path / "saved"))
    damage(tmp_path / "saved")
    with pytest.raises(ValueError, match="training.npy must hold finite float32 rows"):
        _NuvaroCore.load(str(tmp_path / "saved"))


def test_a_failed_training_again_changes_nothing(monkeypatch, tmp_path):
    rows = rows_of(40, seed=10)
    idx = one_call(rows[:20])
    before = snapshot(idx, rows)

    def refuse(*args):
        raise MemoryError("no room for a table")

    with monkeypatch.context() as patched:
        patched.setattr(_nuvaro_impl, "generate_numba", refuse)
        with pytest.raises(MemoryError):
            idx.add(names(20, 40), rows[20:])
    assert_unchanged(idx, rows, before)
    idx.add(names(20, 40), rows[20:])
    assert_same_training(idx, one_call(rows))
