// nuvaro_engine.indexes._term_overlap: the term-overlap text index `_HashMatchCore`. A
// document scores the number of distinct query terms it holds. The vocabulary, both
// postings forms and the stop words live in native containers (nuvaro/term_overlap.hpp);
// this file checks arguments, holds the texts, and converts ids and results.
//
// Texts are read in their own storage without the interpreter lock, so every text is
// held by a strong reference (a tuple snapshot) for as long as native code reads it.
// Changes validate everything first and hold the index exclusively; searches and saves
// share it.
#include "nuvaro/candidate_set.hpp"
#include "nuvaro/term_overlap.hpp"
#include "nuvaro/matched_documents.hpp"
#include "pylayer/index_toolkit.hpp"
#include "pylayer/pending_edits.hpp"

#include <omp.h>

#include <array>
#include <cstring>

namespace nb = nanobind;
using namespace nuvaro::py;
namespace ov = nuvaro::overlap;

namespace {

constexpr const char* kClassDoc = "Simple hash-table term-match index \xe2\x80\x94 a minimal alternative to BM25.";

// Word characters (alphabetic, decimal, digit or numeric, and the low line) and
// lower-casing from the interpreter's Unicode database; Latin-1 from tables made once.
class WordChars {
public:
    WordChars() {
        for (uint32_t c = 0; c < 256; ++c) {
            word_[c] = classify(c);
            lower_[c] = unicode::to_lower(c);
        }
    }
    bool is_word(uint32_t c) const { return c < 256 ? word_[c] : classify(c); }
    uint32_t lower(uint32_t c) const { return c < 256 ? lower_[c] : unicode::to_lower(c); }

private:
    static bool classify(uint32_t c) {
        return unicode::is_alpha(c) || unicode::is_decimal(c) || unicode::is_digit(c) || unicode::is_numeric(c) ||
               c == ov::kLowLine;
    }
    std::array<bool, 256> word_{};
    std::array<uint32_t, 256> lower_{};
};

const WordChars& word_chars() {
    static const WordChars chars;
    return chars;
}

struct OverlapState {
    ov::TermIndex index;
    NUVARO_OBJECT_FIELDS(stopwords_lang, ids, id_to_pos)
    IndexLock lock;
    // Counts the changes. Interpreter code that a call runs (an id's __eq__, a
    // candidates object's conversion) may change the index through the same thread;
    // a call that read positions or sizes before such code compares it afterwards.
    uint64_t generation = 0;
};
using OverlapClass = NativeClass<OverlapState>;

OverlapState& state(nb::handle self) { return OverlapClass::state(self); }

void require_unchanged(const OverlapState& s, uint64_t generation) {
    if (s.generation != generation) raise(PyExc_RuntimeError, "the index was changed during the call");
}

// The texts of a batch, each checked to be a str, with the tuple that keeps every one
// of them alive while native code reads their storage.
struct HeldTexts {
    nb::tuple held;
    std::vector<ov::TextRef> refs;
};

HeldTexts hold_texts(nb::handle texts, const char* wrong_type) {
    HeldTexts out{snapshot_tuple(texts), {}};
    out.refs.reserve(out.held.size());
    for (nb::handle text : out.held) {
        if (!is_str(text)) raise_type_name(PyExc_TypeError, wrong_type, text);
        const TextStorage storage = text_storage(text);
        out.refs.push_back({storage.kind, storage.data, storage.length});
    }
    return out;
}

// ---------------------------------------------------------------- construction

constexpr auto kNewSig = signature("_HashMatchCore", {optional("stopwords_lang", "'english'", "str | None")});
nb::object overlap_new(nb::handle cls, const ArgsOf<kNewSig>& a) {
    nb::object language = a[ARG(stopwords_lang)];
    ov::StopWords stopwords;
    if (!language.is_none()) {
        nb::object words = global("load_stopwords")(language);
        for (nb::handle word : words) {
            nb::object encoded = word.attr("lower")().attr("encode")("utf-8");
            if (!nb::isinstance<nb::bytes>(encoded))
                raise(PyExc_TypeError, "expected bytes, {:.200} found", type_name_of(encoded));
            nb::bytes bytes = nb::borrow<nb::bytes>(encoded);
            stopwords.insert(bytes.c_str(), bytes.size());
        }
    }
    nb::list ids;
    nb::dict id_to_pos;
    nb::object self = OverlapClass::allocate(cls);
    OverlapState& s = state(self);
    s.ids = ids;
    s.id_to_pos = id_to_pos;
    s.stopwords_lang = language;
    s.index.stopwords = std::move(stopwords);
    s.index.has_stopwords = !s.index.stopwords.empty();
    return self;
}

// ---------------------------------------------------------------- build

// Tokenises `texts` without the interpreter lock, on a team when the batch is large and
// `parallel` is asked for. Changes nothing.
ov::TokenisedBatch tokenise(OverlapState& s, const HeldTexts& texts, bool parallel) {
    const int64_t n = static_cast<int64_t>(texts.refs.size());
    if (s.index.internal_rows() + n > ov::kMaxCount) raise(PyExc_ValueError, "an index holds at most 2147483647 documents");
    const int chunks = ov::chunk_count(n, parallel, omp_get_max_threads());
    ov::TokenisedBatch batch;
    InterruptPoll interrupt;
    interrupt.run_released([&](nuvaro::StopCheck* stop) {
        const bool tokenised = ov::tokenise_batch(texts.refs.data(), n, chunks, s.index.stopwords,
                                                  s.index.has_stopwords, word_chars(), batch, stop);
        if (stop && stop->stopped()) throw nuvaro::Stopped{};
        if (!tokenised) throw std::bad_alloc();
    });
    return batch;
}

// Replaces every document by `texts` (positions 0 onwards) and the vocabulary by theirs.
// Raises before any change: a failed allocation anywhere leaves the index as it was.
void build_from_texts(OverlapState& s, HeldTexts&& texts, bool parallel) {
    ov::TokenisedBatch batch = tokenise(s, texts, parallel);
    // The texts' references (24 bytes a text) are not needed past tokenising; freed
    // before the postings are made, they stay out of the build's peak.
    std::vector<ov::TextRef>().swap(texts.refs);
    texts.held = nb::tuple();
    run_interruptible_held([&](nuvaro::StopCheck* stop) {
        ov::TermMap fresh;
        fresh.rehash(s.index.vocab.bucket_count());  // a refit keeps the bucket array's size
        nuvaro::StopProbe probe(stop, 65536);
        const ov::TermRemap remap = ov::remap_terms(fresh, batch, probe);
        ov::merge_postings(s.index, {&batch, &remap}, true, &fresh, stop);
    });
    ++s.generation;
}

// The id map once the deleted rows are dropped: each id keeps its own row's document.
nb::dict positions_after_fold(const OverlapState& s) {
    return id_map_after_fold(s.id_to_pos, s.index.delta.removed, s.index.internal_rows());
}

// Folds pending edits into the main postings once they pass their share of the index,
// at the end of a change, after the change has set the id map. Never raises: when
// memory runs short the edits stay pending, which is as correct, and the next change
// tries again.
void fold_if_due(OverlapState& s) {
    if (!ov::fold_due(s.index, 0, fold_floor())) return;
    nb::object positions;
    if (!s.index.delta.removed.empty()) {
        // A fold drops deleted rows, so the id map's internal rows become positions. The
        // change is made: a failure here only leaves the edits pending, and a Ctrl-C that
        // an id's own hashing met is kept for the caller.
        ignoring_errors([&] { positions = positions_after_fold(s); });
        if (!positions.is_valid()) return;
    }
    try {
        ov::merge_postings(s.index, {nullptr, nullptr}, false, nullptr);
    } catch (const std::exception&) {
        return;
    }
    ++s.generation;
    if (positions.is_valid()) s.id_to_pos = positions;
}

// The caller holds the index exclusively.
nb::object fit_body(nb::handle self, nb::handle corpus, bool parallel) {
    const int64_t n = static_cast<int64_t>(nb::len(corpus));
    if (n == 0) raise(PyExc_ValueError, "corpus cannot be empty");
    OverlapState& s = state(self);
    HeldTexts texts = hold_texts(corpus, "corpus entries must be str, got ");
    // Ids survive a refit only when they still name one document each.
    const bool keep_ids = static_cast<int64_t>(nb::len(s.ids)) == n;
    nb::object ids = s.ids, id_to_pos = s.id_to_pos;
    if (!keep_ids) {
        ids = default_ids(n);
        id_to_pos = position_map(ids);
    }
    // Kept ids map to internal rows, which the build renumbers when rows were deleted.
    if (keep_ids && !s.index.delta.removed.empty()) id_to_pos = positions_after_fold(s);
    build_from_texts(s, std::move(texts), parallel);
    s.ids = ids;
    s.id_to_pos = id_to_pos;
    s.index.is_trained = true;
    return nb::none();
}

constexpr auto kFitSig = signature("fit", {required("corpus", "list[str]"), optional("parallel", "False", "bool")},
                                    returns("None"));
nb::object overlap_fit(nb::handle self, const ArgsOf<kFitSig>& a) {
    nb::object corpus = read_texts(a[ARG(corpus)], "corpus", TextsForm::list_own_entries);
    const bool parallel = a.flag(ARG(parallel));
    auto guard = state(self).lock.exclusive();
    return fit_body(self, corpus, parallel);
}

// ---------------------------------------------------------------- add, update, delete

constexpr auto kAddSig = signature("add",
                                    {required("ids", "list[str]"), required("texts", "list[str]"),
                                     optional("parallel", "False", "bool")},
                                    returns("None"));

nb::object overlap_add(nb::handle self, const ArgsOf<kAddSig>& a) {
    nb::object given_ids = a.exact(ARG(ids), &PyList_Type);
    nb::object texts = read_texts(a[ARG(texts)], "texts", TextsForm::list_own_entries);
    const bool parallel = a.flag(ARG(parallel));
    require_as_many_texts(nb::len(given_ids), nb::len(texts));
    OverlapState& s = state(self);
    auto guard = s.lock.exclusive();
    // A snapshot: the caller's list may be the index's own.
    nb::tuple ids = snapshot_tuple(given_ids);
    require_saveable_ids(ids);
    if (!s.index.is_trained) {
        nb::list new_ids(ids);
        nb::dict new_map = position_map(ids);
        nb::object previous_ids = s.ids, previous_map = s.id_to_pos;
        s.ids = new_ids;
        s.id_to_pos = new_map;
        try {
            nb::object override_ = find_override<kFitSig, overlap_fit>(self, OverlapClass::type);
            if (override_.is_valid()) {
                auto own = s.lock.own_call();
                override_(texts, "parallel"_a = parallel);
            } else {
                fit_body(self, texts, parallel);
            }
        } catch (...) {
            s.ids = previous_ids;
            s.id_to_pos = previous_map;
            throw;
        }
        return nb::none();
    }
    nb::list present;
    for (nb::handle id : ids)
        if (dict_lookup(s.id_to_pos, id).is_valid()) present.append(id);
    if (nb::len(present) > 0) raise_ids_already_in_index(present);
    HeldTexts held = hold_texts(texts, "corpus entries must be str, got ");
    ov::TokenisedBatch batch = tokenise(s, held, parallel);
    // A batch that would take the pending edits past their share is folded in with them;
    // the id map is then that of the fold, made before it, to which the new ids are added.
    const bool fold = ov::fold_due(s.index, batch.postings(), fold_floor());
    nb::object positions;
    if (fold && !s.index.delta.removed.empty()) positions = positions_after_fold(s);
    int64_t start = 0;
    run_interruptible_held([&](nuvaro::StopCheck* stop) {
        ov::VocabularyGrowth growth(s.index.vocab);
        try {
            nuvaro::StopProbe probe(stop, 65536);
            const ov::TermRemap remap = ov::remap_terms(s.index.vocab, batch, probe);
            if (fold) {
                start = s.index.n_docs;
                ov::merge_postings(s.index, {&batch, &remap}, false, nullptr, stop);
            } else {
                start = s.index.internal_rows();
                ov::append_pending(s.index, batch, remap);
            }
        } catch (...) {
            growth.undo();
            throw;
        }
    });
    ++s.generation;
    if (positions.is_valid()) s.id_to_pos = positions;
    nb::object id_list = s.ids;
    nb::object id_map = s.id_to_pos;
    for (size_t j = 0; j < ids.size(); ++j) {
        id_list.attr("append")(ids[j]);
        id_map[ids[j]] = nb::int_(start + static_cast<int64_t>(j));
    }
    return nb::none();
}

constexpr auto kUpdateSig = signature("update", {required("ids", "list[str]"), required("texts", "list[str]")},
                                       returns("None"));
nb::object overlap_update(nb::handle self, const ArgsOf<kUpdateSig>& a) {
    nb::object given_ids = a.exact(ARG(ids), &PyList_Type);
    nb::object given_texts = read_texts(a[ARG(texts)], "texts", TextsForm::list_own_entries);
    OverlapState& s = state(self);
    auto guard = s.lock.exclusive();
    if (!s.index.is_trained) raise(PyExc_RuntimeError, "Call add() before update().");
    require_as_many_texts(nb::len(given_ids), nb::len(given_texts));
    nb::tuple ids = snapshot_tuple(given_ids);
    nb::list missing;
    for (nb::handle id : ids)
        if (!dict_lookup(s.id_to_pos, id).is_valid()) missing.append(id);
    if (nb::len(missing) > 0) raise_ids_not_in_index(missing);
    HeldTexts texts = hold_texts(given_texts, "texts must be str, got ");
    const uint64_t generation = s.generation;
    ov::Replacements replacements;
    for (nb::handle id : ids) replacements.rows.push_back(to_index64(dict_lookup(s.id_to_pos, id)));
    require_unchanged(s, generation);
    for (const int64_t row : replacements.rows)
        if (row < 0 || row >= s.index.internal_rows() || s.index.row_state(row) == ov::kRemoved)
            raise_id_outside_documents();

    // New terms join the vocabulary as they are met; one marks array serves every text
    // of the call (a stamp per text), so the cost follows the texts, not the vocabulary.
    ov::VocabularyGrowth growth(s.index.vocab);
    try {
        ov::ScanBuffers scan;
        scan.marks.assign(s.index.vocab.size(), -1);
        for (size_t i = 0; i < texts.refs.size(); ++i) {
            ov::scan_text_terms(texts.refs[i], static_cast<int32_t>(i), s.index.vocab, scan, s.index.stopwords,
                                s.index.has_stopwords, word_chars());
            replacements.offsets.push_back(static_cast<int64_t>(scan.terms.size()));
        }
        replacements.terms = std::move(scan.terms);
        ov::replace_rows(s.index, replacements);
        ++s.generation;
    } catch (...) {
        growth.undo();
        throw;
    }
    fold_if_due(s);
    return nb::none();
}

void reset_index(OverlapState& s) {
    nb::list ids;
    nb::dict id_to_pos;
    ov::reset(s.index);
    ++s.generation;
    s.ids = ids;
    s.id_to_pos = id_to_pos;
}

// The rows of `doomed` (every one in the index) found through the id map, ascending,
// and the id list without them; an invalid object when the list and the map do not
// name one row each, so that only a walk of the list finds every row of a doomed id.
// Costs the ids given plus one copy of the list, not a lookup per row.
nb::object deleted_by_map(OverlapState& s, nb::handle doomed, std::vector<int64_t>& rows) {
    const int64_t n_docs = s.index.n_docs;
    if (!has_exact_type(s.ids, &PyList_Type)) return nb::object();
    nb::list names = nb::borrow<nb::list>(s.ids);
    if ( static_cast<int64_t>(nb::len(names)) != n_docs ||
        static_cast<int64_t>(nb::len(s.id_to_pos)) != n_docs)
        return nb::object();
    std::vector<std::pair<int64_t, int64_t>> found;  // (visible position, row)
    for (nb::handle id : snapshot_tuple(doomed)) {
        nb::object at = dict_lookup(s.id_to_pos, id);
        if (!at.is_valid()) return nb::object();
        const int64_t row = to_index64(at);
        if (row < 0 || row >= s.index.internal_rows() || s.index.row_state(row) == ov::kRemoved) return nb::object();
        const int64_t position = s.index.visible(row);
        if (position >= static_cast<int64_t>(nb::len(names))) return nb::object();
        nb::object named = names[static_cast<size_t>(position)];
        if (!named.is(id) && !named.equal(id)) return nb::object();
        found.push_back({position, row});
    }
    std::sort(found.begin(), found.end());
    std::vector<int64_t> positions;
    positions.reserve(found.size());
    for (const auto& hit : found) positions.push_back(hit.first);
    // One pass of pointer copies: the ids are shared with the old list, not rebuilt.
    nb::object kept = list_without(names, positions, n_docs);
    if (!kept.is_valid()) return nb::object();
    for (const auto& hit : found) rows.push_back(hit.second);
    return kept;
}

constexpr auto kDeleteSig = signature("delete", {required("ids", "list[str]")}, returns("None"));
nb::object overlap_delete(nb::handle self, const ArgsOf<kDeleteSig>& a) {
    nb::object given = a.exact(ARG(ids), &PyList_Type);
    OverlapState& s = state(self);
    // Held before the ids are hashed: a hash that changes this index is refused.
    auto guard = s.lock.exclusive();
    nb::set doomed = set_of(given);
    if (!s.index.is_trained) raise(PyExc_RuntimeError, "Call add() before delete().");
    nb::set missing;
    for (nb::handle id : snapshot_tuple(doomed))
        if (!dict_lookup(s.id_to_pos, id).is_valid()) missing.add(id);
    if (nb::len(missing) > 0) raise_ids_not_in_index(missing);
    // Deleting nothing keeps everything (also on an index that has no ids).
    if (nb::len(doomed) == 0) return nb::none();
    const uint64_t generation = s.generation;
    const int64_t n_docs = s.index.n_docs;
    std::vector<int64_t> rows;
    nb::object kept_ids = deleted_by_map(s, doomed, rows);
    nb::object kept_map;
    if (!kept_ids.is_valid()) {
        // The id list and map do not name one row each (repeated ids, or a list the
        // caller changed): every row whose id is doomed goes, found by a walk.
        rows.clear();
        nb::tuple names = snapshot_tuple(s.ids);
        nb::list kept_list;
        nb::dict map;
        for (int64_t p = 0; p < n_docs; ++p) {
            // Rows beyond the id list (only after the caller shortened it) have no id to match.
            const bool named = p < static_cast<int64_t>(names.size());
            const int64_t row = s.index.internal_row(p);
            if (named && doomed.contains(names[static_cast<size_t>(p)])) {
                rows.push_back(row);
                continue;
            }
            if (named) {
                kept_list.append(names[static_cast<size_t>(p)]);
                map[names[static_cast<size_t>(p)]] = nb::int_(row);
            }
        }
        kept_ids = kept_list;
        kept_map = map;
    }
    require_unchanged(s, generation);
    if (static_cast<int64_t>(rows.size()) == n_docs) {
        reset_index(s);
        return nb::none();
    }
    if (rows.empty()) {
        s.ids = kept_ids;
        if (kept_map.is_valid()) s.id_to_pos = kept_map;
        return nb::none();
    }
    ov::remove_rows(s.index, rows);
    ++s.generation;
    s.ids = kept_ids;
    if (kept_map.is_valid()) {
        s.id_to_pos = kept_map;
    } else {
        for (nb::handle id : snapshot_tuple(doomed)) s.id_to_pos.attr("pop")(id);
    }
    fold_if_due(s);
    return nb::none();
}

// ---------------------------------------------------------------- search

nb::list query_list(nb::handle queries) {
    if (is_str(queries)) {
        nb::list one;
        one.append(queries);
        return one;
    }
    return nb::list(queries);
}

// Each query's text storage (None: no terms); `items` must stay alive while it is read.
std::vector<ov::TextRef> query_texts(const nb::list& items) {
    std::vector<ov::TextRef> texts;
    texts.reserve(items.size());
    for (nb::handle query : items) {
        if (query.is_none()) {
            texts.push_back({0, nullptr, 0});
            continue;
        }
        if (!is_str(query)) raise_type_name(PyExc_TypeError, "queries must be str, got ", query);
        const TextStorage storage = text_storage(query);
        texts.push_back({storage.kind, storage.data, storage.length});
    }
    return texts;
}

// The raw top-k of every query: positions (int64, -1 padded) and counts of distinct
// query terms (float64, 0.0 padded), k columns.
nb::object search_raw_body(nb::handle self, nb::handle queries, int32_t k, bool parallel, nb::handle candidates) {
    OverlapState& s = state(self);
    auto guard = s.lock.shared();
    if (!s.index.is_trained) raise(PyExc_RuntimeError, "Call add() or fit() before search().");
    require_k_not_negative(k);
    // Read whatever the queries hold: a refused form is refused by every search. The
    // conversion can run the caller's code, hence the check of the generation below.
    nb::object flat;
    if (!candidates.is_none())
        flat = numpy("ascontiguousarray")(read_candidates(candidates, CandidateShape::flattened),
                                          "dtype"_a = numpy("int64"));
    nb::list items = query_list(queries);
    const int64_t n = static_cast<int64_t>(items.size());
    const auto ids = ResultArray<int64_t>::full({n, k}, -1);
    const auto scores = ResultArray<double>::zeros({n, k});
    nb::object result = nb::make_tuple(ids.array(), scores.array());
    const uint64_t generation = s.generation;
    const int64_t n_docs = s.index.n_docs;
    if (n == 0 || k <= 0 || n_docs == 0) return result;

    // `items` is this call's own list: it keeps every query alive while its storage is read.
    const std::vector<ov::TextRef> texts = query_texts(items);
    ov::QueryTerms query_terms;
    {
        GilRelease release;
        ov::TermTable scratch_terms;
        ov::ScanBuffers scratch;
        query_terms.offsets.reserve(static_cast<size_t>(n) + 1);
        for (const ov::TextRef& text : texts) {
            if (text.data) ov::resolve_query(text, s.index, scratch_terms, scratch, query_terms.terms, word_chars());
            query_terms.offsets.push_back(static_cast<int64_t>(query_terms.terms.size()));
        }
    }
    if (query_terms.terms.empty()) return result;

    // Zeroed as a fresh mapping's zero pages (a reused one is cleared): a small set on a
    // large index pays for the pages it marks and the ones the scoring reads, not for one
    // write per document.
    nuvaro::PositionMask mask;
    if (flat.is_valid()) {
        ArrayView<int64_t, 1> positions = ArrayView<int64_t, 1>::acquire(flat);
        bool any = false;
        {
            std::optional<GilRelease> unlocked;
            if (positions.shape(0) >= nuvaro::kCandidatePassReleaseAt) unlocked.emplace();
            // With edits pending, a position's row may live in the delta: the mask is
            // over the slots the search counts in.
            mask = s.index.delta.pending() ? ov::slot_mask(s.index, positions.data(), positions.shape(0), &any)
                                           : nuvaro::position_mask(positions.data(), positions.shape(0), n_docs, &any);
        }
        if (!mask) throw memory_error("search_raw: failed to allocate the candidate mask");
        if (!any) return result;
        require_unchanged(s, generation);
    }
    const ov::PostingsView postings = ov::postings_of(s.index);
    const nuvaro::ScratchNeeds needs = ov::search_needs(query_terms, postings);
    if (needs.reach == 0) return result;
    const int team = nuvaro::search_team(parallel, n);
    nuvaro::CountBuffers buffers;
    if (!buffers.allocate(team, postings.slot_space(), needs, k))
        throw memory_error("search_raw: failed to allocate per-thread scoring buffers");
    int64_t* out_ids = ids.data();
    double* out_scores = scores.data();
    const uint8_t* mask_data = mask.get();
    InterruptPoll interrupt;
    interrupt.run_released([&](nuvaro::StopCheck* stop) {
        ov::search_queries(query_terms, postings, k, mask_data, team, buffers, out_ids, out_scores, stop);
        if (stop && stop->stopped()) throw nuvaro::Stopped{};
    });
    return result;
}

constexpr auto kSearchRawSig = signature(
    "search_raw",
    {required("queries", "str | Sequence[str]"), required("k", "int"), optional("parallel", "True", "bool"),
     optional("candidates", "None", "npt.ArrayLike | None")},
    returns("tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]"));
nb::object overlap_search_raw(nb::handle self, const ArgsOf<kSearchRawSig>& a) {
    const int32_t k = a.int32(ARG(k));
    return search_raw_body(self, a[ARG(queries)], k, a.flag(ARG(parallel)), a[ARG(candidates)]);
}

// How many documents each query's distinct terms reach (int64, one per query): the
// documents search_raw scores above zero. A hybrid over this index deepens a query whose
// words match many documents. With edits pending, a document replaced or removed may
// still be counted: a count never falls short, it may only run over.
struct OverlapPostingsSource {
    const ov::PostingsView& view;

    template <class Visit>
    void for_each(int64_t term, Visit&& visit) const {
        if (term < 0 || term > INT32_MAX) return;
        if (term < view.n_terms)
            for (int64_t i = view.indptr[term]; i < view.indptr[term + 1]; ++i) visit(static_cast<int64_t>(view.indices[i]));
        if (const std::vector<int32_t>* slots = view.delta_slots(static_cast<int32_t>(term)))
            for (int32_t slot : *slots) visit(view.main_rows + slot);
    }
};

nb::object match_counts_body(nb::handle self, nb::handle queries) {
    OverlapState& s = state(self);
    auto guard = s.lock.shared();
    nb::list items = query_list(queries);
    const int64_t n = static_cast<int64_t>(items.size());
    const auto counts = ResultArray<int64_t>::zeros({n});
    if (n == 0 || !s.index.is_trained || s.index.n_docs == 0) return counts.array();
    const std::vector<ov::TextRef> texts = query_texts(items);
    ov::QueryTerms query_terms;
    std::vector<int64_t> terms;
    int64_t* out = counts.data();
    InterruptPoll interrupt;
    interrupt.run_released([&](nuvaro::StopCheck* stop) {
        ov::TermTable scratch_terms;
        ov::ScanBuffers scratch;
        query_terms.offsets.reserve(static_cast<size_t>(n) + 1);
        for (const ov::TextRef& text : texts) {
            if (text.data) ov::resolve_query(text, s.index, scratch_terms, scratch, query_terms.terms, word_chars());
            query_terms.offsets.push_back(static_cast<int64_t>(query_terms.terms.size()));
        }
        terms.assign(query_terms.terms.begin(), query_terms.terms.end());
        const ov::PostingsView view = ov::postings_of(s.index);
        nuvaro::count_matched_documents(OverlapPostingsSource{view}, terms.data(), query_terms.offsets.data(), n,
                                        view.slot_space(), out, stop);
    });
    return counts.array();
}

constexpr auto kMatchCountsSig =
    signature("_match_counts", {required("queries", "str | Sequence[str]")}, returns("npt.NDArray[np.int64]"));
nb::object overlap_match_counts(nb::handle self, const ArgsOf<kMatchCountsSig>& a) {
    return match_counts_body(self, a[ARG(queries)]);
}

// `search_raw` as the object has it: a subclass's override runs with every argument by
// position, and what it returns is checked before anything reads it.
std::pair<nb::object, nb::object> call_search_raw(nb::handle self, nb::handle queries, int32_t k, bool parallel,
                                                  nb::handle candidates) {
    nb::object override_ = find_override<kSearchRawSig, overlap_search_raw>(self, OverlapClass::type);
    if (override_.is_valid())
        return returned_pair(override_(queries, k, py_bool(parallel), candidates), "search_raw");
    return unpack_pair(search_raw_body(self, queries, k, parallel, candidates));
}

// The columns `search` asks `search_raw` for: the hits of a query are at most the
// documents searched, so the built-in search needs no more than that many; an override
// is asked for k as given.
int32_t search_columns(nb::handle self, int32_t k) {
    if (find_override<kSearchRawSig, overlap_search_raw>(self, OverlapClass::type).is_valid()) return k;
    const OverlapState& s = state(self);
    return hit_columns(k, std::max<int64_t>(s.index.n_docs, static_cast<int64_t>(nb::len(s.ids))));
}

constexpr auto kSearchSig =
    signature("search",
              {required("query", "str | Sequence[str]"), required("k", "int"), optional("parallel", "True", "bool"),
               optional("batch_size", "None", "int | None"), optional("candidates", "None", "npt.ArrayLike | None")},
              returns("list[SearchResult] | list[list[SearchResult]]"), kTextQueryOverloads);
nb::object overlap_search(nb::handle self, const ArgsOf<kSearchSig>& a) {
    int32_t k = a.int32(ARG(k));
    const bool parallel = a.flag(ARG(parallel));
    nb::object query = a[ARG(query)];
    const bool single = is_str(query);
    nb::list items = query_list(query);
    const int64_t n = static_cast<int64_t>(items.size());
    OverlapState& s = state(self);
    auto guard = s.lock.shared();
    if (!s.index.is_trained) return empty_hits(single, n);
    k = search_columns(self, k);
    nb::object threads = global("resolve_num_threads")(py_bool(parallel), n);
    const int64_t width = chunk_width(n, static_cast<int64_t>(k) * 32, a[ARG(batch_size)], threads);
    nb::object candidates = a[ARG(candidates)];  // read by search_raw, once a query term is known
    nb::object ids, scores;
    if (width >= n) {
        std::tie(ids, scores) = call_search_raw(self, items, k, parallel, candidates);
    } else {
        ids = ResultArray<int64_t>::full({n, k}, -1).array();
        scores = ResultArray<double>::zeros({n, k}).array();
        for_each_chunk(n, width, [&](int64_t start, int64_t stop) {
            auto [part_ids, part_scores] = call_search_raw(self, slice_rows(items, start, stop), k, parallel, candidates);
            put_rows(ids, start, stop, part_ids, "search_raw positions");
            put_rows(scores, start, stop, part_scores, "search_raw scores");
        });
    }
    return build_hits(s.ids, ids, scores, n, single);
}

// ---------------------------------------------------------------- save and load

template <typename Vector>
nb::object array_copy(const Vector& values) {
    using T = typename Vector::value_type;
    const auto array = ResultArray<T>::empty({static_cast<int64_t>(values.size())});
    if (!values.empty()) std::memcpy(array.data(), values.data(), values.size() * sizeof(T));
    return array.array();
}

constexpr auto kSaveSig = signature("save", {required("directory", "str"), optional("base_dir", "None", "str | None")},
                                     returns("None"));
nb::object overlap_save(nb::handle self, const ArgsOf<kSaveSig>& a) {
    nb::object given = a.exact(ARG(directory), &PyUnicode_Type);
    nb::object target = global("resolve_directory")(given, a[ARG(base_dir)]);
    OverlapState& s = state(self);
    auto guard = s.lock.shared();
    if (!s.index.is_trained)
        raise(PyExc_RuntimeError, "Cannot save an unfitted index \xe2\x80\x94 call add() or fit() first.");
    // Every file's content is made before the directory changes.
    nb::object indptr, indices;
    if (!s.index.delta.pending() && s.index.main_terms() == s.index.n_terms()) {
        indptr = array_copy(s.index.term_indptr);
        indices = array_copy(s.index.term_indices);
    } else {
        // Pending edits are folded into the files, not into the index: a save only
        // reads, beside searches, and the files are what a folded index writes.
        const auto offsets = ResultArray<int64_t>::empty({s.index.n_terms() + 1});
        ov::merged_indptr(s.index, offsets.data());
        const auto merged = ResultArray<int32_t>::empty({offsets.data()[s.index.n_terms()]});
        ov::merged_indices(s.index, offsets.data(), merged.data());
        indptr = offsets.array();
        indices = merged.array();
    }
    nb::dict vocab;
    for (const auto& entry : s.index.vocab) vocab[nb::str(entry.first.data(), entry.first.size())] = nb::int_(entry.second);
    nb::str vocab_text = json_text(vocab);
    nb::dict config;
    config["index_type"] = "lookup";
    config["n_docs"] = nb::int_(s.index.n_docs);
    config["n_terms"] = nb::int_(s.index.n_terms());
    config["stopwords"] = s.stopwords_lang;
    // The ids written are a snapshot, checked as the load will check them.
    nb::tuple ids = snapshot_tuple(s.ids);
    require_ids_name_documents(given, ids.size(), s.index.n_docs, "ids.json", "config.json");
    nb::dict id_file;
    id_file["ids"] = ids;
    nb::str ids_text = json_text(id_file);

    DirectorySave save(target);
    const nb::object& directory = save.path();
    save_array(nb::str(path_join(directory, "indptr.npy")), indptr);
    save_array(nb::str(path_join(directory, "indices.npy")), indices);
    path_join(directory, "vocab.json").attr("write_text")(vocab_text, "encoding"_a = "utf-8");
    write_config(path_join(directory, "config.json"), config);
    path_join(directory, "ids.json").attr("write_text")(ids_text, "encoding"_a = "utf-8");
    save.commit({"indptr.npy", "indices.npy", "vocab.json", "config.json", "ids.json"});
    return nb::none();
}

// A one-dimensional array of a saved file, as int64.
nb::object saved_vector(nb::handle directory, const char* name, nb::handle shown) {
    nb::object array = load_array(path_join(directory, name), shown);
    if (ndim_of(array) != 1) {
        std::string detail = std::string(name) + " must hold a one-dimensional array";
        raise_corrupted(shown, detail.c_str());
    }
    return numpy("ascontiguousarray")(array.attr("astype")(numpy("int64"), "copy"_a = false));
}

constexpr auto kLoadSig = signature("load", {required("directory", "str"), optional("base_dir", "None", "str | None")},
                                     returns("Self"));
constexpr char kIndexType[] = "lookup";  // what config.json says, as the keyword index's does
nb::object overlap_load(nb::handle cls, const ArgsOf<kLoadSig>& a) {
    nb::object shown = a.exact(ARG(directory), &PyUnicode_Type);
    nb::object directory = global("resolve_directory")(shown, a[ARG(base_dir)]);
    nb::object config = global("read_config")(path_join(directory, "config.json"));
    nb::object loaded = nb::handle(cls)(config.attr("get")("stopwords", "english"));
    require_native_result(loaded, OverlapClass::type);

    // Everything is read and checked before the new index is filled.
    nb::object saved_vocab = global("json").attr("loads")(read_text(path_join(directory, "vocab.json"), shown));
    nb::object pairs = saved_vocab.attr("items")();
    const int64_t n_terms = static_cast<int64_t>(nb::len(saved_vocab));
    ov::TermMap vocab;
    vocab.reserve(static_cast<size_t>(n_terms));
    std::vector<bool> seen(static_cast<size_t>(n_terms), false);
    for (nb::handle pair : pairs) {
        nb::object term = pair[0];
        const int64_t id = to_index64(pair[1]);
        if (id < INT32_MIN || id > INT32_MAX) raise(PyExc_OverflowError, "value too large to convert to int");
        if (id < 0 || id >= n_terms || seen[static_cast<size_t>(id)])
            raise_corrupted(shown, "vocab.json must give its terms the ids 0 to n_terms - 1, each once");
        seen[static_cast<size_t>(id)] = true;
        if (!is_str(term)) raise_corrupted(shown, "vocab.json must map terms to ids");
        vocab[utf8_text(term)] = static_cast<int32_t>(id);
    }
    nb::object indptr_array = saved_vector(directory, "indptr.npy", shown);
    nb::object indices_array = saved_vector(directory, "indices.npy", shown);
    const int64_t n_docs = to_index64(nb::int_(nb::object(config["n_docs"])));
    if (n_docs < 0 || n_docs > ov::kMaxCount) raise_corrupted(shown, "n_docs must lie in [0, 2147483647]");
    ArrayView<int64_t, 1> indptr = ArrayView<int64_t, 1>::acquire(indptr_array);
    ArrayView<int64_t, 1> indices = ArrayView<int64_t, 1>::acquire(indices_array);
    if (indptr.shape(0) != n_terms + 1)
        raise_corrupted(shown, "indptr.npy must hold one offset more than vocab.json has terms");
    const char* problem =
        ov::term_postings_problem(indptr.data(), indptr.shape(0), indices.data(), indices.shape(0), n_docs);
    if (problem) raise_corrupted(shown, problem);
    nb::list ids;
    if (path_exists(path_join(directory, "ids.json")) || path_exists(path_join(directory, "ids.pkl")))
        ids = read_ids(directory, shown, "ids", n_docs);
    require_ids_name_documents(shown, nb::len(ids), n_docs, "ids.json", "config.json");
    nb::dict id_to_pos = position_map(ids);

    OverlapState& s = state(loaded);
    auto guard = s.lock.exclusive();
    ov::TermIndex& index = s.index;
    index.vocab.swap(vocab);
    index.term_indptr.assign(indptr.data(), indptr.data() + indptr.shape(0));
    index.term_indices.assign(indices.data(), indices.data() + indices.shape(0));
    index.n_docs = n_docs;
    ov::rebuild_document_offsets(index);
    index.is_trained = true;
    s.ids = ids;
    s.id_to_pos = id_to_pos;
    return loaded;
}

// ---------------------------------------------------------------- properties

nb::object overlap_size(nb::handle self) { return nb::int_(nb::len(state(self).ids)); }
nb::object overlap_is_trained(nb::handle self) { return py_bool(state(self).index.is_trained); }
nb::object overlap_index_type(nb::handle) { return nb::str("lookup"); }
nb::object overlap_ids(nb::handle self) { return state(self).ids; }
nb::object overlap_changes(nb::handle self) { return change_count(state(self).lock); }
nb::object overlap_stopwords_lang(nb::handle self) { return state(self).stopwords_lang; }
nb::object overlap_vocab_size(nb::handle self) { return nb::int_(state(self).index.n_terms()); }
nb::object overlap_nnz(nb::handle self) { return nb::int_(state(self).index.nnz()); }

nb::object overlap_memory_bytes(nb::handle self) {
    const ov::MemoryBytes bytes = ov::memory_bytes(state(self).index);
    nb::dict out;
    out["vocab_nodes"] = nb::int_(bytes.vocab_nodes);
    out["vocab_buckets"] = nb::int_(bytes.vocab_buckets);
    out["vocab_key_heap"] = nb::int_(bytes.vocab_key_heap);
    out["term_indptr"] = nb::int_(bytes.term_indptr);
    out["term_indices"] = nb::int_(bytes.term_indices);
    out["doc_indptr"] = nb::int_(bytes.doc_indptr);
    out["doc_indices"] = nb::int_(bytes.doc_indices);
    return out;
}

}  // namespace

NB_MODULE(_term_overlap, m) {
    bind_module(m);
    m.doc() = "Term-overlap index: documents scored by the distinct query terms they contain.";
    bind_toolkit_names(m);
    import_names(m, "nuvaro_engine._persistence", {"read_config", "resolve_directory"});
    import_names(m, "nuvaro_engine._stopwords", {"load_stopwords"});
    import_names(m, "nuvaro_engine.kernels._batching", {"resolve_num_threads"});
    bind_fold_floor(m);
    word_chars();

    OverlapClass::create<kNewSig, overlap_new>(
        m, "nuvaro_engine.indexes._term_overlap._HashMatchCore",
        {
            method<kFitSig, overlap_fit>("Indexes the texts as documents 0, 1, ..."),
            method<kAddSig, overlap_add>("Appends documents under the given ids."),
            method<kUpdateSig, overlap_update>("Replaces the texts of documents already indexed."),
            method<kDeleteSig, overlap_delete>("Removes documents by id; later documents move up."),
            method<kSearchSig, overlap_search>("The best k documents of a query string, or of each query of a list."),
            method<kMatchCountsSig, overlap_match_counts>(
                "How many documents each query's terms reach (int64, one per query): those search_raw scores above zero."),
            method<kSearchRawSig, overlap_search_raw>("Positions and distinct-term counts of every query, as arrays of k columns, -1 / 0.0 padded (k sizes them)."),
            method<kSaveSig, overlap_save>("Writes the vocabulary, postings and ids to a directory."),
            class_method<kLoadSig, load_checking_type<kLoadSig, overlap_load, kIndexType>>("Opens a term-overlap index saved with save()."),
        },
        {property<overlap_size>("size", returns("int"), "Number of indexed documents."),
         property<overlap_is_trained>("is_trained", returns("bool"), "Whether the index holds documents."),
         property<overlap_index_type>("index_type", returns("str"), "The index type saved in config.json."),
         property<overlap_ids>("ids", returns("list[str]"), "Document ids in position order."),
         property<overlap_changes>("_changes", returns("int"), kChangesDoc),
         property<overlap_stopwords_lang>("stopwords_lang", returns("str | None"), "The stopword language."),
         property<overlap_vocab_size>("vocab_size", returns("int"), "Number of distinct terms."),
         property<overlap_nnz>("nnz", returns("int"), "Number of (term, document) postings held by the index."),
         property<overlap_memory_bytes>("memory_bytes", returns("int"), "Bytes held by the vocabulary and postings.")},
        kClassDoc);
}
