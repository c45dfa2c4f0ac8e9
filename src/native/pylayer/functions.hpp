// Functions and methods: the entry wrappers the interpreter calls (`fastcall_entry`,
// `call_entry`), method-table entries made from one declaration (`function`, `method`,
// `class_method`, `static_method`, `call_slot`), and overridable methods honoured from
// native code (`find_override`, `native_receiver`).
#pragma once

#include "pylayer/args.hpp"
#include "pylayer/declared_types.hpp"

#include <deque>
#include <initializer_list>
#include <optional>
#include <vector>

namespace nuvaro::py {

template <const auto& Sig, Body<Sig> Impl>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* result;
    try {
        NativeCall call;
        ArgsOf<Sig> parsed(args, nargs, kwnames);
        result = Impl(self, parsed).release().ptr();
    } catch (...) {
        result = translate_exception();
    }
    return raise_deferred_error(result);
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
    PyObject* result;
    try {
        NativeCall native;
        VectorcallArguments call(args, kwargs);
        ArgsOf<Sig> parsed(call.values.data(), call.nargs, call.kwnames.ptr());
        result = Impl(self, parsed).release().ptr();
    } catch (...) {
        result = translate_exception();
    }
    return raise_deferred_error(result);
}

// Makes instances callable: the `Py_tp_call` slot, among a class's `operators`. Pair it
// with `method<Sig, Impl>` named "__call__", which a Python subclass calls through.
template <const auto& Sig, Body<Sig> Impl>
PyType_Slot call_slot() {
    return {Py_tp_call, reinterpret_cast<void*>(&call_entry<Sig, Impl>)};
}

}  // namespace nuvaro::py
