// Tests of nuvaro/training_schedule.hpp: when an index trains its quantisation again.
// Rows added one at a time from nothing to the training size: every training stands
// for at least four fifths of the rows held, each row is trained on a bounded number of
// times, no two trainings come within 5 % of each other, and nothing trains after the
// training size. Edits that replace the rows (updates, deletes) count as growth does.
#include "nuvaro/training_schedule.hpp"

#include <cstdint>
#include <initializer_list>

#include "check.hpp"

namespace {

// Adds rows one at a time from `start` rows trained on to the training size; returns the
// rows of the last training and counts how many trainings came within 5 % of the one
// before.
struct Run {
    int64_t last = 0, trainings = 0, rows_trained = 0, too_close = 0;
    bool lagged = false;
};

Run grow_one_at_a_time(int64_t start) {
    nuvaro::TrainingSchedule schedule;
    schedule.trained(start);
    Run run;
    run.last = start;
    for (int64_t rows = start + 1; rows <= nuvaro::kTrainingRows + 100; ++rows) {
        schedule.record(1);
        if (schedule.due(rows)) {
            if (run.last > 0 && rows * 20 < run.last * 21) ++run.too_close;
            schedule.trained(rows);
            ++run.trainings;
            run.rows_trained += rows;
            run.last = rows;
        }
        if (rows < nuvaro::kTrainingRows && schedule.trained_on * 5 < rows * 4) run.lagged = true;
    }
    return run;
}

}  // namespace

int main() {
    using nuvaro::kTrainingRows;
    using nuvaro::retrain_due;
    using nuvaro::trained_for_good;

    CHECK(!trained_for_good(kTrainingRows - 1) && trained_for_good(kTrainingRows));
    // Never trained, or emptied since: the first rows train it, whatever their number;
    // nothing held, nothing to train on.
    CHECK(retrain_due(0, 0, 1) && retrain_due(0, 3, 5));
    CHECK(!retrain_due(0, 0, 0) && !retrain_due(100, 100, 0));
    // A quarter of the trained rows changed, whichever way.
    CHECK(!retrain_due(1000, 249, 1249) && retrain_due(1000, 250, 1250));
    CHECK(retrain_due(1000, 999, 1) && retrain_due(1000, 1000, 1000));  // all but one deleted; all updated
    CHECK(!retrain_due(1000, 249, 1000));
    // Crossing the training size trains again unless the last training held all but 5 %.
    CHECK(retrain_due(kTrainingRows - 1000, 1000, kTrainingRows));
    CHECK(!retrain_due(16172, 212, kTrainingRows));
    CHECK(!retrain_due(kTrainingRows - 1, 1, kTrainingRows));

    for (int64_t start : {0, 1, 7, 1000, 12000, 15000, 16000}) {
        const Run run = grow_one_at_a_time(start);
        CHECK_MSG(!run.lagged, "from %lld", static_cast<long long>(start));
        CHECK_MSG(run.too_close == 0, "from %lld: %lld trainings within 5 %% of the one before",
                  static_cast<long long>(start), static_cast<long long>(run.too_close));
        // The last training stands for the training size within 5 %.
        CHECK_MSG(run.last * 21 >= kTrainingRows * 20 && run.last <= kTrainingRows, "from %lld: last at %lld",
                  static_cast<long long>(start), static_cast<long long>(run.last));
        // About six times each row on average, as the growth is geometric (the first row
        // is in every training).
        CHECK_MSG(run.rows_trained <= 6 * kTrainingRows, "%lld rows trained over %lld trainings",
                  static_cast<long long>(run.rows_trained), static_cast<long long>(run.trainings));
    }

    // The schedule's memory: a training forgets the edits; forgetting makes the next rows
    // train; a saved schedule is plausible only below the training size.
    nuvaro::TrainingSchedule schedule;
    schedule.trained(400);
    schedule.record(99);
    CHECK(!schedule.due(300));
    schedule.record(1);
    CHECK(schedule.due(300));
    schedule.trained(300);
    CHECK(schedule.changed == 0 && !schedule.due(300));
    schedule.forget();
    CHECK(schedule.trained_on == 0 && schedule.due(1));
    CHECK(nuvaro::TrainingSchedule::plausible(0, 0) && nuvaro::TrainingSchedule::plausible(400, 99));
    CHECK(!nuvaro::TrainingSchedule::plausible(kTrainingRows, 0) && !nuvaro::TrainingSchedule::plausible(-1, 0));
    CHECK(!nuvaro::TrainingSchedule::plausible(10, 11) && !nuvaro::TrainingSchedule::plausible(10, -1));
    // The rows held move from the last training by at most one per edit since, either way.
    CHECK(nuvaro::TrainingSchedule::accounts_for(300, 40, 340) && nuvaro::TrainingSchedule::accounts_for(300, 40, 260));
    CHECK(nuvaro::TrainingSchedule::accounts_for(300, 40, 300) && nuvaro::TrainingSchedule::accounts_for(0, 0, 0));
    CHECK(!nuvaro::TrainingSchedule::accounts_for(16000, 40, 340) && !nuvaro::TrainingSchedule::accounts_for(300, 40, 341));
    return nuvaro_test::summary("training_schedule");
}
