#!/usr/bin/env bash
# Installs the package as the README's "Install into your own environment" says: a plain
# `pip install <checkout>` into a fresh virtual environment outside the checkout, so pip
# builds the wheel in a temporary tree of its own, with the build tools and dependencies
# by name from PyPI. Then checks that the checkout is left as it was, that the installed
# package holds every member of a complete wheel and no native test module (only the
# project's own builds make those), and runs the quick start there.
#
# The checkout installed is a copy of this one as a fresh clone with the local changes
# would hold it (the files git tracks or would track, none of .venv or build/), so that
# edits and builds going on here meanwhile cannot pass for the install's writes.
source "$(dirname "$0")/env.sh"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/nuvaro-wheel.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

CHECKOUT="$WORK/nuvaro_engine"
mkdir "$CHECKOUT"
git -C "$ROOT" ls-files -z --cached --others --exclude-standard \
    | tar -C "$ROOT" --null --files-from=- --ignore-failed-read -cf - | tar -C "$CHECKOUT" -xf -
# Every path under the copy with its size and modification time.
checkout_state() { (cd "$CHECKOUT" && find . -printf '%p %s %T@\n' | LC_ALL=C sort); }
BEFORE="$(checkout_state)"

"$PY" -m venv "$WORK/venv"
FRESH="$WORK/venv/bin/python"
# From outside the checkout, so that nothing under it can stand in for the installed
# package. A fresh pip cache, as on a new machine: an older pip may hand back a wheel
# it built from the same path before instead of building this one.
cd "$WORK"
echo "check_wheel.sh: pip install of the checkout into a fresh environment (a full build; pip prints nothing meanwhile)"
STARTED=$SECONDS
PIP_CACHE_DIR="$WORK/pip-cache" "$FRESH" -m pip install -q "$CHECKOUT"
INSTALL_SECONDS=$((SECONDS - STARTED))

if [ "$(checkout_state)" != "$BEFORE" ]; then
    echo "pip install changed the checkout:" >&2
    diff <(echo "$BEFORE") <(checkout_state) >&2 || true
    exit 1
fi

"$FRESH" "$ROOT/scripts/check_wheel.py"
"$FRESH" -c 'import sys, nuvaro_engine; sys.exit(not nuvaro_engine.__file__.startswith(sys.prefix))' \
    || { echo "nuvaro_engine was not imported from the fresh environment" >&2; exit 1; }
"$FRESH" "$ROOT/examples/quickstart.py" > "$WORK/quickstart.out"
if [ "$(grep -c 'same results: True' "$WORK/quickstart.out")" != 2 ]; then
    cat "$WORK/quickstart.out" >&2
    echo "the quick start did not reload both indexes with the same results" >&2
    exit 1
fi
echo "check_wheel.sh: pip install of the checkout took ${INSTALL_SECONDS} s and left it as it was;" \
    "the installed package is complete without the test modules and the quick start passes"
