// The scalar scans: the portable kernel and the popcnt one, one text compiled
// for both targets. They also serve every width the vector kernels do not.
#pragma once

#include "hamming_row_sources.hpp"

namespace nuvaro {
namespace hamming_detail {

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
// enough to enter, about twice what the copy costs. Copying a row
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

#endif

}  // namespace hamming_detail
}  // namespace nuvaro
