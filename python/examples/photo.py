#!/usr/bin/env python3
"""Takes a photo, saves it as a PNG and prints its Exif values and intrinsic matrix.

    python3 photo.py [--camera ID] [--width W --height H] [--flash off|on|auto] [--out photo.png] [--real]"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import lumvex  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--camera")
    parser.add_argument("--width", type=int)
    parser.add_argument("--height", type=int)
    parser.add_argument("--flash", choices=["off", "on", "auto"], default="off")
    parser.add_argument("--out", default="photo.png")
    parser.add_argument("--real", action="store_true")
    args = parser.parse_args()
    if not args.real:
        lumvex.virtual.activate()

    with lumvex.camera(args.camera) as camera:
        if args.width and args.height:
            camera.photo_resolution = (args.width, args.height)
        photo = camera.photo(flash=lumvex.FlashMode[args.flash.upper()])
    lumvex.write_png(args.out, photo.rgba())
    print(f"wrote {args.out}: {photo.width}x{photo.height}, taken at {photo.time:.6f} s")
    for name, value in (photo.exif or {}).items():
        print(f"  {name:18s} {value:g}")
    matrix = photo.intrinsic_matrix
    print("  intrinsic matrix  " + ("none" if matrix is None else "\n    " + "\n    ".join(
        "  ".join(f"{v:10.3f}" for v in row) for row in matrix)))


if __name__ == "__main__":
    main()
