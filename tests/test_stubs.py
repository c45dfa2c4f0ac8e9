"""The shipped type stubs agree with the built modules (mypy's stubtest), and the public
classes are typed and documented."""

import importlib
import importlib.util
import inspect
import os
import pathlib
import pydoc
import re
import subprocess
import sys

import pytest

import nuvaro_engine

PACKAGE = pathlib.Path(nuvaro_engine.__file__).parent
NATIVE_MODULES = sorted(
    ".".join(("nuvaro_engine", *path.relative_to(PACKAGE).with_suffix("").with_suffix("").parts))
    for path in PACKAGE.rglob("*.so"))
ALLOWLIST = pathlib.Path(__file__).parent / "stubtest_allowlist.txt"
# Plain Python modules, typed in their source: stubtest checks them against what they define.
PYTHON_MODULES = [
    "nuvaro_engine._exact_types",
    "nuvaro_engine._sql",
    "nuvaro_engine._where_chain",
    "nuvaro_engine._where_compile",
    "nuvaro_engine._gated_index",
]

# Every class a user reaches: the public classes, the index cores and their stages, the
# fusion and the tuner, and the records that searches hand back.
PUBLIC_CLASSES = [
    ("nuvaro_engine", "NuvaroEngine"),
    ("nuvaro_engine", "VorlexIndex"),
    ("nuvaro_engine.indexes._nuvaro_impl", "_NuvaroCore"),
    ("nuvaro_engine.indexes._nuvaro_impl", "_VectorStore"),
    ("nuvaro_engine.kernels.core", "_CoreIndex"),
    ("nuvaro_engine.indexes._scored_text", "_RelevanceCore"),
    ("nuvaro_engine.indexes._vorlex_impl", "_VorlexCore"),
    ("nuvaro_engine.indexes._shard_flow", "_StreamingCore"),
    ("nuvaro_engine.indexes._keyword_index", "_TextCore"),
    ("nuvaro_engine.indexes._term_overlap", "_HashMatchCore"),
    ("nuvaro_engine.fusion.rrf", "ReciprocalRankFusion"),
    ("nuvaro_engine.tuning._subk_tuner", "TunedModel"),
    ("nuvaro_engine.tuning._subk_tuner", "SubkTuner"),
    ("nuvaro_engine._gated_index", "GatedIndex"),
    ("nuvaro_engine", "SearchResult"),
    ("nuvaro_engine._types", "PredictionResult"),
]

# Members whose type is `Any` on purpose, with the reason.
UNTYPED_ALLOWED = {
    "_VorlexCore.text_index": "any object with the index-core operations serves as the text side",
    "_VorlexCore.vector_index": "any object with the index-core operations serves as the vector side",
    "_VorlexCore.fit_values": "the vector side's own attribute, whatever that side makes of it",
    "_VorlexCore.boundaries": "the vector side's own attribute, whatever that side makes of it",
}

# The rerank store has no class docstring of its own: callers may rely on that.
UNDOCUMENTED_CLASSES = {"_VectorStore"}


def public_class(module_name, name):
    return getattr(importlib.import_module(module_name), name)


def public_members(cls):
    """(defining class, name, value) of every public method and property, inherited ones
    included up to the first class outside the package."""
    seen = set()
    for owner in cls.__mro__:
        if not owner.__module__.startswith("nuvaro_engine"):
            break
        for name, value in vars(owner).items():
            if name in seen or (name.startswith("_") and name != "__call__"):
                continue
            if callable(value) or isinstance(value, (property, classmethod, type(int.real))):
                seen.add(name)
                yield owner, name, value


def declared_types(owner, name):
    """The types a native class declares for a member, or None for a Python class."""
    table = getattr(sys.modules[owner.__module__], "__declared_types__", None)
    return None if table is None else table.get(f"{owner.__name__}.{name}", "")


def test_every_native_module_ships_a_stub_and_the_package_is_typed():
    assert (PACKAGE / "py.typed").exists()
    assert NATIVE_MODULES
    for name in NATIVE_MODULES:
        assert PACKAGE.joinpath(*name.split(".")[1:]).with_suffix(".pyi").exists(), name


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_stubs_match_the_modules(tmp_path):
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--allowlist", str(ALLOWLIST), *NATIVE_MODULES,
                             *PYTHON_MODULES],
                            capture_output=True, text=True, cwd=tmp_path,
                            env={**os.environ, "MYPY_CACHE_DIR": str(tmp_path / "cache")})
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("module_name, name", PUBLIC_CLASSES)
def test_public_members_declare_their_types(module_name, name):
    untyped = []
    for owner, member, value in public_members(public_class(module_name, name)):
        types = declared_types(owner, member)
        if types is None:
            continue  # Python classes are typed in their source; mypy reads it
        key = f"{owner.__name__}.{member}"
        if isinstance(types, str):
            if types in ("", "Any") and key not in UNTYPED_ALLOWED:
                untyped.append(f"{key}: property type {types or 'missing'}")
            continue
        parameters = list(inspect.signature(getattr(owner, member)).parameters)
        missing = [p for p in parameters if p not in types and p not in ("self", "cls")]
        if missing:
            untyped.append(f"{key}: untyped {missing}")
        if types.get("return", "Any") == "Any" and key not in UNTYPED_ALLOWED:
            untyped.append(f"{key}: returns Any")
    assert not untyped


def test_module_constants_are_typed_in_the_stubs():
    untyped = [f"{stub.name}: {line}" for stub in PACKAGE.rglob("*.pyi")
               for line in stub.read_text().splitlines() if re.fullmatch(r"[A-Z][A-Z0-9_]*: Any", line)]
    assert not untyped


@pytest.mark.parametrize("module_name, name", PUBLIC_CLASSES)
def test_public_classes_and_members_have_help_text(module_name, name):
    cls = public_class(module_name, name)
    if name not in UNDOCUMENTED_CLASSES:
        assert (cls.__doc__ or "").strip()
    assert pydoc.render_doc(cls).strip()
    undocumented = [f"{owner.__name__}.{member}" for owner, member, value in public_members(cls)
                    if not (getattr(value, "__doc__", None) or "").strip()]
    assert not undocumented


TYPED_USAGE = pathlib.Path(__file__).parent / "typed_usage"
# `# error: code[, code]` at the end of a line: mypy must report exactly these codes there.
ERROR_MARK = re.compile(r"#\s*error:\s*([\w-]+(?:\s*,\s*[\w-]+)*)\s*$")
REPORTED = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: .*\[(?P<code>[\w-]+)\]$")


def marked_errors(script):
    return {(script.name, number): {code.strip() for code in match.group(1).split(",")}
            for number, line in enumerate(script.read_text().splitlines(), 1)
            if (match := ERROR_MARK.search(line))}


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_typed_usage_scripts_check_as_marked(tmp_path):
    # Every index of the README, and filtered search over each, typed as a user types it:
    # the public names resolve to their classes (not Any), `search` gives one hit list
    # for one query and a list of them for a batch, whatever index a gated index wraps,
    # so the scripts' annotations hold without casts; and the mistakes a user makes (a
    # misspelt method, a mistyped argument, a read the inner index lacks) are errors.
    scripts = sorted(TYPED_USAGE.glob("*.py"))
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-pretty",
                             "--show-error-codes", *map(str, scripts)],
                            capture_output=True, text=True, cwd=tmp_path,
                            env={**os.environ, "MYPY_CACHE_DIR": str(tmp_path / "cache")})
    reported: dict[tuple[str, int], set[str]] = {}
    for line in result.stdout.splitlines():
        if (match := REPORTED.match(line)):
            key = (pathlib.Path(match["file"]).name, int(match["line"]))
            reported.setdefault(key, set()).add(match["code"])
    expected = {key: codes for script in scripts for key, codes in marked_errors(script).items()}
    assert expected, "the mistakes script lost its marks"
    assert reported == expected, result.stdout + result.stderr


@pytest.mark.parametrize("name", ["typed_user.py", "typed_gated_user.py"])
def test_typed_scripts_run(tmp_path, name):
    # The typed scripts are real programs too: what they declare is what runs.
    script = TYPED_USAGE / name
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, cwd=tmp_path,
                            timeout=300)
    assert result.returncode == 0, result.stderr[-4000:]
