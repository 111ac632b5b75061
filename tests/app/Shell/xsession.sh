# shellcheck shell=bash
# Sourced by screenshot.sh and upgrade.sh: the window tests' common setup. The sourcing script
# sets `name` (the prefix of its messages) and `work` (its scratch folder) before the steps
# that use them, keeps the application's pid in `app_pid`, and calls x_stop when it ends.

# Skips (77) unless each tool is installed and this runs as root (the supervisor that runs
# the extension needs it). Usage: x_require "<packages>" tool...
x_require() {
  local packages=$1 tool
  shift
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$name: $tool is not installed ($packages); skipping"
      exit 77
    fi
  done
  if [ "$(id -u)" != 0 ]; then
    echo "$name: the supervisor that runs the extension needs root; skipping"
    exit 77
  fi
}

# Runs the script again in a mount namespace of its own with a private /tmp/.X11-unix: an X
# server started at the same time elsewhere (another test, in another network namespace, or
# one shutting down) removes or replaces the socket file of the display number it tries, and
# the application, in a network namespace of its own, reaches the server only through that
# file. Usage: x_private_mounts "$0" "$@"
x_private_mounts() {
  if [ "${KV_X_MOUNTS:-}" != private ]; then
    unshare --mount true 2>/dev/null || { echo "$name: unshare cannot make a mount namespace here; skipping"; exit 77; }
    KV_X_MOUNTS=private exec unshare --mount bash "$@"
  fi
  mkdir -p /tmp/.X11-unix
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
}

# Starts Xvfb with one screen of the given size and sets `display` and `xvfb_pid` once it
# answers. Xvfb picks a free display itself and writes its number once it is ready (two tests
# choosing by lock files could take the same one).
x_start_xvfb() {
  Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "$name: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
  display=":$(head -n 1 "$work/display")"
  # On a loaded machine the server may answer only seconds after it named its display.
  for _ in $(seq 1 300); do xwininfo -display "$display" -root >/dev/null 2>&1 && break; sleep 0.1; done
  xwininfo -display "$display" -root >/dev/null 2>&1 || { echo "$name: Xvfb on $display does not answer"; cat "$work/xvfb.log"; exit 1; }
}

# The application's home ($work/home) with one profile, so that the window has an active one
# and the extension a rule set, and its private runtime folder ($work/xdg-run).
x_prepare_home() {
  mkdir -p "$work/home/Profiles" "$work/xdg-run"
  chmod 700 "$work/xdg-run"
  cat >"$work/home/Profiles/Office.ppx" <<'PROFILE'
<ProxyProfile><ProxyList><Proxy><id>p1</id><type>SOCKS5</type><Options/><Port>1080</Port><Address>127.0.0.1</Address></Proxy></ProxyList><RuleList><Rule><enabled>true</enabled><Name>Web</Name><Action><type>Proxy</type>p1</Action><Ports>80;443</Ports><Targets>*.test</Targets></Rule></RuleList></ProxyProfile>
PROFILE
}

# Sets `app_run`: the command that starts a program for the application in a clean
# environment (the sanitizers' settings pass through) on the X server, in its own network
# namespace (only loopback, set up by the program's shell) and process namespace: every
# process it starts, the supervisor and the extension among them, ends with it; its own /proc,
# so that the extension finds the program of a peer by the pid it sees. The X server is
# reached through its socket file.
x_app_command() {
  local variable
  app_run=(env -i)
  for variable in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    if [ -n "${!variable:-}" ]; then app_run+=("$variable=${!variable}"); fi
  done
  app_run+=(PATH="$PATH" HOME="$work/home" DISPLAY="$display" QT_QPA_PLATFORM=xcb
    XDG_RUNTIME_DIR="$work/xdg-run" KESTRELVANE_RUN_DIR="$work/home/run" LANG=C.UTF-8
    LSAN_OPTIONS="suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/lsan.supp"
    unshare --net --pid --fork --kill-child --mount-proc)
}

# Ends the application's namespaces (unshare ignores SIGTERM; its end takes the namespace's
# processes with it) and Xvfb.
x_stop() {
  [ -n "${app_pid:-}" ] && { kill -KILL "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null || true; }
  [ -n "${xvfb_pid:-}" ] && { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null || true; }
  return 0
}
