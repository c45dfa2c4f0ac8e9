// Tests of nuvaro/token_runs.hpp: splicing keeps, drops, replaces and appends
// documents with fresh ids mapped into the kept numbering, refuses sources and
// fresh ids that do not exist, and the first-occurrence order walks documents
// in order, skipping empty ones, before the runs are renumbered.
#include "nuvaro/token_runs.hpp"

#include <cstdint>
#include <vector>

#include "check.hpp"

static nuvaro::TokenRuns runs_of(const std::vector<std::vector<int32_t>>& documents) {
    nuvaro::TokenRuns runs;
    for (const auto& d : documents) runs.append(d.data(), static_cast<int64_t>(d.size()));
    return runs;
}

static std::vector<std::vector<int32_t>> documents_of(const nuvaro::TokenRuns& runs) {
    std::vector<std::vector<int32_t>> out;
    for (int64_t d = 0; d < runs.documents(); ++d) out.emplace_back(runs.begin(d), runs.begin(d) + runs.length(d));
    return out;
}

static void test_splice_keeps_replaces_and_appends() {
    const nuvaro::TokenRuns kept = runs_of({{0, 1, 0}, {}, {2, 3}});
    const nuvaro::TokenRuns fresh = runs_of({{1, 0}, {0}});
    const std::vector<int32_t> fresh_to_kept = {4, 2};  // fresh 0 is a new term, fresh 1 is kept term 2
    // Document 0 dropped, 1 kept, 2 replaced by fresh 0, fresh 1 appended.
    const std::vector<int64_t> source = {1, nuvaro::fresh_source(0), nuvaro::fresh_source(1)};
    nuvaro::TokenRuns out;
    CHECK(nuvaro::splice_runs(kept, fresh, fresh_to_kept.data(), 2, source.data(), 3, out).empty());
    CHECK((documents_of(out) == std::vector<std::vector<int32_t>>{{}, {2, 4}, {4}}));
    CHECK((out.offsets == std::vector<int64_t>{0, 0, 2, 3}));
}

static void test_splice_refuses_missing_sources_and_fresh_ids() {
    const nuvaro::TokenRuns kept = runs_of({{0}});
    const nuvaro::TokenRuns fresh = runs_of({{0, 5}});
    const std::vector<int32_t> fresh_to_kept = {1};
    nuvaro::TokenRuns out;
    for (const int64_t bad : {int64_t{1}, nuvaro::fresh_source(1)}) {
        const std::vector<int64_t> source = {0, bad};
        CHECK(!nuvaro::splice_runs(kept, fresh, fresh_to_kept.data(), 1, source.data(), 2, out).empty());
    }
    const std::vector<int64_t> source = {nuvaro::fresh_source(0)};  // fresh id 5 has no mapping
    CHECK(!nuvaro::splice_runs(kept, fresh, fresh_to_kept.data(), 1, source.data(), 1, out).empty());
}

static void test_first_occurrence_order_and_renumbering() {
    nuvaro::TokenRuns runs = runs_of({{}, {5, 2, 5}, {}, {0, 2, 7}});
    std::vector<int32_t> order;
    CHECK(nuvaro::first_occurrence_order(runs, 8, order));
    CHECK((order == std::vector<int32_t>{5, 2, 0, 7}));  // terms 1, 3, 4 and 6 no longer occur

    std::vector<int32_t> renumbered(8, -1);
    for (size_t i = 0; i < order.size(); ++i) renumbered[order[i]] = static_cast<int32_t>(i);
    nuvaro::renumber_terms(runs, renumbered);
    CHECK((documents_of(runs) == std::vector<std::vector<int32_t>>{{}, {0, 1, 0}, {}, {2, 1, 3}}));

    CHECK(!nuvaro::first_occurrence_order(runs_of({{0, 3}}), 3, order));  // an id past the vocabulary
    CHECK(nuvaro::first_occurrence_order(runs_of({{}, {}}), 0, order) && order.empty());
}

int main() {
    test_splice_keeps_replaces_and_appends();
    test_splice_refuses_missing_sources_and_fresh_ids();
    test_first_occurrence_order_and_renumbering();
    return nuvaro_test::summary("test_token_runs");
}
