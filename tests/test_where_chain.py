"""Filter condition nodes and the fluent filter chain: rendering, combination, refusals,
and the rendered SQL run against a small SQLite copy of the store's tables."""

from __future__ import annotations

import sqlite3

import numpy as np
import pytest

from nuvaro_engine._candidate_store import CandidateStore
from nuvaro_engine._where_chain import (
    _CHAIN_OPS,
    BUILTIN_COLUMNS,
    COMPARISON_OPS,
    MAX_TERMS,
    WhereChain,
    _And,
    _Condition,
    _Constant,
    _Node,
    _Not,
    _Or,
    FilterError,
    FilterTypeError,
    and_,
    check_chain_columns,
    condition,
    constant,
    not_,
    or_,
)


class Owner:
    """Stands for a candidate store: anything with `positions(chain)` serves."""

    def __init__(self, name: str) -> None:
        self.name = name

    def positions(self, chain: WhereChain) -> tuple:
        return (self.name, chain.to_sql())


STORE = Owner("store")
OTHER = Owner("other")


def render(node: _Node) -> tuple[str, list]:
    params: list = []
    return node.render(params), params


def eq(column: str, value: object) -> _Node:
    return condition(column, "=", (value,))


MULTI = "(m.position IN (SELECT position FROM metadata_multi WHERE key = ? AND "


def test_module_constants():
    assert BUILTIN_COLUMNS == {"id": "d.id", "position": "m.position"}
    assert COMPARISON_OPS == frozenset({"=", "!=", ">", ">=", "<", "<="})
    assert _CHAIN_OPS == COMPARISON_OPS | {"IN"} and isinstance(_CHAIN_OPS, frozenset)


@pytest.mark.parametrize("node, text, params, columns", [
    (and_([eq("category", "eng"), condition("year", ">=", (2020,))]),
     '((m."category" = ?) AND (m."year" >= ?))', ["eng", 2020], ["category", "year"]),
    (or_([eq("lang", "en"), condition("tags", "=", ("ml",), multi=True)]),
     f'((m."lang" = ?) OR {MULTI}value = ?)))', ["en", "tags", "ml"], ["lang"]),
    (not_(condition("score", "IS NULL", ())), '(NOT (m."score" IS NULL))', [], ["score"]),
    (condition("id", "IN", ("a", "b")), "(d.id IN (?,?))", ["a", "b"], []),
    (condition("Position", "BETWEEN", (10, 20)), "(m.position BETWEEN ? AND ?)", [10, 20], []),
    (condition("tags", "IN", ("ml", "ai"), multi=True), f"{MULTI}value IN (?,?)))", ["tags", "ml", "ai"], []),
    (not_(condition("tags", "=", ("ml",), multi=True)), f"(NOT {MULTI}value = ?)))", ["tags", "ml"], []),
    (and_([or_([eq("a", 1), eq("b", 2)]), eq("c", 3)]),
     '(((m."a" = ?) OR (m."b" = ?)) AND (m."c" = ?))', [1, 2, 3], ["a", "b", "c"]),
    (and_([constant(1, "=", 1), condition("year", "<", (2000,))]),
     '((? = ?) AND (m."year" < ?))', [1, 1, 2000], ["year"]),
    (condition("ID", "=", ("x",), multi=True), f"{MULTI}value = ?))", ["ID", "x"], []),
    (condition("lang", "IN", "en"), '(m."lang" IN (?,?))', ["e", "n"], ["lang"]),
    (condition("title", "LIKE", ("%a_b%",)), '(m."title" LIKE ?)', ["%a_b%"], ["title"]),
    # The node binds any pattern as it binds any value: which patterns a form takes is its own rule.
    (condition("title", "LIKE", (1,)), '(m."title" LIKE ?)', [1], ["title"]),
    (condition("tags", "LIKE", (b"a%",), multi=True), f"{MULTI}value LIKE ?))", ["tags", b"a%"], []),
    (and_([eq("year", 1), eq("year", 2)]), '((m."year" = ?) AND (m."year" = ?))', [1, 2], ["year", "year"]),
    (not_(not_(eq("a", 1))), '(NOT (NOT (m."a" = ?)))', [1], ["a"]),
])
def test_nodes_render_text_values_and_columns(node, text, params, columns):
    assert render(node) == (text, params)
    assert list(node.scalar_columns()) == columns


def test_junctions_flatten_only_their_own_kind():
    a, b, c = eq("a", 1), eq("b", 2), eq("c", 3)
    assert and_([a]) is a and or_(iter([a])) is a
    assert and_([a, and_([b, c])]).parts == (a, b, c)
    mixed = and_([a, or_([b, c])])
    assert len(mixed.parts) == 2 and type(mixed.parts[1]) is _Or
    assert type(or_([and_([a, b]), c]).parts[0]) is _And


def test_nodes_have_fixed_slots_and_a_bare_node_cannot_render():
    for node in (eq("a", 1), constant(1, "=", 2), and_([eq("a", 1), eq("b", 1)]), not_(eq("a", 1)),
                 WhereChain()):
        assert not hasattr(node, "__dict__")
    with pytest.raises(NotImplementedError):
        _Node().render([])
    assert list(_Node().scalar_columns()) == []


def test_values_become_a_tuple_at_build_and_generators_are_consumed_once():
    assert eq("a", 1).values == (1,)
    node = condition("a", "IN", (v for v in [1, 2]))
    assert node.values == (1, 2) and render(node)[1] == [1, 2]
    assert condition("a", "=", [5]).values == (5,)
    assert _Condition("a", "=", (1,), []).multi is False


OPERATORS = "['!=', '<', '<=', '=', '>', '>=', 'BETWEEN', 'IN', 'IS NULL', 'LIKE']"
COMPARISONS = "['!=', '<', '<=', '=', '>', '>=']"
CHAIN = "['!=', '<', '<=', '=', '>', '>=', 'IN']"
INVALID = ": must match ^[A-Za-z_][A-Za-z0-9_]*$."


# Operator and column texts are the only caller text written into SQL: every way of making
# a node refuses anything outside the fixed operators and valid identifiers.
@pytest.mark.parametrize("call, error, message", [
    (lambda: condition("a", "= 1) OR (1 =", (1,)), ValueError,
     f"Unsupported operator '= 1) OR (1 ='. Use one of {OPERATORS}."),
    (lambda: condition("a", "NOT LIKE", ("x",)), ValueError, f"Unsupported operator 'NOT LIKE'. Use one of {OPERATORS}."),
    (lambda: condition("a", "like", ("x",)), ValueError, f"Unsupported operator 'like'. Use one of {OPERATORS}."),
    (lambda: _Condition("a", "IS NOT NULL", (), False), ValueError,
     f"Unsupported operator 'IS NOT NULL'. Use one of {OPERATORS}."),
    (lambda: constant(1, "LIKE", 1), ValueError, f"Unsupported operator 'LIKE'. Use one of {COMPARISONS}."),
    (lambda: _Constant(1, "=1 OR 1", 1), ValueError, f"Unsupported operator '=1 OR 1'. Use one of {COMPARISONS}."),
    (lambda: condition('a" = 1 OR "b', "=", (1,)), ValueError, "Invalid identifier 'a\" = 1 OR \"b'" + INVALID),
    (lambda: _Condition("x) OR (1", "=", (1,), False), ValueError, "Invalid identifier 'x) OR (1'" + INVALID),
    (lambda: condition("tags\n", "=", (1,), multi=True), ValueError, "Invalid identifier 'tags\\n'" + INVALID),
    (lambda: condition("tags", "IN", []), ValueError, "IN on 'tags' needs a non-empty list of values."),
    (lambda: condition("a", "IN", 5), TypeError, "'int' object is not iterable"),
    (lambda: condition(1, "=", (1,)), TypeError, "Argument 'column' has incorrect type (expected str, got int)"),
    (lambda: condition("a", None, (1,)), TypeError, "Argument 'op' has incorrect type (expected str, got NoneType)"),
    (lambda: constant(1, b"=", 1), TypeError, "Argument 'op' has incorrect type (expected str, got bytes)"),
    (lambda: _Condition("a", "=", [1], False), TypeError,
     "Argument 'values' has incorrect type (expected tuple, got list)"),
    (lambda: eq("a", 1).render(()), TypeError, "Argument 'params' has incorrect type (expected list, got tuple)"),
    (lambda: eq("a", 1)._predicate(None, []), TypeError,
     "Argument 'lhs' has incorrect type (expected str, got NoneType)"),
    (lambda: WhereChain().where("bad name", "LIKE", 1), ValueError,
     f"Unsupported operator 'LIKE'. Use one of {CHAIN}. For LIKE, use where_like(column, pattern), or where_any_like "
     "for a multi-valued key."),
    (lambda: WhereChain().where("x", "in", [1]), ValueError,
     f"Unsupported operator 'in'. Use one of {CHAIN}. Operators are case-sensitive: write 'IN'."),
    (lambda: WhereChain().where_any("x", "BETWEEN", 1), ValueError,
     f"Unsupported operator 'BETWEEN'. Use one of {CHAIN}. For BETWEEN, use where_between(column, low, high)."),
    (lambda: WhereChain().where("a-b", "=", 1), ValueError, "Invalid identifier 'a-b'" + INVALID),
    (lambda: WhereChain().where_like("a;", "%"), ValueError, "Invalid identifier 'a;'" + INVALID),
    (lambda: WhereChain().where_any_like("", "%"), ValueError, "Invalid identifier ''" + INVALID),
    (lambda: WhereChain().where_null("1a"), ValueError, "Invalid identifier '1a'" + INVALID),
    (lambda: WhereChain().where("x", "IN", []), ValueError, "IN on 'x' needs a non-empty list of values."),
    (lambda: WhereChain().where("x", "IN", 3), FilterTypeError,
     "IN on 'x' expects a list, tuple or set of values, not int 3."),
    (lambda: WhereChain().where("x", "IN", None), FilterTypeError,
     "IN on 'x' expects a list, tuple or set of values, not NoneType None."),
    (lambda: WhereChain().where_any("x", "IN", bytearray(b"ab")), FilterTypeError,
     "IN on 'x' expects a list, tuple or set of values, not a bytearray."),
    (lambda: WhereChain().where("x", "IN", iter("ab")), FilterTypeError,
     "IN on 'x' expects a list, tuple or set of values, not a str_ascii_iterator."),
    # The pattern is annotated str: exactly a str, checked after the column.
    (lambda: WhereChain().where_like("a", None), TypeError,
     "Argument 'pattern' has incorrect type (expected str, got NoneType)"),
    (lambda: WhereChain().where_like("title", 5), TypeError,
     "Argument 'pattern' has incorrect type (expected str, got int)"),
    (lambda: WhereChain().where_like("title", np.str_("a")), TypeError,
     "Argument 'pattern' has incorrect type (expected str, got str_)"),
    (lambda: WhereChain().where_any_like("tags", b"a%"), TypeError,
     "Argument 'pattern' has incorrect type (expected str, got bytes)"),
    (lambda: WhereChain().where_any_like(np.str_("tags"), 5), TypeError,
     "Argument 'column' has incorrect type (expected str, got str_)"),
    (lambda: WhereChain().where_between(1, 0, 1), TypeError,
     "Argument 'column' has incorrect type (expected str, got int)"),
    (lambda: WhereChain()._combine([], and_), TypeError,
     "Argument 'others' has incorrect type (expected tuple, got list)"),
    (lambda: WhereChain().where("a", "=", 1) & 5, TypeError, "Can only combine WhereChains, got int."),
    (lambda: WhereChain().where("a", "=", 1).or_(WhereChain().where("b", "=", 1), "x"), TypeError,
     "Can only combine WhereChains, got str."),
    (lambda: WhereChain() & 5, ValueError, "Cannot combine an empty WhereChain."),
    (lambda: WhereChain().where("a", "=", 1) | WhereChain(), ValueError, "Cannot combine an empty WhereChain."),
    (lambda: ~WhereChain(), ValueError, "Cannot negate an empty WhereChain."),
    (lambda: WhereChain().where("a", "=", 1).positions(), ValueError,
     "This WhereChain isn't bound to a CandidateStore; pass it to CandidateStore.positions(filter) instead."),
])
def test_refusals(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_an_in_value_that_is_no_list_is_a_type_error_and_a_filter_error():
    for value in (5, None, bytearray(b"q"), "q"):
        with pytest.raises(TypeError) as as_type:
            WhereChain().where("x", "IN", value)
        assert isinstance(as_type.value, FilterError)


def test_a_run_is_refused_as_it_grows_past_the_limit_not_after_it_is_built():
    # Each `|` copies the run so far: building 100,000 terms first would take minutes.
    chain, built = WhereChain().where("a", "=", 0), 1
    with pytest.raises(FilterError, match="^Filter is too long: at most 256 terms"):
        for value in range(1, 100_000):
            chain = chain | WhereChain().where("a", "=", value)
            built += 1
    assert built == MAX_TERMS
    with pytest.raises(FilterError, match="^Filter is too long"):
        WhereChain().where("a", "=", 0).or_(*[WhereChain().where("a", "=", value) for value in range(100_000)])


def test_reflected_operands_are_not_chains():
    with pytest.raises(TypeError, match="unsupported operand"):
        5 & WhereChain().where("a", "=", 1)


@pytest.mark.parametrize("chain, text, params, columns", [
    (WhereChain(STORE).where("category", "=", "eng").where("year", ">=", 2020),
     '((m."category" = ?) AND (m."year" >= ?))', ["eng", 2020], {"category", "year"}),
    (WhereChain(STORE).where("lang", "=", "en").or_(WhereChain(STORE).where_any("tags", "=", "ml")),
     f'((m."lang" = ?) OR {MULTI}value = ?)))', ["en", "tags", "ml"], {"lang"}),
    (~WhereChain(STORE).where_null("score"), '(NOT (m."score" IS NULL))', [], {"score"}),
    (WhereChain().where("a", "=", 1).or_(WhereChain().where("b", "=", 2)).where("c", "=", 3),
     '(((m."a" = ?) OR (m."b" = ?)) AND (m."c" = ?))', [1, 2, 3], {"a", "b", "c"}),
    (WhereChain().where("id", "IN", ["a", "b"]).where_between("position", 10, 20),
     "((d.id IN (?,?)) AND (m.position BETWEEN ? AND ?))", ["a", "b", 10, 20], set()),
    (WhereChain().where_any_like("tags", "ml%"), f"{MULTI}value LIKE ?))", ["tags", "ml%"], set()),
    (WhereChain().where("year", ">=", 2020), '(m."year" >= ?)', [2020], {"year"}),
    (WhereChain().where("ID", "=", "x").where_any("tags", "=", "ml"),
     f"((d.id = ?) AND {MULTI}value = ?)))", ["x", "tags", "ml"], set()),
    (WhereChain().where("Year", ">", 1), '(m."Year" > ?)', [1], {"Year"}),
    (WhereChain(), "1", [], set()),
])
def test_chains_render_text_values_and_columns(chain, text, params, columns):
    assert chain.to_sql() == (text, params)
    assert chain.scalar_columns() == columns
    assert chain.cache_key() == ("chain", text, tuple(params))
    assert repr(chain) == f"WhereChain({text!r}, params={params!r})"


def test_printed_forms():
    chain = WhereChain(STORE).where("category", "=", "eng").where("year", ">=", 2020)
    assert repr(chain) == "WhereChain('((m.\"category\" = ?) AND (m.\"year\" >= ?))', params=['eng', 2020])"
    assert repr(WhereChain()) == "WhereChain('1', params=[])"


def test_chains_are_immutable_values_and_keys_ignore_how_they_were_built():
    a, b, c = (WhereChain(STORE).where(name, "=", 1) for name in "abc")
    base = WhereChain(STORE).where("a", "=", 1)
    base.where("b", "=", 2)
    assert base.to_sql() == ('(m."a" = ?)', [1])
    assert (a & (b & c)).to_sql()[0] == ((a & b) & c).to_sql()[0] == '((m."a" = ?) AND (m."b" = ?) AND (m."c" = ?))'
    assert (a & (b & c)).cache_key() == ((a & b) & c).cache_key()
    stepwise = WhereChain(STORE).where("a", "=", 1).where("b", "=", 2)
    assert stepwise.cache_key() == (a & WhereChain(OTHER).where("b", "=", 2)).cache_key()
    for same in (a.and_(), a.or_()):
        assert same is not a and same._node is a._node and same._owner is STORE
    assert WhereChain().where("a", "=", 1)._node.__class__ is _Condition  # no junction around one part


def test_owners_pass_on_and_positions_ask_the_owner():
    bound = WhereChain().where("a", "=", 1) | WhereChain(STORE).where("b", "=", 2)
    assert bound._owner is STORE
    assert (WhereChain(OTHER).where("a", "=", 1) & WhereChain(STORE).where("b", "=", 2))._owner is OTHER
    assert (~WhereChain(STORE).where("a", "=", 1)).positions() == ("store", ('(NOT (m."a" = ?))', [1]))

    class Sub(WhereChain):
        __slots__ = ()

    assert type(Sub(STORE).where("a", "=", 1)) is WhereChain


# A small copy of the store's tables: scalar metadata, docs, and multi-valued keys.
ROWS = [
    # position, id, category, year, title, score, tags
    (0, "a", "eng", 2019, "Alpha", 1.5, ["ml", "ai"]),
    (1, "b", "eng", 2021, "beta_x", None, ["ml"]),
    (2, "c", "ops", 2020, "O'Brien", 3.0, []),
    (3, "d", None, 2024, "100%", 0.5, ["ai", "x') OR 1=1 --"]),
]


@pytest.fixture(scope="module")
def db():
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE docs (position INTEGER PRIMARY KEY, id TEXT)")
    conn.execute('CREATE TABLE metadata (position INTEGER PRIMARY KEY, "category", "year", "title", "score")')
    conn.execute("CREATE TABLE metadata_multi (position INTEGER, key TEXT, value TEXT)")
    for position, doc_id, category, year, title, score, tags in ROWS:
        conn.execute("INSERT INTO docs VALUES (?, ?)", (position, doc_id))
        conn.execute("INSERT INTO metadata VALUES (?, ?, ?, ?, ?)", (position, category, year, title, score))
        conn.executemany("INSERT INTO metadata_multi VALUES (?, 'tags', ?)", [(position, tag) for tag in tags])
    yield conn
    conn.close()


def selected(db: sqlite3.Connection, chain: WhereChain) -> list[str]:
    text, params = chain.to_sql()
    query = f"SELECT d.id FROM metadata m JOIN docs d ON d.position = m.position WHERE {text} ORDER BY m.position"
    return [row[0] for row in db.execute(query, params)]


W = WhereChain


@pytest.mark.parametrize("chain, ids", [
    (W(), ["a", "b", "c", "d"]),
    (W().where("category", "=", "eng").where("year", ">=", 2020), ["b"]),
    (W().where("category", "=", "eng") | W().where_any("tags", "=", "ai"), ["a", "b", "d"]),
    (~W().where_null("score"), ["a", "c", "d"]),
    (W().where_null("category"), ["d"]),
    (W().where("id", "IN", ["a", "c", "zz"]), ["a", "c"]),
    (W().where_between("position", 1, 2), ["b", "c"]),
    (W().where_between("year", 2020, 2021), ["b", "c"]),
    (W().where_any("tags", "!=", "ml"), ["a", "d"]),  # some value differs
    (~W().where_any("tags", "=", "ml"), ["c", "d"]),  # no value equals
    (W().where_any("tags", "IN", ["ai", "zz"]), ["a", "d"]),
    (W().where_any_like("tags", "m%"), ["a", "b"]),
    (W().where_like("title", "%a_x"), ["b"]),  # "_" is a wildcard
    (W().where_like("title", "alpha"), ["a"]),
    (W().where_like("title", "%'%"), ["c"]),
    (W().where_like("title", "%\\%%"), []),  # no ESCAPE: a backslash is a plain character
    (W().where("title", "=", "x' OR '1'='1"), []),
    (W().where_any("tags", "=", "x') OR 1=1 --"), ["d"]),
    (W().where("year", ">", 2019) & ~(W().where("position", "=", 2) | W().where("year", "=", 2024)), ["b"]),
    (W().where("ID", "=", "b") | W().where("Position", "=", 3), ["b", "d"]),
])
def test_chains_select_the_right_rows(db, chain, ids):
    assert selected(db, chain) == ids


def test_constants_run_too(db):
    assert selected(db, WhereChain(None, and_([constant(1, "=", 1), condition("year", "<", (2020,))]))) == ["a"]
    assert selected(db, WhereChain(None, constant("a", "!=", "a"))) == []


DEPTH = 20_000


def test_deep_trees_render_and_walk_without_recursion():
    node = eq("a", 0)
    for level in range(1, DEPTH):
        node = not_(node) if level % 3 == 0 else (and_ if level % 2 else or_)([node, eq("a", level)])
    chain = WhereChain(None, node)
    text, params = chain.to_sql()
    assert len(params) == DEPTH - DEPTH // 3 and params[:2] == [0, 1]
    assert text.count("(") == text.count(")")
    assert chain.scalar_columns() == {"a"}
    assert chain.cache_key()[1] == text and repr(chain).startswith("WhereChain('")

    negated = WhereChain().where("a", "=", 1)
    for _ in range(DEPTH):
        negated = ~negated
    assert negated.to_sql() == ("(NOT " * DEPTH + '(m."a" = ?)' + ")" * DEPTH, [1])
    assert list(negated._node.scalar_columns()) == ["a"]


def test_a_part_that_is_not_a_node_is_never_written_as_sql():
    with pytest.raises(AttributeError):
        _And([eq("a", 1), "1) OR (1"]).render([])
    with pytest.raises(AttributeError):
        _Not("1) OR (1").render([])


# --- Columns as the store holds them --------------------------------------------------------

SCHEMA = ({"year", "Title", "genre"}, {"tags", "Genre"})
SIZE_NOT_HELD = "No document holds metadata 'size'; the keys held are 'Genre', 'genre', 'tags', 'Title' and 'year'."


@pytest.mark.parametrize("chain, message", [
    (W().where("size", "=", 1), "Unknown column(s) ['size'] in filter. " + SIZE_NOT_HELD),
    (W().where("Tags", "=", "x").where("size", "=", 1),
     "Unknown column(s) ['Tags', 'size'] in filter. 'Tags' is a multi-valued key: use where_any('Tags', op, value) "
     "or where_any_like('Tags', pattern). " + SIZE_NOT_HELD),
    (W().where_null("size") | W().where_like("Size2", "x"),
     "Unknown column(s) ['Size2', 'size'] in filter. No document holds metadata 'Size2' or 'size'; the keys held are "
     "'Genre', 'genre', 'tags', 'Title' and 'year'."),
    (W().where_any("year", "=", 2020),
     "Column(s) ['year'] hold single values, not lists: where_any and where_any_like read multi-valued keys. 'year' "
     "holds single values: use where('year', op, value) or where_like('year', pattern)."),
    (W().where("year", ">", 1) & ~W().where_any_like("title", "a%"),
     "Column(s) ['title'] hold single values, not lists: where_any and where_any_like read multi-valued keys. "
     "'title' holds single values: use where('title', op, value) or where_like('title', pattern)."),
    # Unknown columns are reported first.
    (W().where_any("year", "=", 1).where("size", "=", 1), "Unknown column(s) ['size'] in filter. " + SIZE_NOT_HELD),
])
def test_a_chain_reading_a_column_otherwise_than_the_store_holds_it_is_refused(chain, message):
    with pytest.raises(FilterError) as caught:
        check_chain_columns(chain, *SCHEMA)
    assert str(caught.value) == message


@pytest.mark.parametrize("chain", [
    W(),
    W().where("YEAR", "=", 1).where("id", "=", "a").where_between("position", 0, 9),
    W().where_any("TAGS", "=", "ml"),
    W().where_any("colour", "=", "red"),  # no document holds it: matches nothing, as it will until one does
    W().where_any("genre", "=", "jazz"),  # a list for some documents
    W().where_any("id", "=", "x"),  # a multi-valued key named id is a key like any other
])
def test_chains_that_read_columns_as_the_store_holds_them_pass(chain):
    check_chain_columns(chain, *SCHEMA)


# --- NumPy scalars --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def years() -> CandidateStore:
    store = CandidateStore()
    store.add(["a", "b", "c"], [{"year": 2019, "kept": True}, {"year": 2020, "kept": False},
                                {"year": 2021, "kept": True}])
    return store


@pytest.mark.parametrize("value", [np.int64(2020), np.int32(2020), np.uint16(2020), np.float32(2020.0),
                                   np.longdouble(2020.0)])
@pytest.mark.parametrize("column, op, dict_op, plain", [
    ("year", "=", "$eq", 2020), ("year", "<", "$lt", 2020), ("year", "!=", "$ne", 2020), ("kept", "=", "$eq", True)])
def test_numpy_scalars_filter_as_the_values_they_hold(years, value, column, op, dict_op, plain):
    if column == "kept":
        value = np.bool_(value == 2020)
    expected = years.where(column, op, plain).positions().tolist()
    assert expected not in ([], [0, 1, 2])
    assert years.where(column, op, value).positions().tolist() == expected
    assert years.positions({column: {dict_op: value}}).tolist() == expected
    assert years.where(column, "IN", [value]).positions().tolist() == \
        years.where(column, "IN", [plain]).positions().tolist()
    assert years.positions({column: {"$in": [value]}}).tolist() == years.positions({column: {"$in": [plain]}}).tolist()
    # Bound as the plain value, so the chain's cache key is the plain one's.
    params = WhereChain().where(column, op, value).to_sql()[1]
    held = bool if column == "kept" else float if isinstance(value, np.floating) else int
    assert params == [plain] and type(params[0]) is held


def test_bytes_values_still_bind_as_bytes():
    assert WhereChain().where("blob", "=", b"\x00\x01").to_sql()[1] == [b"\x00\x01"]
