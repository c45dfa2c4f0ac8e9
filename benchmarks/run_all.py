"""Runs every benchmark and writes the combined results to benchmarks/results/:
all.json (every figure), summary.md (the tables) and PNG plots (recall@10 vs
QPS per dataset and thread count, kernel ns per candidate, coarse-stage QPS).
The keyword index benchmark adds tables only. The coarse stage and the vector
index have their own README block, which bench_vector_index.py writes.

    python benchmarks/run_all.py                     # everything, default sizes (~11 min here)
    python benchmarks/run_all.py --only kernels,coarse
    python benchmarks/run_all.py --report-only       # re-plot from the JSON files already there
    python benchmarks/run_all.py --update-readme     # also paste summary.md into benchmarks/README.md

Arguments after `--` go to every script, e.g. `-- --threads 1,2,4`.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import BENCH_DIR, RESULTS_DIR, log, machine_info, machine_summary, replace_readme_block, write_json  # noqa: E402

SCRIPTS = {
    "kernels": ("bench_kernels.py", "kernels.json"),
    "coarse": ("bench_coarse.py", "coarse.json"),
    "vector": ("bench_vector_index.py", "vector_index.json"),
    "keyword": ("bench_keyword_index.py", "keyword_index.json"),
}
MODULES = {"kernels": "bench_kernels", "coarse": "bench_coarse", "vector": "bench_vector_index",
           "keyword": "bench_keyword_index"}
# The sections of the README's results block; coarse and vector have a block of their own.
RESULTS_BLOCK = ("kernels", "keyword")
README = BENCH_DIR / "README.md"
START, END = "<!-- results:start -->", "<!-- results:end -->"


def run(names, extra) -> dict:
    timings = {}
    for name in names:
        script, _ = SCRIPTS[name]
        log(f"=== {script} {' '.join(extra)}")
        t0 = time.perf_counter()
        proc = subprocess.run([sys.executable, str(BENCH_DIR / script), *extra])
        timings[name] = time.perf_counter() - t0
        if proc.returncode != 0:
            log(f"{script} failed with exit code {proc.returncode}; its results are left out")
    return timings


def load_results() -> dict:
    """Every script's JSON; its tables are rendered again from the figures, so
    a change of presentation applies to results already on disk."""
    import importlib

    docs = {}
    for name, (_, out) in SCRIPTS.items():
        path = RESULTS_DIR / out
        if path.exists():
            doc = json.loads(path.read_text())
            doc["markdown"], doc["goals"] = importlib.import_module(MODULES[name]).summarise(doc)
            docs[name] = doc
    return docs


def plot(docs: dict) -> list[str]:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    written = []
    vec = docs.get("vector")
    if vec:
        by_ds = {}
        for w in vec["workers"]:
            for ds in w["datasets"]:
                by_ds.setdefault(ds["name"], []).append(ds)
        for name, runs in by_ds.items():
            fig, axes = plt.subplots(1, len(runs), figsize=(6.5 * len(runs), 4.8), squeeze=False)
            for ax, ds in zip(axes[0], sorted(runs, key=lambda d: d["threads"])):
                for sysres in ds["systems"]:
                    sw = sysres["sweep"]
                    ax.plot([r["recall"] for r in sw], [r["qps"] for r in sw], marker="o",
                            label=f"{sysres['name']} ({sysres['knob']})")
                for target in vec["settings"]["targets"]:
                    ax.axvline(target, color="grey", lw=0.8, ls="--")
                ax.set_yscale("log")
                ax.set_xlabel("recall@10")
                ax.set_ylabel("queries/s (batch)")
                ax.set_title(f"{ds['dataset']}, {ds['threads']} thread(s)")
                ax.grid(True, which="both", alpha=0.3)
                ax.legend(fontsize=7)
            fig.tight_layout()
            path = RESULTS_DIR / f"recall_qps_{name}.png"
            fig.savefig(path, dpi=110)
            plt.close(fig)
            written.append(path.name)
    ker = docs.get("kernels")
    if ker:
        rows = [r for w in ker["workers"] for r in w["kernels"] if r["placement"] == "dram"]
        configs = sorted({(r["dim"], r["width"], r["k"]) for r in rows})
        series = sorted({(r["impl"], r["threads"]) for r in rows})
        fig, ax = plt.subplots(figsize=(max(8, len(configs) * 0.9), 4.5))
        width = 0.8 / max(1, len(series))
        for i, (impl, t) in enumerate(series):
            vals = []
            for c in configs:
                v = [r["ns_per_candidate"] for r in rows if (r["dim"], r["width"], r["k"]) == c
                     and r["impl"] == impl and r["threads"] == t]
                vals.append(v[0] if v else float("nan"))
            ax.bar([j + i * width for j in range(len(configs))], vals, width, label=f"{impl} {t}T")
        ax.axhline(150, color="grey", lw=0.8, ls="--")
        ax.set_xticks([j + 0.4 - width / 2 for j in range(len(configs))])
        ax.set_xticklabels([f"D{d}\nw{w} k{k}" for d, w, k in configs], fontsize=7)
        ax.set_yscale("log")
        ax.set_ylabel("ns per random candidate")
        ax.set_title("Rerank kernels, candidates from DRAM")
        ax.legend(fontsize=7)
        fig.tight_layout()
        path = RESULTS_DIR / "kernels_ns_per_candidate.png"
        fig.savefig(path, dpi=110)
        plt.close(fig)
        written.append(path.name)
    coarse = docs.get("coarse")
    if coarse:
        recs = [r for w in coarse["workers"] for r in w["results"]]
        keys = sorted({(r["rows"], r["dim"], r["h"]) for r in recs})
        threads = sorted({r["threads"] for r in recs})
        fig, axes = plt.subplots(1, len(threads), figsize=(7 * len(threads), 4.5), squeeze=False)
        for ax, t in zip(axes[0], threads):
            modes = ["single"] + [f"batch{b}" for b in coarse["settings"]["batches"] if b != 1]
            width = 0.8 / (2 * len(modes))
            i = 0
            for mode in modes:
                for who in ("ours", "faiss"):
                    vals = []
                    for key in keys:
                        v = [r[f"{who}_{mode}_qps"] for r in recs if (r["rows"], r["dim"], r["h"]) == key
                             and r["threads"] == t]
                        vals.append(v[0] if v else float("nan"))
                    ax.bar([j + i * width for j in range(len(keys))], vals, width, label=f"{who} {mode}",
                           hatch="" if who == "ours" else "//")
                    i += 1
            ax.set_xticks([j + 0.4 - width / 2 for j in range(len(keys))])
            ax.set_xticklabels([f"{n // 1000}k x {d}\nh={h}" for n, d, h in keys], fontsize=7)
            ax.set_yscale("log")
            ax.set_ylabel("queries/s")
            ax.set_title(f"Coarse stage vs FAISS IndexBinaryFlat, {t} thread(s)")
            ax.legend(fontsize=6, ncol=2)
        fig.tight_layout()
        path = RESULTS_DIR / "coarse_qps.png"
        fig.savefig(path, dpi=110)
        plt.close(fig)
        written.append(path.name)
    return written


def summary(docs: dict, plots: list[str], timings: dict) -> str:
    m = next(iter(docs.values()))["machine"] if docs else machine_info()
    lines = [machine_summary(m), ""]
    versions = {}
    for d in docs.values():
        versions.update({k: v for k, v in d.get("versions", {}).items() if v})
    lines += ["Versions: " + ", ".join(f"{k} {v}" for k, v in sorted(versions.items())) + ".", ""]
    if timings:
        lines += ["Wall time (whole script, including data generation and builds): "
                  + ", ".join(f"{k} {v / 60:.1f} min" for k, v in timings.items()) + ".", ""]
    titles = dict(kernels="Rerank kernels and encoder (bench_kernels.py)",
                  keyword="Keyword text index vs tantivy (bench_keyword_index.py)")
    for name in RESULTS_BLOCK:
        if name in docs:
            body = "\n".join("#" + line if line.startswith("### ") else line
                             for line in docs[name]["markdown"].splitlines())
            lines += [f"### {titles[name]}", "", body, ""]
    if plots:
        lines += ["Plots (in results/): " + ", ".join(plots), ""]
    return "\n".join(lines)


def main() -> None:
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        i = argv.index("--")
        argv, extra = argv[:i], argv[i + 1:]
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--only", type=lambda s: s.split(","), default=list(SCRIPTS))
    ap.add_argument("--report-only", action="store_true")
    ap.add_argument("--update-readme", action="store_true")
    args = ap.parse_args(argv)
    timings = {} if args.report_only else run(args.only, extra)
    docs = load_results()
    if not docs:
        log("no results to report")
        sys.exit(1)
    plots = plot(docs)
    prev = RESULTS_DIR / "all.json"
    if not timings and prev.exists():
        timings = json.loads(prev.read_text()).get("wall_seconds", {})
    elif prev.exists():
        timings = {**json.loads(prev.read_text()).get("wall_seconds", {}), **timings}
    md = summary({name: doc for name, doc in docs.items() if name in RESULTS_BLOCK}, plots,
                 {k: v for k, v in timings.items() if k in RESULTS_BLOCK})
    write_json(RESULTS_DIR / "all.json", dict(results=docs, plots=plots, wall_seconds=timings))
    (RESULTS_DIR / "summary.md").write_text(md + "\n")
    if args.update_readme and README.exists() and replace_readme_block(README, START, END, md):
        log("README.md updated")
    if args.update_readme and "vector" in docs:
        from bench_vector_index import BLOCK, readme_block

        if replace_readme_block(README, *BLOCK, readme_block(docs["vector"], docs.get("coarse"))):
            log("README.md vector block updated")
    print(md)


if __name__ == "__main__":
    main()
