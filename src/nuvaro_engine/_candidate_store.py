"""The candidate store: document ids, metadata and access roles in SQLite.

A :class:`CandidateStore` keeps, in a private in-memory SQLite database, the id of every
document at its position, its scalar and multi-valued metadata and the roles granted on
it, and answers which positions a filter and a list of roles allow: a sorted,
duplicate-free, read-only int64 array handed to an index's search as its candidate set.

Beside the database the store keeps each role's set of positions, so that a role
restriction is a union and an intersection in NumPy rather than part of a statement,
and a cache of answers that writes do not throw away: each write logs the positions it
touched, and a cached answer catches up by evaluating those positions alone.

SQL text. Every value is a bound parameter, and every name that a caller brought (a
metadata key, a filter's column) enters SQL text through `_sql.quote_identifier`. The
statement builders of `_sql` serve the statements whose text varies with the caller's
input: id lookups in slices (`Query.where_in`), the filter's SELECT (`Query` around the
rendered chain), scalar writes (`Update`) and new columns (`AddColumn`). The other
statements are written out where they run: their text is fixed, or varies only with
the store's own table names and quoted columns read back from its schema (deletes per
table, the renumbering of compaction, PRAGMA), where a builder would only hide the
statement that runs.
"""

from __future__ import annotations

import contextlib
import functools
import itertools
import operator
import os
import re
import sqlite3
import stat
import threading
from collections import OrderedDict
from collections.abc import Callable, Iterator, Mapping
from pathlib import Path
from typing import Any, Final, NamedTuple, TypeVar, cast

import numpy as np
import numpy.typing as npt

from nuvaro_engine._atomic_save import DirectorySave
from nuvaro_engine._exact_types import check_entry, check_role, exact_types
from nuvaro_engine._persistence import read_config, write_config
from nuvaro_engine._sql import SQL_CHUNK, AddColumn, Query, Update, chunks, quote_identifier, validate_identifier
from nuvaro_engine._where_chain import OPERATOR_TABLES, WhereChain, exact_cache_key, reads_id, trusted_chain
from nuvaro_engine._where_compile import FilterError, compile_filter, filter_cache_key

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

_CACHE_SIZE: Final[int] = 256

_F = TypeVar("_F", bound=Callable[..., Any])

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



def _locked(method: _F) -> _F:
    """Runs the method under the store's lock."""

    @functools.wraps(method)
    def wrapper(self: CandidateStore, *args: Any, **kwargs: Any) -> Any:
        with self._lock:
            return method(self, *args, **kwargs)

    return cast(_F, wrapper)


def _writes(method: _F) -> _F:
    """Runs the method as one write transaction under the store's lock.

    The method changes the database and, once its statements have succeeded, the
    store's memory (the document count, the role sets and the log of changed positions
    that cached answers catch up with). Any exception (interrupts included) rolls both
    back. Inside a write batch the method runs in a savepoint of the batch's
    transaction, so that each write stays whole there too.
    """

    @functools.wraps(method)
    def wrapper(self: CandidateStore, *args: Any, **kwargs: Any) -> Any:
        with self._lock:
            conn = self._conn
            if self._open is not None and _outermost(self._lock):
                self._recover()
            mark = self._mark()
            if self._batching:
                conn.execute("SAVEPOINT store_write")
                try:
                    result = method(self, *args, **kwargs)
                    conn.execute("RELEASE store_write")
                except BaseException:
                    self._undo_savepoint(mark)
                    raise
                return result
            self._open = mark
            if not conn.in_transaction:
                conn.execute("BEGIN")
            try:
                result = method(self, *args, **kwargs)
                conn.commit()
            except BaseException:
                if not conn.in_transaction:
                    # Committed: the exception is an interrupt that arrived just after,
                    # and the memory already matches the committed database.
                    self._settle()
                    self._open = None
                    raise
                # Memory first: cut short between the two, the database is still in its
                # transaction, and the next call's recovery does both again.
                self._restore(mark)
                conn.rollback()
                self._open = None
                raise
            self._settle()
            self._open = None
            return result

    return cast(_F, wrapper)


# A document's scalar entries: its position, the keys in its order and their values.
_ScalarEntries = tuple[int, tuple[Any, ...], tuple[Any, ...]]

_MULTI_VALUED: Final = (list, tuple, set)

# Value types whose classification (multi-valued or scalar) follows from the type
# alone: documents whose values are all of these share one plan per key layout.
_PLAIN_TYPES: Final[frozenset[type]] = frozenset(
    {type(None), bool, int, float, str, bytes, list, tuple, set})


def _check_multi_key(key: Any) -> None:
    # A filter's `id` and `position` always mean the built-in columns, so values under
    # those keys could be stored but never read.
    reserved = _RESERVED_KEYS.get(key.lower()) if type(key) is str else None
    if reserved is not None:
        raise ValueError(f"Metadata key {key!r} is reserved: {reserved}")


def _check_scalar_key(key: Any) -> None:
    validate_identifier(key)
    reserved = _RESERVED_KEYS.get(key.lower())
    if reserved is not None:
        raise ValueError(f"Metadata key {key!r} is reserved: {reserved}")


# Names every filter reads as the store's own columns: metadata under them could be
# stored but never reached (or, for position, would move the row).
_RESERVED_KEYS: Final[dict[str, str]] = {
    "position": "it names the store's own position column.",
    "id": "every filter on 'id' means the document's own id.",
}

# What SQLite stores as a scalar value, and as one element of a multi-valued one.
_SCALAR_VALUE_TYPES: Final[tuple[type, ...]] = (type(None), int, float, str, bytes)
_ELEMENT_TYPES: Final[frozenset[type]] = frozenset({bool, int, float, str, bytes})


def _unsupported_value(key: Any, kind: type, *, element: bool = False) -> TypeError:
    what = "an element of the value" if element else "the value"
    return TypeError(f"Metadata key {key!r}: {what} has unsupported type {kind.__name__}; use a str, int, "
                     "float, bool, bytes or None, or a list, tuple or set of str, int, float, bool or bytes.")


def _check_elements(key: Any, value: Any) -> None:
    """The elements of a multi-valued value: none None (the column is NOT NULL, and the
    insert's OR IGNORE would drop it silently) and each of a type stored as text."""
    kinds = set(map(type, value))
    if kinds <= _ELEMENT_TYPES:
        return
    for item in value:
        if item is None:
            raise _null_refused("value")
        if not isinstance(item, _SCALAR_VALUE_TYPES):
            raise _unsupported_value(key, type(item), element=True)


def _null_refused(column: str) -> sqlite3.IntegrityError:
    return sqlite3.IntegrityError(f"NOT NULL constraint failed: metadata_multi.{column}")


class _Layout:
    """How the documents that share one key order and one value type per key are
    split: the scalar keys and a getter of their values, and the multi-valued keys with
    their places. Made once per call for each such layout, with its keys checked."""

    __slots__ = ("multi", "scalar_keys", "scalar_values")

    def __init__(self, keys: tuple[Any, ...], kinds: tuple[type, ...]) -> None:
        scalar_places: list[int] = []
        scalar_keys: list[Any] = []
        self.multi: list[tuple[int, Any]] = []
        for place, (key, kind) in enumerate(zip(keys, kinds)):
            if issubclass(kind, _MULTI_VALUED):
                if key is None:
                    raise _null_refused("key")
                _check_multi_key(key)
                self.multi.append((place, key))
            else:
                _check_scalar_key(key)
                if not issubclass(kind, _SCALAR_VALUE_TYPES):
                    raise _unsupported_value(key, kind)
                scalar_places.append(place)
                scalar_keys.append(key)
        self.scalar_keys: tuple[Any, ...] = tuple(scalar_keys)
        getter: Callable[[tuple[Any, ...]], tuple[Any, ...]]
        if len(scalar_places) == len(keys):
            getter = _same
        elif len(scalar_places) == 1:
            only = scalar_places[0]
            getter = lambda values: (values[only],)  # noqa: E731
        elif scalar_places:
            getter = cast(Callable[[tuple[Any, ...]], tuple[Any, ...]], operator.itemgetter(*scalar_places))
        else:
            getter = _nothing
        self.scalar_values = getter


def _same(values: tuple[Any, ...]) -> tuple[Any, ...]:
    return values


def _nothing(values: tuple[Any, ...]) -> tuple[Any, ...]:
    return ()


def _split_metadata(
    positions: list[int], metas: list[Any], *, replacing: bool = True
) -> tuple[list[_ScalarEntries], list[tuple[Any, Any, Any]], dict[int, set[Any]]]:
    """Each document's scalar entries, every multi-valued row and the multi-valued keys
    named per position, checked before anything is written.

    A scalar key named ``position`` (any letter case) would rewrite the key of the
    document's `metadata` row alone and move it onto another document; every scalar key
    must be an identifier, also one that is already a column. A None inside a
    multi-valued value or as its key would be dropped by the insert's OR IGNORE, and an
    `update` would already have erased the key's old values: both are refused as the
    column's NOT NULL constraint refuses them.

    Documents of one call mostly share their keys and value types: each such layout is
    classified and checked once, and its documents are split by it. Without
    `replacing` (new documents hold no multi-valued rows yet) the keys per position are
    not gathered.
    """
    scalars: list[_ScalarEntries] = []
    multi_rows: list[tuple[Any, Any, Any]] = []
    multi_keys_by_position: dict[int, set[Any]] = {}
    layouts: dict[tuple[tuple[Any, ...], tuple[type, ...]], _Layout | None] = {}
    for position, meta in zip(positions, metas):
        layout = None
        if type(meta) is dict:
            values = tuple(meta.values())
            signature = (tuple(meta), tuple(map(type, values)))
            try:
                layout = layouts[signature]
            except KeyError:
                plain = all(kind in _PLAIN_TYPES for kind in signature[1])
                layout = layouts[signature] = _Layout(*signature) if plain else None
        elif not isinstance(meta, Mapping):
            raise TypeError(f"The metadata of each document must be a dict, got {type(meta).__name__} "
                            f"(entry {len(scalars)}).")
        if layout is None:
            scalars.append(_split_one(position, meta, multi_rows, multi_keys_by_position))
            continue
        scalars.append((position, layout.scalar_keys, layout.scalar_values(values)))
        for place, key in layout.multi:
            value = values[place]
            _check_elements(key, value)
            if replacing:
                multi_keys_by_position.setdefault(position, set()).add(key)
            multi_rows += [(position, key, element) for element in value]
    return scalars, multi_rows, multi_keys_by_position


def _split_one(position: int, meta: Any, multi_rows: list[tuple[Any, Any, Any]],
               multi_keys_by_position: dict[int, set[Any]]) -> _ScalarEntries:
    """One document split entry by entry, whatever its entries are: the way for a
    dictionary of another kind or with values of other types."""
    scalar: dict[Any, Any] = {}
    for key, value in meta.items():
        if isinstance(value, _MULTI_VALUED):
            if key is None:
                raise _null_refused("key")
            _check_multi_key(key)
            multi_keys_by_position.setdefault(position, set()).add(key)
            _check_elements(key, value)
            multi_rows.extend((position, key, element) for element in value)
        else:
            _check_scalar_key(key)
            if not isinstance(value, _SCALAR_VALUE_TYPES):
                raise _unsupported_value(key, type(value))
            scalar[key] = value
    return position, tuple(scalar), tuple(scalar.values())


@contextlib.contextmanager
def _named_overflow(scalars: list[_ScalarEntries], multi_rows: list[tuple[Any, Any, Any]]) -> Iterator[None]:
    """SQLite's OverflowError for an integer past 64 bits, as a ValueError naming the
    key; looked for only once SQLite refused, so the writes pay nothing for it."""
    try:
        yield
    except OverflowError:
        for _, keys, values in scalars:
            for key, value in zip(keys, values):
                if isinstance(value, int) and not _INT64_MIN <= value <= _INT64_MAX:
                    raise _too_large(key, value) from None
        for _, key, value in multi_rows:
            if isinstance(value, int) and not _INT64_MIN <= value <= _INT64_MAX:
                raise _too_large(key, value) from None
        raise


_INT64_MIN: Final[int] = -(2 ** 63)
_INT64_MAX: Final[int] = 2 ** 63 - 1


def _too_large(key: Any, value: int) -> ValueError:
    return ValueError(f"Metadata key {key!r}: the integer {int(value)} does not fit in 64 bits, "
                      "as SQLite stores integers.")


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
        array = _deduplicated(array)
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


# ------------------------------------------------------------------ position sets
#
# Every set below is a sorted, duplicate-free int64 array. Cached answers are frozen
# and never changed: a change makes a new array, so an array handed out stays as it was
# for its holder. Role sets are the store's own and never handed out.


def _deduplicated(ascending: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """A sorted array without its repeated entries."""
    if ascending.size < 2:
        return ascending
    keep = np.empty(ascending.size, dtype=bool)
    keep[0] = True
    np.not_equal(ascending[1:], ascending[:-1], out=keep[1:])
    return ascending if keep.all() else ascending[keep]


def _sorted_union(parts: list[npt.NDArray[np.int64]]) -> npt.NDArray[np.int64]:
    parts = [part for part in parts if part.size]
    if not parts:
        return _NO_POSITIONS
    if len(parts) == 1:
        return parts[0]
    joined = np.concatenate(parts)
    # Parts that follow one another (documents added one write after another) are
    # already in order.
    if bool(np.all(joined[1:] > joined[:-1])):
        return joined
    joined.sort()
    return _deduplicated(joined)


def _union_of_sets(sets: list[npt.NDArray[np.int64]]) -> npt.NDArray[np.int64]:
    """The union of several sets: through a mask over the positions when they cover
    a good part of them (a few milliseconds at a million), by a sort when sparse."""
    sets = [one for one in sets if one.size]
    if len(sets) < 2:
        return sets[0] if sets else _NO_POSITIONS
    high = max(int(one[-1]) for one in sets) + 1
    if sum(one.size for one in sets) * 4 < high:
        return _sorted_union(sets)
    mask = np.zeros(high, dtype=bool)
    for one in sets:
        mask[one] = True
    return np.flatnonzero(mask).astype(np.int64, copy=False)


def _held_by_any(values: npt.NDArray[np.int64], sets: list[npt.NDArray[np.int64]]) -> npt.NDArray[np.bool_]:
    """Which entries of the sorted `values` lie in at least one of `sets`: by
    bisection for a few values, through a mask up to the highest value for many."""
    held = np.zeros(values.shape, dtype=bool)
    sets = [one for one in sets if one.size]
    if not values.size or not sets:
        return held
    if values.size * len(sets) <= _BISECTED_PROBES:
        for one in sets:
            held |= _sorted_membership(values, one)
        return held
    highest = int(values[-1])
    mask = np.zeros(highest + 1, dtype=bool)
    for one in sets:
        mask[one[:np.searchsorted(one, highest, side="right")]] = True
    return mask[values]


# Up to this many bisections, membership is looked up value by value; beyond, a mask
# over the positions is cheaper (about a millisecond at a million documents).
_BISECTED_PROBES: Final[int] = 20_000


def _without(values: npt.NDArray[np.int64], removed: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """`values` less the entries of `removed`; `values` itself when none is there."""
    if not values.size or not removed.size:
        return values
    if removed.size < values.size:
        slots = np.minimum(np.searchsorted(values, removed), values.size - 1)
        present = slots[values[slots] == removed]
        return np.delete(values, present) if present.size else values
    held = _sorted_membership(values, removed)
    return values[~held] if held.any() else values


def _merged(kept: npt.NDArray[np.int64], added: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """The union of two disjoint sets."""
    return np.insert(kept, np.searchsorted(kept, added), added)


def _frozen_merge(kept: npt.NDArray[np.int64], added: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """The frozen union of two disjoint sets. Positions added after every kept one (a
    document appended) cost one copy of the bytes."""
    if not added.size:
        return _frozen(kept)
    if not kept.size or added[0] > kept[-1]:
        return np.frombuffer(b"".join((np.ascontiguousarray(kept).data, np.ascontiguousarray(added).data)),
                             dtype=np.int64)
    return _frozen(_merged(kept, added))


class _RoleSet:
    """The positions granted one role, ascending, in the first `size` slots of a
    private buffer with room to grow. Granting positions past every held one (the
    grants of newly added documents) writes them in place, so such a grant costs what
    it adds rather than a copy of all the role holds; any other change makes a new set.
    Views of the buffer never leave the store: what is handed out is a frozen copy."""

    __slots__ = ("buffer", "size")

    def __init__(self, positions: npt.NDArray[np.int64]) -> None:
        self.size = int(positions.size)
        self.buffer = np.empty(self.size + self.size // 2 + 8, dtype=np.int64)
        self.buffer[:self.size] = positions

    def held(self) -> npt.NDArray[np.int64]:
        return self.buffer[:self.size]

    def append(self, added: npt.NDArray[np.int64]) -> None:
        """Writes positions that all follow the held ones after them."""
        end = self.size + added.size
        if end > self.buffer.size:
            grown = np.empty(end + end // 2 + 8, dtype=np.int64)
            grown[:self.size] = self.buffer[:self.size]
            self.buffer = grown
        self.buffer[self.size:end] = added
        self.size = end


class _Runs(NamedTuple):
    """The renumbering of a compaction: the first and last old position of each run of
    consecutive documents and its new first position."""

    first: npt.NDArray[np.int64]
    last: npt.NDArray[np.int64]
    new: npt.NDArray[np.int64]


def _renumbered(values: npt.NDArray[np.int64], runs: _Runs) -> npt.NDArray[np.int64]:
    """The new positions of the documents of `values` that the renumbering keeps; a
    position in no run (a deleted document) is left out. Order is kept."""
    if not values.size:
        return values
    slot = np.searchsorted(runs.first, values, side="right") - 1
    inside = slot >= 0
    slot[~inside] = 0
    inside &= values <= runs.last[slot]
    moved = values - runs.first[slot] + runs.new[slot]
    return moved if inside.all() else moved[inside]


# Which cached answers a change of some positions can alter.
_EVERY_ANSWER: Final[str] = "every answer"  # documents added or deleted
_FILTERED_ANSWERS: Final[str] = "answers with a filter"  # metadata changed
# (a frozenset of role names: answers restricted to one of those roles)


class _Change(NamedTuple):
    """One committed change that cached answers catch up with: the positions it
    touched and which answers it can alter, or a renumbering."""

    positions: npt.NDArray[np.int64]
    reach: Any
    runs: _Runs | None = None


class _Answer(NamedTuple):
    """A cached answer and what it takes to bring it up to date: the log version it
    holds, the trusted chain it ran (None: no filter), the roles key, and the schema a
    filter text or dictionary was compiled against (None for chains and no filter)."""

    positions: npt.NDArray[np.int64]
    version: int
    chain: WhereChain | None
    roles: tuple[str, ...] | None
    schema: tuple[frozenset[str], frozenset[str]] | None


def _reaches(reach: Any, answer: _Answer) -> bool:
    """Whether a change of that reach can alter the answer."""
    if reach is _EVERY_ANSWER:
        return True
    if reach is _FILTERED_ANSWERS:
        return answer.chain is not None
    return answer.roles is not None and not reach.isdisjoint(answer.roles)


class _Mark(NamedTuple):
    """The store's memory before a write, to go back to when it fails."""

    documents: int
    undo: int
    version: int
    changes: int
    cache: OrderedDict[Any, _Answer]


# The most changes kept for cached answers to catch up with; an answer older than the
# oldest kept change is computed afresh.
_MAX_CHANGES: Final[int] = 512

# A cached answer catches up by running its filter over the changed positions only,
# up to this share of the documents; beyond, it is computed afresh.
_CATCH_UP_SHARE: Final[float] = 0.25

# A statement over a set of positions (those a write changed, or all that a few roles
# allow) names them up to this many; beyond, it reads their range (when they lie close
# together) or the whole table. Roles granted on no more than this many documents
# restrict the filter's statement to those rows.
_LISTED_POSITIONS: Final[int] = 2_000


def _variable_limit(conn: sqlite3.Connection) -> int:
    return int(conn.getlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER))


class CandidateStore:
    """Document ids, metadata and access roles in a private in-memory SQLite database.

    Positions are handed out in strict append order, as every index numbers its rows,
    so a store that receives the same ids in the same order as an index stays aligned
    with it; `compact` closes the gaps that `delete` leaves, as an index does. Every
    operation that touches the database or the cache holds the store's one lock.
    """

    def __init__(self) -> None:
        self._conn: sqlite3.Connection = sqlite3.connect(":memory:", check_same_thread=False)
        self._conn.executescript(_SCHEMA)
        self._lock: threading.RLock = threading.RLock()
        self._start_memory(0, {})

    def _start_memory(self, count: int, roles: dict[Any, _RoleSet]) -> None:
        """The store's memory beside its database, as a new or restored store starts."""
        self._cache: OrderedDict[Any, _Answer] = OrderedDict()
        self._batching = False
        # The mark of the write in progress, cleared when it has committed or rolled
        # back. Found set by the next call, it is a write whose own clean-up an
        # interruption cut short (a Ctrl-C is raised at any step of Python code).
        self._open: _Mark | None = None
        # The number of registered documents, kept beside the database so that a gated
        # index can compare it with its inner index's size on every search for free.
        self._count = count
        # Role name -> the frozen set of positions granted it (roles granted nowhere
        # have no entry): a role restriction is a union of these, never a statement.
        self._roles: dict[Any, _RoleSet] = roles
        # The log of committed changes: change i brings the store from version
        # `_log_start` + i to the next. A cached answer of an older version catches up
        # by replaying the changes after its own.
        self._version = 0
        self._log_start = 0
        self._changes: list[_Change] = []
        # (role, previous set, its size then) for every role set that the open write
        # replaced or grew.
        self._undo: list[tuple[Any, _RoleSet | None, int]] = []
        # (version, schema) of the last schema read, which filter compilation uses.
        self._schema_seen: tuple[int, tuple[frozenset[str], frozenset[str]]] | None = None

    def __del__(self) -> None:
        # The store offers no close; its connection goes with it.
        conn = getattr(self, "_conn", None)
        if conn is not None:
            conn.close()

    # ------------------------------------------------------------------ memory

    def _mark(self) -> _Mark:
        return _Mark(self._count, len(self._undo), self._version, len(self._changes), self._cache.copy())

    def _restore(self, mark: _Mark) -> None:
        """Puts the memory back as it was at `mark`: what a failed write changed in the
        role sets, the count, the log and the cache (answers computed or brought up to
        date since may hold positions that the rollback removed)."""
        undo = self._undo
        while len(undo) > mark.undo:
            role, previous, size = undo.pop()
            if previous is None:
                self._roles.pop(role, None)
            else:
                # A set grown in place shrinks back: the slots it gained are unused again.
                previous.size = size
                self._roles[role] = previous
        self._count = mark.documents
        self._version = mark.version
        del self._changes[mark.changes:]
        self._cache = mark.cache
        self._schema_seen = None

    def _recover(self) -> None:
        """Finishes the clean-up of a write that an interruption cut short: what it left
        uncommitted is rolled back with the memory it changed; what it committed stays,
        as its memory already holds it. A filter's authorizer left in place goes too."""
        mark = self._open
        conn = self._conn
        conn.set_authorizer(None)
        if conn.in_transaction:
            if mark is not None:
                self._restore(mark)
            conn.rollback()
        else:
            self._settle()
        self._batching = False
        self._open = None

    def _settle(self) -> None:
        """After a commit: the undo records are dropped, and so are the changes that
        every cached answer already holds. The log keeps at most `_MAX_CHANGES`
        changes, and no more changed positions than a catch-up would replay (an
        answer that far behind is computed afresh anyway); the answers that would need
        what goes are dropped with it."""
        self._undo = []
        changes = self._changes
        if not changes:
            return
        if not self._cache:
            self._log_start += len(changes)
            changes.clear()
            return
        oldest = min((answer.version for answer in self._cache.values()), default=self._version)
        forget = max(oldest - self._log_start, len(changes) - _MAX_CHANGES, 0)
        bound = self._catch_up_bound()
        logged = 0
        for index in range(len(changes) - 1, forget - 1, -1):
            logged += changes[index].positions.size
            if logged > bound:
                forget = index + 1
                break
        if forget:
            del changes[:forget]
            self._log_start += forget
            if oldest < self._log_start:
                for key in [key for key, answer in self._cache.items() if answer.version < self._log_start]:
                    del self._cache[key]

    def _catch_up_bound(self) -> float:
        """The most changed positions a cached answer catches up with."""
        return max(_LISTED_POSITIONS, _CATCH_UP_SHARE * self._count)

    def _undo_savepoint(self, mark: _Mark) -> None:
        """Rolls a write inside a batch back to its savepoint, memory included, unless
        the savepoint is gone: then the write was released whole (the exception is an
        interrupt that arrived just after) and its memory stays with it."""
        conn = self._conn
        try:
            conn.execute("ROLLBACK TO store_write")
        except sqlite3.OperationalError as error:
            if "no such savepoint" in str(error):
                return
            raise
        try:
            conn.execute("RELEASE store_write")
        finally:
            self._restore(mark)

    def _log_change(self, positions: npt.NDArray[np.int64], reach: Any, runs: _Runs | None = None) -> None:
        self._changes.append(_Change(positions, reach, runs))
        self._version += 1

    def _role_held(self, role: Any) -> npt.NDArray[np.int64] | None:
        held = self._roles.get(role)
        return None if held is None else held.held()

    def _set_role(self, role: Any, positions: npt.NDArray[np.int64]) -> None:
        """Replaces a role's set (empty: the role is granted nowhere), keeping the
        previous one for a rollback."""
        roles = self._roles
        previous = roles.get(role)
        self._undo.append((role, previous, 0 if previous is None else previous.size))
        if positions.size:
            roles[role] = _RoleSet(positions)
        else:
            roles.pop(role, None)

    def _take_from_role(self, role: Any, removed: npt.NDArray[np.int64]) -> None:
        """Removes the sorted positions `removed` from a role's set."""
        held = self._role_held(role)
        if held is not None:
            remaining = _without(held, removed)
            if remaining is not held:
                self._set_role(role, remaining)

    def _grant_role(self, role: Any, touched: npt.NDArray[np.int64]) -> None:
        """Adds the sorted positions `touched` to a role's set."""
        held = self._roles.get(role)
        if held is None:
            self._set_role(role, touched)
            return
        if touched[0] > held.buffer[held.size - 1]:
            # Every position follows the held ones: the usual grant of new documents.
            self._undo.append((role, held, held.size))
            held.append(touched)
            return
        self._set_role(role, _sorted_union([held.held(), touched]))

    def _schema_now(self) -> tuple[frozenset[str], frozenset[str]]:
        """`schema()` as frozen sets, read once per version of the store."""
        seen = self._schema_seen
        if seen is not None and seen[0] == self._version:
            return seen[1]
        columns, keys = self.schema()
        schema = (frozenset(columns), frozenset(keys))
        self._schema_seen = (self._version, schema)
        return schema

    # ------------------------------------------------------------------ internals

    @exact_types
    def _positions_for(self, ids: list[str]) -> list[int]:
        """The positions of `ids`, in their order; unknown ids raise before any write."""
        cur = self._conn.cursor()
        pos_by_id: dict[Any, int] = {}
        for chunk in chunks(ids, SQL_CHUNK):
            sql, params = Query("docs").select("id", "position").where_in("id", chunk).build()
            pos_by_id.update(cur.execute(sql, params).fetchall())
        missing = []
        for doc_id in ids:
            check_entry(doc_id)
            if doc_id not in pos_by_id:
                missing.append(doc_id)
        if missing:
            raise ValueError(f"IDs not in filter: {missing!r}. Add them first.")
        return [pos_by_id[doc_id] for doc_id in ids]

    @exact_types
    def _ensure_columns(self, keys: set[str]) -> None:
        """Adds a `metadata` column for each key that has none yet."""
        cur = self._conn.cursor()
        existing = {row[1] for row in cur.execute("PRAGMA table_info(metadata)").fetchall()}
        new_keys = keys - existing
        limit = self._conn.getlimit(sqlite3.SQLITE_LIMIT_COLUMN)
        if len(existing) + len(new_keys) > limit:
            raise ValueError(
                f"Too many metadata keys: the store holds {len(existing) - 1} scalar keys and this write adds "
                f"{len(new_keys)}, but SQLite allows at most {limit} columns in a table (the position is one).")
        for key in new_keys:
            cur.execute(AddColumn("metadata", quote_identifier(key)).build())

    @exact_types
    def _set_metadata(self, positions: list[int], metas: list[dict[str, object]]) -> None:
        """Writes each document's metadata: scalar keys into its `metadata` row, and
        each multi-valued key named, replaced as a whole."""
        scalars, multi_rows, multi_keys_by_position = _split_metadata(positions, metas)
        with _named_overflow(scalars, multi_rows):
            self._write_scalars(scalars, new_rows=False)
            self._write_multi(multi_rows, multi_keys_by_position)

    def _write_scalars(self, scalars: list[_ScalarEntries], *, new_rows: bool) -> None:
        """Scalar values, one statement per run of consecutive documents with the same
        keys in the same order. New documents get their `metadata` row with the values
        in one insert; registered ones are updated."""
        runs = [(keys, list(run)) for keys, run in itertools.groupby(scalars, key=operator.itemgetter(1))]
        all_keys: set[Any] = set()
        for keys, _ in runs:
            all_keys.update(keys)
        self._ensure_columns(all_keys)
        cur = self._conn.cursor()
        for keys, run in runs:
            if new_rows:
                columns = ", ".join(["position", *map(quote_identifier, keys)])
                marks = ", ".join(["?"] * (len(keys) + 1))
                cur.executemany(f"INSERT INTO metadata ({columns}) VALUES ({marks})",
                                [(position, *values) for position, _, values in run])
            elif keys:
                sql, _ = Update("metadata").set(**{quote_identifier(key): None for key in keys}) \
                    .where("position = ?").build()
                cur.executemany(sql, [(*values, position) for position, _, values in run])

    def _write_multi(self, multi_rows: list[tuple[Any, Any, Any]],
                     multi_keys_by_position: dict[int, set[Any]]) -> None:
        if not multi_keys_by_position:
            return
        cur = self._conn.cursor()
        cur.executemany("DELETE FROM metadata_multi WHERE position = ? AND key = ?",
                        [(position, key) for position, keys in multi_keys_by_position.items() for key in keys])
        cur.executemany("INSERT OR IGNORE INTO metadata_multi (position, key, value) VALUES (?, ?, ?)", multi_rows)

    # ------------------------------------------------------------------ writes

    @_writes
    @exact_types
    def add(self, ids: list[str], metadata: list[dict[str, object]] | None = None) -> None:
        """Registers `ids` at the next free positions, in order, with their metadata
        (one dictionary per id; a shorter list leaves the rest without metadata)."""
        cur = self._conn.cursor()
        existing_ids: set[Any] = set()
        for chunk in chunks(ids, SQL_CHUNK):
            sql, params = Query("docs").select("id").where_in("id", chunk).build()
            existing_ids.update(itertools.chain.from_iterable(cur.execute(sql, params).fetchall()))
        dupes = []
        for doc_id in ids:
            check_entry(doc_id)
            if doc_id in existing_ids:
                dupes.append(doc_id)
        if dupes:
            raise ValueError(f"IDs already in filter: {dupes!r}. Use update() to replace.")
        if len(set(ids)) != len(ids):
            if None in ids:
                raise TypeError("Expected str, got NoneType: a document id must be a str.")
            seen: set[str] = set()
            repeated = [doc_id for doc_id in ids if doc_id in seen or seen.add(doc_id)]  # type: ignore[func-returns-value]
            raise ValueError(f"IDs given more than once: {sorted(set(repeated))!r}. Each id names one document.")
        if None in ids:
            raise TypeError("Expected str, got NoneType: a document id must be a str.")
        next_pos = cur.execute("SELECT COALESCE(MAX(position), -1) + 1 FROM docs").fetchone()[0]
        positions = list(range(next_pos, next_pos + len(ids)))
        metas: list[Any] = [] if metadata is None else metadata
        # Everything that can be refused is checked before the first row is written.
        scalars, multi_rows, _ = _split_metadata(positions, metas, replacing=False)
        scalars.extend((position, (), ()) for position in positions[len(scalars):])
        cur.executemany("INSERT INTO docs (position, id) VALUES (?, ?)", zip(positions, ids))
        with _named_overflow(scalars, multi_rows):
            self._write_scalars(scalars, new_rows=True)
            # New positions hold no multi-valued rows yet: nothing to replace.
            cur.executemany("INSERT OR IGNORE INTO metadata_multi (position, key, value) VALUES (?, ?, ?)",
                            multi_rows)
        # The memory changes once every statement has succeeded.
        if positions:
            self._log_change(np.arange(positions[0], positions[-1] + 1, dtype=np.int64), _EVERY_ANSWER)
        self._count += len(ids)

    @_writes
    @exact_types
    def update(self, ids: list[str], metadata: list[dict[str, object]]) -> None:
        """Patches the metadata of registered documents: only the keys given change; a
        multi-valued key is replaced as a whole."""
        positions = self._positions_for(ids)
        self._set_metadata(positions, metadata)
        changed = positions[:len(metadata)]
        if changed:
            self._log_change(_deduplicated(np.sort(np.array(changed, dtype=np.int64))), _FILTERED_ANSWERS)

    @_writes
    @exact_types
    def delete(self, ids: list[str]) -> None:
        """Removes documents from every table; their positions stay empty until
        `compact`."""
        positions = self._positions_for(ids)
        cur = self._conn.cursor()
        deleted = _deduplicated(np.sort(np.array(positions, dtype=np.int64)))
        grants = self._grants_of(deleted.tolist())
        rows = [(position,) for position in deleted.tolist()]
        for table in ("metadata", "metadata_multi", "doc_access", "docs"):
            cur.executemany(f"DELETE FROM {table} WHERE position = ?", rows)
        # The memory changes once every statement has succeeded.
        for role, granted in grants.items():
            self._take_from_role(role, granted)
        if rows:
            self._log_change(deleted, _EVERY_ANSWER)
        self._count -= len(rows)

    def _grants_of(self, positions: list[int]) -> dict[Any, npt.NDArray[np.int64]]:
        """Role -> the sorted positions among `positions` granted it."""
        by_role: dict[Any, list[int]] = {}
        cur = self._conn.cursor()
        for chunk in chunks(positions, SQL_CHUNK):
            sql, params = Query("doc_access").select("role", "position").where_in("position", chunk).build()
            for role, position in cur.execute(sql, params).fetchall():
                by_role.setdefault(role, []).append(position)
        return {role: _deduplicated(np.sort(np.array(held, dtype=np.int64))) for role, held in by_role.items()}

    @_writes
    def compact(self) -> None:
        """Renumbers the documents to 0..n-1 in their order, moving their metadata and
        roles with them."""
        cur = self._conn.cursor()
        # Apart, each is answered from the table's structure without reading its rows.
        count = cur.execute("SELECT COUNT(*) FROM docs").fetchone()[0]
        highest = cur.execute("SELECT MAX(position) FROM docs").fetchone()[0]
        # Positions are distinct and never negative: no gap exactly when the highest is n-1.
        if count == 0 or highest == count - 1:
            return
        all_runs = _document_runs(cur)
        runs = [(start, new) for start, _, new in all_runs if start != new]
        lowest_moved = runs[0][0]
        moved = count - runs[0][1]  # every document above the lowest gap moves
        cur.execute("CREATE TEMP TABLE IF NOT EXISTS _remap (old INTEGER PRIMARY KEY, new INTEGER NOT NULL)")
        cur.execute("DELETE FROM _remap")
        cur.executemany("INSERT INTO _remap (old, new) VALUES (?, ?)", runs)
        renumbered, params = _renumbering(runs)
        with _sorting_threads(cur):
            for table in ("docs", "metadata", "metadata_multi", "doc_access"):
                if table in ("metadata_multi", "doc_access") and moved * 8 > count:
                    self._renumber_rebuilding_position_indexes(cur, table, renumbered, params, lowest_moved)
                else:
                    self._move_rows(cur, table, renumbered, params, lowest_moved, everything=moved == count)
        cur.execute("DELETE FROM _remap")
        # The memory changes once every statement has succeeded: each role set and,
        # through the log, each cached answer are renumbered as the rows were.
        renumbering = _Runs(*(np.array(column, dtype=np.int64) for column in zip(*all_runs)))
        for role, held in list(self._roles.items()):
            self._set_role(role, _renumbered(held.held(), renumbering))
        self._log_change(_NO_POSITIONS, _EVERY_ANSWER, renumbering)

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
    def grant(self, ids: list[str], roles: list[str]) -> None:
        """Grants every role of `roles` on every document of `ids`."""
        self._write_grants(ids, roles, granting=True)

    @_writes
    @exact_types
    def revoke(self, ids: list[str], roles: list[str]) -> None:
        """Withdraws every role of `roles` from every document of `ids`."""
        self._write_grants(ids, roles, granting=False)

    def _write_grants(self, ids: list[str], roles: list[str], *, granting: bool) -> None:
        # Every role is checked before the first pair is written, whatever the ids.
        for role in roles:
            check_role(role)
        positions = self._positions_for(ids)
        statement = "INSERT OR IGNORE INTO doc_access (position, role) VALUES (?, ?)" if granting else \
            "DELETE FROM doc_access WHERE position = ? AND role = ?"
        self._conn.cursor().executemany(statement, itertools.product(positions, roles))
        if not positions or not roles:
            return
        # The memory changes once the statement has succeeded.
        touched = _deduplicated(np.sort(np.array(positions, dtype=np.int64)))
        for role in dict.fromkeys(roles):
            if granting:
                self._grant_role(role, touched)
            else:
                self._take_from_role(role, touched)
        self._log_change(touched, frozenset(roles))

    # ------------------------------------------------------------------ chain starters

    @exact_types
    def where(self, column: str, op: str, value: object) -> WhereChain:
        """A chain bound to this store with the condition `column op value`."""
        return WhereChain(self).where(column, op, value)

    @exact_types
    def where_any(self, column: str, op: str, value: object) -> WhereChain:
        """A chain bound to this store: any value of the multi-valued key satisfies it."""
        return WhereChain(self).where_any(column, op, value)

    @exact_types
    def where_like(self, column: str, pattern: str) -> WhereChain:
        """A chain bound to this store with `column LIKE pattern`."""
        return WhereChain(self).where_like(column, pattern)

    @exact_types
    def where_any_like(self, column: str, pattern: str) -> WhereChain:
        """A chain bound to this store: any value of the multi-valued key is LIKE it."""
        return WhereChain(self).where_any_like(column, pattern)

    @exact_types
    def where_between(self, column: str, low: object, high: object) -> WhereChain:
        """A chain bound to this store with `column BETWEEN low AND high`."""
        return WhereChain(self).where_between(column, low, high)

    @exact_types
    def where_null(self, column: str) -> WhereChain:
        """A chain bound to this store with `column IS NULL`."""
        return WhereChain(self).where_null(column)

    # ------------------------------------------------------------------ reads

    @_locked
    @exact_types
    def filter_by_roles(self, roles: list[str]) -> npt.NDArray[np.int64]:
        """Positions of the documents granted at least one of `roles` (a new array)."""
        for role in roles:
            check_role(role)
        return np.array(_union_of_sets(self._role_sets(roles)), dtype=np.int64)

    def _role_sets(self, roles: Any) -> list[npt.NDArray[np.int64]]:
        """The sets of the roles (views of the store's own buffers: read, never kept
        or handed out)."""
        held = self._roles
        return [held[role].held() for role in dict.fromkeys(roles) if role in held]

    @_locked
    def schema(self) -> tuple[set[str], set[str]]:
        """(scalar columns, multi-valued keys) of the store's metadata, as new sets."""
        cols = {row[1] for row in self._conn.execute("PRAGMA table_info(metadata)").fetchall()}
        cols.discard("position")
        keys = {row[0] for row in self._conn.execute(_MULTI_KEYS_SQL).fetchall()}
        return cols, keys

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
        # The lock is taken here rather than by `_locked`: a cache hit is on the path of
        # every filtered search, and the wrapper's extra frame is a large part of its cost.
        with self._lock:
            if self._open is not None and _outermost(self._lock):
                self._recover()
            if isinstance(filter, WhereChain):
                # Run as a copy of the chain's tree made of the module's own nodes,
                # rendered by the base class: nothing of the caller's is consulted again.
                filter = trusted_chain(filter)
                fkey = exact_cache_key(filter)
            elif filter is None:
                fkey = ("none",)
            elif type(filter) is str:
                fkey = ("sql", filter.strip())
            elif isinstance(filter, str):
                # Compiled and keyed as the plain text it holds, never through the
                # subclass's own methods: the key and the compiled filter must agree.
                filter = str.__str__(filter)
                fkey = ("sql", filter.strip())
            else:
                fkey = filter_cache_key(filter) if type(filter) is dict else None
            key = None
            if fkey is not None:
                key = (fkey, None if roles is None else tuple(sorted(set(roles))))
                cache = self._cache
                answer = cache.get(key)
                if answer is not None:
                    if answer.version != self._version:
                        answer = self._caught_up(answer)
                        if answer is None:
                            del cache[key]
                        else:
                            cache[key] = answer
                    if answer is not None:
                        cache.move_to_end(key)
                        return answer.positions
                if fkey[0] == "dict" and not _plain_json(filter):
                    # Only what the JSON text says exactly may answer for that text later.
                    key = None
            chain = self._as_where_chain(filter)
            result = _frozen(self._evaluate(chain, roles))
            if key is not None:
                compiled = filter is not None and not isinstance(filter, WhereChain)
                self._cache[key] = _Answer(result, self._version, chain, key[1],
                                           self._schema_now() if compiled else None)
                if len(self._cache) > _CACHE_SIZE:
                    self._cache.popitem(last=False)
            return result

    def _caught_up(self, answer: _Answer) -> _Answer | None:
        """The cached answer brought up to the store's version, or None when it must
        be computed afresh (its changes are no longer logged, a filter text's schema
        changed, or the changes reach too many of its positions).

        The changes since the answer name every position whose membership they can
        have altered; the others keep theirs. So the answer is its old positions less
        the changed ones, plus the changed ones that the filter and roles allow now.
        A renumbering moves both sets, dropping the documents it removed.
        """
        first = answer.version - self._log_start
        if first < 0:
            return None
        if answer.schema is not None and answer.schema != self._schema_now():
            return None
        kept = answer.positions
        changed: list[npt.NDArray[np.int64]] = []
        for change in self._changes[first:]:
            if change.runs is not None:
                touched = _renumbered(_sorted_union(changed), change.runs)
                changed = [touched] if touched.size else []
                kept = _renumbered(kept, change.runs)
            elif _reaches(change.reach, answer):
                changed.append(change.positions)
        touched = _sorted_union(changed)
        if touched.size > self._catch_up_bound():
            positions = _frozen(self._evaluate(answer.chain, answer.roles))
        elif touched.size:
            positions = _frozen_merge(_without(kept, touched), self._evaluate(answer.chain, answer.roles, touched))
        else:
            positions = _frozen(kept)
        return answer._replace(positions=positions, version=self._version)

    def _query_positions(self, filter: Any, roles: list[Any] | None) -> npt.NDArray[np.int64]:
        """What `positions` computes on a miss, as a new writable array."""
        return np.array(self._evaluate(self._as_where_chain(filter), roles), dtype=np.int64)

    def _evaluate(self, chain: WhereChain | None, roles: Any,
                  within: npt.NDArray[np.int64] | None = None) -> npt.NDArray[np.int64]:
        """The positions (among `within`, when given) that the checked chain and the
        roles allow.

        The roles never enter a statement: the filter's answer is intersected with
        the union of the roles' sets in memory, so whatever text a filter renders to,
        it can only narrow what the roles allow.
        """
        if roles is None:
            return self._filter_positions(chain, within)
        if not roles:
            return _NO_POSITIONS
        sets = self._role_sets(roles)
        if chain is None:
            if within is None:
                return _union_of_sets(sets)
            return within[_held_by_any(within, sets)]
        if within is None and sum(one.size for one in sets) <= _LISTED_POSITIONS:
            # Roles granted on a few documents: the filter reads those rows only.
            within = _union_of_sets(sets)
        allowed = self._filter_positions(chain, within)
        return allowed[_held_by_any(allowed, sets)]

    def _filter_positions(self, chain: WhereChain | None,
                          within: npt.NDArray[np.int64] | None = None) -> npt.NDArray[np.int64]:
        """The positions (among `within`, when given) that the chain matches, from one
        statement run under the authorizer."""
        query = Query("metadata", alias="m").select("m.position")
        if chain is not None and reads_id(chain):
            # Every metadata row has its document (checked at load, kept by every write),
            # so the join only serves filters on the id.
            query.join("docs d", "d.position = m.position")
        condition_sql, condition_params = chain.to_sql() if chain is not None else (None, [])
        limit = _variable_limit(self._conn)
        if len(condition_params) > limit:
            raise FilterError(f"The filter binds {len(condition_params)} values, but SQLite takes at most {limit} "
                              "in one query: split a long IN list into several searches.")
        if condition_sql is not None:
            query.where(condition_sql, *condition_params)
        if within is not None:
            # Only to read fewer rows: the answer is cut to `within` below, whatever
            # the statement returns.
            if not within.size:
                # Still run, so that a filter fails as it would on any rows.
                query.where("m.position < 0")
            else:
                low, high = int(within[0]), int(within[-1])
                if high - low < 4 * within.size + _LISTED_POSITIONS:
                    query.where("m.position BETWEEN ? AND ?", low, high)
                elif within.size <= min(_LISTED_POSITIONS, limit - len(condition_params)):
                    query.where("m.position IN (" + ",".join("?" * within.size) + ")", *within.tolist())
        sql, params = query.order_by("m.position").build()
        try:
            # Inside the try: an interruption right after it is set still takes it away.
            self._conn.set_authorizer(_filter_authorizer)
            result = _selected_positions(self._conn, sql, params)
        finally:
            self._conn.set_authorizer(None)
        if within is not None:
            result = result[_sorted_membership(result, within)]
        return result

    def _as_where_chain(self, filter: Any) -> WhereChain | None:
        if filter is None:
            return None
        scalar_columns, multi_keys = self._schema_now()
        if isinstance(filter, WhereChain):
            known = {name.lower() for name in scalar_columns}
            unknown = sorted({name for name in WhereChain.scalar_columns(filter) if name.lower() not in known})
            if unknown:
                # `where` reads scalar columns only: a multi-valued key needs the where_any family.
                multi = {key.lower() for key in multi_keys}
                advice = "".join(f" {name!r} is a multi-valued key: use where_any({name!r}, op, value) or "
                                 f"where_any_like({name!r}, pattern)." for name in unknown if name.lower() in multi)
                raise FilterError(f"Unknown column(s) {unknown!r} in filter.{advice}")
            return filter
        return trusted_chain(compile_filter(filter, set(scalar_columns), set(multi_keys), owner=self))

    # ------------------------------------------------------------------ persistence

    @_locked
    @exact_types
    def save(self, directory: str) -> None:
        """Writes the store to `directory` (config.json and filter.db) in one crash-safe
        swap: a killed save leaves the previous save or this one, never a mix."""
        with DirectorySave(directory, _SAVED_FILES) as target:
            write_config(target.path / "config.json", {"index_type": "candidate_store"})
            destination = sqlite3.connect(str(target.path / "filter.db"))
            try:
                with destination:
                    self._conn.backup(destination)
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
        _check_saved_config(directory)
        store = cls.__new__(cls)
        store._conn = sqlite3.connect(":memory:", check_same_thread=False)
        store._lock = threading.RLock()
        store._start_memory(0, {})
        source = sqlite3.connect(path.resolve().as_uri() + "?mode=ro", uri=True)
        try:
            with store._conn:
                source.backup(store._conn)
            if store._conn.execute("PRAGMA quick_check").fetchone()[0] != "ok":
                raise sqlite3.DatabaseError("the database fails SQLite's own check")
        except sqlite3.DatabaseError as error:
            raise ValueError(f"Corrupted candidate store at {directory!r}: filter.db is not a sound SQLite "
                             f"database ({error}).") from None
        finally:
            source.close()
        _check_restored_schema(store._conn, directory)
        count = _check_restored_rows(store._conn, directory)
        store._start_memory(count, _restored_roles(store._conn))
        return store

    @contextlib.contextmanager
    def write_batch(self) -> Iterator[_WriteBatch]:
        """Several writes as one transaction, for a caller that changes something else
        in step with the store: ``with store.write_batch() as batch: ...;
        batch.commit()``. Nothing is committed before `commit`; leaving the block
        without it rolls every write of the block back, and the store's memory (role
        sets, cached answers) with it. The store's lock is held throughout."""
        # The lock is taken by a `with` statement: nothing runs between taking it and
        # the block that lets it go, so an interruption cannot leave it taken.
        with self._lock:
            if self._open is not None and _outermost(self._lock):
                self._recover()
            if self._batching:
                raise RuntimeError("A write batch of this store is already open on this thread.")
            batch = _WriteBatch(self)
            try:
                yield batch
            finally:
                batch._finish()

    # ------------------------------------------------------------------ properties

    @property
    @_locked
    def size(self) -> int:
        """The number of registered documents."""
        return int(self._conn.execute("SELECT COUNT(*) FROM metadata").fetchone()[0])

    @property
    @_locked
    def ids(self) -> list[str]:
        """The registered ids in ascending position order (gaps left out)."""
        return [row[0] for row in self._conn.execute("SELECT id FROM docs ORDER BY position").fetchall()]


class _WriteBatch:
    """The transaction of `CandidateStore.write_batch`, opened when it is made."""

    __slots__ = ("_committed", "_mark", "_store")

    def __init__(self, store: CandidateStore) -> None:
        self._store = store
        self._committed = False
        self._mark = store._mark()
        store._open = self._mark
        if not store._conn.in_transaction:
            store._conn.execute("BEGIN")
        store._batching = True

    def commit(self) -> None:
        """Makes every write of the block permanent; the block writes nothing after it."""
        store = self._store
        if store._conn.in_transaction:
            store._conn.commit()
        self._committed = True
        store._batching = False
        store._settle()
        store._open = None

    def _finish(self) -> None:
        store = self._store
        if not self._committed:
            if store._conn.in_transaction:
                # Memory first, as a single write does it.
                store._restore(self._mark)
                store._conn.rollback()
            else:
                # Committed, and interrupted before `commit` could say so: the memory
                # already matches the committed database.
                store._settle()
        store._batching = False
        store._open = None


def _outermost(lock: Any) -> bool:
    """Whether the calling thread holds the store's lock once only: no call of the
    store is under way beneath this one on the thread, so a write found open is one
    an interruption left behind, not one still running."""
    count = getattr(lock, "_recursion_count", None)
    return count is None or count() == 1


def _counted(conn: sqlite3.Connection) -> int:
    return int(conn.execute("SELECT COUNT(*) FROM metadata").fetchone()[0])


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


def _sorted_membership(values: npt.NDArray[np.int64], allowed: npt.NDArray[np.int64]) -> npt.NDArray[np.bool_]:
    """Which entries of `values` are in the sorted array `allowed`."""
    if allowed.size == 0:
        return np.zeros(values.shape, dtype=bool)
    slots = np.searchsorted(allowed, values)
    slots[slots == allowed.size] = 0
    return cast(npt.NDArray[np.bool_], allowed[slots] == values)


def _frozen(array: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """A read-only int64 array over an immutable buffer: one array is handed to every
    caller that asks the same question, so no caller may make it writable again (an
    array that owns its data can be). An array that already is one is returned as it
    is."""
    if type(array) is np.ndarray and type(array.base) is bytes and array.dtype == np.int64 \
            and array.ndim == 1 and array.flags.c_contiguous:
        return array
    return np.frombuffer(np.ascontiguousarray(array, dtype=np.int64).tobytes(), dtype=np.int64)


_NO_POSITIONS: Final[npt.NDArray[np.int64]] = _frozen(np.empty(0, dtype=np.int64))


# The types a filter dictionary's JSON text stands for exactly.
_JSON_EXACT: Final[frozenset[type]] = frozenset({str, int, float, bool, type(None)})


def _plain_json(value: Any) -> bool:
    """Whether a filter dictionary is made only of plain dicts, lists, tuples, str keys
    and plain values, so that its JSON text says exactly what it compiles to (a str
    subclass may compile as something else than its JSON spelling)."""
    stack = [value]
    while stack:
        item = stack.pop()
        kind = type(item)
        if kind is dict:
            for key, inner in item.items():
                if type(key) is not str:
                    return False
                stack.append(inner)
        elif kind is list or kind is tuple:
            stack.extend(item)
        elif kind not in _JSON_EXACT:
            return False
    return True


def _check_saved_config(directory: str) -> None:
    """The directory's config.json must say that it holds a candidate store."""
    try:
        config = read_config(Path(directory) / "config.json")
    except FileNotFoundError:
        raise ValueError(f"Corrupted candidate store at {directory!r}: config.json is missing.") from None
    except ValueError as error:
        raise ValueError(f"Corrupted candidate store at {directory!r}: {error}") from None
    held = config.get("index_type") if isinstance(config, dict) else None
    if held != "candidate_store":
        raise ValueError(f"Corrupted candidate store at {directory!r}: its config.json says index_type "
                         f"{held!r}, not 'candidate_store'.")


def _check_restored_rows(conn: sqlite3.Connection, directory: str) -> int:
    """Every document has its one metadata row and every metadata, multi-valued and
    role row belongs to a document; returns the number of documents. A stray role row
    at a free position would be granted to whatever document is added there next."""
    docs = int(conn.execute("SELECT COUNT(*) FROM docs").fetchone()[0])
    rows = _counted(conn)
    strays = [table for table in ("metadata", "metadata_multi", "doc_access") if conn.execute(
        f"SELECT 1 FROM {table} t WHERE NOT EXISTS (SELECT 1 FROM docs d WHERE d.position = t.position) LIMIT 1"
    ).fetchone() is not None]
    if strays or docs != rows:
        detail = f"rows of {', '.join(strays)} name no document" if strays else \
            f"{docs} documents but {rows} metadata rows"
        raise ValueError(f"Corrupted candidate store at {directory!r}: {detail}.")
    return docs


def _restored_roles(conn: sqlite3.Connection) -> dict[Any, _RoleSet]:
    """Each role's set of positions, from the role table: one text of positions per
    role, joined by SQLite along the role index, then parsed and sorted (the unique
    index keeps a role's positions distinct; they are made so again all the same, as a
    role set must be whatever the file holds)."""
    parsed: dict[Any, npt.NDArray[np.int64]] = {}
    try:
        rows = conn.execute("SELECT role, group_concat(position) FROM doc_access GROUP BY role").fetchall()
    except sqlite3.DataError as error:
        if getattr(error, "sqlite_errorname", None) != "SQLITE_TOOBIG":
            raise
        # A role on some hundred million documents: positions row by row.
        by_role: dict[Any, list[int]] = {}
        for role, position in conn.execute("SELECT role, position FROM doc_access").fetchall():
            by_role.setdefault(role, []).append(position)
        parsed = {role: np.array(held, dtype=np.int64) for role, held in by_role.items()}
    else:
        parsed = {role: np.fromstring(str(text), dtype=np.int64, sep=",") for role, text in rows}
    roles = {}
    for role, held in parsed.items():
        held.sort()
        roles[role] = _RoleSet(_deduplicated(held))
    return roles


def _check_restored_schema(conn: sqlite3.Connection, directory: str) -> None:
    """Refuses a restored database that is not exactly the store's schema: a trigger
    or a view would run inside the store's own statements (a trigger could grant a role
    on every document added later), and a column that is not an identifier would be
    written into SQL text."""
    def refuse(detail: str) -> None:
        raise ValueError(f"Corrupted candidate store at {directory!r}: {detail}")

    expected_conn = sqlite3.connect(":memory:")
    try:
        expected_conn.executescript(_SCHEMA)
        expected = set(expected_conn.execute("SELECT type, name, tbl_name, sql FROM sqlite_master").fetchall())
    finally:
        expected_conn.close()
    found = conn.execute("SELECT type, name, tbl_name, sql FROM sqlite_master").fetchall()
    if any(kind in ("trigger", "view") for kind, *_ in found):
        refuse("it holds triggers or views.")
    columns = [row[1] for row in conn.execute("PRAGMA table_info(metadata)").fetchall()]
    if not columns or columns[0] != "position":
        refuse("the metadata table is not the store's.")
    for column in columns[1:]:
        try:
            validate_identifier(column)
        except (TypeError, ValueError):
            refuse(f"metadata column {column!r} is not a valid identifier.")
        if column.lower() == "position":
            refuse(f"metadata column {column!r} is not a valid identifier.")
    # ALTER TABLE ADD COLUMN appends ", <name>" to the table's text as the statement
    # spelled it: quoted by this build, bare by earlier ones (which added only names
    # SQLite reads as plain identifiers). The metadata table's text must be the one a
    # store would have made for these columns.
    wanted = set()
    metadata_pattern = None
    for kind, name, table, sql in expected:
        if name == "metadata" and columns[1:]:
            spelled = "".join(", (?:" + re.escape(column) + "|" + re.escape(quote_identifier(column)) + ")"
                              for column in columns[1:])
            metadata_pattern = re.compile(re.escape(sql[:-1]) + spelled + r"\)")
            continue
        wanted.add((kind, name, table, sql))
    rest = set()
    for row in found:
        kind, name, table, sql = row
        if metadata_pattern is not None and (kind, name, table) == ("table", "metadata", "metadata") \
                and type(sql) is str and metadata_pattern.fullmatch(sql):
            metadata_pattern = None
            continue
        rest.add(row)
    if metadata_pattern is not None or rest != wanted or len(found) != len(wanted) + bool(columns[1:]):
        refuse("its tables and indexes are not the store's schema.")
