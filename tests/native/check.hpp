// The checks of the native tests. A failed CHECK is reported and counted and
// the program goes on, so that one run shows every failure; main() ends with
// `return nuvaro_test::summary("name");`, which gives the exit status.
//
//   CHECK(condition);
//   CHECK_MSG(condition, "printf format", arguments...);  // adds the values that failed
//   nuvaro_test::skip("this CPU can not run avx2");       // a part this CPU can not run
#pragma once

#include <cstdarg>
#include <cstdio>

namespace nuvaro_test {

inline int checks = 0;
inline int failures = 0;
inline int skips = 0;

// The exit status of a program that checked nothing because this CPU runs none of
// what it tests: tests/native/test_native_headers.py (and ctest) report it as skipped,
// with the program's "skipped: " lines as the reason.
constexpr int kSkippedStatus = 77;

inline void skip(const char* reason) {
    ++skips;
    std::printf("skipped: %s\n", reason);
    std::fflush(stdout);
}

// Flushed at once: a test that crashes later still shows the failures before it.
inline void report_failure(const char* file, int line, const char* condition) {
    ++failures;
    std::printf("FAILED %s:%d: %s\n", file, line, condition);
    std::fflush(stdout);
}

#if defined(__GNUC__) || defined(__clang__)
__attribute__((format(printf, 4, 5)))
#endif
inline void report_failure_with(const char* file, int line, const char* condition, const char* format, ...) {
    ++failures;
    std::printf("FAILED %s:%d: %s | ", file, line, condition);
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::printf("\n");
    std::fflush(stdout);
}

// Prints the totals and returns the exit status: 0 when every check held and there
// was at least one; kSkippedStatus when none ran because a part was skipped; else 1,
// so that a program that checked nothing never passes.
inline int summary(const char* name) {
    std::printf("%s: %d checks, %d failed\n", name, checks, failures);
    if (failures > 0) return 1;
    if (checks > 0) return 0;
    if (skips > 0) return kSkippedStatus;
    std::printf("%s: no check ran\n", name);
    return 1;
}

}  // namespace nuvaro_test

#define CHECK(condition)                                                                 \
    do {                                                                                 \
        ++::nuvaro_test::checks;                                                         \
        if (!(condition)) ::nuvaro_test::report_failure(__FILE__, __LINE__, #condition); \
    } while (0)

#define CHECK_MSG(condition, ...)                                                                      \
    do {                                                                                               \
        ++::nuvaro_test::checks;                                                                       \
        if (!(condition)) ::nuvaro_test::report_failure_with(__FILE__, __LINE__, #condition, __VA_ARGS__); \
    } while (0)
