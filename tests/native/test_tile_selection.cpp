// Checks the running selection of a tile where it is hardest: kept rows that
// fill up and are compacted with rows tied at the cutoff.
#include "nuvaro/tile_selection.hpp"

#include "hamming_reference.hpp"

using namespace hamming_test;

namespace {

// Rows that keep coming nearer make nearly every row enter the shortlist, so
// the kept rows fill up and are compacted, and the compaction must keep rows
// at the cutoff distance: in the first layout the best five end as the two
// rows at 74 and three rows that sat at 75 when the kept rows filled up.
void test_deep_scans_compact_kept_rows() {
    const int64_t dim = 128, words = 2;
    std::vector<int> settles;
    for (int level = 127; level >= 75; --level) settles.insert(settles.end(), 5, level);
    settles.insert(settles.end(), {74, 74});
    settles.insert(settles.end(), 100, 127);
    std::vector<int> keeps_closing;
    for (int r = 0; r < 3000; ++r) keeps_closing.push_back(127 - r / 24);
    // Near rows only where the sample looks: its cutoff is too tight for the
    // whole scan, which must then start over without it.
    // (The sample reads the first 32 rows of every 512, of every 256 at depth 200.)
    std::vector<int> misleads_the_sample(4096, 120);
    for (int r = 0, near = 0; r < 4096; ++r)
        if (r % 512 < 32) misleads_the_sample[size_t(r)] = near++ % 100;
    // The opposite: the sample sees spread distances, the rest all lie at 10,
    // so the scan after it keeps far more rows than it has room for and settles
    // them part-way, each time with many rows tied at the cutoff.
    std::vector<int> sample_too_loose(4096, 10);
    for (int r = 0, spread = 0; r < 4096; ++r)
        if (r % 512 < 32) sample_too_loose[size_t(r)] = (spread++ * 37) % 128;

    const std::vector<float> medians(static_cast<size_t>(dim), 0.0f);
    const std::vector<float> queries(size_t(20 * dim), -1.0f);  // all bits 0
    Rng rng{9};
    for (const auto& distances : {settles, keeps_closing, misleads_the_sample, sample_too_loose}) {
        const auto codes = codes_at_distances(distances, words);
        nuvaro::HammingIndex index;
        index.restore(medians.data(), dim, int64_t(distances.size()), codes.data());
        CHECK(block_codes(*index.snapshot()) == codes);
        check_searches_match_reference(*index.snapshot(), queries, 20, {1, 5, 64, 100, 200}, rng);
    }
}
}  // namespace

int main() {
    use_two_threads();
    test_deep_scans_compact_kept_rows();
    return nuvaro_test::summary("tile_selection");
}
