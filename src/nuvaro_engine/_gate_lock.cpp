// nuvaro_engine._gate_lock: the gated index's lock, the layer's IndexLock offered to
// Python. It is entered through `with`, and each entry's `__enter__` and `__exit__` are
// one native call each: the statement leaves no interpreter step between taking the lock
// and the block that `__exit__` protects, so Ctrl-C, raised at such a step, cannot land
// between the two and leave the lock taken.
//
// `run_recorded` runs the inner index's change of a gated write as the outermost native
// call, so that the change's completion is recorded before any Ctrl-C is raised.
#include "pylayer/index_toolkit.hpp"
#include "pylayer/nuvaro_py.hpp"

#include <memory>
#include <thread>
#include <vector>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

constexpr const char* kModuleDoc = "The gated index's reader/writer lock.";

constexpr const char* kGateLockDoc =
    "One lock per gated index: a change holds it alone, searches and saves share it.\n"
    "\n"
    "Writer-preferring: once a change waits, new searches wait behind it, so searches back\n"
    "to back on other threads cannot starve it. A thread that already holds the lock, in\n"
    "either mode, enters it again at once in shared mode (a callback searching the index it\n"
    "was called from); a change from inside any entry of the same thread is refused with\n"
    "RuntimeError. Waiting releases the interpreter lock, and on the main thread Ctrl-C\n"
    "ends a wait with KeyboardInterrupt, the lock not taken.\n"
    "\n"
    "    with lock.exclusive():\n"
    "        change()\n"
    "    with lock.shared() as nested:\n"
    "        search(check_sizes=not nested)\n";

constexpr const char* kEntryDoc =
    "One entry of a GateLock, made by its ``shared()`` or ``exclusive()``: ``__enter__``\n"
    "takes the lock and gives whether this thread already held it, ``__exit__`` lets go of\n"
    "exactly what ``__enter__`` took, on the thread that took it. An entry is entered once\n"
    "at a time; one dropped while held is let go by its own thread.";

struct LockState {
    // Shared with every entry made from the lock, so that an entry can always let go of
    // what it took, whatever became of the lock object meanwhile.
    std::shared_ptr<IndexLock> lock = std::make_shared<IndexLock>(true);

    template <typename F>
    void for_each_object(F&&) {}  // no interpreter objects
};
using GateLock = NativeClass<LockState>;

// Locks whose entries were dropped on a thread other than their holder's: that holder's
// record names the lock by its address, so the lock stays alive for good rather than let
// another take that address. Touched with the interpreter lock held.
std::vector<std::shared_ptr<IndexLock>>& kept_for_their_holders() {
    static std::vector<std::shared_ptr<IndexLock>> kept;
    return kept;
}

struct EntryState {
    std::shared_ptr<IndexLock> lock;
    bool exclusive = false;
    bool entering = false;  // inside __enter__, maybe waiting without the interpreter lock
    bool holding = false;
    std::thread::id holder;

    template <typename F>
    void for_each_object(F&&) {}  // no interpreter objects

    EntryState() = default;
    EntryState(const EntryState&) = delete;
    EntryState& operator=(const EntryState&) = delete;

    // An entry dropped while held (entered by hand, never left) lets go here when its own
    // thread drops it; another thread cannot, since the holding thread's record is its own.
    ~EntryState() {
        if (!holding) return;
        if (holder == std::this_thread::get_id()) {
            lock->leave();
            return;
        }
        try {
            kept_for_their_holders().push_back(std::move(lock));
        } catch (...) {
        }
    }
};
using GateLockEntry = NativeClass<EntryState>;

constexpr auto kLockNewSig = signature("GateLock");
nb::object lock_new(nb::handle cls, const ArgsOf<kLockNewSig>&) { return GateLock::allocate(cls); }

nb::object new_entry(nb::handle self, bool exclusive) {
    nb::object entry = GateLockEntry::allocate(GateLockEntry::type_object());
    EntryState& state = GateLockEntry::state(entry);
    state.lock = GateLock::state(self).lock;
    state.exclusive = exclusive;
    return entry;
}

constexpr auto kSharedSig = signature("shared", returns("GateLockEntry"));
nb::object lock_shared(nb::handle self, const ArgsOf<kSharedSig>&) { return new_entry(self, false); }

constexpr auto kExclusiveSig = signature("exclusive", returns("GateLockEntry"));
nb::object lock_exclusive(nb::handle self, const ArgsOf<kExclusiveSig>&) { return new_entry(self, true); }

constexpr auto kHeldSig = signature("held", returns("bool"));
nb::object lock_held(nb::handle self, const ArgsOf<kHeldSig>&) {
    return py_bool(GateLock::state(self).lock->held_here());
}

constexpr auto kEntryNewSig = signature("GateLockEntry");
nb::object entry_new(nb::handle, const ArgsOf<kEntryNewSig>&) {
    raise(PyExc_TypeError, "cannot create 'nuvaro_engine._gate_lock.GateLockEntry' instances");
}

constexpr auto kEnterSig = signature("__enter__", returns("bool"));
nb::object entry_enter(nb::handle self, const ArgsOf<kEnterSig>&) {
    EntryState& state = GateLockEntry::state(self);
    if (state.entering || state.holding) raise(PyExc_RuntimeError, "this lock entry is already entered");
    const bool nested = state.lock->held_here();
    // The wait below releases the interpreter lock: another thread reaching this entry
    // meanwhile finds it marked.
    state.entering = true;
    try {
        state.lock->enter(state.exclusive);
    } catch (...) {
        state.entering = false;
        throw;
    }
    state.entering = false;
    state.holding = true;
    state.holder = std::this_thread::get_id();
    return py_bool(nested);
}

constexpr auto kExitSig = signature(
    "__exit__", {required("exc_type", "object"), required("exc", "object"), required("traceback", "object")},
    returns("None"));
nb::object entry_exit(nb::handle self, const ArgsOf<kExitSig>&) {
    EntryState& state = GateLockEntry::state(self);
    if (!state.holding) raise(PyExc_RuntimeError, "this lock entry is not entered");
    if (state.holder != std::this_thread::get_id())
        raise(PyExc_RuntimeError, "this lock entry was entered on another thread");
    state.holding = false;
    state.lock->leave();
    return nb::none();
}

constexpr auto kRunRecordedSig = signature(
    "run_recorded", {required("change", "Callable[[], object]"), required("record", "list[bool]")},
    returns("None"));

// A Ctrl-C met past a change's commit point is kept until the outermost native call
// returns, and then raised in place of its result; met in a nested call (the inner index's
// own, or a side of a hybrid), it waits for this one. So `record` says True before that
// Ctrl-C is raised, and the caller tells a change made from one never made by the record
// alone. Its slot is there beforehand: recording allocates nothing and cannot fail.
nb::object run_recorded(nb::handle, const ArgsOf<kRunRecordedSig>& a) {
    nb::list record = nb::borrow<nb::list>(a.exact(ARG(record), &PyList_Type, false));
    if (record.size() != 1)
        raise(PyExc_ValueError, "record must be a list of one item, got {}", static_cast<long long>(record.size()));
    nb::borrow(a[ARG(change)])();
    record[0] = py_bool(true);
    return nb::none();
}

}  // namespace

NB_MODULE(_gate_lock, m) {
    bind_module(m);
    bind_toolkit_names(m);
    m.doc() = kModuleDoc;
    add_functions(m, {function<kRunRecordedSig, run_recorded>(
                         "Calls ``change()``, then sets ``record[0]``, of a list of one item, to True before this\n"
                         "call returns: a Ctrl-C that the change meets past its commit point is raised only after\n"
                         "that, so a record set means the change was made.")});
    GateLockEntry::create<kEntryNewSig, entry_new>(
        m, "nuvaro_engine._gate_lock.GateLockEntry",
        {method<kEnterSig, entry_enter>("Takes the lock; gives whether this thread already held it."),
         method<kExitSig, entry_exit>("Lets go of what ``__enter__`` took; the exception, if any, propagates.")},
        {}, kEntryDoc);
    GateLock::create<kLockNewSig, lock_new>(
        m, "nuvaro_engine._gate_lock.GateLock",
        {method<kSharedSig, lock_shared>("An entry in shared mode (searches, saves, reads)."),
         method<kExclusiveSig, lock_exclusive>("An entry in exclusive mode (changes)."),
         method<kHeldSig, lock_held>("Whether this thread holds the lock, in either mode.")},
        {}, kGateLockDoc);
}
