#!/usr/bin/env bash
# Builds the package and runs the quick start example.
echo "quick start: setting up .venv (first run: installs the build tools)" >&2
source "$(dirname "$0")/env.sh"
echo "quick start: building the package (first run: about two minutes; later runs: seconds)" >&2
build_package
echo "quick start: running examples/quickstart.py" >&2
cd "$ROOT"
exec "$PY" examples/quickstart.py "$@"
