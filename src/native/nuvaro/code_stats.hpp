// Spread of a matrix of 8-bit codes: the sum over columns of each column's population
// variance. Sums and sums of squares are exact 64-bit integers, so the one division per
// column is the only rounding; no float copy of the codes is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace nuvaro {

// Rows are `rows[0 .. n_rows)` of `codes` when `rows` is given, else the first n_rows
// rows. Exact while n_rows * 255^2 * n_rows fits in 64 bits (n_rows up to ~10^7).
inline double sum_of_column_variances(const uint8_t* codes, int64_t dim, const int64_t* rows,
                                      int64_t n_rows) {
    if (n_rows <= 0 || dim <= 0) return 0.0;
    std::vector<int64_t> sums(static_cast<size_t>(dim), 0), squares(static_cast<size_t>(dim), 0);
#pragma omp parallel if (n_rows * dim > (int64_t(1) << 20))
    {
        std::vector<int64_t> local_sums(static_cast<size_t>(dim), 0);
        std::vector<int64_t> local_squares(static_cast<size_t>(dim), 0);
#pragma omp for schedule(static) nowait
        for (int64_t i = 0; i < n_rows; ++i) {
            const uint8_t* row = codes + (rows ? rows[i] : i) * dim;
            for (int64_t j = 0; j < dim; ++j) {
                const int64_t v = row[j];
                local_sums[j] += v;
                local_squares[j] += v * v;
            }
        }
#pragma omp critical
        for (int64_t j = 0; j < dim; ++j) {
            sums[j] += local_sums[j];
            squares[j] += local_squares[j];
        }
    }
    const double count = static_cast<double>(n_rows);
    double total = 0.0;
    for (int64_t j = 0; j < dim; ++j) {
        // n * sum(x^2) - (sum x)^2 is the exact numerator of the population variance.
        const int64_t numerator = n_rows * squares[j] - sums[j] * sums[j];
        total += static_cast<double>(numerator) / (count * count);
    }
    return total;
}

}  // namespace nuvaro
