// Tests of src/native/nuvaro/l2_topk.hpp against a literal reading of the
// kernels' rules, without Python (l2_simd.hpp's own are in test_l2_simd.cpp).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "l2_reference.hpp"
#include "nuvaro/l2_topk.hpp"

namespace {

using nuvaro::kFillDistance;
using nuvaro::kFillId;
using nuvaro::L2Variant;
using nuvaro::SquaredL2Fn;
using nuvaro::TopKSelection;
using namespace l2_test;

// ---------------------------------------------------------------------------
// Reference: the selection rules written out literally, with swaps and no shortcuts.

struct Slots {
    // Parallel arrays: slot i holds distance dist[i] for row id[i]; slots not yet filled carry
    // kFillDistance and kFillId.
    std::vector<int32_t> dist, id;
    explicit Slots(int k) : dist(k, kFillDistance), id(k, kFillId) {}
    void swap_slots(int64_t i, int64_t j) {
        std::swap(dist[i], dist[j]);
        std::swap(id[i], id[j]);
    }
};

// Sifts slot i down a max-heap on distance over the first n slots. A child moves up only when
// strictly larger than the current choice, so on equal children the left one wins and an equal
// child never swaps with its parent; these rules fix where tied ids end up.
void reference_sift_down(Slots& s, int64_t i, int64_t n) {
    for (;;) {
        int64_t choice = i;
        int64_t left = 2 * i + 1, right = 2 * i + 2;
        if (left < n && s.dist[left] > s.dist[choice]) choice = left;
        if (right < n && s.dist[right] > s.dist[choice]) choice = right;
        if (choice == i) return;
        s.swap_slots(i, choice);
        i = choice;
    }
}

// Max-heap selection: slot 0 holds the largest kept distance, the next to be evicted.
struct ReferenceHeap {
    Slots s;
    int k;
    explicit ReferenceHeap(int k_) : s(k_), k(k_) {}
    // A distance replaces the root only when strictly smaller, so one equal to the current worst
    // is dropped; the new entry then sifts down from the root.
    void offer(int32_t d, int32_t r) {
        if (d < s.dist[0]) {
            s.dist[0] = d;
            s.id[0] = r;
            reference_sift_down(s, 0, k);
        }
    }
    // Heapsort in place: each pass swaps the root, the largest remaining, into slot e and sifts
    // the rest, leaving the slots ascending. Tied ids come out in the heap's layout, not in
    // arrival order: distances 9, 4, 4 for ids 7, 3, 5 with k = 5 finish as 5, 3, 7 and two fills.
    void finish() {
        for (int64_t e = k - 1; e >= 1; --e) {
            s.swap_slots(0, e);
            reference_sift_down(s, 0, e);
        }
    }
};

// Sorted-insertion selection: the slots stay ascending at every step, so finish has nothing left
// to do.
struct ReferenceInsertion {
    Slots s;
    int k;
    explicit ReferenceInsertion(int k_) : s(k_), k(k_) {}
    void offer(int32_t d, int32_t r) {
        // Only a distance strictly below the last slot enters, pushing the last entry out. Entries
        // shift right only while strictly greater, so a new distance lands after every equal one
        // and ties keep arrival order: ids 3 then 5 at distance 4.
        if (d < s.dist[k - 1]) {
            int64_t p = k - 1;
            while (p > 0 && s.dist[p - 1] > d) {
                s.dist[p] = s.dist[p - 1];
                s.id[p] = s.id[p - 1];
                --p;
            }
            s.dist[p] = d;
            s.id[p] = r;
        }
    }
    void finish() {}
};

// ids and dists are row-major, k slots per query, or vk per shard and query in the sharded tests.
struct TopKResult {
    std::vector<int32_t> ids, dists;
    bool operator==(const TopKResult& o) const { return ids == o.ids && dists == o.dists; }
};

// Offers each query's width candidates in list order; any id below 0 or at or past n_vectors, -1
// included, is skipped and the scan goes on. A repeated id is offered each time, and all k slots
// are copied, fills included.
template <class Sel>
TopKResult reference_plain(const std::vector<uint8_t>& vectors, int64_t n_vectors, const std::vector<uint8_t>& queries,
                           int64_t n_queries, int64_t dim, const std::vector<int32_t>& cand, int64_t width, int k) {
    TopKResult out{std::vector<int32_t>(size_t(n_queries * k)), std::vector<int32_t>(size_t(n_queries * k))};
    for (int64_t q = 0; q < n_queries; ++q) {
        Sel sel(k);
        for (int64_t c = 0; c < width; ++c) {
            int32_t r = cand[size_t(q * width + c)];
            if (r < 0 || r >= n_vectors) continue;
            sel.offer(reference_distance(queries.data() + q * dim, vectors.data() + r * dim, dim), r);
        }
        sel.finish();
        std::copy(sel.s.id.begin(), sel.s.id.end(), out.ids.begin() + q * k);
        std::copy(sel.s.dist.begin(), sel.s.dist.end(), out.dists.begin() + q * k);
    }
    return out;
}

// Unlike the plain reference, a negative local id ends the list, the row read is offsets[s] plus
// the local id, and the kept ids stay local. Output is laid out shard by query by vk.
TopKResult reference_shards(const std::vector<uint8_t>& all_bytes, int64_t n_global, const std::vector<int64_t>& offsets,
                            const std::vector<uint8_t>& queries, int64_t n_queries, int64_t dim,
                            const std::vector<int32_t>& cand, int64_t cand_k, int vk) {
    const int64_t n_shards = int64_t(offsets.size());
    // Output starts as fills because only the filled slots are copied over it below.
    TopKResult out{std::vector<int32_t>(size_t(n_shards * n_queries * vk), kFillId),
                   std::vector<int32_t>(size_t(n_shards * n_queries * vk), kFillDistance)};
    for (int64_t s = 0; s < n_shards; ++s) {
        for (int64_t q = 0; q < n_queries; ++q) {
            ReferenceHeap heap(vk);
            for (int64_t j = 0; j < cand_k; ++j) {
                int32_t lid = cand[size_t((s * n_queries + q) * cand_k + j)];
                // break, not continue: nothing after the first negative entry is read.
                if (lid < 0) break;
                int64_t gid = 0;
                // __builtin_add_overflow catches a sum that would wrap, such as INT64_MAX - 1 plus
                // 2, before the range check sees it.
                if (__builtin_add_overflow(offsets[size_t(s)], int64_t(lid), &gid) || gid < 0 || gid >= n_global)
                    continue;
                heap.offer(reference_distance(queries.data() + q * dim, all_bytes.data() + gid * dim, dim),
                           lid);
            }
            heap.finish();
            // Copying stops at the first fill id, so a list with fewer than vk kept entries leaves
            // the fills written at the start.
            for (int i = 0; i < vk && heap.s.id[i] != -1; ++i) {
                out.ids[size_t((s * n_queries + q) * vk + i)] = heap.s.id[i];
                out.dists[size_t((s * n_queries + q) * vk + i)] = heap.s.dist[i];
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Calls of the code under test.

TopKResult run_plain(const std::vector<uint8_t>& vectors, int64_t n_vectors, const std::vector<uint8_t>& queries,
                     int64_t n_queries, int64_t dim, const std::vector<int32_t>& cand, int64_t width, int k,
                     TopKSelection sel, int threads, SquaredL2Fn fn = nullptr) {
    // Scratch of exactly threads*k entries, as the binding allocates it, so a
    // sanitizer build catches a slot written outside a thread's range.
    std::vector<int32_t> sd(size_t(threads) * size_t(k)), si(size_t(threads) * size_t(k));
    // 777 marks every slot; the plain kernel must write all n_queries * k of them, fills included.
    TopKResult out{std::vector<int32_t>(size_t(n_queries * k), 777), std::vector<int32_t>(size_t(n_queries * k), 777)};
    nuvaro::l2_topk_over_candidates(vectors.data(), n_vectors, queries.data(), n_queries, dim, cand.data(), width, k,
                                    sel, threads, sd.data(), si.data(), out.ids.data(), out.dists.data(), fn);
    return out;
}

// The storage-order path with chunks of `chunk` queries, in scratch of exactly the
// planned size, so a sanitizer build catches a write past a thread's share.
TopKResult run_row_order(const std::vector<uint8_t>& vectors, int64_t n_vectors, const std::vector<uint8_t>& queries,
                         int64_t n_queries, int64_t dim, const std::vector<int32_t>& cand, int64_t width, int k,
                         TopKSelection sel, int threads, SquaredL2Fn fn, int64_t chunk,
                         int64_t block_bytes = nuvaro::kRowOrderBlockBytes) {
    // The plan is built for exactly this chunk; any other queries_per_chunk means the shape was
    // refused, which the check reports.
    const nuvaro::RowOrderPlan plan = nuvaro::row_order_plan_for_chunk(n_vectors, dim, width, chunk, block_bytes);
    CHECK_MSG(plan.queries_per_chunk == chunk, "no plan for chunk %lld width %lld", (long long)chunk, (long long)width);
    // threads times bytes_per_thread, 64-byte aligned; a zero size becomes 64 so the request is
    // never for zero bytes.
    const size_t bytes = size_t(threads) * size_t(plan.bytes_per_thread());
    std::unique_ptr<unsigned char, decltype(&std::free)> memory(
        static_cast<unsigned char*>(std::aligned_alloc(64, bytes == 0 ? 64 : bytes)), &std::free);
    const nuvaro::RowOrderScratch row_order{plan, memory.get()};
    std::vector<int32_t> sd(size_t(threads) * size_t(k)), si(size_t(threads) * size_t(k));
    TopKResult out{std::vector<int32_t>(size_t(n_queries * k), 777), std::vector<int32_t>(size_t(n_queries * k), 777)};
    // The nullptr stands where the stop check goes; the last argument hands over the plan and its
    // memory.
    nuvaro::l2_topk_over_candidates(vectors.data(), n_vectors, queries.data(), n_queries, dim, cand.data(), width, k,
                                    sel, threads, sd.data(), si.data(), out.ids.data(), out.dists.data(), fn, 0,
                                    nullptr, &row_order);
    return out;
}

TopKResult run_shards(const std::vector<uint8_t>& all_bytes, int64_t n_global, const std::vector<int64_t>& offsets,
                      const std::vector<uint8_t>& queries, int64_t n_queries, int64_t dim,
                      const std::vector<int32_t>& cand, int64_t cand_k, int vk, int threads, SquaredL2Fn fn = nullptr) {
    // vk slots for each shard and query.
    const size_t n = offsets.size() * size_t(n_queries) * size_t(vk);
    std::vector<int32_t> sd(size_t(threads) * size_t(vk)), si(size_t(threads) * size_t(vk));
    // Prefilled with fills because the sharded kernel writes only the slots it fills.
    TopKResult out{std::vector<int32_t>(n, kFillId), std::vector<int32_t>(n, kFillDistance)};
    nuvaro::l2_topk_shards(all_bytes.data(), n_global, offsets.data(), int64_t(offsets.size()), queries.data(),
                           n_queries, dim, cand.data(), cand_k, vk, threads, sd.data(), si.data(), out.ids.data(),
                           out.dists.data(), fn);
    return out;
}

// Comma-separated values for failure messages.
std::string join(const std::vector<int32_t>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}



// ---------------------------------------------------------------------------
// Plain kernels: the Part's worked examples.

// dim 1, query code 0: a row whose code is c lies at distance c^2.
void test_tie_example_k5() {
    // Row 7 lies at 9, rows 3 and 5 at 4; the other rows lie at 0 but are never candidates.
    std::vector<uint8_t> vectors(8, 0);
    vectors[7] = 3;  // 9
    vectors[3] = 2;  // 4
    vectors[5] = 2;  // 4
    std::vector<uint8_t> queries = {0};
    // Only three candidates, so two of the k = 5 slots stay fills.
    std::vector<int32_t> cand = {7, 3, 5};
    for (const Variant& v : runnable_variants()) {
        // One thread and four must give the same slots.
        for (int threads : {1, 4}) {
            auto heap = run_plain(vectors, 8, queries, 1, 1, cand, 3, 5, TopKSelection::MaxHeap, threads, v.fn);
            auto ins = run_plain(vectors, 8, queries, 1, 1, cand, 3, 5, TopKSelection::SortedInsertion, threads, v.fn);
            const std::vector<int32_t> dists = {4, 4, 9, kFillDistance, kFillDistance};
            // The heap puts 5 before 3 at distance 4, the insertion keeps list order 3, 5; the
            // distances agree.
            CHECK_MSG(heap.ids == (std::vector<int32_t>{5, 3, 7, -1, -1}), "heap ids %s", join(heap.ids).c_str());
            CHECK_MSG(ins.ids == (std::vector<int32_t>{3, 5, 7, -1, -1}), "insertion ids %s", join(ins.ids).c_str());
            CHECK_MSG(heap.dists == dists, "heap dists %s", join(heap.dists).c_str());
            CHECK_MSG(ins.dists == dists, "insertion dists %s", join(ins.dists).c_str());
        }
    }
}

// dim 2, query (0, 0): codes (1, 2) give 5 and (1, 0) gives 1.
void test_tie_example_boundary_k3() {
    std::vector<uint8_t> vectors(2 * 14, 0);
    // Rows 10, 11 and 12 are (1, 2), at distance 1 + 4 = 5; row 13 is (1, 0), at 1.
    for (int r : {10, 11, 12}) vectors[size_t(2 * r)] = 1, vectors[size_t(2 * r + 1)] = 2;
    vectors[2 * 13] = 1;
    std::vector<uint8_t> queries = {0, 0};
    std::vector<int32_t> cand = {10, 11, 12, 13};
    for (const Variant& v : runnable_variants()) {
        auto heap = run_plain(vectors, 14, queries, 1, 2, cand, 4, 3, TopKSelection::MaxHeap, 1, v.fn);
        auto ins = run_plain(vectors, 14, queries, 1, 2, cand, 4, 3, TopKSelection::SortedInsertion, 1, v.fn);
        // The three ties fill k = 3 and row 13 evicts row 12 in both selections: the heap's root
        // and the insertion's last slot. The heap then orders the survivors 11, 10, the insertion
        // 10, 11.
        CHECK_MSG(heap.ids == (std::vector<int32_t>{13, 11, 10}), "heap ids %s", join(heap.ids).c_str());
        CHECK_MSG(ins.ids == (std::vector<int32_t>{13, 10, 11}), "insertion ids %s", join(ins.ids).c_str());
        CHECK_MSG(heap.dists == (std::vector<int32_t>{1, 5, 5}), "heap dists %s", join(heap.dists).c_str());
        CHECK_MSG(ins.dists == (std::vector<int32_t>{1, 5, 5}), "insertion dists %s", join(ins.dists).c_str());
    }
}

// ---------------------------------------------------------------------------
// Plain kernels: edge cases.

void test_skipped_entries_and_repeats() {
    // dim 1, query 0, row r has code r: distance r^2.
    const int64_t n = 6;
    std::vector<uint8_t> vectors = {0, 1, 2, 3, 4, 5};
    std::vector<uint8_t> queries = {0};
    // -7 mid-row does not end the list; n, INT32_MAX and INT32_MIN are skipped;
    // 2 listed twice fills two slots.
    std::vector<int32_t> cand = {4, -1, -7, 2, 6, INT32_MAX, INT32_MIN, 2, 1};
    // Valid entries 4, 2, 2 and 1 score 16, 4, 4 and 1; sorted, with two fills for k = 6.
    for (TopKSelection sel : {TopKSelection::MaxHeap, TopKSelection::SortedInsertion}) {
        auto got = run_plain(vectors, n, queries, 1, 1, cand, int64_t(cand.size()), 6, sel, 1);
        CHECK_MSG(got.ids == (std::vector<int32_t>{1, 2, 2, 4, -1, -1}), "ids %s", join(got.ids).c_str());
        CHECK_MSG(got.dists == (std::vector<int32_t>{1, 4, 4, 16, kFillDistance, kFillDistance}), "dists %s",
                  join(got.dists).c_str());
    }
}

void test_rows_without_candidates_are_all_fill() {
    std::vector<uint8_t> vectors = {1, 2, 3};
    std::vector<uint8_t> queries = {0, 0, 0};
    // Row 0 only -1, row 1 only out-of-range values, row 2 one valid entry.
    std::vector<int32_t> cand = {-1, -1, 3, -5, -1, 2};
    for (TopKSelection sel : {TopKSelection::MaxHeap, TopKSelection::SortedInsertion}) {
        auto got = run_plain(vectors, 3, queries, 3, 1, cand, 2, 2, sel, 2);
        // Queries 0 and 1 keep both fills; query 2's only valid entry, row 2 with code 3, scores
        // 9.
        CHECK_MSG(got.ids == (std::vector<int32_t>{-1, -1, -1, -1, 2, -1}), "ids %s", join(got.ids).c_str());
        CHECK_MSG(got.dists == (std::vector<int32_t>{kFillDistance, kFillDistance, kFillDistance, kFillDistance, 9,
                                                     kFillDistance}),
                  "dists %s", join(got.dists).c_str());
    }
}

void test_width_zero_fills_every_slot() {
    std::vector<uint8_t> vectors = {1, 2, 3};
    std::vector<uint8_t> queries = {0, 0};
    std::vector<int32_t> cand;  // (2, 0)
    for (TopKSelection sel : {TopKSelection::MaxHeap, TopKSelection::SortedInsertion}) {
        for (int threads : {1, 4}) {
            // width 0 offers nothing, and every slot of both queries must still be written as a
            // fill, on any thread count.
            auto got = run_plain(vectors, 3, queries, 2, 1, cand, 0, 3, sel, threads);
            CHECK_MSG(got.ids == std::vector<int32_t>(6, kFillId), "ids %s", join(got.ids).c_str());
            CHECK_MSG(got.dists == std::vector<int32_t>(6, kFillDistance), "dists %s", join(got.dists).c_str());
        }
    }
}

void test_zero_queries_touch_nothing() {
    // 555 marks scratch and output; with zero queries and null matrices the kernel must write
    // neither.
    std::vector<int32_t> sd(4, 555), si(4, 555), ids(1, 555), dists(1, 555);
    for (TopKSelection sel : {TopKSelection::MaxHeap, TopKSelection::SortedInsertion}) {
        nuvaro::l2_topk_over_candidates(nullptr, 0, nullptr, 0, 0, nullptr, 0, 4, sel, 1, sd.data(), si.data(),
                                        ids.data(), dists.data());
    }
    CHECK_MSG(sd == std::vector<int32_t>(4, 555) && si == std::vector<int32_t>(4, 555), "scratch written");
    CHECK_MSG(ids[0] == 555 && dists[0] == 555, "output written");
}

void test_dim_zero_gives_distance_zero() {
    std::vector<uint8_t> none;  // (3, 0) and (2, 0) code matrices
    // Query 0 lists 2, 0, -1 and query 1 lists 1, 5, 1; -1 and 5 are skipped, leaving two entries
    // each at distance 0.
    std::vector<int32_t> cand = {2, 0, -1, 1, 5, 1};
    for (TopKSelection sel : {TopKSelection::MaxHeap, TopKSelection::SortedInsertion}) {
        auto got = run_plain(none, 3, none, 2, 0, cand, 3, 4, sel, 2);
        CHECK_MSG(got.dists == (std::vector<int32_t>{0, 0, kFillDistance, kFillDistance, 0, 0, kFillDistance,
                                                     kFillDistance}),
                  "dists %s", join(got.dists).c_str());
        // With every distance tied the ids come in each selection's tie order, so they are
        // compared with the matching reference.
        auto ref = sel == TopKSelection::MaxHeap ? reference_plain<ReferenceHeap>(none, 3, none, 2, 0, cand, 3, 4)
                                                 : reference_plain<ReferenceInsertion>(none, 3, none, 2, 0, cand, 3, 4);
        CHECK_MSG(got == ref, "ids %s", join(got.ids).c_str());
    }
}

void test_k_larger_than_n_vectors_and_k_one() {
    // Codes 5, 1, 3 lie at 25, 1, 9; row 1 listed twice fills two slots, so k = 7 keeps four real
    // slots and three fills.
    std::vector<uint8_t> vectors = {5, 1, 3};
    std::vector<uint8_t> queries = {0};
    std::vector<int32_t> cand = {0, 1, 2, 1};
    for (TopKSelection sel : {TopKSelection::MaxHeap, TopKSelection::SortedInsertion}) {
        auto got = run_plain(vectors, 3, queries, 1, 1, cand, 4, 7, sel, 1);
        CHECK_MSG(got.ids == (std::vector<int32_t>{1, 1, 2, 0, -1, -1, -1}), "ids %s", join(got.ids).c_str());
        CHECK_MSG(got.dists == (std::vector<int32_t>{1, 1, 9, 25, kFillDistance, kFillDistance, kFillDistance}),
                  "dists %s", join(got.dists).c_str());
        // k = 1 keeps row 1; its repeat is equal, not smaller, and is dropped.
        auto one = run_plain(vectors, 3, queries, 1, 1, cand, 4, 1, sel, 1);
        CHECK_MSG(one.ids == std::vector<int32_t>{1} && one.dists == std::vector<int32_t>{1}, "k=1 %s",
                  join(one.ids).c_str());
    }
}

// Random cases with many ties, every runnable variant, both selections,
// several thread counts: equal to the literal reference, and the invariants
// that hold whatever the tie order.
void test_plain_matches_reference_randomised() {
    std::mt19937_64 rng(3);
    int cases = 0;
    for (int64_t dim : kDims) {
        for (int alphabet : {2, 3, 256}) {
            // At least one row, so the modulo below has a nonzero divisor; zero queries and zero
            // width can be drawn.
            const int64_t n_vectors = 1 + int64_t(rng() % 60);
            const int64_t n_queries = int64_t(rng() % 14);
            const int64_t width = int64_t(rng() % 50);
            auto vectors = random_codes(rng, size_t(n_vectors * dim), alphabet);
            auto queries = random_codes(rng, size_t(n_queries * dim), alphabet);
            // Repeat some rows verbatim so that whole candidates tie.
            for (int64_t r = 1; r < n_vectors && dim > 0; r += 3)
                std::copy_n(&vectors[size_t((r - 1) * dim)], dim, vectors.data() + r * dim);
            std::vector<int32_t> cand(size_t(n_queries * width));
            // Entries the plain kernel skips: negatives of several sizes and ids at or past
            // n_vectors.
            const int32_t odd[] = {-1, -7, INT32_MIN, int32_t(n_vectors), int32_t(n_vectors + 3), INT32_MAX};
            // About one entry in four is drawn from these.
            for (auto& c : cand) c = rng() % 4 == 0 ? odd[rng() % 6] : int32_t(rng() % uint64_t(n_vectors));
            // k runs up to 100, past many widths and row counts, so many rows end in fills.
            for (int k : {1, 2, 3, 5, 8, 16, 17, 33, 100}) {
                const auto ref_heap = reference_plain<ReferenceHeap>(vectors, n_vectors, queries, n_queries, dim,
                                                                     cand, width, k);
                const auto ref_ins = reference_plain<ReferenceInsertion>(vectors, n_vectors, queries, n_queries, dim,
                                                                         cand, width, k);
                // The selections may order tied ids differently but must agree on the distances
                // slot by slot.
                CHECK_MSG(ref_heap.dists == ref_ins.dists, "reference selections disagree on distances");
                for (const Variant& v : runnable_variants()) {
                    // 16 threads can exceed the number of queries, leaving some threads without
                    // rows.
                    for (int threads : {1, 3, 4, 16}) {
                        ++cases;
                        auto heap = run_plain(vectors, n_vectors, queries, n_queries, dim, cand, width, k,
                                              TopKSelection::MaxHeap, threads, v.fn);
                        auto ins = run_plain(vectors, n_vectors, queries, n_queries, dim, cand, width, k,
                                             TopKSelection::SortedInsertion, threads, v.fn);
                        CHECK_MSG(heap == ref_heap, "heap %s dim=%lld k=%d T=%d", v.name, (long long)dim, k, threads);
                        CHECK_MSG(ins == ref_ins, "insertion %s dim=%lld k=%d T=%d", v.name, (long long)dim, k,
                                  threads);
                    }
                }
                // Invariants of every result row: ascending, as many filled
                // slots as min(k, valid entries), fills last.
                for (int64_t q = 0; q < n_queries; ++q) {
                    // Repeats count, since each repeat fills its own slot.
                    int64_t valid = 0;
                    for (int64_t c = 0; c < width; ++c) {
                        int32_t r = cand[size_t(q * width + c)];
                        valid += r >= 0 && r < n_vectors;
                    }
                    const int32_t* d = &ref_heap.dists[size_t(q * k)];
                    const int32_t* id = &ref_heap.ids[size_t(q * k)];
                    CHECK_MSG(std::is_sorted(d, d + k), "not ascending");
                    int64_t filled = std::count_if(id, id + k, [](int32_t x) { return x != kFillId; });
                    CHECK_MSG(filled == std::min<int64_t>(k, valid), "filled %lld valid %lld", (long long)filled,
                              (long long)valid);
                    // Every slot before the filled count holds a real id, so fills only come after
                    // them.
                    CHECK_MSG(std::all_of(id, id + filled, [](int32_t x) { return x != kFillId; }), "fill before real");
                }
            }
        }
    }
    std::printf("plain randomised: %d kernel runs per selection\n", cases);
}

// Candidate rows differ in length of valid prefix and scatter over a larger
// matrix: results with 1 and 4 threads (and the default variant) agree.
void test_thread_count_does_not_change_results() {
    std::mt19937_64 rng(4);
    const int64_t n_vectors = 5000, dim = 96, n_queries = 203, width = 300;
    auto vectors = random_codes(rng, size_t(n_vectors * dim), 3);
    auto queries = random_codes(rng, size_t(n_queries * dim), 3);
    std::vector<int32_t> cand(size_t(n_queries * width));
    // Values from -50 to n_vectors + 49 put skipped entries anywhere, so each list has its own
    // valid count.
    for (auto& c : cand) c = int32_t(rng() % (n_vectors + 100)) - 50;
    for (TopKSelection sel : {TopKSelection::MaxHeap, TopKSelection::SortedInsertion}) {
        // k = 500 is above width 300, so every row ends in fills.
        for (int k : {1, 10, 64, 500}) {
            auto one = run_plain(vectors, n_vectors, queries, n_queries, dim, cand, width, k, sel, 1);
            auto four = run_plain(vectors, n_vectors, queries, n_queries, dim, cand, width, k, sel, 4);
            CHECK_MSG(one == four, "k=%d", k);
            auto ref = sel == TopKSelection::MaxHeap
                           ? reference_plain<ReferenceHeap>(vectors, n_vectors, queries, n_queries, dim, cand, width, k)
                           : reference_plain<ReferenceInsertion>(vectors, n_vectors, queries, n_queries, dim, cand,
                                                                 width, k);
            CHECK_MSG(one == ref, "k=%d vs reference", k);
        }
    }
}

void test_static_row_blocks() {
    using nuvaro::detail::static_row_block;
    // 10 rows over 4 threads: 10 = 4 * 2 + 2, so the first two blocks take 3 rows and the last two
    // take 2.
    const int64_t want[4][2] = {{0, 3}, {3, 6}, {6, 8}, {8, 10}};
    for (int t = 0; t < 4; ++t) {
        auto b = static_row_block(10, 4, t);
        CHECK_MSG(b.begin == want[t][0] && b.end == want[t][1], "t=%d [%lld,%lld)", t, (long long)b.begin,
                  (long long)b.end);
    }
    // 2 rows over 4 threads leave thread 3 an empty block.
    auto empty = static_row_block(2, 4, 3);
    CHECK_MSG(empty.begin == empty.end, "more threads than rows");
}

#ifdef _OPENMP
// Which thread scored each query, read off the query pointer that the kernel
// hands to the distance function.
const uint8_t* g_query_base = nullptr;
// Set by the test before each run: the callback divides a query pointer's offset from g_query_base
// by this dim to get the query index.
int64_t g_query_dim = 1;
// Thread of each query, -1 until scored; 64 entries cover the 10 queries used.
int g_owner[64];

// Records the calling thread, then returns the scalar distance so results are unchanged.
int32_t recording_distance(const uint8_t* query, const uint8_t* row, size_t dim) {
    g_owner[(query - g_query_base) / g_query_dim] = omp_get_thread_num();
    return nuvaro::squared_l2_u8_scalar(query, row, dim);
}

void test_query_rows_follow_static_split() {
    const int64_t n_queries = 10, dim = 4;
    std::vector<uint8_t> vectors(8, 1), queries(size_t(n_queries * dim), 0);
    std::vector<int32_t> cand(size_t(n_queries), 0);
    g_query_base = queries.data();
    g_query_dim = dim;
    // The runtime may start fewer than 4 threads, so the expected split uses the team size
    // actually started.
    int started = 0;
#pragma omp parallel num_threads(4)
    {
#pragma omp single
        started = omp_get_num_threads();
    }
    std::fill(std::begin(g_owner), std::end(g_owner), -1);
    // One candidate per query, row 0, so the callback runs once per query.
    run_plain(vectors, 2, queries, n_queries, dim, cand, 1, 1, TopKSelection::MaxHeap, 4, &recording_distance);
    for (int64_t q = 0; q < n_queries; ++q) {
        int64_t expected = -1;
        for (int t = 0; t < started; ++t) {
            auto b = nuvaro::detail::static_row_block(n_queries, started, t);
            if (q >= b.begin && q < b.end) expected = t;
        }
        CHECK_MSG(g_owner[q] == expected, "query %lld ran on thread %d, expected %lld", (long long)q, g_owner[q],
                  (long long)expected);
    }
    // Sharded: the same split, every shard of a query on its owner.
    std::vector<int64_t> offsets = {0, 1};
    std::vector<int32_t> cand3(size_t(2 * n_queries), 0);
    std::fill(std::begin(g_owner), std::end(g_owner), -1);
    run_shards(vectors, 2, offsets, queries, n_queries, dim, cand3, 1, 1, 4, &recording_distance);
    for (int64_t q = 0; q < n_queries; ++q) {
        // g_owner holds the thread that scored the query's last shard; that thread's static block
        // must contain the query.
        auto b = nuvaro::detail::static_row_block(n_queries, started, g_owner[q] < 0 ? 0 : g_owner[q]);
        CHECK_MSG(g_owner[q] >= 0 && q >= b.begin && q < b.end, "sharded query %lld on thread %d", (long long)q,
                  g_owner[q]);
    }
}
#endif

// ---------------------------------------------------------------------------
// The storage-order path: the same ids, distances and tie order as the
// per-query path on every variant.

// A pair kernel of no variant: the storage-order path then calls it pair by pair.
int32_t plain_distance(const uint8_t* query, const uint8_t* row, size_t dim) {
    return nuvaro::squared_l2_u8_scalar(query, row, dim);
}

void test_row_order_matches_reference() {
    struct Shape {
        // block_rows 0 means kRowOrderBlockBytes; otherwise blocks hold exactly that many rows.
        int64_t dim, n_vectors, n_queries, width, block_rows;
        int alphabet;
    };
    // Blocks of a few rows up to the default size (the last block short), one
    // slot up to hundreds, a small alphabet for many ties.
    const Shape shapes[] = {
        {1, 9000, 23, 40, 8, 2},      {7, 5000, 17, 300, 64, 3},  {33, 2100, 12, 64, 3, 3},
        {96, 1500, 9, 257, 128, 256}, {384, 700, 10, 128, 0, 3},  {384, 1200, 5, 1, 16, 256},
        // Dims beside the vector widths, so every rows kernel takes its tails.
        {63, 3001, 11, 200, 32, 256}, {65, 2500, 13, 130, 16, 2}, {129, 1100, 7, 96, 0, 3},
    };
    std::mt19937_64 rng(11);
    int cases = 0;
    for (const Shape& shape : shapes) {
        const int64_t n = shape.n_vectors, dim = shape.dim, nq = shape.n_queries, width = shape.width;
        auto vectors = random_codes(rng, size_t(n * dim), shape.alphabet);
        auto queries = random_codes(rng, size_t(nq * dim), shape.alphabet);
        std::vector<int32_t> cand(size_t(nq * width));
        // Repeats, -1, other negatives and rows past the end among the valid rows.
        for (auto& c : cand) {
            // One entry in 20 each is -1, a value just above INT32_MIN, a row 0 to 2 past the end,
            // or INT32_MAX; the other 16 in 20 are valid rows.
            const uint64_t pick = rng() % 20;
            c = pick == 0 ? -1 : pick == 1 ? INT32_MIN + int32_t(rng() % 5) : pick == 2 ? int32_t(n + rng() % 3)
                : pick == 3 ? INT32_MAX : int32_t(rng() % uint64_t(n));
        }
        for (int k : {1, 5, 64}) {
            for (TopKSelection sel : {TopKSelection::MaxHeap, TopKSelection::SortedInsertion}) {
                // The reference is the per-query rule, so storage order must reproduce its tie
                // order exactly.
                const auto ref =
                    sel == TopKSelection::MaxHeap
                        ? reference_plain<ReferenceHeap>(vectors, n, queries, nq, dim, cand, width, k)
                        : reference_plain<ReferenceInsertion>(vectors, n, queries, nq, dim, cand, width, k);
                // plain_distance matches no variant and goes pair by pair; the variants use their
                // rows kernels.
                std::vector<SquaredL2Fn> fns = {&plain_distance};
                for (const Variant& v : runnable_variants()) fns.push_back(v.fn);
                for (SquaredL2Fn fn : fns) {
                    // Chunks of one query, of a few (the last one short), and of the whole batch.
                    for (int64_t chunk : {int64_t(1), int64_t(4), nq}) {
                        for (int threads : {1, 3}) {
                            ++cases;
                            // block_rows * dim bytes give blocks of exactly block_rows rows.
                            const int64_t block_bytes =
                                shape.block_rows > 0 ? shape.block_rows * dim : nuvaro::kRowOrderBlockBytes;
                            const auto got = run_row_order(vectors, n, queries, nq, dim, cand, width, k, sel,
                                                           threads, fn, chunk, block_bytes);
                            CHECK_MSG(got == ref, "dim=%lld width=%lld k=%d sel=%d chunk=%lld threads=%d",
                                      (long long)dim, (long long)width, k, int(sel), (long long)chunk, threads);
                        }
                    }
                }
            }
        }
    }
    std::printf("storage order vs reference: %d kernel runs\n", cases);
}

// The worked tie examples in storage order, the tied rows in different blocks
// and in another order than their slots.
void test_row_order_ties_follow_selection() {
    // Blocks of 1024 rows at dim 2; 24576 rows make 24 blocks. Every other row is (9, 9), at
    // distance 162.
    const int64_t dim = 2, n = 3 * 8192, block_bytes = 1024 * dim;
    std::vector<uint8_t> vectors(size_t(n * dim), 9);
    auto set = [&](int64_t row, uint8_t x, uint8_t y) {
        vectors[size_t(dim * row)] = x;
        vectors[size_t(dim * row + 1)] = y;
    };
    // Rows 7, 3, 5 at distances 9, 4, 4; rows 10, 11, 12, 13 at 5, 5, 5, 1:
    // spread over blocks so that storage order differs from slot order.
    const int32_t r7 = 20000, r3 = 9000, r5 = 100, r10 = 16500, r11 = 8300, r12 = 24000, r13 = 5;
    set(r7, 3, 0), set(r3, 2, 0), set(r5, 2, 0);
    // r5, r3, r7 sit in blocks 0, 8 and 19, against list order 7, 3, 5; r13, r11, r10 and r12 sit
    // in blocks 0, 8, 16 and 23.
    for (int32_t r : {r10, r11, r12}) set(r, 1, 2);
    set(r13, 1, 0);
    std::vector<uint8_t> queries(4, 0);
    // The first query's list ends in a skipped -1, so k = 5 leaves two fills.
    std::vector<int32_t> cand = {r7, r3, r5, -1, r10, r11, r12, r13};  // (2, 4)
    for (const Variant& v : runnable_variants()) {
        // chunk 2 puts both queries in one chunk.
        const auto heap5 = run_row_order(vectors, n, queries, 2, dim, cand, 4, 5, TopKSelection::MaxHeap, 1, v.fn, 2, block_bytes);
        const auto ins5 =
            run_row_order(vectors, n, queries, 2, dim, cand, 4, 5, TopKSelection::SortedInsertion, 1, v.fn, 2, block_bytes);
        // Expected: the per-query orders 5, 3, 7 for the heap and 3, 5, 7 for the insertion, not
        // the storage order.
        CHECK_MSG(std::vector<int32_t>(heap5.ids.begin(), heap5.ids.begin() + 5) ==
                      (std::vector<int32_t>{r5, r3, r7, -1, -1}),
                  "%s heap k=5 %s", v.name, join(heap5.ids).c_str());
        CHECK_MSG(std::vector<int32_t>(ins5.ids.begin(), ins5.ids.begin() + 5) ==
                      (std::vector<int32_t>{r3, r5, r7, -1, -1}),
                  "%s insertion k=5 %s", v.name, join(ins5.ids).c_str());
        const auto heap3 = run_row_order(vectors, n, queries, 2, dim, cand, 4, 3, TopKSelection::MaxHeap, 1, v.fn, 2, block_bytes);
        const auto ins3 =
            run_row_order(vectors, n, queries, 2, dim, cand, 4, 3, TopKSelection::SortedInsertion, 1, v.fn, 2, block_bytes);
        // The second query's slots start at index 3.
        CHECK_MSG(std::vector<int32_t>(heap3.ids.begin() + 3, heap3.ids.end()) == (std::vector<int32_t>{r13, r11, r10}),
                  "%s heap k=3 %s", v.name, join(heap3.ids).c_str());
        CHECK_MSG(std::vector<int32_t>(ins3.ids.begin() + 3, ins3.ids.end()) == (std::vector<int32_t>{r13, r10, r11}),
                  "%s insertion k=3 %s", v.name, join(ins3.ids).c_str());
        CHECK_MSG(std::vector<int32_t>(heap3.dists.begin() + 3, heap3.dists.end()) == (std::vector<int32_t>{1, 5, 5}),
                  "%s dists %s", v.name, join(heap3.dists).c_str());
    }
}

// When storage order is chosen: a large batch over a matrix larger than the
// cache; not a lone query, a few pairs per row, or a matrix the cache holds.
void test_row_order_plan_choice() {
    // A 32 MiB cache and a 116000 x 384 matrix of 44544000 bytes, which that cache cannot hold.
    const int64_t cache = int64_t(32) << 20, n = 116000, dim = 384;
    // 1000 queries of 4096 candidates make about 35 pairs a row.
    const auto batch = nuvaro::plan_row_order(n, 1000, dim, 4096, 1, cache);
    CHECK_MSG(batch.queries_per_chunk >= 64 && batch.queries_per_chunk * 4096 <= nuvaro::kRowOrderPairsPerChunk,
              "batch chunk %lld", (long long)batch.queries_per_chunk);
    // With 8 threads a chunk is still planned, and eight threads' scratch fits
    // kRowOrderScratchBytes.
    const auto team = nuvaro::plan_row_order(n, 1000, dim, 4096, 8, cache);
    CHECK_MSG(team.queries_per_chunk > 0 && team.bytes_per_thread() * 8 <= nuvaro::kRowOrderScratchBytes,
              "team chunk %lld, %lld bytes a thread", (long long)team.queries_per_chunk,
              (long long)team.bytes_per_thread());
    // 64 x 4096 / 116000 = 2.3 pairs a row are accepted; 32 queries give 1.1 and 1000 x 1024 over
    // 10^6 rows about 1, both refused.
    CHECK_MSG(nuvaro::plan_row_order(n, 64, dim, 4096, 1, cache).queries_per_chunk > 0, "2.3 pairs a row");
    CHECK_MSG(nuvaro::plan_row_order(n, 1, dim, 4096, 1, cache).queries_per_chunk == 0, "lone query");
    CHECK_MSG(nuvaro::plan_row_order(n, 32, dim, 4096, 1, cache).queries_per_chunk == 0, "1.1 pairs a row");
    CHECK_MSG(nuvaro::plan_row_order(n, 1000, dim, 64, 1, cache).queries_per_chunk == 0, "short runs");
    CHECK_MSG(nuvaro::plan_row_order(1000000, 1000, dim, 1024, 1, cache).queries_per_chunk == 0, "1 pair a row");
    // A 64 MiB cache holds the whole 44544000-byte matrix, so storage order is refused.
    CHECK_MSG(nuvaro::plan_row_order(n, 1000, dim, 4096, 1, int64_t(64) << 20).queries_per_chunk == 0,
              "matrix in cache");
    CHECK_MSG(nuvaro::plan_row_order(n, 100000, dim, 65537, 1, cache).queries_per_chunk == 0, "width past 2^16");

    // Both sides of the crossover through the plan (a small cache stands for a
    // large matrix): the results are the reference's either way.
    std::mt19937_64 rng(14);
    // 3000 rows of dim 64 are 192000 bytes, past the 64 KiB cache given below.
    const int64_t rows = 3000, width = 300, small_dim = 64;
    auto vectors = random_codes(rng, size_t(rows * small_dim), 3);
    // 5 x 300 / 3000 = 0.5 pairs a row, refused; 80 x 300 / 3000 = 8, accepted.
    for (int64_t nq : {5, 80}) {
        auto queries = random_codes(rng, size_t(nq * small_dim), 3);
        std::vector<int32_t> cand(size_t(nq * width));
        for (auto& c : cand) c = int32_t(rng() % uint64_t(rows + 10)) - 5;
        for (int threads : {1, 2}) {
            const auto plan = nuvaro::plan_row_order(rows, nq, small_dim, width, threads, 64 << 10);
            CHECK_MSG((plan.queries_per_chunk > 0) == (nq == 80), "nq=%lld threads=%d chunk %lld", (long long)nq,
                      threads, (long long)plan.queries_per_chunk);
            const size_t bytes = size_t(threads) * size_t(plan.bytes_per_thread());
            // bytes is zero for a refused plan, and the scratch pointer passed is then null, so
            // the call runs per query.
            std::vector<unsigned char> memory(bytes);
            const nuvaro::RowOrderScratch scratch{plan, memory.data()};
            for (TopKSelection sel : {TopKSelection::MaxHeap, TopKSelection::SortedInsertion}) {
                // k = 7 throughout: scratch of threads x 7, output of nq x 7.
                std::vector<int32_t> sd(size_t(threads) * 7), si(size_t(threads) * 7), ids(size_t(nq * 7)),
                    dists(size_t(nq * 7));
                nuvaro::l2_topk_over_candidates(vectors.data(), rows, queries.data(), nq, small_dim, cand.data(),
                                                width, 7, sel, threads, sd.data(), si.data(), ids.data(), dists.data(),
                                                nullptr, 0, nullptr, bytes > 0 ? &scratch : nullptr);
                const auto ref = sel == TopKSelection::MaxHeap
                                     ? reference_plain<ReferenceHeap>(vectors, rows, queries, nq, small_dim, cand,
                                                                      width, 7)
                                     : reference_plain<ReferenceInsertion>(vectors, rows, queries, nq, small_dim,
                                                                           cand, width, 7);
                CHECK_MSG(ids == ref.ids && dists == ref.dists, "nq=%lld threads=%d sel=%d", (long long)nq, threads,
                          int(sel));
            }
        }
    }
}

// Shapes the storage order cannot hold go the per-query way, with the same results.
void test_row_order_plan_limits() {
    // Width past 2^16, width 0 and zero rows each give no plan.
    CHECK_MSG(nuvaro::row_order_plan_for_chunk(100, 8, 65537, 4).queries_per_chunk == 0, "width past 2^16");
    CHECK_MSG(nuvaro::row_order_plan_for_chunk(100, 8, 0, 4).queries_per_chunk == 0, "width 0");
    CHECK_MSG(nuvaro::row_order_plan_for_chunk(0, 8, 10, 4).queries_per_chunk == 0, "no rows");
    const auto plan = nuvaro::row_order_plan_for_chunk(100000, 384, 64, 8);
    // Blocks stay within kRowOrderBlockBytes and together cover all 100000 rows.
    CHECK_MSG(plan.rows_per_block * 384 <= nuvaro::kRowOrderBlockBytes && plan.n_blocks * plan.rows_per_block >= 100000,
              "blocks of %lld rows", (long long)plan.rows_per_block);
    // A plan made for another width is not used: the call runs per query.
    std::mt19937_64 rng(12);
    const int64_t n = 500, dim = 16, nq = 6, width = 20;
    auto vectors = random_codes(rng, size_t(n * dim), 3);
    auto queries = random_codes(rng, size_t(nq * dim), 3);
    std::vector<int32_t> cand(size_t(nq * width));
    for (auto& c : cand) c = int32_t(rng() % uint64_t(n));
    // A plan for width 21 is handed to a call of width 20; the call must still match the per-query
    // reference.
    const nuvaro::RowOrderPlan other = nuvaro::row_order_plan_for_chunk(n, dim, width + 1, 2);
    std::vector<unsigned char> memory(size_t(other.bytes_per_thread()));
    const nuvaro::RowOrderScratch scratch{other, memory.data()};
    std::vector<int32_t> sd(5), si(5), ids(size_t(nq * 5)), dists(size_t(nq * 5));
    nuvaro::l2_topk_over_candidates(vectors.data(), n, queries.data(), nq, dim, cand.data(), width, 5,
                                    TopKSelection::MaxHeap, 1, sd.data(), si.data(), ids.data(), dists.data(), nullptr,
                                    0, nullptr, &scratch);
    const auto ref = reference_plain<ReferenceHeap>(vectors, n, queries, nq, dim, cand, width, 5);
    CHECK_MSG(ids == ref.ids && dists == ref.dists, "mismatched plan");
}

// A stop asked for before the first chunk: no chunk runs, nothing is written.
void test_row_order_stops_between_chunks() {
    std::mt19937_64 rng(13);
    const int64_t n = 300, dim = 8, nq = 10, width = 16, k = 3;
    auto vectors = random_codes(rng, size_t(n * dim), 256);
    auto queries = random_codes(rng, size_t(nq * dim), 256);
    std::vector<int32_t> cand(size_t(nq * width));
    for (auto& c : cand) c = int32_t(rng() % uint64_t(n));
    const auto plan = nuvaro::row_order_plan_for_chunk(n, dim, width, 2);
    std::vector<unsigned char> memory(size_t(plan.bytes_per_thread()));
    const nuvaro::RowOrderScratch scratch{plan, memory.data()};
    // The callback asks to stop on every call, with a zero duration; stopped() then confirms the
    // stop was seen.
    nuvaro::StopCheck stop([](void*) { return true; }, nullptr, nuvaro::StopCheck::Clock::duration::zero());
    // 777 in every output slot shows that no chunk wrote a result.
    std::vector<int32_t> sd(k), si(k), ids(size_t(nq * k), 777), dists(size_t(nq * k), 777);
    nuvaro::l2_topk_over_candidates(vectors.data(), n, queries.data(), nq, dim, cand.data(), width, k,
                                    TopKSelection::MaxHeap, 1, sd.data(), si.data(), ids.data(), dists.data(), nullptr,
                                    0, &stop, &scratch);
    CHECK_MSG(stop.stopped(), "stop not seen");
    CHECK_MSG(std::all_of(ids.begin(), ids.end(), [](int32_t x) { return x == 777; }), "a chunk ran after the stop");
}

// ---------------------------------------------------------------------------
// Sharded kernel.

void test_shards_local_ids_and_offsets() {
    // dim 1; rows 3 and 103 of all_bytes have codes 2 and 3; query code 0.
    std::vector<uint8_t> all_bytes(200, 50);
    // Row 3 has code 2 and row 103 code 3; all others are 50.
    all_bytes[3] = 2;
    all_bytes[103] = 3;
    std::vector<int64_t> offsets = {0, 100};
    std::vector<uint8_t> queries = {0};
    // Shard 0 reads row 0 + 3, shard 1 row 100 + 3; both report local id 3, at 4 and 9, shard 0's
    // two slots first.
    std::vector<int32_t> cand = {3, 3};  // (2, 1, 1)
    auto got = run_shards(all_bytes, 200, offsets, queries, 1, 1, cand, 1, 2, 1);
    CHECK_MSG(got.ids == (std::vector<int32_t>{3, -1, 3, -1}), "ids %s", join(got.ids).c_str());
    CHECK_MSG(got.dists == (std::vector<int32_t>{4, kFillDistance, 9, kFillDistance}), "dists %s",
              join(got.dists).c_str());
}

void test_shards_negative_entry_ends_list() {
    std::vector<uint8_t> all_bytes = {9, 9, 1, 9, 2};
    std::vector<int64_t> offsets = {0};
    std::vector<uint8_t> queries = {0};
    // 4 scores 2^2 = 4, then -1 ends the list, so row 2, at distance 1, is never offered.
    std::vector<int32_t> cand = {4, -1, 2};  // 2 is nearer but never read
    auto got = run_shards(all_bytes, 5, offsets, queries, 1, 1, cand, 3, 3, 1);
    CHECK_MSG(got.ids == (std::vector<int32_t>{4, -1, -1}), "ids %s", join(got.ids).c_str());
    CHECK_MSG(got.dists == (std::vector<int32_t>{4, kFillDistance, kFillDistance}), "dists %s",
              join(got.dists).c_str());
    // A negative first entry ends the list at once, leaving only fills.
    std::vector<int32_t> starts_negative = {-3, 2, 4};
    auto none = run_shards(all_bytes, 5, offsets, queries, 1, 1, starts_negative, 3, 3, 1);
    CHECK_MSG(none.ids == std::vector<int32_t>(3, kFillId), "ids %s", join(none.ids).c_str());
}

// Entries after the ending negative lie on an inaccessible page: neither the
// scan nor the prefetch lookahead may read them.
void test_shards_read_nothing_after_list_end() {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK_MSG(mem != MAP_FAILED, "mmap");
    if (mem == MAP_FAILED) return;
    uint8_t* base = static_cast<uint8_t*>(mem);
    CHECK_MSG(mprotect(base + page, page, PROT_NONE) == 0, "mprotect");
    const int64_t cand_k = 40;  // lists of 40, the -1 at entry 30 of the last list
    // cand holds 71 int32 ending on the page's last byte: list 0 is entries 0 to 39, list 1 starts
    // at 40, and its -1 at entry 70 is the last readable value.
    int32_t* cand = reinterpret_cast<int32_t*>(base + page) - (cand_k + 30 + 1);
    // Local ids cycle 0 to 4; id 4 has code 0 and distance 0 and recurs in both lists, so all six
    // slots get id 4.
    for (int64_t j = 0; j < cand_k + 30; ++j) cand[j] = int32_t(j % 5);
    cand[cand_k + 30] = -1;
    std::vector<uint8_t> all_bytes = {4, 3, 2, 1, 0};
    // Both shards start at row 0, so only their lists differ.
    std::vector<int64_t> offsets = {0, 0};  // two shards, one query
    std::vector<uint8_t> queries = {0};
    std::vector<int32_t> sd(3), si(3), ids(2 * 3, kFillId), dists(2 * 3, kFillDistance);
    nuvaro::l2_topk_shards(all_bytes.data(), 5, offsets.data(), 2, queries.data(), 1, 1, cand, cand_k, 3, 1,
                           sd.data(), si.data(), ids.data(), dists.data());
    CHECK_MSG(dists == (std::vector<int32_t>{0, 0, 0, 0, 0, 0}), "dists %s", join(dists).c_str());
    CHECK_MSG(ids == (std::vector<int32_t>{4, 4, 4, 4, 4, 4}), "ids %s", join(ids).c_str());
    munmap(mem, 2 * page);
}

void test_shards_out_of_matrix_rows_are_skipped() {
    std::vector<uint8_t> all_bytes = {1, 2, 3, 4};
    // Shard 1 starts past the matrix, shard 2 below it, shards 3 and 4 at the
    // ends of int64 (the sum must neither wrap into range nor be UB).
    std::vector<int64_t> offsets = {2, 3, -2, INT64_MAX - 1, INT64_MIN};
    std::vector<uint8_t> queries = {0};
    std::vector<int32_t> cand = {
        5, 1, 0, 3,          // shard 0: global 7 skipped, then 3 and 2 scored, 5 skipped
        0, 1, 2, 1,          // shard 1: global 3 scored, 4 and 5 skipped, 4 skipped
        0, 1, 2, 5,          // shard 2: global -2, -1 skipped, 0 scored, 3 scored
        1, 2, 0, 3,          // shard 3: all past INT64_MAX or >= 4
        INT32_MAX, 1, 2, 3,  // shard 4: all hugely negative
    };
    // Ids are local: shard 0 reports 0 and 1 for global rows 2 and 3, shard 2 reports 2 and 5 for
    // rows 0 and 3.
    auto got = run_shards(all_bytes, 4, offsets, queries, 1, 1, cand, 4, 4, 1);
    CHECK_MSG(got.ids == (std::vector<int32_t>{0, 1, -1, -1, 0, -1, -1, -1, 2, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}),
              "ids %s", join(got.ids).c_str());
    CHECK_MSG(got.dists[0] == 9 && got.dists[1] == 16 && got.dists[4] == 16 && got.dists[8] == 1 && got.dists[9] == 16,
              "dists %s", join(got.dists).c_str());
    CHECK_MSG(got == reference_shards(all_bytes, 4, offsets, queries, 1, 1, cand, 4, 4), "vs reference");
}

void test_shards_copy_only_filled_slots() {
    std::vector<uint8_t> all_bytes = {1, 2};
    std::vector<int64_t> offsets = {0};
    std::vector<uint8_t> queries = {0};
    std::vector<int32_t> cand = {1, 1, -1, 0};  // local 1 twice fills two slots
    // 12345 marks the output; the two slots left unfilled must keep it.
    std::vector<int32_t> sd(4), si(4), ids(4, 12345), dists(4, 12345);
    nuvaro::l2_topk_shards(all_bytes.data(), 2, offsets.data(), 1, queries.data(), 1, 1, cand.data(), 4, 4, 1,
                           sd.data(), si.data(), ids.data(), dists.data());
    CHECK_MSG(ids == (std::vector<int32_t>{1, 1, 12345, 12345}), "ids %s", join(ids).c_str());
    CHECK_MSG(dists == (std::vector<int32_t>{4, 4, 12345, 12345}), "dists %s", join(dists).c_str());
}

void test_shards_empty_shapes_touch_nothing() {
    std::vector<int32_t> sd(2, 555), si(2, 555), ids(1, 555), dists(1, 555);
    std::vector<int64_t> offsets = {0, 0};
    std::vector<uint8_t> all_bytes = {1};
    std::vector<uint8_t> queries = {0};
    // n_queries = 0
    nuvaro::l2_topk_shards(all_bytes.data(), 1, offsets.data(), 2, nullptr, 0, 1, nullptr, 3, 2, 1, sd.data(),
                           si.data(), ids.data(), dists.data());
    // n_shards = 0
    nuvaro::l2_topk_shards(all_bytes.data(), 1, nullptr, 0, queries.data(), 1, 1, nullptr, 3, 2, 1, sd.data(),
                           si.data(), ids.data(), dists.data());
    // With zero queries or zero shards the null pointers go unused and no output is written.
    CHECK_MSG(ids[0] == 555 && dists[0] == 555, "output written");
    // cand_k = 0: the row keeps its fill values.
    std::vector<int32_t> none;
    // cand_k 0 gives empty lists, so the fills run_shards writes first must remain.
    auto got = run_shards(all_bytes, 1, offsets, queries, 1, 1, none, 0, 2, 1);
    CHECK_MSG(got.ids == std::vector<int32_t>(4, kFillId) && got.dists == std::vector<int32_t>(4, kFillDistance),
              "cand_k 0: %s", join(got.ids).c_str());
}

void test_shards_ties_follow_heap_order() {
    // The tie examples through the sharded path, one shard each,
    // with a nonzero offset.
    std::vector<uint8_t> all_bytes(2 * 30, 0);
    auto set = [&](int64_t row, uint8_t x, uint8_t y) {
        all_bytes[size_t(2 * row)] = x;
        all_bytes[size_t(2 * row + 1)] = y;
    };
    set(20 + 7, 3, 0), set(20 + 3, 2, 0), set(20 + 5, 2, 0);
    for (int r : {10, 11, 12}) set(r, 1, 2);
    set(13, 1, 0);
    // Shard 0 starts at row 20, so its local ids 7, 3, 5 read rows 27, 23, 25; shard 1 starts at
    // 0.
    std::vector<int64_t> offsets = {20, 0};
    std::vector<uint8_t> queries = {0, 0};
    std::vector<int32_t> cand = {7, 3, 5, -1, 10, 11, 12, 13};
    // One query; vk = 5 leaves two fills after shard 0's three real slots.
    auto k5 = run_shards(all_bytes, 30, offsets, queries, 1, 2, cand, 4, 5, 1);
    CHECK_MSG(std::vector<int32_t>(k5.ids.begin(), k5.ids.begin() + 5) == (std::vector<int32_t>{5, 3, 7, -1, -1}),
              "k=5 ids %s", join(k5.ids).c_str());
    auto k3 = run_shards(all_bytes, 30, offsets, queries, 1, 2, cand, 4, 3, 1);
    // The sharded kernel follows the heap's tie order: 13, 11, 10 for shard 1.
    CHECK_MSG(std::vector<int32_t>(k3.ids.begin() + 3, k3.ids.end()) == (std::vector<int32_t>{13, 11, 10}),
              "k=3 ids %s", join(k3.ids).c_str());
    CHECK_MSG(std::vector<int32_t>(k3.dists.begin() + 3, k3.dists.end()) == (std::vector<int32_t>{1, 5, 5}),
              "k=3 dists %s", join(k3.dists).c_str());
}

void test_shards_match_reference_randomised() {
    std::mt19937_64 rng(5);
    int cases = 0;
    for (int64_t dim : kDims) {
        for (int alphabet : {2, 3, 256}) {
            // Zero shards, zero queries and cand_k 0 can all be drawn.
            const int64_t n_shards = int64_t(rng() % 5);
            const int64_t n_global = 1 + int64_t(rng() % 80);
            const int64_t n_queries = int64_t(rng() % 11);
            const int64_t cand_k = int64_t(rng() % 30);
            auto all_bytes = random_codes(rng, size_t(n_global * dim), alphabet);
            auto queries = random_codes(rng, size_t(n_queries * dim), alphabet);
            std::vector<int64_t> offsets(static_cast<size_t>(n_shards));
            // Offsets from -10 to n_global + 9 put some global rows below 0 or past the end.
            for (auto& o : offsets) o = int64_t(rng() % uint64_t(n_global + 20)) - 10;
            std::vector<int32_t> cand(size_t(n_shards * n_queries * cand_k));
            // About one entry in 12 is -1, -2 or -3 and ends its list; the rest are local ids
            // below n_global.
            for (auto& c : cand) c = rng() % 12 == 0 ? -1 - int32_t(rng() % 3) : int32_t(rng() % uint64_t(n_global));
            for (int vk : {1, 2, 3, 7, 40}) {
                auto ref = reference_shards(all_bytes, n_global, offsets, queries, n_queries, dim, cand, cand_k, vk);
                for (const Variant& v : runnable_variants()) {
                    for (int threads : {1, 4}) {
                        ++cases;
                        auto got = run_shards(all_bytes, n_global, offsets, queries, n_queries, dim, cand, cand_k, vk,
                                              threads, v.fn);
                        CHECK_MSG(got == ref, "%s dim=%lld vk=%d T=%d", v.name, (long long)dim, vk, threads);
                    }
                }
            }
        }
    }
    std::printf("shards randomised: %d kernel runs\n", cases);
}

}  // namespace

int main() {
    test_tie_example_k5();
    test_tie_example_boundary_k3();
    test_skipped_entries_and_repeats();
    test_rows_without_candidates_are_all_fill();
    test_width_zero_fills_every_slot();
    test_zero_queries_touch_nothing();
    test_dim_zero_gives_distance_zero();
    test_k_larger_than_n_vectors_and_k_one();
    test_plain_matches_reference_randomised();
    test_thread_count_does_not_change_results();
    test_static_row_blocks();
    test_row_order_matches_reference();
    test_row_order_ties_follow_selection();
    test_row_order_plan_choice();
    test_row_order_plan_limits();
    test_row_order_stops_between_chunks();
#ifdef _OPENMP
    // Runs only with OpenMP, which supplies omp_get_thread_num and the team size.
    test_query_rows_follow_static_split();
#endif
    test_shards_local_ids_and_offsets();
    test_shards_negative_entry_ends_list();
    test_shards_read_nothing_after_list_end();
    test_shards_out_of_matrix_rows_are_skipped();
    test_shards_copy_only_filled_slots();
    test_shards_empty_shapes_touch_nothing();
    test_shards_ties_follow_heap_order();
    test_shards_match_reference_randomised();
    return nuvaro_test::summary("l2_topk");
}
