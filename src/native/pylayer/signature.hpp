// Parameter lists declared once (`Param`, `Signature`, `signature(...)`, overload
// variants), checked while they are built as constants, and the text signatures made
// from them (`doc_with_signature`), which the interpreter shows as `__text_signature__`.
#pragma once

#include "pylayer/errors.hpp"

#include <array>
#include <cstddef>
#include <deque>
#include <stdexcept>
#include <string>

namespace nuvaro::py {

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

}  // namespace nuvaro::py
