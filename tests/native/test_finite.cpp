// Tests of nuvaro/finite.hpp: a NaN or an infinity anywhere is found, whatever the
// count (empty, short, not a multiple of any vector width, past the threaded size),
// and every finite value passes, subnormals and the largest finite value included.
#include "nuvaro/finite.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "check.hpp"

template <typename Float>
static void check_type(const char* name) {
    using limits = std::numeric_limits<Float>;
    const Float bad_values[] = {limits::quiet_NaN(), -limits::quiet_NaN(), limits::infinity(), -limits::infinity()};
    const Float good_values[] = {Float(0), -Float(0), limits::max(), limits::lowest(), limits::denorm_min(),
                                 limits::min()};

    CHECK_MSG(nuvaro::all_finite(static_cast<const Float*>(nullptr), 0), "%s: empty input", name);
    for (int64_t count : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 63, 65, 1000}) {
        std::vector<Float> values(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) values[i] = good_values[i % 6];
        CHECK_MSG(nuvaro::all_finite(values.data(), count), "%s: finite values, count %lld", name,
                  static_cast<long long>(count));
        for (int64_t at : {int64_t(0), count / 2, count - 1}) {
            for (Float bad : bad_values) {
                const Float kept = values[at];
                values[at] = bad;
                CHECK_MSG(!nuvaro::all_finite(values.data(), count), "%s: count %lld, bad value at %lld", name,
                          static_cast<long long>(count), static_cast<long long>(at));
                // A bad value past the given count is not read.
                if (at == count - 1 && count > 1)
                    CHECK_MSG(nuvaro::all_finite(values.data(), count - 1), "%s: count %lld read past its end", name,
                              static_cast<long long>(count - 1));
                values[at] = kept;
            }
        }
    }
}

// Past 2^22 values the test runs in an OpenMP team: a bad value in the last thread's
// block must still reach the result.
static void check_threaded_size() {
    const int64_t count = (int64_t(1) << 22) + 5;
    std::vector<float> values(static_cast<size_t>(count), 1.5f);
    CHECK(nuvaro::all_finite(values.data(), count));
    for (int64_t at : {int64_t(0), count / 3, count - 1}) {
        values[at] = std::numeric_limits<float>::infinity();
        CHECK_MSG(!nuvaro::all_finite(values.data(), count), "threaded: bad value at %lld", static_cast<long long>(at));
        values[at] = 1.5f;
    }
}

int main() {
    check_type<float>("float");
    check_type<double>("double");
    check_threaded_size();
    return nuvaro_test::summary("test_finite");
}
