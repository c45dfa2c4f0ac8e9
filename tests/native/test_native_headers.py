"""Compiles and runs the plain C++ tests of the native compute headers."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = sorted(pathlib.Path(__file__).parent.glob("test_*.cpp"))
COMPILER = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")


@pytest.mark.skipif(COMPILER is None, reason="no C++ compiler")
@pytest.mark.parametrize("source", SOURCES, ids=[s.stem for s in SOURCES])
def test_native_header(source, tmp_path):
    binary = tmp_path / source.stem
    subprocess.run([COMPILER, "-std=c++17", "-O2", "-fopenmp", "-ffp-contract=off",
                    "-I", str(ROOT / "src" / "native"), str(source), "-o", str(binary)],
                   check=True, capture_output=True, text=True)
    result = subprocess.run([str(binary)], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
