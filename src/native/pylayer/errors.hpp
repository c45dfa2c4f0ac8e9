// Raising interpreter errors from native code: the one way an error set in the
// interpreter becomes a C++ exception (`throw_current_error`), the `raise` family, and
// `steal_or_throw` for C-API calls that return a new reference or null. Every other
// layer file builds on this one.
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>

#include <stdexcept>
#include <string>

namespace nuvaro::py {

namespace nb = nanobind;
using namespace nb::literals;

// ---------------------------------------------------------------------------
// Raising errors
// ---------------------------------------------------------------------------

// Throws the interpreter error that is currently set as a C++ exception; the entry
// wrappers (calls.hpp, functions.hpp) turn it back into the interpreter's error state.
[[noreturn]] inline void throw_current_error() { throw nb::python_error(); }

[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_current_error();
}

[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    raise(type, message.c_str());
}

// PyUnicode_FromFormat conventions: %U takes a str object, %S its str(), %R its repr().
template <typename... Args>
[[noreturn]] inline void raise_format(PyObject* type, const char* format, Args... args) {
    PyErr_Format(type, format, args...);
    throw_current_error();
}

// Raises `type` with exactly `argument` as the exception's only argument (a KeyError
// carrying the id itself, even when that id is a tuple or None).
[[noreturn]] inline void raise_with_argument(PyObject* type, nb::handle argument) {
    PyObject* error = PyObject_CallOneArg(type, argument.ptr());
    if (!error) throw_current_error();
    PyErr_SetObject(type, error);
    Py_DECREF(error);
    throw_current_error();
}

// MemoryError with a module's own text, thrown like nanobind's nb::value_error and its
// kin (nanobind names no MemoryError); a bare std::bad_alloc carries no text.
struct memory_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline nb::object steal_or_throw(PyObject* result) {
    if (!result) throw_current_error();
    return nb::steal(result);
}

}  // namespace nuvaro::py
