"""Builders for the few SQLite statements whose text varies, and the identifier check.

Values always travel as bound parameters: `build` returns the text and the parameter list
in placeholder order. Names, expressions and `where` conditions are spliced in verbatim,
so every name that comes from a caller's strings goes in through `quote_identifier`
(validated, then quoted, so that a key such as ``order`` still names a column).
"""

from __future__ import annotations

import re
from collections.abc import Iterator
from typing import Final, Self, TypeVar

from nuvaro_engine._exact_types import exact_types

__all__ = ["SQL_CHUNK", "AddColumn", "Query", "Update", "chunks", "quote_identifier", "validate_identifier"]

SQL_CHUNK: Final[int] = 500

_IDENTIFIER_RE: Final[re.Pattern[str]] = re.compile("^[A-Za-z_][A-Za-z0-9_]*$")


@exact_types(order=("size", "seq"))
def chunks(seq: list, size: int) -> Iterator[list]:
    """Consecutive slices of `seq` of at most `size` items, cut lazily."""
    return _slices(seq, size)


def _slices(seq: list, size: int) -> Iterator[list]:
    # The length is read when the first slice is asked for, and a size of 0 fails there.
    for start in range(0, len(seq), size):
        yield seq[start:start + size]


@exact_types
def validate_identifier(name: str) -> None:
    """Refuse a name that may not be spliced into SQL text as a bare identifier."""
    # fullmatch, not match: "$" alone would also accept a name ending in a line feed.
    if _IDENTIFIER_RE.fullmatch(name) is None:
        raise ValueError(f"Invalid identifier {name!r}: must match {_IDENTIFIER_RE.pattern}.")


@exact_types
def quote_identifier(name: str) -> str:
    """`name` validated and in double quotes, as SQL text names a column: a valid
    identifier that SQLite reads as a keyword (order, group, limit...) then still names
    the column. Validated names hold no quote, so none needs escaping."""
    validate_identifier(name)
    return '"' + name + '"'


# The builders that take conditions: `where` is one function, the method of both.
_Conditioned = TypeVar("_Conditioned", "Query", "Update")


@exact_types
def _where(self: _Conditioned, condition: str, *params: object) -> _Conditioned:
    """Append a trusted condition and the values bound to its placeholders."""
    self._wheres.append(condition)
    self._params.extend(params)
    return self


class Query:
    """One SELECT, assembled clause by clause; values are bound, names spliced as given."""

    @exact_types
    def __init__(self, table: str, alias: str | None = None) -> None:
        self._from: str = f"{table} {alias}" if alias else table
        self._select: list[str] = ["*"]
        self._joins: list[str] = []
        self._wheres: list[str] = []
        self._params: list[object] = []
        self._group_by: list[str] = []
        self._order_by: list[str] = []
        self._limit: int | None = None

    def select(self, *columns: str) -> Self:
        """Replace the select expressions."""
        self._select = list(columns)
        return self

    @exact_types
    def join(self, table: str, on: str) -> Self:
        """Append a JOIN clause."""
        self._joins.append(f"JOIN {table} ON {on}")
        return self

    where = _where

    @exact_types
    def where_in(self, column: str, values: list) -> Self:
        """Append `column IN (?,...)` with one bound value per placeholder."""
        bound = list(values)
        self._wheres.append(f"{column} IN ({','.join('?' * len(bound))})")
        self._params.extend(bound)
        return self

    def group_by(self, *columns: str) -> Self:
        """Replace the grouping expressions."""
        self._group_by = list(columns)
        return self

    def order_by(self, *columns: str) -> Self:
        """Replace the ordering expressions."""
        self._order_by = list(columns)
        return self

    @exact_types
    def limit(self, n: int) -> Self:
        """Replace the row limit, bound as the last parameter."""
        self._limit = n
        return self

    def build(self) -> tuple[str, list[object]]:
        """The statement text and a new list of its parameters."""
        clauses = ["SELECT " + ", ".join(self._select), "FROM " + self._from, *self._joins]
        if self._wheres:
            clauses.append("WHERE " + " AND ".join(self._wheres))
        if self._group_by:
            clauses.append("GROUP BY " + ", ".join(self._group_by))
        if self._order_by:
            clauses.append("ORDER BY " + ", ".join(self._order_by))
        params = list(self._params)
        if self._limit is not None:
            clauses.append("LIMIT ?")
            params.append(self._limit)
        return " ".join(clauses), params


class Update:
    """One UPDATE with SET and WHERE; call every `set` before any `where`."""

    @exact_types
    def __init__(self, table: str) -> None:
        self._table: str = table
        self._set: list[str] = []
        self._wheres: list[str] = []
        self._params: list[object] = []

    def set(self, **values: object) -> Self:
        """Append one `column = ?` assignment per keyword, binding its value."""
        for column, value in values.items():
            self._set.append(f"{column} = ?")
            self._params.append(value)
        return self

    where = _where

    def build(self) -> tuple[str, list[object]]:
        """The statement text and the builder's own parameter list."""
        clauses = ["UPDATE " + self._table, "SET " + ", ".join(self._set)]
        if self._wheres:
            clauses.append("WHERE " + " AND ".join(self._wheres))
        return " ".join(clauses), self._params


class AddColumn:
    """One ALTER TABLE ... ADD COLUMN; the caller validates the column name."""

    @exact_types
    def __init__(self, table: str, column: str) -> None:
        self._table: str = table
        self._column: str = column

    def build(self) -> str:
        """The statement text."""
        return f"ALTER TABLE {self._table} ADD COLUMN {self._column}"
