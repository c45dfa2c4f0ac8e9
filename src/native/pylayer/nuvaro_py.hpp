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
//   it (`returned_pair`, `checked_matrix`, `capped_thread_count`).
// - A list that interpreter code could change while native code walks it is walked as a
//   snapshot (`snapshot_tuple`).
//
// One file per concern, each opening with what it owns:
//   errors.hpp            raising interpreter errors
//   interpreter_versions.hpp  C-API calls that differ between interpreter versions
//   kept_interrupts.hpp   a signal handler's error met by a finaliser, kept for the caller
//   interpreter_lock.hpp  the interpreter lock, Ctrl-C and interpreter exit
//   calls.hpp             entry translation, interned names, module lookups, calls out
//   signature.hpp         declared parameter lists and text signatures
//   conversions.hpp       conversions and checks of interpreter values
//   args.hpp              parsed arguments read against the declaration
//   text_storage.hpp      str storage in place, the Unicode database
//   numpy_calls.hpp       calls into NumPy
//   array_view.hpp        typed buffer views
//   scratch.hpp           scratch memory
//   declared_types.hpp    declared types for the stubs
//   functions.hpp         functions, methods, overridable methods
//   class_type.hpp        heap types, properties, pickling refusal
//   native_class.hpp      classes holding C++ state by value
//   ordinary_class.hpp    classes with an instance __dict__
//   result_array.hpp      result arrays allocated natively
#pragma once

#include "pylayer/errors.hpp"
#include "pylayer/interpreter_versions.hpp"
#include "pylayer/kept_interrupts.hpp"
#include "pylayer/interpreter_lock.hpp"
#include "pylayer/calls.hpp"
#include "pylayer/signature.hpp"
#include "pylayer/conversions.hpp"
#include "pylayer/args.hpp"
#include "pylayer/text_storage.hpp"
#include "pylayer/numpy_calls.hpp"
#include "pylayer/array_view.hpp"
#include "pylayer/scratch.hpp"
#include "pylayer/declared_types.hpp"
#include "pylayer/functions.hpp"
#include "pylayer/class_type.hpp"
#include "pylayer/native_class.hpp"
#include "pylayer/ordinary_class.hpp"
// Result arrays filled natively: after everything above, which they use.
#include "pylayer/result_array.hpp"
