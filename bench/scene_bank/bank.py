"""Writing the bank: every pair as image1.png, image2.png, truth.flo (unknown where occluded or
out of view) and boundaries.png (white within 3 px of a motion boundary), with scene.json."""
import hashlib
import json
import os
import shutil

import cv2
import numpy as np

from . import scenes
from .flo import known, write_flo
from .render import motion_boundaries, render_frame, to_uint8, truth

# Raised whenever a change to the generator changes its output, so that stale banks are
# rebuilt instead of scored.
VERSION = 1
SENSOR_NOISE = 1.0 / 255.0


def render_pair(plan, rng):
    """The two frames as rendered (float32 RGB, before any photometric change, noise or
    rounding), the truth, the full flow (also where unknown), the top layer of each pixel of
    frame 1 and of frame 2, and notes."""
    layers, notes = scenes.BUILDERS[plan.kind](plan, rng)
    image1, top1 = render_frame(layers, plan.width, plan.height, 1)
    image2, top2 = render_frame(layers, plan.width, plan.height, 2)
    flow, full = truth(layers, top1, top2)
    return image1, image2, flow, full, (top1, top2), notes


def make_pair(plan):
    """Images (uint8 H x W x 3 RGB), truth (float32 H x W x 2), boundaries (bool) and notes."""
    rng = np.random.default_rng(plan.seed)
    image1, image2, flow, full, (top1, _), notes = render_pair(plan, rng)
    if "change" in plan.params:
        image2 = scenes.photometric_change(image2, rng, plan.params["change"])
    images = []
    for image in (image1, image2):
        noisy = image + rng.normal(0, SENSOR_NOISE, size=image.shape).astype(np.float32)
        images.append(to_uint8(noisy))
    lengths = np.linalg.norm(flow[known(flow)], axis=1)
    notes.update({"kind": plan.kind, "seed": plan.seed, "size": [plan.width, plan.height],
                  "params": plan.params, "known": float(known(flow).mean()),
                  "motion_max": float(lengths.max()),
                  "motion_p50": float(np.median(lengths))})
    return images, flow, motion_boundaries(full, top1), notes


def write_pair(plan, folder):
    images, flow, boundaries, notes = make_pair(plan)
    temporary = folder + ".tmp"
    shutil.rmtree(temporary, ignore_errors=True)
    os.makedirs(temporary)
    for name, image in zip(("image1.png", "image2.png"), images):
        cv2.imwrite(os.path.join(temporary, name), cv2.cvtColor(image, cv2.COLOR_RGB2BGR))
    cv2.imwrite(os.path.join(temporary, "boundaries.png"), boundaries.astype(np.uint8) * 255)
    write_flo(os.path.join(temporary, "truth.flo"), flow)
    with open(os.path.join(temporary, "scene.json"), "w") as f:
        json.dump(notes, f, indent=1, default=str)
    shutil.rmtree(folder, ignore_errors=True)
    os.replace(temporary, folder)


def _stamp():
    return {"version": VERSION, "opencv": cv2.__version__, "numpy": np.__version__}


def select(only=None, quick=False):
    """The pair plans of the given kinds (all by default); quick: the first pair of each."""
    chosen = [s for s in scenes.PLANS if only is None or s.kind in only]
    if quick:
        chosen = [s for s in chosen if s.index == 0]
    return chosen


def ensure(folder, plans, log=print):
    """Writes the pairs missing from the folder (or all of them when the generator changed)
    and returns their folders."""
    os.makedirs(folder, exist_ok=True)
    manifest = os.path.join(folder, "bank.json")
    stamp = _stamp()
    current = None
    if os.path.exists(manifest):
        with open(manifest) as f:
            current = json.load(f)
    if current != stamp:
        for entry in os.listdir(folder):
            path = os.path.join(folder, entry)
            if os.path.isdir(path) and os.path.exists(os.path.join(path, "scene.json")):
                shutil.rmtree(path)
    paths = []
    for plan in plans:
        path = os.path.join(folder, plan.name)
        if not os.path.exists(os.path.join(path, "scene.json")):
            log(f"scene bank: writing {plan.name} ({plan.width}x{plan.height})")
            write_pair(plan, path)
        paths.append(path)
    with open(manifest, "w") as f:
        json.dump(stamp, f)
    return paths


def digest(folder):
    """A short hash of a pair's two images, to key results cached for it."""
    h = hashlib.sha1()
    for name in ("image1.png", "image2.png"):
        with open(os.path.join(folder, name), "rb") as f:
            h.update(f.read())
    return h.hexdigest()[:16]
