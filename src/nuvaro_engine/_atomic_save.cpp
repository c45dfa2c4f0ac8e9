// nuvaro_engine._atomic_save: the crash-safe directory swap of the native indexes
// (nuvaro/atomic_directory.hpp, what DirectorySave in index_toolkit.hpp drives), offered
// to modules written in Python, so every save of the package goes through one
// implementation; and the layer's signal hold, offered to their loads.
#include "nuvaro/atomic_directory.hpp"
#include "pylayer/begin_save.hpp"
#include "pylayer/nuvaro_py.hpp"

#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

constexpr const char* kModuleDoc =
    "Crash-safe replacement of a saved directory, for saves written in Python, and calls made\n"
    "with the signals held, for their reads.";

constexpr const char* kDirectorySaveDoc =
    "One crash-safe save of the directory ``directory``.\n"
    "\n"
    "Making the object starts the save: the parent directories are made when missing and\n"
    "an empty hidden sibling ``.<name>.saving-<pid>-<suffix>`` is created; ``path`` names\n"
    "it. Write every file of the save below ``path``, then ``commit()``: the sibling takes\n"
    "the place of ``directory`` in one atomic rename, so a process killed at any moment\n"
    "leaves the old directory or the new one, never a mix of their files. Entries of the\n"
    "old directory whose names are not in ``owned`` are kept (carried over as hard links);\n"
    "owned names that this save did not write disappear. ``abort()``, or dropping the\n"
    "object without a commit, removes the sibling and leaves ``directory`` untouched.\n"
    "\n"
    "A save whose ``directory`` lies inside the sibling of a save in progress in this\n"
    "process (a part saved by the object that contains it) is nested: ``path`` is\n"
    "``directory`` itself, made when missing, ``commit()`` and ``abort()`` do nothing,\n"
    "and the outer save swaps everything in at once.\n"
    "\n"
    "As a context manager it gives itself; leaving the block commits, or aborts when the\n"
    "block raised (the exception propagates):\n"
    "\n"
    "    with DirectorySave(directory, [\"config.json\", \"data.db\"]) as save:\n"
    "        write_files(save.path)\n";

struct SaveState {
    std::string target;
    std::string temporary;  // empty when nested or once committed or aborted
    std::vector<std::string> owned;
    bool nested = false;
    bool finished = false;
    NUVARO_OBJECT_FIELDS(path)

    SaveState() = default;
    SaveState(const SaveState&) = delete;
    SaveState& operator=(const SaveState&) = delete;

    // A save dropped without commit leaves the target as it was.
    ~SaveState() {
        if (temporary.empty()) return;
        try {
            nuvaro::abort_directory_replacement(temporary);
        } catch (...) {
        }
    }
};
using DirectorySave = NativeClass<SaveState>;

std::vector<std::string> owned_names(nb::handle owned) {
    std::vector<std::string> names;
    for (nb::handle name : snapshot_tuple(owned)) {
        if (!class_of(name).is(reinterpret_cast<PyObject*>(&PyUnicode_Type)))
            raise(PyExc_TypeError, "Expected {:.42}, got {:.200}", "str", type_name_of(name));
        names.push_back(utf8_text(name));
    }
    return names;
}

constexpr auto kNewSig = signature("DirectorySave", {required("directory", "str"), required("owned", "list[str]")});
nb::object save_new(nb::handle cls, const ArgsOf<kNewSig>& a) {
    nb::object directory = a.exact(ARG(directory), &PyUnicode_Type, false);
    a.exact(ARG(owned), &PyList_Type, false);
    std::vector<std::string> owned = owned_names(a[ARG(owned)]);
    const std::string target = utf8_text(directory);
    // The C library would stop at a NUL and save somewhere else than named.
    if (target.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null character in directory");
    nb::object self = DirectorySave::allocate(cls);
    SaveState& state = DirectorySave::state(self);
    state.target = target;
    state.owned = std::move(owned);
    state.nested = nuvaro::inside_save_in_progress(target);
    if (state.nested) {
        nb::object path = global("Path")(directory);
        path.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        state.path = std::move(path);
        return self;
    }
    state.temporary = begin_save(target);
    const std::string& temporary = state.temporary;
    state.path = global("Path")(nb::str(temporary.c_str()));
    return self;
}

// Marks the save finished and hands its temporary directory to the caller, before the
// interpreter lock is released: a second thread committing the same save finds nothing
// left to do rather than swapping the same directory twice.
std::string take_temporary(SaveState& state) {
    state.finished = true;
    return std::exchange(state.temporary, std::string());
}

constexpr auto kCommitSig = signature("commit", returns("None"));
nb::object save_commit(nb::handle self, const ArgsOf<kCommitSig>&) {
    SaveState& state = DirectorySave::state(self);
    if (state.finished) raise(PyExc_ValueError, "this save has already been committed or aborted");
    const std::string target = state.target;
    const std::vector<std::string> owned = state.owned;
    const std::string temporary = take_temporary(state);
    if (temporary.empty()) return nb::none();  // nested: the outer save commits
    GilRelease release;
    try {
        nuvaro::commit_directory_replacement(target, temporary, owned);
    } catch (...) {
        // The swap did not happen, so the target is the old directory: drop the new one.
        try {
            nuvaro::abort_directory_replacement(temporary);
        } catch (...) {
        }
        throw;
    }
    return nb::none();
}

constexpr auto kAbortSig = signature("abort", returns("None"));
nb::object save_abort(nb::handle self, const ArgsOf<kAbortSig>&) {
    SaveState& state = DirectorySave::state(self);
    if (state.finished) return nb::none();
    const std::string temporary = take_temporary(state);
    if (temporary.empty()) return nb::none();
    GilRelease release;
    nuvaro::abort_directory_replacement(temporary);
    return nb::none();
}

constexpr auto kEnterSig = signature("__enter__", returns("Self"));
nb::object save_enter(nb::handle self, const ArgsOf<kEnterSig>&) { return nb::borrow(self); }

constexpr auto kExitSig = signature(
    "__exit__", {required("exc_type", "object"), required("exc", "object"), required("traceback", "object")},
    returns("bool"));
nb::object save_exit(nb::handle self, const ArgsOf<kExitSig>& a) {
    SaveState& state = DirectorySave::state(self);
    if (a[ARG(exc_type)].is_none()) {
        // A save the block already committed or aborted itself is left as it is.
        if (!state.finished) save_commit(self, ArgsOf<kCommitSig>(nullptr, 0, nullptr));
    } else {
        save_abort(self, ArgsOf<kAbortSig>(nullptr, 0, nullptr));
    }
    return py_bool(false);
}

nb::object save_path(nb::handle self) { return DirectorySave::state(self).path; }
nb::object save_nested(nb::handle self) { return py_bool(DirectorySave::state(self).nested); }

constexpr auto kInsideSig = signature("inside_save_in_progress", {required("path", "str")}, returns("bool"));
nb::object inside_save(nb::handle, const ArgsOf<kInsideSig>& a) {
    nb::object path = a.exact(ARG(path), &PyUnicode_Type, false);
    return py_bool(nuvaro::inside_save_in_progress(utf8_text(path)));
}

constexpr auto kCallHeldSig =
    signature("call_with_signals_held", {required("call", "Callable[[], object]")}, returns("object"));

// For Python code that must own what it opens before a Ctrl-C can be raised (a descriptor
// between `os.open` and the file object that closes it).
nb::object call_with_signals_held(nb::handle, const ArgsOf<kCallHeldSig>& a) {
    nb::object call = nb::borrow(a[ARG(call)]);
    return run_with_signals_held([&] { return call(); });
}

}  // namespace

NB_MODULE(_atomic_save, m) {
    bind_module(m);
    m.doc() = kModuleDoc;
    import_names(m, "pathlib", {"Path"});
    add_functions(m, {function<kInsideSig, inside_save>(
                          "Whether ``path`` lies inside the temporary directory of a save that this process\n"
                          "is writing (a save there is nested)."),
                      function<kCallHeldSig, call_with_signals_held>(
                          "Returns ``call()``, run with the interpreter's signals held: a signal that arrives\n"
                          "meanwhile runs its handler once the call has returned (Ctrl-C raises\n"
                          "KeyboardInterrupt then, and what the call returned is dropped).")});
    DirectorySave::create<kNewSig, save_new>(
        m, "nuvaro_engine._atomic_save.DirectorySave",
        {method<kCommitSig, save_commit>("Swaps the written directory in; raises ValueError when the save\n"
                                         "already finished. A failed swap leaves the old directory and\n"
                                         "removes the new one."),
         method<kAbortSig, save_abort>("Removes what the save wrote; the target stays as it was. Does\n"
                                       "nothing once the save has finished."),
         method<kEnterSig, save_enter>(), method<kExitSig, save_exit>()},
        {property<save_path>("path", returns("Path"), "The directory to write the save's files into."),
         property<save_nested>("nested", returns("bool"), "Whether this save writes inside an outer one.")},
        kDirectorySaveDoc);
}
