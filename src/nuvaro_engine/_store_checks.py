"""The checks a saved candidate store passes before it is used.

A saved `filter.db` is outside input: it must say it is a candidate store, hold exactly
the store's tables and indexes (a trigger or a view would run inside the store's own
statements) with identifier columns, and rows that all belong to documents (a stray role
row at a free position would be granted to whatever document is added there next).
"""

from __future__ import annotations

import re
import sqlite3
from pathlib import Path

from nuvaro_engine._persistence import read_config
from nuvaro_engine._sql import quote_identifier, validate_identifier


def check_saved_config(directory: str) -> None:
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


def check_restored_rows(conn: sqlite3.Connection, directory: str) -> int:
    """Every document has its one metadata row and every metadata, multi-valued and
    role row belongs to a document; returns the number of documents. A stray role row
    at a free position would be granted to whatever document is added there next."""
    docs = int(conn.execute("SELECT COUNT(*) FROM docs").fetchone()[0])
    rows = int(conn.execute("SELECT COUNT(*) FROM metadata").fetchone()[0])
    strays = [table for table in ("metadata", "metadata_multi", "doc_access") if conn.execute(
        f"SELECT 1 FROM {table} t WHERE NOT EXISTS (SELECT 1 FROM docs d WHERE d.position = t.position) LIMIT 1"
    ).fetchone() is not None]
    if strays or docs != rows:
        detail = f"rows of {', '.join(strays)} name no document" if strays else \
            f"{docs} documents but {rows} metadata rows"
        raise ValueError(f"Corrupted candidate store at {directory!r}: {detail}.")
    return docs


def check_restored_schema(conn: sqlite3.Connection, directory: str, schema_script: str) -> None:
    """Refuses a restored database that is not exactly the store's schema: a trigger
    or a view would run inside the store's own statements (a trigger could grant a role
    on every document added later), and a column that is not an identifier would be
    written into SQL text."""
    def refuse(detail: str) -> None:
        raise ValueError(f"Corrupted candidate store at {directory!r}: {detail}")

    expected_conn = sqlite3.connect(":memory:")
    try:
        expected_conn.executescript(schema_script)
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
