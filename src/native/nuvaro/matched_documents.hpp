// How many documents each query's terms reach: the size of the union of its terms'
// postings. A text index scores exactly these documents above zero, so the count tells
// a cascade how far down the text ranking the documents its vector side may pick lie.
//
// A posting source offers `for_each(term, visit)`, calling visit(slot) for each slot
// that holds the term; slots lie in [0, slots). A slot visited twice for one query
// (two terms of the query in one document, or a term repeated) counts once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "nuvaro/stop_check.hpp"

namespace nuvaro {

// Compressed postings: term t holds the slots indices[indptr[t] .. indptr[t + 1]), or
// indices[indptr[t] .. ends[t]) given `ends` (each term's range apart: a caller copies
// and checks only the ranges its queries use).
template <typename Index>
struct CompressedPostings {
    const int64_t* indptr;
    int64_t terms;
    const Index* indices;
    const int64_t* ends = nullptr;

    template <class Visit>
    void for_each(int64_t term, Visit&& visit) const noexcept {
        if (term < 0 || term >= terms) return;
        const int64_t end = ends ? ends[term] : indptr[term + 1];
        for (int64_t i = indptr[term]; i < end; ++i) visit(static_cast<int64_t>(indices[i]));
    }
};

// Weighted compressed postings: as CompressedPostings, with `weights[i]` the score the
// term adds to the document of `indices[i]` (a BM25 model's precomputed term scores).
template <typename Index, typename Weight>
struct WeightedPostings {
    const int64_t* indptr;
    int64_t terms;
    const Index* indices;
    const Weight* weights;
    const int64_t* ends = nullptr;

    template <class Visit>
    void for_each(int64_t term, Visit&& visit) const noexcept {
        if (term < 0 || term >= terms) return;
        const int64_t end = ends ? ends[term] : indptr[term + 1];
        for (int64_t i = indptr[term]; i < end; ++i)
            visit(static_cast<int64_t>(indices[i]), static_cast<double>(weights[i]));
    }
};

// heads[q] = how many slots score at least `fraction` of the best slot's score for the
// query terms[offsets[q] .. offsets[q + 1]), a slot's score being the sum of the weights
// its postings carry for those terms (a repeated term adds again, as a scorer that sums
// per query token does). Only positive scores count; a query that reaches nothing has
// head 0. With `fraction` at 0 or below this is the count of slots scored above zero.
// Memory: a score and a stamp per slot and the list of slots one query reached.
template <class Source>
void count_score_heads(const Source& source, const int64_t* terms, const int64_t* offsets, int64_t queries,
                       int64_t slots, double fraction, int64_t* heads, StopCheck* check = nullptr) {
    const size_t size = static_cast<size_t>(std::max<int64_t>(slots, 0));
    std::vector<uint32_t> stamp(size, 0);
    std::vector<double> score(size, 0.0);
    std::vector<int64_t> reached;
    uint32_t mark = 0;
    for (int64_t q = 0; q < queries; ++q) {
        if (check && check->poll()) throw Stopped{};
        if (++mark == 0) {
            std::fill(stamp.begin(), stamp.end(), 0);
            mark = 1;
        }
        reached.clear();
        for (int64_t t = offsets[q]; t < offsets[q + 1]; ++t) {
            source.for_each(terms[t], [&](int64_t slot, double weight) {
                if (slot < 0 || slot >= slots) return;
                const size_t s = static_cast<size_t>(slot);
                if (stamp[s] != mark) {
                    stamp[s] = mark;
                    score[s] = 0.0;
                    reached.push_back(slot);
                }
                score[s] += weight;
            });
        }
        double best = 0.0;
        for (const int64_t slot : reached) best = std::max(best, score[static_cast<size_t>(slot)]);
        int64_t head = 0;
        if (best > 0.0) {
            const double floor = fraction * best;
            for (const int64_t slot : reached) {
                const double value = score[static_cast<size_t>(slot)];
                if (value > 0.0 && value >= floor) ++head;
            }
        }
        heads[q] = head;
    }
}

// counts[q] = the distinct slots reached by terms[offsets[q] .. offsets[q + 1]), for q in
// [0, queries). One stamp per slot (4 bytes each) serves every query: no clearing between
// queries. `check` (may be null) is polled between queries; Stopped if it asked.
template <class Source>
void count_matched_documents(const Source& source, const int64_t* terms, const int64_t* offsets, int64_t queries,
                             int64_t slots, int64_t* counts, StopCheck* check = nullptr) {
    std::vector<uint32_t> stamp(static_cast<size_t>(std::max<int64_t>(slots, 0)), 0);
    uint32_t mark = 0;
    for (int64_t q = 0; q < queries; ++q) {
        if (check && check->poll()) throw Stopped{};
        if (++mark == 0) {  // wrapped after 2^32 - 1 queries: start the stamps afresh
            std::fill(stamp.begin(), stamp.end(), 0);
            mark = 1;
        }
        int64_t count = 0;
        for (int64_t t = offsets[q]; t < offsets[q + 1]; ++t) {
            source.for_each(terms[t], [&](int64_t slot) {
                if (slot < 0 || slot >= slots || stamp[static_cast<size_t>(slot)] == mark) return;
                stamp[static_cast<size_t>(slot)] = mark;
                ++count;
            });
        }
        counts[q] = count;
    }
}

}  // namespace nuvaro
