// Plain references for the tests of the coarse stage's headers: sorted medians,
// bit-by-bit codes and a brute-force (distance, row) sort, with the data shapes
// and the search checks that several of those tests share.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "check.hpp"
#include "nuvaro/hamming_index.hpp"

namespace hamming_test {

template <class Exception>
inline bool throws(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int64_t below(int64_t n) { return int64_t(next() % uint64_t(n)); }
    float uniform() { return float(next() >> 40) / float(1 << 24); }
};

// Values from a handful of levels: medians fall on ties and many rows share
// codes, so Hamming ties are everywhere.
inline std::vector<float> tied_matrix(Rng& rng, int64_t rows, int64_t dim) {
    std::vector<float> data(size_t(rows * dim));
    for (float& v : data) v = float(rng.below(5)) - 2.0f;
    return data;
}

inline std::vector<float> spread_matrix(Rng& rng, int64_t rows, int64_t dim) {
    std::vector<float> data(size_t(rows * dim));
    for (float& v : data) v = rng.uniform() * 2.0f - 1.0f;
    return data;
}

inline float sorted_median(std::vector<float> column) {
    std::sort(column.begin(), column.end());
    const size_t n = column.size();
    if (n % 2 == 1) return column[n / 2];
    const float sum = column[n / 2 - 1] + column[n / 2];
    return sum / 2.0f;
}

inline uint32_t float_bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

inline float from_bits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

inline std::vector<uint64_t> reference_codes(const std::vector<float>& data, int64_t rows, const std::vector<float>& medians) {
    const int64_t dim = int64_t(medians.size());
    const int64_t words = nuvaro::hamming_words_per_row(dim);
    std::vector<uint64_t> codes(size_t(rows * words), 0);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < dim; ++j)
            if (data[size_t(r * dim + j)] > medians[size_t(j)])
                codes[size_t(r * words + j / 64)] |= uint64_t(1) << (j % 64);
    return codes;
}

inline int hamming(const uint64_t* a, const uint64_t* b, int64_t words) {
    int distance = 0;
    for (int64_t j = 0; j < words; ++j)
        distance += __builtin_popcountll(a[j] ^ b[j]);
    return distance;
}

// The `depth` nearest of `candidates` (any order, repeats, out of range) by
// (distance, row), padded with -1.
inline std::vector<int32_t> reference_shortlist(const std::vector<uint64_t>& codes, int64_t rows, int64_t words,
                                         const uint64_t* query, std::vector<int64_t> candidates, int64_t depth) {
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [&](int64_t r) { return r < 0 || r >= rows; }),
                     candidates.end());
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<std::pair<int, int64_t>> ranked;
    for (int64_t r : candidates) ranked.push_back({hamming(codes.data() + r * words, query, words), r});
    std::sort(ranked.begin(), ranked.end());
    std::vector<int32_t> out(size_t(depth), -1);
    for (size_t i = 0; i < ranked.size() && int64_t(i) < depth; ++i) out[i] = int32_t(ranked[i].second);
    return out;
}

inline std::vector<int64_t> all_rows(int64_t rows) {
    std::vector<int64_t> out(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) out[size_t(r)] = r;
    return out;
}

// Every popcount variant, read off the one list the searches choose from, so a new
// kernel is in every shared check as soon as it is listed there.
inline std::vector<nuvaro::PopcountVariant> all_variants() {
    std::vector<nuvaro::PopcountVariant> out;
    for (const auto& entry : nuvaro::kPopcountVariants) out.push_back(entry.variant);
    return out;
}

inline std::vector<nuvaro::PopcountVariant> supported_variants() {
    std::vector<nuvaro::PopcountVariant> out;
    for (auto v : all_variants())
        if (nuvaro::popcount_variant_supported(v)) out.push_back(v);
    return out;
}

// The test program that checks each variant's kernel on its own, forced
// (tests/native/test_<program>.cpp); test_popcount_variants checks that every variant of
// the list has one.
struct KernelTest {
    nuvaro::PopcountVariant variant;
    const char* program;
};
inline constexpr KernelTest kKernelTests[] = {
    {nuvaro::PopcountVariant::Portable, "hamming_scan_scalar"},
    {nuvaro::PopcountVariant::Popcnt, "hamming_scan_scalar"},
    {nuvaro::PopcountVariant::Avx2, "hamming_scan_avx2"},
    {nuvaro::PopcountVariant::Avx512bw, "hamming_scan_avx512bw"},
    {nuvaro::PopcountVariant::Avx512Vpopcntdq, "hamming_scan_vpopcntdq"},
};

inline std::vector<uint64_t> block_codes(const nuvaro::CodeBlock& block) {
    std::vector<uint64_t> out(size_t(block.rows * block.words_per_row));
    block.copy_codes_to(out.data());
    return out;
}

// An index fitted over tied random rows, random queries, and the codes of both as the
// reference computes them: what the candidate-set tests start from. The rows are drawn
// before the queries, as the tests always drew them.
struct FittedCodes {
    std::vector<float> data, queries;
    nuvaro::HammingIndex index;
    std::shared_ptr<const nuvaro::CodeBlock> snapshot;
    std::vector<uint64_t> codes, query_codes;
    int64_t words = 0;

    FittedCodes(Rng& rng, int64_t rows, int64_t dim, int64_t n_queries)
        : data(tied_matrix(rng, rows, dim)), queries(tied_matrix(rng, n_queries, dim)) {
        index.fit(data.data(), rows, dim, false);
        snapshot = index.snapshot();
        codes = block_codes(*snapshot);
        query_codes = reference_codes(queries, n_queries, *snapshot->medians);
        words = snapshot->words_per_row;
    }
};

// Full, subset and per-query-row searches of `block` agree with the reference
// for every instruction-set variant, serial and parallel.
inline void check_searches_match_reference(const nuvaro::CodeBlock& block, const std::vector<float>& queries,
                                           int64_t n_queries, const std::vector<int64_t>& depths, Rng& rng,
                                           const std::vector<nuvaro::PopcountVariant>& variants = supported_variants()) {
    const int64_t words = block.words_per_row;
    const std::vector<uint64_t> codes = block_codes(block);
    const std::vector<uint64_t> query_codes = reference_codes(queries, n_queries, *block.medians);

    std::vector<int64_t> subset;
    for (int64_t r = 0; r < block.rows; ++r)
        if (rng.below(3) == 0) subset.push_back(r);
    if (subset.empty() && block.rows > 0) subset.push_back(block.rows - 1);
    const std::vector<int64_t> single{block.rows / 2};
    // The subset as a mask over every row and over its own span, whose first row need
    // not start a group of eight.
    std::vector<uint64_t> subset_bits(size_t((block.rows + 63) / 64) + 1, 0);
    for (int64_t r : subset) subset_bits[size_t(r >> 6)] |= uint64_t(1) << (r & 63);
    const int64_t span_begin = subset.empty() ? 0 : subset.front(), span_end = subset.empty() ? 0 : subset.back() + 1;

    // Per-query rows with -1, other negatives, rows past the end and repeats.
    const int64_t width = 23;
    std::vector<int64_t> matrix64(size_t(n_queries * width));
    for (int64_t& entry : matrix64) {
        const int64_t pick = rng.below(10);
        entry = pick == 0   ? -1
                : pick == 1 ? -7
                : pick == 2 ? block.rows + rng.below(3)
                            : rng.below(std::max<int64_t>(block.rows, 1));
    }
    for (int64_t q = 0; q < n_queries; ++q) matrix64[size_t(q * width + 1)] = matrix64[size_t(q * width + 2)];
    std::vector<int32_t> matrix32(matrix64.begin(), matrix64.end());

    for (int64_t depth : depths) {
        std::vector<int32_t> expect_full, expect_sub, expect_one, expect_matrix;
        for (int64_t q = 0; q < n_queries; ++q) {
            const uint64_t* query = query_codes.data() + q * words;
            const std::vector<int64_t> listed(matrix64.begin() + q * width, matrix64.begin() + (q + 1) * width);
            const auto append = [](std::vector<int32_t>& to, const std::vector<int32_t>& row) {
                to.insert(to.end(), row.begin(), row.end());
            };
            append(expect_full, reference_shortlist(codes, block.rows, words, query, all_rows(block.rows), depth));
            append(expect_sub, reference_shortlist(codes, block.rows, words, query, subset, depth));
            append(expect_one, reference_shortlist(codes, block.rows, words, query, single, depth));
            append(expect_matrix, reference_shortlist(codes, block.rows, words, query, listed, depth));
        }
        for (auto variant : variants) {
            for (bool parallel : {false, true}) {
                std::vector<int32_t> full(size_t(n_queries * depth), 7), sub(full), one(full), m64(full), m32(full);
                nuvaro::search_full(block, queries.data(), n_queries, depth, parallel, full.data(), variant);
                nuvaro::search_subset(block, queries.data(), n_queries, depth, subset.data(), int64_t(subset.size()),
                                      parallel, sub.data(), variant);
                nuvaro::search_subset(block, queries.data(), n_queries, depth, single.data(), 1, parallel, one.data(),
                                      variant);
                std::vector<int32_t> masked(full.size(), 7), spanned(full), checked(full);
                nuvaro::search_masked(block, queries.data(), n_queries, depth, subset_bits.data(), 0, block.rows,
                                      parallel, masked.data(), variant);
                nuvaro::search_masked(block, queries.data(), n_queries, depth, subset_bits.data(), span_begin,
                                      span_end, parallel, spanned.data(), variant);
                nuvaro::search_checked_subset(block, queries.data(), n_queries, depth, subset.data(),
                                              int64_t(subset.size()), parallel, checked.data(), variant);
                nuvaro::search_candidate_rows(block, queries.data(), n_queries, depth, matrix64.data(), width, parallel,
                                              m64.data(), variant);
                nuvaro::search_candidate_rows(block, queries.data(), n_queries, depth, matrix32.data(), width, parallel,
                                              m32.data(), variant);
                // One query at a time takes its own scan.
                std::vector<int32_t> alone(full.size());
                for (int64_t q = 0; q < n_queries; ++q)
                    nuvaro::search_full(block, queries.data() + q * block.dim, 1, depth, parallel,
                                        alone.data() + q * depth, variant);
                // A lone query over the mask takes the eight-rows-at-a-time scan.
                std::vector<int32_t> masked_alone(full.size());
                for (int64_t q = 0; q < n_queries; ++q)
                    nuvaro::search_masked(block, queries.data() + q * block.dim, 1, depth, subset_bits.data(),
                                          span_begin, span_end, parallel, masked_alone.data() + q * depth, variant);
                // The set read in place, as a batch and one query at a time.
                std::vector<int32_t> sorted(full.size(), 7), sorted_alone(full.size(), 7);
                nuvaro::search_sorted_span(block, queries.data(), n_queries, depth, subset.data(),
                                           int64_t(subset.size()), parallel, sorted.data(), variant);
                for (int64_t q = 0; q < n_queries; ++q)
                    nuvaro::search_sorted_span(block, queries.data() + q * block.dim, 1, depth, subset.data(),
                                               int64_t(subset.size()), parallel, sorted_alone.data() + q * depth,
                                               variant);
                const bool all_equal = sorted == expect_sub && sorted_alone == expect_sub &&
                                       full == expect_full && alone == expect_full && sub == expect_sub &&
                                       masked == expect_sub && spanned == expect_sub && checked == expect_sub &&
                                       masked_alone == expect_sub &&
                                       one == expect_one && m64 == expect_matrix && m32 == expect_matrix;
                if (!all_equal)
                    std::printf("  mismatch: rows %lld dim %lld depth %lld variant %s parallel %d\n",
                                (long long)block.rows, (long long)block.dim, (long long)depth,
                                nuvaro::popcount_variant_name(variant), int(parallel));
                CHECK(all_equal);
            }
        }
    }
}

// Codes whose Hamming distance to an all-zero query is `distances[r]`.
inline std::vector<uint64_t> codes_at_distances(const std::vector<int>& distances, int64_t words) {
    std::vector<uint64_t> codes(distances.size() * size_t(words), 0);
    for (size_t r = 0; r < distances.size(); ++r)
        for (int j = 0; j < distances[r]; ++j) codes[r * size_t(words) + size_t(j / 64)] |= uint64_t(1) << (j % 64);
    return codes;
}

// The variants whose kernel `program` checks (kKernelTests) that this CPU and build run;
// the others are skipped.
inline std::vector<nuvaro::PopcountVariant> runnable(const char* program) {
    std::vector<nuvaro::PopcountVariant> out;
    for (const auto& test : kKernelTests) {
        if (std::strcmp(test.program, program) != 0) continue;
        if (nuvaro::popcount_variant_supported(test.variant)) {
            out.push_back(test.variant);
        } else {
            char reason[96];
            std::snprintf(reason, sizeof reason, "this CPU can not run %s", nuvaro::popcount_variant_name(test.variant));
            nuvaro_test::skip(reason);
        }
    }
    return out;
}

// Two threads show any difference between parallel and serial runs, and keep the
// many small parallel searches quick on a busy machine.
inline void use_two_threads() {
#ifdef _OPENMP
    omp_set_num_threads(2);
#endif
}

// Searches of many shapes give the reference shortlists on `variants`.
inline void check_brute_force_shapes(const std::vector<nuvaro::PopcountVariant>& variants) {
    Rng rng{5};
    struct Shape {
        int64_t rows, dim, queries;
    };
    // Small dims give heavy ties; 40 queries span several tiles and a partial
    // one; 10 words per row take the scans for any width, 4, 8 (500 bits, not
    // a whole word) and 12 words those with the query words held in
    // registers; deep searches of many rows start from a sample's cutoff,
    // one run in every 512 rows at depth 200 and in every 256 at depth 300;
    // 5 and 7 words end a row part-way into a vector, and 33 words fold the
    // nibble kernels' byte counts more than once per row.
    for (const Shape s : {Shape{1, 70, 3}, Shape{57, 70, 40}, Shape{300, 130, 9}, Shape{400, 384, 33},
                          Shape{200, 600, 11}, Shape{123, 256, 19}, Shape{150, 500, 9}, Shape{77, 768, 26},
                          Shape{7000, 64, 33}, Shape{260, 300, 3}, Shape{95, 420, 34}, Shape{90, 2100, 5}}) {
        const auto data = tied_matrix(rng, s.rows, s.dim);
        const auto queries = tied_matrix(rng, s.queries, s.dim);
        nuvaro::HammingIndex index;
        index.fit(data.data(), s.rows, s.dim, false);
        std::vector<int64_t> depths{0, 1, 3, 17, s.rows - 1, s.rows, s.rows + 5};
        if (s.rows > 5000) depths = {1, 64, 200, 300};
        check_searches_match_reference(*index.snapshot(), queries, s.queries, depths, rng, variants);
    }
}

// Rows of 1 to 9 words and wider, most with a partial last word, against
// tiles of every size the scans treat apart (one query, a part-filled vector,
// whole vectors, one more than a tile) and depths on both sides of where a
// sample starts to pay.
inline void check_widths_tiles_and_depths(const std::vector<nuvaro::PopcountVariant>& variants) {
    Rng rng{29};
    const int64_t rows = 3000;
    for (int64_t dim : {37, 100, 191, 256, 300, 384, 447, 512, 555, 768, 831}) {
        const auto data = tied_matrix(rng, rows, dim);
        nuvaro::HammingIndex index;
        index.fit(data.data(), rows, dim, false);
        const nuvaro::CodeBlock& block = *index.snapshot();
        const std::vector<uint64_t> codes = block_codes(block);
        const int64_t words = block.words_per_row;
        const auto queries = tied_matrix(rng, 33, dim);
        const std::vector<uint64_t> query_codes = reference_codes(queries, 33, *block.medians);
        // A tile's sample reads every 16th run up to depth 187 (16 * 187 <= 3000 rows), every 8th past it.
        for (int64_t depth : {63, 64, 65, 187, 188, 200}) {
            std::vector<int32_t> expected;
            for (int64_t q = 0; q < 33; ++q) {
                const auto row = reference_shortlist(codes, rows, words, query_codes.data() + q * words, all_rows(rows), depth);
                expected.insert(expected.end(), row.begin(), row.end());
            }
            for (int64_t batch : {1, 2, 7, 8, 9, 31, 32, 33}) {
                const std::vector<int32_t> want(expected.begin(), expected.begin() + batch * depth);
                for (auto variant : variants) {
                    std::vector<int32_t> got(size_t(batch * depth), 7);
                    nuvaro::search_full(block, queries.data(), batch, depth, false, got.data(), variant);
                    if (got != want)
                        std::printf("  mismatch: dim %lld depth %lld queries %lld variant %s\n", (long long)dim,
                                    (long long)depth, (long long)batch, nuvaro::popcount_variant_name(variant));
                    CHECK(got == want);
                }
            }
        }
    }
}

}  // namespace hamming_test
