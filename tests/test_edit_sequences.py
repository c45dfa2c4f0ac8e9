"""Long random sequences of edits on every index kind, against a plain model of its ids:
adds small and large, updates to short and long texts (or new vectors), deletes, and
saves and loads at random points, with the postings indexes' fold point made small so
that the sequences cross it again and again. Indexes with vectors are also filled past
the rows their quantisation trains for good from, and emptied, again and again; every
save holds the rows they still train on, exactly the model's vectors in order, until
they have held enough. After every step the index's ids are the
model's, in order; each sampled document is found by its own token (or its own vector)
and by nothing else's; a token that no document holds any more finds nothing, so a
delete or an update touched exactly the documents it named. The same sequences run
behind a gated index with roles: a role-restricted search returns only granted
documents, and the store stays aligned with the inner index."""

from __future__ import annotations

import random
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

import numpy as np
import pytest

from nuvaro_engine._candidate_store import CandidateStore
from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine.indexes import _keyword_index, _term_overlap
from nuvaro_engine.indexes._keyword_index import _TextCore
from nuvaro_engine.indexes._nuvaro_impl import _TRAINING_ROWS, _NuvaroCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._term_overlap import _HashMatchCore
from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

DIM = 16
FILLER = [f"filler{i}" for i in range(30)]


@pytest.fixture(autouse=True)
def small_fold_point(monkeypatch):
    """Pending edits fold past 40 postings instead of thousands."""
    monkeypatch.setattr(_keyword_index, "_FOLD_FLOOR", 40)
    monkeypatch.setattr(_term_overlap, "_FOLD_FLOOR", 40)


@dataclass
class Doc:
    token: str  # held by this document alone
    text: str
    vector: np.ndarray


@dataclass
class Model:
    """The documents in position order, and every token ever written that no live
    document holds any more."""

    docs: dict[str, Doc] = field(default_factory=dict)
    gone_tokens: list[str] = field(default_factory=list)


class Writer:
    """Makes documents: each text holds one token of its own, a few filler words and,
    when long, many words of its own (postings that cross the fold point)."""

    def __init__(self, rng: random.Random) -> None:
        self.rng, self.serial = rng, 0

    def doc(self, long: bool) -> Doc:
        self.serial += 1
        token = f"own{self.serial}z"
        words = [token, *self.rng.choices(FILLER, k=self.rng.randint(0, 6))]
        if long:
            words += [f"bulk{self.serial}y{j}" for j in range(self.rng.randint(20, 60))]
        self.rng.shuffle(words)
        vector = np.random.default_rng(self.serial).normal(size=DIM).astype(np.float32)
        return Doc(token, " ".join(words), vector)


@dataclass
class Kind:
    """How a sequence drives one index kind."""

    make: Callable[[], Any]
    texts: bool = True
    vectors: bool = False

    def args(self, docs: list[Doc]) -> tuple:
        out: list[Any] = []
        if self.texts:
            out.append([d.text for d in docs])
        if self.vectors:
            out.append(np.stack([d.vector for d in docs]))
        return tuple(out)


def text_only_hybrid() -> _VorlexCore:
    return _VorlexCore(text_index=_TextCore(), vector_index=_NuvaroCore(n_candidates=400), text_k=400, vector_k=400)


KINDS = {
    "keyword": Kind(_TextCore),
    "term-overlap": Kind(_HashMatchCore),
    "bm25": Kind(_RelevanceCore),
    "vector": Kind(lambda: _NuvaroCore(n_candidates=400), texts=False, vectors=True),
    "hybrid": Kind(text_only_hybrid, vectors=True),
}


def ids_of(index: Any) -> list[str]:
    if isinstance(index, _VorlexCore):
        assert list(index.vector_index.ids) == list(index.text_index.ids)
        return list(index.text_index.ids)
    return list(index.ids)


def hits_by_token(index: Any, token: str, k: int, **kw: Any) -> list[str]:
    """The ids a search for `token` finds with a positive score."""
    if isinstance(index, _VorlexCore) or (isinstance(index, GatedIndex) and isinstance(index.inner, _VorlexCore)):
        hits = index.search(token, None, k, **kw)
    else:
        hits = index.search(token, k, **kw)
    return [h.id for h in hits if h.score > 0]


def nearest(index: Any, vector: np.ndarray, **kw: Any) -> str | None:
    if isinstance(index, _VorlexCore) or (isinstance(index, GatedIndex) and isinstance(index.inner, _VorlexCore)):
        hits = index.search(None, vector, 1, **kw)
    else:
        hits = index.search(vector, 1, **kw)
    return hits[0].id if hits else None


class Sequence:
    """One index (gated or not) and its model, edited together at random."""

    def __init__(self, kind: Kind, seed: int, tmp_path: Path, gated: bool) -> None:
        self.kind, self.tmp_path, self.gated = kind, tmp_path, gated
        self.rng = random.Random(seed)
        self.writer = Writer(self.rng)
        self.model = Model()
        self.next_id, self.saves = 0, 0
        # Whether the vectors have trained for good: they reached _TRAINING_ROWS since
        # the index was made or last emptied.
        self.trained_for_good = False
        self.public: set[str] = set()
        self.index: Any = GatedIndex(kind.make(), CandidateStore()) if gated else kind.make()

    # ---- steps

    def add(self, n: int, long: bool) -> list[str]:
        ids = [f"d{self.next_id + j}" for j in range(n)]
        self.next_id += n
        docs = [self.writer.doc(long) for _ in ids]
        if self.gated:
            roles = [["public"] if self.rng.random() < 0.5 else ["hr"] for _ in ids]
            self.public |= {i for i, r in zip(ids, roles) if r == ["public"]}
            self.index.add(ids, *self.kind.args(docs), roles=roles)
        else:
            self.index.add(ids, *self.kind.args(docs))
        self.model.docs.update(zip(ids, docs))
        self.trained_for_good |= len(self.model.docs) >= _TRAINING_ROWS
        return ids

    def fill_past_training(self) -> list[str]:
        """One add that takes the index past the rows it trains for good from."""
        ids = self.add(max(1, _TRAINING_ROWS - len(self.model.docs) + self.rng.randint(0, 2)), long=False)
        return ids[-3:]

    def update(self, n: int, long: bool) -> list[str]:
        ids = self.rng.sample(list(self.model.docs), min(n, len(self.model.docs)))
        docs = [self.writer.doc(long) for _ in ids]
        self.index.update(ids, *self.kind.args(docs))
        for i, d in zip(ids, docs):
            self.model.gone_tokens.append(self.model.docs[i].token)
            self.model.docs[i] = d
        return ids

    def delete(self, n: int) -> list[str]:
        ids = self.rng.sample(list(self.model.docs), min(n, len(self.model.docs) - 1))
        self.index.delete(ids)
        for i in ids:
            self.model.gone_tokens.append(self.model.docs.pop(i).token)
            self.public.discard(i)
        return []

    def reopen(self) -> list[str]:
        self.saves += 1
        directory = str(self.tmp_path / f"saved{self.saves}")
        self.index.save(directory)
        if self.kind.vectors:
            kept = list(Path(directory).rglob("training.npy"))
            if self.trained_for_good:
                assert kept == []
            else:
                (path,) = kept
                held = [d.vector for d in self.model.docs.values()]
                np.testing.assert_array_equal(np.load(path), np.stack(held) if held else np.empty((0, DIM)))
        self.index = type(self.index).load(directory)
        return []

    def step(self) -> list[str]:
        if not self.model.docs:
            # Enough vectors for the first fit to learn a quantisation that tells later
            # ones apart.
            return self.add(self.rng.randint(30, 40), long=False)
        roll = self.rng.random()
        if roll < 0.28:
            return self.add(self.rng.randint(1, 3), long=False)
        if roll < 0.38:
            return self.add(self.rng.randint(5, 25), long=True)
        if roll < 0.53:
            return self.update(self.rng.randint(1, 3), long=False)
        if roll < 0.63:
            return self.update(self.rng.randint(1, 6), long=True)
        if roll < 0.93:
            return self.delete(self.rng.randint(1, 4))
        if roll < 0.96 or (roll < 0.98 and not self.kind.vectors):
            return self.reopen()
        if roll < 0.98 and self.kind.vectors:
            return self.fill_past_training()
        return self.delete_all()

    def delete_all(self) -> list[str]:
        """Empties the index, or is refused and changes nothing (the BM25 index keeps
        one document at least)."""
        try:
            self.index.delete(list(self.model.docs))
        except ValueError as refused:
            assert "Cannot delete all documents" in str(refused)
            return list(self.model.docs)
        self.model.gone_tokens += [d.token for d in self.model.docs.values()]
        self.model.docs.clear()
        self.public.clear()
        self.trained_for_good = False
        return []

    # ---- checks

    def inner(self) -> Any:
        return self.index.inner if self.gated else self.index

    def check(self, touched: list[str], where: str) -> None:
        assert ids_of(self.inner()) == list(self.model.docs), where
        if self.gated:
            assert list(self.index.candidate_store.ids) == list(self.model.docs), where
        live = list(self.model.docs)
        k = min(5, len(live))  # the BM25 index refuses a k past its documents
        sample = set(self.rng.sample(live, min(4, len(live)))) | {i for i in touched if i in self.model.docs}
        for doc_id in sorted(sample):
            doc = self.model.docs[doc_id]
            if self.kind.texts:
                assert hits_by_token(self.index, doc.token, k) == [doc_id], (where, doc_id)
            if self.kind.vectors:
                assert nearest(self.index, doc.vector) == doc_id, (where, doc_id)
            if self.gated and self.kind.texts:
                found = hits_by_token(self.index, doc.token, k, roles=["public"])
                assert found == ([doc_id] if doc_id in self.public else []), (where, doc_id)
        if self.kind.texts and self.model.docs:
            for token in self.model.gone_tokens[-6:]:
                assert hits_by_token(self.index, token, k) == [], (where, token)
        if self.gated and self.model.docs:
            query = " ".join(self.model.docs[i].token for i in live[-40:])
            if self.kind.texts:
                assert set(hits_by_token(self.index, query, len(live), roles=["public"])) <= self.public, where
            if self.kind.vectors:
                doc = self.model.docs[live[-1]]
                hit = nearest(self.index, doc.vector, roles=["public"])
                assert hit is None or hit in self.public, where


def run(kind: str, seed: int, steps: int, tmp_path: Path, gated: bool = False) -> None:
    sequence = Sequence(KINDS[kind], seed, tmp_path, gated)
    for step in range(steps):
        touched = sequence.step()
        sequence.check(touched, f"seed {seed} step {step}")


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("kind", list(KINDS))
def test_ids_name_their_documents_through_random_edits(kind, seed, tmp_path):
    run(kind, seed, 250 if seed == 0 else 120, tmp_path)


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_gated_index_grants_and_aligns_through_random_edits(kind, tmp_path):
    run(kind, 5, 120, tmp_path, gated=True)
