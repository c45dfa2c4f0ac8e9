"""The quick start runs as shipped, so that it cannot drift from the package."""

import subprocess
import sys
from pathlib import Path

import numpy as np

QUICKSTART = Path(__file__).resolve().parents[1] / "examples" / "quickstart.py"


def test_quickstart_runs_and_reloads_both_indexes():
    done = subprocess.run([sys.executable, str(QUICKSTART)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert out.count("same results: True") == 2
    with np.load(QUICKSTART.parent / "data" / "wordnet_food.npz", allow_pickle=False) as sample:
        queries = sample["query_texts"].tolist()
    # Every shipped query is shown with its three result columns, each holding hits.
    assert out.count("text only") == len(queries)
    for query in queries:
        header, first = out.split(f"query: {query!r}\n", 1)[1].splitlines()[:2]
        assert header.split() == ["text", "only", "vector", "only", "hybrid"]
        cells = [first[2 + 30 * column:2 + 30 * (column + 1)].strip() for column in range(3)]
        assert all(cells), first
