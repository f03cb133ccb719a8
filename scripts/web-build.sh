#!/usr/bin/env bash
# Builds the web interface (web/app) into BUILD_DIR/static, where the server beside it sends
# it from: index.html, and hashed script and style files under assets/, each text file with
# a brotli and a gzip copy beside it (x.js.br, x.js.gz) that the server sends when a browser
# takes one.
#   scripts/web-build.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

out="$(mkdir -p "$1" && cd "$1" && pwd)/static"
bash scripts/web-deps.sh
(cd web/app && WEB_OUT_DIR="$out" npm run --silent build -- --logLevel warn)
