"""The registry (`nuvaro_engine._registry`): reopening a saved index of any type imports
that type's module alone and gives back the class users make that index with."""

import json
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from nuvaro_engine import NuvaroEngine, VorlexIndex, _persistence
from nuvaro_engine._gated_index import GatedIndex
from nuvaro_engine._registry import _ENGINE_REGISTRY, _LazyRegistry, load_engine_from_directory
from nuvaro_engine.indexes._keyword_index import _TextCore
from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine.indexes._shard_flow import _StreamingCore
from nuvaro_engine.indexes._term_overlap import _HashMatchCore

DIM = 8
TEXTS = [f"doc {i} apple banana {'cherry' if i % 2 else 'grape'} word{i}" for i in range(24)]
VECTORS = np.random.default_rng(5).standard_normal((len(TEXTS), DIM)).astype(np.float32)
IDS = [f"id-{i}" for i in range(len(TEXTS))]

# Saved type -> the class a reopened index has: the public class where there is one.
# Each index is made from its core class, so the public class comes from the load.
REOPENED_AS = {
    "nuvaro": (_NuvaroCore, (VECTORS,), NuvaroEngine),
    "vorlex": (VorlexIndex, (TEXTS, VECTORS), VorlexIndex),
    "relevance": (_RelevanceCore, (TEXTS,), _RelevanceCore),
    "lookup": (_TextCore, (TEXTS,), _TextCore),
    "term_overlap": (_HashMatchCore, (TEXTS,), _HashMatchCore),
    "streaming_hybrid": (_StreamingCore, (TEXTS, VECTORS), _StreamingCore),
}

INDEX_MODULES = {f"nuvaro_engine.indexes.{name}" for name in
                 ("_nuvaro_impl", "_scored_text", "_vorlex_impl", "_shard_flow", "_keyword_index", "_term_overlap")}


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """Each kind of index saved twice: alone under `<kind>` and as the inner index of a
    gated index under `gated-<kind>`."""
    root = tmp_path_factory.mktemp("saved")
    for kind, (cls, data, _) in REOPENED_AS.items():
        gated = GatedIndex(cls())
        gated.add(IDS, *data)
        gated.inner.save(str(root / kind))
        gated.save(str(root / f"gated-{kind}"))
    return root


@pytest.mark.parametrize("kind", REOPENED_AS)
def test_every_kind_reopens_as_the_class_users_make_it_with(saved, kind):
    expected = REOPENED_AS[kind][2]
    assert _ENGINE_REGISTRY[kind] is expected
    assert type(load_engine_from_directory(str(saved / kind))) is expected
    gated = load_engine_from_directory(str(saved / f"gated-{kind}"))
    assert type(gated) is GatedIndex and type(gated.inner) is expected
    assert type(GatedIndex.load(str(saved / f"gated-{kind}")).inner) is expected


CHILD = textwrap.dedent("""
    import json, sys
    from nuvaro_engine._registry import load_engine_from_directory
    index = load_engine_from_directory(sys.argv[1])
    modules = sorted(sys.modules)
    from nuvaro_engine import NuvaroEngine
    inner = getattr(index, "inner", index)
    print(json.dumps({"public": isinstance(inner, NuvaroEngine), "class": type(inner).__name__, "modules": modules}))
""")


# Saved directory -> the index modules its load may import.
@pytest.mark.parametrize("directory, allowed", [
    ("nuvaro", {"_nuvaro_impl"}),
    ("gated-nuvaro", {"_nuvaro_impl"}),
    ("lookup", {"_keyword_index"}),
    ("term_overlap", {"_term_overlap"}),
])
def test_a_load_in_a_fresh_process_imports_only_the_saved_kind(saved, directory, allowed):
    done = subprocess.run([sys.executable, "-c", CHILD, str(saved / directory)], capture_output=True, text=True,
                          timeout=120, check=True)
    report = json.loads(done.stdout)
    loaded = set(report["modules"])
    forbidden = {"numba", "bm25s", "llvmlite"} | INDEX_MODULES - {f"nuvaro_engine.indexes.{m}" for m in allowed}
    assert loaded & forbidden == set()
    assert report["public"] == ("_nuvaro_impl" in allowed)
    assert report["class"] == REOPENED_AS[directory.removeprefix("gated-")][2].__name__


def test_a_hybrids_sides_reopen_and_search_as_saved(saved):
    hybrid = load_engine_from_directory(str(saved / "vorlex"))
    assert type(hybrid.text_index) is _RelevanceCore and type(hybrid.vector_index) is NuvaroEngine
    original = GatedIndex.load(str(saved / "gated-vorlex")).inner
    assert hybrid.search(TEXTS[:3], VECTORS[:3], k=4) == original.search(TEXTS[:3], VECTORS[:3], k=4)
    assert list(hybrid.vector_index.ids) == IDS


@pytest.mark.parametrize("text_cls, vector_cls, names", [
    (None, None, ("relevance", "nuvaro")),
    (_RelevanceCore, NuvaroEngine, ("relevance", "nuvaro")),
    (_HashMatchCore, _NuvaroCore, ("term_overlap", "nuvaro")),
])
def test_a_streaming_index_saves_its_part_classes_under_names_that_load_them_back(tmp_path, text_cls, vector_cls,
                                                                                   names):
    streaming = _StreamingCore(text_index_cls=text_cls, vector_index_cls=vector_cls)
    streaming.add_batch(TEXTS, VECTORS)
    query = (TEXTS[:2], VECTORS[:2])
    # Saved, reopened (its parts now the registry's classes) and saved again: the names hold.
    for directory in ("first", "second"):
        streaming.save(str(tmp_path / directory))
        config = json.loads((tmp_path / directory / "config.json").read_text())
        assert (config["text_index_type"], config["vector_index_type"]) == names
        reopened = _StreamingCore.load(str(tmp_path / directory))
        np.testing.assert_array_equal(reopened.search(*query, k=3)[0], streaming.search(*query, k=3)[0])
        streaming = reopened
    streaming.add_batch(TEXTS[:2], VECTORS[:2])  # a new shard, of the reopened part classes
    assert streaming.n_shards == 2


LOADS = {"registry": load_engine_from_directory, "gated": GatedIndex.load,
         **{kind: reopened.load for kind, (_, _, reopened) in REOPENED_AS.items()}}


@pytest.mark.parametrize("place, reason", [
    ("never-saved", "the directory does not exist."),
    ("", "it holds no config.json, which every save writes."),
], ids=["missing", "empty"])
@pytest.mark.parametrize("load", LOADS.values(), ids=LOADS)
def test_a_load_where_no_index_was_saved_says_so(tmp_path, load, place, reason):
    directory = str(tmp_path / place) if place else str(tmp_path)
    with pytest.raises(FileNotFoundError) as raised:
        load(directory)
    assert str(raised.value) == f"No saved index at {directory!r}: {reason}"


@pytest.mark.parametrize("kind, damage, error, message", [
    ("relevance", lambda path: (path / "relevance_meta.json").unlink(), FileNotFoundError, "relevance_meta.json'$"),
    ("lookup", lambda path: (path / "config.json").write_text("{"), ValueError, "Expecting property name"),
], ids=["lost-file", "corrupt-config"])
def test_a_damaged_save_keeps_its_own_error(saved, tmp_path, kind, damage, error, message):
    copy = tmp_path / kind
    shutil.copytree(saved / kind, copy)
    damage(copy)
    for load in (REOPENED_AS[kind][2].load, load_engine_from_directory):
        with pytest.raises(error, match=message) as raised:
            load(str(copy))
        assert "No saved index" not in str(raised.value)


def test_registry_refuses_unknown_type(tmp_path):
    _persistence.write_config(tmp_path / "config.json", {"index_type": "nope"})
    with pytest.raises(ValueError, match="nope"):
        load_engine_from_directory(str(tmp_path))


def test_registry_tells_the_two_lookup_indexes_apart(tmp_path, monkeypatch):
    class Overlap:
        @classmethod
        def load(cls, directory):
            return cls, directory

    monkeypatch.setitem(_ENGINE_REGISTRY, "term_overlap", Overlap)
    # A reverse lookup of each class gives the name that loads it back.
    names = {cls: name for name, cls in _ENGINE_REGISTRY.items()}
    assert (names[_TextCore], names[Overlap], names[NuvaroEngine]) == ("lookup", "term_overlap", "nuvaro")
    keyword = _TextCore()
    keyword.add(["a"], ["dog"])
    keyword.save(str(tmp_path / "keyword"))
    assert type(load_engine_from_directory(str(tmp_path / "keyword"))) is _TextCore
    _persistence.write_config(tmp_path / "config.json",
                              {"index_type": "lookup", "n_docs": 0, "n_terms": 0, "stopwords": None})
    assert load_engine_from_directory(str(tmp_path)) == (Overlap, str(tmp_path))


def test_a_lazy_registry_imports_on_read_skips_unbuilt_modules_and_keeps_hand_made_entries():
    registry = _LazyRegistry({"json": ("json", "JSONDecoder"), "ghost": ("nuvaro_engine.not_built", "Ghost"),
                              "mine": ("json", "JSONEncoder")})
    registry["mine"] = int  # set by hand before any read: never replaced by the import
    assert dict.__len__(registry) == 1
    assert registry["json"] is json.JSONDecoder and registry.get("ghost", "none") == "none"
    assert "ghost" not in registry and dict(registry.items()) == {"mine": int, "json": json.JSONDecoder}
    del registry["json"]  # removed by hand: never filled in again
    assert "json" not in registry and list(registry) == ["mine"] and len(registry) == 1
