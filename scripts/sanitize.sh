#!/usr/bin/env bash
# Builds the extension modules and the native tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs the native tests and the Python test
# suite under them. Opt-in and slow; not part of scripts/test.sh.
#
# Everything it builds stays in build/sanitize/: the native tests' build tree,
# the modules' build tree, and the sanitized package, installed there as a
# target folder that is put first on PYTHONPATH. The package in .venv and the
# normal build/ trees are never touched; .venv only lends its interpreter and
# the dependencies.
#
#   ./scripts/sanitize.sh            # everything
#   ./scripts/sanitize.sh -k search  # extra arguments go to pytest
source "$(dirname "$0")/env.sh"
START=$SECONDS
OUT="$ROOT/build/sanitize"
CXX_COMPILER="${CXX:-c++}"
# The venv's cmake and ninja, as scripts/env.sh installed them.
export PATH="$VENV/bin:$PATH"

# Undefined behaviour already aborts (-fno-sanitize-recover); the stack shows where.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== native tests (build/sanitize/native-tests)"
if [ ! -f "$OUT/native-tests/CMakeCache.txt" ]; then
    cmake -S "$ROOT/tests/native" -B "$OUT/native-tests" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVARO_SANITIZE=ON >/dev/null
fi
cmake --build "$OUT/native-tests" --parallel
# The test programs are ours from main() to exit, so leak checking stays on.
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
    ctest --test-dir "$OUT/native-tests" --output-on-failure --parallel 2

echo "== extension modules (build/sanitize/site)"
# RelWithDebInfo: the Release build strips the modules, and reports want symbols.
"$PY" -m pip install -q --no-build-isolation --no-deps --upgrade --target "$OUT/site" \
    -C "build-dir=$OUT/{wheel_tag}" -C cmake.build-type=RelWithDebInfo -C cmake.define.NUVARO_SANITIZE=ON \
    -C cmake.define.NUVARO_TEST_MODULES=ON "$ROOT"

echo "== Python test suite"
# The interpreter itself is not instrumented, so the sanitizer runtimes have to
# be loaded before anything else: ASan refuses to start from a dlopen'ed module.
ASAN_RUNTIME="$("$CXX_COMPILER" -print-file-name=libasan.so)"
UBSAN_RUNTIME="$("$CXX_COMPILER" -print-file-name=libubsan.so)"
# detect_leaks=0: CPython does not free everything at exit, by design, and every
# run would end in a leak report. PYTHONMALLOC=malloc sends small objects to
# malloc too, so an overrun into one is caught instead of landing in a pool.
run_sanitized() {
    LD_PRELOAD="$ASAN_RUNTIME $UBSAN_RUNTIME" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
    PYTHONMALLOC=malloc \
    PYTHONPATH="$OUT/site${PYTHONPATH:+:$PYTHONPATH}" \
        "$PY" "$@"
}
# The sanitized copy must shadow the one in .venv, or the run would prove nothing.
IMPORTED="$(cd "$ROOT/tests" && run_sanitized -c "import nuvaro_engine.kernels.core as m; print(m.__file__)")"
case "$IMPORTED" in
    "$OUT/site/"*) ;;
    *) echo "sanitize.sh: imported $IMPORTED instead of the sanitized build" >&2; exit 1 ;;
esac
cd "$ROOT/tests"
# tests/native ran above, built with the sanitizers. --capture=sys leaves file
# descriptor 2 alone: a sanitizer report is written there just before the abort,
# and pytest's capture of it would die with the process.
run_sanitized -m pytest -q -p no:cacheprovider --capture=sys --ignore=native "$@"

echo "sanitize.sh: passed in $((SECONDS - START)) s"
