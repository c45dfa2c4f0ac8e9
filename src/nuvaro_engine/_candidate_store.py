"""The candidate store: document ids, metadata and access roles in SQLite.

A :class:`CandidateStore` keeps, in a private in-memory SQLite database, the id of every
document at its position, its scalar and multi-valued metadata and the roles granted on
it, and answers which positions a filter and a list of roles allow: a sorted,
duplicate-free, read-only int64 array handed to an index's search as its candidate set.

The database is the truth. Beside it the store keeps a memory derived from it
(`_store_memory`): each role's set of positions, so that a role restriction is a union
and an intersection in NumPy rather than part of a statement, and a cache of answers
that writes do not throw away (each write logs the positions it touched, and a cached
answer catches up by evaluating those positions alone). The memory is trusted only
while its mark says so. The store's connection, lock and memory belong to its guard
(`_store_transaction.StoreGuard`), which runs every operation so that an interruption
anywhere costs one rebuild of the memory, never a wrong answer; the store calls it.

SQL text. Every value is a bound parameter, and every name that a caller brought (a
metadata key, a filter's column) enters SQL text through `_sql.quote_identifier`. The
statement builders of `_sql` serve the statements whose text varies with the caller's
input: id lookups in slices (`Query.where_in`), the filter's SELECT (`Query` around the
rendered chain), scalar writes (`Update`) and new columns (`AddColumn`). The other
statements are written out where they run: their text is fixed, or varies only with
the store's own table names and quoted columns read back from its schema (deletes per
table, the renumbering of compaction, PRAGMA), where a builder would only hide the
statement that runs.

Its pieces, each in a module of its own: `_store_memory` (the memory and its one
invariant, the answer cache, cache keys), `_store_transaction` (`StoreGuard` and the
protocol every operation runs under), `_position_sets` (sorted-set algebra over int64
positions, role sets, renumbering, frozen arrays), `_metadata_split` (how a write's
metadata splits into scalar entries and list rows, and the checks of its keys and
values), `_mixed_keys` (which documents make a key ambiguous) and `_store_checks` (what a
saved `filter.db` must pass). No module reads another's private fields.

Keys. Metadata keys are exactly `str` and one name space without regard to letter case,
as SQLite's columns are: a key spelt otherwise than a stored key of either kind is
refused naming both. Writing a key replaces the document's value for it whatever kind it
had (a scalar write deletes its list rows, a list write sets its column NULL). A scalar
column that shares its name with a multi-valued key and holds no value anywhere leaves
the name to the multi-valued key when filters are compiled, so `{"tags": None}` finds the
documents without tags; a key that really holds both kinds is refused in filters, naming
the documents that hold the rarer kind (`_mixed_keys`). A write's checks run inside its
transaction, and `add` inserts the ids first, its unique index finding an id already
held: whatever is refused rolls the whole write back.

Multi-valued keys are read through a subquery on `metadata_multi`: "any value satisfies"
for every kind of condition but null, which asks about the key as a whole, so
`tags IS NULL` finds the documents without tags. `where_any`, `'x' IN key` and
`$contains` on a name that only holds single values are refused with advice
(`check_chain_columns`), while a key that no document holds yet answers nothing. A
chain's `where_any` key in another letter case is spelt as the store spells it before it
runs (it is bound, and SQLite compares bound text exactly).

Reading positions. A statement's positions come back as one text that SQLite joins
(`group_concat`, the one function the authorizer allows besides the filter operators'
own; in a filter's WHERE clause SQLite refuses an aggregate itself) and NumPy parses,
several times faster than a Python tuple per row; past SQLite's longest text they are
read row by row.

Scalar metadata columns get no index: an index makes some filters much faster and one
common shape slower (SQLite, without statistics, picks the wrong index and then sorts),
and it is paid on every write for the store's life, while cached answers survive writes,
so a full scan is paid once per question. The measurements are in benchmarks/README.md;
`check_restored_schema` (`_store_checks`) knows the four indexes of the schema script
alone.
"""

from __future__ import annotations

import contextlib
import functools
import itertools
import operator
import os
import sqlite3
import stat
import weakref
from collections.abc import Callable, Iterable, Iterator, Sequence
from pathlib import Path
from typing import Any, Final, TypeVar, cast

import numpy as np
import numpy.typing as npt

from nuvaro_engine._atomic_save import DirectorySave
from nuvaro_engine._exact_types import check_entry, check_role, exact_types, text_fault
from nuvaro_engine._metadata_split import ScalarEntries, named_overflow, split_metadata
from nuvaro_engine._mixed_keys import mixed_kinds_advice
from nuvaro_engine._persistence import write_config
from nuvaro_engine._position_sets import (
    NO_POSITIONS,
    Runs,
    deduplicated,
    frozen,
    frozen_merge,
    held_by_any,
    renumbered,
    sorted_membership,
    sorted_set,
    sorted_union,
    union_of_sets,
    without,
)
from nuvaro_engine._sql import SQL_CHUNK, AddColumn, Query, Update, chunks, quote_identifier
from nuvaro_engine._store_checks import check_restored_rows, check_restored_schema, check_saved_config
from nuvaro_engine._store_memory import LISTED_POSITIONS, Answer, Schema, StoreMemory, answer_key, read_role_sets
from nuvaro_engine._store_transaction import Plan, StoreGuard, WriteBatch
from nuvaro_engine._where_chain import (
    OPERATOR_TABLES,
    ChainOperator,
    WhereChain,
    check_chain_columns,
    reads_column,
    too_many_values,
    trusted_chain,
)
from nuvaro_engine._where_compile import AmbiguousKeyError, FilterError, compile_filter

_SCHEMA: Final[str] = """
CREATE TABLE IF NOT EXISTS docs (position INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL);
CREATE TABLE IF NOT EXISTS metadata (position INTEGER PRIMARY KEY REFERENCES docs(position));
CREATE TABLE IF NOT EXISTS metadata_multi (
    position INTEGER NOT NULL REFERENCES docs(position),
    key TEXT NOT NULL,
    value TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_metadata_multi_key_value ON metadata_multi(key, value);
CREATE UNIQUE INDEX IF NOT EXISTS idx_metadata_multi_pos_key_value ON metadata_multi(position, key, value);
CREATE TABLE IF NOT EXISTS doc_access (position INTEGER NOT NULL REFERENCES docs(position), role TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS idx_doc_access_role ON doc_access(role);
CREATE UNIQUE INDEX IF NOT EXISTS idx_doc_access_pos_role ON doc_access(position, role);
"""

_F = TypeVar("_F", bound=Callable[..., Any])

# Rows per statement of a large write (a few tens of milliseconds each).
_WRITE_ROWS: int = 10_000


def _write_rows(cur: sqlite3.Cursor, statement: str, rows: Iterable[Sequence[Any]]) -> None:
    """`cur.executemany(statement, rows)` in parts of `_WRITE_ROWS` rows: the interpreter
    runs signal handlers only between statements, so Ctrl-C during a write of a million
    rows is answered within one part, and the write's transaction still rolls back whole."""
    size = _WRITE_ROWS
    iterator = iter(rows)
    while part := list(itertools.islice(iterator, size)):
        cur.executemany(statement, part)


# The number of answers one store's cache keeps (its memory holds the cache). Read here
# at every insertion: rebinding it changes every store's capacity from its next insertion.
_CACHE_SIZE: int = 256


def _locked(method: _F) -> _F:
    """Runs a read under the store's guard: its lock held, on sound memory."""

    @functools.wraps(method)
    def wrapper(self: CandidateStore, *args: Any, **kwargs: Any) -> Any:
        self._require_alive()
        return self._guard.read(method, self, args, kwargs)

    return cast(_F, wrapper)


def _writes(method: _F) -> _F:
    """Runs a write method (which returns its plan) under the store's guard: one write
    transaction, or one savepoint of the open write batch."""

    @functools.wraps(method)
    def wrapper(self: CandidateStore, *args: Any, **kwargs: Any) -> None:
        self._require_alive()
        self._guard.write(method, self, args, kwargs)

    return cast(_F, wrapper)

_SERVES_A_GATE: Final[str] = (
    "This candidate store serves a GatedIndex: adding, deleting or compacting documents in the store alone would "
    "move its positions away from the inner index's rows. Add and delete documents through the GatedIndex; "
    "grants, revokes and metadata updates may still go to the store.")

_SERVED_STORE_REINITIALISED: Final[str] = (
    "This candidate store serves a GatedIndex: initialising it again would empty it behind the GatedIndex's "
    "back. Make a new CandidateStore instead.")

# How a store or a gated index that a finaliser brought back refuses every call.
COLLECTED_REFUSAL: Final[str] = (
    "This {kind} was collected and brought back by a finaliser: {why}, so every call is refused. Use a {kind} "
    "that is held, or load {what} from a save.")

_COLLECTED: Final[str] = COLLECTED_REFUSAL.format(
    kind="CandidateStore", why="its SQLite database was closed then", what="the store")

_NOT_COPIED: Final[str] = (
    "A CandidateStore cannot be copied or pickled: it owns a live SQLite database and the lock that guards it. "
    "Save it with save(directory) and open the copy with CandidateStore.load(directory).")

# The files a saved store owns in its directory.
_SAVED_FILES: Final[list[str]] = ["config.json", "filter.db"]

# Every distinct multi-valued key, one index probe per key: DISTINCT would read every
# row of the key index (the schema is asked for on every cache miss).
_MULTI_KEYS_SQL: Final[str] = (
    "WITH RECURSIVE k(key) AS ("
    "SELECT (SELECT MIN(key) FROM metadata_multi) "
    "UNION ALL "
    "SELECT (SELECT MIN(key) FROM metadata_multi WHERE key > k.key) FROM k WHERE k.key IS NOT NULL"
    ") SELECT key FROM k WHERE key IS NOT NULL"
)


def _selected_positions(conn: sqlite3.Connection, sql: str, params: list[Any]) -> npt.NDArray[np.int64]:
    """The positions that the statement `sql` (one column named position) selects, as a
    sorted, duplicate-free int64 array. SQLite joins them into one text that NumPy
    parses: a Python tuple per row costs three times as much once there are more than a
    few thousand (232 ms against 81 ms for 500,000 rows)."""
    try:
        text = conn.execute(f"SELECT group_concat(position) FROM ({sql})", params).fetchone()[0]
    except sqlite3.DataError as error:
        if getattr(error, "sqlite_errorname", None) != "SQLITE_TOOBIG":
            raise
        # Past SQLite's longest text (some hundred million positions): row by row.
        rows = conn.execute(sql, params).fetchall()
        array = np.fromiter(itertools.chain.from_iterable(rows), dtype=np.int64, count=len(rows))
    else:
        array = np.empty(0, dtype=np.int64) if text is None else np.fromstring(str(text), dtype=np.int64, sep=",")
    # Rows ordered by the primary key arrive strictly increasing: no sort needed.
    if array.size > 1 and not bool(np.all(array[1:] > array[:-1])):
        array.sort()
        array = deduplicated(array)
    return array


def _document_runs(cur: sqlite3.Cursor) -> list[tuple[int, int, int]]:
    """(first, last, new first) position of each run of consecutive positions, in
    order: the renumbering moves each run as one block to its new first position, so
    the runs describe the whole renumbering."""
    # An anti-join on the key: a correlated NOT EXISTS costs four times as much here.
    starts = [row[0] for row in cur.execute(
        "SELECT d.position FROM docs d LEFT JOIN docs p ON p.position = d.position - 1 "
        "WHERE p.position IS NULL ORDER BY d.position").fetchall()]
    ends = [row[0] for row in cur.execute(
        "SELECT d.position FROM docs d LEFT JOIN docs n ON n.position = d.position + 1 "
        "WHERE n.position IS NULL ORDER BY d.position").fetchall()]
    runs = []
    new = 0
    for start, end in zip(starts, ends):
        runs.append((start, end, new))
        new += end - start + 1
    return runs


# Up to this many runs, the new position is computed inline; beyond, looked up per row.
_INLINE_RUNS: Final[int] = 16


def _renumbering(runs: list[tuple[int, int]]) -> tuple[str, list[int]]:
    """The SQL expression of a row's new position (over a table named by "{t}", for
    rows at or above the first moved position) and its parameters."""
    if len(runs) > _INLINE_RUNS:
        return ("{t}.position - (SELECT r.old - r.new FROM temp._remap r WHERE r.old <= {t}.position "
                "ORDER BY r.old DESC LIMIT 1)", [])
    branches = " ".join(["WHEN {t}.position >= ? THEN {t}.position - ?"] * len(runs))
    params = [value for old, new in reversed(runs) for value in (old, old - new)]
    return "CASE " + branches + " END", params


@contextlib.contextmanager
def _sorting_threads(cur: sqlite3.Cursor) -> Iterator[None]:
    """Lets SQLite's sorter use helper threads while the indexes are built again; the
    connection's own setting comes back afterwards."""
    previous = cur.execute("PRAGMA threads").fetchone()[0]
    cur.execute(f"PRAGMA threads = {int(min(4, os.cpu_count() or 1))}")
    try:
        yield
    finally:
        cur.execute(f"PRAGMA threads = {int(previous)}")




def _variable_limit(conn: sqlite3.Connection) -> int:
    return int(conn.getlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER))


class CandidateStore:
    """Document ids, metadata and access roles in a private in-memory SQLite database.

    Positions are handed out in strict append order, as every index numbers its rows,
    so a store that receives the same ids in the same order as an index stays aligned
    with it; `compact` closes the gaps that `delete` leaves, as an index does. Every
    operation that touches the database or the memory holds the store's one lock.
    """

    def __init__(self) -> None:
        self._require_alive()
        if getattr(self, "_gate", None) is not None and self._gate() is not None:
            # Emptied, the store would forget its gated index and take any ids again.
            raise RuntimeError(_SERVED_STORE_REINITIALISED)
        conn = sqlite3.connect(":memory:", check_same_thread=False)
        conn.executescript(_SCHEMA)
        self._begin(conn, StoreMemory(0, {}))

    def _begin(self, conn: sqlite3.Connection, memory: StoreMemory) -> None:
        """The store's guard (its connection, lock and memory) and bookkeeping, as a new
        or restored store starts."""
        self._guard = StoreGuard(conn, memory)
        self._answers = _Answers(self._guard)
        # The gated index this store serves, if any: one at a time, since a write
        # through one would misalign the other's inner index.
        self._gate: weakref.ref[Any] | None = None

    def __reduce_ex__(self, protocol: Any) -> Any:
        # Refused, copy.copy included: a shallow copy would share the connection and
        # close it when dropped, and a copy serving the same gated index would be a
        # second owner of its positions.
        raise TypeError(_NOT_COPIED)

    def __del__(self) -> None:
        # The store offers no close; its connection goes with it. A finaliser that brings
        # the store back (a cycle with an object whose __del__ keeps it) finds it refusing
        # with an error of its own, not SQLite's on the closed connection.
        self._collected = True
        guard = getattr(self, "_guard", None)
        if guard is not None:
            guard.conn.close()

    def _require_alive(self) -> None:
        if self.__dict__.get("_collected"):
            raise RuntimeError(_COLLECTED)

    # The connection, lock and answer cache live in the store's guard and memory; these
    # names read them there (nothing may rebind them apart from the guard).
    @property
    def _conn(self) -> sqlite3.Connection:
        return self._guard.conn

    @property
    def _lock(self) -> Any:
        return self._guard.lock

    @property
    def _cache(self) -> Any:
        return self._guard.memory.cache

    def _require_unserved(self) -> None:
        """Refuses a write that moves positions while the store serves a live gated
        index, unless it runs in that index's own write batch: the inner index's rows
        would no longer be the documents at the store's positions."""
        gate = None if self._gate is None else self._gate()
        batch = self._guard.batch
        if gate is not None and not (batch is not None and batch.moves_positions):
            raise RuntimeError(_SERVES_A_GATE)

    # ------------------------------------------------------------------ internals

    @exact_types
    def _positions_for(self, ids: list[str]) -> list[int]:
        """The positions of `ids`, in their order; unknown ids raise before any write."""
        # Checked before any statement: text SQLite cannot hold fails in sqlite3's codec.
        for doc_id in ids:
            check_entry(doc_id)
        cur = self._guard.conn.cursor()
        pos_by_id: dict[Any, int] = {}
        for chunk in chunks(ids, SQL_CHUNK):
            sql, params = Query("docs").select("id", "position").where_in("id", chunk).build()
            pos_by_id.update(cur.execute(sql, params).fetchall())
        missing = []
        for doc_id in ids:
            if doc_id not in pos_by_id:
                missing.append(doc_id)
        if missing:
            raise ValueError(f"IDs not in filter: {missing!r}. Add them first.")
        return [pos_by_id[doc_id] for doc_id in ids]

    def _checked_keys(self, scalars: list[ScalarEntries], multi_keys: set[str]) -> tuple[set[str], set[str]]:
        """The store's (scalar columns, multi-valued keys), once every key this write
        names is checked against them: keys are one name space without regard to letter
        case, as SQLite's columns are, so a key spelt otherwise than a stored one (or
        than another key of the same write) is refused."""
        columns, stored = _read_schema(self._guard.conn)
        written: set[str] = set(multi_keys)
        for keys, _ in itertools.groupby(scalars, key=operator.itemgetter(1)):
            written.update(keys)
        if not written:
            return columns, stored
        spelled: dict[str, str] = {}
        for key in sorted(columns) + sorted(stored) + sorted(written):
            first = spelled.setdefault(key.lower(), key)
            if first != key:
                raise ValueError(f"Metadata key {key!r} differs from the key {first!r} only in letter case: keys "
                                 "are one name space without regard to case, as SQLite's columns are. Spell it "
                                 f"{first!r}.")
        return columns, stored

    def _ensure_columns(self, keys: set[str], existing: set[str]) -> None:
        """Adds a `metadata` column for each key that has none yet."""
        new_keys = keys - existing
        if not new_keys:
            return
        limit = self._guard.conn.getlimit(sqlite3.SQLITE_LIMIT_COLUMN)
        if len(existing) + 1 + len(new_keys) > limit:
            raise ValueError(
                f"Too many metadata keys: the store holds {len(existing)} scalar keys and this write adds "
                f"{len(new_keys)}, but SQLite allows at most {limit} columns in a table (the position is one).")
        cur = self._guard.conn.cursor()
        for key in sorted(new_keys):
            cur.execute(AddColumn("metadata", quote_identifier(key)).build())
        existing |= new_keys

    def _write_scalars(self, scalars: list[ScalarEntries], columns: set[str], *, new_rows: bool) -> None:
        """Scalar values, one statement per run of consecutive documents with the same
        keys in the same order. New documents get their `metadata` row with the values
        in one insert; registered ones are updated."""
        runs = [(keys, list(run)) for keys, run in itertools.groupby(scalars, key=operator.itemgetter(1))]
        all_keys: set[Any] = set()
        for keys, _ in runs:
            all_keys.update(keys)
        self._ensure_columns(all_keys, columns)
        cur = self._guard.conn.cursor()
        for keys, run in runs:
            if new_rows:
                listed = ", ".join(["position", *map(quote_identifier, keys)])
                marks = ", ".join(["?"] * (len(keys) + 1))
                _write_rows(cur, f"INSERT INTO metadata ({listed}) VALUES ({marks})",
                                [(position, *values) for position, _, values in run])
            elif keys:
                sql, _ = Update("metadata").set(**{quote_identifier(key): None for key in keys}) \
                    .where("position = ?").build()
                _write_rows(cur, sql, [(*values, position) for position, _, values in run])

    def _set_metadata(self, positions: list[int], metas: list[dict[str, object]]) -> None:
        """Writes the metadata of registered documents: only the keys given change, and a
        key written replaces the document's value for it, whichever kind (single or
        multi-valued) that value was. Called only inside a write."""
        scalars, multi_rows, multi_keys_by_position, multi_keys = split_metadata(positions, metas)
        columns, stored = self._checked_keys(scalars, multi_keys)
        cur = self._guard.conn.cursor()
        with named_overflow(scalars, multi_rows):
            self._write_scalars(scalars, columns, new_rows=False)
            # A scalar value replaces the key's list, and a list the key's scalar value.
            _write_rows(cur, "DELETE FROM metadata_multi WHERE position = ? AND key = ?",
                            [(position, key) for position, keys, _ in scalars for key in keys if key in stored]
                            + [(position, key) for position, keys in multi_keys_by_position.items() for key in keys])
            for position, keys in multi_keys_by_position.items():
                for key in keys & columns:
                    cur.execute(f"UPDATE metadata SET {quote_identifier(key)} = NULL WHERE position = ?", (position,))
            _write_rows(cur, "INSERT OR IGNORE INTO metadata_multi (position, key, value) VALUES (?, ?, ?)",
                            multi_rows)

    @_locked
    def _held_positions(self, ids: list[Any]) -> npt.NDArray[np.int64]:
        """The position of each id, -1 for one the store does not hold (or that is no
        str, or text SQLite cannot hold); no id is refused."""
        texts = [doc_id if type(doc_id) is str else str.__str__(doc_id) if isinstance(doc_id, str) else None
                 for doc_id in ids]
        cur = self._guard.conn.cursor()
        pos_by_id: dict[Any, int] = {}
        wanted = [doc_id for doc_id in dict.fromkeys(texts) if doc_id is not None and text_fault(doc_id) is None]
        for chunk in chunks(wanted, SQL_CHUNK):
            sql, params = Query("docs").select("id", "position").where_in("id", chunk).build()
            pos_by_id.update(cur.execute(sql, params).fetchall())
        return np.array([pos_by_id.get(doc_id, -1) for doc_id in texts], dtype=np.int64)

    # ------------------------------------------------------------------ writes

    @_writes
    @exact_types
    def add(self, ids: list[str], metadata: list[dict[str, object]] | None = None) -> Plan:
        """Registers `ids` at the next free positions, in order, with their metadata
        (one dictionary per id; a shorter list leaves the rest without metadata)."""
        self._require_unserved()
        cur = self._guard.conn.cursor()
        for doc_id in ids:
            check_entry(doc_id)
        if None in ids:
            raise TypeError("Expected str, got NoneType: a document id must be a str.")
        first = cur.execute("SELECT COALESCE(MAX(position), -1) + 1 FROM docs").fetchone()[0]
        positions = list(range(first, first + len(ids)))
        try:
            # The unique id index finds an id already held (or given twice) as it
            # inserts: no lookup of every id beforehand. What failed is rolled back.
            _write_rows(cur, "INSERT INTO docs (position, id) VALUES (?, ?)", zip(positions, ids))
        except sqlite3.IntegrityError:
            self._refuse_ids_held(ids, first)
            raise
        metas: list[Any] = [] if metadata is None else metadata
        scalars, multi_rows, _, multi_keys = split_metadata(positions, metas, replacing=False)
        columns, _ = self._checked_keys(scalars, multi_keys)
        scalars.extend((position, (), ()) for position in positions[len(scalars):])
        with named_overflow(scalars, multi_rows):
            self._write_scalars(scalars, columns, new_rows=True)
            # New positions hold no multi-valued rows yet: nothing to replace.
            _write_rows(cur, "INSERT OR IGNORE INTO metadata_multi (position, key, value) VALUES (?, ?, ?)",
                            multi_rows)
        count = len(ids)
        return lambda memory: memory.documents_added(first, count)

    def _refuse_ids_held(self, ids: list[str], first: int) -> None:
        """Why the ids' insert failed: some are held already, or given twice."""
        cur = self._guard.conn.cursor()
        held: set[Any] = set()
        for chunk in chunks(ids, SQL_CHUNK):
            sql, params = Query("docs").select("id").where_in("id", chunk).where("position < ?", first).build()
            held.update(itertools.chain.from_iterable(cur.execute(sql, params).fetchall()))
        dupes = [doc_id for doc_id in ids if doc_id in held]
        if dupes:
            raise ValueError(f"IDs already in filter: {dupes!r}. Use update() to replace.") from None
        seen: set[str] = set()
        repeated = [doc_id for doc_id in ids if doc_id in seen or seen.add(doc_id)]  # type: ignore[func-returns-value]
        if repeated:
            raise ValueError(f"IDs given more than once: {sorted(set(repeated))!r}. Each id names one "
                             "document.") from None

    @_writes
    @exact_types
    def update(self, ids: list[str], metadata: list[dict[str, object]]) -> Plan:
        """Patches the metadata of registered documents: only the keys given change, and
        a key written replaces the document's value for it, whichever kind (single or
        multi-valued) that value was."""
        positions = self._positions_for(ids)
        self._set_metadata(positions, metadata)
        changed = sorted_set(positions[:len(metadata)])
        return lambda memory: memory.metadata_changed(changed)

    @_writes
    @exact_types
    def delete(self, ids: list[str]) -> Plan:
        """Removes documents from every table; their positions stay empty until
        `compact`."""
        self._require_unserved()
        positions = self._positions_for(ids)
        cur = self._guard.conn.cursor()
        deleted = sorted_set(positions)
        grants = self._grants_of(deleted.tolist())
        rows = [(position,) for position in deleted.tolist()]
        for table in ("metadata", "metadata_multi", "doc_access", "docs"):
            _write_rows(cur, f"DELETE FROM {table} WHERE position = ?", rows)
        return lambda memory: memory.documents_deleted(deleted, grants)

    def _grants_of(self, positions: list[int]) -> dict[str, npt.NDArray[np.int64]]:
        """Role -> the sorted positions among `positions` granted it."""
        by_role: dict[Any, list[int]] = {}
        cur = self._guard.conn.cursor()
        for chunk in chunks(positions, SQL_CHUNK):
            sql, params = Query("doc_access").select("role", "position").where_in("position", chunk).build()
            for role, position in cur.execute(sql, params).fetchall():
                by_role.setdefault(role, []).append(position)
        return {role: sorted_set(held) for role, held in by_role.items()}

    @_writes
    def compact(self) -> Plan:
        """Renumbers the documents to 0..n-1 in their order, moving their metadata and
        roles with them."""
        self._require_unserved()
        cur = self._guard.conn.cursor()
        # Apart, each is answered from the table's structure without reading its rows.
        count = cur.execute("SELECT COUNT(*) FROM docs").fetchone()[0]
        highest = cur.execute("SELECT MAX(position) FROM docs").fetchone()[0]
        # Positions are distinct and never negative: no gap exactly when the highest is n-1.
        if count == 0 or highest == count - 1:
            return None
        all_runs = _document_runs(cur)
        runs = [(start, new) for start, _, new in all_runs if start != new]
        lowest_moved = runs[0][0]
        moved = count - runs[0][1]  # every document above the lowest gap moves
        cur.execute("CREATE TEMP TABLE IF NOT EXISTS _remap (old INTEGER PRIMARY KEY, new INTEGER NOT NULL)")
        cur.execute("DELETE FROM _remap")
        _write_rows(cur, "INSERT INTO _remap (old, new) VALUES (?, ?)", runs)
        renumbering_sql, params = _renumbering(runs)
        with _sorting_threads(cur):
            for table in ("docs", "metadata", "metadata_multi", "doc_access"):
                if table in ("metadata_multi", "doc_access") and moved * 8 > count:
                    self._renumber_rebuilding_position_indexes(cur, table, renumbering_sql, params, lowest_moved)
                else:
                    self._move_rows(cur, table, renumbering_sql, params, lowest_moved, everything=moved == count)
        cur.execute("DELETE FROM _remap")
        renumbering = Runs(*(np.array(column, dtype=np.int64) for column in zip(*all_runs)))
        return lambda memory: memory.renumbered(renumbering)

    def _move_rows(self, cur: sqlite3.Cursor, table: str, renumbered: str, params: list[int],
                   lowest_moved: int, *, everything: bool) -> None:
        """Moves the rows of the renumbered documents of one table to their new
        positions: copied aside renumbered, removed, and written back in position order.
        Rows written anew in order cost a fraction of renumbering them in place, where
        every row's key and index entries move twice (to a free negative position and
        back)."""
        columns = [row[1] for row in cur.execute(f"PRAGMA table_info({table})").fetchall()]
        rest = [quote_identifier(column) for column in columns if column != "position"]
        selected = ", ".join([renumbered.replace("{t}", table) + " AS position", *rest])
        cur.execute("DROP TABLE IF EXISTS temp._moved")
        # Copied in position order, so that writing back reads the copy in its own
        # order without a sort.
        cur.execute(f"CREATE TEMP TABLE _moved AS SELECT {selected} FROM main.{table} "
                    f"WHERE position >= ? ORDER BY {table}.position", [*params, lowest_moved])
        if everything:
            cur.execute(f"DELETE FROM main.{table}")  # whole-table delete: pages freed at once
        else:
            # Every document above the lowest gap moves, and only those.
            cur.execute(f"DELETE FROM main.{table} WHERE position >= ?", (lowest_moved,))
        listed = ", ".join(["position", *rest])
        cur.execute(f"INSERT INTO main.{table} ({listed}) SELECT {listed} FROM temp._moved ORDER BY rowid")
        cur.execute("DROP TABLE temp._moved")

    def _renumber_rebuilding_position_indexes(self, cur: sqlite3.Cursor, table: str, renumbered: str,
                                              params: list[int], lowest_moved: int) -> None:
        """Renumbers a table whose position is no key of its own in place, with the
        indexes that hold the position dropped and then built again in one sorted pass:
        when most rows move, far cheaper than moving every index entry. The rows keep
        their row ids, so an index without the position stays valid as it is. The
        dropped indexes come back from their own stored text, so the schema reads
        exactly as before."""
        indexes = [(name, sql) for name, sql in cur.execute(
            "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL",
            (table,)).fetchall()
            if "position" in {row[2] for row in cur.execute(f"PRAGMA index_info({quote_identifier(name)})").fetchall()}]
        for name, _ in indexes:
            cur.execute(f"DROP INDEX main.{quote_identifier(name)}")
        cur.execute(f"UPDATE main.{table} SET position = " + renumbered.replace("{t}", table)
                    + " WHERE position >= ?", [*params, lowest_moved])
        for _, sql in indexes:
            cur.execute(sql)

    @_writes
    @exact_types
    def grant(self, ids: list[str], roles: list[str]) -> Plan:
        """Grants every role of `roles` on every document of `ids`."""
        return self._write_grants(ids, roles, granting=True)

    @_writes
    @exact_types
    def revoke(self, ids: list[str], roles: list[str]) -> Plan:
        """Withdraws every role of `roles` from every document of `ids`."""
        return self._write_grants(ids, roles, granting=False)

    def _write_grants(self, ids: list[str], roles: list[str], *, granting: bool) -> Plan:
        # Every role is checked before the first pair is written, whatever the ids.
        for role in roles:
            check_role(role)
        positions = self._positions_for(ids)
        statement = "INSERT OR IGNORE INTO doc_access (position, role) VALUES (?, ?)" if granting else \
            "DELETE FROM doc_access WHERE position = ? AND role = ?"
        _write_rows(self._guard.conn.cursor(), statement, itertools.product(positions, roles))
        if not positions or not roles:
            return None
        touched = sorted_set(positions)
        named = list(roles)
        if granting:
            return lambda memory: memory.granted(named, touched)
        return lambda memory: memory.revoked(named, touched)

    # ------------------------------------------------------------------ chain starters

    def _new_chain(self) -> WhereChain:
        self._require_alive()
        return WhereChain(self)

    @exact_types
    def where(self, column: str, op: ChainOperator, value: object) -> WhereChain:
        """A chain bound to this store with the condition `column op value`."""
        return self._new_chain().where(column, op, value)

    @exact_types
    def where_any(self, column: str, op: ChainOperator, value: object) -> WhereChain:
        """A chain bound to this store: any value of the multi-valued key satisfies it."""
        return self._new_chain().where_any(column, op, value)

    @exact_types
    def where_like(self, column: str, pattern: str) -> WhereChain:
        """A chain bound to this store with `column LIKE pattern`."""
        return self._new_chain().where_like(column, pattern)

    @exact_types
    def where_any_like(self, column: str, pattern: str) -> WhereChain:
        """A chain bound to this store: any value of the multi-valued key is LIKE it."""
        return self._new_chain().where_any_like(column, pattern)

    @exact_types
    def where_between(self, column: str, low: object, high: object) -> WhereChain:
        """A chain bound to this store with `column BETWEEN low AND high`."""
        return self._new_chain().where_between(column, low, high)

    @exact_types
    def where_null(self, column: str) -> WhereChain:
        """A chain bound to this store with `column IS NULL`."""
        return self._new_chain().where_null(column)

    # ------------------------------------------------------------------ reads

    @_locked
    @exact_types
    def filter_by_roles(self, roles: list[str]) -> npt.NDArray[np.int64]:
        """Positions of the documents granted at least one of `roles` (a new array)."""
        for role in roles:
            check_role(role)
        return np.array(union_of_sets(self._guard.memory.role_sets(roles)), dtype=np.int64)

    @_locked
    def schema(self) -> tuple[set[str], set[str]]:
        """(scalar columns, multi-valued keys) of the store's metadata, as new sets."""
        return _read_schema(self._guard.conn)

    @exact_types
    def positions(self, filter: str | dict[str, Any] | WhereChain | None = None,
                  roles: list[str] | None = None) -> npt.NDArray[np.int64]:
        """Sorted, duplicate-free, read-only int64 positions that `filter` and `roles`
        allow. `roles=None` applies no access restriction; `roles=[]` allows nothing.
        Answers are cached per filter and roles, and every caller asking the same
        question gets the same array until a write changes the answer; a cached answer
        is brought up to date by evaluating the positions that writes touched since."""
        # Role names are exactly str, so the key below holds exactly what SQLite binds.
        if roles is not None:
            for role in roles:
                check_role(role)
        self._require_alive()
        filter, key = answer_key(filter, roles)
        guard = self._guard
        # On one line: the lock is let go on the line that took it, so no interruption
        # can land between the end of the block and the release. The memory is checked
        # after the key was built, which may have run a caller's code.
        with guard.lock: return guard.sound().answer(key, self._answers, filter, roles, _CACHE_SIZE)  # noqa: E701

    def _as_where_chain(self, filter: Any) -> WhereChain | None:
        """`filter` as a chain checked against the store's schema (None for None); only
        inside `positions`, under the store's lock."""
        return self._answers._as_where_chain(filter)

    def _query_positions(self, chain: WhereChain | None, roles: list[str] | None) -> npt.NDArray[np.int64]:
        """The positions a checked chain and the roles allow, from the database; only
        inside `positions`, under the store's lock."""
        return self._answers.evaluate(chain, roles)

    # ------------------------------------------------------------------ persistence

    @_locked
    @exact_types
    def save(self, directory: str) -> None:
        """Writes the store to `directory` (config.json and filter.db) in one crash-safe
        swap: a killed save leaves the previous save or this one, never a mix."""
        if self._guard.conn.in_transaction:
            # SQLite's backup would wait for ever on the connection's own transaction.
            raise RuntimeError("A candidate store cannot be saved inside one of its write batches: it would save "
                               "writes not yet committed. Save once the batch has ended.")
        with DirectorySave(directory, _SAVED_FILES) as target:
            write_config(target.path / "config.json", {"index_type": "candidate_store"})
            destination = sqlite3.connect(str(target.path / "filter.db"))
            try:
                with destination:
                    self._guard.conn.backup(destination)
            finally:
                destination.close()

    @classmethod
    @exact_types
    def load(cls, directory: str) -> CandidateStore:
        """A new store holding a copy of the database saved in `directory`.

        The file is opened read-only and must be a regular file; the restored database
        must hold exactly the store's tables and indexes (no trigger, no view) and
        identifier columns, or the load is refused with ValueError.
        """
        path = Path(directory) / "filter.db"
        try:
            info = os.stat(path)
        except FileNotFoundError:
            if os.path.exists(directory) and not os.path.isdir(directory):
                raise ValueError(f"Corrupted candidate store at {directory!r}: it is not a directory.") from None
            raise FileNotFoundError(f"No saved candidate store at {directory!r}: filter.db is missing.") from None
        except NotADirectoryError:
            raise ValueError(f"Corrupted candidate store at {directory!r}: it is not a directory.") from None
        if not stat.S_ISREG(info.st_mode):
            raise ValueError(f"Corrupted candidate store at {directory!r}: filter.db is not a regular file.")
        check_saved_config(directory)
        store = cls.__new__(cls)
        conn = sqlite3.connect(":memory:", check_same_thread=False)
        store._begin(conn, StoreMemory(0, {}))
        source = sqlite3.connect(path.resolve().as_uri() + "?mode=ro", uri=True)
        try:
            with conn:
                source.backup(conn)
            if conn.execute("PRAGMA quick_check").fetchone()[0] != "ok":
                raise sqlite3.DatabaseError("the database fails SQLite's own check")
        except sqlite3.DatabaseError as error:
            raise ValueError(f"Corrupted candidate store at {directory!r}: filter.db is not a sound SQLite "
                             f"database ({error}).") from None
        finally:
            source.close()
        check_restored_schema(conn, directory, _SCHEMA)
        count = check_restored_rows(conn, directory)
        store._begin(conn, StoreMemory(count, read_role_sets(conn)))
        return store

    def write_batch(self) -> contextlib.AbstractContextManager[WriteBatch]:
        """Several writes as one transaction, for a caller that changes something else
        in step with the store: ``with store.write_batch() as batch: ...;
        batch.commit()``. Nothing is committed before `commit`; leaving the block
        without it rolls every write of the block back. The store's lock is held
        throughout; a save inside the block is refused."""
        self._require_alive()
        return self._guard.write_batch()

    # ------------------------------------------------------------------ properties

    @property
    @_locked
    def size(self) -> int:
        """The number of registered documents."""
        return int(self._guard.conn.execute("SELECT COUNT(*) FROM metadata").fetchone()[0])

    @property
    @_locked
    def ids(self) -> list[str]:
        """The registered ids in ascending position order (gaps left out), as a new list.
        Read from the database once per version of the store and copied from memory
        after, while the memory is sound; inside a write batch, from the database."""
        guard = self._guard
        conn = guard.conn

        def read() -> list[str]:
            return [row[0] for row in conn.execute("SELECT id FROM docs ORDER BY position").fetchall()]

        memory = guard.memory
        # Inside a write batch the mark stays cleared and the memory follows the batch's
        # writes only as far as reads apply them: the database answers.
        return memory.ids(read) if memory.valid else read()


_AUTHORIZED_TABLES: Final[frozenset[str]] = frozenset({"docs", "metadata", "metadata_multi", "doc_access"})
# The functions a filter statement may call: its operators' (from the one operator
# table) and group_concat, which joins the positions of the store's own outer query (in
# a filter's WHERE clause SQLite refuses an aggregate itself).
_AUTHORIZED_FUNCTIONS: Final[frozenset[str]] = frozenset({"group_concat"}) | OPERATOR_TABLES.functions


def _filter_authorizer(action: int, arg1: str | None, arg2: str | None, db_name: str | None,
                       trigger: str | None) -> int:
    """Lets a filter statement select, read the store's own four tables and call LIKE
    (and group_concat); denies everything else."""
    if action == sqlite3.SQLITE_SELECT:
        return sqlite3.SQLITE_OK
    if action == sqlite3.SQLITE_READ:
        return sqlite3.SQLITE_OK if arg1 in _AUTHORIZED_TABLES else sqlite3.SQLITE_DENY
    if action == sqlite3.SQLITE_FUNCTION:
        return sqlite3.SQLITE_OK if (arg2 or "").lower() in _AUTHORIZED_FUNCTIONS else sqlite3.SQLITE_DENY
    return sqlite3.SQLITE_DENY


class _StatementAuthorizer:
    """The authorizer of one filter statement. sqlite3 swallows whatever its callback
    raises and refuses the statement, so a Ctrl-C that lands in the callback is noted
    here and raised again once the statement has failed."""

    __slots__ = ("denied", "stopped")

    def __init__(self) -> None:
        self.denied = False
        self.stopped: BaseException | None = None

    def __call__(self, action: int, arg1: str | None, arg2: str | None, db_name: str | None,
                 trigger: str | None) -> int:
        try:
            verdict = _filter_authorizer(action, arg1, arg2, db_name, trigger)
            if verdict != sqlite3.SQLITE_OK:
                self.denied = True
            return verdict
        except BaseException as stopped:
            self.stopped = stopped
            return sqlite3.SQLITE_DENY

    def raise_interruption(self, error: sqlite3.DatabaseError) -> None:
        """Raises the interruption that stopped the callback, if one did; the statement
        has failed with `error`."""
        if self.stopped is not None:
            raise self.stopped from None
        # SQLite refuses a denied function with an ordinary error of its own text.
        refused = getattr(error, "sqlite_errorcode", None) == sqlite3.SQLITE_AUTH or \
            str(error).startswith("not authorized")
        if refused and not self.denied:
            # Refused with no refusal of ours: the callback was stopped before it could
            # note why, and only an asynchronous exception (Ctrl-C) stops it there.
            raise KeyboardInterrupt from None


# ------------------------------------------------------------------ the gated index's side

def serve_gate(store: CandidateStore, gate: object) -> None:
    """Records the gated index that `store` serves; a second one is refused while the
    first lives."""
    with store._guard.lock: _record_gate(store, gate)  # noqa: E701


def _record_gate(store: CandidateStore, gate: object) -> None:
    current = None if store._gate is None else store._gate()
    if current is not None and current is not gate:
        raise ValueError("This candidate store already serves another GatedIndex: a write through one "
                         "would move the store away from the other's inner index. Give each GatedIndex a "
                         "store of its own.")
    store._gate = weakref.ref(gate)


def gate_batch(store: CandidateStore) -> contextlib.AbstractContextManager[WriteBatch]:
    """The write batch of the gated index that `store` serves: the one place where
    documents are added, deleted and renumbered while the store serves it."""
    return store._guard.write_batch(moves_positions=True)


def seal_batch(batch: WriteBatch) -> None:
    """Ends the writes of a gated index's batch: from now on only the inner index
    changes, and a store write (from caller code inside that change) is refused."""
    batch.sealed = True


def held_positions(store: CandidateStore, ids: list[Any]) -> npt.NDArray[np.int64]:
    """The store's position of each id (-1 for one it does not hold), read from its
    database: what its open write batch holds included."""
    return store._held_positions(ids)


def change_count(store: CandidateStore) -> int:
    """The store's change count: moved on by every write, never back."""
    return store._guard.changes


# ------------------------------------------------------------------ answers

def _read_schema(conn: sqlite3.Connection) -> tuple[set[str], set[str]]:
    """(scalar columns, multi-valued keys) as the connection sees them now."""
    cols = {row[1] for row in conn.execute("PRAGMA table_info(metadata)").fetchall()}
    cols.discard("position")
    keys = {row[0] for row in conn.execute(_MULTI_KEYS_SQL).fetchall()}
    return cols, keys


class _Answers:
    """How a store computes an answer: it compiles a filter against the store's schema
    and evaluates it, with roles, over the database. It holds the store's guard, whose
    lock is held by every call; the memory caches and catches up what it computes."""

    __slots__ = ("_guard",)

    def __init__(self, guard: StoreGuard) -> None:
        self._guard = guard

    def read_schema(self) -> Schema:
        """The schema that filters are compiled against, as the database holds it now:
        a scalar column that shares its name with a multi-valued key and holds no value
        in any document (written by `None`, "no value") leaves the name to the
        multi-valued key instead of making it ambiguous."""
        conn = self._guard.conn
        columns, keys = _read_schema(conn)
        multi = {key.lower() for key in keys}
        for column in [column for column in columns if column.lower() in multi]:
            if conn.execute(f"SELECT 1 FROM metadata WHERE {quote_identifier(column)} IS NOT NULL "
                            "LIMIT 1").fetchone() is None:
                columns.discard(column)
        return frozenset(columns), frozenset(keys)

    def compute(self, filter: Any, roles: Any, key: Any) -> Answer:
        """The answer of `filter` and `roles` computed afresh, at the memory's version."""
        guard = self._guard
        chain = self._as_where_chain(filter)
        # Compiling a dictionary may have run a caller's code.
        memory = guard.sound()
        result = frozen(self.evaluate(chain, roles))
        # The schema the filter was checked against: a name changing kind (a key no
        # document held becoming a column) must check a chain again too.
        schema = memory.schema(self.read_schema) if chain is not None else None
        return Answer(result, memory.version, chain, None if key is None else key[1], schema)

    def _as_where_chain(self, filter: Any) -> WhereChain | None:
        if filter is None:
            return None
        scalar_columns, multi_keys = self._guard.sound().schema(self.read_schema)
        try:
            if isinstance(filter, WhereChain):
                return check_chain_columns(filter, scalar_columns, multi_keys)
            compiled = compile_filter(filter, set(scalar_columns), set(multi_keys))
        except AmbiguousKeyError as error:
            advice = mixed_kinds_advice(self._guard.conn, error.name, scalar_columns, multi_keys)
            raise FilterError(f"{error} {advice}") from None
        return trusted_chain(compiled)

    def evaluate(self, chain: WhereChain | None, roles: Any,
                 within: npt.NDArray[np.int64] | None = None) -> npt.NDArray[np.int64]:
        """The positions (among `within`, when given) that the checked chain and the
        roles allow.

        Role names never enter a statement, and what the roles allow is decided in
        memory: the filter's answer is intersected with the union of the roles' sets,
        so whatever text a filter renders to, it can only narrow what the roles allow.
        When the roles are granted on `LISTED_POSITIONS` (2,000) documents or fewer,
        their positions do go into the filter's statement, bound as values (``AND
        m.position IN (?,...)``, or ``BETWEEN ? AND ?`` when they lie close together),
        only so that SQLite reads those rows rather than the whole table; the answer is
        intersected with the role sets all the same, so the statement can narrow the
        answer but never widen it.
        """
        if roles is None:
            return self._filter_positions(chain, within)
        if not roles:
            return NO_POSITIONS
        sets = self._guard.memory.role_sets(roles)
        if chain is None:
            if within is None:
                return union_of_sets(sets)
            return within[held_by_any(within, sets)]
        if within is None and sum(one.size for one in sets) <= LISTED_POSITIONS:
            # Roles granted on a few documents: the filter reads those rows only.
            within = union_of_sets(sets)
        allowed = self._filter_positions(chain, within)
        return allowed[held_by_any(allowed, sets)]

    def _filter_positions(self, chain: WhereChain | None,
                          within: npt.NDArray[np.int64] | None = None) -> npt.NDArray[np.int64]:
        """The positions (among `within`, when given) that the chain matches, from one
        statement run under the authorizer."""
        query = Query("metadata", alias="m").select("m.position")
        if chain is not None and reads_column(chain, "id"):
            # Every metadata row has its document (checked at load, kept by every write),
            # so the join only serves filters on the id.
            query.join("docs d", "d.position = m.position")
        condition_sql, condition_params = chain.to_sql() if chain is not None else (None, [])
        limit = _variable_limit(self._guard.conn)
        if len(condition_params) > limit:
            raise too_many_values(len(condition_params), limit)
        if condition_sql is not None:
            query.where(condition_sql, *condition_params)
        # What `within` may add to the statement, within SQLite's variable limit (it
        # only makes the statement read fewer rows: the answer is cut to `within` below).
        room = limit - len(condition_params)
        if within is not None:
            if not within.size:
                # Still run, so that a filter fails as it would on any rows.
                query.where("m.position < 0")
            else:
                low, high = int(within[0]), int(within[-1])
                if high - low < 4 * within.size + LISTED_POSITIONS and room >= 2:
                    query.where("m.position BETWEEN ? AND ?", low, high)
                elif within.size <= min(LISTED_POSITIONS, room):
                    query.where("m.position IN (" + ",".join("?" * within.size) + ")", *within.tolist())
        sql, params = query.order_by("m.position").build()
        authorizer = _StatementAuthorizer()
        try:
            result = self._guard.filter_statement(authorizer, functools.partial(_selected_positions, sql=sql,
                                                                                params=params))
        except sqlite3.DatabaseError as error:
            authorizer.raise_interruption(error)
            raise
        if within is not None:
            result = result[sorted_membership(result, within)]
        return result
