"""Resident memory a pool of search threads leaves behind.

A 200,000 x 384 vector index (random Gaussian rows, seeded); every thread of a
ThreadPoolExecutor runs one 1,000-query search (OpenMP held to one thread, the
call not parallel). A barrier makes each task wait until all are running, so
every pool thread runs exactly one batch. Resident memory (VmRSS of
/proc/self/status) is read with the index built and one batch already run on
the main thread, then while the pool's threads sit idle, then after the pool
is shut down and its threads have exited. A NumPy control frees temporaries of
the same size the same way (19 MiB a thread) for comparison.

Each measurement runs in a fresh subprocess of the interpreter given, so
another build (an older commit's environment) can be measured beside this one:

    python benchmarks/bench_thread_pool_memory.py
    python benchmarks/bench_thread_pool_memory.py --python /other/venv/bin/python --label before
    python benchmarks/bench_thread_pool_memory.py --update-readme

It also times one thread's batch for every interpreter given, the builds'
runs interleaved in one process each, so that a slower batch shows beside
the faster one.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import BENCH_DIR, machine_info, machine_summary, markdown_table, replace_readme_block  # noqa: E402

README = BENCH_DIR / "README.md"
BLOCK = ("<!-- thread-pool-memory:start -->", "<!-- thread-pool-memory:end -->")
ROWS, DIM, QUERIES, K = 200_000, 384, 1_000, 10


def rss_mib() -> float:
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def build_index(rows: int):
    import numpy as np

    from nuvaro_engine import NuvaroEngine

    rng = np.random.default_rng(7)
    index = NuvaroEngine()
    data = rng.standard_normal((rows, DIM), dtype=np.float32)
    index.fit(data)
    index.add([str(i) for i in range(rows)], data)
    del data
    queries = rng.standard_normal((QUERIES, DIM), dtype=np.float32)
    return index, queries


def run_pool(threads: int, work) -> tuple[float, float]:
    """Resident MiB with the pool's threads idle after one task each, and after shutdown."""
    barrier = threading.Barrier(threads)

    def task(_):
        barrier.wait()
        work()

    pool = ThreadPoolExecutor(max_workers=threads)
    list(pool.map(task, range(threads)))
    time.sleep(0.2)
    idle = rss_mib()
    pool.shutdown(wait=True)
    time.sleep(0.2)
    return idle, rss_mib()


def memory_worker(threads: int, rows: int, control: bool) -> dict:
    import gc

    import numpy as np

    if control:
        before = rss_mib()

        def work():
            # Temporaries of a batch's size, allocated and freed by NumPy.
            for _ in range(3):
                scratch = np.ones(19 << 18, dtype=np.float32)
                del scratch
    else:
        index, queries = build_index(rows)
        gc.collect()
        index.search(queries, K)
        before = rss_mib()

        def work():
            index.search(queries, K)
    idle, after = run_pool(threads, work)
    return dict(threads=threads, base_mib=before, idle_mib=idle - before, exited_mib=after - before)


def timing_worker(rows: int, repeats: int) -> dict:
    index, queries = build_index(rows)
    index.search(queries, K)
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        index.search(queries, K)
        times.append(time.perf_counter() - start)
    return dict(times=times)


def subprocess_env() -> dict:
    env = dict(os.environ, OMP_NUM_THREADS="1")
    env.pop("PYTHONPATH", None)
    return env


def run_in(python: str, args: list[str]) -> dict:
    out = subprocess.run([python, __file__, "--worker", *args], capture_output=True, text=True, env=subprocess_env(),
                         check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", action="append", default=[],
                        help="another interpreter to measure beside this one (repeatable)")
    parser.add_argument("--label", action="append", default=[], help="label of each --python, in order")
    parser.add_argument("--threads", default="8,32,64")
    parser.add_argument("--rows", type=int, default=ROWS)
    parser.add_argument("--repeats", type=int, default=7, help="timed batches per build and round")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved timing rounds")
    parser.add_argument("--update-readme", action="store_true")
    parser.add_argument("--worker", choices=["memory", "control", "timing"])
    parser.add_argument("--worker-threads", type=int, default=8)
    args = parser.parse_args()

    if args.worker == "timing":
        print(json.dumps(timing_worker(args.rows, args.repeats)))
        return
    if args.worker:
        print(json.dumps(memory_worker(args.worker_threads, args.rows, args.worker == "control")))
        return

    builds = [(label, py) for label, py in zip(args.label + [""] * len(args.python), args.python)]
    builds = [(label or py, py) for label, py in builds] + [("this build", sys.executable)]
    thread_counts = [int(t) for t in args.threads.split(",") if t]
    rows = []
    for label, python in builds:
        for threads in thread_counts:
            r = run_in(python, ["memory", "--worker-threads", str(threads), "--rows", str(args.rows)])
            rows.append([label, threads, f"{r['base_mib']:.0f}", f"+{r['idle_mib']:.0f}", f"+{r['exited_mib']:.0f}"])
            print(rows[-1], flush=True)
    for threads in thread_counts:
        r = run_in(sys.executable, ["control", "--worker-threads", str(threads)])
        rows.append(["NumPy control", threads, f"{r['base_mib']:.0f}", f"+{r['idle_mib']:.0f}",
                     f"+{r['exited_mib']:.0f}"])
        print(rows[-1], flush=True)

    medians = {label: [] for label, _ in builds}
    for _ in range(args.rounds):
        for label, python in builds:
            r = run_in(python, ["timing", "--rows", str(args.rows), "--repeats", str(args.repeats)])
            medians[label].extend(r["times"])
    timing = [[label, f"{sorted(t)[len(t) // 2] * 1e3:.1f}", f"{min(t) * 1e3:.1f}"] for label, t in medians.items()]
    for row in timing:
        print(row, flush=True)

    m = machine_info()
    flags = ""
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("flags"):
                    wanted = ("avx2", "avx512f", "avx512bw", "avx512_vpopcntdq", "avx512vbmi", "popcnt")
                    flags = " ".join(f for f in line.split(":", 1)[1].split() if f in wanted)
                    break
    except OSError:
        pass
    text = "\n".join([
        f"{args.rows:,} x {DIM} index, each pool thread one {QUERIES:,}-query search (OpenMP 1 thread). "
        "Resident MiB with the index built (base), then the growth while the pool's threads are idle "
        "and after the pool is shut down.",
        "",
        markdown_table(["build", "pool threads", "base MiB", "idle", "threads exited"], rows),
        "",
        f"One thread's {QUERIES:,}-query batch, ms ({args.rounds} interleaved rounds of {args.repeats}):",
        "",
        markdown_table(["build", "median ms", "best ms"], timing),
        "",
        machine_summary(m) + f" CPU flags: {flags}.",
    ])
    print(text)
    if args.update_readme and not replace_readme_block(README, *BLOCK, text):
        print(f"README markers {BLOCK} not found; table not written", file=sys.stderr)


if __name__ == "__main__":
    main()
