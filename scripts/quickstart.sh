#!/usr/bin/env bash
# Builds the package and runs the quick start example.
source "$(dirname "$0")/env.sh"
build_package
cd "$ROOT"
exec "$PY" examples/quickstart.py "$@"
