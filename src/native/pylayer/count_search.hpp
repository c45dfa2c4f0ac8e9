// The counting top-k of a batch of queries (nuvaro/count_topk.hpp) as the keyword
// searches run it: the per-thread buffers are allocated with the interpreter lock held,
// so a failure is raised as the caller's MemoryError; the scoring then runs without the
// lock, stopped early by Ctrl-C.
#pragma once

#include "nuvaro/count_topk.hpp"
#include "pylayer/nuvaro_py.hpp"

#include <string>

namespace nuvaro::py {

// Fills `ids` and `scores` (batch.n_queries rows of k) from `source`, whose positions
// lie in [0, space). `function` names the caller in the MemoryError text.
template <class Source>
void search_counts(const Source& source, const nuvaro::QueryTermBatch& batch, int64_t space, int32_t k,
                   const uint8_t* mask, bool parallel, int64_t* ids, double* scores, const char* function) {
    const int team = nuvaro::search_team(parallel, batch.n_queries);
    nuvaro::CountBuffers buffers;
    if (!buffers.allocate(team, space, nuvaro::scratch_needs_in(batch, source, space), k))
        throw memory_error(std::string(function) + (team > 1 ? ": failed to allocate per-thread scoring buffers"
                                                             : ": failed to allocate scoring buffers"));
    InterruptPoll interrupt;
    interrupt.run_released([&](nuvaro::StopCheck* stop) {
        nuvaro::count_topk(source, batch, space, k, mask, team, buffers, ids, scores, stop);
        if (stop && stop->stopped()) throw nuvaro::Stopped{};
    });
}

}  // namespace nuvaro::py
