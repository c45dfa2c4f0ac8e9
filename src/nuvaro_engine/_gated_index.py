"""The gated index: any index of the package behind a candidate store.

A `GatedIndex` pairs an inner index with a `CandidateStore` that holds, at position p,
the id, metadata and access roles of the inner index's row p. Searches take `filter=`
and `roles=`, which the store turns into the inner index's `candidates`.

Everything rests on one invariant: position p of the store and row p of the inner index
are the same document. A misalignment hands one document's roles to another and shifts
every result, so each write checks everything either side will refuse before it touches
the first, and puts the store back when the inner index fails.
"""

from __future__ import annotations

import numbers
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

import numpy as np

from nuvaro_engine._persistence import read_config, resolve_directory, write_config
from nuvaro_engine._registry import load_engine_from_directory, refuse_other_index_type
from nuvaro_engine._candidate_store import CandidateStore
from nuvaro_engine._atomic_save import DirectorySave
from nuvaro_engine._exact_types import check_entry, entry_type_error, exact_types

__all__ = ["GatedIndex"]

# What a gated save owns in its directory; anything else found there is carried over.
_SAVED_ENTRIES = ["inner", "filter", "config.json"]

_NESTED_CHANGE = "Cannot change an index from inside another call on the same index"


class _GateLock:
    """One lock per gated index: a change holds it alone, searches and saves share it.

    Writer-preferring: a change that waits blocks new searches, so back-to-back searches
    on other threads cannot starve it. A thread that already holds the lock (a callback
    of the inner index or of the store re-entering the same gated index) may search
    again at once, whatever mode it holds, since waiting for itself would never end. A
    change from inside any call of the same gated index is refused: the outer call holds
    positions and rows that the change would move under it.
    """

    def __init__(self) -> None:
        # A search enters and leaves through the condition's own mutex, acquired and
        # released by hand: entering the Condition (and a generator-made context) costs
        # more interpreter frames per search than the cached filter answer it guards.
        self._mutex = threading.Lock()
        self._condition = threading.Condition(self._mutex)
        self._readers = 0
        self._writer = False
        self._waiting_writers = 0
        self._local = threading.local()

    def _depth(self) -> int:
        return getattr(self._local, "depth", 0)

    def acquire_shared(self) -> int:
        """Enters the shared mode; returns the depth to hand to `release_shared`."""
        local = self._local
        depth = getattr(local, "depth", 0)
        if depth == 0:
            mutex = self._mutex
            mutex.acquire()
            try:
                while self._writer or self._waiting_writers:
                    self._condition.wait()
                self._readers += 1
            finally:
                mutex.release()
        local.depth = depth + 1
        return depth

    def release_shared(self, depth: int) -> None:
        self._local.depth = depth
        if depth == 0:
            mutex = self._mutex
            mutex.acquire()
            try:
                self._readers -= 1
                # Only a change waits for the searches to end.
                if self._readers == 0 and self._waiting_writers:
                    self._condition.notify_all()
            finally:
                mutex.release()

    @contextmanager
    def shared(self) -> Iterator[None]:
        depth = self.acquire_shared()
        try:
            yield
        finally:
            self.release_shared(depth)

    @contextmanager
    def exclusive(self) -> Iterator[None]:
        if self._depth():
            raise RuntimeError(_NESTED_CHANGE)
        with self._condition:
            self._waiting_writers += 1
            try:
                while self._writer or self._readers:
                    self._condition.wait()
            finally:
                self._waiting_writers -= 1
                # Searches held back by this writer must see that it stopped waiting,
                # also when the wait ended in an exception.
                self._condition.notify_all()
            self._writer = True
        self._local.depth = 1
        try:
            yield
        finally:
            self._local.depth = 0
            with self._condition:
                self._writer = False
                self._condition.notify_all()


def _document_count(value: Any) -> int:
    """How many documents an argument of `add_batch` describes: one per entry of a
    corpus, one per row of a vector matrix (a single vector is one document)."""
    if isinstance(value, np.ndarray):
        return 1 if value.ndim == 1 else int(value.shape[0])
    return len(value)


def _group_roles(ids: list, roles: list) -> dict[Any, list]:
    """Role -> the ids that carry it, roles in the order first met, ids in the order of
    `ids` (an id once per time its entry names the role).

    Every entry is checked here, before anything is written: an entry that is a str
    (whose characters would become one-letter roles) or cannot be iterated, and a role
    name that is not a str, are refused while nothing has changed yet.
    """
    grouped: dict[Any, list] = {}
    for doc_id, entry in zip(ids, roles):
        if isinstance(entry, (str, bytes)):
            raise entry_type_error("list", entry)
        names = list(entry)
        for name in names:
            check_entry(name)
        for name in names:
            grouped.setdefault(name, []).append(doc_id)
    return grouped


class GatedIndex:
    """An index of any kind behind a candidate store, kept aligned row for row."""

    _load_inner = staticmethod(load_engine_from_directory)

    def __init__(self, inner: Any, candidate_store: CandidateStore | None = None) -> None:
        self._inner = inner
        self._filter = CandidateStore() if candidate_store is None else candidate_store
        self._lock = _GateLock()

    # -- writes -------------------------------------------------------------------

    @exact_types
    def add(self, ids: list[str], *args: Any, metadata: list[dict] | None = None,
            roles: list[list[str]] | None = None, **kwargs: Any) -> None:
        """Adds documents to the store and then to the inner index, at the next rows.

        `metadata` holds one dictionary per id and `roles` one collection of role names
        per id; every other argument goes to the inner index's `add` (after the ids) or,
        for an inner index without `add`, to its `add_batch`.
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
            inner_add = self._inner_adder(inner, ids, args, kwargs)
            store.add(ids, metadata)
            try:
                # Granted before the inner index is touched, so that a grant the store
                # refuses leaves nothing added on either side.
                for role, role_ids in grouped.items():
                    store.grant(role_ids, [role])
                inner_add()
            except BaseException:
                store.delete(ids)
                store.compact()
                raise

    @staticmethod
    def _inner_adder(inner: Any, ids: list, args: tuple, kwargs: dict) -> Callable[[], None]:
        """The inner index's add for these arguments, checked before the store is
        written. `add_batch` takes no ids, so its documents are counted against them
        here: a corpus of another length would shift every later document."""
        # The inner index gets a list of its own: what it does to it cannot change the
        # ids that a rollback removes from the store.
        if hasattr(inner, "add"):
            return lambda: inner.add(list(ids), *args, **kwargs)
        if not hasattr(inner, "add_batch"):
            raise TypeError(f"{type(inner).__name__} has no add() or add_batch().")
        described = [("corpus", "documents", 0), ("vectors", "vectors", 1)]
        for name, unit, place in described:
            value = args[place] if len(args) > place else kwargs.get(name)
            if value is None:
                continue
            count = _document_count(value)
            if count != len(ids):
                raise ValueError(f"ids and {name} must be the same length: got {len(ids)} ids and {count} {unit}")
        return lambda: inner.add_batch(*args, **kwargs)

    @exact_types
    def update(self, ids: list[str], *args: Any, metadata: list[dict] | None = None, **kwargs: Any) -> None:
        """Replaces documents in the inner index in place, then patches their metadata."""
        ids = list(ids)
        if metadata is not None and len(metadata) != len(ids):
            raise ValueError(f"metadata length {len(metadata)} != ids length {len(ids)}")
        inner = self._inner
        if not hasattr(inner, "update"):
            raise NotImplementedError(f"{type(inner).__name__} does not support update().")
        with self._lock.exclusive():
            if args or kwargs:
                self._require_registered(ids, lambda: inner.update(list(ids), *args, **kwargs))
                inner.update(list(ids), *args, **kwargs)
            if metadata is not None:
                self._filter.update(ids, metadata)

    @exact_types
    def update_metadata(self, ids: list[str], metadata: list[dict]) -> None:
        """Patches the metadata of documents; the inner index is not touched."""
        with self._lock.exclusive():
            self._filter.update(ids, metadata)

    @exact_types
    def grant(self, ids: list[str], roles: list[str]) -> None:
        """Grants every role on every document."""
        with self._lock.exclusive():
            self._filter.grant(ids, roles)

    @exact_types
    def revoke(self, ids: list[str], roles: list[str]) -> None:
        """Withdraws every role from every document."""
        with self._lock.exclusive():
            self._filter.revoke(ids, roles)

    @exact_types
    def delete(self, ids: list[str]) -> None:
        """Deletes documents from the inner index and the store, which then closes its
        gaps the way the inner index moved its rows."""
        inner = self._inner
        if not hasattr(inner, "delete"):
            raise NotImplementedError(f"{type(inner).__name__} does not support delete().")
        ids = list(ids)
        store = self._filter
        with self._lock.exclusive():
            self._require_registered(ids, lambda: inner.delete(list(ids)))
            # A list of its own, so that the store deletes the ids the inner index was given.
            inner.delete(list(ids))
            store.delete(ids)
            store.compact()

    def _require_registered(self, ids: list, inner_change: Callable[[], None]) -> None:
        """Before the inner index changes: the store must hold every id, or the change
        would land on one side only (the inner index moving its rows and the store then
        refusing the ids).

        Where the inner index would refuse the ids too, its own error is the one raised:
        it refuses before it changes anything. Where it cannot tell (no id list) or holds
        them, the store's error is raised and the inner index is left alone.
        """
        try:
            # `grant` with no roles is the store's own id check and writes nothing.
            self._filter.grant(ids, [])
            return
        except (ValueError, TypeError):
            inner_ids = getattr(self._inner, "ids", None)
            if isinstance(inner_ids, list) and not _all_listed(ids, inner_ids):
                inner_change()
            raise

    # -- reads --------------------------------------------------------------------

    @exact_types
    def candidates(self, filter: Any = None, roles: list[str] | None = None) -> np.ndarray | None:
        """The positions that `filter` and `roles` allow, or None when both are None."""
        if filter is None and roles is None:
            return None
        lock = self._lock
        if getattr(lock._local, "depth", 0):
            # This thread already holds the lock (a search of this index resolving its
            # candidates): no change can run until it lets go.
            return self._filter.positions(filter, roles)
        depth = lock.acquire_shared()
        try:
            return self._filter.positions(filter, roles)
        finally:
            lock.release_shared(depth)

    def _resolve_candidates(self, filter: Any, roles: list[str] | None, candidates: Any) -> np.ndarray | None:
        """The one candidate set of a search: the store's answer, intersected with the
        caller's own positions when both are given; None when nothing restricts it."""
        allowed = self.candidates(filter, roles)
        if candidates is None:
            return allowed
        explicit = np.asarray(candidates, dtype=np.int64)
        if explicit.ndim != 1:
            raise ValueError("candidates passed to GatedIndex must be a 1D array of positions.")
        if allowed is None:
            return explicit
        return _intersect_sorted(allowed, explicit)

    @exact_types
    def search(self, *args: Any, filter: Any = None, roles: list[str] | None = None, candidates: Any = None,
               **kwargs: Any) -> Any:
        """The inner index's `search`, restricted to what `filter`, `roles` and
        `candidates` allow; its result comes back unchanged."""
        # Held across resolving and searching: a delete in between would renumber the
        # rows that the resolved positions name.
        lock = self._lock
        depth = lock.acquire_shared()
        try:
            allowed = self._resolve_candidates(filter, roles, candidates)
            if allowed is not None:
                kwargs["candidates"] = allowed
            return self._inner.search(*args, **kwargs)
        finally:
            lock.release_shared(depth)

    @exact_types
    def search_raw(self, *args: Any, filter: Any = None, roles: list[str] | None = None, candidates: Any = None,
                   **kwargs: Any) -> Any:
        """The inner index's `search_raw`, restricted as `search` is."""
        lock = self._lock
        depth = lock.acquire_shared()
        try:
            allowed = self._resolve_candidates(filter, roles, candidates)
            if allowed is not None:
                kwargs["candidates"] = allowed
            return self._inner.search_raw(*args, **kwargs)
        finally:
            lock.release_shared(depth)

    # -- persistence --------------------------------------------------------------

    @exact_types
    def save(self, directory: str, base_dir: Any = None) -> None:
        """Saves the inner index (`inner/`), the store (`filter/`) and `config.json`
        into one directory, swapped in whole: a save that fails or is killed part-way
        leaves the old directory as it was."""
        target = resolve_directory(directory, base_dir)
        with self._lock.shared():
            config = {"index_type": "filtered", "inner_index_type": getattr(self._inner, "index_type", None)}
            # The inner index's and the store's own saves see that they write inside
            # this save's temporary directory and write there in place.
            with DirectorySave(str(target), list(_SAVED_ENTRIES)) as saving:
                written = saving.path
                self._inner.save(str(written / "inner"))
                self._filter.save(str(written / "filter"))
                write_config(written / "config.json", config)

    @classmethod
    @exact_types
    def load(cls, directory: str, base_dir: Any = None) -> GatedIndex:
        """Reopens a saved pair; refuses one whose two halves disagree."""
        path = resolve_directory(directory, base_dir)
        try:
            read_config(path / "config.json")
            inner = cls._load_inner(str(path / "inner"))
            store = CandidateStore.load(str(path / "filter"))
        except Exception as error:
            refuse_other_index_type(directory, base_dir, "filtered", cls, error)
            raise
        _check_aligned(directory, inner, store)
        return cls(inner, store)

    # -- properties ---------------------------------------------------------------

    @property
    def inner(self) -> Any:
        """The inner index itself."""
        return self._inner

    @property
    def candidate_store(self) -> CandidateStore:
        """The candidate store itself."""
        return self._filter

    @property
    def index_type(self) -> str:
        """Always "filtered"."""
        return "filtered"

    @property
    def size(self) -> int:
        """The number of documents the store holds."""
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
        with self._lock.shared():
            size = self._filter.size
            if hasattr(self._inner, "is_trained"):
                return bool(self._inner.is_trained)
        return size > 0

    @property
    def ids(self) -> list[str]:
        """The document ids, in position order."""
        with self._lock.shared():
            value = self._filter.ids
        if value is not None and type(value) is not list:
            raise entry_type_error("list", value)
        return value

    def __getattr__(self, name: str) -> Any:
        # Only reached for names the object and its class lack. Private names never go
        # to the inner index (nor loop here while `_inner` is not yet set).
        if name.startswith("_"):
            raise AttributeError(name)
        return getattr(self._inner, name)

    def __repr__(self) -> str:
        return f"GatedIndex({self._inner!r}, size={self.size})"


def _intersect_sorted(allowed: np.ndarray, explicit: np.ndarray) -> np.ndarray:
    """What `np.intersect1d(allowed, explicit)` gives (a new sorted, duplicate-free int64
    array), for a store answer that is already sorted and duplicate-free: only the
    caller's positions are sorted, and the smaller side is looked up in the larger by
    bisection. `intersect1d` would make both sides unique again, which costs far more
    than the search it restricts once the store allows many positions."""
    if type(allowed) is not np.ndarray or allowed.dtype != np.int64 or allowed.ndim != 1:
        return np.intersect1d(allowed, explicit)
    if explicit.size > 1:
        if not (explicit[1:] > explicit[:-1]).all():
            explicit = np.sort(explicit)
            keep = np.empty(explicit.size, dtype=bool)
            keep[0] = True
            np.not_equal(explicit[1:], explicit[:-1], out=keep[1:])
            explicit = explicit[keep]
    smaller, larger = (explicit, allowed) if explicit.size <= allowed.size else (allowed, explicit)
    if larger.size == 0:
        return np.empty(0, dtype=np.int64)
    slots = np.searchsorted(larger, smaller)
    np.minimum(slots, larger.size - 1, out=slots)
    return smaller[larger[slots] == smaller]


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


def _check_aligned(directory: str, inner: Any, store: CandidateStore) -> None:
    """Refuses a saved pair whose halves hold different documents: same ids in the same
    order where the inner index lists them, the same count for every kind, and store
    positions without gaps."""
    store_size = store.size
    inner_ids = getattr(inner, "ids", None)
    if inner_ids and list(inner_ids) != store.ids:
        raise ValueError(
            f"Corrupted index at '{directory}': the inner index and the filter hold different ids "
            f"({len(inner_ids)} vs {store_size}). Refusing to load a misaligned index.")
    inner_size = getattr(inner, "size", None)
    if inner_size is not None and inner_size != store_size:
        raise ValueError(
            f"Corrupted index at '{directory}': the inner index and the filter hold different numbers of "
            f"documents ({inner_size} vs {store_size}). Refusing to load a misaligned index.")
    positions = store.positions()
    if len(positions) and positions[-1] != len(positions) - 1:
        raise ValueError(
            f"Corrupted index at '{directory}': the filter's positions have gaps. "
            "Refusing to load a misaligned index.")
