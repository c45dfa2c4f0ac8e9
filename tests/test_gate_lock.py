"""The gated index's lock: writer preference, re-entry by the thread that holds it, the
nested change refused, and Ctrl-C at any moment (while waiting, or on either side of
taking the lock) never leaving it taken."""

from __future__ import annotations

import signal
import subprocess
import sys
import threading
import time

import pytest

from nuvaro_engine._gate_lock import GateLock, GateLockEntry

NESTED_CHANGE = "Cannot change an index from inside another call on the same index"


def in_thread(target) -> threading.Thread:
    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    return thread


def test_the_holding_thread_reenters_and_says_so_while_a_change_inside_is_refused():
    lock = GateLock()
    assert not lock.held()
    with lock.shared() as nested:
        assert nested is False and lock.held()
        with lock.shared() as inner:
            assert inner is True
        seen_elsewhere = []
        in_thread(lambda: seen_elsewhere.append(lock.held())).join()
        assert seen_elsewhere == [False]
        with pytest.raises(RuntimeError) as refused:
            with lock.exclusive():
                pass  # pragma: no cover - refused before the block
        assert str(refused.value) == NESTED_CHANGE
        assert lock.held()  # the refusal took nothing and let go of nothing
    with lock.exclusive() as nested:
        assert nested is False
        with lock.shared() as inner:  # a change's callback may search
            assert inner is True
        with pytest.raises(RuntimeError, match=NESTED_CHANGE):
            lock.exclusive().__enter__()
    assert not lock.held()


def test_an_exception_in_the_block_lets_go_of_the_lock():
    lock = GateLock()
    with pytest.raises(LookupError):
        with lock.exclusive():
            raise LookupError
    assert not lock.held()
    took = threading.Event()

    def change() -> None:
        with lock.exclusive():
            took.set()

    in_thread(change).join(timeout=5)
    assert took.is_set()


def test_a_waiting_change_goes_before_searches_that_come_after_it():
    lock = GateLock()
    order: list[str] = []
    first = lock.shared()
    first.__enter__()

    def change() -> None:
        with lock.exclusive():
            order.append("change")

    def search() -> None:
        with lock.shared():
            order.append("search")

    writer = in_thread(change)
    time.sleep(0.05)
    reader = in_thread(search)  # arrives while the change waits for the first search
    time.sleep(0.05)
    assert order == []
    first.__exit__(None, None, None)
    writer.join(timeout=5)
    reader.join(timeout=5)
    assert order == ["change", "search"]


@pytest.mark.in_child
def test_ctrl_c_while_waiting_takes_nothing_and_frees_the_searches_held_behind():
    lock = GateLock()
    searching, release, entered = threading.Event(), threading.Event(), threading.Event()

    def first_search() -> None:
        with lock.shared():
            searching.set()
            release.wait(timeout=10)

    def late_search() -> None:
        with lock.shared():
            entered.set()

    def interrupt() -> None:
        time.sleep(0.05)
        in_thread(late_search)  # held back by the waiting change
        time.sleep(0.1)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    first = in_thread(first_search)
    assert searching.wait(timeout=5)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        in_thread(interrupt)
        with pytest.raises(KeyboardInterrupt):
            with lock.exclusive():
                pass  # pragma: no cover - the first search holds on until the end
    finally:
        signal.signal(signal.SIGINT, previous)
        release.set()
    assert not lock.held()
    # The change stopped waiting, so the search behind it went in beside the first one.
    assert entered.wait(timeout=5)
    first.join(timeout=5)
    with lock.exclusive():
        pass


def test_an_entry_is_entered_once_and_left_by_the_thread_that_entered_it():
    lock = GateLock()
    entry = lock.shared()
    with pytest.raises(RuntimeError, match="^this lock entry is not entered$"):
        entry.__exit__(None, None, None)
    entry.__enter__()
    with pytest.raises(RuntimeError, match="^this lock entry is already entered$"):
        entry.__enter__()
    errors: list[BaseException] = []

    def leave_elsewhere() -> None:
        try:
            entry.__exit__(None, None, None)
        except RuntimeError as error:
            errors.append(error)

    in_thread(leave_elsewhere).join()
    assert [str(e) for e in errors] == ["this lock entry was entered on another thread"] and lock.held()
    entry.__exit__(None, None, None)
    assert not lock.held()
    with pytest.raises(TypeError, match="^cannot create 'nuvaro_engine._gate_lock.GateLockEntry' instances$"):
        GateLockEntry()


def test_an_entry_dropped_while_held_lets_go_on_its_own_thread():
    lock = GateLock()
    lock.exclusive().__enter__()  # the entry is dropped at once, never left
    assert not lock.held()
    with lock.exclusive():
        pass


# A gated index hammered on the main thread by searches and changes while an interval
# timer interrupts it every few tens of microseconds, its handler raising KeyboardInterrupt
# as Ctrl-C's does, at whatever step the main thread is at, the lock's own steps included.
# (The kernel's timer, not a thread calling pthread_kill: a thread's signal goes out only
# when it gets the interpreter lock, at the few steps where the main thread lets it go.)
# A second thread searches throughout, so that changes also wait and are interrupted
# waiting. Afterwards a search and a change must still complete: a lock left taken makes
# them hang, which the parent sees as a timeout.
HAMMERED = r"""
import random, signal, threading, time
from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine.indexes._keyword_index import _TextCore

gated = GatedIndex(_TextCore())
n = 40
gated.add([f"d{i}" for i in range(n)], [f"apple pear word{i}" for i in range(n)],
          metadata=[{"n": i} for i in range(n)], roles=[["public"] if i % 2 == 0 else ["secret"] for i in range(n)])
stop = threading.Event()
searched = [0]

def searcher():
    while not stop.is_set():
        gated.search("apple", 3, filter={"n": 4}, roles=["public"])
        searched[0] += 1

# The main thread's calls keep off the store's filter queries, whose own handling of an
# interruption is not what this checks.
calls = [
    lambda i: gated.search("pear", 5),
    lambda i: gated.search("apple", 5, candidates=[1, 2, 3]),
    lambda i: gated.grant([f"d{i % n}"], ["extra"]),
    lambda i: gated.revoke([f"d{i % n}"], ["extra"]),
    lambda i: gated.update_metadata([f"d{i % n}"], [{"n": i % n}]),
    lambda i: gated.size,
    lambda i: gated.ids,
]
# KeyboardInterrupt is raised only inside a call: the loop around it must go on.
armed = [False]

rng = random.Random(7)

def interrupt(signum, frame):
    # Each next one at a random distance, so that they land anywhere in calls of any length.
    if not stop.is_set():
        signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.00002, 0.0003))
    if armed[0]:
        raise KeyboardInterrupt

signal.signal(signal.SIGALRM, interrupt)
thread = threading.Thread(target=searcher)
thread.start()
signal.setitimer(signal.ITIMER_REAL, 0.0001)
interrupted = 0
# Counted, not timed: a loaded machine takes longer to land the same interruptions. The
# deadline only bounds a run that never gets there.
deadline = time.monotonic() + 90.0
i = 0
while (interrupted < 1500 or searched[0] == 0) and time.monotonic() < deadline:
    i += 1
    try:
        armed[0] = True
        calls[i % len(calls)](i)
        armed[0] = False
    except KeyboardInterrupt:
        armed[0] = False
        interrupted += 1
stop.set()
signal.setitimer(signal.ITIMER_REAL, 0)
signal.signal(signal.SIGALRM, signal.SIG_IGN)  # one already on its way is dropped
thread.join()
assert not gated._lock.held()
assert [hit.id for hit in gated.search("apple", 5, filter={"n": 2}, roles=["public"])] == ["d2"]
gated.grant(["d3"], ["public"])
assert gated.candidates(roles=["public"]).tolist() == sorted([*range(0, n, 2), 3])
print("interrupted", interrupted, "calls", i, "searched", searched[0])
"""


def test_ctrl_c_anywhere_in_searches_and_changes_never_leaves_the_lock_taken():
    done = subprocess.run([sys.executable, "-c", HAMMERED], capture_output=True, text=True, timeout=150)
    assert done.returncode == 0, done.stderr[-3000:]
    counts = dict(zip(*[iter(done.stdout.split())] * 2))
    assert int(counts["interrupted"]) >= 1500 and int(counts["searched"]) > 0
