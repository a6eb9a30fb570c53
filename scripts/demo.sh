#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds the command-line host and the library
# (only what the demo runs, so a first run is quick), and runs the demo: the host on the virtual
# handset, through every part of the library. Pictures and recordings land in build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target lumvex-cli
lumvex=./build/default/lumvex
out=build/demo
mkdir -p "$out"

step() { echo; echo "== lumvex $*"; "$lumvex" "$@"; }

# ---- the virtual handset ------------------------------------------------------------------------
step --virtual devices
step --virtual controls --camera virtual.camera.back
step --virtual stream --camera virtual.camera.back --frames 30 --width 1280 --height 720 --fps 60
step --virtual snapshot --camera virtual.camera.back --orientation 1 --out "$out/snapshot.png"
step --virtual snapshot --camera virtual.camera.front --orientation 3 --mirror --out "$out/snapshot-front.png"
step --virtual photo --camera virtual.camera.back --out "$out/photo.png"
step --virtual record --mic virtual.mic.builtin --seconds 1 --rate 16000 --channels 2 --out "$out/recording.wav"
step --virtual spectrum --mic virtual.mic.builtin --seconds 1 --size 4096

# ---- real devices on a private PipeWire graph ---------------------------------------------------
# To come: a private PipeWire daemon with the project's test cameras, started and stopped by this
# script (by pid), and the same steps without --virtual against it.
