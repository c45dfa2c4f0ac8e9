import numpy as np
import pytest

from nuvaro_engine.kernels import core, packing


def column(lo, hi):
    return np.array([[lo], [hi]], np.float32)


def test_namespace():
    names = {n for n in vars(packing) if not n.startswith("__")}
    assert names == {"np", "_require_finite", "generate_numpy", "generate_numba", "encode_dataset"}
    assert packing._require_finite is core._require_finite


def test_unit_column_edges_and_codes():
    table = packing.generate_numba(column(0.0, 255.0), 256)
    assert table.dtype == np.float64 and table.shape == (1, 256)
    assert table[0].tolist() == [float(i) for i in range(256)]
    values = np.array([[254.9], [255.0], [300.0], [-0.5], [-5.0]], np.float32)
    assert packing.encode_dataset(values, table).ravel().tolist() == [254, 255, 255, 0, 0]


def test_step_is_multiplication_by_rounded_reciprocal():
    table = packing.generate_numba(column(0.0, 4.125), 256)
    assert table[0, 1] == 0.016176470588235292
    assert table[0, -1] == 4.124999999999999


def test_maximum_can_encode_below_255():
    table = packing.generate_numba(column(0.0, 4.375), 256)
    assert packing.encode_dataset(np.array([[4.375]], np.float32), table)[0, 0] == 254


def test_constant_column_and_extremes():
    data = np.array([[3.0, 0.0], [3.0, 1.0]], np.float32)
    table = packing.generate_numba(data, 256)
    assert (table[0] == 3.0).all()
    probe = np.array([[7.0, 1e12], [3.0, -1e30]], np.float32)
    assert packing.encode_dataset(probe, table).tolist() == [[0, 255], [0, 0]]


def test_encoder_matches_scalar_definition_and_ignores_extra_entries():
    rng = np.random.default_rng(3)
    data = rng.normal(size=(257, 37)).astype(np.float32)
    table = packing.generate_numba(data, 256)
    lo = table[:, 0]
    step = table[:, 1] - table[:, 0]
    q = (data.astype(np.float64) - lo) / step
    expected = np.clip(np.trunc(np.nan_to_num(q, nan=0.0)), 0, 255).astype(np.uint8)
    codes = packing.encode_dataset(data, table)
    assert codes.dtype == np.uint8 and (codes == expected).all()
    bigger = np.vstack([table, np.full((3, 256), 9.0)])
    bigger[:, 2:] = -1.0
    for parallel in (True, False, None):
        assert (packing.encode_dataset(data, bigger, parallel) == codes).all()
    narrow = np.ascontiguousarray(table[:, :2])
    assert (packing.encode_dataset(data, narrow) == codes).all()


def test_read_only_inputs_accepted():
    data = np.arange(6, dtype=np.float32).reshape(3, 2)
    table = packing.generate_numba(data, 256)
    data.setflags(write=False)
    table.setflags(write=False)
    assert packing.encode_dataset(data, table).shape == (3, 2)
    assert packing.generate_numba(data, 256).shape == (2, 256)


@pytest.mark.parametrize("data, table, exc", [
    (np.zeros((2, 2), np.float64), np.zeros((2, 256)), ValueError),
    (np.zeros((2, 2), np.float32), np.zeros((2, 256), np.float32), ValueError),
    (np.asfortranarray(np.zeros((3, 2), np.float32)), np.zeros((2, 256)), ValueError),
    (np.zeros(2, np.float32), np.zeros((2, 256)), ValueError),
    ([[1.0]], np.zeros((1, 256)), TypeError),
    (np.zeros((2, 3), np.float32), np.zeros((2, 256)), ValueError),     # too few table rows
    (np.zeros((2, 2), np.float32), np.zeros((2, 1)), ValueError),       # too few table columns
    (np.zeros((2, 2), np.float32), None, ValueError),
])
def test_encode_refusals(data, table, exc):
    with pytest.raises(exc):
        packing.encode_dataset(data, table)


def test_encode_shapes_without_rows_or_columns():
    assert packing.encode_dataset(np.zeros((0, 3), np.float32), np.zeros((3, 2))).shape == (0, 3)
    assert packing.encode_dataset(np.zeros((4, 0), np.float32), None).shape == (4, 0)
    assert packing.encode_dataset(None, None).shape == (0, 0)


def test_non_finite_values_refused():
    table = packing.generate_numba(column(0.0, 1.0), 256)
    for bad in (np.nan, np.inf, -np.inf):
        with pytest.raises(ValueError, match="vectors"):
            packing.encode_dataset(np.array([[bad]], np.float32), table)
        with pytest.raises(ValueError):
            packing.generate_numba(np.array([[0.0], [bad]]), 256)


@pytest.mark.parametrize("bins, width", [(256, 256), (256.7, 256), (16, 16), (2, 2)])
def test_generate_numba_bins(bins, width):
    assert packing.generate_numba(np.ones((3, 4), np.float64), bins).shape == (4, width)


@pytest.mark.parametrize("bins, exc", [(1, ValueError), (0, ValueError), (-3, ValueError),
                                       ("x", TypeError), (2**31, OverflowError)])
def test_generate_numba_bad_bins(bins, exc):
    with pytest.raises(exc):
        packing.generate_numba(np.ones((3, 4), np.float32), bins)


def test_generate_numba_input_forms():
    assert packing.generate_numba(np.arange(6, dtype=np.int64).reshape(3, 2), 5)[1].tolist() == [1, 2, 3, 4, 5]
    with pytest.raises(IndexError):
        packing.generate_numba(np.ones(3, np.float32), 256)
    with pytest.raises(ValueError):
        packing.generate_numba(np.ones((2, 2, 2), np.float32), 256)
    with pytest.raises(ValueError):
        packing.generate_numba(np.zeros((0, 3), np.float32), 256)


def test_generate_numpy_matches_histogram_edges():
    data = np.random.default_rng(4).normal(size=(50, 3))
    table = packing.generate_numpy(data, 256)
    assert table.shape == (3, 255)
    assert (table[1] == np.histogram_bin_edges(data[:, 1], 254)).all()
    with pytest.raises(ValueError):
        packing.generate_numpy(data, 2)
    assert packing.generate_numpy(np.zeros((4, 0)), 2).shape == (0, 1)


@pytest.mark.parametrize("arr", [np.ones((3, 2)), np.zeros((4, 0))])
@pytest.mark.parametrize("bins", [1, 0, -2**31])
def test_both_generators_refuse_fewer_than_two_levels_alike(arr, bins):
    messages = []
    for generate in (packing.generate_numpy, packing.generate_numba):
        with pytest.raises(ValueError) as info:
            generate(arr, bins)
        messages.append(str(info.value))
    assert messages == [f"bins must be at least 2, got {bins}"] * 2


def test_require_finite_forms():
    arr = np.arange(4, dtype=np.float32).reshape(2, 2)
    out = core._require_finite(arr)
    assert out is arr
    assert core._require_finite(arr[:, ::-1], "vectors") is not None
    assert core._require_finite(None, "vectors") is None
    with pytest.raises(ValueError, match="queries"):
        core._require_finite(np.array([[1.0, np.inf]])[:, ::-1], "queries")
    with pytest.raises(TypeError):
        core._require_finite(np.array([["a"]]))
