"""BM25 text index (`_RelevanceCore`) against bare bm25s, tantivy and rank-bm25.

bm25s does the scoring inside the index, so the question is what the index adds
on top of it. For each corpus (seeded Zipfian pseudo-word documents at 10k and
100k, the WordNet 3.0 glosses) this measures, at 1 thread unless said:

- batch QPS (all queries in one call) and single-query latency (one call per
  query) at k = 10 and 100, without candidates and with a candidate set of
  1 %, 10 % and 100 % of the documents:
  * `search_raw` against bare bm25s: `bm25s.tokenize` with the same stemmer and
    stopwords, a NumPy weight mask (`np.zeros` + fancy assignment) when there
    are candidates, `BM25.retrieve`;
  * `search` (SearchResult records) against bare bm25s plus the same records
    built in a Python loop, the code a caller of bm25s would write;
- batch QPS with `parallel=True` against `retrieve(n_threads=-1)` (all CPUs);
- fit time against bare bm25s (tokenize + index), `add` of one document to an
  index of N (a full rebuild), and the first-use costs of a fresh process
  (import, first fit, first search, first parallel search: Numba compiles the
  retrieval kernels on first use), each in its own subprocess;
- beside them, tantivy (in-RAM index, `en_stem` tokenizer, one writer thread,
  the query's words as a boolean OR query through `parse_query`, top-k hits
  without loading documents) and rank-bm25 `BM25Okapi` over the same tokens
  as ours (its `get_scores` + `argpartition`; single queries only, on a subset:
  it scores every document in Python).

Serial figures are CPU time of the calling thread (`time.thread_time`), which
every serial step here runs on (tokenising, the Numba retrieval with n_threads
0, tantivy's searcher, rank-bm25): on a machine shared with other jobs, wall
time mostly measures the neighbours. Parallel figures, builds (tantivy's
writer has a thread of its own) and first-use costs are wall time
(`time.perf_counter`). Overheads are ratios of best-of-R timings taken in
alternation (batches: ours, bare, ours, bare ...; single queries: every system
in turn on each query, the first in turn rotating, a round's mean per query),
with the cyclic garbage collector off while timing, as timeit does.

With `--edits` it measures instead what one change of a large index costs
(`--edit-sizes`, 1M documents by default, of the 40-word Zipfian corpus of the
keyword benchmark, `zipf_texts`): the build (`fit`), bare bm25s's tokenize +
index of the same texts, and one `add`, `update` and `delete` of one document
each (CPU time of the calling thread, which runs all of it, and wall time); and
the peak resident memory (VmHWM) of a fresh process that reads the texts and
then builds with bare bm25s, with `fit`, and with `fit` followed by one `add`.
`--compare-python` names the interpreter of another build (an install of an
earlier commit, say) whose `fit` and `add` are timed and measured beside, in
subprocesses of their own.

    python benchmarks/bench_text_index.py                       # ~12 min here
    python benchmarks/bench_text_index.py --datasets zipf --sizes 10000 --skip-peers
    python benchmarks/bench_text_index.py --edits --compare-python /path/to/old/venv/bin/python
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import re
import subprocess
import sys
import textwrap
import time
from pathlib import Path

os.environ.setdefault("DISABLE_TQDM", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import (BENCH_DIR, RESULTS_DIR, goals_markdown, log, machine_summary, markdown_table,  # noqa: E402
                    parse_ints, replace_readme_block, result_document, write_report)
from datasets import wordnet_gloss_queries, zipf_corpus, zipf_texts  # noqa: E402

CANDIDATE_SHARES = [None, 0.01, 0.10, 1.0]
README = BENCH_DIR / "README.md"
START, END = "<!-- text-results:start -->", "<!-- text-results:end -->"
EDITS_START, EDITS_END = "<!-- text-edits:start -->", "<!-- text-edits:end -->"
WORD = re.compile(r"(?u)\b\w\w+\b")


def alternate_best(fns: dict, repeats: int, warm_up: bool = True, clock=time.thread_time) -> dict:
    """Best-of-`repeats` seconds of each function, the functions called in turn
    within every round so that load changes hit all of them alike. One untimed
    round first: a new argument type (a weight mask) makes Numba compile."""
    if warm_up:
        for fn in fns.values():
            fn()
    best = {name: float("inf") for name in fns}
    for _ in range(repeats):
        for name, fn in fns.items():
            # As timeit does: the collector would otherwise run at arbitrary points of
            # whichever call happened to allocate the triggering record.
            gc.collect()
            gc.disable()
            try:
                t0 = clock()
                fn()
                best[name] = min(best[name], clock() - t0)
            finally:
                gc.enable()
    return best


def alternate_per_query(fns: dict, queries: list, repeats: int) -> dict:
    """Mean seconds per query of each function fn(query), best of `repeats` rounds.
    Within a round the functions take turns on every query, so a change of load
    during the round reaches all of them alike; which one goes first rotates from
    query to query, since the first to see a query also pays for bringing its
    postings into the cache and its words into the stemmer's cache."""
    for fn in fns.values():
        fn(queries[0])
    names = list(fns)
    best = dict.fromkeys(names, float("inf"))
    for _ in range(repeats):
        totals = dict.fromkeys(names, 0.0)
        gc.collect()
        gc.disable()
        try:
            for i, query in enumerate(queries):
                for name in names[i % len(names):] + names[:i % len(names)]:
                    t0 = time.thread_time()
                    fns[name](query)
                    totals[name] += time.thread_time() - t0
        finally:
            gc.enable()
        for name, total in totals.items():
            best[name] = min(best[name], total / len(queries))
    return best


def corpora(args):
    for name in args.datasets:
        if name == "zipf":
            for n in args.sizes:
                docs, queries = zipf_corpus(n, args.queries, seed=args.seed)
                yield f"zipf-{n // 1000}k", docs, queries
        elif name == "wordnet":
            try:
                docs, queries = wordnet_gloss_queries(args.queries, seed=args.seed)
            except OSError as exc:
                log(f"WordNet glosses unavailable ({exc}); install the Debian package wordnet-base")
                continue
            yield "wordnet-glosses", docs, queries


# ---------------------------------------------------------------------------
# The systems


class Bare:
    """bm25s driven directly, as the index drives it."""

    def __init__(self, docs):
        import bm25s
        import Stemmer

        from nuvaro_engine._stopwords import load_stopwords

        self.bm25s = bm25s
        self.stemmer = Stemmer.Stemmer("english")
        self.stopwords = load_stopwords("english")
        self.model = bm25s.BM25(method="lucene", k1=1.5, b=0.75, backend="numba")
        self.fit(docs)

    def fit(self, docs):
        tokens = self.bm25s.tokenize(docs, stopwords=self.stopwords, stemmer=self.stemmer, show_progress=False)
        self.model.index(tokens, show_progress=False)
        self.n = len(docs)

    def tokens(self, queries):
        return self.bm25s.tokenize(queries, stopwords=self.stopwords, stemmer=self.stemmer, show_progress=False,
                                   return_ids=False)

    def retrieve(self, queries, k, candidates=None, n_threads=0):
        mask = None
        if candidates is not None:
            mask = np.zeros(self.n, dtype=self.model.dtype)
            mask[candidates] = 1
        tokens = [t if t else [""] for t in self.tokens(queries)]
        return self.model.retrieve(tokens, k=k, show_progress=False, n_threads=n_threads, weight_mask=mask)

    def records(self, queries, k, ids, candidates=None):
        from nuvaro_engine._types import SearchResult

        positions, scores = self.retrieve(queries, k, candidates)
        out = []
        for prow, srow in zip(positions.tolist(), scores.tolist()):
            out.append([SearchResult(rank=j, id=ids[p], score=s) for j, (p, s) in enumerate(zip(prow, srow))])
        return out


def build_tantivy(docs):
    import tantivy

    builder = tantivy.SchemaBuilder()
    builder.add_text_field("body", stored=False, tokenizer_name="en_stem")
    index = tantivy.Index(builder.build())
    writer = index.writer(heap_size=512 * 2**20, num_threads=1)
    for text in docs:
        writer.add_document(tantivy.Document(body=text))
    writer.commit()
    writer.wait_merging_threads()
    index.reload()
    return index


def tantivy_query_text(query: str) -> str:
    # Words only: the query parser would read punctuation as syntax. Words joined by
    # spaces are a boolean OR (the parser's default conjunction).
    return " ".join(WORD.findall(query.lower())) or "nothing"


# ---------------------------------------------------------------------------
# Measurements


def bench_corpus(args, label, docs, queries) -> dict:
    from nuvaro_engine.indexes._scored_text import _RelevanceCore

    n = len(docs)
    log(f"{label}: {n} documents, {len(queries)} queries")
    index = _RelevanceCore()
    index.fit(docs[:100])  # process-wide first-use costs are measured separately
    bare = Bare(docs[:100])
    fit = alternate_best({"ours": lambda: index.fit(docs), "bare": lambda: bare.fit(docs)}, args.fit_repeats,
                         warm_up=False)
    add = alternate_best({"ours": lambda: index.add([f"new{time.perf_counter_ns()}"], [docs[0]])}, args.fit_repeats,
                         warm_up=False)
    index.fit(docs)
    bare.fit(docs)
    ids = index.ids
    rng = np.random.default_rng(args.seed)
    singles = queries[:args.latency_queries]
    rows = []
    for k in args.ks:
        index.search_raw(queries[:2], k)
        bare.retrieve(queries[:2], k)
        for share in CANDIDATE_SHARES:
            cand = None if share is None else np.sort(rng.choice(n, max(1, int(n * share)), replace=False))
            batch = alternate_best({
                "raw": lambda: index.search_raw(queries, k, candidates=cand),
                "bare": lambda: bare.retrieve(queries, k, cand),
                "search": lambda: index.search(queries, k, candidates=cand),
                "bare_records": lambda: bare.records(queries, k, ids, cand),
            }, args.repeats)
            single = alternate_per_query({
                "raw": lambda q: index.search_raw(q, k, candidates=cand),
                "bare": lambda q: bare.retrieve(q, k, cand),
                "search": lambda q: index.search(q, k, candidates=cand),
                "bare_records": lambda q: bare.records(q, k, ids, cand),
            }, singles, args.repeats)
            rows.append(dict(k=k, candidates=share,
                             batch_qps={name: len(queries) / t for name, t in batch.items()},
                             single_us={name: t * 1e6 for name, t in single.items()}))
            log(f"  k={k} candidates={share}: batch {rows[-1]['batch_qps']}, single {rows[-1]['single_us']}")
    parallel = {}
    for k in args.ks:
        index.search_raw(queries, k, parallel=True)
        bare.retrieve(queries, k, n_threads=-1)
        best = alternate_best({"raw": lambda: index.search_raw(queries, k, parallel=True),
                               "bare": lambda: bare.retrieve(queries, k, n_threads=-1)}, args.repeats,
                              clock=time.perf_counter)
        parallel[k] = {name: len(queries) / t for name, t in best.items()}
    out = dict(dataset=label, n=n, n_queries=len(queries), latency_queries=len(singles),
               fit_seconds=fit, add_one_seconds=add["ours"], rows=rows, parallel_qps=parallel,
               cpus=len(os.sched_getaffinity(0)))
    if not args.skip_peers:
        out["peers"] = bench_peers(args, docs, queries, bare)
    return out


def bench_peers(args, docs, queries, bare) -> dict:
    import tantivy  # noqa: F401
    from rank_bm25 import BM25Okapi

    peers = {}
    t0 = time.perf_counter()
    index = build_tantivy(docs)
    build = time.perf_counter() - t0
    searcher = index.searcher()
    parsed = [index.parse_query(tantivy_query_text(q), ["body"]) for q in queries]
    singles = queries[:args.latency_queries]
    tantivy_rows = []
    for k in args.ks:
        best = alternate_best({"batch": lambda: [searcher.search(q, k).hits for q in parsed],
                               "single": lambda: [searcher.search(index.parse_query(tantivy_query_text(q), ["body"]),
                                                                  k).hits for q in singles]}, args.repeats)
        tantivy_rows.append(dict(k=k, batch_qps=len(queries) / best["batch"],
                                 single_us=best["single"] / len(singles) * 1e6))
    peers["tantivy"] = dict(build_seconds=build, rows=tantivy_rows)

    tokens = bare.tokens(docs)
    t0 = time.perf_counter()
    okapi = BM25Okapi(tokens)
    build = time.perf_counter() - t0
    few = bare.tokens(queries[:args.rank_bm25_queries])
    okapi_rows = []
    for k in args.ks:
        def run():
            for q in few:
                scores = okapi.get_scores(q)
                top = np.argpartition(-scores, k - 1)[:k]
                top[np.argsort(-scores[top])]

        best = alternate_best({"single": run}, max(1, args.repeats // 2), warm_up=False)
        okapi_rows.append(dict(k=k, single_us=best["single"] / len(few) * 1e6))
    peers["rank_bm25"] = dict(build_seconds=build, rows=okapi_rows, queries=len(few))
    return peers


COLD_START = textwrap.dedent("""
    import json, sys, time
    t0 = time.perf_counter()
    from nuvaro_engine.indexes._scored_text import _RelevanceCore
    t1 = time.perf_counter()
    docs = json.loads(sys.stdin.read())
    index = _RelevanceCore()
    index.fit(docs)
    t2 = time.perf_counter()
    index.fit(docs)
    t3 = time.perf_counter()
    index.search(docs[:1], 10)
    t4 = time.perf_counter()
    index.search(docs[:1], 10)
    t5 = time.perf_counter()
    index.search(docs[:8], 10, parallel=True)
    t6 = time.perf_counter()
    index.search(docs[:8], 10, parallel=True)
    t7 = time.perf_counter()
    print(json.dumps(dict(import_seconds=t1 - t0, first_fit=t2 - t1, second_fit=t3 - t2, first_search=t4 - t3,
                          second_search=t5 - t4, first_parallel_search=t6 - t5, second_parallel_search=t7 - t6)))
""")


def cold_start(args) -> dict:
    docs, _ = zipf_corpus(1000, 1, seed=args.seed)
    runs = []
    for _ in range(args.cold_runs):
        proc = subprocess.run([sys.executable, "-c", COLD_START], input=json.dumps(docs), capture_output=True,
                              text=True, check=True)
        runs.append(json.loads(proc.stdout.strip().splitlines()[-1]))
    return {key: float(np.median([r[key] for r in runs])) for key in runs[0]} | dict(runs=len(runs), docs=len(docs))


# ---------------------------------------------------------------------------
# Summary


def overhead(ours: float, bare: float) -> float:
    """Extra time of ours over bare, in percent (from rates or times alike)."""
    return (ours / bare - 1.0) * 100.0


def summarise(doc: dict) -> tuple[str, dict]:
    md, goals = [], {}
    worst = dict(batch_raw=[], single_raw=[], batch_search=[], single_search=[])
    for ds in doc["corpora"]:
        md += [f"#### {ds['dataset']}: {ds['n']:,} documents, {ds['n_queries']} queries "
               f"(single-query figures over {ds['latency_queries']}), 1 thread", ""]
        rows = []
        for r in ds["rows"]:
            b, s = r["batch_qps"], r["single_us"]
            share = "none" if r["candidates"] is None else f"{r['candidates']:.0%}"
            extra = dict(batch_raw=overhead(b["bare"], b["raw"]), single_raw=overhead(s["raw"], s["bare"]),
                         batch_search=overhead(b["bare_records"], b["search"]),
                         single_search=overhead(s["search"], s["bare_records"]))
            for key, value in extra.items():
                worst[key].append((value, f"{ds['dataset']} k={r['k']} candidates={share}"))
            rows.append([r["k"], share, b["raw"], b["bare"], f"{extra['batch_raw']:+.1f} %", s["raw"], s["bare"],
                         f"{extra['single_raw']:+.1f} %", b["search"], b["bare_records"],
                         f"{extra['batch_search']:+.1f} %", s["search"], s["bare_records"],
                         f"{extra['single_search']:+.1f} %"])
        md += [markdown_table(["k", "candidates", "search_raw q/s", "bm25s q/s", "overhead", "search_raw µs/query",
                               "bm25s µs/query", "overhead", "search q/s", "bm25s + records q/s", "overhead",
                               "search µs/query", "bm25s + records µs/query", "overhead"], rows), ""]
        par = ds["parallel_qps"]
        md += ["Parallel batch (" + f"{ds['cpus']} CPUs): " + "; ".join(
            f"k={k}: search_raw(parallel=True) {v['raw']:,.0f} q/s, bm25s n_threads=-1 {v['bare']:,.0f} q/s "
            f"({overhead(v['bare'], v['raw']):+.1f} %)" for k, v in par.items()) + ".",
            f"Fit: ours {ds['fit_seconds']['ours']:.2f} s, bm25s tokenize + index {ds['fit_seconds']['bare']:.2f} s "
            f"({overhead(ds['fit_seconds']['ours'], ds['fit_seconds']['bare']):+.1f} %); "
            f"`add` of one document to {ds['n']:,}: {ds['add_one_seconds']:.2f} s (a refit).", ""]
        if "peers" in ds:
            p = ds["peers"]
            ours = {r["k"]: r for r in ds["rows"] if r["candidates"] is None}
            okapi = {r["k"]: r for r in p["rank_bm25"]["rows"]}
            rows = [[t["k"], ours[t["k"]]["batch_qps"]["search"], ours[t["k"]]["single_us"]["search"], t["batch_qps"],
                     t["single_us"], okapi[t["k"]]["single_us"]] for t in p["tantivy"]["rows"]]
            md += [markdown_table(["k", "ours search q/s", "ours search µs/query", "tantivy q/s",
                                   "tantivy µs/query", "rank-bm25 µs/query"], rows), "",
                   f"Build: ours {ds['fit_seconds']['ours']:.2f} s, tantivy {p['tantivy']['build_seconds']:.2f} s "
                   f"(1 writer thread), rank-bm25 BM25Okapi {p['rank_bm25']['build_seconds']:.2f} s (over our "
                   f"tokens); rank-bm25 latency over {p['rank_bm25']['queries']} queries.", ""]
    cold = doc.get("cold_start")
    if cold:
        md += [f"First use in a fresh process ({cold['docs']} documents, median of {cold['runs']} processes): "
               f"import {cold['import_seconds']:.2f} s; first fit {cold['first_fit']:.3f} s, second "
               f"{cold['second_fit']:.3f} s; first search {cold['first_search']:.2f} s (Numba compiles the "
               f"retrieval), second {cold['second_search'] * 1e3:.2f} ms; first parallel search "
               f"{cold['first_parallel_search']:.2f} s, second {cold['second_parallel_search'] * 1e3:.2f} ms.", ""]
    limits = dict(batch_raw=5.0, single_raw=10.0, batch_search=5.0, single_search=10.0)
    names = dict(batch_raw="search_raw over bm25s, batches", single_raw="search_raw over bm25s, single queries",
                 batch_search="search over bm25s + records, batches",
                 single_search="search over bm25s + records, single queries")
    lines = []
    for key, values in worst.items():
        if not values:
            continue
        value, where = max(values)
        met = value <= limits[key]
        goals[key] = dict(met=met, worst_percent=value, where=where, limit_percent=limits[key])
        lines.append(f"{'met' if met else 'MISSED'}: overhead ≤ {limits[key]:.0f} % ({names[key]}) — worst "
                     f"{value:+.1f} % ({where}), median {float(np.median([v for v, _ in values])):+.1f} %")
    md += goals_markdown(lines, "#### Goals")
    return "\n".join(md), goals


# ---------------------------------------------------------------------------
# Changes of a large index


# Run in a fresh process per measurement: reads the texts (one per line) from the file
# named by argv[1], then builds (and, for "edit", adds one document); prints the peak
# resident memory after reading, after the build and at the end, and the timings.
MEMORY_PROBE = textwrap.dedent("""
    import json, os, sys, time
    os.environ.setdefault("DISABLE_TQDM", "1")

    def peak_mib():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024

    mode = sys.argv[2]
    from nuvaro_engine._stopwords import load_stopwords
    from nuvaro_engine.indexes._scored_text import _RelevanceCore
    import bm25s, Stemmer
    docs = open(sys.argv[1], encoding="utf-8").read().split("\\n")
    out = dict(read=peak_mib())
    t0, c0 = time.perf_counter(), time.thread_time()
    if mode == "bm25s":
        tokens = bm25s.tokenize(docs, stopwords=load_stopwords("english"), stemmer=Stemmer.Stemmer("english"),
                                show_progress=False)
        model = bm25s.BM25(method="lucene", k1=1.5, b=0.75, backend="numba")
        model.index(tokens, show_progress=False)
        del tokens
    else:
        index = _RelevanceCore()
        index.fit(docs)
    out.update(build=peak_mib(), build_cpu=time.thread_time() - c0, build_wall=time.perf_counter() - t0)
    if mode == "edit":
        t0, c0 = time.perf_counter(), time.thread_time()
        index.add(["new"], ["a document added to a large index"])
        out.update(edit_cpu=time.thread_time() - c0, edit_wall=time.perf_counter() - t0)
    out["end"] = peak_mib()
    print(json.dumps(out))
""")


def memory_probe(python: str, corpus: Path, mode: str) -> dict:
    proc = subprocess.run([python, "-c", MEMORY_PROBE, str(corpus), mode], capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{python} {mode}: {proc.stderr[-2000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def timed(fn) -> dict:
    gc.collect()
    t0, c0 = time.perf_counter(), time.thread_time()
    fn()
    return dict(cpu=time.thread_time() - c0, wall=time.perf_counter() - t0)


def bench_edits(args) -> list[dict]:
    import tempfile

    from nuvaro_engine.indexes._scored_text import _RelevanceCore

    results = []
    for n in args.edit_sizes:
        docs, _ = zipf_texts(n + 1, 1, seed=args.seed)
        docs, spare = docs[:n], docs[n]
        ids = [f"d{i}" for i in range(n)]
        log(f"edits: {n} documents, {sum(len(d.split()) for d in docs) / n:.1f} words each")
        out = dict(n=n, words_per_document=sum(len(d.split()) for d in docs) / n)
        bare = Bare(docs[:100])
        held = {}
        out["bm25s_tokenize"] = timed(lambda: held.update(tokens=bare.bm25s.tokenize(
            docs, stopwords=bare.stopwords, stemmer=bare.stemmer, show_progress=False)))
        # What a refit from kept token ids cannot avoid: bm25s indexing the whole token set.
        out["bm25s_index"] = timed(lambda: bare.model.index(held["tokens"], show_progress=False))
        del bare, held
        gc.collect()
        index = _RelevanceCore()
        out["fit"] = timed(lambda: index.add(ids, docs))
        out["add"] = timed(lambda: index.add(["new"], [spare]))
        out["update"] = timed(lambda: index.update([ids[n // 2]], [spare]))
        out["delete"] = timed(lambda: index.delete([ids[n // 3]]))
        log(f"  in process: {out}")
        del index
        gc.collect()
        with tempfile.TemporaryDirectory() as scratch:
            corpus = Path(scratch) / "corpus.txt"
            corpus.write_text("\n".join(docs), encoding="utf-8")
            del docs
            gc.collect()
            out["memory"] = {mode: memory_probe(sys.executable, corpus, mode) for mode in ("bm25s", "fit", "edit")}
            log(f"  memory: {out['memory']}")
            if args.compare_python:
                out["compare"] = {mode: memory_probe(args.compare_python, corpus, mode) for mode in ("fit", "edit")}
                log(f"  compared build: {out['compare']}")
        results.append(out)
    return results


def summarise_edits(doc: dict) -> tuple[str, dict]:
    md, goals, lines = [], {}, []
    for r in doc["edits"]:
        n, fit = r["n"], r["fit"]
        md += [f"#### zipf-texts: {n:,} documents of {r['words_per_document']:.1f} words, one change at a time "
               "(CPU seconds of the calling thread; wall seconds beside)", ""]
        rows = [["bm25s `tokenize`", r["bm25s_tokenize"]["cpu"], r["bm25s_tokenize"]["wall"],
                 f"{r['bm25s_tokenize']['cpu'] / fit['cpu']:.2f}"],
                ["bm25s `index` of those tokens", r["bm25s_index"]["cpu"], r["bm25s_index"]["wall"],
                 f"{r['bm25s_index']['cpu'] / fit['cpu']:.2f}"],
                ["`fit` (build)", fit["cpu"], fit["wall"], "1.00"]]
        for name, label in (("add", "`add` of 1 document"), ("update", "`update` of 1 document"),
                            ("delete", "`delete` of 1 document")):
            rows.append([label, r[name]["cpu"], r[name]["wall"], f"{r[name]['cpu'] / fit['cpu']:.2f}"])
        compare = r.get("compare")
        if compare:
            old = compare["edit"]
            rows.append(["`fit` (build), compared build", old["build_cpu"], old["build_wall"], ""])
            rows.append(["`add` of 1 document, compared build", old["edit_cpu"], old["edit_wall"],
                         f"{old['edit_cpu'] / old['build_cpu']:.2f}"])
        md += [markdown_table(["step", "CPU s", "wall s", "× build"], rows), ""]
        mem = r["memory"]
        bare_peak = mem["bm25s"]["build"]

        def memory_row(label, probe, key, ratio=True):
            return [label, probe["read"], probe[key], probe[key] - probe["read"],
                    f"{probe[key] / bare_peak:.2f}" if ratio else ""]

        mem_rows = [memory_row("bm25s tokenize + index", mem["bm25s"], "build"),
                    memory_row("`fit`", mem["fit"], "build"),
                    memory_row("`fit`, then `add` of 1", mem["edit"], "end")]
        if compare:
            # Another interpreter and install: its baseline differs, so its growth is what compares.
            mem_rows += [memory_row("`fit`, compared build", compare["fit"], "build", False),
                         memory_row("`fit`, then `add` of 1, compared build", compare["edit"], "end", False)]
        md += ["Peak resident memory of a fresh process (VmHWM, MiB; the first column is the process once it has "
               "read the texts, the growth is the peak less that):", "",
               markdown_table(["process", "after reading", "peak", "growth", "× bm25s peak"], mem_rows), ""]
        worst_edit = max(r[name]["cpu"] for name in ("add", "update", "delete")) / fit["cpu"]
        goals[f"edit_{n}"] = dict(met=worst_edit <= 0.25, ratio=worst_edit, limit=0.25)
        lines.append(f"{'met' if worst_edit <= 0.25 else 'MISSED'}: one change ≤ 0.25× a build at {n:,} documents "
                     f"— slowest {worst_edit:.2f}×")
        memory = mem["fit"]["build"] / bare_peak
        goals[f"build_memory_{n}"] = dict(met=memory <= 1.1, ratio=memory, limit=1.1)
        lines.append(f"{'met' if memory <= 1.1 else 'MISSED'}: build peak ≤ 1.1× bm25s's own at {n:,} documents "
                     f"— {memory:.2f}×")
    md += goals_markdown(lines, "#### Goals")
    return "\n".join(md), goals


def update_readme(doc: dict) -> None:
    """Writes the run's machine line and tables into the text block of the README."""
    versions = ", ".join(f"{k} {v}" for k, v in sorted(doc.get("versions", {}).items()) if v)
    block = "\n".join([machine_summary(doc["machine"]), "", f"Versions: {versions}.", "",
                       f"Wall time (whole script): {doc['wall_seconds'] / 60:.1f} min; load average (1 min) "
                       f"{doc['load_average'][0]:.1f} at the start and {doc['load_average'][1]:.1f} at the end, on "
                       f"{doc['machine'].get('usable_cpus')} CPUs shared with other jobs.", "", doc["markdown"]])
    start, end = (EDITS_START, EDITS_END) if "edits" in doc else (START, END)
    if replace_readme_block(README, start, end, block):
        log("README.md text block updated")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--datasets", type=lambda s: s.split(","), default=["zipf", "wordnet"])
    ap.add_argument("--sizes", type=parse_ints, default=[10_000, 100_000], help="documents of the Zipfian corpora")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--latency-queries", type=int, default=500)
    ap.add_argument("--rank-bm25-queries", type=int, default=20)
    ap.add_argument("--ks", type=parse_ints, default=[10, 100])
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--fit-repeats", type=int, default=3)
    ap.add_argument("--cold-runs", type=int, default=3)
    ap.add_argument("--skip-peers", action="store_true")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--edits", action="store_true", help="measure changes of a large index instead")
    ap.add_argument("--edit-sizes", type=parse_ints, default=[1_000_000])
    ap.add_argument("--compare-python", help="interpreter of another build to measure beside (--edits)")
    ap.add_argument("--out", type=Path, default=None)
    ap.add_argument("--update-readme", action="store_true", help="paste the tables into benchmarks/README.md")
    # run_all.py hands every script the same extra arguments; the vector ones are not ours.
    args, ignored = ap.parse_known_args()
    if ignored:
        log(f"ignoring arguments meant for other benchmarks: {' '.join(ignored)}")
    t0 = time.perf_counter()
    load_before = os.getloadavg()
    if args.edits:
        edits = bench_edits(args)
        doc = result_document("text_index_edits", args, ["nuvaro_engine", "numpy", "bm25s", "numba", "PyStemmer"],
                              edits=edits, load_average=[load_before[0], os.getloadavg()[0]],
                              wall_seconds=time.perf_counter() - t0)
        write_report(args.out or RESULTS_DIR / "text_index_edits.json", doc, summarise_edits)
        if args.update_readme:
            update_readme(doc)
        return
    results = [bench_corpus(args, label, docs, queries) for label, docs, queries in corpora(args)]
    cold = cold_start(args) if args.cold_runs else None
    doc = result_document("text_index", args, ["nuvaro_engine", "numpy", "bm25s", "numba", "PyStemmer", "tantivy",
                                               "rank-bm25"],
                          corpora=results, cold_start=cold, load_average=[load_before[0], os.getloadavg()[0]],
                          wall_seconds=time.perf_counter() - t0)
    write_report(args.out or RESULTS_DIR / "text_index.json", doc, summarise)
    if args.update_readme:
        update_readme(doc)


if __name__ == "__main__":
    main()
