#!/usr/bin/env python3
"""What the refinement costs: whole trell() calls with and without FlowOptions::refine.

Times build/bench/trell-call on the synthetic scene at each size and thread count, the two
variants in turn (so that a drift of the machine hits both alike), and prints the medians,
the refinement's share of the refined call ((refined - plain) / refined) and the ratio
refined / plain.

    python3 bench/refine_cost.py [--sizes 640x480] [--threads 1,all] [--runs 5]
"""
import argparse
import os
import statistics
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def timed(program, width, height, threads, refine):
    env = dict(os.environ, TRELL_NUM_THREADS=str(threads))
    command = [program, str(width), str(height)] + (["--refine"] if refine else [])
    out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
    return float(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--sizes", default="640x480")
    parser.add_argument("--threads", default="1,all")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    program = os.path.join(args.build, "bench", "trell-call")
    cores = os.cpu_count()
    print(f"{cores} cores; medians of {args.runs} runs, seconds for both directions")
    print(f"{'size':>10} {'threads':>7} {'plain':>8} {'refined':>8} {'share':>7} {'ratio':>6}")
    for size in args.sizes.split(","):
        width, height = (int(v) for v in size.split("x"))
        for t in args.threads.split(","):
            threads = cores if t == "all" else int(t)
            plain, refined = [], []
            for _ in range(args.runs):
                plain.append(timed(program, width, height, threads, False))
                refined.append(timed(program, width, height, threads, True))
            p, r = statistics.median(plain), statistics.median(refined)
            print(f"{size:>10} {threads:>7} {p:8.2f} {r:8.2f} {100 * (r - p) / r:6.1f}% "
                  f"{r / p:6.2f}")


if __name__ == "__main__":
    main()
