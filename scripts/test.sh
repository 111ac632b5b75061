#!/usr/bin/env bash
# Builds and runs the tests. Usage: test.sh [release|dev|sanitize|tsan|clang] [ctest arguments...]
#   release, dev, sanitize, clang: every test
#   tsan: the tests labelled "tsan:..." (IPC, link, DNS, relay) under ThreadSanitizer
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}; shift || true
# Each leg builds only what it runs: the ThreadSanitizer leg its own test programs.
targets=()
[ "$kind" = tsan ] && targets=(kv_tsan_tests)
bash "$root/scripts/build.sh" "$kind" "${targets[@]}"
case "$kind" in
  release)  dir="$root/build" ;;
  dev)      dir="$root/build-dev" ;;
  sanitize) dir="$root/build-asan" ;;
  tsan)     dir="$root/build-tsan" ;;
  clang)    dir="$root/build-clang" ;;
esac
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}
selection=()
[ "$kind" = tsan ] && selection=(-L '^tsan:')
cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 300 "${selection[@]}" "$@"
