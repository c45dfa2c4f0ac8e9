// Tests of nuvaro/presence_topk.hpp: result order and fill, the candidate
// mask, serial and parallel agreement, and every refusal of the validation.
#include "nuvaro/presence_topk.hpp"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"

// A posting index built from one document list per term.
struct Postings {
    std::vector<int64_t> indptr{0};
    std::vector<int64_t> indices;

    explicit Postings(const std::vector<std::vector<int64_t>>& lists) {
        for (const auto& docs : lists) {
            indices.insert(indices.end(), docs.begin(), docs.end());
            indptr.push_back(static_cast<int64_t>(indices.size()));
        }
    }
    nuvaro::PostingLists view() const {
        return {indptr.data(), static_cast<int64_t>(indptr.size()), indices.data(),
                static_cast<int64_t>(indices.size())};
    }
};

struct Queries {
    std::vector<int32_t> term_ids;
    std::vector<int64_t> offsets{0};

    explicit Queries(const std::vector<std::vector<int32_t>>& queries) {
        for (const auto& terms : queries) {
            term_ids.insert(term_ids.end(), terms.begin(), terms.end());
            offsets.push_back(static_cast<int64_t>(term_ids.size()));
        }
    }
    nuvaro::QueryTermBatch view() const {
        return {term_ids.data(), offsets.data(), static_cast<int64_t>(offsets.size()) - 1};
    }
};

struct TopK {
    std::vector<int64_t> ids;
    std::vector<double> scores;
};

enum class Path { Serial, Parallel };

// Runs a batch as the binding does: validate, allocate, score over rows that
// start at the fill values.
static TopK run(Path path, const Queries& queries, const Postings& postings, int32_t n_docs, int32_t k,
                const std::vector<uint8_t>* mask = nullptr) {
    const nuvaro::QueryTermBatch batch = queries.view();
    TopK out{std::vector<int64_t>(batch.n_queries * k, -1), std::vector<double>(batch.n_queries * k, 0.0)};
    const nuvaro::PostingCheckResult check = nuvaro::validate_query_postings(
        queries.term_ids.data(), static_cast<int64_t>(queries.term_ids.size()), postings.view(), n_docs);
    CHECK(check.ok());
    const uint8_t* mask_data = mask ? mask->data() : nullptr;
    if (path == Path::Serial) {
        nuvaro::PresenceScratch scratch;
        CHECK(scratch.allocate(n_docs, nuvaro::scratch_needs(batch, postings.view(), n_docs)));
        CHECK(nuvaro::presence_topk_serial(batch, postings.view(), n_docs, k, mask_data, scratch, out.ids.data(),
                                           out.scores.data()));
    } else {
        CHECK(nuvaro::presence_topk_parallel(batch, postings.view(), n_docs, k, mask_data, out.ids.data(),
                                             out.scores.data()) == 0);
    }
    return out;
}

static bool same(const TopK& a, const TopK& b) { return a.ids == b.ids && a.scores == b.scores; }

static TopK expect(const std::vector<int64_t>& ids, const std::vector<double>& scores) { return {ids, scores}; }

// The defining order, written the slow way: count, keep allowed documents
// with a score of at least 1, sort by score descending then position.
static TopK reference(const Queries& queries, const Postings& postings, int32_t n_docs, int32_t k,
                      const std::vector<uint8_t>* mask) {
    const int64_t n_queries = static_cast<int64_t>(queries.offsets.size()) - 1;
    TopK out{std::vector<int64_t>(n_queries * k, -1), std::vector<double>(n_queries * k, 0.0)};
    for (int64_t q = 0; q < n_queries; ++q) {
        std::vector<int32_t> counts(n_docs, 0);
        for (int64_t t = queries.offsets[q]; t < queries.offsets[q + 1]; ++t) {
            const int32_t term = queries.term_ids[t];
            for (int64_t p = postings.indptr[term]; p < postings.indptr[term + 1]; ++p) ++counts[postings.indices[p]];
        }
        std::vector<int32_t> hits;
        for (int32_t d = 0; d < n_docs; ++d) {
            if (counts[d] > 0 && (!mask || (*mask)[d])) hits.push_back(d);
        }
        std::stable_sort(hits.begin(), hits.end(), [&](int32_t a, int32_t b) { return counts[a] > counts[b]; });
        for (int64_t j = 0; j < std::min<int64_t>(k, hits.size()); ++j) {
            out.ids[q * k + j] = hits[j];
            out.scores[q * k + j] = counts[hits[j]];
        }
    }
    return out;
}

static void test_worked_example_in_both_paths() {
    // term 0 -> {0, 2}, term 1 -> {3, 2}: document 2 scores 2, documents 0
    // and 3 score 1 and tie in position order.
    const Postings postings({{0, 2}, {3, 2}});
    const Queries query({{0, 1}});
    std::vector<uint8_t> only_3_and_7(4, 0);
    only_3_and_7[3] = 1;  // 7 lies outside the 4 documents
    for (Path path : {Path::Serial, Path::Parallel}) {
        CHECK(same(run(path, query, postings, 4, 3), expect({2, 0, 3}, {2.0, 1.0, 1.0})));
        CHECK(same(run(path, query, postings, 4, 2), expect({2, 0}, {2.0, 1.0})));
        CHECK(same(run(path, query, postings, 4, 3, &only_3_and_7), expect({3, -1, -1}, {1.0, 0.0, 0.0})));
    }
}

static void test_counts_order_and_fill() {
    const Postings postings({{5, 2}, {9, 5, 2, 7}, {1}});
    const std::vector<uint8_t> nothing_allowed(10, 0);
    const struct {
        const char* name;
        std::vector<std::vector<int32_t>> queries;
        const std::vector<uint8_t>* mask;
        TopK want;
    } cases[] = {
        // Ties come out by position, not by posting order (5 before 2 in term 0).
        {"ties by position", {{0}}, nullptr, expect({2, 5, -1, -1}, {1, 1, 0, 0})},
        // A repeated term counts twice.
        {"repeated term", {{2, 2}}, nullptr, expect({1, -1, -1, -1}, {2, 0, 0, 0})},
        {"scores then positions", {{1, 0, 2}}, nullptr, expect({2, 5, 1, 7}, {2, 2, 1, 1})},
        // A query without terms keeps its row; its neighbours are scored.
        {"empty query among others", {{2}, {}, {0}}, nullptr,
         expect({1, -1, -1, -1, -1, -1, -1, -1, 2, 5, -1, -1}, {1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0})},
        {"empty mask excludes all", {{0, 1}}, &nothing_allowed, expect({-1, -1, -1, -1}, {0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        for (Path path : {Path::Serial, Path::Parallel}) {
            const TopK got = run(path, Queries(c.queries), postings, 10, 4, c.mask);
            if (!same(got, c.want)) std::printf("  case '%s' differs\n", c.name);
            CHECK(same(got, c.want));
        }
    }
}

static void test_serial_refuses_scratch_too_small() {
    const Postings postings({{0, 1}, {1}});
    const Queries queries({{0, 1}});
    std::vector<int64_t> ids(2, -7);
    std::vector<double> scores(2, -7.0);
    nuvaro::PresenceScratch scratch;
    CHECK(scratch.allocate(2, 1));  // buckets for scores up to 1, the query reaches 2
    CHECK(!nuvaro::presence_topk_serial(queries.view(), postings.view(), 2, 2, nullptr, scratch, ids.data(),
                                        scores.data()));
    // Planned for a sparse batch only: a query that needs the dense walk is refused.
    const Postings wide({{0}, {0, 1, 2, 3, 4, 5, 6, 7}});
    const Queries narrow_query(std::vector<std::vector<int32_t>>{{0}});
    const Queries wide_query(std::vector<std::vector<int32_t>>{{1}});
    CHECK(scratch.allocate(64, nuvaro::scratch_needs(narrow_query.view(), wide.view(), 64)));
    CHECK(!nuvaro::presence_topk_serial(wide_query.view(), wide.view(), 8, 2, nullptr, scratch, ids.data(),
                                        scores.data()));
    CHECK(ids[0] == -7 && scores[0] == -7.0);
}

static void test_parallel_and_serial_match_reference_on_random_batches() {
    omp_set_num_threads(4);
    std::mt19937_64 rng(2024);
    for (int trial = 0; trial < 30; ++trial) {
        // Short lists over many documents take the sparse path, long ones the
        // dense walk; one batch (and one scratch) mixes both.
        const int32_t n_docs = 1 + static_cast<int32_t>(rng() % (trial % 2 ? 300 : 3000));
        const int32_t n_terms = 1 + static_cast<int32_t>(rng() % 40);
        std::vector<std::vector<int64_t>> lists(n_terms);
        for (auto& docs : lists) {
            std::vector<int64_t> all(n_docs);
            for (int32_t d = 0; d < n_docs; ++d) all[d] = d;
            std::shuffle(all.begin(), all.end(), rng);
            all.resize(rng() % 2 ? rng() % std::min<int32_t>(n_docs + 1, 8) : rng() % (n_docs + 1));  // distinct, random order
            docs = all;
        }
        std::vector<std::vector<int32_t>> query_terms(1 + rng() % 50);
        for (auto& terms : query_terms) {
            terms.resize(rng() % 8);  // repeats allowed
            for (auto& t : terms) t = static_cast<int32_t>(rng() % n_terms);
        }
        std::vector<uint8_t> mask(n_docs);
        for (auto& allowed : mask) allowed = (rng() % 3) != 0;
        const Postings postings(lists);
        const Queries queries(query_terms);
        const int32_t k = 1 + static_cast<int32_t>(rng() % 20);
        const std::vector<uint8_t>* no_mask = nullptr;
        for (const std::vector<uint8_t>* m : {no_mask, static_cast<const std::vector<uint8_t>*>(&mask)}) {
            const TopK want = reference(queries, postings, n_docs, k, m);
            const TopK serial = run(Path::Serial, queries, postings, n_docs, k, m);
            const TopK parallel = run(Path::Parallel, queries, postings, n_docs, k, m);
            CHECK(same(serial, want));
            CHECK(same(parallel, want));
        }
    }
}

static void test_validation_refuses_each_broken_precondition() {
    const struct {
        const char* name;
        std::vector<int64_t> indptr, indices;
        std::vector<int32_t> term_ids;
        nuvaro::PostingCheck status;
        std::string message;
    } cases[] = {
        {"term beyond indptr", {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4}, {1, 7}, nuvaro::PostingCheck::term_out_of_range,
         "batch_hash_search: term id 7 is outside the 5 rows of indptr"},
        {"negative term", {0, 1}, {0}, {-1}, nuvaro::PostingCheck::term_out_of_range,
         "batch_hash_search: term id -1 is outside the 1 rows of indptr"},
        {"empty indptr", {}, {}, {0}, nuvaro::PostingCheck::term_out_of_range,
         "batch_hash_search: term id 0 is outside the 0 rows of indptr"},
        {"decreasing indptr", {0, 2, 1}, {0, 1}, {1}, nuvaro::PostingCheck::bad_posting_range,
         "batch_hash_search: term 1 has postings indptr[1]=2 to indptr[2]=1, not a range within [0, len(indices)=2]"},
        {"indptr past indices", {0, 3}, {0, 1}, {0}, nuvaro::PostingCheck::bad_posting_range,
         "batch_hash_search: term 0 has postings indptr[0]=0 to indptr[1]=3, not a range within [0, len(indices)=2]"},
        {"negative indptr", {-1, 1}, {0, 1}, {0}, nuvaro::PostingCheck::bad_posting_range,
         "batch_hash_search: term 0 has postings indptr[0]=-1 to indptr[1]=1, not a range within [0, len(indices)=2]"},
        {"document beyond n_docs", {0, 0, 0, 0, 2}, {3, 12}, {3}, nuvaro::PostingCheck::document_out_of_range,
         "batch_hash_search: posting 12 of term 3 is outside [0, n_docs=10)"},
        {"negative document", {0, 1}, {-2}, {0}, nuvaro::PostingCheck::document_out_of_range,
         "batch_hash_search: posting -2 of term 0 is outside [0, n_docs=10)"},
        {"document twice in a list", {0, 1, 1, 4}, {4, 4, 9, 4}, {2}, nuvaro::PostingCheck::duplicate_document,
         "batch_hash_search: document 4 is listed twice in the postings of term 2"},
    };
    for (const auto& c : cases) {
        const nuvaro::PostingLists postings{c.indptr.data(), static_cast<int64_t>(c.indptr.size()), c.indices.data(),
                                            static_cast<int64_t>(c.indices.size())};
        const nuvaro::PostingCheckResult result = nuvaro::validate_query_postings(
            c.term_ids.data(), static_cast<int64_t>(c.term_ids.size()), postings, 10);
        if (result.status != c.status || result.message != c.message) {
            std::printf("  case '%s': got \"%s\"\n", c.name, result.message.c_str());
        }
        CHECK(result.status == c.status);
        CHECK(result.message == c.message);
    }
}

static void test_validation_accepts_what_scoring_may_trust() {
    // A repeated query term, a document shared by two terms, and broken rows
    // that no query reaches are all fine.
    const std::vector<int64_t> indptr{0, 2, 3, 9, 4};  // rows 2 and 3 are broken
    const std::vector<int64_t> indices{4, 1, 4, 99};
    const nuvaro::PostingLists postings{indptr.data(), 5, indices.data(), 4};
    const std::vector<int32_t> term_ids{1, 0, 1, 0};
    const nuvaro::PostingCheckResult result = nuvaro::validate_query_postings(term_ids.data(), 4, postings, 10);
    CHECK(result.ok());
    CHECK(result.message.empty());
}

int main() {
    test_worked_example_in_both_paths();
    test_counts_order_and_fill();
    test_serial_refuses_scratch_too_small();
    test_parallel_and_serial_match_reference_on_random_batches();
    test_validation_refuses_each_broken_precondition();
    test_validation_accepts_what_scoring_may_trust();
    return nuvaro_test::summary("presence_topk");
}
