// Checks the row sources through the scans that read them, above all the
// check of a caller's sorted array made as the scan goes.
#include "nuvaro/hamming_row_sources.hpp"
#include "nuvaro/caller_subset.hpp"
#include <atomic>
#include <thread>

#include "hamming_reference.hpp"

using namespace hamming_test;

namespace {

// A caller's array read in place and checked within the scan's own pass: the same
// rows as the reference on every kernel, and any wrong entry, wherever it sits
// (first entry, a vector's last lane, a check step's edge, the last entry),
// refuses the search with its output untouched.
void test_span_checked_in_scan() {
    Rng rng{47};
    const int64_t rows = 3 * nuvaro::hamming_detail::kSpanCheckRows + 517, dim = 384, n_queries = 3;
    const FittedCodes fitted(rng, rows, dim, n_queries);
    const auto& [data, queries, index, snapshot, codes, query_codes, words] = fitted;
    const nuvaro::CodeBlock& block = *snapshot;
    std::vector<std::vector<int64_t>> sets;
    for (double fraction : {0.5, 0.9}) {
        std::vector<int64_t> set;
        for (int64_t r = 3; r < rows; ++r)
            if (double(rng.below(1000)) < fraction * 1000) set.push_back(r);
        sets.push_back(set);
    }
    // Dense at one end only: the check paced by rows runs ahead of the array's entries.
    std::vector<int64_t> skewed;
    for (int64_t r = 0; r < rows; ++r)
        if (r < rows / 4 || r % 97 == 0) skewed.push_back(r);
    sets.push_back(skewed);
    for (const auto& set : sets) {
        const int64_t count = int64_t(set.size());
        for (int64_t depth : {1, 10, 64, 500}) {
            for (int64_t batch : {int64_t(1), n_queries}) {
                std::vector<int32_t> expected;
                for (int64_t q = 0; q < batch; ++q) {
                    const auto row = reference_shortlist(codes, rows, words, query_codes.data() + q * words, set, depth);
                    expected.insert(expected.end(), row.begin(), row.end());
                }
                for (auto variant : supported_variants()) {
                    std::vector<int32_t> found(size_t(batch * depth), 7);
                    const bool searched = nuvaro::search_sorted_span_checked(block, queries.data(), batch, depth,
                                                                             set.data(), count, false, found.data(),
                                                                             variant);
                    if (!searched || found != expected)
                        std::printf("  span mismatch: set of %lld depth %lld queries %lld variant %s\n",
                                    (long long)count, (long long)depth, (long long)batch,
                                    nuvaro::popcount_variant_name(variant));
                    CHECK(searched && found == expected);
                }
            }
        }
        // Each wrong value at each place; the first and last entries keep the span's
        // ends valid where the place allows, so only the in-scan check can see it.
        const int64_t step_edge = count / 3;
        for (int64_t at : {int64_t(0), int64_t(1), int64_t(7), int64_t(8), step_edge, step_edge + 1, count / 2,
                           count - 9, count - 2, count - 1}) {
            const int64_t low = at > 0 ? set[size_t(at - 1)] : -1;
            for (int64_t wrong : {low, low - 1, rows, rows + 1000, int64_t(-1), std::numeric_limits<int64_t>::min(),
                                  std::numeric_limits<int64_t>::max()}) {
                std::vector<int64_t> given(set);
                given[size_t(at)] = wrong;
                if (at == 0 && wrong == -1) continue;  // covered by the negatives below
                for (auto variant : supported_variants()) {
                    for (int64_t depth : {int64_t(10), int64_t(64)}) {
                        std::vector<int32_t> found(size_t(depth), 7);
                        CHECK(!nuvaro::search_sorted_span_checked(block, queries.data(), 1, depth, given.data(), count,
                                                                  false, found.data(), variant));
                        CHECK(std::all_of(found.begin(), found.end(), [](int32_t r) { return r == 7; }));
                        // The caller's path refuses it too, whichever scan its costs choose.
                        CHECK(!nuvaro::search_caller_subset(block, queries.data(), 1, depth, given.data(), count,
                                                            false, found.data(), variant));
                        CHECK(std::all_of(found.begin(), found.end(), [](int32_t r) { return r == 7; }));
                    }
                }
            }
        }
    }
    // A pair swapped far from both ends: the only fault is one descent.
    std::vector<int64_t> swapped(sets[0]);
    std::swap(swapped[swapped.size() / 2], swapped[swapped.size() / 2 + 1]);
    for (auto variant : supported_variants()) {
        std::vector<int32_t> found(64, 7);
        CHECK(!nuvaro::search_sorted_span_checked(block, queries.data(), 1, 64, swapped.data(),
                                                  int64_t(swapped.size()), false, found.data(), variant));
        CHECK(std::all_of(found.begin(), found.end(), [](int32_t r) { return r == 7; }));
    }
}

// A writer rewriting the array with any values while the span scan reads it: the
// search reads only the codes whatever it finds (a sanitizer build checks the reads),
// and either answers or refuses.
void test_span_survives_a_concurrent_writer() {
    Rng rng{7};
    const int64_t rows = 2 * nuvaro::hamming_detail::kSpanCheckRows, dim = 384;
    const auto data = tied_matrix(rng, rows, dim);
    const auto queries = tied_matrix(rng, 1, dim);
    nuvaro::HammingIndex index;
    index.fit(data.data(), rows, dim, false);
    const nuvaro::CodeBlock& block = *index.snapshot();
    std::vector<std::atomic<int64_t>> shared(size_t(rows) / 2);
    for (size_t i = 0; i < shared.size(); ++i) shared[i].store(int64_t(2 * i), std::memory_order_relaxed);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        Rng wild{11};
        while (!done.load()) {
            const size_t i = size_t(wild.below(int64_t(shared.size())));
            const int64_t values[] = {wild.below(rows), -wild.below(1000),
                                      int64_t(1) << 40, std::numeric_limits<int64_t>::min()};
            shared[i].store(values[wild.below(4)], std::memory_order_relaxed);
        }
    });
    // std::atomic<int64_t> is lock-free here and laid out as int64_t.
    static_assert(sizeof(std::atomic<int64_t>) == sizeof(int64_t), "read as a plain array");
    const auto* set = reinterpret_cast<const int64_t*>(shared.data());
    for (int round = 0; round < 20; ++round)
        for (auto variant : supported_variants()) {
            std::vector<int32_t> found(64, 7);
            if (nuvaro::search_sorted_span_checked(block, queries.data(), 1, 64, set, int64_t(shared.size()), false,
                                                   found.data(), variant))
                CHECK(std::all_of(found.begin(), found.end(), [&](int32_t r) { return r >= -1 && r < rows; }));
        }
    done.store(true);
    writer.join();
}
}  // namespace

int main() {
    use_two_threads();
    test_span_checked_in_scan();
    test_span_survives_a_concurrent_writer();
    return nuvaro_test::summary("hamming_row_sources");
}
