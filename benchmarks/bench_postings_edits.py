"""Edits and searches of the two postings indexes (keyword `_TextCore`, term-overlap
`_HashMatchCore`), this checkout against another build, side by side in one run.

Per index kind and corpus size (seeded Zipfian documents of about 40 words): the
build (one add of the whole corpus), then 20 adds of 500 new documents, 20 updates of 500
documents to new texts and 20 deletes of 500 documents, each call timed (the median,
and the total, which carries the folds of pending edits that the calls made on the
way), then a batch of 1000 queries (best of three) and 200 single queries (k = 10, one
thread) over the index with whatever edits are still pending. Every system runs in a
worker process of its own (twice by default, in turn with the other, each figure the
median of the runs), under the interpreter of its own environment; both get the
same documents, edits and queries, and their ids after the edits are compared.

    python benchmarks/bench_postings_edits.py --base-python /path/to/other/.venv/bin/python
    python benchmarks/bench_postings_edits.py --base-python ... --sizes 100000 --kinds keyword
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import RESULTS_DIR, call_times, log, machine_info, machine_summary, markdown_table, parse_ints, write_json  # noqa: E402
from datasets import zipf_texts  # noqa: E402

ROUNDS, BATCH, N_QUERIES, N_SINGLE, K = 20, 500, 1000, 200, 10


def worker(kind: str, size: int) -> dict:
    if kind == "keyword":
        from nuvaro_engine.indexes._keyword_index import _TextCore as Index
    else:
        from nuvaro_engine.indexes._term_overlap import _HashMatchCore as Index
    extra = 3 * ROUNDS * BATCH
    docs, queries = zipf_texts(size + extra, N_QUERIES, seed=1)
    spare = docs[size:]
    index = Index()
    ids = [f"d{i}" for i in range(size)]
    t = time.perf_counter()
    index.add(ids, docs[:size])
    build = time.perf_counter() - t
    rng = random.Random(3)
    live, next_id, used = list(ids), size, 0
    times: dict[str, list[float]] = {"add": [], "update": [], "delete": []}
    # The three kinds of edit in turn, not interleaved: the build compared against may
    # be one whose id map an add that folds after a delete corrupts.
    for _ in range(ROUNDS):
        new = [f"d{next_id + j}" for j in range(BATCH)]
        next_id += BATCH
        t = time.perf_counter()
        index.add(new, spare[used:used + BATCH])
        times["add"].append(time.perf_counter() - t)
        used += BATCH
        live += new
    for _ in range(ROUNDS):
        chosen = rng.sample(live, BATCH)
        t = time.perf_counter()
        index.update(chosen, spare[used:used + BATCH])
        times["update"].append(time.perf_counter() - t)
        used += BATCH
    for _ in range(ROUNDS):
        doomed = set(rng.sample(live, BATCH))
        t = time.perf_counter()
        index.delete(list(doomed))
        times["delete"].append(time.perf_counter() - t)
        live = [i for i in live if i not in doomed]
    assert list(index.ids) == live
    batch_seconds = min(call_times(lambda: index.search_raw(queries, K, parallel=False), min_calls=3, max_calls=3))
    single = []
    for query in queries[:N_SINGLE]:
        t = time.perf_counter()
        index.search_raw(query, K, parallel=False)
        single.append(time.perf_counter() - t)
    found = index.search_raw(queries[:50], K, parallel=False)[0]
    return {
        "build_s": build,
        **{f"{op}_median_ms": 1e3 * float(np.median(v)) for op, v in times.items()},
        **{f"{op}_total_s": float(np.sum(v)) for op, v in times.items()},
        "batch_qps": N_QUERIES / batch_seconds,
        "single_p50_ms": 1e3 * float(np.median(single)),
        "hits": [[live[p] if p >= 0 else None for p in row] for row in found.tolist()],
    }


def run_worker(python: str, kind: str, size: int) -> dict:
    env = dict(os.environ, OMP_NUM_THREADS="1")
    cmd = [python, __file__, "--worker", kind, str(size)]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise RuntimeError(f"worker {kind} {size} under {python} failed")
    return json.loads(proc.stdout.strip().splitlines()[-1])


COLUMNS = [("build_s", "build s", 1), ("add_median_ms", "add ms", 1), ("add_total_s", "adds s", 2),
           ("update_median_ms", "update ms", 1), ("update_total_s", "updates s", 2),
           ("delete_median_ms", "delete ms", 1), ("delete_total_s", "deletes s", 2),
           ("batch_qps", "batch QPS", 0), ("single_p50_ms", "query p50 ms", 2)]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--base-python", help="the interpreter of the build to compare against (required)")
    ap.add_argument("--sizes", type=parse_ints, default=[100_000, 1_000_000])
    ap.add_argument("--kinds", default="keyword,term-overlap")
    ap.add_argument("--repeats", type=int, default=2,
                    help="workers per system, run in turn with the other system's; each figure is their median")
    ap.add_argument("--out", type=Path, default=RESULTS_DIR / "postings_edits.json")
    ap.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker[0], int(args.worker[1]))))
        return
    if not args.base_python:
        ap.error("--base-python is required")
    started = time.perf_counter()
    systems = {"before": args.base_python, "now": sys.executable}
    rows, results = [], []
    for kind in args.kinds.split(","):
        for size in args.sizes:
            runs: dict[str, list[dict]] = {name: [] for name in systems}
            for repeat in range(args.repeats):
                for name, python in systems.items():
                    log(f"{kind} {size:,} {name} ({repeat + 1}/{args.repeats})")
                    runs[name].append(run_worker(python, kind, size))
            measured = {}
            for name, done in runs.items():
                measured[name] = {key: float(np.median([d[key] for d in done])) for key, _, _ in COLUMNS}
                measured[name]["hits"] = done[0]["hits"]
                assert all(d["hits"] == done[0]["hits"] for d in done)
            same = measured["before"]["hits"] == measured["now"]["hits"]
            for name, m in measured.items():
                m.pop("hits")
                results.append({"kind": kind, "size": size, "system": name, "same_hits": same, **m})
                rows.append([kind, f"{size:,}", name, *(f"{m[key]:.{digits}f}" for key, _, digits in COLUMNS),
                             "yes" if same else "NO"])
    table = markdown_table(["index", "documents", "code", *(title for _, title, _ in COLUMNS), "same hits"], rows)
    machine = machine_info()
    write_json(args.out, {"benchmark": "postings_edits", "machine": machine, "results": results,
                          "wall_seconds": time.perf_counter() - started})
    print(machine_summary(machine))
    print(table)


if __name__ == "__main__":
    main()
