"""Filtered search end to end: a search restricted by metadata and roles, from the
filter text to the hits, beside what users would pick instead.

    .venv/bin/python benchmarks/bench_filtered.py                    # 1,000,000 docs, ~45 min
    .venv/bin/python benchmarks/bench_filtered.py --docs 20000 --queries 50 --no-readme   # quick
    .venv/bin/python benchmarks/bench_filtered.py --parts overhead,text   # those parts again; the
                                                 # others keep their figures from the last run

Data: the seeded Gaussian mixture of the vector benchmarks (128 dimensions), each
document carrying the metadata of bench_candidate_store.py (its batch maker is reused):
`year` (25 values), `lang` (3), `score` (10 % NULL), `price` (uniform in [0, 1), which
sets the selectivity of the search filters), `tags` (3 of 50), `cats` (2 of 10), one
role of 100 and "public" on 10 %; and, for the text part, a Zipfian text of 50 words.

Five parts (`--parts`):

- store: cold and warm `positions` for each kind of filter in its three forms (SQL
  text, dictionary, chain), beside the hand-written SQLite statement (plus
  `compile_filter` for the forms that compile) and NumPy boolean masks over columnar
  arrays;
- search: gated search over the vector index at recall@10 >= 0.90 against the exact
  filtered top-10, beside FAISS (flat and HNSW-SQ8, each with an `IDSelectorBitmap`),
  hnswlib with its filter function and LanceDB with a prefiltered `where`: batch q/s,
  single-query p50/p99, with the filter warm (cached or prebuilt) and cold (evaluated in
  the call);
- overhead: a gated search minus the inner index's search given the same candidates,
  per query;
- text: gated search over the BM25 index and over the hybrid index beside bm25s with a
  weight mask and LanceDB's hybrid search with a prefiltered `where`
  (bench_filtered_text.py);
- writes: `schema()`, bulk add, `update_metadata` of 10k, save/load, delete 1 % +
  compact (last: the delete leaves the store no longer aligned with the indexes).

One process serves every thread count: indexes this size take minutes to build, so each
is built once and searched at each count through the library's own control (ours: the
OpenMP team size set on the calling thread, and `parallel`; FAISS `omp_set_num_threads`;
hnswlib `num_threads`). LanceDB reads its pool sizes once per process, so its searches
run in one subprocess per thread count over the table the parent wrote. Rewrites the
block between the filtered-search markers of benchmarks/README.md and filtered.png.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_candidate_store import BATCH, LANGS, fill_plain, grants_of, make_batch  # noqa: E402
from common import (BENCH_DIR, call_times, fmt, import_lancedb, log, machine_info,  # noqa: E402
                    machine_summary, markdown_table, package_versions, parse_ints, replace_readme_block, thread_env,
                    write_json, RESULTS_DIR)
from datasets import synthetic  # noqa: E402

from nuvaro_engine._candidate_store import CandidateStore  # noqa: E402
from nuvaro_engine._gated_index import GatedIndex  # noqa: E402
from nuvaro_engine._position_sets import sorted_membership, sorted_set  # noqa: E402
from nuvaro_engine._where_compile import compile_filter  # noqa: E402
from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore  # noqa: E402
from nuvaro_engine.kernels.core import _PreparedCandidates  # noqa: E402

from bench_filtered_text import BM25S, GATED_BM25  # noqa: E402


def _intersected(allowed: np.ndarray, explicit: np.ndarray) -> np.ndarray:
    """What a gated search makes of a store answer and the caller's own positions."""
    explicit = sorted_set(explicit)
    return explicit[sorted_membership(explicit, allowed)]


K = 10
TARGET_RECALL = 0.90
SEARCH_SELECTIVITIES = (0.001, 0.01, 0.1, 0.5, 1.0)
OUR_DEPTHS = (16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 2048, 4096)
HNSW_EFS = (10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 2048, 4096)
README_START, README_END = "<!-- filtered-search:start -->", "<!-- filtered-search:end -->"

_GOMP = ctypes.CDLL("libgomp.so.1")


def set_our_threads(threads: int) -> None:
    """The OpenMP team size of our kernels: they run on the calling thread's runtime,
    which reads this setting at every parallel region."""
    _GOMP.omp_set_num_threads(threads)


# ---------------------------------------------------------------------------
# Data


class Corpus:
    """The documents' metadata twice: in a filled CandidateStore and as columnar arrays
    (the NumPy floor and the peers' masks read these)."""

    def __init__(self, n: int, seed: int) -> None:
        rng = np.random.default_rng(seed)
        self.store = CandidateStore()
        self.fill_seconds = 0.0
        self.price = np.empty(n)
        self.year = np.empty(n, dtype=np.int16)
        self.lang = np.empty(n, dtype=np.int8)
        self.score = np.empty(n)
        self.tags = np.empty((n, 3), dtype=np.int8)
        self.role = np.empty(n, dtype=np.int16)
        self.public = np.empty(n, dtype=bool)
        self.ids: list[str] = []
        # The same draws in the same order as bench_candidate_store's filling, so both
        # scripts describe the same corpus for a seed.
        for start in range(0, n, BATCH):
            ids, metas, roles = make_batch(start, min(BATCH, n - start), rng)
            public = rng.random(len(ids)) < 0.1
            t = time.perf_counter()
            self.store.add(ids, metas)
            for role, role_ids in grants_of(ids, roles, public).items():
                self.store.grant(role_ids, [role])
            self.fill_seconds += time.perf_counter() - t
            rows = slice(start, start + len(ids))
            self.ids += ids
            self.price[rows] = [m["price"] for m in metas]
            self.year[rows] = [m["year"] - 2000 for m in metas]
            self.lang[rows] = [LANGS.index(m["lang"]) for m in metas]
            self.score[rows] = [np.nan if m["score"] is None else m["score"] for m in metas]
            self.tags[rows] = [[int(t[1:]) for t in m["tags"]] for m in metas]
            self.role[rows] = [int(r[4:]) for r in roles]
            self.public[rows] = public
        self.id_array = np.array(self.ids)


class Filter:
    """One filter in every form the benchmark runs it: SQL text, dictionary, chain (with
    the roles that go beside it), the hand-written SQLite statement and the NumPy mask."""

    def __init__(self, label: str, text: str | None, as_dict: dict | None, chain: Callable[[CandidateStore], Any],
                 roles: list[str] | None, hand_sql: str, hand_params: list, mask: Callable[[Corpus], np.ndarray]):
        self.label, self.text, self.as_dict, self.chain = label, text, as_dict, chain
        self.roles, self.hand_sql, self.hand_params, self.mask = roles, hand_sql, hand_params, mask


def price_filter(selectivity: float, roles: list[str] | None = None) -> Filter:
    role_sql, role_mask = "", None
    if roles:
        role_sql = " AND position IN (SELECT position FROM doc_access WHERE role IN (?,?))"
        role_mask = _role_mask(roles)
    label = f"price < {selectivity:g}" + (f", roles {roles}" if roles else "")
    return Filter(label, f"price < {selectivity!r}", {"price": {"$lt": selectivity}},
                  lambda s: s.where("price", "<", selectivity), roles,
                  "SELECT position FROM metadata WHERE price < ?" + role_sql + " ORDER BY position",
                  [selectivity] + (roles or []),
                  lambda c: (c.price < selectivity) & (role_mask(c) if role_mask else True))


def _role_mask(roles: list[str]) -> Callable[[Corpus], np.ndarray]:
    numbers = [int(r[4:]) for r in roles if r.startswith("role")]

    def mask(c: Corpus) -> np.ndarray:
        return np.isin(c.role, numbers) | (c.public if "public" in roles else False)
    return mask


def store_filters(n: int) -> list[Filter]:
    """Every kind of filter of the store part, with its expected selectivity."""
    rng = np.random.default_rng(3)
    some_ids = [f"doc{i}" for i in np.sort(rng.choice(n, size=min(100, n), replace=False))]
    filters = [price_filter(s) for s in SEARCH_SELECTIVITIES]
    filters.append(Filter(
        "'t7' IN tags", "'t7' IN tags", {"tags": {"$contains": "t7"}}, lambda s: s.where_any("tags", "=", "t7"),
        None, "SELECT position FROM metadata_multi WHERE key = ? AND value = ? ORDER BY position", ["tags", "t7"],
        lambda c: (c.tags == 7).any(axis=1)))
    for prefix in ("doc123", "doc12", "doc1"):
        filters.append(Filter(
            f"id LIKE '{prefix}%'", f"id LIKE '{prefix}%'", {"id": {"$like": prefix + "%"}},
            lambda s, p=prefix: s.where_like("id", p + "%"), None,
            "SELECT position FROM docs WHERE id LIKE ? ORDER BY position", [prefix + "%"],
            lambda c, p=prefix: np.char.startswith(c.id_array, p)))
    filters.append(Filter(
        "id IN (100 ids)", "id IN (" + ", ".join(f"'{i}'" for i in some_ids) + ")", {"id": {"$in": some_ids}},
        lambda s: s.where("id", "IN", some_ids), None,
        "SELECT position FROM docs WHERE id IN (" + ",".join("?" * len(some_ids)) + ") ORDER BY position",
        list(some_ids), lambda c: np.isin(c.id_array, some_ids)))
    for roles in (["role7"], ["role7", "public"]):
        filters.append(Filter(
            f"roles {roles} only", None, None, lambda s: None, roles,
            "SELECT DISTINCT position FROM doc_access WHERE role IN (" + ",".join("?" * len(roles))
            + ") ORDER BY position", list(roles), _role_mask(roles)))
    filters.append(price_filter(0.5, ["role7", "public"]))
    return filters


# ---------------------------------------------------------------------------
# The store


def best_seconds(fn: Callable[[], Any], repeat: int) -> float:
    return min(call_times(fn, min_calls=repeat, max_calls=repeat))


def median_us(fn: Callable[[], Any], calls: int) -> float:
    return float(np.median(call_times(fn, min_calls=calls, max_calls=calls))) * 1e6


def bench_store(corpus: Corpus, filters: list[Filter], repeat: int) -> list[dict]:
    """Cold and warm positions of every filter in every form, beside the floors."""
    store = corpus.store
    scalar_columns, multi_keys = store.schema()
    rows = []
    for f in filters:
        def hand() -> np.ndarray:
            found = store._guard.conn.execute(f.hand_sql, f.hand_params).fetchall()
            return np.fromiter((r[0] for r in found), dtype=np.int64, count=len(found))

        expected = np.flatnonzero(f.mask(corpus))
        assert np.array_equal(hand(), expected), f.label
        hand_s = best_seconds(hand, repeat)
        mask_s = best_seconds(lambda: np.flatnonzero(f.mask(corpus)), repeat)
        forms: list[tuple[str, Any, Callable[[], Any] | None]] = []
        if f.text is not None:
            forms.append(("sql", f.text, lambda: compile_filter(f.text, scalar_columns, multi_keys)))
            forms.append(("dict", f.as_dict, lambda: compile_filter(f.as_dict, scalar_columns, multi_keys)))
            forms.append(("chain", f.chain(store), None))
        else:
            forms.append(("roles only", None, None))
        for form, value, compile_call in forms:
            def cold() -> np.ndarray:
                store._guard.memory.cache.clear()
                return store.positions(value, f.roles)

            assert np.array_equal(cold(), expected), (f.label, form)
            compile_us = median_us(compile_call, 50) if compile_call else 0.0
            cold_s = best_seconds(cold, repeat)
            store.positions(value, f.roles)
            warm_us = median_us(lambda: store.positions(value, f.roles), 2000)
            rows.append(dict(filter=f.label, form=form, rows=int(expected.size), selectivity=expected.size / len(corpus.ids),
                             cold_ms=cold_s * 1e3, hand_ms=hand_s * 1e3, compile_us=compile_us,
                             ratio=cold_s / (hand_s + compile_us * 1e-6), warm_us=warm_us, numpy_ms=mask_s * 1e3))
            log(f"  store {f.label} [{form}]: cold {cold_s * 1e3:.1f} ms, hand {hand_s * 1e3:.1f} ms, "
                f"warm {warm_us:.1f} µs, numpy {mask_s * 1e3:.2f} ms")
    return rows


def bench_store_writes(corpus: Corpus, gated: GatedIndex, n: int, seed: int) -> dict:
    """schema(), bulk add beside executemany, update_metadata, save/load, delete + compact.
    Run last: the delete leaves the store no longer aligned with the vector index."""
    store = corpus.store
    out: dict[str, Any] = {}
    out["schema_ms"] = best_seconds(store.schema, 20) * 1e3
    out["store_fill_docs_s"] = n / corpus.fill_seconds
    plain, plain_add, plain_grant = fill_plain(n, seed)
    plain_fill = plain_add + plain_grant
    out["plain_fill_docs_s"] = n / plain_fill
    rng = np.random.default_rng(seed + 1)
    count = min(10_000, n)
    chosen = np.sort(rng.choice(n, size=count, replace=False))
    ids = [corpus.ids[p] for p in chosen]
    metas = [{"price": float(v), "tags": [f"t{t}" for t in rng.choice(50, 3, replace=False)]}
             for v in rng.random(count)]
    t = time.perf_counter()
    gated.update_metadata(ids, metas)
    out["update_metadata_s"] = time.perf_counter() - t
    t = time.perf_counter()
    with plain:
        plain.executemany("UPDATE metadata SET price = ? WHERE position = ?",
                          [(m["price"], int(p)) for p, m in zip(chosen, metas)])
        plain.executemany("DELETE FROM metadata_multi WHERE position = ? AND key = 'tags'", [(int(p),) for p in chosen])
        plain.executemany("INSERT INTO metadata_multi (position, key, value) VALUES (?, 'tags', ?)",
                          [(int(p), tag) for p, m in zip(chosen, metas) for tag in m["tags"]])
    out["plain_update_s"] = time.perf_counter() - t

    directory = Path(tempfile.mkdtemp(prefix="bench_filtered_"))
    try:
        t = time.perf_counter()
        store.save(str(directory / "store"))
        out["save_s"] = time.perf_counter() - t
        out["file_mib"] = os.path.getsize(directory / "store" / "filter.db") / 2**20
        t = time.perf_counter()
        restored = CandidateStore.load(str(directory / "store"))
        out["load_s"] = time.perf_counter() - t
        assert restored.size == n
        del restored
        t = time.perf_counter()
        destination = sqlite3.connect(str(directory / "plain.db"))
        plain.backup(destination)
        destination.close()
        out["plain_save_s"] = time.perf_counter() - t
    finally:
        shutil.rmtree(directory)
    plain.close()

    gone = [corpus.ids[p] for p in np.sort(rng.choice(n, size=max(1, n // 100), replace=False))]
    t = time.perf_counter()
    store.delete(gone)
    out["delete_s"] = time.perf_counter() - t
    t = time.perf_counter()
    store.compact()
    out["compact_s"] = time.perf_counter() - t
    assert store.size == n - len(gone)
    log(f"  writes: {out}")
    return out


# ---------------------------------------------------------------------------
# Exact filtered ground truth


def exact_topk(base: np.ndarray, norms: np.ndarray, queries: np.ndarray, allowed: np.ndarray,
               k: int = K, block: int = 131_072) -> np.ndarray:
    """The k nearest allowed positions of each query by float32 squared L2 (-1 pads)."""
    nq = len(queries)
    best_d = np.full((nq, k), np.inf, dtype=np.float32)
    best_i = np.full((nq, k), -1, dtype=np.int64)
    for start in range(0, allowed.size, block):
        rows = allowed[start:start + block]
        d = norms[rows][None, :] - 2.0 * (queries @ base[rows].T)
        take = min(k, rows.size)
        part = np.argpartition(d, take - 1, axis=1)[:, :take]
        cand_d = np.concatenate([best_d, np.take_along_axis(d, part, axis=1)], axis=1)
        cand_i = np.concatenate([best_i, rows[part]], axis=1)
        order = np.argsort(cand_d, axis=1, kind="stable")[:, :k]
        best_d, best_i = np.take_along_axis(cand_d, order, axis=1), np.take_along_axis(cand_i, order, axis=1)
    return best_i


def recall_at_k(found: np.ndarray, truth: np.ndarray) -> float:
    hits = 0
    for row, expected in zip(found, truth):
        wanted = expected[expected >= 0]
        hits += np.intersect1d(row[:K], wanted).size
    return hits / max(1, int((truth >= 0).sum()))


# ---------------------------------------------------------------------------
# The systems


class System:
    """One way to run a filtered k-NN search; `prepare(mask)` builds what a warm filter
    keeps (a bitmap, a cache entry), `search(q, prepared)` runs the queries."""

    name = ""
    values: tuple = (None,)
    per_call_threads = True

    def set_threads(self, threads: int) -> None:
        self.threads = threads

    def set(self, value: Any) -> None:
        self.value = value

    def setting(self) -> str:
        return "exact"


class Gated(System):
    name = "nuvaro gated"
    values = OUR_DEPTHS

    def __init__(self, gated: GatedIndex, filters: dict[float, Any]):
        self.gated, self.filters = gated, filters

    def prepare(self, selectivity: float, corpus: Corpus, warm: bool) -> Any:
        text = self.filters[selectivity]
        if warm:
            self.gated.candidates(text)
        return text

    def search(self, queries: np.ndarray, text: Any, warm: bool) -> np.ndarray:
        if not warm:
            self.gated.candidate_store._guard.memory.cache.clear()
        return self.gated.search_raw(queries, K, filter=text, parallel=self.threads > 1, n_candidates=self.value)[0]

    def set_threads(self, threads: int) -> None:
        super().set_threads(threads)
        set_our_threads(threads)

    def setting(self) -> str:
        return f"n_candidates={self.value}"


def _faiss_bitmap(mask: np.ndarray) -> tuple[Any, np.ndarray]:
    import faiss

    bits = np.packbits(mask, bitorder="little")
    return faiss.IDSelectorBitmap(mask.size, faiss.swig_ptr(bits)), bits


class FaissFlat(System):
    name = "FAISS flat + bitmap"

    def __init__(self, base: np.ndarray, build_threads: int):
        import faiss

        self.faiss = faiss
        self.index = faiss.IndexFlatL2(base.shape[1])
        self.index.add(base)

    def prepare(self, selectivity, corpus, warm):
        return (lambda: corpus.price < selectivity) if not warm else _faiss_bitmap(corpus.price < selectivity)

    def params(self, prepared, warm):
        sel, bits = prepared if warm else _faiss_bitmap(prepared())
        return self.faiss.SearchParameters(sel=sel), bits

    def search(self, queries, prepared, warm):
        self.faiss.omp_set_num_threads(self.threads)
        params, _bits = self.params(prepared, warm)
        return self.index.search(queries, K, params=params)[1]


class FaissHnswSq8(FaissFlat):
    name = "FAISS HNSW-SQ8 + bitmap"
    values = HNSW_EFS

    def __init__(self, base, build_threads):
        import faiss

        self.faiss = faiss
        faiss.omp_set_num_threads(build_threads)
        self.index = faiss.IndexHNSWSQ(base.shape[1], faiss.ScalarQuantizer.QT_8bit, 32)
        self.index.train(base)
        self.index.add(base)

    def search(self, queries, prepared, warm):
        self.faiss.omp_set_num_threads(self.threads)
        sel, bits = prepared if warm else _faiss_bitmap(prepared())
        params = self.faiss.SearchParametersHNSW(sel=sel, efSearch=int(self.value))
        return self.index.search(queries, K, params=params)[1]

    def setting(self):
        return f"efSearch={self.value}"


class HnswlibFiltered(System):
    name = "hnswlib + filter"
    values = HNSW_EFS

    def __init__(self, base: np.ndarray, build_threads: int):
        import hnswlib

        self.index = hnswlib.Index(space="l2", dim=base.shape[1])
        self.index.init_index(max_elements=len(base), ef_construction=200, M=16, random_seed=1)
        self.index.add_items(base, np.arange(len(base)), num_threads=build_threads)

    def prepare(self, selectivity, corpus, warm):
        # bytes indexing is the cheapest callable hnswlib can be handed per visited label.
        return (lambda: corpus.price < selectivity) if not warm else (corpus.price < selectivity).tobytes().__getitem__

    def search(self, queries, prepared, warm):
        accept = prepared if warm else prepared().tobytes().__getitem__
        self.index.set_ef(int(self.value))
        try:
            return self.index.knn_query(queries, K, num_threads=self.threads, filter=accept)[0].astype(np.int64)
        except RuntimeError:
            # Fewer than k allowed labels found at this ef: counted as misses.
            return np.full((len(queries), K), -1, dtype=np.int64)

    def setting(self):
        return f"ef={self.value}"


# ---------------------------------------------------------------------------
# Search measurements


def sweep_and_measure(system: System, selectivity: float, corpus: Corpus, queries: np.ndarray, truth: np.ndarray,
                      threads: list[int], single: int, budget: float) -> dict:
    """The first setting with recall >= the target (swept at 1 thread on the batch), then
    batch q/s warm and cold at each thread count and single-query latencies.

    A system whose recall levels off below the target is measured at the first setting
    within 0.005 of its best, and says so; one whose sweep ran out of time is not
    measured. A setting slow enough to strain the budget is timed on fewer queries."""
    system.set_threads(1)
    warm = system.prepare(selectivity, corpus, True)
    tried: list[tuple[Any, float, float]] = []
    out_of_time = False
    for value in system.values:
        system.set(value)
        t = time.perf_counter()
        found = system.search(queries, warm, True)
        spent = time.perf_counter() - t
        tried.append((value, recall_at_k(found, truth), spent))
        if tried[-1][1] >= TARGET_RECALL:
            break
        if spent > budget:
            out_of_time = True
            break
    best = max(r for _, r, _ in tried)
    result: dict[str, Any] = dict(system=system.name, selectivity=selectivity, recall=best, setting=None)
    if best < TARGET_RECALL and out_of_time:
        log(f"  {system.name} @ {selectivity:g}: recall {best:.3f} when the sweep ran out of time; not measured")
        return result
    value, recall, spent = next(t for t in tried if t[1] >= min(TARGET_RECALL, best - 0.005))
    system.set(value)
    result["recall"] = recall
    result["setting"] = system.setting() + ("" if recall >= TARGET_RECALL else " (below target)")
    per_query = spent / len(queries)
    batch = queries[:max(10, min(len(queries), int(budget / 4 / max(per_query, 1e-9))))]
    result["batch_queries"] = len(batch)
    for t_count in threads:
        system.set_threads(t_count)
        for mode, is_warm in (("warm", True), ("cold", False)):
            prepared = system.prepare(selectivity, corpus, is_warm)
            times = call_times(lambda: system.search(batch, prepared, is_warm), min_calls=1, max_calls=5,
                               min_seconds=1.0)
            result[f"qps_{mode}_{t_count}"] = len(batch) / float(np.median(times))
    system.set_threads(threads[0])
    for mode, is_warm in (("warm", True), ("cold", False)):
        prepared = system.prepare(selectivity, corpus, is_warm)
        latencies = []
        start = time.perf_counter()
        for q in queries[:single]:
            t = time.perf_counter()
            system.search(q[None, :], prepared, is_warm)
            latencies.append(time.perf_counter() - t)
            if time.perf_counter() - start > budget:
                break
        result[f"p50_{mode}_ms"] = float(np.percentile(latencies, 50)) * 1e3
        result[f"p99_{mode}_ms"] = float(np.percentile(latencies, 99)) * 1e3
        result[f"single_count_{mode}"] = len(latencies)
    log(f"  {system.name} @ {selectivity:g}: {result}")
    return result


def lance_table(directory: Path, base: np.ndarray, corpus: Corpus) -> str:
    import pyarrow as pa

    lancedb = import_lancedb()

    vectors = pa.FixedSizeListArray.from_arrays(pa.array(base.reshape(-1)), base.shape[1])
    table = pa.table({"pos": pa.array(np.arange(len(base))), "vector": vectors, "price": pa.array(corpus.price)})
    lancedb.connect(str(directory)).create_table("docs", data=table)
    return str(directory)


def lance_worker(args: argparse.Namespace) -> None:
    """Searches the LanceDB table (exact, no vector index: what LanceDB does before an
    index is built) with a prefiltered `where`, for each selectivity."""
    lancedb = import_lancedb()

    table = lancedb.connect(args.lance_worker).open_table("docs")
    work = json.loads(Path(args.lance_worker, "work.json").read_text())
    queries = np.load(Path(args.lance_worker, "queries.npy"))
    out = {}

    def run(q: np.ndarray, where: str) -> np.ndarray:
        rows = (table.search(q).where(where, prefilter=True).limit(K).select(["pos"]).to_arrow())
        return rows.column("pos").to_numpy()

    for selectivity in work["selectivities"]:
        where = f"price < {selectivity!r}"
        found = np.full((len(queries), K), -1, dtype=np.int64)
        t = time.perf_counter()
        latencies = []
        for i, q in enumerate(queries):
            s = time.perf_counter()
            got = run(q, where)
            latencies.append(time.perf_counter() - s)
            found[i, :got.size] = got
        total = time.perf_counter() - t
        out[str(selectivity)] = dict(found=found.tolist(), qps=len(queries) / total,
                                     p50_ms=float(np.percentile(latencies[:work["single"]], 50)) * 1e3,
                                     p99_ms=float(np.percentile(latencies[:work["single"]], 99)) * 1e3)
    print(json.dumps(out))


def bench_lance(directory: Path, queries: np.ndarray, truths: dict, threads: list[int], single: int) -> list[dict]:
    """LanceDB over the first len(queries) queries: its exact search costs about half a
    second a query at a million rows, so it gets fewer queries than the others."""
    truths = {s: truth[:len(queries)] for s, truth in truths.items()}
    np.save(directory / "queries.npy", queries)
    (directory / "work.json").write_text(json.dumps(dict(selectivities=list(truths), single=single)))
    results = []
    per_threads = {}
    for t_count in threads:
        env = thread_env(t_count)
        for var in ("LANCE_CPU_THREADS", "LANCE_IO_THREADS", "RAYON_NUM_THREADS", "TOKIO_WORKER_THREADS"):
            env[var] = str(t_count)
        proc = subprocess.run([sys.executable, __file__, "--lance-worker", str(directory)], env=env,
                              capture_output=True, text=True)
        if proc.returncode != 0:
            log(proc.stderr[-2000:])
            raise RuntimeError("LanceDB worker failed")
        per_threads[t_count] = json.loads(proc.stdout.strip().splitlines()[-1])
    for selectivity, truth in truths.items():
        first = per_threads[threads[0]][str(selectivity)]
        result = dict(system="LanceDB prefilter (flat)", selectivity=selectivity, setting="exact",
                      recall=recall_at_k(np.array(first["found"]), truth),
                      p50_warm_ms=first["p50_ms"], p99_warm_ms=first["p99_ms"],
                      p50_cold_ms=first["p50_ms"], p99_cold_ms=first["p99_ms"])
        for t_count in threads:
            # The where text is evaluated in every search: warm and cold are the same call.
            result[f"qps_warm_{t_count}"] = result[f"qps_cold_{t_count}"] = per_threads[t_count][str(selectivity)]["qps"]
        results.append(result)
        log(f"  LanceDB @ {selectivity:g}: {result['qps_warm_' + str(threads[0])]:.1f} q/s, recall {result['recall']:.3f}")
    return results


def bench_overhead(gated: GatedIndex, inner: _NuvaroCore, texts: dict[float, str], depth: dict[float, int],
                   queries: np.ndarray, n: int, count: int) -> list[dict]:
    """Per query: the gated search minus the inner index's search given the same candidates
    (warm filter), alone and with 1,000 explicit candidates to intersect; interleaved so
    that machine noise falls on both sides alike. The store's answer reaches the inner
    index prepared (checked once, as the gated index passes it), so the inner search is
    given it prepared too."""
    set_our_threads(1)
    explicit = np.sort(np.random.default_rng(5).choice(n, size=min(1000, n), replace=False))
    rows = []
    for selectivity, text in texts.items():
        if selectivity not in depth:
            continue
        allowed = gated.candidates(text)
        both = np.intersect1d(allowed, explicit)
        for label, extra, inner_candidates in (("filter", None, _PreparedCandidates(allowed)),
                                               ("filter + 1,000 explicit", explicit, both)):
            diffs, inner_times = [], []
            for q in queries[:count]:
                q1 = q[None, :]
                t0 = time.perf_counter()
                gated.search_raw(q1, K, filter=text, candidates=extra, n_candidates=depth[selectivity])
                t1 = time.perf_counter()
                inner.search_raw(q1, K, candidates=inner_candidates, n_candidates=depth[selectivity])
                t2 = time.perf_counter()
                diffs.append((t1 - t0) - (t2 - t1))
                inner_times.append(t2 - t1)
            rows.append(dict(selectivity=selectivity, case=label, overhead_us=float(np.median(diffs)) * 1e6,
                             inner_us=float(np.median(inner_times)) * 1e6))
    # What the overhead is made of, on the 1 % filter: the cache hit and the intersection.
    text = texts[0.01]
    allowed = gated.candidates(text)
    parts = dict(
        cache_hit_us=median_us(lambda: gated.candidate_store.positions(text, None), 2000),
        gated_candidates_us=median_us(lambda: gated.candidates(text), 2000),
        intersect_1000_us=median_us(lambda: _intersected(allowed, explicit), 2000),
        intersect1d_1000_us=median_us(lambda: np.intersect1d(allowed, explicit), 200),
    )
    log(f"  overhead: {rows} {parts}")
    return rows + [dict(selectivity=0.01, case="parts", **parts)]


# ---------------------------------------------------------------------------
# Report


def best_peer(results: list[dict], selectivity: float, key: str) -> tuple[str | None, float | None]:
    # A peer counts only at the target recall: a faster answer that misses it is not a rival.
    peers = [r for r in results if r["selectivity"] == selectivity and r["system"] != Gated.name and key in r
             and r["recall"] >= TARGET_RECALL]
    if not peers:
        return None, None
    lower_is_better = key.startswith("p50")
    pick = (min if lower_is_better else max)(peers, key=lambda r: r[key])
    return pick["system"], pick[key]


def summarise(doc: dict) -> tuple[str, list[str]]:
    threads = doc["settings"]["threads"]
    n = doc["settings"]["docs"]
    runs = doc.get("runs", {})
    lines = [machine_summary(doc["machine"]), "",
             f"Command: `.venv/bin/python benchmarks/bench_filtered.py --docs {n} --queries "
             f"{doc['settings']['queries']}`; {n:,} × {doc['dim']} synthetic vectors. No real-data row here: "
             "the WordNet × MiniLM rows of the vector index, filtered and not, are in its own sections. "
             f"Threads {', '.join(map(str, threads))} (builds on {doc['settings']['build_threads']}); "
             f"SQLite {sqlite3.sqlite_version}; "
             + ", ".join(f"{k} {v}" for k, v in doc["versions"].items() if v) + ". The machine was shared with "
             "other jobs: each table below names the run it comes from and the 1-minute load average before "
             "and after that run; compare figures within one table.", ""]

    def stamp(part: str) -> list[str]:
        run = runs.get(part)
        if not run:
            return []
        how = f" (`{run['command']}`)" if run.get("command") else ""
        return [f"Run {run.get('date')}{how}, package built from {run.get('source')}, "
                f"{(run.get('wall_seconds') or 0) / 60:.0f} min; load average before/after "
                f"{run.get('load_before')} / {run.get('load_after')}.", ""]

    lines += ["### Store: positions of a filter, cold (cache emptied) and warm", ""] + stamp("store") + [
              "Cold: best of " + str(doc["settings"]["repeat"]) + " calls after emptying the cache; hand-written: "
              "the shortest SQLite statement a person would write for the same answer, best of the same count; "
              "`compile_filter`: median; warm: median of 2,000 cache hits; NumPy: a boolean mask over columnar "
              "arrays and `flatnonzero`.", ""]
    table = []
    for r in doc["store"]:
        table.append([r["filter"], r["form"], f"{r['rows']:,}", r["cold_ms"], r["hand_ms"], r["compile_us"],
                      f"{r['ratio']:.2f}×", r["warm_us"], r["numpy_ms"]])
    lines.append(markdown_table(["filter", "form", "rows", "cold (ms)", "hand-written SQLite (ms)",
                                 "compile_filter (µs)", "cold / (hand + compile)", "warm (µs)", "NumPy mask (ms)"],
                                table))
    w = doc["writes"]
    lines += [""] + stamp("writes") + [markdown_table(["store operation", "CandidateStore", "plain SQLite", "note"], [
        ["schema() (ms)", w["schema_ms"], None, ""],
        ["bulk add with metadata and roles, batches of 10k (docs/s)", w["store_fill_docs_s"], w["plain_fill_docs_s"],
         f"{w['store_fill_docs_s'] / w['plain_fill_docs_s']:.2f}× executemany"],
        ["update_metadata of 10k (price and tags; s)", w["update_metadata_s"], w["plain_update_s"], "through the gated index"],
        ["save (s)", w["save_s"], w["plain_save_s"], f"file {w['file_mib']:,.0f} MiB"],
        ["load (s)", w["load_s"], None, "schema checks included"],
        ["delete 1 % (s)", w["delete_s"], None, ""],
        ["compact after it (s)", w["compact_s"], None, "renumbers every later row"],
    ]), ""]

    lines += ["### Gated vector search beside FAISS, hnswlib and LanceDB", ""] + stamp("search") + [
              f"Filter `price < s`, {doc['settings']['queries']} queries, k = {K}; each system at its first "
              f"setting with recall@{K} ≥ {TARGET_RECALL} against the exact filtered top-{K} (swept at 1 thread). "
              "Warm: our filter cached, the peers' bitmap or callable built beforehand; cold: our cache emptied "
              "before the call, the peers' NumPy mask (and bitmap) made in it. Single-query latencies at "
              f"{threads[0]} thread over up to {doc['settings']['single']} queries. LanceDB: exact search (no "
              "vector index) with `where(..., prefilter=True)`, one query per call, over the first "
              f"{doc['settings'].get('lance_queries', doc['settings']['queries'])} queries (its filter is read in "
              "every call, so warm = cold).", ""]
    table = []
    for r in doc["search"]:
        row = [f"{r['selectivity']:.1%}", r["system"], r.get("setting") or "not reached", r["recall"]]
        for t_count in threads:
            row += [r.get(f"qps_warm_{t_count}"), r.get(f"qps_cold_{t_count}")]
        row += [r.get("p50_warm_ms"), r.get("p99_warm_ms"), r.get("p50_cold_ms")]
        table.append(row)
    headers = ["selected", "system", "setting", "recall@10"]
    for t_count in threads:
        headers += [f"q/s warm, {t_count}T", f"q/s cold, {t_count}T"]
    headers += ["p50 warm (ms)", "p99 warm (ms)", "p50 cold (ms)"]
    lines += [markdown_table(headers, table), ""]

    lines += text_section(doc, stamp("text"))

    lines += ["### Filter overhead: gated search minus the inner search given the same candidates", ""] \
        + stamp("overhead") + ["Median per single query at 1 thread, the two calls interleaved; the filter warm.", ""]
    ov = [r for r in doc["overhead"] if r["case"] != "parts"]
    lines.append(markdown_table(["selected", "case", "overhead (µs)", "inner search (µs)"],
                                [[f"{r['selectivity']:.1%}", r["case"], r["overhead_us"], r["inner_us"]] for r in ov]))
    parts = next(r for r in doc["overhead"] if r["case"] == "parts")
    lines += ["", f"Made of (1 % filter, medians of back-to-back calls, so with warm caches): store cache hit "
              f"{fmt(parts['cache_hit_us'])} µs; `GatedIndex.candidates` (type checks, lock, hit) "
              f"{fmt(parts['gated_candidates_us'])} µs; the gate's intersection with 1,000 explicit positions "
              f"{fmt(parts['intersect_1000_us'])} µs (`np.intersect1d`, which it used before: "
              f"{fmt(parts.get('intersect1d_1000_us'))} µs).", ""]

    goals = []
    targets = {0.001: 10.0, 0.01: 10.0, 0.1: 2.0, 0.5: 1.0}
    for selectivity, target in targets.items():
        ours = next((r for r in doc["search"] if r["system"] == Gated.name and r["selectivity"] == selectivity), None)
        for t_count in threads:
            key = f"qps_warm_{t_count}"
            peer, peer_qps = best_peer(doc["search"], selectivity, key)
            if ours is None or key not in ours or peer_qps is None:
                goals.append(f"batch q/s at {selectivity:.1%}, {t_count} thread(s) ≥ {target:g}× best peer: not measured")
                continue
            ratio = ours[key] / peer_qps
            below = ours["recall"] < TARGET_RECALL
            verdict = ("missed: our recall levels off at " + f"{ours['recall']:.3f}" if below
                       else "met" if ratio >= target else "missed")
            goals.append(f"batch q/s at {selectivity:.1%}, {t_count} thread(s), warm: {ratio:.2f}× {peer} "
                         f"(goal ≥ {target:g}×; {verdict})")
    for selectivity in (0.001, 0.01):
        ours = next((r for r in doc["search"] if r["system"] == Gated.name and r["selectivity"] == selectivity), {})
        peer, peer_p50 = best_peer(doc["search"], selectivity, "p50_warm_ms")
        if "p50_warm_ms" in ours and peer_p50:
            ratio = ours["p50_warm_ms"] / peer_p50
            goals.append(f"single-query p50 at {selectivity:.1%}: {fmt(ours['p50_warm_ms'])} ms against "
                         f"{peer}'s {fmt(peer_p50)} ms, {ratio:.2f}× (goal ≤ 1×; {'met' if ratio <= 1 else 'missed'})")
    for r in doc.get("text", {}).get("rows", []):
        if r["system"] == GATED_BM25:
            peer = next((p for p in doc["text"]["rows"] if p["system"] == BM25S and p["selectivity"] == r["selectivity"]),
                        None)
            if peer:
                goals.append(f"BM25 at {r['selectivity']:.1%}: agreement with bm25s + mask {r['agreement']:.3f} "
                             "(expected 1.0); batch q/s warm " + ", ".join(
                                 f"{r[f'qps_warm_{t}'] / peer[f'qps_warm_{t}']:.2f}× at {t}T" for t in threads)
                             + " bm25s + weight mask (no goal set)")
    worst = max((r for r in ov if r["case"] == "filter"), key=lambda r: r["overhead_us"], default=None)
    worst_explicit = max((r for r in ov if r["case"] != "filter"), key=lambda r: r["overhead_us"], default=None)
    if worst:
        goals.append(f"warm filter overhead ≤ 10 µs per query: worst {fmt(worst['overhead_us'])} µs with the filter "
                     f"alone, {fmt(worst_explicit['overhead_us'])} µs with explicit candidates "
                     f"({'met' if max(worst['overhead_us'], worst_explicit['overhead_us']) <= 10 else 'missed'})")
    worst_cold = max(doc["store"], key=lambda r: r["ratio"])
    goals.append(f"cold positions ≤ 1.1× hand-written SQLite + compile_filter: worst {worst_cold['ratio']:.2f}× "
                 f"({worst_cold['filter']}, {worst_cold['form']}); {sum(r['ratio'] <= 1.1 for r in doc['store'])} of "
                 f"{len(doc['store'])} rows within ({'met' if worst_cold['ratio'] <= 1.1 else 'missed'})")
    lines += ["### Goals", ""] + [f"- {g}" for g in goals] + ["", "![filtered search](filtered.png)"]
    return "\n".join(lines), goals


def text_section(doc: dict, stamp: list[str]) -> list[str]:
    text = doc.get("text")
    if not text:
        return []
    threads = doc["settings"]["threads"]
    lines = ["### Gated BM25 and hybrid search beside bm25s and LanceDB", ""] + stamp + [
        f"Filter `price < s`; {text['queries']} Zipfian queries of 2 to 6 words over {text['docs']:,} documents of "
        f"50 words (the text benchmarks' corpus), k = {K}. The gated indexes share the store above; the hybrid "
        f"is the BM25 index and the vector index above, at fixed depths text_k = {text['text_depth']}, "
        f"vector_k = {text['vector_depth']}. Agreement: top-{K} overlap with the exact filtered answer "
        "(BM25: bm25s with the mask, hits of positive score; hybrid: the same cascade computed exactly, "
        "float32 distances over the masked text hits and the hybrid's fusion). Warm: our filter cached, "
        "bm25s's mask made beforehand; cold: our cache emptied, bm25s's mask made in the call. Ours: "
        "`search_raw` (BM25) and `search` (hybrid, records) with `parallel` at 2 threads; bm25s: `n_threads`. "
        "LanceDB: hybrid query (exact vector search and its full-text index, RRF) with `where(..., "
        f"prefilter=True)`, one query per call over the first {doc['settings'].get('lance_text_queries')} "
        "queries; its agreement is against our cascade, which it does not compute (it fuses the whole "
        "vector ranking), so it measures difference, not quality.", ""]
    table = []
    for r in text["rows"]:
        row = [f"{r['selectivity']:.1%}", r["system"], r["agreement"]]
        for t_count in threads:
            row += [r.get(f"qps_warm_{t_count}"), r.get(f"qps_cold_{t_count}")]
        row += [r.get("p50_warm_ms"), r.get("p99_warm_ms"), r.get("p50_cold_ms")]
        table.append(row)
    headers = ["selected", "system", f"agreement@{K}"]
    for t_count in threads:
        headers += [f"q/s warm, {t_count}T", f"q/s cold, {t_count}T"]
    headers += ["p50 warm (ms)", "p99 warm (ms)", "p50 cold (ms)"]
    builds = ", ".join(f"{name} {seconds:.0f} s" for name, seconds in text["build_seconds"].items())
    return lines + [markdown_table(headers, table), "", f"Builds: {builds}.", ""]


def plot(doc: dict, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7.5, 4.5))
    systems = sorted({r["system"] for r in doc["search"]}, key=lambda s: (s != Gated.name, s))
    for i, system in enumerate(systems):
        color = f"C{i}"
        for t_count, style in zip(doc["settings"]["threads"], ("-", "--", ":")):
            points = [(r["selectivity"], r[f"qps_warm_{t_count}"]) for r in doc["search"]
                      if r["system"] == system and f"qps_warm_{t_count}" in r]
            if points:
                xs, ys = zip(*sorted(points))
                ax.plot(xs, ys, style, marker="o", color=color, label=f"{system}, {t_count}T")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("fraction of documents the filter allows")
    ax.set_ylabel(f"batch queries/s at recall@{K} ≥ {TARGET_RECALL}")
    ax.set_title(f"Filtered k-NN, {doc['settings']['docs']:,} × {doc['dim']}, warm filter")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def load_average() -> str:
    return f"{os.getloadavg()[0]:.1f}"


PARTS = ("store", "search", "overhead", "text", "writes")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--docs", type=int, default=1_000_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=200, help="batch of queries (recall, q/s)")
    ap.add_argument("--single", type=int, default=100, help="queries timed one at a time")
    ap.add_argument("--threads", type=parse_ints, default=[1, 2])
    ap.add_argument("--build-threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3, help="calls per cold-positions figure (best is kept)")
    ap.add_argument("--budget", type=float, default=20.0,
                    help="seconds one sweep step or one single-query series may take before it stops")
    ap.add_argument("--peers", default="faiss-flat,faiss-hnsw,hnswlib,lancedb")
    ap.add_argument("--lance-queries", type=int, default=50, help="queries LanceDB answers (one per call)")
    ap.add_argument("--lance-text-queries", type=int, default=20,
                    help="queries LanceDB's hybrid search answers (one per call)")
    ap.add_argument("--parts", default=",".join(PARTS),
                    help="parts to measure; the others keep their figures from the --out file of an earlier run")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--out", type=Path, default=RESULTS_DIR / "filtered.json")
    ap.add_argument("--no-readme", action="store_true")
    ap.add_argument("--lance-worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.lance_worker:
        lance_worker(args)
        return
    started = time.perf_counter()
    load_before = load_average()
    n, peers = args.docs, set(args.peers.split(",")) - {""}
    parts = [p for p in args.parts.split(",") if p]
    unknown = sorted(set(parts) - set(PARTS))
    if unknown:
        ap.error(f"unknown parts {unknown}; choose from {', '.join(PARTS)}")
    doc: dict[str, Any] = {}
    if set(parts) != set(PARTS):
        if not args.out.exists():
            ap.error(f"--parts needs the figures of an earlier whole run in {args.out}")
        doc = json.loads(args.out.read_text())
        if doc["settings"]["docs"] != n:
            ap.error(f"{args.out} holds a run over {doc['settings']['docs']:,} documents, not {n:,}")
    machine = machine_info()

    log(f"filling the store with {n:,} documents ...")
    corpus = Corpus(n, args.seed)
    base, queries = synthetic(n, args.dim, args.queries, seed=args.seed)
    log(f"building the vector index ({args.build_threads} threads) ...")
    set_our_threads(args.build_threads)
    inner = _NuvaroCore()
    t = time.perf_counter()
    inner.add(list(corpus.ids), base, parallel=True)
    build = {"nuvaro": time.perf_counter() - t}
    gated = GatedIndex(inner, corpus.store)
    texts = {s: f"price < {s!r}" for s in SEARCH_SELECTIVITIES}
    results: dict[str, Any] = {}

    if "store" in parts:
        log("store: positions ...")
        results["store"] = bench_store(corpus, store_filters(n), args.repeat)

    depth = {r["selectivity"]: int(r["setting"].split("=")[1].split()[0]) for r in doc.get("search", [])
             if r["system"] == Gated.name and r.get("setting")}
    if "search" in parts:
        search_rows = bench_search(args, corpus, gated, base, queries, peers, build)
        results["search"] = search_rows
        depth = {r["selectivity"]: int(r["setting"].split("=")[1].split()[0]) for r in search_rows
                 if r["system"] == Gated.name and r.get("setting")}
    if "overhead" in parts:
        log("filter overhead ...")
        results["overhead"] = bench_overhead(gated, inner, texts, depth, queries, n, args.single)
    if "text" in parts:
        from bench_filtered_text import bench_text

        results["text"] = bench_text(corpus, inner, base, queries, SEARCH_SELECTIVITIES, args.threads, args.single,
                                     args.lance_text_queries, args.budget, args.seed, "lancedb" in peers,
                                     set_our_threads)
    if "writes" in parts:
        log("store writes ...")
        results["writes"] = bench_store_writes(corpus, gated, n, args.seed)

    settings = {k: (str(v) if isinstance(v, Path) else v) for k, v in vars(args).items() if k != "lance_worker"}
    stamp = dict(date=machine.get("date"), source=machine.get("source"), load_before=load_before,
                 load_after=load_average(), wall_seconds=time.perf_counter() - started,
                 command=" ".join(["--parts " + args.parts] if set(parts) != set(PARTS) else []))
    runs = doc.get("runs") or {part: {k: doc.get(k) for k in ("load_before", "load_after", "wall_seconds")}
                               | {"date": doc.get("machine", {}).get("date"),
                                  "source": doc.get("machine", {}).get("source"), "command": ""}
                               for part in PARTS if part in doc}
    for part in parts:
        runs[part] = stamp
    doc.update(benchmark="filtered", machine=machine,
               versions=package_versions(["faiss-cpu", "hnswlib", "lancedb", "bm25s", "sqlglot", "numpy"]),
               settings=settings, dim=args.dim, runs=runs, **results)
    doc.setdefault("build_seconds", {}).update(build)
    if set(parts) == set(PARTS):
        doc.update(load_before=stamp["load_before"], load_after=stamp["load_after"], wall_seconds=stamp["wall_seconds"])
    md, goals = summarise(doc)
    doc["goals"], doc["markdown"] = goals, md
    write_json(args.out, doc)
    print(md)
    if not args.no_readme:
        if "search" in parts:
            plot(doc, BENCH_DIR / "filtered.png")
        readme = BENCH_DIR / "README.md"
        if not replace_readme_block(readme, README_START, README_END, md):
            with readme.open("a") as handle:
                handle.write("\n## Filtered search (bench_filtered.py)\n\n" + README_START + "\n" + md + "\n"
                             + README_END + "\n")
    log(f"wrote {args.out} ({stamp['wall_seconds']:.0f}s)")


def bench_search(args: argparse.Namespace, corpus: Corpus, gated: GatedIndex, base: np.ndarray, queries: np.ndarray,
                 peers: set[str], build: dict) -> list[dict]:
    """Gated vector search and every vector peer at every selectivity."""
    texts = {s: f"price < {s!r}" for s in SEARCH_SELECTIVITIES}
    norms = (base.astype(np.float32) ** 2).sum(axis=1)
    truths = {s: exact_topk(base, norms, queries, np.flatnonzero(corpus.price < s)) for s in SEARCH_SELECTIVITIES}
    systems: list[System] = [Gated(gated, texts)]
    builders = {"faiss-flat": FaissFlat, "faiss-hnsw": FaissHnswSq8, "hnswlib": HnswlibFiltered}
    for key, cls in builders.items():
        if key in peers:
            log(f"building {cls.name} ...")
            t = time.perf_counter()
            systems.append(cls(base, args.build_threads))
            build[cls.name] = time.perf_counter() - t
    search_rows = []
    for system in systems:
        for selectivity in SEARCH_SELECTIVITIES:
            search_rows.append(sweep_and_measure(system, selectivity, corpus, queries, truths[selectivity],
                                                 args.threads, args.single, args.budget))
        if system is not systems[0]:
            del system.index
    del systems[1:]
    if "lancedb" in peers:
        directory = Path(tempfile.mkdtemp(prefix="bench_filtered_lance_"))
        try:
            log("writing the LanceDB table ...")
            t = time.perf_counter()
            lance_table(directory, base, corpus)
            build["LanceDB"] = time.perf_counter() - t
            search_rows += bench_lance(directory, queries[:args.lance_queries], truths, args.threads,
                                       min(args.single, args.lance_queries))
        finally:
            shutil.rmtree(directory)
    set_our_threads(args.threads[0])
    return search_rows


if __name__ == "__main__":
    main()
