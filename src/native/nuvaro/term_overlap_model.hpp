// The term-overlap index's model: its vocabularies (the hashed term map and the
// open-addressing TermTable of the tokeniser's hot lookups), the text references a
// build reads in place, and the index state: main postings in both CSR forms and the
// pending edits beside them.
//
// Header only, no Python.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pending_slots.hpp"

namespace nuvaro::overlap {

using TermMap = std::unordered_map<std::string, int32_t>;

// A set of byte strings with dense ids (0, 1, ... in insertion order): open addressing
// over one key arena, for the hot lookups of tokenising (the chunk vocabularies, the
// stop words), where a node per key and a hash that walks every byte cost most.
class TermTable {
public:
    TermTable() = default;
    TermTable(std::initializer_list<std::string> keys) {
        for (const std::string& key : keys) insert(key.data(), key.size());
    }

    size_t size() const { return hashes_.size(); }
    bool empty() const { return hashes_.empty(); }

    // The id of the key, inserting it with the next id when absent: (id, inserted).
    std::pair<int32_t, bool> insert(const char* data, size_t length) {
        if (2 * (hashes_.size() + 1) > slots_.size()) grow();
        const uint64_t hash = hash_bytes(data, length);
        for (size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
            const uint64_t entry = slots_[slot];
            if (entry == 0) {
                // Every allocation before the first change, so a failure inserts nothing.
                if (hashes_.size() == hashes_.capacity()) hashes_.reserve(2 * hashes_.size() + 16);
                if (offsets_.size() == offsets_.capacity()) offsets_.reserve(2 * offsets_.size() + 16);
                arena_.insert(arena_.end(), data, data + length);
                offsets_.push_back(arena_.size());
                hashes_.push_back(hash);
                const int32_t id = static_cast<int32_t>(hashes_.size() - 1);
                slots_[slot] = pack(hash, id);
                return {id, true};
            }
            if (matches(entry, hash, data, length)) return {id_of(entry), false};
        }
    }

    // The id of the key, or -1.
    int32_t find(const char* data, size_t length) const {
        if (hashes_.empty()) return -1;
        const uint64_t hash = hash_bytes(data, length);
        for (size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
            const uint64_t entry = slots_[slot];
            if (entry == 0) return -1;
            if (matches(entry, hash, data, length)) return id_of(entry);
        }
    }

    std::string key(int32_t id) const {
        return std::string(arena_.data() + offsets_[static_cast<size_t>(id)],
                           offsets_[static_cast<size_t>(id) + 1] - offsets_[static_cast<size_t>(id)]);
    }

    void clear() noexcept {
        arena_.clear();
        offsets_.assign(1, 0);
        hashes_.clear();
        std::fill(slots_.begin(), slots_.end(), 0);
    }

private:
    static uint64_t hash_bytes(const char* p, size_t n) {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
        for (; n >= 8; p += 8, n -= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
            h ^= h >> 31;
        }
        uint64_t tail = 0;
        std::memcpy(&tail, p, n);
        h = (h ^ tail) * 0x94D049BB133111EBull;
        return h ^ (h >> 29);
    }

    // A slot holds the key's id + 1 (0: empty) and the high half of its hash, so that
    // a probe compares keys only on a likely match.
    static uint64_t pack(uint64_t hash, int32_t id) {
        return (hash & 0xFFFFFFFF00000000ull) | (static_cast<uint64_t>(id) + 1);
    }
    static int32_t id_of(uint64_t entry) { return static_cast<int32_t>((entry & 0xFFFFFFFFull) - 1); }

    bool matches(uint64_t entry, uint64_t hash, const char* data, size_t length) const {
        if ((entry ^ hash) >> 32) return false;
        const size_t id = static_cast<size_t>(id_of(entry));
        const size_t begin = offsets_[id];
        return offsets_[id + 1] - begin == length &&
               (length == 0 || std::memcmp(arena_.data() + begin, data, length) == 0);
    }

    void grow() {
        std::vector<uint64_t> slots(std::max<size_t>(16, slots_.size() * 2), 0);
        const size_t mask = slots.size() - 1;
        for (size_t id = 0; id < hashes_.size(); ++id) {
            size_t slot = hashes_[id] & mask;
            while (slots[slot] != 0) slot = (slot + 1) & mask;
            slots[slot] = pack(hashes_[id], static_cast<int32_t>(id));
        }
        slots_.swap(slots);
        mask_ = mask;
    }

    std::vector<char> arena_;
    std::vector<size_t> offsets_{0};
    std::vector<uint64_t> hashes_;
    std::vector<uint64_t> slots_;
    size_t mask_ = 0;
};

using StopWords = TermTable;

// Looks a finished token up in a term map, inserting it with the next id: (id, inserted).
inline std::pair<int32_t, bool> insert_term(TermMap& terms, const std::string& token) {
    const auto inserted = terms.try_emplace(token, static_cast<int32_t>(terms.size()));
    return {inserted.first->second, inserted.second};
}

inline std::pair<int32_t, bool> insert_term(TermTable& terms, const std::string& token) {
    return terms.insert(token.data(), token.size());
}

// U+0130 (capital I with dot above) lower-cases to "i" and ends its token.
constexpr uint32_t kDottedCapitalI = 304;
// The low line counts as a word character whatever the Unicode database says.
constexpr uint32_t kLowLine = 95;
// Batches smaller than this are tokenised on the calling thread.
constexpr int64_t kParallelBuildMinTexts = 2000;
constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

// A text's character storage: `kind` bytes per code point (1, 2 or 4), read in place.
struct TextRef {
    int kind;
    const void* data;
    int64_t length;
};

// ---------------------------------------------------------------------------
// Index state
// ---------------------------------------------------------------------------

// An allocator that leaves new elements uninitialised: a postings array's pages are
// touched only as a merge writes them, so a build's peak is not raised by zeroing the
// whole array first.
template <typename T>
struct NoInit : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = NoInit<U>;
    };
    NoInit() = default;
    template <typename U>
    NoInit(const NoInit<U>&) noexcept {}
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void*>(p)) U;
        else
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using PositionVector = std::vector<int32_t, NoInit<int32_t>>;

// Rows are numbered in one internal space: the main postings' rows 0 .. M - 1, then
// the rows appended since the last fold. These are the slots of pending_slots.hpp: a
// row's visible position is its internal number less the deleted rows before it, so a
// delete shifts later rows exactly as repacking the postings would, without touching
// them.
constexpr int32_t kMainRow = -1;  // the row's terms are in the main postings
constexpr int32_t kRemoved = -2;  // the row was deleted

// What changed since the main postings were last folded: rows added or replaced
// ("slots", each with its own term list and listed under each of its terms) and the
// main rows that no longer count. Small edits go here, so they cost what they change.
struct Delta {
    std::vector<int32_t> slot_row;       // internal row of each slot, in the order written
    std::vector<int64_t> slot_indptr{0};  // slot s holds slot_terms[slot_indptr[s] .. slot_indptr[s + 1])
    std::vector<int32_t> slot_terms;
    std::unordered_map<int32_t, std::vector<int32_t>> postings;  // term -> its slots, ascending
    // Per internal row, kMainRow, kRemoved or the slot that holds it; empty while
    // nothing is pending. A slot whose row names another slot was replaced.
    std::vector<int32_t> row_state;
    // 1 for each main row replaced or deleted: what a search tests for every main row it
    // reads, a quarter of row_state's bytes, so that it stays in a core's cache.
    std::vector<uint8_t> main_retired;
    DeadSlots removed;             // deleted internal rows
    int64_t appended = 0;          // rows past the main postings
    int64_t dead_main_rows = 0;    // main rows replaced or deleted
    int64_t dead_main_postings = 0;
    int64_t live_postings = 0;     // postings of the slots that still hold their row

    // Postings a search reads beside or skips in the main postings: what a fold clears.
    int64_t pending_postings() const { return static_cast<int64_t>(slot_terms.size()) + dead_main_postings; }

    bool pending() const { return !row_state.empty(); }
    int64_t slots() const { return static_cast<int64_t>(slot_row.size()); }
    int64_t slot_length(int64_t s) const {
        return slot_indptr[static_cast<size_t>(s) + 1] - slot_indptr[static_cast<size_t>(s)];
    }
    bool slot_live(int64_t s) const { return row_state[static_cast<size_t>(slot_row[static_cast<size_t>(s)])] == s; }
};

struct TermIndex {
    TermMap vocab;                     // term bytes -> dense term id
    std::vector<int64_t> term_indptr;  // main postings: n_terms + 1 offsets into term_indices
    PositionVector term_indices;       // positions, grouped by term, ascending within a term
    // Main rows: row d holds doc_indptr[d + 1] - doc_indptr[d] postings. The rows' own
    // term lists are not kept: the term postings are merged directly, and a copy of
    // every posting would double the index's memory.
    std::vector<int64_t> doc_indptr;
    Delta delta;
    StopWords stopwords;
    bool has_stopwords = false;
    int64_t n_docs = 0;  // visible rows
    bool is_trained = false;

    int64_t n_terms() const { return static_cast<int64_t>(vocab.size()); }
    int64_t main_rows() const { return doc_indptr.empty() ? 0 : static_cast<int64_t>(doc_indptr.size()) - 1; }
    int64_t main_terms() const { return term_indptr.empty() ? 0 : static_cast<int64_t>(term_indptr.size()) - 1; }
    int64_t internal_rows() const { return main_rows() + delta.appended; }
    int64_t main_length(int64_t row) const {
        return doc_indptr[static_cast<size_t>(row) + 1] - doc_indptr[static_cast<size_t>(row)];
    }
    int64_t nnz() const {
        return static_cast<int64_t>(term_indices.size()) - delta.dead_main_postings + delta.live_postings;
    }
    // The state of an internal row (kMainRow, kRemoved or its slot).
    int32_t row_state(int64_t row) const {
        return delta.pending() ? delta.row_state[static_cast<size_t>(row)] : kMainRow;
    }
    // The visible position of a row that is not deleted.
    int64_t visible(int64_t row) const { return delta.removed.position_of(row); }
    // The internal row at a visible position in [0, n_docs).
    int64_t internal_row(int64_t position) const { return delta.removed.slot_of(position); }
};

// Empties the index but keeps the reserved capacity of the main arrays; the stop
// words stay.
inline void reset(TermIndex& index) noexcept {
    index.vocab.clear();
    index.term_indptr.clear();
    index.term_indices.clear();
    index.doc_indptr.clear();
    index.delta = Delta{};
    index.n_docs = 0;
    index.is_trained = false;
}

// Bytes the index holds, counted by capacity so that the sum follows the resident
// memory: map nodes of libstdc++'s layout (link, key string, id, cached hash), the
// bucket array, key bytes held outside the string object, and the arrays. Pending
// edits count with the form they stand for: their per-term slot lists as term
// postings, their rows' offsets and term lists as document postings.
struct MemoryBytes {
    int64_t vocab_nodes, vocab_buckets, vocab_key_heap, term_indptr, term_indices, doc_indptr, doc_indices;
};

inline MemoryBytes memory_bytes(const TermIndex& index) {
    constexpr size_t kInlineKeyBytes = 15;  // the short-string buffer of std::string
    int64_t key_heap = 0;
    for (const auto& entry : index.vocab)
        if (entry.first.size() > kInlineKeyBytes) key_heap += static_cast<int64_t>(entry.first.capacity()) + 1;
    const Delta& delta = index.delta;
    int64_t slot_lists = 0;
    for (const auto& entry : delta.postings) slot_lists += static_cast<int64_t>(entry.second.capacity());
    const int64_t rows = static_cast<int64_t>(delta.row_state.capacity() + delta.slot_row.capacity() +
                                              delta.main_retired.capacity() / 4) +
                         delta.removed.held_bytes() / 4;
    return {56 * index.n_terms(),
            8 * static_cast<int64_t>(index.vocab.bucket_count()),
            key_heap,
            8 * static_cast<int64_t>(index.term_indptr.capacity()),
            4 * (static_cast<int64_t>(index.term_indices.capacity()) + slot_lists),
            8 * static_cast<int64_t>(index.doc_indptr.capacity() + std::max<size_t>(delta.slot_indptr.capacity(), 1) - 1) +
                4 * rows,
            4 * static_cast<int64_t>(delta.slot_terms.capacity())};
}

}  // namespace nuvaro::overlap
