// Tests of nuvaro/cascade_rows.hpp: only positive-score text hits survive, in order and
// packed to the front; rows with none are counted and flagged; rows of two searches are
// placed back by their targets with the tail filled; rows are picked out of a block with
// their tail filled; a thread team, and keeping no scores, change none of it.
#include "nuvaro/cascade_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "check.hpp"

static void test_keep_positive_text_hits() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Row 0: mixed, a zero in the middle; row 1: all zero; row 2: -1 padding and NaN;
    // row 3: negative scores only.
    const std::vector<int64_t> ids = {4, 7, 2, 9, /**/ 0, 1, 2, 3, /**/ 5, -1, 6, 8, /**/ 1, 2, -1, -1};
    const std::vector<double> scores = {2.5, 0.0, 1.5, 0.0, /**/ 0, 0, 0, 0, /**/ 3.0, 0.0, nan, 0.5,
                                        /**/ -1.0, -2.0, 0, 0};
    std::vector<int64_t> kept_ids(ids.size(), 99);
    std::vector<double> kept_scores(ids.size(), 99.0);
    std::vector<uint8_t> matched(4, 7);
    const int64_t missed =
        nuvaro::keep_positive_text_hits(ids.data(), scores.data(), 4, 4, kept_ids.data(), kept_scores.data(), matched.data());
    CHECK(missed == 2);
    const std::vector<int64_t> want_ids = {4, 2, -1, -1, /**/ -1, -1, -1, -1, /**/ 5, 8, -1, -1, /**/ -1, -1, -1, -1};
    const std::vector<double> want_scores = {2.5, 1.5, 0, 0, /**/ 0, 0, 0, 0, /**/ 3.0, 0.5, 0, 0, /**/ 0, 0, 0, 0};
    CHECK(kept_ids == want_ids);
    CHECK(kept_scores == want_scores);
    CHECK((matched == std::vector<uint8_t>{1, 0, 1, 0}));
    CHECK((nuvaro::rows_where(matched.data(), 4, true) == std::vector<int64_t>{0, 2}));
    CHECK((nuvaro::rows_where(matched.data(), 4, false) == std::vector<int64_t>{1, 3}));
    // No rows, no work.
    CHECK(nuvaro::keep_positive_text_hits(nullptr, nullptr, 0, 4, nullptr, nullptr, nullptr) == 0);
}

static void test_keep_positive_text_runs() {
    // Rows of 3, 1 and 2 hits one after another, kept into rows 3 wide: the same rule
    // row by row, each row's tail padded past its own length.
    const std::vector<int64_t> ids = {4, 7, 2, /**/ 9, /**/ 5, -1};
    const std::vector<double> scores = {2.5, 0.0, 1.5, /**/ 0.0, /**/ 3.0, 0.0};
    const std::vector<int64_t> starts = {0, 3, 4, 6};
    std::vector<int64_t> kept_ids(9, 99);
    std::vector<double> kept_scores(9, 99.0);
    std::vector<uint8_t> matched(3, 7);
    CHECK(nuvaro::keep_positive_text_runs(ids.data(), scores.data(), starts.data(), 3, 3, kept_ids.data(),
                                          kept_scores.data(), matched.data()) == 1);
    CHECK((kept_ids == std::vector<int64_t>{4, 2, -1, /**/ -1, -1, -1, /**/ 5, -1, -1}));
    CHECK((kept_scores == std::vector<double>{2.5, 1.5, 0, /**/ 0, 0, 0, /**/ 3.0, 0, 0}));
    CHECK((matched == std::vector<uint8_t>{1, 0, 1}));
    CHECK(nuvaro::keep_positive_text_runs(nullptr, nullptr, starts.data(), 0, 3, nullptr, nullptr, nullptr) == 0);
}

// A block of text hits whose rows hold every case (positive, zero and NaN scores,
// padding, rows that keep nothing), `rows` x `width`, deterministic.
struct HitBlock {
    std::vector<int64_t> ids;
    std::vector<double> scores;
};

static HitBlock hit_block(int64_t rows, int64_t width) {
    HitBlock block;
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < width; ++j) {
            const int64_t seed = (r * 7919 + j * 104729) % 1009;
            block.ids.push_back(seed % 13 == 0 ? -1 : seed);
            const bool nothing = r % 5 == 3;  // a row that keeps no hit
            block.scores.push_back(nothing || seed % 3 == 0 ? 0.0
                                   : seed % 17 == 0     ? std::numeric_limits<double>::quiet_NaN()
                                                        : 1.0 + double(seed % 11));
        }
    return block;
}

// Kept with and without scores, on one thread and on a team: the ids, the flags and the
// count of rows that kept nothing are the same, and so are the scores where kept.
static void test_keeping_is_the_same_on_a_team_and_without_scores() {
    const int64_t rows = 67, width = 300;
    const HitBlock block = hit_block(rows, width);
    std::vector<int64_t> starts(rows + 1);
    for (int64_t r = 0; r <= rows; ++r) starts[r] = r * width;
    for (bool runs : {false, true}) {
        auto keep = [&](int threads, bool with_scores, std::vector<int64_t>& ids, std::vector<double>& scores,
                        std::vector<uint8_t>& matched) {
            ids.assign(rows * width, 99);
            scores.assign(rows * width, 99.0);
            matched.assign(rows, 7);
            double* kept_scores = with_scores ? scores.data() : nullptr;
            return runs ? nuvaro::keep_positive_text_runs(block.ids.data(), block.scores.data(), starts.data(), rows,
                                                          width, ids.data(), kept_scores, matched.data(), threads)
                        : nuvaro::keep_positive_text_hits(block.ids.data(), block.scores.data(), rows, width,
                                                          ids.data(), kept_scores, matched.data(), threads);
        };
        std::vector<int64_t> want_ids, ids;
        std::vector<double> want_scores, scores;
        std::vector<uint8_t> want_matched, matched;
        const int64_t want_missed = keep(1, true, want_ids, want_scores, want_matched);
        CHECK(want_missed >= rows / 5 && want_missed < rows);
        for (int threads : {1, 4}) {
            CHECK(keep(threads, true, ids, scores, matched) == want_missed);
            CHECK(ids == want_ids && scores == want_scores && matched == want_matched);
            CHECK(keep(threads, false, ids, scores, matched) == want_missed);
            CHECK(ids == want_ids && matched == want_matched);
            CHECK(scores == std::vector<double>(rows * width, 99.0));  // never written
        }
    }
}

static void test_place_rows() {
    std::vector<int64_t> whole(4 * 3, 0);
    const std::vector<int64_t> first = {1, 2, /**/ 3, 4};  // 2 rows of width 2
    const std::vector<int64_t> second = {5, 6, 7};         // 1 row of width 3
    const std::vector<int64_t> first_targets = {0, 3}, second_targets = {1};
    nuvaro::place_rows<int64_t>(first.data(), 2, 2, first_targets.data(), whole.data(), 4, 3, -1);
    nuvaro::place_rows<int64_t>(second.data(), 1, 3, second_targets.data(), whole.data(), 4, 3, -1);
    CHECK((whole == std::vector<int64_t>{1, 2, -1, /**/ 5, 6, 7, /**/ 0, 0, 0, /**/ 3, 4, -1}));
    // A target out of range is skipped rather than written past the block.
    const std::vector<int64_t> bad_targets = {4, -1};
    nuvaro::place_rows<int64_t>(first.data(), 2, 2, bad_targets.data(), whole.data(), 4, 3, 9);
    CHECK((whole == std::vector<int64_t>{1, 2, -1, /**/ 5, 6, 7, /**/ 0, 0, 0, /**/ 3, 4, -1}));
}

static void test_take_rows() {
    const std::vector<int64_t> whole = {1, 2, /**/ 3, 4, /**/ 5, 6};  // 3 rows of width 2
    // Picked rows in the order asked, their tail filled; a source outside the block
    // gives a row of the fill.
    const std::vector<int64_t> sources = {2, 3, 0, -1};
    std::vector<int64_t> part(4 * 3, 0);
    nuvaro::take_rows<int64_t>(whole.data(), 3, 2, sources.data(), 4, part.data(), 3, -1);
    CHECK((part == std::vector<int64_t>{5, 6, -1, /**/ -1, -1, -1, /**/ 1, 2, -1, /**/ -1, -1, -1}));
    // No sources: every row in turn.
    std::vector<int64_t> every(3 * 4, 0);
    nuvaro::take_rows<int64_t>(whole.data(), 3, 2, nullptr, 3, every.data(), 4, -1);
    CHECK((every == std::vector<int64_t>{1, 2, -1, -1, /**/ 3, 4, -1, -1, /**/ 5, 6, -1, -1}));
    // A team picks what one thread picks.
    const int64_t rows = 61, width = 40;
    const HitBlock block = hit_block(rows, width);
    std::vector<int64_t> picked;
    for (int64_t r = rows - 1; r >= 0; r -= 2) picked.push_back(r);
    const int64_t count = static_cast<int64_t>(picked.size());
    std::vector<int64_t> alone(count * 45), team(count * 45);
    nuvaro::take_rows<int64_t>(block.ids.data(), rows, width, picked.data(), count, alone.data(), 45, -1);
    nuvaro::take_rows<int64_t>(block.ids.data(), rows, width, picked.data(), count, team.data(), 45, -1, 4);
    CHECK(team == alone);
    CHECK(std::equal(alone.begin(), alone.begin() + width, block.ids.begin() + (rows - 1) * width));
    // No rows, no work.
    nuvaro::take_rows<int64_t>(whole.data(), 3, 2, nullptr, 0, nullptr, 3, -1, 4);
}

static void test_copy_threads() {
    const int64_t large = int64_t{1} << 30;
    // One thread unless asked for a team, and for a block too small to share out.
    CHECK(nuvaro::copy_threads(false, 1000, large) == 1);
    CHECK(nuvaro::copy_threads(true, 1000, nuvaro::kCopiedCellsPerThread - 1) == 1);
    CHECK(nuvaro::copy_threads(true, 0, 0) == 1);
    // Never more than one a row.
    CHECK(nuvaro::copy_threads(true, 2, large) <= 2);
    CHECK(nuvaro::copy_threads(true, 1000, 3 * nuvaro::kCopiedCellsPerThread) <= 3);
#ifdef _OPENMP
    CHECK(nuvaro::copy_threads(true, 1000, large) == std::min(1000, std::max(1, omp_get_max_threads())));
#endif
}

static void test_matched_text_depth() {
    // A narrow query keeps the corpus-size depth; a broad one gets the smallest power of
    // two that holds the share of its matches, and never passes the corpus.
    CHECK(nuvaro::matched_text_depth(300, 500, 0.5, 10000) == 300);
    CHECK(nuvaro::matched_text_depth(300, 601, 0.5, 10000) == 512);
    CHECK(nuvaro::matched_text_depth(300, 2000, 0.5, 10000) == 1024);
    CHECK(nuvaro::matched_text_depth(300, 4096, 0.5, 10000) == 2048);
    CHECK(nuvaro::matched_text_depth(300, 10000, 0.9, 10000) == 10000);
    CHECK(nuvaro::matched_text_depth(300, 10000, 1.0, 10000) == 10000);
    CHECK(nuvaro::matched_text_depth(6000, 10000, 1.0, 10000) == 10000);
    // A depth that already holds the corpus, or none, is left alone.
    CHECK(nuvaro::matched_text_depth(10000, 10000, 1.0, 10000) == 10000);
    CHECK(nuvaro::matched_text_depth(0, 10000, 1.0, 10000) == 0);
    // No share (no promise): no deepening.
    CHECK(nuvaro::matched_text_depth(300, 10000, 0.0, 10000) == 300);
    CHECK(nuvaro::matched_share(std::numeric_limits<double>::quiet_NaN()) == 0.0);
    // The share never falls as the promise rises, and a count-scored side searches more.
    for (bool counts : {false, true}) {
        double last = 0.0;
        for (double promised = 0.5; promised <= 1.0; promised += 0.01) {
            const double share = nuvaro::matched_share(promised, counts);
            CHECK(share >= last && share <= 1.0);
            CHECK(share >= nuvaro::matched_share(promised, false));
            last = share;
        }
    }
}

static void test_head_text_depth() {
    const nuvaro::HeadRule twice{2.0, 0.0};
    // A head whose multiple fits in the corpus-size depth keeps it; a larger one gets the
    // smallest power of two holding the multiple, never past the matches or the corpus.
    CHECK(nuvaro::head_text_depth(300, 100, 9000, twice, 10000) == 300);
    CHECK(nuvaro::head_text_depth(300, 151, 9000, twice, 10000) == 512);
    CHECK(nuvaro::head_text_depth(300, 1500, 9000, twice, 10000) == 4096);
    CHECK(nuvaro::head_text_depth(300, 400, 500, twice, 10000) == 512);
    CHECK(nuvaro::head_text_depth(300, 200, 290, twice, 10000) == 300);
    CHECK(nuvaro::head_text_depth(300, 4000, 9000, twice, 6000) == 6000);
    // A small head of a broad query: the share of its matches, where the rule keeps one.
    CHECK(nuvaro::head_text_depth(300, 10, 9000, nuvaro::HeadRule{2.0, 0.5}, 10000) == 8192);
    // A depth that already holds the corpus, or none, is left alone.
    CHECK(nuvaro::head_text_depth(10000, 9000, 10000, twice, 10000) == 10000);
    CHECK(nuvaro::head_text_depth(0, 9000, 10000, twice, 10000) == 0);
    // No promise: no deepening. A higher promise never searches less.
    const nuvaro::HeadRule none = nuvaro::head_rule(std::numeric_limits<double>::quiet_NaN());
    CHECK(none.factor == 0.0 && none.share == 0.0);
    CHECK(nuvaro::head_text_depth(300, 5000, 9000, none, 10000) == 300);
    nuvaro::HeadRule last = nuvaro::head_rule(0.5);
    for (double promised = 0.5; promised <= 1.0; promised += 0.01) {
        const nuvaro::HeadRule rule = nuvaro::head_rule(promised);
        CHECK(rule.factor >= last.factor && rule.share >= last.share && rule.factor > 0.0 && rule.share <= 1.0);
        last = rule;
    }
}

static void test_depth_within_matches() {
    CHECK(nuvaro::depth_within_matches(5000, 9000) == 5000);
    CHECK(nuvaro::depth_within_matches(5000, 5000) == 5000);
    CHECK(nuvaro::depth_within_matches(117033, 2000) == 2048);
    CHECK(nuvaro::depth_within_matches(117033, 2048) == 2048);
    CHECK(nuvaro::depth_within_matches(3000, 2049) == 3000);  // never past the depth
    CHECK(nuvaro::depth_within_matches(300, 0) == 1);
    CHECK(nuvaro::depth_within_matches(300, 1) == 1);
    CHECK(nuvaro::depth_within_matches(1, 0) == 1);
}

int main() {
    test_keep_positive_text_hits();
    test_keep_positive_text_runs();
    test_keeping_is_the_same_on_a_team_and_without_scores();
    test_place_rows();
    test_take_rows();
    test_copy_threads();
    test_matched_text_depth();
    test_head_text_depth();
    test_depth_within_matches();
    return nuvaro_test::summary("cascade_rows");
}
