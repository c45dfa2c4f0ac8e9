// The keyword index's rows: every document's set of term ids (document-major rows,
// packed as varints), every term's ascending document positions (term-major rows, the
// form the term-presence kernel reads), the builds of one from the other, and the
// checks and writers of the saved forms.
// Header only, no Python.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keyword_tokens.hpp"
#include "stop_check.hpp"

namespace nuvaro {

// Document-major rows: the distinct term ids of document d, in the order they were
// given (the order a saved ids.json lists them in), each as an LEB128 varint in
// bytes[offsets[d] .. offsets[d + 1]). Term ids are numbered by first appearance, so
// the frequent terms that make up most of a corpus's rows have small ids: a row takes
// a third to a half of its int32 form, and these rows are held for every document.
struct DocumentTerms {
    std::vector<int64_t> offsets{0};
    std::vector<uint8_t> bytes;

    int64_t size() const noexcept { return static_cast<int64_t>(offsets.size()) - 1; }

    // The number of terms in row d: one varint ends at each byte below 0x80.
    int64_t count(int64_t d) const noexcept {
        int64_t n = 0;
        for (int64_t b = offsets[d]; b < offsets[d + 1]; ++b) n += bytes[static_cast<size_t>(b)] < 0x80;
        return n;
    }

    // visit(term) for row d's terms, in row order.
    template <class Visit>
    void for_each(int64_t d, Visit&& visit) const {
        const uint8_t* in = bytes.data() + offsets[d];
        const uint8_t* const end = bytes.data() + offsets[d + 1];
        while (in != end) {
            uint32_t value = 0;
            for (int shift = 0;; shift += 7) {
                const uint8_t byte = *in++;
                value |= static_cast<uint32_t>(byte & 0x7F) << shift;
                if (byte < 0x80) break;
            }
            visit(static_cast<int32_t>(value));
        }
    }

    std::vector<int32_t> row(int64_t d) const {
        std::vector<int32_t> terms;
        for_each(d, [&](int32_t term) { terms.push_back(term); });
        return terms;
    }

    void append_row(const int32_t* first, const int32_t* last) {
        uint8_t buffer[5];
        for (; first != last; ++first) bytes.insert(bytes.end(), buffer, put(buffer, *first));
        offsets.push_back(static_cast<int64_t>(bytes.size()));
    }
    // Row d of `from`, copied as it is packed.
    void append_row_of(const DocumentTerms& from, int64_t d) {
        bytes.insert(bytes.end(), from.bytes.begin() + from.offsets[d], from.bytes.begin() + from.offsets[d + 1]);
        offsets.push_back(static_cast<int64_t>(bytes.size()));
    }

    // Writes `term` as a varint at `out` (at most 5 bytes); returns the end.
    static uint8_t* put(uint8_t* out, int32_t term) noexcept {
        uint32_t value = static_cast<uint32_t>(term);
        for (; value >= 0x80; value >>= 7) *out++ = static_cast<uint8_t>(value | 0x80);
        *out++ = static_cast<uint8_t>(value);
        return out;
    }
    static int64_t packed_size(int32_t term) noexcept {
        int64_t n = 1;
        for (uint32_t value = static_cast<uint32_t>(term); value >= 0x80; value >>= 7) ++n;
        return n;
    }
};

// Term-major rows: the positions of the documents that hold term t are
// indices[indptr[t] .. indptr[t + 1]), ascending. Positions are held in 32 bits (an
// index counts at most INT32_MAX documents), half the memory of the int64 form that
// is saved and handed to the kernel.
struct TermPostings {
    std::vector<int64_t> indptr{0};
    std::vector<int32_t> indices;

    int64_t terms() const noexcept { return static_cast<int64_t>(indptr.size()) - 1; }
};

// Documents between two polls of a stop check.
constexpr int64_t kRowsPerStopPoll = 16384;

// Each batch row's tokens turned into term ids (token_term[token], -1 for a token that
// has no term, a stop word): a document keeps each term once, in order of first
// occurrence, since two tokens may share a stem. `stop` (may be null) is polled between
// runs of rows; Stopped if it asked.
//
// Two passes, the first sizing each row, so the bytes are allocated once at their exact
// size: a vector grown by doubling would leave its outgrown buffers behind on the heap,
// which at a million documents costs more resident memory than the rows themselves save.
inline DocumentTerms document_terms(const TokenBatch& batch, const std::vector<int32_t>& token_term, int32_t n_terms,
                                    StopCheck* stop = nullptr) {
    DocumentTerms documents;
    const int64_t rows = batch.rows();
    documents.offsets.resize(static_cast<size_t>(rows) + 1, 0);
    // Stamped with the row in the first pass and with rows + row in the second.
    std::vector<int64_t> last_row(static_cast<size_t>(n_terms), -1);
    auto each_term = [&](int64_t row, int64_t stamp, auto&& visit) {
        for (const int32_t* token = batch.row_begin(row); token != batch.row_end(row); ++token) {
            const int32_t term = token_term[*token];
            if (term < 0 || last_row[term] == stamp) continue;
            last_row[term] = stamp;
            visit(term);
        }
    };
    bool whole = for_each_block(rows, kRowsPerStopPoll, stop, [&](int64_t first, int64_t last) {
        for (int64_t row = first; row < last; ++row) {
            int64_t size = 0;
            each_term(row, row, [&](int32_t term) { size += DocumentTerms::packed_size(term); });
            documents.offsets[static_cast<size_t>(row) + 1] = documents.offsets[static_cast<size_t>(row)] + size;
        }
    });
    if (!whole) throw Stopped{};
    documents.bytes.resize(static_cast<size_t>(documents.offsets.back()));
    uint8_t* out = documents.bytes.data();
    whole = for_each_block(rows, kRowsPerStopPoll, stop, [&](int64_t first, int64_t last) {
        for (int64_t row = first; row < last; ++row)
            each_term(row, rows + row, [&](int32_t term) { out = DocumentTerms::put(out, term); });
    });
    if (!whole) throw Stopped{};
    return documents;
}

namespace detail {

// indptr from per-term counts.
inline std::vector<int64_t> prefix_sums(const std::vector<int64_t>& counts) {
    std::vector<int64_t> indptr(counts.size() + 1, 0);
    for (size_t t = 0; t < counts.size(); ++t) indptr[t + 1] = indptr[t] + counts[t];
    return indptr;
}

// Term-major rows of `documents`, whose row d is position first_position + d, for terms
// 0 .. n_terms - 1. Walking the documents in order leaves every row ascending.
inline TermPostings invert(const DocumentTerms& documents, int64_t first_position, int32_t n_terms,
                           StopCheck* stop = nullptr) {
    std::vector<int64_t> counts(static_cast<size_t>(n_terms), 0);
    for (int64_t d = 0; d < documents.size(); ++d) documents.for_each(d, [&](int32_t term) { ++counts[term]; });
    TermPostings postings;
    postings.indptr = prefix_sums(counts);
    postings.indices.resize(static_cast<size_t>(postings.indptr.back()));
    std::vector<int64_t> cursor(postings.indptr.begin(), postings.indptr.end() - 1);
    const bool whole = for_each_block(documents.size(), kRowsPerStopPoll, stop, [&](int64_t first, int64_t last) {
        for (int64_t d = first; d < last; ++d) {
            const int32_t position = static_cast<int32_t>(first_position + d);
            documents.for_each(d, [&](int32_t term) { postings.indices[cursor[term]++] = position; });
        }
    });
    if (!whole) throw Stopped{};
    return postings;
}

}  // namespace detail

// A whole index built from its documents (positions 0 ..); `stop` as for document_terms.
inline TermPostings build_postings(const DocumentTerms& documents, int32_t n_terms, StopCheck* stop = nullptr) {
    return detail::invert(documents, 0, n_terms, stop);
}

// The int64 form of the positions, as saved and as the kernel reads them.
inline void widen_positions(const TermPostings& postings, int64_t* out) noexcept {
    std::copy(postings.indices.begin(), postings.indices.end(), out);
}

// Postings read from outside, checked with postings_fault first, in the held form.
inline TermPostings postings_from_saved(std::vector<int64_t> indptr, const std::vector<int64_t>& indices) {
    TermPostings postings;
    postings.indptr = std::move(indptr);
    postings.indices.assign(indices.begin(), indices.end());
    return postings;
}

// A whole set of documents in both forms, to be swapped in together.
struct IndexRows {
    TermPostings postings;
    DocumentTerms documents;
};

// Every document's term set read back from the postings (ascending term ids).
inline DocumentTerms documents_from_postings(const TermPostings& postings, int64_t n_docs) {
    std::vector<int64_t> sizes(static_cast<size_t>(n_docs), 0);  // bytes of each row
    for (int64_t t = 0; t < postings.terms(); ++t) {
        const int64_t size = DocumentTerms::packed_size(static_cast<int32_t>(t));
        for (int64_t p = postings.indptr[t]; p < postings.indptr[t + 1]; ++p) sizes[postings.indices[p]] += size;
    }
    DocumentTerms documents;
    documents.offsets = detail::prefix_sums(sizes);
    documents.bytes.resize(static_cast<size_t>(documents.offsets.back()));
    std::vector<int64_t>& cursor = sizes;  // reused: each row's next byte
    std::copy(documents.offsets.begin(), documents.offsets.end() - 1, cursor.begin());
    for (int64_t t = 0; t < postings.terms(); ++t) {
        for (int64_t p = postings.indptr[t]; p < postings.indptr[t + 1]; ++p) {
            int64_t& at = cursor[postings.indices[p]];
            at = DocumentTerms::put(documents.bytes.data() + at, static_cast<int32_t>(t)) - documents.bytes.data();
        }
    }
    return documents;
}

// ---------------------------------------------------------------------------
// Checks of saved rows
// ---------------------------------------------------------------------------

// Why postings read from outside cannot serve as an index of n_docs documents and
// n_terms terms, or an empty string when they can: indptr has n_terms + 1 entries,
// starts at 0, never decreases and ends at len(indices); every row holds positions in
// [0, n_docs), strictly ascending (so no document twice).
inline std::string postings_fault(const int64_t* indptr, int64_t indptr_size, const int64_t* indices,
                                  int64_t indices_size, int64_t n_docs, int64_t n_terms) {
    if (indptr_size != n_terms + 1)
        return "indptr.npy holds " + std::to_string(indptr_size) + " offsets, expected n_terms + 1 = " +
               std::to_string(n_terms + 1);
    if (indptr[0] != 0) return "indptr.npy must start at 0";
    for (int64_t t = 0; t < n_terms; ++t)
        if (indptr[t + 1] < indptr[t]) return "indptr.npy decreases at term " + std::to_string(t);
    if (indptr[n_terms] != indices_size)
        return "indptr.npy ends at " + std::to_string(indptr[n_terms]) + " but indices.npy holds " +
               std::to_string(indices_size) + " positions";
    for (int64_t t = 0; t < n_terms; ++t) {
        for (int64_t p = indptr[t]; p < indptr[t + 1]; ++p) {
            if (indices[p] < 0 || indices[p] >= n_docs)
                return "indices.npy holds position " + std::to_string(indices[p]) + " outside [0, " +
                       std::to_string(n_docs) + ")";
            if (p > indptr[t] && indices[p] <= indices[p - 1])
                return "the positions of term " + std::to_string(t) + " are not strictly ascending";
        }
    }
    return std::string();
}

// Writes {"ids": <ids_json>, "doc_terms": [[3, 1], [], [2]]} to `path` in the standard
// JSON writer's spacing, streaming the rows so that a large index needs no text of the
// whole file in memory. Returns 0, or the errno of the failure.
inline int write_ids_json(const std::string& path, std::string_view ids_json, const DocumentTerms& documents) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) return errno;
    std::string out = "{\"ids\": ";
    out.append(ids_json);
    out.append(", \"doc_terms\": [");
    auto flush = [&] {
        const bool written = std::fwrite(out.data(), 1, out.size(), file.get()) == out.size();
        out.clear();
        return written;
    };
    for (int64_t d = 0; d < documents.size(); ++d) {
        if (d > 0) out.append(", ");
        out.push_back('[');
        bool first = true;
        documents.for_each(d, [&](int32_t term) {
            if (!first) out.append(", ");
            first = false;
            out.append(std::to_string(term));
        });
        out.push_back(']');
        if (out.size() >= (1 << 20) && !flush()) return errno ? errno : EIO;
    }
    out.append("]}");
    if (!flush()) return errno ? errno : EIO;
    if (std::fclose(file.release()) != 0) return errno ? errno : EIO;
    return 0;
}

}  // namespace nuvaro
