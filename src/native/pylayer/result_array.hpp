// Result arrays that native code fills: a buffer this layer allocates itself, of exactly
// the shape asked for, handed to the interpreter as a NumPy array that keeps it alive
// (through DLPack: the array's base is the capsule that frees it).
//
// A result made by calling the module's `np` (a name any caller may rebind) could be
// shorter than asked, of another element type, strided or read-only, and native code
// writing rows into it would write past its end. Nothing here looks anything up on the
// module: the shape of the memory is the shape of the array, by construction.
#pragma once

#include "nuvaro/batch_buffer.hpp"
#include "pylayer/nuvaro_py.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <type_traits>

namespace nuvaro::py {

template <typename T>
struct ResultElement;
#define NUVARO_RESULT_ELEMENT(T, NAME) \
    template <>                        \
    struct ResultElement<T> {          \
        static constexpr const char* dtype = NAME; \
    };
NUVARO_RESULT_ELEMENT(uint8_t, "uint8")
NUVARO_RESULT_ELEMENT(int32_t, "int32")
NUVARO_RESULT_ELEMENT(int64_t, "int64")
NUVARO_RESULT_ELEMENT(uint64_t, "uint64")
NUVARO_RESULT_ELEMENT(float, "float32")
NUVARO_RESULT_ELEMENT(double, "float64")
#undef NUVARO_RESULT_ELEMENT

// NumPy's own `from_dlpack`, found once in the numpy package (never through a module's
// rebindable `np`). It reads the element type from its code and width, so an int64
// buffer becomes NumPy's int64 and not the `longlong` a buffer format 'q' names.
// Set on first use under the interpreter lock: no initialisation guard that an import
// running interpreter code could deadlock on.
inline nb::handle numpy_from_dlpack() {
    static PyObject* cached = nullptr;
    if (!cached) {
        nb::object function = nb::module_::import_("numpy").attr("from_dlpack");
        if (!cached) cached = function.release().ptr();  // kept for the life of the process
    }
    return cached;
}

// Fills of at least this many bytes run with the interpreter lock released.
inline constexpr size_t kResultFillReleaseAt = size_t(1) << 16;

// A new C-contiguous, writable NumPy array of `T` and the pointer native code fills it
// through. The array (held here, and by whoever it is returned to) keeps the memory
// alive; NumPy cannot resize it, since it does not own the memory.
template <typename T>
class ResultArray {
public:
    static constexpr int kMaxDims = 3;

    // Not initialised: the caller writes every element.
    static ResultArray empty(std::initializer_list<int64_t> extents) { return ResultArray(extents, Fill::none, T{}); }
    static ResultArray zeros(std::initializer_list<int64_t> extents) { return ResultArray(extents, Fill::zero, T{}); }
    static ResultArray full(std::initializer_list<int64_t> extents, T value) {
        return ResultArray(extents, Fill::value, value);
    }

    T* data() const { return data_; }
    const nb::object& array() const { return array_; }

private:
    enum class Fill { none, zero, value };

    ResultArray(std::initializer_list<int64_t> extents, Fill fill, T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (extents.size() > kMaxDims) raise(PyExc_ValueError, "result arrays have at most three dimensions");
        // NumPy's own refusals, in its words, so that a shape it would refuse fails the same way.
        size_t shape[kMaxDims] = {};
        size_t ndim = 0;
        for (int64_t extent : extents) {
            if (extent < 0) raise(PyExc_ValueError, "negative dimensions are not allowed");
            shape[ndim++] = static_cast<size_t>(extent);
        }
        size_t count = 1;
        if (std::find(shape, shape + ndim, size_t(0)) != shape + ndim) {
            count = 0;
        } else {
            for (size_t i = 0; i < ndim; ++i) {
                if (count > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(T) / shape[i])
                    raise(PyExc_ValueError,
                          "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
                count *= shape[i];
            }
        }
        const size_t bytes = count * sizeof(T);
        // A large array (a search's shortlist that lives for one batch) is a mapping of
        // its own, so that its pages go back to the system when it is freed instead of
        // staying in the arena of whichever thread made it. An empty array still gets a
        // real pointer.
        std::unique_ptr<void, decltype(&nuvaro::free_batch_bytes)> memory(nuvaro::allocate_batch_bytes(bytes),
                                                                          &nuvaro::free_batch_bytes);
        if (!memory) raise_unallocated(extents, bytes);
        T* data = static_cast<T*>(memory.get());
        if (fill != Fill::none && count > 0) {
            std::optional<GilRelease> unlocked;
            if (bytes >= kResultFillReleaseAt) unlocked.emplace();
            if (fill == Fill::zero)
                std::memset(data, 0, bytes);
            else
                std::fill(data, data + count, value);
        }
        nb::capsule owner(memory.get(), [](void* held) noexcept { nuvaro::free_batch_bytes(held); });
        memory.release();  // the capsule frees it now
        nb::object exported = nb::ndarray<nb::array_api, T, nb::c_contig>(data, ndim, shape, owner).cast();
        array_ = numpy_from_dlpack()(exported);
        // Held here too, so the memory written through data() lives as long as this
        // object whatever the array holds.
        owner_ = std::move(owner);
        data_ = data;
    }

    [[noreturn]] static void raise_unallocated(std::initializer_list<int64_t> extents, size_t bytes) {
        raise(PyExc_MemoryError, "Unable to allocate {} bytes for an array with shape {} and data type {}",
              bytes, shape_tuple(extents), ResultElement<T>::dtype);
    }

    nb::capsule owner_;
    nb::object array_;
    T* data_ = nullptr;
};

}  // namespace nuvaro::py
