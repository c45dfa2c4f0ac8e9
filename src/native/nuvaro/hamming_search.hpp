// The searches over a snapshot of the codes: the tiles of queries sharing one
// ascending candidate sequence, and the entry points for every row, a candidate
// set (listed, masked, or a caller's sorted array read in place), and per-query
// candidate rows, with the choice between those forms; and the variant they run
// by default, measured once per process with them.
#pragma once

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "hamming_sampling.hpp"
#include "popcount_variants.hpp"
#include "scan_costs.hpp"
#include "stop_check.hpp"

namespace nuvaro {

namespace hamming_detail {
// Defined at the end of this header: it runs the searches below.
inline PopcountVariant calibrated_popcount_variant() noexcept;
}  // namespace hamming_detail

// The variant this process runs unless one is forced: the CPU's features choose it,
// and a measurement once per process may prefer scalar popcnt (see
// calibrated_popcount_variant).
inline PopcountVariant hamming_chosen_variant() noexcept {
    static const PopcountVariant chosen = hamming_detail::calibrated_popcount_variant();
    return chosen;
}

// The variant the searches run by default: the chosen one unless a test or a
// benchmark forced another (force_popcount_variant).
inline PopcountVariant hamming_active_variant() noexcept {
    const int forced = hamming_detail::forced_popcount_variant().load(std::memory_order_relaxed);
    return forced >= 0 ? PopcountVariant(forced) : hamming_chosen_variant();
}

namespace hamming_detail {


inline int team_size(bool parallel, int64_t work_items) noexcept {
#ifdef _OPENMP
    if (parallel && work_items > 1) return int(std::min<int64_t>(std::max(1, omp_get_max_threads()), work_items));
#else
    (void)parallel;
    (void)work_items;
#endif
    return 1;
}

// Rows a query may hold before compacting: enough that compaction is rare,
// never more than there are candidates.
inline int64_t selection_capacity(int64_t depth, int64_t candidates) noexcept {
    return std::max<int64_t>(1, std::min(candidates, 2 * depth + 256));
}

// Searches that share one ascending candidate sequence across queries (every
// row, or a candidate set): tiles of queries, each tile one pass over the rows.
inline void search_shared_candidates(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                                     const ScanRows& scan, bool parallel, int32_t* out, PopcountVariant variant,
                                     StopCheck* stop) {
    if (depth == 0 || n_queries == 0) return;
    const int64_t capacity = selection_capacity(depth, scan.candidates);
    // A lone query (or a small batch) gets a tile of its own size, which
    // decides whether a sample scan pays.
    int64_t tile = std::min<int64_t>(kMaxTile, n_queries);
    const int available = team_size(parallel, n_queries);
    // Enough tiles to keep every thread busy, at the price of more passes over the codes.
    if (available > 1) tile = std::clamp<int64_t>((n_queries + available - 1) / available, 1, kMaxTile);
    // Too few queries to fill a vector tile scan take the one-query scan each, where
    // there is one.
    if (tile < scan_costs(variant).min_tile && block.words_per_row <= 8) tile = 1;
    // A tile's kept rows stay within about 64 MiB even for very deep shortlists.
    tile = std::clamp<int64_t>((int64_t(64) << 20) / (capacity * 8), 1, tile);
    const int64_t tiles = (n_queries + tile - 1) / tile;
    const int team = team_size(parallel, tiles);
    const float* medians = block.medians->data();
    const SamplePlan sample = plan_sample(scan, depth, tile, variant);
    const bool dense_hits = scan.candidates <= kDeepCandidatesPerDepth * depth;

    bool allocation_failed = false;
#ifdef _OPENMP
#pragma omp parallel num_threads(team) if (team > 1)
#endif
    {
        std::unique_ptr<TileSelection> selection;
        // The queries of a tile whose sample started too tight, scanned again.
        std::vector<float> retry_queries;
        try {
            selection = std::make_unique<TileSelection>(block.dim, capacity, int(tile), dense_hits);
            if (sample.count > 0) retry_queries.resize(size_t(tile * block.dim));
        } catch (...) {
            selection.reset();
#ifdef _OPENMP
#pragma omp atomic write
#endif
            allocation_failed = true;
        }
        StopProbe probe(stop, 1);  // a tile is one pass over every candidate
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
        for (int64_t t = 0; t < tiles; ++t) {
            if (!selection || probe.stop_now()) continue;
            const int64_t first = t * tile;
            const int count = int(std::min(tile, n_queries - first));
            const float* tile_queries = queries + first * block.dim;
            if (sample.count > 0) {
                // A pass from a loose start offers each row at once, so that its
                // cutoffs tighten after every row; a pass that starts from a sample's
                // cutoffs, already near its final ones, keeps its rows batched.
                const int64_t depth_in_sample = sample_depth(depth, sample.count, scan.length);
                if (sample.pre_count > 0) {
                    selection->start(tile_queries, count, medians, sample_depth(depth, sample.pre_count, scan.length));
                    scan_sample(variant, block, scan, {sample.pre_stride, sample.pre_count}, *selection);
                    selection->finish();
                    selection->restart_within_sample_cutoffs(depth_in_sample);
                } else {
                    selection->start(tile_queries, count, medians, depth_in_sample);
                }
                scan_sample(variant, block, scan, sample, *selection);
                selection->finish();
                selection->restart_within_sample_cutoffs(depth);
            } else {
                selection->start(tile_queries, count, medians, depth);
            }
            scan_entry_range(variant, block, scan, 0, scan.length, *selection);
            selection->finish();
            int retry[kMaxTile];
            const int retries = sample.count > 0 ? selection->queries_started_too_tight(retry) : 0;
            selection->emit_tile(out + first * depth);
            if (retries > 0) {
                // Only those queries scan again, from no cutoff: a sample that misled
                // one query costs that query's scan, not the tile's.
                for (int k = 0; k < retries; ++k)
                    std::copy_n(tile_queries + retry[k] * block.dim, block.dim, retry_queries.data() + k * block.dim);
                selection->start(retry_queries.data(), retries, medians, depth);
                scan_entry_range(variant, block, scan, 0, scan.length, *selection);
                for (int k = 0; k < retries; ++k) selection->emit(k, out + (first + retry[k]) * depth);
            }
        }
    }
    if (allocation_failed) throw std::bad_alloc();
    // The master polls once more after the team: on a loaded machine the other threads
    // can take every tile before it polls at all.
    if (stop && stop->poll()) throw Stopped{};
}

}  // namespace hamming_detail

// ---------------------------------------------------------------------------
// Searches over a snapshot. Each writes, for each query (row-major float32,
// block.dim values), the up-to-`depth` rows nearest in Hamming distance,
// ordered by (distance, row) ascending and padded with -1, into out
// (n_queries x depth int32, row-major). depth == 0 writes nothing. They read
// only `block`, so they may run without any lock while the index that the
// block came from is being mutated. Allocation failure raises std::bad_alloc
// after the parallel region, with no partial result promised. `stop` (may be
// null) is polled between tiles or runs of queries; Stopped if it asked.

inline void search_full(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                        bool parallel, int32_t* out, PopcountVariant variant = hamming_active_variant(),
                        StopCheck* stop = nullptr) {
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    hamming_detail::ScanRows every_row;
    every_row.length = every_row.candidates = block.rows;
    hamming_detail::search_shared_candidates(block, queries, n_queries, depth, every_row, parallel, out, variant, stop);
}

// True when `candidates` is strictly ascending and every entry is a row of the block.
inline bool is_valid_candidate_set(const CodeBlock& block, const int64_t* candidates, int64_t count) noexcept {
    for (int64_t i = 0; i < count; ++i) {
        if (candidates[i] < 0 || candidates[i] >= block.rows) return false;
        if (i > 0 && candidates[i] <= candidates[i - 1]) return false;
    }
    return true;
}

// Over one candidate set shared by every query: strictly ascending rows of
// the block (std::invalid_argument otherwise, before any work).
inline void search_subset(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                          const int64_t* candidates, int64_t candidate_count, bool parallel, int32_t* out,
                          PopcountVariant variant = hamming_active_variant(), StopCheck* stop = nullptr) {
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    if (candidate_count < 0 || !is_valid_candidate_set(block, candidates, candidate_count))
        throw std::invalid_argument("candidate set must be strictly ascending rows of the index");
    hamming_detail::ScanRows listed;
    listed.listed = candidates;
    listed.length = listed.candidates = candidate_count;
    hamming_detail::search_shared_candidates(block, queries, n_queries, depth, listed, parallel, out, variant, stop);
}

// As search_subset, for a set that the caller has already checked, in memory
// that nobody can write while the search runs (a set that changed after its
// check could name rows past the block).
inline void search_checked_subset(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                                  const int64_t* candidates, int64_t candidate_count, bool parallel, int32_t* out,
                                  PopcountVariant variant = hamming_active_variant(), StopCheck* stop = nullptr) {
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    hamming_detail::ScanRows listed;
    listed.listed = candidates;
    listed.length = listed.candidates = std::max<int64_t>(candidate_count, 0);
    hamming_detail::search_shared_candidates(block, queries, n_queries, depth, listed, parallel, out, variant, stop);
}

// The rows r of [begin, end) whose bit r % 64 of bits[r / 64] is set
// (std::invalid_argument unless 0 <= begin <= end <= block.rows, before any
// work): the rows are read in storage order and the set is tested only for
// those that come near enough to enter a shortlist. The same results as
// search_subset over the set's rows.
inline void search_masked(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                          const uint64_t* bits, int64_t begin, int64_t end, bool parallel, int32_t* out,
                          PopcountVariant variant = hamming_active_variant(), StopCheck* stop = nullptr) {
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    if (begin < 0 || begin > end || end > block.rows || (bits == nullptr && end > begin))
        throw std::invalid_argument("masked rows must lie within the index");
    hamming_detail::ScanRows masked;
    masked.bits = bits;
    masked.begin = begin;
    masked.length = end - begin;
    // Counted here rather than taken from the caller: the selection's room for kept rows
    // follows it.
    for (int64_t r = begin; r < end;) {
        const int64_t word = r >> 6, stop_bit = std::min<int64_t>(end - (word << 6), 64);
        uint64_t held = bits[word] >> (r & 63);
        if (stop_bit - (r & 63) < 64) held &= (uint64_t(1) << (stop_bit - (r & 63))) - 1;
        masked.candidates += __builtin_popcountll(held);
        r = (word + 1) << 6;
    }
    hamming_detail::search_shared_candidates(block, queries, n_queries, depth, masked, parallel, out, variant, stop);
}

// Every row of [begin, end) (std::invalid_argument unless 0 <= begin <= end <=
// block.rows, before any work): a candidate set that holds a whole run of rows,
// read as stored rows, with no set to test. The same results as search_subset
// over those rows.
inline void search_row_run(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                           int64_t begin, int64_t end, bool parallel, int32_t* out,
                           PopcountVariant variant = hamming_active_variant(), StopCheck* stop = nullptr) {
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    if (begin < 0 || begin > end || end > block.rows) throw std::invalid_argument("row run must lie within the index");
    hamming_detail::ScanRows run;
    run.begin = begin;
    run.length = run.candidates = end - begin;
    hamming_detail::search_shared_candidates(block, queries, n_queries, depth, run, parallel, out, variant, stop);
}

// The rows of `set` (strictly ascending, each in [0, block.rows), checked by
// the caller) as search_masked reads a mask of them: every row from the first
// to the last is compared in storage order, and a row near enough to enter is
// looked up in the set. For a lone query, which looks up few rows: no pass
// over the set and no mask to build, so a caller's own array is searched as it is.
inline void search_sorted_span(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                               const int64_t* set, int64_t count, bool parallel, int32_t* out,
                               PopcountVariant variant = hamming_active_variant(), StopCheck* stop = nullptr) {
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    hamming_detail::ScanRows sorted;
    if (count > 0) {
        sorted.sorted = set;
        sorted.sorted_count = count;
        sorted.begin = std::clamp<int64_t>(set[0], 0, block.rows);
        sorted.length = std::clamp<int64_t>(set[count - 1] + 1, sorted.begin, block.rows) - sorted.begin;
        sorted.candidates = std::min(count, sorted.length);
    }
    hamming_detail::search_shared_candidates(block, queries, n_queries, depth, sorted, parallel, out, variant, stop);
}

// search_sorted_span over a caller's array that nothing has checked: the check
// (strictly ascending rows of the block) is made in the scan's own pass, a step
// ahead of the rows it compares, so the array is read once and while the codes
// are. The scan uses the values only to compare, never as addresses. Returns
// false, with `out` untouched, when any entry breaks the rules (every entry is
// read by the end); the caller then searches the safe way. A lone query only:
// tiles of several queries check the array first.
inline bool search_sorted_span_checked(const CodeBlock& block, const float* queries, int64_t n_queries,
                                       int64_t depth, const int64_t* set, int64_t count, bool parallel, int32_t* out,
                                       PopcountVariant variant = hamming_active_variant(),
                                       StopCheck* stop = nullptr) {
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    if (count <= 0) {
        search_sorted_span(block, queries, n_queries, depth, set, 0, parallel, out, variant, stop);
        return count == 0;
    }
    hamming_detail::SpanCheck check;
    check.set = set;
    check.count = count;
    check.rows = block.rows;
    if (n_queries != 1) {
        hamming_detail::check_span_to(check, count);
        if (check.faults != 0) return false;
        search_sorted_span(block, queries, n_queries, depth, set, count, parallel, out, variant, stop);
        return true;
    }
    // Read once: the span scanned. A later write to the array moves neither.
    const int64_t first = set[0], last = set[count - 1];
    if (first < 0 || first > last || last >= block.rows) return false;
    hamming_detail::ScanRows sorted;
    sorted.sorted = set;
    sorted.sorted_count = count;
    sorted.begin = first;
    sorted.length = last + 1 - first;
    sorted.candidates = std::min(count, sorted.length);
    sorted.check = &check;
    std::vector<int32_t> found(static_cast<size_t>(depth));
    hamming_detail::search_shared_candidates(block, queries, 1, depth, sorted, parallel, found.data(), variant, stop);
    // Whatever the scan left unread (none, unless it ended early).
    hamming_detail::check_span_to(check, count);
    if (check.faults != 0) return false;
    std::copy(found.begin(), found.end(), out);
    return true;
}

// Whether a set searched as a mask is cheaper read in place (search_sorted_span)
// than marked into a mask first: for a lone query with a shallow shortlist, whose
// few hits look up few rows. Deep shortlists look up rows often enough that the
// lookups cost more than the marking pass (see scan_costs).
inline bool sorted_span_pays(int64_t allowed, int64_t n_queries, int64_t depth,
                             PopcountVariant variant = hamming_active_variant()) noexcept {
    return n_queries == 1 && depth <= scan_costs(variant).sorted_span_max_depth &&
           allowed > hamming_detail::kDeepCandidatesPerDepth * depth;
}

// Whether a set of `allowed` rows whose first and last lie `span` rows apart
// (span >= allowed) is cheaper to search as a mask over the span than as a
// list, for a search of `n_queries` queries `depth` deep with `variant`'s scans.
inline bool masked_scan_pays(int64_t allowed, int64_t span, int64_t n_queries, int64_t depth,
                             PopcountVariant variant = hamming_active_variant()) noexcept {
    const ScanCosts& costs = scan_costs(variant);
    double listed_cost = costs.listed_row_shared;
    if (n_queries <= 1) {
        // Between the two measured ends, in proportion to the depth's log.
        const double step = std::clamp((std::log2(double(std::max<int64_t>(depth, 1))) - 8.0) / 4.0, 0.0, 1.0);
        listed_cost = costs.listed_row_shallow + (costs.listed_row_deep - costs.listed_row_shallow) * step;
    }
    return double(allowed) * listed_cost >= double(span);
}

// Over per-query candidates: row q of `candidate_rows` (n_queries x width,
// row-major, int32 or int64) lists query q's rows in any order. Entries outside
// [0, block.rows) are skipped (-1 marks an empty slot) and a row listed twice
// counts once.
template <class Index>
void search_candidate_rows(const CodeBlock& block, const float* queries, int64_t n_queries, int64_t depth,
                           const Index* candidate_rows, int64_t width, bool parallel, int32_t* out,
                           PopcountVariant variant = hamming_active_variant(), StopCheck* stop = nullptr) {
    static_assert(std::is_same<Index, int32_t>::value || std::is_same<Index, int64_t>::value,
                  "candidate rows are int32 or int64");
    if (depth < 0) throw std::invalid_argument("depth must not be negative");
    if (width < 0) throw std::invalid_argument("width must not be negative");
    if (depth == 0 || n_queries == 0) return;
    const int64_t capacity = hamming_detail::selection_capacity(depth, width);
    const int team = hamming_detail::team_size(parallel, n_queries);
    const float* medians = block.medians->data();

    bool allocation_failed = false;
#ifdef _OPENMP
#pragma omp parallel num_threads(team) if (team > 1)
#endif
    {
        std::unique_ptr<hamming_detail::TileSelection> selection;
        std::vector<int64_t> distinct_rows;
        try {
            selection = std::make_unique<hamming_detail::TileSelection>(block.dim, capacity, 1);
            distinct_rows.reserve(size_t(width));
        } catch (...) {
            selection.reset();
#ifdef _OPENMP
#pragma omp atomic write
#endif
            allocation_failed = true;
        }
        StopProbe probe(stop, 16);
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 16)
#endif
        for (int64_t q = 0; q < n_queries; ++q) {
            if (!selection || probe.stop_now()) continue;
            // Sorted so that ties come out in row order and repeats sit side by side.
            distinct_rows.clear();
            const Index* listed = candidate_rows + q * width;
            for (int64_t i = 0; i < width; ++i)
                if (listed[i] >= 0 && int64_t(listed[i]) < block.rows) distinct_rows.push_back(int64_t(listed[i]));
            std::sort(distinct_rows.begin(), distinct_rows.end());
            distinct_rows.erase(std::unique(distinct_rows.begin(), distinct_rows.end()), distinct_rows.end());
            const int64_t count = int64_t(distinct_rows.size());
            selection->start(queries + q * block.dim, 1, medians, depth);
            hamming_detail::scan_rows(variant, hamming_detail::ListedRows{&block, distinct_rows.data(), count}, count,
                                      *selection);
            selection->emit(0, out + q * depth);
        }
    }
    if (allocation_failed) throw std::bad_alloc();
    // The master polls once more after the team: on a loaded machine the other threads
    // can take every tile before it polls at all.
    if (stop && stop->poll()) throw Stopped{};
}

namespace hamming_detail {

// The features' choice, unless it is a nibble-table kernel and this CPU's scalar
// popcnt compares faster (some AMD cores retire several popcnt a cycle): both run a
// small tile scan three times in turn, once per process, and the faster best time
// wins. Any failure keeps the features' choice; every variant gives the same results.
inline PopcountVariant calibrated_popcount_variant() noexcept {
    const PopcountVariant by_features = active_variant<kPopcountVariants>().variant;
    if (!counts_by_nibble_tables(by_features) || !popcount_variant_supported(PopcountVariant::Popcnt))
        return by_features;
    try {
        constexpr int64_t kRows = 4096, kDim = 384, kQueries = 32, kDepth = 16;
        std::vector<float> values(size_t((kRows + kQueries) * kDim));
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (float& value : values) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            value = float(int32_t(state >> 32));
        }
        BlockDraft draft(std::make_shared<const std::vector<float>>(size_t(kDim), 0.0f), kDim, kRows, nullptr, 0);
        encode_rows_into(draft, values.data(), kRows, 0, false, nullptr);
        const std::shared_ptr<const CodeBlock> block = draft.publish();
        std::vector<int32_t> out(size_t(kQueries * kDepth));
        const PopcountVariant contenders[2] = {by_features, PopcountVariant::Popcnt};
        double best[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
        for (int round = 0; round < 3; ++round) {
            for (int c = 0; c < 2; ++c) {
                const auto start = std::chrono::steady_clock::now();
                search_full(*block, values.data() + kRows * kDim, kQueries, kDepth, false, out.data(), contenders[c]);
                best[c] = std::min(best[c], std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
        }
        return best[1] < best[0] ? PopcountVariant::Popcnt : by_features;
    } catch (...) {
        return by_features;
    }
}

}  // namespace hamming_detail

}  // namespace nuvaro
