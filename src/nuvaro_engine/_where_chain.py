"""Filter condition nodes and the fluent, immutable filter chain.

Every metadata filter a candidate store runs ends as one tree of nodes that renders to a
WHERE fragment over ``metadata m JOIN docs d`` (multi-valued keys through a subquery on
``metadata_multi``), with every value bound as a parameter. Column names and operator
texts are the only pieces a caller can bring into the SQL text, so each node checks both
when it is made: the operator against the fixed vocabulary, the column with
`validate_identifier`. Nodes and chains are immutable once made (assignment raises), so a
tree a store has checked is the tree it runs.

Operators are one immutable table, `FILTER_OPERATORS`, a row each: SQL text, kind,
sqlglot class, whether `where` takes it, its dictionary spellings (its own, its
negation's such as `$nin`, and `value IN key`'s, `$contains`), the operator once the
operands swap places, and the SQL function the authorizer must allow. Pure functions
derive what each module reads (`operator_tables`, `syntax_tables`; the store's
authorized functions from the former), bound once at import, so a new operator is one
row. The kind alone decides how a condition renders and how many values it takes:
`col op ?` (comparison, pattern), `col op (?,...)` (membership), `col op ? AND ?`
(range), `col op` (null). A negated row (sqlglot "NOT In") is what NOT around its
positive operator parses to, on scalar columns only: on a multi-valued key NOT IN means
that no value is in the list, which NOT around the whole test says. The comparisons
refused on multi-valued keys (their values are text) are derived too: those that change
when the operands swap places, the orderings. `ChainOperator`, the Literal type of
`where`'s operator, cannot be computed from the table; a test keeps it equal to the rows
that `where` takes. `FilterError` lives here and the compiler re-exports it, so the two
modules import one way only.
"""

from __future__ import annotations

import math
import sqlite3
from collections.abc import Callable, Collection, Iterable, Iterator, Mapping
from types import MappingProxyType
from typing import TYPE_CHECKING, Any, ClassVar, Final, Literal, NamedTuple, TypeAlias, cast

import numpy as np

from nuvaro_engine._exact_types import exact_types, held_value, text_fault
from nuvaro_engine._metadata_split import INT64_MAX, INT64_MIN
from nuvaro_engine._sql import quote_identifier, validate_identifier

if TYPE_CHECKING:
    from typing import Protocol

    import numpy.typing as npt

    class _ChainOwner(Protocol):
        """What a chain is bound to and asks for its positions: a candidate store."""

        def positions(self, filter: WhereChain) -> npt.NDArray[np.int64]: ...

__all__ = ["BUILTIN_COLUMNS", "COMPARISON_OPS", "FILTER_OPERATORS", "LISTED_VALUES", "MAX_NESTING", "MAX_TERMS",
           "TOO_DEEP", "TOO_LARGE", "TOO_LONG", "VARIABLE_LIMIT", "AmbiguousKeyError", "ChainOperator",
           "FilterError", "FilterOperator", "FilterTypeError", "OperatorTables", "WhereChain", "and_",
           "check_chain_columns", "check_dict_size", "condition", "constant", "filter_value", "like_pattern",
           "listed_values", "none_bound", "none_compared", "not_", "not_held", "operator_tables", "or_",
           "plain_value", "range_on_multi", "shown_value", "too_many_values", "unsupported_value"]

BUILTIN_COLUMNS: Final[dict[str, str]] = {"id": "d.id", "position": "m.position"}


class FilterError(ValueError):
    """A metadata filter is malformed, unsafe, or names an unknown column."""


class FilterTypeError(FilterError, TypeError):
    """A filter value of a type its place never takes (a chain's IN value that is no list,
    tuple or set): a FilterError, as every filter form refuses it, and a TypeError, as the
    argument of a type that cannot serve is."""


class AmbiguousKeyError(FilterError):
    """A filter names a key that some documents hold as a single value and others as a
    list; the store adds which documents, and how to repair them."""

    def __init__(self, name: str) -> None:
        super().__init__(f"Column {name!r} holds scalar values for some documents and lists for others, so a "
                         "filter on it is ambiguous.")
        self.name = name


# How far a filter may nest, in every form, so that what compiles also runs. SQLite
# before 3.46 (3.40 is what Debian 12's interpreters link) parses a statement on a fixed
# stack of 100 entries; later releases grow it. Every level of NOT, AND and OR renders as
# a parenthesised group and takes two or three entries, and a multi-valued condition at
# the bottom some fifteen more. Measured on 3.40 through the store: right-nested groups
# of alternating AND and OR around a multi-valued IN overflow past 23 levels, a chain of
# NOTs around one past 35 and around a plain comparison past 42 (tests/test_filter_depth.py
# keeps the margin); 16 leaves seven levels to spare.
MAX_NESTING: Final[int] = 16

# How many terms runs of AND and OR may chain. SQLite nests a run of n terms n - 1 deep
# in its expression tree and refuses trees deeper than 1000; the first term of a run
# lies deepest, so the groups nested in first terms add up.
MAX_TERMS: Final[int] = 256

TOO_DEEP: Final[str] = (
    f"Filter is nested too deeply: at most {MAX_NESTING} levels of NOT, AND and OR inside one another are "
    "allowed (SQLite parses no deeper). Each NOT is one level, terms joined by one AND or OR are one level, and "
    "in SQL text a pair of parentheses around no AND, OR or NOT is one level too.")

TOO_LONG: Final[str] = (
    f"Filter is too long: at most {MAX_TERMS} terms joined by AND and OR are allowed one after another (the "
    "terms of a group that stands first in a run count with the run's). To compare one key with many values, "
    "write one IN: year IN (2019, 2020, 2021) in SQL text, {'year': {'$in': [2019, 2020, 2021]}} in a "
    "dictionary, or where('year', 'IN', [2019, 2020, 2021]) in a chain.")


class FilterOperator(NamedTuple):
    """One operator of the filter language in every form it takes. The table below is
    the only place an operator is named: the chain's operator sets, the compiler's
    sqlglot and dictionary tables and the store's authorizer are derived from it, and
    its kind alone decides how a condition renders and reads its values."""

    sql: str  # its text in a condition's SQL, between the column and the placeholders
    kind: str  # one of OPERATOR_KINDS
    sqlglot: str  # the sqlglot class a parsed filter shows it as; "NOT In": NOT around it
    chain: bool  # `where` and `where_any` take it under its text (others have methods)
    dict_key: str | None  # its spelling in a filter dictionary
    dict_not: str | None  # the spelling of its negation (of a null test: its operand's truth)
    dict_contains: str | None  # membership: the spelling of `value IN key`
    swapped: str | None  # comparison: the operator once the operands change places
    function: str | None = None  # the SQL function SQLite runs for it (authorizer)


# How each kind reads its values and renders: `col op ?` (comparison, pattern),
# `col op (?,...)` (membership), `col op ? AND ?` (range), `col op` (null).
OPERATOR_KINDS: Final[frozenset[str]] = frozenset({"comparison", "membership", "range", "pattern", "null"})

FILTER_OPERATORS: Final[tuple[FilterOperator, ...]] = (
    #              sql        kind          sqlglot    where  dict     negation   `v IN key`   swapped
    FilterOperator("=",       "comparison", "EQ",      True,  "$eq",   None,      None,        "="),
    FilterOperator("!=",      "comparison", "NEQ",     True,  "$ne",   None,      None,        "!="),
    FilterOperator(">",       "comparison", "GT",      True,  "$gt",   None,      None,        "<"),
    FilterOperator(">=",      "comparison", "GTE",     True,  "$gte",  None,      None,        "<="),
    FilterOperator("<",       "comparison", "LT",      True,  "$lt",   None,      None,        ">"),
    FilterOperator("<=",      "comparison", "LTE",     True,  "$lte",  None,      None,        ">="),
    FilterOperator("IN",      "membership", "In",      True,  "$in",   "$nin",    "$contains", None),
    FilterOperator("BETWEEN", "range",      "Between", False, None,    None,      None,        None),
    FilterOperator("LIKE",    "pattern",    "Like",    False, "$like", None,      None,        None, "like"),
    FilterOperator("IS NULL", "null",       "Is",      False, None,    "$exists", None,        None),
)

# The operators `where` and `where_any` take, for type checkers: the rows above with
# `where` set (a Literal cannot be computed from the table; a test holds the two equal).
ChainOperator: TypeAlias = Literal["=", "!=", ">", ">=", "<", "<=", "IN"]


class OperatorTables(NamedTuple):
    """What this module reads of an operator table."""

    comparison: frozenset[str]  # the comparison texts, the only ones constants use
    chain: frozenset[str]  # the texts `where` and `where_any` take
    kinds: Mapping[str, str]  # every operator text a condition may write, to its kind
    functions: frozenset[str]  # the SQL functions the operators run
    orderings: frozenset[str]  # comparisons that order values, refused on multi-valued keys


def operator_tables(rows: Iterable[FilterOperator]) -> OperatorTables:
    """The operator sets of a table of rows; a pure function, so that a test can run
    the filter stack over a table of its own."""
    rows = tuple(rows)
    kinds: dict[str, str] = {}
    for row in rows:
        if row.kind not in OPERATOR_KINDS:
            raise ValueError(f"Operator {row.sql!r} has unknown kind {row.kind!r}; "
                             f"use one of {sorted(OPERATOR_KINDS)!r}.")
        if row.sql in kinds:
            raise ValueError(f"Operator {row.sql!r} appears twice in the operator table.")
        kinds[row.sql] = row.kind
    return OperatorTables(
        comparison=frozenset(row.sql for row in rows if row.kind == "comparison"),
        chain=frozenset(row.sql for row in rows if row.chain),
        kinds=MappingProxyType(kinds),
        functions=frozenset(row.function for row in rows if row.function),
        # A comparison that changes when the operands swap places orders its values, and
        # multi-valued keys hold text: the result would compare strings, not numbers.
        orderings=frozenset(row.sql for row in rows
                            if row.kind == "comparison" and (row.swapped or row.sql) != row.sql))


# Read at every use (never copied), so that a test may replace it with its own table's.
OPERATOR_TABLES: Final[OperatorTables] = operator_tables(FILTER_OPERATORS)
COMPARISON_OPS: Final[frozenset[str]] = OPERATOR_TABLES.comparison
_CHAIN_OPS: Final[frozenset[str]] = OPERATOR_TABLES.chain

_MULTI_PREFIX: Final[str] = "(m.position IN (SELECT position FROM metadata_multi WHERE key = ? AND "
_MULTI_VALUE: Final[str] = "(SELECT value FROM metadata_multi WHERE position = m.position AND key = ? LIMIT 1)"


def _check_operator(op: str, allowed: Collection[str], advice: str = "") -> None:
    if op not in allowed:
        raise ValueError(f"Unsupported operator {op!r}. Use one of {sorted(allowed)!r}.{advice}")


# The chain methods that say what `where` and `where_any` cannot, by the operator a
# caller reaches for (in capitals, single spaces).
_CHAIN_METHOD_ADVICE: Final[dict[str, str]] = {
    "LIKE": " For LIKE, use where_like(column, pattern), or where_any_like for a multi-valued key.",
    "NOT LIKE": " For NOT LIKE, negate where_like(column, pattern) with ~.",
    "BETWEEN": " For BETWEEN, use where_between(column, low, high).",
    "IS NULL": " For IS NULL, use where_null(column).",
    "IS NOT NULL": " For IS NOT NULL, negate where_null(column) with ~.",
    "==": " For equality, write '='.",
    "<>": " For inequality, write '!='.",
}


def _chain_operator_advice(op: str) -> str:
    """What to write instead of an operator that `where` and `where_any` refuse."""
    spelled = " ".join(op.upper().split())
    if spelled in OPERATOR_TABLES.chain:
        return f" Operators are case-sensitive: write {spelled!r}."
    return _CHAIN_METHOD_ADVICE.get(spelled, "")


_set_slot: Final = object.__setattr__


class _Frozen:
    """Refuses assignment and deletion after construction: a filter that one caller
    built and a store checked cannot be changed under it (a junction made to contain
    itself would hang every walk)."""

    __slots__ = ()

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable; build a new one instead.")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable; build a new one instead.")


class _Node(_Frozen):
    """A boolean SQL expression over the store's positions query."""

    __slots__ = ()

    @exact_types
    def render(self, params: list) -> str:
        """Append the bound values to `params` and return the SQL text."""
        raise NotImplementedError

    def scalar_columns(self) -> Iterator[str]:
        """The scalar metadata columns read, possibly repeated."""
        return iter(())


class _Condition(_Node):
    """One column compared by one operator with literal values."""

    __slots__ = ("column", "multi", "op", "values")
    column: str
    multi: bool
    op: str
    values: tuple

    @exact_types
    def __init__(self, column: str, op: str, values: tuple, multi: bool) -> None:
        # Checked here as well as in `condition`: whatever builds a node, only a valid
        # identifier and a fixed operator text ever reach the SQL text.
        validate_identifier(column)
        kind = OPERATOR_TABLES.kinds.get(op)
        if kind is None:
            _check_operator(op, OPERATOR_TABLES.kinds)
        if multi and op in OPERATOR_TABLES.orderings:
            raise range_on_multi(op, column)
        _set_slot(self, "column", column)
        _set_slot(self, "op", op)
        _set_slot(self, "values", _kind_values(column, op, kind, values))
        _set_slot(self, "multi", multi)

    @exact_types
    def render(self, params: list) -> str:
        return _condition_sql(self, params, type(self)._predicate)

    @exact_types
    def _predicate(self, lhs: str, params: list) -> str:
        return _predicate_sql(self, lhs, params)

    def scalar_columns(self) -> Iterator[str]:
        if not self.multi and self.column.lower() not in BUILTIN_COLUMNS:
            yield self.column


class _Constant(_Node):
    """A comparison of two literals, both bound."""

    __slots__ = ("left", "op", "right")
    left: object
    op: str
    right: object

    @exact_types
    def __init__(self, left: object, op: str, right: object) -> None:
        _check_operator(op, OPERATOR_TABLES.comparison)
        _set_slot(self, "left", filter_value(left))
        _set_slot(self, "op", op)
        _set_slot(self, "right", filter_value(right))

    @exact_types
    def render(self, params: list) -> str:
        params.append(self.left)
        params.append(self.right)
        return f"(? {self.op} ?)"


class _Junction(_Node):
    """An n-ary AND or OR; parts of the same kind are flattened in when it is made."""

    __slots__ = ("parts",)
    _KEYWORD: ClassVar[str] = ""
    parts: tuple

    def __init__(self, parts: Iterable[_Node]) -> None:
        kind = type(self)
        flat: list[_Node] = []
        for part in parts:
            if type(part) is kind:
                flat.extend(part.parts)  # type: ignore[attr-defined]
            else:
                flat.append(part)
            if len(flat) > MAX_TERMS:
                # Counted as it is built: no store runs a longer run, and a chain extended
                # term by term copies its parts at every step, so building on past the
                # limit would cost time quadratic in the terms before any refusal.
                raise FilterError(TOO_LONG)
        if not flat:
            # Would render as "()", which no database runs.
            raise ValueError(f"An {self._KEYWORD or 'AND/OR'} of filter conditions needs at least one condition.")
        _set_slot(self, "parts", tuple(flat))

    @exact_types
    def render(self, params: list) -> str:
        return _render_tree(self, params)

    def scalar_columns(self) -> Iterator[str]:
        return _walk_columns(self)


class _And(_Junction):
    __slots__ = ()
    _KEYWORD: ClassVar[str] = "AND"


class _Or(_Junction):
    __slots__ = ()
    _KEYWORD: ClassVar[str] = "OR"


class _Not(_Node):
    """The negation of one node."""

    __slots__ = ("part",)
    part: _Node

    def __init__(self, part: _Node) -> None:
        _set_slot(self, "part", part)

    @exact_types
    def render(self, params: list) -> str:
        return _render_tree(self, params)

    def scalar_columns(self) -> Iterator[str]:
        return _walk_columns(self.part)


def _condition_sql(node: _Condition, params: list, predicate: Callable[[_Condition, str, list], str]) -> str:
    if node.multi:
        params.append(node.column)
        if OPERATOR_TABLES.kinds.get(node.op) == "null":
            # Asks about the key as a whole: a document holds no value for it when it has
            # no row of it (the subquery gives one of its values, or NULL for none).
            return f"({predicate(node, _MULTI_VALUE, params)})"
        return f"{_MULTI_PREFIX}{predicate(node, 'value', params)}))"
    column = node.column
    lhs = BUILTIN_COLUMNS.get(column.lower()) or "m." + quote_identifier(column)
    return f"({predicate(node, lhs, params)})"


def _predicate_sql(node: _Condition, lhs: str, params: list) -> str:
    values = node.values
    params.extend(values)
    op = node.op
    kind = OPERATOR_TABLES.kinds[op]
    if kind == "membership":
        return f"{lhs} {op} ({','.join('?' * len(values))})"
    if kind == "range":
        return f"{lhs} {op} ? AND ?"
    if kind == "null":
        return f"{lhs} {op}"
    return f"{lhs} {op} ?"


def _kind_values(column: str, op: str, kind: str | None, values: tuple) -> tuple:
    """The values of a condition, checked against what its operator's kind renders
    placeholders for (a count that differs would bind the wrong values or fail in
    SQLite), each by the one rule of filter values (`filter_value`)."""
    count = len(values)
    if kind == "membership" and not count:
        raise ValueError(f"{op} on {column!r} needs a non-empty list of values.")
    if kind == "range" and count != 2:
        raise ValueError(f"{op} on {column!r} needs two values, low and high; got {count}.")
    if kind == "null" and count:
        raise ValueError(f"{op} on {column!r} takes no value; got {count}.")
    if (kind == "comparison" or kind == "pattern") and count != 1:
        raise ValueError(f"{op} on {column!r} takes one value; got {count}.")
    if kind == "pattern":
        # Bound as any value is: which types a pattern may be is each form's rule.
        pattern = filter_value(values[0])
        return (_within_like_limit(column, op, pattern) if type(pattern) is str else pattern,)
    # Whole lists of one plain kind are checked at C speed: long IN lists are common, and
    # a chain's values are checked again each time a store copies it.
    if count == 1:
        value = values[0]
        kind_of = type(value)
        if kind_of is str:
            return (_encodable(value),)
        if kind_of in _PLAIN_VALUES or (kind_of is int and INT64_MIN <= value <= INT64_MAX) \
                or (kind_of is float and value == value):
            return values
        return (filter_value(value),)
    kinds = set(map(type, values))
    if kinds <= _PLAIN_VALUES:
        for value in values:
            if type(value) is str:
                _encodable(value)
        return values
    if len(kinds) == 1:
        if int in kinds and INT64_MIN <= min(values) and max(values) <= INT64_MAX:
            return values
        if float in kinds and not any(map(math.isnan, values)):
            return values
    return tuple(map(filter_value, values))


# The NumPy integer, floating and boolean scalar types (exactly these classes: a subclass
# may change what `item()` gives). A timedelta64 derives from NumPy's integers but holds
# a duration, which no document holds.
_NUMPY_SCALARS: Final[frozenset[type]] = frozenset(
    kind for kind in np.sctypeDict.values()
    if issubclass(kind, (np.integer, np.floating, np.bool_)) and not issubclass(kind, np.timedelta64))

# Values bound as they are, with nothing to check (ints and floats are checked for range and NaN).
_PLAIN_VALUES: Final[frozenset[type]] = frozenset({str, bool, bytes, type(None)})


def filter_value(value: object) -> object:
    """A value of a filter as it is bound: the one rule for the values of every filter
    form (text, dictionary, chain). None, a bool, an int that fits in 64 bits, a float
    other than NaN, a str or bytes (the kinds of value a document can hold), a NumPy
    integer, float or bool scalar, or a value of a subclass of str, int, float or bytes
    (an enum member), each as the plain value it holds; anything else is refused with
    FilterError. sqlite3 would bind other NumPy scalars as bytes that equal nothing, a
    subclass as whatever its __conform__ returns, refuse other objects with its own
    error, and fail on a larger int."""
    plain = plain_value(value)
    # Exact types only: an object may claim any class through `__class__`.
    kind = type(plain)
    if kind is str:
        return _encodable(cast(str, plain))
    if kind in _PLAIN_VALUES:
        return plain
    if kind is int:
        if not INT64_MIN <= plain <= INT64_MAX:  # type: ignore[operator]
            raise FilterError(f"Filter value {plain} is out of range: SQLite holds integers of 64 bits, "
                              f"from {INT64_MIN} to {INT64_MAX}.")
        return plain
    if kind is float:
        if plain != plain:
            raise FilterError("Filter value nan matches no document: SQLite reads NaN as no value (NULL), which "
                              "no comparison holds for.")
        return plain
    raise FilterError(unsupported_value(value))


# What a list of values (IN, a dictionary's "$in" and "$nin") may be in every filter
# form: a list, tuple or set, subclasses too. A str, bytes, bytearray or memoryview would
# be read as its characters or byte values, None or a number cannot be read at all, and
# other iterables (a frozenset, a range, an array, a dict's keys) are refused alike in
# every form rather than read by one and refused by another.
LISTED_VALUES: Final[tuple[type, ...]] = (list, tuple, set)


def listed_values(value: object) -> tuple | None:
    """The members of a list of values, in order, by the one rule of every filter form
    (`LISTED_VALUES`); None for anything else, which the form refuses in its own words."""
    if isinstance(value, LISTED_VALUES):
        return tuple(cast(Iterable[object], value))
    return None


def like_pattern(column: str, op: str, pattern: object) -> str:
    """A LIKE pattern as the filter forms take it (a dictionary's "$like", a LIKE in SQL
    text): a str, or the plain text that a value of a str subclass holds (an enum member,
    NumPy's str_). Anything else is refused: SQLite would match a number or bytes by the
    text it casts them to, which no form spells alike. None is refused where the form
    reads it. The chain's `where_like` takes exactly a str, by its annotation."""
    plain = plain_value(pattern)
    if type(plain) is not str:
        raise FilterError(f"{op} on {column!r} takes a str pattern ('%' matches any run of characters, '_' one), "
                          f"not {shown_value(pattern)}.")
    return _within_like_limit(column, op, plain)


def _within_like_limit(column: str, op: str, pattern: str) -> str:
    """A str pattern, or FilterError for one that SQLite cannot match (past its pattern
    length, sqlite3 raises its own "pattern too complex"; a lone surrogate has no UTF-8)."""
    size = len(_encodable(pattern).encode("utf-8"))
    if size > LIKE_PATTERN_LIMIT:
        raise FilterError(f"{op} pattern on {column!r} is {size:,} bytes long; SQLite matches patterns of at most "
                          f"{LIKE_PATTERN_LIMIT:,} bytes.")
    return pattern


def _encodable(text: str) -> str:
    """`text`, or FilterError for text that SQLite cannot hold (`text_fault`)."""
    if text.isascii():
        return text
    fault = text_fault(text)
    if fault is not None:
        raise FilterError(f"Filter value {fault}")
    return text


def _sqlite_limit(category: int) -> int:
    """One of this SQLite library's limits as every connection starts with it: the most
    that any connection takes (a connection may lower its own, never raise it)."""
    connection = sqlite3.connect(":memory:")
    try:
        return int(connection.getlimit(category))
    finally:
        connection.close()


# The longest LIKE pattern SQLite matches, in bytes (past it, sqlite3 raises its own
# "pattern too complex").
LIKE_PATTERN_LIMIT: Final[int] = _sqlite_limit(sqlite3.SQLITE_LIMIT_LIKE_PATTERN_LENGTH)
# The most values one statement binds: a filter that binds more can never run.
VARIABLE_LIMIT: Final[int] = _sqlite_limit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER)


def too_many_values(bound: int, limit: int, *, at_least: bool = False) -> FilterError:
    """The refusal of a filter that binds more values than SQLite takes in one query
    (`at_least`: counted before the filter is read whole, so it binds that many or more)."""
    return FilterError(f"The filter binds {'at least ' if at_least else ''}{bound} values, but SQLite takes at most "
                       f"{limit} in one query: split a long IN list into several searches.")


def shown_value(value: object) -> str:
    """A value as a refusal shows it: its type and, for a plain value, its printed form
    (the printed form of a caller's type may run its own code)."""
    if type(value) in (str, int, float, bool, bytes, type(None)):
        return f"{type(value).__name__} {value!r}"
    return f"a {type(value).__name__}"


def unsupported_value(value: object) -> str:
    """The message for a value no filter form takes."""
    return f"Unsupported filter value {value!r} ({type(value).__name__})."


def range_on_multi(op: str, column: str) -> FilterError:
    """The refusal of an ordering comparison on a multi-valued key."""
    return FilterError(
        f"Range comparison {op!r} is not supported on multi-valued column {column!r}: its values are "
        "stored as text, so the result would compare strings, not numbers. Use =, !=, IN or LIKE.")


def none_compared(column: str, op: str, null: str, advice: str) -> FilterError:
    """The refusal of a column compared with no value, which matches no document in SQL
    (`null` is how the filter's form spells no value), followed by `advice`."""
    return FilterError(f"Comparing {column!r} with {op} {null} matches no document; {advice}")


def none_bound(column: str, low: object, high: object, null: str, advice: str) -> FilterError:
    """The refusal of a range with no value as a bound, which matches no document in SQL
    (`null` is how the filter's form spells no value), followed by `advice`."""
    bounds = "both bounds" if low is None and high is None else "its low bound" if low is None else "its high bound"
    return FilterError(f"A range on {column!r} with {null} as {bounds} matches no document (SQL's NULL compares "
                       f"with nothing); {advice}")


def plain_value(value: object) -> object:
    """A filter value as it is bound: a NumPy integer, float or bool scalar as the Python
    value it holds (sqlite3 would bind most of them as bytes, which compare with
    nothing a document holds), a value of a subclass of str, int, float or bytes as the
    plain value it holds (`held_value`, as metadata stores it); anything else unchanged."""
    if type(value) in _NUMPY_SCALARS:
        held = cast(Any, value).item()
        # A long double has no Python type of its own: `item()` gives it back unchanged.
        return float(held) if isinstance(held, np.floating) else held
    return held_value(value)


_DONE: Final = object()
_NO_PARTS: Final[tuple] = ()


def _render_tree(root: _Node, params: list) -> str:
    """Render junctions and negations with an explicit stack of open nodes, so a tree of
    any depth renders without reaching the interpreter's recursion limit.

    Only nodes are ever asked for text: the parentheses and keywords come from here, so
    nothing a caller passes as a part is written into the SQL. A node class that renders
    itself differently (a subclass overriding `render`) is asked to render its subtree.
    """
    pieces: list[str] = []
    append = pieces.append
    # One entry per open junction or negation: its remaining parts and their separator.
    open_nodes: list[tuple[Iterator[Any], str]] = []
    node: Any = root
    while True:
        kind = type(node)
        if kind is _Condition:
            # The module's own leaf class, rendered inline without its argument checks:
            # params is this function's list, the slots were checked when it was made.
            append(_condition_sql(node, params, _predicate_sql))
        elif kind is _And or kind is _Or or (isinstance(node, _Junction) and kind.render is _Junction.render):
            append("(")
            parts = iter(node.parts)
            open_nodes.append((parts, f" {node._KEYWORD} "))
            node = next(parts, _DONE)
            if node is not _DONE:
                continue
        elif kind is _Not or (isinstance(node, _Not) and kind.render is _Not.render):
            append("(NOT ")
            open_nodes.append((iter(_NO_PARTS), ""))
            node = node.part
            continue
        else:
            append(node.render(params))
        # The node is rendered: go on with the next part of the innermost open node
        # (conditions in a row are rendered right here), closing each node that ends.
        while open_nodes:
            parts, separator = open_nodes[-1]
            for node in parts:
                append(separator)
                if type(node) is not _Condition:
                    break
                append(_condition_sql(node, params, _predicate_sql))
            else:
                open_nodes.pop()
                append(")")
                continue
            break
        else:
            return "".join(pieces)


def _walk_columns(root: _Node) -> Iterator[str]:
    """The scalar columns of a tree, depth first, left to right, without recursion."""
    stack: list[Any] = [root]
    while stack:
        node = stack.pop()
        kind = type(node)
        if kind.scalar_columns is _Junction.scalar_columns:
            stack.extend(reversed(node.parts))
        elif kind.scalar_columns is _Not.scalar_columns:
            stack.append(node.part)
        else:
            yield from node.scalar_columns()


@exact_types
def condition(column: str, op: str, values: Iterable[object], multi: bool = False) -> _Node:
    """A condition comparing `column` by `op` with the literal `values`."""
    validate_identifier(column)
    _check_operator(op, OPERATOR_TABLES.kinds)
    bound = values if type(values) is tuple else tuple(values)
    return _Condition(column, op, bound, multi)


@exact_types
def constant(left: object, op: str, right: object) -> _Node:
    """A comparison of two literals, with no column."""
    return _Constant(left, op, right)


def and_(parts: Iterable[_Node]) -> _Node:
    """The conjunction of `parts`; a single part is returned itself."""
    gathered = list(parts)
    return gathered[0] if len(gathered) == 1 else _And(gathered)


def or_(parts: Iterable[_Node]) -> _Node:
    """The disjunction of `parts`; a single part is returned itself."""
    gathered = list(parts)
    return gathered[0] if len(gathered) == 1 else _Or(gathered)


def not_(part: _Node) -> _Node:
    """The negation of `part`, never simplified."""
    return _Not(part)


class WhereChain(_Frozen):
    """An immutable metadata filter, built fluently and combined with ``&``, ``|``, ``~``.

    Every building or combining call returns a new chain. A chain started from a store
    is bound to it, and `positions()` asks that store for the positions it matches.
    """

    __slots__ = ("_node", "_owner")
    _node: _Node | None
    _owner: _ChainOwner | None

    def __init__(self, owner: _ChainOwner | None = None, node: _Node | None = None) -> None:
        _set_slot(self, "_owner", owner)
        _set_slot(self, "_node", node)

    @exact_types
    def where(self, column: str, op: ChainOperator, value: object) -> WhereChain:
        """AND a condition on a scalar or built-in column."""
        return self._with(self._chain_condition(column, op, value, multi=False))

    @exact_types
    def where_any(self, column: str, op: ChainOperator, value: object) -> WhereChain:
        """AND a condition that any value of a multi-valued key satisfies."""
        return self._with(self._chain_condition(column, op, value, multi=True))

    @exact_types
    def where_like(self, column: str, pattern: str) -> WhereChain:
        """AND a LIKE test on a scalar or built-in column."""
        return self._with(condition(column, "LIKE", (pattern,)))

    @exact_types
    def where_any_like(self, column: str, pattern: str) -> WhereChain:
        """AND a LIKE test that any value of a multi-valued key satisfies."""
        return self._with(condition(column, "LIKE", (pattern,), multi=True))

    @exact_types
    def where_between(self, column: str, low: object, high: object) -> WhereChain:
        """AND an inclusive range test."""
        if low is None or high is None:
            if low is None and high is None:
                advice = f"for the documents without a value, use where_null({column!r})."
            else:
                # The plain value is shown: the printed form of a caller's type may run its code.
                op, bound = ("<=", filter_value(high)) if low is None else (">=", filter_value(low))
                advice = f"for an open range, use where({column!r}, {op!r}, {bound!r})."
            raise none_bound(column, low, high, "None", advice)
        return self._with(condition(column, "BETWEEN", (low, high)))

    @exact_types
    def where_null(self, column: str) -> WhereChain:
        """AND an IS NULL test; negate it with ``~`` for IS NOT NULL."""
        return self._with(condition(column, "IS NULL", ()))

    def and_(self, *others: WhereChain) -> WhereChain:
        """The conjunction of this chain and `others`."""
        return self._combine(others, and_)

    def or_(self, *others: WhereChain) -> WhereChain:
        """The disjunction of this chain and `others`."""
        return self._combine(others, or_)

    def not_(self) -> WhereChain:
        """The negation of this chain."""
        if self._node is None:
            raise ValueError("Cannot negate an empty WhereChain.")
        return WhereChain(self._owner, not_(self._node))

    __and__ = and_
    __or__ = or_
    __invert__ = not_

    def to_sql(self) -> tuple[str, list[object]]:
        """The WHERE fragment and its bound values, in placeholder order."""
        params: list[object] = []
        node = self._node
        if node is None:
            return "1", params
        kind = type(node)
        if kind is _And or kind is _Or or kind is _Not or kind is _Condition:
            return _render_tree(node, params), params  # the module's own classes: no checks needed
        return node.render(params), params

    def scalar_columns(self) -> set[str]:
        """The scalar metadata columns the chain reads."""
        return set() if self._node is None else set(self._node.scalar_columns())

    def cache_key(self) -> tuple | None:
        """A hashable key of the filter, or None when a bound value is unhashable."""
        text, params = self.to_sql()
        key = ("chain", text, tuple(params))
        try:
            hash(key)
        except TypeError:
            return None
        return key

    def positions(self) -> npt.NDArray[np.int64]:
        """The owner's positions for this chain (for a store, a sorted int64 array)."""
        if self._owner is None:
            raise ValueError("This WhereChain isn't bound to a CandidateStore; "
                             "pass it to CandidateStore.positions(filter) instead.")
        return self._owner.positions(self)

    def __repr__(self) -> str:
        text, params = self.to_sql()
        return f"WhereChain({text!r}, params={params!r})"

    def _with(self, node: _Node) -> WhereChain:
        root = node if self._node is None else and_([self._node, node])
        return WhereChain(self._owner, root)

    @staticmethod
    @exact_types
    def _chain_condition(column: str, op: str, value: object, multi: bool) -> _Node:
        """The condition of `where` (multi false) or `where_any` (multi true)."""
        # The operator is tested before the column, so a bad operator is what is reported.
        chain_ops = OPERATOR_TABLES.chain
        if op not in chain_ops:
            _check_operator(op, chain_ops, _chain_operator_advice(op))
        kind = OPERATOR_TABLES.kinds[op]
        if kind == "membership" or kind == "range":
            listed = listed_values(value)
            if listed is None:
                advice = ""
                if isinstance(value, (str, bytes)):
                    # As in a filter dictionary: one text is not split into its characters.
                    advice = (f" For this one value, use {'where_any' if multi else 'where'}({column!r}, {op!r}, "
                              f"[{value!r}]).")
                raise FilterTypeError(f"{op} on {column!r} expects a list, tuple or set of values, not "
                                      f"{shown_value(value)}.{advice}")
            values = listed
            if kind == "membership" and any(member is None for member in values):
                others = [member for member in values if member is not None]
                raise FilterError(f"An IN list on {column!r} holding None matches no document without a value "
                                  f"(SQL's NULL equals nothing); {_chain_null_advice(column, multi, others)}")
        elif kind == "null":
            if value is not None:
                raise ValueError(f"{op} takes no value; pass None.")
            values = ()
        else:
            if value is None:
                raise none_compared(column, op, "None", _chain_null_advice(column, multi, None, negated=op == "!="))
            members = listed_values(value)
            if members is not None and op in ("=", "!="):
                written = f"{'where_any' if multi else 'where'}({column!r}, 'IN', {list(members)!r})"
                raise FilterError(f"{unsupported_value(value)} For "
                                  + (f"any one of these values, use {written}." if op == "=" else
                                     f"none of these values, use ~{written}."))
            values = (value,)
        return condition(column, op, values, multi=multi)

    @exact_types
    def _combine(self, others: tuple[WhereChain, ...], junction: Callable[[Iterable[_Node]], _Node]) -> WhereChain:
        chains = (self, *others)
        for chain in chains:
            if not isinstance(chain, WhereChain):
                raise TypeError(f"Can only combine WhereChains, got {type(chain).__name__}.")
            if chain._node is None:
                raise ValueError("Cannot combine an empty WhereChain.")
        owner = next((chain._owner for chain in chains if chain._owner is not None), None)
        return WhereChain(owner, junction([chain._node for chain in chains]))  # type: ignore[misc]


def _chain_null_advice(column: str, multi: bool, others: list[object] | None, *, negated: bool = False) -> str:
    """The chain that asks what a comparison with None was meant to: whether a document
    holds no value (or, negated, holds one), or, for an IN list, that or one of the others."""
    # where_null asks a multi-valued key too: whether the document holds none of its values.
    missing = f"where_null({column!r})"
    held = f"~where_null({column!r})"
    listed = f"{'where_any' if multi else 'where'}({column!r}, 'IN', {others!r})"
    if others is not None:
        return f"use {missing} | {listed}." if others else f"use {missing}."
    if negated:
        return f"for the documents that hold a value, use {held}."
    return f"for the documents without a value, use {missing}."


# --- Chains a store runs ------------------------------------------------------------------
# A store runs only trees of this module's own nodes, copied fresh and checked here, so
# the validation of chains lives beside the nodes it knows, and the store needs none of
# their classes.

def _conditions(chain: WhereChain) -> Iterator[_Condition]:
    """The conditions of a checked chain's tree (of the module's own classes)."""
    node = _CHAIN_NODE_SLOT.__get__(chain, WhereChain)
    stack = [] if node is None else [node]
    while stack:
        node = stack.pop()
        kind = type(node)
        if kind is _Condition:
            yield node
        elif kind is _Not:
            stack.append(node.part)
        elif kind is _And or kind is _Or:
            stack.extend(node.parts)


def reads_column(chain: WhereChain, column: str) -> bool:
    """Whether a checked chain compares the built-in column `column` (lower case)."""
    return any(not node.multi and node.column.lower() == column for node in _conditions(chain))


def check_chain_columns(chain: WhereChain, scalar_columns: Iterable[str], multi_keys: Iterable[str]) -> WhereChain:
    """A checked chain as the store runs it, or FilterError for one that reads a name
    otherwise than the store holds it: `where` on a name that is no scalar column, and
    `where_any` on one that holds single values. Each family reads one table, so either
    mistake would quietly match nothing. A `where_any` key that no document holds is no
    mistake: it matches nothing, as it will until a document holds it.

    Names compare without regard to letter case, as in every filter form: a `where_any`
    key is bound as a value, so the chain returned names each key as the store spells it
    (SQLite finds a scalar column in any case by itself).

    `where_null` asks whether a document holds no value for a name, which a multi-valued
    key answers too (no row of the key): on a name that is no scalar column but a
    multi-valued key, the chain returned tests the key, as the other filter forms do."""
    scalar_columns, multi_keys = list(scalar_columns), list(multi_keys)
    scalar = {name.lower() for name in scalar_columns}
    spelling = {key.lower(): key for key in multi_keys}
    multi = spelling.keys()
    unknown = sorted({node.column for node in _conditions(chain)
                      if not node.multi and node.column.lower() not in scalar
                      and node.column.lower() not in BUILTIN_COLUMNS
                      and not (node.column.lower() in multi and OPERATOR_TABLES.kinds[node.op] == "null")})
    # "No value" on a name that some documents hold as a value and others as a list: the
    # scalar column alone would call a document holding a list empty.
    for node in _conditions(chain):
        name = node.column.lower()
        if not node.multi and OPERATOR_TABLES.kinds[node.op] == "null" and name in scalar and name in multi:
            raise AmbiguousKeyError(node.column)
    if unknown:
        advice = "".join(f" {name!r} is a multi-valued key: use where_any({name!r}, op, value) or "
                         f"where_any_like({name!r}, pattern)." for name in unknown if name.lower() in multi)
        missing = [name for name in unknown if name.lower() not in multi]
        if missing:
            advice += " " + not_held(missing, [*scalar_columns, *multi_keys])
        raise FilterError(f"Unknown column(s) {unknown!r} in filter.{advice}")
    single = sorted({node.column for node in _conditions(chain)
                     if node.multi and node.column.lower() in scalar and node.column.lower() not in multi})
    if single:
        advice = "".join(f" {name!r} holds single values: use where({name!r}, op, value) or "
                         f"where_like({name!r}, pattern)." for name in single)
        raise FilterError(f"Column(s) {single!r} hold single values, not lists: where_any and where_any_like "
                          f"read multi-valued keys.{advice}")
    if any(node.multi and spelling.get(node.column.lower(), node.column) != node.column
           or not node.multi and _null_on_multi(node, scalar, spelling) for node in _conditions(chain)):
        return WhereChain(None, _trusted_tree(_CHAIN_NODE_SLOT.__get__(chain, WhereChain), spelling, scalar))
    return chain


def not_held(names: list[str], held: Iterable[str]) -> str:
    """Why names are no columns, for every filter form: no document holds them, and which
    keys the documents do hold (the first few, in alphabetical order)."""
    keys = sorted(set(held), key=lambda key: (key.lower(), key))
    spelled = _listed([repr(name) for name in names], "or")
    if not keys:
        return (f"No document holds metadata {spelled}: the store holds no metadata yet (it is empty, or its "
                "documents were added without metadata).")
    shown = [repr(key) for key in keys[:_KEYS_SHOWN]]
    if len(keys) > _KEYS_SHOWN:
        shown.append(f"{len(keys) - _KEYS_SHOWN} more")
    return f"No document holds metadata {spelled}; the keys held are {_listed(shown, 'and')}."


def _listed(items: list[str], word: str) -> str:
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + f" {word} " + items[-1]


# How many of the keys the store holds a message about an unknown column names.
_KEYS_SHOWN: Final = 8


def _null_on_multi(node: _Condition, scalar: Collection[str], spelling: Mapping[str, str]) -> bool:
    """Whether a `where_null` condition names a multi-valued key and no scalar column."""
    name = node.column.lower()
    return OPERATOR_TABLES.kinds[node.op] == "null" and name in spelling and name not in scalar \
        and name not in BUILTIN_COLUMNS


def trusted_chain(chain: WhereChain) -> WhereChain:
    """A plain `WhereChain` over a copy of the chain's tree made of fresh nodes of the
    module's own classes, each with a valid column, a fixed operator and a tuple of
    values; anything else raises FilterError. Only such a tree renders to balanced SQL
    text over the store's tables, and a copy cannot be changed under the store by
    another thread once checked.

    A node met again inside itself (a cycle, which no constructor can make) and a tree
    of more than `_MAX_FILTER_NODES` nodes (a small graph whose shared parts unfold into
    an enormous filter) are refused: either would hold the store's lock for ever.
    """
    root = _CHAIN_NODE_SLOT.__get__(chain, WhereChain)
    if root is None:
        return WhereChain(None, None)
    try:
        return WhereChain(None, _trusted_tree(root))
    except AttributeError:
        # A node made without its constructor, its slots never set.
        raise FilterError("Malformed filter node; build filters with WhereChain.") from None


def _trusted_tree(root: Any, spelling: Mapping[str, str] | None = None,
                  scalar: Collection[str] = frozenset()) -> Any:
    built: list[Any] = []
    open_ids: set[int] = set()
    visited = 0
    # ("node", node) to copy a node; ("close", kind, node id, number of parts) to make
    # a junction or negation from the copies of its parts, which lie on top of `built`.
    # A node's entry also holds its nesting (NOT and junction levels above it) and its
    # depth in runs of terms, as SQLite's expression tree nests them.
    stack: list[tuple[Any, ...]] = [("node", root, 0, 0)]
    while stack:
        entry = stack.pop()
        if entry[0] == "close":
            _, kind, node_id, count = entry
            open_ids.discard(node_id)
            made = built[len(built) - count:]
            del built[len(built) - count:]
            built.append(_Not(made[0]) if kind is _Not else kind(made))
            continue
        _, node, nesting, terms_deep = entry
        visited += 1
        if visited > _MAX_FILTER_NODES:
            raise FilterError(TOO_LARGE)
        kind = type(node)
        if kind is _Condition:
            built.append(_checked_condition(node, spelling, scalar))
        elif kind is _Constant:
            op = node.op
            if type(op) is not str or op not in OPERATOR_TABLES.comparison:
                raise FilterError(f"Unsafe filter constant with operator {op!r}.")
            built.append(_Constant(node.left, op, node.right))
        elif kind is _And or kind is _Or or kind is _Not:
            parts = (node.part,) if kind is _Not else node.parts
            if type(parts) is not tuple or not parts:
                raise FilterError("Unsafe filter junction.")
            if id(node) in open_ids:
                raise FilterError("Filter contains itself: a junction or negation is one of its own parts.")
            open_ids.add(id(node))
            if nesting >= MAX_NESTING:
                raise FilterError(TOO_DEEP)
            count = len(parts)
            if terms_deep + count - 1 >= MAX_TERMS:
                raise FilterError(TOO_LONG)
            stack.append(("close", kind, id(node), count))
            # Rendered as one run, which SQLite nests to the left: part i of n lies
            # n - max(i, 1) levels down.
            stack.extend(("node", parts[i], nesting + 1, terms_deep + count - max(i, 1))
                         for i in range(count - 1, -1, -1))
        else:
            raise FilterError(f"Unsupported filter node {kind.__name__}; build filters with WhereChain.")
    return built[0]


# The most nodes a chain's tree (or a dictionary filter) may unfold into; SQLite's own
# expression-depth limit refuses far smaller filters of one kind, so only hostile or
# runaway trees reach it.
_MAX_FILTER_NODES: Final[int] = 100_000
TOO_LARGE: Final[str] = f"Filter is too large: more than {_MAX_FILTER_NODES} conditions and junctions."


def check_dict_size(filter: Mapping[Any, Any]) -> None:
    """Refuse a filter dictionary that unfolds into more than `_MAX_FILTER_NODES`
    dictionaries, lists and values outside lists, or whose lists hold more values than
    SQLite binds in one query, before anything writes it out or builds it: a few lines
    that share one part many times over unfold into millions, and writing its cache key
    or building its tree would hold the store's lock for minutes.

    A list, tuple or set of values is one condition (an IN list): the values it holds
    count toward SQLite's limit on bound values, None (no value, which binds nothing)
    and the dictionaries and lists it holds toward the nodes. Only the levels a filter
    may nest are walked; deeper ones (a cycle among them) are refused by the depth check
    that follows."""
    seen = 0
    bound = 0
    stack: list[tuple[object, int]] = [(filter, 0)]
    while stack:
        value, depth = stack.pop()
        seen += 1
        if depth > 2 * MAX_NESTING + 2:
            continue
        if isinstance(value, dict):
            # Items, as JSON and the build read a dictionary of a caller's class.
            stack.extend((member, depth + 1) for _, member in value.items())
        elif isinstance(value, LISTED_VALUES):
            for member in cast(Iterable[object], value):
                if isinstance(member, _NESTED):
                    stack.append((member, depth + 1))
                elif member is None:
                    seen += 1
                else:
                    bound += 1
            if bound > VARIABLE_LIMIT:
                raise too_many_values(bound, VARIABLE_LIMIT, at_least=True)
        if seen > _MAX_FILTER_NODES:
            raise FilterError(TOO_LARGE)


# What `check_dict_size` walks when a list holds it.
_NESTED: Final[tuple[type, ...]] = (dict, *LISTED_VALUES)


def _checked_condition(node: _Condition, spelling: Mapping[str, str] | None = None,
                       scalar: Collection[str] = frozenset()) -> _Condition:
    """A fresh copy of a condition; with `spelling` (lower-case key to the store's
    spelling), a multi-valued key spelt as the store spells it, and a null test on a
    name that is a multi-valued key and none of the `scalar` columns (lower case) made
    a test of that key."""
    column, op, values, multi = node.column, node.op, node.values, node.multi
    if type(column) is not str or type(op) is not str or op not in OPERATOR_TABLES.kinds \
            or type(values) is not tuple or type(multi) is not bool:
        raise FilterError(f"Unsafe filter condition on {column!r}.")
    validate_identifier(column)
    if spelling is not None:
        if multi:
            column = spelling.get(column.lower(), column)
        elif _null_on_multi(node, scalar, spelling):
            column, multi = spelling[column.lower()], True
    return _Condition(column, op, values, multi)


# The slot of the chain's root as the base class defines it, out of reach of a subclass.
_CHAIN_NODE_SLOT: Final[Any] = WhereChain.__dict__["_node"]
