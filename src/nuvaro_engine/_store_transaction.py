"""How a candidate store runs its operations: the lock, write transactions, write
batches, and the recovery of whatever an interruption left behind.

A write runs its statements first and returns a plan: what the store's memory must do
once they have all succeeded (see `_store_memory`). The plan is applied, then the
transaction commits. The memory's mark is cleared before the transaction opens and set
again once memory and database agree; a write whose statements fail rolls back and sets
the mark again at once (its memory was not touched), and one that fails later leaves it
cleared, so that the next call builds the memory anew from the database.

Inside a write batch each write runs in a savepoint of the batch's transaction and its
plan waits for the batch's commit (or for a read inside the batch): a batch that rolls
back before any plan was applied leaves the memory as it was.

A call that finds the mark cleared must tell a write or batch still under way beneath
it on its own thread (which it joins, or is refused by) from one an interruption cut
short (whose leftovers it clears). It asks neither the lock nor a counter that a cut
short clean-up could leave wrong: a single write is live while its frame is on the
calling thread's stack, a batch while its generator has not finished.
"""

from __future__ import annotations

import contextlib
import functools
import inspect
import weakref
from collections.abc import Callable, Iterator
from types import FrameType
from typing import TYPE_CHECKING, Any, Optional, TypeVar, cast

if TYPE_CHECKING:
    from nuvaro_engine._candidate_store import CandidateStore
    from nuvaro_engine._store_memory import StoreMemory

_F = TypeVar("_F", bound=Callable[..., Any])

# What a write hands back: the change of the memory that its statements call for.
Plan = Optional[Callable[["StoreMemory"], None]]

_INSIDE_A_WRITE = ("The candidate store was called from inside one of its own writes (by an object of the "
                   "caller's that the write reads); the call is refused, as it would see the write half done.")
_CUT_SHORT = ("A write of this batch was cut short: the batch can only be rolled back (leave its block "
              "without commit()).")


def locked(method: _F) -> _F:
    """Runs the method under the store's lock, on sound memory."""

    def run(store: CandidateStore, args: tuple, kwargs: dict) -> Any:
        if not store._memory.valid:
            sound_memory(store)
        return method(store, *args, **kwargs)

    @functools.wraps(method)
    def wrapper(self: CandidateStore, *args: Any, **kwargs: Any) -> Any:
        # On one line: the lock is let go on the line that took it, so no interruption
        # can land between the end of the block and the release.
        with self._lock: return run(self, args, kwargs)  # noqa: E701

    return cast(_F, wrapper)


def writes(method: _F) -> _F:
    """Runs a write method (which returns its plan) as one write transaction under the
    store's lock, or as one savepoint of the open write batch."""

    def run(store: CandidateStore, args: tuple, kwargs: dict) -> None:
        if not store._memory.valid:
            batch = sound_memory(store, writing=True)
            if batch is not None:
                batch.run(method, args, kwargs)
                return
        _run_write(store, method, args, kwargs)

    @functools.wraps(method)
    def wrapper(self: CandidateStore, *args: Any, **kwargs: Any) -> None:
        with self._lock: run(self, args, kwargs)  # noqa: E701  (one line, as in `locked`)

    return cast(_F, wrapper)


def sound_memory(store: CandidateStore, *, writing: bool = False) -> WriteBatch | None:
    """Called, with the lock held, by a call that found the memory's mark cleared: the
    live batch of this thread (its pending plans applied first, unless the call is a
    write that joins it), or None once leftovers are cleared and the memory built anew.
    A call from inside a running write is refused."""
    # A filter statement cut short may have left its authorizer, which would refuse
    # every later statement of a live batch too.
    store._conn.set_authorizer(None)
    writer = store._writer
    if writer is not None and _on_this_stack(writer):
        raise RuntimeError(_INSIDE_A_WRITE)
    batch = store._batch
    if batch is not None and batch.live():
        if not writing:
            batch.apply_pending()
        return batch
    store._rebuild()
    return None


def _run_write(store: CandidateStore, method: Callable[..., Plan], args: tuple, kwargs: dict) -> None:
    memory = store._memory
    conn = store._conn
    store._writer = inspect.currentframe()
    memory.valid = False
    try:
        conn.execute("BEGIN")
        plan = method(store, *args, **kwargs)
    except BaseException:
        conn.rollback()
        store._writer = None
        # Nothing of the memory was touched: it matches the database rolled back.
        memory.valid = True
        raise
    try:
        if plan is not None:
            plan(memory)
        conn.commit()
    except BaseException:
        conn.rollback()
        store._writer = None
        raise  # the mark stays cleared: the next call builds the memory anew
    memory.settle()
    store._writer = None
    memory.valid = True


def _on_this_stack(frame: FrameType) -> bool:
    current = inspect.currentframe()
    while current is not None:
        if current is frame:
            return True
        current = current.f_back
    return False


class WriteBatch:
    """The transaction of `CandidateStore.write_batch`, opened when the block is
    entered. `commit` makes every write of the block permanent; leaving the block
    without it rolls them all back."""

    __slots__ = ("_committed", "_memory_changed", "_memory_whole", "_pending", "_steps", "_store",
                 "_writes_whole", "moves_positions")

    def __init__(self, store: CandidateStore, steps: weakref.ref[Any], moves_positions: bool) -> None:
        self._store = store
        self._steps = steps
        # Whether its writes may add, delete and renumber documents of a store that
        # serves a gated index: only the gated index's own batches may.
        self.moves_positions = moves_positions
        self._pending: list[Callable[[StoreMemory], None]] = []
        self._committed = False
        # Cleared while a write of the batch runs, and for good when one is cut short:
        # the database is then in no known state, and only a rollback is sound.
        self._writes_whole = True
        # Cleared while pending plans are applied, and for good when that is cut short:
        # the database is sound but the memory is not.
        self._memory_whole = True
        self._memory_changed = False

    def live(self) -> bool:
        """Whether the batch's block has not ended yet."""
        steps = self._steps()
        return steps is not None and steps.gi_frame is not None

    def run(self, method: Callable[..., Plan], args: tuple, kwargs: dict) -> None:
        """One write of the batch, whole or not at all, in a savepoint."""
        if self._committed:
            raise RuntimeError("This write batch is committed: it takes no further writes.")
        if not self._writes_whole:
            raise RuntimeError(_CUT_SHORT)
        store = self._store
        conn = store._conn
        self._writes_whole = False
        store._writer = inspect.currentframe()
        conn.execute("SAVEPOINT store_write")
        try:
            plan = method(store, *args, **kwargs)
        except BaseException:
            conn.execute("ROLLBACK TO store_write")
            conn.execute("RELEASE store_write")
            store._writer = None
            self._writes_whole = True
            raise
        conn.execute("RELEASE store_write")
        if plan is not None:
            self._pending.append(plan)
        store._writer = None
        self._writes_whole = True

    def apply_pending(self) -> None:
        """Brings the memory up to the batch's writes so far, for a read inside it."""
        if not (self._writes_whole and self._memory_whole):
            raise RuntimeError(_CUT_SHORT)
        self._apply()

    def _apply(self) -> None:
        if not self._pending:
            return
        self._memory_changed = True
        self._memory_whole = False
        plans, self._pending = self._pending, []
        memory = self._store._memory
        for plan in plans:
            plan(memory)
        self._memory_whole = True

    def commit(self) -> None:
        """Makes every write of the block permanent; the block writes nothing after it.
        Once the database has committed, a second call changes nothing."""
        if self._committed:
            return
        if not self._writes_whole:
            raise RuntimeError(_CUT_SHORT)
        store = self._store
        # A memory that an interruption left half changed is not worth the writes: the
        # database commits all the same, and the next call builds the memory anew.
        if self._memory_whole:
            self._apply()
        store._conn.set_authorizer(None)  # one a filter statement cut short may have left
        store._conn.commit()
        self._committed = True
        if self._memory_whole:
            memory = store._memory
            memory.settle()
            store._batch = None
            memory.valid = True

    def _finish(self) -> None:
        store = self._store
        if self._committed:
            return
        store._conn.set_authorizer(None)  # one a filter statement cut short may have left
        store._conn.rollback()
        if not self._memory_changed:
            # No plan was applied: the memory still matches the database rolled back.
            store._batch = None
            store._memory.valid = True


def open_batch(store: CandidateStore, *, moves_positions: bool = False) -> contextlib.AbstractContextManager[WriteBatch]:
    """The context manager of `CandidateStore.write_batch`. Its generator knows itself
    (through a weak reference, so that an abandoned block can still be collected), which
    is how a later call tells the batch's block from one already ended."""
    reference: list[weakref.ref[Any]] = []
    steps = _batch_steps(store, reference, moves_positions)
    reference.append(weakref.ref(steps))
    return contextlib.contextmanager(lambda: steps)()


def _batch_steps(store: CandidateStore, reference: list[weakref.ref[Any]],
                 moves_positions: bool) -> Iterator[WriteBatch]:
    # The lock is taken by a `with` statement inside the generator, on one line: nothing
    # runs between taking it and the block that lets it go, nor between the block's end
    # and the release, so an interruption cannot leave it taken.
    with store._lock: yield from _locked_batch_steps(store, reference, moves_positions)  # noqa: E701


def _locked_batch_steps(store: CandidateStore, reference: list[weakref.ref[Any]],
                        moves_positions: bool) -> Iterator[WriteBatch]:
    if not store._memory.valid:
        if sound_memory(store, writing=True) is not None:
            raise RuntimeError("A write batch of this store is already open on this thread.")
    batch = WriteBatch(store, reference[0], moves_positions)
    store._memory.valid = False
    store._batch = batch
    store._conn.execute("BEGIN")
    try:
        yield batch
    finally:
        batch._finish()
