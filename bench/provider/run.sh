#!/usr/bin/env bash
# Model provider benchmark: a refresh of a 200-model catalogue from the stand-in provider, and a
# default-model change, each against the cost of the git commands it runs (the pre-update and
# the post-write synchronisation), measured in the same run. Prints the ratios; the goal is at
# most 1.3.
#
# Usage: bench/provider/run.sh      (binaries: build/tarnwick-console, build/stand-in-provider)
#        TARNWICK_CONSOLE_BIN=path STAND_IN_PROVIDER_BIN=path BENCH_WRITES=30 bench/provider/run.sh
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=${TARNWICK_CONSOLE_BIN:-$repo/build/tarnwick-console}
provider_bin=${STAND_IN_PROVIDER_BIN:-$repo/build/stand-in-provider}
writes=${BENCH_WRITES:-30}
for tool in curl git python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "Missing: $tool" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "No server binary at $bin; build the tarnwick-console target first" >&2; exit 1; }
[ -x "$provider_bin" ] || { echo "No stand-in provider at $provider_bin; build the stand-in-provider target first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tc-bench-provider.XXXXXX")
server_pid=""
provider_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$provider_pid" ] && kill -TERM "$provider_pid" 2>/dev/null && wait "$provider_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

key=sk-bench-provider-0123456789
# The stand-in prints its port on its first line.
"$provider_bin" --port 0 --key "$key" --models 200 >"$work/provider.out" 2>"$work/provider.log" &
provider_pid=$!
for _ in $(seq 100); do [ -s "$work/provider.out" ] && break; sleep 0.05; done
provider_port=$(head -n1 "$work/provider.out")
provider_url="http://127.0.0.1:$provider_port"

mkdir -p "$work/home/.tarnwick"
printf '%s' '{"agents": {"defaults": {"model": {"primary": "vorqa/Model-1"}}}}' >"$work/home/.tarnwick/tarnwick.json"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
HOME="$work/home" APP_PORT=$port TC_LOG_LEVEL=warning no_proxy='127.0.0.1,localhost' \
  VORQA_CODE_BASE_URL="$provider_url" VORQA_DASHBOARD_URL="$provider_url/api/index_view/code_plan_model_list" \
  TARNWICK_CONF_BACKUP_DIR="$work/backup" "$bin" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done

# The seconds one request took, as curl measured it (control requests stay out of the figures).
timed_post() {
  curl -sf -o /dev/null -w '%{time_total}\n' -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$port$1"
}
control() { curl -sf -o /dev/null -H 'Content-Type: application/json' -d "$2" "$provider_url$1"; }
mean() { python3 -c 'import sys; v=[float(x) for x in sys.stdin]; print(sum(v)/len(v))'; }

timed_post /api/model_provider/apikey "{\"apikey\":\"$key\"}" >/dev/null
timed_post /api/model_provider/refresh-models '{}' >/dev/null  # warm: the first write of the catalogue

# Each refresh changes the catalogue by one model, so each commits once, as a real change does.
refresh=$(for i in $(seq "$writes"); do
  control /_control/configure "{\"model_count\": $((200 + i % 2))}"
  timed_post /api/model_provider/refresh-models '{}'
done | mean)

default_model=$(for i in $(seq "$writes"); do
  timed_post /api/model_provider/default-model "{\"model_name\":\"Model-$((2 + i % 2))\"}"
done | mean)

# The git floor: the same commands on a copy of the same file in a repository of its own.
floor_repo="$work/floor"
git init -q "$floor_repo"
cp "$work/home/.tarnwick/tarnwick.json" "$floor_repo/tarnwick.json"
g() { git -C "$floor_repo" "$@"; }
sync_once() {  # what one synchronisation runs
  g config user.name Halvorn; g config user.email backup@localhost
  g rev-parse HEAD >/dev/null 2>&1 || true
  g add tarnwick.json
  if ! g diff --cached --quiet -- tarnwick.json; then g commit -q -m "Backup tarnwick.json (bench)"; fi
  g rev-parse HEAD >/dev/null
}
now() { date +%s.%N; }
sync_once
start=$(now)
for i in $(seq "$writes"); do
  sync_once  # pre-update: nothing to commit
  sed -i "s/\"primary\": \"[^\"]*\"/\"primary\": \"vorqa\/floor-$i\"/" "$floor_repo/tarnwick.json"
  sync_once  # post-write: one commit
done
floor=$(python3 -c "print(($(now) - $start) / $writes)")

echo "tarnwick.json: $(stat -c %s "$work/home/.tarnwick/tarnwick.json") bytes, $writes writes each"
python3 - "$refresh" "$default_model" "$floor" <<'PY'
import sys
refresh, default_model, floor = map(float, sys.argv[1:])
print(f"git floor per write:   {floor * 1000:8.1f} ms")
print(f"refresh (200 models):  {refresh * 1000:8.1f} ms  ratio {refresh / floor:.2f} (goal <= 1.3)")
print(f"default-model change:  {default_model * 1000:8.1f} ms  ratio {default_model / floor:.2f} (goal <= 1.3)")
PY
