// The one place where nuvaro_engine's extension modules meet the interpreter's object
// model: argument parsing and errors, integer conversions, typed array views, native
// classes (fields, read-only properties, overridable methods, pickling refusal, cyclic
// GC) and module-level lookups. Every message text that several modules show lives here
// once. Binding files include this header and stay thin; compute lives in ../nuvaro.
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nuvaro::py {

namespace nb = nanobind;

// ---------------------------------------------------------------------------
// Raising errors
// ---------------------------------------------------------------------------

// Throws the interpreter error that is currently set as a C++ exception; the entry
// wrappers below turn it back into the interpreter's error state.
[[noreturn]] inline void throw_current_error() { throw nb::python_error(); }

[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_current_error();
}

[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    raise(type, message.c_str());
}

template <typename... Args>
[[noreturn]] inline void raise_format(PyObject* type, const char* format, Args... args) {
    PyErr_Format(type, format, args...);
    throw_current_error();
}

// Raises `type` with `prefix` followed by repr(value).
[[noreturn]] inline void raise_with_repr(PyObject* type, const char* prefix, PyObject* value) {
    PyObject* text = PyObject_Repr(value);
    if (!text) throw_current_error();
    PyErr_Format(type, "%s%U", prefix, text);
    Py_DECREF(text);
    throw_current_error();
}

inline nb::object steal_or_throw(PyObject* result) {
    if (!result) throw_current_error();
    return nb::steal(result);
}

// ---------------------------------------------------------------------------
// Entry wrappers: every function and method the interpreter calls goes through one
// of these, so no C++ exception ever crosses into the interpreter.
// ---------------------------------------------------------------------------

inline PyObject* translate_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error& error) {
        error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::invalid_argument& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::length_error& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::out_of_range& error) {
        PyErr_SetString(PyExc_IndexError, error.what());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown native exception");
    }
    return nullptr;
}

// Fast-call signature shared by module functions and methods.
using FastImpl = nb::object (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);

template <FastImpl Impl>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
    try {
        return Impl(self, args, nargs, kwnames).release().ptr();
    } catch (...) {
        return translate_exception();
    }
}

template <FastImpl Impl>
PyMethodDef method_def(const char* name, const char* doc, int extra_flags = 0) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(
                                 reinterpret_cast<void (*)(void)>(&fastcall_entry<Impl>)),
                       METH_FASTCALL | METH_KEYWORDS | extra_flags, doc};
}

template <FastImpl Impl>
PyCFunction method_pointer() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&fastcall_entry<Impl>));
}

// Method tables must outlive the module; they are kept here for the life of the process.
inline PyMethodDef* persistent_table(std::initializer_list<PyMethodDef> defs) {
    static std::deque<std::vector<PyMethodDef>> tables;
    tables.emplace_back(defs);
    tables.back().push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return tables.back().data();
}

// Adds plain module functions whose docstrings are exactly the given texts (no
// generated signature line in front of them).
inline void add_functions(nb::module_& module, std::initializer_list<PyMethodDef> defs) {
    if (PyModule_AddFunctions(module.ptr(), persistent_table(defs)) != 0) throw_current_error();
}

// ---------------------------------------------------------------------------
// Argument parsing with the wording of compiled extension functions
// ---------------------------------------------------------------------------

struct Signature {
    const char* function;                     // name shown in messages, without "()"
    std::initializer_list<const char*> names; // parameter names in order
    Py_ssize_t required;                      // leading parameters without a default
};

[[noreturn]] inline void raise_argument_count(const char* function, Py_ssize_t min_count,
                                              Py_ssize_t max_count, Py_ssize_t given) {
    const bool exact = min_count == max_count;
    const char* bound;
    Py_ssize_t expected;
    if (given < min_count) {
        bound = exact ? "exactly" : "at least";
        expected = min_count;
    } else {
        bound = exact ? "exactly" : "at most";
        expected = max_count;
    }
    raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function, bound, expected, expected == 1 ? "" : "s", given);
}

// Fills `out` (one borrowed reference per parameter, nullptr where a defaulted
// parameter was not passed). Raises TypeError on a missing, surplus, repeated or
// unexpected argument.
inline void parse_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames, PyObject** out) {
    const Py_ssize_t count = static_cast<Py_ssize_t>(sig.names.size());
    const char* const* names = sig.names.begin();
    if (nargs > count) raise_argument_count(sig.function, sig.required, count, nargs);
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
                found = i;
                break;
            }
        }
        if (found < 0)
            raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         sig.function, key);
        if (out[found])
            raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig.function, key);
        out[found] = args[nargs + j];
    }
    for (Py_ssize_t i = 0; i < sig.required; ++i) {
        if (!out[i]) raise_argument_count(sig.function, sig.required, count, i);
    }
}

// Convenience holder: `Arguments<3> a(sig, args, nargs, kwnames); a[0] ...`
template <size_t N>
struct Arguments {
    PyObject* values[N];
    Arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        parse_arguments(sig, args, nargs, kwnames, values);
    }
    PyObject* operator[](size_t i) const { return values[i]; }
    // The argument, or `fallback` when it was not passed.
    PyObject* get(size_t i, PyObject* fallback) const { return values[i] ? values[i] : fallback; }
    bool given(size_t i) const { return values[i] != nullptr; }
};

// ---------------------------------------------------------------------------
// Type checks
// ---------------------------------------------------------------------------

// Exact-type check of a declared `list`, `str`, `dict`, `tuple` or `set` argument.
inline void require_exact_type(PyObject* value, PyTypeObject* expected, const char* name,
                               bool none_ok = true) {
    if (Py_TYPE(value) == expected) return;
    if (none_ok && value == Py_None) return;
    raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected->tp_name, Py_TYPE(value)->tp_name);
}

// Argument declared as a class (e.g. numpy.ndarray): instances of subclasses pass.
inline void require_argument_instance(PyObject* value, PyTypeObject* expected, const char* name,
                                      bool none_ok = true) {
    if (none_ok && value == Py_None) return;
    if (PyObject_TypeCheck(value, expected)) return;
    raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected->tp_name, Py_TYPE(value)->tp_name);
}

// A result or local declared as a built-in type (tuple, list, dict ...). None passes.
inline void require_builtin_result(PyObject* value, PyTypeObject* expected) {
    if (value == Py_None || Py_TYPE(value) == expected) return;
    raise_format(PyExc_TypeError, "Expected %.42s, got %.200s", expected->tp_name,
                 Py_TYPE(value)->tp_name);
}

// A result declared as a native class; instances of subclasses and None pass.
inline void require_instance(PyObject* value, PyTypeObject* expected) {
    if (value == Py_None || PyObject_TypeCheck(value, expected)) return;
    raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value)->tp_name,
                 expected->tp_name);
}

// ---------------------------------------------------------------------------
// Scalar conversions
// ---------------------------------------------------------------------------

// 32-bit C int parameter: any object with an integer conversion (a float is truncated
// toward zero); otherwise "an integer is required".
inline int32_t to_int32(PyObject* value) {
    nb::object as_long;
    if (PyLong_Check(value)) {
        as_long = nb::borrow(value);
    } else {
        PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
        if (!number || !number->nb_int) raise(PyExc_TypeError, "an integer is required");
        as_long = steal_or_throw(number->nb_int(value));
        if (!PyLong_Check(as_long.ptr()))
            raise_format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(as_long.ptr())->tp_name);
    }
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(as_long.ptr(), &overflow);
    if (result == -1 && PyErr_Occurred()) throw_current_error();
    if (overflow != 0 || result > INT32_MAX || result < INT32_MIN)
        raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int32_t>(result);
}

// 64-bit index parameter: ints, bools and integer scalars only (a float is refused).
inline int64_t to_index64(PyObject* value) {
    nb::object index = steal_or_throw(PyNumber_Index(value));
    long long result = PyLong_AsLongLong(index.ptr());
    if (result == -1 && PyErr_Occurred()) throw_current_error();
    return static_cast<int64_t>(result);
}

inline bool truth(PyObject* value) {
    int result = PyObject_IsTrue(value);
    if (result < 0) throw_current_error();
    return result != 0;
}

inline bool compare(PyObject* a, PyObject* b, int op) {
    int result = PyObject_RichCompareBool(a, b, op);
    if (result < 0) throw_current_error();
    return result != 0;
}

inline nb::object int_object(long long value) { return steal_or_throw(PyLong_FromLongLong(value)); }

inline nb::object py_bool(bool value) { return nb::borrow(value ? Py_True : Py_False); }

// ---------------------------------------------------------------------------
// Calls and lookups
// ---------------------------------------------------------------------------

// Interned name objects for the literal names native code looks up, made once: making
// and hashing a fresh string on every attribute lookup or keyword call costs more than
// the lookup itself. Keyed by the literal's address, checked against its text so that
// a name from another buffer is never confused with it. Used with the GIL held.
inline PyObject* interned(const char* name) {
    struct Entry {
        std::string text;
        PyObject* object;
    };
    static std::unordered_map<const void*, Entry> cache;
    auto found = cache.find(name);
    if (found != cache.end() && found->second.text == name) return found->second.object;
    PyObject* object = PyUnicode_InternFromString(name);
    if (!object) throw_current_error();
    // Entries live for the process: names are a fixed, small set of literals.
    cache[name] = Entry{name, object};
    return object;
}

// Module-level name looked up at every use, so that rebinding it on the module takes
// effect at the next call.
inline nb::object module_attr(PyObject* module, const char* name) {
    return steal_or_throw(PyObject_GetAttr(module, interned(name)));
}

inline nb::object attr(PyObject* object, const char* name) {
    return steal_or_throw(PyObject_GetAttr(object, interned(name)));
}

template <typename... Objects>
inline nb::object call(PyObject* callable, Objects... args) {
    PyObject* argv[] = {nullptr, static_cast<PyObject*>(args)...};
    return steal_or_throw(PyObject_Vectorcall(callable, argv + 1,
                                              sizeof...(Objects) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              nullptr));
}

inline nb::object call0(PyObject* callable) {
    return steal_or_throw(PyObject_CallNoArgs(callable));
}

// Calls `callable(*positional, **{names[i]: keywords[i]})`.
inline nb::object call_kw(PyObject* callable, std::initializer_list<PyObject*> positional,
                          std::initializer_list<const char*> names,
                          std::initializer_list<PyObject*> keywords) {
    std::vector<PyObject*> argv;
    argv.reserve(1 + positional.size() + keywords.size());
    argv.push_back(nullptr);
    argv.insert(argv.end(), positional.begin(), positional.end());
    argv.insert(argv.end(), keywords.begin(), keywords.end());
    nb::object kwnames = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char* name : names) {
        PyObject* key = interned(name);
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames.ptr(), i++, key);
    }
    return steal_or_throw(PyObject_Vectorcall(
        callable, argv.data() + 1, positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
        names.size() ? kwnames.ptr() : nullptr));
}

template <typename... Objects>
inline nb::object call_method(PyObject* object, const char* name, Objects... args) {
    nb::object method = attr(object, name);
    return call(method.ptr(), args...);
}

// A tuple of extents, as NumPy takes a shape.
inline nb::object shape_tuple(std::initializer_list<int64_t> extents) {
    nb::object shape = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(extents.size())));
    Py_ssize_t i = 0;
    for (int64_t extent : extents) PyTuple_SET_ITEM(shape.ptr(), i++, int_object(extent).release().ptr());
    return shape;
}

// np.<constructor>(shape[, fill], dtype=np.<dtype>), with `np` looked up on `module` at
// call time (e.g. "empty", "zeros", "full").
inline nb::object numpy_array(PyObject* module, const char* constructor,
                              std::initializer_list<int64_t> extents, const char* dtype,
                              PyObject* fill = nullptr) {
    nb::object np = module_attr(module, "np");
    nb::object function = attr(np.ptr(), constructor);
    nb::object type = attr(np.ptr(), dtype);
    nb::object shape = shape_tuple(extents);
    if (fill) return call_kw(function.ptr(), {shape.ptr(), fill}, {"dtype"}, {type.ptr()});
    return call_kw(function.ptr(), {shape.ptr()}, {"dtype"}, {type.ptr()});
}

// `directory / name` for a pathlib.Path.
inline nb::object path_join(const nb::object& directory, const char* name) {
    nb::object part = nb::str(name);
    return steal_or_throw(PyNumber_TrueDivide(directory.ptr(), part.ptr()));
}

// Unpacks an iterable into exactly two items, with the interpreter's own messages.
inline std::pair<nb::object, nb::object> unpack_pair(PyObject* value) {
    if (PyTuple_CheckExact(value) || PyList_CheckExact(value)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
        if (size == 2) {
            PyObject** items = PySequence_Fast_ITEMS(value);
            return {nb::borrow(items[0]), nb::borrow(items[1])};
        }
        if (size > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", size);
    }
    PyObject* iterator = PyObject_GetIter(value);
    if (!iterator) {
        PyErr_Clear();
        raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                     Py_TYPE(value)->tp_name);
    }
    nb::object it = nb::steal(iterator);
    nb::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw_current_error();
            raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
        }
        items[i] = nb::steal(item);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw_current_error();
    return {items[0], items[1]};
}

// ---------------------------------------------------------------------------
// Typed array views (buffer protocol): element type, number of dimensions and
// row-major contiguity are required exactly; read-only buffers are accepted; None is a
// view whose dimensions are all 0.
// ---------------------------------------------------------------------------

template <typename T>
struct ElementTraits;
#define NUVARO_ELEMENT(T, NAME, KIND)                                                   \
    template <>                                                                         \
    struct ElementTraits<T> {                                                           \
        static constexpr const char* name = NAME;                                       \
        static constexpr char kind = KIND; /* 'i' signed, 'u' unsigned, 'f' floating */ \
    };
NUVARO_ELEMENT(uint8_t, "uint8_t", 'u')
NUVARO_ELEMENT(int32_t, "int32_t", 'i')
NUVARO_ELEMENT(int64_t, "int64_t", 'i')
NUVARO_ELEMENT(uint64_t, "uint64_t", 'u')
NUVARO_ELEMENT(float, "float", 'f')
NUVARO_ELEMENT(double, "double", 'f')
#undef NUVARO_ELEMENT

// Describes a buffer format character the way a C programmer names the type.
inline const char* describe_format(const char* format, char* kind) {
    while (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!')
        ++format;
    *kind = '?';
    switch (format[0]) {
        case 'b': *kind = 'i'; return "signed char";
        case 'B': *kind = 'u'; return "unsigned char";
        case 'h': *kind = 'i'; return "short";
        case 'H': *kind = 'u'; return "unsigned short";
        case 'i': *kind = 'i'; return "int";
        case 'I': *kind = 'u'; return "unsigned int";
        case 'l': *kind = 'i'; return "long";
        case 'L': *kind = 'u'; return "unsigned long";
        case 'q': *kind = 'i'; return "long long";
        case 'Q': *kind = 'u'; return "unsigned long long";
        case 'n': *kind = 'i'; return "Py_ssize_t";
        case 'N': *kind = 'u'; return "size_t";
        case 'e': *kind = 'h'; return "half";
        case 'f': *kind = 'f'; return "float";
        case 'd': *kind = 'f'; return "double";
        case 'g': *kind = 'g'; return "long double";
        case '?': return "bool";
        case 'Z': return "complex";
        case 'O': return "Python object";
        default: return format;
    }
}

template <typename T, int NDim>
class ArrayView {
public:
    ArrayView() = default;
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;
    ArrayView(ArrayView&& other) noexcept { *this = std::move(other); }
    ArrayView& operator=(ArrayView&& other) noexcept {
        if (this != &other) {
            release();
            buffer_ = other.buffer_;
            held_ = other.held_;
            data_ = other.data_;
            for (int i = 0; i < NDim; ++i) shape_[i] = other.shape_[i];
            other.held_ = false;
        }
        return *this;
    }
    ~ArrayView() { release(); }

    // Acquires `object` as a typed view; raises ValueError on a mismatch.
    static ArrayView acquire(PyObject* object) {
        ArrayView view;
        if (object == Py_None) return view;
        if (PyObject_GetBuffer(object, &view.buffer_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
            throw_current_error();
        view.held_ = true;
        if (view.buffer_.ndim != NDim)
            raise_format(PyExc_ValueError,
                         "Buffer has wrong number of dimensions (expected %d, got %d)", NDim,
                         view.buffer_.ndim);
        char kind;
        const char* given =
            describe_format(view.buffer_.format ? view.buffer_.format : "B", &kind);
        if (kind != ElementTraits<T>::kind || view.buffer_.itemsize != Py_ssize_t(sizeof(T)))
            raise_format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got '%s'",
                         ElementTraits<T>::name, given);
        for (int i = 0; i < NDim; ++i) view.shape_[i] = view.buffer_.shape[i];
        view.data_ = static_cast<const T*>(view.buffer_.buf);
        return view;
    }

    const T* data() const { return data_; }
    int64_t shape(int axis) const { return shape_[axis]; }
    int64_t size() const {
        int64_t total = 1;
        for (int i = 0; i < NDim; ++i) total *= shape_[i];
        return total;
    }
    // A memoryview over the same elements, shape and layout (not the caller's object).
    nb::object as_memoryview() const {
        if (!held_) return nb::none();
        return steal_or_throw(PyMemoryView_FromBuffer(const_cast<Py_buffer*>(&buffer_)));
    }

private:
    void release() {
        if (held_) PyBuffer_Release(&buffer_);
        held_ = false;
    }
    Py_buffer buffer_{};
    bool held_ = false;
    const T* data_ = nullptr;
    int64_t shape_[NDim] = {};
};

// A writable view of an array this module just created (NumPy result arrays).
template <typename T>
inline T* writable_data(PyObject* array) {
    Py_buffer buffer;
    if (PyObject_GetBuffer(array, &buffer, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0)
        throw_current_error();
    T* data = static_cast<T*>(buffer.buf);
    // The array object keeps the memory alive; the view itself is not needed.
    PyBuffer_Release(&buffer);
    return data;
}

// Plain scratch memory that reports failure instead of throwing, so the caller can raise
// the module's own MemoryError text with the interpreter lock held.
// The memory starts on a 64-byte boundary, so per-thread slices whose size is a
// multiple of 64 bytes never share a cache line.
template <typename T>
class Scratch {
public:
    Scratch() = default;
    bool allocate(size_t count) {
        constexpr size_t kLine = 64;
        const size_t extra = kLine / sizeof(T) + 1;
        if (count > (SIZE_MAX / sizeof(T)) - extra) return false;
        storage_.reset(new (std::nothrow) T[count + extra]);
        if (!storage_) return false;
        const auto address = reinterpret_cast<uintptr_t>(storage_.get());
        data_ = reinterpret_cast<T*>((address + kLine - 1) & ~uintptr_t(kLine - 1));
        return true;
    }
    T* get() const { return data_; }
    void reset() {
        storage_.reset();
        data_ = nullptr;
    }

private:
    std::unique_ptr<T[]> storage_;
    T* data_ = nullptr;
};

// ---------------------------------------------------------------------------
// Native classes
// ---------------------------------------------------------------------------

// Pickling and copying are refused: the objects own native state with no reduce form.
inline nb::object refuse_reduce(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    raise(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
}

inline PyMethodDef reduce_refusals[] = {
    method_def<refuse_reduce>("__reduce_cython__", nullptr),
    method_def<refuse_reduce>("__setstate_cython__", nullptr),
    method_def<refuse_reduce>("__reduce__", nullptr),
    method_def<refuse_reduce>("__setstate__", nullptr),
};

// Builds a heap type that participates in cyclic GC and may be subclassed from Python.
// `Object` starts with PyObject_HEAD; `object_fields` lists the offsets of its owned
// PyObject* fields (visited by the collector, dropped on clear and dealloc).
template <typename Object>
struct NativeClass {
    static inline PyTypeObject* type = nullptr;
    static inline std::vector<Py_ssize_t> object_fields;
    // Releases native (non-object) state of an instance; called once, at dealloc.
    static inline void (*free_native)(PyObject* self) = nullptr;

    static PyObject*& field(PyObject* self, Py_ssize_t offset) {
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
    }

    static int traverse(PyObject* self, visitproc visit, void* arg) {
        for (Py_ssize_t offset : object_fields) Py_VISIT(field(self, offset));
        Py_VISIT(Py_TYPE(self));
        return 0;
    }

    static int clear(PyObject* self) {
        for (Py_ssize_t offset : object_fields) {
            // Clearing sets the field to None rather than NULL so that native code never
            // meets a NULL field on an object the collector has cleared.
            PyObject* old = field(self, offset);
            Py_INCREF(Py_None);
            field(self, offset) = Py_None;
            Py_XDECREF(old);
        }
        return 0;
    }

    static void dealloc(PyObject* self) {
        PyTypeObject* tp = Py_TYPE(self);
        PyObject_GC_UnTrack(self);
        for (Py_ssize_t offset : object_fields) Py_CLEAR(field(self, offset));
        if (free_native) free_native(self);
        tp->tp_free(self);
        Py_DECREF(tp);
    }

    // Allocates an instance of `cls` (possibly a Python subclass) with every object field
    // set to None; the caller then sets the fields from its constructor arguments.
    static PyObject* allocate(PyTypeObject* cls) {
        PyObject* self = cls->tp_alloc(cls, 0);
        if (!self) throw_current_error();
        for (Py_ssize_t offset : object_fields) {
            Py_INCREF(Py_None);
            field(self, offset) = Py_None;
        }
        return self;
    }

    static Object* cast(PyObject* self) { return reinterpret_cast<Object*>(self); }

    // Stores a new reference in an object field, releasing the previous value.
    static void set(PyObject*& slot, nb::object value) {
        PyObject* old = slot;
        slot = value.release().ptr();
        Py_XDECREF(old);
    }

    static PyTypeObject* create(nb::module_& module, const char* qualified_name, newfunc tp_new,
                                std::initializer_list<PyMethodDef> methods,
                                std::initializer_list<PyGetSetDef> properties,
                                std::initializer_list<Py_ssize_t> fields,
                                const char* doc = nullptr) {
        object_fields.assign(fields);
        std::vector<PyMethodDef> all(methods);
        for (const PyMethodDef& refusal : reduce_refusals) all.push_back(refusal);
        static std::deque<std::vector<PyMethodDef>> method_tables;
        static std::deque<std::vector<PyGetSetDef>> property_tables;
        method_tables.emplace_back(std::move(all));
        method_tables.back().push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
        property_tables.emplace_back(properties);
        property_tables.back().push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

        std::vector<PyType_Slot> slots = {
            {Py_tp_new, reinterpret_cast<void*>(tp_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(&clear)},
            {Py_tp_methods, method_tables.back().data()},
            {Py_tp_getset, property_tables.back().data()},
        };
        if (doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
        slots.push_back({0, nullptr});
        static std::deque<std::string> names;
        names.emplace_back(qualified_name);
        PyType_Spec type_spec{names.back().c_str(), static_cast<int>(sizeof(Object)), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                         slots.data()};
        PyObject* created = PyType_FromModuleAndSpec(module.ptr(), &type_spec, nullptr);
        if (!created) throw_current_error();
        type = reinterpret_cast<PyTypeObject*>(created);
        const char* dot = std::strrchr(qualified_name, '.');
        if (PyModule_AddObjectRef(module.ptr(), dot ? dot + 1 : qualified_name, created) != 0)
            throw_current_error();
        return type;
    }
};

// Read-only property: assignment and deletion raise AttributeError.
inline PyGetSetDef read_only(const char* name, getter get) {
    return PyGetSetDef{name, get, nullptr, nullptr, nullptr};
}

template <nb::object (*Get)(PyObject* self)>
PyObject* property_entry(PyObject* self, void*) noexcept {
    try {
        return Get(self).release().ptr();
    } catch (...) {
        return translate_exception();
    }
}

template <nb::object (*Get)(PyObject* self)>
PyGetSetDef property(const char* name) {
    return read_only(name, &property_entry<Get>);
}

// An overridable public method: when native code calls it, a Python subclass's
// definition of the same name runs instead and receives every argument by position.
// Returns the override to call, or a null object when the native body should run.
inline nb::object find_override(PyObject* self, PyTypeObject* base, const char* name,
                                PyCFunction native_entry) {
    if (Py_TYPE(self) == base) return nb::object();
    nb::object method = attr(self, name);
    if (PyCFunction_Check(method.ptr()) && PyCFunction_GET_FUNCTION(method.ptr()) == native_entry)
        return nb::object();
    return method;
}

// Creates an instance of `cls` without running any __init__ (what a class method
// `load` does), through the class's own allocation with no arguments.
inline nb::object new_without_init(PyTypeObject* cls) {
    nb::object empty = steal_or_throw(PyTuple_New(0));
    return steal_or_throw(cls->tp_new(cls, empty.ptr(), nullptr));
}

// Parses the arguments of a tp_new slot (tuple + dict) against `sig`.
inline void parse_constructor(const Signature& sig, PyObject* args, PyObject* kwargs,
                              PyObject** out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    std::vector<PyObject*> flat;
    flat.reserve(static_cast<size_t>(nargs) + (kwargs ? PyDict_GET_SIZE(kwargs) : 0));
    for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
    nb::object kwnames;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = steal_or_throw(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.ptr(), i++, key);
            flat.push_back(value);
        }
    }
    parse_arguments(sig, flat.data(), nargs, kwnames.ptr(), out);
}

}  // namespace nuvaro::py
