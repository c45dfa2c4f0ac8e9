"""A program that returns while daemon threads are inside index calls exits with its own status."""

from __future__ import annotations

import subprocess
import sys

# Two daemon threads search and one changes the index without pause while the main thread
# returns: at exit some are inside native code, inside interpreter code that native code
# called (a tokenizer), or waiting for the index lock.
PROGRAM = """
import sys, threading, time
import numpy as np
from nuvaro_engine.indexes import _keyword_index, _nuvaro_impl, _scored_text, _term_overlap

kind = sys.argv[1]
ids = [str(i) for i in range(300)]
if kind == "vector":
    rows = np.random.default_rng(0).normal(size=(300, 16)).astype(np.float32)
    index = _nuvaro_impl._NuvaroCore(n_candidates=40)
    index.add(ids, rows)
    query, change = rows[:8], lambda: index.update(["3"], rows[3:4])
else:
    index = {"bm25": _scored_text._RelevanceCore, "keyword": _keyword_index._TextCore,
             "overlap": _term_overlap._HashMatchCore}[kind]()
    index.add(ids, [f"doc {i} word{i % 17} term{i % 5} common" for i in range(300)])
    query = "word3 term2 common" if kind == "keyword" else ["word3 term2 common", "doc 7"] * 4
    change = lambda: index.update(["3"], ["changed text"])
index.search(query, 5)

def forever(call):
    while True:
        call()

for call in (lambda: index.search(query, 5), lambda: index.search(query, 5), change):
    threading.Thread(target=forever, args=(call,), daemon=True).start()
time.sleep(0.2)
sys.exit(7)
"""


def test_exit_beside_daemon_threads_inside_index_calls_keeps_the_status():
    kinds = ["bm25", "keyword", "overlap", "vector"]
    runs = {kind: subprocess.Popen([sys.executable, "-c", PROGRAM, kind], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True) for kind in kinds}
    outcomes = {}
    for kind, run in runs.items():
        _, err = run.communicate(timeout=120)
        outcomes[kind] = (run.returncode, err[-400:])
    assert outcomes == {kind: (7, "") for kind in kinds}


# Registered before any index module is imported, so it runs after their exit handling.
LATE_EXIT_HANDLER = """
import atexit, sys
held = []
atexit.register(lambda: print(held[0].search("alpha", 1)[0].id))
from nuvaro_engine.indexes import _keyword_index
held.append(_keyword_index._TextCore())
held[0].add(["a"], ["alpha"])
sys.exit(3)
"""


def test_an_exit_handler_on_the_exiting_thread_still_uses_an_index():
    run = subprocess.run([sys.executable, "-c", LATE_EXIT_HANDLER], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (3, "a\n", "")
