#!/usr/bin/env bash
# Builds everything and starts the application; without a display (no DISPLAY or
# WAYLAND_DISPLAY), or with the argument "ext", starts the extension in the foreground.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh" release
if [ "${1:-}" = ext ] || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; }; then
  [ "${1:-}" = ext ] && shift
  echo "run: no display; starting the extension (kestrelvane-ext) instead of the application"
  exec "$root/build/extension/kestrelvane-ext" "$@"
fi
# The application activates the installed extension (supervisor or systemd unit, polkit
# policy under /usr): install the build first when we may.
if [ "$(id -u)" = 0 ]; then
  echo "run: installing the build under /usr (extension, supervisor, unit, polkit policy)"
  cmake --install "$root/build" --prefix /usr >/dev/null
else
  echo "run: not root; to activate the extension from this build, first run:  sudo cmake --install build --prefix /usr" >&2
fi
exec "$root/build/app/kestrelvane" "$@"
