// Term-presence top-k over compressed-sparse-row postings: each document
// scores the number of a query's term ids whose posting list holds it, and
// each query keeps its k best documents, by score descending and position
// ascending.
//
// A score is a small integer bounded by the query's length, so the top k come
// from a counting sort (one bucket per score, drained from the highest)
// instead of a comparison sort or a heap. A query whose postings reach few
// documents buckets only the documents it touched and puts in position order
// only the buckets it drains, so its cost follows its postings rather than
// the number of documents.
//
// The kernel indexes its scratch with document positions and scores straight
// from the postings, so it trusts them: run validate_query_postings first.
// Header only, no Python; it allocates only through nothrow paths, so nothing
// here throws, and the parallel path reports failed allocations as a count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "stop_check.hpp"

namespace nuvaro {

// A posting index: the postings of term t are indices[indptr[t] .. indptr[t + 1]),
// each a document position.
struct PostingLists {
    const int64_t* indptr;
    int64_t indptr_size;  // number of terms + 1
    const int64_t* indices;
    int64_t indices_size;
};

// All queries' term ids, one query after another: query q owns
// term_ids[offsets[q] .. offsets[q + 1]). The offsets start at 0, never
// decrease and end within term_ids (the caller builds them so).
struct QueryTermBatch {
    const int32_t* term_ids;
    const int64_t* offsets;  // n_queries + 1 entries
    int64_t n_queries;
};

struct FreeMemory {
    void operator()(void* memory) const noexcept { std::free(memory); }
};

// Scratch of a trivial element type, from malloc or calloc.
template <class T>
using ScratchArray = std::unique_ptr<T[], FreeMemory>;

// An array of n uninitialised elements (all zero when `zeroed`), or nullptr
// when it cannot be had; never throws, so it is safe inside an OpenMP region.
// Zeroed memory comes from calloc: a large block is mapped zero pages that
// cost nothing until touched, so a query that reaches few documents pays for
// few of them.
template <class T>
ScratchArray<T> allocate_array_nothrow(int64_t n, bool zeroed = false) noexcept {
    if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<size_t>::max() / sizeof(T)) return nullptr;
    const size_t count = std::max<size_t>(static_cast<size_t>(n), 1);
    return ScratchArray<T>(static_cast<T*>(zeroed ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T))));
}

// ---------------------------------------------------------------------------
// Validation
// ---------------------------------------------------------------------------

enum class PostingCheck { ok, term_out_of_range, bad_posting_range, document_out_of_range, duplicate_document, out_of_memory };

struct PostingCheckResult {
    PostingCheck status = PostingCheck::ok;
    std::string message;  // empty when ok
    bool ok() const noexcept { return status == PostingCheck::ok; }
};

// Checks everything the scoring kernel trusts about the postings that these
// term ids reach: every id names a row of indptr; each such row bounds a range
// within indices; every posting in it is a position in [0, n_docs); and no
// posting list names a document twice (else a count could exceed the query's
// length and index past its score buckets). Rows no query reaches are not
// read, so the cost follows the postings of the distinct query terms.
// out_of_memory means the check's own buffers could not be allocated.
inline PostingCheckResult validate_query_postings(const int32_t* term_ids, int64_t n_term_ids,
                                                  const PostingLists& postings, int32_t n_docs) {
    const int64_t n_terms = std::max<int64_t>(postings.indptr_size - 1, 0);
    for (int64_t i = 0; i < n_term_ids; ++i) {
        const int32_t term = term_ids[i];
        if (term < 0 || term >= n_terms) {
            return {PostingCheck::term_out_of_range, "batch_hash_search: term id " + std::to_string(term) +
                                                         " is outside the " + std::to_string(n_terms) +
                                                         " rows of indptr"};
        }
    }
    if (n_term_ids <= 0) return {};

    // Each distinct term once: a repeated term would otherwise meet its own
    // stamps and look like a duplicate. A document's stamp is the last term
    // that listed it, plus one (0, as calloc gives, is no term).
    ScratchArray<int32_t> distinct_terms = allocate_array_nothrow<int32_t>(n_term_ids);
    ScratchArray<int32_t> last_term_of_doc = allocate_array_nothrow<int32_t>(std::max<int32_t>(n_docs, 0), true);
    if (!distinct_terms || !last_term_of_doc) {
        return {PostingCheck::out_of_memory, "batch_hash_search: failed to allocate validation buffers"};
    }
    std::copy(term_ids, term_ids + n_term_ids, distinct_terms.get());
    std::sort(distinct_terms.get(), distinct_terms.get() + n_term_ids);
    const int64_t n_distinct = std::unique(distinct_terms.get(), distinct_terms.get() + n_term_ids) - distinct_terms.get();

    for (int64_t t = 0; t < n_distinct; ++t) {
        const int32_t term = distinct_terms[t];
        const int64_t begin = postings.indptr[term];
        const int64_t end = postings.indptr[term + 1];
        if (begin < 0 || end < begin || end > postings.indices_size) {
            return {PostingCheck::bad_posting_range,
                    "batch_hash_search: term " + std::to_string(term) + " has postings indptr[" +
                        std::to_string(term) + "]=" + std::to_string(begin) + " to indptr[" +
                        std::to_string(term + 1) + "]=" + std::to_string(end) +
                        ", not a range within [0, len(indices)=" + std::to_string(postings.indices_size) + "]"};
        }
        for (int64_t p = begin; p < end; ++p) {
            const int64_t doc = postings.indices[p];
            if (doc < 0 || doc >= n_docs) {
                return {PostingCheck::document_out_of_range,
                        "batch_hash_search: posting " + std::to_string(doc) + " of term " + std::to_string(term) +
                            " is outside [0, n_docs=" + std::to_string(n_docs) + ")"};
            }
            if (last_term_of_doc[doc] == term + 1) {
                return {PostingCheck::duplicate_document, "batch_hash_search: document " + std::to_string(doc) +
                                                              " is listed twice in the postings of term " +
                                                              std::to_string(term)};
            }
            last_term_of_doc[doc] = term + 1;
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// Scoring
// ---------------------------------------------------------------------------

// The largest number of term ids of any query: the highest score any query
// can reach, which sizes the score buckets.
inline int64_t max_query_terms(const QueryTermBatch& batch) noexcept {
    int64_t longest = 0;
    for (int64_t q = 0; q < batch.n_queries; ++q) {
        longest = std::max(longest, batch.offsets[q + 1] - batch.offsets[q]);
    }
    return longest;
}

// Below this many documents per posting a query, bucketing the documents it
// touched is cheaper than a walk over every document.
constexpr int64_t kSparseDocumentsPerPosting = 4;

// What the scorer reads: for a term, how many postings it has (an upper bound is
// enough) and each document it counts; for a document, the position a result
// names. Documents must number in position order, since ties go by document.
// CsrSource is the plain form: one posting index, documents are positions.
struct CsrSource {
    const PostingLists& lists;

    int64_t count(int32_t term) const noexcept { return lists.indptr[term + 1] - lists.indptr[term]; }
    template <class Visit>
    void for_each(int32_t term, Visit&& visit) const noexcept {
        const int64_t end = lists.indptr[term + 1];
        for (int64_t p = lists.indptr[term]; p < end; ++p) visit(lists.indices[p]);
    }
    int64_t position(int32_t doc) const noexcept { return doc; }
};

// The number of postings a query reads (a repeated term counts each time).
template <class Source>
inline int64_t query_postings_in(const Source& source, const int32_t* query_terms, int64_t n_query_terms) noexcept {
    int64_t total = 0;
    for (int64_t t = 0; t < n_query_terms; ++t) total += source.count(query_terms[t]);
    return total;
}

inline int64_t query_postings(const int32_t* query_terms, int64_t n_query_terms, const PostingLists& postings) noexcept {
    return query_postings_in(CsrSource{postings}, query_terms, n_query_terms);
}

inline bool is_sparse(int64_t n_postings, int32_t n_docs) noexcept {
    return n_postings * kSparseDocumentsPerPosting < n_docs;
}

// What scoring a batch needs beyond the counts: score buckets up to the
// longest query, room for the documents the largest sparse query touches, and
// whether any query takes the dense walk.
struct ScratchNeeds {
    int64_t max_terms = 0;
    int64_t sparse_slots = 0;
    bool dense = false;
};

template <class Source>
inline ScratchNeeds scratch_needs_in(const QueryTermBatch& batch, const Source& source, int32_t n_docs) noexcept {
    ScratchNeeds needs;
    for (int64_t q = 0; q < batch.n_queries; ++q) {
        const int64_t begin = batch.offsets[q], length = batch.offsets[q + 1] - begin;
        needs.max_terms = std::max(needs.max_terms, length);
        const int64_t n_postings = query_postings_in(source, batch.term_ids + begin, length);
        if (is_sparse(n_postings, n_docs))
            needs.sparse_slots = std::max(needs.sparse_slots, n_postings);
        else
            needs.dense = true;
    }
    return needs;
}

inline ScratchNeeds scratch_needs(const QueryTermBatch& batch, const PostingLists& postings, int32_t n_docs) noexcept {
    return scratch_needs_in(batch, CsrSource{postings}, n_docs);
}

// Scratch for scoring queries over n_docs documents: counts (one per
// document, zero between queries: calloc gives zeros and each query clears
// what it raised), bucket_head (one per score 0 .. max_terms), and for the
// dense walk next_doc (one per document), for sparse queries touched and
// placed (one per posting read).
struct PresenceScratch {
    ScratchArray<int32_t> counts;
    ScratchArray<int32_t> bucket_head;
    ScratchArray<int32_t> next_doc;
    ScratchArray<int32_t> touched;
    ScratchArray<int32_t> placed;
    int32_t n_docs = 0;
    ScratchNeeds room{-1, -1, false};

    // False, holding nothing, when a buffer cannot be allocated; a query
    // longer than int32 counts can hold is refused the same way.
    bool allocate(int32_t docs, const ScratchNeeds& needs) noexcept {
        release();
        if (docs < 0 || needs.max_terms < 0 || needs.max_terms >= std::numeric_limits<int32_t>::max()) return false;
        const int64_t slots = std::min<int64_t>(needs.sparse_slots, docs);
        counts = allocate_array_nothrow<int32_t>(docs, true);
        bucket_head = allocate_array_nothrow<int32_t>(needs.max_terms + 1);
        touched = allocate_array_nothrow<int32_t>(slots);
        placed = allocate_array_nothrow<int32_t>(slots);
        if (needs.dense) next_doc = allocate_array_nothrow<int32_t>(docs);
        if (!counts || !bucket_head || !touched || !placed || (needs.dense && !next_doc)) {
            release();
            return false;
        }
        n_docs = docs;
        room = needs;
        return true;
    }

    // Room for queries of up to `terms` term ids, sparse or dense.
    bool allocate(int32_t docs, int64_t terms) noexcept { return allocate(docs, ScratchNeeds{terms, docs, true}); }

    bool fits(int32_t docs, const ScratchNeeds& needs) const noexcept {
        return counts && n_docs >= docs && room.max_terms >= needs.max_terms &&
               room.sparse_slots >= std::min<int64_t>(needs.sparse_slots, docs) && (room.dense || !needs.dense);
    }

    void release() noexcept {
        counts.reset();
        bucket_head.reset();
        next_doc.reset();
        touched.reset();
        placed.reset();
        n_docs = 0;
        room = ScratchNeeds{-1, -1, false};
    }
};

// The sparse end of a query: the `touched` documents (each once, any order,
// with their counts in scratch.counts) go to one segment per score, highest
// first, by a counting sort into next_doc; each segment the row drains is put
// in position order, and only its first documents when the row fills inside
// it. Every count is cleared.
template <class Source>
inline void drain_touched(const Source& source, const int32_t* touched, int32_t n_touched, int32_t max_score,
                          const uint8_t* candidate_mask, int32_t k, PresenceScratch& scratch, int64_t* row_ids,
                          double* row_scores) noexcept {
    int32_t* const counts = scratch.counts.get();
    int32_t* const ends = scratch.bucket_head.get();  // per score: the end of its segment
    int32_t* const placed = scratch.placed.get();
    std::fill(ends, ends + max_score + 1, 0);
    for (int32_t i = 0; i < n_touched; ++i) {
        const int32_t doc = touched[i];
        if (candidate_mask == nullptr || candidate_mask[doc] != 0) ++ends[counts[doc]];
    }
    int32_t running = 0;
    for (int32_t score = max_score; score >= 1; --score) {
        running += ends[score];
        ends[score] = running - ends[score];  // for now, the next free slot
    }
    for (int32_t i = 0; i < n_touched; ++i) {
        const int32_t doc = touched[i];
        if (candidate_mask == nullptr || candidate_mask[doc] != 0) placed[ends[counts[doc]]++] = doc;
        counts[doc] = 0;
    }
    int32_t filled = 0, start = 0;
    for (int32_t score = max_score; score >= 1 && filled < k; --score) {
        int32_t* first = placed + start;
        int32_t* last = placed + ends[score];
        start = ends[score];
        const int64_t need = k - filled;
        if (last - first > need) {
            std::nth_element(first, first + need, last);
            last = first + need;
        }
        std::sort(first, last);
        for (const int32_t* doc = first; doc != last; ++doc, ++filled) {
            row_ids[filled] = source.position(*doc);
            row_scores[filled] = static_cast<double>(score);
        }
    }
}

// Scores one query into its output row of k slots: documents with a score of
// at least 1 that the mask allows (no mask: all), by score descending and
// position ascending; unused slots get -1 and 0.0. The scratch must fit
// n_docs and the query's length, with every count at 0; they are 0 again on
// return.
template <class Source>
inline void score_presence_query_in(const Source& source, const int32_t* query_terms, int64_t n_query_terms,
                                    int32_t n_docs, const uint8_t* candidate_mask, int32_t k,
                                    PresenceScratch& scratch, int64_t* row_ids, double* row_scores) noexcept {
    int32_t* const counts = scratch.counts.get();
    int32_t* const bucket_head = scratch.bucket_head.get();
    int32_t* const next_doc = scratch.next_doc.get();
    int32_t* const touched = scratch.touched.get();

    const bool sparse = is_sparse(query_postings_in(source, query_terms, n_query_terms), n_docs);

    int32_t max_score = 0;
    int32_t n_touched = 0;
    for (int64_t t = 0; t < n_query_terms; ++t) {
        source.for_each(query_terms[t], [&](int64_t doc) {
            // The mask is applied when bucketing, so max_score may come from
            // an excluded document; that only adds empty buckets.
            const int32_t score = ++counts[doc];
            if (sparse && score == 1) touched[n_touched++] = static_cast<int32_t>(doc);
            max_score = std::max(max_score, score);
        });
    }
    std::fill(row_ids, row_ids + k, int64_t{-1});
    std::fill(row_scores, row_scores + k, 0.0);
    if (max_score == 0) return;

    if (sparse) {
        drain_touched(source, touched, n_touched, max_score, candidate_mask, k, scratch, row_ids, row_scores);
        return;
    }
    std::fill(bucket_head, bucket_head + max_score + 1, -1);
    // Pushing at each bucket's head from the last position down leaves every
    // bucket in ascending position order, which is the tie order.
    for (int32_t doc = n_docs - 1; doc >= 0; --doc) {
        const int32_t score = counts[doc];
        counts[doc] = 0;
        if (score > 0 && (candidate_mask == nullptr || candidate_mask[doc] != 0)) {
            next_doc[doc] = bucket_head[score];
            bucket_head[score] = doc;
        }
    }
    int32_t filled = 0;
    for (int32_t score = max_score; score >= 1; --score) {
        for (int32_t doc = bucket_head[score]; doc != -1; doc = next_doc[doc]) {
            if (filled >= k) return;
            row_ids[filled] = source.position(doc);
            row_scores[filled] = static_cast<double>(score);
            ++filled;
        }
    }
}

inline void score_presence_query(const int32_t* query_terms, int64_t n_query_terms, const PostingLists& postings,
                                 int32_t n_docs, const uint8_t* candidate_mask, int32_t k, PresenceScratch& scratch,
                                 int64_t* row_ids, double* row_scores) noexcept {
    score_presence_query_in(CsrSource{postings}, query_terms, n_query_terms, n_docs, candidate_mask, k, scratch,
                            row_ids, row_scores);
}

// Queries between two polls of a stop check (may be null): once it has asked, the
// remaining queries are skipped, their rows left as the caller filled them, and the
// caller reads `stop->stopped()`.
constexpr int64_t kPresenceQueriesPerStopPoll = 64;

// Scores every query in order, reusing one scratch that the caller allocated
// (while it can still report the failure) for n_docs and
// scratch_needs(batch, postings, n_docs). out_ids and out_scores hold
// n_queries rows of k. Returns false, scoring nothing, when the scratch does
// not fit the batch.
template <class Source>
inline bool presence_topk_serial_in(const Source& source, const QueryTermBatch& batch, int32_t n_docs, int32_t k,
                                    const uint8_t* candidate_mask, PresenceScratch& scratch, int64_t* out_ids,
                                    double* out_scores, StopCheck* stop = nullptr) noexcept {
    if (k <= 0 || n_docs <= 0 || batch.n_queries <= 0) return true;
    if (!scratch.fits(n_docs, scratch_needs_in(batch, source, n_docs))) return false;
    StopProbe probe(stop, kPresenceQueriesPerStopPoll);
    for (int64_t q = 0; q < batch.n_queries; ++q) {
        if (probe.stop_now()) break;
        const int64_t begin = batch.offsets[q];
        score_presence_query_in(source, batch.term_ids + begin, batch.offsets[q + 1] - begin, n_docs, candidate_mask,
                                k, scratch, out_ids + q * k, out_scores + q * k);
    }
    return true;
}

inline bool presence_topk_serial(const QueryTermBatch& batch, const PostingLists& postings, int32_t n_docs,
                                 int32_t k, const uint8_t* candidate_mask, PresenceScratch& scratch,
                                 int64_t* out_ids, double* out_scores, StopCheck* stop = nullptr) noexcept {
    return presence_topk_serial_in(CsrSource{postings}, batch, n_docs, k, candidate_mask, scratch, out_ids, out_scores,
                                   stop);
}

// Scores the queries in one OpenMP team of the default size, one query at a
// time per thread (dynamic schedule: query costs vary with their postings).
// Each thread allocates one scratch for the whole batch, so threads share
// nothing but the read-only inputs. A thread whose scratch cannot be
// allocated skips the queries it takes, their rows left as the caller filled
// them; the return value is the number of such queries, and any non-zero
// count makes the batch a failure. Results are identical to
// presence_topk_serial's.
template <class Source>
inline int64_t presence_topk_parallel_in(const Source& source, const QueryTermBatch& batch, int32_t n_docs, int32_t k,
                                         const uint8_t* candidate_mask, int64_t* out_ids, double* out_scores,
                                         StopCheck* stop = nullptr) noexcept {
    if (k <= 0 || n_docs <= 0 || batch.n_queries <= 0) return 0;
    const ScratchNeeds needs = scratch_needs_in(batch, source, n_docs);
    int64_t failed = 0;
#pragma omp parallel
    {
        PresenceScratch scratch;
        const bool ready = scratch.allocate(n_docs, needs);
        int64_t failed_here = 0;
        StopProbe probe(stop, kPresenceQueriesPerStopPoll);
#pragma omp for schedule(dynamic, 1)
        for (int64_t q = 0; q < batch.n_queries; ++q) {
            if (probe.stop_now()) continue;
            if (!ready) {
                ++failed_here;
                continue;
            }
            const int64_t begin = batch.offsets[q];
            score_presence_query_in(source, batch.term_ids + begin, batch.offsets[q + 1] - begin, n_docs,
                                    candidate_mask, k, scratch, out_ids + q * k, out_scores + q * k);
        }
#pragma omp atomic
        failed += failed_here;
    }
    return failed;
}

inline int64_t presence_topk_parallel(const QueryTermBatch& batch, const PostingLists& postings, int32_t n_docs,
                                      int32_t k, const uint8_t* candidate_mask, int64_t* out_ids,
                                      double* out_scores, StopCheck* stop = nullptr) noexcept {
    return presence_topk_parallel_in(CsrSource{postings}, batch, n_docs, k, candidate_mask, out_ids, out_scores, stop);
}

}  // namespace nuvaro
