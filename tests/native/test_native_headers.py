"""Compiles and runs the plain C++ tests of the native compute headers."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = sorted(pathlib.Path(__file__).parent.glob("test_*.cpp"))
COMPILER = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")


@pytest.fixture(scope="module")
def binaries(tmp_path_factory):
    """Compiles every test program at once: the compiles are independent and slow."""
    out = tmp_path_factory.mktemp("native")
    jobs = {}
    for source in SOURCES:
        binary = out / source.stem
        jobs[source.stem] = (binary, subprocess.Popen(
            [COMPILER, "-std=c++17", "-O2", "-fopenmp", "-ffp-contract=off",
             "-I", str(ROOT / "src" / "native"), str(source), "-o", str(binary)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    results = {}
    for name, (binary, process) in jobs.items():
        output, _ = process.communicate()
        results[name] = (binary, process.returncode, output)
    return results


@pytest.mark.skipif(COMPILER is None, reason="no C++ compiler")
@pytest.mark.parametrize("source", SOURCES, ids=[s.stem for s in SOURCES])
def test_native_header(source, binaries):
    binary, returncode, output = binaries[source.stem]
    assert returncode == 0, output
    result = subprocess.run([str(binary)], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
