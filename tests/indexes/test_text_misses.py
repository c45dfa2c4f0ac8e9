"""A query text that matches nothing in a streaming index's shard (a typo, only stop
words) leaves that query to its vector in the shard, within the caller's candidates,
instead of restricting the vector side to documents of text score 0."""

from __future__ import annotations

import numpy as np
import pytest

from nuvaro_engine.indexes._shard_flow import _StreamingCore

FILLER_WORDS = ["kernel", "driver", "library", "compiler", "editor", "server", "database", "shell", "daemon",
                "package", "utility", "module", "network", "archive", "font", "theme", "plugin", "game"]
BROWSER_PATTERN = np.array([3, 3, 3, 3, -3, -3, -3, -3], dtype=np.float32)


def shard(n_filler: int, first: int, seed: int) -> tuple[list[str], np.ndarray, list[int]]:
    """`n_filler` packages of random words and vectors, then three browsers close to
    BROWSER_PATTERN; returns the texts, the vectors and the browsers' global positions."""
    rng = np.random.default_rng(seed)
    texts = [" ".join(rng.choice(FILLER_WORDS, size=5)) for _ in range(n_filler)]
    texts += ["open source web browser", "small fast graphical web browser", "text mode web browser"]
    vectors = rng.normal(size=(n_filler + 3, BROWSER_PATTERN.size)).astype(np.float32)
    vectors[n_filler:] = BROWSER_PATTERN + rng.normal(scale=0.05, size=(3, BROWSER_PATTERN.size))
    return texts, vectors, [first + n_filler + i for i in range(3)]


@pytest.fixture(scope="module")
def streaming() -> tuple[_StreamingCore, list[int]]:
    # Shards large enough that the tuned text depth at k = 3 is below a shard's size: the
    # text side then returns only part of a shard, so its score-0 hits pick documents.
    idx = _StreamingCore(top_k=3)
    browsers: list[int] = []
    first = 0
    for seed in (1, 2):
        texts, vectors, positions = shard(1200, first, seed)
        idx.add_batch(texts, vectors)
        browsers += positions
        first += len(texts)
    return idx, browsers


def test_a_typo_query_finds_the_documents_its_vector_is_close_to(streaming: tuple[_StreamingCore, list[int]]) -> None:
    idx, browsers = streaming
    positions, _ = idx.search("webbrowsr", BROWSER_PATTERN, k=3)
    assert set(positions.tolist()) <= set(browsers)
    batch_positions, _ = idx.search(["webbrowsr", "the of and"], np.stack([BROWSER_PATTERN, BROWSER_PATTERN]), k=3)
    assert all(set(row.tolist()) <= set(browsers) for row in batch_positions)


def test_a_typo_query_stays_within_the_callers_candidates(streaming: tuple[_StreamingCore, list[int]]) -> None:
    idx, browsers = streaming
    allowed = np.array(sorted(set(range(100)) | set(browsers[1:])), dtype=np.int64)
    positions, _ = idx.search("webbrowsr", BROWSER_PATTERN, k=3, candidates=allowed)
    found = [p for p in positions.tolist() if p >= 0]
    assert found and set(found) <= set(allowed.tolist())
    assert browsers[0] not in found
    assert set(found[:2]) <= set(browsers)
