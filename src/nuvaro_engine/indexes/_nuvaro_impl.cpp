// nuvaro_engine.indexes._nuvaro_impl: the two-stage vector index `_NuvaroCore` (coarse
// Hamming stage + 8-bit rerank store `_VectorStore`). Both classes are native; every stage
// method is reached by attribute lookup so subclasses' overrides apply, and every module
// name (kernels, NumPy, persistence) is looked up at each call so rebinding it works.
//
// Changes are all-or-nothing: each one validates first, takes a checkpoint of both
// stages and of the index's own fields, and on any later failure puts all of them back.
// Changes from several threads hold the index exclusively; searches and saves share it,
// so each sees one whole state.
#include "nuvaro/candidate_set.hpp"
#include "nuvaro/code_stats.hpp"
#include "nuvaro/l2_simd.hpp"
#include "nuvaro/training_schedule.hpp"
#include "pylayer/index_toolkit.hpp"
#include "pylayer/prepared_candidates.hpp"
#include "pylayer/result_array.hpp"
#include "pylayer/training_rows.hpp"

#include <cmath>
#include <functional>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

// Dimension error shared by every width check of the index.
[[noreturn]] void raise_dimension(const char* name, int64_t dim, nb::handle shape) {
    raise(PyExc_ValueError, "{} must have dimension {} to match the index, got shape {}", name,
          static_cast<long long>(dim), shape);
}

// Rerank distances are summed in 32 bits: wider vectors would give an index that every
// search refuses, so they are refused when they arrive.
void require_rerank_width(int64_t dim) {
    if (dim > nuvaro::kMaxExactDim)
        raise(PyExc_ValueError,
              "dimension {} is too large: squared-L2 distances of 8-bit codes are exact only up to {} "
              "dimensions",
              static_cast<long long>(dim), static_cast<long long>(nuvaro::kMaxExactDim));
}

// ===========================================================================
// _VectorStore
// ===========================================================================

struct StoreState {
    int32_t levels = 256;
    NUVARO_OBJECT_FIELDS(boundaries, matrix)
};
using StoreClass = NativeClass<StoreState>;

StoreState& store(nb::handle self) { return StoreClass::state(self); }

constexpr auto kStoreNewSig = signature("_VectorStore", {optional("bytes_", "256", "int")});
nb::object store_new(nb::handle cls, const ArgsOf<kStoreNewSig>& a) {
    const int32_t levels = a.int32(ARG(bytes_));
    nb::object self = StoreClass::allocate(cls);
    store(self).levels = levels;
    return self;
}

nb::object encode_with(nb::handle rows, nb::handle table, bool parallel) {
    return astype(global("encode_dataset")(rows, table, parallel), "uint8");
}

// Stores the table, then encodes the rows with it. A store that was trained before keeps
// its previous table when the encoding fails, so table and codes never disagree.
void train_internal(nb::handle self, nb::handle embeddings, nb::handle table, bool parallel) {
    nb::object previous = store(self).boundaries;
    const bool was_trained = !store(self).matrix.is_none();
    store(self).boundaries = nb::borrow(table);
    nb::object codes;
    try {
        codes = encode_with(embeddings, table, parallel);
    } catch (...) {
        if (was_trained) store(self).boundaries = previous;
        throw;
    }
    store(self).matrix = codes;
}

constexpr auto kStoreFitSig = signature("fit", {required("embeddings", "npt.ArrayLike"), optional("parallel", "False", "bool")}, returns("None"));
nb::object store_fit(nb::handle self, const ArgsOf<kStoreFitSig>& a) {
    const bool parallel = a.flag(ARG(parallel));
    nb::object table = global("generate_numba")(a[ARG(embeddings)], store(self).levels);
    train_internal(self, a[ARG(embeddings)], table, parallel);
    return nb::none();
}

constexpr auto kTrainMappedSig =
    signature("_train_mapped",
              {required("embeddings", "npt.ArrayLike"), required("boundaries", "npt.NDArray[np.float64]"),
               optional("parallel", "False", "bool")},
              returns("None"));
nb::object store_train_mapped(nb::handle self, const ArgsOf<kTrainMappedSig>& a) {
    train_internal(self, a[ARG(embeddings)], a[ARG(boundaries)], a.flag(ARG(parallel)));
    return nb::none();
}

constexpr auto kStoreSearchSig = signature(
    "search",
    {required("vectors", "npt.ArrayLike"), required("k", "int"), optional("candidates", "None", "npt.NDArray[np.int32] | None"),
     optional("parallel", "False", "bool")},
    returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]"));
nb::object store_search_body(nb::handle self, nb::handle vectors, int32_t k, nb::handle candidates, bool parallel) {
    nb::object boundaries = store(self).boundaries, matrix = store(self).matrix;
    // The query codes as encoded: copied only if they are not uint8 already.
    nb::object codes = global("encode_dataset")(vectors, boundaries, parallel)
                           .attr("astype")(numpy("uint8"), "copy"_a = false);
    nb::object result = global("_search")("vectors"_a = matrix, "queries"_a = codes, "k"_a = k,
                                          "bm25"_a = candidates, "parallel"_a = parallel);
    auto [ids, distances] = unpack_pair(result);
    return nb::make_tuple(astype(ids, "int64"), astype(distances, "float64"));
}

nb::object store_search(nb::handle self, const ArgsOf<kStoreSearchSig>& a) {
    const int32_t k = a.int32(ARG(k));
    const bool parallel = a.flag(ARG(parallel));
    return store_search_body(self, a[ARG(vectors)], k, a[ARG(candidates)], parallel);
}

// One float32 row of the store's width; a different width is refused rather than
// broadcast across the stored row.
nb::object single_row(nb::handle matrix, nb::handle vector) {
    nb::object rows = astype(numpy("atleast_2d")(vector), "float32");
    if (!matrix.is_none()) {
        const int64_t dim = extent(matrix, 1);
        if (ndim_of(rows) != 2 || extent(rows, 1) != dim) raise_dimension("vector", dim, shape_of(rows));
    }
    return rows;
}

constexpr auto kUpdateRowSig = signature("_update_row", {required("doc_id", "int"), required("vector", "npt.ArrayLike")}, returns("None"));
nb::object store_update_row(nb::handle self, const ArgsOf<kUpdateRowSig>& a) {
    const int32_t doc_id = a.int32(ARG(doc_id));
    nb::object matrix = store(self).matrix;
    nb::object rows = single_row(matrix, a[ARG(vector)]);
    nb::object codes = encode_with(rows, store(self).boundaries, false);
    matrix[nb::int_(doc_id)] = codes[nb::int_(0)];
    return nb::none();
}

constexpr auto kAppendRowsSig = signature("_append_rows", {required("embeddings", "npt.ArrayLike"), required("parallel", "bool")}, returns("None"));
nb::object store_append_rows(nb::handle self, const ArgsOf<kAppendRowsSig>& a) {
    nb::object matrix = store(self).matrix;
    nb::object codes = encode_with(a[ARG(embeddings)], store(self).boundaries, a.flag(ARG(parallel)));
    store(self).matrix = numpy("vstack")(nb::make_tuple(matrix, codes));
    return nb::none();
}

constexpr auto kDeleteRowsSig = signature("_delete_rows", {required("positions", "Sequence[int]")}, returns("None"));
nb::object store_delete_rows(nb::handle self, const ArgsOf<kDeleteRowsSig>& a) {
    // The matrix is held by this call: another thread may replace the store's own.
    nb::object matrix = store(self).matrix;
    nb::object mask = numpy("ones")(extent(matrix, 0), "dtype"_a = nb::handle(reinterpret_cast<PyObject*>(&PyBool_Type)));
    for (nb::handle item : snapshot_tuple(a[ARG(positions)])) mask[nb::int_(to_int32(item))] = false;
    store(self).matrix = matrix[mask];
    return nb::none();
}

constexpr auto kStoreSaveSig = signature("save", {required("directory", "str")}, returns("None"));
nb::object store_save(nb::handle self, const ArgsOf<kStoreSaveSig>& a) {
    nb::object given = a.exact(ARG(directory), &PyUnicode_Type);
    nb::object matrix = store(self).matrix, boundaries = store(self).boundaries;
    if (matrix.is_none() || boundaries.is_none()) raise(PyExc_RuntimeError, "Cannot save an unfitted index.");
    DirectorySave save(make_path(given));
    const nb::object& directory = save.path();
    save_array(path_join(directory, "matrix.npy"), matrix);
    save_array(path_join(directory, "boundaries.npy"), boundaries);
    write_index_type(directory, "vectorstore");
    save.commit({"matrix.npy", "boundaries.npy", "config.json"});
    return nb::none();
}

// A table the encoder can use: finite, each row's second edge not below its first (the
// code step). Equal edges are what fit makes of a constant dimension, whose codes are
// all 0; a descending step would turn every code of its dimension into 0 or 255.
bool table_is_usable(nb::handle boundaries, int64_t dim) {
    if (!truth(numpy("isfinite")(boundaries).attr("all")())) return false;
    nb::object rows = slice_rows(boundaries, 0, dim);
    nb::object first = rows[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)];
    nb::object second = rows[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 1)];
    return truth(numpy("all")(second.attr("__ge__")(first)));
}

constexpr int64_t kMostEdgesPerDimension = 65536;

// A saved store from `directory` (shown as `shown`). `check_matrix`, when given, sees
// matrix.npy's header before any data is read: the vector index holds it to the rows and
// width its coarse stage declares, so an oversized matrix is refused unread.
nb::object read_store(nb::handle cls, nb::handle shown, nb::handle directory,
                      const std::function<void(const ArrayFile&)>& check_matrix = {}) {
    nb::object loaded = StoreClass::new_without_init(cls);
    store(loaded).levels = 256;
    ArrayFile matrix_file(path_join(directory, "matrix.npy"), shown);
    ArrayFile boundary_file(path_join(directory, "boundaries.npy"), shown);
    const char* matrix_refusal = "matrix.npy must hold a two-dimensional uint8 array";
    const char* table_refusal =
        "boundaries.npy must hold a float64 table with one row per dimension and at least 2 columns";
    if (!matrix_file.has_dtype("uint8") || matrix_file.ndim() != 2) raise_corrupted(shown, matrix_refusal);
    if (check_matrix) check_matrix(matrix_file);
    if (!boundary_file.has_dtype("float64") || boundary_file.ndim() != 2 ||
        boundary_file.extent(0) < matrix_file.extent(1) || boundary_file.extent(1) < 2)
        raise_corrupted(shown, table_refusal);
    // The table's size follows from the matrix's width: fit makes 256 edges a dimension,
    // so 65536 on average is damage, refused before it is read.
    if (static_cast<__int128>(boundary_file.extent(0)) * boundary_file.extent(1) >
        static_cast<__int128>(std::max<int64_t>(matrix_file.extent(1), 1)) * kMostEdgesPerDimension)
        raise_corrupted(shown, "boundaries.npy holds more edges than bytes/matrix.npy has dimensions for");
    nb::object matrix = matrix_file.read();
    nb::object boundaries = boundary_file.read();
    // What the encoder and the kernels rely on is checked here, so a damaged directory is
    // refused instead of producing wrong codes or reading past a table (`np` is
    // rebindable, so the arrays read are checked again).
    if (!has_dtype(matrix, "uint8") || ndim_of(matrix) != 2) raise_corrupted(shown, matrix_refusal);
    const int64_t dim = extent(matrix, 1);
    if (!has_dtype(boundaries, "float64") || ndim_of(boundaries) != 2 || extent(boundaries, 0) < dim ||
        extent(boundaries, 1) < 2)
        raise_corrupted(shown, table_refusal);
    if (!table_is_usable(boundaries, dim))
        raise_corrupted(shown, "boundaries.npy must hold finite, non-descending edges");
    store(loaded).matrix = numpy("ascontiguousarray")(matrix);
    store(loaded).boundaries = numpy("ascontiguousarray")(boundaries);
    return loaded;
}

constexpr auto kStoreLoadSig = signature("load", {required("directory", "str")}, returns("Self"));
nb::object store_load(nb::handle cls, const ArgsOf<kStoreLoadSig>& a) {
    nb::object shown = a.exact(ARG(directory), &PyUnicode_Type);
    return read_store(cls, shown, make_path(shown));
}

nb::object store_matrix(nb::handle self) { return store(self).matrix; }
nb::object store_boundaries(nb::handle self) { return store(self).boundaries; }
nb::object store_is_trained(nb::handle self) { return py_bool(!store(self).matrix.is_none()); }

// ===========================================================================
// _NuvaroCore
// ===========================================================================

struct CoreState {
    // `training`: the float rows, in row order, of an index that still trains again as its
    // rows change (not settled, trained from its own rows), as kept batches
    // (pylayer/training_rows.hpp); None once settled, or when it was given its quantisation.
    NUVARO_OBJECT_FIELDS(coreindex, vectorstore, n_candidates, ids, d_scale, training)
    IndexLock lock;
    nuvaro::TrainingSchedule schedule;  // while `training` is held
    bool depth_automatic = false;  // made without a candidate depth
    bool given_training = false;   // fitted with `params`: never trains again
    // Has held nuvaro::kTrainingRows rows since it was fitted or emptied: its own training,
    // and an automatic depth, follow the rows no more.
    bool settled = false;
};
using CoreClass = NativeClass<CoreState>;

CoreState& core(nb::handle self) { return CoreClass::state(self); }

constexpr auto kCoreNewSig = signature("_NuvaroCore", {optional("n_candidates", "None", "int | None")});
nb::object core_new(nb::handle cls, const ArgsOf<kCoreNewSig>& a) {
    nb::object coarse = global("_CoreIndex")();
    nb::object rerank = nb::handle(reinterpret_cast<PyObject*>(StoreClass::type))(256);
    nb::object self = CoreClass::allocate(cls);
    CoreState& c = core(self);
    c.coreindex = coarse;
    c.vectorstore = rerank;
    c.n_candidates = a[ARG(n_candidates)];
    c.depth_automatic = c.n_candidates.is_none();
    c.ids = nb::list();
    return self;
}

// The rerank store's state, read natively: the index made the store itself, or loaded
// it and checked its class.
StoreState& store_of(nb::handle self) { return store(core(self).vectorstore); }

int64_t index_dim(nb::handle self) {
    nb::object medians = core(self).coreindex.attr("medians");
    return nb::len(medians);
}

void check_dim(nb::handle self, nb::handle vectors, const char* name) {
    const int64_t dim = index_dim(self);
    if (ndim_of(vectors) != 2 || extent(vectors, 1) != dim) raise_dimension(name, dim, shape_of(vectors));
}

// The automatic candidate depth for `n` rows, unless one is already set.
nb::object resolved_depth(nb::handle current, int64_t n) {
    if (!current.is_none()) return nb::borrow(current);
    const double rows = static_cast<double>(n);
    nb::object a = nb::int_(static_cast<int64_t>(std::ceil(rows / 1.83402489626556 * 0.8)));
    nb::object b = nb::int_(static_cast<int64_t>(std::ceil(std::sqrt(rows) * 60.0)));
    nb::object cap = global("MAX_DEFAULT_N_CANDIDATES");
    nb::object smallest = b < a ? b : a;
    if (cap < smallest) smallest = cap;
    return nb::int_(smallest);
}

// 2 x the sum of the code columns' variances (over a seeded sample of 100,000 rows for
// larger matrices), or None for an empty store.
nb::object distance_scale(nb::handle matrix) {
    if (matrix.is_none() || extent(matrix, 0) == 0) return nb::none();
    const int64_t n = extent(matrix, 0);
    nb::object contiguous = numpy("ascontiguousarray")(matrix);
    ArrayView<uint8_t, 2> codes = ArrayView<uint8_t, 2>::acquire(contiguous);
    constexpr int64_t kSample = 100000;
    std::vector<int64_t> rows;
    if (n > kSample) {
        // The same seeded draw every time, so the same codes always give the same scale.
        nb::object generator = numpy("random").attr("default_rng")(42);
        nb::object drawn = generator.attr("choice")(n, kSample, "replace"_a = false);
        nb::object as64 = numpy("ascontiguousarray")(drawn, numpy("int64"));
        ArrayView<int64_t, 1> drawn_rows = ArrayView<int64_t, 1>::acquire(as64);
        rows.assign(drawn_rows.data(), drawn_rows.data() + drawn_rows.shape(0));
    }
    double total;
    {
        GilRelease release;
        total = nuvaro::sum_of_column_variances(codes.data(), codes.shape(1), rows.empty() ? nullptr : rows.data(),
                                                rows.empty() ? n : static_cast<int64_t>(rows.size()));
    }
    const double d = 2.0 * total;
    return nb::float_(d > 0.0 ? d : 1.0);
}

bool is_trained(nb::handle self) { return truth(self.attr("is_trained")); }

// Everything a change can touch, taken before it starts and put back if it fails.
struct Checkpoint {
    nb::object coarse;  // the coarse stage's own checkpoint
    nb::object matrix, boundaries;
    nb::object ids;
    size_t id_count = 0;
    nb::object n_candidates, d_scale;
    nb::object training;
    size_t training_parts = 0;
    nuvaro::TrainingSchedule schedule;
    bool given_training = false, settled = false;
};

Checkpoint take_checkpoint(nb::handle self) {
    CoreState& c = core(self);
    Checkpoint cp;
    cp.coarse = c.coreindex.attr("_checkpoint")();
    cp.matrix = store_of(self).matrix;
    cp.boundaries = store_of(self).boundaries;
    cp.ids = c.ids;
    cp.id_count = nb::len(c.ids);
    cp.n_candidates = c.n_candidates;
    cp.d_scale = c.d_scale;
    cp.training = c.training;
    cp.training_parts = c.training.is_none() ? 0 : nb::len(c.training);
    cp.schedule = c.schedule;
    cp.given_training = c.given_training;
    cp.settled = c.settled;
    return cp;
}

// Puts everything back after a failed change; the change's own error is what the caller
// sees, so a failure here (memory running out twice) is not reported over it.
void roll_back(nb::handle self, const Checkpoint& cp) noexcept {
    ignoring_errors([&] {
        CoreState& c = core(self);
        c.coreindex.attr("_rollback")(cp.coarse);
        store_of(self).matrix = cp.matrix;
        store_of(self).boundaries = cp.boundaries;
        c.ids = cp.ids;
        if (nb::len(cp.ids) > cp.id_count) nb::del(cp.ids[nb::slice(nb::int_(cp.id_count), nb::none(), nb::none())]);
        c.n_candidates = cp.n_candidates;
        c.d_scale = cp.d_scale;
        c.training = cp.training;
        // An add appends its batch to the list in place: the batch comes off again.
        if (!cp.training.is_none() && nb::len(cp.training) > cp.training_parts)
            nb::del(cp.training[nb::slice(nb::int_(cp.training_parts), nb::none(), nb::none())]);
        c.schedule = cp.schedule;
        c.given_training = cp.given_training;
        c.settled = cp.settled;
    });
}

// Runs `change` (the caller holds the index exclusively); if it fails, the index is
// rolled back to the checkpoint taken before it began.
template <typename Change>
void roll_back_on_failure(nb::handle self, Change&& change) {
    Checkpoint cp = take_checkpoint(self);
    try {
        change();
    } catch (...) {
        roll_back(self, cp);
        throw;
    }
}

// `roll_back_on_failure` holding the index exclusively.
template <typename Change>
void change_all_or_nothing(nb::handle self, Change&& change) {
    auto guard = core(self).lock.exclusive();
    roll_back_on_failure(self, std::forward<Change>(change));
}

// Checks what both stages will require of a training call, so that bad input fails
// before either stage has changed.
void check_training_input(nb::handle embeddings, nb::handle fit_values, nb::handle boundaries) {
    ArrayView<float, 2> rows = ArrayView<float, 2>::acquire(embeddings);
    // The quantisation tables are built from the rows' extremes: no rows, no tables.
    if (rows.shape(0) == 0) raise(PyExc_ValueError, "fit needs at least one vector");
    require_rerank_width(rows.shape(1));
    global("_require_finite")(embeddings, "vectors");
    if (!fit_values.is_valid()) return;
    const int64_t dim = rows.shape(1);
    nb::object medians = numpy("asarray")(fit_values);
    if (ndim_of(medians) != 1 || extent(medians, 0) != dim)
        raise(PyExc_ValueError, "params.fit_values must be one-dimensional with {} values (one per dimension)",
              static_cast<long long>(dim));
    global("_require_finite")(medians, "params.fit_values");
    ArrayView<double, 2> table = ArrayView<double, 2>::acquire(boundaries);
    if (table.shape(0) < dim || table.shape(1) < 2)
        raise(PyExc_ValueError, "params.boundaries must have at least {} rows and 2 columns, got shape ({}, {})",
              static_cast<long long>(dim), static_cast<long long>(table.shape(0)),
              static_cast<long long>(table.shape(1)));
}

// After a training on `embeddings` (`rows` of them): an index trained from its own rows
// keeps them while they are too few to stand for the data.
void keep_training_rows(CoreState& c, nb::handle embeddings, int64_t rows) {
    c.settled = nuvaro::trained_for_good(rows);
    if (c.given_training || c.settled) {
        c.training = nb::none();
        c.schedule.forget();
        return;
    }
    c.training = kept_copy(embeddings);
    c.schedule.trained(rows);
}

// Whether an automatic depth follows the rows in a change that starts now. Given
// parameters fix the quantisation, not the depth.
bool depth_follows(const CoreState& c) { return c.depth_automatic && !c.settled; }

// After both stages took the rows: the depth and the distance scale for the new rows.
// `follows`: the automatic depth is resolved again for them (`depth_follows` before the
// change).
void refresh_depth_and_scale(nb::handle self, bool follows = false) {
    CoreState& c = core(self);
    nb::object matrix = store_of(self).matrix;
    if (follows) c.n_candidates = nb::none();
    nb::object depth = resolved_depth(c.n_candidates, extent(matrix, 0));
    nb::object scale = distance_scale(matrix);
    c.n_candidates = depth;
    c.d_scale = scale;
}

// Both stages trained again on `rows`, every row the index holds, in order.
void train_both_stages(nb::handle self, nb::handle rows, bool parallel) {
    CoreState& c = core(self);
    c.coreindex.attr("fit")(rows, parallel);
    check_interrupt();
    c.vectorstore.attr("fit")(rows, parallel);
}

// After an update or a delete of `edited` rows, rows that are kept already edited: both
// stages train again when the schedule says so, and the depth and scale follow.
void retrain_after_edit(nb::handle self, int64_t edited) {
    CoreState& c = core(self);
    if (c.training.is_none() || edited == 0) return;
    const bool follows = depth_follows(c);
    c.schedule.record(edited);
    const int64_t held = extent(store_of(self).matrix, 0);
    if (train_when_due(c.training, c.schedule, held, [&](nb::handle rows) { train_both_stages(self, rows, false); }))
        refresh_depth_and_scale(self, follows);
}

// `caller_holds_lock`: a change that fits (the first `add`) already holds the index.
nb::object fit_body(nb::handle self, nb::handle embeddings, bool parallel, nb::handle params,
                    bool caller_holds_lock = false) {
    nb::object fit_values, boundaries;
    if (!params.is_none()) {
        fit_values = params.attr("fit_values");
        boundaries = params.attr("boundaries");
    }
    check_training_input(embeddings, fit_values, boundaries);
    const int64_t rows = nb::len(embeddings);
    const bool follows = depth_follows(core(self));
    auto change = [&] {
        CoreState& c = core(self);
        if (params.is_none()) {
            c.coreindex.attr("fit")(embeddings, parallel);
            check_interrupt();
            c.vectorstore.attr("fit")(embeddings, parallel);
        } else {
            c.coreindex.attr("_train_from_params")(embeddings, fit_values, parallel);
            check_interrupt();
            c.vectorstore.attr("_train_mapped")(embeddings, boundaries, parallel);
        }
        check_interrupt();
        c.given_training = !params.is_none();
        keep_training_rows(c, embeddings, rows);
        refresh_depth_and_scale(self, follows);
        // Ids survive a refit only when they still describe one row each.
        if (static_cast<int64_t>(nb::len(c.ids)) != rows) c.ids = default_ids(rows);
    };
    if (caller_holds_lock)
        roll_back_on_failure(self, change);
    else
        change_all_or_nothing(self, change);
    return nb::none();
}

constexpr auto kFitSig =
    signature("fit",
              {required("embeddings", "npt.ArrayLike"), optional("parallel", "False", "bool"),
               optional("params", "None", "_Parameters | None")},
              returns("None"));
nb::object core_fit(nb::handle self, const ArgsOf<kFitSig>& a) {
    return fit_body(self, a[ARG(embeddings)], a.flag(ARG(parallel)), a[ARG(params)]);
}

// Calls the object's `fit`: a Python subclass's override runs with every argument by
// position; otherwise the native body.
void dispatch_fit(nb::handle self, nb::handle batch, bool parallel) {
    nb::object override_ = find_override<kFitSig, core_fit>(self, CoreClass::type);
    if (override_.is_valid()) {
        auto own = core(self).lock.own_call();
        override_(batch, parallel, nb::none());
    } else {
        fit_body(self, batch, parallel, nb::none(), true);
    }
}

void append_rows(nb::handle self, nb::handle batch, bool parallel) {
    CoreState& c = core(self);
    c.coreindex.attr("append")(batch, parallel);
    check_interrupt();
    c.vectorstore.attr("_append_rows")(batch, parallel);
}

// An add to an index that still trains again: the batch joins the rows it keeps, and
// both stages train again on all of them when the schedule says so; otherwise the batch
// is appended with the current training.
void grow_training(nb::handle self, nb::handle batch, bool parallel) {
    CoreState& c = core(self);
    const int64_t added = extent(batch, 0);
    const int64_t held = extent(store_of(self).matrix, 0) + added;
    // Copied, as the batch may be the caller's own array; a rollback puts back the list
    // before it.
    nb::object kept = c.training;
    c.training = kept_with(kept, batch);
    c.schedule.record(added);
    auto train = [&](nb::handle rows) {
        // The list a rollback puts back holds its rows as a view of the join, so that
        // batches joined for this training are let go, not held twice meanwhile.
        kept.attr("clear")();
        kept.attr("append")(slice_rows(rows, 0, held - added));
        train_both_stages(self, rows, parallel);
    };
    if (!train_when_due(c.training, c.schedule, held, train)) append_rows(self, batch, parallel);
}

constexpr auto kAddSig = signature("add",
                                    {required("ids", "list[str]"), required("vectors", "npt.ArrayLike"),
                                     optional("parallel", "False", "bool")},
                                    returns("None"));
nb::object core_add(nb::handle self, const ArgsOf<kAddSig>& a) {
    const bool parallel = a.flag(ARG(parallel));
    nb::object given_ids = a.exact(ARG(ids), &PyList_Type);
    nb::object vectors = a[ARG(vectors)];
    nb::object batch = numpy("ascontiguousarray")(numpy("atleast_2d")(vectors), "dtype"_a = numpy("float32"));
    if (ndim_of(batch) != 2)
        raise(PyExc_ValueError, "vectors must be 1D or 2D, got shape {}", numpy("shape")(vectors));
    const int64_t n_rows = extent(batch, 0);
    require_same_length("ids", nb::len(given_ids), "vectors", n_rows);
    // A snapshot: the caller's list may be the index's own, or change under a callback.
    nb::tuple ids = snapshot_tuple(given_ids);
    require_saveable_ids(ids);
    require_rerank_width(extent(batch, 1));
    global("_require_finite")(batch, "vectors");
    if (is_trained(self)) {
        check_dim(self, batch, "vectors");
        change_all_or_nothing(self, [&] {
            CoreState& c = core(self);
            const int64_t old_rows = extent(store_of(self).matrix, 0);
            const bool follows = depth_follows(c);
            if (!c.training.is_none())
                grow_training(self, batch, parallel);
            else
                append_rows(self, batch, parallel);
            if (nuvaro::trained_for_good(old_rows + n_rows)) c.settled = true;
            refresh_depth_and_scale(self, follows);
            // Rows that were named by position keep those names beside the new ids.
            if (nb::len(c.ids) == 0 && old_rows > 0) c.ids.attr("extend")(default_ids(old_rows));
            // The index's own list grows in place, like the list's `extend`.
            c.ids.attr("extend")(ids);
        });
        return nb::none();
    }
    auto guard = core(self).lock.exclusive();
    nb::object previous = core(self).ids;
    core(self).ids = nb::list();
    try {
        dispatch_fit(self, batch, parallel);
        core(self).ids = nb::list(ids);
    } catch (...) {
        core(self).ids = previous;
        throw;
    }
    return nb::none();
}

// ---------------------------------------------------------------- search

// Candidates once normalised, with their form and width read once: every later step of
// a search (depth, chunking, the coarse stage's method) reads them here instead of
// asking the array again.
struct CandidateRows {
    nb::object rows = nb::none();  // None: no candidates, every row
    int64_t ndim = 0;              // 1: one set for every query; otherwise a row of positions per query
    int64_t width = 0;             // a set's length, a matrix's columns
    // The caller's own contiguous int64 array, not yet checked: its ends lie in the index
    // and it has room to be strictly ascending, so it is the set itself (of `width`
    // entries) unless the coarse stage's one pass over it finds otherwise.
    bool unchecked = false;

    bool given() const { return !rows.is_none(); }
    bool is_set() const { return ndim == 1; }
};

// The ascending, duplicate-free positions in [0, n) of a one-dimensional int64 array.
// One pass tells whether the array already is that set (what a candidate store hands
// out): then it goes on as it is, or as the slice between its negatives and its
// positions past n, never copied or written. Only a set that needs it is sorted, into
// a new array.
CandidateRows candidate_set(nb::object as64, int64_t n) {
    std::optional<ArrayView<int64_t, 1>> view = ArrayView<int64_t, 1>::acquire_matching(as64);
    if (!view) {
        as64 = numpy("ascontiguousarray")(as64, "dtype"_a = numpy("int64"));
        view = ArrayView<int64_t, 1>::acquire(as64);
    }
    const int64_t count = view->shape(0);
    const bool release = count >= nuvaro::kCandidatePassReleaseAt;
    nuvaro::CandidateScan scan;
    {
        std::optional<GilRelease> unlocked;
        if (release) unlocked.emplace();
        scan = nuvaro::scan_candidates(view->data(), count, n, view->stride(0));
    }
    if (scan.is_index_set(count)) return {as64, 1, count};
    if (scan.strictly_ascending)
        return {slice_rows(as64, scan.first_in_range, scan.first_in_range + scan.in_range), 1, scan.in_range};
    nb::object sorted = new_array("empty", {scan.in_range}, "int64");
    // The module's `np` can be rebound: the buffer's own shape is checked before writing.
    ArrayView<int64_t, 1> room = ArrayView<int64_t, 1>::acquire_writable(sorted);
    if (room.shape(0) != scan.in_range) raise(PyExc_ValueError, "candidate buffer changed shape in allocation");
    int64_t* out = room.mutable_data();
    int64_t written = 0;
    {
        std::optional<GilRelease> unlocked;
        if (release) unlocked.emplace();
        written = nuvaro::sorted_positions_in_range(view->data(), count, n, out, scan.in_range, view->stride(0));
    }
    if (written == scan.in_range) return {sorted, 1, written};
    return {slice_rows(sorted, 0, written), 1, written};
}

CandidateRows normalize_candidates(nb::handle candidates, int64_t n) {
    // A prepared set goes on as it is, to the coarse stage that reads it unchecked; only
    // its rows inside the index count, found by two bisections.
    if (PreparedCandidatesState* set = prepared_candidates(candidates)) {
        const auto [first, last] = set->in_range(n);
        return {nb::borrow(candidates), 1, last - first};
    }
    nb::object array = read_candidates(candidates, CandidateShape::set_or_rows);
    const int64_t ndim = ndim_of(array);
    if (ndim == 1) {
        nb::object as64 = array.attr("astype")(numpy("int64"), "copy"_a = false);
        // What a candidate store hands out goes on unread: the coarse stage checks it in
        // the pass that makes what its scan reads. The ends are read once, only to choose.
        if (std::optional<ArrayView<int64_t, 1>> view = ArrayView<int64_t, 1>::acquire_matching(as64);
            view && view->stride(0) == 1 && view->shape(0) > 0) {
            const int64_t count = view->shape(0), first = view->data()[0], last = view->data()[count - 1];
            if (first >= 0 && first <= last && last < n && count <= last - first + 1) {
                CandidateRows given{as64, 1, count};
                given.unchecked = true;
                return given;
            }
        }
        return candidate_set(as64, n);
    }
    // A caller's integer matrix goes on unchanged; rows read from lists (or from
    // whole-number floats) as int32, a negative position or one past int32's range (past
    // the index's) as -1.
    nb::object rows = array;
    if (!array.is(candidates)) {
        nb::object past = numpy("logical_or")(numpy("less")(array, nb::int_(0)),
                                              numpy("greater")(array, nb::int_(std::numeric_limits<int32_t>::max())));
        rows = numpy("where")(past, nb::int_(-1), array).attr("astype")(numpy("int32"));
    }
    // Read from the array handed on, which the coarse stage reads too.
    const int64_t rows_ndim = ndim_of(rows);
    return {rows, rows_ndim, extent(rows, rows_ndim == 1 ? 0 : 1)};
}

// The coarse stage's class as kernels.core made it, taken once at import: only an
// instance of exactly this class (whose methods no subclass replaced) is handed an
// unchecked array. Held for the life of the process, as the module that made it is.
PyTypeObject* core_index_class = nullptr;

// The set an unchecked array stands for, made by the full normalisation: for a caller
// that reads the candidates itself (an override, another coarse stage) or when the
// array proved not to be a set.
CandidateRows settled(const CandidateRows& candidates, int64_t n) {
    if (!candidates.unchecked) return candidates;
    return candidate_set(candidates.rows, n);
}

std::pair<int32_t, int32_t> resolve_k_h(nb::handle self, int32_t k, const CandidateRows& candidates,
                                        nb::handle n_candidates, int64_t n) {
    const int32_t base = to_int32(n_candidates.is_none() ? core(self).n_candidates : nb::borrow(n_candidates));
    int64_t h = std::max<int64_t>(base, k);
    h = std::min<int64_t>(h, candidates.given() ? candidates.width : n);
    return {static_cast<int32_t>(h), static_cast<int32_t>(std::min<int64_t>(k, h))};
}

// Stage two over the rows stage one proposed.
nb::object rerank_chunk(nb::handle self, nb::handle q, int32_t k, int32_t h, nb::handle proposed, bool parallel) {
    auto [rows, unused] = unpack_pair(proposed);
    // The rerank store's own search runs here directly unless a subclass replaced it.
    nb::object rerank = core(self).vectorstore;
    nb::object override_ = find_override<kStoreSearchSig, store_search>(rerank, StoreClass::type);
    if (!override_.is_valid()) return store_search_body(rerank, q, std::min(k, h), rows, parallel);
    nb::object result = override_(q, std::min(k, h), "candidates"_a = rows, "parallel"_a = parallel);
    require_builtin_result(result, &PyTuple_Type);
    return result;
}

nb::object search_raw_chunk(nb::handle self, nb::handle q, int32_t k, int32_t h, const CandidateRows& candidates,
                            bool parallel) {
    nb::object coarse = core(self).coreindex;
    nb::object proposed;
    if (!candidates.given())
        proposed = coarse.attr("search_full")(q, h, parallel, "want_distances"_a = false);
    else if (candidates.is_set())
        proposed = coarse.attr("search_subset")(q, h, candidates.rows, parallel, "want_distances"_a = false);
    else
        proposed = coarse.attr("search")(q, h, candidates.rows, parallel, "want_distances"_a = false);
    return rerank_chunk(self, q, k, h, proposed, parallel);
}

// The queries as a new C-ordered float32 matrix, cast as astype casts. A batch's copy is
// megabytes, made in whichever thread searches: made as a result array, its pages leave
// with the batch instead of staying in that thread's arena. Zeroed first, so that
// nothing of an earlier buffer can be read whatever `np.copyto` does.
nb::object query_matrix(nb::handle query) {
    nb::object matrix = numpy("atleast_2d")(query);
    if (ndim_of(matrix) != 2) return c_contiguous_copy(matrix, "float32");
    const auto copy = ResultArray<float>::zeros({extent(matrix, 0), extent(matrix, 1)});
    numpy("copyto")(copy.array(), matrix, "casting"_a = "unsafe");
    return copy.array();
}

nb::object fitted_matrix(nb::handle self) {
    nb::object matrix = store_of(self).matrix;
    if (matrix.is_none()) raise(PyExc_RuntimeError, "Cannot search an unfitted index.");
    return matrix;
}

// search_raw past its checks of the query: `q` is the float32 query matrix, `candidates`
// normalised for an index of `n` rows.
nb::object search_raw_body(nb::handle self, nb::handle q, int32_t k, CandidateRows candidates, nb::handle n_candidates,
                           bool parallel, int64_t n) {
    if (candidates.unchecked) {
        // The coarse stage's own class checks the array in the pass its scan needs; when it
        // is not a set after all, it is normalised and searched as any other.
        nb::object coarse = core(self).coreindex;
        if (Py_TYPE(coarse.ptr()) == core_index_class) {
            const int32_t h = resolve_k_h(self, k, candidates, n_candidates, n).first;
            nb::object proposed = coarse.attr("_search_subset_if_set")(q, h, candidates.rows, parallel);
            if (!proposed.is_none()) return rerank_chunk(self, q, k, h, proposed, parallel);
        }
        candidates = settled(candidates, n);
    }
    // No position at all (an empty set, or rows of no columns): every row is empty.
    if (candidates.given() && candidates.width == 0) {
        const int64_t nq = extent(q, 0);
        const int64_t m = std::max<int64_t>(1, std::min<int64_t>(k, n));
        return nb::make_tuple(full_array({nq, m}, nb::int_(-1), "int64"),
                              full_array({nq, m}, nb::float_(2147483647.0), "float64"));
    }
    // A set of n distinct positions below n is every row: the full scan gives the same
    // rows, (distance, row) ordered, without reading the set.
    if (candidates.is_set() && candidates.width == n) candidates = CandidateRows{};
    const int32_t h = resolve_k_h(self, k, candidates, n_candidates, n).first;
    return search_raw_chunk(self, q, k, h, candidates, parallel);
}

// An index whose rows were all deleted asks the kernels for no hits, which they refuse
// with "k must be positive"; said before they run, with the reason a positive k gets it.
void refuse_search_of_no_rows(int64_t n, int32_t k) {
    if (n == 0 && k >= 1)
        raise(PyExc_ValueError,
              "k must be positive: the index holds no rows (every document was deleted), and a search "
              "returns at most as many hits as it holds rows");
}

constexpr auto kSearchRawSig =
    signature("search_raw",
              {required("vectors", "npt.ArrayLike"), required("k", "int"),
               optional("candidates", "None", "npt.ArrayLike | None"), optional("parallel", "False", "bool"),
               optional("n_candidates", "None", "int | None")},
              returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]"));
nb::object core_search_raw(nb::handle self, const ArgsOf<kSearchRawSig>& a) {
    const int32_t k = a.int32(ARG(k));
    const bool parallel = a.flag(ARG(parallel));
    auto guard = core(self).lock.shared();
    nb::object q = query_matrix(a[ARG(vectors)]);
    const int64_t n = extent(fitted_matrix(self), 0);
    check_dim(self, q, "query vectors");
    CandidateRows candidates;
    if (!a[ARG(candidates)].is_none()) candidates = normalize_candidates(a[ARG(candidates)], n);
    if (!(candidates.given() && candidates.width == 0)) refuse_search_of_no_rows(n, k);
    return search_raw_body(self, q, k, candidates, a[ARG(n_candidates)], parallel, n);
}

// The public search_raw, which a subclass may override; what it returns is checked
// before anything reads it. Unless it is overridden, the native body runs directly on
// the query matrix and the candidates `search` already made, which are what the public
// method would make of them again.
std::pair<nb::object, nb::object> call_search_raw(nb::handle self, nb::handle q, int32_t k,
                                                  const CandidateRows& candidates, bool parallel, int64_t n) {
    nb::object override_ = find_override<kSearchRawSig, core_search_raw>(self, CoreClass::type);
    nb::object result;
    if (override_.is_valid()) {
        result = override_(q, k, "candidates"_a = settled(candidates, n).rows, "parallel"_a = parallel);
    } else {
        check_dim(self, q, "query vectors");
        result = search_raw_body(self, q, k, candidates, nb::none(), parallel, n);
    }
    return returned_pair(result, "search_raw");
}

// One vector gives one hit list, a matrix (or a list of vectors) one list per row, but
// a matrix of one row gives one hit list, as one vector does: no type tells the rows.
constexpr Overload kVectorQueryOverloads[] = {
    {{{{"query", "np.ndarray[tuple[int, int], np.dtype[Any]] | Sequence[Sequence[float]]"}}},
     "list[SearchResult] | list[list[SearchResult]]"},
    {{{{"query", "np.ndarray[tuple[int], np.dtype[Any]] | Sequence[float]"}}}, "list[SearchResult]"},
};

constexpr auto kSearchSig =
    signature("search",
              {required("query", "npt.ArrayLike"), required("k", "int"), optional("parallel", "False", "bool"),
               optional("batch_size", "None", "int | None"), optional("candidates", "None", "npt.ArrayLike | None")},
              returns("list[SearchResult] | list[list[SearchResult]]"), kVectorQueryOverloads);
nb::object core_search(nb::handle self, const ArgsOf<kSearchSig>& a) {
    const int32_t k = a.int32(ARG(k));
    const bool parallel = a.flag(ARG(parallel));
    auto guard = core(self).lock.shared();
    nb::object q = query_matrix(a[ARG(query)]);
    const int64_t nq = extent(q, 0);
    const bool single = nq == 1;
    const int64_t n = extent(fitted_matrix(self), 0);
    const int32_t k_eff = static_cast<int32_t>(std::min<int64_t>(k, n));
    CandidateRows candidates;
    if (!a[ARG(candidates)].is_none()) {
        candidates = normalize_candidates(a[ARG(candidates)], n);
        if (candidates.width == 0) return empty_hits(single, nq);
    }
    refuse_search_of_no_rows(n, k);
    const int64_t dim = extent(q, 1);
    auto [h, w] = resolve_k_h(self, k_eff, candidates, nb::none(), n);
    nb::object threads = global("resolve_num_threads")(parallel, nq);
    int64_t chunk = chunk_width(nq, 8LL * h + 48LL * w + 16LL * dim, a[ARG(batch_size)], threads);
    if (chunk < nq && candidates.unchecked) {
        // Every chunk must resolve the same width: the set is made once, before the first.
        candidates = settled(candidates, n);
        std::tie(h, w) = resolve_k_h(self, k_eff, candidates, nb::none(), n);
        chunk = chunk_width(nq, 8LL * h + 48LL * w + 16LL * dim, a[ARG(batch_size)], threads);
    }
    nb::object ids, distances;
    if (chunk >= nq) {
        std::tie(ids, distances) = call_search_raw(self, q, k_eff, candidates, parallel, n);
    } else {
        ids = new_array("empty", {nq, w}, "int64");
        distances = new_array("empty", {nq, w}, "float64");
        const bool per_query_rows = candidates.given() && candidates.ndim == 2;
        for_each_chunk(nq, chunk, [&](int64_t start, int64_t stop) {
            CandidateRows part = candidates;
            if (per_query_rows) part.rows = slice_rows(candidates.rows, start, stop);
            auto [part_ids, part_distances] =
                call_search_raw(self, slice_rows(q, start, stop), k_eff, part, parallel, n);
            put_rows(ids, start, stop, part_ids, "search_raw positions");
            put_rows(distances, start, stop, part_distances, "search_raw distances");
        });
    }
    // One vectorised exponential over the whole matrix, then one list conversion.
    nb::object scale = core(self).d_scale;
    const double d_scale = scale.is_none() ? 1.0 : to_double(scale);
    nb::object scaled = numpy("asarray")(distances, "dtype"_a = numpy("float64")).attr("__truediv__")(-d_scale);
    nb::object scores = numpy("exp")(scaled, "out"_a = scaled);
    return build_hits(core(self).ids, ids, scores, nq, single);
}

// ---------------------------------------------------------------- update and delete

constexpr auto kUpdateSig = signature("update", {required("ids", "list[str]"), required("vectors", "npt.ArrayLike")}, returns("None"));
nb::object core_update(nb::handle self, const ArgsOf<kUpdateSig>& a) {
    nb::object ids = a.exact(ARG(ids), &PyList_Type);
    nb::object vectors = a[ARG(vectors)];
    // Held from before the positions are resolved: a change in between would move them.
    auto guard = core(self).lock.exclusive();
    int64_t dim = -1;
    if (is_trained(self)) {
        check_dim(self, numpy("atleast_2d")(vectors), "vectors");
        dim = index_dim(self);
    }
    nb::dict positions = position_map(core(self).ids);
    // One vector given as a flat array is one row, never a row per component; an empty
    // one is no row (nothing to walk).
    nb::tuple given_rows = snapshot_tuple(vectors);
    if (to_index64(numpy("ndim")(vectors)) == 1)
        given_rows = given_rows.size() == 0 ? nb::tuple() : nb::make_tuple(vectors);
    // Every pair is checked before the first write, so a failure changes nothing.
    std::vector<std::pair<int32_t, nb::object>> pending;
    nb::tuple given_ids = snapshot_tuple(ids);
    require_same_length("ids", given_ids.size(), "vectors", given_rows.size());
    for (size_t j = 0; j < given_ids.size(); ++j) {
        nb::handle id = given_ids[j];
        nb::object vector = given_rows[j];
        nb::object position = dict_lookup(positions, id);
        if (!position.is_valid()) raise_with_argument(PyExc_KeyError, id);
        nb::object as_row = query_matrix(vector);
        if (ndim_of(as_row) != 2 || extent(as_row, 0) != 1 || (dim >= 0 && extent(as_row, 1) != dim))
            raise_dimension("vectors", dim >= 0 ? dim : extent(as_row, 1), shape_of(as_row));
        global("_require_finite")(as_row, "vectors");
        pending.emplace_back(to_int32(position), vector);
    }
    roll_back_on_failure(self, [&] {
        CoreState& c = core(self);
        // The rerank store writes its rows in place: keep them so a failure can put them
        // back (the checkpoint holds the same matrix object).
        nb::object matrix = store_of(self).matrix;
        std::vector<std::pair<nb::object, nb::object>> old_rows;
        try {
            for (auto& [position, vector] : pending) {
                c.coreindex.attr("update_vector")(position, vector);
                if (!matrix.is_none()) old_rows.emplace_back(nb::int_(position), matrix[nb::int_(position)].attr("copy")());
                c.vectorstore.attr("_update_row")(position, vector);
            }
            // The rows it will train on again follow the updates (a copy: a failure puts
            // the old rows back with the checkpoint), and count as changed.
            if (!c.training.is_none()) {
                nb::object rows = joined_rows(c.training).attr("copy")();
                for (auto& [position, vector] : pending)
                    rows[nb::int_(position)] = numpy("asarray")(vector, "dtype"_a = numpy("float32")).attr("reshape")(-1);
                c.training = kept_batch(rows);
                retrain_after_edit(self, static_cast<int64_t>(pending.size()));
            }
        } catch (...) {
            ignoring_errors([&] {
                for (auto it = old_rows.rbegin(); it != old_rows.rend(); ++it) matrix[it->first] = it->second;
            });
            throw;
        }
    });
    return nb::none();
}

constexpr auto kDeleteSig = signature("delete", {required("ids", "list[str]")}, returns("None"));
nb::object core_delete(nb::handle self, const ArgsOf<kDeleteSig>& a) {
    nb::object given = a.exact(ARG(ids), &PyList_Type);
    auto guard = core(self).lock.exclusive();
    nb::object held = core(self).ids;
    nb::object missing = missing_id_set(given, held);
    if (nb::len(missing) > 0) raise_ids_not_in_index(missing);
    nb::set doomed = set_of(snapshot_tuple(given));
    nb::list positions, kept;
    nb::tuple names = snapshot_tuple(held);
    for (size_t p = 0; p < names.size(); ++p) {
        if (doomed.contains(names[p]))
            positions.append(nb::int_(p));
        else
            kept.append(names[p]);
    }
    roll_back_on_failure(self, [&] {
        CoreState& c = core(self);
        c.coreindex.attr("delete_rows")(positions);
        c.vectorstore.attr("_delete_rows")(positions);
        nb::object matrix = store_of(self).matrix;
        if (!matrix.is_none() && extent(matrix, 0) == 0) {
            // Emptied, it starts again: it trains on what it holds next, not on the rows
            // it lost (a given quantisation stays), and an automatic depth follows them.
            c.settled = false;
            c.schedule.forget();
            if (!c.given_training) c.training = kept_batch(new_array("empty", {0, extent(matrix, 1)}, "float32"));
        } else if (!c.training.is_none() && nb::len(positions) > 0) {
            c.training = kept_batch(numpy("delete")(joined_rows(c.training), positions, "axis"_a = 0));
            retrain_after_edit(self, static_cast<int64_t>(nb::len(positions)));
        }
        // The ids change only once both stages have dropped the rows.
        c.ids = kept;
    });
    return nb::none();
}

// ---------------------------------------------------------------- save and load

constexpr char kMetaFile[] = "index_meta.json";
constexpr char kAutomaticDepthKey[] = "automatic_depth";
constexpr char kGivenParamsKey[] = "given_params";
// The file whose rows a saved id list must name.
constexpr char kRowsFile[] = "bytes/matrix.npy";

constexpr auto kSaveSig = signature("save", {required("directory", "str"), optional("base_dir", "None", "str | None")},
                                     returns("None"));
nb::object core_save(nb::handle self, const ArgsOf<kSaveSig>& a) {
    nb::object given = a.exact(ARG(directory), &PyUnicode_Type);
    nb::object target = global("resolve_directory")(given, a[ARG(base_dir)]);
    if (!is_trained(self)) raise(PyExc_RuntimeError, "Cannot save an unfitted NuvaroEngine \xe2\x80\x94 call fit() first.");
    auto guard = core(self).lock.shared();
    CoreState& c = core(self);
    // Every text is built before anything is written, so a value that cannot be encoded
    // fails the save before the directory changes; the ids written are a snapshot,
    // checked as the load will check them.
    nb::tuple ids = snapshot_tuple(c.ids);
    nb::object matrix = store_of(self).matrix;
    require_ids_name_documents(given, ids.size(), matrix.is_none() ? 0 : extent(matrix, 0), "ids.json", kRowsFile);
    nb::object ids_text = ids_json(ids);
    nb::object training = c.training;
    nb::dict meta;
    meta["n_candidates"] = c.n_candidates;
    meta["d_scale"] = c.d_scale;
    // What the index will do as its rows change, so that a loaded index grows as this one
    // would: written only where it differs from an index trained for good (every earlier
    // save), so such an index saves as before.
    if (depth_follows(c)) meta[kAutomaticDepthKey] = true;
    if (c.given_training) meta[kGivenParamsKey] = true;
    if (!training.is_none()) write_schedule(meta, c.schedule);
    json_text(meta);
    DirectorySave save(target);
    const nb::object& directory = save.path();
    c.coreindex.attr("save")(nb::str(path_join(directory, "coreindex")));
    c.vectorstore.attr("save")(nb::str(path_join(directory, "bytes")));
    write_config(path_join(directory, "index_meta.json"), meta);
    write_index_type(directory, "nuvaro");
    write_ids(directory, ids_text);
    // Only an index that still trains again has its float rows saved.
    nb::object training_path = path_join(directory, kTrainingFile);
    if (training.is_none())
        training_path.attr("unlink")("missing_ok"_a = true);
    else
        save_array(training_path, numpy("concatenate")(nb::list(training)));
    save.commit({"coreindex", "bytes", "index_meta.json", "config.json", "ids.json", "ids.pkl", kTrainingFile});
    return nb::none();
}

// The candidate depth of index_meta.json: null, or a whole number in [1, 2**31 - 1].
nb::object checked_depth(nb::handle value, nb::handle shown) {
    if (value.is_none()) return nb::none();
    const char* refusal = "the candidate depth in index_meta.json must be a positive whole number or null";
    if (nb::isinstance<nb::bool_>(value) || !(nb::isinstance<nb::int_>(value) || nb::isinstance<nb::float_>(value)))
        raise_corrupted(shown, refusal);
    const double depth = to_double(value);
    if (!(depth >= 1.0) || depth > 2147483647.0 || depth != std::floor(depth)) raise_corrupted(shown, refusal);
    return nb::borrow(value);
}

// Below this no index computes its scale (2 x a variance of codes over at most 100,000
// rows is at least about 2e-5); a smaller one turns every score into 0.0.
constexpr double kSmallestDistanceScale = 1e-6;

nb::object checked_scale(nb::handle value, nb::handle shown) {
    if (value.is_none()) return nb::none();
    double scale;
    try {
        scale = to_double(value);
    } catch (nb::python_error&) {
        raise_corrupted(shown, "d_scale in index_meta.json must be a number or null");
    }
    if (!(scale >= kSmallestDistanceScale) || std::isinf(scale))
        raise_corrupted(shown, "d_scale in index_meta.json must be a positive number");
    return nb::float_(scale);
}

// What the index will do as its rows change, as saved: its kept rows (training.npy, one
// per row of the codes and as wide), their schedule, whether its automatic depth follows
// the rows and whether its quantisation was given. A directory with none of them (every
// earlier save) holds an index trained for good.
void read_growth(nb::handle loaded, nb::handle directory, nb::handle shown, nb::dict meta, int64_t n_rows) {
    CoreState& c = core(loaded);
    const std::string refusal = std::string(kTrainingFile) + " must hold finite float32 rows, one per row of "
                                "bytes/matrix.npy and as wide, fewer than " + std::to_string(nuvaro::kTrainingRows);
    c.training = read_kept_rows(directory, shown, n_rows, index_dim(loaded), refusal);
    c.given_training = read_saved_flag(meta, shown, kMetaFile, kGivenParamsKey);
    if (c.given_training && !c.training.is_none())
        raise_corrupted(shown, "an index given its quantisation keeps no training.npy");
    if (!c.training.is_none()) c.schedule = read_schedule(meta, shown, kMetaFile, n_rows);
    c.depth_automatic = read_saved_flag(meta, shown, kMetaFile, kAutomaticDepthKey);
    c.settled = nuvaro::trained_for_good(n_rows) || (c.training.is_none() && !(c.given_training && c.depth_automatic));
}

constexpr auto kLoadSig = signature("load", {required("directory", "str"), optional("base_dir", "None", "str | None")},
                                     returns("Self"));
constexpr char kIndexType[] = "nuvaro";
nb::object core_load(nb::handle cls, const ArgsOf<kLoadSig>& a) {
    nb::object shown = a.exact(ARG(directory), &PyUnicode_Type);
    nb::object directory = global("resolve_directory")(shown, a[ARG(base_dir)]);
    global("require_saved_index")(directory, "index_meta.json");
    nb::dict meta = read_json_object(path_join(directory, "index_meta.json"), shown, kSettingsFileLimit);
    nb::object loaded = CoreClass::new_without_init(cls);
    CoreState& c = core(loaded);
    nb::object depth = dict_get(meta, "n_candidates");
    if (!depth.is_valid()) depth = dict_get(meta, "k_hamming");
    c.n_candidates = checked_depth(depth.is_valid() ? depth : nb::none(), shown);
    nb::object scale = dict_get(meta, "d_scale");
    c.d_scale = checked_scale(scale.is_valid() ? scale : nb::none(), shown);

    c.coreindex = global("_CoreIndex").attr("load")(nb::str(path_join(directory, "coreindex")));
    // The coarse stage declares the rows and the width; the rerank matrix must have them,
    // which is checked on its header, before its data is read.
    nb::object core_rows = c.coreindex.attr("matrix").attr("rows");
    const int64_t dim = index_dim(loaded);
    nb::object bytes_directory = path_join(directory, "bytes");
    nb::object rerank = read_store(StoreClass::type_object(), nb::str(bytes_directory), bytes_directory,
                                   [&](const ArrayFile& matrix) {
                                       if (!core_rows.equal(nb::int_(matrix.extent(0))))
                                           raise(PyExc_ValueError,
                                                 "Corrupted index at '{}': coreindex has {} rows but "
                                                 "bytes/matrix.npy has {} rows. Refusing to load a "
                                                 "mismatched index.",
                                                 shown, core_rows,
                                                 static_cast<long long>(matrix.extent(0)));
                                       if (matrix.extent(1) != dim)
                                           raise_corrupted(shown, "the coarse stage's medians and bytes/matrix.npy "
                                                                  "disagree on the dimension");
                                   });
    c.vectorstore = rerank;
    const int64_t n_rows = extent(store(rerank).matrix, 0);
    c.ids = read_ids(directory, shown, nullptr, n_rows);

    require_ids_name_documents(shown, nb::len(c.ids), n_rows, "ids.json", kRowsFile);
    if (!core_rows.equal(nb::int_(n_rows)))
        raise(PyExc_ValueError,
              "Corrupted index at '{}': coreindex has {} rows but bytes/matrix.npy has {} rows. Refusing to "
              "load a mismatched index.",
              shown, core_rows, static_cast<long long>(n_rows));
    if (index_dim(loaded) != extent(store(rerank).matrix, 1))
        raise_corrupted(shown, "the coarse stage's medians and bytes/matrix.npy disagree on the dimension");
    read_growth(loaded, directory, shown, meta, n_rows);
    c.n_candidates = resolved_depth(c.n_candidates, n_rows);
    if (c.d_scale.is_none()) c.d_scale = distance_scale(store(rerank).matrix);
    return loaded;
}

// ---------------------------------------------------------------- properties

nb::object core_size(nb::handle self) {
    nb::object matrix = store_of(self).matrix;
    return nb::int_(matrix.is_none() ? 0 : extent(matrix, 0));
}
nb::object core_is_trained(nb::handle self) { return core(self).vectorstore.attr("is_trained"); }
nb::object core_index_type(nb::handle) { return nb::str("nuvaro"); }
nb::object core_params(nb::handle self) {
    nb::object boundaries = core(self).vectorstore.attr("boundaries");
    if (boundaries.is_none()) return nb::none();
    nb::object medians = core(self).coreindex.attr("medians");
    if (medians.is_none()) return nb::none();
    return global("_Parameters")("boundaries"_a = boundaries, "fit_values"_a = medians);
}
nb::object core_matrix(nb::handle self) { return core(self).vectorstore.attr("matrix"); }
nb::object core_coreindex(nb::handle self) { return core(self).coreindex; }
nb::object core_ids(nb::handle self) { return core(self).ids; }
nb::object core_changes(nb::handle self) { return change_count(core(self).lock); }

}  // namespace

NB_MODULE(_nuvaro_impl, m) {
    bind_module(m);
    m.doc() = "Two-stage vector index and its 8-bit rerank store.";
    bind_toolkit_names(m);
    m.attr("math") = nb::module_::import_("math");
    import_names(m, "nuvaro_engine._types", {"_Parameters"});
    import_names(m, "nuvaro_engine.kernels.core", {"_CoreIndex", "_require_finite"});
    {
        nb::object cls = nb::module_::import_("nuvaro_engine.kernels.core").attr("_CoreIndex");
        if (!PyType_Check(cls.ptr())) raise(PyExc_ImportError, "nuvaro_engine.kernels.core._CoreIndex is not a class");
        core_index_class = reinterpret_cast<PyTypeObject*>(cls.release().ptr());
    }
    adopt_prepared_candidates_class();
    import_names(m, "nuvaro_engine.kernels.packing", {"encode_dataset", "generate_numba"});
    import_names(m, "nuvaro_engine.kernels.distance", {"_search"});
    import_names(m, "nuvaro_engine.kernels._batching", {"resolve_num_threads"});
    import_names(m, "nuvaro_engine._persistence", {"require_saved_index", "resolve_directory"});
    declare_constant(m, "MAX_DEFAULT_N_CANDIDATES", nb::int_(4096), "int");
    // Read-only for callers: how many rows an index trains from before it only appends.
    declare_constant(m, "_TRAINING_ROWS", nb::int_(nuvaro::kTrainingRows), "int");

    StoreClass::create<kStoreNewSig, store_new>(
        m, "nuvaro_engine.indexes._nuvaro_impl._VectorStore",
        {
            method<kStoreFitSig, store_fit>("Learns a boundaries table from the vectors and encodes them."),
            method<kTrainMappedSig, store_train_mapped>("Encodes the vectors with a boundaries table learned elsewhere."),
            method<kStoreSearchSig, store_search>("Reranks each query's candidate rows by squared L2 distance."),
            method<kUpdateRowSig, store_update_row>("Re-encodes one vector into the row at doc_id."),
            method<kAppendRowsSig, store_append_rows>("Encodes the vectors and appends them after the current rows."),
            method<kDeleteRowsSig, store_delete_rows>("Removes the rows at the given positions, keeping the order."),
            method<kStoreSaveSig, store_save>("Writes the codes and the boundaries table to a directory."),
            class_method<kStoreLoadSig, store_load>("Opens a rerank store saved with save()."),
        },
        {property<store_matrix>("matrix", returns("npt.NDArray[np.uint8] | None"), "The 8-bit codes, one row per vector."),
         property<store_boundaries>("boundaries", returns("npt.NDArray[np.float64] | None"), "Bin edges per dimension."),
         property<store_is_trained>("is_trained", returns("bool"), "Whether vectors have been encoded.")});

    CoreClass::create<kCoreNewSig, core_new>(
        m, "nuvaro_engine.indexes._nuvaro_impl._NuvaroCore",
        {
            method<kFitSig, core_fit>("Trains both stages on the vectors and indexes them as rows 0, 1, ..."),
            method<kAddSig, core_add>("Indexes more vectors under the given ids (trains first when unfitted)."),
            method<kSearchSig, core_search>("The k nearest documents of each query, as SearchResult lists."),
            method<kSearchRawSig, core_search_raw>("The k nearest positions of each query and their squared distances."),
            method<kUpdateSig, core_update>("Replaces the vectors of documents already in the index."),
            method<kDeleteSig, core_delete>("Removes documents by id; later rows move up."),
            method<kSaveSig, core_save>("Writes the index to a directory that load() opens."),
            class_method<kLoadSig, load_checking_type<kLoadSig, core_load, kIndexType>>("Opens an index saved with save()."),
        },
        {property<core_size>("size", returns("int"), "Number of indexed vectors."),
         property<core_is_trained>("is_trained", returns("bool"), "Whether the index has been fitted."),
         property<core_index_type>("index_type", returns("str"), "The index type saved in config.json."),
         property<core_params>("_params", returns("_Parameters | None"), "The trained quantisation, for fit(params=...)."),
         property<core_matrix>("_matrix", returns("npt.NDArray[np.uint8] | None"), "The 8-bit codes of the rerank store."),
         property<core_coreindex>("coreindex", returns("_CoreIndex"), "The coarse candidate stage."),
         property<core_ids>("ids", returns("list[str]"), "Document ids in row order."),
         property<core_changes>("_changes", returns("int"), kChangesDoc)},
        "Two-stage vector index: Hamming shortlists reranked by 8-bit squared L2 distance.");
}
