"""The gated index: any index of the package behind a candidate store.

A `GatedIndex` pairs an inner index with a `CandidateStore` that holds, at position p,
the id, metadata and access roles of the inner index's row p. Searches take `filter=`
and `roles=`, which the store turns into the inner index's `candidates`.

Everything rests on one invariant: position p of the store and row p of the inner index
are the same document. A misalignment hands one document's roles to another and shifts
every result, so each write checks everything either side will refuse before it touches
the first, and puts the store back when the inner index fails.

Its lock is the native `IndexLock`, offered as `nuvaro_engine._gate_lock.GateLock`: a
change holds it alone from its first check to its last write, a search shares it across
resolving the store's positions and searching the inner index, and a change from inside
any call of the same gated index is refused. It is native so that Ctrl-C cannot leave it
taken: `shared()` and `exclusive()` give an entry whose `__enter__` and `__exit__` are
one native call each, so a `with` statement leaves no interpreter step (where a signal
handler's KeyboardInterrupt is raised) between taking the lock and the block that lets
it go. An entry lets go only on the thread that took it, and an entry dropped without
its `__exit__` lets go too; its waits release the interpreter lock and, on the main
thread, end with nothing taken on Ctrl-C.

Every gated write is both sides or neither. The store's part (rows, metadata, grants,
delete and compaction) runs first inside one SQLite transaction (`gate_batch`), then the
inner index changes, and the transaction commits only after that. Whatever stops the
write before the inner change rolls the store back; the inner indexes refuse before they
change anything. A Ctrl-C that an inner index meets past its commit point is raised
only as the outermost native call returns, in place of its result, and one arriving
later at the first interpreter step after it; so the inner change runs inside a native
call of the gated index's own (`_gate_lock.run_recorded`), which records that the change
returned before its own return: an interruption that finds the record commits the store
and is raised again. Where a Python-level override swallows that moment, add and
delete tell completion from the inner size (and the last ids) matching the store's open
write, for an interruption only; an update cannot be told apart and rolls its metadata
back. Arguments are checked against the inner method's own signature first.

Alignment is checked wherever it can break: the constructor refuses an inner index whose
size or ids differ from the store's, a store that already serves another live gated
index and an inner index that already serves one; a store that serves a live gated index
refuses `add`, `delete` and `compact` outside that index's own write batch; copies and
pickles of either are refused; every search compares the inner index's `size` with the
store's count; `fit` and `add_batch` are not passed on by `__getattr__`; `save` refuses a
misaligned pair before the swap; `load` compares ids (the inner index's own, else the
hybrid's text side's, else its vector side's) or, where no part lists ids, the sizes
alone, plus store positions without gaps.

For type checkers it is generic over its inner index: `search` and `search_raw` carry
one overload per query form of each index kind, `add` and `update` one per kind with that
kind's document arguments, each bound through the type of `self`; the reads that
`__getattr__` forwards are declared under `TYPE_CHECKING` through protocols.
tests/typed_usage/ holds typed scripts that mypy must pass and a script of mistakes.
"""

from __future__ import annotations

import functools
import inspect
import numbers
import sqlite3
import threading
import weakref
from collections import OrderedDict
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Final, Generic, TypeVar, overload

import numpy as np

from nuvaro_engine._persistence import read_config, resolve_directory, write_config
from nuvaro_engine._registry import load_engine_from_directory, refuse_other_index_type
from nuvaro_engine._candidate_store import (
    COLLECTED_REFUSAL,
    CandidateStore,
    change_count,
    gate_batch,
    held_positions,
    seal_batch,
    serve_gate,
)
from nuvaro_engine._gate_door import StoreIds, exact_id, handed_back
from nuvaro_engine._atomic_save import DirectorySave
from nuvaro_engine._gate_lock import GateLock, run_recorded
from nuvaro_engine._exact_types import check_role, entry_type_error, exact_types, text_fault
from nuvaro_engine._position_sets import sorted_membership, sorted_set
from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
from nuvaro_engine.kernels.core import _PreparedCandidates, _read_candidates
from nuvaro_engine.kernels.core import _check_texts, _require_same_length

if TYPE_CHECKING:
    from collections.abc import Iterable, Sequence
    from typing import Protocol, Self, TypeAlias

    import numpy.typing as npt
    from sqlglot import expressions as exp

    from nuvaro_engine._types import SearchResult
    from nuvaro_engine._where_chain import WhereChain
    from nuvaro_engine.indexes._keyword_index import _TextCore
    from nuvaro_engine.indexes._scored_text import _RelevanceCore
    from nuvaro_engine.indexes._shard_flow import _StreamingCore
    from nuvaro_engine.indexes._term_overlap import _HashMatchCore
    from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

    # What `filter=` takes: a SQL WHERE fragment, a filter dictionary, a parsed sqlglot
    # condition or a chain from the store's `where` family.
    _Filter: TypeAlias = str | dict[str, Any] | WhereChain | exp.Expression
    _Positions: TypeAlias = npt.NDArray[np.int64]
    _Vector: TypeAlias = np.ndarray[tuple[int], np.dtype[Any]] | Sequence[float]
    _Matrix: TypeAlias = np.ndarray[tuple[int, int], np.dtype[Any]] | Sequence[Sequence[float]]
    _RawHits: TypeAlias = tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]

    _R = TypeVar("_R", covariant=True)

    # The reads that `__getattr__` passes on to the inner index, one protocol each: a
    # gated index offers such a read exactly when its inner index has it, typed as there.
    class _Has_coreindex(Protocol[_R]):
        @property
        def coreindex(self) -> _R: ...

    class _Has_text_index(Protocol[_R]):
        @property
        def text_index(self) -> _R: ...

    class _Has_vector_index(Protocol[_R]):
        @property
        def vector_index(self) -> _R: ...

    class _Has_text_k(Protocol[_R]):
        @property
        def text_k(self) -> _R: ...

    class _Has_vector_k(Protocol[_R]):
        @property
        def vector_k(self) -> _R: ...

    class _Has_speed_preference(Protocol[_R]):
        @property
        def speed_preference(self) -> _R: ...

    class _Has_expected_recall(Protocol[_R]):
        @property
        def expected_recall(self) -> _R: ...

    class _Has_fit_values(Protocol[_R]):
        @property
        def fit_values(self) -> _R: ...

    class _Has_boundaries(Protocol[_R]):
        @property
        def boundaries(self) -> _R: ...

    class _Has_n_shards(Protocol[_R]):
        @property
        def n_shards(self) -> _R: ...

    class _Has_stopwords_lang(Protocol[_R]):
        @property
        def stopwords_lang(self) -> _R: ...

    class _Has_vocab_size(Protocol[_R]):
        @property
        def vocab_size(self) -> _R: ...

    class _Has_nnz(Protocol[_R]):
        @property
        def nnz(self) -> _R: ...

    class _Has_memory_bytes(Protocol[_R]):
        @property
        def memory_bytes(self) -> _R: ...

__all__ = ["GatedIndex"]

# The inner index's type: a gated index over a hybrid index searches as a hybrid index.
# Covariant, so that a gated `VorlexIndex` is a gated `_VorlexCore` too.
_IndexT = TypeVar("_IndexT", covariant=True)

# The inner indexes, and their parts (a hybrid index's sides), that serve a live gated
# index: id -> that gated index. A live gated index holds every part it has an entry for
# (its `_parts`), and drops the entries of parts it no longer serves before it lets go of
# them (a hybrid index's side put back as a new object), so the id names the same object
# while the entry lives: no freed object leaves an entry behind for a new one at its
# address. Keyed by id, since the native indexes take no weak references.
_SERVED_INNERS: dict[int, weakref.ref[Any]] = {}
_SERVED_LOCK = threading.RLock()  # re-entrant: a weakref callback may run while it is held

_INNER_SERVES_ANOTHER: Final[str] = (
    "This index already serves another GatedIndex (itself, as a side of a hybrid index, or through one of its "
    "sides): a write through one would move its rows away from the other's candidate store. Give each "
    "GatedIndex an index of its own.")

_CHANGED_BEHIND: Final[str] = (
    "The inner index or the candidate store of this GatedIndex was changed outside it, and the two no longer "
    "hold the same documents at the same positions")
_REPAIR: Final[str] = (
    "The index refuses to search or change until they do. Change documents only through GatedIndex.add, update "
    "and delete; to repair, build the pair again (a new index and store filled through GatedIndex.add) or load "
    "it from a save.")

_SEARCHED_DURING_CHANGES: Final[str] = (
    "The inner index changed while it searched, twice in a row (a write made straight to it, on another thread, "
    "outside this GatedIndex), so the rows it searched may not be the ones that the allowed positions named; "
    "nothing was handed back. This search changed nothing: the next one checks the pair again and answers while "
    "the inner index and the candidate store hold the same documents at the same positions. Change documents "
    "only through GatedIndex.add, update and delete.")

_UNREADABLE_RESULT: Final[str] = (
    "A restricted search hands back only documents it can show are allowed, and the inner index's {method}() "
    "returned {said}, so nothing was handed back. The inner index and the candidate store are as they were; "
    "a search answers when the inner index returns hits (lists of SearchResult of str ids) or integer "
    "positions.")

_COLLECTED: Final[str] = COLLECTED_REFUSAL.format(
    kind="GatedIndex", what="the pair",
    why="it no longer owns its inner index and candidate store (another GatedIndex may now serve them)")

_BUILT_ONCE: Final[str] = (
    "This GatedIndex is already built over its inner index and candidate store: a GatedIndex serves one pair "
    "for its whole life. Make a new GatedIndex for another pair.")

_NOT_COPIED: Final[str] = (
    "A GatedIndex cannot be copied or pickled: it owns a live candidate store (a SQLite database) and a lock, "
    "and a copy would be a second owner of its inner index. Save it with save(directory) and open the copy "
    "with GatedIndex.load(directory).")


def _parts_of(inner: Any) -> list[Any]:
    """The inner index and the parts of it that a caller can write to directly: a
    hybrid index's text and vector sides."""
    parts = [inner]
    for name in ("text_index", "vector_index"):
        part = getattr(inner, name, None)
        if part is not None and hasattr(part, "size"):
            parts.append(part)
    return parts


def _serve_both(gate: Any, parts: list[Any], store: CandidateStore, previous: Sequence[Any] = ()) -> None:
    """Records `gate` as the one live gated index of the inner index's `parts` and of
    `store`, or refuses it, and drops its entries for the `previous` parts that are not
    among `parts` (the caller still holds them); `_SERVED_LOCK` is held."""
    for part in parts:
        served = _SERVED_INNERS.get(id(part))
        if served is not None and served() not in (None, gate):
            raise ValueError(_INNER_SERVES_ANOTHER)
    serve_gate(store, gate)
    kept = {id(part) for part in parts}
    for part in previous:
        served = _SERVED_INNERS.get(id(part))
        if id(part) not in kept and served is not None and served() is gate:
            del _SERVED_INNERS[id(part)]
    for part in parts:
        _SERVED_INNERS[id(part)] = weakref.ref(gate, functools.partial(_forget_inner, id(part)))


def _forget_inner(key: int, gone: weakref.ref[Any]) -> None:
    """Drops the entry of a gated index that is gone (unless another took its place)."""
    with _SERVED_LOCK: _forget(key, gone)  # noqa: E701


def _forget(key: int, gone: weakref.ref[Any]) -> None:
    if _SERVED_INNERS.get(key) is gone:
        del _SERVED_INNERS[key]


# What a gated save owns in its directory; anything else found there is carried over.
_SAVED_ENTRIES = ["inner", "filter", "config.json"]

def _document_count(value: Any, texts: bool = False) -> int | None:
    """How many documents an argument describes: one per entry of a list (or an array) of
    texts, one per row of a vector matrix (a single vector is one document); None where
    it cannot tell (a lone string, an object without a length)."""
    if isinstance(value, np.ndarray):
        if value.ndim == 0:
            return None
        return 1 if value.ndim == 1 and not texts else int(value.shape[0])
    if isinstance(value, (str, bytes)) or not hasattr(value, "__len__"):
        return None
    return len(value)


# Parameters of the inner indexes' writes that describe one entry per document, with
# what each entry is called in a message.
_DOCUMENT_PARAMETERS = {"texts": "texts", "corpus": "documents", "vectors": "vectors", "embeddings": "vectors"}
# Those of them that hold texts.
_TEXT_PARAMETERS = frozenset({"texts", "corpus"})


def _checked_inner_call(inner: Any, name: str, ids: list | None, count: int, args: tuple,
                        kwargs: dict) -> Callable[[], Any]:
    """The inner index's write `name` with these arguments, checked before either side
    changes: the arguments must fit the method's own parameters (so that a list of
    metadata never lands in `parallel`, nor vectors in an index that takes none), and
    every argument that describes documents must describe `count` of them (a shorter
    list would leave some ids without their document on one side)."""
    method = getattr(inner, name)
    call_args = args if ids is None else (ids, *args)
    try:
        signature = inspect.signature(method)
    except (TypeError, ValueError):
        signature = None
    if signature is not None:
        try:
            bound = signature.bind(*call_args, **kwargs)
        except TypeError as error:
            raise TypeError(f"{type(inner).__name__}.{name}() does not take these arguments ({error}); pass "
                            "metadata= and roles= by keyword, and only what the inner index takes besides.") from None
        for parameter, value in bound.arguments.items():
            unit = _DOCUMENT_PARAMETERS.get(parameter)
            if parameter in _TEXT_PARAMETERS:
                _check_texts(value, parameter)  # one str or bytes: refused as every index refuses it
            if unit is not None and value is not None:
                described = _document_count(value, parameter in _TEXT_PARAMETERS)
                if described is not None:
                    _require_same_length("ids", count, unit, described)
            elif parameter == "parallel" and isinstance(value, (list, tuple, dict, set, np.ndarray)):
                raise TypeError(f"{type(inner).__name__}.{name}() takes no further documents: its argument "
                                f"'parallel' got a {type(value).__name__}. Pass metadata= and roles= by keyword.")
    # A list of its own for the inner index: what it does to it cannot change the ids
    # that the store writes or a rollback removes.
    if ids is not None:
        call_args = (list(ids), *args)
    return functools.partial(method, *call_args, **kwargs)


def _group_roles(ids: list, roles: list) -> dict[Any, list]:
    """Role -> the ids that carry it, roles in the order first met, ids in the order of
    `ids` (an id once per time its entry names the role).

    Every entry is checked here, before anything is written: an entry that is a str
    (whose characters would become one-letter roles) or cannot be iterated, and a role
    name that is not a str, are refused while nothing has changed yet.
    """
    grouped: dict[Any, list] = {}
    for number, (doc_id, entry) in enumerate(zip(ids, roles)):
        try:
            if isinstance(entry, (str, bytes)):
                raise entry_type_error("list", entry)
            names = list(entry)
        except TypeError as error:
            # Mostly `roles=["main", ...]`, one name per document: say which form is meant.
            raise TypeError(f"{error} (roles[{number}]: each entry of roles is the list of role names of one "
                            "document, e.g. roles=[['main'], ['main', 'staff']])") from None
        for name in names:
            check_role(name)
        for name in names:
            grouped.setdefault(name, []).append(doc_id)
    return grouped


class GatedIndex(Generic[_IndexT]):
    """An index of any kind behind a candidate store, kept aligned row for row."""

    _load_inner = staticmethod(load_engine_from_directory)

    def __init__(self, inner: _IndexT, candidate_store: CandidateStore | None = None) -> None:
        if "_inner" in self.__dict__:
            # Run again, it would leave its first pair registered as served by this index,
            # refusing any later index made where that pair's memory was.
            raise RuntimeError(_BUILT_ONCE)
        store = CandidateStore() if candidate_store is None else candidate_store
        inner_size = _inner_size(inner)
        store_size = store.size
        if inner_size is not None and inner_size != store_size:
            raise ValueError(
                f"The inner index holds {inner_size} documents and the candidate store {store_size}: a "
                "GatedIndex starts from an empty index (adding documents through GatedIndex.add) or from a "
                "saved gated directory (GatedIndex.load).")
        parts = _parts_of(inner)
        # Read before the comparison: a change during it leaves them behind.
        marks = (change_count(store), *map(_change_mark, parts))
        listed = _listed_ids(parts)
        # The same count is not enough: a store holding other ids would hand one
        # document's roles to another.
        problem = _misalignment(inner, store)
        if problem is not None:
            raise ValueError(f"The inner index and the candidate store do not hold the same documents: {problem}.")
        self._inner = inner
        self._filter = store
        self._parts = parts
        self._lock = GateLock()
        # On one line: the lock is let go on the line that took it.
        with _SERVED_LOCK: _serve_both(self, parts, store)  # noqa: E701
        # The change counts of the store and of every part of the inner index, as this
        # index's own last change (or its check) left them.
        self._seen: Any = marks
        # Copies of the id lists of those parts that list their ids, as they were then.
        self._listed: tuple[list | None, ...] = listed
        # The store's ids by position, in memory, for the checks of what a search hands
        # back and of the rows a write touches. Read once the store serves this index:
        # from then on only this index's own writes move its positions. None: built
        # again from the store when next needed.
        self._store_ids: StoreIds | None = StoreIds(store.ids)

    def __reduce_ex__(self, protocol: Any) -> Any:
        # Refused, copy.copy included: a copy would be a second owner of the same store
        # and inner index.
        raise TypeError(_NOT_COPIED)

    def __del__(self) -> None:
        # Reached once the index is unreachable; the collector has by then dropped its
        # entries in the registries. A finaliser that brings it back (a cycle with an
        # object whose __del__ keeps it) must find it refusing: another gated index may
        # serve the same pair by then.
        self._collected = True
        self._seen = None

    # -- alignment ----------------------------------------------------------------

    def _require_alive(self) -> None:
        if self.__dict__.get("_collected"):
            raise RuntimeError(_COLLECTED)

    def _require_aligned(self) -> tuple:
        """Refuses a pair that changed behind this index's back into one that no longer
        holds the same documents at the same positions. Costs one comparison of change
        counts while nothing but this index changed either side; the ids are compared
        (once) only after a change it did not make. Gives the counts it found."""
        parts = self._parts
        if len(parts) == 1:
            marks: tuple = (change_count(self._filter), _change_mark(parts[0]))
        else:
            marks = (change_count(self._filter), *map(_change_mark, parts))
        if marks != self._seen:
            return self._realign()
        return marks

    def _realign(self) -> tuple:
        self._require_alive()
        inner = self._inner
        store = self._filter
        parts = _parts_of(inner)  # a hybrid index's sides may have been made anew
        marks = (change_count(store), *map(_change_mark, parts))
        listed = _listed_ids(parts)
        problem = _misalignment(inner, store)
        if problem is not None:
            raise RuntimeError(f"{_CHANGED_BEHIND} ({problem}). {_REPAIR}")
        if parts != self._parts:
            # The parts left behind are held until their entries are gone.
            with _SERVED_LOCK: _serve_both(self, parts, store, self._parts)  # noqa: E701
            self._parts = parts
        self._listed = listed
        self._seen = marks
        return marks

    def _inner_marks(self) -> tuple:
        return tuple(map(_change_mark, self._parts))

    def _held_store_ids(self) -> StoreIds:
        """The store's ids in memory, built again from the store if a write left them
        in doubt. Only with the lock held and no write of this index under way."""
        store_ids = self._store_ids
        if store_ids is None:
            store_ids = self._store_ids = StoreIds(self._filter.ids)
        return store_ids

    def _require_rows_hold(self, ids: list) -> None:
        """Before a write touches the rows of `ids`: wherever the inner index (or a side
        of it) lists its ids, the row at each id's store position must hold that id.
        A list relabelled or reordered in place moves no change count, and a write
        through it would change other documents on one side than on the other."""
        listed = [part_ids for part in self._parts if type(part_ids := getattr(part, "ids", None)) is list]
        if not listed or not ids:
            return
        positions = self._held_store_ids().positions(ids).tolist()
        for part_ids in listed:
            for position, doc_id in zip(positions, ids):
                held = part_ids[position] if 0 <= position < len(part_ids) else None
                if position < 0 or exact_id(held) != exact_id(doc_id):
                    raise RuntimeError(
                        f"{_CHANGED_BEHIND} (the store holds {doc_id!r} at position {position} and the inner "
                        f"index {held!r} there). {_REPAIR}")

    def _require_lists_kept(self) -> None:
        """Before any write reaches the inner index: every id list of it (or of a side of
        it) must be as this index last saw it aligned with the store. `_require_rows_hold`
        sees only the rows a write names; a list reordered or relabelled anywhere else
        still leads a write astray (an index that finds an id's row through a list holding
        that id twice, or, in an index class of the caller's, maps its ids from the list),
        leaving rows that a restricted search would take for documents the store grants
        to other roles. The comparison is one pass of pointer comparisons (the copies share
        the lists' id objects): under 1 ms a list at a million documents."""
        for part, kept in zip(self._parts, self._listed):
            part_ids = getattr(part, "ids", None)
            if kept is None or (type(part_ids) is list and part_ids == kept):
                continue
            listed = list(part_ids) if isinstance(part_ids, list) else []
            raise RuntimeError(f"{_CHANGED_BEHIND} ({_different_ids(listed, kept)}). {_REPAIR}")

    def _adopt(self, store_mark: int, before: tuple, after: tuple) -> None:
        """Remembers the counts that this index's own change left, where every part of
        the inner index changed once at most in it (a change made beside it, from
        caller code the inner index ran, would move a count further: the counts are
        then left behind, and the next call compares ids)."""
        if all(map(_changed_once_at_most, before, after)):
            # The copies first: an interruption between the two leaves the counts behind,
            # so the next call compares the ids and takes both again.
            self._listed = tuple(map(_kept_after_write, self._parts, self._listed))
            self._seen = (store_mark, *after)

    def _adopt_store(self) -> None:
        """Remembers the store's count after a change of the store alone."""
        seen = self._seen
        if seen is not None:
            self._seen = (change_count(self._filter), *seen[1:])

    # -- writes -------------------------------------------------------------------

    # `add` and `update` take the inner index's own document arguments after the ids, so
    # their types follow its kind as `search`'s do: one overload per kind, its arguments as
    # that kind declares them, with `metadata` and `roles` by keyword only.
    @overload
    def add(self: GatedIndex[_NuvaroCore], ids: list[str], vectors: npt.ArrayLike, parallel: bool = False, *,
            metadata: list[dict[str, Any]] | None = None, roles: list[list[str]] | None = None) -> None: ...
    @overload
    def add(self: GatedIndex[_RelevanceCore | _TextCore | _HashMatchCore], ids: list[str], texts: list[str],
            parallel: bool = False, *, metadata: list[dict[str, Any]] | None = None,
            roles: list[list[str]] | None = None) -> None: ...
    @overload
    def add(self: GatedIndex[_VorlexCore], ids: list[str], texts: Iterable[str] | None = None,
            vectors: npt.ArrayLike | None = None, parallel: bool = False, *,
            metadata: list[dict[str, Any]] | None = None, roles: list[list[str]] | None = None) -> None: ...
    @overload
    def add(self: GatedIndex[_StreamingCore], ids: list[str], corpus: list[str], vectors: npt.ArrayLike,
            parallel: bool = False, *, metadata: list[dict[str, Any]] | None = None,
            roles: list[list[str]] | None = None) -> None: ...
    @exact_types
    def add(self, ids: list[str], *args: Any, metadata: list[dict[str, Any]] | None = None,
            roles: list[list[str]] | None = None, **kwargs: Any) -> None:
        """Adds documents to the store and to the inner index, at the next rows.

        `metadata` holds one dictionary per id and `roles` one collection of role names
        per id; every other argument goes to the inner index's `add` (after the ids) or,
        for an inner index without `add`, to its `add_batch`. All or nothing: the
        store's rows and grants are committed only once the inner index holds the
        documents.
        """
        ids = list(ids)
        if metadata is not None and len(metadata) != len(ids):
            raise ValueError(f"metadata length {len(metadata)} != ids length {len(ids)}")
        if roles is not None and len(roles) != len(ids):
            raise ValueError(f"roles length {len(roles)} != ids length {len(ids)}")
        grouped = _group_roles(ids, roles) if roles is not None else {}
        inner = self._inner
        store = self._filter
        with self._lock.exclusive():
            self._require_aligned()
            self._require_lists_kept()
            if hasattr(inner, "add"):
                inner_add = _checked_inner_call(inner, "add", ids, len(ids), args, kwargs)
            elif hasattr(inner, "add_batch"):
                inner_add = _checked_inner_call(inner, "add_batch", None, len(ids), args, kwargs)
            else:
                raise TypeError(f"{type(inner).__name__} has no add() or add_batch().")

            def register() -> None:
                store.add(ids, metadata)
                for role, role_ids in grouped.items():
                    store.grant(role_ids, [role])

            def added() -> bool:
                return _holds_store_documents(inner, store, tail=ids)

            self._move_both(register, inner_add, added, ids, adding=True)

    # The streaming index replaces no documents: no overload takes it.
    @overload
    def update(self: GatedIndex[_NuvaroCore], ids: list[str], vectors: npt.ArrayLike, *,
               metadata: list[dict[str, Any]] | None = None) -> None: ...
    @overload
    def update(self: GatedIndex[_RelevanceCore | _TextCore | _HashMatchCore], ids: list[str], texts: list[str], *,
               metadata: list[dict[str, Any]] | None = None) -> None: ...
    @overload
    def update(self: GatedIndex[_VorlexCore], ids: list[str], texts: Iterable[str] | None = None,
               vectors: npt.ArrayLike | None = None, *, metadata: list[dict[str, Any]] | None = None) -> None: ...
    @overload
    def update(self: GatedIndex[_NuvaroCore | _RelevanceCore | _TextCore | _HashMatchCore | _VorlexCore],
               ids: list[str], *, metadata: list[dict[str, Any]] | None = None) -> None: ...
    @exact_types
    def update(self, ids: list[str], *args: Any, metadata: list[dict[str, Any]] | None = None, **kwargs: Any) -> None:
        """Replaces documents in the inner index in place and patches their metadata,
        both or neither."""
        ids = list(ids)
        if metadata is not None and len(metadata) != len(ids):
            raise ValueError(f"metadata length {len(metadata)} != ids length {len(ids)}")
        inner = self._inner
        if not hasattr(inner, "update"):
            raise NotImplementedError(f"{type(inner).__name__} does not support update().")
        store = self._filter
        with self._lock.exclusive():
            self._require_aligned()
            if not (args or kwargs):
                if metadata is not None:
                    store.update(ids, metadata)
                    self._adopt_store()
                return
            inner_update = _checked_inner_call(inner, "update", ids, len(ids), args, kwargs)
            self._require_registered(ids, inner_update)
            self._require_rows_hold(ids)
            self._require_lists_kept()

            def patch() -> None:
                if metadata is not None:
                    store.update(ids, metadata)

            # Rows do not move: nothing tells a replacement that finished from one that
            # did not, other than its own return.
            self._change_both(patch, inner_update, lambda: False)

    @exact_types
    def update_metadata(self, ids: list[str], metadata: list[dict[str, Any]]) -> None:
        """Patches the metadata of documents; the inner index is not touched."""
        if len(metadata) != len(ids):
            raise ValueError(f"metadata length {len(metadata)} != ids length {len(ids)}")
        with self._lock.exclusive():
            self._require_aligned()
            self._filter.update(ids, metadata)
            self._adopt_store()

    @exact_types
    def grant(self, ids: list[str], roles: list[str]) -> None:
        """Grants every role on every document."""
        with self._lock.exclusive():
            self._require_aligned()
            self._filter.grant(ids, roles)
            self._adopt_store()

    @exact_types
    def revoke(self, ids: list[str], roles: list[str]) -> None:
        """Withdraws every role from every document."""
        with self._lock.exclusive():
            self._require_aligned()
            self._filter.revoke(ids, roles)
            self._adopt_store()

    @exact_types
    def delete(self, ids: list[str]) -> None:
        """Deletes documents from the inner index and the store, which closes its gaps
        the way the inner index moves its rows; both or neither."""
        inner = self._inner
        if not hasattr(inner, "delete"):
            raise NotImplementedError(f"{type(inner).__name__} does not support delete().")
        ids = list(ids)
        store = self._filter
        with self._lock.exclusive():
            self._require_aligned()
            inner_delete = functools.partial(inner.delete, list(ids))
            self._require_registered(ids, inner_delete)
            self._require_rows_hold(ids)
            self._require_lists_kept()

            def remove() -> None:
                store.delete(ids)
                store.compact()

            self._move_both(remove, inner_delete, lambda: _holds_store_documents(inner, store), ids, adding=False)

    def _move_both(self, store_part: Callable[[], None], inner_part: Callable[[], Any],
                   inner_finished: Callable[[], bool], ids: list, *, adding: bool) -> None:
        """`_change_both` for a write that moves positions (an add, a delete), with the
        store's ids in memory following what it committed."""
        store_ids = self._store_ids
        # Dropped before the commit: an interruption on any line from here on leaves
        # None (built again from the store when next needed), never the map of before.
        self._store_ids = None
        try:
            self._change_both(store_part, inner_part, inner_finished)
        except BaseException:
            # Committed or not (an interruption can land on either side of the commit),
            # as the store tells by the first id; an add whose first id was held
            # already was refused.
            if store_ids is not None:
                if ids and not (adding and store_ids.position(ids[0]) >= 0):
                    if (held_positions(self._filter, ids[:1])[0] >= 0) == adding:
                        store_ids.added(ids) if adding else store_ids.deleted(ids)
                self._store_ids = store_ids
            raise
        if store_ids is not None:
            store_ids.added(ids) if adding else store_ids.deleted(ids)
            self._store_ids = store_ids

    def _change_both(self, store_part: Callable[[], None], inner_part: Callable[[], Any],
                     inner_finished: Callable[[], bool]) -> None:
        """Runs the store's part of a write, then the inner index's, as one change.

        The store's part runs inside one SQLite transaction, committed only once the
        inner index has changed: whatever stops the write before that (a refusal, a
        failure, an interruption) rolls the store back, while the inner index refuses
        before it changes anything. An interruption that arrives once the inner change
        is done (one the inner index met past its commit point is raised as
        `run_recorded` returns, one arriving later at the next interpreter step) finds
        it recorded, or the inner index holding the store's documents, and commits the
        store before it is raised again.
        """
        store = self._filter
        with gate_batch(store) as batch:
            store_part()
            # The store's part is done: a store write from here on could only come from
            # caller code that the inner index runs (vectors with __array__), and is
            # refused.
            seal_batch(batch)
            before = self._inner_marks()
            done = [False]
            try:
                # Recorded by native code before its return, where a Ctrl-C that the
                # inner index met past its commit point is raised.
                run_recorded(inner_part, done)
                after = self._inner_marks()
                batch.commit()
                store_mark = change_count(store)
            except BaseException as stopped:
                # Only an interruption can arrive after the inner change is done; an
                # ordinary exception is the inner index's own refusal or failure.
                if done[0] or (not isinstance(stopped, Exception) and inner_finished()):
                    batch.commit()
                raise
        self._adopt(store_mark, before, after)

    def _require_registered(self, ids: list, inner_change: Callable[[], Any]) -> None:
        """Before the inner index changes: the store must hold every id, or the change
        would land on one side only (the inner index moving its rows and the store then
        refusing the ids).

        Where the inner index would refuse the ids too, its own error is the one raised:
        it refuses before it changes anything. Where it cannot tell (no id list) or holds
        them, the store's refusal is raised, naming the ids this index lacks (the store's
        own words speak of its filter), and the inner index is left alone.
        """
        try:
            # `grant` with no roles is the store's own id check and writes nothing.
            self._filter.grant(ids, [])
            return
        except (ValueError, TypeError) as error:
            inner_ids = getattr(self._inner, "ids", None)
            if isinstance(inner_ids, list) and not _all_listed(ids, inner_ids):
                inner_change()
            if type(error) is not ValueError or any(type(doc_id) is str and text_fault(doc_id) for doc_id in ids):
                raise
            missing = [doc_id for doc_id, position in zip(ids, held_positions(self._filter, ids)) if position < 0]
            if not missing:
                raise
            raise ValueError(f"IDs not in this index: {missing!r}; add() them before they are updated or "
                             "deleted.") from None

    # -- reads --------------------------------------------------------------------

    @overload
    def candidates(self, filter: None = None, roles: None = None) -> None: ...
    @overload
    def candidates(self, filter: _Filter, roles: list[str] | None = None) -> _Positions: ...
    @overload
    def candidates(self, filter: _Filter | None, roles: list[str]) -> _Positions: ...
    @overload
    def candidates(self, filter: _Filter | None = None, *, roles: list[str]) -> _Positions: ...
    @overload
    def candidates(self, filter: _Filter | None = None, roles: list[str] | None = None) -> _Positions | None: ...
    @exact_types
    def candidates(self, filter: Any = None, roles: list[str] | None = None) -> _Positions | None:
        """The positions that `filter` and `roles` allow, or None when both are None."""
        self._require_alive()
        if filter is None and roles is None:
            return None
        lock = self._lock
        if lock.held():
            # This thread already holds the lock (a search of this index resolving its
            # candidates): no change can run until it lets go.
            return self._filter.positions(filter, roles)
        with lock.shared():
            return self._filter.positions(filter, roles)

    def _resolve_candidates(self, filter: Any, roles: list[str] | None, candidates: Any) -> _Positions | None:
        """The one candidate set of a search: the store's answer, intersected with the
        caller's own positions when both are given; None when nothing restricts it."""
        allowed: _Positions | None = self.candidates(filter, roles)
        if candidates is None:
            return allowed
        # Read as every index reads its candidates, one set for every query.
        explicit = np.asarray(_read_candidates(candidates), dtype=np.int64)
        if allowed is None:
            return explicit
        explicit = sorted_set(explicit)
        return explicit[sorted_membership(explicit, allowed)]

    # `search` and `search_raw` take the inner index's own arguments and return its own
    # result, so their types follow its kind: one overload per query form of each kind, as
    # that kind declares it, with `filter`, `roles` and `candidates` by keyword only (the
    # gated index passes its own `candidates` to the inner index by keyword).
    @overload
    def search(self: GatedIndex[_NuvaroCore], query: _Matrix, k: int, parallel: bool = False,
               batch_size: int | None = None, *, filter: _Filter | None = None,
               roles: list[str] | None = None, candidates: npt.ArrayLike | None = None
               ) -> list[SearchResult] | list[list[SearchResult]]: ...  # one row: one hit list
    @overload
    def search(self: GatedIndex[_NuvaroCore], query: _Vector, k: int, parallel: bool = False,
               batch_size: int | None = None, *, filter: _Filter | None = None,
               roles: list[str] | None = None, candidates: npt.ArrayLike | None = None
               ) -> list[SearchResult]: ...
    @overload
    def search(self: GatedIndex[_NuvaroCore], query: npt.ArrayLike, k: int, parallel: bool = False,
               batch_size: int | None = None, *, filter: _Filter | None = None,
               roles: list[str] | None = None, candidates: npt.ArrayLike | None = None
               ) -> list[SearchResult] | list[list[SearchResult]]: ...
    @overload
    def search(self: GatedIndex[_RelevanceCore | _HashMatchCore], query: str, k: int, parallel: bool = ...,
               batch_size: int | None = None, *, filter: _Filter | None = None,
               roles: list[str] | None = None, candidates: npt.ArrayLike | None = None
               ) -> list[SearchResult]: ...
    @overload
    def search(self: GatedIndex[_RelevanceCore | _HashMatchCore], query: list[str] | tuple[str, ...], k: int,
               parallel: bool = ..., batch_size: int | None = None, *, filter: _Filter | None = None,
               roles: list[str] | None = None, candidates: npt.ArrayLike | None = None
               ) -> list[list[SearchResult]]: ...
    @overload
    def search(self: GatedIndex[_RelevanceCore | _HashMatchCore], query: str | Sequence[str], k: int,
               parallel: bool = ..., batch_size: int | None = None, *, filter: _Filter | None = None,
               roles: list[str] | None = None, candidates: npt.ArrayLike | None = None
               ) -> list[SearchResult] | list[list[SearchResult]]: ...
    @overload
    def search(self: GatedIndex[_TextCore], query: str, k: int, parallel: bool = True, *,
               filter: _Filter | None = None, roles: list[str] | None = None,
               candidates: npt.ArrayLike | None = None) -> list[SearchResult]: ...
    @overload
    def search(self: GatedIndex[_VorlexCore], query_text: str, query_vector: _Vector | None = None,
               k: int | None = None, parallel: bool = False, batch_size: int | None = None, *,
               filter: _Filter | None = None, roles: list[str] | None = None,
               candidates: npt.ArrayLike | None = None) -> list[SearchResult]: ...
    @overload
    def search(self: GatedIndex[_VorlexCore], query_text: list[str], query_vector: _Matrix | None = None,
               k: int | None = None, parallel: bool = False, batch_size: int | None = None, *,
               filter: _Filter | None = None, roles: list[str] | None = None,
               candidates: npt.ArrayLike | None = None) -> list[list[SearchResult]]: ...
    @overload
    def search(self: GatedIndex[_VorlexCore], query_text: None = None, query_vector: _Matrix = ...,
               k: int | None = None, parallel: bool = False, batch_size: int | None = None, *,
               filter: _Filter | None = None, roles: list[str] | None = None,
               candidates: npt.ArrayLike | None = None
               ) -> list[SearchResult] | list[list[SearchResult]]: ...  # one row: one hit list
    @overload
    def search(self: GatedIndex[_VorlexCore], query_text: None = None, query_vector: _Vector = ...,
               k: int | None = None, parallel: bool = False, batch_size: int | None = None, *,
               filter: _Filter | None = None, roles: list[str] | None = None,
               candidates: npt.ArrayLike | None = None) -> list[SearchResult]: ...
    @overload
    def search(self: GatedIndex[_VorlexCore], query_text: str | Sequence[str] | None = None,
               query_vector: npt.ArrayLike | None = None, k: int | None = None, parallel: bool = False,
               batch_size: int | None = None, *, filter: _Filter | None = None,
               roles: list[str] | None = None, candidates: npt.ArrayLike | None = None
               ) -> list[SearchResult] | list[list[SearchResult]]: ...
    @overload
    def search(self: GatedIndex[_StreamingCore], query_text: str | Sequence[str], query_vector: npt.ArrayLike,
               k: int | None = None, parallel: bool = False, batch_size: int | None = None, *,
               filter: _Filter | None = None, roles: list[str] | None = None,
               candidates: npt.ArrayLike | None = None) -> _RawHits: ...
    @exact_types
    def search(self, *args: Any, filter: Any = None, roles: list[str] | None = None, candidates: Any = None,
               **kwargs: Any) -> Any:
        """The inner index's `search`, restricted to what `filter`, `roles` and
        `candidates` allow; its result comes back unchanged."""
        return self._restricted("search", args, filter, roles, candidates, kwargs)

    # The vector index takes `candidates` before `parallel`: what follows `k` goes by keyword.
    @overload
    def search_raw(self: GatedIndex[_NuvaroCore], vectors: npt.ArrayLike, k: int, *, parallel: bool = False,
                   n_candidates: int | None = None, filter: _Filter | None = None,
                   roles: list[str] | None = None, candidates: npt.ArrayLike | None = None) -> _RawHits: ...
    @overload
    def search_raw(self: GatedIndex[_RelevanceCore | _TextCore | _HashMatchCore], queries: Sequence[str], k: int,
                   parallel: bool = ..., *, filter: _Filter | None = None, roles: list[str] | None = None,
                   candidates: npt.ArrayLike | None = None) -> _RawHits: ...
    @exact_types
    def search_raw(self, *args: Any, filter: Any = None, roles: list[str] | None = None, candidates: Any = None,
                   **kwargs: Any) -> Any:
        """The inner index's `search_raw`, restricted as `search` is."""
        return self._restricted("search_raw", args, filter, roles, candidates, kwargs)

    def _restricted(self, method: str, args: tuple, filter: Any, roles: list[str] | None, candidates: Any,
                    kwargs: dict) -> Any:
        for attempt in range(2):
            # Held across resolving, searching and checking: a delete in between would
            # renumber the rows that the resolved positions name.
            with self._lock.shared() as nested:
                marks: Any = None
                if not nested:
                    # Positions name rows only while both sides hold the same documents (a
                    # change from inside a change of this index sees them differ, briefly).
                    marks = self._require_aligned()
                allowed = self._resolve_candidates(filter, roles, candidates)
                if allowed is None:
                    return getattr(self._inner, method)(*args, **kwargs)
                passed: Any = allowed
                if candidates is None and _is_frozen(allowed):
                    # The store hands out one array per answer: its check and its mask are
                    # made once, for every search that it restricts (and every check of
                    # what such a search hands back).
                    sets = self.__dict__.get("_prepared_sets") or self.__dict__.setdefault(
                        "_prepared_sets", _PreparedSets())
                    prepared = sets.prepared(allowed)
                    if isinstance(self._inner, _NuvaroCore):
                        passed = prepared
                else:
                    if filter is None and roles is None:
                        allowed = sorted_set(allowed)  # the caller's positions, in any order
                        # A position past the last row names no document (the kernels ignore
                        # it); kept, it would size the check's mask by the caller's number.
                        rows = _inner_size(self._inner)
                        if rows is None and not nested:
                            rows = len(self._held_store_ids())
                        if rows is not None:
                            allowed = allowed[np.searchsorted(allowed, 0):np.searchsorted(allowed, rows)]
                    prepared = _PreparedCandidates(allowed)
                kwargs["candidates"] = passed
                result = getattr(self._inner, method)(*args, **kwargs)
                if marks is not None and self._inner_marks() != marks[1:]:
                    # The inner index changed while it searched (a write straight to it on
                    # another thread): its rows may not be the ones the positions named.
                    # Once more from the start, where such a change is checked for.
                    if attempt == 0:
                        continue
                    raise RuntimeError(_SEARCHED_DURING_CHANGES)
                # The last door: whatever the inner index did with its candidates, only
                # documents that this call allows leave it, as the door read them.
                if nested:
                    handed, problem = handed_back(result, allowed, prepared, None,
                                                  functools.partial(held_positions, self._filter))
                else:
                    handed, problem = handed_back(result, allowed, prepared, self._held_store_ids(), None)
                if problem is not None:
                    if problem.unreadable:
                        raise RuntimeError(_UNREADABLE_RESULT.format(method=method, said=problem.said))
                    raise RuntimeError(f"{_CHANGED_BEHIND} ({problem.said}). {_REPAIR}")
                return handed
        raise AssertionError("unreachable")  # pragma: no cover

    # -- persistence --------------------------------------------------------------

    @exact_types
    def save(self, directory: str, base_dir: Any = None) -> None:
        """Saves the inner index (`inner/`), the store (`filter/`) and `config.json`
        into one directory, swapped in whole: a save that fails or is killed part-way
        leaves the old directory as it was."""
        self._require_alive()
        target = resolve_directory(directory, base_dir)
        with self._lock.shared():
            problem = _misalignment(self._inner, self._filter)
            if problem is not None:
                # A directory that its own load would refuse must never replace one that loads.
                raise ValueError(f"Refusing to save a misaligned index to {directory!r}: {problem}.")
            config = {"index_type": "filtered", "inner_index_type": getattr(self._inner, "index_type", None)}
            # The inner index's and the store's own saves see that they write inside
            # this save's temporary directory and write there in place.
            with DirectorySave(str(target), list(_SAVED_ENTRIES)) as saving:
                written = saving.path
                inner: Any = self._inner  # any index whose own save writes a directory
                inner.save(str(written / "inner"))
                self._filter.save(str(written / "filter"))
                write_config(written / "config.json", config)

    @classmethod
    @exact_types
    def load(cls, directory: str, base_dir: Any = None) -> Self:
        """Reopens a saved pair; refuses one whose two halves disagree."""
        path = resolve_directory(directory, base_dir)
        try:
            config = read_config(path / "config.json")
            held = config.get("index_type") if isinstance(config, dict) else None
            if held != "filtered":
                raise ValueError(f"Corrupted index at '{directory}': its config.json says index_type {held!r}, "
                                 "not 'filtered'.")
            inner = cls._load_inner(str(path / "inner"))
        except Exception as error:
            refuse_other_index_type(directory, base_dir, "filtered", cls, error)
            raise
        try:
            store = CandidateStore.load(str(path / "filter"))
        except (OSError, ValueError, sqlite3.Error) as error:
            raise ValueError(f"Corrupted index at '{directory}': its candidate store (filter/) cannot be "
                             f"opened: {error}") from None
        problem = _misalignment(inner, store)
        if problem is not None:
            raise ValueError(f"Corrupted index at '{directory}': {problem}. Refusing to load a misaligned index.")
        return cls(inner, store)

    # -- properties ---------------------------------------------------------------

    @property
    def inner(self) -> _IndexT:
        """The inner index itself."""
        self._require_alive()
        return self._inner

    @property
    def candidate_store(self) -> CandidateStore:
        """The candidate store itself."""
        self._require_alive()
        return self._filter

    @property
    def index_type(self) -> str:
        """Always "filtered"."""
        return "filtered"

    @property
    def size(self) -> int:
        """The number of documents the store holds."""
        self._require_alive()
        with self._lock.shared():
            value = self._filter.size
        if value is None:
            return value
        if not isinstance(value, numbers.Number):
            raise entry_type_error("int", value)
        return int(value)  # type: ignore[call-overload]

    @property
    def is_trained(self) -> bool:
        """The inner index's `is_trained`; for an inner index without one, whether the
        store holds any document."""
        self._require_alive()
        with self._lock.shared():
            size = self._filter.size
            if hasattr(self._inner, "is_trained"):
                return bool(self._inner.is_trained)
        return size > 0

    @property
    def ids(self) -> list[str]:
        """The document ids, in position order."""
        self._require_alive()
        with self._lock.shared():
            value = self._filter.ids
        if value is not None and type(value) is not list:
            raise entry_type_error("list", value)
        return value

    if TYPE_CHECKING:
        # Type checkers see the reads that `__getattr__` passes on, each where the inner
        # index has it, in place of the catch-all: a misspelt name, or a read that the
        # inner index lacks, is an error before the program runs.
        @property
        def coreindex(self: GatedIndex[_Has_coreindex[_R]]) -> _R: ...
        @property
        def text_index(self: GatedIndex[_Has_text_index[_R]]) -> _R: ...
        @property
        def vector_index(self: GatedIndex[_Has_vector_index[_R]]) -> _R: ...
        @property
        def text_k(self: GatedIndex[_Has_text_k[_R]]) -> _R: ...
        @property
        def vector_k(self: GatedIndex[_Has_vector_k[_R]]) -> _R: ...
        @property
        def speed_preference(self: GatedIndex[_Has_speed_preference[_R]]) -> _R: ...
        @property
        def expected_recall(self: GatedIndex[_Has_expected_recall[_R]]) -> _R: ...
        @property
        def fit_values(self: GatedIndex[_Has_fit_values[_R]]) -> _R: ...
        @property
        def boundaries(self: GatedIndex[_Has_boundaries[_R]]) -> _R: ...
        @property
        def n_shards(self: GatedIndex[_Has_n_shards[_R]]) -> _R: ...
        @property
        def stopwords_lang(self: GatedIndex[_Has_stopwords_lang[_R]]) -> _R: ...
        @property
        def vocab_size(self: GatedIndex[_Has_vocab_size[_R]]) -> _R: ...
        @property
        def nnz(self: GatedIndex[_Has_nnz[_R]]) -> _R: ...
        @property
        def memory_bytes(self: GatedIndex[_Has_memory_bytes[_R]]) -> _R: ...
    else:
        def __getattr__(self, name: str) -> Any:
            # Only reached for names the object and its class lack. Private names never go
            # to the inner index (nor loop here while `_inner` is not yet set).
            if name.startswith("_"):
                raise AttributeError(name)
            self._require_alive()
            if name in _CHANGES_OF_THE_INNER_INDEX:
                # Reads pass through; a change of the inner index alone would move its rows
                # away from the store's positions.
                raise AttributeError(
                    f"GatedIndex does not pass {name}() on to its inner index: it would change the inner index "
                    "without the candidate store. Add, replace and remove documents with GatedIndex.add, update "
                    "and delete.")
            return getattr(self._inner, name)

    def __repr__(self) -> str:
        return f"GatedIndex({self._inner!r}, size={self.size})"


def _is_frozen(positions: Any) -> bool:
    """Whether `positions` is an array over an immutable `bytes` buffer, as the store
    hands out: its identity then names its contents for as long as it lives."""
    return type(positions) is np.ndarray and type(positions.base) is bytes and not positions.flags.writeable


class _PreparedSets:
    """The prepared forms of the store's latest answers, by the identity of the answer.
    An entry holds its answer, so that identity can not pass to another array while the
    entry is kept; the oldest go first."""

    _KEPT: Final = 8

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._sets: OrderedDict[int, tuple[np.ndarray, _PreparedCandidates]] = OrderedDict()

    def prepared(self, answer: np.ndarray) -> _PreparedCandidates:
        # Each `with` on one line: the lock is let go on the line that took it, so no
        # interruption can land between the end of the block and the release.
        with self._lock: found = self._held(answer)  # noqa: E701
        if found is not None:
            return found
        made = _PreparedCandidates(answer)  # one pass over the set, outside the lock
        with self._lock: self._keep(answer, made)  # noqa: E701
        return made

    def _held(self, answer: np.ndarray) -> _PreparedCandidates | None:
        key = id(answer)
        entry = self._sets.get(key)
        if entry is not None and entry[0] is answer:
            self._sets.move_to_end(key)
            return entry[1]
        return None

    def _keep(self, answer: np.ndarray, made: _PreparedCandidates) -> None:
        key = id(answer)
        self._sets[key] = (answer, made)
        self._sets.move_to_end(key)
        while len(self._sets) > self._KEPT:
            self._sets.popitem(last=False)


def _all_listed(ids: list, listed: list) -> bool:
    """Whether every id is in `listed`; an id that cannot be hashed is in no list of
    str ids."""
    members = set(listed)
    for doc_id in ids:
        try:
            if doc_id not in members:
                return False
        except TypeError:
            return False
    return True


# The inner indexes' own writes that the gated index does not offer under their name.
_CHANGES_OF_THE_INNER_INDEX = frozenset({"fit", "add_batch"})


def _inner_size(inner: Any) -> int | None:
    """The inner index's document count where it tells it as an int, else None."""
    size = getattr(inner, "size", None)
    if type(size) is int:
        return size
    ids = getattr(inner, "ids", None)
    return len(ids) if type(ids) is list else None


def _holds_store_documents(inner: Any, store: CandidateStore, tail: list | None = None) -> bool:
    """Whether the inner index holds as many documents as the store's open write has,
    ending with `tail` where it lists its ids: how an inner write that was stopped
    after it finished is told from one stopped before it changed anything."""
    size = _inner_size(inner)
    if size is None or size != store.size:
        return False
    if tail:
        ids = getattr(inner, "ids", None)
        if type(ids) is list and ids[len(ids) - len(tail):] != tail:
            return False
    return True


def _listed_ids(parts: list) -> tuple[list | None, ...]:
    """A copy of the id list of each part that lists its ids (None for one that does
    not): what `_require_lists_kept` compares the lists with."""
    return tuple(list(ids) if type(ids := getattr(part, "ids", None)) is list else None for part in parts)


def _kept_after_write(part: Any, kept: list | None) -> list | None:
    """The copy of `part`'s id list after this index's own write: an add only appends
    (the rows before it were compared before the write), so the copy takes the new tail
    instead of being made again (8 ms at a million documents); a list of the same length
    is kept as it was compared; a shorter one (a delete) is copied anew."""
    ids = getattr(part, "ids", None)
    if type(ids) is not list:
        return None
    if kept is not None and len(ids) >= len(kept):
        kept.extend(ids[len(kept):])
        return kept
    return list(ids)


def _change_mark(part: Any) -> Any:
    """What tells whether a part of the inner index changed: its change count, or, for
    an index that keeps none (the streaming index, an index class of the caller's), its
    size."""
    changes = getattr(part, "_changes", None)
    return changes if type(changes) is int else ("size", _inner_size(part))


def _changed_once_at_most(before: Any, after: Any) -> bool:
    """Whether a part's change count moved by one change at most (each change moves it
    by two: as it begins and as it ends); a part without a count is taken as it is."""
    if type(before) is not int or type(after) is not int:
        return type(before) is not int and type(after) is not int
    return 0 <= after - before <= 2


def _different_ids(inner_ids: list, store_ids: list) -> str:
    """Says how two id lists differ: their lengths and the first position where they
    part."""
    position = next((p for p, (a, b) in enumerate(zip(inner_ids, store_ids)) if a != b),
                    min(len(inner_ids), len(store_ids)))
    inner_held = repr(inner_ids[position]) if position < len(inner_ids) else "nothing"
    store_held = repr(store_ids[position]) if position < len(store_ids) else "nothing"
    return (f"the inner index and the candidate store hold different ids ({len(inner_ids)} vs {len(store_ids)}): "
            f"position {position} holds {inner_held} in the inner index and {store_held} in the store")


def _misalignment(inner: Any, store: CandidateStore) -> str | None:
    """What keeps the two halves from holding the same documents at the same
    positions, or None: the same ids in the same order wherever the inner index or one
    of its sides lists them, the same count for every kind and side, store positions
    without gaps."""
    store_size = store.size
    store_ids: list | None = None
    for part in _parts_of(inner):
        part_ids = getattr(part, "ids", None)
        if part_ids:
            if store_ids is None:
                store_ids = store.ids
            listed = list(part_ids)
            if listed != store_ids:
                return _different_ids(listed, store_ids)
        part_size = getattr(part, "size", None)
        if part_size is not None and part_size != store_size:
            return (f"the inner index and the candidate store hold different numbers of documents ({part_size} vs "
                    f"{store_size})")
    positions = store.positions()
    if len(positions) and positions[-1] != len(positions) - 1:
        return "the candidate store's positions have gaps"
    return None
