"""One filtered vector query against one unfiltered query, at 1 thread.

A gated index hands the vector index (`_NuvaroCore`) a candidate set that is
sorted, duplicate-free and read-only on every filtered search, so what a
filtered query costs on top of the search itself is what a user feels. This
script builds the index on WordNet glosses embedded with all-MiniLM-L6-v2
(116k x 384), or, where those embeddings cannot be had, on the synthetic
Gaussian mixture of the same size and width, and measures with
OMP_NUM_THREADS=1 and the process pinned to one CPU:

- the single-query p50 of `search_raw(q, 10)` without candidates;
- the single-query p50 with candidates holding 1 %, 10 %, 50 % and 100 % of
  the rows, as a candidate store hands them out (sorted, unique, read-only),
  and the same sets shuffled with repeats (the path that must still sort);
- the batch q/s of 1000 queries in one filtered call.

Results go to results/filtered_query.json under the label given (`--label
before` on the old build, `--label after` on the new one); with
--update-readme both labels present are pasted into the filtered-query block
of benchmarks/README.md.

    OMP_NUM_THREADS=1 python benchmarks/bench_filtered_query.py --label after --update-readme
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import (BENCH_DIR, RESULTS_DIR, fmt, log, machine_info, machine_summary, markdown_table,  # noqa: E402
                    pin_to_threads, replace_readme_block, write_json)
from datasets import load_dataset  # noqa: E402

README = BENCH_DIR / "README.md"
BLOCK = ("<!-- filtered-query:start -->", "<!-- filtered-query:end -->")
RESULTS = RESULTS_DIR / "filtered_query.json"
FRACTIONS = (0.01, 0.10, 0.50, 1.00)


def p50_ms(fn, queries: np.ndarray, count: int) -> float:
    fn(queries[:1])
    lat = []
    for i in range(count):
        t = time.perf_counter()
        fn(queries[i % len(queries):i % len(queries) + 1])
        lat.append(time.perf_counter() - t)
    return float(np.percentile(np.asarray(lat) * 1e3, 50))


def batch_qps(fn, queries: np.ndarray, repeats: int) -> float:
    fn(queries)
    best = min(_timed(fn, queries) for _ in range(repeats))
    return len(queries) / best


def _timed(fn, queries) -> float:
    t = time.perf_counter()
    fn(queries)
    return time.perf_counter() - t


def store_set(n: int, fraction: float, rng: np.random.Generator) -> np.ndarray:
    """What a candidate store hands out: sorted, unique, read-only int64 positions."""
    chosen = np.sort(rng.choice(n, size=max(1, int(round(n * fraction))), replace=False)).astype(np.int64)
    chosen.flags.writeable = False
    return chosen


def shuffled_with_repeats(positions: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    extra = positions[: max(1, len(positions) // 10)]
    mixed = np.concatenate([positions, extra, [-1, 10**9]]).astype(np.int64)
    rng.shuffle(mixed)
    return mixed


def run(args) -> dict:
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore

    pin_to_threads(1)
    label, base, queries = load_dataset(args.dataset, args.n, 384, args.queries, seed=0)
    log(f"data: {label}")
    index = _NuvaroCore()
    index.add([str(i) for i in range(len(base))], base)
    n = len(base)
    rng = np.random.default_rng(7)

    def unfiltered(q):
        return index.search_raw(q, 10)

    rows = []
    plain = p50_ms(unfiltered, queries, args.single)
    plain_batch = batch_qps(unfiltered, queries, args.repeats)
    rows.append(dict(candidates="none", p50_ms=plain, shuffled_p50_ms=None, batch_qps=plain_batch))
    for fraction in FRACTIONS:
        sorted_set = store_set(n, fraction, rng)
        messy = shuffled_with_repeats(sorted_set, rng)
        rows.append(dict(
            candidates=f"{fraction:.0%}",
            p50_ms=p50_ms(lambda q: index.search_raw(q, 10, candidates=sorted_set), queries, args.single),
            shuffled_p50_ms=p50_ms(lambda q: index.search_raw(q, 10, candidates=messy), queries, args.single),
            batch_qps=batch_qps(lambda q: index.search_raw(q, 10, candidates=sorted_set), queries, args.repeats),
        ))
        log(f"{fraction:.0%}: {rows[-1]}")
    return dict(data=label, n=n, queries=len(queries), rows=rows)


def readme_block(doc: dict) -> str:
    lines = []
    for label in ("before", "after"):
        entry = doc.get(label)
        if not entry:
            continue
        lines += [f"**{label}** ({entry['data']}, {entry['source']}): {machine_summary(entry['machine'])}", ""]
        table = [[r["candidates"], r["p50_ms"], r["shuffled_p50_ms"], r["batch_qps"]] for r in entry["rows"]]
        lines += [markdown_table(["candidates", "1-query p50 ms (sorted set)", "1-query p50 ms (shuffled, repeats)",
                                  "batch q/s (1000 queries, sorted set)"], table), ""]
    return "\n".join(lines).rstrip()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--label", default="after", choices=("before", "after"))
    parser.add_argument("--dataset", default="wordnet", choices=("wordnet", "synthetic"))
    parser.add_argument("--n", type=int, default=116_000, help="rows of the synthetic fallback")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--single", type=int, default=300, help="one-query calls per p50")
    parser.add_argument("--repeats", type=int, default=3, help="batch calls, best taken")
    parser.add_argument("--source", default="", help="the commit the package was built from")
    parser.add_argument("--update-readme", action="store_true")
    args = parser.parse_args()

    entry = run(args)
    entry["machine"] = machine_info()
    entry["source"] = args.source or entry["machine"].get("source", "?")
    doc = json.loads(RESULTS.read_text()) if RESULTS.exists() else {}
    doc[args.label] = entry
    write_json(RESULTS, doc)
    for r in entry["rows"]:
        print(r["candidates"], fmt(r["p50_ms"]), fmt(r["shuffled_p50_ms"]), fmt(r["batch_qps"]))
    if args.update_readme and not replace_readme_block(README, *BLOCK, readme_block(doc)):
        log(f"no {BLOCK[0]} block in {README}")


if __name__ == "__main__":
    main()
