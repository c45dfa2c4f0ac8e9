// The row sources a scan reads: rows stored back to back, masked by a bit set,
// filtered by a sorted array (with the check of that array made as the scan
// goes), named by a list, gathered into a scratch block, or already in cache.
// Each tells a scan a row's codes, its number, whether it may enter, and what
// to prefetch.
#pragma once

#include "hamming_codes.hpp"
#include "tile_selection.hpp"

namespace nuvaro {
namespace hamming_detail {

// Rows first_row.. stored back to back.
struct ContiguousRows {
    const uint64_t* words;
    int64_t words_per_row;
    uint32_t first_row;
    const uint64_t* codes(int64_t i) const noexcept { return words + i * words_per_row; }
    uint32_t row(int64_t i) const noexcept { return first_row + uint32_t(i); }
    ContiguousRows from(int64_t i) const noexcept { return {codes(i), words_per_row, row(i)}; }
    // Every row may enter a shortlist.
    static constexpr bool allowed(int64_t) noexcept { return true; }
    static constexpr unsigned allowed8(int64_t) noexcept { return 0xFF; }
    // Scans that take eight rows at a time start them where allowed8 can read them.
    static constexpr int64_t rows_before_aligned() noexcept { return 0; }
    // The hardware prefetcher alone leaves a lone query's scan well short of
    // memory bandwidth; a few KiB ahead closes most of the gap. Always
    // inlined, here and below: GCC takes a function that only prefetches for
    // pure and drops the call.
    NUVARO_HAMMING_ALWAYS_INLINE void prefetch(int64_t i) const noexcept {
#if defined(__GNUC__) || defined(__clang__)
        __builtin_prefetch(reinterpret_cast<const char*>(words + i * words_per_row) + kPrefetchBytes);
#else
        (void)i;
#endif
    }
    static constexpr int64_t kPrefetchBytes = 4096;
};

// Rows stored back to back of which only those whose bit is set in `bits`
// (bit r % 64 of word r / 64 for row r) may enter a shortlist: a candidate
// set that holds most of the rows costs a scan of them all plus a bit test
// per hit, where listing its rows would cost an indirection per row.
struct MaskedRows : ContiguousRows {
    const uint64_t* bits;
    MaskedRows from(int64_t i) const noexcept { return {ContiguousRows::from(i), bits}; }
    int64_t rows_before_aligned() const noexcept { return (8 - (first_row & 7)) & 7; }
    bool allowed(int64_t i) const noexcept {
        const uint32_t r = row(i);
        return (bits[r >> 6] >> (r & 63)) & 1;
    }
    // The bits of rows row(i) .. row(i) + 7, the first lowest, for row(i) a
    // multiple of 8: one byte of the mask (x86 stores the words' low bytes first).
    unsigned allowed8(int64_t i) const noexcept { return reinterpret_cast<const uint8_t*>(bits)[row(i) >> 3]; }
    // How many of rows row(0) .. row(count - 1) may enter.
    int64_t allowed_count(int64_t count) const noexcept {
        int64_t allowed = 0;
        for (int64_t r = first_row, end = first_row + count; r < end;) {
            const int64_t word = r >> 6, stop = std::min<int64_t>(end - (word << 6), 64);
            uint64_t held = bits[word] >> (r & 63);
            if (stop - (r & 63) < 64) held &= (uint64_t(1) << (stop - (r & 63))) - 1;
            allowed += __builtin_popcountll(held);
            r = (word + 1) << 6;
        }
        return allowed;
    }
};

// Rows stored back to back of which only those named in an ascending array
// may enter a shortlist: the mask of MaskedRows without building it. A lone
// query tests few rows (those near enough to enter), so finding each in the
// array by a galloping search from the last one found costs far less than a
// pass over the array. Values are only compared, never used as addresses, so
// an array that another thread rewrites meanwhile gives wrong rows, not a fault.
struct SortedRows : ContiguousRows {
    const int64_t* set;
    int64_t set_count;
    mutable int64_t cursor = 0;  // where the last search ended

    SortedRows from(int64_t i) const noexcept { return {ContiguousRows::from(i), set, set_count, cursor}; }
    static constexpr int64_t rows_before_aligned() noexcept { return 0; }
    bool allowed(int64_t i) const noexcept {
        const int64_t r = row(i);
        const int64_t at = seek(r);
        return at < set_count && set[at] == r;
    }
    // Bit k: row row(i) + k is in the set. The eight entries from the first not
    // below the row, each turned into its bit without a branch: in an ascending
    // set those are the only ones that can fall among the eight rows, and a loop
    // with no exit that depends on them has no branch to mispredict.
    unsigned allowed8(int64_t i) const noexcept {
        const int64_t r = row(i);
        const int64_t at = seek(r);
        if (at + 8 <= set_count) return bits_among_eight(set + at, 8, r);
        return bits_among_eight(set + at, set_count - at, r);
    }

private:
    NUVARO_HAMMING_ALWAYS_INLINE static unsigned bits_among_eight(const int64_t* entries, int64_t n,
                                                                  int64_t r) noexcept {
        unsigned bits = 0;
        for (int64_t k = 0; k < n; ++k) {
            // Unsigned: any value, however far below the row, is only compared.
            const uint64_t offset = uint64_t(entries[k]) - uint64_t(r);
            bits |= offset < 8 ? 1u << (offset & 7) : 0u;
        }
        return bits;
    }

    // The first entry not below r: a few entries on from the cursor, read in order
    // (the next hit is often near), then galloping forward, or from the start when
    // the scan went back (a sample's runs, then the whole scan).
    int64_t seek(int64_t r) const noexcept {
        int64_t low = cursor;
        if (low > set_count || (low > 0 && set[low - 1] >= r)) low = 0;
        for (const int64_t near = std::min(set_count, low + 16); low < near; ++low)
            if (set[low] >= r) {
                cursor = low;
                return low;
            }
        int64_t high = low, step = 1;
        while (high < set_count && set[high] < r) {
            low = high + 1;
            high += step;
            step *= 2;
        }
        high = std::min(high, set_count);
        while (low < high) {
            const int64_t middle = low + (high - low) / 2;
            if (set[middle] < r)
                low = middle + 1;
            else
                high = middle;
        }
        cursor = low;
        return low;
    }
};

// The check of a caller's array that a span scan makes as it goes (see
// search_sorted_span_checked): entries [0, checked) have been read, and `faults`
// counts those not above the entry before them or outside [0, rows).
struct SpanCheck {
    const int64_t* set = nullptr;
    int64_t count = 0;
    int64_t rows = 0;
    int64_t checked = 0;
    int64_t faults = 0;
};

// Entries [from, to) of the check's array against the rules above. Counted, not
// broken out of: the loop has no branch, so it vectorises; the lines 4 KiB ahead are
// asked for, as a cold array is otherwise read at half the pace.
NUVARO_HAMMING_ALWAYS_INLINE int64_t span_faults_body(const int64_t* set, int64_t from, int64_t to,
                                                      int64_t rows) noexcept {
    int64_t faults = 0;
    if (from == 0 && to > 0) {
        faults += uint64_t(set[0]) >= uint64_t(rows);
        from = 1;
    }
    for (int64_t i = from; i < to; i += 64) {
        const int64_t end = std::min(to, i + 64);
#if defined(__GNUC__) || defined(__clang__)
        for (int64_t line = i; line < end; line += 8) __builtin_prefetch(set + line + 512);
#endif
        for (int64_t k = i; k < end; ++k) faults += (set[k] <= set[k - 1]) | (uint64_t(set[k]) >= uint64_t(rows));
    }
    return faults;
}

#if NUVARO_X86_DISPATCH
__attribute__((target("avx2"))) inline int64_t span_faults_avx2(const int64_t* set, int64_t from, int64_t to,
                                                                int64_t rows) noexcept {
    return span_faults_body(set, from, to, rows);
}
#endif

// The instruction sets of the span check.
enum class SpanCheckVariant { Avx2, Portable };

// True for each enumerator: the switch that the table's check walks the enum with.
constexpr bool is_span_check_variant(SpanCheckVariant variant) noexcept {
    switch (variant) {
        case SpanCheckVariant::Avx2:
        case SpanCheckVariant::Portable:
            return true;
    }
    return false;
}

inline constexpr KernelVariant<SpanCheckVariant> kSpanCheckVariants[] = {
    {SpanCheckVariant::Avx2, "avx2", cpu::kAvx2, nullptr},
    {SpanCheckVariant::Portable, "portable", cpu::kNone, nullptr},
};
static_assert(lists_every_variant_once(kSpanCheckVariants, is_span_check_variant),
              "kSpanCheckVariants needs one row for each SpanCheckVariant");

inline SpanCheckVariant span_check_variant() noexcept { return select_usable_variant(kSpanCheckVariants).variant; }

// The faults among the check's entries from those checked to `to`.
inline int64_t span_faults(const SpanCheck& check, int64_t to) noexcept {
#if NUVARO_X86_DISPATCH
    switch (span_check_variant()) {
        case SpanCheckVariant::Avx2:
            return span_faults_avx2(check.set, check.checked, to, check.rows);
        case SpanCheckVariant::Portable:
            return span_faults_body(check.set, check.checked, to, check.rows);
    }
    unknown_variant();
#else
    return span_faults_body(check.set, check.checked, to, check.rows);
#endif
}

// Reads the check's entries up to (not including) `to`.
inline void check_span_to(SpanCheck& check, int64_t to) noexcept {
    to = std::min(to, check.count);
    if (to <= check.checked) return;
    check.faults += span_faults(check, to);
    check.checked = to;
}

// Rows named by a list, anywhere in the block.
struct ListedRows {
    const CodeBlock* block;
    const int64_t* rows;
    int64_t count;
    const uint64_t* codes(int64_t i) const noexcept { return block->row_codes(rows[i]); }
    uint32_t row(int64_t i) const noexcept { return uint32_t(rows[i]); }
    ListedRows from(int64_t i) const noexcept { return {block, rows + i, count - i}; }
    static constexpr bool allowed(int64_t) noexcept { return true; }
    static constexpr unsigned allowed8(int64_t) noexcept { return 0xFF; }
    static constexpr int64_t rows_before_aligned() noexcept { return 0; }
    // Listed rows are scattered, out of reach of the hardware prefetcher.
    // Both ends: a row need not start on a cache line.
    NUVARO_HAMMING_ALWAYS_INLINE void prefetch(int64_t i) const noexcept {
#if defined(__GNUC__) || defined(__clang__)
        constexpr int64_t kAhead = 16;
        if (i + kAhead < count) {
            const uint64_t* codes = block->row_codes(rows[i + kAhead]);
            __builtin_prefetch(codes);
            __builtin_prefetch(codes + std::max<int64_t>(block->words_per_row, 1) - 1);
        }
#else
        (void)i;
#endif
    }
};

// A block of a set's rows copied back to back (see scan_fixed_width_body):
// read as stored rows, each named by its own row number.
struct GatheredRows : ContiguousRows {
    const uint32_t* numbers;
    uint32_t row(int64_t i) const noexcept { return numbers[i]; }
    // Already in L1.
    static void prefetch(int64_t) noexcept {}
};

// Room for one block of gathered rows (see scan_fixed_width_body): 32 KiB of
// codes, and the numbers of as many rows of one word. One per thread, made on its
// first gathered scan and kept: a sample scans its runs of rows one call each,
// too often to allocate in every call. On the heap, as threads may have small stacks.
struct GatherScratch {
    static constexpr int64_t kWords = int64_t(32) << 10 >> 3;
    std::unique_ptr<uint64_t[]> codes;
    std::unique_ptr<uint32_t[]> numbers;
};

// This thread's scratch, or nullptr when it can not be had (the scan then reads
// the rows in place).
inline GatherScratch* gather_scratch() noexcept {
    thread_local GatherScratch scratch;
    if (!scratch.codes || !scratch.numbers) {
        scratch.codes.reset(new (std::nothrow) uint64_t[size_t(GatherScratch::kWords)]);
        scratch.numbers.reset(new (std::nothrow) uint32_t[size_t(GatherScratch::kWords)]);
        if (!scratch.codes || !scratch.numbers) return nullptr;
    }
    return &scratch;
}

// Rows whose codes an earlier pass over them has brought into L1.
template <class Rows>
struct CachedRows : Rows {
    static void prefetch(int64_t) noexcept {}
};

}  // namespace hamming_detail
}  // namespace nuvaro
