"""BM25 retrieval of a batch whose queries each have a depth of their own, in one pass.

A hybrid index searches each query of a batch to its own text depth. Asking bm25s once
per distinct depth split a batch into a dozen small retrievals, each waking a thread
team for a few queries. Here one Numba pass ranks every query to its own depth.

A row is exactly the row bm25s's retrieval returns for that query alone at that depth:
it is made by bm25s's own jitted scoring and top-k selection, called with the same
arguments as bm25s's retrieval calls them. Cutting a deeper row would not do: the top-k
heap's choice and order among documents of equal score depend on k.

Only a model whose `retrieve` is bm25s's own, on its Numba backend, of a bm25s release
whose retrieval was checked step for step against this pass, is ranked this way; any
other is asked once per distinct depth, as before.
"""

from __future__ import annotations

import threading
from typing import Any, Final

import bm25s
import numpy as np
from bm25s import BM25
from numba import get_num_threads, njit, prange, set_num_threads

from nuvaro_engine._numba_cache import cache_compiled

# The pass calls bm25s's private scoring and selection as its retrieval calls them. Other
# releases may score or select in other steps, which would make a batch's row differ from
# its query's alone without a word, so they take the per-depth road.
CHECKED_RELEASES: Final[frozenset[str]] = frozenset({"0.3.16"})
_CHECKED: Final[bool] = getattr(bm25s, "__version__", None) in CHECKED_RELEASES
if _CHECKED:
    from bm25s.numba import retrieve_utils, selection

    _relevance = retrieve_utils._compute_relevance_from_scores_jit_ready
    _top_k = selection._numba_sorted_top_k


def _rows_at_depths(query_tokens_ids_flat: Any, query_pointers: Any, depths: Any, row_starts: Any, order: Any,
                    share_starts: Any, sorted: Any, dtype: Any, data: Any, indptr: Any, indices: Any, num_docs: Any,
                    nonoccurrence_array: Any = None, weight_mask: Any = None) -> Any:
    n_queries = len(query_pointers) - 1
    top_scores = np.zeros(row_starts[n_queries], dtype=dtype)
    top_indices = np.full(row_starts[n_queries], -1, dtype=np.int64)
    # One share of the queries per thread (`_shares`); each row goes to its own place.
    for share in prange(len(share_starts) - 1):
        for j in range(share_starts[share], share_starts[share + 1]):
            i = order[j]
            query_tokens_single = query_tokens_ids_flat[query_pointers[i]:query_pointers[i + 1]]
            # bm25s's retrieval, step for step, at this query's depth.
            scores_single = _relevance(
                query_tokens_ids=query_tokens_single,
                data=data,
                indptr=indptr,
                indices=indices,
                num_docs=num_docs,
                dtype=dtype,
            )
            if nonoccurrence_array is not None:
                nonoccurrence_scores = nonoccurrence_array[query_tokens_single].sum()
                scores_single += nonoccurrence_scores
            if weight_mask is not None:
                scores_single = scores_single * weight_mask
            row_scores, row_indices = _top_k(scores_single, k=depths[i], sorted=sorted)
            start = row_starts[i]
            top_scores[start:start + len(row_scores)] = row_scores
            top_indices[start:start + len(row_scores)] = row_indices
    return top_scores, top_indices


def _shares(depths: np.ndarray, threads: int) -> tuple[np.ndarray, np.ndarray]:
    """The queries in the order the threads take them, and where each thread's share
    starts (`threads` + 1 offsets). A query costs about as its depth (its top-k, and the
    matches that set it), and a batch's depths spread from 1 to the corpus: cut into runs
    of the batch's order, as a parallel loop shares out its turns, one thread drew most of
    the deep queries while the others waited (in a batch of one- and two-word queries, its
    share took up to half again the mean). Dealt deepest first in turn, forth and back,
    the shares come out even."""
    n = len(depths)
    threads = max(1, min(threads, n))
    if threads == 1:
        return np.arange(n, dtype=np.int64), np.array([0, n], dtype=np.int64)
    deepest_first = np.argsort(-depths, kind="stable")
    turn, seat = np.divmod(np.arange(n), threads)
    share = np.where(turn % 2 == 0, seat, threads - 1 - seat)
    order = deepest_first[np.argsort(share, kind="stable")].astype(np.int64)
    share_starts = np.zeros(threads + 1, dtype=np.int64)
    np.cumsum(np.bincount(share, minlength=threads), out=share_starts[1:])
    return order, share_starts


# As bm25s does: one thread runs serially, so that it never enters Numba's pool (which
# some threading layers cannot share between threads).
_rows_parallel = njit(parallel=True, nogil=True)(_rows_at_depths)
_rows_serial = njit(nogil=True)(_rows_at_depths)
# Their disk cache is switched on at the first pass, not at import: making it tries its
# folder beside this file, and an import while the package is built (its stubs are made
# from the source tree) must leave the source tree as it found it.
_cache_switched = threading.Lock()
_cache_on = False


def _cache_kernels() -> None:
    global _cache_on
    if not _cache_on:
        cache_compiled(_rows_parallel)
        cache_compiled(_rows_serial)
        _cache_on = True


def _switch_cache_on() -> None:
    with _cache_switched: _cache_kernels()  # noqa: E701


def _one_pass(model: Any) -> bool:
    return _CHECKED and getattr(type(model), "retrieve", None) is BM25.retrieve and \
        getattr(model, "backend", None) == "numba"


def retrieve_at_depths(model: Any, query_tokens: list[list[str]], depths: np.ndarray, n_threads: int,
                       weight_mask: np.ndarray | None) -> tuple[np.ndarray, np.ndarray]:
    """Positions (int64) and scores of every query's row, one row after another (row i
    ``depths[i]`` long: rows as deep as the widest would cost a batch of many depths more
    than its search): what ``model.retrieve`` returns for query i alone with
    ``k=depths[i]``. Every depth is from 1 to the model's document count."""
    depths = np.ascontiguousarray(depths, dtype=np.int64)
    row_starts = np.zeros(len(depths) + 1, dtype=np.int64)
    np.cumsum(depths, out=row_starts[1:])
    if not _one_pass(model):
        ids = np.full(row_starts[-1], -1, dtype=np.int64)
        scores = np.zeros(row_starts[-1], dtype=np.float64)
        for depth in np.unique(depths).tolist():
            rows = np.flatnonzero(depths == depth)
            part_ids, part_scores = model.retrieve([query_tokens[r] for r in rows.tolist()], k=depth,
                                                   show_progress=False, n_threads=n_threads,
                                                   weight_mask=weight_mask)
            slots = row_starts[rows][:, None] + np.arange(depth)
            ids[slots] = np.asarray(part_ids)
            scores[slots] = np.asarray(part_scores)
        return ids, scores
    # What bm25s's retrieval does before its kernel: tokens to ids, unknown ones left out.
    token_ids = [model.get_tokens_ids(tokens) for tokens in query_tokens]
    int_dtype = np.dtype(model.int_dtype)
    query_pointers = np.cumsum([0] + [len(ids) for ids in token_ids], dtype=int_dtype)
    flat = np.concatenate(token_ids).astype(int_dtype) if token_ids else np.zeros(0, dtype=int_dtype)
    scores_matrix = model.scores
    _switch_cache_on()
    kernel = _rows_parallel if n_threads > 1 else _rows_serial
    order, share_starts = _shares(depths, n_threads)
    kept_threads = None
    if n_threads > 1:
        kept_threads = get_num_threads()
        set_num_threads(n_threads)
    try:
        scores, ids = kernel(
            query_tokens_ids_flat=flat,
            query_pointers=query_pointers,
            depths=depths,
            row_starts=row_starts,
            order=order,
            share_starts=share_starts,
            sorted=True,
            dtype=np.dtype(model.dtype),
            data=scores_matrix["data"],
            indptr=scores_matrix["indptr"],
            indices=scores_matrix["indices"],
            num_docs=scores_matrix["num_docs"],
            nonoccurrence_array=model.nonoccurrence_array,
            weight_mask=weight_mask,
        )
    finally:
        if kept_threads is not None:
            set_num_threads(kept_threads)
    return ids, scores
