"""What a role restriction promises, whatever a caller, a failure or a saved directory
does: a search restricted to roles R returns only documents granted a role in R, and the
store and the inner index hold the same documents at the same positions after every
call, successful or not."""

from __future__ import annotations

import copy
import gc
import itertools
import pickle
import json
import signal
import sqlite3
import threading
import time

import numpy as np
import pytest

from nuvaro_engine._candidate_store import CandidateStore
from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine._where_chain import WhereChain, _And, _Or, condition
from nuvaro_engine._where_compile import FilterError
from nuvaro_engine.indexes._keyword_index import _TextCore
from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._shard_flow import _StreamingCore
from nuvaro_engine.indexes._term_overlap import _HashMatchCore
from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

DIM = 8

# ---------------------------------------------------------------------------------
# A small pair and the brute-force model of who may see what
# ---------------------------------------------------------------------------------

DOCS = [  # id, year, roles
    ("p0", 2001, ["public"]),
    ("s1", 2002, ["admin"]),
    ("p2", 2003, ["public", "staff"]),
    ("s3", 9000, ["admin"]),
    ("n4", 2005, []),
]


def visible(filter_year_above: int | None, roles: list[str] | None) -> list[int]:
    return [p for p, (_, year, granted) in enumerate(DOCS)
            if (filter_year_above is None or year > filter_year_above)
            and (roles is None or set(granted) & set(roles))]


@pytest.fixture
def store() -> CandidateStore:
    s = CandidateStore()
    s.add([d[0] for d in DOCS], [{"year": d[1]} for d in DOCS])
    for role in ("public", "admin", "staff"):
        s.grant([d[0] for d in DOCS if role in d[2]], [role])
    return s


def check_model(s: CandidateStore) -> None:
    """Every plain question gets the brute-force answer, cached or not."""
    for _ in range(2):  # the first round may fill the cache, the second reads it
        for roles in (None, ["public"], ["admin"], ["staff", "public"], []):
            assert s.positions(roles=roles).tolist() == visible(None, roles)
            for year, form in [(2002, "year > 2002"), (2002, {"year": {"$gt": 2002}}),
                               (2002, s.where("year", ">", 2002)), (5000, "year > 5000")]:
                assert s.positions(form, roles).tolist() == visible(year, roles), (form, roles)


class Conforming(str):
    """Equal to "public" as a str, bound into SQL as "admin"."""

    def __conform__(self, protocol):
        return "admin"


class Shifty(str):
    """A filter text whose own methods say something else than it holds."""

    def strip(self, *args):
        return "year > 5000"

    def __str__(self):
        return "year > 5000"


class AlwaysEqual:
    def __eq__(self, other):
        return True

    def __hash__(self):
        return hash("public")

    def __conform__(self, protocol):
        return 2002


@pytest.mark.parametrize("hostile, error", [
    (lambda s: s.positions(roles=[Conforming("public")]), TypeError),
    (lambda s: s.positions("year > 2002", roles=[Conforming("public")]), TypeError),
    (lambda s: s.positions(roles=[1.0]), TypeError),
    (lambda s: s.positions(roles=[1]), TypeError),
    (lambda s: s.positions(roles=[None]), TypeError),
    (lambda s: s.positions(roles=[b"public"]), TypeError),
    (lambda s: s.filter_by_roles([Conforming("public")]), TypeError),
    (lambda s: s.grant(["p0"], [Conforming("x")]), TypeError),
    (lambda s: s.revoke(["p0"], [None]), TypeError),
    (lambda s: s.positions(Shifty("year > 2002"), ["public"]), None),
    (lambda s: s.positions({"year": {"$gt": Shifty("2002")}}, ["admin"]), None),
    # An object that adapts itself to SQL is no filter value (refused as the dictionary refuses it).
    (lambda s: s.positions(s.where("year", ">", AlwaysEqual()), ["public"]), FilterError),
    (lambda s: s.positions(s.where("year", ">", 2002.0), ["public"]), None),
    (lambda s: s.positions(s.where("year", ">", True), ["public"]), None),
], ids=itertools.count())
def test_hostile_role_and_filter_forms_never_poison_another_answer(store, hostile, error):
    check_model(store)  # fills the cache with the plain answers first
    if error is None:
        hostile(store)
    else:
        with pytest.raises(error):
            hostile(store)
    check_model(store)
    if error is None:
        hostile(store)  # and once more with the plain answers cached
        check_model(store)


def test_a_str_subclass_filter_is_compiled_as_the_text_it_holds(store):
    assert store.positions(Shifty("year > 2002"), None).tolist() == visible(2002, None)
    assert store.positions("year > 5000").tolist() == visible(5000, None)


def test_handed_out_arrays_can_never_be_made_writable(store):
    answer = store.positions(roles=["public"])
    for array in (answer, answer.view(), np.asarray(answer)):
        with pytest.raises(ValueError):
            array.setflags(write=True)
    base = answer.base
    while isinstance(base, np.ndarray):
        with pytest.raises(ValueError):
            base.setflags(write=True)
        base = base.base
    assert store.positions(roles=["public"]) is answer and answer.tolist() == visible(None, ["public"])


def test_filter_trees_are_immutable_and_cycles_or_blowups_are_refused(store):
    chain = store.where("year", ">", 1).where("year", "<", 3000)
    node = chain._node
    with pytest.raises(AttributeError, match="immutable"):
        node.parts = (node,)
    with pytest.raises(AttributeError, match="immutable"):
        chain._node = None
    # Past the guard with the object's own setter: the store still refuses, at once.
    object.__setattr__(node, "parts", (node.parts[0], node))
    with pytest.raises(FilterError, match="contains itself"):
        store.positions(chain, ["public"])
    # A small graph whose shared parts unfold to 16**15 terms: a walk that unfolded it
    # would never end, so only a refusal that counts as it goes can answer.
    layered = condition("year", ">", (1,))
    for level in range(15):  # within the nesting limit: it is the size that is refused
        # AND and OR in turn: a copy of a run inside a run of its own kind would be one
        # run, refused as too long before it is too large.
        kind = _And if level % 2 else _Or
        wide = kind.__new__(kind)
        object.__setattr__(wide, "parts", (layered,) * 16)
        layered = wide
    with pytest.raises(FilterError, match="too large"):
        store.positions(WhereChain(None, layered), ["public"])
    with store._guard.lock:  # no walk kept the lock
        pass
    check_model(store)


# ---------------------------------------------------------------------------------
# Every write, every inner kind: both sides or neither
# ---------------------------------------------------------------------------------

TEXTS = ["red apple", "green pear", "blue plum", "ripe fig", "sour lime", "sweet date"]


def texts(n: int, start: int = 0) -> list[str]:
    return [f"{TEXTS[i % len(TEXTS)]} number{i}" for i in range(start, start + n)]


def vectors(n: int, seed: int = 0) -> np.ndarray:
    return np.random.default_rng(seed).normal(size=(n, DIM)).astype(np.float32)


# name, constructor, add arguments, update arguments (None: no update/delete)
KINDS = {
    "vector": (_NuvaroCore, lambda n, s: (vectors(n, s),), lambda n, s: (vectors(n, s + 100),)),
    "bm25": (_RelevanceCore, lambda n, s: (texts(n, s),), lambda n, s: (texts(n, s + 3),)),
    "keyword": (_TextCore, lambda n, s: (texts(n, s),), lambda n, s: (texts(n, s + 3),)),
    "term-overlap": (_HashMatchCore, lambda n, s: (texts(n, s),), lambda n, s: (texts(n, s + 3),)),
    "hybrid": (_VorlexCore, lambda n, s: (texts(n, s), vectors(n, s)),
               lambda n, s: (texts(n, s + 3), vectors(n, s + 100))),
    "streaming": (_StreamingCore, lambda n, s: (texts(n, s), vectors(n, s)), None),
}


def make_pair(kind: str, count: int = 6, make=None) -> GatedIndex:
    default, add_args, _ = KINDS[kind]
    gated = GatedIndex((make or default)())
    ids = [f"d{i}" for i in range(count)]
    gated.add(ids, *add_args(count, 0), metadata=[{"n": i} for i in range(count)],
              roles=[["public"] if i % 2 == 0 else ["secret"] for i in range(count)])
    return gated


def assert_aligned(gated: GatedIndex) -> None:
    """Both sides hold the same documents and every role restriction stays inside its
    grants: the public documents are the even-numbered ones, whatever survived."""
    store = gated.candidate_store
    assert store.size == store._guard.memory.count == gated.inner.size
    ids = store.ids
    held = getattr(gated.inner, "ids", None) or getattr(getattr(gated.inner, "text_index", None), "ids", None)
    if held:
        assert list(held) == ids
    assert store.positions().tolist() == list(range(len(ids)))
    public = [p for p, doc_id in enumerate(ids) if int(doc_id[1:]) % 2 == 0]
    assert gated.candidates(roles=["public"]).tolist() == public


class Boom(MemoryError):
    pass


def _raise(*args, **kwargs):
    raise Boom


# (what fails, write) -> how it is made to fail. Every write is then checked: refused
# whole, and the pair as it was.
STORE_FAILURES = {
    "store add": ("add", "add"),
    "store grant": ("add", "_write_grants"),
    "store delete": ("delete", "delete"),
    "store compact": ("delete", "compact"),
    "store update": ("update", "_write_scalars"),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("failure", STORE_FAILURES)
def test_a_store_failure_in_any_write_leaves_both_sides_as_they_were(kind, failure, monkeypatch):
    write, method = STORE_FAILURES[failure]
    _, add_args, update_args = KINDS[kind]
    if update_args is None and write != "add":
        pytest.skip("the streaming index neither updates nor deletes")
    gated = make_pair(kind)
    before = (gated.ids, gated.inner.size, gated.candidates(filter="n >= 0", roles=["public"]).tolist())
    monkeypatch.setattr(CandidateStore, method, _raise)
    with pytest.raises(Boom):
        if write == "add":
            gated.add(["d6", "d7"], *add_args(2, 6), metadata=[{"n": 6}, {"n": 7}],
                      roles=[["public"], ["secret"]])
        elif write == "delete":
            gated.delete(["d1"])
        else:
            gated.update(["d0"], *update_args(1, 0), metadata=[{"n": 60}])
    monkeypatch.undo()
    assert (gated.ids, gated.inner.size, gated.candidates(filter="n >= 0", roles=["public"]).tolist()) == before
    assert_aligned(gated)


def _subclass_raising_after(kind: str, method: str, error: BaseException) -> type:
    """The kind's class whose `method` finishes its work, then raises: the shape of a
    Ctrl-C that arrives once the inner change is done."""
    base = KINDS[kind][0]

    def finished_then_raised(self, *args, **kwargs):
        getattr(base, method)(self, *args, **kwargs)
        if getattr(self, "armed", False):
            raise error

    return type(f"Interrupted{base.__name__}", (base,), {method: finished_then_raised})


@pytest.mark.parametrize("kind", ["vector", "keyword", "term-overlap", "bm25", "hybrid"])
@pytest.mark.parametrize("write", ["add", "delete"])
def test_an_interruption_after_the_inner_change_commits_the_store(kind, write):
    _, add_args, _ = KINDS[kind]
    gated = make_pair(kind, make=_subclass_raising_after(kind, write, KeyboardInterrupt()))
    gated.inner.armed = True
    with pytest.raises(KeyboardInterrupt):
        if write == "add":
            gated.add(["d6"], *add_args(1, 6), roles=[["public"]])
        else:
            gated.delete(["d2"])
    assert_aligned(gated)
    assert ("d6" in gated.ids) if write == "add" else ("d2" not in gated.ids)


def test_an_interruption_after_a_streaming_batch_commits_the_store():
    gated = make_pair("streaming", make=_subclass_raising_after("streaming", "add_batch", KeyboardInterrupt()))
    gated.inner.armed = True
    with pytest.raises(KeyboardInterrupt):
        gated.add(["d6", "d7"], *KINDS["streaming"][1](2, 6), roles=[["public"], ["secret"]])
    assert_aligned(gated)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("write", ["add", "update", "delete"])
def test_an_inner_refusal_leaves_the_store_as_it_was(kind, write, monkeypatch):
    _, add_args, update_args = KINDS[kind]
    if update_args is None and write != "add":
        pytest.skip("the streaming index neither updates nor deletes")
    gated = make_pair(kind)
    before = (gated.ids, gated.candidates(filter="n >= 3", roles=["public"]).tolist())
    method = "add_batch" if kind == "streaming" else write
    monkeypatch.setattr(type(gated.inner), method, _raise)
    with pytest.raises(Boom):
        if write == "add":
            gated.add(["d6"], *add_args(1, 6), metadata=[{"n": 6}], roles=[["public"]])
        elif write == "update":
            gated.update(["d0"], *update_args(1, 0), metadata=[{"n": 60}])
        else:
            gated.delete(["d2"])
    monkeypatch.undo()
    assert (gated.ids, gated.candidates(filter="n >= 3", roles=["public"]).tolist()) == before
    assert_aligned(gated)


def _raise_interrupt(signum, frame):
    raise KeyboardInterrupt


@pytest.mark.in_child
@pytest.mark.parametrize("kind", KINDS)
def test_ctrl_c_at_any_moment_of_a_write_keeps_the_pair_aligned(kind):
    # A real signal, raised wherever the write happens to be when it arrives: inside
    # the store's part, inside the inner index (native code takes it on its way back),
    # or during the commit. Whatever it stops, both sides agree afterwards.
    _, add_args, update_args = KINDS[kind]
    gated = make_pair(kind, 40)
    next_id = 40
    delays = [0.0001, 0.0003, 0.001, 0.002, 0.004, 0.008]
    for delay, write in itertools.product(delays, ["add", "update", "delete"]):
        if update_args is None and write != "add":
            continue
        previous = signal.signal(signal.SIGALRM, _raise_interrupt)
        try:
            # Armed inside the try: a signal that fires at once is caught here too.
            signal.setitimer(signal.ITIMER_REAL, delay)
            if write == "add":
                gated.add([f"d{next_id}", f"d{next_id + 1}"], *add_args(2, next_id),
                          metadata=[{"n": next_id}, {"n": next_id + 1}],
                          roles=[["public"] if i % 2 == 0 else ["secret"] for i in (next_id, next_id + 1)])
            elif write == "update":
                gated.update([gated.ids[1]], *update_args(1, next_id), metadata=[{"n": -1}])
            else:
                gated.delete([gated.ids[-1]])
            time.sleep(0.02)  # the signal arrives here when the write was quicker
        except KeyboardInterrupt:
            pass
        except Exception:
            # An interruption inside another library's own work may surface as that
            # library's error (bm25s writing the hybrid's checkpoint): the write is
            # refused all the same, and the pair must still agree.
            pass
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        next_id += 2
        assert_aligned(gated)


# ---------------------------------------------------------------------------------
# Role restrictions under threads
# ---------------------------------------------------------------------------------

def test_role_restricted_searches_beside_every_kind_of_write_stay_inside_the_grants():
    # Documents named pub-* are public for ever, sec-* never are; flip-* are granted and
    # revoked public over and over. No search for public may return a sec-* document.
    gated = GatedIndex(_TextCore())
    gated.add([f"pub-{i}" for i in range(20)], texts(20), roles=[["public"]] * 20)
    gated.add([f"sec-{i}" for i in range(20)], texts(20), roles=[["secret"]] * 20)
    gated.add([f"flip-{i}" for i in range(5)], texts(5), roles=[["secret"]] * 5)
    stop = threading.Event()
    failures: list[str] = []
    counter = itertools.count(100)

    def searcher() -> None:
        while not stop.is_set():
            for form in (None, "n IS NULL", {"n": None}):
                try:
                    hits = gated.search("apple pear plum fig lime date", 100, filter=form, roles=["public"])
                except FilterError:
                    continue  # no document holds n yet: refused as unknown
                bad = [hit.id for hit in hits if hit.id.startswith("sec-")]
                if bad:
                    failures.append(f"{form}: {bad}")

    def writer() -> None:
        try:
            while not stop.is_set():
                i = next(counter)
                gated.grant([f"flip-{i % 5}"], ["public"])
                gated.revoke([f"flip-{i % 5}"], ["public"])
                gated.add([f"sec-{i}"], [f"red apple {i}"], metadata=[{"n": i}], roles=[["secret"]])
                gated.update_metadata([f"sec-{i}"], [{"n": None}])
                gated.add([f"pub-{i}"], [f"green pear {i}"], roles=[["public"]])
                # An earlier document goes, so the store renumbers its rows under the searches.
                gated.delete([f"sec-{i}"] + ([f"pub-{i - 1}"] if i > 100 else []))
        except Exception as error:  # pragma: no cover - reported below
            failures.append(repr(error))

    threads = [threading.Thread(target=searcher) for _ in range(2)] + [threading.Thread(target=writer)]
    for thread in threads:
        thread.start()
    time.sleep(1.5)
    stop.set()
    for thread in threads:
        thread.join()
    assert failures == []
    assert gated.size == gated.inner.size and gated.ids == gated.inner.ids


# ---------------------------------------------------------------------------------
# Alignment that a caller could break, and what the pair does about it
# ---------------------------------------------------------------------------------

def test_wrapping_an_index_that_already_holds_documents_is_refused():
    inner = _TextCore()
    inner.add(["a", "b"], ["one", "two"])
    with pytest.raises(ValueError, match=r"^The inner index holds 2 documents and the candidate store 0: a "
                                         r"GatedIndex starts from an empty index"):
        GatedIndex(inner)
    store = CandidateStore()
    store.add(["a", "b"])
    assert GatedIndex(inner, store).ids == ["a", "b"]


@pytest.mark.parametrize("kind", ["vector", "keyword", "hybrid"])
def test_wrapping_a_store_that_holds_other_ids_is_refused(kind):
    gated = make_pair(kind, 4)
    other = CandidateStore()
    other.add(["d0", "d1", "x", "d3"])
    other.grant(["x"], ["secret"])
    with pytest.raises(ValueError, match=r"do not hold the same documents: the inner index and the candidate store "
                                         r"hold different ids \(4 vs 4\): position 2 holds 'd2' in the inner index "
                                         r"and 'x' in the store\.$"):
        GatedIndex(gated.inner, other)


def test_a_store_serves_one_gated_index_at_a_time():
    first = make_pair("vector", 4)
    second_inner = KINDS["vector"][0]()
    second_inner.add([f"d{i}" for i in range(4)], vectors(4, 0))
    with pytest.raises(ValueError, match="already serves another GatedIndex"):
        GatedIndex(second_inner, first.candidate_store)
    store = first.candidate_store
    del first
    gc.collect()
    assert GatedIndex(second_inner, store).ids == [f"d{i}" for i in range(4)]


SERVED_MOVES = {
    "add": lambda store: store.add(["x"]),
    "delete": lambda store: store.delete(["d1"]),
    "compact": lambda store: store.compact(),
    "add in a batch": lambda store: _in_a_batch(store, lambda: store.add(["x"])),
}


def _in_a_batch(store: CandidateStore, write) -> None:
    with store.write_batch() as batch:
        write()
        batch.commit()


GATED_WRITES = {
    "add": lambda gated: gated.add(["d9"], ["a new text"]),
    "update": lambda gated: gated.update(["d1"], ["another text"]),
    "delete": lambda gated: gated.delete(["d1"]),
}

GATED_WRITE_IN_A_BATCH = (
    "A write batch of this store is already open on this thread. A GatedIndex write is a write batch of its own, "
    "covering its store and its inner index, and cannot run inside the store's write_batch: call it outside the "
    "block. To change many documents together, pass them as lists to one call (add, update or delete with every id).")


@pytest.mark.parametrize("write", GATED_WRITES)
def test_a_gated_write_inside_the_stores_write_batch_says_how_to_group_gated_changes(write):
    gated = make_pair("keyword", 4)
    store = gated.candidate_store
    with store.write_batch() as batch:
        store.grant(["d1"], ["extra"])
        with pytest.raises(RuntimeError) as refused:
            GATED_WRITES[write](gated)
        batch.commit()  # the batch's own writes are untouched by the refusal
    assert str(refused.value) == GATED_WRITE_IN_A_BATCH
    assert_aligned(gated)
    assert gated.candidates(roles=["extra"]).tolist() == [1]
    GATED_WRITES[write](gated)  # outside the block it runs
    assert_aligned(gated)


@pytest.mark.parametrize("kind", ["vector", "keyword"])
@pytest.mark.parametrize("move", SERVED_MOVES)
def test_a_served_store_refuses_writes_that_move_its_positions(kind, move):
    gated = make_pair(kind, 4)
    store = gated.candidate_store
    with pytest.raises(RuntimeError, match=r"^This candidate store serves a GatedIndex: .* Add and delete "
                                           r"documents through the GatedIndex"):
        SERVED_MOVES[move](store)
    assert_aligned(gated)
    # Writes that move no position stay open, and searches see them.
    store.grant(["d1"], ["public"])
    store.revoke(["d0"], ["public"])
    store.update(["d2"], [{"n": 40}])
    assert gated.candidates("n >= 1", ["public"]).tolist() == [1, 2]
    # Once the gated index is gone, the store is the caller's again.
    del gated
    gc.collect()
    SERVED_MOVES[move](store)


@pytest.mark.parametrize("kind", ["vector", "keyword"])
def test_an_inner_index_serves_one_gated_index_at_a_time(kind, tmp_path):
    first = make_pair(kind, 4)
    first.save(str(tmp_path / "pair"))
    store = CandidateStore.load(str(tmp_path / "pair" / "filter"))
    with pytest.raises(ValueError, match=r"^This index already serves another GatedIndex"):
        GatedIndex(first.inner, store)
    # The refusal left the store free for another gated index.
    inner = first.inner
    del first
    gc.collect()
    second = GatedIndex(inner, store)
    second.delete(["d1"])
    assert_aligned(second)


@pytest.mark.parametrize("kind", ["vector", "keyword"])
@pytest.mark.parametrize("part", ["store", "gated index"])
def test_copies_of_a_store_or_a_gated_index_are_refused(kind, part):
    gated = make_pair(kind, 4)
    target = gated.candidate_store if part == "store" else gated
    with pytest.raises(TypeError) as deep:
        copy.deepcopy(target)
    with pytest.raises(TypeError) as pickled:
        pickle.dumps(target)
    with pytest.raises(TypeError) as shallow:
        copy.copy(target)
    assert str(shallow.value) == str(deep.value) == str(pickled.value)
    gc.collect()
    # No second owner came to be: a new gated index over the same parts is still refused,
    # and the pair still answers from its own connection.
    with pytest.raises(ValueError, match="already serves another GatedIndex"):
        GatedIndex(gated.inner, gated.candidate_store)
    assert_aligned(gated)


def test_an_ordinary_inner_error_never_counts_as_done():
    # The inner index refuses after the store's change, while its size happens to equal
    # the store's new count: the store still rolls back.
    base = KINDS["vector"][0]

    class Refusing(base):
        lying = False

        def delete(self, ids):
            self.lying = True
            raise KeyError("refused")

        @property
        def size(self):
            return base.size.__get__(self) - self.lying

    gated = make_pair("vector", 4, make=Refusing)
    with pytest.raises(KeyError):
        gated.delete(["d1"])
    gated.inner.lying = False
    assert gated.candidate_store.ids == ["d0", "d1", "d2", "d3"]
    assert gated.candidates(roles=["secret"]).tolist() == [1, 3]


@pytest.mark.parametrize("name", ["fit", "add_batch"])
def test_changes_of_the_inner_index_alone_are_not_passed_on(name):
    gated = make_pair("streaming" if name == "add_batch" else "vector")
    with pytest.raises(AttributeError, match=rf"^GatedIndex does not pass {name}\(\) on to its inner index"):
        getattr(gated, name)
    assert gated.expected_recall == gated.inner.expected_recall if name == "add_batch" else True


def test_a_misaligned_pair_refuses_to_search_and_to_save(tmp_path):
    gated = make_pair("keyword")
    gated.save(str(tmp_path / "pair"))
    gated.inner.add(["x"], ["bypassing the store"])
    with pytest.raises(RuntimeError, match=r"^The inner index or the candidate store of this GatedIndex was changed "
                       r"outside it.*\(7 vs 6\): position 6 holds 'x' in the inner index and nothing in the store\)"):
        gated.search("apple", 3, roles=["public"])
    with pytest.raises(ValueError, match=r"^Refusing to save a misaligned index to .*different ids \(7 vs 6\)"):
        gated.save(str(tmp_path / "pair"))
    assert GatedIndex.load(str(tmp_path / "pair")).ids == [f"d{i}" for i in range(6)]


def test_a_hybrid_directory_whose_filter_is_in_another_order_is_refused(tmp_path):
    gated = make_pair("hybrid")
    gated.save(str(tmp_path / "pair"))
    other = CandidateStore()
    other.add([f"d{i}" for i in reversed(range(6))])
    other.grant([f"d{i}" for i in range(6) if i % 2 == 0], ["public"])
    other.save(str(tmp_path / "other"))
    (tmp_path / "pair" / "filter" / "filter.db").write_bytes((tmp_path / "other" / "filter.db").read_bytes())
    with pytest.raises(ValueError, match=r"different ids \(6 vs 6\): position 0 holds 'd0' in the inner index and "
                       r"'d5' in the store\. Refusing to load a misaligned index\.$"):
        GatedIndex.load(str(tmp_path / "pair"))


def _corrupt(path, how: str) -> None:
    filter_dir = path / "filter"
    if how == "filter is a file":
        for child in filter_dir.iterdir():
            child.unlink()
        filter_dir.rmdir()
        filter_dir.write_text("not a directory")
    elif how == "zero-filled filter.db":
        size = (filter_dir / "filter.db").stat().st_size
        (filter_dir / "filter.db").write_bytes(bytes(size))
    elif how == "damaged filter.db":
        data = bytearray((filter_dir / "filter.db").read_bytes())
        data[100:4096] = b"\xff" * (4096 - 100)
        (filter_dir / "filter.db").write_bytes(bytes(data))
    elif how == "stray role row":
        conn = sqlite3.connect(filter_dir / "filter.db")
        conn.execute("INSERT INTO doc_access (position, role) VALUES (6, 'public')")
        conn.commit()
        conn.close()
    elif how == "metadata row without its document":
        conn = sqlite3.connect(filter_dir / "filter.db")
        conn.execute("INSERT INTO metadata (position) VALUES (40)")
        conn.commit()
        conn.close()
    elif how == "store config says another type":
        (filter_dir / "config.json").write_text(json.dumps({"index_type": "nuvaro"}))
    elif how == "gated config says another type":
        (path / "config.json").write_text(json.dumps({"index_type": "candidate_store"}))


@pytest.mark.parametrize("how", ["filter is a file", "zero-filled filter.db", "damaged filter.db", "stray role row",
                                 "metadata row without its document", "store config says another type",
                                 "gated config says another type"])
def test_damaged_saved_directories_are_refused_as_corrupted(tmp_path, how):
    make_pair("keyword").save(str(tmp_path / "pair"))
    _corrupt(tmp_path / "pair", how)
    with pytest.raises(ValueError) as raised:
        GatedIndex.load(str(tmp_path / "pair"))
    message = str(raised.value)
    assert message.startswith(f"Corrupted index at '{tmp_path / 'pair'}'") or \
        "holds a candidate store" in message, message


# ---------------------------------------------------------------------------------
# Writes that used to crash or lose what the caller gave
# ---------------------------------------------------------------------------------

@pytest.mark.parametrize("key", ["order", "group", "limit", "index", "values", "select", "from", "default"])
def test_metadata_keys_that_are_sql_keywords_work_in_every_filter_form(key, tmp_path):
    gated = make_pair("keyword")
    gated.update_metadata(["d0", "d1", "d2"], [{key: 1}, {key: 2}, {key: 3}])
    store = gated.candidate_store
    for form in (f'"{key}" >= 2', {key: {"$gte": 2}}, store.where(key, ">=", 2)):
        assert gated.candidates(form, ["public", "secret"]).tolist() == [1, 2]
    gated.delete(["d0"])
    assert store.positions({key: 3}).tolist() == [1]
    store.save(str(tmp_path / "store"))
    assert CandidateStore.load(str(tmp_path / "store")).positions({key: 2}).tolist() == [0]


@pytest.mark.parametrize("call, error, message", [
    (lambda g: g.update_metadata(["d0", "d1", "d2"], [{"n": 9}]), ValueError, "metadata length 1 != ids length 3"),
    (lambda g: g.add(["x", "y"], texts(2), [{"n": 1}, {"n": 2}]), TypeError,
     "_TextCore.add() takes no further documents: its argument 'parallel' got a list. Pass metadata= and roles= "
     "by keyword."),
    (lambda g: g.add(["x"], texts(1), vectors=vectors(1)), TypeError, None),
    (lambda g: g.add(["x", "y"], texts(1)), ValueError, "ids and texts must be the same length: got 2 ids and 1 texts"),
    (lambda g: g.update(["d0", "d1"], texts(1), metadata=[{"n": 1}, {"n": 2}]), ValueError,
     "ids and texts must be the same length: got 2 ids and 1 texts"),
    (lambda g: g.add(["x"], texts(1), metadata=[{"Id": "y"}]), ValueError,
     "Metadata key 'Id' is reserved: every filter on 'id' means the document's own id."),
    (lambda g: g.add(["x", "x"], texts(2)), ValueError, "IDs given more than once: ['x']. Each id names one document."),
    (lambda g: g.add(["x"], texts(1), metadata=[{"home": {"city": "Oslo"}}]), TypeError, None),
    (lambda g: g.add(["x"], texts(1), metadata=["year=1"]), TypeError,
     "The metadata of each document must be a dict, got str (entry 0)."),
    (lambda g: g.add(["x"], texts(1), metadata=[{"big": -2 ** 70}]), ValueError, None),
    (lambda g: g.add(["x"], texts(1), metadata=[{f"k{i}": i for i in range(2100)}]), ValueError, None),
    (lambda g: g.candidates({"n": {"$in": list(range(g.candidate_store._guard.conn.getlimit(
        sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER) + 1))}}), FilterError, None),
    (lambda g: g.candidates(WhereChain(None, _And.__new__(_And))), FilterError, None),
], ids=itertools.count())
def test_unusable_writes_and_filters_get_a_clear_error_and_change_nothing(call, error, message):
    gated = make_pair("keyword")
    gated.candidate_store.update(["d0"], [{"n": 0}])
    before = (gated.ids, gated.inner.ids, gated.candidate_store.schema(),
              gated.candidates("n >= 0", ["public", "secret"]).tolist())
    with pytest.raises(error) as raised:
        call(gated)
    if message is not None:
        assert str(raised.value) == message
    assert type(raised.value).__module__ != "sqlite3"
    assert (gated.ids, gated.inner.ids, gated.candidate_store.schema(),
            gated.candidates("n >= 0", ["public", "secret"]).tolist()) == before
    assert_aligned(gated)
