"""Dense optical flow for large displacements.

trell computes the forward and the backward optical flow between two images
with a coarse-to-fine variational solver pulled towards dense
orientation-histogram descriptor matches, and reads, writes, colour-codes and
scores flow fields. Images and flow fields are numpy arrays: images
H x W x 3 (or H x W grey), flow fields float32 H x W x 2 with the horizontal
displacement in channel 0.

    >>> import trell
    >>> image1, image2, truth = trell.synthetic_scene(320, 240)
    >>> forward, backward = trell.flow(image1, image2)
    >>> trell.endpoint_error(forward, truth)  # doctest: +SKIP
"""

from ._trell import __version__, read_flo, synthetic_scene
from ._api import (
    Progress,
    angular_error,
    endpoint_error,
    flow,
    flow_to_color,
    write_flo,
)

__all__ = [
    "Progress",
    "angular_error",
    "endpoint_error",
    "flow",
    "flow_to_color",
    "read_flo",
    "synthetic_scene",
    "write_flo",
]
