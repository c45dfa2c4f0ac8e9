"""Read bandwidth of this machine at a given working-set size and thread count.

A small C loop (compiled once with the system C compiler, -O3 -march=native,
OpenMP) XOR-reduces a buffer of 64-bit words with independent accumulators,
so it runs at the rate the memory level holding the buffer can deliver. When
no compiler is found, a NumPy reduction stands in (and says so), which may be
compute-bound and then understates the bandwidth.

    python benchmarks/membw.py --mib 96 --threads 1
"""

from __future__ import annotations

import argparse
import ctypes
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import RESULTS_DIR  # noqa: E402

_C_SOURCE = r"""
#include <stdint.h>
#include <stddef.h>
#include <omp.h>
uint64_t read_words(const uint64_t* data, size_t n, int threads) {
    uint64_t total = 0;
    #pragma omp parallel num_threads(threads) reduction(^:total)
    {
        uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
        #pragma omp for schedule(static)
        for (size_t i = 0; i < n / 8 * 8; i += 8) {
            a0 ^= data[i]; a1 ^= data[i + 1]; a2 ^= data[i + 2]; a3 ^= data[i + 3];
            a4 ^= data[i + 4]; a5 ^= data[i + 5]; a6 ^= data[i + 6]; a7 ^= data[i + 7];
        }
        total ^= a0 ^ a1 ^ a2 ^ a3 ^ a4 ^ a5 ^ a6 ^ a7;
    }
    return total;
}
"""

_lib = None
_why_fallback = None


def _load():
    global _lib, _why_fallback
    if _lib is not None or _why_fallback is not None:
        return _lib
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if cc is None:
        _why_fallback = "no C compiler found"
        return None
    build = RESULTS_DIR / ".build"
    build.mkdir(parents=True, exist_ok=True)
    src, so = build / "membw.c", build / "membw.so"
    stale = not so.exists() or not src.exists() or src.read_text() != _C_SOURCE
    if stale:
        src.write_text(_C_SOURCE)
        proc = subprocess.run([cc, "-O3", "-march=native", "-fopenmp", "-shared", "-fPIC", str(src), "-o", str(so)],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            _why_fallback = f"compile failed: {proc.stderr.strip()[:300]}"
            return None
    lib = ctypes.CDLL(str(so))
    lib.read_words.restype = ctypes.c_uint64
    lib.read_words.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    _lib = lib
    return lib


def read_bandwidth(nbytes: int, threads: int = 1, min_seconds: float = 0.2) -> dict:
    """Best observed read bandwidth (bytes/s) over a buffer of `nbytes`,
    scanned repeatedly (so a buffer that fits a cache is measured warm in it)."""
    words = max(8, nbytes // 8)
    buf = np.ones(words, dtype=np.uint64)
    lib = _load()
    if lib is not None:
        ptr = buf.ctypes.data

        def scan():
            lib.read_words(ptr, words, threads)
        method = "C loop"
    else:
        def scan():
            np.bitwise_xor.reduce(buf)
        method = f"numpy bitwise_xor.reduce ({_why_fallback})"
    scan()
    best = float("inf")
    start = time.perf_counter()
    reps = 0
    while time.perf_counter() - start < min_seconds or reps < 5:
        t = time.perf_counter()
        scan()
        best = min(best, time.perf_counter() - t)
        reps += 1
    return dict(bytes=words * 8, threads=threads, bytes_per_second=words * 8 / best, method=method)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mib", type=float, nargs="+", default=[16, 96, 1024])
    ap.add_argument("--threads", type=int, default=1)
    args = ap.parse_args()
    for mib in args.mib:
        r = read_bandwidth(int(mib * 2**20), args.threads)
        print(f"{mib:8.1f} MiB, {args.threads} thread(s): {r['bytes_per_second'] / 1e9:6.1f} GB/s ({r['method']})")


if __name__ == "__main__":
    main()
