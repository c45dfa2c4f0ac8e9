"""The text depths a hybrid index searches to, measured on its own documents.

How deep a query's vector neighbours lie in the text side's ranking of the documents its
words match differs from corpus to corpus by a factor of a hundred, and from one query
shape to another: one or two common words rank thousands of documents alike, a sentence
sets a few apart. No statistic of the query's text alone told the depth closely enough
for a preference to keep its promise without buying recall nobody asked for. So the index asks
its own documents: it makes queries of each shape from a sample of them (one or two of a
document's words, drawn as often as documents hold them; its three longest words; its
longest clause), with the document's vector as decoded from the 8-bit codes, ranks them
exhaustively, and keeps for each shape the depth at which its mean recall reaches the
promise (between the two depths of a fine grid that bracket it). A query then gets the
depth of its shape, told by its count of distinct terms.

The result is kept per result count and made again once the document count has moved by
a quarter since; the index saves it, so a loaded index answers as the one saved.
"""

from __future__ import annotations

import math
import re
from collections.abc import Mapping, Sequence
from typing import Any, Final

import numpy as np
import numpy.typing as npt

# Below this many documents the depth rule of the score heads serves: the sample would be
# a large part of the corpus, and a search is cheap at any depth.
MIN_DOCUMENTS: Final[int] = 2048
# Documents sampled; each gives one query of each shape. The mean recall of a shape then
# has a standard error of about 0.02.
SAMPLE_DOCUMENTS: Final[int] = 240
# A shape with fewer sampled queries than this takes the deepest depth measured.
MIN_SHAPE_QUERIES: Final[int] = 24
# Above the promise, for the sampling error of the mean and for user queries that come
# out harder than the sampled ones (on the manual pages' NAME lines, by up to 0.03)...
MARGIN: Final[float] = 0.03
# ...but no more than half the way to the recall past which a preference buys what it is
# not there for, its floor plus ROOM: what users' queries get lands within a few
# hundredths of the target either way, so the middle of that band is the safest aim.
# Where that band reaches a recall of 1 (the exhaustive cascade itself), three quarters
# of the way: halfway left one corpus's broad queries 0.016 short of "accurate"'s promise.
FLOORS: Final[Mapping[str, float]] = {"fast": 0.80, "balanced": 0.90, "accurate": 0.95}
ROOM: Final[float] = 0.08
SEED: Final[int] = 75_075
# Result counts past this, or past an eighth of the corpus, keep the score-head rule: the
# exhaustive ranking keeps k ids for each sampled query, so its memory grows with k.
MAX_RESULT_COUNT: Final[int] = 1024
# Result slots (queries times corpus size) per call when ranking exhaustively: the vector
# side returns a row as wide as the corpus for each query, 16 bytes a slot.
EXHAUSTIVE_SLOTS: Final[int] = 1 << 22

# Words of three letters or more: a code name such as "get_event_loop" is the longest
# string of a document that holds one, and made of it a query names its one document; a
# user types its words.
_WORD = re.compile(r"[^\W\d_]{3,}")
_CLAUSE_BREAK = re.compile(r'[;"]|: |\. |\? |! | - ')


def query_shape(terms: int) -> int:
    """0 for a query of one or two distinct terms, 1 for three, 2 for four or more."""
    return 0 if terms <= 2 else 1 if terms == 3 else 2


def query_shapes(token_lists: Sequence[Sequence[str]]) -> list[int]:
    return [query_shape(len(set(tokens))) for tokens in token_lists]


def _words(text: str) -> list[str]:
    return list(dict.fromkeys(w.lower() for w in _WORD.findall(text)))


def _keywords(text: str) -> str:
    words = _words(text)
    if not words:
        return text
    keep = set(sorted(words, key=len, reverse=True)[:3])
    return " ".join(w for w in words if w in keep)


def _clause(text: str) -> str:
    spans = [span.strip() for span in _CLAUSE_BREAK.split(text)]
    spans = [span for span in spans if span]
    return max(spans, key=lambda span: len(span.split())) if spans else text


def sample_queries(text_index: Any, texts: Sequence[str], rows: npt.NDArray[np.int64],
                   rng: np.random.Generator) -> list[str]:
    """Three queries per sampled document, in this order: one or two of its words
    (alternately), drawn in proportion to how many documents hold them; its three longest
    words; its longest clause."""
    own = [_words(texts[int(r)]) for r in rows]
    vocabulary = sorted({w for words in own for w in words})
    held = dict(zip(vocabulary, np.asarray(text_index._match_counts(vocabulary), dtype=np.float64).tolist())) \
        if vocabulary else {}
    queries: list[str] = []
    for j, (r, words) in enumerate(zip(rows, own)):
        text = texts[int(r)]
        weights = np.array([held.get(w, 0.0) for w in words], dtype=np.float64)
        if weights.sum() > 0:
            picked = rng.choice(len(words), size=min(int((weights > 0).sum()), 1 + j % 2), replace=False,
                                p=weights / weights.sum())
            queries.append(" ".join(words[p] for p in sorted(picked)))
        else:
            queries.append(text)
        queries.append(_keywords(text))
        queries.append(_clause(text))
    return queries


def decoded_rows(vector_index: Any, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.float32] | None:
    """The vectors at `rows` as the 8-bit codes give them back (each value the middle of
    its step), or None for a vector side that does not tell its codes."""
    params = getattr(vector_index, "_params", None)
    matrix = getattr(vector_index, "_matrix", None)
    edges = getattr(params, "boundaries", None)
    if matrix is None or edges is None:
        return None
    codes = np.asarray(matrix)
    edges = np.asarray(edges, dtype=np.float64)
    if codes.ndim != 2 or edges.ndim != 2 or edges.shape[0] != codes.shape[1] or edges.shape[1] < 2:
        return None
    if rows.size and int(rows.max()) >= codes.shape[0]:
        return None
    picked = codes[rows].astype(np.intp)
    columns = np.arange(codes.shape[1])[None, :]
    half = (edges[:, 1] - edges[:, 0]) / 2.0
    return np.ascontiguousarray(edges[columns, np.minimum(picked, edges.shape[1] - 1)] + half, dtype=np.float32)


def depth_grid(k: int, documents: int) -> list[int]:
    """Depths from k, each about 1.19 times the one before, up to the corpus size: the
    steps are fine, so that the depth found gives little more than the promise."""
    grid: list[int] = []
    step = 0
    while True:
        depth = min(documents, max(1, math.ceil(k * 2 ** (step / 4))))
        if not grid or depth > grid[-1]:
            grid.append(depth)
        if depth >= documents:
            return grid
        step += 1


def between(shallow: int, below: float, deep: int, above: float, target: float) -> int:
    """The depth between two grid depths at which the recall, taken as linear in the
    logarithm of the depth, reaches `target`: `below` is the recall at `shallow` (under the
    target), `above` at `deep`. Taking the deeper grid depth instead gives on average half
    a step more recall than asked for."""
    if not above > below:
        return deep
    share = min(1.0, max(0.0, (target - below) / (above - below)))
    return min(deep, max(shallow + 1, math.ceil(shallow * float((deep / shallow) ** share))))


def _hit_ids(results: Sequence[Sequence[Any]]) -> list[set[str]]:
    return [{hit.id for hit in row} for row in results]


def _recall(found: list[set[str]], truth: list[set[str]]) -> float:
    return float(np.mean([len(f & t) / len(t) if t else 1.0 for f, t in zip(found, truth)]))


def calibrate(settings: Mapping[str, Any], k: int, target: float) -> list[int] | None:
    """For result count `k`, the depth at which each query shape's sampled queries reach
    a mean recall of `target` against the exhaustive cascade (`between` the grid depths
    that bracket it), as [one or two terms, three, four or more]; None when the sides
    cannot be sampled.
    `settings` are the index's constructor settings (its two sides among them)."""
    from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

    text_index, vector_index = settings["text_index"], settings["vector_index"]
    texts = getattr(text_index, "_texts", None)
    if texts is None or not hasattr(text_index, "_query_tokens") or not hasattr(text_index, "_match_counts"):
        return None
    documents = len(texts)
    if documents < MIN_DOCUMENTS or int(vector_index.size) != documents:
        return None
    if k > MAX_RESULT_COUNT or 8 * k > documents:
        return None
    rng = np.random.default_rng(SEED)
    rows = np.sort(rng.choice(documents, size=min(SAMPLE_DOCUMENTS, documents), replace=False))
    own = decoded_rows(vector_index, rows)
    if own is None:
        return None
    queries = sample_queries(text_index, texts, rows, rng)
    vectors = np.repeat(own, 3, axis=0)
    shapes = np.array(query_shapes(text_index._query_tokens(queries)))

    def searched(text_k: int, vector_k: int | None, picked: npt.NDArray[np.intp]) -> list[set[str]]:
        hybrid = _VorlexCore(**settings, text_k=text_k, vector_k=vector_k)
        found: list[set[str]] = []
        chunk = max(1, EXHAUSTIVE_SLOTS // documents) if vector_k is not None else len(picked)
        for start in range(0, len(picked), chunk):
            part = picked[start:start + chunk]
            found += _hit_ids(hybrid.search([queries[i] for i in part], vectors[part], k=k, parallel=True))
        return found

    everything = np.arange(len(queries))
    truth = searched(documents, documents, everything)
    grid = depth_grid(k, documents)
    depths: list[int | None] = []
    # Each shape is measured on the queries made for it: a document's one or two words,
    # its three longest, its longest clause (query i was made by maker i % 3). A short
    # query made of rarer words falls into the first shape too, but pooled with the broad
    # ones it made that shape look easier than the broad queries it is there for.
    makers = np.arange(len(queries)) % 3
    for shape in range(3):
        picked = np.flatnonzero((shapes == shape) & (makers == shape))
        if len(picked) < MIN_SHAPE_QUERIES:
            depths.append(None)
            continue
        wanted = [truth[i] for i in picked]
        reached: dict[int, float] = {}

        def recall_at(step: int) -> float:
            if step not in reached:
                reached[step] = _recall(searched(grid[step], None, picked), wanted)
            return reached[step]

        # The least grid depth that reaches the target: recall grows with the depth, and
        # the last depth, the whole corpus, is the exhaustive cascade itself.
        low, high = 0, len(grid) - 1
        while low < high:
            middle = (low + high) // 2
            if recall_at(middle) >= target:
                high = middle
            else:
                low = middle + 1
        depths.append(grid[low] if low == 0 else
                      between(grid[low - 1], recall_at(low - 1), grid[low], recall_at(low), target))
    measured = [d for d in depths if d is not None]
    if not measured:
        return None
    deepest = max(measured)
    return [deepest if d is None else d for d in depths]


def target_recall(promised: float, preference: Any) -> float:
    """The mean recall the depths are measured for: the promise plus MARGIN, or less where
    the preference's band above its promise is narrower (see ROOM); never less than the
    preference's floor plus MARGIN."""
    floor = FLOORS.get(preference) if isinstance(preference, str) else None
    if floor is None:
        return min(1.0, promised + MARGIN)
    ceiling = floor + ROOM
    share = 0.5 if ceiling < 1.0 else 0.75
    aimed = min(1.0, promised + MARGIN, max(promised, promised + share * (min(ceiling, 1.0) - promised)))
    # Past the largest corpus the model measured, its promise is an extrapolation that
    # falls below the floor; the depths measured here can still reach the floor.
    return max(aimed, min(1.0, floor + MARGIN))


def measured_depths(cache: Mapping[str, Any] | None, settings: Mapping[str, Any], documents: int, k: int,
                promised: float) -> tuple[Mapping[str, Any], list[int] | None]:
    """The calibrated depths for result count `k` (`calibrate` for the `target_recall`
    of the promise), and the cache to keep: `cache` itself while it holds them and the
    document count is within a quarter of the one it was made at; else a new one. A cache
    is never changed once made, so a save may read it while another thread searches."""
    held = cache.get("documents") if cache is not None else None
    kept: Mapping[str, Any] = cache["depths"] if cache is not None and isinstance(held, int) else {}
    if not isinstance(held, int) or (documents != held and abs(documents - held) * 4 >= max(held, 1)):
        held, kept = documents, {}
    key = str(k)
    if cache is not None and key in kept and kept is cache.get("depths"):
        return cache, kept[key]
    depths = calibrate(settings, k, target_recall(promised, settings.get("speed_preference")))
    return {"documents": held, "depths": {**kept, key: depths}}, depths


def check_saved(value: Any) -> str | None:
    """What is wrong with a saved calibration (config.json's "depth_calibration"), or None."""
    if not isinstance(value, dict) or set(value) != {"documents", "depths"}:
        return 'must be an object with the keys "documents" and "depths"'
    documents, depths = value["documents"], value["depths"]
    if type(documents) is not int or documents < 0:
        return '"documents" must be a non-negative integer'
    if not isinstance(depths, dict):
        return '"depths" must be an object'
    for key, row in depths.items():
        if not key.isdigit() or int(key) < 1 or int(key) > 2**31 - 1:
            return f'"depths" key {key!r} must be a result count'
        if row is None:
            continue
        if not isinstance(row, list) or len(row) != 3 or any(type(d) is not int or d < 1 for d in row):
            return f'"depths" entry {key!r} must be null or three positive integers'
    return None


def copy_saved(value: Mapping[str, Any]) -> dict[str, Any]:
    """A calibration as plain dicts, lists and ints: what is saved, or what a load keeps."""
    return {"documents": int(value["documents"]),
            "depths": {str(k): None if row is None else [int(d) for d in row] for k, row in value["depths"].items()}}

