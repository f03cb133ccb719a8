#!/usr/bin/env bash
# Builds and runs the JSONPath benchmark: queries/s over a generated 10 MB document, with a
# plain full traversal of that document as the reference figure.
#   bench/jsonpath/run.sh [BUILD_DIR]        (default: build)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target bench_jsonpath -j2
"$build/bench/bench_jsonpath"
