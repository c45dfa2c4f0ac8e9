"""Counts that every kind keeps, bare and gated: a write whose ids and texts or vectors
differ in number is refused before anything changes, and a save whose id list no longer
names the documents (a caller edited the list that `ids` hands out) is refused before it
touches the directory."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import numpy as np
import pytest

from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine.indexes._keyword_index import _TextCore
from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._shard_flow import _StreamingCore
from nuvaro_engine.indexes._term_overlap import _HashMatchCore
from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

IDS = ["a", "b", "c", "d", "e", "f"]
TEXTS = ["red apple pie", "green apple tart", "blue sky day", "red sky night", "green tea cup", "blue tea pot"]
VECTORS = np.random.default_rng(3).normal(size=(6, 8)).astype(np.float32)


def hybrid() -> _VorlexCore:
    return _VorlexCore(text_k=6, vector_k=6)


@dataclass(frozen=True)
class Kind:
    make: Callable[[], Any]
    texts: bool
    vectors: bool

    def payload(self, n_texts: int, n_vectors: int) -> tuple:
        """What add and update take after the ids, in their order."""
        return (*([TEXTS[:n_texts]] if self.texts else []), *([VECTORS[:n_vectors]] if self.vectors else []))

    def build(self, gated: bool) -> Any:
        index = GatedIndex(self.make()) if gated else self.make()
        if self.make is _StreamingCore and not gated:
            index.add_batch(TEXTS, VECTORS)
        else:
            index.add(list(IDS), *self.payload(6, 6))
        return index


KINDS = {
    "vector": Kind(lambda: _NuvaroCore(n_candidates=6), texts=False, vectors=True),
    "bm25": Kind(_RelevanceCore, texts=True, vectors=False),
    "keyword": Kind(_TextCore, texts=True, vectors=False),
    "term-overlap": Kind(_HashMatchCore, texts=True, vectors=False),
    "hybrid": Kind(hybrid, texts=True, vectors=True),
    "streaming": Kind(_StreamingCore, texts=True, vectors=True),
}


def saved_bytes(directory: Path) -> dict[str, bytes]:
    return {str(p.relative_to(directory)): p.read_bytes() for p in sorted(directory.rglob("*")) if p.is_file()}


def state_of(index: Any, tmp_path: Path) -> dict[str, bytes]:
    """Everything the index holds, as the bytes of a save of it."""
    directory = tmp_path / f"state{len(list(tmp_path.iterdir()))}"
    index.save(str(directory))
    return saved_bytes(directory)


# (method, ids, texts, vectors): each pairs four ids with three documents or three with four.
WRITES = [
    ("add", ["n0", "n1", "n2", "n3"], 3, 3),
    ("add", ["n0", "n1", "n2"], 4, 4),
    ("update", ["a", "b", "c", "d"], 3, 3),
    ("update", ["a", "b", "c"], 4, 4),
    # The hybrid and the gated hybrid, one side at odds with the ids, the other in step.
    ("update", ["a", "b", "c"], 3, 4),
    ("update", ["a", "b", "c"], 4, 3),
    ("add", ["n0", "n1", "n2"], 3, 2),
]


def mismatched_writes(kind: Kind) -> list[tuple]:
    return [w for w in WRITES if (kind.texts and kind.vectors) or w[2] == w[3]]


@pytest.mark.parametrize("gated", [False, True], ids=["bare", "gated"])
@pytest.mark.parametrize("name", KINDS)
def test_a_count_mismatch_is_refused_before_any_change(tmp_path, name, gated):
    kind = KINDS[name]
    index = kind.build(gated)
    before = state_of(index, tmp_path)
    for method, ids, n_texts, n_vectors in mismatched_writes(kind):
        args = kind.payload(n_texts, n_vectors)
        if name == "streaming" and not gated:
            if method == "update" or n_texts == n_vectors:
                continue  # no ids: a batch's texts and vectors are what must agree
            call = lambda: index.add_batch(*args)  # noqa: E731
        else:
            if name == "streaming" and method == "update":
                continue  # appends only
            call = lambda: getattr(index, method)(list(ids), *args)  # noqa: E731
        with pytest.raises(ValueError, match="same length|holds .* but"):
            call()
        assert state_of(index, tmp_path) == before, (method, ids, n_texts, n_vectors)


def test_the_vector_index_pairs_a_flat_vector_as_one_row(tmp_path):
    index = KINDS["vector"].build(gated=False)
    index.update(["a"], VECTORS[5])
    np.testing.assert_array_equal(index._matrix[0], index._matrix[5])
    with pytest.raises(ValueError, match="^ids and vectors must be the same length: got 2 ids and 1 vectors$"):
        index.update(["a", "b"], VECTORS[5])


def id_lists(index: Any) -> list[list]:
    """Every list that `ids` hands out, of the index or of any part of it."""
    if isinstance(index, GatedIndex):
        return id_lists(index.inner)
    if isinstance(index, _VorlexCore):
        return [index.text_index.ids, index.vector_index.ids]
    return [index.ids]


@pytest.mark.parametrize("edit", ["append", "pop"])
@pytest.mark.parametrize("gated", [False, True], ids=["bare", "gated"])
# The streaming index hands out none of its shards' lists; its shards save as hybrids do.
@pytest.mark.parametrize("name", [name for name in KINDS if name != "streaming"])
def test_a_save_of_edited_ids_is_refused_and_leaves_the_directory(tmp_path, name, gated, edit):
    index = KINDS[name].build(gated)
    directory = tmp_path / "saved"
    index.save(str(directory))
    before = saved_bytes(directory)
    lists = id_lists(index)
    for held in lists:
        if not held:
            continue  # rows named by position: nothing to pop, and an append is checked elsewhere
        last = held[-1]
        held.append("extra") if edit == "append" else held.pop()
        with pytest.raises(ValueError, match="holds .* but|misaligned|different ids"):
            index.save(str(directory))
        assert saved_bytes(directory) == before
        held.pop() if edit == "append" else held.append(last)
    index.save(str(directory))  # the lists put back, it saves again
    type(index).load(str(directory))
