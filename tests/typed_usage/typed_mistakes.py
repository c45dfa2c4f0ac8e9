"""Mistakes a type checker must catch in a typed user's filtered search: each line marked
`# error: <code>` must draw exactly that mypy error, and no other line any error."""

from __future__ import annotations

import numpy as np

from nuvaro_engine import NuvaroEngin  # error: attr-defined
from nuvaro_engine import NuvaroEngine, SearchResult, VorlexIndex
from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine.indexes._keyword_index import _TextCore
from nuvaro_engine.indexes._shard_flow import _StreamingCore

ids = ["vim", "nano"]
texts = ["Vi IMproved, a highly configurable text editor", "small, friendly text editor"]
vectors = np.zeros((2, 16), dtype=np.float32)
query = np.zeros(16, dtype=np.float32)

index = GatedIndex(VorlexIndex())
index.add(ids, texts, vectors, metadata=[{"section": "editors"}] * 2, roles=[["main"], ["main"]])
index.serch("text editor", query, k=2)  # error: attr-defined
index.search("text editor", query, k="2")  # error: call-overload
index.search("text editor", query, k=2, roles="main")  # error: call-overload
index.search("text editor", query, k=2, filter=42)  # error: call-overload
index.search("text editor", query, k=2, filters="section = 'editors'")  # error: call-overload
index.candidates(roles=("main",))  # error: call-overload
index.candidates().tolist()  # error: attr-defined
index.add(ids, texts, vectors, metadata={"section": "editors"})  # error: arg-type
index.fit(texts, vectors)  # error: attr-defined
index.search_raw("text editor", query, k=2)  # error: misc, call-overload
recall: float | None = index.n_shards  # error: misc
wrong: list[list[SearchResult]] = index.search("text editor", query, k=2)  # error: assignment

index.add(ids, texts, vectors, [{"section": "editors"}] * 2)  # error: arg-type
index.add(ids, texts, vectors, roles=["main", "main"])  # error: list-item
index.update(ids, texts, vectors, {"section": "editors"})  # error: call-overload

keyword = GatedIndex(_TextCore())
keyword.search(["text", "editor"], k=2)  # error: arg-type
keyword.add(ids, 42)  # error: arg-type
keyword.add(ids, texts, vectors)  # error: arg-type
keyword.update(ids, texts, False)  # error: call-overload
vector_side = GatedIndex(NuvaroEngine())
vector_side.add(ids, vectors, False, [{"section": "editors"}] * 2)  # error: call-arg
streaming = GatedIndex(_StreamingCore())
streaming.add_batch(texts, vectors)  # error: attr-defined
streaming.add(ids, texts)  # error: call-arg
streaming.update(ids, metadata=[{"section": "editors"}] * 2)  # error: misc
keyword.candidate_store.where("section", "==", "editors")  # error: arg-type
