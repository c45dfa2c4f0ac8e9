// The keyword index's tokens: byte strings interned to dense ids (TokenTable), the
// word scanners over a text's own storage (ASCII lower-cased while scanned, or any
// width of code points with the caller's word test), and a batch of texts as rows of
// token ids (TokenBatch).
// Header only, no Python.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nuvaro {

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

}  // namespace nuvaro
