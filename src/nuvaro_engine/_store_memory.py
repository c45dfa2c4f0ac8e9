"""What a candidate store keeps in memory beside its database, and the one rule for it.

The invariant: while `valid` is true, the memory says what the committed database says:
`count` is its number of documents, `roles` holds each role's positions as `doc_access`
grants them, every cached answer is the answer of its version, which the change log
(`changes`, from version `log_start` on) brings up to date, and `schema_seen` and
`ids_seen` are the schema and the id list of their versions. Nothing else is trusted.

Every sequence of more than one step that changes the memory, or opens a transaction,
first clears `valid` (one assignment) and sets it again only once memory and the
committed database agree. A call that finds it cleared, with no operation of the store
under way beneath it on its thread, rolls back whatever is uncommitted and builds the
memory anew from the database (`StoreMemory.read`). So an interruption anywhere, even
inside this bookkeeping, costs one rebuild and never a wrong answer; nothing is ever
undone step by step.

The answer cache (`answer`) changes with the mark set, and may: each of its changes is
one operation on the ordered dictionary (an answer stored, replaced by the same answer
brought up to date, moved to the recent end, or dropped), and the memory is valid
whether or not it happened. A change of the cache that takes two steps must clear the
mark as the writes do.

Cache keys are built here alone (`answer_key`).

Role sets. Per role, the sorted int64 positions granted it, rebuilt from `doc_access` at
load and changed by `add`, `grant`, `revoke`, `delete` and `compact` once their
statements have succeeded. A role restriction is the union of the sets (the set itself
for one role; a boolean mask over the positions for several). Arrays, not bitmaps: a
bitmap costs n/8 bytes per role whatever it holds (1.25 GB for 10,000 roles at a million
documents), a set 8 bytes per grant (the timings that compare them are in
benchmarks/README.md). A role set lives in a private buffer with room to grow: grants on
new documents are written in place, so a grant costs what it adds, not a copy of a large
role; other changes make a new set; what is handed out is a frozen copy.

Cached answers follow the writes. Each committed write appends to the log the positions
it touched and which answers it can alter: an `add` or `delete` every answer, an
`update` the answers with a filter, a `grant` or `revoke` the answers restricted to one
of its roles; `compact` logs its renumbering. A cached answer that is behind catches up
on its next hit: its positions less the touched ones, plus the touched ones that its
filter (a statement over those rows only: a position range, a list, or past both the
whole table) and its roles allow now; a renumbering moves both sets and drops the
deleted documents. A new answer is a new frozen array; an answer nothing touched stays
the same object. An answer is computed afresh when the schema its filter was compiled
against changed (the same filter may then compile differently or be refused) and when a
renumbering moved the positions that its filter compares (`position`). The log keeps at
most `MAX_CHANGES` changes and no more touched positions than a catch-up replays
(`CATCH_UP_SHARE` of the documents); answers that would need more are dropped.
"""

from __future__ import annotations

import sqlite3
from collections import OrderedDict
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Final, NamedTuple

import numpy as np
import numpy.typing as npt

from nuvaro_engine._exact_types import held_value
from nuvaro_engine._position_sets import (
    NO_POSITIONS,
    RoleSet,
    Runs,
    frozen,
    frozen_merge,
    renumbered,
    sorted_set,
    sorted_union,
    without,
)
from nuvaro_engine._where_chain import WhereChain, reads_column, trusted_chain
from nuvaro_engine._where_compile import filter_cache_key

if TYPE_CHECKING:
    from typing import Protocol

    class AnswerSource(Protocol):
        """What computes an answer afresh and brings a cached one up to date: the
        store's evaluation of a checked chain and roles over some positions, and the
        schema that filters are compiled against, as its database holds it now."""

        def evaluate(self, chain: WhereChain | None, roles: Any,
                     within: npt.NDArray[np.int64] | None = None) -> npt.NDArray[np.int64]: ...

        def read_schema(self) -> Schema: ...

        def compute(self, filter: Any, roles: Any, key: Any) -> Answer: ...

# (scalar columns, multi-valued keys) that filters are compiled and checked against.
Schema = tuple[frozenset[str], frozenset[str]]

# Which cached answers a change of some positions can alter.
EVERY_ANSWER: Final[str] = "every answer"  # documents added or deleted
FILTERED_ANSWERS: Final[str] = "answers with a filter"  # metadata changed
# (a frozenset of role names: answers restricted to one of those roles)


class Change(NamedTuple):
    """One committed change that cached answers catch up with: the positions it
    touched and which answers it can alter, or a renumbering."""

    positions: npt.NDArray[np.int64]
    reach: Any
    runs: Runs | None = None


class Answer(NamedTuple):
    """A cached answer and what it takes to bring it up to date: the log version it
    holds, the trusted chain it ran (None: no filter), the roles key, and the schema the
    filter was compiled and checked against (None without a filter)."""

    positions: npt.NDArray[np.int64]
    version: int
    chain: WhereChain | None
    roles: tuple[str, ...] | None
    schema: Schema | None


def reaches(reach: Any, answer: Answer) -> bool:
    """Whether a change of that reach can alter the answer."""
    if reach is EVERY_ANSWER:
        return True
    if reach is FILTERED_ANSWERS:
        return answer.chain is not None
    return answer.roles is not None and not reach.isdisjoint(answer.roles)


# The most changes kept for cached answers to catch up with; an answer older than the
# oldest kept change is computed afresh.
MAX_CHANGES: Final[int] = 512

# A cached answer catches up by running its filter over the changed positions only,
# up to this share of the documents; beyond, it is computed afresh.
CATCH_UP_SHARE: Final[float] = 0.25

# A statement over a set of positions (those a write changed, or all that a few roles
# allow) names them up to this many; beyond, it reads their range (when they lie close
# together) or the whole table. Roles granted on no more than this many documents
# restrict the filter's statement to those rows.
LISTED_POSITIONS: Final[int] = 2_000


class StoreMemory:
    """A store's memory: document count, role sets, cached answers, the change log and
    the mark (`valid`) that says whether any of it may be read. Writes change it only
    through the methods below, each called once the write's statements have succeeded
    and with `valid` cleared."""

    __slots__ = ("cache", "changes", "count", "ids_seen", "log_start", "roles", "schema_seen", "valid", "version")

    def __init__(self, count: int, roles: dict[str, RoleSet]) -> None:
        self.count = count
        # Role name -> the positions granted it (roles granted nowhere have no entry):
        # a role restriction is a union of these, never a statement.
        self.roles = roles
        # Filter and roles key -> Answer, least recently used first.
        self.cache: OrderedDict[Any, Answer] = OrderedDict()
        # Change i brings the store from version `log_start` + i to the next.
        self.version = 0
        self.log_start = 0
        self.changes: list[Change] = []
        # (version, schema) of the last schema read, which filter compilation uses.
        self.schema_seen: tuple[int, Schema] | None = None
        # (version, the ids in position order) of the last id list read; dropped by the
        # next change, so a store holds its ids only between a read and a write.
        self.ids_seen: tuple[int, list[str]] | None = None
        self.valid = True

    @classmethod
    def read(cls, conn: sqlite3.Connection) -> StoreMemory:
        """The memory of the database as `conn` sees it, with an empty cache."""
        count = int(conn.execute("SELECT COUNT(*) FROM metadata").fetchone()[0])
        return cls(count, read_role_sets(conn))

    # ---------------------------------------------------------------- reads

    def role_sets(self, roles: Any) -> list[npt.NDArray[np.int64]]:
        """The sets of the roles (views of the memory's own buffers: read, never kept
        or handed out)."""
        held = self.roles
        return [held[role].held() for role in dict.fromkeys(roles) if role in held]

    def catch_up_bound(self) -> float:
        """The most changed positions a cached answer catches up with."""
        return max(LISTED_POSITIONS, CATCH_UP_SHARE * self.count)

    # ---------------------------------------------------------------- answers

    def answer(self, key: Any, source: AnswerSource, filter: Any, roles: Any,
               capacity: int) -> npt.NDArray[np.int64]:
        """The positions for `key` (None: never cached), the key of `filter` and
        `roles`: the cached answer, brought up to date when writes came since, else the
        one `source` computes, kept under the key where the key says exactly what the
        filter is (least recently used dropped past `capacity`, the store's
        `_CACHE_SIZE` as its module holds it now)."""
        cache = self.cache
        if key is not None:
            answer = cache.get(key)
            if answer is not None:
                if answer.version != self.version:
                    answer = self._caught_up(answer, source)
                    if answer is None:
                        del cache[key]
                    else:
                        cache[key] = answer
                if answer is not None:
                    cache.move_to_end(key)
                    return answer.positions
        # Computing may find the mark cleared by a caller's code and build a new
        # memory: what it computed then belongs to that one, and this one is dropped.
        computed = source.compute(filter, roles, key)
        if key is not None and _keeps(key, filter):
            cache[key] = computed
            # Each drop is one operation on the cache; a capacity lowered since the last
            # insertion drops all that it no longer holds.
            while cache and len(cache) > capacity:
                cache.popitem(last=False)
        return computed.positions

    def schema(self, read: Callable[[], Schema]) -> Schema:
        """The schema of this version of the store: read once per version."""
        seen = self.schema_seen
        if seen is not None and seen[0] == self.version:
            return seen[1]
        schema = read()
        self.schema_seen = (self.version, schema)
        return schema

    def ids(self, read: Callable[[], list[str]]) -> list[str]:
        """The ids of this version of the store in position order, as a new list: read
        once per version (a caller reading `ids` per hit pays a copy, not a query)."""
        seen = self.ids_seen
        if seen is None or seen[0] != self.version:
            seen = (self.version, read())
            self.ids_seen = seen
        return list(seen[1])

    def _caught_up(self, answer: Answer, source: AnswerSource) -> Answer | None:
        """The cached answer brought up to the store's version, or None when it must
        be computed afresh (its changes are no longer logged, a filter text's schema
        changed, a renumbering moved the positions its filter reads, or the changes
        reach too many of its positions).

        The changes since the answer name every position whose membership they can
        have altered; the others keep theirs. So the answer is its old positions less
        the changed ones, plus the changed ones that the filter and roles allow now.
        A renumbering moves both sets, dropping the documents it removed.
        """
        first = answer.version - self.log_start
        if first < 0:
            return None
        if answer.schema is not None and answer.schema != self.schema(source.read_schema):
            return None
        kept = answer.positions
        changed: list[npt.NDArray[np.int64]] = []
        for change in self.changes[first:]:
            if change.runs is not None:
                if answer.chain is not None and reads_column(answer.chain, "position"):
                    # Which documents it allows moves with their positions.
                    return None
                touched = renumbered(sorted_union(changed), change.runs)
                changed = [touched] if touched.size else []
                kept = renumbered(kept, change.runs)
            elif reaches(change.reach, answer):
                changed.append(change.positions)
        touched = sorted_union(changed)
        if touched.size > self.catch_up_bound():
            positions = frozen(source.evaluate(answer.chain, answer.roles))
        elif touched.size:
            positions = frozen_merge(without(kept, touched), source.evaluate(answer.chain, answer.roles, touched))
        else:
            positions = frozen(kept)
        return answer._replace(positions=positions, version=self.version)

    # ---------------------------------------------------------------- writes

    def documents_added(self, first: int, count: int) -> None:
        if count:
            self._log(np.arange(first, first + count, dtype=np.int64), EVERY_ANSWER)
        self.count += count

    def metadata_changed(self, positions: npt.NDArray[np.int64]) -> None:
        if positions.size:
            self._log(positions, FILTERED_ANSWERS)

    def documents_deleted(self, deleted: npt.NDArray[np.int64], grants: dict[str, npt.NDArray[np.int64]]) -> None:
        for role, granted in grants.items():
            self._take(role, granted)
        if deleted.size:
            self._log(deleted, EVERY_ANSWER)
        self.count -= int(deleted.size)

    def renumbered(self, runs: Runs) -> None:
        """Each role set and, through the log, each cached answer are renumbered as the
        rows were."""
        for role, held in list(self.roles.items()):
            self._replace(role, renumbered(held.held(), runs))
        self._log(NO_POSITIONS, EVERY_ANSWER, runs)

    def granted(self, roles: list[str], touched: npt.NDArray[np.int64]) -> None:
        """The sorted positions `touched` now hold every role of `roles`."""
        for role in dict.fromkeys(roles):
            held = self.roles.get(role)
            if held is None:
                self._replace(role, touched)
            elif touched[0] > held.buffer[held.size - 1]:
                # Every position follows the held ones: the usual grant of new documents.
                held.append(touched)
            else:
                self._replace(role, sorted_union([held.held(), touched]))
        self._log(touched, frozenset(roles))

    def revoked(self, roles: list[str], touched: npt.NDArray[np.int64]) -> None:
        for role in dict.fromkeys(roles):
            self._take(role, touched)
        self._log(touched, frozenset(roles))

    def settle(self) -> None:
        """After a commit: the changes that every cached answer already holds are
        dropped. The log keeps at most `MAX_CHANGES` changes, and no more changed
        positions than a catch-up would replay (an answer that far behind is computed
        afresh anyway); the answers that would need what goes are dropped with it."""
        changes = self.changes
        if not changes:
            return
        if not self.cache:
            self.log_start += len(changes)
            changes.clear()
            return
        oldest = min((answer.version for answer in self.cache.values()), default=self.version)
        forget = max(oldest - self.log_start, len(changes) - MAX_CHANGES, 0)
        bound = self.catch_up_bound()
        logged = 0
        for index in range(len(changes) - 1, forget - 1, -1):
            logged += changes[index].positions.size
            if logged > bound:
                forget = index + 1
                break
        if forget:
            del changes[:forget]
            self.log_start += forget
            if oldest < self.log_start:
                for key in [key for key, answer in self.cache.items() if answer.version < self.log_start]:
                    del self.cache[key]

    def _log(self, positions: npt.NDArray[np.int64], reach: Any, runs: Runs | None = None) -> None:
        self.changes.append(Change(positions, reach, runs))
        self.version += 1
        self.ids_seen = None

    def _replace(self, role: str, positions: npt.NDArray[np.int64]) -> None:
        """Replaces a role's set (empty: the role is granted nowhere)."""
        if positions.size:
            self.roles[role] = RoleSet(positions)
        else:
            self.roles.pop(role, None)

    def _take(self, role: str, removed: npt.NDArray[np.int64]) -> None:
        """Removes the sorted positions `removed` from a role's set."""
        held = self.roles.get(role)
        if held is not None:
            current = held.held()
            remaining = without(current, removed)
            if remaining is not current:
                self._replace(role, remaining)


def read_role_sets(conn: sqlite3.Connection) -> dict[str, RoleSet]:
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
    return {role: RoleSet(sorted_set(held)) for role, held in parsed.items()}




# ------------------------------------------------------------------------ cache keys

def answer_key(filter: Any, roles: list[str] | None) -> tuple[Any, Any]:
    """(the filter as the store runs it, the key its answer is cached under, or None
    for never).

    Keys are exact values, the filter's own made by `filter_cache_key`: a SQL fragment
    by its stripped text (a str subclass keyed and run as the plain text it holds, never
    through its own methods, so that key and compiled filter agree); a dictionary by its
    JSON text with sorted keys (an answer is kept under it only when the dictionary is
    plain JSON types throughout, since only then does that text say exactly what it
    compiles to: `_keeps`); a chain by a trusted copy of it (`trusted_chain`), keyed by
    its SQL text and bound values with their types. Roles (exactly str) by their sorted
    set.
    """
    if isinstance(filter, WhereChain):
        # Run as a copy of the chain's tree made of the chain module's own nodes,
        # rendered by the base class: nothing of the caller's is consulted again.
        filter = trusted_chain(filter)
        fkey = _chain_key(filter)
    elif filter is None:
        fkey = ("none",)
    elif isinstance(filter, str):
        filter = held_value(filter)
        fkey = filter_cache_key(filter)
    elif type(filter) is dict:
        fkey = filter_cache_key(filter)
    else:
        fkey = None
    if fkey is None:
        return filter, None
    return filter, (fkey, None if roles is None else tuple(sorted(set(roles))))


def _keeps(key: Any, filter: Any) -> bool:
    """Whether an answer computed for `filter` may be kept under its key: a dictionary's
    JSON text answers for it later only when the text says exactly what it compiles to."""
    return key[0][0] != "dict" or _plain_json(filter)


def _chain_key(chain: WhereChain) -> tuple[Any, ...] | None:
    """The chain's own key with the types of its values: 1, 1.0 and True are equal and
    hash alike, but SQLite compares them differently with TEXT values. None where a
    value is of another type: such a value decides itself how it binds and what it
    equals, so the filter is answered, but never from or into the shared cache."""
    key = filter_cache_key(chain)
    if key is None:
        return None
    kinds = tuple(type(value) for value in key[2])
    if not _PLAIN_BOUND.issuperset(kinds):
        return None
    return (key, kinds)


# Values whose equality, hash and binding into SQL are the interpreter's own.
_PLAIN_BOUND: Final[frozenset[type]] = frozenset({str, int, float, bool, bytes, type(None)})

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
