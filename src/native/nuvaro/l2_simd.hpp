// Squared-L2 distance of two rows of unsigned 8-bit codes, in a portable form and in AVX2 / AVX-512BW forms
// chosen once at run time.
//
// Every variant returns the same bits: the sum of (a[j] - b[j])^2 taken
// modulo 2^32 and read as int32. Within kMaxExactDim dimensions that is the
// exact sum; beyond it all variants wrap identically (vector lanes wrap, and
// the scalar form sums in uint32 so that it wraps instead of overflowing).
//
// Header only, no Python, no allocation. The variants are declared in
// kL2Variants and chosen by cpu_features.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu_features.hpp"

namespace nuvaro {

// Largest dim for which the int32 sum cannot overflow: 33025 * 255^2 =
// 2,147,450,625 < 2^31 - 1, which keeps every real distance below the fill.
constexpr int64_t kMaxExactDim = 33025;

using SquaredL2Fn = int32_t (*)(const uint8_t* a, const uint8_t* b, size_t dim);

enum class L2Variant { Scalar, Avx2, Avx512bw };

// True for each enumerator: the switch that the table's check walks the enum with.
constexpr bool is_l2_variant(L2Variant variant) noexcept {
    switch (variant) {
        case L2Variant::Scalar:
        case L2Variant::Avx2:
        case L2Variant::Avx512bw:
            return true;
    }
    return false;
}

// The plain sum defines the distance; every SIMD form must return its bits.
inline int32_t squared_l2_u8_scalar(const uint8_t* a, const uint8_t* b, size_t dim) noexcept {
    uint32_t sum = 0;  // unsigned so that dim > kMaxExactDim wraps like the vector lanes
    for (size_t j = 0; j < dim; ++j) {
        const int32_t diff = int32_t(a[j]) - int32_t(b[j]);
        sum += uint32_t(diff * diff);
    }
    return int32_t(sum);
}

#if NUVARO_X86_DISPATCH

namespace detail {

// The sum of the 16 lanes, folded by hand: in GCC 12 _mm512_reduce_add_epi32
// and the unmasked 512-bit shuffles start from an "undefined" register and trip
// -Wuninitialized in every file that includes this header; the zero-masked
// extracts do not.
__attribute__((target("avx512bw"))) inline int32_t fold_sum_avx512bw(__m512i acc) noexcept {
    const __m256i half =
        _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, acc, 0), _mm512_maskz_extracti64x4_epi64(0xFF, acc, 1));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

}  // namespace detail

// Both SIMD forms take |a - b| in bytes (max - min never borrows), widen it to
// 16-bit lanes by interleaving with zero, and let madd square and pair-sum it
// into 32-bit lanes: each madd lane is at most 2 * 65025, so no 16-bit step
// can overflow and the 32-bit lanes hold exact partial sums.

__attribute__((target("avx2"))) inline int32_t squared_l2_u8_avx2(const uint8_t* a, const uint8_t* b,
                                                                  size_t dim) noexcept {
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc0 = _mm256_setzero_si256();
    __m256i acc1 = _mm256_setzero_si256();
    size_t j = 0;
    for (; j + 32 <= dim; j += 32) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j));
        const __m256i absdiff = _mm256_sub_epi8(_mm256_max_epu8(va, vb), _mm256_min_epu8(va, vb));
        const __m256i lo = _mm256_unpacklo_epi8(absdiff, zero);
        const __m256i hi = _mm256_unpackhi_epi8(absdiff, zero);
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(lo, lo));
        acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(hi, hi));
    }
    if (j + 16 <= dim) {
        const __m256i va = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j)));
        const __m256i vb = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j)));
        const __m256i diff = _mm256_sub_epi16(va, vb);
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(diff, diff));
        j += 16;
    }
    const __m256i acc = _mm256_add_epi32(acc0, acc1);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    uint32_t sum = uint32_t(_mm_cvtsi128_si32(s));
    for (; j < dim; ++j) {
        const int32_t diff = int32_t(a[j]) - int32_t(b[j]);
        sum += uint32_t(diff * diff);
    }
    return int32_t(sum);
}

__attribute__((target("avx512bw"))) inline int32_t squared_l2_u8_avx512bw(const uint8_t* a, const uint8_t* b,
                                                                          size_t dim) noexcept {
    const __m512i zero = _mm512_setzero_si512();
    __m512i acc0 = _mm512_setzero_si512();
    __m512i acc1 = _mm512_setzero_si512();
    size_t j = 0;
    for (; j + 64 <= dim; j += 64) {
        const __m512i va = _mm512_loadu_si512(a + j);
        const __m512i vb = _mm512_loadu_si512(b + j);
        const __m512i absdiff = _mm512_sub_epi8(_mm512_max_epu8(va, vb), _mm512_min_epu8(va, vb));
        const __m512i lo = _mm512_unpacklo_epi8(absdiff, zero);
        const __m512i hi = _mm512_unpackhi_epi8(absdiff, zero);
        acc0 = _mm512_add_epi32(acc0, _mm512_madd_epi16(lo, lo));
        acc1 = _mm512_add_epi32(acc1, _mm512_madd_epi16(hi, hi));
    }
    if (j < dim) {
        // Masked loads read nothing past the row end, so a tail of any length
        // needs no scalar loop and cannot fault on the last row of a mapping.
        const __mmask64 tail = (uint64_t(1) << (dim - j)) - 1;  // dim - j < 64
        const __m512i va = _mm512_maskz_loadu_epi8(tail, a + j);
        const __m512i vb = _mm512_maskz_loadu_epi8(tail, b + j);
        const __m512i absdiff = _mm512_sub_epi8(_mm512_max_epu8(va, vb), _mm512_min_epu8(va, vb));
        const __m512i lo = _mm512_unpacklo_epi8(absdiff, zero);
        const __m512i hi = _mm512_unpackhi_epi8(absdiff, zero);
        acc0 = _mm512_add_epi32(acc0, _mm512_madd_epi16(lo, lo));
        acc1 = _mm512_add_epi32(acc1, _mm512_madd_epi16(hi, hi));
    }
    return detail::fold_sum_avx512bw(_mm512_add_epi32(acc0, acc1));
}

#endif  // NUVARO_X86_DISPATCH

// Widest first; the kernels use the first one this CPU can run.
inline constexpr KernelVariant<L2Variant, SquaredL2Fn> kL2Variants[] = {
    {L2Variant::Avx512bw, "avx512bw", cpu::kAvx512bw, NUVARO_X86_ONLY(&squared_l2_u8_avx512bw)},
    {L2Variant::Avx2, "avx2", cpu::kAvx2, NUVARO_X86_ONLY(&squared_l2_u8_avx2)},
    {L2Variant::Scalar, "scalar", cpu::kNone, &squared_l2_u8_scalar},
};
static_assert(lists_every_variant_once(kL2Variants, is_l2_variant), "kL2Variants needs one row for each L2Variant");

// Whether this build and this CPU can run the variant.
inline bool l2_variant_supported(L2Variant variant) noexcept { return variant_supported(kL2Variants, variant); }

// The variant's function, or nullptr when it is not built or not supported.
inline SquaredL2Fn l2_variant_function(L2Variant variant) noexcept {
    return variant_function(kL2Variants, variant);
}

inline const char* l2_variant_name(L2Variant variant) noexcept { return variant_name(kL2Variants, variant); }

inline L2Variant squared_l2_u8_active_variant() noexcept { return active_variant<kL2Variants>().variant; }

inline SquaredL2Fn squared_l2_u8_function() noexcept { return active_variant<kL2Variants>().function; }

// Name of the variant that squared_l2_u8 and the kernels use: "avx512bw",
// "avx2" or "scalar".
inline const char* squared_l2_u8_variant() noexcept { return active_variant<kL2Variants>().name; }

// Exact squared-L2 distance of two code rows (exact while dim <= kMaxExactDim).
inline int32_t squared_l2_u8(const uint8_t* a, const uint8_t* b, size_t dim) noexcept {
    return squared_l2_u8_function()(a, b, dim);
}

// ---------------------------------------------------------------------------
// One query against a run of rows of a block of code rows held in cache (the
// rerank in storage order): out[i] = squared_l2_u8(query, block + rows[i] * dim),
// the same bits as the pair kernels.
//
// The SIMD forms use sum (q - x)^2 = |q|^2 + |x|^2 - 2 q.x, an identity in
// integers and so also modulo 2^32, where every variant's sum lives: the
// squared norms of the query and of the block's rows are computed once (a
// row's norm serves every query of a chunk that reads it), and a pair then
// costs a dot product, whose bytes need no max/min/sub before they are
// widened. A row is read as 16-bit words split into its even bytes (word &
// 0xFF) and its odd ones (word >> 8); madd of two such halves sums two
// products of at most 255 * 255 into each 32-bit lane, so no step overflows
// and the lanes wrap exactly as the uint32 scalar sum does. Four rows share
// each split of the query and one fold of their four sums.
//
// Every rows kernel takes the same arguments; the scalar one scores each pair
// directly and reads no norms.
struct SquaredL2RowsKernel {
    // norms[i] = the sum of block[i * dim + j]^2 over j, modulo 2^32, for i in
    // [0, count); nullptr when `rows` reads no norms.
    void (*norms)(const uint8_t* block, size_t dim, int64_t count, uint32_t* norms);
    // out[i] = the distance of query to row rows[i] of block, given the query's
    // norm and the block's row norms (from `norms`, when it is not nullptr).
    // out may be rows itself: each row number is read before its slot is written.
    void (*rows)(const uint8_t* query, uint32_t query_norm, const uint8_t* block, const uint32_t* norms, size_t dim,
                 const uint32_t* rows, int64_t count, int32_t* out);
};

inline void squared_l2_rows_scalar(const uint8_t* query, uint32_t, const uint8_t* block, const uint32_t*, size_t dim,
                                   const uint32_t* rows, int64_t count, int32_t* out) noexcept {
    for (int64_t i = 0; i < count; ++i) out[i] = squared_l2_u8_scalar(query, block + size_t(rows[i]) * dim, dim);
}

namespace detail {

// |q|^2 + |x|^2 - 2 q.x in the wrapping arithmetic of the sums.
inline int32_t distance_from_dot(uint32_t query_norm, uint32_t row_norm, uint32_t dot) noexcept {
    return int32_t(query_norm + row_norm - 2u * dot);
}

}  // namespace detail

#if NUVARO_X86_DISPATCH

namespace detail {

// acc + the products of 64 bytes x with the query's even and odd bytes (as
// 16-bit words), pair-summed into 32-bit lanes.
__attribute__((target("avx512bw"))) inline __m512i add_dot_avx512bw(__m512i acc, __m512i query_even,
                                                                    __m512i query_odd, __m512i x) noexcept {
    const __m512i x_even = _mm512_and_si512(x, _mm512_set1_epi16(0x00FF));
    const __m512i x_odd = _mm512_srli_epi16(x, 8);
    return _mm512_add_epi32(acc, _mm512_add_epi32(_mm512_madd_epi16(x_even, query_even),
                                                  _mm512_madd_epi16(x_odd, query_odd)));
}

// acc + the squares of 64 bytes x, pair-summed into 32-bit lanes.
__attribute__((target("avx512bw"))) inline __m512i add_squares_avx512bw(__m512i acc, __m512i x) noexcept {
    const __m512i x_even = _mm512_and_si512(x, _mm512_set1_epi16(0x00FF));
    const __m512i x_odd = _mm512_srli_epi16(x, 8);
    return _mm512_add_epi32(acc, _mm512_add_epi32(_mm512_madd_epi16(x_even, x_even), _mm512_madd_epi16(x_odd, x_odd)));
}

// The even and odd bytes of 64 query bytes as 16-bit words.
__attribute__((target("avx512bw"))) inline void split_query_avx512bw(__m512i q, __m512i& even, __m512i& odd) noexcept {
    even = _mm512_and_si512(q, _mm512_set1_epi16(0x00FF));
    odd = _mm512_srli_epi16(q, 8);
}

// The four lane sums of a, b, c and d, in that order, in one xmm: the four
// rows' folds share their shuffles. Zero-masked forms, for the reason given at
// fold_sum_avx512bw.
__attribute__((target("avx512bw"))) inline __m128i fold_sums4_avx512bw(__m512i a, __m512i b, __m512i c,
                                                                       __m512i d) noexcept {
    const __mmask16 all = 0xFFFF;
    // Per 128-bit lane: a0+a2, b0+b2, a1+a3, b1+b3; then the same of c and d.
    const __m512i ab =
        _mm512_add_epi32(_mm512_maskz_unpacklo_epi32(all, a, b), _mm512_maskz_unpackhi_epi32(all, a, b));
    const __m512i cd =
        _mm512_add_epi32(_mm512_maskz_unpacklo_epi32(all, c, d), _mm512_maskz_unpackhi_epi32(all, c, d));
    // Per 128-bit lane: the lane's share of a, b, c, d.
    const __m512i abcd =
        _mm512_add_epi32(_mm512_maskz_unpacklo_epi64(0xFF, ab, cd), _mm512_maskz_unpackhi_epi64(0xFF, ab, cd));
    const __m256i half = _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, abcd, 0),
                                          _mm512_maskz_extracti64x4_epi64(0xFF, abcd, 1));
    return _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
}

}  // namespace detail

__attribute__((target("avx512bw"))) inline void squared_norms_avx512bw(const uint8_t* block, size_t dim,
                                                                       int64_t count, uint32_t* norms) noexcept {
    const size_t full = dim / 64 * 64;
    const __mmask64 tail = dim > full ? (uint64_t(1) << (dim - full)) - 1 : 0;
    int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const uint8_t* r = block + size_t(i) * dim;
        __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
        for (size_t j = 0; j < full; j += 64) {
            a0 = detail::add_squares_avx512bw(a0, _mm512_loadu_si512(r + j));
            a1 = detail::add_squares_avx512bw(a1, _mm512_loadu_si512(r + dim + j));
            a2 = detail::add_squares_avx512bw(a2, _mm512_loadu_si512(r + 2 * dim + j));
            a3 = detail::add_squares_avx512bw(a3, _mm512_loadu_si512(r + 3 * dim + j));
        }
        if (tail != 0) {
            a0 = detail::add_squares_avx512bw(a0, _mm512_maskz_loadu_epi8(tail, r + full));
            a1 = detail::add_squares_avx512bw(a1, _mm512_maskz_loadu_epi8(tail, r + dim + full));
            a2 = detail::add_squares_avx512bw(a2, _mm512_maskz_loadu_epi8(tail, r + 2 * dim + full));
            a3 = detail::add_squares_avx512bw(a3, _mm512_maskz_loadu_epi8(tail, r + 3 * dim + full));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(norms + i), detail::fold_sums4_avx512bw(a0, a1, a2, a3));
    }
    for (; i < count; ++i) {
        const uint8_t* r = block + size_t(i) * dim;
        __m512i acc = _mm512_setzero_si512();
        for (size_t j = 0; j < full; j += 64) acc = detail::add_squares_avx512bw(acc, _mm512_loadu_si512(r + j));
        if (tail != 0) acc = detail::add_squares_avx512bw(acc, _mm512_maskz_loadu_epi8(tail, r + full));
        norms[i] = uint32_t(detail::fold_sum_avx512bw(acc));
    }
}

__attribute__((target("avx512bw"))) inline void squared_l2_rows_avx512bw(const uint8_t* query, uint32_t query_norm,
                                                                         const uint8_t* block, const uint32_t* norms,
                                                                         size_t dim, const uint32_t* rows,
                                                                         int64_t count, int32_t* out) noexcept {
    const size_t full = dim / 64 * 64;
    const __mmask64 tail = dim > full ? (uint64_t(1) << (dim - full)) - 1 : 0;
    // Masked loads read nothing past a row's end, so the last row of a mapping is safe.
    // The query's halves are split once for the whole run where they fit a small
    // stack array (dims up to 512), else once per four rows.
    constexpr size_t kSplitChunks = 8;
    __m512i query_even[kSplitChunks], query_odd[kSplitChunks];
    const bool presplit = full <= kSplitChunks * 64;
    if (presplit)
        for (size_t j = 0; j < full; j += 64)
            detail::split_query_avx512bw(_mm512_loadu_si512(query + j), query_even[j / 64], query_odd[j / 64]);
    int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const uint32_t row[4] = {rows[i], rows[i + 1], rows[i + 2], rows[i + 3]};
        const uint8_t* r0 = block + size_t(row[0]) * dim;
        const uint8_t* r1 = block + size_t(row[1]) * dim;
        const uint8_t* r2 = block + size_t(row[2]) * dim;
        const uint8_t* r3 = block + size_t(row[3]) * dim;
        __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
        __m512i even, odd;
        for (size_t j = 0; j < full; j += 64) {
            if (presplit) {
                even = query_even[j / 64];
                odd = query_odd[j / 64];
            } else {
                detail::split_query_avx512bw(_mm512_loadu_si512(query + j), even, odd);
            }
            a0 = detail::add_dot_avx512bw(a0, even, odd, _mm512_loadu_si512(r0 + j));
            a1 = detail::add_dot_avx512bw(a1, even, odd, _mm512_loadu_si512(r1 + j));
            a2 = detail::add_dot_avx512bw(a2, even, odd, _mm512_loadu_si512(r2 + j));
            a3 = detail::add_dot_avx512bw(a3, even, odd, _mm512_loadu_si512(r3 + j));
        }
        if (tail != 0) {
            detail::split_query_avx512bw(_mm512_maskz_loadu_epi8(tail, query + full), even, odd);
            a0 = detail::add_dot_avx512bw(a0, even, odd, _mm512_maskz_loadu_epi8(tail, r0 + full));
            a1 = detail::add_dot_avx512bw(a1, even, odd, _mm512_maskz_loadu_epi8(tail, r1 + full));
            a2 = detail::add_dot_avx512bw(a2, even, odd, _mm512_maskz_loadu_epi8(tail, r2 + full));
            a3 = detail::add_dot_avx512bw(a3, even, odd, _mm512_maskz_loadu_epi8(tail, r3 + full));
        }
        // |q|^2 + |x|^2 - 2 q.x for the four rows at once, in wrapping 32-bit lanes.
        const __m128i row_norms =
            _mm_i32gather_epi32(reinterpret_cast<const int*>(norms), _mm_loadu_si128(reinterpret_cast<const __m128i*>(row)), 4);
        const __m128i dots = detail::fold_sums4_avx512bw(a0, a1, a2, a3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_sub_epi32(_mm_add_epi32(_mm_set1_epi32(int32_t(query_norm)), row_norms), _mm_slli_epi32(dots, 1)));
    }
    for (; i < count; ++i) {
        const uint32_t row = rows[i];
        const uint8_t* r = block + size_t(row) * dim;
        __m512i acc = _mm512_setzero_si512(), even, odd;
        for (size_t j = 0; j < full; j += 64) {
            detail::split_query_avx512bw(_mm512_loadu_si512(query + j), even, odd);
            acc = detail::add_dot_avx512bw(acc, even, odd, _mm512_loadu_si512(r + j));
        }
        if (tail != 0) {
            detail::split_query_avx512bw(_mm512_maskz_loadu_epi8(tail, query + full), even, odd);
            acc = detail::add_dot_avx512bw(acc, even, odd, _mm512_maskz_loadu_epi8(tail, r + full));
        }
        out[i] = detail::distance_from_dot(query_norm, norms[row], uint32_t(detail::fold_sum_avx512bw(acc)));
    }
}

namespace detail {

__attribute__((target("avx2"))) inline __m256i add_dot_avx2(__m256i acc, __m256i query_even, __m256i query_odd,
                                                            __m256i x) noexcept {
    const __m256i x_even = _mm256_and_si256(x, _mm256_set1_epi16(0x00FF));
    const __m256i x_odd = _mm256_srli_epi16(x, 8);
    return _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_madd_epi16(x_even, query_even),
                                                  _mm256_madd_epi16(x_odd, query_odd)));
}

__attribute__((target("avx2"))) inline __m256i load_avx2(const uint8_t* p) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline __m256i add_squares_avx2(__m256i acc, const uint8_t* p) noexcept {
    const __m256i x = load_avx2(p);
    const __m256i x_even = _mm256_and_si256(x, _mm256_set1_epi16(0x00FF));
    const __m256i x_odd = _mm256_srli_epi16(x, 8);
    return _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_madd_epi16(x_even, x_even), _mm256_madd_epi16(x_odd, x_odd)));
}

// The four lane sums of a, b, c and d, in that order, as fold_sums4_avx512bw.
__attribute__((target("avx2"))) inline __m128i fold_sums4_avx2(__m256i a, __m256i b, __m256i c, __m256i d) noexcept {
    const __m256i ab = _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
    const __m256i cd = _mm256_add_epi32(_mm256_unpacklo_epi32(c, d), _mm256_unpackhi_epi32(c, d));
    const __m256i abcd = _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
    return _mm_add_epi32(_mm256_castsi256_si128(abcd), _mm256_extracti128_si256(abcd, 1));
}

__attribute__((target("avx2"))) inline uint32_t fold_sum_avx2(__m256i acc) noexcept {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return uint32_t(_mm_cvtsi128_si32(s));
}

// The products of a tail shorter than a vector, one byte at a time (AVX2 has
// no byte-masked load).
inline uint32_t tail_dot(const uint8_t* a, const uint8_t* b, size_t from, size_t dim) noexcept {
    uint32_t sum = 0;
    for (size_t j = from; j < dim; ++j) sum += uint32_t(a[j]) * uint32_t(b[j]);
    return sum;
}

}  // namespace detail

__attribute__((target("avx2"))) inline void squared_norms_avx2(const uint8_t* block, size_t dim, int64_t count,
                                                               uint32_t* norms) noexcept {
    const size_t full = dim / 32 * 32;
    int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const uint8_t* r = block + size_t(i) * dim;
        __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
        for (size_t j = 0; j < full; j += 32) {
            a0 = detail::add_squares_avx2(a0, r + j);
            a1 = detail::add_squares_avx2(a1, r + dim + j);
            a2 = detail::add_squares_avx2(a2, r + 2 * dim + j);
            a3 = detail::add_squares_avx2(a3, r + 3 * dim + j);
        }
        alignas(16) uint32_t sums[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(sums), detail::fold_sums4_avx2(a0, a1, a2, a3));
        for (int t = 0; t < 4; ++t) {
            const uint8_t* row = r + size_t(t) * dim;
            norms[i + t] = sums[t] + detail::tail_dot(row, row, full, dim);
        }
    }
    for (; i < count; ++i) {
        const uint8_t* r = block + size_t(i) * dim;
        __m256i acc = _mm256_setzero_si256();
        for (size_t j = 0; j < full; j += 32) acc = detail::add_squares_avx2(acc, r + j);
        norms[i] = detail::fold_sum_avx2(acc) + detail::tail_dot(r, r, full, dim);
    }
}

__attribute__((target("avx2"))) inline void squared_l2_rows_avx2(const uint8_t* query, uint32_t query_norm,
                                                                 const uint8_t* block, const uint32_t* norms,
                                                                 size_t dim, const uint32_t* rows, int64_t count,
                                                                 int32_t* out) noexcept {
    const size_t full = dim / 32 * 32;
    const __m256i low = _mm256_set1_epi16(0x00FF);
    int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const uint32_t row[4] = {rows[i], rows[i + 1], rows[i + 2], rows[i + 3]};
        const uint8_t* r[4] = {block + size_t(row[0]) * dim, block + size_t(row[1]) * dim,
                               block + size_t(row[2]) * dim, block + size_t(row[3]) * dim};
        __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
        for (size_t j = 0; j < full; j += 32) {
            const __m256i q = detail::load_avx2(query + j);
            const __m256i even = _mm256_and_si256(q, low), odd = _mm256_srli_epi16(q, 8);
            a0 = detail::add_dot_avx2(a0, even, odd, detail::load_avx2(r[0] + j));
            a1 = detail::add_dot_avx2(a1, even, odd, detail::load_avx2(r[1] + j));
            a2 = detail::add_dot_avx2(a2, even, odd, detail::load_avx2(r[2] + j));
            a3 = detail::add_dot_avx2(a3, even, odd, detail::load_avx2(r[3] + j));
        }
        alignas(16) uint32_t dots[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(dots), detail::fold_sums4_avx2(a0, a1, a2, a3));
        for (int t = 0; t < 4; ++t) {
            const uint32_t dot = dots[t] + detail::tail_dot(query, r[t], full, dim);
            out[i + t] = detail::distance_from_dot(query_norm, norms[row[t]], dot);
        }
    }
    for (; i < count; ++i) {
        const uint32_t row = rows[i];
        const uint8_t* r = block + size_t(row) * dim;
        __m256i acc = _mm256_setzero_si256();
        for (size_t j = 0; j < full; j += 32) {
            const __m256i q = detail::load_avx2(query + j);
            acc = detail::add_dot_avx2(acc, _mm256_and_si256(q, low), _mm256_srli_epi16(q, 8), detail::load_avx2(r + j));
        }
        const uint32_t dot = detail::fold_sum_avx2(acc) + detail::tail_dot(query, r, full, dim);
        out[i] = detail::distance_from_dot(query_norm, norms[row], dot);
    }
}

#endif  // NUVARO_X86_DISPATCH

// The rows kernel with the same bits as `distance`; {nullptr, nullptr} for a
// pair kernel that is none of kL2Variants' (a test's recording kernel), which
// the caller then calls pair by pair.
inline SquaredL2RowsKernel squared_l2_rows_kernel(SquaredL2Fn distance) noexcept {
    if (distance == &squared_l2_u8_scalar) return {nullptr, &squared_l2_rows_scalar};
#if NUVARO_X86_DISPATCH
    if (distance == &squared_l2_u8_avx2) return {&squared_norms_avx2, &squared_l2_rows_avx2};
    if (distance == &squared_l2_u8_avx512bw) return {&squared_norms_avx512bw, &squared_l2_rows_avx512bw};
#endif
    return {nullptr, nullptr};
}

}  // namespace nuvaro
