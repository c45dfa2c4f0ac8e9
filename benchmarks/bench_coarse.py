"""Coarse candidate stage (`_CoreIndex`) against FAISS `IndexBinaryFlat`.

Both search the same bits: a bit is set where a value lies above its
dimension's median. The medians are the ones `_CoreIndex.fit` computed, and
FAISS gets each row as `np.packbits(bits, bitorder='little')`, the byte order
in which the stage keeps them (bit j of the row is bit j % 8 of byte j // 8).
Both return the h nearest rows by Hamming distance; the script checks that
the distances of the shortlists agree (the rows may differ among ties).
FAISS is timed on both of its search paths, the heap (`use_heap=True`, its
default) and the counting one (`use_heap=False`), and the faster of the two
is FAISS's figure.

Reported per (rows, D, h, threads): queries per second for single queries
(one call per query) and for batches, and for single queries the ratio of
the measured time to the read-bandwidth bound, rows * ceil(D/64) * 8 bytes
divided by one thread's read bandwidth (membw.py, best of 3 rounds, measured
once in the parent): the DRAM bound uses a 1 GiB buffer, the same-size bound
a buffer as large as the codes, which stays in a cache when it fits, as the
codes do when queries follow one another.

Each thread count runs in its own subprocess (OMP_NUM_THREADS, optionally pinned CPUs,
faiss.omp_set_num_threads); the stage gets parallel=True when threads > 1.

    python benchmarks/bench_coarse.py                        # 100k and 1M rows, ~3-4 min
    python benchmarks/bench_coarse.py --rows 100000 --dims 384 --depths 256,4096

Every run names the Hamming-scan kernel the CPU chose and the CPU flags that chose it.
`--kernels` measures instead every kernel this CPU can run side by side (each forced in
turn through the stage's private hook), one pinned core, the calls of every kernel and
of FAISS interleaved round by round, and writes the coarse-kernels block of
benchmarks/README.md: batch pairs per second per kernel, against the forced `popcnt`
kernel and against FAISS `IndexBinaryFlat`.

    python benchmarks/bench_coarse.py --kernels --rows 100000 --dims 384 --depths 256,4096
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import (benchmark_parser, goals_markdown, log, machine_summary, markdown_table,  # noqa: E402
                    median_seconds, parse_ints, pin_to_threads, result_document, run_workers, serve_as_worker,
                    write_json, write_report)
from datasets import synthetic  # noqa: E402
from membw import read_bandwidth  # noqa: E402

KERNEL_BLOCK = ("<!-- coarse-kernels:start -->", "<!-- coarse-kernels:end -->")
KERNEL_BATCHES = (32, 1000)

BOUND_GOAL = 1.5


def pack_bits(x: np.ndarray, medians: np.ndarray, block: int = 65536) -> np.ndarray:
    out = np.empty((len(x), (x.shape[1] + 7) // 8), dtype=np.uint8)
    for s in range(0, len(x), block):
        out[s:s + block] = np.packbits(x[s:s + block] > medians, axis=1, bitorder="little")
    return out


def hamming(a_bits: np.ndarray, b_bits: np.ndarray) -> np.ndarray:
    return np.bitwise_count(np.bitwise_xor(a_bits, b_bits)).sum(axis=-1, dtype=np.int64)


def time_calls(fn, args) -> float:
    """Median seconds per call, over at least --repeats calls and --min-seconds."""
    return median_seconds(fn, min_calls=args.repeats, min_seconds=args.min_seconds, max_calls=200)


def worker(args) -> dict:
    threads = args.worker_threads
    import faiss
    from nuvaro_engine.kernels.core import _CoreIndex

    faiss.omp_set_num_threads(threads)
    parallel = threads > 1
    n_queries = max(max(args.batches), args.singles)
    out, checks = [], []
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
            del base
            for h in args.depths:
                if h > rows:
                    continue
                # Agreement: the sorted Hamming distances of the shortlists must be equal.
                ours = core.search_full(queries[:8], h, parallel, want_distances=False)[0]
                ours_d = np.sort(hamming(bits[np.maximum(ours, 0)], qbits[:8, None, :]), axis=1)
                agree = bool((ours >= 0).all())
                for use_heap in (True, False):
                    fidx.use_heap = use_heap
                    agree &= bool(np.array_equal(ours_d, fidx.search(qbits[:8], h)[0].astype(np.int64)))
                checks.append(dict(rows=rows, dim=dim, h=h, distances_agree=agree))
                if not agree:
                    log(f"[coarse T={threads}] MISMATCH rows={rows} dim={dim} h={h}")
                rec = dict(threads=threads, rows=rows, dim=dim, h=h, fit_seconds=fit_s, faiss_add_seconds=faiss_add_s,
                           code_bytes=code_bytes)
                systems = (("ours", lambda q, qb: core.search_full(q, h, parallel, want_distances=False), None),
                           ("faiss_heap", lambda q, qb: fidx.search(qb, h), True),
                           ("faiss_count", lambda q, qb: fidx.search(qb, h), False))
                for name, call, use_heap in systems:
                    if use_heap is not None:
                        fidx.use_heap = use_heap
                    # Single queries, one call each, cycling through held-out queries.
                    call(queries[:1], qbits[:1])
                    counter = iter(range(10**9))

                    def single():
                        i = next(counter) % args.singles
                        call(queries[i:i + 1], qbits[i:i + 1])

                    sec = time_calls(single, args)
                    rec[f"{name}_single_seconds"] = sec
                    rec[f"{name}_single_qps"] = 1.0 / sec
                    for b in args.batches:
                        if b != 1:
                            rec[f"{name}_batch{b}_qps"] = b / time_calls(lambda: call(queries[:b], qbits[:b]), args)
                # FAISS's figure is its faster path in each mode.
                for key in ["single"] + [f"batch{b}" for b in args.batches if b != 1]:
                    faster = max(("faiss_heap", "faiss_count"), key=lambda path: rec[f"{path}_{key}_qps"])
                    rec[f"faiss_{key}_qps"] = rec[f"{faster}_{key}_qps"]
                    rec[f"faiss_{key}_path"] = faster
                rec["faiss_single_seconds"] = 1.0 / rec["faiss_single_qps"]
                out.append(rec)
                log(f"[coarse T={threads}] rows={rows} dim={dim} h={h}: single ours {rec['ours_single_qps']:.0f} "
                    f"faiss {rec['faiss_single_qps']:.0f} q/s")
            del fidx, bits, core
    return dict(threads=threads, results=out, checks=checks)


def kernel_banner() -> str:
    """The kernel that searches run, and the CPU flags that chose it."""
    from nuvaro_engine.kernels import core
    return (f"popcount kernel: {core._popcount_kernel()} (CPU flags: {', '.join(core._cpu_flags()) or 'none'}; "
            f"this CPU runs: {', '.join(core._popcount_kernels())})")


def compare_kernels(args) -> dict:
    """Batch pairs per second of every kernel this CPU runs and of FAISS IndexBinaryFlat,
    one pinned core, each round timing every system once in a new random order."""
    import faiss
    from nuvaro_engine.kernels import core

    pin_to_threads(1)
    faiss.omp_set_num_threads(1)
    kernels = [k for k in core._popcount_kernels() if k != "portable"]
    order = np.random.default_rng(0)
    rows_out = []
    for rows in args.rows:
        for dim in args.dims:
            base, queries = synthetic(rows, dim, max(KERNEL_BATCHES), seed=args.seed)
            stage = core._CoreIndex()
            stage.fit(base, False)
            medians = np.asarray(stage.medians, dtype=np.float32)
            fidx = faiss.IndexBinaryFlat(dim)
            fidx.add(pack_bits(base, medians))
            qbits = pack_bits(queries, medians)
            del base
            for h in args.depths:
                for batch in KERNEL_BATCHES:
                    q, qb = queries[:batch], qbits[:batch]

                    def ours(kernel):
                        def call():
                            core._force_popcount_kernel(kernel)
                            stage.search_full(q, h, False, want_distances=False)
                        return call

                    def faiss_path(use_heap):
                        def call():
                            fidx.use_heap = use_heap
                            fidx.search(qb, h)
                        return call

                    systems = {k: ours(k) for k in kernels}
                    systems.update({"faiss_heap": faiss_path(True), "faiss_count": faiss_path(False)})
                    times = {name: [] for name in systems}
                    for name in systems:
                        systems[name]()
                    for _ in range(args.repeats):
                        for name in order.permutation(list(systems)):
                            t = time.perf_counter()
                            systems[name]()
                            times[name].append(time.perf_counter() - t)
                    core._force_popcount_kernel(None)
                    pairs = {name: batch * rows / float(np.median(v)) for name, v in times.items()}
                    faiss_best = max(pairs["faiss_heap"], pairs["faiss_count"])
                    for kernel in kernels:
                        rows_out.append(dict(rows=rows, dim=dim, h=h, batch=batch, kernel=kernel,
                                             pairs_per_second=pairs[kernel],
                                             vs_popcnt=pairs[kernel] / pairs["popcnt"] if "popcnt" in pairs else None,
                                             vs_faiss=pairs[kernel] / faiss_best, faiss_pairs_per_second=faiss_best))
                        log(f"[kernels] {rows}x{dim} h={h} batch {batch} {kernel}: {pairs[kernel] / 1e9:.3f} Gpairs/s, "
                            f"{rows_out[-1]['vs_popcnt']:.2f}x popcnt, {rows_out[-1]['vs_faiss']:.2f}x FAISS")
            del fidx, stage
    return dict(chosen=core._popcount_kernel(), cpu_flags=list(core._cpu_flags()), kernels=kernels,
                results=rows_out)


def kernel_block(doc: dict) -> str:
    k = doc["kernels"]
    table = [[r["rows"], r["dim"], r["h"], r["batch"], r["kernel"] + (" (chosen)" if r["kernel"] == k["chosen"] else ""),
              r["pairs_per_second"] / 1e6, r["vs_popcnt"], r["vs_faiss"]] for r in k["results"]]
    return "\n".join([
        f"{machine_summary(doc['machine'])}", "",
        f"CPU flags the kernels are chosen by: {', '.join(k['cpu_flags'])}. Kernels this CPU runs: "
        f"{', '.join(k['kernels'])}; the run-time choice: **{k['chosen']}**. Synthetic Gaussian-mixture rows "
        f"(`datasets.synthetic`), one pinned core, median of {doc['settings']['repeats']} rounds that time every "
        "kernel and both FAISS paths once each in a new random order.", "",
        markdown_table(["rows", "D", "h", "batch", "kernel", "M pairs/s", "÷ forced popcnt",
                        "÷ FAISS IndexBinaryFlat (faster path)"], table)])


def kernels_main(args) -> None:
    from common import BENCH_DIR, replace_readme_block
    log(kernel_banner())
    t0 = time.perf_counter()
    doc = result_document("coarse-kernels", args, ["nuvaro_engine", "numpy", "faiss-cpu"],
                          kernels=compare_kernels(args), wall_seconds=0.0)
    doc["wall_seconds"] = time.perf_counter() - t0
    out = args.out.with_name("coarse_kernels.json")
    write_json(out, doc)
    block = kernel_block(doc)
    print(block)
    if not args.no_readme and not replace_readme_block(BENCH_DIR / "README.md", *KERNEL_BLOCK, block):
        log(f"no {KERNEL_BLOCK[0]} block in benchmarks/README.md")


def measure_bandwidths(code_sizes, rounds: int = 3) -> dict:
    """Best of `rounds` one-thread read bandwidths per working-set size, and
    for a 1 GiB buffer (DRAM); the best round is the one least disturbed by
    other load."""
    out = {}
    for _ in range(rounds):
        for size in list(code_sizes) + [1 << 30]:
            r = read_bandwidth(size, 1)
            key = "dram" if size == 1 << 30 else str(size)
            if key not in out or r["bytes_per_second"] > out[key]["bytes_per_second"]:
                out[key] = r
    return out


def add_bounds(doc: dict) -> None:
    bw = doc["bandwidth"]
    for w in doc["workers"]:
        for r in w["results"]:
            r["bound_seconds"] = r["code_bytes"] / bw[str(r["code_bytes"])]["bytes_per_second"]
            r["dram_bound_seconds"] = r["code_bytes"] / bw["dram"]["bytes_per_second"]
            for who in ("ours", "faiss"):
                r[f"{who}_single_vs_bound"] = r[f"{who}_single_seconds"] / r["bound_seconds"]
                r[f"{who}_single_vs_dram_bound"] = r[f"{who}_single_seconds"] / r["dram_bound_seconds"]


def summarise(doc: dict) -> tuple[str, dict]:
    recs = [r for w in doc["workers"] for r in w["results"]]
    batches = [b for b in doc["settings"]["batches"] if b != 1]
    modes = [("single", "single")] + [(f"batch{b}", f"batch {b}") for b in batches]
    headers = ["rows", "D", "h", "threads", "ours ÷ DRAM bound", "ours ÷ same-size bound"]
    for _, label in modes:
        headers += [f"{label} q/s ours", f"{label} q/s FAISS heap", f"{label} q/s FAISS counting"]
    table = []
    for r in sorted(recs, key=lambda r: (r["rows"], r["dim"], r["h"], r["threads"])):
        row = [r["rows"], r["dim"], r["h"], r["threads"], r["ours_single_vs_dram_bound"], r["ours_single_vs_bound"]]
        for key, _ in modes:
            row += [r[f"ours_{key}_qps"], r[f"faiss_heap_{key}_qps"], r[f"faiss_count_{key}_qps"]]
        table.append(row)
    md = ["### Coarse stage vs FAISS IndexBinaryFlat (queries/s, higher is better)", "",
          markdown_table(headers, table), "",
          "FAISS runs on its heap path (`use_heap=True`, the default) and its counting path (`use_heap=False`); "
          "the goals below compare ours with the faster of the two in each cell.", ""]
    bws = doc["bandwidth"]
    md += ["Read bandwidth, 1 thread (best of 3): " + ", ".join(
        f"{(b['bytes'] / 2**20):.1f} MiB: {b['bytes_per_second'] / 1e9:.1f} GB/s" for b in
        sorted(bws.values(), key=lambda b: b["bytes"])) + f" ({bws['dram']['method']}). The DRAM bound divides "
        "the code bytes by the 1 GiB figure; the same-size bound by the figure for a buffer as large as the codes, "
        "which sits in a cache when it fits (this machine's L3 holds the codes of 1M rows).", ""]

    lose = []
    for r in recs:
        for key in ["single"] + [f"batch{b}" for b in batches]:
            if r[f"ours_{key}_qps"] < r[f"faiss_{key}_qps"]:
                lose.append(f"{r['rows']}x{r['dim']} h={r['h']} T={r['threads']} {key}: "
                            f"{r[f'ours_{key}_qps']:.0f} < {r[f'faiss_{key}_qps']:.0f} ({r[f'faiss_{key}_path']})")
    goals = {"throughput_at_least_faiss": dict(met=not lose, slower_cases=lose)}
    for key, label in (("ours_single_vs_dram_bound", "dram"), ("ours_single_vs_bound", "same_size")):
        ratios = [r[key] for r in recs]
        goals[f"single_query_within_1.5x_of_{label}_bandwidth_bound"] = dict(
            met=max(ratios) <= BOUND_GOAL, worst=max(ratios), best=min(ratios),
            over=[f"{r['rows']}x{r['dim']} h={r['h']} T={r['threads']}: {r[key]:.2f}"
                  for r in recs if r[key] > BOUND_GOAL])
    goals.update({
        "shortlists_agree_with_faiss": dict(met=all(c["distances_agree"] for w in doc["workers"]
                                                    for c in w["checks"])),
    })
    lines = []
    g = goals["throughput_at_least_faiss"]
    lines.append(("met" if g["met"] else "MISSED") + ": at least the throughput of FAISS IndexBinaryFlat's faster "
                 "path in every configuration" + ("" if g["met"] else " — slower in: " + "; ".join(g["slower_cases"])))
    for label, text in (("dram", "DRAM"), ("same_size", "same-size (cache-resident where it fits)")):
        g = goals[f"single_query_within_1.5x_of_{label}_bandwidth_bound"]
        lines.append(("met" if g["met"] else "MISSED") + f": single queries within {BOUND_GOAL}× of the {text} "
                     f"bandwidth bound — ratios {g['best']:.2f}× to {g['worst']:.2f}×"
                     + ("" if g["met"] else "; over: " + ", ".join(g["over"])))
    g = goals["shortlists_agree_with_faiss"]
    lines.append(("met" if g["met"] else "FAILED") + ": shortlist Hamming distances identical to FAISS's")
    md += goals_markdown(lines)
    return "\n".join(md), goals


def main() -> None:
    ap = benchmark_parser(__doc__, "coarse.json")
    ap.add_argument("--rows", type=parse_ints, default=[100_000, 1_000_000])
    ap.add_argument("--dims", type=parse_ints, default=[128, 384, 768])
    ap.add_argument("--depths", type=parse_ints, default=[4096],
                    help="shortlist depths h (default 4096, the index's automatic depth from 9390 rows)")
    ap.add_argument("--batches", type=parse_ints, default=[1, 16, 256])
    ap.add_argument("--singles", type=int, default=64, help="distinct single queries cycled through")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--min-seconds", type=float, default=0.3, help="minimum timed span per measurement")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--kernels", action="store_true",
                    help="measure every popcount kernel this CPU runs side by side (one pinned core) instead")
    ap.add_argument("--no-readme", action="store_true", help="with --kernels: leave benchmarks/README.md as it is")
    args = ap.parse_args()
    if serve_as_worker(args, worker):
        return
    if args.kernels:
        kernels_main(args)
        return
    log(kernel_banner())
    t0 = time.perf_counter()
    # Generates (and caches) the data once, before the workers read it.
    for rows in args.rows:
        for dim in args.dims:
            synthetic(rows, dim, max(max(args.batches), args.singles), seed=args.seed)
    code_sizes = sorted({rows * ((dim + 63) // 64) * 8 for rows in args.rows for dim in args.dims})
    bandwidth = measure_bandwidths(code_sizes)
    workers = run_workers(__file__, args)
    doc = result_document("coarse", args, ["nuvaro_engine", "numpy", "faiss-cpu"], bandwidth=bandwidth,
                          workers=workers, wall_seconds=time.perf_counter() - t0)
    add_bounds(doc)
    write_report(args.out, doc, summarise)


if __name__ == "__main__":
    main()
