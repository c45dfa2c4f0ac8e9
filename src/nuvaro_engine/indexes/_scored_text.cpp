// nuvaro_engine.indexes._scored_text: the BM25 text index `_RelevanceCore`. Tokenising,
// stemming, indexing and scoring are bm25s's and PyStemmer's; the index keeps the ids
// and texts in position order, rebuilds the model on every change (tokenising only the
// texts the change brings: it keeps the corpus's token ids), restricts searches
// to candidate positions through a weight mask, cuts large batches into chunks and
// builds the result records. Every module name (bm25s, the stemmer, the persistence
// and batching functions) is looked up at each call, so rebinding it takes effect.
//
// A change whose closing `fit` fails puts the previous ids and texts back, so the index
// stays searchable and saveable as it was. Changes hold the index exclusively, searches
// and saves share it: bm25s replaces a model's score arrays and its vocabulary in two
// steps, and a retrieval between them would read the arrays with the other vocabulary's
// token ids, unchecked, inside Numba.
#include "nuvaro/candidate_weights.hpp"
#include "nuvaro/finite.hpp"
#include "nuvaro/matched_documents.hpp"
#include "nuvaro/token_runs.hpp"
#include "pylayer/index_toolkit.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

// Stands in for a query that tokenises to no terms: bm25s needs at least one token
// per query, and no text can tokenise to this one.
constexpr char kEmptyQueryToken[] = "\0__nuvaro_empty_query__\0";
constexpr size_t kEmptyQueryTokenLength = sizeof(kEmptyQueryToken) - 1;  // 24, both NULs included

constexpr const char* kLoggerName = "nuvaro_engine.indexes._scored_text";

// The corpus's token ids as the last refit handed them to the model, so that an edit
// tokenises only the texts it brings. `terms` (list of str) names term id i at index i and
// `vocabulary` (dict) maps each term back; ids in `runs` are in the order of first
// occurrence over the corpus, the numbering bm25s's tokenizer gives the same texts. Not
// `valid` after construction or a load (the tokens are not saved), nor after a change
// that went through a Python override of `fit` that did not reach the native one: the
// next edit then tokenises the whole corpus once. Left out of the collector's walk: it
// holds only str and int, which cannot lead back to the index.
struct KeptTokens {
    bool valid = false;
    nuvaro::TokenRuns runs;
    nb::object terms = nb::none();
    nb::object vocabulary = nb::none();
};

struct RelevanceState {
    NUVARO_OBJECT_FIELDS(model, stemmer, stopwords, ids, corpus, config, logger)
    KeptTokens kept;
    IndexLock lock;
};
using RelevanceClass = NativeClass<RelevanceState>;

RelevanceState& state(nb::handle self) { return RelevanceClass::state(self); }

// ---------------------------------------------------------------- Numba

// bm25s versions that compile per model give each new model its own Numba dispatchers,
// so each model paid a fresh JIT compile on its first `index`. The first dispatcher
// seen for a function is kept for the process and handed to every later model.
nb::handle shared_dispatchers;  // a dict made at module start-up, kept for the process

void share_compiled_builders(nb::handle model) {
    nb::handle shared = shared_dispatchers;
    nb::object attributes = nb::getattr(model, "__dict__", nb::none());
    if (!nb::isinstance<nb::dict>(attributes)) return;
    for (const char* name : {"_np_csc", "_compute_relevance_from_scores"}) {
        nb::object dispatcher = dict_get(attributes, name);
        if (!dispatcher.is_valid()) continue;
        nb::object function = nb::getattr(dispatcher, "py_func", nb::none());
        if (function.is_none()) continue;
        nb::object kept = dict_lookup(shared, function);
        if (kept.is_valid()) {
            nb::setattr(model, name, kept);
        } else {
            nb::borrow<nb::dict>(shared)[function] = dispatcher;
            global("cache_compiled")(dispatcher);
        }
    }
}

nb::object make_model(nb::handle method, double k1, double b) {
    nb::object model =
        global("BM25")("method"_a = method, "k1"_a = k1, "b"_a = b, "backend"_a = "numba");
    share_compiled_builders(model);
    return model;
}

// Numba's workqueue threading layer aborts the process when two threads launch parallel
// work at once; tbb and omp do not. Until the first parallel launch has told which layer
// Numba picked, and for good when it is an unsafe one, parallel retrievals take turns.
enum LayerSafety : int { kLayerUnknown, kLayerThreadSafe, kLayerUnsafe };
std::atomic<int> parallel_layer{kLayerUnknown};

nb::handle numba_module;  // imported at module start-up (bm25s imported it already), kept for the process

void learn_threading_layer() {
    nb::object layer;
    try {
        layer = numba_module.attr("threading_layer")();
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ValueError)) throw;  // no parallel launch yet
        return;
    }
    const std::string name = nb::str(layer).c_str();
    parallel_layer = (name == "tbb" || name == "omp") ? kLayerThreadSafe : kLayerUnsafe;
}

// The thread count handed to bm25s: 0 (serial) unless `parallel`, else the machine's CPU
// count held to the size of Numba's pool, which refuses any more (a cpuset, taskset or
// NUMBA_NUM_THREADS makes the pool smaller than os.cpu_count()), and to the number of
// queries, which bm25s shares out among its threads: one thread for every
// kQueriesPerThread queries at most. A single query then runs serially, where launching
// the pool would cost a hundred times the query itself; and a team is never larger than
// its work: waking all of a busy machine's cores for a few dozen queries cost about
// 10 ms, several times the queries themselves.
constexpr int64_t kQueriesPerThread = 16;

int64_t retrieval_threads(bool parallel, int64_t n_queries) {
    if (!parallel) return 0;
    const int64_t pool = to_index64(numba_module.attr("config").attr("NUMBA_NUM_THREADS"));
    nb::object cpus = global("os").attr("cpu_count")();
    const int64_t machine = cpus.is_none() ? 1 : to_index64(cpus);
    const int64_t work = (std::max<int64_t>(n_queries, 1) + kQueriesPerThread - 1) / kQueriesPerThread;
    return std::max<int64_t>(1, std::min({pool, machine, work}));
}

// One retrieval of `tokens` with `threads` threads: to `k` for every query, or, given
// `depths` (one per query, int64), each query to its own depth in one pass, the rows one
// after another (nuvaro_engine.indexes._depth_retrieval).
nb::object retrieve(nb::handle model, nb::handle tokens, int32_t k, int64_t threads, nb::handle weight_mask,
                    nb::handle depths = nb::handle()) {
    static KeywordNames<4> keywords({"k", "show_progress", "n_threads", "weight_mask"});
    auto call = [&] {
        if (depths.is_valid())
            return global("retrieve_at_depths")(model, tokens, depths, nb::int_(threads), weight_mask);
        return call_with_keywords<1, 4>(model.attr("retrieve"), {tokens}, keywords,
                                        {nb::int_(k), py_bool(false), nb::int_(threads), weight_mask});
    };
    if (threads <= 1) return call();  // bm25s runs one thread without Numba's pool
    if (parallel_layer == kLayerUnknown) learn_threading_layer();
    if (parallel_layer == kLayerThreadSafe) return call();
    // Recursive: a retrieval that calls back into a search on this thread must not wait
    // for itself.
    static std::recursive_mutex turns;
    std::unique_lock<std::recursive_mutex> turn(turns, std::defer_lock);
    {
        GilRelease release;
        turn.lock();
    }
    nb::object result = call();
    if (parallel_layer == kLayerUnknown) learn_threading_layer();
    return result;
}

// ---------------------------------------------------------------- construction

constexpr const char* kClassDoc =
    "BM25 text index over bm25s (numba backend) with PyStemmer stemming and stopwords.\n"
    "\n"
    "Keeps the document ids and texts in position order; every change rebuilds the model.";

constexpr auto kNewSig =
    signature("_RelevanceCore",
              {optional("method", "'lucene'", "str | None"), optional("k1", "1.5", "float"),
               optional("b", "0.75", "float"), optional("stopwords_lang", "'english'", "str | None"),
               optional("stemmer_lang", "'english'", "str | None")});
nb::object relevance_new(nb::handle cls, const ArgsOf<kNewSig>& a) {
    const double k1 = to_double(a[ARG(k1)]);
    const double b = to_double(a[ARG(b)]);
    nb::object method = a.exact(ARG(method), &PyUnicode_Type);
    nb::object stopwords_lang = a.exact(ARG(stopwords_lang), &PyUnicode_Type);
    nb::object stemmer_lang = a.exact(ARG(stemmer_lang), &PyUnicode_Type);

    nb::object stopwords = global("load_stopwords")(stopwords_lang);
    nb::object stemmer = global("Stemmer").attr("Stemmer")(stemmer_lang);
    nb::dict config;
    config["index_type"] = "relevance";
    config["method"] = method;
    config["k1"] = nb::float_(k1);
    config["b"] = nb::float_(b);
    config["stopwords"] = stopwords_lang;
    config["stemmer"] = stemmer_lang;
    nb::object model = make_model(method, k1, b);
    nb::object logger = global("logging").attr("getLogger")(kLoggerName);

    nb::object self = RelevanceClass::allocate(cls);
    RelevanceState& s = state(self);
    s.model = model;
    s.stemmer = stemmer;
    s.stopwords = stopwords;
    s.ids = nb::list();
    s.corpus = nb::list();
    s.config = config;
    s.logger = logger;
    return self;
}

// ---------------------------------------------------------------- kept tokens

// The vocabulary of what bm25s.tokenize returned, when it has the shape of its
// `Tokenized`: `vocab` a dict of str giving each id from 0 to len - 1 once, and `ids` a
// list. Read into `kept` (terms and a copy of the dict); false otherwise (a rebound
// tokenizer may return anything bm25s indexes), and the index then keeps no tokens.
bool read_vocabulary(nb::handle tokenized, KeptTokens& kept) {
    nb::object vocab = nb::getattr(tokenized, "vocab", nb::none());
    if (!has_exact_type(vocab, &PyDict_Type) || !has_exact_type(nb::getattr(tokenized, "ids", nb::none()), &PyList_Type))
        return false;
    const int64_t term_count = nb::len(vocab);
    if (term_count >= INT32_MAX) return false;
    // Owned: making the list below is an allocation the collector may run code in.
    std::vector<nb::object> term_of(static_cast<size_t>(term_count));
    for (auto [term, id] : nb::borrow<nb::dict>(vocab)) {
        if (!has_exact_type(term, &PyUnicode_Type) || !has_exact_type(id, &PyLong_Type)) return false;
        const std::optional<int64_t> value = to_index64_if_fits(id);
        if (!value || *value < 0 || *value >= term_count || term_of[*value].is_valid()) return false;
        term_of[*value] = nb::borrow(term);
    }
    nb::list terms;
    for (nb::handle term : term_of) terms.append(term);
    kept.terms = terms;
    kept.vocabulary = nb::borrow<nb::dict>(vocab).attr("copy")();  // bm25s's index adds its empty token to the original
    return true;
}

// The per-document id lists of what bm25s.tokenize returned, into `kept.runs`, sized
// exactly: a million documents' runs are not grown by doubling. False when an entry is
// not a list of int below the vocabulary's size.
bool read_runs(nb::handle tokenized, KeptTokens& kept) {
    nb::object lists = nb::getattr(tokenized, "ids", nb::none());
    if (!has_exact_type(lists, &PyList_Type)) return false;
    const int64_t term_count = nb::len(kept.terms);
    // No interpreter code runs in these walks, so the lists cannot change under them.
    size_t total = 0;
    for (nb::handle document : nb::borrow<nb::list>(lists)) {
        if (!has_exact_type(document, &PyList_Type)) return false;
        total += nb::len(document);
    }
    nuvaro::TokenRuns& runs = kept.runs;
    runs.terms.clear();
    runs.terms.reserve(total);
    runs.offsets.assign(1, 0);
    runs.offsets.reserve(nb::len(lists) + 1);
    for (nb::handle document : nb::borrow<nb::list>(lists)) {
        for (nb::handle id : nb::borrow<nb::list>(document)) {
            const std::optional<int64_t> value = exact_int_value(id);
            if (!value || *value < 0 || *value >= term_count) return false;
            runs.terms.push_back(static_cast<int32_t>(*value));
        }
        runs.offsets.push_back(static_cast<int64_t>(runs.terms.size()));
    }
    return true;
}

// Both, for texts tokenised apart from the corpus (an edit's fresh texts).
std::optional<KeptTokens> read_tokenized(nb::handle tokenized) {
    KeptTokens kept;
    if (!read_vocabulary(tokenized, kept) || !read_runs(tokenized, kept)) return std::nullopt;
    kept.valid = true;
    return kept;
}

// The runs as bm25s's index takes them: one list of int per document, the ints shared
// from one table as its tokenizer shares them from its vocabulary.
nb::list token_lists(const nuvaro::TokenRuns& runs, int64_t term_count) {
    std::vector<nb::object> ints;
    ints.reserve(static_cast<size_t>(term_count));
    for (int64_t i = 0; i < term_count; ++i) ints.push_back(nb::int_(i));
    const int64_t documents = runs.documents();
    std::vector<nb::object> lists;
    lists.reserve(static_cast<size_t>(documents));
    for (int64_t d = 0; d < documents; ++d) {
        if ((d & 0xFFFF) == 0xFFFF) check_interrupt();
        const int32_t* run = runs.begin(d);
        lists.push_back(list_of_handles(runs.length(d), [&](int64_t i) { return nb::handle(ints[run[i]]); }));
    }
    return list_of(std::move(lists));
}

// ---------------------------------------------------------------- fit

nb::object tokenize_texts(const RelevanceState& s, nb::handle texts) {
    return global("bm25s").attr("tokenize")(texts, "stopwords"_a = s.stopwords, "stemmer"_a = s.stemmer,
                                            "show_progress"_a = false);
}

// bm25s would divide by an average length of 0 (a RuntimeWarning) and then fail on an
// empty max() of its own: say instead what is wrong with the texts.
[[noreturn]] void raise_no_indexable_word(int64_t n) {
    raise(PyExc_ValueError,
          "no document has an indexable word: each of the {} texts is empty or holds only stop "
          "words and one-letter words",
          static_cast<Py_ssize_t>(n));
}

void fit_body(nb::handle self, nb::handle corpus) {
    if (corpus.is_none() || nb::len(corpus) == 0) raise(PyExc_ValueError, "corpus cannot be empty");
    RelevanceState& s = state(self);
    nb::object model = s.model;
    // Everything that can fail is done before `index` rebuilds the model, so the model,
    // the texts and the ids change together or not at all.
    nb::list texts(corpus);
    const int64_t n = static_cast<int64_t>(texts.size());
    nb::object ids = static_cast<int64_t>(nb::len(s.ids)) != n ? nb::object(default_ids(n)) : s.ids;
    nb::object tokens = tokenize_texts(s, texts);
    nb::object vocabulary = nb::getattr(tokens, "vocab", nb::none());
    if (nb::isinstance<nb::dict>(vocabulary) && nb::len(vocabulary) == 0) raise_no_indexable_word(n);
    // The vocabulary is read before `index`, which adds its empty token to it; the runs
    // after, so that they do not add to the peak of `index`.
    KeptTokens kept;
    const bool vocabulary_read = read_vocabulary(tokens, kept);
    model.attr("index")(tokens, "show_progress"_a = false);
    kept.valid = vocabulary_read && read_runs(tokens, kept);
    s.corpus = texts;
    s.ids = ids;
    s.kept = kept.valid ? std::move(kept) : KeptTokens();
    log_committed_change(nb::object(s.logger), "_RelevanceCore.fit \xe2\x80\x94 %d documents", n);
}

constexpr auto kFitSig = signature("fit", {required("corpus", "list[str]"), optional("parallel", "False", "bool")},
                                    returns("None"));
nb::object relevance_fit(nb::handle self, const ArgsOf<kFitSig>& a) {
    nb::object corpus = read_texts(a[ARG(corpus)], "corpus");
    a.flag(ARG(parallel));  // indexing is single-threaded; the flag is read for its truth test
    auto guard = state(self).lock.exclusive();
    fit_body(self, corpus);
    return nb::none();
}

// What a change did to the corpus the kept tokens describe: document p of the changed
// corpus is kept document source[p] when that is 0 or more, else text -1 - source[p] of
// `fresh`, the texts the change brings.
struct CorpusEdit {
    int64_t held = 0;  // documents before the change
    std::vector<int64_t> source;
    nb::list fresh;
};

// The refit of a changed corpus from the kept tokens: only the fresh texts are tokenised;
// the model is then indexed over the whole token set in one call, so IDF and length
// normalisation see every document, exactly as a fit of the same texts does. The terms
// are renumbered as bm25s's tokenizer would number the whole corpus, so the model, its
// saved files included, is the one such a fit builds. Without kept tokens it is a fit.
void refit_edited(nb::handle self, nb::handle corpus, const CorpusEdit& edit) {
    RelevanceState& s = state(self);
    const KeptTokens& kept = s.kept;
    const int64_t n = nb::len(corpus);
    if (!kept.valid || kept.runs.documents() != edit.held || n == 0 || static_cast<int64_t>(edit.source.size()) != n)
        return fit_body(self, corpus);

    // Fresh texts in their own numbering, then mapped into the kept one (new terms after it).
    const int64_t kept_terms = nb::len(kept.terms);
    std::optional<KeptTokens> fresh;
    std::vector<int32_t> fresh_to_kept;
    nb::list added_terms;
    nb::dict added_ids;
    if (edit.fresh.size() > 0) {
        fresh = read_tokenized(tokenize_texts(s, edit.fresh));
        if (!fresh || fresh->runs.documents() != static_cast<int64_t>(edit.fresh.size())) return fit_body(self, corpus);
        for (nb::handle term : nb::borrow<nb::list>(fresh->terms)) {
            nb::object id = dict_lookup(kept.vocabulary, term);
            if (!id.is_valid()) id = dict_lookup(added_ids, term);
            if (!id.is_valid()) {
                id = nb::int_(kept_terms + static_cast<int64_t>(added_terms.size()));
                added_ids[term] = id;
                added_terms.append(term);
            }
            fresh_to_kept.push_back(static_cast<int32_t>(to_index64(id)));
        }
    }
    const int64_t all_terms = kept_terms + static_cast<int64_t>(added_terms.size());
    if (all_terms >= INT32_MAX) raise(PyExc_OverflowError, "the vocabulary outgrows 32-bit term ids");

    nuvaro::TokenRuns runs;
    std::vector<int32_t> order;
    std::string problem;
    bool in_range = true;
    {
        const nuvaro::TokenRuns none;
        const nuvaro::TokenRuns& fresh_runs = fresh ? fresh->runs : none;
        GilRelease release;
        problem = nuvaro::splice_runs(kept.runs, fresh_runs, fresh_to_kept.data(),
                                      static_cast<int64_t>(fresh_to_kept.size()), edit.source.data(), n, runs);
        if (problem.empty()) in_range = nuvaro::first_occurrence_order(runs, all_terms, order);
    }
    if (!in_range) problem = "a term id lies outside the vocabulary";
    if (!problem.empty()) raise(PyExc_RuntimeError, ("kept BM25 tokens: " + problem).c_str());
    if (order.empty()) raise_no_indexable_word(n);

    // bm25s's tokenizer numbers the stems by iterating a set filled in the order the
    // corpus first meets them (the raw tokens in that order, stemmed), or, without a
    // stemmer, by that order itself. The same set here gives the same numbering.
    nb::list known = nb::borrow<nb::list>(kept.terms);
    nb::list first_seen;
    for (const int32_t id : order) first_seen.append(id < kept_terms ? known[id] : added_terms[id - kept_terms]);
    nb::object numbering = s.stemmer.is_none() ? nb::object(first_seen) : nb::object(set_of(first_seen));
    nb::list terms;
    nb::dict vocabulary;
    std::vector<int32_t> renumbered(static_cast<size_t>(all_terms), -1);
    for (nb::handle term : numbering) {
        nb::object old = dict_lookup(kept.vocabulary, term);
        if (!old.is_valid()) old = dict_lookup(added_ids, term);
        if (!old.is_valid()) raise(PyExc_RuntimeError, "kept BM25 tokens: a term has no id");
        nb::int_ id(static_cast<int64_t>(terms.size()));
        renumbered[to_index64(old)] = static_cast<int32_t>(terms.size());
        vocabulary[term] = id;
        terms.append(term);
    }
    // Every term of `order` has a new id below the table token_lists indexes.
    if (terms.size() != order.size()) raise(PyExc_RuntimeError, "kept BM25 tokens: a term is named twice");
    {
        GilRelease release;
        nuvaro::renumber_terms(runs, renumbered);
    }

    nb::list lists = token_lists(runs, static_cast<int64_t>(terms.size()));
    // Read back from the lists once indexed, as fit does: the runs and the lists need not
    // both sit under the peak of `index`, beside the old model and the old runs.
    runs = nuvaro::TokenRuns();
    nb::object tokenized =
        global("bm25s").attr("tokenization").attr("Tokenized")("ids"_a = lists, "vocab"_a = vocabulary.attr("copy")());
    s.model.attr("index")(tokenized, "show_progress"_a = false);
    KeptTokens refitted;
    refitted.terms = terms;
    refitted.vocabulary = vocabulary;
    refitted.valid = read_runs(tokenized, refitted);
    s.corpus = nb::borrow(corpus);
    s.kept = refitted.valid ? std::move(refitted) : KeptTokens();
    log_committed_change(nb::object(s.logger), "_RelevanceCore.fit \xe2\x80\x94 %d documents", n);
}

// Every change ends here: a Python subclass's `fit` runs in place of the native one and
// gets the whole text list, as a change always handed it.
void dispatch_fit(nb::handle self, nb::handle corpus, bool parallel, const CorpusEdit& edit) {
    nb::object override_ = find_override<kFitSig, relevance_fit>(self, RelevanceClass::type);
    if (!override_.is_valid()) return refit_edited(self, corpus, edit);
    RelevanceState& s = state(self);
    // The override may or may not reach the native fit, which keeps the tokens of what it
    // indexes; until it does, the kept tokens describe no corpus.
    KeptTokens before = std::move(s.kept);
    s.kept = KeptTokens();
    try {
        auto own = s.lock.own_call();
        override_(corpus, py_bool(parallel));
    } catch (...) {
        // The change puts the old texts back: the old tokens go with them, unless a native
        // fit inside the override has replaced them (it indexed the new texts).
        if (!s.kept.valid) s.kept = std::move(before);
        else s.kept = KeptTokens();
        throw;
    }
}

// ---------------------------------------------------------------- corpus changes

// The id and text lists as a change found them. A change edits the lists in place or
// replaces them; when its closing fit fails, `restore` puts the same list objects back
// with their old lengths (the caller writes back any texts it replaced).
struct Lists {
    nb::object ids, corpus;
    size_t id_count, text_count;

    explicit Lists(nb::handle self)
        : ids(state(self).ids),
          corpus(state(self).corpus),
          id_count(nb::len(state(self).ids)),
          text_count(nb::len(state(self).corpus)) {}

    // Called while the fit's error propagates; a failure here is not reported over it.
    void restore(nb::handle self) const noexcept {
        ignoring_errors([&] {
            RelevanceState& s = state(self);
            s.ids = ids;
            s.corpus = corpus;
            if (nb::len(ids) > id_count) nb::del(ids[nb::slice(nb::int_(id_count), nb::none(), nb::none())]);
            if (nb::len(corpus) > text_count)
                nb::del(corpus[nb::slice(nb::int_(text_count), nb::none(), nb::none())]);
        });
    }
};

constexpr auto kAddSig = signature("add",
                                    {required("ids", "list[str]"), required("texts", "list[str]"),
                                     optional("parallel", "False", "bool")},
                                    returns("None"));
constexpr const char* kAddDoc =
    "Append documents and rebuild.\n"
    "\n"
    "The new documents take the positions after the existing ones, in the order given. The\n"
    "whole model is rebuilt over every document; only the new texts are tokenised. ``parallel``\n"
    "is passed on to ``fit``; it changes nothing in the work, since BM25 indexing is\n"
    "single-threaded.";
nb::object relevance_add(nb::handle self, const ArgsOf<kAddSig>& a) {
    const bool parallel = a.flag(ARG(parallel));
    nb::object ids = a.exact(ARG(ids), &PyList_Type);
    nb::object texts = read_texts(a[ARG(texts)], "texts");
    // Both lists are read and compared before either stored list changes: lists of
    // different lengths would leave the next fit renaming every document.
    nb::tuple new_ids = snapshot_tuple(ids);
    nb::tuple new_texts = snapshot_tuple(texts);
    require_saveable_ids(new_ids);
    require_same_length("ids", new_ids.size(), "texts", new_texts.size());
    auto guard = state(self).lock.exclusive();
    const Lists before(self);
    CorpusEdit edit;
    edit.held = static_cast<int64_t>(before.text_count);
    for (int64_t p = 0; p < edit.held; ++p) edit.source.push_back(p);
    for (size_t j = 0; j < new_texts.size(); ++j) {
        edit.source.push_back(nuvaro::fresh_source(static_cast<int64_t>(j)));
        edit.fresh.append(new_texts[j]);
    }
    try {
        before.ids.attr("extend")(new_ids);
        before.corpus.attr("extend")(new_texts);
        dispatch_fit(self, before.corpus, parallel, edit);
    } catch (...) {
        before.restore(self);
        throw;
    }
    return nb::none();
}

constexpr auto kUpdateSig = signature("update", {required("ids", "list[str]"), required("texts", "list[str]")},
                                       returns("None"));
nb::object relevance_update(nb::handle self, const ArgsOf<kUpdateSig>& a) {
    nb::object ids = a.exact(ARG(ids), &PyList_Type);
    nb::object texts = read_texts(a[ARG(texts)], "texts");
    nb::tuple given_ids = snapshot_tuple(ids);
    nb::tuple given_texts = snapshot_tuple(texts);
    require_same_length("ids", given_ids.size(), "texts", given_texts.size());
    auto guard = state(self).lock.exclusive();
    nb::dict positions = position_map(state(self).ids);
    // Every id is resolved before the first text is written, so an unknown one changes
    // nothing.
    const size_t pairs = given_ids.size();
    std::vector<nb::object> targets;
    targets.reserve(pairs);
    for (size_t i = 0; i < pairs; ++i) {
        nb::object position = dict_lookup(positions, given_ids[i]);
        if (!position.is_valid())
            raise(PyExc_ValueError, "ID {!r} not found in index; use add() to insert new documents.",
                  given_ids[i]);
        targets.push_back(position);
    }
    const Lists before(self);
    // Each named document is tokenised once, with the last text given for it.
    CorpusEdit edit;
    edit.held = static_cast<int64_t>(before.text_count);
    for (int64_t p = 0; p < edit.held; ++p) edit.source.push_back(p);
    for (size_t i = 0; i < pairs; ++i) {
        const int64_t p = to_index64(targets[i]);
        if (p < 0 || p >= static_cast<int64_t>(edit.source.size())) {
            edit.held = -1;  // ids and texts out of step: the refit tokenises everything
            break;
        }
        if (edit.source[p] < 0) {
            edit.fresh[static_cast<size_t>(-1 - edit.source[p])] = given_texts[i];
        } else {
            edit.source[p] = nuvaro::fresh_source(static_cast<int64_t>(edit.fresh.size()));
            edit.fresh.append(given_texts[i]);
        }
    }
    std::vector<nb::object> replaced;
    replaced.reserve(pairs);
    try {
        for (size_t i = 0; i < pairs; ++i) {
            replaced.push_back(before.corpus[targets[i]]);
            before.corpus[targets[i]] = given_texts[i];
        }
        dispatch_fit(self, before.corpus, false, edit);
    } catch (...) {
        // Written back last to first, so a position named twice gets its first text.
        ignoring_errors([&] {
            for (size_t i = replaced.size(); i-- > 0;) before.corpus[targets[i]] = replaced[i];
        });
        before.restore(self);
        throw;
    }
    return nb::none();
}

constexpr auto kDeleteSig = signature("delete", {required("ids", "list[str]")}, returns("None"));
nb::object relevance_delete(nb::handle self, const ArgsOf<kDeleteSig>& a) {
    nb::object given = a.exact(ARG(ids), &PyList_Type);
    RelevanceState& s = state(self);
    auto guard = s.lock.exclusive();
    nb::object missing = missing_id_set(given, s.ids);
    if (nb::len(missing) > 0) raise(PyExc_ValueError, "IDs not found in index: {!r}", missing);
    nb::set doomed = set_of(snapshot_tuple(given));
    nb::tuple held_ids = snapshot_tuple(s.ids);
    nb::tuple held_texts = snapshot_tuple(s.corpus);
    nb::list kept_ids, kept_texts;
    CorpusEdit edit;
    edit.held = static_cast<int64_t>(held_texts.size());
    const size_t count = std::min(held_ids.size(), held_texts.size());
    for (size_t p = 0; p < count; ++p) {
        if (doomed.contains(held_ids[p])) continue;
        kept_ids.append(held_ids[p]);
        kept_texts.append(held_texts[p]);
        edit.source.push_back(static_cast<int64_t>(p));
    }
    if (kept_ids.size() == 0) raise(PyExc_ValueError, "Cannot delete all documents from the index.");
    const Lists before(self);
    try {
        s.ids = kept_ids;
        s.corpus = kept_texts;
        dispatch_fit(self, kept_texts, false, edit);
    } catch (...) {
        before.restore(self);
        throw;
    }
    return nb::none();
}

// ---------------------------------------------------------------- weight mask

// One weight per document in the model's dtype: 1 for a candidate position, 0 for the
// rest. Positions outside [0, n) are ignored.
nb::object build_weight_mask(nb::handle self, nb::handle candidates) {
    RelevanceState& s = state(self);
    const int64_t n = nb::len(s.ids);
    nb::object read = read_candidates(candidates, CandidateShape::set);
    if (read.is_none()) raise(PyExc_TypeError, "candidates must be positions to build a weight mask, got None");
    // No copy for contiguous int64 in the machine's byte order; any other layout or byte
    // order is copied.
    nb::object positions = numpy("ascontiguousarray")(read, "dtype"_a = numpy("int64"));
    ArrayView<int64_t, 1> view = ArrayView<int64_t, 1>::acquire(positions);
    auto mark = [&](auto* weights) {
        GilRelease release;
        nuvaro::mark_candidates(weights, n, view.data(), view.shape(0));
    };
    // Marked natively in the model's own float type; any other type is marked as bytes
    // and converted.
    nb::object dtype = numpy("dtype")(s.model.attr("dtype"));
    if (dtype.equal(numpy("float32"))) {
        const auto mask = ResultArray<float>::zeros({n});
        mark(mask.data());
        return mask.array();
    }
    if (dtype.equal(numpy("float64"))) {
        const auto mask = ResultArray<double>::zeros({n});
        mark(mask.data());
        return mask.array();
    }
    const auto flags = ResultArray<uint8_t>::zeros({n});
    mark(flags.data());
    return flags.array().attr("astype")(dtype);
}

// ---------------------------------------------------------------- retrieval

nb::tuple empty_pair(int64_t n_queries, int64_t k) {
    return nb::make_tuple(ResultArray<int64_t>::empty({n_queries, k}).array(),
                          ResultArray<double>::empty({n_queries, k}).array());
}

// `drop(weights, n)` with the mask's weights as float (the model's usual dtype, no copy)
// or as double; called with the interpreter lock released.
template <class Drop>
void with_mask_weights(nb::handle weight_mask, Drop drop) {
    auto released = [&](const auto& weights) {
        GilRelease release;
        drop(weights.data(), weights.shape(0));
    };
    const BufferLayout layout = buffer_layout(weight_mask);
    if (layout.kind == 'f' && layout.itemsize == 4 && layout.c_contiguous) {
        released(ArrayView<float, 1>::acquire(weight_mask));
    } else {
        nb::object as_double = numpy("ascontiguousarray")(weight_mask, "dtype"_a = numpy("float64"));
        released(ArrayView<double, 1>::acquire(as_double));
    }
}

// Blanks the returned non-candidates and moves them behind the kept hits, row by row.
void drop_non_candidates(nb::handle ids, nb::handle scores, nb::handle weight_mask) {
    ArrayView<int64_t, 2> id_view = ArrayView<int64_t, 2>::acquire_writable(ids);
    ArrayView<double, 2> score_view = ArrayView<double, 2>::acquire_writable(scores);
    if (id_view.shape(0) != score_view.shape(0) || id_view.shape(1) != score_view.shape(1))
        raise(PyExc_ValueError, "retrieve returned positions of shape {} and scores of shape {}",
              shape_of(ids), shape_of(scores));
    with_mask_weights(weight_mask, [&](const auto* weights, int64_t n) {
        nuvaro::drop_non_candidates(id_view.mutable_data(), score_view.mutable_data(), id_view.shape(0),
                                    id_view.shape(1), weights, n);
    });
}

// The number of queries in a batch when it can be told without tokenising: a str is one
// query (the tokenizer takes it so), anything without a length is unknown (-1).
int64_t known_query_count(nb::handle queries) {
    return nb::isinstance<nb::str>(queries) ? 1 : length_if_sized(queries);
}

// Defined with the pre-tokenised entry points below.
nb::list query_tokens(const RelevanceState& s, nb::handle queries);
nb::list checked_query_tokens(nb::handle given);

// How long one retrieval call should take: Ctrl-C is held while it runs (see
// `run_with_signals_held`), so this is about how late a KeyboardInterrupt may come.
constexpr double kRetrievalCallSeconds = 0.2;
// A call's work is counted in units: the documents a query ranks plus the postings of
// its terms (what the backend scores), so a query of thousands of words weighs what it
// costs. A batch's first call, while no rate is known, takes at most this many units
// per retrieval thread (a few tens of milliseconds at the slowest rate seen).
constexpr double kFirstCallUnitsPerThread = 4.0e6;
// A call of fewer units is mostly the backend's fixed cost per call: not timed.
constexpr double kTimedUnits = 1.0e6;
// Seconds per unit of the last timed call, serial [0] and parallel [1]: a batch's first
// call is sized by it (0 until a call has been timed).
std::atomic<double> retrieval_rate[2] = {0.0, 0.0};

// The units of each query (above): `documents` plus the postings of each of its tokens,
// read from the model's vocabulary and posting offsets. A model without them counts
// every token as touching every document.
std::vector<double> query_units(nb::handle model, const nb::list& tokens, int64_t documents) {
    const double base = static_cast<double>(std::max<int64_t>(documents, 1));
    std::vector<double> units(tokens.size(), base);
    nb::object vocabulary = nb::getattr(model, "vocab_dict", nb::none());
    nb::object scores = nb::getattr(model, "scores", nb::none());
    nb::object offsets;
    if (PyDict_CheckExact(vocabulary.ptr()) && PyDict_Check(scores.ptr())) {
        PyObject* found = PyDict_GetItemString(scores.ptr(), "indptr");  // borrowed
        if (found) offsets = numpy("ascontiguousarray")(nb::handle(found), "dtype"_a = numpy("int64"));
    }
    std::optional<ArrayView<int64_t, 1>> view;
    if (offsets.is_valid() && ndim_of(offsets) == 1) view = ArrayView<int64_t, 1>::acquire(offsets);
    for (size_t q = 0; q < units.size(); ++q) {
        nb::handle query = tokens[q];
        if (!view) {
            units[q] += base * static_cast<double>(nb::len(query));
            continue;
        }
        const int64_t* at = view->data();
        const int64_t columns = view->shape(0) - 1;
        for (nb::handle token : snapshot_tuple(query)) {
            PyObject* column = PyDict_GetItemWithError(vocabulary.ptr(), token.ptr());  // borrowed
            if (!column) {
                if (PyErr_Occurred()) throw_current_error();
                continue;  // a word no document holds
            }
            const int64_t c = PyLong_Check(column) ? PyLong_AsLongLong(column) : -1;
            if (c == -1 && PyErr_Occurred()) PyErr_Clear();
            units[q] += (c >= 0 && c < columns) ? static_cast<double>(at[c + 1] - at[c]) : base;
        }
    }
    return units;
}

// Positions (int64) and scores (float64), shape (queries, k), of `tokens` retrieved by
// the backend from `documents` documents in calls of about kRetrievalCallSeconds each,
// sized by their units: the first by the rate of the last timed call, each next one by
// its predecessor's (at most four times its units). A single query, or a batch that fits
// the first call, is retrieved in one. Queries are retrieved independently, so the rows
// are those of a single call. Given `depths` (int64, one per query), each query is
// retrieved to its own depth and the rows come one after another (1-D, `k` unused), with
// `run_starts` (each row's first entry, and the total last) as the caller checked them.
std::pair<nb::object, nb::object> retrieve_rows(nb::handle model, const nb::list& tokens, int32_t k, bool parallel,
                                                nb::handle weight_mask, int64_t documents,
                                                nb::handle depths = nb::handle(),
                                                const std::vector<int64_t>* run_starts = nullptr) {
    using Clock = std::chrono::steady_clock;
    const int64_t n_queries = static_cast<int64_t>(tokens.size());
    std::atomic<double>& rate = retrieval_rate[parallel ? 1 : 0];
    int64_t part_start = 0;  // the first query of the part `raw_call` is handed
    auto raw_call = [&](nb::handle part, int64_t count, double units) {
        const bool timed = units >= kTimedUnits;
        const Clock::time_point began = timed ? Clock::now() : Clock::time_point();
        nb::object part_depths;
        if (depths.is_valid())
            part_depths = count == n_queries ? nb::borrow(depths)
                                             : nb::object(depths[nb::slice(nb::int_(part_start),
                                                                           nb::int_(part_start + count), nb::none())]);
        nb::object result = run_with_signals_held([&] {
            return retrieve(model, part, k, retrieval_threads(parallel, count), weight_mask, part_depths);
        });
        if (timed)
            rate.store(std::chrono::duration<double>(Clock::now() - began).count() / units, std::memory_order_relaxed);
        return unpack_pair(result);
    };
    auto call = [&](nb::handle part, int64_t count, double units) {
        auto [positions, scores] = raw_call(part, count, units);
        return std::make_pair(astype(numpy("asarray")(positions), "int64"), astype(numpy("asarray")(scores), "float64"));
    };
    if (n_queries == 1) return call(tokens, 1, 0.0);  // nothing to cut
    const std::vector<double> units = query_units(model, tokens, documents);
    const double known = rate.load(std::memory_order_relaxed);
    double budget = known > 0 ? kRetrievalCallSeconds / known
                              : kFirstCallUnitsPerThread * static_cast<double>(std::max<int64_t>(
                                                              1, retrieval_threads(parallel, n_queries)));
    // The end of the call that starts at `start`: as many queries as fit `budget` units,
    // at least one.
    auto fitting = [&](int64_t start, double* taken) {
        int64_t stop = start;
        *taken = 0.0;
        do *taken += units[static_cast<size_t>(stop++)];
        while (stop < n_queries && *taken + units[static_cast<size_t>(stop)] <= budget);
        return stop;
    };
    double taken = 0.0;
    int64_t stop = fitting(0, &taken);
    if (stop == n_queries) return call(tokens, n_queries, taken);
    const bool runs = run_starts != nullptr;  // given with `depths`
    // Runs of several calls go straight into one pair of arrays, converted on the way:
    // converting each call's and then joining them wrote every hit twice more.
    nb::object ids = runs ? new_array("empty", {run_starts->back()}, "int64")
                          : ResultArray<int64_t>::empty({n_queries, k}).array();
    nb::object scores = runs ? new_array("empty", {run_starts->back()}, "float64")
                             : ResultArray<double>::empty({n_queries, k}).array();
    for (int64_t start = 0; start < n_queries;) {
        nb::object part = steal_or_throw(PyList_GetSlice(tokens.ptr(), start, stop));
        part_start = start;
        if (runs) {
            auto [part_ids, part_scores] = raw_call(part, stop - start, taken);
            const int64_t first = (*run_starts)[static_cast<size_t>(start)];
            const int64_t end = (*run_starts)[static_cast<size_t>(stop)];
            put_run(ids, first, end, part_ids, "search positions");
            put_run(scores, first, end, part_scores, "search scores");
        } else {
            auto [part_ids, part_scores] = call(part, stop - start, taken);
            put_rows(ids, start, stop, part_ids, "search positions");
            put_rows(scores, start, stop, part_scores, "search scores");
        }
        const double per_unit = rate.load(std::memory_order_relaxed);
        budget = per_unit > 0 ? std::min(kRetrievalCallSeconds / per_unit, 4.0 * taken) : 4.0 * taken;
        start = stop;
        if (start < n_queries) stop = fitting(start, &taken);
    }
    return {ids, scores};
}

// One retrieval over the given queries: positions int64 and scores float64 of shape
// (queries, k). With a weight mask, non-candidates that bm25s still returned (score 0,
// fewer than k candidates scoring) become -1 / 0.0 at the end of their row. With
// `pretokenized`, the queries are what _query_tokens made of them.
void require_k_within(int64_t k, int64_t n) {
    if (k > n)
        raise(PyExc_ValueError, "k ({}) exceeds the number of indexed documents ({})", static_cast<long long>(k),
              static_cast<long long>(n));
}

nb::tuple search_raw_body(nb::handle self, nb::handle queries, int32_t k, bool parallel, nb::handle weight_mask,
                          bool pretokenized = false) {
    RelevanceState& s = state(self);
    const int64_t n = nb::len(s.ids);
    require_k_within(k, n);
    // bm25s cannot take an empty batch and writes out of bounds at k = 0: neither reaches it.
    int64_t n_queries = known_query_count(queries);
    if (n_queries == 0) return empty_pair(0, std::max<int32_t>(k, 0));
    require_k_not_negative(k);
    if (k == 0 && n_queries > 0) return empty_pair(n_queries, 0);

    nb::object model = s.model;
    nb::list tokens = pretokenized ? checked_query_tokens(queries) : query_tokens(s, queries);
    n_queries = static_cast<int64_t>(tokens.size());
    if (n_queries == 0 || k == 0) return empty_pair(n_queries, k);

    auto [ids, values] = retrieve_rows(model, tokens, k, parallel, weight_mask, n);
    if (weight_mask.is_none()) return nb::make_tuple(ids, values);
    // The drop writes in place, row-major (copies only for a retriever returning odd layouts).
    ids = numpy("ascontiguousarray")(ids);
    values = numpy("ascontiguousarray")(values);
    drop_non_candidates(ids, values, weight_mask);
    return nb::make_tuple(ids, values);
}

nb::object mask_for(nb::handle self, nb::handle candidates) {
    return candidates.is_none() ? nb::none() : build_weight_mask(self, candidates);
}

constexpr auto kSearchRawSig = signature(
    "search_raw",
    {required("queries", "Sequence[str]"), required("k", "int"), optional("parallel", "False", "bool"),
     optional("candidates", "None", "npt.ArrayLike | None")},
    returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]"));
constexpr const char* kSearchRawDoc =
    "Positions and scores of the best ``k`` documents of every query, in one piece.\n"
    "\n"
    "Returns ``(ids, scores)``: int64 positions and float64 scores of shape (queries, k),\n"
    "best first. With ``candidates``, only those positions can be hits; slots left over\n"
    "hold -1 and 0.0 at the end of their row.";
nb::object relevance_search_raw(nb::handle self, const ArgsOf<kSearchRawSig>& a) {
    const int32_t k = a.index32(ARG(k));
    const bool parallel = a.flag(ARG(parallel));
    auto guard = state(self).lock.shared();
    nb::object mask = mask_for(self, a[ARG(candidates)]);
    return search_raw_body(self, a[ARG(queries)], k, parallel, mask);
}

// ---------------------------------------------------------------- pre-tokenised queries

// An owner of several BM25 indexes that tokenise alike (the streaming index's shards)
// tokenises a query batch once with _query_tokens and retrieves from each index with
// _search_raw_tokens; `_tokenizer` tells which indexes tokenise alike. The results are
// exactly search_raw's for the same texts.

// The token lists bm25s retrieves with, one per query; a query left without any term
// holds the stand-in token.
nb::list query_tokens(const RelevanceState& s, nb::handle queries) {
    static KeywordNames<4> keywords({"stopwords", "stemmer", "show_progress", "return_ids"});
    nb::list batch = read_query_texts(queries, "queries");
    nb::object tokenized = call_with_keywords<1, 4>(global("bm25s").attr("tokenize"), {batch}, keywords,
                                                    {s.stopwords, s.stemmer, py_bool(false), py_bool(false)});
    nb::list tokens;
    for (nb::handle query_tokens : snapshot_tuple(tokenized)) {
        if (truth(query_tokens)) {
            tokens.append(query_tokens);
        } else {
            nb::list substitute;
            substitute.append(nb::str(kEmptyQueryToken, kEmptyQueryTokenLength));
            tokens.append(substitute);
        }
    }
    return tokens;
}

// A copy of `given`, which must be exactly a list of non-empty lists of str, as
// _query_tokens makes them: anything else could reach bm25s as token ids. Copied, so a
// list changed by another thread after the check is not what bm25s reads.
nb::list checked_query_tokens(nb::handle given) {
    constexpr const char* kMessage = "tokens must be a list of non-empty token lists made by _query_tokens";
    if (!has_exact_type(given, &PyList_Type)) raise(PyExc_TypeError, kMessage);
    nb::list checked;
    for (nb::handle query : snapshot_tuple(given)) {
        if (!has_exact_type(query, &PyList_Type)) raise(PyExc_TypeError, kMessage);
        nb::list copy(query);
        if (copy.size() == 0) raise(PyExc_TypeError, kMessage);
        for (nb::handle token : copy)
            if (!has_exact_type(token, &PyUnicode_Type)) raise(PyExc_TypeError, kMessage);
        checked.append(copy);
    }
    return checked;
}

constexpr auto kQueryTokensSig =
    signature("_query_tokens", {required("queries", "Sequence[str]")}, returns("list[list[str]]"));
nb::object relevance_query_tokens(nb::handle self, const ArgsOf<kQueryTokensSig>& a) {
    return query_tokens(state(self), a[ARG(queries)]);
}

constexpr auto kSearchRawTokensSig = signature(
    "_search_raw_tokens",
    {required("tokens", "list[list[str]]"), required("k", "int"), optional("parallel", "False", "bool"),
     optional("candidates", "None", "npt.ArrayLike | None")},
    returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]"));
nb::object relevance_search_raw_tokens(nb::handle self, const ArgsOf<kSearchRawTokensSig>& a) {
    const int32_t k = a.int32(ARG(k));
    const bool parallel = a.flag(ARG(parallel));
    nb::list tokens = checked_query_tokens(a[ARG(tokens)]);
    auto guard = state(self).lock.shared();
    nb::object mask = mask_for(self, a[ARG(candidates)]);
    return search_raw_body(self, tokens, k, parallel, mask, true);
}

// A batch whose queries have depths of their own (a hybrid over this index searches each
// query to its own text depth) is retrieved in one pass, each row exactly search_raw's for
// its query alone at its depth. The rows come one after another, each as long as its
// depth: padded to the widest, a batch of many depths cost more than its search.
constexpr auto kSearchRawDepthsSig = signature(
    "_search_raw_depths",
    {required("queries", "Sequence[str] | list[list[str]]"), required("depths", "npt.ArrayLike"),
     optional("parallel", "False", "bool"), optional("candidates", "None", "npt.ArrayLike | None"),
     optional("pretokenized", "False", "bool")},
    returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]"));
nb::object relevance_search_raw_depths(nb::handle self, const ArgsOf<kSearchRawDepthsSig>& a) {
    const bool parallel = a.flag(ARG(parallel));
    const bool pretokenized = a.flag(ARG(pretokenized));
    nb::object given = numpy("asarray")(a[ARG(depths)]);
    const BufferLayout layout = buffer_layout(given);
    if (ndim_of(given) != 1 || (layout.kind != 'i' && layout.kind != 'u'))
        raise(PyExc_ValueError, "depths must be a one-dimensional array of integers, got {!r}", given);
    nb::object depths = c_contiguous_copy(given, "int64");
    ArrayView<int64_t, 1> view = ArrayView<int64_t, 1>::acquire(depths);
    RelevanceState& s = state(self);
    auto guard = s.lock.shared();
    nb::list tokens = pretokenized ? checked_query_tokens(a[ARG(queries)]) : query_tokens(s, a[ARG(queries)]);
    const int64_t n_queries = static_cast<int64_t>(tokens.size());
    if (view.shape(0) != n_queries)
        raise(PyExc_ValueError, "depths must hold one depth per query ({}), got {}", static_cast<long long>(n_queries),
              static_cast<long long>(view.shape(0)));
    const int64_t n = nb::len(s.ids);
    // A depth of 0 never reaches the backend, whose top-k writes out of bounds at 0.
    std::vector<int64_t> starts(static_cast<size_t>(n_queries) + 1, 0);
    for (int64_t q = 0; q < n_queries; ++q) {
        const int64_t depth = view.data()[q];
        if (depth < 1) raise(PyExc_ValueError, "depths must be whole numbers from 1, got {}", static_cast<long long>(depth));
        require_k_within(depth, n);
        starts[static_cast<size_t>(q) + 1] = starts[static_cast<size_t>(q)] + depth;
    }
    if (n_queries == 0)
        return nb::make_tuple(ResultArray<int64_t>::empty({0}).array(), ResultArray<double>::empty({0}).array());
    nb::object mask = mask_for(self, a[ARG(candidates)]);
    auto [found_ids, found_scores] = retrieve_rows(s.model, tokens, 0, parallel, mask, n, depths, &starts);
    const int64_t total = starts.back();
    // Fresh arrays of the retrieval (copies only for a retriever returning odd layouts).
    nb::object ids = numpy("ascontiguousarray")(found_ids, "dtype"_a = numpy("int64"));
    nb::object scores = numpy("ascontiguousarray")(found_scores, "dtype"_a = numpy("float64"));
    ArrayView<int64_t, 1> id_view = ArrayView<int64_t, 1>::acquire_writable(ids);
    ArrayView<double, 1> score_view = ArrayView<double, 1>::acquire_writable(scores);
    if (ndim_of(ids) != 1 || ndim_of(scores) != 1 || id_view.shape(0) != total || score_view.shape(0) != total)
        raise(PyExc_ValueError, "retrieve returned {} positions and {} scores for rows of {} in all",
              static_cast<long long>(id_view.shape(0)), static_cast<long long>(score_view.shape(0)),
              static_cast<long long>(total));
    if (!mask.is_none())
        with_mask_weights(mask, [&](const auto* weights, int64_t documents) {
            nuvaro::drop_non_candidates_in_runs(id_view.mutable_data(), score_view.mutable_data(), starts.data(),
                                                n_queries, weights, documents);
        });
    return nb::make_tuple(ids, scores);
}

// ---------------------------------------------------------------- matched documents

// How many documents each query scores above zero: the union of its terms' postings,
// read from the model's vocabulary and score matrix (a column per term). A hybrid over
// this index deepens a query whose words match many documents. A model without them
// (a rebound backend) counts every document for every query. With `fraction` (the score
// heads), only the documents that score at least that share of the query's best one
// count: the column values are each term's score in each document, summed per document.
nb::object match_counts_body(nb::handle self, nb::handle queries, bool pretokenized,
                             std::optional<double> fraction = std::nullopt) {
    RelevanceState& s = state(self);
    const int64_t documents = nb::len(s.ids);
    nb::list tokens = pretokenized ? checked_query_tokens(queries) : query_tokens(s, queries);
    const int64_t n_queries = static_cast<int64_t>(tokens.size());
    const auto counts = ResultArray<int64_t>::zeros({n_queries});
    if (n_queries == 0 || documents == 0) return counts.array();
    nb::object model = s.model;
    nb::object vocabulary = nb::getattr(model, "vocab_dict", nb::none());
    nb::object scores = nb::getattr(model, "scores", nb::none());
    nb::object offsets, rows, weights;
    if (has_exact_type(vocabulary, &PyDict_Type) && nb::isinstance<nb::dict>(scores)) {
        nb::object found_offsets = dict_get(scores, "indptr"), found_rows = dict_get(scores, "indices");
        nb::object found_weights = dict_get(scores, "data");
        if (found_offsets.is_valid() && found_rows.is_valid() && (!fraction || found_weights.is_valid())) {
            offsets = numpy("ascontiguousarray")(found_offsets, "dtype"_a = numpy("int64"));
            rows = numpy("ascontiguousarray")(found_rows);
            const BufferLayout layout = buffer_layout(rows);
            if (!(layout.kind == 'i' && layout.itemsize == 4 && layout.c_contiguous))
                rows = numpy("ascontiguousarray")(rows, "dtype"_a = numpy("int64"));
            if (fraction) weights = numpy("ascontiguousarray")(found_weights, "dtype"_a = numpy("float64"));
        }
    }
    if (!offsets.is_valid() || ndim_of(offsets) != 1 || ndim_of(rows) != 1 || extent(offsets, 0) < 1 ||
        (fraction && (ndim_of(weights) != 1 || extent(weights, 0) != extent(rows, 0)))) {
        std::fill(counts.data(), counts.data() + n_queries, documents);
        return counts.array();
    }
    std::vector<int64_t> terms, query_offsets(static_cast<size_t>(n_queries) + 1, 0);
    for (int64_t q = 0; q < n_queries; ++q) {
        for (nb::handle token : snapshot_tuple(tokens[static_cast<size_t>(q)])) {
            nb::object column = dict_lookup(vocabulary, token);
            if (!column.is_valid()) continue;  // a word no document holds
            if (const std::optional<int64_t> c = exact_int_value(column)) terms.push_back(*c);
        }
        query_offsets[static_cast<size_t>(q) + 1] = static_cast<int64_t>(terms.size());
    }
    ArrayView<int64_t, 1> indptr = ArrayView<int64_t, 1>::acquire(offsets);
    const int64_t columns = indptr.shape(0) - 1;
    int64_t* out = counts.data();
    auto count_over = [&](const auto& indices) {
        // Each query term's range of rows, copied and checked against the rows here, with
        // the GIL held: the counting reads only these copies, never offsets another thread
        // may rewrite meanwhile, and a query pays for its own terms, not the vocabulary.
        // Term i of the batch becomes range i.
        const int64_t held = indices.shape(0);
        const int64_t ranges = static_cast<int64_t>(terms.size());
        std::vector<int64_t> begins(terms.size(), 0), ends(terms.size(), 0);
        for (size_t i = 0; i < terms.size(); ++i) {
            const int64_t c = terms[i];
            terms[i] = static_cast<int64_t>(i);
            if (c < 0 || c >= columns) continue;  // no such column: an empty range
            const int64_t begin = indptr.data()[c], end = indptr.data()[c + 1];
            if (begin < 0 || end < begin || end > held)
                raise(PyExc_ValueError, "the score matrix's column offsets do not fit its rows");
            begins[i] = begin;
            ends[i] = end;
        }
        using Index = std::remove_cv_t<std::remove_reference_t<decltype(*indices.data())>>;
        InterruptPoll interrupt;
        if (!fraction) {
            const nuvaro::CompressedPostings<Index> postings{begins.data(), ranges, indices.data(), ends.data()};
            interrupt.run_released([&](nuvaro::StopCheck* stop) {
                nuvaro::count_matched_documents(postings, terms.data(), query_offsets.data(), n_queries, documents,
                                                out, stop);
            });
            return;
        }
        ArrayView<double, 1> values = ArrayView<double, 1>::acquire(weights);
        if (values.shape(0) != held) raise(PyExc_ValueError, "the score matrix's values do not fit its rows");
        const nuvaro::WeightedPostings<Index, double> postings{begins.data(), ranges, indices.data(), values.data(),
                                                               ends.data()};
        interrupt.run_released([&](nuvaro::StopCheck* stop) {
            nuvaro::count_score_heads(postings, terms.data(), query_offsets.data(), n_queries, documents, *fraction,
                                      out, stop);
        });
    };
    const BufferLayout layout = buffer_layout(rows);
    if (layout.kind == 'i' && layout.itemsize == 4)
        count_over(ArrayView<int32_t, 1>::acquire(rows));
    else
        count_over(ArrayView<int64_t, 1>::acquire(rows));
    return counts.array();
}

constexpr auto kMatchCountsSig =
    signature("_match_counts", {required("queries", "Sequence[str]"), optional("pretokenized", "False", "bool")},
              returns("npt.NDArray[np.int64]"));
nb::object relevance_match_counts(nb::handle self, const ArgsOf<kMatchCountsSig>& a) {
    const bool pretokenized = a.flag(ARG(pretokenized));
    auto guard = state(self).lock.shared();
    return match_counts_body(self, a[ARG(queries)], pretokenized);
}

constexpr auto kScoreHeadsSig = signature(
    "_score_heads",
    {required("queries", "Sequence[str]"), required("fraction", "float"), optional("pretokenized", "False", "bool")},
    returns("npt.NDArray[np.int64]"));
nb::object relevance_score_heads(nb::handle self, const ArgsOf<kScoreHeadsSig>& a) {
    const double fraction = to_double(a[ARG(fraction)]);
    const bool pretokenized = a.flag(ARG(pretokenized));
    auto guard = state(self).lock.shared();
    return match_counts_body(self, a[ARG(queries)], pretokenized, fraction);
}

// The settings the tokens depend on: the stopword and stemmer languages.
nb::object relevance_tokenizer(nb::handle self) {
    nb::object config = state(self).config;
    return nb::make_tuple(config["stopwords"], config["stemmer"]);
}

// ---------------------------------------------------------------- search

nb::object search_body(nb::handle self, nb::handle query, int32_t k, bool parallel, nb::handle batch_size,
                       nb::handle weight_mask) {
    const bool single = nb::isinstance<nb::str>(query);
    if (!single && length_if_sized(query) < 0)
        raise(PyExc_TypeError, "query must be a str or a list of str, got {:.200} (object of type '{:.200}' has no len())",
              type_name_of(query), type_name_of(query));
    nb::object batch = nb::borrow(query);
    if (single) {
        nb::list one;
        one.append(query);
        batch = one;
    } else {
        read_query_texts(query, "query");  // each a str: refused here naming `query`
    }
    const int64_t n_queries = nb::len(batch);
    nb::object threads = global("resolve_num_threads")(py_bool(parallel), n_queries);
    const int64_t width = chunk_width(n_queries, static_cast<int64_t>(k) * 32, batch_size, threads);
    nb::object ids, scores;
    if (width >= n_queries) {
        nb::tuple pair = search_raw_body(self, batch, k, parallel, weight_mask);
        ids = pair[0];
        scores = pair[1];
    } else {
        require_k_not_negative(k);
        ids = ResultArray<int64_t>::empty({n_queries, k}).array();
        scores = ResultArray<double>::empty({n_queries, k}).array();
        for_each_chunk(n_queries, width, [&](int64_t start, int64_t stop) {
            nb::tuple part = search_raw_body(self, slice_rows(batch, start, stop), k, parallel, weight_mask);
            put_rows(ids, start, stop, part[0], "search positions");
            put_rows(scores, start, stop, part[1], "search scores");
        });
    }
    return build_hits(state(self).ids, ids, scores, n_queries, single);
}

constexpr auto kSearchSig =
    signature("search",
              {required("query", "str | Sequence[str]"), required("k", "int"), optional("parallel", "False", "bool"),
               optional("batch_size", "None", "int | None"), optional("candidates", "None", "npt.ArrayLike | None")},
              returns("list[SearchResult] | list[list[SearchResult]]"), kTextQueryOverloads);
constexpr const char* kSearchDoc =
    "The best ``k`` documents of a query string, or of each query of a list.\n"
    "\n"
    "Returns a list of SearchResult(rank, id, score) for a str, else one such list per\n"
    "query. ``candidates`` restricts every query to those positions; ``batch_size`` fixes\n"
    "how many queries are retrieved at once (None: the shared batching policy).";
nb::object relevance_search(nb::handle self, const ArgsOf<kSearchSig>& a) {
    const int32_t k = a.index32(ARG(k));
    const bool parallel = a.flag(ARG(parallel));
    auto guard = state(self).lock.shared();
    nb::object mask = mask_for(self, a[ARG(candidates)]);
    return search_body(self, a[ARG(query)], k, parallel, a[ARG(batch_size)], mask);
}

// ---------------------------------------------------------------- save and load

const std::vector<std::string> kOwnedEntries = {"relevance_model", "relevance_meta.json", "config.json",
                                                "corpus.json",     "corpus.pkl",          "ids.pkl"};

// The model's document count, or -1 when the model does not tell it.
int64_t model_document_count(nb::handle model) {
    nb::object scores = nb::getattr(model, "scores", nb::none());
    if (!nb::isinstance<nb::dict>(scores)) return -1;
    nb::object count = dict_get(scores, "num_docs");
    if (!count.is_valid() || !nb::isinstance<nb::int_>(count)) return -1;
    return to_index64(count);
}

constexpr const char* kCorpusShapeRefusal =
    "corpus.json must hold an object whose \"ids\" and \"texts\" are lists of one length";

// What corpus.json holds, demanded by the load that reads it and by the save that writes
// it, before the directory is touched (`ids` hands out the index's own list, which a
// caller may have grown or cut): one id per document of the model, and one text per id.
void require_corpus_fits(nb::handle shown, nb::handle model, int64_t n_ids, int64_t n_texts) {
    const int64_t documents = model_document_count(model);
    if (documents >= 0) require_ids_name_documents(shown, n_ids, documents, "corpus.json", "relevance_model");
    if (n_ids != n_texts) raise_corrupted(shown, kCorpusShapeRefusal);
}

constexpr auto kSaveSig = signature("save", {required("directory", "str"), optional("base_dir", "None", "str | None")},
                                     returns("None"));
constexpr const char* kSaveDoc =
    "Saves the index into ``directory``: the bm25s model, the settings and the ids and texts.\n"
    "\n"
    "The directory is replaced as a whole in one step, so a crash leaves the previous save\n"
    "or the new one. An index without ids writes no corpus.json (and drops an old one).";
nb::object relevance_save(nb::handle self, const ArgsOf<kSaveSig>& a) {
    nb::object given = a.exact(ARG(directory), &PyUnicode_Type);
    nb::object target = global("resolve_directory")(given, a[ARG(base_dir)]);
    RelevanceState& s = state(self);
    auto guard = s.lock.shared();
    nb::object model = s.model, config = s.config, ids = s.ids, corpus = s.corpus;
    // Encoded before anything is written: ids or texts JSON cannot hold fail the save
    // before the directory is touched.
    nb::object corpus_text = nb::none();
    if (nb::len(ids) > 0) {
        require_corpus_fits(given, model, nb::len(ids), nb::len(corpus));
        nb::dict content;
        content["ids"] = ids;
        content["texts"] = corpus;
        corpus_text = json_text(content);
    }
    DirectorySave save(target);
    const nb::object& directory = save.path();
    // Held as `save_array` holds NumPy's: the package saves its arrays with np.save.
    run_with_signals_held([&] { return model.attr("save")(nb::str(path_join(directory, "relevance_model"))); });
    write_config(path_join(directory, "relevance_meta.json"), config);
    write_index_type(directory, "relevance");
    if (!corpus_text.is_none()) path_join(directory, "corpus.json").attr("write_text")(corpus_text, "encoding"_a = "utf-8");
    save.commit(kOwnedEntries);
    return nb::none();
}

// bm25s reads a model's score matrix inside compiled retrieval without bounds checks, so
// a damaged relevance_model would be read out of bounds at the first search, and scores
// saved as integers would rank truncated. Its structure is checked on load instead, each
// fault naming the file that holds it.
void check_loaded_model(nb::handle model, nb::handle shown) {
    nb::object scores = nb::getattr(model, "scores", nb::none());
    if (scores.is_none()) return;  // saved before it was ever fitted: nothing to search
    auto fault = [&](const std::string& detail) { raise_corrupted(shown, ("relevance_model/" + detail).c_str()); };
    if (!has_exact_type(scores, &PyDict_Type)) fault("data.csc.index.npy must hold a score matrix");
    nb::object ndarray = numpy("ndarray");
    auto vector = [&](const char* key, const char* file) {
        nb::object value = dict_get(scores, key);
        if (!value.is_valid() || !nb::isinstance(value, ndarray) || ndim_of(value) != 1)
            fault(std::string(file) + " must hold a one-dimensional array");
        return value;
    };
    nb::object data = vector("data", "data.csc.index.npy");
    nb::object indices = vector("indices", "indices.csc.index.npy");
    nb::object indptr = vector("indptr", "indptr.csc.index.npy");

    nb::object score_type = numpy("dtype")(model.attr("dtype"));
    const BufferLayout layout = buffer_layout(data);
    if (!(layout.kind == 'f' && (layout.itemsize == 4 || layout.itemsize == 8)) || !score_type.equal(data.attr("dtype")))
        fault("data.csc.index.npy must hold float scores of the model's dtype " +
              std::string(nb::str(nb::handle(score_type)).c_str()) + ", got " +
              std::string(nb::str(nb::handle(data.attr("dtype"))).c_str()));
    nb::object contiguous = numpy("ascontiguousarray")(data);
    const bool finite = layout.itemsize == 4
                            ? nuvaro::all_finite(ArrayView<float, 1>::acquire(contiguous).data(), extent(contiguous, 0))
                            : nuvaro::all_finite(ArrayView<double, 1>::acquire(contiguous).data(), extent(contiguous, 0));
    if (!finite) fault("data.csc.index.npy holds a score that is not finite");

    auto positions = [&](const nb::object& array, const char* file) {
        const char kind = buffer_layout(array).kind;
        if (kind != 'i' && kind != 'u') fault(std::string(file) + " must hold integers");
        return numpy("ascontiguousarray")(array, "dtype"_a = numpy("int64"));
    };
    nb::object rows = positions(indices, "indices.csc.index.npy");
    nb::object offsets = positions(indptr, "indptr.csc.index.npy");
    nb::object num_docs = dict_get(scores, "num_docs");
    const std::optional<int64_t> n_docs = num_docs.is_valid() ? exact_int_value(num_docs) : std::nullopt;
    if (!n_docs || *n_docs < 0 || *n_docs > INT32_MAX) fault("params.index.json must give num_docs in [0, 2**31)");
    std::string problem;
    {
        ArrayView<int64_t, 1> offset_view = ArrayView<int64_t, 1>::acquire(offsets);
        ArrayView<int64_t, 1> row_view = ArrayView<int64_t, 1>::acquire(rows);
        GilRelease release;
        problem = nuvaro::score_matrix_fault(offset_view.data(), offset_view.shape(0), row_view.data(),
                                             row_view.shape(0), *n_docs);
    }
    if (!problem.empty()) fault(problem);
    if (extent(rows, 0) != extent(data, 0))
        fault("indices.csc.index.npy and data.csc.index.npy must be of one length");

    // Every term id a query can name selects a column; bm25s puts its empty token "" one
    // past the last column, where no query token reaches.
    const int64_t columns = extent(offsets, 0) - 1;
    nb::object vocab = nb::getattr(model, "vocab_dict", nb::none());
    if (!has_exact_type(vocab, &PyDict_Type) || static_cast<int64_t>(nb::len(vocab)) > columns + 1)
        fault("vocab.index.json must hold at most one term id per column of the score matrix, and the empty token");
    for (auto [term, id] : nb::borrow<nb::dict>(vocab)) {
        const std::optional<int64_t> column = exact_int_value(id);
        const bool empty_token = is_empty_str(term);
        if (!column || *column < 0 || *column > columns || (*column == columns && !empty_token))
            fault("vocab.index.json holds a term id outside the " + std::to_string(columns) + " columns of the score matrix");
    }
    nb::object id_type = numpy("dtype")(model.attr("int_dtype"));
    const char id_kind = nb::str(nb::handle(id_type.attr("kind"))).c_str()[0];
    if ((id_kind != 'i' && id_kind != 'u') || to_index64(numpy("iinfo")(id_type).attr("max")) < columns)
        fault("params.index.json must give an int_dtype that holds every term id");
}

// corpus.json: {"ids": [...], "texts": [...]}, two lists of one length that, when not
// empty, name every document of the model.
std::pair<nb::object, nb::object> read_corpus(nb::handle path, nb::handle model, nb::handle shown) {
    nb::object parsed = global("json").attr("loads")(read_text(path, shown));
    if (!nb::isinstance<nb::dict>(parsed)) raise_corrupted(shown, kCorpusShapeRefusal);
    nb::object ids = dict_get(parsed, "ids");
    nb::object texts = dict_get(parsed, "texts");
    if (!ids.is_valid()) ids = nb::list();
    if (!texts.is_valid()) texts = nb::list();
    if (!nb::isinstance<nb::list>(ids) || !nb::isinstance<nb::list>(texts)) raise_corrupted(shown, kCorpusShapeRefusal);
    require_corpus_fits(shown, model, nb::len(ids), nb::len(texts));
    return {ids, texts};
}

constexpr auto kLoadSig = signature("load", {required("directory", "str"), optional("base_dir", "None", "str | None")},
                                     returns("Self"));
constexpr const char* kLoadDoc =
    "Opens an index saved with ``save``; called on a subclass, it returns an instance of it.";
constexpr char kIndexType[] = "relevance";
nb::object relevance_load(nb::handle cls, const ArgsOf<kLoadSig>& a) {
    nb::object shown = a.exact(ARG(directory), &PyUnicode_Type);
    nb::object directory = global("resolve_directory")(shown, a[ARG(base_dir)]);
    nb::object meta = global("read_config")(path_join(directory, "relevance_meta.json"));
    nb::object get = meta.attr("get");
    nb::object method = get("method", "robertson");
    nb::object k1 = nb::float_(nb::handle(get("k1", 1.5)));
    nb::object b = nb::float_(nb::handle(get("b", 0.75)));
    nb::object stopwords = get("stopwords", "english");
    nb::object stemmer = get("stemmer", "english");
    nb::object instance = cls("method"_a = method, "k1"_a = k1, "b"_a = b, "stopwords_lang"_a = stopwords,
                              "stemmer_lang"_a = stemmer);
    require_native_result(instance, RelevanceClass::type);

    require_bounded_files(path_join(directory, "relevance_model"), shown);
    nb::object model = global("BM25").attr("load")(nb::str(path_join(directory, "relevance_model")),
                                                   "load_corpus"_a = false);
    share_compiled_builders(model);
    check_loaded_model(model, shown);
    nb::object ids = nb::list(), texts = nb::list();
    nb::object corpus_path = path_join(directory, "corpus.json");
    if (path_exists(corpus_path)) {
        std::tie(ids, texts) = read_corpus(corpus_path, model, shown);
    } else if (path_exists(path_join(directory, "corpus.pkl"))) {
        global("reject_legacy_pickle")(shown, "corpus.pkl");
    } else if (path_exists(path_join(directory, "ids.pkl"))) {
        global("reject_legacy_pickle")(shown, "ids.pkl");
    }
    RelevanceState& s = state(instance);
    s.model = model;
    s.ids = ids;
    s.corpus = texts;
    return instance;
}

// ---------------------------------------------------------------- properties

nb::object relevance_size(nb::handle self) { return nb::int_(nb::len(state(self).ids)); }
nb::object relevance_is_trained(nb::handle self) {
    return py_bool(!nb::getattr(state(self).model, "scores", nb::none()).is_none());
}
nb::object relevance_index_type(nb::handle) { return nb::str("relevance"); }
nb::object relevance_ids(nb::handle self) { return state(self).ids; }
nb::object relevance_changes(nb::handle self) { return change_count(state(self).lock); }

// A copy: the held list is the index's own, changed in place by its edits.
nb::object relevance_texts(nb::handle self) {
    auto guard = state(self).lock.shared();
    return snapshot_tuple(state(self).corpus);
}

}  // namespace

NB_MODULE(_scored_text, m) {
    bind_module(m);
    m.doc() = "BM25 text index with stemming and stopwords.";
    bind_toolkit_names(m);
    m.attr("logging") = nb::module_::import_("logging");
    nb::module_ os = nb::module_::import_("os");
    m.attr("os") = os;
    // Before bm25s is imported: it reads the variable once, at import, to silence tqdm.
    os.attr("environ").attr("setdefault")("DISABLE_TQDM", "1");
    // bm25s sets its logger to DEBUG on import; this import puts back what the application had.
    m.attr("bm25s") = nb::module_::import_("nuvaro_engine._bm25s_import").attr("import_bm25s")();
    import_names(m, "bm25s", {"BM25"});
    m.attr("Stemmer") = nb::module_::import_("Stemmer");
    import_names(m, "nuvaro_engine._persistence", {"read_config", "resolve_directory"});
    import_names(m, "nuvaro_engine._stopwords", {"load_stopwords"});
    import_names(m, "nuvaro_engine.kernels._batching", {"resolve_num_threads"});
    numba_module = nb::module_::import_("numba").release();
    // bm25s's kernels keep their compiled code on disk: a process after the first loads it
    // instead of compiling for seconds at its first search.
    import_names(m, "nuvaro_engine._numba_cache", {"cache_compiled", "cache_bm25s_kernels"});
    global("cache_bm25s_kernels")();
    import_names(m, "nuvaro_engine.indexes._depth_retrieval", {"retrieve_at_depths"});
    shared_dispatchers = nb::dict().release();

    RelevanceClass::create<kNewSig, relevance_new>(
        m, "nuvaro_engine.indexes._scored_text._RelevanceCore",
        {
            method<kFitSig, relevance_fit>("Builds the index over ``corpus``, a list of texts; returns None."),
            method<kAddSig, relevance_add>(kAddDoc),
            method<kUpdateSig, relevance_update>("Replaces the texts of existing documents and rebuilds."),
            method<kDeleteSig, relevance_delete>("Removes documents by id and rebuilds; survivors keep their order."),
            method<kSearchSig, relevance_search>(kSearchDoc),
            method<kSearchRawSig, relevance_search_raw>(kSearchRawDoc),
            method<kQueryTokensSig, relevance_query_tokens>("The token lists _search_raw_tokens takes for ``queries``."),
            method<kMatchCountsSig, relevance_match_counts>(
                "How many documents each query scores above zero (int64, one per query); with ``pretokenized``, the queries are _query_tokens lists."),
            method<kScoreHeadsSig, relevance_score_heads>(
                "How many documents score at least ``fraction`` of each query's best score (int64, one per query); with ``pretokenized``, the queries are _query_tokens lists."),
            method<kSearchRawTokensSig, relevance_search_raw_tokens>(
                "search_raw for queries tokenised by _query_tokens of an index with the same _tokenizer."),
            method<kSearchRawDepthsSig, relevance_search_raw_depths>(
                "search_raw for queries searched to depths of their own (``depths``, one per query), in one pass: "
                "1-D positions and scores, each query's row as long as its depth, one after another. With "
                "``pretokenized``, the queries are _query_tokens lists."),
            method<kSaveSig, relevance_save>(kSaveDoc),
            class_method<kLoadSig, load_checking_type<kLoadSig, relevance_load, kIndexType>>(kLoadDoc),
        },
        {property<relevance_size>("size", returns("int"), "Number of indexed documents."),
         property<relevance_is_trained>("is_trained", returns("bool"), "Whether the BM25 model has been built."),
         property<relevance_index_type>("index_type", returns("str"), "The index type saved in config.json."),
         property<relevance_ids>("ids", returns("list[str]"), "Document ids in position order."),
         property<relevance_changes>("_changes", returns("int"), kChangesDoc),
         property<relevance_texts>("_texts", returns("tuple[str, ...]"), "The documents' texts in position order."),
         property<relevance_tokenizer>("_tokenizer", returns("tuple[str | None, str | None]"),
                                       "The stopword and stemmer languages the query tokens depend on.")},
        kClassDoc);
}
