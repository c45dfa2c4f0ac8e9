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
#include <cstdint>
#include <cstring>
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

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define NUVARO_HAMMING_X86_DISPATCH 1
#include <immintrin.h>
#else
#define NUVARO_HAMMING_X86_DISPATCH 0
#endif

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
inline float median_of_values(float* values, int64_t count) {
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
// column scratch cannot be had.
inline std::vector<float> compute_medians(const float* data, int64_t rows, int64_t dim, bool parallel) {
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
    return medians;
}

// ---------------------------------------------------------------------------
// Bit codes

// Packs one row: bit (j % 64) of word (j / 64) is set when values[j] >
// medians[j]; the unused high bits of the last word stay zero.
inline void encode_row(const float* values, const float* medians, int64_t dim, uint64_t* words) noexcept {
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

// About 512 KiB per chunk: large enough that a scan pays nothing for the
// chunking, small enough that a one-row update is a cheap copy.
inline int chunk_shift_for(int64_t words_per_row) noexcept {
    const int64_t row_bytes = std::max<int64_t>(8, words_per_row * 8);
    int shift = 0;
    while (shift < 24 && (int64_t(2) << shift) * row_bytes <= (int64_t(512) << 10)) ++shift;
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

// Encodes `count` float rows into rows first_row.. of the draft's new chunks.
inline void encode_rows_into(BlockDraft& draft, const float* data, int64_t count, int64_t first_row,
                             bool parallel) noexcept {
    const int64_t dim = draft.block().dim;
    const float* medians = draft.block().medians->data();
#ifdef _OPENMP
#pragma omp parallel for schedule(static) if (parallel && count > 1024)
#endif
    for (int64_t r = 0; r < count; ++r) encode_row(data + r * dim, medians, dim, draft.row_codes(first_row + r));
}

}  // namespace hamming_detail

// ---------------------------------------------------------------------------
// Instruction-set variants of the distance scan

enum class PopcountVariant { Portable, Popcnt, Avx512 };

inline bool popcount_variant_supported(PopcountVariant variant) noexcept {
    switch (variant) {
        case PopcountVariant::Portable:
            return true;
#if NUVARO_HAMMING_X86_DISPATCH
        case PopcountVariant::Popcnt:
            __builtin_cpu_init();
            return __builtin_cpu_supports("popcnt");
        case PopcountVariant::Avx512:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
#endif
        default:
            return false;
    }
}

// The best supported variant, chosen once: the CPU does not change while the
// process runs, and the static's initialisation is thread-safe.
inline PopcountVariant hamming_active_variant() noexcept {
    static const PopcountVariant active = [] {
        if (popcount_variant_supported(PopcountVariant::Avx512)) return PopcountVariant::Avx512;
        if (popcount_variant_supported(PopcountVariant::Popcnt)) return PopcountVariant::Popcnt;
        return PopcountVariant::Portable;
    }();
    return active;
}

inline const char* popcount_variant_name(PopcountVariant variant) noexcept {
    switch (variant) {
        case PopcountVariant::Avx512:
            return "avx512vpopcntdq";
        case PopcountVariant::Popcnt:
            return "popcnt";
        default:
            return "portable";
    }
}

namespace hamming_detail {

// Queries that share one pass over the codes: the AVX-512 scan holds them in
// four vectors of eight lanes.
constexpr int kMaxTile = 32;

// Running top-`depth` selection for a tile of queries, by counting.
//
// Rows arrive in ascending row order. A query keeps every row whose distance
// is below its `cutoff`, the smallest distance t at which the kept rows with
// distance <= t number at least `depth`: any later row at distance >= cutoff
// has `depth` earlier rows that beat it in (distance, row) order. A histogram
// of the kept distances moves the cutoff down, and the final order is a
// counting sort by distance, stable in row order; no comparison sort.
class TileSelection {
public:
    // Room for tiles of up to max_tile queries.
    TileSelection(int64_t dim, int64_t depth, int64_t capacity, int max_tile)
        : dim_(dim),
          depth_(depth),
          capacity_(capacity),
          words_per_row_(hamming_words_per_row(dim)),
          query_words_(size_t(std::max<int64_t>(words_per_row_, 1) * kMaxTile)),
          row_words_(size_t(std::max<int64_t>(words_per_row_, 1))),
          histograms_(size_t((dim + 2) * max_tile)),
          // Left uninitialised: only slots below kept_count_ are ever read.
          kept_(new uint64_t[size_t(capacity * max_tile)]) {}

    int64_t words_per_row() const noexcept { return words_per_row_; }
    int tile_size() const noexcept { return tile_size_; }
    const uint64_t* query_words() const noexcept { return query_words_.data(); }
    const uint64_t* cutoffs() const noexcept { return cutoffs_; }
    uint64_t cutoff(int q) const noexcept { return cutoffs_[q]; }

    // Encodes `count` (at most max_tile) queries into the word-major tile layout (word j of
    // query q at j * kMaxTile + q) and clears every selection.
    void start(const float* queries, int count, const float* medians) noexcept {
        tile_size_ = count;
        std::fill(query_words_.begin(), query_words_.end(), 0);
        for (int q = 0; q < count; ++q) {
            encode_row(queries + int64_t(q) * dim_, medians, dim_, row_words_.data());
            for (int64_t j = 0; j < words_per_row_; ++j) query_words_[size_t(j * kMaxTile + q)] = row_words_[size_t(j)];
        }
        for (int q = 0; q < kMaxTile; ++q) {
            // Lanes past the tile accept nothing.
            cutoffs_[q] = q < count ? uint64_t(dim_ + 1) : 0;
            below_[q] = 0;
            kept_count_[q] = 0;
        }
        std::fill(histograms_.begin(), histograms_.begin() + (dim_ + 2) * count, 0u);
    }

    // Called only for distance < cutoff(q); after the first `depth` rows it is rare.
    void accept(int q, uint32_t row, uint32_t distance) noexcept {
        if (kept_count_[q] == capacity_) compact(q);
        kept_[size_t(q * capacity_ + kept_count_[q]++)] = (uint64_t(distance) << 32) | row;
        uint32_t* histogram = histogram_of(q);
        ++histogram[distance];
        if (++below_[q] >= uint64_t(depth_)) {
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
        const uint64_t* kept = kept_.get() + q * capacity_;
        for (int64_t i = 0; i < kept_count_[q]; ++i) {
            const uint64_t distance = kept[i] >> 32;
            if (distance < cutoff || (distance == cutoff && histogram[cutoff] < uint64_t(depth_)))
                out[histogram[distance]++] = int32_t(uint32_t(kept[i]));
        }
        std::fill(out + histogram[cutoff], out + depth_, int32_t(-1));
    }

private:
    uint32_t* histogram_of(int q) noexcept { return histograms_.data() + q * (dim_ + 2); }

    // Drops the rows past the cutoff, which can never return. Rows below it
    // number under `depth` and rows at it at most `depth`, so at least 257
    // slots of the 2 * depth + 256 come free.
    NUVARO_HAMMING_NOINLINE void compact(int q) noexcept {
        uint64_t* kept = kept_.get() + q * capacity_;
        const uint64_t cutoff = cutoffs_[q];
        int64_t write = 0;
        for (int64_t i = 0; i < kept_count_[q]; ++i)
            if ((kept[i] >> 32) <= cutoff) kept[write++] = kept[i];
        kept_count_[q] = write;
    }

    int64_t dim_;
    int64_t depth_;
    int64_t capacity_;
    int64_t words_per_row_;
    int tile_size_ = 0;
    std::vector<uint64_t> query_words_;
    std::vector<uint64_t> row_words_;
    std::vector<uint32_t> histograms_;  // kMaxTile x (dim + 2)
    std::unique_ptr<uint64_t[]> kept_;  // max_tile x capacity; distance << 32 | row
    alignas(64) uint64_t cutoffs_[kMaxTile] = {};
    uint64_t below_[kMaxTile] = {};  // kept rows below the cutoff
    int64_t kept_count_[kMaxTile] = {};
};

// Rows first_row.. stored back to back.
struct ContiguousRows {
    const uint64_t* words;
    int64_t words_per_row;
    uint32_t first_row;
    const uint64_t* codes(int64_t i) const noexcept { return words + i * words_per_row; }
    uint32_t row(int64_t i) const noexcept { return first_row + uint32_t(i); }
    void prefetch(int64_t) const noexcept {}
};

// Rows named by a list, anywhere in the block.
struct ListedRows {
    const CodeBlock* block;
    const int64_t* rows;
    int64_t count;
    const uint64_t* codes(int64_t i) const noexcept { return block->row_codes(rows[i]); }
    uint32_t row(int64_t i) const noexcept { return uint32_t(rows[i]); }
    // Listed rows are scattered, out of reach of the hardware prefetcher.
    void prefetch(int64_t i) const noexcept {
#if defined(__GNUC__) || defined(__clang__)
        constexpr int64_t kAhead = 8;
        if (i + kAhead < count) __builtin_prefetch(block->row_codes(rows[i + kAhead]));
#else
        (void)i;
#endif
    }
};

template <class Rows>
NUVARO_HAMMING_ALWAYS_INLINE void scan_scalar_body(const Rows& rows, int64_t count, TileSelection& selection) noexcept {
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
            if (NUVARO_HAMMING_UNLIKELY(distance < selection.cutoff(q))) selection.accept(q, rows.row(i), uint32_t(distance));
        }
    }
}

template <class Rows>
void scan_portable(const Rows& rows, int64_t count, TileSelection& selection) noexcept {
    scan_scalar_body(rows, count, selection);
}

#if NUVARO_HAMMING_X86_DISPATCH

template <class Rows>
__attribute__((target("popcnt"))) void scan_popcnt(const Rows& rows, int64_t count,
                                                   TileSelection& selection) noexcept {
    scan_scalar_body(rows, count, selection);
}

// One row against up to 8 * Groups queries at once: each word of the row is
// broadcast and compared with that word of eight queries per vector, so the
// per-query distances build up in separate lanes and need no horizontal sum.
template <int Groups, class Rows>
__attribute__((target("avx512f,avx512vpopcntdq"))) void scan_avx512(const Rows& rows, int64_t count,
                                                                    TileSelection& selection) noexcept {
    const int64_t words_per_row = selection.words_per_row();
    const uint64_t* query_words = selection.query_words();
    __m512i cutoffs[Groups];
    for (int g = 0; g < Groups; ++g) cutoffs[g] = _mm512_loadu_si512(selection.cutoffs() + 8 * g);
    for (int64_t i = 0; i < count; ++i) {
        rows.prefetch(i);
        const uint64_t* codes = rows.codes(i);
        __m512i distances[Groups];
        for (int g = 0; g < Groups; ++g) distances[g] = _mm512_setzero_si512();
        for (int64_t j = 0; j < words_per_row; ++j) {
            const __m512i word = _mm512_set1_epi64(int64_t(codes[j]));
            for (int g = 0; g < Groups; ++g) {
                const __m512i query = _mm512_loadu_si512(query_words + j * kMaxTile + 8 * g);
                distances[g] =
                    _mm512_add_epi64(distances[g], _mm512_popcnt_epi64(_mm512_xor_si512(word, query)));
            }
        }
        unsigned hits = 0;
        for (int g = 0; g < Groups; ++g)
            hits |= unsigned(_mm512_cmplt_epu64_mask(distances[g], cutoffs[g])) << (8 * g);
        if (NUVARO_HAMMING_UNLIKELY(hits != 0)) {
            alignas(64) uint64_t lanes[8 * Groups];
            for (int g = 0; g < Groups; ++g) _mm512_store_si512(lanes + 8 * g, distances[g]);
            // In query order, each lane against its own current cutoff: accepting
            // for one query never changes another's.
            while (hits != 0) {
                const int q = __builtin_ctz(hits);
                hits &= hits - 1;
                selection.accept(q, rows.row(i), uint32_t(lanes[q]));
            }
            for (int g = 0; g < Groups; ++g) cutoffs[g] = _mm512_loadu_si512(selection.cutoffs() + 8 * g);
        }
    }
}

#endif

template <class Rows>
void scan_rows(PopcountVariant variant, const Rows& rows, int64_t count, TileSelection& selection) noexcept {
#if NUVARO_HAMMING_X86_DISPATCH
    if (variant == PopcountVariant::Avx512) {
        switch ((selection.tile_size() + 7) / 8) {
            case 1:
                return scan_avx512<1>(rows, count, selection);
            case 2:
                return scan_avx512<2>(rows, count, selection);
            case 3:
                return scan_avx512<3>(rows, count, selection);
            default:
                return scan_avx512<4>(rows, count, selection);
        }
    }
    if (variant == PopcountVariant::Popcnt) return scan_popcnt(rows, count, selection);
#else
    (void)variant;
#endif
    scan_portable(rows, count, selection);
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

// Searches that share one candidate sequence across queries (the whole block,
// or a candidate set): tiles of queries, each tile one pass over the rows.
template <class ScanTile>
void search_shared_candidates(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                              int64_t candidate_count, bool parallel, int32_t* out, ScanTile scan_tile) {
    if (depth == 0 || n_queries == 0) return;
    const int64_t capacity = selection_capacity(depth, candidate_count);
    int64_t tile = kMaxTile;
    const int available = team_size(parallel, n_queries);
    // Enough tiles to keep every thread busy, at the price of more passes over the codes.
    if (available > 1) tile = std::clamp<int64_t>((n_queries + available - 1) / available, 1, kMaxTile);
    // A tile's kept rows stay within about 64 MiB even for very deep shortlists.
    tile = std::clamp<int64_t>((int64_t(64) << 20) / (capacity * 8), 1, tile);
    const int64_t tiles = (n_queries + tile - 1) / tile;
    const int team = team_size(parallel, tiles);
    const float* medians = block.medians->data();

    bool allocation_failed = false;
#ifdef _OPENMP
#pragma omp parallel num_threads(team) if (team > 1)
#endif
    {
        std::unique_ptr<TileSelection> selection;
        try {
            selection = std::make_unique<TileSelection>(block.dim, depth, capacity, int(tile));
        } catch (...) {
#ifdef _OPENMP
#pragma omp atomic write
#endif
            allocation_failed = true;
        }
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
        for (int64_t t = 0; t < tiles; ++t) {
            if (!selection) continue;
            const int64_t first = t * tile;
            const int count = int(std::min(tile, n_queries - first));
            selection->start(queries + first * block.dim, count, medians);
            scan_tile(*selection);
            for (int q = 0; q < count; ++q) selection->emit(q, out + (first + q) * depth);
        }
    }
    if (allocation_failed) throw std::bad_alloc();
}

}  // namespace hamming_detail

// ---------------------------------------------------------------------------
// Searches over a snapshot. Each writes, for each query (row-major float32,
// block.dim values), the up-to-`depth` rows nearest in Hamming distance,
// ordered by (distance, row) ascending and padded with -1, into out
// (n_queries x depth int32, row-major). depth == 0 writes nothing. They read
// only `block`, so they may run without any lock while the index that the
// block came from is being mutated. Allocation failure raises std::bad_alloc
// after the parallel region, with no partial result promised.

inline void search_full(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                        bool parallel, int32_t* out, PopcountVariant variant = hamming_active_variant()) {
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    hamming_detail::search_shared_candidates(
        block, queries, n_queries, depth, block.rows, parallel, out, [&](hamming_detail::TileSelection& selection) {
            for (size_t c = 0; c < block.chunks.size(); ++c) {
                const hamming_detail::ContiguousRows rows{block.chunk_words[c], block.words_per_row,
                                                          uint32_t(int64_t(c) << block.chunk_shift)};
                hamming_detail::scan_rows(variant, rows, block.rows_in_chunk(int64_t(c)), selection);
            }
        });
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
                          PopcountVariant variant = hamming_active_variant()) {
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    if (candidate_count < 0 || !is_valid_candidate_set(block, candidates, candidate_count))
        throw std::invalid_argument("candidate set must be strictly ascending rows of the index");
    hamming_detail::search_shared_candidates(block, queries, n_queries, depth, candidate_count, parallel, out,
                                             [&](hamming_detail::TileSelection& selection) {
                                                 const hamming_detail::ListedRows rows{&block, candidates,
                                                                                       candidate_count};
                                                 hamming_detail::scan_rows(variant, rows, candidate_count, selection);
                                             });
}

// Over per-query candidates: row q of `candidate_rows` (n_queries x width,
// row-major, int32 or int64) lists query q's rows in any order. Entries outside
// [0, block.rows) are skipped (-1 marks an empty slot) and a row listed twice
// counts once.
template <class Index>
void search_candidate_rows(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                           const Index* candidate_rows, int64_t width, bool parallel, int32_t* out,
                           PopcountVariant variant = hamming_active_variant()) {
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
        std::vector<int64_t> rows;
        try {
            selection = std::make_unique<hamming_detail::TileSelection>(block.dim, depth, capacity, 1);
            rows.reserve(size_t(width));
        } catch (...) {
            selection.reset();
#ifdef _OPENMP
#pragma omp atomic write
#endif
            allocation_failed = true;
        }
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 16)
#endif
        for (int64_t q = 0; q < n_queries; ++q) {
            if (!selection) continue;
            // Sorted so that ties come out in row order and repeats sit side by side.
            rows.clear();
            const Index* listed = candidate_rows + q * width;
            for (int64_t i = 0; i < width; ++i)
                if (listed[i] >= 0 && int64_t(listed[i]) < block.rows) rows.push_back(int64_t(listed[i]));
            std::sort(rows.begin(), rows.end());
            rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
            selection->start(queries + q * block.dim, 1, medians);
            const hamming_detail::ListedRows listed_rows{&block, rows.data(), int64_t(rows.size())};
            hamming_detail::scan_rows(variant, listed_rows, int64_t(rows.size()), *selection);
            selection->emit(0, out + q * depth);
        }
    }
    if (allocation_failed) throw std::bad_alloc();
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
    void fit(const float* data, int64_t rows, int64_t dim, bool parallel) {
        check_new_rows(data, rows, dim, 0);
        auto medians = std::make_shared<const std::vector<float>>(compute_medians(data, rows, dim, parallel));
        train(std::move(medians), data, rows, dim, parallel);
    }

    // As fit, with the given medians (dim values) instead of computed ones.
    void train_from_medians(const float* data, int64_t rows, const float* medians, int64_t dim, bool parallel) {
        check_new_rows(data, rows, dim, 0);
        if (medians == nullptr && dim > 0) throw std::invalid_argument("medians are missing");
        train(std::make_shared<const std::vector<float>>(medians, medians + dim), data, rows, dim, parallel);
    }

    // Appends `rows` rows of dim() values each after the existing ones.
    void append(const float* data, int64_t rows, bool parallel) {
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
        hamming_detail::encode_rows_into(draft, data, rows, previous->rows, parallel);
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
        encode_row(values, previous->medians->data(), previous->dim, draft.row_codes(position));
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
            if (positions[i] < 0 || positions[i] >= previous->rows) throw std::out_of_range("row position out of range");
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

    void search_full(const float* queries, int64_t n_queries, int64_t depth, bool parallel, int32_t* out) const {
        nuvaro::search_full(*trained_snapshot(), queries, n_queries, depth, parallel, out);
    }
    void search_subset(const float* queries, int64_t n_queries, int64_t depth, const int64_t* candidates,
                       int64_t candidate_count, bool parallel, int32_t* out) const {
        nuvaro::search_subset(*trained_snapshot(), queries, n_queries, depth, candidates, candidate_count, parallel,
                              out);
    }
    template <class Index>
    void search_candidate_rows(const float* queries, int64_t n_queries, int64_t depth, const Index* candidate_rows,
                               int64_t width, bool parallel, int32_t* out) const {
        nuvaro::search_candidate_rows(*trained_snapshot(), queries, n_queries, depth, candidate_rows, width, parallel,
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
        if (data == nullptr && rows > 0 && dim > 0) throw std::invalid_argument("data is missing");
        if (rows > kHammingMaxRows - existing_rows) throw std::length_error("too many rows for int32 row numbers");
    }

    void train(std::shared_ptr<const std::vector<float>> medians, const float* data, int64_t rows, int64_t dim,
               bool parallel) {
        hamming_detail::BlockDraft draft(std::move(medians), dim, rows, nullptr, 0);
        hamming_detail::encode_rows_into(draft, data, rows, 0, parallel);
        publish(draft.publish());
    }

    void publish(std::shared_ptr<const CodeBlock> block) noexcept { std::atomic_store(&block_, std::move(block)); }

    std::shared_ptr<const CodeBlock> block_;
};

}  // namespace nuvaro
