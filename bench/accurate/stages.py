#!/usr/bin/python3
"""Where the accurate preset's error comes from, stage by stage, on scene bank pairs.

    /usr/bin/python3 bench/accurate/stages.py BUILD_DIR PAIR_DIR... [--set member=value,...]
                                              [--far PX] [--reuse OUT]

For each pair folder (image1.png, image2.png, truth.flo, boundaries.png, as the bank writes
them) runs trell-accurate-stages and prints, for the pixels whose true motion is above --far
(default 120 px) and for all pixels: the endpoint error of each stage's forward flow (the
method with the preset's radius, the interpolated matches, the per-pixel choice, the whole
preset) over all such pixels, near motion boundaries (within 3 px), on weak texture (mean
gradient below 4 grey levels per pixel over 7 x 7) and elsewhere; the share of them right
(within 3 px) in each stage; how often a stage loses a right vector of the stage before it;
and, per match set (descriptor, keypoint, chosen), how many matches start on such pixels and
the share of those wrong by more than 3 px. Needs Debian's python3-opencv.
"""
import argparse
import os
import subprocess
import sys

import cv2
import numpy as np

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, BENCH)

from scene_bank.flo import known, read_flo  # noqa: E402

STAGES = ("method", "interpolated", "start", "accurate")
SETS = ("descriptors", "keypoints", "chosen")
RIGHT_PX = 3.0
WEAK_GRADIENT = 4.0


def read_matches(path):
    if not os.path.exists(path):
        return np.zeros((0, 5))
    m = np.loadtxt(path, ndmin=2)
    return m.reshape(-1, 5) if m.size else np.zeros((0, 5))


def weak_texture(image):
    grey = cv2.GaussianBlur(cv2.cvtColor(image, cv2.COLOR_BGR2GRAY).astype(np.float32), (0, 0), 1)
    gx = cv2.Sobel(grey, cv2.CV_32F, 1, 0, ksize=3) / 8
    gy = cv2.Sobel(grey, cv2.CV_32F, 0, 1, ksize=3) / 8
    return cv2.blur(np.hypot(gx, gy), (7, 7)) < WEAK_GRADIENT


def pair_report(pair, out, far):
    image1 = cv2.imread(os.path.join(pair, "image1.png"))
    truth = read_flo(os.path.join(pair, "truth.flo"))
    ok = known(truth)
    length = np.linalg.norm(np.where(ok[..., None], truth, 0), axis=2)
    boundary = cv2.imread(os.path.join(pair, "boundaries.png"), cv2.IMREAD_GRAYSCALE) > 0
    weak = weak_texture(image1)
    errors = {s: np.linalg.norm(read_flo(os.path.join(out, s + ".flo")) - truth, axis=2)
              for s in STAGES}
    lines = []
    for label, region in ((f"> {far:g} px", ok & (length > far)), ("all", ok)):
        n = int(region.sum())
        if n == 0:
            continue
        classes = {"all": region, "boundary": region & boundary,
                   "weak": region & weak & ~boundary, "other": region & ~weak & ~boundary}
        cells = []
        for s in STAGES:
            e = errors[s]
            parts = " ".join(f"{c} {e[m].mean():.1f}" if m.any() else f"{c} -"
                             for c, m in classes.items())
            cells.append(f"  {s:12s} {parts}; right {np.mean(e[region] < RIGHT_PX):.0%}")
        lines.append(f" {label}: {n} px (boundary {classes['boundary'].sum()}, weak "
                     f"{classes['weak'].sum()})")
        lines += cells
        losses = []
        for before, after in (("method", "start"), ("interpolated", "start"),
                              ("start", "accurate")):
            right = region & (errors[before] < RIGHT_PX)
            lost = right & (errors[after] >= RIGHT_PX)
            losses.append(f"{before}->{after} lost {lost.sum()}/{right.sum()}")
        lines.append("  " + "; ".join(losses))
        if label == "all":
            continue
        h, w = region.shape
        for name in SETS:
            m = read_matches(os.path.join(out, name + ".txt"))
            if len(m) == 0:
                lines.append(f"  {name}: none")
                continue
            xi = np.clip(np.rint(m[:, 0]).astype(int), 0, w - 1)
            yi = np.clip(np.rint(m[:, 1]).astype(int), 0, h - 1)
            inside = region[yi, xi]
            wrong = np.linalg.norm(m[:, 2:4] - m[:, 0:2] - truth[yi, xi], axis=1) > RIGHT_PX
            lines.append(f"  {name}: {len(m)} in all, {inside.sum()} here, wrong "
                         f"{wrong[inside].mean() if inside.any() else 0:.0%} here, "
                         f"{wrong[ok[yi, xi]].mean():.0%} over known pixels")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("pairs", nargs="+")
    parser.add_argument("--set", default="")
    parser.add_argument("--far", type=float, default=120.0)
    parser.add_argument("--reuse", help="score the stage flows in this folder (one per pair)")
    parser.add_argument("--out", default="/tmp/trell-accurate-stages")
    args = parser.parse_args()
    tool = os.path.join(args.build, "bench", "trell-accurate-stages")
    for pair in args.pairs:
        name = os.path.basename(os.path.normpath(pair))
        out = os.path.join(args.reuse or args.out, name)
        if not args.reuse:
            command = [tool, os.path.join(pair, "image1.png"), os.path.join(pair, "image2.png"),
                       out] + (["--set", args.set] if args.set else [])
            timing = subprocess.run(command, check=True, capture_output=True, text=True).stdout
            print(f"{name}: " + ", ".join(timing.split("\n")[:-1]))
        else:
            print(f"{name}:")
        print("\n".join(pair_report(pair, out, args.far)))


if __name__ == "__main__":
    main()
