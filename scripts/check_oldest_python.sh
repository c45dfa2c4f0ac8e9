#!/usr/bin/env bash
# Builds the package for the oldest Python it declares (requires-python) and runs there
# the suites that lean most on the interpreter: the native layer, the gated index's lock,
# the candidate store and the gated index, and real signals beside other handlers
# (faulthandler's chained dump is run here: 3.13.0's can crash on its own). Everything it makes is its own: the virtual
# environment .venv-py3NN and the build tree build/py3NN, so the main .venv and build/
# trees are never touched. Where no such interpreter is present it says so and passes.
source "$(dirname "$0")/env.sh"
START=$SECONDS
OLDEST="$(oldest_declared_python)"
if [ -z "$OLDEST" ]; then
    echo "check_oldest_python.sh: no \">=3.N\" requires-python in pyproject.toml" >&2
    exit 1
fi
TAG="py${OLDEST/./}"
if [ "$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" = "$OLDEST" ]; then
    echo "Python $OLDEST: the main run above already built and tested on it"
    exit 0
fi
OLDEST_PYTHON="$(find_python "$OLDEST")"
if [ -z "$OLDEST_PYTHON" ]; then
    echo "Python $OLDEST (the oldest declared) not found: not built or tested on it"
    exit 0
fi

OLDEST_VENV="$ROOT/.venv-$TAG"
echo "check_oldest_python.sh: building the package for Python $OLDEST into .venv-$TAG"
make_environment "$OLDEST_PYTHON" "$OLDEST_VENV"
# Ninja (installed in the environment) runs the compiles in parallel on every core; the
# build is the project's own, with the test modules the layer's suites import.
project_build "$OLDEST_VENV/bin/python" "$ROOT/build/$TAG/{wheel_tag}"
cd "$ROOT/tests"
WORKERS="$(cpu_count)"
echo "check_oldest_python.sh: the interpreter-bound suites on Python $OLDEST, $WORKERS workers"
# No cache provider: .pytest_cache belongs to the main run.
"$OLDEST_VENV/bin/python" -m pytest -q -p no:cacheprovider -n "$WORKERS" \
    test_layer*.py test_gate_lock.py test_exact_types.py test_candidate_store*.py test_gated*.py \
    test_kept_interrupts.py indexes/test_signal_hold.py
echo "Python $OLDEST: built and tested in $((SECONDS - START)) s"
