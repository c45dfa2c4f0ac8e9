"""The gated index's last door: what a restricted search hands back is checked against
the positions that the call allowed, through the candidate store's ids.

The candidates given to the inner index decide what it should search; they cannot make
it return only those documents. An inner index that ignores them, a row that moved
under it, an id list relabelled in place or an id map gone wrong would each hand back
a document that no allowed role was granted. So every hit of a restricted search is
looked up in the store's ids (its position there, not the inner index's row) and must
lie in the allowed set; raw results are positions and are checked as they are.

`StoreIds` mirrors the store's ids in memory so that the check costs O(hits): each id's
key (its position when it was added) and the keys deleted since. A position is the key
less the deleted keys below it, as the store's compaction numbers them, so a delete
costs the documents it removes, never a pass over the rest: its keys go into a small
sorted array, merged into the large one once it holds `_RECENT` keys, and the keys are
numbered afresh once more have been deleted than are held. The gated index keeps it in
step with its own writes (the only ones that move a served store's positions) and
builds it again from the store whenever it cannot vouch for it.
"""

from __future__ import annotations

from typing import Any, Final, NamedTuple

import numpy as np
import numpy.typing as npt

from nuvaro_engine._gate_hits import checked_hits, first_outside, key_positions
from nuvaro_engine._types import SearchResult

_NO_KEYS: Final = np.empty(0, dtype=np.int64)
# Deleted keys kept apart before they are merged into the others: an insertion into the
# small array costs at most this many moves, a merge one pass over all deleted keys.
_RECENT: Final[int] = 4096


def exact_id(doc_id: Any) -> str | None:
    """An id as the store holds it: the plain text of a str (of a subclass too, whose
    own hashing and comparison are not trusted), None for anything else."""
    if type(doc_id) is str:
        return doc_id
    return str.__str__(doc_id) if isinstance(doc_id, str) else None


class StoreIds:
    """The store's ids and their positions, in memory."""

    __slots__ = ("_gone", "_keys", "_next", "_recent")

    def __init__(self, ids: list[str]) -> None:
        self._number(list(map(exact_id, ids)))

    def _number(self, ids: list[Any]) -> None:
        self._keys: dict[str, int] = {doc_id: key for key, doc_id in enumerate(ids)}
        self._next = len(ids)
        self._gone = _NO_KEYS  # sorted keys of the documents deleted since
        self._recent = _NO_KEYS  # the latest of them, sorted, apart

    def __len__(self) -> int:
        """The number of documents the store holds."""
        return len(self._keys)

    def added(self, ids: list[str]) -> None:
        """The store gave `ids` the next positions, in order."""
        keys = self._keys
        for key, doc_id in enumerate(map(exact_id, ids), self._next):
            keys[doc_id] = key  # type: ignore[index]
        self._next += len(ids)

    def deleted(self, ids: list[str]) -> None:
        """The store deleted `ids` and closed the gaps."""
        keys = self._keys
        gone = [keys.pop(doc_id) for doc_id in dict.fromkeys(map(exact_id, ids)) if doc_id in keys]
        if not gone:
            return
        removed = np.sort(np.array(gone, dtype=np.int64))
        recent = np.insert(self._recent, np.searchsorted(self._recent, removed), removed)
        if recent.size > _RECENT:
            merged = np.concatenate((self._gone, recent))
            merged.sort(kind="stable")
            self._gone, recent = merged, _NO_KEYS
        self._recent = recent
        if self._gone.size > len(keys):
            # More keys deleted than held: number the held ones afresh, in their order.
            self._number(sorted(keys, key=keys.__getitem__))

    def positions(self, ids: list[Any]) -> npt.NDArray[np.int64]:
        """The store's position of each id, -1 for one it does not hold."""
        held = self._keys.get
        keys = np.array([held(doc_id, -1) if type(doc_id) is str else held(exact_id(doc_id), -1)
                         for doc_id in ids], dtype=np.int64)
        if keys.size and (self._gone.size or self._recent.size):
            keys = key_positions(keys, self._gone, self._recent)
        return keys

    def position(self, doc_id: Any) -> int:
        """The store's position of one id, -1 where it holds none."""
        key = self._keys.get(exact_id(doc_id), -1)  # type: ignore[arg-type]
        if key < 0:
            return key
        return int(key_positions(np.array([key], dtype=np.int64), self._gone, self._recent)[0])


class Outside(NamedTuple):
    """Why the door refuses a result."""

    said: str  # what it found, for a message
    # The result itself cannot be read as documents (positions that are no integers, an
    # object of another type, an id that is no str): nothing says that the pair lost
    # its alignment.
    unreadable: bool = False


def _read_hit(hit: Any) -> tuple[Any, str] | Outside:
    """One hit, read once: what to hand back for it and its id. A str is an id itself;
    anything else is read as a `SearchResult` is (its rank, id and score), and a fresh
    one is made of what was read, so that a hit whose fields read differently from one
    read to the next hands back only what was checked."""
    if isinstance(hit, str):
        hit = exact_id(hit)
        return hit, hit
    try:
        doc_id = hit.id
    except AttributeError:
        return Outside(f"a hit of type {type(hit).__name__}, which has no id", unreadable=True)
    held = exact_id(doc_id)
    if held is None:
        # Not a document the store could hold: said as it is, for no write moved the pair.
        return Outside(f"a hit whose id is of type {type(doc_id).__name__}, not str", unreadable=True)
    try:
        rank, score = hit.rank, hit.score
    except AttributeError:
        return Outside(f"a hit of type {type(hit).__name__}, which has no rank or no score", unreadable=True)
    return SearchResult(rank, held, score), held


def _read_hits(result: Any) -> tuple[list[Any], list[str]] | Outside:
    """A list of hits (one query's) or of lists of hits (a batch's), each list iterated
    once (a subclass too, whatever attributes it carries, as a caller reads it: its own
    length or truth is not asked): the new lists to hand back and the ids they hold."""
    handed: list[Any] = []
    ids: list[str] = []
    for entry in result:
        if isinstance(entry, list):
            row: list[Any] = []
            for hit in entry:
                read = _read_hit(hit)
                if type(read) is Outside:
                    return read
                row.append(read[0])
                ids.append(read[1])
            handed.append(row)
        else:
            read = _read_hit(entry)
            if type(read) is Outside:
                return read
            handed.append(read[0])
            ids.append(read[1])
    return handed, ids


def handed_back(result: Any, allowed: npt.NDArray[np.int64], prepared: Any, store_ids: StoreIds | None,
                positions_of: Any) -> tuple[Any, Outside | None]:
    """What a restricted search hands back of its `result`, and why it refuses instead
    (None when every hit lies inside the sorted `allowed` positions). `store_ids` (or,
    where it is None, the function `positions_of`) gives the store's position of an id.

    What is handed back is made of what was checked, never the inner index's own
    objects read again: new lists of the hits read, fresh `SearchResult`s where a hit
    is not an exact one with an exact str id, and a copy of raw positions. So a hit
    that reads differently each time, or a list that the inner index changes later,
    cannot carry past the door anything other than what it checked.

    The common results (lists of `SearchResult` with str ids, raw int64 positions) are
    checked natively against `prepared`, the allowed positions as a prepared set, in
    O(hits); whatever that path cannot read, and every hit outside, is read here."""
    if result is None:
        return None, None  # no document handed back
    if type(result) is list and store_ids is not None:
        checked = checked_hits(prepared, result, SearchResult, store_ids._keys, store_ids._gone, store_ids._recent)
        if type(checked) is list:
            return checked, None
    if type(result) is tuple and len(result) == 2 and isinstance(result[0], np.ndarray):
        # Positions copied once (an exact array), then checked and handed back.
        positions = np.array(result[0])
        handed = (positions, result[1])
        returned = positions.ravel()
        if returned.dtype == np.int64 and first_outside(prepared, returned) == -1:
            return handed, None
        if returned.dtype.kind not in "iu":
            # Floats, objects or booleans would be read as some position or other.
            return None, Outside(f"positions of dtype {returned.dtype}, not integers", unreadable=True)
        returned = returned[returned != -1]  # -1: no hit in that slot; any other negative is no position
        if not returned.size:
            return handed, None
        slots = np.searchsorted(allowed, returned)
        inside = allowed.take(slots, mode="clip") == returned if allowed.size else np.zeros(returned.size, bool)
        if inside.all():
            return handed, None
        return None, Outside(f"the inner index returned position {int(returned[~inside][0])}, which this search "
                             "does not allow")
    if not isinstance(result, list):
        return None, Outside(f"a {type(result).__name__} whose documents the gated index cannot tell",
                             unreadable=True)
    read = _read_hits(result)
    if type(read) is Outside:
        return None, read
    handed, ids = read
    if not ids:
        return handed, None
    positions = store_ids.positions(ids) if store_ids is not None else positions_of(ids)
    slots = np.searchsorted(allowed, positions)
    inside = allowed.take(slots, mode="clip") == positions if allowed.size else np.zeros(positions.size, bool)
    if inside.all():
        return handed, None
    first = int(np.flatnonzero(~inside)[0])
    if positions[first] < 0:
        return None, Outside(f"the inner index returned {ids[first]!r}, which the candidate store does not hold")
    return None, Outside(f"the inner index returned {ids[first]!r}, which this search does not allow")
