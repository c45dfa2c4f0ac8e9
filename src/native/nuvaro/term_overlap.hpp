// The term-overlap text index: a hashed vocabulary of lower-cased word tokens, the
// distinct terms of every document (document-major CSR) and the postings of every term
// (term-major CSR), a tokeniser that reads text storage in place, a build that
// tokenises contiguous chunks of a batch on an OpenMP team, and a search that scores a
// document by the number of distinct query terms it holds.
//
// Header only, no Python. What counts as a word character and how a code point is
// lower-cased is the caller's (a `Chars` type with `bool is_word(uint32_t)` and
// `uint32_t lower(uint32_t)`), so the interpreter's Unicode database stays in the
// binding. Every change builds what it needs first and swaps it in last: a failed
// allocation (std::bad_alloc) leaves the index as it was.
#pragma once

#include <omp.h>

#include "stop_check.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

struct TermIndex {
    TermMap vocab;                     // term bytes -> dense term id
    std::vector<int64_t> term_indptr;  // n_terms + 1 offsets into term_indices
    std::vector<int32_t> term_indices; // positions, grouped by term, ascending within a term
    std::vector<int64_t> doc_indptr;   // n_docs + 1 offsets into doc_indices
    std::vector<int32_t> doc_indices;  // term ids, grouped by position, each once per document
    StopWords stopwords;
    bool has_stopwords = false;
    int64_t n_docs = 0;
    bool is_trained = false;

    int64_t n_terms() const { return static_cast<int64_t>(vocab.size()); }
    int64_t nnz() const { return static_cast<int64_t>(term_indices.size()); }
};

// Empties the index but keeps the reserved capacity of every container; the stop
// words stay.
inline void reset(TermIndex& index) noexcept {
    index.vocab.clear();
    index.term_indptr.clear();
    index.term_indices.clear();
    index.doc_indptr.clear();
    index.doc_indices.clear();
    index.n_docs = 0;
    index.is_trained = false;
}

// Bytes the index holds, counted by capacity so that the sum follows the resident
// memory: map nodes of libstdc++'s layout (link, key string, id, cached hash), the
// bucket array, key bytes held outside the string object, and the four arrays.
struct MemoryBytes {
    int64_t vocab_nodes, vocab_buckets, vocab_key_heap, term_indptr, term_indices, doc_indptr, doc_indices;
};

inline MemoryBytes memory_bytes(const TermIndex& index) {
    constexpr size_t kInlineKeyBytes = 15;  // the short-string buffer of std::string
    int64_t key_heap = 0;
    for (const auto& entry : index.vocab)
        if (entry.first.size() > kInlineKeyBytes) key_heap += static_cast<int64_t>(entry.first.capacity()) + 1;
    return {56 * index.n_terms(),
            8 * static_cast<int64_t>(index.vocab.bucket_count()),
            key_heap,
            8 * static_cast<int64_t>(index.term_indptr.capacity()),
            4 * static_cast<int64_t>(index.term_indices.capacity()),
            8 * static_cast<int64_t>(index.doc_indptr.capacity()),
            4 * static_cast<int64_t>(index.doc_indices.capacity())};
}

// ---------------------------------------------------------------------------
// Tokeniser
// ---------------------------------------------------------------------------

// What one scanner writes: `marks` has one entry per id of its term map (the stamp
// of the last text that reported the id, or -1); every reported term appends its id
// to `terms` and the text's stamp to `stamps`. `token` is reused between tokens.
struct ScanBuffers {
    std::vector<int32_t> marks;
    std::vector<int32_t> terms;
    std::vector<int32_t> stamps;
    std::string token;
};

inline void append_utf8(std::string& token, uint32_t u) {
    if (u < 0x80) {
        token.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
        const char bytes[2] = {static_cast<char>(0xC0 | (u >> 6)), static_cast<char>(0x80 | (u & 0x3F))};
        token.append(bytes, 2);
    } else if (u < 0x10000) {
        const char bytes[3] = {static_cast<char>(0xE0 | (u >> 12)), static_cast<char>(0x80 | ((u >> 6) & 0x3F)),
                               static_cast<char>(0x80 | (u & 0x3F))};
        token.append(bytes, 3);
    } else {
        const char bytes[4] = {static_cast<char>(0xF0 | (u >> 18)), static_cast<char>(0x80 | ((u >> 12) & 0x3F)),
                               static_cast<char>(0x80 | ((u >> 6) & 0x3F)), static_cast<char>(0x80 | (u & 0x3F))};
        token.append(bytes, 4);
    }
}

// Finishes a token: stop words are dropped before they reach the map, a new term
// takes the next id, and a term already reported for this stamp is not reported again.
template <typename Terms>
void emit_token(int32_t stamp, Terms& terms, ScanBuffers& out, const StopWords& stopwords, bool use_stopwords) {
    std::string& token = out.token;
    if (use_stopwords && stopwords.find(token.data(), token.size()) >= 0) {
        token.clear();
        return;
    }
    // Room first, so that marks can never fall shorter than the map.
    if (out.marks.size() == out.marks.capacity()) out.marks.reserve(out.marks.size() * 2 + 16);
    const auto [id, inserted] = insert_term(terms, token);
    if (inserted) out.marks.push_back(-1);
    if (out.marks[static_cast<size_t>(id)] != stamp) {
        out.marks[static_cast<size_t>(id)] = stamp;
        out.terms.push_back(id);
        out.stamps.push_back(stamp);
    }
    token.clear();
}

template <typename Unit, typename Terms, typename Chars>
void scan_units(const Unit* units, int64_t length, int32_t stamp, Terms& terms, ScanBuffers& out,
                const StopWords& stopwords, bool use_stopwords, const Chars& chars) {
    std::string& token = out.token;
    token.clear();
    for (int64_t i = 0; i < length; ++i) {
        const uint32_t c = static_cast<uint32_t>(units[i]);
        if (!chars.is_word(c)) {
            if (!token.empty()) emit_token(stamp, terms, out, stopwords, use_stopwords);
            continue;
        }
        if (c == kDottedCapitalI) {
            token.push_back('i');
            emit_token(stamp, terms, out, stopwords, use_stopwords);
            continue;
        }
        const uint32_t lower = chars.lower(c);
        if (lower < 0x80)
            token.push_back(static_cast<char>(lower));
        else
            append_utf8(token, lower);
    }
    if (!token.empty()) emit_token(stamp, terms, out, stopwords, use_stopwords);
}

// Cuts one text into terms: maximal runs of word characters, lower-cased code point by
// code point and UTF-8 encoded, stop words left out, each term reported once per stamp
// in the order of its first occurrence. `out.marks` must have one entry per entry of
// `terms`. Throws std::bad_alloc when a container cannot grow; the map and the marks
// then still agree.
template <typename Terms, typename Chars>
void scan_text_terms(const TextRef& text, int32_t stamp, Terms& terms, ScanBuffers& out,
                     const StopWords& stopwords, bool use_stopwords, const Chars& chars) {
    switch (text.kind) {
        case 1:
            scan_units(static_cast<const uint8_t*>(text.data), text.length, stamp, terms, out, stopwords,
                       use_stopwords, chars);
            break;
        case 2:
            scan_units(static_cast<const uint16_t*>(text.data), text.length, stamp, terms, out, stopwords,
                       use_stopwords, chars);
            break;
        default:
            scan_units(static_cast<const uint32_t*>(text.data), text.length, stamp, terms, out, stopwords,
                       use_stopwords, chars);
            break;
    }
}

// ---------------------------------------------------------------------------
// Build
// ---------------------------------------------------------------------------

// Text chunks of a build: one unless the caller asks for parallel work, the batch
// holds at least kParallelBuildMinTexts texts and more than one thread may run.
inline int chunk_count(int64_t n_texts, bool parallel, int max_threads) {
    if (!parallel || n_texts < kParallelBuildMinTexts || max_threads <= 1) return 1;
    return static_cast<int>(std::min<int64_t>(max_threads, n_texts));
}

// bounds[c] = c * n / k: contiguous chunks whose sizes differ by at most one.
inline std::vector<int64_t> chunk_bounds(int64_t n_texts, int chunks) {
    std::vector<int64_t> bounds(static_cast<size_t>(chunks) + 1);
    for (int c = 0; c <= chunks; ++c) bounds[static_cast<size_t>(c)] = (static_cast<int64_t>(c) * n_texts) / chunks;
    return bounds;
}

// One chunk's terms with local ids, and its (local term, text index) pairs in the
// order they were reported.
struct ChunkScan {
    TermTable terms;
    ScanBuffers buffers;
};

struct TokenisedBatch {
    std::vector<ChunkScan> chunks;
    std::vector<int64_t> bounds;
    int64_t n_texts = 0;
};

// Tokenises `texts` in `chunks` contiguous chunks, each with its own term table and buffers;
// more than one chunk runs on an OpenMP team of that many threads (static schedule).
// The stop words are only read. Returns false when any chunk ran out of memory, or when
// `stop` (may be null; polled by the team's master every few thousand texts) asked to end
// early, which `stop->stopped()` then tells: the batch is then incomplete and must be
// thrown away. Never throws.
template <typename Chars>
bool tokenise_batch(const TextRef* texts, int64_t n_texts, int chunks, const StopWords& stopwords,
                    bool use_stopwords, const Chars& chars, TokenisedBatch& batch, StopCheck* stop = nullptr) noexcept {
    try {
        batch.n_texts = n_texts;
        batch.bounds = chunk_bounds(n_texts, chunks);
        batch.chunks.clear();
        batch.chunks.resize(static_cast<size_t>(chunks));
    } catch (...) {
        return false;
    }
    auto run_chunk = [&](int c) -> bool {
        try {
            ChunkScan& chunk = batch.chunks[static_cast<size_t>(c)];
            const int64_t first = batch.bounds[static_cast<size_t>(c)];
            for (int64_t i = first; i < batch.bounds[static_cast<size_t>(c) + 1]; ++i) {
                if (stop && (i - first) % 4096 == 0) {
                    if (omp_get_thread_num() == 0) stop->poll();
                    if (stop->stopped()) return false;
                }
                scan_text_terms(texts[i], static_cast<int32_t>(i), chunk.terms, chunk.buffers, stopwords,
                                use_stopwords, chars);
            }
            return true;
        } catch (...) {
            return false;
        }
    };
    if (chunks == 1) return run_chunk(0);
    std::atomic<bool> failed{false};
#pragma omp parallel for num_threads(chunks) schedule(static)
    for (int c = 0; c < chunks; ++c)
        if (!run_chunk(c)) failed.store(true, std::memory_order_relaxed);
    return !failed.load();
}

// Makes room so that a later `assign(n, value)` cannot allocate, with the capacity
// that call would have given (exactly n when it grows).
template <typename T>
void reserve_for_assign(std::vector<T>& v, size_t n) {
    if (n > v.capacity()) v.reserve(n);
}

// The same for a later `resize(n)`, which grows to at least twice the current size.
template <typename T>
void reserve_for_resize(std::vector<T>& v, size_t n) {
    if (n > v.capacity()) v.reserve(std::max(2 * v.size(), n));
}

// The term CSR rebuilt from the document CSR by a counting sort, in two steps: the
// first allocates everything (and may throw), the second cannot fail.
class TermPostingsRebuild {
public:
    // Call with the document CSR and the vocabulary size the rebuild will see.
    void prepare(TermIndex& index, int64_t n_terms, int64_t nnz) {
        reserve_for_assign(index.term_indptr, static_cast<size_t>(n_terms) + 1);
        reserve_for_resize(index.term_indices, static_cast<size_t>(nnz));
        cursor_.assign(static_cast<size_t>(n_terms), 0);
        n_terms_ = n_terms;
    }

    void run(TermIndex& index) noexcept {
        const size_t n_terms = static_cast<size_t>(n_terms_);
        index.term_indptr.assign(n_terms + 1, 0);
        for (const int32_t t : index.doc_indices) ++index.term_indptr[static_cast<size_t>(t) + 1];
        for (size_t t = 0; t < n_terms; ++t) index.term_indptr[t + 1] += index.term_indptr[t];
        index.term_indices.resize(index.doc_indices.size());
        std::copy(index.term_indptr.begin(), index.term_indptr.end() - 1, cursor_.begin());
        for (int64_t d = 0; d < index.n_docs; ++d) {
            for (int64_t j = index.doc_indptr[static_cast<size_t>(d)]; j < index.doc_indptr[static_cast<size_t>(d) + 1]; ++j) {
                const size_t t = static_cast<size_t>(index.doc_indices[static_cast<size_t>(j)]);
                index.term_indices[static_cast<size_t>(cursor_[t]++)] = static_cast<int32_t>(d);
            }
        }
    }

private:
    std::vector<int64_t> cursor_;
    int64_t n_terms_ = 0;
};

inline void rebuild_term_postings(TermIndex& index) {
    TermPostingsRebuild rebuild;
    rebuild.prepare(index, index.n_terms(), static_cast<int64_t>(index.doc_indices.size()));
    rebuild.run(index);
}

// Terms a merge inserted into the vocabulary, so that a later failure can take them out.
class VocabularyGrowth {
public:
    explicit VocabularyGrowth(TermMap& vocab) : vocab_(vocab), first_new_(static_cast<int32_t>(vocab.size())) {}
    int32_t first_new_id() const { return first_new_; }
    // Removes every term whose id the growth handed out. Erasing allocates nothing.
    void undo() noexcept {
        if (static_cast<int64_t>(vocab_.size()) == first_new_) return;
        for (auto it = vocab_.begin(); it != vocab_.end();)
            it = it->second >= first_new_ ? vocab_.erase(it) : std::next(it);
    }

private:
    TermMap& vocab_;
    int32_t first_new_;
};

// The id of `term` in `vocab`, inserting it with the next id when absent.
inline int32_t term_id(TermMap& vocab, const std::string& term) {
    if (static_cast<int64_t>(vocab.size()) >= kMaxCount) {
        auto found = vocab.find(term);
        if (found != vocab.end()) return found->second;
        throw std::length_error("the vocabulary cannot hold more than 2147483647 terms");
    }
    return vocab.try_emplace(term, static_cast<int32_t>(vocab.size())).first->second;
}

// Appends a tokenised batch as documents offset .. offset + n - 1, after the first
// `offset` documents (offset 0 replaces every document and the vocabulary), and
// rebuilds the term CSR. Known terms keep their ids; new terms take the next ids in
// chunk order and, within a chunk, in the chunk map's iteration order. Each new
// document lists its distinct terms in the order of their first occurrence. On any
// exception the index is unchanged.
inline void append_batch(TermIndex& index, const TokenisedBatch& batch, int64_t offset, StopCheck* stop = nullptr) {
    const bool replace = offset == 0;
    // Polled every so many terms until the swap; a stop before it undoes the vocabulary's growth.
    StopProbe probe(stop, 65536);
    TermMap fresh;
    if (replace) fresh.rehash(index.vocab.bucket_count());  // a refit keeps the bucket array's size
    TermMap& vocab = replace ? fresh : index.vocab;
    VocabularyGrowth growth(vocab);
    try {
        const int64_t n = batch.n_texts;
        std::vector<std::vector<int32_t>> remap(batch.chunks.size());
        for (size_t c = 0; c < batch.chunks.size(); ++c) {
            const TermTable& local = batch.chunks[c].terms;
            remap[c].resize(local.size());
            for (size_t id = 0; id < local.size(); ++id) {
                if (probe.stop_now()) throw Stopped{};
                remap[c][id] = term_id(vocab, local.key(static_cast<int32_t>(id)));
            }
        }
        const int64_t kept = replace ? 0 : index.doc_indptr[static_cast<size_t>(offset)];
        std::vector<int64_t> indptr(static_cast<size_t>(offset + n + 1), 0);
        if (!replace) std::copy(index.doc_indptr.begin(), index.doc_indptr.begin() + offset + 1, indptr.begin());
        for (const ChunkScan& chunk : batch.chunks)
            for (const int32_t i : chunk.buffers.stamps) ++indptr[static_cast<size_t>(offset + 1 + i)];
        for (int64_t i = 0; i < n; ++i) indptr[static_cast<size_t>(offset + 1 + i)] += indptr[static_cast<size_t>(offset + i)];
        std::vector<int32_t> indices(static_cast<size_t>(indptr.back()));
        std::copy(index.doc_indices.begin(), index.doc_indices.begin() + kept, indices.begin());
        std::vector<int64_t> cursor(indptr.begin() + offset, indptr.end() - 1);
        for (size_t c = 0; c < batch.chunks.size(); ++c) {
            const ScanBuffers& pairs = batch.chunks[c].buffers;
            for (size_t j = 0; j < pairs.terms.size(); ++j) {
                if (probe.stop_now()) throw Stopped{};
                indices[static_cast<size_t>(cursor[static_cast<size_t>(pairs.stamps[j])]++)] =
                    remap[c][static_cast<size_t>(pairs.terms[j])];
            }
        }
        TermPostingsRebuild rebuild;
        rebuild.prepare(index, static_cast<int64_t>(vocab.size()), static_cast<int64_t>(indices.size()));
        // Nothing below allocates.
        if (replace) index.vocab.swap(fresh);
        index.doc_indptr.swap(indptr);
        index.doc_indices.swap(indices);
        index.n_docs = offset + n;
        rebuild.run(index);
    } catch (...) {
        growth.undo();
        throw;
    }
}

// Replaces the document CSR by `rows` documents whose terms `row_terms(d, out)` appends
// to `out`, then rebuilds the term CSR: the packing step of updates and deletes. Every
// allocation comes before the first change, so on an exception the index is unchanged.
template <typename RowTerms>
void repack_documents(TermIndex& index, int64_t rows, RowTerms&& row_terms) {
    std::vector<int64_t> indptr(static_cast<size_t>(rows) + 1, 0);
    std::vector<int32_t> indices;
    indices.reserve(index.doc_indices.size());
    for (int64_t d = 0; d < rows; ++d) {
        row_terms(d, indices);
        indptr[static_cast<size_t>(d) + 1] = static_cast<int64_t>(indices.size());
    }
    reserve_for_assign(index.doc_indptr, static_cast<size_t>(rows) + 1);
    reserve_for_resize(index.doc_indices, indices.size());
    TermPostingsRebuild rebuild;
    rebuild.prepare(index, index.n_terms(), static_cast<int64_t>(indices.size()));
    index.doc_indptr.assign(indptr.begin(), indptr.end());
    index.doc_indices.resize(indices.size());
    std::copy(indices.begin(), indices.end(), index.doc_indices.begin());
    index.n_docs = rows;
    rebuild.run(index);
}

// New term lists for some documents (a later entry for the same position wins), each
// the slice terms[offsets[i] .. offsets[i + 1]).
struct Replacements {
    std::vector<int64_t> positions;
    std::vector<int64_t> offsets{0};
    std::vector<int32_t> terms;
};

inline void replace_documents(TermIndex& index, const Replacements& replacements) {
    std::vector<int64_t> source(static_cast<size_t>(index.n_docs), -1);
    for (size_t i = 0; i < replacements.positions.size(); ++i)
        source[static_cast<size_t>(replacements.positions[i])] = static_cast<int64_t>(i);
    const TermIndex& old = index;
    repack_documents(index, index.n_docs, [&](int64_t d, std::vector<int32_t>& out) {
        const int64_t r = source[static_cast<size_t>(d)];
        if (r < 0) {
            out.insert(out.end(), old.doc_indices.begin() + old.doc_indptr[static_cast<size_t>(d)],
                       old.doc_indices.begin() + old.doc_indptr[static_cast<size_t>(d) + 1]);
        } else {
            out.insert(out.end(), replacements.terms.begin() + replacements.offsets[static_cast<size_t>(r)],
                       replacements.terms.begin() + replacements.offsets[static_cast<size_t>(r) + 1]);
        }
    });
}

// Keeps the documents at `kept` (ascending positions), renumbered 0, 1, ... in that order.
inline void keep_documents(TermIndex& index, const std::vector<int64_t>& kept) {
    const TermIndex& old = index;
    repack_documents(index, static_cast<int64_t>(kept.size()), [&](int64_t d, std::vector<int32_t>& out) {
        const size_t p = static_cast<size_t>(kept[static_cast<size_t>(d)]);
        out.insert(out.end(), old.doc_indices.begin() + old.doc_indptr[p], old.doc_indices.begin() + old.doc_indptr[p + 1]);
    });
}

// The document CSR rebuilt from the term CSR (after a load): each document's terms
// come out in ascending term id order. The term CSR must be valid for n_docs.
inline void rebuild_document_postings(TermIndex& index) {
    std::vector<int64_t> indptr(static_cast<size_t>(index.n_docs) + 1, 0);
    for (const int32_t p : index.term_indices) ++indptr[static_cast<size_t>(p) + 1];
    for (int64_t d = 0; d < index.n_docs; ++d) indptr[static_cast<size_t>(d) + 1] += indptr[static_cast<size_t>(d)];
    std::vector<int32_t> indices(index.term_indices.size());
    std::vector<int64_t> cursor(indptr.begin(), indptr.end() - 1);
    const int64_t n_terms = static_cast<int64_t>(index.term_indptr.size()) - 1;
    for (int64_t t = 0; t < n_terms; ++t)
        for (int64_t j = index.term_indptr[static_cast<size_t>(t)]; j < index.term_indptr[static_cast<size_t>(t) + 1]; ++j)
            indices[static_cast<size_t>(cursor[static_cast<size_t>(index.term_indices[static_cast<size_t>(j)])]++)] =
                static_cast<int32_t>(t);
    index.doc_indptr.swap(indptr);
    index.doc_indices.swap(indices);
}

// Why saved term postings cannot be used, or nullptr when they can: the offsets must
// start at 0, never decrease and end at the number of postings, and each term's
// positions must lie in [0, n_docs) in strictly ascending order. Checked in 64 bits,
// before anything is narrowed.
inline const char* term_postings_problem(const int64_t* indptr, int64_t n_indptr, const int64_t* indices,
                                         int64_t n_indices, int64_t n_docs) {
    if (n_indptr < 1 || indptr[0] != 0) return "indptr.npy must start at 0";
    if (indptr[n_indptr - 1] != n_indices) return "indptr.npy must end at the length of indices.npy";
    for (int64_t t = 0; t + 1 < n_indptr; ++t)
        if (indptr[t + 1] < indptr[t]) return "indptr.npy must not decrease";
    for (int64_t t = 0; t + 1 < n_indptr; ++t) {
        const int64_t begin = indptr[t], end = indptr[t + 1];
        for (int64_t j = begin; j < end; ++j) {
            if (indices[j] < 0 || indices[j] >= n_docs) return "indices.npy holds a position outside [0, n_docs)";
            if (j > begin && indices[j] <= indices[j - 1])
                return "indices.npy must list each term's positions in strictly ascending order";
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Search
// ---------------------------------------------------------------------------

// The term CSR as the search reads it.
struct PostingsView {
    const int64_t* indptr;
    const int32_t* indices;
    int64_t n_terms;
};

inline PostingsView postings_of(const TermIndex& index) {
    return {index.term_indptr.data(), index.term_indices.data(), static_cast<int64_t>(index.term_indptr.size()) - 1};
}

// All queries' term ids back to back: query q owns terms[offsets[q] .. offsets[q + 1]).
struct QueryTerms {
    std::vector<int32_t> terms;
    std::vector<int64_t> offsets{0};
    int64_t n_queries() const { return static_cast<int64_t>(offsets.size()) - 1; }
};

// Appends the ids that `vocab` holds for the distinct terms of one query, in the
// order of their first occurrence; unknown terms are dropped and `vocab` is not
// changed. `scratch_terms` and `scratch` are the caller's, reused between queries.
template <typename Chars>
void resolve_query(const TextRef& text, const TermIndex& index, TermTable& scratch_terms, ScanBuffers& scratch,
                   std::vector<int32_t>& out, const Chars& chars) {
    scratch_terms.clear();
    scratch.marks.clear();
    scratch.terms.clear();
    scratch.stamps.clear();
    scan_text_terms(text, 0, scratch_terms, scratch, index.stopwords, index.has_stopwords, chars);
    // A fresh map reports its terms as 0, 1, 2, ... in order of first occurrence.
    std::vector<int32_t> global(scratch_terms.size(), -1);
    // A term without a postings row is treated as unknown rather than read.
    const int64_t rows = static_cast<int64_t>(index.term_indptr.size()) - 1;
    for (size_t id = 0; id < scratch_terms.size(); ++id) {
        auto found = index.vocab.find(scratch_terms.key(static_cast<int32_t>(id)));
        if (found != index.vocab.end() && found->second < rows) global[id] = found->second;
    }
    for (const int32_t local : scratch.terms)
        if (global[static_cast<size_t>(local)] >= 0) out.push_back(global[static_cast<size_t>(local)]);
}

// The largest, over the queries, of the smaller of n_docs and the summed lengths of
// the query's posting lists: the most documents one query can touch.
inline int64_t touch_bound(const QueryTerms& queries, const PostingsView& postings, int64_t n_docs) {
    int64_t bound = 0;
    for (int64_t q = 0; q < queries.n_queries(); ++q) {
        int64_t sum = 0;
        for (int64_t j = queries.offsets[q]; j < queries.offsets[q + 1] && sum < n_docs; ++j) {
            const int32_t t = queries.terms[static_cast<size_t>(j)];
            sum += postings.indptr[t + 1] - postings.indptr[t];
        }
        bound = std::max(bound, std::min(sum, n_docs));
    }
    return bound;
}

// The narrowest count that holds a score of every query: a document's count never
// exceeds its query's number of distinct terms, and narrow counts keep a large
// index's count array in a core's own cache.
inline int count_bytes(const QueryTerms& queries) {
    int64_t longest = 0;
    for (int64_t q = 0; q < queries.n_queries(); ++q) longest = std::max(longest, queries.offsets[q + 1] - queries.offsets[q]);
    return longest <= 0xFF ? 1 : longest <= 0xFFFF ? 2 : 4;
}

// One thread's scoring scratch: a count per document (zero between queries; of
// `count_bytes` bytes each), the documents a query touched, and a heap of the best
// `heap_size` (score, position).
struct ThreadBuffers {
    struct Free {
        void operator()(void* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<void, Free> counts;
    std::unique_ptr<int32_t[], Free> touched;
    std::unique_ptr<int32_t[], Free> heap_scores;
    std::unique_ptr<int32_t[], Free> heap_positions;
    int count_bytes = 4;

    // calloc: untouched count pages cost nothing until a query reaches them.
    bool allocate(int64_t n_docs, int64_t touch, int64_t heap_size, int bytes = 4) noexcept {
        auto make = [](int64_t n, size_t size) { return std::calloc(static_cast<size_t>(std::max<int64_t>(n, 1)), size); };
        count_bytes = bytes;
        counts.reset(make(n_docs, static_cast<size_t>(bytes)));
        touched.reset(static_cast<int32_t*>(make(touch, sizeof(int32_t))));
        heap_scores.reset(static_cast<int32_t*>(make(heap_size, sizeof(int32_t))));
        heap_positions.reset(static_cast<int32_t*>(make(heap_size, sizeof(int32_t))));
        return counts && touched && heap_scores && heap_positions;
    }
};

// Scores one query: each document's count is the number of the query's (distinct)
// terms whose postings hold it; the best `k` allowed documents go to the row, score
// descending and position ascending, the rest of the row keeps -1 / 0.0. The counts
// are all zero again when it returns. `heap_size` is min(k, touched documents bound).
template <typename Count>
void score_query_topk(const int32_t* terms, int64_t n_terms, const PostingsView& postings, int32_t k,
                      int64_t heap_size, ThreadBuffers& buffers, const uint8_t* mask, int64_t* row_ids,
                      double* row_scores) noexcept {
    for (int32_t j = 0; j < k; ++j) {
        row_ids[j] = -1;
        row_scores[j] = 0.0;
    }
    Count* const counts = static_cast<Count*>(buffers.counts.get());
    int32_t* const touched = buffers.touched.get();
    int64_t n_touched = 0;
    for (int64_t i = 0; i < n_terms; ++i) {
        const int32_t t = terms[i];
        const int64_t end = postings.indptr[t + 1];
        for (int64_t j = postings.indptr[t]; j < end; ++j) {
            const int32_t p = postings.indices[j];
            if (counts[p]++ == 0) touched[n_touched++] = p;
        }
    }
    int32_t* const scores = buffers.heap_scores.get();
    int32_t* const positions = buffers.heap_positions.get();
    // a is worse than b: a lower score, or the same score at a larger position.
    auto worse = [&](int64_t a, int64_t b) {
        return scores[a] < scores[b] || (scores[a] == scores[b] && positions[a] > positions[b]);
    };
    auto sink = [&](int64_t i, int64_t size) {
        for (;;) {
            const int64_t left = 2 * i + 1;
            if (left >= size) return;
            int64_t child = left;
            if (left + 1 < size && worse(left + 1, left)) child = left + 1;
            if (!worse(child, i)) return;
            std::swap(scores[i], scores[child]);
            std::swap(positions[i], positions[child]);
            i = child;
        }
    };
    int64_t size = 0;
    for (int64_t i = 0; i < n_touched; ++i) {
        const int32_t p = touched[i];
        const int32_t c = static_cast<int32_t>(counts[p]);
        counts[p] = 0;
        if (mask != nullptr && mask[p] == 0) continue;
        if (size < heap_size) {
            int64_t at = size++;
            scores[at] = c;
            positions[at] = p;
            while (at > 0) {
                const int64_t parent = (at - 1) / 2;
                if (!worse(at, parent)) break;
                std::swap(scores[at], scores[parent]);
                std::swap(positions[at], positions[parent]);
                at = parent;
            }
        } else if (size > 0 && (c > scores[0] || (c == scores[0] && p < positions[0]))) {
            scores[0] = c;
            positions[0] = p;
            sink(0, size);
        }
    }
    for (int64_t h = size; h > 0; --h) {
        row_ids[h - 1] = positions[0];
        row_scores[h - 1] = static_cast<double>(scores[0]);
        scores[0] = scores[h - 1];
        positions[0] = positions[h - 1];
        sink(0, h - 1);
    }
}

// Per-thread buffers of one search call, `team` sets of them.
class SearchBuffers {
public:
    bool allocate(int team, int64_t n_docs, int64_t touch, int64_t heap_size, int count_bytes = 4) noexcept {
        try {
            threads_.resize(static_cast<size_t>(team));
        } catch (...) {
            return false;
        }
        for (ThreadBuffers& buffers : threads_)
            if (!buffers.allocate(n_docs, touch, heap_size, count_bytes)) {
                threads_.clear();
                return false;
            }
        return true;
    }
    ThreadBuffers& thread(int t) { return threads_[static_cast<size_t>(t)]; }

private:
    std::vector<ThreadBuffers> threads_;
};

// Queries between two polls of the search's stop check.
constexpr int64_t kQueriesPerStopPoll = 64;

// Scores every query into its row of out_ids / out_scores (k columns): serially with
// team 1, else on an OpenMP team of `team` threads taking one query at a time. Each
// thread uses the buffers of its thread number and writes only its queries' rows, so
// the rows do not depend on the team. A `stop` (may be null) that asks skips the
// queries left; the caller reads `stop->stopped()`. The buffers must come from
// SearchBuffers::allocate with at least `team` sets.
inline void search_queries(const QueryTerms& queries, const PostingsView& postings, int32_t k, int64_t heap_size,
                           const uint8_t* mask, int team, SearchBuffers& buffers, int64_t* out_ids,
                           double* out_scores, StopCheck* stop = nullptr) noexcept {
    const int64_t n = queries.n_queries();
    auto score = [&](int64_t q, ThreadBuffers& mine) {
        const int64_t begin = queries.offsets[q];
        const int32_t* terms = queries.terms.data() + begin;
        const int64_t n_terms = queries.offsets[q + 1] - begin;
        int64_t* row_ids = out_ids + q * k;
        double* row_scores = out_scores + q * k;
        if (mine.count_bytes == 1)
            score_query_topk<uint8_t>(terms, n_terms, postings, k, heap_size, mine, mask, row_ids, row_scores);
        else if (mine.count_bytes == 2)
            score_query_topk<uint16_t>(terms, n_terms, postings, k, heap_size, mine, mask, row_ids, row_scores);
        else
            score_query_topk<int32_t>(terms, n_terms, postings, k, heap_size, mine, mask, row_ids, row_scores);
    };
    if (team <= 1) {
        StopProbe probe(stop, kQueriesPerStopPoll);
        for (int64_t q = 0; q < n && !probe.stop_now(); ++q) score(q, buffers.thread(0));
        return;
    }
#pragma omp parallel num_threads(team)
    {
        ThreadBuffers& mine = buffers.thread(omp_get_thread_num());
        StopProbe probe(stop, kQueriesPerStopPoll);
#pragma omp for schedule(dynamic, 1)
        for (int64_t q = 0; q < n; ++q)
            if (!probe.stop_now()) score(q, mine);
    }
}

}  // namespace nuvaro::overlap
