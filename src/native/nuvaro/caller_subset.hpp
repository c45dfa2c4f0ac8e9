// A candidate set searched straight from the caller's own int64 array: one pass
// both checks it (strictly ascending rows of the block) and makes whatever the
// chosen scan reads, so a set a candidate store hands out costs one read of the
// array per search, not one to check it and another to convert it.
//
// The array may belong to the caller, who may write it from another thread while
// the search runs without the interpreter lock. So a value that becomes an
// address (a listed row) is read once, checked and copied before the scan reads
// it; the mask is built from values checked as they are read; and the scans that
// read the array in place (the sorted span, the run of rows) use its values only
// to compare, never to address the codes, so a rewrite meanwhile gives wrong rows,
// never a read outside the block.
//
// Header only, no Python.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "nuvaro/batch_buffer.hpp"
#include "nuvaro/candidate_set.hpp"
#include "nuvaro/hamming_index.hpp"

namespace nuvaro {

// How a caller's set is read.
enum class SubsetScan {
    rows_run,     // the set is every row from its first to its last: those rows, no set read
    sorted_span,  // the rows of its span in storage order, a hit looked up in the array
    masked,       // the rows of its span in storage order, a hit tested in a mask
    listed,       // the listed rows only
};

// The scan for a set of `count` rows whose first and last are `first` and `last`
// (as read once from the array; the pass checks them again), for `n_queries`
// queries `depth` deep with `variant`'s kernels.
inline SubsetScan choose_subset_scan(int64_t count, int64_t first, int64_t last, int64_t n_queries, int64_t depth,
                                     PopcountVariant variant) noexcept {
    const int64_t span = last - first + 1;
    if (count > 0 && count == span) return SubsetScan::rows_run;
    if (count > 0 && masked_scan_pays(count, span, n_queries, depth, variant))
        return sorted_span_pays(count, n_queries, depth, variant) ? SubsetScan::sorted_span : SubsetScan::masked;
    return SubsetScan::listed;
}

// Searches the rows values[0 .. count) of `block` as search_subset does, reading
// the array as the cheapest scan for this search needs it. Returns false, with
// `out` untouched, when the values are not strictly ascending rows of the block
// (the caller then refuses them, or sorts a copy of them): before any scan, or
// after it for the array read in place, which the scan checks as it goes.
// Throws std::bad_alloc when a copy or a mask cannot be had, Stopped when `stop`
// asks.
inline bool search_caller_subset(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                                 const int64_t* values, int64_t count, bool parallel, int32_t* out,
                                 PopcountVariant variant = hamming_active_variant(), StopCheck* stop = nullptr) {
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    if (count <= 0) {
        search_checked_subset(block, queries, n_queries, depth, values, 0, parallel, out, variant, stop);
        return count == 0;
    }
    // Read once to choose the scan; the scan's own pass reads every value again.
    const int64_t first = values[0], last = values[count - 1];
    if (first < 0 || first > last || last >= block.rows || count > last - first + 1) return false;
    switch (choose_subset_scan(count, first, last, n_queries, depth, variant)) {
        case SubsetScan::rows_run: {
            // Strictly ascending from `first` to `last` with one value per row between: every row
            // of the run. The scan reads rows [first, last] of the block and not the array.
            const CandidateScan scan = scan_candidates(values, count, block.rows);
            if (!scan.is_index_set(count) || values[0] != first || values[count - 1] != last) return false;
            search_row_run(block, queries, n_queries, depth, first, last + 1, parallel, out, variant, stop);
            return true;
        }
        case SubsetScan::sorted_span:
            // Checked inside the scan's own pass; refused, with `out` untouched, if any entry is wrong.
            return search_sorted_span_checked(block, queries, n_queries, depth, values, count, parallel, out, variant,
                                              stop);
        case SubsetScan::masked: {
            std::vector<uint64_t> bits(static_cast<size_t>((block.rows + 63) / 64), 0);
            if (!mark_ascending_positions(values, count, block.rows, bits.data())) return false;
            // From the group of eight that holds the first row (the rows before it have no bit), so
            // the scan reads whole groups.
            search_masked(block, queries, n_queries, depth, bits.data(), first & ~int64_t{7}, last + 1, parallel, out,
                          variant, stop);
            return true;
        }
        case SubsetScan::listed:
            break;
    }
    // Uninitialised: the copy writes every entry before the search reads any.
    BatchBuffer<int64_t> rows = make_batch_buffer<int64_t>(static_cast<size_t>(count));
    if (!copy_ascending_positions(values, count, block.rows, rows.get())) return false;
    search_checked_subset(block, queries, n_queries, depth, rows.get(), count, parallel, out, variant, stop);
    return true;
}

}  // namespace nuvaro
