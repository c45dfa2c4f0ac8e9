"""Which documents make a metadata key ambiguous, and how to repair them.

A key that some documents hold as a single value and others as a list cannot be
filtered on: a filter would not know which table to read. Filters on such a key are
refused; the refusal names the documents that hold the rarer kind, which are most often
one mistaken write, and the write that repairs them.
"""

from __future__ import annotations

import sqlite3
from collections.abc import Iterable
from typing import Final

from nuvaro_engine._sql import Query, quote_identifier

__all__ = ["mixed_kinds_advice"]

# How many of the documents of the rarer kind a message names.
_IDS_SHOWN: Final = 5


def mixed_kinds_advice(conn: sqlite3.Connection, name: str, scalar_columns: Iterable[str],
                       multi_keys: Iterable[str]) -> str:
    """For the key `name` (any letter case), which documents hold the kind that fewer
    documents hold, how many, and the `update_metadata` call that repairs them."""
    key = name.lower()
    column = next(column for column in scalar_columns if column.lower() == key)
    spellings = sorted(spelt for spelt in multi_keys if spelt.lower() == key)
    single = (Query("metadata", alias="m").join("docs d", "d.position = m.position")
              .where(f"m.{quote_identifier(column)} IS NOT NULL"))
    listed = (Query("metadata_multi", alias="m").join("docs d", "d.position = m.position")
              .where_in("m.key", spellings))
    single_count = _count(conn, single, "COUNT(*)")
    listed_count = _count(conn, listed, "COUNT(DISTINCT m.position)")
    if single_count <= listed_count:
        ids = _first_ids(conn, single)
        return (f"{_documents(single_count)} a single value for it, where {listed_count} hold lists: "
                f"{_shown(ids, single_count)}. Repair {_them(single_count)} with update_metadata, giving the "
                f"value as a list: update_metadata({ids!r}, [{{{spellings[0]!r}: [<value>]}}, ...]).")
    ids = _first_ids(conn, listed)
    return (f"{_documents(listed_count)} a list for it, where {single_count} hold single values: "
            f"{_shown(ids, listed_count)}. Repair {_them(listed_count)} with update_metadata, giving a "
            f"single value: update_metadata({ids!r}, [{{{column!r}: <value>}}, ...]).")


def _count(conn: sqlite3.Connection, query: Query, counted: str) -> int:
    sql, params = query.select(counted).build()
    return int(conn.execute(sql, params).fetchone()[0])


def _first_ids(conn: sqlite3.Connection, query: Query) -> list[str]:
    sql, params = query.select("DISTINCT d.id", "m.position").order_by("m.position").limit(_IDS_SHOWN).build()
    return [row[0] for row in conn.execute(sql, params)]


def _documents(count: int) -> str:
    return "1 document holds" if count == 1 else f"{count} documents hold"


def _shown(ids: list[str], count: int) -> str:
    return f"{ids!r}" if count <= len(ids) else f"{ids!r} and {count - len(ids)} more"


def _them(count: int) -> str:
    return "it" if count == 1 else "them"
