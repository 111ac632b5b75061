#!/usr/bin/env bash
# Runs the README's first command, `bash scripts/run.sh`, the way a user does: as root with a
# display (Xvfb), here in network, process and mount namespaces of its own with private XDG
# folders and run folder. Within 15 s of the application's start: its window is shown, the link
# to the extension is connected, empty.ppx is the profile the extension was given, and no alert
# was shown; after SIGTERM the application exits with status 0 and no capture table is left.
# Skips (status 0, with the reason) where it cannot run: not root, or a tool missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${1:-}" != inside ]; then
  skip() { echo "run-sh-check: skipped: $*"; exit 0; }
  [ "$(id -u)" = 0 ] || skip "needs root (the application starts its supervisor as root)"
  for tool in unshare Xvfb xwininfo ip nft; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (util-linux, xvfb, x11-utils, iproute2, nftables)"
  done
  unshare --net --pid --mount --fork true 2>/dev/null || skip "unshare cannot make network, pid and mount namespaces here"
  # Everything it starts (Xvfb, the application, its supervisor and extension) ends with the
  # namespace's first process.
  exec unshare --net --pid --mount --fork --kill-child --mount-proc bash "$0" inside
fi

fail() {
  echo "run-sh-check: FAILED: $*"
  echo "---- run.sh output"; tail -n 40 "$work/run.out" 2>/dev/null || true
  echo "---- app.log"; tail -n 60 "$state/Kestrelvane/app.log" 2>/dev/null || true
  echo "---- lifecycle.log"; tail -n 20 "$state/Kestrelvane/lifecycle.log" 2>/dev/null || true
  exit 1
}

ip link set lo up
# The X server's socket file in a /tmp/.X11-unix of this namespace's own: a server in another
# network namespace does not see this one's display as taken and would replace its file.
mkdir -p /tmp/.X11-unix
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
# The machine's systemd (if any) is not this check's business: the application uses the local
# supervisor, which run.sh installs into the build tree.
[ -d /run/systemd ] && mount -t tmpfs tmpfs /run/systemd

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
state="$work/state"
mkdir -p "$work/home" "$work/config/Kestrelvane" "$work/data" "$state" "$work/xdg-run" "$work/run"
chmod 700 "$work/xdg-run"
# Debug lines, so that the profile handed to the extension is logged.
printf '[General]\ncom.quorvalis.kestrelvane.logLevel=1\ncom.quorvalis.kestrelvane.logLevel_set=true\n' \
  >"$work/config/Kestrelvane/kestrelvane.conf"

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
display=":$(head -n 1 "$work/display")"

env -i PATH="$PATH" HOME="$work/home" LANG=C.UTF-8 DISPLAY="$display" QT_QPA_PLATFORM=xcb \
  XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$state" \
  XDG_RUNTIME_DIR="$work/xdg-run" KESTRELVANE_RUN_DIR="$work/run" \
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-system-bus" \
  bash "$root/scripts/run.sh" >"$work/run.out" 2>&1 &
app=$!   # run.sh ends by exec'ing the application

log="$state/Kestrelvane/app.log"
# The build step is a no-op on a built tree; a build from scratch is bounded too.
for _ in $(seq 1 9000); do
  [ -s "$log" ] && break
  kill -0 "$app" 2>/dev/null || fail "run.sh ended before the application started"
  sleep 0.1
done
[ -s "$log" ] || fail "the application did not start"

has() { grep -qF -- "$1" "$log" 2>/dev/null; }
main_window() {
  local id
  for id in $(xwininfo -display "$display" -root -tree 2>/dev/null |
    awk '/"Kestrelvane": \("[^"]*" "Kestrelvane"\)/ {print $1}'); do
    xwininfo -display "$display" -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && return 0
  done
  return 1
}
# The viewable windows of the application other than its main window, one line each as
# xwininfo names them. A window that Qt maps for a moment before it has a name shows here too:
# only one still there at the next look is an alert.
alert_windows() {
  local id
  for id in $(xwininfo -display "$display" -root -tree 2>/dev/null |
    awk '/\("[^"]*" "Kestrelvane"\)/ && !/"Kestrelvane": / {print $1}'); do
    xwininfo -display "$display" -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' &&
      xwininfo -display "$display" -root -tree 2>/dev/null | grep -F -- "$id " | sed 's/^ *//'
  done
  return 0
}
deadline=$((SECONDS + 15))
window=no linked=no profile=no seen=
while [ "$SECONDS" -lt "$deadline" ]; do
  kill -0 "$app" 2>/dev/null || fail "the application exited"
  has "显示对话框: " && fail "an alert was shown: $(grep -F '显示对话框: ' "$log" | head -n 1)"
  shown=$(alert_windows)
  [ -n "$shown" ] && [ "$shown" = "$seen" ] && fail "an alert window is shown: $shown"
  seen=$shown
  main_window && window=yes
  has "扩展安装和连接成功完成" && linked=yes
  has "sendProfile empty.ppx to xpc server: true" && profile=yes
  [ "$window/$linked/$profile" = yes/yes/yes ] && break
  sleep 0.2
done
[ "$window" = yes ] || fail "no Kestrelvane window within 15 s"
[ "$linked" = yes ] || fail "the link was not connected within 15 s"
[ "$profile" = yes ] || fail "empty.ppx was not handed to the extension within 15 s"
nft list table inet kestrelvane >/dev/null 2>&1 || fail "no capture table while the application runs"

kill -TERM "$app"
for _ in $(seq 1 150); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "the application did not end within 15 s of SIGTERM"
status=0
wait "$app" || status=$?
[ "$status" = 0 ] || fail "the application ended with status $status"
has "显示对话框: " && fail "an alert was shown while quitting"
nft list table inet kestrelvane >/dev/null 2>&1 && fail "the capture table is left after the application quit"
echo "run-sh-check: passed (window, link, empty.ppx, no alert, exit 0, no capture table)"
