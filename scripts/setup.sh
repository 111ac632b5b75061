#!/usr/bin/env bash
# Installs the Debian packages the project needs that are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libasio-dev libpugixml-dev libexpat1-dev nlohmann-json3-dev libfmt-dev libicu-dev
  libnftables-dev nftables libsystemd-dev
  # Host names looked up side by side on each event loop (the system's resolver blocks a thread).
  libc-ares-dev
  qt6-base-dev libarchive-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 curl microsocks dante-server dnsmasq-base bind9-dnsutils dbus-daemon
  redsocks dnsperf
  qt6-qpa-plugins xvfb x11-utils imagemagick fonts-noto-cjk libarchive-tools
  # A window manager under Xvfb: the first window's fit is checked with a real frame.
  openbox
  clang libclang-rt-14-dev
  # The kernel relay: clang compiles its BPF program, bpftool makes the libbpf skeleton that
  # embeds it, libbpf-dev loads it.
  libbpf-dev bpftool
  clang-format-14
  libxml2-utils
  # A TLS server with a self-signed certificate for the host-name tests.
  openssl
  # A real browser (headless) for the capture tests: happy eyeballs, QUIC falling back to TCP.
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: not root; run as root:  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
stamp=/var/lib/apt/periodic/kestrelvane-update-stamp
if [ ! -e "$stamp" ] || [ -n "$(find "$stamp" -mmin +360 2>/dev/null)" ]; then
  apt-get update -qq
  mkdir -p "$(dirname "$stamp")" && touch "$stamp"
fi
apt-get install -y -qq --no-install-recommends "${missing[@]}"
