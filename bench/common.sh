# Helpers shared by the benchmark scripts (sourced, not run). The caller sets $repo and
# $build_dir before it calls build().

# Builds targets in the build tree (under `flock $TC_BUILD_LOCK` when that is set), showing
# the build's output only when it fails.
build() {  # targets...
  if [ ! -f "$build_dir/build.ninja" ] && [ ! -f "$build_dir/Makefile" ]; then
    echo "build/ is not configured; run: cmake -S $repo -B $build_dir -G Ninja -DCMAKE_BUILD_TYPE=Release" >&2
    exit 1
  fi
  local lock=() log
  [ -n "${TC_BUILD_LOCK:-}" ] && lock=(flock "$TC_BUILD_LOCK")
  log=$(mktemp "${TMPDIR:-/tmp}/tc-bench-build.XXXXXX")
  if ! "${lock[@]}" cmake --build "$build_dir" --target "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
}

stop_pid() {  # TERM, then KILL after 5 s
  local pid=$1
  [ -z "$pid" ] && return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

port_in_use() {
  { true; } 2>/dev/null 3<>"/dev/tcp/127.0.0.1/$1"
}

free_port() {
  local port
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 12000))  # below the ephemeral ports the load's clients use
    port_in_use "$port" || { echo "$port"; return 0; }
  done
  echo "No free port found" >&2
  return 1
}

# One GET /health over bash's /dev/tcp (no process start, so the poll loop is tight).
health_answered() {  # port
  local status=""
  {
    printf 'GET /health HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$1" >&3
    IFS= read -r -t 2 status <&3 || true
  } 2>/dev/null 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  [[ $status == "HTTP/1.1 200"* ]]
}

wait_healthy() {  # port pid: until /health answers, for at most 10 s, or the process is gone
  for _ in $(seq 200); do
    health_answered "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
