/*
 * Moves images and flows between neighbouring pyramid sizes. Going down, each value averages a 2 x
 * 2 block, and a flow takes the same path before its vectors are rescaled to the coarser grid;
 * going up, the flow is interpolated and rescaled the other way. Parallel work items write
 * separate rows of the result.
 */
#include "refine/refine_pyramid.h"

#include <algorithm>
#include <cmath>

#include "device/parallel.h"

namespace trl::refine {

CTensor<float> halveImage(const CTensor<float>& image) {
  const int width = image.xSize(), height = image.ySize();
  const int w = (width + 1) / 2, h = (height + 1) / 2;
  CTensor<float> half(w, h, image.zSize());
  trl::device::parallelFor(long(h) * image.zSize(), 8, [&](long item) {
    const int c = int(item / h), y = int(item % h);
    // At an odd size the last block repeats its edge row or column: at width 5, x = 2 reads column
    // 4 twice, so the four weights still sum to 1.
    const int y0 = 2 * y, y1 = std::min(2 * y + 1, height - 1);
    for (int x = 0; x < w; ++x) {
      const int x0 = 2 * x, x1 = std::min(2 * x + 1, width - 1);
      half(x, y, c) =
          0.25f * ((image(x0, y0, c) + image(x1, y0, c)) + (image(x0, y1, c) + image(x1, y1, c)));
    }
  });
  return half;
}

CTensor<float> halveFlow(const CTensor<float>& flow) {
  CTensor<float> half = halveImage(flow);
  // Vectors are in pixels of their own grid: a motion of 6 becomes 3.
  for (int i = 0; i < half.size(); ++i) half[i] *= 0.5f;
  return half;
}

CTensor<float> doubleFlow(const CTensor<float>& coarse, int width, int height) {
  const int w = coarse.xSize(), h = coarse.ySize();
  CTensor<float> fine(width, height, 2);
  trl::device::parallelFor(height, 8, [&](long row) {
    const int y = int(row);
    const float cy = std::clamp(0.5f * (float(y) + 0.5f) - 0.5f, 0.0f, float(h - 1));
    // Row 2 gives cy = 0.75, so y0 = 0 and fy = 0.75. Capping y0 at h - 2 makes the last row fy =
    // 1 within the final pair; with h = 1 both rows are 0.
    const int y0 = std::min(int(cy), std::max(h - 2, 0)), y1 = std::min(y0 + 1, h - 1);
    const float fy = cy - float(y0);
    for (int x = 0; x < width; ++x) {
      const float cx = std::clamp(0.5f * (float(x) + 0.5f) - 0.5f, 0.0f, float(w - 1));
      const int x0 = std::min(int(cx), std::max(w - 2, 0)), x1 = std::min(x0 + 1, w - 1);
      const float fx = cx - float(x0);
      for (int c = 0; c < 2; ++c) {
        const float top = coarse(x0, y0, c) + fx * (coarse(x1, y0, c) - coarse(x0, y0, c));
        const float bottom = coarse(x0, y1, c) + fx * (coarse(x1, y1, c) - coarse(x0, y1, c));
        fine(x, y, c) = 2.0f * (top + fy * (bottom - top));
      }
    }
  });
  return fine;
}

}  // namespace trl::refine
