"""What a caller meets on a first wrong step: each mistake gets an error that says what is
wrong and what to do, and nothing changes."""

from __future__ import annotations

import pickle
import pydoc
import re
import warnings
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from nuvaro_engine import NuvaroEngine, VorlexIndex
from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine.indexes._keyword_index import _TextCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._shard_flow import _StreamingCore
from nuvaro_engine.indexes._term_overlap import _HashMatchCore

IDS = ["fox", "dog", "chase", "bread"]
TEXTS = ["The quick brown fox jumps", "A lazy dog sleeps all day", "Quick dogs chase the foxes",
         "Fresh brown bread with butter"]
VECTORS = np.random.default_rng(5).normal(size=(4, 8)).astype(np.float32)


def build(kind: str) -> Any:
    if kind == "vector":
        index: Any = NuvaroEngine()
        index.add(IDS, VECTORS)
    elif kind == "bm25":
        index = _RelevanceCore()
        index.add(IDS, TEXTS)
    elif kind == "keyword":
        index = _TextCore()
        index.add(IDS, TEXTS)
    elif kind == "overlap":
        index = _HashMatchCore()
        index.add(IDS, TEXTS)
    elif kind == "hybrid":
        index = VorlexIndex()
        index.add(IDS, TEXTS, VECTORS)
    elif kind == "streaming":
        index = _StreamingCore()
        index.add_batch(TEXTS, VECTORS)
    else:
        index = GatedIndex(VorlexIndex())
        index.add(IDS, TEXTS, VECTORS)
    return index


CLASSES = {"vector": NuvaroEngine, "bm25": _RelevanceCore, "keyword": _TextCore, "overlap": _HashMatchCore,
           "hybrid": VorlexIndex, "streaming": _StreamingCore, "gated": GatedIndex}


@pytest.fixture(scope="module")
def saved(tmp_path_factory: pytest.TempPathFactory) -> dict[str, str]:
    root = tmp_path_factory.mktemp("saved")
    paths = {}
    for kind in CLASSES:
        paths[kind] = str(root / kind)
        build(kind).save(paths[kind])
    return paths


# (class asked to load, directory it is given, what the message must name)
FOREIGN_LOADS = [
    ("bm25", "hybrid", ["a hybrid index", "'vorlex'", "nuvaro_engine.VorlexIndex.load", "_RelevanceCore.load"]),
    ("vector", "bm25", ["a BM25 index", "_scored_text._RelevanceCore.load"]),
    ("hybrid", "vector", ["a vector index", "nuvaro_engine.NuvaroEngine.load"]),
    ("streaming", "hybrid", ["a hybrid index", "VorlexIndex.load"]),
    ("streaming", "bm25", ["a BM25 index"]),
    ("hybrid", "overlap", ["a term-overlap index", "'lookup'", "_HashMatchCore.load"]),
    ("overlap", "bm25", ["a BM25 index"]),
    ("overlap", "streaming", ["a streaming index", "_StreamingCore.load"]),
    ("gated", "keyword", ["a keyword index", "_TextCore.load"]),
]


@pytest.mark.parametrize("loader, held, named", FOREIGN_LOADS, ids=[f"{a}-loads-{b}" for a, b, _ in FOREIGN_LOADS])
def test_loading_another_index_type_names_it_and_its_class(saved: dict[str, str], loader: str, held: str,
                                                            named: list[str]) -> None:
    with pytest.raises(ValueError, match="load_engine_from_directory") as caught:
        CLASSES[loader].load(saved[held])
    for text in named:
        assert text in str(caught.value)
    assert caught.value.__cause__ is not None  # the load's own error stays attached


def test_a_load_failing_in_its_own_directory_keeps_its_own_error(saved: dict[str, str], tmp_path: Path) -> None:
    # config.json names the loader's own type: the failure is not a type mix-up.
    broken = tmp_path / "bm25"
    broken.mkdir()
    (broken / "config.json").write_text('{"index_type": "relevance"}')
    with pytest.raises(FileNotFoundError):
        _RelevanceCore.load(str(broken))


@pytest.mark.parametrize("kind", ["vector", "bm25", "keyword", "overlap", "hybrid", "streaming"])
def test_candidates_given_as_ids_are_refused_as_positions(kind: str) -> None:
    index = build(kind)
    query: dict[str, Any] = {
        "vector": {"query": VECTORS[0]}, "bm25": {"query": "fox"}, "keyword": {"query": "fox"},
        "overlap": {"query": "fox"}, "hybrid": {"query_text": "fox", "query_vector": VECTORS[0]},
        "streaming": {"query_text": "fox", "query_vector": VECTORS[0]}}[kind]
    for candidates in (["dog"], np.array(["fox", "dog"])):
        with pytest.raises(TypeError, match=r"candidates are row positions .*not ids: got '(dog|fox)'"):
            index.search(**query, k=1, candidates=candidates)
    index.search(**query, k=1, candidates=[1])  # positions still work


@pytest.mark.parametrize("query", [None, 7])
def test_bm25_query_of_the_wrong_type_says_what_a_query_is(query: Any) -> None:
    with pytest.raises(TypeError, match=f"query must be a str or a list of str, got {type(query).__name__}"):
        build("bm25").search(query, k=1)


@pytest.mark.parametrize("texts", [["the a", "of x"], ["", "I"]], ids=["stop words and one letter", "empty"])
def test_bm25_texts_without_an_indexable_word_are_refused_without_warnings(texts: list[str]) -> None:
    index = build("bm25")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="no document has an indexable word"):
            _RelevanceCore().fit(texts)
        with pytest.raises(ValueError, match="no document has an indexable word"):
            index.update(IDS[:2] + IDS[2:], texts + texts)
    assert index.search("fox", k=1)[0].id == "fox"  # the failed change left the index as it was


def test_streaming_search_without_a_vector_says_both_are_needed() -> None:
    with pytest.raises(ValueError, match="text and vector together: give query_vector"):
        build("streaming").search("fox", None, k=1)


def test_streaming_batch_of_another_width_names_the_dimensions() -> None:
    index = build("streaming")
    wider = np.ones((2, 9), dtype=np.float32)
    with pytest.raises(ValueError, match="dimension 9, but this index holds vectors of dimension 8"):
        index.add_batch(["brown foxes", "lazy dogs"], wider)
    assert index.n_shards == 1 and index.size == 4


def test_hybrid_search_without_text_or_vector_is_refused() -> None:
    with pytest.raises(ValueError, match="search needs a query: give query_text, query_vector or both"):
        build("hybrid").search(k=2)


def test_pickling_is_refused_without_cython_names_in_help() -> None:
    index = build("hybrid")
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        pickle.dumps(index)
    text = pydoc.render_doc(VorlexIndex)
    assert "__reduce_cython__" not in text and "__setstate_cython__" not in text


SEARCH_ARGUMENTS: dict[str, dict[str, Any]] = {
    "vector": {"query": VECTORS[0]}, "bm25": {"query": "fox"}, "keyword": {"query": "fox"},
    "overlap": {"query": "fox"}, "hybrid": {"query_text": "fox", "query_vector": VECTORS[0]},
    "streaming": {"query_text": ["fox"], "query_vector": VECTORS[:1]},
    "gated": {"query_text": "fox", "query_vector": VECTORS[0]},
}


@pytest.mark.parametrize("kind", list(CLASSES))
def test_a_k_that_is_no_integer_is_named(kind: str) -> None:
    with pytest.raises(TypeError, match=r"^an integer is required: k is a str$"):
        build(kind).search(**SEARCH_ARGUMENTS[kind], k="10")


@pytest.mark.parametrize("kind", list(CLASSES))
def test_saving_onto_a_file_says_an_index_is_a_directory(kind: str, tmp_path: Path) -> None:
    file = tmp_path / "index"
    file.write_text("kept")
    for target in (file, file / "below"):
        with pytest.raises(NotADirectoryError, match=r"^\[Errno 20\] Not a directory: an index is saved as a "
                                                      r"directory, and this path names a file"):
            build(kind).save(str(target))
    assert file.read_text() == "kept"


# Each kind that takes texts: a maker of an index holding IDS, and its writes whose texts
# are given as `texts` (three ids, so that a text of three characters matches in count).
TEXT_KINDS = {
    "bm25": lambda: _RelevanceCore(),
    "keyword": lambda: _TextCore(),
    "overlap": lambda: _HashMatchCore(),
    "hybrid (keyword)": lambda: VorlexIndex(text_index=_TextCore()),
    "hybrid (term-overlap)": lambda: VorlexIndex(text_index=_HashMatchCore()),
    "hybrid (bm25)": lambda: VorlexIndex(),
}
THREE = IDS[:3]


def text_writes(kind: str) -> dict[str, Any]:
    if kind.startswith("hybrid"):
        return {"add": lambda index, texts: index.add(["x1", "x2", "x3"], texts, VECTORS[:3]),
                "update": lambda index, texts: index.update(THREE, texts, VECTORS[:3]),
                "update texts only": lambda index, texts: index.update(THREE, texts)}
    return {"add": lambda index, texts: index.add(["x1", "x2", "x3"], texts),
            "update": lambda index, texts: index.update(THREE, texts)}


TEXT_CASES = [(kind, gated, write, one) for kind in TEXT_KINDS for gated in (False, True)
              for write in text_writes(kind) for one in ("dog", b"dog")]


@pytest.mark.parametrize(("kind", "gated", "write", "one"), TEXT_CASES,
                         ids=[f"{kind}-{'gated' if gated else 'bare'}-{write}-{type(one).__name__}"
                              for kind, gated, write, one in TEXT_CASES])
def test_texts_given_as_one_string_are_refused_before_anything_changes(kind: str, gated: bool, write: str,
                                                                        one: str | bytes) -> None:
    index: Any = TEXT_KINDS[kind]()
    if gated:
        index = GatedIndex(index)
    index.add(IDS, TEXTS, VECTORS) if kind.startswith("hybrid") else index.add(IDS, TEXTS)
    # Read as a list, "dog" would be three documents "d", "o" and "g".
    with pytest.raises(TypeError, match=rf"^texts is one {type(one).__name__}, which would be read as its "
                                        r"characters, one document each: pass a list with one text per id$"):
        text_writes(kind)[write](index, one)
    assert index.size == len(IDS)
    assert [hit.id for hit in index.search(*(("lazy dog", VECTORS[1]) if kind.startswith("hybrid") else
                                             ("lazy dog",)), k=1)] == ["dog"]


@pytest.mark.parametrize("gated", [False, True])
@pytest.mark.parametrize("one", ["dog", b"dog"])
def test_a_streaming_batch_given_as_one_string_is_refused(gated: bool, one: str | bytes) -> None:
    index: Any = GatedIndex(_StreamingCore()) if gated else _StreamingCore()
    add = (lambda corpus: index.add(["x1", "x2", "x3"], corpus, VECTORS[:3])) if gated else \
        (lambda corpus: index.add_batch(corpus, VECTORS[:3]))
    with pytest.raises(TypeError, match=rf"^corpus is one {type(one).__name__}, which would be read as its "
                                        r"characters, one document each: pass a list with one text per id$"):
        add(one)
    assert index.size == 0


QUERY_BATCH_KINDS = {**{kind: make for kind, make in TEXT_KINDS.items() if kind.startswith("hybrid")},
                     "streaming": lambda: _StreamingCore()}


@pytest.mark.parametrize("gated", [False, True], ids=["bare", "gated"])
@pytest.mark.parametrize("kind", list(QUERY_BATCH_KINDS))
@pytest.mark.parametrize(("queries", "shown"), [(["fox", None], "NoneType (query_text[1])"),
                                                ([None, "fox"], "NoneType (query_text[0])"),
                                                (["fox", 3], "int (query_text[1])")])
def test_a_query_of_a_batch_that_is_no_text_is_named_by_its_position(kind: str, gated: bool, queries: list,
                                                                     shown: str) -> None:
    index: Any = QUERY_BATCH_KINDS[kind]()
    if gated:
        index = GatedIndex(index)
    if kind == "streaming" and not gated:
        index.add_batch(TEXTS, VECTORS)
    else:
        index.add(IDS, TEXTS, VECTORS)
    with pytest.raises(TypeError, match=rf"^Expected str, got {re.escape(shown)}: each query of a batch is one "
                                        r"text$"):
        index.search(queries, VECTORS[:2], k=2)


def test_ids_that_are_not_str_are_named_by_the_gated_index() -> None:
    gated = GatedIndex(_TextCore())
    with pytest.raises(TypeError, match=r"^Expected str, got int \(document id 7 in ids\); document ids are str\.$"):
        gated.add([7], ["seven"])
    assert gated.size == 0

