"""The hybrid's `expected_recall` against the recall its search measures, per corpus, cutoff
and speed preference, with the text depth each preference picks and the batch speed it buys.

For each tuner model given (by default the shipped model of the text index type asked:
"relevance", BM25, or with `--text-index lookup` the keyword index's; `--model
LABEL=PATH` adds others, e.g. the model of an earlier commit as "before"), each corpus, k in
10 and 100 and each speed preference: the model's prediction for the corpus size (text_k,
vector_k, expected_recall); the recall@k that the hybrid (`_VorlexCore` over the same two
fitted sides) measures at those depths against the exhaustive cascade (the same hybrid with
text_k and vector_k equal to the corpus size); and the hybrid's batch queries per second at
those depths (all queries in one `search` call, `parallel=True`, best of five).

Corpora (benchmarks/datasets.py; MiniLM embeddings, cached):
- WordNet 3.0 synsets as "lemmas: definition" (117,659), queries: example sentences of the
  glosses drawn with this benchmark's seed (the shipped model's seed draws others);
- the Python standard library's API entries, queries: the first sentence of entries held out
  with this benchmark's seed;
- with `--corpora ...,wordnet-verbs,wordnet-adjectives`, two smaller WordNet corpora that
  the model never measured: the synsets of one part of speech, queries example sentences of
  their own glosses.
For the keyword index each query is the three longest words of its sentence instead
(`datasets.keyword_query`), embedded as such, as the model maker measures it.

    .venv/bin/python benchmarks/bench_expected_recall.py
    .venv/bin/python benchmarks/bench_expected_recall.py --model before=/tmp/relevance_before.npz
    .venv/bin/python benchmarks/bench_expected_recall.py --corpora stdlib --queries 200
    .venv/bin/python benchmarks/bench_expected_recall.py --text-index lookup
"""

from __future__ import annotations

import importlib.resources
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import RESULTS_DIR, benchmark_parser, log, markdown_table, result_document, write_report  # noqa: E402

CUTOFFS = (10, 100)
PREFERENCES = ("fast", "balanced", "accurate")
SEED = 64_064  # not the seed the shipped models were measured with
TOLERANCE = 0.05


def corpus_task(name: str, queries: int, seed: int, keywords: bool):
    import datasets

    if name == "wordnet":
        return "WordNet synsets", datasets.wordnet_synset_task(queries, seed=seed, keywords=keywords)
    if name == "stdlib":
        return "Python stdlib API", datasets.stdlib_task(queries, seed=seed, keywords=keywords)
    if name in ("wordnet-verbs", "wordnet-adjectives"):
        part = {"wordnet-verbs": "verb", "wordnet-adjectives": "adj"}[name]
        return f"WordNet {name.split('-')[1]}", datasets.wordnet_part_task(part, queries, seed=seed, keywords=keywords)
    raise SystemExit(f"unknown corpus {name!r}")


def positions(results, k: int) -> np.ndarray:
    out = np.full((len(results), k), -1, np.int64)
    for i, row in enumerate(results):
        for j, hit in enumerate(row[:k]):
            out[i, j] = int(hit.id)
    return out


def overlap(found: np.ndarray, truth: np.ndarray) -> float:
    """Mean over queries of |found ∩ truth| / |truth| (the truth's -1 slots not counted)."""
    total = 0.0
    for f, t in zip(found, truth):
        t = t[t >= 0]
        total += np.isin(t, f[f >= 0]).sum() / max(len(t), 1)
    return total / len(found)


def measure_corpus(name: str, models: dict, queries: int, seed: int, text_type: str) -> list[dict]:
    from nuvaro_engine._registry import _ENGINE_REGISTRY
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
    from nuvaro_engine.indexes._vorlex_impl import _VorlexCore
    from nuvaro_engine.tuning._subk_tuner import SubkTuner

    label, (texts, vectors, query_texts, query_vectors) = corpus_task(name, queries, seed, text_type == "lookup")
    query_texts, query_vectors = list(query_texts), np.ascontiguousarray(query_vectors, dtype=np.float32)
    text = _ENGINE_REGISTRY[text_type]()
    text.fit(list(texts))
    if text.size != len(texts):
        # The keyword index keeps no ids after `fit`, so its size reads 0; filled by
        # `add`, it counts its documents, as the measurements below read them.
        text = _ENGINE_REGISTRY[text_type]()
        text.add([str(i) for i in range(len(texts))], list(texts))
    vector = _NuvaroCore()
    vector.fit(np.ascontiguousarray(vectors, dtype=np.float32), parallel=True)
    n = len(texts)

    def search(k, **depths):
        hybrid = _VorlexCore(text_index=text, vector_index=vector, **depths)
        best, found = np.inf, None
        for _ in range(5):
            started = time.perf_counter()
            results = hybrid.search(query_texts, query_vectors, k=k, parallel=True)
            best = min(best, time.perf_counter() - started)
            found = positions(results, k)
        return found, len(query_texts) / best, hybrid

    rows = []
    for k in CUTOFFS:
        truth = positions(_VorlexCore(text_index=text, vector_index=vector, text_k=n, vector_k=n)
                          .search(query_texts, query_vectors, k=k, parallel=True), k)
        for model_label, path in models.items():
            tuner = SubkTuner(path)
            for preference in PREFERENCES:
                p = tuner.predict(n, k, preference)
                # The depths the hybrid runs at: the tuner's, each capped by its side's size.
                found, qps, _ = search(k, text_k=min(p.text_k, n), vector_k=min(p.vector_k, n))
                measured = overlap(found, truth)
                rows.append({"model": model_label, "corpus": label, "size": n, "k": k, "preference": preference,
                             "text_k": min(p.text_k, n), "vector_k": min(p.vector_k, n),
                             "expected": p.expected_recall, "measured": measured,
                             "error": None if p.expected_recall is None else measured - p.expected_recall,
                             "qps": qps})
                log(f"{model_label:>8} {label} k={k} {preference}: text_k {rows[-1]['text_k']}, expected "
                    f"{p.expected_recall}, measured {measured:.3f}, {qps:,.0f} q/s")
    return rows


def summarise(doc: dict):
    rows = doc["rows"]
    table = markdown_table(
        ["model", "corpus", "docs", "k", "preference", "text_k", "vector_k", "expected_recall", "measured", "error",
         "batch q/s"],
        [[r["model"], r["corpus"], f"{r['size']:,}", r["k"], r["preference"], r["text_k"], r["vector_k"],
          None if r["expected"] is None else f"{r['expected']:.3f}", f"{r['measured']:.3f}",
          None if r["error"] is None else f"{r['error']:+.3f}", f"{r['qps']:,.0f}"] for r in rows])
    goals = []
    floors = {"accurate": 0.95, "balanced": 0.90, "fast": 0.80}
    for model in dict.fromkeys(r["model"] for r in rows):
        mine = [r for r in rows if r["model"] == model]
        for corpus in dict.fromkeys(r["corpus"] for r in mine):
            here = [r for r in mine if r["corpus"] == corpus]
            errors = [abs(r["error"]) for r in here if r["error"] is not None]
            within = sum(e <= TOLERANCE for e in errors)
            met = sum(r["measured"] >= floors[r["preference"]] for r in here)
            goals.append(f"{model}, {corpus}: |expected − measured| ≤ {TOLERANCE} in {within} of {len(errors)} rows; "
                         f"preference's recall floor met in {met} of {len(here)}")
    return "\n".join([table, "", "### Goals", ""] + [f"- {g}" for g in goals]), goals


def main() -> None:
    parser = benchmark_parser(__doc__.split("\n\n")[0], "expected_recall.json")
    parser.add_argument("--corpora", default="wordnet,stdlib")
    parser.add_argument("--queries", type=int, default=400)
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--model", action="append", default=[], metavar="LABEL=PATH",
                        help="a tuner model to measure besides the shipped one")
    parser.add_argument("--text-index", default="relevance", choices=["relevance", "lookup"],
                        help="the hybrid's text side: BM25 (relevance) or the keyword index (lookup)")
    args = parser.parse_args()
    started = time.perf_counter()
    models = {}
    for item in args.model:
        model_label, _, path = item.partition("=")
        models[model_label] = Path(path)
    shipped = importlib.resources.files("nuvaro_engine.tuning") / "models" / f"{args.text_index}.npz"
    with importlib.resources.as_file(shipped) as path:
        models["shipped"] = Path(path)
        rows = []
        for name in args.corpora.split(","):
            rows += measure_corpus(name, models, args.queries, args.seed, args.text_index)
    doc = result_document("expected_recall", args, ["numpy", "bm25s"], rows=rows)
    doc["wall_seconds"] = time.perf_counter() - started
    write_report(args.out if args.out.suffix == ".json" else args.out.with_suffix(".json"), doc, summarise)


if __name__ == "__main__":
    main()
