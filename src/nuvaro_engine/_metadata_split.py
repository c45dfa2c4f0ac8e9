"""Document metadata split the way the candidate store writes it.

A key given a single value (str, int, float, bool, bytes or None) is a scalar column of
the `metadata` table; a key given a list, tuple or set is multi-valued, one
`metadata_multi` row per distinct element. Everything a write can refuse is found here,
before its first statement: keys that are not exactly str, that are not identifiers (a
scalar key is written into SQL text as a column name) or that name the store's own
columns, values of other types, None inside a list, NaN anywhere.
"""

from __future__ import annotations

import contextlib
import operator
import sqlite3
from collections.abc import Callable, Iterator, Mapping
from typing import Any, Final, NamedTuple, cast

from nuvaro_engine._exact_types import held_value, printable, text_fault
from nuvaro_engine._sql import validate_identifier

# A document's scalar entries: its position, the keys in its order and their values.
ScalarEntries = tuple[int, tuple[Any, ...], tuple[Any, ...]]

_MULTI_VALUED: Final = (list, tuple, set)

# Value types whose classification (multi-valued or scalar) follows from the type
# alone: documents whose values are all of these share one plan per key layout.
_PLAIN_TYPES: Final[frozenset[type]] = frozenset(
    {type(None), bool, int, float, str, bytes, list, tuple, set})


def _check_multi_key(key: Any) -> None:
    if key is None:
        raise _null_refused("key")
    _check_key_type(key)
    # A list key is bound, not spliced into SQL, but every filter form names keys as
    # identifiers: any other key could be stored and never read.
    validate_identifier(key)
    # A filter's `id` and `position` always mean the built-in columns, so values under
    # those keys could be stored but never read.
    reserved = _RESERVED_KEYS.get(key.lower())
    if reserved is not None:
        raise ValueError(f"Metadata key {key!r} is reserved: {reserved}")


def _check_scalar_key(key: Any) -> None:
    _check_key_type(key)
    validate_identifier(key)
    reserved = _RESERVED_KEYS.get(key.lower())
    if reserved is not None:
        raise ValueError(f"Metadata key {key!r} is reserved: {reserved}")


def _check_key_type(key: Any) -> None:
    # Exactly str: a str subclass could spell a reserved name past the checks (its own
    # lower()), and a bytes key would be stored where no filter text can name it.
    if type(key) is not str:
        raise TypeError(f"Expected str, got {type(key).__name__} (metadata key {printable(key)}); metadata keys "
                        "are str.")


# Names every filter reads as the store's own columns: metadata under them could be
# stored but never reached (or, for position, would move the row).
_RESERVED_KEYS: Final[dict[str, str]] = {
    "position": "it names the store's own position column.",
    "id": "every filter on 'id' means the document's own id.",
}

# What SQLite stores as a scalar value, and as one element of a multi-valued one.
_SCALAR_VALUE_TYPES: Final[tuple[type, ...]] = (type(None), int, float, str, bytes)
_ELEMENT_TYPES: Final[frozenset[type]] = frozenset({bool, int, float, str, bytes})
_SCALAR_KINDS: Final[frozenset[type]] = _ELEMENT_TYPES | {type(None)}


def _unsupported_value(key: Any, kind: type, *, element: bool = False) -> TypeError:
    what = "an element of the value" if element else "the value"
    return TypeError(f"Metadata key {key!r}: {what} has unsupported type {kind.__name__}; use a str, int, "
                     "float, bool, bytes or None, or a list, tuple or set of str, int, float, bool or bytes.")


def _checked_elements(key: Any, value: Any) -> Any:
    """The elements of a multi-valued value as they are written: none None or NaN (the
    column is NOT NULL, SQLite binds NaN as NULL, and the insert's OR IGNORE would drop
    either silently), each of a type stored as text, and each of a subclass of those
    types (an enum member) as the plain value it holds, as every filter form reads it."""
    kinds = set(map(type, value))
    if kinds <= _ELEMENT_TYPES and float not in kinds:
        if str in kinds:
            for item in value:
                if type(item) is str and not item.isascii():
                    _check_text(key, item, element=True)
        return value
    elements = []
    for item in value:
        if item is None:
            raise _null_refused("value")
        plain = held_value(item)
        if type(plain) not in _ELEMENT_TYPES:
            raise _unsupported_value(key, type(item), element=True)
        if type(plain) is float and plain != plain:
            raise _nan_refused(key, element=True)
        if type(plain) is str:
            _check_text(key, plain, element=True)
        elements.append(plain)
    return elements


def _check_scalar_value(key: Any, value: Any) -> None:
    # SQLite binds NaN as NULL: stored, it would read back as no value.
    if isinstance(value, float) and value != value:
        raise _nan_refused(key)
    if type(value) is str:
        _check_text(key, value)


def _check_text(key: Any, text: str, *, element: bool = False) -> None:
    # A lone surrogate: sqlite3 would fail on it with a codec error naming no key.
    fault = text_fault(text)
    if fault is not None:
        what = "an element of the value" if element else "the value"
        raise ValueError(f"Metadata key {key!r}: {what} {fault}")


def _nan_refused(key: Any, *, element: bool = False) -> ValueError:
    what = "an element of the value" if element else "the value"
    return ValueError(f"Metadata key {key!r}: {what} is NaN, which SQLite stores as no value (NULL) and no "
                      "filter can match; use None for no value.")


def _null_refused(column: str) -> sqlite3.IntegrityError:
    return sqlite3.IntegrityError(f"NOT NULL constraint failed: metadata_multi.{column}")


class _Layout:
    """How the documents that share one key order and one value type per key are
    split: the scalar keys and a getter of their values, and the multi-valued keys with
    their places. Made once per call for each such layout, with its keys checked."""

    __slots__ = ("checked", "multi", "scalar_keys", "scalar_values")

    def __init__(self, keys: tuple[Any, ...], kinds: tuple[type, ...]) -> None:
        scalar_places: list[int] = []
        scalar_keys: list[Any] = []
        self.multi: list[tuple[int, Any]] = []
        # The scalar values that may be NaN or text SQLite cannot hold, checked per document.
        self.checked: list[tuple[int, Any]] = []
        for place, (key, kind) in enumerate(zip(keys, kinds)):
            if issubclass(kind, _MULTI_VALUED):
                _check_multi_key(key)
                self.multi.append((place, key))
            else:
                _check_scalar_key(key)
                if not issubclass(kind, _SCALAR_VALUE_TYPES):
                    raise _unsupported_value(key, kind)
                if kind is float or kind is str:
                    self.checked.append((place, key))
                scalar_places.append(place)
                scalar_keys.append(key)
        self.scalar_keys: tuple[Any, ...] = tuple(scalar_keys)
        getter: Callable[[tuple[Any, ...]], tuple[Any, ...]]
        if len(scalar_places) == len(keys):
            getter = _same
        elif len(scalar_places) == 1:
            only = scalar_places[0]
            getter = lambda values: (values[only],)  # noqa: E731
        elif scalar_places:
            getter = cast(Callable[[tuple[Any, ...]], tuple[Any, ...]], operator.itemgetter(*scalar_places))
        else:
            getter = _nothing
        self.scalar_values = getter


def _same(values: tuple[Any, ...]) -> tuple[Any, ...]:
    return values


def _nothing(values: tuple[Any, ...]) -> tuple[Any, ...]:
    return ()


class SplitMetadata(NamedTuple):
    """A write's metadata, split: each document's scalar entries, every multi-valued
    row, the multi-valued keys named per position (only for a write that replaces) and
    every multi-valued key named at all."""

    scalars: list[ScalarEntries]
    multi_rows: list[tuple[Any, Any, Any]]
    multi_keys_by_position: dict[int, set[Any]]
    multi_keys: set[str]


def split_metadata(positions: list[int], metas: list[Any], *, replacing: bool = True) -> SplitMetadata:
    """Each document's scalar entries, every multi-valued row and the multi-valued keys
    named, checked before anything is written.

    A scalar key named ``position`` (any letter case) would rewrite the key of the
    document's `metadata` row alone and move it onto another document; every scalar key
    must be an identifier, also one that is already a column. A None inside a
    multi-valued value or as its key would be dropped by the insert's OR IGNORE, and an
    `update` would already have erased the key's old values: both are refused as the
    column's NOT NULL constraint refuses them.

    Documents of one call mostly share their keys and value types: each such layout is
    classified and checked once, and its documents are split by it. Without
    `replacing` (new documents hold no multi-valued rows yet) the keys per position are
    not gathered.
    """
    scalars: list[ScalarEntries] = []
    multi_rows: list[tuple[Any, Any, Any]] = []
    multi_keys_by_position: dict[int, set[Any]] = {}
    multi_keys: set[str] = set()
    layouts: dict[tuple[tuple[Any, ...], tuple[type, ...], tuple[type, ...]], _Layout | None] = {}
    for position, meta in zip(positions, metas):
        layout = None
        if type(meta) is dict:
            keys = tuple(meta)
            values = tuple(meta.values())
            # The keys' types too: a str subclass equal to a checked key must not share
            # its layout and pass unchecked.
            signature = (keys, tuple(map(type, values)), tuple(map(type, keys)))
            try:
                layout = layouts[signature]
            except KeyError:
                plain = all(kind in _PLAIN_TYPES for kind in signature[1])
                layout = layouts[signature] = _Layout(keys, signature[1]) if plain else None
                if layout is not None:
                    multi_keys.update(key for _, key in layout.multi)
        elif not isinstance(meta, Mapping):
            raise TypeError(f"The metadata of each document must be a dict, got {type(meta).__name__} "
                            f"(entry {len(scalars)}).")
        if layout is None:
            scalars.append(_split_one(position, meta, multi_rows, multi_keys_by_position, multi_keys))
            continue
        for place, key in layout.checked:
            _check_scalar_value(key, values[place])
        scalars.append((position, layout.scalar_keys, layout.scalar_values(values)))
        for place, key in layout.multi:
            elements = _checked_elements(key, values[place])
            if replacing:
                multi_keys_by_position.setdefault(position, set()).add(key)
            multi_rows += [(position, key, element) for element in elements]
    return SplitMetadata(scalars, multi_rows, multi_keys_by_position, multi_keys)


def _split_one(position: int, meta: Any, multi_rows: list[tuple[Any, Any, Any]],
               multi_keys_by_position: dict[int, set[Any]], multi_keys: set[str]) -> ScalarEntries:
    """One document split entry by entry, whatever its entries are: the way for a
    dictionary of another kind or with values of other types."""
    scalar: dict[Any, Any] = {}
    for key, value in meta.items():
        if isinstance(value, _MULTI_VALUED):
            _check_multi_key(key)
            multi_keys.add(key)
            multi_keys_by_position.setdefault(position, set()).add(key)
            elements = _checked_elements(key, value)
            multi_rows.extend((position, key, element) for element in elements)
        else:
            _check_scalar_key(key)
            # A subclass of a stored type (an enum member) is stored as the plain value
            # it holds, as every filter form reads it.
            plain = held_value(value)
            if type(plain) not in _SCALAR_KINDS:
                raise _unsupported_value(key, type(value))
            _check_scalar_value(key, plain)
            scalar[key] = plain
    return position, tuple(scalar), tuple(scalar.values())


@contextlib.contextmanager
def named_overflow(scalars: list[ScalarEntries], multi_rows: list[tuple[Any, Any, Any]]) -> Iterator[None]:
    """SQLite's OverflowError for an integer past 64 bits, as a ValueError naming the
    key; looked for only once SQLite refused, so the writes pay nothing for it."""
    try:
        yield
    except OverflowError:
        for _, keys, values in scalars:
            for key, value in zip(keys, values):
                if isinstance(value, int) and not INT64_MIN <= value <= INT64_MAX:
                    raise too_large(key, value) from None
        for _, key, value in multi_rows:
            if isinstance(value, int) and not INT64_MIN <= value <= INT64_MAX:
                raise too_large(key, value) from None
        raise


INT64_MIN: Final[int] = -(2 ** 63)
INT64_MAX: Final[int] = 2 ** 63 - 1


def too_large(key: Any, value: int) -> ValueError:
    return ValueError(f"Metadata key {key!r}: the integer {int(value)} does not fit in 64 bits, "
                      "as SQLite stores integers.")
