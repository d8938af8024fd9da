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
trell.write_tracks read and write its track files. trell.backend names the
device backend the library was built for: "cpu", or "cuda", whose calls raise
RuntimeError where no usable GPU is present.
"""

from ._trell import (
    TrackSet,
    __version__,
    backend,
    occlusion,
    read_flo,
    read_tracks,
    synthetic_scene,
    write_tracks,
)
from ._api import (
    Progress,
    angular_error,
    endpoint_error,
    flow,
    flow_to_color,
    preset_options,
    track,
    write_flo,
)

__all__ = [
    "Progress",
    "TrackSet",
    "angular_error",
    "endpoint_error",
    "flow",
    "flow_to_color",
    "occlusion",
    "preset_options",
    "read_flo",
    "read_tracks",
    "synthetic_scene",
    "track",
    "write_flo",
    "write_tracks",
]
