"""Edits of a term-overlap index interleaved with searches, saves and loads: every
answer and every saved file must be what the same documents give when the postings
are rebuilt after each change (a plain Python model of the index)."""

from __future__ import annotations

import filecmp
import io
import json
import random
import re
from pathlib import Path

import numpy as np
import pytest

from nuvaro_engine.indexes import _term_overlap
from nuvaro_engine.indexes._term_overlap import _HashMatchCore

WORDS = [f"w{i}" for i in range(40)]
SAVED_FILES = ("indptr.npy", "indices.npy", "vocab.json", "config.json", "ids.json")


def terms_of(text: str) -> list[str]:
    return list(dict.fromkeys(re.findall(r"\w+", text.lower())))


class Model:
    """The index as the full rebuild defines it: documents in position order, term ids
    in order of first appearance since the last reset, postings ascending."""

    def __init__(self) -> None:
        self.vocab: dict[str, int] = {}
        self.docs: list[tuple[str, list[str]]] = []

    def _learn(self, texts: list[str]) -> list[list[str]]:
        lists = [terms_of(t) for t in texts]
        for terms in lists:
            for term in terms:
                self.vocab.setdefault(term, len(self.vocab))
        return lists

    def add(self, ids: list[str], texts: list[str]) -> None:
        self.docs += zip(ids, self._learn(texts))

    def update(self, ids: list[str], texts: list[str]) -> None:
        at = {doc_id: p for p, (doc_id, _) in enumerate(self.docs)}
        for doc_id, terms in zip(ids, self._learn(texts)):
            self.docs[at[doc_id]] = (doc_id, terms)

    def delete(self, ids: list[str]) -> None:
        self.docs = [d for d in self.docs if d[0] not in set(ids)]
        if not self.docs:
            self.vocab = {}

    def postings(self) -> tuple[np.ndarray, np.ndarray]:
        lists: list[list[int]] = [[] for _ in self.vocab]
        for p, (_, terms) in enumerate(self.docs):
            for term in terms:
                lists[self.vocab[term]].append(p)
        indptr = np.zeros(len(lists) + 1, dtype=np.int64)
        indptr[1:] = np.cumsum([len(x) for x in lists])
        indices = np.array([p for x in lists for p in x], dtype=np.int32)
        return indptr, indices

    def search(self, query: str, k: int, candidates: set[int] | None = None) -> tuple[list[int], list[float]]:
        wanted = set(terms_of(query))
        scored = [(-len(wanted & set(terms)), p) for p, (_, terms) in enumerate(self.docs)
                  if wanted & set(terms) and (candidates is None or p in candidates)]
        best = sorted(scored)[:k]
        return [p for _, p in best] + [-1] * (k - len(best)), [float(-s) for s, _ in best] + [0.0] * (k - len(best))


def npy_bytes(array: np.ndarray) -> bytes:
    out = io.BytesIO()
    np.save(out, array)
    return out.getvalue()


def check(index: _HashMatchCore, model: Model, directory: Path, rng: random.Random) -> None:
    """Searches (with and without candidates) and a save agree with the model."""
    assert index.ids == [d[0] for d in model.docs] and index.size == len(model.docs)
    assert index.vocab_size == len(model.vocab)
    indptr, indices = model.postings()
    assert index.nnz == len(indices)
    queries = [" ".join(rng.sample(WORDS, 3)) for _ in range(6)] + ["nothing known"]
    ids, scores = index.search_raw(queries, 5)
    assert [list(map(int, r)) for r in ids] == [model.search(q, 5)[0] for q in queries]
    assert [list(r) for r in scores] == [model.search(q, 5)[1] for q in queries]
    allowed = rng.sample(range(len(model.docs)), max(1, len(model.docs) // 3))
    ids, _ = index.search_raw(queries, 5, candidates=np.array(allowed + [-1, 10**6]))
    assert [list(map(int, r)) for r in ids] == [model.search(q, 5, set(allowed))[0] for q in queries]
    index.save(str(directory))
    assert (directory / "indptr.npy").read_bytes() == npy_bytes(indptr)
    assert (directory / "indices.npy").read_bytes() == npy_bytes(indices)
    vocab = json.loads((directory / "vocab.json").read_text())
    assert vocab == model.vocab
    assert json.loads((directory / "config.json").read_text())["n_docs"] == len(model.docs)
    assert json.loads((directory / "ids.json").read_text()) == {"ids": [d[0] for d in model.docs]}


def random_text(rng: random.Random) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(rng.randrange(0, 7)))


# Each step: (operation, count). With the fold floor at 200 postings (about 65 texts),
# "past_fold_point" folds pending edits many times, on adds, updates and deletes.
SEQUENCES = {
    "adds": [("add", 5), ("add", 1), ("add", 30)],
    "updates": [("add", 20), ("update", 3), ("update", 1), ("update", 5)],
    "deletes": [("add", 20), ("delete", 2), ("add", 3), ("delete", 4), ("update", 3), ("delete", 1)],
    "update_then_delete_same": [("add", 10), ("update_delete", 3), ("add", 2)],
    "delete_all_then_add": [("add", 6), ("update", 2), ("delete_all", 0), ("add", 4), ("delete", 1)],
    "past_fold_point": [("add", 300), ("add", 600), ("delete", 40), ("add", 500), ("update", 700),
                             ("delete", 200), ("update", 1100), ("add", 10), ("delete", 30)],
    "load_then_edit": [("add", 25), ("update", 4), ("delete", 3), ("reload", 0), ("add", 3), ("update", 2),
                       ("delete", 2)],
}


@pytest.mark.parametrize("name", sorted(SEQUENCES))
def test_edits_match_a_full_rebuild(name: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(_term_overlap, "_FOLD_FLOOR", 200)
    rng = random.Random(name)
    index, model = _HashMatchCore(None), Model()
    fresh = 0
    for step, (op, count) in enumerate(SEQUENCES[name]):
        live = [d[0] for d in model.docs]
        if op == "add":
            ids = [f"d{fresh + j}" for j in range(count)]
            fresh += count
            texts = [random_text(rng) for _ in ids]
            index.add(ids, texts)
            model.add(ids, texts)
        elif op == "update":
            ids = [rng.choice(live) for _ in range(count)]  # repeats allowed: the later text wins
            texts = [random_text(rng) for _ in ids]
            index.update(ids, texts)
            model.update(ids, texts)
        elif op == "delete":
            ids = rng.sample(live, count)
            index.delete(ids)
            model.delete(ids)
        elif op == "update_delete":
            ids = rng.sample(live, count)
            texts = [random_text(rng) for _ in ids]
            index.update(ids, texts)
            model.update(ids, texts)
            index.delete(ids[:1])
            model.delete(ids[:1])
            with pytest.raises(KeyError, match="IDs not in index"):
                index.update(ids[:1], ["w1"])
        elif op == "delete_all":
            index.delete(live + live[:1])
            model.delete(live)
            assert not index.is_trained and index.vocab_size == 0
            continue
        elif op == "reload":
            index.save(str(tmp_path / "reload"))
            index = _HashMatchCore.load(str(tmp_path / "reload"))
            # A load lists each document's terms by id, so the saved files are the same.
        check(index, model, tmp_path / f"step{step}", rng)


def test_added_batches_save_what_one_build_saves(tmp_path: Path) -> None:
    rng = random.Random(3)
    texts = [random_text(rng) for _ in range(60)]
    ids = [f"d{i}" for i in range(60)]
    built = _HashMatchCore(None)
    built.add(ids, texts)
    built.save(str(tmp_path / "built"))
    grown = _HashMatchCore(None)
    for start in range(0, 60, 7):
        grown.add(ids[start:start + 7], texts[start:start + 7])
    grown.save(str(tmp_path / "grown"))
    match, mismatch, errors = filecmp.cmpfiles(tmp_path / "built", tmp_path / "grown", SAVED_FILES, shallow=False)
    assert mismatch == [] and errors == []


@pytest.fixture
def pending(tmp_path: Path) -> _HashMatchCore:
    """An index with added, updated and deleted rows all pending."""
    index = _HashMatchCore(None)
    index.add([f"d{i}" for i in range(8)], [f"w{i} w{i + 1} common" for i in range(8)])
    index.add(["n0", "n1"], ["w3 fresh", "fresh common"])
    index.update(["d2", "n0"], ["fresh w9", "w0 w1"])
    index.delete(["d1", "d5"])
    return index


def state_of(index: _HashMatchCore, directory: Path) -> tuple:
    index.save(str(directory))
    files = tuple((directory / name).read_bytes() for name in SAVED_FILES)
    ids, scores = index.search_raw(["common fresh w0", "w3 w9", "w1"], 10)
    return files, list(index.ids), index.nnz, index.vocab_size, ids.tolist(), scores.tolist()


@pytest.mark.parametrize("failing", [
    lambda i: i.add(["x", "d0"], ["w1", "w2"]),                 # an id already present
    lambda i: i.add(["x", "y"], ["w1", 3]),                     # a text that is not a str
    lambda i: i.update(["d0", "gone"], ["w1", "w2"]),          # an id not present
    lambda i: i.update(["d0", "d3"], ["brand new", None]),     # a text that is not a str
    lambda i: i.update(["d1"], ["w1"]),                         # a deleted id
    lambda i: i.delete(["d0", "d1"]),                           # a deleted id among present ones
    lambda i: i.delete([["unhashable"]]),
])
def test_failed_edit_with_edits_pending_changes_nothing(pending: _HashMatchCore, failing, tmp_path: Path) -> None:
    before = state_of(pending, tmp_path / "before")
    with pytest.raises((KeyError, TypeError, ValueError)):
        failing(pending)
    assert state_of(pending, tmp_path / "after") == before


def test_pending_rows_shift_like_a_repack(pending: _HashMatchCore) -> None:
    # d0 d2 d3 d4 d6 d7 n0 n1: deleted rows close up, updated rows keep their place.
    assert pending.ids == ["d0", "d2", "d3", "d4", "d6", "d7", "n0", "n1"]
    ids, scores = pending.search_raw(["fresh", "w1 w0", "common"], 10)
    assert ids[0].tolist()[:3] == [1, 7, -1]
    assert ids[1].tolist()[:2] == [0, 6] and scores[1].tolist()[:2] == [2.0, 2.0]
    assert ids[2].tolist()[:7] == [0, 2, 3, 4, 5, 7, -1]
    ids, _ = pending.search_raw(["common fresh"], 10, candidates=np.array([7, 1, 2, 99]))
    assert ids[0].tolist()[:4] == [7, 1, 2, -1]
    hits = pending.search("fresh", 2)
    assert [(h.id, h.score) for h in hits] == [("d2", 1.0), ("n1", 1.0)]


def test_ids_repeated_in_one_add_are_all_deleted(tmp_path: Path) -> None:
    index, model = _HashMatchCore(None), Model()
    for op in (model, index):
        op.add(["a", "b", "a", "c"], ["w1", "w2", "w3", "w4"])
        op.add(["d"], ["w1 w4"])
        op.update(["d"], ["w2"])
        op.delete(["a"])
    check(index, model, tmp_path / "saved", random.Random(0))
    assert index.ids == ["b", "c", "d"]


class HashesOnce:
    """An id a caller put in the index's list: equal to no other, hashed by its own
    code, which raises KeyboardInterrupt once armed (as a Ctrl-C's handler would)."""

    armed = False

    def __hash__(self) -> int:
        if HashesOnce.armed:
            HashesOnce.armed = False
            raise KeyboardInterrupt
        return 7

    def __eq__(self, other: object) -> bool:
        return self is other


@pytest.mark.in_child
def test_a_ctrl_c_met_by_a_fold_after_a_delete_is_raised_with_the_delete_made(monkeypatch) -> None:
    monkeypatch.setattr(_term_overlap, "_FOLD_FLOOR", 1)
    index = _HashMatchCore(None)
    index.add(["a", "b", "c", "d"], ["w1 w2", "w3 w4", "w5 w6", "w7 w8"])
    odd = HashesOnce()
    index.ids[0] = odd
    index.delete(["a"])  # the list no longer names "a": found by a walk of it, its id map taken from it
    HashesOnce.armed = True
    with pytest.raises(KeyboardInterrupt):
        index.delete(["b"])  # the fold that follows meets the Ctrl-C in the id's own hashing
    assert index.ids == [odd, "c", "d"]
    assert [h.id for h in index.search("w3 w5 w7", 5)] == ["c", "d"]
