import numpy as np
import pytest

from nuvaro_engine.kernels.fusion import _process_batch, merge, merge_batch


def rrf_row(lists, weights, c, top_k):
    """The fusion rule written plainly: sums from 0.0 in list order, stable sort."""
    scores = {}
    for ids, w in zip(lists, weights):
        for r, d in enumerate(int(x) for x in ids if x >= 0):
            scores[d] = scores.get(d, 0.0) + w / (c + r + 1)
    ranked = sorted(scores.items(), key=lambda item: item[1], reverse=True)[:top_k]
    ids = np.full(top_k, -1, np.int64)
    out = np.zeros(top_k, np.float64)
    ids[:len(ranked)] = [d for d, _ in ranked]
    out[:len(ranked)] = [s for _, s in ranked]
    return ids, out


def random_ids(rng, rows, width, high=40):
    ids = rng.integers(-2, high, (rows, width))
    ids[rng.random((rows, width)) < 0.2] = -1
    return ids


def fuse(kernel, a, b, **kw):
    settings = dict(k=2, top_k=6, alpha_distance=0.7, alpha_bm25=1.3)
    settings.update(kw)
    return kernel(a, b, **settings)


@pytest.mark.parametrize("widths", [(5, 7), (0, 4), (4, 0), (0, 0), (30, 1)])
def test_merge_rows_follow_the_rule_bit_for_bit(widths):
    rng = np.random.default_rng(sum(widths))
    a, b = random_ids(rng, 20, widths[0]), random_ids(rng, 20, widths[1])
    ids, scores = fuse(merge, a, b)
    assert ids.dtype == np.int64 and scores.dtype == np.float64 and ids.shape == scores.shape == (20, 6)
    for q in range(20):
        want_ids, want_scores = rrf_row([a[q], b[q]], [1.3, 0.7], 2, 6)
        assert ids[q].tolist() == want_ids.tolist()
        assert scores[q].tobytes() == want_scores.tobytes()


def test_merge_ties_and_padding():
    # Equal sums rank by first appearance: the first array in rank order, then new ids of
    # the second; a -1 in the middle takes no rank.
    ids, scores = merge(np.array([[5, -1, 6]]), np.array([[6, 5, 9]]), k=2, top_k=4, alpha_distance=1.0,
                        alpha_bm25=1.0)
    assert ids.tolist() == [[5, 6, 9, -1]]
    assert scores[0].tolist() == [1 / 3 + 1 / 4, 1 / 4 + 1 / 3, 1 / 5, 0.0]


def test_merge_reads_any_strides_and_integer_types():
    rng = np.random.default_rng(3)
    a, b = random_ids(rng, 12, 9), random_ids(rng, 12, 5)
    want = fuse(merge, a, b)
    views = [
        (np.asfortranarray(a), np.asfortranarray(b)),
        (np.ascontiguousarray(a[:, ::-1])[:, ::-1], b.astype(np.int32)),
        (np.repeat(a, 2, axis=1)[:, ::2], b.T.copy().T),
        (a.tolist(), b.astype(np.int16)),
        (a.astype(">i8"), b.astype(">i8")[::-1][::-1]),  # byte-swapped ids are converted, not misread
    ]
    for va, vb in views:
        got = fuse(merge, va, vb)
        assert isinstance(got, tuple)
        assert got[0].tolist() == want[0].tolist() and got[1].tobytes() == want[1].tobytes()


def test_merge_batch_rows_equal_merge_and_parallel_equals_serial():
    rng = np.random.default_rng(5)
    a, b = random_ids(rng, 700, 40, high=60), random_ids(rng, 700, 25, high=60)
    serial = fuse(merge_batch, a, b, top_k=20, skip_negative=True)
    parallel = fuse(merge_batch, a, b, top_k=20, parallel=True, skip_negative=True)
    assert np.array_equal(serial[0], parallel[0]) and serial[1].tobytes() == parallel[1].tobytes()
    for q in range(0, 700, 97):
        one = fuse(merge, a[q:q + 1], b[q:q + 1], top_k=20)
        assert one[0][0].tolist() == serial[0][q].tolist() and one[1][0].tobytes() == serial[1][q].tobytes()


def test_merge_batch_padding_can_keep_its_place():
    ids, scores = merge_batch(np.array([[5, -1, 6]]), np.zeros((1, 0), np.int64), k=0, top_k=3, alpha_distance=1.0,
                              alpha_bm25=1.0, parallel=False, skip_negative=False)
    assert ids.tolist() == [[5, 6, -1]] and scores.tolist() == [[1.0, 1 / 3, 0.0]]


@pytest.mark.parametrize("rows, top_k", [(0, 5), (3, 0), (0, 0)])
def test_empty_results_have_the_asked_shape(rows, top_k):
    for kernel in (merge, merge_batch):
        ids, scores = fuse(kernel, np.zeros((rows, 4), np.int64), np.zeros((rows, 2), np.int64), top_k=top_k)
        assert ids.shape == scores.shape == (rows, top_k)
        assert ids.dtype == np.int64 and scores.dtype == np.float64


I = np.int64


@pytest.mark.parametrize("kernel", [merge, merge_batch])
@pytest.mark.parametrize("a, b, kw, text", [
    (np.zeros((2, 3), I), np.zeros((3, 3), I), {}, "same number of rows, got 2 and 3"),
    (np.zeros(3, I), np.zeros((1, 3), I), {}, "ids_a must be a two-dimensional array, got shape (3,)"),
    (np.zeros((1, 3), I), np.zeros((1, 1, 3), I), {}, "ids_b must be a two-dimensional array, got shape (1, 1, 3)"),
    (np.zeros((1, 3), I), np.zeros((1, 3), I), {"top_k": -1}, "top_k must be >= 0, got -1"),
    (np.zeros((1, 3), I), np.zeros((1, 3), I), {"k": -2}, "k must be >= 0, got -2"),
    (np.full((1, 3), 1.5), np.zeros((1, 3), I), {}, "ids_a must hold integers, got dtype float64"),
])
def test_refusals(kernel, a, b, kw, text):
    with pytest.raises(ValueError) as caught:
        fuse(kernel, a, b, **kw)
    assert text in str(caught.value)


def test_the_two_integers_must_be_named():
    with pytest.raises(TypeError, match="missing required keyword-only argument: 'top_k'"):
        merge(np.zeros((1, 1), int), np.zeros((1, 1), int), k=2, alpha_distance=1.0, alpha_bm25=1.0)
    with pytest.raises(TypeError, match="takes exactly 2 positional arguments \\(4 given\\)"):
        merge(np.zeros((1, 1), int), np.zeros((1, 1), int), 2, 5)


# ---------------------------------------------------------------- _process_batch

def process_reference(vec_ids, vec_dist, text_ids, text_scores, starts, top_k, rrf_k, alpha_distance, alpha_bm25):
    """One global text ranking (normalised score, ties by shard then column) and one
    global vector ranking (distance ascending), fused text first."""
    shards, queries, _ = text_ids.shape
    out = []
    for q in range(queries):
        text = [(float(text_scores[s, q, j]), s, j, int(text_ids[s, q, j]) + int(starts[s]))
                for s in range(shards) for j in range(text_ids.shape[2]) if text_ids[s, q, j] != -1]
        top = max((t[0] for t in text), default=0.0)
        if top > 0:
            text = [(score / top, s, j, d) for score, s, j, d in text]
        text.sort(key=lambda t: (-t[0], t[1], t[2]))
        vector = [(float(vec_dist[s, q, j]), s, j, int(vec_ids[s, q, j]) + int(starts[s]))
                  for s in range(shards) for j in range(vec_ids.shape[2]) if vec_ids[s, q, j] != -1]
        vector.sort(key=lambda t: (t[0], t[1], t[2]))
        out.append(rrf_row([[t[3] for t in text], [v[3] for v in vector]], [alpha_bm25, alpha_distance], rrf_k,
                           top_k))
    return np.array([o[0] for o in out]).reshape(queries, top_k), np.array([o[1] for o in out]).reshape(queries, top_k)


def shard_blocks(rng, shards, queries, text_width, vector_width, size=30, ordered=True):
    """What the streaming index stacks: each shard's hits best first (or in any order),
    -1 and a fill value beyond."""
    text_ids = np.full((shards, queries, text_width), -1, np.int64)
    text_scores = np.zeros((shards, queries, text_width))
    vec_ids = np.full((shards, queries, vector_width), -1, np.int64)
    vec_dist = np.full((shards, queries, vector_width), 2147483648.0, np.float32)
    for s in range(shards):
        for q in range(queries):
            n = rng.integers(0, text_width + 1)
            text_ids[s, q, :n] = rng.choice(size, n, replace=False)
            scores = rng.integers(0, 6, n) / 2.0
            text_scores[s, q, :n] = np.sort(scores)[::-1] if ordered else scores
            m = rng.integers(0, vector_width + 1)
            vec_ids[s, q, :m] = rng.choice(size, m, replace=False)
            distances = rng.integers(0, 8, m).astype(np.float32)
            vec_dist[s, q, :m] = np.sort(distances) if ordered else distances
    return vec_ids, vec_dist, text_ids, text_scores


def process(vec_ids, vec_dist, text_ids, text_scores, starts, **kw):
    settings = dict(top_k=7, rrf_k=2, alpha_distance=0.6, alpha_bm25=0.4)
    settings.update(kw)
    return _process_batch(vec_ids, vec_dist, text_ids, text_scores, starts, **settings)


def test_process_batch_with_one_shard_equals_merge_with_the_offset():
    rng = np.random.default_rng(9)
    vec_ids, vec_dist, text_ids, text_scores = shard_blocks(rng, 1, 40, 8, 5)
    ids, scores = process(vec_ids, vec_dist, text_ids, text_scores, np.array([100]))
    offset = lambda block: np.where(block[0] >= 0, block[0] + 100, -1)
    want = merge(offset(text_ids), offset(vec_ids), k=2, top_k=7, alpha_distance=0.6, alpha_bm25=0.4)
    assert ids.tolist() == want[0].tolist() and scores.tobytes() == want[1].tobytes()


@pytest.mark.parametrize("shards, ordered", [(2, True), (5, True), (5, False)])
def test_process_batch_fuses_all_shards_in_one_global_pass(shards, ordered):
    rng = np.random.default_rng(shards)
    blocks = shard_blocks(rng, shards, 25, 6, 4, ordered=ordered)
    starts = np.arange(shards) * 30
    got = process(*blocks, starts)
    want = process_reference(*blocks, starts, top_k=7, rrf_k=2, alpha_distance=0.6, alpha_bm25=0.4)
    assert isinstance(got, tuple)
    assert got[0].tolist() == want[0].tolist() and got[1].tobytes() == want[1].tobytes()


def test_process_batch_ignores_empty_slots_whatever_they_hold():
    # Shard 1 matched no term: its hits score 0 and rank after shard 0's match; an empty
    # slot with a huge score or a tiny distance changes nothing.
    text_ids = np.array([[[4, -1]], [[0, -1]]])
    text_scores = np.array([[[3.0, 1e9]], [[0.0, 1e9]]])
    vec_ids = np.array([[[-1]], [[-1]]])
    vec_dist = np.zeros((2, 1, 1), np.float32)
    ids, scores = process(vec_ids, vec_dist, text_ids, text_scores, np.array([0, 10]), top_k=3, rrf_k=0,
                          alpha_bm25=1.0)
    assert ids.tolist() == [[4, 10, -1]] and scores.tolist() == [[1.0, 0.5, 0.0]]


@pytest.mark.parametrize("change, text", [
    (lambda b: b.update(starts=np.array([0])), "starts must hold one position per shard: got 1 for 2 shards"),
    (lambda b: b.update(vec_dist=np.zeros((2, 3, 5), np.float32)), "vec_ids and vec_dist must have the same shape"),
    (lambda b: b.update(text_scores=np.zeros((2, 3))), "text_scores must be a three-dimensional"),
    (lambda b: b.update(vec_ids=np.zeros((2, 4, 4), np.int64), vec_dist=np.zeros((2, 4, 4), np.float32)),
     "vec_ids and text_ids must have the same shards and queries"),
    (lambda b: b.update(top_k=-1), "top_k must be >= 0, got -1"),
    (lambda b: b.update(rrf_k=-1), "rrf_k must be >= 0, got -1"),
])
def test_process_batch_refusals(change, text):
    args = dict(vec_ids=np.zeros((2, 3, 4), np.int64), vec_dist=np.zeros((2, 3, 4), np.float32),
                text_ids=np.zeros((2, 3, 6), np.int64), text_scores=np.zeros((2, 3, 6)), starts=np.array([0, 5]),
                top_k=3, rrf_k=2, alpha_distance=1.0, alpha_bm25=1.0)
    change(args)
    with pytest.raises(ValueError) as caught:
        _process_batch(**args)
    assert text in str(caught.value)
