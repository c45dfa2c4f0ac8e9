"""Makes the sub-k tuner models that ship for the text indexes:
src/nuvaro_engine/tuning/models/<index type>.npz (relevance: BM25; lookup: keyword).

Seeded and deterministic for a given machine; run by hand when the indexes change, never by
CI. It measures the hybrid cascade of the package's own parts -- the BM25 index
(`_RelevanceCore`), the vector index (`_NuvaroCore`) and the hybrid's default fusion
(`ReciprocalRankFusion` with the hybrid's default weights, text 0.1 and vector 1.0) -- on
synthetic corpora whose texts and vectors are correlated:

- topics, each a Zipfian distribution over its words, on top of a Zipfian background; a
  corpus of n documents has about 8 sqrt(n) topics, so it covers more of them as it grows,
  and each topic more documents;
- topics come ten to a subject that gives them half their words and most of their vector,
  so similarity is graded (same topic, same subject, unrelated) as in real text;
- a document mixes one to three topics; its words are drawn from that mix, and its vector
  is the mix of the topics' vectors plus noise;
- a query takes 4 to 10 words of a target document and that document's vector plus noise.

The two knobs of that grading (ten topics to a subject, 4 to 10 query words) were chosen
so that recall against text depth at 100,000 passages has the shape it has on WordNet
glosses with MiniLM embeddings (benchmarks/README.md).

Ground truth for a query is the exhaustive hybrid: the full BM25 ranking and the full
vector ranking of the corpus, fused by the default fusion. For every (corpus size, cutoff c,
text depth d) node the cascade runs as the hybrid runs it -- BM25 to depth d, the vector
index restricted to those d hits at the vector depth for c, the default fusion to c
results -- and its recall@c against the truth is recorded.

The marginal value of one more text candidate at a node comes from a logistic fitted to
recall against log depth: its log derivative is strictly concave in log depth, so each
curve rises to one peak and strictly falls after it. Recall itself is the measured
(monotone-smoothed) grid, so the recall the tuner promises is what was measured.

    .venv/bin/python tools/make_tuner_models.py                 # the shipped model, ~minutes
    .venv/bin/python tools/make_tuner_models.py --sizes 1000,3000 --queries 50 --out /tmp/m.npz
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

ROOT = Path(__file__).resolve().parents[1]
SHIPPED = ROOT / "src" / "nuvaro_engine" / "tuning" / "models" / "relevance.npz"

# Four nodes a decade: the recall at a fixed depth changes fastest at small corpora, where
# a depth of a few thousand is most of the corpus.
CORPUS_SIZES = tuple(int(round(10 ** (3 + i / 4))) for i in range(11))  # 1,000 ... 316,228
CUTOFFS = (1, 3, 10, 30, 100, 300, 1000)
MAX_DEPTH = 4096  # the hybrid's MAX_DEFAULT_SUB_K: no tuned text depth goes deeper
DEPTHS = tuple(int(d) for d in np.unique(np.round(np.geomspace(1, MAX_DEPTH, 25))))
TEXT_WEIGHT, VECTOR_WEIGHT = 0.1, 1.0  # the hybrid's default fusion weights
# Marginal recall per text candidate at which each preference stops paying for depth.
PRICES = {"fast": 2e-4, "balanced": 3e-5, "accurate": 4e-6}
LOG_VALUE_FLOOR = math.log(1e-12)
SEED = 20261214
SUBJECT_SIZE = 10  # topics per subject
QUERY_WORDS = (4, 10)  # fewest and most words of a query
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
    """A seeded world of topics from which corpora and queries are drawn."""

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
    """One corpus indexed by the package's own BM25 and vector indexes, a batch of
    queries, and their exhaustive-hybrid truth; runs the cascade at any depths."""

    def __init__(self, texts, vectors, query_texts, query_vectors, top: int, text_type: str = "relevance"):
        from nuvaro_engine._registry import _ENGINE_REGISTRY
        from nuvaro_engine.fusion.rrf import ReciprocalRankFusion
        from nuvaro_engine.indexes._nuvaro_impl import _NuvaroCore

        self.size = len(texts)
        self.query_vectors = np.ascontiguousarray(query_vectors, dtype=np.float32)
        self.text_index = _ENGINE_REGISTRY[text_type]()
        self.text_index.fit(list(texts))
        self.vector_index = _NuvaroCore()
        self.vector_index.fit(np.ascontiguousarray(vectors, dtype=np.float32), parallel=True)
        self.fusion = ReciprocalRankFusion(weights=[TEXT_WEIGHT, VECTOR_WEIGHT])
        self.top = min(top, self.size)
        # Truth: the full rankings of both sides, fused; in chunks of queries to bound memory.
        n = len(query_texts)
        self.truth = np.empty((n, self.top), np.int64)
        chunk = max(1, int(2e7 // self.size))
        for start in range(0, n, chunk):
            stop = min(n, start + chunk)
            full_text, _ = self.text_index.search_raw(list(query_texts[start:stop]), k=self.size)
            full_vector, _ = self.vector_index.search_raw(self.query_vectors[start:stop], k=self.size,
                                                          parallel=True, n_candidates=self.size)
            self.truth[start:stop] = self.fusion.fuse_batch(full_text, full_vector, self.top, True)[0]
        self.deepest = min(MAX_DEPTH, self.size)
        self.text_hits, _ = self.text_index.search_raw(list(query_texts), k=self.deepest)

    def recall(self, text_depth: int, vector_depth_: int, cutoff: int) -> float:
        """Recall@cutoff of the cascade as the hybrid runs it: BM25 to `text_depth`, the
        vector index over those hits to `vector_depth_`, the default fusion to `cutoff`."""
        candidates = np.ascontiguousarray(self.text_hits[:, :min(text_depth, self.deepest)])
        vector_hits, _ = self.vector_index.search_raw(self.query_vectors, k=min(vector_depth_, self.size),
                                                      candidates=candidates, parallel=True)
        fused, _ = self.fusion.fuse_batch(candidates, vector_hits, cutoff, True)
        return recall_at(fused, self.truth, cutoff)


def measure_corpus(size: int, queries: int, seed: int, threads: int, text_type: str = "relevance") -> dict:
    """Recall of the cascade at every (cutoff, depth) node of one corpus size."""
    os.environ["OMP_NUM_THREADS"] = str(threads)
    started = time.perf_counter()
    world = SyntheticCorpora(seed, topics_for(size))
    texts, vectors, ids, offsets = world.documents(size, seed + size)
    query_texts, query_vectors = world.queries(vectors, ids, offsets, queries, seed + 7 * size)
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
    return {"size": size, "recall": grid.tolist(), "recall_at_cutoff": at_cutoff.tolist(),
            "recall_at_deep_end": grid[:, -1].tolist(), "deepest": lab.deepest,
            "seconds": time.perf_counter() - started}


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


def log_value_curve(recall: np.ndarray, depths: np.ndarray, deepest: int) -> np.ndarray:
    """Log marginal recall per text candidate at every depth, from R(d) = A σ(s (ln d - u0))
    fitted to the measured points up to the deepest depth. ln R'(d) is strictly concave
    in ln d, so the curve has one peak and falls strictly after it."""
    keep = depths <= deepest
    u, r = np.log(depths[keep]), recall[keep]
    best = (math.inf, 1.0, 1.0, 0.0)
    for s in np.geomspace(0.2, 8.0, 60):
        for u0 in np.linspace(u.min() - 3.0, u.max() + 3.0, 121):
            sigma = 1.0 / (1.0 + np.exp(-s * (u - u0)))
            a = min(1.0, max(1e-6, float(sigma @ r) / float(sigma @ sigma)))
            err = float(((a * sigma - r) ** 2).sum())
            if err < best[0]:
                best = (err, a, s, u0)
    _, a, s, u0 = best
    x = s * (np.log(depths) - u0)
    # ln σ(x) + ln(1 - σ(x)), computed without overflow at either end.
    log_bell = -np.logaddexp(0.0, -x) - np.logaddexp(0.0, x)
    return np.maximum(math.log(a * s) + log_bell - np.log(depths), LOG_VALUE_FLOOR)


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


def build_model(measurements: list[dict]) -> dict:
    measurements = sorted(measurements, key=lambda m: m["size"])
    sizes = np.array([m["size"] for m in measurements], np.int64)
    depths = np.array(DEPTHS, np.int64)
    recall = np.array([[monotone(np.array(row)) for row in m["recall"]] for m in measurements])
    at_deep_end = np.array([m["recall_at_deep_end"] for m in measurements])
    at_cutoff = np.array([m["recall_at_cutoff"] for m in measurements])
    deepest = np.array([m["deepest"] for m in measurements], np.float64)
    curves = np.array([[log_value_curve(row, depths.astype(float), m["deepest"]) for row in rows]
                       for rows, m in zip(recall, measurements)])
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
    parser.add_argument("--sizes", default=",".join(map(str, CORPUS_SIZES)))
    parser.add_argument("--queries", type=int, default=300)
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--workers", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--text-index", default="relevance",
                        help="index type of the text side: relevance (BM25) or lookup (keyword)")
    parser.add_argument("--out", type=Path, help="default: the shipped model of that index type")
    parser.add_argument("--measurements", type=Path, help="also write the raw measurements here (JSON)")
    args = parser.parse_args(argv)
    out = args.out or SHIPPED.with_name(f"{args.text_index}.npz")
    sizes = [int(s) for s in args.sizes.split(",")]
    # The largest corpora take longest: start them first. Each job's kernels may use half
    # the cores; the jobs' interpreter work runs side by side.
    order = sorted(sizes, reverse=True)
    threads = max(1, args.workers // 2)
    measurements = []
    with concurrent.futures.ProcessPoolExecutor(max_workers=min(len(sizes), args.workers)) as pool:
        jobs = [pool.submit(measure_corpus, size, args.queries, args.seed, threads, args.text_index)
                for size in order]
        for job in concurrent.futures.as_completed(jobs):
            m = job.result()
            print(f"corpus {m['size']:>7}: {m['seconds']:.0f}s, recall@10 at deep end "
                  f"{m['recall_at_deep_end'][CUTOFFS.index(10)]:.3f}", file=sys.stderr)
            measurements.append(m)
    if args.measurements:
        args.measurements.write_text(json.dumps(measurements, indent=1))
    out.parent.mkdir(parents=True, exist_ok=True)
    np.savez_compressed(out, **build_model(measurements))
    print(f"wrote {out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
