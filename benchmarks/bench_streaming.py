"""Streaming sharded index (`_StreamingCore`): what an append costs as shards pile up,
what a search costs against the number of shards (at a fixed shard size and at a fixed
total corpus) and how much of it the global fusion kernel takes, the peak memory of a
batch of 5,000 queries over 256 shards, and the recall@10 of the streaming index against
one hybrid index (`VorlexIndex`) over the same corpus appended in 1 to 64 batches; and
batch q/s and single-query latency at 16 and 64 shards against one hybrid index over the
same 117,033 documents, on 1 and 2 threads.

Data: the seeded synthetic corpora of tools/make_tuner_models.py (topics of Zipfian
words; a document's vector is its topic mix plus noise; a query is a few words of a
target document and its vector plus noise), at 64 dimensions.

    .venv/bin/python benchmarks/bench_streaming.py                 # everything, ~15 min
    .venv/bin/python benchmarks/bench_streaming.py --only quality --quality-size 20000
    .venv/bin/python benchmarks/bench_streaming.py --only versus    # many shards vs one index, ~10 min
"""

from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from common import (benchmark_parser, fmt, goals_markdown, log, markdown_table, parse_ints,  # noqa: E402
                    result_document, write_report)
from make_tuner_models import CascadeLab, SyntheticCorpora, recall_at, topics_for  # noqa: E402

SEED = 7117
K = 10


def world(size: int = 100_000):
    """The synthetic world, with as many topics as the generator gives a corpus of `size`."""
    return SyntheticCorpora(SEED, topics_for(size))


def corpus(w, n, seed):
    texts, vectors, ids, offsets = w.documents(n, seed)
    return texts, vectors, ids, offsets


def query_set(w, vectors, ids, offsets, n, seed):
    return w.queries(vectors, ids, offsets, n, seed)


class FusionClock:
    """Rebinds the streaming module's fusion kernel to a timed wrapper."""

    def __init__(self):
        from nuvaro_engine.indexes import _shard_flow

        self.module = _shard_flow
        self.kernel = _shard_flow._process_batch
        self.seconds = 0.0
        self.calls = []  # (shards, queries) of each call's blocks

        def timed(*args, **kwargs):
            started = time.perf_counter()
            try:
                return self.kernel(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - started
                self.calls.append(args[0].shape[:2])

        _shard_flow._process_batch = timed

    def reset(self):
        self.seconds, self.calls = 0.0, []


def search_costs(idx, q_texts, q_vectors, clock, singles=60, batch=200) -> dict:
    """Single-query latency (p50, p99) and batch throughput, with the fusion kernel's share."""
    idx.search(q_texts[0], q_vectors[0], k=K)  # warm-up
    times = []
    clock.reset()
    for i in range(singles):
        started = time.perf_counter()
        idx.search(q_texts[i], q_vectors[i], k=K)
        times.append(time.perf_counter() - started)
    single_fusion = clock.seconds / sum(times)
    clock.reset()
    started = time.perf_counter()
    idx.search(list(q_texts[:batch]), q_vectors[:batch], k=K)
    elapsed = time.perf_counter() - started
    return {"p50_ms": 1e3 * float(np.median(times)), "p99_ms": 1e3 * float(np.quantile(times, 0.99)),
            "single_fusion_share": single_fusion, "batch_qps": batch / elapsed,
            "batch_fusion_share": clock.seconds / elapsed, "batch_fusion_calls": len(clock.calls),
            "every_call_fused_all_shards": all(shards == idx.n_shards for shards, _ in clock.calls),
            "queries_fused": int(sum(queries for _, queries in clock.calls))}


# ---------------------------------------------------------------------------
# Appends and search at a fixed shard size


def appends_and_fixed_shard_size(args, clock) -> dict:
    from nuvaro_engine.indexes._shard_flow import _StreamingCore

    w = world()
    idx = _StreamingCore(top_k=K)
    checkpoints = set(args.shard_counts)
    appends, searches = [], []
    first = None
    for s in range(1, max(checkpoints) + 1):
        texts, vectors, ids, offsets = corpus(w, args.shard_size, seed=1000 + s)
        if first is None:
            first = query_set(w, vectors, ids, offsets, 200, seed=99)
        started = time.perf_counter()
        idx.add_batch(texts, vectors)
        appends.append(time.perf_counter() - started)
        if s in checkpoints:
            row = {"shards": s, "documents": idx.size, **search_costs(idx, *first, clock)}
            searches.append(row)
            log(f"fixed shard size: {s} shards, p50 {row['p50_ms']:.2f} ms, {row['batch_qps']:.0f} q/s")
    # What the save pays to join the shards' codes once, against what re-joining them on
    # every append would have cost over the whole build (measured on code-sized arrays).
    rows = args.shard_size
    dim = w.dim
    parts = [np.zeros((rows, dim), np.uint8) for _ in range(max(checkpoints))]
    started = time.perf_counter()
    np.concatenate(parts)
    join_once = time.perf_counter() - started
    started = time.perf_counter()
    grown = parts[0].copy()
    for part in parts[1:]:
        grown = np.concatenate([grown, part])
    join_every_append = time.perf_counter() - started
    append_rows = []
    for s in sorted(checkpoints):
        window = appends[max(0, s - 4):s]
        append_rows.append({"shards": s, "append_ms": 1e3 * float(np.median(window))})
    return {"appends_seconds": appends, "append_rows": append_rows, "searches": searches,
            "join_once_s": join_once, "join_every_append_s": join_every_append}


# ---------------------------------------------------------------------------
# Search at a fixed total corpus


def fixed_total(args, clock) -> list[dict]:
    from nuvaro_engine.indexes._shard_flow import _StreamingCore

    w = world(args.total)
    texts, vectors, ids, offsets = corpus(w, args.total, seed=5)
    queries = query_set(w, vectors, ids, offsets, 200, seed=6)
    rows = []
    for shards in args.shard_counts:
        idx = _StreamingCore(top_k=K)
        bounds = np.linspace(0, args.total, shards + 1).astype(int)
        started = time.perf_counter()
        for lo, hi in zip(bounds[:-1], bounds[1:]):
            idx.add_batch(texts[lo:hi], vectors[lo:hi])
        build = time.perf_counter() - started
        row = {"shards": shards, "documents": idx.size, "build_s": build, **search_costs(idx, *queries, clock)}
        rows.append(row)
        log(f"fixed total: {shards} shards, p50 {row['p50_ms']:.2f} ms, {row['batch_qps']:.0f} q/s")
    return rows


# ---------------------------------------------------------------------------
# Peak memory of one batch (each measurement in a fresh process: the peak only grows)


def memory_worker(shards: int, shard_size: int, queries: int, batch_size: int | None) -> dict:
    from nuvaro_engine.indexes._shard_flow import _StreamingCore

    w = world()
    idx = _StreamingCore(top_k=K)
    first = None
    for s in range(shards):
        texts, vectors, ids, offsets = corpus(w, shard_size, seed=1000 + s + 1)
        if first is None:
            first = (vectors, ids, offsets)
        idx.add_batch(texts, vectors)
    q_texts, q_vectors = query_set(w, *first, queries, seed=99)
    idx.search(q_texts[0], q_vectors[0], k=K)  # warm-up: compiled paths, caches
    # The peak is reset first: building the shards may have used more than the search will.
    Path("/proc/self/clear_refs").write_text("5")
    before = memory_status("VmRSS")
    started = time.perf_counter()
    idx.search(list(q_texts), q_vectors, k=K, batch_size=batch_size)
    return {"queries": queries, "batch_size": batch_size, "seconds": time.perf_counter() - started,
            "rss_before_mib": before, "peak_mib": memory_status("VmHWM")}


def memory_status(field: str) -> float:
    """A memory figure of this process from /proc/self/status, in MiB."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024
    raise KeyError(field)


def memory(args) -> list[dict]:
    import json

    rows = []
    # Unchunked batches (batch_size = the query count) show what a batch costs per query;
    # the 5,000-query batch itself runs only chunked by the memory estimate.
    plans = [(n, n) for n in args.unchunked] + [(5000, None)]
    for queries, batch_size in plans:
        command = [sys.executable, __file__, "--memory-worker", str(args.memory_shards), str(args.shard_size),
                   str(queries), str(batch_size or 0)]
        out = subprocess.run(command, capture_output=True, text=True, check=True).stdout.strip().splitlines()[-1]
        row = json.loads(out)
        row["growth_mib"] = row["peak_mib"] - row["rss_before_mib"]
        rows.append(row)
        log(f"memory: {queries} queries, batch_size {batch_size}: peak growth {row['growth_mib']:.0f} MiB")
    return rows


# ---------------------------------------------------------------------------
# Quality against one hybrid index


def quality(args) -> dict:
    """Recall@10 of the streaming index against one VorlexIndex over the same corpus, and
    of both against the exhaustive cascade (the hybrid with both depths at the corpus
    size, `CascadeLab`'s truth), which neither cascade reaches exactly."""
    from nuvaro_engine import VorlexIndex
    from nuvaro_engine.indexes._shard_flow import _StreamingCore

    w = world(args.quality_size)
    texts, vectors, ids, offsets = corpus(w, args.quality_size, seed=11)
    q_texts, q_vectors = query_set(w, vectors, ids, offsets, args.quality_queries, seed=12)
    exhaustive = CascadeLab(texts, vectors, q_texts, q_vectors, K).truth
    reference = VorlexIndex(top_k=K)
    reference.fit(texts, vectors)
    hybrid = np.full((len(q_texts), K), -1, np.int64)
    for row, hits in enumerate(reference.search(list(q_texts), q_vectors, k=K)):
        hybrid[row, :len(hits)] = [int(hit.id) for hit in hits]
    rows = []
    for batches in args.batches:
        idx = _StreamingCore(top_k=K)
        bounds = np.linspace(0, len(texts), batches + 1).astype(int)
        for lo, hi in zip(bounds[:-1], bounds[1:]):
            idx.add_batch(texts[lo:hi], vectors[lo:hi])
        found, _ = idx.search(list(q_texts), q_vectors, k=K)
        rows.append({"batches": batches, "recall_vs_hybrid": recall_at(found, hybrid, K),
                     "recall_vs_exhaustive": recall_at(found, exhaustive, K), "expected_recall": idx.expected_recall})
        log(f"quality: {batches} batches, recall@10 {rows[-1]['recall_vs_hybrid']:.3f} against the hybrid, "
            f"{rows[-1]['recall_vs_exhaustive']:.3f} against the exhaustive cascade")
    return {"rows": rows, "hybrid_vs_exhaustive": recall_at(hybrid, exhaustive, K),
            "hybrid_expected_recall": reference.expected_recall}


# ---------------------------------------------------------------------------
# Many shards against one hybrid index over the same documents (one worker process per
# thread count: OMP_NUM_THREADS and NUMBA_NUM_THREADS set to it, parallel=True above 1)


def versus_worker(threads: int, size: int, queries: int, shard_counts: list[int], repeats: int) -> dict:
    os.environ["NUMBA_NUM_THREADS"] = str(threads)  # before bm25s imports numba
    from bench_hybrid import synthetic_task
    from nuvaro_engine import VorlexIndex
    from nuvaro_engine.indexes._shard_flow import _StreamingCore

    _, texts, vectors, q_texts, q_vectors, _ = synthetic_task(size, queries)
    texts, q_texts = list(texts), list(q_texts)
    vectors = np.ascontiguousarray(vectors, np.float32)
    q_vectors = np.ascontiguousarray(q_vectors, np.float32)
    parallel = threads > 1
    hybrid = VorlexIndex(top_k=K)
    hybrid.fit(texts, vectors)
    indexes = {0: lambda qt, qv, par: hybrid.search(qt, qv, k=K, parallel=par)}
    for shards in shard_counts:
        idx = _StreamingCore(top_k=K)
        bounds = np.linspace(0, size, shards + 1).astype(int)
        for lo, hi in zip(bounds[:-1], bounds[1:]):
            idx.add_batch(texts[lo:hi], vectors[lo:hi])
        indexes[shards] = lambda qt, qv, par, idx=idx: idx.search(qt, qv, k=K, parallel=par)
    batch, single = {key: [] for key in indexes}, {key: [] for key in indexes}
    serial_batch = {key: [] for key in indexes}
    for search in indexes.values():  # warm-up: compiled paths of both flags
        search(q_texts[:8], q_vectors[:8], parallel)
        search(q_texts[:8], q_vectors[:8], False)
    # The indexes take turns, so a change of the machine's load touches them alike.
    for _ in range(repeats):
        for key, search in indexes.items():
            started = time.perf_counter()
            search(q_texts, q_vectors, parallel)
            batch[key].append(time.perf_counter() - started)
            if parallel:
                started = time.perf_counter()
                search(q_texts, q_vectors, False)
                serial_batch[key].append(time.perf_counter() - started)
            for i in range(20):
                started = time.perf_counter()
                search(q_texts[i], q_vectors[i], parallel)
                single[key].append(time.perf_counter() - started)
    rows = []
    for key in indexes:
        row = {"shards": key, "threads": threads, "batch_qps": queries / float(np.median(batch[key])),
               "p50_ms": 1e3 * float(np.median(single[key]))}
        if parallel:
            row["same_process_serial_qps"] = queries / float(np.median(serial_batch[key]))
        rows.append(row)
    return {"threads": threads, "documents": size, "queries": queries, "rows": rows,
            "load_after": os.getloadavg()[0]}


def versus_one_index(args) -> list[dict]:
    import json

    from common import thread_env

    runs = []
    for threads in args.versus_threads:
        command = [sys.executable, __file__, "--versus-worker", str(threads), str(args.versus_size),
                   str(args.versus_queries), ",".join(map(str, args.versus_shards)), str(args.versus_repeats)]
        load_before = os.getloadavg()[0]
        env = dict(thread_env(threads), NUMBA_NUM_THREADS=str(threads))
        out = subprocess.run(command, capture_output=True, text=True, check=True, env=env).stdout
        run = json.loads(out.strip().splitlines()[-1])
        run["load_before"] = load_before
        runs.append(run)
        for row in run["rows"]:
            log(f"versus: {threads} thread(s), {row['shards'] or 'one index'}: {row['batch_qps']:.0f} q/s, "
                f"p50 {row['p50_ms']:.2f} ms")
    return runs


# ---------------------------------------------------------------------------
# Report


def summarise(doc: dict) -> tuple[str, list[str]]:
    md, goals = [], []
    m = doc["machine"]
    md.append(f"Machine: {m.get('cpu_model')}, {m.get('usable_cpus')} CPUs usable, {m.get('mem_total_gib')} GiB RAM; "
              f"Python {m.get('python')}, NumPy {m.get('numpy')}. Run {m.get('date')}; "
              f"package built from {m.get('source', '?')}.")
    md.append("")
    if "appends" in doc:
        a = doc["appends"]
        md.append(f"#### Append time against shard count ({doc['settings']['shard_size']} documents a batch)")
        md.append("")
        md.append(markdown_table(["shards after the append", "append ms (median of the last 4)"],
                                 [[r["shards"], r["append_ms"]] for r in a["append_rows"]]))
        first, last = a["append_rows"][0]["append_ms"], a["append_rows"][-1]["append_ms"]
        md.append("")
        md.append(f"Joining every shard's codes once at save: {a['join_once_s'] * 1e3:.1f} ms; re-joining them on "
                  f"every append (the whole build) would have cost {a['join_every_append_s'] * 1e3:.0f} ms.")
        md.append("")
        goals.append(("met" if last <= 1.5 * first else "MISSED") +
                     f": an append costs its own batch (first {first:.1f} ms, at "
                     f"{a['append_rows'][-1]['shards']} shards {last:.1f} ms)")
        md.append(f"#### Search against shard count, {doc['settings']['shard_size']} documents a shard "
                  f"(k={K}, 1 thread)")
        md.append("")
        md.append(search_table(a["searches"]))
        md.append("")
    if "fixed_total" in doc:
        md.append(f"#### Search against shard count, {doc['settings']['total']} documents in all (k={K}, 1 thread)")
        md.append("")
        md.append(search_table(doc["fixed_total"], build=True))
        md.append("")
        rows = doc["fixed_total"] + doc.get("appends", {}).get("searches", [])
        whole = all(r["every_call_fused_all_shards"] and r["queries_fused"] == 200 for r in rows)
        calls = [r["batch_fusion_calls"] for r in doc["fixed_total"]]
        goals.append(("met" if whole else "MISSED") + ": one fusion call per chunk, each over all shards (calls "
                     f"per 200-query batch at 1 … 256 shards: {calls}; more than one where the memory estimate "
                     "cuts the batch)")
    if "memory" in doc:
        md.append(f"#### Peak memory of one batch over {doc['settings']['memory_shards']} shards of "
                  f"{doc['settings']['shard_size']} documents")
        md.append("")
        rows = doc["memory"]
        md.append(markdown_table(["queries", "batch_size", "seconds", "peak RSS growth MiB", "MiB a query"],
                                 [[r["queries"], r["batch_size"] or "auto", r["seconds"], r["growth_mib"],
                                   r["growth_mib"] / r["queries"]] for r in rows]))
        unchunked = [r for r in rows if r["batch_size"]]
        if unchunked:
            per_query = max(r["growth_mib"] / r["queries"] for r in unchunked)
            md.append("")
            md.append(f"Unchunked, 5,000 queries would take about {per_query * 5000 / 1024:.1f} GiB "
                      f"({per_query:.2f} MiB a query, the largest of the unchunked rows).")
        md.append("")
        auto = rows[-1]
        goals.append(("met" if auto["growth_mib"] < 2048 else "MISSED") +
                     f": a 5,000-query batch over {doc['settings']['memory_shards']} shards stays bounded "
                     f"({auto['growth_mib']:.0f} MiB peak growth)")
    if "quality" in doc:
        q = doc["quality"]
        md.append(f"#### Recall@10 against one VorlexIndex over the same {doc['settings']['quality_size']} "
                  f"documents ({doc['settings']['quality_queries']} queries)")
        md.append("")
        md.append(markdown_table(
            ["batches (shards)", "recall@10 vs VorlexIndex", "recall@10 vs exhaustive cascade", "expected_recall"],
            [[r["batches"], r["recall_vs_hybrid"], r["recall_vs_exhaustive"], r["expected_recall"]]
             for r in q["rows"]]))
        md.append("")
        md.append(f"The VorlexIndex itself: recall@10 {q['hybrid_vs_exhaustive']:.3f} against the exhaustive cascade "
                  f"(its expected_recall {fmt(q['hybrid_expected_recall'])}).")
        md.append("")
        worst = min(r["recall_vs_hybrid"] for r in q["rows"])
        goals.append(("met" if worst >= 0.9 else "MISSED") + f": recall@10 ≥ 0.9 against one VorlexIndex at every "
                     f"batch count (lowest {worst:.3f})")
    if "versus" in doc:
        runs = {run["threads"]: run for run in doc["versus"]}
        first = next(iter(runs.values()))
        md.append(f"#### Many shards against one hybrid index ({first['documents']:,} synthetic documents, "
                  f"batches of {first['queries']} queries, k={K})")
        md.append("")
        md.append("One worker process per thread count (OMP_NUM_THREADS and NUMBA_NUM_THREADS set to it; "
                  "`parallel=True` above one thread); the indexes take turns, median of the repeats. "
                  "\"× one index\" divides by the one hybrid index's figure at the same thread count.")
        md.append("")
        table = []
        for threads, run in runs.items():
            one = next(r for r in run["rows"] if r["shards"] == 0)
            for r in run["rows"]:
                table.append([threads, r["shards"] or "one VorlexIndex", r["batch_qps"],
                              r["batch_qps"] / one["batch_qps"], r["p50_ms"], r["p50_ms"] / one["p50_ms"],
                              r.get("same_process_serial_qps", "–"), f"{run['load_before']:.1f} / {run['load_after']:.1f}"])
        md.append(markdown_table(["threads", "shards", "batch q/s", "× one index (q/s)", "1-query p50 ms",
                                  "× one index (p50)", "same process, parallel=False q/s", "load before / after"],
                                 table))
        md.append("")
        if 1 in runs and 2 in runs:
            def at(threads, shards):
                return next(r for r in runs[threads]["rows"] if r["shards"] == shards)
            most = max(r["shards"] for r in runs[1]["rows"])
            ratio = at(1, most)["batch_qps"] / at(1, 0)["batch_qps"]
            scaling = at(2, most)["batch_qps"] / at(1, most)["batch_qps"]
            goals.append(("met" if ratio >= 0.1 else "MISSED") + f": at {most} shards, batch q/s on 1 thread is "
                         f"{ratio:.3f}× one index's (goal ≥ 0.1×)")
            goals.append(("met" if scaling >= 1.7 else "MISSED") + f": at {most} shards, 2 threads give "
                         f"{scaling:.2f}× the 1-thread batch q/s (goal ≥ 1.7×)")
    md.extend(goals_markdown(goals, "#### Goals"))
    return "\n".join(md), goals


def search_table(rows, build=False) -> str:
    headers = ["shards", "documents"] + (["build s"] if build else []) + [
        "1-query p50 ms", "1-query p99 ms", "fusion share (single)", "batch-200 q/s", "fusion share (batch)"]
    return markdown_table(headers, [[r["shards"], r["documents"]] + ([r["build_s"]] if build else []) +
                                    [r["p50_ms"], r["p99_ms"], r["single_fusion_share"], r["batch_qps"],
                                     r["batch_fusion_share"]] for r in rows])


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--versus-worker":
        import json

        threads, size, queries, shards, repeats = sys.argv[2:7]
        print(json.dumps(versus_worker(int(threads), int(size), int(queries), parse_ints(shards), int(repeats))))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--memory-worker":
        import json

        shards, shard_size, queries, batch_size = (int(x) for x in sys.argv[2:6])
        print(json.dumps(memory_worker(shards, shard_size, queries, batch_size or None)))
        return
    ap = benchmark_parser(__doc__, "streaming.json")
    ap.add_argument("--only", type=lambda s: s.split(","), default=["appends", "fixed_total", "memory", "quality", "versus"])
    ap.add_argument("--shard-counts", type=parse_ints, default=[1, 2, 4, 16, 64, 256])
    ap.add_argument("--shard-size", type=int, default=500)
    ap.add_argument("--total", type=int, default=64000)
    ap.add_argument("--memory-shards", type=int, default=256)
    ap.add_argument("--unchunked", type=parse_ints, default=[100, 200])
    ap.add_argument("--quality-size", type=int, default=30000)
    ap.add_argument("--quality-queries", type=int, default=500)
    ap.add_argument("--batches", type=parse_ints, default=[1, 2, 4, 8, 16, 32, 64])
    ap.add_argument("--versus-threads", type=parse_ints, default=[1, 2])
    ap.add_argument("--versus-size", type=int, default=117_033)
    ap.add_argument("--versus-queries", type=int, default=1000)
    ap.add_argument("--versus-shards", type=parse_ints, default=[16, 64])
    ap.add_argument("--versus-repeats", type=int, default=5)
    ap.add_argument("--keep-other-sections", action="store_true",
                    help="with --only, keep the other sections of an earlier run's JSON in the report")
    args = ap.parse_args()
    started = time.perf_counter()
    doc = result_document("streaming", args, ["numpy", "bm25s", "nuvaro_engine"])
    if args.keep_other_sections and args.out.exists():
        import json

        earlier = json.loads(args.out.read_text())
        for section in ("appends", "fixed_total", "memory", "quality", "versus"):
            if section not in args.only and section in earlier:
                doc[section] = earlier[section]
    clock = FusionClock()
    if "appends" in args.only:
        doc["appends"] = appends_and_fixed_shard_size(args, clock)
    if "fixed_total" in args.only:
        doc["fixed_total"] = fixed_total(args, clock)
    if "memory" in args.only:
        doc["memory"] = memory(args)
    if "quality" in args.only:
        doc["quality"] = quality(args)
    if "versus" in args.only:
        doc["versus"] = versus_one_index(args)
    doc["wall_seconds"] = time.perf_counter() - started
    write_report(args.out, doc, summarise)


if __name__ == "__main__":
    main()
