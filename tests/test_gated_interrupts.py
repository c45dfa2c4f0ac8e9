"""A Ctrl-C anywhere in a write ends it old or new, over every kind of index, bare and
behind a gated index: the store's metadata and roles and every part's ids, texts and
vectors are all those of the state before the write or all those of the state after
it, and the caller gets the KeyboardInterrupt.

The deterministic points: every log record (a side logs while it rebuilds, and once its
change is in place), every NumPy lookup of the native indexes (their `np`, read at call
time), and, for a gated write, each call of its SQLite connection and of the inner
change's native call, as it starts and as it returns. At each, a Ctrl-C is raised
straight away or sent as a real SIGINT. Then real SIGINTs at random moments of gated
hybrid updates, against a model of the versions.
"""

from __future__ import annotations

import contextlib
import importlib
import logging
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import traceback
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np
import pytest

from nuvaro_engine._gate_lock import run_recorded
from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine.indexes._keyword_index import _TextCore
from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._shard_flow import _StreamingCore
from nuvaro_engine.indexes._term_overlap import _HashMatchCore
from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

# The modules whose `np` the points stand in for.
NATIVE_MODULES = [importlib.import_module(f"nuvaro_engine.{name}") for name in (
    "indexes._nuvaro_impl", "indexes._scored_text", "indexes._keyword_index", "indexes._term_overlap",
    "indexes._vorlex_impl", "indexes._shard_flow", "kernels.core")]


@contextlib.contextmanager
def fast_temporary_files() -> Iterator[None]:
    """The hybrid index checkpoints its text side in a temporary directory on every
    change of both sides: on a memory file system where there is one (the test's cost is
    mostly directories removed)."""
    if not os.access("/dev/shm", os.W_OK):
        yield
        return
    with tempfile.TemporaryDirectory(dir="/dev/shm") as directory:
        previous, tempfile.tempdir = tempfile.tempdir, directory
        try:
            yield
        finally:
            tempfile.tempdir = previous


# ---------------------------------------------------------------- documents and writes

def text(i: int) -> str:
    return f"word{i} common"


def vector(i: int) -> np.ndarray:
    return (np.random.default_rng(i).standard_normal(8) * 10).astype(np.float32)


PROBE_TEXTS = [text(i) for i in (*range(6), 50, 90)]
PROBE_VECTORS = np.stack([vector(i) for i in (*range(6), 50, 90)])
ROLES = ["public", "secret", "staff"]

# name: (constructor, the document arguments of texts and their vectors)
KINDS: dict[str, tuple[Callable[[], Any], Callable[[list[str], np.ndarray], tuple]]] = {
    "vector": (_NuvaroCore, lambda t, v: (v,)),
    "bm25": (_RelevanceCore, lambda t, v: (t,)),
    "keyword": (_TextCore, lambda t, v: (t,)),
    "term-overlap": (_HashMatchCore, lambda t, v: (t,)),
    "hybrid": (lambda: _VorlexCore(text_k=4, vector_k=4, top_k=4), lambda t, v: (t, v)),
    "streaming": (lambda: _StreamingCore(top_k=4), lambda t, v: (t, v)),
}


def documents(kind: str, numbers: list[int]) -> tuple:
    return KINDS[kind][1]([text(i) for i in numbers], np.stack([vector(i) for i in numbers]))


def make_gated(kind: str) -> GatedIndex:
    gated = GatedIndex(KINDS[kind][0]())
    gated.add([f"d{i}" for i in range(6)], *documents(kind, list(range(6))),
              metadata=[{"grp": i % 3} for i in range(6)],
              roles=[["public"] if i % 2 == 0 else ["secret"] for i in range(6)])
    return gated


def make_bare(kind: str) -> Any:
    inner = KINDS[kind][0]()
    if kind == "streaming":
        inner.add_batch(*documents(kind, list(range(6))))
    else:
        inner.add([f"d{i}" for i in range(6)], *documents(kind, list(range(6))))
    return inner


GATED_WRITES: dict[str, Callable[[GatedIndex, str], None]] = {
    "add": lambda g, kind: g.add(["x1"], *documents(kind, [50]), metadata=[{"grp": 5}], roles=[["public"]]),
    "update": lambda g, kind: g.update(["d2"], *documents(kind, [90]), metadata=[{"grp": 9}]),
    "delete": lambda g, kind: g.delete(["d1"]),
    "grant": lambda g, kind: g.grant(["d1", "d3"], ["staff"]),
    "revoke": lambda g, kind: g.revoke(["d0"], ["public"]),
}
BARE_WRITES: dict[str, Callable[[Any, str], None]] = {
    "add": lambda i, kind: (i.add_batch(*documents(kind, [50])) if kind == "streaming"
                            else i.add(["x1"], *documents(kind, [50]))),
    "update": lambda i, kind: i.update(["d2"], *documents(kind, [90])),
    "delete": lambda i, kind: i.delete(["d1"]),
}


def writes_of(kind: str, table: dict[str, Any]) -> list[str]:
    # The streaming index neither replaces nor removes documents.
    return [write for write in table if kind != "streaming" or write in ("add", "grant", "revoke")]


# ---------------------------------------------------------------- what a state is

def part_state(part: Any) -> tuple:
    """A part's ids and what searches for every probe find in it, with their scores:
    its texts and vectors as far as anything can read them."""
    size = part.size
    if isinstance(part, _VorlexCore):
        return ("hybrid", size)  # its sides are parts of their own
    if isinstance(part, _StreamingCore):
        rows, scores = part.search(PROBE_TEXTS, PROBE_VECTORS, size)
    elif isinstance(part, _NuvaroCore):
        rows, scores = part.search_raw(PROBE_VECTORS, size)
    else:
        rows, scores = part.search_raw(PROBE_TEXTS, size, parallel=False)
    ids = getattr(part, "ids", None)
    return (type(part).__name__, size, None if ids is None else tuple(ids),
            tuple(map(tuple, np.asarray(rows).tolist())), tuple(map(tuple, np.round(scores, 4).tolist())))


def inner_state(inner: Any) -> tuple:
    parts = [inner] + [getattr(inner, side) for side in ("text_index", "vector_index") if hasattr(inner, side)]
    return tuple(map(part_state, parts))


def gated_state(gated: GatedIndex) -> tuple:
    store = gated.candidate_store
    ids = store.ids

    def named(positions: np.ndarray) -> tuple:
        return tuple(sorted(ids[p] for p in positions.tolist()))

    return (tuple(ids), tuple(named(store.positions({"grp": grp})) for grp in range(10)),
            tuple(named(store.positions(roles=[role])) for role in ROLES), inner_state(gated.inner))


# ---------------------------------------------------------------- the points

class Points:
    """Counts the points a write passes and delivers a Ctrl-C at the n-th (from 1):
    raised there, or sent as a SIGINT whose handler raises it."""

    def __init__(self, n: int, how: str) -> None:
        self.left = n
        self.how = how
        self.fired: str | None = None

    def reached(self, where: str) -> None:
        if self.fired is not None:
            return
        self.left -= 1
        if self.left == 0:
            self.fired = where
            if self.how == "raise":
                raise KeyboardInterrupt
            signal.raise_signal(signal.SIGINT)


class LogPoints(logging.Handler):
    def __init__(self, points: Points) -> None:
        super().__init__(logging.INFO)
        self.points = points

    def handle(self, record: logging.LogRecord) -> bool:
        self.points.reached(f"log {record.name}: {record.getMessage()}")
        return True


class NumpyPoints:
    """A native module's `np`: NumPy, with a point at every lookup."""

    def __init__(self, points: Points, module: str) -> None:
        self._points = points
        self._module = module

    def __getattr__(self, name: str) -> Any:
        self._points.reached(f"{self._module} np.{name}")
        return getattr(np, name)


def connection_call(callable_: Any) -> bool:
    owner = getattr(callable_, "__self__", None)
    return isinstance(owner, (sqlite3.Connection, sqlite3.Cursor)) or getattr(
        callable_, "__objclass__", None) in (sqlite3.Connection, sqlite3.Cursor)


@contextlib.contextmanager
def delivering(points: Points) -> Iterator[None]:
    root = logging.getLogger()
    handler = LogPoints(points)
    level = root.level
    root.setLevel(logging.INFO)
    root.addHandler(handler)
    kept = [(module, module.np) for module in NATIVE_MODULES]
    for module, _ in kept:
        module.np = NumpyPoints(points, module.__name__)

    def profile(frame: Any, event: str, arg: Any) -> None:
        if event in ("c_call", "c_return") and (arg is run_recorded or connection_call(arg)):
            points.reached(f"{event} {getattr(arg, '__qualname__', arg)}")

    sys.setprofile(profile)
    try:
        yield
    finally:
        sys.setprofile(None)
        for module, numpy_module in kept:
            module.np = numpy_module
        root.removeHandler(handler)
        root.setLevel(level)


def interrupted_everywhere(make: Callable[[], Any], write: Callable[[Any], None],
                           state: Callable[[Any], tuple], after_check: Callable[[Any], None]) -> set[str]:
    """Runs `write` on a fresh `make()` with a Ctrl-C at point 1, 2, ... (raised and
    sent) until a run passes no further point; every interrupted run must end in the
    state of before or of after. Gives the states met."""
    before = state(make())
    done = make()
    write(done)
    after = state(done)
    assert after != before
    met = set()
    for how in ("raise", "signal"):
        n = 0
        while True:
            n += 1
            index = make()
            points = Points(n, how)
            raised = False
            try:
                with delivering(points):
                    write(index)
            except KeyboardInterrupt:
                raised = True
            if points.fired is None:
                assert not raised
                break
            assert raised, f"the Ctrl-C at {points.fired} ({how}) did not reach the caller"
            got = state(index)
            assert got in (before, after), f"half done by a Ctrl-C at {points.fired} ({how})"
            met.add("before" if got == before else "after")
            after_check(index)
    return met


def gated_keeps_working(gated: GatedIndex) -> None:
    # No refusal: both sides agree, and the gated index's memory of them holds.
    gated.grant([gated.ids[-1]], ["late"])
    assert gated.candidates(roles=["late"]).tolist() == [gated.size - 1]


@pytest.fixture(autouse=True)
def ctrl_c_raises() -> Iterator[None]:
    # A shell that starts the suite in the background leaves SIGINT ignored.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.in_child
@pytest.mark.timeout(300)
@pytest.mark.parametrize("kind", list(KINDS))
def test_a_ctrl_c_at_any_point_of_a_write_ends_it_old_or_new(kind: str) -> None:
    with fast_temporary_files():
        for write in writes_of(kind, GATED_WRITES):
            met = interrupted_everywhere(lambda: make_gated(kind), lambda g: GATED_WRITES[write](g, kind),
                                         gated_state, gated_keeps_working)
            # Points on both sides of the commit: a test that never reached the moment
            # after the inner change would prove nothing about it.
            assert met == {"before", "after"}, (write, met)
        if kind in ("keyword", "term-overlap"):
            return  # their writes run no interpreter code: nothing to interrupt inside
        for write in writes_of(kind, BARE_WRITES):
            interrupted_everywhere(lambda: make_bare(kind), lambda i: BARE_WRITES[write](i, kind),
                                   inner_state, lambda i: None)


# ---------------------------------------------------------------- real SIGINTs at random times

# A process of its own sends each SIGINT: after the delay it reads, to its parent.
SENDER = """
import os, signal, sys, time
parent = os.getppid()
for line in sys.stdin:
    time.sleep(float(line))
    os.kill(parent, signal.SIGINT)
"""


@pytest.mark.in_child
@pytest.mark.timeout(300)
def test_real_ctrl_c_at_random_times_never_leaves_a_gated_hybrid_update_half_done() -> None:
    with fast_temporary_files():
        gated = GatedIndex(_VorlexCore(text_k=4, vector_k=4, top_k=4))
        gated.add(["a", "b", "c", "d"], [text(0), "banana bread", "cherry tart", "date loaf"],
                  np.stack([vector(0), vector(101), vector(102), vector(103)]),
                  metadata=[{"v": 0}, {"v": -1}, {"v": -1}, {"v": -1}])
        started = time.perf_counter()
        for v in range(1, 11):
            gated.update(["a"], [text(v)], vector(v)[None], metadata=[{"v": v}])
        lasts = (time.perf_counter() - started) / 10
        version = 10

        def versions() -> tuple[int, int, int]:
            """The version of "a" that the store, the text side and the vector side hold."""
            stored = [v for v in (version, version + 1) if gated.candidates({"v": v}).tolist() == [0]]
            assert len(stored) == 1, stored
            texts = gated.inner.text_index._texts
            assert texts[0] in (text(version), text(version + 1)), texts
            vector_side = gated.inner.vector_index
            distances = [vector_side.search_raw(vector(v)[None], 1, candidates=[0])[1][0, 0]
                         for v in (version, version + 1)]
            return (stored[0], version + (texts[0] == text(version + 1)),
                    version + (distances[1] < distances[0]))

        sender = subprocess.Popen([sys.executable, "-c", SENDER], stdin=subprocess.PIPE, text=True, bufsize=1)
        inside = attempts = 0
        try:
            # Sent until 2,000 SIGINTs have landed inside an update: how many of the random
            # delays fall inside one depends on the machine's load.
            while inside < 2000:
                attempts += 1
                assert attempts <= 10000, f"only {inside} of {attempts - 1} SIGINTs landed inside an update"
                returned = False
                try:
                    assert sender.stdin is not None
                    sender.stdin.write(f"{random.uniform(0, lasts):.6f}\n")
                    gated.update(["a"], [text(version + 1)], vector(version + 1)[None],
                                 metadata=[{"v": version + 1}])
                    returned = True
                    for _ in range(20000):  # the SIGINT comes after the update
                        time.sleep(0.0001)
                    raise AssertionError("a SIGINT was lost")
                except KeyboardInterrupt:
                    inside += not returned
                found = versions()
                assert len(set(found)) == 1, f"half done: store, text side, vector side at versions {found}"
                version = found[0]
        finally:
            assert sender.stdin is not None
            sender.stdin.close()
            sender.wait()
        # Updates were made between the interrupted ones.
        assert version > 10 + 50, (inside, attempts, version)
