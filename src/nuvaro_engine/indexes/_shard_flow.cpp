// nuvaro_engine.indexes._shard_flow: `_StreamingCore`, the streaming sharded index. Each
// appended batch becomes one hybrid shard whose vector quantisation is frozen at the
// first shard; a search asks every shard for its raw, unfused hits and fuses all of
// them in one global pass, so text scores are compared across shards before ranking.
//
// One re-entrant lock guards the index: an append holds it from start to end, while a
// reader holds it only to copy the references of its snapshot. The lists and arrays of
// a snapshot are never changed in place (an append publishes new ones), so a reader
// works on them without the lock and never sees an append half-made.
#include "nuvaro/candidate_set.hpp"
#include "nuvaro/shard_layout.hpp"
#include "nuvaro/training_schedule.hpp"
#include "pylayer/index_toolkit.hpp"
#include "pylayer/training_rows.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

struct StreamingState {
    NUVARO_OBJECT_FIELDS(
        shards,              // list of the hybrid shards, in append order
        shard_sizes,         // list of int: documents per shard
        cumulative_offsets,  // list of int: global position of each shard's first row
        boundaries,          // quantisation table frozen at the first shard
        fit_values,          // coarse-stage values frozen with it
        // The code matrices of the shards, in shard order; joined into one matrix only
        // when saved, so that an append costs its own batch, not every row appended before.
        shard_codes,
        // The float rows of every shard, in global order, as kept batches
        // (pylayer/training_rows.hpp), while the frozen quantisation was learned from too
        // few of them; None once it stands for the data. Held here only: the shards'
        // vector sides are given the quantisation, so they keep none.
        training,
        lock, text_cls, vector_cls, speed_preference)
    nuvaro::TrainingSchedule schedule;  // of the frozen quantisation, while `training` is held
    int32_t top_k = 100;
    double alpha_text = 0.1;
    double alpha_vector = 1.0;
    int32_t rrf_k = 2;
    int32_t n_candidates = 5000;
    bool vector_takes_candidates = false;
    bool changing = false;  // an append is running (seen only by the thread that holds the lock)
};
using StreamingClass = NativeClass<StreamingState>;

StreamingState& state(nb::handle self) { return StreamingClass::state(self); }

constexpr int32_t kDefaultCandidates = 5000;

// ---------------------------------------------------------------- snapshot

// The references a reader copies and a construction, an append or a load replaces.
struct Snapshot {
    nb::object shards, shard_sizes, cumulative_offsets, boundaries, fit_values, shard_codes;
    nb::object training = nb::none();
    nuvaro::TrainingSchedule schedule{};
};

// Puts `next` in the state, all six references before any old one is dropped (`next`
// takes the old ones and drops them on return), so interpreter code that a dropped
// object runs never sees the state half replaced.
void publish(StreamingState& s, Snapshot next) {
    std::swap(s.shards, next.shards);
    std::swap(s.shard_sizes, next.shard_sizes);
    std::swap(s.cumulative_offsets, next.cumulative_offsets);
    std::swap(s.boundaries, next.boundaries);
    std::swap(s.fit_values, next.fit_values);
    std::swap(s.shard_codes, next.shard_codes);
    std::swap(s.training, next.training);
    s.schedule = next.schedule;
}

// The state's references, copied under the lock: six reference copies, no list copied.
Snapshot take_snapshot(nb::handle self) {
    Snapshot snapshot;
    nb::object lock = state(self).lock;
    with_context(lock, [&](nb::handle) {
        const StreamingState& s = state(self);
        snapshot = Snapshot{s.shards,     s.shard_sizes, s.cumulative_offsets, s.boundaries,
                            s.fit_values, s.shard_codes, s.training,   s.schedule};
        return nb::none();
    });
    return snapshot;
}

int64_t count_of(nb::handle list) { return static_cast<int64_t>(nb::len(list)); }

// ---------------------------------------------------------------- settings

// Where settings come from: the constructor's arguments or a saved settings file. One
// set of rules serves both, so a directory loads only settings a new index would take;
// a refused setting is the argument's own error for the constructor, and for a load a
// damaged directory naming the file and the key.
struct SettingsSource {
    nb::object directory = nb::none();
    const char* file = nullptr;  // "config.json" or "meta.json" while loading

    bool loading() const { return file != nullptr; }

    // "<key> must be <expectation>, got <repr>".
    [[noreturn]] void refuse(PyObject* type, const char* key, nb::handle value, const char* expectation) const {
        if (loading()) {
            nb::str detail = nb::str("{}: {} must be {}, got {!r}").format(file, key, expectation, value);
            raise_corrupted(directory, detail.c_str());
        }
        raise(type, "{} must be {}, got {!r}", key, expectation, value);
    }
};

struct Settings {
    int32_t top_k = 100;
    double alpha_text = 0.1;
    double alpha_vector = 1.0;
    int32_t rrf_k = 2;
    int32_t n_candidates = kDefaultCandidates;
    nb::object speed_preference;
};

// A whole number (not a bool, not a float: 1.5 would silently become 1) of the 32-bit
// range, at least `minimum`.
int32_t checked_count(const SettingsSource& from, const char* key, nb::handle value, int32_t minimum,
                      const char* expectation) {
    if (!is_whole_number(value)) from.refuse(PyExc_TypeError, key, value, "an integer");
    const std::optional<int64_t> count = to_index64_if_fits(value);
    if (!count || *count > INT32_MAX || *count < INT32_MIN) {
        if (!from.loading()) raise(PyExc_OverflowError, "value too large to convert to int");
        from.refuse(PyExc_OverflowError, key, value, "a 32-bit integer");
    }
    if (*count < minimum) from.refuse(PyExc_ValueError, key, value, expectation);
    return static_cast<int32_t>(*count);
}

// A finite real number: every shard's fusion refuses other weights, so an index holding
// one could never take a batch.
double checked_weight(const SettingsSource& from, const char* key, nb::handle value) {
    if (is_instance(value, &PyBool_Type)) from.refuse(PyExc_TypeError, key, value, "a finite number");
    const std::optional<double> weight = double_if_number(value);
    if (!weight) from.refuse(PyExc_TypeError, key, value, "a finite number");
    if (!std::isfinite(*weight)) from.refuse(PyExc_ValueError, key, value, "a finite number");
    return *weight;
}

// The index's settings under the rules every index is held to: result widths of at
// least 1 and a rank constant of at least 0 (the tuner and the fusion kernel refuse
// others, so every search would fail), finite weights, a candidate depth of at least 1
// (a shard's vector index could not be loaded again with another) and a speed
// preference that the BM25 tuning model names.
Settings checked_settings(const SettingsSource& from, nb::handle top_k, nb::handle alpha_text, nb::handle alpha_vector,
                          nb::handle rrf_k, nb::handle n_candidates, const char* n_candidates_key,
                          nb::handle preference) {
    Settings settings;
    settings.top_k = checked_count(from, "top_k", top_k, 1, "at least 1");
    settings.alpha_text = checked_weight(from, "alpha_text", alpha_text);
    settings.alpha_vector = checked_weight(from, "alpha_vector", alpha_vector);
    settings.rrf_k = checked_count(from, "rrf_k", rrf_k, 0, "at least 0");
    if (!n_candidates.is_none())
        settings.n_candidates = checked_count(from, n_candidates_key, n_candidates, 1, "at least 1");
    if (!from.loading()) require_exact_type(preference, &PyUnicode_Type, "speed_preference");
    if (!preference.is_none() && !has_exact_type(preference, &PyUnicode_Type))
        from.refuse(PyExc_TypeError, "speed_preference", preference, "a string");
    // Every shard is tuned with the BM25 model, whatever its text class.
    nb::object known = global("default_tuner")("relevance").attr("speed_preferences");
    if (!from.loading()) require_known_preference(known, preference);
    if (!contains(known, preference)) {
        const std::string expectation = std::string("one of ") + nb::repr(known).c_str();
        from.refuse(PyExc_ValueError, "speed_preference", preference, expectation.c_str());
    }
    settings.speed_preference = nb::borrow(preference);
    return settings;
}

// ---------------------------------------------------------------- construction

constexpr auto kNewSig = signature(
    "_StreamingCore",
    {optional("text_index_cls", "None", "Callable[[], Any] | None"), optional("vector_index_cls", "None", "type | None"),
     optional("top_k", "100", "int"), optional("alpha_text", "0.1", "float"), optional("alpha_vector", "1.0", "float"),
     optional("rrf_k", "2", "int"), optional("n_candidates", "None", "int | None"),
     optional("speed_preference", "'balanced'", "str")});

nb::object streaming_new(nb::handle cls, const ArgsOf<kNewSig>& a) {
    const Settings settings = checked_settings(SettingsSource{}, a[ARG(top_k)], a[ARG(alpha_text)], a[ARG(alpha_vector)],
                                               a[ARG(rrf_k)], a[ARG(n_candidates)], "n_candidates", a[ARG(speed_preference)]);
    nb::object text_cls = a[ARG(text_index_cls)];
    if (text_cls.is_none()) text_cls = global("_RelevanceCore");
    nb::object vector_cls = a[ARG(vector_index_cls)];
    if (vector_cls.is_none()) vector_cls = global("_NuvaroCore");
    nb::object issubclass = nb::module_::import_("builtins").attr("issubclass");
    const bool takes_candidates = truth(issubclass(vector_cls, global("_NuvaroCore")));
    nb::object lock = global("threading").attr("RLock")();
    nb::object self = StreamingClass::allocate(cls);
    StreamingState& s = state(self);
    publish(s, Snapshot{nb::list(), nb::list(), nb::list(), nb::none(), nb::none(), nb::list()});
    s.lock = lock;
    s.text_cls = text_cls;
    s.vector_cls = vector_cls;
    s.speed_preference = settings.speed_preference;
    s.top_k = settings.top_k;
    s.alpha_text = settings.alpha_text;
    s.alpha_vector = settings.alpha_vector;
    s.rrf_k = settings.rrf_k;
    s.n_candidates = settings.n_candidates;
    s.vector_takes_candidates = takes_candidates;
    return self;
}

// ---------------------------------------------------------------- shards

nb::object make_vector_index(nb::handle self) {
    const StreamingState& s = state(self);
    nb::object vector_cls = s.vector_cls;
    if (s.vector_takes_candidates) return vector_cls("n_candidates"_a = s.n_candidates);
    return vector_cls();
}

// A hybrid shard over two given sides, with the index's weights and preference; its
// fusion and depths stay the hybrid's defaults (tuned depths, default fusion).
nb::object make_shard(nb::handle self, nb::handle text_index, nb::handle vector_index) {
    const StreamingState& s = state(self);
    nb::object preference = s.speed_preference;
    return global("_VorlexCore")("text_index"_a = text_index, "vector_index"_a = vector_index, "top_k"_a = s.top_k,
                                 "alpha_text"_a = s.alpha_text, "alpha_vector"_a = s.alpha_vector,
                                 "speed_preference"_a = preference);
}

nb::object frozen_params(nb::handle boundaries, nb::handle fit_values) {
    if (boundaries.is_none() || fit_values.is_none()) return nb::none();
    return global("_Parameters")("boundaries"_a = boundaries, "fit_values"_a = fit_values);
}

// A new list: the elements of `list` and then `item`. Lists a reader may hold are never
// changed in place.
nb::list appended(nb::handle list, nb::handle item) {
    nb::list grown(list);
    grown.append(item);
    return grown;
}

// The shape of an array as text, "(3, 8)".
std::string shape_text(nb::handle array) { return nb::repr(shape_of(array)).c_str(); }

// The shard codes after an append of `rows` documents whose vector index holds `matrix`
// (None: no codes). The codes are copied, so a published matrix never changes, and must
// be one row per document, as wide and of the same type as the earlier shards' codes:
// the save joins them into one matrix whose rows are the global positions.
nb::object codes_after_append(nb::handle codes, nb::handle matrix, int64_t rows) {
    if (matrix.is_none()) return nb::borrow(codes);
    nb::object copy = numpy("array")(matrix, "copy"_a = true);
    if (ndim_of(copy) != 2 || extent(copy, 0) != rows)
        raise(PyExc_ValueError, "the vector index holds codes of shape {} for a batch of {} documents",
              shape_text(copy).c_str(), static_cast<long long>(rows));
    const int64_t parts = count_of(codes);
    if (parts > 0) {
        nb::object previous = codes[nb::int_(parts - 1)];
        if (extent(previous, 1) != extent(copy, 1) || !previous.attr("dtype").equal(copy.attr("dtype")))
            raise(PyExc_ValueError,
                  "the vector index holds {}-wide {} codes but the earlier shards hold {}-wide {} codes",
                  static_cast<long long>(extent(copy, 1)), copy.attr("dtype"),
                  static_cast<long long>(extent(previous, 1)), previous.attr("dtype"));
    }
    return appended(codes, copy);
}

// The first global position of a shard of `size` rows appended after the last one.
// Positions stay 32-bit: the new shard's rows must end within that range too, so that
// every published state also passes the check a saved directory gets when loaded.
int32_t next_offset(nb::handle sizes, nb::handle offsets, nb::handle size) {
    const int64_t n = count_of(offsets);
    const int64_t start = n == 0 ? 0 : to_index64(offsets[nb::int_(n - 1)]) + to_index64(sizes[nb::int_(n - 1)]);
    const std::optional<int64_t> rows = to_index64_if_fits(size);
    if (start > INT32_MAX || !rows || *rows > INT32_MAX - start)
        raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int32_t>(start);
}

// The rows a batch's vectors hold (their first axis, or their length), or -1 when that
// cannot be told without converting them; the vector index's fit judges the rest.
int64_t batch_rows(nb::handle vectors) {
    nb::object ndim = optional_attribute(vectors, "ndim");
    if (ndim.is_valid()) return to_index64(ndim) >= 1 ? extent(vectors, 0) : -1;
    return length_if_sized(vectors);
}

// Texts and vectors describe the same documents, refused before any side is fitted
// otherwise: the shard's size would count the texts while its codes held the vectors.
void require_matching_batch(nb::handle corpus, nb::handle vectors) {
    if (corpus.is_none()) return;  // the text index's fit judges a missing corpus
    const int64_t texts = static_cast<int64_t>(nb::len(corpus));
    const int64_t rows = batch_rows(vectors);
    if (rows >= 0 && rows != texts)
        raise(PyExc_ValueError, "corpus holds {} texts but vectors holds {} rows",
              static_cast<long long>(texts), static_cast<long long>(rows));
}

// Runs under the lock. Everything that can fail (both fits, the agreement of the new
// shard's sides, the captured parameters, the codes, the new offset and the new lists)
// happens on new objects before the fields change; then all of them are replaced
// together, so a failed append leaves nothing that a reader can see.
// Later shards reuse the first shard's quantisation, one row of edges per dimension: a
// batch of another width is refused here, in terms of dimensions, before any fit.
void require_frozen_width(nb::handle boundaries, nb::handle vectors) {
    if (boundaries.is_none()) return;
    nb::object ndim = optional_attribute(vectors, "ndim");
    if (!ndim.is_valid() || to_index64(ndim) != 2) return;
    const int64_t expected = extent(boundaries, 0), given = extent(vectors, 1);
    if (given != expected)
        raise(PyExc_ValueError,
              "vectors have dimension {}, but this index holds vectors of dimension {} (set by its "
              "first add_batch)",
              static_cast<long long>(given), static_cast<long long>(expected));
}

// A batch's vectors as a new row-major float32 array.
nb::object float_rows(nb::handle vectors) {
    return numpy("array")(vectors, "dtype"_a = numpy("float32"), "order"_a = "C");
}

// The shards and their codes after a new quantisation was learned from all `rows`: every
// shard's vector side made again with it, beside the same text side. New objects only:
// a reader's snapshot keeps the shards it holds.
struct Retrained {
    nb::list shards, codes;
};

Retrained retrained_shards(nb::handle self, const Snapshot& now, nb::handle rows, nb::handle params, bool parallel) {
    Retrained out;
    const int64_t n = count_of(now.shards);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t start = to_index64(now.cumulative_offsets[nb::int_(i)]);
        const int64_t size = to_index64(now.shard_sizes[nb::int_(i)]);
        nb::object vector_index = make_vector_index(self);
        vector_index.attr("fit")(slice_rows(rows, start, start + size), "parallel"_a = parallel, "params"_a = params);
        nb::object shard = now.shards[nb::int_(i)];
        out.shards.append(make_shard(self, shard.attr("text_index"), vector_index));
        nb::object matrix = vector_index.attr("_matrix");
        if (!matrix.is_none()) out.codes = nb::borrow<nb::list>(codes_after_append(out.codes, matrix, size));
        check_interrupt();
    }
    return out;
}

void append_shard(nb::handle self, nb::handle corpus, nb::handle vectors, bool parallel) {
    require_matching_batch(corpus, vectors);
    nb::object text_cls = state(self).text_cls;
    nb::object text_index = text_cls();
    nb::object vector_index = make_vector_index(self);
    nb::object shard = make_shard(self, text_index, vector_index);
    const bool first = count_of(state(self).shards) == 0;
    text_index.attr("fit")(corpus, "parallel"_a = parallel);
    nb::object size = nb::int_(nb::len(corpus));
    nb::object boundaries = state(self).boundaries, fit_values = state(self).fit_values;
    if (!first) require_frozen_width(boundaries, vectors);
    const Snapshot now = take_snapshot(self);
    nb::object shards_before = now.shards, codes_before = now.shard_codes;
    nb::object training = now.training;
    nuvaro::TrainingSchedule schedule = now.schedule;
    if (first) {
        vector_index.attr("fit")(vectors, "parallel"_a = parallel);
        nb::object params = vector_index.attr("_params");
        if (!params.is_none()) {
            boundaries = params.attr("boundaries");
            fit_values = params.attr("fit_values");
            // Learned from this batch alone: kept to learn again from while too few (a copy:
            // the caller's array may change). The shard's side is given what it learned, so
            // that the rows are held once, here.
            nb::object rows = float_rows(vectors);
            const int64_t n = ndim_of(rows) == 2 ? extent(rows, 0) : nuvaro::kTrainingRows;
            if (!nuvaro::trained_for_good(n)) {
                vector_index.attr("fit")(vectors, "parallel"_a = parallel, "params"_a = params);
                training = kept_copy(rows);
                schedule.trained(n);
            }
        }
    } else if (!training.is_none()) {
        // The frozen quantisation was learned from too few rows: learned again from all
        // of them on the vector index's schedule, and every shard made again with it. The
        // batch is fitted as always first, so it is refused as always.
        vector_index.attr("fit")(vectors, "parallel"_a = parallel, "params"_a = frozen_params(boundaries, fit_values));
        nb::object batch = float_rows(vectors);
        training = kept_with(training, batch);
        schedule.record(extent(batch, 0));
        int64_t held = 0;
        for (nb::handle part : training) held += extent(part, 0);
        train_when_due(training, schedule, held, [&](nb::handle rows) {
            nb::object trainer = make_vector_index(self);
            trainer.attr("fit")(rows, "parallel"_a = parallel);
            nb::object params = trainer.attr("_params");
            if (params.is_none()) return;
            boundaries = params.attr("boundaries");
            fit_values = params.attr("fit_values");
            nb::object frozen = frozen_params(boundaries, fit_values);
            Retrained again = retrained_shards(self, now, rows, frozen, parallel);
            shards_before = again.shards;
            codes_before = again.codes;
            vector_index.attr("fit")(vectors, "parallel"_a = parallel, "params"_a = frozen);
        });
    } else {
        nb::object params = frozen_params(boundaries, fit_values);
        vector_index.attr("fit")(vectors, "parallel"_a = parallel, "params"_a = params);
    }
    nb::object matrix = vector_index.attr("_matrix");
    // The same agreement a load demands of every shard it opens.
    const int64_t rows = to_index64(size);
    const std::string problem = nuvaro::shard_counts_problem(
        {rows, to_index64(text_index.attr("size")), to_index64(vector_index.attr("size")),
         matrix.is_none() ? -1 : extent(numpy("asarray")(matrix), 0)});
    if (!problem.empty()) raise(PyExc_ValueError, "the new shard does not hold its batch: " + problem);
    StreamingState& s = state(self);
    nb::object codes = codes_after_append(codes_before, matrix, rows);
    nb::object offset = nb::int_(next_offset(s.shard_sizes, s.cumulative_offsets, size));
    nb::object shards = appended(shards_before, shard);
    nb::object sizes = appended(s.shard_sizes, size);
    nb::object offsets = appended(s.cumulative_offsets, offset);
    if (training.is_none()) schedule.forget();
    publish(s, Snapshot{shards, sizes, offsets, boundaries, fit_values, codes, training, schedule});
}

// Marks an append as running for as long as it lives, on every path out.
class ChangeInProgress {
public:
    explicit ChangeInProgress(nb::handle self) : self_(nb::borrow(self)) { state(self_).changing = true; }
    ~ChangeInProgress() { state(self_).changing = false; }
    ChangeInProgress(const ChangeInProgress&) = delete;
    ChangeInProgress& operator=(const ChangeInProgress&) = delete;

private:
    nb::object self_;
};

constexpr auto kAddBatchSig =
    signature("add_batch",
              {required("corpus", "list[str]"), required("vectors", "npt.ArrayLike"),
               optional("parallel", "False", "bool")},
              returns("None"));

nb::object streaming_add_batch(nb::handle self, const ArgsOf<kAddBatchSig>& a) {
    // Read first: a third batch argument (ids, texts, vectors) lands here, and is refused
    // naming `parallel` before anything else is read.
    const bool parallel = a.flag(ARG(parallel));
    nb::object corpus = read_texts(a[ARG(corpus)], "corpus");
    nb::object vectors = a[ARG(vectors)];
    nb::object lock = state(self).lock;
    return with_context(lock, [&](nb::handle) {
        // Another thread waits for the lock, so only this one can find an append running:
        // a side of the shard being built (its fit, a text's method, a vector's
        // conversion) calling back into the index. That nested append would publish
        // first and then be overwritten by this one, so it is refused; searches and saves
        // from there stay allowed and see the state before this append.
        if (state(self).changing)
            raise(PyExc_RuntimeError,
                  "add_batch was called from inside another add_batch of the same index; changes cannot be nested");
        ChangeInProgress running(self);
        append_shard(self, corpus, vectors, parallel);
        return nb::none();
    });
}

// ---------------------------------------------------------------- search

// The global candidate set cut into each shard's local positions: one int64 array per
// entry of `sizes`, ascending and without repeats; positions in no shard are dropped.
nb::object split_candidates(nb::handle candidates, nb::handle starts, nb::handle sizes) {
    nb::object given = read_candidates(candidates, CandidateShape::flattened);
    if (given.is_none()) return nb::none();
    nb::object flat = numpy("ascontiguousarray")(given, "dtype"_a = numpy("int64"));
    nb::object size_array = numpy("ascontiguousarray")(sizes, "dtype"_a = numpy("int64"));
    const auto flat_view = ArrayView<int64_t, 1>::acquire(flat);
    const auto start_view = ArrayView<int64_t, 1>::acquire(starts);
    const auto size_view = ArrayView<int64_t, 1>::acquire(size_array);
    const int64_t shards = size_view.shape(0);
    if (start_view.shape(0) != shards) raise(PyExc_ValueError, "one start is needed per shard");
    // A set that is already ascending and unique (what a candidate store hands out) is
    // split where it lies, read only; any other is sorted into a copy first.
    std::vector<int64_t> copied;
    const int64_t* sorted = flat_view.data();
    std::vector<nuvaro::CandidateRange> ranges;
    {
        GilRelease release;
        int64_t count = flat_view.shape(0);
        if (!nuvaro::scan_candidates(sorted, count, std::numeric_limits<int64_t>::max()).strictly_ascending) {
            copied.assign(sorted, sorted + count);
            nuvaro::sort_unique(copied);
            sorted = copied.data();
            count = static_cast<int64_t>(copied.size());
        }
        ranges = nuvaro::split_by_shard(sorted, count, start_view.data(), size_view.data(), shards);
    }
    nb::list split;
    std::vector<int64_t*> outputs;
    for (const nuvaro::CandidateRange& range : ranges) {
        const auto local = ResultArray<int64_t>::empty({range.size()});
        outputs.push_back(local.data());
        split.append(local.array());
    }
    {
        GilRelease release;
        for (size_t s = 0; s < ranges.size(); ++s)
            nuvaro::to_local(sorted + ranges[s].begin, ranges[s].size(), start_view.data()[s], outputs[s]);
    }
    return split;
}

// One side of a shard's raw hits, checked before it is read: `rows` rows (of `columns`
// columns when that is not negative), as a C-contiguous array of `dtype`.
nb::object hit_rows(nb::handle value, const char* what, int64_t rows, int64_t columns, const char* dtype) {
    nb::object checked = checked_matrix(value, what, rows, columns);
    return numpy("ascontiguousarray")(checked, "dtype"_a = numpy(dtype));
}

struct ShardHits {
    nb::object text_ids, text_scores, vector_ids, vector_distances;  // unset for a shard not searched
};

// A (shards, queries, width) id block and value block with every shard's hits of one
// side; a shard not searched keeps only empty slots.
std::pair<nb::object, nb::object> fusion_blocks(const std::vector<ShardHits>& hits, bool text, int64_t queries,
                                                int64_t width) {
    const int64_t shards = static_cast<int64_t>(hits.size());
    const auto ids = ResultArray<int64_t>::empty({shards, queries, width});
    // The vector side's distances are stacked as float32, the text side's scores as float64.
    std::optional<ResultArray<double>> scores;
    std::optional<ResultArray<float>> distances;
    if (text)
        scores.emplace(ResultArray<double>::empty({shards, queries, width}));
    else
        distances.emplace(ResultArray<float>::empty({shards, queries, width}));
    std::vector<ArrayView<int64_t, 2>> id_views;
    std::vector<ArrayView<double, 2>> value_views;
    std::vector<nuvaro::ShardHitRows<double>> rows;
    for (const ShardHits& shard : hits) {
        const nb::object& shard_ids = text ? shard.text_ids : shard.vector_ids;
        const nb::object& shard_values = text ? shard.text_scores : shard.vector_distances;
        if (!shard_ids.is_valid()) {
            rows.push_back({});
            continue;
        }
        id_views.push_back(ArrayView<int64_t, 2>::acquire(shard_ids));
        value_views.push_back(ArrayView<double, 2>::acquire(shard_values));
        // The buffers themselves, not what their objects claim, bound what is read.
        if (id_views.back().shape(0) != queries || value_views.back().shape(0) != queries ||
            value_views.back().shape(1) != id_views.back().shape(1))
            raise(PyExc_ValueError, "shard hits changed shape in conversion");
        rows.push_back({id_views.back().data(), value_views.back().data(), id_views.back().shape(1)});
    }
    int64_t* id_block = ids.data();
    if (text) {
        double* value_block = scores->data();
        GilRelease release;
        nuvaro::stack_shard_hits(rows, queries, width, id_block, value_block);
    } else {
        float* value_block = distances->data();
        GilRelease release;
        nuvaro::stack_shard_hits(rows, queries, width, id_block, value_block);
    }
    return {ids.array(), text ? scores->array() : distances->array()};
}

// ---------------------------------------------------------------- shard team

// Runs task(i) for i in [0, count) on `team` threads: the calling thread and team - 1
// started here, each taking the next index in turn, every task with the interpreter lock
// held (the shards' kernels release it). After a task fails no further index is taken;
// the tasks under way finish, and the failure of the lowest index is rethrown unchanged,
// the one a loop over the indexes in order would have met first.
template <typename Task>
void run_on_team(int64_t count, int64_t team, Task&& task) {
    std::atomic<int64_t> next{0};
    std::atomic<bool> stopped{false};
    int64_t failed_index = count;  // written only with the interpreter lock held
    std::exception_ptr failure;
    auto work = [&] {
        while (!stopped.load()) {
            const int64_t i = next.fetch_add(1);
            if (i >= count) return;
            try {
                task(i);
            } catch (...) {
                if (i < failed_index) {
                    failed_index = i;
                    failure = std::current_exception();
                }
                stopped = true;
            }
        }
    };
    std::vector<std::thread> helpers;
    for (int64_t t = 1; t < team; ++t) {
        try {
            helpers.emplace_back([&work] {
                nb::gil_scoped_acquire gil;
                work();
            });
        } catch (const std::system_error&) {
            break;  // no thread to be had: the threads already running share the work
        }
    }
    work();
    {
        GilRelease release;
        for (std::thread& helper : helpers) helper.join();
    }
    if (failure) std::rethrow_exception(failure);
    // A Ctrl-C that came while this thread waited for the others is raised now, before
    // the caller goes on with what they made.
    if (!helpers.empty()) check_interrupt();
}

// The methods a shard and its text side would run unless a subclass replaced them, taken
// at module start-up: rebinding the module's names does not change them.
nb::handle native_retrieve_raw;     // _VorlexCore._retrieve_raw
nb::handle native_text_search_raw;  // _RelevanceCore.search_raw

bool class_method_is(nb::handle object, const char* name, nb::handle method) {
    return nb::getattr(class_of(object), name).is(method);
}

// The text side that can tokenise a query batch for every shard in `searched`, or an
// unset object when some shard must tokenise for itself: each shard runs the hybrid's
// own retrieval, and all text sides are of one class that keeps the BM25 retrieval and
// tokenise with the same settings.
nb::object shared_tokenizer(nb::handle shards, const std::vector<int64_t>& searched) {
    nb::object first, first_settings;
    for (int64_t s : searched) {
        nb::object shard = shards[nb::int_(s)];
        if (!class_method_is(shard, "_retrieve_raw", native_retrieve_raw)) return {};
        nb::object text = shard.attr("text_index");
        if (!class_method_is(text, "search_raw", native_text_search_raw)) return {};
        if (!first.is_valid()) {
            first = text;
            first_settings = text.attr("_tokenizer");
        } else if (!class_of(text).is(class_of(first)) || !text.attr("_tokenizer").equal(first_settings)) {
            return {};
        }
    }
    return first;
}

// One chunk of queries: every shard with allowed documents is asked for its raw hits,
// and all of them are fused in one call of the fusion kernel. When the text sides
// tokenise alike the chunk is tokenised once for all of them. With `parallel`, the shards
// are spread over threads when there are at least as many shards as one shard's own
// search could keep threads busy (it shares out its queries); each shard then searches on
// its own thread, so it is asked for no threads of its own.
nb::object search_chunk(nb::handle self, nb::handle shards, nb::handle starts, nb::handle texts, nb::handle vectors,
                        int32_t k, bool parallel, nb::handle split) {
    const int64_t queries = count_of(texts);
    const int64_t n_shards = count_of(shards);
    std::vector<ShardHits> hits(static_cast<size_t>(n_shards));
    std::vector<int64_t> searched;
    std::vector<nb::object> locals(static_cast<size_t>(n_shards));
    for (int64_t s = 0; s < n_shards; ++s) {
        nb::object local = split.is_none() ? nb::none() : nb::object(split[nb::int_(s)]);
        if (!local.is_none() && extent(local, 0) == 0) continue;  // no allowed document: not searched
        locals[static_cast<size_t>(s)] = local;
        searched.push_back(s);
    }
    const int64_t n_searched = static_cast<int64_t>(searched.size());
    nb::object tokenizer = shared_tokenizer(shards, searched);
    nb::object query_input = nb::borrow(texts);
    if (tokenizer.is_valid()) query_input = tokenizer.attr("_query_tokens")(texts);
    nb::object resolve_threads = global("resolve_num_threads");
    const int64_t shard_team = to_index64(resolve_threads(py_bool(parallel), n_searched));
    const int64_t query_team = to_index64(resolve_threads(py_bool(parallel), queries));
    // Only shards that all run the package's own retrieval are spread: then which thread
    // runs a shard, and the flag it is handed, cannot be seen from outside, and the
    // results are those of the shards searched one after another.
    const bool spread = tokenizer.is_valid() && shard_team >= 2 && shard_team >= query_team;
    nb::object shard_parallel = py_bool(parallel && !spread);
    nb::object depth = nb::int_(k);
    const char* method = tokenizer.is_valid() ? "_retrieve_raw_tokens" : "_retrieve_raw";
    run_on_team(n_searched, spread ? shard_team : 1, [&](int64_t i) {
        const int64_t s = searched[static_cast<size_t>(i)];
        nb::object shard = shards[nb::int_(s)];
        nb::object raw = nb::getattr(shard, method)(query_input, vectors, depth, shard_parallel,
                                                    locals[static_cast<size_t>(s)]);
        auto items = unpack_exactly(raw, 4);
        ShardHits& shard_hits = hits[static_cast<size_t>(s)];
        shard_hits.text_ids = hit_rows(items[0], "shard text ids", queries, -1, "int64");
        const int64_t text_columns = extent(shard_hits.text_ids, 1);
        shard_hits.text_scores = hit_rows(items[1], "shard text scores", queries, text_columns, "float64");
        shard_hits.vector_ids = hit_rows(items[2], "shard vector ids", queries, -1, "int64");
        const int64_t vector_columns = extent(shard_hits.vector_ids, 1);
        shard_hits.vector_distances = hit_rows(items[3], "shard vector distances", queries, vector_columns, "float64");
    });
    int64_t text_width = 1, vector_width = 1;
    for (const ShardHits& shard_hits : hits) {
        if (!shard_hits.text_ids.is_valid()) continue;
        text_width = std::max(text_width, extent(shard_hits.text_ids, 1));
        vector_width = std::max(vector_width, extent(shard_hits.vector_ids, 1));
    }
    auto [text_ids, text_scores] = fusion_blocks(hits, true, queries, text_width);
    auto [vector_ids, vector_distances] = fusion_blocks(hits, false, queries, vector_width);
    const StreamingState& s = state(self);
    return global("_process_batch")(vector_ids, vector_distances, text_ids, text_scores, starts, "top_k"_a = k,
                                    "rrf_k"_a = s.rrf_k, "alpha_distance"_a = s.alpha_vector,
                                    "alpha_bm25"_a = s.alpha_text);
}

std::pair<nb::object, nb::object> fused_pair(nb::handle fused) {
    require_builtin_result(fused, &PyTuple_Type);
    auto items = unpack_exactly(fused, 2);
    return {items[0], items[1]};
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Queries per chunk. The batching policy leaves a batch at or below its query threshold
// whole, but over many shards such a batch can hold more hits than memory does, so it
// is cut by the same per-query estimate as a larger batch would be.
int64_t search_chunk_width(int64_t n_queries, int64_t bytes_per_query, nb::handle batch_size, nb::handle threads) {
    const int64_t width = chunk_width(n_queries, bytes_per_query, batch_size, threads);
    if (width < n_queries || !batch_size.is_none() || n_queries < 2) return width;
    nb::object policy = nb::module_::import_("nuvaro_engine.kernels._batching");
    const int64_t threshold = to_index64(policy.attr("AUTO_CHUNK_MIN_QUERIES"));
    if (n_queries > threshold) return width;
    const int64_t bounded = chunk_width(threshold + 1, bytes_per_query, batch_size, threads);
    if (bounded >= n_queries) return width;
    return ceil_div(n_queries, ceil_div(n_queries, bounded));
}

constexpr auto kSearchSig =
    signature("search",
              {required("query_text", "str | Sequence[str]"), required("query_vector", "npt.ArrayLike"),
               optional("k", "None", "int | None"), optional("parallel", "False", "bool"),
               optional("batch_size", "None", "int | None"), optional("candidates", "None", "npt.ArrayLike | None")},
              returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]"));

nb::object streaming_search(nb::handle self, const ArgsOf<kSearchSig>& a) {
    const Snapshot snapshot = take_snapshot(self);
    const int64_t n_shards = count_of(snapshot.shards);
    if (n_shards == 0)
        return nb::make_tuple(ResultArray<int64_t>::empty({0}).array(), ResultArray<double>::empty({0}).array());
    nb::object k_given = a[ARG(k)];
    const int32_t k = k_given.is_none() ? state(self).top_k : to_int32(k_given, "k");
    const bool parallel = a.flag(ARG(parallel));
    nb::object query_text = a[ARG(query_text)], query_vector = a[ARG(query_vector)];
    // Every shard fuses its text hits with its vector hits: there is no text-only search.
    if (query_vector.is_none())
        raise(PyExc_ValueError,
              "the streaming index searches by text and vector together: give query_vector, one vector per query");
    const bool single = nb::isinstance<nb::str>(query_text);
    nb::list texts;
    // A list of floats or of rows is the array it spells, as the stub and the vector
    // index take it.
    nb::object vectors = numpy("asarray")(query_vector);
    if (single) {
        texts.append(query_text);
        if (ndim_of(vectors) == 1) vectors = numpy("expand_dims")(vectors, 0);
    } else {
        texts = nb::list(query_text);
    }
    require_query_texts(texts);
    require_matching_queries(texts, vectors);
    const int64_t n_queries = count_of(texts);
    nb::object starts = numpy("array")(snapshot.cumulative_offsets, "dtype"_a = numpy("int64"));
    nb::object split = split_candidates(a[ARG(candidates)], starts, snapshot.shard_sizes);
    const int64_t columns = 2 * to_index64(global("MAX_DEFAULT_SUB_K"));
    nb::object threads = global("resolve_num_threads")(py_bool(parallel), n_queries);
    const int64_t bytes_per_query = 32 * (n_shards * columns + k);
    const int64_t batch = search_chunk_width(n_queries, bytes_per_query, a[ARG(batch_size)], threads);
    if (batch >= n_queries) {
        auto [ids, scores] =
            fused_pair(search_chunk(self, snapshot.shards, starts, texts, vectors, k, parallel, split));
        if (single) return nb::make_tuple(ids[nb::int_(0)], scores[nb::int_(0)]);
        return nb::make_tuple(ids, scores);
    }
    nb::object ids = ResultArray<int64_t>::full({n_queries, k}, -1).array();
    nb::object scores = ResultArray<double>::zeros({n_queries, k}).array();
    for_each_chunk(n_queries, batch, [&](int64_t start, int64_t stop) {
        auto [chunk_ids, chunk_scores] =
            fused_pair(search_chunk(self, snapshot.shards, starts, slice_rows(texts, start, stop),
                                    slice_rows(vectors, start, stop), k, parallel, split));
        put_rows(ids, start, stop, chunk_ids, "fused ids");
        put_rows(scores, start, stop, chunk_scores, "fused scores");
    });
    return nb::make_tuple(ids, scores);
}

// ---------------------------------------------------------------- save and load

constexpr const char* kBinEdges = "bin_edges.npy";
constexpr const char* kMedians = "medians.npy";
constexpr const char* kAllBytes = "all_bytes.npy";
constexpr const char* kConfig = "config.json";

// "shard_" and the shard number, zero-padded to at least four digits.
std::string shard_directory_name(int64_t shard) {
    char name[32];
    std::snprintf(name, sizeof name, "shard_%04lld", static_cast<long long>(shard));
    return name;
}

// The registry name of `cls`: the last name it is registered under, else `fallback`.
nb::object registered_name(nb::handle registered, nb::handle cls, const char* fallback) {
    nb::object name = nb::str(fallback);
    for (nb::handle pair : registered) {
        auto entry = unpack_exactly(pair, 2);
        if (entry[1].is(cls)) name = entry[0];
    }
    return name;
}

// All shards' codes in one matrix, or None when no shard had any.
nb::object joined_codes(nb::handle codes) {
    const int64_t parts = count_of(codes);
    if (parts == 0) return nb::none();
    if (parts == 1) return codes[nb::int_(0)];
    return numpy("concatenate")(codes);
}

void save_named_array(nb::handle directory, const char* name, nb::handle array) {
    save_array(nb::str(path_join(directory, name)), array);
}

void remove_file(nb::handle directory, const char* name) {
    path_join(directory, name).attr("unlink")("missing_ok"_a = true);
}

constexpr auto kSaveSig = signature("save", {required("directory", "str"), optional("base_dir", "None", "str | None")},
                                     returns("None"));

nb::object streaming_save(nb::handle self, const ArgsOf<kSaveSig>& a) {
    nb::object given = a.exact(ARG(directory), &PyUnicode_Type);
    nb::object target = global("resolve_directory")(given, a[ARG(base_dir)]);
    const Snapshot snapshot = take_snapshot(self);
    const StreamingState& s = state(self);
    nb::object registered = nb::list(global("_ENGINE_REGISTRY").attr("items")());
    const int64_t n_shards = count_of(snapshot.shards);
    nb::dict config;
    config["index_type"] = "streaming_hybrid";
    config["text_index_type"] = registered_name(registered, s.text_cls, "relevance");
    config["vector_index_type"] = registered_name(registered, s.vector_cls, "nuvaro");
    config["n_shards"] = nb::int_(n_shards);
    config["shard_sizes"] = snapshot.shard_sizes;
    config["cumulative_offsets"] = snapshot.cumulative_offsets;
    config["speed_preference"] = s.speed_preference;
    config["top_k"] = nb::int_(s.top_k);
    config["rrf_k"] = nb::int_(s.rrf_k);
    config["alpha_text"] = nb::float_(s.alpha_text);
    config["alpha_vector"] = nb::float_(s.alpha_vector);
    config["n_candidates"] = nb::int_(s.n_candidates);
    if (!snapshot.training.is_none()) write_schedule(config, snapshot.schedule);
    json_text(config);  // a setting JSON cannot hold fails before anything is written
    nb::object all_bytes = joined_codes(snapshot.shard_codes);

    // The shards, the arrays and config.json are swapped in together. config.json goes
    // first and comes back last, and arrays the index no longer has are removed, so even
    // a save written in place (nested in another save) never pairs a new config.json with
    // stale files.
    DirectorySave save(target);
    const nb::object& directory = save.path();
    std::vector<std::string> owned = {kConfig, kBinEdges, kMedians, kAllBytes, kTrainingFile};
    remove_file(directory, kConfig);
    for (int64_t i = 0; i < n_shards; ++i) {
        const std::string name = shard_directory_name(i);
        nb::object shard = snapshot.shards[nb::int_(i)];
        shard.attr("save")(nb::str(path_join(directory, name.c_str())));
        owned.push_back(name);
    }
    if (!snapshot.boundaries.is_none()) {
        save_named_array(directory, kBinEdges, snapshot.boundaries);
        save_named_array(directory, kMedians, snapshot.fit_values);
    } else {
        remove_file(directory, kBinEdges);
        remove_file(directory, kMedians);
    }
    if (!all_bytes.is_none())
        save_named_array(directory, kAllBytes, all_bytes);
    else
        remove_file(directory, kAllBytes);
    // Only while the frozen quantisation still learns again as the index grows.
    if (!snapshot.training.is_none())
        save_named_array(directory, kTrainingFile, numpy("concatenate")(snapshot.training));
    else
        remove_file(directory, kTrainingFile);
    global("write_config")(path_join(directory, kConfig), config);
    save.commit(owned);
    return nb::none();
}

// A saved list of shard counts: exactly a list of integers, one per shard.
std::vector<int64_t> saved_counts(nb::handle value, const char* key, int64_t n_shards, nb::handle directory,
                                  const char* file) {
    const std::string wrong =
        std::string(file) + ": " + key + " must be a list of " + std::to_string(n_shards) + " integers";
    if (!nb::isinstance<nb::list>(value) || count_of(value) != n_shards) raise_corrupted(directory, wrong.c_str());
    std::vector<int64_t> counts;
    for (nb::handle item : value) {
        if (!has_exact_type(item, &PyLong_Type)) raise_corrupted(directory, wrong.c_str());
        const std::optional<int64_t> count = to_index64_if_fits(item);
        if (!count) raise_corrupted(directory, wrong.c_str());
        counts.push_back(*count);
    }
    return counts;
}

// n_shards, shard_sizes and cumulative_offsets must describe consecutive shards that a
// search can address; a directory where they do not is refused before any shard loads.
std::vector<int64_t> checked_shard_sizes(nb::handle n_shards, nb::handle sizes, nb::handle offsets,
                                         nb::handle directory, const char* file) {
    const std::string prefix = std::string(file) + ": ";
    if (!has_exact_type(n_shards, &PyLong_Type)) raise_corrupted(directory, (prefix + "n_shards must be an integer").c_str());
    const std::optional<int64_t> count = to_index64_if_fits(n_shards);
    if (!count || *count < 0) raise_corrupted(directory, (prefix + "n_shards must not be negative").c_str());
    std::vector<int64_t> size_list = saved_counts(sizes, "shard_sizes", *count, directory, file);
    const std::vector<int64_t> offset_list = saved_counts(offsets, "cumulative_offsets", *count, directory, file);
    const char* problem = nuvaro::shard_runs_problem(size_list.data(), offset_list.data(), *count);
    if (problem) raise_corrupted(directory, (prefix + problem).c_str());
    return size_list;
}

// A registry name in the settings: a str when present (a list or a number would fail
// the registry's lookup with an unrelated error).
nb::object saved_type_name(const SettingsSource& from, nb::handle get, const char* key, const char* fallback) {
    nb::object name = get(key, fallback);
    if (!has_exact_type(name, &PyUnicode_Type)) from.refuse(PyExc_TypeError, key, name, "a string");
    return name;
}

// The codes a loaded shard's vector index exposes, checked against the other shards'
// (one width and one element type), or None.
struct LoadedCodes {
    nb::list matrices;
    int64_t width = -1;
    nb::object dtype = nb::none();
};

void add_loaded_codes(LoadedCodes& codes, nb::handle matrix, const std::string& shard, nb::handle directory) {
    if (ndim_of(matrix) != 2) raise_corrupted(directory, (shard + ": the vector index's codes are not a matrix").c_str());
    if (codes.width < 0) {
        codes.width = extent(matrix, 1);
        codes.dtype = matrix.attr("dtype");
    } else if (extent(matrix, 1) != codes.width || !matrix.attr("dtype").equal(codes.dtype)) {
        raise_corrupted(directory, (shard + ": the vector index's codes differ in width or type from shard_0000's").c_str());
    }
    codes.matrices.append(matrix);
}

// bin_edges.npy and medians.npy: one float64 row of at least two edges and one
// floating-point median per dimension, as many dimensions as the shards' codes have.
void check_frozen_params(nb::handle boundaries, nb::handle fit_values, int64_t width, nb::handle directory) {
    if (!has_dtype(boundaries, "float64") || ndim_of(boundaries) != 2 || extent(boundaries, 1) < 2)
        raise_corrupted(directory, "bin_edges.npy must hold a two-dimensional float64 table of bin edges");
    const int64_t dims = extent(boundaries, 0);
    if (ndim_of(fit_values) != 1 || extent(fit_values, 0) != dims ||
        !fit_values.attr("dtype").attr("kind").equal(nb::str("f")))
        raise_corrupted(directory, "medians.npy must hold one floating-point value per row of bin_edges.npy");
    if (width >= 0 && dims != width) {
        const std::string detail = "bin_edges.npy has " + std::to_string(dims) + " rows but the shards' vectors have " +
                                   std::to_string(width) + " dimensions";
        raise_corrupted(directory, detail.c_str());
    }
}

// all_bytes.npy: the codes of every shard that has codes, in shard order, so one row
// per document of those shards, as wide and of the same type as theirs.
void check_all_bytes(nb::handle all_bytes, const LoadedCodes& codes, int64_t rows, nb::handle directory) {
    const bool shaped = ndim_of(all_bytes) == 2 && extent(all_bytes, 0) == rows &&
                        (codes.width < 0 || extent(all_bytes, 1) == codes.width) &&
                        (codes.dtype.is_none() || all_bytes.attr("dtype").equal(codes.dtype));
    if (shaped) return;
    nb::str held = nb::str("all_bytes.npy holds {} codes of shape {}, but ").format(all_bytes.attr("dtype"),
                                                                                 shape_of(all_bytes));
    nb::str expected = codes.width < 0 ? nb::str("the shards hold no codes")
                                       : nb::str("the shards hold {} rows of {} codes {} wide")
                                             .format(rows, codes.dtype, codes.width);
    raise_corrupted(directory, (std::string(held.c_str()) + expected.c_str()).c_str());
}

// training.npy, when saved: the float rows of every document, as wide as the frozen
// quantisation, fewer than it takes to stand for the data, finite; with the schedule of
// its quantisation. Without it (every earlier save) the frozen quantisation stays.
nb::object read_training_rows(nb::handle directory, nb::handle boundaries, int64_t coded_rows,
                              const std::vector<nuvaro::ShardCounts>& counts) {
    int64_t documents = 0;
    for (const nuvaro::ShardCounts& c : counts) documents += c.declared;
    const int64_t width = boundaries.is_none() ? -1 : extent(boundaries, 0);
    const std::string refusal = std::string(kTrainingFile) + " must hold finite float32 rows, one per document and as "
                                "wide as bin_edges.npy, fewer than " + std::to_string(nuvaro::kTrainingRows);
    // Rows read against the documents, which the coded rows must all be.
    nb::object rows = read_kept_rows(directory, directory, documents, width, refusal);
    if (!rows.is_none() && documents != coded_rows) raise_corrupted(directory, refusal.c_str());
    return rows;
}

constexpr const char* kLegacyDepthWarning =
    "Index at '%s' was saved with text_k=%s, vector_k=%s. Streaming indexes now take their search depths from the "
    "tuner only; the saved values are ignored.";

constexpr auto kLoadSig = signature("load", {required("directory", "str"), optional("base_dir", "None", "str | None")},
                                     returns("Self"));

// Opens only a directory whose parts agree: settings a new index would take, shard
// bookkeeping whose runs follow each other, shards whose sides hold the declared count,
// and arrays of the shape the shards give them.
constexpr char kIndexType[] = "streaming_hybrid";
nb::object streaming_load(nb::handle cls, const ArgsOf<kLoadSig>& a) {
    nb::object given = a.exact(ARG(directory), &PyUnicode_Type);
    nb::object directory = global("resolve_directory")(given, a[ARG(base_dir)]);
    nb::object config_path = path_join(directory, kConfig);
    const bool has_config = path_exists(config_path);
    if (!has_config) global("require_saved_index")(directory, "meta.json");  // older saves: meta.json alone
    const SettingsSource from{directory, has_config ? kConfig : "meta.json"};
    nb::object settings = has_config ? global("read_config")(config_path)
                                     : read_json_object(path_join(directory, "meta.json"), directory, kSettingsFileLimit);
    nb::object get = settings.attr("get");
    nb::object registry = global("_ENGINE_REGISTRY");
    nb::object text_cls =
        registry.attr("get")(saved_type_name(from, get, "text_index_type", "relevance"), global("_RelevanceCore"));
    nb::object vector_cls =
        registry.attr("get")(saved_type_name(from, get, "vector_index_type", "nuvaro"), global("_NuvaroCore"));
    nb::object text_k = get("text_k", nb::none()), vector_k = get("vector_k", nb::none());
    if (!text_k.is_none() || !vector_k.is_none())
        global("logger").attr("warning")(kLegacyDepthWarning, directory, text_k, vector_k);
    nb::object top_k = settings["top_k"], rrf_k = settings["rrf_k"];
    nb::object alpha_text = settings["alpha_text"], alpha_vector = settings["alpha_vector"];
    const bool has_depth = truth(settings.attr("__contains__")("n_candidates"));
    nb::object n_candidates = get("n_candidates", get("k_hamming", kDefaultCandidates));
    nb::object preference = get("speed_preference", "balanced");
    checked_settings(from, top_k, alpha_text, alpha_vector, rrf_k, n_candidates,
                     has_depth ? "n_candidates" : "k_hamming", preference);
    nb::object index = cls("text_index_cls"_a = text_cls, "vector_index_cls"_a = vector_cls, "top_k"_a = top_k,
                           "rrf_k"_a = rrf_k, "alpha_text"_a = alpha_text, "alpha_vector"_a = alpha_vector,
                           "n_candidates"_a = n_candidates, "speed_preference"_a = preference);
    require_native_result(index, StreamingClass::type);
    nb::object sizes = settings["shard_sizes"], offsets = settings["cumulative_offsets"];
    const std::vector<int64_t> declared = checked_shard_sizes(settings["n_shards"], sizes, offsets, directory, from.file);
    nb::object load_side = nb::module_::import_("nuvaro_engine._registry").attr("load_engine_from_directory");
    nb::list shards;
    std::vector<nuvaro::ShardCounts> counts;
    LoadedCodes codes;
    for (size_t i = 0; i < declared.size(); ++i) {
        const std::string name = shard_directory_name(static_cast<int64_t>(i));
        nb::object shard_directory = path_join(directory, name.c_str());
        nb::object text_index = load_side(nb::str(path_join(shard_directory, "text")));
        nb::object vector_index = load_side(nb::str(path_join(shard_directory, "vector")));
        nb::object matrix = vector_index.attr("_matrix");
        if (!matrix.is_none()) {
            matrix = numpy("asarray")(matrix);
            add_loaded_codes(codes, matrix, name, directory);
        }
        const nuvaro::ShardCounts shard_counts{declared[i], to_index64(text_index.attr("size")),
                                               to_index64(vector_index.attr("size")),
                                               matrix.is_none() ? -1 : extent(matrix, 0)};
        const std::string problem = nuvaro::shard_counts_problem(shard_counts);
        if (!problem.empty()) raise_corrupted(directory, (name + ": " + problem + " by " + from.file).c_str());
        counts.push_back(shard_counts);
        nb::object shard = make_shard(index, text_index, vector_index);
        // The depths the shard measured on its documents, saved in its own config.json.
        nb::object shard_config = path_join(shard_directory, "config.json");
        if (path_exists(shard_config)) {
            nb::object saved = global("read_config")(shard_config);
            nb::object measured = nb::isinstance<nb::dict>(saved) ? nb::object(saved.attr("get")("depth_calibration"))
                                                                 : nb::none();
            if (!measured.is_none()) shard.attr("_restore_depth_calibration")(measured, nb::str(directory));
        }
        shards.append(shard);
    }
    nb::object boundaries = nb::none(), fit_values = nb::none();
    if (path_exists(path_join(directory, kBinEdges))) {
        boundaries = load_array(path_join(directory, kBinEdges), directory);
        fit_values = load_array(path_join(directory, kMedians), directory);
        check_frozen_params(boundaries, fit_values, codes.width, directory);
    }
    // Without all_bytes.npy the shards' own codes stand in for it, so that the next save
    // again writes one row per document of those shards.
    nb::list shard_codes = codes.matrices;
    if (path_exists(path_join(directory, kAllBytes))) {
        const int64_t rows = nuvaro::code_rows_of(counts);
        // Rows are checked from the header first, so a damaged file never makes the read
        // take memory the shards do not account for.
        ArrayFile file(path_join(directory, kAllBytes), directory);
        __int128 declared = 1;
        for (int64_t e : file.shape()) declared *= e;
        if (declared > __int128(rows) * std::max<int64_t>(codes.width, 1))
            file.refuse(("declares more codes than the " + std::to_string(rows) + " coded documents hold").c_str());
        nb::object all_bytes = file.read();
        check_all_bytes(all_bytes, codes, rows, directory);
        shard_codes = nb::list();
        shard_codes.append(all_bytes);
    }
    nb::object training = read_training_rows(directory, boundaries, nuvaro::code_rows_of(counts), counts);
    const nuvaro::TrainingSchedule schedule =
        training.is_none() ? nuvaro::TrainingSchedule{}
                           : read_schedule(settings, directory, from.file, nuvaro::code_rows_of(counts));
    // No other thread can see the new index yet: its fields are set without the lock.
    publish(state(index), Snapshot{shards, sizes, offsets, boundaries, fit_values, shard_codes, training, schedule});
    return index;
}

// ---------------------------------------------------------------- properties

nb::object streaming_size(nb::handle self) {
    const Snapshot snapshot = take_snapshot(self);
    int64_t total = 0;
    for (nb::handle size : snapshot.shard_sizes) total += to_index64(size);
    return nb::int_(total);
}

nb::object streaming_n_shards(nb::handle self) { return nb::int_(count_of(take_snapshot(self).shards)); }

nb::object streaming_is_trained(nb::handle self) { return py_bool(count_of(take_snapshot(self).shards) > 0); }

nb::object streaming_index_type(nb::handle) { return nb::str("streaming_hybrid"); }

nb::object streaming_speed_preference(nb::handle self) { return state(self).speed_preference; }

// The lowest recall the tuning model expects of any shard, a bound for the whole index;
// None when there is no shard or any shard's size is beyond what the model vouches for.
nb::object streaming_expected_recall(nb::handle self) {
    const Snapshot snapshot = take_snapshot(self);
    nb::object lowest = nb::none();
    double lowest_value = 0.0;
    bool any_unknown = false;
    for (nb::handle shard : snapshot.shards) {
        nb::object recall = shard.attr("expected_recall");
        if (recall.is_none()) {
            any_unknown = true;
            continue;
        }
        const double value = to_double(recall);
        if (lowest.is_none() || value < lowest_value) {
            lowest = recall;
            lowest_value = value;
        }
    }
    return any_unknown ? nb::none() : lowest;
}

nb::object streaming_boundaries(nb::handle self) { return state(self).boundaries; }
nb::object streaming_fit_values(nb::handle self) { return state(self).fit_values; }

constexpr const char* kClassDoc =
    "Streaming sharded index: every add_batch appends one hybrid shard (text and vector index)\n"
    "whose vector quantisation is frozen at the first shard; search fuses the raw hits of all\n"
    "shards in one pass and returns global positions (append order) with fused scores.";

}  // namespace

NB_MODULE(_shard_flow, m) {
    bind_module(m);
    m.doc() = "Streaming index: append-only hybrid shards fused in one pass.";
    bind_toolkit_names(m);
    m.attr("logging") = nb::module_::import_("logging");
    m.attr("threading") = nb::module_::import_("threading");
    import_names(m, "nuvaro_engine._types", {"_Parameters"});
    import_names(m, "nuvaro_engine._registry", {"_ENGINE_REGISTRY"});
    import_names(m, "nuvaro_engine._persistence", {"read_config", "require_saved_index", "resolve_directory"});
    import_names(m, "nuvaro_engine.indexes._vorlex_impl", {"_VorlexCore", "MAX_DEFAULT_SUB_K"});
    import_names(m, "nuvaro_engine.indexes._scored_text", {"_RelevanceCore"});
    import_names(m, "nuvaro_engine.indexes._nuvaro_impl", {"_NuvaroCore"});
    import_names(m, "nuvaro_engine.kernels.fusion", {"_process_batch"});
    import_names(m, "nuvaro_engine.kernels._batching", {"resolve_num_threads"});
    import_names(m, "nuvaro_engine.tuning._subk_tuner", {"default_tuner"});
    m.attr("logger") = nb::module_::import_("logging").attr("getLogger")("nuvaro_engine.indexes._shard_flow");
    native_retrieve_raw = nb::getattr(m.attr("_VorlexCore"), "_retrieve_raw").release();
    native_text_search_raw = nb::getattr(m.attr("_RelevanceCore"), "search_raw").release();

    StreamingClass::create<kNewSig, streaming_new>(
        m, "nuvaro_engine.indexes._shard_flow._StreamingCore",
        {
            method<kAddBatchSig, streaming_add_batch>("Appends the texts and vectors as a new hybrid shard."),
            method<kSearchSig, streaming_search>("Global positions and fused scores of the best k documents: k columns, -1 / 0.0 padded, so k sizes the arrays."),
            method<kSaveSig, streaming_save>("Writes every shard and the frozen quantisation to a directory."),
            class_method<kLoadSig, load_checking_type<kLoadSig, streaming_load, kIndexType>>("Opens a streaming index saved with save()."),
        },
        {property<streaming_size>("size", returns("int"), "Number of documents over all shards."),
         property<streaming_n_shards>("n_shards", returns("int"), "Number of shards."),
         property<streaming_is_trained>("is_trained", returns("bool"), "Whether at least one shard exists."),
         property<streaming_index_type>("index_type", returns("str"), "The index type saved in config.json."),
         property<streaming_speed_preference>("speed_preference", returns("str"),
                                              "The tuner's speed preference of every shard."),
         property<streaming_expected_recall>("expected_recall", returns("float | None"),
                                             "The lowest recall any shard's tuner expects, or None."),
         property<streaming_boundaries>("boundaries", returns("npt.NDArray[np.float64] | None"), "Quantisation table frozen at the first shard."),
         property<streaming_fit_values>("fit_values", returns("npt.NDArray[np.float32] | None"), "Coarse-stage values frozen at the first shard.")},
        kClassDoc);
}
