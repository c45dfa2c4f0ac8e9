"""The hybrid index keeps its two sides in step: a change touches both or neither, a
search never sees half a change, a load takes only sides and settings that agree, and a
text hit of score 0 does not restrict the vector side."""

from __future__ import annotations

import json
import math
import shutil
import signal
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Callable

import numpy as np
import pytest

from nuvaro_engine.fusion.rrf import ReciprocalRankFusion
from nuvaro_engine.indexes._keyword_index import _TextCore
from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

WORDS = ["apple", "banana", "cherry", "grape", "lemon", "mango", "olive", "peach", "plum", "melon"]
DIM = 8


def corpus(n: int = 40, seed: int = 0, prefix: str = "d") -> tuple[list[str], list[str], np.ndarray]:
    rng = np.random.default_rng(seed)
    texts = [" ".join(rng.choice(WORDS, size=6)) for _ in range(n)]
    return [f"{prefix}{i}" for i in range(n)], texts, rng.normal(size=(n, DIM)).astype(np.float32)


def filled(vector_index: Any = None, n: int = 40, prefix: str = "d") -> _VorlexCore:
    ids, texts, vectors = corpus(n, prefix=prefix)
    idx = _VorlexCore(vector_index=vector_index, text_k=20, vector_k=20, top_k=5)
    idx.add(ids, texts, vectors)
    return idx


def fingerprint(idx: _VorlexCore) -> tuple:
    """Everything a caller can see of both sides: ids, sizes and a few searches of each kind."""
    _, texts, vectors = corpus()
    searches = (
        idx.search(texts[3], vectors[3]),
        idx.search(texts[:2], vectors[:2]),
        idx.search(None, vectors[5]),
        idx.search("cherry plum"),
    )
    return (list(idx.text_index.ids), list(idx.vector_index.ids), idx.text_index.size, idx.vector_index.size,
            idx.size, idx.is_trained, searches)


# ---------------------------------------------------------------------------
# All or nothing
# ---------------------------------------------------------------------------

GOOD = corpus(2, seed=9, prefix="n")
NAN_ROWS = GOOD[2].copy()
NAN_ROWS[1, 3] = np.nan


@pytest.mark.parametrize("change, error", [
    (lambda idx: idx.add(GOOD[0], GOOD[1], NAN_ROWS), ValueError),
    (lambda idx: idx.add(GOOD[0], GOOD[1], GOOD[2] * np.float32(np.inf)), ValueError),
    (lambda idx: idx.add(GOOD[0], GOOD[1], ["not", "vectors"]), ValueError),
    (lambda idx: idx.add(GOOD[0], GOOD[1], GOOD[2][None]), ValueError),  # 3-D
    (lambda idx: idx.add(GOOD[0], GOOD[1], GOOD[2][:, :5]), ValueError),  # another width
    (lambda idx: idx.add(GOOD[0], GOOD[1], GOOD[2][:1]), ValueError),  # 2 ids, 1 vector
    (lambda idx: idx.add(GOOD[0], GOOD[1][:1], GOOD[2]), ValueError),  # 2 ids, 1 text
    (lambda idx: idx.fit(corpus(3)[1], corpus(3)[2][:2]), ValueError),  # 3 texts, 2 vectors
    (lambda idx: idx.fit(corpus(3)[1], corpus(4)[2]), ValueError),  # 3 texts, 4 vectors
    (lambda idx: idx.fit(corpus(2)[1], NAN_ROWS), ValueError),
    (lambda idx: idx.fit(corpus(2)[1], GOOD[2].astype(np.float64)), ValueError),  # the vector side trains on float32
    (lambda idx: idx.fit(corpus(2)[1], GOOD[2][0]), ValueError),  # one flat vector for two texts
    (lambda idx: idx.update(["d1", "d2"], ["one text"]), ValueError),
    (lambda idx: idx.update(["d1", "d2"], ["a", "b"], GOOD[2][:1]), ValueError),
    (lambda idx: idx.update(["d1", "d2"], ["a", "b"], NAN_ROWS), ValueError),
    (lambda idx: idx.update(["d1", "d2"], ["a", "b"], GOOD[2][:, :4]), ValueError),
    (lambda idx: idx.update(["d1", "nope"], ["a", "b"], GOOD[2]), ValueError),  # the text side's refusal
    (lambda idx: idx.delete(["d1", "nope"]), KeyError),
], ids=["add-nan", "add-inf", "add-text-as-vectors", "add-3d", "add-width", "add-vector-count", "add-text-count",
        "fit-fewer-vectors", "fit-more-vectors", "fit-nan", "fit-float64", "fit-flat", "update-text-count",
        "update-vector-count", "update-nan", "update-width", "update-unknown-id", "delete-unknown-id"])
def test_a_refused_change_leaves_both_sides_as_they_were(change: Callable[[_VorlexCore], Any], error: type) -> None:
    idx = filled()
    before = fingerprint(idx)
    with pytest.raises(error):
        change(idx)
    assert fingerprint(idx) == before


def test_an_id_only_the_text_side_holds_is_refused_before_the_text_side_changes() -> None:
    idx = filled()
    idx.add(["text-only"], ["cherry plum lemon"])  # one-sided adds stay allowed
    before = fingerprint(idx)
    with pytest.raises(KeyError, match="text-only"):
        idx.update(["d1", "text-only"], ["a", "b"], GOOD[2])
    assert fingerprint(idx) == before


class FailingVectors(_NuvaroCore):
    """A vector side whose chosen change runs out of memory once armed."""

    def __init__(self, n_candidates: int | None = None) -> None:
        self.failing: str | None = None

    def _maybe_fail(self, name: str) -> None:
        if self.failing == name:
            raise MemoryError(f"no memory for {name}")

    def fit(self, *args: Any, **kwargs: Any) -> None:
        self._maybe_fail("fit")
        super().fit(*args, **kwargs)

    def add(self, *args: Any, **kwargs: Any) -> None:
        self._maybe_fail("add")
        super().add(*args, **kwargs)

    def update(self, *args: Any, **kwargs: Any) -> None:
        self._maybe_fail("update")
        super().update(*args, **kwargs)

    def delete(self, *args: Any, **kwargs: Any) -> None:
        self._maybe_fail("delete")
        super().delete(*args, **kwargs)


@pytest.mark.parametrize("name, change", [
    ("fit", lambda idx: idx.fit(corpus(6, seed=4)[1], corpus(6, seed=4)[2])),
    ("add", lambda idx: idx.add(GOOD[0], GOOD[1], GOOD[2])),
    ("update", lambda idx: idx.update(["d1", "d7"], ["lemon lemon", "plum"], GOOD[2])),
    ("delete", lambda idx: idx.delete(["d0", "d9"])),
])
def test_a_vector_side_failing_after_the_text_side_changed_puts_the_text_side_back(
        name: str, change: Callable[[_VorlexCore], Any]) -> None:
    vectors = FailingVectors()
    idx = filled(vectors)
    before = fingerprint(idx)
    vectors.failing = name
    with pytest.raises(MemoryError, match=f"no memory for {name}"):
        change(idx)
    assert fingerprint(idx) == before
    # The restored side goes on working with the other one.
    vectors.failing = None
    change(idx)
    assert idx.text_index.ids == idx.vector_index.ids


def test_a_first_add_that_fails_on_the_vector_side_leaves_an_empty_index() -> None:
    vectors = FailingVectors()
    vectors.failing = "add"
    idx = _VorlexCore(vector_index=vectors)
    with pytest.raises(MemoryError):
        idx.add(*GOOD)
    assert (idx.size, idx.text_index.size, idx.is_trained, idx.text_index.is_trained) == (0, 0, False, False)


class SigintAtCall:
    """A tracer that sends a SIGINT as the n-th Python function (from 1) is entered; its
    handler's KeyboardInterrupt is raised there, unless the signals are held."""

    def __init__(self, n: int) -> None:
        self.left = n
        self.fired: str | None = None

    def __call__(self, frame: Any, event: str, arg: Any) -> None:
        if event == "call" and self.fired is None:
            self.left -= 1
            if self.left == 0:
                self.fired = f"{frame.f_code.co_filename}:{frame.f_code.co_name}"
                signal.raise_signal(signal.SIGINT)


@pytest.mark.in_child
@pytest.mark.timeout(240)
@pytest.mark.parametrize("text_side, name, change", [
    # The BM25 side is saved and loaded back through Python code, the keyword side natively.
    (None, "update", lambda idx: idx.update(["d1", "d4"], ["lemon lemon", "plum"], GOOD[2])),
    (_TextCore, "add", lambda idx: idx.add(GOOD[0], GOOD[1], GOOD[2])),
], ids=["bm25-update", "keyword-add"])
def test_a_ctrl_c_anywhere_in_a_change_whose_vector_side_fails_leaves_both_sides_and_no_undo_directory(
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch, text_side: Any, name: str,
        change: Callable[[_VorlexCore], Any]) -> None:
    previous_handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))

    def make() -> _VorlexCore:
        vectors = FailingVectors()
        idx = _VorlexCore(text_index=None if text_side is None else text_side(), vector_index=vectors,
                          text_k=20, vector_k=20, top_k=5)
        idx.add(*corpus(6))
        vectors.failing = name
        return idx

    before = fingerprint(make())
    n = 0
    try:
        while True:
            n += 1
            idx = make()
            points = SigintAtCall(n)
            interrupted = False
            try:
                try:
                    sys.settrace(points)
                    change(idx)
                except MemoryError:
                    pass
                finally:
                    sys.settrace(None)
                # A Ctrl-C held over the restore is raised as soon as the interpreter checks.
                for _ in range(100):
                    pass
            except KeyboardInterrupt:
                interrupted = True
            finally:
                sys.settrace(None)
            if points.fired is None:
                assert not interrupted
                break
            assert interrupted, f"the Ctrl-C at the call of {points.fired} was lost"
            assert fingerprint(idx) == before, f"half done by a Ctrl-C at the call of {points.fired}"
            assert not list(tmp_path.iterdir()), f"left behind by a Ctrl-C at the call of {points.fired}"
    finally:
        signal.signal(signal.SIGINT, previous_handler)
    assert n > 10  # the change called Python code: points were met


def test_a_search_waits_for_a_change_in_progress() -> None:
    started, finished = threading.Event(), threading.Event()

    class SlowVectors(_NuvaroCore):
        def add(self, *args: Any, **kwargs: Any) -> None:
            started.set()
            time.sleep(0.3)  # the text side has changed, this one not yet
            super().add(*args, **kwargs)
            finished.set()

    idx = filled(SlowVectors())
    new_ids, new_texts, new_vectors = corpus(3, seed=5, prefix="late")
    writer = threading.Thread(target=idx.add, args=(new_ids, new_texts, new_vectors))
    writer.start()
    assert started.wait(5)
    text_ids, _, vector_ids, _ = idx._retrieve_raw(new_texts, new_vectors, 3)
    # The search ran after the change: both sides hold the new documents.
    assert finished.is_set()
    assert idx.text_index.size == idx.vector_index.size == 43
    assert {43 - 3, 43 - 2, 43 - 1} & set(vector_ids.ravel().tolist())
    writer.join()


# ---------------------------------------------------------------------------
# Saved settings and sides that disagree
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def saved(tmp_path_factory: pytest.TempPathFactory) -> Path:
    directory = tmp_path_factory.mktemp("hybrid") / "saved"
    filled().save(str(directory))
    return directory


def damaged(saved: Path, tmp_path: Path, **changes: Any) -> Path:
    copy = tmp_path / "copy"
    shutil.copytree(saved, copy)
    config = json.loads((copy / "config.json").read_text())
    config.update(changes)
    (copy / "config.json").write_text(json.dumps(config))
    return copy


SETTINGS = [
    ("text_k", -3), ("text_k", "abc"), ("text_k", 1.5), ("text_k", 0), ("text_k", True), ("vector_k", 0),
    ("vector_k", 2**40), ("top_k", 0), ("top_k", "abc"), ("alpha_text", math.nan), ("alpha_vector", math.inf),
    ("alpha_text", "x"),
]


@pytest.mark.parametrize("key, value", SETTINGS)
def test_settings_that_break_searches_are_refused_by_the_constructor_and_by_load(
        saved: Path, tmp_path: Path, key: str, value: Any) -> None:
    with pytest.raises((ValueError, TypeError)):
        _VorlexCore(**{key: value})
    with pytest.raises(ValueError, match=f"config.json key \"{key}\""):
        _VorlexCore.load(str(damaged(saved, tmp_path, **{key: value})))


@pytest.mark.parametrize("fusion, shown", [
    ({"type": "rrf", "k": 2, "weights": [1.0, 2.0, 3.0]}, "weights"),
    ({"type": "rrf", "k": 2**40, "weights": None}, "k must be"),
    ({"type": "rrf", "k": -5, "weights": None}, "k must be >= 0"),
    ({"type": "other", "k": 2, "weights": None}, "not a ReciprocalRankFusion config"),
    ({"type": "rrf", "weights": None}, "'k'"),
    (["rrf"], "incorrect type"),
])
def test_a_damaged_fusion_config_is_refused_naming_the_key(saved: Path, tmp_path: Path, fusion: Any,
                                                           shown: str) -> None:
    with pytest.raises(ValueError, match=f"config.json key \"fusion\".*{shown}"):
        _VorlexCore.load(str(damaged(saved, tmp_path, fusion=fusion)))


def test_the_constructor_refuses_a_fusion_that_can_not_fuse_two_sides() -> None:
    with pytest.raises(ValueError, match="fusion weights must be None or two weights"):
        _VorlexCore(fusion=ReciprocalRankFusion(weights=[1.0]))


@pytest.mark.parametrize("preference", ["warp", 7])
def test_a_saved_preference_the_tuner_does_not_know_is_refused(saved: Path, tmp_path: Path, preference: Any) -> None:
    with pytest.raises(ValueError, match="config.json key \"speed_preference\""):
        _VorlexCore.load(str(damaged(saved, tmp_path, speed_preference=preference)))


def test_good_settings_load_as_saved(saved: Path, tmp_path: Path) -> None:
    idx = _VorlexCore.load(str(damaged(saved, tmp_path, text_k=7, vector_k=None, top_k=3)))
    assert (idx.text_k, idx.vector_k, idx.size) == (7, None, 40)


@pytest.mark.parametrize("other, message", [
    (lambda: filled(n=39), "text holds 40 documents but vector holds 39"),
    (lambda: filled(prefix="e"), "text and vector hold different ids"),
])
def test_sides_that_hold_different_documents_do_not_load(saved: Path, tmp_path: Path,
                                                         other: Callable[[], _VorlexCore], message: str) -> None:
    other().save(str(tmp_path / "other"))
    mixed = damaged(saved, tmp_path)
    shutil.rmtree(mixed / "vector")
    shutil.copytree(tmp_path / "other" / "vector", mixed / "vector")
    with pytest.raises(ValueError, match=message):
        _VorlexCore.load(str(mixed))


# ---------------------------------------------------------------------------
# Text that matches nothing
# ---------------------------------------------------------------------------

PACKAGES = [
    ("gcc", "the GNU C compiler collection"),
    ("vim", "highly configurable text editor"),
    ("emacs", "extensible customizable text editor"),
    ("python3", "interactive high-level object-oriented language"),
    ("openssh-server", "secure shell server for remote login"),
    ("nginx", "small powerful scalable web server"),
    ("postgresql", "object-relational SQL database"),
    ("git", "fast scalable distributed revision control system"),
    ("gimp", "GNU image manipulation program"),
    ("chromium", "open source web browser from Google"),
    ("dillo", "small and fast graphical web browser"),
    ("lynx", "classic text-mode web browser"),
]
BROWSERS = {"chromium", "dillo", "lynx"}


BROWSER_QUERY = np.array([3, 3, 3, 3, -3, -3, -3, -3], dtype=np.float32)


def package_vectors() -> np.ndarray:
    """Browsers share one pattern of signs, every other package has a pattern of its own."""
    rng = np.random.default_rng(3)
    vectors = rng.normal(scale=0.1, size=(len(PACKAGES), DIM)).astype(np.float32)
    for row, (name, _) in enumerate(PACKAGES):
        pattern = BROWSER_QUERY if name in BROWSERS else np.roll(BROWSER_QUERY, 1 + row % (DIM - 1))
        vectors[row] += pattern
    return vectors


@pytest.fixture(scope="module")
def packages() -> _VorlexCore:
    # A coarse stage as deep as the corpus: the vector side ranks every package exactly.
    idx = _VorlexCore(vector_index=_NuvaroCore(n_candidates=len(PACKAGES)), text_k=3, vector_k=3, top_k=3)
    idx.add([name for name, _ in PACKAGES], [text for _, text in PACKAGES], package_vectors())
    return idx


def test_a_typo_query_is_served_by_its_vector(packages: _VorlexCore) -> None:
    hits = packages.search("webbrowsr", BROWSER_QUERY)
    assert {h.id for h in hits} == BROWSERS
    assert hits == packages.search(None, BROWSER_QUERY)
    # A text that matches still restricts the vector side to its own hits.
    assert {h.id for h in packages.search("compiler", BROWSER_QUERY)} == {"gcc"}
    # Without a vector there is nothing left to serve it.
    assert packages.search("webbrowsr") == []


def test_a_batch_serves_each_query_as_it_would_alone(packages: _VorlexCore) -> None:
    texts = ["webbrowsr", "text editor", "the of"]
    vectors = np.stack([BROWSER_QUERY, BROWSER_QUERY, BROWSER_QUERY])
    assert packages.search(texts, vectors) == [packages.search(t, v) for t, v in zip(texts, vectors)]


def test_a_typo_query_stays_within_the_callers_candidates(packages: _VorlexCore) -> None:
    allowed = np.array([0, 1, 2, 3, 10, 11], dtype=np.int64)  # chromium (9) is not allowed
    hits = packages.search("webbrowsr", BROWSER_QUERY, candidates=allowed)
    assert {h.id for h in hits} <= {PACKAGES[p][0] for p in allowed}
    assert [h.id for h in hits][:2] in (["dillo", "lynx"], ["lynx", "dillo"])
    assert packages.search("webbrowsr", BROWSER_QUERY, candidates=np.array([], dtype=np.int64)) == []


def test_raw_retrieval_passes_on_only_positive_text_hits(packages: _VorlexCore) -> None:
    text_ids, text_scores, vector_ids, _ = packages._retrieve_raw(
        ["webbrowsr", "web browser"], np.stack([BROWSER_QUERY, BROWSER_QUERY]), 3)
    assert (text_ids[0] == -1).all() and (text_scores[0] == 0).all()
    assert (text_scores[1][text_ids[1] >= 0] > 0).all()
    names = [[PACKAGES[p][0] for p in row if p >= 0] for row in vector_ids]
    assert set(names[0]) == BROWSERS
    assert set(names[1]) <= {PACKAGES[p][0] for p in text_ids[1] if p >= 0}
