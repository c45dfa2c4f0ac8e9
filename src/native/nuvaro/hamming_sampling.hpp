// The sample of the candidates that a deep shortlist scans first, for a
// generous estimate of its final cutoff: when it pays, its stride, its runs and
// the sample's own depth.
#pragma once

#include <cmath>

#include "hamming_scan_dispatch.hpp"
#include "scan_costs.hpp"

namespace nuvaro {
namespace hamming_detail {

// Deep shortlists over many rows first scan a sample of the candidates for
// a generous estimate of the final cutoff. Without it a query keeps about
// depth * (1 + ln(rows / depth)) rows over a scan, as early rows pass the
// still loose cutoff; with it about twice depth, and every kept row costs far
// more than a row compared. The sample is one run of kSampleRun candidates in
// every kSampleRun * stride, spread over all rows yet read as whole cache
// lines. The stride is the widest, up to kMaxSampleStride, with at least
// 2 * stride * depth candidates, so that deep shortlists of fewer rows still
// get a sample; below the kernel's min_sample_stride (scan_costs) the sample
// would cost more than the kept rows it saves, except for tiles of
// kMinTileForSample queries or more, which keep rows for every query: for them
// it pays down to min_tile_sample_stride.
constexpr int64_t kMaxSampleStride = 16;
constexpr int64_t kSampleRun = 32;
constexpr int64_t kMinDepthForSample = 64;
// Tiles of fewer queries spend more of their time on the scan than on kept
// rows, so they sample only for deep shortlists: at least one row kept in
// kDeepCandidatesPerDepth candidates.
constexpr int64_t kMinTileForSample = 8;
constexpr int64_t kDeepCandidatesPerDepth = 64;
// The sample itself starts from a loose cutoff and keeps the same surplus of rows
// over its own depth. A tile's deep sample (at least kMinPreSampleRows rows per
// query within the final cutoff in one of every kPreSampleStride of its runs)
// first scans that share of its runs for its own starting cutoffs, which saves
// about a quarter of a deep sample's time; a start too tight only costs the
// queries it misled a scan alone.
constexpr int64_t kPreSampleStride = 8;
constexpr int64_t kMinPreSampleRows = 32;

// Every kSampleRun candidates in kSampleRun * stride; stride 0 means no sample.
struct SamplePlan {
    int64_t stride = 0;
    int64_t count = 0;  // candidates read
    // A sample of the sample, scanned first for its starting cutoffs (0: none).
    int64_t pre_stride = 0;
    int64_t pre_count = 0;
};

// The stride follows the rows that may enter (a masked scan's sample holds
// about a stride's share of them); the runs are laid over the entries read.
inline SamplePlan plan_sample(const ScanRows& scan, int64_t depth, int64_t tile, PopcountVariant variant) noexcept {
    if (depth < kMinDepthForSample) return {};
    if (tile < kMinTileForSample && scan.candidates > kDeepCandidatesPerDepth * depth) return {};
    int64_t stride = kMaxSampleStride;
    const ScanCosts& costs = scan_costs(variant);
    const int64_t min_stride = tile >= kMinTileForSample ? costs.min_tile_sample_stride : costs.min_sample_stride;
    // A tile's sample may hold fewer rows per row it keeps: its looser cutoffs cost
    // less than the rows it no longer reads.
    const int64_t candidates_per_stride = tile >= kMinTileForSample ? depth : 2 * depth;
    while (stride >= min_stride && scan.candidates < candidates_per_stride * stride) stride /= 2;
    if (stride < min_stride) return {};
    const auto count_at = [&](int64_t every) {
        const int64_t period = kSampleRun * every;
        return scan.length / period * kSampleRun + std::min(scan.length % period, kSampleRun);
    };
    SamplePlan plan{stride, count_at(stride)};
    const int64_t pre_stride = stride * kPreSampleStride;
    if (tile >= kMinTileForSample && depth >= kMinPreSampleRows * pre_stride) {
        plan.pre_stride = pre_stride;
        plan.pre_count = count_at(pre_stride);
    }
    return plan;
}

// Runs lie far apart, beyond the reach of the scans' own prefetching, so each
// run's rows are requested while the run before it is scanned.
inline void scan_sample(PopcountVariant variant, const CodeBlock& block, const ScanRows& scan, const SamplePlan& plan,
                        TileSelection& selection) noexcept {
    const int64_t period = kSampleRun * plan.stride;
    for (int64_t run = 0; run < scan.length; run += period) {
#if defined(__GNUC__) || defined(__clang__)
        for (int64_t i = run + period; i < std::min(run + period + kSampleRun, scan.length); ++i) {
            const uint64_t* codes = block.row_codes(scan.row(i));
            __builtin_prefetch(codes);
            __builtin_prefetch(codes + std::max<int64_t>(block.words_per_row, 1) - 1);
        }
#endif
        scan_entry_range(variant, block, scan, run, std::min(kSampleRun, scan.length - run), selection);
    }
}

// The sample's depth: the rows m that it holds within the true cutoff on
// average (its share of the entries read), plus four standard deviations of
// that count (about sqrt(m)) and a margin for small counts. Every row at or
// within the sample's cutoff is kept by the scan that follows, so each row of
// margin is a row kept for nothing; twice m kept about 1.6 times the rows
// that this does at depth 4096 over 100,000 rows, and took a third longer. A
// query whose sample still ends below its true cutoff costs one more scan of
// its own (runs of neighbouring rows that resemble one another widen the
// spread beyond sqrt(m)), never a wrong result.
inline int64_t sample_depth(int64_t depth, int64_t sample_count, int64_t scanned) noexcept {
    const double mean = double(depth) * double(sample_count) / double(scanned);
    return int64_t(std::ceil(mean + 4.0 * std::sqrt(mean))) + 16;
}

}  // namespace hamming_detail
}  // namespace nuvaro
