// Declared types, read by the stub generator: `__declared_types__`, the one module
// dictionary that carries every parameter, return, property and constant type written
// in a declaration (text signatures take no annotations).
#pragma once

#include "pylayer/errors.hpp"
#include "pylayer/signature.hpp"

#include <string>
#include <unordered_map>

namespace nuvaro::py {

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

}  // namespace nuvaro::py
