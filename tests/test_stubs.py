"""The shipped type stubs agree with the built modules (mypy's stubtest)."""

import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

import nuvaro_engine

PACKAGE = pathlib.Path(nuvaro_engine.__file__).parent
NATIVE_MODULES = sorted(
    ".".join(("nuvaro_engine", *path.relative_to(PACKAGE).with_suffix("").with_suffix("").parts))
    for path in PACKAGE.rglob("*.so"))


def test_every_native_module_ships_a_stub_and_the_package_is_typed():
    assert (PACKAGE / "py.typed").exists()
    assert NATIVE_MODULES
    for name in NATIVE_MODULES:
        assert PACKAGE.joinpath(*name.split(".")[1:]).with_suffix(".pyi").exists(), name


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_stubs_match_the_modules(tmp_path):
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", *NATIVE_MODULES], capture_output=True, text=True,
                            cwd=tmp_path, env={**os.environ, "MYPY_CACHE_DIR": str(tmp_path / "cache")})
    assert result.returncode == 0, result.stdout + result.stderr
