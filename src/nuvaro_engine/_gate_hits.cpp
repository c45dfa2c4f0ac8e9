// nuvaro_engine._gate_hits: the gated index's check of what a restricted search hands
// back, hit by hit, against the positions the call allowed (a prepared candidate set,
// whose mask is made once per set). A hit's id is looked up in the store's ids (an
// exact-str dict of id -> key) and its key turned into a store position; raw hits are
// positions already. Only exact types are read here: anything else is left to the
// Python path, which reads any hit.
#include "nuvaro/hit_positions.hpp"
#include "pylayer/index_toolkit.hpp"
#include "pylayer/nuvaro_py.hpp"
#include "pylayer/prepared_candidates.hpp"

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

constexpr const char* kModuleDoc = "The gated index's check of the hits a restricted search hands back.";

// Left to the Python path: a hit or an id of another type than this path reads.
constexpr int64_t kNotRead = -2;

struct Allowed {
    std::shared_ptr<const std::vector<uint64_t>> bits;
    int64_t rows = 0;
};

Allowed allowed_of(nb::handle set) {
    PreparedCandidatesState* state = prepared_candidates(set);
    if (state == nullptr) raise(PyExc_TypeError, "allowed must be a prepared candidate set");
    Allowed allowed;
    if (state->count == 0) return allowed;
    allowed.rows = state->data[state->count - 1] + 1;  // strictly ascending: the last is the highest
    if (allowed.rows <= 0) {
        allowed.rows = 0;
        return allowed;
    }
    std::optional<GilRelease> unlocked;
    if (state->count >= nuvaro::kCandidatePassReleaseAt) unlocked.emplace();
    allowed.bits = state->bits_below(allowed.rows);
    return allowed;
}

struct Keys {
    PyObject* dict;
    const int64_t* gone;
    int64_t gone_count;
    const int64_t* recent;
    int64_t recent_count;
};

// 1: the hit is allowed; 0: it is not (or its id is not held); kNotRead: left to Python.
int64_t check_hit(PyObject* hit, PyTypeObject* hit_type, const Keys& keys, const Allowed& allowed) {
    if (Py_TYPE(hit) != hit_type || PyTuple_GET_SIZE(hit) < 2) return kNotRead;
    PyObject* id = PyTuple_GET_ITEM(hit, 1);
    // An exact str hashes and compares without running interpreter code, and the dict
    // holds exact str keys and int values only.
    if (!PyUnicode_CheckExact(id)) return kNotRead;
    PyObject* key_object = PyDict_GetItemWithError(keys.dict, id);
    if (key_object == nullptr) {
        if (PyErr_Occurred()) throw_current_error();
        return 0;
    }
    if (!PyLong_CheckExact(key_object)) return kNotRead;
    const long long key = PyLong_AsLongLong(key_object);
    if (key == -1 && PyErr_Occurred()) throw_current_error();
    int64_t position = nuvaro::key_position(key, keys.gone, keys.gone_count);
    position -= key - nuvaro::key_position(key, keys.recent, keys.recent_count);
    return nuvaro::marked(allowed.bits ? allowed.bits->data() : nullptr, allowed.rows, position) ? 1 : 0;
}

constexpr auto kFirstOutsideSig = signature(
    "first_outside",
    {required("allowed", "object"), required("hits", "object"), required("hit_type", "type"),
     required("keys", "dict[str, int]"), required("gone", "npt.NDArray[np.int64]"),
     required("recent", "npt.NDArray[np.int64]")},
    returns("int"));
nb::object first_outside(nb::handle, const ArgsOf<kFirstOutsideSig>& a) {
    const Allowed allowed = allowed_of(a[ARG(allowed)]);
    nb::object hits = a[ARG(hits)];
    if (!PyList_CheckExact(hits.ptr())) {
        // Raw hits: one-dimensional int64 positions, -1 for an empty slot.
        ArrayView<int64_t, 1> positions = ArrayView<int64_t, 1>::acquire(hits);
        int64_t found;
        {
            std::optional<GilRelease> unlocked;
            if (positions.shape(0) >= nuvaro::kCandidatePassReleaseAt) unlocked.emplace();
            found = nuvaro::first_unmarked(positions.data(), positions.shape(0),
                                           allowed.bits ? allowed.bits->data() : nullptr, allowed.rows);
        }
        return nb::int_(found);
    }
    nb::object hit_type = a[ARG(hit_type)];
    nb::object dict = a[ARG(keys)];
    if (!PyType_Check(hit_type.ptr()) || !PyDict_CheckExact(dict.ptr())) return nb::int_(kNotRead);
    ArrayView<int64_t, 1> gone = ArrayView<int64_t, 1>::acquire(a[ARG(gone)]);
    ArrayView<int64_t, 1> recent = ArrayView<int64_t, 1>::acquire(a[ARG(recent)]);
    const Keys keys{dict.ptr(), gone.data(), gone.shape(0), recent.data(), recent.shape(0)};
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(hit_type.ptr());
    int64_t number = 0;
    // No interpreter code runs between two reads of the lists (exact types, exact str
    // keys), so the borrowed items stay theirs; the signal check between entries reads
    // every item afresh after it.
    for (Py_ssize_t e = 0; e < PyList_GET_SIZE(hits.ptr()); ++e) {
        if ((e & 0xFFF) == 0xFFF) check_interrupt();
        if (e >= PyList_GET_SIZE(hits.ptr())) break;
        PyObject* entry = PyList_GET_ITEM(hits.ptr(), e);
        if (PyList_CheckExact(entry)) {
            for (Py_ssize_t h = 0; h < PyList_GET_SIZE(entry); ++h, ++number) {
                const int64_t verdict = check_hit(PyList_GET_ITEM(entry, h), type, keys, allowed);
                if (verdict != 1) return nb::int_(verdict == kNotRead ? kNotRead : number);
            }
        } else {
            const int64_t verdict = check_hit(entry, type, keys, allowed);
            if (verdict != 1) return nb::int_(verdict == kNotRead ? kNotRead : number);
            ++number;
        }
    }
    return nb::int_(int64_t{-1});
}

}  // namespace

NB_MODULE(_gate_hits, m) {
    bind_module(m);
    bind_toolkit_names(m);
    m.doc() = kModuleDoc;
    adopt_prepared_candidates_class();
    add_functions(m, {function<kFirstOutsideSig, first_outside>(
                         "The number of the first hit (in result order) outside the allowed set, its id not "
                         "held by the store or its position not allowed; -1 when every hit is allowed; -2 when "
                         "a hit or an id is of a type that this check does not read. Raw hits are a "
                         "one-dimensional int64 array of positions (-1 for an empty slot).")});
}
