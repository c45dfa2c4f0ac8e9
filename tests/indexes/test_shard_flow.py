"""The streaming sharded index `_StreamingCore`: construction, appending shards, the
global search over all shards, its saved directory, and reads beside appends."""

import json
import logging
import os
import shutil
import threading

import numpy as np
import pytest

from nuvaro_engine import _registry
from nuvaro_engine.indexes import _shard_flow
from nuvaro_engine.indexes._nuvaro_impl import _TRAINING_ROWS as TRAINING_ROWS, _NuvaroCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._shard_flow import _StreamingCore
from nuvaro_engine.indexes._vorlex_impl import _VorlexCore
from nuvaro_engine.kernels import _batching, packing
from nuvaro_engine.kernels.fusion import _process_batch
from nuvaro_engine.tuning._subk_tuner import default_tuner

from saved_edits import rewrite_array

WORDS = ["apple", "banana", "cherry", "grape", "lemon", "mango", "olive", "peach", "plum", "melon"]
DIM = 8


def batch(n, first, seed=None):
    """`n` documents numbered from `first`: each text holds a word of its own ("tok<i>")
    and common words; vectors are random rows of width DIM."""
    rng = np.random.default_rng(first if seed is None else seed)
    texts = [f"tok{first + i} " + " ".join(rng.choice(WORDS, size=5)) for i in range(n)]
    return texts, rng.normal(size=(n, DIM)).astype(np.float32)


def filled(sizes, **kwargs):
    """An index with one shard per entry of `sizes`, and the texts and vectors of all."""
    idx = _StreamingCore(**kwargs)
    texts, vectors, first = [], [], 0
    for size in sizes:
        t, v = batch(size, first)
        idx.add_batch(t, v)
        texts += t
        vectors.append(v)
        first += size
    return idx, texts, np.vstack(vectors)


@pytest.fixture(scope="module")
def three_shards():
    return filled([30, 20, 25], top_k=10)


def saved_config(idx, directory):
    idx.save(str(directory))
    return json.loads((directory / "config.json").read_text())


# ---------------------------------------------------------------------------
# Construction and properties
# ---------------------------------------------------------------------------


def test_new_index_state(tmp_path):
    idx = _StreamingCore()
    assert (idx.size, idx.n_shards, idx.is_trained, idx.expected_recall, idx.boundaries, idx.fit_values) == (
        0, 0, False, None, None, None)
    assert (idx.speed_preference, idx.index_type) == ("balanced", "streaming_hybrid")
    assert _shard_flow.MAX_DEFAULT_SUB_K == 4096 and _shard_flow.logger.name == "nuvaro_engine.indexes._shard_flow"
    assert saved_config(idx, tmp_path / "s") == {
        "index_type": "streaming_hybrid", "text_index_type": "relevance", "vector_index_type": "nuvaro",
        "n_shards": 0, "shard_sizes": [], "cumulative_offsets": [], "speed_preference": "balanced",
        "top_k": 100, "rrf_k": 2, "alpha_text": 0.1, "alpha_vector": 1.0, "n_candidates": 5000}
    with pytest.raises(AttributeError):
        idx.top_k  # noqa: B018
    with pytest.raises(AttributeError):
        idx.size = 3
    with pytest.raises(TypeError):
        import pickle

        pickle.dumps(idx)


def test_settings_at_their_limits_are_converted_and_stored(tmp_path):
    idx = _StreamingCore(None, None, np.int64(1), 2, -0.5, 0, 1, "fast")
    config = saved_config(idx, tmp_path / "s")
    assert (config["top_k"], config["alpha_text"], config["alpha_vector"], config["rrf_k"], config["n_candidates"]) == (
        1, 2.0, -0.5, 0, 1)
    assert idx.speed_preference == "fast"


class MyStr(str):
    pass


@pytest.mark.parametrize("kwargs, error, text", [
    ({"speed_preference": MyStr("fast")}, TypeError,
     "Argument 'speed_preference' has incorrect type (expected str, got MyStr)"),
    ({"n_candidates": -2**31 - 1}, OverflowError, "value too large to convert to int"),
    ({"vector_index_cls": 5}, TypeError, "issubclass() arg 1 must be a class"),
    ({"shards": []}, TypeError, "_StreamingCore() got an unexpected keyword argument 'shards'"),
])
def test_constructor_refusals(kwargs, error, text):
    with pytest.raises(error) as e:
        _StreamingCore(**kwargs)
    assert str(e.value).startswith(text)


# Settings that would make every search fail, every append fail or every save unloadable,
# or that would be read as another value (1.5 as 1, true as 1): the constructor refuses
# them with the argument's own error, and a load of a directory holding one refuses it
# by the same rules, as a damaged directory naming the file and the key.
BAD_SETTINGS = [
    ("top_k", 0, ValueError, "top_k must be at least 1, got 0"),
    ("top_k", 1.5, TypeError, "top_k must be an integer, got 1.5"),
    ("top_k", "abc", TypeError, "top_k must be an integer, got 'abc'"),
    ("top_k", True, TypeError, "top_k must be an integer, got True"),
    ("top_k", 2**40, OverflowError, "value too large to convert to int"),
    ("rrf_k", -5, ValueError, "rrf_k must be at least 0, got -5"),
    ("alpha_text", float("nan"), ValueError, "alpha_text must be a finite number, got nan"),
    ("alpha_vector", float("-inf"), ValueError, "alpha_vector must be a finite number, got -inf"),
    ("alpha_vector", "x", TypeError, "alpha_vector must be a finite number, got 'x'"),
    ("n_candidates", 0, ValueError, "n_candidates must be at least 1, got 0"),
    ("speed_preference", "warp", ValueError, "unknown speed preference 'warp'; pick one of "),
    ("speed_preference", None, ValueError, "unknown speed preference None; pick one of "),
]


@pytest.mark.parametrize("key, value, error, text", BAD_SETTINGS)
def test_a_setting_is_refused_alike_when_made_and_when_loaded(saved, key, value, error, text):
    with pytest.raises(error) as e:
        _StreamingCore(**{key: value})
    assert str(e.value).startswith(text)
    if error is ValueError and key == "speed_preference":
        assert str(e.value).endswith(repr(default_tuner("relevance").speed_preferences))
    edit_config(saved, **{key: value})
    with pytest.raises(ValueError, match=rf"^Corrupted index at '{saved}': config.json: {key} must be "):
        _StreamingCore.load(str(saved))


@pytest.mark.parametrize("name, changes, drop, named", [
    ("config.json", {"k_hamming": -1}, ["n_candidates"], "k_hamming must be at least 1"),
    ("config.json", {"text_index_type": ["relevance"]}, [], "text_index_type must be a string"),
    ("config.json", {"vector_index_type": None}, [], "vector_index_type must be a string"),
    ("config.json", {"speed_preference": 5}, [], "speed_preference must be a string, got 5"),
    ("meta.json", {"rrf_k": "2"}, [], "rrf_k must be an integer"),
])
def test_saved_settings_are_named_with_their_file(saved, name, changes, drop, named):
    edit_config(saved, name=name, drop=drop, **changes)
    if name == "meta.json":
        (saved / "config.json").unlink()
    with pytest.raises(ValueError, match=f"^Corrupted index at '{saved}': {name}: {named}"):
        _StreamingCore.load(str(saved))


def test_too_many_positional_arguments():
    with pytest.raises(TypeError, match=r"takes at most 8 positional arguments \(9 given\)"):
        _StreamingCore(*([None] * 9))


# ---------------------------------------------------------------------------
# Appending shards
# ---------------------------------------------------------------------------


class RecordingVector(_NuvaroCore):
    """The default vector index, recording how it is made and fitted."""

    made = []
    fits = []

    def __init__(self, *args, **kwargs):
        RecordingVector.made.append((args, kwargs))

    def fit(self, vectors, parallel=False, **kwargs):
        RecordingVector.fits.append(kwargs)
        return super().fit(vectors, parallel=parallel, **kwargs)


@pytest.fixture
def recording_vector():
    RecordingVector.made, RecordingVector.fits = [], []
    return RecordingVector


def test_appends_chain_offsets_and_freeze_the_first_quantisation(tmp_path, recording_vector):
    # A first batch that stands for the data: its quantisation is frozen at once.
    rows = TRAINING_ROWS
    idx = _StreamingCore(vector_index_cls=recording_vector)
    idx.add_batch(["word"] * rows, np.random.default_rng(0).normal(size=(rows, DIM)).astype(np.float32))
    boundaries, fit_values = idx.boundaries, idx.fit_values
    assert boundaries.shape == (DIM, 256) and fit_values.shape == (DIM,)
    idx.add_batch(*batch(2, rows))
    assert idx.boundaries is boundaries and idx.fit_values is fit_values
    assert (idx.size, idx.n_shards, idx.is_trained) == (rows + 2, 2, True)
    config = saved_config(idx, tmp_path / "s")
    assert (config["shard_sizes"], config["cumulative_offsets"]) == ([rows, 2], [0, rows])
    assert "training.npy" not in os.listdir(tmp_path / "s")
    assert recording_vector.made == [((), {"n_candidates": 5000})] * 2
    assert "params" not in recording_vector.fits[0]
    params = recording_vector.fits[1]["params"]
    assert params.boundaries is boundaries and params.fit_values is fit_values


def one_call_params(vectors):
    solo = _NuvaroCore()
    solo.fit(np.ascontiguousarray(vectors, np.float32))
    return solo


@pytest.mark.parametrize("sizes, learned_from", [
    ([1] * 40, range(32, 41)), ([1, 10, 10, 10], [31]), ([3, 2], [5]), ([10, 1, 1, 30], [42])])
def test_a_quantisation_learned_from_too_few_rows_is_learned_again_for_every_shard(tmp_path, sizes, learned_from):
    # Frozen at a first batch of one vector, every later code would be clipped into its
    # one-point range: all 0, and the vector side would rank nothing. Learned again as
    # the rows grow by a quarter, it stands for at least four fifths of them.
    idx, texts, vectors = filled(sizes)
    solo = next(solo for m in learned_from
                if np.array_equal(idx.boundaries, (solo := one_call_params(vectors[:m]))._params.boundaries))
    np.testing.assert_array_equal(idx.fit_values, solo._params.fit_values)
    idx.save(str(tmp_path / "s"))
    codes = np.load(tmp_path / "s" / "all_bytes.npy")
    np.testing.assert_array_equal(codes, packing.encode_dataset(vectors, idx.boundaries))
    for row in (0, len(vectors) - 1):
        assert idx.search(texts[row], vectors[row])[0][0] == row


def test_a_save_before_enough_rows_learns_again_after_load(tmp_path):
    idx, _, vectors = filled([1, 1, 3])
    idx.save(str(tmp_path / "s"))
    np.testing.assert_array_equal(np.load(tmp_path / "s" / "training.npy"), vectors)
    loaded = _StreamingCore.load(str(tmp_path / "s"))
    more = np.random.default_rng(1).normal(size=(TRAINING_ROWS, DIM)).astype(np.float32) * 3
    loaded.add_batch(["word"] * len(more), more)
    everything = np.concatenate([vectors, more])
    solo = one_call_params(everything)
    np.testing.assert_array_equal(loaded.boundaries, solo._params.boundaries)
    loaded.save(str(tmp_path / "s"))
    assert "training.npy" not in os.listdir(tmp_path / "s")
    np.testing.assert_array_equal(np.load(tmp_path / "s" / "all_bytes.npy"), solo._matrix)


@pytest.mark.parametrize("damage", [
    rewrite_array("training.npy", lambda a: a[:-1]),
    rewrite_array("training.npy", lambda a: a.astype(np.float64)),
    rewrite_array("training.npy", lambda a: np.full_like(a, np.inf)),
])
def test_load_refuses_training_rows_that_do_not_match(tmp_path, damage):
    filled([2, 3])[0].save(str(tmp_path / "s"))
    damage(tmp_path / "s")
    with pytest.raises(ValueError, match="training.npy must hold finite float32 rows"):
        _StreamingCore.load(str(tmp_path / "s"))


def test_all_bytes_stacks_every_shards_codes_in_order(tmp_path):
    idx, _, vectors = filled([4, 3, 5])
    idx.save(str(tmp_path / "s"))
    codes = np.load(tmp_path / "s" / "all_bytes.npy")
    assert codes.dtype == np.uint8 and codes.shape == (12, DIM)
    # Twelve rows are too few to freeze a quantisation: all of them learned it.
    assert np.array_equal(codes, one_call_params(vectors)._matrix)


class TinySide:
    """A side that fits, finds and saves almost nothing, registered as "tiny_side"."""

    index_type = "tiny_side"
    _params = _matrix = None

    def __init__(self):
        self.size = 0

    def fit(self, data, **kwargs):
        self.size = len(data)

    def search_raw(self, query, k=10, parallel=False, candidates=None):
        return np.full((len(query), 0), -1, np.int64), np.zeros((len(query), 0))

    def save(self, directory):
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "config.json"), "w") as handle:
            json.dump({"index_type": "tiny_side", "size": self.size}, handle)

    @classmethod
    def load(cls, directory):
        side = cls()
        with open(os.path.join(directory, "config.json")) as handle:
            side.size = json.load(handle)["size"]
        return side


class PlainVector(TinySide):
    """A vector side that is no _NuvaroCore: made without arguments, exposing no
    quantisation and no codes."""

    made = []

    def __init__(self, *args, **kwargs):
        super().__init__()
        PlainVector.made.append((args, kwargs))


def test_a_foreign_vector_class_gets_no_candidates_and_no_frozen_params(tmp_path):
    PlainVector.made = []
    idx = _StreamingCore(vector_index_cls=PlainVector, n_candidates=7)
    idx.add_batch(*batch(3, 0))
    idx.add_batch(*batch(2, 3), True)
    assert PlainVector.made == [((), {})] * 2
    assert (idx.boundaries, idx.fit_values) == (None, None)
    idx.save(str(tmp_path / "s"))
    assert sorted(os.listdir(tmp_path / "s")) == ["config.json", "shard_0000", "shard_0001"]


def test_a_second_fit_receives_params_none_when_nothing_was_captured():
    fits = []

    class Capturing(PlainVector):
        def fit(self, vectors, **kwargs):
            fits.append(kwargs)
            super().fit(vectors)

    idx = _StreamingCore(vector_index_cls=Capturing)
    idx.add_batch(*batch(3, 0))
    idx.add_batch(*batch(2, 3))
    assert fits == [{"parallel": False}, {"parallel": False, "params": None}]


def fingerprint(idx, directory):
    """What a caller can see of an index: its counts and frozen quantisation (by
    identity), a few searches (one restricted to candidates) and every file its save
    writes, byte for byte."""
    texts, vectors = batch(4, 0)
    searches = []
    if idx.n_shards:
        for ids, scores in (idx.search(texts, vectors, k=5), idx.search("tok1 apple", vectors[1], k=3,
                                                                         candidates=[0, 1, 2, 4, 31])):
            searches.append((ids.tolist(), scores.tolist()))
    idx.save(str(directory))
    files = {str(path.relative_to(directory)): path.read_bytes()
             for path in sorted(directory.rglob("*")) if path.is_file()}
    return (idx.size, idx.n_shards, id(idx.boundaries), id(idx.fit_values)), searches, files


class BrokenMatrix(_NuvaroCore):
    @property
    def _matrix(self):
        raise RuntimeError("no codes")


class WideCodes(PlainVector):
    """Codes whose width changes after the first shard: they cannot be stacked."""

    def fit(self, vectors, **kwargs):
        self._matrix = np.zeros((len(vectors), 4 if "params" in kwargs else 3), np.uint8)
        self.size = len(vectors)


class ShortCodes(_NuvaroCore):
    """Codes of one row fewer than the vectors fitted."""

    @property
    def _matrix(self):
        return super()._matrix[:-1]


class NoneTolerantText(_RelevanceCore):
    def fit(self, corpus, parallel=False):
        if corpus is not None:
            super().fit(corpus, parallel=parallel)


class ShortText(_RelevanceCore):
    """Indexes all texts but the last one."""

    def fit(self, corpus, parallel=False):
        super().fit(corpus[:-1], parallel=parallel)


class FailingSecondFit(_NuvaroCore):
    """Fits, then, once armed, runs out of memory once: a failure once a shard is half built."""

    armed = False

    def fit(self, vectors, parallel=False, **kwargs):
        super().fit(vectors, parallel=parallel, **kwargs)
        if "params" in kwargs and FailingSecondFit.armed:
            FailingSecondFit.armed = False
            raise MemoryError("injected")


def armed(idx):
    FailingSecondFit.armed = True
    return idx


TEXTS3 = batch(3, 200)[0]


@pytest.mark.parametrize("make, corpus, vectors, error, text", [
    (_StreamingCore, batch(5, 0)[0], batch(3, 0)[1], ValueError, "corpus holds 5 texts but vectors holds 3 rows"),
    (_StreamingCore, [], np.zeros((0, DIM), np.float32), ValueError, "corpus cannot be empty"),
    (_StreamingCore, tuple(TEXTS3), batch(3, 0)[1], TypeError,
     "Argument 'corpus' has incorrect type (expected list, got tuple)"),
    (lambda: _StreamingCore(text_index_cls=NoneTolerantText), None, batch(2, 0)[1], TypeError,
     "object of type 'NoneType' has no len()"),
    (lambda: _StreamingCore(vector_index_cls=BrokenMatrix), TEXTS3, batch(3, 0)[1], RuntimeError, "no codes"),
    (lambda: _StreamingCore(text_index_cls=ShortText), TEXTS3, batch(3, 0)[1], ValueError,
     "the new shard does not hold its batch: its text side holds 2 documents, its vector side 3 and its codes 3 rows"),
    (lambda: _StreamingCore(vector_index_cls=ShortCodes), TEXTS3, batch(3, 0)[1], ValueError, "codes 2 rows"),
    (lambda: filled([3])[0], TEXTS3, batch(2, 0)[1], ValueError, "corpus holds 3 texts but vectors holds 2 rows"),
    (lambda: filled([3])[0], TEXTS3, np.zeros((3, 3), np.float32), ValueError, None),  # not the frozen width
    (lambda: filled([3])[0], TEXTS3, np.full((3, DIM), np.nan, np.float32), ValueError, "NaN"),
    (lambda: filled([3])[0], TEXTS3, np.zeros((3, DIM, 1), np.float32), ValueError, "dimensions"),
    (lambda: filled([3])[0], TEXTS3, ["a", "b", "c"], TypeError, None),
    (lambda: armed(filled([3], vector_index_cls=FailingSecondFit)[0]), TEXTS3, batch(3, 0)[1], MemoryError, "injected"),
    (lambda: filled([2], vector_index_cls=WideCodes)[0], TEXTS3, batch(3, 0)[1], ValueError,
     "the vector index holds 4-wide uint8 codes but the earlier shards hold 3-wide uint8 codes"),
])
def test_a_refused_or_failed_append_changes_nothing(make, corpus, vectors, error, text, tmp_path):
    idx = make()
    before = fingerprint(idx, tmp_path / "before")
    with pytest.raises(error) as e:
        idx.add_batch(corpus, vectors)
    if text:
        assert text in str(e.value)
    # In particular a first shard's capture of the quantisation is not kept.
    assert fingerprint(idx, tmp_path / "after") == before


class FailingOnce:
    """numpy, except that `name` raises MemoryError once."""

    def __init__(self, name):
        self.name = name

    def __getattr__(self, attribute):
        if attribute == self.name:
            self.name = None
            raise MemoryError("injected")
        return getattr(np, attribute)


@pytest.mark.parametrize("name", ["array", "asarray"])
def test_a_failure_after_both_fits_changes_nothing(monkeypatch, tmp_path, name):
    idx, _, _ = filled([3, 4])
    before = fingerprint(idx, tmp_path / "before")
    monkeypatch.setattr(_shard_flow, "np", FailingOnce(name))
    with pytest.raises(MemoryError, match="injected"):
        idx.add_batch(*batch(5, 7))
    monkeypatch.undo()
    assert fingerprint(idx, tmp_path / "after") == before
    idx.add_batch(*batch(5, 7))
    assert (idx.size, idx.n_shards) == (12, 3)


def test_positions_stay_within_32_bits(tiny_registered, tmp_path):
    idx = _StreamingCore(text_index_cls=TinySide, vector_index_cls=TinySide)
    idx.add_batch(["x"] * 3, [[0.0]] * 3)
    idx.save(str(tmp_path / "s"))
    edit_config(tmp_path / "s", shard_sizes=[2**31 - 3])
    for side in ("text", "vector"):
        (tmp_path / "s" / "shard_0000" / side / "config.json").write_text(
            json.dumps({"index_type": "tiny_side", "size": 2**31 - 3}))
    loaded = _StreamingCore.load(str(tmp_path / "s"))
    loaded.add_batch(["x"] * 2, [[0.0]] * 2)  # ends exactly at the last 32-bit position
    before = (loaded.size, loaded.n_shards)
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        loaded.add_batch(["x"], [[0.0]])
    assert (loaded.size, loaded.n_shards) == before == (2**31 - 1, 2)


class FixedRecall(_VorlexCore):
    recalls = iter(())
    by_text = {}

    def __new__(cls, **kwargs):
        shard = super().__new__(cls, **kwargs)
        # A shard made again around the same text side (its vector side learned anew)
        # keeps its value.
        text = id(kwargs["text_index"])
        if text not in FixedRecall.by_text:
            FixedRecall.by_text[text] = next(FixedRecall.recalls)
        shard.fixed = FixedRecall.by_text[text]
        return shard

    @property
    def expected_recall(self):
        return self.fixed


@pytest.mark.parametrize("recalls, expected", [([0.9, 0.7, 0.8], 0.7), ([0.9, None, 0.8], None)])
def test_expected_recall_is_the_lowest_shard_value(monkeypatch, recalls, expected):
    monkeypatch.setattr(_shard_flow, "_VorlexCore", FixedRecall)
    FixedRecall.recalls, FixedRecall.by_text = iter(recalls), {}
    idx, _, _ = filled([3, 3, 3])
    assert idx.expected_recall == expected


def test_shards_take_the_index_settings(monkeypatch):
    made = []

    class Recording(_VorlexCore):
        def __new__(cls, **kwargs):
            made.append(kwargs)
            return super().__new__(cls, **kwargs)

    monkeypatch.setattr(_shard_flow, "_VorlexCore", Recording)
    filled([3], top_k=9, alpha_text=0.5, alpha_vector=2.0, rrf_k=40, speed_preference="accurate")
    assert [sorted(kw) for kw in made] == [
        ["alpha_text", "alpha_vector", "speed_preference", "text_index", "top_k", "vector_index"]]
    assert (made[0]["top_k"], made[0]["alpha_text"], made[0]["alpha_vector"], made[0]["speed_preference"]) == (
        9, 0.5, 2.0, "accurate")
    assert type(made[0]["text_index"]) is _RelevanceCore and type(made[0]["vector_index"]) is _NuvaroCore


# ---------------------------------------------------------------------------
# Search
# ---------------------------------------------------------------------------


def test_a_document_ranks_first_for_its_own_text_and_vector(three_shards):
    idx, texts, vectors = three_shards
    for i in (0, 29, 30, 49, 50, 74):
        ids, scores = idx.search(texts[i], vectors[i])
        assert ids[0] == i and ids.shape == scores.shape == (10,)
    ids, _ = idx.search([texts[i] for i in (3, 40, 60)], vectors[[3, 40, 60]], parallel=True)
    assert ids[:, 0].tolist() == [3, 40, 60]


def test_query_forms(three_shards):
    idx, texts, vectors = three_shards
    flat = idx.search(texts[5], vectors[5])
    row = idx.search(texts[5], vectors[5:6])
    assert flat[0].ndim == 1 and np.array_equal(flat[0], row[0]) and np.array_equal(flat[1], row[1])
    batch_of_one = idx.search([texts[5]], vectors[5:6])
    assert batch_of_one[0].shape == (1, 10) and np.array_equal(batch_of_one[0][0], flat[0])
    from_iterator = idx.search(iter([texts[5]]), vectors[5:6])
    assert np.array_equal(from_iterator[0], batch_of_one[0])
    ids, scores = idx.search(texts[5], vectors[5], k=None)
    assert ids.shape == (10,)
    wide_ids, wide_scores = filled([3, 2])[0].search("tok1", batch(1, 1)[1][0])
    assert wide_ids.shape == (100,) and (wide_ids[5:] == -1).all() and (wide_scores[5:] == 0.0).all()


def test_an_empty_index_returns_flat_empty_arrays_without_looking_at_the_query():
    idx = _StreamingCore()
    for query in ("text", ["a", "b"]):
        ids, scores = idx.search(query, None, batch_size=0, candidates="nonsense")
        assert (ids.dtype, ids.shape, scores.dtype, scores.shape) == (np.int64, (0,), np.float64, (0,))


@pytest.mark.parametrize("args, kwargs, error, text", [
    (("q",), {}, TypeError, "search() takes at least 2 positional arguments (1 given)"),
    (("q", None, 1, 2, 3, 4, 5), {}, TypeError, "search() takes at most 6 positional arguments (7 given)"),
    (("q", None), {"depth": 3}, TypeError, "search() got an unexpected keyword argument 'depth'"),
])
def test_argument_errors_even_when_empty(args, kwargs, error, text):
    with pytest.raises(error) as e:
        _StreamingCore().search(*args, **kwargs)
    assert str(e.value) == text


@pytest.mark.parametrize("kwargs, error, text", [
    ({"batch_size": 0}, ValueError, "batch_size must be positive, got 0"),
    ({"batch_size": True}, TypeError, "batch_size must be an int or None, got True"),
    ({"k": 2**31}, OverflowError, "value too large to convert to int"),
    ({"k": "3"}, TypeError, "an integer is required"),
])
def test_search_refusals(three_shards, kwargs, error, text):
    idx, texts, vectors = three_shards
    with pytest.raises(error, match=text):
        idx.search(texts[:2], vectors[:2], **kwargs)


@pytest.fixture
def shard_calls(monkeypatch):
    """Records each shard's raw retrieval as (shard start, local candidates, query count)
    and each fusion call's blocks."""
    calls = {"shards": [], "fusion": []}

    class Recording(_VorlexCore):
        def _retrieve_raw(self, texts, vectors, k, parallel, candidates):
            calls["shards"].append((self.size, None if candidates is None else candidates.tolist(), len(texts)))
            return super()._retrieve_raw(texts, vectors, k, parallel, candidates)

    def fusion(*blocks, **kwargs):
        calls["fusion"].append((blocks, kwargs))
        return _process_batch(*blocks, **kwargs)

    monkeypatch.setattr(_shard_flow, "_VorlexCore", Recording)
    monkeypatch.setattr(_shard_flow, "_process_batch", fusion)
    return calls


def test_candidates_split_into_local_positions(shard_calls):
    idx, texts, vectors = filled([3, 5])
    ids, _ = idx.search(texts[4], vectors[4], candidates=[7, 2, 3, 3, 12, -1])
    assert shard_calls["shards"] == [(3, [2], 1), (5, [0, 4], 1)]
    assert set(ids[ids >= 0]) <= {2, 3, 7}
    shard_calls["shards"].clear()
    ids, _ = idx.search(texts[:2], vectors[:2], candidates=np.array([[7, 4], [4, 5]]))
    assert shard_calls["shards"] == [(5, [1, 2, 4], 2)]
    assert ids.max() <= 7 and ids[ids >= 0].min() >= 3


@pytest.mark.parametrize("candidates", [[], [-5, 8, 100]])
def test_candidates_outside_every_shard_search_no_shard(shard_calls, candidates):
    idx, texts, vectors = filled([3, 5])
    ids, scores = idx.search(texts[:2], vectors[:2], k=4, candidates=np.array(candidates, dtype=np.int64))
    assert shard_calls["shards"] == []
    (vector_ids, _, text_ids, _, starts), kwargs = shard_calls["fusion"][0]
    assert (vector_ids == -1).all() and (text_ids == -1).all() and starts.tolist() == [0, 3]
    assert vector_ids.shape == text_ids.shape == (2, 2, 1)
    assert kwargs == {"top_k": 4, "rrf_k": 2, "alpha_distance": 1.0, "alpha_bm25": 0.1}
    assert (ids == -1).all() and (scores == 0).all()


def test_blocks_are_as_wide_as_the_widest_shard(monkeypatch, shard_calls):
    widths = iter([3, 7, 5])

    class Fixed(_VorlexCore):
        def _retrieve_raw(self, texts, vectors, k, parallel, candidates):
            w = next(widths)
            ids = np.arange(w, dtype=np.int64)[None, :]
            return ids, np.full((1, w), float(w)), ids[:, :2], np.array([[0.5, 2147483647.0]])

    monkeypatch.setattr(_shard_flow, "_VorlexCore", Fixed)
    idx, texts, vectors = filled([3, 8, 5])
    idx.search(texts[0], vectors[0], k=5)
    (vector_ids, distances, text_ids, text_scores, _), _ = shard_calls["fusion"][0]
    assert text_ids.shape == (3, 1, 7) and text_scores.dtype == np.float64
    assert text_ids[0, 0].tolist() == [0, 1, 2, -1, -1, -1, -1] and text_scores[2, 0].tolist() == [5.0] * 5 + [0, 0]
    assert vector_ids.shape == (3, 1, 2) and distances.dtype == np.float32
    assert distances[1, 0].tolist() == [0.5, 2147483648.0]


def test_batches_are_cut_into_chunks_fused_separately(three_shards, shard_calls):
    idx, texts, vectors = three_shards
    whole = idx.search(texts[:5], vectors[:5])
    shard_calls["fusion"].clear()
    ids, scores = idx.search(texts[:5], vectors[:5], batch_size=2)
    assert [blocks[0].shape[1] for blocks, _ in shard_calls["fusion"]] == [2, 2, 1]
    assert np.array_equal(ids, whole[0]) and np.array_equal(scores, whole[1])


def test_a_batch_below_the_policy_threshold_is_cut_by_the_memory_estimate(three_shards, shard_calls, monkeypatch):
    idx, texts, vectors = three_shards
    whole = idx.search(texts[:70], vectors[:70])
    shard_calls["fusion"].clear()
    # Three shards at 2 x 4096 columns: 32 * (3 * 8192 + 10) bytes a query, 32 queries a chunk.
    monkeypatch.setattr(_batching, "MAX_SEARCH_BATCH_BYTES", 32 * (3 * 8192 + 10) * 32)
    ids, scores = idx.search(texts[:70], vectors[:70])
    assert [blocks[0].shape[1] for blocks, _ in shard_calls["fusion"]] == [24, 24, 22]
    assert np.array_equal(ids, whole[0]) and np.array_equal(scores, whole[1])
    shard_calls["fusion"].clear()
    monkeypatch.setattr(_shard_flow, "MAX_DEFAULT_SUB_K", 1)  # read at every search
    idx.search(texts[:70], vectors[:70])
    assert len(shard_calls["fusion"]) == 1


def test_mismatched_query_rows_are_refused_before_any_shard(three_shards, shard_calls):
    idx, texts, vectors = three_shards
    with pytest.raises(ValueError, match="query_text holds 3 queries but query_vector holds 2"):
        idx.search(texts[:3], vectors[:2])
    with pytest.raises(ValueError, match="query_text holds 1 queries but query_vector holds 2"):
        idx.search(texts[0], vectors[:2])
    assert shard_calls["shards"] == []


@pytest.mark.parametrize("raw, fused, error, text", [
    (lambda: (1, 2, 3), None, ValueError, "need more than 3 values to unpack"),
    (lambda: (np.zeros((2, 1), np.int64),) * 4, None, ValueError, "shard text ids has shape (2, 1), expected 1 rows"),
    (None, lambda *a, **k: [np.zeros((1, 3))] * 2, TypeError, "Expected tuple, got list"),
    (None, lambda *a, **k: None, TypeError, "'NoneType' object is not iterable"),
])
def test_what_shards_and_the_fusion_return_is_checked(monkeypatch, raw, fused, error, text):
    idx, texts, vectors = filled([3])
    if raw is not None:
        class Bad(_VorlexCore):
            def _retrieve_raw(self, *args):
                return raw()

        monkeypatch.setattr(_shard_flow, "_VorlexCore", Bad)
        idx, texts, vectors = filled([3])
    if fused is not None:
        monkeypatch.setattr(_shard_flow, "_process_batch", fused)
    with pytest.raises(error) as e:
        idx.search(texts[0], vectors[0], k=3)
    assert text in str(e.value)


# ---------------------------------------------------------------------------
# Saved directory
# ---------------------------------------------------------------------------


def test_save_and_load_round_trip(three_shards, tmp_path):
    idx, texts, vectors = three_shards
    idx.save(str(tmp_path / "s"))
    assert sorted(os.listdir(tmp_path / "s")) == [
        "all_bytes.npy", "bin_edges.npy", "config.json", "medians.npy", "shard_0000", "shard_0001", "shard_0002",
        "training.npy"]
    loaded = _StreamingCore.load("s", str(tmp_path))
    assert (loaded.size, loaded.n_shards, loaded.speed_preference) == (75, 3, "balanced")
    assert np.array_equal(loaded.boundaries, idx.boundaries) and np.array_equal(loaded.fit_values, idx.fit_values)
    for query in (texts[40], texts[:6]):
        rows = vectors[40] if isinstance(query, str) else vectors[:6]
        for got, want in zip(loaded.search(query, rows), idx.search(query, rows)):
            assert np.array_equal(got, want)
    # The next append carries the global positions on; 79 rows are still too few, so
    # the quantisation is learned again from all of them.
    t, v = batch(4, 75)
    loaded.add_batch(t, v)
    assert np.array_equal(loaded.boundaries, one_call_params(np.concatenate([vectors, v]))._params.boundaries)
    assert loaded.search(t[2], v[2])[0][0] == 77
    config = saved_config(loaded, tmp_path / "again")
    assert (config["shard_sizes"], config["cumulative_offsets"]) == ([30, 20, 25, 4], [0, 30, 50, 75])
    assert np.load(tmp_path / "again" / "all_bytes.npy").shape == (79, DIM)


def test_an_empty_index_round_trips(tmp_path):
    _StreamingCore(top_k=3).save(str(tmp_path / "s"))
    assert os.listdir(tmp_path / "s") == ["config.json"]
    loaded = _StreamingCore.load(str(tmp_path / "s"))
    assert (loaded.n_shards, loaded.is_trained, loaded.boundaries, loaded.fit_values) == (0, False, None, None)
    loaded.add_batch(*batch(3, 0))
    assert loaded.boundaries is not None


class Sub(_StreamingCore):
    pass


def test_load_builds_the_class_it_is_called_on_and_the_registry_knows_the_type(three_shards, tmp_path):
    three_shards[0].save(str(tmp_path / "s"))
    assert type(Sub.load(str(tmp_path / "s"))) is Sub
    assert type(_registry.load_engine_from_directory(str(tmp_path / "s"))) is _StreamingCore
    assert _registry._ENGINE_REGISTRY["streaming_hybrid"] is _StreamingCore


def test_a_constructor_that_returns_something_else_is_refused(three_shards, tmp_path):
    class Odd(_StreamingCore):
        def __new__(cls, **kwargs):
            return object()

    three_shards[0].save(str(tmp_path / "s"))
    with pytest.raises(TypeError, match="Cannot convert object to .*_StreamingCore"):
        Odd.load(str(tmp_path / "s"))


def test_directory_must_be_a_plain_str(tmp_path):
    idx = _StreamingCore()
    for call in (lambda: idx.save(tmp_path), lambda: _StreamingCore.load(MyStr(str(tmp_path)))):
        with pytest.raises(TypeError, match="Argument 'directory' has incorrect type"):
            call()


@pytest.fixture
def tiny_registered(monkeypatch):
    monkeypatch.setitem(_registry._ENGINE_REGISTRY, "tiny_side", TinySide)
    return TinySide


def test_shard_directories_are_padded_to_four_digits_and_never_cut(tiny_registered, tmp_path):
    idx = _StreamingCore(text_index_cls=TinySide, vector_index_cls=TinySide)
    for _ in range(11):
        idx.add_batch(["x"], [[0.0]])
    config = saved_config(idx, tmp_path / "s")
    assert sorted(os.listdir(tmp_path / "s")) == ["config.json"] + [f"shard_{i:04d}" for i in range(11)]
    assert config["text_index_type"] == config["vector_index_type"] == "tiny_side"
    # Five digits from shard 10000 on: a directory of 10001 shards, all the same saved one.
    many = tmp_path / "many"
    many.mkdir()
    for i in range(10001):
        os.symlink(tmp_path / "s" / "shard_0000", many / (f"shard_{i:04d}" if i < 10000 else "shard_10000"))
    config.update(n_shards=10001, shard_sizes=[1] * 10001, cumulative_offsets=list(range(10001)))
    (many / "config.json").write_text(json.dumps(config))
    loaded = _StreamingCore.load(str(many))
    assert (loaded.n_shards, loaded.size) == (10001, 10001)


def test_reverse_registry_lookup(monkeypatch, tmp_path):
    class Unregistered(_RelevanceCore):
        pass

    monkeypatch.setattr(_shard_flow, "_ENGINE_REGISTRY", {"a": _RelevanceCore, "b": _RelevanceCore,
                                                           "vec": _NuvaroCore})
    config = saved_config(_StreamingCore(), tmp_path / "one")
    assert (config["text_index_type"], config["vector_index_type"]) == ("b", "vec")
    idx = _StreamingCore(text_index_cls=Unregistered, vector_index_cls=RecordingVector)
    idx.add_batch(*batch(3, 0))
    config = saved_config(idx, tmp_path / "two")
    assert (config["text_index_type"], config["vector_index_type"]) == ("relevance", "nuvaro")
    monkeypatch.setattr(_shard_flow, "_ENGINE_REGISTRY", {})
    loaded = _StreamingCore.load(str(tmp_path / "two"))
    assert loaded.n_shards == 1  # loaded as the default classes
    monkeypatch.setattr(_shard_flow, "_ENGINE_REGISTRY", None)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        idx.save(str(tmp_path / "three"))


def edit_config(directory, name="config.json", drop=(), **changes):
    path = directory / "config.json"
    config = json.loads(path.read_text())
    for key in drop:
        config.pop(key)
    config.update(changes)
    (directory / name).write_text(json.dumps(config), encoding="utf-8")
    return config


@pytest.fixture
def saved(three_shards, tmp_path):
    three_shards[0].save(str(tmp_path / "s"))
    return tmp_path / "s"


@pytest.mark.parametrize("changes, drop, n_candidates", [
    ({"k_hamming": 3000}, ["n_candidates"], 3000),
    ({}, ["n_candidates"], 5000),
    ({"n_candidates": None, "k_hamming": 3000}, [], 5000),
])
def test_candidate_depth_settings(saved, tmp_path, changes, drop, n_candidates):
    edit_config(saved, drop=drop, **changes)
    loaded = _StreamingCore.load(str(saved))
    assert saved_config(loaded, tmp_path / "re")["n_candidates"] == n_candidates


@pytest.mark.parametrize("changes, logged", [
    ({"text_k": 50, "vector_k": None}, (50, None)),
    ({"vector_k": 7}, (None, 7)),
    ({"text_k": None}, None),
    ({}, None),
])
def test_legacy_depths_are_ignored_with_a_warning(saved, caplog, changes, logged):
    edit_config(saved, **changes)
    with caplog.at_level(logging.WARNING, logger="nuvaro_engine.indexes._shard_flow"):
        _StreamingCore.load(str(saved))
    records = [r for r in caplog.records if r.name == "nuvaro_engine.indexes._shard_flow"]
    if logged is None:
        assert records == []
    else:
        assert len(records) == 1 and records[0].args == (saved, *logged)
        assert records[0].getMessage().startswith(f"Index at '{saved}' was saved with text_k={logged[0]}")


def test_legacy_meta_json_is_read_only_without_config_json(saved, three_shards):
    edit_config(saved, name="meta.json", top_k=4, note="café")
    assert _StreamingCore.load(str(saved)).search("tok1", three_shards[2][1])[0].shape == (10,)
    (saved / "config.json").unlink()
    assert _StreamingCore.load(str(saved)).search("tok1", three_shards[2][1])[0].shape == (4,)
    (saved / "meta.json").unlink()
    with pytest.raises(FileNotFoundError):
        _StreamingCore.load(str(saved))


@pytest.mark.parametrize("key", ["top_k", "rrf_k", "alpha_text", "alpha_vector", "shard_sizes",
                                 "cumulative_offsets", "n_shards"])
def test_a_missing_required_key_is_named(saved, key):
    edit_config(saved, drop=[key])
    with pytest.raises(KeyError, match=key):
        _StreamingCore.load(str(saved))


@pytest.mark.parametrize("changes, detail", [
    ({"n_shards": "3"}, "n_shards must be an integer"),
    ({"n_shards": True}, "n_shards must be an integer"),
    ({"n_shards": -1}, "n_shards must not be negative"),
    ({"n_shards": 2}, "shard_sizes must be a list of 2 integers"),
    ({"shard_sizes": [30, 20, 25.0]}, "shard_sizes must be a list of 3 integers"),
    ({"shard_sizes": "30"}, "shard_sizes must be a list of 3 integers"),
    ({"cumulative_offsets": [0, 30, 51]}, "cumulative_offsets must be the running sums of shard_sizes"),
    ({"cumulative_offsets": [1, 31, 51]}, "cumulative_offsets must be the running sums of shard_sizes"),
    ({"cumulative_offsets": [0, 30, False]}, "cumulative_offsets must be a list of 3 integers"),
    ({"shard_sizes": [30, 20, 2**31]}, "the shards hold more positions than a 32-bit offset can address"),
    ({"shard_sizes": [30, -20, 25], "cumulative_offsets": [0, 30, 10]}, "shard_sizes must not be negative"),
])
def test_inconsistent_shard_bookkeeping_is_refused(saved, changes, detail):
    edit_config(saved, **changes)
    with pytest.raises(ValueError, match=f"Corrupted index at '{saved}': config.json: {detail}"):
        _StreamingCore.load(str(saved))


def swap_side(side, source):
    def edit(directory):
        shutil.rmtree(directory / "shard_0000" / side)
        shutil.copytree(directory / source / side, directory / "shard_0000" / side)
    return edit


def drop_frozen_dimension(directory):
    for name in ("bin_edges.npy", "medians.npy"):
        np.save(directory / name, np.load(directory / name)[:-1])


# A saved three-shard index (30, 20 and 25 documents) with one file edited, and the file
# each refusal must name.
@pytest.mark.parametrize("edit, named", [
    (lambda d: edit_config(d, shard_sizes=[29, 21, 25], cumulative_offsets=[0, 29, 50]),
     "shard_0000: its text side holds 30 documents, its vector side 30 and its codes 30 rows, "
     "where 29 are declared by config.json"),
    (lambda d: edit_config(d, shard_sizes=[30, 20, 24]), "shard_0002: .* where 24 are declared by config.json"),
    (swap_side("vector", "shard_0001"), "shard_0000: its text side holds 30 documents, its vector side 20"),
    (swap_side("text", "shard_0002"), "shard_0000: its text side holds 25 documents, its vector side 30"),
    (rewrite_array("all_bytes.npy", lambda a: a[:-1]),
     r"all_bytes.npy holds uint8 codes of shape \(74, 8\), but the shards hold 75 rows of uint8 codes 8 wide"),
    (rewrite_array("all_bytes.npy", lambda a: a.astype(np.int16)), "all_bytes.npy holds int16 codes"),
    (rewrite_array("all_bytes.npy", lambda a: a[:, :-1]), "all_bytes.npy holds uint8 codes of shape"),
    (rewrite_array("all_bytes.npy", lambda a: a.ravel()), "all_bytes.npy holds uint8 codes of shape"),
    (rewrite_array("bin_edges.npy", lambda a: a.astype(np.float32)), "bin_edges.npy must hold"),
    (rewrite_array("bin_edges.npy", lambda a: a[:, :1]), "bin_edges.npy must hold"),
    (rewrite_array("medians.npy", lambda a: a[:-1]), "medians.npy must hold one floating-point value"),
    (rewrite_array("medians.npy", lambda a: a.astype(np.int64)), "medians.npy must hold one floating-point value"),
    (drop_frozen_dimension, "bin_edges.npy has 7 rows but the shards' vectors have 8 dimensions"),
])
def test_a_directory_whose_parts_disagree_is_refused(saved, edit, named):
    edit(saved)
    with pytest.raises(ValueError, match=f"^Corrupted index at '{saved}': {named}"):
        _StreamingCore.load(str(saved))


def test_without_all_bytes_the_shards_codes_stand_in(saved, tmp_path, three_shards):
    (saved / "all_bytes.npy").unlink()
    loaded = _StreamingCore.load(str(saved))
    loaded.add_batch(*batch(4, 75))
    loaded.save(str(tmp_path / "again"))
    codes = np.load(tmp_path / "again" / "all_bytes.npy")
    assert codes.shape == (79, DIM)
    three_shards[0].save(str(tmp_path / "original"))
    assert np.array_equal(codes[:75], np.load(tmp_path / "original" / "all_bytes.npy"))
    assert _StreamingCore.load(str(tmp_path / "again")).size == 79


def test_a_missing_shard_or_medians_file_fails_the_load(saved):
    (saved / "medians.npy").unlink()
    with pytest.raises(FileNotFoundError):
        _StreamingCore.load(str(saved))
    os.rename(saved / "shard_0002", saved / "gone")
    with pytest.raises(FileNotFoundError):
        _StreamingCore.load(str(saved))


def test_a_save_drops_stale_arrays_and_ignores_stale_shards(saved, tiny_registered):
    idx = _StreamingCore(vector_index_cls=PlainVector)
    idx.add_batch(*batch(3, 0))
    idx.save(str(saved))
    assert sorted(os.listdir(saved)) == ["config.json", "shard_0000", "shard_0001", "shard_0002"]
    loaded = _StreamingCore.load(str(saved))
    assert (loaded.n_shards, loaded.size, loaded.boundaries) == (1, 3, None)


def test_query_vectors_in_any_layout_search_alike(three_shards, relayout):
    idx, texts, vectors = three_shards
    queries = vectors[:5] * 1.5
    for a, b in zip(idx.search(texts[:5], relayout(queries)), idx.search(texts[:5], queries)):
        np.testing.assert_array_equal(a, b)


def test_query_vectors_given_as_lists_search_as_arrays(three_shards):
    idx, texts, vectors = three_shards
    queries = vectors[:3] * 1.5
    for got, expected in ((idx.search(texts[0], queries[0].tolist()), idx.search(texts[0], queries[0])),
                          (idx.search(texts[:3], queries.tolist()), idx.search(texts[:3], queries))):
        for a, b in zip(got, expected):
            np.testing.assert_array_equal(a, b)


def test_loaded_shards_search_with_the_streaming_settings(three_shards, saved):
    idx, texts, vectors = three_shards
    shard_config = saved / "shard_0001" / "config.json"
    config = json.loads(shard_config.read_text())
    config.update(text_k=1, vector_k=1, top_k=1, alpha_text=9.0, fusion={"type": "rrf", "k": 1, "weights": [9, 1]})
    shard_config.write_text(json.dumps(config))
    loaded = _StreamingCore.load(str(saved))
    for got, want in zip(loaded.search(texts[:8], vectors[:8]), idx.search(texts[:8], vectors[:8])):
        assert np.array_equal(got, want)


# ---------------------------------------------------------------------------
# Reads beside appends
# ---------------------------------------------------------------------------


def run_threads(targets, timeout=60):
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(t,), daemon=True) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout)
    assert not any(thread.is_alive() for thread in threads), "a thread did not finish: deadlock?"
    assert errors == []


def test_readers_and_savers_beside_a_writer(tmp_path):
    idx, texts, vectors = filled([20])
    start = threading.Barrier(5, timeout=30)
    done = threading.Event()
    saves = []

    def until_done(step):
        """Runs `step` from the common start until the writer is done, at least 3 times."""
        def run():
            start.wait()
            count = 0
            while count < 3 or not done.is_set():
                step(count)
                count += 1
        return run

    def writer():
        start.wait()
        try:
            for i in range(1, 25):
                idx.add_batch(*batch(20, 20 * i))
        finally:
            done.set()

    def searcher(with_candidates):
        last = [0]

        def step(_):
            candidates = np.arange(0, 600, 3) if with_candidates else None
            ids, _ = idx.search(texts[:4], vectors[:4], k=15, candidates=candidates)
            size = idx.size
            assert ids.max() < size and size >= last[0]
            if with_candidates:
                assert (ids[ids >= 0] % 3 == 0).all()
            last[0] = size
        return until_done(step)

    last_size = [0]

    def properties(_):
        size, n, recall = idx.size, idx.n_shards, idx.expected_recall
        assert size >= last_size[0] and n >= 1 and (recall is None or 0 <= recall <= 1)
        last_size[0] = size

    def saver(count):
        directory = tmp_path / f"save{count}"
        idx.save(str(directory))
        saves.append(directory)

    run_threads([writer, searcher(False), searcher(True), until_done(properties), until_done(saver)])
    assert idx.size == 500
    for directory in saves:
        loaded = _StreamingCore.load(str(directory))
        config = json.loads((directory / "config.json").read_text())
        assert loaded.size == sum(config["shard_sizes"]) == 20 * loaded.n_shards
        assert np.load(directory / "all_bytes.npy").shape == (loaded.size, DIM)
        assert loaded.search(texts[0], vectors[0])[0][0] == 0


class GatedText(_RelevanceCore):
    """A text side whose search waits while `gate` is closed."""

    gate = threading.Event()
    entered = threading.Event()

    def search_raw(self, *args, **kwargs):
        GatedText.entered.set()
        assert GatedText.gate.wait(30)
        return super().search_raw(*args, **kwargs)


def test_a_blocked_search_does_not_block_an_append():
    GatedText.gate.clear()
    GatedText.entered.clear()
    idx, texts, vectors = filled([10], text_index_cls=GatedText)
    found = []
    searching = threading.Thread(target=lambda: found.append(idx.search(texts[:2], vectors[:2], k=50)), daemon=True)
    searching.start()
    assert GatedText.entered.wait(30)
    appending = threading.Thread(target=lambda: idx.add_batch(*batch(10, 10)), daemon=True)
    appending.start()
    appending.join(30)
    appended = not appending.is_alive()
    GatedText.gate.set()
    searching.join(30)
    assert appended and idx.size == 20
    ids = found[0][0]
    assert ids.max() < 10  # the search saw only the shard that existed when it began


def test_a_side_calling_back_during_an_append_sees_the_state_before_it():
    seen = []
    holder = {}

    class Peeking(_RelevanceCore):
        def fit(self, corpus, parallel=False):
            idx = holder["index"]
            seen.append((idx.size, idx.n_shards, idx.search("tok1", batch(1, 0)[1][0], k=3)[0].shape))
            super().fit(corpus, parallel=parallel)

    holder["index"] = _StreamingCore(text_index_cls=Peeking)
    run_threads([lambda: [holder["index"].add_batch(*batch(4, i * 4)) for i in range(2)]])
    assert seen == [(0, 0, (0,)), (4, 1, (3,))]


class CallingBack(_RelevanceCore):
    """A text side that, while armed, appends to `index` from inside its own fit."""

    index = None
    armed = False
    swallow = False
    refusals = []

    def fit(self, corpus, parallel=False):
        if CallingBack.armed:
            CallingBack.armed = False
            try:
                CallingBack.index.add_batch(*batch(2, 500))
            except RuntimeError as error:
                CallingBack.refusals.append(str(error))
                if not CallingBack.swallow:
                    raise
        super().fit(corpus, parallel=parallel)


@pytest.mark.parametrize("swallow", [False, True])
def test_an_append_from_inside_an_append_is_refused(tmp_path, swallow):
    idx, _, _ = filled([3], text_index_cls=CallingBack)
    CallingBack.index, CallingBack.swallow, CallingBack.refusals = idx, swallow, []
    before = fingerprint(idx, tmp_path / "before")
    CallingBack.armed = True
    if swallow:
        idx.add_batch(*batch(4, 3))  # the outer append goes on and is the only one kept
        assert (idx.size, idx.n_shards) == (7, 2)
        assert json.loads((tmp_path / "before" / "config.json").read_text())["shard_sizes"] == [3]
        assert saved_config(idx, tmp_path / "after")["shard_sizes"] == [3, 4]
    else:
        with pytest.raises(RuntimeError):
            idx.add_batch(*batch(4, 3))
        assert fingerprint(idx, tmp_path / "after") == before
    assert CallingBack.refusals == [
        "add_batch was called from inside another add_batch of the same index; changes cannot be nested"]
    idx.add_batch(*batch(2, 10))  # the index takes appends again
    assert idx.n_shards == (3 if swallow else 2)


# ---------------------------------------------------------------------------
# One tokenisation per batch, shards on several threads
# ---------------------------------------------------------------------------


@pytest.fixture
def four_threads(monkeypatch):
    """Lets a parallel search use four threads whatever OpenMP's settings here."""
    monkeypatch.setattr(_shard_flow, "resolve_num_threads", lambda parallel, n: min(4, n) if parallel else 1)


class CountingTokenizer:
    """Stands in for the BM25 module's bm25s and counts its query tokenisations."""

    def __init__(self, real):
        self.real, self.calls = real, 0

    def __getattr__(self, name):
        return getattr(self.real, name)

    def tokenize(self, texts, *args, **kwargs):
        self.calls += 1
        return self.real.tokenize(texts, *args, **kwargs)


@pytest.fixture
def tokenizations(monkeypatch):
    from nuvaro_engine.indexes import _scored_text

    counter = CountingTokenizer(_scored_text.bm25s)
    monkeypatch.setattr(_scored_text, "bm25s", counter)
    return counter


def bits(result):
    return [np.asarray(a).tobytes() for a in result]


class OwnRetrieval(_VorlexCore):
    """A shard whose retrieval is overridden: each one tokenises for itself."""

    def _retrieve_raw(self, texts, vectors, k, parallel, candidates):
        return super()._retrieve_raw(texts, vectors, k, parallel, candidates)


@pytest.fixture(scope="module")
def six_shards():
    return filled([12, 9, 15, 8, 11, 10], top_k=10)


# With the shards searched: all six; shards 0, 2 and 5; none.
SEARCHES = [(dict(k=10), 6), (dict(k=25, candidates=[1, 5, 30, 29, 64, 55]), 3), (dict(k=3, candidates=[]), 0)]


@pytest.mark.parametrize("search, searched", SEARCHES)
def test_a_batch_is_tokenised_once_and_answers_as_shards_tokenising_alone(six_shards, monkeypatch, tokenizations,
                                                                          search, searched):
    idx, texts, vectors = six_shards
    queries = [texts[3], "tok40 plum", "", texts[60]]
    shared = idx.search(queries, vectors[[3, 40, 7, 60]], **search)
    assert tokenizations.calls == min(searched, 1)
    monkeypatch.setattr(_shard_flow, "_VorlexCore", OwnRetrieval)
    alone, *_ = filled([12, 9, 15, 8, 11, 10], top_k=10)
    tokenizations.calls = 0
    assert bits(alone.search(queries, vectors[[3, 40, 7, 60]], **search)) == bits(shared)
    assert tokenizations.calls == searched


def test_text_sides_that_tokenise_differently_tokenise_alone(tokenizations):
    languages = iter(["english", None, "english"])
    idx, texts, vectors = filled([10, 10, 10], text_index_cls=lambda: _RelevanceCore(stopwords_lang=next(languages)))
    tokenizations.calls = 0
    idx.search(texts[:3], vectors[:3], k=5)
    assert tokenizations.calls == 3


@pytest.mark.parametrize("search", [search for search, _ in SEARCHES])
@pytest.mark.parametrize("single", [True, False])
def test_shards_on_several_threads_answer_as_one_thread(six_shards, four_threads, search, single):
    idx, texts, vectors = six_shards
    query = (texts[20], vectors[20]) if single else ([texts[i] for i in (0, 20, 40, 64)], vectors[[0, 20, 40, 64]])
    assert bits(idx.search(*query, parallel=True, **search)) == bits(idx.search(*query, **search))


def test_shards_with_their_own_retrieval_run_in_order_with_the_callers_flag(monkeypatch, four_threads):
    # A replaced retrieval could tell which thread runs it and what it is handed, so such
    # shards are searched one after another on the caller's thread, each handed `parallel`.
    calls = []

    class Watched(_VorlexCore):
        def _retrieve_raw(self, texts, vectors, k, parallel, candidates):
            calls.append((self.size, parallel, threading.get_ident()))
            return super()._retrieve_raw(texts, vectors, k, parallel, candidates)

    monkeypatch.setattr(_shard_flow, "_VorlexCore", Watched)
    idx, texts, vectors = filled([5, 6, 7])
    idx.search(texts[:2], vectors[:2], k=4, parallel=True)
    assert calls == [(5, True, threading.get_ident()), (6, True, threading.get_ident()),
                     (7, True, threading.get_ident())]


@pytest.mark.parametrize("error", [ValueError("shard 1 failed"), KeyboardInterrupt()])
def test_a_failing_shard_is_reraised_after_the_others_finish(monkeypatch, four_threads, error):
    import time

    running, finished, fused = [], [], []
    later = RuntimeError("shard 3 failed too")

    class Failing(_VorlexCore):
        def _retrieve_raw(self, texts, vectors, k, parallel, candidates):
            running.append(self.size)
            time.sleep(0.05)
            if self.size == 4:
                raise error
            if self.size == 6:  # fails first in time, but after shard 1 in shard order
                raise later
            finished.append(self.size)
            return super()._retrieve_raw(texts, vectors, k, parallel, candidates)

    monkeypatch.setattr(_shard_flow, "_VorlexCore", Failing)
    monkeypatch.setattr(_shard_flow, "_process_batch", lambda *a, **k: fused.append(a))
    idx, texts, vectors = filled([3, 4, 5, 6, 7, 8, 9, 10])
    with pytest.raises(type(error)) as raised:
        idx.search(texts[:2], vectors[:2], k=4, parallel=True)
    assert raised.value is error and fused == []
    assert sorted(finished) == sorted(set(running) - {4, 6})  # every shard begun was finished
    assert len(running) < 8  # no shard was begun once one had failed
