"""What the gated index's own checks cost, timed in two interpreters side by side: one
with the package as it was and one with this checkout.

`--suite counts` (the default): the same role-restricted search over a vector index of
1M documents before and after the gated index learned to notice changes it did not make
(the size check on every search against the change-count check).

`--suite door`: before and after a restricted search checks every hit it hands back
against the positions the call allowed (and reads the change counts again after the
inner search), and a delete checks the rows it touches on both sides: one query with
k = 10, a batch of 10,000 queries with k = 10, and a delete of 10 documents.

`--suite handback`: before and after a restricted search hands back what its last door
read and checked (new lists of the checked hits, raw positions copied) in place of the
inner index's own result: the door suite's searches, a raw batch of 10,000 queries, and
the door alone on what the inner index returned for such searches.

    .venv/bin/python benchmarks/bench_gated_overhead.py --baseline /path/to/old/python \
        --baseline-source <its commit> [--suite door|handback]

Each interpreter builds the same pair (1M documents of a small dimension, so that the
search itself stays short and the check is a visible part of it) and then answers
rounds of calls on request, the two taking turns, so that both see the same load. The
figure is the median over all rounds of each round's median. It also times, once, the
first search after a change made straight to the inner index (the ids of both sides
compared once), which the old package did not do.
"""

from __future__ import annotations

import argparse
import functools
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import machine_info, machine_summary, markdown_table, replace_readme_block  # noqa: E402

README = Path(__file__).resolve().parent / "README.md"
START, END = "<!-- gated-overhead:start -->", "<!-- gated-overhead:end -->"
DOOR_START, DOOR_END = "<!-- gated-door:start -->", "<!-- gated-door:end -->"
HANDBACK_START, HANDBACK_END = "<!-- gated-handback:start -->", "<!-- gated-handback:end -->"

# The door suite's calls: name -> (what it times, calls per round at the default count).
DOOR_CALLS = {
    "one": ("one query, roles=['rare'] (16 of the documents), k=10", 2000),
    "one-common": ("one query, roles=['common'] (all but 16 of the documents), k=10", 100),
    "batch": ("10,000 queries in one call, roles=['rare'], k=10", 3),
    "batch-common": ("10,000 queries in one call, roles=['common'], k=10", 1),
    "delete": ("delete of 10 documents (the 10 added last; added back untimed)", 20),
}
# The hand-back suite's: the door's searches, and raw positions as a batch.
HANDBACK_CALLS = {
    **{what: DOOR_CALLS[what] for what in ("one", "one-common", "batch", "batch-common")},
    "raw-common": ("search_raw of 10,000 queries in one call, roles=['common'], k=10", 1),
    # The door alone, on what the inner index returned for the same searches.
    "door-one": ("the door alone: one query's hits, roles=['common'], k=10", 2000),
    "door-batch": ("the door alone: 10,000 queries' hits, roles=['common'], k=10", 5),
    "door-raw": ("the door alone: 10,000 queries' raw positions, roles=['common'], k=10", 5),
}
# What each comparing suite's before and after are, and its block of the README.
COMPARED = {
    "door": (DOOR_CALLS, DOOR_START, DOOR_END,
             "which hands back what the inner index returns. After: every hit of a restricted search checked "
             "against the positions the call allowed, the change counts read again after the inner search, and a "
             "delete's rows checked on both sides."),
    "handback": (HANDBACK_CALLS, HANDBACK_START, HANDBACK_END,
                 "whose last door checks every hit and then hands back the inner index's own result. After: it "
                 "hands back what it read and checked (new lists of the checked hits, raw positions copied)."),
}


def serve(count: int, dim: int, calls: int) -> None:
    """The worker: builds the pair, then times a round of calls per request line."""
    import numpy as np

    from nuvaro_engine._gated_index import GatedIndex
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore

    rng = np.random.default_rng(0)
    rows = rng.normal(size=(count, dim)).astype(np.float32)
    ids = [f"d{i}" for i in range(count)]
    gated = GatedIndex(_NuvaroCore())
    # 16 documents granted "rare": the inner search is short, the gate's work shows.
    gated.add(ids, rows, roles=[["rare"] if i % (count // 16) == 0 else ["common"] for i in range(count)])
    query = rows[7]
    check = getattr(gated, "_require_aligned", None) or getattr(gated, "_require_same_size")
    gated.search(query, 5, roles=["rare"])  # fills the store's cache and the prepared set
    queries = rows[rng.integers(0, count, size=10_000)] + np.float32(0.1)
    tail_ids, tail_rows = ids[-10:], rows[-10:]
    door = {
        "one": lambda: gated.search(query, 10, roles=["rare"]),
        "one-common": lambda: gated.search(query, 10, roles=["common"]),
        "batch": lambda: gated.search(queries, 10, roles=["rare"]),
        "batch-common": lambda: gated.search(queries, 10, roles=["common"]),
        "raw-common": lambda: gated.search_raw(queries, 10, roles=["common"]),
    }
    door.update(_door_alone(gated, query, queries))
    for call in door.values():
        call()
    print("ready", flush=True)
    for line in sys.stdin:
        what, _, many = line.strip().partition(" ")
        if what == "delete":
            times = []
            for _ in range(int(many)):
                start = time.perf_counter()
                gated.delete(tail_ids)
                times.append(time.perf_counter() - start)
                gated.add(tail_ids, tail_rows, roles=[["common"]] * 10)
            print(json.dumps(times), flush=True)
            continue
        if what == "delete-parts":
            # The delete's own new work, alone: the rows it touches checked on both sides,
            # and the store's ids in memory following it (put back untimed).
            checks, follows = [], []
            held = getattr(gated, "_store_ids", None)
            for _ in range(int(many) if held is not None else 0):
                start = time.perf_counter()
                gated._require_rows_hold(tail_ids)
                checks.append(time.perf_counter() - start)
                start = time.perf_counter()
                held.deleted(tail_ids)
                follows.append(time.perf_counter() - start)
                held.added(tail_ids)
            print(json.dumps([checks, follows]), flush=True)
            continue
        if what in door:
            times = []
            for _ in range(int(many)):
                start = time.perf_counter()
                door[what]()
                times.append(time.perf_counter() - start)
            print(json.dumps(times), flush=True)
            continue
        if what == "search":
            call = lambda: gated.search(query, 5, roles=["rare"])  # noqa: E731
        elif what == "check":
            call = check
        elif what == "after-direct-change":
            gated.inner.update(["d1"], rows[1:2])  # keeps the rows: the pair stays aligned
            start = time.perf_counter()
            gated.search(query, 5, roles=["rare"])
            print(json.dumps([time.perf_counter() - start]), flush=True)
            continue
        else:
            break
        times = []
        for _ in range(calls):
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
        print(json.dumps(times), flush=True)


def _door_alone(gated: Any, query: Any, queries: Any) -> dict[str, Any]:
    """Calls of the last door alone (whichever of its names this build has) on the inner
    index's own results for roles=['common'], each made on its first call."""
    from nuvaro_engine import _gate_door

    door = getattr(_gate_door, "handed_back", None) or getattr(_gate_door, "outside")
    allowed = gated.candidates(roles=["common"])  # the store's cached answer, prepared by the warm-up
    prepared = gated._prepared_sets.prepared(allowed)
    store_ids = gated._held_store_ids()
    inner = gated.inner
    made = {
        "door-one": functools.cache(lambda: inner.search(query, 10, candidates=prepared)),
        "door-batch": functools.cache(lambda: inner.search(queries, 10, candidates=prepared)),
        "door-raw": functools.cache(lambda: inner.search_raw(queries, 10, candidates=prepared)),
    }
    return {what: (lambda result=result: door(result(), allowed, prepared, store_ids, None))
            for what, result in made.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", required=True, help="python with the package as it was")
    parser.add_argument("--baseline-source", default="?", help="the commit the baseline package was built from")
    parser.add_argument("--current", default=sys.executable, help="python with this checkout's package")
    parser.add_argument("--count", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--suite", choices=["counts", *COMPARED], default="counts")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args.count, args.dim, args.calls)
        return
    if args.suite in COMPARED:
        door_suite(args)
        return
    workers = _start(args)

    def ask(name: str, what: str) -> list[float]:
        worker = workers[name]
        worker.stdin.write(what + "\n")
        worker.stdin.flush()
        return json.loads(worker.stdout.readline())

    medians: dict[tuple[str, str], list[float]] = {}
    for _ in range(args.rounds):
        for what in ("search", "check"):
            for name in ("before", "after"):
                medians.setdefault((name, what), []).append(statistics.median(ask(name, what)) * 1e6)
    first_after_change = ask("after", "after-direct-change")[0] * 1e3
    for worker in workers.values():
        worker.stdin.write("stop\n")
        worker.stdin.close()
        worker.wait()

    search = {name: statistics.median(medians[(name, "search")]) for name in ("before", "after")}
    check = {name: statistics.median(medians[(name, "check")]) for name in ("before", "after")}
    machine = machine_info()
    flags = _cpu_flags()
    rows = [
        ["gated search, roles=['rare'] (16 of the documents), k=5", search["before"], search["after"],
         search["after"] - search["before"]],
        ["the alignment check alone (size check before, change counts after)", check["before"], check["after"],
         check["after"] - check["before"]],
    ]
    text = "\n".join([
        machine_summary(machine),
        "",
        f"CPU flags: {flags}.",
        "",
        f"Before: the package built from {args.baseline_source}. "
        f"{args.count:,} documents of dimension {args.dim} in a vector index behind a candidate store; median over "
        f"{args.rounds} rounds (the two interpreters taking turns) of each round's median of {args.calls} calls, "
        "in µs.",
        "",
        markdown_table(["call", "before (size check)", "after (change counts)", "after − before"], rows),
        "",
        f"The first search after a change made straight to the inner index (the ids of both sides compared once): "
        f"{first_after_change:.0f} ms.",
    ])
    print(text)
    replace_readme_block(README, START, END, text)


def door_suite(args: argparse.Namespace) -> None:
    calls, start, end, compared = COMPARED[args.suite]
    workers = _start(args)

    def ask(name: str, what: str, many: int) -> list[float]:
        worker = workers[name]
        worker.stdin.write(f"{what} {many}\n")
        worker.stdin.flush()
        return json.loads(worker.stdout.readline())

    medians: dict[tuple[str, str], list[float]] = {}
    for round_number in range(args.rounds):
        for what, (_, many) in calls.items():
            # Interleaved, the order of the two swapped every round.
            for name in (("before", "after") if round_number % 2 == 0 else ("after", "before")):
                medians.setdefault((name, what), []).append(statistics.median(ask(name, what, many)) * 1e6)
    parts = None
    if "delete" in calls:
        worker = workers["after"]
        worker.stdin.write("delete-parts 2000\n")
        worker.stdin.flush()
        parts = [statistics.median(times) * 1e6 for times in json.loads(worker.stdout.readline())]
    _stop(workers)
    rows = []
    for what, (label, many) in calls.items():
        before = statistics.median(medians[("before", what)])
        after = statistics.median(medians[("after", what)])
        rows.append([label, _us(before), _us(after), f"{after - before:+.3g}", f"{(after / before - 1) * 100:+.2f} %"])
    text = "\n".join([
        machine_summary(machine_info()),
        "",
        f"CPU flags: {_cpu_flags()}.",
        "",
        f"Before: the package built from {args.baseline_source}, {compared} "
        f"{args.count:,} documents of dimension {args.dim} in a vector index behind a candidate store; median over "
        f"{args.rounds} rounds (the two interpreters taking turns, the order swapped every round) of each round's "
        "median, in µs.",
        "",
        markdown_table(["call", "before", "after", "after − before (µs)", "after ÷ before − 1"], rows),
    ])
    if parts is not None:
        text += ("\n\nA delete's own new work, timed alone in the after interpreter (median of 2,000): the rows of "
                 f"the 10 documents checked on both sides {parts[0]:.1f} µs, the store's ids in memory following the "
                 f"delete {parts[1]:.1f} µs; the delete itself varies by far more from call to call.")
    print(text)
    replace_readme_block(README, start, end, text)


def _us(value: float) -> str:
    return f"{value:,.1f}" if value < 10_000 else f"{value:,.0f}"


def _start(args: argparse.Namespace) -> dict:
    workers = {}
    for name, python in (("before", args.baseline), ("after", args.current)):
        workers[name] = subprocess.Popen(
            [python, __file__, "--serve", "--baseline", "-", "--count", str(args.count), "--dim", str(args.dim),
             "--calls", str(args.calls)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            cwd="/")
    for worker in workers.values():
        assert worker.stdout.readline().strip() == "ready"
    return workers


def _stop(workers: dict) -> None:
    for worker in workers.values():
        worker.stdin.write("stop\n")
        worker.stdin.close()
        worker.wait()


def _cpu_flags() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("flags"):
                wanted = ("sse4_2", "avx", "avx2", "fma", "avx512f", "avx512bw", "avx512vl", "avx512_vnni")
                held = set(line.split(":", 1)[1].split())
                return " ".join(flag for flag in wanted if flag in held)
    except OSError:
        pass
    return "unknown"


if __name__ == "__main__":
    main()
