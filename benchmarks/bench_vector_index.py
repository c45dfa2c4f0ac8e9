"""End-to-end vector index (`_NuvaroCore`) against FAISS and HNSW peers.

For each dataset (synthetic Gaussian mixture, WordNet glosses embedded with
all-MiniLM-L6-v2) this measures, with the same k and thread count for every
system:

- ours: build time (`add` on an empty index, which fits it), add throughput
  (appending to a trained index in batches), bytes per vector, single-query
  latency p50/p99 and batch QPS of `search_raw`, recall@10 as the coarse depth
  `n_candidates` varies; batch QPS of the public `search` (which builds
  SearchResult records) at the automatic depth;
- FAISS `IndexScalarQuantizer(d, QT_8bit)`: exhaustive 8-bit scan;
- FAISS `IndexLSH(d, d, rotate_data=False, train_thresholds=True)` +
  `IndexRefine(SQ8)`: the same design as ours (median bits, Hamming shortlist,
  8-bit rerank), with k_factor = our depth / k, so both shortlist equally deep;
- usearch `Index(ndim=d, metric='l2sq', dtype='i8')` (HNSW over int8 codes),
  swept over expansion_search (its int8 storage turned out to be
  insensitive to any common scale of the data, consistent with it normalising
  each vector: on un-normalised data its recall is capped, on the unit-length
  MiniLM embeddings it is not);
- hnswlib float32 HNSW, swept over ef.

Recall@10 is measured against exact float32 L2 neighbours (blocked brute
force). The HNSW graphs are built once in the parent process with all CPUs
(build time reported with that thread count) and saved; each thread count
runs in its own subprocess (OMP_NUM_THREADS, optionally pinned CPUs) that
loads them.
Latency vs N (synthetic data at several sizes) is measured at 1 thread.

    python benchmarks/bench_vector_index.py                 # 100k synthetic + WordNet, ~6 min
    python benchmarks/bench_vector_index.py --datasets synthetic --n 200000 --dim 768
"""

from __future__ import annotations

import gc
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import (RESULTS_DIR, benchmark_parser, goals_markdown, log, markdown_table, median_seconds,  # noqa: E402
                    parse_ints, result_document, run_workers, serve_as_worker, write_report)
from datasets import exact_knn, load_dataset, recall_at_k, synthetic  # noqa: E402

INDEX_DIR = RESULTS_DIR / ".indexes"
HNSW_M = 16
HNSW_EF_CONSTRUCTION = 200


def measure(fn, min_seconds: float) -> float:
    """Median seconds per call: at least one call, more while under
    `min_seconds` in total, at most five (a batch call can take seconds)."""
    return median_seconds(fn, min_seconds=min_seconds, max_calls=5)


def latencies(fn, queries: np.ndarray, count: int) -> dict:
    fn(queries[:1])
    lat = []
    for i in range(min(count, len(queries))):
        q = queries[i:i + 1]
        t = time.perf_counter()
        fn(q)
        lat.append(time.perf_counter() - t)
    lat = np.asarray(lat) * 1e3
    return dict(p50_ms=float(np.percentile(lat, 50)), p99_ms=float(np.percentile(lat, 99)),
                mean_ms=float(lat.mean()))


def rss_bytes() -> int:
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def our_bytes_per_vector(index) -> dict:
    n = index.size
    codes = index._matrix.nbytes
    dim = index._matrix.shape[1]
    bits = n * ((dim + 63) // 64) * 8  # the coarse stage keeps one 64-bit word per 64 dimensions
    ids = sys.getsizeof(index.ids) + sum(sys.getsizeof(s) for s in index.ids)
    return dict(codes=codes / n, bits=bits / n, ids=ids / n, total=(codes + bits + ids) / n,
                goal_bound_without_ids=dim + dim / 8)


def serialized_bytes(obj_writer) -> int:
    import faiss
    return int(faiss.serialize_index(obj_writer).size)


# ---------------------------------------------------------------------------
# HNSW graphs: built once with all CPUs, reused by every worker


def dataset_rows(args, name: str):
    """Rows of a dataset: --n for the synthetic set; every gloss for WordNet
    unless --wordnet-n is given."""
    return args.wordnet_n if name == "wordnet" else args.n


def hnsw_paths(tag: str) -> dict:
    return dict(hnswlib=INDEX_DIR / f"{tag}.hnswlib.bin", usearch=INDEX_DIR / f"{tag}.usearch")


def build_hnsw(tag: str, base: np.ndarray, threads: int) -> dict:
    import hnswlib
    from usearch.index import Index

    INDEX_DIR.mkdir(parents=True, exist_ok=True)
    paths = hnsw_paths(tag)
    out = {}
    n, d = base.shape
    t = time.perf_counter()
    h = hnswlib.Index(space="l2", dim=d)
    h.init_index(max_elements=n, ef_construction=HNSW_EF_CONSTRUCTION, M=HNSW_M, random_seed=1)
    h.add_items(base, np.arange(n), num_threads=threads)
    out["hnswlib_build_seconds"] = time.perf_counter() - t
    h.save_index(str(paths["hnswlib"]))
    out["hnswlib_bytes_per_vector"] = paths["hnswlib"].stat().st_size / n
    del h
    t = time.perf_counter()
    u = Index(ndim=d, metric="l2sq", dtype="i8", connectivity=HNSW_M, expansion_add=128)
    u.add(np.arange(n), base, threads=threads)
    out["usearch_build_seconds"] = time.perf_counter() - t
    u.save(str(paths["usearch"]))
    out["usearch_bytes_per_vector"] = paths["usearch"].stat().st_size / n
    out["build_threads"] = threads
    log(f"[hnsw] {tag}: hnswlib {out['hnswlib_build_seconds']:.1f}s, usearch {out['usearch_build_seconds']:.1f}s "
        f"with {threads} threads")
    return out


# ---------------------------------------------------------------------------
# Worker: one thread count


def bench_dataset(args, name: str, threads: int) -> dict:
    import faiss
    import hnswlib
    from usearch.index import Index
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore

    parallel = threads > 1
    label, base, queries = load_dataset(name, dataset_rows(args, name), args.dim, args.queries, seed=args.seed)
    tag = label.split()[0] + f"_{len(base)}x{base.shape[1]}"
    truth = exact_knn(base, queries, args.k, cache_key=tag)
    n, d = base.shape
    k = args.k
    ids = [str(i) for i in range(n)]
    res = dict(dataset=label, n=n, dim=d, threads=threads, k=k, n_queries=len(queries), systems={})
    single = threads == 1  # single-query latency is a one-thread figure

    # ---- ours
    gc.collect()
    rss0 = rss_bytes()
    ours = _NuvaroCore()
    t = time.perf_counter()
    ours.add(ids, base, parallel=parallel)
    build_s = time.perf_counter() - t
    gc.collect()
    rss_growth = rss_bytes() - rss0
    mem = our_bytes_per_vector(ours)
    mem["rss_growth"] = rss_growth / n
    auto_depth = _auto_depth(ours)
    # Add throughput: a trained index of n - n_add rows grows by n_add rows.
    n_add = min(args.add_rows, n // 2)
    add_res = {}
    for batch in args.add_batches:
        grow = _NuvaroCore()
        grow.add(ids[: n - n_add], base[: n - n_add], parallel=parallel)
        t = time.perf_counter()
        for s in range(n - n_add, n, batch):
            grow.add(ids[s:s + batch], base[s:s + batch], parallel=parallel)
        add_res[str(batch)] = n_add / (time.perf_counter() - t)
        del grow
    sweep = []
    for h in args.depths:
        if h > n:
            continue
        pos, _ = ours.search_raw(queries, k, parallel=parallel, n_candidates=h)
        rec = recall_at_k(pos, truth, k)
        sec = measure(lambda: ours.search_raw(queries, k, parallel=parallel, n_candidates=h), args.min_seconds)
        row = dict(knob=h, recall=rec, qps=len(queries) / sec)
        if single:
            row.update(latencies(lambda q: ours.search_raw(q, k, n_candidates=h), queries, args.latency_queries))
        sweep.append(row)
    api_sec = measure(lambda: ours.search(queries, k, parallel=parallel), args.min_seconds)
    api = dict(depth=auto_depth, qps=len(queries) / api_sec)
    if single:
        api.update(latencies(lambda q: ours.search(q[0], k), queries, args.latency_queries))
    res["systems"]["ours"] = dict(knob="n_candidates", build_seconds=build_s, build_threads=threads,
                                  add_vectors_per_second=add_res, add_rows=n_add, bytes_per_vector=mem,
                                  sweep=sweep, search_api=api)
    del ours
    gc.collect()

    faiss.omp_set_num_threads(threads)
    # ---- FAISS flat SQ8
    sq = faiss.IndexScalarQuantizer(d, faiss.ScalarQuantizer.QT_8bit, faiss.METRIC_L2)
    t = time.perf_counter()
    sq.train(base)
    sq.add(base)
    sq_build = time.perf_counter() - t
    _, found = sq.search(queries, k)
    row = dict(knob="exhaustive", recall=recall_at_k(found, truth, k),
               qps=len(queries) / measure(lambda: sq.search(queries, k), args.min_seconds))
    if single:
        row.update(latencies(lambda q: sq.search(q, k), queries, max(20, args.latency_queries // 4)))
    res["systems"]["faiss_sq8"] = dict(knob="none", build_seconds=sq_build, build_threads=threads,
                                       bytes_per_vector=serialized_bytes(sq) / n, sweep=[row])
    del sq

    # ---- FAISS LSH (median thresholds, no rotation) + Refine(SQ8)
    lsh = faiss.IndexLSH(d, d, False, True)
    refine = faiss.IndexRefine(lsh, faiss.IndexScalarQuantizer(d, faiss.ScalarQuantizer.QT_8bit, faiss.METRIC_L2))
    t = time.perf_counter()
    refine.train(base)
    refine.add(base)
    lsh_build = time.perf_counter() - t
    sweep = []
    for h in args.depths:
        if h > n:
            continue
        refine.k_factor = h / k
        _, found = refine.search(queries, k)
        row = dict(knob=h, k_factor=h / k, recall=recall_at_k(found, truth, k),
                   qps=len(queries) / measure(lambda: refine.search(queries, k), args.min_seconds))
        if single:
            row.update(latencies(lambda q: refine.search(q, k), queries, args.latency_queries))
        sweep.append(row)
    res["systems"]["faiss_lsh_refine_sq8"] = dict(knob="shortlist depth (k_factor x k)", build_seconds=lsh_build,
                                                  build_threads=threads,
                                                  bytes_per_vector=serialized_bytes(refine) / n, sweep=sweep)
    del refine, lsh

    # ---- HNSW peers, graphs from the parent
    paths = hnsw_paths(tag)
    if paths["hnswlib"].exists():
        h = hnswlib.Index(space="l2", dim=d)
        h.load_index(str(paths["hnswlib"]), max_elements=n)
        sweep = []
        for ef in args.efs:
            h.set_ef(max(ef, k))
            found, _ = h.knn_query(queries, k, num_threads=threads)
            row = dict(knob=ef, recall=recall_at_k(found.astype(np.int64), truth, k),
                       qps=len(queries) / measure(lambda: h.knn_query(queries, k, num_threads=threads),
                                                  args.min_seconds))
            if single:
                row.update(latencies(lambda q: h.knn_query(q, k, num_threads=1), queries, args.latency_queries))
            sweep.append(row)
        res["systems"]["hnswlib_f32"] = dict(knob="ef", sweep=sweep)
        del h
    if paths["usearch"].exists():
        u = Index.restore(str(paths["usearch"]))
        qs = queries
        sweep = []
        for ef in args.efs:
            u.expansion_search = max(ef, k)
            found = u.search(qs, k, threads=threads).keys
            row = dict(knob=ef, recall=recall_at_k(np.asarray(found, dtype=np.int64), truth, k),
                       qps=len(queries) / measure(lambda: u.search(qs, k, threads=threads), args.min_seconds))
            if single:
                row.update(latencies(lambda q: u.search(q[0], k, threads=1), qs, args.latency_queries))
            sweep.append(row)
        res["systems"]["usearch_i8"] = dict(knob="expansion_search", sweep=sweep)
        del u
    log(f"[vector T={threads}] {label} done")
    return res


def _auto_depth(index) -> int:
    """The depth `search` uses on an index built without n_candidates: the
    documented rule min(ceil(0.8 n / 1.834...), ceil(60 sqrt n), cap)."""
    import math

    from nuvaro_engine.indexes import _nuvaro_impl

    n = float(index.size)
    return int(min(math.ceil(n / 1.83402489626556 * 0.8), math.ceil(math.sqrt(n) * 60.0),
                   _nuvaro_impl.MAX_DEFAULT_N_CANDIDATES))


def bench_scaling(args) -> list[dict]:
    """Single-query latency vs N (synthetic data, automatic depth, 1 thread)."""
    import faiss
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore

    faiss.omp_set_num_threads(1)
    out = []
    for n in args.scaling_sizes:
        base, queries = synthetic(n, args.dim, args.latency_queries, seed=args.seed)
        truth = exact_knn(base, queries, args.k, cache_key=f"scaling_{n}x{args.dim}")
        ours = _NuvaroCore()
        ours.add([str(i) for i in range(n)], base)
        depth = _auto_depth(ours)
        pos, _ = ours.search_raw(queries, args.k)
        row = dict(n=n, dim=args.dim, depth=depth, ours=latencies(lambda q: ours.search_raw(q, args.k), queries,
                                                                 args.latency_queries),
                   ours_recall=recall_at_k(pos, truth, args.k))
        row["ours_search_api"] = latencies(lambda q: ours.search(q[0], args.k), queries, args.latency_queries)
        del ours
        lsh = faiss.IndexRefine(faiss.IndexLSH(args.dim, args.dim, False, True),
                                faiss.IndexScalarQuantizer(args.dim, faiss.ScalarQuantizer.QT_8bit))
        lsh.train(base)
        lsh.add(base)
        lsh.k_factor = depth / args.k
        row["faiss_lsh_refine_sq8"] = latencies(lambda q: lsh.search(q, args.k), queries, args.latency_queries)
        del lsh
        sq = faiss.IndexScalarQuantizer(args.dim, faiss.ScalarQuantizer.QT_8bit)
        sq.train(base)
        sq.add(base)
        row["faiss_sq8"] = latencies(lambda q: sq.search(q, args.k), queries, max(20, args.latency_queries // 4))
        del sq
        out.append(row)
        log(f"[vector scaling] n={n}: ours p50 {row['ours']['p50_ms']:.3f} ms (depth {depth})")
    return out


def worker(args) -> dict:
    threads = args.worker_threads
    out = dict(threads=threads, datasets=[bench_dataset(args, name, threads) for name in args.datasets])
    if threads == 1 and args.scaling_sizes:
        out["scaling"] = bench_scaling(args)
    return out


# ---------------------------------------------------------------------------
# Summary


def best_at_recall(sweep: list[dict], target: float):
    ok = [r for r in sweep if r["recall"] >= target]
    return max(ok, key=lambda r: r["qps"]) if ok else None


def _goal_line(name: str, g: dict) -> str:
    if name == "3x_faiss_sq8_at_recall":
        if "ratio" in g:
            return (f"{'met' if g['met'] else 'MISSED'} ≥3× FAISS SQ8 at recall ≥ target: {g['ratio']:.1f}× "
                    f"(ours {g['ours_qps']:,.0f} q/s at depth {g['ours_depth']}, recall {g['ours_recall']:.3f})")
        return f"MISSED ≥3× FAISS SQ8 at recall ≥ target: {g['note']}"
    if name == "qps_at_least_lsh_refine_equal_depth":
        state = "met" if g["met"] else ("not evaluable" if g["met"] is None else "MISSED")
        return (f"{state} ≥ LSH+Refine QPS at equal depth (among depths with recall ≥ target; "
                f"lowest ratio over all depths {g['min_ratio_all_depths']:.1f}×)")
    if name == "qps_vs_lsh_refine_at_matched_recall":
        if not g["pairs"]:
            return "no matched-recall pair with LSH+Refine"
        lo = min(g["pairs"], key=lambda p: p["ratio"])
        hi = max(g["pairs"], key=lambda p: p["ratio"])
        return (f"at matched recall, ours vs the fastest LSH+Refine setting reaching the same recall: "
                f"{lo['ratio']:.1f}× (ours depth {lo['ours_depth']}, recall {lo['recall']:.3f}) to "
                f"{hi['ratio']:.1f}× (ours depth {hi['ours_depth']}, recall {hi['recall']:.3f})")
    if name == "bytes_per_vector_within_D_plus_D8_plus_id":
        return (f"{'met' if g['met'] else 'MISSED'} bytes/vector: codes+bits {g['codes_plus_bits']:.0f} ≤ "
                f"{g['bound']:.0f}, plus {g['ids']:.0f} for the id string")
    return f"{name}: {g}"


def summarise(doc: dict) -> tuple[str, dict]:
    md, goals = [], {}
    target = doc["settings"]["recall_target"]
    names = dict(ours="nuvaro (search_raw)", faiss_sq8="FAISS SQ8 flat", faiss_lsh_refine_sq8="FAISS LSH+Refine(SQ8)",
                 usearch_i8="usearch HNSW i8", hnswlib_f32="hnswlib HNSW f32")
    for w in doc["workers"]:
        for ds in w["datasets"]:
            T = w["threads"]
            md += [f"### {ds['dataset']}, k={ds['k']}, {ds['n_queries']} queries, {T} thread(s)", ""]
            rows = []
            for key, sysres in ds["systems"].items():
                for r in sysres["sweep"]:
                    rows.append([names[key], sysres["knob"] if key != "faiss_sq8" else "–", r["knob"], r["recall"],
                                 r["qps"], r.get("p50_ms"), r.get("p99_ms")])
            md += [markdown_table(["system", "knob", "value", "recall@10", "batch q/s", "1-query p50 ms",
                                   "1-query p99 ms"], rows), ""]
            o = ds["systems"]["ours"]
            api = o["search_api"]
            md += [f"Ours: build {o['build_seconds']:.2f} s ({o['build_threads']} thread(s)); add "
                   + ", ".join(f"{v:,.0f} vectors/s in batches of {b}" for b, v in o["add_vectors_per_second"].items())
                   + f" (appending {o['add_rows']} rows); bytes/vector: codes {o['bytes_per_vector']['codes']:.0f} "
                   f"+ bits {o['bytes_per_vector']['bits']:.0f} + ids {o['bytes_per_vector']['ids']:.0f} = "
                   f"{o['bytes_per_vector']['total']:.0f} (RSS growth {o['bytes_per_vector']['rss_growth']:.0f}); "
                   f"public `search` at the automatic depth {api['depth']}: {api['qps']:,.0f} q/s"
                   + (f", 1-query p50 {api['p50_ms']:.3f} ms" if "p50_ms" in api else "") + ".",
                   "Peers: build " + ", ".join(
                       f"{names[k]} {v['build_seconds']:.2f} s" for k, v in ds["systems"].items()
                       if k.startswith("faiss")) + "; bytes/vector " + ", ".join(
                       f"{names[k]} {v['bytes_per_vector']:.0f}" for k, v in ds["systems"].items()
                       if k.startswith("faiss")) + ".", ""]
            # Goals
            ours_best = best_at_recall(o["sweep"], target)
            sq = ds["systems"]["faiss_sq8"]["sweep"][0]
            key = f"{ds['dataset']} T={T}"
            g = {}
            if ours_best is None:
                g["3x_faiss_sq8_at_recall"] = dict(
                    met=False, note=f"no depth reached recall {target} (best {max(r['recall'] for r in o['sweep']):.3f})")
            else:
                g["3x_faiss_sq8_at_recall"] = dict(
                    met=ours_best["qps"] >= 3 * sq["qps"] and sq["recall"] >= 0,
                    ours_qps=ours_best["qps"], ours_depth=ours_best["knob"], ours_recall=ours_best["recall"],
                    sq8_qps=sq["qps"], ratio=ours_best["qps"] / sq["qps"])
            lsh = {r["knob"]: r for r in ds["systems"]["faiss_lsh_refine_sq8"]["sweep"]}
            pairs = [dict(depth=r["knob"], ours_qps=r["qps"], lsh_qps=lsh[r["knob"]]["qps"],
                          ratio=r["qps"] / lsh[r["knob"]]["qps"], ours_recall=r["recall"],
                          lsh_recall=lsh[r["knob"]]["recall"]) for r in o["sweep"] if r["knob"] in lsh]
            eq = [p for p in pairs if p["ours_recall"] >= target]
            g["qps_at_least_lsh_refine_equal_depth"] = dict(
                met=(all(p["ratio"] >= 1 for p in eq) if eq else None),
                note=None if eq else f"not evaluable: ours never reaches recall {target}",
                min_ratio_all_depths=min(p["ratio"] for p in pairs) if pairs else None, depths=pairs)
            # At matched recall: the fastest setting of each system that reaches the recall of ours.
            matched = []
            for r in o["sweep"]:
                peer = best_at_recall(ds["systems"]["faiss_lsh_refine_sq8"]["sweep"], r["recall"])
                if peer is not None:
                    matched.append(dict(ours_depth=r["knob"], recall=r["recall"], ours_qps=r["qps"],
                                        lsh_depth=peer["knob"], lsh_qps=peer["qps"], ratio=r["qps"] / peer["qps"]))
            g["qps_vs_lsh_refine_at_matched_recall"] = dict(met=None, pairs=matched)
            b = o["bytes_per_vector"]
            g["bytes_per_vector_within_D_plus_D8_plus_id"] = dict(
                met=b["codes"] + b["bits"] <= b["goal_bound_without_ids"] + 1e-9,
                codes_plus_bits=b["codes"] + b["bits"], bound=b["goal_bound_without_ids"], ids=b["ids"])
            goals[key] = g
            md += goals_markdown([_goal_line(k, v) for k, v in g.items()], "Goals:")
    scaling = next((w.get("scaling") for w in doc["workers"] if w.get("scaling")), None)
    if scaling:
        md += ["### Single-query latency vs N (synthetic, 1 thread, automatic depth)", "",
               markdown_table(["N", "D", "depth", "recall@10", "ours search_raw p50 ms", "ours search p50 ms",
                               "FAISS LSH+Refine p50 ms", "FAISS SQ8 p50 ms"],
                              [[r["n"], r["dim"], r["depth"], r["ours_recall"], r["ours"]["p50_ms"],
                                r["ours_search_api"]["p50_ms"], r["faiss_lsh_refine_sq8"]["p50_ms"],
                                r["faiss_sq8"]["p50_ms"]] for r in scaling]), ""]
    return "\n".join(md), goals


def main() -> None:
    ap = benchmark_parser(__doc__, "vector_index.json")
    ap.add_argument("--datasets", type=lambda s: s.split(","), default=["synthetic", "wordnet"])
    ap.add_argument("--n", type=int, default=100_000, help="rows of the synthetic set (WordNet uses all its glosses)")
    ap.add_argument("--wordnet-n", type=int, default=None, help="rows of the WordNet set (default: all)")
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--depths", type=parse_ints, default=[64, 128, 256, 512, 1024, 2048, 4096])
    ap.add_argument("--efs", type=parse_ints, default=[16, 32, 64, 128, 256])
    ap.add_argument("--add-rows", type=int, default=10_000)
    ap.add_argument("--add-batches", type=parse_ints, default=[1000, 10_000])
    ap.add_argument("--latency-queries", type=int, default=200)
    ap.add_argument("--scaling-sizes", type=parse_ints, default=[25_000, 50_000, 100_000, 200_000])
    ap.add_argument("--recall-target", type=float, default=0.9)
    ap.add_argument("--min-seconds", type=float, default=0.3)
    ap.add_argument("--hnsw-build-threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--skip-hnsw", action="store_true")
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args()
    if serve_as_worker(args, worker):
        return
    t0 = time.perf_counter()
    hnsw = {}
    for name in args.datasets:
        label, base, queries = load_dataset(name, dataset_rows(args, name), args.dim, args.queries, seed=args.seed)
        tag = label.split()[0] + f"_{len(base)}x{base.shape[1]}"
        exact_knn(base, queries, args.k, cache_key=tag)
        for p in hnsw_paths(tag).values():
            p.unlink(missing_ok=True)
        if not args.skip_hnsw:
            hnsw[label] = build_hnsw(tag, base, args.hnsw_build_threads)
    for n in args.scaling_sizes:
        base, queries = synthetic(n, args.dim, args.latency_queries, seed=args.seed)
        exact_knn(base, queries, args.k, cache_key=f"scaling_{n}x{args.dim}")
    del base, queries
    workers = run_workers(__file__, args)
    for w in workers:
        for ds in w["datasets"]:
            info = hnsw.get(ds["dataset"], {})
            for key in ("hnswlib", "usearch"):
                sysres = ds["systems"].get(f"{key}_f32" if key == "hnswlib" else f"{key}_i8")
                if sysres is not None and info:
                    sysres["build_seconds"] = info[f"{key}_build_seconds"]
                    sysres["build_threads"] = info["build_threads"]
                    sysres["bytes_per_vector"] = info[f"{key}_bytes_per_vector"]
    doc = result_document("vector_index", args, ["nuvaro_engine", "numpy", "faiss-cpu", "usearch", "hnswlib"],
                          hnsw_build=hnsw, workers=workers, wall_seconds=time.perf_counter() - t0)
    write_report(args.out, doc, summarise)


if __name__ == "__main__":
    main()
