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
    // Folded by hand: in GCC 12 _mm512_reduce_add_epi32 and the unmasked
    // 512-bit shuffles start from an "undefined" register and trip
    // -Wuninitialized in every file that includes this header; the zero-masked
    // extracts do not.
    const __m512i acc = _mm512_add_epi32(acc0, acc1);
    const __m256i half =
        _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, acc, 0), _mm512_maskz_extracti64x4_epi64(0xFF, acc, 1));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

#endif  // NUVARO_X86_DISPATCH

// Widest first; the kernels use the first one this CPU can run.
inline constexpr KernelVariant<L2Variant, SquaredL2Fn> kL2Variants[] = {
    {L2Variant::Avx512bw, "avx512bw", cpu::kAvx512bw, NUVARO_X86_ONLY(&squared_l2_u8_avx512bw)},
    {L2Variant::Avx2, "avx2", cpu::kAvx2, NUVARO_X86_ONLY(&squared_l2_u8_avx2)},
    {L2Variant::Scalar, "scalar", cpu::kNone, &squared_l2_u8_scalar},
};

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
// rerank in storage order): out[i] = squared_l2_u8(query, block + rows[i] * dim).
// The same arithmetic as the pair kernels, so the same bits; the query is read
// once for two rows, and there is no call per pair.
using SquaredL2RowsFn = void (*)(const uint8_t* query, const uint8_t* block, size_t dim, const uint16_t* rows,
                                 int64_t count, int32_t* out);

inline void squared_l2_rows_scalar(const uint8_t* query, const uint8_t* block, size_t dim, const uint16_t* rows,
                                   int64_t count, int32_t* out) noexcept {
    for (int64_t i = 0; i < count; ++i) out[i] = squared_l2_u8_scalar(query, block + size_t(rows[i]) * dim, dim);
}

#if NUVARO_X86_DISPATCH

namespace detail {

// Adds the squares of |a - b| over 64 bytes to acc0 and acc1, as squared_l2_u8_avx512bw does.
__attribute__((target("avx512bw"))) inline void add_squares_avx512bw(__m512i a, __m512i b, __m512i& acc0,
                                                                     __m512i& acc1) noexcept {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i absdiff = _mm512_sub_epi8(_mm512_max_epu8(a, b), _mm512_min_epu8(a, b));
    const __m512i lo = _mm512_unpacklo_epi8(absdiff, zero);
    const __m512i hi = _mm512_unpackhi_epi8(absdiff, zero);
    acc0 = _mm512_add_epi32(acc0, _mm512_madd_epi16(lo, lo));
    acc1 = _mm512_add_epi32(acc1, _mm512_madd_epi16(hi, hi));
}

__attribute__((target("avx512bw"))) inline int32_t fold_sum_avx512bw(__m512i acc) noexcept {
    const __m256i half =
        _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, acc, 0), _mm512_maskz_extracti64x4_epi64(0xFF, acc, 1));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

}  // namespace detail

__attribute__((target("avx512bw"))) inline void squared_l2_rows_avx512bw(const uint8_t* query, const uint8_t* block,
                                                                         size_t dim, const uint16_t* rows,
                                                                         int64_t count, int32_t* out) noexcept {
    const size_t full = dim / 64 * 64;
    const __mmask64 tail = dim > full ? (uint64_t(1) << (dim - full)) - 1 : 0;
    int64_t i = 0;
    for (; i + 2 <= count; i += 2) {
        const uint8_t* r0 = block + size_t(rows[i]) * dim;
        const uint8_t* r1 = block + size_t(rows[i + 1]) * dim;
        __m512i a0 = _mm512_setzero_si512(), b0 = _mm512_setzero_si512();
        __m512i a1 = _mm512_setzero_si512(), b1 = _mm512_setzero_si512();
        for (size_t j = 0; j < full; j += 64) {
            const __m512i q = _mm512_loadu_si512(query + j);
            detail::add_squares_avx512bw(q, _mm512_loadu_si512(r0 + j), a0, b0);
            detail::add_squares_avx512bw(q, _mm512_loadu_si512(r1 + j), a1, b1);
        }
        if (tail != 0) {
            const __m512i q = _mm512_maskz_loadu_epi8(tail, query + full);
            detail::add_squares_avx512bw(q, _mm512_maskz_loadu_epi8(tail, r0 + full), a0, b0);
            detail::add_squares_avx512bw(q, _mm512_maskz_loadu_epi8(tail, r1 + full), a1, b1);
        }
        out[i] = detail::fold_sum_avx512bw(_mm512_add_epi32(a0, b0));
        out[i + 1] = detail::fold_sum_avx512bw(_mm512_add_epi32(a1, b1));
    }
    if (i < count) out[i] = squared_l2_u8_avx512bw(query, block + size_t(rows[i]) * dim, dim);
}

__attribute__((target("avx2"))) inline void squared_l2_rows_avx2(const uint8_t* query, const uint8_t* block,
                                                                 size_t dim, const uint16_t* rows, int64_t count,
                                                                 int32_t* out) noexcept {
    for (int64_t i = 0; i < count; ++i) out[i] = squared_l2_u8_avx2(query, block + size_t(rows[i]) * dim, dim);
}

#endif  // NUVARO_X86_DISPATCH

// The rows kernel with the same bits as `distance`; nullptr for a pair kernel
// that is none of kL2Variants' (a test's recording kernel), which the caller
// then calls pair by pair.
inline SquaredL2RowsFn squared_l2_rows_function(SquaredL2Fn distance) noexcept {
    if (distance == &squared_l2_u8_scalar) return &squared_l2_rows_scalar;
#if NUVARO_X86_DISPATCH
    if (distance == &squared_l2_u8_avx2) return &squared_l2_rows_avx2;
    if (distance == &squared_l2_u8_avx512bw) return &squared_l2_rows_avx512bw;
#endif
    return nullptr;
}

}  // namespace nuvaro
