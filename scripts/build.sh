#!/usr/bin/env bash
# Configures and builds one build tree. Usage: build.sh [release|dev|sanitize|tsan|clang] [targets...]
#   release   build/       optimised with debug info; tests and benchmarks
#   dev       build-dev/   for an edit loop: clang (where installed: it compiles an unoptimised
#                          source in about half g++'s time), unoptimised, line tables, no unity
#                          batches, shared libraries (an edit relinks only the library it touches);
#                          not installable
#   sanitize  build-asan/  AddressSanitizer and UndefinedBehaviorSanitizer, with clang; tests
#   tsan      build-tsan/  ThreadSanitizer; tests
#   clang     build-clang/ clang, unoptimised; tests
# The compiler is CMake's choice (g++; clang++ for dev, sanitize and clang), or KV_CXX (e.g. KV_CXX=g++).
# Extra CMake options can be given in KV_CMAKE_FLAGS (e.g. "-DKV_BUILD_APP=OFF").
# KV_DEBUG_INFO=lines keeps only line tables (CI sets it: backtraces need no more); a new tree
# defaults to full, and a tree built without the variable keeps what it has. KV_UNITY_BATCH_SIZE
# (sources per unity batch; a new tree takes 8) is passed on the same way: 1 builds without
# batches, so that an edit recompiles only what it touches; .ci/run gives 16.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}; shift || true
case "$kind" in
  release)  dir="$root/build";      flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  dev)      dir="$root/build-dev"; flags=(-DCMAKE_BUILD_TYPE=Debug -DBUILD_SHARED_LIBS=ON -DKV_DEBUG_INFO=lines
            -DKV_UNITY_BATCH_SIZE=1 -DKV_PRECOMPILE_HEADERS=ON -DKV_BUILD_BENCH=OFF)
            command -v clang++ >/dev/null && flags+=(-DCMAKE_CXX_COMPILER=clang++) ;;
  sanitize) dir="$root/build-asan"; flags=(-DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_BUILD_BENCH=OFF -DCMAKE_CXX_COMPILER=clang++) ;;
  tsan)     dir="$root/build-tsan"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TSAN=ON -DKV_BUILD_BENCH=OFF) ;;
  clang)    dir="$root/build-clang"; flags=(-DCMAKE_BUILD_TYPE=Debug -DKV_BUILD_BENCH=OFF -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "build.sh: unknown build kind '$kind' (release, dev, sanitize, tsan or clang)" >&2; exit 2 ;;
esac
flags+=(-DKV_WERROR=ON)
[ -n "${KV_DEBUG_INFO:-}" ] && flags+=(-DKV_DEBUG_INFO="$KV_DEBUG_INFO")
[ -n "${KV_UNITY_BATCH_SIZE:-}" ] && flags+=(-DKV_UNITY_BATCH_SIZE="$KV_UNITY_BATCH_SIZE")
[ -n "${KV_CXX:-}" ] && flags+=(-DCMAKE_CXX_COMPILER="$KV_CXX")
# shellcheck disable=SC2206
[ -n "${KV_CMAKE_FLAGS:-}" ] && flags+=(${KV_CMAKE_FLAGS})
bash "$root/scripts/setup.sh" "$kind"
# CMake drops the options of a tree whose compiler changes: such a tree is configured afresh.
want=
for f in "${flags[@]}"; do
  case "$f" in -DCMAKE_CXX_COMPILER=*) want=$(command -v "${f#*=}" || true) ;; esac
done
if [ -n "$want" ] && [ -f "$dir/CMakeCache.txt" ]; then
  had=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
  [ "$(readlink -f "$had")" = "$(readlink -f "$want")" ] || rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
# A compiler cache, where one is installed, makes rebuilds of other trees cheap.
command -v ccache >/dev/null && flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" ${1:+--target "$@"}
