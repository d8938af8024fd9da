#!/usr/bin/env python3
"""Measures sparse match sets on pairs with a known flow: for each pair folder (image1.png,
image2.png, truth.flo, as the scene bank writes them), runs trell-match-sets and scores the
descriptor, keypoint and chosen sets: how many, the share wrong by more than 3 px, the share
of the pixels moving more than 120 px that have a right match within 10 px, and the endpoint
error of the dense flow trell's edge-aware interpolator makes of each set (whole image and
beyond 120 px); with --reference also after OpenCV's ximgproc interpolator and variational
refinement instead (a reference densifier).

  /usr/bin/python3 bench/keypoints/measure.py BUILD_DIR PAIR_DIR... [--set k=v,...]
                                              [--radius N] [--reference] [--jobs N]

Prints a markdown table, then the mean of each column over the pairs. Needs Debian's
python3-opencv.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np

SETS = ("descriptors", "keypoints", "chosen")


def read_flo(path):
    data = open(path, "rb").read()
    if data[:4] != b"PIEH":
        raise SystemExit(f"{path}: not a .flo file")
    w, h = np.frombuffer(data[4:12], np.int32)
    return np.frombuffer(data[12:], np.float32).reshape(h, w, 2).copy()


def read_matches(path):
    m = np.loadtxt(path, ndmin=2)
    return m.reshape(-1, 5) if m.size else np.zeros((0, 5))


def truth_at(truth, known, x, y):
    """Nearest-pixel truth at the match points and whether it is known."""
    h, w = known.shape
    xi = np.clip(np.rint(x).astype(int), 0, w - 1)
    yi = np.clip(np.rint(y).astype(int), 0, h - 1)
    return truth[yi, xi], known[yi, xi]


def dense(image1, image2, m):
    if len(m) < 10:
        return np.zeros(image1.shape[:2] + (2,), np.float32)
    interp = cv2.ximgproc.createEdgeAwareInterpolator()
    # It refuses more than 32767 matches: keep an even subsample.
    m = m[:: max(1, int(np.ceil(len(m) / 32000)))]
    p1 = m[:, 0:2].astype(np.float32).reshape(-1, 1, 2)
    p2 = m[:, 2:4].astype(np.float32).reshape(-1, 1, 2)
    flow = interp.interpolate(image1, p1, image2, p2)
    g1 = cv2.cvtColor(image1, cv2.COLOR_BGR2GRAY)
    g2 = cv2.cvtColor(image2, cv2.COLOR_BGR2GRAY)
    return cv2.VariationalRefinement.create().calc(g1, g2, flow)


def score(pair, build, extra, reference):
    truth = read_flo(os.path.join(pair, "truth.flo"))
    known = (np.abs(truth) < 1e9).all(axis=2)
    speed = np.linalg.norm(np.where(known[..., None], truth, 0), axis=2)
    far = known & (speed > 120)
    image1 = cv2.imread(os.path.join(pair, "image1.png"))
    image2 = cv2.imread(os.path.join(pair, "image2.png"))
    with tempfile.TemporaryDirectory() as out:
        log = subprocess.run([os.path.join(build, "bench", "trell-match-sets"),
                              os.path.join(pair, "image1.png"), os.path.join(pair, "image2.png"),
                              out] + extra, check=True, capture_output=True, text=True).stdout
        seconds = {l.split()[0]: float(l.split()[2]) for l in log.splitlines()}
        rows = []
        for name in SETS:
            m = read_matches(os.path.join(out, name + ".txt"))
            t, k = truth_at(truth, known, m[:, 0], m[:, 1])
            err = np.linalg.norm(m[:, 2:4] - m[:, 0:2] - t, axis=1)[k]
            right = m[k][err <= 3]
            covered = np.zeros_like(known)
            for x, y in right[:, 0:2]:
                xi, yi = int(round(x)), int(round(y))
                covered[max(0, yi - 10):yi + 11, max(0, xi - 10):xi + 11] = True
            flows = [read_flo(os.path.join(out, name + "_dense.flo"))]
            if reference:
                flows.append(dense(image1, image2, m))
            errors = []
            for flow in flows:
                epe = np.linalg.norm(flow - np.where(known[..., None], truth, 0), axis=2)
                errors += [epe[known].mean(), epe[far].mean() if far.any() else float("nan")]
            rows.append((name, len(m), (err > 3).mean() if len(err) else 0,
                         (covered & far).sum() / max(1, far.sum()), errors,
                         seconds.get(name, 0) + seconds.get(name + "-interpolation", 0)))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build")
    ap.add_argument("pairs", nargs="+")
    ap.add_argument("--set", default="")
    ap.add_argument("--radius", default="320")
    ap.add_argument("--reference", action="store_true")
    ap.add_argument("--jobs", type=int, default=1, help="pairs measured side by side")
    a = ap.parse_args()
    extra = ["--radius", a.radius] + (["--set", a.set] if a.set else [])
    heads = ["EPE", "EPE > 120 px"] + (["reference EPE", "reference > 120 px"] if a.reference else [])
    print("| pair | set | matches | wrong > 3 px | > 120 px covered | " + " | ".join(heads) +
          " | s (matches + interpolation) |")
    print("|---" * (6 + len(heads)) + "|")
    pairs = [p for p in a.pairs if os.path.isfile(os.path.join(p, "truth.flo"))]
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        results = list(pool.map(lambda p: score(p, a.build, extra, a.reference), pairs))
    totals = {}
    for pair, rows in zip(pairs, results):
        for name, n, wrong, cover, errors, s in rows:
            print(f"| {os.path.basename(pair.rstrip('/'))} | {name} | {n} | {wrong:.1%} | {cover:.0%} | "
                  + " | ".join(f"{e:.2f}" for e in errors) + f" | {s:.2f} |")
            totals.setdefault(name, []).append(errors)
        sys.stdout.flush()
    for name, v in totals.items():
        v = np.array(v)
        print(f"| mean | {name} | | | | " + " | ".join(f"{e:.2f}" for e in np.nanmean(v, axis=0))
              + " | |")


if __name__ == "__main__":
    main()
