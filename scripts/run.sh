#!/usr/bin/env bash
# Builds everything and starts the application; without a display (no DISPLAY or
# WAYLAND_DISPLAY), or with the argument "ext", starts the extension in the foreground.
#
# As root the build is installed first, and the application runs from the installed copy, so
# that it activates the programs installed beside it (docs/activation.md):
#   - without systemd (the local supervisor): into build/stage, nothing outside the tree;
#   - with systemd: under /usr, where systemd finds the unit and polkit the policy (the build
#     is configured for that prefix).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
display=yes
if [ "${1:-}" = ext ] || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; }; then display=; fi
systemd=
[ -d /run/systemd/system ] && systemd=yes
if [ -n "$display" ] && [ "$(id -u)" = 0 ] && [ -n "$systemd" ]; then
  export KV_CMAKE_FLAGS="${KV_CMAKE_FLAGS:-} -DCMAKE_INSTALL_PREFIX=/usr"
fi
bash "$root/scripts/build.sh" release
if [ -z "$display" ]; then
  [ "${1:-}" = ext ] && shift
  echo "run: no display; starting the extension (kestrelvane-ext) instead of the application"
  exec "$root/build/extension/kestrelvane-ext" "$@"
fi
if [ "$(id -u)" != 0 ]; then
  echo "run: not root; to activate the extension from this build, first run:  sudo cmake --install build --prefix /usr" >&2
  exec "$root/build/app/kestrelvane" "$@"
fi
if [ -n "$systemd" ]; then
  echo "run: installing the build under /usr (extension, supervisor, unit, polkit policy)"
  cmake --install "$root/build" --prefix /usr >/dev/null
  exec /usr/bin/kestrelvane "$@"
fi
stage="$root/build/stage"
echo "run: installing the build into $stage; the application runs from there with its supervisor"
cmake --install "$root/build" --prefix "$stage" >/dev/null
exec "$stage/bin/kestrelvane" "$@"
