#!/usr/bin/env python3
"""CPU per frame of the whole consumer process for a camera, the library beside its peers, all on one
producer that no one here wrote, in one run. Run from the source tree after a build:

    python3 bench/bench_camera_peers.py [--rounds 3] [--window 10] [--sequential] [--json FILE]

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
consumer has producers of its own, started fresh for each measurement (pipewiresink in provide
mode serves one consumer, and none once it has been without one for a few hundred milliseconds).
pipewiresrc and the bare streams are linked with pw-link (WirePlumber links pipewiresrc itself
where it can); the library links its own stream.

The figure: the consumer process's CPU time over a window (--window seconds, after --warmup
seconds of streaming), every thread together, divided by the frames it received in that window
(each consumer counts its frames into a small shared file the driver reads from outside, at no
cost to the consumer). CPU is the sum of the kernel's per-thread run time
(/proc/PID/task/*/schedstat, nanoseconds); utime+stime of /proc/PID/stat, counted in 10 ms
ticks, is kept as a check in the JSON (too coarse for about 1 ms of CPU a second).

Side by side (the default): each consumer is measured together with a bare consumer of its own
(each with its own producer; the bare one is started first in every other round) over the same
window, so that both see the same load of the machine, which on a shared machine moves the CPU of
a 30-60 us frame by tens of percent from one minute to the next. The bare consumer is also
measured beside a second bare one: the spread of that ratio around 1.00 is the noise of the
method on the machine. With --sequential each consumer runs alone instead, one after the other,
and the ratio is that of the medians. Rounds are interleaved either way (every consumer at every
rate, then the 8 cameras, --rounds times, the consumers' order turned each round). For a figure
within a few percent, run more rounds of fewer consumers, e.g. --consumers lumvex --rounds 9.

The table gives each consumer's median CPU per frame over the rounds and its spread, its ratio
to the bare consumer (side by side: the median of the rounds' ratios to their partners; one after
the other: the ratio of the medians) and each round's ratio, the frames per second per camera,
the slowest camera's rate, the frames missed against the nominal rate over the windows and, for
the library, the frames its own statistics say it dropped over its sessions.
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
path, name, target, width, height = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
os.ftruncate(fd, 4096)
counters = mmap.mmap(fd, 4096)
capture = cv2.VideoCapture(f"pipewiresrc client-name={name} target-object={target} ! video/x-raw,format=NV12,"
                           f"width={width},height={height} ! appsink max-buffers=1 drop=true sync=false",
                           cv2.CAP_GSTREAMER)
frames = 0
while capture.isOpened():
    ok, picture = capture.read()
    if not ok:
        break
    picture[height // 2, width // 2]
    frames += 1
    struct.pack_into("<Q", counters, 0, frames)
    struct.pack_into("<Q", counters, 24, frames)
sys.stderr.write("opencv: the capture ended\\n")
"""


def producer_args(name, width, height, rate):
    return ["gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=black", "!",
            f"video/x-raw,format=NV12,width={width},height={height},framerate={rate}/1", "!",
            "pipewiresink", "mode=provide", f"stream-properties=props,node.name={name},media.class=Video/Source"]


def consumer_command(kind, tag, cameras, width, height, rate, counters):
    """The consumer's command line and, per camera, the (producer, consumer) node names the driver
    links (none for the library, which links its own streams)."""
    prefix = f"bench.peer.{kind}.{tag}"
    if kind in ("bare", "bare-rt"):
        command = [os.path.join(PEERS, "bench_camera_peer_bare"), "--counters", counters, "--width", str(width),
                   "--height", str(height), "--rate", str(rate), "--streams", str(len(cameras)), "--name", prefix]
        if kind == "bare-rt":
            command.append("--real-time")
        return command, [(camera, f"{prefix}.{i}") for i, camera in enumerate(cameras)]
    if kind == "lumvex":
        return [os.path.join(PEERS, "bench_camera_peer_lumvex"), "--counters", counters, "--cameras",
                ",".join(cameras), "--width", str(width), "--height", str(height)], []
    assert len(cameras) == 1, kind + " reads one camera"
    if kind in ("gstreamer", "gstreamer-pull"):
        command = [os.path.join(PEERS, "bench_camera_peer_gstreamer"), "--counters", counters, "--name", prefix,
                   "--target", cameras[0], "--width", str(width), "--height", str(height)]
        if kind == "gstreamer-pull":
            command.append("--pull")
        return command, [(cameras[0], prefix)]
    if kind == "opencv":
        return ["/usr/bin/python3", "-c", OPENCV_READER, counters, prefix, cameras[0], str(width), str(height)], \
            [(cameras[0], prefix)]
    raise ValueError(kind)


def read_counters(path, cameras=0):
    """(frames, dropped, whether dropped is written, [frames of each of the first cameras])."""
    try:
        with open(path, "rb") as f:
            data = f.read(24 + 8 * cameras)
    except FileNotFoundError:
        data = b""
    if len(data) < 24 + 8 * cameras:
        return 0, 0, False, [0] * cameras
    frames, dropped, written = struct.unpack_from("<3Q", data)
    return frames, dropped, written == 1, list(struct.unpack_from(f"<{cameras}Q", data, 24))


def process_cpu(pid):
    """(run time of every live thread in ns, utime+stime in ticks, the set of thread ids, context
    switches of every live thread, run time in ns by thread name)."""
    total, tasks, switches, by_name = 0, set(), 0, {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                ns = int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{task}/status") as f:
                switches += sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                name = f.read().strip()
        except (FileNotFoundError, ProcessLookupError):
            continue
        total += ns
        by_name[name] = by_name.get(name, 0) + ns
        tasks.add(task)
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return total, int(fields[11]) + int(fields[12]), tasks, switches, by_name


class Party:
    """One consumer process and its producers within a measurement."""

    def __init__(self, kind, cameras, width, height, rate, tag, work):
        self.kind, self.count, self.width, self.height, self.rate = kind, cameras, width, height, rate
        self.tag = tag
        self.names = [f"bench.cam.{tag}.{i}" for i in range(cameras)]
        self.counters = os.path.join(work, f"counters.{tag}")
        self.logpath = os.path.join(work, f"{kind}.{tag}.log")
        self.producers, self.consumer, self.links = [], None, []

    def frames_per_camera(self):
        return read_counters(self.counters, self.count)[3]

    def snapshot(self):
        frames, _, _, cameras = read_counters(self.counters, self.count)
        cpu, ticks, tasks, switches, by_name = process_cpu(self.consumer.pid)
        return frames, cameras, cpu, ticks, tasks, time.monotonic(), switches, by_name

    def figures(self, before, after):
        frames, wall = after[0] - before[0], after[5] - before[5]
        if frames <= 0:
            raise RuntimeError(f"{self.kind} got no frames in the window")
        return {
            "us_per_frame": (after[2] - before[2]) / 1e3 / frames,
            "us_per_frame_from_ticks": (after[3] - before[3]) * 1e6 / os.sysconf("SC_CLK_TCK") / frames,
            "frames": frames,
            "switches_per_frame": (after[6] - before[6]) / frames,
            "us_per_frame_by_thread": {name: (ns - before[7].get(name, 0)) / 1e3 / frames
                                       for name, ns in after[7].items()},
            "fps_per_camera": frames / wall / self.count,
            "slowest_camera_fps": min(b - a for a, b in zip(before[1], after[1])) / wall,
            "missed": round(self.rate * wall * self.count) - frames,
            "threads_ended_in_window": len(before[4] - after[4]),
        }


class Bench:
    def __init__(self, args, env, work):
        self.args, self.env, self.work = args, env, work
        self.serial = 0
        self.failures = 0

    def tool(self, command, timeout=2):
        return subprocess.run(["timeout", str(timeout)] + command, env=self.env, capture_output=True, text=True)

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

    def links(self):
        """The graph's links as (output node, input node) names, from pw-link -l."""
        pairs, port = [], None
        for line in self.tool(["pw-link", "-l"]).stdout.splitlines():
            if not line.startswith(" "):
                port = line.strip()
            elif line.strip().startswith("|->") and port:
                pairs.append((port.rsplit(":", 1)[0], line.strip()[3:].strip().rsplit(":", 1)[0]))
        return pairs

    def check_links(self, parties):
        """Each producer feeds exactly one consumer, the one of its own party (a session manager that
        linked a consumer to another party's producer would spoil both figures)."""
        links = self.links()
        for party in parties:
            for i, name in enumerate(party.names):
                fed = {consumer for producer, consumer in links if producer == name}
                expected = {party.links[i][1]} if i < len(party.links) else None
                if len(fed) != 1 or (expected is not None and fed != expected):
                    raise RuntimeError(f"{name} feeds {sorted(fed) or 'nothing'}, not only its own consumer", party)
            for node in {node for _, node in party.links}:
                feeding = {producer for producer, consumer in links if consumer == node}
                if feeding - set(party.names) or len(feeding) != 1:
                    raise RuntimeError(f"{node} is fed by {sorted(feeding)}", party)

    def start_producers(self, parties):
        names = []
        with open(os.path.join(self.work, "producers.log"), "a") as log:
            for party in parties:
                for name in party.names:
                    party.producers.append(subprocess.Popen(
                        producer_args(name, party.width, party.height, party.rate), env=self.env, stdout=log,
                        stderr=log, stdin=subprocess.DEVNULL))
                    names.append(name)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            ports = self.tool(["pw-link", "-o"]).stdout.split()
            if all(any(p.startswith(name + ":") for p in ports) for name in names):
                return
            if any(p.poll() is not None for party in parties for p in party.producers):
                break
            time.sleep(0.05)
        raise RuntimeError("the GStreamer producers did not come up (see producers.log)")

    def measure(self, specs):
        """Measures the consumers of specs [(kind, cameras, width, height, rate)] together, each in its
        own process with fresh producers of its own, over one window: a list of dicts of figures in the
        order of specs, or None (with the reason printed) if any of them failed."""
        parties = []
        for spec in specs:
            self.serial += 1
            parties.append(Party(*spec, tag=self.serial, work=self.work))
        try:
            self.start_producers(parties)
            for party in parties:
                command, party.links = consumer_command(party.kind, party.tag, party.names, party.width,
                                                        party.height, party.rate, party.counters)
                if self.args.cpus:
                    command = ["taskset", "-c", self.args.cpus] + command
                with open(party.logpath, "w") as log:
                    party.consumer = subprocess.Popen(command, env=self.env, stdout=log, stderr=log,
                                                      stdin=subprocess.DEVNULL)
            # Link each camera until its frames come (a link made twice is refused, which is harmless).
            deadline = time.monotonic() + 15
            for party in parties:
                while True:
                    waiting = [i for i, n in enumerate(party.frames_per_camera()) if n < 3]
                    if not waiting:
                        break
                    if party.consumer.poll() is not None or time.monotonic() > deadline:
                        raise RuntimeError(f"{party.kind} got no frames from camera(s) {waiting}", party)
                    for i in waiting:
                        if i < len(party.links):
                            self.tool(["pw-link", *party.links[i]])
                    time.sleep(0.2)
            self.check_links(parties)
            time.sleep(self.args.warmup)
            before = [party.snapshot() for party in parties]
            time.sleep(self.args.window)
            after = [party.snapshot() for party in reversed(parties)][::-1]
            for party in parties:
                if party.consumer.poll() is not None:
                    raise RuntimeError(f"{party.kind} ended during the window", party)
            results = [party.figures(b, a) for party, b, a in zip(parties, before, after)]
            self.stop([party.consumer for party in parties])
            for party, result in zip(parties, results):
                _, dropped, written, _ = read_counters(party.counters)
                result["dropped"] = dropped if written else None
            return results
        except RuntimeError as error:
            party = error.args[1] if len(error.args) > 1 else None
            tail = ""
            if party is not None and os.path.exists(party.logpath):
                with open(party.logpath) as log:
                    tail = f"; its log ({party.logpath}):\n" + log.read()[-1500:]
            sys.stderr.write(f"bench_camera_peers: {error.args[0]}{tail}\n")
            self.failures += 1
            return None
        finally:
            self.stop([party.consumer for party in parties if party.consumer is not None])
            self.stop([p for party in parties for p in party.producers])
            for party in parties:
                if os.path.exists(party.counters):
                    os.unlink(party.counters)


def median(values):
    return statistics.median(values) if values else None


def report(title, kinds, runs, side_by_side):
    """Prints one table; runs[kind] holds one entry per round: {"self": figures, "partner": figures of
    the bare consumer beside it, or None}, or None for a failed round."""
    print(f"\n{title}")
    print(f"  {'consumer':<15} {'us/frame':>9} {'min-max':>13} {'bare':>6} {'vs bare':>8} {'per round':>20} "
          f"{'cs/fr':>5} {'fps':>5} {'slowest':>7} {'missed':>6} {'dropped':>7} {'lumvex/it':>9}")
    bare_alone = [e["self"]["us_per_frame"] for e in runs.get("bare", []) if e]
    library = median([e["self"]["us_per_frame"] for e in runs.get("lumvex", []) if e])
    summary, threads = {}, {}
    for kind in kinds:
        entries = [e for e in runs.get(kind, []) if e]
        if not entries:
            print(f"  {kind:<15} {'-':>9}   (no measurement)")
            continue
        cpu = [e["self"]["us_per_frame"] for e in entries]
        if side_by_side:
            partner = [e["partner"]["us_per_frame"] for e in entries]
            per_round = [a / b for a, b in zip(cpu, partner)]
            ratio = median(per_round)
        else:
            partner = bare_alone
            per_round = [a["self"]["us_per_frame"] / b["self"]["us_per_frame"]
                         for a, b in zip(runs.get(kind, []), runs.get("bare", [])) if a and b]
            ratio = median(cpu) / median(partner) if partner else None
        figures = [e["self"] for e in entries]
        dropped = [r["dropped"] for r in figures if r["dropped"] is not None]
        spread = f"{min(cpu):.1f}-{max(cpu):.1f}"
        print(f"  {kind:<15} {median(cpu):>9.1f} {spread:>13} "
              f"{(f'{median(partner):.1f}' if partner else '-'):>6} {(f'{ratio:.2f}x' if ratio else '-'):>8} "
              f"{' '.join(f'{x:.2f}' for x in per_round):>20} "
              f"{median([r['switches_per_frame'] for r in figures]):>5.1f} "
              f"{median([r['fps_per_camera'] for r in figures]):>5.1f} "
              f"{min(r['slowest_camera_fps'] for r in figures):>7.1f} {sum(r['missed'] for r in figures):>6} "
              f"{(str(sum(dropped)) if dropped else '-'):>7} "
              f"{(f'{library / median(cpu):.2f}x' if library else '-'):>9}")
        threads[kind] = min(figures, key=lambda r: abs(r["us_per_frame"] - median(cpu)))["us_per_frame_by_thread"]
        summary[kind] = {"median_us_per_frame": median(cpu), "bare_median_us_per_frame": median(partner),
                         "ratio_to_bare": ratio, "round_ratios_to_bare": per_round,
                         "library_median_over_this": library / median(cpu) if library else None,
                         "rounds": runs.get(kind, [])}
    # Where the CPU of the bare consumer and of the library goes, by thread name (libpipewire's
    # real-time data thread keeps the process's name, as does the main thread, which sleeps), in the
    # round nearest the median.
    for kind in ("bare", "lumvex"):
        if kind in threads:
            shown = ", ".join(f"{name} {us:.1f}" for name, us in sorted(threads[kind].items(), key=lambda x: -x[1])
                              if us >= 0.5)
            print(f"  {kind} us/frame by thread: {shown}")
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
    parser.add_argument("--sequential", action="store_true",
                        help="measure each consumer alone instead of beside a bare consumer")
    parser.add_argument("--cpus", help="run the consumers on these CPUs only (taskset -c LIST), producers anywhere")
    parser.add_argument("--no-wireplumber", action="store_true")
    parser.add_argument("--json", help="write every figure to this file")
    args = parser.parse_args()
    # A SIGTERM stops the run as Ctrl-C does: every process started here is stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("bench_camera_peers: stopped"))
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
        side_by_side = not args.sequential

        def run(label, kind, cameras, width, height, rate, partner_first):
            specs = [(kind, cameras, width, height, rate)]
            if side_by_side:
                specs.insert(0 if partner_first else 1, ("bare", cameras, width, height, rate))
            result = bench.measure(specs)
            if result is not None and side_by_side and partner_first:
                result.reverse()
            entry = {"self": result[0], "partner": result[1] if side_by_side else None} if result else None
            if entry is None:
                shown = "failed"
            else:
                shown = f"{entry['self']['us_per_frame']:.1f} us/frame, {entry['self']['fps_per_camera']:.1f} fps"
                if side_by_side:
                    partner = entry["partner"]["us_per_frame"]
                    shown += f"; bare beside it {partner:.1f} ({entry['self']['us_per_frame'] / partner:.2f}x)"
            print(f"  {label} {kind}: {shown}", flush=True)
            return entry

        single = {rate: {k: [] for k in kinds} for rate in rates}
        multi = {"bare": [], "lumvex": []}
        print(f"bench_camera_peers: {args.rounds} rounds, {args.window:g} s windows after {args.warmup:g} s, "
              f"{'side by side with a bare consumer' if side_by_side else 'one consumer at a time'}, "
              f"WirePlumber {'off' if args.no_wireplumber else 'on'}", flush=True)
        for round_ in range(args.rounds):
            order = kinds[round_ % len(kinds):] + kinds[:round_ % len(kinds)]
            for rate in rates:
                for kind in order:
                    single[rate][kind].append(run(f"round {round_ + 1} 1080p{rate}", kind, 1, 1920, 1080, rate,
                                                  round_ % 2 == 1))
            if args.cameras > 0:
                for kind in (["bare", "lumvex"] if round_ % 2 == 0 else ["lumvex", "bare"]):
                    multi[kind].append(run(f"round {round_ + 1} {args.cameras}x720p30", kind, args.cameras, 1280,
                                           720, 30, round_ % 2 == 1))
        results = {"rounds": args.rounds, "window_s": args.window, "warmup_s": args.warmup,
                   "side_by_side": side_by_side, "wireplumber": not args.no_wireplumber}
        for rate in rates:
            results[f"nv12_1080p{rate}"] = report(
                f"NV12 1920x1080 at {rate} fps, 1 camera: CPU of the consumer process per frame", kinds, single[rate],
                side_by_side)
        if args.cameras > 0:
            results[f"nv12_720p30_x{args.cameras}"] = report(
                f"NV12 1280x720 at 30 fps, {args.cameras} cameras in one process: CPU per frame (all cameras' "
                f"frames)", ["bare", "lumvex"], multi, side_by_side)
        if side_by_side:
            print("\n  us/frame: median over the rounds; bare: the median of the bare consumers measured beside it;\n"
                  "  vs bare: the median of the rounds' ratios to them (per round); bare's own line is a second bare\n"
                  "  consumer beside the first: the method's noise.")
        else:
            print("\n  us/frame: median over the rounds; vs bare: that median over bare's median; per round: each\n"
                  "  round's ratio to bare's of the same round.")
        print("  cs/fr: context switches of the consumer's threads per frame, median (a thread that sleeps\n"
              "  until the next frame counts one each time); fps: per camera, median; slowest: the slowest\n"
              "  camera's rate in any round; missed: nominal frames over the windows minus those received;\n"
              "  dropped: the library's own count over its sessions; lumvex/it: the library's median over\n"
              "  this consumer's.")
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
