"""Texts that are no str, refused by every kind, bare and gated, naming the argument,
the entry's position and its type, before anything changes; and the arguments around
them (a third batch argument, a result count of 0) refused naming themselves."""

from __future__ import annotations

import re
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine.indexes._keyword_index import _TextCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._shard_flow import _StreamingCore
from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

TEXTS = ["apple pie", "banana split", "cherry tart", "apple crumble", "lemon cake", "plum jam"]
VECTORS = np.random.default_rng(3).normal(size=(len(TEXTS), 8)).astype(np.float32)
IDS = [f"d{i}" for i in range(len(TEXTS))]

# What each kind is built with, and the documents of one more entry.
KINDS: dict[str, tuple[Callable[[], Any], bool]] = {
    "bm25": (_RelevanceCore, False),
    "keyword": (_TextCore, False),
    "hybrid": (lambda: _VorlexCore(text_k=4, vector_k=4, top_k=3), True),
    "hybrid over keyword": (lambda: _VorlexCore(text_index=_TextCore(), text_k=4, vector_k=4, top_k=3), True),
}
NOT_TEXTS = [None, 7, ["apple"]]


def built(kind: str, gated: bool) -> Any:
    make, with_vectors = KINDS[kind]
    inner = make()
    documents = (TEXTS, VECTORS) if with_vectors else (TEXTS,)
    if gated:
        index = GatedIndex(inner)
        index.add(IDS, *documents)
        return index
    inner.add(IDS, *documents)
    return inner


def refused(name: str, position: int, value: Any, each: str = "document") -> str:
    return "^" + re.escape(f"Expected str, got {type(value).__name__} ({name}[{position}]): each {each} is one text") + "$"


def snapshot(index: Any) -> Any:
    """What the index answers and holds, to tell that a refusal changed nothing."""
    inner = index.inner if isinstance(index, GatedIndex) else index
    if isinstance(inner, _VorlexCore):
        return index.search(["apple", "lemon"], None, k=3), index.size
    return [a.tolist() for a in index.search_raw(["apple", "lemon"], 3)], index.size


@pytest.mark.parametrize("value", NOT_TEXTS, ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("gated", [False, True], ids=["bare", "gated"])
@pytest.mark.parametrize("write", ["add", "update"])
def test_a_text_that_is_no_str_is_refused_by_position(kind: str, gated: bool, write: str, value: Any) -> None:
    index = built(kind, gated)
    before = snapshot(index)
    with_vectors = KINDS[kind][1]
    ids = ["n0", "n1"] if write == "add" else ["d0", "d1"]
    extra = (VECTORS[:2],) if with_vectors else ()
    with pytest.raises(TypeError, match=refused("texts", 1, value)):
        getattr(index, write)(ids, ["fresh text", value], *extra)
    assert snapshot(index) == before


@pytest.mark.parametrize("value", NOT_TEXTS, ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("kind", ["bm25", "keyword", "hybrid"])
def test_a_corpus_entry_that_is_no_str_is_refused_by_fit(kind: str, value: Any) -> None:
    index = built(kind, False)
    before = snapshot(index)
    documents = (["fresh text", value], VECTORS[:2]) if KINDS[kind][1] else (["fresh text", value],)
    with pytest.raises(TypeError, match=refused("corpus", 1, value)):
        index.fit(*documents)
    assert snapshot(index) == before


@pytest.mark.parametrize("value", NOT_TEXTS, ids=lambda v: type(v).__name__)
def test_a_streaming_batch_entry_that_is_no_str_is_refused(value: Any) -> None:
    index = _StreamingCore(top_k=3)
    index.add_batch(TEXTS, VECTORS)
    with pytest.raises(TypeError, match=refused("corpus", 1, value)):
        index.add_batch(["fresh text", value], VECTORS[:2])
    assert index.size == len(TEXTS) and index.n_shards == 1


@pytest.mark.parametrize("search, message", [
    (lambda i: i.search(["apple", None], 2), refused("query", 1, None, "query of a batch")),
    (lambda i: i.search_raw(["apple", 3], 2), refused("queries", 1, 3, "query of a batch")),
    (lambda i: i.search(b"apple", 2), "^query must be a str or a list of str, got bytes$"),
    (lambda i: i.search_raw(b"apple", 2), "^queries must be a str or a list of str, got bytes$"),
    (lambda i: i._query_tokens(["apple", None]), refused("queries", 1, None, "query of a batch")),
])
def test_bm25_queries_that_are_no_str_are_refused(search: Callable[[Any], Any], message: str) -> None:
    with pytest.raises(TypeError, match=message):
        search(built("bm25", False))


@pytest.mark.parametrize("gated", [False, True], ids=["bare", "gated"])
def test_a_text_array_is_a_list_of_texts_wherever_the_kind_takes_any_iterable(gated: bool) -> None:
    """The hybrid takes any iterable of texts, a 1-D array of str included, bare or
    gated alike; a kind that takes exactly a list refuses the array alike."""
    hybrid = built("hybrid", gated)
    hybrid.add(["n0", "n1"], np.array(["fresh text", "more text"]), VECTORS[:2])
    hybrid.update(["n0", "n1"], np.array(["kiwi text", "fig text"]), VECTORS[:2])
    assert hybrid.size == len(IDS) + 2
    bm25 = built("bm25", gated)
    with pytest.raises(TypeError, match=r"^Argument 'texts' has incorrect type \(expected list, got numpy\.ndarray\)$"):
        bm25.add(["n0", "n1"], np.array(["fresh text", "more text"]))


def test_a_third_batch_argument_is_refused_naming_parallel() -> None:
    index = _StreamingCore(top_k=3)
    index.add_batch(TEXTS, VECTORS)
    with pytest.raises(TypeError, match=r"^Argument 'parallel' is read as true or false, and a ndarray has no "
                                        r"truth value: The truth value of an array"):
        index.add_batch(["x", "y"], ["fresh text", "more text"], VECTORS[:2])
    assert index.size == len(TEXTS)
    # Any other value is taken by its truth, as a flag is.
    for flag in (True, 1, np.True_):
        index.add_batch(["fresh text", "more text"], VECTORS[:2], flag)
    assert index.size == len(TEXTS) + 6


def tuned_hybrid() -> _VorlexCore:
    index = _VorlexCore(top_k=3)
    index.fit(TEXTS, VECTORS)
    return index


def streaming() -> _StreamingCore:
    index = _StreamingCore(top_k=3)
    index.add_batch(TEXTS, VECTORS)
    return index


@pytest.mark.parametrize("search", [
    lambda: tuned_hybrid().search("apple", VECTORS[0], k=0),
    lambda: tuned_hybrid().search(["apple", "plum"], VECTORS[:2], k=0),
    lambda: streaming().search(["apple"], VECTORS[:1], k=0),
])
def test_a_result_count_of_zero_for_tuned_depths_is_refused_naming_k(search: Callable[[], Any]) -> None:
    with pytest.raises(ValueError, match=r"^k must be 1 or more .*got 0: .*k=None for the index's top_k$"):
        search()
