#!/usr/bin/env bash
# Store write benchmark on a 200 KB tarnwick.json, through HTTP: a channel write and a JSONPath
# set (median of each request's time), against the git program running the commands one write
# needs (pre-update and post-write synchronisation), measured in the same run; 50 writers at
# once (total time); start-up to the first answered /health; the flush floor (the file operations
# one durable write needs, alone) beside them. Goals: each write <= 0.1 x the git
# floor (and <= 10 ms), 50 writers <= 1 s, start-up <= 60 ms on a quiet machine.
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
# Times each request on its own (curl's own clock) and prints the median in seconds.
timed_posts() {  # path, then the bodies on standard input, one a line
  local path=$1 body
  while IFS= read -r body; do
    curl -sf -o /dev/null -w '%{time_total}\n' -H 'Content-Type: application/json' -d "$body" \
      "http://127.0.0.1:$port$path"
  done | python3 -c 'import sys, statistics; print(statistics.median(float(l) for l in sys.stdin))'
}

# Each write changes the file, so each commits once, as a real edit does.
channel=$(for i in $(seq "$writes"); do
  echo "{\"platform\":\"telegram\",\"config\":{\"botToken\":\"bench-$i\"}}"; done | timed_posts /api/channel/set)
jsonpath=$(for i in $(seq "$writes"); do
  echo "{\"jsonpath\":\"\$.agents.defaults.model.primary\",\"value\":\"vorqa/model-$i\"}"; done |
  timed_posts /api/manual-json-operation/set)

# Fifty writers at once, each its own change: the store takes them one after another.
concurrent=$(python3 - "$port" <<'PY'
import http.client, json, sys, threading, time
port = int(sys.argv[1])
failures = []
def write(i):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    body = json.dumps({"jsonpath": "$.agents.defaults.model.fallbacks", "value": [f"vorqa/model-{i}"]})
    c.request("POST", "/api/manual-json-operation/set", body, {"Content-Type": "application/json"})
    if c.getresponse().status != 200: failures.append(i)
threads = [threading.Thread(target=write, args=(i,)) for i in range(50)]
start = time.monotonic()
for t in threads: t.start()
for t in threads: t.join()
print(time.monotonic() - start if not failures else f"failed:{len(failures)}")
PY
)
kill -TERM "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""

# Start-up to the first answered /health, on the same files and history (best of five).
startup=$(python3 - "$bin" "$work" <<'PY'
import os, socket, subprocess, sys, time
binary, work = sys.argv[1:]
def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
best = None
for _ in range(5):
    port = free_port()
    env = dict(os.environ, HOME=f"{work}/home", APP_PORT=str(port), TC_LOG_LEVEL="warning", no_proxy="*",
               TARNWICK_CONF_BACKUP_DIR=f"{work}/backup")
    start = time.monotonic()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    answered = None
    while answered is None and time.monotonic() - start < 10:
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=1)
            c.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            if c.recv(12).startswith(b"HTTP/1.1 200"): answered = time.monotonic() - start
            c.close()
        except OSError:
            time.sleep(0.001)
    proc.terminate(); proc.wait()
    if answered is not None and (best is None or answered < best): best = answered
print(best if best is not None else "nan")
PY
)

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
floor=$(for i in $(seq "$writes"); do
  start=$(now)
  sync_once  # pre-update: nothing to commit
  sed -i "s/\"primary\": \"[^\"]*\"/\"primary\": \"vorqa\/floor-$i\"/" "$floor_repo/tarnwick.json"
  sync_once  # post-write: one commit
  python3 -c "print($(now) - $start)"
done | python3 -c 'import sys, statistics; print(statistics.median(float(l) for l in sys.stdin))')

# The flush floor: the file operations one durable write needs, with nothing else (no HTTP, no
# JSON, no hashing): the gateway file replaced atomically (file and directory flushed), the
# commit's three objects and their directories flushed, the branch and its two logs, the
# settings file replaced atomically. No write that keeps those guarantees is faster on this disk.
flushes=$(python3 - "$work/flush" "$work/home/.tarnwick/tarnwick.json" "$writes" <<'PY'
import os, statistics, sys, time
root, source, writes = sys.argv[1], sys.argv[2], int(sys.argv[3])
text = open(source, "rb").read()
os.makedirs(f"{root}/objects", exist_ok=True)
def replace(path, data):
    tmp = f"{path}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, data); os.fsync(fd); os.close(fd)
    os.rename(tmp, path)
    d = os.open(os.path.dirname(path), os.O_RDONLY); os.fsync(d); os.close(d)
def append(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644); os.write(fd, data); os.close(fd)
times = []
for i in range(writes):
    start = time.monotonic()
    replace(f"{root}/tarnwick.json", text)
    for n, size in enumerate((6000, 60, 200)):
        d = f"{root}/objects/{(i * 3 + n) % 256:02x}"
        os.makedirs(d, exist_ok=True)
        fd = os.open(f"{d}/{i}-{n}", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
        os.write(fd, os.urandom(size)); os.fsync(fd); os.close(fd)
        dfd = os.open(d, os.O_RDONLY); os.fsync(dfd); os.close(dfd)
    fd = os.open(f"{root}/ref.lock", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    os.write(fd, b"0" * 41); os.close(fd); os.rename(f"{root}/ref.lock", f"{root}/ref")
    append(f"{root}/log-branch", b"x" * 200); append(f"{root}/log-head", b"x" * 200)
    replace(f"{root}/server-config.json", b"{}" * 100)
    times.append(time.monotonic() - start)
print(statistics.median(times))
PY
)

python3 - "$channel" "$jsonpath" "$floor" "$concurrent" "$startup" "$flushes" <<'PY'
import sys
channel, jsonpath, floor = map(float, sys.argv[1:4])
concurrent, startup, flushes = sys.argv[4], sys.argv[5], float(sys.argv[6])
print(f"git floor per write:   {floor * 1000:8.1f} ms (median)")
print(f"flush floor per write: {flushes * 1000:8.1f} ms (median; the file operations alone)")
print(f"channel write:         {channel * 1000:8.1f} ms median  ratio {channel / floor:.3f} (goal <= 0.1, <= 10 ms)")
print(f"JSONPath set:          {jsonpath * 1000:8.1f} ms median  ratio {jsonpath / floor:.3f} (goal <= 0.1, <= 10 ms)")
print(f"above the flush floor: channel write {(channel - flushes) * 1000:.1f} ms, JSONPath set {(jsonpath - flushes) * 1000:.1f} ms")
writers = concurrent if concurrent.startswith("failed") else f"{float(concurrent) * 1000:8.1f} ms in total"
print(f"50 writers at once:    {writers} (goal <= 1000 ms)")
print(f"start-up to /health:   {float(startup) * 1000:8.1f} ms, best of 5 (goal <= 60 ms on a quiet machine)")
PY
