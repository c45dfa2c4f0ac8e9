import numpy as np
import pytest

from nuvaro_engine.kernels import _batching, distance

FILL = 2147483647
KERNELS = [distance._search, distance._search_opt]


def reference(vectors, queries, k, cand):
    ids = np.full((len(queries), k), -1, np.int64)
    dists = np.full((len(queries), k), FILL, np.int64)
    for q in range(len(queries)):
        found = []
        for r in cand[q]:
            if 0 <= r < len(vectors):
                diff = vectors[r].astype(np.int64) - queries[q].astype(np.int64)
                found.append(int((diff * diff).sum()))
        found.sort()
        found = found[:k]
        dists[q, :len(found)] = found
    return dists


@pytest.fixture
def tied_codes():
    """One-dimensional codes whose squared distances to a zero query are chosen by hand."""
    v = np.zeros((14, 1), np.uint8)
    v[7], v[3], v[5] = 3, 2, 2          # distances 9, 4, 4
    return v


def test_namespace():
    assert {n for n in vars(distance) if not n.startswith("__")} == {
        "np", "_resolve_num_threads", "_search", "_search_shards", "_search_opt"}
    assert distance._resolve_num_threads is _batching.resolve_num_threads


@pytest.mark.parametrize("kernel, expected", [
    (distance._search, [5, 3, 7, -1, -1]),
    (distance._search_opt, [3, 5, 7, -1, -1]),
])
def test_tie_order_small(tied_codes, kernel, expected):
    ids, dists = kernel(tied_codes, np.zeros((1, 1), np.uint8), 5, np.array([[7, 3, 5]], np.int32), False)
    assert ids.tolist() == [expected]
    assert dists.tolist() == [[4, 4, 9, FILL, FILL]]
    assert ids.dtype == np.int32 and dists.dtype == np.int32


@pytest.mark.parametrize("kernel, expected", [
    (distance._search, [13, 11, 10]),
    (distance._search_opt, [13, 10, 11]),
])
def test_tie_order_at_boundary(kernel, expected):
    # rows 10, 11, 12 at squared distance 5 (codes (2, 1)), row 13 at 1
    v2 = np.zeros((14, 2), np.uint8)
    v2[10:13] = [2, 1]
    v2[13] = [1, 0]
    ids, dists = kernel(v2, np.zeros((1, 2), np.uint8), 3, np.array([[10, 11, 12, 13]], np.int32), False)
    assert ids.tolist() == [expected]
    assert dists.tolist() == [[1, 5, 5]]


@pytest.mark.parametrize("kernel", KERNELS)
def test_skipped_and_repeated_entries(kernel):
    rng = np.random.default_rng(0)
    v = rng.integers(0, 256, (20, 9), dtype=np.uint8)
    q = rng.integers(0, 256, (4, 9), dtype=np.uint8)
    cand = np.array([[3, -7, 5, 99, 3, -1],
                     [-1, -1, -1, -1, -1, -1],
                     [20, 21, -2, 100, 50, -100],
                     [0, 1, 2, 3, 4, 5]], np.int32)
    ids, dists = kernel(v, q, 8, cand, False)
    assert (dists == reference(v, q, 8, cand)).all()
    assert sorted(ids[0][:3].tolist()) == [3, 3, 5]
    assert (ids[1] == -1).all() and (ids[2] == -1).all() and (dists[2] == FILL).all()


@pytest.mark.parametrize("dim", [0, 1, 7, 16, 33, 100, 384, 769])
def test_random_against_reference_and_threads(dim):
    rng = np.random.default_rng(dim)
    v = rng.integers(0, 4, (300, dim), dtype=np.uint8)   # small alphabet: many ties
    q = rng.integers(0, 4, (17, dim), dtype=np.uint8)
    cand = rng.integers(-3, 320, (17, 40), dtype=np.int32)
    expected = reference(v, q, 10, cand)
    for kernel in KERNELS:
        serial = kernel(v, q, 10, cand, False)
        parallel = kernel(v, q, 10, cand, True)
        assert (serial[1] == expected).all()
        assert (serial[0] == parallel[0]).all() and (serial[1] == parallel[1]).all()
    # both selections keep the same distances
    assert (distance._search(v, q, 10, cand, 1)[1] == distance._search_opt(v, q, 10, cand, 0)[1]).all()


def test_read_only_inputs_and_none():
    v = np.arange(12, dtype=np.uint8).reshape(4, 3)
    q = v[:2].copy()
    cand = np.array([[0, 1], [2, 3]], np.int32)
    for arr in (v, q, cand):
        arr.setflags(write=False)
    ids, _ = distance._search(v, q, 1, cand, False)
    assert ids.tolist() == [[0], [2]]
    ids, dists = distance._search_opt(None, None, 3, None, False)
    assert ids.shape == dists.shape == (0, 3)


@pytest.mark.parametrize("args, exc, text", [
    ((np.zeros((2, 8), np.uint8), np.zeros((1, 4), np.uint8), 1, np.zeros((1, 1), np.int32)), ValueError,
     "dim mismatch: vectors has dim 8, queries has dim 4"),
    ((np.zeros((2, 4), np.uint8), np.zeros((2, 4), np.uint8), 1, np.zeros((1, 1), np.int32)), ValueError,
     "bm25 has 1 rows, expected 2 (one per query)"),
    ((None, None, 0, None), ValueError, "k must be positive"),
    ((None, None, -3, None), ValueError, "k must be positive"),
    ((None, None, 2**31, None), OverflowError, None),
    ((None, None, "3", None), TypeError, "an integer is required: k is a str"),
    ((None, None, 3, np.zeros((1, 1), np.int64)), ValueError, None),
    ((np.zeros((1, 1, 1), np.uint8), None, 3, None), ValueError, None),
    ((np.zeros((3, 2), np.uint8).T, None, 3, None), ValueError, None),
    ((np.zeros((3, 2), np.float32), None, 3, None), ValueError, None),
    (([[1]], None, 3, None), TypeError, None),
])
@pytest.mark.parametrize("kernel", KERNELS)
def test_refusals(kernel, args, exc, text):
    with pytest.raises(exc) as info:
        kernel(*args, False)
    if text:
        assert str(info.value) == text


def test_float_k_truncates_and_keywords():
    v = np.arange(6, dtype=np.uint8).reshape(3, 2)
    ids, _ = distance._search(vectors=v, queries=v[:1], k=2.9, bm25=np.array([[0, 1, 2]], np.int32),
                              parallel=False)
    assert ids.shape == (1, 2)
    with pytest.raises(TypeError):
        distance._search(v, v, 1, None, False, vectors=v)
    with pytest.raises(TypeError):
        distance._search(v, v, 1, None, paralel=False)


@pytest.mark.parametrize("kernel", KERNELS + [None])
def test_dimension_above_exact_limit_is_refused(kernel):
    v = np.zeros((1, 33026), np.uint8)
    with pytest.raises(ValueError, match="33026.*33025"):
        if kernel is None:
            distance._search_shards(v, np.zeros(1, np.int64), v, np.zeros((1, 1, 1), np.int32), 1)
        else:
            kernel(v, v, 1, np.zeros((1, 1), np.int32), False)
    ok = np.zeros((1, 33025), np.uint8)
    ok[0] = 255
    ids, dists = distance._search(ok, np.zeros((1, 33025), np.uint8), 1, np.zeros((1, 1), np.int32), False)
    assert dists[0, 0] == 33025 * 255 * 255


def test_rebound_thread_policy_is_used(monkeypatch):
    calls = []

    def policy(parallel, n):
        calls.append((parallel, n))
        return 3
    monkeypatch.setattr(distance, "_resolve_num_threads", policy)
    v = np.arange(30, dtype=np.uint8).reshape(10, 3)
    cand = np.tile(np.arange(10, dtype=np.int32), (10, 1))
    ids, _ = distance._search(v, v, 1, cand, 1)
    assert ids[:, 0].tolist() == list(range(10))
    assert calls == [(True, 10)]


@pytest.mark.parametrize("answer", [10**6, 2**40, 0])
@pytest.mark.parametrize("kernel", KERNELS + [None])
def test_rebound_thread_policy_answer_is_capped(monkeypatch, kernel, answer):
    # With k this wide, scratch sized by an uncapped answer would run to hundreds of gigabytes.
    k = 2**16
    rng = np.random.default_rng(6)
    v = rng.integers(0, 256, (40, 3), dtype=np.uint8)
    q = v[:2].copy()
    cand = rng.integers(0, 40, (2, 12), dtype=np.int32)

    def run():
        if kernel is None:
            return distance._search_shards(v, np.array([0, 20], np.int64), q, np.stack([cand, cand - 20]), k)
        return kernel(v, q, k, cand, True)
    expected = run()
    monkeypatch.setattr(distance, "_resolve_num_threads", lambda parallel, n: answer)
    ids, dists = run()
    assert (ids == expected[0]).all() and (dists == expected[1]).all()


# ---------------------------------------------------------------- sharded kernel

def test_shards_local_ids_and_list_end():
    rng = np.random.default_rng(1)
    all_bytes = rng.integers(0, 256, (200, 6), dtype=np.uint8)
    offsets = np.array([0, 100], np.int64)
    q = all_bytes[[3]].copy()
    cand = np.full((2, 1, 4), -1, np.int32)
    cand[0, 0, :3] = [4, -1, 2]
    cand[1, 0, :2] = [3, 3]
    ids, dists = distance._search_shards(all_bytes, offsets, q, cand, 3)
    assert ids.shape == (2, 1, 3)
    assert ids[0, 0].tolist() == [4, -1, -1]           # 2 is after the list end
    assert ids[1, 0].tolist() == [3, 3, -1]            # scored against row 103, reported as local 3
    d103 = int(((all_bytes[103].astype(int) - q[0].astype(int)) ** 2).sum())
    assert dists[1, 0].tolist() == [d103, d103, FILL]


def test_shards_out_of_range_rows_are_skipped_and_threads_agree():
    rng = np.random.default_rng(2)
    all_bytes = rng.integers(0, 3, (50, 5), dtype=np.uint8)
    offsets = np.array([0, 20, -5, 45], np.int64)
    q = rng.integers(0, 3, (9, 5), dtype=np.uint8)
    cand = rng.integers(0, 30, (4, 9, 12), dtype=np.int32)
    ids, dists = distance._search_shards(all_bytes, offsets, q, cand, 4)
    for s in range(4):
        for qi in range(9):
            listed = [lid for lid in cand[s, qi] if 0 <= offsets[s] + lid < 50]
            expected = sorted(int(((all_bytes[offsets[s] + lid].astype(int) - q[qi]) ** 2).sum())
                              for lid in listed)[:4]
            got = [d for d in dists[s, qi] if d != FILL]
            assert got == expected
    # compare with the plain heap kernel on each shard (same tie rules)
    for s in range(4):
        glob = np.where((offsets[s] + cand[s] >= 0) & (offsets[s] + cand[s] < 50), offsets[s] + cand[s], -1)
        pids, _ = distance._search(all_bytes, q, 4, glob.astype(np.int32), False)
        local = np.where(pids >= 0, pids - offsets[s], -1)
        assert (local == ids[s]).all()


@pytest.mark.parametrize("shape, vector_k, exc, text", [
    ((2, 1, 3), 0, ValueError, "vector_k must be positive"),
    ((3, 1, 3), 2, ValueError, "candidates_3d has 3 shards, expected 2 (len(shard_offsets))"),
    ((2, 4, 3), 2, ValueError, "candidates_3d has 4 query rows, expected 1"),
])
def test_shards_refusals(shape, vector_k, exc, text):
    with pytest.raises(exc) as info:
        distance._search_shards(np.zeros((5, 2), np.uint8), np.zeros(2, np.int64),
                                np.zeros((1, 2), np.uint8), np.zeros(shape, np.int32), vector_k)
    assert str(info.value) == text


def test_shards_conversion_and_shape_edges():
    b = np.zeros((5, 2), np.uint8)
    with pytest.raises(ValueError):
        distance._search_shards(b, np.zeros(2, np.int32), b[:1], np.zeros((2, 1, 1), np.int32), 1)
    with pytest.raises(ValueError):
        distance._search_shards(b, np.zeros(2, np.int64), b[:1], np.zeros((2, 1, 1), np.int64), 1)
    with pytest.raises(ValueError, match="dim mismatch: all_bytes has dim 2, queries has dim 3"):
        distance._search_shards(b, np.zeros(2, np.int64), np.zeros((1, 3), np.uint8),
                                np.zeros((2, 1, 1), np.int32), 1)
    ids, _ = distance._search_shards(b, np.zeros(2, np.int64), np.zeros((0, 2), np.uint8),
                                     np.zeros((2, 0, 3), np.int32), 2)
    assert ids.shape == (2, 0, 2)
    ids, _ = distance._search_shards(b, np.zeros(0, np.int64), b[:3], np.zeros((0, 3, 0), np.int32), 2)
    assert ids.shape == (0, 3, 2)


def test_shard_offset_that_would_overflow_is_refused():
    b = np.zeros((5, 2), np.uint8)
    with pytest.raises(ValueError, match="overflow"):
        distance._search_shards(b, np.array([2**63 - 10], np.int64), b[:1],
                                np.zeros((1, 1, 1), np.int32), 1)


# A code matrix larger than the last-level cache of common servers and a batch
# with several candidates per row, also per thread of a team: the kernels then
# rerank in storage order. Every query alone takes the per-query path; the rows
# must agree to the bit.
@pytest.fixture(scope="module")
def large_batch():
    rng = np.random.default_rng(47)
    n, dim = 48_000, 1024
    vectors = rng.integers(0, 3, (n, dim), dtype=np.uint8)      # small alphabet: ties
    queries = rng.integers(0, 3, (320, dim), dtype=np.uint8)
    cand = rng.integers(0, n, (320, 4096), dtype=np.int32)
    cand[:, ::97] = -1
    cand[::5, 3::101] = n + 3                                     # past the last row
    cand[::7, 5::89] = -(2**31)
    cand[:, 1::13] = cand[:, 0:1]                                 # repeats
    return vectors, queries, cand


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("parallel", [False, True])
def test_large_batch_matches_query_by_query(large_batch, kernel, parallel):
    vectors, queries, cand = large_batch
    ids, dists = kernel(vectors, queries, 10, cand, parallel)
    for q in range(len(queries)):
        one_ids, one_dists = kernel(vectors, queries[q:q + 1], 10, cand[q:q + 1], False)
        np.testing.assert_array_equal(ids[q], one_ids[0])
        np.testing.assert_array_equal(dists[q], one_dists[0])


# Each call has storage-order scratch of its own, whose mapping may be kept when the
# call ends and reused by any thread's next call: searches running at once on several
# threads, of different shapes, each get their own exact rows, and later calls of other
# shapes are not disturbed by a reused buffer.
@pytest.mark.parametrize("kernel", KERNELS)
def test_concurrent_large_batches_keep_their_own_scratch(large_batch, kernel):
    import threading

    vectors, queries, cand = large_batch
    shapes = [(slice(0, 320), 4096, False), (slice(0, 160), 2048, False),
              (slice(160, 320), 4096, True), (slice(40, 300), 3000, False)]
    expected = [kernel(vectors, queries[rows], 10, np.ascontiguousarray(cand[rows, :width]), parallel)
                for rows, width, parallel in shapes]
    start = threading.Barrier(len(shapes))
    results = [[] for _ in shapes]

    def run(i):
        rows, width, parallel = shapes[i]
        start.wait()
        for _ in range(3):
            results[i].append(kernel(vectors, queries[rows], 10,
                                     np.ascontiguousarray(cand[rows, :width]), parallel))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(shapes))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for want, got in zip(expected, results):
        assert len(got) == 3
        for ids, dists in got:
            np.testing.assert_array_equal(ids, want[0])
            np.testing.assert_array_equal(dists, want[1])
