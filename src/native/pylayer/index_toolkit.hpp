// What every index does with the interpreter, written once: the id list and its
// id -> position map, the id errors, hit lists of SearchResult records, query batches cut
// into chunks by the batching policy, and saved directories (config.json, ids.json,
// validated reads, legacy pickles refused unread). Module-level names it uses are looked
// up on the binding's own module at call time: `np`, `json`, `Path`, `SearchResult`,
// `resolve_batch_size`, `write_config`, `reject_legacy_pickle`.
#pragma once

#include "nuvaro/atomic_directory.hpp"
#include "pylayer/nuvaro_py.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <string>

namespace nuvaro::py {

// ---------------------------------------------------------------------------
// Ids
// ---------------------------------------------------------------------------

// "0", "1", ..., the names of rows that were never given ids.
inline nb::list default_ids(int64_t count) {
    nb::list ids;
    for (int64_t i = 0; i < count; ++i) ids.append(nb::str(std::to_string(i).c_str()));
    return ids;
}

// id -> position over a snapshot of `ids`: a __hash__ or __eq__ that changes the list
// cannot change what is walked. A later id wins over an earlier equal one, as a dict
// built in a loop does.
inline nb::dict position_map(nb::handle ids) {
    nb::tuple snapshot = snapshot_tuple(ids);
    nb::dict positions;
    const size_t count = snapshot.size();
    for (size_t p = 0; p < count; ++p) positions[snapshot[p]] = nb::int_(p);
    return positions;
}

// Ids are written to ids.json by json.dumps and read back by json.loads, so an index
// takes only ids that come back as themselves: str, int, bool, finite float and None. A
// tuple would come back a list (no longer hashable), bytes cannot be written at all, a
// NaN is not equal to itself, and a subclass comes back as its base.
inline bool survives_save_and_load(nb::handle id) {
    PyObject* value = id.ptr();
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyBool_Type || value == Py_None) return true;
    return type == &PyFloat_Type && std::isfinite(PyFloat_AS_DOUBLE(value));
}

// TypeError naming the first new id that would not survive a save and a load; called
// before a change touches anything.
inline void require_saveable_ids(const nb::tuple& ids) {
    for (nb::handle id : ids) {
        if (survives_save_and_load(id)) continue;
        if (Py_TYPE(id.ptr()) == &PyFloat_Type)
            raise_format(PyExc_TypeError,
                         "ids must be str, int, bool, finite float or None to be saved and loaded back, got float %R",
                         id.ptr());
        raise_format(PyExc_TypeError,
                     "ids must be str, int, bool, finite float or None to be saved and loaded back, got %.200s",
                     Py_TYPE(id.ptr())->tp_name);
    }
}

// A loaded id list: exactly a list of ids that `require_saveable_ids` takes.
inline bool is_saved_id_list(nb::handle ids) {
    if (!PyList_CheckExact(ids.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()); ++i)
        if (!survives_save_and_load(PyList_GET_ITEM(ids.ptr(), i))) return false;
    return true;
}

constexpr const char* kSavedIdsFault = "ids.json must hold a list of ids (str, int, bool, finite number or null)";

// KeyError "IDs not in index: <printed ids>" (a set or a list display, as the caller
// gathered them).
[[noreturn]] inline void raise_ids_not_in_index(nb::handle missing) {
    raise_with_argument(PyExc_KeyError, nb::str("IDs not in index: {}").format(nb::str(missing)));
}

// ValueError "IDs already in index: <list display>. Use update() to replace."
[[noreturn]] inline void raise_ids_already_in_index(nb::handle present) {
    raise_format(PyExc_ValueError, "IDs already in index: %S. Use update() to replace.", present.ptr());
}

// The set of `given` ids that `held` does not contain, or an empty set.
inline nb::object missing_id_set(nb::handle given, nb::handle held) {
    nb::set wanted = set_of(snapshot_tuple(given));
    nb::set present = set_of(snapshot_tuple(held));
    return steal_or_throw(PyNumber_Subtract(wanted.ptr(), present.ptr()));
}

// The INFO log of a change that is already in place. A log call that raises (a logger
// replaced or misconfigured) cannot undo the change, so its error goes to the
// interpreter's unraisable-exception hook and the change returns as the success it is.
template <typename... Args>
void log_committed_change(nb::handle logger, const char* format, Args&&... args) noexcept {
    try {
        nb::object log = nb::borrow(logger).attr("info");
        log(format, std::forward<Args>(args)...);
    } catch (nb::python_error& error) {
        error.restore();
        PyErr_WriteUnraisable(logger.ptr());
    } catch (...) {
        PyErr_Clear();
    }
}

// ---------------------------------------------------------------------------
// Readers and writers
// ---------------------------------------------------------------------------

// One per index: changes take it exclusively, searches and saves share it, so a search
// sees the stages and the id list of one state, never a change half-made.
//
// Writer-preferring: once a change waits, new searches wait behind it, so a change
// beside searches that run back to back still gets in. A thread that already holds the
// lock (a callback of a change or a search calling into the same index) is never made
// to wait: a search there goes straight through, so a waiting writer cannot deadlock
// it against itself. A change there is refused with RuntimeError before anything moves:
// the outer call still works on the lists and postings it read, and an inner change
// would replace them under it. The one nested change allowed is a change's own call of
// a public method (a Python subclass's `fit` that calls the native one), opened by
// `own_call` for exactly one entry. Waiting releases the interpreter lock, so a thread
// that holds the index lock can always get the interpreter back.
class IndexLock {
    struct Hold {
        int depth = 0;
        bool exclusive = false;
        bool own_call_open = false;
    };

public:
    class Guard {
    public:
        Guard(IndexLock& lock, bool exclusive) : lock_(lock) {
            auto& table = held();
            auto found = table.find(&lock_);
            if (found != table.end()) {
                Hold& hold = found->second;
                if (exclusive) {
                    if (!(hold.exclusive && hold.own_call_open))
                        raise(PyExc_RuntimeError, kNestedChangeMessage);
                    hold.own_call_open = false;
                }
                ++hold.depth;
                return;
            }
            if (exclusive)
                lock_.lock_exclusive();
            else
                lock_.lock_shared();
            Hold& hold = table[&lock_];
            hold.depth = 1;
            hold.exclusive = exclusive;
        }
        ~Guard() {
            auto& table = held();
            auto found = table.find(&lock_);
            if (--found->second.depth > 0) return;
            const bool exclusive = found->second.exclusive;
            table.erase(found);
            lock_.unlock(exclusive);
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        IndexLock& lock_;
    };

    // Opens, for its scope, one exclusive entry by this thread while it holds the lock
    // exclusively: a change calling its own (overridable) public method.
    class OwnCall {
    public:
        explicit OwnCall(IndexLock& lock) : lock_(lock) {
            auto found = held().find(&lock_);
            if (found != held().end() && found->second.exclusive) {
                previous_ = found->second.own_call_open;
                found->second.own_call_open = true;
            }
        }
        ~OwnCall() {
            auto found = held().find(&lock_);
            if (found != held().end()) found->second.own_call_open = previous_;
        }
        OwnCall(const OwnCall&) = delete;
        OwnCall& operator=(const OwnCall&) = delete;

    private:
        IndexLock& lock_;
        bool previous_ = false;
    };

    Guard exclusive() { return Guard(*this, true); }
    Guard shared() { return Guard(*this, false); }
    OwnCall own_call() { return OwnCall(*this); }

    static constexpr const char* kNestedChangeMessage =
        "Cannot change an index from inside another call on the same index";

private:
    static std::unordered_map<const IndexLock*, Hold>& held() {
        thread_local std::unordered_map<const IndexLock*, Hold> table;
        return table;
    }

    // Uncontended, the interpreter lock is kept; only a wait releases it.
    void lock_exclusive() {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!writer_ && readers_ == 0) {
            writer_ = true;
            return;
        }
        ++waiting_writers_;
        guard.unlock();
        {
            GilRelease release;
            guard.lock();
            writers_cv_.wait(guard, [&] { return !writer_ && readers_ == 0; });
            --waiting_writers_;
            writer_ = true;
            guard.unlock();
        }
    }
    void lock_shared() {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!writer_ && waiting_writers_ == 0) {
            ++readers_;
            return;
        }
        guard.unlock();
        {
            GilRelease release;
            guard.lock();
            readers_cv_.wait(guard, [&] { return !writer_ && waiting_writers_ == 0; });
            ++readers_;
            guard.unlock();
        }
    }
    void unlock(bool exclusive) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (exclusive)
            writer_ = false;
        else if (--readers_ > 0)
            return;
        if (waiting_writers_ > 0)
            writers_cv_.notify_one();
        else
            readers_cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable readers_cv_, writers_cv_;
    int64_t readers_ = 0;
    int64_t waiting_writers_ = 0;
    bool writer_ = false;
};

// ---------------------------------------------------------------------------
// Hits
// ---------------------------------------------------------------------------

inline nb::list empty_hits(bool single, int64_t n_queries) {
    nb::list all;
    if (single) return all;
    for (int64_t i = 0; i < n_queries; ++i) all.append(nb::list());
    return all;
}

// What an overridable search returned, checked before anything reads it: a 2-D array of
// `rows` rows (and of `columns` columns when that is not negative).
inline nb::object checked_matrix(nb::handle value, const char* what, int64_t rows, int64_t columns = -1) {
    nb::object array = numpy("asarray")(value);
    if (ndim_of(array) != 2)
        raise_format(PyExc_ValueError, "%s must be a two-dimensional array, got shape %S", what,
                     shape_of(array).ptr());
    if (extent(array, 0) != rows || (columns >= 0 && extent(array, 1) != columns))
        raise_format(PyExc_ValueError, "%s has shape %S, expected %lld rows%s", what, shape_of(array).ptr(),
                     static_cast<long long>(rows), columns >= 0 ? " of the same width" : "");
    return array;
}

// An overridable search's pair of arrays, required to be a tuple.
inline std::pair<nb::object, nb::object> returned_pair(nb::handle value, const char* method) {
    require_builtin_result(value, &PyTuple_Type);
    if (value.is_none()) raise_format(PyExc_TypeError, "%s must return a tuple, got None", method);
    return unpack_pair(value);
}

// SearchResult records, one list per query: rank j, the id of the position (its decimal
// text when the index holds no ids) and the score. A negative position ends its row.
// `positions` and `scores` are 2-D arrays of `n_queries` rows and one shape; positions
// must be integers. Each id is read from `ids` with a bounds check at the moment it is
// needed, so a record class that changes the index's list can make this fail, never
// read past the list. The records are built by keyword through one vectorcall each.
inline nb::object build_hits(nb::handle ids, nb::handle positions, nb::handle scores, int64_t n_queries,
                             bool single) {
    nb::object position_matrix = checked_matrix(positions, "search positions", n_queries);
    nb::object score_matrix = checked_matrix(scores, "search scores", n_queries, extent(position_matrix, 1));
    nb::object kind = position_matrix.attr("dtype").attr("kind");
    if (!(kind.equal(nb::str("i")) || kind.equal(nb::str("u")) || kind.equal(nb::str("b"))))
        raise_format(PyExc_TypeError, "search positions must be integers, got %S", position_matrix.attr("dtype").ptr());
    nb::object position_array = numpy("ascontiguousarray")(position_matrix, "dtype"_a = numpy("int64"));
    nb::object score_array = numpy("ascontiguousarray")(score_matrix, "dtype"_a = numpy("float64"));
    // The views hold the arrays' buffers, so the record class cannot resize them under us.
    ArrayView<int64_t, 2> position_view = ArrayView<int64_t, 2>::acquire(position_array);
    ArrayView<double, 2> score_view = ArrayView<double, 2>::acquire(score_array);
    const int64_t width = position_view.shape(1);
    // `np` is rebindable: the rows read below are those of the buffers, checked again here.
    if (position_view.shape(0) != n_queries || score_view.shape(0) != n_queries || score_view.shape(1) != width)
        raise(PyExc_ValueError, "search positions and scores changed shape in conversion");
    static KeywordNames<3> keywords({"rank", "id", "score"});
    nb::object record = global("SearchResult");
    // Held, not borrowed: a record class may put a new list in the index's field and
    // drop the last other reference to this one.
    nb::object names = nb::borrow(ids);
    const bool by_position = nb::len(names) == 0;
    nb::list all;
    for (int64_t q = 0; q < n_queries; ++q) {
        const int64_t* row_positions = position_view.data() + q * width;
        const double* row_scores = score_view.data() + q * width;
        nb::list hits;
        for (int64_t j = 0; j < width; ++j) {
            const int64_t pos = row_positions[j];
            if (pos < 0) break;
            nb::object id;
            if (by_position) {
                id = nb::str(std::to_string(pos).c_str());
            } else {
                id = item_if_present(names, pos);
                if (!id.is_valid())
                    raise_format(PyExc_IndexError, "search position %lld is out of range for %zd ids",
                                 static_cast<long long>(pos), nb::len(names));
            }
            hits.append(call_with_keywords<0, 3>(record, {}, keywords, {nb::int_(j), id, nb::float_(row_scores[j])}));
        }
        if (single) return hits;
        all.append(hits);
    }
    return all;
}

// ---------------------------------------------------------------------------
// Query batches
// ---------------------------------------------------------------------------

// Queries per chunk from the (rebindable) batching policy, held to [1, n_queries] so
// that a policy answering 0 or a negative width can not stall or skip the loop.
inline int64_t chunk_width(int64_t n_queries, int64_t bytes_per_query, nb::handle batch_size, nb::handle threads) {
    static KeywordNames<2> keywords({"batch_size", "num_threads"});
    nb::object answer = call_with_keywords<2, 2>(global("resolve_batch_size"), {nb::int_(n_queries), nb::int_(bytes_per_query)},
                                                 keywords, {batch_size, threads});
    const int64_t width = to_index64(answer);
    return std::max<int64_t>(1, std::min<int64_t>(width, std::max<int64_t>(n_queries, 1)));
}

// Calls `run(start, stop)` over consecutive chunks of [0, n_queries).
template <typename Run>
void for_each_chunk(int64_t n_queries, int64_t width, Run&& run) {
    for (int64_t start = 0; start < n_queries; start += width) run(start, std::min(start + width, n_queries));
}

// Writes `part` into rows [start, stop) of `whole` after checking its shape, so a
// chunk of the wrong shape is refused instead of broadcast.
inline void put_rows(nb::handle whole, int64_t start, int64_t stop, nb::handle part, const char* what) {
    nb::object checked = checked_matrix(part, what, stop - start, extent(whole, 1));
    nb::object range = steal_or_throw(PySlice_New(nb::int_(start).ptr(), nb::int_(stop).ptr(), nullptr));
    whole[range] = checked;
}

// The number of queries a query vector describes (one for a flat vector), or -1 when
// it is no array.
inline int64_t query_vector_rows(nb::handle query_vector) {
    nb::object ndim = optional_attribute(query_vector, "ndim");
    if (!ndim.is_valid()) return -1;
    return to_index64(ndim) <= 1 ? 1 : extent(query_vector, 0);
}

// Texts and vectors describe the same queries, refused before any side is searched
// otherwise: a mismatch would fuse one query's text hits with another's vector.
inline void require_matching_queries(nb::handle texts, nb::handle query_vector) {
    if (query_vector.is_none() || !nb::isinstance<nb::list>(texts)) return;
    const int64_t rows = query_vector_rows(query_vector);
    const int64_t n_texts = static_cast<int64_t>(nb::len(texts));
    if (rows >= 0 && rows != n_texts)
        raise_format(PyExc_ValueError, "query_text holds %lld queries but query_vector holds %lld",
                     static_cast<long long>(n_texts), static_cast<long long>(rows));
}

// ---------------------------------------------------------------------------
// Tuned settings
// ---------------------------------------------------------------------------

// ValueError "unknown speed preference <repr>; pick one of <repr of known>" unless
// `preference` is among the tuner's `known` names.
inline void require_known_preference(nb::handle known, nb::handle preference) {
    if (!contains(known, preference))
        raise_format(PyExc_ValueError, "unknown speed preference %R; pick one of %R", preference.ptr(), known.ptr());
}

// ---------------------------------------------------------------------------
// Saved directories
// ---------------------------------------------------------------------------

// `directory / name` for a pathlib.Path.
inline nb::object path_join(nb::handle directory, const char* name) {
    return steal_or_throw(PyNumber_TrueDivide(directory.ptr(), nb::str(name).ptr()));
}

inline nb::object make_path(nb::handle text) { return global("Path")(text); }

inline void make_directory(nb::handle path) { path.attr("mkdir")("parents"_a = true, "exist_ok"_a = true); }

// One save of an index directory, crash-safe: the files go to a hidden sibling that
// replaces the target in one atomic step at `commit`, so a process killed at any
// moment leaves the old index or the new one, never a mix. Entries of the old
// directory that the index does not own are kept. A save nested in another (the parts
// of an index) writes straight into the outer save's directory. Without `commit` (an
// error on the way), the sibling is removed and the target is untouched.
class DirectorySave {
public:
    explicit DirectorySave(nb::handle target) : target_(nb::str(target).c_str()) {
        nested_ = nuvaro::inside_save_in_progress(target_);
        if (nested_) {
            path_ = make_path(target);
            make_directory(path_);
            return;
        }
        std::string temporary;
        {
            GilRelease release;
            temporary = nuvaro::begin_directory_replacement(target_);
        }
        temporary_ = temporary;
        path_ = make_path(nb::str(temporary_.c_str()));
    }

    // Where the index writes its files.
    const nb::object& path() const { return path_; }

    // `owned`: every top-level name the index owns in the target, written or not; the
    // ones it did not write this time (a stale ids.json, a legacy ids.pkl) disappear.
    void commit(std::vector<std::string> owned) {
        if (nested_) return;
        {
            GilRelease release;
            nuvaro::commit_directory_replacement(target_, temporary_, owned);
        }
        temporary_.clear();
    }

    ~DirectorySave() {
        if (temporary_.empty()) return;
        try {
            GilRelease release;
            nuvaro::abort_directory_replacement(temporary_);
        } catch (...) {
        }
    }

    DirectorySave(const DirectorySave&) = delete;
    DirectorySave& operator=(const DirectorySave&) = delete;

private:
    std::string target_, temporary_;
    bool nested_ = false;
    nb::object path_;
};


inline bool path_exists(nb::handle path) { return truth(path.attr("exists")()); }

inline nb::str json_text(nb::handle value) { return nb::borrow<nb::str>(global("json").attr("dumps")(value)); }

// config.json-style files: one JSON object, written atomically with the package's own
// permissions.
inline void write_config(nb::handle path, nb::handle config) { global("write_config")(path, config); }

inline void write_index_type(nb::handle directory, const char* index_type) {
    nb::dict config;
    config["index_type"] = index_type;
    write_config(path_join(directory, "config.json"), config);
}

// ValueError "Corrupted index at '<directory>': <detail>".
[[noreturn]] inline void raise_corrupted(nb::handle directory, const char* detail) {
    raise_format(PyExc_ValueError, "Corrupted index at '%S': %s", directory.ptr(), detail);
}

// Only regular files are read: a name that leads to a device or a FIFO (a link to
// /dev/zero, say) would be read without end.
inline void require_regular_file(nb::handle path, nb::handle directory) {
    nb::str text = nb::str(path);
    struct stat info {};
    if (::stat(text.c_str(), &info) != 0) return;  // missing files fail in the reader, with its message
    if (!S_ISREG(info.st_mode)) {
        std::string detail = std::string(nb::str(path.attr("name")).c_str()) + " is not a regular file";
        raise_corrupted(directory, detail.c_str());
    }
}

inline nb::object read_text(nb::handle path, nb::handle directory) {
    require_regular_file(path, directory);
    return path.attr("read_text")("encoding"_a = "utf-8");
}

// A JSON file that must hold an object; text that is not JSON raises the JSON
// decoder's own error.
inline nb::dict read_json_object(nb::handle path, nb::handle directory) {
    nb::object value = global("json").attr("loads")(read_text(path, directory));
    if (!PyDict_CheckExact(value.ptr())) {
        std::string detail = std::string(nb::str(path.attr("name")).c_str()) + " must hold a JSON object";
        raise_corrupted(directory, detail.c_str());
    }
    return nb::borrow<nb::dict>(value);
}

inline nb::object load_array(nb::handle path, nb::handle directory) {
    require_regular_file(path, directory);
    return numpy("load")(path, "allow_pickle"_a = false);
}

// The text of ids.json, built before anything is written so that ids that cannot be
// encoded fail the save before the directory changes.
inline nb::object ids_json(nb::handle ids) {
    if (nb::len(ids) == 0) return nb::none();
    return json_text(ids);
}

// Writes ids.json, or, for an index without ids, removes a stale ids.json and a legacy
// ids.pkl: either would pair old ids with the new rows, or make the save unloadable.
inline void write_ids(nb::handle directory, nb::handle text) {
    nb::object path = path_join(directory, "ids.json");
    if (!text.is_none()) {
        path.attr("write_text")(text, "encoding"_a = "utf-8");
        return;
    }
    for (const char* stale : {"ids.json", "ids.pkl"}) path_join(directory, stale).attr("unlink")("missing_ok"_a = true);
}

// ids.json as a list of ids (`is_saved_id_list`); a legacy ids.pkl goes to reject_legacy_pickle unread; no
// file at all is an empty list (rows named by position). With `key`, ids.json holds an
// object whose `key` entry is the list (a missing entry is an empty list).
inline nb::list read_ids(nb::handle directory, nb::handle shown_directory, const char* key = nullptr) {
    nb::object path = path_join(directory, "ids.json");
    if (path_exists(path)) {
        nb::object ids;
        if (key) {
            ids = dict_get(read_json_object(path, shown_directory), key);
            if (!ids.is_valid()) return nb::list();
        } else {
            ids = global("json").attr("loads")(read_text(path, shown_directory));
        }
        if (!is_saved_id_list(ids)) raise_corrupted(shown_directory, kSavedIdsFault);
        return nb::borrow<nb::list>(ids);
    }
    if (path_exists(path_join(directory, "ids.pkl"))) global("reject_legacy_pickle")(shown_directory, "ids.pkl");
    return nb::list();
}

}  // namespace nuvaro::py
