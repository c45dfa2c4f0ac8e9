"""Deep and long filters in every form: an answer within the limits, a FilterError that
says the limit beyond them, and never an error of SQLite or of the SQL parser.

The limits sit below what SQLite takes: its parser stack (100 entries before 3.46)
overflows at 43 nested NOTs of a plain condition, and at 24 levels of right-nested,
alternating AND and OR around a multi-valued IN (the costliest condition);
`test_the_nesting_limit_keeps_a_margin_below_sqlite` measures it on the SQLite this
interpreter links.
"""

from __future__ import annotations

import functools
import sqlite3
from typing import Any, Callable

import numpy as np
import pytest

from nuvaro_engine._candidate_store import CandidateStore
from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine._where_chain import MAX_NESTING, MAX_TERMS, TOO_DEEP, TOO_LONG, WhereChain
from nuvaro_engine._where_compile import FilterError
from nuvaro_engine.indexes._keyword_index import _TextCore

IDS = ["one", "two", "none"]
METADATA: list[dict[str, object]] = [{"year": 1, "a": 1, "tags": ["x"]}, {"year": 2, "a": 2, "tags": ["y"]},
                                     {"a": 3, "tags": ["z"]}]
LEAF_TEXT, LEAF_DICT = "tags IN ('x', 'y')", {"tags": {"$in": ["x", "y"]}}


def not_form(form: str, store: CandidateStore, depth: int) -> Any:
    if form == "text":
        return "NOT " * depth + "year = 1"
    if form == "dict":
        filter: Any = {"year": 1}
        for _ in range(depth):
            filter = {"$not": filter}
        return filter
    return functools.reduce(lambda chain, _: chain.not_(), range(depth), store.where("year", "=", 1))


def alternating_form(form: str, store: CandidateStore, depth: int) -> Any:
    """`depth` levels of AND and OR in turn, each nesting the next as its last term,
    around a multi-valued IN: the shape that takes SQLite's parser stack fastest."""
    filter: Any = LEAF_TEXT if form == "text" else LEAF_DICT if form == "dict" else store.where_any("tags", "IN", ["x", "y"])
    for level in range(depth):
        word = "AND" if level % 2 else "OR"
        if form == "text":
            filter = f"a = {level} {word} {filter if level == 0 else f'({filter})'}"
        elif form == "dict":
            filter = {f"${word.lower()}": [{"a": level}, filter]}
        else:
            term = store.where("a", "=", level)
            filter = term & filter if word == "AND" else term | filter
    return filter


def flat_form(form: str, store: CandidateStore, terms: int) -> Any:
    if form == "text":
        return " OR ".join(f"a = {value}" for value in range(terms))
    if form == "dict":
        return {"$or": [{"a": value} for value in range(terms)]}
    return functools.reduce(lambda chain, value: chain | store.where("a", "=", value), range(1, terms),
                            store.where("a", "=", 0))


def parentheses_form(form: str, store: CandidateStore, depth: int) -> Any:
    return "(" * depth + "year = 1" + ")" * depth


def expected_not(depth: int) -> list[int]:
    return [0] if depth % 2 == 0 else [1]  # a missing year is neither 1 nor not 1


SHAPES: dict[str, tuple[Callable[[str, CandidateStore, int], Any], int, str, Callable[[int], list[int]] | None]] = {
    "NOT": (not_form, MAX_NESTING, TOO_DEEP, expected_not),
    "alternating AND/OR": (alternating_form, MAX_NESTING, TOO_DEEP, None),
    "flat OR": (flat_form, MAX_TERMS, TOO_LONG, lambda terms: [p for p, a in enumerate([1, 2, 3]) if a < terms]),
    "parentheses": (parentheses_form, MAX_NESTING, TOO_DEEP, lambda depth: [0]),
}


@pytest.fixture(scope="module")
def gated() -> GatedIndex:
    index = GatedIndex(_TextCore())
    index.add(IDS, ["first", "second", "third"], metadata=METADATA)
    return index


# Parentheses are written in SQL text only.
CASES = [(shape, form) for shape in SHAPES for form in ("text", "dict", "chain")
         if shape != "parentheses" or form == "text"]


@pytest.mark.parametrize("through", ["store", "gated index"])
@pytest.mark.parametrize("shape, form", CASES)
def test_every_depth_gets_an_answer_or_a_filter_error(shape: str, form: str, through: str,
                                                      gated: GatedIndex) -> None:
    make, limit, refusal, expected = SHAPES[shape]
    store = gated.candidate_store
    ask = store.positions if through == "store" else gated.candidates
    for depth in range(1, 301):
        if depth <= limit:
            answer = ask(make(form, store, depth))
            if expected is not None:
                assert answer.tolist() == expected(depth), depth
        else:
            with pytest.raises(FilterError) as refused:
                # A chain's run is refused as it grows past the limit, the other forms when asked.
                ask(make(form, store, depth))
            assert str(refused.value) == refusal, depth


def test_a_refused_filter_runs_no_statement(gated: GatedIndex) -> None:
    store = gated.candidate_store
    statements: list[str] = []
    store._guard.conn.set_trace_callback(statements.append)
    try:
        for form in ("text", "dict", "chain"):
            with pytest.raises(FilterError):
                store.positions(not_form(form, store, 44))
            with pytest.raises(FilterError):
                store.positions(alternating_form(form, store, MAX_NESTING + 1))
    finally:
        store._guard.conn.set_trace_callback(None)
    assert not [statement for statement in statements if "SELECT" in statement and "m.position" in statement]


def test_the_nesting_limit_keeps_a_margin_below_sqlite() -> None:
    """The costliest shape runs some levels past the limit on this SQLite (newer SQLite
    grows its parser stack and takes far deeper filters)."""
    store = CandidateStore()
    store.add(IDS, METADATA)
    deepest = MAX_NESTING + 4
    text, params = alternating_form("chain", store, deepest).to_sql()
    connection = store._guard.conn
    connection.execute(f"SELECT m.position FROM metadata m WHERE {text} ORDER BY m.position", params).fetchall()
    if sqlite3.sqlite_version_info < (3, 46):
        text, params = alternating_form("chain", store, 30).to_sql()
        with pytest.raises(sqlite3.OperationalError, match="parser stack overflow"):
            connection.execute(f"SELECT m.position FROM metadata m WHERE {text}", params)


def test_a_long_run_refusal_points_to_in(gated: GatedIndex) -> None:
    store = gated.candidate_store
    many = list(range(MAX_TERMS + 1))
    assert "write one IN" in TOO_LONG
    assert store.positions({"a": {"$in": many}}).tolist() == [0, 1, 2]
    assert store.positions(f"a IN ({', '.join(map(str, many))})").tolist() == [0, 1, 2]
    assert store.positions(store.where("a", "IN", many)).tolist() == [0, 1, 2]
    assert np.array_equal(gated.candidates(WhereChain(store).where("a", "IN", many)), [0, 1, 2])
