"""Coarse candidate stage (`_CoreIndex`) against FAISS `IndexBinaryFlat`.

Both search the same bits: a bit is set where a value lies above its
dimension's median. The medians are the ones `_CoreIndex.fit` computed, and
FAISS gets each row as `np.packbits(bits, bitorder='little')`, the byte order
in which the stage keeps them (bit j of the row is bit j % 8 of byte j // 8).
Both return the h nearest rows by Hamming distance; the script checks that
the distances of the two shortlists agree (the rows may differ among ties).

Reported per (rows, D, h, threads): queries per second for single queries
(one call per query) and for batches, and for single queries the ratio of
the measured time to the read-bandwidth bound, rows * D/8 bytes divided by
the read bandwidth of one thread over a buffer of the same size (measured by
membw.py: a buffer that fits the last-level cache is measured warm there,
as the codes are when queries follow one another). The DRAM bound (1 GiB
buffer) is reported beside it.

Each thread count runs in its own subprocess (OMP_NUM_THREADS, pinned CPUs,
faiss.omp_set_num_threads); the stage gets parallel=True when threads > 1.

    python benchmarks/bench_coarse.py                        # 100k and 1M rows, ~4 min
    python benchmarks/bench_coarse.py --rows 100000 --dims 384 --depths 256,4096
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import (RESULTS_DIR, emit_worker_result, log, machine_info, markdown_table, package_versions,  # noqa: E402
                    pin_to_threads, run_worker, write_json)
from datasets import synthetic  # noqa: E402
from membw import read_bandwidth  # noqa: E402

BOUND_GOAL = 1.5


def parse_ints(text: str) -> list[int]:
    return [int(x) for x in text.split(",") if x]


def pack_bits(x: np.ndarray, medians: np.ndarray, block: int = 65536) -> np.ndarray:
    out = np.empty((len(x), (x.shape[1] + 7) // 8), dtype=np.uint8)
    for s in range(0, len(x), block):
        out[s:s + block] = np.packbits(x[s:s + block] > medians, axis=1, bitorder="little")
    return out


def hamming(a_bits: np.ndarray, b_bits: np.ndarray) -> np.ndarray:
    return np.bitwise_count(np.bitwise_xor(a_bits, b_bits)).sum(axis=-1, dtype=np.int64)


def time_calls(fn, repeats: int, min_seconds: float) -> float:
    """Median seconds per call, over at least `repeats` calls and `min_seconds`."""
    times = []
    start = time.perf_counter()
    while len(times) < repeats or time.perf_counter() - start < min_seconds:
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
        if len(times) >= 200:
            break
    return float(np.median(times))


def worker(args) -> dict:
    threads = args.worker_threads
    pin_to_threads(threads)
    import faiss
    from nuvaro_engine.kernels.core import _CoreIndex

    faiss.omp_set_num_threads(threads)
    parallel = threads > 1
    n_queries = max(max(args.batches), args.singles)
    out, checks, bw = [], [], {}
    for rows in args.rows:
        for dim in args.dims:
            base, queries = synthetic(rows, dim, n_queries, seed=args.seed)
            core = _CoreIndex()
            t = time.perf_counter()
            core.fit(base, parallel)
            fit_s = time.perf_counter() - t
            medians = np.asarray(core.medians, dtype=np.float32)
            bits = pack_bits(base, medians)
            qbits = pack_bits(queries, medians)
            fidx = faiss.IndexBinaryFlat(dim)
            t = time.perf_counter()
            fidx.add(bits)
            faiss_add_s = time.perf_counter() - t
            code_bytes = rows * ((dim + 63) // 64) * 8
            if code_bytes not in bw:
                bw[code_bytes] = read_bandwidth(code_bytes, 1)
            dram = bw.setdefault("dram", read_bandwidth(1 << 30, 1))
            bound_s = code_bytes / bw[code_bytes]["bytes_per_second"]
            dram_bound_s = code_bytes / dram["bytes_per_second"]
            del base
            for h in args.depths:
                if h > rows:
                    continue
                # Agreement: the sorted Hamming distances of both shortlists must be equal.
                ours = core.search_full(queries[:8], h, parallel, want_distances=False)[0]
                fd, fi = fidx.search(qbits[:8], h)
                ours_d = np.sort(hamming(bits[np.maximum(ours, 0)], qbits[:8, None, :]), axis=1)
                agree = bool(np.array_equal(ours_d, fd.astype(np.int64))) and bool((ours >= 0).all())
                checks.append(dict(rows=rows, dim=dim, h=h, distances_agree=agree))
                if not agree:
                    log(f"[coarse T={threads}] MISMATCH rows={rows} dim={dim} h={h}")
                rec = dict(threads=threads, rows=rows, dim=dim, h=h, fit_seconds=fit_s, faiss_add_seconds=faiss_add_s,
                           code_bytes=code_bytes, bandwidth_same_size=bw[code_bytes]["bytes_per_second"],
                           bandwidth_dram=dram["bytes_per_second"], bound_seconds=bound_s,
                           dram_bound_seconds=dram_bound_s)
                # Single queries, one call each, cycling through held-out queries.
                for name, call in (
                        ("ours", lambda i: core.search_full(queries[i:i + 1], h, parallel, want_distances=False)),
                        ("faiss", lambda i: fidx.search(qbits[i:i + 1], h))):
                    call(0)
                    counter = iter(range(10**9))
                    sec = time_calls(lambda: call(next(counter) % args.singles), args.repeats, args.min_seconds)
                    rec[f"{name}_single_seconds"] = sec
                    rec[f"{name}_single_qps"] = 1.0 / sec
                rec["ours_single_vs_bound"] = rec["ours_single_seconds"] / bound_s
                rec["faiss_single_vs_bound"] = rec["faiss_single_seconds"] / bound_s
                for b in args.batches:
                    if b == 1:
                        continue
                    sec_o = time_calls(lambda: core.search_full(queries[:b], h, parallel, want_distances=False),
                                       args.repeats, args.min_seconds)
                    sec_f = time_calls(lambda: fidx.search(qbits[:b], h), args.repeats, args.min_seconds)
                    rec[f"ours_batch{b}_qps"] = b / sec_o
                    rec[f"faiss_batch{b}_qps"] = b / sec_f
                out.append(rec)
                log(f"[coarse T={threads}] rows={rows} dim={dim} h={h}: single ours {rec['ours_single_qps']:.0f} "
                    f"faiss {rec['faiss_single_qps']:.0f} q/s; bound ratio {rec['ours_single_vs_bound']:.2f}")
            del fidx, bits, core
    return dict(threads=threads, results=out, checks=checks,
                bandwidth=[dict(v, key=str(k)) for k, v in bw.items()])


def summarise(doc: dict) -> tuple[str, dict]:
    recs = [r for w in doc["workers"] for r in w["results"]]
    batches = [b for b in doc["settings"]["batches"] if b != 1]
    headers = ["rows", "D", "h", "threads", "single q/s ours", "single q/s FAISS",
               "ours ÷ bound (same-size bw)", "ours ÷ DRAM bound"]
    for b in batches:
        headers += [f"batch {b} q/s ours", f"batch {b} q/s FAISS"]
    table = []
    for r in sorted(recs, key=lambda r: (r["rows"], r["dim"], r["h"], r["threads"])):
        row = [r["rows"], r["dim"], r["h"], r["threads"], r["ours_single_qps"], r["faiss_single_qps"],
               r["ours_single_vs_bound"], r["ours_single_seconds"] / r["dram_bound_seconds"]]
        for b in batches:
            row += [r[f"ours_batch{b}_qps"], r[f"faiss_batch{b}_qps"]]
        table.append(row)
    md = ["### Coarse stage vs FAISS IndexBinaryFlat (queries/s, higher is better)", "",
          markdown_table(headers, table), ""]
    bws = {}
    for w in doc["workers"]:
        for b in w["bandwidth"]:
            bws[b["key"]] = b
    md += ["Read bandwidth, 1 thread: " + ", ".join(
        f"{(b['bytes'] / 2**20):.0f} MiB: {b['bytes_per_second'] / 1e9:.1f} GB/s" for b in
        sorted(bws.values(), key=lambda b: b["bytes"])) + f" ({next(iter(bws.values()))['method']}).", ""]

    lose = []
    for r in recs:
        for key in ["single"] + [f"batch{b}" for b in batches]:
            if r[f"ours_{key}_qps"] < r[f"faiss_{key}_qps"]:
                lose.append(f"{r['rows']}x{r['dim']} h={r['h']} T={r['threads']} {key}: "
                            f"{r[f'ours_{key}_qps']:.0f} < {r[f'faiss_{key}_qps']:.0f}")
    ratios = [r["ours_single_vs_bound"] for r in recs]
    goals = {
        "throughput_at_least_faiss": dict(met=not lose, slower_cases=lose),
        "single_query_within_1.5x_of_bandwidth_bound": dict(
            met=max(ratios) <= BOUND_GOAL, worst=max(ratios), best=min(ratios),
            over=[f"{r['rows']}x{r['dim']} h={r['h']} T={r['threads']}: {r['ours_single_vs_bound']:.2f}"
                  for r in recs if r["ours_single_vs_bound"] > BOUND_GOAL]),
        "shortlists_agree_with_faiss": dict(met=all(c["distances_agree"] for w in doc["workers"]
                                                    for c in w["checks"])),
    }
    md += ["### Goals", ""] + [f"- {k}: {v}" for k, v in goals.items()] + [""]
    return "\n".join(md), goals


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=parse_ints, default=[100_000, 1_000_000])
    ap.add_argument("--dims", type=parse_ints, default=[128, 384, 768])
    ap.add_argument("--depths", type=parse_ints, default=[4096],
                    help="shortlist depths h (default 4096, the index's automatic depth from 9390 rows)")
    ap.add_argument("--threads", type=parse_ints, default=[1, 2])
    ap.add_argument("--batches", type=parse_ints, default=[1, 16, 256])
    ap.add_argument("--singles", type=int, default=64, help="distinct single queries cycled through")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--min-seconds", type=float, default=0.3, help="minimum timed span per measurement")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--out", type=Path, default=RESULTS_DIR / "coarse.json")
    ap.add_argument("--worker-threads", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker_threads:
        emit_worker_result(worker(args))
        return
    t0 = time.perf_counter()
    # Generates (and caches) the data once, before the workers read it.
    for rows in args.rows:
        for dim in args.dims:
            synthetic(rows, dim, max(max(args.batches), args.singles), seed=args.seed)
    workers = [run_worker(Path(__file__), t, sys.argv[1:]) for t in args.threads]
    doc = dict(benchmark="coarse", machine=machine_info(),
               versions=package_versions(["nuvaro_engine", "numpy", "faiss-cpu"]),
               settings={k: (str(v) if isinstance(v, Path) else v) for k, v in vars(args).items()
                         if k != "worker_threads"},
               workers=workers, wall_seconds=time.perf_counter() - t0)
    md, goals = summarise(doc)
    doc["goals"], doc["markdown"] = goals, md
    write_json(args.out, doc)
    args.out.with_suffix(".md").write_text(md + "\n")
    print(md)
    log(f"wrote {args.out} ({doc['wall_seconds']:.0f}s)")


if __name__ == "__main__":
    main()
