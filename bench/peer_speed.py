#!/usr/bin/python3
"""Speed of trell beside OpenCV's DeepFlow and DIS on the same pairs, in the same loop, in turn:
at one thread and at all, for each image size, the median of --runs rounds, printed as a
markdown table with each time as a multiple of DeepFlow's (one direction).

    bench/peer_speed.py                                   # 640x480 and 1920x1080, 1 and all threads
    bench/peer_speed.py --sizes 640x480 --runs 5
    bench/peer_speed.py --config "fast=--preset fast"     # another trell configuration
    bench/peer_speed.py --before /path/to/old/build       # also the same configurations of another build

Every trell configuration is a set of trell-flow arguments, timed as the whole command
(reading the PNG pair, both directions unless --forward-only, writing the .flo files). The
pairs are the demo scene of trell-flow --demo at each size. The OpenCV methods (Debian's
python3-opencv) run in this process on the grey images, one direction, after a warm-up call;
OpenCV's thread count is set with cv2.setNumThreads, trell's with --threads. Run it with the
system's /usr/bin/python3, which finds Debian's cv2.
"""

import argparse
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

import cv2

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_CONFIGS = ["trell=", "trell forward only=--forward-only"]


def cpu_count():
    return len(os.sched_getaffinity(0))


def parse_config(text):
    name, _, args = text.partition("=")
    if not name:
        raise argparse.ArgumentTypeError(f"a configuration is NAME=ARGS, not {text!r}")
    return name, shlex.split(args)


def make_pair(tool, folder, size):
    width, height = size
    subprocess.run([tool, "--demo", folder, "--demo-size", f"{width}x{height}", "--quiet"],
                   check=True, capture_output=True)
    return os.path.join(folder, "image1.png"), os.path.join(folder, "image2.png")


class TrellRun:
    def __init__(self, tool, pair, args, threads, scratch):
        self.command = [tool, pair[0], pair[1], "--quiet", "-o",
                        os.path.join(scratch, "forward.flo")]
        if "--forward-only" not in args:
            self.command += ["--backward", os.path.join(scratch, "backward.flo")]
        if threads != "all":
            self.command += ["--threads", str(threads)]
        self.command += args

    def __call__(self):
        start = time.perf_counter()
        subprocess.run(self.command, check=True, capture_output=True)
        return time.perf_counter() - start


class OpenCvRun:
    def __init__(self, method, pair):
        self.method = method
        self.grey = [cv2.imread(p, cv2.IMREAD_GRAYSCALE) for p in pair]
        self.method.calc(self.grey[0], self.grey[1], None)  # warm-up

    def __call__(self):
        start = time.perf_counter()
        self.method.calc(self.grey[0], self.grey[1], None)
        return time.perf_counter() - start


def peers():
    return [("DeepFlow", cv2.optflow.createOptFlow_DeepFlow),
            ("DIS medium", lambda: cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="build folder with tools/trell-flow")
    parser.add_argument("--before", default=None,
                        help="another build folder whose trell-flow runs the same configurations "
                        "in the same loop (rows marked 'before')")
    parser.add_argument("--runs", type=int, default=3, help="rounds per figure (median)")
    parser.add_argument("--sizes", default="640x480,1920x1080")
    parser.add_argument("--threads", default="1,all")
    parser.add_argument("--config", action="append", type=parse_config, default=None,
                        help="a trell configuration NAME=TRELL-FLOW-ARGS (repeatable; default: "
                        "both directions and forward only, the method's defaults)")
    args = parser.parse_args()

    tool = os.path.join(args.build, "tools", "trell-flow")
    configs = [(name, extra, tool) for name, extra in
               args.config or [parse_config(c) for c in DEFAULT_CONFIGS]]
    if args.before:
        old = os.path.join(args.before, "tools", "trell-flow")
        configs = [(f"{name} (before)", a, old) for name, a, _ in configs] + configs
    sizes = [tuple(int(v) for v in s.split("x")) for s in args.sizes.split(",")]
    thread_counts = [t if t == "all" else int(t) for t in args.threads.split(",")]
    cores = cpu_count()
    load = os.getloadavg()[0]

    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        for size in sizes:
            pair = make_pair(tool, os.path.join(scratch, f"{size[0]}x{size[1]}"), size)
            for threads in thread_counts:
                cv2.setNumThreads(1 if threads == 1 else cores if threads == "all" else threads)
                methods = [(name, TrellRun(t, pair, a, threads, scratch)) for name, a, t in configs]
                methods += [(name, OpenCvRun(make(), pair)) for name, make in peers()]
                times = {name: [] for name, _ in methods}
                for _ in range(args.runs):
                    for name, run in methods:  # in turn, so that a change of load hits all
                        times[name].append(run())
                medians = {name: statistics.median(t) for name, t in times.items()}
                for name, _ in methods:
                    rows.append((size, threads, name, medians[name],
                                 medians[name] / medians["DeepFlow"]))
                    print(f"  {size[0]}x{size[1]} threads {threads}: {name}: "
                          f"{medians[name]:.3f} s", file=sys.stderr, flush=True)

    print(f"cores: {cores}; load average at the start: {load:.1f}; median of {args.runs} rounds; "
          "OpenCV's methods one direction")
    print()
    print("| size | threads | method | seconds | ÷ DeepFlow |")
    print("|---|---|---|---|---|")
    for size, threads, name, seconds, ratio in rows:
        print(f"| {size[0]} × {size[1]} | {threads} | {name} | {seconds:.3f} | {ratio:.2f} |")


if __name__ == "__main__":
    main()
