// nuvaro_engine.kernels.presence_search: term-presence top-k over CSR postings.
// Token lookup walks interpreter objects with the lock held; validation and scoring run
// on plain arrays with the lock released. Thin binding over nuvaro/presence_topk.hpp.
#include "nuvaro/presence_topk.hpp"
#include "pylayer/nuvaro_py.hpp"

#include <vector>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

constexpr const char* kModuleDoc =
    "Term-presence hash lookup: dict lookup + unweighted CSR scatter + top-k.";
constexpr const char* kFunctionDoc =
    "Term-presence scoring: string lookup + CSR scatter-add + top-k.\n"
    "\n"
    "Scores every document by how many of the query's resolved tokens it contains\n"
    "and returns, per query, the k best documents (score descending, position\n"
    "ascending) as (out_ids int64, out_scores float64), padded with -1 and 0.0.";

// Marks the allowed positions; entries outside [0, n_docs) are ignored.
std::vector<uint8_t> candidate_mask(PyObject* module, PyObject* candidates, int32_t n_docs) {
    std::vector<uint8_t> mask(static_cast<size_t>(n_docs), 0);
    nb::object np = module_attr(module, "np");
    nb::object array = call(attr(np.ptr(), "asarray").ptr(), candidates);
    nb::object ndim_object = attr(array.ptr(), "ndim");
    if (to_index64(ndim_object.ptr()) == 0)
        raise(PyExc_TypeError, "candidates must be a one-dimensional sequence of positions");
    nb::object kind = attr(attr(array.ptr(), "dtype").ptr(), "kind");
    const bool integer = PyUnicode_CompareWithASCIIString(kind.ptr(), "i") == 0 ||
                         PyUnicode_CompareWithASCIIString(kind.ptr(), "u") == 0;
    if (integer && to_index64(ndim_object.ptr()) == 1) {
        nb::object int64 = attr(np.ptr(), "int64");
        nb::object converted = call(attr(np.ptr(), "ascontiguousarray").ptr(), array.ptr(), int64.ptr());
        ArrayView<int64_t, 1> positions = ArrayView<int64_t, 1>::acquire(converted.ptr());
        for (int64_t i = 0; i < positions.shape(0); ++i) {
            const int64_t p = positions.data()[i];
            if (p >= 0 && p < n_docs) mask[static_cast<size_t>(p)] = 1;
        }
        return mask;
    }
    nb::object iterator = steal_or_throw(PyObject_GetIter(array.ptr()));
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        nb::object item = nb::steal(raw);
        const int64_t p = to_index64(item.ptr());
        if (p >= 0 && p < n_docs) mask[static_cast<size_t>(p)] = 1;
    }
    if (PyErr_Occurred()) throw_current_error();
    return mask;
}

nb::object batch_hash_search(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    static const Signature sig{"batch_hash_search",
                               {"tokens_flat", "query_offsets", "hash_table", "indptr", "indices",
                                "n_docs", "k", "parallel", "candidates"},
                               7};
    Arguments<9> a(sig, args, nargs, kwnames);
    const int32_t n_docs = to_int32(a[5]);
    const int32_t k = to_int32(a[6]);
    const bool parallel = a.given(7) && truth(a[7]);
    PyObject* tokens = a[0];
    PyObject* query_offsets = a[1];
    PyObject* hash_table = a[2];
    PyObject* candidates = a.get(8, Py_None);
    nb::object np = module_attr(module, "np");
    auto* ndarray = reinterpret_cast<PyTypeObject*>(attr(np.ptr(), "ndarray").ptr());
    require_exact_type(tokens, &PyList_Type, "tokens_flat");
    require_argument_instance(query_offsets, ndarray, "query_offsets");
    require_exact_type(hash_table, &PyDict_Type, "hash_table");
    require_argument_instance(a[3], ndarray, "indptr");
    require_argument_instance(a[4], ndarray, "indices");

    const Py_ssize_t offsets_length = PyObject_Length(query_offsets);
    if (offsets_length < 0) throw_current_error();
    const int64_t n_queries = static_cast<int64_t>(offsets_length) - 1;
    nb::object minus_one = int_object(-1);
    nb::object zero = steal_or_throw(PyFloat_FromDouble(0.0));
    nb::object out_ids = numpy_array(module, "full", {n_queries, k}, "int64", minus_one.ptr());
    nb::object out_scores = numpy_array(module, "full", {n_queries, k}, "float64", zero.ptr());
    nb::object result = steal_or_throw(PyTuple_Pack(2, out_ids.ptr(), out_scores.ptr()));
    const Py_ssize_t n_tokens = tokens == Py_None ? 0 : PyList_GET_SIZE(tokens);
    if (k <= 0 || n_docs <= 0 || n_queries <= 0 || n_tokens == 0) return result;

    // Token resolution: the only step that needs the interpreter.
    std::vector<int64_t> new_offsets(static_cast<size_t>(n_queries) + 1, 0);
    nb::object resolved = steal_or_throw(PyList_New(0));
    for (int64_t q = 0; q < n_queries; ++q) {
        nb::object start_object = steal_or_throw(PySequence_GetItem(query_offsets, q));
        nb::object end_object = steal_or_throw(PySequence_GetItem(query_offsets, q + 1));
        const int64_t start = to_index64(start_object.ptr());
        const int64_t end = to_index64(end_object.ptr());
        if (end > start && (start < 0 || end > n_tokens))
            raise_format(PyExc_IndexError,
                         "batch_hash_search: query %lld spans tokens [%lld, %lld), outside the "
                         "%zd tokens of tokens_flat",
                         static_cast<long long>(q), static_cast<long long>(start),
                         static_cast<long long>(end), n_tokens);
        for (int64_t t = start; t < end; ++t) {
            // None has no `get`: the interpreter's AttributeError, at the first token.
            if (hash_table == Py_None) attr(hash_table, "get");
            PyObject* token = PyList_GET_ITEM(tokens, t);
            PyObject* term = PyDict_GetItemWithError(hash_table, token);
            if (!term && PyErr_Occurred()) throw_current_error();
            if (term && term != Py_None && PyList_Append(resolved.ptr(), term) != 0)
                throw_current_error();
        }
        new_offsets[q + 1] = PyList_GET_SIZE(resolved.ptr());
    }
    if (PyList_GET_SIZE(resolved.ptr()) == 0) return result;

    nb::object int32 = attr(np.ptr(), "int32");
    nb::object term_array = call_kw(attr(np.ptr(), "array").ptr(), {resolved.ptr()}, {"dtype"},
                                    {int32.ptr()});
    ArrayView<int32_t, 1> term_ids = ArrayView<int32_t, 1>::acquire(term_array.ptr());
    ArrayView<int64_t, 1> indptr = ArrayView<int64_t, 1>::acquire(a[3]);
    ArrayView<int64_t, 1> indices = ArrayView<int64_t, 1>::acquire(a[4]);
    int64_t* ids = writable_data<int64_t>(out_ids.ptr());
    double* scores = writable_data<double>(out_scores.ptr());
    std::vector<uint8_t> mask;
    if (candidates != Py_None) mask = candidate_mask(module, candidates, n_docs);

    const nuvaro::PostingLists postings{indptr.data(), indptr.shape(0), indices.data(),
                                        indices.shape(0)};
    const nuvaro::QueryTermBatch batch{term_ids.data(), new_offsets.data(), n_queries};
    const uint8_t* mask_data = candidates != Py_None ? mask.data() : nullptr;

    nuvaro::PostingCheckResult check;
    {
        nb::gil_scoped_release release;
        check = nuvaro::validate_query_postings(term_ids.data(), term_ids.shape(0), postings, n_docs);
    }
    if (check.status == nuvaro::PostingCheck::out_of_memory)
        raise(PyExc_MemoryError, "batch_hash_search: failed to allocate scoring buffers");
    if (!check.ok()) raise(PyExc_ValueError, check.message);

    if (parallel && n_queries != 1) {
        int64_t failed;
        {
            nb::gil_scoped_release release;
            failed = nuvaro::presence_topk_parallel(batch, postings, n_docs, k, mask_data, ids, scores);
        }
        if (failed != 0)
            raise(PyExc_MemoryError, "batch_hash_search: failed to allocate per-thread scoring buffers");
        return result;
    }
    nuvaro::PresenceScratch scratch;
    if (!scratch.allocate(n_docs, nuvaro::max_query_terms(batch)))
        raise(PyExc_MemoryError, "batch_hash_search: failed to allocate scoring buffers");
    {
        nb::gil_scoped_release release;
        nuvaro::presence_topk_serial(batch, postings, n_docs, k, mask_data, scratch, ids, scores);
    }
    return result;
}

}  // namespace

NB_MODULE(presence_search, m) {
    m.doc() = kModuleDoc;
    m.attr("np") = nb::module_::import_("numpy");
    add_functions(m, {method_def<batch_hash_search>("batch_hash_search", kFunctionDoc)});
}
