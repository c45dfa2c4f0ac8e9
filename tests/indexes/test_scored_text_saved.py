"""The BM25 text index's saved directory: save, load and what a damaged one gives."""

import json
import re

import bm25s
import numpy as np
import pytest

from nuvaro_engine import _registry
from nuvaro_engine.indexes import _scored_text
from nuvaro_engine.indexes._scored_text import _RelevanceCore

from saved_edits import rewrite_array

DOCS = [
    "the cat sat on the mat",
    "dogs chase the cat around the yard",
    "a quick brown fox jumps over the fence",
    "the lazy dog sleeps all day",
]
QUERIES = ["cat", "lazy dog", "fox fence", "the"]


@pytest.fixture
def index():
    idx = _RelevanceCore("robertson", 1.2, 0.6)
    idx.add(["a", "b", "c", "d"], list(DOCS))
    return idx


@pytest.fixture
def saved(index, tmp_path):
    """The directory of `index`, saved."""
    directory = tmp_path / "saved"
    index.save(str(directory))
    return directory


def corpus_of(directory):
    return json.loads((directory / "corpus.json").read_text())


def rewrite_json(path, change):
    data = json.loads(path.read_text())
    change(data)
    path.write_text(json.dumps(data))


def test_round_trip_gives_the_same_index(index, saved, tmp_path):
    loaded = _RelevanceCore.load(str(saved))
    assert (loaded.ids, loaded.size, loaded.is_trained) == (index.ids, 4, True)
    assert [loaded.search_raw(QUERIES, 3)[i].tolist() for i in (0, 1)] == [
        index.search_raw(QUERIES, 3)[i].tolist() for i in (0, 1)]
    assert loaded.search(QUERIES, 4, candidates=[1, 3]) == index.search(QUERIES, 4, candidates=[1, 3])
    loaded.save(str(tmp_path / "again"))
    for name in ("relevance_meta.json", "corpus.json", "config.json"):
        assert (tmp_path / "again" / name).read_text() == (saved / name).read_text()


def test_saved_files(saved):
    assert sorted(p.name for p in saved.iterdir()) == ["config.json", "corpus.json", "relevance_meta.json",
                                                       "relevance_model"]
    assert (saved / "corpus.json").read_text() == json.dumps({"ids": ["a", "b", "c", "d"], "texts": DOCS})
    assert json.loads((saved / "config.json").read_text()) == {"index_type": "relevance"}
    meta = json.loads((saved / "relevance_meta.json").read_text())
    assert meta == {"index_type": "relevance", "method": "robertson", "k1": 1.2, "b": 0.6, "stopwords": "english",
                    "stemmer": "english"}
    assert (saved / "relevance_model" / "params.index.json").exists()


def test_text_outside_ascii_comes_back_unchanged(tmp_path):
    idx = _RelevanceCore()
    idx.add(["café", "東京", "\U0001f600"], ["crème brûlée recipe", "東京 タワー", "emoji only \U0001f600"])
    idx.save(str(tmp_path / "s"))
    assert (tmp_path / "s" / "corpus.json").read_text().isascii()
    loaded = _RelevanceCore.load(str(tmp_path / "s"))
    assert loaded.ids == ["café", "東京", "\U0001f600"]
    assert loaded.search("crème", 1) == idx.search("crème", 1)


@pytest.mark.parametrize("change, settings", [
    (lambda m: m.pop("method"), ("robertson", 1.2, 0.6)),  # loads as the robertson default
    (lambda m: m.update(method="atire"), ("atire", 1.2, 0.6)),
    (lambda m: (m.pop("k1"), m.pop("b")), ("robertson", 1.5, 0.75)),
    (lambda m: m.update(k1=2, b="0.5"), ("robertson", 2.0, 0.5)),
])
def test_missing_settings_take_the_load_defaults(saved, tmp_path, change, settings):
    rewrite_json(saved / "relevance_meta.json", change)
    _RelevanceCore.load(str(saved)).save(str(tmp_path / "resaved"))
    meta = json.loads((tmp_path / "resaved" / "relevance_meta.json").read_text())
    assert (meta["method"], meta["k1"], meta["b"]) == settings
    assert type(meta["k1"]) is float and type(meta["b"]) is float


@pytest.mark.parametrize("config", [None, '{"index_type": "nuvaro"}'])
def test_config_json_is_not_read_back(saved, config):
    if config is None:
        (saved / "config.json").unlink()
    else:
        (saved / "config.json").write_text(config)
    assert _RelevanceCore.load(str(saved)).size == 4


def test_load_without_corpus_json_gives_an_empty_id_list(saved):
    (saved / "corpus.json").unlink()
    loaded = _RelevanceCore.load(str(saved))
    assert (loaded.size, loaded.ids, loaded.is_trained) == (0, [], True)
    with pytest.raises(ValueError, match=r"^k \(1\) exceeds the number of indexed documents \(0\)$"):
        loaded.search("cat", 1)
    loaded.add(["z"], ["a zebra"])
    assert loaded.search("zebra", 1)[0].id == "z"


@pytest.mark.parametrize("files, rejected", [
    (["corpus.pkl", "ids.pkl"], "corpus.pkl"),
    (["ids.pkl"], "ids.pkl"),
])
def test_legacy_pickles_go_to_the_refusal_only_without_corpus_json(saved, monkeypatch, files, rejected):
    for name in files:
        (saved / name).write_bytes(b"never unpickled")
    assert _RelevanceCore.load(str(saved)).size == 4  # corpus.json wins
    (saved / "corpus.json").unlink()
    with pytest.raises(TypeError, match=f"Refusing to load legacy pickle file '{re.escape(rejected)}'"):
        _RelevanceCore.load(str(saved))
    calls = []
    monkeypatch.setattr(_scored_text, "reject_legacy_pickle", lambda *args: calls.append(args))
    assert _RelevanceCore.load(str(saved)).size == 0
    assert calls == [(str(saved), rejected)]


@pytest.mark.parametrize("corpus", [
    "[1, 2]",
    '{"ids": ["a", "b", "c", "d"]}',
    '{"ids": "abcd", "texts": "abcd"}',
    '{"ids": ["a", "b"], "texts": ["x", "y", "z"]}',
    '{"ids": ["a", "b"], "texts": ["x", "y"]}',
])
def test_a_corpus_json_that_does_not_fit_the_model_is_refused(saved, corpus):
    (saved / "corpus.json").write_text(corpus)
    with pytest.raises(ValueError, match=re.escape(f"Corrupted index at '{saved}': corpus.json")):
        _RelevanceCore.load(str(saved))


def rewrite_model_json(name, change):
    return lambda model: rewrite_json(model / name, change)


# Each would be read out of bounds (or rank truncated scores) inside bm25s's compiled
# retrieval at the first search.
@pytest.mark.parametrize("damage, detail", [
    (rewrite_array("indices.csc.index.npy", lambda a: a[:0]), "indptr.csc.index.npy ends at"),
    (rewrite_array("indices.csc.index.npy", lambda a: a + 4), "indices.csc.index.npy holds document"),
    (rewrite_array("indices.csc.index.npy", lambda a: a.astype(np.float64)), "indices.csc.index.npy must hold integers"),
    (rewrite_array("indptr.csc.index.npy", lambda a: a + 1), "indptr.csc.index.npy must start at 0"),
    (rewrite_array("indptr.csc.index.npy", lambda a: np.append(a, a[-1] + 50)), "indptr.csc.index.npy ends at"),
    (rewrite_array("indptr.csc.index.npy", lambda a: a[::-1].copy()), "indptr.csc.index.npy must start at 0"),
    (rewrite_array("indptr.csc.index.npy", lambda a: np.r_[0, a[-1], a[1:]]), "decreases at term 1"),
    (rewrite_array("indptr.csc.index.npy", lambda a: a.reshape(1, -1)), "one-dimensional"),
    (rewrite_array("data.csc.index.npy", lambda a: a.astype(np.int32)), "float scores of the model's dtype"),
    (rewrite_array("data.csc.index.npy", lambda a: np.where(a == a.max(), np.nan, a).astype(a.dtype)),
     "not finite"),
    (rewrite_array("data.csc.index.npy", lambda a: a[1:]), "of one length"),
    (rewrite_model_json("vocab.index.json", lambda v: v.update(cat=10**6)), "term id outside"),
    (rewrite_model_json("vocab.index.json", lambda v: v.update(cat=-1)), "term id outside"),
    (rewrite_model_json("params.index.json", lambda p: p.update(num_docs=-1)), "num_docs"),
    (rewrite_model_json("params.index.json", lambda p: p.update(num_docs=2)), "indices.csc.index.npy holds document"),
    (rewrite_model_json("params.index.json", lambda p: p.update(int_dtype="float32")), "int_dtype"),
])
def test_a_damaged_model_is_refused_on_load(saved, damage, detail):
    (saved / "corpus.json").unlink()  # the model alone must be sound, whatever corpus.json says
    damage(saved / "relevance_model")
    with pytest.raises(ValueError, match=re.escape(f"Corrupted index at '{saved}': relevance_model/") + ".*"
                       + re.escape(detail)):
        _RelevanceCore.load(str(saved))


def test_an_empty_corpus_json_loads_as_no_ids(saved):
    (saved / "corpus.json").write_text("{}")
    assert _RelevanceCore.load(str(saved)).ids == []


def test_directory_must_be_a_str(index, saved, tmp_path):
    message = "Argument 'directory' has incorrect type (expected str, got PosixPath)"
    with pytest.raises(TypeError, match=re.escape(message)):
        index.save(tmp_path / "p")
    with pytest.raises(TypeError, match=re.escape(message)):
        _RelevanceCore.load(saved)
    assert not (tmp_path / "p").exists()
    index.save(None, base_dir=str(tmp_path / "base"))
    assert _RelevanceCore.load(None, base_dir=str(tmp_path / "base")).ids == index.ids


def test_save_creates_parents_and_replaces_only_its_own_files(index, tmp_path):
    target = tmp_path / "deep" / "er" / "saved"
    index.save(str(target))
    (target / "notes.txt").write_text("kept")
    index.delete(["a"])
    index.save(str(target))
    assert corpus_of(target)["ids"] == ["b", "c", "d"]
    assert (target / "notes.txt").read_text() == "kept"


def test_an_index_without_ids_drops_an_old_corpus_json(saved, tmp_path):
    # An index with no ids: its model saved without corpus.json and loaded back.
    bare = tmp_path / "bare"
    _RelevanceCore.load(str(saved)).save(str(bare))
    (bare / "corpus.json").unlink()
    empty = _RelevanceCore.load(str(bare))
    assert empty.ids == []
    (saved / "corpus.pkl").write_bytes(b"stale")
    empty.save(str(saved))
    # Either file left behind would pair the old ids with this model, or refuse the load.
    assert not (saved / "corpus.json").exists() and not (saved / "corpus.pkl").exists()
    assert _RelevanceCore.load(str(saved)).size == 0


def test_a_failed_save_leaves_the_previous_one(index, saved, monkeypatch):
    before = {p.name: p.read_bytes() for p in saved.iterdir() if p.is_file()}
    index.add(["e"], ["a new document about zebras"])

    def broken(path, config):
        raise OSError("disk full")

    monkeypatch.setattr(_scored_text, "write_config", broken)
    with pytest.raises(OSError, match="disk full"):
        index.save(str(saved))
    monkeypatch.undo()

    class Unencodable:
        def __getattr__(self, name):
            return getattr(json, name)

        def dumps(self, *args, **kwargs):
            raise TypeError("Object of type object is not JSON serializable")

    monkeypatch.setattr(_scored_text, "json", Unencodable())
    with pytest.raises(TypeError, match="not JSON serializable"):
        index.save(str(saved))
    monkeypatch.undo()
    assert {p.name: p.read_bytes() for p in saved.iterdir() if p.is_file()} == before
    assert sorted(p.name for p in saved.parent.iterdir()) == ["saved"]
    assert _RelevanceCore.load(str(saved)).size == 4


def test_an_unfitted_index_fails_in_the_model_save(tmp_path):
    with pytest.raises(AttributeError, match="scores"):
        _RelevanceCore().save(str(tmp_path / "new"))
    assert not (tmp_path / "new").exists()


def test_load_builds_the_class_it_is_called_on(saved):
    class Custom(_RelevanceCore):
        pass

    loaded = Custom.load(str(saved))
    assert type(loaded) is Custom and loaded.ids == ["a", "b", "c", "d"]
    assert type(_registry.load_engine_from_directory(str(saved))) is _RelevanceCore


def test_models_share_one_compiled_builder(monkeypatch, saved):
    # bm25s versions that compile per model make fresh Numba dispatchers for each one.
    made = []

    class CompilingBM25(bm25s.BM25):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.compile(activate_numba=True)
            made.append(self)

    monkeypatch.setattr(_scored_text, "BM25", CompilingBM25)
    first, second = _RelevanceCore(), _RelevanceCore()
    first.fit(DOCS)
    second.fit(DOCS[:2])
    _RelevanceCore.load(str(saved))
    assert len(made) == 4
    assert len({id(model._np_csc) for model in made}) == 1
    assert first.search("cat", 1)[0].id == "0"
