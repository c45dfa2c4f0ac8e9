"""Index-type names and the loader that reopens any saved index directory."""

from __future__ import annotations

import importlib
from pathlib import Path
from typing import Any

from nuvaro_engine._persistence import read_config, resolve_directory

# Index type -> (module, class). Filled into _ENGINE_REGISTRY on first use, so that
# index modules may import this module without an import cycle.
# Each class has one name, so a reverse lookup (class -> name, as the streaming index
# saves its text class) gives a name that loads the same class back. A module that is
# not built is skipped.
_KNOWN_ENGINES = {
    "nuvaro": ("nuvaro_engine.indexes._nuvaro_impl", "_NuvaroCore"),
    "relevance": ("nuvaro_engine.indexes._scored_text", "_RelevanceCore"),
    "vorlex": ("nuvaro_engine.indexes._vorlex_impl", "_VorlexCore"),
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
    """A dict that imports the known index classes the first time it is read."""

    _filled = False

    def _fill(self) -> None:
        if self._filled:
            return
        self._filled = True
        for name, (module_name, class_name) in _KNOWN_ENGINES.items():
            if name in self:
                continue
            try:
                module = importlib.import_module(module_name)
            except ImportError:
                continue
            dict.__setitem__(self, name, getattr(module, class_name))

    def __getitem__(self, key):
        self._fill()
        return dict.__getitem__(self, key)

    def get(self, key, default=None):
        self._fill()
        return dict.get(self, key, default)

    def items(self):
        self._fill()
        return dict.items(self)

    def keys(self):
        self._fill()
        return dict.keys(self)

    def values(self):
        self._fill()
        return dict.values(self)

    def __contains__(self, key):
        self._fill()
        return dict.__contains__(self, key)

    def __iter__(self):
        self._fill()
        return dict.__iter__(self)

    def __len__(self):
        self._fill()
        return dict.__len__(self)


_ENGINE_REGISTRY: dict = _LazyRegistry()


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
