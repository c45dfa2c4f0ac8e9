// Tests of nuvaro/matched_documents.hpp: each query counts the distinct documents its
// terms reach; repeated terms and shared documents count once; unknown terms and slots
// out of range count nothing; a stop check that asks ends the count.
#include "nuvaro/matched_documents.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include "check.hpp"

static void test_counts() {
    // Term 0 in documents {0, 2, 4}, term 1 in {2, 3}, term 2 in none, term 3 in {5, 9}
    // (9 is past the 6 slots).
    const std::vector<int64_t> indptr = {0, 3, 5, 5, 7};
    const std::vector<int32_t> indices = {0, 2, 4, 2, 3, 5, 9};
    const nuvaro::CompressedPostings<int32_t> postings{indptr.data(), 4, indices.data()};
    // Queries: {0, 1}, {1, 1}, {2}, {}, {7, -1} (no such terms), {0, 1, 3}.
    const std::vector<int64_t> terms = {0, 1, 1, 1, 2, 7, -1, 0, 1, 3};
    const std::vector<int64_t> offsets = {0, 2, 4, 5, 5, 7, 10};
    std::vector<int64_t> counts(6, -1);
    nuvaro::count_matched_documents(postings, terms.data(), offsets.data(), 6, 6, counts.data());
    CHECK((counts == std::vector<int64_t>{4, 2, 0, 0, 0, 5}));
}

static void test_score_heads() {
    // Term 0 in documents {0: 2.0, 2: 1.0, 4: 0.5}, term 1 in {2: 1.5, 3: 3.0}, term 2 in
    // {5: 0.0}, term 3 in {1: 1.0, 9: 8.0} (9 is past the 6 slots).
    const std::vector<int64_t> indptr = {0, 3, 5, 6, 8};
    const std::vector<int32_t> indices = {0, 2, 4, 2, 3, 5, 1, 9};
    const std::vector<double> weights = {2.0, 1.0, 0.5, 1.5, 3.0, 0.0, 1.0, 8.0};
    const nuvaro::WeightedPostings<int32_t, double> postings{indptr.data(), 4, indices.data(), weights.data()};
    // Queries: {0, 1} (scores 2, 2.5, 0.5, 3), {0}, {0, 0} (a repeated term adds again),
    // {2} (reaches a slot at score 0), {3} (the slot past the end is not read), {}, {7}.
    const std::vector<int64_t> terms = {0, 1, 0, 0, 0, 2, 3, 7};
    const std::vector<int64_t> offsets = {0, 2, 3, 5, 6, 7, 7, 8};
    auto heads = [&](double fraction) {
        std::vector<int64_t> out(7, -1);
        nuvaro::count_score_heads(postings, terms.data(), offsets.data(), 7, 6, fraction, out.data());
        return out;
    };
    CHECK((heads(0.0) == std::vector<int64_t>{4, 3, 3, 0, 1, 0, 0}));
    CHECK((heads(0.45) == std::vector<int64_t>{3, 2, 2, 0, 1, 0, 0}));
    CHECK((heads(0.9) == std::vector<int64_t>{1, 1, 1, 0, 1, 0, 0}));
    // At 0 the heads are the matched counts, less the slots reached at score 0.
    std::vector<int64_t> counts(7, -1);
    const nuvaro::CompressedPostings<int32_t> plain{indptr.data(), 4, indices.data()};
    nuvaro::count_matched_documents(plain, terms.data(), offsets.data(), 7, 6, counts.data());
    CHECK((counts == std::vector<int64_t>{4, 3, 3, 1, 1, 0, 0}));
}

static void test_ranges() {
    // The postings of test_counts, each query term given its own range: terms 1, 0, 3, 1
    // of the matrix as ranges 0..3, with range 4 empty.
    const std::vector<int64_t> begins = {3, 0, 5, 3, 0};
    const std::vector<int64_t> ends = {5, 3, 7, 5, 0};
    const std::vector<int32_t> indices = {0, 2, 4, 2, 3, 5, 9};
    const nuvaro::CompressedPostings<int32_t> postings{begins.data(), 5, indices.data(), ends.data()};
    // Queries: {1, 0}, {1, 1}, {3, empty, 5 (no such range)}.
    const std::vector<int64_t> terms = {0, 1, 0, 3, 2, 4, 5};
    const std::vector<int64_t> offsets = {0, 2, 4, 7};
    std::vector<int64_t> counts(3, -1);
    nuvaro::count_matched_documents(postings, terms.data(), offsets.data(), 3, 6, counts.data());
    CHECK((counts == std::vector<int64_t>{4, 2, 1}));
    const std::vector<double> weights = {2.0, 1.0, 0.5, 1.5, 3.0, 0.0, 8.0};
    const nuvaro::WeightedPostings<int32_t, double> weighted{begins.data(), 5, indices.data(), weights.data(),
                                                             ends.data()};
    std::vector<int64_t> heads(3, -1);
    nuvaro::count_score_heads(weighted, terms.data(), offsets.data(), 3, 6, 0.45, heads.data());
    CHECK((heads == std::vector<int64_t>{3, 2, 0}));
}

static void test_stop() {
    const std::vector<int64_t> indptr = {0, 1};
    const std::vector<int64_t> indices = {0};
    const nuvaro::CompressedPostings<int64_t> postings{indptr.data(), 1, indices.data()};
    const std::vector<int64_t> terms = {0, 0};
    const std::vector<int64_t> offsets = {0, 1, 2};
    std::vector<int64_t> counts(2, -1);
    nuvaro::StopCheck check([](void*) { return true; }, nullptr, std::chrono::nanoseconds(0));
    bool stopped = false;
    try {
        nuvaro::count_matched_documents(postings, terms.data(), offsets.data(), 2, 1, counts.data(), &check);
    } catch (const nuvaro::Stopped&) {
        stopped = true;
    }
    CHECK(stopped);
}

int main() {
    test_counts();
    test_ranges();
    test_score_heads();
    test_stop();
    return nuvaro_test::summary("matched_documents");
}
