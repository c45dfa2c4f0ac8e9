"""What a user meets when a filter goes wrong: each mistake met while filtering Debian
package descriptions, and the exact message that says what to do instead."""

from __future__ import annotations

import copy
from collections.abc import Callable
from typing import Any

import pytest

from nuvaro_engine._candidate_store import CandidateStore
from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine._where_compile import FilterError
from nuvaro_engine.indexes._keyword_index import _TextCore

CHAIN_OPS = "['!=', '<', '<=', '=', '>', '>=', 'IN']"
HELD = "the keys held are 'essential', 'installed_size', 'maintainer', 'order', 'priority' and 'tags'"


@pytest.fixture(scope="module")
def packages() -> CandidateStore:
    store = CandidateStore()
    store.add(["vim", "nano", "ed"], [
        {"priority": "optional", "installed_size": 4021, "maintainer": "Debian Vim Maintainers", "order": 1,
         "tags": ["role::program", "use::editing"], "essential": False},
        {"priority": "important", "installed_size": 2905, "maintainer": "Jordi Mallach", "order": 2,
         "tags": ["role::program"], "essential": False},
        {"priority": "optional", "installed_size": 116, "maintainer": "Martin Zobel-Helas", "order": 3,
         "essential": True}])
    return store


def many_keys() -> CandidateStore:
    store = CandidateStore()
    store.add(["vim"], [{f"key_{n:02d}": n for n in range(12)}])
    return store


MISTAKES: list[tuple[str, Callable[[CandidateStore], Any], type[Exception], str]] = [
    ("filter on a key no document holds yet, on an empty store",
     lambda _: CandidateStore().positions("section = 'editors'"), FilterError,
     "Unknown column 'section' in filter. No document holds metadata 'section': the store holds no metadata yet "
     "(it is empty, or its documents were added without metadata)."),
    ("filter on a key no document holds",
     lambda store: store.positions({"section": "editors"}), FilterError,
     f"Unknown column 'section' in filter. No document holds metadata 'section'; {HELD}."),
    ("filter on a key no document holds, among many keys",
     lambda _: many_keys().positions("section = 'editors'"), FilterError,
     "Unknown column 'section' in filter. No document holds metadata 'section'; the keys held are 'key_00', "
     "'key_01', 'key_02', 'key_03', 'key_04', 'key_05', 'key_06', 'key_07' and 4 more."),
    ("where on a multi-valued key",
     lambda store: store.where("tags", "=", "use::editing").positions(), FilterError,
     "Unknown column(s) ['tags'] in filter. 'tags' is a multi-valued key: use where_any('tags', op, value) or "
     "where_any_like('tags', pattern)."),
    ("where on a multi-valued key beside a key no document holds",
     lambda store: store.positions(store.where("section", "=", "editors").where("Tags", "=", "x")), FilterError,
     "Unknown column(s) ['Tags', 'section'] in filter. 'Tags' is a multi-valued key: use where_any('Tags', op, "
     "value) or where_any_like('Tags', pattern). No document holds metadata 'section'; the keys held are "
     "'essential', 'installed_size', 'maintainer', 'order', 'priority' and 'tags'."),
    ("LIKE through where",
     lambda store: store.where("maintainer", "LIKE", "Debian%"), ValueError,
     f"Unsupported operator 'LIKE'. Use one of {CHAIN_OPS}. For LIKE, use where_like(column, pattern), or "
     "where_any_like for a multi-valued key."),
    ("NOT LIKE through where_any",
     lambda store: store.where_any("tags", "not like", "role::%"), ValueError,
     f"Unsupported operator 'not like'. Use one of {CHAIN_OPS}. For NOT LIKE, negate where_like(column, pattern) "
     "with ~."),
    ("IS NULL through where",
     lambda store: store.where("maintainer", "IS NULL", None), ValueError,
     f"Unsupported operator 'IS NULL'. Use one of {CHAIN_OPS}. For IS NULL, use where_null(column)."),
    ("an operator in lower case",
     lambda store: store.where("priority", "in", ["optional"]), ValueError,
     f"Unsupported operator 'in'. Use one of {CHAIN_OPS}. Operators are case-sensitive: write 'IN'."),
    ("== for equality",
     lambda store: store.where("priority", "==", "optional"), ValueError,
     f"Unsupported operator '=='. Use one of {CHAIN_OPS}. For equality, write '='."),
    ("a string in double quotes",
     lambda store: store.positions('priority = "optional"'), FilterError,
     "Expected a literal value, got '\"optional\"'. A string literal takes single quotes ('optional'): double "
     "quotes name a column."),
    ("a string with an apostrophe in double quotes",
     lambda store: store.positions("maintainer = \"O'Neil\""), FilterError,
     "Expected a literal value, got '\"O\\'Neil\"'. A string literal takes single quotes ('O''Neil'): double "
     "quotes name a column."),
    ("strings in double quotes in an IN list",
     lambda store: store.positions("priority IN (\"optional\", 'important')"), FilterError,
     "Expected a literal value, got '\"optional\"'. A string literal takes single quotes ('optional'): double "
     "quotes name a column."),
    ("a string in double quotes on the left",
     lambda store: store.positions('"optional" = priority'), FilterError,
     "Expected a literal value, got '\"optional\"'. A string literal takes single quotes ('optional'): double "
     "quotes name a column."),
    ("a double-quoted name that is no column, compared with a string",
     lambda store: store.positions("\"section\" = 'editors'"), FilterError,
     f"Unknown column 'section' in filter. No document holds metadata 'section'; {HELD}."),
    ("a dictionary key that is no identifier",
     lambda store: store.positions({"installed size": {"$gt": 500}}), FilterError,
     f"Unknown column 'installed size' in filter. No document holds metadata 'installed size'; {HELD}."),
    ("a string without quotes",
     lambda store: store.positions("priority = optional"), FilterError,
     "Expected a literal value, got 'optional'. A string literal takes single quotes ('optional')."),
    ("a string in double quotes that names a column",
     lambda store: store.positions('installed_size = "order"'), FilterError,
     "Expected a literal value, got '\"order\"'. Double quotes name a column, so this compares two columns; a "
     "string literal takes single quotes ('order')."),
    ("a column alone as the condition",
     lambda store: store.positions("essential"), FilterError,
     "Unsupported filter syntax: COLUMN ('essential'). A column alone is no condition: compare it with a value, "
     "e.g. essential = TRUE."),
    ("a column alone beside a condition",
     lambda store: store.positions("priority = 'optional' AND NOT essential"), FilterError,
     "Unsupported filter syntax: COLUMN ('essential'). A column alone is no condition: compare it with a value, "
     "e.g. essential = TRUE."),
    ("a list's test on a key of single values, in SQL text",
     lambda store: store.positions("'Debian' IN maintainer"), FilterError,
     "'<value> IN maintainer' only works on a multi-valued column; use 'maintainer = <value>' for a scalar one: "
     "'maintainer' holds single values, not lists (in a filter dictionary, {'maintainer': <value>})."),
    ("$contains on a key of single values",
     lambda store: store.positions({"Priority": {"$contains": "optional"}}), FilterError,
     "'<value> IN Priority' only works on a multi-valued column; use 'Priority = <value>' for a scalar one: "
     "'priority' holds single values, not lists (in a filter dictionary, {'priority': <value>})."),
    ("= NULL in SQL text",
     lambda store: store.positions("maintainer = NULL"), FilterError,
     "Comparing 'maintainer' with = NULL matches no document; write 'maintainer IS NULL'."),
    ("a debtag without quotes",
     lambda store: store.positions("tags = interface::x11"), FilterError,
     "Function 'CAST' is not allowed in a filter. The value needs quotes: 'interface::x11' (unquoted, SQL reads "
     "'::' as a cast)."),
    ("a debtag with a dash, without quotes",
     lambda store: store.positions("priority = 'optional' AND tags = interface::text-mode"), FilterError,
     "Arithmetic is not supported in a filter ('CAST(interface AS TEXT) - mode'); compare a column with a "
     "literal. The value needs quotes: 'interface::text-mode' (unquoted, SQL reads '::' as a cast)."),
    ("a cast written out",
     lambda store: store.positions("CAST(order AS TEXT) = '1'"), FilterError,
     "Function 'CAST' is not allowed in a filter."),
    ("a list as a dictionary's value",
     lambda store: store.positions({"priority": ["optional", "important"]}), FilterError,
     "Unsupported filter value ['optional', 'important'] (list). For any one of these values, write "
     "{'priority': {'$in': ['optional', 'important']}}."),
    ("a list under $ne",
     lambda store: store.positions({"priority": {"$ne": ("optional",)}}), FilterError,
     "Unsupported filter value ('optional',) (tuple). For none of these values, write "
     "{'priority': {'$nin': ['optional']}}."),
    ("a list compared by where",
     lambda store: store.where("priority", "=", ["optional", "important"]), FilterError,
     "Unsupported filter value ['optional', 'important'] (list). For any one of these values, use "
     "where('priority', 'IN', ['optional', 'important'])."),
    ("a list compared by where_any with !=",
     lambda store: store.where_any("tags", "!=", {"role::program"}), FilterError,
     "Unsupported filter value {'role::program'} (set). For none of these values, use "
     "~where_any('tags', 'IN', ['role::program'])."),
    ("None compared by where",
     lambda store: store.where("maintainer", "=", None), FilterError,
     "Comparing 'maintainer' with = None matches no document; for the documents without a value, use "
     "where_null('maintainer')."),
    ("None compared by where with !=",
     lambda store: store.where("maintainer", "!=", None), FilterError,
     "Comparing 'maintainer' with != None matches no document; for the documents that hold a value, use "
     "~where_null('maintainer')."),
    ("None compared by where_any",
     lambda store: store.where_any("tags", "=", None), FilterError,
     "Comparing 'tags' with = None matches no document; for the documents without a value, use "
     "where_null('tags')."),
    ("None in an IN list of where",
     lambda store: store.where("installed_size", "IN", [None, 116]), FilterError,
     "An IN list on 'installed_size' holding None matches no document without a value (SQL's NULL equals "
     "nothing); use where_null('installed_size') | where('installed_size', 'IN', [116])."),
    ("None in an IN list of where_any",
     lambda store: store.where_any("tags", "IN", [None]), FilterError,
     "An IN list on 'tags' holding None matches no document without a value (SQL's NULL equals nothing); use "
     "where_null('tags')."),
    ("NULL in an IN list in SQL text",
     lambda store: store.positions("installed_size NOT IN (NULL, 116, 2905)"), FilterError,
     "An IN list on 'installed_size' holding NULL matches no document without a value (SQL's NULL equals "
     "nothing); write 'installed_size IS NULL OR installed_size IN (116, 2905)'."),
    ("a range on a list key by where_any",
     lambda store: store.where_any("tags", ">=", "m"), FilterError,
     "Range comparison '>=' is not supported on multi-valued column 'tags': its values are stored as text, so "
     "the result would compare strings, not numbers. Use =, !=, IN or LIKE."),
    ("a nested dictionary as a metadata value",
     lambda store: store.add(["emacs"], [{"depends": {"libc6": ">= 2.34"}}]), TypeError,
     "Metadata key 'depends': the value has unsupported type dict; use a str, int, float, bool, bytes or None, or "
     "a list, tuple or set of str, int, float, bool or bytes."),
    ("a misspelt key in a chain",
     lambda store: store.where("instaled_size", ">", 1000).positions(), FilterError,
     f"Unknown column(s) ['instaled_size'] in filter. No document holds metadata 'instaled_size'; {HELD}."),
    ("NULL as a bound of BETWEEN",
     lambda store: store.positions("installed_size BETWEEN NULL AND 1000"), FilterError,
     "A range on 'installed_size' with NULL as its low bound matches no document (SQL's NULL compares with "
     "nothing); for an open range, write 'installed_size <= 1000'."),
    ("None as a bound of where_between",
     lambda store: store.where_between("installed_size", 1000, None), FilterError,
     "A range on 'installed_size' with None as its high bound matches no document (SQL's NULL compares with "
     "nothing); for an open range, use where('installed_size', '>=', 1000)."),
    ("None as the value a list key should hold",
     lambda store: store.positions({"tags": {"$contains": None}}), FilterError,
     "NULL IN tags matches no document: no value of 'tags' is NULL (a document without one holds no value at "
     "all); for the documents without a value, write 'tags IS NULL' (in a filter dictionary, {'tags': None})."),
    ("LIKE NULL",
     lambda store: store.positions("maintainer LIKE NULL"), FilterError,
     "LIKE NULL on 'maintainer' matches no document (SQL's NULL matches nothing); for the documents without a "
     "value, write 'maintainer IS NULL' (in a filter dictionary, {'maintainer': None})."),
]


def mixed(kinds: list[object]) -> CandidateStore:
    """A store whose key `tags` some documents hold as a list and others as one value."""
    store = CandidateStore()
    store.add([f"pkg{n}" for n in range(len(kinds))], [{"tags": kind} for kind in kinds])
    return store


AMBIGUOUS = "Column {!r} holds scalar values for some documents and lists for others, so a filter on it is ambiguous."
MISTAKES += [
    ("a str where the other documents hold a list",
     lambda _: mixed([["use::editing"]] * 3 + ["use::editing, interface::text-mode"]).positions("tags = 'x'"),
     FilterError,
     AMBIGUOUS.format("tags") + " 1 document holds a single value for it, where 3 hold lists: ['pkg3']. Repair it "
     "with update_metadata, giving the value as a list: update_metadata(['pkg3'], [{'tags': [<value>]}, ...])."),
    ("strs where the other documents hold lists, in a dictionary",
     lambda _: mixed(["a"] * 7 + [["b"]] * 9).positions({"TAGS": {"$ne": "x"}}), FilterError,
     AMBIGUOUS.format("TAGS") + " 7 documents hold a single value for it, where 9 hold lists: ['pkg0', 'pkg1', "
     "'pkg2', 'pkg3', 'pkg4'] and 2 more. Repair them with update_metadata, giving the value as a list: "
     "update_metadata(['pkg0', 'pkg1', 'pkg2', 'pkg3', 'pkg4'], [{'tags': [<value>]}, ...])."),
    ("a list where the other documents hold a str",
     lambda _: mixed(["a", ["b"], "c", "d"]).positions("tags IS NULL"), FilterError,
     AMBIGUOUS.format("tags") + " 1 document holds a list for it, where 3 hold single values: ['pkg1']. Repair it "
     "with update_metadata, giving a single value: update_metadata(['pkg1'], [{'tags': <value>}, ...])."),
]



def copied(value: object) -> object:
    return copy.copy(value)


def gated_pair(inner_ids: list[str], store_ids: list[str]) -> GatedIndex:
    """A gated index over a keyword index holding `store_ids`, whose inner index then
    comes to hold `inner_ids`, written behind its back."""
    gated = GatedIndex(_TextCore())
    gated.add(store_ids, [f"package {doc_id}" for doc_id in store_ids])
    gated.inner.delete(list(store_ids))
    gated.inner.add(inner_ids, [f"package {doc_id}" for doc_id in inner_ids])
    return gated


CHANGED_OUTSIDE = ("The inner index or the candidate store of this GatedIndex was changed outside it, and the two no "
                   "longer hold the same documents at the same positions (the inner index and the candidate store hold "
                   "different ids ({}). The index refuses to search or change until they do. Change documents only "
                   "through GatedIndex.add, update and delete; to repair, build the pair again (a new index and store "
                   "filled through GatedIndex.add) or load it from a save.")
MISTAKES += [
    ("a copy of a candidate store", lambda store: copied(store), TypeError,
     "A CandidateStore cannot be copied or pickled: it owns a live SQLite database and the lock that guards it. Save "
     "it with save(directory) and open the copy with CandidateStore.load(directory)."),
    ("a copy of a gated index", lambda _: copied(GatedIndex(_TextCore())), TypeError,
     "A GatedIndex cannot be copied or pickled: it owns a live candidate store (a SQLite database) and a lock, and a "
     "copy would be a second owner of its inner index. Save it with save(directory) and open the copy with "
     "GatedIndex.load(directory)."),
    ("a gated search after the inner index was written directly",
     lambda _: gated_pair(["vim", "ed"], ["vim", "nano"]).search("package", 2), RuntimeError,
     CHANGED_OUTSIDE.format("2 vs 2): position 1 holds 'ed' in the inner index and 'nano' in the store")),
    ("a gated search after the inner index gained a document",
     lambda _: gated_pair(["vim", "nano", "ed"], ["vim", "nano"]).search("package", 2), RuntimeError,
     CHANGED_OUTSIDE.format("3 vs 2): position 2 holds 'ed' in the inner index and nothing in the store")),
]


def test_the_repair_that_an_ambiguous_key_names_makes_it_filterable_again():
    store = mixed([["a"], ["b"], "a, b"])
    with pytest.raises(FilterError, match=r"update_metadata\(\['pkg2'\]"):
        store.positions({"tags": "a"})
    store.update(["pkg2"], [{"tags": ["a", "b"]}])
    assert store.positions({"tags": "a"}).tolist() == [0, 2]


@pytest.mark.parametrize("mistake, call, error, message", MISTAKES, ids=[case[0] for case in MISTAKES])
def test_each_mistake_says_what_to_do(packages, mistake, call, error, message):
    with pytest.raises(error) as caught:
        call(packages)
    assert str(caught.value) == message


def test_quoted_names_of_columns_and_single_quoted_strings_still_work(packages):
    assert packages.positions('"order" = 2').tolist() == [1]
    assert packages.positions("\"Priority\" = 'optional'").tolist() == [0, 2]
    assert packages.where("maintainer", "=", "Jordi Mallach").positions().tolist() == [1]
    assert packages.where_any("tags", "=", "use::editing").positions().tolist() == [0]


UNREADABLE = "The filter could not be read as one condition: "


@pytest.mark.parametrize("text, advice", [
    ("WHERE priority = 'optional'", "leave out WHERE, a filter is the condition that follows it "
                                    "(\"priority = 'optional'\")."),
    ("where essential = TRUE", "leave out WHERE, a filter is the condition that follows it ('essential = TRUE')."),
    ("maintainer = 'O'Neil'", "a string is not closed. Strings take single quotes, and a quote inside one is "
                              "written twice ('O''Neil')."),
    ("priority = 'optional", "a string is not closed. Strings take single quotes, and a quote inside one is "
                             "written twice ('O''Neil')."),
    ("; DROP TABLE docs", "a filter is one condition, with no ';' and no further statements."),
    ("priority = 'optional'; DROP TABLE docs", "a filter is one condition, with no ';' and no further statements."),
    ("priority 'optional'", "it compares columns with values, such as year >= 2020 AND lang = 'en'."),
])
def test_a_filter_that_cannot_be_read_is_shown_with_what_to_change(packages, text, advice):
    with pytest.raises(FilterError) as caught:
        packages.positions(text)
    message = str(caught.value)
    # The parser's own explanation stays in between: its wording is sqlglot's.
    assert message.startswith(f"Could not parse filter {text!r}: ") and message.endswith(UNREADABLE + advice)
    assert caught.value.__cause__ is None and caught.value.__suppress_context__
