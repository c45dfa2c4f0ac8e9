// Tests of nuvaro/quantize.hpp: exact edge tables, the code of each value, and
// bit-for-bit agreement of every SIMD encoder with the scalar definition.
#include "nuvaro/quantize.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"

using nuvaro::EncoderVariant;

static bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

static std::vector<double> edges_of(double lo, double hi, int32_t bins) {
    std::vector<double> table(bins > 0 ? bins : 0, -1.0);
    nuvaro::fill_edge_table(&lo, &hi, 1, bins, table.data());
    return table;
}

// lo and step as the caller derives them from a table's first two columns.
struct ColumnCoding {
    std::vector<double> lo, step;
};

static ColumnCoding coding_of(const std::vector<double>& table, int64_t n_cols, int32_t bins) {
    ColumnCoding coding;
    for (int64_t j = 0; j < n_cols; ++j) {
        coding.lo.push_back(table[j * bins]);
        coding.step.push_back(table[j * bins + 1] - table[j * bins]);
    }
    return coding;
}

static std::vector<EncoderVariant> supported_variants() {
    std::vector<EncoderVariant> variants;
    for (EncoderVariant v : {EncoderVariant::Scalar, EncoderVariant::Avx2, EncoderVariant::Avx512f}) {
        if (nuvaro::encoder_variant_supported(v)) variants.push_back(v);
    }
    return variants;
}

// Encodes one value per column through the given variant.
static std::vector<uint8_t> encode_with(EncoderVariant variant, const std::vector<float>& row,
                                        const ColumnCoding& coding) {
    std::vector<uint8_t> codes(row.size(), 77);
    nuvaro::encode_rows(row.data(), 1, static_cast<int64_t>(row.size()), coding.lo.data(), coding.step.data(),
                        codes.data(), nuvaro::encoder_variant_function(variant));
    return codes;
}

static void test_edges_of_unit_range_are_integers() {
    const std::vector<double> edges = edges_of(0.0, 255.0, 256);
    for (int k = 0; k < 256; ++k) CHECK(same_bits(edges[k], static_cast<double>(k)));
}

static void test_step_is_range_times_rounded_reciprocal() {
    // Dividing 4.125 by 255 would give ...296 and a last edge of 4.125.
    const std::vector<double> edges = edges_of(0.0, 4.125, 256);
    CHECK(same_bits(edges[0], 0.0));
    CHECK(same_bits(edges[1], 0.016176470588235292));
    CHECK(same_bits(edges[255], 4.124999999999999));
    // Every edge is k * step + lo with two roundings, also with a nonzero lo.
    const std::vector<double> shifted = edges_of(-3.7, 11.3, 256);
    const double step = (11.3 - -3.7) * (1.0 / 255.0);
    for (int k = 0; k < 256; ++k) {
        volatile double product = k * step;
        CHECK(same_bits(shifted[k], product + -3.7));
    }
}

static void test_edge_table_special_bins_and_constant_columns() {
    for (double edge : edges_of(2.5, 2.5, 256)) CHECK(same_bits(edge, 2.5));
    CHECK(same_bits(edges_of(2.5, 2.5, 1)[0], 2.5));
    CHECK(std::isnan(edges_of(0.0, 1.0, 1)[0]));  // 0 * infinite step

    // bins 0 writes nothing, even with columns present.
    const double lo[2] = {0.0, 1.0}, hi[2] = {1.0, 2.0};
    double sentinel = -9.0;
    nuvaro::fill_edge_table(lo, hi, 2, 0, &sentinel);
    CHECK(sentinel == -9.0);

    // Several columns land in their own rows.
    const double mins[3] = {0.0, 5.0, -1.0}, maxs[3] = {255.0, 5.0, 1.0};
    std::vector<double> table(3 * 256);
    nuvaro::fill_edge_table(mins, maxs, 3, 256, table.data());
    CHECK(table[255] == 255.0);
    CHECK(table[256] == 5.0 && table[511] == 5.0);
    CHECK(table[512] == -1.0);
}

struct ValueCase {
    double lo, hi;
    float x;
    uint8_t code;
};

static void test_codes_of_documented_values_in_every_variant() {
    const ValueCase cases[] = {
        {0.0, 255.0, 254.9f, 254}, {0.0, 255.0, 255.0f, 255}, {0.0, 255.0, 300.0f, 255},
        {0.0, 255.0, -0.5f, 0},    {0.0, 255.0, -5.0f, 0},    {0.0, 255.0, 0.0f, 0},
        {0.0, 255.0, 1.0f, 1},     {0.0, 255.0, 0.999f, 0},   {0.0, 4.375, 4.375f, 254},  // q = 254.99999999999997
        {3.0, 3.0, 3.0f, 0},       {3.0, 3.0, 100.0f, 0},     {3.0, 3.0, -100.0f, 0},     // constant column
        {0.0, 255.0, 1e12f, 255},  {0.0, 255.0, -1e30f, 0},   {0.0, 255.0, 3e38f, 255},
    };
    // One row holding every case as its own column, long enough to run through
    // the vector body and the tail of each variant.
    std::vector<float> row;
    ColumnCoding coding;
    std::vector<uint8_t> expected;
    for (int repeat = 0; repeat < 3; ++repeat) {
        for (const ValueCase& c : cases) {
            const std::vector<double> edges = edges_of(c.lo, c.hi, 256);
            row.push_back(c.x);
            coding.lo.push_back(edges[0]);
            coding.step.push_back(edges[1] - edges[0]);
            expected.push_back(c.code);
        }
    }
    for (EncoderVariant v : supported_variants()) {
        const std::vector<uint8_t> codes = encode_with(v, row, coding);
        for (size_t j = 0; j < row.size(); ++j) {
            if (codes[j] != expected[j]) {
                std::printf("  %s: value %.9g in column %zu encodes as %d, want %d\n",
                            nuvaro::encoder_variant_name(v), double(row[j]), j, codes[j], expected[j]);
            }
            CHECK(codes[j] == expected[j]);
        }
    }
}

static void test_zero_step_and_nan_quotients_give_zero() {
    // Steps of either zero sign, a NaN step and an infinite lower edge (q NaN
    // or infinite) side by side with ordinary columns, in every variant.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<float> row;
    ColumnCoding coding;
    std::vector<uint8_t> expected;
    const struct {
        double lo, step;
        float x;
        uint8_t code;
    } cases[] = {
        {0.0, 0.0, 5.0f, 0}, {0.0, -0.0, 5.0f, 0}, {0.0, -0.0, -5.0f, 0}, {5.0, 0.0, 5.0f, 0},
        {0.0, nan, 5.0f, 0}, {inf, 1.0, 5.0f, 0},  {-inf, 1.0, 5.0f, 255}, {0.0, 1e-300, 1.0f, 255},
        {0.0, -1.0, -3.5f, 3}, {0.0, -1.0, 3.5f, 0}, {0.0, 1.0, 7.0f, 7},
    };
    for (int repeat = 0; repeat < 3; ++repeat) {
        for (const auto& c : cases) {
            row.push_back(c.x);
            coding.lo.push_back(c.lo);
            coding.step.push_back(c.step);
            expected.push_back(c.code);
        }
    }
    for (EncoderVariant v : supported_variants()) {
        const std::vector<uint8_t> codes = encode_with(v, row, coding);
        for (size_t j = 0; j < row.size(); ++j) {
            if (codes[j] != expected[j]) {
                std::printf("  %s: column %zu encodes as %d, want %d\n", nuvaro::encoder_variant_name(v), j,
                            codes[j], expected[j]);
            }
            CHECK(codes[j] == expected[j]);
        }
    }
}

// Random matrices whose values sit on, just beside and far from the edges,
// for many widths so that every vector body and tail length is exercised.
static void test_simd_variants_match_scalar_definition() {
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int64_t n_cols : {1, 3, 4, 7, 8, 15, 16, 17, 31, 33, 64, 100, 384}) {
        const int64_t n_rows = 97;
        std::vector<double> mins(n_cols), maxs(n_cols);
        for (int64_t j = 0; j < n_cols; ++j) {
            const double scale = std::pow(10.0, 6.0 * uniform(rng));
            mins[j] = uniform(rng) * scale;
            maxs[j] = (j % 11 == 5) ? mins[j] : mins[j] + std::fabs(uniform(rng)) * scale;
        }
        std::vector<double> table(n_cols * 256);
        nuvaro::fill_edge_table(mins.data(), maxs.data(), n_cols, 256, table.data());
        const ColumnCoding coding = coding_of(table, n_cols, 256);

        std::vector<float> data(n_rows * n_cols);
        for (int64_t i = 0; i < n_rows; ++i) {
            for (int64_t j = 0; j < n_cols; ++j) {
                const double* edges = &table[j * 256];
                const int64_t k = static_cast<int64_t>(rng() % 256);
                float x;
                switch (rng() % 5) {
                    case 0:  // on an edge, as float32
                        x = static_cast<float>(edges[k]);
                        break;
                    case 1:  // one float32 step beside an edge
                        x = std::nextafter(static_cast<float>(edges[k]), (rng() & 1) ? 1e30f : -1e30f);
                        break;
                    case 2:  // outside the column's range
                        x = static_cast<float>(mins[j] + (maxs[j] - mins[j] + 1.0) * 3.0 * uniform(rng));
                        break;
                    default:  // anywhere in the range
                        x = static_cast<float>(mins[j] + (maxs[j] - mins[j]) * (0.5 + 0.5 * uniform(rng)));
                }
                data[i * n_cols + j] = x;
            }
        }

        std::vector<uint8_t> reference(n_rows * n_cols);
        for (int64_t i = 0; i < n_rows; ++i) {
            for (int64_t j = 0; j < n_cols; ++j) {
                reference[i * n_cols + j] = nuvaro::quantize_value(data[i * n_cols + j], coding.lo[j], coding.step[j]);
            }
        }
        for (EncoderVariant v : supported_variants()) {
            // A guard byte past the end catches a store beyond the last row.
            std::vector<uint8_t> codes(n_rows * n_cols + 1, 0xAB);
            nuvaro::encode_rows(data.data(), n_rows, n_cols, coding.lo.data(), coding.step.data(), codes.data(),
                                nuvaro::encoder_variant_function(v));
            int64_t mismatches = 0;
            for (int64_t e = 0; e < n_rows * n_cols; ++e) mismatches += codes[e] != reference[e];
            if (mismatches != 0) {
                std::printf("  %s, %lld columns: %lld codes differ from the scalar definition\n",
                            nuvaro::encoder_variant_name(v), static_cast<long long>(n_cols),
                            static_cast<long long>(mismatches));
            }
            CHECK(mismatches == 0);
            CHECK(codes.back() == 0xAB);
        }
    }
}

static void test_empty_shapes_write_nothing() {
    const double lo = 0.0, step = 1.0;
    const float value = 3.0f;
    uint8_t code = 99;
    nuvaro::encode_rows(&value, 0, 1, &lo, &step, &code);
    nuvaro::encode_rows(&value, 1, 0, &lo, &step, &code);
    CHECK(code == 99);
}

int main() {
    test_edges_of_unit_range_are_integers();
    test_step_is_range_times_rounded_reciprocal();
    test_edge_table_special_bins_and_constant_columns();
    test_codes_of_documented_values_in_every_variant();
    test_zero_step_and_nan_quotients_give_zero();
    test_simd_variants_match_scalar_definition();
    test_empty_shapes_write_nothing();
    std::printf("quantize: variants tested:");
    for (EncoderVariant v : supported_variants()) std::printf(" %s", nuvaro::encoder_variant_name(v));
    std::printf("\n");
    return nuvaro_test::summary("quantize");
}
