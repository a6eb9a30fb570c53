#!/usr/bin/env python3
"""Records audio into a WAV file and prints its length and peak level.

    python3 record.py [--mic ID] [--seconds S] [--rate R] [--channels C] [--aec] [--out recording.wav]
                      [--real]"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import lumvex  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mic")
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--rate", type=int, default=16000)
    parser.add_argument("--channels", type=int, default=1)
    parser.add_argument("--aec", action="store_true", help="echo cancellation")
    parser.add_argument("--out", default="recording.wav")
    parser.add_argument("--real", action="store_true")
    args = parser.parse_args()
    if not args.real:
        lumvex.virtual.activate()

    if lumvex.request_permission(lumvex.PermissionType.MICROPHONE, timeout=30) != lumvex.PermissionStatus.AUTHORIZED:
        sys.exit("microphone access was refused")
    with lumvex.microphone(args.mic) as mic:
        print(f"recording {args.seconds:g} s from {mic.id} ({mic.name})")
        recording = mic.record(args.seconds, rate=args.rate, channels=args.channels, echo_cancellation=args.aec)
    recording.write_wav(args.out)
    peak = max(abs(float(recording.samples.min())), abs(float(recording.samples.max()))) \
        if hasattr(recording.samples, "min") else max(abs(s) for s in recording.samples)
    print(f"wrote {args.out}: {recording.frames} frames, {recording.duration:.3f} s at {recording.sample_rate} Hz, "
          f"{recording.channels} channel(s), peak {peak:.3f}")


if __name__ == "__main__":
    main()
