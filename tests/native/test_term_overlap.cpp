// Tests of nuvaro/term_overlap.hpp: the tokeniser's rules over the three storage
// widths, the build (chunking, merge, both CSR forms) serial against parallel,
// document replacement and removal, the load check, the search against brute force,
// and an append or search that a stop check ends early.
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

using namespace nuvaro::overlap;

// ASCII letters, digits and '_' are word characters, plus a few others the tests use;
// upper-case ASCII, capital sigma and capital E acute lower-case.
struct TestChars {
    bool is_word(uint32_t c) const {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == kLowLine) return true;
        return c == 0x130 || c == 0x3A3 || c == 0x3C3 || c == 0xDF || c == 0xE9 || c == 0xC9;
    }
    uint32_t lower(uint32_t c) const {
        if (c >= 'A' && c <= 'Z') return c + 32;
        if (c == 0x3A3) return 0x3C3;
        if (c == 0xC9) return 0xE9;
        return c;
    }
};

// Classifies like TestChars but runs out of memory at the `fail_at`-th code point.
struct FailingChars : TestChars {
    mutable std::atomic<int64_t>* seen;
    int64_t fail_at;
    uint32_t lower(uint32_t c) const {
        if (seen->fetch_add(1) == fail_at) throw std::bad_alloc();
        return TestChars::lower(c);
    }
};

// One text kept in the storage width its code points need (or a wider one).
struct Text {
    std::vector<uint8_t> u8;
    std::vector<uint16_t> u16;
    std::vector<uint32_t> u32;
    int kind;

    Text(const std::vector<uint32_t>& cps, int min_kind = 1) {
        uint32_t top = 0;
        for (uint32_t c : cps) top = std::max(top, c);
        kind = std::max(min_kind, top < 256 ? 1 : top < 65536 ? 2 : 4);
        for (uint32_t c : cps) {
            u8.push_back(static_cast<uint8_t>(c));
            u16.push_back(static_cast<uint16_t>(c));
            u32.push_back(c);
        }
    }
    TextRef ref() const {
        const void* data = kind == 1 ? static_cast<const void*>(u8.data())
                           : kind == 2 ? static_cast<const void*>(u16.data())
                                       : static_cast<const void*>(u32.data());
        return {kind, data, static_cast<int64_t>(u32.size())};
    }
};

static std::vector<uint32_t> ascii(const std::string& s) { return std::vector<uint32_t>(s.begin(), s.end()); }

// The terms of one text, as byte strings in reported order.
static std::vector<std::string> terms_of(const Text& text, const StopWords& stop = {}) {
    TermMap terms;
    ScanBuffers out;
    scan_text_terms(text.ref(), 0, terms, out, stop, !stop.empty(), TestChars{});
    std::vector<std::string> names(terms.size());
    for (const auto& e : terms) names[static_cast<size_t>(e.second)] = e.first;
    std::vector<std::string> reported;
    for (int32_t id : out.terms) reported.push_back(names[static_cast<size_t>(id)]);
    CHECK(out.marks.size() == terms.size());
    return reported;
}

using Strings = std::vector<std::string>;

static void test_tokeniser() {
    CHECK((terms_of(Text(ascii("Hello, hello WORLD"))) == Strings{"hello", "world"}));
    CHECK((terms_of(Text(ascii("foo_bar don't e-mail"))) == Strings{"foo_bar", "don", "t", "e", "mail"}));
    CHECK(terms_of(Text(ascii(""))).empty());
    CHECK(terms_of(Text(ascii(" ,.- "))).empty());
    // Dotted capital I: "i" ends the token, whatever came before it.
    CHECK((terms_of(Text({0x130, 's', 't', 'a', 'n', 'b', 'u', 'l'})) == Strings{"i", "stanbul"}));
    CHECK((terms_of(Text({'K', 0x130, 'T', 'A', 'P'})) == Strings{"ki", "tap"}));
    CHECK((terms_of(Text({0x130})) == Strings{"i"}));
    // Capital sigma lower-cases to U+03C3 (CF 83) everywhere; sharp s stays (C3 9F).
    CHECK((terms_of(Text({0x3A3, 'x', 0x3A3})) == Strings{"\xCF\x83x\xCF\x83"}));
    CHECK((terms_of(Text({'S', 't', 'r', 'a', 0xDF, 'e'})) == Strings{"stra\xC3\x9F" "e"}));
    // A code point that is no word character (a combining accent here) ends the token.
    CHECK((terms_of(Text({'c', 'a', 'f', 'e', 0x301})) == Strings{"cafe"}));
    // The same words read the same from each storage width.
    for (int kind : {1, 2, 4}) CHECK((terms_of(Text({'A', 'b', ' ', 0xC9, 't', 0xE9}, kind)) == Strings{"ab", "\xC3\xA9t\xC3\xA9"}));
    CHECK((terms_of(Text({'a', 'b', 'c', ' ', 0x1F600})) == Strings{"abc"}));

    // Stop words are dropped before they reach the map; bytes must match exactly.
    StopWords stop{"the", "x\xCF\x82"};
    TermMap terms;
    ScanBuffers out;
    scan_text_terms(Text(ascii("The cat and THE dog")).ref(), 0, terms, out, stop, true, TestChars{});
    CHECK(terms.count("the") == 0 && terms.size() == 3);
    // The chunk tables of a build read the same.
    TermTable table;
    ScanBuffers table_out;
    scan_text_terms(Text(ascii("The cat and THE dog cat")).ref(), 0, table, table_out, stop, true, TestChars{});
    CHECK(table.size() == 3 && table.key(0) == "cat" && table.key(2) == "dog" && table.find("and", 3) == 1);
    CHECK((table_out.terms == std::vector<int32_t>{0, 1, 2}));
    CHECK((terms_of(Text({'X', 0x3A3}), stop) == Strings{"x\xCF\x83"}));

    // One marks array over several texts: a different stamp per text reports again.
    TermMap shared;
    ScanBuffers both;
    scan_text_terms(Text(ascii("a b a")).ref(), 0, shared, both, {}, false, TestChars{});
    scan_text_terms(Text(ascii("b c")).ref(), 1, shared, both, {}, false, TestChars{});
    CHECK((both.terms == std::vector<int32_t>{0, 1, 1, 2}));
    CHECK((both.stamps == std::vector<int32_t>{0, 0, 1, 1}));
}

// A tokenised batch of ASCII texts; `texts` keeps the storage the refs point into.
static TokenisedBatch tokenise(const std::vector<std::string>& docs, int chunks, const TermIndex& index) {
    std::vector<Text> texts;
    for (const auto& d : docs) texts.emplace_back(ascii(d));
    std::vector<TextRef> refs;
    for (const auto& t : texts) refs.push_back(t.ref());
    TokenisedBatch batch;
    CHECK(tokenise_batch(refs.data(), static_cast<int64_t>(refs.size()), chunks, index.stopwords, index.has_stopwords,
                         TestChars{}, batch));
    return batch;
}

// A whole index built from ASCII texts.
static TermIndex build(const std::vector<std::string>& docs, int chunks) {
    TermIndex index;
    TokenisedBatch batch = tokenise(docs, chunks, index);
    TermMap fresh;
    nuvaro::StopProbe probe(nullptr, 0);
    const TermRemap remap = remap_terms(fresh, batch, probe);
    merge_postings(index, {&batch, &remap}, true, &fresh);
    index.is_trained = true;
    return index;
}

// Appends texts as pending rows, or merged in with everything pending.
static void append(TermIndex& index, const std::vector<std::string>& docs, bool merge) {
    TokenisedBatch batch = tokenise(docs, 1, index);
    nuvaro::StopProbe probe(nullptr, 0);
    const TermRemap remap = remap_terms(index.vocab, batch, probe);
    if (merge)
        merge_postings(index, {&batch, &remap}, false, nullptr);
    else
        append_pending(index, batch, remap);
}

// The postings of every term, by term text, as a save would write them (pending edits merged).
static std::map<std::string, std::vector<int32_t>> postings_by_term(const TermIndex& index) {
    std::vector<int64_t> indptr(static_cast<size_t>(index.n_terms()) + 1);
    merged_indptr(index, indptr.data());
    std::vector<int32_t> indices(static_cast<size_t>(indptr.back()));
    merged_indices(index, indptr.data(), indices.data());
    std::map<std::string, std::vector<int32_t>> all;
    for (const auto& e : index.vocab)
        all[e.first] = std::vector<int32_t>(indices.begin() + indptr[e.second], indices.begin() + indptr[e.second + 1]);
    return all;
}

static std::vector<int32_t> postings(const TermIndex& index, const std::string& term) {
    return postings_by_term(index)[term];
}

// The same postings from documents given as term lists: position p holds docs[p].
static std::map<std::string, std::vector<int32_t>> expected_postings(const TermIndex& index,
                                                                     const std::vector<Strings>& docs) {
    std::map<std::string, std::vector<int32_t>> all;
    for (const auto& e : index.vocab) all[e.first];
    for (size_t p = 0; p < docs.size(); ++p)
        for (const std::string& term : std::set<std::string>(docs[p].begin(), docs[p].end()))
            all[term].push_back(static_cast<int32_t>(p));
    return all;
}

static void check_invariants(const TermIndex& index) {
    CHECK(!index.delta.pending());
    CHECK(static_cast<int64_t>(index.term_indptr.size()) == index.n_terms() + 1);
    CHECK(static_cast<int64_t>(index.doc_indptr.size()) == index.n_docs + 1);
    CHECK(index.doc_indptr.back() == static_cast<int64_t>(index.term_indices.size()));
    std::vector<int64_t> lengths(static_cast<size_t>(index.n_docs), 0);
    for (const int32_t p : index.term_indices) ++lengths[static_cast<size_t>(p)];
    for (int64_t d = 0; d < index.n_docs; ++d) CHECK(index.main_length(d) == lengths[static_cast<size_t>(d)]);
}

static void test_build() {
    TermIndex index = build({"apple pear apple", "pear plum"}, 1);
    CHECK(index.n_terms() == 3 && index.nnz() == 4 && index.n_docs == 2);
    CHECK((postings(index, "apple") == std::vector<int32_t>{0}));
    CHECK((postings(index, "pear") == std::vector<int32_t>{0, 1}));
    CHECK((postings(index, "plum") == std::vector<int32_t>{1}));
    CHECK(index.vocab.at("apple") == 0 && index.vocab.at("pear") == 1 && index.vocab.at("plum") == 2);

    // Appending keeps the old ids and rows; a text without terms still takes a position.
    for (bool merge : {false, true}) {
        TermIndex grown = index;
        append(grown, {"plum fig", "", "pear"}, merge);
        CHECK(grown.n_docs == 5 && grown.vocab.at("pear") == 1 && grown.vocab.at("fig") == 3 && grown.nnz() == 7);
        CHECK((postings(grown, "pear") == std::vector<int32_t>{0, 1, 4}));
        CHECK(grown.delta.pending() == !merge);
        // An empty batch at the end leaves everything as it was.
        const auto before = postings_by_term(grown);
        append(grown, {}, merge);
        CHECK(postings_by_term(grown) == before && grown.n_docs == 5);
    }

    // A load rebuilds the rows' offsets from the term postings.
    TermIndex loaded = index;
    loaded.doc_indptr.clear();
    rebuild_document_offsets(loaded);
    CHECK(loaded.doc_indptr == index.doc_indptr);
    check_invariants(loaded);
}

// Token streams: a round trip over values of every varint width, in blocks.
static void test_term_stream() {
    TermStream stream;
    std::vector<std::vector<int32_t>> texts;
    std::mt19937 rng(3);
    for (int i = 0; i < 5000; ++i) {
        std::vector<int32_t> terms(rng() % 40);
        for (auto& t : terms) t = static_cast<int32_t>(rng() >> (rng() % 32));
        if (i == 7) terms.assign(20000, 1 << 30);  // longer than a block
        stream.put_text(terms.data(), terms.size());
        texts.push_back(terms);
    }
    size_t at = 0;
    bool same = true;
    std::vector<int32_t> scratch;
    stream.for_each_text([&](const int32_t* terms, size_t n) {
        same = same && std::vector<int32_t>(terms, terms + n) == texts[at++];
    }, scratch, true);
    CHECK(same && at == texts.size() && stream.bytes() == 0);
}

static void test_chunking() {
    CHECK(chunk_count(1999, true, 8) == 1);
    CHECK(chunk_count(2000, true, 8) == 8);
    CHECK(chunk_count(2000, true, 4000) == 2000);
    CHECK(chunk_count(100000, true, 1) == 1);
    CHECK(chunk_count(100000, false, 8) == 1);
    CHECK((chunk_bounds(2000, 3) == std::vector<int64_t>{0, 666, 1333, 2000}));

    // Serial and parallel builds hold the same postings, term by term.
    std::mt19937 rng(5);
    std::vector<std::string> docs;
    for (int d = 0; d < 5000; ++d) {
        std::string text;
        const int words = static_cast<int>(rng() % 12);
        for (int w = 0; w < words; ++w) text += "w" + std::to_string(rng() % 700) + (rng() % 3 ? " " : ", ");
        docs.push_back(text);
    }
    const TermIndex serial = build(docs, 1);
    for (int chunks : {2, 3, 7}) {
        const TermIndex parallel = build(docs, chunks);
        CHECK(postings_by_term(parallel) == postings_by_term(serial));
        CHECK(parallel.doc_indptr == serial.doc_indptr);
        check_invariants(parallel);
    }

    // A chunk that runs out of memory fails the whole batch, on any chunk count.
    std::vector<Text> texts;
    for (const auto& d : docs) texts.emplace_back(ascii(d));
    std::vector<TextRef> refs;
    for (const auto& t : texts) refs.push_back(t.ref());
    for (int chunks : {1, 4}) {
        std::atomic<int64_t> seen{0};
        FailingChars failing;
        failing.seen = &seen;
        failing.fail_at = 20000;
        TokenisedBatch batch;
        CHECK(!tokenise_batch(refs.data(), static_cast<int64_t>(refs.size()), chunks, {}, false, failing, batch));
    }
}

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
    TermIndex index = build({"a b", "b c", "c d", "d e"}, 1);
    // Row 1 is replaced twice: the later list wins.
    replace_rows(index, replacements_of(index, {{1, {"a"}}, {3, {}}, {1, {"e", "a"}}}));
    CHECK(index.n_docs == 4 && index.nnz() == 6);
    CHECK(postings_by_term(index) == expected_postings(index, {{"a", "b"}, {"e", "a"}, {"c", "d"}, {}}));

    // Delete rows 0 and 2 (visible 0 and 2), append two, replace an appended one.
    remove_rows(index, {0, 2});
    CHECK(index.n_docs == 2 && index.visible(1) == 0 && index.visible(3) == 1);
    CHECK(index.internal_row(0) == 1 && index.internal_row(1) == 3);
    append(index, {"b f", "c"}, false);
    CHECK(index.internal_row(2) == 4 && index.internal_row(3) == 5 && index.vocab.at("f") == 5);
    replace_rows(index, replacements_of(index, {{4, {"a", "c"}}}));
    remove_rows(index, {3});
    const std::vector<Strings> docs = {{"e", "a"}, {"a", "c"}, {"c"}};
    CHECK(index.n_docs == 3 && index.nnz() == 5);
    const auto pending = postings_by_term(index);
    CHECK(pending == expected_postings(index, docs));
    merge_postings(index, {nullptr, nullptr}, false, nullptr);
    check_invariants(index);
    CHECK(postings_by_term(index) == pending && index.nnz() == 5 && index.n_terms() == 6);

    // Reset keeps the reserved capacity.
    const MemoryBytes before = memory_bytes(index);
    reset(index);
    const MemoryBytes after = memory_bytes(index);
    CHECK(after.vocab_nodes == 0 && after.vocab_buckets == before.vocab_buckets);
    CHECK(after.term_indices == before.term_indices && after.doc_indptr == before.doc_indptr);

    const MemoryBytes fresh = memory_bytes(TermIndex{});
    CHECK(fresh.vocab_buckets == 8 && fresh.vocab_nodes == 0 && fresh.term_indptr == 0 && fresh.doc_indptr == 0 &&
          fresh.doc_indices == 0);
    TermIndex long_key = build({"abcdefghijklmnopqrst short"}, 1);
    CHECK(memory_bytes(long_key).vocab_key_heap == 21);

    // Thresholds: a sixteenth of the main rows, at least 1024.
    TermIndex small = build({"a", "b"}, 1);
    CHECK(merge_threshold(small) == 1024 && !merge_due(small));
}

static void test_load_check() {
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
        for (int32_t t : query) count += docs[d].count(t) > 0;
        if (count > 0) hits.push_back({static_cast<int64_t>(d), count});
    }
    std::stable_sort(hits.begin(), hits.end(), [](auto& a, auto& b) { return a.second > b.second; });
    if (static_cast<int32_t>(hits.size()) > k) hits.resize(k);
    return hits;
}

static std::string random_text(std::mt19937& rng) {
    std::string text;
    for (int w = 0, words = static_cast<int>(rng() % 8); w < words; ++w) text += "t" + std::to_string(rng() % 40) + " ";
    return text;
}

static std::set<int32_t> term_ids(const TermIndex& index, const std::string& text) {
    std::set<int32_t> out;
    std::string word;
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
        std::string text = q == 0 ? "unknown words only" : "";
        for (int w = 0, words = q == 0 ? 0 : static_cast<int>(rng() % 5); w < words; ++w) text += "T" + std::to_string(rng() % 45) + " ";
        text += q % 7 == 3 ? " t3 t3" : "";
        Text t(ascii(text));
        resolve_query(t.ref(), index, scratch_terms, scratch, queries.terms, TestChars{});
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
        for (int32_t k : {1, 5, 4000}) {
            for (int team : {1, 4}) {
                nuvaro::CountBuffers buffers;
                CHECK(buffers.allocate(team, view.slot_space(), search_needs(queries, view), k));
                std::vector<int64_t> ids(queries.n_queries() * k);
                std::vector<double> scores(ids.size());
                CHECK(search_queries(queries, view, k, use_mask ? slots.get() : nullptr, team, buffers, ids.data(), scores.data()));
                for (int64_t q = 0; q < queries.n_queries(); ++q) {
                    const std::vector<int32_t> query(queries.terms.begin() + queries.offsets[q], queries.terms.begin() + queries.offsets[q + 1]);
                    const auto expected = brute_force(docs, query, k, use_mask);
                    bool same = true;
                    for (int32_t j = 0; j < k; ++j) {
                        const bool hit = j < static_cast<int32_t>(expected.size());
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
    for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) docs.erase(docs.begin() + *it);
    CHECK(index.delta.pending() && index.n_docs == static_cast<int64_t>(docs.size()));
    check_search(index, docs, rng);
    merge_postings(index, {nullptr, nullptr}, false, nullptr);
    check_invariants(index);
    check_search(index, docs, rng);
}

static bool ask_to_stop(void*) { return true; }

// A stop asked for at the first poll: an append throws Stopped before its swap and leaves
// the index as it was.
static void test_stopped() {
    using namespace std::chrono_literals;
    std::vector<std::string> docs;
    for (int d = 0; d < 70000; ++d) docs.push_back("common t" + std::to_string(d));
    TermIndex index = build({"a b", "b c"}, 1);
    std::vector<Text> texts;
    for (const auto& d : docs) texts.emplace_back(ascii(d));
    std::vector<TextRef> refs;
    for (const auto& t : texts) refs.push_back(t.ref());
    TokenisedBatch batch;
    CHECK(tokenise_batch(refs.data(), static_cast<int64_t>(refs.size()), 2, index.stopwords, index.has_stopwords,
                         TestChars{}, batch));
    replace_rows(index, replacements_of(index, {{0, {"c"}}}));  // a pending edit the merge would fold in
    for (bool replace : {true, false}) {
        nuvaro::StopCheck stop(&ask_to_stop, nullptr, 0s);
        bool stopped = false;
        TermMap fresh;
        TermMap& vocab = replace ? fresh : index.vocab;
        VocabularyGrowth growth(vocab);
        try {
            nuvaro::StopProbe probe(nullptr, 0);
            const TermRemap remap = remap_terms(vocab, batch, probe);
            merge_postings(index, {&batch, &remap}, replace, replace ? &fresh : nullptr, &stop);
        } catch (const nuvaro::Stopped&) {
            growth.undo();
            stopped = true;
        }
        CHECK(stopped && index.n_docs == 2 && index.vocab.size() == 3 && index.delta.pending() &&
              (postings(index, "b") == std::vector<int32_t>{1}) && (postings(index, "c") == std::vector<int32_t>{0, 1}));
    }
}

int main() {
    test_tokeniser();
    test_build();
    test_term_stream();
    test_chunking();
    test_changes();
    test_load_check();
    test_search();
    test_stopped();
    return nuvaro_test::summary("test_term_overlap");
}
