// nuvaro_engine.fusion.rrf: `ReciprocalRankFusion`, weighted reciprocal rank fusion of
// several ranked result lists of one query. An ordinary class: its settings are plain
// instance attributes (`_k`, `_weights`) and its methods reach one another through the
// instance, so a subclass's override, or a method rebound on an instance, takes part.
// Two lists go to the native two-list kernel and a batch to the batch kernel, both
// looked up on this module at every call (`_rrf_kernel`, `_rrf_batch_kernel`); one list,
// or three and more, are fused here by the same rule (nuvaro/rank_fusion.hpp), so two
// lists fused either way give the same ids and the same score bits.
#include "nuvaro/rank_fusion.hpp"
#include "pylayer/nuvaro_py.hpp"

#include <cmath>
#include <optional>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

constexpr const char* kModuleDoc = "Reciprocal rank fusion of ranked result lists.";

// A method or attribute reached through the instance, so overrides count.
nb::object member(nb::handle self, const char* name) { return nb::getattr(self, interned(name)); }

nb::object float_list(size_t count) {
    nb::list ones;
    for (size_t i = 0; i < count; ++i) ones.append(nb::float_(1.0));
    return ones;
}

bool is_negative(nb::handle integer) { return integer < nb::int_(0); }

// ---------------------------------------------------------------- construction and settings

constexpr auto kInitSig = signature("ReciprocalRankFusion",
                                      {optional("k", "2", "int"), optional("weights", "None", "list[float] | None")});

nb::object init(nb::handle self, const ArgsOf<kInitSig>& a) {
    nb::object k = a.integer(ARG(k));
    nb::object given = a.exact(ARG(weights), &PyList_Type);
    if (is_negative(k)) raise(PyExc_ValueError, "k must be >= 0, got {}", k);
    nb::object weights = nb::none();
    if (!given.is_none()) {
        nb::list converted;
        bool finite = true;
        for (nb::handle entry : snapshot_tuple(given)) {
            const double value = to_double(entry);
            finite = finite && std::isfinite(value);
            converted.append(nb::float_(value));
        }
        if (converted.size() == 0) raise(PyExc_ValueError, "weights must be None or a non-empty list");
        if (!finite) raise(PyExc_ValueError, "weights must be finite, got {}", converted);
        weights = converted;
    }
    // Stored only once every check has passed.
    self.attr(interned("_k")) = k;
    self.attr(interned("_weights")) = weights;
    return nb::none();
}

constexpr auto kConfigSig = signature("config", returns("dict[str, Any]"));

nb::object config(nb::handle self, const ArgsOf<kConfigSig>&) {
    nb::dict settings;
    settings["type"] = "rrf";
    settings["k"] = member(self, "_k");
    settings["weights"] = member(self, "_weights");  // the object's own list, not a copy
    return settings;
}

constexpr auto kFromConfigSig = signature("from_config", {required("config", "dict[str, Any]")}, returns("Self"));

nb::object from_config(nb::handle cls, const ArgsOf<kFromConfigSig>& a) {
    nb::object settings = a.exact(ARG(config), &PyDict_Type, false);
    nb::object type = dict_get(settings, "type");
    if (!type.is_valid()) type = nb::none();
    if (type.not_equal(nb::str("rrf")))
        raise(PyExc_ValueError, "not a ReciprocalRankFusion config: {!r}", settings);
    nb::object k = settings[nb::str("k")];
    nb::object weights = settings[nb::str("weights")];
    return cls("k"_a = k, "weights"_a = weights);
}

constexpr auto kWeightsForSig = signature("_weights_for", {required("n_results", "int")}, returns("list[float]"));

nb::object weights_for_count(nb::handle self, nb::handle n_results) {
    // A lone list keeps its own order whatever its weight: a hybrid search that ran one
    // side only passes one list without saying which side it was.
    if (n_results.equal(nb::int_(1))) return float_list(1);
    nb::object weights = member(self, "_weights");
    require_builtin_result(weights, &PyList_Type);
    if (weights.is_none()) return float_list(is_negative(n_results) ? 0 : static_cast<size_t>(to_index64(n_results)));
    const size_t held = nb::len(weights);
    if (nb::int_(held).not_equal(n_results))
        raise(PyExc_ValueError,
              "ReciprocalRankFusion has {} weight(s) but is fusing {} result list(s); pass one weight per list",
              held, n_results);
    return weights;
}

nb::object weights_for(nb::handle self, const ArgsOf<kWeightsForSig>& a) {
    return weights_for_count(self, a.integer(ARG(n_results)));
}

// ---------------------------------------------------------------- fusing one query

constexpr auto kFuseTwoSig =
    signature("_fuse_two_numba",
              {required("result_a", "tuple[npt.ArrayLike, npt.ArrayLike]"), required("result_b", "tuple[npt.ArrayLike, npt.ArrayLike]"),
               required("weights", "list[float]"), required("k", "int")},
              returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]"));
nb::object fuse_two(nb::handle self, const ArgsOf<kFuseTwoSig>& a);
nb::object fuse_two_lists(nb::handle self, nb::handle result_a, nb::handle result_b, nb::handle weights,
                          nb::handle k);

constexpr auto kCallSig = signature("__call__", {required("results", "list[tuple[npt.ArrayLike, npt.ArrayLike]]"), required("k", "int")},
                                        returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]"));

nb::object call(nb::handle self, const ArgsOf<kCallSig>& a) {
    nb::object k = a.integer(ARG(k));
    nb::object results = a.exact(ARG(results), &PyList_Type, false);
    const size_t count = nb::len(results);
    if (count == 0) return nb::make_tuple(ResultArray<int64_t>::empty({0}).array(), ResultArray<double>::empty({0}).array());
    // A step that no subclass or instance replaces runs here without a call through the
    // interpreter, which would cost more than fusing two short lists.
    nb::object weights_method = member(self, "_weights_for");
    nb::object weights;
    if (auto receiver = native_receiver<kWeightsForSig, weights_for>(weights_method))
        weights = weights_for_count(*receiver, nb::int_(count));
    else
        weights = weights_method(count);
    nb::object fused;
    if (count == 2) {
        nb::object first = results[0], second = results[1];
        require_builtin_result(first, &PyTuple_Type);
        require_builtin_result(second, &PyTuple_Type);
        nb::object fuse_method = member(self, "_fuse_two_numba");
        auto receiver = native_receiver<kFuseTwoSig, fuse_two>(fuse_method);
        // The direct run takes what the method's own argument checks would let through.
        if (receiver && !first.is_none() && !second.is_none() && has_exact_type(weights, &PyList_Type))
            fused = fuse_two_lists(*receiver, first, second, weights, k);
        else
            fused = fuse_method(first, second, weights, k);
    } else {
        fused = member(self, "_fuse_n_python")(results, weights, k);
    }
    require_builtin_result(fused, &PyTuple_Type);
    return fused;
}

constexpr auto kCompactSig = signature("_compact", {required("ids", "npt.NDArray[np.integer[Any]]")},
                                         returns("npt.NDArray[np.integer[Any]]"));

template <class T>
nb::object keep_non_negative(const ArrayView<T, 1>& view) {
    const T* ids = view.data();
    const int64_t count = view.shape(0);
    int64_t kept = 0;
    {
        GilRelease release;
        for (int64_t i = 0; i < count; ++i) kept += ids[i] >= 0;
    }
    const auto out = ResultArray<T>::empty({kept});
    T* target = out.data();
    {
        GilRelease release;
        for (int64_t i = 0; i < count; ++i)
            if (ids[i] >= 0) *target++ = ids[i];
    }
    return out.array();
}

nb::object compact(nb::handle, const ArgsOf<kCompactSig>& a) {
    nb::object flat = numpy("asarray")(a[ARG(ids)]).attr(interned("ravel"))();
    // The id types the indexes hand over are filtered natively; any other goes to NumPy.
    if (auto view = ArrayView<int64_t, 1>::acquire_matching(flat)) return keep_non_negative(*view);
    if (auto view = ArrayView<int32_t, 1>::acquire_matching(flat)) return keep_non_negative(*view);
    return flat[numpy("greater_equal")(flat, 0)];
}

// One list's ids without padding, as a new (1, n) int64 row for the two-list kernel.
nb::object compacted_row(nb::handle self, nb::handle result) {
    nb::object ids = result[0];
    nb::object kept = member(self, "_compact")(ids);
    return numpy("array")(kept, "dtype"_a = numpy("int64")).attr(interned("reshape"))(1, -1);
}

// The kernel bound to `_rrf_kernel` at import; rebinding the name sends fusion through
// whatever it is rebound to.
nb::handle own_kernel;

// The ids of a result as one list read in place: an int64 NumPy array of one dimension,
// or of two whose rows follow one another in memory (read row after row, as compaction
// flattens them). Anything else is left to the general path.
struct InPlaceIds {
    std::optional<ArrayView<int64_t, 1>> flat;  // the view that holds the buffer: one of the two
    std::optional<ArrayView<int64_t, 2>> rows;
    nuvaro::IdList list;
};

std::optional<InPlaceIds> in_place_ids(nb::handle result) {
    if (nb::len(result) == 0) return std::nullopt;  // the general path refuses it
    nb::object ids = result[0];
    if (!has_exact_type(ids, reinterpret_cast<PyTypeObject*>(numpy("ndarray").ptr()))) return std::nullopt;
    InPlaceIds found;
    if ((found.flat = ArrayView<int64_t, 1>::acquire_matching(ids))) {
        found.list = {found.flat->data(), found.flat->shape(0), found.flat->stride(0)};
        return found;
    }
    found.rows = ArrayView<int64_t, 2>::acquire_matching(ids);
    if (!found.rows) return std::nullopt;
    const int64_t n_rows = found.rows->shape(0), n_cols = found.rows->shape(1);
    if (n_rows > 1 && found.rows->stride(0) != n_cols * found.rows->stride(1)) return std::nullopt;
    found.list = {found.rows->data(), n_rows * n_cols, found.rows->stride(1)};
    return found;
}

// Two lists fused as the two-list kernel fuses their compacted rows, without compacting
// them: the kernel's rule skips padding and gives it no rank, as compaction does, so the
// ids and score bits are the same. Only when this object compacts with the module's own
// step and `_rrf_kernel` is still the module's kernel; otherwise an invalid object.
nb::object fuse_in_place(nb::handle self, nb::handle result_a, nb::handle result_b, nb::handle weights, nb::handle k,
                         nb::object& c) {
    nb::object compact_method = member(self, "_compact");
    if (!native_receiver<kCompactSig, compact>(compact_method) || !global("_rrf_kernel").is(own_kernel)) return {};
    std::optional<InPlaceIds> a = in_place_ids(result_a);
    if (!a) return {};
    std::optional<InPlaceIds> b = in_place_ids(result_b);
    if (!b) return {};
    c = member(self, "_k");
    // Settings the kernel would refuse go to it, so that its own errors are raised.
    // -1 stands for a constant of another type or too large: refused with the negative ones.
    // A plain integer, not an optional: GCC warned that an optional's value read past the
    // very check that returns might be unset.
    const int64_t rank_constant = has_exact_type(c, &PyLong_Type) ? to_index64_if_fits(c).value_or(-1) : -1;
    const std::optional<int64_t> top_k = to_index64_if_fits(k);
    if (rank_constant < 0 || !top_k || *top_k < 0) return {};
    const double alpha_distance = to_double(weights[1]);
    const double alpha_bm25 = to_double(weights[0]);
    nb::object out_ids = new_array("empty", {*top_k}, "int64");
    nb::object out_scores = new_array("empty", {*top_k}, "float64");
    // `np` is rebindable: the results are written only into arrays of the size asked for.
    ArrayView<int64_t, 1> id_view = ArrayView<int64_t, 1>::acquire_writable(out_ids);
    ArrayView<double, 1> score_view = ArrayView<double, 1>::acquire_writable(out_scores);
    if (id_view.shape(0) != *top_k || score_view.shape(0) != *top_k)
        raise(PyExc_ValueError, "_fuse_two_numba: np.empty returned arrays of another size");
    nuvaro::FusionScores scratch;
    if (!scratch.reserve(static_cast<size_t>(a->list.count) + static_cast<size_t>(b->list.count)))
        raise(PyExc_MemoryError, "_fuse_two_numba: failed to allocate fusion scratch");
    const nuvaro::PairFusion how{rank_constant, alpha_bm25, alpha_distance, true, *top_k};
    {
        GilRelease release;
        nuvaro::fuse_pair(scratch, a->list, b->list, how, id_view.mutable_data(), score_view.mutable_data());
    }
    return nb::make_tuple(out_ids, out_scores);
}

nb::object fuse_two_lists(nb::handle self, nb::handle result_a, nb::handle result_b, nb::handle weights,
                          nb::handle k) {
    nb::object c;
    nb::object fused = fuse_in_place(self, result_a, result_b, weights, k, c);
    if (fused.is_valid()) return fused;
    nb::object row_a = compacted_row(self, result_a);
    nb::object row_b = compacted_row(self, result_b);
    if (!c.is_valid()) c = member(self, "_k");
    nb::object alpha_distance = nb::float_(to_double(weights[1]));
    nb::object alpha_bm25 = nb::float_(to_double(weights[0]));
    auto [ids, scores] = unpack_pair(global("_rrf_kernel")(row_a, row_b, "k"_a = c, "top_k"_a = k,
                                                           "alpha_distance"_a = alpha_distance,
                                                           "alpha_bm25"_a = alpha_bm25));
    return nb::make_tuple(ids[0], scores[0]);
}

nb::object fuse_two(nb::handle self, const ArgsOf<kFuseTwoSig>& a) {
    nb::object k = a.integer(ARG(k));
    nb::object result_a = a.exact(ARG(result_a), &PyTuple_Type, false);
    nb::object result_b = a.exact(ARG(result_b), &PyTuple_Type, false);
    nb::object weights = a.exact(ARG(weights), &PyList_Type, false);
    return fuse_two_lists(self, result_a, result_b, weights, k);
}

// The rank constant as the N-list path reads it, at every entry: what the constructor
// allows, a non-negative integer.
int64_t rank_constant(nb::handle self) {
    nb::object c = member(self, "_k");
    const int64_t value = to_index64(c);
    if (value < 0) raise(PyExc_ValueError, "k must be >= 0, got {}", c);
    return value;
}

constexpr auto kFuseManySig = signature("_fuse_n_python",
                                          {required("results", "list[tuple[npt.ArrayLike, npt.ArrayLike]]"), required("weights", "list[float]"),
                                           required("k", "int")},
                                          returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]"));

nb::object fuse_many(nb::handle self, const ArgsOf<kFuseManySig>& a) {
    nb::object k = a.integer(ARG(k));
    nb::tuple results = snapshot_tuple(a.exact(ARG(results), &PyList_Type, false));
    nb::tuple weights = snapshot_tuple(a.exact(ARG(weights), &PyList_Type, false));
    const size_t lists = std::min(results.size(), weights.size());
    nuvaro::FusionScores scores;
    for (size_t i = 0; i < lists; ++i) {
        nb::object ids = unpack_pair(results[i]).first;
        nb::tuple entries = snapshot_tuple(member(self, "_compact")(ids));
        if (!scores.reserve(scores.size() + entries.size()))
            raise(PyExc_MemoryError, "_fuse_n_python: failed to allocate fusion scratch");
        double weight = 0.0;
        for (size_t r = 0; r < entries.size(); ++r) {
            if (r == 0) weight = to_double(weights[i]);  // read where the sum first needs it
            const nb::handle entry = entries[r];
            const int64_t id = to_index64(nb::int_(entry));  // int(entry): a float id truncates
            scores.add(id, nuvaro::rank_contribution(weight, rank_constant(self), static_cast<int64_t>(r)));
        }
    }
    // The result arrays are made from k itself, refused as NumPy refuses such a length.
    const std::optional<int64_t> width = to_index64_if_fits(k);
    if (!width) raise(PyExc_ValueError, "Maximum allowed dimension exceeded");
    const auto out_ids = ResultArray<int64_t>::full({*width}, -1);
    const auto out_scores = ResultArray<double>::zeros({*width});
    {
        GilRelease release;
        scores.write_best(*width, out_ids.data(), out_scores.data());
    }
    return nb::make_tuple(out_ids.array(), out_scores.array());
}

// ---------------------------------------------------------------- a batch of queries

constexpr auto kFuseBatchSig = signature(
    "fuse_batch",
    {required("ids_a", "npt.NDArray[np.integer[Any]]"), required("ids_b", "npt.NDArray[np.integer[Any]]"),
     required("k", "int"), optional("parallel", "False", "bool")},
    returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]"));

nb::object fuse_batch(nb::handle self, const ArgsOf<kFuseBatchSig>& a) {
    nb::object k = a.integer(ARG(k));
    const bool parallel = a.flag(ARG(parallel));
    nb::object weights = member(self, "_weights_for")(2);
    nb::object ids_a = numpy("ascontiguousarray")(a[ARG(ids_a)], "dtype"_a = numpy("int64"));
    nb::object ids_b = numpy("ascontiguousarray")(a[ARG(ids_b)], "dtype"_a = numpy("int64"));
    nb::object c = member(self, "_k");
    nb::object alpha_distance = nb::float_(to_double(weights[1]));
    nb::object alpha_bm25 = nb::float_(to_double(weights[0]));
    nb::object fused = global("_rrf_batch_kernel")(ids_a, ids_b, "k"_a = c, "top_k"_a = k,
                                                    "alpha_distance"_a = alpha_distance, "alpha_bm25"_a = alpha_bm25,
                                                    "parallel"_a = py_bool(parallel), "skip_negative"_a = true);
    require_builtin_result(fused, &PyTuple_Type);
    return fused;
}

// ---------------------------------------------------------------- docs

constexpr const char* kClassDoc =
    "Turns several ranked result lists of one query into one ranked list by weighted reciprocal\n"
    "rank fusion: every document earns, from each list that holds it, that list's weight divided\n"
    "by a small constant plus its rank, and the documents are ordered by the sum.\n"
    "\n"
    "k: the rank-fusion constant added to every rank, an integer >= 0 (default 2, not 60).\n"
    "weights: None (unweighted: every list counts 1.0) or a non-empty list of finite floats, one\n"
    "per result list to be fused, in the order of the lists; stored as a new list of floats.\n"
    "Equal sums keep the order of first appearance: earlier list first, then better rank.";

constexpr const char* kConfigDoc =
    "A new configuration dictionary: \"type\" with the value \"rrf\", \"k\" with _k, \"weights\" with\n"
    "_weights (the object's own list, not a copy, or None). It is JSON-serialisable.";

constexpr const char* kFromConfigDoc =
    "A new object of the class it is called on, from a configuration dictionary: \"type\" must be\n"
    "\"rrf\", and \"k\" and \"weights\" go to the constructor as keywords; other keys are ignored.";

constexpr const char* kWeightsForDoc =
    "The weights for fusing n_results lists; the one place where their number is validated.\n"
    "[1.0] for one list, whatever the weights are; one 1.0 per list when unweighted; else the\n"
    "stored weights, whose number must equal n_results.";

constexpr const char* kCallDoc =
    "Fuses the result lists of one query into one ranked list of k results.\n"
    "\n"
    "results: a list of result lists, each a pair (ids, scores); ids are document positions, best\n"
    "first, a negative entry being padding (a block of rows is read row after row as one list);\n"
    "the scores are never read: the fusion uses ranks only. Exactly two lists, each a tuple, go to\n"
    "the native two-list kernel (the first list's weight as alpha_bm25, the second's as\n"
    "alpha_distance); one list, or three and more, are fused here. Returns a tuple (ids, scores)\n"
    "of two one-dimensional arrays of length k, int64 and float64, best first; slots past the\n"
    "last fused document hold -1 and 0.0. An empty list of results gives two arrays of length 0.";

constexpr const char* kFuseBatchDoc =
    "Takes two id matrices of shape (n_queries, k_a) and (n_queries, k_b) as the sides' raw searches\n"
    "return them (-1 padded), in the order in which __call__ takes the lists (text side first), and\n"
    "returns (ids, scores) of shape (n_queries, k). Each row ranks exactly as __call__ would rank\n"
    "that query's two lists alone, but the batch is fused in one pass of the batch kernel without\n"
    "the interpreter lock, and across threads when parallel is true.";

constexpr const char* kCompactDoc =
    "Drops the padding entries and keeps the rank order: the ids as a one-dimensional array\n"
    "(flattened row-major) of the entries >= 0, in their order, of the input's element type.";

constexpr const char* kFuseTwoDoc =
    "One query, two lists: the path that __call__ takes for exactly two lists. Each list's ids\n"
    "without padding go to the native two-list kernel as one int64 row, the first weighted by\n"
    "weights[0], the second by weights[1]. Returns (ids, scores), each of length k.";

constexpr const char* kFuseManyDoc =
    "The fusion of one list, or of three and more lists, performed here: list by list in order,\n"
    "an id at rank r of a list earns that list's weight / (k + r + 1); ids are ordered by the sum,\n"
    "equal sums by first appearance. Returns (ids int64, scores float64), each of length k.";

}  // namespace

NB_MODULE(rrf, m) {
    bind_module(m);
    m.doc() = kModuleDoc;
    bind_numpy(m);
    nb::module_ kernels = nb::module_::import_("nuvaro_engine.kernels.fusion");
    m.attr("_rrf_kernel") = kernels.attr("merge");
    own_kernel = nb::object(kernels.attr("merge")).release();  // kept for the process, like the module
    m.attr("_rrf_batch_kernel") = kernels.attr("merge_batch");
    OrdinaryClass::create<kInitSig, init>(
        m, "nuvaro_engine.fusion.rrf.ReciprocalRankFusion",
        {method<kConfigSig, config>(kConfigDoc), class_method<kFromConfigSig, from_config>(kFromConfigDoc),
         method<kWeightsForSig, weights_for>(kWeightsForDoc), method<kCallSig, call>(kCallDoc),
         method<kFuseBatchSig, fuse_batch>(kFuseBatchDoc), static_method<kCompactSig, compact>(kCompactDoc),
         method<kFuseTwoSig, fuse_two>(kFuseTwoDoc), method<kFuseManySig, fuse_many>(kFuseManyDoc)},
        {}, kClassDoc, {call_slot<kCallSig, call>()});
}
