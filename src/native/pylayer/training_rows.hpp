// The float rows an 8-bit vector index keeps while its quantisation still trains again as
// its rows change (nuvaro/training_schedule.hpp), written once for the vector index and
// the streaming index: the kept batches, the schedule's one loop ("join, decide, train,
// remember"), the schedule's saved keys, and the one reader of a saved training.npy.
//
// Kept rows are a list of C-contiguous float32 batches in row order, or None when none
// are kept. A list that a checkpoint or a reader may hold is never joined in place: the
// join puts one new list in its stead.
#pragma once

#include "nuvaro/training_schedule.hpp"
#include "pylayer/index_toolkit.hpp"

#include <optional>
#include <string>

namespace nuvaro::py {

inline constexpr char kTrainingFile[] = "training.npy";
inline constexpr char kTrainedOnKey[] = "trained_on";
inline constexpr char kChangedKey[] = "changed_since_training";

// One batch as kept rows: a new list.
inline nb::list kept_batch(nb::handle rows) {
    nb::list batches;
    batches.append(rows);
    return batches;
}

// The kept rows as one float32 matrix. More than one batch are joined, once, into a new
// list that replaces `batches`.
inline nb::object joined_rows(nb::object& batches) {
    if (nb::len(batches) == 1) return batches[nb::int_(0)];
    nb::object rows = numpy("concatenate")(batches);
    batches = kept_batch(rows);
    return rows;
}

// After an edit recorded in `schedule` (its rows already in `batches`), with `rows` now
// held: trains on every kept row, through `train(matrix)`, when the schedule says so, and
// remembers it; lets the rows go once they stand for the data. Returns whether it
// trained. A failure in `train` leaves `batches` and `schedule` for the caller's rollback.
template <typename Train>
bool train_when_due(nb::object& batches, nuvaro::TrainingSchedule& schedule, int64_t rows, Train&& train) {
    const bool due = schedule.due(rows);
    if (due) {
        train(joined_rows(batches));
        schedule.trained(rows);
    }
    if (nuvaro::trained_for_good(rows)) {
        batches = nb::none();
        schedule.forget();
    }
    return due;
}

// The schedule's keys in a settings file, written while rows are kept.
inline void write_schedule(nb::dict& settings, const nuvaro::TrainingSchedule& schedule) {
    settings[kTrainedOnKey] = nb::int_(schedule.trained_on);
    settings[kChangedKey] = nb::int_(schedule.changed);
}

// The schedule saved beside kept rows. Directories saved before it was kept have neither
// key: their next edit trains again, as it did then.
inline nuvaro::TrainingSchedule read_schedule(nb::handle settings, nb::handle shown, const char* file) {
    nb::object trained_on = dict_get(settings, kTrainedOnKey), changed = dict_get(settings, kChangedKey);
    nuvaro::TrainingSchedule schedule;
    if (!trained_on.is_valid() && !changed.is_valid()) return schedule;
    const std::string refusal = std::string(file) + ": " + kTrainedOnKey + " and " + kChangedKey +
                                " must be whole numbers, 0 <= " + kChangedKey + " <= " + kTrainedOnKey + " < " +
                                std::to_string(nuvaro::kTrainingRows);
    if (!trained_on.is_valid() || !changed.is_valid() || !is_whole_number(trained_on) || !is_whole_number(changed))
        raise_corrupted(shown, refusal.c_str());
    const std::optional<int64_t> on = to_index64_if_fits(trained_on), since = to_index64_if_fits(changed);
    if (!on || !since || !nuvaro::TrainingSchedule::plausible(*on, *since)) raise_corrupted(shown, refusal.c_str());
    schedule.trained(*on);
    schedule.record(*since);
    return schedule;
}

// training.npy in `directory`, when saved: `rows` finite float32 rows, `width` wide,
// fewer than it takes to train for good (so its size is bounded before it is read), as
// kept rows; None when there is no such file. A link that leads nowhere is damage, not a
// missing file, refused as a link to anything but a regular file is.
inline nb::object read_kept_rows(nb::handle directory, nb::handle shown, int64_t rows, int64_t width,
                                 const std::string& refusal) {
    nb::object path = path_join(directory, kTrainingFile);
    if (!path_exists(path)) {
        if (truth(path.attr("is_symlink")()))
            raise_corrupted(shown, (std::string(kTrainingFile) + " is not a regular file").c_str());
        return nb::none();
    }
    if (nuvaro::trained_for_good(rows)) raise_corrupted(shown, refusal.c_str());
    return kept_batch(read_finite_float_rows(path, shown, rows, width, refusal.c_str()));
}

}  // namespace nuvaro::py
