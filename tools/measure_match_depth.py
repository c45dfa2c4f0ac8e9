"""Measures, per query, the hybrid's recall against the exhaustive cascade as a function
of the text depth, beside how many documents the query's words match: the raw material
of the depth rule that deepens broad queries (`_vorlex_impl`'s share of the matched
documents).

For each corpus and query kind (benchmarks/datasets.py `recall_corpus`,
`known_item_queries`), each k in 10 and 100 and each speed preference of the shipped
BM25 model: the model's text depth d0 for the corpus; the recall of every query at fixed
text depths d0 and each power of two above it up to the corpus size (the vector depth
tuned, as the hybrid runs it); each query's matched-document count. Written as JSON, one
record per (corpus, kind, k, preference).

    .venv/bin/python tools/measure_match_depth.py --corpora stdlib,manpages \
        --out tools/tuner_measurements/match_depth.json
    .venv/bin/python tools/measure_match_depth.py --table tools/tuner_measurements/match_depth.json

With --table, prints for each recall point of the depth rule the smallest share of its
matched documents a broad query must be searched to for every record's mean recall to
reach the point (the worst record), and which record needs it; the header's table is that
plus 0.05 (`kMatchedShares` in src/native/nuvaro/cascade_rows.hpp).
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "benchmarks"))

KINDS = ("sentence", "keywords")
CUTOFFS = (10, 100)
PREFERENCES = ("fast", "balanced", "accurate")


def hit_rows(results: list, k: int) -> np.ndarray:
    out = np.full((len(results), k), -1, np.int64)
    for i, row in enumerate(results):
        for j, hit in enumerate(row[:k]):
            out[i, j] = int(hit.id)
    return out


def per_query_recall(found: np.ndarray, truth: np.ndarray) -> np.ndarray:
    out = np.empty(len(found))
    for i, (f, t) in enumerate(zip(found, truth)):
        t = t[t >= 0]
        out[i] = np.isin(t, f[f >= 0]).sum() / max(len(t), 1)
    return out


def matched_counts(text: Any, queries: list[str], n: int, chunk: int = 32) -> np.ndarray:
    """Documents each query scores above zero, from a full-depth text search."""
    counts = np.empty(len(queries), np.int64)
    for start in range(0, len(queries), chunk):
        _, scores = text.search_raw(queries[start:start + chunk], k=n)
        counts[start:start + chunk] = (np.asarray(scores) > 0).sum(axis=1)
    return counts


POINTS = (0.80, 0.85, 0.90, 0.93, 0.95, 0.97, 0.98, 0.99, 1.00)


def rule_depth(base: int, matched: int, share: float, documents: int) -> int:
    """nuvaro::matched_text_depth."""
    if base < 1 or base >= documents:
        return base
    wanted = -(-share * matched // 1)
    if not wanted > base:
        return base
    depth = 1
    while depth < wanted and depth < documents:
        depth *= 2
    return min(depth, documents)


def share_table(records: list[dict]) -> None:
    shares = np.round(np.arange(0.01, 1.001, 0.01), 2)
    needed = {p: (0.0, None) for p in POINTS}
    for r in records:
        column = {d: i for i, d in enumerate(r["depths"])}
        recall = np.asarray(r["recall"])
        for share in shares:
            picked = [column[rule_depth(r["base_depth"], m, share, r["documents"])] for m in r["matched"]]
            mean = float(np.mean(recall[picked, np.arange(len(picked))]))
            for p in POINTS:
                if mean >= p and share > needed[p][0] and not r.get(f"_met{p}"):
                    needed[p] = (share, (r["corpus"], r["kind"], r["k"], r["preference"]))
                if mean >= p:
                    r[f"_met{p}"] = True
        for p in POINTS:
            if not r.get(f"_met{p}"):
                needed[p] = (1.0, (r["corpus"], r["kind"], r["k"], r["preference"]))
    for p in POINTS:
        share, record = needed[p]
        print(f"recall {p:.2f}: share {share:.2f} (worst: {record})")


def main() -> None:
    if len(sys.argv) == 3 and sys.argv[1] == "--table":
        share_table(json.loads(Path(sys.argv[2]).read_text()))
        return
    import datasets
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
    from nuvaro_engine.indexes._scored_text import _RelevanceCore
    from nuvaro_engine.indexes._vorlex_impl import _VorlexCore
    from nuvaro_engine.tuning._subk_tuner import default_tuner

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpora", default="wordnet,stdlib,manpages")
    parser.add_argument("--queries", type=int, default=300)
    parser.add_argument("--seed", type=int, default=68_001)
    parser.add_argument("--out", type=Path, required=True)
    args = parser.parse_args()
    tuner = default_tuner("relevance")
    records = json.loads(args.out.read_text()) if args.out.exists() else []
    for corpus in args.corpora.split(","):
        documents, vectors, sentence_of = datasets.recall_corpus(corpus)
        n = len(documents)
        text = _RelevanceCore()
        text.fit(list(documents))
        vector = _NuvaroCore()
        vector.fit(np.ascontiguousarray(vectors, dtype=np.float32), parallel=True)
        for kind in KINDS:
            if any(r["corpus"] == corpus and r["kind"] == kind for r in records):
                continue
            queries, query_vectors = datasets.known_item_queries(documents, vectors, args.queries, kind, args.seed,
                                                                 sentence_of)
            started = time.perf_counter()
            matched = matched_counts(text, queries, n)
            for k in CUTOFFS:
                truth = hit_rows(_VorlexCore(text_index=text, vector_index=vector, text_k=n, vector_k=n)
                                 .search(queries, query_vectors, k=k, parallel=True), k)
                for preference in PREFERENCES:
                    p = tuner.predict(n, k, preference)
                    d0 = min(p.text_k, n)
                    depths, recalls = [], []
                    depth = d0
                    while True:
                        hybrid = _VorlexCore(text_index=text, vector_index=vector, text_k=depth,
                                             speed_preference=preference)
                        found = hit_rows(hybrid.search(queries, query_vectors, k=k, parallel=True), k)
                        depths.append(depth)
                        recalls.append(per_query_recall(found, truth).round(4).tolist())
                        if depth >= n:
                            break
                        depth = min(n, 1 << int(depth).bit_length())  # the next power of two above
                    records.append({"corpus": corpus, "kind": kind, "documents": n, "k": k, "preference": preference,
                                    "expected_recall": p.expected_recall, "base_depth": d0,
                                    "vector_k": min(p.vector_k, n), "matched": matched.tolist(),
                                    "depths": depths, "recall": recalls})
                    print(f"{corpus} {kind} k={k} {preference}: d0 {d0}, recall at d0 {np.mean(recalls[0]):.3f}, "
                          f"at {depths[-1]} {np.mean(recalls[-1]):.3f}", flush=True)
            print(f"{corpus} {kind}: {time.perf_counter() - started:.0f}s; matched median "
                  f"{np.median(matched) / n:.3%}, share above 5 %: {np.mean(matched > 0.05 * n):.2f}", flush=True)
            args.out.write_text(json.dumps(records))


if __name__ == "__main__":
    main()
