"""The vector index's unfiltered batch with every coarse-stage kernel, against FAISS HNSW-SQ8.

One pinned core, 1000 queries per call. The index searches at the candidate depths
given (default: its own default depth and 4096), once with each popcount kernel this
CPU runs (forced in turn through the coarse stage's private hook); FAISS HNSW-SQ8 is
swept over efSearch, cheapest first, until its recall@10 reaches the index's at that
depth, and that setting is the one compared (matched recall). Every round times each
kernel and FAISS once, in a new random order; the figure is the median of the rounds.
Prints the kernel the CPU chose and the CPU flags that chose it; with --update-readme
rewrites the vector-kernels block of benchmarks/README.md.

    taskset -c 3 .venv/bin/python benchmarks/bench_vector_kernels.py --dataset synthetic --n 116000 --update-readme
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import (BENCH_DIR, RESULTS_DIR, log, machine_info, machine_summary, markdown_table,  # noqa: E402
                    pin_to_threads, replace_readme_block, write_json)
from datasets import exact_knn, load_dataset, recall_at_k  # noqa: E402
from peers import HNSW_EFS, FaissHnswSq8  # noqa: E402

BLOCK = ("<!-- vector-kernels:start -->", "<!-- vector-kernels:end -->")
K = 10


def run(args) -> dict:
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
    from nuvaro_engine.kernels import core

    pin_to_threads(1)
    label, base, queries = load_dataset(args.dataset, args.n, 384, args.queries, seed=0)
    truth = exact_knn(base, queries, K, cache_key=f"{args.dataset}{len(base)}")
    index = _NuvaroCore()
    index.add([str(i) for i in range(len(base))], base)
    faiss_index = FaissHnswSq8(1)
    faiss_index.build(base)
    kernels = [k for k in core._popcount_kernels() if k != "portable"]
    log(f"data: {label}; popcount kernel: {core._popcount_kernel()} (CPU flags: {', '.join(core._cpu_flags())})")
    order = np.random.default_rng(0)
    rows = []
    for depth in args.depths:
        chosen_depth = None if depth == 0 else depth
        recall = recall_at_k(index.search_raw(queries, K, n_candidates=chosen_depth)[0], truth, K)
        matched = None
        for ef in HNSW_EFS:
            faiss_index.set(ef)
            if recall_at_k(faiss_index.search(queries, K), truth, K) >= recall:
                matched = ef
                break
        faiss_index.set(matched if matched is not None else HNSW_EFS[-1])
        faiss_recall = recall_at_k(faiss_index.search(queries, K), truth, K)

        def ours(kernel, depth=chosen_depth):
            def call():
                core._force_popcount_kernel(kernel)
                index.search_raw(queries, K, n_candidates=depth)
            return call

        calls = {k: ours(k) for k in kernels}
        calls["faiss"] = lambda: faiss_index.search(queries, K)
        times = {name: [] for name in calls}
        for name in calls:
            calls[name]()
        for _ in range(args.rounds):
            for name in order.permutation(list(calls)):
                t = time.perf_counter()
                calls[name]()
                times[name].append(time.perf_counter() - t)
        core._force_popcount_kernel(None)
        qps = {name: len(queries) / float(np.median(v)) for name, v in times.items()}
        for kernel in kernels:
            rows.append(dict(depth="default" if chosen_depth is None else chosen_depth, kernel=kernel,
                             recall=recall, qps=qps[kernel], faiss_ef=matched, faiss_recall=faiss_recall,
                             faiss_qps=qps["faiss"], ratio=qps[kernel] / qps["faiss"]))
            log(f"depth {depth} {kernel}: recall {recall:.3f}, {qps[kernel]:.0f} q/s, "
                f"{rows[-1]['ratio']:.2f}x FAISS HNSW-SQ8 (efSearch={matched}, recall {faiss_recall:.3f})")
    return dict(data=label, queries=len(queries), rounds=args.rounds, chosen=core._popcount_kernel(),
                cpu_flags=list(core._cpu_flags()), rows=rows)


def readme_block(doc: dict) -> str:
    table = [[r["depth"], r["kernel"] + (" (chosen)" if r["kernel"] == doc["chosen"] else ""), r["recall"], r["qps"],
              f"efSearch={r['faiss_ef']}", r["faiss_recall"], r["faiss_qps"], r["ratio"]] for r in doc["rows"]]
    return "\n".join([
        f"{doc['data']}, {doc['queries']} queries per call, one pinned core, median of {doc['rounds']} rounds. "
        f"{machine_summary(doc['machine'])}", "",
        f"CPU flags the kernels are chosen by: {', '.join(doc['cpu_flags'])}; the CPU's choice: **{doc['chosen']}**.",
        "",
        markdown_table(["n_candidates", "kernel", "recall@10", "batch q/s", "FAISS HNSW-SQ8 at matched recall",
                        "its recall@10", "its batch q/s", "÷ FAISS"], table)])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dataset", default="wordnet", choices=("wordnet", "synthetic"))
    parser.add_argument("--n", type=int, default=116_000, help="rows of the synthetic data (default: %(default)s)")
    parser.add_argument("--queries", type=int, default=1000, help="queries per batch call (default: %(default)s)")
    parser.add_argument("--depths", type=lambda s: [int(x) for x in s.split(",")], default=[0, 4096],
                        help="comma-separated n_candidates; 0 is the index's default (default: 0,4096)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of interleaved calls (default: %(default)s)")
    parser.add_argument("--update-readme", action="store_true", help="rewrite the vector-kernels block")
    args = parser.parse_args()
    doc = run(args)
    doc["machine"] = machine_info()
    write_json(RESULTS_DIR / "vector_kernels.json", doc)
    block = readme_block(doc)
    print(block)
    if args.update_readme and not replace_readme_block(BENCH_DIR / "README.md", *BLOCK, block):
        log(f"no {BLOCK[0]} block in benchmarks/README.md")


if __name__ == "__main__":
    main()
