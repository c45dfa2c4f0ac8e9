#!/usr/bin/env bash
# Builds every extension module and runs the test suite.
source "$(dirname "$0")/env.sh"
build_package
cd "$ROOT/tests"
exec "$PY" -m pytest -q "$@"
