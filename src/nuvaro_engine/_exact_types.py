"""The exact-type argument contract of the filter stack, declared once.

The filter-stack modules are plain Python but keep the argument contract of the
package's compiled modules: a parameter annotated ``str``, ``list``, ``tuple``, ``set`` or
``dict`` accepts exactly that type (a subclass is refused too), an annotation that admits
None lets None pass, ``int`` parameters take any number through the interpreter's integer
conversion, and ``bool`` parameters are reduced to their truth value. Every other
annotation (``object``, ``Iterable[...]``, classes of the package, unions of several
types) is not enforced, nor are the element types inside ``list[...]`` and the like.

Interface, for the modules that import it:

- ``@exact_types`` on a function, method, static method or class method checks the
  annotated parameters in parameter order before the body runs;
  ``@exact_types(order=("size", "seq"))`` checks the named parameters first, in the
  given order, and the others after them in parameter order.
- ``argument_type_error(name, expected, value)``: the type error "Argument '%.200s' has
  incorrect type (expected %.200s, got %.200s)", for checks the decorator cannot express.
- ``check_entry(value, expected=str)``: the check of one entry of a walked list (ids):
  exactly ``expected`` or None, else the type error "Expected %.42s, got %.200s".
- ``check_role(value)``: the check of one role name: exactly str (None refused too), else
  that type error, naming the entry.
- ``text_fault(text)``: why SQLite cannot hold a str (a lone surrogate), or None; the one
  wording of that refusal, for filter values, ids, role names and metadata alike.
- ``held_value(value)``: the plain value of a value whose type subclasses str, int, float
  or bytes (an enum member, NumPy's str_, a caller's subclass), the one reading of such
  values for metadata and every filter form.

The decorator resolves each function's annotations once, when it decorates, and writes a
wrapper with the function's own parameter list whose body is just the checks followed by
the call. A mismatched call (too many arguments, an unknown or repeated keyword) then fails
in the wrapper with the interpreter's usual type error, and a checked call costs one extra
frame and one type test per parameter (see benchmarks/bench_filter_chain.py).
"""

from __future__ import annotations

import builtins
import functools
import inspect
import types
import typing
from collections.abc import Callable, Iterable
from typing import Any, Final, TypeVar, overload

__all__ = ["argument_type_error", "check_entry", "check_role", "entry_type_error", "exact_types", "held_value",
           "printable", "text_fault", "to_int"]

_F = TypeVar("_F", bound=Callable[..., Any])

# Types whose parameters accept exactly that type.
EXACT_TYPES: Final[tuple[type, ...]] = (str, list, tuple, set, dict)


def argument_type_error(name: str, expected: str, value: object) -> TypeError:
    """The type error of an argument that is not of its annotated type."""
    return TypeError("Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
                     % (name, expected, type(value).__name__))


def entry_type_error(expected: str, value: object) -> TypeError:
    """The type error of a walked entry (an id, a role name) of the wrong type."""
    return TypeError("Expected %.42s, got %.200s" % (expected, type(value).__name__))


def check_entry(value: object, expected: type = str) -> None:
    """Refuse an entry of a walked list of ids unless it is None or exactly of
    `expected`, or text SQLite cannot hold; the message says which argument held it."""
    if value is not None and type(value) is not expected:
        raise TypeError("Expected %.42s, got %.200s (document id %.200s in ids); document ids are %.42s." %
                        (expected.__name__, type(value).__name__, _printable(value), expected.__name__))
    if type(value) is str and not value.isascii():
        fault = text_fault(value)
        if fault is not None:
            raise ValueError(f"Document id {fault}")


def check_role(value: object) -> None:
    """Refuse a role name unless it is exactly a str (None included): roles decide who
    sees what, so a subclass (whose binding into SQL it may choose itself) or a number
    (which SQLite may compare equal to another spelling) never reaches a query or a key."""
    if type(value) is not str:
        raise TypeError("Expected %.42s, got %.200s (role %.200s); role names are str." %
                        ("str", type(value).__name__, _printable(value)))
    if not value.isascii():
        fault = text_fault(value)
        if fault is not None:
            raise ValueError(f"Role {fault}")


def text_fault(text: str) -> str | None:
    """Why SQLite cannot hold `text`, or None: a lone surrogate (half of a character's
    UTF-16 pair) has no UTF-8 form, and sqlite3 would fail on it with a codec error.
    The caller names what held the text in front of these words."""
    if text.isascii():
        return None
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as error:
        return (f"{text[:40]!r} is not valid text: {error.reason} at position {error.start}, which SQLite cannot "
                "store or compare.")
    return None


def held_value(value: object) -> object:
    """The plain value that a value of a subclass of str, int, float or bytes holds, read
    through the base type's own slot (which copies the data of the subclass instance), so
    that none of the subclass's methods runs: not __str__ or __format__ (a (str, Enum)
    member prints as 'Status.ACTIVE'), not __conform__ (through which sqlite3 would bind
    whatever it returns), not __eq__ or __hash__ (which would decide what a cached key
    equals). Values of these exact types, and all others, are returned unchanged.

    The type is read with `type()`, never through `__class__`, which an object may
    pretend with. bool cannot be subclassed, so it stays a bool.
    """
    kind = type(value)
    if kind is str or kind is int or kind is float or kind is bool or kind is bytes:
        return value
    if issubclass(kind, str):
        return str.__str__(value)  # type: ignore[arg-type]
    if issubclass(kind, int):
        return int.__int__(value)  # type: ignore[arg-type]
    if issubclass(kind, float):
        return float.__float__(value)  # type: ignore[arg-type]
    if issubclass(kind, bytes):
        return bytes.__bytes__(value)  # type: ignore[arg-type]
    return value


def printable(value: object) -> str:
    """A value as a message may show it: the built-in printed form of plain values, the
    type's name for anything else (whose own printed form may run the caller's code)."""
    return _printable(value)


def _printable(value: object) -> str:
    # The printed form of a value of a caller's type may run its own code: only the
    # built-in printed form of plain values is shown.
    if type(value) in (int, float, bytes, bool, type(None)):
        return repr(value)
    return "<%s object>" % type(value).__name__


def to_int(name: str, value: object) -> int:
    """An ``int`` parameter's value: an int unchanged, any other number through the
    interpreter's integer conversion (2.9 becomes 2, True becomes 1), anything else
    (None, a string) refused with the argument type error."""
    if type(value) is int:
        return value
    kind = type(value)
    if isinstance(value, int) or hasattr(kind, "__index__") or hasattr(kind, "__int__"):
        return int(value)  # type: ignore[call-overload]
    raise argument_type_error(name, "int", value)


class _UnresolvedType(type):
    def __getattr__(cls, name: str) -> Any:
        # `npt.NDArray` and the like; special names stay missing, so tools that probe
        # the class (`__final__`, `__origin__`) see an ordinary class.
        if name.startswith("__"):
            raise AttributeError(name)
        return cls


class _Unresolved(metaclass=_UnresolvedType):
    """Stands for a name an annotation uses that does not exist yet when the function is
    decorated (a class that refers to itself, a module imported only for type checkers),
    and for any attribute or subscript of it. Such an annotation is never one of the
    enforced built-in types, so it only has to evaluate."""

    def __class_getitem__(cls, item: object) -> type[_Unresolved]:
        return cls


class _AnnotationNames(dict[str, Any]):
    """Names for evaluating an annotation text: the function's globals, then builtins,
    then `_Unresolved` for anything unknown."""

    def __init__(self, namespace: dict[str, Any]) -> None:
        super().__init__()
        self._namespace = namespace

    def __missing__(self, name: str) -> Any:
        if name in self._namespace:
            return self._namespace[name]
        return getattr(builtins, name, _Unresolved)


# A parameter's check: (kind, expected type, None allowed); kind is "exact", "int" or "bool".
_Check = tuple[str, type, bool]


def _resolve(annotation: object, namespace: dict[str, Any]) -> object:
    if not isinstance(annotation, str):
        return annotation
    return eval(annotation, namespace, _AnnotationNames(namespace))  # noqa: S307 - our own source's annotations


def _check_for(annotation: object) -> _Check | None:
    if annotation in EXACT_TYPES:
        return ("exact", typing.cast(type, annotation), False)
    if annotation is int:
        return ("int", int, False)
    if annotation is bool:
        return ("bool", bool, False)
    origin = typing.get_origin(annotation)
    if origin in EXACT_TYPES:  # list[str], tuple[X, ...]: the container only
        return ("exact", typing.cast(type, origin), False)
    if origin is typing.Union or origin is types.UnionType:
        members = typing.get_args(annotation)
        others = [member for member in members if member is not type(None)]
        if len(others) == 1 and len(members) == 2:
            inner = _check_for(others[0])
            if inner is not None and inner[0] != "bool":
                return (inner[0], inner[1], True)
    return None


def _parameter_checks(func: Callable[..., Any]) -> dict[str, _Check]:
    namespace = getattr(func, "__globals__", {})
    checks = {}
    for name, annotation in getattr(func, "__annotations__", {}).items():
        if name == "return":
            continue
        check = _check_for(_resolve(annotation, namespace))
        if check is not None:
            checks[name] = check
    return checks


def _check_lines(name: str, check: _Check) -> list[str]:
    kind, expected, none_allowed = check
    guard = f"{name} is not None and " if none_allowed else ""
    if kind == "bool":
        return [f"    {name} = True if {name} else False"]
    if kind == "int":
        return [f"    if {guard}type({name}) is not __exact_int:",
                f"        {name} = __exact_to_int({name!r}, {name})"]
    return [f"    if {guard}type({name}) is not __exact_{expected.__name__}:",
            f"        raise __exact_error({name!r}, {expected.__name__!r}, {name})"]


def _wrap(func: Callable[..., Any], order: tuple[str, ...]) -> Callable[..., Any]:
    checks = _parameter_checks(func)
    parameters = inspect.signature(func, follow_wrapped=False).parameters
    unknown = [name for name in order if name not in checks]
    if unknown:
        raise ValueError(f"order names parameters without an enforced annotation: {unknown}")
    for name in parameters:
        if name.startswith("__exact_"):
            raise ValueError(f"parameter name {name!r} is reserved by exact_types")
    variadic = {name for name, p in parameters.items()
                if p.kind in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)}
    # The entries of *args and **kwargs are never tested.
    checked = [name for name in order] + [name for name in parameters if name in checks and name not in order]
    checked = [name for name in checked if name not in variadic]
    if not checked:
        return func

    header: list[str] = []
    call: list[str] = []
    defaults: dict[str, Any] = {}
    marked_keyword_only = False
    positional_only_open = False
    for name, p in parameters.items():
        if p.kind is inspect.Parameter.POSITIONAL_ONLY:
            positional_only_open = True
        elif positional_only_open:
            header.append("/")
            positional_only_open = False
        text = name
        if p.default is not inspect.Parameter.empty:
            defaults[name] = p.default
            text = f"{name}=__exact_defaults[{name!r}]"
        if p.kind is inspect.Parameter.VAR_POSITIONAL:
            header.append(f"*{name}")
            call.append(f"*{name}")
            marked_keyword_only = True
        elif p.kind is inspect.Parameter.VAR_KEYWORD:
            header.append(f"**{name}")
            call.append(f"**{name}")
        elif p.kind is inspect.Parameter.KEYWORD_ONLY:
            if not marked_keyword_only:
                header.append("*")
                marked_keyword_only = True
            header.append(text)
            call.append(f"{name}={name}")
        else:
            header.append(text)
            call.append(name)
    if positional_only_open:
        header.append("/")

    namespace: dict[str, Any] = {
        "__exact_fn": func, "__exact_defaults": defaults, "__exact_error": argument_type_error,
        "__exact_to_int": to_int, "__exact_int": int,
        **{f"__exact_{t.__name__}": t for t in EXACT_TYPES},
    }
    body = [line for name in checked for line in _check_lines(name, checks[name])]
    source = "\n".join([f"def __exact_wrapper({', '.join(header)}):", *body,
                        f"    return __exact_fn({', '.join(call)})"])
    code = compile(source, f"<exact_types {func.__module__}.{func.__qualname__}>", "exec")
    exec(code, namespace)  # noqa: S102 - the text is built from the function's own parameter names
    wrapper = namespace["__exact_wrapper"]
    functools.update_wrapper(wrapper, func)
    return typing.cast(Callable[..., Any], wrapper)


@overload
def exact_types(func: _F, /) -> _F: ...
@overload
def exact_types(func: None = None, /, *, order: Iterable[str] = ()) -> Callable[[_F], _F]: ...
def exact_types(func: Any = None, /, *, order: Iterable[str] = ()) -> Any:
    """Check a function's annotated parameters at every call, before its body runs.

    Works on plain functions and methods, and on static and class methods whether it is
    applied above or below ``@staticmethod``/``@classmethod``. `order` names parameters
    whose checks run first, in that order (where a contract fixes another order).
    """
    check_first = tuple(order)

    def decorate(target: Any) -> Any:
        if isinstance(target, staticmethod):
            return staticmethod(_wrap(target.__func__, check_first))
        if isinstance(target, classmethod):
            return classmethod(_wrap(target.__func__, check_first))
        return _wrap(target, check_first)

    return decorate if func is None else decorate(func)
