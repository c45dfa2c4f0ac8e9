// nuvaro_engine.kernels.distance: exact squared-L2 top-k of 8-bit code rows over
// per-query candidate lists (plain and shard-major). Thin binding over nuvaro/l2_topk.hpp.
#include "nuvaro/l2_topk.hpp"
#include "pylayer/nuvaro_py.hpp"

#include <algorithm>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

using U8Matrix = ArrayView<uint8_t, 2>;

// The team size comes from the batching policy, looked up on this module at every call.
int32_t team_size(PyObject* module, bool parallel, int64_t n_queries) {
    nb::object resolve = module_attr(module, "_resolve_num_threads");
    nb::object count = int_object(n_queries);
    nb::object threads = call(resolve.ptr(), py_bool(parallel).ptr(), count.ptr());
    // A rebound policy that answers below 1 still gets one slot set per thread started.
    return std::max<int32_t>(to_int32(threads.ptr()), 1);
}

// Distances are summed in 32 bits; beyond this width the sum could overflow.
void require_exact_width(int64_t dim) {
    if (dim > nuvaro::kMaxExactDim)
        raise_format(PyExc_ValueError,
                     "dimension %lld is too large: squared-L2 distances of 8-bit codes are exact "
                     "only up to %lld dimensions",
                     static_cast<long long>(dim), static_cast<long long>(nuvaro::kMaxExactDim));
}

struct TopKScratch {
    Scratch<int32_t> dists, ids;
    int64_t stride = 0;
    // Each thread's slots start on their own cache line.
    void allocate(int32_t threads, int32_t k) {
        stride = nuvaro::padded_slot_stride(k);
        const size_t count = static_cast<size_t>(threads) * static_cast<size_t>(stride);
        if (!dists.allocate(count) || !ids.allocate(count)) {
            dists.reset();
            ids.reset();
            raise(PyExc_MemoryError, "failed to allocate top-k scratch buffers");
        }
    }
};

template <nuvaro::TopKSelection Selection>
nb::object search_over_candidates(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames, const char* name) {
    const Signature sig{name, {"vectors", "queries", "k", "bm25", "parallel"}, 5};
    Arguments<5> a(sig, args, nargs, kwnames);
    U8Matrix vectors = U8Matrix::acquire(a[0]);
    U8Matrix queries = U8Matrix::acquire(a[1]);
    const int32_t k = to_int32(a[2]);
    ArrayView<int32_t, 2> bm25 = ArrayView<int32_t, 2>::acquire(a[3]);
    const bool parallel = truth(a[4]);

    const int64_t n_queries = queries.shape(0), dim = vectors.shape(1);
    if (k < 1) raise(PyExc_ValueError, "k must be positive");
    if (vectors.shape(1) != queries.shape(1))
        raise_format(PyExc_ValueError, "dim mismatch: vectors has dim %lld, queries has dim %lld",
                     static_cast<long long>(vectors.shape(1)),
                     static_cast<long long>(queries.shape(1)));
    if (bm25.shape(0) != n_queries)
        raise_format(PyExc_ValueError, "bm25 has %lld rows, expected %lld (one per query)",
                     static_cast<long long>(bm25.shape(0)), static_cast<long long>(n_queries));
    require_exact_width(dim);

    nb::object ids = numpy_array(module, "empty", {n_queries, k}, "int32");
    nb::object distances = numpy_array(module, "empty", {n_queries, k}, "int32");
    const int32_t threads = team_size(module, parallel, n_queries);
    TopKScratch scratch;
    scratch.allocate(threads, k);
    int32_t* out_ids = writable_data<int32_t>(ids.ptr());
    int32_t* out_dists = writable_data<int32_t>(distances.ptr());
    {
        nb::gil_scoped_release release;
        nuvaro::l2_topk_over_candidates(vectors.data(), vectors.shape(0), queries.data(), n_queries,
                                        dim, bm25.data(), bm25.shape(1), k, Selection, threads,
                                        scratch.dists.get(), scratch.ids.get(), out_ids, out_dists,
                                        nullptr, scratch.stride);
    }
    return steal_or_throw(PyTuple_Pack(2, ids.ptr(), distances.ptr()));
}

nb::object search(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return search_over_candidates<nuvaro::TopKSelection::MaxHeap>(module, args, nargs, kwnames,
                                                                   "_search");
}

nb::object search_opt(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    return search_over_candidates<nuvaro::TopKSelection::SortedInsertion>(module, args, nargs,
                                                                          kwnames, "_search_opt");
}

nb::object search_shards(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    static const Signature sig{
        "_search_shards", {"all_bytes", "shard_offsets", "queries", "candidates_3d", "vector_k"}, 5};
    Arguments<5> a(sig, args, nargs, kwnames);
    U8Matrix all_bytes = U8Matrix::acquire(a[0]);
    ArrayView<int64_t, 1> shard_offsets = ArrayView<int64_t, 1>::acquire(a[1]);
    U8Matrix queries = U8Matrix::acquire(a[2]);
    ArrayView<int32_t, 3> candidates = ArrayView<int32_t, 3>::acquire(a[3]);
    const int32_t vector_k = to_int32(a[4]);

    const int64_t n_shards = shard_offsets.shape(0), n_queries = queries.shape(0);
    const int64_t dim = queries.shape(1);
    if (vector_k < 1) raise(PyExc_ValueError, "vector_k must be positive");
    if (all_bytes.shape(1) != dim)
        raise_format(PyExc_ValueError, "dim mismatch: all_bytes has dim %lld, queries has dim %lld",
                     static_cast<long long>(all_bytes.shape(1)), static_cast<long long>(dim));
    if (candidates.shape(0) != n_shards)
        raise_format(PyExc_ValueError, "candidates_3d has %lld shards, expected %lld (len(shard_offsets))",
                     static_cast<long long>(candidates.shape(0)), static_cast<long long>(n_shards));
    if (candidates.shape(1) != n_queries)
        raise_format(PyExc_ValueError, "candidates_3d has %lld query rows, expected %lld",
                     static_cast<long long>(candidates.shape(1)), static_cast<long long>(n_queries));
    require_exact_width(dim);
    // A local row number is at most INT32_MAX; an offset that could overflow with it
    // cannot address a real row, so it is refused instead of wrapping.
    for (int64_t s = 0; s < n_shards; ++s) {
        const int64_t offset = shard_offsets.data()[s];
        if (offset > INT64_MAX - INT32_MAX)
            raise_format(PyExc_ValueError,
                         "shard_offsets[%lld] = %lld is too large: adding a local row number "
                         "would overflow",
                         static_cast<long long>(s), static_cast<long long>(offset));
    }

    nb::object minus_one = int_object(nuvaro::kFillId);
    nb::object fill_distance = int_object(nuvaro::kFillDistance);
    nb::object ids =
        numpy_array(module, "full", {n_shards, n_queries, vector_k}, "int32", minus_one.ptr());
    nb::object distances =
        numpy_array(module, "full", {n_shards, n_queries, vector_k}, "int32", fill_distance.ptr());
    const int32_t threads = team_size(module, true, n_queries);
    TopKScratch scratch;
    scratch.allocate(threads, vector_k);
    int32_t* out_ids = writable_data<int32_t>(ids.ptr());
    int32_t* out_dists = writable_data<int32_t>(distances.ptr());
    {
        nb::gil_scoped_release release;
        nuvaro::l2_topk_shards(all_bytes.data(), all_bytes.shape(0), shard_offsets.data(), n_shards,
                               queries.data(), n_queries, dim, candidates.data(),
                               candidates.shape(2), vector_k, threads, scratch.dists.get(),
                               scratch.ids.get(), out_ids, out_dists, nullptr, scratch.stride);
    }
    return steal_or_throw(PyTuple_Pack(2, ids.ptr(), distances.ptr()));
}

}  // namespace

NB_MODULE(distance, m) {
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("_resolve_num_threads") =
        nb::module_::import_("nuvaro_engine.kernels._batching").attr("resolve_num_threads");
    add_functions(m, {
        method_def<search>("_search", nullptr),
        method_def<search_shards>("_search_shards", nullptr),
        method_def<search_opt>("_search_opt", nullptr),
    });
}
