#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Run it as yourself (sudo
# is asked for only to install packages) or as root. The last line is the verdict.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

failed=()
verdict() {
  if [ "${#failed[@]}" -eq 0 ]; then
    echo "ALL TESTS PASSED"
  else
    local list
    list=$(printf '%s, ' "${failed[@]}")
    echo "TESTS FAILED: ${list%, }"
    exit 1
  fi
}

bash scripts/install-deps.sh --test || { failed+=(install-deps); verdict; }
bash scripts/build.sh || { failed+=(build); verdict; }

(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 600) || failed+=(ctest)
bash scripts/skipped-tests.sh build

# The Debian package, unpacked into a scratch root: the server started from there, the units checked.
bash tests/package/run.sh build || failed+=(package)

# The API description must be a valid OpenAPI document.
if (cd tests/openapi && npm ci --no-audit --no-fund --loglevel=error); then
  node tests/openapi/validate.mjs build/tarnwick-console || failed+=(openapi)
else
  failed+=(openapi)
fi

# The interface's API types must be the ones the freshly built server describes.
node web/app/scripts/check-api-types.mjs build/tarnwick-console || failed+=(api-types)

# The web interface (built by build.sh): its component tests, then the browser tests that
# drive Debian's chromium against the server and the stand-ins (screenshots of every screen
# land in build/screenshots/).
if bash scripts/web-deps.sh; then
  (cd web/app && npm test --silent) || failed+=(web-unit)
  (cd web/app && npm run --silent e2e) || failed+=(web-e2e)
else
  failed+=(web-deps)
fi

verdict
