"""Builds the plain C++ tests of the native compute headers and runs each program, and
checks that every header compiles and links on its own.

The programs come from the CMake project in this folder, which compiles them with the
extension modules' own settings (cmake/NuvaroNative.cmake), a warning being an error. Its
build tree, build/native-tests, is configured once and kept, so a run recompiles only the
tests whose sources or headers changed, and nothing when none did. A program that this CPU
can run none of exits with 77 (tests/native/check.hpp) and is reported as skipped.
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
HEADERS = sorted(header.stem for header in (ROOT / "src" / "native" / "nuvaro").glob("*.hpp"))
# The first test builds every program: a cold build on a loaded machine takes longer than
# the suite's own limit for one test. One worker of a parallel run takes them all, so
# that no two builds share the build tree.
pytestmark = [pytest.mark.timeout(1800), pytest.mark.xdist_group("native-tests")]

# The exit status of a program that skipped all it tests (nuvaro_test::kSkippedStatus).
SKIPPED_STATUS = 77

# A compiler warning fails this build, as it fails the package's build by scripts/env.sh.
# A tree configured without the setting is configured again.
WARNINGS_AS_ERRORS = "NUVARO_WARNINGS_AS_ERRORS:BOOL=ON"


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
    """Configures the build tree when it has none (or lacks the warnings setting), then
    brings every test program up to date at once so that the compiles run in parallel.
    A failed build is left for each test to report (see build_one)."""
    cache = BUILD_DIR / "CMakeCache.txt"
    if not cache.exists() or WARNINGS_AS_ERRORS not in cache.read_text().splitlines():
        generator = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={NINJA}"] if NINJA and not cache.exists() else []
        configured = run([CMAKE, "-S", SOURCE_DIR, "-B", BUILD_DIR, *generator, f"-D{WARNINGS_AS_ERRORS}"])
        assert configured.returncode == 0, configured.stdout
    return run([CMAKE, "--build", BUILD_DIR, "--parallel"])


def build_one(name):
    """Builds one program alone, so that a test shows its own compiler errors, not
    those of another program that broke the shared build."""
    return run([CMAKE, "--build", BUILD_DIR, "--target", name])


def run_program(path):
    """Runs one test program: passes on status 0, skips (with the reasons it printed) on
    SKIPPED_STATUS, and fails with its output on any other status."""
    result = subprocess.run([str(path)], capture_output=True, text=True, timeout=300)
    if result.returncode == SKIPPED_STATUS:
        reasons = [line.removeprefix("skipped: ") for line in result.stdout.splitlines()
                   if line.startswith("skipped: ")]
        pytest.skip("; ".join(reasons) or f"{path.name} skipped everything it tests")
    if result.returncode != 0:
        pytest.fail(f"{path.name} exited with status {result.returncode}\n{result.stdout}{result.stderr}",
                    pytrace=False)


needs_toolchain = pytest.mark.skipif(CMAKE is None or COMPILER is None, reason="needs cmake and a C++ compiler")


@needs_toolchain
@pytest.mark.parametrize("name", TESTS)
def test_native_header(name, native_build):
    if native_build.returncode != 0:
        built = build_one(name)
        assert built.returncode == 0, built.stdout
    run_program(BUILD_DIR / name)


@needs_toolchain
@pytest.mark.parametrize("name", HEADERS)
def test_header_compiles_and_links_alone(name, native_build):
    """header_alone_<name>: two translation units that include only the header, linked,
    and one where every inline function is emitted (see CMakeLists.txt)."""
    if native_build.returncode != 0:
        built = build_one(f"header_alone_{name}")
        assert built.returncode == 0, built.stdout


@pytest.mark.parametrize("script, outcome, message", [
    ("echo 'program: 12 checks, 0 failed'; exit 0", None, None),
    ("echo 'skipped: this CPU can not run avx2'; echo 'program: 0 checks, 0 failed'; exit 77",
     pytest.skip.Exception, "this CPU can not run avx2"),
    ("echo 'skipped: no AVX2'; echo 'skipped: no AVX-512BW'; exit 77", pytest.skip.Exception,
     "no AVX2; no AVX-512BW"),
    ("exit 77", pytest.skip.Exception, "program skipped everything it tests"),
    ("echo 'FAILED test.cpp:3: ok'; echo 'skipped: no AVX2'; exit 1", pytest.fail.Exception,
     "exited with status 1\nFAILED test.cpp:3: ok"),
    ("echo 'program: 0 checks, 0 failed'; echo 'program: no check ran'; exit 1", pytest.fail.Exception,
     "no check ran"),
    ("kill -SEGV $$", pytest.fail.Exception, "exited with status -11"),
])
def test_program_status_maps_to_outcome(tmp_path, script, outcome, message):
    program = tmp_path / "program"
    program.write_text(f"#!/bin/sh\n{script}\n")
    program.chmod(0o755)
    if outcome is None:
        run_program(program)
        return
    with pytest.raises(outcome) as raised:
        run_program(program)
    assert message in str(raised.value)


@needs_toolchain
@pytest.mark.parametrize("body, outcome, message", [
    ('nuvaro_test::skip("this CPU can not run avx2");', pytest.skip.Exception, "this CPU can not run avx2"),
    # A program that checked some of its parts passes, whatever it skipped.
    ('CHECK(1 + 1 == 2); nuvaro_test::skip("this CPU has no AVX2");', None, None),
    ("", pytest.fail.Exception, "no check ran"),
    ('CHECK(1 + 1 == 3); nuvaro_test::skip("this CPU has no AVX2");', pytest.fail.Exception, "FAILED"),
])
def test_check_summary_status_reaches_runner(tmp_path, body, outcome, message):
    """What check.hpp's summary returns, through run_program: a program that skipped all it
    tests shows as skipped, one that checked nothing else fails."""
    source = tmp_path / "program.cpp"
    source.write_text(f'#include "check.hpp"\nint main() {{ {body} return nuvaro_test::summary("program"); }}\n')
    program = tmp_path / "program"
    built = run([COMPILER, "-std=c++17", f"-I{SOURCE_DIR}", source, "-o", program])
    assert built.returncode == 0, built.stdout
    if outcome is None:
        run_program(program)
        return
    with pytest.raises(outcome) as raised:
        run_program(program)
    assert message in str(raised.value)
