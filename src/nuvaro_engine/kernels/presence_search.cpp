// nuvaro_engine.kernels.presence_search: term-presence top-k over CSR postings.
// Token lookup walks interpreter objects with the lock held; validation and scoring run
// on plain arrays with the lock released. Thin binding over nuvaro/presence_topk.hpp.
#include "nuvaro/candidate_set.hpp"
#include "nuvaro/presence_topk.hpp"
#include "pylayer/candidate_forms.hpp"
#include "pylayer/count_search.hpp"

#include <string>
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

// Marks the allowed positions (an int64 array, as `read_candidates` gave them); entries
// outside [0, n_docs) are ignored. A large mask is a fresh mapping's zero pages (a reused
// one is cleared), so a small set on a large index pays for the pages it touches, not for
// one write per document.
nuvaro::PositionMask candidate_mask(nb::handle converted, int32_t n_docs) {
    ArrayView<int64_t, 1> positions = ArrayView<int64_t, 1>::acquire(converted);
    nuvaro::PositionMask mask;
    {
        std::optional<GilRelease> unlocked;
        if (positions.shape(0) >= nuvaro::kCandidatePassReleaseAt) unlocked.emplace();
        mask = nuvaro::position_mask(positions.data(), positions.shape(0), n_docs, nullptr);
    }
    if (!mask) throw memory_error("batch_hash_search: failed to allocate scoring buffers");
    return mask;
}

// A result matrix made by the rebindable `np.full`, checked before native code writes
// through it: a smaller or other-typed array would be written past its end.
template <typename T>
ArrayView<T, 2> result_view(nb::handle array, int64_t rows, int64_t columns) {
    auto refuse = [&] {
        raise(PyExc_ValueError, "batch_hash_search: np.full returned an array of shape {}, expected ({}, {})",
              shape_of(array), static_cast<long long>(rows), static_cast<long long>(columns));
    };
    // The reported shape gives the clearer message; the buffer's own shape is what the
    // writes rely on, since an object may report one and export another.
    if (ndim_of(array) != 2 || extent(array, 0) != rows || extent(array, 1) != columns) refuse();
    ArrayView<T, 2> view = ArrayView<T, 2>::acquire_writable(array);
    if (view.shape(0) != rows || view.shape(1) != columns) refuse();
    return view;
}

constexpr auto kBatchHashSearchSig =
    signature("batch_hash_search",
              {required("tokens_flat", "list[Any] | None"), required("query_offsets", "npt.NDArray[np.integer[Any]]"),
               required("hash_table", "dict[Any, Any] | None"), required("indptr", "npt.NDArray[np.int64]"),
               required("indices", "npt.NDArray[np.int64]"), required("n_docs", "int"), required("k", "int"),
               optional("parallel", "False", "object"), optional("candidates", "None", "npt.ArrayLike | None")},
              returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]"));

nb::object batch_hash_search(nb::handle, const ArgsOf<kBatchHashSearchSig>& a) {
    const int32_t n_docs = a.int32(ARG(n_docs));
    const int32_t k = a.int32(ARG(k));
    const bool parallel = a.flag(ARG(parallel));
    // Read as every index reads `candidates`, whatever the queries hold.
    nb::object candidates = a[ARG(candidates)];
    if (!candidates.is_none())
        candidates = numpy("ascontiguousarray")(read_candidates(candidates, CandidateShape::kernel), numpy("int64"));
    nb::object ndarray = numpy("ndarray");
    nb::object tokens = a.exact(ARG(tokens_flat), &PyList_Type);
    nb::object query_offsets = a[ARG(query_offsets)];
    require_argument_instance(query_offsets, ndarray, "query_offsets");
    nb::object hash_table = a.exact(ARG(hash_table), &PyDict_Type);
    require_argument_instance(a[ARG(indptr)], ndarray, "indptr");
    require_argument_instance(a[ARG(indices)], ndarray, "indices");

    const int64_t n_queries = static_cast<int64_t>(nb::len(query_offsets)) - 1;
    nb::object out_ids = full_array({n_queries, k}, nb::int_(-1), "int64");
    nb::object out_scores = full_array({n_queries, k}, nb::float_(0.0), "float64");
    nb::object result = nb::make_tuple(out_ids, out_scores);
    // The tokens are walked as a snapshot: a token's __hash__ or __eq__, or an offset's
    // __index__, may change the caller's list while the walk goes on.
    nb::tuple token_items = tokens.is_none() ? nb::tuple() : snapshot_tuple(tokens);
    const int64_t n_tokens = static_cast<int64_t>(token_items.size());
    if (k <= 0 || n_docs <= 0 || n_queries <= 0 || n_tokens == 0) return result;

    // Token resolution: the only step that needs the interpreter.
    std::vector<int64_t> new_offsets(static_cast<size_t>(n_queries) + 1, 0);
    nb::list resolved;
    for (int64_t q = 0; q < n_queries; ++q) {
        nb::object start_object = query_offsets[q];
        nb::object end_object = query_offsets[q + 1];
        const int64_t start = to_index64(start_object);
        const int64_t end = to_index64(end_object);
        if (end > start && (start < 0 || end > n_tokens))
            raise(PyExc_IndexError, "batch_hash_search: query {} spans tokens [{}, {}), outside the {} tokens of tokens_flat",
                  q, start, end, n_tokens);
        for (int64_t t = start; t < end; ++t) {
            // None has no `get`: the interpreter's AttributeError, at the first token.
            if (hash_table.is_none()) nb::getattr(hash_table, "get");
            nb::object token = token_items[static_cast<size_t>(t)];
            nb::object term = dict_lookup(hash_table, token);
            if (term.is_valid() && !term.is_none()) resolved.append(term);
        }
        new_offsets[q + 1] = static_cast<int64_t>(resolved.size());
    }
    const int64_t n_resolved = static_cast<int64_t>(resolved.size());
    if (n_resolved == 0) return result;

    nb::object term_array = numpy("array")(resolved, "dtype"_a = numpy("int32"));
    ArrayView<int32_t, 1> term_ids = ArrayView<int32_t, 1>::acquire(term_array);
    // `np` is rebindable: the core reads one term id per resolved token, no fewer.
    if (term_ids.shape(0) != n_resolved)
        raise(PyExc_ValueError, "batch_hash_search: np.array returned {} term ids for {} resolved tokens",
              static_cast<long long>(term_ids.shape(0)), static_cast<long long>(n_resolved));
    ArrayView<int64_t, 1> indptr = ArrayView<int64_t, 1>::acquire(a[ARG(indptr)]);
    ArrayView<int64_t, 1> indices = ArrayView<int64_t, 1>::acquire(a[ARG(indices)]);
    ArrayView<int64_t, 2> id_view = result_view<int64_t>(out_ids, n_queries, k);
    ArrayView<double, 2> score_view = result_view<double>(out_scores, n_queries, k);
    int64_t* ids = id_view.mutable_data();
    double* scores = score_view.mutable_data();
    nuvaro::PositionMask mask;
    if (!candidates.is_none()) mask = candidate_mask(candidates, n_docs);

    const nuvaro::PostingLists postings{indptr.data(), indptr.shape(0), indices.data(), indices.shape(0)};
    const nuvaro::QueryTermBatch batch{term_ids.data(), new_offsets.data(), n_queries};
    const uint8_t* mask_data = mask.get();

    nuvaro::PostingCheckResult check;
    {
        GilRelease release;
        check = nuvaro::validate_query_postings(term_ids.data(), term_ids.shape(0), postings, n_docs);
    }
    if (check.status == nuvaro::PostingCheck::out_of_memory)
        throw memory_error("batch_hash_search: failed to allocate scoring buffers");
    if (!check.ok()) raise(PyExc_ValueError, check.message);

    const nuvaro::CsrSource source{postings};
    search_counts(source, batch, n_docs, k, mask_data, parallel, ids, scores, "batch_hash_search");
    return result;
}

}  // namespace

NB_MODULE(presence_search, m) {
    bind_module(m);
    m.doc() = kModuleDoc;
    bind_numpy(m);
    add_functions(m, {function<kBatchHashSearchSig, batch_hash_search>(kFunctionDoc)});
}
