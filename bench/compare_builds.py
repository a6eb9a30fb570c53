#!/usr/bin/env python3
"""One camera benchmark of two builds of the library, in interleaved blocks, so that a change to the
delivery path is measured against the code before it under the same load of the machine:

    python3 bench/compare_builds.py BEFORE_BUILD AFTER_BUILD [--filter cpu/nv12] [--blocks 4] [--rounds 5]

Each build is a build directory (e.g. a worktree's build/default). Every block runs
bench/bench_pipewire_camera of each build with LUMVEX_BENCH_ROUNDS=--rounds, the two in turn, the
first of them swapped every other block. Each round of those benchmarks measures the library beside
its bare reference; this program gathers the rounds of each build over the blocks and prints, for
each, the medians of both sides, their ratio, and the median of the rounds' own ratios. On a shared
machine a step's gain of a few percent needs 20 or more rounds on each side to be seen at all.

Filters understood: cpu/nv12 (CPU per 1080p60 frame), latency (process callback to handler) and
cpu/eight (8 cameras at 720p30)."""

import argparse
import os
import re
import statistics
import subprocess
import sys

# Each filter's per-round line: (pattern, names of its groups). "library" and "bare" are the sides.
ROUND_LINES = {
    "cpu/nv12": (r"library ([\d.]+) us, bare ([\d.]+) us \(ratio", ("library", "bare")),
    "latency": (r"library [\d.]+ us \(([\d.]+) from its callback\), bare ([\d.]+) us", ("library", "bare")),
    "cpu/eight": (r"library ([\d.]+) us, bare ([\d.]+) us per frame", ("library", "bare")),
}


def run_block(build, bench_filter, rounds):
    binary = os.path.join(build, "bench", "bench_pipewire_camera")
    env = dict(os.environ, LUMVEX_BENCH_ROUNDS=str(rounds))
    done = subprocess.run([binary, f"--benchmark_filter={bench_filter}"], env=env, capture_output=True, text=True,
                          timeout=60 * 30)
    pattern, _ = ROUND_LINES[bench_filter]
    found = [tuple(float(x) for x in m.groups()) for m in re.finditer(pattern, done.stderr + done.stdout)]
    if not found:
        sys.exit(f"compare_builds: no rounds from {binary} (exit {done.returncode}):\n{done.stderr[-2000:]}")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--filter", default="cpu/nv12", choices=sorted(ROUND_LINES))
    parser.add_argument("--blocks", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=5, help="rounds per block and build")
    args = parser.parse_args()

    builds = {"before": args.before, "after": args.after}
    rounds = {"before": [], "after": []}
    for block in range(args.blocks):
        order = ["before", "after"] if block % 2 == 0 else ["after", "before"]
        for name in order:
            got = run_block(builds[name], args.filter, args.rounds)
            rounds[name] += got
            print(f"block {block + 1} {name}: " + " ".join(f"{l / b:.3f}" for l, b in got), flush=True)

    print(f"\n{args.filter}: library beside its bare reference, {args.blocks} blocks of {args.rounds} rounds")
    print(f"{'build':8} {'rounds':>6} {'library':>9} {'bare':>9} {'ratio of medians':>17} {'median ratio':>13}")
    for name in ("before", "after"):
        got = rounds[name]
        library = statistics.median(l for l, _ in got)
        bare = statistics.median(b for _, b in got)
        ratio = statistics.median(l / b for l, b in got)
        print(f"{name:8} {len(got):6} {library:9.1f} {bare:9.1f} {library / bare:17.3f} {ratio:13.3f}")


if __name__ == "__main__":
    main()
