// The docstrings of the functions the extension module trell._trell exports
// as they are (the others are documented in python/trell/_api.py);
// python/trell/__init__.pyi repeats them for editors.
#pragma once

namespace trl::python::doc {

inline constexpr const char* kModule = R"(Dense optical flow for large displacements.

A coarse-to-fine variational solver pulled towards dense orientation-histogram
descriptor matches. Images and flow fields are numpy arrays: images H x W x 3
(or H x W grey), flow fields float32 H x W x 2 with the horizontal
displacement in channel 0 and the vertical one in channel 1; pixel (x, y) of
the first image moves to (x + u, y + v) in the second.)";

inline constexpr const char* kReadFlo = R"(Read a .flo flow file.

Returns the field as a float32 H x W x 2 array. Raises OSError (such as
FileNotFoundError) when the file cannot be opened, and ValueError when it is
not a well-formed .flo file (no "PIEH" tag, invalid extents, a size that does
not match its header).)";

inline constexpr const char* kSyntheticScene = R"(A synthetic image pair with its known flow.

A textured background in a small smooth motion and textured objects moving
40 to 80 pixels, deterministic for a seed; the default seed and size are
those of trell-flow --demo, whose images (image1.png, image2.png) hold the
same values. Returns (image1, image2, reference_flow): two float32
H x W x 3 images of whole numbers in 0-255 and a
float32 H x W x 2 field holding 1e10 in both channels where the point leaves
the image or is hidden in image2.)";

}  // namespace trl::python::doc
