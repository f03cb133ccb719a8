#!/usr/bin/env bash
# Builds and runs the restore benchmark: a restore, a rollback, a deep commit-list page and a diff-source read on a
# 1000-commit history, each against the same git commands run alone (ratios printed).
#   bench/restore/run.sh [BUILD_DIR]        (default: build)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target bench_restore -j2
"$build/bench/bench_restore"
