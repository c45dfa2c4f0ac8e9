"""The candidate store against a brute-force model in plain Python: long random runs of
writes (adds, metadata patches, grants, revocations, deletions and compactions, failed
writes, write batches committed or rolled back part-way) with every question asked
after every step, in every filter form, with and without roles. Cached answers are
brought up to date by the store rather than recomputed, so each one is checked against
what the model says the whole store allows at that moment."""

from __future__ import annotations

import dataclasses
import random

import numpy as np
import pytest

import nuvaro_engine._candidate_store as candidate_store
import nuvaro_engine._position_sets as position_sets
import nuvaro_engine._store_memory as store_memory
from nuvaro_engine._candidate_store import CandidateStore
from nuvaro_engine._where_compile import FilterError

ROLES = ("r1", "r2", "r3", "public")
ROLE_LISTS = (None, ["r1"], ["r2", "public"], ["r3", "r1", "r3"], [])
KINDS = ("a", "b", "c")
TAGS = ("x", "y", "z")


@dataclasses.dataclass
class Doc:
    id: str
    year: int | None = None
    kind: str | None = None
    tags: set[str] = dataclasses.field(default_factory=set)
    roles: set[str] = dataclasses.field(default_factory=set)


# (name, what it allows, its three forms: SQL text, dictionary, chain from the store)
FILTERS = [
    ("year >= 2005", lambda p, d: d.year is not None and d.year >= 2005,
     ("year >= 2005", {"year": {"$gte": 2005}}, lambda s: s.where("year", ">=", 2005))),
    ("kind = 'a'", lambda p, d: d.kind == "a",
     ("kind = 'a'", {"kind": "a"}, lambda s: s.where("kind", "=", "a"))),
    ("'x' IN tags", lambda p, d: "x" in d.tags,
     ("'x' IN tags", {"tags": "x"}, lambda s: s.where_any("tags", "=", "x"))),
    ("year IS NULL OR kind IN ('b', 'c')", lambda p, d: d.year is None or d.kind in ("b", "c"),
     ("year IS NULL OR kind IN ('b', 'c')", {"$or": [{"year": None}, {"kind": {"$in": ["b", "c"]}}]},
      lambda s: s.where_null("year") | s.where("kind", "IN", ["b", "c"]))),
    # Keys are one name space without regard to letter case, in every form.
    ("'y' IN tags OR kind = 'a', spelt in other letter cases", lambda p, d: "y" in d.tags or d.kind == "a",
     ("'y' IN TAGS OR KIND = 'a'", {"$or": [{"Tags": "y"}, {"KIND": "a"}]},
      lambda s: s.where_any("TAGS", "=", "y") | s.where("Kind", "=", "a"))),
    ("tags LIKE 'z', spelt Tags", lambda p, d: "z" in d.tags,
     ("Tags LIKE 'z'", {"tAGS": {"$like": "z"}}, lambda s: s.where_any_like("Tags", "z"))),
    # None in a dictionary's list means "no value".
    ("year IS NULL OR year IN (2001, 2002)", lambda p, d: d.year is None or d.year in (2001, 2002),
     ("year IS NULL OR year IN (2001, 2002)", {"year": {"$in": [2001, None, 2002]}},
      lambda s: s.where_null("year") | s.where("year", "IN", [2001, 2002]))),
    ("NOT (tags IS NULL OR tags IN ('x'))", lambda p, d: bool(d.tags) and "x" not in d.tags,
     ("NOT (tags IS NULL OR tags IN ('x'))", {"tags": {"$nin": [None, "x"]}},
      lambda s: ~(~s.where_any_like("tags", "%") | s.where_any("tags", "IN", ["x"])))),
    # Which documents it allows moves when a compaction renumbers them.
    ("position >= 3 AND kind != 'c'", lambda p, d: p >= 3 and d.kind is not None and d.kind != "c",
     ("position >= 3 AND kind != 'c'", {"position": {"$gte": 3}, "kind": {"$ne": "c"}},
      lambda s: s.where("position", ">=", 3).where("kind", "!=", "c"))),
]


class Interrupt(BaseException):
    """Not an error, as Ctrl-C is not: raised inside a write after some of its work."""


class Model:
    """Who holds what at which position, as the store should have it."""

    def __init__(self) -> None:
        self.docs: dict[int, Doc] = {}
        self.serial = 0

    def copy(self) -> Model:
        other = Model()
        other.docs = {p: dataclasses.replace(d, tags=set(d.tags), roles=set(d.roles)) for p, d in self.docs.items()}
        other.serial = self.serial
        return other

    def position_of(self, doc_id: str) -> int:
        return next(p for p, d in self.docs.items() if d.id == doc_id)

    def allowed(self, test, roles: list[str] | None) -> list[int]:
        return sorted(p for p, d in self.docs.items()
                      if (test is None or test(p, d)) and (roles is None or d.roles & set(roles)))

    def has_tags(self) -> bool:
        return any(d.tags for d in self.docs.values())


def random_metadata(rng: random.Random) -> dict:
    meta: dict = {}
    if rng.random() < 0.8:
        meta["year"] = rng.choice([None, *range(2000, 2011)])
    if rng.random() < 0.8:
        meta["kind"] = rng.choice(KINDS)
    if rng.random() < 0.5:
        meta["tags"] = rng.sample(TAGS, rng.randint(0, 2))
    return meta


def apply_metadata(doc: Doc, meta: dict) -> None:
    for key, value in meta.items():
        if key == "tags":
            doc.tags = set(value)
        else:
            setattr(doc, key, value)


# ---------------------------------------------------------------- the writes


def write_add(store: CandidateStore, model: Model, rng: random.Random) -> None:
    ids = [f"d{model.serial + i}" for i in range(rng.randint(1, 4))]
    metas = [random_metadata(rng) for _ in ids]
    store.add(ids, metas)
    model.serial += len(ids)
    start = max(model.docs, default=-1) + 1
    for offset, (doc_id, meta) in enumerate(zip(ids, metas)):
        doc = Doc(doc_id)
        apply_metadata(doc, meta)
        model.docs[start + offset] = doc


def some_ids(model: Model, rng: random.Random, most: int = 3) -> list[str]:
    ids = [d.id for d in model.docs.values()]
    return rng.sample(ids, min(len(ids), rng.randint(1, most)))


def write_update(store: CandidateStore, model: Model, rng: random.Random) -> None:
    ids = some_ids(model, rng)
    metas = [random_metadata(rng) for _ in ids]
    store.update(ids, metas)
    for doc_id, meta in zip(ids, metas):
        apply_metadata(model.docs[model.position_of(doc_id)], meta)


def write_roles(store: CandidateStore, model: Model, rng: random.Random, granting: bool) -> None:
    ids = some_ids(model, rng, 5)
    roles = rng.sample(ROLES, rng.randint(1, 2))
    (store.grant if granting else store.revoke)(ids, roles)
    for doc_id in ids:
        held = model.docs[model.position_of(doc_id)].roles
        if granting:
            held.update(roles)
        else:
            held.difference_update(roles)


def write_delete(store: CandidateStore, model: Model, rng: random.Random) -> None:
    ids = some_ids(model, rng, 2)
    store.delete(ids)
    for doc_id in ids:
        del model.docs[model.position_of(doc_id)]


def write_compact(store: CandidateStore, model: Model, rng: random.Random) -> None:
    store.compact()
    model.docs = dict(enumerate(model.docs[p] for p in sorted(model.docs)))


def write_grant_newest(store: CandidateStore, model: Model, rng: random.Random) -> None:
    """A role granted on the documents added last, as a live index grants new ones."""
    newest = [model.docs[p].id for p in sorted(model.docs)[-rng.randint(1, 3):]]
    role = rng.choice(ROLES)
    store.grant(newest, [role])
    for doc_id in newest:
        model.docs[model.position_of(doc_id)].roles.add(role)


def write_schema_change(store: CandidateStore, model: Model, rng: random.Random) -> None:
    """Every tag removed (the key leaves the schema: texts naming it are refused), or
    a new scalar key: compiled filters are compiled again."""
    ids = [d.id for d in model.docs.values()]
    if rng.random() < 0.5:
        store.update(ids, [{"tags": []} for _ in ids])
        for doc in model.docs.values():
            doc.tags = set()
    else:
        store.update(ids[:1], [{f"extra{model.serial}": 1}])
        model.serial += 1


WRITES = {
    "add": (write_add, 3),
    "grant newest": (write_grant_newest, 2),
    "schema change": (write_schema_change, 0.3),
    "update": (write_update, 2),
    "grant": (lambda s, m, r: write_roles(s, m, r, True), 3),
    "revoke": (lambda s, m, r: write_roles(s, m, r, False), 2),
    "delete": (write_delete, 1),
    "compact": (write_compact, 1),
}


def random_write(store: CandidateStore, model: Model, rng: random.Random) -> None:
    names = list(WRITES)
    name = rng.choices(names, weights=[WRITES[n][1] for n in names])[0]
    if len(model.docs) < 3 and name != "add":
        name = "add"
    WRITES[name][0](store, model, rng)


def failing_write(store: CandidateStore, model: Model, rng: random.Random) -> None:
    """A write that raises part-way; the model does not change."""
    how = rng.randrange(4)
    known = rng.choice([d.id for d in model.docs.values()])
    if how == 0:
        with pytest.raises(ValueError):
            store.add([f"new{model.serial}", known])
    elif how == 1:
        with pytest.raises(ValueError):
            store.grant([known, "missing"], ["public"])
    else:
        # Interrupted once its statements ran, inside the memory's bookkeeping: on
        # replacing a role set, or on logging the change after the role sets changed.
        method = rng.choice(["_replace", "_log"])
        original = getattr(store_memory.StoreMemory, method)

        def interrupted(self, *args):
            original(self, *args)
            raise Interrupt

        ids = some_ids(model, rng, 4)
        try:
            with pytest.MonkeyPatch.context() as patch:
                patch.setattr(store_memory.StoreMemory, method, interrupted)
                if how == 2:
                    store.grant(ids, ["r1", "public"])
                else:
                    store.delete(ids)
        except Interrupt:
            return
        # No role set to replace: the write went through.
        assert method == "_replace"
        for doc_id in ids:
            if how == 2:
                model.docs[model.position_of(doc_id)].roles.update(["r1", "public"])
            else:
                del model.docs[model.position_of(doc_id)]


def batch_then_rollback(store: CandidateStore, model: Model, rng: random.Random) -> None:
    """Writes inside a batch, a question asked in it (it sees them), then a failure:
    everything goes back, the answers computed inside the batch included."""
    pending = model.copy()
    with pytest.raises(Interrupt), store.write_batch():
        for _ in range(rng.randint(1, 3)):
            random_write(store, pending, rng)
            check_some(store, pending, rng)
        raise Interrupt


def batch_then_commit(store: CandidateStore, model: Model, rng: random.Random) -> None:
    """A batch whose caller catches a refused write and one interrupted after its
    statements ran, and commits the rest: those two leave nothing behind, the others
    stay."""
    with store.write_batch() as batch:
        random_write(store, model, rng)
        with pytest.raises(ValueError):
            store.revoke([rng.choice([d.id for d in model.docs.values()]), "missing"], ["r1"])
        original = CandidateStore._write_grants

        def interrupted(self, *args, **kwargs):
            original(self, *args, **kwargs)
            raise Interrupt

        with pytest.MonkeyPatch.context() as patch, pytest.raises(Interrupt):
            patch.setattr(CandidateStore, "_write_grants", interrupted)
            store.grant(some_ids(model, rng, 4), ["r3", "public"])
        random_write(store, model, rng)
        check_some(store, model, rng)
        batch.commit()


# ---------------------------------------------------------------- the questions


def check_answer(store: CandidateStore, model: Model, form, test, roles, name: str) -> None:
    text_form = isinstance(form, (str, dict))
    if text_form and "tags" in name and not model.has_tags():
        # No document holds tags: a text naming them is refused, cached answer or not.
        with pytest.raises(FilterError):
            store.positions(form, roles)
        return
    got = store.positions(form, roles)
    assert got.dtype == np.int64 and not got.flags.writeable
    assert got.tolist() == model.allowed(test, roles), (name, form, roles)


def check_all(store: CandidateStore, model: Model) -> None:
    for roles in ROLE_LISTS:
        check_answer(store, model, None, None, roles, "none")
        for name, test, forms in FILTERS:
            for form in forms:
                check_answer(store, model, form(store) if callable(form) else form, test, roles, name)
        # Never cached: a set is no JSON, so this dictionary has no key.
        check_answer(store, model, {"kind": {"$in": {"a"}}}, lambda p, d: d.kind == "a", roles, "kind in set")
    assert store.filter_by_roles(["r1", "public"]).tolist() == model.allowed(None, ["r1", "public"])
    assert store.size == store._guard.memory.count == len(model.docs)
    # The role table itself holds the model's grants (a restored store reads them there).
    assert sorted(store._guard.conn.execute("SELECT position, role FROM doc_access").fetchall()) == sorted(
        (p, role) for p, d in model.docs.items() for role in d.roles)


def check_some(store: CandidateStore, model: Model, rng: random.Random) -> None:
    name, test, forms = rng.choice(FILTERS)
    form = rng.choice(forms)
    check_answer(store, model, form(store) if callable(form) else form, test, rng.choice(ROLE_LISTS), name)


@pytest.mark.parametrize("seed, cache_size, kept_changes, listed", [
    (1, 256, 512, 2000),
    (2, 256, 512, 2000),
    (3, 7, 512, 2000),  # answers leave the cache and are computed again
    (4, 256, 3, 2000),  # answers outlive the logged changes and are computed again
    # Changed positions read by range or by the whole table, not listed; role
    # membership through a mask rather than by bisection.
    (5, 256, 512, 2),
])
def test_every_answer_matches_the_model_after_every_step(seed: int, cache_size: int, kept_changes: int, listed: int,
                                                          monkeypatch: pytest.MonkeyPatch, tmp_path) -> None:
    monkeypatch.setattr(candidate_store, "_CACHE_SIZE", cache_size)
    monkeypatch.setattr(store_memory, "MAX_CHANGES", kept_changes)
    monkeypatch.setattr(store_memory, "LISTED_POSITIONS", listed)
    monkeypatch.setattr(candidate_store, "LISTED_POSITIONS", listed)
    monkeypatch.setattr(store_memory, "CATCH_UP_SHARE", 0.25 if listed > 2 else 0.1)
    monkeypatch.setattr(position_sets, "BISECTED_PROBES", 20_000 if listed > 2 else 0)
    rng = random.Random(seed)
    store, model = CandidateStore(), Model()
    store.add(["first"], [{"year": 2000, "kind": "a", "tags": ["x"]}])
    model.docs[0] = Doc("first", 2000, "a", {"x"})
    model.serial = 1
    for step in range(150):
        choice = rng.random()
        if choice < 0.08:
            failing_write(store, model, rng)
        elif choice < 0.14:
            batch_then_rollback(store, model, rng)
        elif choice < 0.18:
            batch_then_commit(store, model, rng)
        else:
            random_write(store, model, rng)
        check_all(store, model)
    store.save(str(tmp_path))
    check_all(CandidateStore.load(str(tmp_path)), model)
