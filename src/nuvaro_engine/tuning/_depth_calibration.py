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
promise (between the two depths of a grid that bracket it). A query then gets the
depth of its shape, told by its count of distinct terms.

One measurement serves every result count it can (up to MAX_RESULT_COUNT and an eighth
of the corpus): the exhaustive ranking goes to the deepest of them, and each count's recall
is read from the head of each ranking, so an application that passes its callers' k
through pauses once, not once per k. Depths are kept for a ladder of counts about 1.19
times apart; a count between two takes depths between theirs. They are made again once
the document count has moved by a quarter since; until then a corpus that grew is searched
deeper in proportion (`grown`), as the documents a query's words match grow with it. The
index saves them, so a loaded index answers as the one saved.

A query whose words match nothing is answered by its vector alone, from the vector side's
Hamming shortlist of the whole corpus. How deep that shortlist must go for the promise
differs by corpus as much (on 96-dimensional vectors over a quarter of the corpus at 100
results, where the side's own depth of 4,096 rows found 0.72 of the exact neighbours), so the same
measurement keeps, as a fourth depth, the shortlist at which the sampled vectors alone
reach the target (`alone_depths`); 0 where the side's own depth already does.
"""

from __future__ import annotations

import logging
import math
import re
import time
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Final

import numpy as np
import numpy.typing as npt

_logger = logging.getLogger(__name__)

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
# exhaustive ranking keeps as many positions as the deepest count for each sampled query.
MAX_RESULT_COUNT: Final[int] = 1024
# Result slots (queries times corpus size) per call when ranking exhaustively: the vector
# side returns a row as wide as the corpus for each query, 16 bytes a slot.
EXHAUSTIVE_SLOTS: Final[int] = 1 << 22
# The least depth measured: a result count that reaches its target there is searched to it.
SHALLOWEST: Final[int] = 16
# Result slots from which a search of the measurement runs on threads.
PARALLEL_SLOTS: Final[int] = 1 << 18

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


def depth_grid(k: int, documents: int, per_doubling: int = 4) -> list[int]:
    """Depths from k, each about 1.19 times the one before (2 ** (1 / per_doubling)), up
    to the corpus size."""
    grid: list[int] = []
    step = 0
    while True:
        depth = min(documents, max(1, math.ceil(k * 2 ** (step / per_doubling))))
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


def count_ladder(deepest: int) -> list[int]:
    """The result counts one measurement gives depths for: from 1, each about 1.19 times
    the one before, up to `deepest`; a count between two of them takes depths between
    theirs (`interpolated`)."""
    return depth_grid(1, deepest)


def _coarse(depths: Sequence[int]) -> int:
    """The coarse depth of a row of measured depths: 0 (the vector side's own) in a row
    saved before it was measured."""
    return int(depths[3]) if len(depths) > 3 else 0


def interpolated(k: int, low: int, low_depths: Sequence[int], high: int, high_depths: Sequence[int]) -> list[int]:
    """The depths for result count `k` between two neighbouring counts of the ladder,
    taken as linear in the logarithms of count and depth; never below `k`. The coarse
    depth is the deeper of the two, as 0 stands for one not known here."""
    share = math.log(k / low) / math.log(high / low)
    texts = [max(k, math.ceil(a * float((b / a) ** share) - 1e-9)) for a, b in zip(low_depths[:3], high_depths[:3])]
    if len(low_depths) > 3 or len(high_depths) > 3:
        texts.append(max(_coarse(low_depths), _coarse(high_depths)))
    return texts


def _ladder_neighbours(k: int, kept: Mapping[str, Any]) -> tuple[int, int] | None:
    """The measured result counts next below and above `k` in `kept`, when they are
    neighbours on the ladder (so a saved calibration of a few counts measures again)."""
    counts = sorted(int(key) for key, row in kept.items() if row is not None)
    below = [c for c in counts if c < k]
    above = [c for c in counts if c > k]
    if not below or not above:
        return None
    low, high = below[-1], above[0]
    return (low, high) if high <= math.ceil(low * 2 ** 0.25) + 1 else None


def _recalls(found: npt.NDArray[np.int64], truth: npt.NDArray[np.int64],
             counts: npt.NDArray[np.int64]) -> npt.NDArray[np.float64]:
    """The mean recall at each result count of `counts`: row i of `found` (document
    positions, best first, -1 in empty slots) against row i of `truth`, each cut to the
    count. The truth's j-th position, found at place f, is within both cuts from
    max(j, f) + 1 on."""
    rows, width = truth.shape
    found = found[:, :width]
    # One sorted search over all rows, each row's positions offset apart.
    span = int(max(truth.max(initial=0), found.max(initial=0))) + 1
    keys = np.where(found >= 0, found + span * np.arange(rows)[:, None], -1).ravel()
    order = np.argsort(keys, kind="stable")
    ordered = keys[order]
    wanted = (truth + span * np.arange(rows)[:, None]).ravel()
    at = np.minimum(np.searchsorted(ordered, wanted), max(ordered.size - 1, 0))
    hit = (truth.ravel() >= 0) & (ordered[at] == wanted) if ordered.size else np.zeros(wanted.size, bool)
    place = order[at] % max(found.shape[1], 1)
    # From which count on each truth position counts (width + 1: never).
    start = np.where(hit, np.maximum(place.reshape(-1), np.tile(np.arange(width), rows)) + 1, width + 1)
    reached = np.bincount((np.repeat(np.arange(rows), width) * (width + 2) + start), minlength=rows * (width + 2))
    reached = np.cumsum(reached.reshape(rows, width + 2), axis=1)[:, counts]
    held = np.cumsum(truth >= 0, axis=1)[:, counts - 1]
    return np.mean(np.where(held > 0, reached / np.maximum(held, 1), 1.0), axis=0)


def _in_chunks(rows: int, width: int, cost: int, columns: int,
               search: Callable[[slice, bool], Any]) -> npt.NDArray[np.int64]:
    """The positions `search(part, team)` answers for `rows` queries, `columns` a query,
    asked in parts of at most EXHAUSTIVE_SLOTS result slots (`width` a query) and on a
    thread team where a part's `cost` slots a query make one worth waking: a small search
    takes less than a team costs to wake."""
    chunk = max(1, EXHAUSTIVE_SLOTS // width)
    parts = []
    for start in range(0, rows, chunk):
        part = slice(start, min(rows, start + chunk))
        size = part.stop - start
        parts.append(np.asarray(search(part, size * cost >= PARALLEL_SLOTS), dtype=np.int64).reshape(size, -1))
    return np.concatenate(parts) if parts else np.empty((0, columns), np.int64)


def searches_own_way(vector_index: Any) -> bool:
    """Whether the vector side runs the package's own search, whose coarse depth a call
    may set (`n_candidates`); a side whose class replaced it is called as it expects."""
    from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore

    return getattr(type(vector_index), "search_raw", None) is _NuvaroCore.search_raw


def alone_depths(vector_index: Any, vectors: npt.NDArray[np.float32], counts: npt.NDArray[np.int64],
                 aims: npt.NDArray[np.float64], documents: int) -> list[int]:
    """For each result count of `counts`, the coarse depth (`n_candidates`) at which the
    vector side, searching `vectors` over the whole corpus, reaches that count's aim of
    mean recall against its exact ranking (every row reranked); 0 where its own depth
    already does, or where it is not the package's own vector side. Recall grows with the
    depth (a deeper shortlist holds the shallower one), so a depth that reaches an aim
    its own depth misses is deeper than its own: a query never gets a shallower shortlist
    than the side's own."""
    depths = [0] * len(counts)
    if not searches_own_way(vector_index) or not len(counts):
        return depths
    deepest = int(counts.max())

    def ranked(coarse: int | None) -> npt.NDArray[np.int64]:
        return _in_chunks(len(vectors), deepest, documents if coarse is None else coarse, deepest,
                          lambda part, team: vector_index.search_raw(vectors[part], k=deepest, n_candidates=coarse,
                                                                     parallel=team)[0])

    truth = ranked(documents)
    missed = _recalls(ranked(None), truth, counts) < aims
    # Steps of 1.41 and the first that reaches the aim: a depth between two grid depths
    # could fall below the side's own, which is not known here.
    for coarse in depth_grid(min(documents, 2 * deepest), documents, per_doubling=2):
        if not missed.any():
            break
        reached = missed & (_recalls(ranked(coarse), truth, counts) >= aims)
        for i in np.flatnonzero(reached):
            depths[i] = coarse
        missed &= ~reached
    return depths


def calibrate(settings: Mapping[str, Any], targets: Mapping[int, float]) -> dict[int, list[int]] | None:
    """For each result count of `targets`, the depth at which each query shape's sampled
    queries reach that count's target mean recall against the exhaustive cascade
    (`between` the grid depths that bracket it), as [one or two terms, three, four or
    more], then the vector side's coarse depth for a query whose words match nothing
    (`alone_depths`); None when the sides cannot be sampled or a count is past what is
    measured.
    One exhaustive ranking to the deepest count and one search per grid depth serve
    every count. `settings` are the index's constructor settings (its two sides among
    them)."""
    from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

    text_index, vector_index = settings["text_index"], settings["vector_index"]
    texts = getattr(text_index, "_texts", None)
    if texts is None or not hasattr(text_index, "_query_tokens") or not hasattr(text_index, "_match_counts"):
        return None
    documents = len(texts)
    if documents < MIN_DOCUMENTS or int(vector_index.size) != documents or not targets:
        return None
    deepest = max(targets)
    if min(targets) < 1 or deepest > MAX_RESULT_COUNT or 8 * deepest > documents:
        return None
    rng = np.random.default_rng(SEED)
    rows = np.sort(rng.choice(documents, size=min(SAMPLE_DOCUMENTS, documents), replace=False))
    own = decoded_rows(vector_index, rows)
    if own is None:
        return None
    started = time.perf_counter()
    _logger.info("measuring the hybrid index's text depths on %d documents for result counts up to %d: "
                 "a pause of seconds, once until the document count moves by a quarter", documents, deepest)
    queries = sample_queries(text_index, texts, rows, rng)
    vectors = np.repeat(own, 3, axis=0)
    shapes = np.array(query_shapes(text_index._query_tokens(queries)))

    def ranked(text_k: int, picked: npt.NDArray[np.intp]) -> npt.NDArray[np.int64]:
        # The vector side ranks every text candidate (no more are there), as in the
        # exhaustive cascade, so a ranking to the deepest count holds each shallower
        # count's as its head, and the depth found is the one the text side needs. Cut
        # at the tuned vector depth instead, the searches lost what that cut loses, which
        # no text depth buys back: a high target was then reached only at the whole
        # corpus, and "accurate" searched every match for the recall a share of them gave.
        hybrid = _VorlexCore(**settings, text_k=text_k, vector_k=text_k)
        width = max(text_k, deepest)
        return _in_chunks(len(picked), width, width, deepest,
                          lambda part, team: hybrid._search_raw([queries[i] for i in picked[part]],
                                                                vectors[picked[part]], deepest, parallel=team)[0])

    counts = np.array(sorted(targets), dtype=np.int64)
    aims = np.array([targets[int(c)] for c in counts])
    truth = ranked(documents, np.arange(len(queries)))
    # Each depth searched costs about what the sides' scoring of every sampled query
    # costs, whatever the depth: steps of 1.41, with the depth taken between the two that
    # bracket a target (`between`), which leans deep where recall bends; none below
    # SHALLOWEST, which a search hardly feels.
    grid = depth_grid(min(SHALLOWEST, documents), documents, per_doubling=2)
    # Each shape is measured on the queries made for it: a document's one or two words,
    # its three longest, its longest clause (query i was made by maker i % 3). A short
    # query made of rarer words falls into the first shape too, but pooled with the broad
    # ones it made that shape look easier than the broad queries it is there for.
    makers = np.arange(len(queries)) % 3
    made = [np.flatnonzero((shapes == shape) & (makers == shape)) for shape in range(3)]
    depths = [np.zeros(len(counts), np.int64) if len(picked) >= MIN_SHAPE_QUERIES else None for picked in made]
    before = [np.zeros(len(counts)) for _ in range(3)]
    # Up the grid until every count of every shape reached its target, the shapes that
    # still need it searched together: recall grows with the depth, and the last depth,
    # the whole corpus, is the exhaustive cascade itself.
    for step, depth in enumerate(grid):
        going = [(shape, row) for shape, row in enumerate(depths) if row is not None and not bool(np.all(row > 0))]
        if not going:
            break
        positions = ranked(depth, np.concatenate([made[shape] for shape, _ in going]))
        start = 0
        for shape, reached in going:
            size = len(made[shape])
            recall = _recalls(positions[start:start + size], truth[made[shape]], counts)
            start += size
            for i in np.flatnonzero((reached == 0) & (recall >= aims)):
                count = int(counts[i])
                if step == 0 or depth <= count:
                    reached[i] = max(depth, count)
                else:
                    reached[i] = max(count, between(grid[step - 1], float(before[shape][i]), depth,
                                                    float(recall[i]), float(aims[i])))
            before[shape] = recall
    found = [None if row is None else [int(d) for d in row] for row in depths]
    measured = [row for row in found if row is not None]
    if not measured:
        return None
    deepest_depths = np.max(measured, axis=0)
    alone = alone_depths(vector_index, own, counts, aims, documents)
    _logger.info("measured the text depths in %.1f s", time.perf_counter() - started)
    return {int(c): [int(deepest_depths[i]) if row is None else row[i] for row in found] + [alone[i]]
            for i, c in enumerate(counts)}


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


def _promise(tuner: Any, documents: int, count: int, preference: Any, otherwise: float) -> float:
    """The tuner's promise for `count` results, or `otherwise` where it tells none that is
    a recall."""
    promised = getattr(tuner.predict(documents, count, preference), "expected_recall", None) \
        if tuner is not None else None
    if isinstance(promised, bool) or not isinstance(promised, (int, float)) or not 0.0 <= promised <= 1.0:
        return otherwise
    return float(promised)


def grown(depths: Sequence[int] | None, held: int, documents: int) -> list[int] | None:
    """Depths measured on `held` documents for a corpus of `documents`: deeper in
    proportion where it grew, as is the rank at which a query's neighbours lie among the
    documents its words match; never shallower where it shrank, which costs a little time
    and no recall. Kept unscaled, the depths of a corpus grown by a fifth lost up to 0.045
    of "fast"'s recall, under its floor (benchmarks/README.md, "Depths of a corpus filled a
    little at a time")."""
    if depths is None or documents <= held or held <= 0:
        return None if depths is None else list(depths)
    return [min(documents, math.ceil(int(d) * documents / held - 1e-9)) for d in depths]


def measured_depths(cache: Mapping[str, Any] | None, settings: Mapping[str, Any], documents: int, k: int,
                    promised: float, tuner: Any = None) -> tuple[Mapping[str, Any], list[int] | None]:
    """The calibrated depths for result count `k`, and the cache to keep: `cache` itself
    while it holds them, or the depths of the ladder counts on either side of `k`
    (`interpolated`), and the document count is within a quarter of the one it was made
    at (its depths `grown` to the count); else a new one. A measurement covers every count
    of the ladder it can serve (`calibrate`, each for the `target_recall` of the `tuner`'s
    promise for it; `promised` is `k`'s). A cache is never changed once made, so a save may
    read it while another thread searches."""
    held = cache.get("documents") if cache is not None else None
    kept: Mapping[str, Any] = cache["depths"] if cache is not None and isinstance(held, int) else {}
    if not isinstance(held, int) or (documents != held and abs(documents - held) * 4 >= max(held, 1)):
        held, kept = documents, {}
    key = str(k)
    if cache is not None and kept is cache.get("depths"):
        if key in kept:
            return cache, grown(kept[key], held, documents)
        neighbours = _ladder_neighbours(k, kept)
        if neighbours is not None:
            low, high = neighbours
            return cache, grown(interpolated(k, low, kept[str(low)], high, kept[str(high)]), held, documents)
    preference = settings.get("speed_preference")
    deepest = min(MAX_RESULT_COUNT, documents // 8)
    if k > deepest:
        return {"documents": held, "depths": {**kept, key: None}}, None
    counts = set(count_ladder(deepest)) | {k}
    targets = {c: target_recall(promised if c == k else _promise(tuner, documents, c, preference, promised),
                                preference) for c in counts}
    depths = calibrate(settings, targets)
    if depths is None:
        return {"documents": held, "depths": {**kept, key: None}}, None
    # What was kept still answers as before: at one document count a search never changes
    # depths it has used.
    # Depths measured now, on more documents than the cache was made at, are kept as at
    # that count, so that growing them back gives at least what was measured.
    shrunk = {str(c): None if row is None else [max(1 if i < 3 else 0, math.ceil(d * held / documents))
                                                if documents > held else d for i, d in enumerate(row)]
              for c, row in depths.items()}
    measured = {**shrunk, **kept}
    return {"documents": held, "depths": measured}, grown(measured[key], held, documents)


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
        if not isinstance(row, list) or len(row) not in (3, 4) or any(type(d) is not int for d in row) \
                or any(d < 1 for d in row[:3]) or _coarse(row) < 0:
            return f'"depths" entry {key!r} must be null or three positive integers, then at most a coarse depth of 0 or more'
    return None


def copy_saved(value: Mapping[str, Any]) -> dict[str, Any]:
    """A calibration as plain dicts, lists and ints: what is saved, or what a load keeps."""
    return {"documents": int(value["documents"]),
            "depths": {str(k): None if row is None else [int(d) for d in row] for k, row in value["depths"].items()}}

