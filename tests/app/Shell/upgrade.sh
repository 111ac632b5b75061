#!/usr/bin/env bash
# A package upgrade while the window is open: the application (kv-screenshot-app, copied to a
# private bin folder and started from there, the testing extension under the real supervisor)
# links; its program file is replaced by a copy of itself (cp, then mv: a new inode, as a
# package manager does) and the extension is killed, which its supervisor answers with a new
# one. The window must link again within 5 s, with no manual-restart notice and no alert; 10 s
# after the upgrade a picture of the window is saved.
# With KV_UPGRADE_LINK_CHECK=refuses (an extension whose link check refuses a replaced program)
# the application must instead relaunch itself into the new program, and that one link within
# the 5 s.
# Usage: upgrade.sh <kv-screenshot-app binary> <output png>
set -euo pipefail
app=$1
out=$2
name=upgrade
# shellcheck source=tests/app/Shell/xsession.sh
. "$(dirname "$0")/xsession.sh"
x_require "xvfb, x11-utils, imagemagick, util-linux, iproute2, procps" Xvfb xwininfo import identify unshare ip pgrep
mode=${KV_UPGRADE_LINK_CHECK:-accepts}

x_private_mounts "$0" "$@"

work=$(mktemp -d)
app_pid=""
xvfb_pid=""
cleanup() {
  x_stop
  [ -n "${KV_UPGRADE_KEEP:-}" ] && cp -r "$work/home/.local/state/Kestrelvane/app.log" "$KV_UPGRADE_KEEP" 2>/dev/null; rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "upgrade: $*"
  echo "--- app.log"; cat "$log" 2>/dev/null || true
  echo "--- output"; cat "$work/app.out" 2>/dev/null || true
  exit 1
}

x_start_xvfb 1024x768x24
x_prepare_home
mkdir -p "$work/bin"
# The installed program: the extension lets this path link (the program names itself to it).
program="$work/bin/kestrelvane"
cp "$app" "$program"
log="$work/home/.local/state/Kestrelvane/app.log"
x_app_command
"${app_run[@]}" \
  sh -c 'ip link set lo up && "$0" "$1"; while pgrep -x kestrelvane >/dev/null; do sleep 0.2; done' "$program" "$work/home" \
  >"$work/app.out" 2>&1 &
app_pid=$!

# The application's largest viewable window is its main window (an alert may carry its name).
main_window() {
  local id best="" area=0 w h
  for id in $(xwininfo -display "$display" -root -tree 2>/dev/null | awk '/\("[^"]*" "Kestrelvane"\)/ {print $1}'); do
    xwininfo -display "$display" -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' || continue
    w=$(xwininfo -display "$display" -id "$id" | awk '/Width:/ {print $2}')
    h=$(xwininfo -display "$display" -id "$id" | awk '/Height:/ {print $2}')
    if [ $((w * h)) -gt "$area" ]; then area=$((w * h)); best=$id; fi
  done
  echo "$best"
}
linked_count() {
  local n
  n=$(grep -c -- '→ 已连接' "$log" 2>/dev/null) || true
  echo "${n:-0}"
}
# The testing extension of this application's namespace (not its --cleanup runs).
extension_pid() {
  local inner
  inner=$(pgrep -P "$app_pid" | head -n 1)
  [ -n "$inner" ] || return 0
  # By its process name (the supervisor's arguments name the extension's program too).
  pgrep -a --ns "$inner" --nslist pid -x kestrelvane-ext | awk '!/--cleanup/ {print $1; exit}'
}

# Up and linked first.
for _ in $(seq 1 300); do
  [ "$(linked_count)" -ge 1 ] && [ -n "$(extension_pid)" ] && break
  kill -0 "$app_pid" 2>/dev/null || fail "the application exited"
  sleep 0.1
done
[ "$(linked_count)" -ge 1 ] || fail "the application never linked"
before=$(linked_count)
old_extension=$(extension_pid)

# The upgrade: the program file replaced by a copy (new inode), then the extension restarted.
cp "$program" "$program.new"
mv "$program.new" "$program"
kill -KILL "$old_extension"
start=$(date +%s%N)
relinked=""
for _ in $(seq 1 100); do
  if [ "$(linked_count)" -gt "$before" ]; then relinked=$(( ($(date +%s%N) - start) / 1000000 )); break; fi
  sleep 0.05
done
[ -n "$relinked" ] || fail "the window did not link again within 5 s of the upgrade"
echo "upgrade: linked again ${relinked} ms after the extension was killed"
[ "$relinked" -le 5000 ] || fail "linked again only after ${relinked} ms"

# 10 s after the upgrade: the picture, no notice, no alert.
while [ $(( ($(date +%s%N) - start) / 1000000 )) -lt 10000 ]; do sleep 0.2; done
kill -0 "$app_pid" 2>/dev/null || fail "the application exited after the upgrade"
window=$(main_window)
[ -n "$window" ] || fail "no Kestrelvane window"
import -display "$display" -window "$window" "$work/shot.png"
cp "$work/shot.png" "$out"
echo "upgrade: $out"
if grep -E 'NOTIFY-USER|需要用户手动重启扩展' "$log"; then
  fail "the upgrade asked for a manual restart"
fi
if [ "$mode" = refuses ]; then
  grep -q '重新启动到新程序' "$log" || fail "the refused application did not relaunch into the new program"
elif grep '重新启动到新程序' "$log"; then
  fail "the application relaunched although the extension accepts it"
fi
alerts=$(xwininfo -display "$display" -root -tree | awk '/\("[^"]*" "Kestrelvane"\)/ {print $1}')
for id in $alerts; do
  [ "$id" = "$window" ] && continue
  if xwininfo -display "$display" -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
    fail "an alert is shown: $(xwininfo -display "$display" -id "$id" | head -n 2 | tail -n 1)"
  fi
done
[ "$(linked_count)" -gt "$before" ] || fail "not linked 10 s after the upgrade"
grep -E '扩展进程 [0-9]+ 异常结束（信号 9）' "$log" >/dev/null || fail "the kill was not named a crash"
echo "upgrade: linked, no notice, no alert"
