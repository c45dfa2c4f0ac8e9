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

Numba names a cache entry after the kernel's function and its signature, not after the
options it was compiled with, and bm25s makes a parallel and a serial dispatcher from
one function: with Numba's own cache each process would load whichever of the two codes
was written first, running the thread pool inside a serial call (slow, and no longer
safe to call from several threads at once) or one thread for a parallel one. So every
dispatcher's cache files here are named after its compile options as well; where the
installed Numba does not offer the classes this builds on, or the options have no name
that holds across processes, the dispatcher is left uncached rather than shared.
"""

from __future__ import annotations

import hashlib
import importlib
import logging
from typing import Any, Final

# bm25s's modules whose jitted functions run at retrieval (the kernels and the top-k
# selection they call).
BM25S_KERNEL_MODULES: Final = ("bm25s.numba.retrieve_utils", "bm25s.numba.selection")

_logger = logging.getLogger(__name__)
_cached: list[Any] = []
_cache_classes: dict[str, type] = {}  # one cache class per set of compile options


def _stable_repr(value: Any) -> str:
    """`value` written the same way in every process (sets and dicts in sorted order)."""
    if isinstance(value, dict):
        items = sorted((_stable_repr(key), _stable_repr(item)) for key, item in value.items())
        return "{" + ", ".join(f"{key}: {item}" for key, item in items) + "}"
    if isinstance(value, (set, frozenset)):
        return "{" + ", ".join(sorted(_stable_repr(item) for item in value)) + "}"
    if isinstance(value, (list, tuple)):
        return "(" + ", ".join(_stable_repr(item) for item in value) + ")"
    return repr(value)


def _options_tag(dispatcher: Any) -> str | None:
    """A short name for the options `dispatcher` compiles with (its jit flags and declared
    local types), or None when they have none that holds across processes."""
    options = getattr(dispatcher, "targetoptions", None)
    local_types = getattr(dispatcher, "locals", None)
    if not isinstance(options, dict) or not isinstance(local_types, (dict, type(None))):
        return None
    text = _stable_repr((options, local_types or {}))
    if " at 0x" in text:  # an object named by its address: a new name in every process
        return None
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def _cache_class(tag: str) -> type | None:
    """Numba's function cache with `tag` in its file names, or None when the installed
    Numba lacks the classes it builds on."""
    kept = _cache_classes.get(tag)
    if kept is not None:
        return kept
    try:
        from numba.core.caching import CompileResultCacheImpl, FunctionCache
    except ImportError:
        return None
    if not hasattr(CompileResultCacheImpl, "get_filename_base"):
        return None

    class _OptionsKeyedImpl(CompileResultCacheImpl):
        def get_filename_base(self, fullname: str, abiflags: str) -> str:
            return super().get_filename_base(f"{fullname}-{tag}", abiflags)

    class _OptionsKeyedCache(FunctionCache):
        _impl_class = _OptionsKeyedImpl

    _cache_classes[tag] = _OptionsKeyedCache
    return _OptionsKeyedCache


def _options_keyed_cache(dispatcher: Any) -> Any:
    """A disk cache for `dispatcher` whose files no dispatcher compiled with other options
    shares, or None when none can be made so. Raises RuntimeError when no cache folder is
    writable."""
    tag = _options_tag(dispatcher)
    if tag is None:
        return None
    cache_class = _cache_class(tag)
    if cache_class is None or not hasattr(dispatcher, "_cache"):
        return None
    cache = cache_class(dispatcher.py_func)
    # Only a cache whose files carry the tag is safe to hand over.
    impl = getattr(cache, "_impl", None)
    if tag not in str(getattr(impl, "filename_base", "")):
        return None
    return cache


def cache_compiled(dispatcher: Any) -> bool:
    """Switches on the on-disk cache of one Numba dispatcher; False when `dispatcher` is
    not one, no cache folder is writable, or its cache could not be kept apart from that
    of another dispatcher of the same function."""
    try:
        from numba.core.dispatcher import Dispatcher
    except ImportError:
        return False
    if not isinstance(dispatcher, Dispatcher):
        return False
    if any(dispatcher is kept for kept in _cached):
        return True
    try:
        cache = _options_keyed_cache(dispatcher)
    except RuntimeError as error:  # no writable cache folder for this source file
        _logger.info("Numba compiles %s in every process: %s (set NUMBA_CACHE_DIR to a writable folder)",
                     getattr(dispatcher, "__name__", dispatcher), error)
        return False
    if cache is None:
        _logger.info("Numba compiles %s in every process: its cache files cannot be kept apart from "
                     "those of dispatchers compiled with other options", getattr(dispatcher, "__name__", dispatcher))
        return False
    # What Dispatcher.enable_caching sets, with option-keyed file names.
    dispatcher._cache = cache  # type: ignore[attr-defined]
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
