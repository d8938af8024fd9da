"""Dense optical flow for large displacements (type stubs of the trell package)."""

import os
from typing import Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: str

_Path = Union[str, os.PathLike[str]]

class Progress(NamedTuple):
    """What trell.flow has done: direction ("forward", "backward"), stage
    ("matching", "solving", "done"), level of levels steps of the solve, and
    the estimated fraction (0-1) of the direction's work done."""

    direction: str
    stage: str
    level: int
    levels: int
    fraction: float

def flow(
    image1: ArrayLike,
    image2: ArrayLike,
    *,
    sigma: Optional[float] = None,
    alpha: Optional[float] = None,
    beta: Optional[float] = None,
    gamma: Optional[float] = None,
    eta: Optional[float] = None,
    outer_iterations: Optional[int] = None,
    inner_iterations: Optional[int] = None,
    search_radius: Optional[int] = None,
    refine: Optional[bool] = None,
    interpolate: Optional[bool] = None,
    keypoints: Optional[bool] = None,
    dense_matches: Optional[bool] = None,
    prefer_interpolated: Optional[bool] = None,
    refine_side_by_side: Optional[bool] = None,
    refine_zeta: Optional[float] = None,
    quiet: bool = True,
    backward: bool = True,
    progress: Union[None, bool, Callable[[Progress], None]] = None,
    threads: Optional[int] = None,
    preset: str = "method",
) -> Tuple[NDArray[np.float32], Optional[NDArray[np.float32]]]:
    """Forward and backward optical flow between two images.

    image1, image2: H x W x 3 colour images (uint8, or float32 / float64 in
    0-255) or H x W (x 1) grey images, of one size, each side at least 25
    pixels; any memory layout; float images in 0-1 get a warning. Returns
    (forward, backward), float32 H x W x 2 fields (channel 0 horizontal);
    backward is None with backward=False. sigma >= 0 pre-smooths both images;
    alpha, beta, gamma >= 0 weigh smoothness, matches and gradient constancy;
    eta, strictly between 0 and 1, is the pyramid factor; outer_iterations
    (1-1000) and inner_iterations (1-10000) set the fixed-point and solver
    iterations. quiet=True drops the library's progress lines (and nothing
    else the process prints). progress: a callable that
    gets a Progress before each stage and level, or True for a bar on
    standard error. Ctrl-C stops the computation and raises
    KeyboardInterrupt. Releases the GIL; concurrent calls run one after the
    other. search_radius (8 to the larger image side, default 80) is how far
    descriptor matches are searched: raise it for motion above about 60
    pixels (beyond 80 the search runs coarse to fine). refine=True refines
    each direction's flow after the method, for real footage (weakly
    textured and slanted surfaces, motion boundaries along image edges) at
    about 20 % more time; False gives the method's flow exactly.
    interpolate=True also interpolates each direction's matches edge-aware
    and keeps per pixel whichever of that and the method's flow warps closer,
    for large motion; with it, keypoints=True vets and joins the matches with
    scale- and rotation-invariant keypoint matches, prefer_interpolated=True
    keeps the interpolated field unless the method's flow warps closer by a
    few grey levels. refine_side_by_side=False refines the two directions one
    after the other (the same flows, about half the refinement's peak
    memory). preset: "method" (the default, the method exactly),
    "accurate" (most accurate on real footage and large motion) or "fast";
    each method option given (not None) replaces the preset's, the defaults
    above being the method preset's. Raises ValueError for bad images,
    parameters or preset names.
    """

def preset_options(preset: str = "method", **given: object) -> Dict[str, object]:
    """The method's options of a preset ("method", "accurate", "fast") as
    keywords of trell.flow, with every keyword of `given` that is not None in
    its place; fit_search_radius says whether the search radius is the
    preset's (fitted to the image by the library). ValueError for an unknown
    preset, TypeError for an unknown keyword.
    """

def read_flo(path: _Path) -> NDArray[np.float32]:
    """Read a .flo file into a float32 H x W x 2 array.

    Raises OSError when the file cannot be opened, ValueError when it is not
    a well-formed .flo file.
    """

def write_flo(path: _Path, flow: ArrayLike) -> None:
    """Write an H x W x 2 float32 / float64 flow field as a .flo file.

    Written under a temporary name and renamed: a failure leaves no partial
    file. A name without .flo gets a UserWarning. Raises ValueError for a bad
    flow, OSError when writing fails.
    """

def flow_to_color(
    flow: ArrayLike, max_motion: Optional[float] = None, *, code: str = "wheel"
) -> NDArray[np.uint8]:
    """Colour coding of a flow field as an H x W x 3 uint8 RGB image.

    code="wheel": the benchmarks' colour wheel (white at rest, hue for the
    direction, saturation for the length, full at max_motion); code="trell":
    the library's coding (black at rest, full brightness at
    2 * sqrt(2) * max_motion). max_motion defaults to the 99th percentile of
    the known vectors' lengths. Unknown and non-finite vectors are white.
    """

def endpoint_error(flow: ArrayLike, reference: ArrayLike) -> float:
    """Average endpoint error in pixels over the pixels where both fields
    are known (a component beyond +-1e9, or not finite, is unknown; NaN
    where none is); unknown vectors of flow are left out with a
    RuntimeWarning, a flow without any known vector is a ValueError."""

def angular_error(flow: ArrayLike, reference: ArrayLike) -> float:
    """Average angular error in degrees between the (u, v, 1) vectors, with
    the rules of endpoint_error."""

def synthetic_scene(
    width: int = 640, height: int = 480, seed: int = 1
) -> Tuple[NDArray[np.float32], NDArray[np.float32], NDArray[np.float32]]:
    """A synthetic pair with its known flow: (image1, image2, reference_flow).

    Float32 H x W x 3 images of whole numbers in 0-255 and a float32
    H x W x 2 flow holding 1e10 where the point leaves the image or is
    hidden. The defaults give the scene of trell-flow --demo.
    """

class TrackSet:
    """Point trajectories through a sequence of frames.

    frame_count: frames of the sequence; tracks: one float64 (length, 3)
    array per track of (frame, x, y) rows, frames consecutive from 0 on;
    labels: one int32 label per track (0: none). len(), indexing and
    iteration go over the tracks.
    """

    @property
    def frame_count(self) -> int: ...
    @property
    def tracks(self) -> List[NDArray[np.float64]]: ...
    @property
    def labels(self) -> NDArray[np.int32]: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int) -> NDArray[np.float64]: ...
    def __iter__(self) -> Iterator[NDArray[np.float64]]: ...

def track(
    frames: Union[Iterable[ArrayLike], _Path],
    *,
    grid: int = 8,
    structure: float = 0.25,
    fb_relative: float = 0.01,
    fb_absolute: float = 0.5,
    boundary_relative: float = 0.01,
    boundary_absolute: float = 0.002,
    sigma: Optional[float] = None,
    alpha: Optional[float] = None,
    beta: Optional[float] = None,
    gamma: Optional[float] = None,
    eta: Optional[float] = None,
    outer_iterations: Optional[int] = None,
    inner_iterations: Optional[int] = None,
    search_radius: Optional[int] = None,
    refine: Optional[bool] = None,
    interpolate: Optional[bool] = None,
    keypoints: Optional[bool] = None,
    dense_matches: Optional[bool] = None,
    prefer_interpolated: Optional[bool] = None,
    refine_side_by_side: Optional[bool] = None,
    refine_zeta: Optional[float] = None,
    start: int = 0,
    count: int = 0,
    step: int = 1,
    progress: Union[bool, Callable[[int, Optional[int]], object]] = False,
    quiet: bool = True,
    threads: Optional[int] = None,
    preset: str = "method",
) -> TrackSet:
    """Dense point trajectories through a sequence of frames.

    frames: H x W x 3 (or grey) arrays of one size, at least two, or the name
    of a folder of frames (natural order), a printf-style pattern or a video.
    Seeds on a grid of `grid` pixels where the structure tensor's smaller
    eigenvalue reaches `structure` times the frame's mean; each point moves by
    the forward flow; a track ends at a failed forward-backward check
    (fb_relative, fb_absolute), at a motion boundary (boundary_relative,
    boundary_absolute) or at the frame's edge; empty cells are seeded again in
    every frame. The method's parameters (sigma to refine_zeta) and preset
    are trell.flow's. start, count, step select frames; progress is a
    bool or a callable(done, total). Raises ValueError for bad arrays or
    parameters, OSError for files that cannot be read.
    """

def read_tracks(path: _Path) -> TrackSet:
    """Read a track file; OSError when it cannot be opened, ValueError (with
    the file and line) when it is malformed."""

def write_tracks(
    path: _Path,
    tracks: Union[TrackSet, Sequence[ArrayLike]],
    frame_count: Optional[int] = None,
    labels: Optional[ArrayLike] = None,
) -> None:
    """Write a TrackSet, or (length, 3) arrays of (frame, x, y) rows, as a
    track file, under a temporary name renamed at the end."""

def occlusion(forward: ArrayLike, backward: ArrayLike) -> NDArray[np.bool_]:
    """Boolean H x W mask: True where the forward vector fails the
    forward-backward check or leaves the frame."""
