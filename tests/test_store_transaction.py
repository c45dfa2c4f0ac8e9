"""Ctrl-C at every line of the store's and the gated index's writes, their memory
bookkeeping, the catch-up of cached answers, the recovery and the search (the filter's
compilation and its statement's authorizer): whatever line it lands on, the caller gets
the KeyboardInterrupt, the next call answers exactly as the state before or the state
after the write, and the store and the inner index hold the same documents."""

from __future__ import annotations

import dataclasses
import os
import sys
import threading
from collections.abc import Callable
from types import FrameType, SimpleNamespace
from typing import Any

import numpy as np
import pytest

import nuvaro_engine._candidate_store as candidate_store
import nuvaro_engine._gated_index as gated_index
import nuvaro_engine._metadata_split as metadata_split
import nuvaro_engine._position_sets as position_sets
import nuvaro_engine._store_memory as store_memory
import nuvaro_engine._store_transaction as store_transaction
import nuvaro_engine._where_chain as where_chain
import nuvaro_engine._where_compile as where_compile
from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine.indexes._keyword_index import _TextCore
from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._shard_flow import _StreamingCore
from nuvaro_engine.indexes._term_overlap import _HashMatchCore
from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

# The modules whose every line an interruption may land on; a search adds the filter's.
TRACED_FILES = frozenset(os.path.realpath(module.__file__) for module in (
    candidate_store, gated_index, metadata_split, position_sets, store_memory, store_transaction))
SEARCH_FILES = TRACED_FILES | {os.path.realpath(module.__file__) for module in (where_chain, where_compile)}


class InterruptAtLine:
    """A trace hook that raises KeyboardInterrupt at the n-th line run in the traced
    modules (n counts from 1), once; `fired` tells whether it did."""

    def __init__(self, n: int, files: frozenset[str] = TRACED_FILES) -> None:
        self.traced_files = files
        self.left = n
        self.fired = False
        self.files: dict[str, bool] = {}

    def __call__(self, frame: FrameType, event: str, arg: Any) -> Callable[..., Any] | None:
        filename = frame.f_code.co_filename
        traced = self.files.get(filename)
        if traced is None:
            traced = self.files[filename] = os.path.realpath(filename) in self.traced_files
        return self.line if traced else None

    def line(self, frame: FrameType, event: str, arg: Any) -> Callable[..., Any] | None:
        if event == "line" and not self.fired:
            self.left -= 1
            if self.left == 0:
                self.fired = True
                self.where = f"{os.path.basename(frame.f_code.co_filename)}:{frame.f_lineno}"
                raise KeyboardInterrupt
        return self.line


# ---------------------------------------------------------------- the model

@dataclasses.dataclass
class Doc:
    id: str
    n: int
    tags: set[str]
    roles: set[str]


def initial_docs() -> list[Doc]:
    return [Doc(f"d{i}", i, {"a"} if i % 2 else {"b"}, {"public"} if i % 2 == 0 else {"secret"}) for i in range(6)]


QUERIES: list[tuple[str, Any, list[str] | None, Callable[[int, Doc], bool]]] = [
    ("public", None, ["public"], lambda p, d: "public" in d.roles),
    ("secret or public", None, ["secret", "public"], lambda p, d: bool(d.roles & {"secret", "public"})),
    ("text", "n >= 2", None, lambda p, d: d.n >= 2),
    ("text and roles", "n >= 2", ["secret"], lambda p, d: d.n >= 2 and "secret" in d.roles),
    ("dict", {"n": {"$lt": 3}}, ["public"], lambda p, d: d.n < 3 and "public" in d.roles),
    ("multi-valued", "'a' IN tags", None, lambda p, d: "a" in d.tags),
    ("position", "position >= 2", ["public", "secret"], lambda p, d: p >= 2 and bool(d.roles)),
    ("chain", "chain", ["public"], lambda p, d: d.n >= 2 and "public" in d.roles),
]


def expected_answers(docs: list[Doc]) -> dict[str, list[int]]:
    return {name: [p for p, doc in enumerate(docs) if wanted(p, doc)] for name, _, _, wanted in QUERIES}


def answers(gated: GatedIndex) -> dict[str, list[int]]:
    store = gated.candidate_store
    got = {}
    for name, filter, roles, _ in QUERIES:
        if filter == "chain":
            filter = store.where("n", ">=", 2)
        got[name] = gated.candidates(filter, roles).tolist()
    return got


def vectors(n: int, seed: int) -> np.ndarray:
    return np.random.default_rng(seed).standard_normal((n, 8)).astype(np.float32)


def texts(n: int, seed: int) -> list[str]:
    return [f"word{seed + i} common" for i in range(n)]


INNERS = {
    "vector": (_NuvaroCore, lambda n, seed: (vectors(n, seed),)),
    "keyword": (_TextCore, lambda n, seed: (texts(n, seed),)),
    "bm25": (_RelevanceCore, lambda n, seed: (texts(n, seed),)),
    "term overlap": (_HashMatchCore, lambda n, seed: (texts(n, seed),)),
    "hybrid": (lambda: _VorlexCore(text_k=4, vector_k=4, top_k=4), lambda n, seed: (texts(n, seed), vectors(n, seed))),
    "streaming": (lambda: _StreamingCore(top_k=4), lambda n, seed: (texts(n, seed), vectors(n, seed))),
}


def make_pair(kind: str, *, warm: bool = True) -> GatedIndex:
    make, documents = INNERS[kind]
    gated = GatedIndex(make())
    docs = initial_docs()
    gated.add([d.id for d in docs], *documents(len(docs), 0),
              metadata=[{"n": d.n, "tags": sorted(d.tags)} for d in docs], roles=[sorted(d.roles) for d in docs])
    if warm:
        answers(gated)  # cached, so that the writes below make them catch up
    return gated


def apply_add(docs: list[Doc]) -> None:
    docs += [Doc("x1", 10, {"a"}, {"public"}), Doc("x2", 1, set(), {"secret", "public"})]


def apply_delete(docs: list[Doc]) -> None:
    del docs[1]


def apply_update_metadata(docs: list[Doc]) -> None:
    docs[2].n, docs[2].tags = 0, {"a", "b"}


def apply_grant(docs: list[Doc]) -> None:
    docs[1].roles.add("public")
    docs[3].roles.add("public")


def apply_revoke(docs: list[Doc]) -> None:
    docs[0].roles.discard("public")


def apply_update(docs: list[Doc]) -> None:
    docs[4].n = 1


WRITES: dict[str, tuple[Callable[[GatedIndex, Callable], None], Callable[[list[Doc]], None]]] = {
    "add": (lambda g, documents: g.add(["x1", "x2"], *documents(2, 50),
                                       metadata=[{"n": 10, "tags": ["a"]}, {"n": 1}],
                                       roles=[["public"], ["secret", "public"]]), apply_add),
    "delete": (lambda g, documents: g.delete(["d1"]), apply_delete),
    "update_metadata": (lambda g, documents: g.update_metadata(["d2"], [{"n": 0, "tags": ["a", "b"]}]),
                        apply_update_metadata),
    "grant": (lambda g, documents: g.grant(["d1", "d3"], ["public"]), apply_grant),
    "revoke": (lambda g, documents: g.revoke(["d0"], ["public"]), apply_revoke),
    "update": (lambda g, documents: g.update(["d4"], *documents(1, 90), metadata=[{"n": 1}]), apply_update),
}


def state_of(gated: GatedIndex, before: list[Doc], after: list[Doc]) -> str:
    """Which of the two states both sides are in (every write of the table changes
    some answer); fails on anything else."""
    store = gated.candidate_store
    ids = store.ids
    inner = gated.inner
    assert list(inner.ids) == ids and inner.size == store.size == len(ids)
    assert ids_in_memory_hold(gated)
    got = answers(gated)
    for name, docs in (("before", before), ("after", after)):
        if ids == [d.id for d in docs] and got == expected_answers(docs):
            return name
    raise AssertionError(f"answers of neither state: ids {ids}, {got}; before {expected_answers(before)}, "
                         f"after {expected_answers(after)}")


def ids_in_memory_hold(gated: GatedIndex) -> bool:
    """Whether the gated index's ids in memory, if it holds them, number the store's
    documents as the store does (a stale copy would refuse every restricted search)."""
    held = gated._store_ids
    ids = gated.candidate_store.ids
    return held is None or (len(held) == len(ids) and held.positions(ids).tolist() == list(range(len(ids))))


def inner_updated(gated: GatedIndex, kind: str) -> bool:
    """Whether the inner index holds the replacement of d4 (the update's inner half)."""
    if kind == "vector":
        return gated.inner.search(vectors(1, 90)[0], 1)[0].id == "d4"
    return [hit.id for hit in gated.inner.search("word90", 1)] == ["d4"]


def free_on_another_thread(gated: GatedIndex) -> bool:
    """Whether another thread can take the store's lock, the gated index's lock and that
    of its prepared candidate sets: an interruption must never leave one taken."""
    done = threading.Event()

    def take() -> None:
        with gated.candidate_store._guard.lock:
            pass
        with gated._lock.exclusive():
            pass
        prepared = gated.__dict__.get("_prepared_sets")
        if prepared is not None:
            with prepared._lock:
                pass
        done.set()

    threading.Thread(target=take, daemon=True).start()
    return done.wait(10)


def interrupted_runs(run: Callable[[InterruptAtLine], GatedIndex], files: frozenset[str] = TRACED_FILES) -> int:
    """Runs `run` with an interruption at line 1, 2, ... of the traced modules until a
    run finishes without one; returns how many lines were interrupted."""
    n = 0
    while True:
        n += 1
        hook = InterruptAtLine(n, files)
        gated = run(hook)
        assert free_on_another_thread(gated), f"a lock was left taken by the interruption at {hook.where}"
        if not hook.fired:
            return n - 1


def traced(hook: InterruptAtLine, call: Callable[[], Any]) -> None:
    sys.settrace(hook)
    try:
        call()
    except KeyboardInterrupt:
        assert hook.fired
    finally:
        sys.settrace(None)


# Every write over the vector index; over the text index, the writes that change it
# (grants and metadata patches never reach the inner index).
CASES = [("vector", write) for write in WRITES] + [("keyword", write) for write in ("add", "delete", "update")]


@pytest.mark.parametrize("kind, write", CASES)
def test_ctrl_c_at_every_line_of_a_write_and_its_catch_up(kind: str, write: str) -> None:
    change, model_change = WRITES[write]
    documents = INNERS[kind][1]
    before = initial_docs()
    after = initial_docs()
    model_change(after)

    def run(hook: InterruptAtLine) -> GatedIndex:
        gated = make_pair(kind)
        # The write, then the questions whose cached answers catch up with it.
        traced(hook, lambda: (change(gated, documents), answers(gated)))
        state = state_of(gated, before, after)
        if write == "update":
            assert inner_updated(gated, kind) == (state == "after")
        # The pair keeps working: one more write lands on sound memory.
        docs = before if state == "before" else after
        gated.grant([docs[-1].id], ["late"])
        assert gated.candidates(roles=["late"]).tolist() == [len(docs) - 1]
        return gated

    assert interrupted_runs(run) > 20


@pytest.mark.parametrize("leftover", ["write", "batch"])
def test_ctrl_c_at_every_line_of_the_recovery(leftover: str) -> None:
    before = initial_docs()

    def run(hook: InterruptAtLine) -> GatedIndex:
        gated = make_pair("vector")
        store = gated.candidate_store
        # A write cut short in its memory bookkeeping, or a batch whose block is gone
        # without its clean-up: the next call must roll back and rebuild.
        if leftover == "write":
            with pytest.MonkeyPatch.context() as patch:
                patch.setattr(store_memory.StoreMemory, "granted", lambda *a: (_ for _ in ()).throw(KeyboardInterrupt))
                with pytest.raises(KeyboardInterrupt):
                    store.grant(["d1"], ["public"])
        else:
            batch = store.write_batch()
            batch.__enter__()
            store.grant(["d1"], ["public"])
            store.positions(None, ["public"])
            with pytest.MonkeyPatch.context() as patch:
                patch.setattr(store_transaction.WriteBatch, "_finish",
                              lambda self: (_ for _ in ()).throw(KeyboardInterrupt))
                with pytest.raises(KeyboardInterrupt):
                    batch.__exit__(None, None, None)
            assert store._guard.conn.in_transaction
        assert not store._guard.memory.valid
        traced(hook, lambda: answers(gated))
        assert state_of(gated, before, before) == "before"
        assert store._guard.memory.valid
        return gated

    assert interrupted_runs(run) > 10


def searches(gated: GatedIndex) -> None:
    """Every question, compiled afresh, and a filtered search of the inner index."""
    answers(gated)
    hits = gated.search(vectors(1, 7)[0], 3, filter="n >= 2", roles=["public"])
    assert {hit.id for hit in hits} <= {"d2", "d4"}


@pytest.mark.parametrize("where", ["alone", "in a write batch"])
def test_ctrl_c_at_every_line_of_a_search(where: str) -> None:
    before = initial_docs()

    def run(hook: InterruptAtLine) -> GatedIndex:
        gated = make_pair("vector", warm=False)
        store = gated.candidate_store
        if where == "alone":
            traced(hook, lambda: searches(gated))
        else:
            # A read inside a batch applies the batch's pending writes first; the batch
            # then rolls back whatever the search met.
            with store.write_batch():
                store.grant(["d1"], ["public"])
                traced(hook, lambda: gated.candidates("n >= 2", ["public"]))
        assert state_of(gated, before, before) == "before"
        assert store._guard.memory.valid
        return gated

    assert interrupted_runs(run, SEARCH_FILES) > 50


QUERY = vectors(1, 0)
RESTRICTED_SEARCHES: dict[str, Callable[[GatedIndex], list]] = {
    "vector": lambda g: g.search(QUERY[0], 3, roles=["public"]),
    "keyword": lambda g: g.search("common", 3, roles=["public"]),
    "bm25": lambda g: g.search("common", 3, roles=["public"]),
    "term overlap": lambda g: g.search("common", 3, roles=["public"]),
    "hybrid": lambda g: g.search("common", QUERY[0], 3, roles=["public"]),
    # Raw positions, named here by the store.
    "streaming": lambda g: [SimpleNamespace(id=g.candidate_store.ids[p])
                            for p in g.search(["common"], QUERY, 3, roles=["public"])[0][0].tolist() if p >= 0],
}


@pytest.mark.parametrize("write", ["add", "delete"])
@pytest.mark.parametrize("kind", list(INNERS))
def test_ctrl_c_at_any_line_of_a_write_that_moves_positions_leaves_no_stale_ids(kind: str, write: str) -> None:
    if kind == "streaming" and write == "delete":
        pytest.skip("the streaming index deletes nothing")
    change, model_change = WRITES[write]
    documents = INNERS[kind][1]
    after = initial_docs()
    model_change(after)

    def run(hook: InterruptAtLine) -> GatedIndex:
        gated = make_pair(kind, warm=False)
        traced(hook, lambda: change(gated, documents))
        assert ids_in_memory_hold(gated), f"stale ids in memory after the interruption at {hook.where}"
        # A restricted search is answered (its hits checked through those ids), not refused.
        public = {d.id for d in initial_docs() + after if "public" in d.roles}
        hits = RESTRICTED_SEARCHES[kind](gated)
        assert hits and {hit.id for hit in hits} <= public
        return gated

    # The gated index's own lines: where its ids in memory follow the write.
    assert interrupted_runs(run, frozenset({os.path.realpath(gated_index.__file__)})) > 5
