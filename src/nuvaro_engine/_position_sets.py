"""Sets of document positions, as the candidate store keeps and hands them out.

Every set is a sorted, duplicate-free int64 array. Answers handed out are frozen (over
an immutable buffer) and never changed: a change makes a new array, so an array handed
out stays as it was for its holder. Role sets are the store's own and never handed out.
"""

from __future__ import annotations

from typing import Final, NamedTuple, cast

import numpy as np
import numpy.typing as npt

def sorted_set(values: npt.ArrayLike) -> npt.NDArray[np.int64]:
    """Any positions as a set: a new sorted, duplicate-free int64 array."""
    return deduplicated(np.sort(np.asarray(values, dtype=np.int64)))


def deduplicated(ascending: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """A sorted array without its repeated entries."""
    if ascending.size < 2:
        return ascending
    keep = np.empty(ascending.size, dtype=bool)
    keep[0] = True
    np.not_equal(ascending[1:], ascending[:-1], out=keep[1:])
    return ascending if keep.all() else ascending[keep]


def sorted_union(parts: list[npt.NDArray[np.int64]]) -> npt.NDArray[np.int64]:
    parts = [part for part in parts if part.size]
    if not parts:
        return NO_POSITIONS
    if len(parts) == 1:
        return parts[0]
    joined = np.concatenate(parts)
    # Parts that follow one another (documents added one write after another) are
    # already in order.
    if bool(np.all(joined[1:] > joined[:-1])):
        return joined
    joined.sort()
    return deduplicated(joined)


def union_of_sets(sets: list[npt.NDArray[np.int64]]) -> npt.NDArray[np.int64]:
    """The union of several sets: through a mask over the positions when they cover
    a good part of them (a few milliseconds at a million), by a sort when sparse."""
    sets = [one for one in sets if one.size]
    if len(sets) < 2:
        return sets[0] if sets else NO_POSITIONS
    high = max(int(one[-1]) for one in sets) + 1
    if sum(one.size for one in sets) * 4 < high:
        return sorted_union(sets)
    mask = np.zeros(high, dtype=bool)
    for one in sets:
        mask[one] = True
    return np.flatnonzero(mask).astype(np.int64, copy=False)


def held_by_any(values: npt.NDArray[np.int64], sets: list[npt.NDArray[np.int64]]) -> npt.NDArray[np.bool_]:
    """Which entries of the sorted `values` lie in at least one of `sets`: by
    bisection for a few values, through a mask up to the highest value for many."""
    held = np.zeros(values.shape, dtype=bool)
    sets = [one for one in sets if one.size]
    if not values.size or not sets:
        return held
    if values.size * len(sets) <= BISECTED_PROBES:
        for one in sets:
            held |= sorted_membership(values, one)
        return held
    highest = int(values[-1])
    mask = np.zeros(highest + 1, dtype=bool)
    for one in sets:
        mask[one[:np.searchsorted(one, highest, side="right")]] = True
    return mask[values]


# Up to this many bisections, membership is looked up value by value; beyond, a mask
# over the positions is cheaper (about a millisecond at a million documents).
BISECTED_PROBES: Final[int] = 20_000


def without(values: npt.NDArray[np.int64], removed: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """`values` less the entries of `removed`; `values` itself when none is there."""
    if not values.size or not removed.size:
        return values
    if removed.size < values.size:
        slots = np.minimum(np.searchsorted(values, removed), values.size - 1)
        present = slots[values[slots] == removed]
        return np.delete(values, present) if present.size else values
    held = sorted_membership(values, removed)
    return values[~held] if held.any() else values


def merged(kept: npt.NDArray[np.int64], added: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """The union of two disjoint sets."""
    return np.insert(kept, np.searchsorted(kept, added), added)


def frozen_merge(kept: npt.NDArray[np.int64], added: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """The frozen union of two disjoint sets. Positions added after every kept one (a
    document appended) cost one copy of the bytes."""
    if not added.size:
        return frozen(kept)
    if not kept.size or added[0] > kept[-1]:
        return np.frombuffer(b"".join((np.ascontiguousarray(kept).data, np.ascontiguousarray(added).data)),
                             dtype=np.int64)
    return frozen(merged(kept, added))


class RoleSet:
    """The positions granted one role, ascending, in the first `size` slots of a
    private buffer with room to grow. Granting positions past every held one (the
    grants of newly added documents) writes them in place, so such a grant costs what
    it adds rather than a copy of all the role holds; any other change makes a new set.
    Views of the buffer never leave the store: what is handed out is a frozen copy."""

    __slots__ = ("buffer", "size")

    def __init__(self, positions: npt.NDArray[np.int64]) -> None:
        self.size = int(positions.size)
        self.buffer = np.empty(self.size + self.size // 2 + 8, dtype=np.int64)
        self.buffer[:self.size] = positions

    def held(self) -> npt.NDArray[np.int64]:
        return self.buffer[:self.size]

    def append(self, added: npt.NDArray[np.int64]) -> None:
        """Writes positions that all follow the held ones after them."""
        end = self.size + added.size
        if end > self.buffer.size:
            grown = np.empty(end + end // 2 + 8, dtype=np.int64)
            grown[:self.size] = self.buffer[:self.size]
            self.buffer = grown
        self.buffer[self.size:end] = added
        self.size = end


class Runs(NamedTuple):
    """The renumbering of a compaction: the first and last old position of each run of
    consecutive documents and its new first position."""

    first: npt.NDArray[np.int64]
    last: npt.NDArray[np.int64]
    new: npt.NDArray[np.int64]


def renumbered(values: npt.NDArray[np.int64], runs: Runs) -> npt.NDArray[np.int64]:
    """The new positions of the documents of `values` that the renumbering keeps; a
    position in no run (a deleted document) is left out. Order is kept."""
    if not values.size:
        return values
    slot = np.searchsorted(runs.first, values, side="right") - 1
    inside = slot >= 0
    slot[~inside] = 0
    inside &= values <= runs.last[slot]
    moved = values - runs.first[slot] + runs.new[slot]
    return moved if inside.all() else moved[inside]


def sorted_membership(values: npt.NDArray[np.int64], allowed: npt.NDArray[np.int64]) -> npt.NDArray[np.bool_]:
    """Which entries of `values` are in the sorted array `allowed`."""
    if allowed.size == 0:
        return np.zeros(values.shape, dtype=bool)
    slots = np.searchsorted(allowed, values)
    slots[slots == allowed.size] = 0
    return cast(npt.NDArray[np.bool_], allowed[slots] == values)


def frozen(array: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """A read-only int64 array over an immutable buffer: one array is handed to every
    caller that asks the same question, so no caller may make it writable again (an
    array that owns its data can be). An array that already is one is returned as it
    is."""
    if type(array) is np.ndarray and type(array.base) is bytes and array.dtype == np.int64 \
            and array.ndim == 1 and array.flags.c_contiguous:
        return array
    return np.frombuffer(np.ascontiguousarray(array, dtype=np.int64).tobytes(), dtype=np.int64)


NO_POSITIONS: Final[npt.NDArray[np.int64]] = frozen(np.empty(0, dtype=np.int64))
