// nuvaro_engine.tuning._subk_tuner: `TunedModel` (one text retriever's sampled grid, read
// from a .npz model file), `SubkTuner` (a model with its answers remembered) and
// `default_tuner` (one shared tuner per text index type, from the models shipped in the
// package data). The grid arithmetic is nuvaro/subk_model.hpp.
//
// A model's arrays are converted and checked once, at construction, into one immutable
// `ModelGrid` held through a shared pointer: a prediction takes its own reference before
// it releases the interpreter lock, so a model rebuilt or restored meanwhile in another
// thread cannot free what the prediction reads. Copies share that grid.
#include "nuvaro/subk_model.hpp"
#include "pylayer/nuvaro_py.hpp"

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nuvaro::py;
namespace subk = nuvaro::subk;

namespace {

// ===========================================================================
// The grid of a model
// ===========================================================================

struct ModelGrid {
    ArrayView<int64_t, 1> cutoff, depth, recall_needs_corpus, vector_k;
    std::vector<double> log_corpus, log_cutoff, log_depth, log_deepest_depth;
    ArrayView<uint16_t, 3> recall, log_value;
    ArrayView<float, 2> recall_at_deep_end, recall_at_cutoff;
    ArrayView<double, 1> prices;
    subk::Grid grid;
};

nb::object as_array(nb::handle value, const char* dtype) {
    return numpy("ascontiguousarray")(value, "dtype"_a = numpy(dtype));
}

template <typename T, int NDim>
ArrayView<T, NDim> read_array(nb::handle arrays, const char* key, const char* dtype) {
    return ArrayView<T, NDim>::acquire(as_array(nb::object(arrays[key]), dtype));
}

// Natural logarithms with the same function that locates query values on the axes.
template <typename T>
std::vector<double> logarithms(const ArrayView<T, 1>& values) {
    std::vector<double> logs(static_cast<size_t>(values.shape(0)));
    for (size_t i = 0; i < logs.size(); ++i) logs[i] = subk::log_of(static_cast<double>(values.data()[i]));
    return logs;
}

// (low, high) from an iterable of exactly two numbers, each through float().
std::pair<double, double> read_range(nb::handle arrays, const char* key) {
    nb::object values = arrays[key];
    nb::list converted;
    for (nb::handle item : values) converted.append(nb::float_(item));
    auto [low, high] = unpack_pair(converted);
    return {to_double(low), to_double(high)};
}

int64_t length(nb::handle array) { return extent(array, 0); }

template <typename T, int NDim>
void require_shape(const ArrayView<T, NDim>& view, const char* key, std::initializer_list<int64_t> expected) {
    bool same = true;
    int axis = 0;
    for (int64_t e : expected) same = same && view.shape(axis++) == e;
    if (same) return;
    nb::list given;
    for (int i = 0; i < NDim; ++i) given.append(view.shape(i));
    raise(PyExc_ValueError, "{} has shape {}, but the model's axes call for {}", key, nb::tuple(given),
          shape_tuple(expected));
}

// Builds the grid from a dictionary of arrays, one key at a time in the model file's
// order, so that a bad dictionary gets the error of its first bad key; the shapes are
// compared with the axes last. Nothing of the model is touched here.
std::shared_ptr<ModelGrid> build_grid(nb::handle arrays, nb::list& names) {
    auto g = std::make_shared<ModelGrid>();
    nb::object corpus = as_array(nb::object(arrays["corpus_size"]), "int64");
    nb::object cutoff = as_array(nb::object(arrays["cutoff"]), "int64");
    nb::object depth = as_array(nb::object(arrays["depth"]), "int64");
    if (std::min({length(cutoff), length(depth), length(corpus)}) < 2)
        raise(PyExc_ValueError, "a tuned model needs at least two nodes on every axis");
    g->cutoff = ArrayView<int64_t, 1>::acquire(cutoff);
    g->depth = ArrayView<int64_t, 1>::acquire(depth);
    g->log_corpus = logarithms(ArrayView<int64_t, 1>::acquire(corpus));
    g->log_cutoff = logarithms(g->cutoff);
    g->log_depth = logarithms(g->depth);
    g->recall = read_array<uint16_t, 3>(arrays, "recall", "uint16");
    std::tie(g->grid.recall_low, g->grid.recall_high) = read_range(arrays, "recall_range");
    g->recall_at_deep_end = read_array<float, 2>(arrays, "recall_at_deep_end", "float32");
    g->recall_at_cutoff = read_array<float, 2>(arrays, "recall_at_cutoff", "float32");
    g->recall_needs_corpus = read_array<int64_t, 1>(arrays, "recall_needs_corpus", "int64");
    g->log_value = read_array<uint16_t, 3>(arrays, "log_value_per_candidate", "uint16");
    std::tie(g->grid.log_value_low, g->grid.log_value_high) = read_range(arrays, "log_value_range");
    g->log_deepest_depth = logarithms(read_array<double, 1>(arrays, "deepest_depth", "float64"));
    g->vector_k = read_array<int64_t, 1>(arrays, "vector_k", "int64");
    g->prices = read_array<double, 1>(arrays, "price", "float64");
    nb::object given_names = arrays["speed_preference"];
    for (nb::handle name : given_names)
        names.append(has_exact_type(name, &PyUnicode_Type) ? nb::borrow(name) : nb::object(nb::str(name)));

    // Predictions index every array by node position: shapes that disagree with the
    // axes would read past an array.
    const int64_t n_corpus = static_cast<int64_t>(g->log_corpus.size());
    const int64_t n_cut = g->cutoff.shape(0), n_depth = g->depth.shape(0);
    require_shape(g->recall, "recall", {n_corpus, n_cut, n_depth});
    require_shape(g->recall_at_deep_end, "recall_at_deep_end", {n_corpus, n_cut});
    require_shape(g->recall_at_cutoff, "recall_at_cutoff", {n_corpus, n_cut});
    require_shape(g->recall_needs_corpus, "recall_needs_corpus", {n_cut});
    require_shape(g->log_value, "log_value_per_candidate", {n_corpus, n_cut, n_depth});
    if (static_cast<int64_t>(g->log_deepest_depth.size()) != n_corpus)
        raise(PyExc_ValueError, "deepest_depth has {} values for {} corpus sizes",
              static_cast<Py_ssize_t>(g->log_deepest_depth.size()), static_cast<long long>(n_corpus));
    require_shape(g->vector_k, "vector_k", {n_cut});
    if (g->prices.shape(0) != static_cast<int64_t>(nb::len(names)))
        raise(PyExc_ValueError, "price has {} values for {} speed preferences",
              static_cast<long long>(g->prices.shape(0)), static_cast<Py_ssize_t>(nb::len(names)));

    subk::Grid& grid = g->grid;
    grid.n_corpus = n_corpus;
    grid.n_cut = n_cut;
    grid.n_depth = n_depth;
    grid.log_corpus = g->log_corpus.data();
    grid.log_cutoff = g->log_cutoff.data();
    grid.cutoff = g->cutoff.data();
    grid.vector_k = g->vector_k.data();
    grid.recall_needs_corpus = g->recall_needs_corpus.data();
    grid.depth = g->depth.data();
    grid.log_depth = g->log_depth.data();
    grid.log_value = g->log_value.data();
    grid.log_deepest_depth = g->log_deepest_depth.data();
    grid.recall = g->recall.data();
    grid.recall_at_deep_end = g->recall_at_deep_end.data();
    grid.recall_at_cutoff = g->recall_at_cutoff.data();
    return g;
}

// ===========================================================================
// The reduce state's view of a grid: shares it, and cannot itself be pickled, so a
// model copies (sharing its arrays) but neither pickles nor deep-copies.
// ===========================================================================

struct GridViewState {
    std::shared_ptr<const ModelGrid> grid;
    template <typename F>
    void for_each_object(F&&) {}
};
using GridView = NativeClass<GridViewState>;

constexpr auto kGridViewNewSig = signature("_GridView");
nb::object grid_view_new(nb::handle cls, const ArgsOf<kGridViewNewSig>&) { return GridView::allocate(cls); }

// The reduce form shared by both classes: made again blank by `cls.__new__(cls)`, then
// given `fields` and, for a Python subclass, its instance dictionary.
nb::object reduce_form(nb::handle self, nb::object fields) {
    nb::object dict = nb::getattr(self, "__dict__", nb::none());
    nb::object state = dict.is_none() ? fields : fields + nb::make_tuple(dict);
    nb::object newobj = nb::module_::import_("copyreg").attr("__newobj__");
    return nb::make_tuple(newobj, nb::make_tuple(self.type()), state);
}

// The fields of a reduce state: a tuple of `count` fields and perhaps a dictionary.
nb::tuple state_fields(nb::handle state, size_t count, const char* cls) {
    require_exact_type(state, &PyTuple_Type, "state", false);
    nb::tuple fields = nb::borrow<nb::tuple>(state);
    if (fields.size() != count && fields.size() != count + 1)
        raise(PyExc_ValueError, "a {} state holds {} or {} items, got {}", cls,
              static_cast<Py_ssize_t>(count), static_cast<Py_ssize_t>(count + 1),
              static_cast<Py_ssize_t>(fields.size()));
    return fields;
}

// The dictionary of a reduce state, if any, into the instance's own.
void restore_dict(nb::handle self, const nb::tuple& fields, size_t count) {
    if (fields.size() == count + 1 && !fields[count].is_none()) self.attr("__dict__").attr("update")(fields[count]);
}

// ===========================================================================
// TunedModel
// ===========================================================================

struct ModelState {
    std::shared_ptr<const ModelGrid> grid;  // null while blank
    NUVARO_OBJECT_FIELDS(speed_preferences)
};
using ModelClass = NativeClass<ModelState>;

ModelState& model_state(nb::handle self) { return ModelClass::state(self); }

[[noreturn]] void raise_blank_model() {
    raise(PyExc_RuntimeError,
          "this TunedModel holds no grid: make it with TunedModel(arrays) or TunedModel.load(path)");
}

constexpr auto kModelInitSig = signature("TunedModel", {required("arrays", "dict[str, Any]")});
nb::object model_init(nb::handle self, const ArgsOf<kModelInitSig>& a) {
    nb::object arrays = a.exact(ARG(arrays), &PyDict_Type);
    nb::list names;
    std::shared_ptr<const ModelGrid> grid = build_grid(arrays, names);
    // All or nothing: a dictionary that fails part-way leaves a rebuilt model as it was.
    ModelState& state = model_state(self);
    state.grid = std::move(grid);
    state.speed_preferences = names;
    return nb::none();
}

[[noreturn]] void raise_unknown_preference(nb::handle preference, nb::handle names) {
    raise(PyExc_ValueError, "unknown speed preference {!r}; pick one of {!r}", preference, names);
}

// The price of `preference` is at this position of `grid`'s prices; a name without a
// price (a list made longer through the setter) counts as unknown.
void require_priced(const ModelGrid* grid, int64_t position, nb::handle preference, nb::handle names) {
    if (!grid) raise_blank_model();
    if (position < 0 || position >= grid->prices.shape(0)) raise_unknown_preference(preference, names);
}

// Position of the first name equal to `preference`, or -1.
int64_t name_position(nb::handle names, nb::handle preference) {
    if (names.is_none()) raise(PyExc_TypeError, "argument of type 'NoneType' is not iterable");
    nb::list list = nb::borrow<nb::list>(names);
    // The length is read at every step: an __eq__ may change the list.
    for (size_t i = 0; i < nb::len(list); ++i) {
        nb::object name = list[i];
        if (name.equal(preference)) return static_cast<int64_t>(i);
    }
    return -1;
}

// predict_one's body with its arguments as given.
nb::object answer(nb::handle self, nb::handle corpus_size, nb::handle cutoff, nb::handle preference) {
    ModelState& state = model_state(self);
    if (!state.grid) raise_blank_model();
    nb::object names = state.speed_preferences;
    const int64_t position = name_position(names, preference);
    require_priced(state.grid.get(), position, preference, names);
    nb::int_ size_value(corpus_size);
    nb::int_ cutoff_value(cutoff);
    nb::object top_value = cutoff_value < size_value ? cutoff_value : size_value;
    nb::int_ one(1);
    if (size_value < one || top_value < one)
        raise(PyExc_ValueError,
              nb::str("{:,} passages returning {:,} results is not a question this can answer")
                  .format(size_value, top_value)
                  .c_str());
    const int64_t size = to_index64(size_value), top = to_index64(top_value);
    // Taken after the last call that can run interpreter code: this reference keeps the
    // arrays alive while the lock is released, whatever happens to the model meanwhile.
    std::shared_ptr<const ModelGrid> grid = state.grid;
    require_priced(grid.get(), position, preference, names);
    const double price = grid->prices.data()[position];
    std::unique_ptr<double[]> scratch(new (std::nothrow) double[grid->grid.scratch_size()]);
    if (!scratch) throw std::bad_alloc();
    subk::Prediction prediction;
    {
        GilRelease release;
        prediction = subk::predict(grid->grid, size, top, price, scratch.get());
    }
    nb::object recall = prediction.has_recall ? nb::object(nb::float_(prediction.recall)) : nb::none();
    static KeywordNames<4> keywords({"text_k", "vector_k", "top_k", "expected_recall"});
    return call_with_keywords<0, 4>(global("PredictionResult"), {}, keywords,
                                    {nb::int_(prediction.text_k), nb::int_(prediction.vector_k), nb::int_(top), recall});
}

// The speed preference of a call; the default is one interned string, not a new one per call.
template <typename Args>
nb::object preference_of(const Args& a) {
    if (!a.given(ARG(speed_preference))) return nb::borrow(interned("balanced"));
    return a.exact(ARG(speed_preference), &PyUnicode_Type);
}

constexpr auto kPredictOneSig = signature(
    "predict_one",
    {required("corpus_size", "int"), required("cutoff", "int"), optional("speed_preference", "'balanced'", "str")},
    returns("PredictionResult"));
nb::object model_predict_one(nb::handle self, const ArgsOf<kPredictOneSig>& a) {
    return answer(self, a[ARG(corpus_size)], a[ARG(cutoff)], preference_of(a));
}

// predict_one as native code calls it: a Python subclass's override runs instead.
nb::object ask_model(nb::handle model, nb::handle corpus_size, nb::handle cutoff, nb::handle preference) {
    nb::object override_ = find_override<kPredictOneSig, model_predict_one>(model, ModelClass::type);
    if (override_.is_valid()) return override_(corpus_size, cutoff, preference);
    return answer(model, corpus_size, cutoff, preference);
}

[[noreturn]] void raise_damaged_model(nb::handle path, const char* array, const char* problem) {
    raise(PyExc_ValueError, "Damaged tuner model '{}': {} {}", path, array, problem);
}

// A model file is checked before any class is built from it, so that a damaged one is
// refused with its name instead of answering NaN or negative depths. The raw values must
// be finite (a NaN or infinite axis would otherwise be cast to an arbitrary integer), the
// grid must build (shapes that agree with the axes) and be sound (subk::grid_fault).
// Missing arrays are left to the constructor, which reports them as KeyError.
void require_sound_model(nb::handle arrays, nb::handle path) {
    static const char* const kNumeric[] = {"corpus_size", "cutoff", "depth", "recall", "recall_range",
                                           "recall_at_deep_end", "recall_at_cutoff", "recall_needs_corpus",
                                           "log_value_per_candidate", "log_value_range", "deepest_depth",
                                           "vector_k", "price"};
    for (const char* key : kNumeric) {
        nb::object value = dict_get(arrays, key);
        if (!value.is_valid()) continue;
        nb::object array = numpy("asarray")(value);
        const std::string kind = nb::str(array.attr("dtype").attr("kind")).c_str();
        if ((kind == "f" || kind == "c") && !truth(numpy("isfinite")(array).attr("all")()))
            raise_damaged_model(path, key, "holds NaN or infinity");
    }
    nb::list names;
    std::shared_ptr<const ModelGrid> grid;
    try {
        grid = build_grid(arrays, names);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        nb::str detail = nb::str(error.value());
        raise(PyExc_ValueError, "Damaged tuner model '{}': {}", path, str_text(detail));
    }
    const subk::GridFault fault = subk::grid_fault(grid->grid, grid->prices.data(), grid->prices.shape(0));
    if (fault) raise_damaged_model(path, fault.array, fault.problem);
}

constexpr auto kModelLoadSig = signature("load", {required("path", "str | os.PathLike[str]")}, returns("Self"));
nb::object model_load(nb::handle cls, const ArgsOf<kModelLoadSig>& a) {
    nb::object path = global("Path")(a[ARG(path)]);
    nb::object archive = numpy("load")(path, "allow_pickle"_a = false);
    // Built while the archive is open; the archive is closed however the build ends.
    return with_context(archive, [&](nb::handle opened) {
        nb::dict arrays;
        nb::object files = opened.attr("files");
        for (nb::handle name : files) arrays[name] = nb::object(opened[name]);
        require_sound_model(arrays, path);
        return cls(arrays);
    });
}

nb::object model_speed_preferences(nb::handle self) { return model_state(self).speed_preferences; }

void set_model_speed_preferences(nb::handle self, nb::handle value) {
    if (!value.is_valid()) {
        model_state(self).speed_preferences = nb::none();
        return;
    }
    require_builtin_result(value, &PyList_Type);
    model_state(self).speed_preferences = nb::borrow(value);
}

constexpr auto kModelReduceSig = signature("__reduce__", returns("tuple[Any, ...]"));
nb::object model_reduce(nb::handle self, const ArgsOf<kModelReduceSig>&) {
    const ModelState& state = model_state(self);
    nb::object view = nb::none();
    if (state.grid) {
        view = GridView::allocate(GridView::type_object());
        GridView::state(view).grid = state.grid;
    }
    return reduce_form(self, nb::make_tuple(view, state.speed_preferences));
}

constexpr auto kModelSetStateSig = signature("__setstate__", {required("state", "tuple[Any, ...]")}, returns("None"));
nb::object model_setstate(nb::handle self, const ArgsOf<kModelSetStateSig>& a) {
    nb::tuple fields = state_fields(a[ARG(state)], 2, "TunedModel");
    nb::object view = fields[0], names = fields[1];
    if (!view.is_none()) require_native_result(view, GridView::type);
    require_builtin_result(names, &PyList_Type);
    ModelState& state = model_state(self);
    state.grid = view.is_none() ? nullptr : GridView::state(view).grid;
    state.speed_preferences = names;
    restore_dict(self, fields, 2);
    return nb::none();
}

// ===========================================================================
// SubkTuner
// ===========================================================================

struct TunerState {
    NUVARO_OBJECT_FIELDS(model, answered)
    bool use_cache = false;
};
using TunerClass = NativeClass<TunerState>;

TunerState& tuner_state(nb::handle self) { return TunerClass::state(self); }

// The tuner's model; a tuner made without its constructor has none to ask.
nb::object model_of(nb::handle self) {
    nb::object model = tuner_state(self).model;
    if (model.is_none())
        raise(PyExc_RuntimeError, "this SubkTuner holds no model: make it with SubkTuner(model_file)");
    return model;
}

// A model, or None; anything else is refused before it is stored.
void require_model(nb::handle model) {
    if (!model.is_none()) require_native_result(model, ModelClass::type);
}

constexpr auto kTunerInitSig = signature("SubkTuner", {required("model_file", "str | os.PathLike[str]"), optional("use_cache", "True", "bool")});
nb::object tuner_init(nb::handle self, const ArgsOf<kTunerInitSig>& a) {
    nb::object model = ModelClass::type_object().attr("load")(a[ARG(model_file)]);
    require_model(model);
    const bool use_cache = a.flag(ARG(use_cache));
    TunerState& state = tuner_state(self);
    state.model = model;
    state.use_cache = use_cache;
    state.answered = nb::dict();
    return nb::none();
}

constexpr auto kPredictSig = signature(
    "predict",
    {required("corpus_size", "int"), required("cutoff", "int"), optional("speed_preference", "'balanced'", "str")},
    returns("PredictionResult"));
nb::object tuner_predict(nb::handle self, const ArgsOf<kPredictSig>& a) {
    nb::object preference = preference_of(a);
    nb::object model = model_of(self);
    const TunerState& state = tuner_state(self);
    if (!state.use_cache) return ask_model(model, a[ARG(corpus_size)], a[ARG(cutoff)], preference);
    nb::object answered = state.answered;
    if (!has_exact_type(answered, &PyDict_Type))  // only a hand-made state leaves it out
        raise(PyExc_RuntimeError, "this SubkTuner holds no answer cache");
    // Keyed on the exact corpus size: a rounded key would hand one corpus another's answer.
    nb::int_ size(a[ARG(corpus_size)]);
    nb::int_ cutoff(a[ARG(cutoff)]);
    nb::object key = nb::make_tuple(size, size < cutoff ? nb::object(size) : nb::object(cutoff), preference);
    nb::object hit = dict_lookup(answered, key);
    if (hit.is_valid() && !hit.is_none()) return hit;
    // The model clips the cutoff itself, so every cutoff that maps to this key gets this answer.
    hit = ask_model(model, size, a[ARG(cutoff)], preference);
    answered[key] = hit;
    return hit;
}

constexpr auto kPredictAllSig = signature("predict_all", {required("corpus_size", "int"), required("cutoff", "int")},
                                          returns("dict[str, PredictionResult]"));
nb::object tuner_predict_all(nb::handle self, const ArgsOf<kPredictAllSig>& a) {
    nb::object model = model_of(self);
    nb::object names = nb::getattr(model, "speed_preferences");
    nb::dict answers;
    nb::object override_ = find_override<kPredictSig, tuner_predict>(self, TunerClass::type);
    nb::object predict = override_.is_valid() ? override_ : nb::getattr(self, "predict");
    for (nb::handle name : names) {
        require_builtin_result(name, &PyUnicode_Type);
        answers[name] = predict(a[ARG(corpus_size)], a[ARG(cutoff)], name);
    }
    return answers;
}

nb::object tuner_speed_preferences(nb::handle self) {
    return nb::list(nb::getattr(model_of(self), "speed_preferences"));
}
nb::object tuner_model(nb::handle self) { return tuner_state(self).model; }
nb::object tuner_use_cache(nb::handle self) { return py_bool(tuner_state(self).use_cache); }

constexpr auto kTunerReduceSig = signature("__reduce__", returns("tuple[Any, ...]"));
nb::object tuner_reduce(nb::handle self, const ArgsOf<kTunerReduceSig>&) {
    const TunerState& state = tuner_state(self);
    return reduce_form(self, nb::make_tuple(state.answered, state.model, py_bool(state.use_cache)));
}

constexpr auto kTunerSetStateSig = signature("__setstate__", {required("state", "tuple[Any, ...]")}, returns("None"));
nb::object tuner_setstate(nb::handle self, const ArgsOf<kTunerSetStateSig>& a) {
    nb::tuple fields = state_fields(a[ARG(state)], 3, "SubkTuner");
    nb::object answered = fields[0], model = fields[1];
    require_builtin_result(answered, &PyDict_Type);
    require_model(model);
    const bool use_cache = truth(fields[2]);
    TunerState& state = tuner_state(self);
    state.answered = answered;
    state.model = model;
    state.use_cache = use_cache;
    restore_dict(self, fields, 3);
    return nb::none();
}

// ===========================================================================
// default_tuner
// ===========================================================================

// Index type -> SubkTuner, or None when no model ships for it; for the life of the
// process, and not reachable from Python. Never freed: it must outlive the interpreter's
// own teardown of this module.
nb::handle tuner_cache;

constexpr auto kDefaultTunerSig = signature("default_tuner", {required("index_type", "str")}, returns("SubkTuner | None"));
nb::object default_tuner(nb::handle, const ArgsOf<kDefaultTunerSig>& a) {
    nb::object index_type = a[ARG(index_type)];
    if (!nb::isinstance<nb::str>(index_type) || !truth(index_type.attr("isidentifier")())) return nb::none();
    nb::object cached = dict_lookup(tuner_cache, index_type);
    if (cached.is_valid()) return cached;
    nb::object resources = global("resources");
    nb::object path =
        resources.attr("files")("nuvaro_engine.tuning").attr("joinpath")("models", index_type + nb::str(".npz"));
    nb::object tuner = nb::none();
    if (truth(path.attr("is_file")())) {
        // A real file for the load; a temporary copy is removed however the load ends.
        tuner = with_context(resources.attr("as_file")(path),
                             [](nb::handle file) { return TunerClass::type_object()(file); });
    }
    tuner_cache[index_type] = tuner;
    return tuner;
}

}  // namespace

NB_MODULE(_subk_tuner, m) {
    bind_module(m);
    m.doc() = "Per-side search depths of a hybrid search, read off a sampled grid model.";
    m.attr("resources") = nb::module_::import_("importlib.resources");
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    bind_numpy(m);
    import_names(m, "nuvaro_engine._types", {"PredictionResult"});
    tuner_cache = nb::dict().release();

    GridView::create<kGridViewNewSig, grid_view_new>(m, "nuvaro_engine.tuning._subk_tuner._GridView", {}, {});
    nb::delattr(m, "_GridView");  // reachable only through a model's reduce state

    ModelClass::create_initialized<kModelInitSig, model_init>(
        m, "nuvaro_engine.tuning._subk_tuner.TunedModel",
        {
            method<kPredictOneSig, model_predict_one>("The three depths to run at, and the recall they should get."),
            class_method<kModelLoadSig, model_load>(
                "Reads a model file (a NumPy .npz archive, pickled data refused) into a new model of the class it "
                "is called on."),
            method<kModelReduceSig, model_reduce>("The class and the arrays a copy shares with this model."),
            method<kModelSetStateSig, model_setstate>("Takes back the arrays that __reduce__ handed out."),
        },
        {property<model_speed_preferences, set_model_speed_preferences>(
            "speed_preferences", returns("list[str] | None"), "Names of the speed preferences the model prices.")},
        "One text retriever's settings, sampled on a grid by the tuner and read back off it here.");

    TunerClass::create_initialized<kTunerInitSig, tuner_init>(
        m, "nuvaro_engine.tuning._subk_tuner.SubkTuner",
        {
            method<kPredictSig, tuner_predict>(
                "The model's answer for a corpus size, a cutoff and a speed preference, asked once per key."),
            method<kPredictAllSig, tuner_predict_all>(
                "Every speed preference's answer for a corpus size and a cutoff, keyed by preference name."),
            method<kTunerReduceSig, tuner_reduce>("The class, the model and the answers a copy shares."),
            method<kTunerSetStateSig, tuner_setstate>("Takes back the model and answers that __reduce__ handed out."),
        },
        {property<tuner_speed_preferences>("speed_preferences", returns("list[str] | None"),
                                           "Names of the speed preferences the model prices."),
         property<tuner_model>("model", returns("TunedModel"), "The model the answers come from."),
         property<tuner_use_cache>("use_cache", returns("bool"), "Whether answers are remembered.")},
        "A TunedModel with its answers remembered.\n\n"
        "Answers are kept under (corpus size, cutoff clipped to the corpus size, speed preference), the corpus "
        "size exactly as int() gives it. The key is never rounded: a coarser corpus size would hand one corpus "
        "another's answer, which is wrong near a model's recall_needs_corpus, where the expected recall switches "
        "between a number and None.");

    add_functions(m, {function<kDefaultTunerSig, default_tuner>(
                         "The shared SubkTuner of the model shipped for a text index type (\"relevance\" or "
                         "\"lookup\"), or None when none ships; each model is read once per process.")});
}
