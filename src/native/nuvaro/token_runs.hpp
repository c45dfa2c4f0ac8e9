// The token ids of a corpus kept between edits: one run of term ids per
// document, all runs in one int32 array with int64 offsets, so that a million
// documents cost four bytes per token rather than a list object per document
// and a pointer per token.
//
// An edit builds the next corpus's runs from the kept ones (documents that stay)
// and freshly tokenised ones (new and changed texts, in their own numbering),
// then renumbers the terms so that only the terms still present keep an id, in
// the order of their first occurrence: the order a tokenizer walking the whole
// corpus would meet them.
//
// Header only, no Python.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nuvaro {

// Document d holds terms[offsets[d] .. offsets[d + 1]).
struct TokenRuns {
    std::vector<int32_t> terms;
    std::vector<int64_t> offsets{0};

    int64_t documents() const noexcept { return static_cast<int64_t>(offsets.size()) - 1; }
    int64_t length(int64_t d) const noexcept { return offsets[d + 1] - offsets[d]; }
    const int32_t* begin(int64_t d) const noexcept { return terms.data() + offsets[d]; }

    void append(const int32_t* run, int64_t count) {
        terms.insert(terms.end(), run, run + count);
        offsets.push_back(static_cast<int64_t>(terms.size()));
    }
};

// Where each document of an edited corpus comes from: source[p] >= 0 is the
// kept document source[p]; source[p] < 0 is the fresh document -1 - source[p].
inline int64_t fresh_source(int64_t fresh_document) noexcept { return -1 - fresh_document; }

// The runs of the edited corpus. Fresh term ids go through fresh_to_kept (one
// entry per fresh term id) into the kept numbering. Returns the first fault
// found in `source` or in the fresh ids (out of range), or "" with `out` filled.
inline std::string splice_runs(const TokenRuns& kept, const TokenRuns& fresh, const int32_t* fresh_to_kept,
                               int64_t fresh_terms, const int64_t* source, int64_t count, TokenRuns& out) {
    int64_t total = 0;
    for (int64_t p = 0; p < count; ++p) {
        const int64_t s = source[p];
        if (s >= 0 && s < kept.documents()) {
            total += kept.length(s);
        } else if (s < 0 && -1 - s < fresh.documents()) {
            total += fresh.length(-1 - s);
        } else {
            return "document " + std::to_string(p) + " names a source that does not exist";
        }
    }
    out.terms.clear();
    out.terms.reserve(static_cast<size_t>(total));
    out.offsets.assign(1, 0);
    out.offsets.reserve(static_cast<size_t>(count) + 1);
    for (int64_t p = 0; p < count; ++p) {
        const int64_t s = source[p];
        if (s >= 0) {
            out.append(kept.begin(s), kept.length(s));
            continue;
        }
        const int64_t d = -1 - s;
        const int32_t* run = fresh.begin(d);
        for (int64_t i = 0; i < fresh.length(d); ++i) {
            const int32_t term = run[i];
            if (term < 0 || term >= fresh_terms) return "a fresh token id lies outside the fresh vocabulary";
            out.terms.push_back(fresh_to_kept[term]);
        }
        out.offsets.push_back(static_cast<int64_t>(out.terms.size()));
    }
    return "";
}

// The distinct term ids of `runs` in the order of their first occurrence
// (document by document, each run in order). Every id must lie in [0, terms);
// returns false, with `order` unspecified, when one does not.
inline bool first_occurrence_order(const TokenRuns& runs, int64_t terms, std::vector<int32_t>& order) {
    order.clear();
    std::vector<uint8_t> seen(static_cast<size_t>(terms), 0);
    for (const int32_t term : runs.terms) {
        if (term < 0 || term >= terms) return false;
        if (seen[term]) continue;
        seen[term] = 1;
        order.push_back(term);
    }
    return true;
}

// Rewrites every term id t as renumbered[t]; the caller gives an entry for every
// id the runs hold.
inline void renumber_terms(TokenRuns& runs, const std::vector<int32_t>& renumbered) noexcept {
    for (int32_t& term : runs.terms) term = renumbered[term];
}

}  // namespace nuvaro
