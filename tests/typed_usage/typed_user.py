"""A typed user's script over every index the README shows; the suite runs mypy over it."""

from __future__ import annotations

import numpy as np

from nuvaro_engine import NuvaroEngine, SearchResult, VorlexIndex
from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine.indexes._keyword_index import _TextCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._shard_flow import _StreamingCore
from nuvaro_engine.indexes._term_overlap import _HashMatchCore

texts = ["The quick brown fox", "A lazy dog sleeps", "Dogs chase the foxes", "Fresh brown bread"]
ids = ["fox", "dog", "chase", "bread"]
vectors = np.random.default_rng(0).normal(size=(4, 16)).astype(np.float32)
one_vector = np.zeros(16, dtype=np.float32)

vector_index: NuvaroEngine = NuvaroEngine()
vector_index.add(ids, vectors)
single: list[SearchResult] = vector_index.search(one_vector, k=2)
# A matrix gives one hit list per row, but a matrix of one row gives one hit list, as
# one vector does: no type tells the two apart, so the caller narrows.
rows: list[SearchResult] | list[list[SearchResult]] = vector_index.search(vectors[:2], k=2)
picked = vector_index.search(vectors[1] + np.float32(0.01), k=2)
batch = [row for row in rows if isinstance(row, list)]
first_id: str = single[0].id + batch[0][0].id + picked[0].id

bm25 = _RelevanceCore()
bm25.add(ids, texts)
text_hits: list[SearchResult] = bm25.search("quick fox", k=2)
text_rows: list[list[SearchResult]] = bm25.search(["lazy dog", "bread"], k=2)
score: float = text_hits[0].score + text_rows[1][0].score

keyword = _TextCore()
keyword.add(ids, texts)
keyword_hits: list[SearchResult] = keyword.search("quick fox", k=2)

overlap = _HashMatchCore()
overlap.add(ids, texts)
overlap_hits: list[SearchResult] = overlap.search("quick fox", k=2)
overlap_rows: list[list[SearchResult]] = overlap.search(["lazy dog", "bread"], k=2)

hybrid: VorlexIndex = VorlexIndex()
hybrid.add(ids, texts, vectors)
hybrid_hits: list[SearchResult] = hybrid.search("quick fox", one_vector, k=2)
hybrid_rows: list[list[SearchResult]] = hybrid.search(["lazy dog", "bread"], vectors[[1, 3]], k=2)
vector_only: list[SearchResult] = hybrid.search(query_vector=one_vector, k=2)
rank: int = hybrid_hits[0].rank + hybrid_rows[0][0].rank + vector_only[0].rank
# Query vectors as plain lists, as the stub allows them: one vector, or one row per query.
one_list: list[float] = [0.0] * 16
row_lists: list[list[float]] = [[float(value) for value in row] for row in vectors[[1, 3]]]
listed_hits: list[SearchResult] = hybrid.search("quick fox", one_list, k=2)
listed_rows: list[list[SearchResult]] = hybrid.search(["lazy dog", "bread"], row_lists, k=2)
listed_vector_only: list[SearchResult] = hybrid.search(query_vector=one_list, k=2)
listed_vector_rows: list[SearchResult] | list[list[SearchResult]] = hybrid.search(query_vector=row_lists, k=2)
assert listed_hits == hybrid_hits and listed_rows == hybrid_rows and listed_vector_only == vector_only

streaming = _StreamingCore()
streaming.add_batch(texts, vectors)
positions, scores = streaming.search("quick fox", one_vector, k=2)
best: int = int(positions[0])

gated = GatedIndex(VorlexIndex())
gated.add(ids, texts, vectors, metadata=[{"kind": "animal"}] * 4)
filtered = gated.search("quick fox", one_vector, k=2, filter="kind = 'animal'")
