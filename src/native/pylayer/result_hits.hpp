// The hits of a search result, read natively: a list of hits (one query's) or of lists
// of hits (a batch's), each hit of one exact tuple type whose second field is its id (a
// `SearchResult`). An id is looked up in a dict of exact str ids -> exact int keys.
//
// Only exact types are read: an exact str hashes and compares without running
// interpreter code, so the borrowed items stay their lists' while the walk reads them.
// Anything else is left to the caller's own (Python) reading.
#pragma once

#include "pylayer/errors.hpp"
#include "pylayer/interpreter_lock.hpp"

#include <cstdint>

namespace nuvaro::py {

// What `first_hit_outside` gives for a result it does not read (a hit or an id of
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

// The number (in result order, a batch's rows one after another) of the first hit whose
// id has no key in `keys` or whose key `inside` refuses; -1 when there is none;
// kHitsNotRead when `hits` is not an exact list, `keys` not an exact dict, `hit_type`
// not a tuple type, or a hit or id is of another type. Signals are checked between entries,
// every item read afresh after a check.
template <typename Inside>
int64_t first_hit_outside(nb::handle hits, nb::handle hit_type, nb::handle keys, Inside&& inside) {
    if (!PyList_CheckExact(hits.ptr()) || !PyType_Check(hit_type.ptr()) || !PyDict_CheckExact(keys.ptr()))
        return kHitsNotRead;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(hit_type.ptr());
    // Hits are read as tuples: a hit type rebound to another class is left to the caller.
    if (!PyType_IsSubtype(type, &PyTuple_Type)) return kHitsNotRead;
    int64_t number = 0;
    for (Py_ssize_t e = 0; e < PyList_GET_SIZE(hits.ptr()); ++e) {
        if ((e & 0xFFF) == 0xFFF) {
            check_interrupt();
            if (e >= PyList_GET_SIZE(hits.ptr())) break;
        }
        PyObject* entry = PyList_GET_ITEM(hits.ptr(), e);
        if (PyList_CheckExact(entry)) {
            for (Py_ssize_t h = 0; h < PyList_GET_SIZE(entry); ++h, ++number) {
                const int64_t verdict = result_hits_detail::read_hit(PyList_GET_ITEM(entry, h), type, keys.ptr(), inside);
                if (verdict != 1) return verdict == kHitsNotRead ? kHitsNotRead : number;
            }
        } else {
            const int64_t verdict = result_hits_detail::read_hit(entry, type, keys.ptr(), inside);
            if (verdict != 1) return verdict == kHitsNotRead ? kHitsNotRead : number;
            ++number;
        }
    }
    return -1;
}

}  // namespace nuvaro::py
