// Checks the search over a caller's candidate array against brute-force
// shortlists, and its refusal of arrays that are not a set.
#include "nuvaro/caller_subset.hpp"

#include "hamming_reference.hpp"

using namespace hamming_test;

namespace {

// A caller's array, checked in the pass its scan needs, gives the reference
// shortlists on every variant for sets on both sides of each choice (a run of rows,
// the array read in place, a mask, a checked copy), and every array that is not a
// set is refused before any scan writes a result.
void test_caller_subsets_match_reference() {
    Rng rng{23};
    const int64_t rows = 6000, dim = 384, n_queries = 40;
    const FittedCodes fitted(rng, rows, dim, n_queries);
    const auto& [data, queries, index, snapshot, codes, query_codes, words] = fitted;
    const nuvaro::CodeBlock& block = *snapshot;
    std::vector<std::vector<int64_t>> sets;
    for (double fraction : {0.01, 0.3, 0.5, 0.9, 0.99}) {
        std::vector<int64_t> set;
        for (int64_t r = 0; r < rows; ++r)
            if (double(rng.below(1000)) < fraction * 1000) set.push_back(r);
        sets.push_back(set);
    }
    sets.push_back(all_rows(rows));
    std::vector<int64_t> run;
    for (int64_t r = 1000; r < 4500; ++r) run.push_back(r);
    sets.push_back(run);
    bool seen[4] = {};
    for (const auto& set : sets) {
        for (int64_t depth : {10, 300, 1100}) {
            for (int64_t batch : {int64_t(1), int64_t(2), n_queries}) {
                std::vector<int32_t> expected;
                for (int64_t q = 0; q < batch; ++q) {
                    const auto row = reference_shortlist(codes, rows, words, query_codes.data() + q * words, set, depth);
                    expected.insert(expected.end(), row.begin(), row.end());
                }
                for (auto variant : supported_variants()) {
                    seen[int(nuvaro::choose_subset_scan(int64_t(set.size()), set.front(), set.back(), batch, depth,
                                                        variant))] = true;
                    std::vector<int32_t> found(size_t(batch * depth), 7);
                    const bool searched = nuvaro::search_caller_subset(block, queries.data(), batch, depth, set.data(),
                                                                       int64_t(set.size()), false, found.data(), variant);
                    if (!searched || found != expected)
                        std::printf("  mismatch: set of %zu depth %lld queries %lld variant %s\n", set.size(),
                                    (long long)depth, (long long)batch, nuvaro::popcount_variant_name(variant));
                    CHECK(searched && found == expected);
                }
            }
        }
    }
    // The array read in place only on kernels whose costs choose it.
    bool any_span = false;
    for (auto variant : supported_variants()) any_span |= nuvaro::scan_costs(variant).sorted_span_max_depth >= 10;
    CHECK(seen[int(nuvaro::SubsetScan::rows_run)] && seen[int(nuvaro::SubsetScan::masked)] &&
          seen[int(nuvaro::SubsetScan::listed)] && seen[int(nuvaro::SubsetScan::sorted_span)] == any_span);

    // Not sets, though their ends lie in the index and they have room to be one.
    std::vector<std::vector<int64_t>> refused;
    for (const auto& base : {sets[2], sets[3], run}) {
        std::vector<int64_t> swapped(base), repeated(base), past(base), negative(base);
        std::swap(swapped[3], swapped[swapped.size() - 4]);
        repeated[base.size() / 2] = repeated[base.size() / 2 - 1];
        past[base.size() / 2] = rows + 3;
        negative[1] = -1;
        refused.insert(refused.end(), {swapped, repeated, past, negative});
    }
    refused.push_back({rows, rows + 1});
    refused.push_back({4, 5, 5, 6});
    refused.push_back({-1, 4});
    for (const auto& given : refused) {
        for (int64_t depth : {10, 300}) {
            for (int64_t batch : {int64_t(1), n_queries}) {
                for (auto variant : supported_variants()) {
                    std::vector<int32_t> found(size_t(batch * depth), 7);
                    CHECK(!nuvaro::search_caller_subset(block, queries.data(), batch, depth, given.data(),
                                                        int64_t(given.size()), false, found.data(), variant));
                    CHECK(std::all_of(found.begin(), found.end(), [](int32_t r) { return r == 7; }));
                }
            }
        }
    }
    // No entries: nothing to find.
    std::vector<int32_t> none(10, 7);
    CHECK(nuvaro::search_caller_subset(block, queries.data(), 1, 10, nullptr, 0, false, none.data()));
    CHECK(std::all_of(none.begin(), none.end(), [](int32_t r) { return r == -1; }));
}
}  // namespace

int main() {
    use_two_threads();
    test_caller_subsets_match_reference();
    return nuvaro_test::summary("caller_subset");
}
