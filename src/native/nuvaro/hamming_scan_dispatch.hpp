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
template <int Words, class Rows>
void scan_avx512_tile(PopcountVariant variant, const Rows& rows, int64_t count, TileSelection& selection) noexcept {
    const bool vpopcnt = variant == PopcountVariant::Avx512Vpopcntdq;
    switch ((selection.tile_size() + 7) / 8) {
        case 1:
            return vpopcnt ? scan_vpopcntdq<1, Words>(rows, count, selection) : scan_avx512bw<1, Words>(rows, count, selection);
        case 2:
            return vpopcnt ? scan_vpopcntdq<2, Words>(rows, count, selection) : scan_avx512bw<2, Words>(rows, count, selection);
        case 3:
            return vpopcnt ? scan_vpopcntdq<3, Words>(rows, count, selection) : scan_avx512bw<3, Words>(rows, count, selection);
        default:
            return vpopcnt ? scan_vpopcntdq<4, Words>(rows, count, selection) : scan_avx512bw<4, Words>(rows, count, selection);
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
                if (variant == PopcountVariant::Avx512Vpopcntdq) return scan_one_query_vpopcntdq<Words>(rows, count, selection);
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
    return variant == PopcountVariant::Avx512Vpopcntdq || variant == PopcountVariant::Avx512bw ||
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
