#!/usr/bin/env bash
# Large JSON bodies and the event loop: /health latency while three clients without the token
# post 0.95 MB JSON bodies of 50,000 members to a JSON endpoint in a loop, against /health
# alone in the same run. Each body is decoded (a body that is not JSON is refused before the
# token is looked at) and refused with 401; the loop must stay free for everybody else.
#
# Usage: bench/http/json_bodies.sh   (BENCH_DURATION=10s; binary: build/, built when missing)
#        TARNWICK_CONSOLE_BIN=path bench/http/json_bodies.sh
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"
build_dir=$repo/build
bin=${TARNWICK_CONSOLE_BIN:-$build_dir/tarnwick-console}
duration=${BENCH_DURATION:-10s}
lua_script="$repo/bench/http/wrk_latency.lua"
posters=3

command -v wrk >/dev/null 2>&1 || { echo "Missing: wrk. Install it with: scripts/install-deps.sh --bench" >&2; exit 1; }
[ -x "$bin" ] || [ -n "${TARNWICK_CONSOLE_BIN:-}" ] || build tarnwick-console
[ -x "$bin" ] || { echo "No executable at $bin" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tc-bench-json.XXXXXX")
server_pid=""
flood_pid=""
cleanup() {
  stop_pid "$flood_pid"
  stop_pid "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# 50,000 members, 0.95 MB.
awk 'BEGIN { printf "{\"api_key\": \"x\""; for (i = 0; i < 50000; i++) printf ", \"m_%06d\": %d", i, i; print "}" }' \
  >"$work/body.json"

port=$(free_port)
mkdir -p "$work/home/.tarnwick"
printf '{}' >"$work/home/.tarnwick/tarnwick.json"
HOME="$work/home" TARNWICK_CONF_BACKUP_DIR="$work/backup" TC_LOG_LEVEL=warning APP_HOST=127.0.0.1 \
  APP_PORT="$port" TARNWICK_CONSOLE_API_TOKEN=bench-token-0123456789 \
  env -u IP_WHITELIST -u TARNWICK_CONFIG_PATH -u VORQA_CODE_BASE_URL "$bin" >>"$work/server.log" 2>&1 &
server_pid=$!
if ! wait_healthy "$port" "$server_pid"; then
  echo "The server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi

health() {  # one client, one connection: the latency of /health
  wrk -t1 -c1 -d"$duration" -s "$lua_script" "http://127.0.0.1:$port/health" | awk '/^BENCH_RESULT/ {print $2, $3, $4}'
}

alone=$(health)
BENCH_BODY_FILE="$work/body.json" wrk -t1 -c"$posters" -d"$((${duration%s} + 3))s" -s "$lua_script" \
  "http://127.0.0.1:$port/api/auth" >"$work/flood.out" 2>&1 &
flood_pid=$!
sleep 1
loaded=$(health)
wait "$flood_pid" || true
flood_pid=""
posted=$(awk '/^BENCH_RESULT/ {print $2, $5, $7}' "$work/flood.out")
# What the posting clients were answered (401 expected: decoded, then refused for want of a token).
posted_status=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
  --data-binary @"$work/body.json" "http://127.0.0.1:$port/api/auth")

printf 'body: %s bytes, %s members\n' "$(wc -c <"$work/body.json")" 50000
printf '%-44s %10s %9s %9s\n' "" "req/s" "p50 ms" "p99 ms"
read -r rate p50 p99 <<<"$alone"
printf '%-44s %10s %9s %9s\n' "GET /health alone" "$rate" "$p50" "$p99"
read -r rate p50 p99 <<<"$loaded"
printf '%-44s %10s %9s %9s\n' "GET /health, $posters clients posting the body" "$rate" "$p50" "$p99"
read -r rate refused total <<<"${posted:-0 0 0}"
printf 'the posting clients: %s bodies/s (%s answers, %s of them not 2xx; one answered %s)\n' "$rate" "$total" \
  "$refused" "$posted_status"
echo "  /health p99 under the load: $p99 ms   (target <= 5 ms)"
