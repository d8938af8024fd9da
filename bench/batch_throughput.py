"""Throughput of trell.batch: pairs per minute at one image size for one
process with all threads against local clusters of W workers x T threads.

    PYTHONPATH=build/python build/venv/bin/python bench/batch_throughput.py \
        [--size 640x480] [--pairs 30] [--splits 1x15,3x5,5x3,7x2,15x1]

Every split computes the same pairs (six synthetic scenes under several names)
into a fresh output folder, on a cluster started before the clock starts.
"in-process" is the baseline: the same task function in a plain loop in
this process, no Dask. Per split it prints pairs per minute, the ratio to
the baseline, the mean time of one pair on a worker, and the share of the
workers' time not spent in a task (scheduling, result traffic and the idle
tail once the queue is empty); last, the round trip of an empty Dask task
against the time of one pair.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

import trell
import trell.batch
from trell import _batch_inputs, _batch_tasks, _batchio


def make_pairs(root, width, height, count):
    scenes = []
    for seed in range(min(6, count)):
        image1, image2, _ = trell.synthetic_scene(width, height, seed=seed)
        scenes.append((np.rint(image1).astype(np.uint8), np.rint(image2).astype(np.uint8)))
    for k in range(count):
        first, second = scenes[k % len(scenes)]
        if k < len(scenes):
            _batchio.write_png(os.path.join(root, f"p{k:03d}_1.png"), first)
            _batchio.write_png(os.path.join(root, f"p{k:03d}_2.png"), second)
        else:
            for i in (1, 2):
                os.link(os.path.join(root, f"p{k % len(scenes):03d}_{i}.png"),
                        os.path.join(root, f"p{k:03d}_{i}.png"))


def in_process(pairs, outputs, threads):
    tasks, _, _ = _batch_inputs.discover_folder(pairs, outputs, False)
    options = _batch_tasks.TaskOptions(threads=threads)
    start = time.perf_counter()
    results = [_batch_tasks.run_pair(task, options) for task in tasks]
    wall = time.perf_counter() - start
    assert all(r.status == "done" for r in results)
    return wall, results, 0.0


def on_cluster(pairs, outputs, workers, threads):
    start = time.perf_counter()
    cluster = trell.batch._LocalCluster(workers)
    startup = time.perf_counter() - start
    try:
        cluster.client.wait_for_workers(workers, timeout=120)
        start = time.perf_counter()
        summary = trell.batch.run(pairs, outputs, cluster.client, threads=threads,
                                  progress=False)
        wall = time.perf_counter() - start
    finally:
        cluster.close()
    assert summary.done == len(summary.results) and not summary.failed, summary
    return wall, summary.results, startup


def empty_task():
    return None


def empty_task_round_trip(count=1000):
    cluster = trell.batch._LocalCluster(5)
    try:
        client = cluster.client
        client.wait_for_workers(5, timeout=120)
        client.gather(client.map(lambda k: k, range(50), pure=False))  # warm up
        start = time.perf_counter()
        client.gather([client.submit(empty_task, pure=False) for _ in range(count)])
        return (time.perf_counter() - start) / count
    finally:
        cluster.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", default="640x480")
    parser.add_argument("--pairs", type=int, default=30)
    parser.add_argument("--splits", default="1x15,3x5,5x3,7x2,15x1")
    args = parser.parse_args()
    width, height = map(int, args.size.split("x"))
    splits = [tuple(map(int, s.split("x"))) for s in args.splits.split(",")]
    cores = trell.batch.usable_cores()
    print(f"cores: {cores}, image size: {width}x{height}, pairs: {args.pairs}, "
          f"default split: {'x'.join(map(str, trell.batch.default_split(cores)))}")

    scratch = tempfile.mkdtemp(prefix="trell-batch-bench-")
    try:
        pairs = os.path.join(scratch, "pairs")
        os.makedirs(pairs)
        make_pairs(pairs, width, height, args.pairs)
        runs = [("in-process", 1, cores, in_process)] + [
            (f"cluster {w}x{t}", w, t, on_cluster) for w, t in splits
        ]
        baseline = None
        print(f"{'run':<16} {'pairs/min':>9} {'ratio':>6} {'s/pair':>7} {'not in task':>11} "
              f"{'start s':>7}")
        for k, (label, w, t, function) in enumerate(runs):
            outputs = os.path.join(scratch, f"out{k}")
            if function is in_process:
                wall, results, startup = function(pairs, outputs, t)
            else:
                wall, results, startup = function(pairs, outputs, w, t)
            shutil.rmtree(outputs)
            rate = 60 * len(results) / wall
            baseline = baseline or rate
            busy = sum(r.task_seconds for r in results)
            idle = 1 - busy / (w * wall)
            per_pair = statistics.mean(r.task_seconds for r in results)
            print(f"{label:<16} {rate:9.1f} {rate / baseline:6.2f} {per_pair:7.2f} "
                  f"{100 * idle:10.1f}% {startup:7.1f}", flush=True)
        trip = empty_task_round_trip()
        print(f"empty Dask task: {1000 * trip:.2f} ms per task on 5 workers "
              f"({100 * trip / per_pair:.3f} % of the last split's pair time)")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
