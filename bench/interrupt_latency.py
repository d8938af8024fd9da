"""How soon trell.flow ends after Ctrl-C: the time from SIGINT to KeyboardInterrupt.

    PYTHONPATH=build/python build/venv/bin/python bench/interrupt_latency.py \
        [--size 1282x1110] [--at matching|level:K|final:K|delay:S] [--runs 7] [--threads N] \
        [--preset NAME] [--entry flow|track]

Each run starts a fresh process that computes one pair of the synthetic scene at the size
given and tells this one when the moment given by --at has come: `matching`, when the forward
direction starts its descriptors and their search; `level:K`, when it reports solving level K;
`final:K`, K steps before the end of its solve (final:1 is the last full-size pass); `delay:S`,
S seconds after the call started. With --entry track, trell.track runs on the pair (its frames
handed over one by one) and the moment is when it takes the second frame, whose flow then
begins (delay:S counts from there). This process then sends SIGINT and waits for the child to
say that trell.flow raised. The interrupt is sent from outside, as Ctrl-C is, with Python's
own handler. Prints the median, the fastest and the slowest run, and the time of the whole
uninterrupted flow for comparison.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

CHILD = """
import sys, threading, time, trell
width, height, threads = map(int, sys.argv[1:4])
at, preset, entry = sys.argv[4:7]
image1, image2, _ = trell.synthetic_scene(width, height)
told = False

def tell():
    global told
    if not told:
        told = True
        print("now", file=sys.stderr, flush=True)

def report(p):
    if p.direction != "forward":
        return
    if at == "matching" and p.stage == "matching":
        tell()
    elif at.startswith("level:") and p.stage == "solving" and p.level == int(at[6:]):
        tell()
    elif at.startswith("final:") and p.stage == "solving" and p.level == p.levels - int(at[6:]):
        tell()

def frames():
    yield image1
    if at.startswith("delay:"):
        threading.Timer(float(at[6:]), tell).start()
    elif at != "none":
        tell()
    yield image2

start = time.perf_counter()
try:
    if entry == "track":
        trell.track(frames(), threads=threads or None, preset=preset)
    else:
        if at.startswith("delay:"):
            threading.Timer(float(at[6:]), tell).start()
        trell.flow(image1, image2, progress=None if at == "none" else report,
                   threads=threads or None, preset=preset)
    print("finished", time.perf_counter() - start, file=sys.stderr, flush=True)
except KeyboardInterrupt:
    print("interrupted", file=sys.stderr, flush=True)
"""


def child_args(width, height, threads, at, preset, entry):
    return [sys.executable, "-c", CHILD, str(width), str(height), str(threads), at, preset, entry]


def one_run(width, height, threads, at, preset, entry):
    """Seconds from SIGINT to the child's report that trell.flow raised."""
    child = subprocess.Popen(child_args(width, height, threads, at, preset, entry),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        line = child.stderr.readline()
        if line != "now\n":
            raise SystemExit(f"interrupt_latency: the flow did not reach {at}: {line!r}")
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


def whole_flow(width, height, threads, preset, entry):
    done = subprocess.run(child_args(width, height, threads, "none", preset, entry),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    return float(done.stderr.split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="1282x1110")
    parser.add_argument("--at", default="matching",
                        help="matching, level:K, final:K or delay:S (default: matching)")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--threads", type=int, default=0, help="default: the library's")
    parser.add_argument("--preset", default="method")
    parser.add_argument("--entry", choices=["flow", "track"], default="flow")
    parser.add_argument("--no-whole", action="store_true",
                        help="skip timing the uninterrupted flow")
    options = parser.parse_args()
    width, height = map(int, options.size.split("x"))
    times = [one_run(width, height, options.threads, options.at, options.preset, options.entry)
             for _ in range(options.runs)]
    threads = options.threads or os.environ.get("TRELL_NUM_THREADS") or os.cpu_count()
    print(f"trell.{options.entry}, {width}x{height}, {threads} threads, preset {options.preset}, "
          f"SIGINT at {options.at}")
    print(f"interrupt to KeyboardInterrupt: median {statistics.median(times) * 1000:.0f} ms, "
          f"fastest {min(times) * 1000:.0f} ms, slowest {max(times) * 1000:.0f} ms "
          f"over {len(times)} runs")
    if not options.no_whole:
        whole = whole_flow(width, height, options.threads, options.preset, options.entry)
        print(f"the whole call, uninterrupted: {whole:.2f} s")


if __name__ == "__main__":
    main()
