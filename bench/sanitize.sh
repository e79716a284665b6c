#!/usr/bin/env bash
# Build the extension modules with AddressSanitizer and UndefinedBehaviorSanitizer
# into a throwaway virtual environment and run the whole test suite on them.
#
#     bash bench/sanitize.sh [pytest arguments]
#
# Exits non-zero on any finding: a memory error or undefined behaviour (the
# run aborts at the first one), a leak whose allocation passes through one of
# our modules, or a failing test. Leaks that CPython, numpy or ONNX Runtime
# leave behind at exit (and there are many: the interpreter does not free all
# it owns on shutdown) are not ours and are not reported.
#
# Leak stacks: CPython is built without frame pointers, so the fast unwinder
# stops at the first interpreter frame and a Python object leaked by our code
# shows no frame of ours (the soak, bench/soak.py, is what catches those).
# KORVA_SANITIZE_DEEP_STACKS=1 unwinds every allocation fully instead: leaks
# are then attributed exactly, at about 15 times the run time, so give it a
# few test files rather than the whole suite.
#
# Compiler warnings are errors (KORVA_WERROR), as in every CI build.
#
# The build folder build/sanitize is kept, so later runs rebuild incrementally.
# KORVA_SANITIZE_VENV=DIR builds into (and keeps) that environment instead of
# a temporary one.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
start=$SECONDS

work="$(mktemp -d "${TMPDIR:-/tmp}/korva-sanitize.XXXXXX")"
venv="${KORVA_SANITIZE_VENV:-$work/venv}"
reports="$work/reports"
mkdir -p "$reports"
# The reports of the last run are kept in build/sanitize-reports.
cleanup() {
    rm -rf build/sanitize-reports
    [[ -d "$reports" ]] && cp -r "$reports" build/sanitize-reports
    rm -rf "$work"
}
trap cleanup EXIT

python -m venv --system-site-packages "$venv"
# shellcheck disable=SC1091
. "$venv/bin/activate"
echo "== building with sanitizers into $venv"
# The build runs without isolation (to keep its build folder), so the build
# tools go into the venv first; whatever the interpreter already has is reused.
python -m pip install -q "scikit-build-core>=0.10" "nanobind>=2.0" "numpy>=2.0" ./standins
python -m pip install -q --no-build-isolation ".[test]" \
    --config-settings=cmake.define.KORVA_SANITIZE=ON --config-settings=cmake.define.KORVA_WERROR=ON \
    --config-settings=build-dir=build/sanitize \
    --config-settings=install.strip=false
built=$SECONDS

libasan="$(g++ -print-file-name=libasan.so)"
libubsan="$(g++ -print-file-name=libubsan.so)"
for lib in "$libasan" "$libubsan"; do
    [[ -e "$lib" ]] || { echo "sanitize.sh: $lib not found (is g++ installed?)" >&2; exit 2; }
done

# The interpreter is not instrumented: preload the runtimes, and have CPython
# allocate with malloc so that ASan sees Python objects too. Reports go to
# files (one per process) so that they can be sorted into ours and others'.
export LD_PRELOAD="$libasan $libubsan"
export PYTHONMALLOC=malloc
# Tests that measure traced memory know they run here.
export KORVA_SANITIZER_RUN=1
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_init_order=1:check_initialization_order=1"
if [[ "${KORVA_SANITIZE_DEEP_STACKS:-0}" == 1 ]]; then
    ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0:malloc_context_size=24"
fi
# Leak reports are sorted below, so a leak alone does not change the exit code.
export LSAN_OPTIONS="exitcode=0:report_objects=0"
# (Built together with ASan, UBSan writes to stderr whatever its log_path.)
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== running the test suite under ASan/UBSan/LSan"
set +e
# --capture=sys: pytest must not hold fd 2, or a report that a sanitizer
# writes there just before it ends the process would be lost with it. The
# stderr copy is sorted with the other reports.
python -m pytest -p no:cacheprovider --capture=sys "$@" 2> >(tee "$reports/stderr.log" >&2)
status=$?
set -e
deactivate
ran=$SECONDS
unset LD_PRELOAD

findings=0
python3 "$repo/bench/sanitize_reports.py" "$reports" || findings=$?

echo "== build $((built - start)) s, tests $((ran - built)) s, total $((ran - start)) s; pytest exit $status"
if (( status != 0 || findings != 0 )); then
    echo "sanitize.sh: FAILED" >&2
    exit 1
fi
echo "sanitize.sh: clean"
