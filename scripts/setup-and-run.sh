#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server with the default configuration.
# Run it as the user the server is for (sudo is asked for only to install packages), or as
# root. Started through sudo, the build and the server run as the user who called sudo,
# with every variable of the README's environment table passed on.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

bash scripts/install-deps.sh

as_user=()
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != "root" ]; then
  # sudo keeps only a few variables; the README's table is the list of the server's settings.
  settings=$(awk '/^## / { in_table = ($0 == "## Environment") }
                  in_table && match($0, /^\| `[A-Z][A-Z0-9_]*`/) { print substr($0, 4, RLENGTH - 4) }' README.md |
             paste -sd, -)
  chown -R "$SUDO_USER": . 2>/dev/null || true
  as_user=(sudo -u "$SUDO_USER" -H "--preserve-env=$settings")
fi

"${as_user[@]}" bash scripts/build.sh --server-only
exec "${as_user[@]}" ./build/tarnwick-console
