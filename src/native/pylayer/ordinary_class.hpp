// Ordinary classes (`OrdinaryClass`): instances with a `__dict__` of plain attributes,
// methods that reach each other through the instance, number-protocol operators and
// default pickling; the class adds only behaviour.
#pragma once

#include "pylayer/class_type.hpp"

#include <structmember.h>

#include <cstddef>

namespace nuvaro::py {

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
            ArgsOf<Sig> parsed(call.values.data(), call.nargs, call.kwnames.ptr());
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
