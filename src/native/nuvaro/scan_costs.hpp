// What each popcount variant's scans cost against one another, for the choices
// a search makes before it scans. The measurements behind each figure are kept in
// benchmarks/README.md ("Coarse stage: scan costs per kernel").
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
    // VPOPCNTDQ: Ice Lake server. The others: Skylake-SP (Xeon family 6 model 85,
    // AVX-512 F/BW/DQ/VL, no VPOPCNTDQ), from the costs of each scan over sets of 10 %
    // to 95 % of 100,000 rows, one query at depths 64 to 4096 and tiles of 32 queries,
    // each kernel forced in turn: there a masked scan costs about what the full scan
    // does for a lone query whatever the depth, while a deep list of the scalar kernel
    // gains from its rows' fewer kept hits (crossover near 60 %) and a shallow one loses
    // (near 40 %); the sorted span's lookups cost a third more than the mask's bit tests
    // plus the pass that makes the mask, and its check made inside the scan (in steps
    // of kSpanCheckRows) still left it 1.2-1.8x the query without candidates where the
    // mask took 1.0-1.5x (50 % and 90 % of the rows, array flushed from the caches,
    // depths 64 and 1,000), so these kernels keep the mask. A tile's sample of the scalar
    // kernel at stride 4 depends on the data: 32 queries at depth 4096 over half of the
    // Gaussian mixture's rows take a tenth less time without it, over half of the WordNet
    // x MiniLM glosses (116,000 rows) a tenth more; the real data decides.
    // Re-measured on the WordNet x MiniLM glosses (116,000 rows of 384 bits, the same
    // Skylake-SP, one pinned core, calls interleaved): a lone AVX-512BW query at depths
    // 64 and 256 over half the rows, called again and again, reads a list in 0.96-1.0x
    // the unfiltered scan and a mask in 1.03-1.05x, but through the vector index, each
    // call after other searches, the list took 1.08x (prepared) and 1.32x (the caller's
    // array, copied) against the mask's 1.06x and 1.20x, so the crossover stays. A tile
    // of the scalar kernel copies a set's rows before comparing them (see
    // scan_fixed_width_body), so a listed row and a masked one cost it about the same
    // from half the rows on
    // (32 queries at depth 4,096: 0.74x and 0.77x the unfiltered scan at 50 %, 0.96x and
    // 0.95x at 90 %) and a list wins below (0.50x and 0.55x at 30 %). The vector
    // kernels' batch crossover holds there too: a list of 90 % of the rows took 1.02x
    // (AVX-512BW) and 0.96x (AVX2) the unfiltered scan against the mask's 1.03x and
    // 0.98x, a list of 97 % 1.07x and 1.04x against 1.01x and 0.99x.
    static constexpr ScanCosts kVpopcntdq{2.1, 3.4, 1.08, 2, 8, 4, 256};
    static constexpr ScanCosts kAvx512bw{2.2, 3.3, 1.08, 5, 8, 4, 0};
    static constexpr ScanCosts kAvx2{2.2, 2.3, 1.08, 3, 8, 4, 0};
    static constexpr ScanCosts kPopcnt{2.5, 1.7, 1.8, 2, 8, 4, 0};
    switch (variant) {
        case PopcountVariant::Avx512Vpopcntdq:
            return kVpopcntdq;
        case PopcountVariant::Avx512bw:
            return kAvx512bw;
        case PopcountVariant::Avx2:
            return kAvx2;
        default:
            return kPopcnt;
    }
}

}  // namespace nuvaro
