"""Keyword text index (`_TextCore`) against tantivy and a plain Python inverted index.

Datasets: seeded Zipfian corpora (documents of 50 words, queries of 2 to 6 words,
one Zipf law, exponent 1.1, over 200,000 pseudo-words) and the WordNet 3.0 glosses
(1000 held out as queries). Per dataset and thread count: build time and peak RSS
growth, batch QPS (all queries in one call), single-query latency p50/p99, and the
time of add / update / delete at the index's size. For our index, batch QPS is also
measured with those edits still pending beside the main postings, and again on the
same documents saved and reopened (every edit folded in). Each system and setting
runs in a worker process of its own.

All three index the same tokens: the reference pipeline (lower-case, \\w+, English
stop words out, Snowball English stems) feeds tantivy pre-stemmed text through its
whitespace tokenizer (record option "basic", one OR of term queries per query, top-k
without counting) and the Python index, which is also the correctness oracle (a
document scores one per query stem, repeats included, that it holds; ties by
position): every query it answers is compared with ours, ids and scores.

    python benchmarks/bench_keyword_index.py                       # zipf 100k and 1M, WordNet; 1 and 2 threads
    python benchmarks/bench_keyword_index.py --zipf-sizes 100000 --datasets zipf --threads 1
"""

from __future__ import annotations

import argparse
import gc
import heapq
import re
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import (benchmark_parser, call_times, goals_markdown, log, markdown_table, parse_ints,  # noqa: E402
                    result_document, run_worker, serve_as_worker, write_report)
from datasets import wordnet_texts, zipf_texts  # noqa: E402

TOKEN = re.compile(r"\w+")


# ---------------------------------------------------------------------------
# Data and the reference pipeline


def dataset(name: str, n_queries: int, seed: int):
    """(documents, extra documents for the change timings, queries)."""
    if name.startswith("zipf-"):
        n = int(name.split("-")[1])
        docs, queries = zipf_texts(n + 1000, n_queries, seed=seed)
        return docs[:n], docs[n:], queries
    docs, queries = wordnet_texts(n_queries, seed=seed)
    return docs[:-1000], docs[-1000:], queries


class Reference:
    """The keyword index's text pipeline in plain Python, with a stem cache."""

    def __init__(self):
        import Stemmer

        from nuvaro_engine._stopwords import load_stopwords

        self.stemmer = Stemmer.Stemmer("english")
        self.stopwords = set(load_stopwords("english"))
        self.cache: dict[str, str] = {}

    def stems(self, text: str) -> list[str]:
        tokens = [t for t in TOKEN.findall(text.lower()) if t not in self.stopwords]
        unknown = [t for t in dict.fromkeys(tokens) if t not in self.cache]
        if unknown:
            self.cache.update(zip(unknown, self.stemmer.stemWords(unknown)))
        return [self.cache[t] for t in tokens]


class PythonIndex:
    """A plain inverted index: stem -> ascending positions of the documents holding it."""

    def __init__(self, stemmed_docs):
        self.postings: dict[str, list[int]] = {}
        for position, stems in enumerate(stemmed_docs):
            for stem in set(stems):
                self.postings.setdefault(stem, []).append(position)

    def search(self, query_stems, k):
        counts: dict[int, int] = {}
        for stem in query_stems:
            for position in self.postings.get(stem, ()):
                counts[position] = counts.get(position, 0) + 1
        best = heapq.nsmallest(k, ((-c, p) for p, c in counts.items()))
        return [p for _, p in best], [float(-c) for c, _ in best]


# ---------------------------------------------------------------------------
# Measurements


def proc_status_kib(key: str) -> int:
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def peak_growth(build):
    """(result, seconds, peak RSS growth in MiB) of build(): the peak is reset first."""
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
    except OSError:
        pass
    before = proc_status_kib("VmRSS")
    t0 = time.perf_counter()
    result = build()
    seconds = time.perf_counter() - t0
    return result, seconds, (proc_status_kib("VmHWM") - before) / 1024


def latencies_ms(search, queries) -> dict:
    times = np.array([call_times(lambda q=q: search(q), max_calls=1)[0] for q in queries]) * 1e3
    return {"p50_ms": float(np.percentile(times, 50)), "p99_ms": float(np.percentile(times, 99))}


def change_times(add, update, delete, reps: int = 3) -> dict:
    """Median milliseconds of each change, run `reps` times in this order."""
    return {f"{name}_ms": float(np.median(call_times(fn, min_calls=reps, max_calls=reps))) * 1e3
            for name, fn in (("add100", add), ("update10", update), ("delete10", delete))}


# ---------------------------------------------------------------------------
# Systems


def run_ours(args, docs, extra, queries, threads):
    from nuvaro_engine.indexes._keyword_index import _TextCore

    ids = [str(i) for i in range(len(docs))]

    def build():
        index = _TextCore()
        index.add(ids, docs)
        return index

    index, build_s, rss = peak_growth(build)
    parallel = threads > 1
    batch_s = float(np.median(call_times(lambda: index.search_raw(queries, args.k, parallel=parallel),
                                         min_calls=2, max_calls=5, min_seconds=args.min_seconds)))
    out = {"build_s": build_s, "peak_rss_mib": rss, "batch_qps": len(queries) / batch_s,
           **latencies_ms(lambda q: index.search(q, args.k), queries[:args.latency_queries])}
    counter = iter(range(10**9))
    rng = np.random.default_rng(0)

    def add():
        start = next(counter) * 100 % len(extra)
        index.add([f"new{start}-{next(counter)}" for _ in range(100)], (extra * 2)[start:start + 100])

    def update():
        chosen = rng.choice(len(docs), 10, replace=False)
        index.update([str(i) for i in chosen], [extra[i % len(extra)] for i in chosen])

    deleted = iter(range(len(docs) - 1, -1, -1))

    def delete():
        index.delete([str(next(deleted)) for _ in range(10)])

    out.update(change_times(add, update, delete))

    def batch_qps(searched):
        seconds = np.median(call_times(lambda: searched.search_raw(queries, args.k, parallel=parallel),
                                       min_calls=2, max_calls=5, min_seconds=args.min_seconds))
        return len(queries) / float(seconds)

    # The edits above are still pending; a saved and reopened copy has them folded in.
    out["pending_qps"] = batch_qps(index)
    with tempfile.TemporaryDirectory() as directory:
        index.save(directory + "/index")
        folded = _TextCore.load(directory + "/index")
    out["folded_qps"] = batch_qps(folded)
    return out


def run_tantivy(args, docs, extra, queries, threads):
    import tantivy

    reference = Reference()
    t0 = time.perf_counter()
    stemmed = [" ".join(reference.stems(d)) for d in docs]
    extra_stemmed = [" ".join(reference.stems(d)) for d in extra]
    query_stems = [list(dict.fromkeys(reference.stems(q))) for q in queries]
    pretokenize_s = time.perf_counter() - t0
    builder = tantivy.SchemaBuilder()
    builder.add_text_field("id", stored=False, tokenizer_name="raw", index_option="basic")
    builder.add_text_field("body", stored=False, tokenizer_name="whitespace", index_option="basic")
    schema = builder.build()

    def build():
        index = tantivy.Index(schema)
        writer = index.writer(heap_size=max(threads, 1) * 256_000_000, num_threads=threads)
        for i, text in enumerate(stemmed):
            writer.add_document(tantivy.Document(id=str(i), body=text))
        writer.commit()
        writer.wait_merging_threads()
        return index

    index, build_s, rss = peak_growth(build)
    index.reload()
    searcher = index.searcher()

    def query_of(stems):
        return tantivy.Query.boolean_query(
            [(tantivy.Occur.Should, tantivy.Query.term_query(schema, "body", s)) for s in stems])

    def one(stems):
        return [hit[1] for hit in searcher.search(query_of(stems), args.k, count=False).hits]

    def batch():
        if threads == 1:
            return [one(s) for s in query_stems]
        with ThreadPoolExecutor(threads) as pool:
            return list(pool.map(one, query_stems))

    batch_s = float(np.median(call_times(batch, min_calls=2, max_calls=5, min_seconds=args.min_seconds)))
    out = {"build_s": build_s, "peak_rss_mib": rss, "pretokenize_s": pretokenize_s, "batch_qps": len(queries) / batch_s,
           **latencies_ms(one, query_stems[:args.latency_queries])}
    writer = index.writer(heap_size=max(threads, 1) * 64_000_000, num_threads=threads)
    counter = iter(range(10**9))
    rng = np.random.default_rng(0)

    def add():
        start = next(counter) * 100 % len(extra)
        for text in (extra_stemmed * 2)[start:start + 100]:
            writer.add_document(tantivy.Document(id=f"new{next(counter)}", body=text))
        writer.commit()

    def update():
        for i in rng.choice(len(docs), 10, replace=False):
            writer.delete_documents_by_term("id", str(i))
            writer.add_document(tantivy.Document(id=str(i), body=extra_stemmed[i % len(extra)]))
        writer.commit()

    deleted = iter(range(len(docs) - 1, -1, -1))

    def delete():
        for _ in range(10):
            writer.delete_documents_by_term("id", str(next(deleted)))
        writer.commit()

    return {**out, **change_times(add, update, delete)}


def run_python(args, docs, extra, queries, threads):
    """The plain Python index: timings, and every timed answer checked against ours."""
    from nuvaro_engine.indexes._keyword_index import _TextCore

    reference = Reference()
    t0 = time.perf_counter()
    stemmed = [reference.stems(d) for d in docs]
    pretokenize_s = time.perf_counter() - t0
    index, build_s, rss = peak_growth(lambda: PythonIndex(stemmed))
    del stemmed
    checked = queries[:args.oracle_queries]
    query_stems = [reference.stems(q) for q in checked]
    t0 = time.perf_counter()
    answers = [index.search(s, args.k) for s in query_stems]
    batch_s = time.perf_counter() - t0
    ours = _TextCore()
    ours.fit(docs)
    ids, scores = ours.search_raw(checked, args.k)
    mismatches = 0
    for row, (expected_ids, expected_scores) in enumerate(answers):
        pad = args.k - len(expected_ids)
        if ids[row].tolist() != expected_ids + [-1] * pad or scores[row].tolist() != expected_scores + [0.0] * pad:
            mismatches += 1
    return {"build_s": build_s, "peak_rss_mib": rss, "pretokenize_s": pretokenize_s,
            "batch_qps": len(checked) / batch_s, "checked_queries": len(checked), "mismatches": mismatches,
            **latencies_ms(lambda s: index.search(s, args.k), query_stems[:args.latency_queries])}


SYSTEMS = {"ours": run_ours, "tantivy": run_tantivy, "python": run_python}


def worker(args) -> dict:
    docs, extra, queries = dataset(args.worker_dataset, args.queries, args.seed)
    result = SYSTEMS[args.worker_system](args, docs, extra, queries, args.worker_threads)
    return {"dataset": args.worker_dataset, "system": args.worker_system, "threads": args.worker_threads,
            "n_docs": len(docs), "n_queries": len(queries), **result}


# ---------------------------------------------------------------------------
# Report


NAMES = {"ours": "nuvaro `_TextCore`", "tantivy": "tantivy", "python": "Python dict index"}


def summarise(doc: dict) -> tuple[str, dict]:
    runs = doc["runs"]
    datasets = list(dict.fromkeys(r["dataset"] for r in runs))
    md = ["#### Build and search (k = %d)" % doc["settings"]["k"], "",
          markdown_table(["dataset", "docs", "system", "threads", "build s", "build docs/s", "peak RSS MiB",
                          "batch q/s", "single p50 ms", "single p99 ms"],
                         [[r["dataset"], r["n_docs"], NAMES[r["system"]], r["threads"], r["build_s"],
                           r["n_docs"] / r["build_s"], r["peak_rss_mib"], r["batch_qps"], r["p50_ms"], r["p99_ms"]]
                          for r in runs]), "",
          "#### Changes at the index's size (ms, median of 3)", "",
          markdown_table(["dataset", "docs", "system", "threads", "add 100", "update 10", "delete 10"],
                         [[r["dataset"], r["n_docs"], NAMES[r["system"]], r["threads"], r["add100_ms"],
                           r["update10_ms"], r["delete10_ms"]] for r in runs if "add100_ms" in r]), "",
          "#### Batch search with the edits above pending, and after they are folded in (q/s)", "",
          markdown_table(["dataset", "docs", "threads", "pending", "folded", "ratio"],
                         [[r["dataset"], r["n_docs"], r["threads"], r["pending_qps"], r["folded_qps"],
                           r["pending_qps"] / r["folded_qps"]] for r in runs if "pending_qps" in r]), ""]
    pre = [f"{r['dataset']} {r['pretokenize_s']:.1f} s" for r in runs if r["system"] == "tantivy" and r["threads"] == 1]
    if pre:
        md += ["tantivy's build is timed on pre-stemmed text; the Python reference pipeline that made it took "
               + ", ".join(pre) + ". Our build starts from the raw texts.", ""]
    goals, lines = {}, []
    for name in datasets:
        def one(system, threads=1):
            return next((r for r in runs if r["dataset"] == name and r["system"] == system
                         and r["threads"] == threads), None)
        ours, tantivy, python = one("ours"), one("tantivy"), one("python")
        if ours and tantivy:
            qps = ours["batch_qps"] / tantivy["batch_qps"]
            build = tantivy["build_s"] / ours["build_s"]
            goals[name] = {"batch_qps_ratio": qps, "build_ratio": build}
            lines.append(f"{'met' if qps >= 1 else 'NOT met'}: batch QPS at least tantivy's, 1 thread, {name} — "
                         f"{ours['batch_qps']:,.0f} vs {tantivy['batch_qps']:,.0f} q/s ({qps:.2f}×)")
            lines.append(f"{'met' if build >= 1 else 'NOT met'}: build throughput at least tantivy's, 1 thread, "
                         f"{name} — {ours['build_s']:.2f} s vs {tantivy['build_s']:.2f} s ({build:.2f}×)")
        if ours and tantivy and "add100_ms" in ours:
            memory = ours["peak_rss_mib"] / tantivy["peak_rss_mib"]
            goals[name]["peak_rss_ratio"] = memory
            lines.append(f"{'met' if memory <= 1.2 else 'NOT met'}: build peak RSS at most 1.2× tantivy's, {name} — "
                         f"{ours['peak_rss_mib']:.0f} vs {tantivy['peak_rss_mib']:.0f} MiB ({memory:.2f}×)")
        if ours and "add100_ms" in ours:
            slowest = max(ours["add100_ms"], ours["update10_ms"], ours["delete10_ms"])
            lines.append(f"{'met' if slowest <= 20 else 'NOT met'}: add 100, update 10, delete 10 each at most 20 ms, "
                         f"{name} — {ours['add100_ms']:.1f} / {ours['update10_ms']:.1f} / "
                         f"{ours['delete10_ms']:.1f} ms")
        if ours and "pending_qps" in ours:
            pending = ours["pending_qps"] / ours["folded_qps"]
            goals.setdefault(name, {})["pending_qps_ratio"] = pending
            lines.append(f"{'met' if pending >= 0.9 else 'NOT met'}: batch QPS with edits pending at least 0.9× "
                         f"folded, {name} — {ours['pending_qps']:,.0f} vs {ours['folded_qps']:,.0f} q/s "
                         f"({pending:.2f}×)")
        if python:
            goals.setdefault(name, {})["mismatches"] = python["mismatches"]
            lines.append(f"{'met' if python['mismatches'] == 0 else 'NOT met'}: same ids and scores as the Python "
                         f"oracle, {name} — {python['checked_queries'] - python['mismatches']} of "
                         f"{python['checked_queries']} queries")
    md += goals_markdown(lines, "#### Goals")
    return "\n".join(md), goals


def main() -> None:
    ap = benchmark_parser(__doc__, "keyword_index.json")
    ap.add_argument("--datasets", type=lambda s: s.split(","), default=["zipf", "wordnet"])
    ap.add_argument("--zipf-sizes", type=parse_ints, default=[100_000, 1_000_000])
    ap.add_argument("--systems", type=lambda s: s.split(","), default=list(SYSTEMS))
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--latency-queries", type=int, default=200)
    ap.add_argument("--oracle-queries", type=int, default=200)
    ap.add_argument("--min-seconds", type=float, default=1.0)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--worker-dataset", help=argparse.SUPPRESS)
    ap.add_argument("--worker-system", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if serve_as_worker(args, worker):
        return
    t0 = time.perf_counter()
    names = [f"zipf-{n}" for n in args.zipf_sizes] if "zipf" in args.datasets else []
    if "wordnet" in args.datasets:
        try:
            wordnet_texts(args.queries, seed=args.seed)
            names.append("wordnet")
        except FileNotFoundError as error:
            log(f"WordNet glosses unavailable ({error}); install the Debian package wordnet-base")
    runs = []
    for name in names:
        dataset(name, args.queries, args.seed)  # generated and cached once, before the workers
        for system in args.systems:
            for threads in ([1] if system == "python" else args.threads):
                log(f"--- {name} {system} {threads} thread(s)")
                runs.append(run_worker(Path(__file__), threads, [*sys.argv[1:], "--worker-dataset", name,
                                                                 "--worker-system", system]))
    doc = result_document("keyword_index", args, ["nuvaro_engine", "numpy", "tantivy", "PyStemmer"], runs=runs,
                          wall_seconds=time.perf_counter() - t0)
    write_report(args.out, doc, summarise)


if __name__ == "__main__":
    main()
