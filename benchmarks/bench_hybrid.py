"""Hybrid cascade index (`VorlexIndex`, default sides: BM25 then the vector index over the
text hits, fused by reciprocal rank fusion): quality, cascade fidelity, speed beside a
naive pipeline and LanceDB, and where one query's time goes.

Data:
- WordNet 3.0 glosses with their all-MiniLM-L6-v2 embeddings (the vector benchmark's,
  ~117k), as a known-item task: each query is an example sentence of a gloss, taken out
  of that gloss (which is embedded again without it); the relevant document is that gloss;
- seeded synthetic correlated corpora (the tuner generator's world of Zipfian topics, with
  seeds it never used): a query takes a few words of a target document and its vector
  plus noise; the relevant document is the target.

Quality: MRR@10 and recall@10 (the relevant document among the first ten) of BM25 alone,
the vector index alone, the exhaustive cascade and the hybrid per speed preference.
Cascade fidelity: recall@10 of the cascade against the exhaustive cascade (the same hybrid
with text_k and vector_k equal to the corpus size: every text hit with a positive score,
ranked by the vector side and fused by the hybrid's own fusion), the truth the tuner's
`expected_recall` is measured against.
Speed, per thread count (one worker subprocess each): batch queries/s and single-query
p50/p99 of `search`, beside
- a naive pipeline at the same depths: bm25s to the text depth, exact float32 distances
  in NumPy over those candidates to the vector depth, reciprocal rank fusion in Python
  with the hybrid's constant and weights;
- LanceDB's hybrid search (its full-text index + flat vector search + RRF reranker), when
  the `lancedb` package is installed; it has no batch call, so its batch figure is a
  loop of single queries.
Profile: a query's time split into the text side's `search_raw`, the vector side's
`search_raw` over the text hits, the fusion kernel, the tuner's depth answers and the rest
(argument handling, result records).

    .venv/bin/python benchmarks/bench_hybrid.py                        # WordNet + synthetic, 1 and 2 threads
    .venv/bin/python benchmarks/bench_hybrid.py --sizes 20000 --no-wordnet --threads 1
"""

from __future__ import annotations

import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from common import (benchmark_parser, call_times, fmt, goals_markdown, log,  # noqa: E402
                    markdown_table, parse_ints, result_document, run_workers, serve_as_worker, write_report)

# LanceDB's native side logs a deprecation warning per query unless told otherwise.
os.environ.setdefault("LANCEDB_LOG", "error")

K = 10
SINGLE_QUERIES = 300
SYNTHETIC_SEED = 20261214 + 424_242  # not a seed the tuner generator or its benchmark draws


# ---------------------------------------------------------------------------
# Data


def wordnet_task(queries: int, seed: int):
    from datasets import wordnet_known_item

    return ("wordnet-known-item",) + wordnet_known_item(queries, seed=seed)


def synthetic_task(size: int, queries: int):
    from make_tuner_models import SyntheticCorpora, topics_for

    seed = SYNTHETIC_SEED + size
    world = SyntheticCorpora(seed, topics_for(size))
    texts, vectors, ids, offsets = world.documents(size, seed)
    query_texts, query_vectors = world.queries(vectors, ids, offsets, queries, seed + 1)
    # The targets are the first draw of the queries' generator.
    targets = np.random.default_rng(seed + 1).choice(size, size=queries, replace=queries > size)
    return f"synthetic-{size}", texts, vectors, query_texts, query_vectors, targets.astype(np.int64)


# ---------------------------------------------------------------------------
# Measures


def mrr_and_recall(found: np.ndarray, relevant: np.ndarray) -> tuple[float, float]:
    """MRR@10 and recall@10 of one relevant document per query."""
    top = found[:, :K]
    hit = top == relevant[:, None]
    ranks = np.where(hit.any(axis=1), hit.argmax(axis=1) + 1, 0)
    return float(np.where(ranks > 0, 1.0 / np.maximum(ranks, 1), 0.0).mean()), float((ranks > 0).mean())


def overlap_at_k(found: np.ndarray, truth: np.ndarray) -> float:
    """Mean share of each query's truth top 10 that the found top 10 holds."""
    total = 0.0
    for f, t in zip(found[:, :K], truth[:, :K]):
        t = t[t >= 0]
        total += np.isin(t, f[f >= 0]).sum() / max(len(t), 1)
    return total / len(found)


def rows_of(results: list) -> np.ndarray:
    """Positions (ids are the positions' decimal texts) of hybrid results, -1 padded."""
    out = np.full((len(results), K), -1, np.int64)
    for i, hits in enumerate(results):
        for j, hit in enumerate(hits[:K]):
            out[i, j] = int(hit.id)
    return out


def exhaustive_cascade(hybrid, query_texts, query_vectors, threads_on: bool, weights: dict) -> dict:
    """Top 10 of the hybrid over the same two sides with both depths at the corpus size,
    fused with each of `weights` (name -> (alpha_text, alpha_vector)), in chunks of queries
    to bound memory: what a search without depth limits returns."""
    from nuvaro_engine import VorlexIndex

    size = hybrid.size
    out = {name: np.empty((len(query_texts), K), np.int64) for name in weights}
    chunk = max(1, int(2e7 // size))
    for name, (alpha_text, alpha_vector) in weights.items():
        full = VorlexIndex(text_index=hybrid.text_index, vector_index=hybrid.vector_index, text_k=size,
                           vector_k=size, alpha_text=alpha_text, alpha_vector=alpha_vector)
        for start in range(0, len(query_texts), chunk):
            stop = min(len(query_texts), start + chunk)
            out[name][start:stop] = rows_of(full.search(list(query_texts[start:stop]), query_vectors[start:stop],
                                                        k=K, parallel=threads_on))
    return out


def latencies_ms(fn, count: int) -> dict:
    fn(0)
    times = []
    for i in range(count):
        t = time.perf_counter()
        fn(i)
        times.append(time.perf_counter() - t)
    lat = np.asarray(times) * 1e3
    return {"p50_ms": float(np.percentile(lat, 50)), "p99_ms": float(np.percentile(lat, 99)),
            "mean_ms": float(lat.mean())}


def batch_qps(fn, n: int) -> float:
    fn()
    return n / float(np.median(call_times(fn, min_calls=3, max_calls=7, min_seconds=2.0)))


# ---------------------------------------------------------------------------
# The naive pipeline: bm25s, exact NumPy distances over the text hits, fusion in Python


class NaivePipeline:
    def __init__(self, texts, vectors, threads: int):
        import bm25s
        import Stemmer

        from nuvaro_engine._stopwords import load_stopwords

        self.bm25s = bm25s
        self.stemmer = Stemmer.Stemmer("english")
        self.stopwords = load_stopwords("english")
        self.model = bm25s.BM25(method="lucene", k1=1.5, b=0.75, backend="numba")
        self.model.index(self.tokenize(texts), show_progress=False)
        self.vectors = np.ascontiguousarray(vectors, dtype=np.float32)
        self.threads = threads

    def tokenize(self, texts):
        return self.bm25s.tokenize(list(texts), stopwords=self.stopwords, stemmer=self.stemmer, show_progress=False,
                                   return_ids=False)

    def search(self, query_texts, query_vectors, text_k: int, vector_k: int) -> np.ndarray:
        docs, _ = self.model.retrieve(self.tokenize(query_texts), k=text_k, show_progress=False,
                                      n_threads=self.threads if self.threads > 1 else 0)
        out = np.full((len(query_texts), K), -1, np.int64)
        for i, (candidates, q) in enumerate(zip(docs, query_vectors)):
            diff = self.vectors[candidates] - q
            dist = np.einsum("ij,ij->i", diff, diff)
            depth = min(vector_k, len(candidates))
            best = np.argpartition(dist, depth - 1)[:depth] if depth < len(candidates) else np.arange(depth)
            best = best[np.argsort(dist[best], kind="stable")]
            scores: dict[int, float] = {}
            for rank, doc in enumerate(candidates.tolist()):
                scores[doc] = scores.get(doc, 0.0) + 0.1 / (2 + rank + 1)
            for rank, doc in enumerate(candidates[best].tolist()):
                scores[doc] = scores.get(doc, 0.0) + 1.0 / (2 + rank + 1)
            ranked = sorted(scores.items(), key=lambda item: (-item[1], item[0]))[:K]
            out[i, :len(ranked)] = [doc for doc, _ in ranked]
        return out


# ---------------------------------------------------------------------------
# LanceDB


class LanceHybrid:
    def __init__(self, texts, vectors, directory: Path):
        # LanceDB takes a module named "datasets" for Hugging Face's; ours is out of sight
        # while it loads and ingests.
        ours = sys.modules.pop("datasets", None)
        try:
            self._build(texts, vectors, directory)
        finally:
            if ours is not None:
                sys.modules["datasets"] = ours

    def _build(self, texts, vectors, directory: Path):
        import lancedb
        import pyarrow as pa
        from lancedb.rerankers import RRFReranker

        db = lancedb.connect(str(directory))
        dim = vectors.shape[1]
        table = pa.table({"row": pa.array(np.arange(len(texts), dtype=np.int64)), "text": pa.array(list(texts)),
                          "vector": pa.FixedSizeListArray.from_arrays(
                              pa.array(np.ascontiguousarray(vectors, dtype=np.float32).ravel()), dim)})
        started = time.perf_counter()
        self.table = db.create_table("docs", table, mode="overwrite")
        self.table.create_fts_index("text", stem=True, remove_stop_words=True, replace=True)
        self.build_seconds = time.perf_counter() - started
        self.reranker = RRFReranker()

    def search_one(self, text: str, vector: np.ndarray) -> list[int]:
        result = (self.table.search(query_type="hybrid").vector(vector).text(text).rerank(self.reranker)
                  .limit(K).select(["row"]).to_arrow())
        return result.column("row").to_pylist()

    def search(self, texts, vectors) -> np.ndarray:
        out = np.full((len(texts), K), -1, np.int64)
        for i, (t, v) in enumerate(zip(texts, vectors)):
            rows = self.search_one(t, v)[:K]
            out[i, :len(rows)] = rows
        return out


# ---------------------------------------------------------------------------
# One dataset in one worker


def run_dataset(task, threads: int, with_quality: bool, lance: bool) -> dict:
    import tempfile

    from nuvaro_engine import VorlexIndex

    label, texts, vectors, query_texts, query_vectors, relevant = task
    query_texts = list(query_texts)
    query_vectors = np.ascontiguousarray(query_vectors, dtype=np.float32)
    parallel = threads > 1
    out: dict = {"dataset": label, "size": len(texts), "dim": int(vectors.shape[1]), "queries": len(query_texts)}
    started = time.perf_counter()
    base = VorlexIndex()
    base.fit(list(texts), np.ascontiguousarray(vectors, dtype=np.float32), parallel=True)
    out["build_seconds"] = time.perf_counter() - started
    log(f"[{threads}T] {label}: built the hybrid in {out['build_seconds']:.1f}s")
    from nuvaro_engine.tuning._subk_tuner import default_tuner

    tuner = default_tuner("relevance")
    # One pair of sides, one hybrid per speed preference over them.
    hybrids = {p: VorlexIndex(text_index=base.text_index, vector_index=base.vector_index, speed_preference=p)
               for p in tuner.speed_preferences}
    size = len(texts)
    depths = {}
    for p in hybrids:
        prediction = tuner.predict(size, K, p)
        depths[p] = (min(prediction.text_k, size), max(1, min(prediction.vector_k, size)), prediction.expected_recall)
    out["depths"] = {p: {"text_k": d[0], "vector_k": d[1], "expected_recall": d[2]} for p, d in depths.items()}

    naive = NaivePipeline(texts, vectors, threads)
    lance_index = None
    scratch = tempfile.TemporaryDirectory(prefix="lancedb-")
    if lance:
        try:
            lance_index = LanceHybrid(texts, vectors, Path(scratch.name))
            out["lancedb_build_seconds"] = lance_index.build_seconds
        except Exception as exc:  # noqa: BLE001 - LanceDB is optional
            log(f"LanceDB unavailable ({type(exc).__name__}: {exc})")

    if with_quality:
        quality: dict[str, tuple] = {}
        # Besides the default weights (text 0.1, vector 1.0), equal weights: how much of
        # the result is the weighting rather than the cascade.
        fused = exhaustive_cascade(base, query_texts, query_vectors, True,
                                   {"default": (0.1, 1.0), "equal": (1.0, 1.0)})
        truth = fused["default"]
        text_top, _ = base.text_index.search_raw(query_texts, k=K)
        vector_top, _ = base.vector_index.search_raw(query_vectors, k=K)
        quality["BM25 alone"] = mrr_and_recall(text_top, relevant) + (None,)
        quality["vector index alone"] = mrr_and_recall(vector_top, relevant) + (None,)
        quality["exhaustive cascade"] = mrr_and_recall(truth, relevant) + (1.0,)
        for p, hybrid in hybrids.items():
            found = rows_of(hybrid.search(query_texts, query_vectors, k=K, parallel=True))
            quality[f"hybrid {p}"] = mrr_and_recall(found, relevant) + (overlap_at_k(found, truth),)
            tk, vk, _ = depths[p]
            found = naive.search(query_texts, query_vectors, tk, vk)
            quality[f"naive pipeline {p}"] = mrr_and_recall(found, relevant) + (overlap_at_k(found, truth),)
        equal = VorlexIndex(text_index=base.text_index, vector_index=base.vector_index, alpha_text=1.0)
        found = rows_of(equal.search(query_texts, query_vectors, k=K, parallel=True))
        quality["hybrid balanced, weights 1:1"] = mrr_and_recall(found, relevant) + (
            overlap_at_k(found, fused["equal"]),)
        quality["exhaustive cascade, weights 1:1"] = mrr_and_recall(fused["equal"], relevant) + (1.0,)
        if lance_index is not None:
            found = lance_index.search(query_texts, query_vectors)
            quality["LanceDB hybrid"] = mrr_and_recall(found, relevant) + (overlap_at_k(found, truth),)
        out["quality"] = {name: {"mrr10": m, "recall10": r, "fidelity10": f} for name, (m, r, f) in quality.items()}
        log(f"[{threads}T] {label}: quality done")

    speed = []
    n_single = min(SINGLE_QUERIES, len(query_texts))
    for p, hybrid in hybrids.items():
        tk, vk, _ = depths[p]
        row = {"system": "VorlexIndex.search", "preference": p, "text_k": tk, "vector_k": vk}
        row["batch_qps"] = batch_qps(lambda: hybrid.search(query_texts, query_vectors, k=K, parallel=parallel),
                                     len(query_texts))
        row.update(latencies_ms(lambda i: hybrid.search(query_texts[i], query_vectors[i], k=K, parallel=parallel),
                                n_single))
        speed.append(row)
        row = {"system": "naive pipeline", "preference": p, "text_k": tk, "vector_k": vk}
        row["batch_qps"] = batch_qps(lambda: naive.search(query_texts, query_vectors, tk, vk), len(query_texts))
        row.update(latencies_ms(lambda i: naive.search(query_texts[i:i + 1], query_vectors[i:i + 1], tk, vk),
                                n_single))
        speed.append(row)
    if lance_index is not None:
        row = {"system": "LanceDB hybrid", "preference": "–", "text_k": K, "vector_k": K}
        row.update(latencies_ms(lambda i: lance_index.search_one(query_texts[i], query_vectors[i]), n_single))
        row["batch_qps"] = 1e3 / row["mean_ms"]
        speed.append(row)
    out["speed"] = speed
    out["profile"] = profile(hybrids["balanced"] if "balanced" in hybrids else next(iter(hybrids.values())),
                             depths.get("balanced", next(iter(depths.values()))), tuner, query_texts, query_vectors,
                             parallel, n_single)
    log(f"[{threads}T] {label}: speed and profile done")
    scratch.cleanup()
    return out


def profile(hybrid, depths, tuner, query_texts, query_vectors, parallel: bool, n_single: int) -> dict:
    """Seconds per query in each step of `search`, the steps called as the index calls them."""
    tk, vk, _ = depths
    text_side, vector_side = hybrid.text_index, hybrid.vector_index
    fusion = default_fusion()
    size = hybrid.size
    preference = hybrid.speed_preference

    def steps(texts, vectors):
        t0 = time.perf_counter()
        tuner.predict(size, K, preference)
        tuner.predict(size, K, preference)
        t1 = time.perf_counter()
        text_ids, text_scores = text_side.search_raw(texts, k=tk, parallel=parallel)
        t2 = time.perf_counter()
        vector_ids, distances = vector_side.search_raw(vectors, k=vk, candidates=text_ids, parallel=parallel)
        t3 = time.perf_counter()
        # As the index fuses: one batch kernel call for a batch, the fusion object's own
        # call on the two result lists for a single query.
        if len(texts) > 1:
            fusion.fuse_batch(text_ids, vector_ids, K, parallel)
        else:
            fusion([(text_ids[0], text_scores[0]), (vector_ids[0], distances[0])], k=K)
        t4 = time.perf_counter()
        return np.array([t1 - t0, t2 - t1, t3 - t2, t4 - t3])

    def whole(texts, vectors):
        t = time.perf_counter()
        hybrid.search(texts, vectors, k=K, parallel=parallel)
        return time.perf_counter() - t

    # Each figure is the best of several runs, the steps and the whole taken in turn: on a
    # shared machine a stall lands in one run, and the best runs are the comparable ones.
    n = len(query_texts)
    batch = [(steps(query_texts, query_vectors), whole(query_texts, query_vectors)) for _ in range(7)]
    batch_steps = np.min([b[0] for b in batch], axis=0) / n
    batch_total = min(b[1] for b in batch) / n
    steps(query_texts[:1], query_vectors[:1])
    whole(query_texts[0], query_vectors[0])
    per_query = []
    for i in range(n_single):
        runs = [(steps(query_texts[i:i + 1], query_vectors[i:i + 1]), whole(query_texts[i], query_vectors[i]))
                for _ in range(3)]
        per_query.append((np.min([r[0] for r in runs], axis=0), min(r[1] for r in runs)))
    # Single queries: the median over queries of each one's best run.
    single_steps = np.median([q[0] for q in per_query], axis=0)
    single_total = float(np.median([q[1] for q in per_query]))
    names = ["tuner depths", "text side search_raw", "vector side search_raw", "fusion"]

    def split(parts, total):
        d = {name: float(v) * 1e6 for name, v in zip(names, parts)}
        d["rest (arguments, records)"] = (total - float(parts.sum())) * 1e6
        d["total"] = total * 1e6
        return d

    return {"text_k": tk, "vector_k": vk, "batch_us_per_query": split(batch_steps, batch_total),
            "single_us_per_query": split(single_steps, single_total)}


def default_fusion():
    """The hybrid's default fusion object (its own is not readable from outside)."""
    from nuvaro_engine.fusion.rrf import ReciprocalRankFusion

    return ReciprocalRankFusion(weights=[0.1, 1.0])


def worker(args) -> dict:
    # The BM25 side's retrieval runs in Numba's pool, which is as large as the machine
    # unless told otherwise (OMP_NUM_THREADS does not reach it); bound it like the rest.
    os.environ["NUMBA_NUM_THREADS"] = str(args.worker_threads)
    tasks = []
    if not args.no_wordnet:
        try:
            tasks.append(wordnet_task(args.queries, args.seed))
        except Exception as exc:  # noqa: BLE001 - any failure means: no WordNet rows
            log(f"WordNet data unavailable ({type(exc).__name__}: {exc}); no WordNet rows")
    for size in args.sizes:
        tasks.append(synthetic_task(size, args.queries))
    with_quality = args.worker_threads == args.threads[0]
    lance = not args.no_lancedb
    return {"threads": args.worker_threads,
            "datasets": [run_dataset(task, args.worker_threads, with_quality, lance) for task in tasks]}


# ---------------------------------------------------------------------------
# Report


def summarise(doc: dict):
    lines, goals = [], []
    first = doc["workers"][0]
    for data in first["datasets"]:
        label = f"{data['dataset']} ({data['size']} documents, dim {data['dim']}, {data['queries']} queries)"
        lines += [f"#### Quality: {label}", ""]
        q = data["quality"]
        depth_note = ", ".join(f"{p}: text {d['text_k']}, vector {d['vector_k']}" for p, d in data["depths"].items())
        lines += [markdown_table(["system", "MRR@10", "recall@10", "recall@10 vs exhaustive cascade"],
                                 [[name, v["mrr10"], v["recall10"], v["fidelity10"]] for name, v in q.items()]),
                  "", f"Depths per preference (k = 10): {depth_note}. The 1:1 rows fuse with equal weights "
                  "(alpha_text 1.0) instead of the default 0.1 : 1.0; their fidelity is against the exhaustive "
                  "cascade with the same weights.", ""]
        best_side = max(q["BM25 alone"]["mrr10"], q["vector index alone"]["mrr10"])
        for name, v in q.items():
            if name.startswith("hybrid ") and "1:1" not in name:
                ratio = v["mrr10"] / best_side if best_side else float("nan")
                verdict = "met" if ratio >= 1.1 else "MISSED"
                goals.append(f"{verdict} {data['dataset']} {name}: MRR@10 {fmt(v['mrr10'])} = {ratio:.2f}× the "
                             f"better side alone ({fmt(best_side)}); goal ≥ 1.1×")
        if "hybrid balanced" in q:
            fid = q["hybrid balanced"]["fidelity10"]
            goals.append(f"{'met' if fid >= 0.95 else 'MISSED'} {data['dataset']} cascade fidelity at balanced: "
                         f"recall@10 vs exhaustive cascade {fmt(fid)}; goal ≥ 0.95")
    for worker_doc in doc["workers"]:
        t = worker_doc["threads"]
        for data in worker_doc["datasets"]:
            lines += [f"#### Speed: {data['dataset']}, {t} thread(s)", ""]
            rows = []
            quality = first_quality(doc, data["dataset"])
            for r in data["speed"]:
                key = {"VorlexIndex.search": f"hybrid {r['preference']}",
                       "naive pipeline": f"naive pipeline {r['preference']}",
                       "LanceDB hybrid": "LanceDB hybrid"}[r["system"]]
                qv = quality.get(key, {})
                rows.append([r["system"], r["preference"], r["text_k"], r["vector_k"], r["batch_qps"], r["p50_ms"],
                             r["p99_ms"], qv.get("fidelity10"), qv.get("mrr10")])
            lines += [markdown_table(["system", "preference", "text depth", "vector depth", "batch q/s",
                                      "1-query p50 ms", "1-query p99 ms", "recall@10 vs exhaustive cascade", "MRR@10"], rows),
                      ""]
            by = {(r["system"], r["preference"]): r for r in data["speed"]}
            ours, naive = by.get(("VorlexIndex.search", "balanced")), by.get(("naive pipeline", "balanced"))
            if ours and naive:
                ratio = ours["batch_qps"] / naive["batch_qps"]
                single = naive["p50_ms"] / ours["p50_ms"]
                goals.append(f"{'met' if ratio >= 5 else 'MISSED'} {data['dataset']} {t}T: batch q/s {ratio:.1f}× the "
                             f"naive pipeline at the same depths (balanced; single-query p50 {single:.1f}×); goal ≥ 5×")
            lance = by.get(("LanceDB hybrid", "–"))
            if ours and lance:
                ahead = ours["batch_qps"] > lance["batch_qps"] and ours["p50_ms"] < lance["p50_ms"]
                goals.append(f"{'met' if ahead else 'MISSED'} {data['dataset']} {t}T: ahead of LanceDB hybrid "
                             f"(batch q/s {ours['batch_qps'] / lance['batch_qps']:.1f}×, p50 "
                             f"{lance['p50_ms'] / ours['p50_ms']:.1f}× lower)")
            prof = data["profile"]
            lines += [f"Where a balanced query's time goes (µs per query; text depth {prof['text_k']}, vector depth "
                      f"{prof['vector_k']}):", ""]
            b, s = prof["batch_us_per_query"], prof["single_us_per_query"]
            lines += [markdown_table(["step", f"batch of {data['queries']}", "share", "single query", "share"],
                                     [[name, b[name], f"{100 * b[name] / b['total']:.0f}%", s[name],
                                       f"{100 * s[name] / s['total']:.0f}%"] for name in b]), ""]
    return "\n".join(lines + goals_markdown(goals, "#### Goals")), goals


def first_quality(doc: dict, dataset: str) -> dict:
    for data in doc["workers"][0]["datasets"]:
        if data["dataset"] == dataset:
            return data.get("quality", {})
    return {}


def main() -> None:
    parser = benchmark_parser(__doc__.split("\n\n")[0], "hybrid.json")
    parser.add_argument("--sizes", type=parse_ints, default=[20000, 200000])
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--no-wordnet", action="store_true")
    parser.add_argument("--no-lancedb", action="store_true")
    args = parser.parse_args()
    if serve_as_worker(args, worker):
        return
    started = time.perf_counter()
    doc = result_document("hybrid", args, ["numpy", "bm25s", "lancedb", "pylance"], workers=run_workers(__file__, args))
    doc["wall_seconds"] = time.perf_counter() - started
    write_report(args.out, doc, summarise)


if __name__ == "__main__":
    main()
