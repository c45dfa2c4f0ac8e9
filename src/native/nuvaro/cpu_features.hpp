// CPU features that the kernels' instruction-set variants need, detected once
// per process, and the one rule that picks a kernel's variant from them.
//
// A kernel declares its variants in a table, widest first, each entry with the
// features it needs and, for kernels called through a pointer, its function;
// the last entry needs none. The kernel runs the first entry this CPU can run,
// decided on first use; tests and benchmarks may call any supported entry.
// Kernels that a forced variant of another must follow (the candidate-set passes
// and the sorted span's check follow the Hamming scan's) choose on every call
// from the usable features instead, which forcing that variant caps.
//
// SIMD bodies carry GCC/Clang `target` attributes, so the headers build without
// -mavx2/-mavx512* and the choice is made on the machine that runs the code.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define NUVARO_X86_DISPATCH 1
#include <immintrin.h>
// A variant's function where this build has it; other builds list the variant
// without one, and its features are never detected there.
#define NUVARO_X86_ONLY(function) (function)
#else
#define NUVARO_X86_DISPATCH 0
#define NUVARO_X86_ONLY(function) nullptr
#endif

namespace nuvaro {

// A set of CPU features, one bit each.
using CpuFeatureSet = uint32_t;

namespace cpu {
constexpr CpuFeatureSet kNone = 0;
constexpr CpuFeatureSet kPopcnt = 1u << 0;
constexpr CpuFeatureSet kAvx2 = 1u << 1;
constexpr CpuFeatureSet kAvx512f = 1u << 2;
constexpr CpuFeatureSet kAvx512bw = 1u << 3;
constexpr CpuFeatureSet kAvx512vbmi = 1u << 4;
constexpr CpuFeatureSet kAvx512vpopcntdq = 1u << 5;
}  // namespace cpu

// Asks the CPU (and, through libgcc, the OS: AVX state must be enabled).
// Outside x86 no feature of the list exists, so every variant but the
// portable one is out of reach.
inline CpuFeatureSet detect_cpu_features() noexcept {
    CpuFeatureSet features = cpu::kNone;
#if NUVARO_X86_DISPATCH
    __builtin_cpu_init();
    if (__builtin_cpu_supports("popcnt")) features |= cpu::kPopcnt;
    if (__builtin_cpu_supports("avx2")) features |= cpu::kAvx2;
    if (__builtin_cpu_supports("avx512f")) features |= cpu::kAvx512f;
    if (__builtin_cpu_supports("avx512bw")) features |= cpu::kAvx512bw;
    if (__builtin_cpu_supports("avx512vbmi")) features |= cpu::kAvx512vbmi;
    if (__builtin_cpu_supports("avx512vpopcntdq")) features |= cpu::kAvx512vpopcntdq;
#endif
    return features;
}

// Detected on first use and cached: the features do not change while the
// process runs, and the static's initialisation is thread-safe, so concurrent
// first calls from OpenMP threads are fine.
inline CpuFeatureSet cpu_features() noexcept {
    static const CpuFeatureSet features = detect_cpu_features();
    return features;
}

inline bool has_features(CpuFeatureSet available, CpuFeatureSet required) noexcept {
    return (available & required) == required;
}

// One row of a kernel's variant table. Function is std::nullptr_t for kernels
// that take the variant as an argument instead of a pointer.
template <class Variant, class Function = std::nullptr_t>
struct KernelVariant {
    Variant variant;
    const char* name;
    CpuFeatureSet required;
    Function function;
};

// The entry of `variant` in `table`, or nullptr.
template <class Variant, class Function, size_t N>
const KernelVariant<Variant, Function>* find_variant(const KernelVariant<Variant, Function> (&table)[N],
                                                     Variant variant) noexcept {
    for (const auto& entry : table)
        if (entry.variant == variant) return &entry;
    return nullptr;
}

// Whether this build and a CPU with `available` features can run the variant.
template <class Variant, class Function, size_t N>
bool variant_supported(const KernelVariant<Variant, Function> (&table)[N], Variant variant,
                       CpuFeatureSet available = cpu_features()) noexcept {
    const auto* entry = find_variant(table, variant);
    return entry != nullptr && has_features(available, entry->required);
}

template <class Variant, class Function, size_t N>
const char* variant_name(const KernelVariant<Variant, Function> (&table)[N], Variant variant) noexcept {
    const auto* entry = find_variant(table, variant);
    return entry != nullptr ? entry->name : "unknown";
}

// Every choice over a variant enum is a switch with no default: the build makes an
// unhandled enumerator an error (-Werror=switch, cmake/NuvaroNative.cmake), so a new
// variant does not compile until every place handles it. This follows such a switch,
// for a value that is none of the enumerators (corrupted memory, nothing else).
[[noreturn]] inline void unknown_variant() noexcept { std::abort(); }

// Whether `table` has exactly one row for each enumerator of its variant enum, whose
// enumerators are 0, 1, 2...; `is_variant(value)` is the enum's own exhaustive switch,
// true for its enumerators. A kernel's table is checked with it where it is declared,
// so a variant that every switch handles still needs its row.
template <class Variant, class Function, size_t N>
constexpr bool lists_every_variant_once(const KernelVariant<Variant, Function> (&table)[N],
                                        bool (*is_variant)(Variant) noexcept) noexcept {
    for (size_t value = 0; value < N; ++value) {
        if (!is_variant(Variant(value))) return false;
        size_t rows = 0;
        for (const auto& entry : table) rows += entry.variant == Variant(value) ? 1 : 0;
        if (rows != 1) return false;
    }
    return !is_variant(Variant(N));
}

// The variant's function, or nullptr when it is not built or not supported.
template <class Variant, class Function, size_t N>
Function variant_function(const KernelVariant<Variant, Function> (&table)[N], Variant variant) noexcept {
    return variant_supported(table, variant) ? find_variant(table, variant)->function : nullptr;
}

// The features that the kernels choosing per call (select_usable_variant) may use:
// all the CPU's, unless a test or a benchmark capped them (cap_cpu_features) to model
// a CPU without the rest.
inline std::atomic<CpuFeatureSet>& cpu_feature_cap() noexcept {
    static std::atomic<CpuFeatureSet> cap{~cpu::kNone};
    return cap;
}

inline CpuFeatureSet usable_cpu_features() noexcept {
    return cpu_features() & cpu_feature_cap().load(std::memory_order_relaxed);
}

// For tests and benchmarks only: from now on the per-call choices see at most
// `features` (together with AVX2 when they hold AVX-512F, as every such CPU has it).
inline void cap_cpu_features(CpuFeatureSet features) noexcept {
    if (features & cpu::kAvx512f) features |= cpu::kAvx2;
    cpu_feature_cap().store(features, std::memory_order_relaxed);
}

inline void clear_cpu_feature_cap() noexcept { cpu_feature_cap().store(~cpu::kNone, std::memory_order_relaxed); }

// The choice of variant, for every kernel: the first entry of the table whose
// features are all available, else the last (portable) entry.
template <class Variant, class Function, size_t N>
const KernelVariant<Variant, Function>& select_variant(const KernelVariant<Variant, Function> (&table)[N],
                                                       CpuFeatureSet available) noexcept {
    static_assert(N > 0, "a kernel has at least its portable variant");
    for (const auto& entry : table)
        if (has_features(available, entry.required)) return entry;
    return table[N - 1];
}

// The variant that `Table`'s kernel runs in this process, chosen on first use.
template <const auto& Table>
const auto& active_variant() noexcept {
    static const auto& chosen = select_variant(Table, cpu_features());
    return chosen;
}

// The same rule for kernels that choose on every call, so that a cap set by
// forcing another kernel's variant reaches them: the first entry of the table
// that the usable features can run.
template <class Variant, class Function, size_t N>
const KernelVariant<Variant, Function>& select_usable_variant(
    const KernelVariant<Variant, Function> (&table)[N]) noexcept {
    return select_variant(table, usable_cpu_features());
}

}  // namespace nuvaro
