"""Keeps the BM25 backend's compiled Numba code on disk, so it compiles once per machine.

bm25s jits its retrieval kernels without Numba's cache, so every new process paid the
compile (seconds) at its first BM25 search. A dispatcher's cache can be switched on after
it was made: Numba then writes the compiled code beside the kernel's source
(`__pycache__`), or, when that folder is read-only, in the directory `NUMBA_CACHE_DIR`
names or the user's cache folder, and a later process loads it instead of compiling.
Nothing of bm25s is copied or changed on disk.

What stays per process: importing Numba and llvmlite, and loading and linking the cached
machine code on the first call of each kernel (a few tens of milliseconds). A cache entry
is tied to the kernel's source file and to the CPU, so upgrading bm25s or moving to
another CPU model compiles once more. Where no cache folder is writable, Numba refuses
the cache and the kernels compile in every process as before.
"""

from __future__ import annotations

import importlib
import logging
from typing import Any, Final

# bm25s's modules whose jitted functions run at retrieval (the kernels and the top-k
# selection they call).
BM25S_KERNEL_MODULES: Final = ("bm25s.numba.retrieve_utils", "bm25s.numba.selection")

_logger = logging.getLogger(__name__)
_cached: list[Any] = []


def cache_compiled(dispatcher: Any) -> bool:
    """Switches on the on-disk cache of one Numba dispatcher; False when `dispatcher` is
    not one or no cache folder is writable."""
    try:
        from numba.core.dispatcher import Dispatcher
    except ImportError:
        return False
    if not isinstance(dispatcher, Dispatcher):
        return False
    if any(dispatcher is kept for kept in _cached):
        return True
    try:
        dispatcher.enable_caching()
    except RuntimeError as error:  # no writable cache folder for this source file
        _logger.info("Numba compiles %s in every process: %s (set NUMBA_CACHE_DIR to a writable folder)",
                     getattr(dispatcher, "__name__", dispatcher), error)
        return False
    _cached.append(dispatcher)
    return True


def cache_bm25s_kernels() -> list[Any]:
    """Switches on the cache of every Numba dispatcher of bm25s's retrieval modules and
    returns the dispatchers cached so far (a module bm25s does not have is skipped)."""
    for module_name in BM25S_KERNEL_MODULES:
        try:
            module = importlib.import_module(module_name)
        except ImportError:
            continue
        for value in list(vars(module).values()):
            cache_compiled(value)
    return list(_cached)


def cached_dispatchers() -> list[Any]:
    """The dispatchers whose compiled code is kept on disk."""
    return list(_cached)
