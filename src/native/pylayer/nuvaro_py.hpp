// The one place where nuvaro_engine's extension modules meet the interpreter's object
// model: errors, parameter lists declared once, typed arrays, module-level lookups,
// native classes that hold C++ state by value, ordinary classes, and overridable
// methods. Every message text that several modules show lives here once. The raw C API
// is used in this layer only; binding files call out through nanobind's own API and
// stay close to the Python they replace. Compute lives in ../nuvaro.
//
// Reference rules every binding gets from here:
// - Only owned references (nb::object) are held across anything that can run
//   interpreter code: a call, an allocation of an interpreter object, __hash__, __eq__.
//   Fields of native classes are nb::object, read by copy.
// - What an overridable or rebindable call returns is checked before native code reads
//   it (`returned_tuple`, `checked_matrix`, `capped_thread_count`).
// - A list that interpreter code could change while native code walks it is walked as a
//   snapshot (`snapshot_tuple`).
#pragma once

#include "nuvaro/stop_check.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <Python.h>
#include <structmember.h>

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nuvaro::py {

namespace nb = nanobind;
using namespace nb::literals;

// ---------------------------------------------------------------------------
// Raising errors
// ---------------------------------------------------------------------------

// Throws the interpreter error that is currently set as a C++ exception; the entry
// wrappers below turn it back into the interpreter's error state.
[[noreturn]] inline void throw_current_error() { throw nb::python_error(); }

[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_current_error();
}

[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    raise(type, message.c_str());
}

// PyUnicode_FromFormat conventions: %U takes a str object, %S its str(), %R its repr().
template <typename... Args>
[[noreturn]] inline void raise_format(PyObject* type, const char* format, Args... args) {
    PyErr_Format(type, format, args...);
    throw_current_error();
}

// Raises `type` with exactly `argument` as the exception's only argument (a KeyError
// carrying the id itself, even when that id is a tuple or None).
[[noreturn]] inline void raise_with_argument(PyObject* type, nb::handle argument) {
    PyObject* error = PyObject_CallOneArg(type, argument.ptr());
    if (!error) throw_current_error();
    PyErr_SetObject(type, error);
    Py_DECREF(error);
    throw_current_error();
}

// MemoryError with a module's own text, thrown like nanobind's nb::value_error and its
// kin (nanobind names no MemoryError); a bare std::bad_alloc carries no text.
struct memory_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline nb::object steal_or_throw(PyObject* result) {
    if (!result) throw_current_error();
    return nb::steal(result);
}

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
        PyErr_SetRaisedException(raised_.release().ptr());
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
        if (raised) self->raised_ = nb::steal(PyErr_GetRaisedException());
        PyEval_SaveThread();
        return raised;
    }

    PyThreadState* thread_state_;
    pthread_t thread_;
    std::unique_ptr<nuvaro::StopCheck> check_;
    nb::object raised_;
};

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

// ---------------------------------------------------------------------------
// Entry wrappers: every function and method the interpreter calls goes through one
// of these, so no C++ exception ever crosses into the interpreter.
// ---------------------------------------------------------------------------

inline PyObject* translate_exception() noexcept {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        // The interpreter is ending this thread inside interpreter code that native code
        // called; it must not return into the interpreter.
        park_thread_for_exit();
    } catch (nb::python_error& error) {
        error.restore();
    } catch (const nb::builtin_exception& error) {
        PyObject* type = PyExc_RuntimeError;
        switch (error.type()) {
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, error.what());
    } catch (const nb::cast_error&) {
        PyErr_SetString(PyExc_TypeError, "unexpected type of a value returned to native code");
    } catch (const memory_error& error) {
        PyErr_SetString(PyExc_MemoryError, error.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::filesystem::filesystem_error& error) {
        // OSError(errno, text, path) picks the matching subclass (FileNotFoundError ...).
        const int code = error.code().value();
        PyObject* value = Py_BuildValue("(isz)", code, error.code().message().c_str(), error.path1().c_str());
        if (value) {
            PyErr_SetObject(PyExc_OSError, value);
            Py_DECREF(value);
        }
    } catch (const std::system_error& error) {
        PyErr_SetString(PyExc_OSError, error.what());
    } catch (const std::invalid_argument& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::length_error& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::out_of_range& error) {
        PyErr_SetString(PyExc_IndexError, error.what());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown native exception");
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Interned names and module-level lookups
// ---------------------------------------------------------------------------

// Interned name objects for the literal names native code looks up, made once: making
// and hashing a fresh string on every lookup costs more than the lookup itself. Keyed by
// the literal's address, checked against its text. Used with the GIL held.
inline nb::handle interned(const char* name) {
    struct Entry {
        std::string text;
        PyObject* object;
    };
    static std::unordered_map<const void*, Entry> cache;
    auto found = cache.find(name);
    if (found != cache.end() && found->second.text == name) return found->second.object;
    PyObject* object = PyUnicode_InternFromString(name);
    if (!object) throw_current_error();
    // Entries live for the process: names are a fixed, small set of literals.
    cache[name] = Entry{name, object};
    return object;
}

// The extension module being bound; each module is its own shared library, so each has
// its own copy of this handle.
inline nb::handle this_module;

inline void bind_module(nb::module_& module) {
    this_module = module;
    module.inc_ref();  // module-level lookups outlive any one call
    join_exit_drain();
    if (main_thread_ident == 0)
        main_thread_ident = nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
}

// A module-level name looked up at every use, so that rebinding it on the module takes
// effect at the next call.
inline nb::object global(const char* name) { return nb::getattr(this_module, interned(name)); }

// `np.<name>`, with `np` itself looked up on the module at call time.
inline nb::object numpy(const char* name) { return nb::getattr(global("np"), interned(name)); }

// getattr(object, name, None) that swallows only AttributeError: an attribute that
// raises anything else passes its error on. Returns an invalid object when missing.
inline nb::object optional_attribute(nb::handle object, const char* name) {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject_GetOptionalAttr(object.ptr(), interned(name).ptr(), &value) < 0) throw_current_error();
#else
    value = PyObject_GetAttr(object.ptr(), interned(name).ptr());
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current_error();
        PyErr_Clear();
    }
#endif
    return nb::steal(value);
}

// Imports `names` from `module` onto this module (`from module import a, b`).
inline void import_names(nb::module_& into, const char* module, std::initializer_list<const char*> names) {
    nb::module_ source = nb::module_::import_(module);
    for (const char* name : names) into.attr(name) = source.attr(name);
}

// The keyword names of a call made many times (a record per search hit): a tuple of
// interned names, made on first use and kept for the process. Declared as a
// function-local static, it is initialised at compile time (no guard): building the
// tuple can run interpreter code, and a thread waiting on a C++ initialisation guard
// while it holds the interpreter lock would deadlock the one building it.
template <size_t N>
class KeywordNames {
public:
    constexpr KeywordNames(const std::array<const char*, N>& names) : names_(names) {}

    // Called with the interpreter lock held; two threads racing here make the same tuple.
    nb::handle tuple() {
        if (!tuple_) {
            nb::object made = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(N)));
            for (size_t i = 0; i < N; ++i)
                PyTuple_SET_ITEM(made.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(interned(names_[i]).ptr()));
            if (!tuple_) tuple_ = made.release().ptr();
        }
        return tuple_;
    }

private:
    std::array<const char*, N> names_;
    PyObject* tuple_ = nullptr;
};

// callable(*positional, names[0]=values[0], ...) through one vectorcall: no dictionary
// and no name object is made per call.
template <size_t P, size_t K>
nb::object call_with_keywords(nb::handle callable, const std::array<nb::handle, P>& positional,
                              KeywordNames<K>& names, const std::array<nb::handle, K>& values) {
    nb::handle keywords = names.tuple();
    PyObject* args[P + K + 1];
    args[0] = nullptr;  // the slot PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee borrow
    for (size_t i = 0; i < P; ++i) args[i + 1] = positional[i].ptr();
    for (size_t i = 0; i < K; ++i) args[P + i + 1] = values[i].ptr();
    return steal_or_throw(
        PyObject_Vectorcall(callable.ptr(), args + 1, P | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords.ptr()));
}

// ---------------------------------------------------------------------------
// Parameter lists, declared once
// ---------------------------------------------------------------------------

// One parameter: its name, its default as the Python literal shown in signatures
// (nullptr when the parameter is required), whether it may only be passed by name, and
// its type as a stub writes it ("int", "npt.NDArray[np.float32]"; nullptr: untyped).
struct Param {
    const char* name;
    const char* default_text;
    bool keyword_only;
    const char* type_text;
};

constexpr Param required(const char* name, const char* type_text = nullptr) {
    return {name, nullptr, false, type_text};
}
constexpr Param optional(const char* name, const char* default_text, const char* type_text = nullptr) {
    return {name, default_text, false, type_text};
}
constexpr Param keyword_only(const char* name, const char* default_text, const char* type_text = nullptr) {
    return {name, default_text, true, type_text};
}
// A keyword-only parameter the caller must name: for arguments that are easy to swap
// by position (two integers of different meaning side by side).
constexpr Param keyword_required(const char* name, const char* type_text = nullptr) {
    return {name, nullptr, true, type_text};
}

// The type a function, method or property hands back, as a stub writes it:
// `signature("size", returns("int"))`, `property<get_size>("size", returns("int"))`.
struct Returns {
    const char* type_text;
};

constexpr Returns returns(const char* type_text) { return {type_text}; }

// One variant of an overloaded method, as a stub shows it (`@overload`): the parameters
// it narrows (name, type text; unused slots hold nullptr) and what it returns then.
// `search` returns one hit list for a single query and a list of them for a batch; the
// variants say which, so typed callers need no cast. The declared signature itself
// stays the last, catch-all variant.
struct Narrowed {
    const char* name = nullptr;
    const char* type_text = nullptr;
};
struct Overload {
    std::array<Narrowed, 2> params;
    const char* return_type;
};

constexpr bool same_text(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// A function's or method's whole parameter list. Built with `signature(...)` in a
// constexpr context, so an ill-formed list (a required positional parameter after a
// defaulted one, a repeated name) does not compile.
template <size_t N>
struct Signature {
    static constexpr size_t size = N;
    const char* function;
    std::array<Param, N> params;
    const char* return_type = nullptr;
    const Overload* overloads = nullptr;
    size_t overload_count = 0;

    constexpr size_t required_count() const {
        size_t count = 0;
        while (count < N && !params[count].default_text && !params[count].keyword_only) ++count;
        return count;
    }
    constexpr size_t positional_count() const {
        size_t count = 0;
        while (count < N && !params[count].keyword_only) ++count;
        return count;
    }
    constexpr int index_of(const char* name) const {
        for (size_t i = 0; i < N; ++i)
            if (same_text(params[i].name, name)) return static_cast<int>(i);
        return -1;
    }
};

template <size_t N>
constexpr Signature<N> make_signature(const char* function, const Param (&params)[N], Returns result) {
    Signature<N> sig{function, {}, result.type_text};
    bool seen_default = false;
    for (size_t i = 0; i < N; ++i) {
        const Param& p = params[i];
        if (!p.keyword_only && !p.default_text && seen_default)
            throw std::logic_error("required parameter after a defaulted one");
        seen_default = seen_default || p.default_text;
        for (size_t j = 0; j < i; ++j)
            if (same_text(params[j].name, p.name)) throw std::logic_error("parameter named twice");
        sig.params[i] = p;
    }
    return sig;
}

template <size_t N>
constexpr Signature<N> signature(const char* function, const Param (&params)[N], Returns result = {nullptr}) {
    return make_signature(function, params, result);
}

template <size_t N, size_t M>
constexpr Signature<N> signature(const char* function, const Param (&params)[N], Returns result,
                                 const Overload (&overloads)[M]) {
    Signature<N> sig = make_signature(function, params, result);
    for (const Overload& variant : overloads)
        for (const Narrowed& narrowed : variant.params)
            if (narrowed.name && sig.index_of(narrowed.name) < 0)
                throw std::logic_error("an overload narrows a parameter the signature does not have");
    sig.overloads = overloads;
    sig.overload_count = M;
    return sig;
}

constexpr Signature<0> signature(const char* function, Returns result = {nullptr}) {
    return Signature<0>{function, {}, result.type_text};
}

[[noreturn]] inline void raise_argument_count(const char* function, Py_ssize_t min_count, Py_ssize_t max_count,
                                              Py_ssize_t given) {
    const bool exact = min_count == max_count;
    const char* bound;
    Py_ssize_t expected;
    if (given < min_count) {
        bound = exact ? "exactly" : "at least";
        expected = min_count;
    } else {
        bound = exact ? "exactly" : "at most";
        expected = max_count;
    }
    raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function, bound,
                 expected, expected == 1 ? "" : "s", given);
}

// Turns a default's literal text into the object it denotes: None, True, False, an
// integer, a float or a quoted string.
inline nb::object default_object(const char* text) {
    if (same_text(text, "None")) return nb::none();
    if (same_text(text, "True")) return nb::borrow(Py_True);
    if (same_text(text, "False")) return nb::borrow(Py_False);
    const size_t length = std::strlen(text);
    if (length >= 2 && (text[0] == '\'' || text[0] == '"'))
        return nb::str(text + 1, length - 2);
    if (std::strpbrk(text, ".eE")) return nb::float_(std::strtod(text, nullptr));
    return nb::int_(std::strtoll(text, nullptr, 10));
}

// The parsed arguments of one call, read by parameter name. Values are borrowed from the
// caller's frame, which holds them for the whole call.
template <size_t N>
class Args {
public:
    Args(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) : sig_(sig) {
        parse(args, nargs, kwnames);
    }

    // The object passed, or an invalid handle when the parameter was left out.
    nb::handle passed(const char* name) const { return values_[slot(name)]; }
    bool given(const char* name) const { return values_[slot(name)] != nullptr; }

    // The object passed, or the declared default.
    nb::object operator[](const char* name) const {
        const size_t i = slot(name);
        if (values_[i]) return nb::borrow(values_[i]);
        return default_object(sig_.params[i].default_text);
    }

    // Truth value of a flag (parameters like `parallel`).
    bool flag(const char* name) const;
    // A 32-bit C int parameter ("an integer is required"; a float truncates).
    int32_t int32(const char* name) const;
    // A 32-bit C int parameter through the index protocol: a float is refused ("an
    // integer is required") instead of truncated.
    int32_t index32(const char* name) const;
    // A 64-bit index parameter (ints and integer scalars only).
    int64_t index64(const char* name) const;
    // A parameter declared as an interpreter integer that takes any number (see
    // `number_as_int`); the result is an int object, unbounded.
    nb::object integer(const char* name) const;
    // A parameter declared with an exact built-in type (`list`, `str`, ...): instances
    // of subclasses are refused with the compiled-extension message; None passes.
    nb::object exact(const char* name, PyTypeObject* type, bool none_ok = true) const;

    const Signature<N>& signature() const { return sig_; }

private:
    size_t slot(const char* name) const {
        const int i = sig_.index_of(name);
        if (i < 0) throw std::logic_error(std::string("no parameter named ") + name);
        return static_cast<size_t>(i);
    }

    void parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        const Py_ssize_t count = static_cast<Py_ssize_t>(N);
        const Py_ssize_t positional = static_cast<Py_ssize_t>(sig_.positional_count());
        const Py_ssize_t minimum = static_cast<Py_ssize_t>(sig_.required_count());
        if (nargs > positional) raise_argument_count(sig_.function, minimum, positional, nargs);
        for (Py_ssize_t i = 0; i < count; ++i) values_[i] = i < nargs ? args[i] : nullptr;
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            Py_ssize_t found = -1;
            for (Py_ssize_t i = 0; i < count; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, sig_.params[i].name) == 0) {
                    found = i;
                    break;
                }
            }
            if (found < 0)
                raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig_.function, key);
            if (values_[found])
                raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig_.function,
                             key);
            values_[found] = args[nargs + j];
        }
        for (Py_ssize_t i = 0; i < minimum; ++i)
            if (!values_[i]) raise_argument_count(sig_.function, minimum, positional, i);
        for (Py_ssize_t i = positional; i < count; ++i)
            if (!values_[i] && !sig_.params[i].default_text)
                raise_format(PyExc_TypeError, "%s() missing required keyword-only argument: '%s'", sig_.function,
                             sig_.params[i].name);
    }

    const Signature<N>& sig_;
    std::array<PyObject*, N> values_{};
};

// ---------------------------------------------------------------------------
// Conversions and checks
// ---------------------------------------------------------------------------

// 32-bit C int: any object with an integer conversion (a float is truncated toward
// zero); otherwise "an integer is required".
inline int32_t to_int32(nb::handle value) {
    nb::object as_long;
    if (PyLong_Check(value.ptr())) {
        as_long = nb::borrow(value);
    } else {
        PyNumberMethods* number = Py_TYPE(value.ptr())->tp_as_number;
        if (!number || !number->nb_int) raise(PyExc_TypeError, "an integer is required");
        as_long = steal_or_throw(number->nb_int(value.ptr()));
        if (!PyLong_Check(as_long.ptr()))
            raise_format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(as_long.ptr())->tp_name);
    }
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(as_long.ptr(), &overflow);
    if (result == -1 && PyErr_Occurred()) throw_current_error();
    if (overflow != 0 || result > INT32_MAX || result < INT32_MIN)
        raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int32_t>(result);
}

// 64-bit index: ints, bools and integer scalars only (a float is refused).
inline int64_t to_index64(nb::handle value) {
    nb::object index = steal_or_throw(PyNumber_Index(value.ptr()));
    long long result = PyLong_AsLongLong(index.ptr());
    if (result == -1 && PyErr_Occurred()) throw_current_error();
    return static_cast<int64_t>(result);
}

// The index protocol (a float is refused with the interpreter's TypeError), or nothing
// when the integer lies beyond the int64 range: a position that far out names no row.
inline std::optional<int64_t> to_index64_if_fits(nb::handle value) {
    nb::object index = steal_or_throw(PyNumber_Index(value.ptr()));
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (result == -1 && PyErr_Occurred()) throw_current_error();
    if (overflow != 0) return std::nullopt;
    return static_cast<int64_t>(result);
}

// sequence[index] as an owned reference, or an invalid object when `index` lies past
// the end. A list is read directly, its length checked at the moment of the read.
inline nb::object item_if_present(nb::handle sequence, int64_t index) {
    if (PyList_CheckExact(sequence.ptr())) {
        if (index < 0 || index >= PyList_GET_SIZE(sequence.ptr())) return nb::object();
        return nb::borrow(PyList_GET_ITEM(sequence.ptr(), static_cast<Py_ssize_t>(index)));
    }
    if (index < 0 || index >= static_cast<int64_t>(nb::len(sequence))) return nb::object();
    return steal_or_throw(PySequence_GetItem(sequence.ptr(), static_cast<Py_ssize_t>(index)));
}

// len(value), or -1 for an object without a length.
inline int64_t length_if_sized(nb::handle value) {
    const Py_ssize_t length = PyObject_Length(value.ptr());
    if (length < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_current_error();
        PyErr_Clear();
        return -1;
    }
    return static_cast<int64_t>(length);
}

// A parameter declared as an interpreter integer: an exact int passes as it is; any
// other number (float, bool, NumPy scalar ...) goes through int(), which truncates
// toward zero and raises its own errors (NaN, infinity); a non-number is refused with
// the compiled-extension wording.
inline nb::object number_as_int(nb::handle value, const char* name) {
    if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
    if (!PyNumber_Check(value.ptr()))
        raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.5s, got %.200s)", name, "int",
                     Py_TYPE(value.ptr())->tp_name);
    return steal_or_throw(PyNumber_Long(value.ptr()));
}

inline double to_double(nb::handle value) {
    const double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) throw_current_error();
    return result;
}

inline bool truth(nb::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw_current_error();
    return result != 0;
}

inline nb::object py_bool(bool value) { return nb::borrow(value ? Py_True : Py_False); }

// `item in container`, with the container's own membership test.
inline bool contains(nb::handle container, nb::handle item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw_current_error();
    return found != 0;
}

// Whether `value` is exactly of the built-in `type` (a subclass is not).
inline bool has_exact_type(nb::handle value, PyTypeObject* type) { return Py_TYPE(value.ptr()) == type; }

// Exact-type check of a declared `list`, `str`, `dict`, `tuple` or `set` argument.
inline void require_exact_type(nb::handle value, PyTypeObject* expected, const char* name, bool none_ok = true) {
    if (Py_TYPE(value.ptr()) == expected) return;
    if (none_ok && value.is_none()) return;
    raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected->tp_name, Py_TYPE(value.ptr())->tp_name);
}

// Argument declared as a class (numpy.ndarray, say): instances of subclasses pass.
inline void require_argument_instance(nb::handle value, nb::handle expected, const char* name, bool none_ok = true) {
    if (none_ok && value.is_none()) return;
    const int matches = PyObject_IsInstance(value.ptr(), expected.ptr());
    if (matches < 0) throw_current_error();
    if (matches) return;
    raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 reinterpret_cast<PyTypeObject*>(expected.ptr())->tp_name, Py_TYPE(value.ptr())->tp_name);
}

// A result or local declared as a built-in type (tuple, list, dict ...). None passes
// unless `none_ok` is false.
inline void require_builtin_result(nb::handle value, PyTypeObject* expected, bool none_ok = true) {
    if ((none_ok && value.is_none()) || Py_TYPE(value.ptr()) == expected) return;
    raise_format(PyExc_TypeError, "Expected %.42s, got %.200s", expected->tp_name, Py_TYPE(value.ptr())->tp_name);
}

// A result declared as a native class; instances of subclasses pass, None does not. The
// class is named alone ("_TextCore"), without its module.
inline void require_native_result(nb::handle value, PyTypeObject* expected) {
    if (PyObject_TypeCheck(value.ptr(), expected)) return;
    const char* dot = std::strrchr(expected->tp_name, '.');
    raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value.ptr())->tp_name,
                 dot ? dot + 1 : expected->tp_name);
}

template <size_t N>
bool Args<N>::flag(const char* name) const {
    nb::handle value = passed(name);
    return value ? truth(value) : truth((*this)[name]);
}

template <size_t N>
int32_t Args<N>::int32(const char* name) const {
    return to_int32((*this)[name]);
}

template <size_t N>
int32_t Args<N>::index32(const char* name) const {
    nb::handle value = (*this)[name];
    if (!PyIndex_Check(value.ptr())) raise(PyExc_TypeError, "an integer is required");
    return to_int32(steal_or_throw(PyNumber_Index(value.ptr())));
}

template <size_t N>
int64_t Args<N>::index64(const char* name) const {
    return to_index64((*this)[name]);
}

template <size_t N>
nb::object Args<N>::integer(const char* name) const {
    return number_as_int((*this)[name], name);
}

template <size_t N>
nb::object Args<N>::exact(const char* name, PyTypeObject* type, bool none_ok) const {
    nb::object value = (*this)[name];
    require_exact_type(value, type, name, none_ok);
    return value;
}

// set(iterable).
inline nb::set set_of(nb::handle iterable) {
    return nb::steal<nb::set>(steal_or_throw(PySet_New(iterable.ptr())).release());
}

// A tuple copy of any iterable: walked by native code while interpreter code (a
// __hash__, an override) could change the original.
inline nb::tuple snapshot_tuple(nb::handle iterable) {
    return nb::steal<nb::tuple>(steal_or_throw(PySequence_Tuple(iterable.ptr())).release());
}

// `dict.get(key)` without the method call, for lookups in a hot loop: the value as an
// owned reference, or an invalid object when the key is absent. `dict` is a dict
// (subclass hooks are not consulted); an error from the key's __hash__ or __eq__ raises.
inline nb::object dict_lookup(nb::handle dict, nb::handle key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(dict.ptr(), key.ptr(), &value) < 0) throw_current_error();
    return nb::steal(value);
#else
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw_current_error();
    return nb::borrow(value);
#endif
}

// The value of a str key, or an invalid object when it is missing.
inline nb::object dict_get(nb::handle dict, const char* key) { return dict_lookup(dict, nb::str(key)); }

// Unpacks an iterable into exactly two items, with the interpreter's own messages.
inline std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    nb::object iterator = nb::steal(PyObject_GetIter(value.ptr()));
    if (!iterator.is_valid()) {
        PyErr_Clear();
        raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
    }
    nb::object items = steal_or_throw(PySequence_Tuple(iterator.ptr()));
    const Py_ssize_t size = PyTuple_GET_SIZE(items.ptr());
    if (size > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (size < 2) raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", size);
    return {nb::borrow(PyTuple_GET_ITEM(items.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(items.ptr(), 1))};
}

// Unpacks exactly `count` items with the messages of compiled extension modules: "need
// more than %zd value%.1s to unpack", "too many values to unpack (expected %zd)", and
// for a non-iterable the interpreter's "'X' object is not iterable".
inline std::vector<nb::object> unpack_exactly(nb::handle value, Py_ssize_t count) {
    std::vector<nb::object> items;
    items.reserve(static_cast<size_t>(count));
    nb::object iterator = steal_or_throw(PyObject_GetIter(value.ptr()));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyIter_Next(iterator.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw_current_error();
            raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", i, i == 1 ? "" : "s");
        }
        items.push_back(nb::steal(item));
    }
    PyObject* extra = PyIter_Next(iterator.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", count);
    }
    if (PyErr_Occurred()) throw_current_error();
    return items;
}

// `with manager as entered: return body(entered)`. `__exit__` is looked up before
// `__enter__`, so an object that is no context manager raises AttributeError naming
// `__exit__`. An error in the body reaches `__exit__` and passes on unless it returns
// true, in which case the result is None.
template <typename Body>
nb::object with_context(nb::handle manager, Body&& body) {
    nb::object exit = nb::getattr(manager, interned("__exit__"));
    nb::object entered = nb::getattr(manager, interned("__enter__"))();
    nb::object result;
    try {
        result = body(nb::handle(entered));
    } catch (...) {
        translate_exception();
        nb::python_error error;
        nb::object traceback = error.traceback();  // absent for errors raised in native code
        if (!traceback.is_valid()) traceback = nb::none();
        if (truth(exit(error.type(), error.value(), traceback))) return nb::none();
        throw error;
    }
    exit(nb::none(), nb::none(), nb::none());
    return result;
}

// "<prefix><type name of value>", the message of a value of the wrong type.
[[noreturn]] inline void raise_type_name(PyObject* type, const char* prefix, nb::handle value) {
    raise_format(type, "%s%.200s", prefix, Py_TYPE(value.ptr())->tp_name);
}

// ---------------------------------------------------------------------------
// Text storage and the Unicode database
// ---------------------------------------------------------------------------

// A str (or an instance of a subclass).
inline bool is_str(nb::handle value) { return PyUnicode_Check(value.ptr()); }

// A str's own character storage, read in place: `kind` bytes per code point (1, 2 or 4).
// Valid while a strong reference to the str is held, and readable without the
// interpreter lock, since a str never changes.
struct TextStorage {
    int kind;
    const void* data;
    int64_t length;
};

inline TextStorage text_storage(nb::handle text) {
    PyObject* s = text.ptr();
    return {static_cast<int>(PyUnicode_KIND(s)), PyUnicode_DATA(s), static_cast<int64_t>(PyUnicode_GET_LENGTH(s))};
}

// A str's UTF-8 bytes (strict: a lone surrogate raises UnicodeEncodeError).
inline std::string utf8_text(nb::handle text) {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!bytes) throw_current_error();
    return std::string(bytes, static_cast<size_t>(size));
}

// The interpreter's Unicode database: table lookups, callable without the interpreter lock.
namespace unicode {
inline bool is_alpha(uint32_t c) { return Py_UNICODE_ISALPHA(static_cast<Py_UCS4>(c)); }
inline bool is_decimal(uint32_t c) { return Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c)); }
inline bool is_digit(uint32_t c) { return Py_UNICODE_ISDIGIT(static_cast<Py_UCS4>(c)); }
inline bool is_numeric(uint32_t c) { return Py_UNICODE_ISNUMERIC(static_cast<Py_UCS4>(c)); }
// The single-code-point lower-case mapping (no context, no expansion).
inline uint32_t to_lower(uint32_t c) { return static_cast<uint32_t>(Py_UNICODE_TOLOWER(static_cast<Py_UCS4>(c))); }
}  // namespace unicode

// What a rebindable thread policy answered, clamped to what one OpenMP team can run:
// at least one (the scratch holds a slot set per thread) and at most `ceiling`.
inline int32_t capped_thread_count(nb::handle answer, int32_t ceiling) {
    const int64_t threads = to_index64(answer);
    if (threads < 1) return 1;
    return static_cast<int32_t>(threads < ceiling ? threads : ceiling);
}

// The characters of a str (or of a subclass) as the interpreter stores them: `kind`
// bytes per code point (1, 2 or 4); when `ascii`, the bytes are also the UTF-8 text.
// The storage belongs to the string: valid while a reference to it is held, and safe to
// read without the GIL since a str never changes.
struct StrStorage {
    const void* data;
    int64_t length;
    int kind;
    bool ascii;
};

inline StrStorage str_storage(nb::handle text) {
    PyObject* s = text.ptr();
    return {PyUnicode_DATA(s), static_cast<int64_t>(PyUnicode_GET_LENGTH(s)), static_cast<int>(PyUnicode_KIND(s)),
            PyUnicode_IS_ASCII(s) != 0};
}

// A word character of the interpreter's `re` for str patterns (what `\w` matches): a
// character for which str.isalnum() holds, or the underscore.
inline bool is_word_character(uint32_t ch) { return ch == '_' || Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(ch)); }

// ---------------------------------------------------------------------------
// NumPy helpers
// ---------------------------------------------------------------------------

inline int64_t ndim_of(nb::handle array) { return to_index64(array.attr(interned("ndim"))); }

inline nb::object shape_of(nb::handle array) { return array.attr(interned("shape")); }

inline int64_t extent(nb::handle array, Py_ssize_t axis) {
    nb::object shape = shape_of(array);
    return to_index64(steal_or_throw(PySequence_GetItem(shape.ptr(), axis)));
}

inline bool has_dtype(nb::handle array, const char* dtype) {
    return array.attr(interned("dtype")).equal(numpy(dtype));
}

inline nb::object astype(nb::handle array, const char* dtype) {
    return array.attr(interned("astype"))(numpy(dtype));
}

// A new row-major copy as `dtype` in the machine's byte order, whatever the layout given
// (Fortran order, a strided or reversed view, a byte-swapped dtype): plain `astype` keeps
// the layout, which buffer views of contiguous rows refuse.
inline nb::object c_contiguous_copy(nb::handle array, const char* dtype) {
    return array.attr(interned("astype"))(numpy(dtype), "order"_a = "C");
}

// A tuple of extents, as NumPy takes a shape.
inline nb::tuple shape_tuple(std::initializer_list<int64_t> extents) {
    nb::object shape = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(extents.size())));
    Py_ssize_t i = 0;
    for (int64_t e : extents) PyTuple_SET_ITEM(shape.ptr(), i++, nb::int_(e).release().ptr());
    return nb::steal<nb::tuple>(shape.release());
}

// np.empty(shape, dtype=...) / np.zeros(...), or np.full(shape, fill, dtype=...).
inline nb::object new_array(const char* constructor, std::initializer_list<int64_t> extents, const char* dtype) {
    return numpy(constructor)(shape_tuple(extents), "dtype"_a = numpy(dtype));
}

inline nb::object full_array(std::initializer_list<int64_t> extents, nb::handle fill, const char* dtype) {
    return numpy("full")(shape_tuple(extents), fill, "dtype"_a = numpy(dtype));
}

// A read-only one-dimensional NumPy array over native memory that `owner` keeps alive:
// the array holds its own reference to the owner, so the memory outlives any change
// that replaces the owner's holder.
template <typename T>
nb::object numpy_view(const T* data, int64_t count, std::shared_ptr<const void> owner) {
    using Holder = std::shared_ptr<const void>;
    auto holder = std::make_unique<Holder>(std::move(owner));
    nb::capsule keeper(holder.get(), [](void* held) noexcept { std::unique_ptr<Holder>(static_cast<Holder*>(held)); });
    holder.release();  // the capsule owns it now
    const size_t shape[1] = {static_cast<size_t>(count)};
    return nb::ndarray<nb::numpy, const T, nb::ndim<1>>(data, 1, shape, keeper).cast();
}

// Rows [start, stop) of an array or list; an object that cannot be subscripted at all
// is refused as unsliceable.
inline nb::object slice_rows(nb::handle array, int64_t start, int64_t stop) {
    PyMappingMethods* mapping = Py_TYPE(array.ptr())->tp_as_mapping;
    if (!mapping || !mapping->mp_subscript)
        raise_format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(array.ptr())->tp_name);
    nb::object range = steal_or_throw(PySlice_New(nb::int_(start).ptr(), nb::int_(stop).ptr(), nullptr));
    return array[range];
}

// ---------------------------------------------------------------------------
// Typed array views (buffer protocol): element type, number of dimensions and
// row-major contiguity are required exactly (`acquire_strided` takes any strides
// instead); read-only buffers are accepted; None is a view whose dimensions are all 0.
// The view holds the exporter, so the memory stays valid while the GIL is released,
// whatever other threads do to the object it came from.
// ---------------------------------------------------------------------------

template <typename T>
struct ElementTraits;
#define NUVARO_ELEMENT(T, NAME, KIND)                                                   \
    template <>                                                                         \
    struct ElementTraits<T> {                                                           \
        static constexpr const char* name = NAME;                                       \
        static constexpr char kind = KIND; /* 'i' signed, 'u' unsigned, 'f' floating */ \
    };
NUVARO_ELEMENT(uint8_t, "uint8_t", 'u')
NUVARO_ELEMENT(uint16_t, "uint16_t", 'u')
NUVARO_ELEMENT(int32_t, "int32_t", 'i')
NUVARO_ELEMENT(int64_t, "int64_t", 'i')
NUVARO_ELEMENT(uint64_t, "uint64_t", 'u')
NUVARO_ELEMENT(float, "float", 'f')
NUVARO_ELEMENT(double, "double", 'f')
#undef NUVARO_ELEMENT

// Describes a buffer format character the way a C programmer names the type.
inline const char* describe_format(const char* format, char* kind) {
    while (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') ++format;
    *kind = '?';
    switch (format[0]) {
        case 'b': *kind = 'i'; return "signed char";
        case 'B': *kind = 'u'; return "unsigned char";
        case 'h': *kind = 'i'; return "short";
        case 'H': *kind = 'u'; return "unsigned short";
        case 'i': *kind = 'i'; return "int";
        case 'I': *kind = 'u'; return "unsigned int";
        case 'l': *kind = 'i'; return "long";
        case 'L': *kind = 'u'; return "unsigned long";
        case 'q': *kind = 'i'; return "long long";
        case 'Q': *kind = 'u'; return "unsigned long long";
        case 'n': *kind = 'i'; return "Py_ssize_t";
        case 'N': *kind = 'u'; return "size_t";
        case 'e': *kind = 'h'; return "half";
        case 'f': *kind = 'f'; return "float";
        case 'd': *kind = 'f'; return "double";
        case 'g': *kind = 'g'; return "long double";
        case '?': return "bool";
        case 'Z': return "complex";
        case 'O': return "Python object";
        default: return format;
    }
}

// A byte order other than the machine's, spelled out in a buffer format: such values
// cannot be read as the C type of the same size.
inline bool foreign_byte_order(const char* format) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return format[0] == '<';
#else
    return format[0] == '>' || format[0] == '!';
#endif
}

// What an object's buffer holds, read without any interpreter-level call: element kind
// ('i' signed, 'u' unsigned, 'f' floating, '?' anything else), element size, number of
// dimensions and row-major contiguity. `exported` is false for an object without one.
struct BufferLayout {
    bool exported = false;
    char kind = '?';
    Py_ssize_t itemsize = 0;
    int ndim = 0;
    bool c_contiguous = false;
};

inline BufferLayout buffer_layout(nb::handle object) {
    Py_buffer view;
    if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_BufferError))
            throw_current_error();
        PyErr_Clear();
        return {};
    }
    BufferLayout layout;
    layout.exported = true;
    describe_format(view.format ? view.format : "B", &layout.kind);
    layout.itemsize = view.itemsize;
    layout.ndim = view.ndim;
    layout.c_contiguous = PyBuffer_IsContiguous(&view, 'C') != 0;
    PyBuffer_Release(&view);
    return layout;
}

template <typename T, int NDim>
class ArrayView {
public:
    ArrayView() = default;
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;
    ArrayView(ArrayView&& other) noexcept { *this = std::move(other); }
    ArrayView& operator=(ArrayView&& other) noexcept {
        if (this != &other) {
            release();
            buffer_ = other.buffer_;
            held_ = other.held_;
            data_ = other.data_;
            for (int i = 0; i < NDim; ++i) {
                shape_[i] = other.shape_[i];
                strides_[i] = other.strides_[i];
            }
            other.held_ = false;
        }
        return *this;
    }
    ~ArrayView() { release(); }

    // Acquires `object` as a typed view; raises ValueError on a mismatch.
    static ArrayView acquire(nb::handle object) { return acquire_with(object, false); }

    // The same for an array this module made and fills in place (a result it rewrites);
    // read-only buffers are refused.
    static ArrayView acquire_writable(nb::handle object) { return acquire_with(object, false, PyBUF_WRITABLE); }

    // The same for a buffer of any strides (a transposed or sliced array), read in place.
    // Strides must be whole, aligned elements: reading a misaligned element is undefined.
    static ArrayView acquire_strided(nb::handle object) { return acquire_with(object, true); }

    // A strided view when `object` is a buffer that matches exactly, else nothing, and no
    // error: the fast path in front of a conversion that handles (or refuses) the rest.
    // One buffer request answers what the array's dtype, ndim and flags would.
    static std::optional<ArrayView> acquire_matching(nb::handle object) {
        if (object.is_none() || !PyObject_CheckBuffer(object.ptr())) return std::nullopt;
        ArrayView view;
        if (PyObject_GetBuffer(object.ptr(), &view.buffer_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            return std::nullopt;
        }
        view.held_ = true;
        if (view.examine(true) != Mismatch::none) return std::nullopt;
        return view;
    }

    const T* data() const { return data_; }
    // Only on a view from acquire_writable.
    T* mutable_data() const { return const_cast<T*>(data_); }
    int64_t shape(int axis) const { return shape_[axis]; }
    // Distance between neighbours along `axis`, in elements (negative for a reversed view).
    int64_t stride(int axis) const { return strides_[axis]; }
    int64_t size() const {
        int64_t total = 1;
        for (int i = 0; i < NDim; ++i) total *= shape_[i];
        return total;
    }

private:
    enum class Mismatch { none, dimensions, element, alignment };

    static ArrayView acquire_with(nb::handle object, bool strided, int extra_flags = 0) {
        ArrayView view;
        if (object.is_none()) return view;
        const int flags = (strided ? PyBUF_STRIDES | PyBUF_FORMAT : PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) | extra_flags;
        if (PyObject_GetBuffer(object.ptr(), &view.buffer_, flags) != 0) throw_current_error();
        view.held_ = true;
        switch (view.examine(strided)) {
            case Mismatch::none: break;
            case Mismatch::dimensions:
                raise_format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", NDim,
                             view.buffer_.ndim);
            case Mismatch::element: {
                const char* format = view.buffer_.format ? view.buffer_.format : "B";
                char kind;
                const char* given = foreign_byte_order(format) ? format : describe_format(format, &kind);
                raise_format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got '%s'",
                             ElementTraits<T>::name, given);
            }
            case Mismatch::alignment: raise(PyExc_ValueError, "Buffer is not aligned to its element type");
        }
        return view;
    }

    // Reads the shape and strides of the acquired buffer and says whether it can be read
    // as this view. Strided: the buffer's own strides, which must be whole, aligned
    // elements (an axis of extent 0 or 1 is never stepped along, so its stride does not
    // matter); otherwise the row-major strides of a contiguous buffer.
    Mismatch examine(bool strided) {
        if (buffer_.ndim != NDim) return Mismatch::dimensions;
        const char* format = buffer_.format ? buffer_.format : "B";
        char kind;
        describe_format(format, &kind);
        if (kind != ElementTraits<T>::kind || buffer_.itemsize != Py_ssize_t(sizeof(T)) || foreign_byte_order(format))
            return Mismatch::element;
        data_ = static_cast<const T*>(buffer_.buf);
        int64_t step = 1;
        for (int i = NDim - 1; i >= 0; --i) {
            shape_[i] = buffer_.shape[i];
            strides_[i] = step;
            step *= shape_[i];
        }
        if (!strided || size() == 0) return Mismatch::none;
        bool aligned = reinterpret_cast<uintptr_t>(data_) % alignof(T) == 0;
        for (int i = 0; i < NDim; ++i) {
            const Py_ssize_t bytes = shape_[i] > 1 ? buffer_.strides[i] : 0;
            aligned = aligned && bytes % Py_ssize_t(sizeof(T)) == 0;
            strides_[i] = bytes / Py_ssize_t(sizeof(T));
        }
        return aligned ? Mismatch::none : Mismatch::alignment;
    }

    void release() {
        if (held_) PyBuffer_Release(&buffer_);
        held_ = false;
    }
    Py_buffer buffer_{};
    bool held_ = false;
    const T* data_ = nullptr;
    int64_t shape_[NDim] = {};
    int64_t strides_[NDim] = {};
};

// Plain scratch memory that reports failure instead of throwing, so the caller can raise
// the module's own MemoryError text with the interpreter lock held.
// The memory starts on a 64-byte boundary, so per-thread slices whose size is a
// multiple of 64 bytes never share a cache line.
template <typename T>
class Scratch {
public:
    bool allocate(size_t count) {
        constexpr size_t kLine = 64;
        const size_t extra = kLine / sizeof(T) + 1;
        if (count > (SIZE_MAX / sizeof(T)) - extra) return false;
        storage_.reset(new (std::nothrow) T[count + extra]);
        if (!storage_) return false;
        const auto address = reinterpret_cast<uintptr_t>(storage_.get());
        data_ = reinterpret_cast<T*>((address + kLine - 1) & ~uintptr_t(kLine - 1));
        return true;
    }
    T* get() const { return data_; }
    void reset() {
        storage_.reset();
        data_ = nullptr;
    }

private:
    std::unique_ptr<T[]> storage_;
    T* data_ = nullptr;
};

// ---------------------------------------------------------------------------
// Functions and methods
// ---------------------------------------------------------------------------

// Who receives the call, as a text signature names it.
// A static method receives nothing (the interpreter passes it no self).
enum class Receiver { Module, Self, Type, Static };

// "name($self, a, b=None, *, c=False)\n--\n\n<doc>": the interpreter takes the first
// part as __text_signature__ (inspect.signature, help()) and shows only <doc> as __doc__.
template <size_t N>
std::string signature_text(const Signature<N>& sig, const char* shown_name, const char* receiver) {
    std::string text = std::string(shown_name) + "(";
    bool first = true;
    auto separator = [&] {
        if (!first) text += ", ";
        first = false;
    };
    if (receiver) {
        separator();
        text += receiver;
    }
    bool starred = false;
    for (const Param& p : sig.params) {
        separator();
        if (p.keyword_only && !starred) {
            text += "*, ";
            starred = true;
        }
        text += p.name;
        if (p.default_text) text += std::string("=") + p.default_text;
    }
    return text + ")";
}

// Texts that tables of the interpreter point at must outlive the module.
inline const char* persistent_text(std::string text) {
    static std::deque<std::string> texts;
    texts.push_back(std::move(text));
    return texts.back().c_str();
}

template <size_t N>
const char* doc_with_signature(const Signature<N>& sig, const char* doc, Receiver receiver) {
    const char* names[] = {"$module", "$self", "$type", nullptr};
    return persistent_text(signature_text(sig, sig.function, names[static_cast<int>(receiver)]) + "\n--\n\n" +
                           (doc ? doc : ""));
}

// ---------------------------------------------------------------------------
// Declared types, read by the stub generator
// ---------------------------------------------------------------------------

// Text signatures take no annotations, so the declared types ride in one dictionary per
// module, `__declared_types__`, keyed "name" (function or constant), "Class" (its
// constructor) and "Class.member" (method or property). A callable maps to a dict shaped
// like a function's __annotations__ (parameter name -> type text, "return" -> type
// text, and "__overloads__" -> one such dict per overload variant, holding only what the
// variant narrows); a property or constant to its type text.
template <size_t N>
nb::dict annotations_of(const Signature<N>& sig) {
    nb::dict annotations;
    for (const Param& p : sig.params)
        if (p.type_text) annotations[p.name] = p.type_text;
    if (sig.return_type) annotations["return"] = sig.return_type;
    if (sig.overload_count > 0) {
        nb::list variants;
        for (size_t i = 0; i < sig.overload_count; ++i) {
            nb::dict variant;
            for (const Narrowed& narrowed : sig.overloads[i].params)
                if (narrowed.name) variant[narrowed.name] = narrowed.type_text;
            variant["return"] = sig.overloads[i].return_type;
            variants.append(variant);
        }
        annotations["__overloads__"] = variants;
    }
    return annotations;
}

using AnnotationsMaker = nb::dict (*)();

template <const auto& Sig>
nb::dict annotations_maker() {
    return annotations_of(Sig);
}

// Which method-table entry and which property getter declared which types: filled as
// the tables are built, read when they are installed on a module or a class.
inline std::unordered_map<PyCFunction, AnnotationsMaker>& callable_types() {
    static std::unordered_map<PyCFunction, AnnotationsMaker> table;
    return table;
}

inline std::unordered_map<getter, const char*>& property_types() {
    static std::unordered_map<getter, const char*> table;
    return table;
}

inline nb::dict declared_types(nb::handle module) {
    nb::object found = nb::getattr(module, "__declared_types__", nb::none());
    if (!found.is_none()) return nb::borrow<nb::dict>(found);
    nb::dict created;
    nb::setattr(module, "__declared_types__", created);
    return created;
}

// Records the types of every entry of a method table under `prefix` + its name.
inline void record_callable_types(nb::handle module, const std::string& prefix, const PyMethodDef* defs,
                                  size_t count) {
    nb::dict types = declared_types(module);
    for (size_t i = 0; i < count; ++i) {
        auto found = callable_types().find(defs[i].ml_meth);
        if (found != callable_types().end()) types[nb::str((prefix + defs[i].ml_name).c_str())] = found->second();
    }
}

// A module constant with its declared type.
inline void declare_constant(nb::module_& module, const char* name, nb::handle value, const char* type_text) {
    module.attr(name) = value;
    declared_types(module)[name] = type_text;
}

template <const auto& Sig>
using ArgsOf = Args<std::remove_reference_t<decltype(Sig)>::size>;

// Every function and method body has this shape: the receiver (module, instance or
// class) and the parsed arguments.
template <const auto& Sig>
using Body = nb::object (*)(nb::handle self, const ArgsOf<Sig>& args);

template <const auto& Sig, Body<Sig> Impl>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    try {
        NativeCall call;
        ArgsOf<Sig> parsed(Sig, args, nargs, kwnames);
        return Impl(self, parsed).release().ptr();
    } catch (...) {
        return translate_exception();
    }
}

template <const auto& Sig, Body<Sig> Impl>
PyCFunction entry_pointer() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&fastcall_entry<Sig, Impl>));
}

// The entry point of a method-table entry, its declared types remembered for the stubs.
template <const auto& Sig, Body<Sig> Impl>
PyCFunction declared_entry() {
    callable_types()[entry_pointer<Sig, Impl>()] = &annotations_maker<Sig>;
    return entry_pointer<Sig, Impl>();
}

constexpr bool is_dunder(const char* name) { return name[0] == '_' && name[1] == '_'; }

// A special method (`__call__`) also has a slot; its table entry replaces the slot's
// generic wrapper in the class dictionary, so the declared signature and doc show.
template <const auto& Sig, Body<Sig> Impl>
PyMethodDef method(const char* doc = nullptr) {
    const int coexist = is_dunder(Sig.function) ? METH_COEXIST : 0;
    return PyMethodDef{Sig.function, declared_entry<Sig, Impl>(), METH_FASTCALL | METH_KEYWORDS | coexist,
                       doc_with_signature(Sig, doc, Receiver::Self)};
}

template <const auto& Sig, Body<Sig> Impl>
PyMethodDef class_method(const char* doc = nullptr) {
    return PyMethodDef{Sig.function, declared_entry<Sig, Impl>(), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
                       doc_with_signature(Sig, doc, Receiver::Type)};
}

// The body's receiver is an invalid handle: a static method is called without one.
template <const auto& Sig, Body<Sig> Impl>
PyMethodDef static_method(const char* doc = nullptr) {
    return PyMethodDef{Sig.function, declared_entry<Sig, Impl>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                       doc_with_signature(Sig, doc, Receiver::Static)};
}

template <const auto& Sig, Body<Sig> Impl>
PyMethodDef function(const char* doc = nullptr) {
    return PyMethodDef{Sig.function, declared_entry<Sig, Impl>(), METH_FASTCALL | METH_KEYWORDS,
                       doc_with_signature(Sig, doc, Receiver::Module)};
}

// Method tables must outlive the module; they are kept for the life of the process.
inline PyMethodDef* persistent_table(std::vector<PyMethodDef> defs) {
    static std::deque<std::vector<PyMethodDef>> tables;
    defs.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    tables.push_back(std::move(defs));
    return tables.back().data();
}

inline void add_functions(nb::module_& module, std::initializer_list<PyMethodDef> defs) {
    if (PyModule_AddFunctions(module.ptr(), persistent_table(defs)) != 0) throw_current_error();
    record_callable_types(module, "", defs.begin(), defs.size());
}

// When `method`, an attribute just read from an object, is the native body itself (no
// subclass override, no function put on the instance), the object it is bound to: the
// caller may then run the body on it directly instead of calling through the
// interpreter. The receiver is returned as an owned reference: the body may run
// interpreter code that drops the bound method.
template <const auto& Sig, Body<Sig> Impl>
std::optional<nb::object> native_receiver(nb::handle method) {
    if (!PyCFunction_Check(method.ptr()) || PyCFunction_GET_FUNCTION(method.ptr()) != entry_pointer<Sig, Impl>())
        return std::nullopt;
    return nb::borrow(PyCFunction_GET_SELF(method.ptr()));
}

// An overridable public method: when native code calls it, a Python subclass's
// definition of the same name runs instead. Returns the override to call, or an invalid
// object when the native body should run.
template <const auto& Sig, Body<Sig> Impl>
nb::object find_override(nb::handle self, PyTypeObject* base) {
    if (Py_TYPE(self.ptr()) == base) return nb::object();
    nb::object method = nb::getattr(self, interned(Sig.function));
    if (native_receiver<Sig, Impl>(method)) return nb::object();
    return method;
}

// ---------------------------------------------------------------------------
// Native classes: C++ state held by value inside the instance
// ---------------------------------------------------------------------------

// A constructor's arguments, and those of a call of an instance, arrive as a tuple and a
// dict; laid out as a vectorcall, one parser serves every entry point.
struct VectorcallArguments {
    std::vector<PyObject*> values;
    nb::object kwnames;
    Py_ssize_t nargs;

    VectorcallArguments(PyObject* args, PyObject* kwargs) : nargs(PyTuple_GET_SIZE(args)) {
        values.assign(PySequence_Fast_ITEMS(args), PySequence_Fast_ITEMS(args) + nargs);
        if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) return;
        kwnames = steal_or_throw(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.ptr(), i++, key);
            values.push_back(value);
        }
    }
};

template <const auto& Sig, Body<Sig> Impl>
PyObject* call_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    try {
        NativeCall native;
        VectorcallArguments call(args, kwargs);
        ArgsOf<Sig> parsed(Sig, call.values.data(), call.nargs, call.kwnames.ptr());
        return Impl(self, parsed).release().ptr();
    } catch (...) {
        return translate_exception();
    }
}

// Makes instances callable: the `Py_tp_call` slot, among a class's `operators`. Pair it
// with `method<Sig, Impl>` named "__call__", which a Python subclass calls through.
template <const auto& Sig, Body<Sig> Impl>
PyType_Slot call_slot() {
    return {Py_tp_call, reinterpret_cast<void*>(&call_entry<Sig, Impl>)};
}

// Pickling and copying are refused: the objects own native state with no reduce form.
inline PyObject* refuse_reduce_entry(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

// Adds the refusals to `methods`, except for the names the class defines itself (a class
// with its own `__reduce__` and `__setstate__` offers the reduce protocol).
inline void add_reduce_refusals(std::vector<PyMethodDef>& methods) {
    auto entry = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&refuse_reduce_entry));
    for (const char* name : {"__reduce__", "__setstate__"}) {
        bool defined = false;
        for (const PyMethodDef& def : methods) defined = defined || std::strcmp(def.ml_name, name) == 0;
        if (!defined) methods.push_back(PyMethodDef{name, entry, METH_FASTCALL | METH_KEYWORDS, nullptr});
    }
}

// Read-only property: assignment and deletion raise AttributeError.
using Getter = nb::object (*)(nb::handle self);

template <Getter Get>
PyObject* property_entry(PyObject* self, void*) noexcept {
    try {
        NativeCall call;
        return Get(self).release().ptr();
    } catch (...) {
        return translate_exception();
    }
}

template <Getter Get>
PyGetSetDef property(const char* name, const char* doc = nullptr) {
    return PyGetSetDef{name, &property_entry<Get>, nullptr, doc, nullptr};
}

template <Getter Get>
PyGetSetDef property(const char* name, Returns type, const char* doc = nullptr) {
    property_types()[&property_entry<Get>] = type.type_text;
    return property<Get>(name, doc);
}

// Assignable property: `Set` receives the new value, or an invalid handle on `del`.
using Setter = void (*)(nb::handle self, nb::handle value);

template <Setter Set>
int property_setter_entry(PyObject* self, PyObject* value, void*) noexcept {
    try {
        Set(self, value);
        return 0;
    } catch (...) {
        translate_exception();
        return -1;
    }
}

template <Getter Get, Setter Set>
PyGetSetDef property(const char* name, const char* doc = nullptr) {
    return PyGetSetDef{name, &property_entry<Get>, &property_setter_entry<Set>, doc, nullptr};
}

template <Getter Get, Setter Set>
PyGetSetDef property(const char* name, Returns type, const char* doc = nullptr) {
    property_types()[&property_entry<Get>] = type.type_text;
    return property<Get, Set>(name, doc);
}

// A heap type made from slots; shared by native and ordinary classes.
// `constructor_types` are the declared types of the constructor's parameters.
inline PyTypeObject* create_type(nb::module_& module, const char* qualified_name, unsigned long flags, int basicsize,
                                 std::vector<PyType_Slot> slots, std::vector<PyMethodDef> methods,
                                 std::vector<PyGetSetDef> properties, const char* doc, nb::dict constructor_types) {
    static std::deque<std::vector<PyGetSetDef>> property_tables;
    static std::deque<std::string> names;
    property_tables.emplace_back(properties);
    property_tables.back().push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_methods, persistent_table(std::move(methods))});
    slots.push_back({Py_tp_getset, property_tables.back().data()});
    if (doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    slots.push_back({0, nullptr});
    names.emplace_back(qualified_name);
    PyType_Spec type_spec{names.back().c_str(), basicsize, 0, static_cast<unsigned int>(flags), slots.data()};
    PyObject* created = PyType_FromModuleAndSpec(module.ptr(), &type_spec, nullptr);
    if (!created) throw_current_error();
    // The text signature rides on tp_doc; a class with no text of its own still shows
    // None as __doc__, as a class without a docstring does.
    if (doc && std::strstr(doc, "\n--\n\n") && std::strstr(doc, "\n--\n\n")[5] == '\0' &&
        PyObject_SetAttrString(created, "__doc__", Py_None) != 0)
        throw_current_error();
    const char* dot = std::strrchr(qualified_name, '.');
    const char* class_name = dot ? dot + 1 : qualified_name;
    if (PyModule_AddObjectRef(module.ptr(), class_name, created) != 0) throw_current_error();
    Py_DECREF(created);  // the module holds it
    nb::dict types = declared_types(module);
    types[class_name] = constructor_types;
    const std::string prefix = std::string(class_name) + ".";
    const PyMethodDef* table = reinterpret_cast<PyTypeObject*>(created)->tp_methods;
    size_t count = 0;
    while (table[count].ml_name) ++count;
    record_callable_types(module, prefix, table, count);
    for (const PyGetSetDef& def : properties) {
        auto found = property_types().find(def.get);
        if (def.name && found != property_types().end()) types[nb::str((prefix + def.name).c_str())] = found->second;
    }
    return reinterpret_cast<PyTypeObject*>(created);
}

// A native class whose instances hold a `State` by value. `State` is default
// constructible, with its interpreter objects as nb::object members that start as None,
// and names them to the cyclic collector through
// `template <class F> void for_each_object(F&& visit)` (calling visit(nb::object&)).
// It is constructed when the instance is allocated and destroyed in dealloc.
template <typename State>
class NativeClass {
public:
    struct Instance {
        PyObject_HEAD
        bool constructed;
        State state;
    };

    static inline PyTypeObject* type = nullptr;

    static State& state(nb::handle self) { return reinterpret_cast<Instance*>(self.ptr())->state; }

    // The class itself, to call or to look attributes up on.
    static nb::handle type_object() { return reinterpret_cast<PyObject*>(type); }

    // Allocates an instance of `cls` (possibly a Python subclass) with a fresh State.
    static nb::object allocate(nb::handle cls) {
        auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
        nb::object self = steal_or_throw(tp->tp_alloc(tp, 0));
        auto* instance = reinterpret_cast<Instance*>(self.ptr());
        new (&instance->state) State();
        instance->constructed = true;
        return self;
    }

    // An instance made without running any __init__ (what a class method `load` does).
    static nb::object new_without_init(nb::handle cls) {
        auto* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
        nb::object empty = steal_or_throw(PyTuple_New(0));
        nb::object made = steal_or_throw(tp->tp_new(tp, empty.ptr(), nullptr));
        require_native_result(made, type);
        return made;
    }

    // `Construct` parses the constructor's arguments (declared by `Sig`) and returns the
    // new instance, made with `allocate(cls)`.
    template <const auto& Sig, Body<Sig> Construct>
    static void create(nb::module_& module, const char* qualified_name, std::vector<PyMethodDef> methods,
                       std::initializer_list<PyGetSetDef> properties, const char* doc = nullptr) {
        make_type<Sig>(module, qualified_name, {{Py_tp_new, reinterpret_cast<void*>(&tp_new<Sig, Construct>)}},
                       std::move(methods), properties, doc);
    }

    // A class built in `__init__` instead: `Cls.__new__(Cls)` gives an instance with a
    // default State (what a restore starts from), and calling `__init__` again rebuilds
    // it. `Init` receives the instance and the parsed arguments.
    template <const auto& Sig, Body<Sig> Init>
    static void create_initialized(nb::module_& module, const char* qualified_name, std::vector<PyMethodDef> methods,
                                   std::initializer_list<PyGetSetDef> properties, const char* doc = nullptr) {
        make_type<Sig>(module, qualified_name,
                       {{Py_tp_new, reinterpret_cast<void*>(&tp_new_default)},
                        {Py_tp_init, reinterpret_cast<void*>(&tp_init<Sig, Init>)}},
                       std::move(methods), properties, doc);
    }

private:
    static inline nb::object type_ref_;

    template <const auto& Sig>
    static void make_type(nb::module_& module, const char* qualified_name, std::vector<PyType_Slot> slots,
                          std::vector<PyMethodDef> methods, std::initializer_list<PyGetSetDef> properties,
                          const char* doc) {
        add_reduce_refusals(methods);
        const char* dot = std::strrchr(qualified_name, '.');
        const char* full_doc =
            persistent_text(signature_text(Sig, dot ? dot + 1 : qualified_name, nullptr) + "\n--\n\n" + (doc ? doc : ""));
        slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)});
        slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&traverse)});
        slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&clear)});
        type = create_type(module, qualified_name, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                           static_cast<int>(sizeof(Instance)), std::move(slots), std::move(methods), properties,
                           full_doc, annotations_of(Sig));
        type_ref_ = nb::borrow(reinterpret_cast<PyObject*>(type));
    }

    // Arguments are left to __init__, as object.__new__ leaves them.
    static PyObject* tp_new_default(PyTypeObject* cls, PyObject*, PyObject*) noexcept {
        try {
            return allocate(reinterpret_cast<PyObject*>(cls)).release().ptr();
        } catch (...) {
            return translate_exception();
        }
    }

    template <const auto& Sig, Body<Sig> Init>
    static int tp_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
        try {
            NativeCall native;
            VectorcallArguments call(args, kwargs);
            Init(self, ArgsOf<Sig>(Sig, call.values.data(), call.nargs, call.kwnames.ptr()));
            return 0;
        } catch (...) {
            translate_exception();
            return -1;
        }
    }

    template <const auto& Sig, Body<Sig> Construct>
    static PyObject* tp_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
        try {
            NativeCall native;
            VectorcallArguments call(args, kwargs);
            ArgsOf<Sig> parsed(Sig, call.values.data(), call.nargs, call.kwnames.ptr());
            return Construct(reinterpret_cast<PyObject*>(cls), parsed).release().ptr();
        } catch (...) {
            return translate_exception();
        }
    }

    static int traverse(PyObject* self, visitproc visit, void* arg) {
        auto* instance = reinterpret_cast<Instance*>(self);
        if (instance->constructed) {
            int result = 0;
            instance->state.for_each_object([&](nb::object& field) {
                if (result == 0 && field.is_valid()) result = visit(field.ptr(), arg);
            });
            if (result) return result;
        }
        Py_VISIT(Py_TYPE(self));
        return 0;
    }

    // Clearing sets fields to None rather than leaving them empty, so native code never
    // meets an empty field on an object the collector has cleared.
    static int clear(PyObject* self) {
        auto* instance = reinterpret_cast<Instance*>(self);
        if (!instance->constructed) return 0;
        instance->state.for_each_object([](nb::object& field) {
            nb::object old = std::move(field);
            field = nb::none();
        });
        return 0;
    }

    static void dealloc(PyObject* self) {
        PyTypeObject* tp = Py_TYPE(self);
        PyObject_GC_UnTrack(self);
        auto* instance = reinterpret_cast<Instance*>(self);
        if (instance->constructed) {
            instance->state.~State();
            instance->constructed = false;
        }
        tp->tp_free(self);
        Py_DECREF(tp);
    }
};

// ---------------------------------------------------------------------------
// Ordinary classes: instances with a __dict__ whose vars() shows plain attributes,
// methods that reach each other through the instance (so overrides and rebinding on the
// instance count), number-protocol operators, and the default pickling of any Python
// class. The state lives in the instance dictionary; the class adds only behaviour.
// ---------------------------------------------------------------------------

// An operator slot (`Py_nb_and`, `Py_nb_or`, `Py_nb_invert` ...) and its body.
using BinaryOperator = nb::object (*)(nb::handle left, nb::handle right);
using UnaryOperator = nb::object (*)(nb::handle operand);

template <BinaryOperator Op>
PyObject* binary_entry(PyObject* left, PyObject* right) noexcept {
    try {
        return Op(left, right).release().ptr();
    } catch (...) {
        return translate_exception();
    }
}

template <UnaryOperator Op>
PyObject* unary_entry(PyObject* operand) noexcept {
    try {
        return Op(operand).release().ptr();
    } catch (...) {
        return translate_exception();
    }
}

template <BinaryOperator Op>
PyType_Slot binary_slot(int slot) {
    return {slot, reinterpret_cast<void*>(&binary_entry<Op>)};
}

template <UnaryOperator Op>
PyType_Slot unary_slot(int slot) {
    return {slot, reinterpret_cast<void*>(&unary_entry<Op>)};
}

class OrdinaryClass {
public:
    // `Init` receives the new instance and the parsed constructor arguments, and sets
    // the instance's attributes (self.attr("_k") = ...). `operators` are number slots
    // and `call_slot`.
    template <const auto& Sig, Body<Sig> Init>
    static PyTypeObject* create(nb::module_& module, const char* qualified_name, std::vector<PyMethodDef> methods,
                                std::initializer_list<PyGetSetDef> properties, const char* doc = nullptr,
                                std::vector<PyType_Slot> operators = {}) {
        const char* dot = std::strrchr(qualified_name, '.');
        const char* full_doc =
            persistent_text(signature_text(Sig, dot ? dot + 1 : qualified_name, nullptr) + "\n--\n\n" + (doc ? doc : ""));
        std::vector<PyType_Slot> slots = {
            {Py_tp_init, reinterpret_cast<void*>(&tp_init<Sig, Init>)},
            {Py_tp_new, reinterpret_cast<void*>(&PyType_GenericNew)},
            {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(&clear)},
        };
        slots.insert(slots.end(), operators.begin(), operators.end());
        slots.push_back({Py_tp_members, dict_offset_member()});
        std::vector<PyGetSetDef> all_properties(properties);
        all_properties.push_back(
            PyGetSetDef{"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr});
        return create_type(module, qualified_name, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                           static_cast<int>(sizeof(Instance)), std::move(slots), std::move(methods),
                           std::move(all_properties), full_doc, annotations_of(Sig));
    }

private:
    struct Instance {
        PyObject_HEAD
        PyObject* dict;
    };

    static PyMemberDef* dict_offset_member() {
        static PyMemberDef members[] = {
            {"__dictoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(Instance, dict)), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        return members;
    }

    template <const auto& Sig, Body<Sig> Init>
    static int tp_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
        try {
            VectorcallArguments call(args, kwargs);
            ArgsOf<Sig> parsed(Sig, call.values.data(), call.nargs, call.kwnames.ptr());
            Init(self, parsed);
            return 0;
        } catch (...) {
            translate_exception();
            return -1;
        }
    }

    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        Py_VISIT(reinterpret_cast<Instance*>(self)->dict);
        return 0;
    }

    static int clear(PyObject* self) {
        Py_CLEAR(reinterpret_cast<Instance*>(self)->dict);
        return 0;
    }

    static void dealloc(PyObject* self) {
        PyTypeObject* tp = Py_TYPE(self);
        PyObject_GC_UnTrack(self);
        Py_CLEAR(reinterpret_cast<Instance*>(self)->dict);
        tp->tp_free(self);
        Py_DECREF(tp);
    }
};

}  // namespace nuvaro::py

// Result arrays filled natively: after everything above, which they use.
#include "pylayer/result_array.hpp"
