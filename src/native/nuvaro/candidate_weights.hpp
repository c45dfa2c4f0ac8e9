// Candidate restriction of a scored retrieval: a per-document weight mask
// built from a list of candidate positions, and the clean-up of retrieved rows
// that still hold documents whose weight is 0.
//
// A retriever that multiplies every document's score by its weight can still
// return a non-candidate (with score 0) when fewer than k candidates score
// above 0; `drop_non_candidates` blanks those slots and moves them behind the
// kept ones, keeping the retriever's order among the kept hits.
//
// Also the structure check of a loaded BM25 score matrix, which the retriever
// reads without bounds checks.
//
// Header only, no Python; only the structure check allocates (its message).
#pragma once

#include <cstdint>
#include <string>

namespace nuvaro {

// Sets mask[p] = 1 for every candidate position p with 0 <= p < n; other
// positions (negative, n or more) are ignored and repeats are harmless. The
// caller zeroes the mask first.
template <class Weight>
void mark_candidates(Weight* mask, int64_t n, const int64_t* positions, int64_t count) noexcept {
    for (int64_t i = 0; i < count; ++i) {
        const int64_t p = positions[i];
        if (p >= 0 && p < n) mask[p] = Weight(1);
    }
}

// Rows of `width` slots, row-major: ids[r * width + j] is a document position
// and scores[r * width + j] its score. A slot is dropped when its document's
// weight is 0, or when its position lies outside [0, n) (the mask cannot
// vouch for it). In each row holding a dropped slot, the kept slots move to
// the front in their order and every slot after them becomes (-1, 0.0); rows
// without one are not written. Returns whether any slot was dropped.
template <class Weight>
bool drop_non_candidates(int64_t* ids, double* scores, int64_t rows, int64_t width, const Weight* mask,
                         int64_t n) noexcept {
    bool any_dropped = false;
    for (int64_t r = 0; r < rows; ++r) {
        int64_t* row_ids = ids + r * width;
        double* row_scores = scores + r * width;
        auto kept = [&](int64_t j) {
            const int64_t p = row_ids[j];
            return p >= 0 && p < n && mask[p] != Weight(0);
        };
        int64_t first_dropped = 0;
        while (first_dropped < width && kept(first_dropped)) ++first_dropped;
        if (first_dropped == width) continue;
        any_dropped = true;
        int64_t write = first_dropped;
        for (int64_t j = first_dropped + 1; j < width; ++j) {
            if (!kept(j)) continue;
            row_ids[write] = row_ids[j];
            row_scores[write] = row_scores[j];
            ++write;
        }
        for (int64_t j = write; j < width; ++j) {
            row_ids[j] = -1;
            row_scores[j] = 0.0;
        }
    }
    return any_dropped;
}

// The same over rows of their own lengths laid one after another: row r is slots
// [starts[r], starts[r + 1]) (`starts` holds rows + 1 non-decreasing offsets).
template <class Weight>
bool drop_non_candidates_in_runs(int64_t* ids, double* scores, const int64_t* starts, int64_t rows,
                                 const Weight* mask, int64_t n) noexcept {
    bool any_dropped = false;
    for (int64_t r = 0; r < rows; ++r)
        any_dropped = drop_non_candidates(ids + starts[r], scores + starts[r], 1, starts[r + 1] - starts[r], mask, n) ||
                      any_dropped;
    return any_dropped;
}

// The score matrix of a BM25 model, one column per term: the documents of term t
// are indices[indptr[t] .. indptr[t + 1]). Sound when indptr holds at least one
// offset, starts at 0, never decreases and ends at `nnz` (the length of indices
// and of the scores), and every document lies in [0, n_docs). Returns what is
// wrong, naming the bm25s file that holds it, or an empty string.
inline std::string score_matrix_fault(const int64_t* indptr, int64_t indptr_size, const int64_t* indices,
                                      int64_t nnz, int64_t n_docs) {
    if (indptr_size < 1) return "indptr.csc.index.npy holds no offsets";
    if (indptr[0] != 0) return "indptr.csc.index.npy must start at 0";
    for (int64_t t = 0; t + 1 < indptr_size; ++t)
        if (indptr[t + 1] < indptr[t]) return "indptr.csc.index.npy decreases at term " + std::to_string(t);
    if (indptr[indptr_size - 1] != nnz)
        return "indptr.csc.index.npy ends at " + std::to_string(indptr[indptr_size - 1]) +
               " but indices.csc.index.npy holds " + std::to_string(nnz) + " entries";
    for (int64_t j = 0; j < nnz; ++j)
        if (indices[j] < 0 || indices[j] >= n_docs)
            return "indices.csc.index.npy holds document " + std::to_string(indices[j]) + " outside [0, " +
                   std::to_string(n_docs) + ")";
    return std::string();
}

}  // namespace nuvaro
