// Checks the forcing of a popcount variant: the default searches follow it, and
// so does every path of a search that picks its own instruction set.
#include "nuvaro/popcount_variants.hpp"
#include "nuvaro/candidate_set.hpp"

#include "hamming_reference.hpp"

using namespace hamming_test;

namespace {

// Forcing a variant moves the default searches to it, and only where the CPU can run it.
void test_forced_variant() {
    const auto chosen = nuvaro::hamming_chosen_variant();
    // Forcing one this CPU can not run leaves the one forced before: the portable one.
    nuvaro::force_popcount_variant(nuvaro::PopcountVariant::Portable);
    for (auto variant : all_variants()) {
        const bool supported = nuvaro::popcount_variant_supported(variant);
        CHECK(nuvaro::force_popcount_variant(variant) == supported);
        CHECK(nuvaro::hamming_active_variant() == (supported ? variant : nuvaro::PopcountVariant::Portable));
        nuvaro::force_popcount_variant(nuvaro::PopcountVariant::Portable);
    }
    nuvaro::clear_forced_popcount_variant();
    CHECK(nuvaro::hamming_active_variant() == chosen);
}

// Forcing a variant reaches every path of a search that picks its own instruction
// set: the candidate passes, the mask marking and the sorted span's check choose as
// on a CPU with only that variant's features (AVX2 comes with AVX-512F), and answer
// as they do unforced.
void test_forcing_reaches_every_path() {
    using nuvaro::CandidatePassVariant;
    using nuvaro::MaskMarkVariant;
    using nuvaro::PopcountVariant;
    using nuvaro::hamming_detail::SpanCheckVariant;
    struct Case {
        PopcountVariant forced;
        CandidatePassVariant pass;
        MaskMarkVariant mark;
        SpanCheckVariant span;
    };
    const Case cases[] = {
        {PopcountVariant::Portable, CandidatePassVariant::Portable, MaskMarkVariant::Portable, SpanCheckVariant::Portable},
        {PopcountVariant::Popcnt, CandidatePassVariant::Portable, MaskMarkVariant::Portable, SpanCheckVariant::Portable},
        {PopcountVariant::Avx2, CandidatePassVariant::Avx2, MaskMarkVariant::Portable, SpanCheckVariant::Avx2},
        {PopcountVariant::Avx512bw, CandidatePassVariant::Avx2, MaskMarkVariant::Avx512f, SpanCheckVariant::Avx2},
        {PopcountVariant::Avx512Vpopcntdq, CandidatePassVariant::Avx2, MaskMarkVariant::Avx512f, SpanCheckVariant::Avx2},
    };
    // A dense ascending set (marked a word at a time), a sparse one, and one with a descent.
    const int64_t n = 5000;
    std::vector<std::vector<int64_t>> sets(3);
    for (int64_t p = 3; p < n; p += 1 + p % 3) sets[0].push_back(p);
    for (int64_t p = 11; p < n; p += 97) sets[1].push_back(p);
    sets[2] = sets[0];
    std::swap(sets[2][700], sets[2][701]);
    struct Answers {
        std::vector<bool> ascending, marked;
        std::vector<int64_t> in_range, faults;
        std::vector<std::vector<uint64_t>> masks;
        bool operator==(const Answers& other) const {
            return ascending == other.ascending && marked == other.marked && in_range == other.in_range &&
                   faults == other.faults && masks == other.masks;
        }
    };
    const auto answer = [&] {
        Answers a;
        for (const auto& set : sets) {
            const int64_t count = int64_t(set.size());
            const nuvaro::CandidateScan scan = nuvaro::scan_candidates(set.data(), count, n);
            a.ascending.push_back(scan.strictly_ascending);
            a.in_range.push_back(scan.in_range);
            std::vector<uint64_t> mask(size_t((n + 63) / 64), 0);
            const bool marked = nuvaro::mark_ascending_positions(set.data(), count, n, mask.data());
            a.marked.push_back(marked);
            // A refused set leaves part of itself marked, which part depending on the path.
            a.masks.push_back(marked ? mask : std::vector<uint64_t>{});
            nuvaro::hamming_detail::SpanCheck check{set.data(), count, n};
            nuvaro::hamming_detail::check_span_to(check, count);
            a.faults.push_back(check.faults);
        }
        return a;
    };
    // Every variant of the list has its row here.
    for (auto variant : all_variants()) {
        const bool listed = std::any_of(std::begin(cases), std::end(cases), [&](const Case& c) { return c.forced == variant; });
        if (!listed) std::printf("  %s has no row in the forcing cases\n", nuvaro::popcount_variant_name(variant));
        CHECK(listed);
    }
    nuvaro::clear_forced_popcount_variant();
    const Answers unforced = answer();
    CHECK(unforced.ascending == (std::vector<bool>{true, true, false}) && unforced.faults[0] == 0 &&
          unforced.faults[2] > 0);
    for (const Case& c : cases) {
        if (!nuvaro::force_popcount_variant(c.forced)) continue;
        const bool chosen = nuvaro::candidate_pass_variant() == c.pass && nuvaro::mask_mark_variant() == c.mark &&
                            nuvaro::hamming_detail::span_check_variant() == c.span;
        if (!chosen) std::printf("  forced %s: a path kept another instruction set\n", nuvaro::popcount_variant_name(c.forced));
        CHECK(chosen);
        CHECK(answer() == unforced);
    }
    // Cleared, each path is back on the CPU's own choice.
    nuvaro::clear_forced_popcount_variant();
    const auto features = nuvaro::cpu_features();
    CHECK(nuvaro::candidate_pass_variant() == nuvaro::select_variant(nuvaro::kCandidatePassVariants, features).variant);
    CHECK(nuvaro::mask_mark_variant() == nuvaro::select_variant(nuvaro::kMaskMarkVariants, features).variant);
    CHECK(nuvaro::hamming_detail::span_check_variant() ==
          nuvaro::select_variant(nuvaro::hamming_detail::kSpanCheckVariants, features).variant);
}

}  // namespace

// Every variant of the list has a test program of its own that checks its kernel forced.
void test_every_variant_has_a_kernel_test() {
    for (auto variant : all_variants()) {
        const bool tested = std::any_of(std::begin(kKernelTests), std::end(kKernelTests),
                                        [&](const KernelTest& test) { return test.variant == variant; });
        if (!tested) std::printf("  %s has no kernel test\n", nuvaro::popcount_variant_name(variant));
        CHECK(tested);
    }
}

int main() {
    use_two_threads();
    test_every_variant_has_a_kernel_test();
    std::printf("popcount variant: %s\n", nuvaro::popcount_variant_name(nuvaro::hamming_active_variant()));
    test_forced_variant();
    test_forcing_reaches_every_path();
    return nuvaro_test::summary("popcount_variants");
}
