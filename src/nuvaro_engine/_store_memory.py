"""What a candidate store keeps in memory beside its database, and the one rule for it.

The invariant: while `valid` is true, the memory says what the committed database says:
`count` is its number of documents, `roles` holds each role's positions as `doc_access`
grants them, and every cached answer is the answer of its version, which the change log
(`changes`, from version `log_start` on) brings up to date. Nothing else is trusted.

Every sequence that changes the memory, or opens a transaction, first clears `valid`
(one assignment) and sets it again only once memory and the committed database agree. A
call that finds it cleared, with no operation of the store under way beneath it on its
thread, rolls back whatever is uncommitted and builds the memory anew from the
database (`StoreMemory.read`). So an interruption anywhere, even inside this
bookkeeping, costs one rebuild and never a wrong answer; nothing is ever undone step by
step.
"""

from __future__ import annotations

import sqlite3
from collections import OrderedDict
from typing import Any, Final, NamedTuple

import numpy as np
import numpy.typing as npt

from nuvaro_engine._position_sets import (
    NO_POSITIONS,
    RoleSet,
    Runs,
    renumbered,
    sorted_set,
    sorted_union,
    without,
)
from nuvaro_engine._where_chain import WhereChain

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
    schema: tuple[frozenset[str], frozenset[str]] | None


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

    __slots__ = ("cache", "changes", "count", "log_start", "roles", "schema_seen", "valid", "version")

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
        self.schema_seen: tuple[int, tuple[frozenset[str], frozenset[str]]] | None = None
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


