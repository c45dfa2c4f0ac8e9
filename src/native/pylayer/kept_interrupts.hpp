// Errors to raise later: a signal handler's error met where it cannot be raised is kept
// in one record and raised at the next point that may raise it.
//
// The interpreter runs due signal handlers wherever it checks, finalisers included: a
// `__del__`, or a weakref callback such as the one Numba's dispatchers register, that the
// collector or a reference drop runs in the middle of other work. What the handler raises
// there (KeyboardInterrupt for Ctrl-C) cannot leave the finaliser, so the interpreter
// reports it to `sys.unraisablehook` and goes on: the Ctrl-C is lost. The first native
// module of the package that is loaded chains a hook in front of the one it finds. On
// the main thread it keeps an error that a signal handler raised while running as one
// (any KeyboardInterrupt, or an exception raised in a frame of a Python function that
// the interpreter called as a signal's handler) instead of reporting it. A clean-up whose
// errors go unreported (`keep_handler_error`) and a change's closing check past its
// commit point (`defer_handler_error`) keep theirs in the same record.
//
// A kept error is raised at the first of: the interpreter's next check (a pending call),
// the next interrupt check of a native loop (`run_signal_handlers`), and the return of the
// main thread's outermost native call (`raise_deferred_error`). Not while a collection
// runs on the main thread: the next check would be inside the next finaliser, which
// would meet the error in its turn and be cut short as well; the error waits for the
// collection's end (a `gc.callbacks` entry) and is raised after every finaliser has run.
// Nor while another library's compiled code runs with the signals held
// (`run_with_signals_held`), whose own check raises it after the call. And one kept past
// a change's commit point waits for the outermost native call to return: the change is
// made, and the caller sees the call succeed before the error.
//
// One record per interpreter (in its own dictionary), whichever module is bound first
// makes it and installs both hooks; the interpreter lock guards every field.
#pragma once

#include "pylayer/errors.hpp"
#include "pylayer/interpreter_versions.hpp"

#include <pthread.h>
#include <signal.h>

#include <vector>

namespace nuvaro::py {

// The thread whose signal handlers run (set by `bind_module`); 0 until then.
inline unsigned long main_thread_ident = 0;

// Whether this is the thread whose signal handlers run.
inline bool on_main_thread() {
    return main_thread_ident != 0 && PyThread_get_thread_ident() == main_thread_ident;
}

// This thread's nesting of the package's native calls, kept by the exit drain
// (`NativeCall`, interpreter_lock.hpp) under this key, set by `bind_module`.
inline pthread_key_t* native_call_depth_key = nullptr;

// Whether one of the package's native calls is in progress on this thread.
inline bool in_native_call() noexcept {
    return native_call_depth_key && pthread_getspecific(*native_call_depth_key) != nullptr;
}

struct KeptInterrupts {
    PyObject* kept = nullptr;           // the handler error waiting to be raised, owned
    bool until_return = false;          // kept past a commit point: raised as the outermost call returns
    PyObject* previous_hook = nullptr;  // the unraisable hook found at install, owned
    bool collecting = false;            // a collection runs on the main thread
    int holding = 0;                    // signal holds in progress (`SignalHold`)
    bool scheduled = false;             // a pending call is queued
};

// Every module's pointer to the one record, set by `bind_module`.
inline KeptInterrupts* kept_interrupts = nullptr;

namespace kept_detail {

// Whether `code` is the code of `handler` (a function, or a method of one).
inline bool is_handler_code(PyObject* handler, PyObject* code) {
    if (PyMethod_Check(handler)) handler = PyMethod_GET_FUNCTION(handler);
    return PyFunction_Check(handler) && PyFunction_GET_CODE(handler) == code;
}

// Whether `frame`, a frame of `function`'s code, is a call the interpreter made of it as
// a signal handler: called with (signum, frame) where `signum`'s handler now has this
// code and `frame` is the frame it interrupted (the caller's). A call of the same
// function from elsewhere (a clean-up registered for SIGTERM and also called from a
// `__del__`) passes anything else.
inline bool called_as_handler(nb::handle frame, nb::handle handler, nb::handle getsignal) {
    const bool bound = PyMethod_Check(handler.ptr());
    nb::handle function = bound ? PyMethod_GET_FUNCTION(handler.ptr()) : handler.ptr();
    nb::object code = nb::borrow(PyFunction_GET_CODE(function.ptr()));
    const auto argcount = nb::cast<size_t>(code.attr("co_argcount"));
    const auto kwonly = nb::cast<size_t>(code.attr("co_kwonlyargcount"));
    const auto flags = nb::cast<long>(code.attr("co_flags"));
    nb::object names = code.attr("co_varnames");
    nb::object locals = frame.attr("f_locals");
    auto local = [&](size_t i) { return nb::object(locals[steal_or_throw(PySequence_GetItem(names.ptr(), Py_ssize_t(i)))]); };
    // The positional arguments after `self`, then those `*args` took.
    std::vector<nb::object> passed;
    for (size_t i = bound ? 1 : 0; i < argcount && passed.size() < 2; ++i) passed.push_back(local(i));
    if (passed.size() < 2 && (flags & CO_VARARGS)) {
        nb::object rest = local(argcount + kwonly);
        if (PyTuple_Check(rest.ptr()))
            for (nb::handle value : nb::borrow<nb::tuple>(rest)) passed.push_back(nb::borrow(value));
    }
    if (passed.size() < 2 || !PyLong_CheckExact(passed[0].ptr())) return false;
    nb::object current = getsignal(passed[0]);
    return is_handler_code(current.ptr(), code.ptr()) && passed[1].is(frame.attr("f_back"));
}

// Whether `error` was raised by a signal handler running as one: a KeyboardInterrupt (the
// interpreter's own Ctrl-C handler is C code and leaves no frame), or an error whose
// traceback passes through a frame that the interpreter called as a signal's handler.
inline bool from_signal_handler(PyObject* error) {
    if (PyErr_GivenExceptionMatches(error, PyExc_KeyboardInterrupt)) return true;
    nb::object traceback = nb::steal(PyException_GetTraceback(error));
    if (!traceback.is_valid() || traceback.is_none()) return false;
    try {
        nb::object getsignal = nb::module_::import_("_signal").attr("getsignal");
        nb::list handlers;
        for (int signum = 1; signum < NSIG; ++signum) {
            nb::object number = nb::int_(signum);
            nb::object handler = nb::steal(PyObject_CallOneArg(getsignal.ptr(), number.ptr()));
            if (!handler.is_valid()) {
                PyErr_Clear();  // a number the signal module does not take
                continue;
            }
            if (PyCallable_Check(handler.ptr())) handlers.append(handler);
        }
        for (nb::object entry = traceback; !entry.is_none(); entry = entry.attr("tb_next")) {
            nb::object frame = entry.attr("tb_frame");
            if (!PyFrame_Check(frame.ptr())) break;
            nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.ptr()))));
            for (nb::handle handler : handlers)
                if (is_handler_code(handler.ptr(), code.ptr()) && called_as_handler(frame, handler, getsignal)) return true;
        }
    } catch (nb::python_error&) {
        // A frame whose arguments cannot be read (a local deleted, say): not kept.
    } catch (nb::cast_error&) {
    }
    PyErr_Clear();
    return false;
}

// Whether the kept error may be raised here and now.
inline bool may_raise(const KeptInterrupts& record) {
    return record.kept && !record.collecting && record.holding == 0 && on_main_thread() &&
           !(record.until_return && in_native_call());
}

// Takes the kept error out of the record.
inline nb::object take_kept(KeptInterrupts& record) {
    PyObject* error = record.kept;
    record.kept = nullptr;
    record.until_return = false;
    return nb::steal(error);
}

// Takes the kept error and sets it as the current error.
inline void raise_kept(KeptInterrupts& record) { restore_raised_error(take_kept(record)); }

// The pending call: raises the kept error at the interpreter's next check, or leaves it
// for the end of the collection or hold that runs now.
inline int raise_kept_pending(void*) {
    KeptInterrupts& record = *kept_interrupts;
    record.scheduled = false;
    if (!may_raise(record)) return 0;
    raise_kept(record);
    return -1;
}

inline void schedule(KeptInterrupts& record) {
    if (record.scheduled || !record.kept || record.collecting) return;
    // A full queue leaves the error kept for the next native check or collection's end.
    if (Py_AddPendingCall(&raise_kept_pending, nullptr) == 0) record.scheduled = true;
}

// Keeps `error` (a reference it takes) to raise at the next point that may raise it; one
// kept `until_return` waits for the outermost native call to return. A second one before
// the first was raised takes the first as its context (and waits as long as either).
inline void keep(KeptInterrupts& record, PyObject* error, bool until_return = false) {
    PyObject* earlier = record.kept;
    record.kept = nullptr;
    if (earlier == error)
        Py_DECREF(earlier);  // the same one again: no loop of contexts
    else if (earlier)
        PyException_SetContext(error, earlier);  // steals `earlier`
    record.kept = error;
    record.until_return = record.until_return || until_return;
    schedule(record);
}

// Whether the report is of an exit callback's error (the interpreter's wording on every
// version: "Exception ignored in atexit callback").
inline bool from_exit_callback(PyObject* unraisable) {
    nb::object message = nb::steal(PyObject_GetAttrString(unraisable, "err_msg"));
    if (!message.is_valid()) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(message.ptr())) return false;
    nb::object word = nb::steal(PyUnicode_FromString("atexit"));
    const int found = word.is_valid() ? PyUnicode_Contains(message.ptr(), word.ptr()) : -1;
    if (found < 0) PyErr_Clear();
    return found > 0;
}

// `sys.unraisablehook` chained in front of the one found. At exit nothing would raise a
// kept error, and the next check would be inside the next exit callback: an error met
// there goes on to the hook found, as any other report.
inline PyObject* unraisable_hook(PyObject*, PyObject* unraisable) {
    KeptInterrupts& record = *kept_interrupts;
    try {
        if (on_main_thread() && !interpreter_finalizing() && !from_exit_callback(unraisable)) {
            nb::object error = nb::steal(PyObject_GetAttrString(unraisable, "exc_value"));
            if (!error.is_valid()) return nullptr;
            if (PyExceptionInstance_Check(error.ptr()) && from_signal_handler(error.ptr())) {
                keep(record, error.release().ptr());
                Py_RETURN_NONE;
            }
        }
    } catch (nb::python_error& failed) {
        failed.restore();
        return nullptr;
    } catch (...) {
        PyErr_NoMemory();
        return nullptr;
    }
    return PyObject_CallOneArg(record.previous_hook, unraisable);
}

// A `gc.callbacks` entry: notes a collection on the main thread, and at its end queues
// the error a finaliser met during it.
inline PyObject* collection_phase(PyObject*, PyObject* const* args, Py_ssize_t count) {
    KeptInterrupts& record = *kept_interrupts;
    if (count >= 1 && on_main_thread() && PyUnicode_Check(args[0])) {
        if (PyUnicode_CompareWithASCIIString(args[0], "start") == 0) {
            record.collecting = true;
        } else if (PyUnicode_CompareWithASCIIString(args[0], "stop") == 0) {
            record.collecting = false;
            schedule(record);
        }
    }
    Py_RETURN_NONE;
}

}  // namespace kept_detail

// The one `Record` that every module of the package shares in this interpreter, kept in
// the interpreter's own dictionary under `key`; `make` makes it the first time (never
// freed: threads and hooks may read it until the process ends).
template <typename Record, typename Make>
Record* interpreter_record(const char* key, Make&& make) {
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!shared) throw_current_error();
    if (PyObject* found = PyDict_GetItemString(shared, key)) {  // borrowed
        auto* record = static_cast<Record*>(PyCapsule_GetPointer(found, key));
        if (!record) throw_current_error();
        return record;
    }
    Record* record = make();
    nb::object capsule = steal_or_throw(PyCapsule_New(record, key, nullptr));
    if (PyDict_SetItemString(shared, key, capsule.ptr()) < 0) throw_current_error();
    return record;
}

// Finds the interpreter's record, or makes it and installs both hooks.
inline void join_kept_interrupts() {
    bool made = false;
    kept_interrupts = interpreter_record<KeptInterrupts>("nuvaro_engine.kept_interrupts", [&] {
        made = true;
        auto* record = new KeptInterrupts();
        record->previous_hook = nb::getattr(nb::module_::import_("sys"), "unraisablehook").release().ptr();
        return record;
    });
    if (!made) return;
    static PyMethodDef hook{"_keep_handler_errors", &kept_detail::unraisable_hook, METH_O,
                            "Keeps a signal handler's error that a finaliser met, to raise it next."};
    static PyMethodDef phase{"_note_collection", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&kept_detail::collection_phase)),
                             METH_FASTCALL, nullptr};
    nb::object hook_function = steal_or_throw(PyCFunction_New(&hook, nullptr));
    nb::object phase_function = steal_or_throw(PyCFunction_New(&phase, nullptr));
    nb::getattr(nb::module_::import_("gc"), "callbacks").attr("append")(phase_function);
    nb::setattr(nb::module_::import_("sys"), "unraisablehook", hook_function);
}

// A signal hold begins or ends on the main thread: a kept error waits for its end.
inline void enter_signal_hold() {
    if (kept_interrupts) ++kept_interrupts->holding;
}
inline void leave_signal_hold() {
    if (kept_interrupts && --kept_interrupts->holding == 0) kept_detail::schedule(*kept_interrupts);
}

// Runs due signal handlers, as `PyErr_CheckSignals`, after raising a kept handler error
// that is due: -1 with the error set when either raised.
inline int run_signal_handlers() {
    KeptInterrupts* record = kept_interrupts;
    if (record && kept_detail::may_raise(*record)) {
        kept_detail::raise_kept(*record);
        return -1;
    }
    return PyErr_CheckSignals();
}

// Takes the current error, which a signal handler raised after the change of the call in
// progress was in place (a KeyboardInterrupt met by the closing log), and keeps it until
// the outermost native call returns, the change made; with no native call in progress it
// is raised at once. Only the main thread runs handlers.
inline void defer_handler_error() {
    if (!kept_interrupts || !in_native_call()) throw_current_error();
    kept_detail::keep(*kept_interrupts, take_raised_error().release().ptr(), true);
}

// Takes the current error, met by a clean-up that cannot pass it on (a rollback while
// another error propagates, a temporary directory removed after the change), and drops
// it unless a signal handler raised it: that one is kept for the caller, as
// `defer_handler_error` keeps one inside a native call.
inline void keep_handler_error() noexcept {
    nb::object error = take_raised_error();
    if (!error.is_valid() || !on_main_thread() || !kept_interrupts) return;
    try {
        if (!kept_detail::from_signal_handler(error.ptr())) return;
    } catch (...) {
        PyErr_Clear();
        return;
    }
    kept_detail::keep(*kept_interrupts, error.release().ptr(), in_native_call());
}

// Every entry wrapper's last step, with its result (null when it raised): at the end of
// the main thread's outermost call, a kept error that may be raised replaces the result,
// or takes the call's own error as its context.
inline PyObject* raise_deferred_error(PyObject* result) noexcept {
    KeptInterrupts* record = kept_interrupts;
    if (!record || !record->kept || in_native_call() || !kept_detail::may_raise(*record)) return result;
    nb::object error = kept_detail::take_kept(*record);
    if (result) {
        Py_DECREF(result);
    } else {
        nb::object failed = take_raised_error();
        PyException_SetContext(error.ptr(), failed.release().ptr());
    }
    if (PyErr_Occurred()) PyErr_Clear();  // whatever dropping the result raised
    restore_raised_error(std::move(error));
    return nullptr;
}

// The same for an entry whose result is a status (0, or -1 when it raised).
inline int raise_deferred_error(int status) noexcept {
    PyObject* result = raise_deferred_error(status == 0 ? Py_NewRef(Py_None) : nullptr);
    if (!result) return -1;
    Py_DECREF(result);
    return 0;
}

}  // namespace nuvaro::py
