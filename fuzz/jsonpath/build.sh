#!/usr/bin/env bash
# Builds the JSONPath fuzz target with clang and libFuzzer (not part of the normal build).
#   fuzz/jsonpath/build.sh [BUILD_DIR]        (default: build-fuzz-jsonpath)
# Then, for two minutes on one core:
#   BUILD_DIR/fuzz_jsonpath -max_total_time=120 -max_len=512 BUILD_DIR/corpus fuzz/jsonpath/seeds
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${1:-$root/build-fuzz-jsonpath}"

if ! command -v clang++ >/dev/null 2>&1 || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends clang libclang-rt-14-dev
fi

mkdir -p "$out/corpus"
sources=("$root"/src/utils/jsonpath/*.cpp)
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" "${sources[@]}" "$here/fuzz_jsonpath.cpp" -o "$out/fuzz_jsonpath"
echo "built $out/fuzz_jsonpath"
