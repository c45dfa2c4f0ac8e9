// Per-dimension 8-bit scalar quantisation: the table of evenly spaced edges of
// each column, and the encoder that maps a float32 value to the code of the
// step it falls in.
//
// Both are defined by exact double-precision formulas with one rounding per
// operation, and every form here reproduces them bit for bit: the table never
// uses a fused multiply-add, and the SIMD encoders divide in double exactly as
// the scalar one does, so a code never depends on the CPU or the thread count.
//
// Header only, no Python, no allocation. The encoder variants are declared in
// kEncoderVariants and chosen by cpu_features.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu_features.hpp"

namespace nuvaro {

// Below this many values a call runs on the calling thread alone.
constexpr int64_t kMinParallelValues = int64_t(1) << 16;

// ---------------------------------------------------------------------------
// Edge table
// ---------------------------------------------------------------------------

// The factor that turns a column's range into its step: the rounded
// reciprocal of bins - 1. Multiplying by it can differ from dividing by
// bins - 1 in the last place; the tables are defined by the multiplication.
// bins == 1 gives +inf (a non-constant column then gets NaN edges).
inline double edge_step_factor(int32_t bins) noexcept { return 1.0 / (static_cast<double>(bins) - 1.0); }

// Writes the `bins` edges of one column: all equal to lo when the column is
// constant, else edge k = k * step + lo with step = (hi - lo) * step_factor.
// Edge 0 is lo exactly; the last edge is not forced onto hi.
inline void fill_column_edges(double lo, double hi, int32_t bins, double step_factor, double* edges) noexcept {
    if (lo == hi) {
        for (int32_t k = 0; k < bins; ++k) edges[k] = lo;
        return;
    }
    const double step = (hi - lo) * step_factor;
    for (int32_t k = 0; k < bins; ++k) {
        // The product goes through a volatile so that no compiler setting can
        // fuse it with the addition: the edges are defined with two roundings.
        volatile double offset = static_cast<double>(k) * step;
        edges[k] = offset + lo;
    }
}

// Fills the row-major (n_cols, bins) table from per-column minima and maxima,
// one OpenMP team over the columns (static blocks; each thread writes only its
// own rows). bins <= 0 writes nothing.
inline void fill_edge_table(const double* col_min, const double* col_max, int64_t n_cols, int32_t bins,
                            double* table) noexcept {
    if (n_cols <= 0 || bins <= 0) return;
    const double step_factor = edge_step_factor(bins);
    // A team is only worth waking for real work: waking it costs more than a small
    // table, and far more when the machine is busy. Results do not depend on it.
#pragma omp parallel for schedule(static) if (n_cols * int64_t(bins) >= kMinParallelValues)
    for (int64_t c = 0; c < n_cols; ++c) {
        fill_column_edges(col_min[c], col_max[c], bins, step_factor, table + c * static_cast<int64_t>(bins));
    }
}

// ---------------------------------------------------------------------------
// Encoder
// ---------------------------------------------------------------------------

// The code of one value: q = (x - lo) / step in double, 0 when step is zero
// (of either sign) or q is NaN, else q truncated toward zero and clamped to
// [0, 255]. Every other form must agree with this one bit for bit.
inline uint8_t quantize_value(float x, double lo, double step) noexcept {
    if (step == 0.0) return 0;
    const double q = (static_cast<double>(x) - lo) / step;
    // !(q >= 0) also catches NaN; q in (-1, 0) would truncate to 0 anyway.
    if (!(q >= 0.0)) return 0;
    if (q >= 255.0) return 255;
    return static_cast<uint8_t>(static_cast<int32_t>(q));
}

// Encodes one row of n_cols values with per-column lower edges and steps.
using EncodeRowFn = void (*)(const float* row, const double* lo, const double* step, uint8_t* codes,
                             size_t n_cols);

enum class EncoderVariant { Scalar, Avx2, Avx512f };

// True for each enumerator: the switch that the table's check walks the enum with.
constexpr bool is_encoder_variant(EncoderVariant variant) noexcept {
    switch (variant) {
        case EncoderVariant::Scalar:
        case EncoderVariant::Avx2:
        case EncoderVariant::Avx512f:
            return true;
    }
    return false;
}

inline void encode_row_scalar(const float* row, const double* lo, const double* step, uint8_t* codes,
                              size_t n_cols) noexcept {
    for (size_t j = 0; j < n_cols; ++j) codes[j] = quantize_value(row[j], lo[j], step[j]);
}

#if NUVARO_X86_DISPATCH

// Both SIMD forms compute q with a true double division, then mask it: lanes
// where q >= 0 fails (negative or NaN) or step == 0 become 0, and the rest are
// capped at 255 before conversion, so the truncating conversion only ever sees
// values in [0, 255] (an infinite or huge q would otherwise convert to
// INT32_MIN).

__attribute__((target("avx2"))) inline __m128i quantize4_avx2(const float* row, const double* lo,
                                                              const double* step) noexcept {
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(row));
    const __m256d s = _mm256_loadu_pd(step);
    const __m256d q = _mm256_div_pd(_mm256_sub_pd(x, _mm256_loadu_pd(lo)), s);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d valid = _mm256_and_pd(_mm256_cmp_pd(q, zero, _CMP_GE_OQ), _mm256_cmp_pd(s, zero, _CMP_NEQ_UQ));
    const __m256d capped = _mm256_and_pd(_mm256_min_pd(q, _mm256_set1_pd(255.0)), valid);
    return _mm256_cvttpd_epi32(capped);
}

__attribute__((target("avx2"))) inline void encode_row_avx2(const float* row, const double* lo,
                                                            const double* step, uint8_t* codes,
                                                            size_t n_cols) noexcept {
    size_t j = 0;
    for (; j + 16 <= n_cols; j += 16) {
        // Codes are within [0, 255], so the unsigned-saturating packs are exact.
        const __m128i c01 = _mm_packus_epi32(quantize4_avx2(row + j, lo + j, step + j),
                                             quantize4_avx2(row + j + 4, lo + j + 4, step + j + 4));
        const __m128i c23 = _mm_packus_epi32(quantize4_avx2(row + j + 8, lo + j + 8, step + j + 8),
                                             quantize4_avx2(row + j + 12, lo + j + 12, step + j + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + j), _mm_packus_epi16(c01, c23));
    }
    for (; j < n_cols; ++j) codes[j] = quantize_value(row[j], lo[j], step[j]);
}

__attribute__((target("avx512f"))) inline __m256i quantize8_avx512f(__m256 x_float, const double* lo,
                                                                    const double* step,
                                                                    __mmask8 lanes) noexcept {
    const __m512d x = _mm512_maskz_cvtps_pd(lanes, x_float);
    const __m512d s = _mm512_maskz_loadu_pd(lanes, step);
    const __m512d q = _mm512_div_pd(_mm512_sub_pd(x, _mm512_maskz_loadu_pd(lanes, lo)), s);
    const __m512d zero = _mm512_setzero_pd();
    const __mmask8 valid = _mm512_cmp_pd_mask(q, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(s, zero, _CMP_NEQ_UQ);
    return _mm512_maskz_cvttpd_epi32(0xFF, _mm512_maskz_min_pd(valid, q, _mm512_set1_pd(255.0)));
}

// 16 columns per step; the tail runs through the same code with masked loads
// and a masked store, which touch nothing past the row end. The zero-masking
// forms of the conversions cost nothing extra and spare GCC 12's spurious
// -Wmaybe-uninitialized on the intrinsics that start from an undefined vector.
__attribute__((target("avx512f"))) inline void encode16_avx512f(const float* row, const double* lo,
                                                                const double* step, uint8_t* codes,
                                                                __mmask16 lanes) noexcept {
    const __m512d x = _mm512_castps_pd(_mm512_maskz_loadu_ps(lanes, row));
    const __m256 x_low = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xF, x, 0));
    const __m256 x_high = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xF, x, 1));
    const __m256i c_low = quantize8_avx512f(x_low, lo, step, static_cast<__mmask8>(lanes));
    const __m256i c_high = quantize8_avx512f(x_high, lo + 8, step + 8, static_cast<__mmask8>(lanes >> 8));
    const __m512i c = _mm512_maskz_inserti64x4(0xFF, _mm512_castsi256_si512(c_low), c_high, 1);
    _mm512_mask_cvtepi32_storeu_epi8(codes, lanes, c);
}

__attribute__((target("avx512f"))) inline void encode_row_avx512f(const float* row, const double* lo,
                                                                  const double* step, uint8_t* codes,
                                                                  size_t n_cols) noexcept {
    size_t j = 0;
    for (; j + 16 <= n_cols; j += 16) encode16_avx512f(row + j, lo + j, step + j, codes + j, 0xFFFF);
    if (j < n_cols) {
        const __mmask16 tail = static_cast<__mmask16>((1u << (n_cols - j)) - 1);  // n_cols - j < 16
        encode16_avx512f(row + j, lo + j, step + j, codes + j, tail);
    }
}

#endif  // NUVARO_X86_DISPATCH

// Widest first; encode_rows uses the first one this CPU can run.
inline constexpr KernelVariant<EncoderVariant, EncodeRowFn> kEncoderVariants[] = {
    {EncoderVariant::Avx512f, "avx512f", cpu::kAvx512f, NUVARO_X86_ONLY(&encode_row_avx512f)},
    {EncoderVariant::Avx2, "avx2", cpu::kAvx2, NUVARO_X86_ONLY(&encode_row_avx2)},
    {EncoderVariant::Scalar, "scalar", cpu::kNone, &encode_row_scalar},
};
static_assert(lists_every_variant_once(kEncoderVariants, is_encoder_variant),
              "kEncoderVariants needs one row for each EncoderVariant");

// Whether this build and this CPU can run the variant.
inline bool encoder_variant_supported(EncoderVariant variant) noexcept {
    return variant_supported(kEncoderVariants, variant);
}

// The variant's row encoder, or nullptr when it is not built or not supported.
inline EncodeRowFn encoder_variant_function(EncoderVariant variant) noexcept {
    return variant_function(kEncoderVariants, variant);
}

inline const char* encoder_variant_name(EncoderVariant variant) noexcept {
    return variant_name(kEncoderVariants, variant);
}

inline EncoderVariant encoder_active_variant() noexcept { return active_variant<kEncoderVariants>().variant; }

// Encodes a row-major (n_rows, n_cols) float32 matrix into row-major uint8
// codes. lo[j] and step[j] are column j's lower edge and step (table[j, 0]
// and table[j, 1] - table[j, 0]), prepared once by the caller. One OpenMP team
// over the rows (static blocks; each thread writes only its own code rows).
// `row_encoder` nullptr (the default, and what encoder_variant_function gives
// for an unsupported variant) means the active variant.
inline void encode_rows(const float* data, int64_t n_rows, int64_t n_cols, const double* lo, const double* step,
                        uint8_t* codes, EncodeRowFn row_encoder = nullptr) noexcept {
    if (n_rows <= 0 || n_cols <= 0) return;
    if (row_encoder == nullptr) row_encoder = active_variant<kEncoderVariants>().function;
    // One query row is encoded on the calling thread (see fill_edge_table).
#pragma omp parallel for schedule(static) if (n_rows * n_cols >= kMinParallelValues)
    for (int64_t i = 0; i < n_rows; ++i) {
        row_encoder(data + i * n_cols, lo, step, codes + i * n_cols, static_cast<size_t>(n_cols));
    }
}

}  // namespace nuvaro
