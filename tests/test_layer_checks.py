"""The native layer's typed messages and compile-time checks of argument names.

Messages are compared with the interpreter's own formatter (PyUnicode_FromFormat), whose
conventions the layer's messages have always followed."""

from __future__ import annotations

import ctypes
import os
import pathlib
import re
import shutil
import subprocess
import sysconfig
from typing import Any

import pytest

from nuvaro_engine import _atomic_save
from nuvaro_engine import _layer_tests as lt
from nuvaro_engine.fusion.rrf import ReciprocalRankFusion

_from_format = ctypes.pythonapi.PyUnicode_FromFormat
_from_format.restype = ctypes.py_object


def interpreter_format(format: bytes, *args: Any) -> str:
    """What the interpreter's formatter makes of printf-style `format` and `args`."""
    return _from_format(format, *args)


class ShownOddly(str):
    def __str__(self) -> str:
        return "shown by __str__"


class Opaque:
    def __repr__(self) -> str:
        return "<opaque é>"

    def __str__(self) -> str:
        return "opaque é"


@pytest.mark.parametrize("format, printf, text, number", [
    ("{}|{}|{}", b"%s|%lld|%S", "plain", -12),
    # A precision counts bytes; a character it cuts becomes U+FFFD.
    ("{:.4}|{}|{!r}", b"%.4s|%lld|%R", "aéé", 2**63 - 1),
    ("{:.200}{}{}", b"%.200s%lld%S", "x" + "é" * 150, 0),
    ("{{{}}} {{}} {}{!r}", b"{%s} {} %lld%R", "", -(2**63)),
])
def test_messages_match_the_interpreter_formatter(format, printf, text, number):
    value = Opaque()
    with pytest.raises(ValueError) as e:
        lt.raise_message(format, text.encode(), number, value)
    assert str(e.value) == interpreter_format(printf, text.encode(), ctypes.c_longlong(number),
                                              ctypes.py_object(value))


@pytest.mark.parametrize("format", ["{}", "{}{}{}{}", "{!s}{}{}", "{:.2}{:.3}{}", "{}{}{!r", "{}}{}{}"])
def test_a_malformed_message_format_is_a_fault_not_a_message(format):
    with pytest.raises(RuntimeError, match="message"):
        lt.raise_message(format, b"t", 1, None)


def test_an_error_while_showing_an_argument_passes_on():
    class Unshowable:
        def __repr__(self) -> str:
            raise LookupError("no repr")

    with pytest.raises(LookupError, match="no repr"):
        ReciprocalRankFusion.from_config({"type": "other", "odd": Unshowable()})


@pytest.mark.parametrize("call, printf, args", [
    # A keyword given as a str subclass is shown by its characters, not its __str__.
    (lambda: lt.echo(1, **{ShownOddly("nope"): 2}), b"%s() got an unexpected keyword argument '%U'",
     (b"echo", ctypes.py_object("nope"))),
    # A type name is cut at 200 bytes, inside a character here.
    (lambda: _atomic_save.DirectorySave(type("a" + "é" * 150, (), {})(), []),
     b"Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
     (b"directory", b"str", ("a" + "é" * 150).encode())),
    (lambda: ReciprocalRankFusion.from_config({"type": "x", "odd": Opaque()}),
     b"not a ReciprocalRankFusion config: %R", (ctypes.py_object({"type": "x", "odd": Opaque()}),)),
])
def test_binding_messages_keep_their_text(call, printf, args):
    with pytest.raises((TypeError, ValueError)) as e:
        call()
    assert str(e.value) == interpreter_format(printf, *args)


SNIPPET = """
#include "pylayer/nuvaro_py.hpp"
using namespace nuvaro::py;
constexpr auto kSig = signature("f", {required("k"), keyword_only("parallel", "False")});
nb::object body(nb::handle self, const ArgsOf<kSig>& a) {
    nb::object fine = a[ARG(k)];
    bool flag = a.flag(ARG(parallel));
    nb::object misspelled = a[ARG(kk)];                                   // BAD name
    int32_t stale = a.int32(ARG(paralel));                                // BAD name
    if (flag) raise(PyExc_ValueError, "{} {} {!r}", "text", 7, self);
    if (flag) raise(PyExc_ValueError, "{}", std::string("text"));
    if (flag) raise(PyExc_ValueError, "{}", self.attr("x"));
    if (flag) raise(PyExc_ValueError, "{}", 2.5);                         // BAD message
    if (flag) raise(PyExc_ValueError, "{}", self.ptr());                  // BAD message
    return fine;
}
"""


def test_misspelled_names_and_untyped_message_arguments_do_not_build(tmp_path: pathlib.Path):
    compiler = shutil.which(os.environ.get("CXX", "c++"))
    if compiler is None:
        pytest.skip("no C++ compiler")
    # The headers come from the build's nanobind, which an installed wheel does not bring.
    nanobind = pytest.importorskip("nanobind")
    source = tmp_path / "snippet.cpp"
    source.write_text(SNIPPET)
    nanobind_dir = pathlib.Path(nanobind.__file__).parent
    native = pathlib.Path(__file__).resolve().parents[1] / "src" / "native"
    result = subprocess.run(
        [compiler, "-std=c++17", "-fsyntax-only", "-fvisibility=hidden", f"-I{native}",
         f"-I{nanobind.include_dir()}", f"-I{nanobind_dir / 'ext' / 'robin_map' / 'include'}",
         f"-I{sysconfig.get_paths()['include']}", str(source)],
        capture_output=True, text=True, timeout=300)
    assert result.returncode != 0
    output = result.stdout + result.stderr
    assert "no parameter of this name in the function's declared signature" in output
    assert "a message argument is a C string, a std::string, an integer or an interpreter object" in output
    # Each bad line, and no other, is named (line and column) as where a check failed.
    named = {int(n) for n in re.findall(r"snippet\.cpp:(\d+):\d+:", output)}
    bad = {n for n, line in enumerate(SNIPPET.splitlines(), start=1) if "// BAD" in line}
    assert named == bad, output[-3000:]


# ---------------------------------------------------------------------------
# Binding files leave the interpreter's C API to the layer
# ---------------------------------------------------------------------------

SOURCES = pathlib.Path(__file__).resolve().parents[1] / "src"
# A call of the C API (`PyList_New(`, `Py_TYPE(`) or any private `_Py` name, outside comments.
C_API_CALL = re.compile(r"\bPy_?[A-Z][A-Za-z_]*\(|\b_Py[A-Za-z_]*")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
MOST_C_API_CALLS = 15


def c_api_calls(path: pathlib.Path) -> list[str]:
    text = COMMENT.sub("", path.read_text())
    return [f"{path.relative_to(SOURCES)}:{text.count(chr(10), 0, m.start()) + 1}: {m.group()}"
            for m in C_API_CALL.finditer(text)]


def test_binding_files_leave_the_c_api_to_the_layer():
    bindings = sorted((SOURCES / "nuvaro_engine").rglob("*.cpp"))
    if not bindings:
        pytest.skip("no binding sources beside the tests")
    calls = [call for path in bindings for call in c_api_calls(path)]
    assert len(calls) <= MOST_C_API_CALLS, "\n".join(calls)
    # The pattern still finds what it looks for.
    assert len(c_api_calls(SOURCES / "native" / "pylayer" / "conversions.hpp")) > 10


def test_interpreter_versions_are_told_apart_in_one_header():
    native = SOURCES / "native"
    if not native.exists():
        pytest.skip("no binding sources beside the tests")
    sources = [*native.rglob("*.hpp"), *(SOURCES / "nuvaro_engine").rglob("*.cpp")]
    testing = [str(path.relative_to(native)) for path in sources
               if "PY_VERSION_HEX" in COMMENT.sub("", path.read_text())]
    assert testing == ["pylayer/interpreter_versions.hpp"]


def test_a_module_name_is_bound_checked():
    lt.bind_name("_checked_path", "pathlib", "PurePath", "class")
    lt.bind_name("_checked_json", "json", None, "module")
    assert lt._checked_path is pathlib.PurePath and lt._checked_json.__name__ == "json"
    with pytest.raises(ImportError, match=r"^cannot import name 'NoSuchName' from 'pathlib'$"):
        lt.bind_name("_missing", "pathlib", "NoSuchName", "any")
    with pytest.raises(ModuleNotFoundError):
        lt.bind_name("_missing", "no_such_module_here", None, "module")
    with pytest.raises(TypeError, match=r"^nuvaro_engine\._layer_tests needs json\.dumps to be a class, got function$"):
        lt.bind_name("_odd", "json", "dumps", "class")
    with pytest.raises(TypeError, match=r"needs os\.sep to be callable, got str$"):
        lt.bind_name("_odd", "os", "sep", "callable")
    with pytest.raises(TypeError, match=r"needs os\.path\.sep to be a module, got str$"):
        lt.bind_name("_odd", "os.path", "sep", "module")
    assert not hasattr(lt, "_missing") and not hasattr(lt, "_odd")


def test_every_module_using_the_toolkit_binds_what_it_reads():
    import importlib

    toolkit = (SOURCES / "native" / "pylayer" / "index_toolkit.hpp")
    if not toolkit.exists():
        pytest.skip("no binding sources beside the tests")
    names = re.findall(r'\{"(\w+)", "[\w.]+", ', toolkit.read_text().split("kToolkitNames[] = {")[1].split("};")[0])
    assert {"json", "Path", "SearchResult", "write_config"} <= set(names)
    # The directory swap for Python saves reads only `Path`, which it binds itself.
    users = [path for path in (SOURCES / "nuvaro_engine").rglob("*.cpp")
             if "index_toolkit.hpp" in path.read_text() and path.name != "_atomic_save.cpp"]
    assert len(users) >= 6
    for path in users:
        module = importlib.import_module(".".join(path.relative_to(SOURCES).with_suffix("").parts))
        assert all(hasattr(module, name) for name in names + ["np"]), module.__name__
