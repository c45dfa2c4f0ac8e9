"""The quick start runs as shipped, so that it cannot drift from the package."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

QUICKSTART = Path(__file__).resolve().parents[1] / "examples" / "quickstart.py"


@pytest.fixture(scope="module")
def quickstart_output() -> str:
    done = subprocess.run([sys.executable, str(QUICKSTART)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_quickstart_runs_and_reloads_both_indexes(quickstart_output):
    out = quickstart_output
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


def test_quickstart_filtered_search_keeps_to_its_filter_and_role(quickstart_output):
    with np.load(QUICKSTART.parent / "data" / "wordnet_food.npz", allow_pickle=False) as sample:
        shown = [doc_id[:28] for doc_id in sample["ids"].tolist()]  # the columns cut ids to 28 characters
        category = dict(zip(shown, sample["categories"].tolist()))
        alcoholic = dict(zip(shown, sample["alcoholic"].tolist()))
    lines = quickstart_output.split("filtered search over", 1)[1].splitlines()
    assert lines[2].split() == ["hybrid", "not", "tea,", "all", "ages"]
    columns = [[line[2 + 30 * c:2 + 30 * (c + 1)].strip() for line in lines[3:8]] for c in range(2)]
    unfiltered, filtered = columns
    assert all(unfiltered) and all(filtered)
    # The unrestricted search finds teas and alcoholic drinks; the restricted one neither.
    assert any(category[hit] == "tea" for hit in unfiltered) and any(alcoholic[hit] for hit in unfiltered)
    assert not any(category[hit] == "tea" or alcoholic[hit] for hit in filtered)
