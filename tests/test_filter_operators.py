"""The filter language's operators come from one table: a new operator is one row, and
the chain, the compiler, the dictionaries and the store's authorizer follow it, each kind
rendering and reading its values its own way."""

from __future__ import annotations

import subprocess
import sys
from typing import get_args

import pytest

import nuvaro_engine._candidate_store as candidate_store
import nuvaro_engine._where_chain as where_chain
import nuvaro_engine._where_compile as where_compile
from nuvaro_engine._candidate_store import CandidateStore
from nuvaro_engine._where_chain import ChainOperator, FilterOperator, WhereChain
from nuvaro_engine._where_compile import FilterError, compile_filter


def use_operators(monkeypatch: pytest.MonkeyPatch, *rows: FilterOperator) -> None:
    """Runs the filter stack over the stock table plus `rows`."""
    table = (*where_chain.FILTER_OPERATORS, *rows)
    tables = where_chain.operator_tables(table)
    monkeypatch.setattr(where_chain, "OPERATOR_TABLES", tables)
    monkeypatch.setattr(where_compile, "_SYNTAX", where_compile.syntax_tables(table))
    allowed = candidate_store._AUTHORIZED_FUNCTIONS | tables.functions
    monkeypatch.setattr(candidate_store, "_AUTHORIZED_FUNCTIONS", allowed)


@pytest.fixture
def store() -> CandidateStore:
    s = CandidateStore()
    s.add(["a", "b", "c", "d"], [{"name": "vim", "year": 2019, "tags": ["editor", "terminal"]},
                                 {"name": "vim-gtk3", "year": 2020, "tags": ["editor"]},
                                 {"name": "emacs", "year": 2021},
                                 {"name": "nano"}])
    return s


GLOB = FilterOperator("GLOB", "pattern", "Glob", True, "$glob", None, None, None, "glob")

# One new row of each kind, with the same question asked in the three forms, the text its
# condition renders to, and the answer. A negated row ("NOT In") is what NOT around the
# positive operator parses to.
NEW_ROWS = [
    pytest.param(FilterOperator("IS", "comparison", "NullSafeEQ", True, "$is", None, None, "IS"),
                 ["2020 IS year", {"year": {"$is": 2020}}, lambda s: s.where("year", "IS", 2020)],
                 '(m."year" IS ?)', [1], id="comparison"),
    pytest.param(FilterOperator("NOT IN", "membership", "NOT In", True, "$notin", None, None, None),
                 ["year NOT IN (2019, 2020)", {"year": {"$notin": [2019, 2020]}},
                  lambda s: s.where("year", "NOT IN", [2019, 2020])],
                 '(m."year" NOT IN (?,?))', [2], id="membership"),
    pytest.param(FilterOperator("NOT BETWEEN", "range", "NOT Between", True, "$outside", None, None, None),
                 ["year NOT BETWEEN 2019 AND 2020", {"year": {"$outside": [2019, 2020]}},
                  lambda s: s.where("year", "NOT BETWEEN", (2019, 2020))],
                 '(m."year" NOT BETWEEN ? AND ?)', [2], id="range"),
    pytest.param(GLOB, ["name GLOB 'vim*'", {"name": {"$glob": "vim*"}}, lambda s: s.where("name", "GLOB", "vim*")],
                 '(m."name" GLOB ?)', [0, 1], id="pattern"),
    pytest.param(FilterOperator("IS NOT NULL", "null", "NOT Is", True, "$present", None, None, None),
                 ["year IS NOT NULL", {"year": {"$present": True}}, lambda s: s.where("year", "IS NOT NULL", None)],
                 '(m."year" IS NOT NULL)', [0, 1, 2], id="null"),
]


def rendered(store: CandidateStore, filter: object) -> str:
    if isinstance(filter, WhereChain):
        return filter.to_sql()[0]
    scalar, multi = store.schema()
    return compile_filter(filter, set(scalar), set(multi)).to_sql()[0]


@pytest.mark.parametrize("row, forms, text, answer", NEW_ROWS)
def test_an_operator_added_as_one_row_works_in_every_form(monkeypatch, store, row, forms, text, answer):
    use_operators(monkeypatch, row)
    for form in forms:
        filter = form(store) if callable(form) else form
        assert rendered(store, filter) == text
        assert store.positions(filter).tolist() == answer


@pytest.mark.parametrize("form", [
    "name GLOB 'vim*'", {"name": {"$glob": "vim*"}}, lambda s: s.where("name", "GLOB", "vim*")])
def test_without_its_row_the_operator_is_refused_everywhere(store, form):
    with pytest.raises(ValueError) as caught:
        store.positions(form(store) if callable(form) else form)
    assert "GLOB" in str(caught.value) or "$glob" in str(caught.value)


def test_negated_rows_keep_what_not_means_on_a_multi_valued_key(monkeypatch, store):
    # NOT IN on a list means no value is in it; the negated operator itself would hold
    # where some value is not, so the text keeps NOT around the positive test there.
    use_operators(monkeypatch, NEW_ROWS[1].values[0], NEW_ROWS[4].values[0])
    assert store.positions("tags NOT IN ('terminal')").tolist() == [1, 2, 3]
    assert store.positions(store.where_any("tags", "NOT IN", ["terminal"])).tolist() == [0, 1]
    assert store.positions(store.where_any("tags", "IS NOT NULL", None)).tolist() == [0, 1]
    assert store.positions({"tags": {"$present": False}}).tolist() == [2, 3]


@pytest.mark.parametrize("call, message", [
    (lambda: WhereChain().where("year", "NOT BETWEEN", (1,)),
     "NOT BETWEEN on 'year' needs two values, low and high; got 1."),
    (lambda: WhereChain().where("year", "NOT IN", []), "NOT IN on 'year' needs a non-empty list of values."),
    (lambda: WhereChain().where("year", "IS NOT NULL", 1), "IS NOT NULL takes no value; pass None."),
    (lambda: compile_filter({"year": {"$outside": [1, 2, 3]}}, {"year"}, set()),
     "$outside on 'year' expects a list of two values, low and high."),
])
def test_each_kind_checks_the_values_it_renders_placeholders_for(monkeypatch, call, message):
    use_operators(monkeypatch, *(param.values[0] for param in NEW_ROWS))
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == message


def test_the_chain_operator_type_lists_the_operators_where_takes():
    assert set(get_args(ChainOperator)) == where_chain._CHAIN_OPS
    assert where_chain.COMPARISON_OPS == {"=", "!=", ">", ">=", "<", "<="}
    assert where_chain._CHAIN_OPS == where_chain.COMPARISON_OPS | {"IN"}


def test_a_table_of_unknown_kinds_or_repeated_operators_is_refused():
    with pytest.raises(ValueError, match="unknown kind 'set'"):
        where_chain.operator_tables([FilterOperator("MATCH", "set", "Match", False, None, None, None, None)])
    with pytest.raises(ValueError, match="'=' appears twice"):
        where_chain.operator_tables([*where_chain.FILTER_OPERATORS[:1]] * 2)


def test_the_table_is_immutable():
    assert isinstance(where_chain.FILTER_OPERATORS, tuple)
    with pytest.raises(TypeError):
        where_chain.OPERATOR_TABLES.kinds["GLOB"] = "pattern"  # type: ignore[index]
    with pytest.raises(TypeError):
        where_compile._SYNTAX.dictionary["$glob"] = None  # type: ignore[index]


def test_the_filter_modules_import_one_way_and_share_one_error():
    code = ("import sys, nuvaro_engine._where_chain as chain; "
            "assert 'nuvaro_engine._where_compile' not in sys.modules; "
            "import nuvaro_engine._where_compile as compiler; assert compiler.FilterError is chain.FilterError")
    subprocess.run([sys.executable, "-c", code], check=True)
    assert issubclass(FilterError, ValueError)
