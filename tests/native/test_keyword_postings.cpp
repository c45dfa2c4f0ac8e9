// Tests of nuvaro/keyword_postings.hpp: the token table and scanners, term rows of a
// batch, and pending edits checked against sets kept the plain way.
#include "nuvaro/keyword_postings.hpp"
#include "nuvaro/presence_topk.hpp"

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
    // Documents are visited in ascending order, so each term's list comes out ascending with no
    // repeats.
    std::vector<std::vector<int64_t>> rows(static_cast<size_t>(n_terms));
    for (size_t d = 0; d < documents.size(); ++d)
        for (int32_t t : documents[d]) rows[t].push_back(static_cast<int64_t>(d));
    return rows;
}

// Compares each term's slice of indices, from indptr[t] to indptr[t + 1], with the expected list;
// an exact match also demands ascending order and no duplicates.
static bool postings_match(const nuvaro::TermPostings& postings, const Sets& documents, int32_t n_terms) {
    const auto rows = expected_rows(documents, n_terms);
    // A different term count fails before any slice is read.
    if (postings.terms() != n_terms) return false;
    for (int32_t t = 0; t < n_terms; ++t) {
        const std::vector<int64_t> got(postings.indices.begin() + postings.indptr[t],
                                       postings.indices.begin() + postings.indptr[t + 1]);
        if (got != rows[t]) return false;
    }
    return true;
}

// Compares each decoded row as a set, and also requires the row's length and count() to equal the
// set's size, so a repeated term in a row fails.
static bool documents_match(const nuvaro::DocumentTerms& rows, const Sets& documents) {
    if (rows.size() != static_cast<int64_t>(documents.size())) return false;
    for (size_t d = 0; d < documents.size(); ++d) {
        const std::vector<int32_t> row = rows.row(static_cast<int64_t>(d));
        const std::set<int32_t> got(row.begin(), row.end());
        if (got != documents[d] || got.size() != row.size() || rows.count(static_cast<int64_t>(d)) != static_cast<int64_t>(row.size()))
            return false;
    }
    return true;
}

static nuvaro::DocumentTerms rows_of(const Sets& documents) {
    nuvaro::DocumentTerms rows;
    for (const auto& terms : documents) {
        // The reversed order keeps the code under test from relying on ascending input.
        const std::vector<int32_t> row(terms.rbegin(), terms.rend());  // any order will do
        rows.append_row(row.data(), row.data() + row.size());
    }
    return rows;
}

// Collects the words the scanner reports; `scratch` is a buffer the scanner may reuse between
// words.
static std::vector<std::string> ascii_words(const std::string& text) {
    std::vector<std::string> words;
    std::string scratch;
    nuvaro::for_each_ascii_word(text.data(), static_cast<int64_t>(text.size()), scratch,
                                [&](std::string_view w) { words.emplace_back(w); });
    return words;
}

// Ids are dense in first-seen order, a repeat returns its old id, and the empty string is a token
// like any other.
static void test_token_table() {
    nuvaro::TokenTable table;
    CHECK(table.intern("dog") == 0);
    CHECK(table.intern("cat") == 1);
    CHECK(table.intern("dog") == 0);
    CHECK(table.intern("") == 2);
    // Enough tokens to grow the slot array several times; ids stay dense and stable.
    for (int i = 0; i < 5000; ++i) table.intern("w" + std::to_string(i));
    // Three earlier tokens plus 5000 new ones.
    CHECK(table.size() == 5003);
    // w4999 is the last of the 5000 and follows three earlier tokens, so its id is 3 + 4999 =
    // 5002.
    CHECK(table.intern("w4999") == 5002);
    CHECK(table.token(1) == "cat");
    CHECK(table.token(2).empty());
}

// Words come out lowercased and split at punctuation and spaces, with underscores and digits kept
// inside words, so "DOG's" gives "dog" and "s".
static void test_scanners() {
    CHECK((ascii_words("The DOG's tail-wag, x_y 42b!") ==
           std::vector<std::string>{"the", "dog", "s", "tail", "wag", "x_y", "42b"}));
    // Text with only separators yields no words.
    CHECK(ascii_words("  ,;  ").empty());
    // A word that runs to the end of the text, with no separator after it, is still reported.
    CHECK((ascii_words("end") == std::vector<std::string>{"end"}));

    // Wide units: a predicate decides the word characters, tokens come out as UTF-8.
    const std::u32string text = U"caf\u00e9 \u03b4\u03bf\u03b3-\U0001F600x";
    std::vector<std::string> words;
    std::string scratch;
    // The predicate rejects space, hyphen and 0x1F600, so the text splits into three words.
    auto is_word = [](uint32_t c) { return c != U' ' && c != U'-' && c != 0x1F600; };
    nuvaro::for_each_word(reinterpret_cast<const uint32_t*>(text.data()), static_cast<int64_t>(text.size()), is_word,
                          scratch, [&](std::string_view w) { words.emplace_back(w); });
    // Non-ASCII letters come out as two-byte UTF-8; for example, U+00E9 is C3 A9.
    CHECK((words == std::vector<std::string>{"caf\xc3\xa9", "\xce\xb4\xce\xbf\xce\xb3", "x"}));

    std::string utf8;
    // One code point for each UTF-8 length, 1, 2, 3 and 4 bytes, so the expected string holds 10
    // bytes.
    for (uint32_t c : {0x24u, 0xA2u, 0x20ACu, 0x10348u}) nuvaro::append_utf8(utf8, c);
    CHECK(utf8 == "\x24\xc2\xa2\xe2\x82\xac\xf0\x90\x8d\x88");
}

static void test_batch_rows() {
    // Passing true keeps a token repeated within a row; the default keeps one copy per row, so row
    // 0 holds 3 tokens in one batch and 2 in the other.
    nuvaro::TokenBatch distinct, repeated(true);
    for (auto* batch : {&distinct, &repeated}) {
        for (const char* w : {"a", "b", "a"}) batch->add(w);
        batch->finish_row();
        // finish_row with nothing added records an empty row.
        batch->finish_row();  // an empty text
        for (const char* w : {"b", "c", "b"}) batch->add(w);
        batch->finish_row();
    }
    // Three rows, and the tokens a, b and c, each stored once for the whole batch.
    CHECK(distinct.rows() == 3 && distinct.tokens().size() == 3);
    CHECK(distinct.row_end(0) - distinct.row_begin(0) == 2);
    CHECK(distinct.row_end(1) == distinct.row_begin(1));
    CHECK(distinct.row_end(2) - distinct.row_begin(2) == 2);
    CHECK(repeated.row_end(0) - repeated.row_begin(0) == 3);
    // Row 2 of the repeated batch is b, c, b, which is ids 1, 2, 1, so its third entry is 1.
    CHECK(repeated.row_begin(2)[2] == 1);

    // Tokens a, b, c stem to terms 0, -1 (a stop word), 0: one term per document.
    const nuvaro::DocumentTerms rows = nuvaro::document_terms(distinct, {0, -1, 0}, 1);
    CHECK(documents_match(rows, {{0}, {}, {0}}));
}

// Packed rows keep every term id of the 32-bit range in its given order, and the rows
// read back from postings list each document's terms ascending.
static void test_packed_rows() {
    // Ids on each side of 2^7, 2^14, 2^21 and 2^28, plus INT32_MAX at the top of the range, listed
    // out of order to show the order is kept.
    const std::vector<std::vector<int32_t>> given = {
        {5, 0, 127}, {}, {128, 16383, 16384, 2097151, 2097152, 268435455, 268435456, INT32_MAX}, {300, 1}};
    nuvaro::DocumentTerms rows;
    for (const auto& row : given) rows.append_row(row.data(), row.data() + row.size());
    CHECK(rows.size() == 4);
    for (size_t d = 0; d < given.size(); ++d) {
        CHECK(rows.row(static_cast<int64_t>(d)) == given[d]);
        CHECK(rows.count(static_cast<int64_t>(d)) == static_cast<int64_t>(given[d].size()));
    }
    // Row 0's byte span holds just its three ids, so nothing else is stored inside that span.
    CHECK(rows.offsets[1] - rows.offsets[0] == 1 + 1 + 1);  // small ids take a byte each
    nuvaro::DocumentTerms copy;
    // Rows are copied in reverse, so copy row 0 is the original row 3 and copy row 3 is row 0.
    for (int64_t d = rows.size() - 1; d >= 0; --d) copy.append_row_of(rows, d);
    CHECK(copy.row(0) == given[3] && copy.row(3) == given[0]);

    const std::vector<std::vector<int32_t>> small = {{3, 200}, {}, {200, 0, 20000}};
    nuvaro::DocumentTerms unordered;
    for (const auto& row : small) unordered.append_row(row.data(), row.data() + row.size());
    // With 20001 terms, id 20000 is the last valid term.
    const nuvaro::TermPostings postings = nuvaro::build_postings(unordered, 20001);
    // Rows rebuilt from the postings list terms ascending, so {200, 0, 20000} reads back as {0,
    // 200, 20000}.
    const nuvaro::DocumentTerms read_back = nuvaro::documents_from_postings(postings, 3);
    CHECK((read_back.row(0) == std::vector<int32_t>{3, 200}));
    CHECK(read_back.row(1).empty());
    CHECK((read_back.row(2) == std::vector<int32_t>{0, 200, 20000}));
}

// The scores of `query` over these documents, best first (ties by position), as the
// term-presence kernel orders them.
static std::vector<std::pair<int64_t, double>> expected_hits(const Sets& documents, const std::vector<int32_t>& query,
                                                            const std::set<int64_t>* allowed, int32_t k) {
    // Negated scores with positions, so the ascending sort ranks higher scores first and ties by
    // lower position.
    std::vector<std::pair<int, int64_t>> scored;
    for (size_t d = 0; d < documents.size(); ++d) {
        int score = 0;
        for (int32_t t : query) score += static_cast<int>(documents[d].count(t));
        if (score > 0 && (!allowed || allowed->count(static_cast<int64_t>(d))))
            scored.emplace_back(-score, static_cast<int64_t>(d));
    }
    // A query term repeated adds once per copy, since a set's count is 0 or 1.
    std::sort(scored.begin(), scored.end());
    std::vector<std::pair<int64_t, double>> hits;
    for (size_t i = 0; i < scored.size() && i < static_cast<size_t>(k); ++i)
        hits.emplace_back(scored[i].second, -scored[i].first);
    return hits;
}

// Thrown from an edit's callback to stop the edit part-way.
struct ThrowsBetween {};

// Random documents edited at random through pending edits: after each edit the fold
// gives the rows a build of the same documents gives, a search over the main rows and
// the edits together gives the same hits as one over the sets, and an edit whose
// caller fails part-way changes nothing.
static void test_pending_edits_against_sets() {
    // A fixed seed keeps each round and step repeatable.
    std::mt19937 rng(7);
    auto random_set = [&](int32_t n_terms) {
        std::set<int32_t> terms;
        const int count = static_cast<int>(rng() % 6);
        for (int i = 0; i < count; ++i) terms.insert(static_cast<int32_t>(rng() % n_terms));
        return terms;
    };
    for (int round = 0; round < 60; ++round) {
        int32_t n_terms = 1 + static_cast<int32_t>(rng() % 12);
        Sets sets;
        for (int d = 0, n = 1 + static_cast<int>(rng() % 15); d < n; ++d) sets.push_back(random_set(n_terms));
        const nuvaro::DocumentTerms main = rows_of(sets);
        const nuvaro::TermPostings postings = nuvaro::build_postings(main, n_terms);
        nuvaro::PendingEdits edits;
        // All edits begin over the main rows, where slot and position are equal.
        edits.reset(static_cast<int64_t>(sets.size()));
        CHECK(edits.empty());
        std::vector<int64_t> slot_of_position(sets.size());
        for (size_t d = 0; d < sets.size(); ++d) slot_of_position[d] = static_cast<int64_t>(d);

        for (int step = 0; step < 8; ++step) {
            const int kind = static_cast<int>(rng() % 3);
            // A saved copy, compared against the live edits if the edit throws.
            const nuvaro::PendingEdits before = edits;
            const bool fail = rng() % 5 == 0;
            auto between = [&] {
                if (fail) throw ThrowsBetween{};
            };
            try {
                if (kind == 0) {  // append, sometimes with new terms
                    const int32_t grown = n_terms + static_cast<int32_t>(rng() % 3);
                    Sets added;
                    for (int d = 0, n = static_cast<int>(rng() % 4); d < n; ++d) added.push_back(random_set(grown));
                    edits.append(rows_of(added), grown, between);
                    for (size_t d = 0; d < added.size(); ++d)
                        slot_of_position.push_back(edits.slots() - static_cast<int64_t>(added.size() - d));
                    sets.insert(sets.end(), added.begin(), added.end());
                    n_terms = grown;
                } else if (kind == 1 && !sets.empty()) {  // replace; a position named twice takes its last row
                    const int32_t wider = n_terms + 1;
                    std::vector<int64_t> positions, slots;
                    Sets replacements;
                    for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i) {
                        positions.push_back(static_cast<int64_t>(rng() % sets.size()));
                        replacements.push_back(random_set(wider));
                    }
                    // The first position is repeated at the end, so its final replacement must be
                    // the one that stays.
                    positions.push_back(positions.front());
                    replacements.push_back(random_set(wider));
                    for (int64_t p : positions) slots.push_back(slot_of_position[p]);
                    edits.replace(slots, rows_of(replacements), main, wider, between);
                    for (size_t i = 0; i < positions.size(); ++i) sets[positions[i]] = replacements[i];
                    n_terms = wider;
                } else if (kind == 2 && !sets.empty()) {  // remove a random subset
                    std::vector<int64_t> slots;
                    Sets survivors;
                    std::vector<int64_t> surviving_slots;
                    for (size_t d = 0; d < sets.size(); ++d) {
                        if (rng() % 4 == 0) {
                            slots.push_back(slot_of_position[d]);
                        } else {
                            survivors.push_back(sets[d]);
                            surviving_slots.push_back(slot_of_position[d]);
                        }
                    }
                    // Surviving documents keep their slots, while their positions renumber in
                    // order.
                    edits.remove(slots, main, between);
                    sets = survivors;
                    slot_of_position = surviving_slots;
                }
            } catch (const ThrowsBetween&) {
                // Nothing moved: the fold is what it was before the edit.
                const nuvaro::IndexRows now = edits.merged(main, n_terms + 3);
                // Both folds use the same widened term count, so their arrays compare byte for
                // byte.
                const nuvaro::IndexRows then = before.merged(main, n_terms + 3);
                CHECK_MSG(now.postings.indices == then.postings.indices && now.postings.indptr == then.postings.indptr &&
                              now.documents.bytes == then.documents.bytes,
                          "a failed edit changed the rows, round %d", round);
                CHECK(edits.slots() == before.slots() && edits.documents() == before.documents());
                continue;
            }
            CHECK(edits.documents() == static_cast<int64_t>(sets.size()));
            for (size_t p = 0; p < sets.size(); ++p) {
                CHECK(edits.slot_of(static_cast<int64_t>(p)) == slot_of_position[p]);
                CHECK(edits.position_of(slot_of_position[p]) == static_cast<int64_t>(p));
            }
            // The fold after each successful edit must match a fresh build of the sets.
            const nuvaro::IndexRows folded = edits.merged(main, n_terms);
            CHECK_MSG(postings_match(folded.postings, sets, n_terms), "fold, round %d step %d", round, step);
            CHECK(documents_match(folded.documents, sets));
            if (sets.empty()) break;

            // Searches read the main rows and the edits together, in slot space.
            const nuvaro::PendingSource source{postings, edits};
            // Sizes come from the slot count, because the search reads the main rows and the edits
            // in slot space.
            const int32_t slots = static_cast<int32_t>(edits.slots());
            const int32_t k = 1 + static_cast<int32_t>(rng() % 5);
            std::vector<int32_t> query;
            for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i)
                query.push_back(static_cast<int32_t>(rng() % n_terms));
            std::set<int64_t> allowed;
            // -1 and one past the last position sit among the candidates but never in `allowed`,
            // so mark_positions must skip them.
            std::vector<int64_t> candidates{-1, static_cast<int64_t>(sets.size())};
            for (size_t p = 0; p < sets.size(); ++p)
                if (rng() % 2) allowed.insert(static_cast<int64_t>(p)), candidates.push_back(static_cast<int64_t>(p));
            std::vector<uint8_t> mask(static_cast<size_t>(slots), 0);
            edits.mark_positions(candidates.data(), static_cast<int64_t>(candidates.size()), mask.data());
            for (const bool restricted : {false, true}) {
                const int64_t offsets[] = {0, static_cast<int64_t>(query.size())};
                const nuvaro::QueryTermBatch batch{query.data(), offsets, 1};
                nuvaro::CountBuffers buffers;
                CHECK(buffers.allocate(1, slots, nuvaro::scratch_needs_in(batch, source, slots), k));
                std::vector<int64_t> ids(static_cast<size_t>(k));
                std::vector<double> scores(static_cast<size_t>(k));
                // A null mask searches everything; otherwise only the marked positions count.
                CHECK(nuvaro::count_topk(source, batch, slots, k, restricted ? mask.data() : nullptr, 1, buffers,
                                         ids.data(), scores.data()));
                const auto hits = expected_hits(sets, query, restricted ? &allowed : nullptr, k);
                // Expected ids are positions; unused places must read id -1 and score 0.
                for (int32_t i = 0; i < k; ++i) {
                    const bool hit = static_cast<size_t>(i) < hits.size();
                    CHECK_MSG(ids[i] == (hit ? hits[i].first : -1) && scores[i] == (hit ? hits[i].second : 0.0),
                              "search, round %d step %d slot %d", round, step, i);
                }
            }
        }
    }
}

static void test_postings_faults() {
    struct Case {
        std::vector<int64_t> indptr, indices;
        int64_t n_docs, n_terms;
        const char* fault;  // nullptr: sound
    };
    // The first sound case is two terms over three documents: term 0 lists documents 0 and 2, and
    // term 1 lists document 1. Each faulty case breaks one rule: indptr {0, 2} is one entry short
    // for two terms; {0, 1, 2} ends at 2 with three indices; 3 and -1 fall outside three
    // documents; {2, 0} is out of order; and {1, 1} repeats a document.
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
        // Faults are matched by a substring of the message, and a sound input must give an empty
        // message.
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
    // mkstemp replaces the trailing XXXXXX in place, so the name must be a writable array rather
    // than a literal.
    char name[] = "/tmp/keyword_postings_ids_XXXXXX";
    const int fd = mkstemp(name);
    CHECK(fd >= 0);
    // The descriptor is closed at once, because the file is written again by name.
    close(fd);
    // The ids text is copied as given, and each row is written in its stored order: the set {1, 3}
    // is stored as 3, 1 by rows_of, so the file shows [3, 1]; 0 means success.
    CHECK(nuvaro::write_ids_json(name, "[\"a\", \"b\", \"c\"]", rows_of({{3, 1}, {}, {2}})) == 0);
    std::FILE* file = std::fopen(name, "rb");
    char buffer[256] = {};
    // Reads at most 255 bytes, and the comparison uses `size` rather than the terminator.
    const size_t size = std::fread(buffer, 1, sizeof(buffer) - 1, file);
    std::fclose(file);
    // The file is removed before the content is checked, so a failing check does not leave it
    // behind.
    std::remove(name);
    CHECK(std::string(buffer, size) == "{\"ids\": [\"a\", \"b\", \"c\"], \"doc_terms\": [[3, 1], [], [2]]}");
    // When the file cannot be opened, the errno value is returned; a missing directory gives
    // ENOENT.
    CHECK(nuvaro::write_ids_json("/nonexistent-dir/ids.json", "[]", {}) == ENOENT);
}

int main() {
    test_token_table();
    test_scanners();
    test_batch_rows();
    test_packed_rows();
    test_pending_edits_against_sets();
    test_postings_faults();
    test_ids_file();
    return nuvaro_test::summary("test_keyword_postings");
}
