// Candidate sets as the indexes receive them: a one-dimensional int64 array of
// positions that may be unsorted, hold repeats, negatives or positions past the
// index. A candidate store hands out sorted, duplicate-free arrays, so the common
// case must cost one read-only pass and no copy; only a set that needs it is
// sorted and deduplicated, into the caller's own buffer.
//
// The arrays read here may belong to the caller and may be read-only; nothing here
// writes them. Another thread may still write them while these run without the
// interpreter lock, so every value is read once and checked before it is used as
// an index, and no output is written past the capacity it was given.
//
// Header only, no Python.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "nuvaro/batch_buffer.hpp"
#include "nuvaro/cpu_features.hpp"

namespace nuvaro {

// Below this many entries a pass is cheaper than releasing the interpreter lock.
constexpr int64_t kCandidatePassReleaseAt = int64_t{1} << 15;

// What one pass over a candidate array tells.
struct CandidateScan {
    // Every entry above the one before it: sorted, each position once.
    bool strictly_ascending = true;
    // Entries p with 0 <= p < n, repeats counted.
    int64_t in_range = 0;
    // When strictly ascending, the in-range entries are exactly [first_in_range,
    // first_in_range + in_range): the negatives sit before them, the rest after.
    // (0 otherwise.)
    int64_t first_in_range = 0;

    // Nothing to sort, drop or copy: the array already is the index's set.
    bool is_index_set(int64_t count) const noexcept { return strictly_ascending && in_range == count; }
};

namespace candidate_detail {

// A caller's array is often cold when a search reads it (the scans before evicted it),
// and one core's hardware prefetch leaves a pass over it at half the memory's pace:
// the passes below ask for the lines 4 KiB ahead, which nearly halves a cold pass.
constexpr int64_t kPassAheadEntries = 512;

inline void prefetch_entries(const int64_t* at) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(at + kPassAheadEntries);
#else
    (void)at;
#endif
}

// The number of steps that do not go up. Counted, not broken out of: the loop has no
// branch, so it vectorises.
template <bool kUnitStride>
int64_t descents(const int64_t* values, int64_t count, int64_t stride) noexcept {
    const int64_t step = kUnitStride ? 1 : stride;
    int64_t found = 0;
    for (int64_t i = 1; i < count; ++i) found += values[i * step] <= values[(i - 1) * step];
    return found;
}

// AVX2 compares four positions at a time; without it SSE2 has no 64-bit compare. Runs of
// 64 entries, each run asking for the lines ahead first.
__attribute__((target("avx2"))) inline int64_t descents_avx2(const int64_t* values, int64_t count) noexcept {
    int64_t found = 0, i = 1;
    for (; i + 64 <= count; i += 64) {
        for (int line = 0; line < 64; line += 8) prefetch_entries(values + i + line);
        for (int k = 0; k < 64; ++k) found += values[i + k] <= values[i + k - 1];
    }
    for (; i < count; ++i) found += values[i] <= values[i - 1];
    return found;
}

// The first of `count` entries at `stride` that is not below `bound`, in an ascending run.
inline int64_t first_not_below(const int64_t* values, int64_t count, int64_t stride, int64_t bound) noexcept {
    int64_t low = 0, high = count;
    while (low < high) {
        const int64_t middle = low + (high - low) / 2;
        if (values[middle * stride] < bound) low = middle + 1;
        else high = middle;
    }
    return low;
}

}  // namespace candidate_detail

// The instruction sets of the passes over a unit-stride array (scan_candidates).
enum class CandidatePassVariant { Avx2, Portable };

// True for each enumerator: the switch that the table's check walks the enum with.
constexpr bool is_candidate_pass_variant(CandidatePassVariant variant) noexcept {
    switch (variant) {
        case CandidatePassVariant::Avx2:
        case CandidatePassVariant::Portable:
            return true;
    }
    return false;
}

inline constexpr KernelVariant<CandidatePassVariant> kCandidatePassVariants[] = {
    {CandidatePassVariant::Avx2, "avx2", cpu::kAvx2, nullptr},
    {CandidatePassVariant::Portable, "portable", cpu::kNone, nullptr},
};
static_assert(lists_every_variant_once(kCandidatePassVariants, is_candidate_pass_variant),
              "kCandidatePassVariants needs one row for each CandidatePassVariant");

inline CandidatePassVariant candidate_pass_variant() noexcept {
    return select_usable_variant(kCandidatePassVariants).variant;
}

namespace candidate_detail {
// The descents of a unit-stride array, with the instruction set the usable features allow.
inline int64_t unit_stride_descents(const int64_t* values, int64_t count) noexcept {
    switch (candidate_pass_variant()) {
        case CandidatePassVariant::Avx2:
            return descents_avx2(values, count);
        case CandidatePassVariant::Portable:
            return descents<true>(values, count, 1);
    }
    unknown_variant();
}
}  // namespace candidate_detail

// One pass over `values[i * stride]`, i < count, against an index of n positions.
inline CandidateScan scan_candidates(const int64_t* values, int64_t count, int64_t n, int64_t stride = 1) noexcept {
    CandidateScan scan;
    int64_t found;
    if (stride != 1) found = candidate_detail::descents<false>(values, count, stride);
    else found = candidate_detail::unit_stride_descents(values, count);
    scan.strictly_ascending = found == 0;
    if (scan.strictly_ascending) {
        // Ascending: the negatives lead and the positions past n trail; two bisections.
        scan.first_in_range = candidate_detail::first_not_below(values, count, stride, 0);
        scan.in_range = candidate_detail::first_not_below(values, count, stride, std::max<int64_t>(n, 0)) -
                        scan.first_in_range;
        if (scan.in_range < 0) scan.in_range = 0;
        return scan;
    }
    for (int64_t i = 0; i < count; ++i) {
        const int64_t p = values[i * stride];
        scan.in_range += p >= 0 && p < n;
    }
    return scan;
}

namespace candidate_detail {

// Sets whose positions are dense in the index go through a bit set (one pass over
// n / 64 words plus one over the set); sparse ones are sorted, so a small set never
// costs in proportion to the index.
inline bool use_bit_set(int64_t count, int64_t n) noexcept { return n / 64 <= count * 2; }

}  // namespace candidate_detail

// Writes the distinct positions p with 0 <= p < n of `values[i * stride]`, ascending,
// into out (room for `capacity` entries; scan_candidates' in_range is enough) and
// returns how many. Throws std::bad_alloc when its scratch cannot be had.
inline int64_t sorted_positions_in_range(const int64_t* values, int64_t count, int64_t n, int64_t* out,
                                         int64_t capacity, int64_t stride = 1) {
    if (n <= 0 || capacity <= 0) return 0;
    if (candidate_detail::use_bit_set(count, n)) {
        std::vector<uint64_t> bits(static_cast<size_t>((n + 63) / 64), 0);
        for (int64_t i = 0; i < count; ++i) {
            const int64_t p = values[i * stride];
            if (p >= 0 && p < n) bits[static_cast<size_t>(p >> 6)] |= uint64_t{1} << (p & 63);
        }
        int64_t written = 0;
        for (size_t w = 0; w < bits.size(); ++w) {
            for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
                if (written == capacity) return written;
                out[written++] = static_cast<int64_t>(w) * 64 + __builtin_ctzll(word);
            }
        }
        return written;
    }
    int64_t written = 0;
    for (int64_t i = 0; i < count && written < capacity; ++i) {
        const int64_t p = values[i * stride];
        if (p >= 0 && p < n) out[written++] = p;
    }
    std::sort(out, out + written);
    return std::unique(out, out + written) - out;
}

// The checked copies a search reads without the interpreter lock: each value of
// `values` is read once and checked before it is written, so a value another thread
// changes meanwhile can not carry a search past the index. Both return false, with the
// output partly written, at the first value that is not above the one before it or lies
// outside [0, n).

// Copies the strictly ascending positions of `values` into out (room for count).
inline bool copy_ascending_positions(const int64_t* values, int64_t count, int64_t n, int64_t* out) noexcept {
    int64_t previous = -1;
    for (int64_t i = 0; i < count; ++i) {
        if ((i & 7) == 0) candidate_detail::prefetch_entries(values + i);
        const int64_t p = values[i];
        if (p <= previous || p >= n) return false;
        out[i] = previous = p;
    }
    return true;
}

namespace candidate_detail {

// Builds a mask word in a register and stores it once, when the positions move past it.
struct MaskWriter {
    uint64_t* bits;
    int64_t word_at = -1;
    uint64_t word = 0;

    void join(int64_t at, uint64_t marked) noexcept {
        if (at != word_at) {
            if (word_at >= 0) bits[word_at] = word;
            word_at = at;
            word = 0;
        }
        word |= marked;
    }
    void finish() noexcept {
        if (word_at >= 0) bits[word_at] = word;
    }
};

// The positions from `i` on, one at a time, above `previous`.
inline bool mark_ascending_tail(const int64_t* values, int64_t i, int64_t count, int64_t n, int64_t previous,
                                MaskWriter& mask) noexcept {
    for (; i < count; ++i) {
        const int64_t p = values[i];
        if (p <= previous || p >= n) return false;
        previous = p;
        mask.join(p >> 6, uint64_t{1} << (p & 63));
    }
    mask.finish();
    return true;
}

inline bool mark_ascending_scalar(const int64_t* values, int64_t count, int64_t n, uint64_t* bits) noexcept {
    MaskWriter mask{bits};
    int64_t previous = -1;
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        prefetch_entries(values + i);
        int64_t p[8];
        for (int k = 0; k < 8; ++k) p[k] = values[i + k];
        // Ascending from above `previous` (at least -1) keeps all eight at or above 0.
        bool bad = p[0] <= previous || p[7] >= n;
        for (int k = 1; k < 8; ++k) bad |= p[k] <= p[k - 1];
        if (bad) return false;
        previous = p[7];
        if ((p[0] >> 6) == (p[7] >> 6)) {
            uint64_t marked = 0;
            for (int k = 0; k < 8; ++k) marked |= uint64_t{1} << (p[k] & 63);
            mask.join(p[0] >> 6, marked);
        } else {
            for (int k = 0; k < 8; ++k) mask.join(p[k] >> 6, uint64_t{1} << (p[k] & 63));
        }
    }
    return mark_ascending_tail(values, i, count, n, previous, mask);
}

#if NUVARO_X86_DISPATCH
// GCC 12's _mm512_reduce_or_epi64 reads a register it leaves undefined on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Eight positions per step: checked against their predecessors and the end by two
// compares, their bits made by one variable shift and, in a dense set where the eight
// share a word, joined by one reduction; about twice the scalar loop's speed. Every
// word index comes from the checked lanes, never from a second read of `values`,
// which another thread may be writing.
__attribute__((target("avx512f"))) inline bool mark_ascending_avx512(const int64_t* values, int64_t count, int64_t n,
                                                                     uint64_t* bits) noexcept {
    MaskWriter mask{bits};
    const __m512i limit = _mm512_set1_epi64(n), low_bits = _mm512_set1_epi64(63), one = _mm512_set1_epi64(1);
    int64_t previous = -1;
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        prefetch_entries(values + i);
        const __m512i p = _mm512_loadu_si512(values + i);
        // Lane k's predecessor: lane k - 1, and `previous` before lane 0.
        const __m512i before = _mm512_mask_loadu_epi64(_mm512_set1_epi64(previous), 0xFE, values + i - 1);
        if (_mm512_cmple_epi64_mask(p, before) | _mm512_cmpge_epu64_mask(p, limit)) return false;
        // Every lane as checked lies in [0, n) (the unsigned compare also refuses negatives).
        alignas(64) int64_t lanes[8];
        _mm512_store_si512(lanes, p);
        previous = lanes[7];
        const __m512i marks = _mm512_maskz_sllv_epi64(0xFF, one, _mm512_and_si512(p, low_bits));
        if ((lanes[0] >> 6) == (lanes[7] >> 6)) {
            mask.join(lanes[0] >> 6, uint64_t(_mm512_reduce_or_epi64(marks)));
        } else {
            alignas(64) uint64_t marked[8];
            _mm512_store_si512(marked, marks);
            for (int k = 0; k < 8; ++k) mask.join(lanes[k] >> 6, marked[k]);
        }
    }
    return mark_ascending_tail(values, i, count, n, previous, mask);
}
// Dense sets, one mask word at a time: the entries of word w (the word of the first
// entry not yet marked) are, the set being ascending, a prefix of the vectors read from
// there, found by one compare against the word's end; their bits gather in a vector
// that is folded once per word. Sixteen or more entries a word take about half the
// time of the eight-at-a-step pass (Skylake-SP). Each lane is checked against the
// entry before it, read in the same step; every word index comes from a checked lane.
__attribute__((target("avx512f"))) inline bool mark_ascending_words_avx512(const int64_t* values, int64_t count,
                                                                           int64_t n, uint64_t* bits) noexcept {
    const __m512i limit = _mm512_set1_epi64(n), low_bits = _mm512_set1_epi64(63), one = _mm512_set1_epi64(1);
    const __m512i none_before = _mm512_set1_epi64(-1);
    int64_t i = 0;
    while (i + 8 <= count) {
        __m512i p = _mm512_loadu_si512(values + i);
        // The first entry has only -1 before it, so it must be at least 0.
        __m512i before = _mm512_mask_loadu_epi64(none_before, i == 0 ? 0xFE : 0xFF, values + i - 1);
        const int64_t first = _mm_cvtsi128_si64(_mm512_castsi512_si128(p));
        // A row, so that its word's end is one and lane 0 lies in it (negatives too: unsigned).
        if (uint64_t(first) >= uint64_t(n)) return false;
        const __m512i word_end = _mm512_set1_epi64(((first >> 6) + 1) << 6);
        __m512i marks = _mm512_setzero_si512();
        for (;;) {
            // Lane 0 (`first` in the first step) is always below the word's end. A lane of the
            // word after one past it descends, so when none fails the word's lanes are a prefix.
            const __mmask8 in_word = _mm512_cmplt_epi64_mask(p, word_end);
            if (_mm512_mask_cmple_epi64_mask(in_word, p, before) | _mm512_mask_cmpge_epu64_mask(in_word, p, limit))
                return false;
            marks = _mm512_or_si512(marks, _mm512_maskz_sllv_epi64(in_word, one, _mm512_and_si512(p, low_bits)));
            if (in_word != 0xFF) {
                i += __builtin_popcount(unsigned(in_word));
                break;
            }
            i += 8;
            if (i + 8 > count) break;
            prefetch_entries(values + i);
            p = _mm512_loadu_si512(values + i);
            before = _mm512_loadu_si512(values + i - 1);
        }
        // 0 <= first < n, checked above. The mask starts zeroed and the tail below
        // may join this word.
        bits[first >> 6] |= uint64_t(_mm512_reduce_or_epi64(marks));
    }
    for (int64_t previous = i > 0 ? values[i - 1] : -1; i < count; ++i) {
        const int64_t p = values[i];
        // `previous` is read again, so it bounds nothing: unsigned, a negative is refused too.
        if (p <= previous || uint64_t(p) >= uint64_t(n)) return false;
        previous = p;
        bits[p >> 6] |= uint64_t{1} << (p & 63);
    }
    return true;
}
#pragma GCC diagnostic pop
#endif

}  // namespace candidate_detail

// The instruction sets of mark_ascending_positions.
enum class MaskMarkVariant { Avx512f, Portable };

// True for each enumerator: the switch that the table's check walks the enum with.
constexpr bool is_mask_mark_variant(MaskMarkVariant variant) noexcept {
    switch (variant) {
        case MaskMarkVariant::Avx512f:
        case MaskMarkVariant::Portable:
            return true;
    }
    return false;
}

inline constexpr KernelVariant<MaskMarkVariant> kMaskMarkVariants[] = {
    {MaskMarkVariant::Avx512f, "avx512f", cpu::kAvx512f, nullptr},
    {MaskMarkVariant::Portable, "portable", cpu::kNone, nullptr},
};
static_assert(lists_every_variant_once(kMaskMarkVariants, is_mask_mark_variant),
              "kMaskMarkVariants needs one row for each MaskMarkVariant");

inline MaskMarkVariant mask_mark_variant() noexcept { return select_usable_variant(kMaskMarkVariants).variant; }

// Sets bit p % 64 of bits[p / 64] for each position p of `values`, strictly
// ascending, in a mask of (n + 63) / 64 words that starts zeroed; false (the mask
// then holds part of the set) when the positions are not that. A word is built in a
// register and stored once, when the positions move past it; eight positions are
// checked at a time, and when they share a word (a dense set) their bits join it at once;
// with AVX-512F a dense set is marked a word at a time.
inline bool mark_ascending_positions(const int64_t* values, int64_t count, int64_t n, uint64_t* bits) noexcept {
#if NUVARO_X86_DISPATCH
    switch (mask_mark_variant()) {
        case MaskMarkVariant::Avx512f:
            // The ends, read only to choose: sixteen entries a word or more go a word at a time.
            if (count >= 8 && (uint64_t(values[count - 1]) - uint64_t(values[0])) / 4 < uint64_t(count))
                return candidate_detail::mark_ascending_words_avx512(values, count, n, bits);
            return candidate_detail::mark_ascending_avx512(values, count, n, bits);
        case MaskMarkVariant::Portable:
            return candidate_detail::mark_ascending_scalar(values, count, n, bits);
    }
    unknown_variant();
#else
    return candidate_detail::mark_ascending_scalar(values, count, n, bits);
#endif
}

// A byte per position, 1 for a candidate, from batch_buffer.hpp so that a large mask
// goes back to the system when freed. A fresh mapping's zero pages cost nothing until
// touched, so a small set pays for the pages it marks and the ones a search reads;
// a reused mapping is cleared.
struct FreeBytes {
    void operator()(uint8_t* p) const noexcept { free_batch_bytes(p); }
};
using PositionMask = std::unique_ptr<uint8_t[], FreeBytes>;

// A mask of n positions, all 0; nullptr when the memory cannot be had.
inline PositionMask zeroed_position_mask(int64_t n) noexcept {
    return PositionMask(static_cast<uint8_t*>(allocate_zeroed_batch_bytes(static_cast<size_t>(std::max<int64_t>(n, 1)))));
}

// The mask of `values[i * stride]` over n positions (positions outside [0, n) ignored),
// and whether any was marked; nullptr when the memory cannot be had.
inline PositionMask position_mask(const int64_t* values, int64_t count, int64_t n, bool* any_marked,
                                  int64_t stride = 1) noexcept {
    PositionMask mask = zeroed_position_mask(n);
    bool any = false;
    if (mask) {
        for (int64_t i = 0; i < count; ++i) {
            const int64_t p = values[i * stride];
            if (p >= 0 && p < n) mask[static_cast<size_t>(p)] = 1, any = true;
        }
    }
    if (any_marked) *any_marked = any;
    return mask;
}

}  // namespace nuvaro
