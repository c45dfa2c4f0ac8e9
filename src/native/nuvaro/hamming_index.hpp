// Coarse candidate stage: one bit per dimension per row (set where the value
// lies strictly above that dimension's median) and Hamming-distance
// shortlists over those bits.
//
// Header only, no Python. State lives in an immutable, reference-counted
// CodeBlock; every mutation builds a new block and swaps the pointer, so a
// search that holds a snapshot keeps reading consistent data while another
// thread mutates the index.
//
// Shortlist order is (Hamming distance, row) ascending everywhere, so results
// are deterministic whatever the thread count or the instruction set used.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "batch_buffer.hpp"
#include "cpu_features.hpp"
#include "stop_check.hpp"

#if defined(__GNUC__) || defined(__clang__)
#define NUVARO_HAMMING_NOINLINE __attribute__((noinline))
#define NUVARO_HAMMING_ALWAYS_INLINE inline __attribute__((always_inline))
#define NUVARO_HAMMING_UNLIKELY(condition) __builtin_expect(!!(condition), 0)
#else
#define NUVARO_HAMMING_NOINLINE
#define NUVARO_HAMMING_ALWAYS_INLINE inline
#define NUVARO_HAMMING_UNLIKELY(condition) (condition)
#endif

namespace nuvaro {

// Row numbers leave the stage as int32, so an index never holds more rows.
constexpr int64_t kHammingMaxRows = std::numeric_limits<int32_t>::max();
// Distances travel in 26 bits inside the scans.
constexpr int64_t kHammingMaxDim = (int64_t(1) << 26) - 1;

inline int64_t hamming_words_per_row(int64_t dim) noexcept { return (dim + 63) / 64; }

// ---------------------------------------------------------------------------
// Medians

// Median of `count` finite values; `values` is reordered. Matches NumPy's
// np.median on float32 input bit for bit: an odd count gives the middle value;
// an even count gives the two middle values added in float32 and the sum
// divided by 2 in float32 (NumPy takes the float32 mean of the two, which
// accumulates in float32), so two middles above FLT_MAX / 2 give +inf as
// NumPy does. No values give NaN, NumPy's mean of an empty slice. Among
// middles that compare equal, +0.0 and -0.0 may be picked either way; both
// give the same bits.
inline float median_of_values(float* values, int64_t count) noexcept {
    if (count == 0) return std::numeric_limits<float>::quiet_NaN();
    const int64_t mid = count / 2;
    std::nth_element(values, values + mid, values + count);
    const float upper = values[mid];
    if (count % 2 == 1) return upper;
    // nth_element leaves every value below `mid` no greater than the upper middle.
    const float lower = *std::max_element(values, values + mid);
    const float sum = lower + upper;
    return sum / 2.0f;
}

// Per-dimension medians of a row-major float32 matrix, parallel over
// dimensions. Raises std::bad_alloc (after any parallel region) when the
// column scratch cannot be had, and Stopped when `stop` asked to end early
// (polled by the team's master between column groups).
inline std::vector<float> compute_medians(const float* data, int64_t rows, int64_t dim, bool parallel,
                                          StopCheck* stop = nullptr) {
    std::vector<float> medians(size_t(std::max<int64_t>(dim, 0)));
    if (dim <= 0) return medians;
    if (rows == 0) {
        std::fill(medians.begin(), medians.end(), std::numeric_limits<float>::quiet_NaN());
        return medians;
    }
    int team = 1;
#ifdef _OPENMP
    if (parallel) team = std::max(1, omp_get_max_threads());
#endif
    // Columns are gathered several at a time so that each pass over the
    // row-major data uses most of every cache line it pulls in; the group is
    // bounded so a thread's scratch stays near 32 MiB.
    const int64_t scratch_floats = int64_t(32) << 20 >> 2;
    int64_t group = std::clamp<int64_t>(scratch_floats / rows, 1, 16);
    group = std::min<int64_t>(group, std::max<int64_t>(1, (dim + team - 1) / team));
    const int64_t groups = (dim + group - 1) / group;
    team = int(std::min<int64_t>(team, groups));

    bool allocation_failed = false;
#ifdef _OPENMP
#pragma omp parallel num_threads(team) if (team > 1)
#endif
    {
        std::unique_ptr<float[]> columns;
        try {
            columns.reset(new float[size_t(group * rows)]);
        } catch (...) {
#ifdef _OPENMP
#pragma omp atomic write
#endif
            allocation_failed = true;
        }
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
        for (int64_t g = 0; g < groups; ++g) {
            if (!columns) continue;
            if (stop) {
#ifdef _OPENMP
                if (omp_get_thread_num() == 0) stop->poll();
#else
                stop->poll();
#endif
                if (stop->stopped()) continue;
            }
            const int64_t first = g * group;
            const int64_t width = std::min(group, dim - first);
            for (int64_t r = 0; r < rows; ++r) {
                const float* source = data + r * dim + first;
                for (int64_t c = 0; c < width; ++c) columns[size_t(c * rows + r)] = source[c];
            }
            for (int64_t c = 0; c < width; ++c)
                medians[size_t(first + c)] = median_of_values(columns.get() + c * rows, rows);
        }
    }
    if (allocation_failed) throw std::bad_alloc();
    if (stop && stop->stopped()) throw Stopped{};
    return medians;
}

// ---------------------------------------------------------------------------
// Bit codes

// Packs one row: bit (j % 64) of word (j / 64) is set when values[j] >
// medians[j]; the unused high bits of the last word stay zero.
inline void encode_median_bits(const float* values, const float* medians, int64_t dim, uint64_t* words) noexcept {
    const int64_t full_words = dim / 64;
    for (int64_t w = 0; w < full_words; ++w) {
        const float* v = values + w * 64;
        const float* m = medians + w * 64;
        uint64_t bits = 0;
#if defined(__SSE2__)
        for (int b = 0; b < 64; b += 4) {
            const int mask = _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(v + b), _mm_loadu_ps(m + b)));
            bits |= uint64_t(unsigned(mask)) << b;
        }
#else
        for (int b = 0; b < 64; ++b) bits |= uint64_t(v[b] > m[b]) << b;
#endif
        words[w] = bits;
    }
    if (dim % 64 != 0) {
        uint64_t bits = 0;
        for (int64_t j = full_words * 64; j < dim; ++j) bits |= uint64_t(values[j] > medians[j]) << (j % 64);
        words[full_words] = bits;
    }
}

using CodeChunk = std::vector<uint64_t>;

// Immutable once published: the medians and the bit codes of every row.
// Rows live in fixed-size chunks (a power of two rows each, all full but the
// last) so that updating a row copies one chunk and appending copies only the
// last partial chunk; untouched chunks are shared between blocks.
struct CodeBlock {
    std::shared_ptr<const std::vector<float>> medians;
    int64_t dim = 0;
    int64_t words_per_row = 0;
    int64_t rows = 0;
    int chunk_shift = 0;
    std::vector<std::shared_ptr<const CodeChunk>> chunks;
    // chunks[c]->data(), kept flat so that a random row costs one indirection.
    std::vector<const uint64_t*> chunk_words;

    int64_t rows_per_chunk() const noexcept { return int64_t(1) << chunk_shift; }
    int64_t rows_in_chunk(int64_t chunk) const noexcept {
        return std::min(rows_per_chunk(), rows - (chunk << chunk_shift));
    }
    const uint64_t* row_codes(int64_t row) const noexcept {
        return chunk_words[size_t(row >> chunk_shift)] + (row & (rows_per_chunk() - 1)) * words_per_row;
    }
    // All codes, row-major, words_per_row words per row.
    void copy_codes_to(uint64_t* out) const noexcept {
        for (size_t c = 0; c < chunks.size(); ++c)
            std::copy(chunks[c]->begin(), chunks[c]->end(), out + (int64_t(c) << chunk_shift) * words_per_row);
    }
};

namespace hamming_detail {

// Up to 128 KiB per chunk: scans pay nothing measurable for the chunking,
// and a one-row update copies little. It also stays under glibc's default
// mmap threshold, so new chunks come from the heap instead of fresh pages
// whose first-touch faults cost more than the copy.
inline int chunk_shift_for(int64_t words_per_row) noexcept {
    const int64_t row_bytes = std::max<int64_t>(8, words_per_row * 8);
    int shift = 0;
    while (shift < 24 && (int64_t(2) << shift) * row_bytes <= (int64_t(128) << 10)) ++shift;
    return shift;
}

// A block being built: chunks below `shared_chunks` are taken from `previous`,
// the rest are new, zeroed and writable until publish().
class BlockDraft {
public:
    BlockDraft(std::shared_ptr<const std::vector<float>> medians, int64_t dim, int64_t rows,
               const CodeBlock* previous, int64_t shared_chunks)
        : block_(std::make_shared<CodeBlock>()) {
        block_->medians = std::move(medians);
        block_->dim = dim;
        block_->words_per_row = hamming_words_per_row(dim);
        block_->rows = rows;
        block_->chunk_shift = chunk_shift_for(block_->words_per_row);
        const int64_t chunk_count = (rows + block_->rows_per_chunk() - 1) >> block_->chunk_shift;
        block_->chunks.resize(size_t(chunk_count));
        writable_.assign(size_t(chunk_count), nullptr);
        for (int64_t c = 0; c < chunk_count; ++c) {
            if (c < shared_chunks) {
                block_->chunks[size_t(c)] = previous->chunks[size_t(c)];
            } else {
                auto chunk = std::make_shared<CodeChunk>(size_t(block_->rows_in_chunk(c) * block_->words_per_row));
                writable_[size_t(c)] = chunk->data();
                block_->chunks[size_t(c)] = std::move(chunk);
            }
        }
    }

    const CodeBlock& block() const noexcept { return *block_; }

    // Turns a shared chunk into a writable copy of itself.
    void copy_chunk(int64_t chunk) {
        auto copy = std::make_shared<CodeChunk>(*block_->chunks[size_t(chunk)]);
        writable_[size_t(chunk)] = copy->data();
        block_->chunks[size_t(chunk)] = std::move(copy);
    }

    // Only rows in new chunks may be written.
    uint64_t* row_codes(int64_t row) noexcept {
        return writable_[size_t(row >> block_->chunk_shift)] +
               (row & (block_->rows_per_chunk() - 1)) * block_->words_per_row;
    }

    std::shared_ptr<const CodeBlock> publish() {
        block_->chunk_words.resize(block_->chunks.size());
        for (size_t c = 0; c < block_->chunks.size(); ++c) block_->chunk_words[c] = block_->chunks[c]->data();
        writable_.clear();
        return std::move(block_);
    }

private:
    std::shared_ptr<CodeBlock> block_;
    std::vector<uint64_t*> writable_;
};

// Encodes `count` float rows into rows first_row.. of the draft's new chunks, a block
// of rows at a time so that `stop` is polled between blocks; Stopped if it asked.
inline void encode_rows_into(BlockDraft& draft, const float* data, int64_t count, int64_t first_row, bool parallel,
                             StopCheck* stop) {
    const int64_t dim = draft.block().dim;
    const float* medians = draft.block().medians->data();
    constexpr int64_t kBlockRows = int64_t(1) << 16;
    const bool whole = for_each_block(count, kBlockRows, stop, [&](int64_t start, int64_t stop_row) {
#ifdef _OPENMP
#pragma omp parallel for schedule(static) if (parallel && stop_row - start > 1024)
#endif
        for (int64_t r = start; r < stop_row; ++r)
            encode_median_bits(data + r * dim, medians, dim, draft.row_codes(first_row + r));
    });
    if (!whole) throw Stopped{};
}

}  // namespace hamming_detail

// ---------------------------------------------------------------------------
// Instruction-set variants of the distance scan

enum class PopcountVariant { Portable, Popcnt, Avx512, Avx512bw, Avx2 };

// Best first; the searches default to the first one this CPU can run. Without
// VPOPCNTDQ (Skylake and Cascade Lake servers, AMD before Zen 4, Intel client
// CPUs before Ice Lake) the vector kernels count bits by nibble-table lookups
// (`vpshufb`), which still beat one scalar popcnt per word.
inline constexpr KernelVariant<PopcountVariant> kPopcountVariants[] = {
    // All CPUs with VPOPCNTDQ but one long-gone Xeon Phi also have BW and VBMI.
    {PopcountVariant::Avx512, "avx512vpopcntdq",
     cpu::kAvx512f | cpu::kAvx512bw | cpu::kAvx512vbmi | cpu::kAvx512vpopcntdq | cpu::kPopcnt, nullptr},
    {PopcountVariant::Avx512bw, "avx512bw", cpu::kAvx512f | cpu::kAvx512bw | cpu::kPopcnt, nullptr},
    {PopcountVariant::Avx2, "avx2", cpu::kAvx2 | cpu::kPopcnt, nullptr},
    {PopcountVariant::Popcnt, "popcnt", cpu::kPopcnt, nullptr},
    {PopcountVariant::Portable, "portable", cpu::kNone, nullptr},
};

inline bool popcount_variant_supported(PopcountVariant variant) noexcept {
    return variant_supported(kPopcountVariants, variant);
}

inline const char* popcount_variant_name(PopcountVariant variant) noexcept {
    return variant_name(kPopcountVariants, variant);
}

namespace hamming_detail {
// -1, or the variant that tests and benchmarks forced in place of the CPU's choice.
inline std::atomic<int>& forced_popcount_variant() noexcept {
    static std::atomic<int> forced{-1};
    return forced;
}
}  // namespace hamming_detail

namespace hamming_detail {
inline PopcountVariant calibrated_popcount_variant() noexcept;
}  // namespace hamming_detail

// The variant this process runs unless one is forced: the CPU's features choose it,
// and a measurement once per process may prefer scalar popcnt (see
// calibrated_popcount_variant).
inline PopcountVariant hamming_chosen_variant() noexcept {
    static const PopcountVariant chosen = hamming_detail::calibrated_popcount_variant();
    return chosen;
}

// The variant the searches run by default: the chosen one unless a test or a
// benchmark forced another.
inline PopcountVariant hamming_active_variant() noexcept {
    const int forced = hamming_detail::forced_popcount_variant().load(std::memory_order_relaxed);
    return forced >= 0 ? PopcountVariant(forced) : hamming_chosen_variant();
}

// For tests and benchmarks only: makes every later default search of this
// process run `variant`. False (and nothing changes) when this CPU or build
// can not run it.
inline bool force_popcount_variant(PopcountVariant variant) noexcept {
    if (!popcount_variant_supported(variant)) return false;
    hamming_detail::forced_popcount_variant().store(int(variant), std::memory_order_relaxed);
    return true;
}

// Back to the CPU's choice.
inline void clear_forced_popcount_variant() noexcept {
    hamming_detail::forced_popcount_variant().store(-1, std::memory_order_relaxed);
}

// What each kernel's scans cost against one another, for the choices a search
// makes before it scans: whether a candidate set is read as a list of rows or as
// a mask over every row of its span, and whether a few queries share a tile.
//
// A listed row costs an indirection and a scattered read; the figures are its
// cost in rows read in storage order, where a list of that share of the span
// takes as long as the mask (100,000 rows of 384-bit codes, one pinned core).
// A lone query is bound by memory, and deep shortlists keep more rows, each
// dearer from a list; from two queries on, the comparisons decide. The scalar
// popcnt kernel's tile copies a set's rows before comparing them, so from about half
// the rows on a list and a mask cost it the same; the vector kernels hide the
// indirection behind their compares.
struct ScanCosts {
    double listed_row_shallow;  // one query, depth 256 and below
    double listed_row_deep;     // one query, depth 4096 and above
    double listed_row_shared;   // two queries or more
    // The fewest queries whose shared tile scan beats scanning for each query
    // alone: a vector tile costs the same per row however few of its lanes are used.
    int64_t min_tile;
    // A sample of the candidates first (see plan_sample) pays down to this stride,
    // for a lone query and for a tile of queries: the dearer a compare, the more
    // the sample's share of the scan costs.
    int64_t min_sample_stride;
    int64_t min_tile_sample_stride;
    // The deepest lone query for which a caller's sorted array is read in place
    // (search_sorted_span) rather than marked into a mask (0: never). Its lookups
    // read the array at scattered places, each a miss once the scan has evicted it.
    int64_t sorted_span_max_depth;
};

inline const ScanCosts& scan_costs(PopcountVariant variant) noexcept {
    // VPOPCNTDQ: Ice Lake server. The others: Skylake-SP (Xeon family 6 model 85,
    // AVX-512 F/BW/DQ/VL, no VPOPCNTDQ), from the costs of each scan over sets of 10 %
    // to 95 % of 100,000 rows, one query at depths 64 to 4096 and tiles of 32 queries,
    // each kernel forced in turn: there a masked scan costs about what the full scan
    // does for a lone query whatever the depth, while a deep list of the scalar kernel
    // gains from its rows' fewer kept hits (crossover near 60 %) and a shallow one loses
    // (near 40 %); the sorted span's lookups cost a third more than the mask's bit tests
    // plus the pass that makes the mask, and its check made inside the scan (in steps
    // of kSpanCheckRows) still left it 1.2-1.8x the query without candidates where the
    // mask took 1.0-1.5x (50 % and 90 % of the rows, array flushed from the caches,
    // depths 64 and 1,000), so these kernels keep the mask. A tile's sample of the scalar
    // kernel at stride 4 depends on the data: 32 queries at depth 4096 over half of the
    // Gaussian mixture's rows take a tenth less time without it, over half of the WordNet
    // x MiniLM glosses (116,000 rows) a tenth more; the real data decides.
    // Re-measured on the WordNet x MiniLM glosses (116,000 rows of 384 bits, the same
    // Skylake-SP, one pinned core, calls interleaved): a lone AVX-512BW query at depths
    // 64 and 256 over half the rows, called again and again, reads a list in 0.96-1.0x
    // the unfiltered scan and a mask in 1.03-1.05x, but through the vector index, each
    // call after other searches, the list took 1.08x (prepared) and 1.32x (the caller's
    // array, copied) against the mask's 1.06x and 1.20x, so the crossover stays. A tile
    // of the scalar kernel copies a set's rows before comparing them (see
    // scan_fixed_width_body), so a listed row and a masked one cost it about the same
    // from half the rows on
    // (32 queries at depth 4,096: 0.74x and 0.77x the unfiltered scan at 50 %, 0.96x and
    // 0.95x at 90 %) and a list wins below (0.50x and 0.55x at 30 %). The vector
    // kernels' batch crossover holds there too: a list of 90 % of the rows took 1.02x
    // (AVX-512BW) and 0.96x (AVX2) the unfiltered scan against the mask's 1.03x and
    // 0.98x, a list of 97 % 1.07x and 1.04x against 1.01x and 0.99x.
    static constexpr ScanCosts kVpopcntdq{2.1, 3.4, 1.08, 2, 8, 4, 256};
    static constexpr ScanCosts kAvx512bw{2.2, 3.3, 1.08, 5, 8, 4, 0};
    static constexpr ScanCosts kAvx2{2.2, 2.3, 1.08, 3, 8, 4, 0};
    static constexpr ScanCosts kPopcnt{2.5, 1.7, 1.8, 2, 8, 4, 0};
    switch (variant) {
        case PopcountVariant::Avx512:
            return kVpopcntdq;
        case PopcountVariant::Avx512bw:
            return kAvx512bw;
        case PopcountVariant::Avx2:
            return kAvx2;
        default:
            return kPopcnt;
    }
}

namespace hamming_detail {

// Queries that share one pass over the codes: the AVX-512 scan holds them in
// four vectors of eight lanes.
constexpr int kMaxTile = 32;

// Hits waiting for acceptance, packed as distance << kPendingDistanceShift |
// query << kPendingQueryShift | row. A scan flushes them past kPendingFlushAt;
// the buffer has room for one more row of whole vectors beyond that.
constexpr int kPendingQueryShift = 32;
constexpr int kPendingDistanceShift = 38;
constexpr int64_t kPendingFlushAt = 1024;
constexpr int64_t kPendingCapacity = kPendingFlushAt + 2 * kMaxTile;
// The fewest batched rows worth a settle (256 KiB of entries).
constexpr int64_t kMinSettleEntries = int64_t(1) << 15;

// Running top-`depth` selection for a tile of queries, by counting.
//
// Rows arrive in ascending row order. A query keeps every row whose distance
// is below its `cutoff`, the smallest distance t at which the kept rows with
// distance <= t number at least `depth`: any later row at distance >= cutoff
// has `depth` earlier rows that beat it in (distance, row) order. A histogram
// of the kept distances moves the cutoff down, and the final order is a
// counting sort by distance, stable in row order; no comparison sort.
//
// Two ways to keep rows. Offered one by one (the default), each hit updates
// its query's histogram and cutoff at once, so the cutoff is as tight as it
// can be after every row: right when it starts loose. Batched (a scan that
// starts from a sample's cutoffs, which are already near the final ones), hits
// are only appended to one buffer for the whole tile, in the order found, and
// histograms, cutoffs and compaction are settled for every query together
// when the buffer fills and when the scan ends: a hit then costs a sequential
// store instead of a scattered read-modify-write of four counters.
class TileSelection {
public:
    // Room for tiles of up to max_tile queries.
    // `dense_hits`: rows will pass the cutoff often (a deep shortlist over
    // few candidates), so the one-query scan queues them without a branch.
    TileSelection(int64_t dim, int64_t capacity, int max_tile, bool dense_hits = false)
        : dim_(dim),
          dense_hits_(dense_hits),
          max_tile_(max_tile),
          capacity_(capacity),
          words_per_row_(hamming_words_per_row(dim)),
          query_words_(size_t(std::max<int64_t>(words_per_row_, 1) * kMaxTile)),
          row_words_(size_t(std::max<int64_t>(words_per_row_, 1))),
          histograms_(size_t((dim + 2) * max_tile)),
          pending_(size_t(kPendingCapacity)),
          // Left uninitialised: only slots below kept_count_ (or, batched, below
          // pending_count_) are ever read. The tail is the room a last row's
          // vector stores may write past the batched flush point.
          kept_(make_batch_buffer<uint64_t>(size_t(capacity * max_tile + kPendingCapacity))) {}

    int64_t words_per_row() const noexcept { return words_per_row_; }
    // Batched hits always go to the pending buffer.
    bool dense_hits() const noexcept { return dense_hits_ || batched_; }
    bool batched() const noexcept { return batched_; }
    int tile_size() const noexcept { return tile_size_; }
    const uint64_t* query_words() const noexcept { return query_words_.data(); }
    const uint64_t* cutoffs() const noexcept { return cutoffs_; }
    uint64_t cutoff(int q) const noexcept { return cutoffs_[q]; }

    // Encodes `count` (at most max_tile) queries into the word-major tile
    // layout (word j of query q at j * kMaxTile + q) and clears every
    // selection, which will keep up to `depth` (at most the constructor's) rows.
    // `batched`: keep rows batched (see the class comment); only when the
    // capacity leaves room for every query's `depth` rows and as many again.
    void start(const float* queries, int count, const float* medians, int64_t depth, bool batched = false) noexcept {
        tile_size_ = count;
        set_batched(batched && capacity_ >= 2 * depth, depth);
        std::fill(query_words_.begin(), query_words_.end(), 0);
        for (int q = 0; q < count; ++q) {
            encode_median_bits(queries + int64_t(q) * dim_, medians, dim_, row_words_.data());
            for (int64_t j = 0; j < words_per_row_; ++j) query_words_[size_t(j * kMaxTile + q)] = row_words_[size_t(j)];
        }
        for (int q = 0; q < kMaxTile; ++q) {
            // Lanes past the tile accept nothing.
            cutoffs_[q] = q < count ? uint64_t(dim_ + 1) : 0;
            starting_cutoffs_[q] = cutoffs_[q];
        }
        clear(depth);
    }

    // After a scan of a sample: restarts every selection with `depth`,
    // taking only rows no farther than the farthest row the sample kept.
    // Too tight a start is detected by queries_started_too_tight().
    void restart_within_sample_cutoffs(int64_t depth) noexcept {
        set_batched(capacity_ >= 2 * depth, depth);
        for (int q = 0; q < tile_size_; ++q) {
            cutoffs_[q] = std::min(cutoffs_[q] + 1, uint64_t(dim_ + 1));
            starting_cutoffs_[q] = cutoffs_[q];
        }
        clear(depth);
    }

    // Writes the queries that found fewer than `depth` rows within their
    // starting cutoff to `queries` (room for the tile) and returns how many:
    // once `depth` rows are kept the cutoff falls below its start. After finish().
    int queries_started_too_tight(int* queries) const noexcept {
        int count = 0;
        for (int q = 0; q < tile_size_; ++q)
            if (starting_cutoffs_[q] <= uint64_t(dim_) && cutoffs_[q] == starting_cutoffs_[q]) queries[count++] = q;
        return count;
    }

    // Called only for distance < cutoff(q); after the first `depth` rows it is rare.
    void accept(int q, uint32_t row, uint32_t distance) noexcept {
        if (batched_) return append(q, row, distance);
        offer(q, row, distance, true);
    }

    // The buffer that the vector scans queue hits in, packed as
    // distance << kPendingDistanceShift | query << kPendingQueryShift | row.
    // A scan starts appending at pending_count(), hands the buffer over with
    // flush() once its count passes flush_at() (a row's hits may go up to
    // 2 * kMaxTile entries past it) and continues at the count flush()
    // returns, then ends with end_scan(): the cutoffs may have moved at each.
    uint64_t* pending() noexcept { return batched_ ? kept_.get() : pending_.data(); }
    int64_t pending_count() const noexcept { return pending_count_; }
    int64_t flush_at() const noexcept { return batched_ ? settle_at_ : kPendingFlushAt; }
    int64_t flush(int64_t count) noexcept {
        if (!batched_) {
            accept_pending(count);
            return 0;
        }
        pending_count_ = count;
        settle();
        return pending_count_;
    }
    void end_scan(int64_t count) noexcept {
        if (batched_)
            pending_count_ = count;
        else
            accept_pending(count);
    }

    // After the last scan of a pass: makes the cutoffs final. Batched rows are
    // only counted: the rows that no longer fit are dropped as emit_tile places
    // the others, rather than by a pass of their own.
    void finish() noexcept {
        if (batched_) count_and_cut();
    }

    // Writes the tile's shortlists, query q's `depth` slots from out + q * depth,
    // padded with -1; after finish().
    void emit_tile(int32_t* out) noexcept {
        if (!batched_) {
            for (int q = 0; q < tile_size_; ++q) emit(q, out + q * depth_);
            return;
        }
        // finish() left each query's histogram up to its cutoff, the cutoff's own
        // count cut to the rows that fit; it becomes each distance's next output slot.
        uint32_t counts[kMaxTile];
        for (int q = 0; q < tile_size_; ++q) {
            uint32_t* histogram = histogram_of(q);
            const uint64_t last = std::min<uint64_t>(cutoffs_[q], uint64_t(dim_));
            uint32_t next = 0;
            for (uint64_t t = 0; t <= last; ++t) {
                const uint32_t count = histogram[t];
                histogram[t] = next;
                next += count;
            }
            counts[q] = next;
        }
        // Rows past the cutoff, and rows at it once its slots are taken (they come
        // in row order), are written to a sink slot instead: no branch per row. Locals
        // rather than members, which the stores could otherwise alias.
        uint64_t cutoffs[kMaxTile];
        std::copy_n(cutoffs_, kMaxTile, cutoffs);
        const uint64_t* const entries = kept_.get();
        const int64_t entry_count = pending_count_;
        uint32_t* const histograms = histograms_.data();
        const int64_t histogram_size = dim_ + 2;
        const int64_t depth = depth_;
        int32_t sink;
        for (int64_t i = 0; i < entry_count; ++i) {
            const uint64_t entry = entries[i];
            const int64_t q = int64_t((entry >> kPendingQueryShift) & (kMaxTile - 1));
            const uint64_t distance = entry >> kPendingDistanceShift;
            uint32_t* const slot = histograms + q * histogram_size + int64_t(distance);
            const uint32_t place = *slot;
            const uint32_t keep =
                uint32_t(distance < cutoffs[q]) | (uint32_t(distance == cutoffs[q]) & uint32_t(place < counts[q]));
            // The target picked by a mask: compilers turn a conditional into a branch here.
            const uintptr_t pick = uintptr_t(0) - keep;
            int32_t* const target = reinterpret_cast<int32_t*>(
                ((reinterpret_cast<uintptr_t>(out + q * depth) + uintptr_t(place) * sizeof(int32_t)) & pick) |
                (reinterpret_cast<uintptr_t>(&sink) & ~pick));
            *target = int32_t(uint32_t(entry));
            *slot = place + keep;
        }
        for (int q = 0; q < tile_size_; ++q) std::fill(out + q * depth_ + counts[q], out + (q + 1) * depth_, int32_t(-1));
    }

    // Accepts the first `count` pending hits that are still below their
    // query's cutoff, in the order found: rows ascending for each query.
    // Deep shortlists accept about half of what they are offered, so the
    // test is arithmetic rather than a branch.
    void accept_pending(int64_t count) noexcept {
        for (int64_t i = 0; i < count; ++i) {
            const uint64_t entry = pending_[size_t(i)];
            const int q = int((entry >> kPendingQueryShift) & (kMaxTile - 1));
            const uint32_t distance = uint32_t(entry >> kPendingDistanceShift);
            offer(q, uint32_t(entry), distance, distance < cutoffs_[q]);
        }
    }

    // Writes query q's shortlist, `depth` slots, padded with -1.
    void emit(int q, int32_t* out) noexcept {
        uint32_t* histogram = histogram_of(q);
        const uint64_t cutoff = cutoffs_[q];
        // The histogram becomes each distance's next output slot; rows at the
        // cutoff take the slots that nearer rows leave, in row order.
        uint32_t next = 0;
        for (uint64_t t = 0; t < cutoff; ++t) {
            const uint32_t count = histogram[t];
            histogram[t] = next;
            next += count;
        }
        histogram[cutoff] = next;
        // Compaction leaves exactly the rows that belong in the shortlist, so
        // placing them needs no test per row.
        compact(q);
        const uint64_t* kept = kept_.get() + q * capacity_;
        for (int64_t i = 0; i < kept_count_[q]; ++i) out[histogram[kept[i] >> 32]++] = int32_t(uint32_t(kept[i]));
        std::fill(out + histogram[cutoff], out + depth_, int32_t(-1));
    }

private:
    uint32_t* histogram_of(int q) noexcept { return histograms_.data() + q * (dim_ + 2); }

    // Keeps the row when `keep` (distance < cutoff(q)); otherwise the slot
    // written is simply not counted. Distances never pass dim, so the
    // histogram slot touched always exists.
    NUVARO_HAMMING_ALWAYS_INLINE void offer(int q, uint32_t row, uint32_t distance, bool keep) noexcept {
        if (NUVARO_HAMMING_UNLIKELY(kept_count_[q] == capacity_)) {
            compact(q);
            // Unreachable (a full buffer means every candidate was kept), but
            // never write past this query's slots.
            if (kept_count_[q] == capacity_) return;
        }
        kept_[size_t(q * capacity_ + kept_count_[q])] = (uint64_t(distance) << 32) | row;
        kept_count_[q] += keep;
        uint32_t* histogram = histogram_of(q);
        histogram[distance] += keep;
        below_[q] += keep;
        if (below_[q] >= uint64_t(depth_)) {
            uint64_t cutoff = cutoffs_[q];
            uint64_t below = below_[q];
            while (below >= uint64_t(depth_)) {
                --cutoff;
                below -= histogram[cutoff];
            }
            cutoffs_[q] = cutoff;
            below_[q] = below;
        }
    }

    // Out of line: the scalar scans inline accept() into their inner loops.
    NUVARO_HAMMING_NOINLINE void append(int q, uint32_t row, uint32_t distance) noexcept {
        kept_[size_t(pending_count_++)] =
            uint64_t(distance) << kPendingDistanceShift | uint64_t(q) << kPendingQueryShift | row;
        if (pending_count_ > flush_at()) settle();
    }

    // Batched: moves every query's cutoff to the distance of its depth-th
    // nearest row so far and drops the rows that can no longer enter, as
    // offer() and compact() would have, in one pass to count and one to
    // compact. Leaves at most `depth` rows per query, and the histogram of
    // those rows up to the cutoff (the cutoff's own count cut to the rows kept).
    NUVARO_HAMMING_NOINLINE void settle() noexcept {
        count_and_cut();
        uint64_t cutoffs[kMaxTile];
        int64_t room_at_cutoff[kMaxTile];
        std::copy_n(cutoffs_, kMaxTile, cutoffs);
        std::copy_n(room_at_cutoff_, kMaxTile, room_at_cutoff);
        uint64_t* const entries = kept_.get();
        const int64_t entry_count = pending_count_;
        int64_t write = 0;
        for (int64_t i = 0; i < entry_count; ++i) {
            const uint64_t entry = entries[i];
            const int64_t q = int64_t((entry >> kPendingQueryShift) & (kMaxTile - 1));
            const uint64_t distance = entry >> kPendingDistanceShift;
            const bool at_cutoff = distance == cutoffs[q];
            const bool stays = (distance < cutoffs[q]) | (at_cutoff & (room_at_cutoff[q] > 0));
            room_at_cutoff[q] -= at_cutoff;
            entries[write] = entry;
            write += stays;
        }
        pending_count_ = write;
    }

    // settle()'s count: every query's histogram of its batched rows, its cutoff
    // moved to the distance of its depth-th nearest row, that distance's count
    // cut to the rows that fit (room_at_cutoff_).
    void count_and_cut() noexcept {
        const uint64_t* const entries = kept_.get();
        const int64_t entry_count = pending_count_;
        uint32_t* const histograms = histograms_.data();
        const int64_t histogram_size = dim_ + 2;
        std::fill(histograms, histograms + histogram_size * tile_size_, 0u);
        for (int64_t i = 0; i < entry_count; ++i) {
            const uint64_t entry = entries[i];
            const int64_t q = int64_t((entry >> kPendingQueryShift) & (kMaxTile - 1));
            ++histograms[q * histogram_size + int64_t(entry >> kPendingDistanceShift)];
        }
        for (int q = 0; q < tile_size_; ++q) {
            // Rows lie below the cutoff, or at it when an earlier settle left
            // them there (they were then among the first `depth`).
            uint32_t* histogram = histogram_of(q);
            const uint64_t last = std::min<uint64_t>(cutoffs_[q], uint64_t(dim_));
            int64_t below = 0;
            uint64_t t = 0;
            while (t <= last && below + int64_t(histogram[t]) < depth_) below += histogram[t++];
            // Fewer than `depth` rows: all stay, and none lies at the cutoff.
            room_at_cutoff_[q] = depth_;
            if (t <= last) {
                // Rows at t fill the shortlist: later rows at t or beyond are refused.
                cutoffs_[q] = t;
                room_at_cutoff_[q] = depth_ - below;
                histogram[t] = uint32_t(room_at_cutoff_[q]);
            }
        }
    }

    // Batched rows are settled once they are twice what a settle may leave (every
    // query's `depth` rows), at least kMinSettleEntries: a shallow pass (a sample)
    // then settles often in a buffer that stays in L2, moving its cutoffs down as
    // it goes, and each settle costs no more than the rows appended since the last.
    void set_batched(bool batched, int64_t depth) noexcept {
        batched_ = batched;
        settle_at_ = std::min(capacity_ * max_tile_, std::max(kMinSettleEntries, 2 * depth * tile_size_));
    }

    void clear(int64_t depth) noexcept {
        depth_ = depth;
        pending_count_ = 0;
        for (int q = 0; q < kMaxTile; ++q) {
            below_[q] = 0;
            kept_count_[q] = 0;
        }
        std::fill(histograms_.begin(), histograms_.begin() + (dim_ + 2) * tile_size_, 0u);
    }

    // Drops the rows that can no longer reach the shortlist: those past the
    // cutoff, and those at it beyond the first depth - below (later rows at
    // the cutoff are refused, and more rows below it only need fewer of
    // them). At most `depth` rows stay, so at least depth + 256 slots of the
    // 2 * depth + 256 come free and compaction costs O(1) per kept row.
    NUVARO_HAMMING_NOINLINE void compact(int q) noexcept {
        uint64_t* kept = kept_.get() + q * capacity_;
        const uint64_t cutoff = cutoffs_[q];
        int64_t room_at_cutoff = depth_ - int64_t(below_[q]);
        int64_t write = 0;
        for (int64_t i = 0; i < kept_count_[q]; ++i) {
            const uint64_t distance = kept[i] >> 32;
            const bool at_cutoff = distance == cutoff;
            const bool stays = distance < cutoff || (at_cutoff && room_at_cutoff > 0);
            room_at_cutoff -= at_cutoff;
            kept[write] = kept[i];
            write += stays;
        }
        kept_count_[q] = write;
    }

    int64_t dim_;
    bool dense_hits_;
    bool batched_ = false;
    int max_tile_;
    int64_t depth_ = 0;
    int64_t pending_count_ = 0;  // batched: rows in kept_
    int64_t capacity_;
    int64_t settle_at_ = 0;  // batched: flush_at()
    int64_t words_per_row_;
    int tile_size_ = 0;
    std::vector<uint64_t> query_words_;
    std::vector<uint64_t> row_words_;
    std::vector<uint32_t> histograms_;  // max_tile x (dim + 2)
    std::vector<uint64_t> pending_;
    BatchBuffer<uint64_t> kept_;  // max_tile x capacity; distance << 32 | row
    alignas(64) uint64_t cutoffs_[kMaxTile] = {};
    uint64_t starting_cutoffs_[kMaxTile] = {};
    uint64_t below_[kMaxTile] = {};  // kept rows below the cutoff
    int64_t kept_count_[kMaxTile] = {};
    int64_t room_at_cutoff_[kMaxTile] = {};  // batched: see count_and_cut()
};

// Rows first_row.. stored back to back.
struct ContiguousRows {
    const uint64_t* words;
    int64_t words_per_row;
    uint32_t first_row;
    const uint64_t* codes(int64_t i) const noexcept { return words + i * words_per_row; }
    uint32_t row(int64_t i) const noexcept { return first_row + uint32_t(i); }
    ContiguousRows from(int64_t i) const noexcept { return {codes(i), words_per_row, row(i)}; }
    // Every row may enter a shortlist.
    static constexpr bool allowed(int64_t) noexcept { return true; }
    static constexpr unsigned allowed8(int64_t) noexcept { return 0xFF; }
    // Scans that take eight rows at a time start them where allowed8 can read them.
    static constexpr int64_t rows_before_aligned() noexcept { return 0; }
    // The hardware prefetcher alone leaves a lone query's scan well short of
    // memory bandwidth; a few KiB ahead closes most of the gap. Always
    // inlined, here and below: GCC takes a function that only prefetches for
    // pure and drops the call.
    NUVARO_HAMMING_ALWAYS_INLINE void prefetch(int64_t i) const noexcept {
#if defined(__GNUC__) || defined(__clang__)
        __builtin_prefetch(reinterpret_cast<const char*>(words + i * words_per_row) + kPrefetchBytes);
#else
        (void)i;
#endif
    }
    static constexpr int64_t kPrefetchBytes = 4096;
};

// Rows stored back to back of which only those whose bit is set in `bits`
// (bit r % 64 of word r / 64 for row r) may enter a shortlist: a candidate
// set that holds most of the rows costs a scan of them all plus a bit test
// per hit, where listing its rows would cost an indirection per row.
struct MaskedRows : ContiguousRows {
    const uint64_t* bits;
    MaskedRows from(int64_t i) const noexcept { return {ContiguousRows::from(i), bits}; }
    int64_t rows_before_aligned() const noexcept { return (8 - (first_row & 7)) & 7; }
    bool allowed(int64_t i) const noexcept {
        const uint32_t r = row(i);
        return (bits[r >> 6] >> (r & 63)) & 1;
    }
    // The bits of rows row(i) .. row(i) + 7, the first lowest, for row(i) a
    // multiple of 8: one byte of the mask (x86 stores the words' low bytes first).
    unsigned allowed8(int64_t i) const noexcept { return reinterpret_cast<const uint8_t*>(bits)[row(i) >> 3]; }
    // How many of rows row(0) .. row(count - 1) may enter.
    int64_t allowed_count(int64_t count) const noexcept {
        int64_t allowed = 0;
        for (int64_t r = first_row, end = first_row + count; r < end;) {
            const int64_t word = r >> 6, stop = std::min<int64_t>(end - (word << 6), 64);
            uint64_t held = bits[word] >> (r & 63);
            if (stop - (r & 63) < 64) held &= (uint64_t(1) << (stop - (r & 63))) - 1;
            allowed += __builtin_popcountll(held);
            r = (word + 1) << 6;
        }
        return allowed;
    }
};

// Rows stored back to back of which only those named in an ascending array
// may enter a shortlist: the mask of MaskedRows without building it. A lone
// query tests few rows (those near enough to enter), so finding each in the
// array by a galloping search from the last one found costs far less than a
// pass over the array. Values are only compared, never used as addresses, so
// an array that another thread rewrites meanwhile gives wrong rows, not a fault.
struct SortedRows : ContiguousRows {
    const int64_t* set;
    int64_t set_count;
    mutable int64_t cursor = 0;  // where the last search ended

    SortedRows from(int64_t i) const noexcept { return {ContiguousRows::from(i), set, set_count, cursor}; }
    static constexpr int64_t rows_before_aligned() noexcept { return 0; }
    bool allowed(int64_t i) const noexcept {
        const int64_t r = row(i);
        const int64_t at = seek(r);
        return at < set_count && set[at] == r;
    }
    // Bit k: row row(i) + k is in the set. The eight entries from the first not
    // below the row, each turned into its bit without a branch: in an ascending
    // set those are the only ones that can fall among the eight rows, and a loop
    // with no exit that depends on them has no branch to mispredict.
    unsigned allowed8(int64_t i) const noexcept {
        const int64_t r = row(i);
        const int64_t at = seek(r);
        if (at + 8 <= set_count) return bits_among_eight(set + at, 8, r);
        return bits_among_eight(set + at, set_count - at, r);
    }

private:
    NUVARO_HAMMING_ALWAYS_INLINE static unsigned bits_among_eight(const int64_t* entries, int64_t n,
                                                                  int64_t r) noexcept {
        unsigned bits = 0;
        for (int64_t k = 0; k < n; ++k) {
            // Unsigned: any value, however far below the row, is only compared.
            const uint64_t offset = uint64_t(entries[k]) - uint64_t(r);
            bits |= offset < 8 ? 1u << (offset & 7) : 0u;
        }
        return bits;
    }

    // The first entry not below r: a few entries on from the cursor, read in order
    // (the next hit is often near), then galloping forward, or from the start when
    // the scan went back (a sample's runs, then the whole scan).
    int64_t seek(int64_t r) const noexcept {
        int64_t low = cursor;
        if (low > set_count || (low > 0 && set[low - 1] >= r)) low = 0;
        for (const int64_t near = std::min(set_count, low + 16); low < near; ++low)
            if (set[low] >= r) {
                cursor = low;
                return low;
            }
        int64_t high = low, step = 1;
        while (high < set_count && set[high] < r) {
            low = high + 1;
            high += step;
            step *= 2;
        }
        high = std::min(high, set_count);
        while (low < high) {
            const int64_t middle = low + (high - low) / 2;
            if (set[middle] < r)
                low = middle + 1;
            else
                high = middle;
        }
        cursor = low;
        return low;
    }
};

// The check of a caller's array that a span scan makes as it goes (see
// search_sorted_span_checked): entries [0, checked) have been read, and `faults`
// counts those not above the entry before them or outside [0, rows).
struct SpanCheck {
    const int64_t* set = nullptr;
    int64_t count = 0;
    int64_t rows = 0;
    int64_t checked = 0;
    int64_t faults = 0;
};

// Entries [from, to) of the check's array against the rules above. Counted, not
// broken out of: the loop has no branch, so it vectorises; the lines 4 KiB ahead are
// asked for, as a cold array is otherwise read at half the pace.
NUVARO_HAMMING_ALWAYS_INLINE int64_t span_faults_body(const int64_t* set, int64_t from, int64_t to,
                                                      int64_t rows) noexcept {
    int64_t faults = 0;
    if (from == 0 && to > 0) {
        faults += uint64_t(set[0]) >= uint64_t(rows);
        from = 1;
    }
    for (int64_t i = from; i < to; i += 64) {
        const int64_t end = std::min(to, i + 64);
#if defined(__GNUC__) || defined(__clang__)
        for (int64_t line = i; line < end; line += 8) __builtin_prefetch(set + line + 512);
#endif
        for (int64_t k = i; k < end; ++k) faults += (set[k] <= set[k - 1]) | (uint64_t(set[k]) >= uint64_t(rows));
    }
    return faults;
}

#if NUVARO_X86_DISPATCH
__attribute__((target("avx2"))) inline int64_t span_faults_avx2(const int64_t* set, int64_t from, int64_t to,
                                                                int64_t rows) noexcept {
    return span_faults_body(set, from, to, rows);
}
#endif

// Reads the check's entries up to (not including) `to`.
inline void check_span_to(SpanCheck& check, int64_t to) noexcept {
    to = std::min(to, check.count);
    if (to <= check.checked) return;
#if NUVARO_X86_DISPATCH
    if (has_features(cpu_features(), cpu::kAvx2))
        check.faults += span_faults_avx2(check.set, check.checked, to, check.rows);
    else
#endif
        check.faults += span_faults_body(check.set, check.checked, to, check.rows);
    check.checked = to;
}

// Rows named by a list, anywhere in the block.
struct ListedRows {
    const CodeBlock* block;
    const int64_t* rows;
    int64_t count;
    const uint64_t* codes(int64_t i) const noexcept { return block->row_codes(rows[i]); }
    uint32_t row(int64_t i) const noexcept { return uint32_t(rows[i]); }
    ListedRows from(int64_t i) const noexcept { return {block, rows + i, count - i}; }
    static constexpr bool allowed(int64_t) noexcept { return true; }
    static constexpr unsigned allowed8(int64_t) noexcept { return 0xFF; }
    static constexpr int64_t rows_before_aligned() noexcept { return 0; }
    // Listed rows are scattered, out of reach of the hardware prefetcher.
    // Both ends: a row need not start on a cache line.
    NUVARO_HAMMING_ALWAYS_INLINE void prefetch(int64_t i) const noexcept {
#if defined(__GNUC__) || defined(__clang__)
        constexpr int64_t kAhead = 16;
        if (i + kAhead < count) {
            const uint64_t* codes = block->row_codes(rows[i + kAhead]);
            __builtin_prefetch(codes);
            __builtin_prefetch(codes + std::max<int64_t>(block->words_per_row, 1) - 1);
        }
#else
        (void)i;
#endif
    }
};

// Scalar scans. Bodies are always inlined into wrappers that differ only in
// their target, so one text serves the builds with and without popcnt.

// Any width: every query of the tile against each row in turn.
template <class Rows>
NUVARO_HAMMING_ALWAYS_INLINE void scan_any_width_body(const Rows& rows, int64_t count,
                                                      TileSelection& selection) noexcept {
    const int64_t words_per_row = selection.words_per_row();
    const int tile = selection.tile_size();
    const uint64_t* query_words = selection.query_words();
    for (int64_t i = 0; i < count; ++i) {
        rows.prefetch(i);
        const uint64_t* codes = rows.codes(i);
        for (int q = 0; q < tile; ++q) {
            uint64_t distance = 0;
            for (int64_t j = 0; j < words_per_row; ++j)
                distance += uint64_t(__builtin_popcountll(codes[j] ^ query_words[j * kMaxTile + q]));
            if (NUVARO_HAMMING_UNLIKELY(distance < selection.cutoff(q)) && rows.allowed(i))
                selection.accept(q, rows.row(i), uint32_t(distance));
        }
    }
}

// Query q over rows of a width known at compile time: the query's words stay
// in registers and a distance is a few popcounts.
template <int Words, class Rows>
NUVARO_HAMMING_ALWAYS_INLINE void scan_one_query_body(const Rows& rows, int64_t count, TileSelection& selection,
                                                      int q) noexcept {
    uint64_t query[Words];
    for (int j = 0; j < Words; ++j) query[j] = selection.query_words()[j * kMaxTile + q];
    uint64_t cutoff = selection.cutoff(q);
    for (int64_t i = 0; i < count; ++i) {
        rows.prefetch(i);
        // Stored rows are Words apart: a constant stride frees the register that
        // the row width would hold, which this loop otherwise spills.
        const uint64_t* codes;
        if constexpr (std::is_base_of<ContiguousRows, Rows>::value)
            codes = rows.words + i * Words;
        else
            codes = rows.codes(i);
        uint64_t distance = 0;
        for (int j = 0; j < Words; ++j) distance += uint64_t(__builtin_popcountll(codes[j] ^ query[j]));
        if (NUVARO_HAMMING_UNLIKELY(distance < cutoff) && rows.allowed(i)) {
            selection.accept(q, rows.row(i), uint32_t(distance));
            cutoff = selection.cutoff(q);
        }
    }
}

// A block of a set's rows copied back to back (see scan_fixed_width_body):
// read as stored rows, each named by its own row number.
struct GatheredRows : ContiguousRows {
    const uint32_t* numbers;
    uint32_t row(int64_t i) const noexcept { return numbers[i]; }
    // Already in L1.
    static void prefetch(int64_t) noexcept {}
};

// Room for one block of gathered rows (see scan_fixed_width_body): 32 KiB of
// codes, and the numbers of as many rows of one word. One per thread, made on its
// first gathered scan and kept: a sample scans its runs of rows one call each,
// too often to allocate in every call. On the heap, as threads may have small stacks.
struct GatherScratch {
    static constexpr int64_t kWords = int64_t(32) << 10 >> 3;
    std::unique_ptr<uint64_t[]> codes;
    std::unique_ptr<uint32_t[]> numbers;
};

// This thread's scratch, or nullptr when it can not be had (the scan then reads
// the rows in place).
inline GatherScratch* gather_scratch() noexcept {
    thread_local GatherScratch scratch;
    if (!scratch.codes || !scratch.numbers) {
        scratch.codes.reset(new (std::nothrow) uint64_t[size_t(GatherScratch::kWords)]);
        scratch.numbers.reset(new (std::nothrow) uint32_t[size_t(GatherScratch::kWords)]);
        if (!scratch.codes || !scratch.numbers) return nullptr;
    }
    return &scratch;
}

// Rows whose codes an earlier pass over them has brought into L1.
template <class Rows>
struct CachedRows : Rows {
    static void prefetch(int64_t) noexcept {}
};

// Copies the rows of `rows` [0, count) that may enter a shortlist back to back
// into `codes` (Words words each) and their numbers into `numbers`; returns how
// many. Without a branch per row: every row is copied, and the next one written
// over it unless it may enter, so a mask of half the rows costs no mispredictions.
template <int Words, class Rows>
NUVARO_HAMMING_ALWAYS_INLINE int64_t gather_rows(const Rows& rows, int64_t count, uint64_t* codes,
                                                 uint32_t* numbers) noexcept {
    int64_t kept = 0;
    for (int64_t i = 0; i < count; ++i) {
        rows.prefetch(i);
        const uint64_t* from = rows.codes(i);
        for (int j = 0; j < Words; ++j) codes[kept * Words + j] = from[j];
        numbers[kept] = rows.row(i);
        kept += rows.allowed(i);
    }
    return kept;
}

// Every query of the tile, one after the other over blocks of rows small
// enough to stay in L1 between them, so memory is read once per tile: only the
// first query's pass asks for rows ahead (asking again in every pass cost the
// scalar kernel a fifth of its time). A set's rows (listed, or masked) are first
// copied back to back, once per block for the whole tile: each query then compares
// only the rows that may enter, as stored rows, with no indirection and no test of
// the set per row. Read in place, a tile's listed rows cost nearly twice a stored
// one, and a mask of half the rows mispredicts its test at every other row near
// enough to enter (1.5x the unfiltered scan; copied, 0.77x; 32 queries at depth
// 4,096 over 116,000 WordNet x MiniLM rows, Skylake-SP, popcnt). Copying a row
// costs about what comparing it does, so a block of the mask whose tile would skip
// less than half a row's compares per row is read in place.
template <int Words, class Rows>
NUVARO_HAMMING_ALWAYS_INLINE void scan_fixed_width_body(const Rows& rows, int64_t count,
                                                        TileSelection& selection) noexcept {
    constexpr int64_t kBlockRows = std::max<int64_t>(1, (int64_t(32) << 10) / (Words * 8));
    const int tile = selection.tile_size();
    if constexpr (std::is_same<Rows, ListedRows>::value || std::is_same<Rows, MaskedRows>::value) {
        if (tile > 1) {
            GatherScratch* scratch = gather_scratch();
            if (scratch != nullptr) {
                uint64_t* codes = scratch->codes.get();
                uint32_t* numbers = scratch->numbers.get();
                for (int64_t first = 0; first < count; first += kBlockRows) {
                    const Rows block_rows = rows.from(first);
                    const int64_t block_count = std::min(kBlockRows, count - first);
                    if constexpr (std::is_same<Rows, MaskedRows>::value) {
                        const int64_t left_out = block_count - block_rows.allowed_count(block_count);
                        if (2 * int64_t(tile) * left_out < block_count) {
                            scan_one_query_body<Words>(block_rows, block_count, selection, 0);
                            const CachedRows<Rows> cached{block_rows};
                            for (int q = 1; q < tile; ++q) scan_one_query_body<Words>(cached, block_count, selection, q);
                            continue;
                        }
                    }
                    const int64_t kept = gather_rows<Words>(block_rows, block_count, codes, numbers);
                    const GatheredRows gathered{{codes, Words, 0}, numbers};
                    for (int q = 0; q < tile; ++q) scan_one_query_body<Words>(gathered, kept, selection, q);
                }
                return;
            }
        }
    }
    for (int64_t first = 0; first < count; first += kBlockRows) {
        const Rows block_rows = rows.from(first);
        const int64_t block_count = std::min(kBlockRows, count - first);
        // Only the first query's pass reads the block from memory.
        scan_one_query_body<Words>(block_rows, block_count, selection, 0);
        const CachedRows<Rows> cached{block_rows};
        for (int q = 1; q < tile; ++q) scan_one_query_body<Words>(cached, block_count, selection, q);
    }
}

template <class Rows>
void scan_any_width_portable(const Rows& rows, int64_t count, TileSelection& selection) noexcept {
    scan_any_width_body(rows, count, selection);
}

template <int Words, class Rows>
void scan_fixed_width_portable(const Rows& rows, int64_t count, TileSelection& selection) noexcept {
    scan_fixed_width_body<Words>(rows, count, selection);
}

#if NUVARO_X86_DISPATCH

template <class Rows>
__attribute__((target("popcnt"))) void scan_any_width_popcnt(const Rows& rows, int64_t count,
                                                            TileSelection& selection) noexcept {
    scan_any_width_body(rows, count, selection);
}

template <int Words, class Rows>
__attribute__((target("popcnt"))) void scan_fixed_width_popcnt(const Rows& rows, int64_t count,
                                                              TileSelection& selection) noexcept {
    scan_fixed_width_body<Words>(rows, count, selection);
}

// The tile scans' hits of entry i: lanes below their query's cutoff are packed
// into the tile's pending buffer without a branch per lane, and accepted in
// batches past kPendingFlushAt, when the cutoffs are read back.
template <int Groups, class Rows>
__attribute__((target("avx512f"))) NUVARO_HAMMING_ALWAYS_INLINE void queue_tile_hits(
    const Rows& rows, int64_t i, const __m512i (&distances)[Groups], __m512i (&cutoffs)[Groups],
    const __m512i (&lane_queries)[Groups], TileSelection& selection, uint64_t* pending, int64_t& pending_count,
    int64_t flush_at) noexcept {
    __mmask8 hits[Groups];
    unsigned any_hit = 0;
    // Without a branch: in a tile some query is near most rows, so a test of
    // the row's bit after the compare would be mispredicted at every row left out.
    const __mmask8 keep = __mmask8(0u - unsigned(rows.allowed(i)));
    for (int g = 0; g < Groups; ++g) {
        hits[g] = _mm512_cmplt_epu64_mask(distances[g], cutoffs[g]) & keep;
        any_hit |= hits[g];
    }
    if (NUVARO_HAMMING_UNLIKELY(any_hit != 0)) {
        const __m512i row = _mm512_set1_epi64(int64_t(rows.row(i)));
        for (int g = 0; g < Groups; ++g) {
            // distance << kPendingDistanceShift | query << kPendingQueryShift | row
            const __m512i entries = _mm512_ternarylogic_epi64(
                _mm512_maskz_slli_epi64(0xFF, distances[g], kPendingDistanceShift), lane_queries[g], row, 0xFE);
            _mm512_storeu_si512(pending + pending_count, _mm512_maskz_compress_epi64(hits[g], entries));
            pending_count += __builtin_popcount(hits[g]);
        }
        if (pending_count > flush_at) {
            pending_count = selection.flush(pending_count);
            for (int g = 0; g < Groups; ++g) cutoffs[g] = _mm512_loadu_si512(selection.cutoffs() + 8 * g);
        }
    }
}

// One row against up to 8 * Groups queries at once: each word of the row is
// broadcast and compared with that word of eight queries per vector, so the
// per-query distances build up in separate lanes and need no horizontal sum.
// Lanes below their cutoff are packed into the tile's pending buffer without
// a branch per lane and accepted in batches: deep shortlists have hits in
// most rows, and a mispredicted branch per hit would cost more than the scan.
// The scan is bound by the vector ports (XOR, popcount, add per word), so
// common widths (Words > 0) keep the query words in registers and start from
// the first word's counts, which saves a load and an add per word.
template <int Groups, int Words, class Rows>
__attribute__((target("avx512f,avx512vpopcntdq,popcnt"))) void scan_avx512(const Rows& rows, int64_t count,
                                                                           TileSelection& selection) noexcept {
    const int64_t words_per_row = selection.words_per_row();
    const uint64_t* query_words = selection.query_words();
    __m512i query_at[Words > 0 ? Words : 1][Groups];
    if constexpr (Words > 0)
        for (int j = 0; j < Words; ++j)
            for (int g = 0; g < Groups; ++g) query_at[j][g] = _mm512_loadu_si512(query_words + j * kMaxTile + 8 * g);
    uint64_t* pending = selection.pending();
    int64_t pending_count = selection.pending_count();
    const int64_t flush_at = selection.flush_at();
    __m512i cutoffs[Groups];
    __m512i lane_queries[Groups];
    for (int g = 0; g < Groups; ++g) {
        cutoffs[g] = _mm512_loadu_si512(selection.cutoffs() + 8 * g);
        const __m512i lanes = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
        const __m512i queries = _mm512_add_epi64(lanes, _mm512_set1_epi64(8 * g));
        lane_queries[g] = _mm512_maskz_slli_epi64(0xFF, queries, kPendingQueryShift);
    }
    for (int64_t i = 0; i < count; ++i) {
        rows.prefetch(i);
        const uint64_t* codes = rows.codes(i);
        __m512i distances[Groups];
        if constexpr (Words > 0) {
            const __m512i first = _mm512_set1_epi64(int64_t(codes[0]));
            for (int g = 0; g < Groups; ++g) distances[g] = _mm512_popcnt_epi64(_mm512_xor_si512(first, query_at[0][g]));
            for (int j = 1; j < Words; ++j) {
                const __m512i word = _mm512_set1_epi64(int64_t(codes[j]));
                for (int g = 0; g < Groups; ++g)
                    distances[g] = _mm512_add_epi64(distances[g],
                                                    _mm512_popcnt_epi64(_mm512_xor_si512(word, query_at[j][g])));
            }
        } else {
            for (int g = 0; g < Groups; ++g) distances[g] = _mm512_setzero_si512();
            for (int64_t j = 0; j < words_per_row; ++j) {
                const __m512i word = _mm512_set1_epi64(int64_t(codes[j]));
                for (int g = 0; g < Groups; ++g) {
                    const __m512i query = _mm512_loadu_si512(query_words + j * kMaxTile + 8 * g);
                    distances[g] =
                        _mm512_add_epi64(distances[g], _mm512_popcnt_epi64(_mm512_xor_si512(word, query)));
                }
            }
        }
        queue_tile_hits<Groups>(rows, i, distances, cutoffs, lane_queries, selection, pending, pending_count, flush_at);
    }
    selection.end_scan(pending_count);
}

// One query over contiguous rows of at most 8 words, eight rows per step:
// the eight rows are Words whole vectors, compared with the query repeated
// at the same offsets. The per-word counts (at most 64) are packed into bytes
// and a byte permutation gathers each row's Words counts into its own 8-byte
// lane, where one SAD adds them up. Scalar popcounts would leave the scan
// bound by the CPU rather than by memory. Rare hits take a branch; dense ones
// go to the pending buffer as in the tile scan, since a branch taken about
// every other step would be mispredicted about as often.
template <int Words, class Rows>
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vpopcntdq,popcnt"))) void scan_one_query_avx512(
    const Rows& given, int64_t count, TileSelection& selection) noexcept {
    static_assert(Words >= 1 && Words <= 8, "eight rows of Words words fill Words vectors");
    // Rows before the first group of eight that allowed8 can read go one at a time.
    const int64_t head = std::min(given.rows_before_aligned(), count);
    if (head > 0) scan_one_query_body<Words>(given, head, selection, 0);
    // A local copy: the stores to the pending buffer could otherwise alias its fields.
    const Rows rows = given.from(head);
    count -= head;
    const uint64_t* query = selection.query_words();
    __m512i query_at[Words];
    for (int k = 0; k < Words; ++k) {
        alignas(64) uint64_t lanes[8];
        for (int l = 0; l < 8; ++l) lanes[l] = query[((8 * k + l) % Words) * kMaxTile];
        query_at[k] = _mm512_load_si512(lanes);
    }
    // After packing, byte 8 * l + k holds the count of word 8 * k + l of the eight rows.
    alignas(64) uint8_t gather[64];
    uint64_t used_bytes = 0;
    for (int r = 0; r < 8; ++r) {
        for (int p = 0; p < 8; ++p) {
            const int word = r * Words + p;
            gather[8 * r + p] = p < Words ? uint8_t(8 * (word % 8) + word / 8) : 0;
            if (p < Words) used_bytes |= uint64_t(1) << (8 * r + p);
        }
    }
    const __m512i permutation = _mm512_load_si512(gather);
    const __m512i zero = _mm512_setzero_si512();
    __m512i cutoff = _mm512_set1_epi64(int64_t(selection.cutoff(0)));
    const bool dense_hits = selection.dense_hits();
    const __m512i lane_offsets = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
    uint64_t* pending = selection.pending();
    int64_t pending_count = selection.pending_count();
    const int64_t flush_at = selection.flush_at();
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const uint64_t* codes = rows.codes(i);
        __m512i packed = zero;
        for (int k = 0; k < Words; ++k) {
            __builtin_prefetch(reinterpret_cast<const char*>(codes + 8 * k) + ContiguousRows::kPrefetchBytes);
            const __m512i words = _mm512_loadu_si512(codes + 8 * k);
            const __m512i counts = _mm512_popcnt_epi64(_mm512_xor_si512(words, query_at[k]));
            packed = _mm512_or_si512(packed, _mm512_maskz_slli_epi64(0xFF, counts, unsigned(8 * k)));
        }
        const __m512i distances = _mm512_sad_epu8(_mm512_maskz_permutexvar_epi8(used_bytes, permutation, packed), zero);
        __mmask8 hits = _mm512_cmplt_epu64_mask(distances, cutoff);
        // A mask's bits cost a byte per eight rows: rows left out then never take the branch.
        if constexpr (std::is_same<Rows, MaskedRows>::value) hits &= rows.allowed8(i);
        if (dense_hits) {
            hits &= rows.allowed8(i);
            // distance << kPendingDistanceShift | row (query 0)
            const __m512i entries = _mm512_or_si512(_mm512_maskz_slli_epi64(0xFF, distances, kPendingDistanceShift),
                                                    _mm512_add_epi64(_mm512_set1_epi64(int64_t(rows.row(i))), lane_offsets));
            _mm512_storeu_si512(pending + pending_count, _mm512_maskz_compress_epi64(hits, entries));
            pending_count += __builtin_popcount(hits);
            if (pending_count > flush_at) {
                pending_count = selection.flush(pending_count);
                cutoff = _mm512_set1_epi64(int64_t(selection.cutoff(0)));
            }
        } else if (NUVARO_HAMMING_UNLIKELY(hits != 0)) {
            hits &= rows.allowed8(i);
            alignas(64) uint64_t lanes[8];
            _mm512_store_si512(lanes, distances);
            // In row order, each against the cutoff as the rows before it left it.
            while (hits != 0) {
                const int r = __builtin_ctz(hits);
                hits &= hits - 1;
                if (lanes[r] < selection.cutoff(0)) selection.accept(0, rows.row(i + r), uint32_t(lanes[r]));
            }
            cutoff = _mm512_set1_epi64(int64_t(selection.cutoff(0)));
        }
    }
    selection.end_scan(pending_count);
    scan_one_query_body<Words>(rows.from(i), count - i, selection, 0);
}


// Nibble-table kernels, for CPUs without VPOPCNTDQ. A byte's bit count is the
// sum of two lookups (`vpshufb`) of its nibbles in a 16-entry table; byte
// counts of up to 31 words add up in bytes without overflow, and one SAD against
// zero folds each 8-byte lane into its distance, once per row rather than once
// per word.
constexpr int kNibbleWordsPerFold = 31;

__attribute__((target("avx512f,avx512bw"))) NUVARO_HAMMING_ALWAYS_INLINE __m512i nibble_table_512() noexcept {
    return _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4));
}

// Each byte of the result holds the number of bits set in that byte of x.
__attribute__((target("avx512f,avx512bw"))) NUVARO_HAMMING_ALWAYS_INLINE __m512i byte_counts_512(
    __m512i x, __m512i table, __m512i low_nibbles) noexcept {
    const __m512i low = _mm512_and_si512(x, low_nibbles);
    const __m512i high = _mm512_and_si512(_mm512_maskz_srli_epi16(0xFFFFFFFF, x, 4), low_nibbles);
    return _mm512_add_epi8(_mm512_shuffle_epi8(table, low), _mm512_shuffle_epi8(table, high));
}

// Each byte of the result holds the number of bits set in that byte of
// x[0] .. x[Words - 1] together. The words first go through carry-save adders
// (a full adder is two `vpternlogq`: XOR and majority), six words becoming
// one vector of ones, one of twos and one of fours, counted with tables
// scaled by 1, 2 and 4: three table lookups instead of six, and the lookups'
// shuffles share one port on Skylake-SP. Byte sums stay below 8 * Words.
template <int Words>
__attribute__((target("avx512f,avx512bw"))) NUVARO_HAMMING_ALWAYS_INLINE __m512i carry_save_byte_counts_512(
    const __m512i* x, const __m512i (&tables)[3], __m512i low_nibbles) noexcept {
    static_assert(Words >= 1 && Words <= kNibbleWordsPerFold, "byte counts of a row fit in bytes");
    constexpr int kXor3 = 0x96, kMajority = 0xE8;
    __m512i total = _mm512_setzero_si512();
    int j = 0;
    for (; j + 6 <= Words; j += 6) {
        const __m512i sum_low = _mm512_ternarylogic_epi64(x[j], x[j + 1], x[j + 2], kXor3);
        const __m512i carry_low = _mm512_ternarylogic_epi64(x[j], x[j + 1], x[j + 2], kMajority);
        const __m512i sum_high = _mm512_ternarylogic_epi64(x[j + 3], x[j + 4], x[j + 5], kXor3);
        const __m512i carry_high = _mm512_ternarylogic_epi64(x[j + 3], x[j + 4], x[j + 5], kMajority);
        const __m512i ones = _mm512_xor_si512(sum_low, sum_high);
        const __m512i carry = _mm512_and_si512(sum_low, sum_high);
        const __m512i twos = _mm512_ternarylogic_epi64(carry_low, carry_high, carry, kXor3);
        const __m512i fours = _mm512_ternarylogic_epi64(carry_low, carry_high, carry, kMajority);
        total = _mm512_add_epi8(total, byte_counts_512(ones, tables[0], low_nibbles));
        total = _mm512_add_epi8(total, byte_counts_512(twos, tables[1], low_nibbles));
        total = _mm512_add_epi8(total, byte_counts_512(fours, tables[2], low_nibbles));
    }
    if (Words - j >= 3) {
        const __m512i ones = _mm512_ternarylogic_epi64(x[j], x[j + 1], x[j + 2], kXor3);
        const __m512i twos = _mm512_ternarylogic_epi64(x[j], x[j + 1], x[j + 2], kMajority);
        total = _mm512_add_epi8(total, byte_counts_512(ones, tables[0], low_nibbles));
        total = _mm512_add_epi8(total, byte_counts_512(twos, tables[1], low_nibbles));
        j += 3;
    }
    for (; j < Words; ++j) total = _mm512_add_epi8(total, byte_counts_512(x[j], tables[0], low_nibbles));
    return total;
}

__attribute__((target("avx2"))) NUVARO_HAMMING_ALWAYS_INLINE __m256i byte_counts_256(__m256i x, __m256i table,
                                                                                    __m256i low_nibbles) noexcept {
    const __m256i low = _mm256_and_si256(x, low_nibbles);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(x, 4), low_nibbles);
    return _mm256_add_epi8(_mm256_shuffle_epi8(table, low), _mm256_shuffle_epi8(table, high));
}

// The tile scan of scan_avx512 with nibble-table counts: the row's words are
// broadcast against eight queries per vector, their byte counts summed across
// the row's words, and one SAD per vector gives the eight distances.
template <int Groups, int Words, class Rows>
__attribute__((target("avx512f,avx512bw,popcnt"))) void scan_avx512bw(const Rows& rows, int64_t count,
                                                                      TileSelection& selection) noexcept {
    static_assert(Words <= kNibbleWordsPerFold, "byte counts of a row fit in bytes");
    const int64_t words_per_row = selection.words_per_row();
    const uint64_t* query_words = selection.query_words();
    const __m512i table = nibble_table_512();
    const __m512i tables[3] = {table, _mm512_add_epi8(table, table), _mm512_slli_epi16(table, 2)};
    const __m512i low_nibbles = _mm512_set1_epi8(0x0F);
    const __m512i zero = _mm512_setzero_si512();
    // Kept in registers where they fit; the compiler spills the rest to L1.
    __m512i query_at[Words > 0 ? Words : 1][Groups];
    if constexpr (Words > 0)
        for (int j = 0; j < Words; ++j)
            for (int g = 0; g < Groups; ++g) query_at[j][g] = _mm512_loadu_si512(query_words + j * kMaxTile + 8 * g);
    uint64_t* pending = selection.pending();
    int64_t pending_count = selection.pending_count();
    const int64_t flush_at = selection.flush_at();
    __m512i cutoffs[Groups];
    __m512i lane_queries[Groups];
    for (int g = 0; g < Groups; ++g) {
        cutoffs[g] = _mm512_loadu_si512(selection.cutoffs() + 8 * g);
        const __m512i lanes = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
        lane_queries[g] = _mm512_maskz_slli_epi64(0xFF, _mm512_add_epi64(lanes, _mm512_set1_epi64(8 * g)), kPendingQueryShift);
    }
    for (int64_t i = 0; i < count; ++i) {
        rows.prefetch(i);
        const uint64_t* codes = rows.codes(i);
        __m512i distances[Groups];
        if constexpr (Words > 0) {
            __m512i words[Words];
            for (int j = 0; j < Words; ++j) words[j] = _mm512_set1_epi64(int64_t(codes[j]));
            for (int g = 0; g < Groups; ++g) {
                __m512i differing[Words];
                for (int j = 0; j < Words; ++j) differing[j] = _mm512_xor_si512(words[j], query_at[j][g]);
                distances[g] = _mm512_sad_epu8(carry_save_byte_counts_512<Words>(differing, tables, low_nibbles), zero);
            }
        } else {
            for (int g = 0; g < Groups; ++g) distances[g] = zero;
            for (int64_t start = 0; start < words_per_row; start += kNibbleWordsPerFold) {
                const int64_t stop = std::min<int64_t>(words_per_row, start + kNibbleWordsPerFold);
                __m512i sums[Groups];
                for (int g = 0; g < Groups; ++g) sums[g] = zero;
                for (int64_t j = start; j < stop; ++j) {
                    const __m512i word = _mm512_set1_epi64(int64_t(codes[j]));
                    for (int g = 0; g < Groups; ++g) {
                        const __m512i query = _mm512_loadu_si512(query_words + j * kMaxTile + 8 * g);
                        sums[g] = _mm512_add_epi8(sums[g],
                                                  byte_counts_512(_mm512_xor_si512(word, query), table, low_nibbles));
                    }
                }
                for (int g = 0; g < Groups; ++g)
                    distances[g] = _mm512_add_epi64(distances[g], _mm512_sad_epu8(sums[g], zero));
            }
        }
        queue_tile_hits<Groups>(rows, i, distances, cutoffs, lane_queries, selection, pending, pending_count, flush_at);
    }
    selection.end_scan(pending_count);
}

// The same with four queries per 256-bit vector. Sixteen registers hold the
// running sums but not the query words, which are read from L1; hits are rare
// past the first rows, so they are queued lane by lane.
template <int Groups, int Words, class Rows>
__attribute__((target("avx2,popcnt"))) void scan_avx2(const Rows& rows, int64_t count,
                                                     TileSelection& selection) noexcept {
    static_assert(Words <= kNibbleWordsPerFold, "byte counts of a row fit in bytes");
    const int64_t words_per_row = selection.words_per_row();
    const uint64_t* query_words = selection.query_words();
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                           2, 2, 3, 2, 3, 3, 4);
    const __m256i low_nibbles = _mm256_set1_epi8(0x0F);
    const __m256i zero = _mm256_setzero_si256();
    const uint64_t* cutoffs = selection.cutoffs();
    uint64_t* pending = selection.pending();
    int64_t pending_count = selection.pending_count();
    const int64_t flush_at = selection.flush_at();
    for (int64_t i = 0; i < count; ++i) {
        rows.prefetch(i);
        const uint64_t* codes = rows.codes(i);
        __m256i distances[Groups];
        for (int g = 0; g < Groups; ++g) distances[g] = zero;
        const int64_t words = Words > 0 ? Words : words_per_row;
        for (int64_t start = 0; start < words; start += kNibbleWordsPerFold) {
            const int64_t stop = std::min<int64_t>(words, start + kNibbleWordsPerFold);
            __m256i sums[Groups];
            for (int g = 0; g < Groups; ++g) sums[g] = zero;
            for (int64_t j = start; j < stop; ++j) {
                const __m256i word = _mm256_set1_epi64x(int64_t(codes[j]));
                for (int g = 0; g < Groups; ++g) {
                    const __m256i query =
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query_words + j * kMaxTile + 4 * g));
                    sums[g] = _mm256_add_epi8(sums[g],
                                              byte_counts_256(_mm256_xor_si256(word, query), table, low_nibbles));
                }
            }
            for (int g = 0; g < Groups; ++g) distances[g] = _mm256_add_epi64(distances[g], _mm256_sad_epu8(sums[g], zero));
        }
        // Distances and cutoffs stay below 2^27, so the signed compare is exact.
        unsigned hits = 0;
        for (int g = 0; g < Groups; ++g) {
            const __m256i cutoff = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cutoffs + 4 * g));
            hits |= unsigned(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(cutoff, distances[g])))) << (4 * g);
        }
        hits &= 0u - unsigned(rows.allowed(i));
        if (NUVARO_HAMMING_UNLIKELY(hits != 0)) {
            alignas(32) uint64_t lanes[4 * Groups];
            for (int g = 0; g < Groups; ++g) _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 4 * g), distances[g]);
            const uint64_t row = rows.row(i);
            while (hits != 0) {
                const int q = __builtin_ctz(hits);
                hits &= hits - 1;
                pending[pending_count++] =
                    lanes[q] << kPendingDistanceShift | uint64_t(q) << kPendingQueryShift | row;
            }
            if (pending_count > flush_at) {
                pending_count = selection.flush(pending_count);
            }
        }
    }
    selection.end_scan(pending_count);
}

// Takes the hits of eight consecutive entries (bit r: entry i + r is below
// the cutoff as `distances` were compared with it) as scan_one_query_avx512 does.
template <class Rows>
NUVARO_HAMMING_ALWAYS_INLINE void offer_eight(const Rows& rows, int64_t i, unsigned hits, const uint64_t* distances,
                                              TileSelection& selection, uint64_t* pending,
                                              int64_t& pending_count) noexcept {
    hits &= rows.allowed8(i);
    if (selection.dense_hits()) {
        while (hits != 0) {
            const int r = __builtin_ctz(hits);
            hits &= hits - 1;
            pending[pending_count++] = distances[r] << kPendingDistanceShift | rows.row(i + r);
        }
        if (pending_count > selection.flush_at()) {
            pending_count = selection.flush(pending_count);
        }
        return;
    }
    // In row order, each against the cutoff as the rows before it left it.
    while (hits != 0) {
        const int r = __builtin_ctz(hits);
        hits &= hits - 1;
        if (distances[r] < selection.cutoff(0)) selection.accept(0, rows.row(i + r), uint32_t(distances[r]));
    }
}

// One query over rows of at most 8 words, eight rows per step, without
// VPOPCNTDQ or VBMI: each row's words (one masked load) give a vector of byte
// counts, and three rounds of 64- and 128-bit shuffles add the eight vectors
// pairwise until lane r holds row r's byte counts summed eight to a byte
// (at most 64 each); one SAD then gives the eight distances. Listed rows work
// as well as stored ones: every row is its own load.
template <int Words, class Rows>
__attribute__((target("avx512f,avx512bw,popcnt"))) void scan_one_query_avx512bw(const Rows& given, int64_t count,
                                                                                TileSelection& selection) noexcept {
    static_assert(Words >= 1 && Words <= 8, "a row fits one vector");
    const int64_t head = std::min(given.rows_before_aligned(), count);
    if (head > 0) scan_one_query_body<Words>(given, head, selection, 0);
    const Rows rows = given.from(head);
    count -= head;
    const __mmask8 row_words = __mmask8((1u << Words) - 1);
    alignas(64) uint64_t query_lanes[8] = {};
    for (int j = 0; j < Words; ++j) query_lanes[j] = selection.query_words()[j * kMaxTile];
    const __m512i query = _mm512_load_si512(query_lanes);
    const __m512i table = nibble_table_512();
    const __m512i low_nibbles = _mm512_set1_epi8(0x0F);
    const __m512i zero = _mm512_setzero_si512();
    __m512i cutoff = _mm512_set1_epi64(int64_t(selection.cutoff(0)));
    const bool dense_hits = selection.dense_hits();
    const __m512i lane_offsets = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
    uint64_t* pending = selection.pending();
    int64_t pending_count = selection.pending_count();
    const int64_t flush_at = selection.flush_at();
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m512i counts[8];
        for (int r = 0; r < 8; ++r) {
            rows.prefetch(i + r);
            const __m512i words = _mm512_maskz_loadu_epi64(row_words, rows.codes(i + r));
            counts[r] = byte_counts_512(_mm512_xor_si512(words, query), table, low_nibbles);
        }
        // Pairs: each 128-bit lane holds [row 2p, row 2p + 1], partial sums.
        __m512i pairs[4];
        for (int p = 0; p < 4; ++p)
            pairs[p] = _mm512_add_epi8(_mm512_maskz_unpacklo_epi64(0xFF, counts[2 * p], counts[2 * p + 1]),
                                       _mm512_maskz_unpackhi_epi64(0xFF, counts[2 * p], counts[2 * p + 1]));
        // Quads: lanes 0-1 from one pair vector, 2-3 from the next.
        __m512i quads[2];
        for (int p = 0; p < 2; ++p)
            quads[p] = _mm512_add_epi8(_mm512_maskz_shuffle_i64x2(0xFF, pairs[2 * p], pairs[2 * p + 1], 0x88),
                                       _mm512_maskz_shuffle_i64x2(0xFF, pairs[2 * p], pairs[2 * p + 1], 0xDD));
        const __m512i rows8 = _mm512_add_epi8(_mm512_maskz_shuffle_i64x2(0xFF, quads[0], quads[1], 0x88),
                                              _mm512_maskz_shuffle_i64x2(0xFF, quads[0], quads[1], 0xDD));
        const __m512i distances = _mm512_sad_epu8(rows8, zero);
        unsigned hits = _mm512_cmplt_epu64_mask(distances, cutoff);
        // A mask's bits cost a byte per eight rows: rows left out then never take the branch.
        if constexpr (std::is_same<Rows, MaskedRows>::value) hits &= rows.allowed8(i);
        // Stored rows only: listed ones are not consecutive, so they take offer_eight.
        if (!std::is_same<Rows, ListedRows>::value && dense_hits) {
            // As in scan_one_query_avx512: queued without a branch per hit.
            const __mmask8 kept = __mmask8(hits & rows.allowed8(i));
            const __m512i entries =
                _mm512_or_si512(_mm512_maskz_slli_epi64(0xFF, distances, kPendingDistanceShift),
                                _mm512_add_epi64(_mm512_set1_epi64(int64_t(rows.row(i))), lane_offsets));
            _mm512_storeu_si512(pending + pending_count, _mm512_maskz_compress_epi64(kept, entries));
            pending_count += __builtin_popcount(kept);
            if (pending_count > flush_at) {
                pending_count = selection.flush(pending_count);
                cutoff = _mm512_set1_epi64(int64_t(selection.cutoff(0)));
            }
        } else if (NUVARO_HAMMING_UNLIKELY(hits != 0)) {
            alignas(64) uint64_t lanes[8];
            _mm512_store_si512(lanes, distances);
            offer_eight(rows, i, hits, lanes, selection, pending, pending_count);
            cutoff = _mm512_set1_epi64(int64_t(selection.cutoff(0)));
        }
    }
    selection.end_scan(pending_count);
    scan_one_query_body<Words>(rows.from(i), count - i, selection, 0);
}

// The same in 256 bits: a row is one or two vectors, four rows fold into one.
template <int Words, class Rows>
__attribute__((target("avx2,popcnt"))) void scan_one_query_avx2(const Rows& given, int64_t count,
                                                              TileSelection& selection) noexcept {
    static_assert(Words >= 1 && Words <= 8, "a row fits two vectors");
    constexpr int kHalves = Words > 4 ? 2 : 1;
    const int64_t head = std::min(given.rows_before_aligned(), count);
    if (head > 0) scan_one_query_body<Words>(given, head, selection, 0);
    const Rows rows = given.from(head);
    count -= head;
    alignas(32) uint64_t query_lanes[8] = {};
    for (int j = 0; j < Words; ++j) query_lanes[j] = selection.query_words()[j * kMaxTile];
    __m256i query[2], load_mask[2];
    for (int h = 0; h < 2; ++h) {
        query[h] = _mm256_load_si256(reinterpret_cast<const __m256i*>(query_lanes + 4 * h));
        const int64_t valid = std::clamp(Words - 4 * h, 0, 4);
        load_mask[h] = _mm256_cmpgt_epi64(_mm256_set1_epi64x(valid), _mm256_setr_epi64x(0, 1, 2, 3));
    }
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                           2, 2, 3, 2, 3, 3, 4);
    const __m256i low_nibbles = _mm256_set1_epi8(0x0F);
    const __m256i zero = _mm256_setzero_si256();
    uint64_t* pending = selection.pending();
    int64_t pending_count = selection.pending_count();
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i cutoff = _mm256_set1_epi64x(int64_t(selection.cutoff(0)));
        unsigned hits = 0;
        __m256i distances[2];
        for (int half = 0; half < 2; ++half) {
            __m256i counts[4];
            for (int r = 0; r < 4; ++r) {
                const int64_t entry = i + 4 * half + r;
                rows.prefetch(entry);
                const long long* codes = reinterpret_cast<const long long*>(rows.codes(entry));
                const __m256i first = Words >= 4 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes))
                                                 : _mm256_maskload_epi64(codes, load_mask[0]);
                counts[r] = byte_counts_256(_mm256_xor_si256(first, query[0]), table, low_nibbles);
                if constexpr (kHalves == 2) {
                    const __m256i second = _mm256_maskload_epi64(codes + 4, load_mask[1]);
                    counts[r] = _mm256_add_epi8(counts[r],
                                                byte_counts_256(_mm256_xor_si256(second, query[1]), table, low_nibbles));
                }
            }
            const __m256i low_pair = _mm256_add_epi8(_mm256_unpacklo_epi64(counts[0], counts[1]),
                                                     _mm256_unpackhi_epi64(counts[0], counts[1]));
            const __m256i high_pair = _mm256_add_epi8(_mm256_unpacklo_epi64(counts[2], counts[3]),
                                                      _mm256_unpackhi_epi64(counts[2], counts[3]));
            const __m256i four = _mm256_add_epi8(_mm256_permute2x128_si256(low_pair, high_pair, 0x20),
                                                 _mm256_permute2x128_si256(low_pair, high_pair, 0x31));
            distances[half] = _mm256_sad_epu8(four, zero);
            hits |= unsigned(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(cutoff, distances[half]))))
                    << (4 * half);
        }
        // A mask's bits cost a byte per eight rows: rows left out then never take the branch.
        if constexpr (std::is_same<Rows, MaskedRows>::value) hits &= rows.allowed8(i);
        if (NUVARO_HAMMING_UNLIKELY(hits != 0)) {
            alignas(32) uint64_t lanes[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), distances[0]);
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 4), distances[1]);
            offer_eight(rows, i, hits, lanes, selection, pending, pending_count);
        }
    }
    selection.end_scan(pending_count);
    scan_one_query_body<Words>(rows.from(i), count - i, selection, 0);
}

#endif

#if NUVARO_X86_DISPATCH
template <int Words, class Rows>
void scan_avx512_tile(PopcountVariant variant, const Rows& rows, int64_t count, TileSelection& selection) noexcept {
    const bool vpopcnt = variant == PopcountVariant::Avx512;
    switch ((selection.tile_size() + 7) / 8) {
        case 1:
            return vpopcnt ? scan_avx512<1, Words>(rows, count, selection) : scan_avx512bw<1, Words>(rows, count, selection);
        case 2:
            return vpopcnt ? scan_avx512<2, Words>(rows, count, selection) : scan_avx512bw<2, Words>(rows, count, selection);
        case 3:
            return vpopcnt ? scan_avx512<3, Words>(rows, count, selection) : scan_avx512bw<3, Words>(rows, count, selection);
        default:
            return vpopcnt ? scan_avx512<4, Words>(rows, count, selection) : scan_avx512bw<4, Words>(rows, count, selection);
    }
}

template <int Words, class Rows>
void scan_avx2_tile(const Rows& rows, int64_t count, TileSelection& selection) noexcept {
    switch ((selection.tile_size() + 3) / 4) {
        case 1:
            return scan_avx2<1, Words>(rows, count, selection);
        case 2:
            return scan_avx2<2, Words>(rows, count, selection);
        case 3:
            return scan_avx2<3, Words>(rows, count, selection);
        case 4:
            return scan_avx2<4, Words>(rows, count, selection);
        case 5:
            return scan_avx2<5, Words>(rows, count, selection);
        case 6:
            return scan_avx2<6, Words>(rows, count, selection);
        case 7:
            return scan_avx2<7, Words>(rows, count, selection);
        default:
            return scan_avx2<8, Words>(rows, count, selection);
    }
}

template <int Words, class Rows>
void scan_vector_tile(PopcountVariant variant, const Rows& rows, int64_t count, TileSelection& selection) noexcept {
    if (variant == PopcountVariant::Avx2) return scan_avx2_tile<Words>(rows, count, selection);
    scan_avx512_tile<Words>(variant, rows, count, selection);
}
#endif

template <int Words, class Rows>
void scan_fixed_width(PopcountVariant variant, const Rows& rows, int64_t count, TileSelection& selection) noexcept {
#if NUVARO_X86_DISPATCH
    if constexpr (Words <= 8) {
        if (selection.tile_size() == 1) {
            if constexpr (std::is_same<Rows, ContiguousRows>::value || std::is_same<Rows, MaskedRows>::value ||
                          std::is_same<Rows, SortedRows>::value)
                if (variant == PopcountVariant::Avx512) return scan_one_query_avx512<Words>(rows, count, selection);
            if (variant == PopcountVariant::Avx512bw) return scan_one_query_avx512bw<Words>(rows, count, selection);
            if (variant == PopcountVariant::Avx2) return scan_one_query_avx2<Words>(rows, count, selection);
        }
    }
    // Every CPU with AVX2 or AVX-512 has popcnt.
    if (variant != PopcountVariant::Portable) return scan_fixed_width_popcnt<Words>(rows, count, selection);
#else
    (void)variant;
#endif
    scan_fixed_width_portable<Words>(rows, count, selection);
}

inline bool is_vector_variant(PopcountVariant variant) noexcept {
    return variant == PopcountVariant::Avx512 || variant == PopcountVariant::Avx512bw ||
           variant == PopcountVariant::Avx2;
}

template <class Rows>
void scan_rows(PopcountVariant variant, const Rows& rows, int64_t count, TileSelection& selection) noexcept {
#if NUVARO_X86_DISPATCH
    if (is_vector_variant(variant) && selection.tile_size() > 1) {
        // The embedding widths met most often: 128, 256, 384, 512 and 768 bits.
        switch (selection.words_per_row()) {
            case 2:
                return scan_vector_tile<2>(variant, rows, count, selection);
            case 4:
                return scan_vector_tile<4>(variant, rows, count, selection);
            case 6:
                return scan_vector_tile<6>(variant, rows, count, selection);
            case 8:
                return scan_vector_tile<8>(variant, rows, count, selection);
            case 12:
                return scan_vector_tile<12>(variant, rows, count, selection);
            default:
                return scan_vector_tile<0>(variant, rows, count, selection);
        }
    }
#endif
    switch (selection.words_per_row()) {
        case 1:
            return scan_fixed_width<1>(variant, rows, count, selection);
        case 2:
            return scan_fixed_width<2>(variant, rows, count, selection);
        case 3:
            return scan_fixed_width<3>(variant, rows, count, selection);
        case 4:
            return scan_fixed_width<4>(variant, rows, count, selection);
        case 5:
            return scan_fixed_width<5>(variant, rows, count, selection);
        case 6:
            return scan_fixed_width<6>(variant, rows, count, selection);
        case 7:
            return scan_fixed_width<7>(variant, rows, count, selection);
        case 8:
            return scan_fixed_width<8>(variant, rows, count, selection);
        case 12:
            return scan_fixed_width<12>(variant, rows, count, selection);
        case 16:
            return scan_fixed_width<16>(variant, rows, count, selection);
        default:
            break;
    }
#if NUVARO_X86_DISPATCH
    if (variant != PopcountVariant::Portable) return scan_any_width_popcnt(rows, count, selection);
#endif
    scan_any_width_portable(rows, count, selection);
}

inline int team_size(bool parallel, int64_t work_items) noexcept {
#ifdef _OPENMP
    if (parallel && work_items > 1) return int(std::min<int64_t>(std::max(1, omp_get_max_threads()), work_items));
#else
    (void)parallel;
    (void)work_items;
#endif
    return 1;
}

// Rows a query may hold before compacting: enough that compaction is rare,
// never more than there are candidates.
inline int64_t selection_capacity(int64_t depth, int64_t candidates) noexcept {
    return std::max<int64_t>(1, std::min(candidates, 2 * depth + 256));
}

// The rows one search reads, in ascending order: a list of rows, or the rows
// of [begin, begin + length) of the block, all of them or (with `bits`) only
// those whose bit is set.
struct ScanRows {
    const int64_t* listed = nullptr;
    const uint64_t* bits = nullptr;
    // Instead of bits: the rows that may enter, ascending (SortedRows).
    const int64_t* sorted = nullptr;
    int64_t sorted_count = 0;
    int64_t begin = 0;
    int64_t length = 0;      // entries read: listed rows, or rows from begin
    int64_t candidates = 0;  // rows that may enter a shortlist
    // With `sorted`: the check that the whole scan makes of the array as it goes.
    SpanCheck* check = nullptr;

    int64_t row(int64_t i) const noexcept { return listed != nullptr ? listed[i] : begin + i; }
};

// The rows a span scan compares between two steps of its array check: the array's
// share of them (at most 2,048 entries, 16 KiB) is read just before, so the set's
// lookups find it in cache and the array is read once, in the scan's own pass.
constexpr int64_t kSpanCheckRows = 2048;

// Scans `count` entries of `scan` from its entry `first`: listed rows, or
// stored rows chunk by chunk.
inline void scan_candidates(PopcountVariant variant, const CodeBlock& block, const ScanRows& scan, int64_t first,
                            int64_t count, TileSelection& selection) noexcept {
    if (scan.listed != nullptr) {
        scan_rows(variant, ListedRows{&block, scan.listed + first, count}, count, selection);
        return;
    }
    for (int64_t row = scan.begin + first, end = row + count; row < end;) {
        const int64_t chunk = row >> block.chunk_shift;
        const int64_t offset = row - (chunk << block.chunk_shift);
        const int64_t run = std::min(end - row, block.rows_in_chunk(chunk) - offset);
        const ContiguousRows rows{block.chunk_words[size_t(chunk)] + offset * block.words_per_row,
                                  block.words_per_row, uint32_t(row)};
        if (scan.bits != nullptr)
            scan_rows(variant, MaskedRows{rows, scan.bits}, run, selection);
        else if (scan.sorted != nullptr && scan.check != nullptr && first == 0 && count == scan.length) {
            // The whole scan (not a sample's run): in steps, each after the check of the
            // array's entries in proportion to the rows scanned by its end.
            for (int64_t step = 0; step < run; step += kSpanCheckRows) {
                const int64_t rows_in_step = std::min(kSpanCheckRows, run - step);
                const double done = double(row + step + rows_in_step - scan.begin) / double(scan.length);
                check_span_to(*scan.check, int64_t(std::ceil(done * double(scan.check->count))));
                scan_rows(variant, SortedRows{rows.from(step), scan.sorted, scan.sorted_count}, rows_in_step,
                          selection);
            }
        } else if (scan.sorted != nullptr)
            scan_rows(variant, SortedRows{rows, scan.sorted, scan.sorted_count}, run, selection);
        else
            scan_rows(variant, rows, run, selection);
        row += run;
    }
}

// Deep shortlists over many rows first scan a sample of the candidates for
// a generous estimate of the final cutoff. Without it a query keeps about
// depth * (1 + ln(rows / depth)) rows over a scan, as early rows pass the
// still loose cutoff; with it about twice depth, and every kept row costs far
// more than a row compared. The sample is one run of kSampleRun candidates in
// every kSampleRun * stride, spread over all rows yet read as whole cache
// lines. The stride is the widest, up to kMaxSampleStride, with at least
// 2 * stride * depth candidates, so that deep shortlists of fewer rows still
// get a sample; below the kernel's min_sample_stride (scan_costs) the sample
// would cost more than the kept rows it saves, except for tiles of
// kMinTileForSample queries or more, which keep rows for every query: for them
// it pays down to min_tile_sample_stride (with VPOPCNTDQ, 32 queries at depth
// 4096 over 50,000 of 100,000 rows take two thirds of the time with it).
constexpr int64_t kMaxSampleStride = 16;
constexpr int64_t kSampleRun = 32;
constexpr int64_t kMinDepthForSample = 64;
// Tiles of fewer queries spend more of their time on the scan than on kept
// rows, so they sample only for deep shortlists: at least one row kept in
// kDeepCandidatesPerDepth candidates.
constexpr int64_t kMinTileForSample = 8;
constexpr int64_t kDeepCandidatesPerDepth = 64;
// The sample itself starts from a loose cutoff and keeps the same surplus of rows
// over its own depth. A tile's deep sample (at least kMinPreSampleRows rows per
// query within the final cutoff in one of every kPreSampleStride of its runs)
// first scans that share of its runs for its own starting cutoffs: at depth 4096
// over the 116,000 WordNet x MiniLM glosses the sample then takes three quarters
// of its time, and a start too tight only costs the queries it misled a scan alone.
constexpr int64_t kPreSampleStride = 8;
constexpr int64_t kMinPreSampleRows = 32;

// Every kSampleRun candidates in kSampleRun * stride; stride 0 means no sample.
struct SamplePlan {
    int64_t stride = 0;
    int64_t count = 0;  // candidates read
    // A sample of the sample, scanned first for its starting cutoffs (0: none).
    int64_t pre_stride = 0;
    int64_t pre_count = 0;
};

// The stride follows the rows that may enter (a masked scan's sample holds
// about a stride's share of them); the runs are laid over the entries read.
inline SamplePlan plan_sample(const ScanRows& scan, int64_t depth, int64_t tile, PopcountVariant variant) noexcept {
    if (depth < kMinDepthForSample) return {};
    if (tile < kMinTileForSample && scan.candidates > kDeepCandidatesPerDepth * depth) return {};
    int64_t stride = kMaxSampleStride;
    const ScanCosts& costs = scan_costs(variant);
    const int64_t min_stride = tile >= kMinTileForSample ? costs.min_tile_sample_stride : costs.min_sample_stride;
    // A tile's sample may hold fewer rows per row it keeps: its looser cutoffs cost
    // less than the rows it no longer reads (32 queries at depth 4096 over the 116,000
    // WordNet x MiniLM glosses: stride 16 keeps 9 % more rows and takes 7 % less time
    // than stride 8).
    const int64_t candidates_per_stride = tile >= kMinTileForSample ? depth : 2 * depth;
    while (stride >= min_stride && scan.candidates < candidates_per_stride * stride) stride /= 2;
    if (stride < min_stride) return {};
    const auto count_at = [&](int64_t every) {
        const int64_t period = kSampleRun * every;
        return scan.length / period * kSampleRun + std::min(scan.length % period, kSampleRun);
    };
    SamplePlan plan{stride, count_at(stride)};
    const int64_t pre_stride = stride * kPreSampleStride;
    if (tile >= kMinTileForSample && depth >= kMinPreSampleRows * pre_stride) {
        plan.pre_stride = pre_stride;
        plan.pre_count = count_at(pre_stride);
    }
    return plan;
}

// Runs lie far apart, beyond the reach of the scans' own prefetching, so each
// run's rows are requested while the run before it is scanned.
inline void scan_sample(PopcountVariant variant, const CodeBlock& block, const ScanRows& scan, const SamplePlan& plan,
                        TileSelection& selection) noexcept {
    const int64_t period = kSampleRun * plan.stride;
    for (int64_t run = 0; run < scan.length; run += period) {
#if defined(__GNUC__) || defined(__clang__)
        for (int64_t i = run + period; i < std::min(run + period + kSampleRun, scan.length); ++i) {
            const uint64_t* codes = block.row_codes(scan.row(i));
            __builtin_prefetch(codes);
            __builtin_prefetch(codes + std::max<int64_t>(block.words_per_row, 1) - 1);
        }
#endif
        scan_candidates(variant, block, scan, run, std::min(kSampleRun, scan.length - run), selection);
    }
}

// The sample's depth: the rows m that it holds within the true cutoff on
// average (its share of the entries read), plus four standard deviations of
// that count (about sqrt(m)) and a margin for small counts. Every row at or
// within the sample's cutoff is kept by the scan that follows, so each row of
// margin is a row kept for nothing; twice m kept about 1.6 times the rows
// that this does at depth 4096 over 100,000 rows, and took a third longer. A
// query whose sample still ends below its true cutoff costs one more scan of
// its own (runs of neighbouring rows that resemble one another widen the
// spread beyond sqrt(m)), never a wrong result.
inline int64_t sample_depth(int64_t depth, int64_t sample_count, int64_t scanned) noexcept {
    const double mean = double(depth) * double(sample_count) / double(scanned);
    return int64_t(std::ceil(mean + 4.0 * std::sqrt(mean))) + 16;
}

// Searches that share one ascending candidate sequence across queries (every
// row, or a candidate set): tiles of queries, each tile one pass over the rows.
inline void search_shared_candidates(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                                     const ScanRows& scan, bool parallel, int32_t* out, PopcountVariant variant,
                                     StopCheck* stop) {
    if (depth == 0 || n_queries == 0) return;
    const int64_t capacity = selection_capacity(depth, scan.candidates);
    // A lone query (or a small batch) gets a tile of its own size, which
    // decides whether a sample scan pays.
    int64_t tile = std::min<int64_t>(kMaxTile, n_queries);
    const int available = team_size(parallel, n_queries);
    // Enough tiles to keep every thread busy, at the price of more passes over the codes.
    if (available > 1) tile = std::clamp<int64_t>((n_queries + available - 1) / available, 1, kMaxTile);
    // Too few queries to fill a vector tile scan take the one-query scan each, where
    // there is one.
    if (tile < scan_costs(variant).min_tile && block.words_per_row <= 8) tile = 1;
    // A tile's kept rows stay within about 64 MiB even for very deep shortlists.
    tile = std::clamp<int64_t>((int64_t(64) << 20) / (capacity * 8), 1, tile);
    const int64_t tiles = (n_queries + tile - 1) / tile;
    const int team = team_size(parallel, tiles);
    const float* medians = block.medians->data();
    const SamplePlan sample = plan_sample(scan, depth, tile, variant);
    const bool dense_hits = scan.candidates <= kDeepCandidatesPerDepth * depth;

    bool allocation_failed = false;
#ifdef _OPENMP
#pragma omp parallel num_threads(team) if (team > 1)
#endif
    {
        std::unique_ptr<TileSelection> selection;
        // The queries of a tile whose sample started too tight, scanned again.
        std::vector<float> retry_queries;
        try {
            selection = std::make_unique<TileSelection>(block.dim, capacity, int(tile), dense_hits);
            if (sample.count > 0) retry_queries.resize(size_t(tile * block.dim));
        } catch (...) {
            selection.reset();
#ifdef _OPENMP
#pragma omp atomic write
#endif
            allocation_failed = true;
        }
        StopProbe probe(stop, 1);  // a tile is one pass over every candidate
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
        for (int64_t t = 0; t < tiles; ++t) {
            if (!selection || probe.stop_now()) continue;
            const int64_t first = t * tile;
            const int count = int(std::min(tile, n_queries - first));
            const float* tile_queries = queries + first * block.dim;
            if (sample.count > 0) {
                // A pass from a loose start offers each row at once, so that its
                // cutoffs tighten after every row; a pass that starts from a sample's
                // cutoffs, already near its final ones, keeps its rows batched.
                const int64_t depth_in_sample = sample_depth(depth, sample.count, scan.length);
                if (sample.pre_count > 0) {
                    selection->start(tile_queries, count, medians, sample_depth(depth, sample.pre_count, scan.length));
                    scan_sample(variant, block, scan, {sample.pre_stride, sample.pre_count}, *selection);
                    selection->finish();
                    selection->restart_within_sample_cutoffs(depth_in_sample);
                } else {
                    selection->start(tile_queries, count, medians, depth_in_sample);
                }
                scan_sample(variant, block, scan, sample, *selection);
                selection->finish();
                selection->restart_within_sample_cutoffs(depth);
            } else {
                selection->start(tile_queries, count, medians, depth);
            }
            scan_candidates(variant, block, scan, 0, scan.length, *selection);
            selection->finish();
            int retry[kMaxTile];
            const int retries = sample.count > 0 ? selection->queries_started_too_tight(retry) : 0;
            selection->emit_tile(out + first * depth);
            if (retries > 0) {
                // Only those queries scan again, from no cutoff: a sample that misled
                // one query costs that query's scan, not the tile's.
                for (int k = 0; k < retries; ++k)
                    std::copy_n(tile_queries + retry[k] * block.dim, block.dim, retry_queries.data() + k * block.dim);
                selection->start(retry_queries.data(), retries, medians, depth);
                scan_candidates(variant, block, scan, 0, scan.length, *selection);
                for (int k = 0; k < retries; ++k) selection->emit(k, out + (first + retry[k]) * depth);
            }
        }
    }
    if (allocation_failed) throw std::bad_alloc();
    // The master polls once more after the team: on a loaded machine the other threads
    // can take every tile before it polls at all.
    if (stop && stop->poll()) throw Stopped{};
}

}  // namespace hamming_detail

// ---------------------------------------------------------------------------
// Searches over a snapshot. Each writes, for each query (row-major float32,
// block.dim values), the up-to-`depth` rows nearest in Hamming distance,
// ordered by (distance, row) ascending and padded with -1, into out
// (n_queries x depth int32, row-major). depth == 0 writes nothing. They read
// only `block`, so they may run without any lock while the index that the
// block came from is being mutated. Allocation failure raises std::bad_alloc
// after the parallel region, with no partial result promised. `stop` (may be
// null) is polled between tiles or runs of queries; Stopped if it asked.

inline void search_full(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                        bool parallel, int32_t* out, PopcountVariant variant = hamming_active_variant(),
                        StopCheck* stop = nullptr) {
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    hamming_detail::ScanRows every_row;
    every_row.length = every_row.candidates = block.rows;
    hamming_detail::search_shared_candidates(block, queries, n_queries, depth, every_row, parallel, out, variant, stop);
}

// True when `candidates` is strictly ascending and every entry is a row of the block.
inline bool is_valid_candidate_set(const CodeBlock& block, const int64_t* candidates, int64_t count) noexcept {
    for (int64_t i = 0; i < count; ++i) {
        if (candidates[i] < 0 || candidates[i] >= block.rows) return false;
        if (i > 0 && candidates[i] <= candidates[i - 1]) return false;
    }
    return true;
}

// Over one candidate set shared by every query: strictly ascending rows of
// the block (std::invalid_argument otherwise, before any work).
inline void search_subset(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                          const int64_t* candidates, int64_t candidate_count, bool parallel, int32_t* out,
                          PopcountVariant variant = hamming_active_variant(), StopCheck* stop = nullptr) {
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    if (candidate_count < 0 || !is_valid_candidate_set(block, candidates, candidate_count))
        throw std::invalid_argument("candidate set must be strictly ascending rows of the index");
    hamming_detail::ScanRows listed;
    listed.listed = candidates;
    listed.length = listed.candidates = candidate_count;
    hamming_detail::search_shared_candidates(block, queries, n_queries, depth, listed, parallel, out, variant, stop);
}

// As search_subset, for a set that the caller has already checked, in memory
// that nobody can write while the search runs (a set that changed after its
// check could name rows past the block).
inline void search_checked_subset(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                                  const int64_t* candidates, int64_t candidate_count, bool parallel, int32_t* out,
                                  PopcountVariant variant = hamming_active_variant(), StopCheck* stop = nullptr) {
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    hamming_detail::ScanRows listed;
    listed.listed = candidates;
    listed.length = listed.candidates = std::max<int64_t>(candidate_count, 0);
    hamming_detail::search_shared_candidates(block, queries, n_queries, depth, listed, parallel, out, variant, stop);
}

// The rows r of [begin, end) whose bit r % 64 of bits[r / 64] is set
// (std::invalid_argument unless 0 <= begin <= end <= block.rows, before any
// work): the rows are read in storage order and the set is tested only for
// those that come near enough to enter a shortlist. The same results as
// search_subset over the set's rows.
inline void search_masked(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                          const uint64_t* bits, int64_t begin, int64_t end, bool parallel, int32_t* out,
                          PopcountVariant variant = hamming_active_variant(), StopCheck* stop = nullptr) {
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    if (begin < 0 || begin > end || end > block.rows || (bits == nullptr && end > begin))
        throw std::invalid_argument("masked rows must lie within the index");
    hamming_detail::ScanRows masked;
    masked.bits = bits;
    masked.begin = begin;
    masked.length = end - begin;
    // Counted here rather than taken from the caller: the selection's room for kept rows
    // follows it.
    for (int64_t r = begin; r < end;) {
        const int64_t word = r >> 6, stop_bit = std::min<int64_t>(end - (word << 6), 64);
        uint64_t held = bits[word] >> (r & 63);
        if (stop_bit - (r & 63) < 64) held &= (uint64_t(1) << (stop_bit - (r & 63))) - 1;
        masked.candidates += __builtin_popcountll(held);
        r = (word + 1) << 6;
    }
    hamming_detail::search_shared_candidates(block, queries, n_queries, depth, masked, parallel, out, variant, stop);
}

// Every row of [begin, end) (std::invalid_argument unless 0 <= begin <= end <=
// block.rows, before any work): a candidate set that holds a whole run of rows,
// read as stored rows, with no set to test. The same results as search_subset
// over those rows.
inline void search_row_run(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                           int64_t begin, int64_t end, bool parallel, int32_t* out,
                           PopcountVariant variant = hamming_active_variant(), StopCheck* stop = nullptr) {
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    if (begin < 0 || begin > end || end > block.rows) throw std::invalid_argument("row run must lie within the index");
    hamming_detail::ScanRows run;
    run.begin = begin;
    run.length = run.candidates = end - begin;
    hamming_detail::search_shared_candidates(block, queries, n_queries, depth, run, parallel, out, variant, stop);
}

// The rows of `set` (strictly ascending, each in [0, block.rows), checked by
// the caller) as search_masked reads a mask of them: every row from the first
// to the last is compared in storage order, and a row near enough to enter is
// looked up in the set. For a lone query, which looks up few rows: no pass
// over the set and no mask to build, so a caller's own array is searched as it is.
inline void search_sorted_span(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                               const int64_t* set, int64_t count, bool parallel, int32_t* out,
                               PopcountVariant variant = hamming_active_variant(), StopCheck* stop = nullptr) {
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    hamming_detail::ScanRows sorted;
    if (count > 0) {
        sorted.sorted = set;
        sorted.sorted_count = count;
        sorted.begin = std::clamp<int64_t>(set[0], 0, block.rows);
        sorted.length = std::clamp<int64_t>(set[count - 1] + 1, sorted.begin, block.rows) - sorted.begin;
        sorted.candidates = std::min(count, sorted.length);
    }
    hamming_detail::search_shared_candidates(block, queries, n_queries, depth, sorted, parallel, out, variant, stop);
}

// search_sorted_span over a caller's array that nothing has checked: the check
// (strictly ascending rows of the block) is made in the scan's own pass, a step
// ahead of the rows it compares, so the array is read once and while the codes
// are. The scan uses the values only to compare, never as addresses. Returns
// false, with `out` untouched, when any entry breaks the rules (every entry is
// read by the end); the caller then searches the safe way. A lone query only:
// tiles of several queries check the array first.
inline bool search_sorted_span_checked(const CodeBlock& block, const float* queries, int64_t n_queries,
                                       int64_t depth, const int64_t* set, int64_t count, bool parallel, int32_t* out,
                                       PopcountVariant variant = hamming_active_variant(),
                                       StopCheck* stop = nullptr) {
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    if (count <= 0) {
        search_sorted_span(block, queries, n_queries, depth, set, 0, parallel, out, variant, stop);
        return count == 0;
    }
    hamming_detail::SpanCheck check;
    check.set = set;
    check.count = count;
    check.rows = block.rows;
    if (n_queries != 1) {
        hamming_detail::check_span_to(check, count);
        if (check.faults != 0) return false;
        search_sorted_span(block, queries, n_queries, depth, set, count, parallel, out, variant, stop);
        return true;
    }
    // Read once: the span scanned. A later write to the array moves neither.
    const int64_t first = set[0], last = set[count - 1];
    if (first < 0 || first > last || last >= block.rows) return false;
    hamming_detail::ScanRows sorted;
    sorted.sorted = set;
    sorted.sorted_count = count;
    sorted.begin = first;
    sorted.length = last + 1 - first;
    sorted.candidates = std::min(count, sorted.length);
    sorted.check = &check;
    std::vector<int32_t> found(static_cast<size_t>(depth));
    hamming_detail::search_shared_candidates(block, queries, 1, depth, sorted, parallel, found.data(), variant, stop);
    // Whatever the scan left unread (none, unless it ended early).
    hamming_detail::check_span_to(check, count);
    if (check.faults != 0) return false;
    std::copy(found.begin(), found.end(), out);
    return true;
}

// Whether a set searched as a mask is cheaper read in place (search_sorted_span)
// than marked into a mask first: for a lone query with a shallow shortlist, whose
// few hits look up few rows. Deep shortlists look up rows often enough that the
// lookups cost more than the marking pass (100,000 rows, 384 bits, VPOPCNTDQ: in
// place is faster up to depth 256, a third slower at 1,000; see scan_costs).
inline bool sorted_span_pays(int64_t allowed, int64_t n_queries, int64_t depth,
                             PopcountVariant variant = hamming_active_variant()) noexcept {
    return n_queries == 1 && depth <= scan_costs(variant).sorted_span_max_depth &&
           allowed > hamming_detail::kDeepCandidatesPerDepth * depth;
}

// Whether a set of `allowed` rows whose first and last lie `span` rows apart
// (span >= allowed) is cheaper to search as a mask over the span than as a
// list, for a search of `n_queries` queries `depth` deep with `variant`'s scans.
inline bool masked_scan_pays(int64_t allowed, int64_t span, int64_t n_queries, int64_t depth,
                             PopcountVariant variant = hamming_active_variant()) noexcept {
    const ScanCosts& costs = scan_costs(variant);
    double listed_cost = costs.listed_row_shared;
    if (n_queries <= 1) {
        // Between the two measured ends, in proportion to the depth's log.
        const double step = std::clamp((std::log2(double(std::max<int64_t>(depth, 1))) - 8.0) / 4.0, 0.0, 1.0);
        listed_cost = costs.listed_row_shallow + (costs.listed_row_deep - costs.listed_row_shallow) * step;
    }
    return double(allowed) * listed_cost >= double(span);
}

// Over per-query candidates: row q of `candidate_rows` (n_queries x width,
// row-major, int32 or int64) lists query q's rows in any order. Entries outside
// [0, block.rows) are skipped (-1 marks an empty slot) and a row listed twice
// counts once.
template <class Index>
void search_candidate_rows(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                           const Index* candidate_rows, int64_t width, bool parallel, int32_t* out,
                           PopcountVariant variant = hamming_active_variant(), StopCheck* stop = nullptr) {
    static_assert(std::is_same<Index, int32_t>::value || std::is_same<Index, int64_t>::value,
                  "candidate rows are int32 or int64");
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    if (width < 0) throw std::invalid_argument("width must not be negative");
    if (depth == 0 || n_queries == 0) return;
    const int64_t capacity = hamming_detail::selection_capacity(depth, width);
    const int team = hamming_detail::team_size(parallel, n_queries);
    const float* medians = block.medians->data();

    bool allocation_failed = false;
#ifdef _OPENMP
#pragma omp parallel num_threads(team) if (team > 1)
#endif
    {
        std::unique_ptr<hamming_detail::TileSelection> selection;
        std::vector<int64_t> distinct_rows;
        try {
            selection = std::make_unique<hamming_detail::TileSelection>(block.dim, capacity, 1);
            distinct_rows.reserve(size_t(width));
        } catch (...) {
            selection.reset();
#ifdef _OPENMP
#pragma omp atomic write
#endif
            allocation_failed = true;
        }
        StopProbe probe(stop, 16);
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 16)
#endif
        for (int64_t q = 0; q < n_queries; ++q) {
            if (!selection || probe.stop_now()) continue;
            // Sorted so that ties come out in row order and repeats sit side by side.
            distinct_rows.clear();
            const Index* listed = candidate_rows + q * width;
            for (int64_t i = 0; i < width; ++i)
                if (listed[i] >= 0 && int64_t(listed[i]) < block.rows) distinct_rows.push_back(int64_t(listed[i]));
            std::sort(distinct_rows.begin(), distinct_rows.end());
            distinct_rows.erase(std::unique(distinct_rows.begin(), distinct_rows.end()), distinct_rows.end());
            const int64_t count = int64_t(distinct_rows.size());
            selection->start(queries + q * block.dim, 1, medians, depth);
            hamming_detail::scan_rows(variant, hamming_detail::ListedRows{&block, distinct_rows.data(), count}, count,
                                      *selection);
            selection->emit(0, out + q * depth);
        }
    }
    if (allocation_failed) throw std::bad_alloc();
    // The master polls once more after the team: on a loaded machine the other threads
    // can take every tile before it polls at all.
    if (stop && stop->poll()) throw Stopped{};
}

// ---------------------------------------------------------------------------
// The index: the current block behind an atomically swapped pointer.
//
// Thread safety: snapshot() and every const method may run at any time, also
// while another thread mutates; a search works on the snapshot it took at its
// start. Mutations (fit, train_from_medians, append, update_row, delete_rows,
// restore) must not run concurrently with one another; the caller serialises
// them. Each mutation checks its input first and throws before changing
// anything: std::invalid_argument / std::out_of_range / std::logic_error for
// bad input or an untrained index, std::length_error past kHammingMaxRows
// rows, std::bad_alloc when memory runs out.
class HammingIndex {
public:
    std::shared_ptr<const CodeBlock> snapshot() const noexcept { return std::atomic_load(&block_); }

    bool is_trained() const noexcept { return snapshot() != nullptr; }
    int64_t rows() const noexcept {
        const auto block = snapshot();
        return block ? block->rows : 0;
    }
    // 0 until trained.
    int64_t dim() const noexcept {
        const auto block = snapshot();
        return block ? block->dim : 0;
    }
    // nullptr until trained.
    std::shared_ptr<const std::vector<float>> medians() const noexcept {
        const auto block = snapshot();
        return block ? block->medians : nullptr;
    }

    // Trains on every row of `data` (rows x dim, row-major, finite), replacing
    // all previous state; afterwards row r is data row r.
    // `stop` (may be null) ends it early with Stopped, the index unchanged.
    void fit(const float* data, int64_t rows, int64_t dim, bool parallel, StopCheck* stop = nullptr) {
        check_new_rows(data, rows, dim, 0);
        auto medians = std::make_shared<const std::vector<float>>(compute_medians(data, rows, dim, parallel, stop));
        train(std::move(medians), data, rows, dim, parallel, stop);
    }

    // As fit, with the given medians (dim values) instead of computed ones.
    void train_from_medians(const float* data, int64_t rows, const float* medians, int64_t dim, bool parallel,
                            StopCheck* stop = nullptr) {
        check_new_rows(data, rows, dim, 0);
        if (medians == nullptr && dim > 0) throw std::invalid_argument("medians are missing");
        train(std::make_shared<const std::vector<float>>(medians, medians + dim), data, rows, dim, parallel, stop);
    }

    // Appends `rows` rows of dim() values each after the existing ones.
    void append(const float* data, int64_t rows, bool parallel, StopCheck* stop = nullptr) {
        const auto previous = trained_snapshot();
        check_new_rows(data, rows, previous->dim, previous->rows);
        if (rows == 0) return;
        const int64_t total = previous->rows + rows;
        // Full chunks are shared; the last partial one is copied and extended.
        const int64_t shared_chunks = previous->rows >> previous->chunk_shift;
        hamming_detail::BlockDraft draft(previous->medians, previous->dim, total, previous.get(), shared_chunks);
        const int64_t words_per_row = previous->words_per_row;
        for (int64_t r = shared_chunks << previous->chunk_shift; r < previous->rows; ++r)
            std::copy_n(previous->row_codes(r), words_per_row, draft.row_codes(r));
        hamming_detail::encode_rows_into(draft, data, rows, previous->rows, parallel, stop);
        publish(draft.publish());
    }

    // Replaces row `position` (0 <= position < rows()) with `values` (dim() floats).
    void update_row(int64_t position, const float* values) {
        const auto previous = trained_snapshot();
        if (position < 0 || position >= previous->rows) throw std::out_of_range("row position out of range");
        if (values == nullptr && previous->dim > 0) throw std::invalid_argument("vector is missing");
        hamming_detail::BlockDraft draft(previous->medians, previous->dim, previous->rows, previous.get(),
                                         previous->rows);
        // Only the row's own chunk is copied; every other chunk stays shared.
        draft.copy_chunk(position >> previous->chunk_shift);
        encode_median_bits(values, previous->medians->data(), previous->dim, draft.row_codes(position));
        publish(draft.publish());
    }

    // Removes the rows at `positions` (strictly ascending, each < rows()) and
    // closes up the rest in their old order. An empty list changes nothing,
    // also on an untrained index.
    void delete_rows(const int64_t* positions, int64_t count) {
        if (count < 0) throw std::invalid_argument("count must not be negative");
        if (count == 0) return;
        const auto previous = trained_snapshot();
        for (int64_t i = 0; i < count; ++i) {
            if (positions[i] < 0 || positions[i] >= previous->rows)
                throw std::out_of_range("row position out of range");
            if (i > 0 && positions[i] <= positions[i - 1])
                throw std::invalid_argument("row positions must be strictly ascending");
        }
        // Chunks before the first deleted row keep their rows and places.
        const int64_t shared_chunks = positions[0] >> previous->chunk_shift;
        hamming_detail::BlockDraft draft(previous->medians, previous->dim, previous->rows - count, previous.get(),
                                         shared_chunks);
        const int64_t words_per_row = previous->words_per_row;
        int64_t target = shared_chunks << previous->chunk_shift;
        int64_t next_deleted = 0;
        for (int64_t r = target; r < previous->rows; ++r) {
            if (next_deleted < count && positions[next_deleted] == r) {
                ++next_deleted;
                continue;
            }
            std::copy_n(previous->row_codes(r), words_per_row, draft.row_codes(target++));
        }
        publish(draft.publish());
    }

    // Rebuilds the state from medians (dim values) and packed codes (rows x
    // hamming_words_per_row(dim) words, row-major) as copy_codes_to wrote them.
    void restore(const float* medians, int64_t dim, int64_t rows, const uint64_t* words) {
        check_new_rows(words, rows, dim, 0);
        if (medians == nullptr && dim > 0) throw std::invalid_argument("medians are missing");
        const int64_t words_per_row = hamming_words_per_row(dim);
        // Bits past the last dimension would add distance that no query can match.
        if (dim % 64 != 0) {
            const uint64_t unused = ~uint64_t(0) << (dim % 64);
            for (int64_t r = 0; r < rows; ++r)
                if (words[(r + 1) * words_per_row - 1] & unused)
                    throw std::invalid_argument("codes have bits set past the last dimension");
        }
        hamming_detail::BlockDraft draft(std::make_shared<const std::vector<float>>(medians, medians + dim), dim, rows,
                                         nullptr, 0);
        for (int64_t r = 0; r < rows; ++r) std::copy_n(words + r * words_per_row, words_per_row, draft.row_codes(r));
        publish(draft.publish());
    }

    // Puts back a block taken earlier with snapshot() (nullptr: untrained), undoing every
    // mutation since; the caller serialises it with the mutations.
    void reinstate(std::shared_ptr<const CodeBlock> block) noexcept { publish(std::move(block)); }

    void search_full(const float* queries, int64_t n_queries, int64_t depth, bool parallel, int32_t* out) const {
        nuvaro::search_full(*trained_snapshot(), queries, n_queries, depth, parallel, out);
    }
    void search_subset(const float* queries, int64_t n_queries, int64_t depth, const int64_t* candidates,
                       int64_t candidate_count, bool parallel, int32_t* out) const {
        nuvaro::search_subset(*trained_snapshot(), queries, n_queries, depth, candidates, candidate_count, parallel,
                              out);
    }

private:
    std::shared_ptr<const CodeBlock> trained_snapshot() const {
        auto block = snapshot();
        if (!block) throw std::logic_error("the index is not trained");
        return block;
    }

    static void check_new_rows(const void* data, int64_t rows, int64_t dim, int64_t existing_rows) {
        if (rows < 0 || dim < 0) throw std::invalid_argument("rows and dim must not be negative");
        if (dim > kHammingMaxDim) throw std::invalid_argument("dim is too large");
        if (data == nullptr && rows > 0 && dim > 0) throw std::invalid_argument("data is missing");
        if (rows > kHammingMaxRows - existing_rows) throw std::length_error("too many rows for int32 row numbers");
    }

    void train(std::shared_ptr<const std::vector<float>> medians, const float* data, int64_t rows, int64_t dim,
               bool parallel, StopCheck* stop) {
        hamming_detail::BlockDraft draft(std::move(medians), dim, rows, nullptr, 0);
        hamming_detail::encode_rows_into(draft, data, rows, 0, parallel, stop);
        publish(draft.publish());
    }

    void publish(std::shared_ptr<const CodeBlock> block) noexcept { std::atomic_store(&block_, std::move(block)); }

    std::shared_ptr<const CodeBlock> block_;
};

namespace hamming_detail {

// The features' choice, unless it is a nibble-table kernel and this CPU's scalar
// popcnt compares faster (some AMD cores retire several popcnt a cycle): both run a
// small tile scan three times in turn, once per process, and the faster best time
// wins. Any failure keeps the features' choice; every variant gives the same results.
inline PopcountVariant calibrated_popcount_variant() noexcept {
    const PopcountVariant by_features = active_variant<kPopcountVariants>().variant;
    if ((by_features != PopcountVariant::Avx512bw && by_features != PopcountVariant::Avx2) ||
        !popcount_variant_supported(PopcountVariant::Popcnt))
        return by_features;
    try {
        constexpr int64_t kRows = 4096, kDim = 384, kQueries = 32, kDepth = 16;
        std::vector<float> values(size_t((kRows + kQueries) * kDim));
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (float& value : values) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            value = float(int32_t(state >> 32));
        }
        const std::vector<float> medians(size_t(kDim), 0.0f);
        HammingIndex index;
        index.train_from_medians(values.data(), kRows, medians.data(), kDim, false);
        const auto block = index.snapshot();
        std::vector<int32_t> out(size_t(kQueries * kDepth));
        const PopcountVariant contenders[2] = {by_features, PopcountVariant::Popcnt};
        double best[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
        for (int round = 0; round < 3; ++round) {
            for (int c = 0; c < 2; ++c) {
                const auto start = std::chrono::steady_clock::now();
                search_full(*block, values.data() + kRows * kDim, kQueries, kDepth, false, out.data(), contenders[c]);
                best[c] = std::min(best[c], std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
        }
        return best[1] < best[0] ? PopcountVariant::Popcnt : by_features;
    } catch (...) {
        return by_features;
    }
}

}  // namespace hamming_detail

}  // namespace nuvaro
