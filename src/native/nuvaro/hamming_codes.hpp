// The coarse stage's codes: one bit per dimension per row, set where the value
// lies strictly above that dimension's median; the medians themselves, the
// encoder, and the immutable, chunked block of every row's codes.
//
// Header only, no Python. The macros and row limits here serve every header of
// the stage.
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

}  // namespace nuvaro
