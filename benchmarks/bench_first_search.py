"""The first BM25 search of a process, with bm25s's compiled Numba code cold and cached.

Runs the README's four-document BM25 example in fresh interpreters that share one empty
NUMBA_CACHE_DIR: the first process compiles the retrieval kernels and writes them to
the cache, every later one loads them. Each process is timed whole with /usr/bin/time
(wall seconds from start to exit, imports included); the example also reports the time
of its first search alone.

    .venv/bin/python benchmarks/bench_first_search.py [--runs 3]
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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3, help="processes run after the first (cached)")
    args = parser.parse_args()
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
