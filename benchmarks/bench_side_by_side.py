"""One speed preference of the hybrid under two builds at once: each build runs in a worker
process under its own interpreter, both hold the same cell (corpus, query kind, k), and
the parent gives them turns of about a second, in an order drawn afresh for each round.

Why not one run per build, one after the other (`bench_query_recall.py`): on a shared
machine the same build's single-query median moved by a third from one process to the
next and by as much again an hour later, more than the gaps being looked for. Taking
turns, a slow spell falls on both builds alike. Why not turns of one query: each query
then found the caches full of the other build's index, and both ran at half speed.

For each cell: recall@k of each build against its own exhaustive cascade (`text_k` and
`vector_k` equal to the corpus size), the mean text candidates, batch queries per second
(all queries in one `search`, `parallel=True`, and with `parallel=False`; best of the
rounds) and single-query latency (the median over the first 100 queries of each one's
best of the rounds); the ratio columns are the build before's time over this one's
(above 1: this build is faster).

    .venv/bin/python benchmarks/bench_side_by_side.py --before /work/wt/before/.venv/bin/python \\
        --corpora pypi-hashed,manpages-hashed,wordnet-hashed --kinds keywords,broad
"""

from __future__ import annotations

import argparse
import json
import random
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import log, machine_info, markdown_table  # noqa: E402

CUTOFFS = (10, 100)
SINGLES = 100


def worker(preference: str, queries_per_cell: int) -> None:
    """Answers the parent's lines on stdin: "cell CORPUS KIND K" builds the cell and replies
    "recall candidates"; "round" times the first queries one by one, then the batch on one
    thread and on the team, and replies the seconds each took; anything else ends."""
    import datasets
    from bench_query_recall import SEED, hit_rows, recall, text_candidates, text_side
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
    from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

    loaded: dict[str, Any] = {}
    hybrid: Any = None
    queries: list[str] = []
    vectors = np.empty((0, 0), np.float32)
    k = 0
    for line in sys.stdin:
        words = line.split()
        if words[0] == "cell":
            corpus, kind, k = words[1], words[2], int(words[3])
            if corpus not in loaded:
                loaded.clear()
                documents, corpus_vectors, sentence_of = datasets.recall_corpus(corpus)
                text = text_side("relevance", documents)
                vector = _NuvaroCore()
                vector.fit(np.ascontiguousarray(corpus_vectors, dtype=np.float32), parallel=True)
                loaded[corpus] = (documents, corpus_vectors, sentence_of, text, vector)
            documents, corpus_vectors, sentence_of, text, vector = loaded[corpus]
            n = len(documents)
            queries, vectors = datasets.known_item_queries(documents, corpus_vectors, queries_per_cell, kind, SEED,
                                                           sentence_of)
            truth = hit_rows(_VorlexCore(text_index=text, vector_index=vector, text_k=n, vector_k=n)
                             .search(queries, vectors, k=k, parallel=True), k)
            hybrid = _VorlexCore(text_index=text, vector_index=vector, speed_preference=preference, top_k=k)
            # The first search measures the text depths; it is not what is timed.
            found = hit_rows(hybrid.search(queries, vectors, k=k, parallel=True), k)
            print(recall(found, truth), text_candidates(hybrid, queries, vectors, k), flush=True)
            continue
        if words[0] != "round":
            return
        # Untimed first: the other build's turn left its own data in the caches.
        hybrid.search(queries, vectors, k=k, parallel=True)
        times = []
        for i in range(min(SINGLES, len(queries))):
            started = time.perf_counter()
            hybrid.search(queries[i], vectors[i], k=k)
            times.append(time.perf_counter() - started)
        for parallel in (False, True):
            started = time.perf_counter()
            hybrid.search(queries, vectors, k=k, parallel=parallel)
            times.append(time.perf_counter() - started)
        print(*times, flush=True)


class Build:
    """A worker process under one build's interpreter."""

    def __init__(self, label: str, python: str, args: argparse.Namespace):
        self.label = label
        self.process = subprocess.Popen(
            [python, __file__, "--worker", "--preference", args.preference, "--queries", str(args.queries)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=Path(__file__).resolve().parent)

    def ask(self, line: str) -> list[float]:
        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        reply = self.process.stdout.readline()
        if not reply:
            raise RuntimeError(f"the {self.label} worker ended")
        return [float(x) for x in reply.split()]

    def close(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write("end\n")
        self.process.stdin.close()
        self.process.wait()


def measure(args: argparse.Namespace) -> list[dict]:
    builds = [Build("before", args.before, args), Build("after", sys.executable, args)]
    order = random.Random(68_068)
    rows = []
    try:
        for corpus in args.corpora.split(","):
            for kind in args.kinds.split(","):
                for k in CUTOFFS:
                    cell = {b.label: b.ask(f"cell {corpus} {kind} {k}") for b in builds}
                    singles = {b.label: np.full(min(SINGLES, args.queries), np.inf) for b in builds}
                    batches = {(b.label, mode): np.inf for b in builds for mode in ("one", "team")}
                    for _ in range(args.rounds):
                        for b in order.sample(builds, 2):
                            # The other build's idle OpenMP threads spin for a while after
                            # its last parallel region; a pause keeps them off this turn.
                            time.sleep(args.settle)
                            *alone, one, team = b.ask("round")
                            singles[b.label] = np.minimum(singles[b.label], alone)
                            batches[b.label, "one"] = min(batches[b.label, "one"], one)
                            batches[b.label, "team"] = min(batches[b.label, "team"], team)
                    row = {"corpus": corpus, "kind": kind, "k": k}
                    for b in builds:
                        row[b.label] = {"recall": cell[b.label][0], "candidates": cell[b.label][1],
                                        "team_qps": args.queries / batches[b.label, "team"],
                                        "one_qps": args.queries / batches[b.label, "one"],
                                        "single_ms": 1e3 * float(np.median(singles[b.label])),
                                        "singles_ms": (1e3 * singles[b.label]).round(4).tolist()}
                    row["per_query"] = float(np.exp(np.mean(np.log(singles["before"] / singles["after"]))))
                    rows.append(row)
                    a, z = row["before"], row["after"]
                    log(f"{corpus} {kind} k={k}: recall {a['recall']:.3f} / {z['recall']:.3f}, team "
                        f"{z['team_qps'] / a['team_qps']:.2f}x, one thread {z['one_qps'] / a['one_qps']:.2f}x, "
                        f"single {a['single_ms'] / z['single_ms']:.2f}x")
    finally:
        for b in builds:
            b.close()
    return rows


def best_of(runs: list[list[dict]]) -> list[dict]:
    """Each cell's best figures over several runs, each build apart (a single query's best
    time over every run, then their median): fresh worker processes may each run slower
    throughout, so one pair of them is not enough."""
    merged: dict[tuple, dict] = {}
    for rows in runs:
        for r in rows:
            key = (r["corpus"], r["kind"], r["k"])
            m = merged.setdefault(key, json.loads(json.dumps(r)))
            for label in ("before", "after"):
                m[label]["team_qps"] = max(m[label]["team_qps"], r[label]["team_qps"])
                m[label]["one_qps"] = max(m[label]["one_qps"], r[label]["one_qps"])
                m[label]["singles_ms"] = np.minimum(m[label]["singles_ms"], r[label]["singles_ms"]).tolist()
                m[label]["single_ms"] = float(np.median(m[label]["singles_ms"]))
            m["per_query"] = float(np.exp(np.mean(np.log(np.divide(m["before"]["singles_ms"],
                                                                   m["after"]["singles_ms"])))))
    return list(merged.values())


def table(rows: list[dict]) -> str:
    lines = []
    for r in rows:
        a, z = r["before"], r["after"]
        lines.append([r["corpus"], r["kind"], r["k"], f"{a['recall']:.3f} / {z['recall']:.3f}",
                      f"{a['candidates']:,.0f} / {z['candidates']:,.0f}",
                      f"{a['team_qps']:,.0f} / {z['team_qps']:,.0f} ({z['team_qps'] / a['team_qps']:.2f}×)",
                      f"{a['one_qps']:,.0f} / {z['one_qps']:,.0f} ({z['one_qps'] / a['one_qps']:.2f}×)",
                      f"{a['single_ms']:.2f} / {z['single_ms']:.2f} ({a['single_ms'] / z['single_ms']:.2f}×)",
                      f"{r['per_query']:.2f}×"])
    return markdown_table(["corpus", "queries", "k", "recall before / after", "candidates",
                           "batch q/s", "one thread q/s", "single ms", "single, per-query mean ratio"], lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", help="the interpreter of the build to compare with")
    parser.add_argument("--preference", default="accurate", choices=["fast", "balanced", "accurate"])
    parser.add_argument("--corpora", default="pypi-hashed,manpages-hashed,wordnet-hashed")
    parser.add_argument("--kinds", default="keywords,broad")
    parser.add_argument("--queries", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--settle", type=float, default=0.2, help="seconds idle before each turn")
    parser.add_argument("--out", type=Path, help="also write the cells as JSON here")
    parser.add_argument("--merge", type=Path, nargs="+", help="print the best of these runs' JSON instead")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.preference, args.queries)
        return
    if args.merge:
        print(table(best_of([json.loads(p.read_text())["rows"] for p in args.merge])))
        return
    if not args.before:
        parser.error("--before is required")
    info = machine_info()
    started = time.perf_counter()
    rows = measure(args)
    if args.out:
        args.out.write_text(json.dumps({"machine": info, "rows": rows}, indent=1))
    print(f"{info['cpu_model']}, {info['logical_cpus']} CPUs, Python {info['python']}, {info['date']}, "
          f"\"{args.preference}\", {args.rounds} rounds, {time.perf_counter() - started:.0f} s\n")
    print(table(rows))


if __name__ == "__main__":
    main()
