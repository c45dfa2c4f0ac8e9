"""nuvaro_engine: in-process similarity search over texts, vectors or both."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

__version__ = "0.1.0"

__all__ = ["NuvaroEngine", "SearchResult", "VorlexIndex"]

# Public class -> the module that defines it.
_PUBLIC = {
    "NuvaroEngine": "nuvaro_engine._engines",
    "SearchResult": "nuvaro_engine._types",
    "VorlexIndex": "nuvaro_engine._vorlex_engine",
}

if TYPE_CHECKING:
    # Type checkers see the classes and nothing else: a module `__getattr__` would make
    # every other name of the package type-check as Any, a misspelt import included.
    from nuvaro_engine._engines import NuvaroEngine
    from nuvaro_engine._types import SearchResult
    from nuvaro_engine._vorlex_engine import VorlexIndex
else:
    def __getattr__(name: str) -> Any:
        # Public classes load their native modules on first use, not at package import.
        if name in _PUBLIC:
            import importlib

            return getattr(importlib.import_module(_PUBLIC[name]), name)
        raise AttributeError(f"module 'nuvaro_engine' has no attribute {name!r}")
