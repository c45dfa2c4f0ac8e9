// Every difference between the interpreter versions the package builds for (3.11 on):
// each C-API call that is newer than the oldest of them, behind one PY_VERSION_HEX test,
// with the older spelling beside it doing the same. The rest of the layer calls these
// and never tests the version itself.
#pragma once

#include "pylayer/errors.hpp"

namespace nuvaro::py {

// The error currently set, taken out of the interpreter's error state as one normalised
// exception instance with its traceback attached; an invalid object when none is set.
inline nb::object take_raised_error() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return nb::steal(PyErr_GetRaisedException());
#else
    // 3.11 keeps the error as type, value and traceback, the value possibly not yet an
    // instance: normalised here, as 3.12 always stores it.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && PyException_SetTraceback(value, traceback) < 0) {
        // Only a traceback that is not one fails here; the error it set stays set.
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return nb::object();
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return nb::steal(value);
#endif
}

// Sets `error`, an exception instance from `take_raised_error`, as the current error,
// its own traceback with it.
inline void restore_raised_error(nb::object error) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(error.release().ptr());
#else
    if (!error.is_valid()) {
        PyErr_Restore(nullptr, nullptr, nullptr);
        return;
    }
    PyObject* value = error.release().ptr();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
#endif
}

// getattr(object, name) that sets no AttributeError: 1 with `*value` an owned reference
// when found, 0 with `*value` null when missing, -1 with the error set when looking it
// up raised anything else.
inline int get_optional_attribute(PyObject* object, PyObject* name, PyObject** value) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(object, name, value);
#else
    *value = PyObject_GetAttr(object, name);
    if (*value) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
#endif
}

// dict[key] for a dict (its subclasses' hooks are not consulted): 1 with `*value` an
// owned reference when present, 0 with `*value` null when absent, -1 with the error set
// when the key's __hash__ or __eq__ raised.
inline int dict_get_item_ref(PyObject* dict, PyObject* key, PyObject** value) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, value);
#else
    // Borrowed, so taken at once: nothing runs between the lookup and the new reference.
    *value = Py_XNewRef(PyDict_GetItemWithError(dict, key));
    if (*value) return 1;
    return PyErr_Occurred() ? -1 : 0;
#endif
}

// Whether the interpreter is being torn down.
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

}  // namespace nuvaro::py
