"""SQL statement builders and the identifier check."""

from __future__ import annotations

import sqlite3

import pytest

from nuvaro_engine._sql import SQL_CHUNK, AddColumn, Query, Update, chunks, validate_identifier


@pytest.mark.parametrize("make, text, params", [
    (lambda: Query("docs"), "SELECT * FROM docs", []),
    (lambda: Query("docs", ""), "SELECT * FROM docs", []),
    (lambda: Query("docs").select("id", "position").where_in("id", ["a", "b"]),
     "SELECT id, position FROM docs WHERE id IN (?,?)", ["a", "b"]),
    (lambda: Query("doc_access").select("DISTINCT position").where_in("role", []).order_by("position"),
     "SELECT DISTINCT position FROM doc_access WHERE role IN () ORDER BY position", []),
    (lambda: Query("metadata", "m").select("m.position").where("m.color = ?", "red")
     .join("docs d", "d.position = m.position").order_by("m.position"),
     "SELECT m.position FROM metadata m JOIN docs d ON d.position = m.position WHERE m.color = ? "
     "ORDER BY m.position", ["red"]),
    (lambda: Query("t").limit(10).where("a = ? OR b = ?", 1, 2).where_in("c", [3]),
     "SELECT * FROM t WHERE a = ? OR b = ? AND c IN (?) LIMIT ?", [1, 2, 3, 10]),
    (lambda: Query("t").select().group_by("x").order_by("y DESC", "x"),
     "SELECT  FROM t GROUP BY x ORDER BY y DESC, x", []),
    (lambda: Query("t").where("a = ?", [1, 2]).where_in("b", [4]).where("c = ?", 5).limit(0),
     "SELECT * FROM t WHERE a = ? AND b IN (?) AND c = ? LIMIT ?", [[1, 2], 4, 5, 0]),
    (lambda: Query("t").select("a").select("b").limit(3).limit(2.9),
     "SELECT b FROM t LIMIT ?", [2]),
    (lambda: Update("metadata").set(color="red", size=3).where("position = ?", 7),
     "UPDATE metadata SET color = ?, size = ? WHERE position = ?", ["red", 3, 7]),
    (lambda: Update("metadata").set(**{"b": 1, "a": 2}),
     "UPDATE metadata SET b = ?, a = ?", [1, 2]),
    (lambda: Update("t"), "UPDATE t SET ", []),
])
def test_built_text_and_parameters(make, text, params):
    assert make().build() == (text, params)


def test_add_column_text():
    assert AddColumn("metadata", "category").build() == "ALTER TABLE metadata ADD COLUMN category"


def test_building_changes_nothing_and_hands_out_the_right_lists():
    query = Query("t").where("a = ?", 1).limit(5)
    first, second = query.build(), query.build()
    assert first == second and first[1] is not second[1]
    assert query._params == [1]
    update = Update("t").set(a=1)
    assert update.build()[1] is update.build()[1] is update._params


def test_a_non_text_expression_fails_at_build():
    query = Query("t").select("a", 1)
    with pytest.raises(TypeError):
        query.build()


@pytest.mark.parametrize("call, message", [
    (lambda: Query(None), "Argument 'table' has incorrect type (expected str, got NoneType)"),
    (lambda: Query("t", 5), "Argument 'alias' has incorrect type (expected str, got int)"),
    (lambda: Query("t").where_in("id", ("a",)), "Argument 'values' has incorrect type (expected list, got tuple)"),
    (lambda: Query("t").where(1), "Argument 'condition' has incorrect type (expected str, got int)"),
    (lambda: Query("t").join("d", None), "Argument 'on' has incorrect type (expected str, got NoneType)"),
    (lambda: Query("t").limit(None), "Argument 'n' has incorrect type (expected int, got NoneType)"),
    (lambda: Query("t").limit("3"), "Argument 'n' has incorrect type (expected int, got str)"),
    (lambda: Update("t").where(b"x"), "Argument 'condition' has incorrect type (expected str, got bytes)"),
    (lambda: AddColumn("t", None), "Argument 'column' has incorrect type (expected str, got NoneType)"),
    (lambda: chunks((1,), 2), "Argument 'seq' has incorrect type (expected list, got tuple)"),
    (lambda: chunks((1,), None), "Argument 'size' has incorrect type (expected int, got NoneType)"),
    (lambda: validate_identifier(None), "Argument 'name' has incorrect type (expected str, got NoneType)"),
])
def test_argument_type_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_chunks_cut_lazily():
    assert SQL_CHUNK == 500
    assert [len(c) for c in chunks(list(range(1001)), SQL_CHUNK)] == [500, 500, 1]
    assert list(chunks([], 3)) == [] and list(chunks([1, 2], -1)) == []
    assert list(chunks([1, 2, 3], 2.9)) == [[1, 2], [3]]
    zero = chunks([1], 0)  # refused only when the first slice is asked for
    with pytest.raises(ValueError):
        next(zero)
    values = [1, 2]
    late = chunks(values, 2)
    values.append(3)
    assert list(late) == [[1, 2], [3]]


@pytest.mark.parametrize("name", ["_", "a", "A1", "doc_id"])
def test_valid_identifiers_pass(name):
    assert validate_identifier(name) is None


@pytest.mark.parametrize("name", ["", "1a", "a-b", "a b", "a.b", "caf\u00e9", "a\n", "a\nb", 'a"', "a;"])
def test_invalid_identifiers_are_refused(name):
    with pytest.raises(ValueError) as info:
        validate_identifier(name)
    assert str(info.value) == f"Invalid identifier {name!r}: must match ^[A-Za-z_][A-Za-z0-9_]*$."


def test_values_stay_bound_when_run():
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE docs (position INTEGER, id TEXT)")
    conn.executemany("INSERT INTO docs VALUES (?, ?)", [(0, "a"), (1, "b'); DROP TABLE docs; --"), (2, "c")])
    validate_identifier("color")
    conn.execute(AddColumn("docs", "color").build())
    conn.execute(*Update("docs").set(color="x' OR 1=1 --").where("position = ?", 2).build())
    text, params = (Query("docs").select("position", "color").where_in("id", ["b'); DROP TABLE docs; --", "c"])
                    .order_by("position").build())
    assert conn.execute(text, params).fetchall() == [(1, None), (2, "x' OR 1=1 --")]
