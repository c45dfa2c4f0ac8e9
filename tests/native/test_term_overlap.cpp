// Tests of nuvaro/term_overlap.hpp: the build (merge, both CSR forms) serial against
// parallel, document replacement and removal, the load check, the search against
// brute force, and an append or search that a stop check ends early.
#include "nuvaro/term_overlap.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "check.hpp"
#include "term_overlap_reference.hpp"

using namespace term_overlap_test;

// Builds two texts and checks that term ids follow first appearance (apple 0, pear 1, plum 2) and
// that nnz counts distinct (term, document) pairs: text 0 repeats "apple" but adds only one, so
// apple 0, pear 0, pear 1 and plum 1 give 4.
static void test_build() {
    TermIndex index = build({"apple pear apple", "pear plum"}, 1);
    CHECK(index.n_terms() == 3 && index.nnz() == 4 && index.n_docs == 2);
    CHECK((postings(index, "apple") == std::vector<int32_t>{0}));
    CHECK((postings(index, "pear") == std::vector<int32_t>{0, 1}));
    CHECK((postings(index, "plum") == std::vector<int32_t>{1}));
    CHECK(index.vocab.at("apple") == 0 && index.vocab.at("pear") == 1 && index.vocab.at("plum") == 2);

    // Appending keeps the old ids and rows; a text without terms still takes a position.
    for (bool merge : {false, true}) {
        // A copy, so both the pending and the merged append start from the same two-document
        // index.
        TermIndex grown = index;
        // The texts take positions 2, 3 and 4, the empty one included; only "fig" is new and gets
        // id 3; plum 2, fig 2 and pear 4 raise nnz from 4 to 7.
        append(grown, {"plum fig", "", "pear"}, merge);
        CHECK(grown.n_docs == 5 && grown.vocab.at("pear") == 1 && grown.vocab.at("fig") == 3 && grown.nnz() == 7);
        CHECK((postings(grown, "pear") == std::vector<int32_t>{0, 1, 4}));
        // Without merge the appended rows wait in the delta; with merge they are folded in and
        // nothing is left pending.
        CHECK(grown.delta.pending() == !merge);
        // An empty batch at the end leaves everything as it was.
        const auto before = postings_by_term(grown);
        append(grown, {}, merge);
        CHECK(postings_by_term(grown) == before && grown.n_docs == 5);
    }

    // A load rebuilds the rows' offsets from the term postings.
    TermIndex loaded = index;
    // Clearing the document offsets and rebuilding them from the term postings must give back
    // exactly the offsets the build made.
    loaded.doc_indptr.clear();
    rebuild_document_offsets(loaded);
    CHECK(loaded.doc_indptr == index.doc_indptr);
    check_invariants(loaded);
}

// Packs (row, terms) pairs into Replacements: terms holds the ids looked up in vocab, so each term
// must already be in the index, and offsets holds only the end of each row's slice in terms, with
// no leading zero.
static Replacements replacements_of(const TermIndex& index,
                                    const std::vector<std::pair<int64_t, Strings>>& rows) {
    Replacements out;
    for (const auto& [row, terms] : rows) {
        out.rows.push_back(row);
        for (const std::string& term : terms) out.terms.push_back(index.vocab.at(term));
        out.offsets.push_back(static_cast<int64_t>(out.terms.size()));
    }
    return out;
}

// Pending replacements, deletes and appends read as the documents they leave, and merge
// into the same postings.
static void test_changes() {
    // Terms get ids a 0, b 1, c 2, d 3, e 4.
    TermIndex index = build({"a b", "b c", "c d", "d e"}, 1);
    // Row 1 is replaced twice: the later list wins.
    replace_rows(index, replacements_of(index, {{1, {"a"}}, {3, {}}, {1, {"e", "a"}}}));
    // After the replacements the rows read {a b}, {e a}, {c d}, {}: 2 + 2 + 2 + 0 = 6 postings.
    CHECK(index.n_docs == 4 && index.nnz() == 6);
    CHECK(postings_by_term(index) == expected_postings(index, {{"a", "b"}, {"e", "a"}, {"c", "d"}, {}}));

    // Delete rows 0 and 2 (visible 0 and 2), append two, replace an appended one.
    remove_rows(index, {0, 2});
    // The surviving internal rows 1 and 3 become visible rows 0 and 1; visible and internal_row
    // map between the two numberings.
    CHECK(index.n_docs == 2 && index.visible(1) == 0 && index.visible(3) == 1);
    CHECK(index.internal_row(0) == 1 && index.internal_row(1) == 3);
    // The appended rows take internal rows 4 and 5 after the deleted ones; "f" is the sixth term,
    // so its id is 5.
    append(index, {"b f", "c"}, false);
    CHECK(index.internal_row(2) == 4 && index.internal_row(3) == 5 && index.vocab.at("f") == 5);
    // The rows given here are internal rows: 4 is the first appended text, and the removal of 3
    // drops the emptied original row, which is why the expected documents are {e a}, {a c}, {c}
    // with 2 + 2 + 1 = 5 postings.
    replace_rows(index, replacements_of(index, {{4, {"a", "c"}}}));
    remove_rows(index, {3});
    const std::vector<Strings> docs = {{"e", "a"}, {"a", "c"}, {"c"}};
    CHECK(index.n_docs == 3 && index.nnz() == 5);
    const auto pending = postings_by_term(index);
    CHECK(pending == expected_postings(index, docs));
    // A merge with no batch only folds the pending edits in; the postings must read the same, and
    // n_terms stays 6 although b, d and f now have no postings.
    merge_postings(index, {nullptr, nullptr}, false, nullptr);
    check_invariants(index);
    CHECK(postings_by_term(index) == pending && index.nnz() == 5 && index.n_terms() == 6);

    // Reset keeps the reserved capacity.
    const MemoryBytes before = memory_bytes(index);
    reset(index);
    const MemoryBytes after = memory_bytes(index);
    CHECK(after.vocab_nodes == 0 && after.vocab_buckets == before.vocab_buckets);
    CHECK(after.term_indices == before.term_indices && after.doc_indptr == before.doc_indptr);

    // A default index reports 8 vocabulary buckets and zero for every other array.
    const MemoryBytes fresh = memory_bytes(TermIndex{});
    CHECK(fresh.vocab_buckets == 8 && fresh.vocab_nodes == 0 && fresh.term_indptr == 0 && fresh.doc_indptr == 0 &&
          fresh.doc_indices == 0);
    // The 20-character key accounts for 21 heap bytes; "short" adds none.
    TermIndex long_key = build({"abcdefghijklmnopqrst short"}, 1);
    CHECK(memory_bytes(long_key).vocab_key_heap == 21);

    // The fold policy counts postings: a small index is not due until its pending edits
    // pass the floor, and a batch about to join them counts with them.
    TermIndex small = build({"a", "b"}, 1);
    // With an extra count the policy adds it to the pending edits before comparing against the
    // floor, so kFoldFloor + 1 makes even a two-document index due.
    CHECK(!fold_due(small) && fold_due(small, nuvaro::kFoldFloor + 1) && fold_due(small, 3, 2));
}

static void test_load_check() {
    // Each case is a term-major CSR: indptr gives each term's slice of indices, indices holds
    // document positions that must rise strictly within a term and stay below n_docs.
    struct Case {
        std::vector<int64_t> indptr, indices;
        int64_t n_docs;
        bool ok;
    };
    const std::vector<Case> cases = {
        {{0, 2, 3}, {0, 1, 1}, 2, true},
        {{0, 0, 0}, {}, 0, true},
        {{1, 2, 3}, {0, 1, 1}, 2, false},   // does not start at 0
        {{0, 2, 2}, {0, 1, 1}, 2, false},   // does not end at len(indices)
        {{0, 3, 2, 3}, {0, 1, 1}, 2, false},  // decreases
        {{0, 2, 3}, {0, 2, 1}, 2, false},   // position out of range
        {{0, 2, 3}, {0, -1, 1}, 2, false},  // negative position
        {{0, 2, 3}, {1, 1, 1}, 2, false},   // repeated position
        {{0, 2, 3}, {1, 0, 1}, 2, false},   // descending
        {{}, {}, 0, false},
    };
    for (const Case& c : cases) {
        // A null result means accepted; otherwise the returned text names the problem and is
        // printed if the verdict is wrong.
        const char* problem = term_postings_problem(c.indptr.data(), static_cast<int64_t>(c.indptr.size()), c.indices.data(),
                                                    static_cast<int64_t>(c.indices.size()), c.n_docs);
        CHECK_MSG((problem == nullptr) == c.ok, "%s", problem ? problem : "accepted");
    }
}

// Brute force: every document's count of distinct query terms, best k by count, then position.
static std::vector<std::pair<int64_t, double>> brute_force(const std::vector<std::set<int32_t>>& docs,
                                                           const std::vector<int32_t>& query, int32_t k,
                                                           const std::vector<uint8_t>* mask) {
    std::vector<std::pair<int64_t, double>> hits;
    for (size_t d = 0; d < docs.size(); ++d) {
        if (mask && !(*mask)[d]) continue;
        int count = 0;
        // Adds one per query term the document holds, so a query term that is listed twice would
        // count twice.
        for (int32_t t : query) count += docs[d].count(t) > 0;
        if (count > 0) hits.push_back({static_cast<int64_t>(d), count});
    }
    // The stable sort keeps documents with equal counts in ascending position, the tie order the
    // search must reproduce.
    std::stable_sort(hits.begin(), hits.end(), [](auto& a, auto& b) { return a.second > b.second; });
    // Only the best k are kept; with fewer hits, check_search expects the remaining slots to hold
    // id -1 and score 0.
    if (static_cast<int32_t>(hits.size()) > k) hits.resize(k);
    return hits;
}

static std::string random_text(std::mt19937& rng) {
    std::string text;
    // Zero to seven words drawn from t0 to t39, each followed by a space, so a text may be empty.
    for (int w = 0, words = static_cast<int>(rng() % 8); w < words; ++w) text += "t" + std::to_string(rng() % 40) + " ";
    return text;
}

static std::set<int32_t> term_ids(const TermIndex& index, const std::string& text) {
    std::set<int32_t> out;
    std::string word;
    // The appended space flushes the last word, and runs of spaces give no empty words; vocab.at
    // throws for any word not in the index.
    for (char c : text + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            out.insert(index.vocab.at(word));
            word.clear();
        }
    }
    return out;
}

// Every query of `index` against brute force over `docs`, with and without a mask, for
// several k and teams.
static void check_search(const TermIndex& index, const std::vector<std::set<int32_t>>& docs, std::mt19937& rng) {
    QueryTerms queries;
    TermTable scratch_terms;
    ScanBuffers scratch;
    for (int q = 0; q < 60; ++q) {
        // Query 0 holds only words absent from the vocabulary, so after resolving it has no terms,
        // which the check on offsets[1] confirms.
        std::string text = q == 0 ? "unknown words only" : "";
        // Word numbers run to 44, past the t0 to t39 range the documents use, so some query words
        // resolve to nothing.
        for (int w = 0, words = q == 0 ? 0 : static_cast<int>(rng() % 5); w < words; ++w) text += "T" + std::to_string(rng() % 45) + " ";
        text += q % 7 == 3 ? " t3 t3" : "";
        Text t(ascii(text));
        resolve_query(t.ref(), index, scratch_terms, scratch, queries.terms, TestChars{});
        // offsets already starts with 0, so each push closes the query just resolved.
        queries.offsets.push_back(static_cast<int64_t>(queries.terms.size()));
    }
    CHECK(queries.offsets[1] == 0);  // unknown terms are dropped
    std::vector<uint8_t> mask(static_cast<size_t>(index.n_docs));
    std::vector<int64_t> allowed;
    for (size_t d = 0; d < mask.size(); ++d)
        if ((mask[d] = rng() % 2)) allowed.push_back(static_cast<int64_t>(d));
    allowed.push_back(-1);
    allowed.push_back(index.n_docs);  // out of range: ignored
    bool any = false;
    const nuvaro::PositionMask slots = slot_mask(index, allowed.data(), static_cast<int64_t>(allowed.size()), &any);
    CHECK(any);
    const PostingsView view = postings_of(index);
    const std::vector<uint8_t>* no_mask = nullptr;
    const std::vector<uint8_t>* some_mask = &mask;
    for (const std::vector<uint8_t>* use_mask : {no_mask, some_mask}) {
        // k of 4000 exceeds the 3000 to 3300 documents, so every query leaves unfilled slots;
        // teams 1 and 4 must give the same lists.
        for (int32_t k : {1, 5, 4000}) {
            for (int team : {1, 4}) {
                nuvaro::CountBuffers buffers;
                CHECK(buffers.allocate(team, view.slot_space(), search_needs(queries, view), k));
                // Results are row-major: query q owns slots q * k through q * k + k - 1.
                std::vector<int64_t> ids(queries.n_queries() * k);
                std::vector<double> scores(ids.size());
                CHECK(search_queries(queries, view, k, use_mask ? slots.get() : nullptr, team, buffers, ids.data(), scores.data()));
                for (int64_t q = 0; q < queries.n_queries(); ++q) {
                    const std::vector<int32_t> query(queries.terms.begin() + queries.offsets[q], queries.terms.begin() + queries.offsets[q + 1]);
                    const auto expected = brute_force(docs, query, k, use_mask);
                    bool same = true;
                    for (int32_t j = 0; j < k; ++j) {
                        const bool hit = j < static_cast<int32_t>(expected.size());
                        // A slot past the brute-force hits must hold id -1 and score 0.0, so a
                        // search that fills extra slots fails here.
                        same = same && ids[q * k + j] == (hit ? expected[j].first : -1) &&
                               scores[q * k + j] == (hit ? expected[j].second : 0.0);
                    }
                    CHECK_MSG(same, "query %lld, k %d, team %d, pending %d", static_cast<long long>(q), k, team,
                              static_cast<int>(index.delta.pending()));
                }
            }
        }
    }
}

static void test_search() {
    // A fixed seed keeps the texts, queries and masks the same on every run.
    std::mt19937 rng(11);
    std::vector<std::string> texts;
    for (int d = 0; d < 3000; ++d) texts.push_back(random_text(rng));
    TermIndex index = build(texts, 1);
    std::vector<std::set<int32_t>> docs;
    for (const auto& text : texts) docs.push_back(term_ids(index, text));
    check_search(index, docs, rng);

    // The same with replaced, deleted and appended rows pending, then merged.
    std::vector<std::string> more;
    for (int d = 0; d < 300; ++d) more.push_back(random_text(rng));
    append(index, more, false);
    for (const auto& text : more) docs.push_back(term_ids(index, text));
    std::vector<std::pair<int64_t, Strings>> replaced;
    for (int i = 0; i < 200; ++i) {
        // No row has been deleted yet, so internal and visible rows still coincide and a position
        // in docs names the same row as in the index.
        const int64_t row = static_cast<int64_t>(rng() % docs.size());
        Strings terms;
        for (int32_t t : term_ids(index, random_text(rng))) terms.push_back(std::to_string(t));
        docs[static_cast<size_t>(row)].clear();
        for (const auto& t : terms) docs[static_cast<size_t>(row)].insert(std::stoi(t));
        Replacements one;
        one.rows.push_back(row);
        for (const auto& t : terms) one.terms.push_back(std::stoi(t));
        one.offsets.push_back(static_cast<int64_t>(one.terms.size()));
        replace_rows(index, one);
    }
    std::set<int64_t> doomed;
    while (doomed.size() < 250) doomed.insert(static_cast<int64_t>(rng() % docs.size()));
    remove_rows(index, std::vector<int64_t>(doomed.begin(), doomed.end()));
    // Erasing from the highest position down keeps the lower positions valid while the model
    // shrinks.
    for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) docs.erase(docs.begin() + *it);
    CHECK(index.delta.pending() && index.n_docs == static_cast<int64_t>(docs.size()));
    // The search runs once with the replacements, deletes and appends still pending, then again
    // after the merge, against the same model.
    check_search(index, docs, rng);
    merge_postings(index, {nullptr, nullptr}, false, nullptr);
    check_invariants(index);
    check_search(index, docs, rng);
}

// Answers yes at the first poll, so any stop check built on it ends the work it guards.
static bool ask_to_stop(void*) { return true; }

// A stop asked for at the first poll: an append throws Stopped before its swap and leaves
// the index as it was.
static void test_stopped() {
    using namespace std::chrono_literals;
    std::vector<std::string> docs;
    // 70000 texts, each with the shared term "common" and its own numbered term, so the batch
    // brings many new terms.
    for (int d = 0; d < 70000; ++d) docs.push_back("common t" + std::to_string(d));
    TermIndex index = build({"a b", "b c"}, 1);
    std::vector<Text> texts;
    for (const auto& d : docs) texts.emplace_back(ascii(d));
    std::vector<TextRef> refs;
    for (const auto& t : texts) refs.push_back(t.ref());
    TokenisedBatch batch;
    CHECK(tokenise_batch(refs.data(), static_cast<int64_t>(refs.size()), 2, index.stopwords, index.has_stopwords,
                         TestChars{}, batch));
    // Row 0 becomes {c} while pending, so before and after the stopped merge "b" is posted only at
    // row 1 and "c" at rows 0 and 1.
    replace_rows(index, replacements_of(index, {{0, {"c"}}}));  // a pending edit the merge would fold in
    for (bool replace : {true, false}) {
        nuvaro::StopCheck stop(&ask_to_stop, nullptr, 0s);
        bool stopped = false;
        TermMap fresh;
        // One pass merges into a fresh vocabulary that would replace the index's, the other grows
        // the index's own vocabulary in place.
        TermMap& vocab = replace ? fresh : index.vocab;
        // Records the vocabulary before remap_terms adds the batch's terms, so undo after the
        // throw can bring the index back to its 3 terms.
        VocabularyGrowth growth(vocab);
        try {
            nuvaro::StopProbe probe(nullptr, 0);
            const TermRemap remap = remap_terms(vocab, batch, probe);
            merge_postings(index, {&batch, &remap}, replace, replace ? &fresh : nullptr, &stop);
        } catch (const nuvaro::Stopped&) {
            growth.undo();
            stopped = true;
        }
        // After the throw nothing of the batch shows: still 2 documents, 3 terms, and the
        // replacement of row 0 still pending.
        CHECK(stopped && index.n_docs == 2 && index.vocab.size() == 3 && index.delta.pending() &&
              (postings(index, "b") == std::vector<int32_t>{1}) && (postings(index, "c") == std::vector<int32_t>{0, 1}));
    }
}

int main() {
    test_build();
    test_changes();
    test_load_check();
    test_search();
    test_stopped();
    return nuvaro_test::summary("test_term_overlap");
}
