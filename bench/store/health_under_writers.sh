#!/usr/bin/env bash
# /health latency while 50 clients write the configuration at once (channels, model choices
# and JSONPath values, each write its own commit) with the periodic backup check running every
# second, against /health on the same server idle, measured in the same run. The goal: every
# /health answer within 100 ms under the writers.
#
# Usage: bench/store/health_under_writers.sh      (binary: build/tarnwick-console)
#        TARNWICK_CONSOLE_BIN=path BENCH_SECONDS=20 BENCH_WRITERS=50 bench/store/health_under_writers.sh
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$repo/bench/common.sh"
bin=${TARNWICK_CONSOLE_BIN:-$repo/build/tarnwick-console}
seconds=${BENCH_SECONDS:-20}
writers=${BENCH_WRITERS:-50}
for tool in git python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "Missing: $tool" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "No server binary at $bin; build the tarnwick-console target first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tc-bench-health.XXXXXX")
server_pid=""
cleanup() {
  stop_pid "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home/.tarnwick"
echo '{"gateway": {"port": 18789}, "agents": {"defaults": {"model": {"primary": "vorqa/m-0"}}}}' \
  >"$work/home/.tarnwick/tarnwick.json"
port=$(free_port)
HOME="$work/home" APP_PORT=$port TC_LOG_LEVEL=warning no_proxy='*' BACKUP_CHECK_INTERVAL_SECONDS=1 \
  TARNWICK_CONF_BACKUP_DIR="$work/backup" "$bin" >"$work/server.log" 2>&1 &
server_pid=$!
wait_healthy "$port" "$server_pid" || { cat "$work/server.log" >&2; exit 1; }

# The prober runs in a process of its own, so the writers' threads never delay its clock.
cat >"$work/probe.py" <<'PY'
import json, socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
request = f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
times = []
end = time.monotonic() + seconds
while time.monotonic() < end:
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(request)
        data = b""
        while chunk := s.recv(4096):
            data += chunk
    if not data.startswith(b"HTTP/1.1 200"):
        sys.exit("bad /health answer: %r" % data[:80])
    times.append((time.monotonic() - start) * 1000)
    time.sleep(0.01)
print(json.dumps(times))
PY

cat >"$work/writers.py" <<'PY'
import http.client, json, sys, threading, time
port, seconds, writers = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
counts = {"ok": 0, "failed": 0, "lock": 0}
lock = threading.Lock()
def writer(c):
    end = time.monotonic() + seconds
    r = 0
    while time.monotonic() < end:
        r += 1
        kind = (c + r) % 3
        ident = f"c{c}r{r}"
        if kind == 0:
            path, body = "/api/channel/set", {"platform": "telegram", "config": {"botToken": ident + ":tok"}}
        elif kind == 1:
            path, body = "/api/manual-json-operation/set", {"jsonpath": f"$.load.k{c % 5}", "value": ident}
        else:
            path, body = "/api/model_provider/default-model", {"model_name": "m-" + ident}
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
        answer = conn.getresponse()
        text = answer.read()
        conn.close()
        with lock:
            counts["ok" if answer.status == 200 else "failed"] += 1
            if b"lock" in text.lower():
                counts["lock"] += 1
threads = [threading.Thread(target=writer, args=(c,)) for c in range(writers)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps(counts))
PY

echo "Idle: /health for 5 s"
idle=$(python3 "$work/probe.py" "$port" 5)
echo "Under $writers writers: /health for $seconds s"
python3 "$work/writers.py" "$port" "$seconds" "$writers" >"$work/writes.json" &
writers_pid=$!
busy=$(python3 "$work/probe.py" "$port" "$seconds")
wait "$writers_pid"
commits=$(git -C "$work/backup" rev-list --count HEAD)

python3 - "$idle" "$busy" "$(cat "$work/writes.json")" "$commits" "$seconds" <<'PY'
import json, sys
idle, busy, writes = json.loads(sys.argv[1]), json.loads(sys.argv[2]), json.loads(sys.argv[3])
commits, seconds = int(sys.argv[4]), float(sys.argv[5])
def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))]
for name, values in (("idle", idle), ("writers", busy)):
    print(f"/health {name:8s} n={len(values):5d} p50={pct(values, 50):7.2f} ms p99={pct(values, 99):7.2f} ms max={max(values):7.2f} ms")
print(f"ratio writers/idle: p50 {pct(busy, 50) / pct(idle, 50):.2f}, p99 {pct(busy, 99) / pct(idle, 99):.2f}")
print(f"writes: {writes['ok']} answered 200 ({writes['ok'] / seconds:.1f}/s), {writes['failed']} failed, "
      f"{writes['lock']} mentioning a lock; commits in the backup: {commits}")
over = sum(1 for v in busy if v > 100)
print(f"/health answers over 100 ms under the writers: {over} of {len(busy)}"
      + (" (goal met)" if over == 0 else " (GOAL MISSED)"))
PY
