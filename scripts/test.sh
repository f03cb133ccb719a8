#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --test
bash scripts/build.sh

status=0
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 600) || status=$?

# The API description must be a valid OpenAPI document.
(cd tests/openapi && npm ci --no-audit --no-fund --loglevel=error) || status=1
node tests/openapi/validate.mjs build/tarnwick-console || status=1

exit "$status"
