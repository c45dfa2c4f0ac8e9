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
import re
import sys
import time
from collections import defaultdict
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import (BENCH_DIR, benchmark_parser, call_times, goals_markdown, log, machine_summary,  # noqa: E402
                    markdown_table, replace_readme_block, result_document, run_workers, serve_as_worker,
                    write_report)
from datasets import word_queries, wordnet_glosses, zipf_corpus  # noqa: E402

K = 10
CORPORA = ("zipf-100k", "zipf-1m", "wordnet")
README = BENCH_DIR / "README.md"
START, END = "<!-- term-overlap:start -->", "<!-- term-overlap:end -->"


def load_corpus(name: str) -> list[str]:
    if name == "zipf-100k":
        return zipf_corpus(100_000)
    if name == "zipf-1m":
        return zipf_corpus(1_000_000)
    return wordnet_glosses()


# ---------------------------------------------------------------------------
# The oracle: plain Python tokenising and an inverted index


WORD = re.compile(r"\w+")


def oracle_terms(text: str) -> list[str]:
    """Distinct terms in first-occurrence order: runs of word characters,
    lower-cased one code point at a time, a dotted capital I ending its token."""
    if text.isascii():
        return list(dict.fromkeys(WORD.findall(text.lower())))
    tokens = []
    for run in WORD.findall(text):
        token = ""
        for ch in run:
            if ch == "\u0130":
                tokens.append(token + "i")
                token = ""
                continue
            low = ch.lower()
            token += low if len(low) == 1 else ch
        if token:
            tokens.append(token)
    return list(dict.fromkeys(tokens))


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


def change_figures(corpus, sizes, batch=1000):
    """Seconds of one add / update / delete of `batch` documents, per index size."""
    from nuvaro_engine.indexes._term_overlap import _HashMatchCore

    rng = np.random.default_rng(7)
    rows = []
    for size in sizes:
        index = _HashMatchCore(None)
        index.add([f"d{i}" for i in range(size)], corpus[:size], parallel=True)
        fresh = [corpus[i % len(corpus)] for i in range(size, size + batch)]
        t_add = call_times(lambda: index.add([f"n{i}" for i in range(batch)], fresh), max_calls=1)[0]
        targets = [f"d{i}" for i in rng.choice(size, size=batch, replace=False)]
        t_update = call_times(lambda: index.update(targets, fresh), max_calls=1)[0]
        t_delete = call_times(lambda: index.delete(targets), max_calls=1)[0]
        rows.append({"size": size, "add_s": t_add, "update_s": t_update, "delete_s": t_delete})
        del index
        gc.collect()
    return rows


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
            entry["changes"] = change_figures(corpus, [s for s in (10_000, 100_000, 1_000_000) if s <= len(corpus)])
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
    rows = []
    for w in doc["workers"]:
        for entry in w["corpora"]:
            for c in entry.get("changes", []):
                rows.append([entry["corpus"], c["size"], c["add_s"] * 1e3, c["update_s"] * 1e3, c["delete_s"] * 1e3])
    if rows:
        md.append("#### Changes of 1000 documents against index size (ms, one thread)")
        md.append(markdown_table(["corpus", "index size", "add ms", "update ms", "delete ms"], rows))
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
