"""The gated index keeps its store and its inner index aligned row for row, over every
index kind of the package, and restricts searches to what filters and roles allow."""

from __future__ import annotations

import json
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np
import pytest

from nuvaro_engine._candidate_store import CandidateStore
from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine._registry import load_engine_from_directory
from nuvaro_engine.indexes._keyword_index import _TextCore
from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._shard_flow import _StreamingCore
from nuvaro_engine.indexes._term_overlap import _HashMatchCore
from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

DIM = 8
WORDS = ["apple", "pear", "plum", "fig", "kiwi", "lime", "date", "lemon", "mango", "peach"]
TOPICS = ["fruit", "citrus"]


@dataclass
class Doc:
    id: str
    text: str
    vector: np.ndarray
    meta: dict
    roles: list = field(default_factory=list)


def make_docs(start: int, count: int) -> list[Doc]:
    rng = np.random.default_rng(start)
    return [Doc(f"d{i}", f"fresh food {WORDS[i % len(WORDS)]}", rng.normal(size=DIM).astype(np.float32),
                {"year": 2018 + i % 5, "topic": TOPICS[i % 2], "tags": ["ripe"] if i % 3 == 0 else []},
                ["staff"] if i % 4 == 0 else ["staff", "guest"])
            for i in range(start, start + count)]


# ---------------------------------------------------------------------------------
# The six index kinds, each with how to add documents to it and how to search it
# ---------------------------------------------------------------------------------

QUERY = "food"  # every document's text holds it, so a deep search returns every candidate


@dataclass
class Kind:
    name: str
    make: Callable[[], Any]
    add_args: Callable[[list[Doc]], tuple]
    update_args: Callable[[list[Doc]], tuple] | None
    search: Callable[[GatedIndex, int, dict], Any]  # -> list of hit ids
    raw: bool  # the inner index has search_raw


def _ids_of(gated: GatedIndex, result: Any) -> list[str]:
    if isinstance(result, tuple):  # the streaming index's raw pair of global positions
        ids = gated.ids
        return [ids[p] for p in np.asarray(result[0]).ravel().tolist() if p >= 0]
    return [hit.id for hit in result]


def _texts(docs):
    return [d.text for d in docs]


def _vectors(docs):
    return np.stack([d.vector for d in docs])


KINDS = [
    Kind("vector", _NuvaroCore, lambda docs: (_vectors(docs),), lambda docs: (_vectors(docs),),
         lambda g, k, kw: g.search(np.ones(DIM, np.float32), k, **kw), True),
    Kind("bm25", _RelevanceCore, lambda docs: (_texts(docs),), lambda docs: (_texts(docs),),
         lambda g, k, kw: g.search(QUERY, k, **kw), True),
    Kind("keyword", _TextCore, lambda docs: (_texts(docs),), lambda docs: (_texts(docs),),
         lambda g, k, kw: g.search(QUERY, k, **kw), True),
    Kind("term-overlap", _HashMatchCore, lambda docs: (_texts(docs),), lambda docs: (_texts(docs),),
         lambda g, k, kw: g.search(QUERY, k, **kw), True),
    Kind("hybrid", _VorlexCore, lambda docs: (_texts(docs), _vectors(docs)),
         lambda docs: (_texts(docs), _vectors(docs)),
         lambda g, k, kw: g.search(QUERY, np.ones(DIM, np.float32), k=k, **kw), False),
    Kind("streaming", _StreamingCore, lambda docs: (_texts(docs), _vectors(docs)), None,
         lambda g, k, kw: g.search(QUERY, np.ones(DIM, np.float32), k=k, **kw), False),
]


def add_docs(gated: GatedIndex, kind: Kind, docs: list[Doc]) -> None:
    gated.add([d.id for d in docs], *kind.add_args(docs), metadata=[dict(d.meta) for d in docs],
              roles=[list(d.roles) for d in docs])


# Each filter in its three forms, with the predicate a brute-force scan applies.
FILTERS = [
    ("year >= 2020", {"year": {"$gte": 2020}}, lambda s: s.where("year", ">=", 2020),
     lambda m: m["year"] >= 2020),
    ("topic = 'citrus' AND year < 2021", {"$and": [{"topic": "citrus"}, {"year": {"$lt": 2021}}]},
     lambda s: s.where("topic", "=", "citrus").where("year", "<", 2021),
     lambda m: m["topic"] == "citrus" and m["year"] < 2021),
]


def expected_ids(docs: list[Doc], predicate, roles) -> set[str]:
    return {d.id for d in docs
            if (predicate is None or predicate(d.meta)) and (roles is None or set(d.roles) & set(roles))}


def check_aligned(gated: GatedIndex, kind: Kind, docs: list[Doc]) -> None:
    """Both sides hold exactly `docs`, in order, and every filter form and role set
    finds what a brute-force scan over the same documents finds."""
    ids = [d.id for d in docs]
    assert gated.ids == ids and gated.size == len(docs) == gated.inner.size
    if hasattr(gated.inner, "ids"):
        assert list(gated.inner.ids) == ids
    np.testing.assert_array_equal(gated.candidates(roles=["staff", "guest"]), np.arange(len(docs)))
    k = len(docs)
    for sql, dictionary, chain, predicate in FILTERS:
        for roles in (None, ["guest"]):
            want = expected_ids(docs, predicate, roles)
            for form in (sql, dictionary, chain(gated.candidate_store)):
                assert set(_ids_of(gated, kind.search(gated, k, {"filter": form, "roles": roles}))) == want
    want = expected_ids(docs, None, ["guest"])
    assert set(_ids_of(gated, kind.search(gated, k, {"roles": ["guest"]}))) == want
    if kind.raw:
        query = np.ones((1, DIM), np.float32) if kind.name == "vector" else [QUERY]
        positions, _ = gated.search_raw(query, k, filter=FILTERS[0][0], roles=["guest"])
        found = {ids[p] for p in positions.ravel().tolist() if p >= 0}
        assert found == expected_ids(docs, FILTERS[0][3], ["guest"])


@pytest.mark.parametrize("kind", KINDS, ids=[k.name for k in KINDS])
def test_every_inner_kind_stays_aligned_through_every_write(kind, tmp_path):
    gated = GatedIndex(kind.make())
    docs = make_docs(0, 7)
    add_docs(gated, kind, docs)
    check_aligned(gated, kind, docs)

    more = make_docs(7, 3)
    add_docs(gated, kind, more)
    docs += more
    check_aligned(gated, kind, docs)

    if kind.update_args is None:
        with pytest.raises(NotImplementedError, match=r"^_StreamingCore does not support update\(\)\.$"):
            gated.update(["d1"], *kind.add_args(docs[1:2]), metadata=[{"year": 2030}])
        with pytest.raises(NotImplementedError, match=r"^_StreamingCore does not support delete\(\)\.$"):
            gated.delete(["d1"])
    else:
        changed = make_docs(1, 1)[0]
        changed.text, changed.meta = "fresh food quince", {"year": 2030}
        gated.update(["d1"], *kind.update_args([changed]), metadata=[{"year": 2030}])
        docs[1].meta["year"] = 2030
    gated.update_metadata(["d2", "d3"], [{"topic": "citrus"}, {"year": 2019}])
    docs[2].meta["topic"], docs[3].meta["year"] = "citrus", 2019
    gated.grant(["d0"], ["guest"])
    gated.revoke(["d5", "d9"], ["guest"])
    docs[0].roles.append("guest")
    docs[5].roles.remove("guest")
    docs[9].roles.remove("guest")
    check_aligned(gated, kind, docs)

    if kind.update_args is not None:
        gated.delete(["d4", "d1"])
        docs = [d for d in docs if d.id not in ("d4", "d1")]
        check_aligned(gated, kind, docs)

    gated.save(str(tmp_path / "saved"))
    config = json.loads((tmp_path / "saved" / "config.json").read_text())
    assert config == {"index_type": "filtered", "inner_index_type": gated.inner.index_type}
    reopened = GatedIndex.load(str(tmp_path / "saved"))
    check_aligned(reopened, kind, docs)
    query = {"filter": "year >= 2020", "roles": ["guest"]}
    assert _ids_of(reopened, kind.search(reopened, 3, query)) == _ids_of(gated, kind.search(gated, 3, query))
    assert type(load_engine_from_directory(str(tmp_path / "saved"))) is GatedIndex


CANDIDATE_FORMS = {
    "read-only": lambda: _read_only(np.array([5, 1, 3], dtype=np.int64)),
    "non-contiguous": lambda: np.array([1, 9, 3, 9, 5], dtype=np.int64)[::2],
    "empty": lambda: _read_only(np.empty(0, dtype=np.int64)),
}


def _read_only(array: np.ndarray) -> np.ndarray:
    array.setflags(write=False)
    return array


@pytest.mark.parametrize("form", CANDIDATE_FORMS)
@pytest.mark.parametrize("kind", KINDS, ids=[k.name for k in KINDS])
def test_native_indexes_take_the_candidate_forms_the_store_hands_out(kind, form):
    gated = GatedIndex(kind.make())
    inner = gated.inner
    docs = make_docs(0, 8)
    gated.add([d.id for d in docs], *kind.add_args(docs))
    candidates = CANDIDATE_FORMS[form]()
    before = candidates.copy()
    found = _ids_of_positions(inner, docs, kind.search(gated, 8, {"candidates": candidates}))
    np.testing.assert_array_equal(candidates, before)
    assert found == {docs[p].id for p in before.tolist()}


def _ids_of_positions(inner, docs, result):
    if isinstance(result, tuple):
        return {docs[p].id for p in np.asarray(result[0]).ravel().tolist() if p >= 0}
    return {hit.id for hit in result}


# ---------------------------------------------------------------------------------
# Writes: all or nothing, counted, validated first
# ---------------------------------------------------------------------------------


class ListIndex:
    """A small inner index kept in lists, which records how it was called."""

    index_type = "list"

    def __init__(self, delay: float = 0.0) -> None:
        self.ids: list[str] = []
        self.texts: list[str] = []
        self.calls: list[tuple] = []
        self.delay = delay

    @property
    def size(self) -> int:
        return len(self.ids)

    def add(self, ids, texts):
        if len(ids) != len(texts):
            raise ValueError("ids and texts differ")
        time.sleep(self.delay)
        self.ids += ids
        self.texts += texts

    def delete(self, ids):
        missing = [i for i in ids if i not in self.ids]
        if missing:
            raise KeyError(f"IDs not in index: {missing}")
        keep = [p for p, i in enumerate(self.ids) if i not in ids]
        time.sleep(self.delay)
        self.ids = [self.ids[p] for p in keep]
        self.texts = [self.texts[p] for p in keep]

    def search(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        time.sleep(self.delay)
        candidates = kwargs.get("candidates")
        positions = range(len(self.ids)) if candidates is None else candidates
        return [self.ids[p] for p in positions if 0 <= p < len(self.ids)]


def snapshot(gated: GatedIndex) -> tuple:
    store = gated.candidate_store
    return (store.size, store.ids, store.positions().tolist(), store.positions(roles=["r"]).tolist(),
            gated.inner.size, list(gated.inner.ids) if hasattr(gated.inner, "ids") else None)


@pytest.fixture
def listed() -> GatedIndex:
    gated = GatedIndex(ListIndex())
    gated.add(["a", "b", "c"], ["x", "y", "z"], metadata=[{"n": 1}, {"n": 2}, {"n": 3}],
              roles=[["r"], [], ["r"]])
    return gated


class RaisingAdd(ListIndex):
    def __init__(self, error: BaseException) -> None:
        super().__init__()
        self.error = error

    def add(self, ids, texts):
        if ids[0] == "boom":
            raise self.error
        super().add(ids, texts)


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), MemoryError()], ids=repr)
def test_an_inner_failure_rolls_the_store_back_and_passes_through(error):
    gated = GatedIndex(RaisingAdd(error))
    gated.add(["a", "b"], ["x", "y"], roles=[["r"], ["r"]])
    before = snapshot(gated)
    with pytest.raises(type(error)) as raised:
        gated.add(["boom", "c"], ["x", "y"], metadata=[{"n": 1}, {"n": 2}], roles=[["r"], ["r"]])
    assert raised.value is error
    assert snapshot(gated) == before
    gated.add(["c"], ["z"], roles=[["r"]])  # the next add takes the next position
    assert gated.candidates(roles=["r"]).tolist() == [0, 1, 2]


def test_a_real_inner_refusal_leaves_the_store_as_it_was():
    gated = GatedIndex(_NuvaroCore())
    gated.add(["a", "b"], np.eye(2, DIM, dtype=np.float32), metadata=[{"n": 1}, {"n": 2}])
    before = snapshot(gated)
    with pytest.raises(ValueError):
        gated.add(["c"], np.ones((1, DIM + 1), np.float32), metadata=[{"n": 3}])  # wrong dimension
    assert snapshot(gated) == before


ROLES_FORM_HINT = (" (roles[1]: each entry of roles is the list of role names of one document, "
                   "e.g. roles=[['main'], ['main', 'staff']])")


@pytest.mark.parametrize("ids, extra, error, message", [
    (("a",), {}, TypeError, "Argument 'ids' has incorrect type (expected list, got tuple)"),
    (["a"], {"metadata": ({},)}, TypeError, "Argument 'metadata' has incorrect type (expected list, got tuple)"),
    (["a"], {"roles": ([],)}, TypeError, "Argument 'roles' has incorrect type (expected list, got tuple)"),
    (["a"], {"metadata": [{}, {}]}, ValueError, "metadata length 2 != ids length 1"),
    (["a"], {"roles": []}, ValueError, "roles length 0 != ids length 1"),
    (["d", "e"], {"roles": [["r"], "guest"]}, TypeError, "Expected list, got str" + ROLES_FORM_HINT),
    (["d", "e"], {"roles": ["main", "guest"]}, TypeError,
     "Expected list, got str" + ROLES_FORM_HINT.replace("[1]", "[0]")),
    (["d", "e"], {"roles": [["r"], 5]}, TypeError, "'int' object is not iterable" + ROLES_FORM_HINT),
    (["d", "e"], {"roles": [["r"], ["s", 7]]}, TypeError, "Expected str, got int (role 7); role names are str."),
    (["d", "e"], {"roles": [["r"], [None]]}, TypeError,
     "Expected str, got NoneType (role None); role names are str."),
    (["a"], {}, ValueError, "IDs already in filter: ['a']. Use update() to replace."),
])
def test_refused_adds_change_neither_side(listed, ids, extra, error, message):
    before = snapshot(listed)
    with pytest.raises(error) as raised:
        listed.add(ids, ["t"] * len(ids), **extra)
    assert str(raised.value) == message
    assert snapshot(listed) == before


class RefusingGrant(CandidateStore):
    def grant(self, ids, roles):
        if roles == ["b"]:
            raise sqlite3.OperationalError("database is locked")
        super().grant(ids, roles)


def test_a_refused_grant_leaves_nothing_added_on_either_side():
    gated = GatedIndex(ListIndex(), RefusingGrant())
    with pytest.raises(sqlite3.OperationalError):
        gated.add(["a", "c"], ["x", "y"], roles=[["a", "b"], ["a"]])
    assert (gated.size, gated.inner.size, gated.candidates(roles=["a"]).tolist()) == (0, 0, [])


def test_an_inner_without_add_is_refused_before_the_store_is_written():
    gated = GatedIndex(object())
    with pytest.raises(TypeError, match=r"^object has no add\(\) or add_batch\(\)\.$"):
        gated.add(["a"], metadata=[{"n": 1}])
    assert gated.candidate_store.size == 0


def test_roles_are_grouped_per_role_in_id_order(listed):
    listed.add(["d", "e", "f"], ["t", "u", "v"], roles=[["a", "b"], ["b"], []])
    assert listed.candidates(roles=["a"]).tolist() == [3]
    assert listed.candidates(roles=["b"]).tolist() == [3, 4]
    assert listed.candidates(roles=[]).tolist() == []


def test_add_batch_counts_its_documents_against_the_ids():
    gated = GatedIndex(_StreamingCore())
    docs = make_docs(0, 3)
    gated.add(["d0", "d1", "d2"], _texts(docs), _vectors(docs))
    for corpus, vectors in [(_texts(docs)[:2], _vectors(docs)), (_texts(docs), _vectors(docs)[:2])]:
        with pytest.raises(ValueError, match="must be the same length: got 3 ids and 2 "):
            gated.add(["e0", "e1", "e2"], corpus, vectors)
    assert gated.candidate_store.size == gated.inner.size == 3


@pytest.mark.parametrize("make, documents, own_words", [
    # The inner index's own refusal of the same mismatch, where it pairs ids itself.
    (_NuvaroCore, lambda docs: (_vectors(docs)[:2],), True),
    (_RelevanceCore, lambda docs: (_texts(docs)[:2],), True),
    (_StreamingCore, lambda docs: (_texts(docs)[:2], _vectors(docs)),
     "ids and documents must be the same length: got 3 ids and 2 documents"),
])
def test_a_count_mismatch_is_refused_in_the_words_every_index_uses(make, documents, own_words):
    docs = make_docs(0, 3)
    ids = ["d0", "d1", "d2"]
    if own_words is True:
        with pytest.raises(ValueError) as inner_refusal:
            make().add(ids, *documents(docs))
        own_words = str(inner_refusal.value)
    gated = GatedIndex(make())
    with pytest.raises(ValueError) as refusal:
        gated.add(ids, *documents(docs))
    assert str(refusal.value) == own_words
    assert gated.candidate_store.size == gated.inner.size == 0


def test_delete_never_moves_rows_on_one_side_only(listed):
    listed.inner.add(["x"], ["only in the inner index"])  # a write that bypassed the gate
    with pytest.raises(RuntimeError, match=r"^The inner index or the candidate store of this GatedIndex was changed "
                       r"outside it.*\(4 vs 3\): position 3 holds 'x' in the inner index and nothing in the store"):
        listed.delete(["a", "x"])
    assert listed.inner.ids == ["a", "b", "c", "x"] and listed.ids == ["a", "b", "c"]
    listed.inner.delete(["x"])  # undone: the pair holds the same documents again
    # An id neither side holds gets the inner index's own error, as before.
    for ids in (["a", "x"], ["zz"]):
        with pytest.raises(KeyError, match="IDs not in index"):
            listed.delete(ids)
    listed.delete(["b"])
    assert listed.ids == listed.inner.ids == ["a", "c"]
    assert listed.candidates(filter="n = 3").tolist() == [1]


class ClearsItsArgument(ListIndex):
    def delete(self, ids):
        super().delete(ids)
        ids.clear()


def test_the_store_deletes_the_ids_the_inner_index_was_given():
    gated = GatedIndex(ClearsItsArgument())
    gated.add(["a", "b", "c"], ["x", "y", "z"])
    gated.delete(["b"])
    assert gated.ids == gated.inner.ids == ["a", "c"]


def test_update_needs_an_inner_update_and_update_metadata_does_not(listed):
    with pytest.raises(NotImplementedError, match=r"^ListIndex does not support update\(\)\.$"):
        listed.update(["a"], metadata=[{"n": 9}])
    listed.update_metadata(["a"], [{"n": 9}])
    assert listed.candidates(filter={"n": 9}).tolist() == [0]


# A known fault of the store, kept here until it is fixed there.
@pytest.mark.parametrize("write", ["add", "update_metadata"])
def test_none_under_a_multi_valued_key_means_no_values(write):
    gated = GatedIndex(ListIndex())
    gated.add(["a", "b"], ["x", "y"], metadata=[{"tags": ["t"]}, {"tags": ["t", "u"]}])
    if write == "add":
        gated.add(["c"], ["z"], metadata=[{"tags": None}])
    else:
        gated.update_metadata(["b"], [{"tags": None}])
    assert gated.candidates("'t' IN tags").tolist() == [0] + ([1] if write == "add" else [])


# ---------------------------------------------------------------------------------
# One lock per gated index
# ---------------------------------------------------------------------------------


def test_concurrent_adds_and_deletes_keep_the_sides_aligned():
    gated = GatedIndex(ListIndex(delay=0.002))
    gated.add(["seed"], ["s"], metadata=[{"w": "s"}])
    errors: list[BaseException] = []

    def writer(name: str) -> None:
        try:
            for i in range(15):
                gated.add([f"{name}{i}"], [name], metadata=[{"w": name}])
                if i % 3 == 2:
                    gated.delete([f"{name}{i - 1}"])
        except BaseException as error:  # pragma: no cover - shown by the assert below
            errors.append(error)

    def reader() -> None:
        try:
            for _ in range(30):
                for doc_id in gated.search(filter={"w": "p"}):
                    assert doc_id.startswith("p")
        except BaseException as error:  # pragma: no cover
            errors.append(error)

    threads = [threading.Thread(target=writer, args=(n,)) for n in "pq"] + [threading.Thread(target=reader)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert gated.ids == gated.inner.ids and len(gated.ids) == 21


def test_a_change_beside_continuous_searches_is_not_starved():
    gated = GatedIndex(ListIndex(delay=0.005))
    gated.add(["a"], ["x"])
    stop = threading.Event()

    def search() -> None:
        while not stop.is_set():
            gated.search()

    searchers = [threading.Thread(target=search) for _ in range(2)]
    for thread in searchers:
        thread.start()
    time.sleep(0.05)
    # On a thread of its own, so that a starved change fails the test instead of hanging it.
    writer = threading.Thread(target=gated.add, args=(["b"], ["y"]))
    started = time.perf_counter()
    writer.start()
    writer.join(timeout=2.0)
    took = time.perf_counter() - started
    stop.set()
    for thread in [*searchers, writer]:
        thread.join()
    assert took < 1.0 and gated.ids == ["a", "b"]


class CallsBack(ListIndex):
    """An inner index whose add or search calls back into its gated index."""

    gated: GatedIndex
    during_add: Callable[[GatedIndex], Any] | None = None
    during_search: Callable[[GatedIndex], Any] | None = None

    def add(self, ids, texts):
        if self.during_add is not None:
            self.seen = self.during_add(self.gated)
        super().add(ids, texts)

    def search(self, *args, **kwargs):
        if self.during_search is not None:
            self.during_search(self.gated)
        return super().search(*args, **kwargs)


@pytest.mark.parametrize("hook, change", [
    ("during_add", lambda g: g.delete(["a"])),
    ("during_add", lambda g: g.grant(["a"], ["r"])),
    ("during_search", lambda g: g.add(["z"], ["z"])),
])
def test_a_change_from_inside_a_call_of_the_same_index_is_refused(hook, change):
    inner = CallsBack()
    gated = inner.gated = GatedIndex(inner)
    gated.add(["a"], ["x"])
    before = snapshot(gated)
    setattr(inner, hook, change)
    with pytest.raises(RuntimeError, match="from inside another call on the same index"):
        if hook == "during_add":
            gated.add(["b"], ["y"])
        else:
            gated.search()
    assert snapshot(gated) == before


def test_a_search_from_inside_a_change_goes_through():
    inner = CallsBack()
    gated = inner.gated = GatedIndex(inner)
    gated.add(["a"], ["x"], roles=[["r"]])
    inner.during_add = lambda g: g.search(roles=["r"])
    gated.add(["b"], ["y"], roles=[["r"]])
    assert inner.seen == ["a"] and gated.ids == inner.ids == ["a", "b"]


# ---------------------------------------------------------------------------------
# Searches
# ---------------------------------------------------------------------------------


def test_search_passes_the_resolved_candidates_and_nothing_when_unrestricted(listed):
    calls = listed.inner.calls
    assert listed.search("q", k=2) == ["a", "b", "c"] and calls[-1] == (("q",), {"k": 2})
    assert listed.candidates() is None

    listed.search("q", roles=[])
    assert calls[-1][1]["candidates"].tolist() == []
    listed.search(candidates=(2, 0, 2))  # the caller's own order and duplicates, as int64
    explicit = calls[-1][1]["candidates"]
    assert explicit.dtype == np.int64 and explicit.tolist() == [2, 0, 2]
    listed.search(roles=["r"], candidates=[2, 1, 2])  # intersected: sorted and unique
    assert calls[-1][1]["candidates"].tolist() == [2]

    listed.search(filter="n >= 2", roles=["r", "s"])
    listed.search(filter="n >= 2", roles=["s", "r"])
    first, second = calls[-2][1]["candidates"], calls[-1][1]["candidates"]
    assert first is second and not first.flags.writeable  # the store's cached array itself


@pytest.mark.parametrize("call, error, message", [
    (lambda g: g.search(candidates=np.zeros((1, 2), np.int64)), ValueError,
     "candidates passed to GatedIndex must be a 1D array of positions."),
    (lambda g: g.search(candidates=3), ValueError, "candidates passed to GatedIndex must be a 1D array of positions."),
    (lambda g: g.search(roles=("r",)), TypeError, "Argument 'roles' has incorrect type (expected list, got tuple)"),
    (lambda g: g.candidates(roles=("r",)), TypeError, "Argument 'roles' has incorrect type (expected list, got tuple)"),
    (lambda g: g.search_raw("q"), AttributeError, "'ListIndex' object has no attribute 'search_raw'"),
    (lambda g: g._missing, AttributeError, "_missing"),
])
def test_search_refusals(listed, call, error, message):
    calls_before = len(listed.inner.calls)
    with pytest.raises(error) as raised:
        call(listed)
    assert str(raised.value) == message
    assert len(listed.inner.calls) == calls_before


def test_properties_and_delegated_attributes(listed):
    assert (listed.index_type, listed.size, listed.ids, listed.is_trained) == ("filtered", 3, ["a", "b", "c"], True)
    assert repr(listed) == f"GatedIndex({listed.inner!r}, size=3)"
    assert listed.delay == 0.0  # the inner index's own attribute
    untrained = GatedIndex(ListIndex())
    assert untrained.is_trained is False
    vector = GatedIndex(_NuvaroCore())
    assert vector.coreindex is vector.inner.coreindex and vector.is_trained is False


# ---------------------------------------------------------------------------------
# Saving and loading
# ---------------------------------------------------------------------------------


def _saved_vector_pair(path, ids: list[str]) -> GatedIndex:
    gated = GatedIndex(_NuvaroCore())
    vectors = np.random.default_rng(len(ids)).normal(size=(len(ids), DIM)).astype(np.float32)
    gated.add(ids, vectors, metadata=[{"n": i} for i in range(len(ids))])
    gated.save(str(path))
    return gated


class FailingStore(CandidateStore):
    """A store whose save fails after the inner index was saved."""

    @classmethod
    def load_from(cls, store: CandidateStore, scratch) -> FailingStore:
        store.save(str(scratch))
        return cls.load(str(scratch))

    def save(self, directory: str) -> None:
        raise OSError("disk full")


def test_a_failed_save_leaves_the_previous_directory_whole(tmp_path):
    target = tmp_path / "pair"
    _saved_vector_pair(target, ["a", "b", "c"])
    newer = GatedIndex(_VorlexCore())  # an inner index without ids: load cannot compare them
    newer.add(["x", "y"], ["one text", "two texts"], np.eye(2, DIM, dtype=np.float32))

    inner, failing = newer.inner, FailingStore.load_from(newer.candidate_store, tmp_path / "copy")
    del newer  # an inner index serves one gated index at a time
    newer = GatedIndex(inner, failing)
    with pytest.raises(OSError, match="disk full"):
        newer.save(str(target))
    reopened = GatedIndex.load(str(target))
    assert reopened.ids == ["a", "b", "c"] and reopened.inner.index_type == "nuvaro"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["copy", "pair"]


def _replace_filter(path, ids: list[str], deleted: list[str] = []) -> None:
    store = CandidateStore()
    store.add(ids)
    store.delete(deleted)  # left uncompacted: a gap in the positions
    other = path.parent / "other-store"
    store.save(str(other))
    (path / "filter" / "filter.db").write_bytes((other / "filter.db").read_bytes())


@pytest.mark.parametrize("kind", KINDS, ids=[k.name for k in KINDS])
def test_load_refuses_a_store_of_another_size_for_every_inner_kind(kind, tmp_path):
    gated = GatedIndex(kind.make())
    add_docs(gated, kind, make_docs(0, 4))
    gated.save(str(tmp_path / "pair"))
    _replace_filter(tmp_path / "pair", ["d0", "d1", "d2"])
    with pytest.raises(ValueError, match=r"^Corrupted index at '.*pair': .*\(4 vs 3\).*\. Refusing to load"):
        GatedIndex.load(str(tmp_path / "pair"))


@pytest.mark.parametrize("store_ids, deleted, detail", [
    (["b", "a", "c"], [], "the inner index and the candidate store hold different ids (3 vs 3): position 0 holds "
                          "'a' in the inner index and 'b' in the store"),
    (["a", "b"], [], "the inner index and the candidate store hold different ids (3 vs 2): position 2 holds 'c' in "
                     "the inner index and nothing in the store"),
    (["a", "x", "b", "c"], ["x"], "the candidate store's positions have gaps"),
])
def test_load_refuses_stores_whose_positions_name_other_rows(tmp_path, store_ids, deleted, detail):
    _saved_vector_pair(tmp_path / "pair", ["a", "b", "c"])
    _replace_filter(tmp_path / "pair", store_ids, deleted)
    with pytest.raises(ValueError) as raised:
        GatedIndex.load("pair", base_dir=str(tmp_path))
    assert str(raised.value) == f"Corrupted index at 'pair': {detail}. Refusing to load a misaligned index."


def test_save_and_load_refuse_a_path_object(tmp_path, listed):
    for call in (lambda: listed.save(tmp_path), lambda: GatedIndex.load(tmp_path)):
        with pytest.raises(TypeError, match="Argument 'directory' has incorrect type"):
            call()


KILLED_SAVE = r"""
import os, signal, sys
from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine.indexes._keyword_index import _TextCore

class KilledAfterSaving(_TextCore):
    def save(self, directory, base_dir=None):
        super().save(directory)
        os.kill(os.getpid(), signal.SIGKILL)

newer = GatedIndex(KilledAfterSaving())
newer.add(["x", "y"], ["new text", "newer text"], metadata=[{"n": 1}, {"n": 2}])
newer.save(sys.argv[1])
"""


def test_a_save_killed_part_way_leaves_the_previous_directory(tmp_path):
    target = tmp_path / "pair"
    older = GatedIndex(_TextCore())
    older.add(["a", "b", "c"], ["one", "two", "three"])
    older.save(str(target))
    done = subprocess.run([sys.executable, "-c", KILLED_SAVE, str(target)], capture_output=True, timeout=60)
    assert done.returncode == -signal.SIGKILL, done.stderr
    reopened = GatedIndex.load(str(target))
    assert reopened.ids == reopened.inner.ids == ["a", "b", "c"]


def _gated_hybrid() -> GatedIndex:
    """A gated hybrid: an inner index that lists no ids of its own."""
    from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

    texts = ["apple pie", "banana split", "cherry tart", "lemon cake"]
    gated = GatedIndex(_VorlexCore(text_k=3, vector_k=3, top_k=2))
    gated.add(["a", "b", "c", "d"], texts, np.eye(4, 8, dtype=np.float32), roles=[["r"]] * 4)
    return gated


@pytest.mark.parametrize("write", [
    lambda g: g.delete(["zz"]),
    lambda g: g.delete(["a", "zz", "yy"]),
    lambda g: g.update(["b", "zz"], ["fresh text", "more text"], np.eye(2, 8, dtype=np.float32)),
])
def test_ids_the_pair_lacks_are_refused_as_not_in_the_index(write: Callable[[GatedIndex], Any]) -> None:
    gated = _gated_hybrid()
    before = gated.search("apple", np.eye(1, 8, dtype=np.float32)[0], k=2)
    with pytest.raises(ValueError, match=r"^IDs not in this index: \['zz'(, 'yy')?\]; add\(\) them before"):
        write(gated)
    assert gated.size == 4 and gated.search("apple", np.eye(1, 8, dtype=np.float32)[0], k=2) == before


@pytest.mark.parametrize("write, subject", [
    (lambda g: g.add(["\udc80"], ["fresh text"], np.eye(1, 8, dtype=np.float32)), "Document id"),
    (lambda g: g.add(["e"], ["fresh text"], np.eye(1, 8, dtype=np.float32), roles=[["\udc80"]]), "Role"),
    (lambda g: g.add(["e"], ["fresh text"], np.eye(1, 8, dtype=np.float32), metadata=[{"k": ["\udc80"]}]),
     "Metadata key 'k': an element of the value"),
    (lambda g: g.delete(["\udc80"]), "Document id"),
    (lambda g: g.search("apple", np.eye(1, 8, dtype=np.float32)[0], k=2, roles=["\udc80"]), "Role"),
])
def test_text_sqlite_cannot_hold_is_refused_before_either_side_changes(
        write: Callable[[GatedIndex], Any], subject: str) -> None:
    gated = _gated_hybrid()
    with pytest.raises(ValueError, match=f"^{subject} '\\\\udc80' is not valid text: surrogates not allowed"):
        write(gated)
    assert gated.size == 4 and gated.candidate_store.size == 4
