"""Training as the rows change, through every index that holds an 8-bit vector side: the
bare vector index, the hybrid (whose vector side is one) and the streaming index. An
index built a little at a time, edited, or saved and loaded on the way must answer as
the index its rows call for."""

import json
import os

import numpy as np
import pytest

from nuvaro_engine.indexes import _nuvaro_impl
from nuvaro_engine.indexes._nuvaro_impl import _TRAINING_ROWS as TRAINING_ROWS, _NuvaroCore
from nuvaro_engine.indexes._shard_flow import _StreamingCore
from nuvaro_engine.indexes._vorlex_impl import _VorlexCore


def clustered(n: int, seed: int = 11, scale: float = 1.0, dim: int = 8) -> np.ndarray:
    """Rows around 20 centres, as real embeddings cluster."""
    rng = np.random.default_rng(seed)
    centres = np.random.default_rng(1).normal(size=(20, dim)) * 4
    return ((centres[rng.integers(0, 20, n)] + rng.normal(size=(n, dim))) * scale).astype(np.float32)


def names(start: int, stop: int) -> list[str]:
    return [f"d{i}" for i in range(start, stop)]


QUERIES = clustered(40, seed=99)


class Bare:
    """The vector index, driven by row ranges of one table of rows."""

    def __init__(self, index: _NuvaroCore | None = None) -> None:
        self.index = index if index is not None else _NuvaroCore()

    @property
    def vector(self) -> _NuvaroCore:
        return self.index

    def fit(self, rows: np.ndarray, params: object) -> None:
        self.index.fit(rows, params=params)

    def add(self, start: int, rows: np.ndarray) -> None:
        self.index.add(names(start, start + len(rows)), rows)

    def update(self, ids: list[str], rows: np.ndarray) -> None:
        self.index.update(ids, rows)

    def delete(self, ids: list[str]) -> None:
        self.index.delete(ids)

    def save_and_load(self, directory: str) -> "Bare":
        self.index.save(directory)
        return type(self)(type(self.index).load(directory))

    def answers(self) -> object:
        return self.index.search(QUERIES, 10) if self.vector.size else None


class Hybrid(Bare):
    """The hybrid, each document's text a word of its own."""

    def __init__(self, index: _VorlexCore | None = None) -> None:
        self.index = index if index is not None else _VorlexCore(top_k=10)

    @property
    def vector(self) -> _NuvaroCore:
        return self.index.vector_index

    def fit(self, rows: np.ndarray, params: object) -> None:
        self.index.fit([f"tok{i}" for i in range(len(rows))], rows, params=params)

    def add(self, start: int, rows: np.ndarray) -> None:
        ids = names(start, start + len(rows))
        self.index.add(ids, [f"tok{i} common" for i in range(start, start + len(rows))], rows)

    def update(self, ids: list[str], rows: np.ndarray) -> None:
        self.index.update(ids, vectors=rows)

    def delete(self, ids: list[str]) -> None:
        # The hybrid keeps its last document: replacing its contents leaves one.
        self.index.delete(ids[1:] if len(ids) == len(self.vector.ids) else ids)

    def answers(self) -> object:
        return [self.index.search("common", query, k=10) for query in QUERIES[:10]]


def same_training(index: _NuvaroCore, reference: _NuvaroCore) -> bool:
    return (np.array_equal(index._matrix, reference._matrix)
            and np.array_equal(index._params.boundaries, reference._params.boundaries)
            and np.array_equal(index.coreindex.medians, reference.coreindex.medians))


def one_call(rows: np.ndarray, params: object = None) -> _NuvaroCore:
    index = _NuvaroCore()
    index.fit(rows, params=params)
    return index


ROWS = clustered(3000)
GIVEN = one_call(ROWS)._params


@pytest.mark.parametrize("kind", [Bare, Hybrid])
@pytest.mark.parametrize("first", [1, 10, 100])
def test_given_params_then_growth_search_as_deep_as_a_one_call_build(kind, first):
    # The parameters fix the quantisation; the automatic depth still follows the rows.
    # Resolved from the first batch alone it stays at a handful of candidates.
    index = kind()
    index.fit(ROWS[:first], GIVEN)
    for start in range(first, len(ROWS), 100):
        index.add(start, ROWS[start:start + 100])
    reference = one_call(ROWS, GIVEN)
    found, distances = index.vector.search_raw(QUERIES, 10)
    expected, expected_distances = reference.search_raw(QUERIES, 10)
    np.testing.assert_array_equal(index.vector._matrix, reference._matrix)
    np.testing.assert_array_equal(found, expected)
    np.testing.assert_array_equal(distances, expected_distances)


@pytest.mark.parametrize("kind", [Bare, Hybrid])
@pytest.mark.parametrize("edit", ["delete most, then refill", "update all"])
def test_edits_that_replace_the_rows_train_on_the_new_ones(kind, edit):
    # The new rows are of another scale: trained on the old ones, nearly all of their
    # codes would be clipped to 0 or 255.
    old, new = ROWS[:1000], clustered(1000, seed=12, scale=40.0)
    index = kind()
    index.add(0, old)
    ids = list(index.vector.ids)
    if edit == "update all":
        index.update(ids, new)
        held = new
    else:
        index.delete(ids[1:])
        index.add(1000, new)
        held = np.concatenate([old[:1], new])
    assert same_training(index.vector, one_call(held))
    found, _ = index.vector.search_raw(held, 1)
    np.testing.assert_array_equal(found[:, 0], np.arange(len(held)))


def test_an_edit_of_less_than_a_quarter_keeps_the_training():
    index = Bare()
    index.add(0, ROWS[:400])
    table = index.vector._params.boundaries
    index.update(names(0, 60), ROWS[400:460] * 40)
    index.delete(names(60, 99))
    assert index.vector._params.boundaries is table
    index.delete(names(99, 100))  # the hundredth edit: a quarter of the 400 rows trained on
    assert same_training(index.vector, one_call(np.concatenate([ROWS[400:460] * 40, ROWS[100:400]])))


def test_a_failed_add_leaves_no_trace_in_the_rows_kept(monkeypatch, tmp_path):
    # Kept rows have room to grow, and a batch is written into it before both stages take
    # it: a failure there must not show in the rows kept, nor in those added next.
    index = _NuvaroCore()
    index.add(names(0, 400), ROWS[:400])
    index.add(names(400, 410), ROWS[400:410])

    def refuse(*args, **kwargs):
        raise MemoryError("no room for codes")

    with monkeypatch.context() as patched:
        patched.setattr(_nuvaro_impl, "encode_dataset", refuse)
        with pytest.raises(MemoryError):
            index.add(names(410, 420), ROWS[2000:2010])
    index.add(names(410, 430), ROWS[410:430])
    index.save(str(tmp_path / "saved"))
    np.testing.assert_array_equal(np.load(tmp_path / "saved" / "training.npy"), ROWS[:430])


# Each step is ("add", start, stop), ("fit", stop) with the given parameters, ("update",
# start, stop) with rows of another scale, ("empty",) or "save"; the index saved and
# loaded at "save" must then grow exactly as its never-saved twin.
ROUND_TRIPS = {
    # Saved with two edits since its last training: the next two do not train it again.
    "growing": [("add", 0, 1), ("add", 1, 30), ("add", 30, 32), "save", ("add", 32, 34), ("add", 34, 40),
                ("add", 40, 600)],
    "given params": [("fit", 5), "save", ("add", 5, 40), ("add", 40, 600), ("empty",), ("add", 600, 700)],
    "given params, emptied": [("fit", 5), ("add", 5, 300), "save", ("empty",), ("add", 300, 340)],
    "emptied": [("add", 0, 300), ("empty",), "save", ("add", 300, 302), ("add", 302, 600)],
    "updated": [("add", 0, 400), ("update", 0, 50), "save", ("update", 50, 90), ("add", 400, 420),
                ("update", 90, 400)],
}


@pytest.mark.parametrize("kind", [Bare, Hybrid])
@pytest.mark.parametrize("steps", list(ROUND_TRIPS.values()), ids=list(ROUND_TRIPS))
def test_a_save_below_the_training_size_loads_an_index_that_grows_as_its_twin(tmp_path, kind, steps):
    twin = kind()
    indexes = [twin]
    for step in steps:
        if step == "save":
            indexes.append(twin.save_and_load(str(tmp_path / "saved")))
            continue
        for index in indexes:
            if step[0] == "add":
                index.add(step[1], ROWS[step[1]:step[2]])
            elif step[0] == "fit":
                index.fit(ROWS[:step[1]], GIVEN)
            elif step[0] == "update":
                index.update(names(step[1], step[2]), ROWS[step[1]:step[2]] * 30)
            else:
                index.delete(list(index.vector.ids))
        if len(indexes) == 2:
            loaded = indexes[1]
            assert same_training(loaded.vector, twin.vector), step
            assert loaded.answers() == twin.answers(), step


def test_a_save_then_growth_past_the_training_size_matches_the_twin(tmp_path):
    rows = clustered(TRAINING_ROWS + 100, seed=5, dim=4)
    twin = _NuvaroCore()
    twin.add(names(0, 16000), rows[:16000])
    twin.add(names(16000, 16300), rows[16000:16300])
    twin.save(str(tmp_path / "saved"))
    loaded = _NuvaroCore.load(str(tmp_path / "saved"))
    for index in (twin, loaded):
        index.add(names(16300, len(rows)), rows[16300:])
    # Trained last on 16,000 rows, within 5 % of the training size: not trained again.
    assert same_training(loaded, twin) and same_training(twin, one_call(rows, one_call(rows[:16000])._params))
    loaded.save(str(tmp_path / "after"))
    assert "training.npy" not in os.listdir(tmp_path / "after")


def streaming_batches(sizes: list[int], first: int = 0) -> list[tuple[list[str], np.ndarray]]:
    out = []
    for size in sizes:
        out.append(([f"tok{i} common" for i in range(first, first + size)], ROWS[first:first + size]))
        first += size
    return out


def test_a_streaming_save_below_the_training_size_grows_as_its_twin(tmp_path):
    before, after = streaming_batches([1, 29, 2]), streaming_batches([2, 6, 500], first=32)
    twin = _StreamingCore(top_k=10)
    for texts, vectors in before:
        twin.add_batch(texts, vectors)
    twin.save(str(tmp_path / "saved"))
    # The first shard's rows are held once, by the index, not by its vector side too.
    assert not (tmp_path / "saved" / "shard_0000" / "vector" / "training.npy").exists()
    loaded = _StreamingCore.load(str(tmp_path / "saved"))
    for texts, vectors in after:
        for index in (twin, loaded):
            index.add_batch(texts, vectors)
        np.testing.assert_array_equal(loaded.boundaries, twin.boundaries)
        for query in QUERIES[:5]:
            ids, scores = loaded.search("common", query, 10)
            twin_ids, twin_scores = twin.search("common", query, 10)
            np.testing.assert_array_equal(ids, twin_ids)
            np.testing.assert_array_equal(scores, twin_scores)


def saved_streaming(directory: str) -> None:
    index = _StreamingCore()
    for texts, vectors in streaming_batches([3, 4]):
        index.add_batch(texts, vectors)
    index.save(directory)


def saved_vector(directory: str) -> None:
    index = _NuvaroCore()
    index.add(names(0, 20), ROWS[:20])
    index.save(directory)


@pytest.mark.parametrize("save, cls", [(saved_vector, _NuvaroCore), (saved_streaming, _StreamingCore)])
@pytest.mark.parametrize("damage", [
    None,  # training.npy is a link that leads nowhere
    {"trained_on": TRAINING_ROWS},
    {"changed_since_training": -1},
    {"trained_on": "7"},
    {"trained_on": 2, "changed_since_training": 3},
])
def test_load_refuses_a_dangling_training_link_and_an_impossible_schedule(tmp_path, save, cls, damage):
    directory = tmp_path / "saved"
    save(str(directory))
    if damage is None:
        (directory / "training.npy").unlink()
        (directory / "training.npy").symlink_to(tmp_path / "nowhere.npy")
        message = "training.npy is not a regular file"
    else:
        name = "index_meta.json" if cls is _NuvaroCore else "config.json"
        settings = json.loads((directory / name).read_text())
        (directory / name).write_text(json.dumps(settings | damage))
        message = "trained_on and changed_since_training must be whole numbers"
    with pytest.raises(ValueError, match=f"Corrupted index at .*{message}"):
        cls.load(str(directory))


class Streaming(Bare):
    """The streaming index, one batch a shard."""

    def __init__(self, index: _StreamingCore | None = None) -> None:
        self.index = index if index is not None else _StreamingCore(top_k=10)

    def add(self, start: int, rows: np.ndarray) -> None:
        self.index.add_batch([f"tok{i} common" for i in range(start, start + len(rows))], rows)


# Where each kind keeps the schedule of its kept rows, under its saved directory.
SETTINGS = {Bare: "index_meta.json", Hybrid: "vector/index_meta.json", Streaming: "config.json"}


DAMAGED_STATES = [
    # Flags are JSON booleans: read as false, these would leave the depth behind the rows.
    ({"automatic_depth": 1}, "automatic_depth must be true or false"),
    ({"automatic_depth": "true"}, "automatic_depth must be true or false"),
    ({"given_params": 1}, "given_params must be true or false"),
    ({"given_params": "true"}, "given_params must be true or false"),
    # Trained on 300 rows, 40 added since: the 340 rows held allow 300 +- 40 alone.
    ({"trained_on": 16000}, r"trained_on \(16000\) and the 340 rows held differ by more than "
                            r"changed_since_training \(40\)"),
    ({"trained_on": 299}, r"trained_on \(299\) and the 340 rows held differ"),
    ({"trained_on": 300, "changed_since_training": 39}, r"trained_on \(300\) and the 340 rows held differ"),
    ({"trained_on": 380}, None),  # as far off as the edits allow: loads
]


# The streaming index saves no flags: its shards fix its vector settings.
@pytest.mark.parametrize("kind, damage, reason", [
    (kind, damage, reason) for kind in (Bare, Hybrid, Streaming) for damage, reason in DAMAGED_STATES
    if kind is not Streaming or "trained_on" in damage
])
def test_load_refuses_a_training_state_that_is_not_what_a_save_writes(tmp_path, kind, damage, reason):
    twin = kind()
    twin.add(0, ROWS[:300])
    twin.add(300, ROWS[300:340])
    directory = tmp_path / "saved"
    twin.index.save(str(directory))
    settings_path = directory / SETTINGS[kind]
    settings = json.loads(settings_path.read_text())
    assert (settings["trained_on"], settings["changed_since_training"]) == (300, 40)
    settings_path.write_text(json.dumps(settings | damage))
    if reason is None:
        type(twin.index).load(str(directory))
        return
    file = settings_path.name
    with pytest.raises(ValueError, match=f"^Corrupted index at '{settings_path.parent}': {file}: {reason}"):
        type(twin.index).load(str(directory))
