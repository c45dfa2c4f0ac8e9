# Sourced by the scripts: picks the interpreter and makes the project's virtual
# environment under the checkout (.venv), installing what the project needs by name.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# An interpreter of version $1 ("3.13") that runs: on PATH, else the newest pyenv
# install of it; nothing when there is none. A pyenv shim on PATH may not run.
find_python() {
    if command -v "python$1" >/dev/null 2>&1 && "python$1" -c "" >/dev/null 2>&1; then
        echo "python$1"; return
    fi
    if command -v pyenv >/dev/null 2>&1; then
        ls -d "$(pyenv root)"/versions/"$1".*/bin/"python$1" 2>/dev/null | sort -V | tail -n 1 || true
    fi
}

pick_python() {
    local best
    best=$(find_python 3.13)
    if [ -n "$best" ]; then echo "$best"; return; fi
    for minor in 12 11; do
        if command -v "python3.$minor" >/dev/null 2>&1 && "python3.$minor" -c "" >/dev/null 2>&1; then
            best="python3.$minor"; break
        fi
    done
    echo "${best:-python3}"
}

# The oldest Python the package declares, as "3.11", read from requires-python.
oldest_declared_python() {
    sed -n 's/^requires-python = ">=\(3\.[0-9]*\)"$/\1/p' "$ROOT/pyproject.toml"
}

# Makes the virtual environment $2 with interpreter $1 unless it exists, then installs
# the build tools and runtime dependencies once; later runs find them present.
make_environment() {
    local python="$2/bin/python"
    if [ ! -x "$python" ]; then
        "$1" -m venv "$2"
    fi
    if ! "$python" -c "import nanobind, scikit_build_core, numpy, pytest, pytest_timeout, xdist, mypy, bm25s, Stemmer, numba, sqlglot
assert int(sqlglot.__version__.split('.')[0]) >= 26" >/dev/null 2>&1; then
        "$python" -m pip install -q --upgrade pip
        "$python" -m pip install -q "numpy>=2" "nanobind>=2.4" "scikit-build-core>=0.10" cmake ninja \
            pytest pytest-timeout pytest-xdist mypy "bm25s>=0.2.11,<0.4" "PyStemmer>=2.2" "numba>=0.59" "sqlglot>=26"
    fi
}

VENV="$ROOT/.venv"
make_environment "$(pick_python)" "$VENV"
PY="$VENV/bin/python"

# The project's own persistent build tree, passed as a build setting: pyproject.toml sets
# none, so that a plain `pip install <checkout>` builds where pip builds and writes nothing
# into the checkout.
BUILD_DIR="$ROOT/build/{wheel_tag}"

# The project's own build of the package with interpreter $1 in build tree $2: a compiler
# warning fails it, and the native test modules the suite imports are built and installed
# with the rest. A user's `pip install` has neither (see CMakeLists.txt).
# No build isolation: the build tree is reused, so a rebuild after a one-file change
# recompiles only that file.
project_build() {
    "$1" -m pip install -q --no-build-isolation --no-deps -C "build-dir=$2" \
        -C cmake.define.NUVARO_WARNINGS_AS_ERRORS=ON -C cmake.define.NUVARO_TEST_MODULES=ON "$ROOT"
}

build_package() {
    project_build "$PY" "$BUILD_DIR"
}

# The cores this process may run on (its CPU affinity, as xdist's `-n auto` counts them
# where psutil is absent; nproc would follow OMP_NUM_THREADS instead).
cpu_count() {
    "$PY" -c 'import os; print(len(os.sched_getaffinity(0)))'
}

# How many test workers pytest uses given the arguments $@, in words: the suite's
# conftest runs a run given no count in one worker, and keeps a run under a debugger or
# with -s in the pytest process itself.
worker_count() {
    local count=1 previous="" arg
    for arg in "$@"; do
        case "$previous" in -n|--numprocesses) count="$arg" ;; esac
        case "$arg" in
            -n?*) count="${arg#-n}" ;;
            --numprocesses=*) count="${arg#*=}" ;;
        esac
        previous="$arg"
    done
    for arg in "$@"; do
        case "$arg" in --pdb|--trace|-s|--capture=no) count=0 ;; esac
    done
    case "$count" in
        auto|logical) count="$(cpu_count)" ;;
    esac
    case "$count" in
        0) echo "in the pytest process itself" ;;
        1) echo "1 worker" ;;
        *) echo "$count workers" ;;
    esac
}
