#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan in build-fuzz/ and runs one
# of them, or all in turn, for a given time each. Not part of the test command.
#   scripts/fuzz.sh list                 # the targets
#   scripts/fuzz.sh build                # configure and (re)build every target
#   scripts/fuzz.sh run TARGET|all [SECONDS] [-- libFuzzer options...]
# `run` builds only what is not built yet, so that runs in parallel never build at once;
# after a change of the sources, `build` first. SECONDS defaults to 600. New inputs found go
# to build-fuzz/corpus/TARGET (the seeds in fuzz/corpus/TARGET are read, never written); a
# crash is saved as build-fuzz/crash-*.
# Everything runs at the lowest priority (nice 19). FUZZ_JOBS=N sets the build's jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

root=$(pwd)
out="$root/build-fuzz"
targets=(json_reader command_output multipart request_records home_paths http_header terminal_message)

install_toolchain() {
  # clang, and libFuzzer's runtime, which Debian 12 ships in libclang-rt-14-dev.
  local missing=()
  command -v clang++ >/dev/null 2>&1 || missing+=(clang)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || missing+=(libclang-rt-14-dev)
  if [ "${#missing[@]}" -gt 0 ]; then
    bash scripts/install-deps.sh
    echo "Installing: ${missing[*]}" >&2
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

build() {
  install_toolchain
  if [ ! -f "$out/build.ninja" ]; then
    CC=clang CXX=clang++ nice -n 19 cmake -S fuzz -B "$out" -G Ninja "${cmake_launcher[@]}"
  fi
  local names=()
  for t in "${targets[@]}"; do names+=("fuzz_$t"); done
  nice -n 19 cmake --build "$out" -j "${FUZZ_JOBS:-2}" --target "${names[@]}"
}

run_one() {
  local target=$1 seconds=$2
  shift 2
  local corpus="$out/corpus/$target" seeds="$root/fuzz/corpus/$target"
  mkdir -p "$corpus"
  local dict=()
  [ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
  echo "== $target: $seconds s"
  local log="$out/$target.log"
  set +e
  (cd "$out" && nice -n 19 "./fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
     -max_len=8192 -timeout=20 -rss_limit_mb=2048 "${dict[@]}" "$@" "$corpus" "$seeds") >"$log" 2>&1
  local rc=$?
  set -e
  local last
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  local runs
  runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
  echo "   exit $rc, executions ${runs:-?}; last status: ${last:-none}"
  if [ "$rc" -ne 0 ]; then
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5 || true
    echo "   full log: $log"
  fi
  return "$rc"
}

case "${1:-}" in
  list) printf '%s\n' "${targets[@]}" ;;
  build) build ;;
  run)
    what=${2:?target or all}
    seconds=${3:-600}
    shift 3 2>/dev/null || shift $#
    [ "${1:-}" = "--" ] && shift
    for t in "${targets[@]}"; do
      [ -x "$out/fuzz_$t" ] || { build; break; }
    done
    failed=()
    if [ "$what" = all ]; then
      for t in "${targets[@]}"; do run_one "$t" "$seconds" "$@" || failed+=("$t"); done
    else
      run_one "$what" "$seconds" "$@" || failed+=("$what")
    fi
    if [ "${#failed[@]}" -gt 0 ]; then echo "FUZZ FAILURES: ${failed[*]}"; exit 1; fi
    echo "FUZZ RUNS CLEAN"
    ;;
  *) sed -n 2,11p "$0"; exit 2 ;;
esac
