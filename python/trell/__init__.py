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

trell.track follows points through a sequence of frames (arrays, a folder,
a frame pattern or a video) and gives a TrackSet; trell.read_tracks and
trell.write_tracks read and write its track files.
"""

import os as _os

# Idle OpenMP workers spin only briefly before they sleep (unless the caller chose
# otherwise): long spins make every parallel region wait for workers that lost their
# time slice on a machine shared with other work, 10 to 30 times slower. The OpenMP
# runtime reads this once, when the extension module loads it below.
if "OMP_WAIT_POLICY" not in _os.environ:
    _os.environ.setdefault("GOMP_SPINCOUNT", "3000")

from ._trell import (  # noqa: E402
    TrackSet,
    __version__,
    angular_error,
    endpoint_error,
    flow,
    flow_to_color,
    occlusion,
    read_flo,
    read_tracks,
    synthetic_scene,
    track,
    write_flo,
    write_tracks,
)

__all__ = [
    "angular_error",
    "endpoint_error",
    "flow",
    "flow_to_color",
    "occlusion",
    "read_flo",
    "read_tracks",
    "synthetic_scene",
    "track",
    "write_flo",
    "write_tracks",
]
