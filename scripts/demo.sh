#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds the command-line host and the library
# (only what the demo runs, so a first run is quick), and runs the demo: the host on the virtual
# handset, through every part of the library, then on real devices: the project's test cameras and
# microphone on a private PipeWire graph that this script starts and stops, then the same cameras
# as V4L2 devices (PipeWire's V4L2 emulation, as a machine without PipeWire would show webcams). Pictures and recordings land in
# build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target lumvex-cli lumvex-test-graph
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

# ---- real devices on a private PipeWire graph (and then through V4L2) ---------------------------------------------------
# lumvex-test-graph starts its own pipewire daemon in a temporary runtime directory with two test
# cameras and a test microphone (tests/pipewire/test_graph.cpp), prints that directory, and stops everything it started
# when it is told to (or when this script, which holds its input, goes). The machine's own
# PipeWire, if any, is not touched: the host finds the private graph through XDG_RUNTIME_DIR.
echo
echo "== a private PipeWire graph with two test cameras and a test microphone"
coproc GRAPH { exec ./build/default/tests/lumvex-test-graph; }
graph_pid=$GRAPH_PID
trap 'kill "$graph_pid" 2>/dev/null || true; wait "$graph_pid" 2>/dev/null || true' EXIT
read -r ready <&"${GRAPH[0]}"
case "$ready" in
  "ready XDG_RUNTIME_DIR="*) export XDG_RUNTIME_DIR="${ready#ready XDG_RUNTIME_DIR=}" ;;
  *) echo "demo: the private PipeWire graph did not start" >&2; exit 1 ;;
esac
unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR
step devices
step controls --camera demo.camera.usb
step stream --camera demo.camera.usb --frames 30 --width 1280 --height 720 --fps 30
step stream --camera demo.camera.front --frames 30
step snapshot --camera demo.camera.front --orientation 1 --out "$out/pipewire-front.png"
step photo --camera demo.camera.usb --out "$out/pipewire-photo.png"
step record --mic demo.mic.usb --seconds 3 --rate 16000 --channels 1 --out "$out/pipewire-recording.wav"
step spectrum --mic demo.mic.usb --seconds 1 --size 4096
kill "$graph_pid"
wait "$graph_pid" || true
trap - EXIT

# ---- V4L2 cameras, as on a machine without PipeWire -----------------------------------------------
# The host runs on the direct platform (LUMVEX_PLATFORM=direct: V4L2 cameras, ALSA microphones) under
# PipeWire's V4L2 emulation (pw-v4l2), which answers the V4L2 calls on /dev/video0 with the private
# graph's camera that PIPEWIRE_V4L2_TARGET names (its object.serial). The emulation needs WirePlumber,
# so this graph runs it; a test camera serves one stream, so each camera streams once.
echo
echo "== the same test cameras as V4L2 devices, through PipeWire's V4L2 emulation"
coproc V4L2GRAPH { exec ./build/default/tests/lumvex-test-graph --wireplumber; }
graph_pid=$V4L2GRAPH_PID
trap 'kill "$graph_pid" 2>/dev/null || true; wait "$graph_pid" 2>/dev/null || true' EXIT
declare -A serial
while read -r line <&"${V4L2GRAPH[0]}"; do
  case "$line" in
    "camera "*) set -- $line; serial[$2]=$4 ;;
    "ready XDG_RUNTIME_DIR="*) export XDG_RUNTIME_DIR="${line#ready XDG_RUNTIME_DIR=}"; break ;;
    *) echo "demo: the private PipeWire graph did not start" >&2; exit 1 ;;
  esac
done
export LUMVEX_PLATFORM=direct LUMVEX_V4L2_DEVICES=/dev/video0
v4l2() { local target=$1; shift; echo; echo "== lumvex $* (V4L2, /dev/video0 = ${target})";
         PIPEWIRE_V4L2_TARGET=${serial[$target]} pw-v4l2 "$lumvex" "$@"; }
v4l2 demo.camera.front devices
# A V4L2 camera's id is "v4l2:<bus info>:<card>", and a card may hold spaces.
front=$(PIPEWIRE_V4L2_TARGET=${serial[demo.camera.front]} pw-v4l2 "$lumvex" devices 2>/dev/null |
        grep -o 'v4l2:[^ ]*:Demo Front Camera' | head -1)
usb=$(PIPEWIRE_V4L2_TARGET=${serial[demo.camera.usb]} pw-v4l2 "$lumvex" devices 2>/dev/null |
      grep -o 'v4l2:[^ ]*:Demo USB Camera' | head -1)
v4l2 demo.camera.front stream --camera "$front" --frames 30
v4l2 demo.camera.usb snapshot --camera "$usb" --orientation 1 --out "$out/v4l2-usb.png"
unset LUMVEX_PLATFORM LUMVEX_V4L2_DEVICES
kill "$graph_pid"
wait "$graph_pid" || true
trap - EXIT

# ---- the live view ------------------------------------------------------------------------------
# A web page with the live picture, the controls, photos and the microphone's spectrum, for a few
# seconds: open the address it prints in a browser on this machine (Ctrl-C ends it sooner).
unset XDG_RUNTIME_DIR
echo
echo "== lumvex --virtual view --seconds ${LUMVEX_DEMO_VIEW_SECONDS:-15}"
"$lumvex" --virtual view --seconds "${LUMVEX_DEMO_VIEW_SECONDS:-15}"
