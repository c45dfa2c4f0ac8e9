// The interpreter lock around native work, Ctrl-C inside native loops, and interpreter
// exit: `GilRelease`, `check_interrupt`, `run_interruptible_held`, `InterruptPoll`,
// `run_with_signals_held` (another library's compiled code), and the exit drain
// (`ExitDrain`, `NativeCall`) that lets native calls in progress finish and parks
// threads the interpreter would otherwise unwind through native frames.
#pragma once

#include "nuvaro/stop_check.hpp"
#include "pylayer/errors.hpp"
#include "pylayer/interpreter_versions.hpp"
#include "pylayer/kept_interrupts.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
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

// Between chunks of a loop that holds the interpreter lock: runs pending signal handlers
// and raises what they raise (KeyboardInterrupt for Ctrl-C), or a handler's error that a
// finaliser met (kept_interrupts.hpp). On any thread but the main one this is a plain
// return.
inline void check_interrupt() {
    if (run_signal_handlers() < 0) throw_current_error();
}

// How often, at most, a native loop's check runs the signal handlers.
inline constexpr std::chrono::milliseconds kInterruptInterval{50};

// A loop in a plain C++ header that keeps the interpreter lock: its check runs the
// handlers itself (at most every `kInterruptInterval`); a `nuvaro::Stopped` the loop
// throws becomes what they raised (KeyboardInterrupt for Ctrl-C).
template <typename Loop>
void run_interruptible_held(Loop&& loop) {
    nuvaro::StopCheck check([](void*) { return run_signal_handlers() < 0; }, nullptr, kInterruptInterval);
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
        bool raised = run_signal_handlers() < 0;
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
// still set (SystemError). So while such a call runs on the main thread, every signal
// whose Python-level handler is a callable is held: whatever low-level handler it has
// (the interpreter's own, or one chained in front of it such as faulthandler's, which
// calls the interpreter's from inside the call) is swapped for one that only notes the
// signal. Once the call has returned, each signal's whole disposition (handler, flags,
// mask) is put back exactly as it was, and each noted signal is raised again on this
// thread, once: it then runs what it would have run (faulthandler's dump, then the
// interpreter's handler and its wakeup fd), this thread's signal mask respected, and the
// Python handlers run when the caller checks. A held signal is late by at most one
// call, so long work is cut into calls of bounded time by the caller.
//
// Which signals have a Python-level handler is read from the interpreter's own table
// (`_signal.getsignal`, through its C function) at every hold: no system call, and a
// handler set between two calls is never missed. Only those signals are swapped, two
// system calls each (usually SIGINT alone).
namespace signal_hold {

// The built-in `getsignal` (kept, whatever later rebinds a module's name) and the
// numbers it is asked about; owned for good.
struct PythonTable {
    PyObject* getsignal = nullptr;
    PyCFunction direct = nullptr;  // its C function when it takes one argument, else null
    PyObject* receiver = nullptr;
    PyObject* numbers[NSIG] = {};
};
inline PythonTable* table = nullptr;

// Holds run on the main thread only (where a held call runs nested, the outer hold serves).
inline int depth = 0;
inline int held[NSIG];
inline int held_count = 0;
inline struct sigaction saved[NSIG];
inline std::atomic<bool> noted[NSIG] = {};
// Noting handlers running (on any thread): the release waits for them before it reads
// what they noted.
inline std::atomic<int> noting_now{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the noting handler stores without a lock");

inline void note_signal(int signum) {
    noting_now.fetch_add(1, std::memory_order_acq_rel);
    if (signum > 0 && signum < NSIG) noted[signum].store(true, std::memory_order_release);
    noting_now.fetch_sub(1, std::memory_order_acq_rel);
}

inline const PythonTable& python_table() {
    if (table) return *table;
    // `_signal`'s own: `signal.getsignal` is a Python wrapper, whose code would run the
    // very handlers the hold keeps out (and the scan would swallow what they raise).
    nb::object getsignal = nb::module_::import_("_signal").attr("getsignal");
    auto* made = new PythonTable();
    for (int signum = 1; signum < NSIG; ++signum) made->numbers[signum] = steal_or_throw(PyLong_FromLong(signum)).release().ptr();
    if (PyCFunction_Check(getsignal.ptr()) && (PyCFunction_GetFlags(getsignal.ptr()) & ~METH_COEXIST) == METH_O) {
        made->direct = PyCFunction_GetFunction(getsignal.ptr());
        made->receiver = PyCFunction_GetSelf(getsignal.ptr());
    }
    made->getsignal = getsignal.release().ptr();
    return *(table = made);
}

// Whether `signum`'s Python-level handler is a callable (not SIG_DFL, SIG_IGN or None).
inline bool handled_by_python(const PythonTable& t, int signum) {
    PyObject* number = t.numbers[signum];
    PyObject* handler = t.direct ? t.direct(t.receiver, number) : PyObject_CallOneArg(t.getsignal, number);
    if (!handler) {
        PyErr_Clear();  // a number the signal module does not take
        return false;
    }
    const bool callable = PyCallable_Check(handler);
    Py_DECREF(handler);
    return callable;
}

// Swaps the handler of every signal the interpreter handles for the noting one; the
// dispositions swapped out are kept whole.
inline void hold() noexcept {
    if (depth++ > 0) return;
    held_count = 0;
    const PythonTable* t = table;  // made by `bind_module`
    if (!t) return;
    struct sigaction noting {};
    noting.sa_handler = &note_signal;
    sigemptyset(&noting.sa_mask);
    noting.sa_flags = SA_RESTART | SA_ONSTACK;
    for (int signum = 1; signum < NSIG; ++signum) {
        if (!handled_by_python(*t, signum)) continue;
        if (sigaction(signum, &noting, &saved[signum]) == 0) held[held_count++] = signum;
    }
}

inline bool is_noting(const struct sigaction& action) {
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == &note_signal;
}

// Puts every swapped disposition back exactly, then raises each noted signal again on
// this thread. A disposition someone replaced during the hold stays as they set it, and
// its noted signal goes to the Python level (`PyErr_SetInterruptEx`, which ignores it
// when the Python handler is no longer a callable).
inline void release() noexcept {
    if (--depth > 0) return;
    bool replaced[NSIG] = {};
    for (int i = 0; i < held_count; ++i) {
        const int signum = held[i];
        struct sigaction current {};
        if (sigaction(signum, &saved[signum], &current) != 0) continue;
        if (!is_noting(current)) {
            sigaction(signum, &current, nullptr);
            replaced[signum] = true;
        }
    }
    // A handler that another thread entered just before the swap back may still be
    // noting. (One noted even later stays noted for the next release: late, never lost.)
    while (noting_now.load(std::memory_order_acquire) > 0) sched_yield();
    const pthread_t self = pthread_self();
    for (int i = 0; i < held_count; ++i) {
        const int signum = held[i];
        if (!noted[signum].exchange(false, std::memory_order_acq_rel)) continue;
        if (replaced[signum] || pthread_kill(self, signum) != 0) PyErr_SetInterruptEx(signum);
    }
    held_count = 0;
}

}  // namespace signal_hold

// Holds, for its scope, the signals the interpreter handles (above) when made on the
// main thread; off it no Python handler can run, and it does nothing.
class SignalHold {
public:
    SignalHold() : active_(on_main_thread()) {
        if (!active_) return;
        enter_signal_hold();
        signal_hold::hold();
    }
    ~SignalHold() {
        if (!active_) return;
        signal_hold::release();
        leave_signal_hold();
    }
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

private:
    bool active_;
};

// Runs `call` (interpreter lock held) with the interpreter's signals held as above, then
// raises what their handlers raise (KeyboardInterrupt for Ctrl-C). A signal that came
// before the hold is handled first: left pending, its handler would run inside the call
// (where Numba's dispatcher clears what it raised: the signal lost).
template <typename Call>
auto run_with_signals_held(Call&& call) -> decltype(call()) {
    auto result = [&] {
        SignalHold held;
        check_interrupt();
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
    pthread_key_t depth_key{};  // this thread's nesting of native calls (`in_native_call`)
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
    bool made = false;
    exit_drain = interpreter_record<ExitDrain>("nuvaro_engine.exit_drain", [&] {
        made = true;
        auto* drain = new ExitDrain();
        if (pthread_key_create(&drain->depth_key, nullptr) != 0) throw std::bad_alloc();
        return drain;
    });
    native_call_depth_key = &exit_drain->depth_key;
    if (!made) return;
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
