// Tests of nuvaro/count_topk.hpp: the ranking rule (score descending, rank ascending)
// and the row fill, the candidate mask, documents that no longer count, counts wider
// than a byte, serial and team agreement against a reference, buffers that do not fit,
// and a stop check.
#include "nuvaro/count_topk.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "check.hpp"

// Postings given as one document list per term. Ranks (null: a document is its own
// rank) reorder the documents or drop them (-1); a result names rank + 1000, so a
// kernel that wrote a rank or a document instead of the position is caught.
struct ListSource {
    const std::vector<std::vector<int64_t>>& lists;
    const std::vector<int64_t>* ranks = nullptr;

    int64_t count(int32_t term) const noexcept { return static_cast<int64_t>(lists[static_cast<size_t>(term)].size()); }
    template <class Visit>
    void for_each(int32_t term, Visit&& visit) const noexcept {
        for (int64_t doc : lists[static_cast<size_t>(term)]) visit(doc);
    }
    int64_t rank(int64_t doc) const noexcept { return ranks ? (*ranks)[static_cast<size_t>(doc)] : doc; }
    int64_t position(int64_t rank) const noexcept { return rank + 1000; }
};

using TermLists = std::vector<std::vector<int32_t>>;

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

struct Rows {
    std::vector<int64_t> ids;
    std::vector<double> scores;
    bool operator==(const Rows& other) const { return ids == other.ids && scores == other.scores; }
};

// The batch on a team of `team` (1: serial), rows starting at the fill values.
static Rows run(const ListSource& source, const Queries& queries, int64_t space, int32_t k, int team,
                const std::vector<uint8_t>* mask = nullptr) {
    const nuvaro::QueryTermBatch batch = queries.view();
    Rows out{std::vector<int64_t>(static_cast<size_t>(batch.n_queries * k), -1), std::vector<double>(static_cast<size_t>(batch.n_queries * k), 0.0)};
    nuvaro::CountBuffers buffers;
    CHECK(buffers.allocate(team, space, nuvaro::scratch_needs_in(batch, source, space), k));
    CHECK(nuvaro::count_topk(source, batch, space, k, mask ? mask->data() : nullptr, team, buffers, out.ids.data(),
                             out.scores.data()));
    return out;
}

// The defining order, written the slow way.
static Rows reference(const ListSource& source, const Queries& queries, int64_t space, int32_t k,
                      const std::vector<uint8_t>* mask) {
    const int64_t n_queries = static_cast<int64_t>(queries.offsets.size()) - 1;
    Rows out{std::vector<int64_t>(static_cast<size_t>(n_queries * k), -1), std::vector<double>(static_cast<size_t>(n_queries * k), 0.0)};
    for (int64_t q = 0; q < n_queries; ++q) {
        std::vector<int64_t> counts(static_cast<size_t>(space), 0);
        for (int64_t t = queries.offsets[static_cast<size_t>(q)]; t < queries.offsets[static_cast<size_t>(q) + 1]; ++t)
            source.for_each(queries.term_ids[static_cast<size_t>(t)], [&](int64_t doc) { ++counts[static_cast<size_t>(doc)]; });
        std::vector<std::pair<int64_t, int64_t>> hits;  // (score, rank)
        for (int64_t d = 0; d < space; ++d)
            if (counts[static_cast<size_t>(d)] > 0 && (!mask || (*mask)[static_cast<size_t>(d)]) && source.rank(d) >= 0)
                hits.push_back({counts[static_cast<size_t>(d)], source.rank(d)});
        std::sort(hits.begin(), hits.end(), [](auto& a, auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
        for (size_t j = 0; j < std::min<size_t>(static_cast<size_t>(k), hits.size()); ++j) {
            out.ids[static_cast<size_t>(q * k) + j] = source.position(hits[j].second);
            out.scores[static_cast<size_t>(q * k) + j] = static_cast<double>(hits[j].first);
        }
    }
    return out;
}

static Rows expect(std::vector<int64_t> ids, const std::vector<double>& scores) {
    for (int64_t& id : ids) id = id < 0 ? -1 : id + 1000;
    return {ids, scores};
}

static void test_order_and_fill() {
    const std::vector<std::vector<int64_t>> lists{{5, 2}, {9, 5, 2, 7}, {1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
    const std::vector<uint8_t> nothing_allowed(10, 0);
    const std::vector<uint8_t> only_7_and_9{0, 0, 0, 0, 0, 0, 0, 1, 0, 1};
    // 2 and 5 trade places and 9 no longer counts.
    const std::vector<int64_t> reordered{0, 1, 5, 3, 4, 2, 6, 7, 8, -1};
    const struct {
        const char* name;
        std::vector<std::vector<int32_t>> queries;
        int32_t k;
        const std::vector<uint8_t>* mask;
        const std::vector<int64_t>* ranks;
        Rows want;
    } cases[] = {
        // Ties come out by rank, not by posting order (5 before 2 in term 0).
        {"ties by rank", {{0}}, 4, nullptr, nullptr, expect({2, 5, -1, -1}, {1, 1, 0, 0})},
        {"ties follow the source's ranks", {{0}}, 4, nullptr, &reordered, expect({2, 5, -1, -1}, {1, 1, 0, 0})},
        {"repeated term counts twice", {{2, 2}}, 4, nullptr, nullptr, expect({1, -1, -1, -1}, {2, 0, 0, 0})},
        {"scores then ranks", {{1, 0, 2}}, 4, nullptr, nullptr, expect({2, 5, 1, 7}, {2, 2, 1, 1})},
        {"k = 1", {{1, 0}}, 1, nullptr, nullptr, expect({2}, {2})},
        {"k past the matches", {{2}}, 3, nullptr, nullptr, expect({1, -1, -1}, {1, 0, 0})},
        // A query without terms keeps its row; its neighbours are scored.
        {"empty query among others", {{2}, {}, {0}}, 2, nullptr, nullptr, expect({1, -1, -1, -1, 2, 5}, {1, 0, 0, 0, 1, 1})},
        {"mask", {{1, 3}}, 3, &only_7_and_9, nullptr, expect({7, 9, -1}, {2, 2, 0})},
        {"mask and a dropped document", {{1, 3}}, 3, &only_7_and_9, &reordered, expect({7, -1, -1}, {2, 0, 0})},
        {"empty mask excludes all", {{0, 1}}, 4, &nothing_allowed, nullptr, expect({-1, -1, -1, -1}, {0, 0, 0, 0})},
        // Term 3 reaches every document: the walk over all counts.
        {"dense query", {{3, 1}}, 3, nullptr, &reordered, expect({2, 5, 7}, {2, 2, 2})},
    };
    for (const auto& c : cases) {
        for (int team : {1, 3}) {
            const Rows got = run(ListSource{lists, c.ranks}, Queries(c.queries), 10, c.k, team, c.mask);
            CHECK_MSG(got == c.want, "case '%s', team %d", c.name, team);
        }
    }
}

// Scores past a byte's range: a count of 300 must not wrap.
static void test_long_queries_count_wide() {
    const std::vector<std::vector<int64_t>> lists{{3}, {1, 3}};
    std::vector<int32_t> query(300, 1);
    query.push_back(0);
    for (int team : {1, 2}) {
        const Rows got = run(ListSource{lists}, Queries(TermLists{query, {0}}), 4, 2, team);
        CHECK(got == expect({3, 1, 3, -1}, {301, 300, 1, 0}));
    }
}

static void test_matches_reference_on_random_batches() {
    omp_set_num_threads(4);
    std::mt19937_64 rng(2024);
    for (int trial = 0; trial < 40; ++trial) {
        // Short lists over many documents are listed, long ones walked; one batch
        // (and one set of buffers) mixes both.
        const int64_t space = 1 + static_cast<int64_t>(rng() % (trial % 2 ? 300 : 3000));
        const int32_t n_terms = 1 + static_cast<int32_t>(rng() % 40);
        std::vector<std::vector<int64_t>> lists(static_cast<size_t>(n_terms));
        for (auto& docs : lists) {
            std::vector<int64_t> all(static_cast<size_t>(space));
            for (int64_t d = 0; d < space; ++d) all[static_cast<size_t>(d)] = d;
            std::shuffle(all.begin(), all.end(), rng);  // distinct, any order
            all.resize(rng() % 2 ? rng() % std::min<int64_t>(space + 1, 8) : rng() % (space + 1));
            docs = all;
        }
        std::vector<std::vector<int32_t>> query_terms(1 + rng() % 50);
        for (auto& terms : query_terms) {
            terms.resize(rng() % 8);  // repeats allowed
            for (auto& t : terms) t = static_cast<int32_t>(rng() % uint64_t(n_terms));
        }
        std::vector<uint8_t> mask(static_cast<size_t>(space));
        for (auto& allowed : mask) allowed = (rng() % 3) != 0;
        // Ranks: a permutation with some documents dropped.
        std::vector<int64_t> ranks(static_cast<size_t>(space));
        for (int64_t d = 0; d < space; ++d) ranks[static_cast<size_t>(d)] = d;
        std::shuffle(ranks.begin(), ranks.end(), rng);
        for (auto& r : ranks)
            if (rng() % 5 == 0) r = -1;
        const Queries queries(query_terms);
        const int32_t k = 1 + static_cast<int32_t>(rng() % 20);
        for (const std::vector<int64_t>* r : {static_cast<const std::vector<int64_t>*>(nullptr), static_cast<const std::vector<int64_t>*>(&ranks)}) {
            for (const std::vector<uint8_t>* m : {static_cast<const std::vector<uint8_t>*>(nullptr), static_cast<const std::vector<uint8_t>*>(&mask)}) {
                const ListSource source{lists, r};
                const Rows want = reference(source, queries, space, k, m);
                CHECK_MSG(run(source, queries, space, k, 1, m) == want, "trial %d serial", trial);
                CHECK_MSG(run(source, queries, space, k, 4, m) == want, "trial %d team", trial);
            }
        }
    }
}

// Buffers made for another batch are refused before any row is written.
static void test_refuses_buffers_that_do_not_fit() {
    const std::vector<std::vector<int64_t>> lists{{0, 1}, {1}, {0, 1, 2, 3, 4, 5, 6, 7}};
    const ListSource source{lists};
    const Queries small(TermLists{{0}});
    std::vector<int64_t> ids(8, -7);
    std::vector<double> scores(8, -7.0);
    const struct {
        const char* name;
        Queries queries;
        int64_t space;
        int32_t k;
        int team;
    } cases[] = {
        {"longer query", Queries(TermLists{std::vector<int32_t>(300, 1)}), 64, 2, 1},
        {"larger space", Queries(TermLists{{0}}), 128, 2, 1},
        {"wider row", Queries(TermLists{{2}}), 64, 8, 1},
        {"larger team", Queries(TermLists{{0}, {1}}), 64, 2, 2},
    };
    for (const auto& c : cases) {
        nuvaro::CountBuffers buffers;
        CHECK(buffers.allocate(1, 64, nuvaro::scratch_needs_in(small.view(), source, 64), 2));
        CHECK_MSG(!nuvaro::count_topk(source, c.queries.view(), c.space, c.k, nullptr, c.team, buffers, ids.data(),
                                      scores.data()),
                  "case '%s'", c.name);
    }
    CHECK(std::count(ids.begin(), ids.end(), -7) == 8 && std::count(scores.begin(), scores.end(), -7.0) == 8);
}

static bool ask_to_stop(void*) { return true; }

// A stop asked for at the first poll skips the queries after it, serially or on a
// team; unasked, every query is scored.
static void test_stop() {
    using namespace std::chrono_literals;
    const int64_t space = 20000, n_queries = 2000;
    std::vector<std::vector<int64_t>> lists(1);
    for (int64_t d = 0; d < space; ++d) lists[0].push_back(d);
    const Queries queries(std::vector<std::vector<int32_t>>(static_cast<size_t>(n_queries), {0}));
    const ListSource source{lists};
    for (int team : {1, 4}) {
        nuvaro::CountBuffers buffers;
        CHECK(buffers.allocate(team, space, nuvaro::scratch_needs_in(queries.view(), source, space), 1));
        std::vector<int64_t> ids(static_cast<size_t>(n_queries), -7);
        std::vector<double> scores(ids.size());
        nuvaro::StopCheck stop(&ask_to_stop, nullptr, 0s);
        CHECK(nuvaro::count_topk(source, queries.view(), space, 1, nullptr, team, buffers, ids.data(), scores.data(), &stop));
        CHECK_MSG(stop.stopped() && std::count(ids.begin(), ids.end(), -7) > 0, "team %d", team);
        CHECK(nuvaro::count_topk(source, queries.view(), space, 1, nullptr, team, buffers, ids.data(), scores.data()));
        CHECK(std::count(ids.begin(), ids.end(), 1000) == n_queries);
    }
}

int main() {
    test_order_and_fill();
    test_long_queries_count_wide();
    test_matches_reference_on_random_batches();
    test_refuses_buffers_that_do_not_fit();
    test_stop();
    return nuvaro_test::summary("count_topk");
}
