// The hits of a search result, read natively: a list of hits (one query's) or of lists
// of hits (a batch's), each hit of one exact tuple type whose second field is its id (a
// `SearchResult`). An id is looked up in a dict of exact str ids -> exact int keys.
//
// Only exact types are read: an exact str hashes and compares without running
// interpreter code, so the borrowed items stay their lists' while the walk reads them.
// Anything else is left to the caller's own (Python) reading.
#pragma once

#include "pylayer/conversions.hpp"
#include "pylayer/errors.hpp"
#include "pylayer/interpreter_lock.hpp"

#include <cstdint>

namespace nuvaro::py {

// What `check_hits` gives for a result it does not read (a hit or an id of
// another type than the ones above).
inline constexpr int64_t kHitsNotRead = -2;

namespace result_hits_detail {

// 1: `inside(key)` holds for the hit's key; 0: it does not, or the id has no key;
// kHitsNotRead: not read here.
template <typename Inside>
int64_t read_hit(PyObject* hit, PyTypeObject* hit_type, PyObject* keys, Inside& inside) {
    if (Py_TYPE(hit) != hit_type || PyTuple_GET_SIZE(hit) < 2) return kHitsNotRead;
    PyObject* id = PyTuple_GET_ITEM(hit, 1);
    if (!PyUnicode_CheckExact(id)) return kHitsNotRead;
    PyObject* key = PyDict_GetItemWithError(keys, id);
    if (key == nullptr) {
        if (PyErr_Occurred()) throw_current_error();
        return 0;
    }
    if (!PyLong_CheckExact(key)) return kHitsNotRead;
    const long long value = PyLong_AsLongLong(key);
    if (value == -1 && PyErr_Occurred()) throw_current_error();
    return inside(static_cast<int64_t>(value)) ? 1 : 0;
}

}  // namespace result_hits_detail

// What `check_hits` found: the hits as it checked them, or the first that it refused.
struct CheckedHits {
    // New lists of the same shape holding the very hits that were checked (an exact hit
    // tuple of an exact str id reads the same every time): what leaves the check is
    // what it read, whatever a signal handler run between entries does to the
    // caller's lists. None unless every hit is inside.
    nb::object hits;
    // The number (in result order, a batch's rows one after another) of the first hit
    // whose id has no key in `keys` or whose key `inside` refuses; kHitsNotRead when
    // the result is not read here; -1 when every hit is inside.
    int64_t outside = -1;
};

// Checks every hit of `hits` with `inside`, reading a copy of each list. Not read here
// (kHitsNotRead): `hits` not an exact list, `keys` not an exact dict, `hit_type` not a
// tuple type, a hit or id of another type, or a list that changed while its copy was
// allocated. Signals are checked between entries.
template <typename Inside>
CheckedHits check_hits(nb::handle hits, nb::handle hit_type, nb::handle keys, Inside&& inside) {
    const CheckedHits not_read{nb::none(), kHitsNotRead};
    if (!PyList_CheckExact(hits.ptr()) || !PyType_Check(hit_type.ptr()) || !PyDict_CheckExact(keys.ptr()))
        return not_read;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(hit_type.ptr());
    // Hits are read as tuples: a hit type rebound to another class is left to the caller.
    if (!PyType_IsSubtype(type, &PyTuple_Type)) return not_read;
    nb::object entries = list_without(hits, {}, PyList_GET_SIZE(hits.ptr()));
    if (!entries.is_valid()) return not_read;
    int64_t number = 0;
    for (Py_ssize_t e = 0; e < PyList_GET_SIZE(entries.ptr()); ++e) {
        if ((e & 0xFFF) == 0xFFF) check_interrupt();
        PyObject* entry = PyList_GET_ITEM(entries.ptr(), e);
        if (PyList_CheckExact(entry)) {
            nb::object row = list_without(entry, {}, PyList_GET_SIZE(entry));
            if (!row.is_valid()) return not_read;
            for (Py_ssize_t h = 0; h < PyList_GET_SIZE(row.ptr()); ++h, ++number) {
                const int64_t verdict = result_hits_detail::read_hit(PyList_GET_ITEM(row.ptr(), h), type, keys.ptr(), inside);
                if (verdict != 1) return {nb::none(), verdict == kHitsNotRead ? kHitsNotRead : number};
            }
            // The copy's own row in place of the caller's list (which `hits` still holds).
            PyList_SetItem(entries.ptr(), e, row.release().ptr());
        } else {
            const int64_t verdict = result_hits_detail::read_hit(entry, type, keys.ptr(), inside);
            if (verdict != 1) return {nb::none(), verdict == kHitsNotRead ? kHitsNotRead : number};
            ++number;
        }
    }
    return {std::move(entries), -1};
}

}  // namespace nuvaro::py
