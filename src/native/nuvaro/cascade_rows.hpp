// Row work of a text-then-vector cascade: which text hits are passed on to the vector
// side, and how the rows of separate searches (text searches of different depths; vector
// searches of queries whose text matched something and of queries served by their vector
// alone) are put back into one block in query order, or picked out of one. A batch's
// block is as wide as its deepest query, mostly padding: a team batch writes it across
// its threads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace nuvaro {

// Slots a thread of a parallel row copy below takes at least: a team's start costs about
// what copying this many costs, so a small block is copied by the calling thread alone.
constexpr int64_t kCopiedCellsPerThread = int64_t{1} << 16;

// Threads for writing a block of `rows` rows, `cells` slots in all: 1 unless parallel
// work is asked for; then one per kCopiedCellsPerThread slots, at most one per row and the
// OpenMP maximum. A batch's text block is as wide as its deepest query, so most of it is
// padding; written by one thread, it took about a fifth of a team batch of broad queries.
inline int copy_threads(bool parallel, int64_t rows, int64_t cells) noexcept {
#ifdef _OPENMP
    if (!parallel) return 1;
    const int64_t most = std::min<int64_t>({std::max(1, omp_get_max_threads()), rows, cells / kCopiedCellsPerThread});
    return static_cast<int>(std::max<int64_t>(1, most));
#else
    (void)parallel;
    (void)rows;
    (void)cells;
    return 1;
#endif
}

// One row of `length` text hits copied into a row `width` (>= length) wide: the hits
// whose score is positive (NaN is not) in their order, then -1 and 0.0. Returns how many
// it kept. `out_scores` may be null: the scores are then read, not kept.
inline int64_t keep_positive_text_row(const int64_t* row_ids, const double* row_scores, int64_t length,
                                      int64_t* out_ids, double* out_scores, int64_t width) noexcept {
    int64_t kept = 0;
    for (int64_t j = 0; j < length; ++j) {
        if (row_ids[j] < 0 || !(row_scores[j] > 0.0)) continue;
        out_ids[kept] = row_ids[j];
        if (out_scores) out_scores[kept] = row_scores[j];
        ++kept;
    }
    std::fill(out_ids + kept, out_ids + width, int64_t{-1});
    if (out_scores) std::fill(out_scores + kept, out_scores + width, 0.0);
    return kept;
}

// Copies each row of text hits, keeping only the hits whose score is positive in their
// order and padding the rest of the row with -1 and 0.0. A hit of score 0 matched no
// query term: passed on, it would restrict the vector side to arbitrary documents.
// `matched[r]` tells whether row r kept any hit. Returns the number of rows that kept none.
// `kept_scores` may be null (no scores kept). With `threads` > 1 the rows are shared out;
// each thread writes only its own rows.
inline int64_t keep_positive_text_hits(const int64_t* ids, const double* scores, int64_t rows, int64_t width,
                                       int64_t* kept_ids, double* kept_scores, uint8_t* matched,
                                       int threads = 1) noexcept {
    int64_t missed = 0;
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) if (threads > 1) schedule(static) reduction(+ : missed)
#else
    (void)threads;
#endif
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t kept = keep_positive_text_row(ids + r * width, scores + r * width, width, kept_ids + r * width,
                                                    kept_scores ? kept_scores + r * width : nullptr, width);
        matched[r] = kept > 0 ? 1 : 0;
        if (kept == 0) ++missed;
    }
    return missed;
}

// The same for rows of their own lengths laid one after another (a batch searched to a
// depth per query): row r is entries [starts[r], starts[r + 1]) of `ids` and `scores`,
// none longer than `width`, kept into row r of the `width`-wide block.
inline int64_t keep_positive_text_runs(const int64_t* ids, const double* scores, const int64_t* starts, int64_t rows,
                                       int64_t width, int64_t* kept_ids, double* kept_scores, uint8_t* matched,
                                       int threads = 1) noexcept {
    int64_t missed = 0;
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) if (threads > 1) schedule(static) reduction(+ : missed)
#else
    (void)threads;
#endif
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t kept = keep_positive_text_row(ids + starts[r], scores + starts[r], starts[r + 1] - starts[r],
                                                    kept_ids + r * width,
                                                    kept_scores ? kept_scores + r * width : nullptr, width);
        matched[r] = kept > 0 ? 1 : 0;
        if (kept == 0) ++missed;
    }
    return missed;
}

// The row numbers r (ascending) with `flags[r] == wanted`.
inline std::vector<int64_t> rows_where(const uint8_t* flags, int64_t rows, bool wanted) {
    std::vector<int64_t> picked;
    for (int64_t r = 0; r < rows; ++r)
        if ((flags[r] != 0) == wanted) picked.push_back(r);
    return picked;
}

// Writes row i of `part` (`part_rows` x `part_width`) into row `targets[i]` of `whole`
// (`whole_width` >= `part_width` columns), filling the columns past `part_width` with
// `fill`. Targets outside [0, whole_rows) are skipped.
template <typename T>
inline void place_rows(const T* part, int64_t part_rows, int64_t part_width, const int64_t* targets, T* whole,
                       int64_t whole_rows, int64_t whole_width, T fill) noexcept {
    for (int64_t i = 0; i < part_rows; ++i) {
        const int64_t r = targets[i];
        if (r < 0 || r >= whole_rows) continue;
        T* out = whole + r * whole_width;
        const T* in = part + i * part_width;
        int64_t j = 0;
        for (; j < part_width && j < whole_width; ++j) out[j] = in[j];
        for (; j < whole_width; ++j) out[j] = fill;
    }
}

// Fills row i of `part` (`count` rows, `part_width` >= `whole_width` columns) with row
// `sources[i]` of `whole` (`whole_rows` x `whole_width`; row i itself when `sources` is
// null), the columns past `whole_width` with `fill`; a source outside [0, whole_rows)
// gives a row of `fill`. With `threads` > 1 the rows are shared out.
template <typename T>
inline void take_rows(const T* whole, int64_t whole_rows, int64_t whole_width, const int64_t* sources, int64_t count,
                      T* part, int64_t part_width, T fill, int threads = 1) noexcept {
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) if (threads > 1) schedule(static)
#else
    (void)threads;
#endif
    for (int64_t i = 0; i < count; ++i) {
        const int64_t r = sources ? sources[i] : i;
        T* out = part + i * part_width;
        int64_t copied = 0;
        if (r >= 0 && r < whole_rows) {
            copied = std::min(whole_width, part_width);
            std::copy(whole + r * whole_width, whole + r * whole_width + copied, out);
        }
        std::fill(out + copied, out + part_width, fill);
    }
}

// ---------------------------------------------------------------- depth of a broad query

// The exhaustive cascade ranks, by vector, every document a query's words match; a text
// depth keeps its answer only where the vector's best documents among those lie in the
// text side's top. A depth from the corpus size alone keeps too few for a query whose
// words match thousands of documents, so such a query is searched to a share of what it
// matches. BM25's order among the documents a short query matches tells little about
// the vector's, so the share is large. kMatchedShares[i] is the share that kept a mean
// recall of kRecallPoints[i] over whole query sets (sentences and two to four keywords,
// k = 10 and 100, every speed preference) on the two corpora it was fitted on (Python's
// standard library API entries and manual page NAME lines), the worst of them, plus
// 0.05; linear between points. tools/measure_match_depth.py measures it.
constexpr double kRecallPoints[] = {0.80, 0.85, 0.90, 0.93, 0.95, 0.97, 0.98, 0.99, 1.00};
constexpr double kMatchedShares[] = {0.42, 0.51, 0.59, 0.65, 0.70, 0.80, 0.89, 0.98, 1.00};
// A text side that scores by the count of query terms a document holds (the keyword and
// term-overlap indexes) ties most of what a short query matches, so its top says less:
// 0.10 more of the matches (on the standard-library entries, "fast" at k = 100 kept
// 0.813 of a 0.844 promise at the shares above, 0.878 at 0.10 more).
constexpr double kCountScoredShares[] = {0.52, 0.61, 0.69, 0.75, 0.80, 0.90, 0.99, 1.00, 1.00};

// `values` (one per recall point) at a promised recall, linear between points, the
// first or last value outside them.
inline double on_recall_points(const double* values, double promised) noexcept {
    constexpr int64_t points = sizeof(kRecallPoints) / sizeof(kRecallPoints[0]);
    if (promised <= kRecallPoints[0]) return values[0];
    for (int64_t i = 1; i < points; ++i) {
        if (promised <= kRecallPoints[i]) {
            const double t = (promised - kRecallPoints[i - 1]) / (kRecallPoints[i] - kRecallPoints[i - 1]);
            return values[i - 1] + t * (values[i] - values[i - 1]);
        }
    }
    return values[points - 1];
}

// The share of its matched documents a broad query is searched to, for a promised
// recall, by a text side that scores by term counts (`count_scored`) or by weights
// (BM25). Not a number (no promise): no deepening.
inline double matched_share(double promised, bool count_scored = false) noexcept {
    if (!(promised == promised)) return 0.0;
    return on_recall_points(count_scored ? kCountScoredShares : kMatchedShares, promised);
}

// The text depth of a query whose words match `matched` documents, where the corpus
// size gives `base`: `base` while `share` of `matched` fits in it (a narrow query is
// searched as before); otherwise the smallest power of two that holds that share, so
// that a batch falls into a few depths, and never past `documents`.
inline int64_t matched_text_depth(int64_t base, int64_t matched, double share, int64_t documents) noexcept {
    if (base < 1 || base >= documents) return base;
    const double wanted = std::ceil(share * static_cast<double>(matched));
    if (!(wanted > static_cast<double>(base))) return base;
    int64_t depth = 1;
    while (static_cast<double>(depth) < wanted && depth < documents) depth *= 2;
    return std::min(depth, documents);
}

// ---------------------------------------------------------------- the score head

// A BM25 side tells more than how many documents a query matches: how many score at
// least kHeadFraction of its best (its score head). How fast the scores fall off says
// how much the text ranking knows. A sentence whose rare words set a few documents apart
// from the many that hold only its common words has a small head, and the documents the
// vector side picks lie in it: searching a share of every match bought recall nobody
// asked for. A query of one or two common words scores its matches alike, its head is
// nearly all of them, and the text order among them says little of the vector's: a share
// of them fell short there. So such a side searches a query to kHeadFactors[i] times its
// head, and for the highest promises never less than kHeadShares[i] of its matches, for a
// promised recall of kRecallPoints[i] (linear between points). Fitted on the standard-
// library entries and 19,670 manual-page NAME lines, sentence, three-keyword and one- or
// two-word queries, k = 10 and 100, as the least mean depth that kept every measured
// mean recall 0.015 above its promise (0.005 for the highest); tools/measure_match_depth.py.
// A hybrid over 2,048 documents or more measures its depths on its own documents instead
// (nuvaro_engine.tuning._depth_calibration); this rule serves smaller corpora.
constexpr double kHeadFraction = 0.15;
constexpr double kHeadFactors[] = {2.0, 2.0, 2.0, 6.0, 6.0, 7.0, 8.0, 8.0, 8.0};
constexpr double kHeadShares[] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.30, 0.59, 0.98, 1.00};

// The multiple of its score head, and the share of its matches, a query is searched to
// at least, for a promised recall. Not a number (no promise): {0, 0}, no deepening.
struct HeadRule {
    double factor = 0.0;
    double share = 0.0;
};

inline HeadRule head_rule(double promised) noexcept {
    if (!(promised == promised)) return {};
    return {on_recall_points(kHeadFactors, promised), on_recall_points(kHeadShares, promised)};
}

// The text depth of a query whose score head holds `head` documents and whose words match
// `matched`, where the corpus size gives `base`: the deeper of the smallest power of two
// that holds `rule.factor` times the head (at most `matched`) and the share rule's depth
// for `rule.share` (nuvaro::matched_text_depth); `base` when both fit in it, never past
// `documents`.
inline int64_t head_text_depth(int64_t base, int64_t head, int64_t matched, HeadRule rule,
                               int64_t documents) noexcept {
    if (base < 1 || base >= documents) return base;
    int64_t depth = base;
    // Past its matches a query finds nothing more.
    const double wanted = std::min(std::ceil(rule.factor * static_cast<double>(head)), static_cast<double>(matched));
    if (wanted > static_cast<double>(base)) {
        depth = 1;
        while (static_cast<double>(depth) < wanted && depth < documents) depth *= 2;
        depth = std::min(depth, documents);
    }
    return std::max(depth, matched_text_depth(base, matched, rule.share, documents));
}

// ---------------------------------------------------------------- within the matches

// A depth no deeper than a query can fill: past the `matched` documents its words match a
// text side returns only documents of score 0, which are dropped, yet pays to rank and
// hand over the whole depth (a measured depth may be the corpus size). `depth` while
// `matched` reaches it; else the smallest power of two that holds `matched` (at least 1,
// never past `depth`), so that a batch falls into few depths. `matched` may count over,
// never short, so no document of positive score is ever left out.
inline int64_t depth_within_matches(int64_t depth, int64_t matched) noexcept {
    if (matched >= depth) return depth;
    int64_t within = 1;
    while (within < matched) within *= 2;
    return std::min(within, depth);
}

}  // namespace nuvaro
