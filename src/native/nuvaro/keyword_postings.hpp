// The native state of the keyword index: word tokens of a batch of texts interned to
// dense ids, every document's set of term ids (document-major rows) and every term's
// ascending document positions (term-major rows, the form the term-presence kernel
// reads), with the changes the index makes to them: build, append, replace, remove.
//
// Every change builds new rows beside the old ones and hands them back, so a caller
// can compute a whole change, then swap it in with nothing left to fail; a search
// that still holds the old postings (through a shared_ptr) keeps reading them.
// Header only, no Python.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stop_check.hpp"

namespace nuvaro {

// ---------------------------------------------------------------------------
// Tokens
// ---------------------------------------------------------------------------

// Byte strings to dense ids 0, 1, ... in order of first insertion. Open addressing
// with linear probing over a power-of-two slot array; each slot keeps the upper half of
// its token's hash beside the id, so a probe reads the token's bytes (one arena) only
// on a likely match.
class TokenTable {
public:
    int32_t size() const noexcept { return static_cast<int32_t>(offsets_.size()) - 1; }

    std::string_view token(int32_t id) const noexcept {
        return std::string_view(bytes_.data() + offsets_[id], static_cast<size_t>(offsets_[id + 1] - offsets_[id]));
    }

    // The id of `token`, which gets the next id when it is new.
    int32_t intern(std::string_view token) {
        if ((static_cast<size_t>(size()) + 1) * 2 > slots_.size()) grow();
        const uint64_t hash = hash_bytes(token);
        const uint32_t tag = static_cast<uint32_t>(hash >> 32);
        const size_t mask = slots_.size() - 1;
        size_t slot = static_cast<size_t>(hash) & mask;
        for (;; slot = (slot + 1) & mask) {
            const Slot& probe = slots_[slot];
            if (probe.id < 0) break;
            if (probe.tag == tag && token == this->token(probe.id)) return probe.id;
        }
        if (size() == std::numeric_limits<int32_t>::max()) throw std::length_error("too many distinct tokens");
        const int32_t id = size();
        bytes_.append(token.data(), token.size());
        offsets_.push_back(static_cast<int64_t>(bytes_.size()));
        slots_[slot] = Slot{tag, id};
        return id;
    }

private:
    struct Slot {
        uint32_t tag;
        int32_t id;  // -1: empty
    };

    // FNV-1a with a final mix: tokens are short, so a light hash beats a strong one.
    static uint64_t hash_bytes(std::string_view bytes) noexcept {
        uint64_t h = 1469598103934665603ULL;
        for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
        h ^= h >> 29;
        h *= 0xbf58476d1ce4e5b9ULL;
        return h ^ (h >> 32);
    }

    void grow() {
        std::vector<Slot> slots(std::max<size_t>(64, slots_.size() * 2), Slot{0, -1});
        const size_t mask = slots.size() - 1;
        for (int32_t id = 0; id < size(); ++id) {
            const uint64_t hash = hash_bytes(token(id));
            size_t slot = static_cast<size_t>(hash) & mask;
            while (slots[slot].id >= 0) slot = (slot + 1) & mask;
            slots[slot] = Slot{static_cast<uint32_t>(hash >> 32), id};
        }
        slots_ = std::move(slots);
    }

    std::vector<Slot> slots_;
    std::vector<int64_t> offsets_{0};
    std::string bytes_;
};

inline void append_utf8(std::string& out, uint32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// ASCII letters, digits and the underscore: the word characters below 128.
inline bool is_ascii_word(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Calls emit(token) for every maximal run of word characters of an ASCII text, each
// token lower-cased (A-Z only: the whole of lower-casing for ASCII).
template <class Emit>
void for_each_ascii_word(const char* text, int64_t length, std::string& scratch, Emit&& emit) {
    int64_t i = 0;
    while (i < length) {
        while (i < length && !is_ascii_word(static_cast<unsigned char>(text[i]))) ++i;
        if (i >= length) break;
        const int64_t start = i;
        bool upper = false;
        for (; i < length && is_ascii_word(static_cast<unsigned char>(text[i])); ++i)
            upper = upper || (text[i] >= 'A' && text[i] <= 'Z');
        const std::string_view token(text + start, static_cast<size_t>(i - start));
        if (!upper) {
            emit(token);
            continue;
        }
        scratch.assign(token.data(), token.size());
        for (char& c : scratch)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        emit(std::string_view(scratch));
    }
}

// Calls emit(token) for every maximal run of code points for which is_word holds, each
// token as UTF-8. `text` holds one code point per unit (1, 2 or 4 bytes wide).
template <class Unit, class IsWord, class Emit>
void for_each_word(const Unit* text, int64_t length, IsWord&& is_word, std::string& scratch, Emit&& emit) {
    int64_t i = 0;
    while (i < length) {
        while (i < length && !is_word(static_cast<uint32_t>(text[i]))) ++i;
        if (i >= length) break;
        scratch.clear();
        for (; i < length && is_word(static_cast<uint32_t>(text[i])); ++i)
            append_utf8(scratch, static_cast<uint32_t>(text[i]));
        emit(std::string_view(scratch));
    }
}

// The tokens of a batch of texts, interned in one table in order of first appearance
// (text by text, left to right), and each text's row of token ids: its distinct tokens
// in order of first occurrence, or every occurrence when repeats are kept (queries).
class TokenBatch {
public:
    explicit TokenBatch(bool keep_repeats = false) : keep_repeats_(keep_repeats) {}

    void add(std::string_view token) {
        const int32_t id = tokens_.intern(token);
        if (!keep_repeats_) {
            if (static_cast<size_t>(id) >= last_row_.size()) last_row_.resize(static_cast<size_t>(id) + 1, -1);
            if (last_row_[id] == rows()) return;
            last_row_[id] = rows();
        }
        row_tokens_.push_back(id);
    }

    void finish_row() { row_offsets_.push_back(static_cast<int64_t>(row_tokens_.size())); }

    int64_t rows() const noexcept { return static_cast<int64_t>(row_offsets_.size()) - 1; }
    const TokenTable& tokens() const noexcept { return tokens_; }
    const int32_t* row_begin(int64_t row) const noexcept { return row_tokens_.data() + row_offsets_[row]; }
    const int32_t* row_end(int64_t row) const noexcept { return row_tokens_.data() + row_offsets_[row + 1]; }

private:
    bool keep_repeats_;
    TokenTable tokens_;
    std::vector<int64_t> row_offsets_{0};
    std::vector<int32_t> row_tokens_;
    std::vector<int64_t> last_row_;
};

// ---------------------------------------------------------------------------
// Rows of term ids and of positions
// ---------------------------------------------------------------------------

// Document-major rows: the distinct term ids of document d are
// terms[offsets[d] .. offsets[d + 1]), in no meaningful order.
struct DocumentTerms {
    std::vector<int64_t> offsets{0};
    std::vector<int32_t> terms;

    int64_t size() const noexcept { return static_cast<int64_t>(offsets.size()) - 1; }
    const int32_t* begin(int64_t d) const noexcept { return terms.data() + offsets[d]; }
    const int32_t* end(int64_t d) const noexcept { return terms.data() + offsets[d + 1]; }
    void append_row(const int32_t* first, const int32_t* last) {
        terms.insert(terms.end(), first, last);
        offsets.push_back(static_cast<int64_t>(terms.size()));
    }

    // Room for `more` to be appended by `append` without allocating, so that a caller
    // can reserve before a change and append once nothing else can fail.
    void reserve_for(const DocumentTerms& more) {
        terms.reserve(terms.size() + more.terms.size());
        offsets.reserve(offsets.size() + more.offsets.size() - 1);
    }

    // Appends every row of `more`; never throws after reserve_for(more).
    void append(const DocumentTerms& more) noexcept {
        const int64_t base = static_cast<int64_t>(terms.size());
        terms.insert(terms.end(), more.terms.begin(), more.terms.end());
        for (size_t d = 1; d < more.offsets.size(); ++d) offsets.push_back(base + more.offsets[d]);
    }
};

// Term-major rows: the positions of the documents that hold term t are
// indices[indptr[t] .. indptr[t + 1]), ascending.
struct TermPostings {
    std::vector<int64_t> indptr{0};
    std::vector<int64_t> indices;

    int64_t terms() const noexcept { return static_cast<int64_t>(indptr.size()) - 1; }
};

// Documents between two polls of a stop check.
constexpr int64_t kRowsPerStopPoll = 16384;

// Each batch row's tokens turned into term ids (token_term[token], -1 for a token that
// has no term, a stop word): a document keeps each term once, in order of first
// occurrence, since two tokens may share a stem. `stop` (may be null) is polled between
// runs of rows; Stopped if it asked.
inline DocumentTerms document_terms(const TokenBatch& batch, const std::vector<int32_t>& token_term, int32_t n_terms,
                                    StopCheck* stop = nullptr) {
    DocumentTerms documents;
    documents.offsets.reserve(static_cast<size_t>(batch.rows()) + 1);
    std::vector<int64_t> last_row(static_cast<size_t>(n_terms), -1);
    const bool whole = for_each_block(batch.rows(), kRowsPerStopPoll, stop, [&](int64_t first, int64_t last) {
        for (int64_t row = first; row < last; ++row) {
            for (const int32_t* token = batch.row_begin(row); token != batch.row_end(row); ++token) {
                const int32_t term = token_term[*token];
                if (term < 0 || last_row[term] == row) continue;
                last_row[term] = row;
                documents.terms.push_back(term);
            }
            documents.offsets.push_back(static_cast<int64_t>(documents.terms.size()));
        }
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
    for (int32_t term : documents.terms) ++counts[term];
    TermPostings postings;
    postings.indptr = prefix_sums(counts);
    postings.indices.resize(static_cast<size_t>(postings.indptr.back()));
    std::vector<int64_t> cursor(postings.indptr.begin(), postings.indptr.end() - 1);
    const bool whole = for_each_block(documents.size(), kRowsPerStopPoll, stop, [&](int64_t first, int64_t last) {
        for (int64_t d = first; d < last; ++d)
            for (const int32_t* term = documents.begin(d); term != documents.end(d); ++term)
                postings.indices[cursor[*term]++] = first_position + d;
    });
    if (!whole) throw Stopped{};
    return postings;
}

}  // namespace detail

// A whole index built from its documents (positions 0 ..); `stop` as for document_terms.
inline TermPostings build_postings(const DocumentTerms& documents, int32_t n_terms, StopCheck* stop = nullptr) {
    return detail::invert(documents, 0, n_terms, stop);
}

// `old` (documents 0 .. n_docs - 1) with `added` appended at positions n_docs, ...;
// n_terms may exceed the old count (new terms). New positions follow all old ones, so
// each row stays ascending.
inline TermPostings append_postings(const TermPostings& old, const DocumentTerms& added, int64_t n_docs,
                                    int32_t n_terms, StopCheck* stop = nullptr) {
    const TermPostings tail = detail::invert(added, n_docs, n_terms, stop);
    TermPostings postings;
    postings.indptr.assign(static_cast<size_t>(n_terms) + 1, 0);
    postings.indices.resize(old.indices.size() + tail.indices.size());
    int64_t filled = 0;
    for (int32_t t = 0; t < n_terms; ++t) {
        if (t < old.terms()) {
            const int64_t* first = old.indices.data() + old.indptr[t];
            const int64_t* last = old.indices.data() + old.indptr[t + 1];
            std::copy(first, last, postings.indices.data() + filled);
            filled += last - first;
        }
        const int64_t* first = tail.indices.data() + tail.indptr[t];
        const int64_t* last = tail.indices.data() + tail.indptr[t + 1];
        std::copy(first, last, postings.indices.data() + filled);
        filled += last - first;
        postings.indptr[t + 1] = filled;
    }
    return postings;
}

// The result of replacing or removing documents: both forms, to be swapped in together.
struct IndexRows {
    TermPostings postings;
    DocumentTerms documents;
};

// Gives documents new term sets in place: positions[i] takes row i of `replacements`;
// a position named twice takes its last row. Rows keep ascending positions; n_terms
// may exceed the old count. Only the rows of terms that a replaced document had or
// gains are rebuilt; every other row, and every document row between replaced ones,
// is copied as a block.
inline IndexRows replace_documents(const TermPostings& old, const DocumentTerms& documents,
                                   const std::vector<int64_t>& positions, const DocumentTerms& replacements,
                                   int32_t n_terms) {
    const int64_t n_docs = documents.size();
    std::vector<int64_t> row_of(static_cast<size_t>(n_docs), -1);
    for (size_t i = 0; i < positions.size(); ++i) row_of[positions[i]] = static_cast<int64_t>(i);
    std::vector<int64_t> changed_positions;  // ascending
    for (int64_t d = 0; d < n_docs; ++d)
        if (row_of[d] >= 0) changed_positions.push_back(d);

    IndexRows result;
    DocumentTerms& rows = result.documents;
    rows.offsets.resize(static_cast<size_t>(n_docs) + 1);
    int64_t total = static_cast<int64_t>(documents.terms.size());
    for (int64_t d : changed_positions)
        total += (replacements.end(row_of[d]) - replacements.begin(row_of[d])) - (documents.end(d) - documents.begin(d));
    rows.terms.resize(static_cast<size_t>(total));
    int64_t copied_to = 0, filled = 0;
    auto copy_unchanged = [&](int64_t stop) {  // document rows [copied_to, stop) as one block
        const int64_t shift = filled - documents.offsets[copied_to];
        std::copy(documents.begin(copied_to), documents.begin(stop), rows.terms.data() + filled);
        for (int64_t d = copied_to; d < stop; ++d) rows.offsets[d + 1] = documents.offsets[d + 1] + shift;
        filled += documents.offsets[stop] - documents.offsets[copied_to];
    };
    for (int64_t d : changed_positions) {
        copy_unchanged(d);
        const int32_t* first = replacements.begin(row_of[d]);
        const int32_t* last = replacements.end(row_of[d]);
        std::copy(first, last, rows.terms.data() + filled);
        filled += last - first;
        rows.offsets[d + 1] = filled;
        copied_to = d + 1;
    }
    copy_unchanged(n_docs);

    // The terms whose rows change, and the replaced documents' new rows by term.
    std::vector<uint8_t> touched(static_cast<size_t>(n_terms), 0);
    DocumentTerms changed;
    for (int64_t d : changed_positions) {
        for (const int32_t* t = documents.begin(d); t != documents.end(d); ++t) touched[*t] = 1;
        for (const int32_t* t = replacements.begin(row_of[d]); t != replacements.end(row_of[d]); ++t) touched[*t] = 1;
        changed.append_row(replacements.begin(row_of[d]), replacements.end(row_of[d]));
    }
    TermPostings added = detail::invert(changed, 0, n_terms);
    for (int64_t& index : added.indices) index = changed_positions[index];

    auto old_begin = [&](int32_t t) { return t < old.terms() ? old.indptr[t] : old.indptr.back(); };
    auto old_end = [&](int32_t t) { return t < old.terms() ? old.indptr[t + 1] : old.indptr.back(); };
    std::vector<int64_t> counts(static_cast<size_t>(n_terms), 0);
    for (int32_t t = 0; t < n_terms; ++t) {
        counts[t] = old_end(t) - old_begin(t);
        if (!touched[t]) continue;
        for (int64_t p = old_begin(t); p < old_end(t); ++p) counts[t] -= row_of[old.indices[p]] >= 0;
        counts[t] += added.indptr[t + 1] - added.indptr[t];
    }
    result.postings.indptr = detail::prefix_sums(counts);
    result.postings.indices.resize(static_cast<size_t>(result.postings.indptr.back()));
    int64_t* out = result.postings.indices.data();
    for (int32_t t = 0; t < n_terms;) {
        if (!touched[t]) {  // a run of untouched rows is one block of the old indices
            int32_t stop = t;
            while (stop < n_terms && !touched[stop]) ++stop;
            out = std::copy(old.indices.data() + old_begin(t), old.indices.data() + old_end(stop - 1), out);
            t = stop;
            continue;
        }
        // Merge the old positions that stay with the new ones, both ascending.
        const int64_t* kept = old.indices.data() + old_begin(t);
        const int64_t* kept_end = old.indices.data() + old_end(t);
        const int64_t* fresh = added.indices.data() + added.indptr[t];
        const int64_t* fresh_end = added.indices.data() + added.indptr[t + 1];
        while (kept != kept_end || fresh != fresh_end) {
            if (kept != kept_end && row_of[*kept] >= 0) {
                ++kept;
            } else if (fresh == fresh_end || (kept != kept_end && *kept < *fresh)) {
                *out++ = *kept++;
            } else {
                *out++ = *fresh++;
            }
        }
        ++t;
    }
    return result;
}

// Drops the documents whose `keep` flag is 0 and numbers the survivors 0, 1, ... in
// their old order; every term keeps its row, emptied when all its documents go.
inline IndexRows remove_documents(const TermPostings& old, const DocumentTerms& documents,
                                  const std::vector<uint8_t>& keep) {
    const int64_t n_docs = documents.size();
    std::vector<int32_t> new_position(static_cast<size_t>(n_docs), -1);
    IndexRows result;
    DocumentTerms& rows = result.documents;
    int32_t next = 0;
    int64_t kept_terms = 0;
    for (int64_t d = 0; d < n_docs; ++d) {
        if (!keep[d]) continue;
        new_position[d] = next++;
        kept_terms += documents.end(d) - documents.begin(d);
    }
    rows.offsets.reserve(static_cast<size_t>(next) + 1);
    rows.terms.reserve(static_cast<size_t>(kept_terms));
    for (int64_t d = 0; d < n_docs; ++d)
        if (keep[d]) rows.append_row(documents.begin(d), documents.end(d));

    // Every posting of a removed document goes, so the new rows hold kept_terms entries.
    result.postings.indptr.assign(old.indptr.size(), 0);
    result.postings.indices.resize(static_cast<size_t>(kept_terms));
    int64_t* out = result.postings.indices.data();
    for (int64_t t = 0; t < old.terms(); ++t) {
        for (int64_t p = old.indptr[t]; p < old.indptr[t + 1]; ++p) {
            const int32_t moved = new_position[old.indices[p]];
            if (moved >= 0) *out++ = moved;
        }
        result.postings.indptr[t + 1] = out - result.postings.indices.data();
    }
    return result;
}

// Every document's term set read back from the postings (ascending term ids).
inline DocumentTerms documents_from_postings(const TermPostings& postings, int64_t n_docs) {
    std::vector<int64_t> counts(static_cast<size_t>(n_docs), 0);
    for (int64_t position : postings.indices) ++counts[position];
    DocumentTerms documents;
    documents.offsets = detail::prefix_sums(counts);
    documents.terms.resize(static_cast<size_t>(documents.offsets.back()));
    std::vector<int64_t> cursor(documents.offsets.begin(), documents.offsets.end() - 1);
    for (int64_t t = 0; t < postings.terms(); ++t)
        for (int64_t p = postings.indptr[t]; p < postings.indptr[t + 1]; ++p)
            documents.terms[cursor[postings.indices[p]]++] = static_cast<int32_t>(t);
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
        for (const int32_t* term = documents.begin(d); term != documents.end(d); ++term) {
            if (term != documents.begin(d)) out.append(", ");
            out.append(std::to_string(*term));
        }
        out.push_back(']');
        if (out.size() >= (1 << 20) && !flush()) return errno ? errno : EIO;
    }
    out.append("]}");
    if (!flush()) return errno ? errno : EIO;
    if (std::fclose(file.release()) != 0) return errno ? errno : EIO;
    return 0;
}

}  // namespace nuvaro
