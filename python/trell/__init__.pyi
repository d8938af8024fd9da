"""Dense optical flow for large displacements (type stubs of the trell package)."""

import os
from typing import Optional, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: str

_Path = Union[str, os.PathLike[str]]

def flow(
    image1: ArrayLike,
    image2: ArrayLike,
    *,
    sigma: float = 0.0,
    alpha: float = 30.0,
    beta: float = 300.0,
    gamma: float = 5.0,
    eta: float = 0.95,
    outer_iterations: int = 5,
    inner_iterations: int = 10,
    quiet: bool = True,
    threads: Optional[int] = None,
    search_radius: int = 80,
) -> Tuple[NDArray[np.float32], NDArray[np.float32]]:
    """Forward and backward optical flow between two images.

    image1, image2: H x W x 3 colour images (uint8, or float32 / float64 in
    0-255) or H x W grey images, of one size, each side at least 25 pixels;
    any memory layout. Returns (forward, backward), float32 H x W x 2 fields
    (channel 0 horizontal). sigma >= 0 pre-smooths both images; alpha, beta,
    gamma >= 0 weigh smoothness, matches and gradient constancy; eta in
    0.01-0.99 is the pyramid factor; outer_iterations (1-1000) and
    inner_iterations (1-10000) set the fixed-point and solver iterations.
    quiet=True sends file descriptor 1 to /dev/null during the call to
    silence the library's progress lines. Releases the GIL; concurrent calls
    run one after the other. search_radius (8 to the larger image side,
    default 80) is how far descriptor matches are searched: raise it for
    motion above about 60 pixels (beyond 80 the search runs coarse to fine).
    Raises ValueError for bad images or parameters.
    """

def read_flo(path: _Path) -> NDArray[np.float32]:
    """Read a .flo file into a float32 H x W x 2 array.

    Raises OSError when the file cannot be opened, ValueError when it is not
    a well-formed .flo file.
    """

def write_flo(path: _Path, flow: ArrayLike) -> None:
    """Write an H x W x 2 float32 / float64 flow field as a .flo file.

    Written under a temporary name and renamed: a failure leaves no partial
    file. Raises ValueError for a bad flow, OSError when writing fails.
    """

def flow_to_color(flow: ArrayLike, max_motion: Optional[float] = None) -> NDArray[np.uint8]:
    """Colour coding of a flow field as an H x W x 3 uint8 RGB image.

    Hue gives the direction, brightness the length, full at
    2 * sqrt(2) * max_motion pixels; max_motion defaults to the longest known
    vector.
    """

def endpoint_error(flow: ArrayLike, reference: ArrayLike) -> float:
    """Average endpoint error in pixels; unknown reference vectors (a
    component beyond +-1e9) are left out, NaN when none is known."""

def angular_error(flow: ArrayLike, reference: ArrayLike) -> float:
    """Average angular error in degrees between the (u, v, 1) vectors;
    unknown reference vectors are left out, NaN when none is known."""

def synthetic_scene(
    width: int = 640, height: int = 480, seed: int = 0
) -> Tuple[NDArray[np.float32], NDArray[np.float32], NDArray[np.float32]]:
    """A synthetic pair with its known flow: (image1, image2, reference_flow).

    Float32 H x W x 3 images in 0-255 and a float32 H x W x 2 flow holding
    1e10 where the point leaves the image or is hidden.
    """
