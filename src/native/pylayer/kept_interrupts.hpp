// A signal handler's error that a finaliser met is kept for the caller, never dropped.
//
// The interpreter runs due signal handlers wherever it checks, finalisers included: a
// `__del__`, or a weakref callback such as the one Numba's dispatchers register, that the
// collector or a reference drop runs in the middle of other work. What the handler raises
// there (KeyboardInterrupt for Ctrl-C) cannot leave the finaliser, so the interpreter
// reports it to `sys.unraisablehook` and goes on: the Ctrl-C is lost. Importing the
// package chains a hook in front of the one it finds. On the main thread it keeps an
// error that came from a signal handler (a KeyboardInterrupt, or an exception raised in
// a frame of a Python-level signal handler) instead of reporting it, and raises it again
// at the next point that may raise: the interpreter's next check (a pending call), or
// the next interrupt check of a native loop (`run_signal_handlers`). Every other report
// goes to the hook found, unchanged.
//
// Not while a collection runs on the main thread: the next check would be inside the
// next finaliser, which would meet the error in its turn and be cut short as well. The
// kept error then waits for the collection's end (a `gc.callbacks` entry) and is raised
// after every finaliser has run. Nor while another library's compiled code runs with the
// signals held (`run_with_signals_held`), whose own check raises it after the call.
//
// One record per interpreter (in its own dictionary), whichever module is bound first
// makes it and installs both hooks; the interpreter lock guards every field.
#pragma once

#include "pylayer/errors.hpp"
#include "pylayer/interpreter_versions.hpp"

#include <signal.h>

namespace nuvaro::py {

// The thread whose signal handlers run (set by `bind_module`); 0 until then.
inline unsigned long main_thread_ident = 0;

// Whether this is the thread whose signal handlers run.
inline bool on_main_thread() {
    return main_thread_ident != 0 && PyThread_get_thread_ident() == main_thread_ident;
}

struct KeptInterrupts {
    PyObject* kept = nullptr;           // the handler error waiting to be raised, owned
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

// Whether `error` was raised by a signal handler: a KeyboardInterrupt (the interpreter's
// own Ctrl-C handler is C code and leaves no frame), or an error whose traceback passes
// through a frame of a Python function that is some signal's handler now.
inline bool from_signal_handler(PyObject* error) {
    if (PyErr_GivenExceptionMatches(error, PyExc_KeyboardInterrupt)) return true;
    nb::object traceback = nb::steal(PyException_GetTraceback(error));
    if (!traceback.is_valid() || traceback.is_none()) return false;
    nb::object module = nb::steal(PyImport_ImportModule("_signal"));
    if (!module.is_valid()) {
        PyErr_Clear();
        return false;
    }
    nb::object getsignal = nb::steal(PyObject_GetAttrString(module.ptr(), "getsignal"));
    if (!getsignal.is_valid()) {
        PyErr_Clear();
        return false;
    }
    nb::list handlers;
    for (int signum = 1; signum < NSIG; ++signum) {
        nb::object number = nb::steal(PyLong_FromLong(signum));
        nb::object handler = number.is_valid() ? nb::steal(PyObject_CallOneArg(getsignal.ptr(), number.ptr())) : nb::object();
        if (!handler.is_valid()) {
            PyErr_Clear();  // a number the signal module does not take
            continue;
        }
        if (PyCallable_Check(handler.ptr())) handlers.append(handler);
    }
    for (nb::object entry = traceback; entry.is_valid() && !entry.is_none();) {
        nb::object frame = nb::steal(PyObject_GetAttrString(entry.ptr(), "tb_frame"));
        if (!frame.is_valid() || !PyFrame_Check(frame.ptr())) break;
        nb::object code = nb::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.ptr()))));
        for (nb::handle handler : handlers)
            if (is_handler_code(handler.ptr(), code.ptr())) return true;
        entry = nb::steal(PyObject_GetAttrString(entry.ptr(), "tb_next"));
    }
    PyErr_Clear();
    return false;
}

// Whether the kept error may be raised here and now.
inline bool may_raise(const KeptInterrupts& record) {
    return record.kept && !record.collecting && record.holding == 0 && on_main_thread();
}

// Takes the kept error and sets it as the current error.
inline void raise_kept(KeptInterrupts& record) {
    PyObject* error = record.kept;
    record.kept = nullptr;
    restore_raised_error(nb::steal(error));
}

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

// Keeps `error` (a reference it takes) to raise at the next check. A second one before the
// first was raised takes the first as its context.
inline void keep(KeptInterrupts& record, PyObject* error) {
    PyObject* earlier = record.kept;
    record.kept = nullptr;
    if (earlier == error)
        Py_DECREF(earlier);  // the same one again: no loop of contexts
    else if (earlier)
        PyException_SetContext(error, earlier);  // steals `earlier`
    record.kept = error;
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

}  // namespace nuvaro::py
