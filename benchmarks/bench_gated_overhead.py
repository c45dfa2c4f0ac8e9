"""What a gated search costs before and after the gated index learned to notice changes
it did not make: the same role-restricted search over a vector index of 1M documents,
timed in two interpreters side by side, one with the package as it was (the size check
on every search) and one with this checkout (the change-count check).

    .venv/bin/python benchmarks/bench_gated_overhead.py --baseline /path/to/old/python \
        --baseline-source <its commit>

Each interpreter builds the same pair (1M documents of a small dimension, so that the
search itself stays short and the check is a visible part of it) and then answers
rounds of calls on request, the two taking turns, so that both see the same load. The
figure is the median over all rounds of each round's median. It also times, once, the
first search after a change made straight to the inner index (the ids of both sides
compared once), which the old package did not do.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import machine_info, machine_summary, markdown_table, replace_readme_block  # noqa: E402

README = Path(__file__).resolve().parent / "README.md"
START, END = "<!-- gated-overhead:start -->", "<!-- gated-overhead:end -->"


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
    print("ready", flush=True)
    for line in sys.stdin:
        what = line.strip()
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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", required=True, help="python with the package as it was")
    parser.add_argument("--baseline-source", default="?", help="the commit the baseline package was built from")
    parser.add_argument("--current", default=sys.executable, help="python with this checkout's package")
    parser.add_argument("--count", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args.count, args.dim, args.calls)
        return
    workers = {}
    for name, python in (("before", args.baseline), ("after", args.current)):
        workers[name] = subprocess.Popen(
            [python, __file__, "--serve", "--baseline", "-", "--count", str(args.count), "--dim", str(args.dim),
             "--calls", str(args.calls)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            cwd="/")
    for worker in workers.values():
        assert worker.stdout.readline().strip() == "ready"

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
