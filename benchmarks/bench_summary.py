"""Every index beside its peers, on one machine and one data set: build time, batch
queries/s at one thread and at --threads, single-query p50, memory and quality, as one
Markdown table (pasted into the Summary section of benchmarks/README.md) and one plot
(benchmarks/summary.png).

Data: the WordNet 3.0 glosses. The text indexes and the vector index share one split
(116,033 glosses as documents, 1000 held-out glosses as queries: their first six words
for the text indexes, their all-MiniLM-L6-v2 embeddings for the vector index); the hybrid
and streaming indexes run the hybrid benchmark's known-item task over all 117,033 glosses
(texts and embeddings). Without WordNet or the embeddings, synthetic data of the same size
stands in, and the table's data column says so.

Each system and thread count runs in a worker process of its own (OpenMP and Numba read
their thread counts once per process), with the same protocol for every row:
- build: one build of the whole corpus, after an untimed build of 200 documents (imports,
  compiled code), wall time;
- memory: RSS growth kept after the build (garbage collected, free pages returned);
- batch q/s: all queries in one call (a loop of single queries where a system has no
  batch call), median of at least 3 calls and 2 s;
- single-query p50: 200 one-query calls (one thread);
- quality: recall@10 against exact neighbours (vector), top-10 overlap with the peer that
  scores the same model (text indexes), recall@10 and MRR@10 of the known item (hybrid,
  streaming).

    .venv/bin/python benchmarks/bench_summary.py                # everything (~25 min here)
    .venv/bin/python benchmarks/bench_summary.py --only bm25,keyword --no-readme
    .venv/bin/python benchmarks/bench_summary.py --report-only  # table and plot from the last JSON
"""

from __future__ import annotations

import argparse
import functools
import json
import os
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_hybrid import (LanceHybrid, NaivePipeline, batch_qps, latencies_ms, mrr_and_recall,  # noqa: E402
                          rows_of, synthetic_task, wordnet_task)
from bench_keyword_index import PythonIndex, Reference  # noqa: E402
from bench_term_overlap import Oracle, measured, oracle_terms, tantivy_build, tantivy_query  # noqa: E402
from bench_text_index import Bare, build_tantivy, tantivy_query_text  # noqa: E402
from common import (BENCH_DIR, RESULTS_DIR, log, machine_info, machine_summary, markdown_table,  # noqa: E402
                    package_versions, replace_readme_block, run_worker, write_json)
from datasets import exact_knn, load_dataset, recall_at_k, wordnet_texts, zipf_texts  # noqa: E402

K = 10
WARM_UP_DOCS = 200
README = BENCH_DIR / "README.md"
PLOT = BENCH_DIR / "summary.png"
START, END = "<!-- summary:start -->", "<!-- summary:end -->"
VECTOR_PEERS = RESULTS_DIR / "vector_peers.json"
PEERS = ["nuvaro_engine", "numpy", "hnswlib", "bm25s", "tantivy", "rank-bm25", "lancedb"]


# ---------------------------------------------------------------------------
# Data: loaded (and cached) by the parent first, then again by every worker


@functools.cache
def text_data(queries: int, seed: int):
    """(label, documents, queries) for the text indexes."""
    try:
        docs, queries = wordnet_texts(queries, seed=seed)
        return f"WordNet glosses, {len(docs):,} docs", docs, queries
    except OSError as exc:
        log(f"WordNet glosses unavailable ({exc}); synthetic Zipfian texts instead")
        docs, queries = zipf_texts(116_033, queries, seed=seed)
        return f"synthetic Zipfian texts, {len(docs):,} docs", docs, queries


@functools.cache
def vector_data(queries: int, seed: int):
    """(label, base, queries, exact top-10) for the vector index."""
    label, base, queries = load_dataset("wordnet", None, 384, queries, seed=seed)
    tag = label.split()[0] + f"_{len(base)}x{base.shape[1]}"
    truth = exact_knn(base, queries, K, cache_key=tag)
    name = "WordNet MiniLM" if label.startswith("wordnet") else "synthetic Gaussian mixture"
    return f"{name}, {len(base):,}×{base.shape[1]}", base, queries, truth


@functools.cache
def hybrid_data(queries: int, seed: int):
    """(label, texts, vectors, query texts, query vectors, relevant row) of a known-item task."""
    try:
        task = wordnet_task(queries, seed)
        label = f"WordNet known-item, {len(task[1]):,} docs"
    except Exception as exc:  # noqa: BLE001 - any failure means: the synthetic task
        log(f"WordNet known-item task unavailable ({type(exc).__name__}: {exc}); synthetic corpus instead")
        task = synthetic_task(117_033, queries)
        label = f"synthetic known-item, {len(task[1]):,} docs"
    return (label, list(task[1]), np.ascontiguousarray(task[2], dtype=np.float32), list(task[3]),
            np.ascontiguousarray(task[4], dtype=np.float32), task[5])


# ---------------------------------------------------------------------------
# Systems: each builds from its data and answers the queries three ways


@dataclass
class Runner:
    batch: Callable[[], object]        # every query of the run, in one call where the system has one
    one: Callable[[int], object]       # query i alone
    found: Callable[[], np.ndarray]    # top-10 positions of every query of the run, -1 padded
    queries: int                       # how many queries batch() answers
    batch_is_loop: bool = False        # no batch call: batch q/s is 1 / mean single-query time
    owns: object = None                # what must live as long as the runner (a scratch directory)


def padded(rows) -> np.ndarray:
    rows = list(rows)
    out = np.full((len(rows), K), -1, np.int64)
    for i, row in enumerate(rows):
        row = list(row)[:K]
        out[i, :len(row)] = row
    return out


def pool_map(threads: int, fn, items):
    """fn over items on `threads` interpreter threads (one: a plain loop)."""
    if threads == 1:
        return [fn(x) for x in items]
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(threads) as pool:
        return list(pool.map(fn, items))


def tantivy_positions(searcher, hits) -> list[int]:
    # Written by one thread in one commit, the index is one segment whose document
    # numbers are the insertion order, so a hit's address is its position.
    if searcher.num_segments != 1:
        raise RuntimeError(f"tantivy index has {searcher.num_segments} segments; positions unknown")
    return [address.doc for _, address in hits]


# -- vector


def vector_nuvaro(data, threads, options):
    from nuvaro_engine import NuvaroEngine

    _, base, queries, _ = data
    index = NuvaroEngine()
    index.add([str(i) for i in range(len(base))], base, parallel=threads > 1)
    parallel = threads > 1
    return Runner(batch=lambda: index.search_raw(queries, K, parallel=parallel),
                  one=lambda i: index.search(queries[i], K),
                  found=lambda: index.search_raw(queries, K)[0], queries=len(queries))


def vector_hnswlib(data, threads, options):
    """hnswlib float32 HNSW (M 16, ef_construction 200) at the first ef whose recall@10
    reaches ours (the 1-thread worker sweeps; the others take its ef)."""
    import hnswlib

    _, base, queries, truth = data
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=len(base), ef_construction=200, M=16, random_seed=1)
    index.add_items(base, np.arange(len(base)), num_threads=threads)
    ef = options.get("ef")
    if ef is None:
        for ef in (10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512):
            index.set_ef(ef)
            if recall_at_k(index.knn_query(queries, K, num_threads=threads)[0], truth, K) >= options["target"]:
                break
    index.set_ef(ef)
    options["setting"] = f"ef={ef}"
    return Runner(batch=lambda: index.knn_query(queries, K, num_threads=threads),
                  one=lambda i: index.knn_query(queries[i:i + 1], K, num_threads=1),
                  found=lambda: index.knn_query(queries, K, num_threads=threads)[0].astype(np.int64),
                  queries=len(queries))


# -- BM25


def bm25_nuvaro(data, threads, options):
    from nuvaro_engine.indexes._scored_text import _RelevanceCore

    _, docs, queries = data
    index = _RelevanceCore()
    index.fit(docs)
    parallel = threads > 1
    return Runner(batch=lambda: index.search_raw(queries, K, parallel=parallel),
                  one=lambda i: index.search(queries[i], K), found=lambda: index.search_raw(queries, K)[0],
                  queries=len(queries))


def bm25_bare(data, threads, options):
    _, docs, queries = data
    bare = Bare(docs)
    n_threads = threads if threads > 1 else 0
    return Runner(batch=lambda: bare.retrieve(queries, K, n_threads=n_threads),
                  one=lambda i: bare.retrieve([queries[i]], K), found=lambda: bare.retrieve(queries, K)[0],
                  queries=len(queries))


def bm25_tantivy(data, threads, options):
    _, docs, queries = data
    index = build_tantivy(docs)
    searcher = index.searcher()

    def one(query):
        return searcher.search(index.parse_query(tantivy_query_text(query), ["body"]), K).hits

    return Runner(batch=lambda: pool_map(threads, one, queries), one=lambda i: one(queries[i]),
                  found=lambda: padded(tantivy_positions(searcher, one(q)) for q in queries), queries=len(queries))


def bm25_rank_bm25(data, threads, options):
    from rank_bm25 import BM25Okapi

    _, docs, queries = data
    few = queries[:options["rank_bm25_queries"]]
    tokenizer = Bare(docs[:WARM_UP_DOCS])  # our tokens: same stemmer and stopwords
    okapi = BM25Okapi(tokenizer.tokens(docs))

    def one(i):
        scores = okapi.get_scores(tokenizer.tokens([few[i]])[0])
        top = np.argpartition(-scores, K - 1)[:K]
        return top[np.argsort(-scores[top], kind="stable")]

    return Runner(batch=lambda: [one(i) for i in range(len(few))], one=one,
                  found=lambda: padded(one(i) for i in range(len(few))), queries=len(few))


# -- keyword


def keyword_nuvaro(data, threads, options):
    from nuvaro_engine.indexes._keyword_index import _TextCore

    _, docs, queries = data
    index = _TextCore()
    index.add([str(i) for i in range(len(docs))], docs)
    parallel = threads > 1
    return Runner(batch=lambda: index.search_raw(queries, K, parallel=parallel),
                  one=lambda i: index.search(queries[i], K), found=lambda: index.search_raw(queries, K)[0],
                  queries=len(queries))


def pre_stemmed(data):
    """Documents and distinct query stems through the keyword index's pipeline in Python;
    its time is not part of the peers' figures (the table's row names say so)."""
    _, docs, queries = data
    reference = Reference()
    return reference, [" ".join(reference.stems(d)) for d in docs], [reference.stems(q) for q in queries]


def keyword_tantivy(data, threads, options):
    _, stemmed, query_stems = options["prepared"]
    schema, index = tantivy_build(stemmed, threads, tokenizer="whitespace")
    searcher = index.searcher()
    compiled = [tantivy_query(schema, list(dict.fromkeys(s))) for s in query_stems]

    def one(query):
        return searcher.search(query, K, count=False).hits

    return Runner(batch=lambda: pool_map(threads, one, compiled), one=lambda i: one(compiled[i]),
                  found=lambda: padded(tantivy_positions(searcher, one(q)) for q in compiled),
                  queries=len(compiled))


def keyword_python(data, threads, options):
    _, stemmed, query_stems = options["prepared"]
    index = PythonIndex([s.split() for s in stemmed])
    return Runner(batch=lambda: [index.search(s, K) for s in query_stems], one=lambda i: index.search(query_stems[i], K),
                  found=lambda: padded(index.search(s, K)[0] for s in query_stems), queries=len(query_stems))


# -- term overlap


def overlap_nuvaro(data, threads, options):
    from nuvaro_engine.indexes._term_overlap import _HashMatchCore

    _, docs, queries = data
    index = _HashMatchCore(None)
    index.fit(docs, parallel=threads > 1)
    parallel = threads > 1
    return Runner(batch=lambda: index.search_raw(queries, K, parallel=parallel),
                  one=lambda i: index.search(queries[i], K, parallel=False),
                  found=lambda: index.search_raw(queries, K, parallel=parallel)[0], queries=len(queries))


def overlap_tantivy(data, threads, options):
    _, docs, queries = data
    schema, index = tantivy_build(docs, threads)
    searcher = index.searcher()

    def one(query):
        return searcher.search(tantivy_query(schema, oracle_terms(query)), K, count=False).hits

    return Runner(batch=lambda: pool_map(threads, one, queries), one=lambda i: one(queries[i]),
                  found=lambda: padded(tantivy_positions(searcher, one(q)) for q in queries), queries=len(queries))


def overlap_python(data, threads, options):
    _, docs, queries = data
    oracle = Oracle(docs)
    return Runner(batch=lambda: [oracle.search(q, K) for q in queries], one=lambda i: oracle.search(queries[i], K),
                  found=lambda: padded(oracle.search(q, K)[0] for q in queries), queries=len(queries))


# -- hybrid and streaming


def hybrid_nuvaro(data, threads, options):
    from nuvaro_engine import VorlexIndex

    _, texts, vectors, q_texts, q_vectors, _ = data
    index = VorlexIndex()
    index.fit(texts, vectors, parallel=threads > 1)
    parallel = threads > 1
    options["setting"] = "balanced"
    return Runner(batch=lambda: index.search(q_texts, q_vectors, k=K, parallel=parallel),
                  one=lambda i: index.search(q_texts[i], q_vectors[i], k=K),
                  found=lambda: rows_of(index.search(q_texts, q_vectors, k=K)), queries=len(q_texts))


def hybrid_naive(data, threads, options):
    from nuvaro_engine.tuning._subk_tuner import default_tuner

    _, texts, vectors, q_texts, q_vectors, _ = data
    naive = NaivePipeline(texts, vectors, threads)
    depths = default_tuner("relevance").predict(len(texts), K, "balanced")
    tk, vk = min(depths.text_k, len(texts)), max(1, min(depths.vector_k, len(texts)))
    options["setting"] = f"text {tk}, vector {vk}"
    return Runner(batch=lambda: naive.search(q_texts, q_vectors, tk, vk),
                  one=lambda i: naive.search(q_texts[i:i + 1], q_vectors[i:i + 1], tk, vk),
                  found=lambda: naive.search(q_texts, q_vectors, tk, vk), queries=len(q_texts))


def hybrid_lancedb(data, threads, options):
    _, texts, vectors, q_texts, q_vectors, _ = data
    few = options["lancedb_queries"]
    scratch = tempfile.TemporaryDirectory(prefix="lancedb-")
    lance = LanceHybrid(texts, vectors, Path(scratch.name))
    options["disk_bytes"] = sum(p.stat().st_size for p in Path(scratch.name).rglob("*") if p.is_file())
    return Runner(batch=lambda: None, one=lambda i: lance.search_one(q_texts[i], q_vectors[i]),
                  found=lambda: lance.search(q_texts[:few], q_vectors[:few]), queries=few, batch_is_loop=True,
                  owns=scratch)


def streaming_nuvaro(data, threads, options):
    from nuvaro_engine.indexes._shard_flow import _StreamingCore

    _, texts, vectors, q_texts, q_vectors, _ = data
    index = _StreamingCore(top_k=K)
    bounds = np.linspace(0, len(texts), options["shards"] + 1).astype(int)
    for lo, hi in zip(bounds[:-1], bounds[1:]):
        index.add_batch(texts[lo:hi], vectors[lo:hi], parallel=threads > 1)
    parallel = threads > 1
    options["setting"] = f"{index.n_shards} shards"
    return Runner(batch=lambda: index.search(q_texts, q_vectors, k=K, parallel=parallel),
                  one=lambda i: index.search(q_texts[i], q_vectors[i], k=K),
                  found=lambda: index.search(q_texts, q_vectors, k=K)[0], queries=len(q_texts))


@dataclass
class System:
    index: str
    name: str
    make: Callable
    data: Callable
    quality: str = "known_item"       # how the parent scores `found`
    reference: str | None = None      # key of the system scoring the same model
    one_thread_only: bool = False
    prepare: Callable | None = None   # untimed input a peer is given ready-made


SYSTEMS = {
    "vector:nuvaro": System("vector", "nuvaro NuvaroEngine", vector_nuvaro, vector_data, "recall"),
    "vector:hnswlib": System("vector", "hnswlib HNSW f32", vector_hnswlib, vector_data, "recall"),
    "bm25:nuvaro": System("BM25", "nuvaro _RelevanceCore", bm25_nuvaro, text_data, "overlap", "bm25:bm25s"),
    "bm25:bm25s": System("BM25", "bm25s (bare)", bm25_bare, text_data, "overlap", "bm25:bm25s"),
    "bm25:tantivy": System("BM25", "tantivy", bm25_tantivy, text_data, "overlap", "bm25:bm25s"),
    "bm25:rank-bm25": System("BM25", "rank-bm25 BM25Okapi", bm25_rank_bm25, text_data, "overlap", "bm25:bm25s",
                             one_thread_only=True),
    "keyword:nuvaro": System("keyword", "nuvaro _TextCore", keyword_nuvaro, text_data, "overlap", "keyword:python"),
    "keyword:tantivy": System("keyword", "tantivy (pre-stemmed)", keyword_tantivy, text_data, "overlap",
                              "keyword:python", prepare=pre_stemmed),
    "keyword:python": System("keyword", "Python dict index (pre-stemmed)", keyword_python, text_data, "overlap",
                             "keyword:python", one_thread_only=True, prepare=pre_stemmed),
    "overlap:nuvaro": System("term overlap", "nuvaro _HashMatchCore", overlap_nuvaro, text_data, "overlap",
                             "overlap:python"),
    "overlap:tantivy": System("term overlap", "tantivy", overlap_tantivy, text_data, "overlap", "overlap:python"),
    "overlap:python": System("term overlap", "Python inverted index", overlap_python, text_data, "overlap",
                             "overlap:python", one_thread_only=True),
    "hybrid:nuvaro": System("hybrid", "nuvaro VorlexIndex", hybrid_nuvaro, hybrid_data),
    "hybrid:naive": System("hybrid", "naive pipeline (bm25s + NumPy + RRF)", hybrid_naive, hybrid_data),
    "hybrid:lancedb": System("hybrid", "LanceDB hybrid", hybrid_lancedb, hybrid_data, one_thread_only=True),
    "streaming:nuvaro": System("streaming", "nuvaro _StreamingCore", streaming_nuvaro, hybrid_data,
                               reference="streaming:vorlex"),
    "streaming:vorlex": System("streaming", "nuvaro VorlexIndex, one fit", hybrid_nuvaro, hybrid_data,
                               reference="streaming:vorlex"),
}
GROUPS = {"vector": ["vector:nuvaro", "vector:hnswlib"], "bm25": ["bm25:bm25s", "bm25:nuvaro", "bm25:tantivy",
                                                                  "bm25:rank-bm25"],
          "keyword": ["keyword:python", "keyword:nuvaro", "keyword:tantivy"],
          "overlap": ["overlap:python", "overlap:nuvaro", "overlap:tantivy"],
          "hybrid": ["hybrid:nuvaro", "hybrid:naive", "hybrid:lancedb"],
          "streaming": ["streaming:vorlex", "streaming:nuvaro"]}


# ---------------------------------------------------------------------------
# Worker: one system at one thread count


def worker(args) -> dict:
    threads = args.worker_threads
    # bm25s retrieves in Numba's pool, which OMP_NUM_THREADS does not size.
    os.environ["NUMBA_NUM_THREADS"] = str(threads)
    system = SYSTEMS[args.worker_system]
    options = dict(json.loads(args.worker_options), shards=args.shards, rank_bm25_queries=args.rank_bm25_queries,
                   lancedb_queries=args.lancedb_queries)
    data = system.data(args.queries, args.seed)

    def given(data, options):
        return dict(options, prepared=system.prepare(data)) if system.prepare else options

    # An untimed small build first: imports, compiled code and first-use caches stay out
    # of the build time and the memory figure.
    small = head(data, WARM_UP_DOCS)
    warm = system.make(small, threads, given(small, dict(options)))
    warm.one(0)
    del warm
    options = given(data, options)
    runner, build_s, peak, retained = measured(lambda: system.make(data, threads, options))
    out = {"system": args.worker_system, "threads": threads, "data": data[0], "build_s": build_s,
           "rss_growth_mib": retained / 2**20, "peak_rss_growth_mib": peak / 2**20, "setting": options.get("setting")}
    if "disk_bytes" in options:
        out["disk_mib"] = options["disk_bytes"] / 2**20
    n_single = min(args.latency_queries, runner.queries)
    single = latencies_ms(runner.one, n_single)
    out["batch_qps"] = 1e3 / single["mean_ms"] if runner.batch_is_loop else batch_qps(runner.batch, runner.queries)
    if threads == 1:
        out.update(single)
        out["found"] = runner.found()
    return out


def head(data, n: int):
    """The data with only its first n documents (queries unchanged)."""
    label, *rest = data
    if len(rest) == 3:  # vector: base, queries, truth
        return (label, rest[0][:n], rest[1], rest[2])
    if len(rest) == 2:  # text: documents, queries
        return (label, rest[0][:n], rest[1])
    texts, vectors, *queries = rest
    return (label, texts[:n], vectors[:n], *queries)


# ---------------------------------------------------------------------------
# Parent


def run_systems(args, keys: list[str], rows: dict, load: dict) -> None:
    """Runs each system's workers in turn into `rows`, sampling the load average after each."""
    for key in keys:
        system = SYSTEMS[key]
        for threads in [1] if system.one_thread_only else [1, args.threads]:
            options = {}
            if key == "vector:hnswlib":
                if threads == 1:
                    options["target"] = quality("vector:nuvaro", rows, args)[0]
                else:
                    options["ef"] = int(rows[(key, 1)]["setting"].split("=")[1])
            log(f"--- {key}, {threads} thread(s)")
            started = time.perf_counter()
            try:
                rows[(key, threads)] = run_worker(Path(__file__), threads, [
                    *sys.argv[1:], "--worker-system", key, "--worker-options", json.dumps(options)])
            except RuntimeError as exc:
                log(f"{key} left out: {exc}")
                continue
            rows[(key, threads)]["wall_s"] = time.perf_counter() - started
            load["samples"].append(os.getloadavg()[0])


def overlap(found: np.ndarray, reference: np.ndarray) -> float:
    """Mean share of each query's reference top 10 that `found` holds; a query that
    neither answers counts as agreement."""
    shares = []
    for f, r in zip(found, reference):
        f, r = set(f[f >= 0].tolist()), set(r[r >= 0].tolist())
        shares.append(len(f & r) / len(r) if r else float(not f))
    return float(np.mean(shares))


def quality(key: str, rows: dict, args) -> tuple[float | None, str]:
    """(value, text) of a system's quality, from the answers of the 1-thread workers."""
    system, mine = SYSTEMS[key], rows.get((key, 1))
    if mine is None or "found" not in mine:
        return None, "–"
    found = np.asarray(mine["found"], np.int64)
    if system.quality == "recall":
        value = recall_at_k(found, vector_data(args.queries, args.seed)[3], K)
        return value, f"recall@10 {value:.3f}"
    if system.quality == "overlap":
        if key == system.reference:
            return 1.0, "reference (same model)"
        ref = rows.get((system.reference, 1))
        if ref is None:
            return None, "–"
        value = overlap(found, np.asarray(ref["found"], np.int64)[:len(found)])
        few = f", {len(found)} queries" if len(found) < args.queries else ""
        return value, f"top-10 overlap with {SYSTEMS[system.reference].name.split(' (')[0]} {value:.3f}{few}"
    relevant = hybrid_data(args.queries, args.seed)[5][:len(found)]
    mrr, recall = mrr_and_recall(found, relevant)
    text = f"known item: recall@10 {recall:.3f}, MRR@10 {mrr:.3f}"
    if system.reference and system.reference != key and (system.reference, 1) in rows:
        agreement = overlap(found, np.asarray(rows[(system.reference, 1)]["found"], np.int64)[:len(found)])
        text += f"; top-10 overlap with one VorlexIndex {agreement:.3f}"
    if len(found) < args.queries:
        # A figure over fewer queries is set beside ours over the same ones.
        ours = rows.get((f"{key.split(':')[0]}:nuvaro", 1))
        same = ""
        if ours is not None:
            mrr, recall_ours = mrr_and_recall(np.asarray(ours["found"], np.int64)[:len(found)], relevant)
            same = f"; ours over the same: recall@10 {recall_ours:.3f}, MRR@10 {mrr:.3f}"
        text += f" ({len(found)} queries{same})"
    return recall, text


def vector_peer_rows(threads: int = 2) -> list[dict] | None:
    """The matched-recall vector comparison, when the vector benchmark has written it."""
    if not VECTOR_PEERS.exists():
        return None
    doc = json.loads(VECTOR_PEERS.read_text())
    label = f"{doc['dataset']}, {doc['n']:,}×{doc['dim']}"
    return [{"index": "vector", "system": s["name"], "setting": s.get("setting"), "build_s": s.get("build_s"),
             "qps_1": s.get("batch_qps"), "qps_t": s.get("batch_qps_by_threads", {}).get(str(threads)), "p50_ms": s.get("p50_ms"),
             "memory": f"{s['bytes_per_vector'] * doc['n'] / 2**20:.0f} MiB (index)"
             if s.get("bytes_per_vector") else "–",
             "quality": f"recall@10 {s['recall_at_10']:.3f}", "data": label + f" (from {VECTOR_PEERS.name})"}
            for s in doc["systems"]]


def table_rows(doc: dict, args) -> list[dict]:
    rows = {(r["system"], r["threads"]): r for r in doc["runs"]}
    peers = vector_peer_rows(doc["threads"])
    out = list(peers or [])
    for key, system in SYSTEMS.items():
        if peers and system.index == "vector":
            continue
        one, many = rows.get((key, 1)), rows.get((key, doc["threads"]))
        if one is None:
            continue
        memory = f"{one['rss_growth_mib']:.0f} MiB (RSS)"
        if "disk_mib" in one:
            memory += f" + {one['disk_mib']:.0f} MiB on disk"
        name = system.name + (f", {one['setting']}" if one.get("setting") else "")
        out.append({"index": system.index, "system": name, "build_s": one["build_s"], "qps_1": one["batch_qps"],
                    "qps_t": many["batch_qps"] if many and many is not one else None, "p50_ms": one.get("p50_ms"),
                    "memory": memory, "quality": quality(key, rows, args)[1], "data": one["data"]})
    return out


def markdown(doc: dict, args) -> str:
    t = doc["threads"]
    rows = table_rows(doc, args)
    table = markdown_table(
        ["index", "system", "build s", "batch q/s, 1 thread", f"batch q/s, {t} threads", "1-query p50 ms", "memory",
         "quality", "data"],
        [[r["index"], r["system"], r["build_s"], r["qps_1"], r["qps_t"], r["p50_ms"], r["memory"], r["quality"],
          r["data"]] for r in rows])
    load = doc["load"]
    versions = ", ".join(f"{k} {v}" for k, v in sorted(doc["versions"].items()) if v)
    vector_note = (f"The vector rows come from `results/{VECTOR_PEERS.name}` (the vector benchmark's matched-recall "
                   "run at recall@10 0.90)." if vector_peer_rows() else
                   "Vector rows: our index at its automatic depth; hnswlib (M 16, ef_construction 200) at the first "
                   "ef whose recall@10 reaches ours.")
    return "\n".join([
        machine_summary(doc["machine"]), "",
        f"Versions: {versions}.", "",
        f"Run time of the whole command: {doc['wall_seconds'] / 60:.1f} min. Load average (1 min) "
        f"{load['start'][0]:.1f} at the start, {load['end'][0]:.1f} at the end, {max(load['samples']):.1f} at most "
        f"between workers, on {doc['machine'].get('usable_cpus')} CPUs shared with other jobs "
        f"(uptime at the start: `{load['uptime']}`).", "",
        table, "",
        f"Build: wall seconds at 1 thread. Batch q/s: {args.queries} queries in one call (rank-bm25: "
        f"{args.rank_bm25_queries} queries in a loop; LanceDB has no batch call, so 1 / its mean single-query "
        f"time over {args.lancedb_queries} queries). Memory: RSS kept after the build (LanceDB keeps its table on "
        "disk). Our single queries go through the public `search` (result records), our batches through "
        "`search_raw` where the index has one. Peers marked pre-stemmed are given the keyword index's stems ready-made; the stemming is in none "
        "of their figures. " + vector_note, "",
        "![Build time against batch queries/s, one panel per index](summary.png)"])


def label_points(fig, ax, panel: list[dict]) -> None:
    """Names each filled point, moving a label down past any label already placed
    whose box it would overlap (close systems otherwise print over each other)."""
    fig.canvas.draw()  # fixes the axes' transform with its final limits
    to_px = ax.transData.transform
    placed: list[tuple[float, float, float, float]] = []
    char_w, line_h = 5.0, 11.0  # 8-point text, in pixels at the figure's dpi, roughly
    for r in sorted(panel, key=lambda r: -r["qps_1"]):
        name = r["system"].split(",")[0].split(" (")[0].replace("nuvaro ", "")
        x, y = to_px((r["build_s"], r["qps_1"]))
        box = [x + 5, y - 3 - line_h, x + 5 + char_w * len(name), y - 3]
        while any(box[0] < b[2] and b[0] < box[2] and box[1] < b[3] and b[1] < box[3] for b in placed):
            box[1] -= line_h
            box[3] -= line_h
        placed.append(tuple(box))
        ax.annotate(name, (r["build_s"], r["qps_1"]), fontsize=8, textcoords="offset pixels",
                    xytext=(5, box[3] - y), va="top")


def plot(doc: dict, args) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter, NullFormatter

    rows = [r for r in table_rows(doc, args) if r["build_s"] and r["qps_1"]]
    indexes = list(dict.fromkeys(r["index"] for r in rows))
    cols = 3
    fig, axes = plt.subplots((len(indexes) + cols - 1) // cols, cols, figsize=(13, 4.2 * ((len(indexes) + 2) // 3)),
                             squeeze=False)
    for ax, index in zip(axes.flat, indexes):
        panel = [r for r in rows if r["index"] == index]
        for r in panel:
            ours = r["system"].startswith("nuvaro")
            colour = "tab:red" if ours else "tab:blue"
            ax.scatter(r["build_s"], r["qps_1"], color=colour, s=50, zorder=3)
            if r["qps_t"]:
                ax.scatter(r["build_s"], r["qps_t"], facecolors="none", edgecolors=colour, s=50, zorder=3)
                ax.plot([r["build_s"]] * 2, [r["qps_1"], r["qps_t"]], color=colour, lw=0.8, zorder=2)
        for axis, scale, limits, values in (
                (ax.xaxis, ax.set_xscale, ax.set_xlim, [r["build_s"] for r in panel]),
                (ax.yaxis, ax.set_yscale, ax.set_ylim, [v for r in panel for v in (r["qps_1"], r["qps_t"]) if v])):
            # Whole decades, at least one, labelled plainly: narrow log ranges otherwise
            # get crowded minor-tick labels.
            scale("log")
            lo, hi = np.floor(np.log10(min(values) / 1.5)), np.ceil(np.log10(max(values) * 3))
            limits(10 ** lo, 10 ** max(hi, lo + 1))
            axis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:,.0f}" if v >= 1 else f"{v:g}"))
            axis.set_minor_formatter(NullFormatter())
        label_points(fig, ax, panel)
        ax.set_title(index)
        ax.set_xlabel("build s")
        ax.set_ylabel("batch queries/s")
        ax.grid(True, which="both", alpha=0.3)
    for ax in list(axes.flat)[len(indexes):]:
        ax.set_visible(False)
    fig.suptitle(f"Build time against batch queries/s (filled: 1 thread, hollow: {doc['threads']} threads; "
                 "red: nuvaro_engine)", fontsize=10)
    fig.tight_layout()
    fig.savefig(PLOT, dpi=90)
    plt.close(fig)
    log(f"wrote {PLOT}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", type=lambda s: s.split(","), default=list(GROUPS),
                    help="indexes to run (" + ",".join(GROUPS) + "); the others keep their last results")
    ap.add_argument("--threads", type=int, default=2, help="the thread count of the second q/s column")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--latency-queries", type=int, default=200)
    ap.add_argument("--rank-bm25-queries", type=int, default=20)
    ap.add_argument("--lancedb-queries", type=int, default=100)
    ap.add_argument("--shards", type=int, default=8, help="appends that build the streaming index")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--out", type=Path, default=RESULTS_DIR / "index_summary.json")
    ap.add_argument("--report-only", action="store_true", help="table and plot from the last --out file")
    ap.add_argument("--no-readme", action="store_true", help="leave benchmarks/README.md and summary.png alone")
    ap.add_argument("--worker-threads", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--worker-system", help=argparse.SUPPRESS)
    ap.add_argument("--worker-options", default="{}", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker_threads:
        from common import emit_worker_result

        emit_worker_result(worker(args))
        return
    earlier = json.loads(args.out.read_text()) if args.out.exists() else None
    if args.report_only:
        doc = earlier
    else:
        started = time.perf_counter()
        uptime = os.popen("uptime").read().strip()
        load = {"start": os.getloadavg(), "uptime": uptime, "samples": []}
        keys = [key for group in args.only for key in GROUPS[group]]
        for make in dict.fromkeys(SYSTEMS[key].data for key in keys):
            make(args.queries, args.seed)  # generated, embedded or cached once, before the workers
        rows = {(r["system"], r["threads"]): r for r in (earlier or {}).get("runs", []) if r["system"] not in keys}
        run_systems(args, keys, rows, load)
        load["end"] = os.getloadavg()
        doc = {"benchmark": "summary", "machine": machine_info(), "versions": package_versions(PEERS),
               "threads": args.threads, "load": load, "runs": list(rows.values()),
               "wall_seconds": time.perf_counter() - started}
        write_json(args.out, doc)
    md = markdown(doc, args)
    print(md)
    if not args.no_readme:
        plot(doc, args)
        if not replace_readme_block(README, START, END, md):
            log(f"{README} has no {START} / {END} markers; not updated")


if __name__ == "__main__":
    main()
