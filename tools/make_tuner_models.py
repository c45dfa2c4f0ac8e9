"""Makes the sub-k tuner models that ship for the text indexes:
src/nuvaro_engine/tuning/models/<index type>.npz (relevance: BM25; lookup: keyword).

Seeded and deterministic for a given machine; run by hand when the indexes change, never by
CI. It measures the hybrid cascade of the package's own parts -- the text index of the
type asked (`_RelevanceCore` for BM25), the vector index (`_NuvaroCore`) and the hybrid's
default fusion (`ReciprocalRankFusion` with the hybrid's default weights, text 0.1 and
vector 1.0) -- on real text that any machine can make (benchmarks/datasets.py):

- WordNet 3.0 (the Debian package wordnet-base): one document per synset, "lemmas:
  definition", and example sentences of the glosses as queries (no document holds them);
- the Python standard library's API entries: one document per documented module, class,
  function and method, "qualified.name: docstring summary", and the first sentence of
  held-out entries as queries;

both with all-MiniLM-L6-v2 embeddings (the embedding environment of the benchmarks). For
the keyword index (lookup) each query is instead the three longest words of its sentence,
embedded as such (`datasets.keyword_query`).
Smaller corpora are seeded samples of the documents; where both corpora reach a size, the
model keeps the lower of their recalls at every node (see `pooled`).

Ground truth for a query is the exhaustive cascade: what the hybrid returns with text_k and
vector_k equal to the corpus size -- every text hit with a positive score, the vector
ranking of those hits, fused by the default fusion (a query whose text matched nothing: its
vector ranking of the whole corpus). For every (corpus size, cutoff c, text depth d) node
the cascade runs through the hybrid itself -- the text side to depth d, the vector index
restricted to its positive-score hits at the vector depth for c, the default fusion to c
results -- and its recall@c against the truth is recorded.

Each speed preference is a recall target: "fast" the shallowest depth that reaches 0.80,
"balanced" 0.90, "accurate" 0.95 (each plus TARGET_MARGIN for sampling; for BM25, from
MEASURED_FROM documents, where the hybrid measures its own depths and the model's depth
only sets the promise, plus MEASURED_MARGIN). The marginal
value of one more text candidate at a node is shaped so that it falls to a preference's
price exactly at the depth where the node's measured recall reaches that preference's
target (or stays above the price to the deep end when the target is never reached).
Recall itself is the measured (monotone-smoothed) grid, at a size where both corpora were
measured the lower of the two, so the recall the tuner promises is what was measured on the
harder one.

    .venv/bin/python tools/make_tuner_models.py                 # the shipped BM25 model, ~minutes
    .venv/bin/python tools/make_tuner_models.py --text-index lookup   # the keyword index's
    .venv/bin/python tools/make_tuner_models.py --sizes 1000,3000 --queries 50 --out /tmp/m.npz
    .venv/bin/python tools/make_tuner_models.py --measurements /tmp/r.json   # keep what was measured
    .venv/bin/python tools/make_tuner_models.py --from-measurements /tmp/r.json   # remake from it, seconds

The measurements behind the shipped models are kept in tools/tuner_measurements/<index
type>.json: `--from-measurements` remakes each shipped model from them exactly.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import math
import os
import sys
import time
from pathlib import Path

import numpy as np

from nuvaro_engine.tuning._depth_calibration import MIN_DOCUMENTS as MEASURED_FROM

ROOT = Path(__file__).resolve().parents[1]
SHIPPED = ROOT / "src" / "nuvaro_engine" / "tuning" / "models" / "relevance.npz"

# Four nodes a decade up to the whole WordNet corpus: the recall at a fixed depth changes
# fastest at small corpora, where a depth of a few thousand is most of the corpus.
CORPUS_SIZES = (1000, 1778, 3162, 5623, 10000, 17783, 31623, 56234, 117659)
CUTOFFS = (1, 3, 10, 30, 100, 300, 1000)
MAX_DEPTH = 4096  # the hybrid's MAX_DEFAULT_SUB_K: no tuned text depth goes deeper
DEPTHS = tuple(int(d) for d in np.unique(np.round(np.geomspace(1, MAX_DEPTH, 25))))
TEXT_WEIGHT, VECTOR_WEIGHT = 0.1, 1.0  # the hybrid's default fusion weights
# Marginal recall per text candidate at which each preference stops paying for depth.
PRICES = {"fast": 2e-4, "balanced": 3e-5, "accurate": 4e-6}
# The recall each preference buys, and the margin kept above it for sampling error (a few
# hundred queries per node) and for the blend between nodes.
TARGETS = {"fast": 0.80, "balanced": 0.90, "accurate": 0.95}
TARGET_MARGIN = 0.03
# From this corpus size a hybrid over BM25 measures its text depths on its own documents
# (nuvaro_engine.tuning._depth_calibration) and aims them above the promise by a margin
# of its own; the model's depth there only sets the promise. A promise 0.03 above the
# target made "fast" pay for recall between 0.83 and 0.86 where 0.80 was all it was for,
# so these nodes keep only the margin for the blend between nodes.
MEASURED_MARGIN = 0.015
# Slope of the log value curve against log depth outside the preferences' anchors.
OUTER_SLOPE = 2.0
LOG_VALUE_FLOOR = math.log(1e-12)
SEED = 20261214
SUBJECT_SIZE = 10  # topics per subject of the synthetic world
QUERY_WORDS = (4, 10)  # fewest and most words of a synthetic query
REAL_CORPORA = ("wordnet", "stdlib")
# What the queries of each text index type look like: sentences for BM25, which ranks
# by them; a few content words for the keyword index, which counts matched words and is
# meant for lookups by words.
KEYWORD_QUERIES = {"relevance": False, "lookup": True}
EXTRAPOLATED_SIZE = 10**9  # the model's extrapolated corpus node; see build_model
HELD_SIZE = 10**10  # the model's last corpus node, a copy of the extrapolated one; see hold_last_node


def vector_depth(cutoff: int) -> int:
    """The vector depth per cutoff: twice the cutoff, so the vector list holds documents
    that the text list lifts into the fused top c."""
    return 2 * cutoff


# ---------------------------------------------------------------------------
# Synthetic corpora


def _words(rng: np.random.Generator, count: int) -> np.ndarray:
    """`count` distinct lowercase pseudo-words of 5 to 9 letters."""
    consonants, vowels = np.array(list("bcdfghjklmnprstvz")), np.array(list("aeiou"))
    seen: dict[str, None] = {}
    while len(seen) < count:
        length = rng.integers(5, 10)
        letters = [rng.choice(consonants) if i % 2 == 0 else rng.choice(vowels) for i in range(length)]
        seen.setdefault("".join(letters), None)
    return np.array(list(seen))


def topics_for(size: int) -> int:
    return int(round(8 * math.sqrt(size)))


class SyntheticCorpora:
    """A seeded world of topics from which corpora and queries are drawn: Zipfian topics
    in subjects, documents mixing one to three topics, queries of a target document's
    words and vector plus noise. The benchmarks' synthetic data; the shipped models are
    measured on real text (`real_task`)."""

    def __init__(self, seed: int, topics: int, *, vocabulary: int = 100000, topic_words: int = 300,
                 dim: int = 64):
        rng = np.random.default_rng(seed)
        self.words = _words(rng, vocabulary)
        # Topics come in subjects: half of a topic's words, and most of its vector, are its
        # subject's, so similarity is graded -- same topic, same subject, unrelated.
        subjects = max(1, topics // SUBJECT_SIZE)
        subject_of = rng.integers(0, subjects, size=topics)
        subject_words = np.stack([rng.choice(vocabulary, topic_words // 2, replace=False) for _ in range(subjects)])
        own_words = np.stack([rng.choice(vocabulary, topic_words - topic_words // 2, replace=False)
                              for _ in range(topics)])
        # Interleaved, so that the Zipf head of a topic holds both kinds.
        self.topic_word_ids = np.empty((topics, topic_words), np.int64)
        self.topic_word_ids[:, 0::2] = own_words
        self.topic_word_ids[:, 1::2] = subject_words[subject_of]
        zipf = 1.0 / np.arange(1, topic_words + 1) ** 1.1
        self.topic_cdf = np.cumsum(zipf / zipf.sum())
        background = 1.0 / np.arange(1, vocabulary + 1) ** 1.05
        self.background_cdf = np.cumsum(background / background.sum())
        self.background_order = rng.permutation(vocabulary)
        subject_vectors = rng.standard_normal((subjects, dim))
        self.topic_vectors = (subject_vectors[subject_of] + 0.6 * rng.standard_normal((topics, dim))).astype(np.float32)
        self.dim = dim

    def documents(self, count: int, seed: int):
        """(texts, vectors, token ids with their row offsets) of `count` documents."""
        rng = np.random.default_rng(seed)
        n_topics = len(self.topic_vectors)
        picks = rng.integers(1, 4, size=count)
        topics = np.zeros((count, 3), np.int64)
        weights = np.zeros((count, 3))
        for row, k in enumerate(picks):
            topics[row, :k] = rng.choice(n_topics, k, replace=False)
            weights[row, :k] = rng.dirichlet(np.ones(k))
        lengths = 15 + rng.poisson(35, size=count)
        offsets = np.concatenate([[0], np.cumsum(lengths)])
        total = int(offsets[-1])
        doc_of_token = np.repeat(np.arange(count), lengths)
        # Each token: the background with probability 0.3, else a topic of the document's mix.
        slot = (rng.random(total)[:, None] > np.cumsum(weights, axis=1)[doc_of_token]).sum(axis=1)
        topic_of_token = topics[doc_of_token, np.minimum(slot, picks[doc_of_token] - 1)]
        ranks = np.searchsorted(self.topic_cdf, rng.random(total))
        ids = self.topic_word_ids[topic_of_token, ranks]
        from_background = rng.random(total) < 0.3
        ids[from_background] = self.background_order[
            np.searchsorted(self.background_cdf, rng.random(int(from_background.sum())))]
        words = self.words[ids]
        texts = [" ".join(words[offsets[i]:offsets[i + 1]]) for i in range(count)]
        vectors = np.einsum("nt,ntd->nd", weights, self.topic_vectors[topics])
        vectors += 0.35 * rng.standard_normal((count, self.dim))
        return texts, vectors.astype(np.float32), ids, offsets

    def queries(self, vectors: np.ndarray, ids: np.ndarray, offsets: np.ndarray, count: int, seed: int):
        """`count` queries, each from a random target document: some of its words and its
        vector plus noise."""
        rng = np.random.default_rng(seed)
        targets = rng.choice(len(offsets) - 1, size=count, replace=count > len(offsets) - 1)
        texts = []
        for target in targets:
            tokens = ids[offsets[target]:offsets[target + 1]]
            words = int(rng.integers(QUERY_WORDS[0], QUERY_WORDS[1] + 1))
            take = rng.choice(len(tokens), size=min(len(tokens), words), replace=False)
            texts.append(" ".join(self.words[tokens[take]]))
        noise = 0.25 * rng.standard_normal((count, self.dim)).astype(np.float32)
        return texts, (vectors[targets] + noise).astype(np.float32)


# ---------------------------------------------------------------------------
# Measuring the cascade


def recall_at(found: np.ndarray, truth: np.ndarray, cutoff: int) -> float:
    """Mean over queries of |found top c ∩ truth top c| / |truth top c|."""
    total = 0.0
    for row_found, row_truth in zip(found[:, :cutoff], truth[:, :cutoff]):
        expected = row_truth[row_truth >= 0]
        total += np.isin(expected, row_found[row_found >= 0]).sum() / max(len(expected), 1)
    return total / len(found)


class CascadeLab:
    """One corpus indexed by the package's own text and vector indexes, a batch of queries,
    and their exhaustive-cascade truth; runs the cascade at any depths.

    Every run goes through the hybrid's own raw cascade (`_VorlexCore._retrieve_raw` over
    the two fitted sides) and its batch fusion, so what is measured is what a search
    returns: in particular only text hits with a positive score reach the vector side and
    fusion (a score-0 hit matched no query term), and a query whose text matched nothing
    is served by its vector alone. The truth is the same cascade with both depths at the
    corpus size: the hybrid without depth limits."""

    def __init__(self, texts, vectors, query_texts, query_vectors, top: int, text_type: str = "relevance"):
        from nuvaro_engine._registry import _ENGINE_REGISTRY
        from nuvaro_engine.fusion.rrf import ReciprocalRankFusion
        from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore

        self.size = len(texts)
        self.query_texts = list(query_texts)
        self.query_vectors = np.ascontiguousarray(query_vectors, dtype=np.float32)
        self.text_index = _ENGINE_REGISTRY[text_type]()
        self.text_index.fit(list(texts))
        if self.text_index.size != self.size:
            # The keyword index keeps no ids after `fit`, so its size reads 0; filled by
            # `add`, it counts its documents, as the measurements below read them.
            self.text_index = _ENGINE_REGISTRY[text_type]()
            self.text_index.add([str(i) for i in range(self.size)], list(texts))
        self.vector_index = _NuvaroCore()
        self.vector_index.fit(np.ascontiguousarray(vectors, dtype=np.float32), parallel=True)
        self.fusion = ReciprocalRankFusion(weights=[TEXT_WEIGHT, VECTOR_WEIGHT])
        self.top = min(top, self.size)
        self.deepest = min(MAX_DEPTH, self.size)
        # In chunks of queries: the exhaustive cascade's rows are as wide as the corpus.
        n = len(self.query_texts)
        self.truth = np.empty((n, self.top), np.int64)
        chunk = max(1, int(2e7 // self.size))
        for start in range(0, n, chunk):
            rows = slice(start, min(n, start + chunk))
            self.truth[rows] = self.fused(self.size, self.size, self.top, rows)

    def fused(self, text_depth: int, vector_depth_: int, cutoff: int, rows: slice = slice(None)) -> np.ndarray:
        """The fused top `cutoff` positions of the hybrid at these depths, for the queries `rows`."""
        from nuvaro_engine.indexes._vorlex_impl import _VorlexCore

        hybrid = _VorlexCore(text_index=self.text_index, vector_index=self.vector_index, fusion=self.fusion,
                             text_k=text_depth, vector_k=vector_depth_, top_k=cutoff)
        text_ids, _, vector_ids, _ = hybrid._retrieve_raw(self.query_texts[rows], self.query_vectors[rows], cutoff,
                                                           True)
        return self.fusion.fuse_batch(text_ids, vector_ids, cutoff, True)[0]

    def recall(self, text_depth: int, vector_depth_: int, cutoff: int) -> float:
        """Recall@cutoff of the cascade as the hybrid runs it: the text side to `text_depth`,
        the vector index over those hits to `vector_depth_`, the default fusion to `cutoff`."""
        return recall_at(self.fused(min(text_depth, self.size), min(vector_depth_, self.size), cutoff), self.truth,
                         cutoff)


def real_task(corpus: str, queries: int, seed: int, keywords: bool = False):
    """(documents, vectors, query texts, query vectors) of a real corpus, from
    benchmarks/datasets.py (which embeds on first use and caches); with `keywords`, each
    query is a few content words of its sentence (`datasets.keyword_query`)."""
    sys.path.insert(0, str(ROOT / "benchmarks"))
    import datasets

    if corpus == "wordnet":
        return datasets.wordnet_synset_task(queries, seed=seed, keywords=keywords)
    if corpus == "stdlib":
        return datasets.stdlib_task(queries, seed=seed, keywords=keywords)
    raise ValueError(f"unknown corpus {corpus!r}; pick one of {list(REAL_CORPORA)}")


def measure_corpus(corpus: str, size: int, queries: int, seed: int, threads: int,
                   text_type: str = "relevance") -> dict:
    """Recall of the cascade at every (cutoff, depth) node of one corpus, cut to `size`
    documents by a seeded sample when it holds more."""
    os.environ["OMP_NUM_THREADS"] = str(threads)
    started = time.perf_counter()
    texts, vectors, query_texts, query_vectors = real_task(corpus, queries, seed, KEYWORD_QUERIES[text_type])
    if size < len(texts):
        rows = np.sort(np.random.default_rng([seed, size]).choice(len(texts), size, replace=False))
        texts, vectors = [texts[i] for i in rows], vectors[rows]
    size = len(texts)
    lab = CascadeLab(texts, vectors, query_texts, query_vectors, max(CUTOFFS), text_type)
    grid = np.empty((len(CUTOFFS), len(DEPTHS)))
    at_cutoff = np.empty(len(CUTOFFS))
    for j, cutoff in enumerate(CUTOFFS):
        c = min(cutoff, size)
        measured: dict[int, float] = {}
        for k, depth in enumerate(DEPTHS):
            d = min(depth, lab.deepest)
            if d not in measured:
                measured[d] = lab.recall(d, vector_depth(c), c)
            grid[j, k] = measured[d]
        at_cutoff[j] = lab.recall(c, vector_depth(c), c)
    # The last depth node is at or beyond every corpus's deep end.
    return {"corpus": corpus, "size": size, "queries": len(query_texts), "recall": grid.tolist(),
            "recall_at_cutoff": at_cutoff.tolist(), "recall_at_deep_end": grid[:, -1].tolist(),
            "deepest": lab.deepest, "seconds": time.perf_counter() - started}


def pooled(measurements: list[dict]) -> list[dict]:
    """One measurement per corpus size: where several corpora were measured at a size, the
    lowest recall any of them got at each node (of the monotone-smoothed grid, at the deep
    end and at the cutoff).

    The lowest, not the mean: corpora of one size can differ by more than a promise can
    absorb. At 5,623 documents, at the depth where BM25 on the standard library's entries
    reaches 0.83, a WordNet sample of the same size reaches 0.993 (k = 10) and 0.999
    (k = 100): a random twentieth of WordNet keeps about a twentieth of what each query
    matches, mostly fewer documents than the depth. No single figure is near both, and a
    mean over-promises the harder corpus by half that spread. The lowest is kept on every corpus measured, is the harder
    one's own figure, and is what the depths are chosen from, so each preference reaches
    its target on each of them."""
    by_size: dict[int, list[dict]] = {}
    for m in measurements:
        by_size.setdefault(m["size"], []).append(m)
    out = []
    for size, group in sorted(by_size.items()):

        def lowest(key):
            return np.min([m[key] for m in group], axis=0).tolist()

        out.append({"size": size, "queries": int(sum(m["queries"] for m in group)),
                    "corpora": sorted(m["corpus"] for m in group),
                    "recall": np.min([[monotone(np.array(row)) for row in m["recall"]] for m in group],
                                     axis=0).tolist(),
                    "recall_at_cutoff": lowest("recall_at_cutoff"), "recall_at_deep_end": lowest("recall_at_deep_end"),
                    "deepest": min(m["deepest"] for m in group)})
    return out


# ---------------------------------------------------------------------------
# Shaping the measurements into a model


def monotone(values: np.ndarray) -> np.ndarray:
    """Least-squares non-decreasing fit (pool adjacent violators): more text depth never
    loses recall in expectation; measured dips are noise."""
    blocks: list[list[float]] = []
    for v in values:
        blocks.append([float(v), 1.0])
        while len(blocks) > 1 and blocks[-2][0] > blocks[-1][0]:
            v2, w2 = blocks.pop()
            v1, w1 = blocks.pop()
            blocks.append([(v1 * w1 + v2 * w2) / (w1 + w2), w1 + w2])
    return np.concatenate([np.full(int(w), v) for v, w in blocks])


def depth_reaching(recall: np.ndarray, depths: np.ndarray, target: float) -> float:
    """The shallowest depth at which `recall` (one node's row over `depths`), read as the
    tuner reads it -- linear in log depth between nodes -- reaches `target`; infinity when
    no node does. Nodes past a corpus's deep end hold its deep-end recall."""
    reached = np.flatnonzero(recall >= target)
    if len(reached) == 0:
        return math.inf
    k = int(reached[0])
    if k == 0:
        return float(depths[0])
    t = (target - recall[k - 1]) / (recall[k] - recall[k - 1])
    return math.exp(math.log(depths[k - 1]) + t * (math.log(depths[k]) - math.log(depths[k - 1])))


def log_value_curve(recall: np.ndarray, depths: np.ndarray, margin: float = TARGET_MARGIN) -> np.ndarray:
    """Log marginal value per text candidate at every depth node, shaped so that the
    tuner's depth search lands each preference where `recall` reaches its target: the
    curve passes through (ln depth reaching the target, ln price) for every preference,
    linear in log depth between those anchors and falling with slope OUTER_SLOPE outside
    them. A target never reached puts its anchor past the last depth node, so that the
    value there still exceeds the price and the tuner goes to the deep end. The curve
    peaks at the first node and falls strictly after it."""
    log_depths = np.log(depths.astype(float))
    beyond = float(log_depths[-1]) + 1.0
    order = sorted(PRICES, key=PRICES.get, reverse=True)  # dearest candidate first: shallowest depth
    xs, ys = [], []
    for name in order:
        depth = depth_reaching(recall, depths, min(1.0, TARGETS[name] + margin))
        x = beyond if math.isinf(depth) else math.log(depth)
        if xs:
            x = max(x, xs[-1] + 1e-3)  # a strictly falling curve needs strictly ascending anchors
        xs.append(x)
        ys.append(math.log(PRICES[name]))
    xs_, ys_ = np.array(xs), np.array(ys)
    curve = np.interp(log_depths, xs_, ys_)
    curve = np.where(log_depths < xs_[0], ys_[0] + OUTER_SLOPE * (xs_[0] - log_depths), curve)
    curve = np.where(log_depths > xs_[-1], ys_[-1] - OUTER_SLOPE * (log_depths - xs_[-1]), curve)
    return np.maximum(curve, LOG_VALUE_FLOOR)


def quantize(values: np.ndarray, low: float, high: float) -> np.ndarray:
    return np.clip(np.round((values - low) * 65535.0 / (high - low)), 0, 65535).astype(np.uint16)


def strictly_falling_after_peak(codes: np.ndarray) -> np.ndarray:
    """Codes that keep one peak and fall by at least one step per node after it, so that
    rounding to 16 bits does not leave a flat stretch."""
    codes = codes.astype(np.int64).copy()
    peak = int(np.argmax(codes))
    for k in range(peak + 1, len(codes)):
        codes[k] = min(codes[k], codes[k - 1] - 1)
    return np.maximum(codes, 0).astype(np.uint16)


def extrapolated_recall(sizes: np.ndarray, recall: np.ndarray, size: float) -> np.ndarray:
    """Recall at `size`, beyond the measured corpus sizes (axis 0 of `recall`): the log miss
    rate continued along its least-squares line over the three largest measured sizes
    (the tuner blends in log miss-rate space and log corpus size, so this is the line it
    would extrapolate itself), at least 0 and at most the largest measured recall."""
    x = np.log(sizes[-3:].astype(float))
    log_miss = np.log(np.maximum(1.0 - recall[-3:], 1e-9))
    centred = x - x.mean()
    slope = np.tensordot(centred, log_miss - log_miss.mean(axis=0), axes=1) / (centred @ centred)
    at_last = log_miss[-1] + slope * (math.log(size) - x[-1])
    # Never more than the largest corpus measured got: a rising trend is not carried on.
    return np.clip(1.0 - np.exp(at_last), 0.0, recall[-1])


def build_model(measurements: list[dict], self_measured: bool = False) -> dict:
    measurements = sorted(measurements, key=lambda m: m["size"])
    sizes = np.array([m["size"] for m in measurements], np.int64)
    depths = np.array(DEPTHS, np.int64)
    recall = np.array([[monotone(np.array(row)) for row in m["recall"]] for m in measurements])
    at_deep_end = np.array([m["recall_at_deep_end"] for m in measurements])
    at_cutoff = np.array([m["recall_at_cutoff"] for m in measurements])
    deepest = np.array([m["deepest"] for m in measurements], np.float64)
    # A depth raised to the cutoff reads its recall from `recall_at_cutoff`, a deeper one
    # from the grid, interpolated linearly in log depth; that interpolation can lie below
    # the recall measured at the cutoff itself, and a deeper depth would then promise less
    # than a shallower one. The lower of the two keeps every promise rising with depth.
    log_depths = np.log(depths.astype(float))
    for i, size in enumerate(sizes):
        for j, cutoff in enumerate(CUTOFFS):
            read = np.interp(math.log(min(cutoff, size)), log_depths, recall[i, j])
            at_cutoff[i, j] = min(at_cutoff[i, j], read)
    margins = [MEASURED_MARGIN if self_measured and size >= MEASURED_FROM else TARGET_MARGIN for size in sizes]
    curves = np.array([[log_value_curve(row, depths, margin) for row in rows] for rows, margin in zip(recall, margins)])
    if len(sizes) >= 3:
        # One more node far beyond the largest corpus measured, so that the tuner's own
        # extrapolation (linear in log corpus size, unbounded) never leaves [0, 1] below
        # it: recall follows the measured trend, depths and values hold the last node's.
        sizes = np.append(sizes, EXTRAPOLATED_SIZE)
        beyond = [monotone(row) for row in extrapolated_recall(sizes[:-1], recall, EXTRAPOLATED_SIZE)]
        recall = np.concatenate([recall, [beyond]])
        at_deep_end = np.concatenate([at_deep_end, [extrapolated_recall(sizes[:-1], at_deep_end, EXTRAPOLATED_SIZE)]])
        at_cutoff = np.concatenate([at_cutoff, [extrapolated_recall(sizes[:-1], at_cutoff, EXTRAPOLATED_SIZE)]])
        deepest = np.append(deepest, deepest[-1])
        curves = np.concatenate([curves, curves[-1:]])
    # A curve pressed flat against the floor still falls by two 16-bit steps per node, so
    # that quantisation leaves no flat stretch after a peak.
    step = 2.0 * (float(curves.max()) - LOG_VALUE_FLOOR) / 65535.0
    for row in curves.reshape(-1, curves.shape[-1]):
        for k in range(int(np.argmax(row)) + 1, len(row)):
            row[k] = min(row[k], row[k - 1] - step)
    log_low, log_high = float(curves.min()), float(curves.max())
    codes = quantize(curves, log_low, log_high)
    codes = np.array([[strictly_falling_after_peak(row) for row in rows] for rows in codes])
    model = {
        "corpus_size": sizes,
        "cutoff": np.array(CUTOFFS, np.int64),
        "depth": depths,
        "recall": quantize(recall, 0.0, 1.0),
        "recall_range": np.array([0.0, 1.0]),
        "recall_at_deep_end": at_deep_end.astype(np.float32),
        "recall_at_cutoff": at_cutoff.astype(np.float32),
        # The model vouches for no corpus smaller than the smallest one measured.
        "recall_needs_corpus": np.full(len(CUTOFFS), sizes[0], np.int64),
        "log_value_per_candidate": codes,
        "log_value_range": np.array([log_low, log_high]),
        "deepest_depth": deepest,
        "vector_k": np.array([vector_depth(c) for c in CUTOFFS], np.int64),
        "price": np.array(list(PRICES.values()), np.float64),
        "speed_preference": np.array(list(PRICES), dtype=np.str_),
    }
    return hold_last_node(model, HELD_SIZE) if len(sizes) >= 4 else model


def hold_last_node(model: dict, size: int) -> dict:
    """The model with one more corpus node at `size` that repeats its last node. The tuner
    extrapolates linearly in log corpus size beyond the last node, and a recall line
    carried far enough leaves [0, 1]; between two equal nodes, and beyond them, every
    answer is that of the last node. Answers up to the last node are unchanged."""
    held = dict(model)
    held["corpus_size"] = np.append(model["corpus_size"], np.int64(size))
    for key in ("recall", "recall_at_deep_end", "recall_at_cutoff", "log_value_per_candidate", "deepest_depth"):
        held[key] = np.concatenate([model[key], model[key][-1:]])
    return held


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default=",".join(map(str, CORPUS_SIZES)),
                        help="corpus sizes; each corpus is measured at the sizes it reaches")
    parser.add_argument("--corpora", default=",".join(REAL_CORPORA))
    parser.add_argument("--queries", type=int, default=300, help="queries per corpus")
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--workers", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--text-index", default="relevance", choices=list(KEYWORD_QUERIES),
                        help="index type of the text side: relevance (BM25) or lookup (keyword)")
    parser.add_argument("--out", type=Path, help="default: the shipped model of that index type")
    parser.add_argument("--measurements", type=Path, help="also write the raw measurements here (JSON)")
    parser.add_argument("--from-measurements", type=Path,
                        help="measure nothing: make the model from the raw measurements written by --measurements")
    args = parser.parse_args(argv)
    out = args.out or SHIPPED.with_name(f"{args.text_index}.npz")
    if args.from_measurements:
        out.parent.mkdir(parents=True, exist_ok=True)
        np.savez_compressed(out, **build_model(pooled(json.loads(args.from_measurements.read_text())),
                                                    args.text_index == "relevance"))
        print(f"wrote {out}", file=sys.stderr)
        return 0
    sizes = [int(s) for s in args.sizes.split(",")]
    jobs_wanted = []
    for corpus in args.corpora.split(","):
        # Made (and embedded) once here, before the workers read the caches.
        documents = len(real_task(corpus, args.queries, args.seed, KEYWORD_QUERIES[args.text_index])[0])
        jobs_wanted += [(corpus, size) for size in sizes if size <= documents]
    # The largest corpora take longest: start them first. Each job's kernels may use half
    # the cores; the jobs' interpreter work runs side by side.
    jobs_wanted.sort(key=lambda job: job[1], reverse=True)
    threads = max(1, args.workers // 2)
    measurements = []
    with concurrent.futures.ProcessPoolExecutor(max_workers=min(len(jobs_wanted), args.workers)) as pool:
        jobs = [pool.submit(measure_corpus, corpus, size, args.queries, args.seed, threads, args.text_index)
                for corpus, size in jobs_wanted]
        for job in concurrent.futures.as_completed(jobs):
            m = job.result()
            print(f"{m['corpus']} {m['size']:>7}: {m['seconds']:.0f}s, recall@10 at deep end "
                  f"{m['recall_at_deep_end'][CUTOFFS.index(10)]:.3f}", file=sys.stderr)
            measurements.append(m)
    if args.measurements:
        args.measurements.write_text(json.dumps(measurements, indent=1))
    out.parent.mkdir(parents=True, exist_ok=True)
    np.savez_compressed(out, **build_model(pooled(measurements), args.text_index == "relevance"))
    print(f"wrote {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
