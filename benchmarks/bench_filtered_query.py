"""One filtered vector query against one unfiltered query, at 1 thread.

A gated index hands the vector index (`_NuvaroCore`) the candidate store's answer
on every filtered search: a sorted, duplicate-free int64 array over an immutable
buffer, prepared once per answer (`_PreparedCandidates`: checked once, its bit mask
made on first use). This script builds the index on WordNet glosses embedded with
all-MiniLM-L6-v2 (116k x 384), or on the synthetic Gaussian mixture of the size and
width given, and measures with OMP_NUM_THREADS=1 and the process pinned to one CPU,
every variant interleaved query by query in one run (so a change in the machine's
load falls on all of them alike), at the index's default candidate depth and at
n_candidates=64:

- the single-query p50 of `search_raw(q, 10)` without candidates;
- the same with candidates holding 1 %, 10 %, 50 %, 90 % and 100 % of the rows:
  as the gated index passes them (prepared once), as a caller passes the store's
  array itself (checked on every call), and the same set shuffled with repeats (the
  path that must still sort);
- a gated search whose roles allow 90 % of the rows against the bare index's
  unfiltered search;
- the batch q/s of 1000 queries in one filtered call (the store's array, and the same
  set prepared once), best of rounds that take the variants in turn.

Every kernel of the coarse stage's Hamming scan that this CPU runs is measured in turn
(each forced through the stage's private hook; `--kernels` picks some), and the run
prints the kernel the CPU chose and the CPU flags that chose it.

Results go to results/filtered_query.json under the label given (`--label
before` on the old build, `--label after` on the new one); with
--update-readme the labels present are pasted into the filtered-query block
of benchmarks/README.md (`--readme-block` names another, such as
filtered-query-kernels for the figures of every kernel on one CPU).

    OMP_NUM_THREADS=1 python benchmarks/bench_filtered_query.py --dataset synthetic --n 100000 \\
        --label after --update-readme

A build of an older commit (--label before) can be measured without touching the
checkout: export the commit (`git archive <commit> | tar -x -C DIR`), install it with
`pip install --no-build-isolation --no-deps --target DIR/site DIR`, and run this script
with PYTHONPATH=DIR/site and `--source <commit>`.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import (BENCH_DIR, RESULTS_DIR, fmt, log, machine_info, machine_summary, markdown_table,  # noqa: E402
                    pin_to_threads, replace_readme_block, write_json)
from datasets import load_dataset  # noqa: E402

README = BENCH_DIR / "README.md"
RESULTS = RESULTS_DIR / "filtered_query.json"
FRACTIONS = (0.01, 0.10, 0.50, 0.90, 1.00)
DEPTHS = (None, 64)
GATED_FRACTION = 0.90


def interleaved_batch_qps(calls: dict[str, object], queries: np.ndarray, repeats: int) -> dict[str, float]:
    """The q/s of every call over the whole batch, best of `repeats` rounds that take
    the calls in turn, after one warm-up call each."""
    for fn in calls.values():
        fn(queries)
    best = {name: float("inf") for name in calls}
    for _ in range(repeats):
        for name, fn in calls.items():
            best[name] = min(best[name], _timed(fn, queries))
    return {name: len(queries) / seconds for name, seconds in best.items()}


def _timed(fn, queries) -> float:
    t = time.perf_counter()
    fn(queries)
    return time.perf_counter() - t


def store_set(n: int, fraction: float, rng: np.random.Generator) -> np.ndarray:
    """What a candidate store hands out: sorted, unique int64 positions over an
    immutable buffer."""
    chosen = np.sort(rng.choice(n, size=max(1, int(round(n * fraction))), replace=False)).astype(np.int64)
    return np.frombuffer(chosen.tobytes(), dtype=np.int64)


def shuffled_with_repeats(positions: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    extra = positions[: max(1, len(positions) // 10)]
    mixed = np.concatenate([positions, extra, [-1, 10**9]]).astype(np.int64)
    rng.shuffle(mixed)
    return mixed


def interleaved_p50_ms(calls: dict[str, object], queries: np.ndarray, count: int) -> dict[str, float]:
    """The p50 of every call over the same `count` single queries, the calls taken in
    turn for each query, in a new seeded random order each time (so no call always
    follows the same one, whose traces in the caches it would inherit), after one
    warm-up call each."""
    names = list(calls)
    for name in names:
        calls[name](queries[:1])
    times: dict[str, list[float]] = {name: [] for name in names}
    order = np.random.default_rng(0)
    for i in range(count):
        q = queries[i % len(queries):i % len(queries) + 1]
        for name in order.permutation(names):
            t = time.perf_counter()
            calls[name](q)
            times[name].append(time.perf_counter() - t)
    return {name: float(np.percentile(np.asarray(lat) * 1e3, 50)) for name, lat in times.items()}


def gated_over(index, rng: np.random.Generator):
    """The index behind a candidate store whose role `reader` is granted on
    GATED_FRACTION of the rows. The gated search reads the very index the unfiltered
    one does: a second copy would be colder in the caches than the one every other
    call keeps warm, and be measured slower for it."""
    from nuvaro_engine._candidate_store import CandidateStore
    from nuvaro_engine._gated_index import GatedIndex

    ids = list(index.ids)
    store = CandidateStore()
    store.add(ids)
    granted = rng.random(len(ids)) < GATED_FRACTION
    store.grant([doc_id for doc_id, g in zip(ids, granted) if g], ["reader"])
    return GatedIndex(index, store), float(granted.mean())


def kernel_info() -> dict:
    """The coarse stage's kernels: the CPU's choice, the flags that made it, and those it
    runs (a build from before the hook reports none)."""
    from nuvaro_engine.kernels import core
    if not hasattr(core, "_popcount_kernels"):
        return dict(chosen="?", cpu_flags=[], kernels=[None])
    return dict(chosen=core._popcount_kernel(), cpu_flags=list(core._cpu_flags()),
                kernels=[k for k in core._popcount_kernels() if k != "portable"])


def run(args) -> dict:
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
    from nuvaro_engine.kernels import core

    pin_to_threads(1)
    label, base, queries = load_dataset(args.dataset, args.n, 384, args.queries, seed=0)
    log(f"data: {label}")
    index = _NuvaroCore()
    index.add([str(i) for i in range(len(base))], base)
    info = kernel_info()
    log(f"popcount kernel: {info['chosen']} (CPU flags: {', '.join(info['cpu_flags']) or 'none'})")
    kernels = args.kernels.split(",") if args.kernels else info["kernels"]
    measured = {}
    for kernel in kernels:
        if kernel is not None:
            core._force_popcount_kernel(kernel)
        try:
            measured[kernel or "chosen"] = run_kernel(args, index, queries)
        finally:
            if kernel is not None:
                core._force_popcount_kernel(None)
    return dict(data=label, n=len(base), queries=len(queries), single=args.single, chosen=info["chosen"],
                cpu_flags=info["cpu_flags"], kernels=measured)


def run_kernel(args, index, queries) -> dict:
    try:
        from nuvaro_engine.kernels.core import _PreparedCandidates
    except ImportError:  # a build from before prepared sets: its figures stand for both columns
        _PreparedCandidates = None
    n = len(index.ids)
    rng = np.random.default_rng(7)
    sets = {fraction: store_set(n, fraction, rng) for fraction in FRACTIONS}
    gated, granted = gated_over(index, rng)

    calls: dict[str, object] = {}
    for depth in DEPTHS:
        def plain(q, depth=depth):
            return index.search_raw(q, 10, n_candidates=depth)
        calls[f"none/{depth}"] = plain
        for fraction, positions in sets.items():
            prepared = positions if _PreparedCandidates is None else _PreparedCandidates(positions)
            messy = shuffled_with_repeats(positions, rng)
            for kind, given in (("prepared", prepared), ("array", positions), ("shuffled", messy)):
                def filtered(q, given=given, depth=depth):
                    return index.search_raw(q, 10, candidates=given, n_candidates=depth)
                calls[f"{fraction}/{kind}/{depth}"] = filtered

        def gated_search(q, depth=depth):
            return gated.search_raw(q, 10, n_candidates=depth, roles=["reader"])
        calls[f"gated/{depth}"] = gated_search
    p50 = interleaved_p50_ms(calls, queries, args.single)

    tables = {}
    for depth in DEPTHS:
        none = p50[f"none/{depth}"]
        rows = [dict(candidates="none", prepared_p50_ms=none, array_p50_ms=none, shuffled_p50_ms=None,
                     prepared_ratio=1.0, array_ratio=1.0)]
        for fraction in FRACTIONS:
            prepared, array = p50[f"{fraction}/prepared/{depth}"], p50[f"{fraction}/array/{depth}"]
            rows.append(dict(candidates=f"{fraction:.0%}", prepared_p50_ms=prepared, array_p50_ms=array,
                             shuffled_p50_ms=p50[f"{fraction}/shuffled/{depth}"],
                             prepared_ratio=prepared / none, array_ratio=array / none))
        gated_p50 = p50[f"gated/{depth}"]
        tables["default" if depth is None else str(depth)] = dict(
            rows=rows, gated=dict(granted=granted, p50_ms=gated_p50, ratio=gated_p50 / none))
        log(f"depth {depth}: {rows} gated {gated_p50:.3f} ms")

    batch_calls: dict[str, object] = {"none": lambda q: index.search_raw(q, 10)}
    for fraction, positions in sets.items():
        prepared = positions if _PreparedCandidates is None else _PreparedCandidates(positions)
        batch_calls[f"{fraction:.0%}"] = lambda q, positions=positions: index.search_raw(q, 10, candidates=positions)
        batch_calls[f"{fraction:.0%}/prepared"] = lambda q, given=prepared: index.search_raw(q, 10, candidates=given)
    qps = interleaved_batch_qps(batch_calls, queries, args.repeats)
    batch = [dict(candidates=name, batch_qps=value, ratio=value / qps["none"],
                  prepared_qps=qps.get(f"{name}/prepared", value),
                  prepared_ratio=qps.get(f"{name}/prepared", value) / qps["none"])
             for name, value in qps.items() if not name.endswith("/prepared")]
    return dict(tables=tables, batch=batch)


def readme_block(doc: dict) -> str:
    lines = []
    for label in ("before", "after"):
        entry = doc.get(label)
        if not entry or ("tables" not in entry and "kernels" not in entry):
            continue
        lines += [f"**{label}** ({entry['data']}, {entry['source']}, p50 of {entry['single']} interleaved queries): "
                  f"{machine_summary(entry['machine'])}", ""]
        # Older entries hold one kernel's tables at the top level.
        per_kernel = entry.get("kernels") or {"the CPU's choice": entry}
        if "kernels" in entry:
            lines += [f"CPU flags the kernels are chosen by: {', '.join(entry['cpu_flags'])}; the CPU's choice: "
                      f"**{entry['chosen']}**.", ""]
        for kernel, measured in per_kernel.items():
            lines += [f"Kernel **{kernel}**:", ""]
            lines += kernel_lines(measured)
    return "\n".join(lines).rstrip()


def kernel_lines(entry: dict) -> list[str]:
    lines = []
    for depth, table in entry["tables"].items():
        heading = "default candidate depth" if depth == "default" else f"n_candidates={depth}"
        rows = [[r["candidates"], r["prepared_p50_ms"], r["prepared_ratio"], r["array_p50_ms"], r["array_ratio"],
                 r["shuffled_p50_ms"]] for r in table["rows"]]
        lines += [f"*{heading}*", "",
                  markdown_table(["candidates", "p50 ms, prepared (as the gated index passes it)", "÷ none",
                                  "p50 ms, the store's array passed directly", "÷ none",
                                  "p50 ms, shuffled with repeats"], rows), "",
                  f"Gated search, roles allowing {table['gated']['granted']:.1%} of the rows: "
                  f"{fmt(table['gated']['p50_ms'])} ms, {fmt(table['gated']['ratio'])}× the bare index's "
                  "unfiltered search.", ""]
    if all("prepared_qps" in r for r in entry["batch"]):
        lines += [markdown_table(["candidates", "batch q/s (the store's array)", "÷ none", "batch q/s (prepared)",
                                  "÷ none"],
                                 [[r["candidates"], r["batch_qps"], r.get("ratio"), r["prepared_qps"],
                                   r["prepared_ratio"]] for r in entry["batch"]]), ""]
    else:  # entries measured before the prepared column
        lines += [markdown_table(["candidates", "batch q/s (the store's array)", "÷ none"],
                                 [[r["candidates"], r["batch_qps"], r.get("ratio")] for r in entry["batch"]]), ""]
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--label", default="after", choices=("before", "after"))
    parser.add_argument("--dataset", default="wordnet", choices=("wordnet", "synthetic"))
    parser.add_argument("--n", type=int, default=116_000, help="rows of the synthetic data")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--single", type=int, default=300, help="one-query calls per p50")
    parser.add_argument("--repeats", type=int, default=5, help="rounds of batch calls, best taken")
    parser.add_argument("--source", default="", help="the commit the package was built from")
    parser.add_argument("--kernels", default="",
                        help="comma-separated popcount kernels to force in turn (default: every one this CPU runs)")
    parser.add_argument("--update-readme", action="store_true")
    parser.add_argument("--readme-block", default="filtered-query",
                        help="the marked block of benchmarks/README.md that --update-readme rewrites "
                             "(default: %(default)s)")
    args = parser.parse_args()

    entry = run(args)
    entry["machine"] = machine_info()
    entry["source"] = args.source or entry["machine"].get("source", "?")
    # The checkout's own commit is not the build measured when --source names another.
    entry["machine"]["source"] = entry["source"]
    doc = json.loads(RESULTS.read_text()) if RESULTS.exists() else {}
    doc[args.label] = entry
    write_json(RESULTS, doc)
    for kernel, measured in entry["kernels"].items():
        for depth, table in measured["tables"].items():
            for r in table["rows"]:
                print(kernel, depth, r["candidates"], fmt(r["prepared_p50_ms"]), fmt(r["prepared_ratio"]),
                      fmt(r["array_p50_ms"]), fmt(r["array_ratio"]), fmt(r["shuffled_p50_ms"]))
            print(kernel, depth, "gated", fmt(table["gated"]["p50_ms"]), fmt(table["gated"]["ratio"]))
        for r in measured["batch"]:
            print(kernel, "batch", r["candidates"], fmt(r["batch_qps"]), fmt(r["ratio"]),
                  fmt(r.get("prepared_qps")), fmt(r.get("prepared_ratio")))
    block = (f"<!-- {args.readme_block}:start -->", f"<!-- {args.readme_block}:end -->")
    if args.update_readme and not replace_readme_block(README, *block, readme_block(doc)):
        log(f"no {block[0]} block in {README}")


if __name__ == "__main__":
    main()
