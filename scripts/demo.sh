#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs the demo: the command-line
# host on the virtual handset, through every part of the library. Pictures and recordings land in
# build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
lumvex=./build/default/lumvex
out=build/demo
mkdir -p "$out"

step() { echo; echo "== lumvex $*"; "$lumvex" "$@"; }
step devices
step controls --camera virtual.camera.back
step stream --camera virtual.camera.back --frames 30 --width 1280 --height 720 --fps 60
step snapshot --camera virtual.camera.back --orientation 1 --out "$out/snapshot.png"
step snapshot --camera virtual.camera.front --orientation 3 --mirror --out "$out/snapshot-front.png"
step photo --camera virtual.camera.back --out "$out/photo.png"
step record --mic virtual.mic.builtin --seconds 1 --rate 16000 --channels 2 --out "$out/recording.wav"
step spectrum --mic virtual.mic.builtin --seconds 1 --size 4096
