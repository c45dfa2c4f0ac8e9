// Row work of a text-then-vector cascade: which text hits are passed on to the vector
// side, and how the rows of two vector searches (queries whose text matched something,
// and queries served by their vector alone) are put back into one block in query order.
#pragma once

#include <cstdint>
#include <vector>

namespace nuvaro {

// Copies each row of text hits, keeping only the hits whose score is positive (NaN is
// not) in their order and padding the rest of the row with -1 and 0.0. A hit of score 0
// matched no query term: passed on, it would restrict the vector side to arbitrary
// documents. `matched[r]` tells whether row r kept any hit. Returns the number of rows
// that kept none.
inline int64_t keep_positive_text_hits(const int64_t* ids, const double* scores, int64_t rows, int64_t width,
                                       int64_t* kept_ids, double* kept_scores, uint8_t* matched) noexcept {
    int64_t missed = 0;
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t* row_ids = ids + r * width;
        const double* row_scores = scores + r * width;
        int64_t* out_ids = kept_ids + r * width;
        double* out_scores = kept_scores + r * width;
        int64_t kept = 0;
        for (int64_t j = 0; j < width; ++j) {
            if (row_ids[j] < 0 || !(row_scores[j] > 0.0)) continue;
            out_ids[kept] = row_ids[j];
            out_scores[kept] = row_scores[j];
            ++kept;
        }
        for (int64_t j = kept; j < width; ++j) {
            out_ids[j] = -1;
            out_scores[j] = 0.0;
        }
        matched[r] = kept > 0 ? 1 : 0;
        if (kept == 0) ++missed;
    }
    return missed;
}

// The row numbers r (ascending) with `flags[r] == wanted`.
inline std::vector<int64_t> rows_where(const uint8_t* flags, int64_t rows, bool wanted) {
    std::vector<int64_t> picked;
    for (int64_t r = 0; r < rows; ++r)
        if ((flags[r] != 0) == wanted) picked.push_back(r);
    return picked;
}

// Writes row i of `part` (`part_rows` x `part_width`) into row `targets[i]` of `whole`
// (`whole_width` >= `part_width` columns), filling the columns past `part_width` with
// `fill`. Targets outside [0, whole_rows) are skipped.
template <typename T>
inline void place_rows(const T* part, int64_t part_rows, int64_t part_width, const int64_t* targets, T* whole,
                       int64_t whole_rows, int64_t whole_width, T fill) noexcept {
    for (int64_t i = 0; i < part_rows; ++i) {
        const int64_t r = targets[i];
        if (r < 0 || r >= whole_rows) continue;
        T* out = whole + r * whole_width;
        const T* in = part + i * part_width;
        int64_t j = 0;
        for (; j < part_width && j < whole_width; ++j) out[j] = in[j];
        for (; j < whole_width; ++j) out[j] = fill;
    }
}

}  // namespace nuvaro
