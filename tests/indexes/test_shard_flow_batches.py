"""A batch answers each query exactly as that query alone (ids and scores), for the
streaming index over 2 and 8 shards and for the hybrid, at every speed preference and at
a fixed depth, with short, sentence and broad queries searched together, in one call or
in chunks."""

from __future__ import annotations

import functools
from typing import Any

import numpy as np
import pytest

from nuvaro_engine.indexes import _shard_flow
from nuvaro_engine.indexes._shard_flow import _StreamingCore
from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

SHARD_SIZE = 1000  # the smallest corpus for which the tuned depth promises a recall
DIM = 8
WORDS = [f"w{i}" for i in range(40)]


def documents(n: int, seed: int) -> tuple[list[str], np.ndarray]:
    """Texts of one length, so that many documents score alike for a query: a word of
    their own, "common" in every other one and words of a small vocabulary."""
    rng = np.random.default_rng(seed)
    texts = []
    for i in range(n):
        words = list(rng.choice(WORDS, size=3, replace=False))
        words.append("common" if i % 2 else str(rng.choice(WORDS)))
        texts.append(f"doc{seed}x{i} " + " ".join(words))
    return texts, rng.normal(size=(n, DIM)).astype(np.float32)


def queries(texts: list[str], vectors: np.ndarray) -> tuple[list[str], np.ndarray]:
    """Broad (one word most documents hold), short (two words) and sentence queries
    (a whole document), mixed so that one batch holds queries of several depths."""
    rng = np.random.default_rng(5)
    rows = rng.choice(len(texts), size=24, replace=False)
    found = []
    for j, row in enumerate(rows):
        words = texts[row].split()
        found.append(["common", " ".join(words[1:3]), texts[row]][j % 3])
    return found, vectors[rows] + rng.normal(scale=0.2, size=(len(rows), DIM)).astype(np.float32)


FIXED = "fixed"  # text and vector depths set, not tuned
SETTINGS = ["fast", "balanced", "accurate", FIXED]


def hybrid_kwargs(setting: str) -> dict[str, Any]:
    return dict(text_k=300, vector_k=30) if setting == FIXED else dict(speed_preference=setting)


@functools.cache
def streaming(shards: int, setting: str) -> tuple[_StreamingCore, list[str], np.ndarray]:
    kwargs = dict(top_k=10) if setting == FIXED else dict(top_k=10, speed_preference=setting)
    idx = _StreamingCore(**kwargs)
    texts, vectors = [], []
    with pytest.MonkeyPatch.context() as patch:
        if setting == FIXED:
            patch.setattr(_shard_flow, "_VorlexCore", functools.partial(_VorlexCore, **hybrid_kwargs(FIXED)))
        for s in range(shards):
            t, v = documents(SHARD_SIZE, s)
            idx.add_batch(t, v)
            texts += t
            vectors.append(v)
    return idx, texts, np.vstack(vectors)


@functools.cache
def hybrid(setting: str) -> tuple[_VorlexCore, list[str], np.ndarray]:
    texts, vectors = documents(2 * SHARD_SIZE, 0)
    idx = _VorlexCore(top_k=10, **hybrid_kwargs(setting))
    idx.add([f"d{i}" for i in range(len(texts))], texts, vectors)
    return idx, texts, vectors


@pytest.mark.parametrize("batch_size", [None, 7])
@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("index", ["streaming-2", "streaming-8", "hybrid"])
def test_a_batch_answers_each_query_as_that_query_alone(index: str, setting: str, batch_size: int | None) -> None:
    if index == "hybrid":
        hybrid_index, texts, vectors = hybrid(setting)
        batch_texts, batch_vectors = queries(texts, vectors)
        together = hybrid_index.search(batch_texts, batch_vectors, batch_size=batch_size)
        alone = [hybrid_index.search(t, v) for t, v in zip(batch_texts, batch_vectors)]
        assert [[(h.id, h.score) for h in hits] for hits in together] == \
            [[(h.id, h.score) for h in hits] for hits in alone]
        return
    idx, texts, vectors = streaming(int(index.split("-")[1]), setting)
    batch_texts, batch_vectors = queries(texts, vectors)
    ids, scores = idx.search(batch_texts, batch_vectors, batch_size=batch_size)
    for row, (text, vector) in enumerate(zip(batch_texts, batch_vectors)):
        one_ids, one_scores = idx.search(text, vector)
        assert ids[row].tolist() == one_ids.tolist() and scores[row].tolist() == one_scores.tolist(), text


@functools.cache
def tied_streaming(top_k: int) -> tuple[_StreamingCore, list[str], np.ndarray]:
    """Two shards of one-line documents of one to three of 40 words drawn by a Zipf law,
    whose vectors take four levels per dimension: many documents tie on a query's text
    score and on its vector distance, and the queries' text depths spread."""
    rng = np.random.default_rng(9)
    weights = 1.0 / np.arange(1, len(WORDS) + 1)
    weights /= weights.sum()
    idx = _StreamingCore(top_k=top_k, speed_preference="accurate")
    for _ in range(2):
        texts = [" ".join(rng.choice(WORDS, size=rng.integers(1, 4), replace=False, p=weights))
                 for _ in range(SHARD_SIZE)]
        idx.add_batch(texts, rng.integers(0, 4, (SHARD_SIZE, DIM)).astype(np.float32))
    texts = [" ".join(rng.choice(WORDS, size=rng.integers(1, 5), replace=False, p=weights)) for _ in range(40)]
    return idx, texts, rng.integers(0, 4, (40, DIM)).astype(np.float32)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("top_k", [10, 100])
def test_a_batch_of_tied_documents_answers_each_query_as_that_query_alone(top_k: int) -> None:
    idx, texts, vectors = tied_streaming(top_k)
    ids, scores = idx.search(texts, vectors)
    for row, (text, vector) in enumerate(zip(texts, vectors)):
        one_ids, one_scores = idx.search(text, vector)
        assert ids[row].tolist() == one_ids.tolist() and scores[row].tolist() == one_scores.tolist(), text
