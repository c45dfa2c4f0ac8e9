// Checks the coarse candidate stage against plain references: sorted medians,
// bit-by-bit codes and a brute-force (distance, row) sort.
//
#include "nuvaro/hamming_index.hpp"
#include "nuvaro/caller_subset.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"

namespace {

template <class Exception>
bool throws(const std::function<void()>& call) {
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
std::vector<float> tied_matrix(Rng& rng, int64_t rows, int64_t dim) {
    std::vector<float> data(size_t(rows * dim));
    for (float& v : data) v = float(rng.below(5)) - 2.0f;
    return data;
}

std::vector<float> spread_matrix(Rng& rng, int64_t rows, int64_t dim) {
    std::vector<float> data(size_t(rows * dim));
    for (float& v : data) v = rng.uniform() * 2.0f - 1.0f;
    return data;
}

float sorted_median(std::vector<float> column) {
    std::sort(column.begin(), column.end());
    const size_t n = column.size();
    if (n % 2 == 1) return column[n / 2];
    const float sum = column[n / 2 - 1] + column[n / 2];
    return sum / 2.0f;
}

uint32_t float_bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

float from_bits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

std::vector<uint64_t> reference_codes(const std::vector<float>& data, int64_t rows, const std::vector<float>& medians) {
    const int64_t dim = int64_t(medians.size());
    const int64_t words = nuvaro::hamming_words_per_row(dim);
    std::vector<uint64_t> codes(size_t(rows * words), 0);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < dim; ++j)
            if (data[size_t(r * dim + j)] > medians[size_t(j)])
                codes[size_t(r * words + j / 64)] |= uint64_t(1) << (j % 64);
    return codes;
}

int hamming(const uint64_t* a, const uint64_t* b, int64_t words) {
    int distance = 0;
    for (int64_t j = 0; j < words; ++j)
        distance += __builtin_popcountll(a[j] ^ b[j]);
    return distance;
}

// The `depth` nearest of `candidates` (any order, repeats, out of range) by
// (distance, row), padded with -1.
std::vector<int32_t> reference_shortlist(const std::vector<uint64_t>& codes, int64_t rows, int64_t words,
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

std::vector<int64_t> all_rows(int64_t rows) {
    std::vector<int64_t> out(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) out[size_t(r)] = r;
    return out;
}

std::vector<nuvaro::PopcountVariant> supported_variants() {
    std::vector<nuvaro::PopcountVariant> out;
    for (auto v : {nuvaro::PopcountVariant::Portable, nuvaro::PopcountVariant::Popcnt, nuvaro::PopcountVariant::Avx2,
                   nuvaro::PopcountVariant::Avx512bw, nuvaro::PopcountVariant::Avx512})
        if (nuvaro::popcount_variant_supported(v)) out.push_back(v);
    return out;
}

std::vector<uint64_t> block_codes(const nuvaro::CodeBlock& block) {
    std::vector<uint64_t> out(size_t(block.rows * block.words_per_row));
    block.copy_codes_to(out.data());
    return out;
}

// Full, subset and per-query-row searches of `block` agree with the reference
// for every instruction-set variant, serial and parallel.
void check_searches_match_reference(const nuvaro::CodeBlock& block, const std::vector<float>& queries,
                                    int64_t n_queries,
                                    const std::vector<int64_t>& depths, Rng& rng) {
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
        for (auto variant : supported_variants()) {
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

void test_medians_follow_numpy() {
    // Odd count with repeats and negatives: the middle value.
    CHECK(nuvaro::compute_medians(std::vector<float>{-3, -1, -2, -1, 5}.data(), 5, 1, false)[0] == -1.0f);
    // Even count: mean of the two middles.
    CHECK(nuvaro::compute_medians(std::vector<float>{4, 1, 2, 8}.data(), 4, 1, false)[0] == 3.0f);
    CHECK(nuvaro::compute_medians(std::vector<float>{-1.5f, -2.5f}.data(), 2, 1, false)[0] == -2.0f);
    // NumPy sums the two middles in float32 before halving: these columns
    // round differently from a float64 mean (expected bits from np.median).
    const struct {
        uint32_t a, b, expected;
    } rounding[] = {{3296711761u, 3296725615u, 3296720023u},
                    {1149254633u, 1149229011u, 1149244394u},
                    {1140857271u, 1140829409u, 1140846631u}};
    for (const auto& c : rounding) {
        const float a = from_bits(c.a), b = from_bits(c.b);
        const std::vector<float> column{a, b, a - 1.0f, b + 1.0f};
        CHECK(float_bits(nuvaro::compute_medians(column.data(), 4, 1, false)[0]) == c.expected);
    }
    // ... and so overflows as NumPy does.
    CHECK(std::isinf(nuvaro::compute_medians(std::vector<float>{3e38f, 2e38f, -1.0f, 3.3e38f}.data(), 4, 1, false)[0]));
    // No rows: NaN for every dimension.
    const auto empty = nuvaro::compute_medians(nullptr, 0, 3, false);
    CHECK(empty.size() == 3 && std::isnan(empty[0]) && std::isnan(empty[2]));

    // Many columns at once, serial and parallel, against sorting.
    Rng rng{11};
    for (int64_t rows : {1, 2, 7, 1000, 1001}) {
        for (int tied = 0; tied < 2; ++tied) {
            const int64_t dim = 37;
            const auto data = tied ? tied_matrix(rng, rows, dim) : spread_matrix(rng, rows, dim);
            const auto serial = nuvaro::compute_medians(data.data(), rows, dim, false);
            const auto parallel = nuvaro::compute_medians(data.data(), rows, dim, true);
            bool equal = true;
            for (int64_t j = 0; j < dim; ++j) {
                std::vector<float> column(static_cast<size_t>(rows));
                for (int64_t r = 0; r < rows; ++r) column[size_t(r)] = data[size_t(r * dim + j)];
                const float expected = sorted_median(column);
                equal = equal && float_bits(serial[size_t(j)]) == float_bits(expected) &&
                        float_bits(parallel[size_t(j)]) == float_bits(expected);
            }
            CHECK(equal);
        }
    }
}

void test_codes_are_bits_above_the_median() {
    Rng rng{3};
    for (int64_t dim : {1, 63, 64, 70, 130}) {
        const int64_t rows = 301;
        const auto data = tied_matrix(rng, rows, dim);
        nuvaro::HammingIndex index;
        index.fit(data.data(), rows, dim, true);
        const auto block = index.snapshot();
        CHECK(block->rows == rows && block->dim == dim && index.rows() == rows && index.dim() == dim);
        CHECK(*index.medians() == nuvaro::compute_medians(data.data(), rows, dim, false));
        // Strictly above: a value equal to its median gives 0, and unused high bits stay 0.
        CHECK(block_codes(*block) == reference_codes(data, rows, *index.medians()));
    }
}

void test_searches_match_brute_force() {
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
        check_searches_match_reference(*index.snapshot(), queries, s.queries, depths, rng);
    }
}

// Every variant, listed and masked, gives the reference shortlists for sets
// from a few rows to all of them, one query or a batch, shallow, sampled and
// deep: the fractions lie on both sides of each place where the searches
// change their scan (list or mask, sample stride, one query or a tile, and the
// scalar tile's choice per block to copy a set's rows or read a mask in place:
// copied below 75 % of a block for two queries, below 98.4 % for 32).
void test_candidate_fractions_match_reference() {
    Rng rng{17};
    const int64_t rows = 6000, dim = 384, n_queries = 40;
    const auto data = tied_matrix(rng, rows, dim);
    const auto queries = tied_matrix(rng, n_queries, dim);
    nuvaro::HammingIndex index;
    index.fit(data.data(), rows, dim, false);
    const nuvaro::CodeBlock& block = *index.snapshot();
    const std::vector<uint64_t> codes = block_codes(block);
    const std::vector<uint64_t> query_codes = reference_codes(queries, n_queries, *block.medians);
    const int64_t words = block.words_per_row;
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

// A caller's array, checked in the pass its scan needs, gives the reference
// shortlists on every variant for sets on both sides of each choice (a run of rows,
// the array read in place, a mask, a checked copy), and every array that is not a
// set is refused before any scan writes a result.
void test_caller_subsets_match_reference() {
    Rng rng{23};
    const int64_t rows = 6000, dim = 384, n_queries = 40;
    const auto data = tied_matrix(rng, rows, dim);
    const auto queries = tied_matrix(rng, n_queries, dim);
    nuvaro::HammingIndex index;
    index.fit(data.data(), rows, dim, false);
    const nuvaro::CodeBlock& block = *index.snapshot();
    const std::vector<uint64_t> codes = block_codes(block);
    const std::vector<uint64_t> query_codes = reference_codes(queries, n_queries, *block.medians);
    const int64_t words = block.words_per_row;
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

// A caller's array read in place and checked within the scan's own pass: the same
// rows as the reference on every kernel, and any wrong entry, wherever it sits
// (first entry, a vector's last lane, a check step's edge, the last entry),
// refuses the search with its output untouched.
void test_span_checked_in_scan() {
    Rng rng{47};
    const int64_t rows = 3 * nuvaro::hamming_detail::kSpanCheckRows + 517, dim = 384, n_queries = 3;
    const auto data = tied_matrix(rng, rows, dim);
    const auto queries = tied_matrix(rng, n_queries, dim);
    nuvaro::HammingIndex index;
    index.fit(data.data(), rows, dim, false);
    const nuvaro::CodeBlock& block = *index.snapshot();
    const std::vector<uint64_t> codes = block_codes(block);
    const std::vector<uint64_t> query_codes = reference_codes(queries, n_queries, *block.medians);
    const int64_t words = block.words_per_row;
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

// Forcing a variant moves the default searches to it, and only where the CPU can run it.
void test_forced_variant() {
    const auto chosen = nuvaro::hamming_chosen_variant();
    for (auto variant : {nuvaro::PopcountVariant::Portable, nuvaro::PopcountVariant::Popcnt,
                         nuvaro::PopcountVariant::Avx2, nuvaro::PopcountVariant::Avx512bw,
                         nuvaro::PopcountVariant::Avx512}) {
        const bool supported = nuvaro::popcount_variant_supported(variant);
        CHECK(nuvaro::force_popcount_variant(variant) == supported);
        CHECK(nuvaro::hamming_active_variant() == (supported ? variant : nuvaro::PopcountVariant::Portable));
        nuvaro::force_popcount_variant(nuvaro::PopcountVariant::Portable);
    }
    nuvaro::clear_forced_popcount_variant();
    CHECK(nuvaro::hamming_active_variant() == chosen);
}

// Codes whose Hamming distance to an all-zero query is `distances[r]`.
std::vector<uint64_t> codes_at_distances(const std::vector<int>& distances, int64_t words) {
    std::vector<uint64_t> codes(distances.size() * size_t(words), 0);
    for (size_t r = 0; r < distances.size(); ++r)
        for (int j = 0; j < distances[r]; ++j) codes[r * size_t(words) + size_t(j / 64)] |= uint64_t(1) << (j % 64);
    return codes;
}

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

// Rows of 1 to 9 words and wider, most with a partial last word, against
// tiles of every size the scans treat apart (one query, a part-filled vector,
// whole vectors, one more than a tile) and depths on both sides of where a
// sample starts to pay.
void test_widths_tiles_and_depths_match_reference() {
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
                for (auto variant : supported_variants()) {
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

void test_mutations_keep_rows_aligned() {
    Rng rng{21};
    // 512-byte rows make chunks of a few hundred rows, so the edits below cross chunks.
    for (int64_t dim : {70, 4096}) {
        const int64_t words = nuvaro::hamming_words_per_row(dim);
        const int64_t start_rows = dim == 70 ? 90 : 2500;
        std::vector<float> medians(static_cast<size_t>(dim));
        for (float& m : medians) m = rng.uniform() - 0.5f;
        const auto start = spread_matrix(rng, start_rows, dim);
        nuvaro::HammingIndex index;
        index.train_from_medians(start.data(), start_rows, medians.data(), dim, true);
        CHECK(*index.medians() == medians);
        std::vector<uint64_t> expected = reference_codes(start, start_rows, medians);

        // Each step: the index holds the expected codes and searches like a fresh one.
        const auto check_state = [&](const char* step) {
            const auto block = index.snapshot();
            const bool codes_ok = block_codes(*block) == expected;
            if (!codes_ok) std::printf("  codes differ after %s (dim %lld)\n", step, (long long)dim);
            CHECK(codes_ok);
            CHECK(*block->medians == medians);
            const int64_t rows = int64_t(expected.size()) / words;
            nuvaro::HammingIndex fresh;
            fresh.restore(medians.data(), dim, rows, expected.data());
            const auto queries = spread_matrix(rng, 5, dim);
            for (int64_t depth : {int64_t(4), rows + 1}) {
                std::vector<int32_t> got(size_t(5 * depth)), want(got);
                index.search_full(queries.data(), 5, depth, true, got.data());
                fresh.search_full(queries.data(), 5, depth, false, want.data());
                CHECK(got == want);
            }
        };

        const int64_t added = dim == 70 ? 30 : 600;
        const auto more = spread_matrix(rng, added, dim);
        index.append(more.data(), added, true);
        const auto more_codes = reference_codes(more, added, medians);
        expected.insert(expected.end(), more_codes.begin(), more_codes.end());
        check_state("append");

        const int64_t rows_now = start_rows + added;
        for (int64_t position :
             {int64_t(0), rows_now / 2, int64_t(1023) % rows_now, int64_t(1024) % rows_now, rows_now - 1}) {
            const auto vector = spread_matrix(rng, 1, dim);
            index.update_row(position, vector.data());
            const auto row = reference_codes(vector, 1, medians);
            std::copy(row.begin(), row.end(), expected.begin() + position * words);
        }
        check_state("update");

        std::vector<int64_t> doomed{3, 4, rows_now / 3, rows_now - 1};
        if (dim == 4096) doomed = {5, 1023, 1024, 2000, 2001, 2002, 3050, rows_now - 1};
        index.delete_rows(doomed.data(), int64_t(doomed.size()));
        for (auto it = doomed.rbegin(); it != doomed.rend(); ++it)
            expected.erase(expected.begin() + *it * words, expected.begin() + (*it + 1) * words);
        check_state("delete");

        index.delete_rows(nullptr, 0);
        check_state("empty delete");

        const std::vector<int64_t> everything = all_rows(index.rows());
        index.delete_rows(everything.data(), int64_t(everything.size()));
        expected.clear();
        CHECK(index.rows() == 0 && index.is_trained());
        check_state("delete all");

        index.append(more.data(), 2, false);
        expected.assign(more_codes.begin(), more_codes.begin() + 2 * words);
        check_state("append to empty");
    }
}

void test_snapshot_outlives_mutations() {
    Rng rng{33};
    const int64_t rows = 200, dim = 96;
    const auto data = spread_matrix(rng, rows, dim);
    const auto queries = spread_matrix(rng, 4, dim);
    nuvaro::HammingIndex index;
    index.fit(data.data(), rows, dim, false);
    const auto before = index.snapshot();
    const auto codes_before = block_codes(*before);
    std::vector<int32_t> results_before(size_t(4 * 10)), results_after(results_before);
    nuvaro::search_full(*before, queries.data(), 4, 10, false, results_before.data());

    const auto replacement = spread_matrix(rng, 1, dim);
    index.update_row(0, replacement.data());
    index.append(data.data(), 3, false);
    const std::vector<int64_t> doomed{1, 2};
    index.delete_rows(doomed.data(), 2);
    const auto other = spread_matrix(rng, rows, dim);
    index.fit(other.data(), rows, dim, false);

    CHECK(before->rows == rows);
    CHECK(block_codes(*before) == codes_before);
    nuvaro::search_full(*before, queries.data(), 4, 10, false, results_after.data());
    CHECK(results_after == results_before);
    CHECK(index.snapshot() != before);
}

// A reader that works on snapshots while a writer keeps mutating sees each
// snapshot unchanged from start to end.
void test_snapshots_are_stable_under_a_concurrent_writer() {
    Rng rng{57};
    const int64_t rows = 3000, dim = 96;
    const auto data = spread_matrix(rng, rows, dim);
    const auto queries = spread_matrix(rng, 3, dim);
    nuvaro::HammingIndex index;
    index.fit(data.data(), rows, dim, false);

    std::atomic<bool> writing{true};
    std::atomic<int> unstable{0};
    std::thread reader([&] {
        do {
            const auto snapshot = index.snapshot();
            const auto codes = block_codes(*snapshot);
            std::vector<int32_t> first(3 * 8), second(first);
            nuvaro::search_full(*snapshot, queries.data(), 3, 8, false, first.data());
            nuvaro::search_full(*snapshot, queries.data(), 3, 8, false, second.data());
            if (first != second || block_codes(*snapshot) != codes) ++unstable;
        } while (writing.load());
    });
    Rng writer_rng{58};
    for (int step = 0; step < 300; ++step) {
        const auto vector = spread_matrix(writer_rng, 1, dim);
        index.update_row(writer_rng.below(index.rows()), vector.data());
        index.append(data.data(), 20, false);
        const std::vector<int64_t> doomed{writer_rng.below(1000), 1000 + writer_rng.below(1000)};
        index.delete_rows(doomed.data(), 2);
    }
    writing.store(false);
    reader.join();
    CHECK(unstable.load() == 0);
    CHECK(index.rows() == rows + 300 * 18);
}

void test_bad_input_changes_nothing() {
    nuvaro::HammingIndex untrained;
    const std::vector<float> query(8, 0.0f);
    std::vector<int32_t> out(4);
    CHECK(!untrained.is_trained() && untrained.rows() == 0 && untrained.medians() == nullptr);
    CHECK(throws<std::logic_error>([&] { untrained.search_full(query.data(), 1, 4, false, out.data()); }));
    CHECK(throws<std::logic_error>([&] { untrained.append(query.data(), 1, false); }));
    untrained.delete_rows(nullptr, 0);
    CHECK(!untrained.is_trained());

    Rng rng{41};
    const int64_t rows = 10, dim = 8;
    const auto data = spread_matrix(rng, rows, dim);
    nuvaro::HammingIndex index;
    index.fit(data.data(), rows, dim, false);
    const auto before = index.snapshot();
    const std::vector<int64_t> unordered{4, 2}, repeated{3, 3}, past_end{2, 10};
    CHECK(throws<std::invalid_argument>([&] { index.delete_rows(unordered.data(), 2); }));
    CHECK(throws<std::invalid_argument>([&] { index.delete_rows(repeated.data(), 2); }));
    CHECK(throws<std::out_of_range>([&] { index.delete_rows(past_end.data(), 2); }));
    CHECK(throws<std::out_of_range>([&] { index.update_row(10, query.data()); }));
    CHECK(throws<std::out_of_range>([&] { index.update_row(-1, query.data()); }));
    CHECK(index.snapshot() == before);

    const auto search_subset = [&](const std::vector<int64_t>& set) {
        index.search_subset(query.data(), 1, 2, set.data(), int64_t(set.size()), false, out.data());
    };
    CHECK(throws<std::invalid_argument>([&] { search_subset(past_end); }));
    CHECK(throws<std::invalid_argument>([&] { search_subset(unordered); }));
    CHECK(throws<std::invalid_argument>([&] { index.search_full(query.data(), 1, -1, false, out.data()); }));
    const uint64_t every_row = ~uint64_t(0);
    const auto search_masked = [&](int64_t begin, int64_t end) {
        nuvaro::search_masked(*index.snapshot(), query.data(), 1, 2, &every_row, begin, end, false, out.data());
    };
    CHECK(throws<std::invalid_argument>([&] { search_masked(0, rows + 1); }));
    CHECK(throws<std::invalid_argument>([&] { search_masked(-1, 3); }));
    CHECK(throws<std::invalid_argument>([&] { search_masked(5, 4); }));

    const uint64_t stray_bit = uint64_t(1) << 8;  // past dimension 7
    CHECK(throws<std::invalid_argument>([&] { index.restore(query.data(), dim, 1, &stray_bit); }));
    CHECK(index.snapshot() == before);
}

}  // namespace

int main() {
#ifdef _OPENMP
    // Two threads show any difference between parallel and serial runs, and
    // keep the many small parallel searches quick on a busy machine.
    omp_set_num_threads(2);
#endif
    std::printf("popcount variant: %s\n", nuvaro::popcount_variant_name(nuvaro::hamming_active_variant()));
    test_medians_follow_numpy();
    test_codes_are_bits_above_the_median();
    test_searches_match_brute_force();
    test_candidate_fractions_match_reference();
    test_caller_subsets_match_reference();
    test_span_checked_in_scan();
    test_span_survives_a_concurrent_writer();
    test_forced_variant();
    test_deep_scans_compact_kept_rows();
    test_sample_runs_cross_chunks();
    test_misled_queries_scan_again_alone();
    test_sampled_samples_match_reference();
    test_widths_tiles_and_depths_match_reference();
    test_mutations_keep_rows_aligned();
    test_snapshot_outlives_mutations();
    test_snapshots_are_stable_under_a_concurrent_writer();
    test_bad_input_changes_nothing();
    return nuvaro_test::summary("hamming_index");
}
