"""Real signals against searches and changes whatever else handles signals in the process:
faulthandler chained on SIGINT (registered before or after the first search) and a
SIGTERM handler that raises.

- Signals every 40 ms during BM25, hybrid and streaming batches: every call ends in its
  result, a KeyboardInterrupt or the SIGTERM handler's own error (never a crash or a
  SystemError), a search leaves the disposition of every signal (handler, flags, mask, as
  sigaction(2) reads it) as it was, SA_RESTART included, and the answers stay the same.
- A SIGINT in the tail of a fit or an add of every index kind is never lost: it ends the
  call, or is raised right after it returns.
- A batch of long queries and a large store write answer a SIGINT within a small part of
  their uninterrupted time, measured in the same child.

Each case is a child process; the children of one test run side by side.
"""

from __future__ import annotations

import json
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

PRELUDE = r"""
import ctypes, faulthandler, json, os, signal, sys, time
import numpy as np

# A shell that starts the suite in the background leaves SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
libc = ctypes.CDLL(None, use_errno=True)
rng = np.random.default_rng(0)
words = np.array([f"w{i}" for i in range(400)])

def texts(n, length=12):
    return [" ".join(row) for row in words[rng.integers(0, len(words), (n, length))].tolist()]

def vectors(n):
    return rng.standard_normal((n, 16), dtype=np.float32)

def dispositions():
    # Handler, mask (the kernel's 64 signals) and flags of every signal, as sigaction(2)
    # reads them (x86-64 and AArch64 layout).
    found = []
    for signum in range(1, signal.NSIG):
        action = ctypes.create_string_buffer(256)
        if libc.sigaction(signum, None, action) == 0:
            found.append((action.raw[:16] + action.raw[136:140]).hex())
    return found
"""

STRESS = PRELUDE + r"""
kind, setup = sys.argv[1], sys.argv[2]

class Terminated(Exception):
    pass

# The handlers raise only while a call runs: bookkeeping between calls is never cut.
armed = False

def on_int(signum, frame):
    global armed
    if armed:
        armed = False
        raise KeyboardInterrupt

def on_term(signum, frame):
    global armed
    if armed:
        armed = False
        raise Terminated()

signal.signal(signal.SIGINT, on_int)

signal.siginterrupt(signal.SIGINT, False)  # SA_RESTART: a search must keep it
dump = open(os.devnull, "w")
if setup == "faulthandler_before":
    faulthandler.register(signal.SIGINT, file=dump, chain=True)
if setup == "raising_sigterm":
    signal.signal(signal.SIGTERM, on_term)

n_docs = {"bm25": 20_000, "hybrid": 6_000, "streaming": 2_000}[kind]
docs, doc_vectors = texts(n_docs), vectors(n_docs)
query_texts, query_vectors = texts(20_000), vectors(20_000)
if kind == "bm25":
    from nuvaro_engine.indexes._scored_text import _RelevanceCore
    index = _RelevanceCore()
    index.fit(docs)
    batch = lambda n: index.search_raw(query_texts[:n], 10, parallel=True)
elif kind == "hybrid":
    from nuvaro_engine import VorlexIndex
    index = VorlexIndex(text_k=200, vector_k=50)
    index.add([f"d{i}" for i in range(n_docs)], docs, doc_vectors)
    batch = lambda n: index.search(query_texts[:n], query_vectors[:n], k=10, parallel=True)
else:
    from nuvaro_engine.indexes._shard_flow import _StreamingCore
    index = _StreamingCore()
    for part in range(4):
        rows = slice(part * n_docs // 4, (part + 1) * n_docs // 4)
        index.add_batch(docs[rows], doc_vectors[rows])
    batch = lambda n: index.search(query_texts[:n], query_vectors[:n], k=10, parallel=True)

as_lists = lambda value: json.dumps(value, default=lambda a: np.asarray(a).tolist(), sort_keys=True)
probe = lambda: as_lists(batch(5)) if kind != "hybrid" else repr(batch(5))
before = probe()
if setup == "faulthandler_after":
    faulthandler.register(signal.SIGINT, file=dump, chain=True)
held = dispositions()
batch(50)
unchanged_dispositions = dispositions() == held
# A batch of about 0.1 s: most signals land inside a call.
n = 200
while True:
    started = time.monotonic()
    batch(n)
    if time.monotonic() - started > 0.1 or n >= len(query_texts):
        break
    n = min(len(query_texts), n * 2)

outcomes = []
print("go", flush=True)
end = time.monotonic() + 2.5

while time.monotonic() < end:
    try:
        armed = True
        batch(n)
        armed = False
        outcomes.append("finished")
    except KeyboardInterrupt:
        armed = False
        outcomes.append("KeyboardInterrupt")
    except Terminated:
        armed = False
        outcomes.append("Terminated")
    except BaseException as error:
        armed = False
        outcomes.append(f"{type(error).__name__}: {error}"[:300])
# The signals still coming must not end the process as it exits.
signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.signal(signal.SIGTERM, signal.SIG_IGN)
print(json.dumps({"outcomes": outcomes, "unchanged_dispositions": unchanged_dispositions,
                  "unchanged_answers": probe() == before}), flush=True)
# Exit only once no signal is coming: faulthandler puts back, as the interpreter ends, the
# handler it found, which a signal after the interpreter is gone would run.
sys.stdin.readline()
"""


def run_stress(kind: str, setup: str) -> tuple[dict | None, str, int]:
    # stderr goes to a file: nothing the child writes there can fill a pipe and stall it.
    with tempfile.TemporaryFile("w+") as errors:
        child = subprocess.Popen([sys.executable, "-c", STRESS, kind, setup], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=errors, text=True)
        assert child.stdin is not None and child.stdout is not None
        stop = threading.Event()

        def send() -> None:
            count = 0
            while not stop.wait(0.04):
                count += 1
                # Three of each in turn: some calls meet SIGTERM alone.
                terminate = setup == "raising_sigterm" and count // 3 % 2 == 1
                try:
                    child.send_signal(signal.SIGTERM if terminate else signal.SIGINT)
                except ProcessLookupError:
                    return

        sender = threading.Thread(target=send)
        watchdog = threading.Timer(180, child.kill)
        watchdog.start()
        report = ""
        try:
            if child.stdout.readline().strip() == "go":
                sender.start()
                report = child.stdout.readline()  # no signal is sent after it
            stop.set()
            if sender.is_alive():
                sender.join()
            child.stdin.close()  # the child exits
            child.wait(60)
        finally:
            stop.set()
            watchdog.cancel()
            child.kill()
        out = report + child.stdout.read()
        errors.seek(0)
        err = errors.read()
    lines = out.strip().splitlines()
    return (json.loads(lines[-1]) if lines else None), err, child.returncode


# CPython's faulthandler can read a frame it should skip when a signal lands while a
# Python function called from C is being popped (Python/traceback.c, dump_frame): the
# process crashes inside faulthandler's own dump, whatever called the function, with no
# package loaded at all. CPython 3.11 and 3.12 do it too, but rarely; 3.13.0 crashed in
# about one of 15 to 24 runs of the child here, so these cases are skipped there only and
# run on 3.11 in CI, where a crash inside dump_frame is CPython's, not the package's.
FAULTHANDLER_DUMPS_SAFELY = sys.version_info[:3] != (3, 13, 0)
chained_faulthandler = pytest.mark.skipif(not FAULTHANDLER_DUMPS_SAFELY,
                                          reason="CPython 3.13.0's faulthandler dump can crash on its own")


@pytest.mark.parametrize("setup", [
    pytest.param("faulthandler_before", marks=chained_faulthandler),
    pytest.param("faulthandler_after", marks=chained_faulthandler),
    "raising_sigterm",
])
def test_signals_during_text_backend_batches_end_each_call_cleanly(setup: str) -> None:
    kinds = ["bm25", "hybrid", "streaming"]
    with ThreadPoolExecutor(len(kinds)) as pool:
        results = list(pool.map(lambda kind: run_stress(kind, setup), kinds))
    expected = {"finished", "KeyboardInterrupt"} | ({"Terminated"} if setup == "raising_sigterm" else set())
    for kind, (report, err, returncode) in zip(kinds, results):
        assert returncode == 0 and report is not None, (kind, returncode, err[-3000:])
        outcomes = report["outcomes"]
        assert set(outcomes) <= expected, (kind, sorted(set(outcomes) - expected), err[-3000:])
        assert "KeyboardInterrupt" in outcomes, (kind, outcomes)
        if setup == "raising_sigterm":
            assert "Terminated" in outcomes, (kind, outcomes)
        assert report["unchanged_dispositions"], kind
        assert report["unchanged_answers"], kind


TAIL = PRELUDE + r"""
kind = sys.argv[1]

# A real SIGINT from the kernel at a set time: a thread's kill would wait for the
# interpreter lock, which the call holds.
class Timespec(ctypes.Structure):
    _fields_ = [("sec", ctypes.c_long), ("nsec", ctypes.c_long)]
class Timerspec(ctypes.Structure):
    _fields_ = [("interval", Timespec), ("value", Timespec)]
class Sigevent(ctypes.Structure):
    _fields_ = [("value", ctypes.c_void_p), ("signo", ctypes.c_int), ("notify", ctypes.c_int),
                ("pad", ctypes.c_byte * 48)]
timer = ctypes.c_void_p()
event = Sigevent(None, signal.SIGINT, 0)  # SIGEV_SIGNAL
assert libc.timer_create(1, ctypes.byref(event), ctypes.byref(timer)) == 0  # CLOCK_MONOTONIC

def arm(seconds):
    value = Timespec(int(seconds), int((seconds % 1) * 1e9))
    assert libc.timer_settime(timer, 0, ctypes.byref(Timerspec(Timespec(0, 0), value)), None) == 0

n = {"bm25": 4_000, "keyword": 15_000, "term_overlap": 15_000, "vector": 20_000, "hybrid": 3_000,
     "gated": 3_000, "streaming": 3_000}[kind]
docs, doc_vectors = texts(n), vectors(n)
made = iter(range(10**9))
fresh_ids = lambda: [f"t{next(made)}" for _ in range(n)]
if kind in ("bm25", "keyword", "term_overlap"):
    from nuvaro_engine.indexes._scored_text import _RelevanceCore
    from nuvaro_engine.indexes._keyword_index import _TextCore
    from nuvaro_engine.indexes._term_overlap import _HashMatchCore
    make = {"bm25": _RelevanceCore, "keyword": _TextCore, "term_overlap": _HashMatchCore}[kind]
    calls = {"fit": lambda index: index.fit(docs), "add": lambda index: index.add(fresh_ids(), docs)}
elif kind == "vector":
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore as make
    calls = {"fit": lambda index: index.fit(doc_vectors),
             "add": lambda index: index.add(fresh_ids(), doc_vectors)}
elif kind in ("hybrid", "gated"):
    from nuvaro_engine import VorlexIndex
    from nuvaro_engine._gated_index import GatedIndex
    make = (lambda: GatedIndex(VorlexIndex())) if kind == "gated" else VorlexIndex
    calls = {"add": lambda index: index.add(fresh_ids(), docs, doc_vectors)}
else:
    from nuvaro_engine.indexes._shard_flow import _StreamingCore as make
    calls = {"add": lambda index: index.add_batch(docs, doc_vectors)}

report = {}
for name, call in calls.items():
    index = make()
    call(index)
    started = time.monotonic()
    call(index)
    took = time.monotonic() - started
    raised = lost = 0
    for trial in range(12):
        # Late in the call: its commit and what follows it.
        arm(took * (0.7 + 0.35 * trial / 11))
        fired_by = time.monotonic() + took * 1.1 + 0.05
        try:
            call(index)
            # The timer fires by `fired_by`, then the signal's handler runs at once.
            while time.monotonic() < fired_by + 0.3:
                time.sleep(0.01)
            lost += 1
        except KeyboardInterrupt:
            raised += 1
        arm(0)
    report[name] = {"raised": raised, "lost": lost}
print(json.dumps(report), flush=True)
"""

TAIL_KINDS = ["bm25", "keyword", "term_overlap", "vector", "hybrid", "gated", "streaming"]


def test_a_sigint_in_the_tail_of_a_fit_or_an_add_is_never_lost() -> None:
    def run(kind: str) -> tuple[str, int, str]:
        done = subprocess.run([sys.executable, "-c", TAIL, kind], capture_output=True, text=True, timeout=300)
        return done.stdout, done.returncode, done.stderr

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(run, TAIL_KINDS))
    for kind, (out, returncode, err) in zip(TAIL_KINDS, results):
        assert returncode == 0, (kind, err[-3000:])
        for call, counts in json.loads(out.strip().splitlines()[-1]).items():
            assert counts["lost"] == 0, (kind, call, counts, err[-3000:])
        # A log call that met the KeyboardInterrupt used to print it as ignored.
        assert "KeyboardInterrupt" not in err, (kind, err[-3000:])


LATENCY = PRELUDE + r"""
kind = sys.argv[1]
if kind.startswith("long_queries"):
    from nuvaro_engine.indexes._scored_text import _RelevanceCore
    index = _RelevanceCore()
    index.fit(texts(20_000))
    parallel = kind.endswith("parallel")
    # 64 queries of thousands of words: one backend call when calls were sized by count.
    length = 1_500
    while True:
        queries = texts(64, length)
        # The quicker of two calls: a first one slowed by compiling or by a busy machine
        # would put the signal after the end of the call it is meant to interrupt.
        timings = []
        for _ in range(2):
            started = time.monotonic()
            index.search_raw(queries, 10, parallel=parallel)
            timings.append(time.monotonic() - started)
        call_time = min(timings)
        if call_time > 1.5 or length >= 48_000:
            break
        length *= 2
    long_call = lambda: index.search_raw(queries, 10, parallel=parallel)
    probe = lambda: None
else:
    from nuvaro_engine._candidate_store import CandidateStore
    import nuvaro_engine._candidate_store as store_module
    n = 300_000
    ids = [f"d{i}" for i in range(n)]
    metadata = [{"group": i % 7, "tags": ["a", "b"] if i % 3 == 0 else "c"} for i in range(n)]
    store = CandidateStore()
    started = time.monotonic()
    store.add(ids, metadata)
    call_time = time.monotonic() - started
    store = CandidateStore()
    store.add(["kept"], [{"group": 1}])
    long_call = lambda: store.add(ids, metadata)
    probe = lambda: (store.size, store.positions("group = 1").tolist())

before = probe()
print(json.dumps({"call_time": call_time}), flush=True)
sent = float(sys.stdin.readline())
try:
    long_call()
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
delay = time.monotonic() - sent
print(json.dumps({"outcome": outcome, "delay": delay, "call_time": call_time, "unchanged": probe() == before}),
      flush=True)
"""


def run_latency(kind: str) -> tuple[dict, str]:
    child = subprocess.Popen([sys.executable, "-c", LATENCY, kind], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout is not None and child.stdin is not None
    try:
        line = child.stdout.readline()
        assert line, child.stderr.read() if child.stderr else ""
        call_time = json.loads(line)["call_time"]
        sent = time.monotonic()
        child.stdin.write(f"{sent!r}\n")
        child.stdin.flush()
        # Well inside the call, whatever the machine's load.
        time.sleep(0.3 * call_time)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=300)
    finally:
        child.kill()
    report = json.loads(out.strip().splitlines()[-1])
    report["delay"] -= 0.3 * call_time  # from the signal
    return report, err


def test_long_query_batches_and_large_store_writes_answer_ctrl_c_soon() -> None:
    kinds = ["long_queries_serial", "long_queries_parallel", "store_write"]
    with ThreadPoolExecutor(len(kinds)) as pool:
        results = list(pool.map(run_latency, kinds))
    for kind, (report, err) in zip(kinds, results):
        assert report["outcome"] == "interrupted", (kind, report, err[-3000:])
        assert report["unchanged"], (kind, report)
        # A fifth of the uninterrupted call (measured in the same child): one backend call
        # or statement of the whole work would answer at about its end.
        assert report["delay"] < report["call_time"] / 5, (kind, report)
