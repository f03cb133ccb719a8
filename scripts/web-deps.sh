#!/usr/bin/env bash
# Installs the web interface's npm packages from its lockfile, when the lockfile changed
# since the last install.
set -euo pipefail
cd "$(dirname "$0")/../web/app"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
