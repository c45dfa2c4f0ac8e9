// Tests of nuvaro/code_stats.hpp: the sum over columns of each column's population
// variance of 8-bit codes, against a plain two-pass reference in long double, for all
// rows and for a chosen list of rows, on the serial and the threaded path.
#include "nuvaro/code_stats.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "check.hpp"

static double reference(const std::vector<uint8_t>& codes, int64_t dim, const std::vector<int64_t>& rows) {
    long double total = 0.0L;
    for (int64_t j = 0; j < dim; ++j) {
        long double mean = 0.0L;
        for (int64_t r : rows) mean += codes[r * dim + j];
        mean /= static_cast<long double>(rows.size());
        long double spread = 0.0L;
        for (int64_t r : rows) {
            const long double d = codes[r * dim + j] - mean;
            spread += d * d;
        }
        total += spread / static_cast<long double>(rows.size());
    }
    return static_cast<double>(total);
}

static std::vector<int64_t> first_rows(int64_t n) {
    std::vector<int64_t> rows(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) rows[i] = i;
    return rows;
}

static bool close(double got, double want) { return std::fabs(got - want) <= 1e-9 * std::fmax(1.0, std::fabs(want)); }

static void check_against_reference(int64_t n_rows, int64_t dim, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> codes(static_cast<size_t>(n_rows * dim));
    for (uint8_t& c : codes) c = static_cast<uint8_t>(random() & 0xff);
    const double all = nuvaro::sum_of_column_variances(codes.data(), dim, nullptr, n_rows);
    const double want_all = reference(codes, dim, first_rows(n_rows));
    CHECK_MSG(close(all, want_all), "%lld x %lld: %.17g, reference %.17g", static_cast<long long>(n_rows),
              static_cast<long long>(dim), all, want_all);

    // Every third row, last first, one row twice: only the listed rows count, as often
    // as listed.
    std::vector<int64_t> chosen;
    for (int64_t i = n_rows - 1; i >= 0; i -= 3) chosen.push_back(i);
    chosen.push_back(0);
    const double some = nuvaro::sum_of_column_variances(codes.data(), dim, chosen.data(),
                                                        static_cast<int64_t>(chosen.size()));
    const double want_some = reference(codes, dim, chosen);
    CHECK_MSG(close(some, want_some), "%lld x %lld, listed rows: %.17g, reference %.17g",
              static_cast<long long>(n_rows), static_cast<long long>(dim), some, want_some);
}

static void check_exact_cases() {
    // Nothing to measure: no rows or no columns.
    const uint8_t one = 7;
    CHECK(nuvaro::sum_of_column_variances(&one, 1, nullptr, 0) == 0.0);
    CHECK(nuvaro::sum_of_column_variances(&one, 0, nullptr, 1) == 0.0);
    // One row and constant columns have no spread.
    CHECK(nuvaro::sum_of_column_variances(&one, 1, nullptr, 1) == 0.0);
    const std::vector<uint8_t> constant(64 * 5, 200);
    CHECK(nuvaro::sum_of_column_variances(constant.data(), 5, nullptr, 64) == 0.0);
    // Half 0 and half 255 in one column: variance 127.5^2 exactly; beside a constant column.
    std::vector<uint8_t> halves;
    for (int i = 0; i < 10; ++i) {
        halves.push_back(i < 5 ? 0 : 255);
        halves.push_back(3);
    }
    CHECK(nuvaro::sum_of_column_variances(halves.data(), 2, nullptr, 10) == 127.5 * 127.5);
}

int main() {
    check_exact_cases();
    check_against_reference(1, 3, 1);
    check_against_reference(17, 5, 2);
    check_against_reference(1000, 33, 3);
    // Past 2^20 codes the sums run in an OpenMP team.
    check_against_reference(40000, 37, 4);
    return nuvaro_test::summary("test_code_stats");
}
