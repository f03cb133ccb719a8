#!/usr/bin/env bash
# Builds the server (and, unless --server-only, the tests and tools) into build/,
# and puts the /docs page's script and style beside the binary in build/docs-assets.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=()
tests=ON
if [ "${1:-}" = "--server-only" ]; then
  targets=(--target tarnwick-console jsonpath)
  tests=OFF
fi

jobs="${BUILD_JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTC_BUILD_TESTS="$tests" >/dev/null
cmake --build build -j "$jobs" "${targets[@]}"

# The /docs page works without internet access: its files come from the npm package,
# installed here and served by the server itself.
if [ ! -f build/docs-assets/swagger-ui-bundle.js ] || [ web/api-docs/package-lock.json -nt build/docs-assets/swagger-ui-bundle.js ]; then
  (cd web/api-docs && npm ci --no-audit --no-fund --loglevel=error)
  mkdir -p build/docs-assets
  for f in swagger-ui.css swagger-ui-bundle.js oauth2-redirect.html favicon-32x32.png favicon-16x16.png; do
    cp web/api-docs/node_modules/swagger-ui-dist/"$f" build/docs-assets/
  done
fi
