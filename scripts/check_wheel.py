"""Checks that a built wheel holds what an installed package needs: every native module
that CMakeLists.txt builds with its type stub, every Python module, py.typed and the
tuning models. Prints the missing members and exits 1 when any is absent."""

import importlib.machinery
import re
import sys
import zipfile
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


def missing_members(wheel: Path) -> list[str]:
    names = set(zipfile.ZipFile(wheel).namelist())
    files, native = required_members()
    missing = sorted(files - names)
    suffixes = importlib.machinery.EXTENSION_SUFFIXES
    for stem in sorted(native):
        if not any(stem + suffix in names for suffix in suffixes):
            missing.append(stem + suffixes[0])
    return missing


def main() -> int:
    wheel = Path(sys.argv[1])
    missing = missing_members(wheel)
    for member in missing:
        print(f"{wheel.name} lacks {member}", file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
