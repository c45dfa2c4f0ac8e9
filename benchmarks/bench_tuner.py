"""Sub-k tuner: how fast it answers.

`TunedModel.predict_one` without a cache (every call a new question), a repeated
question through `SubkTuner.predict` (one dictionary lookup), both in CPU time of the
calling thread (best of 7 runs, the loop's own cost taken off), and `default_tuner`
reading the shipped model once per process. Whether the recall the model promises is the
recall the hybrid then gets is bench_expected_recall.py's question.

    .venv/bin/python benchmarks/bench_tuner.py
"""

from __future__ import annotations

import sys
import time
import timeit
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import RESULTS_DIR, benchmark_parser, markdown_table, result_document, write_report  # noqa: E402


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
    return "\n".join(lines + ["### Goals", ""] + [f"- {g}" for g in goals]), goals


def main() -> None:
    parser = benchmark_parser(__doc__.split("\n\n")[0], "tuner")
    args = parser.parse_args()
    started = time.perf_counter()
    doc = result_document("tuner", args, ["numpy"], speed=speed())
    doc["wall_seconds"] = time.perf_counter() - started
    write_report(args.out or RESULTS_DIR / "tuner.json", doc, summarise)


if __name__ == "__main__":
    main()
