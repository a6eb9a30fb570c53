#!/usr/bin/env python3
"""Speed of the Python package, on the virtual handset (run from the source tree after a build):

    /usr/bin/python3 bench/bench_python.py [--frames N] [--rounds R]

1. Iterating 1920x1080 frames at 60 fps with NumPy views and a loop body that does nothing: the
   frames the hand-off dropped (the goal is none), the library's and the sensor's own drops, and
   the package's per-frame overhead: from the library's call of the handler (the stream statistics'
   lastDeliveryTime) to the loop body holding the frame, median and 99th percentile.
2. frame.rgba() at 1080p against the same conversion called from C (bench/python_reference.c),
   on the same frame into the same destination, call by call in turn within this run; the ratio
   of the medians (the goal is at most 1.1).
"""

import argparse
import ctypes
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "python"))

import numpy as np  # noqa: E402

import lumvex  # noqa: E402
from lumvex import Orientation, native, virtual  # noqa: E402

CAMERA = "virtual.camera.back"


def percentile(values, q):
    return float(np.percentile(np.asarray(values, dtype=np.float64), q))


def _timed_copies():
    """Wraps the package's per-frame copy so that its share of the overhead can be told apart."""
    from lumvex import _camera as devices
    original = devices.copy_image
    durations = []

    def timed(*arguments):
        start = time.monotonic_ns()
        try:
            return original(*arguments)
        finally:
            durations.append(time.monotonic_ns() - start)
    return devices, original, timed, durations


def iterate_frames(count):
    devices, original, timed, copies = _timed_copies()
    devices.copy_image = timed
    try:
        return _iterate_frames(count, copies)
    finally:
        devices.copy_image = original


def _iterate_frames(count, copies):
    with lumvex.camera(CAMERA) as camera:
        before = virtual.camera_statistics(CAMERA)
        have_statistics = native.has("LXMediaDeviceGetStreamStatistics")
        overheads = []
        due_to_loop = []
        with camera.stream(1920, 1080, fps=60) as frames:
            size = None
            first = last = None
            for frame in frames:
                now = time.monotonic_ns()
                first = frame.timestamp if first is None else first
                last = frame.timestamp
                planes = frame.planes  # the NumPy views
                size = planes[0].shape
                due_to_loop.append(now - frame.timestamp)
                if have_statistics:
                    s = camera.statistics()
                    # the library's last handler call was this frame's: nothing came after it yet
                    if s.delivered == frames.delivered == frame.index + 1:
                        overheads.append(now - s.last_delivery_time)
                if frame.index + 1 >= count:
                    break
            handoff_dropped, taken = frames.dropped, frames.received
            library = camera.statistics() if have_statistics else None
        after = virtual.camera_statistics(CAMERA)
    rate = (taken - 1) / ((last - first) / 1e9) if last > first else 0.0
    print(f"frames: {taken} taken at {size[1]}x{size[0]}, {rate:.2f} fps, NumPy views, empty loop body")
    print(f"  dropped by the hand-off: {handoff_dropped}")
    if library is not None:
        print(f"  dropped by the library (stream statistics): {library.dropped}")
    print(f"  dropped by the sensor (delivery busy): {after['frames_dropped'] - before['frames_dropped']}")
    if overheads:
        print(f"  package overhead, handler entry to loop body: median {statistics.median(overheads) / 1000:.1f} us, "
              f"p99 {percentile(overheads, 99) / 1000:.1f} us ({len(overheads)} frames)")
    else:
        print("  (no LXMediaDeviceGetStreamStatistics in this library: handler entry time unknown)")
    if copies:
        print(f"    of which the copy out of the library's buffer (3.1 MB, planes and metadata): median "
              f"{statistics.median(copies) / 1000:.1f} us, p99 {percentile(copies, 99) / 1000:.1f} us")
    print(f"  frame due to loop body (sensor, library and package): median "
          f"{statistics.median(due_to_loop) / 1000:.1f} us, p99 {percentile(due_to_loop, 99) / 1000:.1f} us")
    return handoff_dropped


def rgba_against_c(rounds, per_round):
    reference = ctypes.CDLL(os.path.join(SOURCE, "build", "default", "bench", "liblumvex_python_reference.so"))
    convert = reference.lumvexBenchConvert
    convert.restype = None
    u8p = ctypes.POINTER(ctypes.c_uint8)
    convert.argtypes = [ctypes.POINTER(u8p), ctypes.POINTER(ctypes.c_int32), ctypes.c_int32, ctypes.c_int32,
                        ctypes.c_int32, ctypes.c_bool, u8p, ctypes.c_int32, ctypes.POINTER(ctypes.c_uint64)]
    results = {}
    with lumvex.camera(CAMERA) as camera:
        frames = camera.stream(1920, 1080)
        frame = next(frames)
        frames.close()  # the camera stops; the frame stays valid, the stream's output array is reused
        assert frame.valid
        slot, info = frame._slot, frame._info
        planes = (u8p * 2)(ctypes.cast(slot.address + info.planes[0].offset, u8p),
                           ctypes.cast(slot.address + info.planes[1].offset, u8p))
        strides = (ctypes.c_int32 * 2)(info.planes[0].row_stride, info.planes[1].row_stride)
        for orientation in (Orientation.NONE, Orientation.ROTATE_CLOCKWISE):
            out = frame.rgba(orientation=orientation, mirror=False)  # the array every later call reuses
            destination = ctypes.cast(out.ctypes.data, u8p)
            times = (ctypes.c_uint64 * per_round)()
            python_times, c_times = [], []
            for _ in range(rounds):
                for _ in range(per_round):
                    start = time.perf_counter_ns()
                    frame.rgba(orientation=orientation, mirror=False)  # as the C calls below
                    python_times.append(time.perf_counter_ns() - start)
                convert(planes, strides, frame.width, frame.height, int(orientation), False, destination,
                        per_round, times)
                c_times.extend(times)
            py, c = statistics.median(python_times), statistics.median(c_times)
            results[orientation.name] = py / c
            print(f"rgba 1920x1080 {orientation.name}: Python frame.rgba() median {py / 1000:.1f} us, "
                  f"C median {c / 1000:.1f} us, ratio {py / c:.3f} ({len(python_times)} calls each)")
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=600)
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--per-round", type=int, default=1)
    args = parser.parse_args()
    virtual.activate()
    print(f"library: {native.library_path}")
    iterate_frames(args.frames)
    rgba_against_c(args.rounds, args.per_round)


if __name__ == "__main__":
    main()
