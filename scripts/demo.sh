#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs the demo: the command-line
# host on the virtual handset.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
lumvex=./build/default/lumvex
echo
echo "== lumvex devices"
"$lumvex" devices
