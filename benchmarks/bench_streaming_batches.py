"""Streaming index (`_StreamingCore`): queries per second of one batch against the same
queries asked one per call, over 2 and 8 shards, with sentence, keyword and broad
queries, at the tuned depths and at one fixed depth for every shard; with `--before`,
the same run under another build's interpreter, side by side.

Data: the manual pages' NAME lines (`datasets.manpage_entries`), cut into equal shards.
No embedding model is needed: a document's vector is a fixed random projection of its
words plus noise (a stand-in that keeps documents that share words close), and a query's
vector is its document's plus noise. Queries: "sentence" is a line without its page name,
"keywords" its three longest words (`keyword_query`), "broad" one or two of the twelve
most frequent words of the corpus.

    .venv/bin/python benchmarks/bench_streaming_batches.py
    .venv/bin/python benchmarks/bench_streaming_batches.py --before /path/to/old/.venv/bin/python
"""

from __future__ import annotations

import argparse
import collections
import functools
import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

# One thread everywhere, set before NumPy starts its pools: no helper thread spins on the
# CPU time measured.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ[_name] = "1"

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import machine_info  # noqa: E402
from datasets import keyword_query, manpage_entries  # noqa: E402

K = 10
DIM = 64
FIXED_TEXT_K, FIXED_VECTOR_K = 256, 20
KINDS = ["sentence", "keywords", "broad"]


def word_vectors(texts: list[str], seed: int = 0) -> np.ndarray:
    """A random projection of each text's words, plus noise (float32, one row per text)."""
    rng = np.random.default_rng(seed)
    table: dict[str, np.ndarray] = {}
    out = np.zeros((len(texts), DIM), np.float32)
    for i, text in enumerate(texts):
        for word in re.findall(r"[a-z0-9]+", text.lower()):
            if word not in table:
                table[word] = rng.normal(size=DIM).astype(np.float32)
            out[i] += table[word]
    out += rng.normal(scale=0.5, size=out.shape).astype(np.float32)
    return out


def query_set(documents: list[str], vectors: np.ndarray, kind: str, n: int,
              seed: int = 1) -> tuple[list[str], np.ndarray]:
    rng = np.random.default_rng(seed)
    rows = np.sort(rng.choice(len(documents), size=n, replace=False))
    if kind == "sentence":
        texts = [documents[r].split(" ", 1)[-1] for r in rows]
    elif kind == "keywords":
        texts = [keyword_query(documents[r]) for r in rows]
    else:
        counts = collections.Counter(w for d in documents for w in set(re.findall(r"[a-z]{3,}", d.lower())))
        common = [w for w, _ in counts.most_common(12)]
        texts = [" ".join(rng.choice(common, size=1 + j % 2, replace=False)) for j in range(n)]
    noise = rng.normal(scale=0.3, size=(n, DIM)).astype(np.float32)
    return texts, vectors[rows] + noise


def build(documents: list[str], vectors: np.ndarray, shards: int, fixed: bool) -> Any:
    from nuvaro_engine.indexes import _shard_flow
    from nuvaro_engine.indexes._shard_flow import _StreamingCore
    from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

    idx = _StreamingCore(top_k=K)
    made: Any = _shard_flow._VorlexCore
    if fixed:  # every shard made with the same fixed depths
        fixed_depths = functools.partial(_VorlexCore, text_k=FIXED_TEXT_K, vector_k=FIXED_VECTOR_K)
        setattr(_shard_flow, "_VorlexCore", fixed_depths)
    try:
        for part in np.array_split(np.arange(len(documents)), shards):
            idx.add_batch([documents[i] for i in part], vectors[part])
    finally:
        setattr(_shard_flow, "_VorlexCore", made)
    return idx


def rates(idx: Any, texts: list[str], vectors: np.ndarray, repeats: int) -> tuple[float, float]:
    """(batch q/s, one-per-call q/s) by this process's CPU time, the best of `repeats`
    interleaved runs after a warm-up. One thread searches, so CPU time is its wall time
    on a quiet machine, and it does not count the time other jobs take the CPU."""
    idx.search(texts, vectors, k=K)
    for t, v in zip(texts[:20], vectors[:20]):
        idx.search(t, v, k=K)
    batch, singles = [], []
    for _ in range(repeats):
        started = time.process_time()
        idx.search(texts, vectors, k=K)
        batch.append(time.process_time() - started)
        started = time.process_time()
        for t, v in zip(texts, vectors):
            idx.search(t, v, k=K)
        singles.append(time.process_time() - started)
    return len(texts) / min(batch), len(texts) / min(singles)


def measure(args: argparse.Namespace) -> list[dict[str, Any]]:
    documents = [line for _, line in manpage_entries()]
    vectors = word_vectors(documents)
    rows = []
    for shards in args.shards:
        for fixed in [depth == "fixed" for depth in args.depths]:
            idx = build(documents, vectors, shards, fixed)
            for kind in KINDS:
                texts, query_vectors = query_set(documents, vectors, kind, args.queries)
                batch, singles = rates(idx, texts, query_vectors, args.repeats)
                rows.append({"documents": len(documents), "shards": shards, "queries": kind,
                             "depth": f"fixed {FIXED_TEXT_K}" if fixed else "tuned", "batch_qps": batch,
                             "singles_qps": singles})
                print(f"# {shards} shards, {kind}, {rows[-1]['depth']}: batch {batch:.0f} q/s, "
                      f"singles {singles:.0f} q/s", file=sys.stderr, flush=True)
    return rows


def table(now: list[dict], before: list[dict] | None) -> str:
    head = "| shards | queries | depth | batch q/s | one per call q/s | batch / one per call |"
    rule = "|---|---|---|---|---|---|"
    if before:
        head += " batch q/s before | one per call q/s before | batch now / before |"
        rule += "---|---|---|"
    lines = [head, rule]
    for i, row in enumerate(now):
        line = (f"| {row['shards']} | {row['queries']} | {row['depth']} | {row['batch_qps']:,.0f} | "
                f"{row['singles_qps']:,.0f} | {row['batch_qps'] / row['singles_qps']:.2f} |")
        if before:
            old = before[i]
            line += (f" {old['batch_qps']:,.0f} | {old['singles_qps']:,.0f} | "
                     f"{row['batch_qps'] / old['batch_qps']:.2f} |")
        lines.append(line)
    return "\n".join(lines)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--shards", type=lambda s: [int(x) for x in s.split(",")], default=[2, 8])
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--before", help="another build's interpreter: the same run under it, side by side")
    ap.add_argument("--json", action="store_true", help="print the rows as JSON (what --before reads)")
    ap.add_argument("--depths", type=lambda s: s.split(","), default=["tuned", "fixed"],
                    help="tuned, fixed or both (comma-separated)")
    args = ap.parse_args()
    if args.json:
        print(json.dumps(measure(args)))
        return
    before = None
    if args.before:
        command = [args.before, __file__, "--json", "--queries", str(args.queries), "--repeats", str(args.repeats),
                   "--shards", ",".join(map(str, args.shards)), "--depths", ",".join(args.depths)]
        before = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
    now = measure(args)
    cpu = machine_info().get("cpu_model", "")
    print(f"{now[0]['documents']:,} documents, k = {K}, {args.queries} queries a set, one thread, q/s by CPU time; {cpu}; "
          f"{time.strftime('%Y-%m-%d', time.gmtime())}\n")
    print(table(now, before))


if __name__ == "__main__":
    main()
