import json
import pickle

import numpy as np
import pytest

from nuvaro_engine import _persistence, _stopwords, _types


def test_records_are_immutable_and_keyword_built():
    hit = _types.SearchResult(rank=0, id="a", score=0.5)
    assert (hit.rank, hit.id, hit.score) == (0, "a", 0.5)
    with pytest.raises(AttributeError):
        hit.score = 1.0
    prediction = _types.PredictionResult(text_k=10, vector_k=5, top_k=3, expected_recall=None)
    with pytest.raises(AttributeError):
        prediction.top_k = 4


def test_parameters_hand_back_the_stored_arrays():
    boundaries = np.zeros((3, 256))
    medians = np.ones(3, dtype=np.float32)
    params = _types._Parameters(boundaries=boundaries, fit_values=medians)
    assert params.boundaries is boundaries and params.fit_values is medians


def test_write_config_round_trips_in_key_order(tmp_path):
    config = {"index_type": "nuvaro", "n": 3, "nested": {"b": [1, 2.5, None]}, "a": "é"}
    path = tmp_path / "config.json"
    _persistence.write_config(path, config)
    assert list(json.loads(path.read_text(encoding="utf-8"))) == list(config)
    assert _persistence.read_config(path) == config
    assert [p.name for p in tmp_path.iterdir()] == ["config.json"]


def test_write_config_failure_leaves_previous_file(tmp_path):
    path = tmp_path / "config.json"
    _persistence.write_config(path, {"index_type": "x"})
    with pytest.raises(TypeError):
        _persistence.write_config(path, {"bad": object()})
    assert _persistence.read_config(path) == {"index_type": "x"}
    assert [p.name for p in tmp_path.iterdir()] == ["config.json"]


def test_resolve_directory(tmp_path):
    assert _persistence.resolve_directory(str(tmp_path)) == tmp_path
    assert _persistence.resolve_directory("sub", str(tmp_path)) == tmp_path / "sub"
    assert _persistence.resolve_directory(None, str(tmp_path)) == tmp_path
    with pytest.raises(ValueError):
        _persistence.resolve_directory(None, None)


def test_reject_legacy_pickle_never_opens_the_file(tmp_path):
    evil = tmp_path / "ids.pkl"
    evil.write_bytes(pickle.dumps(["a"]))
    with pytest.raises(TypeError, match="ids.pkl"):
        _persistence.reject_legacy_pickle(str(tmp_path), "ids.pkl")


@pytest.mark.parametrize("language, expected_empty", [(None, True), ("", True), ("english", False),
                                                      ("English", False)])
def test_load_stopwords(language, expected_empty):
    words = _stopwords.load_stopwords(language)
    assert isinstance(words, list)
    assert (len(words) == 0) == expected_empty
    assert all(w == w.lower() for w in words)
    if not expected_empty:
        assert "the" in words


def test_unknown_stopword_language():
    with pytest.raises(ValueError, match="klingon"):
        _stopwords.load_stopwords("klingon")


def test_registry_reopens_a_saved_vector_index(tmp_path):
    from nuvaro_engine import NuvaroEngine
    from nuvaro_engine._registry import _ENGINE_REGISTRY, load_engine_from_directory
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore

    assert _ENGINE_REGISTRY["nuvaro"] is _NuvaroCore
    assert ("nuvaro", _NuvaroCore) in list(_ENGINE_REGISTRY.items())
    index = NuvaroEngine()
    index.add(["a", "b", "c"], np.eye(3, dtype=np.float32))
    index.save(str(tmp_path / "vec"))
    reopened = load_engine_from_directory(str(tmp_path / "vec"))
    assert isinstance(reopened, _NuvaroCore) and reopened.ids == ["a", "b", "c"]


def test_registry_refuses_unknown_type(tmp_path):
    from nuvaro_engine._registry import load_engine_from_directory
    _persistence.write_config(tmp_path / "config.json", {"index_type": "nope"})
    with pytest.raises(ValueError, match="nope"):
        load_engine_from_directory(str(tmp_path))


def test_registry_tells_the_two_lookup_indexes_apart(tmp_path, monkeypatch):
    from nuvaro_engine._registry import _ENGINE_REGISTRY, load_engine_from_directory
    from nuvaro_engine.indexes._keyword_index import _TextCore

    class Overlap:
        @classmethod
        def load(cls, directory):
            return cls, directory

    monkeypatch.setitem(_ENGINE_REGISTRY, "term_overlap", Overlap)
    # A reverse lookup of each class gives the name that loads it back.
    names = {cls: name for name, cls in _ENGINE_REGISTRY.items()}
    assert (names[_TextCore], names[Overlap]) == ("lookup", "term_overlap")
    keyword = _TextCore()
    keyword.add(["a"], ["dog"])
    keyword.save(str(tmp_path / "keyword"))
    assert type(load_engine_from_directory(str(tmp_path / "keyword"))) is _TextCore
    _persistence.write_config(tmp_path / "config.json",
                              {"index_type": "lookup", "n_docs": 0, "n_terms": 0, "stopwords": None})
    assert load_engine_from_directory(str(tmp_path)) == (Overlap, str(tmp_path))
