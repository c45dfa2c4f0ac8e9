// Checks the kernel choice and the drive over a search's rows without the search
// around them: one tile through scan_entry_range over every kind of ScanRows
// (stored rows from any first row, a mask, a sorted array, a list), for every
// kernel this CPU runs, tile sizes that take each kernel's own paths, and widths
// with and without a kernel of their own.
#include "nuvaro/hamming_scan_dispatch.hpp"

#include "hamming_reference.hpp"

using namespace hamming_test;

namespace {

void test_every_row_source_matches_reference() {
    Rng rng{61};
    const int64_t rows = 1500;
    for (int64_t dim : {64, 130, 384, 512, 700, 1000, 1100}) {
        const auto data = tied_matrix(rng, rows, dim);
        nuvaro::HammingIndex index;
        index.fit(data.data(), rows, dim, false);
        const nuvaro::CodeBlock& block = *index.snapshot();
        const std::vector<uint64_t> codes = block_codes(block);
        const int64_t words = block.words_per_row;
        const auto queries = tied_matrix(rng, 32, dim);
        const std::vector<uint64_t> query_codes = reference_codes(queries, 32, *block.medians);

        // A span that starts part-way into a group of eight rows, and a set within it.
        const int64_t begin = 37, length = rows - 100;
        std::vector<int64_t> span, subset;
        std::vector<uint64_t> bits(size_t((rows + 63) / 64), 0);
        for (int64_t r = begin; r < begin + length; ++r) {
            span.push_back(r);
            if (rng.below(2) == 0) {
                subset.push_back(r);
                bits[size_t(r >> 6)] |= uint64_t(1) << (r & 63);
            }
        }
        const int64_t count = int64_t(subset.size());
        struct Form {
            const char* name;
            nuvaro::hamming_detail::ScanRows scan;
            const std::vector<int64_t>* rows;
        };
        nuvaro::hamming_detail::ScanRows stored, masked, sorted, listed;
        stored.begin = masked.begin = sorted.begin = begin;
        stored.length = masked.length = sorted.length = length;
        stored.candidates = length;
        masked.bits = bits.data();
        masked.candidates = count;
        sorted.sorted = subset.data();
        sorted.sorted_count = count;
        sorted.candidates = count;
        listed.listed = subset.data();
        listed.length = listed.candidates = count;
        const Form forms[] = {{"stored", stored, &span}, {"masked", masked, &subset}, {"sorted", sorted, &subset},
                              {"listed", listed, &subset}};

        for (int64_t depth : {1, 10, 100}) {
            for (const Form& form : forms) {
                for (int tile : {1, 3, 4, 8, 9, 32}) {
                    std::vector<int32_t> want;
                    for (int q = 0; q < tile; ++q) {
                        const auto row = reference_shortlist(codes, rows, words, query_codes.data() + q * words,
                                                             *form.rows, depth);
                        want.insert(want.end(), row.begin(), row.end());
                    }
                    for (auto variant : supported_variants()) {
                        nuvaro::hamming_detail::TileSelection selection(dim, std::max<int64_t>(form.scan.candidates, 1),
                                                                        nuvaro::hamming_detail::kMaxTile);
                        selection.start(queries.data(), tile, block.medians->data(), depth);
                        nuvaro::hamming_detail::scan_entry_range(variant, block, form.scan, 0, form.scan.length,
                                                                 selection);
                        selection.finish();
                        std::vector<int32_t> got(size_t(tile * depth), 7);
                        selection.emit_tile(got.data());
                        if (got != want)
                            std::printf("  mismatch: %s dim %lld depth %lld tile %d variant %s\n", form.name,
                                        (long long)dim, (long long)depth, tile, nuvaro::popcount_variant_name(variant));
                        CHECK(got == want);
                    }
                }
            }
        }
    }
}

}  // namespace

int main() {
    test_every_row_source_matches_reference();
    return nuvaro_test::summary("hamming_scan_dispatch");
}
