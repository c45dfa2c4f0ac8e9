#!/usr/bin/env bash
# Builds every extension module and runs the test suite. Given pytest arguments, it runs
# just those (the developer loop); with none, the full run also installs the package as
# a user does (a plain pip install) into a fresh environment outside the checkout, then
# builds it for the oldest Python it declares and runs the interpreter-bound suites there.
# Each stage starts with one line that names it and its number of test workers.
source "$(dirname "$0")/env.sh"
echo "test.sh: building the package into .venv"
build_package
cd "$ROOT/tests"
PYTHON_VERSION="$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
if [ "$#" -gt 0 ]; then
    echo "test.sh: pytest $* on Python $PYTHON_VERSION, $(worker_count "$@")"
    exec "$PY" -m pytest -q "$@"
fi
# One worker per core this process may use; the native tests share one build tree, so
# one worker takes them all.
WORKERS="$(cpu_count)"
echo "test.sh: the whole suite on Python $PYTHON_VERSION, $WORKERS workers"
"$PY" -m pytest -q -n "$WORKERS" --dist loadgroup
"$ROOT/scripts/check_wheel.sh"
exec "$ROOT/scripts/check_oldest_python.sh"
