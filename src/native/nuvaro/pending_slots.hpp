// What the two postings indexes (keyword, term overlap) share about the edits they keep
// pending beside their main postings: how documents are numbered while edits are
// pending (slots, some of them dead), and the one policy for folding the edits into new
// main postings.
//
// Slots. The main postings hold slots 0 .. main - 1; an added document takes the next
// slot, an updated one keeps its slot (its terms move beside the main postings) and a
// deleted one leaves its slot dead. Slots stay in position order, so a document's
// position is its slot less the dead slots before it. A fold drops the dead slots and
// numbers every live document by its position again.
//
// The invariant an index keeps across a fold: its id map names slots, so the fold that
// swaps in the new main postings swaps in, in the same step, a map whose every slot has
// become its position; and no slot read from the map before a fold is used after it (a
// change folds, when a fold is due, before it reads a slot from the map, or once it has
// set the map).
//
// Header only, no Python.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "hit_positions.hpp"

namespace nuvaro {

// Pending edits are folded in once their postings (those beside the main postings and
// those skipped in them) pass a sixteenth of the main postings, and kFoldFloor. A fold
// costs a rebuild, linear in the postings: folding at a fixed share of them charges each
// edited posting a constant part of one, while a search reads little beside the main
// postings. The floor keeps a small index from folding on nearly every edit.
constexpr int64_t kFoldShare = 16;
constexpr int64_t kFoldFloor = int64_t{1} << 14;

inline int64_t fold_threshold(int64_t main_postings, int64_t floor = kFoldFloor) noexcept {
    return std::max(floor, main_postings / kFoldShare);
}

inline bool fold_due(int64_t pending_postings, int64_t main_postings, int64_t floor = kFoldFloor) noexcept {
    return pending_postings > fold_threshold(main_postings, floor);
}

// The dead slots, ascending, with what maps a slot to its position and back.
class DeadSlots {
public:
    bool empty() const noexcept { return dead_.empty(); }
    int64_t count() const noexcept { return static_cast<int64_t>(dead_.size()); }
    const std::vector<int64_t>& slots() const noexcept { return dead_; }
    // Bytes held, by capacity.
    int64_t held_bytes() const noexcept {
        return static_cast<int64_t>((dead_.capacity() + shift_.capacity()) * sizeof(int64_t));
    }

    bool is_dead(int64_t slot) const noexcept { return std::binary_search(dead_.begin(), dead_.end(), slot); }

    // The position of a live slot: the slot less the dead slots before it.
    int64_t position_of(int64_t slot) const noexcept {
        return key_position(slot, dead_.data(), static_cast<int64_t>(dead_.size()));
    }
    // The slot of a live position. shift_[i] = dead_[i] - i is the number of live slots
    // before dead_[i], so the dead slots before position p's slot are those with
    // shift_[i] <= p.
    int64_t slot_of(int64_t position) const noexcept {
        return position + (std::upper_bound(shift_.begin(), shift_.end(), position) - shift_.begin());
    }

    // These dead slots and `more` (ascending, distinct, none of them dead yet), built
    // apart so that the caller swaps them in where nothing may fail.
    DeadSlots with(const std::vector<int64_t>& more) const {
        DeadSlots out;
        out.dead_.reserve(dead_.size() + more.size());
        std::merge(dead_.begin(), dead_.end(), more.begin(), more.end(), std::back_inserter(out.dead_));
        out.shift_.resize(out.dead_.size());
        for (size_t i = 0; i < out.dead_.size(); ++i) out.shift_[i] = out.dead_[i] - static_cast<int64_t>(i);
        return out;
    }

    void swap(DeadSlots& other) noexcept {
        dead_.swap(other.dead_);
        shift_.swap(other.shift_);
    }

private:
    std::vector<int64_t> dead_;   // ascending
    std::vector<int64_t> shift_;  // dead_[i] - i
};

}  // namespace nuvaro
