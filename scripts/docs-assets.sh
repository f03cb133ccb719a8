#!/usr/bin/env bash
# Puts the /docs page's script and style beside the binary, in BUILD_DIR/docs-assets: the
# page then works without internet access. Its files come from the npm package.
#   scripts/docs-assets.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

out="$1/docs-assets"
if [ ! -f "$out/swagger-ui-bundle.js" ] || [ web/api-docs/package-lock.json -nt "$out/swagger-ui-bundle.js" ]; then
  (cd web/api-docs && npm ci --no-audit --no-fund --loglevel=error)
  mkdir -p "$out"
  for f in swagger-ui.css swagger-ui-bundle.js oauth2-redirect.html favicon-32x32.png favicon-16x16.png; do
    cp web/api-docs/node_modules/swagger-ui-dist/"$f" "$out/"
  done
fi
