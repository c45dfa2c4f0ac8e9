"""The filter compiler: SQL WHERE fragments, filter dictionaries and sqlglot trees into
`WhereChain`s, through an allowlist.

A string is parsed by sqlglot (SQLite dialect) and a dictionary is built into the same
kind of sqlglot tree; `_Translator` then checks every node against a fixed list of allowed
constructs, resolves every column against the store's schema and rebuilds the tree from
the node builders of `nuvaro_engine._where_chain`, which bind every value. Nothing a
caller writes reaches SQL text except validated column names and the fixed operator texts.

A filter nests at most `MAX_NESTING` (16) levels of NOT, AND and OR (and, in SQL text,
parentheses around a plain condition), and its runs of AND and OR chain at most
`MAX_TERMS` (256) terms: within what SQLite parses and evaluates, so a filter too deep
for it is refused here with a FilterError, before any statement runs (the limits and
their measurements are in `_where_chain`). A text or dictionary that binds more values
than SQLite takes in one query is refused before it is parsed or built.
"""

from __future__ import annotations

import json
import re
from collections.abc import Callable, Iterable, Mapping
from types import MappingProxyType
from typing import Any, Final, NamedTuple, cast

import sqlglot
from sqlglot import expressions as exp
from sqlglot.errors import SqlglotError

from nuvaro_engine._exact_types import entry_type_error, exact_types, held_value, printable
from nuvaro_engine._where_chain import (
    BUILTIN_COLUMNS,
    AmbiguousKeyError,
    FILTER_OPERATORS,
    MAX_NESTING,
    MAX_TERMS,
    TOO_DEEP,
    TOO_LONG,
    VARIABLE_LIMIT,
    FilterError,
    FilterOperator,
    WhereChain,
    _Condition,
    _Node,
    and_,
    check_dict_size,
    condition,
    constant,
    filter_value,
    like_pattern,
    listed_values,
    none_bound,
    none_compared,
    not_,
    not_held,
    operator_tables,
    or_,
    plain_value,
    range_on_multi,
    shown_value,
    too_many_values,
    unsupported_value,
)

__all__ = ["AmbiguousKeyError", "FilterError", "compile_filter", "dict_to_condition", "filter_cache_key", "parse_filter",
           "syntax_tables"]

# --- Operator tables ----------------------------------------------------------------------
# Derived from the one operator table (`_where_chain.FILTER_OPERATORS`) by `syntax_tables`.


class _DictOperator(NamedTuple):
    """What one spelling of a filter dictionary builds: the sqlglot class of its operator
    and how the operand becomes that node's arguments (the operator's kind)."""

    node: type[exp.Expression]
    kind: str
    negated: bool  # NOT around the node (for "null", when the operand is true)
    contains: bool  # the form `value IN key`


class SyntaxTables(NamedTuple):
    """What the compiler reads of an operator table."""

    comparisons: Mapping[type[exp.Expression], str]  # sqlglot class -> comparison text
    predicates: tuple[tuple[type[exp.Expression], str, str], ...]  # class, kind, text; others
    negations: Mapping[str, str]  # text -> the text of its negation, where a row has one
    swapped: Mapping[str, str]  # comparison text -> the text once the operands swap places
    orderings: frozenset[str]  # comparisons that order values, refused on multi-valued keys
    dictionary: Mapping[str, _DictOperator]  # dictionary spelling -> what it builds


def syntax_tables(rows: Iterable[FilterOperator]) -> SyntaxTables:
    """The compiler's tables of an operator table; a pure function, so that a test can
    compile over a table of its own."""
    rows = tuple(rows)
    comparisons: dict[type[exp.Expression], str] = {}
    predicates: list[tuple[type[exp.Expression], str, str]] = []
    positive: dict[type[exp.Expression], str] = {}
    negated: list[tuple[type[exp.Expression], str]] = []
    swapped: dict[str, str] = {}
    dictionary: dict[str, _DictOperator] = {}
    for row in rows:
        negates = row.sqlglot.startswith("NOT ")
        node = getattr(exp, row.sqlglot.removeprefix("NOT "))
        if negates:
            negated.append((node, row.sql))
        else:
            positive[node] = row.sql
            if row.kind == "comparison":
                comparisons[node] = row.sql
            else:
                predicates.append((node, row.kind, row.sql))
        if row.kind == "comparison":
            swapped[row.sql] = row.swapped or row.sql
        for spelling, flip, contains in ((row.dict_key, False, False), (row.dict_not, True, False),
                                         (row.dict_contains, False, True)):
            if spelling is not None:
                dictionary[spelling] = _DictOperator(node, row.kind, negates != flip, contains)
    return SyntaxTables(
        comparisons=MappingProxyType(comparisons),
        predicates=tuple(predicates),
        # A negated operator is what NOT around its positive one parses to.
        negations=MappingProxyType({positive[node]: sql for node, sql in negated if node in positive}),
        swapped=MappingProxyType(swapped),
        orderings=operator_tables(rows).orderings,
        dictionary=MappingProxyType(dictionary))


# Read at every use (never copied), so that a test may replace it with its own table's.
_SYNTAX: Final[SyntaxTables] = syntax_tables(FILTER_OPERATORS)
# The comparison tables under their long-standing names, for code that reads them; the
# compiler itself reads `_SYNTAX`, which they are views of.
_COMPARISONS: Final[Mapping[type[exp.Expression], str]] = _SYNTAX.comparisons  # sqlglot class -> text
_RANGE_OPS: Final[frozenset[str]] = _SYNTAX.orderings  # refused on multi-valued keys
_FLIPPED: Final[Mapping[str, str]] = _SYNTAX.swapped  # text -> text once the operands swap places
_ARITHMETIC: Final[tuple[type[exp.Expression], ...]] = (exp.Add, exp.Sub, exp.Mul, exp.Div, exp.Mod)
_DICT_COMPARISONS: Final[Mapping[str, type[exp.Expression]]] = MappingProxyType({
    spelling: spelled.node for spelling, spelled in _SYNTAX.dictionary.items()
    if spelled.kind == "comparison" and not spelled.negated and not spelled.contains})
# A value of None compared by these asks whether a value is missing (SQL's = NULL holds for no row).
_NONE_MEANS_MISSING: Final[Mapping[type[exp.Expression], bool]] = {exp.EQ: False, exp.NEQ: True}

# --- The allowlist ------------------------------------------------------------------------
# What a filter may contain, in the order `_Translator.build` tries it. Connectives and
# comparisons match their class exactly; the predicates match subclasses too. Anything
# else goes to `_reject` and is refused.
#
#   exp.And, exp.Or          AND / OR of two allowed conditions (chains walked in a loop)
#   exp.Not                  NOT of an allowed condition
#   exp.Paren                parentheses around a whole condition: no trace
#   comparisons              column <op> literal, literal <op> column, literal <op> literal
#   membership (exp.In)      column IN (literals...), literal IN multi_valued_key
#   range (exp.Between)      scalar_column [NOT] BETWEEN literal AND literal
#   pattern (exp.Like)       column [NOT] LIKE literal (no ESCAPE)
#   null (exp.Is)            column IS [NOT] NULL
#
# Columns: built-in (`BUILTIN_COLUMNS`), scalar `metadata` columns, multi-valued keys;
# never table-qualified. Literals: strings, numbers (optionally negated), TRUE, FALSE, NULL.
_JUNCTIONS: Final[dict[type[exp.Expression], Callable[[list[_Node]], _Node]]] = {exp.And: and_, exp.Or: or_}
# How the translator reads each kind of operator that is no plain comparison.
_KIND_STEPS: Final[dict[str, str]] = {"membership": "_in", "range": "_between", "pattern": "_like", "null": "_is"}


def _classes(*names: str) -> tuple[type, ...]:
    """The sqlglot classes of these names that this release has (older ones lack some)."""
    return tuple(cls for cls in (getattr(exp, name, None) for name in names) if isinstance(cls, type))


_SUBQUERY_KINDS: Final[tuple[type, ...]] = _classes("Subquery", "Select", "Query", "Exists")
_PLACEHOLDER_KINDS: Final[tuple[type, ...]] = _classes("Placeholder")
_FUNCTION_KINDS: Final[tuple[type, ...]] = _classes("Func")
_ANONYMOUS_KINDS: Final[tuple[type, ...]] = _classes("Anonymous")


# --- Entry points -------------------------------------------------------------------------

def parse_filter(filter: str | dict[str, Any] | exp.Expression) -> exp.Expression:
    """Parse a SQL WHERE fragment or build a filter dictionary into a sqlglot condition
    tree; a sqlglot tree is returned as it is."""
    if isinstance(filter, exp.Expression):
        return filter
    if isinstance(filter, dict):
        check_dict_size(filter)
        try:
            return dict_to_condition(filter)
        except RecursionError:
            # A value nested past the interpreter's limit (a list inside a list...).
            raise FilterError(TOO_DEEP) from None
    if isinstance(filter, str):
        # A str subclass is read as the text it holds, never through its own methods.
        filter = cast(str, held_value(filter))
        if not filter.strip():
            raise FilterError("Filter string is empty.")
        _check_separators(filter)
        try:
            return cast(exp.Expression, sqlglot.parse_one(filter, read="sqlite", into=exp.Condition))
        except SqlglotError as error:
            if _from_recursion(error):
                # The parser recurses some twenty frames per level: text nested far
                # beyond what a filter may hold fails there first.
                raise FilterError(TOO_DEEP) from None
            raise FilterError(f"Could not parse filter {filter!r}: {str(error).rstrip('.')}. "
                              f"{_unreadable_advice(filter)}") from None
        except RecursionError:
            # Some releases (30.30) let the parser's own recursion escape on deep nesting.
            raise FilterError(TOO_DEEP) from None
    raise FilterError(f"Unsupported filter type {type(filter).__name__}; pass a SQL string, a dict or a WhereChain.")


def _check_separators(filter: str) -> None:
    """Refuse, before it is parsed, a text that binds more values than SQLite takes in one
    query: parsing an IN list of a million values takes the parser some twenty seconds.
    In a filter that compiles, a comma outside strings, quoted names and comments
    separates two values of an IN list, each bound, so a text binds at least as many
    values as it has such commas, and one with more commas than the limit can never run.
    Only a text with that many commas in all is scanned for them."""
    if filter.count(",") <= VARIABLE_LIMIT:
        return
    commas = _UNCOUNTED.sub("", filter).count(",")
    if commas > VARIABLE_LIMIT:
        raise too_many_values(commas, VARIABLE_LIMIT, at_least=True)


# Where a comma separates no values: strings, quoted names (SQLite's four quotings) and
# comments. One left open runs to the end of the text, so fewer commas are counted.
_UNCOUNTED: Final[re.Pattern[str]] = re.compile(
    r"'[^']*(?:''[^']*)*'?|\"[^\"]*(?:\"\"[^\"]*)*\"?|`[^`]*(?:``[^`]*)*`?|\[[^\]]*\]?|--[^\n]*|/\*.*?(?:\*/|\Z)",
    re.DOTALL)


def _from_recursion(error: BaseException) -> bool:
    """Whether the parser's error stands for its running out of recursion (it wraps the
    RecursionError, once more when it parses into a condition)."""
    cause: BaseException | None = error
    for _ in range(8):
        if cause is None:
            return False
        if isinstance(cause, RecursionError):
            return True
        cause = cause.__cause__ or cause.__context__
    return False


def _unreadable_advice(filter: str) -> str:
    """What to change in a filter text that does not read as one condition."""
    text = filter.strip()
    said = "The filter could not be read as one condition"
    if text[:6].upper() == "WHERE " or text.upper() == "WHERE":
        return f"{said}: leave out WHERE, a filter is the condition that follows it ({text[6:].strip()!r})."
    if text.replace("''", "").count("'") % 2:
        return (f"{said}: a string is not closed. Strings take single quotes, and a quote inside one is "
                "written twice ('O''Neil').")
    if ";" in text:
        return f"{said}: a filter is one condition, with no ';' and no further statements."
    return f"{said}: it compares columns with values, such as year >= 2020 AND lang = 'en'."


def dict_to_condition(filter: dict[str, Any]) -> exp.Expression:
    """Build a filter dictionary into the sqlglot condition tree of the same SQL text."""
    return _dict_tree(filter, 0)


@exact_types
def _dict_tree(filter: dict[str, Any], depth: int) -> exp.Expression:
    # `depth`: the "$not", "$and" and "$or" around this dictionary, a level each.
    if depth > MAX_NESTING:
        raise FilterError(TOO_DEEP)
    if not filter:
        raise FilterError("A filter dict must be a non-empty dict.")
    parts: list[exp.Expression] = []
    for key, value in filter.items():
        if type(key) is not str:
            # Exactly str, as metadata keys are: a str subclass spells its own comparisons.
            raise TypeError(f"Expected str, got {type(key).__name__} (filter key {printable(key)}); filter keys "
                            "are str: metadata keys, or operators such as '$and'.")
        if key == "$and" or key == "$or":
            if not isinstance(value, (list, tuple)) or not value:
                raise FilterError(f"{key} expects a non-empty list of filter dicts.")
            trees = [_dict_tree(element, depth + 1) for element in value]
            combine = exp.and_ if key == "$and" else exp.or_
            parts.append(cast(exp.Expression, combine(*trees, copy=False)))
        elif key == "$not":
            parts.append(exp.Not(this=exp.Paren(this=_dict_tree(value, depth + 1))))
        elif key.startswith("$"):
            raise FilterError(f"Unknown top-level operator {key!r}.")
        elif isinstance(value, dict):
            if not value:
                raise FilterError(f"Empty operator dict for field {key!r}.")
            parts.extend(_field_condition(key, op, operand) for op, operand in value.items())
        else:
            parts.append(_field_condition(key, "$eq", value))
    return parts[0] if len(parts) == 1 else cast(exp.Expression, exp.and_(*parts, copy=False))


@exact_types
def _field_condition(field: str, op: str, operand: object) -> exp.Expression:
    """One part of a filter dictionary: `field` under the operator `op`."""
    column = exp.column(field)
    spelled = _SYNTAX.dictionary.get(op)
    if spelled is None:
        raise FilterError(f"Unknown operator {op!r} on field {field!r}.")
    node, kind, negated = spelled.node, spelled.kind, spelled.negated
    if operand is None and node in _NONE_MEANS_MISSING:
        # None means "no value": the SQL test for it is IS NULL, since "= NULL" holds for no row.
        missing = exp.Is(this=column, expression=exp.Null())
        return exp.Not(this=missing) if _NONE_MEANS_MISSING[node] != negated else missing
    if kind == "membership" and spelled.contains:
        tree = node(this=_literal(operand), field=column)
    elif kind == "membership":
        listed = listed_values(operand)
        if not listed:
            raise FilterError(f"{op} on {field!r} expects a non-empty list.")
        values = [value for value in listed if value is not None]
        tree = node(this=column, expressions=[_literal(value) for value in values])
        if len(values) < len(listed):
            # None means "no value" here as everywhere in a dictionary: the list takes the
            # documents without one too (SQL's IN would never match NULL).
            missing = exp.Is(this=column.copy(), expression=exp.Null())
            tree = exp.Paren(this=exp.or_(missing, tree, copy=False)) if values else missing
    elif kind == "range":
        if not isinstance(operand, (list, tuple)) or len(operand) != 2:
            raise FilterError(f"{op} on {field!r} expects a list of two values, low and high.")
        tree = node(this=column, low=_literal(operand[0]), high=_literal(operand[1]))
    elif kind == "null":
        # The operand says whether the test holds: {"x": {"$exists": False}} is x IS NULL.
        tree = node(this=column, expression=exp.Null())
        negated = negated == _exists_flag(field, op, operand)
    else:
        members = listed_values(operand)
        if members is not None and op in _LIST_ADVICE:
            raise FilterError(f"{unsupported_value(operand)} For {_LIST_ADVICE[op]} these values, write "
                              f"{ {field: {_LIST_OPERATOR[op]: list(members)}}!r}.")
        tree = node(this=column, expression=_literal(operand))
    return exp.Not(this=tree) if negated else tree


def _exists_flag(field: str, op: str, operand: object) -> bool:
    """Whether "$exists" asks for the documents that hold a value: a bool or a number (a
    NumPy bool, integer or float scalar too) read by its truth, so 1 and 0 say what True
    and False say. Text, bytes, containers and None are refused: by their truth the text
    "false" or "no", or [False], would ask for the documents that hold a value. So is
    NaN, whose truth says "holds a value" while SQLite reads NaN itself as no value."""
    flag = plain_value(operand)
    if type(flag) not in _EXISTS_FLAGS or flag != flag:
        raise FilterError(f"{op} on {field!r} takes a bool or a number, read by its truth: True or 1 (the "
                          f"documents that hold a value), False or 0 (those that hold none); not "
                          f"{shown_value(operand)}.")
    return bool(flag)


# What "$exists" reads by its truth, once NumPy scalars and subclasses are plain values.
_EXISTS_FLAGS: Final[frozenset[type]] = frozenset({bool, int, float})


# A list given where one value is compared (a bare value, "$eq", "$ne"): what was likely
# meant, and the operator that says it.
_LIST_ADVICE: Final[dict[str, str]] = {"$eq": "any one of", "$ne": "none of"}
_LIST_OPERATOR: Final[dict[str, str]] = {"$eq": "$in", "$ne": "$nin"}


def _literal(value: object) -> exp.Expression:
    """A literal value of a filter dictionary as a sqlglot literal node, by the rule of
    every filter form's values."""
    return cast(exp.Expression, exp.convert(filter_value(value)))


# --- The translator -----------------------------------------------------------------------

class _Translator:
    """Checks a sqlglot condition tree against the allowlist and the store's schema, and
    rebuilds it from filter nodes. One translator serves one compilation."""

    @exact_types
    def __init__(self, scalar_columns: set[str], multi_keys: set[str]) -> None:
        self._scalar = _lower_case_map(scalar_columns)
        self._multi = _lower_case_map(multi_keys)

    def build(self, node: exp.Expression) -> _Node:
        """Translate the tree rooted at `node` into filter nodes."""
        return self._build(node, 0, 0)

    def _build(self, node: exp.Expression, nesting: int, terms_deep: int) -> _Node:
        """`nesting`: the levels of NOT, AND, OR and parentheses around `node`;
        `terms_deep`: how deep runs of AND and OR nest it (as SQLite nests them)."""
        kind = type(node)
        junction = _JUNCTIONS.get(kind)
        if junction is not None:
            if nesting >= MAX_NESTING:
                raise FilterError(TOO_DEEP)
            # sqlglot nests a chain of n terms n - 1 deep: walk it in a loop, left to right.
            return junction([self._build(part, nesting + 1, part_deep)
                             for part, part_deep in _chain(node, kind, terms_deep)])
        if kind is exp.Not:
            if nesting >= MAX_NESTING:
                raise FilterError(TOO_DEEP)
            # NOT (...) is one level, as a dictionary's "$not" and a chain's not_() are.
            inner = node.this.this if type(node.this) is exp.Paren else node.this
            return self._negated(self._build(inner, nesting + 1, terms_deep))
        if kind is exp.Paren:
            if type(node.this) in _JUNCTIONS or type(node.this) is exp.Not:
                # The parentheses of a group: the group is the level.
                return self._build(node.this, nesting, terms_deep)
            if nesting >= MAX_NESTING:
                raise FilterError(TOO_DEEP)
            return self._build(node.this, nesting + 1, terms_deep)
        tables = _SYNTAX
        op = tables.comparisons.get(kind)
        if op is not None:
            return self._comparison(node, op)
        for predicate, operator_kind, op in tables.predicates:
            if isinstance(node, predicate):
                translate: Callable[[exp.Expression, str], _Node] = getattr(self, _KIND_STEPS[operator_kind])
                return translate(node, op)
        self._reject(node)
        advice = ""
        if isinstance(node, exp.Column):
            advice = f" A column alone is no condition: compare it with a value, e.g. {node.sql()} = TRUE."
        raise FilterError(f"Unsupported filter syntax: {node.key.upper()} ({node.sql()!r}).{advice}")

    @staticmethod
    def _negated(node: _Node) -> _Node:
        """NOT around a node, or the negated operator where the table has one. On a
        multi-valued key NOT stays around the whole test: NOT IN there means no value is
        in the list, while the negated operator would hold when some value is not."""
        if type(node) is _Condition and not node.multi:
            negation = _SYNTAX.negations.get(node.op)
            if negation is not None:
                return condition(node.column, negation, node.values)
        return not_(node)

    def _reject(self, node: exp.Expression) -> None:
        """Refuse the constructs that are never allowed, each with its own message."""
        if _SUBQUERY_KINDS and isinstance(node, _SUBQUERY_KINDS):
            raise FilterError("Subqueries are not allowed in a filter.")
        if _PLACEHOLDER_KINDS and isinstance(node, _PLACEHOLDER_KINDS):
            raise FilterError("Placeholders are not supported; write the value inline.")
        # A cast inside is most often a value with '::' left unquoted (a debtag such as
        # interface::x11), which SQL reads as one: `compile_filter` says so.
        refused = _CastRefused if node.find(exp.Cast) is not None else FilterError
        if isinstance(node, _ARITHMETIC):
            raise refused(f"Arithmetic is not supported in a filter ({node.sql()!r}); compare a column with a literal.")
        if _FUNCTION_KINDS and isinstance(node, _FUNCTION_KINDS):
            name = node.name if _ANONYMOUS_KINDS and isinstance(node, _ANONYMOUS_KINDS) else cast(Any, node).sql_name()
            raise refused(f"Function {name!r} is not allowed in a filter.")

    @exact_types
    def _comparison(self, node: exp.Expression, op: str) -> _Node:
        left, right = node.this, node.expression
        if self._is_literal(left) and self._is_literal(right):
            return constant(self._value(left), op, self._value(right))
        if isinstance(right, exp.Column) and (not isinstance(left, exp.Column) or self._meant_as_string(left, right)):
            left, right = right, left
            op = _SYNTAX.swapped[op]
        column, multi = self._resolve(self._column(left))
        if isinstance(right, exp.Null):
            # SQL's NULL compares as unknown with everything: such a filter matches nothing.
            advice = {"=": f"{column} IS NULL", "!=": f"{column} IS NOT NULL"}.get(op)
            raise none_compared(column, op, "NULL",
                                f"write '{advice}'." if advice else "test for a missing value with IS NULL.")
        value = self._value(right)
        if multi and op in _SYNTAX.orderings:
            raise range_on_multi(op, column)
        return condition(column, op, (value,), multi=multi)

    @exact_types
    def _in(self, node: exp.Expression, op: str = "IN") -> _Node:
        if node.args.get("query") is not None or node.args.get("unnest") is not None:
            raise FilterError("Subqueries are not allowed in a filter.")
        field = node.args.get("field")
        if field is not None:
            column, multi = self._resolve(self._column(field))
            if not multi:
                written = field.sql()
                raise FilterError(f"'<value> IN {written}' only works on a multi-valued column; "
                                  f"use '{written} = <value>' for a scalar one: {column!r} holds single values, "
                                  f"not lists (in a filter dictionary, {{{column!r}: <value>}}).")
            # `value IN key`: one of the key's values equals the literal.
            value = self._value(node.this)
            if value is None:
                raise FilterError(f"NULL IN {field.sql(dialect='sqlite')} matches no document: no value of "
                                  f"{column!r} is NULL (a document without one holds no value at all); "
                                  f"{_missing_advice(field, column)}")
            return condition(column, "=", (value,), multi=True)
        if not node.expressions:
            raise FilterError(f"{op} needs a non-empty list of values.")
        column, multi = self._resolve(self._column(node.this))
        values = [self._value(member) for member in node.expressions]
        if None in values:
            others = ", ".join(member.sql(dialect="sqlite") for member in node.expressions
                               if not isinstance(member, exp.Null))
            written = node.this.sql(dialect="sqlite")
            advice = f"{written} IS NULL OR {written} IN ({others})" if others else f"{written} IS NULL"
            raise FilterError(f"An IN list on {column!r} holding NULL matches no document without a value "
                              f"(SQL's NULL equals nothing); write '{advice}'.")
        return condition(column, op, values, multi=multi)

    @exact_types
    def _between(self, node: exp.Expression, op: str = "BETWEEN") -> _Node:
        if node.args.get("symmetric"):
            # SQLite has no SYMMETRIC: read as a plain BETWEEN, reversed bounds would match nothing.
            raise FilterError(f"{op} SYMMETRIC is not supported; write the lower bound first.")
        column = self._scalar_only(self._column(node.this), op)
        low = self._value(node.args["low"])
        high = self._value(node.args["high"])
        if low is None or high is None:
            written = node.this.sql(dialect="sqlite")
            if low is None and high is None:
                advice = f"write '{written} IS NULL' for the documents without a value."
            else:
                compared, bound = ("<=", "high") if low is None else (">=", "low")
                advice = f"for an open range, write '{written} {compared} {node.args[bound].sql(dialect='sqlite')}'."
            raise none_bound(column, low, high, "NULL", advice)
        cond = condition(column, op, (low, high))
        return self._negated(cond) if node.args.get("negate") else cond

    @exact_types
    def _like(self, node: exp.Expression, op: str = "LIKE") -> _Node:
        if node.args.get("escape") is not None:
            raise FilterError(f"{op} ... ESCAPE is not supported.")
        column, multi = self._resolve(self._column(node.this))
        pattern = self._value(node.expression)
        if pattern is None:
            raise FilterError(f"{op} NULL on {column!r} matches no document (SQL's NULL matches nothing); "
                              f"{_missing_advice(node.this, column)}")
        cond = condition(column, op, (like_pattern(column, op, pattern),), multi=multi)
        return self._negated(cond) if node.args.get("negate") else cond

    @exact_types
    def _is(self, node: exp.Expression, op: str = "IS NULL") -> _Node:
        if not isinstance(node.expression, exp.Null):
            raise FilterError("IS is only supported as IS NULL / IS NOT NULL.")
        # On a multi-valued key: whether the document holds no value for the key.
        column, multi = self._resolve(self._column(node.this))
        return condition(column, op, (), multi=multi)

    def _resolve(self, node: exp.Expression) -> tuple[str, bool]:
        """The column a node names, as (schema spelling, multi-valued)."""
        if node.args.get("table") is not None or node.args.get("db") is not None:
            raise FilterError(f"Table-qualified columns are not allowed: {node.sql()!r}.")
        name = node.name
        key = name.lower()
        if key in BUILTIN_COLUMNS:
            return key, False
        if key in self._multi:
            if key in self._scalar:
                raise AmbiguousKeyError(name)
            return self._multi[key], True
        if key in self._scalar:
            return self._scalar[key], False
        raise FilterError(f"Unknown column {name!r} in filter. {self._not_held(name)}")

    def _not_held(self, name: str) -> str:
        """Why a name is no column: no document holds it, and which keys they do hold."""
        return not_held([name], [*self._scalar.values(), *self._multi.values()])

    def _column(self, node: exp.Expression) -> exp.Expression:
        if isinstance(node, exp.Column):
            return node
        self._reject(node)
        raise FilterError(f"Expected a column, got {node.sql()!r}. A condition compares one column with literal values.")

    def _value(self, node: exp.Expression) -> object:
        if isinstance(node, exp.Literal):
            return _literal_value(node)
        if isinstance(node, exp.Boolean):
            return 1 if node.this else 0
        if isinstance(node, exp.Null):
            return None
        if isinstance(node, exp.HexString):
            # X'...': bytes, the one kind of value a document holds that no other literal spells.
            try:
                return bytes.fromhex(node.this)
            except ValueError:
                raise FilterError(f"Invalid blob literal {node.sql(dialect='sqlite')!r}.") from None
        if isinstance(node, exp.Neg) and isinstance(node.this, exp.Literal) and not node.this.is_string:
            return -_literal_value(node.this)  # type: ignore[operator]
        self._reject(node)
        hint = ""
        if isinstance(node, exp.Column) and node.args.get("table") is None:
            if not self._names_column(node.name):
                hint = _string_hint(node)
            elif _double_quoted(node):
                literal = exp.Literal.string(node.name).sql(dialect="sqlite")
                hint = (f" Double quotes name a column, so this compares two columns; a string literal takes "
                        f"single quotes ({literal}).")
        raise FilterError(f"Expected a literal value, got {node.sql()!r}.{hint}")

    def _names_column(self, name: str) -> bool:
        key = name.lower()
        return key in BUILTIN_COLUMNS or key in self._scalar or key in self._multi

    def _meant_as_string(self, left: exp.Expression, right: exp.Expression) -> bool:
        """Whether a comparison of two names has a string on its left: a double-quoted
        name that is no column (`"editors" = section`), so that it is reported as the
        string it was meant to be rather than as an unknown column."""
        return (_double_quoted(left) and left.args.get("table") is None and right.args.get("table") is None
                and not self._names_column(left.name) and self._names_column(right.name))

    @exact_types
    def _scalar_only(self, node: exp.Expression, what: str) -> str:
        column, multi = self._resolve(node)
        if multi:
            raise FilterError(f"{what} is not supported on multi-valued column {column!r}: its values are stored "
                              "as text. Use =, !=, IN or LIKE.")
        return column

    @staticmethod
    def _is_literal(node: exp.Expression) -> bool:
        if isinstance(node, (exp.Literal, exp.Boolean, exp.Null, exp.HexString)):
            return True
        return isinstance(node, exp.Neg) and isinstance(node.this, exp.Literal) and not node.this.is_string


class _CastRefused(FilterError):
    """A refusal of a construct that holds a cast, which `compile_filter` completes with
    the quotes its value needs when the filter text spells one with '::'."""


def _unquoted_advice(filter: object) -> str:
    """The quoted value for a filter text with a value like interface::x11 left
    unquoted, or nothing when the text spells no such value."""
    if not isinstance(filter, str):
        return ""
    # Quoted strings and names hold no unquoted value.
    outside = re.sub(r"'(?:[^']|'')*'|\"(?:[^\"]|\"\")*\"", " ", filter)
    found = re.search(r"[\w.+\-:]*::[\w.+\-:]*", outside)
    if found is None:
        return ""
    literal = "'" + found.group().replace("'", "''") + "'"
    return f" The value needs quotes: {literal} (unquoted, SQL reads '::' as a cast)."


def _missing_advice(written: exp.Expression, column: str) -> str:
    """How each form that reaches the translator asks for the documents without a value."""
    return (f"for the documents without a value, write '{written.sql(dialect='sqlite')} IS NULL' (in a filter "
            f"dictionary, {{{column!r}: None}}).")


def _double_quoted(column: exp.Expression) -> bool:
    identifier = column.this
    return isinstance(identifier, exp.Identifier) and bool(identifier.args.get("quoted"))


def _string_hint(column: exp.Expression) -> str:
    """Advice for a word that SQL read as a column name where a string was meant: a
    double-quoted text names a column in SQL, and so does a bare word."""
    literal = exp.Literal.string(column.name).sql(dialect="sqlite")
    if _double_quoted(column):
        return f" A string literal takes single quotes ({literal}): double quotes name a column."
    return f" A string literal takes single quotes ({literal})."


def _lower_case_map(names: set[str]) -> dict[str, str]:
    mapping = {}
    for name in names:
        if not isinstance(name, str):
            raise entry_type_error("str", name)
        mapping[name.lower()] = name
    return mapping


def _chain(node: exp.Expression, kind: type[exp.Expression], depth: int) -> list[tuple[exp.Expression, int]]:
    """The operands of a run of `kind` nodes (AND or OR) rooted at `node`, left to right,
    each with its depth; the run's own nodes count one level each."""
    operands: list[tuple[exp.Expression, int]] = []
    pending = [(node, depth)]
    while pending:
        current, level = pending.pop()
        if level >= MAX_TERMS:
            raise FilterError(TOO_LONG)
        if type(current) is kind:
            pending.append((current.expression, level + 1))
            pending.append((current.this, level + 1))
        else:
            operands.append((current, level))
    return operands


def _literal_value(node: exp.Expression) -> object:
    """The plain value of a literal node: its text, or the number it spells."""
    if node.is_string:
        return node.this
    text = node.this
    try:
        return int(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        raise FilterError(f"Invalid numeric literal {text!r}.") from None


# --- Compiling ----------------------------------------------------------------------------

@exact_types
def compile_filter(filter: str | dict[str, Any] | exp.Expression, scalar_columns: set[str], multi_keys: set[str],
                   owner: Any = None) -> WhereChain:
    """Compile a filter string, dictionary or sqlglot tree into a chain over the schema
    given by the store's scalar columns and multi-valued keys, bound to `owner`."""
    tree = parse_filter(filter)
    try:
        node = _Translator(scalar_columns, multi_keys).build(tree)
    except _CastRefused as error:
        raise FilterError(f"{error}{_unquoted_advice(filter)}") from None
    except FilterError:
        raise
    except RecursionError:
        # sqlglot's own printing of a deep sub-tree for a message can still recurse.
        raise FilterError(TOO_DEEP) from None
    except ValueError as error:
        raise FilterError(str(error)) from None
    return WhereChain(owner, node)


def filter_cache_key(filter: object) -> tuple | None:
    """The key that stands for `filter` in a store's answer cache, or None for never
    cached: ("sql", the text stripped) for a string, ("dict", its JSON text with sorted
    keys) for a dictionary, the chain's own `cache_key()` for a WhereChain, None for
    anything else (a sqlglot tree, a number) and for a dictionary JSON cannot encode.

    A str subclass is keyed by the plain text it holds (`held_value`), as it is parsed;
    JSON writes the values of str, int and float subclasses as the plain values they
    hold too, as every filter form binds them. The key never parses: a hit costs one
    strip or one encoding."""
    if isinstance(filter, str):
        return ("sql", cast(str, held_value(filter)).strip())
    if isinstance(filter, dict):
        # Refused before JSON unfolds a part that is shared many times over.
        check_dict_size(filter)
        try:
            return ("dict", json.dumps(filter, sort_keys=True))
        except (TypeError, ValueError, RecursionError):
            # Values JSON cannot encode (a set, an array), unsortable keys, a cycle,
            # nesting past the interpreter's limit.
            return None
    if isinstance(filter, WhereChain):
        key = filter.cache_key()
        if key is not None and type(key) is not tuple:
            raise TypeError(f"WhereChain.cache_key() must return a tuple or None, got {type(key).__name__}.")
        return key
    return None
