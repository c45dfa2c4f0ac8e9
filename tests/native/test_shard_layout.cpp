// Tests of nuvaro/shard_layout.hpp: the checks of declared shard runs and of what each
// shard holds, the split of a
// candidate set into local positions against a brute-force reference, and the stacking
// of shard hit rows of different widths into fusion blocks.
#include "nuvaro/shard_layout.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"

using Positions = std::vector<int64_t>;

// Each case pairs shard sizes with declared starts and says whether shard_runs_problem should find
// them sound (nullptr) or return a message: a run starting at 1 or overlapping its neighbour, a
// negative size, or a total past the int32 maximum is refused.
static void runs_problem() {
    struct Case {
        Positions sizes, starts;
        bool sound;
    };
    // A total of exactly max32 positions is accepted; one more position in the second case is
    // refused.
    const int64_t max32 = std::numeric_limits<int32_t>::max();
    const Case cases[] = {
        {{}, {}, true},
        {{3, 2}, {0, 3}, true},
        {{0, 4}, {0, 0}, true},  // an empty shard takes no positions
        {{3, 2}, {1, 4}, false},
        {{3, 2}, {0, 2}, false},
        {{-1, 2}, {0, -1}, false},
        {{max32, 0}, {0, max32}, true},
        {{max32, 1}, {0, max32}, false},
        {{std::numeric_limits<int64_t>::max()}, {0}, false},
    };
    for (const Case& c : cases) {
        const char* problem =
            nuvaro::shard_runs_problem(c.sizes.data(), c.starts.data(), static_cast<int64_t>(c.sizes.size()));
        CHECK_MSG((problem == nullptr) == c.sound, "shards %zu: %s", c.sizes.size(), problem ? problem : "sound");
    }
}

// Each case lists the declared count, then the text, vector and code counts; a code count of -1
// means a vector side without codes, and its message then leaves the codes out.
static void counts_problem() {
    struct Case {
        nuvaro::ShardCounts counts;
        const char* problem;  // nullptr: sound
    };
    const Case cases[] = {
        {{3, 3, 3, 3}, nullptr},
        {{3, 3, 3, -1}, nullptr},  // a vector side without codes
        {{0, 0, 0, 0}, nullptr},
        {{5, 5, 3, 3}, "its text side holds 5 documents, its vector side 3 and its codes 3 rows, where 5 are declared"},
        {{4, 3, 3, -1}, "its text side holds 3 documents, its vector side 3, where 4 are declared"},
        {{3, 3, 3, 2}, "its text side holds 3 documents, its vector side 3 and its codes 2 rows, where 3 are declared"},
    };
    // A sound shard yields the empty string, so the expected text must match the whole message.
    for (const Case& c : cases) {
        const std::string problem = nuvaro::shard_counts_problem(c.counts);
        CHECK_MSG(problem == (c.problem ? c.problem : ""), "got '%s'", problem.c_str());
    }
    // Only shards that have codes add rows: 3 + 4 = 7, and the shard with -1 adds nothing.
    CHECK(nuvaro::code_rows_of({{3, 3, 3, 3}, {2, 2, 2, -1}, {4, 4, 4, 4}}) == 7);
    CHECK(nuvaro::code_rows_of({}) == 0);
}

// The split written the obvious way: every value tested against every run.
static std::vector<Positions> split_reference(const Positions& values, const Positions& starts,
                                              const Positions& sizes) {
    // Order within each shard follows the order of values, so the caller passes them already
    // sorted and unique to compare with split_by_shard's ranges.
    std::vector<Positions> out(starts.size());
    for (size_t s = 0; s < starts.size(); ++s)
        for (int64_t v : values)
            if (v >= starts[s] && v < starts[s] + sizes[s]) out[s].push_back(v - starts[s]);
    return out;
}

// Values are taken by copy because sort_unique rewrites them; split_by_shard needs them sorted and
// unique to return, for each shard, a range of them, which to_local then shifts by that shard's
// start.
static std::vector<Positions> split(Positions values, const Positions& starts, const Positions& sizes) {
    nuvaro::sort_unique(values);
    const auto ranges = nuvaro::split_by_shard(values.data(), static_cast<int64_t>(values.size()), starts.data(),
                                               sizes.data(), static_cast<int64_t>(starts.size()));
    std::vector<Positions> out;
    for (size_t s = 0; s < ranges.size(); ++s) {
        Positions local(static_cast<size_t>(ranges[s].size()));
        nuvaro::to_local(values.data() + ranges[s].begin, ranges[s].size(), starts[s], local.data());
        out.push_back(local);
    }
    return out;
}

static void split_candidates() {
    // Shards of 3 and 5 from 0 and 3: repeats merge, -1 and 12 fall in no shard.
    const auto small = split({7, 2, 3, 3, 12, -1}, {0, 3}, {3, 5});
    CHECK(small.size() == 2 && small[0] == Positions{2} && (small[1] == Positions{0, 4}));
    CHECK(split({}, {0, 3}, {3, 5}) == (std::vector<Positions>{{}, {}}));
    CHECK(split({1, 2}, {}, {}).empty());
    // Extreme values and an empty shard in the middle.
    const int64_t lowest = std::numeric_limits<int64_t>::min(), highest = std::numeric_limits<int64_t>::max();
    // Runs are [0,5), an empty run at 5, and [5,8): 5 goes to the third shard as 0, never to the
    // empty one, and the int64 extremes land in no shard.
    const auto extremes = split({lowest, highest, 0, 4, 5}, {0, 5, 5}, {5, 0, 3});
    CHECK((extremes == std::vector<Positions>{{0, 4}, {}, {0}}));

    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 200; ++trial) {
        Positions starts, sizes;
        int64_t next = 0;
        const int shards = static_cast<int>(rng() % 9);
        for (int s = 0; s < shards; ++s) {
            starts.push_back(next);
            sizes.push_back(static_cast<int64_t>(rng() % 6));
            next += sizes.back();
        }
        Positions values(rng() % 40);
        // rng() % (next + 6) - 3 spans -3 to next + 2, so some values fall below the first run and
        // some past the last.
        for (int64_t& v : values) v = static_cast<int64_t>(rng() % (next + 6)) - 3;
        Positions unique = values;
        nuvaro::sort_unique(unique);
        CHECK_MSG(split(values, starts, sizes) == split_reference(unique, starts, sizes), "trial %d", trial);
    }
}

// The block is laid out shard by shard, then query by query, width slots each: slot (s * queries +
// q) * width + j. Shard 2's single column lands at slots 12 and 15, and the unsearched shard fills
// its six slots with -1 and 0.
static void stacking() {
    // Three shards over two queries: widths 3, 0 (not searched) and 1, in a block of 3.
    const Positions ids0 = {10, 11, 12, 20, -1, -1};
    const std::vector<double> values0 = {3.0, 2.0, 1.0, 5.0, 0.0, 0.0};
    const Positions ids2 = {7, 8};
    const std::vector<double> values2 = {2147483647.0, 0.5};
    std::vector<nuvaro::ShardHitRows<double>> shards = {
        {ids0.data(), values0.data(), 3}, {}, {ids2.data(), values2.data(), 1}};
    const int64_t queries = 2, width = 3;
    // Every slot starts at 99, so the expected block shows that each one is written.
    Positions id_block(static_cast<size_t>(3 * queries * width), 99);
    std::vector<float> value_block(id_block.size(), 99.0f);
    nuvaro::stack_shard_hits(shards, queries, width, id_block.data(), value_block.data());
    const Positions expected_ids = {10, 11, 12, 20, -1, -1, -1, -1, -1, -1, -1, -1, 7, -1, -1, 8, -1, -1};
    // 2147483647.0 has no float of its own and becomes 2147483648.0f in the float block.
    const std::vector<float> expected_values = {3, 2, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 2147483648.0f, 0, 0, 0.5f, 0, 0};
    CHECK(id_block == expected_ids);
    CHECK(value_block == expected_values);

    // Values keep their bits when the block has the rows' own type.
    const std::vector<double> tiny = {5e-324, -0.0};
    const Positions two = {1, 2};
    std::vector<nuvaro::ShardHitRows<double>> one = {{two.data(), tiny.data(), 2}};
    Positions ids(2);
    std::vector<double> kept(2);
    nuvaro::stack_shard_hits(one, 1, 2, ids.data(), kept.data());
    CHECK(std::memcmp(kept.data(), tiny.data(), sizeof(double) * 2) == 0 && ids == two);
}

int main() {
    runs_problem();
    counts_problem();
    split_candidates();
    stacking();
    return nuvaro_test::summary("test_shard_layout");
}
