"""The term-overlap text index (`_HashMatchCore`) against tantivy and a plain
Python oracle: build time and peak RSS (serial and parallel), batch QPS and
single-query latency at each thread count, add/update/delete time against
index size, and `memory_bytes` against the measured RSS growth.

    python benchmarks/bench_term_overlap.py                    # zipf-100k, zipf-1m, wordnet; 1 and 2 threads
    python benchmarks/bench_term_overlap.py --corpora zipf-100k --threads 1
    python benchmarks/bench_term_overlap.py --update-readme    # paste the tables into benchmarks/README.md
    python benchmarks/bench_term_overlap.py --report-only --update-readme   # re-render from the last JSON

Every result of our index (each query, each thread count) is checked against
the oracle: score = number of distinct query terms the document holds, ties
by position. Both sides index the same tokens: no stop words, and queries go
to tantivy as a boolean OR of the oracle's query terms (top-k by its BM25).
"""

from __future__ import annotations

import ctypes
import gc
import json
import sys
import time
from collections import defaultdict
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import (BENCH_DIR, benchmark_parser, call_times, goals_markdown, log, machine_summary,  # noqa: E402
                    markdown_table, replace_readme_block, result_document, run_workers, serve_as_worker,
                    write_report)
from datasets import word_queries, wordnet_glosses, zipf_texts  # noqa: E402

K = 10
CORPORA = ("zipf-100k", "zipf-1m", "wordnet")
README = BENCH_DIR / "README.md"
START, END = "<!-- term-overlap:start -->", "<!-- term-overlap:end -->"


def load_corpus(name: str) -> list[str]:
    if name == "zipf-100k":
        return zipf_texts(100_000, 0)[0]
    if name == "zipf-1m":
        return zipf_texts(1_000_000, 0)[0]
    return wordnet_glosses()


# ---------------------------------------------------------------------------
# The oracle: plain Python tokenising and an inverted index


# The tests' reference tokens, so that both check the index against one oracle.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "indexes"))
from term_overlap_oracle import oracle_terms  # noqa: E402


class Oracle:
    def __init__(self, corpus: list[str]):
        lists = defaultdict(list)
        for position, text in enumerate(corpus):
            for term in oracle_terms(text):
                lists[term].append(position)
        self.postings = {term: np.asarray(positions, dtype=np.int64) for term, positions in lists.items()}
        self.n = len(corpus)

    def search(self, query: str, k: int) -> tuple[list[int], list[float]]:
        arrays = [self.postings[t] for t in oracle_terms(query) if t in self.postings]
        if not arrays:
            return [], []
        counts = np.bincount(np.concatenate(arrays), minlength=self.n)
        touched = np.flatnonzero(counts)
        order = np.lexsort((touched, -counts[touched]))[:k]
        best = touched[order]
        return best.tolist(), counts[best].astype(np.float64).tolist()


# ---------------------------------------------------------------------------
# Memory


def _status(field: str) -> int:
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak_rss() -> None:
    """Starts a new peak-RSS window (VmHWM) for this process."""
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")


def release_free_memory() -> None:
    """Hands the allocator's free pages back to the system, so that memory freed by
    an earlier build does not hide the next one's growth."""
    ctypes.CDLL("libc.so.6").malloc_trim(0)


def measured(fn):
    """(result, seconds, peak RSS growth, retained RSS growth) of one call."""
    gc.collect()
    release_free_memory()
    reset_peak_rss()
    before = _status("VmRSS")
    t0 = time.perf_counter()
    result = fn()
    seconds = time.perf_counter() - t0
    peak = _status("VmHWM") - before
    gc.collect()
    release_free_memory()
    retained = _status("VmRSS") - before
    return result, seconds, peak, retained


# ---------------------------------------------------------------------------
# Systems


def tantivy_build(corpus: list[str], threads: int, tokenizer: str = "default"):
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field("body", stored=False, tokenizer_name=tokenizer)
    schema = builder.build()
    index = tantivy.Index(schema)
    writer = index.writer(heap_size=200_000_000, num_threads=threads)
    for text in corpus:
        writer.add_document(tantivy.Document(body=text))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    return schema, index


def tantivy_query(schema, terms: list[str]):
    import tantivy

    return tantivy.Query.boolean_query(
        [(tantivy.Occur.Should, tantivy.Query.term_query(schema, "body", term)) for term in terms])


# ---------------------------------------------------------------------------
# Worker: one thread count


def percentile_ms(samples, q) -> float:
    return float(np.percentile(samples, q) * 1e3)


def build_figures(corpus, n, threads, with_tantivy):
    from nuvaro_engine.indexes._term_overlap import _HashMatchCore

    part = corpus[:n]
    repeats = 5 if n < 10_000 else 1
    row = {"n": n}
    for mode, parallel in (("serial", False), ("parallel", True)):
        seconds, peaks = [], []
        for _ in range(repeats):
            index = _HashMatchCore(None)
            _, s, peak, retained = measured(lambda: index.fit(part, parallel=parallel))
            seconds.append(s)
            peaks.append(peak)
            if mode == "parallel":
                row["memory_bytes"] = sum(index.memory_bytes.values())
                row["retained_rss"] = retained
            del index
        row[f"{mode}_s"] = float(np.median(seconds))
        row[f"{mode}_peak_rss"] = int(np.median(peaks))
    if with_tantivy:
        (_, s, peak, _) = measured(lambda: tantivy_build(part, 1))
        row["tantivy_s"], row["tantivy_peak_rss"] = s, peak
    return row


def search_figures(corpus, queries, threads, with_tantivy):
    from nuvaro_engine.indexes._term_overlap import _HashMatchCore

    index = _HashMatchCore(None)
    index.fit(corpus, parallel=True)
    parallel = threads > 1
    ids, scores = index.search_raw(queries, K, parallel=parallel)
    out = {"ids": ids.tolist(), "scores": scores.tolist()}
    out["batch_qps"] = len(queries) / float(np.median(call_times(
        lambda: index.search_raw(queries, K, parallel=parallel), min_calls=3, min_seconds=2.0)))
    out["search_qps"] = len(queries) / float(np.median(call_times(
        lambda: index.search(queries, K, parallel=parallel), min_calls=3, min_seconds=2.0)))
    singles, mismatched = [], 0
    for q, query in enumerate(queries[:300]):
        t0 = time.perf_counter()
        one_ids, _ = index.search_raw([query], K, parallel=parallel)
        singles.append(time.perf_counter() - t0)
        mismatched += one_ids[0].tolist() != out["ids"][q]
    out["single_p50_ms"], out["single_p99_ms"] = percentile_ms(singles, 50), percentile_ms(singles, 99)
    out["single_mismatches"] = mismatched
    if with_tantivy:
        schema, tindex = tantivy_build(corpus, 1)
        searcher = tindex.searcher()
        compiled = [tantivy_query(schema, oracle_terms(q)) for q in queries]

        def run_all():
            for query in compiled:
                searcher.search(query, K)

        out["tantivy_batch_qps"] = len(queries) / float(np.median(call_times(run_all, min_calls=3, min_seconds=2.0)))
        singles = []
        for query in queries[:300]:
            t0 = time.perf_counter()
            searcher.search(tantivy_query(schema, oracle_terms(query)), K)
            singles.append(time.perf_counter() - t0)
        out["tantivy_p50_ms"], out["tantivy_p99_ms"] = percentile_ms(singles, 50), percentile_ms(singles, 99)
    return out


def edit_figures(corpus, queries, rounds=5):
    """Milliseconds of small edits on an index of the whole corpus built by `add`
    (median of `rounds` calls each: add 100 new documents, update 10 random ids,
    delete 10 random ids), then batch q/s with those edits pending against the
    same documents saved and loaded back (a merged index), and again with a larger
    pending share (`pending_share` of the index updated in batches of 100)."""
    import tempfile

    from nuvaro_engine.indexes._term_overlap import _HashMatchCore

    rng = np.random.default_rng(7)
    n = len(corpus)
    index = _HashMatchCore(None)
    index.add([f"d{i}" for i in range(n)], corpus, parallel=True)
    live = [f"d{i}" for i in range(n)]
    times = {"add_ms": [], "update_ms": [], "delete_ms": []}
    fresh = 0
    for _ in range(rounds):
        texts = [corpus[int(i)] for i in rng.integers(0, n, size=100)]
        new_ids = [f"n{fresh + j}" for j in range(100)]
        fresh += 100
        times["add_ms"].append(call_times(lambda: index.add(new_ids, texts), max_calls=1)[0] * 1e3)
        live.extend(new_ids)
        targets = [live[int(i)] for i in rng.choice(len(live), size=10, replace=False)]
        texts = [corpus[int(i)] for i in rng.integers(0, n, size=10)]
        times["update_ms"].append(call_times(lambda: index.update(targets, texts), max_calls=1)[0] * 1e3)
        doomed = set(live[int(i)] for i in rng.choice(len(live), size=10, replace=False))
        times["delete_ms"].append(call_times(lambda: index.delete(sorted(doomed)), max_calls=1)[0] * 1e3)
        live = [i for i in live if i not in doomed]
    out = {key: float(np.median(values)) for key, values in times.items()}
    out["n"] = n

    def qps_pair(label):
        with tempfile.TemporaryDirectory() as tmp:
            t0 = time.perf_counter()
            index.save(tmp)
            out[f"save_{label}_s"] = time.perf_counter() - t0
            merged = _HashMatchCore.load(tmp)
        pending_rows, merged_rows = index.search_raw(queries, K, parallel=False), merged.search_raw(queries, K, parallel=False)
        same = all(np.array_equal(a, b) for a, b in zip(pending_rows, merged_rows))
        # Alternating calls, so that the shared machine's load falls on both alike.
        pending_t, merged_t = [], []
        for _ in range(5):
            pending_t.append(call_times(lambda: index.search_raw(queries, K, parallel=False), max_calls=1)[0])
            merged_t.append(call_times(lambda: merged.search_raw(queries, K, parallel=False), max_calls=1)[0])
        out[f"{label}_pending_qps"] = len(queries) / float(np.median(pending_t))
        out[f"{label}_merged_qps"] = len(queries) / float(np.median(merged_t))
        out[f"{label}_same"] = bool(same)

    qps_pair("small")
    # Just under the point where the index merges (pending rows past a sixteenth of the
    # main rows, an updated row counting twice: its new text and its retired one), so the
    # searches read the largest delta they can meet.
    share = 0.03
    out["pending_share"] = share
    rows = int(share * n)
    for start in range(0, rows, 100):
        targets = [live[int(i)] for i in rng.choice(len(live), size=100, replace=False)]
        index.update(targets, [corpus[int(i)] for i in rng.integers(0, n, size=100)])
    qps_pair("large")
    del index
    gc.collect()
    return out


PEAK_SCRIPT = """
import gc, json, sys, time
sys.path.insert(0, {bench!r})
from bench_term_overlap import load_corpus, measured, tantivy_build
corpus = load_corpus({corpus!r})
gc.collect()
if {system!r} == "ours":
    from nuvaro_engine.indexes._term_overlap import _HashMatchCore
    index = _HashMatchCore(None)
    _, seconds, peak, retained = measured(lambda: index.fit(corpus, parallel=False))
else:
    _, seconds, peak, retained = measured(lambda: tantivy_build(corpus, 1))
print(json.dumps({{"seconds": seconds, "peak": peak, "retained": retained}}))
"""


def peak_figures(corpus_name: str) -> dict:
    """Peak RSS growth of one build of the whole corpus, each system in a fresh
    process (so neither inherits the other's freed pages): ours `fit`, serial,
    and tantivy with one writer thread."""
    import subprocess

    out = {}
    for system in ("ours", "tantivy"):
        code = PEAK_SCRIPT.format(bench=str(BENCH_DIR), corpus=corpus_name, system=system)
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        out[system] = json.loads(proc.stdout.strip().splitlines()[-1])
    return out


def worker(args) -> dict:
    threads = args.worker_threads
    out = {"threads": threads, "corpora": []}
    for name in args.corpora:
        corpus = load_corpus(name)
        queries = word_queries(corpus, args.queries)
        log(f"[{threads}T] {name}: {len(corpus)} documents")
        entry = {"corpus": name, "n_docs": len(corpus)}
        sizes = [n for n in (1999, 2000, 100_000) if n < len(corpus)] + [len(corpus)]
        entry["builds"] = [build_figures(corpus, n, threads, threads == 1) for n in sizes]
        entry["search"] = search_figures(corpus, queries, threads, threads == 1)
        if threads == 1:
            entry["edits"] = edit_figures(corpus, queries)
            entry["peaks"] = peak_figures(name)
        out["corpora"].append(entry)
    return out


# ---------------------------------------------------------------------------
# Parent: oracle check and report


def check_against_oracle(doc: dict, args) -> None:
    for name in args.corpora:
        corpus = load_corpus(name)
        queries = word_queries(corpus, args.queries)
        t0 = time.perf_counter()
        oracle = Oracle(corpus)
        expected = [oracle.search(q, K) for q in queries]
        log(f"oracle for {name} in {time.perf_counter() - t0:.0f}s")
        for w in doc["workers"]:
            for entry in w["corpora"]:
                if entry["corpus"] != name:
                    continue
                search = entry["search"]
                bad = 0
                for q, (ids, scores) in enumerate(expected):
                    pad = K - len(ids)
                    bad += search["ids"][q] != ids + [-1] * pad or search["scores"][q] != scores + [0.0] * pad
                search["oracle_mismatches"] = bad + search["single_mismatches"]
                del search["ids"], search["scores"]


def mib(value) -> float:
    return value / 2**20


def summarise(doc: dict):
    md, goals = [], []
    md.append("#### Build (seconds; peak RSS growth in MiB)")
    rows = []
    build_ratio, speedups = [], []
    for w in doc["workers"]:
        for entry in w["corpora"]:
            for b in entry["builds"]:
                row = [entry["corpus"], b["n"], w["threads"], b["serial_s"], b["parallel_s"],
                       b["n"] / b["serial_s"], mib(b["serial_peak_rss"]), mib(b["parallel_peak_rss"]),
                       b.get("tantivy_s"), mib(b["tantivy_peak_rss"]) if "tantivy_peak_rss" in b else None]
                ratio = b["tantivy_s"] / b["serial_s"] if "tantivy_s" in b else None
                row.append(ratio)
                rows.append(row)
                if ratio is not None and b["n"] >= 100_000:
                    build_ratio.append((entry["corpus"], b["n"], ratio))
    md.append(markdown_table(["corpus", "n", "threads", "ours serial s", "ours parallel s", "ours serial docs/s",
                              "ours serial peak MiB", "ours parallel peak MiB", "tantivy 1T s", "tantivy peak MiB",
                              "tantivy s ÷ ours serial s"], rows))
    md.append("")
    md.append(f"#### Search, k={K} ({doc['settings']['queries']} queries; batch = one call over all of them)")
    rows, by = [], {}
    for w in doc["workers"]:
        for entry in w["corpora"]:
            s = entry["search"]
            by[(entry["corpus"], w["threads"])] = s
            rows.append([entry["corpus"], w["threads"], s["batch_qps"], s["search_qps"], s["single_p50_ms"],
                         s["single_p99_ms"], s.get("tantivy_batch_qps"), s.get("tantivy_p50_ms"),
                         s.get("tantivy_p99_ms"), s.get("oracle_mismatches")])
    md.append(markdown_table(["corpus", "threads", "ours search_raw q/s", "ours search q/s", "ours 1-query p50 ms",
                              "ours 1-query p99 ms", "tantivy 1T q/s", "tantivy p50 ms", "tantivy p99 ms",
                              "rows differing from oracle"], rows))
    md.append("")
    edits = [(entry["corpus"], entry["edits"]) for w in doc["workers"] for entry in w["corpora"] if "edits" in entry]
    if edits:
        md.append("#### Small edits on the whole corpus (ms, median of 5, one thread) and search with edits pending")
        md.append(markdown_table(
            ["corpus", "n", "add 100 ms", "update 10 ms", "delete 10 ms", "q/s, those edits pending", "q/s merged",
             "ratio", f"q/s, {edits[0][1]['pending_share']:.0%} of rows pending", "q/s merged", "ratio",
             "same rows", "save s (pending)"],
            [[c, e["n"], e["add_ms"], e["update_ms"], e["delete_ms"], e["small_pending_qps"], e["small_merged_qps"],
              e["small_pending_qps"] / e["small_merged_qps"], e["large_pending_qps"], e["large_merged_qps"],
              e["large_pending_qps"] / e["large_merged_qps"], e["small_same"] and e["large_same"],
              e["save_large_s"]] for c, e in edits]))
        md.append("")
    peaks = [(entry["corpus"], entry["n_docs"], entry["peaks"]) for w in doc["workers"] for entry in w["corpora"]
             if "peaks" in entry]
    if peaks:
        md.append("#### Peak RSS growth of one build of the whole corpus, each in a fresh process (MiB)")
        md.append(markdown_table(
            ["corpus", "n", "ours fit (serial) peak", "ours retained", "tantivy 1T peak", "ours ÷ tantivy"],
            [[c, n, mib(p["ours"]["peak"]), mib(p["ours"]["retained"]), mib(p["tantivy"]["peak"]),
              p["ours"]["peak"] / p["tantivy"]["peak"]] for c, n, p in peaks]))
        md.append("")
    rows = []
    for w in doc["workers"]:
        if w["threads"] != 1:
            continue
        for entry in w["corpora"]:
            for b in entry["builds"]:
                if b["n"] >= 100_000:
                    rows.append([entry["corpus"], b["n"], mib(b["memory_bytes"]), mib(b["retained_rss"]),
                                 b["memory_bytes"] / max(b["retained_rss"], 1)])
    md.append("#### memory_bytes against RSS growth after a build (MiB)")
    md.append(markdown_table(["corpus", "n", "sum of memory_bytes", "RSS growth (index + id strings)",
                              "ratio"], rows))
    md.append("")

    mismatches = sum(s.get("oracle_mismatches", 0) for s in by.values())
    goals.append(f"{'met' if mismatches == 0 else 'MISSED'}: every result equals the oracle's "
                 f"({mismatches} differing rows over all corpora and thread counts)")
    if build_ratio:
        worst = min(r for _, _, r in build_ratio)
        goals.append(f"{'met' if worst >= 2 else 'MISSED'}: build throughput ≥ 2× tantivy's on one thread — "
                     + ", ".join(f"{c} n={n}: {r:.2f}×" for c, n, r in build_ratio))
    qps = [(c, s["batch_qps"] / s["tantivy_batch_qps"]) for (c, t), s in by.items() if t == 1 and "tantivy_batch_qps" in s]
    if qps:
        goals.append(f"{'met' if min(r for _, r in qps) >= 1 else 'MISSED'}: batch QPS ≥ tantivy's on one thread — "
                     + ", ".join(f"{c}: {r:.2f}×" for c, r in qps))
    scale = [(c, by[(c, 2)]["batch_qps"] / s["batch_qps"]) for (c, t), s in by.items() if t == 1 and (c, 2) in by]
    if scale:
        goals.append(f"{'met' if min(r for _, r in scale) >= 1.8 else 'MISSED'}: 1→2 threads ≥ 1.8× on batches — "
                     + ", ".join(f"{c}: {r:.2f}×" for c, r in scale))
    for c, e in edits:
        if e["n"] < 1_000_000:
            continue
        worst = max(e["add_ms"], e["update_ms"], e["delete_ms"])
        goals.append(f"{'met' if worst <= 20 else 'MISSED'}: at {c}, add 100 / update 10 / delete 10 each ≤ 20 ms — "
                     f"{e['add_ms']:.1f} / {e['update_ms']:.1f} / {e['delete_ms']:.1f} ms")
        ratio = min(e["small_pending_qps"] / e["small_merged_qps"], e["large_pending_qps"] / e["large_merged_qps"])
        goals.append(f"{'met' if ratio >= 0.9 else 'MISSED'}: at {c}, search q/s with edits pending ≥ 0.9× merged — "
                     f"worst {ratio:.2f}×")
    for c, n, p in peaks:
        if n < 1_000_000:
            continue
        ratio = p["ours"]["peak"] / p["tantivy"]["peak"]
        goals.append(f"{'met' if ratio <= 1.2 else 'MISSED'}: at {c}, build peak ≤ 1.2× tantivy's — "
                     f"{mib(p['ours']['peak']):.0f} vs {mib(p['tantivy']['peak']):.0f} MiB ({ratio:.2f}×)")
    md.extend(goals_markdown(goals, "#### Goals"))
    return "\n".join(md), goals


def update_readme(doc: dict) -> None:
    versions = ", ".join(f"{k} {v}" for k, v in doc["versions"].items() if v)
    body = (f"{machine_summary(doc['machine'])} Versions: {versions}. Wall time {doc['wall_seconds'] / 60:.1f} min."
            f"\n\n{doc['markdown']}")
    if not replace_readme_block(README, START, END, body):
        log(f"{README} has no {START} / {END} markers; not updated")


def main() -> None:
    ap = benchmark_parser(__doc__, "term_overlap.json")
    ap.add_argument("--corpora", type=lambda s: [c for c in s.split(",") if c], default=list(CORPORA))
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--update-readme", action="store_true")
    ap.add_argument("--report-only", action="store_true", help="re-render the tables of an earlier --out file")
    args = ap.parse_args()
    if serve_as_worker(args, worker):
        return
    if args.report_only:
        doc = json.loads(args.out.read_text())
        doc["markdown"], doc["goals"] = summarise(doc)
        print(doc["markdown"])
        if args.update_readme:
            update_readme(doc)
        return
    t0 = time.perf_counter()
    workers = run_workers(__file__, args)
    doc = result_document("term_overlap", args, ["nuvaro_engine", "tantivy", "numpy"], workers=workers)
    check_against_oracle(doc, args)
    doc["wall_seconds"] = time.perf_counter() - t0
    write_report(args.out, doc, summarise)
    if args.update_readme:
        update_readme(doc)


if __name__ == "__main__":
    main()
