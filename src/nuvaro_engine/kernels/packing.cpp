// nuvaro_engine.kernels.packing: per-dimension 8-bit quantisation tables and the encoder.
// Thin binding over nuvaro/quantize.hpp.
#include "nuvaro/quantize.hpp"
#include "pylayer/nuvaro_py.hpp"

#include <vector>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

// Per-column extreme of `a` along axis 0, in a's own element type, then as float64.
ArrayView<double, 1> column_extreme(PyObject* module, const nb::object& a, const char* which,
                                    nb::object& keep) {
    nb::object method = attr(a.ptr(), which);
    nb::object axis = int_object(0);
    nb::object extreme = call_kw(method.ptr(), {}, {"axis"}, {axis.ptr()});
    nb::object np = module_attr(module, "np");
    nb::object float64 = attr(np.ptr(), "float64");
    nb::object astype = attr(extreme.ptr(), "astype");
    keep = call_kw(astype.ptr(), {float64.ptr()}, {"copy"}, {Py_False});
    return ArrayView<double, 1>::acquire(keep.ptr());
}

void require_levels(int32_t bins) {
    // The encoder reads two edges per column; fewer levels cannot make a usable table.
    if (bins < 2) raise_format(PyExc_ValueError, "bins must be at least 2, got %d", bins);
}

nb::object generate_numba(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    static const Signature sig{"generate_numba", {"arr_in", "bins"}, 2};
    Arguments<2> a(sig, args, nargs, kwnames);
    const int32_t bins = to_int32(a[1]);
    require_levels(bins);
    nb::object check = module_attr(module, "_require_finite");
    nb::object arr = call(check.ptr(), a[0]);
    nb::object shape = attr(arr.ptr(), "shape");
    nb::object width = steal_or_throw(PySequence_GetItem(shape.ptr(), 1));
    const int32_t n_cols = to_int32(width.ptr());
    nb::object lo_array, hi_array;
    ArrayView<double, 1> lo = column_extreme(module, arr, "min", lo_array);
    ArrayView<double, 1> hi = column_extreme(module, arr, "max", hi_array);
    if (lo.shape(0) != n_cols || hi.shape(0) != n_cols)
        raise(PyExc_ValueError, "arr_in must be a two-dimensional array");
    nb::object table = numpy_array(module, "zeros", {n_cols, bins}, "float64");
    double* out = writable_data<double>(table.ptr());
    {
        nb::gil_scoped_release release;
        nuvaro::fill_edge_table(lo.data(), hi.data(), n_cols, bins, out);
    }
    return table;
}

nb::object generate_numpy(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    static const Signature sig{"generate_numpy", {"arr", "bins"}, 2};
    Arguments<2> a(sig, args, nargs, kwnames);
    const int32_t bins = to_int32(a[1]);
    nb::object shape = attr(a[0], "shape");
    nb::object width = steal_or_throw(PySequence_GetItem(shape.ptr(), 1));
    const int32_t n_cols = to_int32(width.ptr());
    nb::object table = numpy_array(module, "zeros", {n_cols, bins - 1}, "float64");
    nb::object np = module_attr(module, "np");
    nb::object edges_of = attr(np.ptr(), "histogram_bin_edges");
    nb::object bin_count = int_object(bins - 2);
    nb::object everything = steal_or_throw(PySlice_New(nullptr, nullptr, nullptr));
    for (int32_t i = 0; i < n_cols; ++i) {
        nb::object column_index = int_object(i);
        nb::object key = steal_or_throw(PyTuple_Pack(2, everything.ptr(), column_index.ptr()));
        nb::object column = steal_or_throw(PyObject_GetItem(a[0], key.ptr()));
        nb::object edges = call(edges_of.ptr(), column.ptr(), bin_count.ptr());
        if (PyObject_SetItem(table.ptr(), column_index.ptr(), edges.ptr()) != 0)
            throw_current_error();
    }
    return table;
}

nb::object encode_dataset(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    static const Signature sig{"encode_dataset", {"data", "bins", "parallel"}, 2};
    Arguments<3> a(sig, args, nargs, kwnames);
    ArrayView<float, 2> data = ArrayView<float, 2>::acquire(a[0]);
    ArrayView<double, 2> table = ArrayView<double, 2>::acquire(a[1]);
    if (a.given(2)) truth(a[2]);  // evaluated for its errors; the team is the OpenMP default
    const int64_t n_rows = data.shape(0), n_cols = data.shape(1);
    if (n_cols > 0 && (table.shape(0) < n_cols || table.shape(1) < 2))
        raise_format(PyExc_ValueError,
                     "bins must have at least %lld rows (one per data column) and 2 columns, "
                     "got shape (%lld, %lld)",
                     static_cast<long long>(n_cols), static_cast<long long>(table.shape(0)),
                     static_cast<long long>(table.shape(1)));
    {
        nb::object check = module_attr(module, "_require_finite");
        nb::object view = data.as_memoryview();
        nb::object name = nb::str("vectors");
        call(check.ptr(), view.ptr(), name.ptr());
    }
    nb::object out = numpy_array(module, "zeros", {n_rows, n_cols}, "uint8");
    std::vector<double> lo(static_cast<size_t>(n_cols)), step(static_cast<size_t>(n_cols));
    const int64_t table_width = table.shape(1);
    for (int64_t j = 0; j < n_cols; ++j) {
        lo[j] = table.data()[j * table_width];
        step[j] = table.data()[j * table_width + 1] - lo[j];
    }
    uint8_t* codes = writable_data<uint8_t>(out.ptr());
    {
        nb::gil_scoped_release release;
        nuvaro::encode_rows(data.data(), n_rows, n_cols, lo.data(), step.data(), codes);
    }
    return out;
}

}  // namespace

NB_MODULE(packing, m) {
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("_require_finite") = nb::module_::import_("nuvaro_engine.kernels.core").attr("_require_finite");
    add_functions(m, {
        method_def<generate_numpy>("generate_numpy", nullptr),
        method_def<generate_numba>("generate_numba", nullptr),
        method_def<encode_dataset>("encode_dataset", nullptr),
    });
}
