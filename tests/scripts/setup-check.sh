#!/usr/bin/env bash
# scripts/setup.sh as a user who is not root (nobody, through setpriv), on a copy that user can
# read, with packages reported missing through KV_SETUP_ASSUME_MISSING: a missing test-only
# package is named and setup goes on (0); a missing build package ends it (1), named; nothing
# missing says nothing. Skips (77) where it cannot run: not root, or setpriv missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
skip() { echo "setup-check: skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root (it runs setup.sh as another user)"
command -v setpriv >/dev/null || skip "setpriv is not installed (util-linux)"
bash "$root/scripts/setup.sh" >/dev/null 2>&1 || skip "the machine lacks packages that setup.sh installs as root"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/scripts/setup.sh" "$work/setup.sh"
chmod 755 "$work" && chmod 644 "$work/setup.sh"

failures=0
# case: kind, packages reported missing, expected status, texts the output must have, texts it must not have
check() {
  local kind=$1 missing=$2 status=$3 want=$4 unwanted=$5 out rc=0
  out=$(cd "$work" && KV_SETUP_ASSUME_MISSING="$missing" \
    setpriv --reuid=65534 --regid=65534 --clear-groups bash ./setup.sh $kind 2>&1) || rc=$?
  local ok=1
  [ "$rc" = "$status" ] || ok=0
  local text
  while IFS= read -r text; do [ -z "$text" ] || [[ "$out" == *"$text"* ]] || ok=0; done <<<"$want"
  while IFS= read -r text; do [ -z "$text" ] || [[ "$out" != *"$text"* ]] || ok=0; done <<<"$unwanted"
  if [ $ok = 0 ]; then
    echo "setup-check: FAILED: kind '$kind', missing '$missing': status $rc (want $status), output:"
    echo "$out"
    failures=$((failures + 1))
  fi
}

check dev "" 0 "" "setup:"
check dev "chromium openbox" 0 $'chromium\nopenbox\ntests that need them skip' "the build needs"
check "" "dnsperf ccache" 0 $'dnsperf\nccache\nthe build goes on' "the build needs"
check dev "cmake chromium" 1 $'the build needs cmake\napt-get install -y cmake chromium' "goes on"
check release "qt6-base-dev" 1 "the build needs qt6-base-dev" ""
# The sanitizer runtime: a build package of the sanitize tree and of every kind (no kind given),
# any other tree's test-only one.
check sanitize "libclang-rt-14-dev" 1 "the build needs libclang-rt-14-dev" ""
check "" "libclang-rt-14-dev" 1 "the build needs libclang-rt-14-dev" ""
check dev "libclang-rt-14-dev" 0 "not installed: libclang-rt-14-dev" "the build needs"

[ "$failures" = 0 ] || exit 1
echo "setup-check: passed"
