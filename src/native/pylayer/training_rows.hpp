// The float rows an 8-bit vector index keeps while its quantisation still trains again as
// its rows change (nuvaro/training_schedule.hpp), written once for the vector index and
// the streaming index: the kept batches, the schedule's one loop ("join, decide, train,
// remember"), the schedule's saved keys, and the one reader of a saved training.npy.
//
// Kept rows are a list of C-contiguous float32 batches in row order, or None when none
// are kept. A list that a checkpoint or a reader may hold is never changed in place: a
// join or an append puts a new list in its stead. Joined rows are kept with room to grow
// (at most as many rows again, never past the training size): a batch that fits is
// written in place after them, beyond the rows any earlier list shows, so that a training
// finds the rows already joined instead of copying every one beside the batches.
#pragma once

#include "nuvaro/training_schedule.hpp"
#include "pylayer/index_toolkit.hpp"

#include <algorithm>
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

// `parts` (float32 matrices `width` wide, `rows` in all) copied into one new buffer with
// room to grow; the view of the rows.
inline nb::object joined_with_room(nb::handle parts, int64_t rows, int64_t width) {
    const int64_t room = std::max(rows, std::min(2 * rows, nuvaro::kTrainingRows));
    nb::object view = slice_rows(new_array("empty", {room, width}, "float32"), 0, rows);
    numpy("concatenate")(parts, "out"_a = view);
    return view;
}

// `rows` (a float32 matrix) kept: copied, with room to grow.
inline nb::list kept_copy(nb::handle rows) {
    nb::list parts;
    parts.append(rows);
    return kept_batch(joined_with_room(parts, extent(rows, 0), extent(rows, 1)));
}

// The rows after the kept ones in the buffer they were joined into, or an invalid object
// when they were not (a copy of their own) or the buffer has fewer than `wanted` left.
inline nb::object room_after(nb::handle rows, int64_t wanted) {
    nb::object buffer = rows.attr("base");
    if (buffer.is_none() || !nb::isinstance(buffer, numpy("ndarray")) || ndim_of(buffer) != 2 || !has_dtype(buffer, "float32") ||
        extent(buffer, 1) != extent(rows, 1) || !truth(buffer.attr("flags").attr("c_contiguous")) ||
        !rows.attr("ctypes").attr("data").equal(buffer.attr("ctypes").attr("data")))
        return {};
    const int64_t n = extent(rows, 0);
    if (extent(buffer, 0) - n < wanted) return {};
    return slice_rows(buffer, n, n + wanted);
}

// `batches` and then `batch` (float32 rows of their width) as a new list: written into
// the room after a single joined matrix when it fits, else a copy of its own.
inline nb::list kept_with(nb::handle batches, nb::handle batch) {
    const int64_t added = extent(batch, 0);
    if (nb::len(batches) == 1) {
        nb::object rows = batches[nb::int_(0)];
        nb::object room = room_after(rows, added);
        if (room.is_valid()) {
            numpy("copyto")(room, batch);
            return kept_batch(slice_rows(rows.attr("base"), 0, extent(rows, 0) + added));
        }
    }
    nb::list grown(batches);
    grown.append(c_contiguous_copy(batch, "float32"));
    return grown;
}

// The kept rows as one float32 matrix. More than one batch are joined, once, into a new
// buffer with room to grow, in a new list that replaces `batches`.
inline nb::object joined_rows(nb::object& batches) {
    if (nb::len(batches) == 1) return batches[nb::int_(0)];
    int64_t rows = 0;
    for (nb::handle part : batches) rows += extent(part, 0);
    nb::object joined = joined_with_room(batches, rows, extent(batches[nb::int_(0)], 1));
    batches = kept_batch(joined);
    return joined;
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

// The schedule saved beside kept rows, for an index of `rows` rows. Directories saved
// before it was kept have neither key: their next edit trains again, as it did then. The
// rows can have moved from the last training only by the edits since, each moving them
// by one at most: a schedule claiming more would put the next training off (or forward)
// by the difference.
inline nuvaro::TrainingSchedule read_schedule(nb::handle settings, nb::handle shown, const char* file, int64_t rows) {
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
    if (!nuvaro::TrainingSchedule::accounts_for(*on, *since, rows)) {
        const std::string detail = std::string(file) + ": " + kTrainedOnKey + " (" + std::to_string(*on) + ") and the " +
                                   std::to_string(rows) + " rows held differ by more than " + kChangedKey + " (" +
                                   std::to_string(*since) + ")";
        raise_corrupted(shown, detail.c_str());
    }
    schedule.trained(*on);
    schedule.record(*since);
    return schedule;
}

// A flag of a settings file: absent (false) or a JSON boolean. Anything else (1, "true")
// is damage, refused rather than read as false: the index would then grow otherwise than
// the one saved.
inline bool read_saved_flag(nb::handle settings, nb::handle shown, const char* file, const char* key) {
    nb::object value = dict_get(settings, key);
    if (!value.is_valid()) return false;
    if (!PyBool_Check(value.ptr()))
        raise_corrupted(shown, (std::string(file) + ": " + key + " must be true or false").c_str());
    return value.is(nb::handle(Py_True));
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
