// Finite-value test of float buffers: a NaN or an infinity has every exponent bit set,
// which one mask-and-compare per value detects and the compiler vectorises.
#pragma once

#include <cstdint>
#include <cstring>

namespace nuvaro {

template <typename Float, typename Bits, Bits ExponentMask>
inline bool all_finite_impl(const Float* values, int64_t count) noexcept {
    // A branch-free OR over every value vectorises; a short-circuit `||` does not.
    unsigned bad = 0;
#pragma omp parallel for reduction(| : bad) schedule(static) if (count > (int64_t(1) << 22))
    for (int64_t i = 0; i < count; ++i) {
        Bits bits;
        std::memcpy(&bits, values + i, sizeof(Bits));
        bad |= static_cast<unsigned>((bits & ExponentMask) == ExponentMask);
    }
    return bad == 0;
}

inline bool all_finite(const float* values, int64_t count) noexcept {
    return all_finite_impl<float, uint32_t, 0x7f800000u>(values, count);
}

inline bool all_finite(const double* values, int64_t count) noexcept {
    return all_finite_impl<double, uint64_t, 0x7ff0000000000000ull>(values, count);
}

}  // namespace nuvaro
