"""One rule for values and keys in every filter form: a SQL text, a dictionary and a
chain that say the same thing get the same answer, or the same refusal, from a store.
And metadata that no filter could read back is refused when it is written."""

from __future__ import annotations

import enum
import math
import random
import sqlite3
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

from nuvaro_engine import _where_compile
from nuvaro_engine._candidate_store import CandidateStore
from nuvaro_engine._where_chain import VARIABLE_LIMIT
from nuvaro_engine._where_compile import FilterError


@pytest.fixture(scope="module")
def store() -> CandidateStore:
    store = CandidateStore()
    store.add(["a", "b", "c", "d"], [
        {"tags": ["q", "r"], "maintainer": "x", "size": 290, "blob": b"\x00"},
        {"tags": ["q"], "size": 100},
        {"tags": [10], "maintainer": "y", "blobs": [b"\xff"]},
        {}])
    return store


class Who(str, enum.Enum):
    X = "x"
    Y = "y"


class Tag(str, enum.Enum):
    Q = "q"
    R = "r"


class Size(enum.IntEnum):
    SMALL = 100
    BIG = 290


class Real(float):
    pass


class Tags(list):
    pass


class Sly(str):
    """Every method through which the value could pass for another: none may be consulted."""

    def __conform__(self, protocol: object) -> object:
        return 290

    def __str__(self) -> str:
        return "x"

    def __format__(self, format_spec: str) -> str:
        return "x"

    def __eq__(self, other: object) -> bool:
        return True

    def __hash__(self) -> int:
        return 0

    def strip(self, *args: Any) -> str:
        return "x"


RANGE_ON_TAGS = ("Range comparison '>' is not supported on multi-valued column 'tags': its values are stored as "
                 "text, so the result would compare strings, not numbers. Use =, !=, IN or LIKE.")
OUT_OF_RANGE = ("Filter value {} is out of range: SQLite holds integers of 64 bits, from -9223372036854775808 to "
                "9223372036854775807.")
NAN = ("Filter value nan matches no document: SQLite reads NaN as no value (NULL), which no comparison holds "
       "for.")

Chain = Callable[[CandidateStore], Any]
# (case, SQL text, dictionary, chain; None where the form cannot say it), then the
# positions every form answers, or the error and message every form raises.
CASES: list[tuple[str, str | None, dict | None, Chain | None, Any]] = [
    ("a list key in another letter case", "TAGS = 'q'", {"Tags": "q"},
     lambda s: s.where_any("TAGS", "=", "q"), [0, 1]),
    ("a list key in another letter case, LIKE", "Tags LIKE 'Q'", {"tAgs": {"$like": "q"}},
     lambda s: s.where_any_like("Tags", "q"), [0, 1]),
    ("a list key in another letter case, IN", "tAGS IN ('r', 'x')", {"TAGS": {"$in": ["r", "x"]}},
     lambda s: s.where_any("Tags", "IN", ["r", "x"]), [0]),
    ("a single-valued key in another letter case", "SIZE = 290", {"Size": 290},
     lambda s: s.where("SIZE", "=", 290), [0]),
    # Values of a list key are text: '10' > '9' would hold.
    ("a range on a list key", "tags > 9", {"tags": {"$gt": 9}},
     lambda s: s.where_any("tags", ">", 9), (FilterError, RANGE_ON_TAGS)),
    ("an integer past 64 bits", "size = 18446744073709551616", {"size": 2 ** 64},
     lambda s: s.where("size", "=", 2 ** 64), (FilterError, OUT_OF_RANGE.format(2 ** 64))),
    ("a negative integer past 64 bits", "size > -9223372036854775809", {"size": {"$gt": -2 ** 63 - 1}},
     lambda s: s.where("size", ">", -2 ** 63 - 1), (FilterError, OUT_OF_RANGE.format(-2 ** 63 - 1))),
    ("an integer past 64 bits in a list", "size IN (1, 18446744073709551616)", {"size": {"$in": [1, 2 ** 64]}},
     lambda s: s.where("size", "IN", [1, 2 ** 64]), (FilterError, OUT_OF_RANGE.format(2 ** 64))),
    ("the widest integers", "size BETWEEN -9223372036854775808 AND 9223372036854775807",
     {"size": {"$gte": -2 ** 63, "$lte": 2 ** 63 - 1}}, lambda s: s.where_between("size", -2 ** 63, 2 ** 63 - 1),
     [0, 1]),
    ("NaN", None, {"size": math.nan}, lambda s: s.where("size", "=", math.nan), (FilterError, NAN)),
    ("NaN as a NumPy float", None, {"size": {"$lt": np.float32("nan")}},
     lambda s: s.where("size", "<", np.float32("nan")), (FilterError, NAN)),
    ("bytes", "blob = X'00'", {"blob": b"\x00"}, lambda s: s.where("blob", "=", b"\x00"), [0]),
    ("NumPy scalars", "size IN (100, 290)", {"size": {"$in": [np.int16(100), np.float64(290)]}},
     lambda s: s.where("size", "IN", [np.uint64(100), np.int64(290)]), [0, 1]),
    ("None compared", "maintainer = NULL", None, lambda s: s.where("maintainer", "=", None),
     (FilterError, "Comparing 'maintainer' with = ")),
    ("None compared by !=", "maintainer != NULL", None, lambda s: s.where("maintainer", "!=", None),
     (FilterError, "Comparing 'maintainer' with != ")),
    ("None as a dictionary's value: no value", "maintainer IS NULL", {"maintainer": None},
     lambda s: s.where_null("maintainer"), [1, 3]),
    ("None in $in: no value, or one of the others", "size IS NULL OR size IN (290)",
     {"size": {"$in": [None, 290]}}, lambda s: s.where_null("size") | s.where("size", "IN", [290]), [0, 2, 3]),
    ("None in $nin: a value, and none of the others", "NOT (size IS NULL OR size IN (290))",
     {"size": {"$nin": [290, None]}}, lambda s: ~(s.where_null("size") | s.where("size", "IN", [290])), [1]),
    ("None alone in $in and $nin", "size IS NOT NULL", {"size": {"$nin": [None]}},
     lambda s: ~s.where_null("size"), [0, 1]),
    ("None in $in on a list key", "tags IS NULL OR tags IN ('r')", {"tags": {"$in": [None, "r"]}},
     lambda s: s.where_null("tags") | s.where_any("tags", "IN", ["r"]), [0, 3]),
    ("None in $nin on a list key", "NOT (tags IS NULL OR 'q' IN tags)", {"tags": {"$nin": [None, "q"]}},
     lambda s: ~(s.where_null("tags") | s.where_any("tags", "=", "q")), [2]),
    ("NULL or None in an IN list", "size IN (NULL, 290)", None, lambda s: s.where("size", "IN", [None, 290]),
     (FilterError, "An IN list on 'size' holding ")),
    ("$exists on a list key: holds any value", "tags IS NOT NULL", {"tags": {"$exists": True}},
     lambda s: ~s.where_null("Tags"), [0, 1, 2]),
    ("$exists false on a list key: holds none", "tags IS NULL", {"tags": {"$exists": False}},
     lambda s: s.where_null("TAGS"), [3]),
    # LIKE '%' on a value that is no text (invalid UTF-8 bytes) holds for nothing.
    ("no value of a list key holding only bytes", "blobs IS NULL", {"blobs": None},
     lambda s: s.where_null("blobs"), [0, 1, 3]),
    ("a value of a list key holding only bytes", "blobs IS NOT NULL", {"blobs": {"$exists": True}},
     lambda s: ~s.where_null("blobs"), [2]),
    # Values of subclasses of str, int and float are the plain values they hold.
    ("a (str, Enum) member", "maintainer = 'x'", {"maintainer": Who.X},
     lambda s: s.where("maintainer", "=", Who.X), [0]),
    ("a (str, Enum) member in $in", "maintainer IN ('x', 'z')", {"maintainer": {"$in": [Who.X, "z"]}},
     lambda s: s.where("maintainer", "IN", [Who.X, "z"]), [0]),
    ("a (str, Enum) member in a list key", "'q' IN tags", {"tags": {"$contains": Tag.Q}},
     lambda s: s.where_any("tags", "=", Tag.Q), [0, 1]),
    ("$ne a (str, Enum) member", "maintainer != 'x'", {"maintainer": {"$ne": Who.X}},
     lambda s: s.where("maintainer", "!=", Who.X), [2]),
    ("$nin (str, Enum) members of a list key", "NOT tags IN ('q', 'r')", {"tags": {"$nin": [Tag.Q, Tag.R]}},
     lambda s: ~s.where_any("tags", "IN", [Tag.Q, Tag.R]), [2, 3]),
    ("an IntEnum member", "size = 290", {"size": Size.BIG}, lambda s: s.where("size", "=", Size.BIG), [0]),
    ("IntEnum members as a range", "size BETWEEN 100 AND 290", {"size": {"$gte": Size.SMALL, "$lte": Size.BIG}},
     lambda s: s.where_between("size", Size.SMALL, Size.BIG), [0, 1]),
    ("a float subclass", "size < 290.5", {"size": {"$lt": Real(290.5)}}, lambda s: s.where("size", "<", Real(290.5)),
     [0, 1]),
    ("a float subclass holding NaN", None, {"size": Real("nan")}, lambda s: s.where("size", "=", Real("nan")),
     (FilterError, NAN)),
    ("a str subclass with its own __conform__, __str__, __eq__ and __hash__", "maintainer = 'y'",
     {"maintainer": Sly("y")}, lambda s: s.where("maintainer", "=", Sly("y")), [2]),
    ("a str subclass compared with a number column", "size = 'y'", {"size": Sly("y")},
     lambda s: s.where("size", "=", Sly("y")), []),
    ("a NumPy str_", "maintainer IN ('y')", {"maintainer": {"$in": [np.str_("y")]}},
     lambda s: s.where("maintainer", "IN", [np.str_("y")]), [2]),
    # A misspelt key: every form names the keys held.
    ("a misspelt key", "sise = 1", {"sise": 1}, lambda s: s.where("sise", "=", 1),
     (FilterError, "No document holds metadata 'sise'; the keys held are 'blob', 'blobs', 'maintainer', 'size' "
                   "and 'tags'.")),
    # None where no answer can come.
    ("None as a range bound", "size BETWEEN NULL AND 200", None, lambda s: s.where_between("size", None, 200),
     (FilterError, "A range on 'size' with ")),
    ("None as both range bounds", "size NOT BETWEEN NULL AND NULL", None,
     lambda s: s.where_between("size", None, None), (FilterError, "A range on 'size' with ")),
    ("None as a value of a list key", "NULL IN tags", {"tags": {"$contains": None}},
     lambda s: s.where_any("tags", "=", None), (FilterError, "for the documents without a value, ")),
    ("None as a pattern", "maintainer NOT LIKE NULL", {"maintainer": {"$like": None}}, None,
     (FilterError, "LIKE NULL on 'maintainer' matches no document")),
    # A list of values is a list, tuple or set (a subclass too) in every form; anything
    # else would be read as its characters or byte values, or by one form and not another.
    ("IN a set", "size IN (100, 290)", {"size": {"$in": {100, 290}}}, lambda s: s.where("size", "IN", {100, 290}),
     [0, 1]),
    ("IN a list subclass", "'r' IN tags", {"tags": {"$in": Tags(["r"])}}, lambda s: s.where_any("tags", "IN", Tags(["r"])),
     [0]),
    *[(f"IN {name}", None, {"tags": {"$in": value}}, lambda s, value=value: s.where_any("tags", "IN", value),
       (FilterError, "on 'tags' expects a ")) for name, value in [
        ("a bytearray", bytearray(b"q")), ("a memoryview", memoryview(b"q")), ("None", None), ("an int", 5),
        ("a frozenset", frozenset({"q"})), ("a range", range(3)), ("an array", np.array(["q"])),
        ("a dict", {"q": 1}), ("a generator", (tag for tag in ["q"]))]],
    # $exists takes a bool or a number by its truth; by their truth, "false", "no" or
    # [False] would mean "holds a value".
    *[(f"$exists {value!r}", "size IS NOT NULL", {"size": {"$exists": value}}, lambda s: ~s.where_null("size"),
       [0, 1]) for value in [np.True_, 1, 2.5, np.int64(7)]],
    *[(f"$exists {value!r}", "size IS NULL", {"size": {"$exists": value}}, lambda s: s.where_null("size"),
       [2, 3]) for value in [0, 0.0, np.uint8(0)]],
    *[(f"$exists {value!r}", None, {"size": {"$exists": value}}, None,
       (FilterError, "$exists on 'size' takes a bool or a number, read by its truth: True or 1 (the documents that "
                     "hold a value), False or 0 (those that hold none); not ")) for value in [
        "false", "no", b"no", [False], None, math.nan, np.float32("nan")]],
    # A LIKE pattern of SQL text and "$like" is a str, or the text a str subclass holds;
    # SQLite would match a number or bytes by the text it casts them to. The chain's
    # where_like takes exactly a str (test_where_chain.py).
    ("LIKE a NumPy str_", "maintainer LIKE 'x%'", {"maintainer": {"$like": np.str_("x%")}},
     lambda s: s.where_like("maintainer", "x%"), [0]),
    ("LIKE a (str, Enum) member on a list key", "tags LIKE 'q'", {"tags": {"$like": Tag.Q}},
     lambda s: s.where_any_like("tags", "q"), [0, 1]),
    ("LIKE an int", "size LIKE 290", {"size": {"$like": 290}}, None,
     (FilterError, "LIKE on 'size' takes a str pattern ('%' matches any run of characters, '_' one), not int 290.")),
    ("LIKE bytes", "blob LIKE X'00'", {"blob": {"$like": b"\x00"}}, None,
     (FilterError, "LIKE on 'blob' takes a str pattern")),
    # Past SQLite's own limits: its errors would surface from inside sqlite3.
    ("LIKE past SQLite's pattern length", f"maintainer LIKE '%{'a' * 60_000}'",
     {"maintainer": {"$like": "%" + "a" * 60_000}}, lambda s: s.where_like("maintainer", "%" + "a" * 60_000),
     (FilterError, "is 60,001 bytes long; SQLite matches patterns of at most 50,000 bytes.")),
    ("a lone surrogate", "maintainer = '\ud800'", {"maintainer": "\ud800"},
     lambda s: s.where("maintainer", "=", "\ud800"),
     (FilterError, r"Filter value '\ud800' is not valid text: surrogates not allowed at position 0")),
    ("a lone surrogate in a LIKE pattern", "tags LIKE 'q\udfff'", {"tags": {"$like": "q\udfff"}},
     lambda s: s.where_any_like("tags", "q\udfff"), (FilterError, "is not valid text")),
]


@pytest.mark.parametrize("case, text, dictionary, chain, outcome", CASES, ids=[case[0] for case in CASES])
def test_every_form_answers_alike(store, case, text, dictionary, chain, outcome):
    forms: list[Callable[[], Any]] = []
    if text is not None:
        forms.append(lambda: store.positions(text))
    if dictionary is not None:
        forms.append(lambda: store.positions(dictionary))
    if chain is not None:
        forms.append(lambda: store.positions(chain(store)))
    for ask in forms:
        if isinstance(outcome, list):
            assert ask().tolist() == outcome
        else:
            error, message = outcome
            with pytest.raises(error) as caught:
                ask()
            # Each form's message may open in its own words; what it says is alike.
            assert message in str(caught.value)


@pytest.mark.parametrize("value, shown", [
    (np.complex128(1), "np.complex128(1+0j) (complex128)"),
    (np.datetime64("2020-01-01"), "np.datetime64('2020-01-01') (datetime64)"),
    (np.void(b"ab"), r"np.void(b'\x61\x62') (void)"),
    (np.timedelta64(1, "D"), "np.timedelta64(1,'D') (timedelta64)"),
    (1j, "1j (complex)"),
    ({"a": 1}, "{'a': 1} (dict)"),
    (np.array([1]), "array([1]) (ndarray)"),
])
def test_values_no_form_takes_are_refused_alike_when_the_chain_is_built(store, value, shown):
    # These would bind as blobs that equal nothing, or fail inside sqlite3.
    message = f"Unsupported filter value {shown}."
    with pytest.raises(FilterError) as by_dict:
        store.positions({"size": {"$eq": value}})
    with pytest.raises(FilterError) as by_chain:
        store.where("size", "=", value)
    with pytest.raises(FilterError) as in_list:
        store.where_any("tags", "IN", ["q", value])
    assert str(by_dict.value) == str(by_chain.value) == str(in_list.value) == message


@pytest.mark.parametrize("value", ["high", b"high"])
@pytest.mark.parametrize("multi", [False, True])
def test_one_text_for_in_is_refused_by_the_chain_as_by_the_dictionary(store, value, multi):
    # Iterated, it would be its characters (or byte values) and match nothing.
    with pytest.raises(FilterError, match=r"^\$in on 'tags' expects a non-empty list\.$"):
        store.positions({"tags": {"$in": value}})
    where = store.where_any if multi else store.where
    with pytest.raises(FilterError) as caught:
        where("tags", "IN", value)
    listed = f"{'where_any' if multi else 'where'}('tags', 'IN', [{value!r}])"
    assert str(caught.value) == (f"IN on 'tags' expects a list, tuple or set of values, not "
                                 f"{type(value).__name__} {value!r}. For this one value, use {listed}.")


@pytest.mark.parametrize("filter, shown", [
    ({1: 2}, "int (filter key 1)"),
    ({None: 1}, "NoneType (filter key None)"),
    ({np.str_("size"): 290}, "str_ (filter key <str_ object>)"),
    ({"$or": [{"size": 1}, {b"size": 1}]}, "bytes (filter key b'size')"),
])
def test_dictionary_keys_that_are_not_str_are_refused_by_name(store, filter, shown):
    with pytest.raises(TypeError) as caught:
        store.positions(filter)
    assert str(caught.value) == (f"Expected str, got {shown}; filter keys are str: metadata keys, or operators "
                                 "such as '$and'.")


# --- Metadata no filter could read ----------------------------------------------------------

INVALID = ": must match ^[A-Za-z_][A-Za-z0-9_]*$."


@pytest.mark.parametrize("meta, error, message", [
    ({"my tags": ["x"]}, ValueError, "Invalid identifier 'my tags'" + INVALID),
    ({"ß": ["y"]}, ValueError, "Invalid identifier 'ß'" + INVALID),
    ({"ok": 1, "tags-2": ("y",)}, ValueError, "Invalid identifier 'tags-2'" + INVALID),
    ({"tags": [1.0, math.nan]}, ValueError,
     "Metadata key 'tags': an element of the value is NaN, which SQLite stores as no value (NULL) and no filter "
     "can match; use None for no value."),
    ({"size": math.nan}, ValueError,
     "Metadata key 'size': the value is NaN, which SQLite stores as no value (NULL) and no filter can match; use "
     "None for no value."),
    ({"size": np.float64("nan")}, ValueError, "Metadata key 'size': the value is NaN"),
    ({"tags": {np.float64("nan")}}, ValueError, "Metadata key 'tags': an element of the value is NaN"),
])
@pytest.mark.parametrize("write", ["add", "update"])
def test_metadata_no_filter_could_read_is_refused_before_anything_is_written(meta, error, message, write):
    store = CandidateStore()
    store.add(["a"], [{"tags": ["x"], "size": 290}])
    before = (store.schema(), store._guard.conn.execute("SELECT * FROM metadata_multi").fetchall(),
              store._guard.conn.execute("SELECT * FROM metadata").fetchall())
    with pytest.raises(error) as caught:
        if write == "add":
            store.add(["b"], [meta])
        else:
            store.update(["a"], [meta])
    assert str(caught.value).startswith(message)
    assert store.ids == ["a"]
    assert (store.schema(), store._guard.conn.execute("SELECT * FROM metadata_multi").fetchall(),
            store._guard.conn.execute("SELECT * FROM metadata").fetchall()) == before
    assert store.positions({"tags": "x", "size": 290}).tolist() == [0]


def test_a_saved_store_holding_list_keys_no_filter_reads_still_loads(tmp_path):
    store = CandidateStore()
    store.add(["a", "b"], [{"tags": ["x"]}, {"tags": ["y"]}])
    # As a store written before such keys were refused holds them.
    with store._guard.conn:
        store._guard.conn.execute("INSERT INTO metadata_multi (position, key, value) VALUES (0, 'my tags', 'z')")
    store.save(str(tmp_path / "store"))
    loaded = CandidateStore.load(str(tmp_path / "store"))
    assert loaded.schema() == (set(), {"tags", "my tags"})
    assert loaded.positions({"tags": "y"}).tolist() == [1]
    assert loaded.where_any("TAGS", "=", "x").positions().tolist() == [0]


def test_a_nan_refused_inside_a_batch_leaves_the_batch_to_go_on():
    store = CandidateStore()
    with store.write_batch() as batch:
        store.add(["a"], [{"size": 1}])
        with pytest.raises(ValueError):
            store.add(["b"], [{"size": math.nan}])
        store.add(["b"], [{"size": 2}])
        batch.commit()
    assert store.ids == ["a", "b"] and store.positions("size > 1").tolist() == [1]
    with pytest.raises(sqlite3.IntegrityError):
        store.add(["c"], [{"tags": [None]}])  # as None inside a list already was


class Blob(bytes):
    def __conform__(self, protocol: object) -> object:
        return "forged"


@pytest.mark.parametrize("write", ["add", "update"])
def test_metadata_of_subclasses_is_stored_as_the_plain_values_they_hold(write):
    store = CandidateStore()
    store.add(["a"], [{"who": "z"}])
    meta = {"who": Sly("y"), "size": Size.BIG, "real": Real(1.5), "blob": Blob(b"\x01"),
            "tags": [Tag.Q, Sly("s"), Size.SMALL], "more": {Sly("t")}}
    if write == "add":
        store.add(["b"], [meta])
    else:
        store.update(["a"], [meta])
    position = 1 if write == "add" else 0
    conn = store._guard.conn
    assert conn.execute('SELECT who, typeof(who), size, typeof(size), real, blob FROM metadata WHERE position = ?',
                        (position,)).fetchall() == [("y", "text", 290, "integer", 1.5, b"\x01")]
    assert sorted(conn.execute("SELECT key, value FROM metadata_multi").fetchall()) == \
        [("more", "t"), ("tags", "100"), ("tags", "q"), ("tags", "s")]
    assert store.positions({"who": Sly("y"), "tags": {"$contains": Tag.Q}}).tolist() == [position]


# --- Random trees of every form, with values of subclasses ----------------------------------

class Count(int):
    def __conform__(self, protocol: object) -> object:
        return -1

    def __eq__(self, other: object) -> bool:
        return True

    def __hash__(self) -> int:
        return 0


# The fixture's documents as the model reads them.
DOCS = [{"maintainer": "x", "size": 290, "tags": ["q", "r"]},
        {"maintainer": None, "size": 100, "tags": ["q"]},
        {"maintainer": "y", "size": None, "tags": ["10"]},
        {"maintainer": None, "size": None, "tags": []}]


def spellings(value: Any) -> list[Any]:
    """Ways to write a plain value: itself and the subclasses that hold it."""
    if isinstance(value, str):
        found = [member for enum_type in (Who, Tag) for member in enum_type if member.value == value]
        return [value, Sly(value), np.str_(value), *found]
    if isinstance(value, int):
        return [value, Count(value), *(member for member in Size if member.value == value)]
    return [value, Real(value)]


def compared(left: Any, op: str, right: Any) -> bool | None:
    if left is None:
        return None
    return {"=": left == right, "!=": left != right, "<": left < right, "<=": left <= right, ">": left > right,
            ">=": left >= right}[op]


def logic(left: bool | None, right: bool | None, conjunction: bool) -> bool | None:
    if conjunction:
        return False if False in (left, right) else None if None in (left, right) else True
    return True if True in (left, right) else None if None in (left, right) else False


class Trees:
    """Random filters, each as (SQL text, dictionary, chain builder, model)."""

    def __init__(self, rng: random.Random) -> None:
        self.rng = rng

    def spelt(self, value: Any) -> Any:
        return self.rng.choice(spellings(value))

    def condition(self) -> tuple[str, dict, Chain, Callable[[dict], bool | None]]:
        rng = self.rng
        form = rng.choice(["who", "who_in", "size", "between", "contains", "null"])
        if form == "who":
            op, value = rng.choice(["=", "!="]), rng.choice(["x", "y", "z"])
            spelt = self.spelt(value)
            return (f"maintainer {op} '{value}'", {"maintainer": {"$eq" if op == "=" else "$ne": spelt}},
                    lambda s: s.where("maintainer", op, spelt), lambda d: compared(d["maintainer"], op, value))
        if form == "who_in":
            values = rng.sample(["x", "y", "z"], rng.randint(1, 2))
            spelt = [self.spelt(value) for value in values]
            listed = ", ".join(f"'{value}'" for value in values)
            return (f"maintainer IN ({listed})", {"maintainer": {"$in": spelt}},
                    lambda s: s.where("maintainer", "IN", spelt),
                    lambda d: None if d["maintainer"] is None else d["maintainer"] in values)
        if form == "size":
            op = rng.choice(["=", "!=", "<", "<=", ">", ">="])
            value = rng.choice([100, 290, 200, 100.5, 289.5])
            spelt = self.spelt(value)
            spelling = {"=": "$eq", "!=": "$ne", "<": "$lt", "<=": "$lte", ">": "$gt", ">=": "$gte"}[op]
            return (f"size {op} {value!r}", {"size": {spelling: spelt}}, lambda s: s.where("size", op, spelt),
                    lambda d: compared(d["size"], op, value))
        if form == "between":
            low, high = sorted(rng.sample([100, 200, 290, 99.5], 2))
            spelt_low, spelt_high = self.spelt(low), self.spelt(high)
            return (f"size BETWEEN {low!r} AND {high!r}", {"size": {"$gte": spelt_low, "$lte": spelt_high}},
                    lambda s: s.where_between("size", spelt_low, spelt_high),
                    lambda d: None if d["size"] is None else low <= d["size"] <= high)
        if form == "contains":
            value = rng.choice(["q", "r", "s"])
            spelt = self.spelt(value)
            return (f"'{value}' IN tags", {"tags": {"$contains": spelt}}, lambda s: s.where_any("tags", "=", spelt),
                    lambda d: value in d["tags"])
        key = rng.choice(["maintainer", "size", "tags"])
        return (f"{key} IS NULL", {key: None}, lambda s: s.where_null(key),
                lambda d: not d[key] if key == "tags" else d[key] is None)

    def tree(self, depth: int = 0) -> tuple[str, dict, Chain, Callable[[dict], bool | None]]:
        roll = self.rng.random()
        if depth >= 3 or roll < 0.4:
            return self.condition()
        if roll < 0.55:
            text, dictionary, chain, model = self.tree(depth + 1)
            return (f"NOT ({text})", {"$not": dictionary}, lambda s: ~chain(s),
                    lambda d: None if model(d) is None else not model(d))
        conjunction = roll < 0.8
        (left_text, left, left_chain, left_model), (right_text, right, right_chain, right_model) = \
            self.tree(depth + 1), self.tree(depth + 1)
        word = "AND" if conjunction else "OR"
        return (f"({left_text}) {word} ({right_text})", {"$and" if conjunction else "$or": [left, right]},
                lambda s: left_chain(s) & right_chain(s) if conjunction else left_chain(s) | right_chain(s),
                lambda d: logic(left_model(d), right_model(d), conjunction))


def test_random_trees_of_subclass_values_answer_as_the_model_in_every_form(store):
    trees = Trees(random.Random(20261215))
    for _ in range(400):
        text, dictionary, chain, model = trees.tree()
        expected = [position for position, doc in enumerate(DOCS) if model(doc) is True]
        assert store.positions(text).tolist() == expected, text
        assert store.positions(dictionary).tolist() == expected, (text, dictionary)
        assert store.positions(chain(store)).tolist() == expected, (text, chain(store))


def test_between_symmetric_is_refused_not_read_as_between(store):
    # SQLite has no SYMMETRIC; read as a plain BETWEEN the reversed bounds would match nothing.
    for text in ("size BETWEEN SYMMETRIC 300 AND 100", "size NOT BETWEEN SYMMETRIC 300 AND 100"):
        with pytest.raises(FilterError, match="BETWEEN SYMMETRIC is not supported; write the lower bound first"):
            store.positions(text)


def test_no_value_on_a_key_held_both_as_a_value_and_as_a_list_is_refused_in_every_form():
    mixed = CandidateStore()
    mixed.add(["a", "b"], [{"tag": "x"}, {"tag": ["y", "x"]}])
    for ask in (lambda: mixed.positions("tag IS NULL"), lambda: mixed.positions({"tag": None}),
                lambda: mixed.positions(mixed.where_null("tag")), lambda: mixed.positions(~mixed.where_null("tag"))):
        with pytest.raises(FilterError, match="holds scalar values for some documents and lists for others"):
            ask()


def test_a_dictionary_that_shares_its_parts_is_refused_before_it_unfolds(store):
    # Three lines that unfold into 216,000 conditions: refused by their size, not after
    # writing or building all of them under the store's lock.
    class Quiet(dict):  # says it holds nothing; what it builds from is its items
        def values(self):
            return iter(())

    shared: dict[str, Any] = {"size": 100}
    for _ in range(3):
        shared = {"$or": [shared] * 60}
    for form in (shared, {"$and": [{"size": 1}, Quiet(shared)]}):
        with pytest.raises(FilterError, match="Filter is too large: more than 100000 conditions and junctions"):
            store.positions(form)


# --- Long lists of values -------------------------------------------------------------------

@pytest.mark.timeout(120)
@pytest.mark.skipif(VARIABLE_LIMIT <= 150_000, reason="this SQLite binds at most %d values" % VARIABLE_LIMIT)
def test_a_list_of_values_is_one_condition_in_every_form(store):
    # 150,000 values: far past the nodes a filter may unfold into, were each value one.
    values = [*range(1_000, 150_998), 100, 290]
    for form in (f"size IN ({', '.join(map(str, values))})", {"size": {"$in": values}},
                 {"size": {"$in": set(values)}}, store.where("size", "IN", values)):
        assert store.positions(form).tolist() == [0, 1]
    assert store.positions({"size": {"$nin": tuple(values)}}).tolist() == []


def test_a_list_is_sized_by_one_rule_whatever_its_container(store):
    # Lists of lists shared many times unfold (in JSON, in the build) into far more than
    # they hold: what a list holds is counted, in a list, a tuple and a set alike.
    shared: Any = "size"
    for _ in range(4):
        shared = (shared,) * 40
    refusals = []
    for container in (list, tuple, set):
        with pytest.raises(FilterError) as refused:
            store.positions({"size": {"$in": container([shared])}})
        refusals.append(str(refused.value))
    assert refusals[0].startswith("The filter binds at least ") and len(set(refusals)) == 1
    with pytest.raises(FilterError, match="^Filter is too large"):
        store.positions({"size": {"$in": [None] * 100_001}})  # no value binds nothing, but each is counted


def test_more_values_than_sqlite_binds_are_refused_before_the_filter_is_read(store, monkeypatch):
    # Commas inside strings, quoted names and comments separate no values.
    commas = "," * (VARIABLE_LIMIT + 1)
    assert store.positions(f"maintainer = '{commas}' OR \"size\" = 290 /*{commas}*/").tolist() == [0]

    def never(*args: object, **kwargs: object) -> None:
        raise AssertionError("read before the refusal")

    monkeypatch.setattr(_where_compile.sqlglot, "parse_one", never)
    monkeypatch.setattr(_where_compile, "dict_to_condition", never)
    quarter = list(range(VARIABLE_LIMIT // 4 + 1))
    for form, bound in [
            (f"size IN ({', '.join(map(str, range(VARIABLE_LIMIT + 2)))})", VARIABLE_LIMIT + 1),
            ({"size": {"$in": list(range(VARIABLE_LIMIT + 1))}}, VARIABLE_LIMIT + 1),
            ({"$or": [{"size": {"$in": quarter}}] * 4}, 4 * len(quarter))]:
        with pytest.raises(FilterError) as refused:
            store.positions(form)
        assert str(refused.value) == (f"The filter binds at least {bound} values, but SQLite takes at most "
                                      f"{VARIABLE_LIMIT} in one query: split a long IN list into several searches.")
