"""The scene types of the bank and their pairs, each with a fixed seed.

layered      textured objects cut out with the shape of another photograph, over a moving
             background; from a few px to 300 px, occlusion on both sides of every outline
viewpoint    one planar photograph under a strong change of viewpoint: homographies with
             scale 0.6-1.6, rotation up to 30 degrees and a perspective tilt
slanted      a room of weakly textured slanted planes (floor, walls, back wall) seen from a
             moving camera, moderate motion, some with a textured object in front
photometric  layered scenes whose second image has changed brightness, noise and blur
long         layered scenes at 1024 x 768 with motion of 150-300 px
"""
from dataclasses import dataclass, field

import cv2
import numpy as np

from . import geometry as g
from . import photos
from .render import Layer, pixel_grid

BACKGROUNDS = ["building", "starry_night", "ela", "baboon", "fruits", "board", "stuff",
               "astronaut", "coffee", "rocket", "home", "squirrel", "sudoku"]
OBJECT_TEXTURES = ["chelsea", "coffee", "astronaut", "fruits", "baboon", "smarties", "messi",
                   "butterfly", "orange", "apple", "squirrel", "brick", "home"]
PLANAR_PHOTOGRAPHS = ["building", "starry_night", "ela", "hubble", "retina", "sudoku", "board",
                      "stuff"]
WEAK_TEXTURES = ["moon", "gravel", "grass", "retina", "hubble", "brick", "camera", "sudoku"]


@dataclass
class PairPlan:
    kind: str
    index: int
    seed: int
    width: int = 640
    height: int = 480
    params: dict = field(default_factory=dict)

    @property
    def name(self):
        return f"{self.kind}-{self.index}"


def _plans():
    plans = []

    def add(kind, width, height, params_list):
        base = {"layered": 1000, "viewpoint": 2000, "slanted": 3000, "photometric": 4000,
                "long": 5000}[kind]
        for i, params in enumerate(params_list):
            plans.append(PairPlan(kind, i, base + i, width, height, params))

    add("layered", 640, 480, [
        {"background": (1, 6), "objects": (5, 20), "count": 3},
        {"background": (3, 15), "objects": (20, 60), "count": 3},
        {"background": (10, 40), "objects": (60, 120), "count": 2},
        {"background": (20, 60), "objects": (120, 200), "count": 2},
        {"background": (30, 90), "objects": (200, 300), "count": 2},
    ])
    add("viewpoint", 640, 480, [
        {"scale": 0.62, "angle": 24}, {"scale": 0.8, "angle": 30},
        {"scale": 1.25, "angle": 12}, {"scale": 1.55, "angle": 20},
    ])
    add("slanted", 640, 480, [
        {"objects": 0}, {"objects": 1}, {"objects": 0}, {"objects": 1},
    ])
    add("photometric", 640, 480, [
        {"background": (5, 20), "objects": (20, 60), "count": 2, "change": "brightness"},
        {"background": (10, 30), "objects": (40, 100), "count": 2, "change": "noise"},
        {"background": (5, 25), "objects": (60, 150), "count": 2, "change": "blur"},
        {"background": (10, 40), "objects": (80, 160), "count": 3, "change": "all"},
    ])
    add("long", 1024, 768, [
        {"background": (40, 90), "objects": (150, 220), "count": 2},
        {"background": (60, 120), "objects": (220, 300), "count": 2},
        {"background": (20, 80), "objects": (180, 300), "count": 3},
    ])
    return plans


PLANS = _plans()
KINDS = sorted({s.kind for s in PLANS}, key=[s.kind for s in PLANS].index)


def _uniform(rng, bounds):
    return float(rng.uniform(*bounds))


def _direction(rng, magnitude):
    angle = rng.uniform(0, 2 * np.pi)
    return magnitude * np.cos(angle), magnitude * np.sin(angle)


def _background_layer(rng, width, height, texture, motion):
    """A background that fills both frames, frame-1 pixels as its plane coordinates."""
    frame_to_plane = [np.eye(3), np.linalg.inv(motion)]
    regions = [g.full_region(width, height)] * 2
    placement = g.covering_texture(frame_to_plane, regions, texture.shape)
    return Layer(texture, placement, placement @ frame_to_plane[1])


def _background_motion(rng, width, height, magnitude_bounds):
    tx, ty = _direction(rng, _uniform(rng, magnitude_bounds))
    scale = rng.uniform(0.96, 1.04)
    angle = rng.uniform(-4, 4)
    cx, cy = (width - 1) / 2, (height - 1) / 2
    tilt = g.tilt(cx, cy, rng.uniform(-5e-5, 5e-5), rng.uniform(-5e-5, 5e-5))
    return g.similarity(cx, cy, scale, angle, tx, ty) @ tilt


def _sprite(rng, width, height, used, choices):
    """An object: a photograph's texture inside another photograph's silhouette."""
    shape_name = rng.choice(choices.get("shapes", list(photos.SHAPES)))
    texture_name = rng.choice([n for n in choices.get("textures", OBJECT_TEXTURES)
                               if n not in used and n != shape_name])
    used.add(texture_name)
    silhouette = photos.shape(shape_name).astype(np.float32)
    size = rng.uniform(0.3, 0.5) * min(width, height)
    factor = size / max(silhouette.shape)
    sprite_w = max(8, int(round(silhouette.shape[1] * factor)))
    sprite_h = max(8, int(round(silhouette.shape[0] * factor)))
    alpha = cv2.resize(silhouette, (sprite_w, sprite_h), interpolation=cv2.INTER_AREA)
    alpha = np.pad(alpha, 4)
    source = photos.photo(texture_name)
    need = max(alpha.shape[0] / source.shape[0], alpha.shape[1] / source.shape[1])
    zoom = max(need, rng.uniform(0.8, 1.2))
    if zoom != 1.0:
        source = cv2.resize(source, None, fx=zoom, fy=zoom, interpolation=cv2.INTER_CUBIC)
    y0 = rng.integers(0, source.shape[0] - alpha.shape[0] + 1)
    x0 = rng.integers(0, source.shape[1] - alpha.shape[1] + 1)
    texture = np.ascontiguousarray(source[y0:y0 + alpha.shape[0], x0:x0 + alpha.shape[1]])
    return texture, alpha, f"{texture_name} in the shape of {shape_name}"


def _object_layer(rng, width, height, magnitude_bounds, rank, used, choices=None):
    texture, alpha, description = _sprite(rng, width, height, used, choices or {})
    magnitude = _uniform(rng, magnitude_bounds)
    margin_x, margin_y = 0.12 * width, 0.12 * height
    for attempt in range(2000):
        dx, dy = _direction(rng, magnitude)
        cx1 = rng.uniform(margin_x, width - margin_x)
        cy1 = rng.uniform(margin_y, height - margin_y)
        if margin_x <= cx1 + dx <= width - margin_x and margin_y <= cy1 + dy <= height - margin_y:
            break
    else:
        raise RuntimeError(f"scene bank: no room for an object moving {magnitude:.0f} px")
    sprite_centre = ((alpha.shape[1] - 1) / 2, (alpha.shape[0] - 1) / 2)
    angle1 = rng.uniform(-30, 30)
    # sprite -> frame 1: the sprite's centre onto (cx1, cy1), turned by angle1.
    place = g.similarity(*sprite_centre, 1.0, angle1, cx1 - sprite_centre[0],
                         cy1 - sprite_centre[1])
    motion = g.similarity(cx1, cy1, rng.uniform(0.88, 1.12), rng.uniform(-12, 12), dx, dy)
    layer = Layer(texture, np.linalg.inv(place), np.linalg.inv(motion @ place), alpha, rank)
    return layer, {"object": description, "centre": [cx1, cy1], "displacement": [dx, dy]}


def layered(plan, rng):
    width, height = plan.width, plan.height
    used = set()
    background_name = rng.choice(plan.params.get("backgrounds", BACKGROUNDS))
    motion = _background_motion(rng, width, height, plan.params["background"])
    layers = [_background_layer(rng, width, height, photos.photo(background_name), motion)]
    notes = {"background": background_name, "objects": []}
    for rank in range(1, plan.params["count"] + 1):
        layer, note = _object_layer(rng, width, height, plan.params["objects"], rank, used,
                                    plan.params)
        layers.append(layer)
        notes["objects"].append(note)
    return layers, notes


def viewpoint(plan, rng):
    """One photograph as a plane filling the view; frame 2 sees it from a strongly changed
    viewpoint. The motion is redrawn until most of frame 1 stays in view of frame 2 and its
    vectors stay within 320 px."""
    width, height = plan.width, plan.height
    cx, cy = (width - 1) / 2, (height - 1) / 2
    name = rng.choice(PLANAR_PHOTOGRAPHS)
    angle = plan.params["angle"] * rng.choice([-1, 1])
    scale = plan.params["scale"]
    for attempt in range(2000):
        tx, ty = _direction(rng, rng.uniform(0, 0.15 * width))
        tilt = g.tilt(cx, cy, rng.uniform(-6e-4, 6e-4), rng.uniform(-6e-4, 6e-4))
        motion = g.similarity(cx, cy, scale, angle, tx, ty) @ tilt
        if not (g.positive_denominator(motion, width, height)
                and g.positive_denominator(np.linalg.inv(motion), width, height)):
            continue
        flow = g.flow_of(motion, width, height)
        xs, ys = pixel_grid(width, height)
        inside = ((xs + flow[..., 0] >= 0) & (xs + flow[..., 0] <= width - 1)
                  & (ys + flow[..., 1] >= 0) & (ys + flow[..., 1] <= height - 1))
        lengths = np.linalg.norm(flow, axis=2)[inside]
        if inside.mean() > 0.4 and np.percentile(lengths, 99) < 320:
            break
    else:
        raise RuntimeError("scene bank: no viewpoint change fits the frame")
    layers = [_background_layer(rng, width, height, photos.photo(name), motion)]
    return layers, {"photograph": name, "scale": scale, "angle": angle,
                    "homography": motion.tolist()}


def _weak(texture, rng):
    """A photograph with its contrast lowered and its detail softened: weak texture."""
    mean = texture.mean(axis=(0, 1), keepdims=True)
    tint = rng.uniform(0.7, 1.1, size=(1, 1, 3)).astype(np.float32)
    softened = cv2.GaussianBlur(texture, (0, 0), 1.2)
    weak = mean + rng.uniform(0.2, 0.4) * (softened - mean)
    return np.clip(weak * tint, 0, 1).astype(np.float32)


def _room_planes(rng):
    """Floor, two side walls and a back wall around a camera at the origin looking along +z
    (y down): (name, normal n, offset d with n.X = d, in-plane axes e1, e2)."""
    left, right = rng.uniform(1.2, 2.6), rng.uniform(1.2, 2.6)
    floor, back = rng.uniform(0.9, 1.4), rng.uniform(6.0, 11.0)
    x, y, z = np.eye(3)
    return [("floor", y, floor, x, z), ("left wall", -x, left, z, y),
            ("right wall", x, right, z, y), ("back wall", z, back, x, y)]


def _nearest_plane(planes, centre, to_world, width, height):
    """Index of the plane each pixel sees first: the smallest positive depth along its ray."""
    xs, ys = pixel_grid(width, height)
    rays = np.stack([xs, ys, np.ones_like(xs)], axis=2) @ to_world.T
    depth = np.full((height, width, len(planes)), np.inf)
    for k, (_, n, d, _, _) in enumerate(planes):
        along = rays @ n
        with np.errstate(divide="ignore", invalid="ignore"):
            lam = (d - n @ centre) / along
        depth[:, :, k] = np.where((along != 0) & (lam > 0), lam, np.inf)
    return np.argmin(depth, axis=2)


def slanted(plan, rng):
    """Weakly textured planes of a room seen from a camera that moves forward and sideways and
    turns a little; redrawn until the motion stays moderate (99th percentile under 70 px)."""
    width, height = plan.width, plan.height
    f = 0.9 * width
    k = np.array([[f, 0, (width - 1) / 2], [0, f, (height - 1) / 2], [0, 0, 1.0]])
    for attempt in range(200):
        planes = _room_planes(rng)
        centre = np.array([rng.uniform(-0.3, 0.3), rng.uniform(-0.12, 0.12),
                           rng.uniform(0.1, 0.5)])
        yaw, pitch, roll = np.radians(rng.uniform(-3, 3, size=3) * [1.0, 0.7, 0.7])
        rotation = (cv2.Rodrigues(np.array([pitch, yaw, roll]))[0])
        labels1 = _nearest_plane(planes, np.zeros(3), np.linalg.inv(k), width, height)
        labels2 = _nearest_plane(planes, centre, rotation.T @ np.linalg.inv(k), width, height)
        layers, largest = [], 0.0
        for index, (name, n, d, e1, e2) in enumerate(planes):
            basis = np.stack([e1, e2, n * d], axis=1)
            to_plane1 = np.linalg.inv(k @ basis)
            to_plane2 = np.linalg.inv(k @ rotation @ (basis - np.outer(centre, [0, 0, 1.0])))
            regions = [labels1 == index, labels2 == index]
            if not regions[0].any() and not regions[1].any():
                continue
            motion = np.linalg.inv(to_plane2) @ to_plane1
            if regions[0].any():
                lengths = np.linalg.norm(g.flow_of(motion, width, height)[regions[0]], axis=1)
                largest = max(largest, np.percentile(lengths, 99))
            texture = _weak(photos.photo(rng.choice(WEAK_TEXTURES)), rng)
            visible = [r if r.any() else np.ones_like(r) for r in regions]
            placement = g.covering_texture([to_plane1, to_plane2], visible, texture.shape)
            layers.append(Layer(texture, placement @ to_plane1, placement @ to_plane2,
                                rank=0, region1=regions[0], region2=regions[1]))
        if 8 <= largest <= 70:
            break
    notes = {"planes": [p[0] for p in planes], "camera_centre": centre.tolist()}
    used = set()
    for rank in range(1, plan.params["objects"] + 1):
        layer, note = _object_layer(rng, width, height, (5, 30), rank, used)
        layers.append(layer)
        notes.setdefault("objects", []).append(note)
    return layers, notes


BUILDERS = {"layered": layered, "viewpoint": viewpoint, "slanted": slanted,
            "photometric": layered, "long": layered}


def photometric_change(image, rng, change):
    """The second image of a photometric pair: brightness (gain, offset, gamma and a smooth
    illumination field), sensor noise, blur, or all of them."""
    height, width = image.shape[:2]
    out = image
    if change in ("brightness", "all"):
        gain = rng.uniform(0.75, 1.3, size=3).astype(np.float32)
        offset = np.float32(rng.uniform(-0.08, 0.08))
        xs, ys = pixel_grid(width, height)
        ax, ay = rng.uniform(-0.25, 0.25, size=2)
        field = (1.0 + ax * (xs / width - 0.5) + ay * (ys / height - 0.5)).astype(np.float32)
        gamma = rng.uniform(0.8, 1.25)
        out = np.clip(out * gain * field[:, :, None] + offset, 0, 1) ** gamma
    if change in ("blur", "all"):
        out = cv2.GaussianBlur(out, (0, 0), rng.uniform(1.0, 2.0))
    if change in ("noise", "all"):
        out = out + rng.normal(0, rng.uniform(0.03, 0.05), size=out.shape).astype(np.float32)
    return np.clip(out, 0, 1).astype(np.float32)
