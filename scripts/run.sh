#!/usr/bin/env bash
# Builds everything and starts the extension in the foreground.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh" release
exec "$root/build/extension/kestrelvane-ext" "$@"
