"""The first BM25 search of a process, with bm25s's compiled Numba code cold and cached;
with --hybrid, the hybrid's first search for each new result count.

Runs the README's four-document BM25 example in fresh interpreters that share one empty
NUMBA_CACHE_DIR: the first process compiles the retrieval kernels and writes them to
the cache, every later one loads them. Each process is timed whole with /usr/bin/time
(wall seconds from start to exit, imports included); the example also reports the time
of its first search alone.

    .venv/bin/python benchmarks/bench_first_search.py [--runs 3]

--hybrid: a hybrid over a BM25 side ("fast" unless --preference) on the first
--documents of a corpus (benchmarks/datasets.py `recall_corpus`) searched with a batch
of --queries typed queries (one or two words, three keywords, a description: a third
each) for each result count of --counts in turn, each searched twice: the first search
is the one that may measure the text depths, the second what every later one costs.
Then a quarter more documents are added and every count searched once more (the check
searches). Run under each build with --label/--out, best of several interleaved runs
merged by --merge.

    .venv/bin/python benchmarks/bench_first_search.py --hybrid --label after --out /tmp/a1.json
    .venv/bin/python benchmarks/bench_first_search.py --merge /tmp/b*.json /tmp/a*.json
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

EXAMPLE = r"""
import json, time
from nuvaro_engine.indexes._scored_text import _RelevanceCore
index = _RelevanceCore()
index.add(["fox", "dog", "chase", "bread"],
          ["The quick brown fox jumps over the fence", "A lazy dog sleeps all day",
           "Quick dogs chase the foxes", "Fresh brown bread with butter"])
start = time.perf_counter()
index.search("jumping foxes", k=2)
print(json.dumps({"first_search_s": time.perf_counter() - start}))
"""


def run_once(cache_dir: str) -> dict[str, float]:
    env = {**os.environ, "NUMBA_CACHE_DIR": cache_dir}
    time_command = shutil.which("time") or "/usr/bin/time"
    done = subprocess.run([time_command, "-f", "%e", sys.executable, "-c", EXAMPLE], capture_output=True,
                          text=True, env=env, check=True)
    result = json.loads(done.stdout.splitlines()[-1])
    result["whole_process_s"] = float(done.stderr.strip().splitlines()[-1])
    return result


def hybrid_first_searches(args: argparse.Namespace) -> dict:
    import time
    from pathlib import Path

    import numpy as np

    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import datasets
    from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

    documents, vectors, sentence_of = datasets.recall_corpus(args.corpus)
    n = min(args.documents, len(documents) * 4 // 5)
    grown = min(len(documents), n + n // 4 + 1)  # a quarter more: the depths are measured again
    index = _VorlexCore(speed_preference=args.preference)
    index.add([str(i) for i in range(n)], documents[:n], np.ascontiguousarray(vectors[:n], dtype=np.float32))
    texts, query_vectors = [], []
    for kind in ("broad", "keywords", "sentence"):
        found, found_vectors = datasets.known_item_queries(documents[:n], vectors[:n], args.queries // 3, kind, 5,
                                                           sentence_of)
        texts += found
        query_vectors.append(found_vectors)
    queries = np.concatenate(query_vectors)
    counts = [int(c) for c in args.counts.split(",")]

    def timed() -> float:
        started = time.perf_counter()
        index.search(texts, queries, k=k, parallel=True)
        return time.perf_counter() - started

    first, later, check = {}, {}, {}
    for k in counts:
        first[k], later[k] = timed(), timed()
    index.add([str(i) for i in range(n, grown)], documents[n:grown],
              np.ascontiguousarray(vectors[n:grown], dtype=np.float32))
    for k in counts:
        check[k] = timed()
    return {"label": args.label, "corpus": args.corpus, "documents": n, "grown": grown, "queries": len(texts),
            "preference": args.preference, "first": first, "later": later, "check": check}


def merge(paths: list[str]) -> None:
    """Per label, the best of its runs for each cell, as a Markdown table."""
    runs: dict[str, list[dict]] = {}
    for path in paths:
        with open(path) as fh:
            run = json.load(fh)
        runs.setdefault(run["label"], []).append(run)
    labels = list(runs)
    sample = runs[labels[0]][0]
    print(f"{sample['corpus']}, {sample['documents']:,} documents grown to {sample['grown']:,}, "
          f"{sample['queries']} queries a batch, \"{sample['preference']}\"; seconds, best of "
          + ", ".join(f"{len(runs[label])} ({label})" for label in labels))
    print("| k | " + " | ".join(f"first ({label}) | later ({label})" for label in labels) + " |")
    print("|---|" + "---|---|" * len(labels))
    for k in sample["first"]:
        cells = []
        for label in labels:
            cells.append(f"{min(r['first'][k] for r in runs[label]):.2f}")
            cells.append(f"{min(r['later'][k] for r in runs[label]):.2f}")
        print(f"| {k} | " + " | ".join(cells) + " |")
    print("| a quarter more documents: every k once, in all | " + " | ".join(
        f"{min(sum(r['check'].values()) for r in runs[label]):.2f} | –" for label in labels) + " |")
    spread = {label: [sum(r["first"].values()) for r in runs[label]] for label in labels}
    print("first searches summed, per run: " + "; ".join(
        f"{label} " + ", ".join(f"{v:.2f}" for v in values) for label, values in spread.items()))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3, help="processes run after the first (cached)")
    parser.add_argument("--hybrid", action="store_true", help="the hybrid's first search per new result count")
    parser.add_argument("--corpus", default="manpages-hashed")
    parser.add_argument("--documents", type=int, default=9706)
    parser.add_argument("--queries", type=int, default=60)
    parser.add_argument("--preference", default="fast")
    parser.add_argument("--counts", default="10,20,50,100,5,200,30")
    parser.add_argument("--label", default="after")
    parser.add_argument("--out")
    parser.add_argument("--merge", nargs="+")
    args = parser.parse_args()
    if args.merge:
        merge(args.merge)
        return
    if args.hybrid:
        result = hybrid_first_searches(args)
        if args.out:
            with open(args.out, "w") as fh:
                json.dump(result, fh)
        print(json.dumps(result))
        return
    with tempfile.TemporaryDirectory() as cache_dir:
        cold = run_once(cache_dir)
        warm = [run_once(cache_dir) for _ in range(args.runs)]
    print(f"cold cache (compiles):  whole process {cold['whole_process_s']:.2f} s, "
          f"first search {cold['first_search_s']:.2f} s")
    for i, result in enumerate(warm, 1):
        print(f"cached, process {i}:     whole process {result['whole_process_s']:.2f} s, "
              f"first search {result['first_search_s']:.3f} s")


if __name__ == "__main__":
    main()
