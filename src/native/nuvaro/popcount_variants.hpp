// The instruction-set variants of the Hamming distance scan, the table that
// picks one from the CPU's features, and the forcing that tests and benchmarks
// use to run any supported one.
//
// hamming_chosen_variant() runs the calibration of hamming_index.hpp, which
// defines calibrated_popcount_variant(): include hamming_index.hpp (or any header
// that includes it) where the chosen or active variant is read.
#pragma once

#include <atomic>

#include "cpu_features.hpp"

namespace nuvaro {

// ---------------------------------------------------------------------------
// Instruction-set variants of the distance scan

enum class PopcountVariant { Portable, Popcnt, Avx512Vpopcntdq, Avx512bw, Avx2 };

// Best first; the searches default to the first one this CPU can run. Without
// VPOPCNTDQ (Skylake and Cascade Lake servers, AMD before Zen 4, Intel client
// CPUs before Ice Lake) the vector kernels count bits by nibble-table lookups
// (`vpshufb`), which still beat one scalar popcnt per word.
inline constexpr KernelVariant<PopcountVariant> kPopcountVariants[] = {
    // All CPUs with VPOPCNTDQ but one long-gone Xeon Phi also have BW and VBMI.
    {PopcountVariant::Avx512Vpopcntdq, "avx512vpopcntdq",
     cpu::kAvx512f | cpu::kAvx512bw | cpu::kAvx512vbmi | cpu::kAvx512vpopcntdq | cpu::kPopcnt, nullptr},
    {PopcountVariant::Avx512bw, "avx512bw", cpu::kAvx512f | cpu::kAvx512bw | cpu::kPopcnt, nullptr},
    {PopcountVariant::Avx2, "avx2", cpu::kAvx2 | cpu::kPopcnt, nullptr},
    {PopcountVariant::Popcnt, "popcnt", cpu::kPopcnt, nullptr},
    {PopcountVariant::Portable, "portable", cpu::kNone, nullptr},
};

inline bool popcount_variant_supported(PopcountVariant variant) noexcept {
    return variant_supported(kPopcountVariants, variant);
}

inline const char* popcount_variant_name(PopcountVariant variant) noexcept {
    return variant_name(kPopcountVariants, variant);
}

namespace hamming_detail {
// -1, or the variant that tests and benchmarks forced in place of the CPU's choice.
inline std::atomic<int>& forced_popcount_variant() noexcept {
    static std::atomic<int> forced{-1};
    return forced;
}
}  // namespace hamming_detail

namespace hamming_detail {
inline PopcountVariant calibrated_popcount_variant() noexcept;
}  // namespace hamming_detail

// The variant this process runs unless one is forced: the CPU's features choose it,
// and a measurement once per process may prefer scalar popcnt (see
// calibrated_popcount_variant).
inline PopcountVariant hamming_chosen_variant() noexcept {
    static const PopcountVariant chosen = hamming_detail::calibrated_popcount_variant();
    return chosen;
}

// The variant the searches run by default: the chosen one unless a test or a
// benchmark forced another.
inline PopcountVariant hamming_active_variant() noexcept {
    const int forced = hamming_detail::forced_popcount_variant().load(std::memory_order_relaxed);
    return forced >= 0 ? PopcountVariant(forced) : hamming_chosen_variant();
}

// For tests and benchmarks only: makes every later default search of this
// process run `variant`, and every path of the search that chooses its own
// instruction set (candidate-set passes, the sorted span's check) run as on a CPU
// with only the variant's features. False (and nothing changes) when this CPU or
// build can not run it.
inline bool force_popcount_variant(PopcountVariant variant) noexcept {
    if (!popcount_variant_supported(variant)) return false;
    cap_cpu_features(find_variant(kPopcountVariants, variant)->required);
    hamming_detail::forced_popcount_variant().store(int(variant), std::memory_order_relaxed);
    return true;
}

// Back to the CPU's choice.
inline void clear_forced_popcount_variant() noexcept {
    hamming_detail::forced_popcount_variant().store(-1, std::memory_order_relaxed);
    clear_cpu_feature_cap();
}

}  // namespace nuvaro
