#!/usr/bin/env bash
# Builds every extension module and runs the test suite. Given pytest arguments, it runs
# just those (the developer loop); with none, the full run also installs the package as
# a user does (a plain pip install) into a fresh environment outside the checkout, then
# builds it for the oldest Python it declares and runs the interpreter-bound suites there.
source "$(dirname "$0")/env.sh"
build_package
cd "$ROOT/tests"
if [ "$#" -gt 0 ]; then
    exec "$PY" -m pytest -q "$@"
fi
# One worker per core; the native tests share one build tree, so one worker takes them all.
"$PY" -m pytest -q -n auto --dist loadgroup
"$ROOT/scripts/check_wheel.sh"
exec "$ROOT/scripts/check_oldest_python.sh"
