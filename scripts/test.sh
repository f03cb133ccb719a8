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

started=$SECONDS
took() { echo "-- $1: $((SECONDS - started)) s since the start"; }

bash scripts/install-deps.sh --test || { failed+=(install-deps); verdict; }
took "packages"
bash scripts/build.sh || { failed+=(build); verdict; }
took "build"

# The short checks run beside ctest, whose API tests mostly wait on their servers; each one's
# output is shown when ctest is done.
side=$(mktemp -d)
trap 'rm -rf "$side"' EXIT
side_checks=()
beside_ctest() {  # name, command...
  local name=$1
  shift
  ("$@" >"$side/$name.log" 2>&1 && touch "$side/$name.ok") &
  side_checks+=("$name:$!")
}
openapi_check() {  # the API description must be a valid OpenAPI document
  (cd tests/openapi && npm ci --no-audit --no-fund --loglevel=error) && node tests/openapi/validate.mjs build/tarnwick-console
}
# The Debian package, unpacked into a scratch root: the server started from there, the units checked.
beside_ctest package bash tests/package/run.sh build
beside_ctest openapi openapi_check
# The interface's API types must be the ones the freshly built server describes.
beside_ctest api-types node web/app/scripts/check-api-types.mjs build/tarnwick-console

# Three test programs a core: most of the API tests' time is spent waiting.
(cd build && ctest --output-on-failure -j "$(($(nproc) * 3))" --timeout 600) || failed+=(ctest)
bash scripts/skipped-tests.sh build
for check in "${side_checks[@]}"; do
  name=${check%%:*}
  wait "${check#*:}" || true
  cat "$side/$name.log"
  [ -f "$side/$name.ok" ] || failed+=("$name")
done
took "ctest and the checks beside it"

# The web interface (built by build.sh): its component tests, then the browser tests that
# drive Debian's chromium against the server and the stand-ins (screenshots of every screen
# land in build/screenshots/).
if bash scripts/web-deps.sh; then
  # The component tests run beside the browser tests, which mostly wait on the page.
  (cd web/app && npm test --silent >"$side/web-unit.log" 2>&1 && touch "$side/web-unit.ok") &
  web_unit=$!
  (cd web/app && npm run --silent e2e) || failed+=(web-e2e)
  wait "$web_unit" || true
  cat "$side/web-unit.log"
  [ -f "$side/web-unit.ok" ] || failed+=(web-unit)
  took "browser and component tests"
else
  failed+=(web-deps)
fi

verdict
