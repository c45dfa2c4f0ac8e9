// The parsed arguments of one call (`Args`), read by parameter name against the
// declared signature, with CPython's own argument-count and keyword errors; defaults
// come from the declared literal. `Body` is the shape of every function and method body.
#pragma once

#include "pylayer/conversions.hpp"
#include "pylayer/signature.hpp"

#include <array>
#include <cstring>
#include <type_traits>

namespace nuvaro::py {

[[noreturn]] inline void raise_argument_count(const char* function, Py_ssize_t min_count, Py_ssize_t max_count,
                                              Py_ssize_t given) {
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
    raise(PyExc_TypeError, "{:.200}() takes {:.8} {} positional argument{:.1} ({} given)", function, bound,
          expected, expected == 1 ? "" : "s", given);
}

// Turns a default's literal text into the object it denotes: None, True, False, an
// integer, a float or a quoted string.
inline nb::object default_object(const char* text) {
    if (same_text(text, "None")) return nb::none();
    if (same_text(text, "True")) return nb::borrow(Py_True);
    if (same_text(text, "False")) return nb::borrow(Py_False);
    const size_t length = std::strlen(text);
    if (length >= 2 && (text[0] == '\'' || text[0] == '"'))
        return nb::str(text + 1, length - 2);
    if (std::strpbrk(text, ".eE")) return nb::float_(std::strtod(text, nullptr));
    return nb::int_(std::strtoll(text, nullptr, 10));
}

// A parameter name carried in a type: `a.int32(ARG(k))` reads parameter `k` of the
// body's own declaration. The name is looked up in the declared signature while
// compiling, so a misspelled or stale name does not build ("no parameter of this name").
// The bare name reads as the Python local it replaces; NumPy's argument parser and
// nanobind bind each parameter to a named local for the same reason. A name is any
// token sequence (stringised, never expanded), so parameters named like C++ keywords
// work too.
#define ARG(name)                                                             \
    ([] {                                                                     \
        struct ArgName {                                                      \
            static constexpr const char* text() { return #name; }             \
        };                                                                    \
        return ArgName{};                                                     \
    }())

// The parsed arguments of one call to a function declared by `Sig`, read by parameter
// name (`ARG`). Values are borrowed from the caller's frame, which holds them for the
// whole call.
template <const auto& Sig>
class Args {
    static constexpr size_t N = std::remove_reference_t<decltype(Sig)>::size;

public:
    Args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { parse(args, nargs, kwnames); }

    // The object passed, or an invalid handle when the parameter was left out.
    template <class Name>
    nb::handle passed(Name) const {
        return values_[slot<Name>()];
    }
    template <class Name>
    bool given(Name) const {
        return values_[slot<Name>()] != nullptr;
    }

    // The object passed, or the declared default.
    template <class Name>
    nb::object operator[](Name) const {
        return value_at<slot<Name>()>();
    }

    // Truth value of a flag (parameters like `parallel`). A value that has none (an
    // array of several elements, often a batch argument one place too far) is refused
    // naming the parameter, with the value's own reason.
    template <class Name>
    bool flag(Name) const {
        nb::object value = value_at<slot<Name>()>();
        const int result = PyObject_IsTrue(value.ptr());
        if (result >= 0) return result != 0;
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw_current_error();
        nb::python_error reason;
        raise(PyExc_TypeError, "Argument '{}' is read as true or false, and a {} has no truth value: {}",
              Name::text(), nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr("__name__"),
              nb::str(reason.value()));
    }
    // A 32-bit C int parameter ("an integer is required"; a float truncates).
    template <class Name>
    int32_t int32(Name) const {
        return to_int32(value_at<slot<Name>()>(), Name::text());
    }
    // A 32-bit C int parameter through the index protocol: a float is refused ("an
    // integer is required") instead of truncated.
    template <class Name>
    int32_t index32(Name) const {
        nb::object value = value_at<slot<Name>()>();
        if (!PyIndex_Check(value.ptr())) raise_integer_required(value, Name::text());
        return to_int32(steal_or_throw(PyNumber_Index(value.ptr())), Name::text());
    }
    // A 64-bit index parameter (ints and integer scalars only).
    template <class Name>
    int64_t index64(Name) const {
        return to_index64(value_at<slot<Name>()>());
    }
    // A parameter declared as an interpreter integer that takes any number (see
    // `number_as_int`); the result is an int object, unbounded.
    template <class Name>
    nb::object integer(Name) const {
        return number_as_int(value_at<slot<Name>()>(), Name::text());
    }
    // A parameter declared with an exact built-in type (`list`, `str`, ...): instances
    // of subclasses are refused with the compiled-extension message; None passes.
    template <class Name>
    nb::object exact(Name, PyTypeObject* type, bool none_ok = true, const char* advice = nullptr) const {
        nb::object value = value_at<slot<Name>()>();
        require_exact_type(value, type, Name::text(), none_ok, advice);
        return value;
    }

    static constexpr const auto& signature() { return Sig; }

private:
    template <class Name>
    static constexpr size_t slot() {
        constexpr int i = Sig.index_of(Name::text());
        static_assert(i >= 0, "no parameter of this name in the function's declared signature");
        return static_cast<size_t>(i);
    }

    // A parameter without a default is never read from a default: parse() refused every
    // call that left it out.
    template <size_t I>
    nb::object value_at() const {
        if constexpr (Sig.params[I].default_text == nullptr) {
            return nb::borrow(values_[I]);
        } else {
            if (values_[I]) return nb::borrow(values_[I]);
            return default_object(Sig.params[I].default_text);
        }
    }

    void parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        const Py_ssize_t count = static_cast<Py_ssize_t>(N);
        const Py_ssize_t positional = static_cast<Py_ssize_t>(Sig.positional_count());
        const Py_ssize_t minimum = static_cast<Py_ssize_t>(Sig.required_count());
        if (nargs > positional) raise_argument_count(Sig.function, minimum, positional, nargs);
        for (Py_ssize_t i = 0; i < count; ++i) values_[i] = i < nargs ? args[i] : nullptr;
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            Py_ssize_t found = -1;
            for (Py_ssize_t i = 0; i < count; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, Sig.params[i].name) == 0) {
                    found = i;
                    break;
                }
            }
            if (found < 0)
                raise(PyExc_TypeError, "{}() got an unexpected keyword argument '{}'", Sig.function, str_text(key));
            if (values_[found])
                raise(PyExc_TypeError, "{}() got multiple values for keyword argument '{}'", Sig.function,
                      str_text(key));
            values_[found] = args[nargs + j];
        }
        for (Py_ssize_t i = 0; i < minimum; ++i)
            if (!values_[i]) raise_argument_count(Sig.function, minimum, positional, i);
        for (Py_ssize_t i = positional; i < count; ++i)
            if (!values_[i] && !Sig.params[i].default_text)
                raise(PyExc_TypeError, "{}() missing required keyword-only argument: '{}'", Sig.function,
                      Sig.params[i].name);
    }

    std::array<PyObject*, N> values_{};
};

template <const auto& Sig>
using ArgsOf = Args<Sig>;

// Every function and method body has this shape: the receiver (module, instance or
// class) and the parsed arguments.
template <const auto& Sig>
using Body = nb::object (*)(nb::handle self, const ArgsOf<Sig>& args);

}  // namespace nuvaro::py
