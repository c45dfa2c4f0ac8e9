// Tests of src/native/nuvaro/l2_simd.hpp: every distance variant and rows kernel
// this CPU runs against the literal distance, the reads at a row's end, the
// wrap past the exact range, and the dispatch to the widest supported variant.
#include "nuvaro/l2_simd.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "check.hpp"
#include "l2_reference.hpp"

namespace {

using namespace l2_test;

// ---------------------------------------------------------------------------
// Distance.


void test_distance_variants_match_reference() {
    // A fixed seed makes each failing case reproducible from its printed parameters.
    std::mt19937_64 rng(1);
    for (const Variant& v : runnable_variants()) {
        for (int64_t dim : kDims) {
            for (int alphabet : {2, 3, 256}) {
                // Misaligned starts exercise unaligned loads and tails.
                for (int shift = 0; shift < 3; ++shift) {
                    // The 70 spare bytes cover the largest start offset, 34 for b when shift is 2,
                    // so dim bytes remain after either start.
                    auto a = random_codes(rng, size_t(dim + 70), alphabet);
                    auto b = random_codes(rng, size_t(dim + 70), alphabet);
                    const uint8_t* pa = a.data() + shift;
                    // b starts 0, 17 or 34 bytes in while a starts 0, 1 or 2 bytes in, so after
                    // the first case the two inputs sit at different offsets.
                    const uint8_t* pb = b.data() + (shift * 17) % 64;
                    int32_t want = reference_distance(pa, pb, dim);
                    int32_t got = v.fn(pa, pb, size_t(dim));
                    CHECK_MSG(got == want, "%s dim=%lld alphabet=%d: %d != %d", v.name, (long long)dim, alphabet, got,
                              want);
                }
            }
        }
    }
}

void test_distance_extremes_and_wrap() {
    for (const Variant& v : runnable_variants()) {
        // At kMaxExactDim the sum of 65025 per coordinate is still exact; at 40000 and 70001 it
        // runs past that range and each variant must wrap exactly as reference_distance does.
        for (int64_t dim : {int64_t(nuvaro::kMaxExactDim), int64_t(40000), int64_t(70001)}) {
            std::vector<uint8_t> zeros(size_t(dim), 0), full(size_t(dim), 255);
            int32_t want = reference_distance(zeros.data(), full.data(), dim);
            CHECK_MSG(v.fn(zeros.data(), full.data(), size_t(dim)) == want, "%s dim=%lld", v.name, (long long)dim);
            // Each term is a squared difference, so swapping the operands must give the same sum,
            // wrapped or not.
            CHECK_MSG(v.fn(full.data(), zeros.data(), size_t(dim)) == want, "%s dim=%lld swapped", v.name,
                      (long long)dim);
        }
        std::vector<uint8_t> zeros(size_t(nuvaro::kMaxExactDim), 0), full(size_t(nuvaro::kMaxExactDim), 255);
        // Each coordinate adds 255^2 = 65025, so this literal is 65025 times kMaxExactDim, the
        // largest sum the check expects to be exact.
        CHECK_MSG(v.fn(zeros.data(), full.data(), zeros.size()) == 2147450625, "%s largest exact sum", v.name);
    }
}

// A row that ends on the last byte before an inaccessible page: any read past
// the row end (a full-width load in a tail) faults.
void test_distance_reads_nothing_past_row_end() {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Three pages are mapped: the first two hold data and the third is made inaccessible below, so
    // any byte read past the second page faults.
    void* mem = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK_MSG(mem != MAP_FAILED, "mmap");
    if (mem == MAP_FAILED) return;
    uint8_t* base = static_cast<uint8_t*>(mem);
    CHECK_MSG(mprotect(base + 2 * page, page, PROT_NONE) == 0, "mprotect");
    std::mt19937_64 rng(2);
    for (size_t i = 0; i < 2 * page; ++i) base[i] = uint8_t(rng());
    for (const Variant& v : runnable_variants()) {
        // Dims around the 16-, 32- and 64-byte widths leave tails of many lengths, each of which
        // must stop at the page end.
        for (int64_t dim : {1, 7, 15, 16, 17, 31, 33, 63, 65, 100, 384}) {
            // a ends on the last byte before the guard page, b on the last byte of the first page.
            const uint8_t* a = base + 2 * page - dim;
            const uint8_t* b = base + page - dim;
            CHECK_MSG(v.fn(a, b, size_t(dim)) == reference_distance(a, b, dim), "%s dim=%lld", v.name, (long long)dim);
            // The rows kernel of the storage order, the last row of its block ending there.
            const nuvaro::SquaredL2RowsKernel kernel = nuvaro::squared_l2_rows_kernel(v.fn);
            uint32_t norms[2] = {0, 0}, query_norm = 0;
            // A variant without a norms kernel leaves the norms at zero, and its rows kernel is
            // called with those zeros.
            if (kernel.norms != nullptr) {
                kernel.norms(a - dim, size_t(dim), 2, norms);
                kernel.norms(b, size_t(dim), 1, &query_norm);
            }
            // Block rows count from a - dim, so row 1 is a itself, the row ending at the guard
            // page, scored twice around row 0.
            const uint32_t rows[3] = {1, 0, 1};
            int32_t got[3] = {0, 0, 0};
            // Here b is the query and the block is the two rows ending at the guard page.
            kernel.rows(b, query_norm, a - dim, norms, size_t(dim), rows, 3, got);
            CHECK_MSG(got[0] == reference_distance(b, a, dim) && got[2] == got[0] &&
                          got[1] == reference_distance(b, a - dim, dim),
                      "%s rows dim=%lld", v.name, (long long)dim);
        }
    }
    munmap(mem, 3 * page);
}

// The rows kernels of the storage order against the reference distance, on
// every variant: dims on both sides of the 32- and 64-byte steps, runs of every
// length modulo the four rows scored together, repeated rows, a misaligned
// block, and the distances written over the row numbers they were read from.
uint32_t reference_norm(const uint8_t* row, int64_t dim) {
    // The squares are summed in 64 bits and cut to 32, the wrap modulo 2^32 that the norms kernels
    // are compared against.
    uint64_t sum = 0;
    for (int64_t j = 0; j < dim; ++j) sum += uint64_t(row[j]) * row[j];
    return uint32_t(sum);
}

struct RowsRun {
    std::vector<int32_t> got;
    uint32_t query_norm = 0;
    std::vector<uint32_t> norms;
};

// Scores `rows` of the block with the variant's rows kernel, the norms from its own norms kernel.
RowsRun score_rows(const nuvaro::SquaredL2RowsKernel& kernel, const uint8_t* query, const uint8_t* block,
                   int64_t n_rows, int64_t dim, const std::vector<uint32_t>& rows, bool in_place) {
    // Norms are computed for all n_rows block rows because the row numbers may name any of them.
    RowsRun run;
    run.norms.assign(size_t(n_rows), 0);
    if (kernel.norms != nullptr) {
        kernel.norms(block, size_t(dim), n_rows, run.norms.data());
        kernel.norms(query, size_t(dim), 1, &run.query_norm);
    }
    if (in_place) {
        // In place, the kernel reads row numbers from entries and writes each distance, as int32,
        // over the same slot; the results match only if every row number is read before its slot
        // is overwritten.
        std::vector<uint32_t> entries = rows;
        kernel.rows(query, run.query_norm, block, run.norms.data(), size_t(dim), entries.data(),
                    int64_t(entries.size()), reinterpret_cast<int32_t*>(entries.data()));
        run.got.assign(entries.begin(), entries.end());
    } else {
        // The 777 preset shows any slot the kernel leaves unwritten.
        run.got.assign(rows.size(), 777);
        kernel.rows(query, run.query_norm, block, run.norms.data(), size_t(dim), rows.data(), int64_t(rows.size()),
                    run.got.data());
    }
    return run;
}

void test_rows_kernels_match_reference() {
    std::mt19937_64 rng(21);
    int cases = 0;
    for (const Variant& v : runnable_variants()) {
        const nuvaro::SquaredL2RowsKernel kernel = nuvaro::squared_l2_rows_kernel(v.fn);
        // Every variant must come with a rows kernel; only the norms kernel may be absent.
        CHECK_MSG(kernel.rows != nullptr, "%s has no rows kernel", v.name);
        // Dim 0 and dims on both sides of multiples of 16, 32 and 64 bytes drive each kernel
        // through its tails.
        for (int64_t dim : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 96, 127, 128, 129, 191, 192, 193, 384, 385, 1000}) {
            for (int alphabet : {2, 3, 256}) {
                // 13 rows is not a multiple of the four rows scored together.
                const int64_t n_rows = 13;
                auto block_bytes = random_codes(rng, size_t(n_rows * dim + 5), alphabet);
                auto query_bytes = random_codes(rng, size_t(dim + 3), alphabet);
                // The data is moved 5 bytes up within its buffer, so every row starts misaligned;
                // memmove because source and destination overlap.
                const uint8_t* block = block_bytes.data() + 5;  // misaligned rows
                std::memmove(block_bytes.data() + 5, block_bytes.data(), size_t(n_rows * dim));
                const uint8_t* query = query_bytes.data() + 3;
                std::memmove(query_bytes.data() + 3, query_bytes.data(), size_t(dim));
                // Counts 0 to 9, 13 and 30 cover every remainder modulo 4, with 0 for an empty
                // list.
                for (int64_t count : {0, 1, 2, 3, 4, 5, 7, 8, 9, 13, 30}) {
                    // i % 5 == 0 picks row 0 and i % 5 == 1 the last row, 12, so from count 6 on
                    // both appear more than once.
                    std::vector<uint32_t> rows(static_cast<size_t>(count));
                    // Repeats, the first and the last row among random ones.
                    for (int64_t i = 0; i < count; ++i)
                        rows[size_t(i)] = i % 5 == 0 ? 0 : i % 5 == 1 ? uint32_t(n_rows - 1)
                                                          : uint32_t(rng() % uint64_t(n_rows));
                    for (bool in_place : {false, true}) {
                        ++cases;
                        const RowsRun run = score_rows(kernel, query, block, n_rows, dim, rows, in_place);
                        for (int64_t i = 0; i < count; ++i) {
                            const int32_t want = reference_distance(query, block + int64_t(rows[size_t(i)]) * dim, dim);
                            CHECK_MSG(run.got[size_t(i)] == want, "%s dim=%lld alphabet=%d count=%lld i=%lld%s: %d != %d",
                                      v.name, (long long)dim, alphabet, (long long)count, (long long)i,
                                      in_place ? " in place" : "", run.got[size_t(i)], want);
                        }
                        // Without a norms kernel the run's norms stay zero and there is nothing to
                        // compare.
                        if (kernel.norms == nullptr) continue;
                        CHECK_MSG(run.query_norm == reference_norm(query, dim), "%s query norm dim=%lld", v.name,
                                  (long long)dim);
                        for (int64_t r = 0; r < n_rows; ++r)
                            CHECK_MSG(run.norms[size_t(r)] == reference_norm(block + r * dim, dim),
                                      "%s norm of row %lld dim=%lld", v.name, (long long)r, (long long)dim);
                    }
                }
            }
        }
    }
    std::printf("rows kernels vs reference: %d runs\n", cases);
}

// Past kMaxExactDim every sum wraps modulo 2^32; the norm form must wrap to the
// same bits as the pair kernels (norms and dot products far past 2^32).
void test_rows_kernels_wrap_like_pair_kernels() {
    for (const Variant& v : runnable_variants()) {
        const nuvaro::SquaredL2RowsKernel kernel = nuvaro::squared_l2_rows_kernel(v.fn);
        for (int64_t dim : {int64_t(nuvaro::kMaxExactDim), int64_t(40000), int64_t(70001)}) {
            // Row 0 is all 255, row 1 all 0 and row 2 cycles j * 7 mod 256, while the query cycles
            // 255, 254, 253; at dim 70001 row 0's norm alone is 70001 * 65025 = 4551815025, past
            // 2^32.
            std::vector<uint8_t> block(static_cast<size_t>(3 * dim), 255);
            std::fill(block.begin() + dim, block.begin() + 2 * dim, 0);
            for (int64_t j = 0; j < dim; ++j) block[size_t(2 * dim + j)] = uint8_t(j * 7);
            std::vector<uint8_t> query(static_cast<size_t>(dim));
            for (int64_t j = 0; j < dim; ++j) query[size_t(j)] = uint8_t(255 - j % 3);
            // Seven repeated, unordered row numbers make one group of four and a tail of three.
            const std::vector<uint32_t> rows = {0, 1, 2, 1, 0, 2, 2};
            const RowsRun run = score_rows(kernel, query.data(), block.data(), 3, dim, rows, false);
            // The expected value is the same variant's pair kernel, since the norm form must wrap
            // to exactly its bits.
            for (size_t i = 0; i < rows.size(); ++i)
                CHECK_MSG(run.got[i] == v.fn(query.data(), block.data() + int64_t(rows[i]) * dim, size_t(dim)),
                          "%s dim=%lld row %u", v.name, (long long)dim, rows[i]);
        }
    }
}

void test_dispatch_picks_widest_supported() {
    const char* active = nuvaro::squared_l2_u8_variant();
    // Expected choice: avx512bw when supported, else avx2, else scalar.
    const char* want = nuvaro::l2_variant_supported(L2Variant::Avx512bw) ? "avx512bw"
                       : nuvaro::l2_variant_supported(L2Variant::Avx2) ? "avx2"
                                                                       : "scalar";
    CHECK_MSG(std::strcmp(active, want) == 0, "active %s, expected %s", active, want);
    uint8_t a[5] = {0, 1, 2, 3, 255}, b[5] = {3, 1, 0, 3, 0};
    // Differences 3, 0, 2, 0 and 255 square to 9, 0, 4, 0 and 65025, 65038 in all.
    CHECK_MSG(nuvaro::squared_l2_u8(a, b, 5) == 9 + 0 + 4 + 0 + 65025, "dispatched distance");
    std::printf("dispatched SIMD variant: %s; runnable:", active);
    for (const Variant& v : runnable_variants()) std::printf(" %s", v.name);
    std::printf("\n");
}

}  // namespace

int main() {
    test_dispatch_picks_widest_supported();
    test_distance_variants_match_reference();
    test_distance_extremes_and_wrap();
    test_distance_reads_nothing_past_row_end();
    test_rows_kernels_match_reference();
    test_rows_kernels_wrap_like_pair_kernels();
    return nuvaro_test::summary("l2_simd");
}
