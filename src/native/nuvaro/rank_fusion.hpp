// Weighted reciprocal rank fusion of ranked id lists. An id at rank r (counted from 0
// among a list's non-padding entries) earns weight / (c + r + 1) from that list; the ids
// are ordered by the sum of what they earn, highest first, and equal sums by first
// appearance: the earlier list first, within a list the better rank.
//
// Sums start from 0.0 and add the lists in their order, and each denominator is an
// exact integer rounded to double once, so a score has the same bits as the same sum
// written in the interpreter (`score.get(d, 0.0) + w / (c + r + 1)`), and a row fused
// here equals the row fused by any other caller of this header.
//
// Header only, no Python. Nothing here throws: memory is taken through nothrow paths
// and a failure is reported as false, so the parallel paths are safe in OpenMP regions.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace nuvaro {

// weight / (c + rank + 1), for c >= 0 and rank >= 0: the unsigned sum cannot overflow,
// and its conversion rounds once, as the interpreter's float-by-int division does.
inline double rank_contribution(double weight, int64_t c, int64_t rank) noexcept {
    return weight / static_cast<double>(static_cast<uint64_t>(c) + static_cast<uint64_t>(rank) + 1u);
}

// The key ids are ranked by: the score itself, with NaN (from an infinite weight
// meeting its opposite) ranked after every number, so that the order stays a strict
// weak order and sorting never strays outside its range.
inline double ranking_key(double score) noexcept {
    return score == score ? score : -std::numeric_limits<double>::infinity();
}

template <class T>
std::unique_ptr<T[]> allocate_nothrow(size_t count) noexcept {
    if (count > std::numeric_limits<size_t>::max() / sizeof(T)) return nullptr;
    return std::unique_ptr<T[]>(new (std::nothrow) T[count]());
}

// The scores of one fused row: id -> sum, in the order of first appearance. An open
// addressing table whose slots carry the number of the row that wrote them, so that
// starting a new row costs nothing however wide the table is.
class FusionScores {
public:
    // Room for `entries` distinct ids without growing; what the row holds is kept. False
    // when the memory cannot be had (nothing changes then).
    bool reserve(size_t entries) noexcept {
        if (entries <= capacity_) return true;
        if (entries > std::numeric_limits<uint32_t>::max() / 4) return false;
        const size_t capacity = std::max<size_t>({entries, 2 * capacity_, 16});
        size_t slot_count = 32;
        int bits = 5;
        while (slot_count < 2 * capacity) slot_count <<= 1, ++bits;
        auto ids = allocate_nothrow<int64_t>(capacity);
        auto scores = allocate_nothrow<double>(capacity);
        auto ranked = allocate_nothrow<Ranked>(capacity);
        auto slots = allocate_nothrow<Slot>(slot_count);
        if (!ids || !scores || !ranked || !slots) return false;
        std::copy(ids_.get(), ids_.get() + size_, ids.get());
        std::copy(scores_.get(), scores_.get() + size_, scores.get());
        ids_ = std::move(ids);
        scores_ = std::move(scores);
        ranked_ = std::move(ranked);
        slots_ = std::move(slots);
        capacity_ = capacity;
        mask_ = slot_count - 1;
        shift_ = 64 - bits;
        stamp_ = 1;
        for (uint32_t i = 0; i < size_; ++i) slots_[free_slot(ids_[i])] = Slot{stamp_, i};
        return true;
    }

    // Starts a new row.
    void clear() noexcept {
        size_ = 0;
        if (++stamp_ == 0) {  // the row counter wrapped: forget every slot once
            for (size_t s = 0; s <= mask_; ++s) slots_[s].stamp = 0;
            stamp_ = 1;
        }
    }

    // Adds `contribution` to the score of `id`. The row must have room for one more
    // distinct id (`reserve`).
    void add(int64_t id, double contribution) noexcept {
        for (size_t s = home(id);; s = (s + 1) & mask_) {
            Slot& slot = slots_[s];
            if (slot.stamp != stamp_) {
                slot = Slot{stamp_, size_};
                ids_[size_] = id;
                scores_[size_] = 0.0 + contribution;  // from 0.0, as the interpreter sums (-0.0 becomes 0.0)
                ++size_;
                return;
            }
            if (ids_[slot.index] == id) {
                scores_[slot.index] += contribution;
                return;
            }
        }
    }

    size_t size() const noexcept { return size_; }

    // Writes the `top_k` best ids and their scores, best first; the slots past the last
    // id hold -1 and 0.0.
    void write_best(int64_t top_k, int64_t* out_ids, double* out_scores) noexcept {
        const size_t wanted = top_k > 0 ? static_cast<size_t>(top_k) : 0;
        const size_t kept = std::min<size_t>(wanted, size_);
        if (kept <= kInsertionLimit)
            select_by_insertion(kept);
        else
            select_by_partition(kept);
        for (size_t j = 0; j < kept; ++j) {
            out_ids[j] = ids_[ranked_[j].index];
            out_scores[j] = scores_[ranked_[j].index];
        }
        for (size_t j = kept; j < wanted; ++j) {
            out_ids[j] = -1;
            out_scores[j] = 0.0;
        }
    }

private:
    struct Slot {
        uint32_t stamp;
        uint32_t index;
    };
    struct Ranked {
        double key;
        uint32_t index;
    };

    // First appearance is the index, so (key, index) is a total order: the result is the
    // same whatever the selection, and equals a stable sort by score.
    static bool better(const Ranked& x, const Ranked& y) noexcept {
        return x.key > y.key || (x.key == y.key && x.index < y.index);
    }

    // Up to this many results, one pass keeps the best in a sorted run: each id costs one
    // comparison with the worst kept unless it enters, and ids come in roughly falling
    // score (each list is added best first), so few enter.
    static constexpr size_t kInsertionLimit = 32;

    void select_by_insertion(size_t kept) noexcept {
        if (kept == 0) return;
        Ranked* best = ranked_.get();
        size_t filled = 0;
        for (uint32_t i = 0; i < size_; ++i) {
            const Ranked candidate{ranking_key(scores_[i]), i};
            // Ids come in index order: one whose key equals the worst kept comes later,
            // so it ranks after it.
            if (filled == kept && !(candidate.key > best[kept - 1].key)) continue;
            size_t at = filled < kept ? filled++ : kept - 1;
            while (at > 0 && better(candidate, best[at - 1])) {
                best[at] = best[at - 1];
                --at;
            }
            best[at] = candidate;
        }
    }

    void select_by_partition(size_t kept) noexcept {
        for (uint32_t i = 0; i < size_; ++i) ranked_[i] = Ranked{ranking_key(scores_[i]), i};
        if (kept < size_) std::nth_element(ranked_.get(), ranked_.get() + kept, ranked_.get() + size_, better);
        std::sort(ranked_.get(), ranked_.get() + kept, better);
    }

    // Fibonacci hashing: positions are small dense integers, and the high bits of the
    // product spread them over the whole table.
    size_t home(int64_t id) const noexcept {
        return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    size_t free_slot(int64_t id) const noexcept {
        size_t s = home(id);
        while (slots_[s].stamp == stamp_) s = (s + 1) & mask_;
        return s;
    }

    std::unique_ptr<int64_t[]> ids_;
    std::unique_ptr<double[]> scores_;
    std::unique_ptr<Ranked[]> ranked_;
    std::unique_ptr<Slot[]> slots_;
    size_t capacity_ = 0;
    uint32_t size_ = 0;
    size_t mask_ = 0;
    int shift_ = 64;
    uint32_t stamp_ = 0;
};

// A ranked list as stored: `count` ids, consecutive ones `step` elements apart (a row
// of a matrix of any strides).
struct IdList {
    const int64_t* ids;
    int64_t count;
    int64_t step;
};

// A matrix of ids of any strides, one ranked list per row.
struct IdMatrix {
    const int64_t* data;
    int64_t rows;
    int64_t cols;
    int64_t row_step;
    int64_t col_step;

    IdList row(int64_t r) const noexcept { return {data + r * row_step, cols, col_step}; }
};

// Adds what one list's entries earn. A negative id is padding and never earns; with
// `skip_padding` it takes no rank either, otherwise it keeps its place in the ranking.
inline void add_ranked_list(FusionScores& scores, const IdList& list, double weight, int64_t c,
                            bool skip_padding) noexcept {
    int64_t rank = 0;
    for (int64_t i = 0; i < list.count; ++i) {
        const int64_t id = list.ids[i * list.step];
        if (id >= 0) scores.add(id, rank_contribution(weight, c, rank));
        if (id >= 0 || !skip_padding) ++rank;
    }
}

// How two lists are fused: the rank constant, the weight of each list, whether padding
// takes a rank, and how many results a row holds.
struct PairFusion {
    int64_t c;
    double weight_a;
    double weight_b;
    bool skip_padding;
    int64_t top_k;
};

// Fuses list a, then list b, into one result row of `top_k` slots.
inline void fuse_pair(FusionScores& scratch, const IdList& a, const IdList& b, const PairFusion& how,
                      int64_t* out_ids, double* out_scores) noexcept {
    scratch.clear();
    add_ranked_list(scratch, a, how.weight_a, how.c, how.skip_padding);
    add_ranked_list(scratch, b, how.weight_b, how.c, how.skip_padding);
    scratch.write_best(how.top_k, out_ids, out_scores);
}

// Threads for fusing `rows` rows: 1 unless parallel work is asked for and there are two
// rows or more; then the smaller of the row count and the OpenMP maximum.
inline int fusion_threads(bool parallel, int64_t rows) noexcept {
    if (!parallel || rows < 2) return 1;
    const int most = std::max(1, omp_get_max_threads());
    return static_cast<int>(std::min<int64_t>(rows, most));
}

// Fuses row q of `a` with row q of `b` into row q of the outputs (rows x top_k, row
// major), for every row; `a` and `b` have the same number of rows. With more than one
// thread, rows are shared out and each thread has its own scratch; the results do not
// depend on the thread count. False when scratch memory could not be had.
inline bool fuse_pair_rows(const IdMatrix& a, const IdMatrix& b, const PairFusion& how, int threads,
                           int64_t* out_ids, double* out_scores) noexcept {
    const size_t entries = static_cast<size_t>(a.cols) + static_cast<size_t>(b.cols);
    const int64_t width = how.top_k;
    if (threads <= 1) {
        FusionScores scratch;
        if (!scratch.reserve(entries)) return false;
        for (int64_t q = 0; q < a.rows; ++q)
            fuse_pair(scratch, a.row(q), b.row(q), how, out_ids + q * width, out_scores + q * width);
        return true;
    }
    // Chunks of rows large enough to make the hand-out cheap next to the work, small
    // enough to even out threads that run slower (a shared or throttled core).
    const int64_t chunk = std::max<int64_t>(1, a.rows / (int64_t(threads) * 16));
    int failed = 0;
#pragma omp parallel num_threads(threads) reduction(+ : failed)
    {
        FusionScores scratch;
        const bool ready = scratch.reserve(entries);
        if (!ready) failed += 1;
#pragma omp for schedule(dynamic, chunk)
        for (int64_t q = 0; q < a.rows; ++q)
            if (ready) fuse_pair(scratch, a.row(q), b.row(q), how, out_ids + q * width, out_scores + q * width);
    }
    return failed == 0;
}

// ---------------------------------------------------------------------------
// Sharded hits: one global text ranking and one global vector ranking per query
// ---------------------------------------------------------------------------

// The hits of every shard for a batch of queries: a (shards, queries, width) block of
// ids and one of values (text scores or vector distances), both row major; a negative
// id marks an empty slot, whatever its value.
template <class Value>
struct ShardBlock {
    const int64_t* ids;
    const Value* values;
    int64_t shards;
    int64_t queries;
    int64_t width;

    int64_t offset(int64_t shard, int64_t query) const noexcept { return (shard * queries + query) * width; }
};

struct ShardFusion {
    int64_t c;
    double weight_text;
    double weight_vector;
    int64_t top_k;
};

// One hit of one side in the global ranking of a query.
struct RankedHit {
    double key;      // higher ranks first
    int64_t id;      // global position
    uint32_t order;  // shard-major, then column: breaks ties
};

inline bool precedes(const RankedHit& x, const RankedHit& y) noexcept {
    return x.key > y.key || (x.key == y.key && x.order < y.order);
}

// Scratch of one query: each side's hits, room to merge them, where each shard's hits
// begin, and the fused scores.
struct ShardFusionScratch {
    std::unique_ptr<RankedHit[]> text;
    std::unique_ptr<RankedHit[]> vector;
    std::unique_ptr<RankedHit[]> spare;
    std::unique_ptr<size_t[]> run_starts;
    FusionScores scores;

    bool reserve(size_t text_hits, size_t vector_hits, size_t shards) noexcept {
        if (text_hits + vector_hits > std::numeric_limits<uint32_t>::max()) return false;
        text = allocate_nothrow<RankedHit>(text_hits);
        vector = allocate_nothrow<RankedHit>(vector_hits);
        spare = allocate_nothrow<RankedHit>(std::max(text_hits, vector_hits));
        run_starts = allocate_nothrow<size_t>(shards + 1);
        return text && vector && spare && run_starts && scores.reserve(text_hits + vector_hits);
    }
};

// Collects a query's non-empty slots of every shard as global positions, keyed by
// `key_of(value)`, in shard-major then column order; returns how many. Shard s's hits
// start at run_starts[s].
template <class Value, class Key>
size_t collect_shard_hits(const ShardBlock<Value>& block, const int64_t* starts, int64_t query, RankedHit* hits,
                          size_t* run_starts, Key key_of) noexcept {
    size_t count = 0;
    for (int64_t s = 0; s < block.shards; ++s) {
        run_starts[s] = count;
        const int64_t base = block.offset(s, query);
        for (int64_t j = 0; j < block.width; ++j) {
            const int64_t local = block.ids[base + j];
            if (local < 0) continue;
            const auto global = static_cast<int64_t>(static_cast<uint64_t>(local) + static_cast<uint64_t>(starts[s]));
            hits[count] = RankedHit{key_of(static_cast<double>(block.values[base + j])), global,
                                    static_cast<uint32_t>(count)};
            ++count;
        }
    }
    run_starts[block.shards] = count;
    return count;
}

// Puts the hits in ranking order. A shard hands its hits over best first, so the runs
// are usually in order already; merging them then costs n log(shards) instead of the
// n log n of a sort, and gives the same order (`precedes` is a total order).
inline void rank_hits(RankedHit* hits, RankedHit* spare, const size_t* run_starts, size_t runs,
                      size_t count) noexcept {
    for (size_t r = 0; r < runs; ++r) {
        if (!std::is_sorted(hits + run_starts[r], hits + run_starts[r + 1], precedes)) {
            std::sort(hits, hits + count, precedes);
            return;
        }
    }
    RankedHit* from = hits;
    RankedHit* to = spare;
    for (size_t width = 1; width < runs; width *= 2) {
        for (size_t r = 0; r < runs; r += 2 * width) {
            const size_t low = run_starts[r], middle = run_starts[std::min(r + width, runs)],
                         high = run_starts[std::min(r + 2 * width, runs)];
            std::merge(from + low, from + middle, from + middle, from + high, to + low, precedes);
        }
        std::swap(from, to);
    }
    if (from != hits) std::copy(from, from + count, hits);
}

// Fuses one query's hits of every shard: the text scores are divided by the query's
// largest text score over all shards (when that is a positive number), the text hits
// ranked by that, highest first, the vector hits by distance, smallest first, ties on
// either side by shard and then column; the two rankings are then fused, text first,
// into `top_k` slots of global positions and scores. Shard s's local position p is the
// global position p + starts[s].
template <class Value>
void fuse_shard_query(ShardFusionScratch& scratch, const ShardBlock<double>& text, const ShardBlock<Value>& vector,
                      const int64_t* starts, int64_t query, const ShardFusion& how, int64_t* out_ids,
                      double* out_scores) noexcept {
    RankedHit* text_hits = scratch.text.get();
    RankedHit* vector_hits = scratch.vector.get();
    size_t* run_starts = scratch.run_starts.get();
    const size_t n_text = collect_shard_hits(text, starts, query, text_hits, run_starts, [](double v) { return v; });
    double largest = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < n_text; ++i) largest = std::max(largest, text_hits[i].key);  // NaN is passed over
    const bool normalise = largest > 0 && std::isfinite(largest);
    for (size_t i = 0; i < n_text; ++i)
        text_hits[i].key = ranking_key(normalise ? text_hits[i].key / largest : text_hits[i].key);
    rank_hits(text_hits, scratch.spare.get(), run_starts, static_cast<size_t>(text.shards), n_text);
    // A smaller distance ranks higher: the key is its negation (exact), NaN last.
    const size_t n_vector =
        collect_shard_hits(vector, starts, query, vector_hits, run_starts, [](double v) { return ranking_key(-v); });
    rank_hits(vector_hits, scratch.spare.get(), run_starts, static_cast<size_t>(vector.shards), n_vector);
    FusionScores& scores = scratch.scores;
    scores.clear();
    for (size_t r = 0; r < n_text; ++r)
        scores.add(text_hits[r].id, rank_contribution(how.weight_text, how.c, static_cast<int64_t>(r)));
    for (size_t r = 0; r < n_vector; ++r)
        scores.add(vector_hits[r].id, rank_contribution(how.weight_vector, how.c, static_cast<int64_t>(r)));
    scores.write_best(how.top_k, out_ids, out_scores);
}

// Every query of the batch; `text` and `vector` have the same shard and query counts,
// and `starts` one entry per shard. Outputs are (queries x top_k), row major. False when
// scratch memory could not be had.
template <class Value>
bool fuse_shard_hits(const ShardBlock<double>& text, const ShardBlock<Value>& vector, const int64_t* starts,
                     const ShardFusion& how, int64_t* out_ids, double* out_scores) noexcept {
    ShardFusionScratch scratch;
    const size_t text_hits = static_cast<size_t>(text.shards) * static_cast<size_t>(text.width);
    const size_t vector_hits = static_cast<size_t>(vector.shards) * static_cast<size_t>(vector.width);
    if (!scratch.reserve(text_hits, vector_hits, static_cast<size_t>(std::max(text.shards, vector.shards))))
        return false;
    for (int64_t q = 0; q < text.queries; ++q)
        fuse_shard_query(scratch, text, vector, starts, q, how, out_ids + q * how.top_k, out_scores + q * how.top_k);
    return true;
}

}  // namespace nuvaro
