"""The exact-type argument contract shared by the filter-stack modules."""

from __future__ import annotations

import decimal
import inspect
from typing import Iterable, Optional

import numpy as np
import pytest

from nuvaro_engine._exact_types import check_entry, exact_types, held_value


class StrSub(str):
    pass


class ListSub(list):
    pass


# NotYetDefined and npt are never bound here, like names imported only for type checkers:
# annotations that use them must still evaluate, and are not enforced.
@exact_types
def sample(name: str, items: list[int], pair: tuple[NotYetDefined, ...], seen: set[str], table: dict,
           alias: Optional[str] = None, size: int = 1, flag: bool = False, anything: object = None,
           spread: Iterable[str] = (), maybe: NotYetDefined | None = None,
           array: npt.NDArray[np.int64] | None = None) -> tuple:
    return name, items, pair, seen, table, alias, size, flag, anything, spread, maybe


GOOD = dict(name="n", items=[], pair=(), seen=set(), table={})


@pytest.mark.parametrize("override, message", [
    ({"name": StrSub("n")}, "Argument 'name' has incorrect type (expected str, got StrSub)"),
    ({"name": None}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
    ({"name": b"n"}, "Argument 'name' has incorrect type (expected str, got bytes)"),
    ({"items": ListSub()}, "Argument 'items' has incorrect type (expected list, got ListSub)"),
    ({"items": ()}, "Argument 'items' has incorrect type (expected list, got tuple)"),
    ({"pair": []}, "Argument 'pair' has incorrect type (expected tuple, got list)"),
    ({"seen": frozenset()}, "Argument 'seen' has incorrect type (expected set, got frozenset)"),
    ({"table": None}, "Argument 'table' has incorrect type (expected dict, got NoneType)"),
    ({"alias": 3}, "Argument 'alias' has incorrect type (expected str, got int)"),
    ({"size": None}, "Argument 'size' has incorrect type (expected int, got NoneType)"),
    ({"size": "3"}, "Argument 'size' has incorrect type (expected int, got str)"),
])
def test_refusals_name_the_argument_and_both_types(override, message):
    with pytest.raises(TypeError) as info:
        sample(**{**GOOD, **override})
    assert str(info.value) == message


def test_arguments_are_checked_in_parameter_order_before_the_body():
    calls = []

    @exact_types
    def f(a: str, b: list) -> None:
        calls.append(1)

    with pytest.raises(TypeError, match="'a'"):
        f(1, 2)
    with pytest.raises(TypeError, match="'b'"):
        f("a", 2)
    assert calls == []


def test_an_order_fixed_by_the_contract_runs_first():
    @exact_types(order=("size",))
    def cut(seq: list, size: int) -> tuple:
        return seq, size

    with pytest.raises(TypeError, match="'size'"):
        cut((), None)
    with pytest.raises(TypeError, match="'seq'"):
        cut((), 3)
    with pytest.raises(ValueError):
        exact_types(order=("missing",))(cut.__wrapped__)


@pytest.mark.parametrize("given, taken", [
    (7, 7), (2.9, 2), (-2.9, -2), (True, 1), (np.int64(5), 5), (decimal.Decimal("4.7"), 4),
])
def test_int_parameters_take_any_number_through_integer_conversion(given, taken):
    size = sample(**GOOD, size=given)[6]
    assert size == taken and type(size) is int


def test_conversion_errors_of_numbers_pass_through():
    with pytest.raises(ValueError):
        sample(**GOOD, size=float("nan"))


def test_bool_parameters_take_the_truth_value_and_the_rest_is_unchecked():
    class Falsy:
        def __bool__(self) -> bool:
            return False

    result = sample(**GOOD, alias=None, flag=Falsy(), anything=StrSub("x"), spread=b"x", maybe=5, array="x")
    assert result[7] is False and result[8] == "x" and result[9] == b"x" and result[10] == 5
    assert sample(**GOOD, flag=[0])[7] is True


def test_messages_truncate_long_names_to_200_characters():
    long_name = "p" * 250
    namespace: dict = {}
    exec(f"def f({long_name}: str): pass", namespace)
    f = exact_types(namespace["f"])
    odd = type("T" * 300, (), {})()
    with pytest.raises(TypeError) as info:
        f(odd)
    assert str(info.value) == f"Argument '{'p' * 200}' has incorrect type (expected str, got {'T' * 200})"


def test_signature_and_interpreter_argument_errors_are_kept():
    assert str(inspect.signature(sample)) == str(inspect.signature(sample.__wrapped__))
    assert sample.__name__ == "sample" and sample.__doc__ is None
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'table'"):
        sample("n", [], (), set())
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        sample(**GOOD, nope=1)

    @exact_types
    def variadic(first: str, /, *rest: str, key: str | None = None, **extra: str) -> tuple:
        return first, rest, key, extra

    assert variadic("a", 1, 2, key=None, other=3) == ("a", (1, 2), None, {"other": 3})
    with pytest.raises(TypeError, match="'key'"):
        variadic("a", key=1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: .first."):
        variadic(first="a")


def test_methods_static_and_class_methods():
    class Holder:
        @exact_types
        def method(self, name: str) -> str:
            return name

        @staticmethod
        @exact_types
        def below(name: str) -> str:
            return name

        @exact_types
        @staticmethod
        def above(name: str) -> str:
            return name

        @exact_types
        @classmethod
        def made(cls, name: str) -> type:
            return cls

    holder = Holder()
    assert holder.method("a") == "a" and Holder.below("b") == "b" and holder.above("c") == "c"
    assert Holder.made("d") is Holder
    for call in (lambda: holder.method(1), lambda: Holder.below(1), lambda: Holder.above(1),
                 lambda: Holder.made(1)):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            call()


@pytest.mark.parametrize("entry, message", [
    (1, "Expected str, got int (document id 1 in ids); document ids are str."),
    (StrSub("a"), "Expected str, got StrSub (document id <StrSub object> in ids); document ids are str."),
    (type("E" * 300, (), {})(), "Expected str, got " + "E" * 200 + " (document id <" + "E" * 199
     + " in ids); document ids are str."),
])
def test_walked_entries(entry, message):
    check_entry("a")
    check_entry(None)
    with pytest.raises(TypeError) as info:
        check_entry(entry)
    assert str(info.value) == message


def _hostile(base: type) -> type:
    """A subclass of `base` whose every method that could stand in for its value raises."""
    def refuse(*args: object, **kwargs: object) -> object:
        raise AssertionError("a method of the subclass was consulted")
    names = ["__str__", "__repr__", "__format__", "__eq__", "__hash__", "__int__", "__index__", "__float__",
             "__bytes__", "__conform__", "__getitem__", "__iter__", "__len__", "strip", "encode", "__reduce__"]
    return type(f"Hostile{base.__name__}", (base,), {name: refuse for name in names})


@pytest.mark.parametrize("base, value", [(str, "active"), (int, -7), (float, 2.5), (bytes, b"\x00\xff")])
def test_held_value_reads_a_subclass_without_its_methods(base, value):
    held = held_value(_hostile(base)(value))
    assert type(held) is base and base.__eq__(held, value)


@pytest.mark.parametrize("value", ["x", 1, 1.5, b"x", True, None, np.str_("x"), [1], decimal.Decimal(1)])
def test_held_value_keeps_plain_values_and_other_types(value):
    held = held_value(value)
    if isinstance(value, np.str_):
        assert type(held) is str and held == "x"
    else:
        assert held is value
