// The keyword index's pending edits: added, replaced and removed documents kept beside
// the main rows (keyword_rows.hpp) so that an edit costs what it touches, numbered by
// the slots of pending_slots.hpp, and the fold that gives the rows a rebuild would give;
// with the main rows and the edits read together as one posting source of the counting
// top-k kernel.
// Header only, no Python.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "keyword_rows.hpp"
#include "pending_slots.hpp"
#include "stop_check.hpp"

namespace nuvaro {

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

}  // namespace nuvaro
