"""bm25s's Numba kernels compile once per machine: a second process loads the compiled
code from the cache instead of compiling it again."""

import json
import os
import subprocess
import sys

import pytest

# One BM25 search in a fresh process; prints the cache's hits and misses over the kernels
# whose code is kept on disk.
SEARCH = r"""
import json
from nuvaro_engine.indexes._scored_text import _RelevanceCore
from nuvaro_engine._numba_cache import cached_dispatchers
index = _RelevanceCore()
index.add(["fox", "dog"], ["The quick brown fox", "A lazy dog sleeps"])
assert index.search("quick fox", k=1)[0].id == "fox"
hits = sum(sum(d.stats.cache_hits.values()) for d in cached_dispatchers())
misses = sum(sum(d.stats.cache_misses.values()) for d in cached_dispatchers())
print(json.dumps({"hits": hits, "misses": misses}))
"""


def run_search(cache_dir):
    done = subprocess.run([sys.executable, "-c", SEARCH], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "NUMBA_CACHE_DIR": str(cache_dir)})
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def test_second_process_loads_the_compiled_kernels_from_the_cache(tmp_path):
    first = run_search(tmp_path)
    assert first["misses"] > 0 and first["hits"] == 0  # compiled, and written to the cache
    assert any(tmp_path.rglob("*.nbi"))
    second = run_search(tmp_path)
    # The retrieval kernel comes from the cache with the code it calls linked in: nothing
    # compiles again.
    assert second["hits"] > 0 and second["misses"] == 0


# One search in a fresh process, over enough queries for two threads of Numba's pool (one
# per 16 queries) or one query on the calling thread; prints, for bm25s's parallel and serial retrieval dispatchers,
# whether the code each one holds runs a parallel loop, and its cache hits.
SEARCH_ONE_WAY = r"""
import json, sys
import numba
from nuvaro_engine.indexes._scored_text import _RelevanceCore
import bm25s.numba.retrieve_utils as kernels
index = _RelevanceCore()
index.add([f"d{i}" for i in range(50)], [f"text {i} fox {i % 7} dog {i % 3}" for i in range(50)])
if sys.argv[1] == "parallel":
    index.search(["fox 3", "dog 1", "text", "fox dog"] * 8, k=3, parallel=True)
else:
    index.search("fox 3", k=3)
report = {}
for way in ("parallel", "serial"):
    dispatcher = getattr(kernels, f"_retrieve_internal_jitted_{way}")
    for result in dispatcher.overloads.values():
        library = result.library
        # Code loaded from the cache keeps its linkable module, freshly compiled code its
        # final one; a parallel loop compiles to a separate "parfor" function in either.
        module = getattr(library, "_shared_module", None) or library._final_module
        report[way] = {"runs_parallel_loop": "parfor" in str(module),
                       "hits": sum(dispatcher.stats.cache_hits.values())}
try:
    report["threading_layer"] = numba.threading_layer()
except ValueError:  # no parallel work launched in this process
    report["threading_layer"] = None
print(json.dumps(report))
"""


def search_one_way(cache_dir, way):
    done = subprocess.run([sys.executable, "-c", SEARCH_ONE_WAY, way], capture_output=True, text=True,
                          timeout=300, env={**os.environ, "NUMBA_CACHE_DIR": str(cache_dir)})
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("first, then", [("parallel", "serial"), ("serial", "parallel")])
def test_parallel_and_serial_kernels_keep_their_own_cached_code(tmp_path, first, then):
    # bm25s makes both dispatchers from one function: a cache shared between them hands
    # the second process the code the first one compiled.
    assert search_one_way(tmp_path, first)[first]["runs_parallel_loop"] == (first == "parallel")
    for _ in range(2):  # compiled and written, then loaded from the cache
        report = search_one_way(tmp_path, then)
        assert report[then]["runs_parallel_loop"] == (then == "parallel")
    assert report[then]["hits"] > 0
    if then == "serial":
        assert report["threading_layer"] is None  # a serial search never starts the thread pool


def _double(values):
    return values * 2


def test_dispatchers_of_one_function_get_cache_files_of_their_own(monkeypatch):
    numba = pytest.importorskip("numba")
    from nuvaro_engine import _numba_cache
    monkeypatch.setattr(_numba_cache, "_cached", [])
    parallel, serial, again = (numba.njit(parallel=True)(_double), numba.njit(nogil=True)(_double),
                               numba.njit(nogil=True)(_double))
    assert all(_numba_cache.cache_compiled(d) for d in (parallel, serial, again))
    names = [d._cache._impl.filename_base for d in (parallel, serial, again)]
    assert names[0] != names[1] and names[1] == names[2]  # the same options may share


def test_a_numba_without_the_cache_classes_leaves_kernels_uncached(monkeypatch):
    numba = pytest.importorskip("numba")
    from numba.core import caching
    from nuvaro_engine import _numba_cache
    monkeypatch.setattr(_numba_cache, "_cached", [])
    monkeypatch.setattr(_numba_cache, "_cache_classes", {})
    monkeypatch.delattr(caching, "CompileResultCacheImpl")
    dispatcher = numba.njit(parallel=True)(_double)
    assert not _numba_cache.cache_compiled(dispatcher)
    assert isinstance(dispatcher._cache, caching.NullCache)  # never Numba's shared file names
    assert _numba_cache.cached_dispatchers() == []
