// nuvaro_engine.indexes._nuvaro_impl: the two-stage vector index `_NuvaroCore` (coarse
// Hamming stage + 8-bit rerank store `_VectorStore`). Both classes are native; every stage
// method is reached by attribute lookup so subclasses' overrides apply, and every module
// name (kernels, NumPy, persistence) is looked up at each call so rebinding it works.
#include "nuvaro/code_stats.hpp"
#include "pylayer/nuvaro_py.hpp"

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

// The module object, for module-level lookups at every call.
PyObject* g_module = nullptr;

nb::object global(const char* name) { return module_attr(g_module, name); }

nb::object np_attr(const char* name) {
    nb::object np = global("np");
    return attr(np.ptr(), name);
}

nb::object as_str(PyObject* value) { return steal_or_throw(PyObject_Str(value)); }

nb::object shape_of(PyObject* array) { return attr(array, "shape"); }

int64_t ndim_of(PyObject* array) { return to_index64(attr(array, "ndim").ptr()); }

int64_t extent(PyObject* array, Py_ssize_t axis) {
    nb::object shape = shape_of(array);
    nb::object value = steal_or_throw(PySequence_GetItem(shape.ptr(), axis));
    return to_index64(value.ptr());
}

nb::object astype(PyObject* array, const char* dtype) {
    nb::object type = np_attr(dtype);
    return call_method(array, "astype", type.ptr());
}

nb::object new_list() { return steal_or_throw(PyList_New(0)); }

// Dimension error shared by every width check of the index.
[[noreturn]] void raise_dimension(const char* name, int64_t dim, PyObject* shape) {
    nb::object text = as_str(shape);
    raise_format(PyExc_ValueError, "%s must have dimension %lld to match the index, got shape %U",
                 name, static_cast<long long>(dim), text.ptr());
}

// ===========================================================================
// _VectorStore
// ===========================================================================

struct VectorStoreObject {
    PyObject_HEAD
    int32_t bytes_;
    PyObject* boundaries;
    PyObject* matrix;
};
using StoreClass = nuvaro::py::NativeClass<VectorStoreObject>;

VectorStoreObject* store(PyObject* self) { return StoreClass::cast(self); }

PyObject* store_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
    try {
        static const Signature sig{"_VectorStore", {"bytes_"}, 0};
        PyObject* values[1];
        parse_constructor(sig, args, kwargs, values);
        const int32_t levels = values[0] ? to_int32(values[0]) : 256;
        PyObject* self = StoreClass::allocate(cls);
        store(self)->bytes_ = levels;
        return self;
    } catch (...) {
        return translate_exception();
    }
}

nb::object encode(PyObject* self, PyObject* rows, bool parallel) {
    nb::object encoder = global("encode_dataset");
    nb::object codes = call(encoder.ptr(), rows, store(self)->boundaries, py_bool(parallel).ptr());
    return astype(codes.ptr(), "uint8");
}

// Stores the table, then encodes the rows with it. A store that was trained before keeps
// its previous table when the encoding fails, so table and codes never disagree.
void train_internal(PyObject* self, PyObject* embeddings, nb::object table, bool parallel) {
    VectorStoreObject* s = store(self);
    nb::object previous = nb::borrow(s->boundaries);
    const bool was_trained = s->matrix != Py_None;
    StoreClass::set(s->boundaries, table);
    nb::object codes;
    try {
        nb::object encoder = global("encode_dataset");
        nb::object raw = call(encoder.ptr(), embeddings, table.ptr(), py_bool(parallel).ptr());
        codes = astype(raw.ptr(), "uint8");
    } catch (...) {
        if (was_trained) StoreClass::set(s->boundaries, previous);
        throw;
    }
    StoreClass::set(s->matrix, codes);
}

nb::object store_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"fit", {"embeddings", "parallel"}, 1};
    Arguments<2> a(sig, args, nargs, kwnames);
    const bool parallel = a.given(1) && truth(a[1]);
    nb::object builder = global("generate_numba");
    nb::object levels = int_object(store(self)->bytes_);
    nb::object table = call(builder.ptr(), a[0], levels.ptr());
    train_internal(self, a[0], table, parallel);
    return nb::none();
}

nb::object store_train_mapped(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    static const Signature sig{"_train_mapped", {"embeddings", "boundaries", "parallel"}, 2};
    Arguments<3> a(sig, args, nargs, kwnames);
    const bool parallel = a.given(2) && truth(a[2]);
    train_internal(self, a[0], nb::borrow(a[1]), parallel);
    return nb::none();
}

nb::object store_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"search", {"vectors", "k", "candidates", "parallel"}, 2};
    Arguments<4> a(sig, args, nargs, kwnames);
    const int32_t k = to_int32(a[1]);
    PyObject* candidates = a.get(2, Py_None);
    const bool parallel = a.given(3) && truth(a[3]);
    nb::object codes = encode(self, a[0], parallel);
    nb::object kernel = global("_search");
    nb::object k_object = int_object(k);
    nb::object result = call_kw(kernel.ptr(), {}, {"vectors", "queries", "k", "bm25", "parallel"},
                                {store(self)->matrix, codes.ptr(), k_object.ptr(), candidates,
                                 py_bool(parallel).ptr()});
    auto [ids, distances] = unpack_pair(result.ptr());
    nb::object ids64 = astype(ids.ptr(), "int64");
    nb::object distances64 = astype(distances.ptr(), "float64");
    return steal_or_throw(PyTuple_Pack(2, ids64.ptr(), distances64.ptr()));
}

// One float32 row of the store's width; a different width is refused rather than
// broadcast across the stored row.
nb::object single_row(PyObject* self, PyObject* vector) {
    nb::object atleast = call(np_attr("atleast_2d").ptr(), vector);
    nb::object rows = astype(atleast.ptr(), "float32");
    PyObject* matrix = store(self)->matrix;
    if (matrix != Py_None) {
        const int64_t dim = extent(matrix, 1);
        if (ndim_of(rows.ptr()) != 2 || extent(rows.ptr(), 1) != dim) {
            nb::object shape = shape_of(rows.ptr());
            raise_dimension("vector", dim, shape.ptr());
        }
    }
    return rows;
}

nb::object store_update_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    static const Signature sig{"_update_row", {"doc_id", "vector"}, 2};
    Arguments<2> a(sig, args, nargs, kwnames);
    const int32_t doc_id = to_int32(a[0]);
    nb::object rows = single_row(self, a[1]);
    nb::object codes = encode(self, rows.ptr(), false);
    nb::object first = steal_or_throw(PySequence_GetItem(codes.ptr(), 0));
    nb::object index = int_object(doc_id);
    if (PyObject_SetItem(store(self)->matrix, index.ptr(), first.ptr()) != 0) throw_current_error();
    return nb::none();
}

nb::object store_append_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    static const Signature sig{"_append_rows", {"embeddings", "parallel"}, 2};
    Arguments<2> a(sig, args, nargs, kwnames);
    const bool parallel = truth(a[1]);
    nb::object codes = encode(self, a[0], parallel);
    nb::object pair = steal_or_throw(PyList_New(2));
    PyList_SET_ITEM(pair.ptr(), 0, nb::borrow(store(self)->matrix).release().ptr());
    PyList_SET_ITEM(pair.ptr(), 1, codes.release().ptr());
    nb::object stacked = call(np_attr("vstack").ptr(), pair.ptr());
    StoreClass::set(store(self)->matrix, stacked);
    return nb::none();
}

nb::object store_delete_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    static const Signature sig{"_delete_rows", {"positions"}, 1};
    Arguments<1> a(sig, args, nargs, kwnames);
    PyObject* matrix = store(self)->matrix;
    nb::object count = steal_or_throw(PySequence_GetItem(attr(matrix, "shape").ptr(), 0));
    nb::object mask = call_kw(np_attr("ones").ptr(), {count.ptr()}, {"dtype"},
                              {reinterpret_cast<PyObject*>(&PyBool_Type)});
    nb::object iterator = steal_or_throw(PyObject_GetIter(a[0]));
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        nb::object item = nb::steal(raw);
        nb::object position = int_object(to_int32(item.ptr()));
        if (PyObject_SetItem(mask.ptr(), position.ptr(), Py_False) != 0) throw_current_error();
    }
    if (PyErr_Occurred()) throw_current_error();
    nb::object kept = steal_or_throw(PyObject_GetItem(matrix, mask.ptr()));
    StoreClass::set(store(self)->matrix, kept);
    return nb::none();
}

void write_index_type(const nb::object& path, const char* index_type) {
    nb::object config = steal_or_throw(PyDict_New());
    nb::object value = nb::str(index_type);
    if (PyDict_SetItemString(config.ptr(), "index_type", value.ptr()) != 0) throw_current_error();
    nb::object writer = global("write_config");
    call(writer.ptr(), path.ptr(), config.ptr());
}

nb::object store_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"save", {"directory"}, 1};
    Arguments<1> a(sig, args, nargs, kwnames);
    require_exact_type(a[0], &PyUnicode_Type, "directory");
    VectorStoreObject* s = store(self);
    if (s->matrix == Py_None || s->boundaries == Py_None)
        raise(PyExc_RuntimeError, "Cannot save an unfitted index.");
    nb::object directory = call(global("Path").ptr(), a[0]);
    call_kw(attr(directory.ptr(), "mkdir").ptr(), {}, {"parents", "exist_ok"}, {Py_True, Py_True});
    nb::object save = np_attr("save");
    call(save.ptr(), path_join(directory, "matrix.npy").ptr(), s->matrix);
    call(save.ptr(), path_join(directory, "boundaries.npy").ptr(), s->boundaries);
    write_index_type(path_join(directory, "config.json"), "vectorstore");
    return nb::none();
}

[[noreturn]] void raise_corrupted(PyObject* directory, const char* detail) {
    nb::object text = as_str(directory);
    raise_format(PyExc_ValueError, "Corrupted index at '%U': %s", text.ptr(), detail);
}

bool has_dtype(PyObject* array, const char* dtype) {
    nb::object expected = np_attr(dtype);
    nb::object actual = attr(array, "dtype");
    return compare(actual.ptr(), expected.ptr(), Py_EQ);
}

nb::object store_load(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"load", {"directory"}, 1};
    Arguments<1> a(sig, args, nargs, kwnames);
    require_exact_type(a[0], &PyUnicode_Type, "directory");
    nb::object directory = call(global("Path").ptr(), a[0]);
    nb::object loaded = new_without_init(reinterpret_cast<PyTypeObject*>(cls));
    store(loaded.ptr())->bytes_ = 256;
    nb::object np_load = np_attr("load");
    nb::object matrix = call(np_load.ptr(), path_join(directory, "matrix.npy").ptr());
    nb::object boundaries = call(np_load.ptr(), path_join(directory, "boundaries.npy").ptr());
    // What the encoder and the kernels rely on is checked here, so a damaged directory
    // is refused instead of producing wrong codes or reading past a table.
    if (!has_dtype(matrix.ptr(), "uint8") || ndim_of(matrix.ptr()) != 2)
        raise_corrupted(a[0], "matrix.npy must hold a two-dimensional uint8 array");
    const int64_t dim = extent(matrix.ptr(), 1);
    if (!has_dtype(boundaries.ptr(), "float64") || ndim_of(boundaries.ptr()) != 2 ||
        extent(boundaries.ptr(), 0) < dim || extent(boundaries.ptr(), 1) < 2)
        raise_corrupted(a[0],
                        "boundaries.npy must hold a float64 table with one row per dimension "
                        "and at least 2 columns");
    matrix = call(np_attr("ascontiguousarray").ptr(), matrix.ptr());
    boundaries = call(np_attr("ascontiguousarray").ptr(), boundaries.ptr());
    StoreClass::set(store(loaded.ptr())->matrix, matrix);
    StoreClass::set(store(loaded.ptr())->boundaries, boundaries);
    return loaded;
}

nb::object store_matrix(PyObject* self) { return nb::borrow(store(self)->matrix); }
nb::object store_boundaries(PyObject* self) { return nb::borrow(store(self)->boundaries); }
nb::object store_is_trained(PyObject* self) { return py_bool(store(self)->matrix != Py_None); }

// ===========================================================================
// _NuvaroCore
// ===========================================================================

struct NuvaroObject {
    PyObject_HEAD
    PyObject* coreindex;
    PyObject* vectorstore;
    PyObject* n_candidates;
    PyObject* ids;
    PyObject* d_scale;
};
using CoreClass = nuvaro::py::NativeClass<NuvaroObject>;

NuvaroObject* core(PyObject* self) { return CoreClass::cast(self); }

PyObject* core_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
    try {
        static const Signature sig{"_NuvaroCore", {"n_candidates"}, 0};
        PyObject* values[1];
        parse_constructor(sig, args, kwargs, values);
        nb::object coarse = call0(global("_CoreIndex").ptr());
        nb::object levels = int_object(256);
        nb::object rerank = call(reinterpret_cast<PyObject*>(StoreClass::type), levels.ptr());
        nb::object self = nb::steal(CoreClass::allocate(cls));
        NuvaroObject* c = core(self.ptr());
        CoreClass::set(c->coreindex, coarse);
        CoreClass::set(c->vectorstore, rerank);
        CoreClass::set(c->n_candidates, nb::borrow(values[0] ? values[0] : Py_None));
        CoreClass::set(c->ids, new_list());
        return self.release().ptr();
    } catch (...) {
        return translate_exception();
    }
}

PyObject* store_matrix_of(PyObject* self) { return store(core(self)->vectorstore)->matrix; }

int64_t index_dim(PyObject* self) {
    nb::object medians = attr(core(self)->coreindex, "medians");
    const Py_ssize_t length = PyObject_Length(medians.ptr());
    if (length < 0) throw_current_error();
    return length;
}

void check_dim(PyObject* self, PyObject* vectors, const char* name) {
    const int64_t dim = index_dim(self);
    if (ndim_of(vectors) != 2 || extent(vectors, 1) != dim) {
        nb::object shape = shape_of(vectors);
        raise_dimension(name, dim, shape.ptr());
    }
}

nb::object ceil_object(double value) { return steal_or_throw(PyLong_FromDouble(std::ceil(value))); }

void resolve_auto_k(PyObject* self) {
    NuvaroObject* c = core(self);
    if (c->n_candidates != Py_None) return;
    const double n = static_cast<double>(extent(store_matrix_of(self), 0));
    nb::object a = ceil_object(n / 1.83402489626556 * 0.8);
    nb::object b = ceil_object(std::sqrt(n) * 60.0);
    nb::object cap = global("MAX_DEFAULT_N_CANDIDATES");
    nb::object smallest = compare(b.ptr(), a.ptr(), Py_LT) ? b : a;
    if (compare(cap.ptr(), smallest.ptr(), Py_LT)) smallest = cap;
    CoreClass::set(c->n_candidates, steal_or_throw(PyNumber_Long(smallest.ptr())));
}

void resolve_d_scale(PyObject* self) {
    NuvaroObject* c = core(self);
    PyObject* matrix = store_matrix_of(self);
    if (matrix == Py_None || extent(matrix, 0) == 0) {
        CoreClass::set(c->d_scale, nb::none());
        return;
    }
    const int64_t n = extent(matrix, 0);
    nb::object contiguous = call(np_attr("ascontiguousarray").ptr(), matrix);
    ArrayView<uint8_t, 2> codes = ArrayView<uint8_t, 2>::acquire(contiguous.ptr());
    constexpr int64_t kSample = 100000;
    nb::object sample_rows;
    std::vector<int64_t> rows;
    if (n > kSample) {
        // The same seeded draw every time, so the same codes always give the same scale.
        nb::object seed = int_object(42);
        nb::object random = np_attr("random");
        nb::object generator = call(attr(random.ptr(), "default_rng").ptr(), seed.ptr());
        nb::object size = int_object(kSample), population = int_object(n);
        nb::object drawn = call_kw(attr(generator.ptr(), "choice").ptr(), {population.ptr(), size.ptr()},
                                   {"replace"}, {Py_False});
        nb::object as64 = call(np_attr("ascontiguousarray").ptr(), drawn.ptr(), np_attr("int64").ptr());
        ArrayView<int64_t, 1> drawn_rows = ArrayView<int64_t, 1>::acquire(as64.ptr());
        rows.assign(drawn_rows.data(), drawn_rows.data() + drawn_rows.shape(0));
    }
    double total;
    {
        nb::gil_scoped_release release;
        total = nuvaro::sum_of_column_variances(codes.data(), codes.shape(1),
                                                rows.empty() ? nullptr : rows.data(),
                                                rows.empty() ? n : static_cast<int64_t>(rows.size()));
    }
    const double d = 2.0 * total;
    nb::object value = steal_or_throw(PyFloat_FromDouble(d > 0.0 ? d : 1.0));
    CoreClass::set(c->d_scale, value);
}

nb::object default_ids(int64_t count) {
    nb::object list = steal_or_throw(PyList_New(count));
    for (int64_t i = 0; i < count; ++i) {
        PyObject* text = PyUnicode_FromFormat("%lld", static_cast<long long>(i));
        if (!text) throw_current_error();
        PyList_SET_ITEM(list.ptr(), i, text);
    }
    return list;
}

bool is_trained(PyObject* self) {
    nb::object value = attr(self, "is_trained");
    return truth(value.ptr());
}

// Checks what both stages will require of a training call, so that bad input fails
// before either stage has changed.
void check_training_input(PyObject* embeddings, PyObject* fit_values, PyObject* boundaries) {
    ArrayView<float, 2> rows = ArrayView<float, 2>::acquire(embeddings);
    // The quantisation tables are built from the rows' extremes: no rows, no tables.
    if (rows.shape(0) == 0) raise(PyExc_ValueError, "fit needs at least one vector");
    nb::object check = global("_require_finite");
    nb::object name = nb::str("vectors");
    call(check.ptr(), embeddings, name.ptr());
    if (!fit_values) return;
    const int64_t dim = rows.shape(1);
    nb::object medians = call(np_attr("asarray").ptr(), fit_values);
    if (ndim_of(medians.ptr()) != 1 || extent(medians.ptr(), 0) != dim)
        raise_format(PyExc_ValueError,
                     "params.fit_values must be one-dimensional with %lld values (one per dimension)",
                     static_cast<long long>(dim));
    nb::object fit_values_name = nb::str("params.fit_values");
    call(check.ptr(), medians.ptr(), fit_values_name.ptr());
    ArrayView<double, 2> table = ArrayView<double, 2>::acquire(boundaries);
    if (table.shape(0) < dim || table.shape(1) < 2)
        raise_format(PyExc_ValueError,
                     "params.boundaries must have at least %lld rows and 2 columns, got shape "
                     "(%lld, %lld)",
                     static_cast<long long>(dim), static_cast<long long>(table.shape(0)),
                     static_cast<long long>(table.shape(1)));
}

nb::object core_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

nb::object fit_body(PyObject* self, PyObject* embeddings, bool parallel, PyObject* params) {
    NuvaroObject* c = core(self);
    nb::object flag = py_bool(parallel);
    nb::object fit_values, boundaries;
    if (params != Py_None) {
        fit_values = attr(params, "fit_values");
        boundaries = attr(params, "boundaries");
    }
    check_training_input(embeddings, fit_values.ptr(), boundaries.ptr());
    if (params == Py_None) {
        call_method(c->coreindex, "fit", embeddings, flag.ptr());
        call_method(c->vectorstore, "fit", embeddings, flag.ptr());
    } else {
        call_method(c->coreindex, "_train_from_params", embeddings, fit_values.ptr(), flag.ptr());
        call_method(c->vectorstore, "_train_mapped", embeddings, boundaries.ptr(), flag.ptr());
    }
    resolve_auto_k(self);
    resolve_d_scale(self);
    const Py_ssize_t rows = PyObject_Length(embeddings);
    if (rows < 0) throw_current_error();
    // Ids survive a refit only when they still describe one row each.
    if (PyList_GET_SIZE(c->ids) != rows) CoreClass::set(c->ids, default_ids(rows));
    return nb::none();
}

nb::object core_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"fit", {"embeddings", "parallel", "params"}, 1};
    Arguments<3> a(sig, args, nargs, kwnames);
    const bool parallel = a.given(1) && truth(a[1]);
    return fit_body(self, a[0], parallel, a.get(2, Py_None));
}

// Calls the object's `fit`: a Python subclass's override runs with every argument by
// position; otherwise the native body.
void dispatch_fit(PyObject* self, PyObject* batch, bool parallel) {
    nb::object override_ = find_override(self, CoreClass::type, "fit", method_pointer<core_fit>());
    if (override_.is_valid()) {
        call(override_.ptr(), batch, py_bool(parallel).ptr(), Py_None);
        return;
    }
    fit_body(self, batch, parallel, Py_None);
}

nb::object core_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"add", {"ids", "vectors", "parallel"}, 2};
    Arguments<3> a(sig, args, nargs, kwnames);
    const bool parallel = a.given(2) && truth(a[2]);
    PyObject* ids = a[0];
    require_exact_type(ids, &PyList_Type, "ids");
    nb::object atleast = call(np_attr("atleast_2d").ptr(), a[1]);
    nb::object batch = call_kw(np_attr("ascontiguousarray").ptr(), {atleast.ptr()}, {"dtype"},
                               {np_attr("float32").ptr()});
    if (ndim_of(batch.ptr()) != 2) {
        nb::object shape = call(np_attr("shape").ptr(), a[1]);
        nb::object text = as_str(shape.ptr());
        raise_format(PyExc_ValueError, "vectors must be 1D or 2D, got shape %U", text.ptr());
    }
    const Py_ssize_t n_ids = PyObject_Length(ids);
    if (n_ids < 0) throw_current_error();
    const int64_t n_rows = extent(batch.ptr(), 0);
    if (n_ids != n_rows)
        raise_format(PyExc_ValueError, "ids and vectors must be the same length: got %zd ids and %lld vectors",
                     n_ids, static_cast<long long>(n_rows));
    nb::object name = nb::str("vectors");
    call(global("_require_finite").ptr(), batch.ptr(), name.ptr());
    NuvaroObject* c = core(self);
    nb::object flag = py_bool(parallel);
    if (is_trained(self)) {
        check_dim(self, batch.ptr(), "vectors");
        const int64_t old_rows = extent(store_matrix_of(self), 0);
        call_method(c->coreindex, "append", batch.ptr(), flag.ptr());
        try {
            call_method(c->vectorstore, "_append_rows", batch.ptr(), flag.ptr());
        } catch (...) {
            // Keep the stages aligned: take the rows back out of the coarse stage, then
            // report the store's own error.
            try {
                nb::object added = steal_or_throw(PyList_New(n_rows));
                for (int64_t i = 0; i < n_rows; ++i)
                    PyList_SET_ITEM(added.ptr(), i, int_object(old_rows + i).release().ptr());
                call_method(c->coreindex, "delete_rows", added.ptr());
            } catch (...) {
            }
            throw;
        }
        // The index's own list grows in place, like the list's `extend`.
        const Py_ssize_t end = PyList_GET_SIZE(c->ids);
        if (PyList_SetSlice(c->ids, end, end, ids) != 0) throw_current_error();
        resolve_auto_k(self);
        resolve_d_scale(self);
        return nb::none();
    }
    CoreClass::set(c->ids, new_list());
    dispatch_fit(self, batch.ptr(), parallel);
    CoreClass::set(c->ids, steal_or_throw(PySequence_List(ids)));
    return nb::none();
}

// ---------------------------------------------------------------- search

nb::object normalize_candidates(PyObject* candidates, int64_t n) {
    nb::object array = call(np_attr("asarray").ptr(), candidates);
    const int64_t ndim = ndim_of(array.ptr());
    if (ndim == 1) {
        nb::object as64 = call_kw(attr(array.ptr(), "astype").ptr(), {np_attr("int64").ptr()},
                                  {"copy"}, {Py_False});
        nb::object zero = int_object(0), limit = int_object(n);
        nb::object low = steal_or_throw(PyObject_RichCompare(as64.ptr(), zero.ptr(), Py_GE));
        nb::object high = steal_or_throw(PyObject_RichCompare(as64.ptr(), limit.ptr(), Py_LT));
        nb::object keep = steal_or_throw(PyNumber_And(low.ptr(), high.ptr()));
        nb::object kept = steal_or_throw(PyObject_GetItem(as64.ptr(), keep.ptr()));
        return call(np_attr("unique").ptr(), kept.ptr());
    }
    if (ndim == 2) {
        if (PyObject_TypeCheck(candidates, reinterpret_cast<PyTypeObject*>(np_attr("ndarray").ptr())))
            return nb::borrow(candidates);
        return call_kw(np_attr("array").ptr(), {candidates}, {"dtype"}, {np_attr("int32").ptr()});
    }
    nb::object shape = shape_of(array.ptr());
    nb::object text = as_str(shape.ptr());
    raise_format(PyExc_ValueError, "candidates must be 1D or 2D, got shape %U", text.ptr());
}

int64_t candidates_width(PyObject* candidates) {
    return ndim_of(candidates) == 1 ? extent(candidates, 0) : extent(candidates, 1);
}

std::pair<int32_t, int32_t> resolve_k_h(PyObject* self, int32_t k, PyObject* candidates,
                                        PyObject* n_candidates, int64_t n) {
    const int32_t base = to_int32(n_candidates == Py_None ? core(self)->n_candidates : n_candidates);
    int64_t h = std::max<int64_t>(base, k);
    h = std::min<int64_t>(h, candidates != Py_None ? candidates_width(candidates) : n);
    return {static_cast<int32_t>(h), static_cast<int32_t>(std::min<int64_t>(k, h))};
}

nb::object search_raw_chunk(PyObject* self, PyObject* q, int32_t k, int32_t h, PyObject* candidates,
                            bool parallel) {
    NuvaroObject* c = core(self);
    nb::object depth = int_object(h);
    nb::object flag = py_bool(parallel);
    nb::object proposed;
    if (candidates == Py_None) {
        proposed = call_kw(attr(c->coreindex, "search_full").ptr(), {q, depth.ptr(), flag.ptr()},
                           {"want_distances"}, {Py_False});
    } else if (ndim_of(candidates) == 1) {
        proposed = call_kw(attr(c->coreindex, "search_subset").ptr(),
                           {q, depth.ptr(), candidates, flag.ptr()}, {"want_distances"}, {Py_False});
    } else {
        proposed = call_kw(attr(c->coreindex, "search").ptr(), {q, depth.ptr(), candidates, flag.ptr()},
                           {"want_distances"}, {Py_False});
    }
    auto [rows, unused] = unpack_pair(proposed.ptr());
    nb::object width = int_object(std::min(k, h));
    nb::object result = call_kw(attr(c->vectorstore, "search").ptr(), {q, width.ptr()},
                                {"candidates", "parallel"}, {rows.ptr(), flag.ptr()});
    require_builtin_result(result.ptr(), &PyTuple_Type);
    return result;
}

nb::object query_matrix(PyObject* query) {
    nb::object atleast = call(np_attr("atleast_2d").ptr(), query);
    return astype(atleast.ptr(), "float32");
}

void require_fitted(PyObject* self) {
    if (store_matrix_of(self) == Py_None) raise(PyExc_RuntimeError, "Cannot search an unfitted index.");
}

nb::object core_search_raw(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"search_raw", {"vectors", "k", "candidates", "parallel", "n_candidates"}, 2};
    Arguments<5> a(sig, args, nargs, kwnames);
    const int32_t k = to_int32(a[1]);
    PyObject* candidates_arg = a.get(2, Py_None);
    const bool parallel = a.given(3) && truth(a[3]);
    PyObject* n_candidates = a.get(4, Py_None);
    nb::object q = query_matrix(a[0]);
    require_fitted(self);
    check_dim(self, q.ptr(), "query vectors");
    const int64_t n = extent(store_matrix_of(self), 0);
    nb::object candidates = nb::none();
    if (candidates_arg != Py_None) {
        candidates = normalize_candidates(candidates_arg, n);
        if (ndim_of(candidates.ptr()) == 1 && extent(candidates.ptr(), 0) == 0) {
            const int64_t nq = extent(q.ptr(), 0);
            const int64_t m = std::max<int64_t>(1, std::min<int64_t>(k, n));
            nb::object minus_one = int_object(-1);
            nb::object fill = steal_or_throw(PyFloat_FromDouble(2147483647.0));
            nb::object ids = numpy_array(g_module, "full", {nq, m}, "int64", minus_one.ptr());
            nb::object distances = numpy_array(g_module, "full", {nq, m}, "float64", fill.ptr());
            return steal_or_throw(PyTuple_Pack(2, ids.ptr(), distances.ptr()));
        }
    }
    auto [h, w] = resolve_k_h(self, k, candidates.ptr(), n_candidates, n);
    (void)w;
    return search_raw_chunk(self, q.ptr(), k, h, candidates.ptr(), parallel);
}

nb::object empty_hits(bool single, int64_t nq) {
    if (single) return new_list();
    nb::object all = steal_or_throw(PyList_New(nq));
    for (int64_t i = 0; i < nq; ++i) PyList_SET_ITEM(all.ptr(), i, new_list().release().ptr());
    return all;
}

nb::object slice_rows(PyObject* array, int64_t start, int64_t stop) {
    nb::object a = int_object(start), b = int_object(stop);
    nb::object range = steal_or_throw(PySlice_New(a.ptr(), b.ptr(), nullptr));
    return steal_or_throw(PyObject_GetItem(array, range.ptr()));
}

nb::object call_search_raw(PyObject* self, PyObject* q, int32_t k, PyObject* candidates, bool parallel) {
    nb::object k_object = int_object(k);
    nb::object result = call_kw(attr(self, "search_raw").ptr(), {q, k_object.ptr()},
                                {"candidates", "parallel"}, {candidates, py_bool(parallel).ptr()});
    require_builtin_result(result.ptr(), &PyTuple_Type);
    if (result.ptr() == Py_None)
        raise(PyExc_TypeError, "search_raw must return a tuple, got None");
    return result;
}

nb::object build_hits(PyObject* self, const nb::object& ids, const nb::object& distances, bool single) {
    NuvaroObject* c = core(self);
    const double scale = c->d_scale == Py_None ? 1.0 : PyFloat_AsDouble(c->d_scale);
    if (scale == -1.0 && PyErr_Occurred()) throw_current_error();
    // One vectorised exponential over the whole matrix, then one list conversion per matrix.
    nb::object as_float = call_kw(np_attr("asarray").ptr(), {distances.ptr()}, {"dtype"},
                                  {np_attr("float64").ptr()});
    nb::object divisor = steal_or_throw(PyFloat_FromDouble(-scale));
    nb::object scaled = steal_or_throw(PyNumber_TrueDivide(as_float.ptr(), divisor.ptr()));
    nb::object scores = call_kw(np_attr("exp").ptr(), {scaled.ptr()}, {"out"}, {scaled.ptr()});
    nb::object score_rows = call_method(scores.ptr(), "tolist");
    nb::object id_rows = call_method(ids.ptr(), "tolist");
    nb::object record = global("SearchResult");
    PyObject* names = c->ids;
    const bool has_ids = PyList_GET_SIZE(names) > 0;
    const Py_ssize_t nq = PyList_GET_SIZE(id_rows.ptr());
    nb::object all = steal_or_throw(PyList_New(0));
    nb::object kwnames = steal_or_throw(Py_BuildValue("(sss)", "rank", "id", "score"));
    for (Py_ssize_t qi = 0; qi < nq; ++qi) {
        PyObject* id_row = PyList_GET_ITEM(id_rows.ptr(), qi);
        PyObject* score_row = PyList_GET_ITEM(score_rows.ptr(), qi);
        nb::object hits = new_list();
        const Py_ssize_t width = PyList_GET_SIZE(id_row);
        for (Py_ssize_t j = 0; j < width; ++j) {
            PyObject* position = PyList_GET_ITEM(id_row, j);
            const long long pos = PyLong_AsLongLong(position);
            if (pos == -1 && PyErr_Occurred()) throw_current_error();
            if (pos < 0) break;
            nb::object id = has_ids ? steal_or_throw(PySequence_GetItem(names, static_cast<Py_ssize_t>(pos)))
                                    : steal_or_throw(PyObject_Str(position));
            nb::object rank = int_object(j);
            PyObject* argv[] = {nullptr, rank.ptr(), id.ptr(), PyList_GET_ITEM(score_row, j)};
            nb::object hit = steal_or_throw(PyObject_Vectorcall(
                record.ptr(), argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
            if (PyList_Append(hits.ptr(), hit.ptr()) != 0) throw_current_error();
        }
        if (single) return hits;
        if (PyList_Append(all.ptr(), hits.ptr()) != 0) throw_current_error();
    }
    return all;
}

nb::object core_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"search", {"query", "k", "parallel", "batch_size", "candidates"}, 2};
    Arguments<5> a(sig, args, nargs, kwnames);
    const int32_t k = to_int32(a[1]);
    const bool parallel = a.given(2) && truth(a[2]);
    PyObject* batch_size = a.get(3, Py_None);
    PyObject* candidates_arg = a.get(4, Py_None);
    nb::object q = query_matrix(a[0]);
    const int64_t nq = extent(q.ptr(), 0);
    const bool single = nq == 1;
    require_fitted(self);
    const int64_t n = extent(store_matrix_of(self), 0);
    const int32_t k_eff = static_cast<int32_t>(std::min<int64_t>(k, n));
    nb::object candidates = nb::none();
    if (candidates_arg != Py_None) {
        candidates = normalize_candidates(candidates_arg, n);
        if (candidates_width(candidates.ptr()) == 0) return empty_hits(single, nq);
    }
    const int64_t dim = extent(q.ptr(), 1);
    auto [h, w] = resolve_k_h(self, k_eff, candidates.ptr(), Py_None, n);
    nb::object nq_object = int_object(nq);
    nb::object threads = call(global("resolve_num_threads").ptr(), py_bool(parallel).ptr(), nq_object.ptr());
    nb::object per_query = int_object(8LL * h + 48LL * w + 16LL * dim);
    nb::object chunk_object = call_kw(global("resolve_batch_size").ptr(), {nq_object.ptr(), per_query.ptr()},
                                      {"batch_size", "num_threads"}, {batch_size, threads.ptr()});
    const int64_t chunk = to_index64(chunk_object.ptr());
    nb::object ids, distances;
    if (chunk >= nq) {
        nb::object result = call_search_raw(self, q.ptr(), k_eff, candidates.ptr(), parallel);
        std::tie(ids, distances) = unpack_pair(result.ptr());
    } else {
        ids = numpy_array(g_module, "empty", {nq, w}, "int64");
        distances = numpy_array(g_module, "empty", {nq, w}, "float64");
        const bool per_query_rows = candidates.ptr() != Py_None && ndim_of(candidates.ptr()) == 2;
        for (int64_t start = 0; start < nq; start += chunk) {
            const int64_t stop = std::min(start + chunk, nq);
            nb::object rows = slice_rows(q.ptr(), start, stop);
            nb::object part = per_query_rows ? slice_rows(candidates.ptr(), start, stop) : candidates;
            nb::object result = call_search_raw(self, rows.ptr(), k_eff, part.ptr(), parallel);
            auto [part_ids, part_distances] = unpack_pair(result.ptr());
            nb::object a_ = int_object(start), b_ = int_object(stop);
            nb::object range = steal_or_throw(PySlice_New(a_.ptr(), b_.ptr(), nullptr));
            if (PyObject_SetItem(ids.ptr(), range.ptr(), part_ids.ptr()) != 0 ||
                PyObject_SetItem(distances.ptr(), range.ptr(), part_distances.ptr()) != 0)
                throw_current_error();
        }
    }
    return build_hits(self, ids, distances, single);
}

// ---------------------------------------------------------------- update and delete

void update_single(PyObject* self, int32_t position, PyObject* vector) {
    NuvaroObject* c = core(self);
    nb::object pos = int_object(position);
    call_method(c->coreindex, "update_vector", pos.ptr(), vector);
    call_method(c->vectorstore, "_update_row", pos.ptr(), vector);
}

nb::object core_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"update", {"ids", "vectors"}, 2};
    Arguments<2> a(sig, args, nargs, kwnames);
    PyObject* ids = a[0];
    PyObject* vectors = a[1];
    require_exact_type(ids, &PyList_Type, "ids");
    const bool trained = is_trained(self);
    int64_t dim = -1;
    if (trained) {
        nb::object view = call(np_attr("atleast_2d").ptr(), vectors);
        check_dim(self, view.ptr(), "vectors");
        dim = index_dim(self);
    }
    NuvaroObject* c = core(self);
    nb::object positions = steal_or_throw(PyDict_New());
    const Py_ssize_t n_ids = PyList_GET_SIZE(c->ids);
    for (Py_ssize_t p = 0; p < n_ids; ++p) {
        nb::object pos = int_object(p);
        if (PyDict_SetItem(positions.ptr(), PyList_GET_ITEM(c->ids, p), pos.ptr()) != 0)
            throw_current_error();
    }
    // One vector given as a flat array is one row, never a row per component.
    nb::object rows;
    const int64_t given_ndim = to_index64(call(np_attr("ndim").ptr(), vectors).ptr());
    if (given_ndim == 1) {
        rows = steal_or_throw(PyList_New(1));
        PyList_SET_ITEM(rows.ptr(), 0, nb::borrow(vectors).release().ptr());
    } else {
        rows = nb::borrow(vectors);
    }
    // Every pair is checked before the first write, so a failure changes nothing.
    std::vector<std::pair<int32_t, nb::object>> pending;
    nb::object id_iter = steal_or_throw(PyObject_GetIter(ids));
    nb::object row_iter = steal_or_throw(PyObject_GetIter(rows.ptr()));
    while (true) {
        nb::object id = nb::steal(PyIter_Next(id_iter.ptr()));
        if (!id.is_valid()) break;
        nb::object vector = nb::steal(PyIter_Next(row_iter.ptr()));
        if (!vector.is_valid()) break;
        PyObject* pos = PyDict_GetItemWithError(positions.ptr(), id.ptr());
        if (!pos) {
            if (!PyErr_Occurred()) {
                // The id itself is the error's only argument, also when it is a tuple or None.
                nb::object error = steal_or_throw(PyObject_CallOneArg(PyExc_KeyError, id.ptr()));
                PyErr_SetObject(PyExc_KeyError, error.ptr());
            }
            throw_current_error();
        }
        nb::object as_row = query_matrix(vector.ptr());
        if (ndim_of(as_row.ptr()) != 2 || extent(as_row.ptr(), 0) != 1 ||
            (dim >= 0 && extent(as_row.ptr(), 1) != dim)) {
            nb::object shape = shape_of(as_row.ptr());
            raise_dimension("vectors", dim >= 0 ? dim : extent(as_row.ptr(), 1), shape.ptr());
        }
        nb::object name = nb::str("vectors");
        call(global("_require_finite").ptr(), as_row.ptr(), name.ptr());
        pending.emplace_back(to_int32(pos), vector);
    }
    if (PyErr_Occurred()) throw_current_error();
    for (auto& [position, vector] : pending) update_single(self, position, vector.ptr());
    return nb::none();
}

nb::object core_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"delete", {"ids"}, 1};
    Arguments<1> a(sig, args, nargs, kwnames);
    require_exact_type(a[0], &PyList_Type, "ids");
    NuvaroObject* c = core(self);
    nb::object doomed = steal_or_throw(PySet_New(a[0]));
    nb::object present = steal_or_throw(PySet_New(c->ids));
    nb::object missing = steal_or_throw(PyNumber_Subtract(doomed.ptr(), present.ptr()));
    if (PySet_GET_SIZE(missing.ptr()) > 0) {
        nb::object text = as_str(missing.ptr());
        nb::object message = steal_or_throw(PyUnicode_FromFormat("IDs not in index: %U", text.ptr()));
        PyErr_SetObject(PyExc_KeyError, message.ptr());
        throw_current_error();
    }
    nb::object positions = new_list();
    nb::object kept = new_list();
    const Py_ssize_t n_ids = PyList_GET_SIZE(c->ids);
    for (Py_ssize_t p = 0; p < n_ids; ++p) {
        PyObject* id = PyList_GET_ITEM(c->ids, p);
        const int contained = PySet_Contains(doomed.ptr(), id);
        if (contained < 0) throw_current_error();
        nb::object pos = int_object(p);
        if (PyList_Append(contained ? positions.ptr() : kept.ptr(), contained ? pos.ptr() : id) != 0)
            throw_current_error();
    }
    // The ids change only once both stages have dropped the rows.
    call_method(c->coreindex, "delete_rows", positions.ptr());
    call_method(c->vectorstore, "_delete_rows", positions.ptr());
    CoreClass::set(c->ids, kept);
    return nb::none();
}

// ---------------------------------------------------------------- save and load

nb::object core_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"save", {"directory", "base_dir"}, 1};
    Arguments<2> a(sig, args, nargs, kwnames);
    require_exact_type(a[0], &PyUnicode_Type, "directory");
    nb::object directory = call(global("resolve_directory").ptr(), a[0], a.get(1, Py_None));
    if (!is_trained(self))
        raise(PyExc_RuntimeError, "Cannot save an unfitted NuvaroEngine \xe2\x80\x94 call fit() first.");
    call_kw(attr(directory.ptr(), "mkdir").ptr(), {}, {"parents", "exist_ok"}, {Py_True, Py_True});
    NuvaroObject* c = core(self);
    call_method(c->coreindex, "save", as_str(path_join(directory, "coreindex").ptr()).ptr());
    call_method(c->vectorstore, "save", as_str(path_join(directory, "bytes").ptr()).ptr());
    nb::object meta = steal_or_throw(PyDict_New());
    if (PyDict_SetItemString(meta.ptr(), "n_candidates", c->n_candidates) != 0 ||
        PyDict_SetItemString(meta.ptr(), "d_scale", c->d_scale) != 0)
        throw_current_error();
    nb::object writer = global("write_config");
    call(writer.ptr(), path_join(directory, "index_meta.json").ptr(), meta.ptr());
    write_index_type(path_join(directory, "config.json"), "nuvaro");
    nb::object ids_path = path_join(directory, "ids.json");
    if (PyList_GET_SIZE(c->ids) > 0) {
        nb::object text = call(attr(global("json").ptr(), "dumps").ptr(), c->ids);
        call_method(ids_path.ptr(), "write_text", text.ptr());
    } else if (truth(call_method(ids_path.ptr(), "exists").ptr())) {
        // An id list left by an earlier save would no longer match the rows.
        call_method(ids_path.ptr(), "unlink");
    }
    return nb::none();
}

nb::object meta_value(PyObject* meta, const char* key, bool* found) {
    nb::object name = nb::str(key);
    PyObject* value = PyDict_GetItemWithError(meta, name.ptr());
    if (!value && PyErr_Occurred()) throw_current_error();
    *found = value != nullptr;
    return nb::borrow(value ? value : Py_None);
}

nb::object core_load(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"load", {"directory", "base_dir"}, 1};
    Arguments<2> a(sig, args, nargs, kwnames);
    PyObject* directory_arg = a[0];
    require_exact_type(directory_arg, &PyUnicode_Type, "directory");
    nb::object directory = call(global("resolve_directory").ptr(), directory_arg, a.get(1, Py_None));
    nb::object meta_text = call_method(path_join(directory, "index_meta.json").ptr(), "read_text");
    nb::object meta = call(attr(global("json").ptr(), "loads").ptr(), meta_text.ptr());
    if (!PyDict_Check(meta.ptr())) raise_corrupted(directory_arg, "index_meta.json must hold a JSON object");

    nb::object loaded = new_without_init(reinterpret_cast<PyTypeObject*>(cls));
    NuvaroObject* c = core(loaded.ptr());
    bool has_legacy = false, has_current = false;
    nb::object legacy = meta_value(meta.ptr(), "k_hamming", &has_legacy);
    nb::object depth = meta_value(meta.ptr(), "n_candidates", &has_current);
    nb::object n_candidates = has_current ? depth : (has_legacy ? legacy : nb::none());
    if (!n_candidates.is_none() && (PyBool_Check(n_candidates.ptr()) ||
                                    !(PyLong_Check(n_candidates.ptr()) || PyFloat_Check(n_candidates.ptr()))))
        raise_corrupted(directory_arg, "the candidate depth in index_meta.json must be a number or null");
    bool has_scale = false;
    nb::object d_scale = meta_value(meta.ptr(), "d_scale", &has_scale);
    if (!d_scale.is_none()) {
        const double value = PyFloat_AsDouble(d_scale.ptr());
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            raise_corrupted(directory_arg, "d_scale in index_meta.json must be a number or null");
        }
        if (!(value > 0.0) || std::isinf(value))
            raise_corrupted(directory_arg, "d_scale in index_meta.json must be a positive number");
        d_scale = steal_or_throw(PyFloat_FromDouble(value));
    }
    CoreClass::set(c->n_candidates, n_candidates);
    CoreClass::set(c->d_scale, d_scale);

    nb::object coarse_loader = attr(global("_CoreIndex").ptr(), "load");
    CoreClass::set(c->coreindex, call(coarse_loader.ptr(), as_str(path_join(directory, "coreindex").ptr()).ptr()));
    nb::object store_loader = attr(reinterpret_cast<PyObject*>(StoreClass::type), "load");
    nb::object rerank = call(store_loader.ptr(), as_str(path_join(directory, "bytes").ptr()).ptr());
    if (!PyObject_TypeCheck(rerank.ptr(), StoreClass::type))
        raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(rerank.ptr())->tp_name,
                     StoreClass::type->tp_name);
    CoreClass::set(c->vectorstore, rerank);

    CoreClass::set(c->ids, new_list());
    nb::object ids_path = path_join(directory, "ids.json");
    if (truth(call_method(ids_path.ptr(), "exists").ptr())) {
        nb::object text = call_method(ids_path.ptr(), "read_text");
        nb::object ids = call(attr(global("json").ptr(), "loads").ptr(), text.ptr());
        bool valid = PyList_CheckExact(ids.ptr());
        for (Py_ssize_t i = 0; valid && i < PyList_GET_SIZE(ids.ptr()); ++i)
            valid = PyUnicode_Check(PyList_GET_ITEM(ids.ptr(), i));
        if (!valid) raise_corrupted(directory_arg, "ids.json must hold a list of strings");
        CoreClass::set(c->ids, ids);
    } else if (truth(call_method(path_join(directory, "ids.pkl").ptr(), "exists").ptr())) {
        nb::object name = nb::str("ids.pkl");
        call(global("reject_legacy_pickle").ptr(), directory_arg, name.ptr());
    }

    const int64_t n_rows = extent(store(rerank.ptr())->matrix, 0);
    const Py_ssize_t n_ids = PyList_GET_SIZE(c->ids);
    if (n_ids > 0 && n_ids != n_rows) {
        nb::object text = as_str(directory_arg);
        raise_format(PyExc_ValueError,
                     "Corrupted index at '%U': ids.json holds %zd ids but bytes/matrix.npy has %lld "
                     "rows. Refusing to load a mismatched index.",
                     text.ptr(), n_ids, static_cast<long long>(n_rows));
    }
    nb::object core_rows = attr(attr(c->coreindex, "matrix").ptr(), "rows");
    nb::object rows_object = int_object(n_rows);
    if (compare(core_rows.ptr(), rows_object.ptr(), Py_NE)) {
        nb::object text = as_str(directory_arg);
        nb::object printed = as_str(core_rows.ptr());
        raise_format(PyExc_ValueError,
                     "Corrupted index at '%U': coreindex has %U rows but bytes/matrix.npy has %lld "
                     "rows. Refusing to load a mismatched index.",
                     text.ptr(), printed.ptr(), static_cast<long long>(n_rows));
    }
    if (index_dim(loaded.ptr()) != extent(store(rerank.ptr())->matrix, 1))
        raise_corrupted(directory_arg, "the coarse stage's medians and bytes/matrix.npy disagree on the dimension");
    resolve_auto_k(loaded.ptr());
    if (c->d_scale == Py_None) resolve_d_scale(loaded.ptr());
    return loaded;
}

// ---------------------------------------------------------------- properties

nb::object core_size(PyObject* self) {
    PyObject* matrix = store_matrix_of(self);
    return int_object(matrix == Py_None ? 0 : extent(matrix, 0));
}
nb::object core_is_trained(PyObject* self) { return attr(core(self)->vectorstore, "is_trained"); }
nb::object core_index_type(PyObject*) { return nb::str("nuvaro"); }
nb::object core_params(PyObject* self) {
    NuvaroObject* c = core(self);
    nb::object boundaries = attr(c->vectorstore, "boundaries");
    if (boundaries.is_none()) return nb::none();
    nb::object medians = attr(c->coreindex, "medians");
    if (medians.is_none()) return nb::none();
    return call_kw(global("_Parameters").ptr(), {}, {"boundaries", "fit_values"},
                   {boundaries.ptr(), medians.ptr()});
}
nb::object core_matrix(PyObject* self) { return attr(core(self)->vectorstore, "matrix"); }
nb::object core_coreindex(PyObject* self) { return nb::borrow(core(self)->coreindex); }
nb::object core_ids(PyObject* self) { return nb::borrow(core(self)->ids); }

}  // namespace

NB_MODULE(_nuvaro_impl, m) {
    g_module = m.ptr();
    Py_INCREF(g_module);  // module-level lookups outlive any one call
    m.attr("json") = nb::module_::import_("json");
    m.attr("math") = nb::module_::import_("math");
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    m.attr("np") = nb::module_::import_("numpy");
    nb::module_ types = nb::module_::import_("nuvaro_engine._types");
    m.attr("_Parameters") = types.attr("_Parameters");
    m.attr("SearchResult") = types.attr("SearchResult");
    nb::module_ coarse = nb::module_::import_("nuvaro_engine.kernels.core");
    m.attr("_CoreIndex") = coarse.attr("_CoreIndex");
    m.attr("_require_finite") = coarse.attr("_require_finite");
    nb::module_ packing = nb::module_::import_("nuvaro_engine.kernels.packing");
    m.attr("encode_dataset") = packing.attr("encode_dataset");
    m.attr("generate_numba") = packing.attr("generate_numba");
    m.attr("_search") = nb::module_::import_("nuvaro_engine.kernels.distance").attr("_search");
    nb::module_ batching = nb::module_::import_("nuvaro_engine.kernels._batching");
    m.attr("resolve_batch_size") = batching.attr("resolve_batch_size");
    m.attr("resolve_num_threads") = batching.attr("resolve_num_threads");
    nb::module_ persistence = nb::module_::import_("nuvaro_engine._persistence");
    m.attr("write_config") = persistence.attr("write_config");
    m.attr("resolve_directory") = persistence.attr("resolve_directory");
    m.attr("reject_legacy_pickle") = persistence.attr("reject_legacy_pickle");
    m.attr("MAX_DEFAULT_N_CANDIDATES") = int_object(4096);

    StoreClass::create(
        m, "nuvaro_engine.indexes._nuvaro_impl._VectorStore", &store_new,
        {
            method_def<store_fit>("fit", nullptr),
            method_def<store_train_mapped>("_train_mapped", nullptr),
            method_def<store_search>("search", nullptr),
            method_def<store_update_row>("_update_row", nullptr),
            method_def<store_append_rows>("_append_rows", nullptr),
            method_def<store_delete_rows>("_delete_rows", nullptr),
            method_def<store_save>("save", nullptr),
            method_def<store_load>("load", nullptr, METH_CLASS),
        },
        {property<store_matrix>("matrix"), property<store_boundaries>("boundaries"),
         property<store_is_trained>("is_trained")},
        {offsetof(VectorStoreObject, boundaries), offsetof(VectorStoreObject, matrix)});

    CoreClass::create(
        m, "nuvaro_engine.indexes._nuvaro_impl._NuvaroCore", &core_new,
        {
            method_def<core_fit>("fit", nullptr),
            method_def<core_add>("add", nullptr),
            method_def<core_search>("search", nullptr),
            method_def<core_search_raw>("search_raw", nullptr),
            method_def<core_update>("update", nullptr),
            method_def<core_delete>("delete", nullptr),
            method_def<core_save>("save", nullptr),
            method_def<core_load>("load", nullptr, METH_CLASS),
        },
        {property<core_size>("size"), property<core_is_trained>("is_trained"),
         property<core_index_type>("index_type"), property<core_params>("_params"),
         property<core_matrix>("_matrix"), property<core_coreindex>("coreindex"),
         property<core_ids>("ids")},
        {offsetof(NuvaroObject, coreindex), offsetof(NuvaroObject, vectorstore),
         offsetof(NuvaroObject, n_candidates), offsetof(NuvaroObject, ids),
         offsetof(NuvaroObject, d_scale)});
}
