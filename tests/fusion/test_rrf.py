import copy
import inspect
import pickle

import numpy as np
import pytest

from nuvaro_engine.fusion import rrf
from nuvaro_engine.fusion.rrf import ReciprocalRankFusion as RRF


def pair(ids):
    return (np.asarray(ids), None)


def as_lists(result):
    ids, scores = result
    return ids.tolist(), scores.tolist()


# ---------------------------------------------------------------- construction and settings

def test_defaults_are_plain_attributes():
    fusion = RRF()
    assert vars(fusion) == {"_k": 2, "_weights": None}
    assert fusion.config() == {"type": "rrf", "k": 2, "weights": None}


@pytest.mark.parametrize("args, k, weights", [
    ((0,), 0, None),
    ((2.9,), 2, None),
    ((True,), 1, None),
    ((np.int32(7), [1, 2]), 7, [1.0, 2.0]),
    ((3, [np.float32(0.5), False, -2]), 3, [0.5, 0.0, -2.0]),
])
def test_constructor_converts_numbers(args, k, weights):
    fusion = RRF(*args)
    assert type(fusion._k) is int and fusion._k == k
    assert fusion._weights == weights
    assert fusion._weights is None or all(type(w) is float for w in fusion._weights)


def test_constructor_copies_the_weights():
    given = [1, 2]
    fusion = RRF(weights=given)
    given.append(3)
    assert fusion._weights == [1.0, 2.0]


@pytest.mark.parametrize("kwargs, error, text", [
    ({"k": "3"}, TypeError, "Argument 'k' has incorrect type (expected int, got str)"),
    ({"k": None}, TypeError, "Argument 'k' has incorrect type (expected int, got NoneType)"),
    ({"k": -1}, ValueError, "k must be >= 0, got -1"),
    ({"k": -0.5}, None, None),  # truncates to 0
    ({"k": float("nan")}, ValueError, "cannot convert float NaN to integer"),
    ({"k": float("inf")}, OverflowError, "cannot convert float infinity to integer"),
    ({"weights": (1, 2)}, TypeError, "Argument 'weights' has incorrect type (expected list, got tuple)"),
    ({"weights": []}, ValueError, "weights must be None or a non-empty list"),
    ({"weights": [1.0, float("nan")]}, ValueError, "weights must be finite, got [1.0, nan]"),
    ({"weights": [float("-inf")]}, ValueError, "weights must be finite, got [-inf]"),
    ({"weights": ["1.0"]}, TypeError, "must be real number, not str"),
    ({"k": -1, "weights": (1,)}, TypeError, "expected list, got tuple"),  # types are checked first
])
def test_constructor_refusals(kwargs, error, text):
    if error is None:
        assert RRF(**kwargs)._k == 0
        return
    with pytest.raises(error) as caught:
        RRF(**kwargs)
    assert text in str(caught.value)


def test_a_list_subclass_is_refused():
    class Weights(list):
        pass

    with pytest.raises(TypeError, match=r"expected list, got Weights"):
        RRF(weights=Weights([1.0]))


@pytest.mark.parametrize("config, error, text", [
    ({}, ValueError, "not a ReciprocalRankFusion config: {}"),
    ({"type": "bm25", "k": 2}, ValueError, "not a ReciprocalRankFusion config: {'type': 'bm25', 'k': 2}"),
    ({"type": "rrf"}, KeyError, "'k'"),
    ({"type": "rrf", "k": 2}, KeyError, "'weights'"),
    ({"type": "rrf", "k": -3, "weights": None}, ValueError, "k must be >= 0, got -3"),
    ([("type", "rrf")], TypeError, "Argument 'config' has incorrect type (expected dict, got list)"),
])
def test_from_config_refusals(config, error, text):
    with pytest.raises(error) as caught:
        RRF.from_config(config)
    assert str(caught.value) == text


def test_from_config_round_trip_and_subclass():
    fusion = RRF.from_config({"type": "rrf", "k": 60, "weights": None, "extra": 1})
    assert vars(fusion) == {"_k": 60, "_weights": None}
    weighted = RRF(5, [0.25, 2])
    assert vars(RRF.from_config(weighted.config())) == vars(weighted)

    class Mine(RRF):
        pass

    assert type(Mine.from_config(weighted.config())) is Mine


def test_config_shares_the_weight_list():
    fusion = RRF(weights=[1.0, 2.0])
    fusion.config()["weights"].append(3.0)
    assert fusion._weights == [1.0, 2.0, 3.0]


def test_default_pickling_and_copying_keep_the_settings():
    fusion = RRF(4, [1.0, 0.5])
    for twin in (pickle.loads(pickle.dumps(fusion)), copy.deepcopy(fusion), copy.copy(fusion)):
        assert type(twin) is RRF and vars(twin) == vars(fusion)


@pytest.mark.parametrize("member, text", [
    (RRF, "(k=2, weights=None)"),
    (RRF.__call__, "(self, /, results, k)"),
    (RRF.fuse_batch, "(self, /, ids_a, ids_b, k, parallel=False)"),
    (RRF._compact, "(ids)"),
    (RRF.from_config, "(config)"),
    (RRF._fuse_two_numba, "(self, /, result_a, result_b, weights, k)"),
    (RRF._fuse_n_python, "(self, /, results, weights, k)"),
])
def test_declared_signatures(member, text):
    assert str(inspect.signature(member)) == text


def test_module_bindings_in_order():
    from nuvaro_engine.kernels import fusion

    names = [n for n in vars(rrf) if not n.startswith("__")]
    assert names == ["np", "_rrf_kernel", "_rrf_batch_kernel", "ReciprocalRankFusion"]
    assert rrf._rrf_kernel is fusion.merge and rrf._rrf_batch_kernel is fusion.merge_batch


# ---------------------------------------------------------------- weights per call

def test_weights_for():
    assert RRF()._weights_for(3) == [1.0, 1.0, 1.0]
    assert RRF()._weights_for(0) == [] and RRF()._weights_for(-2) == []
    fusion = RRF(weights=[0.3, 0.7])
    assert fusion._weights_for(1) == [1.0]
    assert fusion._weights_for(2) is fusion._weights
    with pytest.raises(ValueError) as caught:
        fusion._weights_for(3)
    assert str(caught.value) == ("ReciprocalRankFusion has 2 weight(s) but is fusing 3 result list(s); "
                                 "pass one weight per list")
    fusion._weights = (0.3, 0.7)
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        fusion._weights_for(2)


# ---------------------------------------------------------------- fusing one query

WORKED = [pair([7, 3, -1]), pair([3, 9])]


@pytest.mark.parametrize("lists", [WORKED, WORKED + [pair([])]])
def test_worked_example(lists):
    ids, scores = RRF()(lists, 5)
    assert ids.dtype == np.int64 and scores.dtype == np.float64
    assert ids.tolist() == [3, 7, 9, -1, -1]
    assert scores.tolist() == [1 / 4 + 1 / 3, 1 / 3, 1 / 4, 0.0, 0.0]


@pytest.mark.parametrize("lists, k, ids", [
    ([pair([5, 6]), pair([6, 5])], 2, [5, 6]),
    ([pair([5, 6]), pair([6, 5]), pair([])], 2, [5, 6]),
    # Three lists: equal sums in order of first appearance, list by list, then rank.
    ([pair([9, 1]), pair([2]), pair([1, 9])], 3, [9, 1, 2]),
    ([pair([1, 9]), pair([2]), pair([9, 1])], 3, [1, 9, 2]),
    ([pair([4]), pair([3]), pair([2, 4])], 3, [4, 3, 2]),
    ([pair([-1, -1]), pair([8, 9])], 3, [8, 9, -1]),
    ([pair([-1]), pair([-1])], 2, [-1, -1]),
    ([pair([1, 2, 3])], 0, []),
])
def test_tie_order_and_padding(lists, k, ids):
    assert RRF()(lists, k)[0].tolist() == ids


def test_first_list_all_padding_keeps_the_second_order():
    ids, scores = RRF(3, [2.0, 0.5])([pair([-1, -1]), pair([8, 9])], 3)
    assert ids.tolist() == [8, 9, -1] and scores.tolist() == [0.5 / 4, 0.5 / 5, 0.0]


def test_padding_in_the_middle_takes_no_rank_and_rows_read_as_one_list():
    fusion = RRF()
    assert as_lists(fusion([pair([4, -1, 5, -7]), pair([9])], 3)) == as_lists(fusion([pair([4, 5]), pair([9])], 3))
    one_row = fusion([pair([[4, 5, 6]]), pair([6]), pair([1])], 3)
    assert as_lists(one_row) == as_lists(fusion([pair([4, 5, 6]), pair([6]), pair([1])], 3))


def test_ids_of_any_number_type_are_taken_as_integers():
    ids, _ = RRF()([(np.array([1.9, 2.2, -1.0]), None), pair([]), (np.array([2], np.uint8), None)], 3)
    assert ids.tolist() == [2, 1, -1]
    assert RRF()([(np.array([3.7, 1.0]), None), (np.array([1]), None)], 2)[0].tolist() == [1, 3]


def test_one_list_keeps_its_order_whatever_the_weights():
    ids, scores = RRF(1, [0.1, 0.9])([pair([3, 1, 2])], 4)
    assert ids.tolist() == [3, 1, 2, -1] and scores.tolist() == [1 / 2, 1 / 3, 1 / 4, 0.0]


def test_weight_count_is_checked_before_fusing():
    with pytest.raises(ValueError, match="has 2 weight\\(s\\) but is fusing 3 result list\\(s\\)"):
        RRF(weights=[1.0, 2.0])([pair([1]), pair([2]), pair([3])], 3)


def test_weights_go_to_their_lists():
    # Text first: weight 0 is the first list's, weight 1 the second's.
    ids, scores = RRF(0, [3.0, 1.0])([pair([1]), pair([2])], 2)
    assert ids.tolist() == [1, 2] and scores.tolist() == [3.0, 1.0]
    # An id in both lists earns from both: 1st and 3rd beats 1st alone.
    assert RRF()([pair([5, 6, 7]), pair([8, 9, 5])], 1)[0].tolist() == [5]


def test_empty_results_give_empty_arrays():
    ids, scores = RRF()([], 10)
    assert ids.shape == scores.shape == (0,) and ids.dtype == np.int64 and scores.dtype == np.float64


def test_two_list_path_equals_the_n_list_path_bit_for_bit():
    rng = np.random.default_rng(1)
    fusion = RRF(3, [0.37, 1.91])
    for _ in range(200):
        a = rng.integers(-1, 25, rng.integers(0, 20))
        b = rng.integers(-1, 25, rng.integers(0, 20))
        two = fusion([(a, None), (b, None)], 12)
        many = fusion._fuse_n_python([(a, None), [b, None]], fusion._weights_for(2), 12)
        assert two[0].tolist() == many[0].tolist() and two[1].tobytes() == many[1].tobytes()


@pytest.mark.parametrize("call, error, text", [
    (lambda f: f((pair([1]),), 2), TypeError, "Argument 'results' has incorrect type (expected list, got tuple)"),
    (lambda f: f([pair([1])], "2"), TypeError, "Argument 'k' has incorrect type (expected int, got str)"),
    (lambda f: f("not a list", "2"), TypeError, "Argument 'k' has incorrect type"),  # k is converted first
    (lambda f: f([[np.array([1]), None], pair([2])], 2), TypeError, "Expected tuple, got list"),
    (lambda f: f([None, pair([2])], 2), TypeError,
     "Argument 'result_a' has incorrect type (expected tuple, got NoneType)"),
    (lambda f: f([(), pair([2])], 2), IndexError, "tuple index out of range"),
    (lambda f: f([pair([1]), pair([2]), (np.array([3]),)], 2), ValueError, "not enough values to unpack"),
    (lambda f: f([pair([1])], -1), ValueError, "negative dimensions are not allowed"),
    (lambda f: f([pair([1]), pair([2])], -1), ValueError, "top_k must be >= 0, got -1"),
    (lambda f: f._fuse_two_numba(pair([1]), pair([2]), [1.0], 2), IndexError, "list index out of range"),
    (lambda f: f._fuse_two_numba(pair([1]), pair([2]), None, 2), TypeError, "expected list, got NoneType"),
    (lambda f: f._fuse_n_python(pair([1]), [1.0], 2), TypeError, "expected list, got tuple"),
])
def test_call_refusals(call, error, text):
    with pytest.raises(error) as caught:
        call(RRF())
    assert text in str(caught.value)


def test_call_converts_k_and_extra_tuple_items_are_ignored():
    fusion = RRF()
    assert as_lists(fusion([pair([1, 2]), pair([2])], 2.7)) == as_lists(fusion([pair([1, 2]), pair([2])], 2))
    assert as_lists(fusion([(np.array([1, 2]),), (np.array([2]), None, "x")], 2)) == \
        as_lists(fusion([pair([1, 2]), pair([2])], 2))


def test_compact():
    kept = RRF._compact(np.array([[4, -1, 5], [-3, 6, -1]], dtype=np.int32))
    assert kept.dtype == np.int32 and kept.tolist() == [4, 5, 6]
    assert RRF._compact(np.array([3, -2, 1], dtype=np.int16)).dtype == np.int16
    assert RRF._compact([2.0, -1.0, 0.0]).tolist() == [2.0, 0.0]
    source = np.array([1, 2], dtype=np.int64)
    kept = RRF._compact(source)
    kept[0] = 9
    assert source[0] == 1  # a new array


# ---------------------------------------------------------------- overrides

def test_overrides_and_rebinding_take_part():
    class Reversed(RRF):
        @staticmethod
        def _compact(ids):
            return RRF._compact(ids)[::-1]

    assert Reversed()([pair([1, 2, 3])], 3)[0].tolist() == [3, 2, 1]
    assert Reversed()([pair([1, 2, 3]), pair([])], 3)[0].tolist() == [3, 2, 1]

    fusion = RRF()
    fusion._weights_for = lambda n: [0.0, 1.0]
    assert fusion([pair([1, 2]), pair([3])], 3)[0].tolist() == [3, 1, 2]

    class Listy(RRF):
        def _fuse_n_python(self, results, weights, k):
            return [np.zeros(k), np.zeros(k)]

    with pytest.raises(TypeError, match="^Expected tuple, got list$"):
        Listy()([pair([1])], 2)


@pytest.mark.parametrize("layout", [
    lambda x: x,
    lambda x: np.repeat(x, 2)[::2],
    lambda x: x[::-1].copy()[::-1],
    lambda x: x.reshape(1, -1),
    lambda x: np.concatenate([x, x[::-1]]).reshape(2, -1),
    lambda x: np.asfortranarray(np.concatenate([x, x[::-1]]).reshape(2, -1)),
    lambda x: x.astype(np.int32),
    lambda x: x.astype(">i8"),
], ids=["flat", "strided", "reversed", "one-row", "rows", "fortran-rows", "int32", "byteswapped"])
@pytest.mark.parametrize("k", [0, 3, 40])
def test_two_lists_fuse_as_the_kernel_fuses_their_compacted_rows(monkeypatch, layout, k):
    rng = np.random.default_rng(5)
    a, b = rng.integers(-1, 12, 14), rng.integers(-1, 12, 9)
    fusion = RRF(3, [0.6, 1.3])
    got = fusion([(layout(a), None), (layout(b), None)], k)
    seen, merge = [], rrf._rrf_kernel
    monkeypatch.setattr(rrf, "_rrf_kernel", lambda *args, **kw: seen.append(args) or merge(*args, **kw))
    expected = fusion([(layout(a), None), (layout(b), None)], k)
    assert seen  # the rebound kernel is what fused
    assert got[0].dtype == np.int64 and got[1].dtype == np.float64
    assert got[0].tolist() == expected[0].tolist() and got[1].tobytes() == expected[1].tobytes()


def test_a_step_rebound_from_another_object_runs_on_that_object():
    fusion, other = RRF(2), RRF(0, [2.0, 1.0])
    fusion._fuse_two_numba = other._fuse_two_numba
    lists = [pair([1, 2]), pair([2, 3])]
    assert as_lists(fusion(lists, 3)) == as_lists(other._fuse_two_numba(*lists, [1.0, 1.0], 3))
    assert as_lists(fusion(lists, 3)) != as_lists(RRF(2)(lists, 3))


def test_call_works_through_a_subclass_without_its_own_call():
    class Plain(RRF):
        pass

    assert as_lists(Plain()(WORKED, 5)) == as_lists(RRF()(WORKED, 5))


def test_k_is_read_from_the_instance():
    fusion = RRF()
    fusion._k = 0
    assert fusion([pair([4])], 1)[1].tolist() == [1.0]
    assert fusion([pair([4]), pair([])], 1)[1].tolist() == [1.0]


# ---------------------------------------------------------------- fuse_batch

@pytest.fixture
def batch():
    rng = np.random.default_rng(4)
    a = rng.integers(0, 50, (60, 12))
    b = rng.integers(0, 50, (60, 9))
    a[rng.random(a.shape) < 0.3] = -1
    b[:, 6:] = -1
    return a, b


@pytest.mark.parametrize("convert", [
    lambda x: x,
    lambda x: x.astype(np.int32),
    np.asfortranarray,
    lambda x: np.repeat(x, 2, axis=1)[:, ::2],
    lambda x: x.tolist(),
])
@pytest.mark.parametrize("parallel", [False, True])
def test_fuse_batch_rows_equal_the_per_query_path(batch, convert, parallel):
    a, b = batch
    fusion = RRF(2, [0.8, 1.7])
    ids, scores = fusion.fuse_batch(convert(a), convert(b), 7, parallel)
    assert ids.shape == scores.shape == (60, 7)
    for q in range(60):
        one = fusion([(a[q], "ignored"), (b[q], None)], 7)
        assert ids[q].tolist() == one[0].tolist() and scores[q].tobytes() == one[1].tobytes()


@pytest.fixture
def spy(monkeypatch):
    calls = []

    def kernel(a, b, **kw):
        calls.append((a, b, kw))
        return (np.zeros((len(a), kw["top_k"]), np.int64), np.zeros((len(a), kw["top_k"])))

    monkeypatch.setattr(rrf, "_rrf_batch_kernel", kernel)
    monkeypatch.setattr(rrf, "_rrf_kernel", kernel)
    return calls


def test_fuse_batch_hands_the_kernel_contiguous_int64_and_the_weights(spy):
    RRF(9).fuse_batch(np.asfortranarray(np.ones((3, 2), np.int32)), np.ones((3, 1), np.int64), 4.5, parallel=[1])
    a, b, kw = spy[0]
    assert a.dtype == np.int64 and a.flags.c_contiguous and b.flags.c_contiguous
    assert kw == dict(k=9, top_k=4, alpha_distance=1.0, alpha_bm25=1.0, parallel=True, skip_negative=True)
    RRF(weights=[0.2, 0.8]).fuse_batch(np.ones((1, 1)), np.ones((1, 1)), 1)
    assert (spy[1][2]["alpha_bm25"], spy[1][2]["alpha_distance"], spy[1][2]["parallel"]) == (0.2, 0.8, False)


def test_two_list_call_hands_the_kernel_compacted_rows_and_the_weights(spy):
    RRF(5, [3, 4])([pair([1, -1, 2]), pair([-1])], 6)
    a, b, kw = spy[0]
    assert a.tolist() == [[1, 2]] and a.dtype == np.int64 and b.shape == (1, 0)
    assert kw == dict(k=5, top_k=6, alpha_distance=4.0, alpha_bm25=3.0)


def test_fuse_batch_refusals(spy, monkeypatch):
    with pytest.raises(ValueError, match="has 3 weight\\(s\\) but is fusing 2"):
        RRF(weights=[1.0, 1.0, 1.0]).fuse_batch(np.ones((1, 1)), np.ones((1, 1)), 1)
    assert spy == []
    monkeypatch.setattr(rrf, "_rrf_batch_kernel", lambda *a, **kw: [1, 2])
    with pytest.raises(TypeError, match="^Expected tuple, got list$"):
        RRF().fuse_batch(np.ones((1, 1)), np.ones((1, 1)), 1)


def test_a_subclass_fuses_batches_as_the_base_does(batch):
    class Mine(RRF):
        pass

    a, b = batch
    assert as_lists(Mine().fuse_batch(a, b, 5)) == as_lists(RRF().fuse_batch(a, b, 5))
