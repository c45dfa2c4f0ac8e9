// Top-k over per-document counts: a document scores the number of a query's term
// ids whose postings hold it, and each query keeps its k best documents by score
// descending and position ascending, padding the rest of its row with -1 and 0.0.
// Both text indexes search through it (the keyword index's term presence and the
// term-overlap index), each with its own Source, so that edits still pending beside
// the main postings are read where they are.
//
// A Source tells, for a term, how many postings it has (an upper bound is enough,
// `count`) and each document it counts (`for_each`, documents in [0, space)); for a
// counted document, a rank that orders documents by position, or -1 when the
// document no longer counts (`rank`); and for a rank, the position a result names
// (`position`). Ranks are below 2^31.
//
// Counts are as narrow as the longest query allows (a score never exceeds the
// query's length), so a large index's counts stay in a core's cache. A query whose
// postings reach few documents lists the documents it touched and reads only
// those; one that reaches many walks every count instead of listing them. The best
// k are kept in a heap of packed (score, rank) keys, so a document that does not
// enter costs one compare.
//
// Header only, no Python. It indexes its scratch with the documents and scores the
// Source gives, so it trusts them. It allocates only through nothrow paths, so
// nothing here throws.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "batch_buffer.hpp"
#include "stop_check.hpp"

namespace nuvaro {

// All queries' term ids, one query after another: query q owns
// term_ids[offsets[q] .. offsets[q + 1]). The offsets start at 0, never
// decrease and end within term_ids (the caller builds them so).
struct QueryTermBatch {
    const int32_t* term_ids;
    const int64_t* offsets;  // n_queries + 1 entries
    int64_t n_queries;
};

struct FreeMemory {
    void operator()(void* memory) const noexcept { free_batch_bytes(memory); }
};

// Scratch of a trivial element type, from batch_buffer.hpp: a large one goes back to
// the system when freed instead of staying in the thread's arena.
template <class T>
using ScratchArray = std::unique_ptr<T[], FreeMemory>;

// An array of n uninitialised elements (all zero when `zeroed`), or nullptr
// when it cannot be had; never throws, so it is safe inside an OpenMP region.
// `known_zero` (may be null, not with `zeroed`) tells whether the memory is already
// zero, for a caller that clears it later on its own thread.
template <class T>
ScratchArray<T> allocate_array_nothrow(int64_t n, bool zeroed = false, bool* known_zero = nullptr) noexcept {
    if (known_zero) *known_zero = false;
    if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<size_t>::max() / 2 / sizeof(T)) return nullptr;
    const size_t bytes = std::max<size_t>(static_cast<size_t>(n), 1) * sizeof(T);
    return ScratchArray<T>(
        static_cast<T*>(zeroed ? allocate_zeroed_batch_bytes(bytes) : allocate_batch_bytes(bytes, known_zero)));
}

// Below this many documents per posting a query, listing the documents it touched
// is cheaper than a walk over every count.
constexpr int64_t kSparseDocumentsPerPosting = 4;

inline bool is_sparse(int64_t n_postings, int64_t space) noexcept {
    return n_postings * kSparseDocumentsPerPosting < space;
}

// The number of postings a query reads (a repeated term counts each time).
template <class Source>
inline int64_t query_postings_in(const Source& source, const int32_t* query_terms, int64_t n_query_terms) noexcept {
    int64_t total = 0;
    for (int64_t t = 0; t < n_query_terms; ++t) total += source.count(query_terms[t]);
    return total;
}

// What scoring a batch over `space` documents needs: the longest query (the highest
// score, which sets the width of the counts), room for the documents the largest
// sparse query touches, whether any query walks every count, and the most documents
// any query can reach (which bounds the heap).
struct ScratchNeeds {
    int64_t max_terms = 0;
    int64_t sparse_slots = 0;
    bool dense = false;
    int64_t reach = 0;
};

template <class Source>
inline ScratchNeeds scratch_needs_in(const QueryTermBatch& batch, const Source& source, int64_t space) noexcept {
    ScratchNeeds needs;
    for (int64_t q = 0; q < batch.n_queries; ++q) {
        const int64_t begin = batch.offsets[q], length = batch.offsets[q + 1] - begin;
        needs.max_terms = std::max(needs.max_terms, length);
        const int64_t n_postings = query_postings_in(source, batch.term_ids + begin, length);
        if (is_sparse(n_postings, space))
            needs.sparse_slots = std::max(needs.sparse_slots, n_postings);
        else
            needs.dense = true;
        needs.reach = std::max(needs.reach, std::min(n_postings, space));
    }
    return needs;
}

// The narrowest count that holds a score of `max_terms`.
inline int count_bytes_for(int64_t max_terms) noexcept {
    return max_terms <= 0xFF ? 1 : max_terms <= 0xFFFF ? 2 : 4;
}

// One thread's scratch for queries over `space` documents: a count per document
// (zero between queries: the first query on the scoring thread clears them unless
// they are a fresh mapping's zero pages, and each query clears what it raised), the
// documents a sparse query touched, and the heap of a row's best keys.
struct CountScratch {
    ScratchArray<uint8_t> counts;
    bool counts_zero = false;
    ScratchArray<int32_t> touched;
    ScratchArray<uint64_t> heap;
    int count_bytes = 0;
    int64_t space = 0;
    int32_t k = 0;
    ScratchNeeds room{-1, -1, false, -1};

    // False, holding nothing, when a buffer cannot be allocated; a query longer
    // than an int32 count can hold is refused the same way.
    bool allocate(int64_t docs, const ScratchNeeds& needs, int32_t row_k) noexcept {
        release();
        if (docs < 0 || row_k < 0 || needs.max_terms < 0 || needs.max_terms >= std::numeric_limits<int32_t>::max())
            return false;
        const int bytes = count_bytes_for(needs.max_terms);
        counts = allocate_array_nothrow<uint8_t>(docs * bytes, false, &counts_zero);
        touched = allocate_array_nothrow<int32_t>(std::min(needs.sparse_slots, docs));
        heap = allocate_array_nothrow<uint64_t>(std::min<int64_t>(row_k, needs.reach));
        if (!counts || !touched || !heap) {
            release();
            return false;
        }
        count_bytes = bytes;
        space = docs;
        k = row_k;
        room = needs;
        return true;
    }

    bool fits(int64_t docs, const ScratchNeeds& needs, int32_t row_k) const noexcept {
        return counts && space >= docs && count_bytes >= count_bytes_for(needs.max_terms) &&
               room.sparse_slots >= std::min(needs.sparse_slots, docs) &&
               std::min<int64_t>(k, room.reach) >= std::min<int64_t>(row_k, needs.reach);
    }

    void release() noexcept {
        counts.reset();
        counts_zero = false;
        touched.reset();
        heap.reset();
        count_bytes = 0;
        space = 0;
        k = 0;
        room = ScratchNeeds{-1, -1, false, -1};
    }
};

namespace detail {

// A larger key is a better hit: the score in the high half, the rank's complement
// in the low half, so one compare orders by score descending, then rank ascending.
inline uint64_t hit_key(uint32_t score, int64_t rank) noexcept {
    return (static_cast<uint64_t>(score) << 32) | (0xFFFFFFFFu - static_cast<uint32_t>(rank));
}

// Restores a min-heap after its root was replaced.
inline void sift_down(uint64_t* heap, int64_t size) noexcept {
    int64_t at = 0;
    const uint64_t key = heap[0];
    for (;;) {
        int64_t child = 2 * at + 1;
        if (child >= size) break;
        if (child + 1 < size && heap[child + 1] < heap[child]) ++child;
        if (heap[child] >= key) break;
        heap[at] = heap[child];
        at = child;
    }
    heap[at] = key;
}

}  // namespace detail

// Scores one query into its row of k slots: documents with a score of at least 1
// that the mask allows (null: all) and that still count, by score descending and
// position ascending; unused slots get -1 and 0.0. The scratch must fit the space and
// the query, with every count at 0; they are 0 again on return.
template <class Count, class Source>
inline void score_counts_query(const Source& source, const int32_t* query_terms, int64_t n_query_terms, int64_t space,
                               const uint8_t* mask, int32_t k, CountScratch& scratch, int64_t* row_ids,
                               double* row_scores) noexcept {
    std::fill(row_ids, row_ids + k, int64_t{-1});
    std::fill(row_scores, row_scores + k, 0.0);
    if (!scratch.counts_zero) {
        std::memset(scratch.counts.get(), 0, static_cast<size_t>(scratch.space) * scratch.count_bytes);
        scratch.counts_zero = true;
    }
    Count* const counts = reinterpret_cast<Count*>(scratch.counts.get());
    int32_t* const touched = scratch.touched.get();
    const int64_t n_postings = query_postings_in(source, query_terms, n_query_terms);
    if (n_postings == 0) return;
    const bool sparse = is_sparse(n_postings, space);
    const int64_t capacity = std::min<int64_t>(k, std::min(n_postings, space));

    int64_t n_touched = 0;
    for (int64_t t = 0; t < n_query_terms; ++t) {
        if (sparse) {
            source.for_each(query_terms[t], [&](int64_t doc) {
                if (counts[doc]++ == 0) touched[n_touched++] = static_cast<int32_t>(doc);
            });
        } else {
            source.for_each(query_terms[t], [&](int64_t doc) { ++counts[doc]; });
        }
    }

    uint64_t* const heap = scratch.heap.get();
    int64_t size = 0;
    auto offer = [&](int64_t doc, Count count) {
        if (mask != nullptr && mask[doc] == 0) return;
        const int64_t rank = source.rank(doc);
        if (rank < 0) return;
        const uint64_t key = detail::hit_key(static_cast<uint32_t>(count), rank);
        if (size < capacity) {
            heap[size++] = key;
            std::push_heap(heap, heap + size, std::greater<uint64_t>());
        } else if (key > heap[0]) {
            heap[0] = key;
            detail::sift_down(heap, size);
        }
    };
    if (sparse) {
        for (int64_t i = 0; i < n_touched; ++i) {
            const int32_t doc = touched[i];
            const Count count = counts[doc];
            counts[doc] = 0;
            offer(doc, count);
        }
    } else {
        for (int64_t doc = 0; doc < space; ++doc) {
            const Count count = counts[doc];
            if (count == 0) continue;
            counts[doc] = 0;
            offer(doc, count);
        }
    }
    // Ascending under `greater`: best first.
    std::sort_heap(heap, heap + size, std::greater<uint64_t>());
    for (int64_t j = 0; j < size; ++j) {
        row_ids[j] = source.position(static_cast<int64_t>(0xFFFFFFFFu - static_cast<uint32_t>(heap[j])));
        row_scores[j] = static_cast<double>(heap[j] >> 32);
    }
}

// Queries between two polls of a stop check (may be null): once it has asked, the
// remaining queries are skipped, their rows left as the caller filled them, and the
// caller reads `stop->stopped()`.
constexpr int64_t kCountQueriesPerStopPoll = 64;

// Per-thread scratch of one search call, `team` sets of them, allocated before the
// search so that a failure is reported while the caller can still raise it.
class CountBuffers {
public:
    bool allocate(int team, int64_t space, const ScratchNeeds& needs, int32_t k) noexcept {
        threads_.clear();
        try {
            threads_.resize(static_cast<size_t>(std::max(team, 1)));
        } catch (...) {
            return false;
        }
        for (CountScratch& scratch : threads_)
            if (!scratch.allocate(space, needs, k)) {
                threads_.clear();
                return false;
            }
        return true;
    }
    int team() const noexcept { return static_cast<int>(threads_.size()); }
    CountScratch& thread(int t) noexcept { return threads_[static_cast<size_t>(t)]; }

private:
    std::vector<CountScratch> threads_;
};

// The team a batch search runs on: one thread unless parallel work is asked for over
// more than one query, then up to one thread per query.
inline int search_team(bool parallel, int64_t n_queries) noexcept {
#ifdef _OPENMP
    const int max_threads = omp_get_max_threads();
#else
    const int max_threads = 1;
#endif
    if (!parallel || n_queries <= 1 || max_threads <= 1) return 1;
    return static_cast<int>(std::min<int64_t>(max_threads, n_queries));
}

// Scores every query of the batch into its row of out_ids / out_scores (k columns):
// serially with team 1, else on an OpenMP team of up to `team` threads taking one
// query at a time (dynamic schedule: query costs vary with their postings). Each
// thread uses the scratch of its thread number and writes only its queries' rows, so
// the rows do not depend on the team. `stop` as above. Returns false, scoring
// nothing, when the buffers do not hold `team` sets that fit the batch.
template <class Source>
inline bool count_topk(const Source& source, const QueryTermBatch& batch, int64_t space, int32_t k,
                       const uint8_t* mask, int team, CountBuffers& buffers, int64_t* out_ids, double* out_scores,
                       StopCheck* stop = nullptr) noexcept {
    if (k <= 0 || space <= 0 || batch.n_queries <= 0) return true;
    team = std::max(team, 1);
    const ScratchNeeds needs = scratch_needs_in(batch, source, space);
    if (buffers.team() < team) return false;
    for (int t = 0; t < team; ++t)
        if (!buffers.thread(t).fits(space, needs, k)) return false;
    auto score = [&](int64_t q, CountScratch& mine) {
        const int64_t begin = batch.offsets[q];
        const int32_t* terms = batch.term_ids + begin;
        const int64_t n_terms = batch.offsets[q + 1] - begin;
        int64_t* row_ids = out_ids + q * k;
        double* row_scores = out_scores + q * k;
        if (mine.count_bytes == 1)
            score_counts_query<uint8_t>(source, terms, n_terms, space, mask, k, mine, row_ids, row_scores);
        else if (mine.count_bytes == 2)
            score_counts_query<uint16_t>(source, terms, n_terms, space, mask, k, mine, row_ids, row_scores);
        else
            score_counts_query<int32_t>(source, terms, n_terms, space, mask, k, mine, row_ids, row_scores);
    };
    if (team == 1 || batch.n_queries == 1) {
        StopProbe probe(stop, kCountQueriesPerStopPoll);
        for (int64_t q = 0; q < batch.n_queries && !probe.stop_now(); ++q) score(q, buffers.thread(0));
        return true;
    }
#pragma omp parallel num_threads(team)
    {
#ifdef _OPENMP
        CountScratch& mine = buffers.thread(omp_get_thread_num());
#else
        CountScratch& mine = buffers.thread(0);
#endif
        StopProbe probe(stop, kCountQueriesPerStopPoll);
#pragma omp for schedule(dynamic, 1)
        for (int64_t q = 0; q < batch.n_queries; ++q)
            if (!probe.stop_now()) score(q, mine);
    }
    return true;
}

}  // namespace nuvaro
