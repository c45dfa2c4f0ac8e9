"""The candidate store: registering, patching, deleting and compacting documents, roles,
positions for every filter form under roles, backup and restore, and the guards that
keep access restriction and the stored rows sound."""

from __future__ import annotations

import os
import sqlite3
import threading
import types
from pathlib import Path

import numpy as np
import pytest

import nuvaro_engine._candidate_store as candidate_store
from nuvaro_engine._candidate_store import CandidateStore
import nuvaro_engine._store_memory as store_memory
from nuvaro_engine._store_memory import read_role_sets
import nuvaro_engine._store_transaction as candidate_store_transaction
from nuvaro_engine._store_transaction import WriteBatch
from nuvaro_engine._where_chain import WhereChain, _Condition, condition, or_
from nuvaro_engine._where_compile import FilterError


def rows(store: CandidateStore, sql: str) -> list[tuple]:
    return store._guard.conn.execute(sql).fetchall()


def table_state(store: CandidateStore) -> tuple:
    return tuple(rows(store, f"SELECT * FROM {table} ORDER BY 1, 2") for table in
                 ("docs", "metadata", "metadata_multi", "doc_access")) + (store.schema(),)


@pytest.fixture
def store() -> CandidateStore:
    """a..f at positions 0..5: year, lang, tags; role r1 on a and b, r2 on c, public on f."""
    s = CandidateStore()
    s.add(list("abcdef"), [
        {"year": 2019, "lang": "en", "tags": ["ml", "ai"]},
        {"year": 2020, "lang": "de", "tags": ["ml"]},
        {"year": 2021, "lang": "en", "tags": ("db",)},
        {"year": 2022, "lang": "fr"},
        {"year": 2023, "lang": "en", "tags": {"ai"}},
        {"year": None, "lang": "de"},
    ])
    s.grant(["a", "b"], ["r1"])
    s.grant(["c"], ["r2"])
    s.grant(["f"], ["public"])
    return s


def as_list(array: np.ndarray) -> list[int]:
    assert array.dtype == np.int64 and array.ndim == 1
    return array.tolist()


# ---------------------------------------------------------------- schema, guards

def test_new_store_is_empty_with_the_schema_tables_and_indexes() -> None:
    s = CandidateStore()
    assert s.size == 0 and s.ids == [] and s.schema() == (set(), set())
    names = {row[0] for row in rows(s, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")}
    assert names == {"docs", "metadata", "metadata_multi", "doc_access", "idx_metadata_multi_key_value",
                     "idx_metadata_multi_pos_key_value", "idx_doc_access_role", "idx_doc_access_pos_role"}
    assert CandidateStore.add.__name__ == "add" and CandidateStore.size.fget.__name__ == "size"


def test_failed_write_rolls_back_rows_and_added_columns(store: CandidateStore) -> None:
    before = table_state(store)
    # `Year` is `year` spelt otherwise: refused before `score` is added.
    with pytest.raises(ValueError, match="'Year' differs from the key 'year' only in letter case"):
        store.add(["g", "h"], [{"score": 1.5}, {"Year": 1}])
    with pytest.raises(ValueError, match=r"^IDs given more than once: \['x'\]\. Each id names one document\.$"):
        store.add(["x", "y", "x"])
    assert table_state(store) == before and store.ids == list("abcdef")


class Interrupt(BaseException):
    """Not an error, as an interrupt or an exit request is not."""


def test_interrupt_inside_a_write_rolls_it_back(store: CandidateStore, monkeypatch: pytest.MonkeyPatch) -> None:
    before = table_state(store)
    original = CandidateStore._write_scalars

    def interrupted(self: CandidateStore, *args: object, **kwargs: object) -> None:
        original(self, *args, **kwargs)
        raise Interrupt

    monkeypatch.setattr(CandidateStore, "_write_scalars", interrupted)
    with pytest.raises(Interrupt):
        store.add(["g"], [{"brand_new": 1}])
    assert table_state(store) == before
    monkeypatch.undo()
    store.add(["g"])  # the lock was released and the connection is usable
    assert store.size == 7


QUESTIONS = [("year >= 2020", ["r1", "r2"]), (None, ["r1"]), ({"lang": "en"}, None), (None, None),
             ("'ml' IN tags", ["r1", "public"])]


@pytest.mark.parametrize("write", [
    lambda s: s.add(["z"]),
    lambda s: s.add(["z"], [{"year": 2030, "tags": ["ml"]}]),
    lambda s: s.add(["a"]),  # refused
    lambda s: s.update(["a", "f"], [{"year": 2021}, {"lang": "en", "tags": ["ml"]}]),
    lambda s: s.delete([]),
    lambda s: s.delete(["b", "e"]),
    lambda s: (s.delete(["a", "c"]), s.compact()),
    lambda s: s.compact(),
    lambda s: s.grant([], ["r1"]),
    lambda s: s.grant(["d", "e"], ["r1", "r2"]),
    lambda s: s.revoke(["a"], ["nobody"]),
    lambda s: s.revoke(["a", "c"], ["r1", "r2"]),
    lambda s: s.grant(("a",), ["r1"]),  # refused by type
])
def test_cached_answers_follow_every_write_successful_or_not(store: CandidateStore, write) -> None:
    handed_out = [store.positions(*question) for question in QUESTIONS]
    as_handed_out = [answer.tolist() for answer in handed_out]
    try:
        write(store)
    except (TypeError, ValueError):
        pass
    cached = [store.positions(*question).tolist() for question in QUESTIONS]
    store._guard.memory.cache.clear()
    assert cached == [store.positions(*question).tolist() for question in QUESTIONS]
    # An array handed out before the write is never changed under its holder.
    assert [answer.tolist() for answer in handed_out] == as_handed_out


def test_an_answer_changes_object_only_when_a_write_changes_it(store: CandidateStore) -> None:
    first = store.positions("year >= 2020", ["r1", "r2"])
    store.revoke(["a"], ["nobody"])
    store.add(["z"], [{"year": 2030}])  # granted no role
    assert store.positions("year >= 2020", ["r1", "r2"]) is first
    store.grant(["d"], ["r1"])
    second = store.positions("year >= 2020", ["r1", "r2"])
    assert as_list(first) == [1, 2] and as_list(second) == [1, 2, 3]
    assert not second.flags.writeable


class InterruptAfterRelease:
    """The store's connection, with an interrupt raised once a write's savepoint has
    been released: Ctrl-C arriving at the last step of a write inside a batch."""

    def __init__(self, conn: sqlite3.Connection) -> None:
        self.conn = conn

    def __getattr__(self, name: str) -> object:
        return getattr(self.conn, name)

    def execute(self, sql: str, *args: object) -> sqlite3.Cursor:
        cursor = self.conn.execute(sql, *args)
        if sql == "RELEASE store_write":
            raise Interrupt
        return cursor


def test_a_batch_whose_write_was_cut_short_can_only_roll_back(store: CandidateStore) -> None:
    # Ctrl-C at the last step of a write inside a batch: whether the write is whole is
    # not known, so the batch refuses to commit and to answer, and rolls back whole.
    before = (as_list(store.positions(None, ["r1"])), table_state(store))
    with store.write_batch() as batch:
        store.grant(["e"], ["r1"])
        conn = store._guard.conn
        store._guard.conn = InterruptAfterRelease(conn)  # type: ignore[assignment]
        try:
            with pytest.raises(Interrupt):
                store.revoke(["a"], ["r1"])
        finally:
            store._guard.conn = conn
        for refused in (batch.commit, lambda: store.positions(None, ["r1"]), lambda: store.add(["z"])):
            with pytest.raises(RuntimeError, match="cut short: the batch can only be rolled back"):
                refused()
    assert (as_list(store.positions(None, ["r1"])), table_state(store)) == before


def test_a_role_granted_document_by_document_keeps_every_answer_handed_out() -> None:
    # Grants on new documents grow the role's set in place: what was handed out before,
    # and what a rolled-back batch wrote into the same slots, must not show through.
    s = CandidateStore()
    handed_out = []
    for i in range(60):
        s.add([f"d{i}"])
        s.grant([f"d{i}"], ["public"])
        handed_out.append(s.positions(None, ["public"]))
    with pytest.raises(Interrupt), s.write_batch():
        s.add(["x"])
        s.grant(["x"], ["public"])
        assert as_list(s.positions(None, ["public"])) == list(range(61))
        raise Interrupt
    assert as_list(s.positions(None, ["public"])) == list(range(60))
    s.add(["y"])
    assert as_list(s.positions(None, ["public"])) == list(range(60))
    s.grant(["y"], ["public"])
    assert as_list(s.positions(None, ["public"])) == list(range(61))
    assert [answer.tolist() for answer in handed_out] == [list(range(i + 1)) for i in range(60)]


def test_role_restrictions_never_reach_the_role_table_and_appends_read_only_new_rows(
        store: CandidateStore) -> None:
    statements: list[str] = []
    store._guard.conn.set_trace_callback(statements.append)
    assert as_list(store.positions(None, ["r1", "public"])) == [0, 1, 5]
    assert as_list(store.positions("year >= 2019", ["r1", "r2"])) == [0, 1, 2]
    assert not [sql for sql in statements if "doc_access" in sql]
    store.add(["g"], [{"year": 2024}])
    store.grant(["g"], ["r2"])
    statements.clear()
    assert as_list(store.positions("year >= 2019", ["r1", "r2"])) == [0, 1, 2, 6]
    store._guard.conn.set_trace_callback(None)
    reads = [sql for sql in statements if "FROM metadata m" in sql]
    assert len(reads) == 1 and "m.position BETWEEN 6 AND 6" in reads[0]


# ---------------------------------------------------------------- add and update

def test_add_assigns_positions_in_append_order_and_reuses_a_freed_tail(store: CandidateStore) -> None:
    store.delete(["b"])
    store.add(["g"])
    assert as_list(store.positions()) == [0, 2, 3, 4, 5, 6]
    store.delete(["g"])
    store.add(["h"])
    assert store._positions_for(["h"]) == [6]
    assert store.ids == list("acdef") + ["h"] and store.size == 6


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.add(["b", "x"]), ValueError, "IDs already in filter: ['b']. Use update() to replace."),
    (lambda s: s.add(["x", 5]), TypeError, "Expected str, got int (document id 5 in ids); document ids are str."),
    (lambda s: s.update(["zz", "a"], [{}, {"year": 1}]), ValueError, "IDs not in filter: ['zz']. Add them first."),
    (lambda s: s.update(["a"], None), TypeError,
     "Argument 'metadata' has incorrect type (expected list, got NoneType)"),
    (lambda s: s.add(("x",)), TypeError, "Argument 'ids' has incorrect type (expected list, got tuple)"),
    (lambda s: s.add(["x"], [{"bad-key": 1}]), ValueError,
     "Invalid identifier 'bad-key': must match ^[A-Za-z_][A-Za-z0-9_]*$."),
    (lambda s: s.add(["x"], [{"tags": frozenset({"a"})}]), TypeError,
     "Metadata key 'tags': the value has unsupported type frozenset; use a str, int, float, bool, bytes or None, "
     "or a list, tuple or set of str, int, float, bool or bytes."),
    (lambda s: s.add(["x"], [{"home": {"city": "Oslo"}}]), TypeError,
     "Metadata key 'home': the value has unsupported type dict; use a str, int, float, bool, bytes or None, "
     "or a list, tuple or set of str, int, float, bool or bytes."),
    (lambda s: s.add(["x"], [{"tags": ["a", ["b"]]}]), TypeError,
     "Metadata key 'tags': an element of the value has unsupported type list; use a str, int, float, bool, bytes "
     "or None, or a list, tuple or set of str, int, float, bool or bytes."),
    (lambda s: s.add(["x"], [None]), TypeError, "The metadata of each document must be a dict, got NoneType (entry 0)."),
    (lambda s: s.add(["x", None]), TypeError, "Expected str, got NoneType: a document id must be a str."),
    (lambda s: s.add(["x"], [{"ID": 1}]), ValueError,
     "Metadata key 'ID' is reserved: every filter on 'id' means the document's own id."),
    (lambda s: s.add(["x"], [{"id": ["y"]}]), ValueError,
     "Metadata key 'id' is reserved: every filter on 'id' means the document's own id."),
    (lambda s: s.update(["a"], [{"Position": (1,)}]), ValueError,
     "Metadata key 'Position' is reserved: it names the store's own position column."),
    (lambda s: s.update(["a"], [{"big": 2 ** 64}]), ValueError,
     "Metadata key 'big': the integer 18446744073709551616 does not fit in 64 bits, as SQLite stores integers."),
    # A lone surrogate, which sqlite3 would refuse with its codec's error naming nothing,
    # in the words every filter uses for it.
    *[(call, ValueError, f"{subject} {text!r} is not valid text: surrogates not allowed at position "
       f"{text.index(chr(0xdc80))}, which SQLite cannot store or compare.") for call, subject, text in [
        (lambda s: s.add(["x", "\udc80"]), "Document id", "\udc80"),
        (lambda s: s.add(["x"], [{"lang": "\udc80"}]), "Metadata key 'lang': the value", "\udc80"),
        (lambda s: s.add(["x"], [{"lang": "en", "tags": ["ok", "\udc80"]}]),
         "Metadata key 'tags': an element of the value", "\udc80"),
        (lambda s: s.update(["a"], [{"tags": ("\udc80",)}]), "Metadata key 'tags': an element of the value", "\udc80"),
        (lambda s: s.update(["a"], [{"lang": "é\udc80"}]), "Metadata key 'lang': the value", "é\udc80"),
        (lambda s: s.update(["\udc80"], [{}]), "Document id", "\udc80"),
        (lambda s: s.delete(["a", "\udc80"]), "Document id", "\udc80"),
        (lambda s: s.grant(["a"], ["\udc80"]), "Role", "\udc80"),
        (lambda s: s.revoke(["a"], ["r1", "\udc80"]), "Role", "\udc80"),
        (lambda s: s.positions(roles=["\udc80"]), "Role", "\udc80"),
    ]],
])
def test_refused_registrations_write_nothing(store: CandidateStore, call, error, message) -> None:
    before = table_state(store)
    with pytest.raises(error) as info:
        call(store)
    if message is not None:
        assert str(info.value) == message
    assert table_state(store) == before


def test_metadata_kinds_storage_classes_and_pairing() -> None:
    s = CandidateStore()
    s.add(["a", "b", "c"], [{"year": 2020, "tags": ["a", "b", "a"], "n": [1, 2.5]}, {"year": "2020", "raw": b"\x00"}])
    s.add(["d"], [{}, {"ignored": 1}])
    assert rows(s, "SELECT position, typeof(year) FROM metadata ORDER BY position") == [
        (0, "integer"), (1, "text"), (2, "null"), (3, "null")]
    assert rows(s, "SELECT key, value FROM metadata_multi ORDER BY key, value") == [
        ("n", "1"), ("n", "2.5"), ("tags", "a"), ("tags", "b")]
    assert s.schema() == ({"year", "raw"}, {"n", "tags"})


class Tags(list):
    pass


def test_documents_of_mixed_layouts_in_one_call_keep_their_own_values() -> None:
    s = CandidateStore()
    metas = [
        {"year": 1, "lang": "en", "tags": ["a"]},
        {"year": 2, "lang": "de", "tags": ["b"]},  # same layout as the first
        {"lang": "fr", "year": 3},  # same keys, other order
        {"tags": ["c", "d"]},  # no scalar key
        {"year": None, "tags": "e"},  # a string is one scalar value
        types.MappingProxyType({"year": 7, "tags": ["f"]}),  # a mapping of another kind
        {"year": 8, "tags": Tags(["g"])},  # a list subclass is multi-valued
        {"lang": "it"},  # a single scalar key
    ]
    s.add([f"d{i}" for i in range(9)], metas)
    s.update(["d0", "d1"], [{"tags": ("x",), "year": 10}, {"year": 11, "tags": ("y",)}])
    assert rows(s, "SELECT position, year, lang, tags FROM metadata ORDER BY 1") == [
        (0, 10, "en", None), (1, 11, "de", None), (2, 3, "fr", None), (3, None, None, None),
        (4, None, None, "e"), (5, 7, None, None), (6, 8, None, None), (7, None, "it", None), (8, None, None, None)]
    assert rows(s, "SELECT position, value FROM metadata_multi ORDER BY 1, 2") == [
        (0, "x"), (1, "y"), (3, "c"), (3, "d"), (5, "f"), (6, "g")]


def test_update_patches_only_the_keys_given(store: CandidateStore) -> None:
    store.update(["a"], [{"status": "done"}])
    store.update(["b", "b"], [{"tags": ["x"], "lang": "it"}, {"tags": ["y"], "lang": "es"}])
    store.update(["c"], [{"tags": [], "year": None}])
    assert rows(store, "SELECT position, year, lang, status FROM metadata WHERE position < 3 ORDER BY 1") == [
        (0, 2019, "en", "done"), (1, 2020, "es", None), (2, None, "en", None)]
    assert rows(store, "SELECT position, value FROM metadata_multi WHERE key = 'tags' ORDER BY 1, 2") == [
        (0, "ai"), (0, "ml"), (1, "x"), (1, "y"), (4, "ai")]


@pytest.mark.parametrize("meta", [{"position": 3}, {"Position": 3}, {"POSITION": None}])
def test_metadata_key_position_is_refused_before_anything_is_written(store: CandidateStore, meta: dict) -> None:
    before = table_state(store)
    with pytest.raises(ValueError, match="reserved"):
        store.update(["a"], [meta])
    with pytest.raises(ValueError, match="reserved"):
        store.add(["g"], [meta])
    assert table_state(store) == before


@pytest.mark.parametrize("meta, column", [
    ({"tags": ["ml", None]}, "value"),
    ({None: ["ml"]}, "key"),
    ({"tags": ("x", None)}, "value"),
])
def test_none_in_a_multi_valued_value_raises_not_null_and_keeps_old_values(store: CandidateStore, meta: dict,
                                                                           column: str) -> None:
    before = table_state(store)
    for write in (lambda: store.update(["a"], [meta]), lambda: store.add(["g"], [meta])):
        with pytest.raises(sqlite3.IntegrityError, match=f"NOT NULL constraint failed: metadata_multi.{column}"):
            write()
    assert table_state(store) == before


def test_existing_column_name_read_back_is_validated_on_every_write(store: CandidateStore) -> None:
    # A column that a restored file could hold is never written into SQL unchecked.
    with pytest.raises(ValueError, match="Invalid identifier"):
        store.update(["a"], [{'year" = 0, "lang': 1}])


def test_positions_for_looks_ids_up_in_slices(store: CandidateStore) -> None:
    ids = [f"id{i}" for i in range(1001)]
    store.add(ids)
    statements: list[str] = []
    store._guard.conn.set_trace_callback(statements.append)
    assert store._positions_for(ids[::-1]) == list(range(1006, 5, -1))
    store._guard.conn.set_trace_callback(None)
    assert len([s for s in statements if s.startswith("SELECT id, position FROM docs")]) == 3


# ---------------------------------------------------------------- delete and compact

def test_delete_leaves_gaps_until_compact_renumbers_in_order(store: CandidateStore) -> None:
    store.delete(["b", "d"])
    assert as_list(store.positions("lang = 'en'")) == [0, 2, 4]
    assert store.ids == list("acef")
    store.compact()
    assert store.ids == list("acef")
    assert as_list(store.positions("lang = 'en'")) == [0, 1, 2]
    assert rows(store, "SELECT position, id FROM docs") == [(0, "a"), (1, "c"), (2, "e"), (3, "f")]
    assert rows(store, "SELECT position, year FROM metadata ORDER BY 1") == [(0, 2019), (1, 2021), (2, 2023), (3, None)]
    assert rows(store, "SELECT position, value FROM metadata_multi ORDER BY 1, 2") == [
        (0, "ai"), (0, "ml"), (1, "db"), (2, "ai")]
    assert rows(store, "SELECT position, role FROM doc_access ORDER BY 1") == [(0, "r1"), (1, "r2"), (3, "public")]
    assert store.schema() == ({"year", "lang"}, {"tags"})
    store.add(["b"])
    assert store._positions_for(["b"]) == [4]


def test_compact_after_deleting_the_first_document_moves_every_row(store: CandidateStore) -> None:
    store.delete(["a"])
    store.compact()
    assert rows(store, "SELECT position, id FROM docs") == [(0, "b"), (1, "c"), (2, "d"), (3, "e"), (4, "f")]
    assert as_list(store.filter_by_roles(["r1", "r2", "public"])) == [0, 1, 4]
    assert rows(store, "SELECT COUNT(*) FROM temp._remap") == [(0,)]


def test_compact_without_gaps_changes_nothing(store: CandidateStore) -> None:
    store.delete(["f"])
    before = table_state(store)
    store.compact()
    store.compact()
    assert table_state(store) == before
    CandidateStore().compact()


def renumbered_rows(store: CandidateStore) -> tuple:
    """Every row of the four tables with each position replaced by the document's id."""
    tables = []
    for table in ("metadata", "metadata_multi", "doc_access"):
        columns = [f't."{row[1]}"' for row in rows(store, f"PRAGMA table_info({table})") if row[1] != "position"]
        tables.append(sorted(rows(store, f"SELECT {', '.join(['d.id', *columns])} FROM {table} t "
                                         "JOIN docs d USING (position)")))
    return tuple(tables)


@pytest.mark.parametrize("deleted", [
    [0],  # every row moves
    [57],  # a few rows at the end move
    list(range(0, 60, 3)),  # more runs than the inline renumbering takes
    [0, 1, 2, 30, 31, 59],  # gaps at both ends and inside
])
def test_compact_keeps_every_row_with_its_document_and_the_schema_intact(deleted: list[int],
                                                                           tmp_path: Path) -> None:
    s = CandidateStore()
    ids = [f"d{i}" for i in range(60)]
    s.add(ids, [{"n": i, "half": i % 2 or None, "tags": [f"t{i % 7}", f"t{i % 5}"], "cats": [str(i % 3)]}
                for i in range(60)])
    for role in range(4):
        s.grant(ids[role::4], [f"r{role}", "all"])
    schema = set(rows(s, "SELECT type, name, tbl_name, sql FROM sqlite_master"))
    threads = rows(s, "PRAGMA threads")
    s.delete([ids[i] for i in deleted])
    before = renumbered_rows(s)
    s.compact()
    kept = [doc_id for i, doc_id in enumerate(ids) if i not in deleted]
    assert rows(s, "SELECT position, id FROM docs ORDER BY position") == list(enumerate(kept))
    assert renumbered_rows(s) == before
    assert set(rows(s, "SELECT type, name, tbl_name, sql FROM sqlite_master")) == schema
    assert rows(s, "PRAGMA integrity_check") == [("ok",)] and rows(s, "PRAGMA threads") == threads
    # The rebuilt unique indexes still hold: a repeated grant adds no row.
    s.grant(kept[:3], ["all"])
    assert len(s.filter_by_roles(["all"])) == len(kept)
    assert as_list(s.positions({"tags": "t3"}, ["r1"])) == [
        position for position, doc_id in enumerate(kept)
        if int(doc_id[1:]) % 4 == 1 and 3 in (int(doc_id[1:]) % 7, int(doc_id[1:]) % 5)]
    s.save(str(tmp_path))
    assert CandidateStore.load(str(tmp_path)).ids == kept


def test_delete_with_an_unknown_id_removes_nothing(store: CandidateStore) -> None:
    before = table_state(store)
    with pytest.raises(ValueError, match=r"^IDs not in filter: \['zz'\]. Add them first.$"):
        store.delete(["a", "zz"])
    assert table_state(store) == before


# ---------------------------------------------------------------- roles

def test_grant_revoke_and_filter_by_roles(store: CandidateStore) -> None:
    store.grant(["d", "b", "b"], ["r1", "R1"])
    store.revoke(["a"], ["r1", "never-granted"])
    assert as_list(store.filter_by_roles(["r1", "r2"])) == [1, 2, 3]
    assert as_list(store.filter_by_roles(["R1"])) == [1, 3]
    assert as_list(store.filter_by_roles([])) == []
    first = store.filter_by_roles(["r1"])
    first[0] = 99  # a new, writable array each call
    assert as_list(store.filter_by_roles(["r1"])) == [1, 3]


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.grant(["a"], [5]), TypeError, "Expected str, got int (role 5); role names are str."),
    (lambda s: s.grant(["a"], [["admin"]]), TypeError,
     "Expected str, got list (role <list object>); role names are str."),
    (lambda s: s.grant(["a"], "admin"), TypeError,
     "Argument 'roles' has incorrect type (expected list, got str)"),
    (lambda s: s.revoke(["a", "zz"], ["r1"]), ValueError, "IDs not in filter: ['zz']. Add them first."),
    (lambda s: s.grant(["b", "zz"], ["r9"]), ValueError, "IDs not in filter: ['zz']. Add them first."),
    (lambda s: s.filter_by_roles(("r1",)), TypeError,
     "Argument 'roles' has incorrect type (expected list, got tuple)"),
])
def test_refused_grants_write_nothing(store: CandidateStore, call, error, message) -> None:
    before = table_state(store)
    with pytest.raises(error) as info:
        call(store)
    assert str(info.value) == message
    assert table_state(store) == before


def test_roles_are_checked_even_when_no_id_is_named() -> None:
    with pytest.raises(TypeError, match=r"^Expected str, got int \(role 5\); role names are str\.$"):
        CandidateStore().grant([], [5])


def test_more_roles_than_sqlite_binds_in_one_statement(store: CandidateStore) -> None:
    limit = store._guard.conn.getlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER)
    roles = [f"role{i}" for i in range(limit + 10)] + ["r2"]
    store.grant(["e"], roles[-3:])
    assert as_list(store.filter_by_roles(roles)) == [2, 4]
    assert as_list(store.positions(None, roles)) == [2, 4]
    assert as_list(store.positions("year >= 2021", roles)) == [2, 4]


# ---------------------------------------------------------------- positions

@pytest.mark.parametrize("filter, roles, expected", [
    (None, None, [0, 1, 2, 3, 4, 5]),
    (None, ["r1", "public"], [0, 1, 5]),
    (None, [], []),
    ("year >= 2021", None, [2, 3, 4]),
    ("year >= 2021", ["r2", "r1", "r2"], [2]),
    ({"lang": "en"}, ["r1"], [0]),
    ("'ml' IN tags", None, [0, 1]),
    ("year IS NULL", None, [5]),
])
def test_positions_for_each_filter_form(store: CandidateStore, filter, roles, expected) -> None:
    result = store.positions(filter, roles)
    assert as_list(result) == expected
    assert not result.flags.writeable
    with pytest.raises(ValueError):
        result[...] = 0


def test_answers_and_role_sets_longer_than_sqlite_texts_are_read_row_by_row(store: CandidateStore) -> None:
    store.add([f"x{i}" for i in range(100)], [{"year": 3000}] * 100)
    store._guard.conn.setlimit(sqlite3.SQLITE_LIMIT_LENGTH, 40)  # the positions joined are longer
    assert as_list(store.positions("year > 2020")) == [2, 3, 4, *range(6, 106)]
    assert as_list(store.positions("year < 2021")) == [0, 1]
    store.grant([f"x{i}" for i in range(100)], ["r2"])
    restored = read_role_sets(store._guard.conn)
    assert sorted(restored) == ["public", "r1", "r2"]
    assert restored["r2"].held().tolist() == [2, *range(6, 106)]


def test_chain_forms_and_starters(store: CandidateStore) -> None:
    assert as_list(store.where("lang", "=", "en").where_any("tags", "=", "ai").positions()) == [0, 4]
    assert as_list(store.where_between("year", 2020, 2021).positions()) == [1, 2]
    assert as_list((~store.where_null("year")).positions()) == [0, 1, 2, 3, 4]
    assert as_list(store.where_like("lang", "d%").positions()) == [1, 5]
    assert as_list(store.where_any_like("tags", "m%").positions()) == [0, 1]
    assert as_list(store.positions(WhereChain())) == [0, 1, 2, 3, 4, 5]
    assert as_list(store.positions(WhereChain().where("ID", "IN", ["b", "c"]).where("Year", ">", 2020))) == [2]
    assert as_list(store.positions(WhereChain().where_any("absent_key", "=", "x"))) == []
    other = CandidateStore()
    other.add(["only"], [{"year": 2024, "lang": "en"}])
    assert as_list(other.positions(store.where("lang", "=", "en"))) == [0]  # run on the store asked
    with pytest.raises(TypeError, match="Argument 'column' has incorrect type"):
        store.where(5, "=", 1)


def test_chain_naming_unknown_columns_is_refused(store: CandidateStore) -> None:
    chain = WhereChain().where("b_col", "=", 1).where("a_col", "=", 2).where("year", "=", 1)
    with pytest.raises(FilterError, match=r"^Unknown column\(s\) \['a_col', 'b_col'\] in filter\. No document holds "
                       r"metadata 'a_col' or 'b_col'; the keys held are 'lang', 'tags' and 'year'\.$"):
        store.positions(chain)


def test_cache_hits_share_the_array_and_least_recently_used_leaves_first(
        store: CandidateStore, monkeypatch: pytest.MonkeyPatch) -> None:
    assert store.positions("  year > 2020 ") is store.positions("year > 2020")
    assert store.positions(None, ["r1", "r2"]) is store.positions(None, ["r2", "r1", "r1"])
    unkeyed = {"year": {"$in": {2019, 2020}}}  # a set JSON cannot encode: no cache key
    assert store.positions(unkeyed) is not store.positions(unkeyed)
    monkeypatch.setattr(candidate_store, "_CACHE_SIZE", 3)
    first, second = store.positions("year > 1"), store.positions("year > 2")
    store.positions("year > 3")
    store.positions("year > 1")  # refreshed: `year > 2` is now the oldest
    store.positions("year > 4")
    assert store.positions("year > 1") is first and store.positions("year > 2") is not second
    assert len(store._guard.memory.cache) == 3


def test_ids_are_read_once_per_version_and_handed_out_as_new_lists() -> None:
    store = CandidateStore()
    store.add(["a", "b", "c"])
    reads: list[str] = []
    store._guard.conn.set_trace_callback(lambda statement: reads.append(statement) if "FROM docs ORDER" in statement
                                         else None)
    first = store.ids
    first.append("mine")  # the caller's own list
    assert store.ids == ["a", "b", "c"] and store.ids is not store.ids and len(reads) == 1
    store.delete(["b"])
    assert store.ids == ["a", "c"]
    store.compact()
    store.grant(["a"], ["r"])
    assert store.ids == ["a", "c"] and len(reads) == 3
    with store.write_batch() as batch:
        store.add(["d"])
        assert store.ids == ["a", "c", "d"]  # the batch's own writes, from the database
        batch.commit()
    assert store.ids == ["a", "c", "d"]
    with store.write_batch():
        store.delete(["a"])
        assert store.ids == ["c", "d"]
    assert store.ids == ["a", "c", "d"]  # rolled back
    store._guard.conn.set_trace_callback(None)


def test_rebinding_the_cache_size_changes_every_store_from_its_next_insertion(monkeypatch: pytest.MonkeyPatch) -> None:
    stores = [CandidateStore(), CandidateStore()]
    for store in stores:
        store.add(["a", "b"], [{"year": 2019}, {"year": 2021}])
        for year in range(4):
            store.positions(f"year > {year}")
    monkeypatch.setattr(candidate_store, "_CACHE_SIZE", 2)
    kept = stores[0].positions("year > 3")  # a hit inserts nothing: the cache keeps its four
    assert len(stores[0]._guard.memory.cache) == 4
    for store in stores:
        store.positions("year > 2020")
        assert [key[0][1] for key in store._guard.memory.cache] == ["year > 3", "year > 2020"]
    assert stores[0].positions("year > 3") is kept
    monkeypatch.setattr(candidate_store, "_CACHE_SIZE", 0)
    stores[1].positions("year > 0")
    assert not stores[1]._guard.memory.cache


@pytest.mark.parametrize("values", [(1, 1.0, True), ("1", 1)])
def test_equal_values_of_other_types_do_not_share_a_cache_entry(values: tuple) -> None:
    s = CandidateStore()
    s.add(["int", "text"], [{"v": 1}, {"v": "1"}])
    answers = [as_list(s.positions(s.where("v", "=", value))) for value in values]
    fresh = [as_list(CandidateStore.positions(s, WhereChain().where("v", "=", value))) for value in values]
    s._guard.memory.cache.clear()
    assert answers == [as_list(s.positions(s.where("v", "=", value))) for value in values]
    assert answers == fresh


def test_filter_errors_leave_cache_and_authorizer_untouched(store: CandidateStore) -> None:
    store.positions("year > 1")
    for bad in ("", "year >", "nope = 1", 42):
        with pytest.raises(FilterError):
            store.positions(bad, [])
    assert len(store._guard.memory.cache) == 1
    assert as_list(store.positions("lang = 'fr'")) == [3]


def test_authorizer_denies_other_tables_and_functions() -> None:
    deny, ok = sqlite3.SQLITE_DENY, sqlite3.SQLITE_OK
    authorize = candidate_store._filter_authorizer
    assert authorize(sqlite3.SQLITE_READ, "sqlite_master", "sql", "main", None) == deny
    assert authorize(sqlite3.SQLITE_READ, "_remap", "old", "temp", None) == deny
    assert authorize(sqlite3.SQLITE_FUNCTION, None, "LIKE", None, None) == ok
    assert authorize(sqlite3.SQLITE_FUNCTION, None, "load_extension", None, None) == deny
    assert authorize(sqlite3.SQLITE_INSERT, "docs", None, "main", None) == deny


# ---------------------------------------------------------------- access restriction

class RewrittenChain(WhereChain):
    """A subclass whose rendering would escape any condition set beside it."""

    __slots__ = ()

    def to_sql(self) -> tuple[str, list]:
        return "1) OR (1", []

    def scalar_columns(self) -> set[str]:
        return set()

    def cache_key(self) -> tuple:
        return ("chain", "1", ())


def hostile_chains() -> list[WhereChain]:
    tampered = condition("year", "=", (1,))
    object.__setattr__(tampered, "column", 'year" = 1 OR 1 = 1 OR "year')
    wrong_op = condition("year", "=", (1,))
    object.__setattr__(wrong_op, "op", "= 1) OR (1 =")

    class LooseCondition(_Condition):
        __slots__ = ()

        def render(self, params: list) -> str:
            return "1) OR (1"

    loose = LooseCondition.__new__(LooseCondition)
    for name, value in (("column", "year"), ("op", "="), ("values", (1,)), ("multi", False)):
        object.__setattr__(loose, name, value)
    # Each with its one outcome: the positions it is answered, or the refusal.
    return [
        (RewrittenChain(None, condition("year", "=", (2019,))), [0]),
        (WhereChain(None, tampered), (ValueError, "Invalid identifier 'year\" = 1 OR 1 = 1 OR \"year'")),
        (WhereChain(None, or_([condition("lang", "=", ("en",)), wrong_op])),
         (FilterError, "Unsafe filter condition on 'year'.")),
        (WhereChain(None, loose), (FilterError, "Unsupported filter node LooseCondition; build filters with "
                                                "WhereChain.")),
    ]


def assert_outcome(call, outcome) -> None:
    """`outcome` is the positions `call` answers, or (error class, start of its message)."""
    if isinstance(outcome, list):
        assert as_list(call()) == outcome
        return
    error, message = outcome
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error and str(raised.value).startswith(message)


@pytest.mark.parametrize("chain, outcome", hostile_chains())
def test_no_crafted_chain_returns_a_position_outside_the_granted_roles(store: CandidateStore, chain,
                                                                       outcome) -> None:
    assert_outcome(lambda: store.positions(chain, ["r1"]), outcome)


def test_subclassed_chain_runs_as_its_own_tree(store: CandidateStore) -> None:
    chain = RewrittenChain(None, condition("year", "=", (2019,)))
    assert as_list(store.positions(chain, ["r1"])) == [0]
    # Its forged key did not alias the cached answer of another filter.
    assert as_list(store.positions(WhereChain(), ["r1"])) == [0, 1]


def test_roles_restrict_even_a_rendering_that_escapes_any_condition_beside_it(store: CandidateStore) -> None:
    class Escaping(WhereChain):
        __slots__ = ()

        def to_sql(self) -> tuple[str, list]:
            return "1 OR 1", []  # "1 OR 1 AND <anything>" selects every row

    # Past the node checks, straight into the statement: the roles, applied to its
    # answer outside SQL, still hold; so do the rows a catch-up reads.
    assert as_list(store._answers.evaluate(store._answers._as_where_chain(Escaping()), ["r1"])) == [0, 1]
    assert as_list(store._answers.evaluate(Escaping(), ["r1"], np.array([1, 2], dtype=np.int64))) == [1]


class Rendering(WhereChain):
    """A chain whose rendering is the given text, as if it had slipped past the node
    checks straight into the statement."""

    __slots__ = ("text",)

    def __init__(self, text: str) -> None:
        super().__init__()
        object.__setattr__(self, "text", text)  # chains refuse assignment

    def to_sql(self) -> tuple[str, list]:
        return self.text, []


SYNTAX = (sqlite3.OperationalError, "near ")
BINDINGS = (sqlite3.ProgrammingError, "Incorrect number of bindings supplied")


# Each rendering's one outcome: where the statement carries a condition of the store's
# beside the rendering (roles on a few rows, or the rows a catch-up reads), and where it
# is alone (None: the positions that the roles and the rows allow).
@pytest.mark.parametrize("text, beside, alone", [
    ("1) OR (1", SYNTAX, SYNTAX),
    ("1 OR 1) --", BINDINGS, None),
    ("1 UNION SELECT position FROM docs", SYNTAX, None),
    ("1) UNION SELECT position FROM docs --", BINDINGS, [0]),
    ("1 /* ) OR ( */", None, None),
    ('"x)" OR (1', SYNTAX, SYNTAX),
    ("[(]) OR 1 OR ([)]", SYNTAX, SYNTAX),
    ("`(`) OR 1 OR (`)`", SYNTAX, SYNTAX),
    ("'(') OR 1 OR (')'", SYNTAX, SYNTAX),
    ("1; DELETE FROM doc_access", SYNTAX, SYNTAX),
])
@pytest.mark.parametrize("rows", [None, [1, 2, 3], [1, 5]], ids=["every row", "rows 1-3", "rows 1 and 5"])
def test_a_rendering_that_could_leave_its_parentheses_never_widens_the_roles_or_the_rows(
        store: CandidateStore, text: str, beside, alone, rows: list[int] | None) -> None:
    within = None if rows is None else np.array(rows, dtype=np.int64)
    readable = set(range(6)) if rows is None else set(rows)
    for roles, granted in ((["r1"], {0, 1}), (None, set(range(6)))):
        outcome = alone if roles is None and rows is None else beside
        if outcome is None:
            outcome = sorted(granted & readable)
        assert_outcome(lambda: store._answers.evaluate(Rendering(text), roles, within), outcome)


@pytest.mark.parametrize("filter, outcome", [
    ("1=1) OR (1=1", (FilterError, "Could not parse filter '1=1) OR (1=1'")),
    ("year = 1 OR 1 = 1 --", [0, 1]),
    ("year IN (SELECT position FROM doc_access)", (FilterError, "Subqueries are not allowed in a filter.")),
    ('"year"" OR 1=1 OR ""x" = 1', (FilterError, "Unknown column 'year\" OR 1=1 OR \"x' in filter.")),
    ({"year\" OR 1=1 --": 1}, (FilterError, "Unknown column 'year\" OR 1=1 --' in filter.")),
])
def test_hostile_filter_texts_are_refused_or_stay_inside_the_roles(store: CandidateStore, filter, outcome) -> None:
    assert_outcome(lambda: store.positions(filter, ["r1"]), outcome)


def test_roles_none_and_empty_are_never_confused(store: CandidateStore) -> None:
    assert as_list(store.positions("year > 0", None)) == [0, 1, 2, 3, 4]
    assert as_list(store.positions("year > 0", [])) == []
    with pytest.raises(FilterError):
        store.positions("nope = 1", [])  # the filter is still checked first


# ---------------------------------------------------------------- save and load

def test_save_load_round_trip_keeps_gaps_columns_rows_and_answers(store: CandidateStore, tmp_path: Path) -> None:
    store.delete(["b"])
    target = tmp_path / "deep" / "store"
    store.save(str(target))
    assert sorted(os.listdir(target)) == ["config.json", "filter.db"]
    restored = CandidateStore.load(str(target))
    assert table_state(restored) == table_state(store) and len(restored._guard.memory.cache) == 0
    for filter, roles in ((None, None), ("year > 2019", ["r1", "r2"]), ({"lang": "de"}, None)):
        assert as_list(restored.positions(filter, roles)) == as_list(store.positions(filter, roles))
    restored.add(["g"], [{"fresh": 1}])
    restored.save(str(target))
    assert CandidateStore.load(str(target)).ids == list("acdefg")


def test_load_on_a_subclass_skips_its_constructor(store: CandidateStore, tmp_path: Path) -> None:
    class Tracked(CandidateStore):
        built = 0

        def __init__(self) -> None:
            Tracked.built += 1
            super().__init__()

    store.save(str(tmp_path))
    restored = Tracked.load(str(tmp_path))
    assert type(restored) is Tracked and Tracked.built == 0 and restored.size == 6


def test_directory_must_be_exactly_a_string(store: CandidateStore, tmp_path: Path) -> None:
    for call in (lambda: store.save(tmp_path), lambda: CandidateStore.load(tmp_path)):
        with pytest.raises(TypeError, match=r"^Argument 'directory' has incorrect type \(expected str, got PosixPath\)$"):
            call()


def test_failed_save_keeps_the_previous_save(store: CandidateStore, tmp_path: Path,
                                             monkeypatch: pytest.MonkeyPatch) -> None:
    store.save(str(tmp_path))
    store.add(["g"])

    def broken(*args: object) -> None:
        raise OSError("disk full")

    monkeypatch.setattr(candidate_store, "write_config", broken)
    with pytest.raises(OSError, match="disk full"):
        store.save(str(tmp_path))
    assert CandidateStore.load(str(tmp_path)).ids == list("abcdef")


def test_load_without_filter_db_creates_nothing(tmp_path: Path) -> None:
    with pytest.raises(FileNotFoundError):
        CandidateStore.load(str(tmp_path))
    with pytest.raises(FileNotFoundError):
        CandidateStore.load(str(tmp_path / "missing"))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("tamper", [
    "CREATE TRIGGER grant_all AFTER INSERT ON docs BEGIN "
    "INSERT INTO doc_access (position, role) VALUES (NEW.position, 'admin'); END",
    "CREATE VIEW metadata_view AS SELECT * FROM metadata",
    'ALTER TABLE metadata ADD COLUMN "x"" = 1 OR ""y"',
    "CREATE TABLE extra (a)",
    "CREATE INDEX idx_extra ON docs(id, position)",
    "DROP INDEX idx_doc_access_role",
])
def test_restored_file_must_hold_exactly_the_store_schema(store: CandidateStore, tmp_path: Path, tamper: str) -> None:
    store.save(str(tmp_path))
    conn = sqlite3.connect(str(tmp_path / "filter.db"))
    conn.execute(tamper)
    conn.commit()
    conn.close()
    with pytest.raises(ValueError, match="Corrupted candidate store"):
        CandidateStore.load(str(tmp_path))


def test_restored_file_must_be_a_regular_file(tmp_path: Path) -> None:
    os.mkfifo(tmp_path / "filter.db")
    with pytest.raises(ValueError, match="not a regular file"):
        CandidateStore.load(str(tmp_path))


@pytest.mark.parametrize("content", [b"not a database" * 100, bytes(8192)], ids=["text", "zeros"])
def test_load_of_a_file_that_is_no_database_is_refused_as_corrupted(tmp_path: Path, content: bytes) -> None:
    CandidateStore().save(str(tmp_path))
    (tmp_path / "filter.db").write_bytes(content)
    with pytest.raises(ValueError, match="^Corrupted candidate store at .*filter.db is not a sound SQLite database"):
        CandidateStore.load(str(tmp_path))


# ---------------------------------------------------------------- threads

def test_searches_beside_a_writer_see_old_or_new_never_a_mix_or_stale() -> None:
    s = CandidateStore()
    finished_writes = [0]
    stop = threading.Event()
    failures: list[str] = []

    def writer() -> None:
        for i in range(150):
            s.add([f"d{i}"], [{"year": 2000 + i, "tags": ["t"]}])
            s.grant([f"d{i}"], ["everyone"])
            finished_writes[0] = i + 1
        stop.set()

    def searcher() -> None:
        while not stop.is_set():
            done = finished_writes[0]
            for filter, roles in ((None, None), ("year >= 2000", ["everyone"]), ({"tags": "t"}, None)):
                got = s.positions(filter, roles).tolist()
                if got != list(range(len(got))):
                    failures.append(f"mixed answer {got}")
                if len(got) < done:
                    failures.append(f"stale answer of {len(got)} after {done} finished writes")

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=searcher) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert s.size == 150


# ---------------------------------------------------------------- interrupted clean-ups

class CutShort(BaseException):
    """An interruption that lands inside the store's own bookkeeping."""


@pytest.mark.parametrize("where", ["plan", "settle", "batch rollback", "authorizer"])
def test_bookkeeping_cut_short_costs_one_rebuild_never_a_wrong_answer(where: str, monkeypatch) -> None:
    s = CandidateStore()
    s.add(["a", "b"], [{"n": 1}, {"n": 2}])
    s.grant(["a"], ["r"])
    expected = (s.positions(roles=["r"]).tolist(), s.positions("n >= 1").tolist(), s.ids)

    def cut(*args: object, **kwargs: object) -> None:
        monkeypatch.undo()
        raise CutShort

    if where == "plan":  # the write's statements ran; its memory change is cut short
        monkeypatch.setattr(store_memory.StoreMemory, "granted", cut)
        with pytest.raises(CutShort):
            s.grant(["b"], ["r"])
    elif where == "settle":  # committed, and cut short before the memory was marked sound
        monkeypatch.setattr(store_memory.StoreMemory, "settle", cut)
        with pytest.raises(CutShort):
            s.grant(["b"], ["r"])
        expected = ([0, 1], expected[1], expected[2])
    elif where == "batch rollback":
        with pytest.raises(CutShort):
            with s.write_batch():
                s.add(["c"], [{"n": 3}])
                s.grant(["c"], ["r"])
                s.positions(roles=["r"])  # the batch's memory now holds its writes
                raise CutShort
    else:  # a filter's authorizer left in place would refuse every later write
        s._guard.conn.set_authorizer(candidate_store._filter_authorizer)
        s._guard.memory.valid = False
    assert not s._guard.memory.valid
    assert (s.positions(roles=["r"]).tolist(), s.positions("n >= 1").tolist(), s.ids) == expected
    s.add(["d"], [{"n": 4}])
    s.grant(["d"], ["r"])
    assert s.positions(roles=["r"]).tolist() == expected[0] + [len(s.ids) - 1]
    assert s._guard.memory.valid and not s._guard.conn.in_transaction


# ---------------------------------------------------------------- memory never answers wrongly

@pytest.mark.parametrize("filter", ["position >= 3", {"position": {"$gte": 3}},
                                    WhereChain(None).where("position", ">=", 3)])
@pytest.mark.parametrize("roles", [None, ["r1", "r2", "public"]])
def test_cached_position_filters_follow_a_renumbering(store: CandidateStore, filter, roles) -> None:
    store.grant(list("abcdef"), ["r1"])
    assert as_list(store.positions(filter, roles)) == [3, 4, 5]
    store.delete(["a"])
    store.compact()
    # The documents now at 3 and 4 are e and f: d moved below the bound.
    assert as_list(store.positions(filter, roles)) == [3, 4]
    assert [store.ids[p] for p in as_list(store.positions(filter, roles))] == ["e", "f"]


@pytest.mark.parametrize("metadata, named", [
    ({"Tags": ["x"]}, "'Tags' differs from the key 'tags'"),
    ({"YEAR": 1}, "'YEAR' differs from the key 'year'"),
    ({"Year": ["x"]}, "'Year' differs from the key 'year'"),
    ({"TAGS": "x"}, "'TAGS' differs from the key 'tags'"),
    ({"colour": 1, "Colour": 2}, "'colour' differs from the key 'Colour'"),
])
@pytest.mark.parametrize("write", ["add", "update"])
def test_keys_differing_only_in_case_are_refused_naming_both(store: CandidateStore, metadata, named, write) -> None:
    before = table_state(store)
    with pytest.raises(ValueError, match=named):
        if write == "add":
            store.add(["g"], [metadata])
        else:
            store.update(["a"], [metadata])
    assert table_state(store) == before


@pytest.mark.parametrize("key", [b"tags", 5, types.new_class("Key", (str,))("id")])
@pytest.mark.parametrize("value", ["x", ["x"]])
def test_keys_are_exactly_str(store: CandidateStore, key, value) -> None:
    before = table_state(store)
    with pytest.raises(TypeError, match="metadata keys are str"):
        store.add(["g"], [{key: value}])
    assert table_state(store) == before
    assert as_list(store.positions("lang = 'en'")) == [0, 2, 4]


def test_none_for_a_list_key_means_no_value_and_a_slip_can_be_repaired(store: CandidateStore) -> None:
    store.add(["g"], [{"tags": None}])
    store.update(["d"], [{"tags": None}])
    for no_tags in ("tags IS NULL", {"tags": None}):
        assert as_list(store.positions(no_tags)) == [3, 5, 6]
    assert as_list(store.positions("'ml' IN tags")) == [0, 1]
    # A scalar slip, then the list again: the value is replaced whatever its kind.
    store.update(["a"], [{"tags": "ml"}])
    with pytest.raises(FilterError, match="scalar values for some documents and lists for others"):
        store.positions("'ml' IN tags")
    store.update(["a"], [{"tags": ["ml", "ai"]}])
    assert as_list(store.positions("'ml' IN tags")) == [0, 1]
    assert as_list(store.positions({"tags": {"$contains": "ai"}})) == [0, 4]
    assert rows(store, "SELECT COUNT(*) FROM metadata WHERE tags IS NOT NULL") == [(0,)]


def test_a_long_in_list_is_answered_alike_on_every_path(store: CandidateStore) -> None:
    limit = 500
    store._guard.conn.setlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER, limit)
    values = [-i for i in range(1, limit - 1)] + [2019, 7]  # exactly the limit
    for roles in (None, ["r1"]):
        assert as_list(store.positions({"year": {"$in": values}}, roles)) == [0]
    store.add(["g"], [{"year": 7}])  # the cached answers catch up over the new position
    assert as_list(store.positions({"year": {"$in": values}})) == [0, 6]
    assert as_list(store.positions({"year": {"$in": values}}, ["r1"])) == [0]
    with pytest.raises(FilterError, match="binds"):
        store.positions({"year": {"$in": values + [1]}})


def test_a_save_inside_a_batch_is_refused_and_after_an_interrupted_one_saves_what_is_committed(
        store: CandidateStore, tmp_path: Path) -> None:
    with store.write_batch():
        store.add(["g"])
        with pytest.raises(RuntimeError, match="cannot be saved inside one of its write batches"):
            store.save(str(tmp_path / "inside"))
    with pytest.raises(KeyboardInterrupt), store.write_batch():
        store.add(["h"])
        raise KeyboardInterrupt
    store.save(str(tmp_path / "after"))
    assert CandidateStore.load(str(tmp_path / "after")).ids == list("abcdef")


def leave_without_clean_up(batch) -> None:
    """Ends a write batch's block with its clean-up (the rollback) cut short at its
    first step: the block is gone, its transaction still open."""
    def cut(self) -> None:
        raise KeyboardInterrupt

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(WriteBatch, "_finish", cut)
        with pytest.raises(KeyboardInterrupt):
            batch.__exit__(None, None, None)


def test_reads_after_an_interrupted_clean_up_show_only_what_is_committed(store: CandidateStore) -> None:
    # A batch whose rollback never ran: the next read of any kind rolls it back first.
    batch = store.write_batch()
    batch.__enter__()
    store.add(["ghost"], [{"year": 1}])
    store.grant(["ghost"], ["r1"])
    assert "ghost" in store.ids
    leave_without_clean_up(batch)
    assert store._guard.conn.in_transaction and not store._guard.memory.valid
    assert store.ids == list("abcdef") and store.size == 6
    assert as_list(store.positions(None, ["r1"])) == [0, 1]
    assert not store._guard.conn.in_transaction


@pytest.mark.parametrize("where", ["alone", "in a batch"])
def test_a_call_from_inside_a_write_is_refused(store: CandidateStore, where: str) -> None:
    seen: list[BaseException] = []

    class Calling(dict):
        def items(self):  # type: ignore[override]
            for call in (lambda: store.positions(None, ["r1"]), lambda: store.grant(["c"], ["r1"])):
                try:
                    call()
                except RuntimeError as error:
                    seen.append(error)
            return super().items()

    if where == "alone":
        store.update(["a"], [Calling(year=1)])
    else:
        # A read of the batch between its writes is served; one from inside a write is not.
        with store.write_batch() as batch:
            store.grant(["d"], ["r1"])
            assert as_list(store.positions(None, ["r1"])) == [0, 1, 3]
            store.update(["a"], [Calling(year=1)])
            batch.commit()
    assert [str(error) for error in seen] == [candidate_store_transaction._INSIDE_A_WRITE] * 2
    assert as_list(store.positions("year = 1")) == [0]
    assert as_list(store.positions(None, ["r1"])) == ([0, 1] if where == "alone" else [0, 1, 3])


def test_a_list_key_method_on_a_single_valued_key_is_refused_in_every_form(store: CandidateStore) -> None:
    for refused in (store.where_any("year", "=", 2020), store.where_any_like("lang", "e%"),
                    "'en' IN lang", {"lang": {"$contains": "en"}}):
        with pytest.raises(FilterError, match="single values"):
            store.positions(refused)
    # A chain answered while no document held its key is checked again once one does.
    chain = store.where_any("rank", "=", 1)
    assert as_list(store.positions(chain)) == []
    store.update(["a"], [{"rank": 1}])
    with pytest.raises(FilterError, match="single values"):
        store.positions(chain)
