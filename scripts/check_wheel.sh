#!/usr/bin/env bash
# Builds the wheel, checks its members, installs it into a fresh virtual environment
# outside the checkout (dependencies by name from PyPI) and runs the quick start there.
source "$(dirname "$0")/env.sh"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/nuvaro-wheel.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# The wheel reuses the persistent build/ tree of the development install
# (tool.scikit-build.build-dir), so only what changed since then recompiles.
"$PY" -m pip wheel -q --no-build-isolation --no-deps --wheel-dir "$WORK/dist" "$ROOT"
WHEEL=$(ls "$WORK"/dist/nuvaro_engine-*.whl)
"$PY" "$ROOT/scripts/check_wheel.py" "$WHEEL"

"$PY" -m venv "$WORK/venv"
FRESH="$WORK/venv/bin/python"
"$FRESH" -m pip install -q "$WHEEL"

# Run from outside the checkout, so that nothing under it can stand in for the
# installed package.
cd "$WORK"
"$FRESH" -c 'import sys, nuvaro_engine; sys.exit(not nuvaro_engine.__file__.startswith(sys.prefix))' \
    || { echo "nuvaro_engine was not imported from the fresh environment" >&2; exit 1; }
"$FRESH" "$ROOT/examples/quickstart.py" > "$WORK/quickstart.out"
if [ "$(grep -c 'same results: True' "$WORK/quickstart.out")" != 2 ]; then
    cat "$WORK/quickstart.out" >&2
    echo "the quick start did not reload both indexes with the same results" >&2
    exit 1
fi
echo "wheel $(basename "$WHEEL"): members complete; installed in a fresh environment, the quick start passes"
