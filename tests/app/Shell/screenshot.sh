#!/usr/bin/env bash
# Starts the application (kv-screenshot-app: the shipped window with the testing extension
# under the real supervisor) under Xvfb with a private home and run folder, in network and
# process namespaces of its own, waits until its window has settled and saves a PNG of it.
# Fails when the window does not appear, is blank, or an alert stands over it.
# Usage: screenshot.sh <kv-screenshot-app binary> <output png>
set -euo pipefail
app=$1
out=$2
name=screenshot
# shellcheck source=tests/app/Shell/xsession.sh
. "$(dirname "$0")/xsession.sh"
x_require "xvfb, x11-utils, imagemagick, util-linux, iproute2" Xvfb xwininfo import identify unshare ip
x_private_mounts "$0" "$@"

work=$(mktemp -d)
app_pid=""
xvfb_pid=""
cleanup() {
  x_stop
  rm -rf "$work"
}
trap cleanup EXIT

x_start_xvfb 1280x1700x24
x_prepare_home
x_app_command
"${app_run[@]}" sh -c 'ip link set lo up && exec "$0" "$1"' "$app" "$work/home" >"$work/app.log" 2>&1 &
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
