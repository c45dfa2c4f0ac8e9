// Checks the AVX-512BW kernel (forced) against brute-force shortlists over many
// shapes, widths, tiles and depths; skipped where the CPU lacks AVX-512BW.
#include "nuvaro/hamming_scan_avx512bw.hpp"

#include "hamming_reference.hpp"

using namespace hamming_test;

int main() {
    use_two_threads();
    const auto variants = runnable("hamming_scan_avx512bw");
    // Forced, so that every path a search takes (candidate passes, span checks) runs
    // as on a CPU with only this kernel's features.
    for (auto variant : variants) {
        CHECK(nuvaro::force_popcount_variant(variant));
        check_brute_force_shapes({variant});
        check_widths_tiles_and_depths({variant});
    }
    nuvaro::clear_forced_popcount_variant();
    return nuvaro_test::summary("hamming_scan_avx512bw");
}
