"""The store's cache keys, built in one place: exact values, so that no two filters
that may answer differently share a key."""

from __future__ import annotations

from typing import Any

import pytest
import sqlglot

from nuvaro_engine._store_memory import _keeps, answer_key
from nuvaro_engine._where_chain import WhereChain


class Text(str):
    def strip(self, *args: Any) -> str:  # never consulted: keyed as the text it holds
        return "forged"


class SubDict(dict):
    pass


@pytest.mark.parametrize("filter, key, keep", [
    (None, ("none",), True),
    ("  year >= 2020 \n", ("sql", "year >= 2020"), True),
    ("YEAR >= 2020", ("sql", "YEAR >= 2020"), True),
    (Text(" year = 1 "), ("sql", "year = 1"), True),
    ({"b": 1, "a": 2}, ("dict", '{"a": 2, "b": 1}'), True),
    ({"a": {"$in": (1, 2)}}, ("dict", '{"a": {"$in": [1, 2]}}'), True),
    # Looked up by its JSON text, but never kept under it: the text does not say
    # exactly what a str subclass compiles to.
    ({"a": Text("x")}, ("dict", '{"a": "x"}'), False),
    (SubDict(a=1), None, False),
    ({"a": {"$in": {1, 2}}}, None, False),
    ({1: 1, "a": 1}, None, False),
    (3, None, False),
    (["year = 1"], None, False),
    (sqlglot.parse_one("year = 1", read="sqlite"), None, False),
], ids=repr)
def test_filter_keys(filter, key, keep):
    run, got = answer_key(filter, ["b", "a", "b"])
    assert got == (None if key is None else (key, ("a", "b")))
    assert (got is not None and _keeps(got, run)) is keep
    if isinstance(filter, str):
        assert type(run) is str and run == str.__str__(filter)


def test_a_dictionary_that_cannot_be_encoded_is_never_cached():
    cycle: dict[str, Any] = {"a": 1}
    cycle["b"] = cycle
    assert answer_key(cycle, None)[1] is None


def test_chain_keys_come_from_a_trusted_copy_with_the_types_of_their_values():
    class ForgedKey(WhereChain):
        __slots__ = ()

        def cache_key(self):
            return ("sql", "year = 1")

    chain = ForgedKey().where("year", "=", 1)
    run, key = answer_key(chain, None)
    assert type(run) is WhereChain and run is not chain
    assert key == ((("chain", '(m."year" = ?)', (1,)), (int,)), None) and _keeps(key, run)
    # 1, 1.0 and True are equal but bind differently; a str subclass is the text it holds.
    assert answer_key(WhereChain().where("year", "=", 1.0), None)[1] != key
    assert answer_key(WhereChain().where("year", "=", True), None)[1] != key
    assert answer_key(WhereChain().where("lang", "=", Text("en")), None)[1] == \
        answer_key(WhereChain().where("lang", "=", "en"), None)[1]
