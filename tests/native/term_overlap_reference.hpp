// Helpers shared by the tests of the term-overlap headers: a character class, texts
// in each storage width, and builds, appends and postings read back by term text.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "check.hpp"
#include "nuvaro/term_overlap.hpp"

namespace term_overlap_test {

using namespace nuvaro::overlap;

// ASCII letters, digits and '_' are word characters, plus a few others the tests use;
// upper-case ASCII, capital sigma and capital E acute lower-case.
struct TestChars {
    bool is_word(uint32_t c) const {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == kLowLine) return true;
        return c == 0x130 || c == 0x3A3 || c == 0x3C3 || c == 0xDF || c == 0xE9 || c == 0xC9;
    }
    uint32_t lower(uint32_t c) const {
        if (c >= 'A' && c <= 'Z') return c + 32;
        if (c == 0x3A3) return 0x3C3;
        if (c == 0xC9) return 0xE9;
        return c;
    }
};

// Classifies like TestChars but runs out of memory at the `fail_at`-th code point.
struct FailingChars : TestChars {
    mutable std::atomic<int64_t>* seen;
    int64_t fail_at;
    uint32_t lower(uint32_t c) const {
        if (seen->fetch_add(1) == fail_at) throw std::bad_alloc();
        return TestChars::lower(c);
    }
};

// One text kept in the storage width its code points need (or a wider one).
struct Text {
    std::vector<uint8_t> u8;
    std::vector<uint16_t> u16;
    std::vector<uint32_t> u32;
    int kind;

    Text(const std::vector<uint32_t>& cps, int min_kind = 1) {
        uint32_t top = 0;
        for (uint32_t c : cps) top = std::max(top, c);
        kind = std::max(min_kind, top < 256 ? 1 : top < 65536 ? 2 : 4);
        for (uint32_t c : cps) {
            u8.push_back(static_cast<uint8_t>(c));
            u16.push_back(static_cast<uint16_t>(c));
            u32.push_back(c);
        }
    }
    TextRef ref() const {
        const void* data = kind == 1 ? static_cast<const void*>(u8.data())
                           : kind == 2 ? static_cast<const void*>(u16.data())
                                       : static_cast<const void*>(u32.data());
        return {kind, data, static_cast<int64_t>(u32.size())};
    }
};

inline std::vector<uint32_t> ascii(const std::string& s) { return std::vector<uint32_t>(s.begin(), s.end()); }

// The terms of one text, as byte strings in reported order.
inline std::vector<std::string> terms_of(const Text& text, const StopWords& stop = {}) {
    TermMap terms;
    ScanBuffers out;
    scan_text_terms(text.ref(), 0, terms, out, stop, !stop.empty(), TestChars{});
    std::vector<std::string> names(terms.size());
    for (const auto& e : terms) names[static_cast<size_t>(e.second)] = e.first;
    std::vector<std::string> reported;
    for (int32_t id : out.terms) reported.push_back(names[static_cast<size_t>(id)]);
    CHECK(out.marks.size() == terms.size());
    return reported;
}

using Strings = std::vector<std::string>;

// A tokenised batch of ASCII texts; `texts` keeps the storage the refs point into.
inline TokenisedBatch tokenise(const std::vector<std::string>& docs, int chunks, const TermIndex& index) {
    std::vector<Text> texts;
    for (const auto& d : docs) texts.emplace_back(ascii(d));
    std::vector<TextRef> refs;
    for (const auto& t : texts) refs.push_back(t.ref());
    TokenisedBatch batch;
    CHECK(tokenise_batch(refs.data(), static_cast<int64_t>(refs.size()), chunks, index.stopwords, index.has_stopwords,
                         TestChars{}, batch));
    return batch;
}

// A whole index built from ASCII texts.
inline TermIndex build(const std::vector<std::string>& docs, int chunks) {
    TermIndex index;
    TokenisedBatch batch = tokenise(docs, chunks, index);
    TermMap fresh;
    nuvaro::StopProbe probe(nullptr, 0);
    const TermRemap remap = remap_terms(fresh, batch, probe);
    merge_postings(index, {&batch, &remap}, true, &fresh);
    index.is_trained = true;
    return index;
}

// Appends texts as pending rows, or merged in with everything pending.
inline void append(TermIndex& index, const std::vector<std::string>& docs, bool merge) {
    TokenisedBatch batch = tokenise(docs, 1, index);
    nuvaro::StopProbe probe(nullptr, 0);
    const TermRemap remap = remap_terms(index.vocab, batch, probe);
    if (merge)
        merge_postings(index, {&batch, &remap}, false, nullptr);
    else
        append_pending(index, batch, remap);
}

// The postings of every term, by term text, as a save would write them (pending edits merged).
inline std::map<std::string, std::vector<int32_t>> postings_by_term(const TermIndex& index) {
    std::vector<int64_t> indptr(static_cast<size_t>(index.n_terms()) + 1);
    merged_indptr(index, indptr.data());
    std::vector<int32_t> indices(static_cast<size_t>(indptr.back()));
    merged_indices(index, indptr.data(), indices.data());
    std::map<std::string, std::vector<int32_t>> all;
    for (const auto& e : index.vocab)
        all[e.first] = std::vector<int32_t>(indices.begin() + indptr[e.second], indices.begin() + indptr[e.second + 1]);
    return all;
}

inline std::vector<int32_t> postings(const TermIndex& index, const std::string& term) {
    return postings_by_term(index)[term];
}

// The same postings from documents given as term lists: position p holds docs[p].
inline std::map<std::string, std::vector<int32_t>> expected_postings(const TermIndex& index,
                                                                     const std::vector<Strings>& docs) {
    std::map<std::string, std::vector<int32_t>> all;
    for (const auto& e : index.vocab) all[e.first];
    for (size_t p = 0; p < docs.size(); ++p)
        for (const std::string& term : std::set<std::string>(docs[p].begin(), docs[p].end()))
            all[term].push_back(static_cast<int32_t>(p));
    return all;
}

inline void check_invariants(const TermIndex& index) {
    CHECK(!index.delta.pending());
    CHECK(static_cast<int64_t>(index.term_indptr.size()) == index.n_terms() + 1);
    CHECK(static_cast<int64_t>(index.doc_indptr.size()) == index.n_docs + 1);
    CHECK(index.doc_indptr.back() == static_cast<int64_t>(index.term_indices.size()));
    std::vector<int64_t> lengths(static_cast<size_t>(index.n_docs), 0);
    for (const int32_t p : index.term_indices) ++lengths[static_cast<size_t>(p)];
    for (int64_t d = 0; d < index.n_docs; ++d) CHECK(index.main_length(d) == lengths[static_cast<size_t>(d)]);
}

}  // namespace term_overlap_test
