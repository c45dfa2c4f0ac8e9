"""Helpers shared by the benchmark scripts: machine facts, the options every
script takes, worker subprocesses pinned to a thread count, timing, the
results document with its JSON and Markdown output, and importing peers that need
care (lancedb).

Every thread setting runs in its own subprocess because OpenMP runtimes read
OMP_NUM_THREADS once, when they start; a setting changed later in the same
process would not reach the team sizes of the library or of its peers.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
RESULTS_DIR = BENCH_DIR / "results"
DATA_DIR = BENCH_DIR / "data"


def import_lancedb() -> Any:
    """lancedb, imported while this folder's datasets.py is out of sight: lancedb probes
    for Hugging Face's `datasets` module, and ours has the same name."""
    ours = sys.modules.pop("datasets", None)
    saved_path = list(sys.path)
    sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != BENCH_DIR]
    try:
        import lancedb
    finally:
        sys.path[:] = saved_path
        if ours is not None:
            sys.modules["datasets"] = ours
    return lancedb


def machine_info() -> dict:
    """CPU model, core count, caches and memory, as the benchmark saw them."""
    info = {
        "date": _dt.datetime.now().astimezone().isoformat(timespec="seconds"),
        "python": platform.python_version(),
        "platform": platform.platform(),
        "cpu_model": platform.processor() or "unknown",
        "logical_cpus": os.cpu_count(),
        "usable_cpus": len(os.sched_getaffinity(0)),
    }
    try:
        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        for line in lscpu.splitlines():
            key, _, value = line.partition(":")
            key, value = key.strip(), value.strip()
            if key == "Model name":
                info["cpu_model"] = value
            elif key in ("L1d cache", "L2 cache", "L3 cache", "Thread(s) per core", "Core(s) per socket",
                         "Hypervisor vendor"):
                info[key.lower().replace(" ", "_").replace("(s)", "s")] = value
    except (OSError, subprocess.CalledProcessError):
        pass
    try:
        with open("/proc/meminfo") as fh:
            for line in fh:
                if line.startswith("MemTotal:"):
                    info["mem_total_gib"] = round(int(line.split()[1]) / 2**20, 1)
    except OSError:
        pass
    info["numpy"] = np.__version__
    try:
        root = BENCH_DIR.parent
        head = subprocess.run(["git", "-C", str(root), "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(root), "status", "--porcelain", "--", "src", "CMakeLists.txt"],
                               capture_output=True, text=True, check=True).stdout.strip()
        info["source"] = head + (" + uncommitted changes under src/" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        pass
    return info


def package_versions(names) -> dict:
    from importlib import metadata

    out = {}
    for name in names:
        try:
            out[name] = metadata.version(name)
        except metadata.PackageNotFoundError:
            out[name] = None
    return out


def pin_to_threads(threads: int) -> None:
    """Pins this process to the first `threads` usable CPUs, so that the team
    sizes under test are the CPUs the process runs on and no other load
    migrates into its cores."""
    cpus = sorted(os.sched_getaffinity(0))
    if threads <= len(cpus):
        os.sched_setaffinity(0, cpus[:threads])


def thread_env(threads: int) -> dict:
    env = dict(os.environ)
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[var] = str(threads)
    return env


def run_worker(script: Path, threads: int, args: list[str], timeout: float | None = None) -> dict:
    """Runs `script --worker-threads T args...` under OMP_NUM_THREADS=T and
    returns the JSON document that the worker prints as its last stdout line."""
    cmd = [sys.executable, str(script), "--worker-threads", str(threads), *args]
    proc = subprocess.run(cmd, env=thread_env(threads), capture_output=True, text=True, timeout=timeout)
    if proc.stderr.strip():
        sys.stderr.write(proc.stderr)
    if proc.returncode != 0:
        raise RuntimeError(f"worker {script.name} with {threads} thread(s) failed (exit {proc.returncode})")
    last = proc.stdout.strip().splitlines()[-1]
    return json.loads(last)


def emit_worker_result(result: dict) -> None:
    sys.stdout.write(json.dumps(result, default=_json_default) + "\n")
    sys.stdout.flush()


def _json_default(obj):
    if isinstance(obj, np.integer):
        return int(obj)
    if isinstance(obj, np.floating):
        return float(obj)
    if isinstance(obj, np.ndarray):
        return obj.tolist()
    raise TypeError(f"not JSON serialisable: {type(obj)!r}")


def write_json(path: Path, doc: dict) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(doc, indent=2, default=_json_default) + "\n")


def parse_ints(text: str) -> list[int]:
    """A comma-separated list of integers, as the sweep options take them."""
    return [int(x) for x in text.split(",") if x]


def benchmark_parser(description: str, out_name: str) -> argparse.ArgumentParser:
    """The options every benchmark script has: the thread counts (one worker
    subprocess each), pinning, the output file and the hidden worker switch."""
    ap = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--threads", type=parse_ints, default=[1, 2])
    ap.add_argument("--out", type=Path, default=RESULTS_DIR / out_name)
    ap.add_argument("--pin", action="store_true",
                    help="pin each worker to its first T CPUs (steadier on an idle machine, worse on a shared one)")
    ap.add_argument("--worker-threads", type=int, help=argparse.SUPPRESS)
    return ap


def serve_as_worker(args, worker) -> bool:
    """In a worker subprocess (--worker-threads T): pins it if asked, runs
    worker(args) and prints its result for the parent. False in the parent."""
    if not args.worker_threads:
        return False
    if args.pin:
        pin_to_threads(args.worker_threads)
    emit_worker_result(worker(args))
    return True


def run_workers(script: str, args) -> list[dict]:
    """One worker subprocess of `script` per thread count, with this run's arguments."""
    return [run_worker(Path(script), threads, sys.argv[1:]) for threads in args.threads]


def result_document(benchmark: str, args, packages: list[str], **fields) -> dict:
    """The JSON document of a run: machine, package versions, settings, then `fields`."""
    settings = {k: (str(v) if isinstance(v, Path) else v) for k, v in vars(args).items() if k != "worker_threads"}
    return dict(benchmark=benchmark, machine=machine_info(), versions=package_versions(packages), settings=settings,
                **fields)


def write_report(out: Path, doc: dict, summarise) -> None:
    """Adds the tables and goals of summarise(doc) to the document, writes it
    with the tables beside it (.md) and prints the tables."""
    md, goals = summarise(doc)
    doc["goals"], doc["markdown"] = goals, md
    write_json(out, doc)
    out.with_suffix(".md").write_text(md + "\n")
    print(md)
    log(f"wrote {out} ({doc['wall_seconds']:.0f}s)")


def call_times(fn, min_calls: int = 1, max_calls: int | None = None, min_seconds: float = 0.0) -> list[float]:
    """Seconds of each call of fn: at least `min_calls` calls, more while they
    take under `min_seconds` in total, never more than `max_calls`."""
    times = []
    start = time.perf_counter()
    while max_calls is None or len(times) < max_calls:
        if len(times) >= min_calls and time.perf_counter() - start >= min_seconds:
            break
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return times


def median_seconds(fn, **limits) -> float:
    """Median seconds per call of fn, over the calls that call_times(fn, **limits) makes."""
    return float(np.median(call_times(fn, **limits)))


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


def fmt(value, digits=3) -> str:
    if value is None:
        return "–"
    if isinstance(value, float):
        if value != value:
            return "–"
        if abs(value) >= 1000:
            return f"{value:,.0f}"
        return f"{value:.{digits}g}"
    return str(value)


def goals_markdown(lines: list[str], heading: str = "### Goals") -> list[str]:
    """Markdown lines of a goals list: the heading, then one bullet per goal."""
    return [heading, ""] + [f"- {line}" for line in lines] + [""]


def markdown_table(headers: list[str], rows: list[list]) -> str:
    lines = ["| " + " | ".join(headers) + " |", "|" + "|".join("---" for _ in headers) + "|"]
    for row in rows:
        lines.append("| " + " | ".join(fmt(c) for c in row) + " |")
    return "\n".join(lines)


def machine_summary(m: dict) -> str:
    """One sentence naming the machine, the software and the date of a run."""
    return (f"Machine: {m.get('cpu_model')}, {m.get('usable_cpus')} CPUs usable "
            f"({m.get('cores_per_socket', '?')} cores/socket, {m.get('threads_per_core', '?')} thread/core, "
            f"hypervisor {m.get('hypervisor_vendor', 'none')}), L2 {m.get('l2_cache', '?')}, "
            f"L3 {m.get('l3_cache', '?')}, {m.get('mem_total_gib', '?')} GiB RAM; Python {m.get('python')}, "
            f"NumPy {m.get('numpy')}. Run {m.get('date')}; package built from {m.get('source', '?')}.")


def replace_readme_block(readme: Path, start: str, end: str, text: str) -> bool:
    """Puts `text` between the marker lines `start` and `end` of the README;
    returns False (and changes nothing) when a marker is missing."""
    if not readme.exists():
        return False
    content = readme.read_text()
    if start not in content or end not in content:
        return False
    head, rest = content.split(start, 1)
    _, tail = rest.split(end, 1)
    readme.write_text(head + start + "\n" + text + "\n" + end + tail)
    return True
