#!/usr/bin/env python3
"""Streams a microphone, prints a live bar chart of its power spectrum, then the strongest
frequency.

    python3 power_chart.py [--mic ID] [--seconds S] [--size N] [--rate R] [--real]"""

import argparse
import math
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import numpy as np  # noqa: E402

import lumvex  # noqa: E402

BANDS = 16


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mic")
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--rate", type=int, default=16000)
    parser.add_argument("--real", action="store_true")
    args = parser.parse_args()
    if not args.real:
        lumvex.virtual.activate()

    spectrum = lumvex.Spectrum(args.size)
    frequencies = spectrum.frequencies(args.rate)
    edges = np.geomspace(max(frequencies[1], 20.0), args.rate / 2, BANDS + 1)
    window = np.zeros(args.size, np.float32)  # the latest samples, newest last
    power = np.zeros(spectrum.bins, np.float32)
    total = np.zeros(spectrum.bins, np.float64)
    interactive = sys.stdout.isatty()
    with lumvex.microphone(args.mic) as mic, mic.stream(rate=args.rate, channels=1) as blocks:
        ends = time.monotonic() + args.seconds
        for block in blocks:
            samples = block.samples
            window = np.concatenate((window, samples))[-args.size:]
            spectrum.power(window, out=power)
            total += power
            levels = [power[(frequencies >= lo) & (frequencies < hi)].sum() for lo, hi in zip(edges, edges[1:])]
            bars = "".join(" .:-=+*#%@"[min(9, max(0, int(math.log10(level + 1e-12) + 3)))] for level in levels)
            if interactive:
                print(f"\r|{bars}| {block.timestamp / 1e9:10.3f} s", end="", flush=True)
            if time.monotonic() >= ends:
                break
    if interactive:
        print()
    strongest = frequencies[int(total[1:].argmax()) + 1]
    print(f"{blocks.received} blocks ({blocks.dropped} dropped by the loop); strongest frequency "
          f"{strongest:.1f} Hz (bins of {frequencies[1]:.2f} Hz)")


if __name__ == "__main__":
    main()
