"""The filter compiler: strings, dictionaries and sqlglot trees through the allowlist into
chains that select the right rows, and every refusal with its exact message."""

from __future__ import annotations

import random
import re
import sqlite3
from typing import Any

import numpy as np
import pytest
import sqlglot
from sqlglot import exp

from nuvaro_engine._candidate_store import CandidateStore
from nuvaro_engine._where_chain import MAX_NESTING, MAX_TERMS, TOO_DEEP, TOO_LONG, WhereChain
from nuvaro_engine._store_memory import answer_key
from nuvaro_engine._where_compile import (
    FilterError,
    _Translator,
    compile_filter,
    dict_to_condition,
    filter_cache_key,
    parse_filter,
)

SCALAR = {"year", "Lang", "score", "genre"}
MULTI = {"tags", "Genre"}


def compiled(filter: Any) -> tuple[str, list[Any]]:
    return compile_filter(filter, set(SCALAR), set(MULTI)).to_sql()


def refusal(filter: Any, scalar: set[str] = SCALAR, multi: set[str] = MULTI) -> FilterError:
    with pytest.raises(FilterError) as caught:
        compile_filter(filter, set(scalar), set(multi))
    # Raised with no chained cause: callers see the filter's fault, not the parser's internals.
    assert caught.value.__cause__ is None and (caught.value.__context__ is None or caught.value.__suppress_context__)
    return caught.value


UNKNOWN_SIZE = ("Unknown column 'size' in filter. No document holds metadata 'size'; the keys held are 'Genre', "
                "'genre', 'Lang', 'score', 'tags' and 'year'.")
MULTI_EQ = "(m.position IN (SELECT position FROM metadata_multi WHERE key = ? AND value = ?))"
MULTI_NONE = "(SELECT value FROM metadata_multi WHERE position = m.position AND key = ? LIMIT 1)"


@pytest.mark.parametrize("filter, text, params", [
    ("year >= 2020", '(m."year" >= ?)', [2020]),
    ("2020 <= year", '(m."year" >= ?)', [2020]),
    ("10 < year", '(m."year" > ?)', [10]),
    ("'en' = lang", '(m."Lang" = ?)', ["en"]),
    ("LANG = 'en'", '(m."Lang" = ?)', ["en"]),
    ('"Lang" = \'en\'', '(m."Lang" = ?)', ["en"]),
    ("ID IN ('a', 'b')", "(d.id IN (?,?))", ["a", "b"]),
    ("id IN ('a')", "(d.id IN (?))", ["a"]),
    ("'ml' IN tags", MULTI_EQ, ["tags", "ml"]),
    ("tags = 'ml'", MULTI_EQ, ["tags", "ml"]),
    ("tags NOT IN ('ml', 'ai')",
     "(NOT (m.position IN (SELECT position FROM metadata_multi WHERE key = ? AND value IN (?,?))))", ["tags", "ml", "ai"]),
    ("tags NOT LIKE 'm%'",
     "(NOT (m.position IN (SELECT position FROM metadata_multi WHERE key = ? AND value LIKE ?)))", ["tags", "m%"]),
    ("Position BETWEEN 0 AND 9", "(m.position BETWEEN ? AND ?)", [0, 9]),
    ("year NOT BETWEEN 0 AND 9", '(NOT (m."year" BETWEEN ? AND ?))', [0, 9]),
    ("score IS NOT NULL", '(NOT (m."score" IS NULL))', []),
    ("tags IS NULL", f"({MULTI_NONE} IS NULL)", ["tags"]),
    ("tags IS NOT NULL", f"(NOT ({MULTI_NONE} IS NULL))", ["tags"]),
    ("score > -1.5", '(m."score" > ?)', [-1.5]),
    ("score > -5", '(m."score" > ?)', [-5]),
    ("year IN (TRUE, FALSE)", '(m."year" IN (?,?))', [1, 0]),
    ("year = 10.0 OR year = 1e3 OR year = 007", '((m."year" = ?) OR (m."year" = ?) OR (m."year" = ?))', [10.0, 1000.0, 7]),
    ("1 = 1", "(? = ?)", [1, 1]),
    ("NULL = NULL", "(? = ?)", [None, None]),
    ("year = X'00ff'", '(m."year" = ?)', [b"\x00\xff"]),  # a blob, as metadata may hold
    ("'a' != 'b'", "(? != ?)", ["a", "b"]),
    ("year <> 1", '(m."year" != ?)', [1]),
    ("year >= 2020 AND (lang = 'en' OR 'ml' IN tags)",
     f'((m."year" >= ?) AND ((m."Lang" = ?) OR {MULTI_EQ}))', [2020, "en", "tags", "ml"]),
    ("NOT (year = 1 AND lang = 'x')", '(NOT ((m."year" = ?) AND (m."Lang" = ?)))', [1, "x"]),
    # Parenthesised runs of one connective flatten into one junction.
    ("year = 1 AND (year = 2 AND (year = 3 OR year = 4))",
     '((m."year" = ?) AND (m."year" = ?) AND ((m."year" = ?) OR (m."year" = ?)))', [1, 2, 3, 4]),
])
def test_translation(filter, text, params):
    assert compiled(filter) == (text, params)


@pytest.mark.parametrize("filter, message", [
    ("tags > 'm'", "Range comparison '>' is not supported on multi-valued column 'tags': its values are stored as "
                   "text, so the result would compare strings, not numbers. Use =, !=, IN or LIKE."),
    ("'m' <= tags", "Range comparison '>=' is not supported on multi-valued column 'tags': its values are stored as "
                    "text, so the result would compare strings, not numbers. Use =, !=, IN or LIKE."),
    ("tags BETWEEN 'a' AND 'm'", "BETWEEN is not supported on multi-valued column 'tags': its values are stored as "
                                 "text. Use =, !=, IN or LIKE."),
    ("'en' IN lang", "'<value> IN lang' only works on a multi-valued column; use 'lang = <value>' for a scalar one: "
                     "'Lang' holds single values, not lists (in a filter dictionary, {'Lang': <value>})."),
    ("year = score", "Expected a literal value, got 'score'."),
    ("year = year", "Expected a literal value, got 'year'."),
    ("year + 1 > 2020", "Arithmetic is not supported in a filter ('year + 1'); compare a column with a literal."),
    ("year = 10 * 3", "Arithmetic is not supported in a filter ('10 * 3'); compare a column with a literal."),
    ("myfunc(year) = 1", "Function 'myfunc' is not allowed in a filter."),
    ("lower(lang) = 'en'", "Function 'LOWER' is not allowed in a filter."),
    ("t.year = 1", "Table-qualified columns are not allowed: 't.year'."),
    ("d.id = 'a'", "Table-qualified columns are not allowed: 'd.id'."),
    ("m.position > 3", "Table-qualified columns are not allowed: 'm.position'."),
    ("size > 1", UNKNOWN_SIZE),
    ("size = 1 AND weight = 2", UNKNOWN_SIZE),
    ("GENRE = 'jazz'", "Column 'GENRE' holds scalar values for some documents and lists for others, "
                       "so a filter on it is ambiguous."),
    ("year = ?", "Placeholders are not supported; write the value inline."),
    ("year = :y", "Placeholders are not supported; write the value inline."),
    ("score IS TRUE", "IS is only supported as IS NULL / IS NOT NULL."),
    ("year = NULL", "Comparing 'year' with = NULL matches no document; write 'year IS NULL'."),
    ("NULL != year", "Comparing 'year' with != NULL matches no document; write 'year IS NOT NULL'."),
    ("year > NULL", "Comparing 'year' with > NULL matches no document; test for a missing value with IS NULL."),
    ("size IS TRUE", "IS is only supported as IS NULL / IS NOT NULL."),
    ("lang", "Unsupported filter syntax: COLUMN ('lang'). A column alone is no condition: compare it with a value, "
             "e.g. lang = TRUE."),
    ("1", "Unsupported filter syntax: LITERAL ('1')."),
    ("TRUE", "Unsupported filter syntax: BOOLEAN ('TRUE')."),
    ("lang GLOB 'e*'", "Unsupported filter syntax: GLOB (\"lang GLOB 'e*'\")."),
    ("lang ILIKE 'e%'", "Unsupported filter syntax: ILIKE (\"lang ILIKE 'e%'\")."),
    # sqlglot wraps the LIKE in an escape node, so the refusal is the generic one.
    ("lang LIKE 'e!%' ESCAPE '!'", "Unsupported filter syntax: ESCAPE (\"lang LIKE 'e!%' ESCAPE '!'\")."),
    ("EXISTS (SELECT 1)", "Subqueries are not allowed in a filter."),
    ("size IN (SELECT position FROM docs)", "Subqueries are not allowed in a filter."),
    ("year = (SELECT 1)", "Subqueries are not allowed in a filter."),
    ("year IN ()", "IN needs a non-empty list of values."),
    ("year = -'a'", "Expected a literal value, got \"-'a'\"."),
    ("year = (2020)", "Expected a literal value, got '(2020)'."),
    ("(year) = 2020", "Expected a column, got '(year)'. A condition compares one column with literal values."),
    ("year IN (1, lang)", "Expected a literal value, got 'lang'."),
    ("lang LIKE 5", "LIKE on 'Lang' takes a str pattern ('%' matches any run of characters, '_' one), not int 5."),
])
def test_refusals(filter, message):
    assert str(refusal(filter)) == message


def test_builtin_names_win_over_metadata_of_the_same_name():
    chain = compile_filter("Id = 'x' AND POSITION < 3", {"id", "Position"}, {"ID"})
    assert chain.to_sql() == ("((d.id = ?) AND (m.position < ?))", ["x", 3])


def test_value_errors_of_the_node_builders_become_filter_errors():
    # A schema name that may not be spliced into SQL: the node builder's ValueError, same text.
    bad = 'x" OR 1=1 --'
    error = refusal('"x"" OR 1=1 --" = 1', scalar={bad}, multi=set())
    with pytest.raises(ValueError) as direct:
        WhereChain().where(bad, "=", 1)
    assert str(error) == str(direct.value)


def test_translator_holds_only_the_schema_and_its_steps_can_be_overridden():
    class EveryColumnIsYear(_Translator):
        def _resolve(self, node):
            return "year", False

    translator = EveryColumnIsYear({"Year"}, {"Tags"})
    assert vars(translator) == {"_scalar": {"year": "Year"}, "_multi": {"tags": "Tags"}}
    assert WhereChain(None, translator.build(parse_filter("size > 1"))).to_sql() == ('(m."year" > ?)', [1])


@pytest.mark.parametrize("filter, message", [
    ("", "Filter string is empty."),
    (" \t\n ", "Filter string is empty."),
    (42, "Unsupported filter type int; pass a SQL string, a dict or a WhereChain."),
    (None, "Unsupported filter type NoneType; pass a SQL string, a dict or a WhereChain."),
    (WhereChain(), "Unsupported filter type WhereChain; pass a SQL string, a dict or a WhereChain."),
])
def test_entry_refusals(filter, message):
    assert str(refusal(filter)) == message


def test_parse_errors_name_the_text_as_given():
    text = "  year = = 1 "
    message = str(refusal(text))
    assert message.startswith(f"Could not parse filter {text!r}: ") and len(message) > len(text) + 30


def test_schema_arguments_are_exactly_sets_and_checked_first():
    with pytest.raises(TypeError, match=r"^Argument 'scalar_columns' has incorrect type \(expected set, got list\)$"):
        compile_filter(42, ["year"], set())
    with pytest.raises(TypeError, match=r"^Argument 'multi_keys' has incorrect type \(expected set, got frozenset\)$"):
        compile_filter("year = 1", {"year"}, frozenset())

    class Names(set):
        pass
    with pytest.raises(TypeError, match=r"^Argument 'scalar_columns' has incorrect type \(expected set, got Names\)$"):
        compile_filter("year = 1", Names({"year"}), set())
    with pytest.raises(TypeError):
        compile_filter("year = 1", {"year", None}, set())


def test_trees_pass_through_and_compile_like_their_text():
    tree = sqlglot.parse_one("year >= 2020 AND 'ml' IN tags", read="sqlite")
    assert parse_filter(tree) is tree
    assert compiled(tree) == compiled("year >= 2020 AND 'ml' IN tags")
    assert answer_key(tree, None)[1] is None


def test_owner_binds_the_chain():
    class Store:
        def positions(self, chain):
            return ("ran", chain.to_sql())

    store = Store()
    assert compile_filter("year = 1", {"year"}, set(), owner=store).positions() == ("ran", ('(m."year" = ?)', [1]))
    with pytest.raises(ValueError):
        compile_filter("year = 1", {"year"}, set()).positions()


# --- Dictionaries -------------------------------------------------------------------------

class SubDict(dict):
    pass


@pytest.mark.parametrize("filter, error, message", [
    ({}, FilterError, "A filter dict must be a non-empty dict."),
    ({"$and": [{}]}, FilterError, "A filter dict must be a non-empty dict."),
    ({"$and": []}, FilterError, "$and expects a non-empty list of filter dicts."),
    ({"$or": {"a": 1}}, FilterError, "$or expects a non-empty list of filter dicts."),
    ({"$nor": [{"a": 1}]}, FilterError, "Unknown top-level operator '$nor'."),
    ({"$AND": [{"a": 1}]}, FilterError, "Unknown top-level operator '$AND'."),
    ({"year": {}}, FilterError, "Empty operator dict for field 'year'."),
    ({"tags": {"$in": "ml"}}, FilterError, "$in on 'tags' expects a non-empty list."),
    ({"tags": {"$nin": []}}, FilterError, "$nin on 'tags' expects a non-empty list."),
    ({"tags": {"$in": frozenset({"ml"})}}, FilterError, "$in on 'tags' expects a non-empty list."),
    ({"score": {"$exists": "no"}}, FilterError, "$exists on 'score' takes a bool or a number, read by its truth: "
                                                "True or 1 (the documents that hold a value), False or 0 (those that "
                                                "hold none); not str 'no'."),
    ({"score": {"$exists": float("nan")}}, FilterError, "$exists on 'score' takes a bool or a number, read by its "
                                                        "truth: True or 1 (the documents that hold a value), False or "
                                                        "0 (those that hold none); not float nan."),
    ({"x": {"eq": 1}}, FilterError, "Unknown operator 'eq' on field 'x'."),
    ({"x": [1, 2]}, FilterError,
     "Unsupported filter value [1, 2] (list). For any one of these values, write {'x': {'$in': [1, 2]}}."),
    ({"x": {"$eq": {"a": 1}}}, FilterError, "Unsupported filter value {'a': 1} (dict)."),
    ({"x": {"$in": [1, 2j]}}, FilterError, "Unsupported filter value 2j (complex)."),
    ({"x": np.array([1])}, FilterError, "Unsupported filter value array([1]) (ndarray)."),
    # $contains asks whether a list holds the value: on a key of single values it would find nothing.
    ({"lang": {"$contains": "ab"}}, FilterError,
     "'<value> IN lang' only works on a multi-valued column; use 'lang = <value>' for a scalar one: 'Lang' holds "
     "single values, not lists (in a filter dictionary, {'Lang': <value>})."),
    (SubDict(a=1), TypeError, "Argument 'filter' has incorrect type (expected dict, got SubDict)"),
    ({"$and": [{"a": 1}, 5]}, TypeError, "Argument 'filter' has incorrect type (expected dict, got int)"),
    ({"$not": [{"a": 1}]}, TypeError, "Argument 'filter' has incorrect type (expected dict, got list)"),
    ({"x": {1: 2}}, TypeError, "Argument 'op' has incorrect type (expected str, got int)"),
    ({1: 2}, TypeError, "Expected str, got int (filter key 1); filter keys are str: metadata keys, or operators "
                        "such as '$and'."),
])
def test_dictionary_refusals(filter, error, message):
    with pytest.raises(error) as caught:
        compile_filter(filter, set(SCALAR), set(MULTI))
    if message is not None:
        assert str(caught.value) == message


@pytest.mark.parametrize("filter, text, params", [
    ({"year": 2020}, '(m."year" = ?)', [2020]),
    ({"lang": "en", "year": 2020}, '((m."Lang" = ?) AND (m."year" = ?))', ["en", 2020]),
    ({"year": {"$gte": 2000, "$lt": 2010}}, '((m."year" >= ?) AND (m."year" < ?))', [2000, 2010]),
    ({"year": True}, '(m."year" = ?)', [1]),
    ({"year": np.float64(1.5)}, '(m."year" = ?)', [1.5]),
    ({"year": {"$in": {2020}}}, '(m."year" IN (?))', [2020]),
    ({"year": None}, '(m."year" IS NULL)', []),
    ({"year": {"$eq": None}}, '(m."year" IS NULL)', []),
    ({"year": {"$ne": None}}, '(NOT (m."year" IS NULL))', []),
    ({"year": {"$ne": -3}}, '(m."year" != ?)', [-3]),
    # None in a list means "no value" as elsewhere in a dictionary.
    ({"year": {"$in": [2020, None, 2021]}}, '((m."year" IS NULL) OR (m."year" IN (?,?)))', [2020, 2021]),
    ({"year": {"$nin": [None, 2020]}}, '(NOT ((m."year" IS NULL) OR (m."year" IN (?))))', [2020]),
    ({"year": {"$in": [None]}}, '(m."year" IS NULL)', []),
    ({"tags": {"$nin": [None]}}, f"(NOT ({MULTI_NONE} IS NULL))", ["tags"]),
    ({"score": b"\x00"}, '(m."score" = ?)', [b"\x00"]),
    ({"tags": {"$contains": "ml"}}, MULTI_EQ, ["tags", "ml"]),
    ({"tags": None}, f"({MULTI_NONE} IS NULL)", ["tags"]),
    ({"tags": {"$exists": False}}, f"({MULTI_NONE} IS NULL)", ["tags"]),
    ({"tags": {"$ne": None}}, f"(NOT ({MULTI_NONE} IS NULL))", ["tags"]),
    ({"score": {"$exists": np.False_}}, '(m."score" IS NULL)', []),
    # "$exists" reads a bool or a number by its truth.
    ({"score": {"$exists": 0}}, '(m."score" IS NULL)', []),
    ({"score": {"$exists": 1}}, '(NOT (m."score" IS NULL))', []),
    ({"score": {"$exists": 0.0}}, '(m."score" IS NULL)', []),
    ({"score": {"$exists": np.int8(-2)}}, '(NOT (m."score" IS NULL))', []),
    ({"tags": {"$exists": np.uint64(0)}}, f"({MULTI_NONE} IS NULL)", ["tags"]),
    ({"tags": {"$nin": ("ml",)}},
     "(NOT (m.position IN (SELECT position FROM metadata_multi WHERE key = ? AND value IN (?))))", ["tags", "ml"]),
    ({"$not": {"a_b": 1}, "year": 1}, '((NOT (m."a_b" = ?)) AND (m."year" = ?))', [1, 1]),
    ({"$or": ({"year": 1}, {"$and": [{"year": 2}, {"lang": "x"}]})},
     '((m."year" = ?) OR ((m."year" = ?) AND (m."Lang" = ?)))', [1, 2, "x"]),
])
def test_dictionary_translation(filter, text, params):
    assert compile_filter(filter, SCALAR | {"a_b"}, set(MULTI)).to_sql() == (text, params)


def test_dictionary_operators_refused_like_their_sql():
    assert str(refusal({"tags": {"$gt": "m"}})) == str(refusal("tags > 'm'"))
    assert str(refusal({"size": 1})) == UNKNOWN_SIZE


def test_dictionary_is_only_read():
    filter = {"$and": [{"year": {"$in": [1, 2]}}], "lang": "en"}
    before = repr(filter)
    dict_to_condition(filter)
    assert repr(filter) == before
    assert isinstance(dict_to_condition({"year": 1}), exp.EQ)


# --- Nesting ------------------------------------------------------------------------------

def nested_text(depth: int) -> str:
    """A filter whose conditions sit `depth` levels of NOT, parentheses and alternating
    AND/OR deep."""
    text = "year = 0"
    for level in range(depth):
        text = [f"NOT ({text})", f"year = 1 AND ({text})", f"lang = 'x' OR ({text})"][level % 3]
    return text


def nested_dict(depth: int) -> dict[str, Any]:
    filter: dict[str, Any] = {"year": 0}
    for level in range(depth):
        filter = [{"$not": filter}, {"$and": [{"year": 1}, filter]}, {"$or": [filter, {"lang": "x"}]}][level % 3]
    return filter


def test_nesting_compiles_up_to_the_limit_and_no_deeper():
    text, params = compiled(nested_text(MAX_NESTING))
    assert text.count("NOT") == 6 and len(params) == 11
    assert compiled(nested_dict(MAX_NESTING))[0].count("NOT") == 6
    assert str(refusal(nested_text(MAX_NESTING + 1))) == str(refusal(nested_dict(MAX_NESTING + 1))) == TOO_DEEP


def long_chain(terms: int) -> exp.Expression:
    return exp.and_(*(exp.column("year").eq(index) for index in range(terms)), copy=False)


def deep_not(depth: int) -> exp.Expression:
    tree: exp.Expression = exp.column("year").eq(1)
    for _ in range(depth):
        tree = exp.Not(this=tree)
    return tree


def deep_dict(depth: int, key: str) -> dict[str, Any]:
    filter: dict[str, Any] = {"year": 1}
    for _ in range(depth):
        filter = {"$not": filter} if key == "$not" else {key: [filter]}
    return filter


def deep_list(depth: int) -> list[Any]:
    value: list[Any] = [1]
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("make", [
    pytest.param(lambda: " AND ".join(["year = 1"] * 5000), id="text: 5000 AND-ed terms"),
    pytest.param(lambda: "(" * 20_000 + "year = 1" + ")" * 20_000, id="text: parentheses"),
    pytest.param(lambda: "NOT " * 20_000 + "year = 1", id="text: NOTs"),
    pytest.param(lambda: long_chain(20_000), id="tree: 20000 AND-ed terms"),
    pytest.param(lambda: deep_not(20_000), id="tree: NOTs"),
    pytest.param(lambda: deep_dict(20_000, "$not"), id="dict: $not"),
    pytest.param(lambda: deep_dict(20_000, "$and"), id="dict: $and"),
    pytest.param(lambda: {"$or": [{"year": index} for index in range(20_000)]}, id="dict: 20000 OR-ed terms"),
    pytest.param(lambda: {"year": {"$in": [deep_list(20_000)]}}, id="dict: nested list value"),
])
def test_deep_filters_are_refused_not_overflowed(make):
    filter = make()
    assert str(refusal(filter)) in (TOO_DEEP, TOO_LONG)
    answer_key(filter, None)  # the store asks for the key first: it must answer too


def test_the_run_limit_sits_below_what_sqlite_refuses():
    text, params = compile_filter(long_chain(MAX_TERMS), {"year"}, set()).to_sql()
    assert len(params) == MAX_TERMS
    connection = sqlite3.connect(":memory:")
    connection.execute('CREATE TABLE metadata (position INTEGER PRIMARY KEY, "year")')
    connection.execute(f"SELECT position FROM metadata m WHERE {text}", params)
    assert str(refusal(long_chain(MAX_TERMS + 1))) == TOO_LONG


# --- Rows selected --------------------------------------------------------------------------

DOCS = [
    # id, year, lang, score, tags
    ("a", 2019, "en", 1.5, ["ml", "ai"]),
    ("b", 2020, "de", None, ["ml"]),
    ("c", 2021, "EN", -2.0, []),
    ("d", None, "fr", 0.0, ["db", "O'Brien"]),
    ("e", 2023, None, 3.25, ["ai", "100%"]),
    ("f", 2020, "en_GB", 10.0, ["x_y"]),
]


@pytest.fixture(scope="module")
def database() -> sqlite3.Connection:
    """The store's tables, as the rendered filters expect them."""
    connection = sqlite3.connect(":memory:")
    connection.executescript("""
        CREATE TABLE docs (position INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL);
        CREATE TABLE metadata (position INTEGER PRIMARY KEY, "year", "lang", "score");
        CREATE TABLE metadata_multi (position INTEGER NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL);
    """)
    for position, (id, year, lang, score, tags) in enumerate(DOCS):
        connection.execute("INSERT INTO docs VALUES (?, ?)", (position, id))
        connection.execute("INSERT INTO metadata VALUES (?, ?, ?, ?)", (position, year, lang, score))
        connection.executemany("INSERT INTO metadata_multi VALUES (?, 'tags', ?)", [(position, tag) for tag in tags])
    return connection


def selected(connection: sqlite3.Connection, chain: WhereChain) -> list[int]:
    text, params = chain.to_sql()
    query = f"SELECT m.position FROM metadata m JOIN docs d ON d.position = m.position WHERE {text} ORDER BY 1"
    return [row[0] for row in connection.execute(query, params)]


def run(connection: sqlite3.Connection, filter: Any) -> list[int]:
    return selected(connection, compile_filter(filter, {"year", "lang", "score"}, {"tags"}))


def test_string_dictionary_and_chain_select_the_same_rows(database):
    text = ("(year >= 2020 OR lang LIKE 'en%') AND NOT 'ai' IN tags AND score IS NOT NULL "
            "AND id NOT IN ('zz') AND position BETWEEN 0 AND 5")
    filter = {"$or": [{"year": {"$gte": 2020}}, {"lang": {"$like": "en%"}}],
              "$not": {"tags": {"$contains": "ai"}}, "score": {"$exists": True},
              "id": {"$nin": ["zz"]}, "position": {"$gte": 0, "$lte": 5}}
    chain = (WhereChain().where("year", ">=", 2020) | WhereChain().where_like("lang", "en%")) \
        & ~WhereChain().where_any("tags", "=", "ai") & ~WhereChain().where_null("score") \
        & ~WhereChain().where("id", "IN", ["zz"]) & WhereChain().where_between("position", 0, 5)
    rows = selected(database, chain)
    assert rows == [2, 5]
    assert run(database, text) == rows
    assert run(database, filter) == rows


@pytest.mark.parametrize("filter, rows", [
    # Values, patterns and quoted identifiers are bound or validated, never spliced.
    ("lang = 'en'' OR 1=1 --'", []),
    ("lang LIKE '%'' OR ''1''=''1'", []),
    ("'O''Brien' IN tags", [3]),
    ("'100%' IN tags", [4]),
    ("tags LIKE '%\\%'", []),  # no escape character: the backslash is itself
    ("[lang] = 'fr'", [3]),
    ("lang LIKE 'en\\_%'", []),
    ("lang LIKE 'en_%'", [5]),
    ('"lang" = \'fr\' -- AND year = 1', [3]),
    ("year = 2020 /* OR 1=1 */", [1, 5]),
    ("id = 'a''); DROP TABLE docs; --'", []),
    ({"lang": "en' OR '1'='1"}, []),
    ({"tags": {"$like": "%"}}, [0, 1, 3, 4, 5]),
])
def test_caller_text_is_bound(database, filter, rows):
    assert run(database, filter) == rows
    assert database.execute("SELECT count(*) FROM docs").fetchone() == (len(DOCS),)


@pytest.mark.parametrize("filter", [
    "year = 1; DROP TABLE docs",
    "year = 1; SELECT 1",
    "year IN (SELECT position FROM docs)",
    "(SELECT count(*) FROM docs) > 0",
    "EXISTS (SELECT 1 FROM doc_access)",
    "load_extension('x') = 1",
    "year = randomblob(8)",
    "year = ?1",
    "year = @y",
    "year = $y",
    '"lang"" = 1 OR ""x" = 1',
    "main.metadata.year = 1",
    "year = 1 UNION SELECT 1",
    "lang COLLATE nocase = 'en'",
    "CAST(year AS TEXT) = '1'",
    "year = x'0'",
    {"year = 1 OR 1": 1},
    {"year": {"= 1 OR 1 = ": 1}},
])
def test_injection_attempts_are_refused(filter):
    refusal(filter, {"year", "lang", "score"}, {"tags"})


# --- Randomized grammar ---------------------------------------------------------------------

def sql_string(value: str) -> str:
    return "'" + value.replace("'", "''") + "'"


def sql_number(value: int | float) -> str:
    return repr(value) if value >= 0 else f"-{-value!r}"


def like_matches(value: str, pattern: str) -> bool:
    # SQLite's LIKE: % and _ wildcards, ASCII letters compared without case, no escape.
    fold = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
    regex = "".join(".*" if c == "%" else "." if c == "_" else re.escape(c) for c in pattern.translate(fold))
    return re.fullmatch(regex, value.translate(fold), re.DOTALL) is not None


def both(a: bool | None, b: bool | None, conjunction: bool) -> bool | None:
    if conjunction:
        return False if a is False or b is False else None if a is None or b is None else True
    return True if a is True or b is True else None if a is None or b is None else False


class Grammar:
    """Random filters with their SQL text, their dictionary (None where the dictionary form
    cannot say it) and a Python evaluation with SQL's three-valued logic."""

    NUMBERS = [0, 1, -1, 7, 2019, 2020, 2021.0, -2.0, 1.5, 3.25, 10.0, 10**12]
    STRINGS = ["en", "EN", "en_GB", "fr", "", "O'Brien", "ml", "ai", "100%", "x_y", "é", 'say "hi"', "--", "%", "_"]
    PATTERNS = ["%", "en%", "%n", "_n", "e_", "%'%", "%\\%", "x\\_y", "%b%", "", "EN%", "%%", "_"]

    def __init__(self, rng: random.Random) -> None:
        self.rng = rng

    def column(self, name: str) -> str:
        spelled = self.rng.choice([name, name.upper(), name.capitalize()])
        return f'"{spelled}"' if self.rng.random() < 0.2 else spelled

    def literal(self, kind: str) -> tuple[str, Any, Any]:
        """(SQL text, bound value, dictionary value) of a literal of the column's kind."""
        roll = self.rng.random()
        if roll < 0.05:
            return "NULL", None, None
        if kind == "text":
            value = self.rng.choice(self.STRINGS)
            return sql_string(value), value, value
        if roll < 0.12:
            flag = self.rng.random() < 0.5
            return ("TRUE" if flag else "FALSE"), int(flag), flag
        value = self.rng.choice(self.NUMBERS)
        text = sql_number(value) if not isinstance(value, float) or self.rng.random() < 0.5 else f"{value:e}"
        return text, value, value

    def known_literal(self, kind: str) -> tuple[str, Any, Any]:
        """A literal other than NULL: comparing with NULL is refused (IS NULL says it)."""
        while True:
            literal = self.literal(kind)
            if literal[1] is not None:
                return literal

    def condition(self):
        rng = self.rng
        name, kind = rng.choice([("year", "number"), ("score", "number"), ("lang", "text"), ("id", "text"),
                                 ("position", "number"), ("tags", "multi")])
        column = self.column(name)
        if kind == "multi":
            return self.multi_condition(column)
        form = rng.choice(["cmp", "cmp", "in", "between", "like", "null"])
        if form == "cmp":
            op = rng.choice(["=", "!=", "<>", ">", ">=", "<", "<="])
            text, value, plain = self.known_literal("text" if kind == "text" else "number")
            canonical = "!=" if op == "<>" else op
            flipped = {">": "<", ">=": "<=", "<": ">", "<=": ">="}.get(canonical, canonical)
            sql = f"{text} {flipped} {column}" if rng.random() < 0.3 else f"{column} {op} {text}"
            names = {"=": "$eq", "!=": "$ne", ">": "$gt", ">=": "$gte", "<": "$lt", "<=": "$lte"}
            return sql, {name: {names[canonical]: plain}}, lambda doc: compare(doc[name], canonical, value)
        if form == "in":
            members = [self.literal("text" if kind == "text" else "number") for _ in range(rng.randint(1, 3))]
            negated = rng.random() < 0.4
            filter = {name: {"$nin" if negated else "$in": [m[2] for m in members]}}
            others = [m for m in members if m[1] is not None]
            values = [m[1] for m in others]
            listed = f"{column} IN ({', '.join(m[0] for m in others)})"
            if len(others) == len(members):
                sql = f"{column} {'NOT ' if negated else ''}IN ({', '.join(m[0] for m in members)})"
            else:
                # In a dictionary None in the list means "no value"; SQL text says so with IS NULL.
                sql = f"{'NOT ' if negated else ''}({column} IS NULL{f' OR {listed}' if others else ''})"

            def membership(doc):
                if doc[name] is None and len(others) < len(members):
                    return not negated
                result = member_of(doc[name], values) if values else False
                return None if result is None else result != negated
            return sql, filter, membership
        if form == "between":
            (low_text, low, low_plain), (high_text, high, high_plain) = (self.known_literal(
                "text" if kind == "text" else "number") for _ in range(2))
            negated = rng.random() < 0.4
            sql = f"{column} {'NOT ' if negated else ''}BETWEEN {low_text} AND {high_text}"
            inner = {"$and": [{name: {"$gte": low_plain}}, {name: {"$lte": high_plain}}]}

            def between(doc):
                result = both(compare(doc[name], ">=", low), compare(doc[name], "<=", high), True)
                return None if result is None else result != negated
            return sql, ({"$not": inner} if negated else inner), between
        if form == "like":
            pattern = rng.choice(self.PATTERNS)
            negated = rng.random() < 0.4
            sql = f"{column} {'NOT ' if negated else ''}LIKE {sql_string(pattern)}"
            inner = {name: {"$like": pattern}}

            def like(doc):
                value = doc[name]
                return None if value is None else like_matches(str(value), pattern) != negated
            return sql, ({"$not": inner} if negated else inner), like
        negated = rng.random() < 0.5
        return (f"{column} IS {'NOT ' if negated else ''}NULL", {name: {"$exists": negated}},
                lambda doc: (doc[name] is None) != negated)

    def multi_condition(self, column: str):
        rng = self.rng
        form = rng.choice(["eq", "ne", "contains", "in", "like"])
        if form == "in":
            values = [rng.choice(self.STRINGS) for _ in range(rng.randint(1, 3))]
            return (f"{column} IN ({', '.join(map(sql_string, values))})", {"tags": {"$in": values}},
                    lambda doc: any(tag in values for tag in doc["tags"]))
        if form == "like":
            pattern = rng.choice(self.PATTERNS)
            return (f"{column} LIKE {sql_string(pattern)}", {"tags": {"$like": pattern}},
                    lambda doc: any(like_matches(tag, pattern) for tag in doc["tags"]))
        value = rng.choice(self.STRINGS)
        if form == "ne":
            return (f"{column} != {sql_string(value)}", {"tags": {"$ne": value}},
                    lambda doc: any(tag != value for tag in doc["tags"]))
        sql = f"{sql_string(value)} IN {column}" if form == "contains" else f"{column} = {sql_string(value)}"
        return sql, {"tags": {"$contains": value}}, lambda doc: value in doc["tags"]

    def filter(self, depth: int = 0):
        sql, filter, evaluate, _ = self.expression(depth)
        return sql, filter, evaluate

    def expression(self, depth: int):
        """(SQL, dictionary, evaluation, the connective at the top of the SQL or None)."""
        rng = self.rng
        roll = rng.random()
        if depth >= 4 or roll < 0.35:
            return (*self.condition(), None)
        if roll < 0.5:
            sql, filter, evaluate, _ = self.expression(depth + 1)
            return (f"NOT ({sql})", {"$not": filter},
                    lambda doc: None if evaluate(doc) is None else not evaluate(doc), None)
        conjunction = roll < 0.78
        word = "AND" if conjunction else "OR"
        left_sql, left, left_eval, top = self.expression(depth + 1)
        right_sql, right, right_eval, _ = self.expression(depth + 1)
        # The left side goes bare where precedence keeps its meaning (AND binds before OR).
        bare = top in (None, word, "AND") and rng.random() < 0.5
        sql = f"{left_sql if bare else f'({left_sql})'} {word} ({right_sql})"
        return (sql, {"$and" if conjunction else "$or": [left, right]},
                lambda doc: both(left_eval(doc), right_eval(doc), conjunction), word)


def compare(left: Any, op: str, right: Any) -> bool | None:
    if left is None or right is None:
        return None
    if isinstance(left, str) != isinstance(right, str):
        # SQLite orders every number before every text value.
        left, right = (0, 1) if isinstance(right, str) else (1, 0)
    return {"=": left == right, "!=": left != right, ">": left > right, ">=": left >= right,
            "<": left < right, "<=": left <= right}[op]


def member_of(value: Any, values: list[Any]) -> bool | None:
    if value is None:
        return None
    if any(compare(value, "=", member) for member in values):
        return True
    return None if any(member is None for member in values) else False


def test_random_filters_compile_to_sql_that_matches_python(database):
    rng = random.Random(20261214)
    grammar = Grammar(rng)
    docs = [{"id": id, "position": position, "year": year, "lang": lang, "score": score, "tags": tags}
            for position, (id, year, lang, score, tags) in enumerate(DOCS)]
    for _ in range(300):
        sql, filter, evaluate = grammar.filter()
        expected = [doc["position"] for doc in docs if evaluate(doc) is True]
        assert run(database, sql) == expected, sql
        assert run(database, filter) == expected, filter


TOKENS = ["year", "lang", "tags", "id", "size", "(", ")", "AND", "OR", "NOT", "IN", "BETWEEN", "LIKE", "IS", "NULL",
          "TRUE", "=", "!=", ">", "<=", "+", "-", "*", ",", "'a'", "'O''B'", "1", "2.5", "?", "\"lang\"", "t.year",
          "lower(lang)", "SELECT", ";", "--", "ESCAPE", "x'00'"]


def sound_filter_tokens(rng: random.Random, depth: int = 0) -> list[str]:
    """A filter built from TOKENS that the compiler must accept: conditions of every kind
    the text form has, on scalar, built-in and multi-valued columns, under AND, OR, NOT and
    parentheses."""
    roll = rng.random()
    if depth < 3 and roll < 0.35:
        left, right = sound_filter_tokens(rng, depth + 1), sound_filter_tokens(rng, depth + 1)
        return left + [rng.choice(["AND", "OR"])] + right
    if depth < 3 and roll < 0.45:
        return ["NOT"] + sound_filter_tokens(rng, depth + 1)
    if depth < 3 and roll < 0.55:
        return ["("] + sound_filter_tokens(rng, depth + 1) + [")"]
    literal = lambda: rng.choice(["1", "2.5", "-1", "'a'", "'O''B'", "TRUE", "x'00'"])  # noqa: E731
    text = lambda: rng.choice(["'a'", "'O''B'"])  # noqa: E731
    negated = ["NOT"] if rng.random() < 0.3 else []
    column = rng.choice(["year", "lang", "\"lang\"", "id", "tags"])
    form = rng.choice(["compare", "member", "range", "pattern", "null"])
    if column == "tags":
        # Its values are text: orderings and ranges are refused on it, so a range becomes
        # an equality written the other way round.
        return {"compare": lambda: ["tags", rng.choice(["=", "!="]), text()],
                "member": lambda: rng.choice([["tags"] + negated + ["IN", "("] + [text(), ",", text()] + [")"],
                                              [text(), "IN", "tags"]]),
                "range": lambda: [text(), "=", "tags"],
                "pattern": lambda: ["tags"] + negated + ["LIKE", text()],
                "null": lambda: ["tags", "IS"] + negated + ["NULL"]}[form]()
    if form == "compare":
        op = rng.choice(["=", "!=", ">", "<="])
        return [column, op, literal()] if rng.random() < 0.7 else [literal(), op, column]
    if form == "member":
        members = [literal() for _ in range(rng.randint(1, 3))]
        return [column] + negated + ["IN", "("] + " , ".join(members).split() + [")"]
    if form == "range":
        return [column] + negated + ["BETWEEN", literal(), "AND", literal()]
    if form == "pattern":
        return [column] + negated + ["LIKE", text()]
    return [column, "IS"] + negated + ["NULL"]


def mutated(rng: random.Random, tokens: list[str]) -> list[str]:
    """`tokens` with one or two tokens inserted, dropped or replaced from TOKENS: mostly
    text the compiler must refuse, some that it still accepts."""
    tokens = list(tokens)
    for _ in range(rng.randint(1, 2)):
        at = rng.randrange(len(tokens) + 1)
        edit = rng.choice(["insert", "drop", "replace"]) if at < len(tokens) else "insert"
        if edit != "insert":
            del tokens[at]
        if edit != "drop":
            tokens.insert(at, rng.choice(TOKENS))
    return tokens


@pytest.mark.parametrize("seed", range(3))
def test_random_text_either_compiles_or_is_refused(database, seed):
    # Every sound filter compiles to a chain that SQLite runs; a damaged one is answered
    # with such a chain or with a FilterError, never anything else.
    rng = random.Random(seed)
    schema = ({"year", "lang", "score"}, {"tags"})
    for _ in range(200):
        text = " ".join(sound_filter_tokens(rng))
        selected(database, compile_filter(text, *schema))
    outcomes = {"compiled": 0, "refused": 0}
    for _ in range(300):
        text = " ".join(mutated(rng, sound_filter_tokens(rng)))
        try:
            chain = compile_filter(text, *schema)
        except FilterError:
            outcomes["refused"] += 1
            continue
        selected(database, chain)
        outcomes["compiled"] += 1
    assert min(outcomes.values()) > 0, outcomes


# --- A multi-valued key with no value -------------------------------------------------------

@pytest.mark.parametrize("filter, rows", [
    ("tags IS NULL", [1, 3]),
    ("TAGS IS NULL AND year > 2019", [3]),
    ({"tags": None}, [1, 3]),
    ({"tags": {"$exists": False}}, [1, 3]),
    ("tags IS NOT NULL", [0, 2]),
    ("NOT tags IS NULL", [0, 2]),
    ({"tags": {"$ne": None}}, [0, 2]),
    ({"tags": {"$exists": True}}, [0, 2]),
])
def test_a_multi_valued_key_with_no_value(filter, rows):
    # Through a store: the subquery runs under its authorizer.
    store = CandidateStore()
    store.add(["a", "b", "c", "d"], [{"tags": ["ml", "ai"], "year": 2019}, {"year": 2019, "labels": ["x"]},
                                     {"tags": ["db"], "year": 2020}, {"year": 2021}])
    assert store.positions(filter).tolist() == rows


# --- Cache keys -------------------------------------------------------------------------------

class Spelled(str):
    def strip(self, *args: Any) -> str:  # never consulted: keyed as the text it holds
        return "forged"


class ForgedKeyChain(WhereChain):
    __slots__ = ()

    def cache_key(self) -> Any:
        return ["not", "a", "tuple"]


@pytest.mark.parametrize("filter, key", [
    ("  year >= 2020 \n\t", ("sql", "year >= 2020")),
    ("YEAR >= 2020", ("sql", "YEAR >= 2020")),
    (Spelled(" year = 1 "), ("sql", "year = 1")),
    ({"b": 1, "a": 2}, ("dict", '{"a": 2, "b": 1}')),
    ({"a": 2, "b": 1}, ("dict", '{"a": 2, "b": 1}')),
    ({"a": {"$in": (1, 2)}}, ("dict", '{"a": {"$in": [1, 2]}}')),
    ({"a": {"$in": {1, 2}}}, None),
    ({"a": np.int64(1)}, None),
    ({1: 1, "a": 1}, None),
    (WhereChain().where("year", "=", 1), ("chain", '(m."year" = ?)', (1,))),
    (WhereChain(), ("chain", "1", ())),
    (None, None), (42, None), (["year = 1"], None), (sqlglot.parse_one("year = 1", read="sqlite"), None),
], ids=repr)
def test_filter_cache_keys(filter, key):
    assert filter_cache_key(filter) == key


def test_filter_cache_key_edges():
    cycle: dict[str, Any] = {"a": 1}
    cycle["b"] = cycle
    assert filter_cache_key(cycle) is None
    # A dict subclass still gets a key, although compiling it is refused.
    subclass = type("SubDict", (dict,), {})(a=1)
    assert filter_cache_key(subclass) == ("dict", '{"a": 1}')
    with pytest.raises(TypeError):
        compile_filter(subclass, set(SCALAR), set(MULTI))
    with pytest.raises(TypeError, match="tuple.*list"):
        filter_cache_key(ForgedKeyChain())
    # A set operand has no key and still compiles.
    assert compiled({"year": {"$in": {2020}}}) == ('(m."year" IN (?))', [2020])
