// Checks the portable and popcnt kernels (forced) against brute-force shortlists
// over many shapes, widths, tiles and depths.
#include "nuvaro/hamming_scan_scalar.hpp"

#include "hamming_reference.hpp"

using namespace hamming_test;

int main() {
    use_two_threads();
    const auto variants = runnable("hamming_scan_scalar");
    // Forced, so that every path a search takes (candidate passes, span checks) runs
    // as on a CPU with only this kernel's features.
    for (auto variant : variants) {
        CHECK(nuvaro::force_popcount_variant(variant));
        check_brute_force_shapes({variant});
        check_widths_tiles_and_depths({variant});
    }
    nuvaro::clear_forced_popcount_variant();
    return nuvaro_test::summary("hamming_scan_scalar");
}
