// Checks the sample scans of deep shortlists: runs that cross chunks, samples
// that mislead some queries of a tile, and samples of the sample.
#include "nuvaro/hamming_sampling.hpp"

#include "hamming_reference.hpp"

using namespace hamming_test;

namespace {

// Rows of 5000 bytes make chunks of 16 rows, so the sample's runs of 32
// rows span chunks; random codes, not tied ones, give every distance.
void test_sample_runs_cross_chunks() {
    const int64_t dim = 40000, rows = 1500, words = nuvaro::hamming_words_per_row(dim);
    Rng rng{71};
    std::vector<uint64_t> codes(size_t(rows * words));
    for (uint64_t& word : codes) word = rng.next();
    for (int64_t r = 0; r < rows; ++r) codes[size_t((r + 1) * words - 1)] &= (uint64_t(1) << (dim % 64)) - 1;
    const std::vector<float> medians(static_cast<size_t>(dim), 0.0f);
    nuvaro::HammingIndex index;
    index.restore(medians.data(), dim, rows, codes.data());
    CHECK(index.snapshot()->rows_per_chunk() < 32);
    const auto queries = spread_matrix(rng, 9, dim);
    check_searches_match_reference(*index.snapshot(), queries, 9, {64, 90}, rng);
}

// Only some queries of a tile are misled by the sample: the all-zero queries
// find their near rows only where the sample looks and must scan again, the
// all-one queries (near every other row) must not, and both kinds come out right.
void test_misled_queries_scan_again_alone() {
    const int64_t dim = 128, words = 2;
    std::vector<int> distances(4096, 120);
    for (int r = 0, near = 0; r < 4096; ++r)
        if (r % 512 < 32) distances[size_t(r)] = near++ % 100;
    const auto codes = codes_at_distances(distances, words);
    const std::vector<float> medians(static_cast<size_t>(dim), 0.0f);
    nuvaro::HammingIndex index;
    index.restore(medians.data(), dim, 4096, codes.data());
    Rng rng{13};
    for (int64_t n_queries : {9, 32}) {
        std::vector<float> queries(size_t(n_queries * dim));
        for (int64_t q = 0; q < n_queries; ++q)
            std::fill_n(queries.begin() + q * dim, dim, q % 3 == 1 ? -1.0f : 1.0f);
        check_searches_match_reference(*index.snapshot(), queries, n_queries, {64, 100, 200}, rng);
    }
}

// Deep shortlists of a tile first scan a sample of the sample (runs of 32 rows
// in every 1,024 here, the sample's in every 128) for the sample's starting
// cutoffs. Tied and random data, then layouts where only the first sample sees
// near rows (it starts the sample too tight, and the queries must scan again)
// or sees spread ones while the rest lie tied at the cutoff; tiles of 9 and 32
// queries and a lone one, ties at every cutoff, every kernel.
void test_sampled_samples_match_reference() {
    Rng rng{43};
    const int64_t rows = 6000;
    for (int64_t dim : {64, 384}) {
        const auto data = tied_matrix(rng, rows, dim);
        nuvaro::HammingIndex index;
        index.fit(data.data(), rows, dim, false);
        const auto queries = tied_matrix(rng, 33, dim);
        check_searches_match_reference(*index.snapshot(), queries, 33, {1023, 1024, 1500}, rng);
    }
    const int64_t dim = 128, words = 2;
    std::vector<int> misleads_the_first_sample(size_t(rows), 120);
    for (int64_t r = 0, near = 0; r < rows; ++r)
        if (r % 1024 < 32) misleads_the_first_sample[size_t(r)] = near++ % 100;
    std::vector<int> first_sample_too_loose(size_t(rows), 10);
    for (int64_t r = 0, spread = 0; r < rows; ++r)
        if (r % 1024 < 32) first_sample_too_loose[size_t(r)] = (spread++ * 37) % 128;
    const std::vector<float> medians(static_cast<size_t>(dim), 0.0f);
    for (const auto& distances : {misleads_the_first_sample, first_sample_too_loose}) {
        const auto codes = codes_at_distances(distances, words);
        nuvaro::HammingIndex index;
        index.restore(medians.data(), dim, rows, codes.data());
        for (int64_t n_queries : {1, 9, 32}) {
            // All-zero queries see the layout; all-one queries see it mirrored.
            std::vector<float> queries(size_t(n_queries * dim));
            for (int64_t q = 0; q < n_queries; ++q)
                std::fill_n(queries.begin() + q * dim, dim, q % 3 == 1 ? 1.0f : -1.0f);
            check_searches_match_reference(*index.snapshot(), queries, n_queries, {1024, 1100}, rng);
        }
    }
}
}  // namespace

int main() {
    use_two_threads();
    test_sample_runs_cross_chunks();
    test_misled_queries_scan_again_alone();
    test_sampled_samples_match_reference();
    return nuvaro_test::summary("hamming_sampling");
}
