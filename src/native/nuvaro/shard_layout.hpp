// Array work of an index made of shards that hold consecutive runs of global positions:
// checking the runs a saved index declares and the counts its shards hold, cutting one
// candidate set into each
// shard's local positions, and stacking every shard's hit rows into the
// (shards, queries, width) blocks that one global fusion pass reads.
//
// Header only, no Python. Nothing here throws except through std::vector and
// std::string growth (std::bad_alloc), and nothing is parallel: each call is one pass
// over its arrays.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace nuvaro {

// ---------------------------------------------------------------------------
// Shard runs
// ---------------------------------------------------------------------------

// Why the runs (`sizes[i]` positions from `starts[i]`) cannot belong to one index, or
// nullptr when they can: sizes are never negative, the first run starts at 0, each
// run starts where the one before it ends, and the position after the last run still
// fits a signed 32-bit integer (the start of the next shard).
inline const char* shard_runs_problem(const int64_t* sizes, const int64_t* starts, int64_t shards) noexcept {
    int64_t next = 0;
    for (int64_t s = 0; s < shards; ++s) {
        if (sizes[s] < 0) return "shard_sizes must not be negative";
        if (starts[s] != next) return "cumulative_offsets must be the running sums of shard_sizes";
        if (sizes[s] > std::numeric_limits<int32_t>::max() - next)
            return "the shards hold more positions than a 32-bit offset can address";
        next += sizes[s];
    }
    return nullptr;
}

// What one shard holds: the documents its bookkeeping declares, those its text and
// vector sides report, and the rows of its vector side's codes (-1: it exposes none).
struct ShardCounts {
    int64_t declared = 0;
    int64_t texts = 0;
    int64_t vectors = 0;
    int64_t code_rows = -1;
};

// Why a shard's sides cannot be the documents its bookkeeping declares, or an empty
// string when they are: both sides, and the codes when there are any, hold exactly the
// declared count. A shard whose sides disagree would fuse one document's text hits with
// another's vector, and positions past the declared count would leave its run.
inline std::string shard_counts_problem(const ShardCounts& shard) {
    if (shard.texts == shard.declared && shard.vectors == shard.declared &&
        (shard.code_rows < 0 || shard.code_rows == shard.declared))
        return {};
    std::string problem = "its text side holds " + std::to_string(shard.texts) + " documents, its vector side " +
                          std::to_string(shard.vectors);
    if (shard.code_rows >= 0) problem += " and its codes " + std::to_string(shard.code_rows) + " rows";
    return problem + ", where " + std::to_string(shard.declared) + " are declared";
}

// The rows that the codes of all shards hold together: the declared counts of the
// shards whose vector side exposes codes.
inline int64_t code_rows_of(const std::vector<ShardCounts>& shards) noexcept {
    int64_t rows = 0;
    for (const ShardCounts& shard : shards)
        if (shard.code_rows >= 0) rows += shard.declared;
    return rows;
}

// ---------------------------------------------------------------------------
// Candidate sets
// ---------------------------------------------------------------------------

// Sorted ascending, each value once.
inline void sort_unique(std::vector<int64_t>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

// [begin, end) of the entries of `sorted` (ascending) that fall in one shard's run.
struct CandidateRange {
    int64_t begin = 0;
    int64_t end = 0;
    int64_t size() const noexcept { return end - begin; }
};

// For each shard, the range of `sorted` that lies in [starts[s], starts[s] + sizes[s]).
// Values before the first run, past the last one or in no run fall in no range.
inline std::vector<CandidateRange> split_by_shard(const int64_t* sorted, int64_t count, const int64_t* starts,
                                                  const int64_t* sizes, int64_t shards) {
    std::vector<CandidateRange> ranges(static_cast<size_t>(shards));
    const int64_t* const last = sorted + count;
    for (int64_t s = 0; s < shards; ++s) {
        const int64_t low = starts[s];
        // A run whose end would pass the int64 range holds every value from its start.
        const int64_t high = sizes[s] > std::numeric_limits<int64_t>::max() - low ? std::numeric_limits<int64_t>::max()
                                                                                  : low + std::max<int64_t>(sizes[s], 0);
        const int64_t* lo = std::lower_bound(sorted, last, low);
        const int64_t* hi = std::lower_bound(lo, last, high);
        ranges[static_cast<size_t>(s)] = CandidateRange{lo - sorted, hi - sorted};
    }
    return ranges;
}

// out[i] = global[i] - start: a shard's own row numbers.
inline void to_local(const int64_t* global, int64_t count, int64_t start, int64_t* out) noexcept {
    for (int64_t i = 0; i < count; ++i) out[i] = global[i] - start;
}

// ---------------------------------------------------------------------------
// Fusion blocks
// ---------------------------------------------------------------------------

// One shard's hits for a chunk of queries: `queries` rows of `width` ids and values,
// row-major. A shard that was not searched has width 0.
template <class Value>
struct ShardHitRows {
    const int64_t* ids = nullptr;
    const Value* values = nullptr;
    int64_t width = 0;
};

// Fills a (shards, queries, width) id block and its value block: row s holds shard
// s's hits in its first columns, converted to the block's value type, and -1 / 0 in
// the slots it leaves empty. Every shard row must be at most `width` wide.
template <class Value, class Out>
void stack_shard_hits(const std::vector<ShardHitRows<Value>>& shards, int64_t queries, int64_t width, int64_t* id_block,
                      Out* value_block) noexcept {
    for (size_t s = 0; s < shards.size(); ++s) {
        const ShardHitRows<Value>& hits = shards[s];
        for (int64_t q = 0; q < queries; ++q) {
            const int64_t row = (static_cast<int64_t>(s) * queries + q) * width;
            int64_t* ids = id_block + row;
            Out* values = value_block + row;
            const int64_t own = hits.width;
            if (own > 0) {
                const int64_t* from_ids = hits.ids + q * own;
                const Value* from_values = hits.values + q * own;
                std::copy(from_ids, from_ids + own, ids);
                for (int64_t j = 0; j < own; ++j) values[j] = static_cast<Out>(from_values[j]);
            }
            std::fill(ids + own, ids + width, int64_t{-1});
            std::fill(values + own, values + width, Out{0});
        }
    }
}

}  // namespace nuvaro
