// What each popcount variant's scans cost against one another, for the choices
// a search makes before it scans. The measurements behind each figure are kept in
// benchmarks/README.md ("Coarse stage: measurements behind the tuning constants").
#pragma once

#include <cstdint>

#include "popcount_variants.hpp"

namespace nuvaro {

// What each kernel's scans cost against one another, for the choices a search
// makes before it scans: whether a candidate set is read as a list of rows or as
// a mask over every row of its span, and whether a few queries share a tile.
//
// A listed row costs an indirection and a scattered read; the figures are its
// cost in rows read in storage order, where a list of that share of the span
// takes as long as the mask (100,000 rows of 384-bit codes, one pinned core).
// A lone query is bound by memory, and deep shortlists keep more rows, each
// dearer from a list; from two queries on, the comparisons decide. The scalar
// popcnt kernel's tile copies a set's rows before comparing them, so from about half
// the rows on a list and a mask cost it the same; the vector kernels hide the
// indirection behind their compares.
struct ScanCosts {
    double listed_row_shallow;  // one query, depth 256 and below
    double listed_row_deep;     // one query, depth 4096 and above
    double listed_row_shared;   // two queries or more
    // The fewest queries whose shared tile scan beats scanning for each query
    // alone: a vector tile costs the same per row however few of its lanes are used.
    int64_t min_tile;
    // A sample of the candidates first (see plan_sample) pays down to this stride,
    // for a lone query and for a tile of queries: the dearer a compare, the more
    // the sample's share of the scan costs.
    int64_t min_sample_stride;
    int64_t min_tile_sample_stride;
    // The deepest lone query for which a caller's sorted array is read in place
    // (search_sorted_span) rather than marked into a mask (0: never). Its lookups
    // read the array at scattered places, each a miss once the scan has evicted it.
    int64_t sorted_span_max_depth;
};

inline const ScanCosts& scan_costs(PopcountVariant variant) noexcept {
    // Each kernel forced in turn over sets of 10 % to 95 % of the rows (measurements:
    // benchmarks/README.md, "Coarse stage: measurements behind the tuning constants").
    // Ice Lake server: the one kernel fast enough that a lone shallow query reads a sorted array in place.
    static constexpr ScanCosts kVpopcntdq{2.1, 3.4, 1.08, 2, 8, 4, 256};
    // Skylake-SP: its wide tile pays only from five queries, and its lookups keep the mask.
    static constexpr ScanCosts kAvx512bw{2.2, 3.3, 1.08, 5, 8, 4, 0};
    // Skylake-SP: a deep lone list costs it little more than a shallow one.
    static constexpr ScanCosts kAvx2{2.2, 2.3, 1.08, 3, 8, 4, 0};
    // Skylake-SP: its tile copies a set's rows, so from about half the span on a list costs what a mask does.
    // The portable kernel scans as popcnt does, one row after another, and shares its figures.
    static constexpr ScanCosts kPopcnt{2.5, 1.7, 1.8, 2, 8, 4, 0};
    switch (variant) {
        case PopcountVariant::Avx512Vpopcntdq:
            return kVpopcntdq;
        case PopcountVariant::Avx512bw:
            return kAvx512bw;
        case PopcountVariant::Avx2:
            return kAvx2;
        case PopcountVariant::Popcnt:
        case PopcountVariant::Portable:
            return kPopcnt;
    }
    unknown_variant();
}

}  // namespace nuvaro
