"""Index-type names and the loader that reopens any saved index directory."""

from __future__ import annotations

import importlib
from pathlib import Path
from typing import Any

from nuvaro_engine._persistence import read_config, resolve_directory

# Index type -> (module, class): the class that reopens a saved index of that type, the
# public one where there is one, so that a reopened index is of the class users make it
# with. Each class has one name, so the streaming index's reverse lookup (class -> name,
# as it saves its part classes) gives a name that loads the same class back; a core class
# it does not find falls back to its side's default name ("nuvaro" for `_NuvaroCore`).
# Classes are imported on first read, so that index modules may import this module without
# an import cycle.
_KNOWN_ENGINES = {
    "nuvaro": ("nuvaro_engine._engines", "NuvaroEngine"),
    "relevance": ("nuvaro_engine.indexes._scored_text", "_RelevanceCore"),
    "vorlex": ("nuvaro_engine._vorlex_engine", "VorlexIndex"),
    "streaming_hybrid": ("nuvaro_engine.indexes._shard_flow", "_StreamingCore"),
    "lookup": ("nuvaro_engine.indexes._keyword_index", "_TextCore"),
    "term_overlap": ("nuvaro_engine.indexes._term_overlap", "_HashMatchCore"),
    "filtered": ("nuvaro_engine._gated_index", "GatedIndex"),
}

# The keyword and term-overlap indexes both save "index_type": "lookup"; only the
# keyword index writes a "stemmer" key, so a "lookup" directory without one holds a
# term-overlap index.
_LOOKUP_WITHOUT_STEMMER = "term_overlap"

# Index type -> what to call it and the class that opens it, by the name a user imports.
_OPENED_BY = {
    "nuvaro": ("a vector index", "nuvaro_engine.NuvaroEngine"),
    "relevance": ("a BM25 index", "nuvaro_engine.indexes._scored_text._RelevanceCore"),
    "vorlex": ("a hybrid index", "nuvaro_engine.VorlexIndex"),
    "streaming_hybrid": ("a streaming index", "nuvaro_engine.indexes._shard_flow._StreamingCore"),
    "lookup": ("a keyword index", "nuvaro_engine.indexes._keyword_index._TextCore"),
    "term_overlap": ("a term-overlap index", "nuvaro_engine.indexes._term_overlap._HashMatchCore"),
    "filtered": ("a gated index", "nuvaro_engine._gated_index.GatedIndex"),
    "candidate_store": ("a candidate store", "nuvaro_engine._candidate_store.CandidateStore"),
    "vectorstore": ("a vector index's rerank store", "nuvaro_engine.indexes._nuvaro_impl._VectorStore"),
}


class _LazyRegistry(dict):
    """A dict of index classes that imports each known class the first time its name is
    read, so that reopening one kind of index imports that kind's module alone (the BM25
    module brings Numba and bm25s: about 100 MB and seconds of start-up). Reading the whole
    mapping (iterating, keys, values, items, len) imports every kind. A known module that
    is not built is skipped, as if its name were unknown; a name set or removed by hand is
    never filled in afterwards."""

    def __init__(self, known: dict[str, tuple[str, str]]) -> None:
        super().__init__()
        self._pending = dict(known)

    def _import(self, key: Any) -> None:
        try:
            module_name, class_name = self._pending[key]
        except (KeyError, TypeError):
            return
        try:
            cls = getattr(importlib.import_module(module_name), class_name)
        except ImportError:
            cls = None
        # Two threads may import the same name at once: both find the same class, and the
        # entry is in place before the name leaves the pending list, so that no reader
        # finds it in neither.
        if cls is not None and key in self._pending:
            dict.setdefault(self, key, cls)
        self._pending.pop(key, None)

    def _import_all(self) -> None:
        for key in list(self._pending):
            self._import(key)

    def __getitem__(self, key):
        self._import(key)
        return dict.__getitem__(self, key)

    def get(self, key, default=None):
        self._import(key)
        return dict.get(self, key, default)

    def __contains__(self, key):
        self._import(key)
        return dict.__contains__(self, key)

    def __setitem__(self, key, value):
        self._pending.pop(key, None)
        dict.__setitem__(self, key, value)

    def __delitem__(self, key):
        self._import(key)
        dict.__delitem__(self, key)

    def items(self):
        self._import_all()
        return dict.items(self)

    def keys(self):
        self._import_all()
        return dict.keys(self)

    def values(self):
        self._import_all()
        return dict.values(self)

    def __iter__(self):
        self._import_all()
        return dict.__iter__(self)

    def __len__(self):
        self._import_all()
        return dict.__len__(self)


_ENGINE_REGISTRY: dict = _LazyRegistry(_KNOWN_ENGINES)


def _class_for_directory(path: Path, config: dict) -> Any:
    index_type = config.get("index_type")
    if index_type is None:
        raise ValueError(f"{path / 'config.json'} has no 'index_type'")
    if index_type == "lookup" and "stemmer" not in config:
        index_type = _LOOKUP_WITHOUT_STEMMER
    cls = _ENGINE_REGISTRY.get(index_type)
    if cls is None:
        raise ValueError(f"Unknown index type {index_type!r} in {path / 'config.json'}")
    return cls


def _held_index_type(config: dict) -> Any:
    index_type = config.get("index_type")
    if index_type == "lookup" and "stemmer" not in config:
        return _LOOKUP_WITHOUT_STEMMER
    return index_type


def refuse_other_index_type(directory: Any, base_dir: Any, expected: str, loader: Any,
                            error: BaseException) -> None:
    """Called when ``loader.load(directory, base_dir)`` failed: when the directory's
    config.json names another index type than ``expected``, raises a ValueError that says
    which type it holds and which class opens it (from ``error``); otherwise returns, and
    the caller lets ``error`` pass."""
    try:
        config = read_config(resolve_directory(directory, base_dir) / "config.json")
    except Exception:
        return  # no readable config.json: the load's own error says more
    if not isinstance(config, dict):
        return
    held = _held_index_type(config)
    # The keyword and term-overlap indexes both save "lookup" and read each other's files.
    if not isinstance(held, str) or expected in (held, config.get("index_type")):
        return
    loader_name = getattr(loader, "__name__", type(loader).__name__)
    what, opener = _OPENED_BY.get(held, (f"an index of type {held!r}", None))
    advice = f"open it with {opener}.load or" if opener else "open it with"
    raise ValueError(f"{directory!r} holds {what} (its config.json says {config.get('index_type')!r}), which "
                     f"{loader_name}.load cannot open: {advice} "
                     f"nuvaro_engine._registry.load_engine_from_directory, which opens any saved index") from error


def load_engine_from_directory(directory: str) -> Any:
    """Reopens the index saved in ``directory``, of whichever type saved it."""
    path = Path(directory)
    config = read_config(path / "config.json")
    cls = _class_for_directory(path, config)
    return cls.load(str(path))
