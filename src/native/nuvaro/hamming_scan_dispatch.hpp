// Picks the kernel for a variant, a tile size and a row width, and drives it
// over the rows one search reads (ScanRows): listed rows, or stored rows chunk
// by chunk, with the sorted array's check made in steps as the scan goes.
#pragma once

#include <cmath>

#include "hamming_scan_avx2.hpp"
#include "hamming_scan_avx512bw.hpp"
#include "hamming_scan_scalar.hpp"
#include "hamming_scan_vpopcntdq.hpp"
#include "popcount_variants.hpp"

namespace nuvaro {
namespace hamming_detail {

#if NUVARO_X86_DISPATCH
// The vector kernels' tile scans, a tile of `Groups` vectors of queries for the tile's
// size, each for a row width (`Words`, 0: any).
struct VpopcntdqTile {
    template <int Words, class Rows>
    static void scan(const Rows& rows, int64_t count, TileSelection& selection) noexcept {
        switch ((selection.tile_size() + 7) / 8) {
            case 1:
                return scan_vpopcntdq<1, Words>(rows, count, selection);
            case 2:
                return scan_vpopcntdq<2, Words>(rows, count, selection);
            case 3:
                return scan_vpopcntdq<3, Words>(rows, count, selection);
            default:
                return scan_vpopcntdq<4, Words>(rows, count, selection);
        }
    }
};

struct Avx512bwTile {
    template <int Words, class Rows>
    static void scan(const Rows& rows, int64_t count, TileSelection& selection) noexcept {
        switch ((selection.tile_size() + 7) / 8) {
            case 1:
                return scan_avx512bw<1, Words>(rows, count, selection);
            case 2:
                return scan_avx512bw<2, Words>(rows, count, selection);
            case 3:
                return scan_avx512bw<3, Words>(rows, count, selection);
            default:
                return scan_avx512bw<4, Words>(rows, count, selection);
        }
    }
};

struct Avx2Tile {
    template <int Words, class Rows>
    static void scan(const Rows& rows, int64_t count, TileSelection& selection) noexcept {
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
};

// A vector kernel's tile scan; the embedding widths met most often (128, 256, 384,
// 512 and 768 bits) keep the query words in registers.
template <class Tile, class Rows>
void scan_vector_tile(const Rows& rows, int64_t count, TileSelection& selection) noexcept {
    switch (selection.words_per_row()) {
        case 2:
            return Tile::template scan<2>(rows, count, selection);
        case 4:
            return Tile::template scan<4>(rows, count, selection);
        case 6:
            return Tile::template scan<6>(rows, count, selection);
        case 8:
            return Tile::template scan<8>(rows, count, selection);
        case 12:
            return Tile::template scan<12>(rows, count, selection);
        default:
            return Tile::template scan<0>(rows, count, selection);
    }
}
#endif

// One query after another (or a lone query) over rows `Words` wide. A lone query over
// rows up to eight words wide has the vector kernels' one-query scans; VPOPCNTDQ's
// takes stored rows, masks and sorted spans, not a list. Every other case of a vector
// kernel counts with scalar popcnt, which every CPU with AVX2 or AVX-512 has.
template <int Words, class Rows>
void scan_fixed_width(PopcountVariant variant, const Rows& rows, int64_t count, TileSelection& selection) noexcept {
#if NUVARO_X86_DISPATCH
    constexpr bool one_query_width = Words <= 8;
    constexpr bool stored = std::is_same<Rows, ContiguousRows>::value || std::is_same<Rows, MaskedRows>::value ||
                            std::is_same<Rows, SortedRows>::value;
    const bool lone = selection.tile_size() == 1;
    switch (variant) {
        case PopcountVariant::Avx512Vpopcntdq:
            if constexpr (one_query_width && stored) {
                if (lone) return scan_one_query_vpopcntdq<Words>(rows, count, selection);
            }
            return scan_fixed_width_popcnt<Words>(rows, count, selection);
        case PopcountVariant::Avx512bw:
            if constexpr (one_query_width) {
                if (lone) return scan_one_query_avx512bw<Words>(rows, count, selection);
            }
            return scan_fixed_width_popcnt<Words>(rows, count, selection);
        case PopcountVariant::Avx2:
            if constexpr (one_query_width) {
                if (lone) return scan_one_query_avx2<Words>(rows, count, selection);
            }
            return scan_fixed_width_popcnt<Words>(rows, count, selection);
        case PopcountVariant::Popcnt:
            return scan_fixed_width_popcnt<Words>(rows, count, selection);
        case PopcountVariant::Portable:
            return scan_fixed_width_portable<Words>(rows, count, selection);
    }
    unknown_variant();
#else
    // No other variant is ever supported here.
    (void)variant;
    scan_fixed_width_portable<Words>(rows, count, selection);
#endif
}

// Rows of any other width, one query after another.
template <class Rows>
void scan_any_width(PopcountVariant variant, const Rows& rows, int64_t count, TileSelection& selection) noexcept {
#if NUVARO_X86_DISPATCH
    switch (variant) {
        case PopcountVariant::Avx512Vpopcntdq:
        case PopcountVariant::Avx512bw:
        case PopcountVariant::Avx2:
        case PopcountVariant::Popcnt:
            return scan_any_width_popcnt(rows, count, selection);
        case PopcountVariant::Portable:
            return scan_any_width_portable(rows, count, selection);
    }
    unknown_variant();
#else
    (void)variant;
    scan_any_width_portable(rows, count, selection);
#endif
}

template <class Rows>
void scan_rows(PopcountVariant variant, const Rows& rows, int64_t count, TileSelection& selection) noexcept {
#if NUVARO_X86_DISPATCH
    if (selection.tile_size() > 1) {
        switch (variant) {
            case PopcountVariant::Avx512Vpopcntdq:
                return scan_vector_tile<VpopcntdqTile>(rows, count, selection);
            case PopcountVariant::Avx512bw:
                return scan_vector_tile<Avx512bwTile>(rows, count, selection);
            case PopcountVariant::Avx2:
                return scan_vector_tile<Avx2Tile>(rows, count, selection);
            case PopcountVariant::Popcnt:
            case PopcountVariant::Portable:
                break;  // no tile scan: one query after another, below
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
            return scan_any_width(variant, rows, count, selection);
    }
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
inline void scan_entry_range(PopcountVariant variant, const CodeBlock& block, const ScanRows& scan, int64_t first,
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

}  // namespace hamming_detail
}  // namespace nuvaro
