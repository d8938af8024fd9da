"""Rendering a pair from layers, and its exact truth.

A layer is a texture (float RGB) with an optional alpha mask in texture coordinates, and
two homographies that map pixel coordinates of frame 1 and of frame 2 to texture coordinates.
A frame is the layers composited back to front. A frame-1 pixel x of layer k moves to
inv(H2) H1 x in frame 2: the truth is exact by construction. It is unknown where that point
leaves frame 2 or lands on a layer in front of k (occluded).
"""
from dataclasses import dataclass

import cv2
import numpy as np

from .flo import UNKNOWN


@dataclass
class Layer:
    texture: np.ndarray  # float32 h x w x 3 in [0, 1]
    to_texture1: np.ndarray  # 3 x 3: frame-1 pixel -> texture pixel
    to_texture2: np.ndarray  # 3 x 3: frame-2 pixel -> texture pixel
    alpha: np.ndarray = None  # float32 h x w in [0, 1], None: opaque everywhere
    rank: int = 0  # depth order: a layer of higher rank occludes the lower ones
    region1: np.ndarray = None  # bool H x W: where the layer may show in frame 1 (None: all)
    region2: np.ndarray = None  # the same for frame 2


def pixel_grid(width, height):
    xs, ys = np.meshgrid(np.arange(width, dtype=np.float64), np.arange(height, dtype=np.float64))
    return xs, ys


def apply_homography(h, xs, ys):
    w = h[2, 0] * xs + h[2, 1] * ys + h[2, 2]
    return (h[0, 0] * xs + h[0, 1] * ys + h[0, 2]) / w, (h[1, 0] * xs + h[1, 1] * ys + h[1, 2]) / w


def minification(h, cx, cy):
    """Texture pixels per frame pixel at (cx, cy) (the scale of the Jacobian)."""
    x0, y0 = apply_homography(h, np.array([cx, cx + 1, cx]), np.array([cy, cy, cy + 1]))
    jacobian = np.array([[x0[1] - x0[0], x0[2] - x0[0]], [y0[1] - y0[0], y0[2] - y0[0]]])
    return float(np.sqrt(abs(np.linalg.det(jacobian))))


def _sample(image, to_texture, width, height, interpolation, border):
    # WARP_INVERSE_MAP: the matrix maps destination (frame) pixels to source (texture) pixels.
    return cv2.warpPerspective(image, to_texture, (width, height),
                               flags=interpolation | cv2.WARP_INVERSE_MAP, borderMode=border)


def _prefiltered(image, to_texture, region):
    """The texture blurred against aliasing where a frame pixel covers several of its pixels
    (measured at the middle of the region where the layer shows)."""
    ys, xs = np.nonzero(region)
    if len(xs) == 0:
        return image
    scale = minification(to_texture, float(np.median(xs)), float(np.median(ys)))
    if scale <= 1.2:
        return image
    return cv2.GaussianBlur(image, (0, 0), 0.5 * scale)


def render_frame(layers, width, height, frame):
    """Frame 1 or 2 as float32 H x W x 3, and the index of the top layer of each pixel."""
    image = np.zeros((height, width, 3), np.float32)
    top = np.zeros((height, width), np.int32)
    for index, layer in enumerate(layers):
        to_texture = layer.to_texture1 if frame == 1 else layer.to_texture2
        region = layer.region1 if frame == 1 else layer.region2
        if region is None:
            region = np.ones((height, width), bool)
        colour = _sample(_prefiltered(layer.texture, to_texture, region), to_texture, width,
                         height, cv2.INTER_CUBIC, cv2.BORDER_REFLECT101)
        if layer.alpha is None:
            alpha = np.ones((height, width), np.float32)
        else:
            alpha = _sample(_prefiltered(layer.alpha, to_texture, region), to_texture, width,
                            height, cv2.INTER_LINEAR, cv2.BORDER_CONSTANT)
        alpha = alpha * region
        image += alpha[:, :, None] * (colour - image)
        top[alpha > 0.5] = index
    return np.clip(image, 0.0, 1.0), top


def truth(layers, top1, top2):
    """The exact forward flow (unknown where occluded or out of view) and the full flow."""
    height, width = top1.shape
    xs, ys = pixel_grid(width, height)
    full = np.zeros((height, width, 2), np.float64)
    for index, layer in enumerate(layers):
        where = top1 == index
        if not where.any():
            continue
        motion = np.linalg.inv(layer.to_texture2) @ layer.to_texture1
        x2, y2 = apply_homography(motion, xs[where], ys[where])
        full[where, 0] = x2 - xs[where]
        full[where, 1] = y2 - ys[where]
    x2 = xs + full[:, :, 0]
    y2 = ys + full[:, :, 1]
    inside = (x2 >= 0) & (x2 <= width - 1) & (y2 >= 0) & (y2 <= height - 1)
    ranks = np.array([layer.rank for layer in layers])
    landing = top2[np.clip(np.rint(y2), 0, height - 1).astype(int),
                   np.clip(np.rint(x2), 0, width - 1).astype(int)]
    occluded = ranks[landing] > ranks[top1]
    flow = full.astype(np.float32)
    flow[~inside | occluded] = UNKNOWN
    return flow, full.astype(np.float32)


def motion_boundaries(full_flow, top, radius=3, jump=1.0):
    """Bool H x W: pixels within `radius` px of an outline between two layers whose motions
    differ there by more than `jump` px (both sides of every outline; a crease between two
    planes that meet is not a motion boundary)."""
    height, width = top.shape
    flow = np.pad(full_flow, ((1, 1), (1, 1), (0, 0)), mode="edge")
    labels = np.pad(top, 1, mode="edge")
    edge = np.zeros((height, width), bool)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            window = (slice(1 + dy, 1 + dy + height), slice(1 + dx, 1 + dx + width))
            differs = np.linalg.norm(full_flow - flow[window], axis=2) > jump
            edge |= differs & (top != labels[window])
    disk = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * radius + 1, 2 * radius + 1))
    return cv2.dilate(edge.astype(np.uint8), disk) > 0


def to_uint8(image):
    return np.clip(np.rint(image * 255.0), 0, 255).astype(np.uint8)
