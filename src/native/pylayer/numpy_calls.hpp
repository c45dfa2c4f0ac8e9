// Calls into NumPy, looked up on the module at call time (`np` may be rebound): shapes,
// dtypes, copies, new arrays, row slices, and read-only arrays over native memory that
// keep their owner alive (`numpy_view`).
#pragma once

#include "pylayer/conversions.hpp"

#include <nanobind/ndarray.h>

#include <initializer_list>
#include <memory>

namespace nuvaro::py {

// ---------------------------------------------------------------------------
// NumPy helpers
// ---------------------------------------------------------------------------

// `np`, which every helper here reads on the binding's own module at call time.
inline constexpr ImportedName kNumpyName{"np", "numpy", nullptr, NameKind::module};

// Binds `np` on a module that uses these helpers and nothing of the index toolkit (which
// binds it with its own names).
inline void bind_numpy(nb::module_& module) { bind_names(module, {kNumpyName}); }

inline int64_t ndim_of(nb::handle array) { return to_index64(array.attr(interned("ndim"))); }

inline nb::object shape_of(nb::handle array) { return array.attr(interned("shape")); }

inline int64_t extent(nb::handle array, Py_ssize_t axis) {
    nb::object shape = shape_of(array);
    return to_index64(steal_or_throw(PySequence_GetItem(shape.ptr(), axis)));
}

inline bool has_dtype(nb::handle array, const char* dtype) {
    return array.attr(interned("dtype")).equal(numpy(dtype));
}

inline nb::object astype(nb::handle array, const char* dtype) {
    return array.attr(interned("astype"))(numpy(dtype));
}

// A new row-major copy as `dtype` in the machine's byte order, whatever the layout given
// (Fortran order, a strided or reversed view, a byte-swapped dtype): plain `astype` keeps
// the layout, which buffer views of contiguous rows refuse.
inline nb::object c_contiguous_copy(nb::handle array, const char* dtype) {
    return array.attr(interned("astype"))(numpy(dtype), "order"_a = "C");
}

// A tuple of extents, as NumPy takes a shape.
inline nb::tuple shape_tuple(std::initializer_list<int64_t> extents) {
    nb::object shape = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(extents.size())));
    Py_ssize_t i = 0;
    for (int64_t e : extents) PyTuple_SET_ITEM(shape.ptr(), i++, nb::int_(e).release().ptr());
    return nb::steal<nb::tuple>(shape.release());
}

// np.empty(shape, dtype=...) / np.zeros(...), or np.full(shape, fill, dtype=...).
inline nb::object new_array(const char* constructor, std::initializer_list<int64_t> extents, const char* dtype) {
    return numpy(constructor)(shape_tuple(extents), "dtype"_a = numpy(dtype));
}

inline nb::object full_array(std::initializer_list<int64_t> extents, nb::handle fill, const char* dtype) {
    return numpy("full")(shape_tuple(extents), fill, "dtype"_a = numpy(dtype));
}

// A read-only one-dimensional NumPy array over native memory that `owner` keeps alive:
// the array holds its own reference to the owner, so the memory outlives any change
// that replaces the owner's holder.
template <typename T>
nb::object numpy_view(const T* data, int64_t count, std::shared_ptr<const void> owner) {
    using Holder = std::shared_ptr<const void>;
    auto holder = std::make_unique<Holder>(std::move(owner));
    nb::capsule keeper(holder.get(), [](void* held) noexcept { std::unique_ptr<Holder>(static_cast<Holder*>(held)); });
    holder.release();  // the capsule owns it now
    const size_t shape[1] = {static_cast<size_t>(count)};
    return nb::ndarray<nb::numpy, const T, nb::ndim<1>>(data, 1, shape, keeper).cast();
}

// Rows [start, stop) of an array or list; an object that cannot be subscripted at all
// is refused as unsliceable.
inline nb::object slice_rows(nb::handle array, int64_t start, int64_t stop) {
    PyMappingMethods* mapping = Py_TYPE(array.ptr())->tp_as_mapping;
    if (!mapping || !mapping->mp_subscript)
        raise(PyExc_TypeError, "'{:.200}' object is unsliceable", Py_TYPE(array.ptr())->tp_name);
    nb::object range = steal_or_throw(PySlice_New(nb::int_(start).ptr(), nb::int_(stop).ptr(), nullptr));
    return array[range];
}

}  // namespace nuvaro::py
