// nuvaro_engine._gate_hits: the gated index's check of what a restricted search hands
// back, hit by hit, against the positions the call allowed (a prepared candidate set,
// whose mask is made once per set). A hit's id is looked up in the store's ids (an
// exact-str dict of id -> key) and its key turned into a store position; raw hits are
// positions already. Only exact types are read here: anything else is left to the
// Python path, which reads any hit. What passes is handed back as it was checked: the
// hits in new lists, never the lists the inner index still holds.
#include "nuvaro/hit_positions.hpp"
#include "pylayer/index_toolkit.hpp"
#include "pylayer/nuvaro_py.hpp"
#include "pylayer/prepared_candidates.hpp"
#include "pylayer/result_hits.hpp"

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

constexpr const char* kModuleDoc = "The gated index's check of the hits a restricted search hands back.";

struct Allowed {
    std::shared_ptr<const std::vector<uint64_t>> bits;
    int64_t rows = 0;

    const uint64_t* mask() const noexcept { return bits ? bits->data() : nullptr; }
};

Allowed allowed_of(nb::handle set) {
    PreparedCandidatesState* state = prepared_candidates(set);
    if (state == nullptr) raise(PyExc_TypeError, "allowed must be a prepared candidate set");
    Allowed allowed;
    if (state->count == 0 || state->data[state->count - 1] < 0) return allowed;
    allowed.rows = state->data[state->count - 1] + 1;  // strictly ascending: the last is the highest
    std::optional<GilRelease> unlocked;
    if (state->count >= nuvaro::kCandidatePassReleaseAt) unlocked.emplace();
    allowed.bits = state->bits_below(allowed.rows);
    return allowed;
}

constexpr auto kFirstOutsideSig = signature(
    "first_outside", {required("allowed", "object"), required("positions", "npt.NDArray[np.int64]")},
    returns("int"));
nb::object first_outside(nb::handle, const ArgsOf<kFirstOutsideSig>& a) {
    const Allowed allowed = allowed_of(a[ARG(allowed)]);
    ArrayView<int64_t, 1> positions = ArrayView<int64_t, 1>::acquire(a[ARG(positions)]);
    std::optional<GilRelease> unlocked;
    if (positions.shape(0) >= nuvaro::kCandidatePassReleaseAt) unlocked.emplace();
    return nb::int_(nuvaro::first_unmarked(positions.data(), positions.shape(0), allowed.mask(), allowed.rows));
}

constexpr auto kCheckedHitsSig = signature(
    "checked_hits",
    {required("allowed", "object"), required("hits", "object"), required("hit_type", "type"),
     required("keys", "dict[str, int]"), required("gone", "npt.NDArray[np.int64]"),
     required("recent", "npt.NDArray[np.int64]")},
    returns("list[Any] | int"));
nb::object checked_hits(nb::handle, const ArgsOf<kCheckedHitsSig>& a) {
    const Allowed allowed = allowed_of(a[ARG(allowed)]);
    ArrayView<int64_t, 1> gone = ArrayView<int64_t, 1>::acquire(a[ARG(gone)]);
    ArrayView<int64_t, 1> recent = ArrayView<int64_t, 1>::acquire(a[ARG(recent)]);
    auto inside = [&](int64_t key) {
        const int64_t position = nuvaro::key_position(key, gone.data(), gone.shape(0), recent.data(), recent.shape(0));
        return nuvaro::marked(allowed.mask(), allowed.rows, position);
    };
    CheckedHits checked = check_hits(a[ARG(hits)], a[ARG(hit_type)], a[ARG(keys)], inside);
    if (checked.outside != -1) return nb::int_(checked.outside);
    return std::move(checked.hits);
}

constexpr auto kKeyPositionsSig = signature(
    "key_positions",
    {required("keys", "npt.NDArray[np.int64]"), required("gone", "npt.NDArray[np.int64]"),
     required("recent", "npt.NDArray[np.int64]")},
    returns("npt.NDArray[np.int64]"));
nb::object key_positions(nb::handle, const ArgsOf<kKeyPositionsSig>& a) {
    ArrayView<int64_t, 1> keys = ArrayView<int64_t, 1>::acquire(a[ARG(keys)]);
    ArrayView<int64_t, 1> gone = ArrayView<int64_t, 1>::acquire(a[ARG(gone)]);
    ArrayView<int64_t, 1> recent = ArrayView<int64_t, 1>::acquire(a[ARG(recent)]);
    const int64_t count = keys.shape(0);
    nb::object out = new_array("empty", {count}, "int64");
    ArrayView<int64_t, 1> target = ArrayView<int64_t, 1>::acquire(out);
    int64_t* written = target.mutable_data();
    std::optional<GilRelease> unlocked;
    if (count >= nuvaro::kCandidatePassReleaseAt) unlocked.emplace();
    for (int64_t i = 0; i < count; ++i) {
        const int64_t key = keys.data()[i];
        written[i] = key < 0 ? -1 : nuvaro::key_position(key, gone.data(), gone.shape(0), recent.data(), recent.shape(0));
    }
    return out;
}

}  // namespace

NB_MODULE(_gate_hits, m) {
    bind_module(m);
    bind_toolkit_names(m);
    m.doc() = kModuleDoc;
    adopt_prepared_candidates_class();
    add_functions(m, {function<kKeyPositionsSig, key_positions>(
                          "The store's position of each key: the key less the deleted keys below it, in `gone` "
                          "and `recent` (each ascending, the two sharing none); -1 for a negative key."),
                      function<kFirstOutsideSig, first_outside>(
                          "The number of the first of the raw hits `positions` (one-dimensional int64, -1 for "
                          "an empty slot) that the allowed set does not hold; -1 when it holds every one."),
                      function<kCheckedHitsSig, checked_hits>(
                          "The hits (a list of hits or of lists of hits) in new lists of the same shape when "
                          "every hit is allowed, the very hits that were checked; otherwise the number of the "
                          "first hit (in result order) outside the allowed set, its id not held by the store or "
                          "its position not allowed, or -2 when a hit or an id is of a type that this check does "
                          "not read.")});
}
