#!/usr/bin/env bash
# Starts the application (kv-screenshot-app: the shipped window with the testing extension
# under the real supervisor) under Xvfb with a private home and run folder, in network and
# process namespaces of its own, waits until its window has settled and saves a PNG of it.
# Fails when the window does not appear, is blank, or an alert stands over it.
# Usage: screenshot.sh <kv-screenshot-app binary> <output png>
set -euo pipefail
app=$1
out=$2
for tool in Xvfb xwininfo import identify unshare ip; do
  if ! command -v "$tool" >/dev/null; then
    echo "screenshot: $tool is not installed (xvfb, x11-utils, imagemagick, util-linux, iproute2); skipping"
    exit 77
  fi
done
if [ "$(id -u)" != 0 ]; then
  echo "screenshot: the supervisor that runs the extension needs root; skipping"
  exit 77
fi

# A mount namespace of its own with a private /tmp/.X11-unix: an X server started at the same
# time elsewhere (another test, in another network namespace, or one shutting down) removes or
# replaces the socket file of the display number it tries, and the application, in a network
# namespace of its own, reaches the server only through that file.
if [ "${KV_SCREENSHOT_MOUNTS:-}" != private ]; then
  unshare --mount true 2>/dev/null || { echo "screenshot: unshare cannot make a mount namespace here; skipping"; exit 77; }
  KV_SCREENSHOT_MOUNTS=private exec unshare --mount bash "$0" "$@"
fi
mkdir -p /tmp/.X11-unix
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix

work=$(mktemp -d)
app_pid=""
xvfb_pid=""
cleanup() {
  # unshare ignores SIGTERM; its end takes the namespace's processes with it.
  [ -n "$app_pid" ] && { kill -KILL "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null || true; }
  [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number once it is ready (two tests
# choosing by lock files could take the same one).
Xvfb -displayfd 3 -screen 0 1280x1700x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "screenshot: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
display=":$(head -n 1 "$work/display")"
# On a loaded machine the server may answer only seconds after it named its display.
for _ in $(seq 1 300); do xwininfo -display "$display" -root >/dev/null 2>&1 && break; sleep 0.1; done
xwininfo -display "$display" -root >/dev/null 2>&1 || { echo "screenshot: Xvfb on $display does not answer"; cat "$work/xvfb.log"; exit 1; }

mkdir -p "$work/home/Profiles" "$work/xdg-run"
chmod 700 "$work/xdg-run"
# One profile, so that the window has an active one and the extension a rule set.
cat >"$work/home/Profiles/Office.ppx" <<'PROFILE'
<ProxyProfile><ProxyList><Proxy><id>p1</id><type>SOCKS5</type><Options/><Port>1080</Port><Address>127.0.0.1</Address></Proxy></ProxyList><RuleList><Rule><enabled>true</enabled><Name>Web</Name><Action><type>Proxy</type>p1</Action><Ports>80;443</Ports><Targets>*.test</Targets></Rule></RuleList></ProxyProfile>
PROFILE
# A clean environment, but the sanitizers' settings pass through.
sanitizer_env=()
for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
  if [ -n "${!name:-}" ]; then sanitizer_env+=("$name=${!name}"); fi
done
# Its own network namespace (only loopback) and process namespace: every process it starts,
# the supervisor and the extension among them, ends with it; its own /proc, so that the
# extension finds the program of a peer by the pid it sees. The X server is reached through
# its socket file.
env -i "${sanitizer_env[@]}" PATH="$PATH" HOME="$work/home" DISPLAY="$display" QT_QPA_PLATFORM=xcb \
  XDG_RUNTIME_DIR="$work/xdg-run" KESTRELVANE_RUN_DIR="$work/home/run" LANG=C.UTF-8 \
  LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")/../.." && pwd)/lsan.supp" \
  unshare --net --pid --fork --kill-child --mount-proc sh -c 'ip link set lo up && exec "$0" "$1"' "$app" "$work/home" \
  >"$work/app.log" 2>&1 &
app_pid=$!

# The main window is the one 900 wide (an alert may carry the same name).
window=""
for _ in $(seq 1 150); do
  window=$(xwininfo -display "$display" -root -tree 2>/dev/null | awk '/"Kestrelvane": \("[^"]*" "Kestrelvane"\)/ && / 900x/ {print $1; exit}')
  if [ -n "$window" ] && xwininfo -display "$display" -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable'; then
    break
  fi
  window=""
  kill -0 "$app_pid" 2>/dev/null || { echo "screenshot: kestrelvane exited"; cat "$work/app.log"; exit 1; }
  sleep 0.1
done
[ -n "$window" ] || { echo "screenshot: no Kestrelvane window appeared"; cat "$work/app.log"; exit 1; }
# Taken again until the window has painted (more than a handful of colours) and has stayed
# the same for a second: the extension comes up meanwhile, and a window that was just
# mapped (an alert) may not have painted yet.
same=0
previous=""
for _ in $(seq 1 120); do
  sleep 0.25
  import -display "$display" -window "$window" "$work/shot.png"
  [ "$(identify -format '%k' "$work/shot.png" 2>/dev/null || echo 0)" -gt 8 ] || continue
  signature=$(identify -format '%#' "$work/shot.png")
  if [ "$signature" = "$previous" ]; then same=$((same + 1)); else same=0; fi
  previous=$signature
  [ "$same" -ge 4 ] && break
done
cp "$work/shot.png" "$out"
width=$(xwininfo -display "$display" -id "$window" | awk '/Width:/ {print $2}')
echo "screenshot: $out (window $window, width $width)"
[ "$same" -ge 4 ] || { echo "screenshot: the window did not settle"; cat "$work/app.log"; exit 1; }
[ "$(identify -format '%k' "$out")" -gt 8 ] || { echo "screenshot: the window is blank"; exit 1; }
[ "$width" = 900 ] || { echo "screenshot: the window is $width wide, not 900"; exit 1; }
# No alert stands over the window: the only viewable window of the application is the main one.
alerts=$(xwininfo -display "$display" -root -tree | awk '/\("[^"]*" "Kestrelvane"\)/ && !/ 900x/ {print $1}')
for id in $alerts; do
  if xwininfo -display "$display" -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
    echo "screenshot: an alert is shown: $(xwininfo -display "$display" -id "$id" | head -n 2 | tail -n 1)"
    cat "$work/app.log"
    exit 1
  fi
done
# The application quits on SIGTERM (the first process of its namespace; unshare itself
# ignores the signal); with a sanitizer build it reports what it found on the way out.
app=$(pgrep -P "$app_pid" || true)
[ -n "$app" ] && kill -TERM "$app"
for _ in $(seq 1 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
if ! kill -0 "$app_pid" 2>/dev/null; then
  status=0
  wait "$app_pid" || status=$?
  app_pid=""
  [ "$status" = 0 ] || { echo "screenshot: the application ended with status $status"; cat "$work/app.log"; exit 1; }
  # A normal quit is no failure: from the quit request on, app.log holds no warning or error.
  log="$work/home/.local/state/Kestrelvane/app.log"
  [ -f "$log" ] || { echo "screenshot: no app.log at $log"; exit 1; }
  quit_lines=$(awk '/quit requested by signal/ { seen = 1 } seen' "$log")
  [ -n "$quit_lines" ] || { echo "screenshot: app.log does not show the quit"; exit 1; }
  if grep -E '^[0-9-]+ [0-9:.]+ \[(Warning|Error|Severe|Alert|Emergency)\] ' <<<"$quit_lines"; then
    echo "screenshot: the quit logged the warnings or errors above"
    exit 1
  fi
fi
