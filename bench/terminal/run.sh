#!/usr/bin/env bash
# Terminal benchmark: the terminal WebSocket (/api/terminal/ws) of the server, started on a
# temporary HOME with a bearer token, each figure against a reference measured in the same run:
#   stream     `cat` of a large text file in the terminal, from sending the command to the
#              mark echoed after it, read by the client as data messages; against a bare
#              pseudo-terminal that runs the same `cat` and is read to its end (a small C++
#              read loop in 64 KiB reads, bench_terminal_client pty-stream; for information
#              also in 4 KiB reads, the server's read size, and a bare relay that sends each
#              4 KiB read as a data frame over loopback TCP with blocking calls, pty-relay);
#   keystrokes one "x" typed at the shell's prompt until its echo comes back, then erased with
#              a backspace, many times (p50, p99); against the same shell started the same way
#              on a bare pseudo-terminal, typed into directly (and, for information, the
#              terminal's own echo with no shell);
#   kept       reattach to a kept shell whose replay ring is full, to the first replayed byte
#              (p50); the server's RSS with that many kept shells against as many attached ones;
#   memory     the server's peak RSS growth over the stream (VmHWM after clear_refs), and its
#              RSS with many idle terminals open (each a WebSocket with its shell at the
#              prompt) above the RSS before them; the shells' memory is not counted.
# The stream runs once per round from the same state (the file read again), the fastest
# round counting, as in bench/http/run.sh.
#
# Usage: bench/terminal/run.sh        (binaries: build/, the client built when missing)
#        TARNWICK_CONSOLE_BIN=path bench/terminal/run.sh
#        BENCH_FILE_MB=256 BENCH_ROUNDS=3 BENCH_KEYSTROKES=500 BENCH_TERMINALS=200 BENCH_KEPT=32 (defaults)
#        BENCH_TERMINAL_CLIENT=path   (a bench_terminal_client built elsewhere)
#        TC_BUILD_LOCK=file           (builds run under `flock file`, for a shared build tree)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"
build_dir=$repo/build
bin=${TARNWICK_CONSOLE_BIN:-$build_dir/tarnwick-console}
client=${BENCH_TERMINAL_CLIENT:-$build_dir/bench/bench_terminal_client}
file_mb=${BENCH_FILE_MB:-256}
rounds=${BENCH_ROUNDS:-3}
keystrokes=${BENCH_KEYSTROKES:-500}
terminals=${BENCH_TERMINALS:-200}
token=bench-terminal-token

if [ ! -x "$bin" ]; then
  [ -n "${TARNWICK_CONSOLE_BIN:-}" ] && { echo "No executable at TARNWICK_CONSOLE_BIN=$bin" >&2; exit 1; }
  build tarnwick-console
fi
[ -z "${BENCH_TERMINAL_CLIENT:-}" ] && build bench_terminal_client
[ -x "$client" ] || { echo "No terminal client at $client" >&2; exit 1; }

# The shell the server starts: the login shell, else $SHELL, else /bin/bash.
shell=$(getent passwd "$(id -u)" | cut -d: -f7 || true)
[ -z "$shell" ] && shell=${SHELL:-/bin/bash}
[ -x "$shell" ] || { echo "The login shell $shell is not executable" >&2; exit 1; }

# --- scratch space and clean-up ----------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/tc-bench-terminal.XXXXXX")
home=$work/home  # the server's HOME, and its shells' (no start-up files in it)
server_pid=""

cleanup() {
  stop_pid "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the file: printable text in lines of 76 characters ----------------------------------
mkdir -p "$home/.tarnwick"
printf '{\n  "models": {\n    "providers": {\n      "vorqa": {\n        "apiKey": "bench-key",\n        "models": []\n      }\n    }\n  }\n}' \
  >"$home/.tarnwick/tarnwick.json"
text=$work/text.txt
echo "Preparing a $file_mb MiB text file ..." >&2
{ head -c "$((file_mb * 1024 * 1024 * 3 / 4 + 65536))" /dev/urandom | base64 || true; } |
  head -c "$((file_mb * 1024 * 1024 - 1))" >"$text"  # base64 ends on a broken pipe
echo >>"$text"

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
sleep 0.5  # settled before its idle memory is read
check_server() {
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "The server DIED during $1; its last log lines:" >&2
    tail -n 5 "$work/server.log" >&2
    server_pid=""
    exit 1
  fi
}
field() {  # line name: the value after "name"
  awk -v n="$2" '{ for (i = 1; i < NF; i++) if ($i == n) { print $(i + 1); exit } }' <<<"$1"
}

# --- idle terminals (first, from the server's idle state) ---------------------------------
echo "Opening $terminals idle terminals ..." >&2
idle_line=$("$client" idle "$server_port" "$token" "$terminals" "$server_pid")
check_server "the idle terminals"

# --- kept shells ------------------------------------------------------------------------
kept=${BENCH_KEPT:-32}
echo "Kept shells: $kept attached terminals after 330 kB of output each, then $kept kept ones, then taken back ..." >&2
keep_line=$("$client" keep "$server_port" "$token" "$kept" "$server_pid")
check_server "the kept shells"

# --- keystrokes ----------------------------------------------------------------------------
echo "Typing $keystrokes keystrokes: bare pseudo-terminal (shell $shell, then no shell), then the WebSocket ..." >&2
pty_echo_line=$(HOME="$home" "$client" pty-echo "$keystrokes" "$shell")
kernel_echo_line=$(HOME="$home" "$client" pty-echo "$keystrokes" -)
echo_line=$("$client" echo "$server_port" "$token" "$keystrokes")
check_server "the keystrokes"

# --- the stream ----------------------------------------------------------------------------
echo "Streaming $file_mb MiB ($rounds rounds): bare pseudo-terminal, then the WebSocket ..." >&2
best_ref="" best_small="" best_relay="" best_server="" ref_bytes="" server_bytes="" server_messages="" peak_kb=0
faster() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(b == "" || a < b) }'; }
for round in $(seq "$rounds"); do
  cat "$text" >/dev/null
  line=$("$client" pty-stream "$text")
  seconds=$(field "$line" seconds)
  ref_bytes=$(field "$line" bytes)
  faster "$seconds" "$best_ref" && best_ref=$seconds
  printf '  round %d: bare pty %.3f s' "$round" "$seconds" >&2
  cat "$text" >/dev/null
  line=$("$client" pty-stream "$text" 4096)
  seconds=$(field "$line" seconds)
  faster "$seconds" "$best_small" && best_small=$seconds
  printf ', bare pty in 4 KiB reads %.3f s' "$seconds" >&2
  cat "$text" >/dev/null
  line=$("$client" pty-relay "$text")
  seconds=$(field "$line" seconds)
  faster "$seconds" "$best_relay" && best_relay=$seconds
  printf ', bare relay %.3f s' "$seconds" >&2
  cat "$text" >/dev/null
  line=$("$client" stream "$server_port" "$token" "$text" "$server_pid")
  check_server "the stream"
  seconds=$(field "$line" seconds)
  server_bytes=$(field "$line" bytes)
  server_messages=$(field "$line" messages)
  growth=$(field "$line" peak_growth_kb)
  [ "$growth" -gt "$peak_kb" ] && peak_kb=$growth
  faster "$seconds" "$best_server" && best_server=$seconds
  printf ', WebSocket %.3f s (peak RSS +%d kB)\n' "$seconds" "$growth" >&2
done
file_bytes=$(stat -c %s "$text")
incomplete=""
[ "$ref_bytes" -ge "$file_bytes" ] || incomplete+=" the bare pty read only $ref_bytes bytes;"
[ "$server_bytes" -ge "$file_bytes" ] || incomplete+=" the WebSocket carried only $server_bytes bytes;"

# --- report ------------------------------------------------------------------------------
verdict() {  # awk condition over a, b -> ok / MISSED
  awk -v a="$2" -v b="$3" "BEGIN { print (($1) ? \"ok\" : \"MISSED\") }"
}
ref_p50=$(field "$pty_echo_line" p50_ms)
ref_p99=$(field "$pty_echo_line" p99_ms)
ws_p50=$(field "$echo_line" p50_ms)
ws_p99=$(field "$echo_line" p99_ms)
idle_before=$(field "$idle_line" before_kb)
idle_open=$(field "$idle_line" open_kb)
idle_peak=$(field "$idle_line" peak_kb)
idle_after=$(field "$idle_line" after_kb)
idle_prompts=$(field "$idle_line" prompts)
stream_ratio=$(awk -v r="$best_ref" -v s="$best_server" 'BEGIN { printf "%.2f", r / s }')
echo_over=$(awk -v a="$ws_p50" -v b="$ref_p50" 'BEGIN { printf "%.3f", a - b }')
echo_over99=$(awk -v a="$ws_p99" -v b="$ref_p99" 'BEGIN { printf "%.3f", a - b }')
idle_growth=$((idle_open - idle_before))

echo
echo "Terminal benchmark ($(nproc) cores; shell $shell; $file_mb MiB text file, fastest of $rounds rounds;"
echo "$keystrokes keystrokes; $terminals terminals)"
printf '  %-40s %-16s %-34s %-14s %-12s %s\n' figure server reference "server vs ref" target ""
awk -v s="$best_server" -v r="$best_ref" -v q="$stream_ratio" -v mb="$file_mb" -v v="$(verdict 'a >= 0.8' "$stream_ratio" 0)" 'BEGIN {
  printf "  %-40s %-16s %-34s %-14s %-12s %s\n", "cat " mb " MiB, send to mark", sprintf("%.3f s", s),
    sprintf("%.3f s (bare pty, 64 KiB reads)", r), sprintf("%.2fx", q), ">= 0.80x", v }'
awk -v s="$ws_p50" -v r="$ref_p50" -v d="$echo_over" -v v="$(verdict 'a <= 0.5' "$echo_over" 0)" 'BEGIN {
  printf "  %-40s %-16s %-34s %-14s %-12s %s\n", "keystroke echo p50", sprintf("%.3f ms", s),
    sprintf("%.3f ms (same shell, bare pty)", r), sprintf("%+.3f ms", d), "<= +0.50 ms", v }'
awk -v s="$ws_p99" -v r="$ref_p99" -v d="$echo_over99" 'BEGIN {
  printf "  %-40s %-16s %-34s %-14s %-12s %s\n", "keystroke echo p99", sprintf("%.3f ms", s),
    sprintf("%.3f ms (same shell, bare pty)", r), sprintf("%+.3f ms", d), "-", "" }'
awk -v kb="$peak_kb" -v v="$(verdict 'a <= 8192' "$peak_kb" 0)" 'BEGIN {
  printf "  %-40s %-16s %-34s %-14s %-12s %s\n", "RSS growth during the stream (peak)", sprintf("+%.1f MB", kb / 1024),
    "-", "-", "<= 8 MB", v }'
awk -v n="$terminals" -v g="$idle_growth" -v b="$idle_before" -v v="$(verdict 'a <= 65536' "$idle_growth" 0)" 'BEGIN {
  printf "  %-40s %-16s %-34s %-14s %-12s %s\n", n " idle terminals, RSS above idle", sprintf("+%.1f MB", g / 1024),
    sprintf("idle %.1f MB", b / 1024), "-", "<= 64 MB", v }'
keep_p50=$(field "$keep_line" p50_ms)
keep_growth=$(( $(field "$keep_line" kept_kb) - $(field "$keep_line" attached_kb) ))
awk -v s="$keep_p50" -v v="$(verdict 'a <= 50' "$keep_p50" 0)" 'BEGIN {
  printf "  %-40s %-16s %-34s %-14s %-12s %s\n", "reattach to first replayed byte p50", sprintf("%.3f ms", s),
    "-", "-", "<= 50 ms", v }'
awk -v n="$kept" -v g="$keep_growth" -v a="$(field "$keep_line" attached_kb)" -v v="$(verdict 'a <= 16384' "$keep_growth" 0)" 'BEGIN {
  printf "  %-40s %-16s %-34s %-14s %-12s %s\n", n " kept shells (full buffers), RSS", sprintf("%+.1f MB", g / 1024),
    sprintf("%d attached: %.1f MB", n, a / 1024), "-", "<= +16 MB", v }'
echo
echo "  For information:"
awk -v l="$keep_line" 'BEGIN { split(l, f, " ");
  printf "    kept shells: %d bytes replayed per attach (escaped); reattach p99 %.3f ms, max %.3f ms\n", f[9], f[13], f[15] }'
awk -v s="$best_server" -v r="$best_ref" -v fb="$file_bytes" -v sb="$server_bytes" -v rb="$ref_bytes" -v m="$server_messages" 'BEGIN {
  printf "    stream: WebSocket %.0f MiB/s of file (%d messages, %.1f MiB escaped content); bare pty %.0f MiB/s (%.1f MiB read)\n",
    fb / s / 1048576, m, sb / 1048576, fb / r / 1048576, rb / 1048576 }'
awk -v s="$best_small" -v r="$best_ref" 'BEGIN {
  printf "    bare pty read in 4 KiB pieces (as the server reads): %.3f s, %.2fx of the 64 KiB read loop\n", s, r / s }'
awk -v s="$best_relay" -v r="$best_ref" -v w="$best_server" 'BEGIN {
  printf "    bare relay (the pty read in 4 KiB, each read JSON-wrapped as one frame on loopback TCP, blocking\n"
  printf "      calls, no event loop): %.3f s, %.2fx of the bare pty; the server is %.2fx of it\n", s, r / s, s / w }'
awk -v l="$kernel_echo_line" 'BEGIN { split(l, f, " "); printf "    terminal echo with no shell (line discipline): p50 %.3f ms, p99 %.3f ms\n", f[5], f[9] }'
awk -v l="$pty_echo_line" -v w="$echo_line" 'BEGIN { split(l, f, " "); split(w, g, " ");
  printf "    keystroke echo p90/max: WebSocket %.3f/%.3f ms, bare pty %.3f/%.3f ms\n", g[7], g[11], f[7], f[11] }'
awk -v p="$idle_prompts" -v n="$terminals" -v pk="$idle_peak" -v a="$idle_after" -v b="$idle_before" 'BEGIN {
  printf "    idle terminals: %d of %d shells at their prompt; peak +%.1f MB; 5 s after closing +%.1f MB\n", p, n, (pk - b) / 1024, (a - b) / 1024 }'
if [ -n "$incomplete" ]; then
  echo "  FAILED:$incomplete"
  exit 1
fi
