// What the keyword index's native tests check its rows against: documents kept as
// plain sets of term ids, and the postings and packed rows those sets call for.
#pragma once

#include <set>
#include <vector>

#include "nuvaro/keyword_rows.hpp"

using Sets = std::vector<std::set<int32_t>>;

// What the postings must be for these documents: each term's positions, ascending.
inline std::vector<std::vector<int64_t>> expected_rows(const Sets& documents, int32_t n_terms) {
    std::vector<std::vector<int64_t>> rows(static_cast<size_t>(n_terms));
    for (size_t d = 0; d < documents.size(); ++d)
        for (int32_t t : documents[d]) rows[t].push_back(static_cast<int64_t>(d));
    return rows;
}

inline bool postings_match(const nuvaro::TermPostings& postings, const Sets& documents, int32_t n_terms) {
    const auto rows = expected_rows(documents, n_terms);
    if (postings.terms() != n_terms) return false;
    for (int32_t t = 0; t < n_terms; ++t) {
        const std::vector<int64_t> got(postings.indices.begin() + postings.indptr[t],
                                       postings.indices.begin() + postings.indptr[t + 1]);
        if (got != rows[t]) return false;
    }
    return true;
}

inline bool documents_match(const nuvaro::DocumentTerms& rows, const Sets& documents) {
    if (rows.size() != static_cast<int64_t>(documents.size())) return false;
    for (size_t d = 0; d < documents.size(); ++d) {
        const std::vector<int32_t> row = rows.row(static_cast<int64_t>(d));
        const std::set<int32_t> got(row.begin(), row.end());
        if (got != documents[d] || got.size() != row.size() || rows.count(static_cast<int64_t>(d)) != static_cast<int64_t>(row.size()))
            return false;
    }
    return true;
}

inline nuvaro::DocumentTerms rows_of(const Sets& documents) {
    nuvaro::DocumentTerms rows;
    for (const auto& terms : documents) {
        const std::vector<int32_t> row(terms.rbegin(), terms.rend());  // any order will do
        rows.append_row(row.data(), row.data() + row.size());
    }
    return rows;
}
