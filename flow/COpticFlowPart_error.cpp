// Error measures of a flow field against a reference field: the angular error
// of the space-time vectors (u, v, 1) and the mean difference of the flow
// directions. Reference vectors with a huge component mark unknown flow.
#include <cmath>
#include <stdexcept>
#include <string>

#include "flow/COpticFlowPart.h"

namespace COpticFlow {

float angularError(CTensor<float>& flow, CTensor<float>& reference) {
  if (flow.xSize() > 0 && flow.ySize() > 0) {
    if (flow.zSize() < 2 || reference.zSize() < 2 || reference.xSize() < flow.xSize() ||
        reference.ySize() < flow.ySize())
      throw std::invalid_argument(
          "angularError: flow of " + std::to_string(flow.xSize()) + "x" +
          std::to_string(flow.ySize()) + "x" + std::to_string(flow.zSize()) +
          " against reference of " + std::to_string(reference.xSize()) + "x" +
          std::to_string(reference.ySize()) + "x" + std::to_string(reference.zSize()) +
          ": both need 2 channels and the flow's extents");
  }
  float sum = 0;
  int count = 0;
  for (int y = 0; y < flow.ySize(); ++y) {
    for (int x = 0; x < flow.xSize(); ++x) {
      const float gu = reference(x, y, 0);
      const float gv = reference(x, y, 1);
      if (std::fabs(gu) > 1e9f || std::fabs(gv) > 1e9f) continue;  // unknown
      const float fu = flow(x, y, 0);
      const float fv = flow(x, y, 1);
      // Products summed in float; the +1 terms, the root and the quotient in double.
      const float dot = gu * fu + gv * fv;
      const float referenceNorm = gu * gu + gv * gv;
      const float flowNorm = fu * fu + fv * fv;
      float c = static_cast<float>((static_cast<double>(dot) + 1.0) /
                                   std::sqrt((static_cast<double>(referenceNorm) + 1.0) *
                                             (static_cast<double>(flowNorm) + 1.0)));
      if (c > 1) c = 1;
      if (c < -1) c = -1;
      // degrees = acos(c) * 180 / 3.1415927
      sum = static_cast<float>(static_cast<double>(sum) +
                               std::acos(static_cast<double>(c)) * 57.29577866666166);
      ++count;
    }
  }
  return sum / count;
}

}  // namespace COpticFlow

float aae(CTensor<float> flow, CTensor<float> reference) {
  const int n = flow.xSize() * flow.ySize();
  if (n > 0 && (flow.size() < 2 * n || reference.size() < 2 * n))
    throw std::invalid_argument("aae: flow of " + std::to_string(flow.size()) +
                                " and reference of " + std::to_string(reference.size()) +
                                " elements, both need 2 planes of " + std::to_string(n));
  const float* fu = flow.data();
  const float* fv = fu + n;
  const float* gu = reference.data();
  const float* gv = gu + n;
  float sum = 0;
  for (int i = 0; i < n; ++i) {
    if (gu[i] >= 1e9f || gv[i] >= 1e9f) continue;  // unknown; still counted in the divisor
    float d =
        static_cast<float>(std::atan2(static_cast<double>(fv[i]), static_cast<double>(fu[i])) -
                           std::atan2(static_cast<double>(gv[i]), static_cast<double>(gu[i])));
    if (d > 3.1415926f) d = static_cast<float>(d - 6.283185);
    if (d < -3.1415926f) d = static_cast<float>(d + 6.283185);
    sum += std::fabs(d);
  }
  return sum / n * 180 / 3.1415926f;
}
