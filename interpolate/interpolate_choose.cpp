/*
 * Picks for each pixel the flow vector of the candidate that best warps the second image onto the
 * first. Candidates are handled in turn: their per-pixel error is computed, averaged over a window
 * and compared with the lowest average so far, of which just the value and the candidate's index
 * are kept. The error, rows and mean buffers are reused, so one candidate must be finished before
 * the next starts. The output is copied from the winning indices at the end.
 */
#include "interpolate/interpolate_choose.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "device/parallel.h"

namespace trl::interpolate {
namespace {

constexpr long kRowGrain = 16;

// Bilinear sample of channel plane `p` at (x, y), which lies inside [0, w - 1] x [0, h - 1].
inline float bilinear(const float* p, int w, int h, float x, float y) {
  // At x = w - 1 both columns are the last one and fx is 0, so the sample is that pixel and
  // nothing past the row is read.
  const int x0 = std::min(int(x), w - 1), y0 = std::min(int(y), h - 1);
  const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const float fx = x - float(x0), fy = y - float(y0);
  const float top = p[y0 * w + x0] + fx * (p[y0 * w + x1] - p[y0 * w + x0]);
  const float bottom = p[y1 * w + x0] + fx * (p[y1 * w + x1] - p[y1 * w + x0]);
  return top + fy * (bottom - top);
}

// The window means of `error` (box of 2r + 1 per axis, clamped to the image) into `mean`.
void boxMean(const std::vector<float>& error, std::vector<float>& rows, std::vector<float>& mean,
             int w, int h, int r) {
  trl::device::parallelFor(long(h), kRowGrain, [&](long y) {
    const float* line = error.data() + y * w;
    for (int x = 0; x < w; ++x) {
      float s = 0.0f;
      const int a = std::max(x - r, 0), b = std::min(x + r, w - 1);
      for (int k = a; k <= b; ++k) s += line[k];
      rows[y * w + x] = s / float(b - a + 1);
    }
  });
  // Needs the row pass complete, as it reads rows from neighbouring lines. Each pass divides by
  // its own clamped count, which gives the true window mean: at the corner of a large image with r
  // = 3, 4 columns times 4 rows.
  trl::device::parallelFor(long(h), kRowGrain, [&](long yl) {
    const int y = int(yl), a = std::max(y - r, 0), b = std::min(y + r, h - 1);
    for (int x = 0; x < w; ++x) {
      float s = 0.0f;
      for (int k = a; k <= b; ++k) s += rows[k * w + x];
      mean[y * w + x] = s / float(b - a + 1);
    }
  });
}

}  // namespace

CTensor<float> chooseByWarpError(const CTensor<float>& image1, const CTensor<float>& image2,
                                 const std::vector<const CTensor<float>*>& candidates,
                                 const ChooseSettings& s) {
  const int w = image1.xSize(), h = image1.ySize(), channels = image1.zSize();
  if (candidates.empty() || image2.xSize() != w || image2.ySize() != h ||
      image2.zSize() != channels || s.radius < 0 || !(s.margin >= 0))
    throw std::invalid_argument(
        "chooseByWarpError: candidates, two images of one size, radius >= 0 and margin >= 0 are "
        "required");
  for (const CTensor<float>* c : candidates)
    if (!c || c->xSize() != w || c->ySize() != h || c->zSize() != 2)
      throw std::invalid_argument("chooseByWarpError: each candidate must be width x height x 2");
  const int n = w * h;
  std::vector<float> error(n), rows(n), best(n), mean(n);
  std::vector<int> winner(n, 0);
  for (size_t k = 0; k < candidates.size(); ++k) {
    const CTensor<float>& f = *candidates[k];
    trl::device::parallelFor(long(h), kRowGrain, [&](long y) {
      for (int x = 0; x < w; ++x) {
        const int i = int(y) * w + x;
        const float tx = float(x) + f.plane(0)[i], ty = float(y) + f.plane(1)[i];
        // The negated test also catches a NaN flow component, and it keeps bilinear within its
        // valid range.
        if (!(tx >= 0 && tx <= float(w - 1) && ty >= 0 && ty <= float(h - 1))) {
          error[i] = kOutsideError;
          continue;
        }
        float e = 0.0f;
        for (int c = 0; c < channels; ++c)
          e += std::fabs(image1.plane(c)[i] - bilinear(image2.plane(c), w, h, tx, ty));
        error[i] = e;
      }
    });
    boxMean(error, rows, mean, w, h, s.radius);
    if (k == 0) {
      best = mean;
      continue;
    }
    // With margin 1 and a best of 10, a mean of 9 changes nothing, while 8.5 wins and becomes the
    // new best.
    for (int i = 0; i < n; ++i)
      if (mean[i] + s.margin < best[i]) {
        best[i] = mean[i];
        winner[i] = int(k);
      }
  }
  CTensor<float> chosen(w, h, 2);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < n; ++i) chosen.plane(c)[i] = candidates[winner[i]]->plane(c)[i];
  return chosen;
}

}  // namespace trl::interpolate
