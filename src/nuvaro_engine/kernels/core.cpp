// nuvaro_engine.kernels.core: the finite-value check and `_CoreIndex`, the coarse
// candidate stage of the vector index (median bits and Hamming shortlists). Thin binding
// over nuvaro/hamming_index.hpp and nuvaro/finite.hpp.
#include "nuvaro/finite.hpp"
#include "nuvaro/hamming_index.hpp"
#include "pylayer/nuvaro_py.hpp"

#include <memory>
#include <mutex>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

PyObject* g_module = nullptr;

nb::object np_attr(const char* name) {
    nb::object np = module_attr(g_module, "np");
    return attr(np.ptr(), name);
}

// ---------------------------------------------------------------- _require_finite

[[noreturn]] void raise_not_finite(PyObject* name) {
    raise_format(PyExc_ValueError, "%U must not contain NaN or infinity", name);
}

// True when the buffer was a contiguous float or integer buffer and has been checked
// natively; false when NumPy has to answer.
bool check_buffer_natively(PyObject* object, PyObject* name) {
    Py_buffer buffer;
    if (PyObject_GetBuffer(object, &buffer, PyBUF_ANY_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    const char* format = buffer.format ? buffer.format : "B";
    while (*format == '@' || *format == '=' || *format == '<') ++format;
    const int64_t count = buffer.itemsize ? buffer.len / buffer.itemsize : 0;
    bool handled = true, finite = true;
    {
        nb::gil_scoped_release release;
        if (format[0] == 'f' && format[1] == '\0' && buffer.itemsize == 4)
            finite = nuvaro::all_finite(static_cast<const float*>(buffer.buf), count);
        else if (format[0] == 'd' && format[1] == '\0' && buffer.itemsize == 8)
            finite = nuvaro::all_finite(static_cast<const double*>(buffer.buf), count);
        else if (std::strchr("bBhHiIlLqQnN?", format[0]) && format[1] == '\0')
            finite = true;  // integers and booleans are always finite
        else
            handled = false;
    }
    PyBuffer_Release(&buffer);
    if (handled && !finite) raise_not_finite(name);
    return handled;
}

nb::object require_finite(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"_require_finite", {"arr", "name"}, 1};
    Arguments<2> a(sig, args, nargs, kwnames);
    nb::object name = a.given(1) ? nb::borrow(a[1]) : nb::str("input");
    if (a[0] == Py_None) return nb::none();
    nb::object array = call(np_attr("asarray").ptr(), a[0]);
    nb::object kind = attr(attr(array.ptr(), "dtype").ptr(), "kind");
    if (PyUnicode_GetLength(kind.ptr()) != 1 ||
        !std::strchr("fiub", static_cast<char>(PyUnicode_ReadChar(kind.ptr(), 0)))) {
        nb::object dtype = attr(array.ptr(), "dtype");
        raise_format(PyExc_TypeError, "%U must hold real numbers, got dtype %S", name.ptr(), dtype.ptr());
    }
    if (!check_buffer_natively(array.ptr(), name.ptr())) {
        nb::object finite = call(np_attr("isfinite").ptr(), array.ptr());
        nb::object all = call_method(finite.ptr(), "all");
        if (!truth(all.ptr())) raise_not_finite(name.ptr());
    }
    // The one-argument form hands back the array to analyse.
    return array;
}

// ---------------------------------------------------------------- _CoreIndex

struct CoreIndexObject {
    PyObject_HEAD
    PyObject* medians;  // float32 array of the index dimension, None until trained
    nuvaro::HammingIndex* index;
    std::mutex* writer;  // mutations are serialised; searches read snapshots
};
using CoreIndexClass = nuvaro::py::NativeClass<CoreIndexObject>;

CoreIndexObject* self_of(PyObject* self) { return CoreIndexClass::cast(self); }

PyObject* core_index_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
    try {
        static const Signature sig{"_CoreIndex", {}, 0};
        PyObject* unused[1];
        parse_constructor(sig, args, kwargs, unused);
        auto index = std::make_unique<nuvaro::HammingIndex>();
        auto writer = std::make_unique<std::mutex>();
        PyObject* self = CoreIndexClass::allocate(cls);
        self_of(self)->index = index.release();
        self_of(self)->writer = writer.release();
        return self;
    } catch (...) {
        return translate_exception();
    }
}

void core_index_free_native(PyObject* self) {
    delete self_of(self)->index;
    delete self_of(self)->writer;
    self_of(self)->index = nullptr;
    self_of(self)->writer = nullptr;
}

nuvaro::HammingIndex& index_of(PyObject* self) { return *self_of(self)->index; }

void require_trained(PyObject* self) {
    if (!index_of(self).is_trained()) raise(PyExc_RuntimeError, "the coarse stage is not trained");
}

void require_width(PyObject* self, int64_t width, const char* what) {
    const int64_t dim = index_of(self).dim();
    if (width != dim)
        raise_format(PyExc_ValueError, "%s must have dimension %lld to match the index, got %lld",
                     what, static_cast<long long>(dim), static_cast<long long>(width));
}

// Rows to index: a C-contiguous float32 matrix of finite values.
ArrayView<float, 2> finite_rows(PyObject* vectors) {
    ArrayView<float, 2> rows = ArrayView<float, 2>::acquire(vectors);
    bool finite;
    {
        nb::gil_scoped_release release;
        finite = nuvaro::all_finite(rows.data(), rows.size());
    }
    if (!finite) raise(PyExc_ValueError, "vectors must not contain NaN or infinity");
    return rows;
}

void publish_medians(PyObject* self) {
    auto medians = index_of(self).medians();
    nb::object shape = int_object(static_cast<long long>(medians->size()));
    nb::object array = call_kw(np_attr("empty").ptr(), {shape.ptr()}, {"dtype"}, {np_attr("float32").ptr()});
    std::copy(medians->begin(), medians->end(), writable_data<float>(array.ptr()));
    CoreIndexClass::set(self_of(self)->medians, array);
}

// Runs a mutation without the interpreter lock, one writer at a time.
template <typename Mutation>
void mutate(PyObject* self, Mutation&& mutation) {
    std::mutex& writer = *self_of(self)->writer;
    nb::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(writer);
    mutation(index_of(self));
}

nb::object core_index_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"fit", {"vectors", "parallel"}, 1};
    Arguments<2> a(sig, args, nargs, kwnames);
    const bool parallel = a.given(1) && truth(a[1]);
    ArrayView<float, 2> rows = finite_rows(a[0]);
    mutate(self, [&](nuvaro::HammingIndex& index) {
        index.fit(rows.data(), rows.shape(0), rows.shape(1), parallel);
    });
    publish_medians(self);
    return nb::none();
}

nb::object core_index_train_from_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
    static const Signature sig{"_train_from_params", {"vectors", "medians", "parallel"}, 2};
    Arguments<3> a(sig, args, nargs, kwnames);
    const bool parallel = a.given(2) && truth(a[2]);
    ArrayView<float, 2> rows = finite_rows(a[0]);
    nb::object as32 = call_kw(np_attr("ascontiguousarray").ptr(), {a[1]}, {"dtype"}, {np_attr("float32").ptr()});
    ArrayView<float, 1> medians = ArrayView<float, 1>::acquire(as32.ptr());
    if (medians.shape(0) != rows.shape(1))
        raise_format(PyExc_ValueError, "medians must have one value per dimension: got %lld for %lld dimensions",
                     static_cast<long long>(medians.shape(0)), static_cast<long long>(rows.shape(1)));
    mutate(self, [&](nuvaro::HammingIndex& index) {
        index.train_from_medians(rows.data(), rows.shape(0), medians.data(), rows.shape(1), parallel);
    });
    publish_medians(self);
    return nb::none();
}

nb::object core_index_append(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"append", {"vectors", "parallel"}, 1};
    Arguments<2> a(sig, args, nargs, kwnames);
    const bool parallel = a.given(1) && truth(a[1]);
    require_trained(self);
    ArrayView<float, 2> rows = finite_rows(a[0]);
    require_width(self, rows.shape(1), "vectors");
    mutate(self, [&](nuvaro::HammingIndex& index) { index.append(rows.data(), rows.shape(0), parallel); });
    return nb::none();
}

nb::object core_index_update_vector(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    static const Signature sig{"update_vector", {"position", "vector"}, 2};
    Arguments<2> a(sig, args, nargs, kwnames);
    const int64_t position = to_index64(a[0]);
    require_trained(self);
    // One vector: a flat array, or a matrix of one row. Another width is refused,
    // never spread across the row.
    nb::object converted = call_kw(np_attr("ascontiguousarray").ptr(), {a[1]}, {"dtype"},
                                   {np_attr("float32").ptr()});
    nb::object rows = call(np_attr("atleast_2d").ptr(), converted.ptr());
    ArrayView<float, 2> vector = ArrayView<float, 2>::acquire(rows.ptr());
    if (vector.shape(0) != 1) raise(PyExc_ValueError, "update_vector takes one vector");
    require_width(self, vector.shape(1), "vector");
    if (!nuvaro::all_finite(vector.data(), vector.shape(1)))
        raise(PyExc_ValueError, "vector must not contain NaN or infinity");
    if (position < 0 || position >= index_of(self).rows())
        raise_format(PyExc_IndexError, "row position %lld is out of range for %lld rows",
                     static_cast<long long>(position), static_cast<long long>(index_of(self).rows()));
    mutate(self, [&](nuvaro::HammingIndex& index) { index.update_row(position, vector.data()); });
    return nb::none();
}

nb::object core_index_delete_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    static const Signature sig{"delete_rows", {"positions"}, 1};
    Arguments<1> a(sig, args, nargs, kwnames);
    std::vector<int64_t> positions;
    nb::object iterator = steal_or_throw(PyObject_GetIter(a[0]));
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        nb::object item = nb::steal(raw);
        positions.push_back(to_index64(item.ptr()));
    }
    if (PyErr_Occurred()) throw_current_error();
    mutate(self, [&](nuvaro::HammingIndex& index) {
        index.delete_rows(positions.data(), static_cast<int64_t>(positions.size()));
    });
    return nb::none();
}

// ---------------------------------------------------------------- searches

struct SearchInput {
    ArrayView<float, 2> queries;
    int64_t depth;
    bool parallel;
    nb::object out;
    int32_t* out_data;
};

SearchInput start_search(PyObject* self, PyObject* queries_object, PyObject* depth_object, PyObject* parallel) {
    SearchInput input;
    require_trained(self);
    input.queries = ArrayView<float, 2>::acquire(queries_object);
    input.depth = to_index64(depth_object);
    input.parallel = parallel && truth(parallel);
    if (input.depth < 0) raise(PyExc_ValueError, "depth must not be negative");
    if (input.queries.shape(0) > 0) require_width(self, input.queries.shape(1), "query vectors");
    nb::object minus_one = int_object(-1);
    input.out = numpy_array(g_module, "full", {input.queries.shape(0), input.depth}, "int32", minus_one.ptr());
    input.out_data = writable_data<int32_t>(input.out.ptr());
    return input;
}

nb::object search_result(const SearchInput& input) {
    return steal_or_throw(PyTuple_Pack(2, input.out.ptr(), Py_None));
}

nb::object core_index_search_full(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"search_full", {"queries", "depth", "parallel", "want_distances"}, 2};
    Arguments<4> a(sig, args, nargs, kwnames);
    SearchInput input = start_search(self, a[0], a[1], a[2]);
    auto snapshot = index_of(self).snapshot();
    const int64_t depth = std::min(input.depth, snapshot->rows);
    if (depth != input.depth) {
        // Rows beyond the index stay -1; search the index's rows into a narrower buffer.
        std::vector<int32_t> narrow(static_cast<size_t>(input.queries.shape(0) * depth));
        {
            nb::gil_scoped_release release;
            nuvaro::search_full(*snapshot, input.queries.data(), input.queries.shape(0), depth, input.parallel,
                                narrow.data());
        }
        for (int64_t q = 0; q < input.queries.shape(0); ++q)
            std::copy_n(narrow.data() + q * depth, depth, input.out_data + q * input.depth);
        return search_result(input);
    }
    {
        nb::gil_scoped_release release;
        nuvaro::search_full(*snapshot, input.queries.data(), input.queries.shape(0), depth, input.parallel,
                            input.out_data);
    }
    return search_result(input);
}

nb::object core_index_search_subset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"search_subset", {"queries", "depth", "candidates", "parallel", "want_distances"}, 3};
    Arguments<5> a(sig, args, nargs, kwnames);
    SearchInput input = start_search(self, a[0], a[1], a[3]);
    nb::object as64 = call_kw(np_attr("ascontiguousarray").ptr(), {a[2]}, {"dtype"}, {np_attr("int64").ptr()});
    ArrayView<int64_t, 1> candidates = ArrayView<int64_t, 1>::acquire(as64.ptr());
    auto snapshot = index_of(self).snapshot();
    {
        nb::gil_scoped_release release;
        nuvaro::search_subset(*snapshot, input.queries.data(), input.queries.shape(0), input.depth,
                              candidates.data(), candidates.shape(0), input.parallel, input.out_data);
    }
    return search_result(input);
}

template <typename Index>
void search_rows(const nuvaro::CodeBlock& block, const SearchInput& input, PyObject* matrix) {
    ArrayView<Index, 2> rows = ArrayView<Index, 2>::acquire(matrix);
    nb::gil_scoped_release release;
    nuvaro::search_candidate_rows(block, input.queries.data(), input.queries.shape(0), input.depth, rows.data(),
                                  rows.shape(1), input.parallel, input.out_data);
}

nb::object core_index_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"search", {"queries", "depth", "candidates", "parallel", "want_distances"}, 3};
    Arguments<5> a(sig, args, nargs, kwnames);
    SearchInput input = start_search(self, a[0], a[1], a[3]);
    nb::object matrix = call(np_attr("asarray").ptr(), a[2]);
    const int64_t ndim = to_index64(attr(matrix.ptr(), "ndim").ptr());
    if (ndim != 2) raise(PyExc_ValueError, "candidate matrix must be two-dimensional");
    nb::object rows_object = steal_or_throw(PySequence_GetItem(attr(matrix.ptr(), "shape").ptr(), 0));
    const int64_t rows = to_index64(rows_object.ptr());
    if (rows != input.queries.shape(0))
        raise_format(PyExc_ValueError, "candidate matrix has %lld rows, expected %lld (one per query)",
                     static_cast<long long>(rows), static_cast<long long>(input.queries.shape(0)));
    auto snapshot = index_of(self).snapshot();
    nb::object dtype = attr(matrix.ptr(), "dtype");
    if (compare(dtype.ptr(), np_attr("int32").ptr(), Py_EQ)) {
        nb::object contiguous = call(np_attr("ascontiguousarray").ptr(), matrix.ptr());
        search_rows<int32_t>(*snapshot, input, contiguous.ptr());
    } else {
        nb::object contiguous = call(np_attr("ascontiguousarray").ptr(), matrix.ptr(), np_attr("int64").ptr());
        search_rows<int64_t>(*snapshot, input, contiguous.ptr());
    }
    return search_result(input);
}

// ---------------------------------------------------------------- save and load

nb::object core_index_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"save", {"path"}, 1};
    Arguments<1> a(sig, args, nargs, kwnames);
    require_trained(self);
    auto snapshot = index_of(self).snapshot();
    nb::object directory = call(module_attr(g_module, "Path").ptr(), a[0]);
    call_kw(attr(directory.ptr(), "mkdir").ptr(), {}, {"parents", "exist_ok"}, {Py_True, Py_True});
    nb::object codes = numpy_array(g_module, "empty", {snapshot->rows, snapshot->words_per_row}, "uint64");
    uint64_t* words = writable_data<uint64_t>(codes.ptr());
    {
        nb::gil_scoped_release release;
        snapshot->copy_codes_to(words);
    }
    nb::object medians = nb::borrow(self_of(self)->medians);
    nb::object save = np_attr("save");
    call(save.ptr(), path_join(directory, "medians.npy").ptr(), medians.ptr());
    call(save.ptr(), path_join(directory, "codes.npy").ptr(), codes.ptr());
    nb::object meta = steal_or_throw(Py_BuildValue("{s:i,s:L,s:L}", "format", 1, "dim",
                                                   static_cast<long long>(snapshot->dim), "rows",
                                                   static_cast<long long>(snapshot->rows)));
    nb::object writer = module_attr(g_module, "write_config");
    call(writer.ptr(), path_join(directory, "meta.json").ptr(), meta.ptr());
    return nb::none();
}

[[noreturn]] void raise_corrupted(PyObject* path, const char* detail) {
    nb::object text = steal_or_throw(PyObject_Str(path));
    raise_format(PyExc_ValueError, "Corrupted coarse stage at '%U': %s", text.ptr(), detail);
}

nb::object core_index_load(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"load", {"path"}, 1};
    Arguments<1> a(sig, args, nargs, kwnames);
    nb::object directory = call(module_attr(g_module, "Path").ptr(), a[0]);
    nb::object meta = call(module_attr(g_module, "read_config").ptr(), path_join(directory, "meta.json").ptr());
    nb::object load = np_attr("load");
    nb::object medians = call(load.ptr(), path_join(directory, "medians.npy").ptr());
    nb::object codes = call(load.ptr(), path_join(directory, "codes.npy").ptr());
    if (!compare(attr(medians.ptr(), "dtype").ptr(), np_attr("float32").ptr(), Py_EQ))
        raise_corrupted(a[0], "medians.npy must hold float32 values");
    if (!compare(attr(codes.ptr(), "dtype").ptr(), np_attr("uint64").ptr(), Py_EQ))
        raise_corrupted(a[0], "codes.npy must hold uint64 words");
    medians = call(np_attr("ascontiguousarray").ptr(), medians.ptr());
    codes = call(np_attr("ascontiguousarray").ptr(), codes.ptr());
    ArrayView<float, 1> median_values = ArrayView<float, 1>::acquire(medians.ptr());
    ArrayView<uint64_t, 2> words = ArrayView<uint64_t, 2>::acquire(codes.ptr());
    const int64_t dim = median_values.shape(0);
    nb::object dim_key = nb::str("dim"), rows_key = nb::str("rows");
    PyObject* saved_dim = PyDict_GetItemWithError(meta.ptr(), dim_key.ptr());
    PyObject* saved_rows = PyDict_GetItemWithError(meta.ptr(), rows_key.ptr());
    if (!saved_dim || !saved_rows || !PyLong_Check(saved_dim) || !PyLong_Check(saved_rows) ||
        PyLong_AsLongLong(saved_dim) != dim || PyLong_AsLongLong(saved_rows) != words.shape(0))
        raise_corrupted(a[0], "meta.json does not describe medians.npy and codes.npy");
    if (words.shape(1) != nuvaro::hamming_words_per_row(dim))
        raise_corrupted(a[0], "codes.npy has the wrong number of words per row");
    if (!nuvaro::all_finite(median_values.data(), dim)) raise_corrupted(a[0], "medians.npy holds NaN or infinity");
    nb::object loaded = new_without_init(reinterpret_cast<PyTypeObject*>(cls));
    try {
        index_of(loaded.ptr()).restore(median_values.data(), dim, words.shape(0), words.data());
    } catch (const std::invalid_argument& error) {
        raise_corrupted(a[0], error.what());
    }
    CoreIndexClass::set(self_of(loaded.ptr())->medians, medians);
    return loaded;
}

// ---------------------------------------------------------------- properties

nb::object core_index_medians(PyObject* self) { return nb::borrow(self_of(self)->medians); }

nb::object core_index_matrix(PyObject* self) {
    // Read-only view of the code matrix's extent; `rows` is what callers read.
    nb::object rows = int_object(index_of(self).rows());
    nb::object namespace_type = module_attr(g_module, "_MatrixInfo");
    return call_kw(namespace_type.ptr(), {}, {"rows", "dim"},
                   {rows.ptr(), int_object(index_of(self).dim()).ptr()});
}

nb::object core_index_rows(PyObject* self) { return int_object(index_of(self).rows()); }
nb::object core_index_is_trained(PyObject* self) { return py_bool(index_of(self).is_trained()); }

}  // namespace

NB_MODULE(core, m) {
    g_module = m.ptr();
    Py_INCREF(g_module);
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    nb::module_ persistence = nb::module_::import_("nuvaro_engine._persistence");
    m.attr("write_config") = persistence.attr("write_config");
    m.attr("read_config") = persistence.attr("read_config");
    m.attr("_MatrixInfo") = nb::module_::import_("types").attr("SimpleNamespace");
    add_functions(m, {method_def<require_finite>("_require_finite", nullptr)});
    CoreIndexClass::free_native = &core_index_free_native;
    CoreIndexClass::create(
        m, "nuvaro_engine.kernels.core._CoreIndex", &core_index_new,
        {
            method_def<core_index_fit>("fit", nullptr),
            method_def<core_index_train_from_params>("_train_from_params", nullptr),
            method_def<core_index_append>("append", nullptr),
            method_def<core_index_update_vector>("update_vector", nullptr),
            method_def<core_index_delete_rows>("delete_rows", nullptr),
            method_def<core_index_search_full>("search_full", nullptr),
            method_def<core_index_search_subset>("search_subset", nullptr),
            method_def<core_index_search>("search", nullptr),
            method_def<core_index_save>("save", nullptr),
            method_def<core_index_load>("load", nullptr, METH_CLASS),
        },
        {property<core_index_medians>("medians"), property<core_index_matrix>("matrix"),
         property<core_index_rows>("rows"), property<core_index_is_trained>("is_trained")},
        {offsetof(CoreIndexObject, medians)},
        "Coarse candidate stage: median bits per dimension and Hamming shortlists.");
}
