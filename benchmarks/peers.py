"""The vector indexes the benchmarks compare, behind one small interface.

Each system is built and searched with the thread count it is given, through
the library's own control (FAISS: `omp_set_num_threads`; hnswlib:
`num_threads`; usearch: `threads=`; ours: the `parallel` flag, with the
OpenMP team size coming from OMP_NUM_THREADS of the worker process). Build
settings are each library's defaults unless noted, since those are what a
user who picks the library gets:

- hnswlib: float32, M 16 or 32, ef_construction 200 (its default);
- usearch: connectivity 16, expansion_add 128 (its defaults), dtype f32 or
  i8; i8 is only meaningful on unit-length data, because usearch normalises
  every vector before quantising it to int8;
- FAISS `IndexHNSWSQ` (8-bit scalar quantiser, M 32, efConstruction 40,
  its defaults);
- FAISS `IndexIVFScalarQuantizer` (8-bit, a flat L2 coarse quantiser with
  about 4 sqrt(n) lists rounded to a power of two).

Every system answers `search(queries, k)` with an int64 row matrix and is
swept over its own search-time knob through `set(value)`.
"""

from __future__ import annotations

import math
import sys

import numpy as np


class Peer:
    """A built index, its search knob and its memory."""

    name = ""
    knob = ""
    values: tuple[int, ...] = ()

    def __init__(self, threads: int):
        self.threads = threads
        self.value = None

    def build(self, base: np.ndarray) -> None:
        raise NotImplementedError

    def set(self, value: int) -> None:
        self.value = value

    def search(self, queries: np.ndarray, k: int) -> np.ndarray:
        raise NotImplementedError

    def nbytes(self) -> int:
        raise NotImplementedError

    @property
    def setting(self) -> str:
        return f"{self.knob}={self.value}"


HNSW_EFS = (10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 160, 192, 256, 384, 512)


class Nuvaro(Peer):
    name = "nuvaro"
    knob = "n_candidates"
    values = (16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 2048, 4096)

    def build(self, base):
        from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore

        self.parallel = self.threads > 1
        self.index = _NuvaroCore()
        self.index.add([str(i) for i in range(len(base))], base, parallel=self.parallel)

    def search(self, queries, k):
        return self.index.search_raw(queries, k, parallel=self.parallel, n_candidates=self.value)[0]

    def shortlist(self, queries, depth):
        """The coarse stage's candidate rows (int32, -1 in empty slots) at `depth`."""
        return self.index.coreindex.search_full(queries, depth, self.parallel, want_distances=False)[0]

    def memory(self) -> dict:
        """Bytes of the codes, of the coarse bits (one 64-bit word per 64
        dimensions) and of the id list with its strings."""
        n, dim = self.index._matrix.shape
        ids = sys.getsizeof(self.index.ids) + sum(sys.getsizeof(s) for s in self.index.ids)
        return dict(codes=n * dim, bits=n * ((dim + 63) // 64) * 8, ids=ids)

    def nbytes(self):
        return sum(self.memory().values())


class Hnswlib(Peer):
    knob = "ef"
    values = HNSW_EFS

    def __init__(self, threads, m=16):
        super().__init__(threads)
        self.m = m
        self.name = f"hnswlib f32 M{m}"

    def build(self, base):
        import hnswlib

        self.index = hnswlib.Index(space="l2", dim=base.shape[1])
        self.index.init_index(max_elements=len(base), ef_construction=200, M=self.m, random_seed=1)
        self.index.add_items(base, np.arange(len(base)), num_threads=self.threads)

    def set(self, value):
        super().set(value)
        self.index.set_ef(value)

    def search(self, queries, k):
        return self.index.knn_query(queries, k, num_threads=self.threads)[0].astype(np.int64)

    def nbytes(self):
        return self.index.index_file_size()


class Usearch(Peer):
    knob = "expansion_search"
    values = HNSW_EFS

    def __init__(self, threads, dtype="f32"):
        super().__init__(threads)
        self.dtype = dtype
        self.name = f"usearch {dtype}"

    def build(self, base):
        from usearch.index import Index

        self.index = Index(ndim=base.shape[1], metric="l2sq", dtype=self.dtype)
        self.index.add(np.arange(len(base)), base, threads=self.threads)

    def set(self, value):
        super().set(value)
        self.index.expansion_search = value

    def search(self, queries, k):
        return np.asarray(self.index.search(queries, k, threads=self.threads).keys, dtype=np.int64)

    def nbytes(self):
        return self.index.serialized_length


class _Faiss(Peer):
    def search(self, queries, k):
        return self.index.search(queries, k)[1]

    def nbytes(self):
        import faiss

        return int(faiss.serialize_index(self.index).size)


class FaissHnswSq8(_Faiss):
    name = "FAISS HNSW-SQ8"
    knob = "efSearch"
    values = HNSW_EFS

    def build(self, base):
        import faiss

        faiss.omp_set_num_threads(self.threads)
        self.index = faiss.IndexHNSWSQ(base.shape[1], faiss.ScalarQuantizer.QT_8bit, 32)
        self.index.train(base)
        self.index.add(base)

    def set(self, value):
        super().set(value)
        self.index.hnsw.efSearch = value


def ivf_lists(n: int) -> int:
    """About 4 sqrt(n) inverted lists, a power of two (1024 for 100k rows)."""
    return 1 << max(4, round(math.log2(4 * math.sqrt(n))))


class FaissIvfSq8(_Faiss):
    name = "FAISS IVF-SQ8"
    knob = "nprobe"
    values = (1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256)

    def build(self, base):
        import faiss

        faiss.omp_set_num_threads(self.threads)
        n, dim = base.shape
        self.quantizer = faiss.IndexFlatL2(dim)
        self.index = faiss.IndexIVFScalarQuantizer(self.quantizer, dim, ivf_lists(n),
                                                   faiss.ScalarQuantizer.QT_8bit, faiss.METRIC_L2)
        self.index.train(base)
        self.index.add(base)

    def set(self, value):
        super().set(value)
        self.index.nprobe = value

    @property
    def setting(self):
        return f"nlist={self.index.nlist}, nprobe={self.value}"


def is_unit_length(base: np.ndarray, tolerance: float = 1e-3) -> bool:
    norms = np.linalg.norm(base[:: max(1, len(base) // 10_000)], axis=1)
    return bool(np.all(np.abs(norms - 1.0) <= tolerance))


def peers_for(base: np.ndarray, threads: int) -> list[Peer]:
    """Ours and every peer of the matched-recall comparison; usearch i8 only
    on unit-length data, since it normalises vectors before quantising."""
    systems = [Nuvaro(threads), Hnswlib(threads, 16), Hnswlib(threads, 32), Usearch(threads, "f32")]
    if is_unit_length(base):
        systems.append(Usearch(threads, "i8"))
    return systems + [FaissHnswSq8(threads), FaissIvfSq8(threads)]


def scaling_peers(threads: int) -> list[Peer]:
    """Ours against the graph indexes users pick at a million rows."""
    return [Nuvaro(threads), Hnswlib(threads, 16), FaissHnswSq8(threads)]
