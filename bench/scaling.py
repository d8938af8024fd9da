#!/usr/bin/env python3
"""Scaling of one trell computation (both directions) with the thread count, on an idle
machine and beside busy processes on half of its cores, through the three ways in: the tool
(trell-flow --demo), the Python module (trell.flow) and a plain C++ program calling trell()
(trell-call). Each figure is the median of --runs runs of the computation's own wall time
(image generation, file writing and process start are left out).

    bench/scaling.py                      # the full table (takes a while at 1920 x 1080)
    bench/scaling.py --sizes 640x480 --threads 1,all --fronts tool --runs 3

The thread count is set through TRELL_NUM_THREADS, as a user would; "all" leaves it unset, so
that the runtime takes every CPU the process may run on. The load is one busy process per
core on half of the cores (rounded down), started and ended by this script.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PYTHON_CALL = """
import sys, time, trell
w, h = int(sys.argv[1]), int(sys.argv[2])
image1, image2, _ = trell.synthetic_scene(w, h, seed=1)
start = time.perf_counter()
trell.flow(image1, image2)
print(f"{time.perf_counter() - start:.3f}")
"""


def cpu_count():
    return len(os.sched_getaffinity(0))


def run_once(front, build, size, threads, scratch):
    width, height = size
    env = dict(os.environ)
    env.pop("TRELL_NUM_THREADS", None)
    env.pop("OMP_NUM_THREADS", None)
    if threads != "all":
        env["TRELL_NUM_THREADS"] = str(threads)
    if front == "tool":
        command = [os.path.join(build, "tools", "trell-flow"), "--demo", scratch, "--demo-size",
                   f"{width}x{height}", "--quiet"]
    elif front == "python":
        env["PYTHONPATH"] = os.path.join(build, "python")
        command = ["/usr/bin/python3", "-c", PYTHON_CALL, str(width), str(height)]
    else:
        command = [os.path.join(build, "bench", "trell-call"), str(width), str(height)]
    out = subprocess.run(command, env=env, capture_output=True, text=True, check=True).stdout
    if front == "tool":
        line = next(l for l in out.splitlines() if l.startswith("time: "))
        return float(line.split()[1])
    return float(out.strip().splitlines()[-1])


class Load:
    """Busy processes on `count` cores for the length of a with-block."""

    def __init__(self, count):
        self.count = count
        self.processes = []

    def __enter__(self):
        for _ in range(self.count):
            self.processes.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
        time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        for p in self.processes:
            p.kill()
        for p in self.processes:
            p.wait()


def median_of(front, build, size, threads, runs, scratch):
    return statistics.median(run_once(front, build, size, threads, scratch) for _ in range(runs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"),
                        help="build folder with the tools, the Python module and trell-call")
    parser.add_argument("--runs", type=int, default=5, help="runs per figure (median)")
    parser.add_argument("--sizes", default="640x480,1920x1080")
    parser.add_argument("--threads", default="1,2,4,8,all")
    parser.add_argument("--fronts", default="tool,python,cpp")
    parser.add_argument("--loads", default="idle,half")
    parser.add_argument("--loaded-threads", default=None,
                        help="thread counts to run beside the load (default: as --threads)")
    args = parser.parse_args()

    cores = cpu_count()
    busy = cores // 2
    sizes = [tuple(int(v) for v in s.split("x")) for s in args.sizes.split(",")]
    thread_counts = [t if t == "all" else int(t) for t in args.threads.split(",")]
    fronts = args.fronts.split(",")
    loads = args.loads.split(",")
    loaded_counts = thread_counts if args.loaded_threads is None else [
        t if t == "all" else int(t) for t in args.loaded_threads.split(",")]
    if "half" in loads and busy > 0 and cores - busy not in thread_counts:
        thread_counts.append(cores - busy)  # the free cores, for the "restricted" comparison

    print(f"cores: {cores}; load: {busy} busy processes; median of {args.runs} runs; seconds "
          "for both directions")
    results = {}
    with tempfile.TemporaryDirectory() as scratch:
        for load in loads:
            with Load(busy if load == "half" else 0):
                for size in sizes:
                    for front in fronts:
                        for threads in thread_counts if load == "idle" else loaded_counts:
                            results[(load, size, front, threads)] = median_of(
                                front, args.build, size, threads, args.runs, scratch)
                            print(f"  {load:4} {size[0]}x{size[1]} {front:6} threads "
                                  f"{threads:>3}: {results[(load, size, front, threads)]:.3f} s",
                                  file=sys.stderr, flush=True)

    header = "| size | front end | machine | " + " | ".join(
        f"{t} thread{'s' if t != 1 else ''}" for t in thread_counts) + " | all ÷ 1 |"
    if "half" in loads:
        header += f" busy ÷ idle (all) | busy (all) ÷ idle ({cores - busy} threads) |"
    print()
    print(header)
    print("|" + "---|" * (header.count("|") - 1))
    for size in sizes:
        for front in fronts:
            every = results.get(("idle", size, front, "all"))
            for load in loads:
                figures = [results.get((load, size, front, t)) for t in thread_counts]
                name = "idle" if load == "idle" else f"{busy} busy"
                row = f"| {size[0]} × {size[1]} | {front} | {name} | " + " | ".join(
                    f"{v:.2f}" if v is not None else "–" for v in figures) + " |"
                one, all_ = results.get((load, size, front, 1)), results.get(
                    (load, size, front, "all"))
                row += f" {one / all_:.1f}× |" if one and all_ else " – |"
                if "half" in loads:
                    loaded = results.get(("half", size, front, "all"))
                    free = results.get(("idle", size, front, cores - busy))
                    if load == "half" and loaded and every and free:
                        row += f" {loaded / every:.2f} | {loaded / free:.2f} |"
                    else:
                        row += " | |"
                print(row)

if __name__ == "__main__":
    main()
