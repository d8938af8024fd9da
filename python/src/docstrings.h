// The docstrings of the extension module trell._trell (help(trell.flow) and
// the like show them); python/trell/__init__.pyi repeats them for editors.
#pragma once

namespace trl::python::doc {

// A raw string keeps line breaks and quotes as typed and ends at the first closing parenthesis
// directly followed by a double quote, so the text must not contain that pair. The channel order
// promised here is the one flowFromArray and arrayFromTensor carry over unchanged.
inline constexpr const char* kModule = R"(Dense optical flow for large displacements.

A coarse-to-fine variational solver pulled towards dense orientation-histogram
descriptor matches. Images and flow fields are numpy arrays: images H x W x 3
(or H x W grey), flow fields float32 H x W x 2 with the horizontal
displacement in channel 0 and the vertical one in channel 1; pixel (x, y) of
the first image moves to (x + u, y + v) in the second.)";

// Limits and defaults are plain text here and do not follow the code they describe: the 25 pixels,
// for instance, have to change together with kMinimumImageSide, which imageFromArray tests. The
// 0-255 range is left to the caller, since that function refuses only NaN and infinite values. The
// growth with the square of search_radius comes from the window's area: radius 40 spans 81 x 81 =
// 6561 whole-pixel offsets, radius 80 spans 161 x 161 = 25921, about four times as many.
inline constexpr const char* kFlow = R"(Forward and backward optical flow between two images.

Parameters
----------
image1, image2 : numpy.ndarray
    H x W x 3 colour images (uint8, or float32 / float64 with values in the
    0-255 range), or H x W grey images, which are expanded to three equal
    channels. Both of one size, each side at least 25 pixels. Any memory
    layout is accepted; the values are copied and never changed.
sigma : float
    Standard deviation in pixels of a Gaussian pre-smoothing of both images;
    0 (the default) smooths nothing.
alpha : float
    Weight of the smoothness term (default 30).
beta : float
    Weight of the descriptor matches (default 300).
gamma : float
    Weight of gradient constancy (default 5).
eta : float
    Scale factor between pyramid levels, 0.01 to 0.99 (default 0.95).
outer_iterations : int
    Fixed-point iterations per pyramid level, 1 to 1000 (default 5).
inner_iterations : int
    Linear-solver iterations per fixed-point iteration, 1 to 10000
    (default 10).
quiet : bool
    The library prints progress and timing lines on standard output. With
    quiet=True (the default) file descriptor 1 is sent to /dev/null for the
    length of the computation (Python's and C's buffered output is flushed
    first), so whatever any thread of the process writes there meanwhile is
    lost too. With quiet=False the lines go to descriptor 1, which is the
    terminal or a pipe even where sys.stdout has been replaced.
threads : int or None
    Threads to compute with, 1 to 1024. None (the default) takes
    TRELL_NUM_THREADS, else OMP_NUM_THREADS, else every CPU this process may
    run on (its affinity mask and CPU quota). Results are the same bits for
    every thread count.
search_radius : int
    Descriptor matches are searched up to this many pixels away on each
    axis, 8 to the larger image side; 80 (the default) is the method's
    exhaustive window. Raise it for motion above about 60 pixels: up to 80
    the search stays exhaustive (its time grows with the square of the
    radius), beyond 80 it runs coarse to fine on reduced copies of the
    images beside the usual window: at 640 x 480, 320 takes about 1.6 times
    the matching time of 80 and 1.3 times the whole call (see the README).

Returns
-------
(forward, backward) : tuple of numpy.ndarray
    float32 H x W x 2 fields: forward from image1 to image2, backward from
    image2 to image1.

Raises
------
ValueError
    For images of different sizes, wrong dimensions, channel counts or
    dtypes, too small or too large, holding NaN or infinite values, for
    parameters out of range, and for a TRELL_NUM_THREADS that is not a whole
    number from 1 to 1024.

The computation releases the GIL and runs on the threads chosen above. The library keeps
process-wide state, so calls from several threads run one after the other.)";

// The size can be checked because the format is fixed: tag, width and height take 4 bytes each and
// every pixel two float32 values, so a 640 x 480 field needs 12 + 640 * 480 * 8 = 2457612 bytes.
inline constexpr const char* kReadFlo = R"(Read a .flo flow file.

Returns the field as a float32 H x W x 2 array. Raises OSError (such as
FileNotFoundError) when the file cannot be opened, and ValueError when it is
not a well-formed .flo file (no "PIEH" tag, invalid extents, a size that does
not match its header).)";

// The temporary file sits beside the target because a rename replaces a file in one step only
// within one filesystem.
inline constexpr const char* kWriteFlo = R"(Write a flow field as a .flo file.

flow is an H x W x 2 float32 or float64 array (float64 is rounded to
float32). The file is written under a temporary name beside path and renamed,
so a failure leaves no partial file. A name that does not end in ".flo" is
written all the same, after the library's warning on standard output.
Raises ValueError for a flow of the wrong shape or dtype and OSError when the
file cannot be written.)";

// With the default max_motion the longest known vector stays short of full brightness: at a length
// of 10 pixels, full brightness is reached only at about 28.3. Passing one fixed max_motion for
// several fields keeps their colours comparable, since the default differs from field to field.
inline constexpr const char* kFlowToColor = R"(Colour coding of a flow field.

Returns an H x W x 3 uint8 RGB image: the hue gives the direction (right red,
down blue, left green, up yellow), the brightness the length, full at
2 * sqrt(2) * max_motion pixels. max_motion defaults to
the length of the longest known vector (1 for a field without motion);
vectors with a NaN component are black.)";

// The two inputs follow different rules: infinite values in the reference count as unknown
// vectors, as FlowValues::FiniteOrHuge allows, while in flow they are an error, as under
// FlowValues::Finite.
inline constexpr const char* kEndpointError =
    R"(Average endpoint error of flow against reference, in pixels.

Both are H x W x 2 arrays of one shape. Reference vectors with a component
beyond +-1e9 are unknown and left out; with none known the result is NaN.
Raises ValueError for NaN in either field or infinite values in flow.)";

// The constant third component keeps both vectors non-zero, so the angle is defined even where
// there is no motion: (0, 0) against (1, 0) compares (0, 0, 1) with (1, 0, 1) and gives 45
// degrees.
inline constexpr const char* kAngularError =
    R"(Average angular error of flow against reference, in degrees.

The angle between the space-time vectors (u, v, 1), the library's measure.
Unknown reference vectors (a component beyond +-1e9) are left out; with none
known the result is NaN. The same input rules as endpoint_error.)";

// The marker 1e10 lies beyond the 1e9 bound of the two error measures, so reference_flow can be
// passed to them directly and its hidden points are left out. It is also finite in float32, so a
// check for infinite values does not catch it.
inline constexpr const char* kSyntheticScene = R"(A synthetic image pair with its known flow.

A textured background in a small smooth motion and textured objects moving
40 to 80 pixels, deterministic for a seed. Returns (image1, image2,
reference_flow): two float32 H x W x 3 images with values in 0-255 and a
float32 H x W x 2 field holding 1e10 in both channels where the point leaves
the image or is hidden in image2.)";

}  // namespace trl::python::doc
