#!/usr/bin/env bash
# Builds the server (and, unless --server-only, the tests and tools) into build/, the web
# interface into build/static, and puts the /docs page's script and style beside the binary
# in build/docs-assets.
#   BUILD_JOBS=N scripts/build.sh [--server-only]      (default: one job per core)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

# The tests stay configured either way, so one test program can be built later in the same tree.
targets=()
if [ "${1:-}" = "--server-only" ]; then
  targets=(--target tarnwick-console jsonpath)
fi

jobs="${BUILD_JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTC_BUILD_TESTS=ON "${cmake_launcher[@]}" >/dev/null

# The npm installs mostly wait on the network: they run while the compiler has the cores, and
# so does the web build after them (a few seconds of one core).
bash scripts/docs-assets.sh build &
docs_assets=$!
bash scripts/web-build.sh build &
web_build=$!
built=0
cmake --build build -j "$jobs" "${targets[@]}" || built=$?
npm_status=0
wait "$docs_assets" || npm_status=$?
wait "$web_build" || npm_status=$?
[ "$built" -eq 0 ] || exit "$built"
[ "$npm_status" -eq 0 ] || exit "$npm_status"
