#!/usr/bin/env bash
# Prints each test that ctest reported as skipped, with the reason the test gave.
#   scripts/skipped-tests.sh BUILD_DIR
set -euo pipefail

log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
# GoogleTest writes "[ RUN      ] Suite.Name", then "file:line: Skipped" and the message.
awk '/^\[ RUN      \] / { test = $4 }
     /: Skipped$/ { getline reason; printf "Skipped %s: %s\n", test, reason }' "$log"
