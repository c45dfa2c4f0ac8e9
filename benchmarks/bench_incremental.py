"""A vector index filled a few documents at a time against one built in one call.

Three measurements, each run by the package of this checkout (`--current`) and, for
the builds and the add rate, beside a package as it was before (`--baseline`, a python
with that package installed):

- Training size: recall@10 against exact float search of an index whose both stages
  were trained on its first m rows (a seeded shuffle; the mean of three) and that holds
  all n rows, against one trained on all of them. Done with `fit(params=...)`, so the
  candidate depth is the one-call build's and only the training differs. This chooses
  the rows an index trains from before it only appends (the smallest m within 0.005 of
  training on everything, on WordNet and on a Gaussian mixture of another width).
- Builds: recall@10 of WordNet's 30,000 glosses built in one call, one document at a
  time, and in batches of 10 and 100, each after a first add of 1, 10, 100 and 1,000.
- Add rate: vectors added one at a time to a new index, adds per second over windows of
  its row count, up to and past the rows it trains from.
- Streaming: rows of the 384-d Gaussian mixture appended to a streaming index in batches of 100 and 1,000 up
  to 20,000 documents: the total time of the calls below 16,384 documents and from
  there, and the slowest call of each part, beside the package before.
- Memory: the peak of memory taken (tracemalloc, which sees NumPy's buffers) by the add
  that trains a 768-d vector index for the last time, on reaching 16,384 rows, against
  a one-call build of the same rows; and the float rows a streaming index holds after a
  first batch of 1,000 768-d rows.

    .venv/bin/python benchmarks/bench_incremental.py --baseline /path/to/old/python --update-readme
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import (BENCH_DIR, RESULTS_DIR, fmt, log, machine_info, machine_summary, markdown_table,  # noqa: E402
                    replace_readme_block, write_json)
from datasets import exact_knn, gaussian_mixture, recall_at_k, wordnet  # noqa: E402

README = BENCH_DIR / "README.md"
BLOCK = ("<!-- incremental:start -->", "<!-- incremental:end -->")
COST_BLOCK = ("<!-- incremental-costs:start -->", "<!-- incremental-costs:end -->")
N, QUERIES, K = 30_000, 500, 10
FIRST_ADDS = [1, 10, 100, 1000]
BATCHES = [1, 10, 100]
TRAINING_SIZES = [64, 256, 1000, 2000, 4000, 8000, 12000, 16000, 24000]


def dataset(name: str) -> tuple[np.ndarray, np.ndarray]:
    if name == "wordnet":
        return wordnet(QUERIES, n=N)
    dim = int(name.removeprefix("gmm"))
    data = gaussian_mixture(N + QUERIES, dim, seed=0)
    return np.ascontiguousarray(data[:N]), np.ascontiguousarray(data[N:])


def recall(index, base: np.ndarray, queries: np.ndarray, truth: np.ndarray) -> float:
    found = index.search_raw(queries, K)[0]
    return recall_at_k(found, truth, K)


# ---------------------------------------------------------------- worker side


def training_sizes(name: str) -> dict:
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore

    base, queries = dataset(name)
    truth = exact_knn(base, queries, K)
    whole = _NuvaroCore()
    whole.fit(base)
    rows = {"all": recall(whole, base, queries, truth)}
    for m in TRAINING_SIZES:
        values = []
        for shuffle in range(3):
            order = np.random.default_rng(100 + shuffle).permutation(len(base))
            small = _NuvaroCore()
            small.fit(np.ascontiguousarray(base[order[:m]]))
            index = _NuvaroCore()
            index.fit(base, params=small._params)
            values.append(recall(index, base, queries, truth))
        rows[str(m)] = float(np.mean(values))
        log(f"{name} trained on {m}: {rows[str(m)]:.4f} (all: {rows['all']:.4f})")
    return {"dataset": name, "dim": int(base.shape[1]), "recall": rows}


def build(base: np.ndarray, first: int, batch: int):
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore

    index = _NuvaroCore()
    ids = [str(i) for i in range(len(base))]
    index.add(ids[:first], base[:first])
    for start in range(first, len(base), batch):
        index.add(ids[start:start + batch], base[start:start + batch])
    return index


def builds(name: str, batches: list[int]) -> dict:
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore

    base, queries = dataset(name)
    truth = exact_knn(base, queries, K)
    one_call = _NuvaroCore()
    one_call.add([str(i) for i in range(len(base))], base)
    out = {"one call": recall(one_call, base, queries, truth)}
    for batch in batches:
        for first in FIRST_ADDS:
            start = time.perf_counter()
            index = build(base, first, batch)
            out[f"{batch}/{first}"] = recall(index, base, queries, truth)
            log(f"batches of {batch} after {first}: {out[f'{batch}/{first}']:.4f} "
                f"({time.perf_counter() - start:.0f}s)")
    return out


def add_rate(name: str, windows: list[int]) -> dict:
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore

    base, _ = dataset(name)
    index = _NuvaroCore()
    rates, start = {}, 0
    for stop in windows:
        began = time.perf_counter()
        for i in range(start, stop):
            index.add([str(i)], base[i])
        rates[f"{start}-{stop}"] = (stop - start) / (time.perf_counter() - began)
        log(f"one at a time, rows {start} to {stop}: {rates[f'{start}-{stop}']:.0f} adds/s")
        start = stop
    return rates


STREAM_ROWS, STREAM_BATCHES, SETTLED = 20_000, [100, 1000], 16_384


def streaming(name: str) -> dict:
    from nuvaro_engine.indexes._shard_flow import _StreamingCore

    base, _ = dataset(name)
    texts = [f"word{i % 997} term{i % 89} common" for i in range(STREAM_ROWS)]
    out = {}
    for batch in STREAM_BATCHES:
        index = _StreamingCore()
        calls = []
        for start in range(0, STREAM_ROWS, batch):
            began = time.perf_counter()
            index.add_batch(texts[start:start + batch], base[start:start + batch])
            calls.append((start + batch, time.perf_counter() - began))
        below = [t for stop, t in calls if stop < SETTLED]
        past = [t for stop, t in calls if stop >= SETTLED]
        out[str(batch)] = {"below": sum(below), "below worst": max(below), "past": sum(past),
                           "past worst": max(past)}
        log(f"streaming batches of {batch}: {out[str(batch)]}")
    return out


def memory() -> dict:
    import tracemalloc

    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
    from nuvaro_engine.indexes._shard_flow import _StreamingCore

    rows = gaussian_mixture(SETTLED, 768, seed=0)
    ids = [str(i) for i in range(SETTLED)]

    def peak(call) -> float:
        tracemalloc.start()
        call()
        taken = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        return taken / 1e6

    grown = _NuvaroCore()
    for start in range(0, 15_000, 1000):  # trains last at 15,000 rows, then on reaching 16,384
        grown.add(ids[start:start + 1000], rows[start:start + 1000])
    out = {"last training": peak(lambda: grown.add(ids[15_000:], rows[15_000:])),
           "one call": peak(lambda: _NuvaroCore().add(ids, rows))}
    first = _StreamingCore()
    first.add_batch([f"word{i}" for i in range(1000)], rows[:1000])
    with __import__("tempfile").TemporaryDirectory() as directory:
        first.save(directory)
        out["streaming floats"] = sum(path.stat().st_size for path in Path(directory).rglob("training.npy")) / 1e6
    log(f"memory: {out}")
    return out


def work(args: argparse.Namespace) -> dict:
    if args.work == "sizes":
        return training_sizes(args.dataset)
    if args.work == "builds":
        return builds(args.dataset, args.batches)
    if args.work == "streaming":
        return streaming(args.dataset)
    if args.work == "memory":
        return memory()
    return add_rate(args.dataset, [1000, 4096, 8192, 16384, 20000, 24000])


# ---------------------------------------------------------------- parent side


def ask(python: str, *work_args: str) -> dict:
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    proc = subprocess.run([python, __file__, "--work", *work_args], env=env, capture_output=True, text=True)
    sys.stderr.write(proc.stderr)
    if proc.returncode != 0:
        raise RuntimeError(f"{python} {' '.join(work_args)} failed (exit {proc.returncode})")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def report(doc: dict) -> str:
    lines = [machine_summary(doc["machine"]), ""]
    if any(doc.get(part) for part in ("sizes", "builds", "rates")):
        lines += ["One thread (OMP_NUM_THREADS=1). Recall@10 against exact float32 search, "
                  f"{QUERIES} held-out queries.", ""]
    else:
        lines += ["One thread (OMP_NUM_THREADS=1).", ""]
    if doc.get("sizes"):
        lines += ["#### Training size: recall@10 trained on the first m of 30,000 rows", ""]
        sizes = ["all"] + [str(m) for m in TRAINING_SIZES]
        rows = []
        for entry in doc["sizes"]:
            r = entry["recall"]
            rows.append([f"{entry['dataset']} ({entry['dim']}-d)"] +
                        [f"{r[m]:.4f}" if m == "all" else f"{r[m]:.4f} ({r[m] - r['all']:+.4f})" for m in sizes])
        lines += [markdown_table(["data"] + [f"m = {m}" for m in sizes], rows), ""]
    if doc.get("builds"):
        lines += ["#### WordNet (30,000 glosses, 384-d) built a few at a time", ""]
        rows = []
        for name, label in (("before", "before"), ("after", "after")):
            r = doc["builds"].get(name)
            if not r:
                continue
            rows.append([f"{label}: one call", f"{r['one call']:.4f}", "", "", ""])
            for batch in BATCHES:
                rows.append([f"{label}: batches of {batch}"] + [f"{r[f'{batch}/{first}']:.4f}" for first in FIRST_ADDS])
        lines += [markdown_table(["build"] + [f"first add {f}" for f in FIRST_ADDS], rows), ""]
    if doc.get("rates"):
        lines += ["#### Adds of one vector each to a new index (WordNet rows), adds per second", ""]
        windows = list(doc["rates"]["after"])
        rows = [[name] + [f"{doc['rates'][name][w]:.0f}" for w in windows] for name in ("before", "after")
                if name in doc["rates"]]
        lines += [markdown_table(["build"] + [f"rows {w.replace('-', ' to ')}" for w in windows], rows), ""]
    if doc.get("streaming"):
        lines += ["#### Streaming appends of 384-d rows up to 20,000 documents: seconds in all (slowest call)", ""]
        rows = []
        for name in ("before", "after"):
            r = doc["streaming"].get(name)
            if not r:
                continue
            for batch in STREAM_BATCHES:
                b = r[str(batch)]
                rows.append([name, f"{batch}", f"{b['below']:.2f} ({b['below worst'] * 1000:.0f} ms)",
                             f"{b['past']:.2f} ({b['past worst'] * 1000:.0f} ms)"])
        lines += [markdown_table(["build", "batch", "calls ending below 16,384", "calls reaching 16,384 and past"],
                                 rows), ""]
    if doc.get("memory"):
        m = doc["memory"]
        lines += ["#### Memory (768-d Gaussian mixture)", ""]
        rows = [[name, f"{m[name]['last training']:.1f}", f"{m[name]['one call']:.1f}",
                 f"{m[name]['streaming floats']:.1f}"] for name in ("before", "after") if name in m]
        lines += [markdown_table(["build", "peak MB, the add that reaches 16,384 rows",
                                  "peak MB, one call of 16,384 rows",
                                  "MB of training.npy after a first streaming batch of 1,000"], rows), ""]
    return "\n".join(lines)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--baseline", help="python with the package as it was")
    ap.add_argument("--current", default=sys.executable, help="python with this checkout's package")
    ap.add_argument("--parts", default="sizes,builds,rates", help="or streaming,memory (another README block)")
    ap.add_argument("--sizes-datasets", default="wordnet,gmm768,gmm128")
    ap.add_argument("--build-dataset", default="wordnet", help="data of the builds and the add rate")
    ap.add_argument("--out", type=Path, default=RESULTS_DIR / "incremental.json")
    ap.add_argument("--update-readme", action="store_true")
    ap.add_argument("--work", help=argparse.SUPPRESS)
    ap.add_argument("--dataset", help=argparse.SUPPRESS)
    args, rest = ap.parse_known_args()
    if args.work:
        args.dataset = rest[0] if rest else args.dataset
        args.batches = [int(b) for b in rest[1].split(",")] if len(rest) > 1 else BATCHES
        print(json.dumps(work(args)))
        return
    parts = args.parts.split(",")
    if {"sizes", "builds", "rates"} & set(parts) and {"streaming", "memory"} & set(parts):
        ap.error("the recall parts and the cost parts fill two README blocks: run them apart")
    block = COST_BLOCK if {"streaming", "memory"} & set(parts) else BLOCK
    doc: dict = {"machine": machine_info()}
    pythons = {"after": args.current} | ({"before": args.baseline} if args.baseline else {})
    if "sizes" in parts:
        doc["sizes"] = [ask(args.current, "sizes", name) for name in args.sizes_datasets.split(",")]
    if "builds" in parts:
        doc["builds"] = {}
        for name, python in pythons.items():
            for batch in BATCHES:  # one worker a batch size: the one-at-a-time builds dominate
                doc["builds"].setdefault(name, {}).update(ask(python, "builds", args.build_dataset, str(batch)))
    if "rates" in parts:
        doc["rates"] = {name: ask(python, "rates", args.build_dataset) for name, python in pythons.items()}
    if "streaming" in parts:
        doc["streaming"] = {name: ask(python, "streaming", "gmm384") for name, python in pythons.items()}
    if "memory" in parts:
        doc["memory"] = {name: ask(python, "memory", "gmm768") for name, python in pythons.items()}
    text = report(doc)
    doc["markdown"] = text
    write_json(args.out, doc)
    print(text)
    if args.update_readme and not replace_readme_block(README, *block, text):
        log(f"README markers {block} missing: table not written")


if __name__ == "__main__":
    main()
