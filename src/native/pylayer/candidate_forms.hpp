// `candidates` as every index reads it: `read_candidates` is the one reading of the
// argument, the gated index's included (through nuvaro_engine.kernels.core._read_candidates).
//
// The form is judged once, on the array NumPy makes of what was given, so a mask or a
// list of ids is recognised however it arrives (a list, an array, a memoryview, an
// object that only converts itself); a list is walked first as well, since NumPy reads
// `[5, True]` as the integers 5 and 1. What comes back is an integer array whose
// entries are the positions given, the caller's own integer array unchanged: positions
// outside the index are the index's to ignore, and an integer too large for int64 is
// made -1, which every index ignores as it ignores any negative position.
#pragma once

#include "nuvaro/candidate_set.hpp"
#include "pylayer/nuvaro_py.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace nuvaro::py {

// The shapes an index takes, each kind's own reading.
enum class CandidateShape {
    set,          // one list of positions for every query
    set_or_rows,  // that, or one row of positions per query (the vector index)
    flattened,    // one dimension or more, read as one set (the term-overlap and streaming indexes)
    gated,        // one set (the gated index)
    kernel,       // one set, a shape refused as a TypeError (the term-presence kernel)
};

inline constexpr const char* kMaskCandidates =
    "candidates are row positions (0 for the first document added, 1 for the next, ...), "
    "not a boolean mask: a mask's True and False would be read as rows 1 and 0; "
    "np.flatnonzero(mask) gives the positions of the rows it marks";

namespace candidate_forms {

// A Python bool or a NumPy bool scalar (or array).
inline bool is_boolean(nb::handle item) {
    if (PyBool_Check(item.ptr())) return true;
    if (PyLong_Check(item.ptr()) || PyFloat_Check(item.ptr())) return false;  // the common entries, read fast
    nb::object dtype = nb::getattr(item, "dtype", nb::none());
    return !dtype.is_none() && !PyList_Check(item.ptr()) && !PyTuple_Check(item.ptr()) &&
           nb::getattr(dtype, "kind", nb::none()).equal(nb::str("b"));
}

inline bool is_text(nb::handle item) { return PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr()); }
inline bool is_sequence(nb::handle item) { return PyList_Check(item.ptr()) || PyTuple_Check(item.ptr()); }

[[noreturn]] inline void refuse_ids(nb::object shown) {
    if (PyUnicode_Check(shown.ptr())) shown = nb::str(shown);  // NumPy's str_ prints as a plain str
    raise(PyExc_TypeError,
          "candidates are row positions (0 for the first document added, 1 for the next, ...), "
          "not ids: got {!r}; the index's ids list gives the id at each position",
          shown);
}

[[noreturn]] inline void refuse_value(nb::handle shown) {
    raise(PyExc_TypeError,
          "candidates are row positions (0 for the first document added, 1 for the next, ...), "
          "whole numbers: got {!r}",
          shown);
}

// What a kind takes, in the one text of a refused shape.
inline const char* accepted_forms(CandidateShape shape) {
    switch (shape) {
    case CandidateShape::set:
    case CandidateShape::gated:
    case CandidateShape::kernel:
        return "a list or a one-dimensional array of row positions, one set for every query";
    case CandidateShape::flattened:
        return "a list or an array of row positions (every row read as part of one set for every query)";
    case CandidateShape::set_or_rows:
        return "a list or an array of row positions: one set for every query, or one row per query with every "
               "row of one length (-1 fills a row)";
    }
    raise(PyExc_SystemError, "unknown candidate shape");
}

// `detail` is what was given: "shape (2, 3)", "one set", "rows of different lengths".
[[noreturn]] inline void refuse_shape(CandidateShape shape, const std::string& detail) {
    raise(shape == CandidateShape::kernel ? PyExc_TypeError : PyExc_ValueError, "candidates must be {}; got {}",
          accepted_forms(shape), detail);
}

// An array of numbers of a dimension the kind does not take. The vector and gated
// indexes keep the words their callers already match on.
[[noreturn]] inline void refuse_dimensions(CandidateShape shape, nb::handle array) {
    const std::string dimensions = std::string("shape ") + nb::str(shape_of(array)).c_str();
    if (shape == CandidateShape::set_or_rows) raise(PyExc_ValueError, "candidates must be 1D or 2D, got {}", dimensions);
    if (shape == CandidateShape::gated)
        raise(PyExc_ValueError, "candidates passed to GatedIndex must be a 1D array of positions.");
    refuse_shape(shape, dimensions);
}

// A sequence that is neither a list, a tuple nor an array (a deque, a UserList, a
// range): its entries, so that it is judged as the list of them is. Anything NumPy
// reads through an array interface or a buffer is left to NumPy.
inline nb::object entries_of_sequence(nb::handle candidates) {
    if (is_sequence(candidates) || !PySequence_Check(candidates.ptr()) || PyObject_CheckBuffer(candidates.ptr()) ||
        is_text(candidates) || PyByteArray_Check(candidates.ptr()))
        return nb::borrow(candidates);
    for (const char* interface : {"__array__", "__array_interface__", "__array_struct__"})
        if (nb::hasattr(candidates, interface)) return nb::borrow(candidates);
    return snapshot_tuple(candidates);
}

// One entry of a list or object array: an integer (a NumPy one included), or a float
// that is a whole number. Out of int64's range: -1.
inline int64_t position_of(nb::handle entry) {
    if (is_boolean(entry)) raise(PyExc_TypeError, kMaskCandidates);
    if (is_text(entry)) refuse_ids(nb::borrow(entry));
    if (PyFloat_Check(entry.ptr()) || nb::isinstance(entry, numpy("floating"))) {
        const double value = nb::cast<double>(nb::float_(entry));
        if (!std::isfinite(value) || value != std::trunc(value)) refuse_value(nb::float_(value));
        return std::fabs(value) < 0x1p63 ? static_cast<int64_t>(value) : -1;
    }
    if (!PyLong_Check(entry.ptr()) && !nb::isinstance(entry, numpy("integer"))) refuse_value(entry);
    nb::int_ whole(entry);
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (overflow != 0) return -1;
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

// Positions, as int64 entries in a new array of `array`'s shape, of an array whose
// entries are read one by one (`flat`, a snapshot).
inline nb::object positions_of_entries(nb::handle array) {
    nb::tuple entries = snapshot_tuple(array.attr("flat"));
    const auto made = ResultArray<int64_t>::empty({static_cast<int64_t>(entries.size())});
    int64_t* out = made.data();
    for (nb::handle entry : entries) *out++ = position_of(entry);
    return made.array().attr("reshape")(shape_of(array));
}

// Positions of a float array whose entries are all whole numbers; the first that is not
// is refused.
inline nb::object positions_of_floats(nb::handle array) {
    nb::object flat = numpy("ascontiguousarray")(array, "dtype"_a = numpy("float64")).attr("reshape")(-1);
    ArrayView<double, 1> view = ArrayView<double, 1>::acquire(flat);
    const int64_t count = view.shape(0);
    const auto made = ResultArray<int64_t>::empty({count});
    int64_t* out = made.data();
    const double* in = view.data();
    int64_t bad = -1;
    {
        std::optional<GilRelease> unlocked;
        if (count >= nuvaro::kCandidatePassReleaseAt) unlocked.emplace();
        for (int64_t i = 0; i < count; ++i) {
            const double value = in[i];
            if (!std::isfinite(value) || value != std::trunc(value)) {
                bad = i;
                break;
            }
            out[i] = std::fabs(value) < 0x1p63 ? static_cast<int64_t>(value) : -1;
        }
    }
    if (bad >= 0) refuse_value(nb::float_(in[bad]));
    return made.array().attr("reshape")(shape_of(array));
}

// A list's entries, and the entries of its rows, that a conversion would hide: bools
// (read as 1 and 0) and ids (an array of texts).
inline void walk_sequence(nb::handle candidates) {
    for (nb::handle item : snapshot_tuple(candidates)) {
        nb::object row = is_sequence(item) ? nb::object(snapshot_tuple(item)) : nb::make_tuple(item);
        for (nb::handle entry : row) {
            if (is_boolean(entry)) raise(PyExc_TypeError, kMaskCandidates);
            if (is_text(entry)) refuse_ids(nb::borrow(entry));
        }
    }
}

}  // namespace candidate_forms

// `candidates` read by the rule every index shares, its shape by `shape`: None stays
// None; otherwise an integer array, one-dimensional except for a vector index's rows.
// Refused, each with what is accepted: texts (ids), booleans (a mask), values that are
// no whole number (fractions, NaN, None, other objects), anything that is not a list
// or array (a bare number, a set, a dict, a generator) and a shape the kind does not take.
inline nb::object read_candidates(nb::handle candidates, CandidateShape shape) {
    using namespace candidate_forms;
    if (candidates.is_none()) return nb::none();
    if (is_text(candidates)) refuse_ids(nb::borrow(candidates));
    nb::object given = entries_of_sequence(candidates);
    if (is_sequence(given)) walk_sequence(given);
    nb::object array;
    try {
        array = numpy("asarray")(given);
    } catch (nb::python_error& error) {
        // NumPy's "inhomogeneous shape": lists of rows of different lengths.
        if (!error.matches(PyExc_ValueError) || !is_sequence(given) ||
            std::string(nb::str(error.value()).c_str()).find("inhomogeneous") == std::string::npos)
            throw;
        refuse_shape(shape, "rows of different lengths");
    }
    const int64_t ndim = ndim_of(array);
    nb::object dtype = array.attr("dtype");
    const std::string kind = nb::str(dtype.attr("kind")).c_str();
    if (kind == "b") raise(PyExc_TypeError, kMaskCandidates);
    if ((kind == "U" || kind == "S") && ndim > 0 && to_index64(array.attr("size")) > 0)
        refuse_ids(array.attr("flat")[nb::int_(0)]);
    // A bare number is an array of no dimension (refused as the vector and gated indexes
    // refuse every dimension they do not take); anything else NumPy wraps whole (a set,
    // a dict, a generator) is no list or array at all.
    if (ndim == 0 && kind != "O" && (shape == CandidateShape::set_or_rows || shape == CandidateShape::gated))
        refuse_dimensions(shape, array);
    if (ndim == 0) refuse_shape(shape, std::string("one ") + type_name_of(candidates));
    if (ndim != 1 && !(ndim == 2 && shape == CandidateShape::set_or_rows) && shape != CandidateShape::flattened)
        refuse_dimensions(shape, array);
    nb::object positions;
    if (kind == "i") {
        positions = array;
    } else if (kind == "u") {
        // Past int64's range: out of every index's range as well, and never wrapped.
        const nb::int_ largest(std::numeric_limits<int64_t>::max());
        const bool huge = to_index64(dtype.attr("itemsize")) == 8 && to_index64(array.attr("size")) > 0 &&
                          truth(numpy("greater")(array.attr("max")(), largest));
        positions = huge ? numpy("where")(numpy("greater")(array, largest), nb::int_(-1), array.attr("astype")(numpy("int64")))
                         : array;
    } else if (kind == "f") {
        positions = positions_of_floats(array);
    } else if (kind == "O") {
        positions = positions_of_entries(array);
    } else if (to_index64(array.attr("size")) == 0) {
        positions = numpy("zeros")(shape_of(array), "dtype"_a = numpy("int64"));
    } else {
        refuse_value(array.attr("flat")[nb::int_(0)]);
    }
    return shape == CandidateShape::flattened && ndim != 1 ? positions.attr("reshape")(-1) : positions;
}

}  // namespace nuvaro::py
