#!/usr/bin/env python3
"""CPU per frame of the whole consumer process for a camera, the library beside its peers, all on one
producer that no one here wrote, in one run. Run from the source tree after a build:

    python3 bench/bench_camera_peers.py [--rounds 3] [--window 10] [--rates 30,60] [--json FILE]

The producer is GStreamer's "videotestsrc is-live=true pattern=black ! NV12 ! pipewiresink
mode=provide" (gst-launch-1.0, a process of its own, so its drawing and copying are not in the
figures), on a private PipeWire graph with WirePlumber (build/default/tests/lumvex-test-graph
--no-devices --wireplumber, started and stopped by this program; --no-wireplumber runs the graph
without a session manager). The consumers, each in a process of its own:

  bare            a default pw_stream per camera (process callback on the loop thread, buffers
                  mapped) that dequeues each buffer, reads one byte and queues it back
                  (bench/camera_peers/bare.c); the reference of every ratio
  bare-rt         the same with the callback on PipeWire's real-time thread (not run by default)
  lumvex          a C host of the library through include/lumvex.h: finds the camera,
                  LXMediaDeviceStartRunning with a handler that reads one byte of the first plane
                  (bench/camera_peers/lumvex_host.c)
  gstreamer       "pipewiresrc ! video/x-raw,format=NV12 ! appsink sync=false", each sample
                  pulled in appsink's new-sample callback and its buffer mapped and read
                  (bench/camera_peers/gstreamer.c)
  gstreamer-pull  the same, pulled with gst_app_sink_pull_sample in a loop on the main thread
  opencv          OpenCV's GStreamer back end: /usr/bin/python3 cv2.VideoCapture on the same
                  pipeline, read() in a loop, one pixel of each picture read (Debian's
                  python3-opencv; it hands each NV12 frame over as a copy, a 1620x1920 array)

At each rate (NV12 1920x1080, 30 and 60 fps) each consumer streams one camera; then one process
of the library streams 8 cameras (NV12 1280x720 at 30 fps, --cameras) beside one process of 8 bare
consumers (8 streams on one pw_thread_loop, as one program reading 8 cameras would). Every
measurement has fresh producers (pipewiresink in provide mode serves one consumer, and none once
it has been without one for a few hundred milliseconds). pipewiresrc and the bare streams are
linked with pw-link (WirePlumber links pipewiresrc itself where it can); the library links its
own stream.

The figure: the consumer process's CPU time over a window (--window seconds, after --warmup
seconds of streaming), every thread together, divided by the frames it received in that window
(each consumer counts its frames into a small shared file the driver reads from outside, at no
cost to the consumer). CPU is the sum of the kernel's per-thread run time
(/proc/PID/task/*/schedstat, nanoseconds); utime+stime of /proc/PID/stat, counted in 10 ms
ticks, is kept as a check in the JSON (too coarse for about 1 ms of CPU a second). Rounds are
interleaved (every consumer at every rate, then the 8 cameras, --rounds times, the consumers'
order turned each round); the table gives each consumer's median over the rounds, its spread, the
ratio of its median to the bare consumer's median, the frames per second per camera it got, the
frames it missed against the nominal rate over the window and, for the library, the frames its
own statistics say it dropped over the whole session.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
BUILD = os.path.join(SOURCE, "build", "default")
PEERS = os.path.join(BUILD, "bench")
DEFAULT_CONSUMERS = ["bare", "lumvex", "gstreamer", "gstreamer-pull", "opencv"]
ALL_CONSUMERS = DEFAULT_CONSUMERS + ["bare-rt"]

OPENCV_READER = """
import mmap, os, struct, sys
import cv2
path, name, width, height = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
os.ftruncate(fd, 4096)
counters = mmap.mmap(fd, 4096)
capture = cv2.VideoCapture(f"pipewiresrc client-name={name} ! video/x-raw,format=NV12,width={width},"
                           f"height={height} ! appsink max-buffers=1 drop=true sync=false", cv2.CAP_GSTREAMER)
frames = 0
while capture.isOpened():
    ok, picture = capture.read()
    if not ok:
        break
    picture[height // 2, width // 2]
    frames += 1
    struct.pack_into("<Q", counters, 0, frames)
sys.stderr.write("opencv: the capture ended\\n")
"""


def producer_args(name, width, height, rate):
    return ["gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=black", "!",
            f"video/x-raw,format=NV12,width={width},height={height},framerate={rate}/1", "!",
            "pipewiresink", "mode=provide", f"stream-properties=props,node.name={name},media.class=Video/Source"]


def consumer_command(kind, cameras, width, height, rate, counters):
    """The consumer's command line and the (producer, consumer) node names the driver links."""
    if kind in ("bare", "bare-rt"):
        prefix = "bench.peer." + kind
        command = [os.path.join(PEERS, "bench_camera_peer_bare"), "--counters", counters, "--width", str(width),
                   "--height", str(height), "--rate", str(rate), "--streams", str(len(cameras)), "--name", prefix]
        if kind == "bare-rt":
            command.append("--real-time")
        return command, [(camera, f"{prefix}.{i}") for i, camera in enumerate(cameras)]
    if kind == "lumvex":
        return [os.path.join(PEERS, "bench_camera_peer_lumvex"), "--counters", counters, "--cameras",
                ",".join(cameras), "--width", str(width), "--height", str(height)], []
    assert len(cameras) == 1, kind + " reads one camera"
    name = "bench.peer." + kind
    if kind in ("gstreamer", "gstreamer-pull"):
        command = [os.path.join(PEERS, "bench_camera_peer_gstreamer"), "--counters", counters, "--name", name,
                   "--width", str(width), "--height", str(height)]
        if kind == "gstreamer-pull":
            command.append("--pull")
        return command, [(cameras[0], name)]
    if kind == "opencv":
        return ["/usr/bin/python3", "-c", OPENCV_READER, counters, name, str(width), str(height)], [(cameras[0], name)]
    raise ValueError(kind)


def read_counters(path):
    try:
        with open(path, "rb") as f:
            data = f.read(24)
    except FileNotFoundError:
        return 0, 0, False
    if len(data) < 24:
        return 0, 0, False
    frames, dropped, written = struct.unpack("<3Q", data)
    return frames, dropped, written == 1


def process_cpu(pid):
    """(run time of every live thread in ns, utime+stime in ticks, the set of thread ids)."""
    total, tasks = 0, set()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
            tasks.add(task)
        except (FileNotFoundError, ProcessLookupError):
            pass
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return total, int(fields[11]) + int(fields[12]), tasks


class Bench:
    def __init__(self, args, env, work):
        self.args, self.env, self.work = args, env, work
        self.serial = 0
        self.failures = 0

    def tool(self, command, timeout=2):
        return subprocess.run(["timeout", str(timeout)] + command, env=self.env, capture_output=True, text=True)

    def output_ports(self):
        return self.tool(["pw-link", "-o"]).stdout.split()

    def start_producers(self, count, width, height, rate):
        names = [f"bench.cam.{i}" for i in range(count)]
        log = open(os.path.join(self.work, "producers.log"), "a")
        producers = [subprocess.Popen(producer_args(name, width, height, rate), env=self.env, stdout=log,
                                      stderr=log, stdin=subprocess.DEVNULL) for name in names]
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            ports = self.output_ports()
            if all(any(p.startswith(name + ":") for p in ports) for name in names):
                return names, producers
            if any(p.poll() is not None for p in producers):
                break
            time.sleep(0.05)
        self.stop(producers)
        raise RuntimeError("the GStreamer producers did not come up (see producers.log in the work folder)")

    @staticmethod
    def stop(processes, grace=5):
        for p in processes:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + grace
        for p in processes:
            try:
                p.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def measure(self, kind, count, width, height, rate):
        """One measurement with fresh producers: a dict of figures, or None (with the reason printed)."""
        self.serial += 1
        counters = os.path.join(self.work, f"counters.{self.serial}")
        logpath = os.path.join(self.work, f"{kind}.{self.serial}.log")
        names, producers = self.start_producers(count, width, height, rate)
        consumer = None
        try:
            command, links = consumer_command(kind, names, width, height, rate, counters)
            with open(logpath, "w") as log:
                consumer = subprocess.Popen(command, env=self.env, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
            # Link until every camera's frames come (a link made twice is refused, which is harmless).
            deadline = time.monotonic() + 15
            while read_counters(counters)[0] < 3 * count:
                if consumer.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"{kind} got no frames")
                for producer, node in links:
                    self.tool(["pw-link", producer, node])
                time.sleep(0.2)
            time.sleep(self.args.warmup)
            frames0 = read_counters(counters)[0]
            cpu0, ticks0, tasks0 = process_cpu(consumer.pid)
            wall0 = time.monotonic()
            time.sleep(self.args.window)
            frames1 = read_counters(counters)[0]
            cpu1, ticks1, tasks1 = process_cpu(consumer.pid)
            wall1 = time.monotonic()
            if consumer.poll() is not None:
                raise RuntimeError(f"{kind} ended during the window")
            self.stop([consumer])
            frames, wall = frames1 - frames0, wall1 - wall0
            if frames <= 0:
                raise RuntimeError(f"{kind} got no frames in the window")
            _, dropped, written = read_counters(counters)
            hz = os.sysconf("SC_CLK_TCK")
            return {
                "us_per_frame": (cpu1 - cpu0) / 1e3 / frames,
                "us_per_frame_from_ticks": (ticks1 - ticks0) * 1e6 / hz / frames,
                "frames": frames,
                "fps_per_camera": frames / wall / count,
                "missed": round(rate * wall * count) - frames,
                "dropped": dropped if written else None,
                "threads_ended_in_window": len(tasks0 - tasks1),
            }
        except RuntimeError as error:
            with open(logpath) as log:
                tail = log.read()[-1500:]
            sys.stderr.write(f"bench_camera_peers: {error}; its log ({logpath}):\n{tail}\n")
            self.failures += 1
            return None
        finally:
            if consumer is not None:
                self.stop([consumer])
            self.stop(producers)
            try:
                os.unlink(counters)
            except FileNotFoundError:
                pass


def median(values):
    return statistics.median(values) if values else None


def report(title, kinds, runs, reference="bare"):
    print(f"\n{title}")
    print(f"  {'consumer':<15} {'us/frame':>9} {'min-max':>15} {'vs bare':>8} {'per round':>20} {'fps':>6} "
          f"{'missed':>7} {'dropped':>8}")
    reference_runs = runs.get(reference, [])
    reference_median = median([r["us_per_frame"] for r in reference_runs if r])
    summary = {}
    for kind in kinds:
        figures = [r for r in runs.get(kind, []) if r]
        if not figures:
            print(f"  {kind:<15} {'-':>9}   (no measurement)")
            continue
        cpu = [r["us_per_frame"] for r in figures]
        m = median(cpu)
        ratio = m / reference_median if reference_median else None
        # Each round's ratio to the bare consumer of the same round.
        per_round = [a["us_per_frame"] / b["us_per_frame"]
                     for a, b in zip(runs.get(kind, []), reference_runs) if a and b]
        dropped = [r["dropped"] for r in figures if r["dropped"] is not None]
        print(f"  {kind:<15} {m:>9.1f} {min(cpu):>7.1f}-{max(cpu):<7.1f} "
              f"{(f'{ratio:.2f}x' if ratio else '-'):>8} {' '.join(f'{x:.2f}' for x in per_round):>20} "
              f"{median([r['fps_per_camera'] for r in figures]):>6.1f} {sum(r['missed'] for r in figures):>7} "
              f"{(str(sum(dropped)) if dropped else '-'):>8}")
        summary[kind] = {"median_us_per_frame": m, "ratio_to_bare": ratio, "round_ratios_to_bare": per_round,
                         "rounds": runs.get(kind, [])}
    return summary


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--window", type=float, default=10.0, help="seconds measured per consumer")
    parser.add_argument("--warmup", type=float, default=3.0, help="seconds of streaming before the window")
    parser.add_argument("--rates", default="30,60", help="frame rates at 1080p")
    parser.add_argument("--consumers", default=",".join(DEFAULT_CONSUMERS),
                        help=f"of {','.join(ALL_CONSUMERS)}")
    parser.add_argument("--cameras", type=int, default=8, help="cameras of the 720p30 case (0: none)")
    parser.add_argument("--no-wireplumber", action="store_true")
    parser.add_argument("--json", help="write every figure to this file")
    args = parser.parse_args()
    kinds = [k for k in args.consumers.split(",") if k]
    for kind in kinds:
        if kind not in ALL_CONSUMERS:
            sys.exit(f"bench_camera_peers: unknown consumer {kind}")
    if "bare" not in kinds:
        kinds.insert(0, "bare")
    rates = [int(r) for r in args.rates.split(",") if r]
    for program in ["bench_camera_peer_bare", "bench_camera_peer_lumvex"] + \
            (["bench_camera_peer_gstreamer"] if any(k.startswith("gstreamer") for k in kinds) else []):
        if not os.path.exists(os.path.join(PEERS, program)):
            sys.exit(f"bench_camera_peers: {program} is not built (cmake --build --preset default)")
    for tool in ("gst-launch-1.0", "pw-link"):
        if shutil.which(tool) is None:
            sys.exit(f"bench_camera_peers: {tool} is missing (bash scripts/setup.sh)")

    graph_args = [os.path.join(BUILD, "tests", "lumvex-test-graph"), "--no-devices"]
    if not args.no_wireplumber:
        graph_args.append("--wireplumber")
    graph = subprocess.Popen(graph_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    work = tempfile.mkdtemp(prefix="bench-camera-peers-")
    bench = None
    try:
        line = graph.stdout.readline().strip()
        if "XDG_RUNTIME_DIR=" not in line:
            sys.exit(f"bench_camera_peers: the private graph did not start ({line!r})")
        env = {k: v for k, v in os.environ.items()
               if k not in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER")}
        env["XDG_RUNTIME_DIR"] = line.split("XDG_RUNTIME_DIR=", 1)[1]
        env["LUMVEX_PLATFORM"] = "pipewire"
        bench = Bench(args, env, work)
        single = {rate: {k: [] for k in kinds} for rate in rates}
        multi = {"bare": [], "lumvex": []}
        print(f"bench_camera_peers: {args.rounds} rounds, {args.window:g} s windows after {args.warmup:g} s, "
              f"WirePlumber {'off' if args.no_wireplumber else 'on'}", flush=True)
        for round_ in range(args.rounds):
            order = kinds[round_ % len(kinds):] + kinds[:round_ % len(kinds)]
            for rate in rates:
                for kind in order:
                    figure = bench.measure(kind, 1, 1920, 1080, rate)
                    single[rate][kind].append(figure)
                    shown = f"{figure['us_per_frame']:.1f} us/frame, {figure['fps_per_camera']:.1f} fps" \
                        if figure else "failed"
                    print(f"  round {round_ + 1} 1080p{rate} {kind}: {shown}", flush=True)
            if args.cameras > 0:
                for kind in (["bare", "lumvex"] if round_ % 2 == 0 else ["lumvex", "bare"]):
                    figure = bench.measure(kind, args.cameras, 1280, 720, 30)
                    multi[kind].append(figure)
                    shown = f"{figure['us_per_frame']:.1f} us/frame, {figure['fps_per_camera']:.1f} fps" \
                        if figure else "failed"
                    print(f"  round {round_ + 1} {args.cameras}x720p30 {kind}: {shown}", flush=True)
        results = {"rounds": args.rounds, "window_s": args.window, "wireplumber": not args.no_wireplumber}
        for rate in rates:
            results[f"nv12_1080p{rate}"] = report(
                f"NV12 1920x1080 at {rate} fps, 1 camera: CPU of the consumer process per frame", kinds, single[rate])
        if args.cameras > 0:
            results[f"nv12_720p30_x{args.cameras}"] = report(
                f"NV12 1280x720 at 30 fps, {args.cameras} cameras in one process: CPU per frame (all cameras' "
                f"frames)", ["bare", "lumvex"], multi)
        print("\n  us/frame: median over the rounds; vs bare: that median over bare's; per round: each round's "
              "ratio to\n  bare's of the same round; fps: per camera; missed: nominal frames over the windows "
              "minus those\n  received; dropped: the library's own count over its sessions.")
        if args.json:
            with open(args.json, "w") as f:
                json.dump(results, f, indent=1)
    finally:
        graph.stdin.close()
        try:
            graph.wait(timeout=15)
        except subprocess.TimeoutExpired:
            graph.kill()
            graph.wait()
        if bench is not None and bench.failures:
            print(f"bench_camera_peers: the logs are kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
