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
    raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function, bound,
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

// The parsed arguments of one call, read by parameter name. Values are borrowed from the
// caller's frame, which holds them for the whole call.
template <size_t N>
class Args {
public:
    Args(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : sig_(sig) {
        parse(args, nargs, kwnames);
    }

    // The object passed, or an invalid handle when the parameter was left out.
    nb::handle passed(const char* name) const { return values_[slot(name)]; }
    bool given(const char* name) const { return values_[slot(name)] != nullptr; }

    // The object passed, or the declared default.
    nb::object operator[](const char* name) const {
        const size_t i = slot(name);
        if (values_[i]) return nb::borrow(values_[i]);
        return default_object(sig_.params[i].default_text);
    }

    // Truth value of a flag (parameters like `parallel`).
    bool flag(const char* name) const;
    // A 32-bit C int parameter ("an integer is required"; a float truncates).
    int32_t int32(const char* name) const;
    // A 32-bit C int parameter through the index protocol: a float is refused ("an
    // integer is required") instead of truncated.
    int32_t index32(const char* name) const;
    // A 64-bit index parameter (ints and integer scalars only).
    int64_t index64(const char* name) const;
    // A parameter declared as an interpreter integer that takes any number (see
    // `number_as_int`); the result is an int object, unbounded.
    nb::object integer(const char* name) const;
    // A parameter declared with an exact built-in type (`list`, `str`, ...): instances
    // of subclasses are refused with the compiled-extension message; None passes.
    nb::object exact(const char* name, PyTypeObject* type, bool none_ok = true) const;

    const Signature<N>& signature() const { return sig_; }

private:
    size_t slot(const char* name) const {
        const int i = sig_.index_of(name);
        if (i < 0) throw std::logic_error(std::string("no parameter named ") + name);
        return static_cast<size_t>(i);
    }

    void parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        const Py_ssize_t count = static_cast<Py_ssize_t>(N);
        const Py_ssize_t positional = static_cast<Py_ssize_t>(sig_.positional_count());
        const Py_ssize_t minimum = static_cast<Py_ssize_t>(sig_.required_count());
        if (nargs > positional) raise_argument_count(sig_.function, minimum, positional, nargs);
        for (Py_ssize_t i = 0; i < count; ++i) values_[i] = i < nargs ? args[i] : nullptr;
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            Py_ssize_t found = -1;
            for (Py_ssize_t i = 0; i < count; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, sig_.params[i].name) == 0) {
                    found = i;
                    break;
                }
            }
            if (found < 0)
                raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig_.function, key);
            if (values_[found])
                raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig_.function,
                             key);
            values_[found] = args[nargs + j];
        }
        for (Py_ssize_t i = 0; i < minimum; ++i)
            if (!values_[i]) raise_argument_count(sig_.function, minimum, positional, i);
        for (Py_ssize_t i = positional; i < count; ++i)
            if (!values_[i] && !sig_.params[i].default_text)
                raise_format(PyExc_TypeError, "%s() missing required keyword-only argument: '%s'", sig_.function,
                             sig_.params[i].name);
    }

    const Signature<N>& sig_;
    std::array<PyObject*, N> values_{};
};

template <size_t N>
bool Args<N>::flag(const char* name) const {
    nb::handle value = passed(name);
    return value ? truth(value) : truth((*this)[name]);
}

template <size_t N>
int32_t Args<N>::int32(const char* name) const {
    return to_int32((*this)[name]);
}

template <size_t N>
int32_t Args<N>::index32(const char* name) const {
    nb::handle value = (*this)[name];
    if (!PyIndex_Check(value.ptr())) raise(PyExc_TypeError, "an integer is required");
    return to_int32(steal_or_throw(PyNumber_Index(value.ptr())));
}

template <size_t N>
int64_t Args<N>::index64(const char* name) const {
    return to_index64((*this)[name]);
}

template <size_t N>
nb::object Args<N>::integer(const char* name) const {
    return number_as_int((*this)[name], name);
}

template <size_t N>
nb::object Args<N>::exact(const char* name, PyTypeObject* type, bool none_ok) const {
    nb::object value = (*this)[name];
    require_exact_type(value, type, name, none_ok);
    return value;
}

template <const auto& Sig>
using ArgsOf = Args<std::remove_reference_t<decltype(Sig)>::size>;

// Every function and method body has this shape: the receiver (module, instance or
// class) and the parsed arguments.
template <const auto& Sig>
using Body = nb::object (*)(nb::handle self, const ArgsOf<Sig>& args);

}  // namespace nuvaro::py
