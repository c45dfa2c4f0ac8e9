"""Sub-k tuner: how fast it answers, and whether the recall it promises is the recall the
hybrid cascade then gets.

Speed: `TunedModel.predict_one` without a cache (every call a new question), a repeated
question through `SubkTuner.predict` (one dictionary lookup), both in CPU time of the
calling thread (best of 7 runs, the loop's own cost taken off), and `default_tuner`
reading the shipped model once per process.

Calibration: for each speed preference and cutoff, the shipped "relevance" model's
`expected_recall` next to the recall@cutoff that the cascade measures when it runs at the
depths the tuner gave (BM25 to text_k, the vector index over those hits to vector_k, the
hybrid's default fusion), against the exhaustive hybrid (full BM25 and full vector
rankings, fused). Corpora: synthetic ones drawn from the generator's world with seeds and
sizes it never used, and WordNet 3.0 glosses with their all-MiniLM-L6-v2 embeddings
(queries: held-out glosses and their embeddings), when that data is available.

    .venv/bin/python benchmarks/bench_tuner.py                      # speed and calibration
    .venv/bin/python benchmarks/bench_tuner.py --speed-only
    .venv/bin/python benchmarks/bench_tuner.py --sizes 2000,20000 --no-wordnet
"""

from __future__ import annotations

import sys
import time
import timeit
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from common import RESULTS_DIR, benchmark_parser, log, markdown_table, parse_ints, result_document, write_report  # noqa: E402
from make_tuner_models import SEED, CascadeLab, SyntheticCorpora, topics_for  # noqa: E402

CUTOFFS = (10, 100)


def speed() -> dict:
    from nuvaro_engine.tuning import _subk_tuner

    started = time.perf_counter()
    tuner = _subk_tuner.default_tuner("relevance")
    first_call = time.perf_counter() - started
    started = time.perf_counter()
    again = _subk_tuner.default_tuner("relevance")
    second_call = time.perf_counter() - started
    model = tuner.model
    sizes = np.unique(np.geomspace(1000, 10**7, 5000).astype(np.int64)).tolist()
    cutoffs = [10, 37, 100, 420]

    def uncached():
        for size in sizes:
            for cutoff in cutoffs:
                model.predict_one(size, cutoff)

    def loop_only():
        for size in sizes:
            for cutoff in cutoffs:
                pass

    # CPU time of this thread, best of several runs: on a shared machine wall time also
    # counts the time the thread waits for a core.
    def best(fn, number, repeat):
        return min(timeit.repeat(fn, number=number, repeat=repeat, timer=time.thread_time)) / number

    calls = len(sizes) * len(cutoffs)
    per_uncached = best(uncached, 1, 7) / calls
    per_loop = best(loop_only, 1, 7) / calls
    tuner.predict(123_456, 100)
    per_cached = best(lambda: tuner.predict(123_456, 100), 200_000, 7)
    per_nothing = best(lambda: None, 200_000, 7)
    return {
        "predict_one_uncached_us": (per_uncached - per_loop) * 1e6,
        "predict_cached_us": (per_cached - per_nothing) * 1e6,
        "default_tuner_first_ms": first_call * 1e3,
        "default_tuner_again_us": second_call * 1e6,
        "same_tuner": again is tuner,
    }


def calibrate(label: str, lab: CascadeLab, tuner) -> list[dict]:
    rows = []
    for cutoff in CUTOFFS:
        for preference in tuner.speed_preferences:
            p = tuner.predict(lab.size, cutoff, preference)
            measured = lab.recall(min(p.text_k, lab.size), min(p.vector_k, lab.size), p.top_k)
            rows.append({"corpus": label, "size": lab.size, "cutoff": cutoff, "preference": preference,
                         "text_k": min(p.text_k, lab.size), "vector_k": min(p.vector_k, lab.size),
                         "promised": p.expected_recall, "measured": measured,
                         "error": None if p.expected_recall is None else measured - p.expected_recall})
    return rows


def synthetic_labs(sizes: list[int], queries: int):
    for size in sizes:
        seed = SEED + 999_983 + size  # never a seed the generator drew from
        world = SyntheticCorpora(seed, topics_for(size))
        texts, vectors, ids, offsets = world.documents(size, seed)
        query_texts, query_vectors = world.queries(vectors, ids, offsets, queries, seed + 1)
        yield "synthetic (held out)", CascadeLab(texts, vectors, query_texts, query_vectors, max(CUTOFFS))


def wordnet_lab(queries: int):
    from datasets import wordnet_embeddings, wordnet_glosses

    glosses = wordnet_glosses()
    vectors = wordnet_embeddings()
    order = np.random.default_rng(SEED).permutation(len(glosses))
    held, base = order[:queries], order[queries:]
    return CascadeLab([glosses[i] for i in base], vectors[base], [glosses[i] for i in held], vectors[held],
                      max(CUTOFFS))


def summarise(doc: dict):
    s = doc["speed"]
    lines = ["### Speed", "",
             markdown_table(["measure", "value"], [
                 ["predict_one, uncached (µs per call)", s["predict_one_uncached_us"]],
                 ["SubkTuner.predict, repeated question (µs per call)", s["predict_cached_us"]],
                 ["default_tuner('relevance'), first call (ms)", s["default_tuner_first_ms"]],
                 ["default_tuner('relevance'), again (µs, same object)", s["default_tuner_again_us"]],
             ]), ""]
    goals = [f"uncached predict_one ≤ 2 µs: {'met' if s['predict_one_uncached_us'] <= 2 else 'missed'}",
             f"repeated question ≤ 0.3 µs: {'met' if s['predict_cached_us'] <= 0.3 else 'missed'}",
             f"one model read per process and type: {'met' if s['same_tuner'] else 'missed'}"]
    rows = doc.get("calibration", [])
    if rows:
        lines += ["### Calibration", "", markdown_table(
            ["corpus", "passages", "cutoff", "preference", "text_k", "vector_k", "promised", "measured", "error"],
            [[r["corpus"], r["size"], r["cutoff"], r["preference"], r["text_k"], r["vector_k"], r["promised"],
              r["measured"], r["error"]] for r in rows]), ""]
        errors = [abs(r["error"]) for r in rows if r["error"] is not None]
        within = sum(e <= 0.05 for e in errors)
        goals.append(f"promised recall within ±0.05 of measured: {within} of {len(errors)} rows")
    return "\n".join(lines + ["### Goals", ""] + [f"- {g}" for g in goals]), goals


def main() -> None:
    parser = benchmark_parser(__doc__.split("\n\n")[0], "tuner")
    parser.add_argument("--sizes", type=parse_ints, default=[2000, 20000, 200000])
    parser.add_argument("--queries", type=int, default=300)
    parser.add_argument("--speed-only", action="store_true")
    parser.add_argument("--no-wordnet", action="store_true")
    args = parser.parse_args()
    started = time.perf_counter()
    from nuvaro_engine.tuning._subk_tuner import default_tuner

    doc = result_document("tuner", args, ["numpy", "bm25s"], speed=speed())
    if not args.speed_only:
        tuner = default_tuner("relevance")
        rows = []
        for label, lab in synthetic_labs(args.sizes, args.queries):
            rows += calibrate(label, lab, tuner)
            log(f"calibrated {label} at {lab.size} passages")
        if not args.no_wordnet:
            try:
                lab = wordnet_lab(args.queries)
            except Exception as exc:  # noqa: BLE001 - any failure means: no WordNet rows
                log(f"WordNet data unavailable ({type(exc).__name__}: {exc}); no WordNet rows")
            else:
                rows += calibrate("WordNet glosses + MiniLM", lab, tuner)
        doc["calibration"] = rows
    doc["wall_seconds"] = time.perf_counter() - started
    write_report(args.out or RESULTS_DIR / "tuner.json", doc, summarise)


if __name__ == "__main__":
    main()
