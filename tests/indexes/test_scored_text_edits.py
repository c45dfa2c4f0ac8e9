"""BM25 edits refit from the kept token ids: after any sequence of changes the index is
the one a fresh fit of the same texts builds (ids, scores, saved files), and a change
tokenises only the texts it brings."""

from __future__ import annotations

from pathlib import Path

import bm25s
import numpy as np
import pytest

from nuvaro_engine.indexes import _scored_text
from nuvaro_engine.indexes._scored_text import _RelevanceCore

# Stems that merge ("running", "runs", "runner"), stopwords, a text with no indexable
# word, and terms whose only or first occurrence the edits below move or remove.
DOCS = {
    "a": "zebras running across the plain",
    "b": "the runner runs past a zebra",
    "c": "",
    "d": "of the and",
    "e": "quiet plains under open skies",
    "f": "lions watch the running zebras",
}
QUERIES = ["zebra", "running runner", "plain sky", "lion", "quokka hopping", "of the", "new words"]


def apply(step, ids: list, texts: list) -> None:
    """The change a step makes, on plain lists: what a fresh index is fitted from."""
    op, *args = step
    if op == "add":
        ids.extend(args[0])
        texts.extend(args[1])
    elif op == "update":
        where = {doc_id: p for p, doc_id in enumerate(ids)}
        for doc_id, text in zip(*args):
            texts[where[doc_id]] = text
    elif op == "delete":
        kept = [(i, t) for i, t in zip(ids, texts) if i not in set(args[0])]
        ids[:], texts[:] = [i for i, _ in kept], [t for _, t in kept]


def saved_files(index: _RelevanceCore, directory: Path) -> dict:
    index.save(str(directory))
    return {str(p.relative_to(directory)): p.read_bytes() for p in sorted(directory.rglob("*")) if p.is_file()}


def assert_same_as_fresh_fit(index: _RelevanceCore, ids: list, texts: list, tmp_path: Path) -> None:
    fresh = _RelevanceCore()
    fresh.add(list(ids), list(texts))
    assert index.ids == ids
    k = min(4, len(ids))
    got, want = index.search_raw(QUERIES, k), fresh.search_raw(QUERIES, k)
    assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
    assert index.search(QUERIES, k, candidates=[0, 2, 3]) == fresh.search(QUERIES, k, candidates=[0, 2, 3])
    # The vocabulary is numbered as a fresh tokenisation numbers it, so even the model's
    # files are the same bytes.
    assert saved_files(index, tmp_path / "edited") == saved_files(fresh, tmp_path / "fresh")


@pytest.mark.parametrize("steps", [
    pytest.param([("add", ["g", "h"], ["a quokka hopping", "runs and plains"]), ("add", ["i"], ["new words"])],
                 id="add new terms and stems of held ones"),
    pytest.param([("update", ["b"], ["a quokka hopping"]), ("update", ["e", "c", "e"], ["gone", "lions", "new words"])],
                 id="update: a term appears, another disappears, last text wins"),
    pytest.param([("delete", ["a"]), ("delete", ["e", "f"]), ("delete", [])],
                 id="delete moves first occurrences and drops terms"),
    pytest.param([("reload",), ("add", ["g"], ["a quokka hopping"]), ("reload",), ("update", ["a"], ["new words"])],
                 id="edits after a load"),
    pytest.param([("add", ["a"], ["zebra twin"]), ("update", ["a"], [""]), ("delete", ["b", "c", "d"]),
                  ("add", ["x", "y"], ["", "of the"]), ("update", ["f", "x"], ["plain words", "sky"])],
                 id="duplicate ids, empty texts, mixed"),
])
def test_edits_give_the_index_of_a_fresh_fit(steps, tmp_path):
    index = _RelevanceCore()
    ids, texts = list(DOCS), list(DOCS.values())
    index.add(list(ids), list(texts))
    for n, step in enumerate(steps):
        if step[0] == "reload":
            index.save(str(tmp_path / f"reload{n}"))
            index = _RelevanceCore.load(str(tmp_path / f"reload{n}"))
            continue
        getattr(index, step[0])(*[list(arg) for arg in step[1:]])
        apply(step, ids, texts)
        assert_same_as_fresh_fit(index, ids, texts, tmp_path / str(n))


@pytest.fixture
def tokenized(monkeypatch) -> list:
    """The texts of every bm25s.tokenize call on a corpus (query calls ask for strings)."""
    calls = []
    real = bm25s.tokenize

    def recording(texts, **kwargs):
        if kwargs.get("return_ids", True):
            calls.append(list(texts))
        return real(texts, **kwargs)

    monkeypatch.setattr(bm25s, "tokenize", recording)
    return calls


def test_an_edit_tokenises_only_its_texts_and_a_loaded_index_its_corpus_once(tokenized, tmp_path):
    index = _RelevanceCore()
    index.add(list(DOCS), list(DOCS.values()))
    index.add(["g"], ["a quokka"])
    index.update(["a", "b", "a"], ["one", "two", "three"])
    index.delete(["c"])
    assert tokenized[1:] == [["a quokka"], ["three", "two"]]
    index.save(str(tmp_path / "saved"))
    loaded = _RelevanceCore.load(str(tmp_path / "saved"))
    loaded.add(["h"], ["later"])
    loaded.add(["i"], ["later still"])
    held = ["three", "two", DOCS["d"], DOCS["e"], DOCS["f"], "a quokka"]
    assert tokenized[3:] == [held + ["later"], ["later still"]]


class FailingIndex(bm25s.BM25):
    fail = False

    def index(self, *args, **kwargs):
        if FailingIndex.fail:
            raise MemoryError("index refused")
        return super().index(*args, **kwargs)


@pytest.mark.parametrize("change", [
    lambda i: i.add(["g"], ["a quokka hopping"]),
    lambda i: i.update(["b", "e"], ["new words", "of the"]),
    lambda i: i.delete(["a", "f"]),
])
def test_a_failed_refit_leaves_the_kept_tokens(change, monkeypatch, tokenized, tmp_path):
    monkeypatch.setattr(_scored_text, "BM25", FailingIndex)
    index = _RelevanceCore()
    ids, texts = list(DOCS), list(DOCS.values())
    index.add(list(ids), list(texts))
    before = index.search_raw(QUERIES, 3)
    monkeypatch.setattr(FailingIndex, "fail", True)
    with pytest.raises(MemoryError, match="index refused"):
        change(index)
    monkeypatch.setattr(FailingIndex, "fail", False)
    assert index.ids == ids
    assert all(np.array_equal(a, b) for a, b in zip(index.search_raw(QUERIES, 3), before))
    # The next edit still starts from the old tokens: it tokenises only its own text and
    # ends where a fresh fit does.
    del tokenized[:]
    step = ("add", ["z"], ["lions again"])
    index.add(["z"], ["lions again"])
    apply(step, ids, texts)
    assert tokenized == [["lions again"]]
    assert_same_as_fresh_fit(index, ids, texts, tmp_path)
