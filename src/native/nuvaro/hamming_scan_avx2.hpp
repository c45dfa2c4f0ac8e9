// The AVX2 kernel: the tile scan (four queries per 256-bit vector) and the
// one-query scan, counting bits by nibble-table lookups.
#pragma once

#include "hamming_vector_lanes.hpp"

namespace nuvaro {
namespace hamming_detail {

#if NUVARO_X86_DISPATCH

// The same with four queries per 256-bit vector. Sixteen registers hold the
// running sums but not the query words, which are read from L1; hits are rare
// past the first rows, so they are queued lane by lane.
template <int Groups, int Words, class Rows>
__attribute__((target("avx2,popcnt"))) void scan_avx2(const Rows& rows, int64_t count,
                                                     TileSelection& selection) noexcept {
    // A fixed width must fit one fold, so for it the fold loop below runs once; Words 0 reads the
    // width at run time and may take several folds.
    static_assert(Words <= kNibbleWordsPerFold, "byte counts of a row fit in bytes");
    const int64_t words_per_row = selection.words_per_row();
    const uint64_t* query_words = selection.query_words();
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                           2, 2, 3, 2, 3, 3, 4);
    const __m256i low_nibbles = _mm256_set1_epi8(0x0F);
    const __m256i zero = _mm256_setzero_si256();
    const uint64_t* cutoffs = selection.cutoffs();
    uint64_t* pending = selection.pending();
    int64_t pending_count = selection.pending_count();
    const int64_t flush_at = selection.flush_at();
    for (int64_t i = 0; i < count; ++i) {
        rows.prefetch(i);
        const uint64_t* codes = rows.codes(i);
        __m256i distances[Groups];
        for (int g = 0; g < Groups; ++g) distances[g] = zero;
        const int64_t words = Words > 0 ? Words : words_per_row;
        for (int64_t start = 0; start < words; start += kNibbleWordsPerFold) {
            const int64_t stop = std::min<int64_t>(words, start + kNibbleWordsPerFold);
            __m256i sums[Groups];
            for (int g = 0; g < Groups; ++g) sums[g] = zero;
            for (int64_t j = start; j < stop; ++j) {
                const __m256i word = _mm256_set1_epi64x(int64_t(codes[j]));
                for (int g = 0; g < Groups; ++g) {
                    // Word j of query q sits at query_words[j * kMaxTile + q], so this unaligned
                    // load takes queries 4g to 4g + 3, one per 64-bit lane, against the row word
                    // broadcast to every lane.
                    const __m256i query =
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query_words + j * kMaxTile + 4 * g));
                    // Byte counts add in 8-bit lanes, which is why a fold stops at
                    // kNibbleWordsPerFold words before any byte could overflow.
                    sums[g] = _mm256_add_epi8(sums[g],
                                              byte_counts_256(_mm256_xor_si256(word, query), table, low_nibbles));
                }
            }
            // The SAD sums the eight bytes of each 64-bit lane, widening a fold's counts into that
            // query's running 64-bit distance.
            for (int g = 0; g < Groups; ++g) distances[g] = _mm256_add_epi64(distances[g], _mm256_sad_epu8(sums[g], zero));
        }
        // Distances and cutoffs stay below 2^27, so the signed compare is exact.
        unsigned hits = 0;
        // The greater-than test keeps a row only when its distance is strictly below the cutoff;
        // movemask takes one sign bit per lane, so bit 4g + lane is query 4g + lane, and up to 32
        // bits fit in `hits`.
        for (int g = 0; g < Groups; ++g) {
            const __m256i cutoff = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cutoffs + 4 * g));
            hits |= unsigned(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(cutoff, distances[g])))) << (4 * g);
        }
        // When allowed(i) is 1 the mask is all ones and when 0 it is zero, which clears a left-out
        // row's hits without a branch.
        hits &= 0u - unsigned(rows.allowed(i));
        if (NUVARO_HAMMING_UNLIKELY(hits != 0)) {
            alignas(32) uint64_t lanes[4 * Groups];
            for (int g = 0; g < Groups; ++g) _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 4 * g), distances[g]);
            const uint64_t row = rows.row(i);
            while (hits != 0) {
                const int q = __builtin_ctz(hits);
                hits &= hits - 1;
                // lanes[q] holds query q's distance, because the store above uses the same 4g +
                // lane order as the hit bits.
                pending[pending_count++] =
                    lanes[q] << kPendingDistanceShift | uint64_t(q) << kPendingQueryShift | row;
            }
            // Between checks the queue can pass flush_at by at most one row's hits, 4 * Groups
            // entries; the cutoffs are read through the selection's pointer on every row, so any
            // change a flush makes to them applies from the next row.
            if (pending_count > flush_at) {
                pending_count = selection.flush(pending_count);
            }
        }
    }
    // Hands the local count back to the selection.
    selection.end_scan(pending_count);
}

// The same in 256 bits: a row is one or two vectors, four rows fold into one.
template <int Words, class Rows>
__attribute__((target("avx2,popcnt"))) void scan_one_query_avx2(const Rows& given, int64_t count,
                                                              TileSelection& selection) noexcept {
    static_assert(Words >= 1 && Words <= 8, "a row fits two vectors");
    constexpr int kHalves = Words > 4 ? 2 : 1;
    // The leading rows go to the scalar body first, and the pending pointer and count are read
    // only after it, so they include what it queued.
    const int64_t head = std::min(given.rows_before_aligned(), count);
    if (head > 0) scan_one_query_body<Words>(given, head, selection, 0);
    const Rows rows = given.from(head);
    count -= head;
    // Zero-filled so query words past Words stay zero; the row lanes that match them also load as
    // zero, and their XOR adds no bits.
    alignas(32) uint64_t query_lanes[8] = {};
    for (int j = 0; j < Words; ++j) query_lanes[j] = selection.query_words()[j * kMaxTile];
    __m256i query[2], load_mask[2];
    for (int h = 0; h < 2; ++h) {
        query[h] = _mm256_load_si256(reinterpret_cast<const __m256i*>(query_lanes + 4 * h));
        // Words in this half, clamped to 0..4: Words 6 gives 4 and 2, so the second half loads
        // lanes 0 and 1; Words 3 gives 3 and 0.
        const int64_t valid = std::clamp(Words - 4 * h, 0, 4);
        load_mask[h] = _mm256_cmpgt_epi64(_mm256_set1_epi64x(valid), _mm256_setr_epi64x(0, 1, 2, 3));
    }
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                           2, 2, 3, 2, 3, 3, 4);
    const __m256i low_nibbles = _mm256_set1_epi8(0x0F);
    const __m256i zero = _mm256_setzero_si256();
    uint64_t* pending = selection.pending();
    int64_t pending_count = selection.pending_count();
    int64_t i = 0;
    // Eight rows per step; the fewer than eight that remain go to the scalar body at the end.
    for (; i + 8 <= count; i += 8) {
        // Read again at each step, so a cutoff changed while offer_eight queued hits applies from
        // the next eight rows.
        __m256i cutoff = _mm256_set1_epi64x(int64_t(selection.cutoff(0)));
        unsigned hits = 0;
        __m256i distances[2];
        // Half 0 holds rows i to i + 3 and half 1 rows i + 4 to i + 7, so bit r of `hits` is row i
        // + r.
        for (int half = 0; half < 2; ++half) {
            __m256i counts[4];
            for (int r = 0; r < 4; ++r) {
                const int64_t entry = i + 4 * half + r;
                rows.prefetch(entry);
                const long long* codes = reinterpret_cast<const long long*>(rows.codes(entry));
                const __m256i first = Words >= 4 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes))
                                                 : _mm256_maskload_epi64(codes, load_mask[0]);
                counts[r] = byte_counts_256(_mm256_xor_si256(first, query[0]), table, low_nibbles);
                if constexpr (kHalves == 2) {
                    const __m256i second = _mm256_maskload_epi64(codes + 4, load_mask[1]);
                    counts[r] = _mm256_add_epi8(counts[r],
                                                byte_counts_256(_mm256_xor_si256(second, query[1]), table, low_nibbles));
                }
            }
            // Per 128-bit half, unpacking rows 0 and 1 and adding gives lanes [row 0 low, row 1
            // low, row 0 high, row 1 high], each summing two of that row's words.
            const __m256i low_pair = _mm256_add_epi8(_mm256_unpacklo_epi64(counts[0], counts[1]),
                                                     _mm256_unpackhi_epi64(counts[0], counts[1]));
            const __m256i high_pair = _mm256_add_epi8(_mm256_unpacklo_epi64(counts[2], counts[3]),
                                                      _mm256_unpackhi_epi64(counts[2], counts[3]));
            // Taking both pairs' low halves and both high halves and adding them leaves row r's
            // byte counts in lane r: at most 8 per byte per word, summed over 8 words gives 64, so
            // no byte overflows.
            const __m256i four = _mm256_add_epi8(_mm256_permute2x128_si256(low_pair, high_pair, 0x20),
                                                 _mm256_permute2x128_si256(low_pair, high_pair, 0x31));
            distances[half] = _mm256_sad_epu8(four, zero);
            hits |= unsigned(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(cutoff, distances[half]))))
                    << (4 * half);
        }
        // A mask's bits cost a byte per eight rows: rows left out then never take the branch.
        if constexpr (std::is_same<Rows, MaskedRows>::value) hits &= rows.allowed8(i);
        if (NUVARO_HAMMING_UNLIKELY(hits != 0)) {
            alignas(32) uint64_t lanes[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), distances[0]);
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 4), distances[1]);
            offer_eight(rows, i, hits, lanes, selection, pending, pending_count);
        }
    }
    // The count is written back before the tail, which queues through the same selection.
    selection.end_scan(pending_count);
    scan_one_query_body<Words>(rows.from(i), count - i, selection, 0);
}

#endif

}  // namespace hamming_detail
}  // namespace nuvaro
