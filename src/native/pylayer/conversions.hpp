// Conversions and checks of interpreter values, with the messages of compiled extension
// modules: integers (`to_int32`, `to_index64`, `number_as_int`), truth, exact-type and
// instance checks of arguments and results, snapshots and lookups, unpacking, the `with`
// statement, and clamping what a rebindable thread policy answers.
#pragma once

#include "pylayer/calls.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace nuvaro::py {

// ---------------------------------------------------------------------------
// Conversions and checks
// ---------------------------------------------------------------------------

// "an integer is required", followed by the argument and what it was given when its
// `name` is known (k="10" is then told from a k of 10).
[[noreturn]] inline void raise_integer_required(nb::handle value, const char* name) {
    if (name) raise(PyExc_TypeError, "an integer is required: {:.200} is a {:.200}", name, Py_TYPE(value.ptr())->tp_name);
    raise(PyExc_TypeError, "an integer is required");
}

// 32-bit C int: any object with an integer conversion (a float is truncated toward
// zero); otherwise "an integer is required". Out of range, the interpreter's overflow
// message, followed by the range when the argument's `name` is given.
inline int32_t to_int32(nb::handle value, const char* name = nullptr) {
    nb::object as_long;
    if (PyLong_Check(value.ptr())) {
        as_long = nb::borrow(value);
    } else {
        PyNumberMethods* number = Py_TYPE(value.ptr())->tp_as_number;
        if (!number || !number->nb_int) raise_integer_required(value, name);
        as_long = steal_or_throw(number->nb_int(value.ptr()));
        if (!PyLong_Check(as_long.ptr()))
            raise(PyExc_TypeError, "__int__ returned non-int (type {:.200})", Py_TYPE(as_long.ptr())->tp_name);
    }
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(as_long.ptr(), &overflow);
    if (result == -1 && PyErr_Occurred()) throw_current_error();
    if (overflow != 0 || result > INT32_MAX || result < INT32_MIN) {
        if (name)
            raise(PyExc_OverflowError, "value too large to convert to int: {:.200} must lie between {} and {}", name,
                  static_cast<long long>(INT32_MIN), static_cast<long long>(INT32_MAX));
        raise(PyExc_OverflowError, "value too large to convert to int");
    }
    return static_cast<int32_t>(result);
}

// 64-bit index: ints, bools and integer scalars only (a float is refused).
inline int64_t to_index64(nb::handle value) {
    nb::object index = steal_or_throw(PyNumber_Index(value.ptr()));
    long long result = PyLong_AsLongLong(index.ptr());
    if (result == -1 && PyErr_Occurred()) throw_current_error();
    return static_cast<int64_t>(result);
}

// The index protocol (a float is refused with the interpreter's TypeError), or nothing
// when the integer lies beyond the int64 range: a position that far out names no row.
inline std::optional<int64_t> to_index64_if_fits(nb::handle value) {
    nb::object index = steal_or_throw(PyNumber_Index(value.ptr()));
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (result == -1 && PyErr_Occurred()) throw_current_error();
    if (overflow != 0) return std::nullopt;
    return static_cast<int64_t>(result);
}

// sequence[index] as an owned reference, or an invalid object when `index` lies past
// the end. A list is read directly, its length checked at the moment of the read.
inline nb::object item_if_present(nb::handle sequence, int64_t index) {
    if (PyList_CheckExact(sequence.ptr())) {
        if (index < 0 || index >= PyList_GET_SIZE(sequence.ptr())) return nb::object();
        return nb::borrow(PyList_GET_ITEM(sequence.ptr(), static_cast<Py_ssize_t>(index)));
    }
    if (index < 0 || index >= static_cast<int64_t>(nb::len(sequence))) return nb::object();
    return steal_or_throw(PySequence_GetItem(sequence.ptr(), static_cast<Py_ssize_t>(index)));
}

// len(value), or -1 for an object without a length.
inline int64_t length_if_sized(nb::handle value) {
    const Py_ssize_t length = PyObject_Length(value.ptr());
    if (length < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_current_error();
        PyErr_Clear();
        return -1;
    }
    return static_cast<int64_t>(length);
}

// A parameter declared as an interpreter integer: an exact int passes as it is; any
// other number (float, bool, NumPy scalar ...) goes through int(), which truncates
// toward zero and raises its own errors (NaN, infinity); a non-number is refused with
// the compiled-extension wording.
inline nb::object number_as_int(nb::handle value, const char* name) {
    if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
    if (!PyNumber_Check(value.ptr()))
        raise(PyExc_TypeError, "Argument '{:.200}' has incorrect type (expected {:.5}, got {:.200})", name, "int",
              Py_TYPE(value.ptr())->tp_name);
    return steal_or_throw(PyNumber_Long(value.ptr()));
}

// The characters of a str, or of an instance of a subclass, as an exact str: what a
// message shows of a name it was given, whatever a subclass's __str__ would say.
inline nb::object str_text(nb::handle text) { return steal_or_throw(PyUnicode_FromObject(text.ptr())); }

inline double to_double(nb::handle value) {
    const double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) throw_current_error();
    return result;
}

// The type of `value`, and its name as a message shows it.
inline nb::handle class_of(nb::handle value) { return reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())); }
inline const char* type_name_of(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// isinstance(value, type) for a built-in `type`, its subclasses included, without
// running any __instancecheck__.
inline bool is_instance(nb::handle value, PyTypeObject* type) { return PyObject_TypeCheck(value.ptr(), type); }

// A whole number as a setting takes one: anything with __index__ (int, NumPy integers)
// but a bool, which is a flag, and not a float, which 1.5 would silently truncate.
inline bool is_whole_number(nb::handle value) { return !PyBool_Check(value.ptr()) && PyIndex_Check(value.ptr()); }

// The value of an exact int that fits in 64 bits; nothing for any other object (a
// subclass included) or a larger int. Sets no error: for checks of loaded data.
inline std::optional<int64_t> exact_int_value(nb::handle value) {
    if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || (result == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<int64_t>(result);
}

// float(value) for an object that has a float conversion; nothing for one that has none
// or whose int is too large for a double (the interpreter's TypeError and OverflowError).
// Any other error its __float__ raises passes on.
inline std::optional<double> double_if_number(nb::handle value) {
    const double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
            throw_current_error();
        PyErr_Clear();
        return std::nullopt;
    }
    return result;
}

// Whether `value` is a str (or a subclass) of no characters, by its storage: a
// subclass's __len__ is not consulted.
inline bool is_empty_str(nb::handle value) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0;
}

inline bool truth(nb::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw_current_error();
    return result != 0;
}

inline nb::object py_bool(bool value) { return nb::borrow(value ? Py_True : Py_False); }

// `item in container`, with the container's own membership test.
inline bool contains(nb::handle container, nb::handle item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw_current_error();
    return found != 0;
}

// Whether `value` is exactly of the built-in `type` (a subclass is not).
inline bool has_exact_type(nb::handle value, PyTypeObject* type) { return Py_TYPE(value.ptr()) == type; }

// Exact-type check of a declared `list`, `str`, `dict`, `tuple` or `set` argument;
// `advice`, when given, follows the message (what to pass, or where this goes instead).
inline void require_exact_type(nb::handle value, PyTypeObject* expected, const char* name, bool none_ok = true,
                               const char* advice = nullptr) {
    if (Py_TYPE(value.ptr()) == expected) return;
    if (none_ok && value.is_none()) return;
    if (advice)
        raise(PyExc_TypeError, "Argument '{:.200}' has incorrect type (expected {:.200}, got {:.200}). {}", name,
              expected->tp_name, Py_TYPE(value.ptr())->tp_name, advice);
    raise(PyExc_TypeError, "Argument '{:.200}' has incorrect type (expected {:.200}, got {:.200})", name,
          expected->tp_name, Py_TYPE(value.ptr())->tp_name);
}

// Argument declared as a class (numpy.ndarray, say): instances of subclasses pass.
inline void require_argument_instance(nb::handle value, nb::handle expected, const char* name, bool none_ok = true) {
    if (none_ok && value.is_none()) return;
    const int matches = PyObject_IsInstance(value.ptr(), expected.ptr());
    if (matches < 0) throw_current_error();
    if (matches) return;
    raise(PyExc_TypeError, "Argument '{:.200}' has incorrect type (expected {:.200}, got {:.200})", name,
          reinterpret_cast<PyTypeObject*>(expected.ptr())->tp_name, Py_TYPE(value.ptr())->tp_name);
}

// A result or local declared as a built-in type (tuple, list, dict ...). None passes
// unless `none_ok` is false.
inline void require_builtin_result(nb::handle value, PyTypeObject* expected, bool none_ok = true) {
    if ((none_ok && value.is_none()) || Py_TYPE(value.ptr()) == expected) return;
    raise(PyExc_TypeError, "Expected {:.42}, got {:.200}", expected->tp_name, Py_TYPE(value.ptr())->tp_name);
}

// A result declared as a native class; instances of subclasses pass, None does not. The
// class is named alone ("_TextCore"), without its module.
inline void require_native_result(nb::handle value, PyTypeObject* expected) {
    if (PyObject_TypeCheck(value.ptr(), expected)) return;
    const char* dot = std::strrchr(expected->tp_name, '.');
    raise(PyExc_TypeError, "Cannot convert {:.200} to {:.200}", Py_TYPE(value.ptr())->tp_name,
          dot ? dot + 1 : expected->tp_name);
}

// set(iterable).
inline nb::set set_of(nb::handle iterable) {
    return nb::steal<nb::set>(steal_or_throw(PySet_New(iterable.ptr())).release());
}

// A tuple copy of any iterable: walked by native code while interpreter code (a
// __hash__, an override) could change the original.
inline nb::tuple snapshot_tuple(nb::handle iterable) {
    return nb::steal<nb::tuple>(steal_or_throw(PySequence_Tuple(iterable.ptr())).release());
}

// `dict.get(key)` without the method call, for lookups in a hot loop: the value as an
// owned reference, or an invalid object when the key is absent. `dict` is a dict
// (subclass hooks are not consulted); an error from the key's __hash__ or __eq__ raises.
inline nb::object dict_lookup(nb::handle dict, nb::handle key) {
    PyObject* value = nullptr;
    if (dict_get_item_ref(dict.ptr(), key.ptr(), &value) < 0) throw_current_error();
    return nb::steal(value);
}

// The value of a str key, or an invalid object when it is missing.
inline nb::object dict_get(nb::handle dict, const char* key) { return dict_lookup(dict, nb::str(key)); }

// next(iterator) as an owned reference, or an invalid object once it is exhausted; an
// error the iterator raises passes on.
inline nb::object next_item(nb::handle iterator) {
    PyObject* item = PyIter_Next(iterator.ptr());
    if (!item && PyErr_Occurred()) throw_current_error();
    return nb::steal(item);
}

// A new list holding `items` in order (their references move into it). The list is
// allocated once every item exists, so no interpreter code can see it half filled.
inline nb::list list_of(std::vector<nb::object>&& items) {
    nb::object made = steal_or_throw(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(made.ptr(), static_cast<Py_ssize_t>(i), items[i].release().ptr());
    items.clear();
    return nb::steal<nb::list>(made.release());
}

// A new list of `count` items, `item(i)` naming each in order as a handle that the
// caller's own table keeps alive; the list takes its own reference. `item` runs while
// the list still has empty slots, so it must not call into the interpreter: it reads a
// table, nothing more.
template <typename Item>
nb::list list_of_handles(int64_t count, Item&& item) {
    nb::object made = steal_or_throw(PyList_New(static_cast<Py_ssize_t>(count)));
    for (int64_t i = 0; i < count; ++i) {
        const nb::handle value = item(i);
        PyList_SET_ITEM(made.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(value.ptr()));
    }
    return nb::steal<nb::list>(made.release());
}

// A copy of the exact list `list` without the items at `skipped` (ascending, distinct
// positions inside it), the items shared, in one pass of pointer copies. An invalid
// object when `list` is no exact list, `skipped` is not such a set, or the list no
// longer holds `expected_size` items once the copy's room is allocated (an allocation
// can run a collector callback that changes it).
inline nb::object list_without(nb::handle list, const std::vector<int64_t>& skipped, int64_t expected_size) {
    if (!PyList_CheckExact(list.ptr()) || PyList_GET_SIZE(list.ptr()) != expected_size) return nb::object();
    for (size_t i = 0; i < skipped.size(); ++i)
        if (skipped[i] < 0 || skipped[i] >= expected_size || (i > 0 && skipped[i] <= skipped[i - 1]))
            return nb::object();
    const Py_ssize_t kept = static_cast<Py_ssize_t>(expected_size - static_cast<int64_t>(skipped.size()));
    nb::object made = steal_or_throw(PyList_New(kept));
    if (PyList_GET_SIZE(list.ptr()) != expected_size) return nb::object();
    Py_ssize_t at = 0;
    size_t next = 0;
    for (Py_ssize_t p = 0; p < static_cast<Py_ssize_t>(expected_size); ++p) {
        if (next < skipped.size() && skipped[next] == p) {
            ++next;
            continue;
        }
        PyList_SET_ITEM(made.ptr(), at++, Py_NewRef(PyList_GET_ITEM(list.ptr(), p)));
    }
    return made;
}

// Unpacks an iterable into exactly two items, with the interpreter's own messages.
inline std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    nb::object iterator = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iterator.is_valid()) {
        PyErr_Clear();
        raise(PyExc_TypeError, "cannot unpack non-iterable {:.200} object", Py_TYPE(value.ptr())->tp_name);
    }
    nb::object items = steal_or_throw(PySequence_Tuple(iterator.ptr()));
    const Py_ssize_t size = PyTuple_GET_SIZE(items.ptr());
    if (size > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (size < 2) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got {})", size);
    return {nb::borrow(PyTuple_GET_ITEM(items.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(items.ptr(), 1))};
}

// Unpacks exactly `count` items with the messages of compiled extension modules: "need
// more than %zd value%.1s to unpack", "too many values to unpack (expected %zd)", and
// for a non-iterable the interpreter's "'X' object is not iterable".
inline std::vector<nb::object> unpack_exactly(nb::handle value, Py_ssize_t count) {
    std::vector<nb::object> items;
    items.reserve(static_cast<size_t>(count));
    nb::object iterator = steal_or_throw(PyObject_GetIter(value.ptr()));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyIter_Next(iterator.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw_current_error();
            raise(PyExc_ValueError, "need more than {} value{:.1} to unpack", i, i == 1 ? "" : "s");
        }
        items.push_back(nb::steal(item));
    }
    PyObject* extra = PyIter_Next(iterator.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected {})", count);
    }
    if (PyErr_Occurred()) throw_current_error();
    return items;
}

// `with manager as entered: return body(entered)`. `__exit__` is looked up before
// `__enter__`, so an object that is no context manager raises AttributeError naming
// `__exit__`. An error in the body reaches `__exit__` and passes on unless it returns
// true, in which case the result is None.
template <typename Body>
nb::object with_context(nb::handle manager, Body&& body) {
    nb::object exit = nb::getattr(manager, interned("__exit__"));
    nb::object entered = nb::getattr(manager, interned("__enter__"))();
    nb::object result;
    try {
        result = body(nb::handle(entered));
    } catch (...) {
        translate_exception();
        nb::python_error error;
        nb::object traceback = error.traceback();  // absent for errors raised in native code
        if (!traceback.is_valid()) traceback = nb::none();
        if (truth(exit(error.type(), error.value(), traceback))) return nb::none();
        throw error;
    }
    exit(nb::none(), nb::none(), nb::none());
    return result;
}

// "<prefix><type name of value>", the message of a value of the wrong type.
[[noreturn]] inline void raise_type_name(PyObject* type, const char* prefix, nb::handle value) {
    raise(type, "{}{:.200}", prefix, Py_TYPE(value.ptr())->tp_name);
}

// What a rebindable thread policy answered, clamped to what one OpenMP team can run:
// at least one (the scratch holds a slot set per thread) and at most `ceiling`.
inline int32_t capped_thread_count(nb::handle answer, int32_t ceiling) {
    const int64_t threads = to_index64(answer);
    if (threads < 1) return 1;
    return static_cast<int32_t>(threads < ceiling ? threads : ceiling);
}

}  // namespace nuvaro::py
