// The interpreter lock around native work, Ctrl-C inside native loops, and interpreter
// exit: `GilRelease`, `check_interrupt`, `run_interruptible_held`, `InterruptPoll`,
// `run_with_signals_held` (another library's compiled code), and the exit drain
// (`ExitDrain`, `NativeCall`) that lets native calls in progress finish and parks
// threads the interpreter would otherwise unwind through native frames.
#pragma once

#include "nuvaro/stop_check.hpp"
#include "pylayer/errors.hpp"
#include "pylayer/interpreter_versions.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace nuvaro::py {

// ---------------------------------------------------------------------------
// The interpreter lock around native work, and interpreter exit
// ---------------------------------------------------------------------------

// A thread that the interpreter ends at exit stays here for good. Python 3.13 ends a
// daemon thread that asks for the interpreter lock once finalization has begun with
// pthread_exit, which unwinds C++ frames: through a destructor (noexcept) that is
// std::terminate, through any other frame it drops references without the interpreter
// lock while the main thread tears the interpreter down. Parked, the thread keeps every
// reference it holds and the process ends around it.
[[noreturn]] inline void park_thread_for_exit() noexcept {
    for (;;) ::pause();
}

// Takes the interpreter lock back after a GilRelease. Not inline into the destructor: the
// forced unwind of pthread_exit must meet this handler before any noexcept frame.
[[gnu::noinline]] inline void restore_thread_or_park(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        park_thread_for_exit();
    }
}

// Releases the interpreter lock for its scope, like nb::gil_scoped_release, and takes it
// back safely at interpreter exit (above).
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { restore_thread_or_park(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// ---------------------------------------------------------------------------
// Ctrl-C inside native loops
// ---------------------------------------------------------------------------

// The thread whose signal handlers run (set by `bind_module`); 0 until then.
inline unsigned long main_thread_ident = 0;

// Between chunks of a loop that holds the interpreter lock: runs pending signal handlers
// and raises what they raise (KeyboardInterrupt for Ctrl-C). On any thread but the main
// one this is a plain return.
inline void check_interrupt() {
    if (PyErr_CheckSignals() < 0) throw_current_error();
}

// How often, at most, a native loop's check runs the signal handlers.
inline constexpr std::chrono::milliseconds kInterruptInterval{50};

// A loop in a plain C++ header that keeps the interpreter lock: its check runs the
// handlers itself (at most every `kInterruptInterval`); a `nuvaro::Stopped` the loop
// throws becomes what they raised (KeyboardInterrupt for Ctrl-C).
template <typename Loop>
void run_interruptible_held(Loop&& loop) {
    nuvaro::StopCheck check([](void*) { return PyErr_CheckSignals() < 0; }, nullptr, kInterruptInterval);
    try {
        loop(&check);
    } catch (const nuvaro::Stopped&) {
        throw_current_error();
    }
}

// The same for a loop that runs without the interpreter lock: made with the lock held,
// its `check()` goes to the loop, whose master thread polls it between blocks. Only on
// the main thread, and at most every 50 ms (never within the first), does a poll take
// the lock back to run the handlers, so neither short calls nor worker threads ever
// wait for the lock. What a handler raised is kept and raised by `raise_if_stopped`
// once the lock is held again. The approach of FAISS's Python interrupt callback.
class InterruptPoll {
public:
    InterruptPoll() : thread_state_(PyThreadState_Get()), thread_(pthread_self()) {
        if (main_thread_ident != 0 && PyThread_get_thread_ident() == main_thread_ident)
            check_ = std::make_unique<nuvaro::StopCheck>(&ask, this, kInterruptInterval);
    }
    InterruptPoll(const InterruptPoll&) = delete;
    InterruptPoll& operator=(const InterruptPoll&) = delete;

    // Null off the main thread: the loop then never polls.
    nuvaro::StopCheck* check() { return check_.get(); }

    // Lock held: raises what a handler raised during the loop, if anything.
    void raise_if_stopped() {
        if (!raised_.is_valid()) return;
        restore_raised_error(std::move(raised_));
        throw_current_error();
    }

    // Runs `loop` without the interpreter lock; a `nuvaro::Stopped` it throws becomes the
    // handler's error (KeyboardInterrupt) once the lock is back.
    template <typename Loop>
    void run_released(Loop&& loop) {
        bool stopped = false;
        {
            GilRelease release;
            try {
                loop(check());
            } catch (const nuvaro::Stopped&) {
                stopped = true;
            }
        }
        raise_if_stopped();
        if (stopped) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw_current_error();
        }
    }

private:
    static bool ask(void* context) {
        auto* self = static_cast<InterruptPoll*>(context);
        if (!pthread_equal(self->thread_, pthread_self())) return false;
        restore_thread_or_park(self->thread_state_);
        bool raised = PyErr_CheckSignals() < 0;
        if (raised) self->raised_ = take_raised_error();
        PyEval_SaveThread();
        return raised;
    }

    PyThreadState* thread_state_;
    pthread_t thread_;
    std::unique_ptr<nuvaro::StopCheck> check_;
    nb::object raised_;
};

// Another library's compiled code that the interpreter calls into (the BM25 backend's
// Numba kernels) may run interpreter code of its own on the way out, such as boxing its
// results, and that code runs whatever signal handler is due. Numba does not check for
// an error there: a KeyboardInterrupt raised at that point came back as a tuple holding
// a null item (a segmentation fault when it was unpacked) or as a result with the error
// still set (SystemError). So while such a call runs on the main thread, the signals the
// interpreter handles are held: their low-level handler only notes them, and once the
// call has returned they are handed back to the interpreter (`PyErr_SetInterruptEx`,
// which runs the Python handler as the signal itself would, the wakeup fd included) and
// the handlers run. A held signal is late by at most one call, so long work is cut into
// calls of bounded time by the caller. Only the handlers the interpreter installed are
// swapped; one set by another library (faulthandler's) is left alone.
namespace signal_hold {

inline std::mutex mutex;
inline int depth = 0;  // holds in progress (a held call that holds again nests)
inline PyOS_sighandler_t interpreter_handler = nullptr;  // the signal module's low-level handler, once found
inline bool swapped[NSIG] = {};
inline std::atomic<bool> pending[NSIG] = {};

inline void note_signal(int signum) {
    if (signum > 0 && signum < NSIG) pending[signum].store(true, std::memory_order_relaxed);
}

// The interpreter's low-level handler: that of a signal whose Python-level handler is a
// callable. Null while no signal has one (nothing to hold then).
inline PyOS_sighandler_t find_interpreter_handler() {
    if (interpreter_handler) return interpreter_handler;
    nb::object get = nb::module_::import_("signal").attr("getsignal");
    for (int signum = 1; signum < NSIG; ++signum) {
        const PyOS_sighandler_t installed = PyOS_getsig(signum);
        if (installed == SIG_DFL || installed == SIG_IGN || installed == SIG_ERR || installed == &note_signal) continue;
        nb::object handler;
        try {
            handler = get(signum);
        } catch (nb::python_error&) {
            continue;  // a number the signal module does not take
        }
        if (PyCallable_Check(handler.ptr())) {
            interpreter_handler = installed;
            break;
        }
    }
    return interpreter_handler;
}

inline void hold() {
    std::lock_guard<std::mutex> guard(mutex);
    if (depth++ > 0) return;
    const PyOS_sighandler_t handler = interpreter_handler;
    if (!handler) return;
    for (int signum = 1; signum < NSIG; ++signum)
        if (PyOS_getsig(signum) == handler) swapped[signum] = PyOS_setsig(signum, &note_signal) == handler;
}

// Puts the interpreter's handlers back and hands it what arrived meanwhile; a handler
// that someone replaced during the hold stays as they set it.
inline void release() noexcept {
    std::lock_guard<std::mutex> guard(mutex);
    if (--depth > 0) return;
    for (int signum = 1; signum < NSIG; ++signum) {
        if (!swapped[signum]) continue;
        swapped[signum] = false;
        if (PyOS_getsig(signum) == &note_signal) PyOS_setsig(signum, interpreter_handler);
    }
    for (int signum = 1; signum < NSIG; ++signum)
        if (pending[signum].exchange(false, std::memory_order_relaxed)) PyErr_SetInterruptEx(signum);
}

}  // namespace signal_hold

// Runs `call` (interpreter lock held) with the interpreter's signals held as above when
// on the main thread, then raises what their handlers raise (KeyboardInterrupt for
// Ctrl-C). Off the main thread no handler can run inside the call: it runs as it is.
template <typename Call>
auto run_with_signals_held(Call&& call) -> decltype(call()) {
    if (main_thread_ident == 0 || PyThread_get_thread_ident() != main_thread_ident ||
        !signal_hold::find_interpreter_handler())
        return call();
    struct Hold {
        Hold() { signal_hold::hold(); }
        ~Hold() { signal_hold::release(); }
    };
    auto result = [&] {
        Hold held;
        return call();
    }();
    check_interrupt();
    return result;
}

// Interpreter exit with native calls in progress. A daemon thread that the interpreter
// ends inside interpreter code that native code called (a tokenizer, a record class)
// unwinds the native frames above it, which drop their references without the
// interpreter lock. So at exit (an `atexit` hook: non-daemon threads are joined by then,
// and the interpreter is still whole) calls already running are let finish, and a
// thread that starts a new outermost call parks there for good, before any native frame
// holds anything. One record for every module of the package (kept in the interpreter's
// own dictionary), so a call from one module into another counts once.
struct ExitDrain {
    std::mutex mutex;
    std::condition_variable drained;
    int64_t active = 0;  // outermost native calls in progress, every module
    bool exiting = false;
    pthread_t exiting_thread{};  // the thread that runs the exit; it never parks
    pthread_key_t depth_key{};  // this thread's nesting of native calls
};

// Every module's pointer to the one record, set by `bind_module`.
inline ExitDrain* exit_drain = nullptr;

// How long exit waits for the calls in progress; a call still running after it (a fit of
// millions of documents) is left to the parking of `GilRelease` and the entry wrappers.
constexpr std::chrono::seconds kExitDrainWait{5};

inline PyObject* drain_native_calls(PyObject*, PyObject*) noexcept {
    ExitDrain& drain = *exit_drain;
    std::unique_lock<std::mutex> guard(drain.mutex);
    drain.exiting = true;
    drain.exiting_thread = pthread_self();
    if (drain.active > 0) {
        guard.unlock();
        GilRelease release;
        guard.lock();
        drain.drained.wait_for(guard, kExitDrainWait, [&] { return drain.active == 0; });
        guard.unlock();
    }
    Py_RETURN_NONE;
}

inline void join_exit_drain() {
    constexpr const char* kKey = "nuvaro_engine.exit_drain";
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!shared) throw_current_error();
    PyObject* found = PyDict_GetItemString(shared, kKey);  // borrowed
    if (found) {
        exit_drain = static_cast<ExitDrain*>(PyCapsule_GetPointer(found, kKey));
        if (!exit_drain) throw_current_error();
        return;
    }
    // Never freed: parked threads may still read it while the process ends.
    auto* drain = new ExitDrain();
    if (pthread_key_create(&drain->depth_key, nullptr) != 0) throw std::bad_alloc();
    nb::object capsule = steal_or_throw(PyCapsule_New(drain, kKey, nullptr));
    if (PyDict_SetItemString(shared, kKey, capsule.ptr()) < 0) throw_current_error();
    exit_drain = drain;
    static PyMethodDef hook{"_drain_native_calls", &drain_native_calls, METH_NOARGS, nullptr};
    nb::object function = steal_or_throw(PyCFunction_New(&hook, nullptr));
    nb::module_::import_("atexit").attr("register")(function);
}

// Opened by every entry wrapper around its body (with the interpreter lock held).
class NativeCall {
public:
    NativeCall() : drain_(exit_drain) {
        if (!drain_) return;
        depth_ = reinterpret_cast<intptr_t>(pthread_getspecific(drain_->depth_key));
        if (depth_ == 0) {
            std::unique_lock<std::mutex> guard(drain_->mutex);
            // Exit handlers that run after this one still use indexes on the exiting thread.
            if (drain_->exiting && !pthread_equal(pthread_self(), drain_->exiting_thread)) {
                guard.unlock();
                PyEval_SaveThread();
                park_thread_for_exit();
            }
            ++drain_->active;
        }
        pthread_setspecific(drain_->depth_key, reinterpret_cast<void*>(depth_ + 1));
    }
    ~NativeCall() {
        if (!drain_) return;
        pthread_setspecific(drain_->depth_key, reinterpret_cast<void*>(depth_));
        if (depth_ > 0) return;
        std::lock_guard<std::mutex> guard(drain_->mutex);
        if (--drain_->active == 0) drain_->drained.notify_all();
    }
    NativeCall(const NativeCall&) = delete;
    NativeCall& operator=(const NativeCall&) = delete;

private:
    ExitDrain* drain_;
    intptr_t depth_ = 0;
};

}  // namespace nuvaro::py
