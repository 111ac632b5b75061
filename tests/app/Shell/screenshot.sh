#!/usr/bin/env bash
# Starts `kestrelvane` under Xvfb with a private home and run folder, waits for its
# window and saves a PNG of it. Fails when the window does not appear.
# Usage: screenshot.sh <kestrelvane binary> <output png>
set -euo pipefail
app=$1
out=$2
for tool in Xvfb xwininfo import; do
  if ! command -v "$tool" >/dev/null; then
    echo "screenshot: $tool is not installed (xvfb, x11-utils, imagemagick); skipping"
    exit 77
  fi
done

work=$(mktemp -d)
app_pid=""
xvfb_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number once it is ready (two tests
# choosing by lock files could take the same one).
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "screenshot: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
display=":$(head -n 1 "$work/display")"
for _ in $(seq 1 50); do xwininfo -display "$display" -root >/dev/null 2>&1 && break; sleep 0.1; done

mkdir -p "$work/home" "$work/run" "$work/xdg-run"
chmod 700 "$work/xdg-run"
# A clean environment, but the sanitizers' settings pass through.
sanitizer_env=()
for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
  if [ -n "${!name:-}" ]; then sanitizer_env+=("$name=${!name}"); fi
done
env -i "${sanitizer_env[@]}" PATH="$PATH" HOME="$work/home" DISPLAY="$display" QT_QPA_PLATFORM=xcb \
  XDG_RUNTIME_DIR="$work/xdg-run" KESTRELVANE_RUN_DIR="$work/run" LANG=C.UTF-8 \
  LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")/../.." && pwd)/lsan.supp" \
  "$app" >"$work/app.log" 2>&1 &
app_pid=$!

# The main window is the one 900 wide (an alert may carry the same name).
window=""
for _ in $(seq 1 150); do
  window=$(xwininfo -display "$display" -root -tree 2>/dev/null | awk '/"Kestrelvane": \("kestrelvane"/ && / 900x/ {print $1; exit}')
  if [ -n "$window" ] && xwininfo -display "$display" -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable'; then
    break
  fi
  window=""
  kill -0 "$app_pid" 2>/dev/null || { echo "screenshot: kestrelvane exited"; cat "$work/app.log"; exit 1; }
  sleep 0.1
done
[ -n "$window" ] || { echo "screenshot: no Kestrelvane window appeared"; cat "$work/app.log"; exit 1; }
# Taken again until the window has painted (more than a handful of colours).
for _ in $(seq 1 50); do
  import -display "$display" -window "$window" "$out"
  [ "$(identify -format '%k' "$out" 2>/dev/null || echo 0)" -gt 8 ] && break
  sleep 0.1
done
width=$(xwininfo -display "$display" -id "$window" | awk '/Width:/ {print $2}')
echo "screenshot: $out (window $window, width $width)"
[ "$width" = 900 ] || { echo "screenshot: the window is $width wide, not 900"; exit 1; }
