// nuvaro_engine.indexes._vorlex_impl: `_VorlexCore`, the hybrid cascade index. A text
// side searches first; the vector side scores only the text hits; the two ranked lists
// are fused. The sides, the fusion object and the tuner are reached only through their
// public attributes, so any index with the same surface can stand on either side.
//
// The two sides describe the same documents row for row, so a change touches both or
// neither: everything a side would refuse is checked before the first side changes, and
// if the second side still fails, the first is put back (see TextSideCheckpoint). Changes
// hold the index's lock exclusively, searches and saves share it, so a search never sees
// one side changed and the other not. A load accepts only sides that agree.
#include "nuvaro/cascade_rows.hpp"
#include "pylayer/index_toolkit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

// The depths one calibration gave each result count, at one document count (the row as
// given, unclamped; none: nothing measured for that count). A calibration never changes
// once made, so what it answered for a count it answers again: a search reads its count's
// depths here instead of asking the interpreter each time.
// A result count's measured depths: the text depth of each query shape, then the vector
// side's coarse depth for a query whose words match nothing (0: the side's own).
using MeasuredDepths = std::array<int64_t, 4>;

struct ReadDepths {
    int64_t documents = -1;
    std::map<int32_t, std::optional<MeasuredDepths>> by_count;
};

struct VorlexState {
    NUVARO_OBJECT_FIELDS(text_index, vector_index, fusion, text_k, vector_k, logger, speed_preference, tuner,
                         calibration,  // the text depths measured on the index's documents, or None
                         read_from)    // the calibration `read` holds answers of, or None
    int32_t top_k = 100;
    double alpha_text = 0.1;
    double alpha_vector = 1.0;
    ReadDepths read;
    IndexLock lock;
};
using VorlexClass = NativeClass<VorlexState>;

VorlexState& state(nb::handle self) { return VorlexClass::state(self); }

// An attribute, or None when the object has none (other errors pass through).
nb::object optional_attr(nb::handle object, const char* name) {
    nb::object value = optional_attribute(object, name);
    return value.is_valid() ? value : nb::none();
}

// ---------------------------------------------------------------- settings

// The settings a search depends on, checked by one routine for the constructor and for
// load (which checks the saved values before it builds the index), so a damaged
// config.json is refused with the constructor's own rules instead of making every search
// fail or answer differently.
struct Settings {
    nb::object text_k, vector_k, top_k, alpha_text, alpha_vector, fusion;
};

constexpr const char* kDepthRule = "must be None or a whole number from 1 to 2147483647";
constexpr const char* kTopKRule = "must be a whole number from 1 to 2147483647";
constexpr const char* kWeightRule = "must be a finite number";

// A fixed depth: None, or an integer (not a bool, not a float: 1.5 is no depth) that
// leaves at least one hit.
const char* fixed_depth_problem(nb::handle value) {
    if (value.is_none()) return nullptr;
    if (!is_whole_number(value)) return kDepthRule;
    const std::optional<int64_t> depth = to_index64_if_fits(value);
    return depth && *depth >= 1 && *depth <= INT32_MAX ? nullptr : kDepthRule;
}

// The result count, taken by the constructor's integer conversion.
const char* top_k_problem(nb::handle value) {
    if (value.is_none() || is_instance(value, &PyUnicode_Type)) return kTopKRule;
    try {
        return to_int32(value) >= 1 ? nullptr : kTopKRule;
    } catch (nb::python_error&) {
        return kTopKRule;
    }
}

const char* weight_problem(nb::handle value) {
    if (is_instance(value, &PyBool_Type) || !(is_instance(value, &PyLong_Type) || is_instance(value, &PyFloat_Type)))
        return kWeightRule;
    try {
        return std::isfinite(to_double(value)) ? nullptr : kWeightRule;
    } catch (nb::python_error&) {
        return kWeightRule;  // an int too large for a double
    }
}

// A rank-fusion object fuses the two sides' lists: one weight per side (or none), and a
// rank constant the fusion kernels can hold. Other fusion objects answer for themselves.
std::string fusion_problem(nb::handle fusion) {
    if (!nb::isinstance(fusion, global("ReciprocalRankFusion"))) return {};
    nb::object config = fusion.attr("config")();
    nb::object k = config["k"];
    if (is_instance(k, &PyBool_Type) || !is_instance(k, &PyLong_Type) || to_index64_if_fits(k).value_or(-1) < 0 ||
        to_index64_if_fits(k).value_or(-1) > INT32_MAX)
        return "k must be a whole number from 0 to 2147483647, got " + std::string(nb::repr(k).c_str());
    nb::object weights = config["weights"];
    if (!weights.is_none() && nb::len(weights) != 2)
        return "weights must be None or two weights (text, vector), got " + std::string(nb::repr(weights).c_str());
    return {};
}

// ValueError "<key> <rule>, got <repr>"; from load (`shown` is the directory as given),
// "Corrupted index at '<directory>': config.json key "<key>" <rule>, got <repr>".
void require_setting(const char* key, const char* rule, nb::handle value, nb::handle shown) {
    if (!rule) return;
    if (!shown.is_valid())
        raise(PyExc_ValueError, "{} {}, got {!r}", key, rule, value);
    raise(PyExc_ValueError, "Corrupted index at '{}': config.json key \"{}\" {}, got {!r}", shown, key,
          rule, value);
}

void check_settings(const Settings& given, nb::handle shown) {
    require_setting("text_k", fixed_depth_problem(given.text_k), given.text_k, shown);
    require_setting("vector_k", fixed_depth_problem(given.vector_k), given.vector_k, shown);
    require_setting("top_k", top_k_problem(given.top_k), given.top_k, shown);
    require_setting("alpha_text", weight_problem(given.alpha_text), given.alpha_text, shown);
    require_setting("alpha_vector", weight_problem(given.alpha_vector), given.alpha_vector, shown);
    if (given.fusion.is_none()) return;
    const std::string problem = fusion_problem(given.fusion);
    if (problem.empty()) return;
    if (!shown.is_valid()) raise(PyExc_ValueError, "fusion {}", problem.c_str());
    raise(PyExc_ValueError, "Corrupted index at '{}': config.json key \"fusion\": {}", shown,
          problem.c_str());
}

// ---------------------------------------------------------------- construction

constexpr auto kNewSig = signature(
    "_VorlexCore",
    {optional("text_index", "None", "Any"), optional("vector_index", "None", "Any"), optional("fusion", "None", "Any"),
     optional("text_k", "None", "int | None"), optional("vector_k", "None", "int | None"),
     optional("top_k", "100", "int"), optional("alpha_text", "0.1", "float"), optional("alpha_vector", "1.0", "float"),
     optional("speed_preference", "'balanced'", "str")});

nb::object vorlex_new(nb::handle cls, const ArgsOf<kNewSig>& a) {
    const int32_t top_k = a.int32(ARG(top_k));
    const double alpha_text = to_double(a[ARG(alpha_text)]);
    const double alpha_vector = to_double(a[ARG(alpha_vector)]);
    nb::object preference = a.exact(ARG(speed_preference), &PyUnicode_Type);
    nb::object text_index = a[ARG(text_index)];
    if (text_index.is_none()) text_index = global("_RelevanceCore")();
    nb::object vector_index = a[ARG(vector_index)];
    if (vector_index.is_none()) vector_index = global("_NuvaroCore")();
    nb::object fusion = a[ARG(fusion)];
    check_settings({a[ARG(text_k)], a[ARG(vector_k)], nb::int_(top_k), nb::float_(alpha_text), nb::float_(alpha_vector), fusion},
                   nb::handle());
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
    s.text_k = a[ARG(text_k)];
    s.vector_k = a[ARG(vector_k)];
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
    // The tuner's own refusal names neither `k` nor what to pass instead.
    if (count < 1)
        raise(PyExc_ValueError,
              "k must be 1 or more for the tuned depths of a search, got {}: pass the number of hits wanted, or "
              "k=None for the index's top_k",
              static_cast<int>(count));
    return state(self).tuner.attr("predict")(size, count, state(self).speed_preference);
}

// Whether `text_index` names its documents by position only: trained, yet `size` 0 (the
// keyword index after `fit` alone counts ids, which an `add` gives it).
bool names_by_position(nb::handle text_index, nb::handle size) {
    return to_index64(size) == 0 && truth(optional_attr(text_index, "is_trained"));
}

// The count of a text side that names its documents by position: its `_documents` (the
// keyword index's), else, for a class that tells none, what the hybrid's fit gave both
// sides, the vector side's `size`.
nb::object positional_documents(nb::handle text_index, nb::handle vector_index) {
    nb::object held = optional_attr(text_index, "_documents");
    return held.is_none() ? nb::object(vector_index.attr("size")) : held;
}

// How many documents the text side searches.
nb::object text_documents(nb::handle self) {
    nb::object size = state(self).text_index.attr("size");
    if (!names_by_position(state(self).text_index, size)) return size;
    return positional_documents(state(self).text_index, state(self).vector_index);
}

nb::object tuned(nb::handle self, int32_t count) {
    return tuned_for(self, text_documents(self), count);
}

int32_t text_sub_k(nb::handle self, int32_t count) {
    const int32_t n = to_int32(text_documents(self));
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

// What a text side's per-query counter (`_match_counts`, `_score_heads` with
// `fraction`) answers for the `n` queries of `batch`: one int64 per query, else refused.
std::vector<int64_t> per_query_counts(nb::handle counter, nb::handle batch, int64_t n, bool pretokenized,
                                      std::optional<double> fraction = std::nullopt) {
    nb::object counts;
    if (fraction)
        counts = pretokenized ? counter(batch, *fraction, "pretokenized"_a = true) : counter(batch, *fraction);
    else
        counts = pretokenized ? counter(batch, "pretokenized"_a = true) : counter(batch);
    counts = numpy("asarray")(counts);
    ArrayView<int64_t, 1> view = ArrayView<int64_t, 1>::acquire(c_contiguous_copy(counts, "int64"));
    if (ndim_of(counts) != 1 || view.shape(0) != n)
        raise(PyExc_ValueError, "the text side counted matches for {} queries, not {}",
              static_cast<long long>(view.shape(0)), static_cast<long long>(n));
    return std::vector<int64_t>(view.data(), view.data() + n);
}

// The BM25 side's own methods, taken at module start-up: a side whose class replaced
// either tokenises or retrieves its own way, and is handed texts.
nb::handle native_text_search_raw;         // _RelevanceCore.search_raw
nb::handle native_text_search_raw_tokens;  // _RelevanceCore._search_raw_tokens
nb::handle native_text_search_raw_depths;  // _RelevanceCore._search_raw_depths

bool runs_own_retrieval(nb::handle text_index) {
    // Owned: a class attribute lookup can run interpreter code.
    nb::object cls = nb::borrow(class_of(text_index));
    return nb::getattr(cls, "search_raw", nb::none()).is(native_text_search_raw) &&
           nb::getattr(cls, "_search_raw_tokens", nb::none()).is(native_text_search_raw_tokens);
}

// Whether the text side is the package's BM25 index, all of whose retrievals run its own
// code: only then does one pass at many depths answer as its search_raw would.
bool searches_own_depths(nb::handle text_index) {
    nb::object cls = nb::borrow(class_of(text_index));
    return runs_own_retrieval(text_index) &&
           nb::getattr(cls, "_search_raw_depths", nb::none()).is(native_text_search_raw_depths);
}

// Below this depth a query is searched to its shape's depth whatever it matches: counting
// the matches would cost more than the few zero-score hits it saves.
constexpr int64_t kCountMatchesFrom = 1024;

// Each query's depth from the depths the index measured on its own documents for its
// shape and the promise of its preference (nuvaro_engine.tuning._depth_calibration),
// made or read from `calibration`; empty where none was measured (a small corpus, sides
// that cannot be sampled).
// The depths `calibration` gives result count `count` at `documents`, from what an earlier
// search read of it, or nullptr when none read them yet. No interpreter code runs here.
const std::optional<MeasuredDepths>* depths_read(const VorlexState& st, int64_t documents, int32_t count) {
    if (st.read_from.is_none() || !st.read_from.is(st.calibration) || st.read.documents != documents) return nullptr;
    const auto found = st.read.by_count.find(count);
    return found == st.read.by_count.end() ? nullptr : &found->second;
}

// The calibration's depths for `count`, asked of measured_depths (which measures them when
// it must) and remembered for the calibration it keeps.
std::optional<MeasuredDepths> depths_asked(VorlexState& st, int64_t documents, int32_t count, double promised) {
    nb::dict settings;
    settings["text_index"] = st.text_index;
    settings["vector_index"] = st.vector_index;
    settings["fusion"] = st.fusion;
    settings["top_k"] = nb::int_(st.top_k);
    settings["alpha_text"] = nb::float_(st.alpha_text);
    settings["alpha_vector"] = nb::float_(st.alpha_vector);
    settings["speed_preference"] = st.speed_preference;
    auto answer = unpack_exactly(global("measured_depths")(st.calibration, settings, nb::int_(documents),
                                                       nb::int_(count), nb::float_(promised), st.tuner), 2);
    std::optional<MeasuredDepths> depths;
    if (!answer[1].is_none()) {
        nb::object row = numpy("asarray")(answer[1], "dtype"_a = "int64");
        ArrayView<int64_t, 1> view = ArrayView<int64_t, 1>::acquire(c_contiguous_copy(row, "int64"));
        // A row saved before the coarse depth was measured holds the three text depths.
        if (ndim_of(row) != 1 || (view.shape(0) != 3 && view.shape(0) != 4))
            raise(PyExc_ValueError, "the depth calibration gave {} depths, not 3 or 4",
                  static_cast<long long>(view.shape(0)));
        depths.emplace(MeasuredDepths{0, 0, 0, 0});
        std::copy(view.data(), view.data() + view.shape(0), depths->begin());
    }
    // Kept whatever the depths: a cache that says a corpus cannot be sampled spares the
    // next search from trying again. The state is whole before the references it drops
    // are released, which may run interpreter code.
    nb::object dropped_calibration = std::move(st.calibration), dropped_read = std::move(st.read_from);
    if (!answer[0].is(dropped_read) || st.read.documents != documents) {
        st.read.by_count.clear();
        st.read.documents = documents;
    }
    st.read.by_count[count] = depths;
    st.calibration = answer[0];
    st.read_from = answer[0];
    return depths;
}

// The depths measured for `count`: read where an earlier search read them, else asked.
std::optional<MeasuredDepths> measured_row(VorlexState& st, int64_t documents, int32_t count, double promised) {
    const std::optional<MeasuredDepths>* read = depths_read(st, documents, count);
    return read ? *read : depths_asked(st, documents, count, promised);
}

std::vector<int32_t> shape_depths(nb::handle self, nb::handle batch, int64_t n, int32_t count, int64_t documents,
                                  double promised, bool pretokenized, nb::object* tokens_out) {
    VorlexState& st = state(self);
    const std::optional<MeasuredDepths> measured = measured_row(st, documents, count, promised);
    if (!measured) return {};
    int64_t by_shape[3];
    for (int i = 0; i < 3; ++i) by_shape[i] = std::clamp<int64_t>((*measured)[static_cast<size_t>(i)], 1, documents);
    nb::object tokens = pretokenized ? nb::borrow(batch) : nb::object(st.text_index.attr("_query_tokens")(batch));
    // Tokenised once: a side that runs the package's own BM25 retrieval is handed them.
    if (!pretokenized && tokens_out != nullptr && runs_own_retrieval(st.text_index)) *tokens_out = tokens;
    nb::object shapes = numpy("asarray")(global("query_shapes")(tokens), "dtype"_a = "int64");
    ArrayView<int64_t, 1> shape_view = ArrayView<int64_t, 1>::acquire(c_contiguous_copy(shapes, "int64"));
    if (ndim_of(shapes) != 1 || shape_view.shape(0) != n)
        raise(PyExc_ValueError, "the text side tokenised {} queries, not {}",
              static_cast<long long>(shape_view.shape(0)), static_cast<long long>(n));
    std::vector<int32_t> depths(static_cast<size_t>(n));
    for (int64_t q = 0; q < n; ++q)
        depths[static_cast<size_t>(q)] =
            static_cast<int32_t>(by_shape[std::clamp<int64_t>(shape_view.data()[q], 0, 2)]);
    // A deep shape is searched no deeper than each query's matches fill
    // (nuvaro::depth_within_matches): the same hits, without ranking the corpus.
    if (*std::max_element(by_shape, by_shape + 3) > kCountMatchesFrom) {
        // The package's BM25 side counts from the tokens made above; another is asked as
        // it was asked for the depths.
        const bool own = runs_own_retrieval(st.text_index);
        const std::vector<int64_t> matched = per_query_counts(st.text_index.attr("_match_counts"),
                                                              own ? nb::handle(tokens) : batch, n, own || pretokenized);
        for (int64_t q = 0; q < n; ++q) {
            const size_t i = static_cast<size_t>(q);
            depths[i] = static_cast<int32_t>(nuvaro::depth_within_matches(depths[i], matched[i]));
        }
    }
    return depths;
}

// The text depth of each query of a batch, when the tuned depth does not serve them all:
// a query whose words match more documents than the corpus-size depth can rank well is
// searched deeper (nuvaro::matched_text_depth), never shallower. Empty when every query
// gets the one depth `text_sub_k` gives: a fixed `text_k`, a model that promises nothing
// for the corpus, a text side that cannot count its matches (no `_match_counts`), or no
// query that needs more. With `pretokenized`, `texts` are a BM25 side's token lists.
// `tokens_out`, when given, receives the batch's token lists where they were made and
// the text side's own retrieval will take them (left unset otherwise).
// What a tuned text depth for `count` starts from: the text side's counter of matches,
// its document count, the tuner's prediction and its promise, and whether the side scores
// by counts of query terms. None with a fixed `text_k`, a side that cannot count its
// matches, an empty side, or a model that promises nothing for the corpus.
struct TunedText {
    nb::object counter, prediction;
    int64_t documents;
    double promised;
    bool count_scored;
};

std::optional<TunedText> tuned_text(nb::handle self, int32_t count) {
    const VorlexState& st = state(self);
    if (!st.text_k.is_none()) return std::nullopt;
    nb::object counter = optional_attr(st.text_index, "_match_counts");
    if (counter.is_none()) return std::nullopt;
    const int64_t documents = to_int32(text_documents(self));
    if (documents <= 0) return std::nullopt;
    nb::object prediction = tuned(self, count);
    if (prediction.is_none()) return std::nullopt;
    nb::object promised = prediction.attr("expected_recall");
    if (promised.is_none()) return std::nullopt;
    // The keyword and term-overlap indexes ("lookup") score by counts of query terms.
    nb::object index_type = optional_attr(st.text_index, "index_type");
    const bool count_scored = nb::isinstance<nb::str>(index_type) && nb::str(index_type).equal(nb::str("lookup"));
    return TunedText{std::move(counter), std::move(prediction), documents, to_double(promised), count_scored};
}

// The package's own vector search, taken at module start-up: only it is handed a coarse
// depth, which a side whose class replaced it may not take.
nb::handle native_vector_search_raw;  // _NuvaroCore.search_raw

bool runs_own_vector_search(nb::handle vector_index) {
    nb::object cls = nb::borrow(class_of(vector_index));
    return nb::getattr(cls, "search_raw", nb::none()).is(native_vector_search_raw);
}

// The coarse depth the vector side searches a query to when its words matched nothing,
// or when it has none (0: the side's own), for `count` results: the one the index
// measured with its text depths (nuvaro_engine.tuning._depth_calibration.alone_depths),
// wherever a query's text depth is measured too.
int32_t alone_coarse_depth(nb::handle self, int32_t count) {
    // Owned: the class lookup can run interpreter code.
    nb::object side = state(self).vector_index;
    if (count < 1 || !runs_own_vector_search(side)) return 0;
    std::optional<TunedText> tuned = tuned_text(self, count);
    if (!tuned || tuned->count_scored) return 0;
    const std::optional<MeasuredDepths> measured = measured_row(state(self), tuned->documents, count, tuned->promised);
    return measured ? static_cast<int32_t>(std::clamp<int64_t>((*measured)[3], 0, INT32_MAX)) : 0;
}

std::vector<int32_t> query_text_depths(nb::handle self, nb::handle texts, int32_t count, bool pretokenized = false,
                                       nb::object* tokens_out = nullptr) {
    std::optional<TunedText> tuned = tuned_text(self, count);
    if (!tuned) return {};
    const VorlexState& st = state(self);
    nb::object counter = tuned->counter, prediction = tuned->prediction;
    const int64_t documents = tuned->documents;
    const bool count_scored = tuned->count_scored;
    const double promised = tuned->promised;
    const double share = nuvaro::matched_share(promised, count_scored);
    const int64_t base = std::min<int64_t>(to_int32(prediction.attr("text_k")), documents);
    nb::object batch = nb::borrow(texts);
    if (nb::isinstance<nb::str>(texts)) {
        nb::list one;
        one.append(texts);
        batch = one;
    }
    const int64_t n = static_cast<int64_t>(nb::len(batch));
    // A BM25 side: the depth measured for the query's shape, no count needed.
    if (!count_scored) {
        std::vector<int32_t> measured =
            shape_depths(self, batch, n, count, documents, promised, pretokenized, tokens_out);
        if (!measured.empty()) return measured;
    }
    const std::vector<int64_t> matched = per_query_counts(counter, batch, n, pretokenized);
    std::vector<int32_t> depths(static_cast<size_t>(n));
    bool deeper = false;
    for (int64_t q = 0; q < n; ++q) {
        const int64_t depth = nuvaro::matched_text_depth(base, matched[static_cast<size_t>(q)], share, documents);
        depths[static_cast<size_t>(q)] = static_cast<int32_t>(depth);
        deeper = deeper || depth != base;
    }
    // A side that scores by weights and tells its score heads: a query is searched to a
    // multiple of its head instead (nuvaro::head_text_depth), which follows how much its
    // text ranking knows, where the share of its matches does not.
    nb::object header = count_scored ? nb::none() : optional_attr(st.text_index, "_score_heads");
    if (!header.is_none()) {
        const nuvaro::HeadRule rule = nuvaro::head_rule(promised);
        const std::vector<int64_t> heads = per_query_counts(header, batch, n, pretokenized, nuvaro::kHeadFraction);
        deeper = false;
        for (int64_t q = 0; q < n; ++q) {
            const size_t i = static_cast<size_t>(q);
            depths[i] = static_cast<int32_t>(nuvaro::head_text_depth(base, heads[i], matched[i], rule, documents));
            deeper = deeper || depths[i] != base;
        }
    }
    if (!deeper) return {};
    return depths;
}

// ---------------------------------------------------------------- raw cascade

// The text side's raw result for `texts`: exactly a tuple (None passes this test). With
// `pretokenized`, `texts` are the token lists of a BM25 side that tokenises as this one.
nb::object text_search_raw(nb::handle self, nb::handle texts, int32_t depth, bool parallel, nb::handle candidates,
                           bool pretokenized = false) {
    nb::object method = state(self).text_index.attr(pretokenized ? "_search_raw_tokens" : "search_raw");
    nb::object result = candidates.is_none() ? method(texts, "k"_a = depth, "parallel"_a = parallel)
                                             : method(texts, "k"_a = depth, "parallel"_a = parallel,
                                                      "candidates"_a = candidates);
    require_builtin_result(result, &PyTuple_Type);
    return result;
}

// `coarse`: a coarse depth for the package's own vector side, or 0 for the side's own.
nb::object vector_search_raw(nb::handle self, nb::handle queries, int32_t depth, nb::handle candidates,
                             bool parallel, int32_t coarse = 0) {
    nb::object method = state(self).vector_index.attr("search_raw");
    if (coarse > 0)
        return method(queries, "k"_a = depth, "candidates"_a = candidates, "parallel"_a = parallel,
                      "n_candidates"_a = coarse);
    return method(queries, "k"_a = depth, "candidates"_a = candidates, "parallel"_a = parallel);
}

int32_t result_count(nb::handle self, nb::handle k) { return k.is_none() ? state(self).top_k : to_int32(k, "k"); }

// What the text side found for a batch of queries, as passed on to the vector side and
// to fusion: only hits with a positive score (a hit of score 0 matched no query term; a
// BM25 side fills its rows with such documents when fewer match, and restricting the
// vector side to them hid the documents the query vector was close to). `matched[r]`
// tells whether query r kept any hit; a query that kept none is served by its vector
// alone, as a query without text is.
struct TextHits {
    nb::object ids, scores;  // int64 and float64, (queries, depth), -1 and 0.0 in empty slots;
                             // scores None where none are kept (`keep_scores`)
    std::vector<uint8_t> matched;
    int64_t missed = 0;

    int64_t rows() const { return static_cast<int64_t>(matched.size()); }
};

// `keep_scores` false: only the positions are kept, for a batch that rank fusion fuses
// (it reads none of the scores, and the block is as wide as the deepest query).
TextHits text_hits(nb::handle self, nb::handle texts, int32_t depth, bool parallel, nb::handle candidates,
                   bool pretokenized = false, bool keep_scores = true) {
    auto raw = unpack_exactly(text_search_raw(self, texts, depth, parallel, candidates, pretokenized), 2);
    nb::object given_ids = numpy("asarray")(raw[0]);
    if (ndim_of(given_ids) != 2)
        raise(PyExc_ValueError, "text side positions must be a two-dimensional array, got shape {}",
              shape_of(given_ids));
    const int64_t rows = extent(given_ids, 0), width = extent(given_ids, 1);
    nb::object given_scores = checked_matrix(raw[1], "text side scores", rows, width);
    ArrayView<int64_t, 2> ids = ArrayView<int64_t, 2>::acquire(c_contiguous_copy(given_ids, "int64"));
    ArrayView<double, 2> scores = ArrayView<double, 2>::acquire(c_contiguous_copy(given_scores, "float64"));
    TextHits hits;
    hits.ids = new_array("empty", {rows, width}, "int64");
    hits.scores = keep_scores ? new_array("empty", {rows, width}, "float64") : nb::none();
    ArrayView<int64_t, 2> kept_ids = ArrayView<int64_t, 2>::acquire_writable(hits.ids);
    ArrayView<double, 2> kept_scores = ArrayView<double, 2>::acquire_writable(hits.scores);
    // `np` is rebindable: every buffer is checked to hold what is about to be read or written.
    if (ids.shape(0) != rows || ids.shape(1) != width || scores.shape(0) != rows || scores.shape(1) != width ||
        kept_ids.shape(0) != rows || kept_ids.shape(1) != width ||
        (keep_scores && (kept_scores.shape(0) != rows || kept_scores.shape(1) != width)))
        raise(PyExc_ValueError, "text side hits changed shape in conversion");
    hits.matched.assign(static_cast<size_t>(rows), 0);
    {
        GilRelease release;
        hits.missed = nuvaro::keep_positive_text_hits(ids.data(), scores.data(), rows, width, kept_ids.mutable_data(),
                                                      keep_scores ? kept_scores.mutable_data() : nullptr,
                                                      hits.matched.data(),
                                                      nuvaro::copy_threads(parallel, rows, rows * width));
    }
    return hits;
}

// The text hits of a batch whose queries have depths of their own (`depths`, one per
// query), from the package's BM25 side searching each to its own depth in one pass: its
// rows come one after another, each as long as its depth, and are kept into one block as
// wide as the deepest.
TextHits text_hits_in_one_pass(nb::handle self, nb::handle texts, const std::vector<int32_t>& depths, bool parallel,
                               nb::handle candidates, bool pretokenized, bool keep_scores) {
    const int64_t n = static_cast<int64_t>(depths.size());
    nb::object per_query = new_array("empty", {n}, "int64");
    ArrayView<int64_t, 1> depth_view = ArrayView<int64_t, 1>::acquire_writable(per_query);
    if (depth_view.shape(0) != n) raise(PyExc_ValueError, "text depths changed shape in conversion");
    std::copy(depths.begin(), depths.end(), depth_view.mutable_data());
    std::vector<int64_t> starts(static_cast<size_t>(n) + 1, 0);
    for (size_t q = 0; q < depths.size(); ++q) starts[q + 1] = starts[q] + depths[q];
    const int64_t width = std::max<int64_t>(1, *std::max_element(depths.begin(), depths.end()));
    // The package's own method, called as itself (not through the instance, where an
    // attribute could stand in for it): its arrays are made for this call, row-major
    // int64 and float64, and nothing else holds them, so they are read in place; a copy
    // of a batch's hits cost more than reading them.
    nb::object result = nb::handle(native_text_search_raw_depths)(
        state(self).text_index, texts, per_query, "parallel"_a = parallel, "candidates"_a = candidates,
        "pretokenized"_a = pretokenized);
    require_builtin_result(result, &PyTuple_Type);
    auto raw = unpack_exactly(result, 2);
    ArrayView<int64_t, 1> ids = ArrayView<int64_t, 1>::acquire(raw[0]);
    ArrayView<double, 1> scores = ArrayView<double, 1>::acquire(raw[1]);
    if (ids.shape(0) != starts.back() || scores.shape(0) != starts.back())
        raise(PyExc_ValueError, "the text side answered {} hits for rows of {} in all",
              static_cast<long long>(ids.shape(0)), static_cast<long long>(starts.back()));
    TextHits hits;
    hits.ids = new_array("empty", {n, width}, "int64");
    hits.scores = keep_scores ? new_array("empty", {n, width}, "float64") : nb::none();
    ArrayView<int64_t, 2> kept_ids = ArrayView<int64_t, 2>::acquire_writable(hits.ids);
    ArrayView<double, 2> kept_scores = ArrayView<double, 2>::acquire_writable(hits.scores);
    if (kept_ids.shape(0) != n || kept_ids.shape(1) != width ||
        (keep_scores && (kept_scores.shape(0) != n || kept_scores.shape(1) != width)))
        raise(PyExc_ValueError, "text side hits changed shape in conversion");
    hits.matched.assign(static_cast<size_t>(n), 0);
    {
        GilRelease release;
        hits.missed = nuvaro::keep_positive_text_runs(ids.data(), scores.data(), starts.data(), n, width,
                                                      kept_ids.mutable_data(),
                                                      keep_scores ? kept_scores.mutable_data() : nullptr,
                                                      hits.matched.data(), nuvaro::copy_threads(parallel, n, n * width));
    }
    return hits;
}

// The text hits of a batch whose queries have depths of their own (`depths`, one per
// query): the text side is asked once per distinct depth, for the queries of that depth,
// and the rows are put back in query order into one block as wide as the widest answer.
// A row is never cut from a deeper search: among documents of equal score the text side
// may keep others at another depth, so only a search at the query's own depth answers
// it as it would be answered alone. The package's BM25 side searches every query to its
// own depth in one pass instead (`_search_raw_depths`), each row as that query's alone:
// one thread team for the batch, not one per depth.
TextHits text_hits_at_depths(nb::handle self, nb::handle texts, const std::vector<int32_t>& depths, bool parallel,
                             nb::handle candidates, bool pretokenized = false, bool keep_scores = true) {
    std::vector<int32_t> levels = depths;
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    if (levels.size() == 1) return text_hits(self, texts, levels[0], parallel, candidates, pretokenized, keep_scores);
    const int64_t n = static_cast<int64_t>(depths.size());
    if (searches_own_depths(state(self).text_index))
        return text_hits_in_one_pass(self, texts, depths, parallel, candidates, pretokenized, keep_scores);
    std::vector<std::vector<int64_t>> groups(levels.size());
    for (int64_t q = 0; q < n; ++q) {
        const auto level = std::lower_bound(levels.begin(), levels.end(), depths[static_cast<size_t>(q)]);
        groups[static_cast<size_t>(level - levels.begin())].push_back(q);
    }
    std::vector<TextHits> parts;
    int64_t width = 1;
    for (size_t g = 0; g < levels.size(); ++g) {
        nb::list picked;
        for (int64_t q : groups[g]) picked.append(texts[nb::int_(q)]);
        parts.push_back(text_hits(self, picked, levels[g], parallel, candidates, pretokenized, keep_scores));
        if (parts.back().rows() != static_cast<int64_t>(groups[g].size()))
            raise(PyExc_ValueError, "the text side answered {} rows for {} queries",
                  static_cast<long long>(parts.back().rows()), static_cast<long long>(groups[g].size()));
        width = std::max(width, extent(parts.back().ids, 1));
    }
    TextHits whole;
    whole.ids = new_array("empty", {n, width}, "int64");
    whole.scores = keep_scores ? new_array("empty", {n, width}, "float64") : nb::none();
    whole.matched.assign(static_cast<size_t>(n), 0);
    ArrayView<int64_t, 2> ids_out = ArrayView<int64_t, 2>::acquire_writable(whole.ids);
    ArrayView<double, 2> scores_out = ArrayView<double, 2>::acquire_writable(whole.scores);
    if (ids_out.shape(0) != n || ids_out.shape(1) != width ||
        (keep_scores && (scores_out.shape(0) != n || scores_out.shape(1) != width)))
        raise(PyExc_ValueError, "text side hits changed shape in conversion");
    for (size_t g = 0; g < parts.size(); ++g) {
        const std::vector<int64_t>& targets = groups[g];
        ArrayView<int64_t, 2> in_ids = ArrayView<int64_t, 2>::acquire(parts[g].ids);
        ArrayView<double, 2> in_scores = ArrayView<double, 2>::acquire(parts[g].scores);
        const int64_t part_rows = static_cast<int64_t>(targets.size());
        const int64_t part_width = in_ids.shape(1);
        if (in_ids.shape(0) != part_rows ||
            (keep_scores && (in_scores.shape(0) != part_rows || in_scores.shape(1) != part_width)) ||
            part_width > width)
            raise(PyExc_ValueError, "text side hits changed shape in conversion");
        for (int64_t i = 0; i < part_rows; ++i)
            whole.matched[static_cast<size_t>(targets[static_cast<size_t>(i)])] = parts[g].matched[static_cast<size_t>(i)];
        whole.missed += parts[g].missed;
        GilRelease release;
        nuvaro::place_rows<int64_t>(in_ids.data(), part_rows, part_width, targets.data(), ids_out.mutable_data(), n,
                                    width, -1);
        if (keep_scores)
            nuvaro::place_rows<double>(in_scores.data(), part_rows, part_width, targets.data(),
                                       scores_out.mutable_data(), n, width, 0.0);
    }
    return whole;
}

// int64 row numbers as a NumPy array, for fancy indexing.
nb::object row_index(const std::vector<int64_t>& rows) {
    nb::object index = new_array("empty", {static_cast<int64_t>(rows.size())}, "int64");
    ArrayView<int64_t, 1> view = ArrayView<int64_t, 1>::acquire_writable(index);
    if (view.shape(0) != static_cast<int64_t>(rows.size())) raise(PyExc_ValueError, "row index changed shape");
    std::copy(rows.begin(), rows.end(), view.mutable_data());
    return index;
}

// Text hits as the vector side's candidates, at least `depth` columns wide: the rows
// `picked` of `ids` in their order (every row when null). Its rerank keeps as many places
// as the smaller of its depth and the candidates' width, and where documents of equal
// distance land depends on that count: a query alone, whose row is only as wide as its
// own text depth, would see its ties otherwise ordered than in a batch's block, as wide
// as the deepest query's. Rows are picked natively, across threads when `parallel`: the
// block is mostly padding, and NumPy's row indexing copied it on one thread.
nb::object vector_candidates(nb::handle ids, int32_t depth, bool parallel,
                             const std::vector<int64_t>* picked = nullptr) {
    const int64_t rows = extent(ids, 0), width = extent(ids, 1);
    if (!picked && width >= depth) return nb::borrow(ids);
    const int64_t count = picked ? static_cast<int64_t>(picked->size()) : rows;
    const int64_t columns = std::max<int64_t>(width, depth);
    nb::object block = new_array("empty", {count, columns}, "int64");
    ArrayView<int64_t, 2> in = ArrayView<int64_t, 2>::acquire(c_contiguous_copy(ids, "int64"));
    ArrayView<int64_t, 2> out = ArrayView<int64_t, 2>::acquire_writable(block);
    if (in.shape(0) != rows || in.shape(1) != width || out.shape(0) != count || out.shape(1) != columns)
        raise(PyExc_ValueError, "text side hits changed shape in conversion");
    {
        GilRelease release;
        nuvaro::take_rows<int64_t>(in.data(), rows, width, picked ? picked->data() : nullptr, count,
                                   out.mutable_data(), columns, -1, nuvaro::copy_threads(parallel, count, count * columns));
    }
    return block;
}

// The vector side's hits for the queries `vectors`, asked for `count` results: queries
// whose text matched are restricted to their own text hits, the others to the caller's
// candidates (None: the whole side), exactly as a query without text, from a shortlist
// as deep as the index measured for its promise (`alone_coarse_depth`). One call when
// every query goes the same way; otherwise one call per group, put back together in
// query order.
std::pair<nb::object, nb::object> vector_hits(nb::handle self, nb::handle vectors, int32_t depth, int32_t count,
                                              const TextHits* text, nb::handle candidates, bool parallel) {
    auto whole_call = [&](nb::handle queries, nb::handle allowed, int32_t coarse) {
        auto pair = unpack_exactly(vector_search_raw(self, queries, depth, allowed, parallel, coarse), 2);
        return std::make_pair(pair[0], pair[1]);
    };
    auto alone_call = [&](nb::handle queries) {
        return whole_call(queries, candidates, alone_coarse_depth(self, count));
    };
    if (!text) return alone_call(vectors);
    if (text->missed == 0) return whole_call(vectors, vector_candidates(text->ids, depth, parallel), 0);
    if (text->missed == text->rows()) return alone_call(vectors);
    const int64_t n = text->rows();
    nb::object rows = numpy("atleast_2d")(vectors);
    if (ndim_of(rows) != 2 || extent(rows, 0) != n)
        raise(PyExc_ValueError, "query_vector must hold one row per query text ({}), got shape {}",
              static_cast<long long>(n), shape_of(rows));
    const std::vector<int64_t> hit_rows = nuvaro::rows_where(text->matched.data(), n, true);
    const std::vector<int64_t> missed_rows = nuvaro::rows_where(text->matched.data(), n, false);
    nb::object hit_index = row_index(hit_rows), missed_index = row_index(missed_rows);
    auto cascade = whole_call(rows[hit_index], vector_candidates(text->ids, depth, parallel, &hit_rows), 0);
    auto alone = alone_call(rows[missed_index]);
    nb::object cascade_ids = checked_matrix(cascade.first, "vector side positions", static_cast<int64_t>(hit_rows.size()));
    nb::object cascade_distances =
        checked_matrix(cascade.second, "vector side distances", extent(cascade_ids, 0), extent(cascade_ids, 1));
    nb::object alone_ids = checked_matrix(alone.first, "vector side positions", static_cast<int64_t>(missed_rows.size()));
    nb::object alone_distances =
        checked_matrix(alone.second, "vector side distances", extent(alone_ids, 0), extent(alone_ids, 1));
    const int64_t width = std::max(extent(cascade_ids, 1), extent(alone_ids, 1));
    nb::object ids = new_array("empty", {n, width}, "int64");
    nb::object distances = new_array("empty", {n, width}, "float64");
    ArrayView<int64_t, 2> ids_out = ArrayView<int64_t, 2>::acquire_writable(ids);
    ArrayView<double, 2> distances_out = ArrayView<double, 2>::acquire_writable(distances);
    if (ids_out.shape(0) != n || ids_out.shape(1) != width || distances_out.shape(0) != n ||
        distances_out.shape(1) != width)
        raise(PyExc_ValueError, "vector hits changed shape in conversion");
    for (auto [part_ids, part_distances, targets] :
         {std::make_tuple(cascade_ids, cascade_distances, &hit_rows), std::make_tuple(alone_ids, alone_distances, &missed_rows)}) {
        ArrayView<int64_t, 2> in_ids = ArrayView<int64_t, 2>::acquire(c_contiguous_copy(part_ids, "int64"));
        ArrayView<double, 2> in_distances = ArrayView<double, 2>::acquire(c_contiguous_copy(part_distances, "float64"));
        const int64_t part_rows = static_cast<int64_t>(targets->size());
        const int64_t part_width = in_ids.shape(1);
        if (in_ids.shape(0) != part_rows || in_distances.shape(0) != part_rows || in_distances.shape(1) != part_width ||
            part_width > width)
            raise(PyExc_ValueError, "vector hits changed shape in conversion");
        GilRelease release;
        nuvaro::place_rows<int64_t>(in_ids.data(), part_rows, part_width, targets->data(), ids_out.mutable_data(), n,
                                    width, -1);
        nuvaro::place_rows<double>(in_distances.data(), part_rows, part_width, targets->data(),
                                   distances_out.mutable_data(), n, width, 2147483647.0);
    }
    return {ids, distances};
}

constexpr auto kRetrieveRawSig =
    signature("_retrieve_raw",
              {required("query_text", "Any"), required("query_vector", "Any"), optional("k", "None", "int | None"),
               optional("parallel", "False", "bool"), optional("candidates", "None", "npt.ArrayLike | None")},
              returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.int64], npt.NDArray[np.float64]]"));

nb::object retrieve_cascade(nb::handle self, nb::handle texts, nb::handle vectors, int32_t k, bool parallel,
                            nb::handle given, bool pretokenized) {
    require_matching_queries(texts, vectors);
    nb::object candidates = read_candidates(given, CandidateShape::set);
    auto guard = state(self).lock.shared();
    const std::vector<int32_t> depths = query_text_depths(self, texts, k, pretokenized);
    const int32_t vector_depth = vector_sub_k(self, k);
    // The result is one array, as wide as its deepest row.
    TextHits text = depths.empty() ? text_hits(self, texts, text_sub_k(self, k), parallel, candidates, pretokenized)
                                   : text_hits_at_depths(self, texts, depths, parallel, candidates, pretokenized);
    // The vector side scores only what the text side found for the same query.
    auto [vector_ids, vector_distances] = vector_hits(self, vectors, vector_depth, k, &text, candidates, parallel);
    return nb::make_tuple(text.ids, text.scores, vector_ids, vector_distances);
}

nb::object vorlex_retrieve_raw(nb::handle self, const ArgsOf<kRetrieveRawSig>& a) {
    const int32_t k = result_count(self, a[ARG(k)]);
    const bool parallel = a.flag(ARG(parallel));
    return retrieve_cascade(self, a[ARG(query_text)], a[ARG(query_vector)], k, parallel, a[ARG(candidates)], false);
}

// _retrieve_raw for queries already tokenised by the text side's _query_tokens, or by
// that of a BM25 index with the same _tokenizer: a caller that holds several hybrid
// indexes (the streaming index) tokenises a batch once instead of once per index.
constexpr auto kRetrieveRawTokensSig =
    signature("_retrieve_raw_tokens",
              {required("query_tokens", "list[list[str]]"), required("query_vector", "Any"),
               optional("k", "None", "int | None"), optional("parallel", "False", "bool"),
               optional("candidates", "None", "npt.ArrayLike | None")},
              returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.int64], npt.NDArray[np.float64]]"));

nb::object vorlex_retrieve_raw_tokens(nb::handle self, const ArgsOf<kRetrieveRawTokensSig>& a) {
    const int32_t k = result_count(self, a[ARG(k)]);
    const bool parallel = a.flag(ARG(parallel));
    return retrieve_cascade(self, a[ARG(query_tokens)], a[ARG(query_vector)], k, parallel, a[ARG(candidates)], true);
}

constexpr auto kSearchRawSig =
    signature("_search_raw",
              {required("query_text", "Any"), required("query_vector", "Any"), optional("k", "None", "int | None"),
               optional("parallel", "False", "bool"), optional("candidates", "None", "npt.ArrayLike | None")},
              returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]"));

nb::object vorlex_search_raw(nb::handle self, const ArgsOf<kSearchRawSig>& a) {
    const int32_t k = result_count(self, a[ARG(k)]);
    const bool parallel = a.flag(ARG(parallel));
    auto guard = state(self).lock.shared();
    // One attribute read: it finds a subclass's override and a rebinding on the class.
    nb::object retrieve = nb::getattr(self, interned(kRetrieveRawSig.function));
    nb::object cascade = retrieve(a[ARG(query_text)], a[ARG(query_vector)], k, parallel, a[ARG(candidates)]);
    require_builtin_result(cascade, &PyTuple_Type);
    auto items = unpack_exactly(cascade, 4);
    nb::object fused = global("fuse_results")(
        astype(items[0], "int64"), astype(items[2], "int64"), "k"_a = 60, "top_k"_a = k,
        "alpha_distance"_a = state(self).alpha_vector, "alpha_bm25"_a = state(self).alpha_text, "parallel"_a = parallel);
    auto pair = unpack_exactly(fused, 2);
    return nb::make_tuple(pair[0], pair[1]);
}

// ---------------------------------------------------------------- search

nb::object id_names(nb::handle id_list) { return id_list.is_none() ? nb::object(nb::list()) : nb::borrow(id_list); }

// SearchResult records for the leading non-negative fused positions, made by the
// toolkit's record maker. `positions` and `scores` are lists (one row each), read entry
// by entry: whatever a fusion object returns, each position is taken by its integer
// conversion and each score by its float conversion (and one query's short row is read
// faster so than through build_hits' array checks). Ids come from `id_list`, or are the
// position's decimal text when it is empty or None.
nb::list records_for(nb::handle positions, nb::handle scores, nb::handle id_list) {
    nb::list hits;
    const HitRecords records(id_names(id_list));
    const size_t m = nb::len(positions);
    for (size_t i = 0; i < m; ++i) {
        const int32_t pos = to_int32(positions[i]);
        if (pos < 0) break;
        nb::object id = records.id_of(pos);
        hits.append(records.record(static_cast<int64_t>(i), id, to_double(scores[i])));
    }
    return hits;
}

// True when a batch's fused result is what the batch kernel gives: an int64 and a
// float64 two-dimensional NumPy array of one shape, with ids in a list (or none). Those
// go to the toolkit's build_hits, which reads the arrays natively; any other result is
// read entry by entry. Both make their records with the same record maker.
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

nb::list to_results(nb::handle positions, nb::handle scores, nb::handle id_list) {
    // `shape` is read first: fused positions without one are refused by the attribute
    // lookup, as any other array-like would be.
    if (extent(positions, 0) < 1) return nb::list();
    nb::object position_row = numpy("asarray")(positions).attr("tolist")();
    nb::object score_row = numpy("asarray")(scores).attr("tolist")();
    return records_for(position_row, score_row, id_list);
}

// The fused results a query asks for with `k`: a query's fused list holds each document
// at most once, so no more than the larger side's documents; a larger k costs what that
// count costs (k still steers the tuned depths, which each side's size caps). A k of 0
// or below, or an empty index, is left as it is.
int32_t fused_columns(nb::handle self, int32_t k) {
    if (k <= 0) return k;
    const int64_t documents = std::max(to_index64(state(self).text_index.attr("size")),
                                       to_index64(state(self).vector_index.attr("size")));
    return documents > 0 ? hit_columns(k, documents) : k;
}

nb::list fuse_one(nb::handle self, nb::handle lists, nb::handle id_list, int32_t k) {
    if (nb::len(lists) == 0) return nb::list();
    auto fused = unpack_exactly(state(self).fusion(lists, "k"_a = fused_columns(self, k)), 2);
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
    std::optional<TextHits> text;
    nb::object id_list = nb::none();
    if (nb::isinstance<nb::str>(query_text)) {
        nb::object tokens;
        const std::vector<int32_t> depths = query_text_depths(self, query_text, k, false, &tokens);
        const int32_t depth = depths.empty() ? text_sub_k(self, k) : depths[0];
        nb::list texts;
        texts.append(query_text);
        text = tokens.is_valid() ? text_hits(self, tokens, depth, parallel, candidates, true)
                                 : text_hits(self, texts, depth, parallel, candidates);
        // A text that matched nothing leaves the query to its vector.
        if (text->missed == 0) {
            lists.append(nb::make_tuple(text->ids[nb::int_(0)], text->scores[nb::int_(0)]));
            id_list = state(self).text_index.attr("ids");
        }
    }
    if (!query_vector.is_none()) {
        const int32_t depth = vector_sub_k(self, k);
        nb::object rows = float32_rows(query_vector);
        require_some_rows(rows);
        auto [ids, distances] = vector_hits(self, rows, depth, k, text ? &*text : nullptr, candidates, parallel);
        lists.append(nb::make_tuple(ids[nb::int_(0)], distances[nb::int_(0)]));
        if (id_list.is_none()) id_list = state(self).vector_index.attr("ids");
    }
    return fuse_one(self, lists, id_list, k);
}

// `depths`: each query's text depth (`query_text_depths`), or empty when `text_sub_k`
// gives every query's.
nb::object search_fused_batch(nb::handle self, nb::handle query_texts, nb::handle query_vectors, int32_t k,
                              bool parallel, nb::handle candidates, const std::vector<int32_t>& depths,
                              bool pretokenized = false) {
    const bool with_text = nb::isinstance<nb::list>(query_texts);
    const bool with_vector = !query_vectors.is_none();
    const int32_t n = to_int32(with_text ? nb::int_(nb::len(query_texts)) : nb::int_(extent(query_vectors, 0)));
    nb::list out;
    if (nothing_asked(self, k, with_text, with_vector)) {
        for (int32_t i = 0; i < n; ++i) out.append(nb::list());
        return out;
    }
    // Rank fusion fuses both sides' lists by their ranks: it reads no text score, so a batch
    // it fuses keeps none.
    const bool rank_fused =
        with_text && with_vector && nb::isinstance(state(self).fusion, global("ReciprocalRankFusion"));
    std::optional<TextHits> text;
    nb::object vector_positions, vector_distances, text_ids = nb::none(), vector_ids = nb::none();
    if (with_text) {
        text = depths.empty() ? text_hits(self, query_texts, text_sub_k(self, k), parallel, candidates, pretokenized,
                                          !rank_fused)
                              : text_hits_at_depths(self, query_texts, depths, parallel, candidates, pretokenized,
                                                    !rank_fused);
        if (text->rows() != n)
            raise(PyExc_ValueError, "the text side answered {} rows for {} queries",
                  static_cast<long long>(text->rows()), static_cast<long long>(n));
        text_ids = state(self).text_index.attr("ids");
    }
    if (with_vector) {
        const int32_t depth = vector_sub_k(self, k);
        nb::object rows = float32_rows(query_vectors);
        require_some_rows(rows);
        std::tie(vector_positions, vector_distances) =
            vector_hits(self, rows, depth, k, text ? &*text : nullptr, candidates, parallel);
        vector_ids = state(self).vector_index.attr("ids");
    }
    // Query i was answered by its text when the text side ran and kept a hit for it;
    // otherwise by its vector alone, with the vector side's ids, as a query without text.
    auto text_answered = [&](int32_t i) { return text && text->matched[static_cast<size_t>(i)] != 0; };
    auto fuse_row = [&](int32_t i) {
        nb::list lists;
        nb::object row = nb::int_(i);
        nb::object id_list = text_ids;
        if (text_answered(i)) lists.append(nb::make_tuple(text->ids[row], text->scores[row]));
        if (with_vector) {
            lists.append(nb::make_tuple(vector_positions[row], vector_distances[row]));
            if (!text_answered(i) || id_list.is_none()) id_list = vector_ids;
        }
        return fuse_one(self, lists, id_list, k);
    };
    if (rank_fused && text->missed < n) {
        // One native pass fuses every row; each row ranks as the per-query call would.
        // Rows whose text matched nothing are then fused again as vector-only queries.
        auto fused = unpack_exactly(
            state(self).fusion.attr("fuse_batch")(text->ids, vector_positions, fused_columns(self, k), parallel), 2);
        nb::list all;
        if (batch_kernel_result(fused[0], fused[1], text_ids) && extent(fused[0], 0) == n) {
            all = nb::borrow<nb::list>(build_hits(id_names(text_ids), fused[0], fused[1], n, false));
        } else {
            nb::object position_rows = numpy("asarray")(fused[0]).attr("tolist")();
            nb::object score_rows = numpy("asarray")(fused[1]).attr("tolist")();
            for (int32_t i = 0; i < n; ++i)
                all.append(text_answered(i) ? nb::object(records_for(position_rows[nb::int_(i)],
                                                                     score_rows[nb::int_(i)], text_ids))
                                            : nb::object(nb::none()));
        }
        for (int32_t i = 0; i < n; ++i)
            if (!text_answered(i)) all[static_cast<size_t>(i)] = fuse_row(i);
        return all;
    }
    for (int32_t i = 0; i < n; ++i) out.append(fuse_row(i));
    return out;
}

// A batch searched in chunks that bound its memory: each chunk has the same depths and
// candidates, so the lists are those of one call. `depths` as search_fused_batch.
nb::list search_in_chunks(nb::handle self, nb::handle texts, nb::handle vectors, int32_t k, bool parallel,
                          nb::handle candidates, nb::handle batch_size, nb::handle threads, bool vector_batch,
                          const std::vector<int32_t>& depths, bool pretokenized = false) {
    const bool text_batch = nb::isinstance<nb::list>(texts);
    const int64_t n = text_batch ? static_cast<int64_t>(nb::len(texts)) : extent(vectors, 0);
    const int64_t tk = !text_batch       ? 0
                       : depths.empty() ? text_sub_k(self, k)
                                        : *std::max_element(depths.begin(), depths.end());
    const int64_t vk = vector_batch ? vector_sub_k(self, k) : 0;
    const int64_t columns = fused_columns(self, k);
    const int64_t width = chunk_width(n, (columns + tk + vk) * 32, batch_size, threads);
    if (n <= width)
        return nb::borrow<nb::list>(
            search_fused_batch(self, texts, vectors, k, parallel, candidates, depths, pretokenized));
    nb::list out;
    for_each_chunk(n, width, [&](int64_t start, int64_t stop) {
        nb::object part_texts = text_batch ? slice_rows(texts, start, stop) : nb::borrow(texts);
        nb::object part_vectors = vectors.is_none() ? nb::borrow(vectors) : slice_rows(vectors, start, stop);
        const std::vector<int32_t> part_depths =
            depths.empty() ? depths : std::vector<int32_t>(depths.begin() + start, depths.begin() + stop);
        for (nb::handle hits :
             search_fused_batch(self, part_texts, part_vectors, k, parallel, candidates, part_depths, pretokenized))
            out.append(hits);
    });
    return out;
}

// A str (with one vector or none) is one query and gives one hit list; a list of texts,
// or a matrix of vectors alone, a batch (but a matrix of one row alone gives one hit
// list, which no type tells). An array whose type does not tell its rank is typed as a
// matrix, the usual batch.
constexpr Overload kHybridQueryOverloads[] = {
    {{{{"query_text", "str"}, {"query_vector", "np.ndarray[tuple[int], np.dtype[Any]] | Sequence[float] | None"}}},
     "list[SearchResult]"},
    {{{{"query_text", "list[str]"},
       {"query_vector", "np.ndarray[tuple[int, int], np.dtype[Any]] | Sequence[Sequence[float]] | None"}}},
     "list[list[SearchResult]]"},
    {{{{"query_text", "None"}, {"query_vector", "np.ndarray[tuple[int, int], np.dtype[Any]] | Sequence[Sequence[float]]"}}},
     "list[SearchResult] | list[list[SearchResult]]"},
    {{{{"query_text", "None"}, {"query_vector", "np.ndarray[tuple[int], np.dtype[Any]] | Sequence[float]"}}},
     "list[SearchResult]"},
};

constexpr auto kSearchSig =
    signature("search",
              {optional("query_text", "None", "str | Sequence[str] | None"),
               optional("query_vector", "None", "npt.ArrayLike | None"), optional("k", "None", "int | None"),
               optional("parallel", "False", "bool"), optional("batch_size", "None", "int | None"),
               optional("candidates", "None", "npt.ArrayLike | None")},
              returns("list[SearchResult] | list[list[SearchResult]]"), kHybridQueryOverloads);

nb::object vorlex_search(nb::handle self, const ArgsOf<kSearchSig>& a) {
    const int32_t k = result_count(self, a[ARG(k)]);
    const bool parallel = a.flag(ARG(parallel));
    nb::object texts = a[ARG(query_text)], vectors = a[ARG(query_vector)], candidates = a[ARG(candidates)];
    // Nothing to search is a caller's slip, not a search that found nothing.
    if (texts.is_none() && vectors.is_none())
        raise(PyExc_ValueError, "search needs a query: give query_text, query_vector or both");
    // A list of floats (one query) or of rows (a batch) is the array it spells, as the
    // vector index takes it: its rank and rows are read here, and the vector side makes
    // it float32 as it does any query.
    if (!vectors.is_none()) vectors = numpy("asarray")(vectors);
    // One set for every query, read once here: both sides are handed what was read.
    candidates = read_candidates(candidates, CandidateShape::set);
    auto guard = state(self).lock.shared();
    const bool text_batch = nb::isinstance<nb::list>(texts);
    bool vector_batch = false;
    if (!vectors.is_none()) {
        const int64_t ndim = to_index64(vectors.attr("ndim"));
        vector_batch = ndim == 2 && extent(vectors, 0) > 1;
    }
    require_query_texts(texts);
    require_matching_queries(texts, vectors);
    if (!text_batch && !vector_batch) return search_fused(self, texts, vectors, k, parallel, candidates);
    const int64_t n = text_batch ? static_cast<int64_t>(nb::len(texts)) : extent(vectors, 0);
    nb::object threads = global("resolve_num_threads")(parallel, n);
    // Each query is searched to its own text depth (`text_hits_at_depths`).
    // With depths measured by query shape the batch is tokenised once, for the shapes and
    // for the text side.
    nb::object tokens;
    const std::vector<int32_t> depths =
        text_batch ? query_text_depths(self, texts, k, false, &tokens) : std::vector<int32_t>();
    return search_in_chunks(self, tokens.is_valid() ? tokens : texts, vectors, k, parallel, candidates,
                            a[ARG(batch_size)], threads, vector_batch, depths, tokens.is_valid());
}

// ---------------------------------------------------------------- corpus changes

// The text side as it was before a change that touches both sides, put back if the
// vector side fails after the text side changed.
//
// The text side changes first and is the one restored. Its change already costs a full
// rebuild (the BM25 side indexes every text again), so a checkpoint of it costs no more
// than the change; the vector side changes only the rows given, is all-or-nothing on its
// own, and has everything it refuses checked before the text side is touched, so it
// goes second and is never restored (it could not be: it keeps 8-bit codes, not the
// vectors it was given). No public operation puts a text side back exactly (its texts
// are not readable, and deleting added rows can neither empty a side nor tell a new
// document from an old one of the same id), so the checkpoint is the side's own saved
// directory, reopened by its class's `load`. A side without documents has nothing to
// save: it is put back as a new instance of its class, made before the change.
class TextSideCheckpoint {
public:
    explicit TextSideCheckpoint(nb::handle self) : self_(nb::borrow(self)) {
        nb::object side = state(self).text_index;
        cls_ = nb::borrow(class_of(side));
        nb::object size = side.attr("size");
        // A side named by position holds its documents too, whatever its `size` reads.
        if ((to_index64(size) > 0 && truth(side.attr("is_trained"))) || names_by_position(side, size)) {
            make_directory();
            try {
                saved_ = nb::str(path_join(make_path(directory_), "text"));
                side.attr("save")(saved_);
            } catch (...) {
                // The destructor of an object whose constructor fails never runs.
                remove_directory();
                throw;
            }
            return;
        }
        try {
            spare_ = cls_();
        } catch (nb::python_error&) {
            // A class that needs arguments: the change goes ahead, without a way back for
            // a side that held nothing.
        }
    }

    // Called while the vector side's error propagates: that error is what the caller
    // sees, so a failure here is not reported over it.
    void restore() noexcept {
        // Held, so a Ctrl-C cannot cut the load short and leave the text side changed and
        // the vector side not.
        held_clean_up([&] {
            nb::object restored = spare_;
            if (saved_.is_valid()) {
                nb::object load = optional_attribute(cls_, "load");
                if (!load.is_valid())
                    load = nb::module_::import_("nuvaro_engine._registry").attr("load_engine_from_directory");
                restored = load(saved_);
            }
            if (restored.is_valid()) state(self_).text_index = restored;
        });
    }

    ~TextSideCheckpoint() { remove_directory(); }

    TextSideCheckpoint(const TextSideCheckpoint&) = delete;
    TextSideCheckpoint& operator=(const TextSideCheckpoint&) = delete;

private:
    // Made and owned under one hold: a Ctrl-C between mkdtemp making the directory and
    // this object taking its name would leave the directory behind. One that came
    // before the hold is raised first, before anything is made.
    void make_directory() {
        SignalHold held;
        check_interrupt();
        directory_ = nb::module_::import_("tempfile").attr("mkdtemp")("prefix"_a = ".nuvaro-undo-");
    }

    // Held, so a Ctrl-C neither leaves the directory behind nor is lost.
    void remove_directory() noexcept {
        if (!directory_.is_valid()) return;
        held_clean_up([&] { nb::module_::import_("shutil").attr("rmtree")(directory_, "ignore_errors"_a = true); });
    }

    // Runs `step`, a clean-up, with the signals held: a Ctrl-C that arrives during it is
    // raised once it is done, and one that came just before (the restore's, released as
    // the removal starts) is kept for the caller instead of being met inside it.
    template <typename Step>
    static void held_clean_up(Step&& step) noexcept {
        SignalHold held;
        ignoring_errors([] { check_interrupt(); });
        ignoring_errors(step);
    }

    nb::object self_, cls_, directory_, saved_, spare_;
};

// Runs a change of the text side, then one of the vector side (either may be skipped),
// so that both change or neither does: when both run, the text side is checkpointed
// first and put back if the vector side fails. The caller holds the index exclusively
// and has checked what the vector side would refuse.
template <typename TextChange, typename VectorChange>
void change_sides(nb::handle self, bool text_runs, bool vector_runs, TextChange&& change_text,
                  VectorChange&& change_vector) {
    std::optional<TextSideCheckpoint> checkpoint;
    if (text_runs && vector_runs) checkpoint.emplace(self);
    if (text_runs) change_text();
    if (!vector_runs) return;
    try {
        change_vector();
    } catch (...) {
        if (checkpoint) checkpoint->restore();
        throw;
    }
}

// What the vector side will refuse of the vectors of an add or an update, checked before
// the text side changes, with the vector side's own messages: a float32 matrix (one
// vector is one row; texts and other non-numbers fail in the conversion), `count` rows
// named by `items`, finite, and the fitted width once the side is trained.
void require_vectors_follow(nb::handle self, nb::handle vectors, int64_t count, const char* items) {
    nb::object rows = c_contiguous_copy(numpy("atleast_2d")(numpy("asarray")(vectors)), "float32");
    if (ndim_of(rows) != 2)
        raise(PyExc_ValueError, "vectors must be 1D or 2D, got shape {}", numpy("shape")(vectors));
    require_same_length(items, count, "vectors", extent(rows, 0));
    nb::module_::import_("nuvaro_engine.kernels.core").attr("_require_finite")(rows, "vectors");
    nb::object side = state(self).vector_index;  // held: the attribute reads below run interpreter code
    if (!truth(optional_attr(side, "is_trained"))) return;
    nb::object params = optional_attr(side, "_params");
    nb::object fit_values = params.is_none() ? params : optional_attr(params, "fit_values");
    if (fit_values.is_none()) return;  // a side of another kind: it checks for itself
    const int64_t dim = nb::len(fit_values);
    if (extent(rows, 1) != dim)
        raise(PyExc_ValueError, "vectors must have dimension {} to match the index, got shape {}",
              static_cast<long long>(dim), shape_of(rows));
}

// The vectors of a fit, checked before the text side is refitted: one row per text,
// finite, and, for the package's vector index, the float32 matrix its training reads.
void require_fit_vectors(nb::handle self, nb::handle corpus, nb::handle vectors) {
    const int64_t n_texts = static_cast<int64_t>(nb::len(corpus));
    nb::object side = state(self).vector_index;
    if (nb::isinstance(side, global("_NuvaroCore"))) ArrayView<float, 2>::acquire(vectors);
    nb::object rows = numpy("asarray")(vectors);
    if (ndim_of(rows) != 2)
        raise(PyExc_ValueError, "vectors must be a 2D array, got shape {}", shape_of(rows));
    require_same_length("texts", n_texts, "vectors", extent(rows, 0));
    nb::module_::import_("nuvaro_engine.kernels.core").attr("_require_finite")(rows, "vectors");
}

constexpr auto kFitSig = signature(
    "fit",
    {required("corpus", "list[str]"), required("vectors", "npt.ArrayLike"), optional("parallel", "False", "bool"),
     optional("params", "None", "_Parameters | None")},
    returns("None"));

nb::object vorlex_fit(nb::handle self, const ArgsOf<kFitSig>& a) {
    nb::object corpus = read_texts(a[ARG(corpus)], "corpus");
    const bool parallel = a.flag(ARG(parallel));
    nb::object params = a[ARG(params)], vectors = a[ARG(vectors)];
    auto guard = state(self).lock.exclusive();
    if (!corpus.is_none()) require_fit_vectors(self, corpus, vectors);
    change_sides(
        self, true, true, [&] { state(self).text_index.attr("fit")(corpus, "parallel"_a = parallel); },
        [&] {
            nb::object fit = state(self).vector_index.attr("fit");
            if (params.is_none())
                fit(vectors, "parallel"_a = parallel);
            else
                fit(vectors, "parallel"_a = parallel, "params"_a = params);
        });
    // New documents: what was measured on the old ones no longer holds.
    state(self).calibration = nb::none();
    return nb::none();
}

constexpr auto kAddSig = signature(
    "add",
    {required("ids", "list[str]"), optional("texts", "None", "Iterable[str] | None"),
     optional("vectors", "None", "npt.ArrayLike | None"), optional("parallel", "False", "bool")},
    returns("None"));

nb::object vorlex_add(nb::handle self, const ArgsOf<kAddSig>& a) {
    nb::object ids = a.exact(ARG(ids), &PyList_Type);
    const bool parallel = a.flag(ARG(parallel));
    nb::object vectors = a[ARG(vectors)];
    nb::object texts = read_texts(a[ARG(texts)], "texts", TextsForm::any_iterable);
    auto guard = state(self).lock.exclusive();
    if (!ids.is_none()) {
        const int64_t n_ids = static_cast<int64_t>(nb::len(ids));
        if (!texts.is_none()) require_same_length("ids", n_ids, "texts", nb::len(texts));
        if (!texts.is_none() && !vectors.is_none()) require_vectors_follow(self, vectors, n_ids, "ids");
    }
    change_sides(
        self, !texts.is_none(), !vectors.is_none(),
        [&] { state(self).text_index.attr("add")(ids, texts, parallel); },
        [&] { state(self).vector_index.attr("add")(ids, vectors, parallel); });
    return nb::none();
}

// Ids the vector side does not hold are refused before the text side changes, with the
// vector side's own KeyError; an id the text side lacks too is left to the text side,
// which is asked first and refuses it with nothing changed.
void require_vector_ids(nb::handle self, nb::handle ids, bool texts_given) {
    nb::dict vector_rows = position_map(state(self).vector_index.attr("ids"));
    nb::object text_held = texts_given ? nb::object(set_of(snapshot_tuple(state(self).text_index.attr("ids")))) : nb::none();
    for (nb::handle id : snapshot_tuple(ids)) {
        if (dict_lookup(vector_rows, id).is_valid()) continue;
        if (texts_given && !nb::borrow<nb::set>(text_held).contains(id)) return;
        raise_with_argument(PyExc_KeyError, id);
    }
}

constexpr auto kUpdateSig = signature("update",
                                       {required("ids", "list[str]"), optional("texts", "None", "Iterable[str] | None"),
                                        optional("vectors", "None", "npt.ArrayLike | None")},
                                       returns("None"));

nb::object vorlex_update(nb::handle self, const ArgsOf<kUpdateSig>& a) {
    nb::object ids = a.exact(ARG(ids), &PyList_Type);
    nb::object vectors = a[ARG(vectors)];
    nb::object texts = read_texts(a[ARG(texts)], "texts", TextsForm::any_iterable);
    auto guard = state(self).lock.exclusive();
    if (!ids.is_none()) {
        // A side pairs ids with texts or vectors up to the shorter list: surplus items
        // would be dropped without a word, so the counts must agree.
        const int64_t n_ids = static_cast<int64_t>(nb::len(ids));
        if (!texts.is_none()) require_same_length("ids", n_ids, "texts", nb::len(texts));
        if (!vectors.is_none()) {
            require_vectors_follow(self, vectors, n_ids, "ids");
            if (!texts.is_none()) require_vector_ids(self, ids, true);
        }
    }
    change_sides(
        self, !texts.is_none(), !vectors.is_none(), [&] { state(self).text_index.attr("update")(ids, texts); },
        [&] { state(self).vector_index.attr("update")(ids, vectors); });
    return nb::none();
}

constexpr auto kDeleteSig = signature("delete", {required("ids", "list[str]")}, returns("None"));

nb::object vorlex_delete(nb::handle self, const ArgsOf<kDeleteSig>& a) {
    nb::object ids = a.exact(ARG(ids), &PyList_Type);
    auto guard = state(self).lock.exclusive();
    // Both sides are asked before either changes, so an id that one side lacks can not
    // leave the other side with the row removed.
    const nb::object sides[] = {state(self).text_index, state(self).vector_index};
    for (const nb::object& side : sides) {
        nb::object missing = missing_id_set(ids, side.attr("ids"));
        if (nb::len(missing) > 0) raise_ids_not_in_index(missing);
    }
    change_sides(
        self, true, true, [&] { state(self).text_index.attr("delete")(ids); },
        [&] { state(self).vector_index.attr("delete")(ids); });
    return nb::none();
}

// ---------------------------------------------------------------- save and load

// The two sides of a loaded index describe the same documents: the same number of rows
// and, where both name their rows, the same ids in the same order. Sides that disagree
// would fuse one document's text hit with another's vector.
void require_sides_agree(nb::handle text_index, nb::handle vector_index, nb::handle shown) {
    nb::object text_size = text_index.attr("size");
    if (names_by_position(text_index, text_size)) text_size = positional_documents(text_index, vector_index);
    const int64_t text_rows = to_index64(text_size);
    const int64_t vector_rows = to_index64(vector_index.attr("size"));
    if (text_rows != vector_rows) {
        const std::string detail = "text holds " + std::to_string(text_rows) + " documents but vector holds " +
                                   std::to_string(vector_rows);
        raise_corrupted(shown, detail.c_str());
    }
    nb::object text_ids = optional_attr(text_index, "ids"), vector_ids = optional_attr(vector_index, "ids");
    if (text_ids.is_none() || vector_ids.is_none()) return;
    nb::tuple text_names = snapshot_tuple(text_ids), vector_names = snapshot_tuple(vector_ids);
    if (text_names.size() == 0 || vector_names.size() == 0) return;
    if (!text_names.equal(vector_names)) raise_corrupted(shown, "text and vector hold different ids");
}

constexpr auto kSaveSig = signature("save", {required("directory", "str"), optional("base_dir", "None", "str | None")},
                                     returns("None"));

nb::object vorlex_save(nb::handle self, const ArgsOf<kSaveSig>& a) {
    nb::object given = a.exact(ARG(directory), &PyUnicode_Type);
    VorlexState& s = state(self);
    auto guard = s.lock.shared();
    if (!nb::isinstance(s.fusion, global("ReciprocalRankFusion")))
        raise(PyExc_TypeError,
              "Cannot save a VorlexIndex with a custom fusion ({}); only ReciprocalRankFusion is persisted.",
              class_of(s.fusion).attr("__name__"));
    nb::object target = global("resolve_directory")(given, a[ARG(base_dir)]);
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
    // Saved so that the loaded index searches to the depths this one does.
    if (!s.calibration.is_none()) config["depth_calibration"] = global("copy_saved")(s.calibration);
    json_text(config);  // a setting JSON cannot hold fails before anything is written
    // One swap puts both sides and config.json in place together: a save that fails
    // half-way leaves the old directory whole.
    DirectorySave save(target);
    const nb::object& directory = save.path();
    s.text_index.attr("save")(nb::str(path_join(directory, "text")));
    s.vector_index.attr("save")(nb::str(path_join(directory, "vector")));
    // What the load will demand of the two sides, demanded before the swap: a side's id
    // list is its own, and a caller who changed one would otherwise replace a good
    // directory with one that no load opens.
    require_sides_agree(s.text_index, s.vector_index, given);
    global("write_config")(path_join(directory, "config.json"), config);
    save.commit({"text", "vector", "config.json"});
    return nb::none();
}

constexpr auto kLoadSig = signature("load", {required("directory", "str"), optional("base_dir", "None", "str | None")},
                                     returns("Self"));

// config.json's "depth_calibration" as kept in memory (None when absent), or refused as
// a corrupted index at `shown`.
nb::object saved_calibration(nb::handle value, nb::handle shown) {
    if (value.is_none()) return nb::none();
    nb::object problem = global("check_saved")(value);
    if (!problem.is_none())
        raise(PyExc_ValueError, "Corrupted index at '{}': config.json key \"depth_calibration\" {}", shown, problem);
    return global("copy_saved")(value);
}

// The streaming index's shards are made anew on load, their sides loaded apart: each is
// handed what its config.json kept, so that it searches to the depths it was saved with.
constexpr auto kRestoreCalibrationSig =
    signature("_restore_depth_calibration", {required("saved", "Any"), required("directory", "str")},
              returns("None"));
nb::object vorlex_restore_calibration(nb::handle self, const ArgsOf<kRestoreCalibrationSig>& a) {
    nb::object calibration = saved_calibration(a[ARG(saved)], a[ARG(directory)]);
    auto guard = state(self).lock.exclusive();
    state(self).calibration = calibration;
    return nb::none();
}

constexpr char kIndexType[] = "vorlex";
nb::object vorlex_load(nb::handle cls, const ArgsOf<kLoadSig>& a) {
    nb::object given = a.exact(ARG(directory), &PyUnicode_Type);
    nb::object directory = global("resolve_directory")(given, a[ARG(base_dir)]);
    nb::object load_side = nb::module_::import_("nuvaro_engine._registry").attr("load_engine_from_directory");
    nb::object config = global("read_config")(path_join(directory, "config.json"));
    if (!nb::isinstance<nb::dict>(config)) raise_corrupted(given, "config.json must hold a JSON object");
    nb::object get = config.attr("get");
    nb::object saved_fusion = get("fusion");
    nb::object fusion = nb::none();
    if (truth(saved_fusion)) {
        try {
            fusion = global("ReciprocalRankFusion").attr("from_config")(saved_fusion);
        } catch (nb::python_error& error) {
            if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError) && !error.matches(PyExc_KeyError))
                throw;
            raise(PyExc_ValueError, "Corrupted index at '{}': config.json key \"fusion\": {}", given,
                  error.value());
        }
    }
    Settings saved{get("text_k", nb::none()),     get("vector_k", nb::none()),  get("top_k", 100),
                   get("alpha_text", 0.1),         get("alpha_vector", 1.0),     fusion};
    check_settings(saved, given);
    nb::object preference = get("speed_preference", "balanced");
    if (!preference.is_none() && !has_exact_type(preference, &PyUnicode_Type))
        require_setting("speed_preference", "must be a speed preference name", preference, given);
    nb::object calibration = saved_calibration(get("depth_calibration", nb::none()), given);
    nb::object text_index = load_side(nb::str(path_join(directory, "text")));
    nb::object vector_index = load_side(nb::str(path_join(directory, "vector")));
    require_sides_agree(text_index, vector_index, given);
    nb::object index;
    try {
        index = cls("text_index"_a = text_index, "vector_index"_a = vector_index, "fusion"_a = fusion,
                   "text_k"_a = saved.text_k, "vector_k"_a = saved.vector_k, "top_k"_a = saved.top_k,
                   "alpha_text"_a = saved.alpha_text, "alpha_vector"_a = saved.alpha_vector,
                   "speed_preference"_a = preference);
    } catch (nb::python_error& error) {
        // What is left for the constructor to refuse is a preference the tuner does not know.
        if (!error.matches(PyExc_ValueError)) throw;
        raise(PyExc_ValueError, "Corrupted index at '{}': config.json key \"speed_preference\": {}",
              given, error.value());
    }
    if (PyObject_TypeCheck(index.ptr(), reinterpret_cast<PyTypeObject*>(VorlexClass::type_object().ptr())))
        state(index).calibration = calibration;
    return index;
}

// ---------------------------------------------------------------- properties

nb::object vorlex_index_type(nb::handle) { return nb::str("vorlex"); }
nb::object vorlex_text_index(nb::handle self) { return state(self).text_index; }
nb::object vorlex_vector_index(nb::handle self) { return state(self).vector_index; }
nb::object vorlex_text_k(nb::handle self) { return state(self).text_k; }
nb::object vorlex_vector_k(nb::handle self) { return state(self).vector_k; }
nb::object vorlex_speed_preference(nb::handle self) { return state(self).speed_preference; }
nb::object vorlex_size(nb::handle self) { return state(self).text_index.attr("size"); }
nb::object vorlex_changes(nb::handle self) { return change_count(state(self).lock); }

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
    bind_toolkit_names(m);
    m.attr("logging") = nb::module_::import_("logging");
    import_names(m, "nuvaro_engine._persistence", {"read_config", "resolve_directory"});
    import_names(m, "nuvaro_engine.indexes._scored_text", {"_RelevanceCore"});
    native_text_search_raw = nb::getattr(m.attr("_RelevanceCore"), "search_raw").release();
    native_text_search_raw_tokens = nb::getattr(m.attr("_RelevanceCore"), "_search_raw_tokens").release();
    native_text_search_raw_depths = nb::getattr(m.attr("_RelevanceCore"), "_search_raw_depths").release();
    import_names(m, "nuvaro_engine.indexes._nuvaro_impl", {"_NuvaroCore"});
    native_vector_search_raw = nb::getattr(m.attr("_NuvaroCore"), "search_raw").release();
    import_names(m, "nuvaro_engine.fusion.rrf", {"ReciprocalRankFusion"});
    m.attr("fuse_results") = nb::module_::import_("nuvaro_engine.kernels.fusion").attr("merge");
    import_names(m, "nuvaro_engine.kernels._batching", {"resolve_num_threads"});
    import_names(m, "nuvaro_engine.tuning._subk_tuner", {"default_tuner"});
    import_names(m, "nuvaro_engine.tuning._depth_calibration",
                 {"measured_depths", "query_shapes", "check_saved", "copy_saved"});
    declare_constant(m, "MAX_DEFAULT_SUB_K", nb::int_(4096), "int");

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
            method<kRestoreCalibrationSig, vorlex_restore_calibration>(
                "Puts back the text depths a saved config.json measured (its \"depth_calibration\")."),
            method<kRetrieveRawTokensSig, vorlex_retrieve_raw_tokens>(
                "_retrieve_raw for token lists made by a BM25 text side's _query_tokens."),
            method<kFitSig, vorlex_fit>("Indexes the texts and vectors on both sides as rows 0, 1, ..."),
            method<kSaveSig, vorlex_save>("Writes both sides and the fusion settings to a directory."),
            class_method<kLoadSig, load_checking_type<kLoadSig, vorlex_load, kIndexType>>("Opens a hybrid index saved with save()."),
        },
        {property<vorlex_index_type>("index_type", returns("str"), "The index type saved in config.json."),
         property<vorlex_text_index>("text_index", returns("Any"), "The text side."),
         property<vorlex_vector_index>("vector_index", returns("Any"), "The vector side."),
         property<vorlex_text_k>("text_k", returns("int | None"), "Fixed text depth, or None for the tuned one."),
         property<vorlex_vector_k>("vector_k", returns("int | None"), "Fixed vector depth, or None for the tuned one."),
         property<vorlex_speed_preference>("speed_preference", returns("str"), "The tuner's speed preference."),
         property<vorlex_size>("size", returns("int"), "Number of documents on the text side."),
         property<vorlex_changes>("_changes", returns("int"), kChangesDoc),
         property<vorlex_is_trained>("is_trained", returns("bool"), "Whether both sides have been fitted."),
         property<vorlex_expected_recall>("expected_recall", returns("float | None"),
                                          "Recall the tuner expects at top_k, or None."),
         property<vorlex_params>("_params", returns("_Parameters | None"), "The vector side's trained quantisation."),
         property<vorlex_fit_values>("fit_values", returns("Any"), "The vector side's fit_values, or None."),
         property<vorlex_boundaries>("boundaries", returns("Any"), "The vector side's boundaries, or None.")},
        "Hybrid index: a text search first, the vector side scoring only its hits, the two fused by rank.");
}
