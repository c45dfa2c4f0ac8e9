// Checks the searches over a snapshot, for every kind of candidate set, against
// brute-force shortlists on every kernel this CPU runs.
#include "nuvaro/hamming_search.hpp"

#include "hamming_reference.hpp"

using namespace hamming_test;

namespace {

// Every variant, listed and masked, gives the reference shortlists for sets
// from a few rows to all of them, one query or a batch, shallow, sampled and
// deep: the fractions lie on both sides of each place where the searches
// change their scan (list or mask, sample stride, one query or a tile, and the
// scalar tile's choice per block to copy a set's rows or read a mask in place:
// copied below 75 % of a block for two queries, below 98.4 % for 32).
void test_candidate_fractions_match_reference() {
    Rng rng{17};
    const int64_t rows = 6000, dim = 384, n_queries = 40;
    const FittedCodes fitted(rng, rows, dim, n_queries);
    const auto& [data, queries, index, snapshot, codes, query_codes, words] = fitted;
    const nuvaro::CodeBlock& block = *snapshot;
    for (double fraction : {0.01, 0.2, 0.3, 0.46, 0.5, 0.7, 0.8, 0.9, 0.96, 0.99, 1.0}) {
        std::vector<int64_t> set;
        std::vector<uint64_t> bits(size_t((rows + 63) / 64), 0);
        for (int64_t r = 0; r < rows; ++r) {
            if (double(rng.below(1000)) >= fraction * 1000) continue;
            set.push_back(r);
            bits[size_t(r >> 6)] |= uint64_t(1) << (r & 63);
        }
        const int64_t begin = set.empty() ? 0 : set.front() & ~int64_t{7}, end = set.empty() ? 0 : set.back() + 1;
        for (int64_t depth : {10, 300, 1100}) {
            for (int64_t batch : {int64_t(1), int64_t(2), int64_t(8), n_queries}) {
                std::vector<int32_t> expected;
                for (int64_t q = 0; q < batch; ++q) {
                    const auto row = reference_shortlist(codes, rows, words, query_codes.data() + q * words, set, depth);
                    expected.insert(expected.end(), row.begin(), row.end());
                }
                for (auto variant : supported_variants()) {
                    std::vector<int32_t> listed(size_t(batch * depth), 7), masked(listed), sorted(listed);
                    nuvaro::search_sorted_span(block, queries.data(), batch, depth, set.data(), int64_t(set.size()),
                                               false, sorted.data(), variant);
                    nuvaro::search_checked_subset(block, queries.data(), batch, depth, set.data(), int64_t(set.size()),
                                                  false, listed.data(), variant);
                    nuvaro::search_masked(block, queries.data(), batch, depth, bits.data(), begin, end, false,
                                          masked.data(), variant);
                    const bool equal = listed == expected && masked == expected && sorted == expected;
                    if (!equal)
                        std::printf("  mismatch: fraction %.2f depth %lld queries %lld variant %s\n", fraction,
                                    (long long)depth, (long long)batch, nuvaro::popcount_variant_name(variant));
                    CHECK(equal);
                }
            }
        }
    }
    // A set of every row of a run (the whole index, and a span inside it) read as the
    // run of stored rows, as a list and as a mask of every bit.
    for (const auto& [begin, end] : {std::pair<int64_t, int64_t>{0, rows}, std::pair<int64_t, int64_t>{1003, 4500}}) {
        std::vector<int64_t> set;
        std::vector<uint64_t> bits(size_t((rows + 63) / 64), 0);
        for (int64_t r = begin; r < end; ++r) {
            set.push_back(r);
            bits[size_t(r >> 6)] |= uint64_t(1) << (r & 63);
        }
        for (int64_t depth : {10, 1100}) {
            for (int64_t batch : {int64_t(1), int64_t(2), n_queries}) {
                std::vector<int32_t> expected;
                for (int64_t q = 0; q < batch; ++q) {
                    const auto row = reference_shortlist(codes, rows, words, query_codes.data() + q * words, set, depth);
                    expected.insert(expected.end(), row.begin(), row.end());
                }
                for (auto variant : supported_variants()) {
                    std::vector<int32_t> run(size_t(batch * depth), 7), listed(run), masked(run);
                    nuvaro::search_row_run(block, queries.data(), batch, depth, begin, end, false, run.data(), variant);
                    nuvaro::search_checked_subset(block, queries.data(), batch, depth, set.data(), int64_t(set.size()),
                                                  false, listed.data(), variant);
                    nuvaro::search_masked(block, queries.data(), batch, depth, bits.data(), begin & ~int64_t{7}, end,
                                          false, masked.data(), variant);
                    CHECK(run == expected && listed == expected && masked == expected);
                }
            }
        }
    }
}
}  // namespace

int main() {
    use_two_threads();
    test_candidate_fractions_match_reference();
    return nuvaro_test::summary("hamming_search");
}
