"""Builds the plain C++ tests of the native compute headers and runs each program.

The programs come from the CMake project in this folder, which compiles them with the
extension modules' own settings (cmake/NuvaroNative.cmake). Its build tree,
build/native-tests, is configured once and kept, so a run recompiles only the tests
whose sources or headers changed, and nothing when none did.
"""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE_DIR = pathlib.Path(__file__).resolve().parent
BUILD_DIR = ROOT / "build" / "native-tests"
TESTS = sorted(source.stem for source in SOURCE_DIR.glob("test_*.cpp"))


def find_tool(name):
    """The virtual environment's copy first (scripts/env.sh installs cmake and ninja
    there), then PATH: the interpreter may run without the environment activated."""
    beside_interpreter = pathlib.Path(sys.executable).parent / name
    if beside_interpreter.is_file() and os.access(beside_interpreter, os.X_OK):
        return str(beside_interpreter)
    return shutil.which(name)


CMAKE = find_tool("cmake")
NINJA = find_tool("ninja")
COMPILER = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")


def run(command):
    return subprocess.run([str(part) for part in command], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True)


@pytest.fixture(scope="session")
def native_build():
    """Configures the build tree when it has none, then brings every test program up
    to date at once so that the compiles run in parallel. A failed build is left for
    each test to report (see build_one)."""
    if not (BUILD_DIR / "CMakeCache.txt").exists():
        generator = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={NINJA}"] if NINJA else []
        configured = run([CMAKE, "-S", SOURCE_DIR, "-B", BUILD_DIR, *generator])
        assert configured.returncode == 0, configured.stdout
    return run([CMAKE, "--build", BUILD_DIR, "--parallel"])


def build_one(name):
    """Builds one program alone, so that a test shows its own compiler errors, not
    those of another program that broke the shared build."""
    return run([CMAKE, "--build", BUILD_DIR, "--target", name])


@pytest.mark.skipif(CMAKE is None or COMPILER is None, reason="needs cmake and a C++ compiler")
@pytest.mark.parametrize("name", TESTS)
def test_native_header(name, native_build):
    if native_build.returncode != 0:
        built = build_one(name)
        assert built.returncode == 0, built.stdout
    result = subprocess.run([str(BUILD_DIR / name)], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
