// Crossing between the interpreter and native code: `translate_exception`, which every
// entry wrapper runs so that no C++ exception reaches the interpreter; `bind_module`;
// interned names and module-level lookups made at call time (`global`, `numpy`,
// `optional_attribute`, `import_names`), so rebinding a name on the module takes effect;
// and calls out with interned keyword names (`KeywordNames`, `call_with_keywords`).
#pragma once

#include "pylayer/interpreter_lock.hpp"

#include <cxxabi.h>

#include <array>
#include <filesystem>
#include <initializer_list>
#include <new>
#include <string>
#include <system_error>
#include <unordered_map>

namespace nuvaro::py {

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

// Runs `step`, a clean-up made while another error propagates (a rollback, a temporary
// directory removed), for its effect only: the error that is propagating is what the
// caller sees, so one from the clean-up is dropped instead of reported over it. A signal
// handler's error (Ctrl-C) is kept for the caller (`keep_handler_error`).
template <typename Step>
void ignoring_errors(Step&& step) noexcept {
    try {
        step();
    } catch (...) {
        translate_exception();  // parks a thread the interpreter is ending, as at an entry
        keep_handler_error();
    }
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
    join_kept_interrupts();
    if (main_thread_ident == 0)
        main_thread_ident = nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident"));
    signal_hold::python_table();  // read at every hold, which then cannot fail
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
    if (get_optional_attribute(object.ptr(), interned(name).ptr(), &value) < 0) throw_current_error();
    return nb::steal(value);
}

// What a name bound on a module must be for the code that reads it.
enum class NameKind { module, type, callable, any };

// One module-level name of a binding: `as` on the binding's module is `attribute` of
// `module`, or the module itself when `attribute` is null.
struct ImportedName {
    const char* as;
    const char* module;
    const char* attribute;
    NameKind kind;
};

// Binds each name onto `into` (`import module as as`, `from module import attribute as
// as`), checked as it is bound: a module that is missing raises the interpreter's
// ModuleNotFoundError, a missing attribute ImportError "cannot import name ...", a value
// of another kind TypeError naming what the binding needs. Native code reads these names
// at call time through `global`, so a caller may still rebind them afterwards.
template <typename Names>
void bind_names(nb::module_& into, const Names& names) {
    for (const ImportedName& name : names) {
        nb::object source = nb::module_::import_(name.module);
        nb::object value = source;
        if (name.attribute) {
            value = nb::steal(PyObject_GetAttrString(source.ptr(), name.attribute));
            if (!value.is_valid()) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current_error();
                PyErr_Clear();
                raise(PyExc_ImportError, "cannot import name '{}' from '{}'", name.attribute, name.module);
            }
        }
        const char* wanted = nullptr;
        if (name.kind == NameKind::module && !PyModule_Check(value.ptr())) wanted = "a module";
        if (name.kind == NameKind::type && !PyType_Check(value.ptr())) wanted = "a class";
        if (name.kind == NameKind::callable && !PyCallable_Check(value.ptr())) wanted = "callable";
        if (wanted)
            raise(PyExc_TypeError, "{} needs {}{}{} to be {}, got {:.200}", nb::getattr(into, "__name__"),
                  name.module, name.attribute ? "." : "", name.attribute ? name.attribute : "", wanted,
                  Py_TYPE(value.ptr())->tp_name);
        into.attr(name.as) = value;
    }
}

inline void bind_names(nb::module_& into, std::initializer_list<ImportedName> names) {
    bind_names<std::initializer_list<ImportedName>>(into, names);
}

// Imports `names` from `module` onto this module (`from module import a, b`), each
// required to exist.
inline void import_names(nb::module_& into, const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names) bind_names(into, {ImportedName{name, module, name, NameKind::any}});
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

}  // namespace nuvaro::py
