#!/usr/bin/env python3
"""Streams camera frames, prints each one's size, strides and time, saves the last as a PNG.

    python3 frames.py [--camera ID] [--frames N] [--width W --height H] [--fps F] [--out frame.png]
                      [--real]

Runs on the virtual handset unless --real is given (the machine's own cameras)."""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the source tree's package

import lumvex  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--camera")
    parser.add_argument("--frames", type=int, default=30)
    parser.add_argument("--width", type=int)
    parser.add_argument("--height", type=int)
    parser.add_argument("--fps", type=int)
    parser.add_argument("--out", default="frame.png")
    parser.add_argument("--real", action="store_true")
    args = parser.parse_args()
    if not args.real:
        lumvex.virtual.activate()

    with lumvex.camera(args.camera) as camera:
        print(f"{camera.id} ({camera.name}), {camera.position.name.lower()}, flags {camera.flags!r}")
        with camera.stream(args.width, args.height, args.fps) as frames:
            first = None
            for frame in frames:
                first = first if first is not None else frame.timestamp
                print(f"frame {frame.index:4d}  {frame.width}x{frame.height} {frame.format.name}  "
                      f"strides {frame.strides}  t={frame.time:.6f} s")
                if frame.index + 1 >= args.frames:
                    lumvex.write_png(args.out, frame.rgba(mirror=frame.vertically_mirrored))
                    break
            span = (frame.timestamp - first) / 1e9
        stats = camera.statistics()
        print(f"{frames.received} frames in {span:.3f} s ({(frames.received - 1) / span if span else 0:.1f} fps); "
              f"dropped: {frames.dropped} by the loop, {stats.dropped} by the library; wrote {args.out}")


if __name__ == "__main__":
    main()
