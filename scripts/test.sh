#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs every test; then, when clang
# is there, runs each fuzz target for a few seconds over its corpus (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
ctest --preset default
bash scripts/fuzz.sh 5
