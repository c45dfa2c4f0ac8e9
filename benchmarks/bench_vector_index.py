"""The vector index (`_NuvaroCore`) against the indexes users pick, at matched recall.

For each dataset (WordNet glosses embedded with all-MiniLM-L6-v2, and the
synthetic Gaussian mixture) and each thread count, every system of peers.py
(ours, hnswlib M 16 and 32, usearch f32, usearch i8 on unit-length data only,
FAISS HNSW-SQ8 and IVF-SQ8) is built and searched with that thread count
and swept over its own search knob, cheapest setting first, until it reaches
the highest recall target. For each target recall@10 (0.90 and 0.95 by
default) it reports the cheapest swept setting that reaches it, that
setting's batch QPS (1000 queries per call), single-query p50/p99 (one query
per call), the build time and the bytes per vector (the index's own memory
or serialised size over n).

With one thread it also measures the recall ceiling of our design: the same
coarse shortlists at several depths, reranked by our 8-bit code-space
distance (what the index returns) and by exact float32 L2 (what the
shortlist allows), and the spread of the per-dimension code steps that
weights the code-space distance.

Scaling: synthetic data of a smaller width at growing row counts, ours
against hnswlib M 16 and FAISS HNSW-SQ8, at matched recall.

Each thread count runs in its own subprocess (OMP_NUM_THREADS set before any
OpenMP runtime starts). Recall is measured against exact float32 neighbours
(cached). Writes results/vector_index.json (everything), results/vector_peers.json
(WordNet, 1 thread, recall 0.90: one entry per system) and, with
--update-readme, the vector block of benchmarks/README.md (it runs
bench_coarse.py first for the coarse-stage table).

    python benchmarks/bench_vector_index.py --update-readme        # everything, ~35 min here
    python benchmarks/bench_vector_index.py --datasets synthetic --threads 1 --scaling-sizes ''
"""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import (BENCH_DIR, RESULTS_DIR, benchmark_parser, fmt, log, machine_summary, markdown_table,  # noqa: E402
                    median_seconds, parse_ints, replace_readme_block, result_document, run_workers,
                    serve_as_worker, write_json, write_report)
from datasets import exact_knn, load_dataset, recall_at_k, synthetic  # noqa: E402
from peers import Nuvaro, peers_for, scaling_peers  # noqa: E402

README = BENCH_DIR / "README.md"
BLOCK = ("<!-- vector-results:start -->", "<!-- vector-results:end -->")
PEERS_JSON = RESULTS_DIR / "vector_peers.json"


def latencies(fn, queries: np.ndarray, count: int) -> dict:
    """p50/p99 milliseconds of one-query calls over the first `count` queries."""
    fn(queries[:1])
    lat = []
    for i in range(min(count, len(queries))):
        q = queries[i:i + 1]
        t = time.perf_counter()
        fn(q)
        lat.append(time.perf_counter() - t)
    lat = np.asarray(lat) * 1e3
    return dict(p50_ms=float(np.percentile(lat, 50)), p99_ms=float(np.percentile(lat, 99)))


def sweep(peer, queries, truth, k: int, stop_at: float, min_seconds: float) -> list[dict]:
    """Recall and batch QPS at each knob value, cheapest first, until the
    recall reaches `stop_at` (dearer settings cannot be the cheapest)."""
    rows = []
    for value in peer.values:
        peer.set(value)
        rec = recall_at_k(peer.search(queries, k), truth, k)  # also the warm-up call
        sec = median_seconds(lambda: peer.search(queries, k), min_seconds=min_seconds, max_calls=5)
        rows.append(dict(value=value, setting=peer.setting, recall=rec, qps=len(queries) / sec))
        if rec >= stop_at:
            break
    return rows


def bench_system(peer, base, queries, truth, args, targets) -> dict:
    """Build, sweep, and at each target the cheapest setting that reaches it
    (with its single-query latencies), or None."""
    gc.collect()
    t = time.perf_counter()
    peer.build(base)
    build_s = time.perf_counter() - t
    rows = sweep(peer, queries, truth, args.k, max(targets), args.min_seconds)
    at = {}
    for target in targets:
        row = next((r for r in rows if r["recall"] >= target), None)
        if row is not None:
            peer.set(row["value"])
            row = dict(row, **latencies(lambda q: peer.search(q, args.k), queries, args.latency_queries))
        at[str(target)] = row
    best = max(rows, key=lambda r: r["recall"])
    log(f"  {peer.name}: build {build_s:.1f}s, best recall {best['recall']:.3f}")
    return dict(name=peer.name, knob=peer.knob, build_seconds=build_s, bytes_per_vector=peer.nbytes() / len(base),
                sweep=rows, at=at, best=best)


# ---------------------------------------------------------------------------
# What our design trades: code-space rerank against exact rerank of the same shortlists


def exact_rerank(base: np.ndarray, queries: np.ndarray, shortlist: np.ndarray, k: int) -> np.ndarray:
    """The k rows of each query's shortlist nearest by exact float32 L2."""
    out = np.full((len(queries), k), -1, dtype=np.int64)
    for i, (q, rows) in enumerate(zip(queries, shortlist)):
        rows = rows[rows >= 0]
        diff = base[rows] - q
        top = rows[np.argsort(np.einsum("ij,ij->i", diff, diff), kind="stable")[:k]]
        out[i, :len(top)] = top
    return out


def ceiling(ours: Nuvaro, base, queries, truth, args) -> dict:
    n = len(base)
    rows = []
    for depth in [d for d in args.ceiling_depths if d < n] + [n]:
        ours.set(depth)
        code = recall_at_k(ours.search(queries, args.k), truth, args.k)
        # Every row as the shortlist is exact search itself.
        exact = 1.0 if depth == n else recall_at_k(
            exact_rerank(base, queries, ours.shortlist(queries, depth), args.k), truth, args.k)
        rows.append(dict(depth=depth, all_rows=depth == n, code_recall=code, exact_recall=exact))
    # Each dimension's code step is its own range / 255, so the code-space
    # distance weights a dimension by 1 / step^2: a nearly constant dimension
    # gets the full code spread and outweighs the others.
    table = np.asarray(ours.index._params.boundaries, dtype=np.float64)
    step = (table[:, -1] - table[:, 0]) / (table.shape[1] - 1)
    median = float(np.median(step))
    return dict(rows=rows, step_min=float(step.min()), step_median=median, step_max=float(step.max()),
                dims_under_tenth_median=int((step < median / 10).sum()),
                dims_under_hundredth_median=int((step < median / 100).sum()))


# ---------------------------------------------------------------------------
# Workers


def bench_dataset(args, name: str, threads: int) -> dict:
    label, base, queries = load_dataset(name, args.wordnet_n if name == "wordnet" else args.n, args.dim,
                                        args.queries, seed=args.seed)
    truth = exact_knn(base, queries, args.k, cache_key=f"{label.split()[0]}_{len(base)}x{base.shape[1]}")
    log(f"[vector T={threads}] {label}")
    res = dict(dataset=label, name=label.split()[0], n=len(base), dim=base.shape[1], threads=threads, k=args.k,
               n_queries=len(queries), systems=[])
    for peer in peers_for(base, threads):
        res["systems"].append(bench_system(peer, base, queries, truth, args, args.targets))
        if isinstance(peer, Nuvaro):
            res["ours"] = ours_extras(peer, queries, truth, args, threads)
            if threads == 1:
                res["ceiling"] = ceiling(peer, base, queries, truth, args)
        del peer
        gc.collect()
    return res


def ours_extras(ours: Nuvaro, queries, truth, args, threads: int) -> dict:
    """Our memory by part, and the public `search` (which builds records) at
    the automatic depth, as a user calling it with defaults gets it."""
    index = ours.index
    parallel = threads > 1
    hits = index.search(queries, args.k, parallel=parallel)
    found = np.array([[int(h.id) for h in row] + [-1] * (args.k - len(row)) for row in hits])
    sec = median_seconds(lambda: index.search(queries, args.k, parallel=parallel), min_seconds=args.min_seconds,
                         max_calls=5)
    n = index.size
    return dict({part: size / n for part, size in ours.memory().items()}, auto_depth=auto_depth(n),
                search_recall=recall_at_k(found, truth, args.k), search_qps=len(queries) / sec)


def auto_depth(n: int) -> int:
    """The depth `search` uses on an index built without n_candidates: the
    documented rule min(ceil(0.8 n / 1.834...), ceil(60 sqrt n), cap)."""
    import math

    from nuvaro_engine.indexes import _nuvaro_impl

    return int(min(math.ceil(n / 1.83402489626556 * 0.8), math.ceil(math.sqrt(n) * 60.0),
                   _nuvaro_impl.MAX_DEFAULT_N_CANDIDATES))


def bench_scaling(args, threads: int) -> list[dict]:
    out = []
    for n in args.scaling_sizes:
        base, queries = synthetic(n, args.scaling_dim, args.queries, seed=args.seed)
        truth = exact_knn(base, queries, args.k, cache_key=f"scaling_{n}x{args.scaling_dim}")
        log(f"[vector scaling T={threads}] n={n}")
        systems = []
        for peer in scaling_peers(threads):
            systems.append(bench_system(peer, base, queries, truth, args, args.scaling_targets))
            del peer
            gc.collect()
        out.append(dict(n=n, dim=args.scaling_dim, threads=threads, systems=systems))
        del base
    return out


def worker(args) -> dict:
    threads = args.worker_threads
    out = dict(threads=threads, datasets=[bench_dataset(args, name, threads) for name in args.datasets])
    if threads == args.scaling_threads and args.scaling_sizes:
        out["scaling"] = bench_scaling(args, threads)
    return out


# ---------------------------------------------------------------------------
# Report


def _at_cells(r) -> list:
    if r is None:
        return ["not reached", None, None, None, None]
    return [r["setting"], r["recall"], r["qps"], r["p50_ms"], r["p99_ms"]]


def matched_table(systems: list[dict], targets: list[float], extra=("build_seconds", "bytes_per_vector")) -> str:
    rows = []
    for target in targets:
        for s in systems:
            r = s["at"][str(target)]
            cells = _at_cells(r)
            if r is None:
                cells[1] = f"best {s['best']['recall']:.3f}"
            rows.append([f"{target:.2f}", s["name"], *cells, *(s[key] for key in extra)])
    return markdown_table(["target", "system", "cheapest setting", "recall@10", "batch q/s", "1-query p50 ms",
                           "1-query p99 ms", "build s", "bytes/vector"], rows)


def ceiling_markdown(ds: dict) -> list[str]:
    c = ds["ceiling"]
    rows = [["all rows" if r["all_rows"] else r["depth"], r["code_recall"], r["exact_recall"]] for r in c["rows"]]
    return [f"#### Recall ceiling: {ds['dataset']}, k={ds['k']}", "",
            markdown_table(["shortlist depth", "recall@10, 8-bit code-space rerank (the index)",
                            "recall@10, exact float32 rerank of the same shortlist"], rows), "",
            f"Code step per dimension (its range / 255): smallest {c['step_min']:.2g}, median "
            f"{c['step_median']:.2g}, largest {c['step_max']:.2g}; {c['dims_under_tenth_median']} dimension(s) "
            f"under a tenth of the median step, {c['dims_under_hundredth_median']} under a hundredth. The "
            f"code-space distance weights each dimension by 1/step², so a dimension with a hundredth of the "
            f"median step counts 10⁴ times as much as a typical one.", ""]


def summarise(doc: dict) -> tuple[str, dict]:
    targets = doc["settings"]["targets"]
    md, goals = [], {}
    datasets = [(w["threads"], ds) for w in doc["workers"] for ds in w["datasets"]]
    for threads, ds in sorted(datasets, key=lambda p: (p[1]["name"] != "wordnet-minilm", p[0])):
        md += [f"#### Matched recall: {ds['dataset']}, k={ds['k']}, {ds['n_queries']} queries, {threads} thread(s)",
               "", matched_table(ds["systems"], targets), ""]
        o = ds["ours"]
        md += [f"Ours: bytes/vector = codes {o['codes']:.0f} + coarse bits {o['bits']:.0f} + id strings {o['ids']:.0f}; "
               f"public `search` (records, automatic depth {fmt(o['auto_depth'])}): recall@10 "
               f"{o['search_recall']:.3f}, {o['search_qps']:,.0f} q/s.", ""]
        for s in ds["systems"]:
            goals[f"{ds['name']} T={threads} {s['name']}"] = {
                str(t): (None if s["at"][str(t)] is None else s["at"][str(t)]["qps"]) for t in targets}
    for _, ds in datasets:
        if "ceiling" in ds:
            md += ceiling_markdown(ds)
    scaling = next((w["scaling"] for w in doc["workers"] if w.get("scaling")), None)
    if scaling:
        s_targets = doc["settings"]["scaling_targets"]
        rows = []
        for target in s_targets:
            for point in scaling:
                for s in point["systems"]:
                    r = s["at"][str(target)]
                    cells = _at_cells(r)[:4] if r is not None else [
                        "not reached", f"best {s['best']['recall']:.3f}", None, None]
                    rows.append([f"{target:.2f}", point["n"], s["name"], *cells, s["build_seconds"],
                                 s["bytes_per_vector"]])
        md += [f"#### Scaling: synthetic mixture, D={scaling[0]['dim']}, k={doc['settings']['k']}, "
               f"{scaling[0]['threads']} threads (build and search)", "",
               markdown_table(["target", "rows", "system", "cheapest setting", "recall@10", "batch q/s",
                               "1-query p50 ms", "build s", "bytes/vector"], rows), ""]
    return "\n".join(md), goals


def peers_summary(doc: dict, target: float = 0.9) -> dict | None:
    """WordNet (else the first dataset), 1 thread, one entry per system at `target`."""
    one = [ds for w in doc["workers"] if w["threads"] == 1 for ds in w["datasets"]]
    if not one or str(target) not in one[0]["systems"][0]["at"]:
        return None
    ds = next((d for d in one if d["name"] == "wordnet-minilm"), one[0])
    # The same system's figure at the same target from every other thread count.
    others = {(w["threads"], s["name"]): s["at"].get(str(target))
              for w in doc["workers"] if w["threads"] != 1
              for d in w["datasets"] if d["name"] == ds["name"] for s in d["systems"]}
    systems = []
    for s in ds["systems"]:
        r = s["at"][str(target)]
        by_threads = {str(t): o["qps"] for (t, name), o in sorted(others.items()) if name == s["name"] and o}
        systems.append(dict(
            name=s["name"],
            setting=r["setting"] if r else f"not reached (best recall {s['best']['recall']:.3f} at "
                                             f"{s['best']['setting']})",
            recall_at_10=r["recall"] if r else None, batch_qps=r["qps"] if r else None,
            batch_qps_by_threads=by_threads,
            p50_ms=r["p50_ms"] if r else None, p99_ms=r["p99_ms"] if r else None,
            build_s=s["build_seconds"], bytes_per_vector=s["bytes_per_vector"]))
    return dict(dataset=ds["name"], n=ds["n"], dim=ds["dim"], threads=1, target_recall=target, systems=systems)


def load_average() -> str:
    return " / ".join(f"{x:.1f}" for x in os.getloadavg())


def readme_block(doc: dict, coarse: dict | None) -> str:
    """The vector block of the README: machine and run, the coarse-stage
    table, then this script's tables."""
    lines = [machine_summary(doc["machine"]), "",
             "Versions: " + ", ".join(f"{k} {v}" for k, v in sorted(doc["versions"].items()) if v) + ".", "",
             f"Load average (1/5/15 min) at start: {doc['load_start']}; at end: {doc['load_end']}. "
             f"Wall time of the whole run: {doc['total_wall_seconds'] / 60:.1f} min "
             f"(coarse stage {doc.get('coarse_wall_seconds', 0) / 60:.1f} min).", ""]
    if coarse is not None:
        from bench_coarse import summarise as coarse_summary

        lines += ["\n".join("#" + line if line.startswith("### ") else line
                            for line in coarse_summary(coarse)[0].splitlines()), ""]
    return "\n".join(lines + [summarise(doc)[0]])


def run_coarse(args) -> tuple[dict | None, float]:
    t = time.perf_counter()
    proc = subprocess.run([sys.executable, str(BENCH_DIR / "bench_coarse.py"), *args.coarse_args.split()])
    path = RESULTS_DIR / "coarse.json"
    if proc.returncode != 0 or not path.exists():
        log(f"bench_coarse.py failed (exit {proc.returncode}); the coarse table is left out")
        return None, time.perf_counter() - t
    return json.loads(path.read_text()), time.perf_counter() - t


def main() -> None:
    ap = benchmark_parser(__doc__, "vector_index.json")
    ap.add_argument("--datasets", type=lambda s: s.split(","), default=["wordnet", "synthetic"])
    ap.add_argument("--n", type=int, default=100_000, help="rows of the synthetic set")
    ap.add_argument("--wordnet-n", type=int, default=None, help="rows of the WordNet set (default: all)")
    ap.add_argument("--dim", type=int, default=384, help="width of the synthetic set")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--targets", type=lambda s: [float(x) for x in s.split(",")], default=[0.9, 0.95])
    ap.add_argument("--latency-queries", type=int, default=200)
    ap.add_argument("--ceiling-depths", type=parse_ints, default=[16, 64, 256, 1024, 4096])
    ap.add_argument("--scaling-sizes", type=parse_ints, default=[100_000, 300_000, 1_000_000])
    ap.add_argument("--scaling-dim", type=int, default=128)
    ap.add_argument("--scaling-threads", type=int, default=2)
    ap.add_argument("--scaling-targets", type=lambda s: [float(x) for x in s.split(",")], default=[0.8, 0.9],
                    help="recall targets of the scaling table")
    ap.add_argument("--min-seconds", type=float, default=0.3)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--update-readme", action="store_true",
                    help="also run bench_coarse.py and rewrite the vector block of benchmarks/README.md")
    ap.add_argument("--coarse-args", default="", help="arguments for bench_coarse.py (with --update-readme)")
    args = ap.parse_args()
    if serve_as_worker(args, worker):
        return
    t0 = time.perf_counter()
    load_start = load_average()
    coarse, coarse_s = run_coarse(args) if args.update_readme else (None, 0.0)
    t1 = time.perf_counter()
    # Data and ground truth once, before the workers read them from the cache.
    for name in args.datasets:
        label, base, queries = load_dataset(name, args.wordnet_n if name == "wordnet" else args.n, args.dim,
                                            args.queries, seed=args.seed)
        exact_knn(base, queries, args.k, cache_key=f"{label.split()[0]}_{len(base)}x{base.shape[1]}")
    for n in args.scaling_sizes:
        base, queries = synthetic(n, args.scaling_dim, args.queries, seed=args.seed)
        exact_knn(base, queries, args.k, cache_key=f"scaling_{n}x{args.scaling_dim}")
    base = queries = None
    # The scaling runs in the worker of its own thread count.
    args.threads = sorted(set(args.threads) | ({args.scaling_threads} if args.scaling_sizes else set()))
    workers = run_workers(__file__, args)
    doc = result_document("vector_index", args, ["nuvaro_engine", "numpy", "faiss-cpu", "usearch", "hnswlib"],
                          workers=workers, wall_seconds=time.perf_counter() - t1, coarse_wall_seconds=coarse_s,
                          load_start=load_start, load_end=load_average(),
                          total_wall_seconds=time.perf_counter() - t0)
    write_report(args.out, doc, summarise)
    peers = peers_summary(doc)
    if peers is not None:
        write_json(PEERS_JSON, peers)
        log(f"wrote {PEERS_JSON}")
    if args.update_readme:
        if replace_readme_block(README, *BLOCK, readme_block(doc, coarse)):
            log("README.md vector block updated")
        else:
            log(f"README.md has no {BLOCK[0]} block; nothing pasted")


if __name__ == "__main__":
    main()
