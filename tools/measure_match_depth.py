"""Measures, per query, the hybrid's recall against the exhaustive cascade as a function
of the text depth, beside how many documents the query's words match and how many score
near its best (its score heads): the raw material of the depth rule that deepens broad
queries (`_vorlex_impl`'s share of the matched documents, and the multiple of the score
head a BM25 side searches within it).

For each corpus and query kind (benchmarks/datasets.py `recall_corpus`,
`known_item_queries`), each k in 10 and 100 and each speed preference of the shipped
BM25 model: the model's text depth d0 for the corpus; the recall of every query at fixed
text depths d0 and each power of two above it up to the corpus size (the vector depth
tuned, as the hybrid runs it; past every query's matches the sweep stops); each query's
matched-document count and its score heads at each of HEAD_FRACTIONS. Written as JSON,
one record per (corpus, kind, k, preference).

    .venv/bin/python tools/measure_match_depth.py --corpora stdlib,manpages \
        --out tools/tuner_measurements/match_depth.json
    .venv/bin/python tools/measure_match_depth.py --table tools/tuner_measurements/match_depth.json
    .venv/bin/python tools/measure_match_depth.py --corpora stdlib,manpages \
        --out tools/tuner_measurements/score_heads.json
    .venv/bin/python tools/measure_match_depth.py --heads tools/tuner_measurements/score_heads.json 0.015

With --table, prints for each recall point of the depth rule the smallest share of its
matched documents a broad query must be searched to for every record's mean recall to
reach the point (the worst record), and which record needs it; the header's table is that
plus 0.05 (`kMatchedShares` in src/native/nuvaro/cascade_rows.hpp). With --heads, prints
for each preference the score-head rule (fraction of the best score, multiple of the
head, share of the matches searched at least) with the least mean text depth that keeps
every record's mean recall at least MARGIN above both its floor and its promise
(`kHeadFraction`, `kHeadFactors`, `kHeadShares`; the shipped values took 0.015 for
"fast" and "balanced", 0.005 for "accurate", one fraction for all).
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

KINDS = ("sentence", "keywords", "broad")
HEAD_FRACTIONS = (0.05, 0.1, 0.15, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9)
HEAD_FACTORS = (0.5, 0.75, 1, 1.5, 2, 3, 4, 6, 8, 12, 16, 24, 32)
HEAD_SHARES = (0.0, 0.3, 0.42, 0.59, 0.7, 0.89)
FLOORS = {"fast": 0.80, "balanced": 0.90, "accurate": 0.95}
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
SHARES = (0.42, 0.51, 0.59, 0.65, 0.70, 0.80, 0.89, 0.98, 1.00)  # kMatchedShares


def power_of_two_at_least(wanted: float, base: int, documents: int) -> int:
    """`base` unless `wanted` is past it; else the smallest power of two holding it, at most
    `documents`."""
    if not wanted > base:
        return base
    depth = 1
    while depth < wanted and depth < documents:
        depth *= 2
    return min(depth, documents)


def rule_depth(base: int, matched: int, share: float, documents: int) -> int:
    """nuvaro::matched_text_depth."""
    if base < 1 or base >= documents:
        return base
    return power_of_two_at_least(-(-share * matched // 1), base, documents)


def head_depth(base: int, head: int, matched: int, factor: float, share: float, documents: int) -> int:
    """nuvaro::head_text_depth."""
    if base < 1 or base >= documents:
        return base
    wanted = min(-(-factor * head // 1), matched)
    return max(power_of_two_at_least(wanted, base, documents), rule_depth(base, matched, share, documents))


def first_column(r: dict, depth: int) -> int:
    """The measured depth that serves `depth`: the first at or past it; the last (past every
    query's matches, so as good as any deeper one) when none is."""
    return next((i for i, d in enumerate(r["depths"]) if d >= depth), len(r["depths"]) - 1)


def rule_recall(r: dict, share: float, fraction: float | None = None, factor: float = 0.0) -> tuple[float, float]:
    """(mean recall, mean text depth, at most each query's matches) of a record under the
    share rule, or with `fraction` the head rule (a multiple `factor` of the head, at
    least `share` of the matches)."""
    recall = np.asarray(r["recall"])
    heads = r["heads"][str(fraction)] if fraction is not None else None
    got, spent = [], []
    for q, m in enumerate(r["matched"]):
        if heads is None:
            depth = rule_depth(r["base_depth"], m, share, r["documents"])
        else:
            depth = head_depth(r["base_depth"], heads[q], m, factor, share, r["documents"])
        got.append(recall[first_column(r, depth), q])
        spent.append(min(depth, m) if m else depth)
    return float(np.mean(got)), float(np.mean(spent))


def head_table(records: list[dict], margin: float) -> None:
    for preference in PREFERENCES:
        picked = [r for r in records if r["preference"] == preference]
        needed = [max(FLOORS[preference], r["expected_recall"]) + margin for r in picked]
        best = None
        for fraction in HEAD_FRACTIONS:
            for factor in HEAD_FACTORS:
                for share in HEAD_SHARES:
                    cells = [rule_recall(r, share, fraction, factor) for r in picked]
                    if all(got >= need for (got, _), need in zip(cells, needed)):
                        cost = float(np.mean([np.log(max(spent, 1.0)) for _, spent in cells]))
                        if best is None or cost < best[0]:
                            best = (cost, fraction, factor, share, cells)
        if best is None:
            print(f"{preference}: no head rule keeps every record {margin} above its promise")
            continue
        _, fraction, factor, share, cells = best
        print(f"{preference}: fraction {fraction}, factor {factor}, share {share}")
        for r, (got, spent) in zip(picked, cells):
            old = rule_recall(r, float(np.interp(r["expected_recall"], POINTS, SHARES)))
            print(f"  {r['corpus']} {r['kind']} k={r['k']}: promised {r['expected_recall']:.3f}, "
                  f"share rule {old[0]:.3f} at depth {old[1]:.0f}, head rule {got:.3f} at {spent:.0f}")


def share_table(records: list[dict]) -> None:
    shares = np.round(np.arange(0.01, 1.001, 0.01), 2)
    needed = {p: (0.0, None) for p in POINTS}
    for r in records:
        recall = np.asarray(r["recall"])
        for share in shares:
            picked = [first_column(r, rule_depth(r["base_depth"], m, share, r["documents"])) for m in r["matched"]]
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
    if len(sys.argv) in (3, 4) and sys.argv[1] == "--heads":
        head_table(json.loads(Path(sys.argv[2]).read_text()), float(sys.argv[3]) if len(sys.argv) == 4 else 0.015)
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
            heads = {str(f): text._score_heads(queries, f).tolist() for f in HEAD_FRACTIONS}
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
                        if depth >= n or depth >= matched.max():
                            break
                        depth = min(n, 1 << int(depth).bit_length())  # the next power of two above
                    records.append({"corpus": corpus, "kind": kind, "documents": n, "k": k, "preference": preference,
                                    "expected_recall": p.expected_recall, "base_depth": d0,
                                    "vector_k": min(p.vector_k, n), "matched": matched.tolist(), "heads": heads,
                                    "depths": depths, "recall": recalls})
                    print(f"{corpus} {kind} k={k} {preference}: d0 {d0}, recall at d0 {np.mean(recalls[0]):.3f}, "
                          f"at {depths[-1]} {np.mean(recalls[-1]):.3f}", flush=True)
            print(f"{corpus} {kind}: {time.perf_counter() - started:.0f}s; matched median "
                  f"{np.median(matched) / n:.3%}, share above 5 %: {np.mean(matched > 0.05 * n):.2f}", flush=True)
            args.out.write_text(json.dumps(records))


if __name__ == "__main__":
    main()
