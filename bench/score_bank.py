#!/usr/bin/python3
"""Scores trell-flow configurations and three OpenCV peers on the scene bank.

    /usr/bin/python3 bench/score_bank.py [NAME=ARGUMENTS ...] [--quick] [--only TYPE,...]

Each configuration is a name and the trell-flow arguments it adds (quoted as one word), e.g.
    method=  wide="--search-radius 320"  refined=--refine  both="--search-radius 320 --refine"
(default: method=). The peers are OpenCV's DIS (medium preset; grey images), DeepFlow (grey)
and dense RLOF (colour), from Debian's python3-opencv. The bank is written on first use into
--bank (default build/scene-bank) and reused while the generator is unchanged; the peers'
flows are kept under --out and reused while the pair's images and OpenCV are unchanged.

Every method is scored by the same measure on the same pixels: the forward endpoint error over
the pixels whose true vector is known (occluded and out-of-view pixels left out), pooled over
the pairs of a scene type: whole image, by the length of the true vector (< 20, 20-40, 40-80,
80-120, > 120 px) and within 3 px of a motion boundary. Peak memory: the largest resident
size of a trell-flow process (the peers run inside this one). Time per pair: trell-flow's whole
process (both directions, as the tool computes by default, reading the images and writing the
.flo files included; --forward-only for the forward direction alone); a peer's flow call
(forward only).
Run it with Debian's interpreter (/usr/bin/python3), which has cv2 and skimage.
"""
import argparse
import json
import os
import shlex
import subprocess
import sys
import time

import cv2
import numpy as np

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
sys.path.insert(0, BENCH)

from scene_bank import bank, scenes  # noqa: E402
from scene_bank.flo import UNKNOWN_LIMIT, known, read_flo, write_flo  # noqa: E402

BINS = [(0, 20, "< 20"), (20, 40, "20–40"), (40, 80, "40–80"), (80, 120, "80–120"),
        (120, np.inf, "> 120")]


def grey(image):
    return cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)


def dis(image1, image2):
    return cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM).calc(
        grey(image1), grey(image2), None)


def deepflow(image1, image2):
    return cv2.optflow.createOptFlow_DeepFlow().calc(grey(image1), grey(image2), None)


def rlof(image1, image2):
    # Its interpolation of the sparse vectors takes fewer than 32,767 of them: keep the
    # default grid of 6 px up to 1024 x 768 and widen it on larger images.
    height, width = image1.shape[:2]
    step = max(6, int(np.ceil(np.sqrt(width * height / 30000.0))))
    return cv2.optflow.calcOpticalFlowDenseRLOF(image1, image2, None, gridStep=(step, step))


PEERS = {"DIS": dis, "DeepFlow": deepflow, "RLOF": rlof}


class Score:
    """Sums and counts of endpoint errors per region (whole, the bins, boundaries), pooled."""

    REGIONS = ["whole"] + [label for _, _, label in BINS] + ["boundaries"]

    def __init__(self):
        self.sums = dict.fromkeys(self.REGIONS, 0.0)
        self.counts = dict.fromkeys(self.REGIONS, 0)
        self.seconds = []
        self.peaks = []
        self.failed = 0

    def add(self, flow, truth, boundaries, seconds, peak=None):
        if peak is not None:
            self.peaks.append(peak)
        valid = known(truth)
        if flow is None:
            self.failed += 1
            return
        flow = flow.astype(np.float64)
        missing = ~np.isfinite(flow).all(axis=2) | (np.abs(flow) > UNKNOWN_LIMIT).any(axis=2)
        if missing.any():
            # A vector a method does not give counts as no motion: leaving it out would
            # flatter the method.
            print(f"  {int(missing.sum())} vectors unknown or not finite, scored as zero",
                  file=sys.stderr)
            flow[missing] = 0.0
        error = np.linalg.norm(flow - truth, axis=2)
        length = np.linalg.norm(np.where(valid[..., None], truth, 0), axis=2)
        masks = {"whole": valid, "boundaries": valid & boundaries}
        for low, high, label in BINS:
            masks[label] = valid & (length >= low) & (length < high)
        for region, mask in masks.items():
            self.sums[region] += float(error[mask].sum())
            self.counts[region] += int(mask.sum())
        if seconds is not None:
            self.seconds.append(seconds)

    def merge(self, other):
        for region in self.REGIONS:
            self.sums[region] += other.sums[region]
            self.counts[region] += other.counts[region]
        self.seconds += other.seconds
        self.peaks += other.peaks
        self.failed += other.failed

    def mean(self, region):
        return self.sums[region] / self.counts[region] if self.counts[region] else None

    def as_dict(self):
        return {"error": {r: self.mean(r) for r in self.REGIONS},
                "pixels": dict(self.counts), "seconds_per_pair": self.seconds_per_pair(),
                "peak_mib": self.peak(), "failed": self.failed}

    def peak(self):
        return max(self.peaks) if self.peaks else None

    def seconds_per_pair(self):
        return float(np.mean(self.seconds)) if self.seconds else None


def reuse_trell(folder):
    """The forward flow an earlier run left in the folder (no time, no peak), or None."""
    output = os.path.join(folder, "forward.flo")
    return (read_flo(output) if os.path.exists(output) else None), None, None


def run_trell(tool, arguments, pair, folder, threads, forward_only):
    """The forward flow of trell-flow with the given arguments, its wall time and its peak
    memory (MiB); no flow (None) on failure, with the tool's message. Both directions unless
    forward_only: the refinement checks the forward flow against the backward one."""
    os.makedirs(folder, exist_ok=True)
    output = os.path.join(folder, "forward.flo")
    backward = os.path.join(folder, "backward.flo")
    for path in (output, backward):
        if os.path.exists(path):
            os.remove(path)
    command = [tool, os.path.join(pair, "image1.png"), os.path.join(pair, "image2.png"),
               "-o", output, "--quiet", "--threads", str(threads)]
    command += ["--forward-only"] if forward_only else ["--backward", backward]
    command += shlex.split(arguments)
    # GNU time measures the peak resident size of the tool alone: a child forked from this
    # process would count this process's own memory in its peak.
    peak_file = os.path.join(folder, "peak-kib.txt")
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file] + command,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - start
    with open(peak_file) as f:
        peak = float(f.read().split()[-1]) / 1024.0
    if done.returncode != 0:
        message = (done.stderr.strip().splitlines() or ["(no message)"])[-1]
        print(f"  {os.path.basename(pair)}: trell-flow {arguments} failed: {message}",
              file=sys.stderr)
        return None, seconds, None
    return read_flo(output), seconds, peak


def run_peer(name, pair, folder):
    """A peer's forward flow and the time of its flow call, reused from an earlier run while
    the pair's images and OpenCV are the same."""
    output = os.path.join(folder, "forward.flo")
    record = os.path.join(folder, "run.json")
    key = {"images": bank.digest(pair), "opencv": cv2.__version__}
    if os.path.exists(record) and os.path.exists(output):
        with open(record) as f:
            saved = json.load(f)
        if saved.get("key") == key:
            return read_flo(output), saved["seconds"]
    image1 = cv2.imread(os.path.join(pair, "image1.png"))
    image2 = cv2.imread(os.path.join(pair, "image2.png"))
    start = time.perf_counter()
    try:
        flow = PEERS[name](image1, image2)
    except cv2.error as e:
        print(f"  {os.path.basename(pair)}: {name} failed: {str(e).strip().splitlines()[-1]}",
              file=sys.stderr)
        return None, None
    seconds = time.perf_counter() - start
    os.makedirs(folder, exist_ok=True)
    write_flo(output, flow)
    with open(record, "w") as f:
        json.dump({"key": key, "seconds": seconds}, f)
    return flow, seconds


def parse_configuration(text):
    name, separator, arguments = text.partition("=")
    if not separator or not name:
        raise argparse.ArgumentTypeError(f"'{text}' is not NAME=ARGUMENTS")
    return name, arguments


def cell(value):
    return "–" if value is None else f"{value:.2f}"


def table(title, scores):
    lines = [f"### {title}", "",
             "| method | whole | " + " | ".join(label for _, _, label in BINS) +
             " | boundaries | s / pair | peak MiB |",
             "|---|" + "---|" * (len(BINS) + 4)]
    for name, score in scores.items():
        if score.failed and not score.counts["whole"]:
            lines.append(f"| {name} | failed |" + " |" * (len(BINS) + 3))
            continue
        values = [score.mean(r) for r in Score.REGIONS]
        failed = f" ({score.failed} failed)" if score.failed else ""
        lines.append(f"| {name}{failed} | " + " | ".join(cell(v) for v in values) +
                     f" | {cell(score.seconds_per_pair())} | "
                     f"{'–' if score.peak() is None else f'{score.peak():.0f}'} |")
    return "\n".join(lines) + "\n"


def score_pair(args, configurations, peers, pair, label):
    """Every configuration and peer on one pair: {method: Score}. Outputs go to
    --out/METHOD/LABEL (peers under --out/peers)."""
    truth = read_flo(os.path.join(pair, "truth.flo"))
    boundaries = cv2.imread(os.path.join(pair, "boundaries.png"), cv2.IMREAD_GRAYSCALE) > 0
    print(f"scoring {label}", file=sys.stderr)
    scores = {}
    for name, arguments in configurations:
        folder = os.path.join(args.out, name, label)
        if args.reuse:
            flow, seconds, peak = reuse_trell(folder)
        else:
            flow, seconds, peak = run_trell(args.trell_flow, arguments, pair, folder,
                                            args.threads, args.forward_only)
        scores[name] = Score()
        scores[name].add(flow, truth, boundaries, seconds, peak)
    for name in peers:
        flow, seconds = run_peer(name, pair, os.path.join(args.out, "peers", name, label))
        scores[name] = Score()
        scores[name].add(flow, truth, boundaries, seconds)
    return scores


def timing_table(args, size, configurations, peers):
    label = f"timing-{size[0]}x{size[1]}"
    (pair,) = bank.ensure(os.path.join(args.bank, label), [timing_plan(size)],
                          log=lambda line: print(line, file=sys.stderr))
    lines = [f"### time at {size[0]} × {size[1]} (one layered pair)", "",
             "| method | s | peak MiB | whole |", "|---|---|---|---|"]
    for name, score in score_pair(args, configurations, peers, pair, label).items():
        peak = "–" if score.peak() is None else f"{score.peak():.0f}"
        lines.append(f"| {name} | {cell(score.seconds_per_pair())} | {peak} | "
                     f"{cell(score.mean('whole'))} |")
    return "\n".join(lines) + "\n"


def timing_plan(size):
    """One layered pair of the given size, for timing beside the bank (not part of it)."""
    width, height = size
    return scenes.PairPlan("layered", 0, 9100, width, height,
                           {"background": (10, 40), "objects": (60, 200), "count": 3})


def parse_size(text):
    try:
        width, height = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not WIDTHxHEIGHT") from None
    if not (64 <= width <= 8192 and 64 <= height <= 8192):
        raise argparse.ArgumentTypeError(f"size {text} is outside 64 to 8192 pixels a side")
    return width, height


def summary_tables(by_kind, everything, methods):
    """Whole-image error per scene type (one column each), then all types by displacement."""
    kinds = list(by_kind)
    lines = ["### whole-image error per scene type", "",
             "| method | " + " | ".join(kinds) + " | all |", "|---|" + "---|" * (len(kinds) + 1)]
    for m in methods:
        values = [by_kind[k][m].mean("whole") for k in kinds] + [everything[m].mean("whole")]
        lines.append(f"| {m} | " + " | ".join(cell(v) for v in values) + " |")
    lines += ["", "### all types by true displacement", "",
              "| method | " + " | ".join(label for _, _, label in BINS) + " | boundaries |",
              "|---|" + "---|" * (len(BINS) + 1)]
    for m in methods:
        values = [everything[m].mean(label) for _, _, label in BINS]
        values.append(everything[m].mean("boundaries"))
        lines.append(f"| {m} | " + " | ".join(cell(v) for v in values) + " |")
    return "\n".join(lines) + "\n"


def target_lines(target, scores_by_kind, peers):
    """Whether `target` meets the bank's floor on each scene type: the lowest whole-image error
    of every method scored, and beyond 120 px at most half the best peer's error."""
    lines = [f"### targets of {target}", ""]
    for kind, scores in scores_by_kind.items():
        mine = scores[target]
        whole = mine.mean("whole")
        rivals = {m: s.mean("whole") for m, s in scores.items() if m != target}
        best_rival = min((v, m) for m, v in rivals.items() if v is not None)
        verdict = [f"whole {cell(whole)} vs {best_rival[1]} {cell(best_rival[0])}: "
                   f"{'met' if whole is not None and whole < best_rival[0] else 'missed'}"]
        far = mine.mean("> 120")
        peer_far = [(s.mean("> 120"), m) for m, s in scores.items()
                    if m in peers and s.mean("> 120") is not None]
        if far is not None and peer_far:
            best = min(peer_far)
            verdict.append(f"> 120 px {cell(far)} vs half of {best[1]}'s {cell(best[0])}: "
                           f"{'met' if far <= 0.5 * best[0] else 'missed'}")
        lines.append(f"- {kind}: " + "; ".join(verdict))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("configurations", nargs="*", type=parse_configuration,
                        metavar="NAME=ARGUMENTS",
                        help="trell-flow configurations (default: method=)")
    parser.add_argument("--trell-flow", default=os.path.join(ROOT, "build", "tools", "trell-flow"))
    parser.add_argument("--bank", default=os.path.join(ROOT, "build", "scene-bank"))
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "scene-bank-runs"))
    parser.add_argument("--threads", type=int, default=os.cpu_count(),
                        help="threads of trell-flow and of OpenCV (default: every CPU)")
    parser.add_argument("--only", help=f"scene types, comma-separated: {','.join(scenes.KINDS)}")
    parser.add_argument("--quick", action="store_true", help="the first pair of each type only")
    parser.add_argument("--peers", default=",".join(PEERS),
                        help=f"peers to run, comma-separated (default {','.join(PEERS)}; '' none)")
    parser.add_argument("--forward-only", action="store_true",
                        help="run trell-flow --forward-only (without it, both directions)")
    parser.add_argument("--reuse", action="store_true",
                        help="score the trell-flow results an earlier run left in --out "
                             "instead of running trell-flow (no times then)")
    parser.add_argument("--per-pair", action="store_true", help="also each pair's whole error")
    parser.add_argument("--json", help="also write every figure into this file")
    parser.add_argument("--summary", action="store_true",
                        help="also two compact tables: whole-image error per scene type, and "
                             "over all types by displacement")
    parser.add_argument("--time-at", type=parse_size, action="append", default=[],
                        metavar="WxH", help="also time every method on one layered pair of "
                        "this size (repeatable), e.g. 1920x1080")
    parser.add_argument("--target", metavar="NAME",
                        help="say for this configuration whether it meets the bank's floor")
    args = parser.parse_args()
    configurations = args.configurations or [("method", "")]
    names = [n for n, _ in configurations]
    if len(set(names)) != len(names):
        parser.error("configuration names must differ")
    peers = [p for p in args.peers.split(",") if p]
    unknown = [p for p in peers if p not in PEERS] + [
        t for t in (args.only.split(",") if args.only else []) if t not in scenes.KINDS]
    if unknown:
        parser.error(f"unknown peer or scene type: {', '.join(unknown)}")
    if set(names) & set(peers):
        parser.error("a configuration may not take a peer's name")
    if args.target and args.target not in names:
        parser.error(f"--target {args.target} is not one of the configurations")
    if configurations and not os.access(args.trell_flow, os.X_OK):
        parser.error(f"no trell-flow at {args.trell_flow} (build it, or give --trell-flow)")
    if args.threads < 1:
        parser.error("--threads must be at least 1")
    cv2.setNumThreads(args.threads)

    plans = bank.select(args.only.split(",") if args.only else None, args.quick)
    pairs = bank.ensure(args.bank, plans, log=lambda line: print(line, file=sys.stderr))
    methods = names + peers
    by_kind = {}
    per_pair = {}
    for plan, pair in zip(plans, pairs):
        per_pair[plan.name] = score_pair(args, configurations, peers, pair, plan.name)
        scores = by_kind.setdefault(plan.kind, {m: Score() for m in methods})
        for m in methods:
            scores[m].merge(per_pair[plan.name][m])

    directions = "forward only" if args.forward_only else "both directions"
    print(f"Scene bank: {len(pairs)} pairs; endpoint error in px of the forward flow over "
          f"known pixels; {args.threads} threads on {os.cpu_count()} CPUs; {args.trell_flow}; "
          f"trell-flow's time for {directions}, the peers' for the forward flow")
    for name, arguments in configurations:
        print(f"- {name}: trell-flow {arguments or '(defaults)'}")
    print()
    everything = {m: Score() for m in methods}
    for kind, scores in by_kind.items():
        kind_plans = [s for s in plans if s.kind == kind]
        sizes = sorted({f"{s.width}×{s.height}" for s in kind_plans})
        print(table(f"{kind} ({len(kind_plans)} pairs, {', '.join(sizes)})", scores))
        for m in methods:
            everything[m].merge(scores[m])
    if len(by_kind) > 1:
        print(table(f"all types ({len(pairs)} pairs)", everything))
    for size in args.time_at:
        print(timing_table(args, size, configurations, peers))
    if args.target:
        print(target_lines(args.target, by_kind, peers))
    if args.summary:
        print(summary_tables(by_kind, everything, methods))
    if args.per_pair:
        print("### whole-image error per pair\n")
        print("| pair | " + " | ".join(methods) + " |")
        print("|---|" + "---|" * len(methods))
        for pair_name, scores in per_pair.items():
            print(f"| {pair_name} | " + " | ".join(cell(scores[m].mean("whole"))
                                                  for m in methods) + " |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"threads": args.threads, "cpus": os.cpu_count(),
                       "configurations": dict(configurations),
                       "kinds": {k: {m: s.as_dict() for m, s in v.items()}
                                 for k, v in by_kind.items()},
                       "all": {m: s.as_dict() for m, s in everything.items()},
                       "pairs": {p: {m: s.as_dict() for m, s in v.items()}
                                 for p, v in per_pair.items()}}, f, indent=1)


if __name__ == "__main__":
    main()
