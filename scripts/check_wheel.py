"""Checks that the package pip installed holds what an installed package needs: every
native module that CMakeLists.txt builds with its type stub, every Python module,
py.typed and the tuning models. It reads the installed distribution's record, which
lists the members of the wheel pip built and installed, so it is run by the Python of
the environment to check. Prints the missing members and exits 1 when any is absent."""

import importlib.machinery
import importlib.metadata
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "src" / "nuvaro_engine"


def required_members() -> tuple[set[str], set[str]]:
    """(exact member names, native module stems that need an extension suffix)."""
    files = {"nuvaro_engine/py.typed"}
    files |= {path.relative_to(PACKAGE.parent).as_posix() for path in PACKAGE.rglob("*.py")}
    files |= {path.relative_to(PACKAGE.parent).as_posix() for path in PACKAGE.glob("tuning/models/*.npz")}
    native = set()
    cmake = (ROOT / "CMakeLists.txt").read_text()
    for package_dir, name in re.findall(r"^nuvaro_module\((\S+) (\S+) ", cmake, re.MULTILINE):
        native.add(f"{package_dir}/{name}")
        files.add(f"{package_dir}/{name}.pyi")
    return files, native


def missing_members(names: set[str]) -> list[str]:
    files, native = required_members()
    missing = sorted(files - names)
    suffixes = importlib.machinery.EXTENSION_SUFFIXES
    for stem in sorted(native):
        if not any(stem + suffix in names for suffix in suffixes):
            missing.append(stem + suffixes[0])
    return missing


def main() -> int:
    installed = importlib.metadata.distribution("nuvaro_engine")
    missing = missing_members({path.as_posix() for path in installed.files or ()})
    for member in missing:
        print(f"the installed nuvaro_engine {installed.version} lacks {member}", file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
