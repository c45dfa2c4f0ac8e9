import threading

import numpy as np
import pytest

from nuvaro_engine.kernels import core
from nuvaro_engine.kernels.core import _CoreIndex, _PreparedCandidates


def bits(x, medians):
    return x > medians


def reference(index_data, medians, queries, depth, allowed=None):
    """Rows by (Hamming distance, row), from the float data and medians."""
    codes = bits(index_data, medians)
    qbits = bits(queries, medians)
    out = np.full((len(queries), depth), -1, np.int32)
    rows = np.arange(len(index_data)) if allowed is None else None
    for q in range(len(queries)):
        cand = rows if allowed is None else np.array(sorted(set(r for r in allowed[q] if 0 <= r < len(index_data))),
                                                     dtype=np.int64)
        if len(cand) == 0:
            continue
        dist = (codes[cand] != qbits[q]).sum(axis=1)
        order = np.lexsort((cand, dist))[:depth]
        out[q, :len(order)] = cand[order]
    return out


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    return rng.normal(size=(500, 70)).astype(np.float32)


# Sorted: the CPU's own choice comes first and is picked by timing, and every test
# worker must collect the same tests in the same order.
@pytest.fixture(params=sorted(core._popcount_kernels()))
def kernel(request):
    """Every Hamming-scan kernel this CPU can run, forced for the test and released after."""
    core._force_popcount_kernel(request.param)
    yield request.param
    core._force_popcount_kernel(None)


@pytest.fixture
def fitted(data):
    index = _CoreIndex()
    index.fit(data, False)
    return index


@pytest.mark.parametrize("rows", [1, 2, 5, 6, 101])
def test_medians_match_numpy(rows):
    rng = np.random.default_rng(rows)
    x = rng.integers(-3, 3, (rows, 9)).astype(np.float32) * np.float32(0.7)
    index = _CoreIndex()
    index.fit(x, True)
    expected = np.median(x, axis=0)
    assert index.medians.dtype == np.float32
    assert index.medians.tobytes() == expected.astype(np.float32).tobytes()
    assert index.matrix.rows == rows


def test_untrained_stage():
    index = _CoreIndex()
    assert index.medians is None and index.matrix.rows == 0
    with pytest.raises(RuntimeError):
        index.search_full(np.zeros((1, 3), np.float32), 1, False, want_distances=False)
    with pytest.raises(RuntimeError):
        index.append(np.zeros((1, 3), np.float32), False)


@pytest.mark.parametrize("depth", [0, 1, 7, 500, 600])
@pytest.mark.parametrize("parallel", [False, True])
def test_search_full_matches_reference(data, fitted, depth, parallel, kernel):
    queries = data[:9] + np.float32(0.3)
    rows, second = fitted.search_full(queries, depth, parallel, want_distances=False)
    assert rows.dtype == np.int32 and rows.flags.c_contiguous and rows.shape == (9, depth)
    assert second is None
    assert (rows == reference(data, fitted.medians, queries, depth)).all()


def test_search_subset_and_matrix(data, fitted, kernel):
    queries = data[10:14]
    subset = np.array([3, 9, 40, 41, 300, 499], np.int64)
    rows, _ = fitted.search_subset(queries, 4, subset, False, want_distances=False)
    assert (rows == reference(data, fitted.medians, queries, 4, [subset] * 4)).all()
    matrix = np.array([[5, 5, -1, 700, 2], [-1, -1, -1, -1, -1], [1, 2, 3, 4, 5], [499, 0, 499, 0, -9]])
    for form in (matrix.astype(np.int32), matrix.astype(np.int64), matrix.tolist()):
        rows, _ = fitted.search(queries, 3, form, True, want_distances=False)
        assert (rows == reference(data, fitted.medians, queries, 3, matrix)).all()
    assert rows[0].tolist()[:2] in ([2, 5], [5, 2]) and rows[0, 2] == -1
    assert (rows[1] == -1).all()


def test_kernel_hook_reports_and_refuses():
    kernels = core._popcount_kernels()
    assert kernels[0] == core._popcount_kernel() and kernels[-1] == "portable"
    assert set(core._cpu_flags()) <= {"popcnt", "avx2", "avx512f", "avx512bw", "avx512vbmi", "avx512vpopcntdq"}
    try:
        core._force_popcount_kernel(kernels[-1])
        assert core._popcount_kernel() == "portable"
        with pytest.raises(ValueError, match="unknown popcount kernel"):
            core._force_popcount_kernel("sse9")
        unsupported = {"avx512vpopcntdq", "avx512bw", "avx2", "popcnt"} - set(kernels)
        for name in unsupported:
            with pytest.raises(ValueError, match="can not run"):
                core._force_popcount_kernel(name)
        with pytest.raises(TypeError):
            core._force_popcount_kernel(2)
        assert core._popcount_kernel() == "portable"
    finally:
        core._force_popcount_kernel(None)
    assert core._popcount_kernel() == kernels[0]


def test_bad_search_input(data, fitted):
    q = data[:2]
    with pytest.raises(ValueError, match="2 rows, expected"):
        fitted.search(q[:1], 3, np.zeros((2, 3), np.int32), False, want_distances=False)
    with pytest.raises(ValueError):
        fitted.search_subset(q, 2, np.array([3, 1], np.int64), False, want_distances=False)
    with pytest.raises(ValueError):
        fitted.search_full(np.zeros((1, 69), np.float32), 2, False, want_distances=False)
    with pytest.raises(ValueError):
        fitted.search_full(q, -1, False, want_distances=False)
    empty, _ = fitted.search_full(np.zeros((0, 70), np.float32), 5, False, want_distances=False)
    assert empty.shape == (0, 5)


def test_train_from_params_reuses_medians(data, fitted):
    other = _CoreIndex()
    other._train_from_params(data[:50] * 3, fitted.medians, False)
    assert (other.medians == fitted.medians).all() and other.matrix.rows == 50
    with pytest.raises(ValueError):
        other._train_from_params(data[:50], fitted.medians[:5], False)


def test_mutations_keep_rows_aligned(data, fitted):
    fitted.append(data[:20] * 2, True)
    fitted.update_vector(3, data[7])
    fitted.delete_rows([0, 4, 510])
    expected = np.vstack([data, data[:20] * 2])
    expected[3] = data[7]
    expected = np.delete(expected, [0, 4, 510], axis=0)
    fresh = _CoreIndex()
    fresh._train_from_params(expected, fitted.medians, False)
    q = data[30:36]
    assert fitted.matrix.rows == len(expected)
    assert (fitted.search_full(q, 10, False, want_distances=False)[0] ==
            fresh.search_full(q, 10, False, want_distances=False)[0]).all()


@pytest.mark.parametrize("call, exc", [
    (lambda ix: ix.append(np.zeros((2, 69), np.float32), False), ValueError),
    (lambda ix: ix.append(np.zeros((2, 70)), False), ValueError),
    (lambda ix: ix.append(np.full((2, 70), np.nan, np.float32), False), ValueError),
    (lambda ix: ix.update_vector(2, np.zeros(69, np.float32)), ValueError),
    (lambda ix: ix.update_vector(2, np.zeros(1, np.float32)), ValueError),
    (lambda ix: ix.update_vector(500, np.zeros(70, np.float32)), IndexError),
    (lambda ix: ix.delete_rows([3, 3]), ValueError),
    (lambda ix: ix.delete_rows([500]), IndexError),
])
def test_refused_mutations_change_nothing(data, fitted, call, exc):
    before = fitted.search_full(data[:5], 20, False, want_distances=False)[0]
    with pytest.raises(exc):
        call(fitted)
    assert fitted.matrix.rows == 500
    assert (fitted.search_full(data[:5], 20, False, want_distances=False)[0] == before).all()


def test_save_load_round_trip(tmp_path, data, fitted):
    fitted.save(str(tmp_path / "coreindex"))
    fitted.save(str(tmp_path / "coreindex"))   # replacing an earlier save
    loaded = _CoreIndex.load(str(tmp_path / "coreindex"))
    assert loaded.matrix.rows == 500 and (loaded.medians == fitted.medians).all()
    assert (loaded.search_full(data[:4], 9, False, want_distances=False)[0] ==
            fitted.search_full(data[:4], 9, False, want_distances=False)[0]).all()


@pytest.mark.parametrize("damage", ["medians_dtype", "codes_shape", "meta_rows", "stray_bits"])
def test_load_refuses_corruption(tmp_path, fitted, damage):
    path = tmp_path / "coreindex"
    fitted.save(str(path))
    if damage == "medians_dtype":
        np.save(path / "medians.npy", np.load(path / "medians.npy").astype(np.float64))
    elif damage == "codes_shape":
        np.save(path / "codes.npy", np.load(path / "codes.npy")[:, :1])
    elif damage == "meta_rows":
        (path / "meta.json").write_text('{"format": 1, "dim": 70, "rows": 3}')
    else:
        codes = np.load(path / "codes.npy")
        codes[0, -1] |= np.uint64(1) << np.uint64(63)
        np.save(path / "codes.npy", codes)
    with pytest.raises(ValueError):
        _CoreIndex.load(str(path))


def test_search_on_snapshot_while_appending(data):
    index = _CoreIndex()
    index.fit(data, False)
    queries = np.repeat(data[:64], 8, axis=0)
    # Depth 1: each query's own row wins, and appended copies lose the tie by row order.
    expected = index.search_full(queries, 1, True, want_distances=False)[0]
    errors = []

    def searcher():
        for _ in range(20):
            rows, _ = index.search_full(queries, 1, True, want_distances=False)
            if not (rows == expected).all():
                errors.append("changed")
    thread = threading.Thread(target=searcher)
    thread.start()
    for _ in range(50):
        index.append(data[:10], False)
    thread.join()
    assert not errors and index.matrix.rows == 1000


def test_pickling_refused(fitted):
    import copy
    import pickle
    with pytest.raises(TypeError, match="no default __reduce__"):
        pickle.dumps(fitted)
    with pytest.raises(TypeError):
        copy.copy(fitted)


# ---------------------------------------------------------------- prepared candidate sets

def frozen(positions):
    """What a candidate store hands out: int64 over an immutable bytes buffer."""
    return np.frombuffer(np.asarray(positions, dtype=np.int64).tobytes(), dtype=np.int64)


def test_prepared_set_keeps_a_frozen_array_and_freezes_any_other():
    given = frozen([1, 4, 9])
    assert _PreparedCandidates(given).positions is given
    writable = np.array([2, 3, 8], dtype=np.int32)
    prepared = _PreparedCandidates(writable)
    writable[0] = 7  # the caller's own array changes; the prepared set does not
    for view in (prepared.positions, np.asarray(prepared)):
        assert view.dtype == np.int64 and view.tolist() == [2, 3, 8]
        with pytest.raises(ValueError):
            view.flags.writeable = True
    assert np.asarray(prepared, dtype=np.int32).dtype == np.int32
    assert np.array(prepared, copy=True).flags.writeable


@pytest.mark.parametrize("positions, error", [
    ([3, 1], ValueError),
    ([2, 2], ValueError),
    ([[1, 2]], ValueError),
    ([0.5, 1.5], TypeError),
    (["d1"], TypeError),
])
def test_prepared_set_refuses_what_is_not_a_strictly_ascending_set(positions, error):
    with pytest.raises(error):
        _PreparedCandidates(positions)


@pytest.fixture(scope="module")
def wide():
    """Enough rows that a set of most of them is searched over a mask of every row."""
    rng = np.random.default_rng(11)
    x = rng.normal(size=(3000, 100)).astype(np.float32)
    index = _CoreIndex()
    index.fit(x, False)
    return x, index


# Both sides of the choice between listing a set's rows and masking every row (a lone
# query 70 deep masks from 45 % of the span, a batch from 56 % to nearly every row), with the ends of the index and the rows on both sides of the first and
# last given.
@pytest.mark.parametrize("fraction", [0.0, 0.003, 0.1, 0.45, 0.9, 0.999, 1.0])
@pytest.mark.parametrize("n_queries", [1, 3, 40])
def test_prepared_and_listed_sets_give_the_reference_shortlists(wide, fraction, n_queries, kernel):
    x, index = wide
    rows = len(x)
    chosen = np.flatnonzero(np.random.default_rng(int(fraction * 1000)).random(rows) < fraction)
    queries = x[5:5 + n_queries] + np.float32(0.25)
    expected = reference(x, index.medians, queries, 70, [chosen] * n_queries)
    for given in (chosen, frozen(chosen), _PreparedCandidates(chosen),
                  _PreparedCandidates(np.concatenate([[-9, -1], chosen, [rows, rows + 4]]))):
        found, _ = index.search_subset(queries, 70, given, False, want_distances=False)
        assert (found == expected).all()
    if chosen.size >= 4:
        # The checked copy refuses a set that is not ascending, on either path (the ends,
        # which choose the path, stay in place).
        broken = chosen.copy()
        broken[[1, -2]] = broken[[-2, 1]]
        with pytest.raises(ValueError):
            index.search_subset(queries, 70, broken, False, want_distances=False)


# A set of every row from its first to its last is searched as that run of stored rows,
# prepared or not: the whole index, a span inside it, and one row.
@pytest.mark.parametrize("first, last", [(0, 2999), (417, 2603), (1500, 1500)])
@pytest.mark.parametrize("n_queries", [1, 40])
def test_runs_of_rows_give_the_reference_shortlists(wide, first, last, n_queries, kernel):
    x, index = wide
    run = np.arange(first, last + 1)
    queries = x[5:5 + n_queries] + np.float32(0.25)
    expected = reference(x, index.medians, queries, 70, [run] * n_queries)
    for given in (run, frozen(run), _PreparedCandidates(run),
                  _PreparedCandidates(np.concatenate([[-3], run, [len(x) + 2]]))):
        found, _ = index.search_subset(queries, 70, given, False, want_distances=False)
        assert (found == expected).all()


NOT_A_SET = "candidate set must be strictly ascending rows of the index"


def not_sets(rows):
    """Arrays whose ends lie in the index and that have room to be a set, so that only
    the pass over them can tell they are not one."""
    chosen = np.flatnonzero(np.random.default_rng(8).random(rows) < 0.6)
    swapped = chosen.copy()
    swapped[[3, -4]] = swapped[[-4, 3]]
    repeated = chosen.copy()
    repeated[len(chosen) // 2] = repeated[len(chosen) // 2 - 1]
    run = np.arange(100, 900)
    run_repeat = run.copy()
    run_repeat[400] = run_repeat[399]
    past_end = chosen.copy()
    past_end[len(chosen) // 2] = rows + 5
    negative = chosen.copy()
    negative[1] = -1
    return {"swapped": swapped, "repeated": repeated, "run with a repeat": run_repeat, "past the end inside":
            past_end, "negative inside": negative, "first past the end": np.array([rows, rows + 1]),
            "more entries than the span": np.array([4, 5, 5, 6])}


# The caller's array is checked in the pass its scan needs (a run of rows, a mask, a
# checked copy or the array read in place): each refuses what is not a set, for one query,
# a batch, shallow and deep.
@pytest.mark.parametrize("depth", [5, 70, 600])
@pytest.mark.parametrize("n_queries", [1, 40])
def test_caller_arrays_are_refused_unless_they_are_sets(wide, depth, n_queries, kernel):
    x, index = wide
    queries = x[7:7 + n_queries] + np.float32(0.2)
    for name, given in not_sets(len(x)).items():
        with pytest.raises(ValueError, match=NOT_A_SET):
            index.search_subset(queries, depth, given, False, want_distances=False)
        assert index._search_subset_if_set(queries, depth, given, False) is None, name
    for chosen in (np.arange(100, 900), np.arange(len(x)),
                   np.flatnonzero(np.random.default_rng(9).random(len(x)) < 0.6)):
        expected = reference(x, index.medians, queries, depth, [chosen] * n_queries)
        found, _ = index._search_subset_if_set(queries, depth, chosen, False)
        assert (found == expected).all()
        assert (index.search_subset(queries, depth, chosen, False, want_distances=False)[0] == expected).all()


def test_an_array_rewritten_during_searches_never_takes_a_search_outside_the_index(wide):
    """Another thread writes the caller's array while searches read it without the
    interpreter lock: rows past the end, negatives, descents. Each search returns rows of
    the index or refuses the array; none reads outside the codes."""
    x, index = wide
    rows = len(x)
    chosen = np.flatnonzero(np.random.default_rng(10).random(rows) < 0.7)
    given = chosen.copy()
    stop = threading.Event()

    def scribble():
        rng = np.random.default_rng(12)
        while not stop.is_set():
            at = rng.integers(1, len(given) - 1, 64)
            given[at] = rng.choice([-(2**62), -1, rows, 2**62, 0])
            given[at] = chosen[at]

    writer = threading.Thread(target=scribble)
    writer.start()
    try:
        for depth, n_queries in ((5, 1), (70, 1), (600, 1), (70, 40)):
            for _ in range(30):
                found = index._search_subset_if_set(x[:n_queries], depth, given, False)
                if found is not None:
                    assert ((found[0] >= -1) & (found[0] < rows)).all()
    finally:
        stop.set()
        writer.join()


def test_threads_sharing_a_new_prepared_set_build_its_mask_once_and_agree(wide):
    """Searches on several threads reach the set's mask first at the same time; one
    builds it and every search reads the same rows."""
    x, index = wide
    chosen = np.flatnonzero(np.random.default_rng(21).random(len(x)) < 0.8)
    expected = reference(x, index.medians, x[:1], 40, [chosen])
    for _ in range(5):
        prepared = _PreparedCandidates(chosen)
        found, errors = [], []
        start = threading.Barrier(6)

        def search():
            try:
                start.wait()
                found.append(index.search_subset(x[:1], 40, prepared, False, want_distances=False)[0])
            except Exception as error:  # reported below, with the thread's own failure
                errors.append(error)
        threads = [threading.Thread(target=search) for _ in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert not errors and len(found) == 6 and all((rows == expected).all() for rows in found)


def test_shortlists_kept_while_other_threads_search(wide):
    """A shortlist large enough to be a mapping of its own (here 100 queries x 1024)
    goes back to be reused when freed: arrays still held keep their rows while searches
    on other threads make and free theirs, and every thread's rows are the serial ones."""
    x, index = wide
    queries = [x[i * 100:(i + 1) * 100] for i in range(8)]
    expected = [index.search_full(q, 1024)[0].copy() for q in queries]
    assert expected[0].nbytes >= 256 << 10
    held, errors = [[] for _ in queries], []
    start = threading.Barrier(len(queries))

    def search(i):
        try:
            start.wait()
            for round_ in range(6):
                rows = index.search_full(queries[i], 1024)[0]
                if round_ % 2 == 0:
                    held[i].append(rows)  # the others are freed at once
                else:
                    assert (rows == expected[i]).all()
        except Exception as error:  # reported below, with the thread's own failure
            errors.append(error)
    threads = [threading.Thread(target=search, args=(i,)) for i in range(len(queries))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert all(len(rows) == 3 and all((r == want).all() for r in rows) for rows, want in zip(held, expected))
