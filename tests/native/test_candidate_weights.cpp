// Tests of nuvaro/candidate_weights.hpp: the mask ignores positions outside the
// corpus, and dropping keeps the retriever's order among kept hits, pads the
// tail, and leaves rows without a dropped slot untouched.
#include "nuvaro/candidate_weights.hpp"

#include <cstdint>
#include <vector>

#include "check.hpp"

static void test_mask_ignores_out_of_range_and_repeats() {
    std::vector<float> mask(5, 0.0f);
    const std::vector<int64_t> positions = {2, 2, -1, 5, 1000, 0, INT64_MIN, INT64_MAX};
    nuvaro::mark_candidates(mask.data(), 5, positions.data(), static_cast<int64_t>(positions.size()));
    CHECK((mask == std::vector<float>{1, 0, 1, 0, 0}));

    std::vector<double> empty(3, 0.0);
    nuvaro::mark_candidates(empty.data(), 3, positions.data(), 0);
    CHECK((empty == std::vector<double>{0, 0, 0}));
}

static void test_drop_compacts_only_rows_with_dropped_slots() {
    // Documents 1 and 3 are candidates.
    const std::vector<float> mask = {0, 1, 0, 1};
    std::vector<int64_t> ids = {
        3, 0, 1, 2,  // dropped in the middle and at the end
        1, 3, 1, 3,  // nothing dropped: must come back as it was
        0, 2, 0, 2,  // everything dropped
        7, 1, -4, 3  // positions the mask cannot vouch for are dropped too
    };
    std::vector<double> scores = {4, 0, 2, 0, 9, 8, 7, 6, 0, 0, 0, 0, 5, 4, 3, 2};
    const bool dropped = nuvaro::drop_non_candidates(ids.data(), scores.data(), 4, 4, mask.data(), 4);
    CHECK(dropped);
    CHECK((ids == std::vector<int64_t>{3, 1, -1, -1, 1, 3, 1, 3, -1, -1, -1, -1, 1, 3, -1, -1}));
    CHECK((scores == std::vector<double>{4, 2, 0, 0, 9, 8, 7, 6, 0, 0, 0, 0, 4, 2, 0, 0}));
}

static void test_drop_reports_nothing_when_all_kept() {
    const std::vector<double> mask = {1, 1};
    std::vector<int64_t> ids = {1, 0, 0, 1};
    std::vector<double> scores = {0.5, 0.0, 3.0, 1.0};
    const auto ids_before = ids;
    const auto scores_before = scores;
    CHECK(!nuvaro::drop_non_candidates(ids.data(), scores.data(), 2, 2, mask.data(), 2));
    CHECK(ids == ids_before);
    CHECK(scores == scores_before);
    // Zero rows or zero columns: nothing to read.
    CHECK(!nuvaro::drop_non_candidates(ids.data(), scores.data(), 0, 2, mask.data(), 2));
    CHECK(!nuvaro::drop_non_candidates(ids.data(), scores.data(), 2, 0, mask.data(), 2));
}

static void test_drop_in_runs_compacts_each_row_within_its_own_length() {
    // Documents 1 and 3 are candidates; rows of 3, 1 and 2 slots one after another.
    const std::vector<float> mask = {0, 1, 0, 1};
    std::vector<int64_t> ids = {0, 1, 3, /**/ 1, /**/ 2, 3};
    std::vector<double> scores = {5, 4, 3, /**/ 2, /**/ 1, 0.5};
    const std::vector<int64_t> starts = {0, 3, 4, 6};
    CHECK(nuvaro::drop_non_candidates_in_runs(ids.data(), scores.data(), starts.data(), 3, mask.data(), 4));
    CHECK((ids == std::vector<int64_t>{1, 3, -1, /**/ 1, /**/ 3, -1}));
    CHECK((scores == std::vector<double>{4, 3, 0, /**/ 2, /**/ 0.5, 0}));
    CHECK(!nuvaro::drop_non_candidates_in_runs(ids.data(), scores.data(), starts.data() + 1, 1, mask.data(), 4));
}

static void test_score_matrix_structure() {
    // Three terms over two documents: term 0 in both, term 1 in none, term 2 in document 1.
    const std::vector<int64_t> indptr = {0, 2, 2, 3};
    const std::vector<int64_t> indices = {0, 1, 1};
    CHECK(nuvaro::score_matrix_fault(indptr.data(), 4, indices.data(), 3, 2).empty());
    CHECK(nuvaro::score_matrix_fault(indptr.data(), 1, indices.data(), 0, 2).empty());  // no terms, no entries
    auto fault = [&](std::vector<int64_t> offsets, std::vector<int64_t> rows, int64_t nnz, int64_t docs) {
        return nuvaro::score_matrix_fault(offsets.data(), static_cast<int64_t>(offsets.size()), rows.data(), nnz, docs);
    };
    CHECK(fault({}, {}, 0, 2) == "indptr.csc.index.npy holds no offsets");
    CHECK(fault({1, 2, 2, 3}, indices, 3, 2) == "indptr.csc.index.npy must start at 0");
    CHECK(fault({0, 2, 1, 3}, indices, 3, 2) == "indptr.csc.index.npy decreases at term 1");
    CHECK(fault({0, 2, 2, 9}, indices, 3, 2) == "indptr.csc.index.npy ends at 9 but indices.csc.index.npy holds 3 entries");
    CHECK(fault(indptr, {0, 2, 1}, 3, 2) == "indices.csc.index.npy holds document 2 outside [0, 2)");
    CHECK(fault(indptr, {0, -1, 1}, 3, 2) == "indices.csc.index.npy holds document -1 outside [0, 2)");
    CHECK(fault(indptr, indices, 3, 0) == "indices.csc.index.npy holds document 0 outside [0, 0)");
}

int main() {
    test_mask_ignores_out_of_range_and_repeats();
    test_drop_compacts_only_rows_with_dropped_slots();
    test_drop_reports_nothing_when_all_kept();
    test_drop_in_runs_compacts_each_row_within_its_own_length();
    test_score_matrix_structure();
    return nuvaro_test::summary("candidate_weights");
}
