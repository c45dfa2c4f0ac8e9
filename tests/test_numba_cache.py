"""bm25s's Numba kernels compile once per machine: a second process loads the compiled
code from the cache instead of compiling it again."""

import json
import os
import subprocess
import sys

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
