"""Result arrays that native code fills, against a rebound `np` whose allocators answer
with arrays that do not fit: short, of another element type, strided or read-only.

A module either makes its results itself (the rebinding is ignored and the answer is
the same as without it) or keeps NumPy's allocator and checks what it got (a clear
ValueError). Neither may write past an array's end."""

from __future__ import annotations

import os
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any, Callable

import numpy as np
import pytest

from nuvaro_engine.fusion import rrf
from nuvaro_engine.fusion.rrf import ReciprocalRankFusion
from nuvaro_engine.indexes import (_keyword_index, _nuvaro_impl, _scored_text, _shard_flow, _term_overlap,
                                   _vorlex_impl)
from nuvaro_engine.indexes._keyword_index import _TextCore
from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._shard_flow import _StreamingCore
from nuvaro_engine.indexes._term_overlap import _HashMatchCore
from nuvaro_engine.indexes._vorlex_impl import _VorlexCore
from nuvaro_engine.kernels import core, distance, fusion, packing, presence_search

WORDS = ["apple", "banana", "cherry", "grape", "lemon", "mango", "olive", "peach"]


def read_only(a: np.ndarray) -> np.ndarray:
    a = a.copy()
    a.flags.writeable = False
    return a


MISFITS: dict[str, Callable[[np.ndarray], np.ndarray]] = {
    "short": lambda a: a.reshape(-1)[:1].copy(),
    "wrong_dtype": lambda a: np.zeros(a.shape, np.int8),
    "strided": lambda a: np.repeat(a, 2, axis=-1)[..., ::2],
    "read_only": read_only,
}


class MisfitNumpy:
    """NumPy, except that its allocators answer with a misfit of what was asked for."""

    def __init__(self, misfit: Callable[[np.ndarray], np.ndarray]) -> None:
        self._misfit = misfit

    def __getattr__(self, name: str) -> Any:
        real = getattr(np, name)
        if name not in ("empty", "zeros", "full"):
            return real
        return lambda *args, **kwargs: self._misfit(real(*args, **kwargs))


def texts_and_vectors(n: int, seed: int = 0) -> tuple[list[str], np.ndarray]:
    rng = np.random.default_rng(seed)
    texts = [f"tok{i} " + " ".join(rng.choice(WORDS, size=4)) for i in range(n)]
    return texts, rng.normal(size=(n, 8)).astype(np.float32)


@pytest.fixture(scope="module")
def corpus() -> tuple[list[str], list[str], np.ndarray]:
    texts, vectors = texts_and_vectors(40)
    return [f"d{i}" for i in range(len(texts))], texts, vectors


def codes(seed: int, rows: int, dim: int = 16) -> np.ndarray:
    return np.random.default_rng(seed).integers(0, 256, (rows, dim), dtype=np.uint8)


def fitted_coarse() -> core._CoreIndex:
    coarse = core._CoreIndex()
    coarse.fit(np.random.default_rng(3).normal(size=(50, 20)).astype(np.float32))
    return coarse


def saved_and_reopened(index: Any, directory: Path) -> Any:
    index.save(str(directory))
    return type(index).load(str(directory))


def streaming(corpus: Any) -> _StreamingCore:
    _, texts, vectors = corpus
    index = _StreamingCore(top_k=5)
    index.add_batch(texts[:25], vectors[:25])
    index.add_batch(texts[25:], vectors[25:])
    return index


def hybrid(corpus: Any) -> _VorlexCore:
    ids, texts, vectors = corpus
    index = _VorlexCore()
    index.add(ids, texts, vectors)
    return index


def vector_index(corpus: Any) -> _NuvaroCore:
    index = _NuvaroCore(10)
    index.add(corpus[0], corpus[2])
    return index


def text_index(cls: type, corpus: Any) -> Any:
    ids, texts, _ = corpus
    index = cls()
    index.add(ids, texts)
    return index


# Each case: the module whose `np` is rebound, and a call made after the rebinding that
# returns what is compared (its setup, made before the rebinding, is the first callable).
SHARD_PASS = dict(top_k=7, rrf_k=2, alpha_distance=0.6, alpha_bm25=0.4)
NATIVE: dict[str, tuple[Any, Callable[[Any], Any], Callable[[Any, Path], Any]]] = {
    "distance._search": (distance, lambda c: None,
                         lambda _, tmp: distance._search(codes(1, 30), codes(2, 6), 5,
                                                         np.tile(np.arange(-1, 12, dtype=np.int32), (6, 1)), True)),
    "distance._search_opt": (distance, lambda c: None,
                             lambda _, tmp: distance._search_opt(codes(1, 30), codes(2, 6), 40,
                                                                 np.tile(np.arange(30, dtype=np.int32), (6, 1)), False)),
    "distance._search_shards": (distance, lambda c: None,
                                lambda _, tmp: distance._search_shards(
                                    codes(1, 30), np.array([0, 10, 20]), codes(2, 4),
                                    np.tile(np.arange(8, dtype=np.int32), (3, 4, 1)), 5)),
    "packing.generate_numba": (packing, lambda c: None,
                               lambda _, tmp: packing.generate_numba(
                                   np.random.default_rng(4).normal(size=(9, 5)).astype(np.float32), 256)),
    "packing.generate_numpy": (packing, lambda c: None,
                               lambda _, tmp: packing.generate_numpy(np.arange(15.0).reshape(5, 3), 6)),
    "packing.encode_dataset": (packing, lambda c: None,
                               lambda _, tmp: packing.encode_dataset(
                                   np.arange(12, dtype=np.float32).reshape(3, 4),
                                   np.tile(np.linspace(0.0, 12.0, 256), (4, 1)))),
    "core.search_full": (core, lambda c: fitted_coarse(),
                         lambda coarse, tmp: coarse.search_full(
                             np.random.default_rng(5).normal(size=(7, 20)).astype(np.float32), 6)),
    "core.medians": (core, lambda c: core._CoreIndex(),
                     lambda coarse, tmp: (coarse.fit(np.arange(40, dtype=np.float32).reshape(4, 10)),
                                          coarse.medians)),
    "core.save": (core, lambda c: fitted_coarse(),
                  lambda coarse, tmp: saved_and_reopened(coarse, tmp / "coarse").search_full(
                      np.ones((2, 20), np.float32), 4)),
    "fusion.merge_batch": (fusion, lambda c: None,
                           lambda _, tmp: fusion.merge_batch(np.arange(12).reshape(3, 4), np.arange(12)[::-1].reshape(3, 4),
                                                             k=2, top_k=5, alpha_distance=0.7, alpha_bm25=1.3)),
    "fusion._process_batch": (fusion, lambda c: None,
                              lambda _, tmp: fusion._process_batch(
                                  np.tile(np.arange(4), (2, 3, 1)), np.ones((2, 3, 4), np.float32),
                                  np.tile(np.arange(5)[::-1], (2, 3, 1)), np.ones((2, 3, 5)),
                                  np.array([0, 10]), **SHARD_PASS)),
    "rrf._compact": (rrf, lambda c: None,
                     lambda _, tmp: [ReciprocalRankFusion._compact(np.array([4, -1, 5, -2], dtype=t))
                                     for t in (np.int32, np.int64)]),
    "rrf._fuse_n_python": (rrf, lambda c: ReciprocalRankFusion(),
                           lambda fuse, tmp: fuse([(np.array([1, 2, -1]), None), (np.array([2, 3]), None),
                                                   (np.array([5]), None)], 4)),
    "rrf.no_lists": (rrf, lambda c: ReciprocalRankFusion(), lambda fuse, tmp: fuse([], 4)),
    "keyword.search_raw": (_keyword_index, lambda c: text_index(_TextCore, c),
                           lambda index, tmp: index.search_raw(["apple tok3", "mango", "zzz"], k=4)),
    "keyword.no_match": (_keyword_index, lambda c: text_index(_TextCore, c),
                         lambda index, tmp: index.search_raw(["zzz", "qqq"], k=4)),
    "overlap.search_raw": (_term_overlap, lambda c: text_index(_HashMatchCore, c),
                           lambda index, tmp: index.search_raw(["apple tok3", "mango", "zzz"], 4)),
    "overlap.chunked_search": (_term_overlap, lambda c: text_index(_HashMatchCore, c),
                               lambda index, tmp: index.search(["apple tok3", "mango", "zzz"], 4, batch_size=1)),
    "overlap.save": (_term_overlap, lambda c: text_index(_HashMatchCore, c),
                     lambda index, tmp: saved_and_reopened(index, tmp / "overlap").search_raw(["apple lemon"], 4)),
    "bm25.candidate_mask": (_scored_text, lambda c: text_index(_RelevanceCore, c),
                            lambda index, tmp: index.search_raw(["apple", "mango tok3"], 4,
                                                                candidates=np.array([1, 3, 5, 99]))),
    "bm25.object_candidates": (_scored_text, lambda c: text_index(_RelevanceCore, c),
                               lambda index, tmp: index.search_raw(["apple"], 4,
                                                                   candidates=np.array([3, 7, -1], dtype=object))),
    "bm25.chunked_search": (_scored_text, lambda c: text_index(_RelevanceCore, c),
                            lambda index, tmp: index.search(["apple", "mango", "grape"], 3, batch_size=1)),
    "streaming.search": (_shard_flow, streaming,
                         lambda index, tmp: index.search(["apple tok3", "mango tok30"], texts_and_vectors(2, 9)[1], 5,
                                                         candidates=np.arange(0, 40, 2))),
    "streaming.chunked_search": (_shard_flow, streaming,
                                 lambda index, tmp: index.search(["apple", "mango", "olive"], texts_and_vectors(3, 9)[1],
                                                                 4, batch_size=1)),
}

# Modules that keep NumPy's allocator for a result they fill, and check it before writing.
CHECKED: dict[str, tuple[Any, Callable[[Any], Any], Callable[[Any, Path], Any]]] = {
    "presence_search": (presence_search, lambda c: None,
                        lambda _, tmp: presence_search.batch_hash_search(
                            ["a", "b", "a"], np.array([0, 2, 3]), {"a": 0, "b": 1}, np.array([0, 2, 4]),
                            np.array([0, 2, 3, 2]), 4, 3)),
    "rrf._fuse_two_numba": (rrf, lambda c: ReciprocalRankFusion(),
                            lambda fuse, tmp: fuse([(np.array([1, 2, -1]), None), (np.array([2, 3]), None)], 4)),
    "vector.sorted_candidates": (_nuvaro_impl, vector_index,
                                 lambda index, tmp: index.search_raw(texts_and_vectors(3, 11)[1], 5,
                                                                     candidates=np.arange(40)[::-1].copy())),
    "hybrid.text_hits": (_vorlex_impl, hybrid,
                         lambda index, tmp: index.search(["apple tok3", "zzz"], texts_and_vectors(2, 9)[1], k=3)),
}


def assert_same(got: Any, expected: Any) -> None:
    if isinstance(expected, np.ndarray):
        assert isinstance(got, np.ndarray) and got.dtype == expected.dtype and got.shape == expected.shape
        assert np.array_equal(got, expected, equal_nan=expected.dtype.kind == "f")
    elif isinstance(expected, (tuple, list)):
        assert type(got) is type(expected) and len(got) == len(expected)
        for g, e in zip(got, expected):
            assert_same(g, e)
    else:
        assert got == expected


@pytest.mark.parametrize("misfit", MISFITS)
@pytest.mark.parametrize("case", NATIVE)
def test_results_made_natively_ignore_a_rebound_allocator(corpus, tmp_path, monkeypatch, case, misfit):
    module, setup, call = NATIVE[case]
    expected = call(setup(corpus), tmp_path / "expected")
    subject = setup(corpus)
    monkeypatch.setattr(module, "np", MisfitNumpy(MISFITS[misfit]))
    assert_same(call(subject, tmp_path / "rebound"), expected)


@pytest.mark.parametrize("misfit", MISFITS)
@pytest.mark.parametrize("case", CHECKED)
def test_results_from_a_rebound_allocator_are_checked_before_writing(corpus, tmp_path, monkeypatch, case, misfit):
    module, setup, call = CHECKED[case]
    subject = setup(corpus)
    monkeypatch.setattr(module, "np", MisfitNumpy(MISFITS[misfit]))
    with pytest.raises(ValueError):
        call(subject, tmp_path)


@pytest.mark.parametrize("make", [
    lambda: distance._search(codes(1, 30), codes(2, 6), 5, np.zeros((6, 3), np.int32), False)[0],
    lambda: ReciprocalRankFusion._compact(np.array([3, -1, 4])),
    lambda: packing.encode_dataset(np.ones((2, 3), np.float32), np.tile(np.linspace(0.0, 2.0, 256), (3, 1))),
])
def test_a_native_result_is_an_ordinary_numpy_array(make):
    array = make()
    assert type(array) is np.ndarray and array.flags.c_contiguous and array.flags.writeable
    assert array.dtype.type in (np.int32, np.int64, np.uint8)  # NumPy's own types, not longlong
    assert np.asarray(array) is array
    copy = pickle.loads(pickle.dumps(array))
    assert copy.dtype == array.dtype and np.array_equal(copy, array)
    array[...] = 0  # writable memory of its full size
    assert not array.any()


@pytest.mark.parametrize("call, text", [
    (lambda f: f._fuse_n_python([(np.array([1]), None)], [1.0], -1), "negative dimensions are not allowed"),
    (lambda f: f._fuse_n_python([(np.array([1]), None)], [1.0], 2**63), "Maximum allowed dimension exceeded"),
    (lambda f: f._fuse_n_python([(np.array([1]), None)], [1.0], 2**62), "array is too big"),
])
def test_lengths_numpy_would_refuse_are_refused_in_its_words(call, text):
    with pytest.raises(ValueError, match=text):
        call(ReciprocalRankFusion())


def run_apart(script: str) -> str:
    """Runs `script` in a child interpreter, so that a crash fails the test instead of
    ending the run; under AddressSanitizer a huge request answers null, as malloc does."""
    env = dict(os.environ)
    if "libasan" in env.get("LD_PRELOAD", ""):
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_a_rebound_empty_answering_one_element_cannot_crash_the_distance_kernel():
    # Before results were made natively this killed the interpreter with a segmentation fault.
    assert run_apart("""
        import numpy as np
        from nuvaro_engine.kernels import distance

        class OneElement:
            def __getattr__(self, name):
                return getattr(np, name)

            def empty(self, *args, **kwargs):
                return np.empty(1, dtype=np.int32)

        distance.np = OneElement()
        rng = np.random.default_rng(0)
        vectors = rng.integers(0, 256, (1000, 32), dtype=np.uint8)
        queries = rng.integers(0, 256, (2000, 32), dtype=np.uint8)
        candidates = rng.integers(0, 1000, (2000, 600), dtype=np.int32)
        ids, distances = distance._search(vectors, queries, 512, candidates, True)
        assert ids.shape == distances.shape == (2000, 512)
        print("ok")
    """) == "ok"


def test_a_result_too_large_to_allocate_raises_memory_error():
    assert run_apart("""
        import numpy as np
        from nuvaro_engine.kernels import distance

        try:
            distance._search(np.zeros((3, 1), np.uint8), np.zeros((2**20, 1), np.uint8), 2**31 - 1,
                             np.zeros((2**20, 1), np.int32), False)
        except MemoryError as error:
            print(str(error).startswith("Unable to allocate"))
    """) == "True"


class ShortConversionNumpy:
    """NumPy, except that `ascontiguousarray` answers with the first row only."""

    def __getattr__(self, name: str) -> Any:
        real = getattr(np, name)
        if name != "ascontiguousarray":
            return real
        return lambda *args, **kwargs: real(*args, **kwargs)[:1]


def test_shard_hits_a_rebound_conversion_shortens_are_refused(corpus, monkeypatch):
    index = streaming(corpus)
    monkeypatch.setattr(_shard_flow, "np", ShortConversionNumpy())
    with pytest.raises(ValueError, match="shard hits changed shape"):
        index.search(["apple tok3", "mango tok30", "olive"], texts_and_vectors(3, 9)[1], 5)
