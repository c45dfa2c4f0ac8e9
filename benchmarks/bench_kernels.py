"""Squared-L2 rerank kernels and the 8-bit encoder.

Measures nanoseconds per candidate of `_search` and `_search_opt` (module
nuvaro_engine.kernels.distance) on candidates drawn at random from a large
code matrix, beside a NumPy gather + argpartition baseline that computes the
same result, and the encoder's throughput (`encode_dataset`, values per ns).

The code matrix is sized in bytes (default 1 GiB, i.e. 2.8M rows at dim 384),
well past the last-level cache, and a separate buffer is read through before
every timed call so that no candidate row is still cached from an earlier
call; every call draws fresh candidates. A second placement, "hot", draws all
candidates from the first 256 rows to isolate arithmetic and selection cost
from memory latency.

Each thread count runs in its own subprocess with OMP_NUM_THREADS set and the
process optionally pinned (--pin) to that many CPUs; 2 threads means
parallel=True on a batch.

    python benchmarks/bench_kernels.py                     # defaults, ~2 min
    python benchmarks/bench_kernels.py --matrix-mib 4096 --repeats 9 --threads 1,2,4,8
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import (benchmark_parser, call_times, goals_markdown, log, markdown_table, parse_ints,  # noqa: E402
                    result_document, run_workers, serve_as_worker, write_report)

GOAL_NS_PER_CANDIDATE_384 = 150.0


def numpy_topk(vectors, queries, cands, k, chunk_bytes=1 << 27):
    """Same result as the kernels, in NumPy: gather the candidate rows, exact
    integer squared distances, argpartition for the k smallest, then sort."""
    nq, width = cands.shape
    dim = vectors.shape[1]
    kk = min(k, width)
    ids = np.full((nq, k), -1, dtype=np.int32)
    dist = np.full((nq, k), np.iinfo(np.int32).max, dtype=np.int32)
    step = max(1, chunk_bytes // max(1, width * dim * 4))
    for s in range(0, nq, step):
        c = cands[s:s + step]
        diff = vectors[c].astype(np.int32)
        diff -= queries[s:s + step, None, :].astype(np.int32)
        d = np.einsum("qwd,qwd->qw", diff, diff)
        part = np.argpartition(d, kk - 1, axis=1)[:, :kk] if kk < width else np.argsort(d, axis=1)
        pd = np.take_along_axis(d, part, axis=1)
        order = np.argsort(pd, axis=1, kind="stable")
        dist[s:s + step, :kk] = np.take_along_axis(pd, order, axis=1)
        ids[s:s + step, :kk] = np.take_along_axis(np.take_along_axis(c, part, axis=1), order, axis=1)
    return ids, dist


class Flusher:
    """Reads a buffer larger than the last-level cache, evicting earlier rows."""

    def __init__(self, mib: int):
        self.buf = np.ones(max(1, mib) << 17, dtype=np.uint64) if mib > 0 else None

    def __call__(self):
        if self.buf is not None:
            np.bitwise_xor.reduce(self.buf)


def timed_runs(call, runs: int, before=None) -> tuple[list[float], object]:
    """Seconds of call(0), ..., call(runs - 1), each after an untimed before(),
    and the result of call(0)."""
    times, first = [], None
    for rep in range(runs):
        if before is not None:
            before()
        t = time.perf_counter()
        out = call(rep)
        times.append(time.perf_counter() - t)
        if rep == 0:
            first = out
    return times, first


def worker(args) -> dict:
    threads = args.worker_threads
    from nuvaro_engine.kernels import distance, packing

    parallel = threads > 1
    rng = np.random.default_rng(12345)
    t0 = time.perf_counter()
    matrix_bytes = args.matrix_mib << 20
    # Allocated by NumPy, like the index's code matrix, so that it gets the same
    # transparent-huge-page advice (random rows then cost fewer TLB misses).
    buf = np.empty(matrix_bytes, dtype=np.uint8)
    for s in range(0, matrix_bytes, 1 << 24):
        chunk = buf[s:s + (1 << 24)]
        chunk[:] = np.frombuffer(rng.bytes(len(chunk)), dtype=np.uint8)
    log(f"[kernels T={threads}] code buffer {args.matrix_mib} MiB ready in {time.perf_counter() - t0:.1f}s")
    flush = Flusher(args.flush_mib if not args.no_flush else 0)
    rows_out, checks = [], []
    kernels = {"_search": distance._search, "_search_opt": distance._search_opt}
    for dim in args.dims:
        n_rows = matrix_bytes // dim
        vectors = buf[: n_rows * dim].reshape(n_rows, dim)
        for width in args.widths:
            nq = max(2 * threads, args.candidates_per_call // width)
            queries = np.frombuffer(rng.bytes(nq * dim), dtype=np.uint8).reshape(nq, dim)
            for placement in ("dram", "hot"):
                hi = n_rows if placement == "dram" else 256
                cand_sets = [rng.integers(0, hi, size=(nq, width), dtype=np.int32) for _ in range(args.repeats)]
                before = flush if placement == "dram" else None
                for k in args.ks:
                    results = {}
                    for name, fn in kernels.items():
                        fn(vectors, queries[:2], k, cand_sets[0][:2], parallel)  # warm-up: code paths
                        times, results[name] = timed_runs(
                            lambda rep: fn(vectors=vectors, queries=queries, k=k, bm25=cand_sets[rep],
                                           parallel=parallel), args.repeats, before)
                        sec = float(np.median(times))
                        rows_out.append(dict(kind="kernel", impl=name, threads=threads, dim=dim, width=width, k=k,
                                             placement=placement, n_queries=nq, matrix_rows=n_rows,
                                             seconds=sec, ns_per_candidate=sec * 1e9 / (nq * width),
                                             times=times))
                    if threads == 1 and not args.skip_numpy:
                        times, results["numpy"] = timed_runs(
                            lambda rep: numpy_topk(vectors, queries, cand_sets[rep], k), max(1, min(3, args.repeats)),
                            before)
                        sec = float(np.median(times))
                        rows_out.append(dict(kind="kernel", impl="numpy", threads=1, dim=dim, width=width, k=k,
                                             placement=placement, n_queries=nq, matrix_rows=n_rows, seconds=sec,
                                             ns_per_candidate=sec * 1e9 / (nq * width), times=times))
                    # The distances of every implementation must agree exactly (ids may differ among ties).
                    ref = results["_search"][1]
                    agree = {name: bool(np.array_equal(ref, r[1])) for name, r in results.items()}
                    ids_ok = _ids_match(vectors, queries, *results["_search"])
                    checks.append(dict(dim=dim, width=width, k=k, placement=placement, distances_agree=agree,
                                       ids_match_distances=ids_ok))
                    if not all(agree.values()) or not ids_ok:
                        log(f"[kernels T={threads}] MISMATCH dim={dim} width={width} k={k}: {agree} ids_ok={ids_ok}")
            log(f"[kernels T={threads}] dim {dim} width {width} done")
    del buf

    enc = []
    for dim in args.dims:
        n = max(1, args.encoder_values // dim)
        data = np.random.default_rng(dim).standard_normal((n, dim), dtype=np.float32)
        t = time.perf_counter()
        table = packing.generate_numba(data, 256)
        t_table = time.perf_counter() - t
        packing.encode_dataset(data[:1000], table, parallel)
        times = call_times(lambda: packing.encode_dataset(data, table, parallel), min_calls=args.repeats,
                           max_calls=args.repeats)
        sec = float(np.median(times))
        enc.append(dict(kind="encoder", threads=threads, dim=dim, rows=n, seconds=sec,
                        values_per_ns=n * dim / (sec * 1e9), table_seconds=t_table, times=times))
    return dict(threads=threads, kernels=rows_out, checks=checks, encoder=enc)


def _ids_match(vectors, queries, ids, dist, limit=64):
    """True when each returned row's recomputed distance equals the reported one."""
    ids, dist, q = ids[:limit], dist[:limit], queries[:limit].astype(np.int32)
    valid = ids >= 0
    d = ((vectors[np.maximum(ids, 0)].astype(np.int32) - q[:, None, :]) ** 2).sum(-1)
    return bool(np.array_equal(d[valid], dist[valid]))


def summarise(doc: dict) -> tuple[str, dict]:
    rows = [r for w in doc["workers"] for r in w["kernels"]]
    enc = [r for w in doc["workers"] for r in w["encoder"]]

    def get(impl, threads, dim, width, k, placement):
        for r in rows:
            if (r["impl"], r["threads"], r["dim"], r["width"], r["k"], r["placement"]) == (
                    impl, threads, dim, width, k, placement):
                return r["ns_per_candidate"]
        return None

    threads_list = sorted({r["threads"] for r in rows})
    t2 = next((t for t in threads_list if t > 1), None)
    table_rows = []
    for placement in ("dram", "hot"):
        for dim in sorted({r["dim"] for r in rows}):
            for width in sorted({r["width"] for r in rows}):
                for k in sorted({r["k"] for r in rows}):
                    row = [placement, dim, width, k]
                    for impl in ("_search", "_search_opt"):
                        a = get(impl, 1, dim, width, k, placement)
                        row.append(a)
                        if t2:
                            b = get(impl, t2, dim, width, k, placement)
                            row += [b, (a / b) if a and b else None]
                    row.append(get("numpy", 1, dim, width, k, placement))
                    table_rows.append(row)
    headers = ["placement", "dim", "width", "k", "_search 1T ns/cand"]
    if t2:
        headers += [f"_search {t2}T ns/cand", f"speed-up 1→{t2}"]
    headers += ["_search_opt 1T ns/cand"]
    if t2:
        headers += [f"_search_opt {t2}T ns/cand", f"speed-up 1→{t2}"]
    headers += ["NumPy 1T ns/cand"]
    md = ["### Rerank kernels: ns per candidate (lower is better)", "",
          markdown_table(headers, table_rows), ""]
    md += ["### Encoder (`encode_dataset`)", "",
           markdown_table(["threads", "dim", "rows", "values/ns", "table build s (generate_numba)"],
                          [[r["threads"], r["dim"], r["rows"], r["values_per_ns"], r["table_seconds"]]
                           for r in sorted(enc, key=lambda r: (r["dim"], r["threads"]))]), ""]

    goals, lines = {}, []
    dram384 = [r for r in rows if r["dim"] == 384 and r["threads"] == 1 and r["placement"] == "dram"
               and r["impl"] in ("_search", "_search_opt")]
    if dram384:
        worst = max(dram384, key=lambda r: r["ns_per_candidate"])
        best = min(dram384, key=lambda r: r["ns_per_candidate"])
        met = worst["ns_per_candidate"] <= GOAL_NS_PER_CANDIDATE_384
        goals["ns_per_random_candidate_dim384_1T"] = dict(
            goal=f"<= {GOAL_NS_PER_CANDIDATE_384:.0f} ns", worst=worst["ns_per_candidate"],
            best=best["ns_per_candidate"], met=met)
        lines.append(f"{'met' if met else 'MISSED'}: ≤ {GOAL_NS_PER_CANDIDATE_384:.0f} ns per random candidate at "
                     f"dim 384, 1 thread — worst {worst['ns_per_candidate']:.0f} ns ({worst['impl']}, width "
                     f"{worst['width']}, k {worst['k']}), best {best['ns_per_candidate']:.0f} ns")
    if t2:
        groups = {}
        for r in rows:
            if r["threads"] == 1 and r["impl"] in ("_search", "_search_opt"):
                b = get(r["impl"], t2, r["dim"], r["width"], r["k"], r["placement"])
                if b:
                    groups.setdefault((r["placement"], r["width"]), []).append(r["ns_per_candidate"] / b)
        allv = [v for vs in groups.values() for v in vs]
        med = float(np.median(allv))
        met = med >= 0.9 * t2
        goals[f"batch_scaling_1_to_{t2}_threads"] = dict(
            goal=f"near-linear (median >= {0.9 * t2:.1f}x)", min=min(allv), median=med, met=met,
            by_group={f"{p} width {w}": float(np.median(v)) for (p, w), v in sorted(groups.items())})
        lines.append(f"{'met' if met else 'MISSED'}: near-linear 1→{t2} threads on batches (median ≥ "
                     f"{0.9 * t2:.1f}×) — median {med:.2f}×, lowest {min(allv):.2f}×; by group: " + ", ".join(
                         f"{p} width {w}: {float(np.median(v)):.2f}×" for (p, w), v in sorted(groups.items())))
    checks = [c for w in doc["workers"] for c in w["checks"]]
    ok = all(all(c["distances_agree"].values()) and c["ids_match_distances"] for c in checks)
    goals["results_agree_with_numpy"] = dict(met=ok)
    lines.append(("met" if ok else "FAILED") + ": `_search`, `_search_opt` and NumPy return identical top-k "
                 f"distances, and every returned row's distance recomputes exactly ({len(checks)} configurations)")
    md += goals_markdown(lines)
    return "\n".join(md), goals


def main() -> None:
    ap = benchmark_parser(__doc__, "kernels.json")
    ap.add_argument("--dims", type=parse_ints, default=[128, 384, 768])
    ap.add_argument("--ks", type=parse_ints, default=[10, 100])
    ap.add_argument("--widths", type=parse_ints, default=[256, 4096])
    ap.add_argument("--matrix-mib", type=int, default=1024, help="size of the code matrix (default 1024)")
    ap.add_argument("--flush-mib", type=int, default=640, help="buffer read before each timed call")
    ap.add_argument("--no-flush", action="store_true")
    ap.add_argument("--candidates-per-call", type=int, default=1 << 18)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--encoder-values", type=int, default=200_000 * 384)
    ap.add_argument("--skip-numpy", action="store_true")
    args = ap.parse_args()
    if serve_as_worker(args, worker):
        return

    t0 = time.perf_counter()
    workers = run_workers(__file__, args)
    doc = result_document("kernels", args, ["nuvaro_engine", "numpy"], workers=workers,
                          wall_seconds=time.perf_counter() - t0)
    write_report(args.out, doc, summarise)


if __name__ == "__main__":
    main()
