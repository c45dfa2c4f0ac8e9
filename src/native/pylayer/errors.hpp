// Raising interpreter errors from native code: the one way an error set in the
// interpreter becomes a C++ exception (`throw_current_error`), the `raise` family, and
// `steal_or_throw` for C-API calls that return a new reference or null. Every other
// layer file builds on this one.
#pragma once

#include <nanobind/nanobind.h>

#include <Python.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace nuvaro::py {

namespace nb = nanobind;
using namespace nb::literals;

// ---------------------------------------------------------------------------
// Raising errors
// ---------------------------------------------------------------------------

// Throws the interpreter error that is currently set as a C++ exception; the entry
// wrappers (calls.hpp, functions.hpp) turn it back into the interpreter's error state.
[[noreturn]] inline void throw_current_error() { throw nb::python_error(); }

inline nb::object steal_or_throw(PyObject* result) {
    if (!result) throw_current_error();
    return nb::steal(result);
}

[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_current_error();
}

[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    raise(type, message.c_str());
}

// ---------------------------------------------------------------------------
// Messages with arguments: raise(type, "{}() takes {} arguments", name, count)
// ---------------------------------------------------------------------------

// One argument of a message, as its kind. The kinds are closed: a C string or a
// std::string (its UTF-8 text), an integer of any width (decimal), or an interpreter
// object (shown by str(), or by repr() under `{!r}`). Anything else does not build,
// where C varargs handed to the interpreter's formatter would have read the wrong
// type at run time.
class MessageArgument {
public:
    enum class Kind { text, integer, object };

    template <typename T>
    static MessageArgument of(const T& value) {
        MessageArgument argument;
        if constexpr (std::is_same_v<T, std::string>) {
            argument.kind_ = Kind::text;
            argument.text_ = value.data();
            argument.length_ = value.size();
        } else if constexpr (std::is_convertible_v<const T&, const char*> && !std::is_base_of_v<nb::handle, T>) {
            const char* text = value;
            argument.kind_ = Kind::text;
            argument.text_ = text ? text : "(null)";  // what the interpreter's formatter shows
            argument.length_ = std::strlen(argument.text_);
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) {
            argument.kind_ = Kind::integer;
            argument.number_ = std::to_string(value);
        } else if constexpr (std::is_base_of_v<nb::handle, T> || std::is_base_of_v<nb::detail::api<T>, T>) {
            // Owned: the argument may be a temporary made from an accessor.
            argument.kind_ = Kind::object;
            argument.object_ = nb::borrow(value.ptr());
        } else {
            static_assert(sizeof(T) == 0,
                          "a message argument is a C string, a std::string, an integer or an interpreter object "
                          "(nb::handle); pass a raw PyObject* as nb::handle(pointer)");
        }
        return argument;
    }

    // The text of this argument under the placeholder's conversion (`repr`) and
    // precision (`precision` bytes of a text, -1 for all of it).
    nb::object shown(bool repr, long precision) const;

private:
    MessageArgument() = default;
    Kind kind_ = Kind::text;
    const char* text_ = nullptr;
    size_t length_ = 0;
    std::string number_;
    nb::object object_;
};

// Native text as a str: invalid UTF-8 (a multi-byte character cut by a precision)
// becomes U+FFFD, as in the interpreter's own formatter.
inline nb::object decoded_text(const char* text, size_t length) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "replace");
    if (!decoded) throw_current_error();
    return nb::steal(decoded);
}

inline nb::object MessageArgument::shown(bool repr, long precision) const {
    if (kind_ == Kind::object) {
        if (precision >= 0) throw std::logic_error("a message precision applies to text only");
        PyObject* text = repr ? PyObject_Repr(object_.ptr()) : PyObject_Str(object_.ptr());
        if (!text) throw_current_error();
        return nb::steal(text);
    }
    if (repr) throw std::logic_error("a message shows the repr of interpreter objects only");
    if (kind_ == Kind::integer) {
        if (precision >= 0) throw std::logic_error("a message precision applies to text only");
        return decoded_text(number_.data(), number_.size());
    }
    size_t length = length_;
    if (precision >= 0 && static_cast<size_t>(precision) < length) length = static_cast<size_t>(precision);
    return decoded_text(text_, length);
}

// The message `format` makes of `arguments`. Placeholders: `{}` (str() of an object),
// `{!r}` (its repr()), `{:.N}` (at most N bytes of a text, the interpreter formatter's
// `%.Ns`); `{{` and `}}` are literal braces. A placeholder without an argument, an
// argument without a placeholder or an unknown placeholder is a fault of the caller.
inline nb::object format_message(const char* format, const MessageArgument* arguments, size_t count) {
    nb::list parts;
    size_t used = 0;
    std::string literal;
    auto flush = [&] {
        if (literal.empty()) return;
        parts.append(decoded_text(literal.data(), literal.size()));
        literal.clear();
    };
    for (const char* c = format; *c; ++c) {
        if ((c[0] == '{' && c[1] == '{') || (c[0] == '}' && c[1] == '}')) {
            literal += *c++;
            continue;
        }
        if (*c == '}') throw std::logic_error(std::string("unmatched '}' in message format: ") + format);
        if (*c != '{') {
            literal += *c;
            continue;
        }
        const char* end = std::strchr(c, '}');
        if (!end) throw std::logic_error(std::string("unclosed '{' in message format: ") + format);
        const std::string placeholder(c + 1, end);
        bool repr = false;
        long precision = -1;
        if (placeholder == "!r") {
            repr = true;
        } else if (placeholder.size() > 2 && placeholder.compare(0, 2, ":.") == 0 &&
                   placeholder.find_first_not_of("0123456789", 2) == std::string::npos) {
            precision = std::strtol(placeholder.c_str() + 2, nullptr, 10);
        } else if (!placeholder.empty()) {
            throw std::logic_error(std::string("unknown placeholder in message format: ") + format);
        }
        if (used == count) throw std::logic_error(std::string("too few arguments for message format: ") + format);
        flush();
        parts.append(arguments[used++].shown(repr, precision));
        c = end;
    }
    if (used != count) throw std::logic_error(std::string("too many arguments for message format: ") + format);
    flush();
    return steal_or_throw(PyUnicode_Join(nb::str("").ptr(), parts.ptr()));
}

// Raises `type` with the message `format` makes of `arguments` (see `format_message`).
template <typename First, typename... Rest>
[[noreturn]] void raise(PyObject* type, const char* format, const First& first, const Rest&... rest) {
    // Formatting calls str() and repr(), which must not run with an error already set.
    PyErr_Clear();
    const MessageArgument arguments[] = {MessageArgument::of(first), MessageArgument::of(rest)...};
    nb::object message = format_message(format, arguments, 1 + sizeof...(Rest));
    PyErr_SetObject(type, message.ptr());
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

}  // namespace nuvaro::py
