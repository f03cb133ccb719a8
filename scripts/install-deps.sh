#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need. Run it as
# yourself or as root: it asks for sudo only when a package is missing and you are not root.
# Safe to run again: packages already present are left as they are.
#   scripts/install-deps.sh [--test | --bench | --lint]
set -euo pipefail
source "$(dirname "$0")/common.sh"

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  libboost1.81-dev libboost-url1.81-dev
  # libcurl4: the server loads libcurl.so.4 at run time (the -dev package gives the headers).
  nlohmann-json3-dev libcurl4 libcurl4-openssl-dev zlib1g-dev libspdlog-dev libssl-dev
  # libsystemd: readiness and stop told to systemd (sd_notify).
  libsystemd-dev
  # libgit2: the backup history is written in-process (the runtime library comes with it).
  libgit2-dev
  libgtest-dev libgmock-dev nodejs npm
)
if [ "${1:-}" = "--test" ]; then
  # chromium: the web interface's browser tests drive it headless.
  packages+=(unzip chromium)
  # The package test: dpkg-shlibdeps (dpkg-dev) and file for CPack, systemd-analyze (systemd).
  packages+=(dpkg-dev file systemd)
fi
if [ "${1:-}" = "--lint" ]; then
  # lintian on the Debian package, run by hand: it is slow and pulls in many Perl packages.
  packages+=(dpkg-dev file lintian)
fi
if [ "${1:-}" = "--bench" ]; then
  packages+=(nginx-light wrk zip openssl python3)
fi

missing=()
for p in "${packages[@]}"; do
  # nodejs/npm may come from elsewhere on the machine: a working command is enough.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  as_root apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
