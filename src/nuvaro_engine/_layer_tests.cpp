// nuvaro_engine._layer_tests: small objects made with the shared binding layer only, so
// the layer's observable behaviour (argument errors, messages, text signatures, native
// state held by value, ordinary classes with a __dict__ and operators) is tested on its
// own, apart from any index. Shipped like NumPy's _multiarray_tests; nothing else imports it.
#include "pylayer/nuvaro_py.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace nb = nanobind;
using namespace nuvaro::py;

namespace {

// ---------------------------------------------------------------- a function

constexpr auto kEchoSig =
    signature("echo",
              {required("first", "object"), optional("second", "None", "object | None"),
               keyword_only("flag", "False", "object"), keyword_only("count", "3", "int"),
               keyword_only("label", "'x'", "str")},
              returns("tuple[object, object | None, bool, int, str, bool]"));

nb::object echo(nb::handle, const ArgsOf<kEchoSig>& a) {
    return nb::make_tuple(a[ARG(first)], a[ARG(second)], a.flag(ARG(flag)), a.int32(ARG(count)), a[ARG(label)],
                          a.given(ARG(second)));
}

// ---------------------------------------------------------------- a native class

struct TallyState {
    NUVARO_OBJECT_FIELDS(last)
    std::vector<int64_t> values;
};
using Tally = NativeClass<TallyState>;

constexpr auto kTallyNewSig = signature("Tally", {optional("start", "0", "int")});
nb::object tally_new(nb::handle cls, const ArgsOf<kTallyNewSig>& a) {
    nb::object self = Tally::allocate(cls);
    Tally::state(self).values.push_back(a.index64(ARG(start)));
    return self;
}

constexpr auto kTallyAddSig = signature("add", {required("value", "int")}, returns("None"));
nb::object tally_add(nb::handle self, const ArgsOf<kTallyAddSig>& a) {
    TallyState& state = Tally::state(self);
    state.values.push_back(a.index64(ARG(value)));
    state.last = a[ARG(value)];
    return nb::none();
}

constexpr auto kTallyTotalSig = signature("total", returns("int"));
nb::object tally_total(nb::handle self, const ArgsOf<kTallyTotalSig>&) {
    int64_t sum = 0;
    for (int64_t v : Tally::state(self).values) sum += v;
    return nb::int_(sum);
}

// Calls `add` as a public method would be called from native code: a subclass's
// override runs instead.
constexpr auto kTallyAddTwiceSig = signature("add_twice", {required("value", "int")}, returns("None"));
nb::object tally_add_twice(nb::handle self, const ArgsOf<kTallyAddTwiceSig>& a) {
    for (int i = 0; i < 2; ++i) {
        nb::object override_ = find_override<kTallyAddSig, tally_add>(self, Tally::type);
        if (override_.is_valid())
            override_(a[ARG(value)]);
        else
            self.attr("add")(a[ARG(value)]);
    }
    return nb::none();
}

nb::object tally_last(nb::handle self) { return Tally::state(self).last; }

// ---------------------------------------------------------------- an ordinary class

constexpr auto kFlagsInitSig = signature("Flags", {optional("bits", "0", "int"), optional("name", "None", "str | None")});
nb::object flags_init(nb::handle self, const ArgsOf<kFlagsInitSig>& a) {
    self.attr("bits") = nb::int_(a.index64(ARG(bits)));
    self.attr("name") = a[ARG(name)];
    return nb::none();
}

nb::object make_flags(nb::handle like, int64_t bits) { return class_of(like)(bits); }

// Reaches `bits` through the instance, so a subclass property or a rebinding counts.
int64_t bits_of(nb::handle flags) { return to_index64(flags.attr("bits")); }

nb::object flags_and(nb::handle left, nb::handle right) { return make_flags(left, bits_of(left) & bits_of(right)); }
nb::object flags_or(nb::handle left, nb::handle right) { return make_flags(left, bits_of(left) | bits_of(right)); }
nb::object flags_invert(nb::handle operand) { return make_flags(operand, ~bits_of(operand) & 0xff); }

constexpr auto kFlagsCountSig = signature("count", returns("int"));
nb::object flags_count(nb::handle self, const ArgsOf<kFlagsCountSig>&) {
    return nb::int_(__builtin_popcountll(static_cast<unsigned long long>(bits_of(self))));
}

}  // namespace

// ---------------------------------------------------------------- a message with arguments

constexpr auto kRaiseMessageSig =
    signature("raise_message",
              {required("format", "str"), required("text", "bytes"), required("number", "int"),
               required("value", "object")},
              returns("None"));

// Raises ValueError with the message `format` makes of a C string, a 64-bit integer and
// an object, in that order.
nb::object raise_message(nb::handle, const ArgsOf<kRaiseMessageSig>& a) {
    const std::string format = utf8_text(a.exact(ARG(format), &PyUnicode_Type, false));
    nb::bytes text = nb::borrow<nb::bytes>(a.exact(ARG(text), &PyBytes_Type, false));
    raise(PyExc_ValueError, format.c_str(), text.c_str(), a.index64(ARG(number)), a[ARG(value)]);
}

// ---------------------------------------------------------------- a checked module name

constexpr auto kBindNameSig =
    signature("bind_name",
              {required("name", "str"), required("module", "str"), required("attribute", "str | None"),
               required("kind", "str")},
              returns("None"));

// Binds `name` on this module as a binding binds the names it reads at call time:
// `attribute` of `module` (the module itself for None), required to be a `kind`
// ("module", "class", "callable" or "any").
nb::object bind_name(nb::handle, const ArgsOf<kBindNameSig>& a) {
    const std::string name = utf8_text(a.exact(ARG(name), &PyUnicode_Type, false));
    const std::string module = utf8_text(a.exact(ARG(module), &PyUnicode_Type, false));
    const nb::object attribute_given = a.exact(ARG(attribute), &PyUnicode_Type);
    const std::string attribute = attribute_given.is_none() ? std::string() : utf8_text(attribute_given);
    const std::string kind = utf8_text(a.exact(ARG(kind), &PyUnicode_Type, false));
    const NameKind kinds[] = {NameKind::module, NameKind::type, NameKind::callable, NameKind::any};
    const char* kind_names[] = {"module", "class", "callable", "any"};
    for (size_t i = 0; i < 4; ++i) {
        if (kind != kind_names[i]) continue;
        nb::module_ into = nb::borrow<nb::module_>(this_module);
        bind_names(into, {ImportedName{name.c_str(), module.c_str(),
                                       attribute_given.is_none() ? nullptr : attribute.c_str(), kinds[i]}});
        return nb::none();
    }
    raise(PyExc_ValueError, "unknown kind {!r}", a[ARG(kind)]);
}

// ---------------------------------------------------------------- a loop without the interpreter lock

constexpr auto kRunReleasedSig = signature("run_released", {required("milliseconds", "int")}, returns("None"));

// Waits `milliseconds` without the interpreter lock, polling for signals as an index's
// long loop does; what a signal handler raises meanwhile ends the wait and is raised.
nb::object run_released(nb::handle, const ArgsOf<kRunReleasedSig>& a) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(a.index64(ARG(milliseconds)));
    InterruptPoll interrupt;
    interrupt.run_released([&](nuvaro::StopCheck* stop) {
        while (std::chrono::steady_clock::now() < until) {
            if (stop && stop->poll()) throw nuvaro::Stopped();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    return nb::none();
}

// ---------------------------------------------------------------- another library's code, signals held

constexpr auto kRunHeldSig = signature("run_held", {required("call", "Callable[[], object]")}, returns("object"));

// Calls `call` as the BM25 backend's compiled code is called: with the signals held.
nb::object run_held(nb::handle, const ArgsOf<kRunHeldSig>& a) {
    nb::object call = nb::borrow(a[ARG(call)]);
    return run_with_signals_held([&] { return call(); });
}

constexpr auto kRunCleanUpSig = signature("run_clean_up", {required("step", "Callable[[], object]")}, returns("str"));

// Runs `step` as a clean-up whose errors go unreported, then finishes the call: "done".
nb::object run_clean_up(nb::handle, const ArgsOf<kRunCleanUpSig>& a) {
    nb::object step = nb::borrow(a[ARG(step)]);
    ignoring_errors([&] { step(); });
    return nb::str("done");
}

NB_MODULE(_layer_tests, m) {
    bind_module(m);
    add_functions(m, {function<kEchoSig, echo>("Returns its arguments as the layer read them."),
                      function<kRaiseMessageSig, raise_message>(),
                      function<kBindNameSig, bind_name>(), function<kRunReleasedSig, run_released>(),
                      function<kRunHeldSig, run_held>(), function<kRunCleanUpSig, run_clean_up>()});
    Tally::create<kTallyNewSig, tally_new>(
        m, "nuvaro_engine._layer_tests.Tally",
        {method<kTallyAddSig, tally_add>("Adds one value."), method<kTallyTotalSig, tally_total>(),
         method<kTallyAddTwiceSig, tally_add_twice>()},
        {property<tally_last>("last", returns("int | None"))}, "A running total held in native state.");
    OrdinaryClass::create<kFlagsInitSig, flags_init>(
        m, "nuvaro_engine._layer_tests.Flags", {method<kFlagsCountSig, flags_count>()}, {},
        "A set of bits with &, | and ~.",
        {binary_slot<flags_and>(Py_nb_and), binary_slot<flags_or>(Py_nb_or), unary_slot<flags_invert>(Py_nb_invert)});
}
