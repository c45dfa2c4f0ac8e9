"""A typed user's filtered search over Debian package descriptions, as the README's
gated section shows it; the suite runs mypy over it (and fails on any `Any` expression)."""

from __future__ import annotations

import tempfile
from typing import Any, assert_type

import numpy as np
import numpy.typing as npt

from nuvaro_engine import NuvaroEngine, SearchResult, VorlexIndex
from nuvaro_engine._candidate_store import CandidateStore
from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine._where_chain import WhereChain
from nuvaro_engine.indexes._keyword_index import _TextCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._shard_flow import _StreamingCore
from nuvaro_engine.kernels.core import _CoreIndex

ids = ["vim", "emacs", "nano", "ed"]
texts = ["Vi IMproved, a highly configurable text editor", "GNU Emacs editor, the extensible one",
         "small, friendly text editor inspired by Pico", "classic UNIX line editor"]
vectors = np.random.default_rng(0).normal(size=(4, 16)).astype(np.float32)
metadata: list[dict[str, Any]] = [
    {"section": "editors", "priority": "optional", "installed_size": 4021, "maintainer": "Debian Vim Maintainers",
     "tags": ["role::program", "use::editing", "interface::text-mode"]},
    {"section": "editors", "priority": "optional", "installed_size": 1201, "maintainer": "Debian Emacsen team",
     "tags": ["role::program", "use::editing", "interface::x11"]},
    {"section": "editors", "priority": "important", "installed_size": 2905, "maintainer": "Jordi Mallach",
     "tags": ["role::program", "use::editing"]},
    {"section": "editors", "priority": "optional", "installed_size": 116, "maintainer": "Martin Zobel-Helas",
     "tags": ["role::program"]}]
areas = [["main"], ["main"], ["main"], ["main", "contrib"]]

index = GatedIndex(VorlexIndex())
index.add(ids, texts, vectors, metadata=metadata, roles=areas)
query: np.ndarray[tuple[int], np.dtype[np.float32]] = vectors[0] + np.float32(0.05)
hits = index.search("text editor", query, k=3, filter="installed_size < 3000 AND 'use::editing' IN tags")
batch = index.search(["text editor", "line editor"], vectors[[0, 3]], k=2, roles=["main"])
vector_hits = index.search(query_vector=query, k=2, filter={"tags": {"$nin": ["interface::x11"]}})
store: CandidateStore = index.candidate_store
chain: WhereChain = store.where("section", "=", "editors").where_any("tags", "=", "use::editing")
small: list[int] = index.candidates(chain, roles=["main"]).tolist() + chain.positions().tolist()
assert_type(hits, list[SearchResult])
assert_type(batch, list[list[SearchResult]])
assert_type(vector_hits, list[SearchResult])
assert_type(index.inner, VorlexIndex)
assert_type(index.candidates(), None)
assert_type(index.candidates(filter="priority = 'optional'"), npt.NDArray[np.int64])
recall: float | None = index.expected_recall
names: list[str] = index.ids + [hit.id for hit in hits] + [row[0].id for row in batch]
size: int = index.size + store.size + len(vector_hits)
index.update(["nano"], ["small, friendly text editor"], vectors[2:3], metadata=[{"priority": "standard"}])
index.update(["vim"], metadata=[{"installed_size": 4100}])
index.grant(["nano"], ["contrib"])
index.delete(["ed"])
with tempfile.TemporaryDirectory() as directory:
    index.save(directory)
    reloaded: GatedIndex[VorlexIndex] = GatedIndex.load(directory)
    assert_type(reloaded.search("editor", query, k=2, roles=["contrib"]), list[SearchResult])

# The other kinds search with their own query forms and give their own results.
vector_side = GatedIndex(NuvaroEngine())
vector_side.add(ids, vectors, metadata=metadata)
assert_type(vector_side.search(query, k=2, filter="section = 'editors'"), list[SearchResult])
assert_type(vector_side.search(vectors[:2], k=2), list[SearchResult] | list[list[SearchResult]])
vector_side.update(["ed"], vectors[3:], metadata=[{"priority": "extra"}])
rows, scores = vector_side.search_raw(vectors[:2], k=2, filter="priority = 'optional'")
assert_type(vector_side.coreindex, _CoreIndex)
bm25 = GatedIndex(_RelevanceCore())
bm25.add(ids, texts, metadata=metadata)
bm25.update(["ed"], ["the standard UNIX line editor"])
assert_type(bm25.search("editor", k=2, filter={"maintainer": {"$like": "Debian%"}}), list[SearchResult])
assert_type(bm25.search(["editor", "line"], k=2), list[list[SearchResult]])
keyword = GatedIndex(_TextCore())
keyword.add(ids, texts)
assert_type(keyword.search("editor", k=2, candidates=np.array([0, 1])), list[SearchResult])
streaming = GatedIndex(_StreamingCore())
streaming.add(ids, texts, vectors, metadata=metadata)
positions, _ = streaming.search("editor", query, k=2, filter="installed_size > 1000")
shards: int = streaming.n_shards + int(positions[0]) + int(rows[0][0]) + int(scores[0][0])
