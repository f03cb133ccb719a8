#!/usr/bin/env bash
# Starts the console on a throw-away home with the stand-in gateway (and the stand-in model
# provider, when it is built), a small tarnwick.json, three channels and a few backups, and
# prints the address and the token to sign in with. Ctrl-C stops it and removes the home.
#   scripts/demo.sh            (DEMO_PORT=8000 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

if [ ! -x build/tarnwick-console ] || [ ! -f build/static/index.html ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh --server-only
fi
if [ ! -x build/stand-in-provider ] && [ -d stand-ins/provider ]; then
  cmake --build build --target stand-in-provider -j "${BUILD_JOBS:-$(nproc)}" ||
    echo "The stand-in provider could not be built: the demo runs without it." >&2
fi

port="${DEMO_PORT:-8000}"
home=$(mktemp -d /tmp/tarnwick-demo.XXXXXX)
token=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$home/.npm-global/bin" "$home/.tarnwick"
cp stand-ins/gateway/bin/* "$home/.npm-global/bin/"
cat >"$home/.tarnwick/tarnwick.json" <<'JSON'
{
  "gateway": {
    "port": 18789,
    "mode": "local",
    "bind": "loopback"
  },
  "agents": {
    "defaults": {
      "model": {
        "primary": "vorqa/GLM-4.7-Flash"
      },
      "workspace": "~/tarnwick-workspace",
      "maxConcurrent": 4
    }
  },
  "tools": {
    "web": {
      "search": {
        "enabled": true
      }
    }
  }
}
JSON

provider_env=()
if [ -x build/stand-in-provider ]; then
  provider_port=$((port + 1))
  build/stand-in-provider --port "$provider_port" >"$home/provider.log" 2>&1 &
  pids+=($!)
  provider_env=(VORQA_CODE_BASE_URL="http://127.0.0.1:$provider_port" VORQA_DASHBOARD_URL="http://127.0.0.1:$provider_port/api/index_view/code_plan_model_list")
fi

env HOME="$home" APP_HOST=127.0.0.1 APP_PORT="$port" TARNWICK_CONSOLE_API_TOKEN="$token" \
  TARNWICK_CONF_BACKUP_DIR="$home/backup" TC_LOG_LEVEL=info no_proxy='*' "${provider_env[@]}" \
  build/tarnwick-console 2>"$home/server.log" &
pids+=($!)

url="http://127.0.0.1:$port"
for _ in $(seq 100); do
  curl -sf "$url/health" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -sf "$url/health" >/dev/null || { echo "The server did not start; its log:" >&2; cat "$home/server.log" >&2; exit 1; }

# A few changes through the API, so that History has backups to compare and restore.
api() { curl -sf -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$2" "$url$1"; }
api /api/channel/set '{"platform":"telegram","config":{"enabled":true,"botToken":"123456:demo-telegram-token","dmPolicy":"allowlist","allowFrom":["10001"]}}'
api /api/channel/set '{"platform":"feishu","config":{"enabled":true,"appId":"cli_demo","appSecret":"demo-feishu-secret","domain":"lark"}}'
api /api/channel/set '{"platform":"dingtalk","config":{"enabled":false,"clientId":"ding-demo","clientSecret":"demo-ding-secret","robotCode":"robot-1","corpId":"corp-1","agentId":"agent-1","messageType":"markdown"}}'
api /api/manual-json-operation/set '{"jsonpath":"$.agents.defaults.maxConcurrent","value":6}'
api /api/manual-json-operation/set '{"jsonpath":"$.gateway.port","value":18790}'
api /api/process/start '{}'
if [ "${#provider_env[@]}" -gt 0 ] && curl -sf "$url/openapi.json" | grep -q '/api/model_provider/apikey'; then
  api /api/model_provider/apikey '{"apikey":"sk-demo-0123456789abcdef"}' &&
    api /api/model_provider/refresh-models '{}' ||
    echo "The stand-in provider's models could not be fetched; see $home/server.log" >&2
fi

cat <<TEXT

  Tarnwick Console demo: $url/
  Sign in with the token: $token

  Home (removed on exit): $home
  Gateway: stand-in commands in $home/.npm-global/bin$( [ "${#provider_env[@]}" -gt 0 ] && echo "
  Model provider: stand-in on http://127.0.0.1:$provider_port (any API key works)")
  Server log: $home/server.log

  Ctrl-C stops the demo.
TEXT
wait "${pids[-1]}"
