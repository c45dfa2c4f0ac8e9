// nuvaro_engine.indexes._vorlex_impl: `_VorlexCore`, the hybrid cascade index. A text
// side searches first; the vector side scores only the text hits; the two ranked lists
// are fused. The sides, the fusion object and the tuner are reached only through their
// public attributes, so any index with the same surface can stand on either side.
#include "pylayer/index_toolkit.hpp"

#include <algorithm>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

struct VorlexState {
    nb::object text_index = nb::none();
    nb::object vector_index = nb::none();
    nb::object fusion = nb::none();
    nb::object text_k = nb::none();
    nb::object vector_k = nb::none();
    int32_t top_k = 100;
    double alpha_text = 0.1;
    double alpha_vector = 1.0;
    nb::object logger = nb::none();
    nb::object speed_preference = nb::none();
    nb::object tuner = nb::none();

    template <typename F>
    void for_each_object(F&& visit) {
        visit(text_index);
        visit(vector_index);
        visit(fusion);
        visit(text_k);
        visit(vector_k);
        visit(logger);
        visit(speed_preference);
        visit(tuner);
    }
};
using VorlexClass = NativeClass<VorlexState>;

VorlexState& state(nb::handle self) { return VorlexClass::state(self); }

// An attribute, or None when the object has none (other errors pass through).
nb::object optional_attr(nb::handle object, const char* name) {
    nb::object value = optional_attribute(object, name);
    return value.is_valid() ? value : nb::none();
}

// ---------------------------------------------------------------- construction

constexpr auto kNewSig = signature(
    "_VorlexCore",
    {optional("text_index", "None", "Any"), optional("vector_index", "None", "Any"), optional("fusion", "None", "Any"),
     optional("text_k", "None", "int | None"), optional("vector_k", "None", "int | None"),
     optional("top_k", "100", "int"), optional("alpha_text", "0.1", "float"), optional("alpha_vector", "1.0", "float"),
     optional("speed_preference", "'balanced'", "str | None")});

nb::object vorlex_new(nb::handle cls, const ArgsOf<kNewSig>& a) {
    const int32_t top_k = a.int32("top_k");
    const double alpha_text = to_double(a["alpha_text"]);
    const double alpha_vector = to_double(a["alpha_vector"]);
    nb::object preference = a.exact("speed_preference", &PyUnicode_Type);
    nb::object text_index = a["text_index"];
    if (text_index.is_none()) text_index = global("_RelevanceCore")();
    nb::object vector_index = a["vector_index"];
    if (vector_index.is_none()) vector_index = global("_NuvaroCore")();
    nb::object fusion = a["fusion"];
    if (fusion.is_none()) {
        nb::list weights;
        weights.append(nb::float_(alpha_text));
        weights.append(nb::float_(alpha_vector));
        fusion = global("ReciprocalRankFusion")("weights"_a = weights);
    }
    nb::object logger = global("logging").attr("getLogger")("nuvaro_engine.indexes._vorlex_impl");
    // A text side whose type has no model of its own is tuned with the BM25 model.
    nb::object tuner = global("default_tuner")(optional_attr(text_index, "index_type"));
    if (!truth(tuner)) tuner = global("default_tuner")("relevance");
    require_known_preference(tuner.attr("speed_preferences"), preference);
    nb::object self = VorlexClass::allocate(cls);
    VorlexState& s = state(self);
    s.text_index = text_index;
    s.vector_index = vector_index;
    s.fusion = fusion;
    s.text_k = a["text_k"];
    s.vector_k = a["vector_k"];
    s.top_k = top_k;
    s.alpha_text = alpha_text;
    s.alpha_vector = alpha_vector;
    s.logger = logger;
    s.speed_preference = preference;
    s.tuner = tuner;
    return self;
}

// ---------------------------------------------------------------- depths

// The tuner's prediction for result count `count` at corpus size `size`, or None for
// an empty corpus.
nb::object tuned_for(nb::handle self, nb::handle size, int32_t count) {
    if (to_index64(size) <= 0) return nb::none();
    return state(self).tuner.attr("predict")(size, count, state(self).speed_preference);
}

nb::object tuned(nb::handle self, int32_t count) {
    return tuned_for(self, state(self).text_index.attr("size"), count);
}

int32_t text_sub_k(nb::handle self, int32_t count) {
    const int32_t n = to_int32(state(self).text_index.attr("size"));
    if (n <= 0) return 1;
    const nb::object& fixed = state(self).text_k;
    const int32_t depth = fixed.is_none() ? to_int32(tuned(self, count).attr("text_k")) : to_int32(fixed);
    return std::min(depth, n);
}

int32_t vector_sub_k(nb::handle self, int32_t count) {
    nb::object vector_size = state(self).vector_index.attr("size");
    const int32_t n = to_int32(vector_size);
    if (n <= 0) return 1;
    const nb::object& fixed = state(self).vector_k;
    if (!fixed.is_none()) return std::min(to_int32(fixed), n);
    // With no text the prediction is asked with the vector side's own size, and a tuned
    // depth is never below one row.
    nb::object prediction = tuned(self, count);
    if (prediction.is_none()) prediction = tuned_for(self, vector_size, count);
    return std::max(1, std::min(to_int32(prediction.attr("vector_k")), n));
}

// ---------------------------------------------------------------- raw cascade

// The text side's raw result for `texts`: exactly a tuple (None passes this test).
nb::object text_search_raw(nb::handle self, nb::handle texts, int32_t depth, bool parallel, nb::handle candidates) {
    nb::object method = state(self).text_index.attr("search_raw");
    nb::object result = candidates.is_none() ? method(texts, "k"_a = depth, "parallel"_a = parallel)
                                             : method(texts, "k"_a = depth, "parallel"_a = parallel,
                                                      "candidates"_a = candidates);
    require_builtin_result(result, &PyTuple_Type);
    return result;
}

nb::object vector_search_raw(nb::handle self, nb::handle queries, int32_t depth, nb::handle candidates,
                             bool parallel) {
    return state(self).vector_index.attr("search_raw")(queries, "k"_a = depth, "candidates"_a = candidates,
                                                        "parallel"_a = parallel);
}

int32_t result_count(nb::handle self, nb::handle k) { return k.is_none() ? state(self).top_k : to_int32(k); }

constexpr auto kRetrieveRawSig =
    signature("_retrieve_raw",
              {required("query_text", "Any"), required("query_vector", "Any"), optional("k", "None", "int | None"),
               optional("parallel", "False", "bool"), optional("candidates", "None", "npt.ArrayLike | None")},
              returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.int64], npt.NDArray[np.float64]]"));

nb::object vorlex_retrieve_raw(nb::handle self, const ArgsOf<kRetrieveRawSig>& a) {
    const int32_t k = result_count(self, a["k"]);
    const bool parallel = a.flag("parallel");
    nb::object texts = a["query_text"], vectors = a["query_vector"];
    require_matching_queries(texts, vectors);
    const int32_t text_depth = text_sub_k(self, k);
    const int32_t vector_depth = vector_sub_k(self, k);
    auto text = unpack_exactly(text_search_raw(self, texts, text_depth, parallel, a["candidates"]), 2);
    // The vector side scores only what the text side found for the same query.
    auto vector = unpack_exactly(vector_search_raw(self, vectors, vector_depth, text[0], parallel), 2);
    return nb::make_tuple(text[0], text[1], vector[0], vector[1]);
}

constexpr auto kSearchRawSig =
    signature("_search_raw",
              {required("query_text", "Any"), required("query_vector", "Any"), optional("k", "None", "int | None"),
               optional("parallel", "False", "bool"), optional("candidates", "None", "npt.ArrayLike | None")},
              returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]"));

nb::object vorlex_search_raw(nb::handle self, const ArgsOf<kSearchRawSig>& a) {
    const int32_t k = result_count(self, a["k"]);
    const bool parallel = a.flag("parallel");
    nb::object retrieve = find_override<kRetrieveRawSig, vorlex_retrieve_raw>(self, VorlexClass::type);
    if (!retrieve.is_valid()) retrieve = nb::getattr(self, "_retrieve_raw");
    nb::object cascade = retrieve(a["query_text"], a["query_vector"], k, parallel, a["candidates"]);
    require_builtin_result(cascade, &PyTuple_Type);
    auto items = unpack_exactly(cascade, 4);
    nb::object fused = global("fuse_results")(
        astype(items[0], "int64"), astype(items[2], "int64"), "k"_a = 60, "top_k"_a = k,
        "alpha_distance"_a = state(self).alpha_vector, "alpha_bm25"_a = state(self).alpha_text, "parallel"_a = parallel);
    auto pair = unpack_exactly(fused, 2);
    return nb::make_tuple(pair[0], pair[1]);
}

// ---------------------------------------------------------------- search

// SearchResult records for the leading non-negative fused positions. `positions` and
// `scores` are lists (one row each); ids come from `id_list`, or are the position's
// decimal text when it is empty or None.
nb::list records_for(nb::handle positions, nb::handle scores, nb::handle id_list) {
    nb::list hits;
    nb::object record = global("SearchResult");
    const bool named = !id_list.is_none() && truth(id_list);
    const size_t m = nb::len(positions);
    for (size_t i = 0; i < m; ++i) {
        const int32_t pos = to_int32(positions[i]);
        if (pos < 0) break;
        nb::object id = named ? nb::object(id_list[nb::int_(pos)]) : nb::object(nb::str(std::to_string(pos).c_str()));
        hits.append(record("rank"_a = i, "id"_a = id, "score"_a = nb::float_(to_double(scores[i]))));
    }
    return hits;
}

// True when a batch's fused result is what the batch kernel gives: an int64 and a
// float64 two-dimensional NumPy array of one shape, with ids in a list (or none). Those
// go to the toolkit's record builder, which reads the arrays natively and builds each
// record in one vectorcall; any other result is read entry by entry. (One query's short
// row is built faster entry by entry than through the builder's checks.)
bool batch_kernel_result(nb::handle positions, nb::handle scores, nb::handle id_list) {
    nb::object ndarray = numpy("ndarray");  // `np` is rebindable: hold what it answers
    if (!has_exact_type(positions, reinterpret_cast<PyTypeObject*>(ndarray.ptr())) ||
        !has_exact_type(scores, reinterpret_cast<PyTypeObject*>(ndarray.ptr())))
        return false;
    if (!id_list.is_none() && !has_exact_type(id_list, &PyList_Type)) return false;
    if (ndim_of(positions) != 2 || !shape_of(positions).equal(shape_of(scores))) return false;
    return positions.attr("dtype").equal(numpy("dtype")("int64")) &&
           scores.attr("dtype").equal(numpy("dtype")("float64"));
}

nb::object id_names(nb::handle id_list) { return id_list.is_none() ? nb::object(nb::list()) : nb::borrow(id_list); }

nb::list to_results(nb::handle positions, nb::handle scores, nb::handle id_list) {
    // `shape` is read first: fused positions without one are refused by the attribute
    // lookup, as any other array-like would be.
    if (extent(positions, 0) < 1) return nb::list();
    nb::object position_row = numpy("asarray")(positions).attr("tolist")();
    nb::object score_row = numpy("asarray")(scores).attr("tolist")();
    return records_for(position_row, score_row, id_list);
}

nb::list fuse_one(nb::handle self, nb::handle lists, nb::handle id_list, int32_t k) {
    if (nb::len(lists) == 0) return nb::list();
    auto fused = unpack_exactly(state(self).fusion(lists, "k"_a = k), 2);
    return to_results(fused[0], fused[1], id_list);
}

nb::object float32_rows(nb::handle query_vector) {
    return c_contiguous_copy(numpy("atleast_2d")(query_vector), "float32");
}

// A vector query of no rows describes no query at all: refused rather than searched.
void require_some_rows(nb::handle rows) {
    if (extent(rows, 0) == 0) raise(PyExc_ValueError, "query_vector has no rows");
}

// A result count of 0 or below asks for nothing: the depths are still asked for (a
// tuned depth refuses such a count), then no side is searched.
bool nothing_asked(nb::handle self, int32_t k, bool with_text, bool with_vector) {
    if (k > 0) return false;
    if (with_text) text_sub_k(self, k);
    if (with_vector) vector_sub_k(self, k);
    return true;
}

nb::object search_fused(nb::handle self, nb::handle query_text, nb::handle query_vector, int32_t k, bool parallel,
                        nb::handle candidates) {
    if (nothing_asked(self, k, nb::isinstance<nb::str>(query_text), !query_vector.is_none())) return nb::list();
    nb::list lists;
    nb::object text_hits, id_list = nb::none();
    if (nb::isinstance<nb::str>(query_text)) {
        const int32_t depth = text_sub_k(self, k);
        nb::list texts;
        texts.append(query_text);
        auto text = unpack_exactly(text_search_raw(self, texts, depth, parallel, candidates), 2);
        lists.append(nb::make_tuple(text[0][nb::int_(0)], text[1][nb::int_(0)]));
        text_hits = text[0];
        id_list = state(self).text_index.attr("ids");
    }
    if (!query_vector.is_none()) {
        const int32_t depth = vector_sub_k(self, k);
        nb::object rows = float32_rows(query_vector);
        require_some_rows(rows);
        nb::handle allowed = text_hits.is_valid() ? nb::handle(text_hits) : candidates;
        auto vector = unpack_exactly(vector_search_raw(self, rows, depth, allowed, parallel), 2);
        lists.append(nb::make_tuple(vector[0][nb::int_(0)], vector[1][nb::int_(0)]));
        if (id_list.is_none()) id_list = state(self).vector_index.attr("ids");
    }
    return fuse_one(self, lists, id_list, k);
}

nb::object search_fused_batch(nb::handle self, nb::handle query_texts, nb::handle query_vectors, int32_t k,
                              bool parallel, nb::handle candidates) {
    const bool with_text = nb::isinstance<nb::list>(query_texts);
    const bool with_vector = !query_vectors.is_none();
    const int32_t n = to_int32(with_text ? nb::int_(nb::len(query_texts)) : nb::int_(extent(query_vectors, 0)));
    nb::list out;
    if (nothing_asked(self, k, with_text, with_vector)) {
        for (int32_t i = 0; i < n; ++i) out.append(nb::list());
        return out;
    }
    nb::object text_positions, text_scores, vector_positions, vector_distances, id_list = nb::none();
    if (with_text) {
        const int32_t depth = text_sub_k(self, k);
        auto text = unpack_exactly(text_search_raw(self, query_texts, depth, parallel, candidates), 2);
        text_positions = text[0];
        text_scores = text[1];
        id_list = state(self).text_index.attr("ids");
    }
    if (with_vector) {
        const int32_t depth = vector_sub_k(self, k);
        nb::object rows = float32_rows(query_vectors);
        require_some_rows(rows);
        nb::handle allowed = with_text ? nb::handle(text_positions) : candidates;
        auto vector = unpack_exactly(vector_search_raw(self, rows, depth, allowed, parallel), 2);
        vector_positions = vector[0];
        vector_distances = vector[1];
        if (id_list.is_none()) id_list = state(self).vector_index.attr("ids");
    }
    if (with_text && with_vector && nb::isinstance(state(self).fusion, global("ReciprocalRankFusion"))) {
        // One native pass fuses every row; each row ranks as the per-query call would.
        auto fused = unpack_exactly(
            state(self).fusion.attr("fuse_batch")(text_positions, vector_positions, k, parallel), 2);
        if (batch_kernel_result(fused[0], fused[1], id_list) && extent(fused[0], 0) == n)
            return nb::borrow<nb::list>(build_hits(id_names(id_list), fused[0], fused[1], n, false));
        nb::object position_rows = numpy("asarray")(fused[0]).attr("tolist")();
        nb::object score_rows = numpy("asarray")(fused[1]).attr("tolist")();
        for (int32_t i = 0; i < n; ++i)
            out.append(records_for(position_rows[nb::int_(i)], score_rows[nb::int_(i)], id_list));
        return out;
    }
    for (int32_t i = 0; i < n; ++i) {
        nb::list lists;
        nb::object row = nb::int_(i);
        if (with_text) lists.append(nb::make_tuple(text_positions[row], text_scores[row]));
        if (with_vector) lists.append(nb::make_tuple(vector_positions[row], vector_distances[row]));
        out.append(fuse_one(self, lists, id_list, k));
    }
    return out;
}

constexpr auto kSearchSig =
    signature("search",
              {optional("query_text", "None", "str | Sequence[str] | None"),
               optional("query_vector", "None", "npt.ArrayLike | None"), optional("k", "None", "int | None"),
               optional("parallel", "False", "bool"), optional("batch_size", "None", "int | None"),
               optional("candidates", "None", "npt.ArrayLike | None")},
              returns("list[SearchResult] | list[list[SearchResult]]"));

nb::object vorlex_search(nb::handle self, const ArgsOf<kSearchSig>& a) {
    const int32_t k = result_count(self, a["k"]);
    const bool parallel = a.flag("parallel");
    nb::object texts = a["query_text"], vectors = a["query_vector"], candidates = a["candidates"];
    const bool text_batch = nb::isinstance<nb::list>(texts);
    bool vector_batch = false;
    if (!vectors.is_none()) {
        const int64_t ndim = to_index64(vectors.attr("ndim"));
        vector_batch = ndim == 2 && extent(vectors, 0) > 1;
    }
    require_matching_queries(texts, vectors);
    if (!text_batch && !vector_batch) return search_fused(self, texts, vectors, k, parallel, candidates);
    const int64_t n = text_batch ? static_cast<int64_t>(nb::len(texts)) : extent(vectors, 0);
    // Depths here only size the memory estimate; the batch path asks for them again.
    const int64_t tk = text_batch ? text_sub_k(self, k) : 0;
    const int64_t vk = vector_batch ? vector_sub_k(self, k) : 0;
    nb::object threads = global("resolve_num_threads")(parallel, n);
    const int64_t width = chunk_width(n, (static_cast<int64_t>(k) + tk + vk) * 32, a["batch_size"], threads);
    if (n <= width) return search_fused_batch(self, texts, vectors, k, parallel, candidates);
    nb::list out;
    for_each_chunk(n, width, [&](int64_t start, int64_t stop) {
        nb::object part_texts = text_batch ? slice_rows(texts, start, stop) : texts;
        nb::object part_vectors = vectors.is_none() ? vectors : slice_rows(vectors, start, stop);
        for (nb::handle hits : search_fused_batch(self, part_texts, part_vectors, k, parallel, candidates))
            out.append(hits);
    });
    return out;
}

// ---------------------------------------------------------------- corpus changes

constexpr auto kFitSig = signature(
    "fit",
    {required("corpus", "list[str]"), required("vectors", "npt.ArrayLike"), optional("parallel", "False", "bool"),
     optional("params", "None", "_Parameters | None")},
    returns("None"));

nb::object vorlex_fit(nb::handle self, const ArgsOf<kFitSig>& a) {
    nb::object corpus = a.exact("corpus", &PyList_Type);
    const bool parallel = a.flag("parallel");
    nb::object params = a["params"];
    state(self).text_index.attr("fit")(corpus, "parallel"_a = parallel);
    nb::object fit = state(self).vector_index.attr("fit");
    if (params.is_none())
        fit(a["vectors"], "parallel"_a = parallel);
    else
        fit(a["vectors"], "parallel"_a = parallel, "params"_a = params);
    return nb::none();
}

// Before the text side takes new documents, their vectors must be able to follow: as
// many rows as texts, and the vector side's width once it is trained.
void require_vectors_follow(nb::handle self, nb::handle texts, nb::handle vectors) {
    nb::object rows = numpy("atleast_2d")(vectors);
    if (ndim_of(rows) != 2) return;  // the vector side refuses other shapes with its own message
    const int64_t n_rows = extent(rows, 0), n_texts = static_cast<int64_t>(nb::len(texts));
    if (n_rows != n_texts)
        raise_format(PyExc_ValueError, "texts and vectors must be the same length: got %lld texts and %lld vectors",
                     static_cast<long long>(n_texts), static_cast<long long>(n_rows));
    nb::object side = state(self).vector_index;  // held: the attribute reads below run interpreter code
    if (!truth(optional_attr(side, "is_trained"))) return;
    nb::object params = optional_attr(side, "_params");
    nb::object fit_values = params.is_none() ? params : optional_attr(params, "fit_values");
    if (fit_values.is_none()) return;  // a side of another kind: it checks for itself
    const int64_t dim = nb::len(fit_values);
    if (extent(rows, 1) != dim)
        raise_format(PyExc_ValueError, "vectors must have dimension %lld to match the index, got shape %S",
                     static_cast<long long>(dim), shape_of(rows).ptr());
}

constexpr auto kAddSig = signature(
    "add",
    {required("ids", "list[str]"), optional("texts", "None", "Iterable[str] | None"),
     optional("vectors", "None", "npt.ArrayLike | None"), optional("parallel", "False", "bool")},
    returns("None"));

nb::object vorlex_add(nb::handle self, const ArgsOf<kAddSig>& a) {
    nb::object ids = a.exact("ids", &PyList_Type);
    const bool parallel = a.flag("parallel");
    nb::object texts = a["texts"], vectors = a["vectors"];
    nb::object text_list = texts.is_none() ? texts : nb::object(nb::list(texts));
    if (!texts.is_none() && !vectors.is_none()) require_vectors_follow(self, text_list, vectors);
    if (!texts.is_none()) state(self).text_index.attr("add")(ids, text_list, parallel);
    if (!vectors.is_none()) state(self).vector_index.attr("add")(ids, vectors, parallel);
    return nb::none();
}

constexpr auto kUpdateSig = signature("update",
                                       {required("ids", "list[str]"), optional("texts", "None", "Iterable[str] | None"),
                                        optional("vectors", "None", "npt.ArrayLike | None")},
                                       returns("None"));

nb::object vorlex_update(nb::handle self, const ArgsOf<kUpdateSig>& a) {
    nb::object ids = a.exact("ids", &PyList_Type);
    nb::object texts = a["texts"], vectors = a["vectors"];
    if (!texts.is_none()) state(self).text_index.attr("update")(ids, nb::list(texts));
    if (!vectors.is_none()) state(self).vector_index.attr("update")(ids, vectors);
    return nb::none();
}

constexpr auto kDeleteSig = signature("delete", {required("ids", "list[str]")}, returns("None"));

nb::object vorlex_delete(nb::handle self, const ArgsOf<kDeleteSig>& a) {
    nb::object ids = a.exact("ids", &PyList_Type);
    // Both sides are asked before either changes, so an id that one side lacks can not
    // leave the other side with the row removed.
    for (nb::handle side : {nb::handle(state(self).text_index), nb::handle(state(self).vector_index)}) {
        nb::object missing = missing_id_set(ids, side.attr("ids"));
        if (nb::len(missing) > 0) raise_ids_not_in_index(missing);
    }
    state(self).text_index.attr("delete")(ids);
    state(self).vector_index.attr("delete")(ids);
    return nb::none();
}

// ---------------------------------------------------------------- save and load

constexpr auto kSaveSig = signature("save", {required("directory", "str"), optional("base_dir", "None", "str | None")},
                                     returns("None"));

nb::object vorlex_save(nb::handle self, const ArgsOf<kSaveSig>& a) {
    nb::object given = a.exact("directory", &PyUnicode_Type);
    VorlexState& s = state(self);
    if (!nb::isinstance(s.fusion, global("ReciprocalRankFusion")))
        raise_format(PyExc_TypeError,
                     "Cannot save a VorlexIndex with a custom fusion (%S); only ReciprocalRankFusion is persisted.",
                     nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(s.fusion.ptr()))).attr("__name__").ptr());
    nb::object target = global("resolve_directory")(given, a["base_dir"]);
    nb::dict config;
    config["index_type"] = "vorlex";
    config["text_index_type"] = s.text_index.attr("index_type");
    config["vector_index_type"] = s.vector_index.attr("index_type");
    config["text_k"] = s.text_k;
    config["vector_k"] = s.vector_k;
    config["top_k"] = s.top_k;
    config["alpha_text"] = s.alpha_text;
    config["alpha_vector"] = s.alpha_vector;
    config["speed_preference"] = s.speed_preference;
    config["fusion"] = s.fusion.attr("config")();
    json_text(config);  // a setting JSON cannot hold fails before anything is written
    // One swap puts both sides and config.json in place together: a save that fails
    // half-way leaves the old directory whole.
    DirectorySave save(target);
    const nb::object& directory = save.path();
    s.text_index.attr("save")(nb::str(path_join(directory, "text")));
    s.vector_index.attr("save")(nb::str(path_join(directory, "vector")));
    global("write_config")(path_join(directory, "config.json"), config);
    save.commit({"text", "vector", "config.json"});
    return nb::none();
}

constexpr auto kLoadSig = signature("load", {required("directory", "str"), optional("base_dir", "None", "str | None")},
                                     returns("Self"));

nb::object vorlex_load(nb::handle cls, const ArgsOf<kLoadSig>& a) {
    nb::object given = a.exact("directory", &PyUnicode_Type);
    nb::object directory = global("resolve_directory")(given, a["base_dir"]);
    nb::object load_side = nb::module_::import_("nuvaro_engine._registry").attr("load_engine_from_directory");
    nb::object config = global("read_config")(path_join(directory, "config.json"));
    nb::object text_index = load_side(nb::str(path_join(directory, "text")));
    nb::object vector_index = load_side(nb::str(path_join(directory, "vector")));
    nb::object saved_fusion = config.attr("get")("fusion");
    nb::object fusion =
        truth(saved_fusion) ? global("ReciprocalRankFusion").attr("from_config")(saved_fusion) : nb::none();
    nb::object get = config.attr("get");
    return cls("text_index"_a = text_index, "vector_index"_a = vector_index, "fusion"_a = fusion,
               "text_k"_a = get("text_k", nb::none()), "vector_k"_a = get("vector_k", nb::none()),
               "top_k"_a = get("top_k", 100), "alpha_text"_a = get("alpha_text", 0.1),
               "alpha_vector"_a = get("alpha_vector", 1.0), "speed_preference"_a = get("speed_preference", "balanced"));
}

// ---------------------------------------------------------------- properties

nb::object vorlex_index_type(nb::handle) { return nb::str("vorlex"); }
nb::object vorlex_text_index(nb::handle self) { return state(self).text_index; }
nb::object vorlex_vector_index(nb::handle self) { return state(self).vector_index; }
nb::object vorlex_text_k(nb::handle self) { return state(self).text_k; }
nb::object vorlex_vector_k(nb::handle self) { return state(self).vector_k; }
nb::object vorlex_speed_preference(nb::handle self) { return state(self).speed_preference; }
nb::object vorlex_size(nb::handle self) { return state(self).text_index.attr("size"); }

nb::object vorlex_is_trained(nb::handle self) {
    nb::object text = state(self).text_index.attr("is_trained");
    if (!truth(text)) return text;
    return state(self).vector_index.attr("is_trained");
}

nb::object vorlex_expected_recall(nb::handle self) {
    nb::object prediction = tuned(self, state(self).top_k);
    return prediction.is_none() ? prediction : nb::object(prediction.attr("expected_recall"));
}

nb::object vorlex_params(nb::handle self) { return optional_attr(state(self).vector_index, "_params"); }
nb::object vorlex_fit_values(nb::handle self) { return optional_attr(state(self).vector_index, "fit_values"); }
nb::object vorlex_boundaries(nb::handle self) { return optional_attr(state(self).vector_index, "boundaries"); }

}  // namespace

NB_MODULE(_vorlex_impl, m) {
    bind_module(m);
    m.doc() = "Hybrid cascade index: text search first, vector rerank of its hits, rank fusion.";
    m.attr("logging") = nb::module_::import_("logging");
    m.attr("np") = nb::module_::import_("numpy");
    import_names(m, "nuvaro_engine._types", {"SearchResult"});
    import_names(m, "nuvaro_engine._persistence", {"write_config", "read_config", "resolve_directory"});
    import_names(m, "nuvaro_engine.indexes._scored_text", {"_RelevanceCore"});
    import_names(m, "nuvaro_engine.indexes._nuvaro_impl", {"_NuvaroCore"});
    import_names(m, "nuvaro_engine.fusion.rrf", {"ReciprocalRankFusion"});
    m.attr("fuse_results") = nb::module_::import_("nuvaro_engine.kernels.fusion").attr("merge");
    import_names(m, "nuvaro_engine.kernels._batching", {"resolve_batch_size", "resolve_num_threads"});
    import_names(m, "nuvaro_engine.tuning._subk_tuner", {"default_tuner"});
    declare_constant(m, "MAX_DEFAULT_SUB_K", nb::int_(4096), "int");
    // Module-level helpers the toolkit reads at call time.
    m.attr("json") = nb::module_::import_("json");
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");

    VorlexClass::create<kNewSig, vorlex_new>(
        m, "nuvaro_engine.indexes._vorlex_impl._VorlexCore",
        {
            method<kAddSig, vorlex_add>("Indexes more documents on the sides that are given texts or vectors."),
            method<kUpdateSig, vorlex_update>("Replaces the texts and/or vectors of documents already indexed."),
            method<kDeleteSig, vorlex_delete>("Removes documents by id from both sides."),
            method<kSearchSig, vorlex_search>("The best k documents of each query by text, vector or both, fused."),
            method<kRetrieveRawSig, vorlex_retrieve_raw>(
                "Both sides' raw hits, unfused: text ids and scores, then vector ids and distances."),
            method<kSearchRawSig, vorlex_search_raw>("Fused positions and scores of every query, as arrays."),
            method<kFitSig, vorlex_fit>("Indexes the texts and vectors on both sides as rows 0, 1, ..."),
            method<kSaveSig, vorlex_save>("Writes both sides and the fusion settings to a directory."),
            class_method<kLoadSig, vorlex_load>("Opens a hybrid index saved with save()."),
        },
        {property<vorlex_index_type>("index_type", returns("str"), "The index type saved in config.json."),
         property<vorlex_text_index>("text_index", returns("Any"), "The text side."),
         property<vorlex_vector_index>("vector_index", returns("Any"), "The vector side."),
         property<vorlex_text_k>("text_k", returns("int | None"), "Fixed text depth, or None for the tuned one."),
         property<vorlex_vector_k>("vector_k", returns("int | None"), "Fixed vector depth, or None for the tuned one."),
         property<vorlex_speed_preference>("speed_preference", returns("str | None"), "The tuner's speed preference."),
         property<vorlex_size>("size", returns("int"), "Number of documents on the text side."),
         property<vorlex_is_trained>("is_trained", returns("bool"), "Whether both sides have been fitted."),
         property<vorlex_expected_recall>("expected_recall", returns("float | None"),
                                          "Recall the tuner expects at top_k, or None."),
         property<vorlex_params>("_params", returns("_Parameters | None"), "The vector side's trained quantisation."),
         property<vorlex_fit_values>("fit_values", returns("Any"), "The vector side's fit_values, or None."),
         property<vorlex_boundaries>("boundaries", returns("Any"), "The vector side's boundaries, or None.")},
        "Hybrid index: a text search first, the vector side scoring only its hits, the two fused by rank.");
}
