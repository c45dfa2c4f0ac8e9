// Tests of nuvaro/rank_fusion.hpp: the fusion rule and its tie order against a plain
// reference, padding, growth of the score table, NaN scores, serial and parallel rows
// over strided matrices, and the sharded global ranking.
#include "nuvaro/rank_fusion.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "check.hpp"

using Ids = std::vector<int64_t>;
using Row = std::pair<Ids, std::vector<double>>;

// The rule written the obvious way: first-appearance order, sums from 0.0, stable sort.
static Row reference(const std::vector<Ids>& lists, const std::vector<double>& weights, int64_t c, int64_t top_k,
                     bool skip_padding = true) {
    std::vector<std::pair<int64_t, double>> seen;
    for (size_t l = 0; l < lists.size(); ++l) {
        int64_t rank = 0;
        for (int64_t id : lists[l]) {
            if (id < 0) {
                if (!skip_padding) ++rank;
                continue;
            }
            const double earned = weights[l] / static_cast<double>(c + rank + 1);
            auto at = std::find_if(seen.begin(), seen.end(), [&](const auto& p) { return p.first == id; });
            if (at == seen.end())
                seen.push_back({id, 0.0 + earned});
            else
                at->second = at->second + earned;
            ++rank;
        }
    }
    std::stable_sort(seen.begin(), seen.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
    Row row{Ids(top_k, -1), std::vector<double>(top_k, 0.0)};
    for (size_t j = 0; j < seen.size() && j < static_cast<size_t>(top_k); ++j) {
        row.first[j] = seen[j].first;
        row.second[j] = seen[j].second;
    }
    return row;
}

static nuvaro::IdList list_of(const Ids& ids) { return {ids.data(), static_cast<int64_t>(ids.size()), 1}; }

static Row fuse_two(const Ids& a, const Ids& b, double wa, double wb, int64_t c, int64_t top_k,
                    bool skip_padding = true) {
    nuvaro::FusionScores scratch;
    CHECK(scratch.reserve(a.size() + b.size()));
    Row row{Ids(top_k, 7), std::vector<double>(top_k, 7.0)};
    nuvaro::fuse_pair(scratch, list_of(a), list_of(b), {c, wa, wb, skip_padding, top_k}, row.first.data(),
                      row.second.data());
    return row;
}

static bool same_bits(const std::vector<double>& x, const std::vector<double>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (std::memcmp(&x[i], &y[i], sizeof(double)) != 0) return false;
    return true;
}

static void test_worked_example_and_tie_order() {
    Row row = fuse_two({7, 3, -1}, {3, 9}, 1.0, 1.0, 2, 5);
    CHECK((row.first == Ids{3, 7, 9, -1, -1}));
    CHECK(row.second[0] == (0.0 + 1.0 / 4) + 1.0 / 3);
    CHECK(row.second[1] == 1.0 / 3 && row.second[2] == 1.0 / 4 && row.second[3] == 0.0);
    // Equal sums: the id seen first ranks first.
    CHECK((fuse_two({5, 6}, {6, 5}, 1.0, 1.0, 2, 2).first == Ids{5, 6}));
    CHECK((fuse_two({}, {4, 8}, 1.0, 1.0, 0, 3).first == Ids{4, 8, -1}));
    CHECK((fuse_two({-1, -1}, {-1}, 1.0, 1.0, 0, 2).first == Ids{-1, -1}));
    // Nothing is written past top_k, and top_k 0 writes nothing.
    Ids untouched{42};
    std::vector<double> untouched_scores{42.0};
    nuvaro::FusionScores scratch;
    CHECK(scratch.reserve(2));
    Ids a{1}, b{2};
    nuvaro::fuse_pair(scratch, list_of(a), list_of(b), {2, 1.0, 1.0, true, 0}, untouched.data(),
                      untouched_scores.data());
    CHECK(untouched[0] == 42 && untouched_scores[0] == 42.0);
}

static void test_padding_and_repeats() {
    // Padding in the middle takes no rank; without skipping it keeps its place.
    CHECK(fuse_two({5, -1, 6}, {}, 1.0, 1.0, 0, 2).second[1] == 1.0 / 2);
    CHECK(fuse_two({5, -1, 6}, {}, 1.0, 1.0, 0, 2, false).second[1] == 1.0 / 3);
    CHECK((fuse_two({5, -1, 6}, {}, 1.0, 1.0, 0, 3, false).first == Ids{5, 6, -1}));
    // An id twice in one list earns twice.
    Row twice = fuse_two({4, 4}, {}, 1.0, 1.0, 0, 1);
    CHECK(twice.first[0] == 4 && twice.second[0] == 1.0 + 1.0 / 2);
    // Negative zero weights sum from 0.0, as the interpreter's sum does.
    CHECK(!std::signbit(fuse_two({1}, {}, -0.0, 1.0, 0, 1).second[0]));
}

static void test_random_rows_match_reference() {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 400; ++trial) {
        std::uniform_int_distribution<int64_t> width(0, 60), id(-3, 80), c(0, 5), top(0, 50);
        Ids a(width(rng)), b(width(rng));
        for (auto& x : a) x = id(rng);
        for (auto& x : b) x = id(rng);
        const double wa = std::uniform_real_distribution<double>(-1, 2)(rng);
        const double wb = std::uniform_real_distribution<double>(-1, 2)(rng);
        const int64_t cc = c(rng), k = top(rng);
        const bool skip = trial % 3 != 0;
        Row got = fuse_two(a, b, wa, wb, cc, k, skip);
        Row want = reference({a, b}, {wa, wb}, cc, k, skip);
        CHECK(got.first == want.first);
        CHECK(same_bits(got.second, want.second));
    }
}

static void test_growth_keeps_the_row() {
    // The N-list path grows the table list by list; ids seen before growing keep their
    // sums and their place in the tie order.
    nuvaro::FusionScores scores;
    CHECK(scores.reserve(2));
    scores.clear();
    scores.add(10, 0.5);
    scores.add(11, 0.5);
    CHECK(scores.reserve(500));
    for (int64_t id = 0; id < 400; ++id) scores.add(id + 100, 0.001);
    scores.add(10, 0.25);
    CHECK(scores.size() == 402);
    Ids ids(3);
    std::vector<double> out(3);
    scores.write_best(3, ids.data(), out.data());
    CHECK((ids == Ids{10, 11, 100}));
    CHECK(out[0] == 0.75 && out[1] == 0.5);
}

static void test_nan_scores_rank_last() {
    const double inf = std::numeric_limits<double>::infinity();
    // Id 1 sums +inf and -inf: NaN, ranked after the numbers though it came first.
    Row row = fuse_two({1, 2, 3}, {1}, inf, -inf, 0, 3);
    CHECK((row.first == Ids{2, 3, 1}));
    CHECK(std::isnan(row.second[2]));
    // Many NaN among numbers: a strict weak order, so the sort stays in its range.
    Ids a, b;
    for (int64_t id = 0; id < 200; ++id) a.push_back(id), b.push_back(id % 3 ? id : 1000 + id);
    Row many = fuse_two(a, b, inf, -inf, 0, 200);
    CHECK(std::isinf(many.second[0]) && std::isnan(many.second[199]));
}

// A (rows x width) matrix stored column-major, read through its strides.
struct ColumnMajor {
    std::vector<int64_t> data;
    int64_t rows, cols;
    int64_t at(int64_t r, int64_t j) const { return data[j * rows + r]; }
    nuvaro::IdMatrix matrix() const { return {data.data(), rows, cols, 1, rows}; }
};

static ColumnMajor random_matrix(std::mt19937_64& rng, int64_t rows, int64_t cols) {
    ColumnMajor m{std::vector<int64_t>(rows * cols), rows, cols};
    std::uniform_int_distribution<int64_t> id(-2, 3 * cols + 1);
    for (auto& x : m.data) x = id(rng);
    return m;
}

static void test_strided_rows_serial_and_parallel() {
    std::mt19937_64 rng(11);
    const ColumnMajor a = random_matrix(rng, 301, 17), b = random_matrix(rng, 301, 9);
    const int64_t top_k = 12;
    const nuvaro::PairFusion how{3, 0.7, 1.3, true, top_k};
    Ids serial(301 * top_k), parallel(301 * top_k);
    std::vector<double> serial_scores(301 * top_k), parallel_scores(301 * top_k);
    CHECK(nuvaro::fuse_pair_rows(a.matrix(), b.matrix(), how, 1, serial.data(), serial_scores.data()));
    CHECK(nuvaro::fuse_pair_rows(a.matrix(), b.matrix(), how, 4, parallel.data(), parallel_scores.data()));
    CHECK(serial == parallel);
    CHECK(same_bits(serial_scores, parallel_scores));
    for (int64_t r = 0; r < 301; r += 50) {
        Ids row_a(17), row_b(9);
        for (int64_t j = 0; j < 17; ++j) row_a[j] = a.at(r, j);
        for (int64_t j = 0; j < 9; ++j) row_b[j] = b.at(r, j);
        Row want = reference({row_a, row_b}, {0.7, 1.3}, 3, top_k);
        CHECK(Ids(serial.begin() + r * top_k, serial.begin() + (r + 1) * top_k) == want.first);
    }
    CHECK(nuvaro::fusion_threads(false, 100) == 1);
    CHECK(nuvaro::fusion_threads(true, 1) == 1);
    CHECK(nuvaro::fusion_threads(true, 2) == std::min(2, std::max(1, omp_get_max_threads())));
}

// ---------------------------------------------------------------- sharded hits

struct Blocks {
    int64_t shards, queries, text_width, vector_width;
    std::vector<int64_t> text_ids, vector_ids;
    std::vector<double> text_scores;
    std::vector<float> distances;
    Blocks(int64_t s, int64_t q, int64_t tw, int64_t vw)
        : shards(s), queries(q), text_width(tw), vector_width(vw), text_ids(s * q * tw, -1),
          vector_ids(s * q * vw, -1), text_scores(s * q * tw, 0.0), distances(s * q * vw, 0.0f) {}
    nuvaro::ShardBlock<double> text() const { return {text_ids.data(), text_scores.data(), shards, queries, text_width}; }
    nuvaro::ShardBlock<float> vector() const {
        return {vector_ids.data(), distances.data(), shards, queries, vector_width};
    }
};

static Row fuse_shards(const Blocks& blocks, const Ids& starts, int64_t top_k, int64_t c = 2, double wt = 1.0,
                       double wv = 1.0) {
    Row row{Ids(blocks.queries * top_k), std::vector<double>(blocks.queries * top_k)};
    CHECK(nuvaro::fuse_shard_hits(blocks.text(), blocks.vector(), starts.data(), {c, wt, wv, top_k}, row.first.data(),
                                  row.second.data()));
    return row;
}

static void test_one_shard_equals_pair_fusion_with_offset() {
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 100; ++trial) {
        Blocks blocks(1, 1, 1 + trial % 13, 1 + trial % 7);
        Ids text, vector;
        double score = 10.0;
        float distance = 0.0f;
        std::uniform_int_distribution<int64_t> id(-1, 20);
        for (int64_t j = 0; j < blocks.text_width; ++j) {
            blocks.text_ids[j] = id(rng);
            blocks.text_scores[j] = score -= std::uniform_real_distribution<double>(0, 1)(rng);
            text.push_back(blocks.text_ids[j] < 0 ? -1 : blocks.text_ids[j] + 100);
        }
        for (int64_t j = 0; j < blocks.vector_width; ++j) {
            blocks.vector_ids[j] = id(rng);
            blocks.distances[j] = distance += 1.0f + trial % 2;
            vector.push_back(blocks.vector_ids[j] < 0 ? -1 : blocks.vector_ids[j] + 100);
        }
        Row got = fuse_shards(blocks, {100}, 8, 2, 0.4, 0.6);
        Row want = fuse_two(text, vector, 0.4, 0.6, 2, 8);
        CHECK(got.first == want.first);
        CHECK(same_bits(got.second, want.second));
    }
}

static void test_global_ranking_across_shards() {
    // Shard 0 (start 0) text hits 0 (score 4) and 1 (score 2); shard 1 (start 10) text
    // hit 0 (score 4, ties with shard 0's best: shard 0 first) and an empty slot with a
    // large score, which is ignored. Vector: shard 1's hit 1 at distance 1 beats shard
    // 0's hit 1 at distance 3; an empty slot with distance 0 is ignored.
    Blocks blocks(2, 1, 3, 2);
    blocks.text_ids = {0, 1, -1, 0, -1, -1};
    blocks.text_scores = {4.0, 2.0, 0.0, 4.0, 99.0, 0.0};
    blocks.vector_ids = {1, -1, 1, -1};
    blocks.distances = {3.0f, 0.0f, 1.0f, 0.0f};
    Row row = fuse_shards(blocks, {0, 10}, 5, 0);
    // Text ranking: 0, 10, 1; vector ranking: 11, 1. 0 and 11 tie at 1.0: 0 came first.
    CHECK((row.first == Ids{0, 11, 1, 10, -1}));
    CHECK(row.second[0] == 1.0 && row.second[1] == 1.0);
    CHECK(row.second[2] == (0.0 + 1.0 / 3) + 1.0 / 2 && row.second[3] == 1.0 / 2);
    // Queries are fused apart: the second query sees only its own slots.
    Blocks two(1, 2, 1, 1);
    two.text_ids = {3, 5};
    two.text_scores = {1.0, 1.0};
    Row rows = fuse_shards(two, {0}, 1);
    CHECK((rows.first == Ids{3, 5}));
}

static void test_text_scores_that_are_not_positive_keep_their_order() {
    // All-zero or negative maxima are not divided by: the order stays the raw order.
    Blocks blocks(1, 1, 3, 1);
    blocks.text_ids = {7, 8, 9};
    blocks.text_scores = {-3.0, -1.0, -2.0};
    Row row = fuse_shards(blocks, {0}, 3, 0);
    CHECK((row.first == Ids{8, 9, 7}));
    blocks.text_scores = {0.0, 0.0, 0.0};
    CHECK((fuse_shards(blocks, {0}, 3, 0).first == Ids{7, 8, 9}));
}

int main() {
    test_worked_example_and_tie_order();
    test_padding_and_repeats();
    test_random_rows_match_reference();
    test_growth_keeps_the_row();
    test_nan_scores_rank_last();
    test_strided_rows_serial_and_parallel();
    test_one_shard_equals_pair_fusion_with_offset();
    test_global_ranking_across_shards();
    test_text_scores_that_are_not_positive_keep_their_order();
    return nuvaro_test::summary("rank_fusion");
}
