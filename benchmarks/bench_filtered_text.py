"""The text side of the filtered-search benchmark: the gated index over the BM25 index
and over the hybrid index, beside bm25s with a weight mask and LanceDB's hybrid search
with a prefiltered `where`. bench_filtered.py runs it (one command for the whole
benchmark) on the documents and metadata of its own corpus; nothing here runs alone.

Data: the Zipfian corpus of the text benchmarks (`datasets.zipf_corpus`, 50 words a
document) for the same documents as the vector part, so document p carries the vector,
the metadata and the roles of the vector part's document p. Filters are `price < s`,
as in the vector part.

Quality is top-10 agreement with an exact filtered reference, per query, averaged:

- BM25: bm25s itself with the mask (same tokenizer, stemmer, stopwords and parameters as
  the index), its hits of positive score only (bm25s fills a short row with documents
  of score 0, which the mask does not cover); should be 1.0, up to ties in score at
  the 10th place.
- Hybrid: the cascade computed exactly: bm25s with the mask to the hybrid's text depth,
  float32 squared L2 over those hits to its vector depth, and the hybrid's reciprocal
  rank fusion (rank constant 2, weights 0.1 text / 1.0 vector, ties by first
  appearance). The index's vector side ranks by 8-bit codes, so the difference is its
  own rounding, not the filter. LanceDB's hybrid fuses a full prefiltered vector search
  with a full-text search (no cascade, its own RRF), so its agreement says how far its
  answer is from ours, not how good it is.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import call_times, import_lancedb, log, thread_env  # noqa: E402
from datasets import zipf_corpus  # noqa: E402

from nuvaro_engine._gated_index import GatedIndex  # noqa: E402
from nuvaro_engine.indexes import _scored_text  # noqa: E402
from nuvaro_engine.indexes._scored_text import _RelevanceCore  # noqa: E402
from nuvaro_engine._vorlex_engine import VorlexIndex  # noqa: E402

K = 10
# Fixed depths, so that the exact reference computes the same cascade the index runs.
TEXT_DEPTH = 100
VECTOR_DEPTH = 50
RRF_K, ALPHA_TEXT, ALPHA_VECTOR = 2, 0.1, 1.0
GATED_BM25, BM25S = "nuvaro gated BM25", "bm25s + weight mask"
GATED_HYBRID, LANCE_HYBRID = "nuvaro gated hybrid", "LanceDB hybrid + prefilter (flat)"


class _CpuCount:
    """`os` as the BM25 index sees it, with `cpu_count` fixed: the index asks bm25s for
    as many threads as the machine has CPUs when `parallel`, and this benchmark compares
    at set thread counts."""

    def __init__(self, threads: int) -> None:
        self._threads = threads

    def cpu_count(self) -> int:
        return self._threads

    def __getattr__(self, name: str) -> Any:
        return getattr(os, name)


def set_text_threads(threads: int) -> None:
    _scored_text.os = _CpuCount(threads)  # type: ignore[attr-defined]


class BareBm25s:
    """bm25s driven directly, with the tokenizer settings the BM25 index uses."""

    def __init__(self, docs: list[str]) -> None:
        import bm25s
        import Stemmer

        from nuvaro_engine._stopwords import load_stopwords

        self.bm25s, self.stemmer, self.stopwords = bm25s, Stemmer.Stemmer("english"), load_stopwords("english")
        self.model = bm25s.BM25(method="lucene", k1=1.5, b=0.75, backend="numba")
        self.model.index(self.tokens(docs), show_progress=False)
        self.n = len(docs)

    def tokens(self, texts: list[str]) -> list[list[str]]:
        found = self.bm25s.tokenize(texts, stopwords=self.stopwords, stemmer=self.stemmer, show_progress=False,
                                    return_ids=False)
        return [t if t else [""] for t in found]

    def mask(self, allowed: np.ndarray) -> np.ndarray:
        return allowed.astype(self.model.dtype)

    def retrieve(self, texts: list[str], k: int, mask: np.ndarray, threads: int) -> tuple[np.ndarray, np.ndarray]:
        docs, scores = self.model.retrieve(self.tokens(texts), k=k, show_progress=False,
                                           n_threads=threads if threads > 1 else 0, weight_mask=mask)
        # Rows shorter than k are filled with documents of score 0, which the mask does
        # not cover: they are no hits.
        return np.where(scores > 0, docs, -1).astype(np.int64), scores


def agreement(found: np.ndarray, truth: np.ndarray) -> float:
    """Mean over queries of |found ∩ truth| / |truth| on the top K (-1 is no hit); a
    query whose reference is empty counts 1 when the system found nothing too."""
    values = []
    for row, expected in zip(found, truth):
        want = set(expected[:K].tolist()) - {-1}
        got = set(np.asarray(row)[:K].tolist()) - {-1}
        values.append(len(got & want) / len(want) if want else float(not got))
    return float(np.mean(values))


def exact_cascade(bare: BareBm25s, texts: list[str], query_vectors: np.ndarray, base: np.ndarray,
                  mask: np.ndarray) -> np.ndarray:
    """The hybrid's filtered answer computed exactly (see the module text)."""
    text_ids, _ = bare.retrieve(texts, TEXT_DEPTH, mask, 1)
    out = np.full((len(texts), K), -1, dtype=np.int64)
    for i, (row, q) in enumerate(zip(text_ids, query_vectors)):
        hits = row[row >= 0]
        diff = base[hits].astype(np.float32) - q
        order = np.argsort(np.einsum("ij,ij->i", diff, diff), kind="stable")[:VECTOR_DEPTH]
        scores: dict[int, float] = {}
        for rank, doc in enumerate(hits.tolist()):
            scores[doc] = scores.get(doc, 0.0) + ALPHA_TEXT / (RRF_K + rank + 1)
        for rank, doc in enumerate(hits[order].tolist()):
            scores[doc] = scores.get(doc, 0.0) + ALPHA_VECTOR / (RRF_K + rank + 1)
        first = {doc: j for j, doc in enumerate(dict.fromkeys(hits.tolist() + hits[order].tolist()))}
        ranked = sorted(scores, key=lambda doc: (-scores[doc], first[doc]))[:K]
        out[i, :len(ranked)] = ranked
    return out


def measure(run: Any, batch: int, threads: list[int], set_threads: Any, single: Any, count: int,
            budget: float) -> dict:
    """Batch q/s warm and cold at each thread count (`run(warm)` answers the batch) and
    single-query p50/p99 at the first count (`single(i, warm)` answers query i)."""
    out: dict[str, Any] = {}
    for t_count in threads:
        set_threads(t_count)
        for mode, warm in (("warm", True), ("cold", False)):
            times = call_times(lambda: run(warm), min_calls=1, max_calls=5, min_seconds=1.0)
            out[f"qps_{mode}_{t_count}"] = batch / float(np.median(times))
    set_threads(threads[0])
    for mode, warm in (("warm", True), ("cold", False)):
        latencies, start = [], time.perf_counter()
        for i in range(count):
            t = time.perf_counter()
            single(i, warm)
            latencies.append(time.perf_counter() - t)
            if time.perf_counter() - start > budget:
                break
        out[f"p50_{mode}_ms"] = float(np.percentile(latencies, 50)) * 1e3
        out[f"p99_{mode}_ms"] = float(np.percentile(latencies, 99)) * 1e3
    return out


def bench_text(corpus: Any, vector_index: Any, base: np.ndarray, query_vectors: np.ndarray,
               selectivities: tuple[float, ...], threads: list[int], single: int, lance_queries: int,
               budget: float, seed: int, with_lance: bool, set_vector_threads: Any) -> dict:
    """Builds the text indexes over the corpus's documents and measures every system at
    every selectivity. The gated indexes share the corpus's store (and the hybrid the
    vector part's index), so every system answers over the same rows."""
    n = len(corpus.ids)
    docs, query_texts = zipf_corpus(n, len(query_vectors), seed=seed)
    out: dict[str, Any] = {"docs": n, "queries": len(query_texts), "text_depth": TEXT_DEPTH,
                           "vector_depth": VECTOR_DEPTH, "build_seconds": {}, "rows": []}
    log(f"text: building the BM25 index over {n:,} documents ...")
    set_text_threads(os.cpu_count() or 1)
    t = time.perf_counter()
    bm25 = _RelevanceCore()
    bm25.add(list(corpus.ids), docs, parallel=True)
    out["build_seconds"][GATED_BM25] = time.perf_counter() - t
    t = time.perf_counter()
    bare = BareBm25s(docs)
    out["build_seconds"][BM25S] = time.perf_counter() - t
    hybrid = VorlexIndex(text_index=bm25, vector_index=vector_index, text_k=TEXT_DEPTH, vector_k=VECTOR_DEPTH)
    gated_bm25 = GatedIndex(bm25, corpus.store)
    gated_hybrid = GatedIndex(hybrid, corpus.store)
    store = corpus.store

    def threads_of(t_count: int) -> None:
        set_text_threads(t_count)
        set_vector_threads(t_count)
        state["threads"] = t_count

    state: dict[str, Any] = {"threads": 1}
    for selectivity in selectivities:
        text = f"price < {selectivity!r}"
        allowed = corpus.price < selectivity
        mask = bare.mask(allowed)
        truth_bm25, _ = bare.retrieve(query_texts, K, mask, 1)
        truth_hybrid = exact_cascade(bare, query_texts, query_vectors, base, mask)

        def bm25_ours(warm: bool, texts: list[str] = query_texts) -> np.ndarray:
            if not warm:
                store._guard.memory.cache.clear()
            return gated_bm25.search_raw(texts, K, filter=text, parallel=state["threads"] > 1)[0]

        def bm25_peer(warm: bool, texts: list[str] = query_texts) -> np.ndarray:
            # Cold: the mask is made from the metadata column in the call.
            return bare.retrieve(texts, K, mask if warm else bare.mask(corpus.price < selectivity), state["threads"])[0]

        def hybrid_ours(warm: bool, texts: list[str] = query_texts, vectors: np.ndarray = query_vectors) -> list:
            if not warm:
                store._guard.memory.cache.clear()
            return gated_hybrid.search(texts, vectors, K, filter=text, parallel=state["threads"] > 1)

        gated_bm25.candidates(text)
        rows = [
            (GATED_BM25, bm25_ours(True), truth_bm25, bm25_ours,
             lambda i, warm: bm25_ours(warm, query_texts[i:i + 1])),
            (BM25S, bm25_peer(True), truth_bm25, bm25_peer, lambda i, warm: bm25_peer(warm, query_texts[i:i + 1])),
        ]
        found = hybrid_ours(True)
        position = {doc_id: p for p, doc_id in enumerate(corpus.ids)}
        found_hybrid = np.full((len(found), K), -1, dtype=np.int64)
        for i, hits in enumerate(found):
            ranked = [position[hit.id] for hit in hits][:K]
            found_hybrid[i, :len(ranked)] = ranked
        rows.append((GATED_HYBRID, found_hybrid, truth_hybrid, hybrid_ours,
                     lambda i, warm: hybrid_ours(warm, query_texts[i:i + 1], query_vectors[i:i + 1])))
        for system, found_rows, truth, run, one in rows:
            result = dict(system=system, selectivity=selectivity, agreement=agreement(found_rows, truth),
                          setting=f"text_k={TEXT_DEPTH}, vector_k={VECTOR_DEPTH}" if system == GATED_HYBRID else "")
            result.update(measure(run, len(query_texts), threads, threads_of, one, single, budget))
            out["rows"].append(result)
            log(f"  {system} @ {selectivity:g}: {result}")
        out.setdefault("truths", {})[str(selectivity)] = truth_hybrid[:lance_queries].tolist()
    set_text_threads(os.cpu_count() or 1)
    set_vector_threads(threads[0])
    if with_lance:
        out["rows"] += bench_lance_hybrid(docs, base, corpus.price, query_texts[:lance_queries],
                                          query_vectors[:lance_queries], out.pop("truths"), selectivities, threads,
                                          min(single, lance_queries), out["build_seconds"])
    else:
        out.pop("truths", None)
    return out


# ---------------------------------------------------------------------------
# LanceDB hybrid, in a subprocess per thread count (it sizes its pools once per process)


def bench_lance_hybrid(docs: list[str], base: np.ndarray, price: np.ndarray, texts: list[str],
                       vectors: np.ndarray, truths: dict, selectivities: tuple[float, ...], threads: list[int],
                       single: int, build: dict) -> list[dict]:
    directory = Path(tempfile.mkdtemp(prefix="bench_filtered_text_lance_"))
    try:
        import pyarrow as pa

        lancedb = import_lancedb()
        log("text: writing the LanceDB table and its full-text index ...")
        t = time.perf_counter()
        table = pa.table({"pos": pa.array(np.arange(len(docs))), "text": pa.array(docs),
                          "vector": pa.FixedSizeListArray.from_arrays(pa.array(base.reshape(-1)), base.shape[1]),
                          "price": pa.array(price)})
        lance = lancedb.connect(str(directory)).create_table("docs", data=table)
        lance.create_fts_index("text", stem=True, remove_stop_words=True, replace=True)
        build[LANCE_HYBRID] = time.perf_counter() - t
        del table, lance
        np.save(directory / "vectors.npy", vectors)
        (directory / "work.json").write_text(json.dumps(dict(texts=texts, selectivities=list(selectivities),
                                                             single=single)))
        per_threads = {}
        for t_count in threads:
            env = thread_env(t_count)
            for var in ("LANCE_CPU_THREADS", "LANCE_IO_THREADS", "RAYON_NUM_THREADS", "TOKIO_WORKER_THREADS"):
                env[var] = str(t_count)
            proc = subprocess.run([sys.executable, __file__, str(directory)], env=env, capture_output=True,
                                  text=True)
            if proc.returncode != 0:
                log(proc.stderr[-2000:])
                raise RuntimeError("LanceDB hybrid worker failed")
            per_threads[t_count] = json.loads(proc.stdout.strip().splitlines()[-1])
    finally:
        shutil.rmtree(directory)
    rows = []
    for selectivity in selectivities:
        first = per_threads[threads[0]][str(selectivity)]
        result = dict(system=LANCE_HYBRID, selectivity=selectivity, setting="RRF, exact vector search",
                      agreement=agreement(np.array(first["found"]), np.array(truths[str(selectivity)])),
                      p50_warm_ms=first["p50_ms"], p99_warm_ms=first["p99_ms"],
                      p50_cold_ms=first["p50_ms"], p99_cold_ms=first["p99_ms"], queries=len(texts))
        for t_count in threads:
            # Its where text is read in every search: warm and cold are the same call.
            result[f"qps_warm_{t_count}"] = result[f"qps_cold_{t_count}"] = per_threads[t_count][str(selectivity)]["qps"]
        rows.append(result)
        log(f"  {LANCE_HYBRID} @ {selectivity:g}: {result}")
    return rows


def lance_hybrid_worker(directory: str) -> None:
    lancedb = import_lancedb()
    reranker = lancedb.rerankers.RRFReranker()
    table = lancedb.connect(directory).open_table("docs")
    work = json.loads(Path(directory, "work.json").read_text())
    vectors = np.load(Path(directory, "vectors.npy"))
    out = {}
    for selectivity in work["selectivities"]:
        where = f"price < {selectivity!r}"
        found = np.full((len(vectors), K), -1, dtype=np.int64)
        latencies = []
        start = time.perf_counter()
        for i, (text, vector) in enumerate(zip(work["texts"], vectors)):
            t = time.perf_counter()
            rows = (table.search(query_type="hybrid").vector(vector).text(text).where(where, prefilter=True)
                    .rerank(reranker).limit(K).select(["pos"]).to_arrow())
            latencies.append(time.perf_counter() - t)
            got = rows.column("pos").to_numpy()[:K]
            found[i, :got.size] = got
        total = time.perf_counter() - start
        single = latencies[:work["single"]]
        out[str(selectivity)] = dict(found=found.tolist(), qps=len(vectors) / total,
                                     p50_ms=float(np.percentile(single, 50)) * 1e3,
                                     p99_ms=float(np.percentile(single, 99)) * 1e3)
    print(json.dumps(out))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("run benchmarks/bench_filtered.py; this module is its text part")
    lance_hybrid_worker(sys.argv[1])
