// What the bindings of the two postings indexes (keyword, term overlap) share about their
// pending edits: the fold policy's floor as the module holds it, and the id map a fold
// swaps in. The policy itself and the slot numbering are nuvaro/pending_slots.hpp's.
#pragma once

#include "nuvaro/pending_slots.hpp"
#include "pylayer/index_toolkit.hpp"

#include <vector>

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

// What an internal check of a postings index raises: no legitimate sequence of calls
// reaches it (a caller that changed the list the `ids` property hands out can), and
// the index's rows can no longer be trusted, so the message says where sound ones are.
[[noreturn]] inline void raise_inconsistent(const char* what) {
    raise(PyExc_RuntimeError, "Index state is inconsistent \xe2\x80\x94 {}. Load the index from its last save.", what);
}

// An id maps to a slot that holds no live document.
[[noreturn]] inline void raise_id_outside_documents() { raise_inconsistent("an id maps outside the documents"); }

// The id map of a fold that drops the `dead` slots of `slots`, made from the index's
// own map (id -> slot): every id keeps the document its slot holds, which the fold
// numbers by its position (the slot less the dead slots below it). An id listed twice
// keeps the place the map gave it, the later one. Not made from the id list: the `ids`
// property hands out the index's own list, which a caller may reorder in place, and a
// fold must not give rows other ids. Made apart from the index, before the folded rows
// go in; nothing here polls for Ctrl-C, so the fold that follows is never reported as
// failed.
inline nb::dict id_map_after_fold(nb::handle id_to_pos, const nuvaro::DeadSlots& dead, int64_t slots) {
    // Every slot's position (-1: dead) in one pass, where a search of the dead slots per
    // id would cost more than the whole map at a million documents.
    std::vector<int64_t> position_of(static_cast<size_t>(slots));
    {
        GilRelease release;
        const std::vector<int64_t>& gone = dead.slots();
        size_t next = 0;
        for (int64_t slot = 0, position = 0; slot < slots; ++slot) {
            const bool is_dead = next < gone.size() && gone[next] == slot;
            next += is_dead;
            position_of[static_cast<size_t>(slot)] = is_dead ? -1 : position++;
        }
    }
    // The copy keeps the map's table, so setting each id again replaces its value in
    // place; the map itself is only read.
    nb::dict positions = nb::borrow<nb::dict>(steal_or_throw(PyDict_Copy(id_to_pos.ptr())));
    Py_ssize_t at = 0;
    PyObject *id, *slot;
    while (PyDict_Next(id_to_pos.ptr(), &at, &id, &slot)) {
        int overflow = 0;
        const long long held = PyLong_CheckExact(slot) ? PyLong_AsLongLongAndOverflow(slot, &overflow) : -1;
        const bool in_range = held >= 0 && held < slots && overflow == 0;
        const int64_t position = in_range ? position_of[static_cast<size_t>(held)] : -1;
        if (position < 0) raise_id_outside_documents();
        // Owned: an id a caller put in the list may hash by code of its own.
        nb::object key = nb::borrow(id);
        nb::object value = steal_or_throw(PyLong_FromLongLong(position));
        if (PyDict_SetItem(positions.ptr(), key.ptr(), value.ptr()) != 0) throw_current_error();
    }
    return positions;
}

}  // namespace nuvaro::py
