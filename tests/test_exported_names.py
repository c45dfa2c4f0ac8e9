"""The names the filter stack and the store are known by: each module keeps every one of
them, whatever its internals become, since callers and tools import them by name."""

from __future__ import annotations

import importlib

import pytest

# module -> names it must hold; "Class.attribute" for what a class must hold.
NAMES: dict[str, list[str]] = {
    "nuvaro_engine._sql": [
        "SQL_CHUNK", "_IDENTIFIER_RE", "AddColumn", "Query", "Update", "chunks", "validate_identifier",
        *(f"Query.{name}" for name in ("select", "join", "where", "where_in", "group_by", "order_by", "limit",
                                       "build")),
    ],
    "nuvaro_engine._where_chain": [
        "BUILTIN_COLUMNS", "COMPARISON_OPS", "_CHAIN_OPS", "WhereChain", "_Node", "_Condition", "_Constant",
        "_Junction", "_And", "_Or", "_Not", "and_", "condition", "constant", "not_", "or_",
        "_Node.render", "_Node.scalar_columns", "_Condition._predicate", "_Junction._KEYWORD",
        *(f"WhereChain.{name}" for name in ("where", "where_any", "where_like", "where_any_like", "where_between",
                                            "where_null", "and_", "or_", "not_", "to_sql", "scalar_columns",
                                            "cache_key", "positions")),
    ],
    "nuvaro_engine._where_compile": [
        "FilterError", "compile_filter", "parse_filter", "dict_to_condition", "filter_cache_key",
        "_COMPARISONS", "_RANGE_OPS", "_FLIPPED", "_ARITHMETIC", "_DICT_COMPARISONS",
        "_field_condition", "_literal", "_literal_value", "_Translator",
        *(f"_Translator.{name}" for name in ("build", "_reject", "_comparison", "_in", "_between", "_like", "_is",
                                             "_resolve", "_column", "_value", "_scalar_only", "_is_literal")),
    ],
    "nuvaro_engine._candidate_store": [
        "CandidateStore", "FilterError", "compile_filter", "WhereChain", "_CACHE_SIZE", "_locked", "_writes",
        *(f"CandidateStore.{name}" for name in ("_conn", "_lock", "_cache", "_positions_for", "_ensure_columns",
                                                "_set_metadata", "_query_positions", "_as_where_chain")),
        *(f"CandidateStore.{name}" for name in ("add", "update", "delete", "compact", "grant", "revoke", "where",
                                                "where_any", "where_like", "where_any_like", "where_between",
                                                "where_null", "filter_by_roles", "schema", "positions", "save",
                                                "load", "size", "ids", "write_batch")),
    ],
    "nuvaro_engine._gated_index": [
        "GatedIndex",
        *(f"GatedIndex.{name}" for name in ("add", "update", "update_metadata", "delete", "grant", "revoke",
                                            "candidates", "search", "search_raw", "save", "load")),
    ],
}


@pytest.mark.parametrize("module", NAMES)
def test_every_listed_name_is_kept(module):
    held = importlib.import_module(module)
    missing = []
    for name in NAMES[module]:
        owner = held
        for part in name.split("."):
            if not hasattr(owner, part):
                missing.append(name)
                break
            owner = getattr(owner, part)
    assert missing == []


def test_the_comparison_tables_agree_with_the_operator_table():
    from sqlglot import expressions as exp

    from nuvaro_engine import _where_compile as compiler

    assert dict(compiler._COMPARISONS) == {exp.EQ: "=", exp.NEQ: "!=", exp.GT: ">", exp.GTE: ">=", exp.LT: "<",
                                           exp.LTE: "<="}
    assert compiler._RANGE_OPS == {">", ">=", "<", "<="}
    assert all(compiler._FLIPPED[compiler._FLIPPED[op]] == op for op in compiler._COMPARISONS.values())
    assert dict(compiler._FLIPPED) == {"=": "=", "!=": "!=", ">": "<", ">=": "<=", "<": ">", "<=": ">="}
    assert compiler._ARITHMETIC == (exp.Add, exp.Sub, exp.Mul, exp.Div, exp.Mod)
    assert {spelling: compiler._COMPARISONS[node] for spelling, node in compiler._DICT_COMPARISONS.items()} == \
        {"$eq": "=", "$ne": "!=", "$gt": ">", "$gte": ">=", "$lt": "<", "$lte": "<="}
