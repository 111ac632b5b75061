#!/usr/bin/env bash
# Installs the Debian packages the project needs that are missing. Usage: setup.sh [build kind]
# As root it installs every missing package. Another user cannot install: a missing package
# that the build needs ends it (status 1, naming them); missing packages only the tests, the
# checks and the benchmarks use are named, and it goes on (their tests skip).
# The build kind (build.sh's) adds what that kind alone needs (sanitize: the sanitizer runtime);
# none: what every kind needs.
# KV_SETUP_ASSUME_MISSING (package names) counts those as missing: for checking this script.
set -euo pipefail
kind=${1:-all}

# What the build itself needs: compilers, CMake and Ninja, the libraries' -dev packages, and
# clang, bpftool and libbpf for the BPF programs.
build_packages=(
  build-essential cmake ninja-build pkg-config
  libasio-dev libpugixml-dev libexpat1-dev nlohmann-json3-dev libfmt-dev libicu-dev
  libnftables-dev libsystemd-dev
  # Host names looked up side by side on each event loop (the system's resolver blocks a thread).
  libc-ares-dev
  qt6-base-dev libarchive-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang
  # The kernel relay: clang compiles its BPF program, bpftool makes the libbpf skeleton that
  # embeds it, libbpf-dev loads it.
  libbpf-dev bpftool
)
# The sanitizer runtime of clang: the sanitize tree and the fuzz targets.
case "$kind" in
  sanitize|all) build_packages+=(libclang-rt-14-dev) ;;
esac

# What only the tests, the checks and the benchmarks use; the rest builds without them.
other_packages=(
  ccache
  nftables iproute2 curl microsocks dante-server dnsmasq-base bind9-dnsutils dbus-daemon
  redsocks dnsperf
  # The relay torture run reads the relay program's counters (bpftool's JSON).
  jq
  qt6-qpa-plugins xvfb x11-utils imagemagick fonts-noto-cjk libarchive-tools
  # A window manager under Xvfb: the first window's fit is checked with a real frame.
  openbox
  clang-format-14
  libxml2-utils
  # A TLS server with a self-signed certificate for the host-name tests.
  openssl
  # A real browser (headless) for the capture tests: happy eyeballs, QUIC falling back to TCP.
  chromium
)
[ "$kind" = sanitize ] || [ "$kind" = all ] || other_packages+=(libclang-rt-14-dev)

assumed_missing=" ${KV_SETUP_ASSUME_MISSING:-} "
# One question to dpkg for all of them: the installed ones, between spaces.
# (It fails for a name it has never seen.)
installed=" $({ dpkg-query -W -f='${Package} ${Status}\n' "${build_packages[@]}" "${other_packages[@]}" 2>/dev/null ||
  true; } | awk '/ install ok installed$/ { printf "%s ", $1 }')"
# The packages of the arguments that are not installed.
missing_of() {
  for p in "$@"; do
    if [[ "$assumed_missing" == *" $p "* || "$installed" != *" $p "* ]]; then
      echo "$p"
    fi
  done
}
mapfile -t missing_build < <(missing_of "${build_packages[@]}")
mapfile -t missing_other < <(missing_of "${other_packages[@]}")
missing=("${missing_build[@]}" "${missing_other[@]}")

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  if [ ${#missing_build[@]} -ne 0 ]; then
    echo "setup: the build needs ${missing_build[*]}" >&2
    echo "setup: not root; run as root:  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: not installed: ${missing_other[*]}; the build goes on, and the tests that need them skip" >&2
  echo "setup: to install them, as root:  apt-get update && apt-get install -y ${missing_other[*]}" >&2
  exit 0
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
stamp=/var/lib/apt/periodic/kestrelvane-update-stamp
if [ ! -e "$stamp" ] || [ -n "$(find "$stamp" -mmin +360 2>/dev/null)" ]; then
  apt-get update -qq
  mkdir -p "$(dirname "$stamp")" && touch "$stamp"
fi
apt-get install -y -qq --no-install-recommends "${missing[@]}"
