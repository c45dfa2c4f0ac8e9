// Checks the index class: mutations, snapshots under a concurrent writer, and
// bad input that must change nothing.
#include "nuvaro/hamming_index.hpp"
#include <atomic>
#include <stdexcept>
#include <thread>

#include "hamming_reference.hpp"

using namespace hamming_test;

namespace {

// Keeps a flat vector `expected` of reference codes, `words` uint64 per row, in step with each
// mutation of the index, so row r's code lies at r * words; after every step check_state compares
// the index against it.
void test_mutations_keep_rows_aligned() {
    Rng rng{21};
    // 512-byte rows make chunks of a few hundred rows, so the edits below cross chunks.
    for (int64_t dim : {70, 4096}) {
        const int64_t words = nuvaro::hamming_words_per_row(dim);
        const int64_t start_rows = dim == 70 ? 90 : 2500;
        std::vector<float> medians(static_cast<size_t>(dim));
        for (float& m : medians) m = rng.uniform() - 0.5f;
        const auto start = spread_matrix(rng, start_rows, dim);
        nuvaro::HammingIndex index;
        index.train_from_medians(start.data(), start_rows, medians.data(), dim, true);
        // The medians handed to train_from_medians must come back unchanged.
        CHECK(*index.medians() == medians);
        std::vector<uint64_t> expected = reference_codes(start, start_rows, medians);

        // Each step: the index holds the expected codes and searches like a fresh one.
        const auto check_state = [&](const char* step) {
            const auto block = index.snapshot();
            const bool codes_ok = block_codes(*block) == expected;
            if (!codes_ok) std::printf("  codes differ after %s (dim %lld)\n", step, (long long)dim);
            CHECK(codes_ok);
            CHECK(*block->medians == medians);
            // Row count is derived from the expected codes, e.g. for dim 70 after the append: 90 +
            // 30 = 120 rows.
            const int64_t rows = int64_t(expected.size()) / words;
            nuvaro::HammingIndex fresh;
            // A fresh index restored from the expected codes serves as the reference search, so
            // any drift in the mutated index shows as differing results.
            fresh.restore(medians.data(), dim, rows, expected.data());
            const auto queries = spread_matrix(rng, 5, dim);
            // Depth rows + 1 asks for more results than rows exist, so the short-shortlist path is
            // compared too.
            for (int64_t depth : {int64_t(4), rows + 1}) {
                std::vector<int32_t> got(size_t(5 * depth)), want(got);
                index.search_full(queries.data(), 5, depth, true, got.data());
                // The two calls differ in their fourth argument; the results must still agree.
                fresh.search_full(queries.data(), 5, depth, false, want.data());
                CHECK(got == want);
            }
        };

        const int64_t added = dim == 70 ? 30 : 600;
        const auto more = spread_matrix(rng, added, dim);
        index.append(more.data(), added, true);
        const auto more_codes = reference_codes(more, added, medians);
        expected.insert(expected.end(), more_codes.begin(), more_codes.end());
        check_state("append");

        const int64_t rows_now = start_rows + added;
        for (int64_t position :
             {int64_t(0), rows_now / 2, int64_t(1023) % rows_now, int64_t(1024) % rows_now, rows_now - 1}) {
            const auto vector = spread_matrix(rng, 1, dim);
            index.update_row(position, vector.data());
            const auto row = reference_codes(vector, 1, medians);
            // Overwrite that row's words in place; updating never changes the row count.
            std::copy(row.begin(), row.end(), expected.begin() + position * words);
        }
        check_state("update");

        // The list is ascending and without repeats, as delete_rows requires; for dim 70 it is {3,
        // 4, 40, 119}.
        std::vector<int64_t> doomed{3, 4, rows_now / 3, rows_now - 1};
        if (dim == 4096) doomed = {5, 1023, 1024, 2000, 2001, 2002, 3050, rows_now - 1};
        index.delete_rows(doomed.data(), int64_t(doomed.size()));
        // Erasing from the highest index down keeps the lower indexes valid; erasing row 3 first
        // would shift row 4 to index 3.
        for (auto it = doomed.rbegin(); it != doomed.rend(); ++it)
            expected.erase(expected.begin() + *it * words, expected.begin() + (*it + 1) * words);
        check_state("delete");

        // A null pointer with count zero must be accepted and change nothing.
        index.delete_rows(nullptr, 0);
        check_state("empty delete");

        const std::vector<int64_t> everything = all_rows(index.rows());
        index.delete_rows(everything.data(), int64_t(everything.size()));
        expected.clear();
        // Removing every row leaves the index trained, so appending afterwards needs no new
        // training.
        CHECK(index.rows() == 0 && index.is_trained());
        check_state("delete all");

        index.append(more.data(), 2, false);
        expected.assign(more_codes.begin(), more_codes.begin() + 2 * words);
        check_state("append to empty");
    }
}

void test_snapshot_outlives_mutations() {
    Rng rng{33};
    const int64_t rows = 200, dim = 96;
    const auto data = spread_matrix(rng, rows, dim);
    const auto queries = spread_matrix(rng, 4, dim);
    nuvaro::HammingIndex index;
    index.fit(data.data(), rows, dim, false);
    // The snapshot is taken before any mutation and kept alive by this handle.
    const auto before = index.snapshot();
    const auto codes_before = block_codes(*before);
    std::vector<int32_t> results_before(size_t(4 * 10)), results_after(results_before);
    nuvaro::search_full(*before, queries.data(), 4, 10, false, results_before.data());

    const auto replacement = spread_matrix(rng, 1, dim);
    index.update_row(0, replacement.data());
    index.append(data.data(), 3, false);
    const std::vector<int64_t> doomed{1, 2};
    index.delete_rows(doomed.data(), 2);
    const auto other = spread_matrix(rng, rows, dim);
    // Even a full refit on other data must leave the old snapshot's rows, codes and results as
    // they were.
    index.fit(other.data(), rows, dim, false);

    CHECK(before->rows == rows);
    CHECK(block_codes(*before) == codes_before);
    nuvaro::search_full(*before, queries.data(), 4, 10, false, results_after.data());
    CHECK(results_after == results_before);
    // Each mutation publishes a new snapshot instead of editing the one a reader holds.
    CHECK(index.snapshot() != before);
}

// A reader that works on snapshots while a writer keeps mutating sees each
// snapshot unchanged from start to end.
void test_snapshots_are_stable_under_a_concurrent_writer() {
    Rng rng{57};
    const int64_t rows = 3000, dim = 96;
    const auto data = spread_matrix(rng, rows, dim);
    const auto queries = spread_matrix(rng, 3, dim);
    nuvaro::HammingIndex index;
    index.fit(data.data(), rows, dim, false);

    std::atomic<bool> writing{true};
    std::atomic<int> unstable{0};
    std::thread reader([&] {
        // A do-while takes at least one snapshot even if the writer finishes first.
        do {
            const auto snapshot = index.snapshot();
            const auto codes = block_codes(*snapshot);
            std::vector<int32_t> first(3 * 8), second(first);
            nuvaro::search_full(*snapshot, queries.data(), 3, 8, false, first.data());
            nuvaro::search_full(*snapshot, queries.data(), 3, 8, false, second.data());
            // Two identical searches and a second read of the codes must match the first; any
            // difference counts as instability.
            if (first != second || block_codes(*snapshot) != codes) ++unstable;
        } while (writing.load());
    });
    Rng writer_rng{58};
    for (int step = 0; step < 300; ++step) {
        const auto vector = spread_matrix(writer_rng, 1, dim);
        // below(index.rows()) picks a row that exists at this step.
        index.update_row(writer_rng.below(index.rows()), vector.data());
        index.append(data.data(), 20, false);
        // The first index is below 1000 and the second in [1000, 2000), so the pair is always
        // ascending and distinct, and the index never has fewer than 3000 rows, so both are valid.
        const std::vector<int64_t> doomed{writer_rng.below(1000), 1000 + writer_rng.below(1000)};
        index.delete_rows(doomed.data(), 2);
    }
    writing.store(false);
    reader.join();
    CHECK(unstable.load() == 0);
    // Each step appends 20 rows and deletes 2, a net gain of 18: 3000 + 300 * 18 = 8400.
    CHECK(index.rows() == rows + 300 * 18);
}

void test_bad_input_changes_nothing() {
    nuvaro::HammingIndex untrained;
    const std::vector<float> query(8, 0.0f);
    std::vector<int32_t> out(4);
    CHECK(!untrained.is_trained() && untrained.rows() == 0 && untrained.medians() == nullptr);
    // An untrained index refuses to search or append with std::logic_error.
    CHECK(throws<std::logic_error>([&] { untrained.search_full(query.data(), 1, 4, false, out.data()); }));
    CHECK(throws<std::logic_error>([&] { untrained.append(query.data(), 1, false); }));
    // An empty delete is allowed even when untrained and must not train the index.
    untrained.delete_rows(nullptr, 0);
    CHECK(!untrained.is_trained());

    Rng rng{41};
    const int64_t rows = 10, dim = 8;
    const auto data = spread_matrix(rng, rows, dim);
    nuvaro::HammingIndex index;
    index.fit(data.data(), rows, dim, false);
    const auto before = index.snapshot();
    // past_end holds 10, one past the last valid row 9 of this ten-row index.
    const std::vector<int64_t> unordered{4, 2}, repeated{3, 3}, past_end{2, 10};
    CHECK(throws<std::invalid_argument>([&] { index.delete_rows(unordered.data(), 2); }));
    CHECK(throws<std::invalid_argument>([&] { index.delete_rows(repeated.data(), 2); }));
    CHECK(throws<std::out_of_range>([&] { index.delete_rows(past_end.data(), 2); }));
    CHECK(throws<std::out_of_range>([&] { index.update_row(10, query.data()); }));
    CHECK(throws<std::out_of_range>([&] { index.update_row(-1, query.data()); }));
    // The same snapshot pointer shows that none of the refused calls published a new state.
    CHECK(index.snapshot() == before);

    const auto search_subset = [&](const std::vector<int64_t>& set) {
        index.search_subset(query.data(), 1, 2, set.data(), int64_t(set.size()), false, out.data());
    };
    // A subset search reports a row past the end as std::invalid_argument, unlike delete_rows,
    // which throws std::out_of_range.
    CHECK(throws<std::invalid_argument>([&] { search_subset(past_end); }));
    CHECK(throws<std::invalid_argument>([&] { search_subset(unordered); }));
    CHECK(throws<std::invalid_argument>([&] { index.search_full(query.data(), 1, -1, false, out.data()); }));
    // One mask word with every bit set covers rows 0 to 63, more than the ten rows, so only begin
    // and end limit the range.
    const uint64_t every_row = ~uint64_t(0);
    const auto search_masked = [&](int64_t begin, int64_t end) {
        nuvaro::search_masked(*index.snapshot(), query.data(), 1, 2, &every_row, begin, end, false, out.data());
    };
    // Ranges are refused when end passes the row count, begin is negative, or begin exceeds end.
    CHECK(throws<std::invalid_argument>([&] { search_masked(0, rows + 1); }));
    CHECK(throws<std::invalid_argument>([&] { search_masked(-1, 3); }));
    CHECK(throws<std::invalid_argument>([&] { search_masked(5, 4); }));

    const uint64_t stray_bit = uint64_t(1) << 8;  // past dimension 7
    // A restored code with a bit at or beyond dim must be refused, and the index keeps its earlier
    // snapshot.
    CHECK(throws<std::invalid_argument>([&] { index.restore(query.data(), dim, 1, &stray_bit); }));
    CHECK(index.snapshot() == before);
}
}  // namespace

int main() {
    use_two_threads();
    test_mutations_keep_rows_aligned();
    test_snapshot_outlives_mutations();
    test_snapshots_are_stable_under_a_concurrent_writer();
    test_bad_input_changes_nothing();
    return nuvaro_test::summary("hamming_index");
}
