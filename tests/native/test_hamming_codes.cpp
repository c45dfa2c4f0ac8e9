// Checks the medians and the codes built from them against sorted columns and
// bit-by-bit references.
#include "nuvaro/hamming_codes.hpp"

#include "hamming_reference.hpp"

using namespace hamming_test;

namespace {

void test_medians_follow_numpy() {
    // Odd count with repeats and negatives: the middle value.
    CHECK(nuvaro::compute_medians(std::vector<float>{-3, -1, -2, -1, 5}.data(), 5, 1, false)[0] == -1.0f);
    // Even count: mean of the two middles.
    CHECK(nuvaro::compute_medians(std::vector<float>{4, 1, 2, 8}.data(), 4, 1, false)[0] == 3.0f);
    CHECK(nuvaro::compute_medians(std::vector<float>{-1.5f, -2.5f}.data(), 2, 1, false)[0] == -2.0f);
    // NumPy sums the two middles in float32 before halving: these columns
    // round differently from a float64 mean (expected bits from np.median).
    const struct {
        uint32_t a, b, expected;
    } rounding[] = {{3296711761u, 3296725615u, 3296720023u},
                    {1149254633u, 1149229011u, 1149244394u},
                    {1140857271u, 1140829409u, 1140846631u}};
    for (const auto& c : rounding) {
        const float a = from_bits(c.a), b = from_bits(c.b);
        const std::vector<float> column{a, b, a - 1.0f, b + 1.0f};
        CHECK(float_bits(nuvaro::compute_medians(column.data(), 4, 1, false)[0]) == c.expected);
    }
    // ... and so overflows as NumPy does.
    CHECK(std::isinf(nuvaro::compute_medians(std::vector<float>{3e38f, 2e38f, -1.0f, 3.3e38f}.data(), 4, 1, false)[0]));
    // No rows: NaN for every dimension.
    const auto empty = nuvaro::compute_medians(nullptr, 0, 3, false);
    CHECK(empty.size() == 3 && std::isnan(empty[0]) && std::isnan(empty[2]));

    // Many columns at once, serial and parallel, against sorting.
    Rng rng{11};
    for (int64_t rows : {1, 2, 7, 1000, 1001}) {
        for (int tied = 0; tied < 2; ++tied) {
            const int64_t dim = 37;
            const auto data = tied ? tied_matrix(rng, rows, dim) : spread_matrix(rng, rows, dim);
            const auto serial = nuvaro::compute_medians(data.data(), rows, dim, false);
            const auto parallel = nuvaro::compute_medians(data.data(), rows, dim, true);
            bool equal = true;
            for (int64_t j = 0; j < dim; ++j) {
                std::vector<float> column(static_cast<size_t>(rows));
                for (int64_t r = 0; r < rows; ++r) column[size_t(r)] = data[size_t(r * dim + j)];
                const float expected = sorted_median(column);
                equal = equal && float_bits(serial[size_t(j)]) == float_bits(expected) &&
                        float_bits(parallel[size_t(j)]) == float_bits(expected);
            }
            CHECK(equal);
        }
    }
}

void test_codes_are_bits_above_the_median() {
    Rng rng{3};
    for (int64_t dim : {1, 63, 64, 70, 130}) {
        const int64_t rows = 301;
        const auto data = tied_matrix(rng, rows, dim);
        nuvaro::HammingIndex index;
        index.fit(data.data(), rows, dim, true);
        const auto block = index.snapshot();
        CHECK(block->rows == rows && block->dim == dim && index.rows() == rows && index.dim() == dim);
        CHECK(*index.medians() == nuvaro::compute_medians(data.data(), rows, dim, false));
        // Strictly above: a value equal to its median gives 0, and unused high bits stay 0.
        CHECK(block_codes(*block) == reference_codes(data, rows, *index.medians()));
    }
}
}  // namespace

int main() {
    use_two_threads();
    test_medians_follow_numpy();
    test_codes_are_bits_above_the_median();
    return nuvaro_test::summary("hamming_codes");
}
