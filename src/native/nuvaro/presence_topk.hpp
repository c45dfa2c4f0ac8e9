// Term-presence scoring over compressed-sparse-row postings: each document
// scores the number of a query's term ids whose posting list holds it (a
// repeated term counts each time), and each query keeps its k best documents,
// by score descending and position ascending, through count_topk.hpp.
//
// The kernel indexes its scratch with document positions and scores straight
// from the postings, so it trusts them: run validate_query_postings first.
// Header only, no Python; the validation allocates only through nothrow paths.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "count_topk.hpp"

namespace nuvaro {

// A posting index: the postings of term t are indices[indptr[t] .. indptr[t + 1]),
// each a document position.
struct PostingLists {
    const int64_t* indptr;
    int64_t indptr_size;  // number of terms + 1
    const int64_t* indices;
    int64_t indices_size;
};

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
// length and overflow the narrow count sized by it). Rows no query reaches are not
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

// The plain posting source of the top-k kernel: one posting index, documents
// are positions and all of them count.
struct CsrSource {
    const PostingLists& lists;

    int64_t count(int32_t term) const noexcept { return lists.indptr[term + 1] - lists.indptr[term]; }
    template <class Visit>
    void for_each(int32_t term, Visit&& visit) const noexcept {
        const int64_t end = lists.indptr[term + 1];
        for (int64_t p = lists.indptr[term]; p < end; ++p) visit(lists.indices[p]);
    }
    int64_t rank(int64_t doc) const noexcept { return doc; }
    int64_t position(int64_t rank) const noexcept { return rank; }
};

}  // namespace nuvaro
