#!/usr/bin/env bash
# HTTPS benchmark: the server's TLS listener against nginx (one worker, the same ECDSA P-256
# certificate, TLS 1.2/1.3 defaults) in the same run, read as ratios: /health over kept-alive
# TLS connections, new TLS connections per second (a handshake and one request each), a
# large download over TLS (the test server's download route; nginx's static file), and the
# server's resident memory with 1,000 idle TLS connections above its idle size.
#
# Usage: bench/http/tls.sh     (binaries in build/; TC_BUILD_LOCK=/path builds under flock)
#        BENCH_DURATION=10s BENCH_THREADS=2 BENCH_CONNECTIONS=32 BENCH_FILE_MB=1024 BENCH_ROUNDS=3
#        BENCH_IDLE=1000
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"
build_dir=$repo/build
bin=${TARNWICK_CONSOLE_BIN:-$build_dir/tarnwick-console}
duration=${BENCH_DURATION:-10s}
threads=${BENCH_THREADS:-2}
connections=${BENCH_CONNECTIONS:-32}
file_mb=${BENCH_FILE_MB:-1024}
rounds=${BENCH_ROUNDS:-3}
idle_count=${BENCH_IDLE:-1000}

nginx_bin=$(command -v nginx || true)
[ -z "$nginx_bin" ] && [ -x /usr/sbin/nginx ] && nginx_bin=/usr/sbin/nginx
missing=()
[ -z "$nginx_bin" ] && missing+=(nginx-light)
for tool in wrk curl openssl python3; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Missing: ${missing[*]}. Install them with: scripts/install-deps.sh --bench" >&2
  exit 1
fi
[ -x "$bin" ] || build tarnwick-console
build tc-test-server
test_server_bin=$build_dir/tests/tc-test-server

work=$(mktemp -d "${TMPDIR:-/tmp}/tc-bench-tls.XXXXXX")
server_pid=""
nginx_pid=""
test_pid=""
cleanup() {
  stop_pid "$server_pid"
  stop_pid "$nginx_pid"
  stop_pid "$test_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

rss_of() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
requests_per_second() { awk '/^Requests\/sec:/ {print $2}'; }

# Polls an https URL until it answers (10 s at most).
wait_https() {  # url
  for _ in $(seq 200); do
    curl -sk -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "No answer from $1" >&2
  return 1
}

# --- one certificate for both --------------------------------------------------------------
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
chmod 600 "$work/key.pem"
mkdir -p "$work/files" "$work/home"
head -c $((file_mb * 1024 * 1024)) /dev/urandom >"$work/files/big.bin"

# --- nginx ---------------------------------------------------------------------------------
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/temp"
nginx_user=""
[ "$(id -u)" = 0 ] && nginx_user="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
$nginx_user
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location /files/ { alias $work/files/; }
    location / {
      default_type application/json;
      return 200 '{"status":"healthy"}';
    }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" \
  >"$work/nginx/logs/stdout.log" 2>&1 &
nginx_pid=$!
wait_https "https://127.0.0.1:$nginx_port/health"

# --- the server and the test server ---------------------------------------------------------
server_port=$(free_port)
HOME=$work/home APP_PORT=$server_port TC_LOG_LEVEL=warning TC_ACCESS_LOG=0 \
  TARNWICK_CONF_BACKUP_DIR=$work/home/backup \
  TARNWICK_CONSOLE_TLS_CERT=$work/cert.pem TARNWICK_CONSOLE_TLS_KEY=$work/key.pem \
  "$bin" >"$work/server.log" 2>&1 &
server_pid=$!
wait_https "https://127.0.0.1:$server_port/health"
test_port=$(free_port)
HOME=$work/home APP_PORT=$test_port TEST_SERVER_DIR=$work/files TC_LOG_LEVEL=warning TC_ACCESS_LOG=0 \
  TEST_SERVER_TLS_CERT=$work/cert.pem TEST_SERVER_TLS_KEY=$work/key.pem \
  "$test_server_bin" >"$work/test-server.log" 2>&1 &
test_pid=$!
wait_https "https://127.0.0.1:$test_port/health"

# --- /health, kept alive and on new connections ---------------------------------------------
wrk_rate() {  # url [header]
  local extra=()
  [ -n "${2:-}" ] && extra=(-H "$2")
  wrk -t"$threads" -c"$connections" -d"$duration" "${extra[@]}" "$1" | requests_per_second
}
keep_server=$(wrk_rate "https://127.0.0.1:$server_port/health")
keep_nginx=$(wrk_rate "https://127.0.0.1:$nginx_port/health")
new_server=$(wrk_rate "https://127.0.0.1:$server_port/health" "Connection: close")
new_nginx=$(wrk_rate "https://127.0.0.1:$nginx_port/health" "Connection: close")

# --- a large download, fastest of the rounds ------------------------------------------------
fastest_download() {  # url -> seconds
  local best="" t
  for _ in $(seq "$rounds"); do
    t=$(curl -sk -o /dev/null -w '%{time_total}' "$1")
    best=$(awk -v a="$t" -v b="$best" 'BEGIN { if (b == "" || a < b) print a; else print b }')
  done
  echo "$best"
}
down_server=$(fastest_download "https://127.0.0.1:$test_port/download/big.bin")
down_nginx=$(fastest_download "https://127.0.0.1:$nginx_port/files/big.bin")

# --- resident memory with idle TLS connections ----------------------------------------------
idle_before=$(rss_of "$server_pid")
python3 - "$server_port" "$idle_count" "$server_pid" >"$work/idle.txt" <<'PY'
import socket, ssl, sys, time
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
held = []
for _ in range(count):
    raw = socket.create_connection(("127.0.0.1", port))
    tls = context.wrap_socket(raw, server_hostname="localhost")
    tls.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    answer = b""
    while b"healthy" not in answer:
        answer += tls.recv(4096)
    held.append(tls)
time.sleep(1)
with open(f"/proc/{pid}/status") as status:
    print(next(line.split()[1] for line in status if line.startswith("VmRSS:")))
PY
idle_after=$(cat "$work/idle.txt")

echo "HTTPS against nginx (one worker, same certificate; ratios >= 0.80 wanted; a shared machine is noisy)"
printf '  /health kept alive   %10.0f req/s   nginx %10.0f req/s   ratio %s\n' "$keep_server" "$keep_nginx" \
  "$(ratio "$keep_server" "$keep_nginx")"
printf '  new TLS connections  %10.0f conn/s  nginx %10.0f conn/s  ratio %s\n' "$new_server" "$new_nginx" \
  "$(ratio "$new_server" "$new_nginx")"
awk -v s="$down_server" -v n="$down_nginx" -v mb="$file_mb" 'BEGIN {
  printf "  %d MiB download       %8.0f MB/s    nginx %8.0f MB/s    ratio %.2f\n", mb, mb / s, mb / n, n / s }'
awk -v a="$idle_after" -v b="$idle_before" -v c="$idle_count" 'BEGIN {
  printf "  %d idle TLS connections: RSS %.1f MB above idle (%.1f kB each; target <= 64 MB)\n", c, (a - b) / 1024,
         (a - b) / c }'
