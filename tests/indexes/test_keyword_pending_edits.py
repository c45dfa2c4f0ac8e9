"""Edits of a keyword index, interleaved with searches, saves and loads, against a plain
model of the index: every search answers what the model answers, and every save writes,
byte for byte, the files the model's documents call for (postings rebuilt ascending,
vocabulary in order of first appearance, each document's terms in the order they were
given)."""

from __future__ import annotations

import io
import json
import re
from pathlib import Path

import numpy as np
import pytest
import Stemmer

from nuvaro_engine._stopwords import load_stopwords
from nuvaro_engine.indexes import _keyword_index
from nuvaro_engine.indexes._keyword_index import _TextCore

TOKEN = re.compile(r"\w+")
STEMMER = Stemmer.Stemmer("english")
STOPWORDS = set(load_stopwords("english"))
WORDS = [f"w{i}" for i in range(40)] + ["running", "runs", "Dogs", "dog", "the", "and", "café", "Straße"]
KEPT = {"d1", "d2", "d3"}  # never deleted one at a time, so that failing edits can name them
QUERIES = ["w1 w2", "w3 w3 dog", "running w0 w5 w7", "novel0 w2", "novel3 novel1 w39", "the and", "zzz"]


def stems(text: str, distinct: bool) -> list[str]:
    tokens = [t for t in TOKEN.findall(text.lower()) if t not in STOPWORDS]
    if distinct:
        tokens = list(dict.fromkeys(tokens))
    return STEMMER.stemWords(tokens)


class Model:
    """The index as a list of (id, term row) in position order and a vocabulary that
    only grows: what a rebuild after every edit would hold."""

    def __init__(self) -> None:
        self.vocab: dict[str, int] = {}
        self.docs: list[tuple[str, list[int]]] = []

    def row(self, text: str) -> list[int]:
        row = []
        for stem in stems(text, True):
            term = self.vocab.setdefault(stem, len(self.vocab))
            if term not in row:
                row.append(term)
        return row

    def add(self, ids: list[str], texts: list[str]) -> None:
        self.docs += [(i, self.row(t)) for i, t in zip(ids, texts)]

    def update(self, ids: list[str], texts: list[str]) -> None:
        where = {i: p for p, (i, _) in enumerate(self.docs)}
        for i, t in zip(ids, texts):
            self.docs[where[i]] = (i, self.row(t))

    def delete(self, ids: list[str]) -> None:
        if len(set(ids)) == len(self.docs):
            self.vocab, self.docs = {}, []
        else:
            self.docs = [(i, row) for i, row in self.docs if i not in set(ids)]

    def loaded(self) -> None:
        """A loaded index reads each document's terms back from the postings."""
        self.docs = [(i, sorted(row)) for i, row in self.docs]

    def search(self, query: str, k: int, candidates=None) -> tuple[list[int], list[float]]:
        terms = [self.vocab[s] for s in stems(query, False) if s in self.vocab]
        scored = sorted((-sum(t in row for t in terms), p) for p, (_, row) in enumerate(self.docs)
                        if candidates is None or p in candidates)
        hits = [(p, float(-c)) for c, p in scored if c < 0][:k]
        return [p for p, _ in hits] + [-1] * (k - len(hits)), [s for _, s in hits] + [0.0] * (k - len(hits))

    def files(self) -> dict[str, bytes]:
        indptr, indices = [0], []
        for term in range(len(self.vocab)):
            indices += [p for p, (_, row) in enumerate(self.docs) if term in row]
            indptr.append(len(indices))

        def npy(values: list[int]) -> bytes:
            buffer = io.BytesIO()
            np.save(buffer, np.array(values, dtype=np.int64))
            return buffer.getvalue()

        config = {"index_type": "lookup", "n_docs": len(self.docs), "n_terms": len(self.vocab),
                  "stopwords": "english", "stemmer": "english"}
        return {"indptr.npy": npy(indptr), "indices.npy": npy(indices), "vocab.json": json.dumps(self.vocab).encode(),
                "config.json": json.dumps(config, indent=2, ensure_ascii=False).encode(),
                "ids.json": json.dumps({"ids": [i for i, _ in self.docs],
                                        "doc_terms": [row for _, row in self.docs]}).encode()}


class Run:
    """One index and its model, edited together."""

    def __init__(self, tmp_path: Path, n: int = 60) -> None:
        self.rng = np.random.default_rng(len(str(tmp_path)))
        self.tmp_path, self.saves, self.next_id = tmp_path, 0, 0
        self.index, self.model = _TextCore(), Model()
        self.add(n)

    def text(self) -> str:
        words = list(self.rng.choice(WORDS, size=int(self.rng.integers(0, 9))))
        if self.rng.random() < 0.2:
            words.append(f"novel{int(self.rng.integers(0, 6))}")
        return " ".join(words)

    def live_ids(self) -> list[str]:
        return [i for i, _ in self.model.docs]

    def add(self, n: int) -> None:
        ids = [f"d{self.next_id + j}" for j in range(n)]
        self.next_id += n
        texts = [self.text() for _ in ids]
        self.index.add(ids, texts)
        self.model.add(ids, texts)

    def update(self, n: int) -> None:
        ids = list(self.rng.choice(self.live_ids(), size=n))  # repeats: the last text wins
        texts = [self.text() for _ in ids]
        self.index.update(ids, texts)
        self.model.update(ids, texts)

    def delete(self, n: int) -> None:
        ids = list(self.rng.choice([i for i in self.live_ids() if i not in KEPT], size=n, replace=False))
        self.index.delete(ids)
        self.model.delete(ids)

    def save(self) -> Path:
        self.saves += 1
        directory = self.tmp_path / f"saved{self.saves}"
        self.index.save(str(directory))
        return directory

    def check_saved(self) -> None:
        directory = self.save()
        expected = self.model.files()
        assert sorted(p.name for p in directory.iterdir()) == sorted(expected)
        for name, content in expected.items():
            assert (directory / name).read_bytes() == content, name

    def check_search(self) -> None:
        k = 5
        n = len(self.model.docs)
        candidates = [-3, n, n + 7] + [p for p in range(n) if p % 3 != 1]
        for parallel in (False, True):
            for allowed in (None, candidates):
                ids, scores = self.index.search_raw(QUERIES, k, parallel=parallel,
                                                    candidates=None if allowed is None else np.array(allowed))
                for q, query in enumerate(QUERIES):
                    expected = self.model.search(query, k, None if allowed is None else set(allowed))
                    assert (ids[q].tolist(), scores[q].tolist()) == expected, query
        hits = self.index.search(QUERIES[0], k)
        assert [h.id for h in hits] == [self.model.docs[p][0] for p in self.model.search(QUERIES[0], k)[0] if p >= 0]
        assert self.index.ids == self.live_ids()

    def step(self, action: str) -> None:
        if action == "load":
            self.index = _TextCore.load(str(self.save()))
            self.model.loaded()
        elif action == "save":
            self.check_saved()
        elif action == "delete_all":
            self.index.delete(self.live_ids()[::-1])
            self.model.delete(self.live_ids())
            assert not self.index.is_trained and self.index.size == 0
            self.add(20)
        elif action == "update_deleted":
            gone = next(i for i in self.live_ids() if i not in KEPT)
            self.index.delete([gone])
            self.model.delete([gone])
            with pytest.raises(KeyError, match="IDs not in index"):
                self.index.update([gone], ["dog"])
        else:
            name, count = action.split(":")
            getattr(self, name)(int(count))


SEQUENCES = {
    "adds": ["add:3", "add:1", "add:0"],
    "updates": ["update:4", "update:1", "update:6"],
    "deletes": ["delete:3", "delete:1", "delete:5"],
    "mixed": ["add:4", "update:3", "delete:2", "add:2", "delete:4", "update:5", "add:1"],
    "update_deleted": ["update:2", "update_deleted", "add:1"],
    "delete_all": ["add:2", "update:2", "delete_all", "delete:2", "update:3"],
    "save_pending": ["add:3", "delete:2", "save", "update:2", "save", "delete:3", "add:2"],
    "load_then_edit": ["update:3", "delete:2", "load", "add:3", "update:4", "delete:3"],
    # Thousands of postings: the edits outgrow the main rows and are folded in between.
    "past_fold": ["add:2500", "update:30", "delete:40", "add:2500", "delete:500", "update:2000", "add:3"],
}


@pytest.mark.parametrize("sequence", list(SEQUENCES.values()), ids=list(SEQUENCES))
def test_edits_search_and_save_as_a_rebuild_would(tmp_path, sequence):
    run = Run(tmp_path)
    run.check_search()
    for action in sequence:
        run.step(action)
        run.check_search()
    run.check_saved()


def first_row(result) -> tuple[list[int], list[float]]:
    return result[0][0].tolist(), result[1][0].tolist()


def test_a_fit_only_index_takes_pending_edits_by_position_names(tmp_path):
    index, model = _TextCore(), Model()
    corpus = ["w1 w2", "dog runs", "w2 café", "w9"]
    index.fit(corpus)
    model.add([str(p) for p in range(4)], corpus)
    index.add(["x"], ["w1 novel1"])
    model.add(["x"], ["w1 novel1"])
    index.delete(["1"])
    model.delete(["1"])
    index.update(["x"], ["dog w9"])
    model.update(["x"], ["dog w9"])
    assert first_row(index.search_raw("dog w9 w1", 4)) == model.search("dog w9 w1", 4)
    index.save(str(tmp_path / "i"))
    for name, content in model.files().items():
        assert (tmp_path / "i" / name).read_bytes() == content, name


@pytest.mark.parametrize("refit_size", [2, 3])
def test_a_refit_after_deletes_maps_kept_ids_to_positions(refit_size):
    index = _TextCore()
    index.add(["a", "b", "c", "d"], ["w1", "w2", "w3", "w4"])
    index.delete(["b"])  # "c" and "d" now sit past a dead slot
    index.fit(["dog", "w1", "w9"][:refit_size])
    if refit_size == 3:  # the ids still name every document and stay
        assert index.ids == ["a", "c", "d"]
        index.update(["d"], ["dog"])
        assert index.search_raw("dog", 3)[0].tolist() == [[0, 2, -1]]
        index.delete(["c"])
        assert index.ids == ["a", "d"] and index.search("dog", 3)[1].id == "d"
    else:
        assert index.ids == []


def test_repeated_ids_fall_back_to_their_earlier_place_when_the_later_goes():
    index, model = _TextCore(), Model()
    index.add(["a", "b", "a", "c"], ["w1", "w2", "w3", "w4"])
    model.add(["a", "b", "a", "c"], ["w1", "w2", "w3", "w4"])
    index.update(["b"], ["w5"])
    model.update(["b"], ["w5"])
    index.delete(["a"])  # the later "a" goes; the earlier one answers to the id now
    model.docs.pop(2)
    index.update(["a"], ["w7"])
    model.docs[0] = ("a", model.row("w7"))
    assert index.ids == ["a", "b", "c"]
    for query in ("w1", "w7", "w5 w4"):
        assert first_row(index.search_raw(query, 3)) == model.search(query, 3), query


class FailingStemmer:
    """English stems, except that a chosen word makes stemWords raise."""

    def __init__(self, poison: str) -> None:
        self.poison = poison

    def stemWords(self, words):  # noqa: N802 - the stemmer's own name
        if self.poison in words:
            raise RuntimeError("stemmer failed")
        return STEMMER.stemWords(words)


@pytest.mark.parametrize("edit, error", [
    (lambda i: i.add(["n1", "n2"], ["w1 dog", 5]), TypeError),
    (lambda i: i.add(["n1", "d3"], ["w1", "w2"]), ValueError),
    (lambda i: i.update(["d1", "d2"], ["novel9 w1", None]), TypeError),
    (lambda i: i.update(["d1", "nope"], ["w1", "w2"]), KeyError),
    (lambda i: i.update(["d1"], ["poison novel9"]), RuntimeError),
    (lambda i: i.add(["n1"], ["poison w1"]), RuntimeError),
    (lambda i: i.delete(["d1", "nope"]), KeyError),
])
def test_a_failed_edit_over_pending_edits_changes_nothing(tmp_path, monkeypatch, edit, error):
    run = Run(tmp_path, n=30)
    for action in ("add:3", "update:4", "delete:3"):
        run.step(action)
    monkeypatch.setattr(_keyword_index.Stemmer, "Stemmer", lambda lang: FailingStemmer("poison"))
    run.index = _TextCore.load(str(run.save()))  # with the failing stemmer
    run.model.loaded()
    for action in ("add:2", "update:3", "delete:2"):
        run.step(action)
    with pytest.raises(error):
        edit(run.index)
    run.check_search()
    run.check_saved()


def test_a_kernel_bound_in_place_of_the_module_kernel_sees_rebuilt_postings(tmp_path, monkeypatch):
    run = Run(tmp_path)
    for action in ("add:3", "update:3", "delete:4"):
        run.step(action)
    seen = []
    kernel = _keyword_index.batch_hash_search

    def recording(tokens, offsets, vocab, indptr, indices, n_docs, k, parallel, candidates):
        seen.append((indptr.copy(), indices.copy(), n_docs))
        return kernel(tokens, offsets, vocab, indptr, indices, n_docs, k, parallel, candidates)

    monkeypatch.setattr(_keyword_index, "batch_hash_search", recording)
    run.check_search()
    expected = run.model.files()
    indptr, indices, n_docs = seen[-1]
    assert np.load(io.BytesIO(expected["indptr.npy"])).tolist() == indptr.tolist()
    assert np.load(io.BytesIO(expected["indices.npy"])).tolist() == indices.tolist()
    assert n_docs == len(run.model.docs)


def test_ids_name_their_documents_after_an_add_folds_past_a_dead_slot():
    index = _TextCore()
    index.add(["p0", "gone", "p2", "SECRET", "pub-after", "p5"],
              ["alpha", "beta", "gamma", "secretword", "publicword", "delta"])
    index.delete(["gone"])
    # 45 documents of 400 distinct words each: 18,000 pending postings, past the fold point.
    index.add([f"bulk{d}" for d in range(45)],
              [" ".join(f"b{d}x{w}" for w in range(400)) for d in range(45)])
    index.add(["last"], ["omega"])  # this add folds
    index.delete(["SECRET"])
    assert "SECRET" not in index.ids and "pub-after" in index.ids
    assert index.search("secretword", 3) == []
    assert [h.id for h in index.search("publicword", 3)] == ["pub-after"]
    index.update(["p5"], ["zeta"])
    assert [h.id for h in index.search("zeta", 3)] == ["p5"]
    assert [h.id for h in index.search("omega", 3)] == ["last"]


@pytest.mark.parametrize("fold", [False, True])
def test_an_id_list_changed_by_its_caller_is_refused_with_the_way_back(monkeypatch, fold):
    monkeypatch.setattr(_keyword_index, "_FOLD_FLOOR", 1)
    index = _TextCore()
    index.add(["a", "b", "c"], ["w1 w2", "w2 w3", "w3 w4"])
    if fold:
        index.delete(["b"])  # a dead slot: the next change folds
    index.ids.append("intruder")
    message = (r"^Index state is inconsistent — the id list does not name every document\. "
               r"Load the index from its last save\.$")
    with pytest.raises(RuntimeError, match=message):
        index.delete(["a"])
    assert index.search("w4", 3)[0].id == "c"
