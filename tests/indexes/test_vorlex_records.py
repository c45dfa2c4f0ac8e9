"""The hybrid's result records from fused output of any form, and the raw search's
reach of an overriding or rebound `_retrieve_raw`."""

from __future__ import annotations

from typing import Any

import numpy as np
import pytest

from nuvaro_engine._types import SearchResult
from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

WORDS = ["apple", "banana", "cherry", "grape", "lemon", "mango", "olive", "peach"]


@pytest.fixture
def data() -> tuple[list[str], list[str], np.ndarray]:
    rng = np.random.default_rng(3)
    texts = [" ".join(rng.choice(WORDS, size=5)) for _ in range(30)]
    vectors = rng.normal(size=(30, 8)).astype(np.float32)
    return [f"d{i}" for i in range(30)], texts, vectors


def fixed_fusion(positions: Any, scores: Any) -> Any:
    def fusion(lists: list[Any], k: int) -> tuple[Any, Any]:
        return positions, scores

    return fusion


@pytest.mark.parametrize("positions, scores", [
    (np.array([4, 9, -1, 2]), np.array([0.5, 0.25, 0.0, 0.125])),
    # Float positions are taken by their integer conversion, float32 scores as floats.
    (np.array([4.7, 9.0, -1.0, 2.0]), np.array([0.5, 0.25, 0.0, 0.125], np.float32)),
    (np.array([4, 9, -1, 2], dtype=object), np.array([0.5, 0.25, 0.0, 0.125], dtype=object)),
])
def test_records_of_any_fusion_stop_at_the_first_negative_position(data, positions: Any, scores: Any) -> None:
    ids, texts, vectors = data
    idx = _VorlexCore(fusion=fixed_fusion(positions, scores), text_k=5, vector_k=5)
    idx.add(ids, texts, vectors)
    expected = [SearchResult(rank=0, id="d4", score=0.5), SearchResult(rank=1, id="d9", score=0.25)]
    single = idx.search(texts[0], vectors[0], k=4)
    assert single == expected and [type(hit.score) for hit in single] == [float, float]
    assert [type(hit.rank) for hit in single] == [int, int]
    assert idx.search(texts[:2], vectors[:2], k=4) == [expected, expected]


def test_records_of_a_position_past_the_ids_are_refused(data) -> None:
    ids, texts, vectors = data
    idx = _VorlexCore(fusion=fixed_fusion(np.array([3, 30]), np.ones(2)), text_k=5, vector_k=5)
    idx.add(ids, texts, vectors)
    with pytest.raises(IndexError):
        idx.search(texts[0], vectors[0], k=2)


def test_records_without_ids_name_positions(data) -> None:
    ids, texts, vectors = data
    idx = _VorlexCore(fusion=fixed_fusion(np.array([17, 0, -1]), np.ones(3)), text_k=5, vector_k=5)
    idx.fit(texts, vectors)  # no ids: each hit is named by its position
    assert [hit.id for hit in idx.search(texts[0], None, k=3)] == ["17", "0"]


RAW = (np.array([[4, 2]]), np.zeros((1, 2)), np.array([[2, -1]]), np.zeros((1, 2)))


class Subclass(_VorlexCore):
    pass


@pytest.mark.parametrize("cls", [_VorlexCore, Subclass])
def test_search_raw_fuses_what_a_rebound_retrieve_raw_answers(data, monkeypatch, cls: type) -> None:
    ids, texts, vectors = data
    idx = cls(text_k=5, vector_k=5)
    idx.add(ids, texts, vectors)
    native = idx._search_raw([texts[0]], vectors[:1], 3)
    calls: list[tuple[Any, ...]] = []

    def retrieve(self: Any, *args: Any) -> Any:
        calls.append(args)
        return RAW

    monkeypatch.setattr(cls, "_retrieve_raw", retrieve)
    fused_ids, _ = idx._search_raw([texts[0]], vectors[:1], 3)
    assert fused_ids.tolist() == [[2, 4, -1]] and len(calls) == 1
    monkeypatch.undo()
    assert np.array_equal(idx._search_raw([texts[0]], vectors[:1], 3)[0], native[0])
