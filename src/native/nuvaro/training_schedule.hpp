// When an 8-bit vector index trains its quantisation again as it grows. Its bins span each
// dimension's observed range and its coarse codes split at each dimension's median; a
// training set of a few rows stands for neither, so an index trained from fewer than
// kTrainingRows rows keeps them and trains again, on every row it holds, as its rows
// change. Retraining at every edit would cost O(kTrainingRows^2 * dim) for rows added one
// at a time; it happens instead whenever the rows added, updated or deleted since the last
// training reach a quarter of what that training held, and once more on reaching
// kTrainingRows, so each row is trained on a bounded number of times (for rows added one
// at a time about six on average, the first row in every training) while the training
// never lags the rows by more than 20 %. That last training is skipped when the rows
// added, updated or deleted since the one before are fewer than a twentieth of what it
// held (for rows only added: when it held more than 1/1.05 of them): two full trainings
// so close apart would cost twice for the same tables.
#pragma once

#include <cstdint>

namespace nuvaro {

// Chosen from measured recall@10 (benchmarks/README.md, "Training as the index grows").
constexpr int64_t kTrainingRows = 16384;

// Rows held that stand for the data: the index trains no more.
inline bool trained_for_good(int64_t rows) { return rows >= kTrainingRows; }

// Whether an index that last trained on `trained_on` rows (0: never, or since emptied),
// of which `changed` were added, updated or deleted since, trains again now that it holds
// `rows`.
inline bool retrain_due(int64_t trained_on, int64_t changed, int64_t rows) {
    if (rows <= 0) return false;  // nothing to train on
    if (trained_on <= 0) return true;
    if (trained_for_good(rows)) return changed * 20 >= trained_on;
    return changed * 4 >= trained_on;
}

// The schedule's memory: the rows of the last training and the edits since.
struct TrainingSchedule {
    int64_t trained_on = 0;
    int64_t changed = 0;

    void record(int64_t rows) { changed += rows; }
    bool due(int64_t rows) const { return retrain_due(trained_on, changed, rows); }
    void trained(int64_t rows) {
        trained_on = rows;
        changed = 0;
    }
    void forget() { trained(0); }
    // What a saved schedule may hold: a training below the training size, and fewer edits
    // since than would have made it train again.
    static bool plausible(int64_t trained_on, int64_t changed) {
        return trained_on >= 0 && trained_on < kTrainingRows && changed >= 0 && changed <= trained_on;
    }
    // Whether `rows` can be held after `changed` edits since a training on `trained_on`
    // rows: an add or a delete moves the rows by one, an update not at all.
    static bool accounts_for(int64_t trained_on, int64_t changed, int64_t rows) {
        const int64_t moved = rows > trained_on ? rows - trained_on : trained_on - rows;
        return moved <= changed;
    }
};

}  // namespace nuvaro
