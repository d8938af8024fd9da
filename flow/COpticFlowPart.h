// CPU flow utilities: reading and writing .flo flow files, the colour coding
// of flow fields, angular error measures against a reference field, and two
// debugging aids for raw float images. A flow field is a two-channel
// CTensor<float>: channel 0 horizontal, channel 1 vertical displacement.
#pragma once

#include "containers/CTensor.h"
#include "flow/COpticFlowPart_solver.h"

namespace COpticFlow {

// Writes `flow` as a .flo file ("PIEH", width, height, interleaved u, v as
// little-endian float32). Warns on standard output when the name does not end
// in ".flo" but writes anyway. Returns false, after a message on standard
// output, when the file cannot be opened or not every byte could be written.
// Throws std::invalid_argument for a flow with fewer than two channels.
bool writeMiddlebury(CTensor<float>& flow, const char* fileName);

// Replaces `flow` by the field of a .flo file (width x height x 2). The file
// must carry the tag "PIEH", positive extents with 2 * width * height < 2^31,
// and exactly 8 * width * height bytes of data after the 12-byte header: a
// short file and one with trailing bytes are both rejected. On any failure a
// message goes to standard output, `flow` is left untouched and the result is
// false.
bool readMiddlebury(const char* fileName, CTensor<float>& flow);

// Replaces `image` by the colour coding of `flow` (3 channels R, G, B, whole
// numbers 0..255); vectors reach full brightness at 2 * sqrt(2) * maxMotion.
// Throws std::invalid_argument for a flow with fewer than two channels.
void flowToImage(CTensor<float>& flow, CTensor<float>& image, float maxMotion);

// Colour of one vector already divided by the normalising length: hue from its
// direction, brightness from its length (capped at 1). NaN components give black.
void cartesianToRGB(float x, float y, float& r, float& g, float& b);

// Mean angle in degrees between the space-time vectors (u, v, 1) of `flow` and
// `reference`, over the pixels whose reference components are both within
// +-1e9; NaN when there are none. Throws std::invalid_argument when either
// tensor has fewer than two channels or the reference is smaller than the flow.
float angularError(CTensor<float>& flow, CTensor<float>& reference);

}  // namespace COpticFlow

// Mean absolute difference of the flow directions in degrees, divided by the
// flow's pixel count (reference vectors with a component >= 1e9 add nothing).
// Both tensors are read as two planes of the flow's pixel count; throws
// std::invalid_argument when either holds fewer than two such planes.
float aae(CTensor<float> flow, CTensor<float> reference);

// Writes height x width floats (row-major) as an 8-bit binary greymap scaled
// from their minimum to their maximum; prints the file name and the range.
void print_image_cpu(float* data, const char* fileName, int height, int width);

// Prints data[y * rowLength + x] for x0 <= x < x1, y0 <= y < y1, one row a line.
// The second argument is not used.
void slice_image(float* data, int, int rowLength, int x0, int y0, int x1, int y1);
