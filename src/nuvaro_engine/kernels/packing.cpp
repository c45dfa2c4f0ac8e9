// nuvaro_engine.kernels.packing: per-dimension 8-bit quantisation tables and the encoder.
// Thin binding over nuvaro/quantize.hpp.
#include "nuvaro/quantize.hpp"
#include "pylayer/nuvaro_py.hpp"

#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

// Per-column extreme of `a` along axis 0, in a's own element type, then as float64.
ArrayView<double, 1> column_extreme(nb::handle a, const char* which, nb::object& keep) {
    nb::object extreme = a.attr(which)("axis"_a = 0);
    keep = extreme.attr("astype")(numpy("float64"), "copy"_a = false);
    return ArrayView<double, 1>::acquire(keep);
}

void require_levels(int32_t bins) {
    // The encoder reads two edges per column; fewer levels cannot make a usable table.
    if (bins < 2) raise(PyExc_ValueError, "bins must be at least 2, got {}", bins);
}

constexpr auto kGenerateNumbaSig = signature("generate_numba", {required("arr_in", "npt.ArrayLike"), required("bins", "int")}, returns("npt.NDArray[np.float64]"));

nb::object generate_numba(nb::handle, const ArgsOf<kGenerateNumbaSig>& a) {
    const int32_t bins = a.int32(ARG(bins));
    require_levels(bins);
    nb::object arr = global("_require_finite")(a[ARG(arr_in)]);
    const int32_t n_cols = to_int32(shape_of(arr)[1]);
    nb::object lo_array, hi_array;
    ArrayView<double, 1> lo = column_extreme(arr, "min", lo_array);
    ArrayView<double, 1> hi = column_extreme(arr, "max", hi_array);
    if (lo.shape(0) != n_cols || hi.shape(0) != n_cols)
        raise(PyExc_ValueError, "arr_in must be a two-dimensional array");
    const auto table = ResultArray<double>::zeros({n_cols, bins});
    double* out = table.data();
    {
        GilRelease release;
        nuvaro::fill_edge_table(lo.data(), hi.data(), n_cols, bins, out);
    }
    return table.array();
}

constexpr auto kGenerateNumpySig = signature("generate_numpy", {required("arr", "npt.NDArray[Any]"), required("bins", "int")}, returns("npt.NDArray[np.float64]"));

nb::object generate_numpy(nb::handle, const ArgsOf<kGenerateNumpySig>& a) {
    const int32_t bins = a.int32(ARG(bins));
    // Refused before `bins - 1` and `bins - 2` are formed: fewer than two levels make no
    // table, and the smallest int has no predecessor.
    require_levels(bins);
    nb::object arr = a[ARG(arr)];
    const int32_t n_cols = to_int32(shape_of(arr)[1]);
    nb::object table = ResultArray<double>::zeros({n_cols, bins - 1}).array();
    nb::object edges_of = numpy("histogram_bin_edges");
    nb::int_ bin_count(bins - 2);
    nb::slice everything{nb::none(), nb::none(), nb::none()};
    for (int32_t i = 0; i < n_cols; ++i) {
        nb::int_ column_index(i);
        nb::object column = arr[nb::make_tuple(everything, column_index)];
        table[column_index] = edges_of(column, bin_count);
    }
    return table;
}

constexpr auto kEncodeDatasetSig =
    signature("encode_dataset",
              {required("data", "npt.NDArray[np.float32] | None"), required("bins", "npt.NDArray[np.float64] | None"),
               optional("parallel", "False", "object")},
              returns("npt.NDArray[np.uint8]"));

nb::object encode_dataset(nb::handle, const ArgsOf<kEncodeDatasetSig>& a) {
    nb::object data_object = a[ARG(data)];
    ArrayView<float, 2> data = ArrayView<float, 2>::acquire(data_object);
    ArrayView<double, 2> table = ArrayView<double, 2>::acquire(a[ARG(bins)]);
    if (a.given(ARG(parallel))) a.flag(ARG(parallel));  // evaluated for its errors; the team is the OpenMP default
    const int64_t n_rows = data.shape(0), n_cols = data.shape(1);
    if (n_cols > 0 && (table.shape(0) < n_cols || table.shape(1) < 2))
        raise(PyExc_ValueError, "bins must have at least {} rows (one per data column) and 2 columns, got shape ({}, {})",
              n_cols, table.shape(0), table.shape(1));
    // The check sees the float32 rows as a memoryview, not through the caller's object
    // and whatever methods it overrides; the view holds its own export of the buffer,
    // so a check that keeps it cannot outlive the memory.
    nb::object view = data_object.is_none() ? nb::object(nb::none()) : nb::object(nb::memoryview(data_object));
    global("_require_finite")(view, "vectors");
    // Not zeroed: the encoder writes every code, and a stopped encode returns nothing.
    const auto out = ResultArray<uint8_t>::empty({n_rows, n_cols});
    std::vector<double> lo(static_cast<size_t>(n_cols)), step(static_cast<size_t>(n_cols));
    const int64_t table_width = table.shape(1);
    for (int64_t j = 0; j < n_cols; ++j) {
        lo[j] = table.data()[j * table_width];
        step[j] = table.data()[j * table_width + 1] - lo[j];
    }
    uint8_t* codes = out.data();
    // Rows are independent, so a block of them at a time gives Ctrl-C a place to stop.
    constexpr int64_t kBlockRows = int64_t(1) << 15;
    InterruptPoll interrupt;
    interrupt.run_released([&](nuvaro::StopCheck* stop) {
        const bool whole = nuvaro::for_each_block(n_rows, kBlockRows, stop, [&](int64_t start, int64_t stop_row) {
            nuvaro::encode_rows(data.data() + start * n_cols, stop_row - start, n_cols, lo.data(), step.data(),
                                codes + start * n_cols);
        });
        if (!whole) throw nuvaro::Stopped{};
    });
    return out.array();
}

}  // namespace

NB_MODULE(packing, m) {
    bind_module(m);
    m.doc() = "8-bit per-dimension quantisation: bin-edge tables and the encoder.";
    bind_numpy(m);
    m.attr("_require_finite") = nb::module_::import_("nuvaro_engine.kernels.core").attr("_require_finite");
    add_functions(m, {
        function<kGenerateNumpySig, generate_numpy>("Per-column histogram bin edges: a (columns, bins - 1) float64 table."),
        function<kGenerateNumbaSig, generate_numba>("The boundaries table: one row of bin edges per column, (columns, bins) float64."),
        function<kEncodeDatasetSig, encode_dataset>("Encodes float32 rows into uint8 codes, one byte per dimension, with a bin-edge table."),
    });
}
