#!/usr/bin/env bash
# Store write benchmark: a channel write and a JSONPath set on a 200 KB tarnwick.json, each
# against the cost of the git commands one write runs (pre-update and post-write
# synchronisation), measured in the same run. Prints the ratios; the goal is at most 1.3.
#
# Usage: bench/store/run.sh            (binary: build/tarnwick-console)
#        TARNWICK_CONSOLE_BIN=path BENCH_WRITES=30 bench/store/run.sh
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=${TARNWICK_CONSOLE_BIN:-$repo/build/tarnwick-console}
writes=${BENCH_WRITES:-30}
for tool in curl git python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "Missing: $tool" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "No server binary at $bin; build the tarnwick-console target first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tc-bench-store.XXXXXX")
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A gateway file of about 200 KB: many providers' models, as a real catalogue holds.
mkdir -p "$work/home/.tarnwick"
python3 - "$work/home/.tarnwick/tarnwick.json" <<'PY'
import json, sys
models = [{"id": f"model-{i}", "name": f"Model {i}", "contextWindow": 128000 + i, "maxTokens": 8192,
           "input": ["text", "image"], "cost": {"input": 0.5, "output": 1.5}} for i in range(600)]
doc = {"models": {"providers": {"vorqa": {"baseUrl": "https://example.invalid/v1", "models": models}}},
       "agents": {"defaults": {"model": {"primary": "vorqa/model-1"}}}}
with open(sys.argv[1], "w") as f:
    json.dump(doc, f, indent=2)
PY
echo "tarnwick.json: $(stat -c %s "$work/home/.tarnwick/tarnwick.json") bytes"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
HOME="$work/home" APP_PORT=$port TC_LOG_LEVEL=warning no_proxy='*' \
  TARNWICK_CONF_BACKUP_DIR="$work/backup" "$bin" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done

now() { date +%s.%N; }
post() { curl -sf -o /dev/null -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$port$1"; }

# Each write changes the file, so each commits once, as a real edit does.
start=$(now)
for i in $(seq "$writes"); do
  post /api/channel/set "{\"platform\":\"telegram\",\"config\":{\"botToken\":\"bench-$i\"}}"
done
channel=$(python3 -c "print(($(now) - $start) / $writes)")

start=$(now)
for i in $(seq "$writes"); do
  post /api/manual-json-operation/set "{\"jsonpath\":\"\$.agents.defaults.model.primary\",\"value\":\"vorqa/model-$i\"}"
done
jsonpath=$(python3 -c "print(($(now) - $start) / $writes)")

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
sync_once
start=$(now)
for i in $(seq "$writes"); do
  sync_once  # pre-update: nothing to commit
  sed -i "s/\"primary\": \"[^\"]*\"/\"primary\": \"vorqa\/floor-$i\"/" "$floor_repo/tarnwick.json"
  sync_once  # post-write: one commit
done
floor=$(python3 -c "print(($(now) - $start) / $writes)")

python3 - "$channel" "$jsonpath" "$floor" <<'PY'
import sys
channel, jsonpath, floor = map(float, sys.argv[1:])
print(f"git floor per write:   {floor * 1000:8.1f} ms")
print(f"channel write:         {channel * 1000:8.1f} ms  ratio {channel / floor:.2f} (goal <= 1.3)")
print(f"JSONPath set:          {jsonpath * 1000:8.1f} ms  ratio {jsonpath / floor:.2f} (goal <= 1.3)")
PY
