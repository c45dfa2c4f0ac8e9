"""How a candidate store runs its operations: `StoreGuard` owns the store's connection,
its lock and its memory, and the one protocol that every operation runs under: the
locked read, the write transaction, the write batch, the filter statement, and the
recovery of whatever an interruption left behind. The store calls the guard; nothing
else touches these.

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
calling thread's stack, a batch while its generator has not finished
(`StoreGuard.live_beneath`).

Each lock is taken by a `with` statement written on one line: the lock is let go on the
line that took it, so an interruption can land neither between taking it and the block
nor between the block's end and the release.

What an interruption leaves is cleared by the next call. The filter statement runs with
the mark cleared too, so an authorizer that a Ctrl-C leaves set is removed by the next
call (and by a batch's commit or rollback). A Ctrl-C that lands inside the authorizer
callback, which `sqlite3` would swallow into "not authorized", is noted by the callback
(or, landing before it could note it, told from a refusal of the callback's own) and
raised once the statement has failed. A batch write cut short (its savepoint's fate
unknown) dooms the batch: `commit` and reads refuse, and only the rollback is left. A
plan application cut short leaves the database committable: `commit` commits it and
leaves the mark cleared. A save inside a batch is refused (SQLite's backup would wait for
ever on the connection's own transaction). tests/test_store_transaction.py raises
KeyboardInterrupt at every line event of the store's, the memory's, the transaction's
and the gated index's code (and, for searches, of the chain's and the compiler's): the
caller gets the interrupt, the answers are those of the state before or after, and every
lock is free. tests/test_lock_statements.py keeps every lock's `with` on one line.
"""

from __future__ import annotations

import contextlib
import inspect
import itertools
import sqlite3
import threading
import weakref
from collections.abc import Callable, Iterator
from types import FrameType
from typing import TYPE_CHECKING, Any, Optional, TypeVar

from nuvaro_engine._store_memory import StoreMemory

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

_T = TypeVar("_T")

# What a write hands back: the change of the memory that its statements call for.
Plan = Optional[Callable[["StoreMemory"], None]]

_INSIDE_A_WRITE = ("The candidate store was called from inside one of its own writes (by an object of the "
                   "caller's that the write reads); the call is refused, as it would see the write half done.")
_SEALED = ("The candidate store was written from inside a GatedIndex write (by an object of the caller's that the "
           "inner index reads, such as vectors with __array__); the write is refused, as it would change the store "
           "in the middle of a change of both sides. Write to the store before or after.")
_BATCH_OPEN = "A write batch of this store is already open on this thread."
# Said when a gated index's own batch (its add, update or delete) is refused that way.
_GATED_WRITE_IS_A_BATCH = (
    " A GatedIndex write is a write batch of its own, covering its store and its inner index, and cannot run inside "
    "the store's write_batch: call it outside the block. To change many documents together, pass them as lists "
    "to one call (add, update or delete with every id).")
_CUT_SHORT = ("A write of this batch was cut short: the batch can only be rolled back (leave its block "
              "without commit()).")


# One process-wide sequence for every store's change count: a store made or initialised
# anew starts past every count handed out before, so no store ever shows an earlier one.
_CHANGES = itertools.count(1)


class StoreGuard:
    """The connection, lock and memory of one candidate store, and the protocol they
    run under. `memory` is read only through `sound` (or after checking its mark)."""

    __slots__ = ("batch", "changes", "conn", "lock", "memory", "writer")

    def __init__(self, conn: sqlite3.Connection, memory: StoreMemory) -> None:
        # The store's private database, owned for the store's whole life.
        self.conn = conn
        self.lock = threading.RLock()
        self.memory = memory
        # The open write batch (None: none), and the frame of the write running now:
        # how a call tells an operation under way beneath it from one cut short.
        self.batch: WriteBatch | None = None
        self.writer: FrameType | None = None
        # Moved on (never back) as every write and write batch begins and ends: a gated
        # index that remembers it knows whether the store changed behind its back.
        self.changes = next(_CHANGES)

    # ---------------------------------------------------------------- the mark

    def live_beneath(self) -> WriteBatch | None:
        """What of this store is under way beneath the caller on its thread: a running
        write refuses the call; a batch whose block has not ended is returned; None
        means nothing is, so a cleared mark was left by an operation cut short."""
        writer = self.writer
        if writer is not None:
            frame = inspect.currentframe()
            while frame is not None:
                if frame is writer:
                    raise RuntimeError(_INSIDE_A_WRITE)
                frame = frame.f_back
        batch = self.batch
        if batch is not None:
            steps = batch._steps()
            if steps is not None and steps.gi_frame is not None:
                return batch
        return None

    def recover(self, *, writing: bool = False) -> WriteBatch | None:
        """Called, with the lock held, by a call that found the memory's mark cleared:
        the live batch of this thread (its pending plans applied first, unless the call
        is a write that joins it), or None once leftovers are cleared and the memory
        built anew. A call from inside a running write is refused."""
        # A filter statement cut short may have left its authorizer, which would refuse
        # every later statement of a live batch too.
        self.conn.set_authorizer(None)
        batch = self.live_beneath()
        if batch is not None:
            if not writing:
                batch.apply_pending()
            return batch
        self.rebuild()
        return None

    def rebuild(self) -> None:
        """Clears what an interrupted operation left (a filter's authorizer, an open
        transaction) and builds the memory anew from the committed database."""
        conn = self.conn
        conn.set_authorizer(None)
        if conn.in_transaction:
            conn.rollback()
        self.batch = None
        self.writer = None
        self.memory = StoreMemory.read(conn)

    def sound(self) -> StoreMemory:
        """The memory, checked (and built anew if need be); the lock is held. Called
        again after any step that may have run a caller's code."""
        memory = self.memory
        if not memory.valid:
            self.recover()
            memory = self.memory
        return memory

    # ---------------------------------------------------------------- operations

    def read(self, method: Callable[..., _T], store: Any, args: tuple, kwargs: dict) -> _T:
        """Runs a read of the store under the lock, on sound memory."""
        with self.lock: return self._read(method, store, args, kwargs)  # noqa: E701

    def _read(self, method: Callable[..., _T], store: Any, args: tuple, kwargs: dict) -> _T:
        if not self.memory.valid:
            self.recover()
        return method(store, *args, **kwargs)

    def write(self, method: Callable[..., Plan], store: Any, args: tuple, kwargs: dict) -> None:
        """Runs a write method (which returns its plan) as one write transaction under
        the lock, or as one savepoint of the open write batch."""
        with self.lock: self._write(method, store, args, kwargs)  # noqa: E701

    def _write(self, method: Callable[..., Plan], store: Any, args: tuple, kwargs: dict) -> None:
        self.changes = next(_CHANGES)
        try:
            self._write_once(method, store, args, kwargs)
        finally:
            self.changes = next(_CHANGES)

    def _write_once(self, method: Callable[..., Plan], store: Any, args: tuple, kwargs: dict) -> None:
        if not self.memory.valid:
            batch = self.recover(writing=True)
            if batch is not None:
                batch.run(method, store, args, kwargs)
                return
        memory = self.memory
        conn = self.conn
        self.writer = inspect.currentframe()
        memory.valid = False
        try:
            conn.execute("BEGIN")
            plan = method(store, *args, **kwargs)
        except BaseException:
            conn.rollback()
            self.writer = None
            # Nothing of the memory was touched: it matches the database rolled back.
            memory.valid = True
            raise
        try:
            if plan is not None:
                plan(memory)
            conn.commit()
        except BaseException:
            conn.rollback()
            self.writer = None
            raise  # the mark stays cleared: the next call builds the memory anew
        memory.settle()
        self.writer = None
        memory.valid = True

    def filter_statement(self, authorizer: Callable[..., int],
                         run: Callable[[sqlite3.Connection], npt.NDArray[np.int64]]) -> npt.NDArray[np.int64]:
        """`run(conn)` under `authorizer`; the lock is held. The authorizer is in place
        only while the mark is cleared: an interruption that leaves it set (it would
        refuse every later write) costs one rebuild."""
        memory = self.memory
        was_valid = memory.valid
        memory.valid = False
        try:
            self.conn.set_authorizer(authorizer)
            return run(self.conn)
        finally:
            self.conn.set_authorizer(None)
            memory.valid = was_valid

    def write_batch(self, *, moves_positions: bool = False) -> contextlib.AbstractContextManager[WriteBatch]:
        """The context manager of `CandidateStore.write_batch`. Its generator knows itself
        (through a weak reference, so that an abandoned block can still be collected),
        which is how a later call tells the batch's block from one already ended."""
        reference: list[weakref.ref[Any]] = []
        steps = self._batch_steps(reference, moves_positions)
        reference.append(weakref.ref(steps))
        return contextlib.contextmanager(lambda: steps)()

    def _batch_steps(self, reference: list[weakref.ref[Any]],
                     moves_positions: bool) -> Iterator[WriteBatch]:
        with self.lock: yield from self._locked_batch_steps(reference, moves_positions)  # noqa: E701

    def _locked_batch_steps(self, reference: list[weakref.ref[Any]],
                            moves_positions: bool) -> Iterator[WriteBatch]:
        if not self.memory.valid:
            if self.recover(writing=True) is not None:
                raise RuntimeError(_BATCH_OPEN + (_GATED_WRITE_IS_A_BATCH if moves_positions else ""))
        batch = WriteBatch(self, reference[0], moves_positions)
        self.changes = next(_CHANGES)
        self.memory.valid = False
        self.batch = batch
        self.conn.execute("BEGIN")
        try:
            yield batch
        finally:
            batch._finish()


class WriteBatch:
    """The transaction of `CandidateStore.write_batch`, opened when the block is
    entered. `commit` makes every write of the block permanent; leaving the block
    without it rolls them all back."""

    __slots__ = ("_committed", "_guard", "_memory_changed", "_memory_whole", "_pending", "_steps",
                 "_writes_whole", "moves_positions", "sealed")

    def __init__(self, guard: StoreGuard, steps: weakref.ref[Any], moves_positions: bool) -> None:
        self._guard = guard
        self._steps = steps
        # Whether its writes may add, delete and renumber documents of a store that
        # serves a gated index: only the gated index's own batches may.
        self.moves_positions = moves_positions
        # Set by a gated index once its own writes are done and the inner index's change
        # runs: a write now can only come from caller code inside that change.
        self.sealed = False
        self._pending: list[Callable[[StoreMemory], None]] = []
        self._committed = False
        # Cleared while a write of the batch runs, and for good when one is cut short:
        # the database is then in no known state, and only a rollback is sound.
        self._writes_whole = True
        # Cleared while pending plans are applied, and for good when that is cut short:
        # the database is sound but the memory is not.
        self._memory_whole = True
        self._memory_changed = False

    def run(self, method: Callable[..., Plan], store: Any, args: tuple, kwargs: dict) -> None:
        """One write of the batch, whole or not at all, in a savepoint."""
        if self._committed:
            raise RuntimeError("This write batch is committed: it takes no further writes.")
        if not self._writes_whole:
            raise RuntimeError(_CUT_SHORT)
        if self.sealed:
            raise RuntimeError(_SEALED)
        guard = self._guard
        conn = guard.conn
        guard.changes = next(_CHANGES)
        self._writes_whole = False
        guard.writer = inspect.currentframe()
        conn.execute("SAVEPOINT store_write")
        try:
            plan = method(store, *args, **kwargs)
        except BaseException:
            conn.execute("ROLLBACK TO store_write")
            conn.execute("RELEASE store_write")
            guard.writer = None
            self._writes_whole = True
            raise
        conn.execute("RELEASE store_write")
        if plan is not None:
            self._pending.append(plan)
        guard.writer = None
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
        memory = self._guard.memory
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
        guard = self._guard
        # A memory that an interruption left half changed is not worth the writes: the
        # database commits all the same, and the next call builds the memory anew.
        if self._memory_whole:
            self._apply()
        guard.conn.set_authorizer(None)  # one a filter statement cut short may have left
        guard.conn.commit()
        guard.changes = next(_CHANGES)
        self._committed = True
        if self._memory_whole:
            memory = guard.memory
            memory.settle()
            guard.batch = None
            memory.valid = True

    def _finish(self) -> None:
        guard = self._guard
        if self._committed:
            return
        guard.conn.set_authorizer(None)  # one a filter statement cut short may have left
        guard.conn.rollback()
        guard.changes = next(_CHANGES)
        if not self._memory_changed:
            # No plan was applied: the memory still matches the database rolled back.
            guard.batch = None
            guard.memory.valid = True
