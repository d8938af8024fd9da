"""Photographs for the scene bank, read at run time from Debian's packages.

opencv-doc ships OpenCV's sample images, python3-skimage scikit-image's data images. Pairs
that come with measured truth (stereo pairs, homography sets, flow benchmark frames) are
never used, not even one image of them: they are kept for an independent check.
"""
import functools
import os

import cv2
import numpy as np

OPENCV_DATA = "/usr/share/doc/opencv-doc/examples/data"


def _skimage_data():
    import skimage.data

    return os.path.dirname(skimage.data.__file__)


# name -> (package, file). Textured photographs for backgrounds and objects.
PHOTOS = {
    "astronaut": ("skimage", "astronaut.png"),
    "coffee": ("skimage", "coffee.png"),
    "chelsea": ("skimage", "chelsea.png"),
    "rocket": ("skimage", "rocket.jpg"),
    "hubble": ("skimage", "hubble_deep_field.jpg"),
    "retina": ("skimage", "retina.jpg"),
    "brick": ("skimage", "brick.png"),
    "grass": ("skimage", "grass.png"),
    "gravel": ("skimage", "gravel.png"),
    "moon": ("skimage", "moon.png"),
    "camera": ("skimage", "camera.png"),
    "baboon": ("opencv", "baboon.jpg"),
    "fruits": ("opencv", "fruits.jpg"),
    "building": ("opencv", "building.jpg"),
    "butterfly": ("opencv", "butterfly.jpg"),
    "home": ("opencv", "home.jpg"),
    "messi": ("opencv", "messi5.jpg"),
    "smarties": ("opencv", "smarties.png"),
    "squirrel": ("opencv", "squirrel_cls.jpg"),
    "starry_night": ("opencv", "starry_night.jpg"),
    "board": ("opencv", "board.jpg"),
    "orange": ("opencv", "orange.jpg"),
    "apple": ("opencv", "apple.jpg"),
    "sudoku": ("opencv", "sudoku.png"),
    "stuff": ("opencv", "stuff.jpg"),
    "ela": ("opencv", "ela_original.jpg"),
}

# Photographs whose shapes cut the objects out of other photographs: name -> (package, file).
SHAPES = {
    "horse": ("skimage", "horse.png"),
    "opencv_logo": ("opencv", "opencv-logo.png"),
    "smarties": ("opencv", "smarties.png"),
    "butterfly": ("opencv", "butterfly.jpg"),
    "apple": ("opencv", "apple.jpg"),
}

PACKAGES = {"skimage": "python3-skimage", "opencv": "opencv-doc"}


def _path(package, file):
    folder = _skimage_data() if package == "skimage" else OPENCV_DATA
    return os.path.join(folder, file)


def _read(package, file):
    path = _path(package, file)
    image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if image is None:
        raise FileNotFoundError(
            f"scene bank: cannot read {path}; install {PACKAGES[package]} (scripts/setup.sh)")
    return image


@functools.lru_cache(maxsize=None)
def photo(name):
    """The photograph as float32 H x W x 3 RGB in [0, 1] (grey ones repeated in 3 channels)."""
    image = _read(*PHOTOS[name])
    if image.ndim == 2:
        image = np.repeat(image[:, :, None], 3, axis=2)
    else:
        image = cv2.cvtColor(image[:, :, :3], cv2.COLOR_BGR2RGB)
    image = image.astype(np.float32)
    return image / (65535.0 if image.max() > 255 else 255.0)


def _largest_component(mask):
    count, labels, stats, _ = cv2.connectedComponentsWithStats(mask.astype(np.uint8), 8)
    if count < 2:
        return mask
    best = 1 + int(np.argmax(stats[1:, cv2.CC_STAT_AREA]))
    return labels == best


def _fill_holes(mask):
    """The mask with every hole that does not reach the border filled."""
    padded = np.pad(mask.astype(np.uint8), 1)
    flood = padded.copy()
    cv2.floodFill(flood, None, (0, 0), 1)
    return (padded | (1 - flood)).astype(bool)[1:-1, 1:-1]


@functools.lru_cache(maxsize=None)
def shape(name):
    """A binary silhouette (bool H x W, cropped to its bounding box) cut from a photograph."""
    image = _read(*SHAPES[name])
    if name == "opencv_logo":
        mask = image[:, :, 3] > 127  # three rings with their holes: the outline has holes
    else:
        grey = image if image.ndim == 2 else cv2.cvtColor(image[:, :, :3], cv2.COLOR_BGR2GRAY)
        grey = cv2.GaussianBlur(grey, (0, 0), 2.0)
        _, binary = cv2.threshold(grey, 0, 1, cv2.THRESH_BINARY + cv2.THRESH_OTSU)
        border = np.concatenate([binary[0], binary[-1], binary[:, 0], binary[:, -1]])
        if border.mean() > 0.5:
            binary = 1 - binary  # the object is the part that does not fill the border
        mask = _fill_holes(_largest_component(binary > 0))
    ys, xs = np.nonzero(mask)
    return mask[ys.min():ys.max() + 1, xs.min():xs.max() + 1]
