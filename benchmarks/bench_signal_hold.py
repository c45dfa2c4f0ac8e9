"""What holding signals around the BM25 backend costs, and how soon Ctrl-C is answered.

Cost: a single-query BM25 search and a hybrid batch (both on one thread), each build (one
interpreter per build's environment, given with --python) measured in its own child
process, the builds' rounds interleaved, so that a busy machine slows them alike. Times are
the main thread's CPU time (`time.thread_time`), which a wait for a core does not count:

    python benchmarks/bench_signal_hold.py --python .venv/bin/python ../base/.venv/bin/python

Latency (--latency): a real SIGINT sent to a child at several points of a long call (a
batch of 64 queries of thousands of words, serial and parallel; a store write of 1,000,000
documents; a gated add of 1,000,000 documents), and the time from the signal to the
KeyboardInterrupt.
"""

from __future__ import annotations

import argparse
import json
import signal
import statistics
import subprocess
import sys
import time

COST = r"""
import json, sys, time
import numpy as np
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine import VorlexIndex

rng = np.random.default_rng(0)
words = np.array([f"w{i}" for i in range(5000)])
texts = lambda n: [" ".join(r) for r in words[rng.integers(0, len(words), (n, 12))].tolist()]
docs = texts(10_000)
queries = texts(2_000)
index = _RelevanceCore()
index.fit(docs)
hybrid = VorlexIndex(text_k=100, vector_k=50)
vectors = rng.standard_normal((10_000, 64), dtype=np.float32)
hybrid.add([f"d{i}" for i in range(10_000)], docs, vectors)
query_vectors = rng.standard_normal((1_000, 64), dtype=np.float32)
for q in queries[:200]:
    index.search(q, 10)
hybrid.search(queries[:1000], query_vectors, k=10)

single = []
for _ in range(5):
    started = time.thread_time()
    for q in queries:
        index.search(q, 10)
    single.append((time.thread_time() - started) / len(queries) * 1e6)
batch = []
for _ in range(5):
    started = time.thread_time()
    hybrid.search(queries[:1000], query_vectors, k=10)
    batch.append((time.thread_time() - started) * 1e3)
print(json.dumps({"single_us": min(single), "hybrid_batch_ms": min(batch)}))
"""

LATENCY = r"""
import json, signal, sys, time
import numpy as np
signal.signal(signal.SIGINT, signal.default_int_handler)
kind = sys.argv[1]
rng = np.random.default_rng(0)
words = np.array([f"w{i}" for i in range(400)])
texts = lambda n, length=12: [" ".join(r) for r in words[rng.integers(0, len(words), (n, length))].tolist()]
if kind.startswith("long_queries"):
    from nuvaro_engine.indexes._scored_text import _RelevanceCore
    index = _RelevanceCore()
    index.fit(texts(100_000))
    queries = texts(64, 3_000)
    call = lambda: index.search_raw(queries, 10, parallel=kind.endswith("parallel"))
elif kind == "store_write":
    from nuvaro_engine._candidate_store import CandidateStore
    n = 1_000_000
    ids = [f"d{i}" for i in range(n)]
    metadata = [{"group": i % 7} for i in range(n)]
    call = lambda: CandidateStore().add(ids, metadata)
else:
    from nuvaro_engine._gated_index import GatedIndex
    from nuvaro_engine.indexes._keyword_index import _TextCore
    n = 1_000_000
    ids = [f"d{i}" for i in range(n)]
    docs = texts(n, 3)
    metadata = [{"group": i % 7} for i in range(n)]
    call = lambda: GatedIndex(_TextCore()).add(ids, docs, metadata=metadata)
call()  # compiles the backend's kernels
started = time.monotonic()
call()
print(json.dumps({"call_time": time.monotonic() - started}), flush=True)
while True:
    try:
        line = sys.stdin.readline()
    except KeyboardInterrupt:
        continue  # a signal sent after a call and its pause both ended
    if not line:
        break
    print("go", flush=True)
    try:
        try:
            call()
            outcome = "finished"
        except KeyboardInterrupt:
            outcome = "interrupted"
        stopped = time.monotonic()
        time.sleep(1.0)  # a signal sent after a call that ended early lands here
    except KeyboardInterrupt:
        pass
    print(json.dumps({"outcome": outcome, "stopped": stopped}), flush=True)
"""


def measure_cost(pythons: list[str], rounds: int) -> None:
    results: dict[str, list[dict]] = {python: [] for python in pythons}
    for _ in range(rounds):
        for python in pythons:
            out = subprocess.run([python, "-c", COST], capture_output=True, text=True, check=True).stdout
            results[python].append(json.loads(out.strip().splitlines()[-1]))
    print("| build | single-query BM25 search, 10k documents (µs, median of rounds) "
          "| hybrid batch of 1,000 queries, 10k documents (ms) |")
    print("|---|---|---|")
    for python, runs in results.items():
        single = statistics.median(r["single_us"] for r in runs)
        batch = statistics.median(r["hybrid_batch_ms"] for r in runs)
        print(f"| `{python}` | {single:.1f} | {batch:.1f} |")


def measure_latency(python: str, kinds: list[str], fractions: list[float]) -> None:
    print("| call | uninterrupted (s) | signal to KeyboardInterrupt (s): each point of the call |")
    print("|---|---|---|")
    for kind in kinds:
        child = subprocess.Popen([python, "-c", LATENCY, kind], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        assert child.stdin is not None and child.stdout is not None
        call_time = json.loads(child.stdout.readline())["call_time"]
        delays = []
        for fraction in fractions:
            child.stdin.write(f"{fraction}\n")
            child.stdin.flush()
            assert child.stdout.readline().strip() == "go"
            time.sleep(fraction * call_time)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            report = json.loads(child.stdout.readline())
            delays.append(f"{report['stopped'] - sent:.3f}" if report["outcome"] == "interrupted" else "finished")
        child.stdin.close()
        child.wait()
        print(f"| {kind} | {call_time:.2f} | {', '.join(delays)} |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--python", nargs="+", default=[sys.executable], help="one interpreter per build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--latency", action="store_true")
    parser.add_argument("--calls", nargs="+", default=["long_queries_serial", "long_queries_parallel", "store_write",
                                                       "gated_add"])
    args = parser.parse_args()
    if args.latency:
        measure_latency(args.python[0], args.calls, [0.2, 0.45, 0.7, 0.9])
    else:
        measure_cost(args.python, args.rounds)


if __name__ == "__main__":
    main()
