"""Rank fusion: `merge_batch` and `_process_batch` (nuvaro_engine.kernels.fusion) and
`ReciprocalRankFusion` (nuvaro_engine.fusion.rrf) beside a plain Python RRF, a NumPy
RRF and ranx's RRF fusion.

Two-list workload, per width w: a batch of --rows rows, each holding two ranked lists
of w distinct ids drawn from [0, 2w) (about half of each list's ids are in the other),
fused into the best --top-k with k = 2. Reported:
- `merge_batch` fused entries per second (2 * w * rows / seconds) and microseconds per
  row, per thread count (parallel=True above 1 thread), with the speed-up from 1 to 2;
- per row, on 1 thread: a plain Python RRF (a dict of sums, a stable sort; the same
  rule, so the script checks that its ids and score bits equal the kernel's) and a
  NumPy RRF (unique / bincount / lexsort on each row); the goal is >= 50x the faster
  of the two;
- ranx `fuse(method="rrf")` on Runs built beforehand from the same lists (building
  them is not timed), at each thread count (NUMBA_NUM_THREADS); ranx keeps every fused
  document, not the best k, and has no weights;
- per query: `ReciprocalRankFusion()([(a, s), (b, s)], top_k)`, the whole per-query
  path (two compactions, one copy each, the two-list kernel) and `fuse_batch` per row.

Sharded workload (1 thread; `_process_batch` has no parallel mode): --shard-queries
queries over S shards, each shard with --shard-width text hits (scores falling) and as
many vector hits (distances rising), the ids of one shard distinct and the shards'
positions disjoint; microseconds per query and fused entries per second, beside a
plain Python version of the same global ranking (checked to give the same result).

Each thread count runs in its own subprocess (OMP_NUM_THREADS, optionally pinned CPUs).

    python benchmarks/bench_fusion.py                      # about 2 minutes
    python benchmarks/bench_fusion.py --widths 10,100 --threads 1,2,4
"""

from __future__ import annotations

import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import (benchmark_parser, goals_markdown, log, markdown_table, median_seconds, parse_ints,  # noqa: E402
                    result_document, run_workers, serve_as_worker, write_report)

SPEEDUP_GOAL = 50.0
SCALING_GOAL = 1.8
RRF_K = 2


# ---------------------------------------------------------------- the plain paths

def python_rrf(a, b, top_k, c=RRF_K):
    """The fusion rule in plain Python: sums from 0.0, list a then list b, stable sort."""
    scores = {}
    for ids in (a.tolist(), b.tolist()):
        rank = 0
        for d in ids:
            if d < 0:
                continue
            scores[d] = scores.get(d, 0.0) + 1.0 / (c + rank + 1)
            rank += 1
    best = sorted(scores.items(), key=lambda item: item[1], reverse=True)[:top_k]
    out_ids = np.full(top_k, -1, np.int64)
    out_scores = np.zeros(top_k)
    out_ids[:len(best)] = [d for d, _ in best]
    out_scores[:len(best)] = [s for _, s in best]
    return out_ids, out_scores


def numpy_rrf(a, b, top_k, c=RRF_K):
    """The same rule vectorised over one row: contributions by rank, sums per distinct id
    (np.unique + np.bincount), then by score and first appearance (np.lexsort)."""
    a, b = a[a >= 0], b[b >= 0]
    ids = np.concatenate([a, b])
    earned = np.concatenate([1.0 / (c + np.arange(len(a)) + 1), 1.0 / (c + np.arange(len(b)) + 1)])
    distinct, first, inverse = np.unique(ids, return_index=True, return_inverse=True)
    scores = np.bincount(inverse, weights=earned)
    order = np.lexsort((first, -scores))[:top_k]
    out_ids = np.full(top_k, -1, np.int64)
    out_scores = np.zeros(top_k)
    out_ids[:len(order)] = distinct[order]
    out_scores[:len(order)] = scores[order]
    return out_ids, out_scores


def python_process(vec_ids, vec_dist, text_ids, text_scores, starts, query, top_k, c=RRF_K):
    """One query of the sharded fusion in plain Python: text scores over the query's
    largest, one global ranking per side (ties by shard, then column), fused text first."""
    shards, _, text_width = text_ids.shape
    text = [(float(text_scores[s, query, j]), s, j, int(text_ids[s, query, j]) + int(starts[s]))
            for s in range(shards) for j in range(text_width) if text_ids[s, query, j] >= 0]
    top = max((t[0] for t in text), default=0.0)
    if top > 0:
        text = [(score / top, s, j, d) for score, s, j, d in text]
    text.sort(key=lambda t: (-t[0], t[1], t[2]))
    vector = [(float(vec_dist[s, query, j]), s, j, int(vec_ids[s, query, j]) + int(starts[s]))
              for s in range(shards) for j in range(vec_ids.shape[2]) if vec_ids[s, query, j] >= 0]
    vector.sort(key=lambda t: (t[0], t[1], t[2]))
    return python_rrf(np.array([t[3] for t in text], np.int64), np.array([v[3] for v in vector], np.int64),
                      top_k, c)


# ---------------------------------------------------------------- workloads

def two_list_rows(rng, rows, width):
    """Two (rows, width) matrices of ranked ids, each row distinct ids from [0, 2 width)."""
    draw = lambda: np.argsort(rng.random((rows, 2 * width)), axis=1)[:, :width].astype(np.int64)
    return draw(), draw()


def shard_hits(rng, shards, queries, width):
    """The blocks the streaming index stacks: per shard and query, `width` text hits
    best first and `width` vector hits nearest first, local positions from [0, 4 width)."""
    local = lambda: np.argsort(rng.random((shards, queries, 4 * width)), axis=2)[:, :, :width].astype(np.int64)
    text_scores = -np.sort(-rng.random((shards, queries, width)) * 20, axis=2)
    distances = np.sort(rng.random((shards, queries, width)).astype(np.float32) * 1000, axis=2)
    starts = np.arange(shards, dtype=np.int64) * 4 * width
    return local(), distances, local(), text_scores, starts


def ranx_runs(a, b):
    from ranx import Run

    def run(ids):
        width = ids.shape[1]
        return Run({f"q{q}": {f"d{d}": float(width - r) for r, d in enumerate(row)} for q, row in enumerate(ids.tolist())})

    return run(a), run(b)


# ---------------------------------------------------------------- worker

def worker(args) -> dict:
    threads = args.worker_threads
    os.environ["NUMBA_NUM_THREADS"] = str(threads)  # ranx's parallel loops; read when numba starts
    from nuvaro_engine.fusion.rrf import ReciprocalRankFusion
    from nuvaro_engine.kernels.fusion import _process_batch, merge_batch

    parallel = threads > 1
    time_calls = lambda fn, max_calls=500: median_seconds(fn, min_calls=args.repeats, min_seconds=args.min_seconds,
                                                          max_calls=max_calls)
    rng = np.random.default_rng(args.seed)
    pairs, checks = [], []
    try:
        from ranx import fuse
    except ImportError:
        fuse = None
    for width in args.widths:
        a, b = two_list_rows(rng, args.rows, width)
        rec = dict(width=width, rows=args.rows, threads=threads, top_k=args.top_k)

        def batch():
            return merge_batch(a, b, k=RRF_K, top_k=args.top_k, alpha_distance=1.0, alpha_bm25=1.0, parallel=parallel,
                               skip_negative=True)

        batch()
        sec = time_calls(batch)
        rec.update(merge_batch_seconds=sec, merge_batch_us_per_row=sec * 1e6 / args.rows,
                   merge_batch_entries_per_second=2 * width * args.rows / sec)
        if fuse is not None:
            ranx_rows = max(1, min(args.rows, args.ranx_entries // (2 * width)))
            run_a, run_b = ranx_runs(a[:ranx_rows], b[:ranx_rows])
            fuse(runs=[run_a, run_b], method="rrf", params={"k": RRF_K})  # compiles on the first call
            sec = time_calls(lambda: fuse(runs=[run_a, run_b], method="rrf", params={"k": RRF_K}), max_calls=20)
            rec.update(ranx_rows=ranx_rows, ranx_us_per_row=sec * 1e6 / ranx_rows)
        if threads == 1:
            fused_ids, fused_scores = batch()
            sample = max(1, min(args.rows, args.python_entries // (2 * width)))
            rows = range(sample)
            for name, fn in (("python", python_rrf), ("numpy", numpy_rrf)):
                sec = time_calls(lambda: [fn(a[q], b[q], args.top_k) for q in rows], max_calls=50)
                rec[f"{name}_us_per_row"] = sec * 1e6 / sample
            rec["sample_rows"] = sample
            same = all(np.array_equal(python_rrf(a[q], b[q], args.top_k)[0], fused_ids[q])
                       and python_rrf(a[q], b[q], args.top_k)[1].tobytes() == fused_scores[q].tobytes() for q in rows)
            checks.append(dict(width=width, python_equals_kernel=same))
            fusion = ReciprocalRankFusion()
            sec = time_calls(lambda: [fusion([(a[q], None), (b[q], None)], args.top_k) for q in rows], max_calls=50)
            rec["call_us_per_query"] = sec * 1e6 / sample
            sec = time_calls(lambda: fusion.fuse_batch(a, b, args.top_k))
            rec["fuse_batch_us_per_row"] = sec * 1e6 / args.rows
        pairs.append(rec)
        log(f"[fusion T={threads}] width {width} done")

    shards_out = []
    if threads == 1:
        for shards in args.shards:
            blocks = shard_hits(rng, shards, args.shard_queries, args.shard_width)

            def process():
                return _process_batch(*blocks, top_k=args.top_k, rrf_k=RRF_K, alpha_distance=1.0, alpha_bm25=1.0)

            ids, scores = process()
            sec = time_calls(process)
            sample = max(1, min(args.shard_queries, args.python_entries // (2 * shards * args.shard_width)))
            py_sec = time_calls(lambda: [python_process(*blocks, q, args.top_k) for q in range(sample)], max_calls=20)
            same = all(np.array_equal(python_process(*blocks, q, args.top_k)[0], ids[q]) for q in range(sample))
            checks.append(dict(shards=shards, python_equals_kernel=same))
            shards_out.append(dict(shards=shards, width=args.shard_width, queries=args.shard_queries,
                                   us_per_query=sec * 1e6 / args.shard_queries,
                                   entries_per_second=2 * shards * args.shard_width * args.shard_queries / sec,
                                   python_us_per_query=py_sec * 1e6 / sample))
            log(f"[fusion T={threads}] {shards} shard(s) done")
    return dict(threads=threads, pairs=pairs, shards=shards_out, checks=checks)


# ---------------------------------------------------------------- report

def summarise(doc: dict) -> tuple[str, dict]:
    pairs = [p for w in doc["workers"] for p in w["pairs"]]
    by = {(p["width"], p["threads"]): p for p in pairs}
    widths = sorted({p["width"] for p in pairs})
    threads = sorted({p["threads"] for p in pairs})
    rows = doc["settings"]["rows"]
    top_k = doc["settings"]["top_k"]
    headers = ["width", *[f"merge_batch {t}T M entries/s" for t in threads], *[f"{t}T µs/row" for t in threads]]
    if 1 in threads and 2 in threads:
        headers.append("speed-up 1→2")
    headers += ["Python µs/row", "NumPy µs/row", "1T × Python", "1T × NumPy",
                *[f"ranx {t}T µs/row" for t in threads]]
    table, speedups, ratios = [], {}, {}
    for w in widths:
        row = [w]
        row += [by[(w, t)]["merge_batch_entries_per_second"] / 1e6 for t in threads]
        row += [by[(w, t)]["merge_batch_us_per_row"] for t in threads]
        one = by.get((w, 1), {})
        if 1 in threads and 2 in threads:
            speedups[w] = one["merge_batch_us_per_row"] / by[(w, 2)]["merge_batch_us_per_row"]
            row.append(speedups[w])
        py, npy = one.get("python_us_per_row"), one.get("numpy_us_per_row")
        kernel = one.get("merge_batch_us_per_row")
        row += [py, npy, py / kernel if py else None, npy / kernel if npy else None]
        if py and npy:
            ratios[w] = min(py, npy) / kernel
        row += [by[(w, t)].get("ranx_us_per_row") for t in threads]
        table.append(row)
    md = [f"#### Two-list fusion: `merge_batch` on {rows} rows, top_k {top_k}, k {RRF_K}", "",
          markdown_table(headers, table), ""]
    call_rows = [[w, by[(w, 1)]["call_us_per_query"], by[(w, 1)]["python_us_per_row"],
                  by[(w, 1)]["fuse_batch_us_per_row"], by[(w, 1)]["merge_batch_us_per_row"]]
                 for w in widths if (w, 1) in by and "call_us_per_query" in by[(w, 1)]]
    if call_rows:
        md += ["#### Per query, 1 thread: `ReciprocalRankFusion.__call__` on two lists", "",
               markdown_table(["width", "__call__ µs/query", "plain Python µs/query", "fuse_batch µs/row",
                               "merge_batch µs/row"], call_rows), ""]
    shard_rows = [[s["shards"], s["width"], s["queries"], s["us_per_query"], s["entries_per_second"] / 1e6,
                   s["python_us_per_query"], s["python_us_per_query"] / s["us_per_query"]]
                  for w in doc["workers"] for s in w["shards"]]
    if shard_rows:
        md += ["#### Sharded fusion, 1 thread: `_process_batch`", "",
               markdown_table(["shards", "hits per side and shard", "queries", "µs/query", "M entries/s",
                               "plain Python µs/query", "× Python"], shard_rows), ""]
    checks = [c for w in doc["workers"] for c in w["checks"]]
    goals = {
        "merge_batch_50x_plain_path": dict(met=bool(ratios) and min(ratios.values()) >= SPEEDUP_GOAL,
                                           ratios={str(w): r for w, r in ratios.items()}),
        "scaling_1_to_2_threads": dict(met=bool(speedups) and min(speedups.values()) >= SCALING_GOAL,
                                       speedups={str(w): s for w, s in speedups.items()}),
        "plain_python_equals_kernel": dict(met=all(c["python_equals_kernel"] for c in checks)),
    }
    lines = []
    if ratios:
        g = goals["merge_batch_50x_plain_path"]
        lines.append(("met" if g["met"] else "MISSED") + f": `merge_batch` ≥ {SPEEDUP_GOAL:.0f}× the faster plain "
                     "path (Python or NumPy) per row on 1 thread — " +
                     ", ".join(f"width {w}: {r:.0f}×" for w, r in ratios.items()))
    if speedups:
        g = goals["scaling_1_to_2_threads"]
        lines.append(("met" if g["met"] else "MISSED") + f": `merge_batch` speed-up ≥ {SCALING_GOAL}× from 1 to 2 "
                     f"threads on {rows} rows — " + ", ".join(f"width {w}: {s:.2f}×" for w, s in speedups.items()))
    lines.append(("met" if goals["plain_python_equals_kernel"]["met"] else "FAILED") +
                 ": the plain Python paths give the kernels' ids (and, for two lists, the same score bits)")
    md += goals_markdown(lines)
    return "\n".join(md), goals


def main() -> None:
    ap = benchmark_parser(__doc__, "fusion.json")
    ap.add_argument("--widths", type=parse_ints, default=[10, 100, 1000, 4096], help="ids per list")
    ap.add_argument("--rows", type=int, default=1000, help="rows of a merge_batch batch")
    ap.add_argument("--top-k", type=int, default=10)
    ap.add_argument("--shards", type=parse_ints, default=[1, 2, 4, 8, 16])
    ap.add_argument("--shard-width", type=int, default=100, help="hits per side and shard")
    ap.add_argument("--shard-queries", type=int, default=200)
    ap.add_argument("--python-entries", type=int, default=200_000,
                    help="fused entries per timed call of the plain paths (they run on a sample of the rows)")
    ap.add_argument("--ranx-entries", type=int, default=1_000_000, help="fused entries per ranx call")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--min-seconds", type=float, default=0.5, help="minimum timed span per measurement")
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args()
    if serve_as_worker(args, worker):
        return
    t0 = time.perf_counter()
    workers = run_workers(__file__, args)
    doc = result_document("fusion", args, ["nuvaro_engine", "numpy", "ranx", "numba"], workers=workers,
                          wall_seconds=time.perf_counter() - t0)
    write_report(args.out, doc, summarise)


if __name__ == "__main__":
    main()
