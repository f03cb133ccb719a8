#!/usr/bin/env bash
# File endpoint benchmark: the file manager's endpoints (/api/files/...) over files in the
# server's HOME, each figure a ratio against a reference measured in the same run:
#   upload    a 1 GiB multipart upload against nginx writing the same file from a raw PUT;
#   download  a 1 GiB file download against nginx serving the same file to the same client;
#   ZIP       a directory download (a ZIP archive) of a tree of small text files and large
#             compressible and incompressible files, against `zip -1 -r -q` of that tree;
#   listing   the first page (100 entries) of a directory of 100,000 files against `ls -la`;
#   memory    the server's peak RSS growth over each of the above;
#   /health   probe latency while a 4 GiB file downloads at full speed over loopback,
#             against the same probes with no download.
# Every timed operation runs once per round, from the same state (earlier outputs deleted,
# sources read again), and the fastest round counts, as in bench/http/run.sh. The server
# runs with a bearer token, so every request passes the token check.
#
# Usage: bench/files/run.sh           (binaries: build/, the client built when missing)
#        TARNWICK_CONSOLE_BIN=path bench/files/run.sh
#        BENCH_ROUNDS=5 BENCH_FILE_MB=1024 BENCH_PROBE_FILE_MB=4096 BENCH_LIST_FILES=100000
#        BENCH_PROBES=200 BENCH_PROBE_INTERVAL_MS=10 (defaults)
#        BENCH_TRANSFER_CLIENT=path   (a bench_transfer_client built elsewhere)
#        TC_BUILD_LOCK=file           (builds run under `flock file`, for a shared build tree)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"
build_dir=$repo/build
bin=${TARNWICK_CONSOLE_BIN:-$build_dir/tarnwick-console}
client=${BENCH_TRANSFER_CLIENT:-$build_dir/bench/bench_transfer_client}
rounds=${BENCH_ROUNDS:-5}
file_mb=${BENCH_FILE_MB:-1024}
probe_file_mb=${BENCH_PROBE_FILE_MB:-4096}
list_files=${BENCH_LIST_FILES:-100000}
probes=${BENCH_PROBES:-200}
probe_interval_ms=${BENCH_PROBE_INTERVAL_MS:-10}
zip_limit=52428800  # the largest directory the server sends as an archive (bytes)
token=bench-files-token

# --- what is needed ----------------------------------------------------------------------
nginx_bin=$(command -v nginx || true)
[ -z "$nginx_bin" ] && [ -x /usr/sbin/nginx ] && nginx_bin=/usr/sbin/nginx
missing=()
[ -z "$nginx_bin" ] && missing+=(nginx-light)
for tool in curl zip; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Missing: ${missing[*]}. Install them with: scripts/install-deps.sh --bench" >&2
  exit 1
fi

if [ ! -x "$bin" ]; then
  [ -n "${TARNWICK_CONSOLE_BIN:-}" ] && { echo "No executable at TARNWICK_CONSOLE_BIN=$bin" >&2; exit 1; }
  build tarnwick-console
fi
if [ -z "${BENCH_TRANSFER_CLIENT:-}" ]; then
  build bench_transfer_client
fi
[ -x "$client" ] || { echo "No transfer client at $client" >&2; exit 1; }

# --- scratch space and clean-up ----------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/tc-bench-files.XXXXXX")
home=$work/home            # the server's HOME: every file the endpoints touch lies in it
data=$home/bench           # the benchmark's files, "bench/..." in the endpoints' paths
server_pid=""
nginx_pid=""
loader_pid=""

cleanup() {
  [ -n "$loader_pid" ] && touch "$work/stop-loading" 2>/dev/null
  stop_pid "$loader_pid"
  stop_pid "$server_pid"
  stop_pid "$nginx_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the files ---------------------------------------------------------------------------
mkdir -p "$home/.tarnwick" "$data/uploads"
printf '{\n  "models": {\n    "providers": {\n      "vorqa": {\n        "apiKey": "bench-key",\n        "models": []\n      }\n    }\n  }\n}' \
  >"$home/.tarnwick/tarnwick.json"
echo "Preparing the files in $data ..." >&2
head -c "$((file_mb * 1024 * 1024))" /dev/zero >"$data/big.bin"
# The probes' download: sparse, so that it costs no disk; read once, it is served from the
# page cache like any other file.
truncate -s "$((probe_file_mb * 1024 * 1024))" "$data/huge.bin"

# The tree: four parts of the same make-up, about 200 MiB together. The server refuses to
# archive a directory above 50 MiB, so the whole tree only shows that refusal, and one part,
# just under the limit, is what both the endpoint and zip archive. Each part: 2,000 small
# text files (0.5 to 8 KiB) in 20 directories, two compressible logs and two files of
# random bytes.
make_part() {  # directory seed
  local dir=$1 seed=$2
  mkdir -p "$dir"
  awk -v dir="$dir" -v seed="$seed" 'BEGIN {
    srand(seed)
    split("the of file server request answer token path list page size tree archive entry " \
          "module handler stream buffer socket memory latency bytes config channel model " \
          "provider gateway backup restore commit status health worker thread queue", words, " ")
    nw = length(words)
    for (l = 0; l < 4000; l++) {  # a pool of lines the small files are made of
      line = ""
      n = 4 + int(rand() * 10)
      for (w = 0; w < n; w++) line = line words[1 + int(rand() * nw)] (w + 1 < n ? " " : "\n")
      pool[l] = line
    }
    for (d = 0; d < 20; d++) {
      sub_dir = sprintf("%s/docs/d%02d", dir, d)
      system("mkdir -p " sub_dir)
      for (f = 0; f < 100; f++) {
        i = d * 100 + f
        size = 512 + (i * 7919 + seed * 104729) % 7681
        text = ""
        while (length(text) < size) text = text pool[int(rand() * 4000)]
        name = sprintf("%s/note-%04d.txt", sub_dir, f)
        printf "%s", substr(text, 1, size) > name
        close(name)
      }
    }
    for (k = 1; k <= 2; k++) {  # compressible: log lines of 10.5 MiB
      name = sprintf("%s/logs/server-%d.log", dir, k)
      system("mkdir -p " dir "/logs")
      total = 0
      for (i = 0; total < 11010048; i++) {
        line = sprintf("2024-05-%02d %02d:%02d:%02d.%03d INFO worker-%d request %d GET /api/item/%d answered %d in %d ms\n",
                       1 + int(i / 86400) % 28, int(i / 3600) % 24, int(i / 60) % 60, i % 60, int(rand() * 1000),
                       int(rand() * 8), i, int(rand() * 100000), (rand() < 0.95 ? 200 : 404), int(rand() * 50))
        if (total + length(line) > 11010048) line = substr(line, 1, 11010048 - total)
        printf "%s", line > name
        total += length(line)
      }
      close(name)
    }
  }'
  mkdir -p "$dir/media"
  head -c $((10 * 1024 * 1024)) /dev/urandom >"$dir/media/photo-1.bin"
  head -c $((10 * 1024 * 1024)) /dev/urandom >"$dir/media/video-1.bin"
}
tree_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
for part in 1 2 3 4; do make_part "$data/tree/part$part" "$part"; done
zip_dir=$data/tree/part1
zip_bytes=$(tree_bytes "$zip_dir")
zip_files=$(find "$zip_dir" -type f | wc -l)
tree_total=$(tree_bytes "$data/tree")
if [ "$zip_bytes" -gt "$zip_limit" ]; then
  echo "The archived part has $zip_bytes bytes, above the server's limit of $zip_limit" >&2
  exit 1
fi

# The listing's directory: 100,000 empty files.
mkdir -p "$data/many"
(cd "$data/many" && seq -f 'entry-%06g.txt' 1 "$list_files" | xargs touch)
sync

# --- nginx, the reference for the transfers ----------------------------------------------
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/temp" "$work/nginx/put"
nginx_user=""
[ "$(id -u)" = 0 ] && nginx_user="user root;"  # workers started by root would drop to nobody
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
    # The same files the server sends: the download's reference.
    location /files/ {
      alias $data/;
    }
    # A raw request body written to a file: the upload's reference.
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
if ! wait_healthy "$nginx_port" "$nginx_pid"; then
  echo "nginx did not start:" >&2
  cat "$work/nginx/logs/error.log" "$work/nginx/logs/stdout.log" >&2 || true
  exit 1
fi

# --- the server --------------------------------------------------------------------------
server_port=$(free_port)
HOME="$home" TARNWICK_CONF_BACKUP_DIR="$work/backup" TC_LOG_LEVEL=warning \
  APP_HOST=127.0.0.1 APP_PORT="$server_port" TARNWICK_CONSOLE_API_TOKEN="$token" \
  env -u IP_WHITELIST -u TARNWICK_CONFIG_PATH -u VORQA_CODE_BASE_URL \
  "$bin" >>"$work/server.log" 2>&1 &
server_pid=$!
if ! wait_healthy "$server_port" "$server_pid"; then
  echo "The server did not answer /health:" >&2
  cat "$work/server.log" >&2
  exit 1
fi
export BENCH_HEADER="Authorization: Bearer $token"  # sent by every client request
api="http://127.0.0.1:$server_port/api/files"
list_status=$(curl -s -o /dev/null -w '%{http_code}' -H "$BENCH_HEADER" -H 'Content-Type: application/json' \
  -d '{"path": "~"}' "$api/list")
has_files=1
if [ "$list_status" = 404 ]; then
  has_files=""
  echo "The server has no file endpoints (POST /api/files/list answered 404): only the references are measured." >&2
elif [ "$list_status" != 200 ]; then
  echo "POST /api/files/list answered $list_status" >&2
  exit 1
fi
tree_status=""
[ -n "$has_files" ] && tree_status=$(curl -s -o /dev/null -w '%{http_code}' -H "$BENCH_HEADER" \
  "$api/download?path=bench/tree")

# --- timing ------------------------------------------------------------------------------
# Runs a command and reads the server's peak memory and CPU time over it: "<seconds> <peak
# kB above before> <server CPU seconds>". The kernel keeps the peak (VmHWM, reset through
# clear_refs), so nothing samples beside the command and takes CPU from it.
server_cpu_ticks() {  # user + system time of all the server's threads, in clock ticks
  sed 's/.*) //' "/proc/$server_pid/stat" | awk '{ print $12 + $13 }'
}
ticks_per_s=$(getconf CLK_TCK)
timed_with_peak() {  # command...
  local before peak t0 t1 cpu0 cpu1
  before=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status")
  echo 5 >"/proc/$server_pid/clear_refs"
  cpu0=$(server_cpu_ticks)
  t0=$(date +%s%N)
  "$@"
  t1=$(date +%s%N)
  cpu1=$(server_cpu_ticks)
  peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status")
  awk -v ns=$((t1 - t0)) -v kb=$((peak - before)) -v cpu=$((cpu1 - cpu0)) -v hz="$ticks_per_s" \
    'BEGIN { printf "%.4f %d %.2f", ns / 1e9, kb, cpu / hz }'
}

big_bytes=$((file_mb * 1024 * 1024))
list_body='{"path": "bench/many", "page": 1, "page_size": 100}'
outputs=("$data/uploads/big.bin" "$work/nginx/put/big.bin" "$work/downloaded.bin" "$work/endpoint.zip" "$work/zip-ref.zip")
upload() { "$client" upload "$server_port" "/api/files/upload?path=bench/uploads" "$data/big.bin"; }
nginx_put() { "$client" put "$nginx_port" /put/big.bin "$data/big.bin"; }
download() { "$client" download "$server_port" "/api/files/download?path=bench/big.bin" "$work/downloaded.bin"; }
nginx_download() { "$client" download "$nginx_port" /files/big.bin "$work/downloaded.bin"; }
zip_endpoint() { "$client" download "$server_port" "/api/files/download?path=bench/tree/part1" "$work/endpoint.zip"; }
zip_reference() { (cd "$zip_dir" && zip -1 -r -q "$work/zip-ref.zip" .); }
listing() { "$client" post "$server_port" /api/files/list "$list_body" "$work/listing.json"; }
ls_reference() { LC_ALL=C ls -la "$data/many" >/dev/null; }
# Every timed command starts from the same state: the earlier outputs deleted and its
# sources read again (a freshly deleted file's pages and a cold source would otherwise
# favour whichever runs later).
settle() {  # name
  rm -f "${outputs[@]}"
  case $1 in
    upload | nginx_put | download | nginx_download) cat "$data/big.bin" >/dev/null ;;
    zip_endpoint | zip_reference) tar -cf - -C "$zip_dir" . >/dev/null ;;
    listing | ls_reference) ls -f "$data/many" >/dev/null ;;
  esac
}
server_died=""
check_server() {
  if [ -z "$server_died" ] && ! kill -0 "$server_pid" 2>/dev/null; then
    server_died=$1
    echo "The server DIED during $1; its last log lines:" >&2
    tail -n 5 "$work/server.log" >&2
    exit 1
  fi
}

names=(nginx_put nginx_download zip_reference ls_reference)
[ -n "$has_files" ] && names+=(upload download zip_endpoint listing)
declare -A best_s peak_kb best_cpu
incomplete=""
echo "Timing $rounds rounds: ${names[*]}" >&2
for round in $(seq "$rounds"); do
  printf '  round %d:' "$round" >&2
  for name in "${names[@]}"; do
    settle "$name"
    read -r seconds kb cpu <<<"$(timed_with_peak "$name")"
    check_server "$name"
    printf ' %s %.3f' "$name" "$seconds" >&2
    case $name in
      upload) [ "$(stat -c %s "$data/uploads/big.bin")" = "$big_bytes" ] || incomplete+=" upload" ;;
      nginx_put) [ "$(stat -c %s "$work/nginx/put/big.bin")" = "$big_bytes" ] || incomplete+=" nginx_put" ;;
      download | nginx_download) [ "$(stat -c %s "$work/downloaded.bin")" = "$big_bytes" ] || incomplete+=" $name" ;;
      zip_endpoint)
        # Checked once: a complete archive holding every file of the part.
        if [ "$round" = 1 ] && command -v unzip >/dev/null 2>&1; then
          if ! unzip -tqq "$work/endpoint.zip" >/dev/null 2>&1 ||
            [ "$(unzip -Z1 "$work/endpoint.zip" | grep -vc '/$')" != "$zip_files" ]; then
            incomplete+=" zip_endpoint"
          fi
        fi
        endpoint_zip_bytes=$(stat -c %s "$work/endpoint.zip")
        ;;
      zip_reference) reference_zip_bytes=$(stat -c %s "$work/zip-ref.zip") ;;
      listing)
        grep -q "\"total\": *$list_files\b" "$work/listing.json" || incomplete+=" listing"
        ;;
    esac
    if [ -z "${best_s[$name]:-}" ] || awk -v a="$seconds" -v b="${best_s[$name]}" 'BEGIN { exit !(a < b) }'; then
      best_s[$name]=$seconds
      best_cpu[$name]=$cpu
    fi
    peak_kb[$name]=$((kb > ${peak_kb[$name]:-0} ? kb : ${peak_kb[$name]:-0}))
  done
  echo >&2
done
rm -f "${outputs[@]}" "$data/big.bin" "$work/listing.json"

# --- /health while a large file downloads -------------------------------------------------
probe() { "$client" probe "$server_port" /health "$probes" "$probe_interval_ms" | awk '/^PROBE / {print $7, $9, $11, $5}'; }
echo "Probing /health: $probes probes, one every $probe_interval_ms ms, idle and during $probe_file_mb MiB downloads ..." >&2
cat "$data/huge.bin" >/dev/null
idle_probes=$(probe)
if [ -n "$has_files" ]; then
  # One download alone first: its speed, and the file in the page cache.
  read -r huge_s huge_kb huge_cpu <<<"$(timed_with_peak "$client" download "$server_port" "/api/files/download?path=bench/huge.bin" /dev/null)"
  check_server "the $probe_file_mb MiB download"
  echo 5 >"/proc/$server_pid/clear_refs"
  before_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status")
  rm -f "$work/stop-loading"
  : >"$work/downloads"
  (
    while [ ! -e "$work/stop-loading" ]; do
      "$client" download "$server_port" "/api/files/download?path=bench/huge.bin" /dev/null || exit 1
      echo >>"$work/downloads"
    done
  ) &
  loader_pid=$!
  sleep 0.2  # the download under way
  busy_probes=$(probe)
  busy_downloads_started=$(($(wc -l <"$work/downloads") + 1))
  touch "$work/stop-loading"
  loader_ok=1
  wait "$loader_pid" || loader_ok=""
  loader_pid=""
  [ -n "$loader_ok" ] || incomplete+=" huge_download"
  busy_kb=$(($(awk '/^VmHWM:/ {print $2}' "/proc/$server_pid/status") - before_kb))
  huge_kb=$((busy_kb > huge_kb ? busy_kb : huge_kb))
  check_server "the probes"
fi
rm -f "$data/huge.bin"

# --- report ------------------------------------------------------------------------------
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
echo
echo "File endpoint benchmark ($(nproc) cores; loopback; fastest of $rounds rounds; bearer token on)"
echo "  ZIP tree: $(mib "$tree_total") MiB in 4 parts ($(find "$data/tree" -type f | wc -l) files);" \
  "the whole tree: ${tree_status:-n/a} (the server refuses directories above $zip_limit bytes)"
echo "  ZIP measured on ONE part, just under the limit, for the endpoint and zip alike:" \
  "$(mib "$zip_bytes") MiB ($zip_bytes bytes), $zip_files files (2,000 small texts, 2 logs of 10.5 MiB, 2 random files of 10 MiB)"
[ -n "${reference_zip_bytes:-}" ] && echo "  archives: zip -1 $(mib "$reference_zip_bytes") MiB${endpoint_zip_bytes:+, endpoint $(mib "$endpoint_zip_bytes") MiB}"
echo "  listing: $list_files empty files; the server's page 1 of 100 against LC_ALL=C ls -la >/dev/null"
echo
fmt_s() { [ -n "${1:-}" ] && printf '%.3f s' "$1" || printf 'n/a'; }
verdict() {  # value op target
  [ -z "$1" ] || [ "$1" = n/a ] && { echo "n/a"; return; }
  awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN { ok = (op == ">=") ? v >= t : v <= t; print ok ? "ok" : "MISSED" }'
}
row() {  # figure server reference ratio target_op target
  printf '  %-34s %-12s %-24s %-8s %-8s %s\n' "$1" "$2" "$3" "$4" "$5 $6" "$(verdict "$4" "$5" "$6")"
}
ratio() { [ -n "${1:-}" ] && [ -n "${2:-}" ] && awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }' || echo n/a; }
mb_kb() { [ -n "${1:-}" ] && awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }' || echo n/a; }
printf '  %-34s %-12s %-24s %-8s %-8s %s\n' figure server reference ratio target ""
row "$file_mb MiB upload (multipart)" "$(fmt_s "${best_s[upload]:-}")" "nginx PUT $(fmt_s "${best_s[nginx_put]}")" \
  "$(ratio "${best_s[nginx_put]}" "${best_s[upload]:-}")" ">=" 0.80
row "$file_mb MiB download" "$(fmt_s "${best_s[download]:-}")" "nginx $(fmt_s "${best_s[nginx_download]}")" \
  "$(ratio "${best_s[nginx_download]}" "${best_s[download]:-}")" ">=" 0.90
row "ZIP of $(mib "$zip_bytes") MiB tree" "$(fmt_s "${best_s[zip_endpoint]:-}")" "zip -1 $(fmt_s "${best_s[zip_reference]}")" \
  "$(ratio "${best_s[zip_reference]}" "${best_s[zip_endpoint]:-}")" ">=" 0.80
row "listing page of $list_files (time)" "$(fmt_s "${best_s[listing]:-}")" "ls -la $(fmt_s "${best_s[ls_reference]}")" \
  "$(ratio "${best_s[listing]:-}" "${best_s[ls_reference]}")" "<=" 1.50
echo "  (ratios: reference time / server time, except the listing: server time / ls time)"
echo
echo "  the server's peak RSS growth (VmHWM above the RSS before) and its CPU time (all threads; the fastest round)"
for pair in "upload:$file_mb MiB upload" "download:$file_mb MiB download" "zip_endpoint:ZIP download" "listing:listing page" \
  "huge:$probe_file_mb MiB download (probes)"; do
  key=${pair%%:*}
  kb=${peak_kb[$key]:-}
  cpu=${best_cpu[$key]:-}
  [ "$key" = huge ] && kb=${huge_kb:-} && cpu=${huge_cpu:-}
  mb=$(mb_kb "$kb")
  shown="+$mb MB"
  [ "$mb" = n/a ] && shown=n/a
  printf '  %-34s %-12s %-24s %-8s %-8s %s\n' "  ${pair#*:}" "$shown" "CPU ${cpu:-n/a} s" "" "<= 32" "$(verdict "$mb" "<=" 32)"
done
echo
read -r idle_p50 idle_p99 idle_max idle_fail <<<"$idle_probes"
printf '  /health probes, no download:        p50 %.2f ms  p99 %.2f ms  max %.2f ms  (failures %d)\n' \
  "$idle_p50" "$idle_p99" "$idle_max" "$idle_fail"
if [ -n "$has_files" ]; then
  read -r busy_p50 busy_p99 busy_max busy_fail <<<"$busy_probes"
  printf '  /health probes, %d MiB downloading:  p50 %.2f ms  p99 %.2f ms  max %.2f ms  (failures %d)   p99 target <= 5 ms: %s\n' \
    "$probe_file_mb" "$busy_p50" "$busy_p99" "$busy_max" "$busy_fail" "$(verdict "$busy_p99" "<=" 5)"
  awk -v s="$huge_s" -v mb="$probe_file_mb" -v n="$busy_downloads_started" \
    'BEGIN { printf "  (one %d MiB download alone: %.2f s, %.2f GiB/s; %d download(s) under way during the probes)\n", mb, s, mb / 1024 / s, n }'
fi
[ -n "$incomplete" ] && echo "  FAILED: incomplete or wrong results after:$incomplete"
[ -z "$has_files" ] && echo "  The server has no file endpoints: only the references were measured."
[ -z "$incomplete" ]
