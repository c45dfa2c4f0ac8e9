// The AVX-512 VPOPCNTDQ kernel (PopcountVariant::Avx512Vpopcntdq): the tile
// scan and the one-query scan, counting bits with `vpopcntq`.
#pragma once

#include "hamming_vector_lanes.hpp"

namespace nuvaro {
namespace hamming_detail {

#if NUVARO_X86_DISPATCH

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
__attribute__((target("avx512f,avx512vpopcntdq,popcnt"))) void scan_vpopcntdq(const Rows& rows, int64_t count,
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
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vpopcntdq,popcnt"))) void scan_one_query_vpopcntdq(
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

#endif

}  // namespace hamming_detail
}  // namespace nuvaro
