// The linearised data terms of one warping step: the second image warped by the current flow,
// spatial derivatives averaged over both images and temporal ones their difference, each
// constancy term normalised by its squared spatial gradient. Also the image-dependent planes
// computed once per pyramid level: the first image's gradient and the smoothness weight.
#pragma once

#include "refine/refine.h"
#include "refine/refine_planes.h"

namespace trl::refine {

// Planes of term record per image channel, each term t as (t_x, t_y, t_z) so that the
// linearised residual is t_x du + t_y dv + t_z: brightness, then the x and y gradients.
inline constexpr int kTermBrightness = 0;
inline constexpr int kTermGradientX = 3;
inline constexpr int kTermGradientY = 6;
inline constexpr int kTermPlanesPerChannel = 9;

// The images of one refinement in device planes at one pitch: channels planes of image1, then
// of image2, then the x and y derivatives of each image1 channel, then the smoothness weight.
struct RefineImages {
  RefineImages(const CTensor<float>& image1, const CTensor<float>& image2,
               const RefineSettings& settings);

  int width, height, channels;
  PlaneSet planes;
  float* first(int c) const { return planes.plane(c); }
  float* second(int c) const { return planes.plane(channels + c); }
  float* firstDx(int c) const { return planes.plane(2 * channels + 2 * c); }
  float* firstDy(int c) const { return planes.plane(2 * channels + 2 * c + 1); }
  float* smoothWeight() const { return planes.plane(4 * channels); }
  int pitch() const { return planes.pitch(); }
};

// Five-point central derivatives (-1, 8, 0, -8, 1) / 12 of one plane along x and y, the border
// repeated (clamped coordinates). dx or dy may be null.
void derivatives(const float* in, float* dx, float* dy, int width, int height, int pitch);

// Fills `terms` (kTermPlanesPerChannel planes per channel) for the flow (u, v): zero at pixels
// whose target x + (u, v) lies outside the image. `scratch` holds at least 5 planes.
void lineariseData(const RefineImages& images, const float* u, const float* v,
                   const RefineSettings& settings, PlaneSet& terms, PlaneSet& scratch);

}  // namespace trl::refine
