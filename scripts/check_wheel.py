"""Checks that the package pip installed holds what an installed package needs: every
native module that CMakeLists.txt builds with its type stub, every Python module,
py.typed and the tuning models; and none of the native test modules (and their stubs),
which only the project's own builds make. It reads the installed distribution's record,
which lists the members of the wheel pip built and installed, so it is run by the Python
of the environment to check. Prints the missing and the unwanted members and exits 1
when there is any."""

import importlib.machinery
import importlib.metadata
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "src" / "nuvaro_engine"


def native_modules(function: str) -> set[str]:
    """The stems ("nuvaro_engine/kernels/core") of the native modules that CMakeLists.txt
    declares through `function` (nuvaro_module, or nuvaro_test_module)."""
    cmake = (ROOT / "CMakeLists.txt").read_text()
    pattern = rf"^{function}\((\S+) (\S+) "
    return {f"{package_dir}/{name}" for package_dir, name in re.findall(pattern, cmake, re.MULTILINE)}


def required_members() -> tuple[set[str], set[str]]:
    """(exact member names, native module stems that need an extension suffix)."""
    files = {"nuvaro_engine/py.typed"}
    files |= {path.relative_to(PACKAGE.parent).as_posix() for path in PACKAGE.rglob("*.py")}
    files |= {path.relative_to(PACKAGE.parent).as_posix() for path in PACKAGE.glob("tuning/models/*.npz")}
    native = native_modules("nuvaro_module")
    files |= {f"{stem}.pyi" for stem in native}
    return files, native


def missing_members(names: set[str]) -> list[str]:
    files, native = required_members()
    missing = sorted(files - names)
    suffixes = importlib.machinery.EXTENSION_SUFFIXES
    for stem in sorted(native):
        if not any(stem + suffix in names for suffix in suffixes):
            missing.append(stem + suffixes[0])
    return missing


def unwanted_members(names: set[str]) -> list[str]:
    """The members of `names` that belong to a native test module: the module or its stub."""
    suffixes = [".pyi", *importlib.machinery.EXTENSION_SUFFIXES]
    return sorted(names & {stem + suffix for stem in native_modules("nuvaro_test_module") for suffix in suffixes})


def main() -> int:
    installed = importlib.metadata.distribution("nuvaro_engine")
    names = {path.as_posix() for path in installed.files or ()}
    missing = missing_members(names)
    for member in missing:
        print(f"the installed nuvaro_engine {installed.version} lacks {member}", file=sys.stderr)
    unwanted = unwanted_members(names)
    for member in unwanted:
        print(f"the installed nuvaro_engine {installed.version} holds the test module member {member}",
              file=sys.stderr)
    return 1 if missing or unwanted else 0


if __name__ == "__main__":
    sys.exit(main())
