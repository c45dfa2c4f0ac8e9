// Tests of nuvaro/presence_topk.hpp: the plain posting source and every refusal of
// the validation (the top-k itself is count_topk's, tested there).
#include "nuvaro/presence_topk.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "check.hpp"

// A posting index built from one document list per term.
struct Postings {
    // Starts at 0 so that each list pushed in the constructor closes one row: row t spans
    // indices[indptr[t]] up to indices[indptr[t+1]], and n lists give n + 1 entries.
    std::vector<int64_t> indptr{0};
    std::vector<int64_t> indices;

    // Lists are appended in their given order, with no sorting or removal of repeats; {{0, 2}, {3,
    // 2}, {1}} yields indptr {0, 2, 4, 5} and indices {0, 2, 3, 2, 1}.
    explicit Postings(const std::vector<std::vector<int64_t>>& lists) {
        for (const auto& docs : lists) {
            indices.insert(indices.end(), docs.begin(), docs.end());
            indptr.push_back(static_cast<int64_t>(indices.size()));
        }
    }
    // The view points into this object's vectors, so it holds only while the Postings lives
    // unchanged; its lengths are indptr's own size (rows + 1) and indices' size.
    nuvaro::PostingLists view() const {
        return {indptr.data(), static_cast<int64_t>(indptr.size()), indices.data(),
                static_cast<int64_t>(indices.size())};
    }
};

// The batch through the plain source after the binding's check: repeated terms count
// each time and results name positions.
static void test_plain_source_scores_positions() {
    // Query 0 is terms {0, 1}, reaching document 2 twice and documents 0 and 3 once; query 1 is
    // {2, 2}, reaching document 1 twice, so a repeated term counts again. The expected rows show
    // the tie at score 1 coming out as 0 before 3, and unfilled slots keeping -1 and 0.
    const std::vector<std::vector<int64_t>> lists{{0, 2}, {3, 2}, {1}};
    const Postings postings(lists);
    const std::vector<int32_t> term_ids{0, 1, 2, 2};
    const std::vector<int64_t> offsets{0, 2, 4};
    const nuvaro::QueryTermBatch batch{term_ids.data(), offsets.data(), 2};
    // Validation runs before scoring with 4 documents, because the scoring relies on in-range
    // terms and postings.
    CHECK(nuvaro::validate_query_postings(term_ids.data(), 4, postings.view(), 4).ok());
    const nuvaro::CsrSource source{postings.view()};
    std::vector<int64_t> ids(6, -1);
    std::vector<double> scores(6, 0.0);
    nuvaro::CountBuffers buffers;
    CHECK(buffers.allocate(1, 4, nuvaro::scratch_needs_in(batch, source, 4), 3));
    // With k = 3 per query, ids and scores hold 2 × 3 entries, one query's results after the
    // other.
    CHECK(nuvaro::count_topk(source, batch, 4, 3, nullptr, 1, buffers, ids.data(), scores.data()));
    CHECK((ids == std::vector<int64_t>{2, 0, 3, 1, -1, -1}));
    CHECK((scores == std::vector<double>{2, 1, 1, 2, 0, 0}));
}

static void test_validation_refuses_each_broken_precondition() {
    // Every case breaks one precondition, with 10 documents throughout; in "term beyond indptr", 6
    // entries of indptr make 5 rows, and in "document twice in a list", term 2 spans indices[1] to
    // indices[4], that is {4, 9, 4}.
    const struct {
        const char* name;
        std::vector<int64_t> indptr, indices;
        std::vector<int32_t> term_ids;
        nuvaro::PostingCheck status;
        std::string message;
    } cases[] = {
        {"term beyond indptr", {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4}, {1, 7}, nuvaro::PostingCheck::term_out_of_range,
         "batch_hash_search: term id 7 is outside the 5 rows of indptr"},
        {"negative term", {0, 1}, {0}, {-1}, nuvaro::PostingCheck::term_out_of_range,
         "batch_hash_search: term id -1 is outside the 1 rows of indptr"},
        {"empty indptr", {}, {}, {0}, nuvaro::PostingCheck::term_out_of_range,
         "batch_hash_search: term id 0 is outside the 0 rows of indptr"},
        {"decreasing indptr", {0, 2, 1}, {0, 1}, {1}, nuvaro::PostingCheck::bad_posting_range,
         "batch_hash_search: term 1 has postings indptr[1]=2 to indptr[2]=1, not a range within [0, len(indices)=2]"},
        {"indptr past indices", {0, 3}, {0, 1}, {0}, nuvaro::PostingCheck::bad_posting_range,
         "batch_hash_search: term 0 has postings indptr[0]=0 to indptr[1]=3, not a range within [0, len(indices)=2]"},
        {"negative indptr", {-1, 1}, {0, 1}, {0}, nuvaro::PostingCheck::bad_posting_range,
         "batch_hash_search: term 0 has postings indptr[0]=-1 to indptr[1]=1, not a range within [0, len(indices)=2]"},
        {"document beyond n_docs", {0, 0, 0, 0, 2}, {3, 12}, {3}, nuvaro::PostingCheck::document_out_of_range,
         "batch_hash_search: posting 12 of term 3 is outside [0, n_docs=10)"},
        {"negative document", {0, 1}, {-2}, {0}, nuvaro::PostingCheck::document_out_of_range,
         "batch_hash_search: posting -2 of term 0 is outside [0, n_docs=10)"},
        {"document twice in a list", {0, 1, 1, 4}, {4, 4, 9, 4}, {2}, nuvaro::PostingCheck::duplicate_document,
         "batch_hash_search: document 4 is listed twice in the postings of term 2"},
    };
    for (const auto& c : cases) {
        const nuvaro::PostingLists postings{c.indptr.data(), static_cast<int64_t>(c.indptr.size()), c.indices.data(),
                                            static_cast<int64_t>(c.indices.size())};
        const nuvaro::PostingCheckResult result = nuvaro::validate_query_postings(
            c.term_ids.data(), static_cast<int64_t>(c.term_ids.size()), postings, 10);
        // Prints what came back, named by case, only on a mismatch, so a failing check shows the
        // message received.
        if (result.status != c.status || result.message != c.message) {
            std::printf("  case '%s': got \"%s\"\n", c.name, result.message.c_str());
        }
        CHECK(result.status == c.status);
        CHECK(result.message == c.message);
    }
}

static void test_validation_accepts_what_scoring_may_trust() {
    // A repeated query term, a document shared by two terms, and broken rows
    // that no query reaches are all fine.
    const std::vector<int64_t> indptr{0, 2, 3, 9, 4};  // rows 2 and 3 are broken
    // Row 2 runs from 3 to 9, past the 4 indices, taking in the 99 at index 3, and row 3 runs
    // backward from 9 to 4; the query reaches only rows 0 ({4, 1}) and 1 ({4}), which share
    // document 4.
    const std::vector<int64_t> indices{4, 1, 4, 99};
    const nuvaro::PostingLists postings{indptr.data(), 5, indices.data(), 4};
    const std::vector<int32_t> term_ids{1, 0, 1, 0};
    const nuvaro::PostingCheckResult result = nuvaro::validate_query_postings(term_ids.data(), 4, postings, 10);
    // Success means both an ok status and an empty message.
    CHECK(result.ok());
    CHECK(result.message.empty());
}

int main() {
    test_plain_source_scores_positions();
    test_validation_refuses_each_broken_precondition();
    test_validation_accepts_what_scoring_may_trust();
    // The summary's result becomes the exit status of the test program.
    return nuvaro_test::summary("presence_topk");
}
