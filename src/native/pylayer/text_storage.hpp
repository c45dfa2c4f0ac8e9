// A str's characters read in place (`text_storage`, `str_storage`, readable without the
// interpreter lock) and the interpreter's Unicode database (`unicode::`, word
// characters), so tokenising loops in plain headers agree with the interpreter.
#pragma once

#include "pylayer/errors.hpp"

#include <cstdint>
#include <string>

namespace nuvaro::py {

// ---------------------------------------------------------------------------
// Text storage and the Unicode database
// ---------------------------------------------------------------------------

// A str (or an instance of a subclass).
inline bool is_str(nb::handle value) { return PyUnicode_Check(value.ptr()); }

// A str's own character storage, read in place: `kind` bytes per code point (1, 2 or 4).
// Valid while a strong reference to the str is held, and readable without the
// interpreter lock, since a str never changes.
struct TextStorage {
    int kind;
    const void* data;
    int64_t length;
};

inline TextStorage text_storage(nb::handle text) {
    PyObject* s = text.ptr();
    return {static_cast<int>(PyUnicode_KIND(s)), PyUnicode_DATA(s), static_cast<int64_t>(PyUnicode_GET_LENGTH(s))};
}

// A str's UTF-8 bytes (strict: a lone surrogate raises UnicodeEncodeError).
inline std::string utf8_text(nb::handle text) {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!bytes) throw_current_error();
    return std::string(bytes, static_cast<size_t>(size));
}

// The interpreter's Unicode database: table lookups, callable without the interpreter lock.
namespace unicode {
inline bool is_alpha(uint32_t c) { return Py_UNICODE_ISALPHA(static_cast<Py_UCS4>(c)); }
inline bool is_decimal(uint32_t c) { return Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c)); }
inline bool is_digit(uint32_t c) { return Py_UNICODE_ISDIGIT(static_cast<Py_UCS4>(c)); }
inline bool is_numeric(uint32_t c) { return Py_UNICODE_ISNUMERIC(static_cast<Py_UCS4>(c)); }
// The single-code-point lower-case mapping (no context, no expansion).
inline uint32_t to_lower(uint32_t c) { return static_cast<uint32_t>(Py_UNICODE_TOLOWER(static_cast<Py_UCS4>(c))); }
}  // namespace unicode

// The characters of a str (or of a subclass) as the interpreter stores them: `kind`
// bytes per code point (1, 2 or 4); when `ascii`, the bytes are also the UTF-8 text.
// The storage belongs to the string: valid while a reference to it is held, and safe to
// read without the GIL since a str never changes.
struct StrStorage {
    const void* data;
    int64_t length;
    int kind;
    bool ascii;
};

inline StrStorage str_storage(nb::handle text) {
    PyObject* s = text.ptr();
    return {PyUnicode_DATA(s), static_cast<int64_t>(PyUnicode_GET_LENGTH(s)), static_cast<int>(PyUnicode_KIND(s)),
            PyUnicode_IS_ASCII(s) != 0};
}

// A word character of the interpreter's `re` for str patterns (what `\w` matches): a
// character for which str.isalnum() holds, or the underscore.
inline bool is_word_character(uint32_t ch) { return ch == '_' || Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(ch)); }

}  // namespace nuvaro::py
