// nuvaro_engine.kernels.distance: exact squared-L2 top-k of 8-bit code rows over
// per-query candidate lists (plain and shard-major). Thin binding over nuvaro/l2_topk.hpp.
#include "nuvaro/batch_buffer.hpp"
#include "nuvaro/l2_topk.hpp"
#include "pylayer/nuvaro_py.hpp"

#include <omp.h>

#include <string>
#include <utility>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

using U8Matrix = ArrayView<uint8_t, 2>;

// The team size comes from the batching policy, looked up on this module at every call.
// Whatever a rebound policy answers, the team (and the scratch sized by it) stays within
// what one OpenMP team can run, with at least one slot set.
int32_t team_size(bool parallel, int64_t n_queries) {
    nb::object answer = global("_resolve_num_threads")(parallel, n_queries);
    return capped_thread_count(answer, omp_get_max_threads());
}

// Distances are summed in 32 bits; beyond this width the sum could overflow.
void require_exact_width(int64_t dim) {
    if (dim > nuvaro::kMaxExactDim)
        raise(PyExc_ValueError,
              "dimension {} is too large: squared-L2 distances of 8-bit codes are exact only up to {} dimensions",
              dim, static_cast<int64_t>(nuvaro::kMaxExactDim));
}

void require_dim_match(const char* name, int64_t dim, int64_t query_dim) {
    if (dim != query_dim)
        raise(PyExc_ValueError, "dim mismatch: {} has dim {}, queries has dim {}", name, dim, query_dim);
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
            throw memory_error("failed to allocate top-k scratch buffers");
        }
    }
};

// The scratch of the rerank in storage order, when the call's shape pays for it. It
// only speeds the call up: if it cannot be had, the call runs per query instead. A
// batch of the default shape asks for megabytes of it: it is a mapping of its own,
// unmapped when the call ends unless kept for the next call's (of any thread), so a
// thread's later batches find warm pages while a pool of threads that each ran one
// batch holds no scratch of them afterwards. Each call has its own buffer, so searches
// running at once, or one started again on the same thread meanwhile (by a signal
// handler run while the loop polls for Ctrl-C), never share one.
struct RowOrderScratch {
    nuvaro::BatchBuffer<unsigned char> memory;
    nuvaro::RowOrderScratch scratch;
    const nuvaro::RowOrderScratch* plan(int64_t n_vectors, int64_t n_queries, int64_t dim, int64_t width,
                                        int32_t threads) {
        scratch.plan = nuvaro::plan_row_order(n_vectors, n_queries, dim, width, threads);
        const int64_t bytes = scratch.plan.bytes_per_thread() * threads;
        if (bytes <= 0 || !memory.allocate(static_cast<size_t>(bytes))) return nullptr;
        scratch.memory = memory.get();
        return &scratch;
    }
};

constexpr auto kSearchSig = signature(
    "_search", {required("vectors", "npt.NDArray[np.uint8] | None"), required("queries", "npt.NDArray[np.uint8] | None"), required("k", "int"),
                required("bm25", "npt.NDArray[np.int32] | None"), required("parallel", "object")},
               returns("tuple[npt.NDArray[np.int32], npt.NDArray[np.int32]]"));
constexpr auto kSearchOptSig = signature(
    "_search_opt", {required("vectors", "npt.NDArray[np.uint8] | None"), required("queries", "npt.NDArray[np.uint8] | None"), required("k", "int"),
                required("bm25", "npt.NDArray[np.int32] | None"), required("parallel", "object")},
               returns("tuple[npt.NDArray[np.int32], npt.NDArray[np.int32]]"));

template <const auto& Sig, nuvaro::TopKSelection Selection>
nb::object search_over_candidates(nb::handle, const ArgsOf<Sig>& a) {
    U8Matrix vectors = U8Matrix::acquire(a[ARG(vectors)]);
    U8Matrix queries = U8Matrix::acquire(a[ARG(queries)]);
    const int32_t k = a.int32(ARG(k));
    ArrayView<int32_t, 2> bm25 = ArrayView<int32_t, 2>::acquire(a[ARG(bm25)]);
    const bool parallel = a.flag(ARG(parallel));

    const int64_t n_queries = queries.shape(0), dim = vectors.shape(1);
    if (k < 1) raise(PyExc_ValueError, "k must be positive");
    require_dim_match("vectors", vectors.shape(1), queries.shape(1));
    if (bm25.shape(0) != n_queries)
        raise(PyExc_ValueError, "bm25 has {} rows, expected {} (one per query)", bm25.shape(0), n_queries);
    require_exact_width(dim);

    const auto ids = ResultArray<int32_t>::empty({n_queries, k});
    const auto distances = ResultArray<int32_t>::empty({n_queries, k});
    const int32_t threads = team_size(parallel, n_queries);
    TopKScratch scratch;
    scratch.allocate(threads, k);
    RowOrderScratch row_order;
    const nuvaro::RowOrderScratch* storage_order = row_order.plan(vectors.shape(0), n_queries, dim, bm25.shape(1), threads);
    int32_t* out_ids = ids.data();
    int32_t* out_dists = distances.data();
    InterruptPoll interrupt;
    interrupt.run_released([&](nuvaro::StopCheck* stop) {
        nuvaro::l2_topk_over_candidates(vectors.data(), vectors.shape(0), queries.data(), n_queries, dim,
                                        bm25.data(), bm25.shape(1), k, Selection, threads, scratch.dists.get(),
                                        scratch.ids.get(), out_ids, out_dists, nullptr, scratch.stride, stop,
                                        storage_order);
        if (stop && stop->stopped()) throw nuvaro::Stopped{};
    });
    return nb::make_tuple(ids.array(), distances.array());
}

constexpr auto kSearchShardsSig =
    signature("_search_shards",
              {required("all_bytes", "npt.NDArray[np.uint8] | None"), required("shard_offsets", "npt.NDArray[np.int64] | None"),
               required("queries", "npt.NDArray[np.uint8] | None"), required("candidates_3d", "npt.NDArray[np.int32] | None"),
               required("vector_k", "int")},
              returns("tuple[npt.NDArray[np.int32], npt.NDArray[np.int32]]"));

nb::object search_shards(nb::handle, const ArgsOf<kSearchShardsSig>& a) {
    U8Matrix all_bytes = U8Matrix::acquire(a[ARG(all_bytes)]);
    ArrayView<int64_t, 1> shard_offsets = ArrayView<int64_t, 1>::acquire(a[ARG(shard_offsets)]);
    U8Matrix queries = U8Matrix::acquire(a[ARG(queries)]);
    ArrayView<int32_t, 3> candidates = ArrayView<int32_t, 3>::acquire(a[ARG(candidates_3d)]);
    const int32_t vector_k = a.int32(ARG(vector_k));

    const int64_t n_shards = shard_offsets.shape(0), n_queries = queries.shape(0);
    const int64_t dim = queries.shape(1);
    if (vector_k < 1) raise(PyExc_ValueError, "vector_k must be positive");
    require_dim_match("all_bytes", all_bytes.shape(1), dim);
    if (candidates.shape(0) != n_shards)
        raise(PyExc_ValueError, "candidates_3d has {} shards, expected {} (len(shard_offsets))",
              candidates.shape(0), n_shards);
    if (candidates.shape(1) != n_queries)
        raise(PyExc_ValueError, "candidates_3d has {} query rows, expected {}", candidates.shape(1), n_queries);
    require_exact_width(dim);
    // A local row number is at most INT32_MAX; an offset that could overflow with it
    // cannot address a real row, so it is refused instead of wrapping.
    for (int64_t s = 0; s < n_shards; ++s) {
        const int64_t offset = shard_offsets.data()[s];
        if (offset > INT64_MAX - INT32_MAX)
            raise(PyExc_ValueError, "shard_offsets[{}] = {} is too large: adding a local row number would overflow", s,
                  offset);
    }

    const auto ids = ResultArray<int32_t>::full({n_shards, n_queries, vector_k}, nuvaro::kFillId);
    const auto distances = ResultArray<int32_t>::full({n_shards, n_queries, vector_k}, nuvaro::kFillDistance);
    const int32_t threads = team_size(true, n_queries);
    TopKScratch scratch;
    scratch.allocate(threads, vector_k);
    int32_t* out_ids = ids.data();
    int32_t* out_dists = distances.data();
    InterruptPoll interrupt;
    interrupt.run_released([&](nuvaro::StopCheck* stop) {
        nuvaro::l2_topk_shards(all_bytes.data(), all_bytes.shape(0), shard_offsets.data(), n_shards, queries.data(),
                               n_queries, dim, candidates.data(), candidates.shape(2), vector_k, threads,
                               scratch.dists.get(), scratch.ids.get(), out_ids, out_dists, nullptr, scratch.stride,
                               stop);
        if (stop && stop->stopped()) throw nuvaro::Stopped{};
    });
    return nb::make_tuple(ids.array(), distances.array());
}

}  // namespace

NB_MODULE(distance, m) {
    bind_module(m);
    m.doc() = "Exact squared-L2 top-k over 8-bit codes, restricted to each query's candidate rows.";
    bind_numpy(m);
    m.attr("_resolve_num_threads") = nb::module_::import_("nuvaro_engine.kernels._batching").attr("resolve_num_threads");
    add_functions(m, {
        function<kSearchSig, search_over_candidates<kSearchSig, nuvaro::TopKSelection::MaxHeap>>(
            "The k rows of each query's candidates nearest by squared L2 distance over 8-bit codes."),
        function<kSearchShardsSig, search_shards>(
            "Squared-L2 top-k of every shard's candidates, over the codes of all shards stacked."),
        function<kSearchOptSig, search_over_candidates<kSearchOptSig, nuvaro::TopKSelection::SortedInsertion>>(
            "_search with sorted insertion in place of a heap; the same results."),
    });
}
