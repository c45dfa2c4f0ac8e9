// The term-overlap tokeniser and the tokenising part of a build: the scanner over
// text storage of 1, 2 or 4 bytes per code point, the chunks of a batch tokenised
// on an OpenMP team, their token streams, and the remap of chunk terms to the
// index's vocabulary (undone when a later step fails).
//
// Header only, no Python.
#pragma once

#include <omp.h>

#include "stop_check.hpp"
#include "term_overlap_model.hpp"

namespace nuvaro::overlap {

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

// A chunk's term lists, one text after another, each as its count then its local
// term ids, in LEB128 varints: local ids follow first occurrence, so the common terms
// of a Zipfian corpus take one byte, and a build holds its tokens in about a third of
// the room of plain int32 pairs. Kept in blocks that a reader may free as it goes, so
// the tokens and the postings they become are never all held at once.
class TermStream {
public:
    static constexpr size_t kBlockBytes = size_t{1} << 16;

    void put(uint32_t value) {
        if (blocks_.empty() || blocks_.back().size() + 5 > kBlockBytes) {
            blocks_.emplace_back();
            blocks_.back().reserve(kBlockBytes);
        }
        std::vector<uint8_t>& block = blocks_.back();
        while (value >= 0x80) {
            block.push_back(static_cast<uint8_t>(value | 0x80));
            value >>= 7;
        }
        block.push_back(static_cast<uint8_t>(value));
    }
    // One text's terms; a text never straddles two blocks, so a reader can free a
    // block once it has moved past it.
    void put_text(const int32_t* terms, size_t count) {
        if (!blocks_.empty() && blocks_.back().size() + 5 * (count + 1) > kBlockBytes) {
            blocks_.emplace_back();
            blocks_.back().reserve(std::max(kBlockBytes, 5 * (count + 1)));
        }
        if (blocks_.empty()) {
            blocks_.emplace_back();
            blocks_.back().reserve(std::max(kBlockBytes, 5 * (count + 1)));
        }
        std::vector<uint8_t>& block = blocks_.back();
        auto put_in_block = [&](uint32_t value) {
            while (value >= 0x80) {
                block.push_back(static_cast<uint8_t>(value | 0x80));
                value >>= 7;
            }
            block.push_back(static_cast<uint8_t>(value));
        };
        put_in_block(static_cast<uint32_t>(count));
        for (size_t i = 0; i < count; ++i) put_in_block(static_cast<uint32_t>(terms[i]));
        postings_ += static_cast<int64_t>(count);
    }

    // The (term, text) pairs written: the postings the texts become.
    int64_t postings() const { return postings_; }

    // Reads the texts in order: `each(text_terms_begin, count)` gets each text's
    // decoded local ids. With `release`, every block is freed once read.
    template <typename Each>
    void for_each_text(Each&& each, std::vector<int32_t>& scratch, bool release = false) {
        for (std::vector<uint8_t>& block : blocks_) {
            const uint8_t* p = block.data();
            const uint8_t* const end = p + block.size();
            while (p < end) {
                const uint32_t count = read(p);
                scratch.resize(count);
                for (uint32_t i = 0; i < count; ++i) scratch[i] = static_cast<int32_t>(read(p));
                each(scratch.data(), static_cast<size_t>(count));
            }
            if (release) std::vector<uint8_t>().swap(block);
        }
    }
    template <typename Each>
    void for_each_text(Each&& each, std::vector<int32_t>& scratch) const {
        const_cast<TermStream*>(this)->for_each_text(std::forward<Each>(each), scratch, false);
    }

    size_t bytes() const {
        size_t total = 0;
        for (const auto& block : blocks_) total += block.capacity();
        return total;
    }

private:
    static uint32_t read(const uint8_t*& p) {
        uint32_t value = 0;
        for (int shift = 0;; shift += 7) {
            const uint8_t byte = *p++;
            value |= static_cast<uint32_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80)) return value;
        }
    }
    std::vector<std::vector<uint8_t>> blocks_;
    int64_t postings_ = 0;
};

// One chunk's terms with local ids (dense, in order of first occurrence) and the term
// list of each of its texts.
struct ChunkScan {
    TermTable terms;
    ScanBuffers buffers;
    TermStream texts;
};

struct TokenisedBatch {
    std::vector<ChunkScan> chunks;
    std::vector<int64_t> bounds;
    int64_t n_texts = 0;

    int64_t postings() const {
        int64_t n = 0;
        for (const ChunkScan& chunk : chunks) n += chunk.texts.postings();
        return n;
    }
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
                chunk.texts.put_text(chunk.buffers.terms.data(), chunk.buffers.terms.size());
                chunk.buffers.terms.clear();
                chunk.buffers.stamps.clear();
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

// Terms a merge inserted into the vocabulary, so that a later failure can take them out.
class VocabularyGrowth {
public:
    explicit VocabularyGrowth(TermMap& vocab) : vocab_(vocab), first_new_(static_cast<int32_t>(vocab.size())) {}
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

// Each chunk's local term ids as ids of `vocab`, inserting new terms: known terms keep
// their ids; new ones take the next ids in chunk order and, within a chunk, in order of
// first occurrence. The caller undoes the growth if anything later fails.
using TermRemap = std::vector<std::vector<int32_t>>;

inline TermRemap remap_terms(TermMap& vocab, const TokenisedBatch& batch, StopProbe& probe) {
    TermRemap remap(batch.chunks.size());
    for (size_t c = 0; c < batch.chunks.size(); ++c) {
        const TermTable& local = batch.chunks[c].terms;
        remap[c].resize(local.size());
        for (size_t id = 0; id < local.size(); ++id) {
            if (probe.stop_now()) throw Stopped{};
            remap[c][id] = term_id(vocab, local.key(static_cast<int32_t>(id)));
        }
    }
    return remap;
}

}  // namespace nuvaro::overlap
