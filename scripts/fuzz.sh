#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (address and undefined-behaviour
# sanitizers) and runs each for a fixed time, starting from its corpus in tests/fuzz/corpus/<target>.
# New inputs go to a temporary directory, so the run leaves the repository as it was; to keep
# them, merge that directory into the corpus (see tests/fuzz/README.md).
#   bash scripts/fuzz.sh [seconds per target, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang not found, fuzz targets skipped"
  exit 0
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in fuzz_pixel_buffer_output fuzz_audio_spectrum_output fuzz_device_strings \
              fuzz_virtual_camera_description fuzz_frame_converter; do
  corpus=tests/fuzz/corpus/$target
  mkdir -p "$work/$target"
  echo "fuzz: $target for ${seconds}s"
  if ! build/fuzz/tests/fuzz/$target -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$work/" "$work/$target" "$corpus" >"$work/$target.log" 2>&1; then
    cat "$work/$target.log"
    mkdir -p build/fuzz/findings
    cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* build/fuzz/findings/ 2>/dev/null || true
    echo "fuzz: $target failed; the input is kept in build/fuzz/findings/"
    exit 1
  fi
  grep -E "^stat::number_of_executed_units" "$work/$target.log" | sed "s/^/fuzz: $target /" || true
done
echo "fuzz: every target ran clean"
