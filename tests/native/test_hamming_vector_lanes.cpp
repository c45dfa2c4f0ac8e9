// Checks the vector kernels' shared pieces against scalar counts: the nibble-table
// byte counts in 512 and 256 bits, and the carry-save counts of many words at once,
// up to the widest fold.
#include "nuvaro/hamming_vector_lanes.hpp"

#include <cstdint>
#include <cstring>

#include "check.hpp"

namespace {

#if NUVARO_X86_DISPATCH
// Deterministic generator: each call advances `state` by a fixed step and mixes the result with
// shifts and multiplies, so one seed replays the same words on every run.
uint64_t next_word(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Bit counts of each byte of `words` (Words vectors of eight words) added across the vectors.
template <int Words>
void reference_byte_counts(const uint64_t (&words)[Words][8], uint8_t (&counts)[64]) {
    // Zeroed first because the loop below only adds into each byte.
    std::memset(counts, 0, sizeof counts);
    // Byte b of a 64-byte vector is byte b % 8 of word b / 8, the little-endian order an x86
    // vector load gives; for example, b = 13 reads bits 40..47 of word 1.
    for (int w = 0; w < Words; ++w)
        for (int b = 0; b < 64; ++b) counts[b] += uint8_t(__builtin_popcount(unsigned((words[w][b / 8] >> (8 * (b % 8))) & 0xFF)));
}

// Fills Words random vectors and forces the first to all ones, then compares the carry-save counts
// with the scalar sum before checking the single-vector lookup on the last vector; `state` carries
// across calls, so each size sees fresh words.
template <int Words>
__attribute__((target("avx512f,avx512bw"))) bool carry_save_counts_match(uint64_t& state) {
    using namespace nuvaro::hamming_detail;
    uint64_t words[Words][8];
    for (auto& vector : words)
        for (uint64_t& word : vector) word = next_word(state);
    // All ones in one vector: the byte sums reach 8 * Words, their most.
    for (uint64_t& word : words[0]) word = ~uint64_t{0};
    __m512i x[Words];
    // Unaligned loads, because the stack arrays carry no 64-byte alignment.
    for (int w = 0; w < Words; ++w) x[w] = _mm512_loadu_si512(words[w]);
    const __m512i low_nibbles = _mm512_set1_epi8(0x0F), table = nibble_table_512();
    // The nibble table at once, twice and four times its value; for example, nibble 0xF gives 4, 8
    // and 16.
    const __m512i tables[3] = {table, _mm512_add_epi8(table, table),
                               _mm512_add_epi8(_mm512_add_epi8(table, table), _mm512_add_epi8(table, table))};
    uint8_t got[64], want[64];
    _mm512_storeu_si512(got, carry_save_byte_counts_512<Words>(x, tables, low_nibbles));
    reference_byte_counts(words, want);
    bool equal = std::memcmp(got, want, 64) == 0;
    // One vector through the plain lookups gives the same as through the adders.
    uint64_t one[1][8];
    // Copied into a one-vector array so the same reference template, with Words = 1, gives the
    // expected counts for the last vector alone.
    std::memcpy(one[0], words[Words - 1], sizeof one[0]);
    _mm512_storeu_si512(got, byte_counts_512(x[Words - 1], table, low_nibbles));
    reference_byte_counts(one, want);
    // Both comparisons form one result, so a failing CHECK does not say which path differed.
    return equal && std::memcmp(got, want, 64) == 0;
}

__attribute__((target("avx512f,avx512bw"))) void test_512_bit_counts() {
    // A fixed seed keeps the twenty rounds repeatable; the sizes run from one vector to the fold's
    // own width.
    uint64_t state = 5;
    for (int round = 0; round < 20; ++round) {
        CHECK(carry_save_counts_match<1>(state));
        CHECK(carry_save_counts_match<2>(state));
        CHECK(carry_save_counts_match<3>(state));
        CHECK(carry_save_counts_match<5>(state));
        CHECK(carry_save_counts_match<6>(state));
        CHECK(carry_save_counts_match<7>(state));
        CHECK(carry_save_counts_match<12>(state));
        CHECK(carry_save_counts_match<nuvaro::hamming_detail::kNibbleWordsPerFold>(state));
    }
}

__attribute__((target("avx2"))) void test_256_bit_counts() {
    using namespace nuvaro::hamming_detail;
    uint64_t state = 9;
    // The sixteen nibble counts are given twice, once per 128-bit half; entry i is the bit count
    // of i, so entry 11 (binary 1011) is 3.
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                           2, 2, 3, 2, 3, 3, 4);
    const __m256i low_nibbles = _mm256_set1_epi8(0x0F);
    for (int round = 0; round < 100; ++round) {
        uint64_t words[4];
        // Round 0 uses all ones, so every byte count reaches its most, 8.
        for (uint64_t& word : words) word = round == 0 ? ~uint64_t{0} : next_word(state);
        uint8_t got[32];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(got),
                            byte_counts_256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words)), table,
                                            low_nibbles));
        bool equal = true;
        // The same byte order as the reference: byte b of the 32 is byte b % 8 of word b / 8.
        for (int b = 0; b < 32; ++b)
            equal = equal && got[b] == __builtin_popcount(unsigned((words[b / 8] >> (8 * (b % 8))) & 0xFF));
        CHECK(equal);
    }
}
#endif

}  // namespace

int main() {
#if NUVARO_X86_DISPATCH
    // Features are read once at run time, and each test runs only where the CPU reports what its
    // target attribute asks for; otherwise it is reported as skipped.
    const auto features = nuvaro::cpu_features();
    if (nuvaro::has_features(features, nuvaro::cpu::kAvx512f | nuvaro::cpu::kAvx512bw)) test_512_bit_counts();
    else nuvaro_test::skip("this CPU has no AVX-512BW");
    if (nuvaro::has_features(features, nuvaro::cpu::kAvx2)) test_256_bit_counts();
    else nuvaro_test::skip("this CPU has no AVX2");
#else
    nuvaro_test::skip("the vector kernels are built for x86 only");
#endif
    return nuvaro_test::summary("hamming_vector_lanes");
}
