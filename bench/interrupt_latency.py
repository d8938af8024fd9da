"""How soon trell.flow ends after Ctrl-C: the time from SIGINT to KeyboardInterrupt.

    PYTHONPATH=build/python build/venv/bin/python bench/interrupt_latency.py \
        [--size 640x480] [--level 10] [--runs 7] [--threads N]

Each run starts a fresh process that computes one pair of the synthetic scene at the size
given; when the forward direction reports the solving level given, the process tells this one,
which sends SIGINT and waits for the process to say that trell.flow raised. The interrupt is
sent from outside, as Ctrl-C is, with Python's own handler. Prints the median, the fastest
and the slowest run, and the time of the whole uninterrupted flow for comparison.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

CHILD = """
import sys, time, trell
width, height, level, threads = map(int, sys.argv[1:])
image1, image2, _ = trell.synthetic_scene(width, height)

def report(p):
    if level >= 0 and p.direction == "forward" and p.stage == "solving" and p.level == level:
        print("solving", file=sys.stderr, flush=True)

start = time.perf_counter()
try:
    trell.flow(image1, image2, progress=report, threads=threads or None)
    print("finished", time.perf_counter() - start, file=sys.stderr, flush=True)
except KeyboardInterrupt:
    print("interrupted", file=sys.stderr, flush=True)
"""


def one_run(width, height, level, threads):
    """Seconds from SIGINT to the child's report that trell.flow raised."""
    args = [sys.executable, "-c", CHILD, str(width), str(height), str(level), str(threads)]
    child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        line = child.stderr.readline()
        if line != "solving\n":
            raise SystemExit(f"interrupt_latency: the flow did not reach level {level}: {line!r}")
        start = time.perf_counter()
        child.send_signal(signal.SIGINT)
        line = child.stderr.readline()
        elapsed = time.perf_counter() - start
        if line != "interrupted\n":
            raise SystemExit(f"interrupt_latency: the flow was not interrupted: {line!r}")
        return elapsed
    finally:
        child.kill()
        child.wait()
        child.stderr.close()


def whole_flow(width, height, threads):
    args = [sys.executable, "-c", CHILD, str(width), str(height), "-1", str(threads)]
    done = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          check=True)
    return float(done.stderr.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="640x480")
    parser.add_argument("--level", type=int, default=10)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--threads", type=int, default=0, help="default: the library's")
    options = parser.parse_args()
    width, height = map(int, options.size.split("x"))
    times = [one_run(width, height, options.level, options.threads) for _ in range(options.runs)]
    threads = options.threads or os.environ.get("TRELL_NUM_THREADS") or os.cpu_count()
    print(f"{width}x{height}, {threads} threads, SIGINT at forward solving level {options.level}")
    print(f"interrupt to KeyboardInterrupt: median {statistics.median(times) * 1000:.0f} ms, "
          f"fastest {min(times) * 1000:.0f} ms, slowest {max(times) * 1000:.0f} ms "
          f"over {len(times)} runs")
    print(f"the whole flow, uninterrupted: {whole_flow(width, height, options.threads):.2f} s")


if __name__ == "__main__":
    main()
