// Checks the AVX-512 VPOPCNTDQ kernel (forced) against brute-force shortlists
// over many shapes, widths, tiles and depths; skipped where the CPU lacks it.
#include "nuvaro/hamming_scan_vpopcntdq.hpp"

#include "hamming_reference.hpp"

using namespace hamming_test;

int main() {
    use_two_threads();
    const auto variants = runnable("hamming_scan_vpopcntdq");
    // Forced, so that every path a search takes (candidate passes, span checks) runs
    // as on a CPU with only this kernel's features.
    for (auto variant : variants) {
        CHECK(nuvaro::force_popcount_variant(variant));
        check_brute_force_shapes({variant});
        check_widths_tiles_and_depths({variant});
    }
    nuvaro::clear_forced_popcount_variant();
    return nuvaro_test::summary("hamming_scan_vpopcntdq");
}
