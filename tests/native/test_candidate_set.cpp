// Tests of nuvaro/candidate_set.hpp: the one pass tells an index's own set from
// one that needs work, and the sorted form drops what lies outside the index and
// repeats, by either strategy, never writing past its capacity; the checked copies a
// search reads take only strictly ascending sets inside the index.
#include "nuvaro/candidate_set.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "check.hpp"

static nuvaro::CandidateScan scan(const std::vector<int64_t>& v, int64_t n, int64_t stride = 1) {
    return nuvaro::scan_candidates(v.data(), static_cast<int64_t>(v.size()) / stride, n, stride);
}

static void test_scan_tells_sorted_unique_in_range() {
    CHECK(scan({}, 10).is_index_set(0));
    CHECK(scan({4}, 10).is_index_set(1));
    CHECK(scan({0, 3, 9}, 10).is_index_set(3));
    // A repeat or a step down is not ascending.
    CHECK(!scan({1, 2, 2, 5}, 10).strictly_ascending);
    CHECK(!scan({5, 1}, 10).strictly_ascending);
    CHECK(!scan({1, 2, 3, 9, 0}, 10).strictly_ascending);
    // Ascending with negatives and positions past n: in range is one run in the middle.
    const nuvaro::CandidateScan edges = scan({std::numeric_limits<int64_t>::min(), -1, 0, 4, 9, 10, 99}, 10);
    CHECK(edges.strictly_ascending);
    CHECK(!edges.is_index_set(7));
    CHECK(edges.in_range == 3);
    CHECK(edges.first_in_range == 2);
    CHECK(scan({-3, -1}, 10).in_range == 0);
    CHECK(scan({0, 1}, 0).in_range == 0);
    // Strided: every second entry, 1 3 5 ascending while the array itself is not.
    const nuvaro::CandidateScan strided = scan({1, 9, 3, 0, 5, 7}, 10, 2);
    CHECK(strided.is_index_set(3));
}

static std::vector<int64_t> reference(const std::vector<int64_t>& v, int64_t n) {
    std::set<int64_t> kept;
    for (int64_t p : v)
        if (p >= 0 && p < n) kept.insert(p);
    return {kept.begin(), kept.end()};
}

static std::vector<int64_t> sorted(const std::vector<int64_t>& v, int64_t n) {
    std::vector<int64_t> out(v.size() + 1, -7);
    const int64_t written = nuvaro::sorted_positions_in_range(v.data(), static_cast<int64_t>(v.size()), n, out.data(),
                                                              static_cast<int64_t>(v.size()));
    CHECK(out[v.size()] == -7);
    out.resize(static_cast<size_t>(written));
    return out;
}

static void test_sorted_positions_match_a_set_on_both_strategies() {
    const std::vector<int64_t> small = {7, 3, 3, -1, 99, 0, std::numeric_limits<int64_t>::max()};
    CHECK((sorted(small, 10) == std::vector<int64_t>{0, 3, 7}));   // dense: bit set
    CHECK((sorted(small, 1 << 20) == std::vector<int64_t>{0, 3, 7, 99}));  // sparse: sort
    CHECK(sorted({}, 10).empty());
    CHECK(sorted({5, 6}, 0).empty());
    std::mt19937_64 rng(3);
    for (int64_t n : {64, 1000, 100000}) {
        for (int64_t count : {1, 50, 5000}) {
            std::vector<int64_t> v(static_cast<size_t>(count));
            for (int64_t& p : v) p = static_cast<int64_t>(rng() % static_cast<uint64_t>(n + 20)) - 10;
            CHECK(sorted(v, n) == reference(v, n));
        }
    }
}

static void test_sorted_positions_stop_at_capacity() {
    // A capacity below the distinct count (the array changed after it was counted)
    // is never passed, by either strategy.
    const std::vector<int64_t> v = {9, 1, 5, 3, 7};
    for (int64_t n : {10, 1 << 20}) {
        std::vector<int64_t> out(3, -7);
        const int64_t written = nuvaro::sorted_positions_in_range(v.data(), 5, n, out.data(), 2);
        CHECK(written == 2);
        CHECK(out[2] == -7);
    }
}

static void test_position_mask_marks_in_range_only() {
    const std::vector<int64_t> v = {2, 2, -1, 5, 0};
    bool any = false;
    nuvaro::PositionMask mask = nuvaro::position_mask(v.data(), 5, 5, &any);
    CHECK(mask != nullptr);
    CHECK(any);
    CHECK((std::vector<uint8_t>(mask.get(), mask.get() + 5) == std::vector<uint8_t>{1, 0, 1, 0, 0}));
    const std::vector<int64_t> outside = {-4, 5, 6};
    nuvaro::PositionMask none = nuvaro::position_mask(outside.data(), 3, 5, &any);
    CHECK(none != nullptr);
    CHECK(!any);
}

// The checked copies take what is strictly ascending and inside [0, n), whatever its
// length (the mask's eight-at-a-time blocks, dense and sparse, and the tail), and
// refuse anything else wherever it sits.
static void test_checked_copies_of_an_ascending_set() {
    std::mt19937_64 rng(3);
    for (int64_t n : {1, 63, 64, 65, 1000}) {
        for (double density : {0.02, 0.5, 0.97, 1.0}) {
            std::vector<int64_t> set;
            for (int64_t p = 0; p < n; ++p)
                if (std::uniform_real_distribution<double>()(rng) < density) set.push_back(p);
            const int64_t count = static_cast<int64_t>(set.size());
            std::vector<uint64_t> bits(static_cast<size_t>((n + 63) / 64), 0), expected(bits);
            for (int64_t p : set) expected[static_cast<size_t>(p >> 6)] |= uint64_t{1} << (p & 63);
            CHECK(nuvaro::mark_ascending_positions(set.data(), count, n, bits.data()));
            CHECK(bits == expected);
            // The portable loop too, where the CPU takes the vector one.
            std::vector<uint64_t> portable(bits.size(), 0);
            CHECK(nuvaro::candidate_detail::mark_ascending_scalar(set.data(), count, n, portable.data()));
            CHECK(portable == expected);
#if NUVARO_X86_DISPATCH
            // Both vector passes, whichever the density picks.
            if (nuvaro::has_features(nuvaro::cpu_features(), nuvaro::cpu::kAvx512f)) {
                std::vector<uint64_t> eight(bits.size(), 0), words(bits.size(), 0);
                CHECK(nuvaro::candidate_detail::mark_ascending_avx512(set.data(), count, n, eight.data()));
                CHECK(nuvaro::candidate_detail::mark_ascending_words_avx512(set.data(), count, n, words.data()));
                CHECK(eight == expected && words == expected);
            }
#endif
            std::vector<int64_t> copy(set.size());
            CHECK(nuvaro::copy_ascending_positions(set.data(), count, n, copy.data()));
            CHECK(copy == set);
            if (count < 2) continue;
            // Every lane of the first vectors, both sides of the middle and the tail.
            std::vector<size_t> places;
            for (size_t at = 0; at < std::min<size_t>(set.size(), 18); ++at) places.push_back(at);
            for (size_t back = 1; back <= std::min<size_t>(set.size(), 10); ++back) places.push_back(set.size() - back);
            places.insert(places.end(), {set.size() / 2 - 1, set.size() / 2, set.size() / 2 + 1});
            for (size_t at : places) {
                if (at >= set.size()) continue;  // a two-entry set has no entry past its middle
                for (int64_t bad : {int64_t{-1}, n, set[at == 0 ? 1 : at - 1], std::numeric_limits<int64_t>::min(),
                                    std::numeric_limits<int64_t>::max()}) {
                    std::vector<int64_t> broken = set;
                    broken[at] = bad;
                    if (bad == set[at]) continue;
                    std::vector<uint64_t> scratch(bits.size(), 0);
                    const bool ascending_in_range =
                        std::is_sorted(broken.begin(), broken.end()) &&
                        std::adjacent_find(broken.begin(), broken.end()) == broken.end() && broken.front() >= 0 &&
                        broken.back() < n;
                    CHECK(nuvaro::mark_ascending_positions(broken.data(), count, n, scratch.data()) ==
                          ascending_in_range);
                    CHECK(nuvaro::candidate_detail::mark_ascending_scalar(broken.data(), count, n,
                                                                          scratch.data()) == ascending_in_range);
#if NUVARO_X86_DISPATCH
                    if (nuvaro::has_features(nuvaro::cpu_features(), nuvaro::cpu::kAvx512f)) {
                        CHECK(nuvaro::candidate_detail::mark_ascending_avx512(broken.data(), count, n,
                                                                              scratch.data()) == ascending_in_range);
                        CHECK(nuvaro::candidate_detail::mark_ascending_words_avx512(
                                  broken.data(), count, n, scratch.data()) == ascending_in_range);
                    }
#endif
                    CHECK(nuvaro::copy_ascending_positions(broken.data(), count, n, copy.data()) ==
                          ascending_in_range);
                }
            }
        }
    }
}

int main() {
    test_checked_copies_of_an_ascending_set();
    test_scan_tells_sorted_unique_in_range();
    test_sorted_positions_match_a_set_on_both_strategies();
    test_sorted_positions_stop_at_capacity();
    test_position_mask_marks_in_range_only();
    return nuvaro_test::summary("candidate_set");
}
