// nuvaro_engine.kernels.core: the finite-value and one-text checks and `_CoreIndex`, the coarse
// candidate stage of the vector index (median bits and Hamming shortlists). Thin binding
// over nuvaro/hamming_index.hpp and nuvaro/finite.hpp.
#include "nuvaro/caller_subset.hpp"
#include "nuvaro/candidate_set.hpp"
#include "nuvaro/finite.hpp"
#include "nuvaro/hamming_index.hpp"
#include "pylayer/index_toolkit.hpp"
#include "pylayer/prepared_candidates.hpp"

#include <limits>
#include <mutex>
#include <optional>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

// ---------------------------------------------------------------- _require_finite

[[noreturn]] void raise_not_finite(nb::handle name) {
    // Binds to Python the input checks shared by every index, the Hamming-kernel switches used by
    // tests and benchmarks, `_PreparedCandidates` (a candidate set frozen and checked for order
    // once) and `_CoreIndex`, a wrapper over nuvaro::HammingIndex. Each mutation of `_CoreIndex`
    // runs without the interpreter lock, one at a time under the object's writer mutex. Each
    // search first takes a shared snapshot of the code block and checks its inputs against that
    // snapshot, so a concurrent re-fit cannot change the width between the check and the scan. The
    // `medians` array seen from Python is a copy made after each fit, training or load and kept
    // beside the index. Save writes medians, codes and meta.json from one snapshot, load checks
    // the three against each other before restoring, and _checkpoint/_rollback pair a held
    // snapshot with the medians array so a failed change can be undone.
    raise(PyExc_ValueError, "{} must not contain NaN or infinity", name);
}

// Float buffers are checked without the interpreter lock; integer and boolean arrays
// are always finite; anything else (object arrays, strided views) is left to NumPy.
bool check_natively(nb::handle array, nb::handle name) {
    // Any kind other than 'f' counts as finite without a scan. require_finite has already refused
    // kinds other than float, signed, unsigned and boolean, so no object or complex array reaches
    // this point.
    const char kind = nb::str(array.attr("dtype").attr("kind")).c_str()[0];
    if (kind != 'f') return true;
    const bool contiguous = truth(array.attr("flags").attr("c_contiguous"));
    // A strided float view cannot be read as one flat buffer, so false is returned and
    // require_finite falls back to numpy.isfinite.
    if (!contiguous) return false;
    bool finite = true;
    if (has_dtype(array, "float32")) {
        ArrayView<float, 1> values = ArrayView<float, 1>::acquire(array.attr("reshape")(-1));
        // The lock is released only around the scan. The view is acquired while the lock is held,
        // and the ValueError is raised after the lock is taken back.
        GilRelease release;
        finite = nuvaro::all_finite(values.data(), values.size());
    } else if (has_dtype(array, "float64")) {
        ArrayView<double, 1> values = ArrayView<double, 1>::acquire(array.attr("reshape")(-1));
        GilRelease release;
        finite = nuvaro::all_finite(values.data(), values.size());
    } else {
        return false;
    }
    if (!finite) raise_not_finite(name);
    return true;
}

constexpr auto kRequireFiniteSig = signature("_require_finite", {required("arr", "Any"), optional("name", "'input'", "object")}, returns("Any"));

nb::object require_finite(nb::handle, const ArgsOf<kRequireFiniteSig>& a) {
    nb::object name = a[ARG(name)];
    nb::object given = a[ARG(arr)];
    // None is returned as None, without conversion or a check.
    if (given.is_none()) return nb::none();
    nb::object array = numpy("asarray")(given);
    nb::object dtype = array.attr("dtype");
    const std::string kind = nb::str(dtype.attr("kind")).c_str();
    // Complex, object, string and datetime arrays fail here with TypeError, before any finiteness
    // test.
    if (kind.size() != 1 || kind.find_first_of("fiub") == std::string::npos)
        raise(PyExc_TypeError, "{} must hold real numbers, got dtype {}", name, dtype);
    // numpy.isfinite runs only when the native check declined the array; e.g. a float64 slice
    // arr[::2] goes to NumPy, while a contiguous float64 array never does.
    if (!check_natively(array, name) && !truth(numpy("isfinite")(array).attr("all")())) raise_not_finite(name);
    // The one-argument form hands back the array to analyse.
    return array;
}

// ---------------------------------------------------------------- _check_texts

constexpr auto kCheckTextsSig =
    signature("_check_texts", {required("texts", "object"), optional("name", "'texts'", "str")}, returns("None"));
nb::object check_texts(nb::handle, const ArgsOf<kCheckTextsSig>& a) {
    nb::object name = a.exact(ARG(name), &PyUnicode_Type, false);
    refuse_one_text(a[ARG(texts)], nb::borrow<nb::str>(name).c_str());
    return nb::none();
}

// ---------------------------------------------------------------- _require_same_length

constexpr auto kRequireSameLengthSig = signature(
    "_require_same_length",
    {required("names", "str"), required("n_names", "int"), required("items", "str"), required("n_items", "int")},
    returns("None"));
nb::object require_same_length_for_python(nb::handle, const ArgsOf<kRequireSameLengthSig>& a) {
    nb::object names = a.exact(ARG(names), &PyUnicode_Type, false);
    nb::object items = a.exact(ARG(items), &PyUnicode_Type, false);
    // The message comes from require_same_length, so Python callers get the same wording as the
    // native writes.
    require_same_length(nb::borrow<nb::str>(names).c_str(), to_index64(a[ARG(n_names)]),
                        nb::borrow<nb::str>(items).c_str(), to_index64(a[ARG(n_items)]));
    return nb::none();
}

// ---------------------------------------------------------------- popcount kernels

// For tests and benchmarks: which Hamming-scan kernel runs, which this CPU can run, the
// features that chose it, and a way to make every later search run another one.

constexpr auto kPopcountKernelSig = signature("_popcount_kernel", returns("str"));
nb::object popcount_kernel(nb::handle, const ArgsOf<kPopcountKernelSig>&) {
    // Searches pass hamming_active_variant() to every scan, so while _force_popcount_kernel is in
    // effect this names the forced kernel.
    return nb::str(nuvaro::popcount_variant_name(nuvaro::hamming_active_variant()));
}

constexpr auto kPopcountKernelsSig = signature("_popcount_kernels", returns("tuple[str, ...]"));
nb::object popcount_kernels(nb::handle, const ArgsOf<kPopcountKernelsSig>&) {
    // The CPU's own choice comes first whether or not a kernel is forced. The other supported
    // entries follow in table order, and the chosen one is skipped so it never appears twice.
    const nuvaro::PopcountVariant chosen = nuvaro::hamming_chosen_variant();
    nb::list names;
    names.append(nb::str(nuvaro::popcount_variant_name(chosen)));
    for (const auto& entry : nuvaro::kPopcountVariants)
        if (entry.variant != chosen && nuvaro::popcount_variant_supported(entry.variant)) names.append(nb::str(entry.name));
    return nb::tuple(names);
}

constexpr auto kCpuFlagsSig = signature("_cpu_flags", returns("tuple[str, ...]"));
nb::object cpu_flags(nb::handle, const ArgsOf<kCpuFlagsSig>&) {
    static constexpr std::pair<nuvaro::CpuFeatureSet, const char*> kNames[] = {
        {nuvaro::cpu::kPopcnt, "popcnt"},           {nuvaro::cpu::kAvx2, "avx2"},
        {nuvaro::cpu::kAvx512f, "avx512f"},         {nuvaro::cpu::kAvx512bw, "avx512bw"},
        {nuvaro::cpu::kAvx512vbmi, "avx512vbmi"}, {nuvaro::cpu::kAvx512vpopcntdq, "avx512vpopcntdq"}};
    nb::list names;
    for (const auto& [feature, name] : kNames)
        if (nuvaro::has_features(nuvaro::cpu_features(), feature)) names.append(nb::str(name));
    return nb::tuple(names);
}

constexpr auto kForcePopcountKernelSig =
    signature("_force_popcount_kernel", {required("name", "str | None")}, returns("None"));
nb::object force_popcount_kernel(nb::handle, const ArgsOf<kForcePopcountKernelSig>& a) {
    nb::object name = a[ARG(name)];
    // None clears any forced kernel, and later searches use the CPU's own choice again.
    if (name.is_none()) {
        nuvaro::clear_forced_popcount_variant();
        return nb::none();
    }
    // The name must match a table entry's text exactly. An unknown name and a known kernel this
    // CPU cannot run give different ValueErrors.
    if (!nb::isinstance<nb::str>(name)) raise(PyExc_TypeError, "kernel name must be a str or None, got {:.200}", type_name_of(name));
    const std::string wanted = nb::str(name).c_str();
    for (const auto& entry : nuvaro::kPopcountVariants) {
        if (wanted != entry.name) continue;
        // force_popcount_variant returns false when the CPU cannot run the named kernel, and
        // nothing is forced then.
        if (!nuvaro::force_popcount_variant(entry.variant))
            raise(PyExc_ValueError, "this CPU can not run the popcount kernel {!r}", name);
        return nb::none();
    }
    raise(PyExc_ValueError, "unknown popcount kernel {!r}", name);
}

// ---------------------------------------------------------------- _PreparedCandidates

PreparedCandidatesState& prepared(nb::handle self) { return PreparedCandidatesClass::state(self); }

// An int64 array that nothing can write: read-only, one-dimensional and contiguous,
// over memory that an immutable `bytes` object owns (what a candidate store hands out).
bool is_frozen(nb::handle array) {
    // In turn: an ndarray of int64 with one dimension, then not writeable and C-contiguous.
    if (!nb::isinstance(array, numpy("ndarray")) || !has_dtype(array, "int64") || ndim_of(array) != 1) return false;
    if (truth(array.attr("flags").attr("writeable")) || !truth(array.attr("flags").attr("c_contiguous"))) return false;
    nb::object owner = array.attr("base");
    while (nb::isinstance(owner, numpy("ndarray"))) owner = owner.attr("base");
    return PyBytes_CheckExact(owner.ptr());
}

constexpr auto kReadCandidatesSig =
    signature("_read_candidates", {required("candidates", "object")}, returns("npt.NDArray[np.integer] | None"));
nb::object read_gated_candidates(nb::handle, const ArgsOf<kReadCandidatesSig>& a) {
    return read_candidates(a[ARG(candidates)], CandidateShape::gated);
}

constexpr auto kPreparedNewSig = signature("_PreparedCandidates", {required("positions", "npt.ArrayLike")});
nb::object prepared_new(nb::handle cls, const ArgsOf<kPreparedNewSig>& a) {
    // read_candidates may hand back None, which a prepared set refuses.
    nb::object array = read_candidates(a[ARG(positions)], CandidateShape::set);
    if (array.is_none()) raise(PyExc_TypeError, "prepared candidates must be positions, got None");
    if (!is_frozen(array)) {
        // A writable or borrowed array is copied to contiguous int64 bytes and viewed again with
        // frombuffer. That gives a read-only array owned by a bytes object, the form is_frozen
        // accepts.
        nb::object contiguous = numpy("ascontiguousarray")(array, "dtype"_a = numpy("int64"));
        array = numpy("frombuffer")(contiguous.attr("tobytes")(), "dtype"_a = numpy("int64"));
        // `np` is rebindable: what it made is checked like a given array.
        if (!is_frozen(array)) raise(PyExc_ValueError, "prepared candidates could not be frozen");
    }
    ArrayView<int64_t, 1> view = ArrayView<int64_t, 1>::acquire(array);
    nuvaro::CandidateScan scan;
    {
        std::optional<GilRelease> unlocked;
        // Only large sets release the interpreter lock for the ordering pass; below
        // kCandidatePassReleaseAt the pass runs with the lock held.
        if (view.shape(0) >= nuvaro::kCandidatePassReleaseAt) unlocked.emplace();
        scan = nuvaro::scan_candidates(view.data(), view.shape(0), std::numeric_limits<int64_t>::max());
    }
    // A repeat or a fall anywhere, e.g. [3, 3, 7] or [5, 2], is refused, so every search can rely
    // on strictly ascending positions.
    if (!scan.strictly_ascending) raise(PyExc_ValueError, "prepared candidates must be strictly ascending");
    nb::object self = PreparedCandidatesClass::allocate(cls);
    PreparedCandidatesState& state = prepared(self);
    // The state keeps a reference to the array, so data, which points into the bytes it owns,
    // stays valid for as long as the set lives.
    state.positions = array;
    state.data = view.data();
    state.count = view.shape(0);
    return self;
}

nb::object prepared_positions(nb::handle self) { return prepared(self).positions; }

// What np.asarray() makes of a prepared set: its read-only positions.
constexpr auto kArraySig = signature("__array__", {optional("dtype", "None", "npt.DTypeLike | None"), optional("copy", "None", "bool | None")},
                                     returns("npt.NDArray[Any]"));
nb::object prepared_array(nb::handle self, const ArgsOf<kArraySig>& a) {
    // dtype and copy are passed on to numpy.array as given, so np.asarray(set, dtype=...) converts
    // without touching the stored positions.
    return numpy("array")(prepared(self).positions, "dtype"_a = a[ARG(dtype)], "copy"_a = a[ARG(copy)]);
}

// ---------------------------------------------------------------- _CoreIndex

struct CoreIndexState {
    NUVARO_OBJECT_FIELDS(medians)  // float32 array of the index dimension, None until trained
    nuvaro::HammingIndex index;
    std::mutex writer;  // mutations are serialised; searches read snapshots
};
using CoreIndexClass = NativeClass<CoreIndexState>;

CoreIndexState& state_of(nb::handle self) { return CoreIndexClass::state(self); }

constexpr auto kNewSig = signature("_CoreIndex");
nb::object core_index_new(nb::handle cls, const ArgsOf<kNewSig>&) { return CoreIndexClass::allocate(cls); }

void require_trained(const std::shared_ptr<const nuvaro::CodeBlock>& snapshot) {
    // A null snapshot is the untrained state. Append, update, save and every search check it
    // before doing anything else.
    if (!snapshot) raise(PyExc_RuntimeError, "the coarse stage is not trained");
}

[[noreturn]] void raise_width(int64_t dim, int64_t width, const char* what) {
    raise(PyExc_ValueError, "{} must have dimension {} to match the index, got {}", what,
          static_cast<long long>(dim), static_cast<long long>(width));
}

// Rows to index: a C-contiguous float32 matrix of finite values.
ArrayView<float, 2> finite_rows(nb::handle vectors) {
    ArrayView<float, 2> rows = ArrayView<float, 2>::acquire(vectors);
    bool finite;
    {
        GilRelease release;
        // The whole matrix is scanned without the interpreter lock before any mutation starts, so
        // a NaN is refused before the index is touched.
        finite = nuvaro::all_finite(rows.data(), rows.size());
    }
    if (!finite) raise(PyExc_ValueError, "vectors must not contain NaN or infinity");
    return rows;
}

void publish_medians(nb::handle self) {
    // The medians are copied into a new array rather than shared, and the Python attribute is
    // replaced, not written in place.
    auto medians = state_of(self).index.medians();
    const auto array = ResultArray<float>::empty({static_cast<int64_t>(medians->size())});
    std::copy(medians->begin(), medians->end(), array.data());
    state_of(self).medians = array.array();
}

// Runs a mutation without the interpreter lock, one writer at a time. The mutation
// returns the width the index had under the lock when it refused the rows (another
// thread re-fitted in between), or -1 when it ran.
template <typename Mutation>
void mutate(nb::handle self, Mutation&& mutation) {
    CoreIndexState& state = state_of(self);
    // The interpreter lock is released before the mutex is taken, so a thread waiting for another
    // writer does not hold up other Python threads.
    GilRelease release;
    std::lock_guard<std::mutex> lock(state.writer);
    mutation(state.index);
}

// As `mutate`, for the long mutations (a fit or an append of many rows): they stop at
// Ctrl-C before they publish anything, and the signal's error is raised.
template <typename Mutation>
void mutate_interruptible(nb::handle self, Mutation&& mutation) {
    CoreIndexState& state = state_of(self);
    InterruptPoll interrupt;
    // The mutex is taken inside the released section, so the wait for it also happens without the
    // interpreter lock, and the StopCheck lets a long mutation stop early.
    interrupt.run_released([&](nuvaro::StopCheck* stop) {
        std::lock_guard<std::mutex> lock(state.writer);
        mutation(state.index, stop);
    });
}

// Under the writer lock: the index's width cannot change until the lock is released, so
// a width checked here is the width the mutation encodes with.
struct WidthCheck {
    // Both start at -1, so raise_if_refused does nothing when ok never ran.
    int64_t expected = -1, found = -1;
    bool ok(const nuvaro::HammingIndex& index, int64_t width) {
        expected = index.dim();
        found = width;
        return expected == width;
    }
    void raise_if_refused(const char* what) const {
        // Called after the lock and the unlocked section have been left, since raising needs the
        // interpreter lock.
        if (expected != found) raise_width(expected, found, what);
    }
};

constexpr auto kFitSig = signature("fit", {required("vectors", "npt.NDArray[np.float32]"), optional("parallel", "False", "object")}, returns("None"));
nb::object core_index_fit(nb::handle self, const ArgsOf<kFitSig>& a) {
    const bool parallel = a.flag(ARG(parallel));
    ArrayView<float, 2> rows = finite_rows(a[ARG(vectors)]);
    mutate_interruptible(self, [&](nuvaro::HammingIndex& index, nuvaro::StopCheck* stop) {
        index.fit(rows.data(), rows.shape(0), rows.shape(1), parallel, stop);
    });
    publish_medians(self);
    return nb::none();
}

constexpr auto kTrainSig =
    signature("_train_from_params",
              {required("vectors", "npt.NDArray[np.float32]"), required("medians", "npt.ArrayLike"), optional("parallel", "False", "object")},
              returns("None"));
nb::object core_index_train_from_params(nb::handle self, const ArgsOf<kTrainSig>& a) {
    const bool parallel = a.flag(ARG(parallel));
    ArrayView<float, 2> rows = finite_rows(a[ARG(vectors)]);
    nb::object as32 = numpy("ascontiguousarray")(a[ARG(medians)], "dtype"_a = numpy("float32"));
    ArrayView<float, 1> medians = ArrayView<float, 1>::acquire(as32);
    // The medians are converted first, and their count must equal the rows' width; e.g. 64-column
    // rows with 63 medians are refused before the index is touched.
    if (medians.shape(0) != rows.shape(1))
        raise(PyExc_ValueError, "medians must have one value per dimension: got {} for {} dimensions",
              static_cast<long long>(medians.shape(0)), static_cast<long long>(rows.shape(1)));
    mutate_interruptible(self, [&](nuvaro::HammingIndex& index, nuvaro::StopCheck* stop) {
        index.train_from_medians(rows.data(), rows.shape(0), medians.data(), rows.shape(1), parallel, stop);
    });
    publish_medians(self);
    return nb::none();
}

constexpr auto kAppendSig = signature("append", {required("vectors", "npt.NDArray[np.float32]"), optional("parallel", "False", "object")}, returns("None"));
nb::object core_index_append(nb::handle self, const ArgsOf<kAppendSig>& a) {
    const bool parallel = a.flag(ARG(parallel));
    // This trained check reads a snapshot taken before the lock. The width is checked again under
    // the lock by WidthCheck, because a re-fit in between could change dim.
    require_trained(state_of(self).index.snapshot());
    ArrayView<float, 2> rows = finite_rows(a[ARG(vectors)]);
    WidthCheck width;
    mutate_interruptible(self, [&](nuvaro::HammingIndex& index, nuvaro::StopCheck* stop) {
        // A refused width skips the append entirely; raise_if_refused then reports the width the
        // index had under the lock.
        if (width.ok(index, rows.shape(1))) index.append(rows.data(), rows.shape(0), parallel, stop);
    });
    width.raise_if_refused("vectors");
    return nb::none();
}

constexpr auto kUpdateSig = signature("update_vector", {required("position", "int"), required("vector", "npt.ArrayLike")}, returns("None"));
nb::object core_index_update_vector(nb::handle self, const ArgsOf<kUpdateSig>& a) {
    const int64_t position = a.index64(ARG(position));
    require_trained(state_of(self).index.snapshot());
    // One vector: a flat array, or a matrix of one row. Another width is refused, never
    // spread across the row.
    nb::object converted = numpy("ascontiguousarray")(a[ARG(vector)], "dtype"_a = numpy("float32"));
    // atleast_2d turns a flat vector into one row, so (d,) and (1, d) both pass, while (2, d) or a
    // (d, 1) column with d above 1 fails the row count.
    ArrayView<float, 2> vector = ArrayView<float, 2>::acquire(numpy("atleast_2d")(converted));
    if (vector.shape(0) != 1) raise(PyExc_ValueError, "update_vector takes one vector");
    // This early width check reads dim outside the lock to give a clear error before the lock is
    // taken; WidthCheck repeats it under the lock.
    const int64_t dim = state_of(self).index.dim();
    if (vector.shape(1) != dim) raise_width(dim, vector.shape(1), "vector");
    // One row is short, so it is scanned with the interpreter lock held, unlike whole matrices.
    if (!nuvaro::all_finite(vector.data(), vector.shape(1)))
        raise(PyExc_ValueError, "vector must not contain NaN or infinity");
    WidthCheck width;
    int64_t rows = -1;
    mutate(self, [&](nuvaro::HammingIndex& index) {
        if (!width.ok(index, vector.shape(1))) return;
        // rows is read under the lock and the position is tested against that count, so a
        // concurrent delete cannot turn a valid position into a write past the end.
        rows = index.rows();
        if (position >= 0 && position < rows) index.update_row(position, vector.data());
    });
    width.raise_if_refused("vector");
    // rows stays -1 when the width was refused, but raise_if_refused has already raised in that
    // case.
    if (position < 0 || position >= rows)
        raise(PyExc_IndexError, "row position {} is out of range for {} rows",
              static_cast<long long>(position), static_cast<long long>(rows));
    return nb::none();
}

constexpr auto kDeleteSig = signature("delete_rows", {required("positions", "Iterable[int]")}, returns("None"));
nb::object core_index_delete_rows(nb::handle self, const ArgsOf<kDeleteSig>& a) {
    std::vector<int64_t> positions;
    // Every position is converted to int64 before the mutation runs, so a bad item raises before
    // any row is removed.
    for (nb::handle item : snapshot_tuple(a[ARG(positions)])) positions.push_back(to_index64(item));
    mutate(self, [&](nuvaro::HammingIndex& index) {
        index.delete_rows(positions.data(), static_cast<int64_t>(positions.size()));
    });
    return nb::none();
}

// ---------------------------------------------------------------- searches

// One search's inputs, checked against the snapshot the search then reads, so a re-fit
// in another thread can not change the width between the check and the scan.
struct SearchInput {
    // Shared ownership keeps the code block alive for the whole search, even if a re-fit or a
    // rollback replaces it in the index meanwhile.
    std::shared_ptr<const nuvaro::CodeBlock> snapshot;
    ArrayView<float, 2> queries;
    int64_t depth = 0;
    bool parallel = false;
    // out owns the result array; out_data points into it and is what the native search writes.
    nb::object out;
    int32_t* out_data = nullptr;
};

// `fills_every_slot`: the search writes every place of its result itself (padding
// included) whenever depth is at most the rows, so the array is not filled first.
SearchInput start_search(nb::handle self, nb::handle queries, nb::handle depth, nb::handle parallel,
                         bool fills_every_slot = false) {
    SearchInput input;
    // The snapshot is taken once, first, and every check below compares with it rather than with
    // the live index.
    input.snapshot = state_of(self).index.snapshot();
    require_trained(input.snapshot);
    input.queries = ArrayView<float, 2>::acquire(queries);
    input.depth = to_index64(depth);
    // An absent parallel argument arrives as an invalid handle, which counts as false.
    input.parallel = parallel.is_valid() && truth(parallel);
    if (input.depth < 0) raise(PyExc_ValueError, "depth must not be negative");
    // An empty query matrix skips the width test, so zero queries of any width give an empty (0,
    // depth) result.
    if (input.queries.shape(0) > 0 && input.queries.shape(1) != input.snapshot->dim)
        raise_width(input.snapshot->dim, input.queries.shape(1), "query vectors");
    // When depth exceeds the rows, some places cannot be filled, so the array starts full of -1;
    // e.g. depth 10 on a 6-row index leaves places 6 to 9 of every row at -1.
    const auto out = fills_every_slot && input.depth <= input.snapshot->rows
                         ? ResultArray<int32_t>::empty({input.queries.shape(0), input.depth})
                         : ResultArray<int32_t>::full({input.queries.shape(0), input.depth}, -1);
    input.out = out.array();
    input.out_data = out.data();
    return input;
}

nb::object search_result(const SearchInput& input) { return nb::make_tuple(input.out, nb::none()); }

constexpr auto kSearchFullSig = signature(
    "search_full",
    {required("queries", "npt.NDArray[np.float32]"), required("depth", "int"), optional("parallel", "False", "object"),
     optional("want_distances", "False", "object")},
    returns("tuple[npt.NDArray[np.int32], None]"));
nb::object core_index_search_full(nb::handle self, const ArgsOf<kSearchFullSig>& a) {
    SearchInput input = start_search(self, a[ARG(queries)], a[ARG(depth)], a.passed(ARG(parallel)), true);
    const nuvaro::CodeBlock& block = *input.snapshot;
    const int64_t n_queries = input.queries.shape(0);
    // If depth was cut to the row count, the search writes a narrower n_queries × depth buffer,
    // and each of its rows is copied into the first places of the wider output.
    const int64_t depth = std::min(input.depth, block.rows);
    if (depth != input.depth) {
        // Places beyond the index's rows stay -1; search into a narrower buffer.
        std::vector<int32_t> narrow(static_cast<size_t>(n_queries * depth));
        InterruptPoll interrupt;
        interrupt.run_released([&](nuvaro::StopCheck* stop) {
            nuvaro::search_full(block, input.queries.data(), n_queries, depth, input.parallel, narrow.data(),
                                nuvaro::hamming_active_variant(), stop);
        });
        // With depth 6 and a requested depth of 10, query q's results land at out[q*10] through
        // out[q*10+5], and the -1 padding after them stays.
        for (int64_t q = 0; q < n_queries; ++q)
            std::copy_n(narrow.data() + q * depth, depth, input.out_data + q * input.depth);
        return search_result(input);
    }
    InterruptPoll interrupt;
    interrupt.run_released([&](nuvaro::StopCheck* stop) {
        nuvaro::search_full(block, input.queries.data(), n_queries, depth, input.parallel, input.out_data,
                            nuvaro::hamming_active_variant(), stop);
    });
    return search_result(input);
}

constexpr auto kSearchSubsetSig =
    signature("search_subset",
              {required("queries", "npt.NDArray[np.float32]"), required("depth", "int"), required("candidates", "npt.ArrayLike"),
               optional("parallel", "False", "object"), optional("want_distances", "False", "object")},
              returns("tuple[npt.NDArray[np.int32], None]"));
[[noreturn]] void raise_bad_subset() {
    throw std::invalid_argument("candidate set must be strictly ascending rows of the index");
}

// A prepared set is read where it lies, unchecked: it was checked once when it was made.
void search_prepared(const SearchInput& input, nb::handle given) {
    // Owned for the whole search: the set's state (its mask and lock) and its positions'
    // memory outlive it, whatever other threads do with their references meanwhile.
    nb::object kept_set = nb::borrow(given);
    // prepared_candidates gives the state of a _PreparedCandidates object and null for anything
    // else, which search_given_subset tests before calling here.
    PreparedCandidatesState& set = *prepared_candidates(kept_set);
    nb::object held = set.positions;
    const nuvaro::CodeBlock& block = *input.snapshot;
    const int64_t n_queries = input.queries.shape(0);
    // Positions are ascending, so those that are rows of this block form one contiguous range of
    // entries; a set made for a larger index reads only that range.
    const auto [first_entry, last_entry] = set.in_range(block.rows);
    const int64_t count = last_entry - first_entry;
    // first and last are the smallest and largest kept positions. An empty range gives count 0,
    // and then neither the run nor the mask is chosen.
    const int64_t first = count > 0 ? set.data[first_entry] : 0, last = count > 0 ? set.data[last_entry - 1] : -1;
    // A set of every row from its first to its last (every row of the index, say) is
    // that run of stored rows: no mask to test.
    const bool run = count > 0 && count == last - first + 1;
    // masked_scan_pays gets the count, the span it covers, the query count and the depth, and
    // decides whether a bitmask scan over the span is used; e.g. [4, 6, 9] has count 3 over a span
    // of 6, while [4, 5, 6, 7] is a run.
    const bool masked = count > 0 && nuvaro::masked_scan_pays(count, last - first + 1, n_queries, input.depth);
    InterruptPoll interrupt;
    interrupt.run_released([&](nuvaro::StopCheck* stop) {
        if (run) {
            // A run is scanned as the row interval [first, last + 1) with no per-row test.
            nuvaro::search_row_run(block, input.queries.data(), n_queries, input.depth, first, last + 1,
                                   input.parallel, input.out_data, nuvaro::hamming_active_variant(), stop);
            return;
        }
        if (masked) {
            const auto bits = set.bits_below(last + 1);
            // The masked scan starts at first rounded down to a multiple of 8, e.g. 13 becomes 8,
            // and ends at last + 1.
            nuvaro::search_masked(block, input.queries.data(), n_queries, input.depth, bits->data(), first & ~int64_t{7},
                                  last + 1, input.parallel, input.out_data, nuvaro::hamming_active_variant(), stop);
            return;
        }
        // Otherwise the count kept positions are read one by one, starting at entry first_entry.
        nuvaro::search_checked_subset(block, input.queries.data(), n_queries, input.depth, set.data + first_entry,
                                      count, input.parallel, input.out_data, nuvaro::hamming_active_variant(), stop);
    });
}

// A set the caller holds may change while the search runs without the interpreter lock:
// one pass checks it and makes what the scan reads (see caller_subset.hpp). False, with
// nothing searched, when it is not strictly ascending rows of the index.
bool search_given_subset(const SearchInput& input, nb::handle given) {
    // A prepared set skips the checking pass; it was ordered when it was made and is always
    // searched.
    if (prepared_candidates(given) != nullptr) {
        search_prepared(input, given);
        return true;
    }
    // A contiguous int64 array (what the vector index hands on) is read as it is.
    std::optional<ArrayView<int64_t, 1>> matching = ArrayView<int64_t, 1>::acquire_matching(given);
    // A strided int64 view with more than one element is not read in place; it is copied to
    // contiguous form below. An array of length 0 or 1 is kept as it is.
    if (matching && matching->stride(0) != 1 && matching->shape(0) > 1) matching.reset();
    // as64 holds either the caller's object or the converted copy, which keeps the memory the view
    // reads alive during the search.
    nb::object as64 = matching ? nb::borrow(given) : numpy("ascontiguousarray")(given, "dtype"_a = numpy("int64"));
    ArrayView<int64_t, 1> candidates = matching ? std::move(*matching) : ArrayView<int64_t, 1>::acquire(as64);
    bool searched = false;
    InterruptPoll interrupt;
    interrupt.run_released([&](nuvaro::StopCheck* stop) {
        searched = nuvaro::search_caller_subset(*input.snapshot, input.queries.data(), input.queries.shape(0),
                                                input.depth, candidates.data(), candidates.shape(0), input.parallel,
                                                input.out_data, nuvaro::hamming_active_variant(), stop);
    });
    return searched;
}

nb::object core_index_search_subset(nb::handle self, const ArgsOf<kSearchSubsetSig>& a) {
    SearchInput input = start_search(self, a[ARG(queries)], a[ARG(depth)], a.passed(ARG(parallel)));
    // An invalid set raises here, while _search_subset_if_set returns None for the same case.
    if (!search_given_subset(input, a[ARG(candidates)])) raise_bad_subset();
    return search_result(input);
}

// What the vector index calls with a caller's array it has not checked: search_subset,
// or None when the array is not a candidate set (the index then makes one of it), so
// the array is read once per search.
constexpr auto kSearchSetIfValidSig =
    signature("_search_subset_if_set",
              {required("queries", "npt.NDArray[np.float32]"), required("depth", "int"), required("candidates", "npt.ArrayLike"),
               optional("parallel", "False", "object")},
              returns("tuple[npt.NDArray[np.int32], None] | None"));
nb::object core_index_search_subset_if_set(nb::handle self, const ArgsOf<kSearchSetIfValidSig>& a) {
    SearchInput input = start_search(self, a[ARG(queries)], a[ARG(depth)], a.passed(ARG(parallel)));
    if (!search_given_subset(input, a[ARG(candidates)])) return nb::none();
    return search_result(input);
}

template <typename Index>
void search_rows(const SearchInput& input, nb::handle matrix) {
    // Index is int32 or int64; each query's row of the candidate matrix holds rows.shape(1)
    // entries, which search_candidate_rows reads.
    ArrayView<Index, 2> rows = ArrayView<Index, 2>::acquire(matrix);
    InterruptPoll interrupt;
    interrupt.run_released([&](nuvaro::StopCheck* stop) {
        nuvaro::search_candidate_rows(*input.snapshot, input.queries.data(), input.queries.shape(0), input.depth,
                                      rows.data(), rows.shape(1), input.parallel, input.out_data,
                                      nuvaro::hamming_active_variant(), stop);
    });
}

constexpr auto kSearchSig =
    signature("search",
              {required("queries", "npt.NDArray[np.float32]"), required("depth", "int"), required("candidates", "npt.ArrayLike"),
               optional("parallel", "False", "object"), optional("want_distances", "False", "object")},
              returns("tuple[npt.NDArray[np.int32], None]"));
nb::object core_index_search(nb::handle self, const ArgsOf<kSearchSig>& a) {
    SearchInput input = start_search(self, a[ARG(queries)], a[ARG(depth)], a.passed(ARG(parallel)));
    nb::object matrix = numpy("asarray")(a[ARG(candidates)]);
    if (ndim_of(matrix) != 2) raise(PyExc_ValueError, "candidate matrix must be two-dimensional");
    // One candidate row per query is required; e.g. 3 queries need a (3, k) matrix, whatever k is.
    const int64_t rows = extent(matrix, 0);
    if (rows != input.queries.shape(0))
        raise(PyExc_ValueError, "candidate matrix has {} rows, expected {} (one per query)",
              static_cast<long long>(rows), static_cast<long long>(input.queries.shape(0)));
    // An int32 matrix is only made contiguous; any other dtype is converted to contiguous int64
    // before the scan.
    if (has_dtype(matrix, "int32"))
        search_rows<int32_t>(input, numpy("ascontiguousarray")(matrix));
    else
        search_rows<int64_t>(input, numpy("ascontiguousarray")(matrix, numpy("int64")));
    return search_result(input);
}

// ---------------------------------------------------------------- save and load

constexpr auto kSaveSig = signature("save", {required("path", "str | os.PathLike[str]")}, returns("None"));
nb::object core_index_save(nb::handle self, const ArgsOf<kSaveSig>& a) {
    auto snapshot = state_of(self).index.snapshot();
    require_trained(snapshot);
    DirectorySave save(make_path(a[ARG(path)]));
    const nb::object& directory = save.path();
    // rows × words_per_row uint64 words, copied out of the snapshot with the interpreter lock
    // released.
    const auto codes = ResultArray<uint64_t>::empty({snapshot->rows, snapshot->words_per_row});
    uint64_t* words = codes.data();
    {
        GilRelease release;
        snapshot->copy_codes_to(words);
    }
    // The medians of the same snapshot as the codes: a re-fit between the two reads
    // would otherwise pair new medians with old codes.
    const auto medians = ResultArray<float>::empty({snapshot->dim});
    std::copy(snapshot->medians->begin(), snapshot->medians->end(), medians.data());
    save_array(path_join(directory, "medians.npy"), medians.array());
    save_array(path_join(directory, "codes.npy"), codes.array());
    nb::dict meta;
    // format, dim and rows are the values load checks against the two arrays' headers.
    meta["format"] = 1;
    meta["dim"] = snapshot->dim;
    meta["rows"] = snapshot->rows;
    write_config(path_join(directory, "meta.json"), meta);
    // The three written files are named to commit, after all of them have been written.
    save.commit({"meta.json", "medians.npy", "codes.npy"});
    return nb::none();
}

[[noreturn]] void raise_corrupted_stage(nb::handle path, const char* detail) {
    raise(PyExc_ValueError, "Corrupted coarse stage at '{}': {}", path, detail);
}

// An exact int of the JSON file (a bool is not a count).
bool json_int_equals(nb::handle meta, const char* key, int64_t expected) {
    nb::object value = dict_get(meta, key);
    // True and False are ints in Python, so a JSON true would otherwise equal 1. A float such as
    // 1.0 is refused as well.
    return value.is_valid() && nb::isinstance<nb::int_>(value) && !nb::isinstance<nb::bool_>(value) &&
           value.equal(nb::int_(expected));
}

constexpr auto kLoadSig = signature("load", {required("path", "str | os.PathLike[str]")}, returns("Self"));
nb::object core_index_load(nb::handle cls, const ArgsOf<kLoadSig>& a) {
    nb::object shown = a[ARG(path)];
    nb::object directory = make_path(shown);
    nb::dict meta = read_json_object(path_join(directory, "meta.json"), shown, kSettingsFileLimit);
    // Both headers are checked against meta.json before either array's data is read.
    ArrayFile median_file(path_join(directory, "medians.npy"), shown);
    ArrayFile code_file(path_join(directory, "codes.npy"), shown);
    if (!median_file.has_dtype("float32") || median_file.ndim() != 1)
        raise_corrupted_stage(shown, "medians.npy must hold float32 values");
    if (!code_file.has_dtype("uint64") || code_file.ndim() != 2)
        raise_corrupted_stage(shown, "codes.npy must hold uint64 words");
    // dim is taken from the medians file, and meta.json must agree with both files; e.g. 128
    // medians and a 1000-row code matrix need dim 128 and rows 1000.
    const int64_t dim = median_file.extent(0);
    if (!json_int_equals(meta, "format", 1)) raise_corrupted_stage(shown, "meta.json names an unknown format");
    if (!json_int_equals(meta, "dim", dim) || !json_int_equals(meta, "rows", code_file.extent(0)))
        raise_corrupted_stage(shown, "meta.json does not describe medians.npy and codes.npy");
    // Words per row must match what the index computes for that dim, so a file written for another
    // width is refused before any data is read.
    if (code_file.extent(1) != nuvaro::hamming_words_per_row(dim))
        raise_corrupted_stage(shown, "codes.npy has the wrong number of words per row");
    nb::object medians = numpy("ascontiguousarray")(median_file.read());
    nb::object codes = numpy("ascontiguousarray")(code_file.read());
    // `np` is rebindable: what the views see is checked again.
    if (!has_dtype(medians, "float32") || ndim_of(medians) != 1 || extent(medians, 0) != dim)
        raise_corrupted_stage(shown, "medians.npy must hold float32 values");
    if (!has_dtype(codes, "uint64") || ndim_of(codes) != 2 || extent(codes, 0) != code_file.extent(0) ||
        extent(codes, 1) != code_file.extent(1))
        raise_corrupted_stage(shown, "codes.npy must hold uint64 words");
    ArrayView<float, 1> median_values = ArrayView<float, 1>::acquire(medians);
    ArrayView<uint64_t, 2> words = ArrayView<uint64_t, 2>::acquire(codes);
    // The medians are held to the same finiteness rule that fit applies to its input.
    if (!nuvaro::all_finite(median_values.data(), dim)) raise_corrupted_stage(shown, "medians.npy holds NaN or infinity");
    // The object is made without running its initialiser. An invalid_argument from restore becomes
    // the corrupted-stage ValueError, naming the path as the caller gave it.
    nb::object loaded = CoreIndexClass::new_without_init(cls);
    try {
        state_of(loaded).index.restore(median_values.data(), dim, words.shape(0), words.data());
    } catch (const std::invalid_argument& error) {
        raise_corrupted_stage(shown, error.what());
    }
    // The medians property is set only after restore succeeds.
    state_of(loaded).medians = medians;
    return loaded;
}

// ---------------------------------------------------------------- properties

nb::object core_index_medians(nb::handle self) { return state_of(self).medians; }

nb::object core_index_matrix(nb::handle self) {
    // The code matrix's extent; `rows` is what callers read. One snapshot for both.
    auto snapshot = state_of(self).index.snapshot();
    // An untrained index reports 0 rows and 0 dim rather than raising.
    const int64_t rows = snapshot ? snapshot->rows : 0, dim = snapshot ? snapshot->dim : 0;
    // _MatrixInfo is looked up on the module at each call; module creation binds it to
    // types.SimpleNamespace.
    return global("_MatrixInfo")("rows"_a = rows, "dim"_a = dim);
}

nb::object core_index_rows(nb::handle self) { return nb::int_(state_of(self).index.rows()); }
nb::object core_index_is_trained(nb::handle self) { return py_bool(state_of(self).index.is_trained()); }

// A change of the vector index that fails half-way puts the coarse stage back as it was:
// the code blocks are copy-on-write, so holding on to the current one costs nothing.
struct Checkpoint {
    std::shared_ptr<const nuvaro::CodeBlock> block;
};

constexpr auto kCheckpointSig = signature("_checkpoint", returns("tuple[object, npt.NDArray[np.float32] | None]"));
nb::object core_index_checkpoint(nb::handle self, const ArgsOf<kCheckpointSig>&) {
    // The Checkpoint sits on the heap, owned by the capsule, whose destructor deletes it, so the
    // held block lives as long as the token does.
    auto* saved = new Checkpoint{state_of(self).index.snapshot()};
    nb::capsule token(saved, [](void* p) noexcept { delete static_cast<Checkpoint*>(p); });
    // The medians array is paired with the token as it is now, which is None before training.
    return nb::make_tuple(token, state_of(self).medians);
}

constexpr auto kRollbackSig = signature("_rollback", {required("checkpoint", "tuple[object, npt.NDArray[np.float32] | None]")}, returns("None"));
nb::object core_index_rollback(nb::handle self, const ArgsOf<kRollbackSig>& a) {
    auto [token, medians] = unpack_pair(a[ARG(checkpoint)]);
    // Anything other than a capsule in the first place is refused with TypeError.
    if (!nb::isinstance<nb::capsule>(token)) raise(PyExc_TypeError, "not a checkpoint of the coarse stage");
    // The block is copied out as a shared_ptr before the mutation, so it stays alive even if the
    // token is released meanwhile.
    std::shared_ptr<const nuvaro::CodeBlock> block = static_cast<Checkpoint*>(nb::borrow<nb::capsule>(token).data())->block;
    // Reinstated under the writer lock, like every other mutation.
    mutate(self, [&](nuvaro::HammingIndex& index) { index.reinstate(block); });
    // The medians property takes what the checkpoint held, None included.
    state_of(self).medians = medians;
    return nb::none();
}

}  // namespace

NB_MODULE(core, m) {
    bind_module(m);
    m.doc() = "The finite-value check and the coarse candidate stage of the vector index.";
    bind_toolkit_names(m);
    import_names(m, "nuvaro_engine._persistence", {"read_config"});
    // core_index_matrix builds its result through this name, so rebinding it changes what matrix
    // returns.
    m.attr("_MatrixInfo") = nb::module_::import_("types").attr("SimpleNamespace");
    add_functions(m, {function<kRequireFiniteSig, require_finite>(
                          "Returns the array, or raises ValueError when it holds NaN or infinity."),
                      function<kPopcountKernelSig, popcount_kernel>("The Hamming-scan kernel that searches run."),
                      function<kPopcountKernelsSig, popcount_kernels>(
                          "The Hamming-scan kernels this CPU can run, the CPU's own choice first."),
                      function<kCpuFlagsSig, cpu_flags>("The CPU features that the kernels are chosen by."),
                      function<kCheckTextsSig, check_texts>(
                          "Refuses one str or bytes given as the texts of a write, as every index's add and update "
                          "does."),
                      function<kRequireSameLengthSig, require_same_length_for_python>(
                          "Refuses a write whose ids and documents differ in number, in the words every index "
                          "uses."),
                      function<kReadCandidatesSig, read_gated_candidates>(
                          "The gated index's candidates as every index reads them: an integer array of positions."),
                      function<kForcePopcountKernelSig, force_popcount_kernel>(
                          "For tests and benchmarks: runs every later search with the named kernel "
                          "(None: the CPU's own choice again).")});
    PreparedCandidatesClass::create<kPreparedNewSig, prepared_new>(
        m, "nuvaro_engine.kernels.core._PreparedCandidates",
        {method<kArraySig, prepared_array>("The positions as an array (what np.asarray makes of the set).")},
        {property<prepared_positions>("positions", returns("npt.NDArray[np.int64]"),
                                      "The positions, ascending, read-only over immutable memory.")},
        "A candidate set checked once: strictly ascending positions that every search reads as they are.");
    CoreIndexClass::create<kNewSig, core_index_new>(
        m, "nuvaro_engine.kernels.core._CoreIndex",
        {
            method<kFitSig, core_index_fit>("Learns the per-dimension medians of the vectors and encodes them."),
            method<kTrainSig, core_index_train_from_params>("Encodes the vectors against medians learned before."),
            method<kAppendSig, core_index_append>("Encodes the vectors and appends them after the current rows."),
            method<kUpdateSig, core_index_update_vector>("Replaces the codes of the row at a position."),
            method<kDeleteSig, core_index_delete_rows>("Removes the rows at the given positions, keeping the order."),
            method<kSearchFullSig, core_index_search_full>("Shortlists the nearest rows of every query by Hamming distance."),
            method<kSearchSubsetSig, core_index_search_subset>("Shortlists the nearest rows among one candidate set."),
            method<kSearchSetIfValidSig, core_index_search_subset_if_set>(
                "search_subset, or None when the candidates are not strictly ascending rows of the index."),
            method<kSearchSig, core_index_search>("Shortlists the nearest rows among each query's own candidates."),
            method<kSaveSig, core_index_save>("Writes the medians and codes to a directory."),
            class_method<kLoadSig, core_index_load>("Opens a coarse stage saved with save()."),
            method<kCheckpointSig, core_index_checkpoint>("A token that _rollback() restores the current rows from."),
            method<kRollbackSig, core_index_rollback>("Puts back the rows a _checkpoint() token holds."),
        },
        {property<core_index_medians>("medians", returns("npt.NDArray[np.float32] | None"), "Per-dimension medians the codes split at."),
         property<core_index_matrix>("matrix", returns("SimpleNamespace"), "Extent of the code matrix (rows, dim)."),
         property<core_index_rows>("rows", returns("int"), "Number of rows held."),
         property<core_index_is_trained>("is_trained", returns("bool"), "Whether the medians have been learned.")},
        "Coarse candidate stage: median bits per dimension and Hamming shortlists.");
}
