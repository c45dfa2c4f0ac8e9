"""The hybrid's recall on the queries users type, against the exhaustive cascade, beside
its promise (`expected_recall`), its text depth and its speed, per corpus, query kind, k
and speed preference; run under two builds (this one and the build before) and merged
into one table.

Corpora (benchmarks/datasets.py `recall_corpus`, MiniLM embeddings, cached): WordNet's
distinct glosses (117k), the Python standard library's API entries (6k) and the manual
page NAME lines installed on the machine (20k, short technical lines whose typical short
query matches 5-30 % of them). Query kinds (`known_item_queries`): "sentence" (a gloss's
definition, an entry's first sentence, a page's description) and "keywords" (the three
longest words of a document); the query vector is the document's own plus noise.

For each cell: the hybrid as a user builds it (`_VorlexCore(text_index=..., vector_index=...,
speed_preference=...)`, tuned depths) searched with k; recall@k against the same hybrid
with `text_k` and `vector_k` equal to the corpus size; the mean text depth per query
(from the text side's matched counts and the depth rule where this build deepens, the
tuned depth otherwise); batch queries per second (all queries in one `search`,
`parallel=True`, best of `--rounds`; with `--one-thread` also `parallel=False`) and the
single-query latency (one thread): the median over 100 queries of each one's best of
the rounds, a pass of them in each round beside the batches, as a slow spell of a shared
machine moved a median of single timings taken in one pass by up to half.

    .venv/bin/python benchmarks/bench_query_recall.py --label after --out /tmp/after.json
    /work/main/.venv/bin/python benchmarks/bench_query_recall.py --label before --out /tmp/before.json
    .venv/bin/python benchmarks/bench_query_recall.py --merge /tmp/before.json /tmp/after.json
    .venv/bin/python benchmarks/bench_query_recall.py --text-index lookup --corpora manpages --label after ...
"""

from __future__ import annotations

import argparse
import json
import math
import re
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import log, machine_info, markdown_table  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
CUTOFFS = (10, 100)
PREFERENCES = ("fast", "balanced", "accurate")
FLOORS = {"fast": 0.80, "balanced": 0.90, "accurate": 0.95}
KINDS = ("sentence", "keywords", "broad")
SEED = 68_068  # not the seed tools/measure_match_depth.py fitted the depth rule with


def depth_rule(text_index: str = "relevance") -> tuple[list[float], list[float]] | None:
    """This build's depth rule for a broad query over a text side of the kind given, read
    from its header (None when the build has none): (recall points, shares)."""
    header = ROOT / "src" / "native" / "nuvaro" / "cascade_rows.hpp"
    text = header.read_text() if header.exists() else ""
    table = "kMatchedShares" if text_index == "relevance" else "kCountScoredShares"
    points = re.search(r"kRecallPoints\[\] = \{([^}]*)\}", text)
    shares = re.search(table + r"\[\] = \{([^}]*)\}", text)
    if not points or not shares:
        return None
    return [float(x) for x in points.group(1).split(",")], [float(x) for x in shares.group(1).split(",")]


def rule_depths(rule: tuple[list[float], list[float]], base: int, matched: np.ndarray, promised: float,
                n: int) -> np.ndarray:
    points, shares = rule
    share = float(np.interp(promised, points, shares))
    out = np.full(len(matched), base, np.int64)
    if base < 1 or base >= n:
        return out
    for i, m in enumerate(matched):
        wanted = math.ceil(share * int(m))
        if wanted > base:
            out[i] = min(1 << max(0, wanted - 1).bit_length(), n)
    return out


def hit_rows(results: list, k: int) -> np.ndarray:
    out = np.full((len(results), k), -1, np.int64)
    for i, row in enumerate(results):
        for j, hit in enumerate(row[:k]):
            out[i, j] = int(hit.id)
    return out


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    total = 0.0
    for f, t in zip(found, truth):
        t = t[t >= 0]
        total += np.isin(t, f[f >= 0]).sum() / max(len(t), 1)
    return total / len(found)


def text_side(kind: str, documents: list[str]) -> Any:
    from nuvaro_engine._registry import _ENGINE_REGISTRY

    text = _ENGINE_REGISTRY[kind]()
    # Filled by `add`, so that every side counts its documents by `size`.
    text.add([str(i) for i in range(len(documents))], list(documents))
    return text


def text_candidates(hybrid: Any, queries: list[str], query_vectors: np.ndarray, k: int) -> float:
    """The mean number of text hits a query passes to the vector side (its text depth, or
    fewer where its words match fewer documents)."""
    total = 0
    for start in range(0, len(queries), 64):
        ids = np.asarray(hybrid._retrieve_raw(queries[start:start + 64], query_vectors[start:start + 64], k)[0])
        total += int((ids >= 0).sum())
    return total / len(queries)


def single_times(hybrid: Any, queries: list[str], query_vectors: np.ndarray, k: int,
                 best: np.ndarray | None) -> np.ndarray:
    """Seconds each of the first 100 queries takes alone, kept as the least of this pass
    and `best` (the passes before)."""
    times = np.empty(min(100, len(queries)))
    for i in range(len(times)):
        started = time.perf_counter()
        hybrid.search(queries[i], query_vectors[i], k=k)
        times[i] = time.perf_counter() - started
    return times if best is None else np.minimum(times, best)


def measure(args: argparse.Namespace) -> list[dict]:
    """Each preference beside fixed text depths (powers of two from 32, "fast"'s vector
    depth): recall, mean text candidates, batch q/s as the best of `args.rounds` rounds
    that time every variant once each, in turn. Best, not median: on a shared machine the
    same search varies by twofold from one second to the next, and the noise only adds."""
    import datasets
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
    from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

    rows = []
    for corpus in args.corpora.split(","):
        documents, vectors, sentence_of = datasets.recall_corpus(corpus)
        n = len(documents)
        text = text_side(args.text_index, documents)
        vector = _NuvaroCore()
        vector.fit(np.ascontiguousarray(vectors, dtype=np.float32), parallel=True)
        counts = getattr(text, "_match_counts", None)
        for kind in args.kinds.split(","):
            queries, query_vectors = datasets.known_item_queries(documents, vectors, args.queries, kind, SEED,
                                                                 sentence_of)
            matched = np.asarray(counts(queries)) if counts is not None else None
            for k in CUTOFFS:
                truth = hit_rows(_VorlexCore(text_index=text, vector_index=vector, text_k=n, vector_k=n)
                                 .search(queries, query_vectors, k=k, parallel=True), k)
                # Made for k results, so that `expected_recall` is the promise for k.
                variants = {p: _VorlexCore(text_index=text, vector_index=vector, speed_preference=p, top_k=k)
                            for p in PREFERENCES}
                if args.fixed:
                    # Depths about 1.41 times apart from 16, up to the first that reaches 0.80
                    # (and the one before it), so the frontier is found finely and timed.
                    step, before = 0, None
                    while True:
                        depth = min(n, round(16 * 2 ** (step / 2)))
                        hybrid = _VorlexCore(text_index=text, vector_index=vector, text_k=depth,
                                             speed_preference="fast")
                        reached = recall(hit_rows(hybrid.search(queries, query_vectors, k=k, parallel=True), k),
                                         truth)
                        if reached >= FLOORS["fast"] or depth >= n:
                            if before is not None:
                                variants[f"text_k={before[0]}"] = before[1]
                            variants[f"text_k={depth}"] = hybrid
                            break
                        before, step = (depth, hybrid), step + 1
                timings = {name: [] for name in variants}
                one_thread = {name: [] for name in variants}
                found: dict[str, np.ndarray] = {}
                singles: dict[str, np.ndarray | None] = {name: None for name in PREFERENCES}
                for _ in range(args.rounds):
                    for name, hybrid in variants.items():
                        started = time.perf_counter()
                        results = hybrid.search(queries, query_vectors, k=k, parallel=True)
                        timings[name].append(time.perf_counter() - started)
                        found.setdefault(name, hit_rows(results, k))
                        if args.one_thread and name in PREFERENCES:
                            started = time.perf_counter()
                            hybrid.search(queries, query_vectors, k=k, parallel=False)
                            one_thread[name].append(time.perf_counter() - started)
                        if name in PREFERENCES:
                            singles[name] = single_times(hybrid, queries, query_vectors, k, singles[name])
                for name, hybrid in variants.items():
                    row = {"label": args.label, "text_index": args.text_index, "corpus": corpus, "documents": n,
                           "kind": kind, "k": k, "preference": name,
                           "text_depth": text_candidates(hybrid, queries, query_vectors, k),
                           "expected": hybrid.expected_recall if name in PREFERENCES else None,
                           "measured": recall(found[name], truth),
                           "qps": len(queries) / min(timings[name]), "single_ms": float("nan"),
                           "one_thread_qps": len(queries) / min(one_thread[name]) if one_thread[name] else None,
                           "matched_over_5pct": None if matched is None else float(np.mean(matched > 0.05 * n)),
                           "matched_median_pct": None if matched is None else 100 * float(np.median(matched)) / n}
                    if name in PREFERENCES:
                        row["single_ms"] = 1e3 * float(np.median(singles[name]))
                    rows.append(row)
                    log(f"{args.label} {args.text_index} {corpus} {kind} k={k} {name}: candidates "
                        f"{row['text_depth']:.0f}, expected {row['expected']}, measured {row['measured']:.3f}, "
                        f"{row['qps']:,.0f} q/s")
    return rows


def measure_streaming(args: argparse.Namespace) -> list[dict]:
    """The streaming index over `args.streaming` equal shards, each a hybrid, against the
    same shards searched exhaustively (each shard's hybrid made with text_k and vector_k
    past its size). Text depths are not reported: each shard chooses its own."""
    import datasets
    from nuvaro_engine.indexes import _shard_flow

    native = _shard_flow._VorlexCore

    class Exhaustive(native):
        def __new__(cls, **kwargs: Any) -> Any:
            return super().__new__(cls, text_k=2**31 - 1, vector_k=2**31 - 1, **kwargs)

    rows = []
    for corpus in args.corpora.split(","):
        documents, vectors, sentence_of = datasets.recall_corpus(corpus)
        n = len(documents)
        bounds = np.linspace(0, n, args.streaming + 1).astype(int)

        def build(preference: str, shard_class: type) -> Any:
            _shard_flow._VorlexCore = shard_class
            try:
                index = _shard_flow._StreamingCore(speed_preference=preference)
                for lo, hi in zip(bounds[:-1], bounds[1:]):
                    index.add_batch(list(documents[lo:hi]), np.ascontiguousarray(vectors[lo:hi], np.float32))
            finally:
                _shard_flow._VorlexCore = native
            return index

        truth_index = build("balanced", Exhaustive)
        indexes = {preference: build(preference, native) for preference in PREFERENCES}
        for kind in KINDS:
            queries, query_vectors = datasets.known_item_queries(documents, vectors, args.queries, kind, SEED,
                                                                 sentence_of)
            for k in CUTOFFS:
                truth = np.asarray(truth_index.search(queries, query_vectors, k=k, parallel=True)[0])
                for preference in PREFERENCES:
                    index = indexes[preference]
                    best, found = math.inf, None
                    for _ in range(3):
                        started = time.perf_counter()
                        found = np.asarray(index.search(queries, query_vectors, k=k, parallel=True)[0])
                        best = min(best, time.perf_counter() - started)
                    singles = []
                    for i in range(min(100, len(queries))):
                        started = time.perf_counter()
                        index.search(queries[i], query_vectors[i], k=k)
                        singles.append(time.perf_counter() - started)
                    row = {"label": args.label, "text_index": f"streaming x{args.streaming}", "corpus": corpus,
                           "documents": n, "kind": kind, "k": k, "preference": preference, "text_depth": float("nan"),
                           "expected": promised(bounds, k, preference), "measured": recall(found, truth),
                           "qps": len(queries) / best, "single_ms": 1e3 * float(np.median(singles)),
                           "matched_over_5pct": None, "matched_median_pct": None}
                    rows.append(row)
                    log(f"{args.label} streaming {corpus} {kind} k={k} {preference}: expected {row['expected']}, "
                        f"measured {row['measured']:.3f}, {row['qps']:,.0f} q/s")
    return rows


def promised(bounds: np.ndarray, k: int, preference: str) -> float | None:
    """What the streaming index's `expected_recall` reports when made for k results: the
    lowest promise of its shards."""
    found = [hybrid_tuner(None, int(hi - lo), k, preference).expected_recall for lo, hi in zip(bounds[:-1], bounds[1:])]
    return None if any(f is None for f in found) else min(found)


def measure_narrow(args: argparse.Namespace) -> list[dict]:
    """What a query whose words match little pays for the per-query depth: the keyword
    queries that the depth rule leaves at the tuned depth, searched by the hybrid as a
    user builds it and by the same hybrid with `text_k` fixed at that depth (the search
    path as it was: no match count). Best of five batches, median of 200 singles."""
    import datasets
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
    from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

    rule = depth_rule(args.text_index)
    rows = []
    for corpus in args.corpora.split(","):
        documents, vectors, sentence_of = datasets.recall_corpus(corpus)
        n = len(documents)
        text = text_side(args.text_index, documents)
        vector = _NuvaroCore()
        vector.fit(np.ascontiguousarray(vectors, dtype=np.float32), parallel=True)
        queries, query_vectors = datasets.known_item_queries(documents, vectors, 4 * args.queries, "keywords", SEED,
                                                             sentence_of)
        matched = np.asarray(text._match_counts(queries))
        for k in CUTOFFS:
            for preference in PREFERENCES:
                p = hybrid_tuner(None, n, k, preference)
                base = min(p.text_k, n)
                narrow = np.flatnonzero(rule_depths(rule, base, matched, p.expected_recall, n) == base)
                picked = [queries[i] for i in narrow]
                picked_vectors = query_vectors[narrow]
                timings = {}
                for label, depth in (("tuned", None), ("fixed", base)):
                    hybrid = _VorlexCore(text_index=text, vector_index=vector, text_k=depth,
                                         speed_preference=preference)
                    best = math.inf
                    for _ in range(5):
                        started = time.perf_counter()
                        hybrid.search(picked, picked_vectors, k=k, parallel=True)
                        best = min(best, time.perf_counter() - started)
                    singles = []
                    for i in range(min(200, len(picked))):
                        started = time.perf_counter()
                        hybrid.search(picked[i], picked_vectors[i], k=k)
                        singles.append(time.perf_counter() - started)
                    timings[label] = (len(picked) / best, 1e3 * float(np.median(singles)))
                rows.append({"corpus": corpus, "k": k, "preference": preference, "queries": len(picked),
                             "depth": base, "tuned_qps": timings["tuned"][0], "fixed_qps": timings["fixed"][0],
                             "tuned_ms": timings["tuned"][1], "fixed_ms": timings["fixed"][1]})
                log(f"narrow {corpus} k={k} {preference}: {len(picked)} queries at depth {base}: batch "
                    f"{timings['tuned'][0]:,.0f} vs {timings['fixed'][0]:,.0f} q/s, single {timings['tuned'][1]:.3f} "
                    f"vs {timings['fixed'][1]:.3f} ms")
    return rows


def hybrid_tuner(hybrid: Any, n: int, k: int, preference: str) -> Any:
    from nuvaro_engine.tuning._subk_tuner import default_tuner

    index_type = getattr(hybrid.text_index, "index_type", None) if hybrid is not None else "relevance"
    tuner = default_tuner(index_type) or default_tuner("relevance")
    return tuner.predict(n, k, preference)


def merge(paths: list[Path]) -> str:
    """One line per cell (corpus, query kind, k) and preference: each build's "candidates /
    expected / measured / batch q/s / single ms", and beside the last build's "fast" the
    shallowest fixed text depth that reaches 0.80 (its recall and q/s, same run)."""
    docs = [json.loads(p.read_text()) for p in paths]
    rows = [r for d in docs for r in d["rows"]]
    labels = list(dict.fromkeys(r["label"] for r in rows))
    cells: dict = {}
    frontier: dict = {}
    for r in rows:
        cell = (r["text_index"], r["corpus"], r["kind"], r["k"])
        if r["preference"] in PREFERENCES:
            cells.setdefault(cell + (PREFERENCES.index(r["preference"]),), {})[r["label"]] = r
        elif r["label"] == labels[-1]:
            frontier.setdefault(cell, []).append(r)
    table, missed, over, gap, slow = [], [], [], -1.0, []
    for key in sorted(cells):
        here = cells[key]
        first = next(iter(here.values()))
        first = next((r for r in here.values() if r["matched_median_pct"] is not None), first)
        line = [first["text_index"], f"{first['corpus']} ({first['documents']:,})", first["kind"],
                "" if first["matched_median_pct"] is None else f"{first['matched_median_pct']:.1f} %",
                first["k"], first["preference"]]
        for label in labels:
            r = here.get(label)
            if r is None:
                line.append("–")
                continue
            depth = "–" if r["text_depth"] != r["text_depth"] else f"{r['text_depth']:,.0f}"
            single = "–" if r["single_ms"] != r["single_ms"] else f"{r['single_ms']:.2f}"
            line.append(f"{depth} / {r['expected'] or 0:.3f} / {r['measured']:.3f} / {r['qps']:,.0f} / {single}")
        last = here.get(labels[-1])
        fixed = sorted(frontier.get(key[:4], []), key=lambda f: int(f["preference"].split("=")[1]))
        meets = next((f for f in fixed if f["measured"] >= FLOORS["fast"]), None)
        if fixed:
            line.append("–" if meets is None or first["preference"] != "fast" else
                        f"{meets['preference'].split('=')[1]} / {meets['measured']:.3f} / {meets['qps']:,.0f}")
        if last is not None:
            floor = FLOORS[last["preference"]]
            if last["measured"] < floor:
                missed.append(key)
            if last["expected"] is not None:
                gap = max(gap, last["expected"] - last["measured"])
            if last["preference"] == "fast":
                if last["measured"] > 0.88:
                    over.append(key)
                if meets is not None and last["qps"] < 0.9 * meets["qps"]:
                    slow.append(key)
        table.append(line)
    headers = ["text side", "corpus (docs)", "queries", "median matched", "k", "preference"] + [
        f"{label}: candidates / expected / measured / batch q/s / single ms" for label in labels]
    if frontier:
        headers.append("shallowest fixed text_k ≥ 0.80: depth / measured / batch q/s")
    summary = [markdown_table(headers, table), "",
               f"- {labels[-1]}: worst expected − measured {gap:+.3f}; floors missed in {len(missed)} of "
               f"{len(table)} lines" + (f": {missed}" if missed else "")]
    if frontier:
        summary.append(f"- {labels[-1]} \"fast\" above 0.88 in {len(over)} cells" + (f": {over}" if over else "")
                       + f"; under 0.9× the q/s of that fixed depth in {len(slow)}" + (f": {slow}" if slow else ""))
    return "\n".join(summary)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpora", default="wordnet,stdlib,manpages")
    parser.add_argument("--queries", type=int, default=300)
    parser.add_argument("--label", default="after")
    parser.add_argument("--text-index", default="relevance", choices=["relevance", "lookup", "term_overlap"])
    parser.add_argument("--streaming", type=int, default=0, metavar="SHARDS",
                        help="measure the streaming index over this many shards instead")
    parser.add_argument("--narrow", action="store_true",
                        help="measure what narrow queries pay for the per-query depth instead")
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--rounds", type=int, default=9, help="timing rounds; q/s is their best")
    parser.add_argument("--fixed", action="store_true", help="also measure fixed text depths (the frontier)")
    parser.add_argument("--one-thread", action="store_true",
                        help="also time each preference's batch on one thread (parallel=False)")
    parser.add_argument("--out", type=Path)
    parser.add_argument("--merge", type=Path, nargs="+")
    args = parser.parse_args()
    if args.merge:
        print(merge(args.merge))
        return
    started = time.perf_counter()
    if args.narrow:
        rows = measure_narrow(args)
        print(markdown_table(["corpus", "k", "preference", "queries", "depth", "batch q/s tuned / fixed",
                              "single ms tuned / fixed"],
                             [[r["corpus"], r["k"], r["preference"], r["queries"], r["depth"],
                               f"{r['tuned_qps']:,.0f} / {r['fixed_qps']:,.0f}",
                               f"{r['tuned_ms']:.3f} / {r['fixed_ms']:.3f}"] for r in rows]))
        if args.out:
            args.out.write_text(json.dumps({"machine": machine_info(), "rows": rows}, indent=1))
        return
    rows = measure_streaming(args) if args.streaming else measure(args)
    doc = {"machine": machine_info(), "rows": rows, "wall_seconds": time.perf_counter() - started}
    if args.out:
        args.out.write_text(json.dumps(doc, indent=1))
    print(merge([args.out]) if args.out else json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()
