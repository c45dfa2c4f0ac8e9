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
`parallel=True`, best of three) and the median single-query latency (100 queries, one
thread).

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

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import log, machine_info, markdown_table  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
CUTOFFS = (10, 100)
PREFERENCES = ("fast", "balanced", "accurate")
FLOORS = {"fast": 0.80, "balanced": 0.90, "accurate": 0.95}
KINDS = ("sentence", "keywords")
SEED = 68_068  # not the seed tools/measure_match_depth.py fitted the depth rule with


def depth_rule():
    """This build's depth rule for a broad query, read from its header (None when the
    build has none): (recall points, shares)."""
    header = ROOT / "src" / "native" / "nuvaro" / "cascade_rows.hpp"
    text = header.read_text() if header.exists() else ""
    points = re.search(r"kRecallPoints\[\] = \{([^}]*)\}", text)
    shares = re.search(r"kMatchedShares\[\] = \{([^}]*)\}", text)
    if not points or not shares:
        return None
    return [float(x) for x in points.group(1).split(",")], [float(x) for x in shares.group(1).split(",")]


def rule_depths(rule, base: int, matched: np.ndarray, promised: float, n: int) -> np.ndarray:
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


def hit_rows(results, k: int) -> np.ndarray:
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


def text_side(kind: str, documents: list[str]):
    from nuvaro_engine._registry import _ENGINE_REGISTRY

    text = _ENGINE_REGISTRY[kind]()
    # Filled by `add`, so that every side counts its documents by `size`.
    text.add([str(i) for i in range(len(documents))], list(documents))
    return text


def measure(args) -> list[dict]:
    import datasets
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
    from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

    rule = depth_rule() if args.label != "before" else None
    rows = []
    for corpus in args.corpora.split(","):
        documents, vectors, sentence_of = datasets.recall_corpus(corpus)
        n = len(documents)
        text = text_side(args.text_index, documents)
        vector = _NuvaroCore()
        vector.fit(np.ascontiguousarray(vectors, dtype=np.float32), parallel=True)
        counts = getattr(text, "_match_counts", None)
        for kind in KINDS:
            queries, query_vectors = datasets.known_item_queries(documents, vectors, args.queries, kind, SEED,
                                                                 sentence_of)
            matched = np.asarray(counts(queries)) if counts is not None else None
            share_over_5 = None if matched is None else float(np.mean(matched > 0.05 * n))
            for k in CUTOFFS:
                truth = hit_rows(_VorlexCore(text_index=text, vector_index=vector, text_k=n, vector_k=n)
                                 .search(queries, query_vectors, k=k, parallel=True), k)
                for preference in PREFERENCES:
                    hybrid = _VorlexCore(text_index=text, vector_index=vector, speed_preference=preference)
                    best, found = math.inf, None
                    for _ in range(3):
                        started = time.perf_counter()
                        results = hybrid.search(queries, query_vectors, k=k, parallel=True)
                        best = min(best, time.perf_counter() - started)
                        found = hit_rows(results, k)
                    singles = []
                    for i in range(min(100, len(queries))):
                        started = time.perf_counter()
                        hybrid.search(queries[i], query_vectors[i], k=k)
                        singles.append(time.perf_counter() - started)
                    tuner = hybrid_tuner(hybrid, n, k, preference)
                    base = min(tuner.text_k, n)
                    if rule is not None and matched is not None and tuner.expected_recall is not None:
                        depth = float(np.mean(rule_depths(rule, base, matched, tuner.expected_recall, n)))
                    else:
                        depth = float(base)
                    row = {"label": args.label, "text_index": args.text_index, "corpus": corpus, "documents": n,
                           "kind": kind, "k": k, "preference": preference, "text_depth": depth,
                           "expected": hybrid.expected_recall, "measured": recall(found, truth),
                           "qps": len(queries) / best, "single_ms": 1e3 * float(np.median(singles)),
                           "matched_over_5pct": share_over_5,
                           "matched_median_pct": None if matched is None else 100 * float(np.median(matched)) / n}
                    rows.append(row)
                    log(f"{args.label} {args.text_index} {corpus} {kind} k={k} {preference}: depth {depth:.0f}, "
                        f"expected {row['expected']}, measured {row['measured']:.3f}, {row['qps']:,.0f} q/s, "
                        f"{row['single_ms']:.2f} ms")
    return rows


def hybrid_tuner(hybrid, n: int, k: int, preference: str):
    from nuvaro_engine.tuning._subk_tuner import default_tuner

    index_type = getattr(hybrid.text_index, "index_type", None)
    tuner = default_tuner(index_type) or default_tuner("relevance")
    return tuner.predict(n, k, preference)


def merge(paths: list[Path]) -> str:
    docs = [json.loads(p.read_text()) for p in paths]
    rows = [r for d in docs for r in d["rows"]]
    key = lambda r: (r["text_index"], r["corpus"], r["kind"], r["k"], PREFERENCES.index(r["preference"]))  # noqa: E731
    cells = {}
    for r in rows:
        cells.setdefault(key(r), {})[r["label"]] = r
    labels = list(dict.fromkeys(r["label"] for r in rows))
    table = []
    worst_gap, floors_missed = -1.0, []
    for cell in sorted(cells):
        here = cells[cell]
        first = next(iter(here.values()))
        line = [first["text_index"], f"{first['corpus']} ({first['documents']:,})", first["kind"],
                "" if first["matched_median_pct"] is None else f"{first['matched_median_pct']:.1f} %",
                first["k"], first["preference"]]
        for label in labels:
            r = here.get(label)
            if r is None:
                line += ["–"]
                continue
            gap = None if r["expected"] is None else r["expected"] - r["measured"]
            line.append(f"{r['text_depth']:,.0f} / {r['expected'] or 0:.3f} / {r['measured']:.3f} / "
                        f"{r['qps']:,.0f} / {r['single_ms']:.2f}")
            if label == labels[-1]:
                if gap is not None:
                    worst_gap = max(worst_gap, gap)
                if r["measured"] < FLOORS[r["preference"]]:
                    floors_missed.append(cell)
        table.append(line)
    headers = ["text side", "corpus (docs)", "queries", "median matched", "k", "preference"] + [
        f"{label}: depth / expected / measured / batch q/s / single ms" for label in labels]
    summary = [markdown_table(headers, table), "",
               f"- {labels[-1]}: worst expected − measured {worst_gap:+.3f}; floors missed in {len(floors_missed)} "
               f"of {len(table)} cells" + (f": {floors_missed}" if floors_missed else "")]
    return "\n".join(summary)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpora", default="wordnet,stdlib,manpages")
    parser.add_argument("--queries", type=int, default=300)
    parser.add_argument("--label", default="after")
    parser.add_argument("--text-index", default="relevance", choices=["relevance", "lookup", "term_overlap"])
    parser.add_argument("--out", type=Path)
    parser.add_argument("--merge", type=Path, nargs="+")
    args = parser.parse_args()
    if args.merge:
        print(merge(args.merge))
        return
    started = time.perf_counter()
    rows = measure(args)
    doc = {"machine": machine_info(), "rows": rows, "wall_seconds": time.perf_counter() - started}
    if args.out:
        args.out.write_text(json.dumps(doc, indent=1))
    print(merge([args.out]) if args.out else json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()
