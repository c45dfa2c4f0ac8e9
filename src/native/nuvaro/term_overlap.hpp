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
//
// This header holds the merging of postings, the edits and the search; the model
// lives in term_overlap_model.hpp and the tokeniser in term_overlap_tokeniser.hpp.
#pragma once

#include <omp.h>

#include "candidate_set.hpp"
#include "count_topk.hpp"
#include "stop_check.hpp"
#include "term_overlap_tokeniser.hpp"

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

namespace nuvaro::overlap {

// ---------------------------------------------------------------------------
// Merging: the main postings with the pending edits and, optionally, a batch of new
// rows after them, as one set of term postings over the visible positions
// ---------------------------------------------------------------------------

// New rows after every visible row: their terms by chunk (local ids, remapped).
struct AppendedBatch {
    TokenisedBatch* batch;
    const TermRemap* remap;
};

// The merged postings of an index, built in two passes over the postings: `count`
// gives each term's offsets, `fill` writes the positions. Both passes read the index
// and write only their outputs (the index is unchanged until the caller swaps them
// in), so a save can write the merged postings of an index with edits pending.
class PostingsMerge {
public:
    // `with_main`: false for a build, which replaces every row.
    PostingsMerge(const TermIndex& index, int64_t n_terms, AppendedBatch appended, bool with_main)
        : index_(index), n_terms_(n_terms), appended_(appended), with_main_(with_main) {}

    // Offsets (n_terms + 1) and, when `doc_offsets` is given, every merged row's offsets
    // in position order.
    void count(int64_t* indptr, std::vector<int64_t>* doc_offsets, StopProbe& probe) {
        const Delta& delta = index_.delta;
        std::fill(indptr, indptr + n_terms_ + 1, 0);
        int64_t* counts = indptr + 1;
        if (with_main_) {
            prepare_row_maps();
            const int64_t main_terms = std::min(index_.main_terms(), n_terms_);
            for (int64_t t = 0; t < main_terms; ++t) {
                const int64_t begin = index_.term_indptr[static_cast<size_t>(t)];
                const int64_t end = index_.term_indptr[static_cast<size_t>(t) + 1];
                if (main_map_.empty()) {
                    counts[t] = end - begin;
                    continue;
                }
                if (probe.stop_now()) throw Stopped{};
                int64_t live = 0;
                for (int64_t j = begin; j < end; ++j) live += main_map_[static_cast<size_t>(index_.term_indices[static_cast<size_t>(j)])] >= 0;
                counts[t] = live;
            }
            for (int64_t s = 0; s < delta.slots(); ++s) {
                if (slot_position_[static_cast<size_t>(s)] < 0) continue;
                for (int64_t j = delta.slot_indptr[static_cast<size_t>(s)]; j < delta.slot_indptr[static_cast<size_t>(s) + 1]; ++j)
                    ++counts[delta.slot_terms[static_cast<size_t>(j)]];
            }
        }
        visible_before_batch_ = with_main_ ? index_.n_docs : 0;
        if (doc_offsets) {
            doc_offsets->clear();
            doc_offsets->reserve(static_cast<size_t>(visible_before_batch_ + batch_texts()) + 1);
            doc_offsets->push_back(0);
            if (with_main_) {
                for (int64_t row = 0; row < index_.internal_rows(); ++row) {
                    const int32_t state = index_.row_state(row);
                    if (state == kRemoved) continue;
                    const int64_t length = state == kMainRow ? index_.main_length(row) : delta.slot_length(state);
                    doc_offsets->push_back(doc_offsets->back() + length);
                }
            }
        }
        if (appended_.batch) {
            for (size_t c = 0; c < appended_.batch->chunks.size(); ++c) {
                const std::vector<int32_t>& remap = (*appended_.remap)[c];
                appended_.batch->chunks[c].texts.for_each_text(
                    [&](const int32_t* terms, size_t n) {
                        if (probe.stop_now()) throw Stopped{};
                        for (size_t i = 0; i < n; ++i) ++counts[remap[static_cast<size_t>(terms[i])]];
                        if (doc_offsets) doc_offsets->push_back(doc_offsets->back() + static_cast<int64_t>(n));
                    },
                    scratch_);
            }
        }
        for (int64_t t = 0; t < n_terms_; ++t) indptr[t + 1] += indptr[t];
    }

    // Writes the positions; `indptr` from `count`. With `release_batch`, the batch's
    // token blocks are freed as they are read.
    void fill(const int64_t* indptr, int32_t* out, StopProbe& probe, bool release_batch = false) {
        const Delta& delta = index_.delta;
        std::vector<int64_t> cursor(static_cast<size_t>(n_terms_));
        for (int64_t t = 0; t < n_terms_; ++t) cursor[static_cast<size_t>(t)] = indptr[t];
        if (with_main_) {
            const int64_t main_terms = std::min(index_.main_terms(), n_terms_);
            for (int64_t t = 0; t < main_terms; ++t) {
                if (probe.stop_now()) throw Stopped{};
                const int32_t* begin = index_.term_indices.data() + index_.term_indptr[static_cast<size_t>(t)];
                const int32_t* end = index_.term_indices.data() + index_.term_indptr[static_cast<size_t>(t) + 1];
                int64_t& at = cursor[static_cast<size_t>(t)];
                if (main_map_.empty()) {
                    std::copy(begin, end, out + at);
                    at += end - begin;
                    continue;
                }
                for (const int32_t* p = begin; p != end; ++p) {
                    const int32_t position = main_map_[static_cast<size_t>(*p)];
                    if (position >= 0) out[at++] = position;
                }
            }
            // Each term's live slots, merged into its main positions from the back.
            std::vector<int32_t> extra;
            for (const auto& entry : delta.postings) {
                if (probe.stop_now()) throw Stopped{};
                extra.clear();
                for (const int32_t s : entry.second)
                    if (slot_position_[static_cast<size_t>(s)] >= 0) extra.push_back(slot_position_[static_cast<size_t>(s)]);
                if (extra.empty()) continue;
                std::sort(extra.begin(), extra.end());
                const size_t t = static_cast<size_t>(entry.first);
                int64_t main_end = cursor[t];
                int64_t write = main_end + static_cast<int64_t>(extra.size());
                int64_t main_at = main_end, extra_at = static_cast<int64_t>(extra.size());
                const int64_t first = indptr[t];
                while (extra_at > 0) {
                    if (main_at > first && out[main_at - 1] > extra[static_cast<size_t>(extra_at - 1)])
                        out[--write] = out[--main_at];
                    else
                        out[--write] = extra[static_cast<size_t>(--extra_at)];
                }
                cursor[t] = main_end + static_cast<int64_t>(extra.size());
            }
        }
        if (appended_.batch) {
            int64_t position = visible_before_batch_;
            for (size_t c = 0; c < appended_.batch->chunks.size(); ++c) {
                const std::vector<int32_t>& remap = (*appended_.remap)[c];
                appended_.batch->chunks[c].texts.for_each_text(
                    [&](const int32_t* terms, size_t n) {
                        if (probe.stop_now()) throw Stopped{};
                        for (size_t i = 0; i < n; ++i)
                            out[cursor[static_cast<size_t>(remap[static_cast<size_t>(terms[i])])]++] =
                                static_cast<int32_t>(position);
                        ++position;
                    },
                    scratch_, release_batch);
            }
        }
    }

private:
    int64_t batch_texts() const { return appended_.batch ? appended_.batch->n_texts : 0; }

    // Visible positions of the main rows that still count (-1 for the others) and of
    // the slots that still hold their row; none when nothing is pending.
    void prepare_row_maps() {
        const Delta& delta = index_.delta;
        if (!delta.pending()) return;
        main_map_.assign(static_cast<size_t>(index_.main_rows()), -1);
        int64_t visible = 0;
        std::vector<int32_t> row_position(static_cast<size_t>(index_.internal_rows()), -1);
        for (int64_t row = 0; row < index_.internal_rows(); ++row) {
            const int32_t state = delta.row_state[static_cast<size_t>(row)];
            if (state == kRemoved) continue;
            row_position[static_cast<size_t>(row)] = static_cast<int32_t>(visible);
            if (state == kMainRow) main_map_[static_cast<size_t>(row)] = static_cast<int32_t>(visible);
            ++visible;
        }
        slot_position_.assign(static_cast<size_t>(delta.slots()), -1);
        for (int64_t s = 0; s < delta.slots(); ++s)
            if (delta.slot_live(s))
                slot_position_[static_cast<size_t>(s)] = row_position[static_cast<size_t>(delta.slot_row[static_cast<size_t>(s)])];
    }

    const TermIndex& index_;
    int64_t n_terms_;
    AppendedBatch appended_;
    bool with_main_;
    int64_t visible_before_batch_ = 0;
    std::vector<int32_t> main_map_;
    std::vector<int32_t> slot_position_;
    std::vector<int32_t> scratch_;
};

// Folds everything pending, and `appended` (may be empty) after it, into new main
// postings; with `replace` (a build), the old rows are dropped and `vocab` (already
// holding the batch's terms) becomes the vocabulary. Every allocation and every poll
// of `stop` comes before the first change, so on an exception the index is unchanged.
inline void merge_postings(TermIndex& index, AppendedBatch appended, bool replace, TermMap* vocab,
                           StopCheck* stop = nullptr) {
    StopProbe probe(stop, 4096);
    const int64_t n_terms = static_cast<int64_t>((replace ? *vocab : index.vocab).size());
    PostingsMerge merge(index, n_terms, appended, !replace);
    std::vector<int64_t> indptr(static_cast<size_t>(n_terms) + 1);
    std::vector<int64_t> doc_offsets;
    merge.count(indptr.data(), &doc_offsets, probe);
    if (static_cast<int64_t>(doc_offsets.size()) - 1 > kMaxCount)
        throw std::length_error("an index holds at most 2147483647 documents");
    PositionVector indices(static_cast<size_t>(indptr.back()));
    merge.fill(indptr.data(), indices.data(), probe, /*release_batch=*/true);
    Delta emptied;
    if (replace) index.vocab.swap(*vocab);
    index.term_indptr.swap(indptr);
    index.term_indices.swap(indices);
    index.doc_indptr.swap(doc_offsets);
    index.n_docs = static_cast<int64_t>(index.doc_indptr.size()) - 1;
    index.delta = std::move(emptied);
}

// Merged postings for a reader that must see them whole (a save), written into the
// caller's arrays without changing the index: `indptr` holds n_terms + 1 entries, then
// `indices` nnz.
inline void merged_indptr(const TermIndex& index, int64_t* indptr) {
    StopProbe probe(nullptr, 0);
    PostingsMerge(index, index.n_terms(), {nullptr, nullptr}, true).count(indptr, nullptr, probe);
}

inline void merged_indices(const TermIndex& index, const int64_t* indptr, int32_t* indices) {
    StopProbe probe(nullptr, 0);
    PostingsMerge merge(index, index.n_terms(), {nullptr, nullptr}, true);
    std::vector<int64_t> scratch(static_cast<size_t>(index.n_terms()) + 1);
    merge.count(scratch.data(), nullptr, probe);  // prepares the row maps
    merge.fill(indptr, indices, probe);
}

// ---------------------------------------------------------------------------
// Edits: pending rows beside the main postings
// ---------------------------------------------------------------------------

// Whether the pending edits, with `more` postings about to join them, are due to be
// folded in: the policy of pending_slots.hpp, counted in postings.
inline bool fold_due(const TermIndex& index, int64_t more = 0, int64_t floor = kFoldFloor) {
    return nuvaro::fold_due(index.delta.pending_postings() + more, static_cast<int64_t>(index.term_indices.size()),
                            floor);
}

// Starts tracking rows; the caller undoes it (`untrack_if_idle`) when its edit fails.
inline bool track_rows(TermIndex& index) {
    if (index.delta.pending()) return false;
    std::vector<uint8_t> retired(static_cast<size_t>(index.main_rows()), 0);
    index.delta.row_state.assign(static_cast<size_t>(index.internal_rows()), kMainRow);
    index.delta.main_retired.swap(retired);
    return true;
}

// New slots, one per term list, written after the existing ones, each listed under its
// terms. On an exception the caller calls `undo`, which takes every slot of the call
// back out.
class SlotWriter {
public:
    explicit SlotWriter(Delta& delta)
        : delta_(delta), first_slot_(delta.slot_row.size()), first_term_(delta.slot_terms.size()) {}
    // Room for the rows, so that the caller can set their states without allocating.
    void reserve(size_t rows) {
        delta_.slot_row.reserve(first_slot_ + rows);
        delta_.slot_indptr.reserve(first_slot_ + rows + 1);
        delta_.row_state.reserve(delta_.row_state.size() + rows);
    }
    void write(int32_t row, const int32_t* terms, size_t count) {
        const int32_t slot = static_cast<int32_t>(delta_.slot_row.size());
        for (size_t i = 0; i < count; ++i) {
            delta_.slot_terms.push_back(terms[i]);
            try {
                delta_.postings[terms[i]].push_back(slot);
            } catch (...) {
                delta_.slot_terms.pop_back();  // so that every term written has its entry
                throw;
            }
        }
        delta_.slot_row.push_back(row);
        delta_.slot_indptr.push_back(static_cast<int64_t>(delta_.slot_terms.size()));
    }
    void undo() noexcept {
        for (size_t j = first_term_; j < delta_.slot_terms.size(); ++j) {
            auto found = delta_.postings.find(delta_.slot_terms[j]);
            found->second.pop_back();
            if (found->second.empty()) delta_.postings.erase(found);
        }
        delta_.slot_terms.resize(first_term_);
        delta_.slot_row.resize(first_slot_);
        delta_.slot_indptr.resize(first_slot_ + 1);
    }
    int32_t first_slot() const { return static_cast<int32_t>(first_slot_); }

private:
    Delta& delta_;
    size_t first_slot_, first_term_;
};

inline void untrack_if_idle(TermIndex& index, bool started) noexcept {
    if (started && index.delta.slots() == 0 && index.delta.removed.empty()) {
        index.delta.row_state.clear();
        index.delta.main_retired.clear();
    }
}

// A row that stops counting where it was: its main postings or its slot.
inline void retire_row(TermIndex& index, int64_t row) noexcept {
    Delta& delta = index.delta;
    const int32_t state = delta.row_state[static_cast<size_t>(row)];
    if (state == kMainRow) {
        delta.main_retired[static_cast<size_t>(row)] = 1;
        ++delta.dead_main_rows;
        delta.dead_main_postings += index.main_length(row);
    } else if (state >= 0) {
        delta.live_postings -= delta.slot_length(state);
    }
}

// Appends a tokenised batch as new rows after every row (its terms already in the
// vocabulary through `remap`). On an exception the index is unchanged.
inline void append_pending(TermIndex& index, TokenisedBatch& batch, const TermRemap& remap) {
    const int64_t n = batch.n_texts;
    if (index.internal_rows() + n > kMaxCount) throw std::length_error("an index holds at most 2147483647 documents");
    const bool started = track_rows(index);
    Delta& delta = index.delta;
    SlotWriter writer(delta);
    try {
        writer.reserve(static_cast<size_t>(n));
        int64_t row = index.internal_rows();
        std::vector<int32_t> global, scratch;
        for (size_t c = 0; c < batch.chunks.size(); ++c) {
            const std::vector<int32_t>& local = remap[c];
            batch.chunks[c].texts.for_each_text(
                [&](const int32_t* ids, size_t count) {
                    global.resize(count);
                    for (size_t i = 0; i < count; ++i) global[i] = local[static_cast<size_t>(ids[i])];
                    writer.write(static_cast<int32_t>(row++), global.data(), count);
                },
                scratch);
        }
    } catch (...) {
        writer.undo();
        untrack_if_idle(index, started);
        throw;
    }
    // Nothing below allocates: row_state has room for n more.
    for (int64_t i = 0; i < n; ++i) {
        const int32_t slot = writer.first_slot() + static_cast<int32_t>(i);
        delta.row_state.push_back(slot);
        delta.live_postings += delta.slot_length(slot);
    }
    delta.appended += n;
    index.n_docs += n;
}

// New term lists for some rows (a later entry for the same row wins), each the slice
// terms[offsets[i] .. offsets[i + 1]).
struct Replacements {
    std::vector<int64_t> rows;
    std::vector<int64_t> offsets{0};
    std::vector<int32_t> terms;
};

// Replaces the term lists of rows that are not deleted. On an exception the index is
// unchanged.
inline void replace_rows(TermIndex& index, const Replacements& replacements) {
    const size_t n = replacements.rows.size();
    const bool started = track_rows(index);
    Delta& delta = index.delta;
    SlotWriter writer(delta);
    try {
        writer.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            const int64_t begin = replacements.offsets[i];
            writer.write(static_cast<int32_t>(replacements.rows[i]), replacements.terms.data() + begin,
                         static_cast<size_t>(replacements.offsets[i + 1] - begin));
        }
    } catch (...) {
        writer.undo();
        untrack_if_idle(index, started);
        throw;
    }
    for (size_t i = 0; i < n; ++i) {
        const int64_t row = replacements.rows[i];
        const int32_t slot = writer.first_slot() + static_cast<int32_t>(i);
        retire_row(index, row);
        delta.row_state[static_cast<size_t>(row)] = slot;
        delta.live_postings += delta.slot_length(slot);
    }
}

// Deletes rows (internal, ascending, each once, none deleted before): later rows move
// up. On an exception the index is unchanged.
inline void remove_rows(TermIndex& index, const std::vector<int64_t>& rows) {
    const bool started = track_rows(index);
    Delta& delta = index.delta;
    DeadSlots removed;
    try {
        removed = delta.removed.with(rows);
    } catch (...) {
        untrack_if_idle(index, started);
        throw;
    }
    for (const int64_t row : rows) {
        retire_row(index, row);
        delta.row_state[static_cast<size_t>(row)] = kRemoved;
    }
    delta.removed.swap(removed);
    index.n_docs -= static_cast<int64_t>(rows.size());
}

// The main rows' offsets rebuilt from the term postings (after a load): how many
// postings name each position. The term postings must be valid for n_docs.
inline void rebuild_document_offsets(TermIndex& index) {
    std::vector<int64_t> indptr(static_cast<size_t>(index.n_docs) + 1, 0);
    for (const int32_t p : index.term_indices) ++indptr[static_cast<size_t>(p) + 1];
    for (int64_t d = 0; d < index.n_docs; ++d) indptr[static_cast<size_t>(d) + 1] += indptr[static_cast<size_t>(d)];
    index.doc_indptr.swap(indptr);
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

// What a search reads: the main term postings and, when edits are pending, the delta.
// Documents are counted in "slot space": main row p at p, delta slot s at
// main_rows + s; a count whose row no longer lives there is dropped when it is read.
struct PostingsView {
    const int64_t* indptr;
    const int32_t* indices;
    int64_t n_terms;     // rows of the main postings
    int64_t main_rows;
    const Delta* delta;  // null when nothing is pending

    int64_t slot_space() const { return main_rows + (delta ? delta->slots() : 0); }
    // The term's slots in the delta, or null.
    const std::vector<int32_t>* delta_slots(int32_t t) const {
        if (!delta) return nullptr;
        auto found = delta->postings.find(t);
        return found == delta->postings.end() ? nullptr : &found->second;
    }
};

inline PostingsView postings_of(const TermIndex& index) {
    return {index.term_indptr.data(), index.term_indices.data(), index.main_terms(), index.main_rows(),
            index.delta.pending() ? &index.delta : nullptr};
}

// The search's candidate mask over slot space from visible positions (those outside
// [0, n_docs) ignored): each allowed position marks the slot its row lives in. Null
// when the memory cannot be had.
inline nuvaro::PositionMask slot_mask(const TermIndex& index, const int64_t* positions, int64_t count, bool* any_marked) noexcept {
    const PostingsView view = postings_of(index);
    nuvaro::PositionMask mask = nuvaro::zeroed_position_mask(view.slot_space());
    bool any = false;
    if (mask) {
        for (int64_t i = 0; i < count; ++i) {
            const int64_t v = positions[i];
            if (v < 0 || v >= index.n_docs) continue;
            const int64_t row = index.internal_row(v);
            const int32_t state = index.row_state(row);
            mask[static_cast<size_t>(state == kMainRow ? row : view.main_rows + state)] = 1;
            any = true;
        }
    }
    *any_marked = any;
    return mask;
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
    // Terms past the main postings' rows are read only from the delta.
    const int64_t rows = index.n_terms();
    for (size_t id = 0; id < scratch_terms.size(); ++id) {
        auto found = index.vocab.find(scratch_terms.key(static_cast<int32_t>(id)));
        if (found != index.vocab.end() && found->second < rows) global[id] = found->second;
    }
    for (const int32_t local : scratch.terms)
        if (global[static_cast<size_t>(local)] >= 0) out.push_back(global[static_cast<size_t>(local)]);
}

// The postings as a source of the counting top-k kernel. Documents are counted in slot
// space; with edits pending, a count whose row no longer lives in its slot is dropped
// when it is read, and a live one ranks by its internal row, whose order among live
// rows is the visible one.
template <bool kPending>
struct OverlapSource {
    const PostingsView& view;

    int64_t count(int32_t t) const noexcept {
        int64_t n = (!kPending || t < view.n_terms) ? view.indptr[t + 1] - view.indptr[t] : 0;
        if constexpr (kPending)
            if (const std::vector<int32_t>* slots = view.delta_slots(t)) n += static_cast<int64_t>(slots->size());
        return n;
    }
    template <class Visit>
    void for_each(int32_t t, Visit&& visit) const noexcept {
        if (!kPending || t < view.n_terms) {
            const int64_t end = view.indptr[t + 1];
            for (int64_t j = view.indptr[t]; j < end; ++j) visit(view.indices[j]);
        }
        if constexpr (kPending) {
            if (const std::vector<int32_t>* slots = view.delta_slots(t)) {
                const int32_t base = static_cast<int32_t>(view.main_rows);
                for (const int32_t s : *slots) visit(base + s);
            }
        }
    }
    int64_t rank(int64_t p) const noexcept {
        if constexpr (!kPending) return p;
        const Delta& delta = *view.delta;
        if (p < view.main_rows) return delta.main_retired[static_cast<size_t>(p)] ? -1 : p;
        const int32_t s = static_cast<int32_t>(p - view.main_rows);
        const int32_t row = delta.slot_row[static_cast<size_t>(s)];
        return delta.row_state[static_cast<size_t>(row)] == s ? row : -1;
    }
    int64_t position(int64_t row) const noexcept {
        if constexpr (!kPending) return row;
        return view.delta->removed.position_of(row);
    }
};

inline nuvaro::QueryTermBatch batch_of(const QueryTerms& queries) noexcept {
    return {queries.terms.data(), queries.offsets.data(), queries.n_queries()};
}

// What scoring the queries needs of each thread's scratch.
inline nuvaro::ScratchNeeds search_needs(const QueryTerms& queries, const PostingsView& postings) noexcept {
    const nuvaro::QueryTermBatch batch = batch_of(queries);
    if (postings.delta) return nuvaro::scratch_needs_in(batch, OverlapSource<true>{postings}, postings.slot_space());
    return nuvaro::scratch_needs_in(batch, OverlapSource<false>{postings}, postings.slot_space());
}

// Scores every query into its row of out_ids / out_scores (k columns), serially with
// team 1, else on an OpenMP team of up to `team` threads: the counting top-k kernel
// over the postings and whatever edits are pending. False, scoring nothing, when the
// buffers do not fit.
inline bool search_queries(const QueryTerms& queries, const PostingsView& postings, int32_t k, const uint8_t* mask,
                           int team, nuvaro::CountBuffers& buffers, int64_t* out_ids, double* out_scores,
                           StopCheck* stop = nullptr) noexcept {
    const nuvaro::QueryTermBatch batch = batch_of(queries);
    if (postings.delta)
        return nuvaro::count_topk(OverlapSource<true>{postings}, batch, postings.slot_space(), k, mask, team, buffers,
                                  out_ids, out_scores, stop);
    return nuvaro::count_topk(OverlapSource<false>{postings}, batch, postings.slot_space(), k, mask, team, buffers,
                              out_ids, out_scores, stop);
}

}  // namespace nuvaro::overlap
