#!/usr/bin/env bash
# Builds everything with AddressSanitizer (LeakSanitizer included) and UndefinedBehaviorSanitizer
# into build-sanitize/ and runs the unit and API tests there. A sanitizer report fails the run
# and is printed at the end; the reports stay in build-sanitize/sanitizer-reports/.
# Heavy (about twice the normal build, tests several times slower): run it on demand.
#   scripts/sanitize.sh                   every test
#   scripts/sanitize.sh -R RouterTest     only the tests these ctest arguments select
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

build=build-sanitize
reports="$PWD/$build/sanitizer-reports"

bash scripts/install-deps.sh --test || { echo "SANITIZER RUN FAILED: install-deps"; exit 1; }

# -O1: tests fast enough, traces still exact.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DTC_SANITIZE=ON "${cmake_launcher[@]}" >/dev/null

# The first fault ends the program, leaks are reported at exit, and every report lands in a
# file. The same defaults are compiled into each program (cmake/sanitizer_defaults.cpp) for
# the server that the API tests start with an environment of their own.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:log_path=$reports/report"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/report"
rm -rf "$reports"
mkdir -p "$reports"

failed=()
# Two jobs at most: a sanitized Beast unit needs well over 1 GB of memory.
if cmake --build "$build" -j "${BUILD_JOBS:-2}" && bash scripts/docs-assets.sh "$build"; then
  (cd "$build" && ctest --output-on-failure -j 2 --timeout 1200 "$@") || failed+=(ctest)
  bash scripts/skipped-tests.sh "$build"
else
  failed+=(build)
fi

shopt -s nullglob
found=("$reports"/report.*)
if [ "${#found[@]}" -gt 0 ]; then
  failed+=(sanitizer-reports)
  for report in "${found[@]}"; do
    echo "===== $report"
    cat "$report"
  done
fi

if [ "${#failed[@]}" -eq 0 ]; then
  echo "SANITIZER RUN CLEAN"
else
  list=$(printf '%s, ' "${failed[@]}")
  echo "SANITIZER RUN FAILED: ${list%, }"
  exit 1
fi
