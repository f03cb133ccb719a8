#!/usr/bin/env bash
# HTTP benchmark: the server and a minimal nginx, loaded by wrk in the same run, so the
# figures are read as ratios against nginx on the same (possibly busy) machine; the access
# log's cost (the same load with TC_ACCESS_LOG=0). Also the server's idle memory and its
# start-up time to the first answered /health; the memory of idle keep-alive connections
# and open WebSockets; /health latency during floods; and, through the test server, a large
# multipart upload to disk and a large download, each against `cp` of the same file, against
# nginx (download of the same file; PUT of it as a raw body), and against the floors of a
# bare receiver without HTTP.
#
# Usage: bench/http/run.sh            (binaries: build/, built when missing)
#        TARNWICK_CONSOLE_BIN=path bench/http/run.sh
#        BENCH_DURATION=10s BENCH_THREADS=2 BENCH_CONNECTIONS=32 BENCH_STARTS=5 BENCH_FILE_MB=1024
#        BENCH_ROUNDS=5 (defaults; each transfer is timed once per round, the fastest counts)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"
bin=${TARNWICK_CONSOLE_BIN:-$repo/build/tarnwick-console}
duration=${BENCH_DURATION:-10s}
threads=${BENCH_THREADS:-2}
connections=${BENCH_CONNECTIONS:-32}
starts=${BENCH_STARTS:-5}
file_mb=${BENCH_FILE_MB:-1024}
rounds=${BENCH_ROUNDS:-5}
transfer_incomplete=""
build_dir=$repo/build
post_body='{"api_key":"x"}'
lua_script="$repo/bench/http/wrk_request.lua"

# --- what is needed ----------------------------------------------------------------------
nginx_bin=$(command -v nginx || true)
[ -z "$nginx_bin" ] && [ -x /usr/sbin/nginx ] && nginx_bin=/usr/sbin/nginx
missing=()
[ -z "$nginx_bin" ] && missing+=(nginx-light)
command -v wrk >/dev/null 2>&1 || missing+=(wrk)
command -v curl >/dev/null 2>&1 || missing+=(curl)
command -v git >/dev/null 2>&1 || missing+=(git)
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Missing: ${missing[*]}. Install them with: scripts/install-deps.sh --bench" >&2
  exit 1
fi

if [ ! -x "$bin" ]; then
  if [ -n "${TARNWICK_CONSOLE_BIN:-}" ]; then
    echo "No executable at TARNWICK_CONSOLE_BIN=$bin" >&2
    exit 1
  fi
  if [ ! -f "$repo/build/build.ninja" ] && [ ! -f "$repo/build/Makefile" ]; then
    echo "build/tarnwick-console is missing and build/ is not configured; run:" >&2
    echo "  cmake -S $repo -B $repo/build -G Ninja -DCMAKE_BUILD_TYPE=Release" >&2
    exit 1
  fi
  cmake --build "$repo/build" --target tarnwick-console
fi
if [ ! -f "$build_dir/build.ninja" ] && [ ! -f "$build_dir/Makefile" ]; then
  echo "build/ is not configured; run: cmake -S $repo -B $build_dir -G Ninja -DCMAKE_BUILD_TYPE=Release" >&2
  exit 1
fi
cmake --build "$build_dir" --target tc-test-server bench_http_clients bench_transfer_client >/dev/null
test_server_bin=$build_dir/tests/tc-test-server
clients_bin=$build_dir/bench/bench_http_clients

# --- scratch space and clean-up ----------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/tc-bench-http.XXXXXX")
server_pid=""
nginx_pid=""
extra_pid=""

cleanup() {
  stop_pid "$server_pid"
  stop_pid "$nginx_pid"
  stop_pid "$extra_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- nginx, the reference ----------------------------------------------------------------
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/temp" "$work/nginx/put"
# Workers started by root would drop to nobody and could not read the scratch files.
nginx_user=""
[ "$(id -u)" = 0 ] && nginx_user="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
$nginx_user
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    sendfile on;
    # The same large file served to the same client: the download's reference beside cp.
    location /files/ {
      alias $work/files/;
    }
    # A raw request body written to a file (nginx reads it into memory and writes it to a
    # temporary file, renamed into place): the upload's reference among servers.
    location /put/ {
      alias $work/nginx/put/;
      dav_methods PUT;
      client_max_body_size 0;
      client_body_buffer_size 1m;
    }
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
for _ in $(seq 100); do
  health_answered "$nginx_port" && break
  sleep 0.05
done
if ! health_answered "$nginx_port"; then
  echo "nginx did not start:" >&2
  cat "$work/nginx/logs/error.log" "$work/nginx/logs/stdout.log" >&2 || true
  exit 1
fi

# --- the server --------------------------------------------------------------------------
server_port=$(free_port)
server_home="$work/home"
mkdir -p "$server_home/.tarnwick"
printf '{\n  "models": {\n    "providers": {\n      "vorqa": {\n        "apiKey": "bench-key",\n        "models": []\n      }\n    }\n  }\n}' \
  >"$server_home/.tarnwick/tarnwick.json"

start_server() {  # [TC_ACCESS_LOG value]
  HOME="$server_home" TARNWICK_CONF_BACKUP_DIR="$work/backup" TC_LOG_LEVEL=warning \
    APP_HOST=127.0.0.1 APP_PORT="$server_port" TC_ACCESS_LOG="${1:-1}" \
    env -u TARNWICK_CONSOLE_API_TOKEN -u IP_WHITELIST -u TARNWICK_CONFIG_PATH -u VORQA_CODE_BASE_URL \
    "$bin" >>"$work/server.log" 2>&1 &
  server_pid=$!
}

# Start-up time: from launching the binary to the first answered /health. The first start
# also creates the backup repository; later ones find it.
wait_until_healthy() {
  for _ in $(seq 100000); do
    health_answered "$server_port" && return 0
    kill -0 "$server_pid" 2>/dev/null || return 1
  done
  return 1
}
startup_ms=()
for i in $(seq "$starts"); do
  t0=$(date +%s%N)
  start_server
  if ! wait_until_healthy; then
    echo "The server did not answer /health:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  t1=$(date +%s%N)
  startup_ms+=("$(( (t1 - t0) / 1000 ))")  # microseconds
  if [ "$i" -lt "$starts" ]; then
    stop_pid "$server_pid"
    server_pid=""
  fi
done
# The last start keeps running for the load; let it settle before reading its memory.
sleep 0.5
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status")

# --- load --------------------------------------------------------------------------------
run_wrk() {  # url [post body] -> "rps p99_ms non2xx errors requests"
  local out
  out=$(BENCH_POST_BODY="${2:-}" wrk -t"$threads" -c"$connections" -d"$duration" -s "$lua_script" "$1")
  grep '^BENCH_RESULT ' <<<"$out" | cut -d' ' -f2-
}

# A server that died under load is reported, not hidden behind socket errors.
server_died=""
check_server() {
  if [ -z "$server_died" ] && ! kill -0 "$server_pid" 2>/dev/null; then
    server_died=$1
    wait "$server_pid" 2>/dev/null && status=0 || status=$?
    echo "The server DIED during $1 (exit status $status); its last log lines:" >&2
    tail -n 5 "$work/server.log" >&2
    server_pid=""
  fi
}

echo "Loading (wrk -t$threads -c$connections -d$duration) ..." >&2
nginx_get=$(run_wrk "http://127.0.0.1:$nginx_port/health")
server_get=$(run_wrk "http://127.0.0.1:$server_port/health")
check_server "GET /health"
nginx_post=$(run_wrk "http://127.0.0.1:$nginx_port/api/auth" "$post_body")
if [ -z "$server_died" ]; then
  server_post=$(run_wrk "http://127.0.0.1:$server_port/api/auth" "$post_body")
  check_server "POST /api/auth"
else
  server_post="0 0 0 0 0"
fi

# --- the access log's cost: the same load with the log off --------------------------------
if [ -z "$server_died" ]; then
  stop_pid "$server_pid"
  start_server 0
  wait_until_healthy || { echo "The server did not restart" >&2; exit 1; }
  quiet_get=$(run_wrk "http://127.0.0.1:$server_port/health")
  quiet_post=$(run_wrk "http://127.0.0.1:$server_port/api/auth" "$post_body")
  check_server "the load without access log"
  stop_pid "$server_pid"
  start_server 1
  wait_until_healthy || { echo "The server did not restart" >&2; exit 1; }
fi

# --- connections and floods --------------------------------------------------------------
clients() {  # port pid scenario count -> "growth_kb max_ms p99_ms after_kb"
  "$clients_bin" "$@" | awk '/^BENCH / {print $4, $6, $8, $10}'
}
log_bytes() { stat -c %s "$1" 2>/dev/null || echo 0; }
echo "Connections and floods ..." >&2
idle_fig=$(clients "$server_port" "$server_pid" idle 1000)
bodies_fig=$(clients "$server_port" "$server_pid" bodies 2000)
log_before=$(log_bytes "$work/server.log")
hosts_fig=$(clients "$server_port" "$server_pid" hosts 8)
hosts_log=$(( $(log_bytes "$work/server.log") - log_before ))
framing_fig=$(clients "$server_port" "$server_pid" framing 8)
check_server "the floods"

# Descriptors: a server at an open-file limit of 1024, and 1,100 connections.
limited_port=$(free_port)
HOME="$server_home" TARNWICK_CONF_BACKUP_DIR="$work/backup" TC_LOG_LEVEL=warning TC_ACCESS_LOG=0 \
  APP_HOST=127.0.0.1 APP_PORT="$limited_port" prlimit --nofile=1024:1024 -- "$bin" >>"$work/limited.log" 2>&1 &
extra_pid=$!
for _ in $(seq 200); do health_answered "$limited_port" && break; sleep 0.05; done
if ! health_answered "$limited_port"; then
  echo "The server at 1024 open files did not start:" >&2
  cat "$work/limited.log" >&2
  exit 1
fi
descriptors_fig=$(clients "$limited_port" "$extra_pid" connect 1100)
accept_failures=$(grep -c "Accept failed" "$work/limited.log" || true)
stop_pid "$extra_pid"
extra_pid=""

# --- the test server: WebSockets, a large upload and download ------------------------------
files="$work/files"
mkdir -p "$files"
test_port=$(free_port)
HOME="$work/home" TEST_SERVER_DIR="$files" APP_PORT="$test_port" TC_ACCESS_LOG=0 TC_LOG_LEVEL=warning \
  "$test_server_bin" >>"$work/test-server.log" 2>&1 &
extra_pid=$!
for _ in $(seq 200); do health_answered "$test_port" && break; sleep 0.05; done
if ! health_answered "$test_port"; then
  echo "The test server did not start:" >&2
  cat "$work/test-server.log" >&2
  exit 1
fi
sockets_fig=$(clients "$test_port" "$extra_pid" websockets 100)

# Runs a command and reads a process's peak memory over it: "<seconds> <peak kB above
# before>". The kernel keeps the peak (VmHWM, reset through clear_refs), so nothing samples
# beside the transfer and takes CPU from it.
timed_with_peak() {  # pid command...
  local pid=$1 before peak t0 t1
  shift
  before=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  echo 5 >"/proc/$pid/clear_refs"
  t0=$(date +%s%N)
  "$@"
  t1=$(date +%s%N)
  peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
  awk -v ns=$((t1 - t0)) -v kb=$((peak - before)) 'BEGIN { printf "%.3f %d", ns / 1e9, kb }'
}
echo "Transfers of $file_mb MiB ($rounds rounds) ..." >&2
head -c "$((file_mb * 1024 * 1024))" /dev/zero >"$files/big.bin"
sync
# The client copies inside the kernel, as cp does (splice into the file, sendfile from it),
# so the figures measure the servers rather than the client.
transfer_client=$build_dir/bench/bench_transfer_client
outputs=("$files/big.copy" "$work/downloaded.bin" "$files/upload-0" "$work/nginx/put/big.bin" "$work/received.bin")
copy() { cp "$files/big.bin" "$files/big.copy"; }
download() { "$transfer_client" download "$test_port" /download/big.bin "$work/downloaded.bin"; }
nginx_download() { "$transfer_client" download "$nginx_port" /files/big.bin "$work/downloaded.bin"; }
upload() { "$transfer_client" upload "$test_port" "/upload/multipart${1:-}" "$files/big.bin"; }
nginx_put() { "$transfer_client" put "$nginx_port" /put/big.bin "$files/big.bin"; }
# The floors of a receiver without HTTP: "read" (into memory in 1 MiB pieces, written out)
# is the least that any receiver that looks at the bytes does; "splice" never sees them.
receive_floor() {  # read|splice
  local port ready=$work/receiver.ready
  port=$(free_port)
  rm -f "$ready"
  "$transfer_client" receive "$port" "$work/received.bin" "$ready" "$1" &
  local receiver=$!
  for _ in $(seq 200); do [ -e "$ready" ] && break; sleep 0.01; done
  "$transfer_client" upload "$port" /floor "$files/big.bin"
  wait "$receiver"
}
# Every timed transfer starts from the same state: the earlier outputs deleted and the
# source read again. On a virtual machine that pages out cold page cache and hands freed
# memory back to its host, a copy timed after a pause or without a deletion before it
# pays for faults the others do not.
settle() {
  rm -f "${outputs[@]}"
  cat "$files/big.bin" >/dev/null
}
declare -A best_s peak_kb
transfer_names=(cp download nginx_download upload inline_upload nginx_put floor_read floor_splice)
for round in $(seq "$rounds"); do
  for name in "${transfer_names[@]}"; do
    case $name in
      cp) command=(copy) ;;
      download) command=(download) ;;
      nginx_download) command=(nginx_download) ;;
      upload) command=(upload) ;;
      inline_upload) command=(upload "?inline=1") ;;
      nginx_put) command=(nginx_put) ;;
      floor_read) command=(receive_floor read) ;;
      floor_splice) command=(receive_floor splice) ;;
    esac
    settle
    read -r seconds kb <<<"$(timed_with_peak "$extra_pid" "${command[@]}")"
    printf '  %s %.2f' "$name" "$seconds" >&2
    case $name in
      download) [ "$(stat -c %s "$work/downloaded.bin")" = "$((file_mb * 1024 * 1024))" ] || transfer_incomplete+=" download" ;;
      upload | inline_upload) [ "$(stat -c %s "$files/upload-0")" = "$((file_mb * 1024 * 1024))" ] || transfer_incomplete+=" $name" ;;
      nginx_put) [ "$(stat -c %s "$work/nginx/put/big.bin")" = "$((file_mb * 1024 * 1024))" ] || transfer_incomplete+=" $name" ;;
    esac
    if [ -z "${best_s[$name]:-}" ] || awk -v a="$seconds" -v b="${best_s[$name]}" 'BEGIN { exit !(a < b) }'; then
      best_s[$name]=$seconds
    fi
    peak_kb[$name]=$(( kb > ${peak_kb[$name]:-0} ? kb : ${peak_kb[$name]:-0} ))
  done
  echo >&2
done
rm -f "${outputs[@]}"
stop_pid "$extra_pid"
extra_pid=""

# --- report ------------------------------------------------------------------------------
median_us=$(printf '%s\n' "${startup_ms[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
all_ms=$(printf '%s\n' "${startup_ms[@]}" | awk '{printf "%s%.1f", (NR>1?" ":""), $1/1000}')

print_row() {  # label figures
  read -r rps p99 non2xx errors total <<<"$2"
  printf '  %-28s %10.0f req/s   p99 %8.2f ms   non-2xx %d   socket errors %d\n' "$1" "$rps" "$p99" "$non2xx" "$errors"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo
echo "HTTP benchmark ($(nproc) cores; wrk -t$threads -c$connections -d$duration; loopback)"
print_row "nginx    GET  /health" "$nginx_get"
print_row "server   GET  /health" "$server_get"
print_row "nginx    POST /api/auth" "$nginx_post"
print_row "server   POST /api/auth" "$server_post"
echo
print_row "server   GET  /health (no access log)" "$quiet_get"
print_row "server   POST /api/auth (no access log)" "$quiet_post"
echo
echo "  GET  /health    server/nginx = $(ratio "${server_get%% *}" "${nginx_get%% *}")   (target >= 0.80)"
echo "  POST /api/auth  server/nginx = $(ratio "${server_post%% *}" "${nginx_post%% *}")   (target >= 0.60)"
echo "  access log      with/without = GET $(ratio "${server_get%% *}" "${quiet_get%% *}"), POST $(ratio "${server_post%% *}" "${quiet_post%% *}")"
awk -v kb="$rss_kb" 'BEGIN { printf "  idle RSS        %.1f MB (%d kB)   (target <= 12 MB)\n", kb / 1024, kb }'
awk -v us="$median_us" -v all="$all_ms" -v n="$starts" \
  'BEGIN { printf "  start-up        median %.1f ms of %d starts [%s ms; the first creates the backup repository]   (target <= 150 ms)\n", us / 1000, n, all }'
flood_row() {  # label figures [note]
  read -r growth max p99 after <<<"$2"
  awk -v l="$1" -v g="$growth" -v m="$max" -v p="$p99" -v a="$after" -v n="${3:-}" \
    'BEGIN { printf "  %-34s RSS +%.1f MB, after +%.1f MB; /health max %.1f ms, p99 %.1f ms %s\n", l, g / 1024, a / 1024, m, p, n }'
}
echo
echo "Connections and floods (targets: idle connections and WebSockets <= +32 MB; /health <= 100 ms in each flood; RSS back within 16 MB)"
flood_row "1000 idle keep-alive connections" "$idle_fig"
flood_row "100 open WebSockets (test server)" "$sockets_fig"
flood_row "2000 stalled 1 MiB bodies" "$bodies_fig"
flood_row "8 KB Host refusals, 8 senders, 3 s" "$hosts_fig" "(log grew $((hosts_log / 1024)) kB)"
flood_row "bad Transfer-Encoding, 8 senders" "$framing_fig"
flood_row "1100 connections at 1024 files" "$descriptors_fig" "(accept failures logged: $accept_failures)"
echo
echo "Transfers of $file_mb MiB through the test server, fastest of $rounds rounds (targets: >= 0.80 of cp; RSS growth <= 16 MB)"
transfer_row() {  # name label reference_name note
  awk -v s="${best_s[$1]}" -v r="${best_s[$3]}" -v c="${best_s[cp]}" -v kb="${peak_kb[$1]}" -v l="$2" -v rn="$3" -v n="$4" 'BEGIN {
    printf "  %-26s %5.2f s   cp/this = %.2f", l, s, c / s
    if (rn != "cp") printf "   %s/this = %.2f", rn, r / s
    if (l ~ /^(download|multipart)/) printf "   RSS +%.1f MB", kb / 1024
    printf "   %s\n", n
  }'
}
awk -v c="${best_s[cp]}" 'BEGIN { printf "  cp                         %5.2f s\n", c }'
transfer_row download "download" nginx_download ""
transfer_row nginx_download "nginx download" cp "(the same file to the same client)"
transfer_row floor_splice "receiver floor, splice" cp "(no HTTP; the bytes never leave the kernel)"
transfer_row floor_read "receiver floor, read" cp "(no HTTP; read into memory and written out)"
transfer_row nginx_put "nginx PUT" floor_read "(raw body to a file)"
transfer_row upload "multipart upload" floor_read "(sink writing on the pool)"
transfer_row inline_upload "multipart upload, inline" floor_read "(sink writing on the loop thread)"
[ -n "$transfer_incomplete" ] && echo "  FAILED: incomplete files after:$transfer_incomplete"
if [ -n "$server_died" ]; then
  echo "  FAILED: the server died during $server_died; figures from that run and later ones are not valid"
  exit 1
fi
