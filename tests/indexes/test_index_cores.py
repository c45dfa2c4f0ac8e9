"""What every index core guarantees: one lock beside searches, changes from callbacks
refused, nothing that can fail once a change is in place, and ids that survive a save."""

from __future__ import annotations

import logging
import sys
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from types import ModuleType
from typing import Any

import numpy as np
import pytest

from nuvaro_engine.indexes import _keyword_index, _nuvaro_impl, _scored_text, _term_overlap

NESTED = "^Cannot change an index from inside another call on the same index$"
IDS = ["a", "b", "c", "d", "e", "f"]
TEXTS = ["red apple pie", "green apple tart", "blue sky day", "red sky night", "green tea cup", "blue tea pot"]


@dataclass(frozen=True)
class Kind:
    module: ModuleType
    make: Callable[[], Any]
    payload: Callable[[int], Any]  # what `add`/`update` take for n documents
    query: Any

    def build(self) -> Any:
        index = self.make()
        index.add(list(IDS), self.payload(len(IDS)))
        return index


def _vectors(n: int) -> np.ndarray:
    return np.random.default_rng(n).normal(size=(n, 8)).astype(np.float32)


KINDS = {
    "bm25": Kind(_scored_text, _scored_text._RelevanceCore, lambda n: TEXTS[:n], "red apple"),
    "keyword": Kind(_keyword_index, _keyword_index._TextCore, lambda n: TEXTS[:n], "red apple"),
    "overlap": Kind(_term_overlap, _term_overlap._HashMatchCore, lambda n: TEXTS[:n], "red apple"),
    "vector": Kind(_nuvaro_impl, lambda: _nuvaro_impl._NuvaroCore(n_candidates=6), _vectors, _vectors(6)[0]),
}


def ranked(hits: list) -> list:
    return [(h.id, round(h.score, 6)) for h in hits]


@pytest.mark.parametrize("name", KINDS)
def test_a_change_beside_continuous_searches_gets_in_promptly(name):
    kind = KINDS[name]
    index = kind.build()
    index.search(kind.query, 3)  # first-use compiles stay out of the timing
    stop = threading.Event()
    failures: list[BaseException] = []
    waits: list[float] = []

    def search() -> None:
        try:
            while not stop.is_set():
                index.search(kind.query, 3)
        except BaseException as error:  # reported below, not lost in the thread
            failures.append(error)

    def change() -> None:
        time.sleep(0.05)
        for _ in range(3):
            started = time.perf_counter()
            index.update(["b"], kind.payload(1))
            waits.append(time.perf_counter() - started)

    searchers = [threading.Thread(target=search, daemon=True) for _ in range(2)]
    changer = threading.Thread(target=change, daemon=True)
    for t in [*searchers, changer]:
        t.start()
    changer.join(5)  # a starved change would wait for as long as the searches go on
    finished = not changer.is_alive()
    stop.set()
    for t in [*searchers, changer]:
        t.join(10)
    assert finished and not failures
    assert max(waits) < 1.0


class Meddling(str):
    """An id whose hash changes the index it is being looked up in."""

    index: Any = None
    errors: list[BaseException] = []

    def __hash__(self) -> int:
        try:
            Meddling.index.delete(["c"])
        except RuntimeError as error:
            Meddling.errors.append(error)
            raise
        return str.__hash__(self)

    def __eq__(self, other: object) -> bool:
        return str.__eq__(self, other)


class MeddlingText(str):
    """A text whose lower-casing (bm25s's tokenizer calls it) changes the index."""

    def lower(self) -> str:
        Meddling.index.delete(["c"])
        return str.lower(self)


def _by_hash(kind: Kind, op: str) -> Callable[[Any], None]:
    if op == "update":
        return lambda index: index.update([Meddling("a")], kind.payload(1))
    return lambda index: index.delete([Meddling("a")])


# `add` takes no str subclass as an id (see the ids below), so its callback is a text's.
CHANGES = [(name, op, _by_hash(KINDS[name], op)) for name in KINDS for op in ("update", "delete")]
CHANGES += [("bm25", "add", lambda index: index.add(["z"], [MeddlingText("meddling words")]))]


@pytest.mark.parametrize("name, op, change", CHANGES, ids=[f"{n}-{o}" for n, o, _ in CHANGES])
def test_a_change_from_inside_a_change_is_refused_and_changes_nothing(name, op, change):
    kind = KINDS[name]
    index = kind.build()
    before = ranked(index.search(kind.query, 6))
    Meddling.index = index
    try:
        with pytest.raises(RuntimeError, match=NESTED):
            change(index)
    finally:
        Meddling.index = None
    assert list(index.ids) == IDS
    assert ranked(index.search(kind.query, 6)) == before
    index.delete(["c"])  # and the index still takes changes
    assert "c" not in index.ids


@pytest.mark.parametrize("name", KINDS)
def test_a_search_from_inside_a_change_runs(name):
    kind = KINDS[name]
    index = kind.build()
    seen: list[list] = []

    class Curious(str):
        def __hash__(self) -> int:
            seen.append(ranked(index.search(kind.query, 2)))
            return str.__hash__(self)

        def __eq__(self, other: object) -> bool:
            return str.__eq__(self, other)

    index.update([Curious("b")], kind.payload(1))
    assert seen and all(len(row) == 2 for row in seen)


@pytest.mark.parametrize("name", KINDS)
def test_a_search_reentered_while_a_change_waits_does_not_deadlock(name, monkeypatch):
    kind = KINDS[name]
    index = kind.build()
    real = kind.module.SearchResult
    inner: list[list] = []
    writer_waits = threading.Event()

    def record(**fields: Any) -> Any:
        if not inner:
            inner.append([])
            writer_waits.set()
            time.sleep(0.3)  # the change is now waiting for this search's hold
            inner[0] = ranked(index.search(kind.query, 2))
        return real(**fields)

    monkeypatch.setattr(kind.module, "SearchResult", record)
    searcher = threading.Thread(target=lambda: index.search(kind.query, 3), daemon=True)
    searcher.start()
    assert writer_waits.wait(10)
    writer = threading.Thread(target=lambda: index.update(["b"], kind.payload(1)), daemon=True)
    writer.start()
    searcher.join(10)
    writer.join(10)
    assert not searcher.is_alive() and not writer.is_alive()
    assert len(inner[0]) == 2


# ---------------------------------------------------------------- a change's closing log


LOG_CHANGES = [
    ("bm25", lambda index: index.add(["z"], ["new words"])),
    ("bm25", lambda index: index.update(["a"], ["new words"])),
    ("bm25", lambda index: index.delete(["a"])),
    ("keyword", lambda index: index.fit(["new words", "other words"])),
]


@pytest.mark.parametrize("name, change", LOG_CHANGES)
def test_a_failing_log_after_a_change_leaves_the_change_whole(name, change, monkeypatch, tmp_path):
    kind = KINDS[name]
    index = kind.build()
    reported: list[Any] = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def broken(*args: Any, **kwargs: Any) -> None:
        raise OSError("log handler down")

    monkeypatch.setattr(logging.getLogger(kind.module.__name__), "info", broken)
    change(index)
    assert [type(r.exc_value) for r in reported] == [OSError]
    hits = index.search("new words", 2)
    assert len(hits) == 2 and {h.id for h in hits} <= set(index.ids or ["0", "1"])
    index.save(str(tmp_path / "saved"))
    assert ranked(type(index).load(str(tmp_path / "saved")).search("new words", 2)) == ranked(hits)


# ---------------------------------------------------------------- ids through a save


class Named(str):
    pass


ROUND_TRIP_IDS = [0, None, 1.5, True, "x", -(2**70)]


@pytest.mark.parametrize("name", KINDS)
def test_ids_other_than_str_come_back_from_a_save_as_themselves(name, tmp_path):
    kind = KINDS[name]
    index = kind.build()
    index.add(list(ROUND_TRIP_IDS), kind.payload(len(ROUND_TRIP_IDS)))
    index.save(str(tmp_path / "saved"))
    loaded = type(index).load(str(tmp_path / "saved"))
    assert [(type(i), i) for i in loaded.ids] == [(type(i), i) for i in IDS + ROUND_TRIP_IDS]
    assert ranked(loaded.search(kind.query, 12)) == ranked(index.search(kind.query, 12))
    loaded.delete([None, 1.5])
    assert loaded.ids == IDS + [0, True, "x", -(2**70)]


@pytest.mark.parametrize("name", KINDS)
@pytest.mark.parametrize("bad, shown", [
    ((1, 2), "got tuple"),
    (b"x", "got bytes"),
    (float("nan"), "got float nan"),
    (float("inf"), "got float inf"),
    (Named("x"), "got Named"),
])
def test_ids_that_a_save_would_not_give_back_are_refused_before_anything_changes(name, bad, shown):
    kind = KINDS[name]
    index = kind.build()
    before = ranked(index.search(kind.query, 6))
    with pytest.raises(TypeError, match=f"^ids must be str, int, bool, finite float or None .*, {shown}$"):
        index.add(["new", bad], kind.payload(2))
    assert list(index.ids) == IDS and ranked(index.search(kind.query, 6)) == before


@pytest.mark.parametrize("name", ["keyword", "overlap", "vector"])
def test_an_empty_index_refuses_such_ids_too(name):
    kind = KINDS[name]
    index = kind.make()
    with pytest.raises(TypeError, match="got tuple$"):
        index.add([(1, 2)], kind.payload(1))
    assert not index.is_trained and list(index.ids) == []


@pytest.mark.parametrize("name", ["keyword", "overlap"])
def test_an_id_listed_twice_keeps_its_later_place_across_a_fold(name, monkeypatch):
    # A fold past a dead slot numbers the documents again; the repeated id still names
    # the later of its two documents, and the earlier keeps its own text.
    kind = KINDS[name]
    monkeypatch.setattr(kind.module, "_FOLD_FLOOR", 1)
    index = kind.build()
    index.add(["x", "x"], ["earlierword", "laterword"])
    index.delete(["b"])  # a dead slot for the fold to drop
    for _ in range(2):  # folded at the end of one or the start of the next
        index.update(["c"], ["blue sky day " + " ".join(f"pad{i}" for i in range(8))])
    index.update(["x"], ["owlword"])
    assert index.ids == ["a", "c", "d", "e", "f", "x", "x"]
    rows, _ = index.search_raw(["owlword", "earlierword", "laterword"], 2)
    assert rows.tolist() == [[6, -1], [5, -1], [-1, -1]]
