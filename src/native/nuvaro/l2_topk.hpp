// Squared-L2 top-k over per-query candidate lists of 8-bit code rows: the
// compute core of `_search`, `_search_opt` and
// `_search_shards` of nuvaro_engine.kernels.distance.
//
// Plain C++ over pointers and sizes; it knows nothing of Python. The caller
// (the binding) validates arguments, allocates the result arrays and the
// per-thread scratch, and releases the interpreter lock around these calls.
// Nothing here allocates, throws or takes a lock; inside the OpenMP region
// each thread writes only its own result rows and its own k scratch slots.
// A `stop` (may be null) is polled between runs of queries; once it has asked,
// the remaining queries are skipped and the caller reads `stop->stopped()`.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if __has_include(<unistd.h>)
#include <unistd.h>
#endif

#ifdef _OPENMP
#include <omp.h>
#endif

#include "l2_simd.hpp"
#include "stop_check.hpp"

namespace nuvaro {

// Values of result slots that no candidate filled.
constexpr int32_t kFillDistance = 2147483647;
constexpr int32_t kFillId = -1;

// Entries between two threads' slot sets in the scratch when the caller wants
// each thread on its own cache lines: k rounded up to 16 int32 (64 bytes).
// With a bare stride of k, neighbouring threads write the same line for
// small k and the line bounces between cores on every accepted candidate.
inline int64_t padded_slot_stride(int32_t k) noexcept { return (int64_t(k) + 15) / 16 * 16; }

// How `_search` (MaxHeap) and `_search_opt` (SortedInsertion) pick the k
// nearest. They keep the same distances and differ only in the order of
// equal distances and in which of the rows tied at the k-th distance stay.
enum class TopKSelection { MaxHeap, SortedInsertion };

// Prefetch lookahead. A random row of a large matrix costs a DRAM round trip
// (~100 ns), far more than scoring it (a few ns), so prefetching only the next
// candidate leaves most of that latency exposed (measured: about 1.6x slower
// than the budget below at dim 384). The kernels keep about this many cache
// lines requested ahead of the row being scored: small rows get more rows of
// lookahead, large rows fewer, so the number of misses in flight stays near
// what one core can track. Both numbers are build-time knobs for tuning on
// other machines (benchmarks/native/bench_l2_topk.cpp measures them).
#ifndef NUVARO_L2_PREFETCH_LINES
#define NUVARO_L2_PREFETCH_LINES 64
#endif
// __builtin_prefetch locality: 3 = prefetcht0 (to L1), 2 = prefetcht1 (to
// L2). Rows are read once per query, so the L2 target loses nothing and was
// about 7% faster at dim 768 (equal at 128 and 384) on Sapphire Rapids.
#ifndef NUVARO_L2_PREFETCH_LOCALITY
#define NUVARO_L2_PREFETCH_LOCALITY 2
#endif
constexpr int64_t kPrefetchLinesInFlight = NUVARO_L2_PREFETCH_LINES;
constexpr int64_t kMinPrefetchRows = 2;
constexpr int64_t kMaxPrefetchRows = 16;

// Candidates of lookahead for rows of dim bytes (lines per row counted with
// one extra for a row that does not start on a line boundary).
constexpr int64_t prefetch_rows_ahead(int64_t dim) noexcept {
    const int64_t rows = kPrefetchLinesInFlight / (dim / 64 + 1);
    return rows < kMinPrefetchRows ? kMinPrefetchRows : rows > kMaxPrefetchRows ? kMaxPrefetchRows : rows;
}

namespace detail {

inline void prefetch_line(const uint8_t* address) noexcept {
#if NUVARO_X86_DISPATCH
    // Inline asm, not __builtin_prefetch: GCC 12 deletes a guarded loop whose
    // body is only __builtin_prefetch (it treats the hint as dead code), which
    // silently removed every prefetch of a row and doubled the time per
    // candidate. The "m" operand names the byte without reading it.
#if NUVARO_L2_PREFETCH_LOCALITY >= 3
    __asm__ volatile("prefetcht0 %0" : : "m"(*reinterpret_cast<const char*>(address)));
#elif NUVARO_L2_PREFETCH_LOCALITY == 2
    __asm__ volatile("prefetcht1 %0" : : "m"(*reinterpret_cast<const char*>(address)));
#elif NUVARO_L2_PREFETCH_LOCALITY == 1
    __asm__ volatile("prefetcht2 %0" : : "m"(*reinterpret_cast<const char*>(address)));
#else
    __asm__ volatile("prefetchnta %0" : : "m"(*reinterpret_cast<const char*>(address)));
#endif
#elif defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address, 0, NUVARO_L2_PREFETCH_LOCALITY);
#else
    (void)address;
#endif
}

// Prefetches every cache line of a code row: one per 64 bytes, plus the last
// byte, which covers the extra line of a row that does not start on a line
// boundary. The trip count depends on dim alone, so the branch predicts well.
inline void prefetch_code_row(const uint8_t* row, int64_t dim) noexcept {
    if (dim <= 0) return;
    for (int64_t offset = 0; offset < dim; offset += 64) prefetch_line(row + offset);
    prefetch_line(row + dim - 1);
}

// The max-heap of `_search` over k slots (slot 0 the root, children of slot i
// at 2i+1 and 2i+2), with exact comparison rules: a candidate enters only
// when strictly nearer than the root; a child replaces the current choice
// only when strictly farther, so the left child wins ties and a child equal
// to the sifted value stays below it. Equal distances come out in the order
// these rules give, which callers observe, so they must not be "improved".
class MaxHeapTopK {
public:
    MaxHeapTopK(int32_t* dists, int32_t* ids, int64_t k) noexcept : dists_(dists), ids_(ids), k_(k) {}

    void reset() noexcept {
        for (int64_t i = 0; i < k_; ++i) {
            dists_[i] = kFillDistance;
            ids_[i] = kFillId;
        }
    }

    void offer(int32_t dist, int32_t id) noexcept {
        if (dist < dists_[0]) sift_down(0, k_, dist, id);
    }

    // Heap sort in place: the slots then ascend by distance.
    void finish() noexcept {
        for (int64_t e = k_ - 1; e >= 1; --e) {
            // "Swap slot 0 with slot e, then sift down from slot 0 within the
            // first e slots": the old root goes to e and the old slot e is the
            // value being sifted from the root.
            const int32_t dist = dists_[e];
            const int32_t id = ids_[e];
            dists_[e] = dists_[0];
            ids_[e] = ids_[0];
            sift_down(0, e, dist, id);
        }
    }

private:
    // Sift (dist, id), conceptually sitting in slot i, down within the first
    // n slots, in an equivalent form: take the larger child, the left one on
    // a tie, and move it up while it is strictly farther than dist. Case by
    // case this picks the same child as the two-step rule in the class
    // comment (the left child if strictly farther than dist, then the right
    // one if strictly farther than that choice) and stops at the same slot; but the pick is a select
    // instead of two unpredictable branches per level, and the hole is filled
    // once at the end instead of swapping at every level.
    void sift_down(int64_t i, int64_t n, int32_t dist, int32_t id) noexcept {
        for (;;) {
            const int64_t left = 2 * i + 1;
            if (left >= n) break;
            // A missing right child reads the left one again, so it never
            // wins; both loads issue together and the pick is a select.
            const int64_t right = left + 1 < n ? left + 1 : left;
            const int32_t left_dist = dists_[left];
            const int32_t right_dist = dists_[right];
            const bool take_right = right_dist > left_dist;
            const int64_t child = take_right ? right : left;
            const int32_t child_dist = take_right ? right_dist : left_dist;
            if (!(child_dist > dist)) break;
            dists_[i] = child_dist;
            ids_[i] = ids_[child];
            i = child;
        }
        dists_[i] = dist;
        ids_[i] = id;
    }

    int32_t* dists_;
    int32_t* ids_;
    int64_t k_;
};

// The sorted insertion of `_search_opt`: slots ascend at all times; an equal
// distance goes after those already held, so ties keep candidate order.
class SortedInsertionTopK {
public:
    SortedInsertionTopK(int32_t* dists, int32_t* ids, int64_t k) noexcept : dists_(dists), ids_(ids), k_(k) {}

    void reset() noexcept {
        for (int64_t i = 0; i < k_; ++i) {
            dists_[i] = kFillDistance;
            ids_[i] = kFillId;
        }
    }

    void offer(int32_t dist, int32_t id) noexcept {
        const int64_t last = k_ - 1;
        if (!(dist < dists_[last])) return;
        if (k_ <= kLinearInsertionMaxK) {
            // Walk down from the last slot while the slot below is strictly
            // farther.
            int64_t p = last;
            while (p > 0 && dists_[p - 1] > dist) {
                dists_[p] = dists_[p - 1];
                ids_[p] = ids_[p - 1];
                --p;
            }
            dists_[p] = dist;
            ids_[p] = id;
            return;
        }
        // For larger k the same slot p, found by binary search: the loop stops
        // above the last held distance <= dist, so p is the upper bound of dist
        // in the sorted slots [0, last). Then one block move.
        const int64_t p = upper_bound(last, dist);
        std::memmove(dists_ + p + 1, dists_ + p, size_t(last - p) * sizeof(int32_t));
        std::memmove(ids_ + p + 1, ids_ + p, size_t(last - p) * sizeof(int32_t));
        dists_[p] = dist;
        ids_[p] = id;
    }

    void finish() noexcept {}

private:
    // Up to this k the element-by-element walk is cheaper than a search and
    // a block move.
    static constexpr int64_t kLinearInsertionMaxK = 16;

    // Number of slots among the first n (n >= 1, ascending) holding a
    // distance <= dist; the halving step is a conditional add, not a branch.
    int64_t upper_bound(int64_t n, int32_t dist) const noexcept {
        if (n == 0) return 0;
        int64_t base = 0;
        while (n > 1) {
            const int64_t half = n / 2;
            base += dists_[base + half] <= dist ? half : 0;
            n -= half;
        }
        return base + int64_t(dists_[base] <= dist);
    }

    int32_t* dists_;
    int32_t* ids_;
    int64_t k_;
};

// Rows [begin, end) of the static split: contiguous blocks in
// thread order, the first n % n_threads threads taking one row more.
struct RowBlock {
    int64_t begin;
    int64_t end;
};

inline RowBlock static_row_block(int64_t n_rows, int64_t n_threads, int64_t thread) noexcept {
    const int64_t base = n_rows / n_threads;
    const int64_t extra = n_rows % n_threads;
    const int64_t begin = thread * base + (thread < extra ? thread : extra);
    return {begin, begin + base + (thread < extra ? 1 : 0)};
}

// Runs body(block) once per thread of one OpenMP region requesting
// num_threads threads; the blocks are split over the threads actually started.
template <class Body>
void for_each_static_block(int64_t n_rows, int num_threads, const Body& body) noexcept {
#ifdef _OPENMP
#pragma omp parallel num_threads(num_threads)
    {
        const int64_t thread = omp_get_thread_num();
        const int64_t started = omp_get_num_threads();
        body(thread, static_row_block(n_rows, started, thread));
    }
#else
    (void)num_threads;
    body(int64_t(0), static_row_block(n_rows, 1, 0));
#endif
}

// One query row of `_search` / `_search_opt`: every entry of the candidate
// row is read; entries outside [0, n_vectors) are skipped.
template <class Selection>
inline void rank_candidate_row(const uint8_t* vectors, int64_t n_vectors, const uint8_t* query, int64_t dim,
                               const int32_t* candidates, int64_t width, Selection& selection,
                               SquaredL2Fn distance) noexcept {
    const auto is_candidate = [n_vectors](int32_t row) { return row >= 0 && int64_t(row) < n_vectors; };
    const int64_t lookahead = prefetch_rows_ahead(dim);
    const int64_t warmup = width < lookahead ? width : lookahead;
    for (int64_t c = 0; c < warmup; ++c) {
        if (is_candidate(candidates[c])) prefetch_code_row(vectors + int64_t(candidates[c]) * dim, dim);
    }
    selection.reset();
    for (int64_t c = 0; c < width; ++c) {
        if (c + lookahead < width) {
            const int32_t ahead = candidates[c + lookahead];
            if (is_candidate(ahead)) prefetch_code_row(vectors + int64_t(ahead) * dim, dim);
        }
        const int32_t row = candidates[c];
        if (!is_candidate(row)) continue;
        selection.offer(distance(query, vectors + int64_t(row) * dim, size_t(dim)), row);
    }
    selection.finish();
}

inline void copy_slots(const int32_t* ids, const int32_t* dists, int64_t k, int32_t* row_ids,
                       int32_t* row_dists) noexcept {
    for (int64_t i = 0; i < k; ++i) {
        row_ids[i] = ids[i];
        row_dists[i] = dists[i];
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The rerank in storage order. Per query, every candidate row is a random read
// of the code matrix; once the matrix is larger than the last-level cache that
// is a DRAM round trip per (query, slot) pair, and the per-query path is bound
// by memory whatever the arithmetic costs. A batch whose pairs are many next to
// the rows touches most rows many times, so it is cheaper to read the matrix
// once per chunk of queries, in storage order, block by block of rows:
//   1. each query's candidates are bucketed by block of rows (a counting sort
//      over its own list, in L1), keeping each pair's row within the block in
//      a 32-bit entry;
//   2. the blocks are visited in storage order: a block's rows are read from
//      memory once (the next block is prefetched meanwhile) and every query of
//      the chunk is scored against its rows of the block while it is in cache,
//      each distance written over the entry it was computed from;
//   3. each query's list is walked again in slot order, each pair's entry
//      found by replaying the counting sort's placement, and the same
//      selection as the per-query path is offered the same (distance, row)
//      sequence, so ids, distances, tie order and which tied rows stay are the
//      same.
// Four bytes a pair is all the chunk keeps, so a chunk holds many queries in
// little memory, and the matrix is streamed once per chunk.

// How a call runs in storage order (plan_row_order): chunks of
// queries_per_chunk queries, blocks of rows_per_block rows. The caller gives
// num_threads * bytes_per_thread() bytes of scratch, 64-byte aligned.
struct RowOrderPlan {
    int64_t queries_per_chunk = 0;  // 0: the per-query path
    int64_t rows_per_block = 0;     // a power of two, at most 2^16
    int64_t n_blocks = 0;
    int64_t width = 0;  // candidates per query, at most 2^16

    // One thread's scratch, each array on its own cache lines.
    struct Layout {
        int64_t run_starts, entries, cursors, query_norms, row_norms, total;
    };

    Layout layout() const noexcept {
        const auto lines = [](int64_t bytes) { return (bytes + 63) / 64 * 64; };
        const int64_t pairs = queries_per_chunk * width;
        Layout at{};
        int64_t offset = 0;
        const auto place = [&](int64_t& field, int64_t bytes) {
            field = offset;
            offset += lines(bytes);
        };
        place(at.run_starts, (n_blocks + 1) * queries_per_chunk * int64_t(sizeof(int32_t)));
        place(at.entries, pairs * int64_t(sizeof(uint32_t)));
        // A query's counts (step 1), then its read positions (step 3), per block.
        place(at.cursors, n_blocks * int64_t(sizeof(int32_t)));
        // Squared norms of the chunk's queries and of one block's rows.
        place(at.query_norms, queries_per_chunk * int64_t(sizeof(uint32_t)));
        place(at.row_norms, rows_per_block * int64_t(sizeof(uint32_t)));
        at.total = offset;
        return at;
    }

    int64_t bytes_per_thread() const noexcept { return queries_per_chunk > 0 ? layout().total : 0; }

    // Whether the plan was made for this call's shape.
    bool fits(int64_t n_vectors, int64_t call_width) const noexcept {
        return queries_per_chunk > 0 && call_width == width && width <= 65536 && rows_per_block > 0 &&
               rows_per_block <= 65536 && (rows_per_block & (rows_per_block - 1)) == 0 &&
               n_blocks == (n_vectors + rows_per_block - 1) / rows_per_block;
    }
};

// A plan and the scratch the caller allocated for it.
struct RowOrderScratch {
    RowOrderPlan plan;
    unsigned char* memory = nullptr;  // num_threads * plan.bytes_per_thread() bytes
};

#ifndef NUVARO_ROW_ORDER_BLOCK_BYTES
#define NUVARO_ROW_ORDER_BLOCK_BYTES (1 << 19)
#endif
// Code bytes per block of rows: a block sits in L2 (1 MiB a core on the CPU
// measured below) while every query of the chunk reads its rows of it, and the
// next block is requested meanwhile. Larger blocks give each query longer runs
// of rows per block (less overhead per run); at 116k x 384 and widths 1024 and
// 4096, 512 KiB was 10-20% faster than 256 KiB and than 1 MiB.
constexpr int64_t kRowOrderBlockBytes = NUVARO_ROW_ORDER_BLOCK_BYTES;

// The plan of a given chunk size (benchmarks and tests; plan_row_order picks
// the size), or an inactive plan when the shape cannot run in storage order.
// Blocks hold at most block_bytes of codes (and at least one row).
inline RowOrderPlan row_order_plan_for_chunk(int64_t n_vectors, int64_t dim, int64_t width, int64_t queries_per_chunk,
                                             int64_t block_bytes = kRowOrderBlockBytes) noexcept {
    RowOrderPlan plan;
    if (queries_per_chunk < 1 || n_vectors < 1 || width < 1 || width > 65536 || dim < 0) return plan;
    int64_t rows = 65536;
    while (rows > 1 && rows * dim > block_bytes) rows /= 2;
    plan.rows_per_block = rows;
    plan.n_blocks = (n_vectors + rows - 1) / rows;
    plan.width = width;
    plan.queries_per_chunk = queries_per_chunk;
    return plan;
}

// The last-level cache, from the C library where it says, else a typical
// server figure. Read once: glibc asks CPUID, which a hypervisor traps.
inline int64_t last_level_cache_bytes() noexcept {
    static const int64_t bytes = [] {
#if defined(_SC_LEVEL3_CACHE_SIZE)
        const long reported = sysconf(_SC_LEVEL3_CACHE_SIZE);
        if (reported > 0) return int64_t(reported);
#endif
        return int64_t(32) << 20;
    }();
    return bytes;
}

// Pairs per chunk and thread: the scratch is 4 bytes a pair plus each query's
// block offsets, so 2^21 pairs take about 8.5 MiB. At 116k x 384 and width
// 4096 on the CPU below, chunks of 512 queries (2^21 pairs) cost 7-9% less per
// pair than chunks of 256, and 1000 queries no less than 512; a parallel call,
// which streams the matrix once per chunk and thread, holds the scratch of all
// threads together to kRowOrderScratchBytes.
constexpr int64_t kRowOrderPairsPerChunk = int64_t(1) << 21;
constexpr int64_t kRowOrderScratchBytes = int64_t(64) << 20;

// Costs in ns, measured with benchmarks/native/bench_l2_topk.cpp on an 8-core
// Skylake-SP Xeon at 2.0 GHz under KVM (AVX-512BW, L2 1 MiB a core, L3
// 35.8 MiB shared, one core streams about 5.3 GB/s from DRAM), one pinned
// core, dim 384, k 10, random candidate rows:
//   per-query path, per pair: 37-41 with the matrix in L3 (10k rows, 3.8 MB),
//     66-80 at 116k rows (44.5 MB), 91-95 at 1M rows (384 MB);
//   storage order: about 36 per pair (bucketing, distance, selection), 42 per
//     stored row and chunk (the matrix streamed), 25 per run of a query in a
//     block. At 116k rows and width 4096: 73 per pair with 32 queries a chunk
//     (1.1 pairs a row), 55 with 64, 47 with 100, 40 with 256; with the matrix
//     in L3 it was never more than 10% faster than the per-query path, so it
//     is used only for a matrix larger than the cache.
// Rows and pairs scale alike with dim, so the same crossover serves any dim.
// These were measured before pairs were scored from norms (a dot product in
// place of the difference's square, and four bytes a pair), which brought the
// storage order's cost per pair down by roughly a tenth to a quarter and added
// a norm per row and chunk (about 20 ns); the choice so errs, if at all,
// toward the per-query path, whose results are the same.
constexpr double kQueryPathPairNs = 66;
constexpr double kRowOrderPairNs = 36;
constexpr double kRowOrderRowNs = 42;
constexpr double kRowOrderRunNs = 25;

// Storage order for this call, or an inactive plan (the per-query path): the
// chunk is the thread's queries up to the pair and scratch caps, and storage
// order runs when the measured costs say it is at least 10% cheaper. A lone
// query never qualifies: its pairs are at most a few per row.
// cache_bytes 0 means last_level_cache_bytes().
inline RowOrderPlan plan_row_order(int64_t n_vectors, int64_t n_queries, int64_t dim, int64_t width, int num_threads,
                                   int64_t cache_bytes = 0) noexcept {
    if (n_queries < 2 || num_threads < 1 || width < 1 || n_vectors < 1) return {};
    if (n_vectors * dim <= (cache_bytes > 0 ? cache_bytes : last_level_cache_bytes())) return {};
    const int64_t per_thread = (n_queries + num_threads - 1) / num_threads;
    const int64_t threads = std::min<int64_t>(num_threads, n_queries);
    int64_t chunk = std::min(per_thread, std::max<int64_t>(1, kRowOrderPairsPerChunk / width));
    RowOrderPlan plan = row_order_plan_for_chunk(n_vectors, dim, width, chunk);
    while (plan.queries_per_chunk > 1 && plan.bytes_per_thread() * threads > kRowOrderScratchBytes)
        plan = row_order_plan_for_chunk(n_vectors, dim, width, plan.queries_per_chunk / 2);
    if (plan.queries_per_chunk < 1 || plan.bytes_per_thread() * threads > kRowOrderScratchBytes) return {};
    const double queries = double(plan.queries_per_chunk), pairs = queries * double(width);
    const double per_query = pairs * kQueryPathPairNs;
    const double in_storage_order = pairs * kRowOrderPairNs + double(n_vectors) * kRowOrderRowNs +
                                    double(plan.n_blocks) * queries * kRowOrderRunNs;
    return in_storage_order * 1.1 <= per_query ? plan : RowOrderPlan{};
}

namespace detail {

template <class T>
T* scratch_at(unsigned char* base, int64_t offset) noexcept {
    return reinterpret_cast<T*>(base + offset);
}

// One chunk of queries [0, n_chunk) of a thread's block, in storage order, in
// the thread's scratch `memory`.
template <class Selection>
void rank_chunk_in_storage_order(const uint8_t* vectors, int64_t n_vectors, const uint8_t* queries, int64_t n_chunk,
                                 int64_t dim, const int32_t* candidates, int64_t width, Selection& selection,
                                 const int32_t* slot_dists_out, const int32_t* slot_ids_out, int32_t* out_ids,
                                 int32_t* out_dists, int64_t k, SquaredL2Fn distance, const RowOrderPlan& plan,
                                 unsigned char* memory) noexcept {
    const RowOrderPlan::Layout at = plan.layout();
    // run_starts is block-major: the chunk's runs of one block lie together.
    int32_t* run_starts = scratch_at<int32_t>(memory, at.run_starts);
    uint32_t* entries = scratch_at<uint32_t>(memory, at.entries);
    int32_t* cursors = scratch_at<int32_t>(memory, at.cursors);
    uint32_t* query_norms = scratch_at<uint32_t>(memory, at.query_norms);
    uint32_t* row_norms = scratch_at<uint32_t>(memory, at.row_norms);
    const SquaredL2RowsKernel kernel = squared_l2_rows_kernel(distance);

    const int64_t n_blocks = plan.n_blocks, block_rows = plan.rows_per_block;
    int block_shift = 0;
    while ((int64_t(1) << block_shift) < block_rows) ++block_shift;
    const auto is_candidate = [n_vectors](int32_t row) { return row >= 0 && int64_t(row) < n_vectors; };

    // 1. Each query's pairs by block (a counting sort of its own list): run b
    // of query q is entries [run_starts[b][q], run_starts[b + 1][q]) of the
    // query's width entries, each holding its row within the block.
    for (int64_t q = 0; q < n_chunk; ++q) {
        const int32_t* list = candidates + q * width;
        std::memset(cursors, 0, size_t(n_blocks) * sizeof(int32_t));
        for (int64_t c = 0; c < width; ++c)
            if (is_candidate(list[c])) ++cursors[list[c] >> block_shift];
        int32_t running = 0;
        for (int64_t b = 0; b < n_blocks; ++b) {
            run_starts[b * n_chunk + q] = running;
            running += cursors[b];
            cursors[b] = run_starts[b * n_chunk + q];
        }
        run_starts[n_blocks * n_chunk + q] = running;
        uint32_t* query_entries = entries + q * width;
        for (int64_t c = 0; c < width; ++c) {
            const int32_t row = list[c];
            if (is_candidate(row)) query_entries[cursors[row >> block_shift]++] = uint32_t(row & (block_rows - 1));
        }
    }

    // 2. Blocks in storage order. While block b is scored, block b + 1 is
    // requested a slice per query, so its rows are in cache when it comes. A
    // kernel that works from norms has each row's norm computed once per
    // block visit, and each query's once per chunk.
    if (kernel.norms != nullptr)
        for (int64_t q = 0; q < n_chunk; ++q) kernel.norms(queries + q * dim, size_t(dim), 1, query_norms + q);
    const int64_t block_bytes = block_rows * dim;
    const int64_t prefetch_step = (block_bytes / 64 + n_chunk) / n_chunk * 64;
    for (int64_t b = 0; b < n_blocks; ++b) {
        const uint8_t* block = vectors + b * block_bytes;
        const int64_t next_bytes = b + 1 < n_blocks ? std::min(block_bytes, (n_vectors - (b + 1) * block_rows) * dim) : 0;
        const int32_t* starts = run_starts + b * n_chunk;
        const int32_t* ends = starts + n_chunk;
        int64_t prefetched = 0;
        if (kernel.norms != nullptr)
            kernel.norms(block, size_t(dim), std::min(block_rows, n_vectors - b * block_rows), row_norms);
        for (int64_t q = 0; q < n_chunk; ++q) {
            for (const int64_t until = std::min(prefetched + prefetch_step, next_bytes); prefetched < until;
                 prefetched += 64)
                prefetch_line(block + block_bytes + prefetched);
            const uint8_t* query = queries + q * dim;
            const int64_t begin = starts[q], count = ends[q] - begin;
            // Each run's distances go over its own entries.
            uint32_t* run = entries + q * width + begin;
            int32_t* run_dists = reinterpret_cast<int32_t*>(run);
            if (kernel.rows != nullptr) {
                kernel.rows(query, query_norms[q], block, row_norms, size_t(dim), run, count, run_dists);
                continue;
            }
            for (int64_t e = 0; e < count; ++e)
                run_dists[e] = distance(query, block + int64_t(run[e]) * dim, size_t(dim));
        }
    }

    // 3. Slot order again: the placement of step 1 replayed gives each pair's
    // entry, and the selection is offered exactly what the per-query path
    // would offer.
    for (int64_t q = 0; q < n_chunk; ++q) {
        const int32_t* list = candidates + q * width;
        const int32_t* query_dists = reinterpret_cast<const int32_t*>(entries + q * width);
        for (int64_t b = 0; b < n_blocks; ++b) cursors[b] = run_starts[b * n_chunk + q];
        selection.reset();
        for (int64_t c = 0; c < width; ++c) {
            const int32_t row = list[c];
            if (is_candidate(row)) selection.offer(query_dists[cursors[row >> block_shift]++], row);
        }
        selection.finish();
        copy_slots(slot_ids_out, slot_dists_out, k, out_ids + q * k, out_dists + q * k);
    }
}

// Queries between two polls of a stop check: a query is one candidate list, so a
// run costs far more than the poll.
constexpr int64_t kQueriesPerStopPoll = 64;

template <class Selection>
void l2_topk_over_candidates_impl(const uint8_t* vectors, int64_t n_vectors, const uint8_t* queries,
                                  int64_t n_queries, int64_t dim, const int32_t* candidates, int64_t width,
                                  int32_t k, int num_threads, int32_t* scratch_dists, int32_t* scratch_ids,
                                  int32_t* out_ids, int32_t* out_dists, SquaredL2Fn distance,
                                  int64_t slot_stride, StopCheck* stop, const RowOrderScratch* row_order) noexcept {
    const int64_t slots = k;
    for_each_static_block(n_queries, num_threads, [&](int64_t thread, RowBlock block) {
        int32_t* dists = scratch_dists + thread * slot_stride;
        int32_t* ids = scratch_ids + thread * slot_stride;
        Selection selection(dists, ids, slots);
        if (row_order != nullptr) {
            // A chunk is many queries' work, so the stop check is polled at every one.
            StopProbe probe(stop, 1);
            const int64_t chunk = row_order->plan.queries_per_chunk;
            unsigned char* memory = row_order->memory + thread * row_order->plan.bytes_per_thread();
            for (int64_t q = block.begin; q < block.end; q += chunk) {
                if (probe.stop_now()) break;
                rank_chunk_in_storage_order(vectors, n_vectors, queries + q * dim, std::min(chunk, block.end - q), dim,
                                            candidates + q * width, width, selection, dists, ids,
                                            out_ids + q * slots, out_dists + q * slots, slots, distance,
                                            row_order->plan, memory);
            }
            return;
        }
        StopProbe probe(stop, kQueriesPerStopPoll);
        for (int64_t q = block.begin; q < block.end; ++q) {
            if (probe.stop_now()) break;
            rank_candidate_row(vectors, n_vectors, queries + q * dim, dim, candidates + q * width, width, selection,
                               distance);
            copy_slots(ids, dists, slots, out_ids + q * slots, out_dists + q * slots);
        }
    });
}

}  // namespace detail

// `_search` (selection MaxHeap) and `_search_opt` (SortedInsertion) over
// already validated arrays:
//   vectors     (n_vectors, dim) uint8, row-major
//   queries     (n_queries, dim) uint8, row-major
//   candidates  (n_queries, width) int32, row-major; entries with
//               0 <= r < n_vectors are scored, every other entry is skipped
//               and the scan goes on to the row end
//   out_ids, out_dists  (n_queries, k) int32; every slot is written
//   scratch_dists, scratch_ids  num_threads * slot_stride entries each;
//               thread t uses entries [t*slot_stride, t*slot_stride + k).
//               slot_stride 0 means k; padded_slot_stride(k) keeps threads
//               off each other's cache lines (with a 64-byte aligned base)
//   row_order   null, or the plan and scratch of the storage-order path
//               (plan_row_order): every thread then ranks its block of
//               queries in chunks of the plan's size; the results are the
//               same either way
// Preconditions: k >= 1, num_threads >= 1, dim <= kMaxExactDim for exact
// distances. Runs one OpenMP region requesting num_threads threads, and only
// when n_queries > 0. `distance` selects a SIMD variant (tests, benchmarks);
// nullptr means the one chosen at run time.
inline void l2_topk_over_candidates(const uint8_t* vectors, int64_t n_vectors, const uint8_t* queries,
                                    int64_t n_queries, int64_t dim, const int32_t* candidates, int64_t width,
                                    int32_t k, TopKSelection selection, int num_threads, int32_t* scratch_dists,
                                    int32_t* scratch_ids, int32_t* out_ids, int32_t* out_dists,
                                    SquaredL2Fn distance = nullptr, int64_t slot_stride = 0,
                                    StopCheck* stop = nullptr, const RowOrderScratch* row_order = nullptr) noexcept {
    assert(k >= 1 && num_threads >= 1);
    if (n_queries <= 0) return;
    if (distance == nullptr) distance = squared_l2_u8_function();
    if (slot_stride < k) slot_stride = k;
    // A plan made for another shape, or without scratch, is not used.
    if (row_order != nullptr && (row_order->memory == nullptr || !row_order->plan.fits(n_vectors, width)))
        row_order = nullptr;
    if (selection == TopKSelection::MaxHeap) {
        detail::l2_topk_over_candidates_impl<detail::MaxHeapTopK>(vectors, n_vectors, queries, n_queries, dim,
                                                                  candidates, width, k, num_threads, scratch_dists,
                                                                  scratch_ids, out_ids, out_dists, distance,
                                                                  slot_stride, stop, row_order);
    } else {
        detail::l2_topk_over_candidates_impl<detail::SortedInsertionTopK>(
            vectors, n_vectors, queries, n_queries, dim, candidates, width, k, num_threads, scratch_dists,
            scratch_ids, out_ids, out_dists, distance, slot_stride, stop, row_order);
    }
}

// `_search_shards` over already validated arrays:
//   all_bytes      (n_global, dim) uint8, row-major: every shard's rows
//   shard_offsets  (n_shards) int64: first global row of each shard (not tested)
//   queries        (n_queries, dim) uint8, row-major
//   candidates     (n_shards, n_queries, cand_k) int32, shard-major, local
//                  row numbers; a negative entry ends the list (nothing after
//                  it is read); a candidate is scored only when its global row
//                  shard_offsets[s] + lid lies in [0, n_global)
//   out_ids, out_dists  (n_shards, n_queries, vector_k) int32, pre-filled by
//                  the caller with kFillId / kFillDistance; only filled slots
//                  (up to the first kFillId) are written, with LOCAL ids
//   scratch_dists, scratch_ids  num_threads * slot_stride entries each
//                  (slot_stride 0 means vector_k; see l2_topk_over_candidates)
// Selection is always MaxHeap. Query rows are split statically over the
// threads; the thread owning query q handles shards 0, 1, ... in order.
// Preconditions as for l2_topk_over_candidates.
inline void l2_topk_shards(const uint8_t* all_bytes, int64_t n_global, const int64_t* shard_offsets,
                           int64_t n_shards, const uint8_t* queries, int64_t n_queries, int64_t dim,
                           const int32_t* candidates, int64_t cand_k, int32_t vector_k, int num_threads,
                           int32_t* scratch_dists, int32_t* scratch_ids, int32_t* out_ids, int32_t* out_dists,
                           SquaredL2Fn distance = nullptr, int64_t slot_stride = 0,
                           StopCheck* stop = nullptr) noexcept {
    assert(vector_k >= 1 && num_threads >= 1);
    if (n_queries <= 0) return;
    if (distance == nullptr) distance = squared_l2_u8_function();
    const int64_t slots = vector_k;
    if (slot_stride < slots) slot_stride = slots;
    const int64_t lookahead = prefetch_rows_ahead(dim);
    detail::for_each_static_block(n_queries, num_threads, [&](int64_t thread, detail::RowBlock block) {
        int32_t* dists = scratch_dists + thread * slot_stride;
        int32_t* ids = scratch_ids + thread * slot_stride;
        detail::MaxHeapTopK heap(dists, ids, slots);
        StopProbe probe(stop, detail::kQueriesPerStopPoll);
        for (int64_t q = block.begin; q < block.end; ++q) {
            if (probe.stop_now()) break;
            const uint8_t* query = queries + q * dim;
            for (int64_t s = 0; s < n_shards; ++s) {
                const int64_t pair = s * n_queries + q;
                const int32_t* list = candidates + pair * cand_k;
                const int64_t offset = shard_offsets[s];
                // The global row in wrapping arithmetic: the true sum lies in
                // [-2^63, 2^63 + 2^31), and the only values that wrap are above
                // INT64_MAX, which come out negative and are skipped as they
                // should be; no overflow, so no undefined behaviour.
                const auto global_row = [offset](int32_t lid) {
                    return int64_t(uint64_t(offset) + uint64_t(int64_t(lid)));
                };
                const auto in_matrix = [n_global](int64_t gid) { return gid >= 0 && gid < n_global; };
                // The lookahead stops at the first negative entry, so no entry
                // after a list's end is read, not even to prefetch.
                int64_t next_prefetch = 0;
                const auto prefetch_until = [&](int64_t limit) {
                    if (limit > cand_k) limit = cand_k;
                    for (; next_prefetch < limit; ++next_prefetch) {
                        const int32_t lid = list[next_prefetch];
                        if (lid < 0) {
                            next_prefetch = cand_k;
                            break;
                        }
                        const int64_t gid = global_row(lid);
                        if (in_matrix(gid)) detail::prefetch_code_row(all_bytes + gid * dim, dim);
                    }
                };
                prefetch_until(lookahead);
                heap.reset();
                for (int64_t j = 0; j < cand_k; ++j) {
                    prefetch_until(j + lookahead + 1);
                    const int32_t lid = list[j];
                    if (lid < 0) break;
                    const int64_t gid = global_row(lid);
                    if (!in_matrix(gid)) continue;
                    heap.offer(distance(query, all_bytes + gid * dim, size_t(dim)), lid);
                }
                heap.finish();
                int32_t* row_ids = out_ids + pair * slots;
                int32_t* row_dists = out_dists + pair * slots;
                for (int64_t i = 0; i < slots && ids[i] != kFillId; ++i) {
                    row_ids[i] = ids[i];
                    row_dists[i] = dists[i];
                }
            }
        }
    });
}

}  // namespace nuvaro
