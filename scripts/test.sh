#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs every test; then, when clang
# is there, runs each fuzz target for a few seconds over its corpus (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
ctest --preset default
# The Python package, from the source tree against build/default/liblumvex.so. Debian's own
# interpreter: it is the one that python3-pytest and python3-numpy belong to.
/usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests
bash scripts/fuzz.sh 5
