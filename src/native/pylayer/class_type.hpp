// What every class made here shares: heap types built from slots (`create_type`),
// properties, and the refusal of pickling for objects that own native state.
#pragma once

#include "pylayer/functions.hpp"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace nuvaro::py {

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
    PyObject* result;
    try {
        NativeCall call;
        result = Get(self).release().ptr();
    } catch (...) {
        result = translate_exception();
    }
    return raise_deferred_error(result);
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

}  // namespace nuvaro::py
