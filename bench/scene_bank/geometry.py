"""Homographies for the scenes: similarities about a point, perspective tilts, cameras and
planes, and the placement of a texture so that it covers every pixel a layer shows."""
import numpy as np

from .render import apply_homography, pixel_grid


def translation(tx, ty):
    return np.array([[1.0, 0.0, tx], [0.0, 1.0, ty], [0.0, 0.0, 1.0]])


def similarity(cx, cy, scale, angle_degrees, tx=0.0, ty=0.0):
    """x -> scale R (x - c) + c + t."""
    a = np.radians(angle_degrees)
    rotation = np.array([[np.cos(a), -np.sin(a), 0.0], [np.sin(a), np.cos(a), 0.0], [0, 0, 1.0]])
    scaling = np.diag([scale, scale, 1.0])
    return translation(cx + tx, cy + ty) @ rotation @ scaling @ translation(-cx, -cy)


def tilt(cx, cy, px, py):
    """A perspective tilt about c: points at distance r from c gain a factor 1 / (1 + p.r)."""
    return translation(cx, cy) @ np.array([[1.0, 0, 0], [0, 1.0, 0], [px, py, 1.0]]) @ \
        translation(-cx, -cy)


def covering_texture(frame_to_plane, regions, texture_shape, margin=6.0):
    """plane -> texture: the uniform scale and offset that fits the plane points seen by every
    pixel of the regions (one per frame-to-plane homography) inside the texture."""
    points = []
    for h, region in zip(frame_to_plane, regions):
        ys, xs = np.nonzero(region)
        px, py = apply_homography(h, xs.astype(np.float64), ys.astype(np.float64))
        points.append(np.stack([px, py], axis=1))
    points = np.concatenate(points)
    low, high = points.min(axis=0), points.max(axis=0)
    height, width = texture_shape[:2]
    scale = min((width - 1 - 2 * margin) / max(high[0] - low[0], 1e-9),
                (height - 1 - 2 * margin) / max(high[1] - low[1], 1e-9))
    centre_plane = (low + high) / 2
    centre_texture = np.array([(width - 1) / 2, (height - 1) / 2])
    offset = centre_texture - scale * centre_plane
    return np.array([[scale, 0, offset[0]], [0, scale, offset[1]], [0, 0, 1.0]])


def full_region(width, height):
    return np.ones((height, width), bool)


def flow_of(motion, width, height):
    """The flow field of one homography over the whole frame, H x W x 2."""
    xs, ys = pixel_grid(width, height)
    x2, y2 = apply_homography(motion, xs, ys)
    return np.stack([x2 - xs, y2 - ys], axis=2)


def positive_denominator(motion, width, height, least=0.2):
    """Whether the homography keeps every corner of the frame in front (no fold)."""
    corners = np.array([[0, 0, 1], [width - 1, 0, 1], [0, height - 1, 1],
                        [width - 1, height - 1, 1]], float)
    return bool(np.all(corners @ motion[2] > least))
