// Pieces the vector kernels share: the tile scans' queue of pending hits, the
// nibble-table byte counts of the kernels without VPOPCNTDQ, and the offer of
// eight consecutive rows' hits by the one-query scans.
#pragma once

#include "hamming_scan_scalar.hpp"

namespace nuvaro {
namespace hamming_detail {

#if NUVARO_X86_DISPATCH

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

// Takes the hits of eight consecutive entries (bit r: entry i + r is below
// the cutoff as `distances` were compared with it) as scan_one_query_vpopcntdq does.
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

#endif

}  // namespace hamming_detail
}  // namespace nuvaro
