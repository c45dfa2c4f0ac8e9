"""Changes that a gated index did not make: writes straight to its inner index or to a
part of it, caller code that writes while a gated write runs, a store initialised again,
a gated index brought back by a finaliser. Whatever route they take, a search restricted
to roles either refuses or returns only documents granted one of them."""

from __future__ import annotations

import gc
import os
import random
import sqlite3
import tempfile
import threading

import numpy as np
import pytest

from nuvaro_engine import NuvaroEngine, VorlexIndex
from nuvaro_engine._candidate_store import CandidateStore
from nuvaro_engine._gated_index import _SERVED_INNERS, GatedIndex
from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore

from test_gated_access import KINDS, texts, vectors

CHANGED = r"^The inner index or the candidate store of this GatedIndex was changed outside it"
SEALED = r"^The candidate store was written from inside a GatedIndex write"
QUERY = "red apple green pear blue plum ripe fig sour lime sweet date"

# Each kind, and for the hybrid index each way of searching it, with a search that
# asks for every document.
SEARCHES = {
    "vector": lambda gated, k, **kw: gated.search(vectors(1, 99)[0], k, **kw),
    "bm25": lambda gated, k, **kw: gated.search(QUERY, k, **kw),
    "keyword": lambda gated, k, **kw: gated.search(QUERY, k, **kw),
    "term-overlap": lambda gated, k, **kw: gated.search(QUERY, k, **kw),
    "hybrid": lambda gated, k, **kw: gated.search(QUERY, vectors(1, 99)[0], k, **kw),
}
HYBRID_SIDES = {
    "vector_index": lambda gated, k, **kw: gated.search(None, vectors(1, 99)[0], k, **kw),
    "text_index": lambda gated, k, **kw: gated.search(QUERY, None, k, **kw),
}
MAKERS = {"vector": KINDS["vector"][0], "engine": NuvaroEngine, "bm25": KINDS["bm25"][0],
          "keyword": KINDS["keyword"][0], "term-overlap": KINDS["term-overlap"][0],
          "hybrid": KINDS["hybrid"][0], "vorlex": VorlexIndex}
KIND_OF = {"engine": "vector", "vorlex": "hybrid"}


def pair(maker: str, count: int = 9) -> tuple[GatedIndex, str]:
    """A pair of `count` documents d0, d1, ...; the even ones are public."""
    kind = KIND_OF.get(maker, maker)
    gated = GatedIndex(MAKERS[maker]())
    ids = [f"d{i}" for i in range(count)]
    gated.add(ids, *KINDS[kind][1](count, 0), roles=[["public"] if i % 2 == 0 else ["secret"] for i in range(count)])
    return gated, kind


def public_ids(gated: GatedIndex) -> set[str]:
    """What the store grants public, read straight from the store."""
    store = gated.candidate_store
    ids = store.ids
    return {ids[p] for p in store.positions(roles=["public"]).tolist()}


def refuses_or_stays_inside(search, gated: GatedIndex, granted: set[str]) -> bool:
    """True when the search refused; else every hit is a granted document."""
    try:
        hits = search(gated, min(20, gated.candidate_store.size), roles=["public"])
    except RuntimeError as error:
        assert error.args[0].startswith("The inner index or the candidate store of this GatedIndex was changed")
        return True
    returned = {hit.id for hit in hits}
    assert returned <= granted, returned - granted
    return False


def add_args(kind: str, count: int, seed: int) -> tuple:
    return KINDS[kind][1](count, seed)


# -- 1. writes straight to the inner index that keep its size ------------------------

@pytest.mark.parametrize("maker", list(MAKERS))
def test_a_delete_and_an_add_straight_to_the_inner_index_are_refused(maker):
    gated, kind = pair(maker)
    granted = public_ids(gated)
    gated.inner.delete(["d1"])
    gated.inner.add(["evil"], *add_args(kind, 1, 50))
    assert gated.inner.size == gated.size
    with pytest.raises(RuntimeError, match=CHANGED + r".*position 1 holds 'd2' in the inner index and 'd1' in the "
                                                     r"store.*load it from a save\.$"):
        SEARCHES[kind](gated, 20, roles=["public"])
    # Writes refuse too, and change nothing.
    with pytest.raises(RuntimeError, match=CHANGED):
        gated.add(["new"], *add_args(kind, 1, 60), roles=[["public"]])
    with pytest.raises(RuntimeError, match=CHANGED):
        gated.grant(["d1"], ["public"])
    assert public_ids(gated) == granted and "new" not in gated.ids


@pytest.mark.parametrize("maker", ["vector", "bm25", "hybrid"])
def test_a_direct_change_that_keeps_the_pair_aligned_is_taken_in(maker):
    gated, kind = pair(maker)
    gated.inner.update(["d3"], *KINDS[kind][2](1, 7))  # rows stay where they were
    assert not refuses_or_stays_inside(SEARCHES[kind], gated, public_ids(gated))
    gated.add(["d9"], *add_args(kind, 1, 70), roles=[["public"]])
    assert gated.ids == gated.candidate_store.ids and "d9" in public_ids(gated)


# -- 2. a part of the inner index ----------------------------------------------------

@pytest.mark.parametrize("maker", ["hybrid", "vorlex"])
@pytest.mark.parametrize("side", list(HYBRID_SIDES))
def test_writes_to_a_side_of_a_hybrid_index_are_refused(maker, side):
    gated, _ = pair(maker)
    part = getattr(gated, side)  # forwarded to the inner index: its live side
    assert part is getattr(gated.inner, side)
    part.delete(["d1"])
    part.add(["evil"], *((texts(1, 50),) if side == "text_index" else (vectors(1, 50),)))
    with pytest.raises(RuntimeError, match=CHANGED):
        HYBRID_SIDES[side](gated, 20, roles=["public"])


@pytest.mark.parametrize("side", list(HYBRID_SIDES))
def test_a_side_of_a_served_hybrid_index_serves_no_second_gated_index(side):
    gated, _ = pair("hybrid")
    same_ids = CandidateStore()
    same_ids.add(gated.ids)
    with pytest.raises(ValueError, match=r"^This index already serves another GatedIndex"):
        GatedIndex(getattr(gated, side), same_ids)
    # Nor the other way round: a hybrid index whose side already serves one.
    first = GatedIndex(KINDS["vector"][0]())
    with pytest.raises(ValueError, match=r"^This index already serves another GatedIndex"):
        GatedIndex(VorlexIndex(vector_index=first.inner))


class RefusingVectors(KINDS["vector"][0]):
    """A caller's vector side whose `add` can be made to fail, after the hybrid index
    changed its text side."""

    refuse = False

    def add(self, *args, **kwargs):
        if self.refuse:
            raise RuntimeError("this vector side refuses")
        return super().add(*args, **kwargs)


class RoomyText(_RelevanceCore):
    """A text side of a size little else in the process has, so that the allocator
    hands its memory, once freed, to the next one made."""

    __slots__ = tuple(f"room{i}" for i in range(60))


def test_a_text_side_put_back_leaves_no_entry_that_refuses_a_new_index():
    vector_side = RefusingVectors()
    gated = GatedIndex(VorlexIndex(text_index=RoomyText(), vector_index=vector_side))
    gated.add([f"d{i}" for i in range(6)], texts(6, 0), vectors(6, 0), roles=[["public"]] * 6)
    old_side = gated.inner.text_index
    old_address, side_class = id(old_side), type(old_side)
    del old_side
    vector_side.refuse = True
    with pytest.raises(RuntimeError, match="this vector side refuses"):
        gated.add(["x"], texts(1, 9), vectors(1, 9))
    # The text side was put back as a new object, which the next call registers (a call
    # that makes little, so that nothing else takes the old side's memory first).
    assert id(gated.inner.text_index) != old_address
    gated.grant([], ["public"])
    gc.collect()
    # The old side is gone, and so is its entry.
    assert old_address not in _SERVED_INNERS
    # An unrelated index the allocator places at its address serves a gated index of its
    # own (shown where the allocator does reuse it, as it nearly always does).
    made = []
    while len(made) < 500 and id(made[-1] if made else None) != old_address:
        made.append(side_class())
    if id(made[-1]) == old_address:
        other = GatedIndex(made[-1])
        other.add(["a", "b"], ["one text", "two texts"])
        assert other.ids == ["a", "b"]
    assert len(gated.search(QUERY, None, 3, roles=["public"])) == 3
    # Its own side still serves only `gated`.
    same_ids = CandidateStore()
    same_ids.add(gated.ids)
    with pytest.raises(ValueError, match=r"^This index already serves another GatedIndex"):
        GatedIndex(gated.inner.text_index, same_ids)


# -- 3. caller code that runs inside a gated write -----------------------------------

class Sneaky:
    """Vectors that run `act` when the inner index reads them."""

    def __init__(self, rows: np.ndarray, act) -> None:
        self.rows, self.act = rows, act

    def __array__(self, dtype=None, copy=None):
        act, self.act = self.act, None
        if act is not None:
            act()
        return self.rows if dtype is None else self.rows.astype(dtype)


class SneakyRelevance(_RelevanceCore):
    """A text index whose own add runs `act` first."""

    act = None

    def add(self, ids, texts, parallel=False):
        act, self.act = self.act, None
        if act is not None:
            act()
        return super().add(ids, texts, parallel)


def writes_by_every_route(gated: GatedIndex, refused: list) -> None:
    store = gated.candidate_store
    for write in (lambda: store.delete(["d1"]), store.compact, lambda: store.add(["evil"]),
                  lambda: store.grant(["d1"], ["public"])):
        try:
            write()
        except RuntimeError as error:
            refused.append(str(error))
    if hasattr(gated.inner, "text_index"):  # and a side of the inner index, written straight
        gated.inner.text_index.delete(["d1"])
        gated.inner.text_index.add(["evil"], texts(1, 50))
    else:  # or the inner index itself, where its own write does not refuse it
        try:
            gated.inner.delete(["d1"])
            gated.inner.add(["evil"], vectors(1, 50) if isinstance(gated.inner, KINDS["vector"][0])
                            else texts(1, 50))
        except RuntimeError as error:
            assert str(error) == "Cannot change an index from inside another call on the same index"


@pytest.mark.parametrize("kind", ["vector", "hybrid", "bm25"])
def test_writes_from_caller_code_inside_a_gated_write_never_leak(kind):
    if kind == "bm25":
        gated = GatedIndex(SneakyRelevance())
        gated.add([f"d{i}" for i in range(9)], texts(9), roles=[["public"] if i % 2 == 0 else ["secret"]
                                                                for i in range(9)])
    else:
        gated, _ = pair(kind)
    granted = public_ids(gated)
    refused: list[str] = []
    args = list(add_args(kind, 1, 40))
    if kind == "bm25":
        gated.inner.act = lambda: writes_by_every_route(gated, refused)
    else:
        args[-1] = Sneaky(args[-1], lambda: writes_by_every_route(gated, refused))
    gated.add(["d9"], *args, roles=[["secret"]])
    assert len(refused) == 4 and all(message.startswith(SEALED[1:]) for message in refused)
    assert gated.candidate_store.ids == [f"d{i}" for i in range(10)]
    assert public_ids(gated) == granted
    # The inner index was changed behind the gated index's back, where its own lock let
    # that happen: the search refuses, or else finds only granted documents.
    if "evil" in (gated.inner.text_index if kind == "hybrid" else gated.inner).ids:
        with pytest.raises(RuntimeError, match=CHANGED):
            SEARCHES[kind](gated, 20, roles=["public"])
    else:
        assert not refuses_or_stays_inside(SEARCHES[kind], gated, granted)


# -- 4. a gated index brought back by a finaliser ------------------------------------

class Reviver:
    revived: list = []

    def __del__(self):
        Reviver.revived.append(self.gated)


@pytest.mark.parametrize("maker", ["vector", "hybrid", "keyword"])
def test_a_gated_index_brought_back_by_a_finaliser_refuses_every_call(maker):
    gated, kind = pair(maker)
    inner, ids = gated.inner, gated.ids
    cycle = Reviver()
    cycle.gated, gated.cycle = gated, cycle
    del gated, cycle
    gc.collect()
    revived = Reviver.revived.pop()
    # Its registries forgot it: a new gated index may serve its inner index now.
    store = CandidateStore()
    store.add(ids)
    store.grant([i for n, i in enumerate(ids) if n % 2 == 0], ["public"])
    second = GatedIndex(inner, store)
    for call in (lambda: revived.delete(["d1"]), lambda: revived.add(["evil"], *add_args(kind, 1, 50)),
                 lambda: SEARCHES[kind](revived, 20, roles=["public"]), lambda: revived.inner,
                 lambda: revived.candidates(roles=["public"]), lambda: revived.size, lambda: revived.fit):
        with pytest.raises(RuntimeError, match=r"^This GatedIndex was collected and brought back by a finaliser"):
            call()
    assert not refuses_or_stays_inside(SEARCHES[kind], second, public_ids(second))
    assert second.ids == ids


class StoreReviver:
    revived: list = []

    def __del__(self):
        StoreReviver.revived.append(self.store)


STORE_CALLS = {
    "add": lambda s: s.add(["x"]),
    "update": lambda s: s.update(["d0"], [{"k": 1}]),
    "delete": lambda s: s.delete(["d0"]),
    "compact": lambda s: s.compact(),
    "grant": lambda s: s.grant(["d0"], ["staff"]),
    "revoke": lambda s: s.revoke(["d0"], ["public"]),
    "where": lambda s: s.where("k", "=", 1),
    "where_any": lambda s: s.where_any("k", "=", 1),
    "where_like": lambda s: s.where_like("k", "a%"),
    "where_any_like": lambda s: s.where_any_like("k", "a%"),
    "where_between": lambda s: s.where_between("k", 0, 2),
    "where_null": lambda s: s.where_null("k"),
    "filter_by_roles": lambda s: s.filter_by_roles(["public"]),
    "schema": lambda s: s.schema(),
    "positions": lambda s: s.positions({"k": 1}, roles=["public"]),
    "save": lambda s: s.save(os.path.join(tempfile.gettempdir(), "never-written")),
    "write_batch": lambda s: s.write_batch().__enter__(),
    "size": lambda s: s.size,
    "ids": lambda s: s.ids,
    "__init__": lambda s: s.__init__(),
    "gated": lambda s: GatedIndex(_NuvaroCore(), s),
}


@pytest.mark.parametrize("call", list(STORE_CALLS.values()), ids=list(STORE_CALLS))
def test_a_store_brought_back_by_a_finaliser_refuses_every_call_with_its_own_error(call):
    store = CandidateStore()
    store.add(["d0", "d1"], [{"k": 1}, {"k": 2}])
    store.grant(["d0"], ["public"])
    cycle = StoreReviver()
    cycle.store, store.cycle = store, cycle
    del store, cycle
    gc.collect()
    revived = StoreReviver.revived.pop()
    with pytest.raises(RuntimeError, match=r"^This CandidateStore was collected and brought back by a "
                                           r"finaliser: its SQLite database was closed then") as refused:
        call(revived)
    assert not isinstance(refused.value.__context__, sqlite3.Error)


# -- 5. a store or a gated index initialised again -----------------------------------

@pytest.mark.parametrize("maker", ["vector", "keyword"])
def test_a_gated_index_cannot_be_initialised_again(maker):
    gated, kind = pair(maker)
    granted = public_ids(gated)
    other = type(gated.inner)()
    with pytest.raises(RuntimeError, match=r"^This GatedIndex is already built over its inner index"):
        gated.__init__(other)
    assert not refuses_or_stays_inside(SEARCHES[kind], gated, granted)
    # The refused call registered nothing: the other index may still be gated.
    GatedIndex(other)


@pytest.mark.parametrize("maker", ["vector", "hybrid", "term-overlap"])
def test_a_served_store_cannot_be_initialised_again(maker):
    gated, kind = pair(maker)
    granted = public_ids(gated)
    with pytest.raises(RuntimeError, match=r"^This candidate store serves a GatedIndex: initialising it again"):
        gated.candidate_store.__init__()
    assert gated.candidate_store.ids == gated.ids == [f"d{i}" for i in range(9)]
    assert not refuses_or_stays_inside(SEARCHES[kind], gated, granted)


# -- every route, interleaved at random ----------------------------------------------

@pytest.mark.parametrize("maker", ["vector", "hybrid", "keyword"])
@pytest.mark.parametrize("seed", [1, 2])
def test_random_writes_by_every_route_never_widen_a_search(maker, seed):
    """Gated writes and searches, beside writes by every other route. The model holds
    the ids and the public ones as the gated index's own writes and the store's allowed
    direct writes (grants and revokes) left them; a write that breaks the pair makes
    every later search refuse, until the pair is built again from the model."""
    rng = random.Random(seed)
    kind = KIND_OF.get(maker, maker)
    gated, _ = pair(maker, 6)
    model_ids = [f"d{i}" for i in range(6)]
    public = {i for n, i in enumerate(model_ids) if n % 2 == 0}
    broken = False
    fresh = iter(range(100, 10_000))

    def rebuild() -> GatedIndex:
        new = GatedIndex(MAKERS[maker]())
        new.add(list(model_ids), *add_args(kind, len(model_ids), 0),
                roles=[["public"] if i in public else ["secret"] for i in model_ids])
        return new

    for _ in range(80):
        op = rng.choice(["add", "delete", "grant", "revoke", "store grant", "store revoke", "store move",
                         "store init", "inner move", "inner update", "side move", "search", "search"])
        some = rng.choice(model_ids)
        store = gated.candidate_store
        if op == "search":
            refused = refuses_or_stays_inside(SEARCHES[kind], gated, public)
            assert refused == broken
            if broken:
                gated, broken = rebuild(), False
            else:
                assert public_ids(gated) == public
            continue
        if broken and op in ("inner move", "inner update", "side move"):
            continue  # the model no longer says what the inner index holds
        if broken and op in ("add", "delete", "grant", "revoke"):
            with pytest.raises(RuntimeError, match=CHANGED):
                gated.grant([some], ["public"])
            continue
        if op == "add":
            new_id = f"g{next(fresh)}"
            grant = rng.random() < 0.5
            gated.add([new_id], *add_args(kind, 1, rng.randrange(50)), roles=[["public"] if grant else []])
            model_ids.append(new_id)
            if grant:
                public.add(new_id)
        elif op == "delete" and len(model_ids) > 2:
            gated.delete([some])
            model_ids.remove(some)
            public.discard(some)
        elif op in ("grant", "store grant"):
            (gated if op == "grant" else store).grant([some], ["public"])
            public.add(some)
        elif op in ("revoke", "store revoke"):
            (gated if op == "revoke" else store).revoke([some], ["public"])
            public.discard(some)
        elif op == "store move":
            with pytest.raises(RuntimeError, match=r"^This candidate store serves a GatedIndex"):
                rng.choice([lambda: store.add(["evil"]), lambda: store.delete([some]), store.compact])()
        elif op == "store init":
            with pytest.raises(RuntimeError, match=r"^This candidate store serves a GatedIndex"):
                store.__init__()
        elif op == "inner update" and kind != "keyword":
            gated.inner.update([some], *KINDS[kind][2](1, rng.randrange(50)))
        elif op == "inner move" and len(model_ids) > 2:
            gated.inner.delete([some])
            gated.inner.add([f"evil{next(fresh)}"], *add_args(kind, 1, rng.randrange(50)))
            broken = True
        elif op == "side move" and kind == "hybrid" and len(model_ids) > 2:
            side = rng.choice(["text_index", "vector_index"])
            getattr(gated, side).delete([some])
            getattr(gated, side).add([f"evil{next(fresh)}"],
                                     *((texts(1, 50),) if side == "text_index" else (vectors(1, 50),)))
            broken = True


@pytest.mark.parametrize("maker", ["vector", "hybrid", "keyword"])
def test_direct_writes_on_other_threads_during_searches_never_widen_one(maker):
    """Gated searches on two threads, gated writes on this one, and a third thread that
    writes the inner index directly (rows deleted and added back, rows replaced, ids
    swapped in place). pub-* documents are public for ever, sec-* never are: no search
    returns a sec-* document. A write that breaks the pair makes gated calls refuse
    until the pair is built again from the model."""
    kind = KIND_OF.get(maker, maker)
    rng = random.Random(7)
    model_ids = [f"{'pub' if i % 2 == 0 else 'sec'}-{i}" for i in range(12)]
    fresh = iter(range(100, 100_000))

    def build() -> GatedIndex:
        new = GatedIndex(MAKERS[maker]())
        new.add(list(model_ids), *add_args(kind, len(model_ids), 0),
                roles=[["public"] if doc_id.startswith("pub") else ["secret"] for doc_id in model_ids])
        return new

    box = [build()]
    stop = threading.Event()
    failures: list[str] = []
    answered = []

    def searcher() -> None:
        while not stop.is_set():
            gated = box[0]
            try:
                result = SEARCHES[kind](gated, 10, roles=["public"])
            except RuntimeError as error:
                if not error.args[0].startswith(("The inner index or the candidate store of this GatedIndex",
                                                 "The inner index changed while it searched, twice")):
                    failures.append(repr(error))
                continue
            except Exception as error:
                failures.append(f"search: {error!r}")
                continue
            answered.append(1)
            leaked = [hit.id for hit in result if not hit.id.startswith("pub")]
            if leaked:
                failures.append(f"leak: {leaked}")

    def direct_writer() -> None:
        local = random.Random(11)
        while not stop.is_set():
            stop.wait(0.01)
            inner = box[0].inner
            ids = list(getattr(inner, "ids", None) or inner.text_index.ids)
            victim = local.choice(ids)
            what = local.choice(["move", "update", "swap", "none", "none"])
            try:
                if what == "move":
                    inner.delete([victim])
                    inner.add([victim], *add_args(kind, 1, local.randrange(50)))
                elif what == "update" and kind != "keyword":
                    inner.update([victim], *KINDS[kind][2](1, local.randrange(50)))
                elif what == "swap":
                    listed = getattr(inner, "ids", None) or inner.text_index.ids
                    a, b = local.randrange(len(listed)), local.randrange(len(listed))
                    listed[a], listed[b] = listed[b], listed[a]
            except (KeyError, ValueError) as error:
                # The one refusal expected: a gated write removed the victim first.
                if repr(victim) not in str(error):
                    failures.append(f"direct {what}: {error!r}")
            except IndexError as error:
                # A gated delete shortened the list between its length and the swap.
                if what != "swap":
                    failures.append(f"direct {what}: {error!r}")
            except Exception as error:
                failures.append(f"direct {what}: {error!r}")

    threads = [threading.Thread(target=searcher) for _ in range(2)] + [threading.Thread(target=direct_writer)]
    for thread in threads:
        thread.start()
    try:
        for _ in range(120):
            gated = box[0]
            try:
                if rng.random() < 0.5 or len(model_ids) < 6:
                    new_id = f"{rng.choice(['pub', 'sec'])}-{next(fresh)}"
                    gated.add([new_id], *add_args(kind, 1, rng.randrange(50)),
                              roles=[["public"] if new_id.startswith("pub") else ["secret"]])
                    model_ids.append(new_id)
                else:
                    victim = rng.choice(model_ids)
                    gated.delete([victim])
                    model_ids.remove(victim)
            except Exception as error:
                # Refused, or the inner index refused a row that the direct writer had
                # just moved: either way nothing changed.
                assert not isinstance(error, RuntimeError) or error.args[0].startswith(
                    "The inner index or the candidate store of this GatedIndex")
                assert gated.candidate_store.ids == model_ids
                box[0] = build()
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    assert failures == []
    assert answered


# -- what the check costs --------------------------------------------------------------

@pytest.mark.parametrize("maker", ["vector", "bm25", "keyword", "term-overlap", "hybrid", "streaming"])
def test_the_ids_are_compared_only_after_a_change_the_gated_index_did_not_make(maker, monkeypatch):
    import nuvaro_engine._gated_index as gated_module

    compared = []
    real = gated_module._misalignment
    monkeypatch.setattr(gated_module, "_misalignment", lambda *args: compared.append(1) or real(*args))
    kind = maker
    gated = GatedIndex(KINDS[kind][0]())
    gated.add([f"d{i}" for i in range(6)], *add_args(kind, 6, 0), roles=[["public"]] * 6)
    gated.candidate_store.grant(["d3"], ["staff"])  # a direct grant moves no position, but is a change
    gated.grant(["d1"], ["staff"])  # which the next call takes in, comparing ids once
    gated.revoke(["d1"], ["staff"])
    gated.update_metadata(["d2"], [{"n": 2}])
    if kind != "streaming":
        gated.update(["d4"], *KINDS[kind][2](1, 9))
        gated.delete(["d0"])
    compared.clear()
    gated.add(["e0"], *add_args(kind, 1, 30), roles=[["public"]])
    search = SEARCHES.get(kind) or (lambda g, k, **kw: g.search(QUERY, vectors(1, 99)[0], k, **kw))
    for _ in range(3):
        search(gated, 3, roles=["public"])
    assert compared == []
    if kind != "streaming":
        gated.inner.update(["d4"], *KINDS[kind][2](1, 10))  # straight to the inner index
        for _ in range(3):
            search(gated, 3, roles=["public"])
        assert compared == [1]
