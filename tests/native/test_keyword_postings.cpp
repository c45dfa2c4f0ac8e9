// Tests of nuvaro/keyword_postings.hpp: the token table and scanners, term rows of a
// batch, and every change of the postings checked against sets kept the plain way.
#include "nuvaro/keyword_postings.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "check.hpp"

using Sets = std::vector<std::set<int32_t>>;

// What the postings must be for these documents: each term's positions, ascending.
static std::vector<std::vector<int64_t>> expected_rows(const Sets& documents, int32_t n_terms) {
    std::vector<std::vector<int64_t>> rows(static_cast<size_t>(n_terms));
    for (size_t d = 0; d < documents.size(); ++d)
        for (int32_t t : documents[d]) rows[t].push_back(static_cast<int64_t>(d));
    return rows;
}

static bool postings_match(const nuvaro::TermPostings& postings, const Sets& documents, int32_t n_terms) {
    const auto rows = expected_rows(documents, n_terms);
    if (postings.terms() != n_terms) return false;
    for (int32_t t = 0; t < n_terms; ++t) {
        const std::vector<int64_t> got(postings.indices.begin() + postings.indptr[t],
                                       postings.indices.begin() + postings.indptr[t + 1]);
        if (got != rows[t]) return false;
    }
    return true;
}

static bool documents_match(const nuvaro::DocumentTerms& rows, const Sets& documents) {
    if (rows.size() != static_cast<int64_t>(documents.size())) return false;
    for (size_t d = 0; d < documents.size(); ++d) {
        const std::set<int32_t> got(rows.begin(static_cast<int64_t>(d)), rows.end(static_cast<int64_t>(d)));
        if (got != documents[d] || got.size() != static_cast<size_t>(rows.end(d) - rows.begin(d))) return false;
    }
    return true;
}

static nuvaro::DocumentTerms rows_of(const Sets& documents) {
    nuvaro::DocumentTerms rows;
    for (const auto& terms : documents) {
        const std::vector<int32_t> row(terms.rbegin(), terms.rend());  // any order will do
        rows.append_row(row.data(), row.data() + row.size());
    }
    return rows;
}

static std::vector<std::string> ascii_words(const std::string& text) {
    std::vector<std::string> words;
    std::string scratch;
    nuvaro::for_each_ascii_word(text.data(), static_cast<int64_t>(text.size()), scratch,
                                [&](std::string_view w) { words.emplace_back(w); });
    return words;
}

static void test_token_table() {
    nuvaro::TokenTable table;
    CHECK(table.intern("dog") == 0);
    CHECK(table.intern("cat") == 1);
    CHECK(table.intern("dog") == 0);
    CHECK(table.intern("") == 2);
    // Enough tokens to grow the slot array several times; ids stay dense and stable.
    for (int i = 0; i < 5000; ++i) table.intern("w" + std::to_string(i));
    CHECK(table.size() == 5003);
    CHECK(table.intern("w4999") == 5002);
    CHECK(table.token(1) == "cat");
    CHECK(table.token(2).empty());
}

static void test_scanners() {
    CHECK((ascii_words("The DOG's tail-wag, x_y 42b!") ==
           std::vector<std::string>{"the", "dog", "s", "tail", "wag", "x_y", "42b"}));
    CHECK(ascii_words("  ,;  ").empty());
    CHECK((ascii_words("end") == std::vector<std::string>{"end"}));

    // Wide units: a predicate decides the word characters, tokens come out as UTF-8.
    const std::u32string text = U"caf\u00e9 \u03b4\u03bf\u03b3-\U0001F600x";
    std::vector<std::string> words;
    std::string scratch;
    auto is_word = [](uint32_t c) { return c != U' ' && c != U'-' && c != 0x1F600; };
    nuvaro::for_each_word(reinterpret_cast<const uint32_t*>(text.data()), static_cast<int64_t>(text.size()), is_word,
                          scratch, [&](std::string_view w) { words.emplace_back(w); });
    CHECK((words == std::vector<std::string>{"caf\xc3\xa9", "\xce\xb4\xce\xbf\xce\xb3", "x"}));

    std::string utf8;
    for (uint32_t c : {0x24u, 0xA2u, 0x20ACu, 0x10348u}) nuvaro::append_utf8(utf8, c);
    CHECK(utf8 == "\x24\xc2\xa2\xe2\x82\xac\xf0\x90\x8d\x88");
}

static void test_batch_rows() {
    nuvaro::TokenBatch distinct, repeated(true);
    for (auto* batch : {&distinct, &repeated}) {
        for (const char* w : {"a", "b", "a"}) batch->add(w);
        batch->finish_row();
        batch->finish_row();  // an empty text
        for (const char* w : {"b", "c", "b"}) batch->add(w);
        batch->finish_row();
    }
    CHECK(distinct.rows() == 3 && distinct.tokens().size() == 3);
    CHECK(distinct.row_end(0) - distinct.row_begin(0) == 2);
    CHECK(distinct.row_end(1) == distinct.row_begin(1));
    CHECK(distinct.row_end(2) - distinct.row_begin(2) == 2);
    CHECK(repeated.row_end(0) - repeated.row_begin(0) == 3);
    CHECK(repeated.row_begin(2)[2] == 1);

    // Tokens a, b, c stem to terms 0, -1 (a stop word), 0: one term per document.
    const nuvaro::DocumentTerms rows = nuvaro::document_terms(distinct, {0, -1, 0}, 1);
    CHECK(documents_match(rows, {{0}, {}, {0}}));
}

// Random documents changed at random, each change checked against plain sets.
static void test_changes_against_sets() {
    std::mt19937 rng(7);
    auto random_set = [&](int32_t n_terms) {
        std::set<int32_t> terms;
        const int count = static_cast<int>(rng() % 6);
        for (int i = 0; i < count; ++i) terms.insert(static_cast<int32_t>(rng() % n_terms));
        return terms;
    };
    for (int round = 0; round < 40; ++round) {
        int32_t n_terms = 1 + static_cast<int32_t>(rng() % 12);
        Sets sets;
        for (int d = 0, n = static_cast<int>(rng() % 15); d < n; ++d) sets.push_back(random_set(n_terms));
        nuvaro::DocumentTerms rows = rows_of(sets);
        nuvaro::TermPostings postings = nuvaro::build_postings(rows, n_terms);
        CHECK_MSG(postings_match(postings, sets, n_terms), "build, round %d", round);

        // Append, sometimes with new terms.
        const int32_t grown = n_terms + static_cast<int32_t>(rng() % 3);
        Sets added;
        for (int d = 0, n = static_cast<int>(rng() % 5); d < n; ++d) added.push_back(random_set(grown));
        const nuvaro::DocumentTerms added_rows = rows_of(added);
        postings = nuvaro::append_postings(postings, added_rows, static_cast<int64_t>(sets.size()), grown);
        sets.insert(sets.end(), added.begin(), added.end());
        rows.reserve_for(added_rows);
        rows.append(added_rows);
        CHECK(documents_match(rows, sets));
        n_terms = grown;
        CHECK_MSG(postings_match(postings, sets, n_terms), "append, round %d", round);
        CHECK(documents_match(nuvaro::documents_from_postings(postings, static_cast<int64_t>(sets.size())), sets));
        if (sets.empty()) continue;

        // Replace, with a position named twice: its last row wins.
        const int32_t wider = n_terms + 1;
        std::vector<int64_t> positions;
        Sets replacements;
        for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i) {
            positions.push_back(static_cast<int64_t>(rng() % sets.size()));
            replacements.push_back(random_set(wider));
        }
        positions.push_back(positions.front());
        replacements.push_back(random_set(wider));
        nuvaro::IndexRows replaced =
            nuvaro::replace_documents(postings, rows, positions, rows_of(replacements), wider);
        for (size_t i = 0; i < positions.size(); ++i) sets[positions[i]] = replacements[i];
        n_terms = wider;
        CHECK_MSG(postings_match(replaced.postings, sets, n_terms), "replace, round %d", round);
        CHECK(documents_match(replaced.documents, sets));

        // Remove a random subset; survivors keep their order.
        std::vector<uint8_t> keep(sets.size());
        Sets survivors;
        for (size_t d = 0; d < sets.size(); ++d) {
            keep[d] = rng() % 3 != 0;
            if (keep[d]) survivors.push_back(sets[d]);
        }
        nuvaro::IndexRows removed = nuvaro::remove_documents(replaced.postings, replaced.documents, keep);
        CHECK_MSG(postings_match(removed.postings, survivors, n_terms), "remove, round %d", round);
        CHECK(documents_match(removed.documents, survivors));
    }
}

static void test_postings_faults() {
    struct Case {
        std::vector<int64_t> indptr, indices;
        int64_t n_docs, n_terms;
        const char* fault;  // nullptr: sound
    };
    const Case cases[] = {
        {{0, 2, 3}, {0, 2, 1}, 3, 2, nullptr},
        {{0}, {}, 0, 0, nullptr},
        {{0, 2}, {0, 2, 1}, 3, 2, "offsets"},
        {{1, 2, 3}, {0, 2, 1}, 3, 2, "start at 0"},
        {{0, 2, 1}, {0, 2, 1}, 3, 2, "decreases"},
        {{0, 1, 2}, {0, 2, 1}, 3, 2, "ends at"},
        {{0, 2, 3}, {0, 3, 1}, 3, 2, "outside"},
        {{0, 2, 3}, {0, -1, 1}, 3, 2, "outside"},
        {{0, 2, 3}, {2, 0, 1}, 3, 2, "ascending"},
        {{0, 2, 3}, {1, 1, 1}, 3, 2, "ascending"},
    };
    for (const Case& c : cases) {
        const std::string fault = nuvaro::postings_fault(c.indptr.data(), static_cast<int64_t>(c.indptr.size()),
                                                         c.indices.data(), static_cast<int64_t>(c.indices.size()),
                                                         c.n_docs, c.n_terms);
        if (c.fault == nullptr)
            CHECK_MSG(fault.empty(), "unexpected fault: %s", fault.c_str());
        else
            CHECK_MSG(fault.find(c.fault) != std::string::npos, "expected '%s', got '%s'", c.fault, fault.c_str());
    }
}

static void test_ids_file() {
    char name[] = "/tmp/keyword_postings_ids_XXXXXX";
    const int fd = mkstemp(name);
    CHECK(fd >= 0);
    close(fd);
    CHECK(nuvaro::write_ids_json(name, "[\"a\", \"b\", \"c\"]", rows_of({{3, 1}, {}, {2}})) == 0);
    std::FILE* file = std::fopen(name, "rb");
    char buffer[256] = {};
    const size_t size = std::fread(buffer, 1, sizeof(buffer) - 1, file);
    std::fclose(file);
    std::remove(name);
    CHECK(std::string(buffer, size) == "{\"ids\": [\"a\", \"b\", \"c\"], \"doc_terms\": [[3, 1], [], [2]]}");
    CHECK(nuvaro::write_ids_json("/nonexistent-dir/ids.json", "[]", {}) == ENOENT);
}

int main() {
    test_token_table();
    test_scanners();
    test_batch_rows();
    test_changes_against_sets();
    test_postings_faults();
    test_ids_file();
    return nuvaro_test::summary("test_keyword_postings");
}
