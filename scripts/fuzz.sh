#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for SECONDS (default 60),
# starting from the seeds that fuzz/make-seeds.py writes. Fails when a target finds a
# crash, a leak or a time-out; its log and the input are kept in build-fuzz/.
# Usage: fuzz.sh [seconds] [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}; shift || true
dir="$root/build-fuzz"
bash "$root/scripts/setup.sh"
flags=(-DCMAKE_CXX_COMPILER=clang++)
command -v ccache >/dev/null && flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root/fuzz" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
if ! cmake --build "$dir" >"$dir/build.log" 2>&1; then
  cat "$dir/build.log" >&2
  exit 1
fi

rm -rf "$dir/seeds"
python3 "$root/fuzz/make-seeds.py" "$dir/seeds"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for binary in "$dir"/fuzz_*; do [ -x "$binary" ] && targets+=("${binary##*/fuzz_}"); done
fi
# Nothing here talks to a network; a namespace of its own makes sure, where we may make one.
isolate=()
unshare -n true 2>/dev/null && isolate=(unshare -n)

# The longest input each target is given: past the bound of what the code under test reads,
# where libFuzzer's own default (4 KiB, or the longest seed) stops short of it.
max_len() {
  case $1 in
    first_bytes) echo $((16 * 1024 + 1024)) ;;  # the 16 KiB of first bytes read, and more
    dns_query) echo $((65535 + 2)) ;;           # the largest TCP message with its length prefix
    *) echo 4096 ;;
  esac
}

# One target per core at a time, so a run takes about SECONDS per round of cores.
run_target() {
  local target=$1 corpus="$dir/corpus/$1" artifacts="$dir/artifacts/$1" log="$dir/$1.log"
  mkdir -p "$corpus" "$artifacts" "$dir/seeds/$target"
  if "${isolate[@]}" "$dir/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$(max_len "$target")" \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$dir/seeds/$target" >"$log" 2>&1; then
    echo "fuzz: $target: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$log" | cut -d' ' -f2) runs, no finding"
  else
    echo "fuzz: $target FAILED; log $log, input in $artifacts/" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
}

status=0
pids=()
for target in "${targets[@]}"; do
  run_target "$target" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$(nproc)" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
