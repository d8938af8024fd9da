// The central-difference gradient of one image row, as the descriptor and confidence
// sweeps both form it: taps (-0.5, 0, 0.5) in correlation order, chained fused
// multiply-adds from 0 (the values of the three-tap device filter), borders replicated.
#pragma once

#include <algorithm>
#include <cmath>

namespace trl::matching {

// gx, gy := the x and y derivatives of row `mid` (w samples), whose neighbours above and
// below are `up` and `down` (the row itself at the image's border). `padded` holds w + 2
// floats of scratch.
inline void gradientRow(const float* __restrict mid, const float* __restrict up,
                        const float* __restrict down, int w, float* __restrict padded,
                        float* __restrict gx, float* __restrict gy) {
  const float g0 = -0.5f, g1 = 0.0f, g2 = 0.5f;
  padded[0] = mid[0];
  std::copy(mid, mid + w, padded + 1);
  padded[w + 1] = mid[w - 1];
  for (int x = 0; x < w; ++x)
    gx[x] = std::fma(g2, padded[x + 2], std::fma(g1, padded[x + 1], std::fma(g0, padded[x], 0.0f)));
  for (int x = 0; x < w; ++x)
    gy[x] = std::fma(g2, down[x], std::fma(g1, mid[x], std::fma(g0, up[x], 0.0f)));
}

}  // namespace trl::matching
