"""Ctrl-C while an index searches through the BM25 backend's compiled code: always a
KeyboardInterrupt (never a crash or a SystemError), soon after the signal, and the index
answers as before.

The backend's Numba kernels run interpreter code of their own when they return (boxing
their results); a signal handler that raised there used to come back as a tuple with a
null item (a segmentation fault) or as a SystemError chained from the KeyboardInterrupt.

Each case is one child process that builds a small index, notes the answers to a few
queries, then for every delay prints "go" and searches over and over (one batch after
another, or one query after another) until a real SIGINT, sent by the test that many
seconds after "go", stops it. The child reports what each round raised, how long after
the signal, how long one uninterrupted call takes, and whether the answers are still the
same. The children run side by side.
"""

from __future__ import annotations

import json
import signal
import subprocess
import sys
import time

import pytest

DELAYS = (0.05, 0.3, 0.65)

CHILD = r"""
import json, signal, sys, time
import numpy as np

# A shell that starts the suite in the background leaves SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)

kind, mode, parallel, rounds = sys.argv[1], sys.argv[2], sys.argv[3] == "1", int(sys.argv[4])
rng = np.random.default_rng(0)
words = np.array([f"w{i}" for i in range(400)])

def texts(n):
    return [" ".join(row) for row in words[rng.integers(0, len(words), (n, 12))].tolist()]

n_docs = {"bm25": 20_000, "hybrid": 6_000, "gated_hybrid": 6_000, "streaming": 2_000}[kind]
docs = texts(n_docs)
vectors = rng.standard_normal((n_docs, 16), dtype=np.float32)
query_texts = texts(40_000)
query_vectors = rng.standard_normal((len(query_texts), 16), dtype=np.float32)

if kind == "bm25":
    from nuvaro_engine.indexes._scored_text import _RelevanceCore
    index = _RelevanceCore()
    index.fit(docs)
    batch = lambda n: index.search(query_texts[:n], 10, parallel=parallel)
    one = lambda i: index.search(query_texts[i], 10, parallel=parallel)
elif kind in ("hybrid", "gated_hybrid"):
    from nuvaro_engine import VorlexIndex
    index = VorlexIndex(text_k=200, vector_k=50)
    ids = [f"d{i}" for i in range(n_docs)]
    search = index.search
    if kind == "gated_hybrid":
        from nuvaro_engine._gated_index import GatedIndex
        index = GatedIndex(index)
        index.add(ids, docs, vectors, metadata=[{"even": i % 2 == 0} for i in range(n_docs)])
        search = lambda *a, **kw: index.search(*a, filter="even = true", **kw)
    else:
        index.add(ids, docs, vectors)
    batch = lambda n: search(query_texts[:n], query_vectors[:n], k=10, parallel=parallel)
    one = lambda i: search(query_texts[i], query_vectors[i], k=10, parallel=parallel)
else:
    from nuvaro_engine.indexes._shard_flow import _StreamingCore
    index = _StreamingCore()
    for part in range(4):
        rows = slice(part * n_docs // 4, (part + 1) * n_docs // 4)
        index.add_batch(docs[rows], vectors[rows])
    as_lists = lambda pair: [np.asarray(a).tolist() for a in pair]
    batch = lambda n: as_lists(index.search(query_texts[:n], query_vectors[:n], k=10, parallel=parallel))
    one = lambda i: as_lists(index.search(query_texts[i], query_vectors[i], k=10, parallel=parallel))

# The batch of one uninterrupted call: about 1.5 seconds of work on this machine now.
n = 500
while True:
    started = time.monotonic()
    batch(n)
    call_time = time.monotonic() - started
    if call_time > 1.5 or n == len(query_texts):
        break
    n = min(len(query_texts), int(n * min(8.0, 2.0 / max(call_time, 1e-3))))
if mode == "single":
    started = time.monotonic()
    for i in range(20):
        one(i)
    call_time = (time.monotonic() - started) / 20
probe = lambda: (batch(5), [one(i) for i in range(3)])
before = probe()

for _ in range(rounds):
    print("go", flush=True)
    outcome, started = "finished", time.monotonic()
    try:
        # Searching until the signal stops it; a signal lost would leave it at the cap.
        while time.monotonic() - started < 60:
            if mode == "batch":
                batch(n)
            else:
                for i in range(100):
                    one(i)
        outcome = "not stopped"
    except KeyboardInterrupt:
        outcome = "interrupted"
    except BaseException as error:
        outcome = f"{type(error).__name__}: {error}"
    stopped = time.monotonic()
    delay = stopped - float(sys.stdin.readline())
    print(json.dumps({"outcome": outcome, "delay": delay, "call_time": call_time,
                      "unchanged": probe() == before}), flush=True)
"""

CASES = [(kind, mode, parallel) for kind in ("bm25", "hybrid", "gated_hybrid", "streaming")
         for mode in ("batch", "single") for parallel in (False, True)]


def run_child(kind: str, mode: str, parallel: bool) -> tuple[list[dict], str, int]:
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, kind, mode, "1" if parallel else "0", str(len(DELAYS))],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout is not None and child.stdin is not None
    reports = []
    try:
        for delay in DELAYS:
            line = child.stdout.readline()
            if line.strip() != "go":
                break
            time.sleep(delay)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            child.stdin.write(f"{sent!r}\n")
            child.stdin.flush()
            reports.append(json.loads(child.stdout.readline()))
        _, err = child.communicate(timeout=120)
    finally:
        child.kill()
    return reports, err, child.returncode


@pytest.mark.parametrize("kind", ["bm25", "hybrid", "gated_hybrid", "streaming"])
def test_ctrl_c_during_a_search_through_the_text_backend_is_a_keyboard_interrupt(kind: str) -> None:
    # The four children of a kind (batch or one query at a time, serial or parallel) run
    # side by side.
    from concurrent.futures import ThreadPoolExecutor

    cases = [case for case in CASES if case[0] == kind]
    with ThreadPoolExecutor(len(cases)) as pool:
        results = list(pool.map(lambda case: run_child(*case), cases))
    for case, (reports, err, returncode) in zip(cases, results):
        assert returncode == 0 and len(reports) == len(DELAYS), (case, returncode, err[-3000:])
        for delay, report in zip(DELAYS, reports):
            assert report["outcome"] == "interrupted", (case, delay, report, err[-3000:])
            assert report["unchanged"], (case, delay, report)
            if case[1] == "batch":
                # Well within the uninterrupted call, measured in the same child.
                assert report["delay"] < report["call_time"] / 2, (case, delay, report)
