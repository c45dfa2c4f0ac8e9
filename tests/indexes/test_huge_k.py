"""A caller's k never sizes a search's memory beyond what the index holds.

Every index kind, bare and behind a gated index, is searched for k = 2**31 - 1 over 300
documents in a child process whose address space is capped at about one GiB above what
it holds after the same searches with a small k: a search that returns hits answers
exactly what k = 300 answers; the BM25 index refuses a k above its size (its ValueError);
the streaming index, whose result arrays are (queries, k) by design, fails cleanly with
a MemoryError instead of growing until the machine ends it.
"""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

CHILD = r"""
import json, resource
import numpy as np
from nuvaro_engine import NuvaroEngine, VorlexIndex
from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine.indexes._keyword_index import _TextCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._shard_flow import _StreamingCore
from nuvaro_engine.indexes._term_overlap import _HashMatchCore

N, HUGE = 300, 2**31 - 1
rng = np.random.default_rng(0)
words = np.array([f"w{i}" for i in range(50)])
texts = [" ".join(row) for row in words[rng.integers(0, len(words), (N, 6))].tolist()]
ids = [f"d{i}" for i in range(N)]
vectors = rng.standard_normal((N, 16), dtype=np.float32)
meta = [{"n": i} for i in range(N)]

def build(kind, gated):
    if kind == "streaming":
        index = _StreamingCore()
        if gated:
            index = GatedIndex(index)
            index.add(ids[:150], texts[:150], vectors[:150], metadata=meta[:150])
            index.add(ids[150:], texts[150:], vectors[150:], metadata=meta[150:])
        else:
            index.add_batch(texts[:150], vectors[:150])
            index.add_batch(texts[150:], vectors[150:])
        return index
    index = {"vector": NuvaroEngine, "bm25": _RelevanceCore, "keyword": _TextCore, "term_overlap": _HashMatchCore,
             "hybrid": VorlexIndex}[kind]()
    columns = {"vector": (vectors,), "hybrid": (texts, vectors)}.get(kind, (texts,))
    if gated:
        index = GatedIndex(index)
        index.add(ids, *columns, metadata=meta)
    else:
        index.add(ids, *columns)
    return index

def queries(kind):
    one_text, two_texts = texts[0], [texts[0], texts[1]]
    if kind in ("hybrid", "streaming"):
        return [(one_text, vectors[0]), (two_texts, vectors[:2])]
    if kind == "vector":
        return [(vectors[0],), (vectors[:2],)]
    if kind == "keyword":
        return [(one_text,)]  # its search takes one query
    return [(one_text,), (two_texts,)]

def answer(index, query, k, gated):
    restrict = {"filter": "n < 250"} if gated else {}
    try:
        found = index.search(*query, k=k, **restrict)
    except (ValueError, MemoryError) as error:
        return type(error).__name__
    if isinstance(found, tuple):
        return [np.asarray(part).tolist() for part in found]
    return [[(h.rank, h.id, h.score) for h in row] if isinstance(row, list) else (row.rank, row.id, row.score)
            for row in found]

cases = [(kind, gated) for kind in ("vector", "bm25", "keyword", "term_overlap", "hybrid", "streaming")
         for gated in (False, True)]
indexes = {case: build(*case) for case in cases}
expected = {case: [answer(indexes[case], q, N, case[1]) for q in queries(case[0])] for case in cases}
for case in cases:  # every thread pool and lazy table is made before the cap
    for q in queries(case[0]):
        answer(indexes[case], q, 5, case[1])
with open("/proc/self/status") as status:
    held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (held + 2**30, resource.getrlimit(resource.RLIMIT_AS)[1]))
report = {}
for case in cases:
    got = [answer(indexes[case], q, HUGE, case[1]) for q in queries(case[0])]
    report[f"{case[0]}:{case[1]}"] = {"same_as_n": got == expected[case], "got": [g if isinstance(g, str) else "hits" for g in got]}
print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def report() -> dict:
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("gated", [False, True])
@pytest.mark.parametrize("kind, outcome", [
    ("vector", "hits"),
    ("keyword", "hits"),
    ("term_overlap", "hits"),
    ("hybrid", "hits"),
    ("bm25", "ValueError"),  # k above the document count is refused
    ("streaming", "MemoryError"),  # its arrays are (queries, k): k sizes the result
])
def test_a_huge_k_costs_what_the_documents_cost(report: dict, kind: str, gated: bool, outcome: str) -> None:
    case = report[f"{kind}:{gated}"]
    assert set(case["got"]) == {outcome}, case
    if outcome == "hits":
        assert case["same_as_n"], case
