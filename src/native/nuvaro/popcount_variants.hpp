// The instruction-set variants of the Hamming distance scan, the table that
// picks one from the CPU's features, and the forcing that tests and benchmarks
// use to run any supported one. The variant a search runs by default
// (hamming_active_variant, after a measurement once per process) is in
// hamming_search.hpp, beside the searches that the measurement runs.
//
// A new variant: see "Adding a popcount variant" in src/native/nuvaro/README.md.
#pragma once

#include <atomic>

#include "cpu_features.hpp"

namespace nuvaro {

// ---------------------------------------------------------------------------
// Instruction-set variants of the distance scan

enum class PopcountVariant { Portable, Popcnt, Avx512Vpopcntdq, Avx512bw, Avx2 };

// True for each enumerator: the switch the table's check below walks the enum with.
constexpr bool is_popcount_variant(PopcountVariant variant) noexcept {
    switch (variant) {
        case PopcountVariant::Portable:
        case PopcountVariant::Popcnt:
        case PopcountVariant::Avx512Vpopcntdq:
        case PopcountVariant::Avx512bw:
        case PopcountVariant::Avx2:
            return true;
    }
    return false;
}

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
static_assert(lists_every_variant_once(kPopcountVariants, is_popcount_variant),
              "kPopcountVariants needs one row for each PopcountVariant");

// Whether the variant counts bits by nibble-table lookups (vpshufb): the kernels that
// a measurement once per process may replace with scalar popcnt.
inline bool counts_by_nibble_tables(PopcountVariant variant) noexcept {
    switch (variant) {
        case PopcountVariant::Avx512bw:
        case PopcountVariant::Avx2:
            return true;
        case PopcountVariant::Avx512Vpopcntdq:
        case PopcountVariant::Popcnt:
        case PopcountVariant::Portable:
            return false;
    }
    unknown_variant();
}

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
