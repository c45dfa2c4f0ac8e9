// Tests of nuvaro/cpu_features.hpp and of the variant tables that the kernels
// declare with it: the choice on CPUs other than this one, and agreement of
// the cached detection, the active variants and the functions with this CPU.
#include "nuvaro/cpu_features.hpp"

#include <cstdio>
#include <cstring>

#include "check.hpp"
#include "nuvaro/hamming_index.hpp"
#include "nuvaro/l2_simd.hpp"
#include "nuvaro/quantize.hpp"

using nuvaro::CpuFeatureSet;
using nuvaro::EncoderVariant;
using nuvaro::L2Variant;
using nuvaro::PopcountVariant;
namespace cpu = nuvaro::cpu;

namespace {

constexpr CpuFeatureSet kSkylakeServer = cpu::kPopcnt | cpu::kAvx2 | cpu::kAvx512f | cpu::kAvx512bw;
constexpr CpuFeatureSet kIceLake = kSkylakeServer | cpu::kAvx512vbmi | cpu::kAvx512vpopcntdq;

// What each kernel runs on CPUs of several generations, whatever this one is.
void test_each_kernel_picks_its_widest_variant_for_a_cpu() {
    struct Case {
        CpuFeatureSet available;
        L2Variant l2;
        EncoderVariant encoder;
        PopcountVariant popcount;
    };
    const Case cases[] = {
        {cpu::kNone, L2Variant::Scalar, EncoderVariant::Scalar, PopcountVariant::Portable},
        {cpu::kPopcnt, L2Variant::Scalar, EncoderVariant::Scalar, PopcountVariant::Popcnt},
        {cpu::kPopcnt | cpu::kAvx2, L2Variant::Avx2, EncoderVariant::Avx2, PopcountVariant::Avx2},
        {kSkylakeServer, L2Variant::Avx512bw, EncoderVariant::Avx512f, PopcountVariant::Avx512bw},
        {kIceLake, L2Variant::Avx512bw, EncoderVariant::Avx512f, PopcountVariant::Avx512Vpopcntdq},
        // Every feature the VPOPCNTDQ scan needs but one: it must not be picked.
        {kIceLake & ~cpu::kAvx512vbmi, L2Variant::Avx512bw, EncoderVariant::Avx512f, PopcountVariant::Avx512bw},
        {kIceLake & ~cpu::kAvx512bw, L2Variant::Avx2, EncoderVariant::Avx512f, PopcountVariant::Avx2},
        // The vector scans fall back to scalar popcounts for wide rows, so they need popcnt too.
        {cpu::kAvx2 | cpu::kAvx512f, L2Variant::Avx2, EncoderVariant::Avx512f, PopcountVariant::Portable},
    };
    for (const Case& c : cases) {
        const auto& l2 = nuvaro::select_variant(nuvaro::kL2Variants, c.available);
        const auto& encoder = nuvaro::select_variant(nuvaro::kEncoderVariants, c.available);
        const auto& popcount = nuvaro::select_variant(nuvaro::kPopcountVariants, c.available);
        CHECK_MSG(l2.variant == c.l2, "features %#x: l2 %s", c.available, l2.name);
        CHECK_MSG(encoder.variant == c.encoder, "features %#x: encoder %s", c.available, encoder.name);
        CHECK_MSG(popcount.variant == c.popcount, "features %#x: popcount %s", c.available, popcount.name);
    }
}

void test_detection_matches_the_cpu() {
    const CpuFeatureSet features = nuvaro::cpu_features();
    CHECK(features == nuvaro::detect_cpu_features());
#if NUVARO_X86_DISPATCH
    __builtin_cpu_init();
    CHECK(((features & cpu::kPopcnt) != 0) == bool(__builtin_cpu_supports("popcnt")));
    CHECK(((features & cpu::kAvx2) != 0) == bool(__builtin_cpu_supports("avx2")));
    CHECK(((features & cpu::kAvx512f) != 0) == bool(__builtin_cpu_supports("avx512f")));
    CHECK(((features & cpu::kAvx512bw) != 0) == bool(__builtin_cpu_supports("avx512bw")));
    CHECK(((features & cpu::kAvx512vbmi) != 0) == bool(__builtin_cpu_supports("avx512vbmi")));
    CHECK(((features & cpu::kAvx512vpopcntdq) != 0) == bool(__builtin_cpu_supports("avx512vpopcntdq")));
#else
    CHECK(features == cpu::kNone);
#endif
}

// A kernel's public functions agree with its table: a variant is supported
// exactly when this CPU has its features, and only then has a function.
template <class Table, class Supported, class FunctionOf>
void check_variants_follow_this_cpu(const Table& table, Supported supported, FunctionOf function_of) {
    for (const auto& entry : table) {
        const bool runs_here = nuvaro::has_features(nuvaro::cpu_features(), entry.required);
        CHECK_MSG(supported(entry.variant) == runs_here, "%s", entry.name);
        CHECK_MSG((function_of(entry.variant) != nullptr) == runs_here, "%s", entry.name);
    }
}

// The active variants are the selections for this CPU, and the functions agree with the tables.
void test_active_variants_and_functions_follow_this_cpu() {
    const CpuFeatureSet features = nuvaro::cpu_features();
    CHECK(nuvaro::squared_l2_u8_active_variant() == nuvaro::select_variant(nuvaro::kL2Variants, features).variant);
    CHECK(nuvaro::encoder_active_variant() == nuvaro::select_variant(nuvaro::kEncoderVariants, features).variant);
    // Scalar popcnt may win the one measurement against a nibble-table kernel.
    const PopcountVariant popcount_by_features = nuvaro::select_variant(nuvaro::kPopcountVariants, features).variant;
    const bool nibble = popcount_by_features == PopcountVariant::Avx512bw || popcount_by_features == PopcountVariant::Avx2;
    CHECK(nuvaro::hamming_active_variant() == popcount_by_features ||
          (nibble && nuvaro::hamming_active_variant() == PopcountVariant::Popcnt));
    CHECK(nuvaro::squared_l2_u8_function() == nuvaro::l2_variant_function(nuvaro::squared_l2_u8_active_variant()));
    check_variants_follow_this_cpu(nuvaro::kL2Variants, nuvaro::l2_variant_supported, nuvaro::l2_variant_function);
    check_variants_follow_this_cpu(nuvaro::kEncoderVariants, nuvaro::encoder_variant_supported,
                                   nuvaro::encoder_variant_function);
    CHECK(std::strcmp(nuvaro::popcount_variant_name(PopcountVariant::Avx512Vpopcntdq), "avx512vpopcntdq") == 0);
    CHECK(std::strcmp(nuvaro::l2_variant_name(L2Variant::Scalar), "scalar") == 0);
}

}  // namespace

int main() {
    test_each_kernel_picks_its_widest_variant_for_a_cpu();
    test_detection_matches_the_cpu();
    test_active_variants_and_functions_follow_this_cpu();
    std::printf("features %#x; variants: l2 %s, encoder %s, popcount %s\n", nuvaro::cpu_features(),
                nuvaro::squared_l2_u8_variant(), nuvaro::encoder_variant_name(nuvaro::encoder_active_variant()),
                nuvaro::popcount_variant_name(nuvaro::hamming_active_variant()));
    return nuvaro_test::summary("cpu_features");
}
