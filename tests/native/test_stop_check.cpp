// Tests of nuvaro/stop_check.hpp and the loops that poll it: a check asks nothing within
// its first interval, a stop latches and ends a block loop before the next block, a
// coarse-stage fit or append that is stopped throws Stopped and publishes nothing, and
// each search kernel and keyword build step stops early, serially and on a team.
#include "nuvaro/stop_check.hpp"
#include "nuvaro/hamming_index.hpp"
#include "nuvaro/keyword_pending.hpp"
#include "nuvaro/l2_topk.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"

namespace {

struct Asker {
    int asked = 0;
    int stop_after = 0;  // asks answered "go on" before the first "stop"
    static bool ask(void* context) {
        auto* self = static_cast<Asker*>(context);
        return ++self->asked > self->stop_after;
    }
};

bool ask_to_stop(void*) { return true; }

template <typename F>
bool throws_stopped(F&& f) {
    try {
        f();
    } catch (const nuvaro::Stopped&) {
        return true;
    }
    return false;
}

}  // namespace

int main() {
    using namespace std::chrono_literals;
    {
        // Short work never asks.
        Asker asker;
        nuvaro::StopCheck check(&Asker::ask, &asker, 10s);
        int64_t covered = 0;
        CHECK(nuvaro::for_each_block(1000, 7, &check, [&](int64_t a, int64_t b) { covered += b - a; }));
        CHECK(covered == 1000 && asker.asked == 0);
    }
    {
        // With no interval, the second ask stops the loop before its block, and it stays stopped.
        Asker asker{0, 1};
        nuvaro::StopCheck check(&Asker::ask, &asker, 0s);
        int64_t blocks = 0;
        CHECK(!nuvaro::for_each_block(100, 10, &check, [&](int64_t, int64_t) { ++blocks; }));
        CHECK(blocks == 1 && check.stopped() && check.poll() && asker.asked == 2);
    }
    {
        nuvaro::StopCheck never;
        CHECK(!never.poll() && !never.stopped());
    }
    {
        const int64_t rows = 200000, dim = 16;
        std::vector<float> data(static_cast<size_t>(rows * dim));
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>((i * 2654435761u) % 1000) - 500.0f;
        nuvaro::HammingIndex index;
        index.fit(data.data(), 1000, dim, false);
        const auto before = index.snapshot();
        for (bool parallel : {false, true}) {
            Asker asker;
            nuvaro::StopCheck check(&Asker::ask, &asker, 0s);
            CHECK(throws_stopped([&] { index.fit(data.data(), rows, dim, parallel, &check); }));
            nuvaro::StopCheck again(&Asker::ask, &asker, 0s);
            CHECK(throws_stopped([&] { index.append(data.data(), rows, parallel, &again); }));
            CHECK(index.snapshot() == before);
        }
        // Unasked, the same calls run to the end.
        index.append(data.data(), rows, true, nullptr);
        CHECK(index.snapshot()->rows == 1000 + rows);
    }
    {
        // Coarse searches: each full, subset and per-query search stops at the first poll.
        const int64_t rows = 5000, dim = 16, n_queries = 2000, depth = 4;
        std::vector<float> data(static_cast<size_t>(rows * dim));
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>((i * 2654435761u) % 1000) - 500.0f;
        nuvaro::HammingIndex index;
        index.fit(data.data(), rows, dim, false);
        const auto block = index.snapshot();
        std::vector<int32_t> out(static_cast<size_t>(n_queries * depth));
        std::vector<int64_t> subset(100);
        for (int64_t i = 0; i < 100; ++i) subset[size_t(i)] = i * 3;
        std::vector<int32_t> listed(static_cast<size_t>(n_queries * 8));
        for (size_t i = 0; i < listed.size(); ++i) listed[i] = int32_t(i % size_t(rows));
        const auto variant = nuvaro::hamming_active_variant();
        for (bool parallel : {false, true}) {
            nuvaro::StopCheck a(&ask_to_stop, nullptr, 0s), b(&ask_to_stop, nullptr, 0s), c(&ask_to_stop, nullptr, 0s);
            CHECK(throws_stopped([&] { nuvaro::search_full(*block, data.data(), n_queries, depth, parallel, out.data(), variant, &a); }));
            CHECK(throws_stopped([&] {
                nuvaro::search_subset(*block, data.data(), n_queries, depth, subset.data(), 100, parallel, out.data(), variant, &b);
            }));
            CHECK(throws_stopped([&] {
                nuvaro::search_candidate_rows(*block, data.data(), n_queries, depth, listed.data(), 8, parallel, out.data(), variant, &c);
            }));
        }
    }
    {
        // L2 rerank, plain and sharded: the queries after the master's first run are skipped.
        const int64_t n_vectors = 64, dim = 8, n_queries = 2000, width = 4;
        const int32_t k = 2;
        std::vector<uint8_t> vectors(static_cast<size_t>(n_vectors * dim), 1), queries(static_cast<size_t>(n_queries * dim), 2);
        std::vector<int32_t> candidates(static_cast<size_t>(n_queries * width));
        for (size_t i = 0; i < candidates.size(); ++i) candidates[i] = int32_t(i % size_t(n_vectors));
        const int64_t offsets[] = {0};
        for (int threads : {1, 4}) {
            std::vector<int32_t> scratch_d(size_t(threads * k)), scratch_i(size_t(threads * k));
            for (bool sharded : {false, true}) {
                std::vector<int32_t> ids(static_cast<size_t>(n_queries * k), -7), dists(ids.size(), nuvaro::kFillDistance);
                nuvaro::StopCheck stop(&ask_to_stop, nullptr, 0s);
                if (sharded)
                    nuvaro::l2_topk_shards(vectors.data(), n_vectors, offsets, 1, queries.data(), n_queries, dim, candidates.data(),
                                           width, k, threads, scratch_d.data(), scratch_i.data(), ids.data(), dists.data(),
                                           nullptr, 0, &stop);
                else
                    nuvaro::l2_topk_over_candidates(vectors.data(), n_vectors, queries.data(), n_queries, dim, candidates.data(),
                                                    width, k, nuvaro::TopKSelection::MaxHeap, threads, scratch_d.data(),
                                                    scratch_i.data(), ids.data(), dists.data(), nullptr, 0, &stop);
                CHECK_MSG(stop.stopped() && std::count(ids.begin(), ids.end(), -7) > 0,
                          "threads %d sharded %d", threads, int(sharded));
            }
        }
    }
    {
        // Keyword build steps: document rows and term rows both stop between runs of rows.
        nuvaro::TokenBatch batch;
        for (int d = 0; d < 40000; ++d) {
            batch.add("common");
            batch.add("t" + std::to_string(d));
            batch.finish_row();
        }
        std::vector<int32_t> token_term(static_cast<size_t>(batch.tokens().size()));
        for (size_t t = 0; t < token_term.size(); ++t) token_term[t] = int32_t(t);
        const int32_t n_terms = int32_t(token_term.size());
        nuvaro::StopCheck first(&ask_to_stop, nullptr, 0s);
        CHECK(throws_stopped([&] { nuvaro::document_terms(batch, token_term, n_terms, &first); }));
        const nuvaro::DocumentTerms documents = nuvaro::document_terms(batch, token_term, n_terms);
        nuvaro::StopCheck second(&ask_to_stop, nullptr, 0s);
        CHECK(throws_stopped([&] { nuvaro::build_postings(documents, n_terms, &second); }));
        nuvaro::StopCheck third(&ask_to_stop, nullptr, 0s);
        nuvaro::PendingEdits edits;
        edits.reset(documents.size());
        edits.append(documents, n_terms);
        CHECK(throws_stopped([&] { edits.merged(documents, n_terms, &third); }));
    }
    return nuvaro_test::summary("stop_check");
}
