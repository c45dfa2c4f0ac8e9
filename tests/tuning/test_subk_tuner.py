"""nuvaro_engine.tuning._subk_tuner: model files, predictions, the caching tuner and the
per-process lookup of shipped models, on small synthetic models made here."""

import copy
import gc
import importlib.resources
import math
import pickle
import threading
import weakref

import numpy as np
import pytest

from nuvaro_engine._types import PredictionResult
from nuvaro_engine.tuning import _subk_tuner as st
from nuvaro_engine.tuning._subk_tuner import SubkTuner, TunedModel, default_tuner

RECALL_CODES = np.array([0.5, 0.7, 0.9, 0.95]) * 65535
# Log marginal value per depth node over [-20, 0]: peak at depth 10, then linear in log depth.
VALUE_CODES = np.array([40000, 60000, 50000, 40000], dtype=np.uint16)


def value_of(code):
    return code * 20.0 / 65535.0 - 20.0


def price_for_depth(depth):
    """The price at which the depth search of the standard model lands on `depth`."""
    t = (math.log(depth) - math.log(10)) / (math.log(1000) - math.log(10))
    return math.exp(value_of(60000) + t * (value_of(40000) - value_of(60000)))


def arrays(corpus=(1000, 10000), cutoffs=(10, 100), depths=(1, 10, 100, 1000), **changes):
    """A model dictionary: recall 0.5/0.7/0.9/0.95 along depth, deep-end recall 0.96..0.99
    and recall at the cutoff 0.6..0.75 per node, deep end 1000 then 4000."""
    nc, nk, nd = len(corpus), len(cutoffs), len(depths)
    recall = np.resize(np.interp(np.arange(nd), np.arange(4), RECALL_CODES).round(), (nc, nk, nd))
    values = np.resize(np.interp(np.arange(nd), np.arange(4), VALUE_CODES).round(), (nc, nk, nd))
    data = {
        "corpus_size": np.array(corpus),
        "cutoff": np.array(cutoffs),
        "depth": np.array(depths),
        "recall": recall.astype(np.uint16),
        "recall_range": np.array([0.0, 1.0]),
        "recall_at_deep_end": np.linspace(0.96, 0.99, nc * nk).reshape(nc, nk).astype(np.float32),
        "recall_at_cutoff": np.linspace(0.6, 0.75, nc * nk).reshape(nc, nk).astype(np.float32),
        "recall_needs_corpus": np.full(nk, 1000),
        "log_value_per_candidate": values.astype(np.uint16),
        "log_value_range": np.array([-20.0, 0.0]),
        "deepest_depth": np.geomspace(1000, 4000, nc),
        "vector_k": np.array(cutoffs) * 2,
        "price": np.array([price_for_depth(30), price_for_depth(300), 0.0]),
        "speed_preference": np.array(["fast", "balanced", "accurate"]),
    }
    data.update(changes)
    return data


@pytest.fixture
def model():
    return TunedModel(arrays())


@pytest.fixture
def model_file(tmp_path):
    path = tmp_path / "model.npz"
    np.savez(path, **arrays())
    return path


# ---------------------------------------------------------------- construction


def test_axes_of_two_three_and_four_nodes_build_and_names_keep_file_order():
    m = TunedModel(arrays(corpus=(1000, 10000), cutoffs=(1, 10, 100), depths=(1, 10, 100, 1000),
                          speed_preference=np.array(["b", "a", "c"])))
    assert m.speed_preferences == ["b", "a", "c"]
    assert all(type(name) is str for name in m.speed_preferences)
    assert isinstance(m.predict_one(5000, 10, "a"), PredictionResult)


@pytest.mark.parametrize("changes", [
    {"corpus_size": np.array([1000])},
    {"cutoff": 10},
    {"depth": np.array([5]), "corpus_size": np.arange(1, 50), "cutoff": np.arange(1, 50)},
])
def test_an_axis_of_one_node_is_refused(changes):
    with pytest.raises(ValueError, match="^a tuned model needs at least two nodes on every axis$"):
        TunedModel(arrays(**changes))


def test_keys_are_read_in_file_order():
    data = arrays(cutoff=np.array([7]))  # also too short, but the missing key comes first
    del data["depth"]
    with pytest.raises(KeyError) as e:
        TunedModel(data)
    assert e.value.args == ("depth",)
    data = arrays()
    del data["speed_preference"], data["price"]
    data["vector_k"] = np.zeros((2, 2))  # a dimension error comes before the later missing key
    with pytest.raises(ValueError, match=r"expected 1, got 2"):
        TunedModel(data)
    del data["vector_k"]
    with pytest.raises(KeyError, match="vector_k"):
        TunedModel(data)


def test_arrays_must_be_exactly_a_dict(model_file):
    class Sub(dict):
        pass

    with np.load(model_file) as archive:
        with pytest.raises(TypeError) as e:
            TunedModel(archive)
    assert str(e.value) == "Argument 'arrays' has incorrect type (expected dict, got NpzFile)"
    with pytest.raises(TypeError, match=r"expected dict, got Sub\)"):
        TunedModel(Sub(arrays()))
    with pytest.raises(TypeError, match="not subscriptable"):
        TunedModel(None)
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        TunedModel(arrays(), 1)
    assert TunedModel(arrays=arrays()).speed_preferences == ["fast", "balanced", "accurate"]


@pytest.mark.parametrize("key, value, text", [
    ("recall_range", [0.0, 0.5, 1.0], "too many values to unpack"),
    ("log_value_range", [0.0], "not enough values to unpack"),
    ("recall", np.zeros((2, 2), np.uint16), r"^Buffer has wrong number of dimensions \(expected 3, got 2\)$"),
    ("recall_at_cutoff", np.zeros((2, 2, 1), np.float32), r"expected 2, got 3"),
])
def test_ranges_and_dimensions_are_checked(key, value, text):
    with pytest.raises(ValueError, match=text):
        TunedModel(arrays(**{key: value}))


@pytest.mark.parametrize("key, value, named", [
    ("recall", np.zeros((2, 2, 3), np.uint16), "recall has shape (2, 2, 3), but the model's axes call for (2, 2, 4)"),
    ("log_value_per_candidate", np.zeros((3, 2, 4), np.uint16), "log_value_per_candidate has shape"),
    ("recall_at_deep_end", np.zeros((2, 3), np.float32), "recall_at_deep_end has shape (2, 3)"),
    ("recall_at_cutoff", np.zeros((1, 2), np.float32), "recall_at_cutoff has shape (1, 2)"),
    ("recall_needs_corpus", np.zeros(1), "recall_needs_corpus has shape (1,)"),
    ("vector_k", np.zeros(3), "vector_k has shape (3,)"),
    ("deepest_depth", np.ones(3), "deepest_depth has 3 values for 2 corpus sizes"),
    ("price", np.ones(2), "price has 2 values for 3 speed preferences"),
])
def test_shapes_that_disagree_with_the_axes_are_refused(key, value, named):
    with pytest.raises(ValueError) as e:
        TunedModel(arrays(**{key: value}))
    assert str(e.value).startswith(named)


def test_conversions_truncate_axes_and_share_arrays_of_the_right_type():
    # Cutoffs 10.7 and 100.2 count as 10 and 100: a question at cutoff 10 sits on the node.
    truncated = TunedModel(arrays(cutoff=np.array([10.7, 100.2])))
    assert truncated.predict_one(1000, 10, "accurate").vector_k == 20
    # A uint16 C-contiguous recall grid is held as it is: writes to it show through.
    data = arrays()
    m = TunedModel(data)
    before = m.predict_one(1000, 10, "balanced").expected_recall
    data["recall"][...] = 65535
    assert m.predict_one(1000, 10, "balanced").expected_recall > before
    # float64 where float32 is stored is converted into a new array.
    data = arrays(recall_at_deep_end=np.full((2, 2), 0.5))
    m = TunedModel(data)
    data["recall_at_deep_end"][...] = 0.0
    assert m.predict_one(1000, 10, "accurate").expected_recall == pytest.approx(0.5)
    # Read-only arrays are accepted.
    frozen = arrays()
    for value in frozen.values():
        if isinstance(value, np.ndarray):
            value.flags.writeable = False
    TunedModel(frozen)


def test_names_are_made_plain_strings_and_byte_strings_are_not_decoded():
    m = TunedModel(arrays(speed_preference=np.array([b"fast", b"balanced", b"accurate"])))
    assert m.speed_preferences == ["b'fast'", "b'balanced'", "b'accurate'"]
    with pytest.raises(ValueError, match="unknown speed preference 'balanced'"):
        m.predict_one(1000, 10)


def test_a_model_without_preferences_builds_and_refuses_every_preference():
    m = TunedModel(arrays(price=np.array([]), speed_preference=np.array([], dtype=str)))
    assert m.speed_preferences == []
    with pytest.raises(ValueError, match=r"; pick one of \[\]$"):
        m.predict_one(1000, 10)


def test_a_failed_rebuild_leaves_the_model_as_it_was(model):
    before = model.predict_one(5000, 20)
    names = model.speed_preferences
    with pytest.raises(ValueError):
        model.__init__(arrays(vector_k=np.zeros(5)))
    assert model.predict_one(5000, 20) == before and model.speed_preferences is names
    model.__init__(arrays(vector_k=np.array([1, 1]), speed_preference=np.array(["x", "y", "z"])))
    assert model.speed_preferences == ["x", "y", "z"] and model.predict_one(5000, 20, "x").vector_k == 1


# ---------------------------------------------------------------- files


def test_load_reads_every_member_and_builds_the_class_it_is_called_on(tmp_path):
    path = tmp_path / "m.npz"
    np.savez_compressed(path, extra=np.arange(3), **arrays())

    class Sub(TunedModel):
        pass

    loaded = Sub.load(str(path))
    assert type(loaded) is Sub and loaded.predict_one(5000, 20) == TunedModel(arrays()).predict_one(5000, 20)
    assert type(TunedModel.load(path=path)) is TunedModel


def test_load_refusals(tmp_path):
    with pytest.raises(FileNotFoundError):
        TunedModel.load(tmp_path / "missing.npz")
    np.save(tmp_path / "single.npy", np.arange(3))
    with pytest.raises(AttributeError, match="__exit__"):
        TunedModel.load(tmp_path / "single.npy")
    np.savez(tmp_path / "objects.npz", **arrays(speed_preference=np.array(["a", None, "c"], dtype=object)))
    with pytest.raises(ValueError, match="allow_pickle"):
        TunedModel.load(tmp_path / "objects.npz")


@pytest.mark.parametrize("key, value, problem", [
    ("corpus_size", np.array([10000, 1000]), "strictly ascending"),
    ("corpus_size", np.array([1000.0, np.inf]), "NaN or infinity"),
    ("corpus_size", np.array([0, 1000]), "at least 1"),
    ("cutoff", np.array([10.0, np.nan]), "NaN or infinity"),
    ("cutoff", np.array([10, 10]), "strictly ascending"),
    ("depth", np.array([-1, 10, 100, 1000]), "at least 1"),
    ("recall_range", np.array([1.0, 0.0]), "low <= high"),
    ("recall_range", np.array([0.0, np.nan]), "NaN or infinity"),
    ("log_value_range", np.array([0.0, -20.0]), "low <= high"),
    ("recall_at_deep_end", np.full((2, 2), np.nan, np.float32), "NaN or infinity"),
    ("deepest_depth", np.array([1000.0, -4000.0]), "at least 1"),
    ("vector_k", np.array([20, 0]), "at least 1"),
    ("price", np.array([1e-3, -1e-3, 0.0]), ">= 0"),
    ("recall", np.zeros((2, 2, 3), np.uint16), "has shape (2, 2, 3)"),
    ("recall_needs_corpus", np.array([1000]), "has shape (1,)"),
])
def test_a_damaged_model_file_is_refused_naming_the_file_and_the_array(tmp_path, key, value, problem):
    path = tmp_path / "damaged.npz"
    np.savez(path, **arrays(**{key: value}))
    with pytest.raises(ValueError) as e:
        SubkTuner(path)
    message = str(e.value)
    assert message.startswith(f"Damaged tuner model '{path}': {key} ") and problem in message


def test_the_archive_is_closed_when_construction_fails(tmp_path, monkeypatch):
    opened = []
    real_load = np.load

    def recording_load(*args, **kwargs):
        archive = real_load(*args, **kwargs)
        opened.append(archive)
        return archive

    monkeypatch.setattr(st.np, "load", recording_load)
    data = arrays()
    del data["price"]
    np.savez(tmp_path / "m.npz", **data)
    with pytest.raises(KeyError, match="price"):
        TunedModel.load(tmp_path / "m.npz")
    assert opened[0].zip is None  # NpzFile.close() drops its zip file


# ---------------------------------------------------------------- speed_preferences


def test_speed_preferences_attribute(model):
    names = model.speed_preferences
    assert model.speed_preferences is names
    names.append("gold")  # known by name, but without a price: unknown
    with pytest.raises(ValueError, match="unknown speed preference 'gold'; pick one of"):
        model.predict_one(1000, 10, "gold")
    with pytest.raises(TypeError) as e:
        model.speed_preferences = ("balanced",)
    assert str(e.value) == "Expected list, got tuple" and model.speed_preferences is names
    with pytest.raises(TypeError, match="Expected list, got Sub"):
        model.speed_preferences = type("Sub", (list,), {})()
    fast = model.predict_one(1000, 10, "fast")
    model.speed_preferences = ["balanced", "fast"]  # names now point at other prices
    assert model.predict_one(1000, 10, "balanced") == fast
    del model.speed_preferences
    assert model.speed_preferences is None
    with pytest.raises(TypeError, match="argument of type 'NoneType' is not iterable"):
        model.predict_one(1000, 10)
    model.speed_preferences = None


# ---------------------------------------------------------------- copy and pickle


def test_copy_shares_and_pickling_is_refused(model):
    twin = copy.copy(model)
    assert type(twin) is TunedModel and twin.speed_preferences is model.speed_preferences
    assert twin.predict_one(3000, 30, "fast") == model.predict_one(3000, 30, "fast")
    for refuse in (pickle.dumps, copy.deepcopy):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            refuse(model)


def test_copy_of_a_subclass_keeps_its_attributes(model_file):
    class Tagged(TunedModel):
        pass

    m = Tagged.load(model_file)
    m.tag = "x"
    twin = copy.copy(m)
    assert type(twin) is Tagged and twin.tag == "x" and twin.predict_one(1000, 10) == m.predict_one(1000, 10)


def test_a_blank_model_cannot_answer():
    blank = TunedModel.__new__(TunedModel)
    assert blank.speed_preferences is None
    for ask in (lambda: blank.predict_one(1000, 10), lambda: copy.copy(blank).predict_one(1000, 10)):
        with pytest.raises(RuntimeError, match="holds no grid"):
            ask()
    assert pickle.loads(pickle.dumps(blank)).speed_preferences is None


# ---------------------------------------------------------------- prediction


def test_a_question_on_a_node_gets_that_nodes_own_values():
    # Node 10 on both axes: the axis logarithm and the query's are the same function.
    m = TunedModel(arrays(corpus=(10, 1000), cutoffs=(10, 100), price=np.array([0.0, 0.0, 0.0]),
                          recall_needs_corpus=np.array([10, 10]),
                          deepest_depth=np.array([7.0, 1000.0]),
                          recall_at_deep_end=np.array([[0.25, 0.5], [0.75, 0.9]], np.float32)))
    p = m.predict_one(10, 10)
    assert p.text_k == 7 and p.vector_k == 20 and p.top_k == 10
    assert p.expected_recall == 1.0 - math.exp(math.log(1.0 - float(np.float32(0.25))))


@pytest.mark.parametrize("corpus_size, deepest, deep_end", [
    (100, 4000.0, 250), (100000, 4000.0, 16000), (3162, 4000.0, 2000), (10**18, 1e12, 2**63 - 1)])
def test_corpus_sizes_beyond_the_axis_extrapolate_in_log_log(corpus_size, deepest, deep_end):
    m = TunedModel(arrays(deepest_depth=np.array([1000.0, deepest]), recall_needs_corpus=np.zeros(2, np.int64)))
    assert m.predict_one(corpus_size, 10, "accurate").text_k == deep_end  # price 0: the deep end


@pytest.mark.parametrize("corpus_size, cutoff, top_k", [(500, 1000, 500), (True, True, 1), ("100", 7.9, 7)])
def test_the_cutoff_is_clipped_to_the_corpus_size(model, corpus_size, cutoff, top_k):
    assert model.predict_one(corpus_size, cutoff).top_k == top_k


@pytest.mark.parametrize("corpus_size, cutoff, text", [
    (0, 10, "0 passages returning 0 results is not a question this can answer"),
    (2500, -5, "2,500 passages returning -5 results is not a question this can answer"),
    (2500, 0, "2,500 passages returning 0 results is not a question this can answer"),
    (-1234567, 3, "-1,234,567 passages returning -1,234,567 results is not a question this can answer"),
])
def test_impossible_sizes_are_refused(model, corpus_size, cutoff, text):
    with pytest.raises(ValueError) as e:
        model.predict_one(corpus_size, cutoff)
    assert str(e.value) == text


def test_argument_refusals_and_their_order(model):
    with pytest.raises(ValueError) as e:
        model.predict_one(0, 10, "turbo")
    assert str(e.value) == "unknown speed preference 'turbo'; pick one of ['fast', 'balanced', 'accurate']"
    with pytest.raises(ValueError, match="unknown speed preference None; pick one of"):
        model.predict_one(1000, 10, None)
    with pytest.raises(TypeError) as e:
        model.predict_one(1000, 10, type("S", (str,), {})("fast"))
    assert str(e.value) == "Argument 'speed_preference' has incorrect type (expected str, got S)"
    with pytest.raises(TypeError):
        model.predict_one(None, 10)
    with pytest.raises(ValueError, match="invalid literal"):
        model.predict_one(1000, "ten")
    with pytest.raises(OverflowError):
        model.predict_one(2**64, 10)
    with pytest.raises(TypeError):
        model.predict_one(1000, 10, "fast", 1)


def test_depth_statuses_choose_the_recall_table(model):
    at_cutoff = model.predict_one(1000, 100, "fast")  # depth 30 < cutoff 100: raised
    assert at_cutoff.text_k == 100 and at_cutoff.expected_recall == pytest.approx(0.65, abs=1e-6)
    deep = model.predict_one(1000, 10, "accurate")  # price 0: the deep end
    assert deep.text_k == 1000 and deep.expected_recall == pytest.approx(0.96, abs=1e-6)
    peak = TunedModel(arrays(price=np.array([1.0, 1.0, 1.0])))  # above the peak: its depth, 10
    assert peak.predict_one(1000, 10).text_k == 10 and peak.predict_one(1000, 100).text_k == 100
    rounded = model.predict_one(1000, 10, "balanced")  # on the curve: depth 300, recall at 300
    assert rounded.text_k == 300
    assert rounded.expected_recall == pytest.approx(np.interp(np.log(300), np.log([1, 10, 100, 1000]),
                                                              RECALL_CODES.round() / 65535), abs=1e-9)


@pytest.mark.parametrize("depth, text_k", [(99.6, 100), (100.4, 100), (412.6, 413)])
def test_depths_near_the_cutoff_and_rounding(depth, text_k):
    m = TunedModel(arrays(price=np.array([price_for_depth(depth)] * 3)))
    p = m.predict_one(1000, 100)
    assert p.text_k == text_k
    assert (p.expected_recall == pytest.approx(0.65, abs=1e-6)) == (depth < 100)


@pytest.mark.parametrize("vector_k, cutoff, expected", [((10, 11), 15, 10), ((11, 12), 15, 12), ((10, 20), 40, 40)])
def test_vector_depth_is_linear_in_the_cutoff_and_rounds_half_to_even(vector_k, cutoff, expected):
    m = TunedModel(arrays(cutoffs=(10, 20), vector_k=np.array(vector_k)))
    assert m.predict_one(10**6, cutoff).vector_k == expected


def test_text_depth_may_exceed_the_corpus_and_recall_is_held_to_0_1():
    m = TunedModel(arrays(recall_at_deep_end=np.array([[0.9, 0.9], [0.5, 0.5]], np.float32),
                          recall_needs_corpus=np.zeros(2, np.int64)))
    small = m.predict_one(50, 10, "accurate")
    assert small.text_k > 50 and small.top_k == 10
    # Weights -2 and 3 in log miss rate blend to 1 - 0.1**-2 * 0.5**3 = -11.5: held at 0.
    assert m.predict_one(10**6, 10, "accurate").expected_recall == 0.0
    assert m.predict_one(10**4, 10, "accurate").expected_recall == pytest.approx(0.5)


def test_recall_is_vouched_for_from_the_larger_threshold(model):
    m = TunedModel(arrays(recall_needs_corpus=np.array([1000, 5000])))
    assert m.predict_one(999, 10).expected_recall is None and m.predict_one(1000, 10).expected_recall is not None
    assert m.predict_one(4999, 30).expected_recall is None and m.predict_one(5000, 30).expected_recall is not None


@pytest.mark.parametrize("changes", [
    {"price": np.array([np.nan, -1.0, 1e-3])},
    {"log_value_range": [np.nan, 0.0]},
    {"log_value_range": [0.0, np.nan]},
])
def test_nan_curves_land_on_the_deep_end(changes):
    m = TunedModel(arrays(**changes))
    assert m.predict_one(1000, 10, "fast").text_k == 1000
    assert m.predict_one(10000, 10, "balanced").text_k == 4000


def test_nan_recall_and_nan_axes_never_read_outside_the_arrays():
    m = TunedModel(arrays(recall_range=[np.nan, 1.0]))
    assert math.isnan(m.predict_one(1000, 10, "balanced").expected_recall)
    broken = TunedModel(arrays(corpus=(-5, 0), depths=(-1, 0, 5, 10), deepest_depth=np.array([np.nan, -3.0])))
    p = broken.predict_one(1000, 10, "balanced")
    assert p.text_k == 2**63 - 1 and p.top_k == 10


def test_prediction_runs_while_other_threads_rebuild_the_model(model):
    stop = threading.Event()
    errors = []

    def ask():
        while not stop.is_set():
            try:
                model.predict_one(5000, 50)
            except RuntimeError:
                pass  # blank for a moment
            except Exception as error:  # pragma: no cover - the failure being tested
                errors.append(error)

    workers = [threading.Thread(target=ask) for _ in range(3)]
    for w in workers:
        w.start()
    blank_state = TunedModel.__new__(TunedModel).__reduce__()[2]
    full_state = model.__reduce__()[2]
    for i in range(300):
        model.__init__(arrays(depths=(1, 10, 100, 1000, 10000)[: 2 + i % 4]))
        model.__setstate__(blank_state if i % 2 else full_state)
    stop.set()
    for w in workers:
        w.join()
    assert not errors


# ---------------------------------------------------------------- SubkTuner


class Counting(TunedModel):
    """Counts the questions that reach the model."""

    asked = 0

    def predict_one(self, corpus_size, cutoff, speed_preference="balanced"):
        type(self).asked += 1
        return super().predict_one(corpus_size, cutoff, speed_preference)


@pytest.fixture
def counting(model_file):
    """A tuner whose model counts its questions, and the tuner's answer cache."""
    tuner = SubkTuner(model_file)
    cache = {}
    tuner.__setstate__((cache, Counting.load(model_file), True))
    Counting.asked = 0
    return tuner, cache


def test_answers_are_cached_under_exact_corpus_size_and_clipped_cutoff(counting):
    tuner, cache = counting
    first = tuner.predict(1000, 1000)
    assert tuner.predict(1000, 5000) is first and tuner.predict(1000.0, 1000) is first
    assert tuner.predict("1000", 2000.5) is first and tuner.predict(corpus_size=1000, cutoff=1000) is first
    assert list(cache) == [(1000, 1000, "balanced")] and Counting.asked == 1
    tuner.predict(1001, 1000)
    tuner.predict(1000, 1000, "fast")
    assert len(cache) == 3 and Counting.asked == 3


def test_failed_questions_leave_the_cache_as_it_was(counting):
    tuner, cache = counting
    for bad in [(0, 10), (1000, 10, "turbo"), (None, 10)]:
        with pytest.raises((ValueError, TypeError)):
            tuner.predict(*bad)
    assert cache == {}
    with pytest.raises(TypeError, match="expected str, got bytes"):
        tuner.predict(1000, 10, b"fast")
    assert Counting.asked == 2  # the two that reached the model
    cache[(1000, 10, "balanced")] = None  # a stored None counts as a miss
    assert tuner.predict(1000, 10) is not None and Counting.asked == 3


def test_without_cache_every_question_reaches_the_model(model_file):
    tuner = SubkTuner(model_file, use_cache=0)
    cache = {}
    tuner.__setstate__((cache, Counting.load(model_file), tuner.use_cache))
    Counting.asked = 0
    a, b = tuner.predict(1000, 10), tuner.predict(1000, 10)
    assert a == b and a is not b and cache == {} and Counting.asked == 2
    assert tuner.use_cache is False and SubkTuner(model_file).use_cache is True


def test_predict_all_asks_predict_for_each_name_in_order(counting):
    tuner, cache = counting
    answers = tuner.predict_all(5000, 20)
    assert list(answers) == ["fast", "balanced", "accurate"]
    assert answers["balanced"] is tuner.predict(5000, 20) and Counting.asked == 3
    tuner.model.speed_preferences = ["fast", None]  # None names the second price now
    assert list(tuner.predict_all(5000, 20)) == ["fast", None]
    tuner.model.speed_preferences = ["fast", "fast"]
    assert list(tuner.predict_all(5000, 20)) == ["fast"]
    tuner.model.speed_preferences = ["fast", 3]
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        tuner.predict_all(5000, 20)
    tuner.model.speed_preferences = None
    with pytest.raises(TypeError, match="not iterable"):
        tuner.predict_all(5000, 20)


def test_predict_all_of_the_only_preference_then_predict_is_a_hit(tmp_path):
    path = tmp_path / "one.npz"
    np.savez(path, **arrays(price=np.array([1e-3]), speed_preference=np.array(["balanced"])))
    tuner = SubkTuner(path)
    answers = tuner.predict_all(2000, 10)
    assert list(answers) == ["balanced"] and tuner.predict(2000, 10) is answers["balanced"]


def test_overrides_are_called_by_native_code(model_file):
    class Loud(SubkTuner):
        def predict(self, corpus_size, cutoff, speed_preference="balanced"):
            return speed_preference.upper()

    assert Loud(model_file).predict_all(1000, 10) == {"fast": "FAST", "balanced": "BALANCED",
                                                      "accurate": "ACCURATE"}


def test_tuner_properties(model_file):
    tuner = SubkTuner(model_file)
    names = tuner.speed_preferences
    assert names == tuner.model.speed_preferences and names is not tuner.model.speed_preferences
    assert tuner.speed_preferences is not names and tuner.model is tuner.model
    names.append("x")
    assert "x" not in tuner.model.speed_preferences
    for attribute in ("model", "use_cache", "speed_preferences"):
        with pytest.raises(AttributeError):
            setattr(tuner, attribute, None)
    assert not hasattr(tuner, "__dict__") and not hasattr(tuner, "_answered")


def test_constructor_errors_propagate_and_rebuilding_starts_afresh(tmp_path, model_file):
    with pytest.raises(FileNotFoundError):
        SubkTuner(tmp_path / "missing.npz")
    bad = tmp_path / "bad.npz"
    np.savez(bad, **arrays(depth=np.array([1])))
    with pytest.raises(ValueError, match="at least two nodes"):
        SubkTuner(bad)
    tuner = SubkTuner(model_file)
    first_model, answer = tuner.model, tuner.predict(1000, 10)
    tuner.__init__(model_file, False)
    assert tuner.model is not first_model and tuner.use_cache is False
    tuner.__init__(model_file)
    assert tuner.predict(1000, 10) is not answer and tuner.__reduce__()[2][0] == {(1000, 10, "balanced"): answer}


def test_tuner_copy_shares_model_and_cache_and_pickling_is_refused(counting):
    tuner, cache = counting
    twin = copy.copy(tuner)
    assert twin.model is tuner.model and twin.use_cache is True
    answer = twin.predict(4000, 40)
    assert tuner.predict(4000, 40) is answer and Counting.asked == 1 and len(cache) == 1
    for refuse in (pickle.dumps, copy.deepcopy):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            refuse(tuner)


def test_a_tuner_without_a_model_cannot_answer():
    blank = SubkTuner.__new__(SubkTuner)
    assert blank.model is None and blank.use_cache is False
    restored = pickle.loads(pickle.dumps(blank))
    for ask in (lambda: blank.predict(1000, 10), lambda: blank.predict_all(1000, 10),
                lambda: blank.speed_preferences, lambda: restored.predict(1000, 10)):
        with pytest.raises(RuntimeError, match="holds no model"):
            ask()
    with pytest.raises(TypeError, match="Cannot convert"):
        blank.__setstate__(({}, "not a model", True))
    blank.__setstate__((None, TunedModel(arrays()), True))
    with pytest.raises(RuntimeError, match="no answer cache"):
        blank.predict(1000, 10)


class Marker:
    """A weakly referenceable object, reachable only through the cycle it is put in."""


def test_a_tuner_in_a_reference_cycle_is_collected(model_file):
    tuner = SubkTuner(model_file)
    tuner.predict(1000, 10)
    answers, preferences = tuner.__reduce__()[2][0], tuner.model.speed_preferences
    answers["self"] = tuner  # tuner -> its answers -> tuner
    preferences.append(tuner.model)  # model -> its preferences -> model
    answer_marker, preference_marker = Marker(), Marker()
    answers["marker"], preferences[0] = answer_marker, preference_marker
    probes = [weakref.ref(answer_marker), weakref.ref(preference_marker)]
    del tuner, answers, preferences, answer_marker, preference_marker
    gc.collect()
    # Each marker dies only with the cycle that holds it: both cycles were freed.
    assert [probe() for probe in probes] == [None, None]


# ---------------------------------------------------------------- default_tuner


class FakeResources:
    """importlib.resources over a directory of this test's, counting package lookups."""

    def __init__(self, root):
        self.root = root
        self.lookups = 0

    def files(self, anchor):
        assert anchor == "nuvaro_engine.tuning"
        self.lookups += 1
        return self.root

    as_file = staticmethod(importlib.resources.as_file)


@pytest.fixture
def fake_resources(tmp_path, monkeypatch):
    (tmp_path / "models").mkdir()
    fake = FakeResources(tmp_path)
    monkeypatch.setattr(st, "resources", fake)
    return fake


@pytest.mark.parametrize("index_type", [5, "with-hyphen", "", None, b"relevance"])
def test_unusable_index_types_give_none_without_a_lookup(fake_resources, index_type):
    assert default_tuner(index_type) is None and fake_resources.lookups == 0


def test_default_tuner_loads_once_and_remembers_a_missing_model(fake_resources, tmp_path):
    np.savez(tmp_path / "models" / "tuner_test_kind.npz", **arrays())
    tuner = default_tuner("tuner_test_kind")
    assert isinstance(tuner, SubkTuner) and tuner.use_cache is True
    assert default_tuner(index_type="tuner_test_kind") is tuner and fake_resources.lookups == 1
    assert default_tuner("tuner_test_absent") is None and default_tuner("tuner_test_absent") is None
    assert fake_resources.lookups == 2
    # A file added later is not seen once None is remembered.
    np.savez(tmp_path / "models" / "tuner_test_absent.npz", **arrays())
    assert default_tuner("tuner_test_absent") is None


def test_a_damaged_model_file_fails_and_is_tried_again(fake_resources, tmp_path):
    path = tmp_path / "models" / "tuner_test_damaged.npz"
    path.write_bytes(b"not an archive")
    # NumPy's own refusal (it reads pickled data, which a model file must not hold) passes on.
    with pytest.raises(ValueError, match="allow_pickle"):
        default_tuner("tuner_test_damaged")
    np.savez(path, **arrays())
    assert isinstance(default_tuner("tuner_test_damaged"), SubkTuner)


def test_the_module_namespace():
    public = {name for name in vars(st) if not name.startswith("__")}
    assert public == {"TunedModel", "SubkTuner", "default_tuner", "resources", "Path", "np", "PredictionResult"}
    assert TunedModel.__doc__.startswith("One text retriever's settings, sampled on a grid by the tuner")
    assert TunedModel.predict_one.__doc__.startswith("The three depths to run at, and the recall they should get.")
    assert SubkTuner.__doc__.startswith("A TunedModel with its answers remembered.")
    assert "never rounded" in SubkTuner.__doc__
    assert '"relevance"' in default_tuner.__doc__ and '"lookup"' in default_tuner.__doc__
