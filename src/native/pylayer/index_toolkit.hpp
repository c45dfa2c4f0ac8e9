// What every index does with the interpreter, written once: the id list and its
// id -> position map, the id errors, hit lists of SearchResult records, query batches cut
// into chunks by the batching policy, and saved directories (config.json, ids.json,
// validated reads, legacy pickles refused unread). Module-level names it uses are looked
// up on the binding's own module at call time; `kToolkitNames` lists them, and
// `bind_toolkit_names` binds and checks them at import.
#pragma once

#include "nuvaro/atomic_directory.hpp"
#include "nuvaro/bounded_file.hpp"
#include "pylayer/index_lock.hpp"
#include "pylayer/begin_save.hpp"
#include "pylayer/candidate_forms.hpp"
#include "pylayer/nuvaro_py.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <string>
#include <vector>

namespace nuvaro::py {

// ---------------------------------------------------------------------------
// The names the toolkit reads
// ---------------------------------------------------------------------------

// Every module-level name the helpers below look up on the binding's own module at call
// time (`global`, so that a caller may rebind one), in one table. A binding that uses the
// toolkit binds them all with `bind_toolkit_names`, each checked at import, instead of
// copying the ones it thinks it needs.
inline constexpr ImportedName kToolkitNames[] = {
    kNumpyName,
    {"json", "json", nullptr, NameKind::module},
    {"Path", "pathlib", "Path", NameKind::type},
    {"SearchResult", "nuvaro_engine._types", "SearchResult", NameKind::type},
    {"resolve_batch_size", "nuvaro_engine.kernels._batching", "resolve_batch_size", NameKind::callable},
    {"write_config", "nuvaro_engine._persistence", "write_config", NameKind::callable},
    {"reject_legacy_pickle", "nuvaro_engine._persistence", "reject_legacy_pickle", NameKind::callable},
};

inline void bind_toolkit_names(nb::module_& module) { bind_names(module, kToolkitNames); }

// ---------------------------------------------------------------------------
// Change count
// ---------------------------------------------------------------------------

// The `_changes` property of an index: its lock's change count, which every change
// moves on (see IndexLock). A gated index reads it on each call to know whether the
// index changed behind its back.
inline constexpr const char* kChangesDoc = "A count that every change of the index moves on, never back.";
inline nb::object change_count(const IndexLock& lock) {
    return nb::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(lock.changes())));
}

// ---------------------------------------------------------------------------
// Ids
// ---------------------------------------------------------------------------

// "0", "1", ..., the names of rows that were never given ids.
inline nb::list default_ids(int64_t count) {
    nb::list ids;
    for (int64_t i = 0; i < count; ++i) {
        if ((i & 0xFFFF) == 0xFFFF) check_interrupt();  // millions of rows take a while
        ids.append(nb::str(std::to_string(i).c_str()));
    }
    return ids;
}

// id -> position over a snapshot of `ids`: a __hash__ or __eq__ that changes the list
// cannot change what is walked. A later id wins over an earlier equal one, as a dict
// built in a loop does.
inline nb::dict position_map(nb::handle ids) {
    nb::tuple snapshot = snapshot_tuple(ids);
    nb::dict positions;
    const size_t count = snapshot.size();
    for (size_t p = 0; p < count; ++p) {
        if ((p & 0xFFFF) == 0xFFFF) check_interrupt();
        positions[snapshot[p]] = nb::int_(p);
    }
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
            raise(PyExc_TypeError,
                  "ids must be str, int, bool, finite float or None to be saved and loaded back, got float {!r}",
                  id);
        raise(PyExc_TypeError,
              "ids must be str, int, bool, finite float or None to be saved and loaded back, got {:.200}",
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
    raise(PyExc_ValueError, "IDs already in index: {}. Use update() to replace.", present);
}

// A write pairs its ids with texts or vectors by place: cut to the shorter, it would drop
// the surplus and return as if it had done all, so every write refuses a mismatch before
// it changes anything. ValueError "<names> and <items> must be the same length: got <n>
// <names> and <m> <items>" ("ids and vectors", "ids and texts", "texts and vectors").
inline void require_same_length(const char* names, int64_t n_names, const char* items, int64_t n_items) {
    if (n_names != n_items)
        raise(PyExc_ValueError, "{} and {} must be the same length: got {} {} and {} {}", names, items,
              static_cast<long long>(n_names), names, static_cast<long long>(n_items), items);
}

// The same refusal in the keyword and term-overlap indexes' words: ValueError "ids and
// texts must be the same length (<n> != <m>)".
inline void require_as_many_texts(int64_t n_ids, int64_t n_texts) {
    if (n_ids != n_texts)
        raise(PyExc_ValueError, "ids and texts must be the same length ({} != {})", static_cast<long long>(n_ids),
              static_cast<long long>(n_texts));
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
// A signal handler's error is never lost there: the signals are held while the logger
// runs, and what a handler raises (for a signal before or during the log) is the
// caller's once the call returns, the change made (`defer_handler_error`).
template <typename... Args>
void log_committed_change(nb::handle logger, const char* format, Args&&... args) {
    {
        SignalHold held;
        // What arrived before the hold runs now, not inside the logger.
        if (run_signal_handlers() < 0) defer_handler_error();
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
    if (run_signal_handlers() < 0) defer_handler_error();
}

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
        raise(PyExc_ValueError, "{} must be a two-dimensional array, got shape {}", what,
              shape_of(array));
    if (extent(array, 0) != rows || (columns >= 0 && extent(array, 1) != columns))
        raise(PyExc_ValueError, "{} has shape {}, expected {} rows{}", what, shape_of(array),
              static_cast<long long>(rows), columns >= 0 ? " of the same width" : "");
    return array;
}

// An overridable search's pair of arrays, required to be a tuple.
inline std::pair<nb::object, nb::object> returned_pair(nb::handle value, const char* method) {
    require_builtin_result(value, &PyTuple_Type);
    if (value.is_none()) raise(PyExc_TypeError, "{} must return a tuple, got None", method);
    return unpack_pair(value);
}

// The SearchResult records of one index's hits: rank, the id of a position (its decimal
// text when the index holds no ids) and the score, each record built by keyword through
// one vectorcall. Every index's records are made here, whatever form its hits come in.
// Each id is read from `ids` with a bounds check at the moment it is needed, so a
// record class that changes the index's list can make this fail, never read past it.
class HitRecords {
public:
    explicit HitRecords(nb::handle ids)
        : record_(global("SearchResult")), names_(nb::borrow(ids)), by_position_(nb::len(names_) == 0) {}

    nb::object id_of(int64_t position) const {
        if (by_position_) return nb::str(std::to_string(position).c_str());
        nb::object id = item_if_present(names_, position);
        if (!id.is_valid())
            raise(PyExc_IndexError, "search position {} is out of range for {} ids",
                  static_cast<long long>(position), nb::len(names_));
        return id;
    }

    nb::object record(int64_t rank, nb::handle id, double score) const {
        static KeywordNames<3> keywords({"rank", "id", "score"});
        return call_with_keywords<0, 3>(record_, {}, keywords, {nb::int_(rank), id, nb::float_(score)});
    }

private:
    nb::object record_;
    // Held, not borrowed: a record class may put a new list in the index's field and
    // drop the last other reference to this one.
    nb::object names_;
    bool by_position_;
};

// SearchResult records, one list per query, from a search's arrays: `positions` and
// `scores` are 2-D arrays of `n_queries` rows and one shape; positions must be integers.
// A negative position ends its row.
inline nb::object build_hits(nb::handle ids, nb::handle positions, nb::handle scores, int64_t n_queries,
                             bool single) {
    nb::object position_matrix = checked_matrix(positions, "search positions", n_queries);
    nb::object score_matrix = checked_matrix(scores, "search scores", n_queries, extent(position_matrix, 1));
    nb::object kind = position_matrix.attr("dtype").attr("kind");
    if (!(kind.equal(nb::str("i")) || kind.equal(nb::str("u")) || kind.equal(nb::str("b"))))
        raise(PyExc_TypeError, "search positions must be integers, got {}", position_matrix.attr("dtype"));
    nb::object position_array = numpy("ascontiguousarray")(position_matrix, "dtype"_a = numpy("int64"));
    nb::object score_array = numpy("ascontiguousarray")(score_matrix, "dtype"_a = numpy("float64"));
    // The views hold the arrays' buffers, so the record class cannot resize them under us.
    ArrayView<int64_t, 2> position_view = ArrayView<int64_t, 2>::acquire(position_array);
    ArrayView<double, 2> score_view = ArrayView<double, 2>::acquire(score_array);
    const int64_t width = position_view.shape(1);
    // `np` is rebindable: the rows read below are those of the buffers, checked again here.
    if (position_view.shape(0) != n_queries || score_view.shape(0) != n_queries || score_view.shape(1) != width)
        raise(PyExc_ValueError, "search positions and scores changed shape in conversion");
    const HitRecords records(ids);
    nb::list all;
    for (int64_t q = 0; q < n_queries; ++q) {
        const int64_t* row_positions = position_view.data() + q * width;
        const double* row_scores = score_view.data() + q * width;
        nb::list hits;
        for (int64_t j = 0; j < width; ++j) {
            const int64_t pos = row_positions[j];
            if (pos < 0) break;
            nb::object id = records.id_of(pos);
            hits.append(records.record(j, id, row_scores[j]));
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

// A search's result count, refused naming it when negative (0 asks for nothing), before
// it sizes any array.
inline void require_k_not_negative(int32_t k) {
    if (k < 0) raise(PyExc_ValueError, "k must be 0 or more, got {}", static_cast<int>(k));
}

// The columns a search that returns hits needs for `k` over `documents` documents: no
// row holds more hits than there are documents, so a larger k costs what k = documents
// costs (a caller's k is never what sizes the memory). A k of 0 or below is left as it is.
inline int32_t hit_columns(int32_t k, int64_t documents) {
    return k > documents ? static_cast<int32_t>(std::max<int64_t>(documents, 0)) : k;
}

// Calls `run(start, stop)` over consecutive chunks of [0, n_queries), with the
// interpreter lock held between chunks; Ctrl-C raises between them.
template <typename Run>
void for_each_chunk(int64_t n_queries, int64_t width, Run&& run) {
    for (int64_t start = 0; start < n_queries; start += width) {
        if (start > 0) check_interrupt();
        run(start, std::min(start + width, n_queries));
    }
}

// Writes `part` into rows [start, stop) of `whole` after checking its shape, so a
// chunk of the wrong shape is refused instead of broadcast.
inline void put_rows(nb::handle whole, int64_t start, int64_t stop, nb::handle part, const char* what) {
    nb::object checked = checked_matrix(part, what, stop - start, extent(whole, 1));
    nb::object range = steal_or_throw(PySlice_New(nb::int_(start).ptr(), nb::int_(stop).ptr(), nullptr));
    whole[range] = checked;
}

// The same for entries [start, stop) of a one-dimensional `whole` (rows laid one after
// another): `part` must hold exactly that many.
inline void put_run(nb::handle whole, int64_t start, int64_t stop, nb::handle part, const char* what) {
    nb::object checked = numpy("asarray")(part);
    if (ndim_of(checked) != 1 || extent(checked, 0) != stop - start)
        raise(PyExc_ValueError, "{} has shape {}, expected {} entries", what, shape_of(checked),
              static_cast<long long>(stop - start));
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

// Every entry of a list of texts is a str, refused by its argument's name, its position
// and its type otherwise: a text side would fail deep in its tokeniser without saying
// which entry (None has no `lower`), or read None as an empty text. `each` says what one
// entry is ("query of a batch", "document").
inline void require_text_entries(nb::handle texts, const char* name, const char* each) {
    const Py_ssize_t n = PyList_GET_SIZE(texts.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Borrowed: nothing below runs interpreter code before the test is done.
        PyObject* text = PyList_GET_ITEM(texts.ptr(), i);
        if (!PyUnicode_Check(text))
            raise(PyExc_TypeError, "Expected str, got {:.200} ({}[{}]): each {} is one text", Py_TYPE(text)->tp_name,
                  name, static_cast<long long>(i), each);
    }
}

// Every query of a batch of texts is a str, refused by its position before any side is
// searched otherwise. Only a list is a batch here; the caller gives other values their
// own meaning.
inline void require_query_texts(nb::handle texts, const char* name = "query_text") {
    if (PyList_Check(texts.ptr())) require_text_entries(texts, name, "query of a batch");
}

// A text index's queries as a list whose every entry is a str: one str is a batch of
// one, as a tokeniser reads it. Bytes are refused whole: read as a batch, each byte
// value would be a query.
inline nb::list read_query_texts(nb::handle queries, const char* name) {
    if (PyBytes_Check(queries.ptr()) || PyByteArray_Check(queries.ptr()))
        raise(PyExc_TypeError, "{} must be a str or a list of str, got {:.200}", name, type_name_of(queries));
    nb::list batch;
    if (PyUnicode_Check(queries.ptr()))
        batch.append(queries);
    else
        batch = PyList_CheckExact(queries.ptr()) ? nb::borrow<nb::list>(queries) : nb::list(queries);
    require_text_entries(batch, name, "query of a batch");
    return batch;
}

// Texts and vectors describe the same queries, refused before any side is searched
// otherwise: a mismatch would fuse one query's text hits with another's vector.
inline void require_matching_queries(nb::handle texts, nb::handle query_vector) {
    if (query_vector.is_none() || !nb::isinstance<nb::list>(texts)) return;
    const int64_t rows = query_vector_rows(query_vector);
    const int64_t n_texts = static_cast<int64_t>(nb::len(texts));
    if (rows >= 0 && rows != n_texts)
        raise(PyExc_ValueError, "query_text holds {} queries but query_vector holds {}",
              static_cast<long long>(n_texts), static_cast<long long>(rows));
}

// ---------------------------------------------------------------------------
// Tuned settings
// ---------------------------------------------------------------------------

// ValueError "unknown speed preference <repr>; pick one of <repr of known>" unless
// `preference` is among the tuner's `known` names.
inline void require_known_preference(nb::handle known, nb::handle preference) {
    if (!contains(known, preference))
        raise(PyExc_ValueError, "unknown speed preference {!r}; pick one of {!r}", preference, known);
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

// `np.save(path, array)` with the interpreter's signals held: NumPy's file checks turn a
// KeyboardInterrupt raised inside them into a TypeError ("expected str, bytes or
// os.PathLike object"), which would lose the Ctrl-C; held, it comes once the file is written.
inline void save_array(nb::handle path, nb::handle array) {
    run_with_signals_held([&] { return numpy("save")(path, array); });
}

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
        temporary_ = begin_save(target_);
        try {
            path_ = make_path(nb::str(temporary_.c_str()));
        } catch (...) {
            // A constructor that throws runs no destructor: the directory just begun (a
            // Ctrl-C in `Path`'s Python code) is removed here, or no later call would.
            abort_quietly();
            throw;
        }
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

    ~DirectorySave() { abort_quietly(); }

    DirectorySave(const DirectorySave&) = delete;
    DirectorySave& operator=(const DirectorySave&) = delete;

private:
    void abort_quietly() noexcept {
        if (temporary_.empty()) return;
        try {
            GilRelease release;
            nuvaro::abort_directory_replacement(temporary_);
        } catch (...) {
        }
    }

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
    raise(PyExc_ValueError, "Corrupted index at '{}': {}", directory, detail);
}

// What a load reads whole is bounded by the file's role, so a damaged or hostile
// directory (a link to /dev/zero, a huge sparse file) is refused before its bytes are
// read instead of taking all memory:
// - settings and metadata (config.json, meta.json, index_meta.json) hold a few keys:
//   4 MiB is far beyond any of them;
// - ids.json of an index that knows its row count: 16 MiB plus 4 KiB an id, so ids of
//   thousands of characters (URLs, paths) load, and the bound grows with the index's
//   own arrays rather than capping the number of rows;
// - JSON that grows with the corpus and whose size nothing declares first
//   (vocabularies, texts, per-document term lists): a fixed 4 GiB.
// Arrays are bounded by their .npy header, read first: the data it declares must be in
// the file, and callers that know the shape (from metadata or a sibling part) check it
// before the data is read.
constexpr int64_t kSettingsFileLimit = int64_t(4) << 20;
constexpr int64_t kCorpusFileLimit = int64_t(4) << 30;
constexpr int64_t kIdsFileFloor = int64_t(16) << 20;
constexpr int64_t kIdsFileBytesPerId = 4096;

// The bound of an ids.json that should hold `count` ids; no count (-1) is the corpus bound.
inline int64_t ids_file_limit(int64_t count) {
    if (count < 0) return kCorpusFileLimit;
    const int64_t most = (std::numeric_limits<int64_t>::max() - kIdsFileFloor) / kIdsFileBytesPerId;
    return count >= most ? std::numeric_limits<int64_t>::max() : kIdsFileFloor + count * kIdsFileBytesPerId;
}

inline std::string file_name_of(nb::handle path) { return nb::str(path.attr("name")).c_str(); }

// Opens `path` for a load: a regular file (links followed), or ValueError "Corrupted index
// at '<directory>': <name> is not a regular file"; a file that can not be opened raises
// the interpreter's OSError for it (FileNotFoundError for a missing one).
inline nuvaro::RegularFile open_regular_file(nb::handle path, nb::handle directory) {
    const std::string text = nb::str(path).c_str();
    nuvaro::RegularFile file;
    {
        nb::gil_scoped_release release;
        file = nuvaro::RegularFile::open(text);
    }
    if (file.fault() == nuvaro::FileFault::cannot_open) {
        errno = file.error();
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, nb::str(path).ptr());
        throw_current_error();
    }
    if (file.fault() == nuvaro::FileFault::not_regular)
        raise_corrupted(directory, (file_name_of(path) + " is not a regular file").c_str());
    return file;
}

// The whole text of a file of at most `limit` bytes, decoded as UTF-8.
inline nb::str read_text(nb::handle path, nb::handle directory, int64_t limit = kCorpusFileLimit) {
    nuvaro::RegularFile file = open_regular_file(path, directory);
    std::string bytes;
    nuvaro::FileFault fault;
    {
        nb::gil_scoped_release release;
        fault = file.read_all(limit, bytes);
    }
    if (fault == nuvaro::FileFault::too_large)
        raise_corrupted(directory,
                        (file_name_of(path) + " holds more than " + std::to_string(limit) + " bytes").c_str());
    if (fault == nuvaro::FileFault::changed_while_read)
        raise_corrupted(directory, (file_name_of(path) + " changed while it was read").c_str());
    if (fault == nuvaro::FileFault::read_failed) {
        errno = file.error();
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, nb::str(path).ptr());
        throw_current_error();
    }
    return nb::steal<nb::str>(
        steal_or_throw(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict")).release());
}

// A JSON file that must hold an object, of at most `limit` bytes; text that is not JSON
// raises the JSON decoder's own error.
inline nb::dict read_json_object(nb::handle path, nb::handle directory, int64_t limit = kCorpusFileLimit) {
    nb::object value = global("json").attr("loads")(read_text(path, directory, limit));
    if (!PyDict_CheckExact(value.ptr())) {
        std::string detail = file_name_of(path) + " must hold a JSON object";
        raise_corrupted(directory, detail.c_str());
    }
    return nb::borrow<nb::dict>(value);
}

// A saved .npy array whose header is read before its data: shape and element type can be
// checked against what the index declares before any memory is taken for the data, and
// the data the header declares must be in the file. Pickled (object) arrays are refused
// by NumPy's reader, which never unpickles here.
class ArrayFile {
public:
    ArrayFile(nb::handle path, nb::handle directory) : path_(nb::borrow(path)), directory_(nb::borrow(directory)) {
        nuvaro::RegularFile file = open_regular_file(path, directory);
        const int64_t size = file.size();
        // The descriptor goes to a Python file object only once that object exists.
        file_ = nb::module_::import_("io").attr("open")(file.fd(), "rb");
        file.release();
        nb::object format = numpy("lib").attr("format");
        nb::tuple header;
        try {
            nb::object version = format.attr("read_magic")(file_);
            if (version.equal(nb::make_tuple(1, 0)))
                header = nb::borrow<nb::tuple>(format.attr("read_array_header_1_0")(file_));
            else if (version.equal(nb::make_tuple(2, 0)))
                header = nb::borrow<nb::tuple>(format.attr("read_array_header_2_0")(file_));
        } catch (nb::python_error& error) {
            if (!error.matches(PyExc_ValueError)) throw;
        }
        if (!header.is_valid() || header.size() != 3) refuse("is not a NumPy .npy array file");
        for (nb::handle extent_value : nb::object(header[0])) shape_.push_back(to_index64(extent_value));
        dtype_ = header[2];
        if (truth(dtype_.attr("hasobject"))) return;  // refused unread by read()
        const int64_t offset = to_index64(file_.attr("tell")());
        __int128 bytes = to_index64(dtype_.attr("itemsize"));
        for (int64_t e : shape_) {
            bytes *= e;
            if (bytes > size) break;
        }
        if (bytes > size - offset) refuse("holds less data than its header declares");
    }
    ~ArrayFile() {
        if (!file_.is_valid()) return;
        try {
            file_.attr("close")();
        } catch (...) {
        }
    }
    ArrayFile(const ArrayFile&) = delete;
    ArrayFile& operator=(const ArrayFile&) = delete;

    const std::vector<int64_t>& shape() const { return shape_; }
    int64_t ndim() const { return static_cast<int64_t>(shape_.size()); }
    int64_t extent(size_t axis) const { return axis < shape_.size() ? shape_[axis] : -1; }
    bool has_dtype(const char* dtype) const { return dtype_.equal(numpy(dtype)); }

    // The array itself.
    nb::object read() {
        file_.attr("seek")(0);
        nb::object array = numpy("lib").attr("format").attr("read_array")(file_, "allow_pickle"_a = false);
        file_.attr("close")();
        return array;
    }

    // ValueError "Corrupted index at '<directory>': <name> <detail>".
    [[noreturn]] void refuse(const char* detail) const {
        raise_corrupted(directory_, (file_name_of(path_) + " " + detail).c_str());
    }

private:
    nb::object path_, directory_, file_, dtype_;
    std::vector<int64_t> shape_;
};

// A saved matrix of finite float32 rows, `rows` by `width`: the header is checked before
// any memory is taken for the data, the array read is checked again; anything else is
// the corrupted-index error with `refusal`. Returned C-contiguous.
inline nb::object read_finite_float_rows(nb::handle path, nb::handle directory, int64_t rows, int64_t width,
                                         const char* refusal) {
    auto fits = [&](bool float32, int64_t ndim, int64_t n, int64_t w) {
        return float32 && ndim == 2 && n == rows && w == width;
    };
    ArrayFile file(path, directory);
    if (!fits(file.has_dtype("float32"), file.ndim(), file.extent(0), file.extent(1)))
        raise_corrupted(directory, refusal);
    nb::object array = file.read();
    if (!fits(has_dtype(array, "float32"), ndim_of(array), extent(array, 0), extent(array, 1)) ||
        !truth(numpy("isfinite")(array).attr("all")()))
        raise_corrupted(directory, refusal);
    return numpy("ascontiguousarray")(array);
}

inline nb::object load_array(nb::handle path, nb::handle directory) { return ArrayFile(path, directory).read(); }

// For a directory that an outside library reads itself (the BM25 package's model): every
// entry in it is checked as a load of ours would check a file, before the library opens
// any: regular (a directory or a FIFO in place of a file is refused, as the library's
// save writes files only), .npy headers that the file's data can fill, other files within
// the corpus bound. Nothing is read beyond the array headers.
inline void require_bounded_files(nb::handle directory, nb::handle shown) {
    if (!truth(directory.attr("is_dir")())) return;  // the library reports a missing model itself
    nb::object entries = directory.attr("iterdir")();
    for (nb::handle entry : entries) {
        if (nb::str(entry.attr("suffix")).equal(nb::str(".npy"))) {
            ArrayFile checked(entry, shown);
            continue;
        }
        nuvaro::RegularFile file = open_regular_file(entry, shown);
        if (file.size() > kCorpusFileLimit)
            raise_corrupted(shown, (file_name_of(entry) + " holds more than " + std::to_string(kCorpusFileLimit) +
                                    " bytes").c_str());
    }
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
// object whose `key` entry is the list (a missing entry is an empty list). `count`, when
// the index knows how many rows it holds, bounds the file's size (ids_file_limit).
inline nb::list read_ids(nb::handle directory, nb::handle shown_directory, const char* key = nullptr,
                         int64_t count = -1) {
    nb::object path = path_join(directory, "ids.json");
    const int64_t limit = ids_file_limit(count);
    if (path_exists(path)) {
        nb::object ids;
        if (key) {
            ids = dict_get(read_json_object(path, shown_directory, limit), key);
            if (!ids.is_valid()) return nb::list();
        } else {
            ids = global("json").attr("loads")(read_text(path, shown_directory, limit));
        }
        if (!is_saved_id_list(ids)) raise_corrupted(shown_directory, kSavedIdsFault);
        return nb::borrow<nb::list>(ids);
    }
    if (path_exists(path_join(directory, "ids.pkl"))) global("reject_legacy_pickle")(shown_directory, "ids.pkl");
    return nb::list();
}

// Saved ids name every document once, or none (documents named by position). A load
// demands it of what it reads, and a save of what it is about to write, before it
// touches the directory: `ids` hands out the index's own list, which a caller may have
// grown or cut, and a save of it would replace a good directory with one its load
// refuses. ValueError "Corrupted index at '<directory>': <ids_file> holds <n> ids but
// <documents_file> counts <m> documents".
inline void require_ids_name_documents(nb::handle directory, int64_t n_ids, int64_t documents, const char* ids_file,
                                       const char* documents_file) {
    if (n_ids == 0 || n_ids == documents) return;
    const std::string detail = std::string(ids_file) + " holds " + std::to_string(n_ids) + " ids but " +
                               documents_file + " counts " + std::to_string(documents) + " documents";
    raise_corrupted(directory, detail.c_str());
}

// ---------------------------------------------------------------------------
// Mistakes a caller makes first
// ---------------------------------------------------------------------------

// One str or bytes given for the texts of a write: read as a list, it would make one
// document of each character (bytes: of each byte value).
inline void refuse_one_text(nb::handle texts, const char* name) {
    const bool is_str = PyUnicode_Check(texts.ptr());
    if (!is_str && !PyBytes_Check(texts.ptr())) return;
    raise(PyExc_TypeError,
          "{} is one {}, which would be read as its characters, one document each: pass a list with one text "
          "per id",
          name, is_str ? "str" : "bytes");
}

// How a kind takes the texts of a write: exactly a list, or any iterable (the hybrid,
// which hands its sides a list of its own). `own_entries`: the kind refuses an entry
// that is not a str in its own words.
enum class TextsForm { list, any_iterable, list_own_entries };

// The one reading of the texts a write takes (`texts` of add and update, `corpus` of
// fit and of a streaming batch): None passes (each caller says what it means), one str
// or bytes is refused, a kind that declares a list takes exactly a list, the hybrid any
// iterable, copied into a list of its own; every entry must be a str. The gated index
// refuses one str or bytes through nuvaro_engine.kernels.core._check_texts before
// either half changes.
inline nb::object read_texts(nb::handle texts, const char* name, TextsForm form = TextsForm::list) {
    if (texts.is_none()) return nb::none();
    refuse_one_text(texts, name);
    nb::object list;
    if (form == TextsForm::any_iterable) {
        list = nb::list(texts);
    } else {
        require_exact_type(texts, &PyList_Type, name);
        list = nb::borrow(texts);
    }
    if (form != TextsForm::list_own_entries) require_text_entries(list, name, "document");
    return list;
}

// A load reads only its own files (config.json is for the registry), so a directory saved
// by another kind of index fails on whichever of them is missing or different. When it
// does, the error says what the directory holds and which class opens it.
template <const auto& Sig, Body<Sig> Impl, const char* IndexType>
nb::object load_checking_type(nb::handle cls, const ArgsOf<Sig>& a) {
    try {
        return Impl(cls, a);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_Exception)) throw;
        nb::module_::import_("nuvaro_engine._registry")
            .attr("refuse_other_index_type")(a[ARG(directory)], a[ARG(base_dir)], IndexType, cls, error.value());
        throw;
    }
}

// The query variants of a text index's `search`: one string gives one hit list, a list
// or tuple of strings one list per query.
constexpr Overload kTextQueryOverloads[] = {
    {{{{"query", "str"}}}, "list[SearchResult]"},
    {{{{"query", "list[str] | tuple[str, ...]"}}}, "list[list[SearchResult]]"},
};

}  // namespace nuvaro::py
