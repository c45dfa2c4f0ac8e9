// Tests of nuvaro/training_schedule.hpp: when an index trains its quantisation again.
// Rows added one at a time from nothing to the training size: every training stands
// for at least four fifths of the rows held, the last one is at the training size,
// each row is trained on a bounded number of times, and nothing trains after it.
#include "nuvaro/training_schedule.hpp"

#include <cstdint>

#include "check.hpp"

int main() {
    using nuvaro::kTrainingRows;
    using nuvaro::retrain_due;
    using nuvaro::trained_for_good;

    CHECK(!trained_for_good(kTrainingRows - 1) && trained_for_good(kTrainingRows));
    // Never trained, or emptied since: the first rows train it, whatever their number.
    CHECK(retrain_due(0, 1) && retrain_due(0, 5));
    // Crossing the training size trains again, however little the rows grew.
    CHECK(retrain_due(kTrainingRows - 1, kTrainingRows));
    CHECK(!retrain_due(1000, 1249) && retrain_due(1000, 1250));

    int64_t trained_on = 0, trainings = 0, rows_trained = 0, last = 0;
    bool lagged = false;
    for (int64_t rows = 1; rows <= kTrainingRows; ++rows) {
        if (retrain_due(trained_on, rows)) {
            trained_on = rows;
            ++trainings;
            rows_trained += rows;
            last = rows;
        }
        if (trained_on * 5 < rows * 4) lagged = true;
    }
    CHECK(!lagged);
    CHECK_MSG(last == kTrainingRows, "last training at %lld", static_cast<long long>(last));
    // About six times each row on average, as the growth is geometric (the first row is
    // in every training, 41 of them).
    CHECK_MSG(rows_trained <= 6 * kTrainingRows, "%lld rows trained over %lld trainings",
              static_cast<long long>(rows_trained), static_cast<long long>(trainings));
    return nuvaro_test::summary("training_schedule");
}
