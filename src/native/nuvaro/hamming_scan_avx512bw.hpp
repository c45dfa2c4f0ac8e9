// The AVX-512BW kernel, for CPUs without VPOPCNTDQ: the tile scan and the
// one-query scan, counting bits by nibble-table lookups.
#pragma once

#include "hamming_vector_lanes.hpp"

namespace nuvaro {
namespace hamming_detail {

#if NUVARO_X86_DISPATCH

// The tile scan of scan_vpopcntdq with nibble-table counts: the row's words are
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
            // As in scan_one_query_vpopcntdq: queued without a branch per hit.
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

#endif

}  // namespace hamming_detail
}  // namespace nuvaro
