// nuvaro_engine.indexes._keyword_index: the keyword text index `_TextCore`. A document is
// the set of distinct stems of its non-stop-word tokens; each stem has a dense term id in
// `vocab`; postings (term -> ascending positions) and term sets (document -> term ids)
// live in native rows (nuvaro/keyword_rows.hpp, tokens from nuvaro/keyword_tokens.hpp),
// and searches hand read-only NumPy views of the postings to the term-presence kernel.
//
// Tokens are the matches of `_TOKEN_RE` ("\w+") in the lower-cased text, found by a
// native scanner over the string's own storage that applies the same word-character
// test as the interpreter's `re`, so no token object is made per occurrence. Each batch
// stems its distinct tokens in one stemWords call.
//
// Changes are all-or-nothing: every text is checked, tokenised and stemmed and the new
// rows are built before the first field changes. Changes hold the index exclusively;
// searches and saves share it.
//
// An add, update or delete does not rewrite the postings: it goes into pending edits
// (nuvaro::PendingEdits) that searches read beside the main rows, and `id_to_pos` maps
// ids to slots, which stay put until the edits are folded into new main rows. They
// are folded once they outgrow a fraction of the main rows (at the start of the next
// change), and a save writes the folded rows, so files and results are those of a
// rebuild.
#include "nuvaro/candidate_set.hpp"
#include "nuvaro/count_topk.hpp"
#include "nuvaro/keyword_pending.hpp"
#include "nuvaro/matched_documents.hpp"
#include "pylayer/count_search.hpp"
#include "pylayer/index_toolkit.hpp"
#include "pylayer/pending_edits.hpp"

#include <system_error>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

constexpr const char* kLoggerName = "nuvaro_engine.indexes._keyword_index";

// The term-presence kernel as the module bound it: while `batch_hash_search` is still
// this, a search with pending edits scores them in place; kept for the process.
nb::handle own_kernel;

struct TextState {
    NUVARO_OBJECT_FIELDS(vocab,  // stem -> term id; None while unfitted
                         ids, id_to_pos, stopword_set, stemmer, logger)
    // Left out of the collector's visit: the two languages are plain strings and the two
    // views hold no interpreter objects of the index, so none can be part of a cycle.
    nb::object stopwords_lang = nb::none();
    nb::object stemmer_lang = nb::none();
    // indptr as the kernel and NumPy's save read it: a view of `postings`.
    nb::object indptr = nb::none();
    std::shared_ptr<const nuvaro::TermPostings> postings;
    nuvaro::DocumentTerms documents;  // term sets of the main rows' documents, by slot
    nuvaro::PendingEdits edits;
    int32_t n_docs = 0;
    int32_t n_terms = 0;
    bool fitted = false;
    IndexLock lock;
};
using TextClass = NativeClass<TextState>;

TextState& state_of(nb::handle self) { return TextClass::state(self); }

// Texts, queries and stems are exactly str; None is refused too.
void require_str(nb::handle value) { require_builtin_result(value, &PyUnicode_Type, false); }

[[noreturn]] void raise_not_iterable() { raise(PyExc_TypeError, "'NoneType' object is not iterable"); }

// Counts are 32-bit, as the kernel takes them.
int32_t checked_count(int64_t count) {
    if (count > INT32_MAX) raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int32_t>(count);
}

// ---------------------------------------------------------------- tokens

template <typename Emit>
void scan_storage(const StrStorage& text, std::string& scratch, Emit&& emit) {
    auto is_word = [](uint32_t c) {
        return c < 128 ? nuvaro::is_ascii_word(static_cast<unsigned char>(c)) : is_word_character(c);
    };
    if (text.ascii) {
        nuvaro::for_each_ascii_word(static_cast<const char*>(text.data), text.length, scratch, emit);
    } else if (text.kind == 1) {
        nuvaro::for_each_word(static_cast<const uint8_t*>(text.data), text.length, is_word, scratch, emit);
    } else if (text.kind == 2) {
        nuvaro::for_each_word(static_cast<const uint16_t*>(text.data), text.length, is_word, scratch, emit);
    } else {
        nuvaro::for_each_word(static_cast<const uint32_t*>(text.data), text.length, is_word, scratch, emit);
    }
}

// Adds the tokens of a str to the batch as one row. An ASCII text is lower-cased while
// it is scanned; any other goes through str.lower first (full Unicode mapping, final
// sigma included), unless `lowered` says that was done already.
void scan_text(nb::handle text, nuvaro::TokenBatch& batch, std::string& scratch, bool lowered = false) {
    auto add = [&](std::string_view token) { batch.add(token); };
    const StrStorage storage = str_storage(text);
    if (storage.ascii || lowered) {
        scan_storage(storage, scratch, add);
    } else {
        nb::object lower = text.attr("lower")();
        scan_storage(str_storage(lower), scratch, add);
    }
    batch.finish_row();
}

// A corpus entry of `fit`: a str is scanned as it is; anything else is lower-cased by
// its own `lower` and must give a str, else the pattern match raises the interpreter's
// error for it (no `lower`, bytes ...), as matching `_TOKEN_RE` would.
void scan_corpus_entry(nb::handle entry, nuvaro::TokenBatch& batch, std::string& scratch) {
    if (has_exact_type(entry, &PyUnicode_Type)) return scan_text(entry, batch, scratch);
    nb::object lower = entry.attr("lower")();
    if (!nb::isinstance<nb::str>(lower)) {
        global("_TOKEN_RE").attr("findall")(lower);
        require_str(lower);
    }
    scan_text(lower, batch, scratch, true);
}

nb::list stem_words(TextState& st, nb::handle words) {
    nb::object stems = st.stemmer.attr("stemWords")(words);
    require_builtin_result(stems, &PyList_Type, false);
    if (nb::len(stems) != nb::len(words))
        raise(PyExc_ValueError, "stemWords returned {} stems for {} words", nb::len(stems), nb::len(words));
    return nb::borrow<nb::list>(stems);
}

// The stems of a batch's distinct tokens, made with one stemWords call: one entry per
// token, an invalid object for a stop word (tested on the lower-cased token).
std::vector<nb::object> stems_of_tokens(TextState& st, const nuvaro::TokenTable& tokens) {
    const int32_t n = tokens.size();
    std::vector<nb::object> stems(static_cast<size_t>(n));
    nb::list words;
    std::vector<int32_t> word_token;
    // The constructor made it a set, and nothing replaces it.
    nb::set stopwords = nb::borrow<nb::set>(st.stopword_set);
    for (int32_t t = 0; t < n; ++t) {
        if ((t & 0xFFFF) == 0xFFFF) check_interrupt();  // a corpus may hold millions of distinct tokens
        const std::string_view bytes = tokens.token(t);
        nb::str word(bytes.data(), bytes.size());
        if (stopwords.contains(word)) continue;
        words.append(word);
        word_token.push_back(t);
    }
    if (word_token.empty()) return stems;
    // A tuple copy: the stemmer may keep its list and change it later.
    nb::tuple stemmed = snapshot_tuple(stem_words(st, words));
    for (size_t i = 0; i < word_token.size(); ++i) {
        if ((i & 0xFFFF) == 0xFFFF) check_interrupt();
        nb::object stem = stemmed[i];
        require_str(stem);
        stems[word_token[i]] = stem;
    }
    return stems;
}

// What a batch's tokens mean to the index: each token's term id (-1 for a stop word),
// and the stems that `vocab` lacks, in the order of the ids they take from `first_new`.
struct Terms {
    std::vector<int32_t> token_term;
    nb::list new_stems;
    int32_t n_terms = 0;  // the count once the new stems are in
};

Terms resolve_terms(TextState& st, const nuvaro::TokenTable& tokens, nb::handle vocab, int32_t first_new) {
    std::vector<nb::object> stems = stems_of_tokens(st, tokens);
    Terms terms;
    terms.token_term.assign(stems.size(), -1);
    nb::dict new_ids;
    for (size_t t = 0; t < stems.size(); ++t) {
        if ((t & 0xFFFF) == 0xFFFF) check_interrupt();
        if (!stems[t].is_valid()) continue;
        nb::object id = vocab.is_none() ? nb::object() : dict_lookup(vocab, stems[t]);
        if (id.is_valid()) {
            const int32_t term = to_int32(id);
            if (term < 0 || term >= first_new)
                raise_inconsistent("a term id outside the vocabulary");
            terms.token_term[t] = term;
            continue;
        }
        id = dict_lookup(new_ids, stems[t]);
        if (!id.is_valid()) {
            id = nb::int_(checked_count(int64_t{first_new} + static_cast<int64_t>(terms.new_stems.size())));
            new_ids[stems[t]] = id;
            terms.new_stems.append(stems[t]);
        }
        terms.token_term[t] = to_int32(id);
    }
    terms.n_terms = checked_count(int64_t{first_new} + static_cast<int64_t>(terms.new_stems.size()));
    return terms;
}

// Takes the first `count` keys of `keys` out of `map` again after a failed change; a key
// listed twice is gone after its first turn. The change's own error is what the caller
// sees, so nothing here is reported over it.
void forget_keys(nb::handle map, nb::handle keys, size_t count) noexcept {
    for (size_t i = 0; i < count; ++i) {
        try {
            nb::del(map[keys[i]]);
        } catch (...) {
        }
    }
}

// Tokenises texts[0 .. count) into `batch`, one row each, and resolves the batch's
// tokens against the index's vocabulary.
Terms scan_texts(TextState& st, const nb::tuple& texts, size_t count, nuvaro::TokenBatch& batch) {
    std::string scratch;
    for (size_t j = 0; j < count; ++j) {
        if ((j & 0xFFF) == 0xFFF) check_interrupt();  // before anything is changed
        scan_text(texts[j], batch, scratch);
    }
    return resolve_terms(st, batch.tokens(), st.vocab, st.n_terms);
}

// Puts the new stems into `vocab` with ids first_new, first_new + 1, ...; a failure
// part-way takes out the stems already put in.
void add_stems(nb::handle vocab, const nb::list& new_stems, int32_t first_new) {
    size_t added = 0;
    try {
        for (; added < new_stems.size(); ++added)
            vocab[new_stems[added]] = nb::int_(first_new + static_cast<int64_t>(added));
    } catch (...) {
        forget_keys(vocab, new_stems, added);
        throw;
    }
}

// ---------------------------------------------------------------- installing rows

struct Published {
    std::shared_ptr<const nuvaro::TermPostings> postings;
    nb::object indptr;
};

Published publish(nuvaro::TermPostings&& rows) {
    auto shared = std::make_shared<const nuvaro::TermPostings>(std::move(rows));
    Published published{shared, numpy_view(shared->indptr.data(), static_cast<int64_t>(shared->indptr.size()), shared)};
    return published;
}

// The positions as a new int64 array: what is saved and what a kernel bound in place of
// the module's own reads.
nb::object int64_indices(const nuvaro::TermPostings& rows) {
    const auto array = ResultArray<int64_t>::empty({static_cast<int64_t>(rows.indices.size())});
    {
        GilRelease release;
        nuvaro::widen_positions(rows, array.data());
    }
    return array.array();
}

// The last step of every change: nothing here can fail.
void install(TextState& st, Published&& published, int32_t n_docs, int32_t n_terms) noexcept {
    st.postings = std::move(published.postings);
    st.indptr = std::move(published.indptr);
    st.n_docs = n_docs;
    st.n_terms = n_terms;
    st.fitted = true;
    st.edits.reset(n_docs);
}

void reset(TextState& st) {
    nb::list ids;
    nb::dict id_to_pos;
    st.vocab = nb::none();
    st.indptr = nb::none();
    st.postings.reset();
    st.documents = nuvaro::DocumentTerms();
    st.edits.reset(0);
    st.ids = ids;
    st.id_to_pos = id_to_pos;
    st.n_docs = 0;
    st.n_terms = 0;
    st.fitted = false;
}

// The slot `id_to_pos` holds, checked before native rows are indexed with it.
int64_t slot_in(const TextState& st, nb::handle value) {
    const int64_t slot = to_index64(value);
    if (!st.edits.is_live(slot))
        raise_id_outside_documents();
    return slot;
}

// ---------------------------------------------------------------- pending edits

// The id map once the dead slots are dropped: each id keeps its own slot's document.
nb::dict positions_after_fold(const TextState& st) {
    return id_map_after_fold(st.id_to_pos, st.edits.dead(), st.edits.slots());
}

// The main rows with every pending edit folded in, as a rebuild would make them.
nuvaro::IndexRows folded_rows(const TextState& st) {
    nuvaro::IndexRows rows;
    InterruptPoll interrupt;
    interrupt.run_released([&](nuvaro::StopCheck* stop) { rows = st.edits.merged(st.documents, st.n_terms, stop); });
    return rows;
}

// Folds the pending edits into new main rows. The caller holds the index exclusively;
// the documents, their ids and positions stay what they were.
void fold_pending(TextState& st) {
    if (st.edits.empty()) return;
    nuvaro::IndexRows rows = folded_rows(st);
    // Slots become positions: only deletions made them differ.
    nb::object positions = st.edits.has_dead() ? nb::object(positions_after_fold(st)) : st.id_to_pos;
    Published published = publish(std::move(rows.postings));
    st.id_to_pos = positions;
    st.documents = std::move(rows.documents);
    install(st, std::move(published), st.n_docs, st.n_terms);
}

bool should_fold(const TextState& st) {
    const int64_t main = st.postings ? static_cast<int64_t>(st.postings->indices.size()) : 0;
    return nuvaro::fold_due(st.edits.pending_postings(), main, fold_floor());
}

// The fold point of every change: before the change reads a slot from `id_to_pos`, so
// that no slot read before a fold is used after it. `more` slots are about to be added.
void fold_if_due(TextState& st, int64_t more = 0) {
    if (should_fold(st) || st.edits.slots() + more > INT32_MAX) fold_pending(st);
}

// ---------------------------------------------------------------- construction

constexpr auto kNewSig =
    signature("__cinit__",
              {optional("stopwords_lang", "'english'", "str | None"), optional("stemmer_lang", "'english'", "str | None")});
nb::object text_new(nb::handle cls, const ArgsOf<kNewSig>& a) {
    nb::object stopwords_lang = a.exact(ARG(stopwords_lang), &PyUnicode_Type);
    nb::object stemmer_lang = a.exact(ARG(stemmer_lang), &PyUnicode_Type);
    nb::object stopwords = set_of(global("load_stopwords")(stopwords_lang));
    nb::object stemmer = global("Stemmer").attr("Stemmer")(stemmer_lang);
    nb::object logger = global("logging").attr("getLogger")(kLoggerName);
    nb::object self = TextClass::allocate(cls);
    TextState& st = state_of(self);
    st.stopwords_lang = stopwords_lang;
    st.stemmer_lang = stemmer_lang;
    st.stopword_set = stopwords;
    st.stemmer = stemmer;
    st.logger = logger;
    st.ids = nb::list();
    st.id_to_pos = nb::dict();
    return self;
}

// ---------------------------------------------------------------- fit and add

// The caller holds the index exclusively.
nb::object fit_body(nb::handle self, nb::handle corpus) {
    TextState& st = state_of(self);
    if (corpus.is_none()) raise(PyExc_TypeError, "object of type 'NoneType' has no len()");
    nb::tuple texts = snapshot_tuple(corpus);
    const int32_t n = checked_count(static_cast<int64_t>(texts.size()));
    nuvaro::TokenBatch batch;
    std::string scratch;
    size_t scanned = 0;
    for (nb::handle text : texts) {
        // Ctrl-C between runs of texts, before anything is changed.
        if (++scanned % 4096 == 0) check_interrupt();
        scan_corpus_entry(text, batch, scratch);
    }
    Terms terms = resolve_terms(st, batch.tokens(), nb::none(), 0);
    nb::dict vocab;
    add_stems(vocab, terms.new_stems, 0);
    nuvaro::DocumentTerms documents;
    nuvaro::TermPostings rows;
    InterruptPoll interrupt;
    interrupt.run_released([&](nuvaro::StopCheck* stop) {
        {
            // The token rows go as soon as the packed term rows exist: the two never
            // share the peak with the postings.
            nuvaro::TokenBatch tokens = std::move(batch);
            documents = nuvaro::document_terms(tokens, terms.token_term, terms.n_terms, stop);
        }
        rows = nuvaro::build_postings(documents, terms.n_terms, stop);
    });
    Published published = publish(std::move(rows));
    // Ids survive a refit only while they still name one document each.
    nb::list no_ids;
    nb::dict no_positions;
    const bool keep_ids = static_cast<int64_t>(nb::len(st.ids)) == n;
    // Kept ids map to positions again; only deletions made slots differ from them.
    nb::object kept_positions = keep_ids && st.edits.has_dead() ? nb::object(positions_after_fold(st)) : st.id_to_pos;
    st.vocab = vocab;
    st.documents = std::move(documents);
    install(st, std::move(published), n, terms.n_terms);
    if (keep_ids) {
        st.id_to_pos = kept_positions;
    } else {
        st.ids = no_ids;
        st.id_to_pos = no_positions;
    }
    log_committed_change(nb::object(st.logger), "_TextCore.fit \xe2\x80\x94 %d docs, %d terms", n, terms.n_terms);
    return nb::none();
}

constexpr auto kFitSig = signature("fit", {required("corpus", "list[str]"), optional("parallel", "False", "bool")},
                                    returns("None"));
nb::object text_fit(nb::handle self, const ArgsOf<kFitSig>& a) {
    nb::object corpus = read_texts(a[ARG(corpus)], "corpus");
    a.flag(ARG(parallel));  // taken as a truth value; the build is the same either way
    auto guard = state_of(self).lock.exclusive();
    return fit_body(self, corpus);
}

// `fit` as the public method: a Python subclass's override runs, with the corpus only.
void dispatch_fit(nb::handle self, nb::handle corpus) {
    nb::object override_ = find_override<kFitSig, text_fit>(self, TextClass::type);
    if (override_.is_valid()) {
        auto own = state_of(self).lock.own_call();
        override_(corpus);
    } else {
        fit_body(self, corpus);
    }
}

// The first add fits the texts under the given ids; a failing fit leaves the ids as
// they were.
void add_to_empty(nb::handle self, const nb::tuple& new_ids, nb::handle texts) {
    TextState& st = state_of(self);
    // A copy: the caller's list could change while the ids are mapped (a signal
    // handler, a collection), and fit must get exactly the texts counted here.
    nb::object corpus = texts.is_none() ? nb::none() : nb::object(nb::list(texts));
    if (!texts.is_none()) require_as_many_texts(new_ids.size(), nb::len(corpus));
    nb::list ids(new_ids);
    nb::dict positions = position_map(new_ids);
    nb::object old_ids = st.ids, old_positions = st.id_to_pos;
    st.ids = ids;
    st.id_to_pos = positions;
    try {
        dispatch_fit(self, corpus);
    } catch (...) {
        st.ids = old_ids;
        st.id_to_pos = old_positions;
        throw;
    }
}

constexpr auto kAddSig = signature("add",
                                    {required("ids", "list[str]"), required("texts", "list[str]"),
                                     optional("parallel", "False", "bool")},
                                    returns("None"));
nb::object text_add(nb::handle self, const ArgsOf<kAddSig>& a) {
    nb::object given = a.exact(ARG(ids), &PyList_Type);
    nb::object texts = read_texts(a[ARG(texts)], "texts");
    a.flag(ARG(parallel));  // taken as a truth value; the build is single-threaded
    TextState& st = state_of(self);
    auto guard = st.lock.exclusive();
    if (given.is_none()) raise_not_iterable();
    // Snapshots: the caller's lists may be the index's own, or change under a callback.
    nb::tuple new_ids = snapshot_tuple(given);
    require_saveable_ids(new_ids);
    if (!st.fitted) {
        add_to_empty(self, new_ids, texts);
        return nb::none();
    }
    const size_t n_new = new_ids.size();
    if (texts.is_none()) {
        if (n_new > 0) raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return nb::none();
    }
    nb::tuple new_texts = snapshot_tuple(texts);
    require_as_many_texts(n_new, new_texts.size());

    // Slots, dead ones included, must stay within what the scorer counts in.
    fold_if_due(st, static_cast<int64_t>(n_new));
    // A fit-only index names its documents "0", "1", ...: the first add gives it those ids.
    const bool name_by_position = nb::len(st.ids) == 0;
    nb::object known = name_by_position ? nb::object(position_map(default_ids(st.n_docs))) : st.id_to_pos;
    nb::list present;
    for (nb::handle id : new_ids)
        if (dict_lookup(known, id).is_valid()) present.append(id);
    if (nb::len(present) > 0) raise_ids_already_in_index(present);
    for (size_t j = 0; j < n_new; ++j) require_str(new_texts[j]);
    const int32_t n_docs = checked_count(int64_t{st.n_docs} + static_cast<int64_t>(n_new));

    nuvaro::TokenBatch batch;
    Terms terms = scan_texts(st, new_texts, n_new, batch);
    nuvaro::DocumentTerms added;
    InterruptPoll interrupt;
    interrupt.run_released([&](nuvaro::StopCheck* stop) {
        added = nuvaro::document_terms(batch, terms.token_term, terms.n_terms, stop);
    });

    nb::list ids = name_by_position ? default_ids(st.n_docs) : nb::borrow<nb::list>(st.ids);
    nb::dict positions = nb::borrow<nb::dict>(known);
    const int64_t first_slot = st.edits.slots();
    // Room for the new rows is made first; the id list, id map and vocabulary change
    // next, and only then the rows, which can no longer fail.
    st.edits.append(added, terms.n_terms, [&] {
        add_stems(st.vocab, terms.new_stems, st.n_terms);
        size_t mapped = 0;
        try {
            for (; mapped < n_new; ++mapped)
                positions[new_ids[mapped]] = nb::int_(first_slot + static_cast<int64_t>(mapped));
            ids.attr("extend")(new_ids);  // all or nothing
        } catch (...) {
            // A new map is simply dropped; the index's own map and vocabulary are put back.
            if (!name_by_position) forget_keys(positions, new_ids, mapped);
            forget_keys(st.vocab, terms.new_stems, terms.new_stems.size());
            throw;
        }
    });
    st.ids = ids;
    st.id_to_pos = positions;
    st.n_docs = n_docs;
    st.n_terms = terms.n_terms;
    return nb::none();
}

// ---------------------------------------------------------------- search

// The candidate positions (as `read_candidates` gave them: one-dimensional integers) as
// a mask over slots.
nuvaro::PositionMask candidate_slot_mask(const TextState& st, nb::handle candidates) {
    auto refuse_memory = [] { return memory_error("batch_hash_search: failed to allocate scoring buffers"); };
    nuvaro::PositionMask mask = nuvaro::position_mask(nullptr, 0, st.edits.slots(), nullptr);
    if (!mask) throw refuse_memory();
    nb::object converted = numpy("ascontiguousarray")(candidates, numpy("int64"));
    ArrayView<int64_t, 1> positions = ArrayView<int64_t, 1>::acquire(converted);
    std::optional<GilRelease> unlocked;
    if (positions.shape(0) >= nuvaro::kCandidatePassReleaseAt) unlocked.emplace();
    st.edits.mark_positions(positions.data(), positions.shape(0), mask.get());
    return mask;
}

// What the module's term-presence kernel returns for the batch, scored here over the
// held postings (32-bit positions) and the pending edits together: the same rows,
// padding and errors. The postings were built or checked by this index, so the
// kernel's own check of them is not needed.
nb::object search_native(const TextState& st, nb::handle tokens_flat, const int64_t* offsets, int64_t n_queries,
                          int32_t k, bool parallel, nb::handle candidates) {
    const auto out_ids = ResultArray<int64_t>::full({n_queries, k}, -1);
    const auto out_scores = ResultArray<double>::zeros({n_queries, k});
    nb::object result = nb::make_tuple(out_ids.array(), out_scores.array());
    if (k <= 0 || st.n_docs <= 0 || n_queries <= 0) return result;

    std::vector<int64_t> term_offsets(static_cast<size_t>(n_queries) + 1, 0);
    std::vector<int32_t> term_ids;
    nb::tuple tokens = snapshot_tuple(tokens_flat);
    for (int64_t q = 0; q < n_queries; ++q) {
        for (int64_t t = offsets[q]; t < offsets[q + 1]; ++t) {
            nb::object term = dict_lookup(st.vocab, tokens[static_cast<size_t>(t)]);
            if (!term.is_valid() || term.is_none()) continue;
            const int32_t id = to_int32(term);
            if (id < 0 || id >= st.n_terms)
                raise_inconsistent("a term id outside the vocabulary");
            term_ids.push_back(id);
        }
        term_offsets[q + 1] = static_cast<int64_t>(term_ids.size());
    }
    if (term_ids.empty()) return result;

    nuvaro::PositionMask mask;
    if (!candidates.is_none()) mask = candidate_slot_mask(st, candidates);
    int64_t* ids = out_ids.data();
    double* scores = out_scores.data();
    const nuvaro::PendingSource source{*st.postings, st.edits};
    const nuvaro::QueryTermBatch batch{term_ids.data(), term_offsets.data(), n_queries};
    const int64_t slots = st.edits.slots();
    search_counts(source, batch, slots, k, mask.get(), parallel, ids, scores, "batch_hash_search");
    return result;
}

// Kernel input for a batch of queries: every query's stems, repeats kept, stop words
// dropped; the batch's distinct tokens are stemmed in one call.
nb::object search_raw_body(nb::handle self, nb::handle queries, int32_t k, bool parallel, nb::handle candidates) {
    TextState& st = state_of(self);
    if (!st.fitted) raise(PyExc_RuntimeError, "Call fit() before search().");
    require_k_not_negative(k);
    // Read whatever the queries hold: a refused form is refused by every search.
    nb::object positions = read_candidates(candidates, CandidateShape::set);
    nb::tuple batch_queries = nb::isinstance<nb::str>(queries) ? nb::make_tuple(queries) : snapshot_tuple(queries);
    const int64_t n_queries = static_cast<int64_t>(batch_queries.size());
    for (nb::handle query : batch_queries) require_str(query);
    nuvaro::TokenBatch batch(/*keep_repeats=*/true);
    std::string scratch;
    for (nb::handle query : batch_queries) scan_text(query, batch, scratch);
    std::vector<nb::object> stems = stems_of_tokens(st, batch.tokens());

    nb::list tokens_flat;
    const auto offset_array = ResultArray<int64_t>::zeros({n_queries + 1});
    nb::object query_offsets = offset_array.array();
    int64_t* offsets = offset_array.data();
    for (int64_t q = 0; q < n_queries; ++q) {
        for (const int32_t* token = batch.row_begin(q); token != batch.row_end(q); ++token)
            if (stems[*token].is_valid()) tokens_flat.append(stems[*token]);
        offsets[q + 1] = static_cast<int64_t>(tokens_flat.size());
    }
    if (offsets[n_queries] == 0)
        return nb::make_tuple(ResultArray<int64_t>::full({n_queries, k}, -1).array(),
                              ResultArray<double>::zeros({n_queries, k}).array());
    nb::object kernel = global("batch_hash_search");
    if (kernel.is(own_kernel)) return search_native(st, tokens_flat, offsets, n_queries, k, parallel, positions);
    // A kernel bound in its place is handed the int64 arrays a rebuild would give.
    if (st.edits.empty())
        return kernel(tokens_flat, query_offsets, st.vocab, st.indptr, int64_indices(*st.postings),
                      nb::int_(st.n_docs), nb::int_(k), py_bool(parallel), positions);
    Published folded = publish(std::move(folded_rows(st).postings));
    return kernel(tokens_flat, query_offsets, st.vocab, folded.indptr, int64_indices(*folded.postings),
                  nb::int_(st.n_docs), nb::int_(k), py_bool(parallel), positions);
}

// How many documents each query's stems reach (int64, one per query): the documents
// search_raw scores above zero, counted over the held postings and the pending edits
// together. A hybrid over this index deepens a query whose words match many documents.
nb::object match_counts_body(nb::handle self, nb::handle queries) {
    TextState& st = state_of(self);
    nb::tuple batch_queries = nb::isinstance<nb::str>(queries) ? nb::make_tuple(queries) : snapshot_tuple(queries);
    const int64_t n_queries = static_cast<int64_t>(batch_queries.size());
    const auto counts = ResultArray<int64_t>::zeros({n_queries});
    if (!st.fitted || st.n_docs <= 0 || n_queries == 0) return counts.array();
    for (nb::handle query : batch_queries) require_str(query);
    nuvaro::TokenBatch batch(/*keep_repeats=*/false);
    std::string scratch;
    for (nb::handle query : batch_queries) scan_text(query, batch, scratch);
    std::vector<nb::object> stems = stems_of_tokens(st, batch.tokens());
    std::vector<int64_t> terms, offsets(static_cast<size_t>(n_queries) + 1, 0);
    for (int64_t q = 0; q < n_queries; ++q) {
        for (const int32_t* token = batch.row_begin(q); token != batch.row_end(q); ++token) {
            if (!stems[*token].is_valid()) continue;
            nb::object term = dict_lookup(st.vocab, stems[*token]);
            if (!term.is_valid() || term.is_none()) continue;
            const int32_t id = to_int32(term);
            if (id < 0 || id >= st.n_terms) raise_inconsistent("a term id outside the vocabulary");
            terms.push_back(id);
        }
        offsets[static_cast<size_t>(q) + 1] = static_cast<int64_t>(terms.size());
    }
    const nuvaro::PendingSource source{*st.postings, st.edits};
    const int64_t slots = st.edits.slots();
    int64_t* out = counts.data();
    InterruptPoll interrupt;
    interrupt.run_released([&](nuvaro::StopCheck* stop) {
        nuvaro::count_matched_documents(source, terms.data(), offsets.data(), n_queries, slots, out, stop);
    });
    return counts.array();
}

constexpr auto kMatchCountsSig =
    signature("_match_counts", {required("queries", "str | Sequence[str]")}, returns("npt.NDArray[np.int64]"));
nb::object text_match_counts(nb::handle self, const ArgsOf<kMatchCountsSig>& a) {
    auto guard = state_of(self).lock.shared();
    return match_counts_body(self, a[ARG(queries)]);
}

constexpr auto kSearchRawSig = signature(
    "search_raw",
    {required("queries", "str | Sequence[str]"), required("k", "int"), optional("parallel", "True", "bool"),
     optional("candidates", "None", "npt.ArrayLike | None")},
    returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]"));
nb::object text_search_raw(nb::handle self, const ArgsOf<kSearchRawSig>& a) {
    const int32_t k = a.int32(ARG(k));
    const bool parallel = a.flag(ARG(parallel));
    auto guard = state_of(self).lock.shared();
    return search_raw_body(self, a[ARG(queries)], k, parallel, a[ARG(candidates)]);
}

constexpr auto kSearchSig = signature(
    "search",
    {required("query", "str"), required("k", "int"), optional("parallel", "True", "bool"),
     optional("candidates", "None", "npt.ArrayLike | None")},
    returns("list[SearchResult]"));
nb::object text_search(nb::handle self, const ArgsOf<kSearchSig>& a) {
    // A batch given here is told where batches go.
    const bool batch = nb::isinstance<nb::list>(a[ARG(query)]) || nb::isinstance<nb::tuple>(a[ARG(query)]);
    nb::object query = a.exact(ARG(query), &PyUnicode_Type, true,
                               batch ? "_TextCore.search takes one query string; search_raw takes a batch of them."
                                     : nullptr);
    const int32_t k = a.int32(ARG(k));
    const bool parallel = a.flag(ARG(parallel));
    TextState& st = state_of(self);
    auto guard = st.lock.shared();
    if (!st.fitted) return nb::list();
    nb::object override_ = find_override<kSearchRawSig, text_search_raw>(self, TextClass::type);
    // One query's hits are at most the documents searched: their count, not k, sizes the row.
    nb::object result = override_.is_valid()
                            ? override_(query, k, parallel, a[ARG(candidates)])
                            : search_raw_body(self, query, hit_columns(k, st.edits.slots()), parallel, a[ARG(candidates)]);
    auto [positions, scores] = returned_pair(result, "search_raw");
    return build_hits(st.ids, positions, scores, 1, true);
}

// ---------------------------------------------------------------- update and delete

constexpr auto kUpdateSig = signature("update", {required("ids", "list[str]"), required("texts", "list[str]")},
                                       returns("None"));
nb::object text_update(nb::handle self, const ArgsOf<kUpdateSig>& a) {
    nb::object given = a.exact(ARG(ids), &PyList_Type);
    nb::object texts = read_texts(a[ARG(texts)], "texts");
    TextState& st = state_of(self);
    auto guard = st.lock.exclusive();
    if (!st.fitted) raise(PyExc_RuntimeError, "Call add() before update().");
    if (given.is_none()) raise_not_iterable();
    fold_if_due(st);
    // Snapshots, taken before the id lookups can run a key's own hashing code.
    nb::tuple names = snapshot_tuple(given);
    nb::tuple new_texts = texts.is_none() ? nb::tuple() : snapshot_tuple(texts);
    if (!texts.is_none()) require_as_many_texts(names.size(), new_texts.size());
    nb::list missing;
    std::vector<nb::object> found;
    for (nb::handle id : names) {
        nb::object position = dict_lookup(st.id_to_pos, id);
        if (!position.is_valid()) missing.append(id);
        found.push_back(position);
    }
    if (nb::len(missing) > 0) raise_ids_not_in_index(missing);
    if (texts.is_none()) raise_not_iterable();
    const size_t n_pairs = names.size();
    std::vector<int64_t> slots;
    for (size_t j = 0; j < n_pairs; ++j) {
        require_str(new_texts[j]);
        slots.push_back(slot_in(st, found[j]));
    }

    nuvaro::TokenBatch batch;
    Terms terms = scan_texts(st, new_texts, n_pairs, batch);
    nuvaro::DocumentTerms replacements;
    {
        GilRelease release;
        replacements = nuvaro::document_terms(batch, terms.token_term, terms.n_terms);
    }
    st.edits.replace(slots, replacements, st.documents, terms.n_terms,
                     [&] { add_stems(st.vocab, terms.new_stems, st.n_terms); });
    st.n_terms = terms.n_terms;
    return nb::none();
}

constexpr auto kDeleteSig = signature("delete", {required("ids", "list[str]")}, returns("None"));
nb::object text_delete(nb::handle self, const ArgsOf<kDeleteSig>& a) {
    nb::object given = a.exact(ARG(ids), &PyList_Type);
    TextState& st = state_of(self);
    auto guard = st.lock.exclusive();
    if (!st.fitted) raise(PyExc_RuntimeError, "Call add() before delete().");
    if (given.is_none()) raise_not_iterable();
    fold_if_due(st);
    nb::tuple names = snapshot_tuple(given);
    const int64_t held_count = static_cast<int64_t>(nb::len(st.ids));
    // A fit-only index has no ids to name; deleting none of them changes nothing.
    if (names.size() == 0 && held_count == 0) return nb::none();
    nb::set doomed = set_of(names);
    // The given ids the map lacks, as a set in the order `set(ids) - set(held)` has.
    nb::set missing;
    for (nb::handle id : doomed)
        if (!dict_lookup(st.id_to_pos, id).is_valid()) missing.add(id);
    if (missing.size() > 0) raise_ids_not_in_index(missing);
    if (static_cast<int64_t>(doomed.size()) == st.n_docs) {
        reset(st);
        return nb::none();
    }
    if (held_count != st.n_docs)
        raise_inconsistent("the id list does not name every document");
    std::vector<int64_t> slots;
    for (nb::handle id : doomed) slots.push_back(slot_in(st, dict_lookup(st.id_to_pos, id)));
    std::sort(slots.begin(), slots.end());
    std::vector<int64_t> gone;  // their positions, ascending
    for (int64_t slot : slots) gone.push_back(st.edits.position_of(slot));

    // The survivors' ids in order, copied a run at a time.
    nb::list old_ids = nb::borrow<nb::list>(st.ids);
    nb::list survivors = nb::borrow<nb::list>(slice_rows(old_ids, 0, gone.empty() ? held_count : gone.front()));
    for (size_t i = 0; i < gone.size(); ++i) {
        const int64_t end = i + 1 < gone.size() ? gone[i + 1] : held_count;
        if (end > gone[i] + 1) survivors.attr("extend")(slice_rows(old_ids, gone[i] + 1, end));
    }
    // An id listed twice maps to its last place; when that place goes, an earlier one
    // that stays takes over.
    const bool repeated_ids = static_cast<int64_t>(nb::len(st.id_to_pos)) != held_count;
    std::vector<std::pair<nb::object, nb::object>> taken;  // (id, slot) out of the map, to put back on failure
    st.edits.remove(slots, st.documents, [&] {
        try {
            for (nb::handle id : doomed) {
                nb::object slot = dict_lookup(st.id_to_pos, id);
                if (!slot.is_valid()) continue;
                taken.emplace_back(nb::borrow(id), slot);
                nb::del(st.id_to_pos[id]);
                if (!repeated_ids) continue;
                for (int64_t p = held_count - 1; p >= 0; --p) {
                    if (std::binary_search(gone.begin(), gone.end(), p)) continue;
                    if (old_ids[static_cast<size_t>(p)].equal(id)) {
                        st.id_to_pos[id] = nb::int_(st.edits.slot_of(p));
                        break;
                    }
                }
            }
        } catch (...) {
            for (auto& [id, slot] : taken) {
                try {
                    st.id_to_pos[id] = slot;
                } catch (...) {
                }
            }
            throw;
        }
    });
    st.ids = survivors;
    st.n_docs = static_cast<int32_t>(st.n_docs - static_cast<int64_t>(slots.size()));
    return nb::none();
}

// ---------------------------------------------------------------- save and load

constexpr auto kSaveSig = signature("save", {required("directory", "str"), optional("base_dir", "None", "str | None")},
                                     returns("None"));
nb::object text_save(nb::handle self, const ArgsOf<kSaveSig>& a) {
    nb::object given = a.exact(ARG(directory), &PyUnicode_Type);
    nb::object target = global("resolve_directory")(given, a[ARG(base_dir)]);
    TextState& st = state_of(self);
    auto guard = st.lock.shared();
    if (!st.fitted) raise(PyExc_RuntimeError, "Cannot save an unfitted index \xe2\x80\x94 call add() or fit() first.");
    // Every text is made before anything is written, so a value that cannot be encoded
    // fails the save before the directory changes.
    nb::str vocab_text = json_text(st.vocab);
    // The ids written are a snapshot, checked as the load will check them.
    nb::tuple ids = snapshot_tuple(st.ids);
    require_ids_name_documents(given, ids.size(), st.n_docs, "ids.json", "config.json");
    nb::object ids_text = ids_json(ids);
    nb::dict config;
    config["index_type"] = "lookup";
    config["n_docs"] = st.n_docs;
    config["n_terms"] = st.n_terms;
    config["stopwords"] = st.stopwords_lang;
    config["stemmer"] = st.stemmer_lang;

    // Pending edits are saved folded: the files are those of a rebuild.
    nb::object indptr = st.indptr;
    const nuvaro::TermPostings* postings = st.postings.get();
    const nuvaro::DocumentTerms* documents = &st.documents;
    nuvaro::DocumentTerms folded_documents;
    Published folded;
    if (!st.edits.empty()) {
        nuvaro::IndexRows rows = folded_rows(st);
        folded_documents = std::move(rows.documents);
        folded = publish(std::move(rows.postings));
        indptr = folded.indptr;
        postings = folded.postings.get();
        documents = &folded_documents;
    }
    nb::object indices = int64_indices(*postings);

    DirectorySave save(target);
    const nb::object& directory = save.path();
    save_array(nb::str(path_join(directory, "indptr.npy")), indptr);
    save_array(nb::str(path_join(directory, "indices.npy")), indices);
    path_join(directory, "vocab.json").attr("write_text")(vocab_text, "encoding"_a = "utf-8");
    write_config(path_join(directory, "config.json"), config);
    if (!ids_text.is_none()) {
        const std::string path = nb::str(path_join(directory, "ids.json")).c_str();
        const std::string ids_part = nb::str(ids_text).c_str();
        int error;
        {
            GilRelease release;
            error = nuvaro::write_ids_json(path, ids_part, *documents);
        }
        if (error != 0)
            throw std::filesystem::filesystem_error("cannot write ids.json", path,
                                                    std::error_code(error, std::generic_category()));
    }
    // ids.json and a legacy ids.pkl belong to the index even when it writes neither: an
    // old one would pair stale ids with these documents, or make the save unloadable.
    save.commit({"indptr.npy", "indices.npy", "vocab.json", "config.json", "ids.json", "ids.pkl"});
    return nb::none();
}

// "n_docs" and "n_terms" of config.json: whole numbers of the 32-bit range, not below 0.
int32_t saved_count(nb::handle config, const char* key, nb::handle shown) {
    nb::object value = config[key];
    if (!nb::isinstance<nb::int_>(value)) raise(PyExc_TypeError, "an integer is required");
    const int32_t count = to_int32(value);
    if (count < 0) raise_corrupted(shown, (std::string(key) + " in config.json is negative").c_str());
    return count;
}

// A saved int64 row of offsets or positions, copied into native memory.
std::vector<int64_t> saved_row(nb::handle directory, const char* name, nb::handle shown) {
    nb::object array = load_array(path_join(directory, name), shown);
    if (!has_dtype(array, "int64") || ndim_of(array) != 1)
        raise_corrupted(shown, (std::string(name) + " must hold a one-dimensional int64 array").c_str());
    ArrayView<int64_t, 1> view = ArrayView<int64_t, 1>::acquire(numpy("ascontiguousarray")(array));
    return std::vector<int64_t>(view.data(), view.data() + view.shape(0));
}

// The vocabulary must give every term id 0 .. n_terms - 1 to exactly one stem.
void check_vocab(nb::handle vocab, int32_t n_terms, nb::handle shown) {
    const char* fault = "vocab.json must map n_terms stems to the term ids 0 .. n_terms - 1, each once";
    if (static_cast<int64_t>(nb::len(vocab)) != n_terms) raise_corrupted(shown, fault);
    std::vector<uint8_t> seen(static_cast<size_t>(n_terms), 0);
    for (auto [stem, id] : nb::borrow<nb::dict>(vocab)) {
        if (!has_exact_type(stem, &PyUnicode_Type) || !has_exact_type(id, &PyLong_Type)) raise_corrupted(shown, fault);
        const int64_t term = to_index64(id);
        if (term < 0 || term >= n_terms || seen[term]) raise_corrupted(shown, fault);
        seen[term] = 1;
    }
}

// A saved "doc_terms" list must describe the same documents as the postings.
void check_saved_documents(nb::handle saved, const nuvaro::DocumentTerms& documents, nb::handle shown) {
    const char* fault = "doc_terms in ids.json disagrees with the postings";
    if (!has_exact_type(saved, &PyList_Type) || static_cast<int64_t>(nb::len(saved)) != documents.size())
        raise_corrupted(shown, fault);
    nb::tuple rows = snapshot_tuple(saved);
    std::vector<int64_t> row;
    std::vector<int32_t> held;
    for (int64_t d = 0; d < documents.size(); ++d) {
        nb::handle entry = rows[static_cast<size_t>(d)];
        if (!has_exact_type(entry, &PyList_Type)) raise_corrupted(shown, fault);
        row.clear();
        for (nb::handle term : entry) {
            if (!has_exact_type(term, &PyLong_Type)) raise_corrupted(shown, fault);
            row.push_back(to_index64(term));
        }
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
        held.clear();
        documents.for_each(d, [&](int32_t term) { held.push_back(term); });
        if (!std::equal(row.begin(), row.end(), held.begin(), held.end())) raise_corrupted(shown, fault);
    }
}

constexpr auto kLoadSig = signature("load", {required("directory", "str"), optional("base_dir", "None", "str | None")},
                                     returns("Self"));
constexpr char kIndexType[] = "lookup";
nb::object text_load(nb::handle cls, const ArgsOf<kLoadSig>& a) {
    nb::object shown = a.exact(ARG(directory), &PyUnicode_Type);
    nb::object directory = global("resolve_directory")(shown, a[ARG(base_dir)]);
    nb::object config = global("read_config")(path_join(directory, "config.json"));
    nb::dict vocab = read_json_object(path_join(directory, "vocab.json"), shown);
    nb::object loaded = cls("stopwords_lang"_a = config.attr("get")("stopwords", "english"),
                            "stemmer_lang"_a = config.attr("get")("stemmer", "english"));
    require_native_result(loaded, TextClass::type);
    std::vector<int64_t> indptr = saved_row(directory, "indptr.npy", shown);
    std::vector<int64_t> indices = saved_row(directory, "indices.npy", shown);
    const int32_t n_docs = saved_count(config, "n_docs", shown);
    const int32_t n_terms = saved_count(config, "n_terms", shown);
    std::string fault;
    nuvaro::TermPostings rows;
    nuvaro::DocumentTerms documents;
    {
        GilRelease release;
        fault = nuvaro::postings_fault(indptr.data(), static_cast<int64_t>(indptr.size()), indices.data(),
                                       static_cast<int64_t>(indices.size()), n_docs, n_terms);
        if (fault.empty()) {
            rows = nuvaro::postings_from_saved(std::move(indptr), indices);
            documents = nuvaro::documents_from_postings(rows, n_docs);
        }
    }
    if (!fault.empty()) raise_corrupted(shown, fault.c_str());
    check_vocab(vocab, n_terms, shown);

    nb::list ids;
    nb::object ids_path = path_join(directory, "ids.json");
    if (path_exists(ids_path)) {
        nb::dict saved = read_json_object(ids_path, shown);
        nb::object saved_ids = dict_get(saved, "ids");
        if (saved_ids.is_valid()) {
            if (!is_saved_id_list(saved_ids)) raise_corrupted(shown, kSavedIdsFault);
            ids = nb::borrow<nb::list>(saved_ids);
        }
        require_ids_name_documents(shown, nb::len(ids), n_docs, "ids.json", "config.json");
        // Without a saved list the term sets come from the postings, which determine them.
        nb::object saved_documents = dict_get(saved, "doc_terms");
        if (saved_documents.is_valid()) check_saved_documents(saved_documents, documents, shown);
    } else if (path_exists(path_join(directory, "ids.pkl"))) {
        global("reject_legacy_pickle")(shown, "ids.pkl");
    }

    nb::dict positions = position_map(ids);
    Published published = publish(std::move(rows));
    TextState& st = state_of(loaded);
    st.vocab = vocab;
    st.ids = ids;
    st.id_to_pos = positions;
    st.documents = std::move(documents);
    install(st, std::move(published), n_docs, n_terms);
    return loaded;
}

// ---------------------------------------------------------------- properties

nb::object text_size(nb::handle self) { return nb::int_(nb::len(state_of(self).ids)); }
nb::object text_is_trained(nb::handle self) { return py_bool(state_of(self).fitted); }
// The documents held, named by ids or, after a fit alone, by position (`size` counts ids).
nb::object text_documents(nb::handle self) { return nb::int_(state_of(self).n_docs); }
nb::object text_index_type(nb::handle) { return nb::str("lookup"); }
nb::object text_ids(nb::handle self) { return state_of(self).ids; }
nb::object text_changes(nb::handle self) { return change_count(state_of(self).lock); }

}  // namespace

NB_MODULE(_keyword_index, m) {
    bind_module(m);
    m.doc() = "Keyword index: stemmed terms per document, searched by term presence.";
    bind_toolkit_names(m);
    m.attr("logging") = nb::module_::import_("logging");
    m.attr("re") = nb::module_::import_("re");
    m.attr("Stemmer") = nb::module_::import_("Stemmer");
    import_names(m, "nuvaro_engine.kernels.presence_search", {"batch_hash_search"});
    own_kernel = nb::object(m.attr("batch_hash_search")).release();
    bind_fold_floor(m);
    import_names(m, "nuvaro_engine._persistence", {"read_config", "resolve_directory"});
    import_names(m, "nuvaro_engine._stopwords", {"load_stopwords"});
    // The pattern every token matches; the native scanner finds the same tokens.
    m.attr("_TOKEN_RE") = m.attr("re").attr("compile")("\\w+");

    TextClass::create<kNewSig, text_new>(
        m, "nuvaro_engine.indexes._keyword_index._TextCore",
        {
            method<kFitSig, text_fit>("Indexes the stemmed terms of the texts as documents 0, 1, ..."),
            method<kAddSig, text_add>("Append documents to the postings."),
            method<kUpdateSig, text_update>("Replaces the texts of documents already indexed."),
            method<kDeleteSig, text_delete>("Removes documents by id; later documents move up."),
            method<kSearchSig, text_search>("The best k documents of one query string, by distinct terms matched."),
            method<kMatchCountsSig, text_match_counts>(
                "How many documents each query's terms reach (int64, one per query): those search_raw scores above zero."),
            method<kSearchRawSig, text_search_raw>("Positions and term-match scores of every query, as arrays of k columns, -1 / 0.0 padded (k sizes them)."),
            method<kSaveSig, text_save>("Writes the vocabulary, postings and ids to a directory."),
            class_method<kLoadSig, load_checking_type<kLoadSig, text_load, kIndexType>>("Opens a keyword index saved with save()."),
        },
        {property<text_size>("size", returns("int"), "Number of indexed documents."),
         property<text_is_trained>("is_trained", returns("bool"), "Whether the index holds documents."),
         property<text_index_type>("index_type", returns("str"), "The index type saved in config.json."),
         property<text_ids>("ids", returns("list[str]"), "Document ids in position order."),
         property<text_changes>("_changes", returns("int"), kChangesDoc),
         property<text_documents>("_documents", returns("int"),
                                  "Number of documents held, named by ids or, after a fit alone, by position.")},
        "Keyword index: stemmed terms per document, scored by how many query terms a document holds.");
}
