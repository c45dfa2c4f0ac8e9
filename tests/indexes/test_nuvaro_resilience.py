"""The vector index under failures, threads, callbacks, kills and widths at the edges; damaged
saved directories are in test_nuvaro_impl.py."""

import contextlib
import json
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from nuvaro_engine.indexes import _nuvaro_impl
from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
from nuvaro_engine.kernels import core

LETTERS = list("abcdefghij")


def state(idx, queries):
    """Everything a change could touch, and what searches then answer."""
    ids, distances = idx.search_raw(queries, max(idx.size, 1))
    return (list(idx.ids), idx._matrix.copy(), idx.coreindex.matrix.rows, idx.coreindex.medians.copy(),
            idx._params.boundaries.copy(), ids, distances)


def assert_same_state(a, b):
    assert a[0] == b[0] and a[2] == b[2]
    for x, y in zip(a[1:], b[1:]):
        np.testing.assert_array_equal(x, y)


# ---------------------------------------------------------------------------
# A failure at any dependency call leaves the index as it was
# ---------------------------------------------------------------------------


class Injector:
    """Counts calls into every dependency of the index and fails the n-th one."""

    def __init__(self):
        self.fail_at = None
        self.calls = 0

    def tick(self):
        self.calls += 1
        if self.fail_at is not None and self.calls == self.fail_at:
            raise MemoryError(f"injected at call {self.calls}")

    def wrap(self, function):
        def wrapped(*args, **kwargs):
            self.tick()
            return function(*args, **kwargs)
        return wrapped


class CountingNumpy:
    def __init__(self, injector):
        self._injector = injector

    def __getattr__(self, name):
        value = getattr(np, name)
        return self._injector.wrap(value) if callable(value) and not isinstance(value, type) else value


@pytest.fixture
def injector(monkeypatch):
    inj = Injector()

    class Coarse(core._CoreIndex):
        pass

    for name in ("fit", "_train_from_params", "append", "update_vector", "delete_rows"):
        setattr(Coarse, name, (lambda method: lambda self, *a, **k: (inj.tick(), method(self, *a, **k))[1])(
            getattr(core._CoreIndex, name)))
    monkeypatch.setattr(_nuvaro_impl, "_CoreIndex", Coarse)
    monkeypatch.setattr(_nuvaro_impl, "np", CountingNumpy(inj))
    for name in ("encode_dataset", "generate_numba", "_require_finite", "_search"):
        monkeypatch.setattr(_nuvaro_impl, name, inj.wrap(getattr(_nuvaro_impl, name)))
    return inj


CHANGES = {
    "add": lambda idx, v: idx.add(["k", "l"], v[:2] + 1),
    "add_to_positional": lambda idx, v: idx.add(["k"], v[:1] + 1),
    "update": lambda idx, v: idx.update(["b", "e"], v[:2] * 2),
    "delete": lambda idx, v: idx.delete(["c", "a"]),
    "refit": lambda idx, v: idx.fit(v[::-1] * 3),
    "refit_with_params": lambda idx, v: idx.fit(v * 2, False, idx._params),
}


@pytest.mark.parametrize("change", CHANGES)
def test_failure_at_any_dependency_call_changes_nothing(injector, vectors, change):
    for fail_at in range(1, 200):
        injector.fail_at = None
        idx = _NuvaroCore(n_candidates=10)
        idx.add(LETTERS, vectors)
        if change == "add_to_positional":
            idx.ids.clear()
        before = state(idx, vectors)
        injector.calls, injector.fail_at = 0, fail_at
        try:
            CHANGES[change](idx, vectors)
        except MemoryError:
            injector.fail_at = None
            assert_same_state(state(idx, vectors), before)
            continue
        injector.fail_at = None
        assert injector.calls < fail_at  # the change completed without meeting the failure
        break
    else:
        pytest.fail("the change never completed")


def test_add_after_a_failed_add_adds_once(injector, vectors):
    idx = _NuvaroCore(n_candidates=10)
    idx.add(LETTERS, vectors)
    injector.calls, injector.fail_at = 0, 4
    with pytest.raises(MemoryError):
        idx.add(["k"], vectors[:1] + 1)
    injector.fail_at = None
    idx.add(["k"], vectors[:1] + 1)
    assert idx.size == idx.coreindex.matrix.rows == 11 and idx.ids == LETTERS + ["k"]


# ---------------------------------------------------------------------------
# Ids named by position
# ---------------------------------------------------------------------------


def test_add_to_an_index_named_by_position_keeps_the_position_names(tmp_path, index, vectors):
    index.save(str(tmp_path))
    (tmp_path / "ids.json").unlink()
    loaded = _NuvaroCore.load(str(tmp_path))
    loaded.add(["x"], vectors[:1] + 5)
    assert loaded.ids == [str(i) for i in range(10)] + ["x"]
    assert loaded.search(vectors[:1] + 5, 1)[0].id == "x"
    loaded.save(str(tmp_path / "again"))
    assert _NuvaroCore.load(str(tmp_path / "again")).ids == loaded.ids


# ---------------------------------------------------------------------------
# Callbacks that return odd things or change what native code walks
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("answer", [
    lambda ids, d: (ids[0], d[0]),                 # 1-D
    lambda ids, d: (ids[:0], d[:0]),               # fewer rows
    lambda ids, d: (ids[:, :1], d),                # narrower ids than scores
    lambda ids, d: (ids, d[:, :1]),
    lambda ids, d: (ids + 10**6, d),               # positions past the ids
])
def test_search_checks_what_an_overriding_search_raw_returns(vectors, answer):
    class Odd(_NuvaroCore):
        def search_raw(self, *args, **kwargs):
            return answer(*super().search_raw(*args, **kwargs))

    idx = Odd(n_candidates=10)
    idx.add(LETTERS, vectors)
    with pytest.raises((ValueError, IndexError)):
        idx.search(vectors[:3], 4)


class Sneaky(str):
    """An id whose hash empties the index's id list while the index walks it."""

    victim = None

    def __hash__(self):
        if Sneaky.victim is not None:
            Sneaky.victim.ids.clear()
        return str.__hash__(self)


@pytest.mark.parametrize("change, error, ids_after", [
    # The positions were read before the hash ran: row "b" takes the new vector.
    (lambda idx, v: idx.update([Sneaky("b")], v[:1]), None, []),
    # The list is empty by the time "b" is looked up: nothing is deleted.
    (lambda idx, v: idx.delete([Sneaky("b")]), KeyError, []),
    # A str subclass cannot be saved as an id: refused before any hash runs.
    (lambda idx, v: idx.add([Sneaky("z")], v[:1] + 1), TypeError, LETTERS),
], ids=["update", "delete", "add"])
def test_a_hash_that_changes_the_id_list_does_not_crash(index, vectors, change, error, ids_after):
    Sneaky.victim = index
    try:
        with pytest.raises(error) if error else contextlib.nullcontext():
            change(index, vectors)
    finally:
        Sneaky.victim = None
    assert index.ids == ids_after
    # Both stages still hold all ten rows, and a search names its hits by the ids left
    # or, with none left, by position.
    assert index.size == index.coreindex.matrix.rows == len(index._matrix) == 10
    rows = index.search(vectors[:2], 3)
    names = set(ids_after) or {str(position) for position in range(10)}
    assert [len(row) for row in rows] == [3, 3] and {hit.id for row in rows for hit in row} <= names
    assert np.array_equal(index._matrix[1], index._matrix[0]) == (error is None)  # "b" took "a"'s vector


def test_a_record_class_that_deletes_rows_is_refused(index, vectors, monkeypatch):
    real = _nuvaro_impl.SearchResult
    ids = list(index.ids)

    def record(**fields):
        index.delete(index.ids[-2:])
        return real(**fields)

    monkeypatch.setattr(_nuvaro_impl, "SearchResult", record)
    with pytest.raises(RuntimeError, match="^Cannot change an index from inside another call on the same index$"):
        index.search(vectors[:4], 5)
    monkeypatch.setattr(_nuvaro_impl, "SearchResult", real)
    assert index.ids == ids and len(index.search(vectors[:4], 5)[0]) == 5


@pytest.mark.parametrize("cut", [lambda a: a[:1], lambda a: np.ascontiguousarray(a[:, :1])])
def test_a_rebound_conversion_answering_short_is_refused_before_records_are_read(index, vectors, monkeypatch, cut):
    class ShortConversion:
        def __getattr__(self, name):
            return getattr(np, name)

        def ascontiguousarray(self, a, *args, **kwargs):
            converted = np.ascontiguousarray(a, *args, **kwargs)
            return cut(converted) if converted.ndim == 2 and converted.dtype == np.float64 else converted

    monkeypatch.setattr(_nuvaro_impl, "np", ShortConversion())
    with pytest.raises(ValueError, match="changed shape"):
        index.search(vectors[:4], 5)


def test_a_rebound_allocator_answering_short_is_refused_before_candidates_are_sorted(index, vectors, monkeypatch):
    class ShortEmpty:
        def __getattr__(self, name):
            return getattr(np, name)

        def empty(self, shape, *args, **kwargs):
            return np.empty(1, *args, **kwargs)

    unsorted = np.arange(index.size, dtype=np.int64)[::-1].copy()
    monkeypatch.setattr(_nuvaro_impl, "np", ShortEmpty())
    with pytest.raises(ValueError, match="^candidate buffer changed shape in allocation$"):
        index.search_raw(vectors[:1], 5, candidates=unsorted)


@pytest.mark.parametrize("width", [0, -3, 10**6])
def test_a_rebound_chunk_policy_is_held_to_the_batch(index, vectors, monkeypatch, width):
    monkeypatch.setattr(_nuvaro_impl, "resolve_batch_size", lambda *a, **k: width)
    hits = index.search(vectors, 3)
    assert [row[0].id for row in hits] == LETTERS


# ---------------------------------------------------------------------------
# Threads
# ---------------------------------------------------------------------------


def run_threads(workers, seconds):
    stop = time.monotonic() + seconds
    errors = []

    def loop(work):
        try:
            while time.monotonic() < stop:
                work()
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=loop, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def test_writers_and_searchers_on_one_index(vectors):
    rng = np.random.default_rng(3)
    data = rng.normal(size=(400, 16)).astype(np.float32)
    idx = _NuvaroCore(n_candidates=50)
    idx.add([f"base{i}" for i in range(200)], data[:200])
    counter = iter(range(10**9))

    def adder():
        i = next(counter)
        idx.add([f"n{i}"], data[200 + i % 200: 201 + i % 200])

    def deleter():
        ids = idx.ids
        if len(ids) > 150:
            try:
                idx.delete([ids[-1]])
            except KeyError:  # another deleter took it first
                pass

    def updater():
        try:
            idx.update(["base1"], data[5:6])
        except KeyError:
            pass

    def searcher():
        hits = idx.search(data[:8], 5)
        assert len(hits) == 8

    run_threads([adder, deleter, updater, searcher, searcher], 1.5)
    assert idx.size == idx.coreindex.matrix.rows == len(idx.ids)
    assert idx.search(data[5], 1)[0].id in idx.ids


def test_coarse_stage_refits_of_another_width_beside_searches_and_appends():
    rng = np.random.default_rng(4)
    wide = rng.normal(size=(300, 96)).astype(np.float32)
    narrow = np.ascontiguousarray(wide[:, :8])
    stage = core._CoreIndex()
    stage.fit(wide)

    def refit():
        stage.fit(narrow)
        stage.fit(wide)

    def tolerate(work):
        def run():
            try:
                work()
            except ValueError:  # the width changed under the call: refused, not read past
                pass
        return run

    run_threads([refit,
                 tolerate(lambda: stage.append(wide[:3])),
                 tolerate(lambda: stage.update_vector(0, wide[1])),
                 tolerate(lambda: stage.search_full(wide[:4], 20, True))], 1.0)


# ---------------------------------------------------------------------------
# Saves killed half-way
# ---------------------------------------------------------------------------

SAVER = textwrap.dedent("""
    import sys, numpy as np
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
    target = sys.argv[1]
    rng = np.random.default_rng(0)
    generation = 0
    while True:
        generation += 1
        idx = _NuvaroCore(n_candidates=8)
        rows = 20 + generation % 7
        idx.add([f"g{generation}-{i}" for i in range(rows)], rng.normal(size=(rows, 24)).astype(np.float32))
        idx.save(target)
        print(generation, flush=True)
""")


def test_a_save_killed_at_any_moment_leaves_one_whole_index(tmp_path):
    target = tmp_path / "index"
    (tmp_path / "saver.py").write_text(SAVER)
    rng = np.random.default_rng(11)
    for trial in range(12):
        process = subprocess.Popen([sys.executable, str(tmp_path / "saver.py"), str(target)],
                                   stdout=subprocess.PIPE, text=True)
        process.stdout.readline()  # one whole save exists
        time.sleep(float(rng.uniform(0.0, 0.15)))
        process.send_signal(signal.SIGKILL)
        process.wait()
        process.stdout.close()
        loaded = _NuvaroCore.load(str(target))
        generations = {i.split("-")[0] for i in loaded.ids}
        assert len(generations) == 1 and loaded.size == len(loaded.ids)
        assert loaded.search(np.zeros(24, np.float32), 3)


def test_save_keeps_files_it_does_not_own_and_drops_stale_ones(tmp_path, index):
    target = tmp_path / "s"
    index.save(str(target))
    (target / "notes.txt").write_text("mine")
    (target / "extra").mkdir()
    (target / "extra" / "a").write_text("a")
    (target / "ids.pkl").write_bytes(b"old")
    (target / "ids.json").unlink()
    index.ids.clear()
    index.save(str(target))
    assert (target / "notes.txt").read_text() == "mine" and (target / "extra" / "a").read_text() == "a"
    assert not (target / "ids.pkl").exists() and not (target / "ids.json").exists()
    assert _NuvaroCore.load(str(target)).size == 10
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


def test_a_save_that_fails_half_way_leaves_the_old_directory(tmp_path, index, vectors, monkeypatch):
    target = tmp_path / "s"
    index.save(str(target))
    index.add(["k"], vectors[:1] + 1)

    class Broken:
        def __getattr__(self, name):
            return getattr(json, name)

        def dumps(self, value, **kwargs):
            raise ValueError("cannot encode")

    monkeypatch.setattr(_nuvaro_impl, "json", Broken())
    with pytest.raises(ValueError, match="cannot encode"):
        index.save(str(target))
    monkeypatch.undo()
    assert _NuvaroCore.load(str(target)).ids == LETTERS


def test_saved_files_share_one_permission_mode(tmp_path, index):
    index.save(str(tmp_path / "s"))
    modes = {p.relative_to(tmp_path).as_posix(): p.stat().st_mode & 0o777
             for p in (tmp_path / "s").rglob("*") if p.is_file()}
    assert len(set(modes.values())) == 1, modes


# ---------------------------------------------------------------------------
# Widths at the edges
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("call", [
    lambda idx, wide: idx.fit(wide),
    lambda idx, wide: idx.add(["a"], wide),
])
def test_dimensions_past_exact_rerank_distances_are_refused_at_once(call):
    idx = _NuvaroCore()
    wide = np.zeros((1, 33026), np.float32)
    with pytest.raises(ValueError, match="33025"):
        call(idx, wide)
    assert not idx.is_trained and idx.ids == []



@pytest.mark.parametrize("rows", [
    np.column_stack([np.random.default_rng(3).normal(size=(12, 3)), np.full(12, 0.5)]),
    np.full((6, 4), -2.0),
], ids=["one-constant-column", "all-constant"])
def test_an_index_with_constant_columns_saves_and_loads(tmp_path, rows):
    rows = rows.astype(np.float32)
    idx = _NuvaroCore(n_candidates=len(rows))
    idx.add([f"d{i}" for i in range(len(rows))], rows)
    idx.save(str(tmp_path / "s"))
    loaded = _NuvaroCore.load(str(tmp_path / "s"))
    assert loaded.search(rows, 3) == idx.search(rows, 3)
