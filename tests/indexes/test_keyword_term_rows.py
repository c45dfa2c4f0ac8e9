"""Each document's term ids, held compactly, come back exactly as given: with a vocabulary
wide enough that term ids take one to three bytes each, the saved `doc_terms` rows keep
each document's order of first occurrence through a build, edits and a fold, and a
loaded index reads them back from the postings."""

from __future__ import annotations

import json
import re

import numpy as np
import pytest
import Stemmer

from nuvaro_engine.indexes._keyword_index import _TextCore

TOKEN = re.compile(r"\w+")
STEMMER = Stemmer.Stemmer("english")
N_WORDS = 20_000  # term ids past 16384 need three bytes


def random_texts(rng: np.random.Generator, n: int) -> list[str]:
    # Rare words first and common ones after, so rows are far from ascending.
    return [" ".join(f"k{int(w)}" for w in rng.integers(0, N_WORDS, size=int(rng.integers(0, 9)))) + " k1 k0"
            for _ in range(n)]


class Model:
    def __init__(self) -> None:
        self.vocab: dict[str, int] = {}
        self.ids: list[str] = []
        self.rows: list[list[int]] = []

    def row(self, text: str) -> list[int]:
        row: list[int] = []
        for stem in STEMMER.stemWords(list(dict.fromkeys(TOKEN.findall(text)))):
            term = self.vocab.setdefault(stem, len(self.vocab))
            if term not in row:
                row.append(term)
        return row

    def add(self, ids: list[str], texts: list[str]) -> None:
        self.ids += ids
        self.rows += [self.row(t) for t in texts]


@pytest.fixture(scope="module")
def texts() -> list[str]:
    return random_texts(np.random.default_rng(5), 12_000)


def saved_rows(index: _TextCore, directory) -> tuple[list[str], list[list[int]], list[int]]:
    index.save(str(directory))
    files = json.loads((directory / "ids.json").read_text())
    return files["ids"], files["doc_terms"], np.load(directory / "indices.npy").tolist()


def postings_of(rows: list[list[int]], n_terms: int) -> list[int]:
    by_term: list[list[int]] = [[] for _ in range(n_terms)]
    for position, row in enumerate(rows):
        for term in row:
            by_term[term].append(position)
    return [p for positions in by_term for p in positions]


def test_wide_term_rows_survive_build_edits_fold_and_load(tmp_path, texts):
    index, model = _TextCore(), Model()
    ids = [f"d{i}" for i in range(len(texts))]
    index.add(ids, texts)
    model.add(ids, texts)
    assert len(model.vocab) > 16_384
    assert saved_rows(index, tmp_path / "built") == (model.ids, model.rows, postings_of(model.rows, len(model.vocab)))

    rng = np.random.default_rng(9)
    changed = [f"d{i}" for i in rng.choice(len(texts), 50, replace=False)]
    new_texts = random_texts(rng, len(changed))
    index.update(changed, new_texts)
    where = {i: p for p, i in enumerate(model.ids)}
    for i, text in zip(changed, new_texts):
        model.rows[where[i]] = model.row(text)
    gone = set(changed[:20])
    index.delete(sorted(gone))
    kept = [p for p, i in enumerate(model.ids) if i not in gone]
    model.ids, model.rows = [model.ids[p] for p in kept], [model.rows[p] for p in kept]
    # Enough new documents to pass the fold threshold, then one more edit after it.
    more = [f"n{i}" for i in range(6_000)]
    more_texts = random_texts(rng, len(more))
    index.add(more, more_texts)
    model.add(more, more_texts)
    index.add(["last"], ["k19999 k3 k18000"])
    model.add(["last"], ["k19999 k3 k18000"])
    expected = (model.ids, model.rows, postings_of(model.rows, len(model.vocab)))
    assert saved_rows(index, tmp_path / "edited") == expected

    loaded = _TextCore.load(str(tmp_path / "edited"))
    assert saved_rows(loaded, tmp_path / "reloaded") == (model.ids, [sorted(r) for r in model.rows], expected[2])
    query = "k19999 k18000 k0"
    assert loaded.search_raw([query], 5)[0].tolist() == index.search_raw([query], 5)[0].tolist()
