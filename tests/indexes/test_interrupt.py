"""Ctrl-C during a long native loop (a build or a batch search): KeyboardInterrupt soon after the signal, index unchanged.

Each case runs in a child process that builds a small index, notes its size and one
search result, prints "go" and starts a long change or batch search; the test sends it
a real SIGINT shortly after and writes down when. The child reports whether the call
raised KeyboardInterrupt, how long after the signal it stopped, and whether the index
still has its size and its result.

How soon is soon is measured against the same call in the same child, so that a busy
machine, which slows both alike, never fails the test: the stop must come within a
fifth of the call's uninterrupted time. The child runs the call again and stops it
itself once five times the stop's delay has passed: still running then, the call
takes longer than that; finished before, its time is compared.
"""

from __future__ import annotations

import json
import signal
import subprocess
import sys
import time

import pytest

CHILD = r"""
import json, signal, sys, time
import numpy as np

# A shell that starts the suite in the background leaves SIGINT ignored, and the
# interpreter then installs no Ctrl-C handler of its own.
signal.signal(signal.SIGINT, signal.default_int_handler)

kind = sys.argv[1]
rng = np.random.default_rng(0)

def texts(n):
    words = np.array([f"w{i}" for i in range(20000)])
    distinct = [" ".join(r) for r in words[rng.integers(0, 20000, (20000, 12))].tolist()]
    return distinct * (n // len(distinct))

if kind.startswith("vector"):
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore as Index
    base = rng.standard_normal((2000, 64), dtype=np.float32)
    index = Index()
    index.add([f"d{i}" for i in range(len(base))], base)
    probe = lambda: [(h.id, h.score) for h in index.search(base[7], k=5)]
    big = rng.standard_normal((3_000_000, 64), dtype=np.float32)
    if kind.startswith("vector_search"):
        index = Index()
        index.fit(big[:200_000])
        probe = lambda: [(h.id, h.score) for h in index.search(big[7], k=5)]
    long_call = {
        "vector_fit": lambda: index.fit(big),
        "vector_add": lambda: index.add([f"n{i}" for i in range(len(big))], big),
        "vector_search": lambda: index.search(big[:20_000], k=10),
        # One chunk: the stop has to come from inside the coarse scan and the rerank.
        "vector_search_one_chunk": lambda: index.search(big[:20_000], k=10, batch_size=20_000),
    }[kind]
else:
    if kind.startswith("keyword"):
        from nuvaro_engine.indexes._keyword_index import _TextCore as Index
        probe_query = lambda: index.search("w1 w2 w3", 5)
    else:
        from nuvaro_engine.indexes._term_overlap import _HashMatchCore as Index
        probe_query = lambda: index.search("w1 w2 w3", 5)
    index = Index()
    probe = lambda: [(h.id, h.score) for h in probe_query()]
    if kind.endswith("_search"):
        # Words every document holds: each query touches every document, so one batch
        # of them is one long native call.
        index.fit([f"w1 w2 w3 x{i}" for i in range(200_000)])
        queries = ["w1 w2 w3 x5"] * 20_000
        long_call = {
            "keyword_search": lambda: index.search_raw(queries, 10),
            "term_overlap_search": lambda: index.search(queries, 10, batch_size=20_000),
        }[kind]
    else:
        index.fit(texts(40000))
        big = texts(3_000_000)
        long_call = lambda: index.fit(big)

# ("interrupted" or "finished", when the call returned on the monotonic clock).
def run():
    try:
        long_call()
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    return outcome, time.monotonic()

size, result = index.size, probe()
print("go", flush=True)
outcome, stopped = run()
# The test writes down when it sent the signal: both read the system's monotonic clock.
delay = stopped - float(sys.stdin.readline())
unchanged = index.size == size and probe() == result

# The kernel's timer rather than a thread's kill: a thread needs the interpreter lock,
# which the call may hold for a long while between its checks for signals.
signal.signal(signal.SIGALRM, signal.default_int_handler)
started = time.monotonic()
signal.setitimer(signal.ITIMER_REAL, 5 * delay)
rerun_outcome, rerun_stopped = run()
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps({"outcome": outcome, "delay": delay, "unchanged": unchanged,
                  "still_running_at_five_delays": rerun_outcome == "interrupted",
                  "rerun_time": rerun_stopped - started}), flush=True)
"""


@pytest.mark.parametrize(
    "kind",
    [
        "vector_fit",
        "vector_add",
        "vector_search",
        "vector_search_one_chunk",
        "keyword_fit",
        "term_overlap_fit",
        "keyword_search",
        "term_overlap_search",
    ],
)
def test_ctrl_c_stops_a_long_call_and_leaves_the_index_unchanged(kind: str) -> None:
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, kind], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True
    )
    try:
        assert child.stdout is not None
        line = child.stdout.readline()
        assert line.strip() == "go", child.stderr.read() if child.stderr else line
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(f"{sent!r}\n", timeout=120)
    finally:
        child.kill()
    report = json.loads(out.strip().splitlines()[-1])
    assert report["outcome"] == "interrupted", err
    assert report["unchanged"], report
    # Stopped within a fifth of the uninterrupted call: that call either was still
    # running at five times the delay, or took more than five times it.
    assert report["still_running_at_five_delays"] or report["delay"] < report["rerun_time"] / 5, report
