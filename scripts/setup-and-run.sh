#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server for the current user with the
# default configuration. Run as root or with sudo; under sudo, the build and the server
# run as the user who called sudo.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

as_user=()
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != "root" ]; then
  chown -R "$SUDO_USER": . 2>/dev/null || true
  as_user=(sudo -u "$SUDO_USER" -H --preserve-env=APP_HOST,APP_PORT,IP_WHITELIST,TARNWICK_CONSOLE_API_TOKEN,TARNWICK_CONFIG_PATH,TARNWICK_CONF_BACKUP_DIR,VORQA_CODE_BASE_URL)
fi

"${as_user[@]}" bash scripts/build.sh --server-only
exec "${as_user[@]}" ./build/tarnwick-console
