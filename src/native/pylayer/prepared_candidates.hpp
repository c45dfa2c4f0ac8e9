// A candidate set checked once and searched many times (`_PreparedCandidates`, made
// in nuvaro_engine.kernels.core): a candidate store hands out the same read-only array
// for the same question until a write changes the answer, so the check that it is
// strictly ascending, and the bit mask a search of most rows reads, are paid once per
// set instead of once per search.
//
// The positions are an int64 array over an immutable `bytes` buffer (a set given in
// any other form is copied into one), so nothing can write them while searches read
// them without the interpreter lock. The mask is built on first use, without the lock,
// by one thread while others that need it wait.
#pragma once

#include "nuvaro/candidate_set.hpp"
#include "pylayer/native_class.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace nuvaro::py {

struct PreparedCandidatesState {
    NUVARO_OBJECT_FIELDS(positions)  // the frozen int64 array, strictly ascending
    const int64_t* data = nullptr;
    int64_t count = 0;

    std::mutex bits_lock;
    std::shared_ptr<const std::vector<uint64_t>> bits;  // rows below bits_rows
    int64_t bits_rows = 0;

    // The entries that name rows of an index of n rows: [first, last) of data.
    std::pair<int64_t, int64_t> in_range(int64_t n) const noexcept {
        const int64_t* first = std::lower_bound(data, data + count, int64_t{0});
        const int64_t* last = std::lower_bound(first, data + count, std::max<int64_t>(n, 0));
        return {first - data, last - data};
    }

    // A mask of the set's rows below `rows` ((rows + 63) / 64 words at least), made
    // once and grown only when a larger index asks. Without the interpreter lock.
    std::shared_ptr<const std::vector<uint64_t>> bits_below(int64_t rows) {
        std::lock_guard<std::mutex> lock(bits_lock);
        if (bits && bits_rows >= rows) return bits;
        auto made = std::make_shared<std::vector<uint64_t>>(static_cast<size_t>((rows + 63) / 64), 0);
        const auto [first, last] = in_range(rows);
        // Checked at construction and immutable since, so every entry marks.
        nuvaro::mark_ascending_positions(data + first, last - first, rows, made->data());
        bits = std::move(made);
        bits_rows = rows;
        return bits;
    }
};
using PreparedCandidatesClass = NativeClass<PreparedCandidatesState>;

// Every module that reads prepared sets natively takes the class from
// nuvaro_engine.kernels.core when it is imported, so a set is recognised by its exact
// type (a name a caller can rebind is never trusted with the instance's layout).
inline void adopt_prepared_candidates_class() {
    if (PreparedCandidatesClass::type != nullptr) return;
    nb::object cls = nb::module_::import_("nuvaro_engine.kernels.core").attr("_PreparedCandidates");
    if (!PyType_Check(cls.ptr()) ||
        reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_basicsize !=
            static_cast<Py_ssize_t>(sizeof(PreparedCandidatesClass::Instance)))
        raise(PyExc_ImportError, "nuvaro_engine.kernels.core._PreparedCandidates is not the native class");
    // Held for the life of the process, as the module that made it is.
    PreparedCandidatesClass::type = reinterpret_cast<PyTypeObject*>(cls.release().ptr());
}

// The state of a prepared set (its exact class, not a subclass), or nullptr for
// anything else and for a set whose positions the collector has cleared.
inline PreparedCandidatesState* prepared_candidates(nb::handle object) {
    if (PreparedCandidatesClass::type == nullptr || Py_TYPE(object.ptr()) != PreparedCandidatesClass::type)
        return nullptr;
    PreparedCandidatesState& state = PreparedCandidatesClass::state(object);
    return state.positions.is_none() ? nullptr : &state;
}

}  // namespace nuvaro::py
