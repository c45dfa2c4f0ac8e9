// Checks that every popcount variant's cost figures stay within what the searches
// that read them assume: a listed row never cheaper than a stored one, a tile no
// wider than a tile scan holds, sample strides the halving from the widest reaches.
#include "nuvaro/scan_costs.hpp"

#include "hamming_reference.hpp"

namespace {

bool is_power_of_two(int64_t value) { return value > 0 && (value & (value - 1)) == 0; }

void test_costs_fit_the_searches() {
    for (const auto& entry : nuvaro::kPopcountVariants) {
        const nuvaro::ScanCosts& costs = nuvaro::scan_costs(entry.variant);
        const bool fits = costs.listed_row_shallow >= 1.0 && costs.listed_row_deep >= 1.0 &&
                          costs.listed_row_shared >= 1.0 && costs.min_tile >= 1 &&
                          costs.min_tile <= nuvaro::hamming_detail::kMaxTile &&
                          is_power_of_two(costs.min_sample_stride) && is_power_of_two(costs.min_tile_sample_stride) &&
                          costs.min_sample_stride <= nuvaro::hamming_detail::kMaxSampleStride &&
                          costs.min_tile_sample_stride <= nuvaro::hamming_detail::kMaxSampleStride &&
                          costs.sorted_span_max_depth >= 0;
        if (!fits) std::printf("  costs out of range: %s\n", entry.name);
        CHECK(fits);
    }
    // Each vector kernel has figures of its own; the scalar ones share theirs.
    CHECK(&nuvaro::scan_costs(nuvaro::PopcountVariant::Avx512Vpopcntdq) !=
          &nuvaro::scan_costs(nuvaro::PopcountVariant::Avx512bw));
    CHECK(&nuvaro::scan_costs(nuvaro::PopcountVariant::Avx2) != &nuvaro::scan_costs(nuvaro::PopcountVariant::Popcnt));
    CHECK(&nuvaro::scan_costs(nuvaro::PopcountVariant::Portable) ==
          &nuvaro::scan_costs(nuvaro::PopcountVariant::Popcnt));
}

}  // namespace

int main() {
    test_costs_fit_the_searches();
    return nuvaro_test::summary("scan_costs");
}
