"""`CandidateStore.ids` at 100,000 and 1,000,000 documents, this checkout beside an
earlier commit.

    .venv/bin/python benchmarks/bench_store_ids.py [--docs 100000,1000000] [--baseline bead578]

Data: ids "doc0", "doc1", ... with no metadata. Measured per version: the first read
after a write (the statement and the list), a read with no write since, and a caller's
idiom that reads `ids` once per hit (`[store.ids[p] for p in hits]`, 20 hits) against
reading it once. The earlier commit runs as this checkout's built package with that
commit's Python modules in place of its own (the store is plain Python), each version in a
subprocess of its own. Rewrites the block between the store-ids markers of
benchmarks/README.md.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import machine_info, machine_summary, markdown_table, replace_readme_block  # noqa: E402

HITS = 20
REPO = Path(__file__).resolve().parent.parent


def median(fn, calls: int) -> float:
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2]


def worker(docs: int) -> dict:
    from nuvaro_engine._candidate_store import CandidateStore

    store = CandidateStore()
    store.add([f"doc{i}" for i in range(docs)])
    hits = list(range(0, docs, docs // HITS))[:HITS]
    calls = 5 if docs <= 100_000 else 3

    def first_read() -> None:
        store.grant(["doc0"], ["r"])  # a write: the next read is the first of its version
        start = time.perf_counter()
        store.ids
        first.append(time.perf_counter() - start)

    first: list[float] = []
    for _ in range(calls):
        first_read()
    store.ids
    return {
        "first": sorted(first)[len(first) // 2],
        "again": median(lambda: store.ids, calls),
        "per_hit": median(lambda: [store.ids[p] for p in hits], 1 if docs > 100_000 else 3),
        "once": median(lambda: [ids[p] for ids in (store.ids,) for p in hits], calls),
    }


def baseline_package(commit: str, into: Path) -> Path:
    """This checkout's installed package with the Python modules of `commit` in place."""
    import nuvaro_engine

    package = into / "nuvaro_engine"
    shutil.copytree(Path(nuvaro_engine.__file__).parent, package)
    listed = subprocess.run(["git", "-C", str(REPO), "ls-tree", "-r", "--name-only", commit, "src/nuvaro_engine"],
                            capture_output=True, text=True, check=True).stdout.split()
    for path in listed:
        if path.endswith(".py"):
            text = subprocess.run(["git", "-C", str(REPO), "show", f"{commit}:{path}"], capture_output=True,
                                  check=True).stdout
            (package / Path(path).relative_to("src/nuvaro_engine")).write_bytes(text)
    return into


def run_version(docs: int, path: Path | None) -> dict:
    env = dict(os.environ)
    if path is not None:
        env["PYTHONPATH"] = str(path)
    out = subprocess.run([sys.executable, __file__, "--worker", str(docs)], env=env, capture_output=True, text=True,
                         check=True).stdout
    return json.loads(out.splitlines()[-1])


def ms(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.3g} s"
    return f"{seconds * 1e3:.3g} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.3g} µs"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--docs", default="100000,1000000")
    parser.add_argument("--baseline", default="bead578")
    parser.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker)))
        return
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        base = baseline_package(args.baseline, Path(scratch))
        for docs in (int(text) for text in args.docs.split(",")):
            for label, path in ((args.baseline, base), ("this checkout", None)):
                result = run_version(docs, path)
                rows.append([f"{docs:,}", label, ms(result["first"]), ms(result["again"]),
                             ms(result["per_hit"]), ms(result["once"])])
                print(rows[-1], flush=True)
    table = markdown_table(["documents", "version", "first read after a write", "read again",
                            f"`ids` read per hit ({HITS} hits)", f"`ids` read once ({HITS} hits)"], rows)
    flags = subprocess.run(["lscpu"], capture_output=True, text=True).stdout.partition("Flags:")[2].split()
    shown = ", ".join(flag for flag in ("popcnt", "bmi2", "avx2", "avx512f", "avx512bw", "avx512_vpopcntdq")
                      if flag in flags)
    text = f"{machine_summary(machine_info())} CPU flags (lscpu) include {shown}.\n\n{table}\n"
    replace_readme_block(REPO / "benchmarks" / "README.md", "<!-- store-ids:start -->", "<!-- store-ids:end -->", text)


if __name__ == "__main__":
    main()
