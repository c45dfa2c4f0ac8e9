// Typed views of buffers (`ArrayView`): element type, dimensions and layout checked
// exactly through the buffer protocol with CPython's buffer messages, held for as long
// as native code reads them without the interpreter lock.
#pragma once

#include "pylayer/errors.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace nuvaro::py {

// ---------------------------------------------------------------------------
// Typed array views (buffer protocol): element type, number of dimensions and
// row-major contiguity are required exactly (`acquire_strided` takes any strides
// instead); read-only buffers are accepted; None is a view whose dimensions are all 0.
// The view holds the exporter, so the memory stays valid while the GIL is released,
// whatever other threads do to the object it came from.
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
NUVARO_ELEMENT(uint16_t, "uint16_t", 'u')
NUVARO_ELEMENT(int32_t, "int32_t", 'i')
NUVARO_ELEMENT(int64_t, "int64_t", 'i')
NUVARO_ELEMENT(uint64_t, "uint64_t", 'u')
NUVARO_ELEMENT(float, "float", 'f')
NUVARO_ELEMENT(double, "double", 'f')
#undef NUVARO_ELEMENT

// Describes a buffer format character the way a C programmer names the type.
inline const char* describe_format(const char* format, char* kind) {
    while (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') ++format;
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

// A byte order other than the machine's, spelled out in a buffer format: such values
// cannot be read as the C type of the same size.
inline bool foreign_byte_order(const char* format) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return format[0] == '<';
#else
    return format[0] == '>' || format[0] == '!';
#endif
}

// What an object's buffer holds, read without any interpreter-level call: element kind
// ('i' signed, 'u' unsigned, 'f' floating, '?' anything else), element size, number of
// dimensions and row-major contiguity. `exported` is false for an object without one.
struct BufferLayout {
    bool exported = false;
    char kind = '?';
    Py_ssize_t itemsize = 0;
    int ndim = 0;
    bool c_contiguous = false;
};

inline BufferLayout buffer_layout(nb::handle object) {
    Py_buffer view;
    if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_BufferError))
            throw_current_error();
        PyErr_Clear();
        return {};
    }
    BufferLayout layout;
    layout.exported = true;
    describe_format(view.format ? view.format : "B", &layout.kind);
    layout.itemsize = view.itemsize;
    layout.ndim = view.ndim;
    layout.c_contiguous = PyBuffer_IsContiguous(&view, 'C') != 0;
    PyBuffer_Release(&view);
    return layout;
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
            for (int i = 0; i < NDim; ++i) {
                shape_[i] = other.shape_[i];
                strides_[i] = other.strides_[i];
            }
            other.held_ = false;
        }
        return *this;
    }
    ~ArrayView() { release(); }

    // Acquires `object` as a typed view; raises ValueError on a mismatch.
    static ArrayView acquire(nb::handle object) { return acquire_with(object, false); }

    // The same for an array this module made and fills in place (a result it rewrites);
    // read-only buffers are refused.
    static ArrayView acquire_writable(nb::handle object) { return acquire_with(object, false, PyBUF_WRITABLE); }

    // The same for a buffer of any strides (a transposed or sliced array), read in place.
    // Strides must be whole, aligned elements: reading a misaligned element is undefined.
    static ArrayView acquire_strided(nb::handle object) { return acquire_with(object, true); }

    // A strided view when `object` is a buffer that matches exactly, else nothing, and no
    // error: the fast path in front of a conversion that handles (or refuses) the rest.
    // One buffer request answers what the array's dtype, ndim and flags would.
    static std::optional<ArrayView> acquire_matching(nb::handle object) {
        if (object.is_none() || !PyObject_CheckBuffer(object.ptr())) return std::nullopt;
        ArrayView view;
        if (PyObject_GetBuffer(object.ptr(), &view.buffer_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            return std::nullopt;
        }
        view.held_ = true;
        if (view.examine(true) != Mismatch::none) return std::nullopt;
        return view;
    }

    const T* data() const { return data_; }
    // Only on a view from acquire_writable.
    T* mutable_data() const { return const_cast<T*>(data_); }
    int64_t shape(int axis) const { return shape_[axis]; }
    // Distance between neighbours along `axis`, in elements (negative for a reversed view).
    int64_t stride(int axis) const { return strides_[axis]; }
    int64_t size() const {
        int64_t total = 1;
        for (int i = 0; i < NDim; ++i) total *= shape_[i];
        return total;
    }

private:
    enum class Mismatch { none, dimensions, element, alignment };

    static ArrayView acquire_with(nb::handle object, bool strided, int extra_flags = 0) {
        ArrayView view;
        if (object.is_none()) return view;
        const int flags = (strided ? PyBUF_STRIDES | PyBUF_FORMAT : PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) | extra_flags;
        if (PyObject_GetBuffer(object.ptr(), &view.buffer_, flags) != 0) throw_current_error();
        view.held_ = true;
        switch (view.examine(strided)) {
            case Mismatch::none: break;
            case Mismatch::dimensions:
                raise(PyExc_ValueError, "Buffer has wrong number of dimensions (expected {}, got {})", NDim,
                      view.buffer_.ndim);
            case Mismatch::element: {
                const char* format = view.buffer_.format ? view.buffer_.format : "B";
                char kind;
                const char* given = foreign_byte_order(format) ? format : describe_format(format, &kind);
                raise(PyExc_ValueError, "Buffer dtype mismatch, expected '{}' but got '{}'",
                      ElementTraits<T>::name, given);
            }
            case Mismatch::alignment: raise(PyExc_ValueError, "Buffer is not aligned to its element type");
        }
        return view;
    }

    // Reads the shape and strides of the acquired buffer and says whether it can be read
    // as this view. Strided: the buffer's own strides, which must be whole, aligned
    // elements (an axis of extent 0 or 1 is never stepped along, so its stride does not
    // matter); otherwise the row-major strides of a contiguous buffer.
    Mismatch examine(bool strided) {
        if (buffer_.ndim != NDim) return Mismatch::dimensions;
        const char* format = buffer_.format ? buffer_.format : "B";
        char kind;
        describe_format(format, &kind);
        if (kind != ElementTraits<T>::kind || buffer_.itemsize != Py_ssize_t(sizeof(T)) || foreign_byte_order(format))
            return Mismatch::element;
        data_ = static_cast<const T*>(buffer_.buf);
        int64_t step = 1;
        for (int i = NDim - 1; i >= 0; --i) {
            shape_[i] = buffer_.shape[i];
            strides_[i] = step;
            step *= shape_[i];
        }
        if (!strided || size() == 0) return Mismatch::none;
        bool aligned = reinterpret_cast<uintptr_t>(data_) % alignof(T) == 0;
        for (int i = 0; i < NDim; ++i) {
            const Py_ssize_t bytes = shape_[i] > 1 ? buffer_.strides[i] : 0;
            aligned = aligned && bytes % Py_ssize_t(sizeof(T)) == 0;
            strides_[i] = bytes / Py_ssize_t(sizeof(T));
        }
        return aligned ? Mismatch::none : Mismatch::alignment;
    }

    void release() {
        if (held_) PyBuffer_Release(&buffer_);
        held_ = false;
    }
    Py_buffer buffer_{};
    bool held_ = false;
    const T* data_ = nullptr;
    int64_t shape_[NDim] = {};
    int64_t strides_[NDim] = {};
};

}  // namespace nuvaro::py
