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
//
// This header holds the index class; the stage's other pieces each have a header,
// included in this order:
//   hamming_codes.hpp          medians, the bit encoder, the code block
//   popcount_variants.hpp      the kernel variant table and its forcing
//   scan_costs.hpp             what each kernel's scans cost, for the search's choices
//   tile_selection.hpp         the running top-depth selection of a tile of queries
//   hamming_row_sources.hpp    the rows a scan reads (stored, masked, sorted, listed...)
//   hamming_scan_scalar.hpp    the portable and popcnt kernels
//   hamming_vector_lanes.hpp   pieces the vector kernels share
//   hamming_scan_vpopcntdq.hpp, hamming_scan_avx512bw.hpp, hamming_scan_avx2.hpp
//   hamming_scan_dispatch.hpp  the kernel for a variant, tile and width; the scan drive
//   hamming_sampling.hpp       the sample scan of deep shortlists
//   hamming_search.hpp         the searches over a snapshot; the default variant
#pragma once

#include "hamming_search.hpp"

namespace nuvaro {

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

}  // namespace nuvaro
