// What the bindings of the two postings indexes (keyword, term overlap) share about their
// pending edits: the fold policy's floor as the module holds it, and the id map a fold
// swaps in. The policy itself and the slot numbering are nuvaro/pending_slots.hpp's.
#pragma once

#include "nuvaro/pending_slots.hpp"
#include "pylayer/index_toolkit.hpp"

namespace nuvaro::py {

// The module's `_FOLD_FLOOR`: the fold policy's floor, kFoldFloor as bound. A test sets
// it lower (a positive int) to cross fold points with small data; anything else, or an
// attribute that is gone, leaves the policy's own floor.
inline void bind_fold_floor(nb::module_& module) { module.attr("_FOLD_FLOOR") = nb::int_(nuvaro::kFoldFloor); }

inline int64_t fold_floor() {
    nb::object value = optional_attribute(this_module, "_FOLD_FLOOR");
    if (!value.is_valid() || !has_exact_type(value, &PyLong_Type)) return nuvaro::kFoldFloor;
    const std::optional<int64_t> floor = to_index64_if_fits(value);
    return floor && *floor > 0 ? *floor : nuvaro::kFoldFloor;
}

// The id map of a fold that drops dead slots: every live document's id maps to its
// position, the later place winning for an id listed twice, as the map of the same ids
// after a rebuild. Made apart from the index, before the folded rows go in; nothing
// here polls for Ctrl-C, so the fold that follows is never reported as failed.
inline nb::dict id_map_after_fold(nb::handle ids) {
    nb::tuple snapshot = snapshot_tuple(ids);
    nb::dict positions;
    for (size_t p = 0; p < snapshot.size(); ++p) positions[snapshot[p]] = nb::int_(static_cast<int64_t>(p));
    return positions;
}

// What an internal check of a postings index raises: no legitimate sequence of calls
// reaches it (a caller that changed the list the `ids` property hands out can), and
// the index's rows can no longer be trusted, so the message says where sound ones are.
[[noreturn]] inline void raise_inconsistent(const char* what) {
    raise(PyExc_RuntimeError, "Index state is inconsistent \xe2\x80\x94 {}. Load the index from its last save.", what);
}

}  // namespace nuvaro::py
