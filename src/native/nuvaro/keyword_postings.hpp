// The native state of the keyword index: word tokens of a batch of texts interned to
// dense ids, every document's set of term ids (document-major rows, packed as varints) and every term's
// ascending document positions (term-major rows, the form the term-presence kernel
// reads), and the edits pending beside them: append, replace, remove, and the fold that
// gives the rows a rebuild would give.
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

#include "pending_slots.hpp"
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
// Edits pending beside the main postings
// ---------------------------------------------------------------------------

// The changes made since the main rows were last rebuilt, kept so that an edit costs
// what the edit touches rather than a rewrite of every posting.
//
// Documents are numbered by slots: the main rows hold slots 0 .. main_slots - 1, an
// added document takes the next slot, an updated one keeps its slot and a deleted
// one leaves its slot dead. Slots stay in position order, so a document's position
// is its slot less the dead slots before it, and ordering by slot orders by
// position. A slot whose main row no longer holds (updated or deleted) is skipped
// in the main postings; the pending rows (one per added or updated slot, any term
// order) are inverted into unordered per-term slot lists, which is all a count
// needs.
//
// Every edit reserves what it will need first and then changes the state with
// nothing left to fail, so a failed edit leaves the edits as they were. merged()
// gives the rows that a rebuild from scratch of the same documents would give.
class PendingEdits {
public:
    static constexpr int64_t kMainRow = -1;
    static constexpr int64_t kDead = -2;

    // No pending edits over `main_slots` main documents.
    void reset(int64_t main_slots) noexcept {
        PendingEdits fresh;
        fresh.main_slots_ = main_slots;
        fresh.slots_ = main_slots;
        *this = std::move(fresh);
    }

    bool empty() const noexcept { return slots_ == main_slots_ && row_of_slot_.empty(); }
    int64_t slots() const noexcept { return slots_; }
    int64_t main_slots() const noexcept { return main_slots_; }
    int64_t documents() const noexcept { return slots_ - dead_.count(); }
    bool has_dead() const noexcept { return !dead_.empty(); }
    const DeadSlots& dead() const noexcept { return dead_; }

    // Postings a search reads beside or skips in the main rows: what grows until a merge.
    int64_t pending_postings() const noexcept { return static_cast<int64_t>(row_terms_.size()) + skipped_main_postings_; }

    // kMainRow, kDead or the index of the slot's pending row.
    int64_t row_of(int64_t slot) const noexcept {
        return row_of_slot_.empty() ? kMainRow : row_of_slot_[static_cast<size_t>(slot)];
    }
    bool is_live(int64_t slot) const noexcept { return slot >= 0 && slot < slots_ && row_of(slot) != kDead; }

    int64_t position_of(int64_t slot) const noexcept { return dead_.position_of(slot); }
    int64_t slot_of(int64_t position) const noexcept { return dead_.slot_of(position); }

    void append(const DocumentTerms& added, int32_t n_terms) { append(added, n_terms, [] {}); }
    void replace(const std::vector<int64_t>& slots, const DocumentTerms& rows, const DocumentTerms& main,
                 int32_t n_terms) {
        replace(slots, rows, main, n_terms, [] {});
    }
    void remove(std::vector<int64_t> slots, const DocumentTerms& main) { remove(std::move(slots), main, [] {}); }

    // Marks, in a mask over slots, the slots of the given positions; positions outside
    // [0, documents()) are ignored.
    void mark_positions(const int64_t* positions, int64_t count, uint8_t* slot_mask) const noexcept {
        const int64_t n = documents();
        for (int64_t i = 0; i < count; ++i)
            if (positions[i] >= 0 && positions[i] < n) slot_mask[static_cast<size_t>(slot_of(positions[i]))] = 1;
    }

    // Reading for a search: main rows skip the slots whose flag is set (null: none).
    const uint8_t* main_skip() const noexcept { return main_skip_.empty() ? nullptr : main_skip_.data(); }
    const std::vector<std::vector<int64_t>>& term_slots() const noexcept { return term_slots_; }

    // Each edit takes `between`, which runs once the edit has made its room and before
    // it changes anything: a caller's own changes go there, and when they throw, the
    // edit is not made.

    // Appends the rows of `added` as new documents, slots slots() ...
    template <class Between>
    void append(const DocumentTerms& added, int32_t n_terms, Between&& between) {
        const int64_t n = added.size();
        std::vector<int64_t> ends;  // of each row in `terms`
        std::vector<int32_t> terms;
        ends.reserve(static_cast<size_t>(n));
        for (int64_t d = 0; d < n; ++d) {
            added.for_each(d, [&](int32_t term) { terms.push_back(term); });
            ends.push_back(static_cast<int64_t>(terms.size()));
        }
        ensure_row_index(n);
        reserve_rows(terms.size(), static_cast<size_t>(n));
        reserve_terms(terms.data(), terms.data() + terms.size(), n_terms);
        between();
        for (int64_t d = 0; d < n; ++d) {
            const int32_t* first = terms.data() + (d == 0 ? 0 : ends[static_cast<size_t>(d) - 1]);
            row_of_slot_.push_back(put_row(slots_ + d, first, terms.data() + ends[static_cast<size_t>(d)]));
        }
        slots_ += n;
    }

    // Gives live documents new term sets: slots[i] takes row i of `rows`; a slot named
    // twice keeps its last row. `main` holds the main rows' term sets.
    template <class Between>
    void replace(const std::vector<int64_t>& slots, const DocumentTerms& rows, const DocumentTerms& main,
                 int32_t n_terms, Between&& between) {
        std::vector<std::pair<int64_t, int64_t>> order;  // (slot, i), the last i per slot
        order.reserve(slots.size());
        for (size_t i = 0; i < slots.size(); ++i) order.emplace_back(slots[i], static_cast<int64_t>(i));
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::pair<int64_t, int64_t>> chosen;
        chosen.reserve(order.size());
        for (size_t j = 0; j < order.size(); ++j)
            if (j + 1 == order.size() || order[j + 1].first != order[j].first) chosen.push_back(order[j]);
        std::vector<int64_t> ends;  // of each chosen row in `new_terms`
        std::vector<int32_t> new_terms;
        ends.reserve(chosen.size());
        for (const auto& [slot, i] : chosen) {
            rows.for_each(i, [&](int32_t term) { new_terms.push_back(term); });
            ends.push_back(static_cast<int64_t>(new_terms.size()));
        }
        ensure_row_index(0);
        ensure_main_skip(chosen);
        reserve_rows(new_terms.size(), chosen.size());
        reserve_terms(new_terms.data(), new_terms.data() + new_terms.size(), n_terms);
        between();
        for (size_t j = 0; j < chosen.size(); ++j) {
            const int64_t slot = chosen[j].first;
            drop_current(slot, main);
            const int32_t* first = new_terms.data() + (j == 0 ? 0 : ends[j - 1]);
            row_of_slot_[static_cast<size_t>(slot)] = put_row(slot, first, new_terms.data() + ends[j]);
        }
    }

    // Deletes live documents (each slot once); later documents move up one position
    // for each.
    template <class Between>
    void remove(std::vector<int64_t> slots, const DocumentTerms& main, Between&& between) {
        std::sort(slots.begin(), slots.end());
        slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
        std::vector<std::pair<int64_t, int64_t>> named;
        named.reserve(slots.size());
        for (int64_t slot : slots) named.emplace_back(slot, 0);
        ensure_row_index(0);
        ensure_main_skip(named);
        DeadSlots dead = dead_.with(slots);
        between();
        for (int64_t slot : slots) {
            drop_current(slot, main);
            row_of_slot_[static_cast<size_t>(slot)] = kDead;
        }
        dead_.swap(dead);
    }

    // Every live document's term set in position order, each row as it was given,
    // with the postings a build of those documents makes. `stop` as for build_postings.
    IndexRows merged(const DocumentTerms& main, int32_t n_terms, StopCheck* stop = nullptr) const {
        IndexRows result;
        DocumentTerms& documents = result.documents;
        size_t total = 0;
        for (int64_t slot = 0; slot < slots_; ++slot) total += static_cast<size_t>(packed_row_size(slot, main));
        documents.offsets.reserve(static_cast<size_t>(documents_count()) + 1);
        documents.bytes.reserve(total);
        const bool whole = for_each_block(slots_, kRowsPerStopPoll, stop, [&](int64_t first, int64_t last) {
            for (int64_t slot = first; slot < last; ++slot) {
                const int64_t row = row_of(slot);
                if (row == kDead) continue;
                if (row == kMainRow)
                    documents.append_row_of(main, slot);
                else
                    documents.append_row(row_terms_.data() + row_offsets_[row], row_terms_.data() + row_offsets_[row + 1]);
            }
        });
        if (!whole) throw Stopped{};
        result.postings = build_postings(documents, n_terms, stop);
        return result;
    }

private:
    int64_t documents_count() const noexcept { return documents(); }

    // Bytes the slot's row takes in the packed form.
    int64_t packed_row_size(int64_t slot, const DocumentTerms& main) const noexcept {
        const int64_t row = row_of(slot);
        if (row == kDead) return 0;
        if (row == kMainRow) return main.offsets[slot + 1] - main.offsets[slot];
        int64_t size = 0;
        for (int64_t p = row_offsets_[row]; p < row_offsets_[row + 1]; ++p)
            size += DocumentTerms::packed_size(row_terms_[p]);
        return size;
    }

    // The per-slot row index exists from the first edit on; `more` slots are coming.
    void ensure_row_index(int64_t more) {
        if (row_of_slot_.empty()) {
            std::vector<int64_t> rows;
            rows.reserve(static_cast<size_t>(slots_ + more));
            rows.assign(static_cast<size_t>(slots_), kMainRow);
            row_of_slot_.swap(rows);
        } else {
            grow_to(row_of_slot_, row_of_slot_.size() + static_cast<size_t>(more));
        }
    }

    void ensure_main_skip(const std::vector<std::pair<int64_t, int64_t>>& slots) {
        if (!main_skip_.empty()) return;
        for (const auto& named : slots)
            if (named.first < main_slots_) {
                main_skip_.assign(static_cast<size_t>(main_slots_), 0);
                return;
            }
    }

    template <class T>
    static void grow_to(std::vector<T>& v, size_t size) {
        if (v.capacity() < size) v.reserve(std::max(size, v.capacity() * 2));
    }

    void reserve_rows(size_t terms, size_t rows) {
        grow_to(row_terms_, row_terms_.size() + terms);
        grow_to(row_offsets_, row_offsets_.size() + rows);
    }

    // Room in every per-term list for the given term ids (repeats counted).
    void reserve_terms(const int32_t* first, const int32_t* last, int32_t n_terms) {
        if (term_slots_.size() < static_cast<size_t>(n_terms)) {
            if (term_slots_.capacity() < static_cast<size_t>(n_terms))
                term_slots_.reserve(std::max<size_t>(static_cast<size_t>(n_terms), term_slots_.capacity() * 2));
            term_slots_.resize(static_cast<size_t>(n_terms));
        }
        std::vector<int32_t> sorted(first, last);
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i < sorted.size();) {
            size_t j = i;
            while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
            std::vector<int64_t>& list = term_slots_[static_cast<size_t>(sorted[i])];
            grow_to(list, list.size() + (j - i));
            i = j;
        }
    }

    // Takes the slot's current terms out of what searches read. Never throws.
    void drop_current(int64_t slot, const DocumentTerms& main) noexcept {
        const int64_t row = row_of_slot_[static_cast<size_t>(slot)];
        if (row >= 0) {
            for (int64_t p = row_offsets_[row]; p < row_offsets_[row + 1]; ++p) {
                std::vector<int64_t>& list = term_slots_[static_cast<size_t>(row_terms_[p])];
                auto found = std::find(list.begin(), list.end(), slot);
                if (found != list.end()) {  // order carries no meaning: swap out
                    *found = list.back();
                    list.pop_back();
                }
            }
        }
        if (slot < main_slots_ && !main_skip_[static_cast<size_t>(slot)]) {
            main_skip_[static_cast<size_t>(slot)] = 1;
            skipped_main_postings_ += main.count(slot);
        }
    }

    // Appends a pending row for `slot` into reserved room. Never throws.
    int64_t put_row(int64_t slot, const int32_t* first, const int32_t* last) noexcept {
        const int64_t row = static_cast<int64_t>(row_offsets_.size()) - 1;
        row_terms_.insert(row_terms_.end(), first, last);
        row_offsets_.push_back(static_cast<int64_t>(row_terms_.size()));
        for (const int32_t* t = first; t != last; ++t) term_slots_[static_cast<size_t>(*t)].push_back(slot);
        return row;
    }

    int64_t main_slots_ = 0;
    int64_t slots_ = 0;
    std::vector<int64_t> row_of_slot_;  // empty: every slot holds its main row
    std::vector<uint8_t> main_skip_;    // empty: no main row is skipped
    int64_t skipped_main_postings_ = 0;
    std::vector<int64_t> row_offsets_{0};
    std::vector<int32_t> row_terms_;
    std::vector<std::vector<int64_t>> term_slots_;
    DeadSlots dead_;
};

// The main postings and the pending edits as one posting source for the counting
// top-k kernel (count, for_each, rank, position): documents are slots.
struct PendingSource {
    const TermPostings& main;
    const PendingEdits& edits;

    int64_t count(int32_t term) const noexcept {
        int64_t n = 0;
        if (term < main.terms()) n += main.indptr[term + 1] - main.indptr[term];
        if (static_cast<size_t>(term) < edits.term_slots().size())
            n += static_cast<int64_t>(edits.term_slots()[static_cast<size_t>(term)].size());
        return n;
    }
    template <class Visit>
    void for_each(int32_t term, Visit&& visit) const noexcept {
        if (term < main.terms()) {
            const int32_t* first = main.indices.data() + main.indptr[term];
            const int32_t* last = main.indices.data() + main.indptr[term + 1];
            if (const uint8_t* skip = edits.main_skip()) {
                for (; first != last; ++first)
                    if (!skip[*first]) visit(*first);
            } else {
                for (; first != last; ++first) visit(*first);
            }
        }
        if (static_cast<size_t>(term) < edits.term_slots().size())
            for (int64_t slot : edits.term_slots()[static_cast<size_t>(term)]) visit(slot);
    }
    // Slots stay in position order and dead ones are never visited, so a slot is its own rank.
    int64_t rank(int64_t slot) const noexcept { return slot; }
    int64_t position(int64_t slot) const noexcept { return edits.has_dead() ? edits.position_of(slot) : slot; }
};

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
