// Positions of the hits that a gated index hands back, as it checks them against the
// positions a search allowed: a document's position from its key (its position when it
// was added) and the keys deleted since, and whether a mask of the allowed positions
// marks a position.
//
// Header only, no Python.
#pragma once

#include <algorithm>
#include <cstdint>

namespace nuvaro {

// The position of `key` once the `count` keys of `gone` (ascending, without `key`) are
// taken out of the numbering: the key less the taken keys below it. The one statement of
// that rule: the gated index's positions (two sorted arrays of deleted keys, below) and the
// keyword index's pending slots (dead slots) both go through it.
inline int64_t key_position(int64_t key, const int64_t* gone, int64_t count) noexcept {
    return key - (std::lower_bound(gone, gone + count, key) - gone);
}

// The same with the taken keys in two ascending arrays that share none.
inline int64_t key_position(int64_t key, const int64_t* gone, int64_t gone_count, const int64_t* recent,
                            int64_t recent_count) noexcept {
    return key_position(key, gone, gone_count) - (std::lower_bound(recent, recent + recent_count, key) - recent);
}

// Whether a mask of `rows` rows ((rows + 63) / 64 words) marks position `p`; no position
// outside [0, rows) is marked.
inline bool marked(const uint64_t* bits, int64_t rows, int64_t p) noexcept {
    return p >= 0 && p < rows && ((bits[p >> 6] >> (p & 63)) & 1u) != 0;
}

// The first of `count` positions that the mask does not mark, -1 (an empty slot of a
// result) skipped; -1 when it marks all. Any other negative value is no position and
// is unmarked.
inline int64_t first_unmarked(const int64_t* positions, int64_t count, const uint64_t* bits, int64_t rows) noexcept {
    for (int64_t i = 0; i < count; ++i) {
        const int64_t p = positions[i];
        if (p != -1 && !marked(bits, rows, p)) return i;
    }
    return -1;
}

}  // namespace nuvaro
