#!/usr/bin/env python3
"""CPU per frame of 1080p NV12 frames as NumPy arrays in Python, from a real camera path: the
project's test camera on a private PipeWire graph (build/default/tests/lumvex-test-graph, started
and stopped by this program), read three ways, each in a process of its own, one after the other
in this run:

  lumvex-copy    Camera.stream(): each frame copied out of its handler into the package's memory
  lumvex-borrow  Camera.start(callback, borrow=True): the callback works on the library's own frame
  opencv         OpenCV's GStreamer back end, cv2.VideoCapture("pipewiresrc ! NV12 ! appsink"),
                 linked to the same camera with pw-link (no session manager runs)

Every reader touches one pixel of each frame's luma array. The figure is the reader process's CPU
time (all its threads) per frame over the frames after a warm-up, and its ratio to OpenCV's, with
the frames the library dropped (a fresh producer serves each reader). Run
from the source tree after a build:

    /usr/bin/python3 bench/bench_python_camera.py [--frames N] [--rates 30,60]
"""

import argparse
import os
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
BUILD = os.path.join(SOURCE, "build", "default")
CAMERA = "bench.cam"
WARMUP = 30

READERS = {
    "lumvex-copy": """
        import lumvex
        camera = lumvex.camera(CAMERA)
        camera.preview_resolution = (1920, 1080)
        with camera.stream(metadata=False, timeout=10) as frames:
            for frame in frames:
                luma = frame.planes[0]
                luma[540, 960]
                if tick():
                    break
            print("dropped", camera.statistics().dropped, flush=True)
        camera.close()
    """,
    "lumvex-borrow": """
        import threading
        import lumvex
        camera = lumvex.camera(CAMERA)
        camera.preview_resolution = (1920, 1080)
        done = threading.Event()
        def on_frame(frame):
            luma = frame.planes[0]
            luma[540, 960]
            if tick():
                done.set()
        camera.start(on_frame, borrow=True, metadata=False)
        done.wait(60)
        print("dropped", camera.statistics().dropped, flush=True)
        camera.stop()
        camera.close()
    """,
    "opencv": """
        import subprocess, threading, time
        import cv2
        def link():
            for _ in range(200):
                if subprocess.run(["timeout", "2", "pw-link", CAMERA, "bench.opencv"], capture_output=True).returncode == 0:
                    return
                time.sleep(0.05)
        threading.Thread(target=link, daemon=True).start()
        capture = cv2.VideoCapture("pipewiresrc client-name=bench.opencv ! video/x-raw,format=NV12,width=1920,"
                                   "height=1080 ! appsink max-buffers=1 drop=true sync=false", cv2.CAP_GSTREAMER)
        while capture.isOpened():
            ok, picture = capture.read()
            if not ok:
                break
            picture[540, 960]
            if tick():
                break
        capture.release()
    """,
}

PRELUDE = """
import sys, time
sys.path.insert(0, {python!r})
CAMERA = {camera!r}
_wanted, _warmup = {frames}, {warmup}
_seen = 0
_start = None
def tick():
    global _seen, _start
    _seen += 1
    if _seen == _warmup:
        _start = (time.process_time(), time.monotonic())
    if _seen == _warmup + _wanted:
        cpu, wall = time.process_time() - _start[0], time.monotonic() - _start[1]
        print(f"result {{cpu / _wanted * 1e3:.4f}} {{_wanted / wall:.2f}}", flush=True)
        return True
    return False
"""


def run_reader(name, env, frames):
    code = PRELUDE.format(python=os.path.join(SOURCE, "python"), camera=CAMERA, frames=frames, warmup=WARMUP)
    code += textwrap.dedent(READERS[name])
    result = subprocess.run(["timeout", "120", "/usr/bin/python3", "-c", code], env=env, capture_output=True,
                            text=True)
    figure = None
    for line in result.stdout.splitlines():
        if line.startswith("result "):
            cpu, fps = line.split()[1:]
            figure = [float(cpu), float(fps), "-"]
        elif line.startswith("dropped ") and figure is not None:
            figure[2] = line.split()[1]
    if figure is not None:
        return figure
    sys.stderr.write(f"{name}: no result (exit {result.returncode})\n{result.stderr[-2000:]}\n")
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--rates", default="30,60")
    args = parser.parse_args()

    graph = subprocess.Popen([os.path.join(BUILD, "tests", "lumvex-test-graph")], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        line = graph.stdout.readline().strip()
        if "XDG_RUNTIME_DIR=" not in line:
            sys.exit(f"bench_python_camera: the private graph did not start ({line!r})")
        env = {k: v for k, v in os.environ.items() if k not in ("PIPEWIRE_REMOTE", "DBUS_SESSION_BUS_ADDRESS")}
        env["XDG_RUNTIME_DIR"] = line.split("XDG_RUNTIME_DIR=", 1)[1]
        env["LUMVEX_PLATFORM"] = "pipewire"
        print(f"{'rate':>5} {'reader':<14} {'CPU ms/frame':>13} {'fps':>7} {'vs opencv':>10} {'dropped':>8}")
        for rate in [int(r) for r in args.rates.split(",")]:
            figures = {}
            for name in ("opencv", "lumvex-copy", "lumvex-borrow"):
                # A producer of its own for each reader, so that none inherits what another left.
                camera = subprocess.Popen([os.path.join(BUILD, "tests", "lumvex-test-camera"), "--name", CAMERA,
                                           "--mode", f"nv12:1920x1080@{rate}"], env=env, stdout=subprocess.PIPE,
                                          text=True)
                try:
                    if not camera.stdout.readline().startswith("ready"):
                        sys.exit("bench_python_camera: the test camera did not start")
                    figures[name] = run_reader(name, env, args.frames)
                finally:
                    camera.terminate()
                    camera.wait()
            reference = figures["opencv"][0] if figures["opencv"] else None
            for name, figure in figures.items():
                if figure is None:
                    print(f"{rate:>5} {name:<14} {'-':>13}")
                    continue
                ratio = f"{figure[0] / reference:.2f}x" if reference else "-"
                print(f"{rate:>5} {name:<14} {figure[0]:>13.3f} {figure[1]:>7.1f} {ratio:>10} {figure[2]:>8}")
    finally:
        graph.stdin.close()
        graph.wait(timeout=10)


if __name__ == "__main__":
    main()
