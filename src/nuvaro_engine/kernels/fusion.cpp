// nuvaro_engine.kernels.fusion: weighted reciprocal rank fusion of two ranked id lists
// per row (`merge`, `merge_batch`) and of the text and vector hits of every shard of a
// sharded index (`_process_batch`). Thin binding over nuvaro/rank_fusion.hpp.
#include "nuvaro/rank_fusion.hpp"
#include "pylayer/nuvaro_py.hpp"

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

// Installed as the module's `__doc__` by `NB_MODULE` at the end of the file; each function carries
// its own docstring below.
constexpr const char* kModuleDoc =
    "Reciprocal rank fusion kernels: two ranked id lists per row (merge, merge_batch) and the\n"
    "text and vector hits of every shard of a sharded index (_process_batch).";

// ---------------------------------------------------------------- arguments

// Ids are integers; any other element type would be truncated or reinterpreted. An
// empty array has no ids to lose (`[[]]` is a float array to NumPy).
void require_integer_ids(nb::handle array, const char* name) {
    // The check reads only the dtype's kind letter and the array's size, never the elements.
    nb::object dtype = array.attr("dtype");
    const char kind = nb::str(dtype.attr("kind")).c_str()[0];
    // Kind 'i' is signed and 'u' unsigned integers, so bool ('b') and float ('f') arrays are
    // refused unless they hold no elements. Example: `np.asarray([[1.5]])` has kind 'f' and size
    // 1, so it raises; `np.asarray([[]])` has kind 'f' but size 0, so it passes.
    if (kind != 'i' && kind != 'u' && to_index64(array.attr("size")) != 0)
        raise(PyExc_ValueError, "{} must hold integers, got dtype {}", name, dtype);
}

[[noreturn]] void raise_dimensions(const char* name, const char* shape_text, nb::handle array) {
    // The shape in the message is that of the array after `asarray`, so a nested list is reported
    // in NumPy's terms.
    raise(PyExc_ValueError, "{} must be a {} array, got shape {}", name, shape_text, shape_of(array));
}

// A two-dimensional id matrix, read in place when it already is aligned int64 (any
// strides: the hybrid search hands over views), else through a C-contiguous int64 copy.
struct IdRows {
    // Held next to the view so whatever the view points into stays alive; when `id_rows` made a
    // copy, this is that copy's only owner.
    nb::object array;  // what the view reads: the caller's array or the copy
    // Both strides are kept, so a sliced or transposed view is read without a copy.
    ArrayView<int64_t, 2> view;

    nuvaro::IdMatrix matrix() const {
        // Hands the core a raw pointer with shape and both strides, which it can walk after the
        // GIL is released.
        return {view.data(), view.shape(0), view.shape(1), view.stride(0), view.stride(1)};
    }
};

IdRows id_rows(nb::handle given, const char* name) {
    // On this path nothing else is checked, because a match already means a two-dimensional int64
    // view.
    if (auto view = ArrayView<int64_t, 2>::acquire_matching(given)) return {nb::borrow(given), std::move(*view)};
    nb::object array = numpy("asarray")(given);
    if (ndim_of(array) != 2) raise_dimensions(name, "two-dimensional", array);
    // Runs before the int64 cast below, so a float array is refused instead of truncated. Example:
    // a 1-D `[3, 1]` fails the dimension check first and is reported as not two-dimensional.
    require_integer_ids(array, name);
    array = numpy("ascontiguousarray")(array, "dtype"_a = numpy("int64"));
    return {array, ArrayView<int64_t, 2>::acquire(array)};
}

// A C-contiguous array of `dtype` with `ndim` dimensions.
nb::object contiguous(nb::handle given, const char* dtype, int64_t ndim, const char* name, const char* shape_text) {
    // `asarray` first, so a list or other array-like has an `ndim` and dtype to check.
    nb::object array = numpy("asarray")(given);
    if (ndim_of(array) != ndim) raise_dimensions(name, shape_text, array);
    // Only int64 targets are checked for integer kind, so the float32 and float64 blocks accept
    // any dtype that NumPy can cast.
    if (same_text(dtype, "int64")) require_integer_ids(array, name);
    return numpy("ascontiguousarray")(array, "dtype"_a = numpy(dtype));
}

// Returns its argument unchanged so a check can sit in the initializer of a const. Zero passes.
int64_t non_negative(int64_t value, const char* name) {
    if (value < 0) raise(PyExc_ValueError, "{} must be >= 0, got {}", name, static_cast<long long>(value));
    return value;
}

// The result pair: (rows, top_k) int64 ids and float64 scores, filled by the core
// through the pointers taken here.
struct FusedRows {
    ResultArray<int64_t> ids;
    ResultArray<double> scores;
    // Taken once, with the GIL held, in the constructor; the fusion calls write through these
    // inside `GilRelease` scopes.
    int64_t* id_data;
    double* score_data;
    // Allocated uninitialised, so the -1 and 0.0 that the docstrings promise for unused slots have
    // to be written by the core.
    FusedRows(int64_t rows, int64_t top_k)
        : ids(ResultArray<int64_t>::empty({rows, top_k})),
          scores(ResultArray<double>::empty({rows, top_k})),
          id_data(ids.data()),
          score_data(scores.data()) {}
    nb::object pair() const { return nb::make_tuple(ids.array(), scores.array()); }
};

// ---------------------------------------------------------------- merge, merge_batch

constexpr auto kMergeSig =
    signature("merge",
              {required("ids_a", "npt.NDArray[np.integer[Any]]"), required("ids_b", "npt.NDArray[np.integer[Any]]"),
               keyword_required("k", "int"), keyword_required("top_k", "int"),
               keyword_required("alpha_distance", "float"), keyword_required("alpha_bm25", "float"),
               keyword_only("parallel", "False", "object")},
              returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]"));
// Identical to `kMergeSig` except for `skip_negative`, which defaults to True.
constexpr auto kMergeBatchSig =
    signature("merge_batch",
              {required("ids_a", "npt.NDArray[np.integer[Any]]"), required("ids_b", "npt.NDArray[np.integer[Any]]"),
               keyword_required("k", "int"), keyword_required("top_k", "int"),
               keyword_required("alpha_distance", "float"), keyword_required("alpha_bm25", "float"),
               keyword_only("parallel", "False", "object"), keyword_only("skip_negative", "True", "object")},
              returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]"));

// Templated on the signature so that one body serves `merge` and `merge_batch`; `Sig.function`
// names the caller in the allocation error.
template <const auto& Sig>
nb::object fuse_rows(const ArgsOf<Sig>& a, bool skip_padding) {
    // Every scalar argument is read and checked before any id array is converted. Example: with k
    // = 60, the first id of `ids_a` earns `alpha_bm25 / 61`.
    const int64_t c = non_negative(a.index64(ARG(k)), "k");
    const int64_t top_k = non_negative(a.index64(ARG(top_k)), "top_k");
    const double alpha_distance = to_double(a[ARG(alpha_distance)]);
    const double alpha_bm25 = to_double(a[ARG(alpha_bm25)]);
    const bool parallel = a.flag(ARG(parallel));
    const IdRows first = id_rows(a[ARG(ids_a)], "ids_a");
    const IdRows second = id_rows(a[ARG(ids_b)], "ids_b");
    const int64_t rows = first.view.shape(0);
    // Only the row counts have to agree; widths may differ, e.g. (4, 10) against (4, 3).
    if (second.view.shape(0) != rows)
        raise(PyExc_ValueError, "ids_a and ids_b must have the same number of rows, got {} and {}",
              static_cast<long long>(rows), static_cast<long long>(second.view.shape(0)));
    // Always `top_k` columns, whatever the input widths; `top_k = 0` gives a (rows, 0) pair.
    const FusedRows out(rows, top_k);
    // The field order puts `alpha_bm25` before `alpha_distance`; per the docstring the first
    // weights `ids_a` and the second `ids_b`.
    const nuvaro::PairFusion how{c, alpha_bm25, alpha_distance, skip_padding, top_k};
    bool done;
    {
        // With the GIL gone, `first` and `second` still hold the arrays, so the views stay valid.
        GilRelease release;
        // `fusion_threads` picks the thread count from the `parallel` flag and the number of rows.
        done = nuvaro::fuse_pair_rows(first.matrix(), second.matrix(), how, nuvaro::fusion_threads(parallel, rows),
                                      out.id_data, out.score_data);
    }
    // A false return is turned into `MemoryError` only after the release scope has closed and the
    // GIL is held again.
    if (!done) raise(PyExc_MemoryError, "{}: failed to allocate fusion scratch", Sig.function);
    return out.pair();
}

// `merge` always treats negative ids as padding; only `merge_batch` exposes `skip_negative`.
nb::object merge(nb::handle, const ArgsOf<kMergeSig>& a) { return fuse_rows<kMergeSig>(a, true); }

nb::object merge_batch(nb::handle, const ArgsOf<kMergeBatchSig>& a) {
    return fuse_rows<kMergeBatchSig>(a, a.flag(ARG(skip_negative)));
}

constexpr const char* kMergeDoc =
    "Fuses two ranked id lists per row by weighted reciprocal rank fusion.\n"
    "\n"
    "ids_a and ids_b are two-dimensional integer arrays with the same number of rows (any\n"
    "widths, including 0, and any strides), best first; a negative id is padding and takes no\n"
    "rank. The id at rank r earns alpha_bm25 / (k + r + 1) from ids_a and\n"
    "alpha_distance / (k + r + 1) from ids_b; each row keeps its top_k ids by the sum, highest\n"
    "first, equal sums by first appearance (ids_a in rank order, then the new ids of ids_b).\n"
    "Returns (ids int64, scores float64) of shape (rows, top_k); unused slots hold -1 and 0.0.\n"
    "With parallel, rows are fused on several threads; the result is the same.";

constexpr const char* kMergeBatchDoc =
    "Fuses a batch of two-list queries in one pass: row i of the result is merge() of row i of\n"
    "ids_a and row i of ids_b.\n"
    "\n"
    "With skip_negative (the default), a negative id is padding that takes no rank; without it,\n"
    "padding keeps its place in the ranking (later ids rank as their column), and it never\n"
    "appears in the result either way.";

// ---------------------------------------------------------------- _process_batch

constexpr auto kProcessSig = signature(
    "_process_batch",
    {required("vec_ids", "npt.NDArray[np.int64]"), required("vec_dist", "npt.NDArray[np.float32]"), required("text_ids", "npt.NDArray[np.int64]"),
     required("text_scores", "npt.NDArray[np.float64]"), required("starts", "npt.NDArray[np.int64]"), keyword_required("top_k", "int"),
     keyword_required("rrf_k", "int"), keyword_required("alpha_distance", "float"),
     keyword_required("alpha_bm25", "float")},
    returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]"));

void require_same_shape(nb::handle ids, nb::handle values, const char* ids_name, const char* values_name) {
    // Shapes must match exactly. Example: (2, 5, 10) against (2, 5, 8) raises.
    if (!shape_of(ids).equal(shape_of(values)))
        raise(PyExc_ValueError, "{} and {} must have the same shape, got {} and {}", ids_name, values_name,
              shape_of(ids), shape_of(values));
}

nb::object process_batch(nb::handle, const ArgsOf<kProcessSig>& a) {
    const int64_t top_k = non_negative(a.index64(ARG(top_k)), "top_k");
    const int64_t c = non_negative(a.index64(ARG(rrf_k)), "rrf_k");
    const double alpha_distance = to_double(a[ARG(alpha_distance)]);
    const double alpha_bm25 = to_double(a[ARG(alpha_bm25)]);
    constexpr const char* kBlock = "three-dimensional (shards, queries, width)";
    // Each block is copied to the exact element type its view below acquires: int64 ids, float32
    // distances, float64 text scores.
    nb::object vec_ids = contiguous(a[ARG(vec_ids)], "int64", 3, "vec_ids", kBlock);
    nb::object vec_dist = contiguous(a[ARG(vec_dist)], "float32", 3, "vec_dist", kBlock);
    nb::object text_ids = contiguous(a[ARG(text_ids)], "int64", 3, "text_ids", kBlock);
    nb::object text_scores = contiguous(a[ARG(text_scores)], "float64", 3, "text_scores", kBlock);
    nb::object starts = contiguous(a[ARG(starts)], "int64", 1, "starts", "one-dimensional");
    // Only each id/value pair must match, so the vector width and the text width may differ.
    require_same_shape(vec_ids, vec_dist, "vec_ids", "vec_dist");
    require_same_shape(text_ids, text_scores, "text_ids", "text_scores");
    const auto vector_ids = ArrayView<int64_t, 3>::acquire(vec_ids);
    const auto distances = ArrayView<float, 3>::acquire(vec_dist);
    const auto text_id_view = ArrayView<int64_t, 3>::acquire(text_ids);
    const auto text_score_view = ArrayView<double, 3>::acquire(text_scores);
    const auto start_view = ArrayView<int64_t, 1>::acquire(starts);
    // Shards and queries come from the text block, and the vector block is checked against them.
    const int64_t shards = text_id_view.shape(0), queries = text_id_view.shape(1);
    if (vector_ids.shape(0) != shards || vector_ids.shape(1) != queries)
        raise(PyExc_ValueError,
              "vec_ids and text_ids must have the same shards and queries, got shapes {} and {}",
              shape_of(vec_ids), shape_of(text_ids));
    // Example: two shards with starts [0, 1000] map local position 7 of shard 1 to global position
    // 1007.
    if (start_view.shape(0) != shards)
        raise(PyExc_ValueError, "starts must hold one position per shard: got {} for {} shards",
              static_cast<long long>(start_view.shape(0)), static_cast<long long>(shards));

    // One row per query: the hits of all shards are fused together, not kept per shard.
    const FusedRows out(queries, top_k);
    // The width comes from each block's own third axis; the value type is double for text scores
    // and float for distances.
    const nuvaro::ShardBlock<double> text{text_id_view.data(), text_score_view.data(), shards, queries,
                                          text_id_view.shape(2)};
    const nuvaro::ShardBlock<float> vector{vector_ids.data(), distances.data(), shards, queries, vector_ids.shape(2)};
    // Unlike `PairFusion`, there is no skip flag: by the docstring, a negative id always marks an
    // empty slot.
    const nuvaro::ShardFusion how{c, alpha_bm25, alpha_distance, top_k};
    bool done;
    {
        GilRelease release;
        done = nuvaro::fuse_shard_hits(text, vector, start_view.data(), how, out.id_data, out.score_data);
    }
    if (!done) raise(PyExc_MemoryError, "_process_batch: failed to allocate fusion scratch");
    return out.pair();
}

constexpr const char* kProcessDoc =
    "Fuses the hits of every shard of a sharded index for a batch of queries in one global pass.\n"
    "\n"
    "vec_ids, vec_dist, text_ids and text_scores are (shards, queries, width) blocks, each pair\n"
    "of one shape; a slot whose id is negative is empty, whatever its distance or score. starts\n"
    "holds each shard's first global position. Per query, the text scores are divided by the\n"
    "query's largest text score over all shards; the text hits are ranked by that, highest\n"
    "first, and the vector hits by distance, smallest first, ties on either side by shard and\n"
    "then column; the two rankings are fused by reciprocal rank fusion with the constant rrf_k,\n"
    "text weighted by alpha_bm25 and vector by alpha_distance, equal sums by first appearance\n"
    "(text first). Returns (global positions int64, scores float64) of shape (queries, top_k),\n"
    "a shard's local position plus its start; unused slots hold -1 and 0.0.";

}  // namespace

// nanobind needs this name to match the built extension, so it must stay `fusion`.
NB_MODULE(fusion, m) {
    bind_module(m);
    m.doc() = kModuleDoc;
    bind_numpy(m);
    // All three functions are registered with their signatures and docstrings; `_process_batch` is
    // exposed under its underscored name.
    add_functions(m, {function<kMergeSig, merge>(kMergeDoc), function<kMergeBatchSig, merge_batch>(kMergeBatchDoc),
                      function<kProcessSig, process_batch>(kProcessDoc)});
}
