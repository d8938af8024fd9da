/*
 * Finds the descriptor matches of one image pair on the device and turns them into a host list of
 * correspondences. descriptorMatches uploads both images, lets the search write the u, v and
 * weight planes, and passes these to listMatches, which copies them to the host and keeps the
 * pixels of positive weight.
 */
#include "driver/trell_matches.h"

#include "device/runtime.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "matching/HOGMatch_driver.h"
#include "matching/HOGMatch_search.h"
#include "matching/HOGMatch_wide.h"
#include "refine/refine_planes.h"

namespace trl::detail {

trl::matching::Correspondences descriptorMatches(const CTensor<float>& image1,
                                                 const CTensor<float>& image2, int searchRadius) {
  const int width = image1.xSize(), height = image1.ySize(), channels = image1.zSize();
  // The channel planes of one set follow each other at one pitch: the device image layout.
  const trl::refine::DevicePlaneSet first(channels, width, height), second(channels, width, height);
  // The search gets one pitch, that of `first`, for images and results alike, so these planes must
  // share it; hence the same width.
  const trl::refine::DevicePlaneSet match(3, width, height);  // u, v, weight
  first.upload(image1);
  second.upload(image2);
  float *u = match.plane(0), *v = match.plane(1), *weight = match.plane(2);
  if (searchRadius == trl::matching::kSearchRadius)
    gCreateAndMatchHOG(first.data(), second.data(), u, v, weight, height, width, first.pitch(),
                       channels);
  else
    trl::matching::createAndMatchHOGWithin(first.data(), second.data(), u, v, weight, height, width,
                                           first.pitch(), channels, searchRadius);
  return listMatches(u, v, weight, width, height, match.pitch());
}

trl::matching::Correspondences listMatches(const float* u, const float* v, const float* weight,
                                           int width, int height, int pitch) {
  CTensor<float> host(width, height, 3);
  // Pitches count floats while cudaMemcpy2D wants bytes; host rows are packed, so the copy drops
  // the padding of the device rows.
  const size_t rowBytes = size_t(width) * sizeof(float), pitchBytes = size_t(pitch) * sizeof(float);
  const float* planes[3] = {u, v, weight};
  for (int c = 0; c < 3; ++c)
    CUDA_SAFE_CALL(cudaMemcpy2D(host.plane(c), rowBytes, planes[c], pitchBytes, rowBytes,
                                size_t(height), trl::device::cudaMemcpyDeviceToHost));
  trl::matching::Correspondences matches;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const float w = host(x, y, 2);
      // Written as a negation so that a NaN weight is dropped too.
      if (!(w > 0)) continue;
      // Weight 3 gives cost 1 / 4; at x = 10 a u of 2.5 gives the target 12.5.
      matches.push_back(
          {float(x), float(y), x + host(x, y, 0), y + host(x, y, 1), 1.0f / (1.0f + w)});
    }
  return matches;
}

}  // namespace trl::detail
