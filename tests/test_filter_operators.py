"""The filter language's operators come from one table: a new operator is one row, and
the chain, the compiler, the dictionaries and the store's authorizer follow it."""

from __future__ import annotations

import pytest

import nuvaro_engine._where_chain as where_chain
from nuvaro_engine._candidate_store import CandidateStore
from nuvaro_engine._where_chain import FilterOperator
from nuvaro_engine._where_compile import FilterError


@pytest.fixture
def glob_operator():
    row = FilterOperator("GLOB", "pattern", True, "$glob", "Glob", "glob")
    where_chain.FILTER_OPERATORS.append(row)
    where_chain.derive_operator_tables()
    yield
    where_chain.FILTER_OPERATORS.remove(row)
    where_chain.derive_operator_tables()


@pytest.fixture
def store() -> CandidateStore:
    s = CandidateStore()
    s.add(["a", "b", "c"], [{"name": "vim"}, {"name": "vim-gtk3"}, {"name": "emacs"}])
    return s


FORMS = [
    lambda s: "name GLOB 'vim*'",
    lambda s: "NOT name GLOB 'e*'",
    lambda s: {"name": {"$glob": "vim*"}},
    lambda s: s.where("name", "GLOB", "vim*"),
]


@pytest.mark.parametrize("form", FORMS)
def test_an_operator_added_as_one_row_works_in_every_form(glob_operator, store, form):
    assert store.positions(form(store)).tolist() == [0, 1]


@pytest.mark.parametrize("form", FORMS)
def test_without_its_row_the_operator_is_refused_everywhere(store, form):
    with pytest.raises(FilterError if form is not FORMS[3] else ValueError):
        store.positions(form(store))


def test_the_derived_tables_agree_with_the_table():
    sql = {op.sql for op in where_chain.FILTER_OPERATORS}
    assert where_chain._CONDITION_OPS == sql
    assert where_chain.COMPARISON_OPS == {"=", "!=", ">", ">=", "<", "<="}
    assert where_chain._CHAIN_OPS == where_chain.COMPARISON_OPS | {"IN"}
