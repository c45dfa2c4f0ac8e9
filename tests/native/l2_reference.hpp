// Plain references shared by the tests of l2_simd.hpp and l2_topk.hpp: the squared
// distance written out literally, every variant this CPU runs, and random codes.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "nuvaro/l2_simd.hpp"

namespace l2_test {

using nuvaro::L2Variant;
using nuvaro::SquaredL2Fn;

inline int32_t reference_distance(const uint8_t* a, const uint8_t* b, int64_t dim) {
    int64_t sum = 0;
    for (int64_t j = 0; j < dim; ++j) sum += (int64_t(a[j]) - b[j]) * (int64_t(a[j]) - b[j]);
    return int32_t(uint32_t(uint64_t(sum)));  // mod 2^32, as every variant wraps past kMaxExactDim
}

struct Variant {
    L2Variant which;
    SquaredL2Fn fn;
    const char* name;
};

inline std::vector<Variant> runnable_variants() {
    std::vector<Variant> out;
    for (L2Variant v : {L2Variant::Scalar, L2Variant::Avx2, L2Variant::Avx512bw}) {
        SquaredL2Fn fn = nuvaro::l2_variant_function(v);
        if (fn != nullptr) out.push_back({v, fn, nuvaro::l2_variant_name(v)});
    }
    return out;
}

inline std::vector<uint8_t> random_codes(std::mt19937_64& rng, size_t n, int alphabet) {
    std::vector<uint8_t> v(n);
    std::uniform_int_distribution<int> d(0, alphabet - 1);
    // A small alphabet gives many equal distances; alphabet 256 spreads them
    // and puts 255-0 differences in the sums.
    for (auto& x : v) x = uint8_t(alphabet == 2 ? d(rng) * 255 : d(rng));
    return v;
}

inline const int64_t kDims[] = {0, 1, 7, 15, 16, 31, 33, 63, 64, 65, 100, 127, 128, 129, 384, 768, 1000};
}  // namespace l2_test
