// Native classes (`NativeClass<State>`): C++ state held by value inside the instance,
// constructed at allocation and destroyed in dealloc, its interpreter objects visited by
// the cyclic collector; subclassable from Python, optionally built in `__init__`.
#pragma once

#include "pylayer/class_type.hpp"

#include <new>

namespace nuvaro::py {

// A state's interpreter objects, each named once: `NUVARO_OBJECT_FIELDS(a, b, c)` in a
// state declares `nb::object a = nb::none();` and so on, and the `for_each_object` visit
// that names every one of them to the collector, so no name given here is left out of
// the visit (an object the collector never sees keeps a cycle through it alive), and a
// name given twice does not compile. At most 16 names; a comment may follow each.
#define NUVARO_OBJECT_FIELD_DECLARE(name) ::nanobind::object name = ::nanobind::none();
#define NUVARO_OBJECT_FIELD_VISIT(name) visit(name);
#define NUVARO_FOR_EACH_1(m, a) m(a)
#define NUVARO_FOR_EACH_2(m, a, ...) m(a) NUVARO_FOR_EACH_1(m, __VA_ARGS__)
#define NUVARO_FOR_EACH_3(m, a, ...) m(a) NUVARO_FOR_EACH_2(m, __VA_ARGS__)
#define NUVARO_FOR_EACH_4(m, a, ...) m(a) NUVARO_FOR_EACH_3(m, __VA_ARGS__)
#define NUVARO_FOR_EACH_5(m, a, ...) m(a) NUVARO_FOR_EACH_4(m, __VA_ARGS__)
#define NUVARO_FOR_EACH_6(m, a, ...) m(a) NUVARO_FOR_EACH_5(m, __VA_ARGS__)
#define NUVARO_FOR_EACH_7(m, a, ...) m(a) NUVARO_FOR_EACH_6(m, __VA_ARGS__)
#define NUVARO_FOR_EACH_8(m, a, ...) m(a) NUVARO_FOR_EACH_7(m, __VA_ARGS__)
#define NUVARO_FOR_EACH_9(m, a, ...) m(a) NUVARO_FOR_EACH_8(m, __VA_ARGS__)
#define NUVARO_FOR_EACH_10(m, a, ...) m(a) NUVARO_FOR_EACH_9(m, __VA_ARGS__)
#define NUVARO_FOR_EACH_11(m, a, ...) m(a) NUVARO_FOR_EACH_10(m, __VA_ARGS__)
#define NUVARO_FOR_EACH_12(m, a, ...) m(a) NUVARO_FOR_EACH_11(m, __VA_ARGS__)
#define NUVARO_FOR_EACH_13(m, a, ...) m(a) NUVARO_FOR_EACH_12(m, __VA_ARGS__)
#define NUVARO_FOR_EACH_14(m, a, ...) m(a) NUVARO_FOR_EACH_13(m, __VA_ARGS__)
#define NUVARO_FOR_EACH_15(m, a, ...) m(a) NUVARO_FOR_EACH_14(m, __VA_ARGS__)
#define NUVARO_FOR_EACH_16(m, a, ...) m(a) NUVARO_FOR_EACH_15(m, __VA_ARGS__)
#define NUVARO_FOR_EACH_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, chosen, ...) \
    chosen
#define NUVARO_FOR_EACH(m, ...)                                                                               \
    NUVARO_FOR_EACH_PICK(__VA_ARGS__, NUVARO_FOR_EACH_16, NUVARO_FOR_EACH_15, NUVARO_FOR_EACH_14,             \
                         NUVARO_FOR_EACH_13, NUVARO_FOR_EACH_12, NUVARO_FOR_EACH_11, NUVARO_FOR_EACH_10,      \
                         NUVARO_FOR_EACH_9, NUVARO_FOR_EACH_8, NUVARO_FOR_EACH_7, NUVARO_FOR_EACH_6,          \
                         NUVARO_FOR_EACH_5, NUVARO_FOR_EACH_4, NUVARO_FOR_EACH_3, NUVARO_FOR_EACH_2,          \
                         NUVARO_FOR_EACH_1)(m, __VA_ARGS__)
#define NUVARO_OBJECT_FIELDS(...)                               \
    NUVARO_FOR_EACH(NUVARO_OBJECT_FIELD_DECLARE, __VA_ARGS__)   \
    template <typename F>                                       \
    void for_each_object(F&& visit) {                           \
        NUVARO_FOR_EACH(NUVARO_OBJECT_FIELD_VISIT, __VA_ARGS__) \
    }

// A native class whose instances hold a `State` by value. `State` is default
// constructible, with its interpreter objects as nb::object members that start as None,
// and names them to the cyclic collector through
// `template <class F> void for_each_object(F&& visit)` (calling visit(nb::object&)),
// which `NUVARO_OBJECT_FIELDS` writes. It is constructed when the instance is allocated
// and destroyed in dealloc; clearing for the collector resets every visited field.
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
        int status = 0;
        try {
            NativeCall native;
            VectorcallArguments call(args, kwargs);
            Init(self, ArgsOf<Sig>(call.values.data(), call.nargs, call.kwnames.ptr()));
        } catch (...) {
            translate_exception();
            status = -1;
        }
        return raise_deferred_error(status);
    }

    template <const auto& Sig, Body<Sig> Construct>
    static PyObject* tp_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
        PyObject* result;
        try {
            NativeCall native;
            VectorcallArguments call(args, kwargs);
            ArgsOf<Sig> parsed(call.values.data(), call.nargs, call.kwnames.ptr());
            result = Construct(reinterpret_cast<PyObject*>(cls), parsed).release().ptr();
        } catch (...) {
            result = translate_exception();
        }
        return raise_deferred_error(result);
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

}  // namespace nuvaro::py
