// When an 8-bit vector index trains its quantisation again as it grows. Its bins span each
// dimension's observed range and its coarse codes split at each dimension's median; a
// training set of a few rows stands for neither, so an index trained from fewer than
// kTrainingRows rows keeps them and trains again, on every row it holds, as it grows.
// Retraining at every add would cost O(kTrainingRows^2 * dim) for rows added one at a
// time; it happens instead whenever the rows have grown by a quarter since the last
// training, and once more on reaching kTrainingRows: 41 trainings for rows added one at a
// time, a row trained on about six times on average (the first row in all 41, the last in
// one), while the training never lags the rows by more than 20 %.
#pragma once

#include <cstdint>

namespace nuvaro {

// Chosen from measured recall@10 (benchmarks/README.md, "Training as the index grows").
constexpr int64_t kTrainingRows = 16384;

// Rows held that stand for the data: the index trains no more.
inline bool trained_for_good(int64_t rows) { return rows >= kTrainingRows; }

// Whether an index that last trained on `trained_on` rows (0: never, or since emptied)
// trains again now that it holds `rows`.
inline bool retrain_due(int64_t trained_on, int64_t rows) {
    if (trained_for_good(rows) || trained_on <= 0) return true;
    return rows - trained_on >= (trained_on + 3) / 4;
}

}  // namespace nuvaro
