# Sourced by the scripts: picks the interpreter and makes the project's virtual
# environment under the checkout (.venv), installing what the project needs by name.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

pick_python() {
    if command -v python3.13 >/dev/null 2>&1 && python3.13 -c "" >/dev/null 2>&1; then
        echo python3.13; return
    fi
    if command -v pyenv >/dev/null 2>&1; then
        local candidate
        candidate=$(ls -d "$(pyenv root)"/versions/3.13.*/bin/python3.13 2>/dev/null | sort -V | tail -n 1 || true)
        if [ -n "$candidate" ]; then echo "$candidate"; return; fi
    fi
    local best=""
    for minor in 13 12 11; do
        if command -v "python3.$minor" >/dev/null 2>&1 && "python3.$minor" -c "" >/dev/null 2>&1; then
            best="python3.$minor"; break
        fi
    done
    echo "${best:-python3}"
}

VENV="$ROOT/.venv"
if [ ! -x "$VENV/bin/python" ]; then
    "$(pick_python)" -m venv "$VENV"
fi
PY="$VENV/bin/python"
# Build tools and runtime dependencies, installed once; later runs find them present.
if ! "$PY" -c "import nanobind, scikit_build_core, numpy, pytest, mypy, bm25s, Stemmer, numba, sqlglot
assert int(sqlglot.__version__.split('.')[0]) >= 26" >/dev/null 2>&1; then
    "$PY" -m pip install -q --upgrade pip
    "$PY" -m pip install -q "numpy>=2" "nanobind>=2.4" "scikit-build-core>=0.10" cmake ninja \
        pytest mypy "bm25s>=0.2.11,<0.4" "PyStemmer>=2.2" "numba>=0.59" "sqlglot>=26"
fi

build_package() {
    # No build isolation: the build tree under build/ is reused, so a rebuild after a
    # one-file change recompiles only that file.
    "$PY" -m pip install -q --no-build-isolation --no-deps "$ROOT"
}
