/*
 * Measures how far a flow field is from a reference and marks the surroundings of motion
 * boundaries. isKnownVector decides for both jobs which pixels count. evaluateFlow gathers
 * endpoint errors in one pass while blanking the left-out pixels in a copy of the reference, so
 * that the library's angular measure afterwards covers the same pixels; printFlowErrors turns the
 * result into text. The band has the layout evaluateFlow expects of a mask.
 */
#include "view/flow_eval.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "flow/COpticFlowPart.h"

namespace trl::tools {
namespace {

std::string extents(const CTensor<float>& t) {
  return std::to_string(t.xSize()) + "x" + std::to_string(t.ySize()) + "x" +
         std::to_string(t.zSize());
}

}  // namespace

bool isKnownVector(float u, float v) {
  // isUnknownFlow alone would let NaN through, since comparing it with 1e9 is false. A component
  // of exactly 1e9 still counts as known.
  return std::isfinite(u) && std::isfinite(v) && !isUnknownFlow(u, v);
}

FlowErrors evaluateFlow(const CTensor<float>& flow, const CTensor<float>& reference,
                        const CTensor<float>* mask) {
  if (flow.zSize() != 2 || reference.zSize() != 2 || flow.xSize() != reference.xSize() ||
      flow.ySize() != reference.ySize())
    throw std::invalid_argument("flow (" + extents(flow) + ") and reference (" +
                                extents(reference) + ") must be two-channel fields of one size");
  if (mask && (mask->xSize() != flow.xSize() || mask->ySize() != flow.ySize()))
    throw std::invalid_argument("mask (" + extents(*mask) + ") and flow (" + extents(flow) +
                                ") must be of one size");
  FlowErrors e;
  // Counts the whole field, including pixels that the mask leaves out.
  e.pixels = static_cast<long long>(flow.xSize()) * flow.ySize();
  double sum = 0;
  long long above[3] = {0, 0, 0};
  // The reference as the library's angular measure sees it: unknown wherever either field is.
  CTensor<float> angularReference = reference;
  for (int y = 0; y < flow.ySize(); ++y)
    for (int x = 0; x < flow.xSize(); ++x) {
      const float gu = reference(x, y, 0), gv = reference(x, y, 1);
      // Tested before the flow is looked at, so unknownFlow counts only pixels inside the mask.
      // The negation leaves out NaN mask values too.
      if (mask && !((*mask)(x, y, 0) > 0.0f)) {
        angularReference(x, y, 0) = angularReference(x, y, 1) = kUnknownFlow;
        continue;
      }
      const bool flowKnown = isKnownVector(flow(x, y, 0), flow(x, y, 1));
      e.unknownFlow += !flowKnown;
      if (!flowKnown || !isKnownVector(gu, gv)) {
        angularReference(x, y, 0) = angularReference(x, y, 1) = kUnknownFlow;
        continue;
      }
      const double error = std::hypot(double{flow(x, y, 0)} - gu, double{flow(x, y, 1)} - gv);
      sum += error;
      // The limits are strict and cumulative: flow (3, 4) against reference (0, 0) has error 5,
      // which counts above 1 and above 3 but not above 5.
      above[0] += error > 1.0;
      above[1] += error > 3.0;
      above[2] += error > 5.0;
      ++e.known;
    }
  // Returns before the divisions by known; the pixel counts gathered so far stay valid beside the
  // NaN figures.
  if (e.known == 0) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    e.endpointError = e.angularError = e.above1 = e.above3 = e.above5 = nan;
    return e;
  }
  const double n = static_cast<double>(e.known);
  e.endpointError = sum / n;
  e.above1 = above[0] / n;
  e.above3 = above[1] / n;
  e.above5 = above[2] / n;
  // The library's measure, which skips unknown reference vectors; it only reads the flow.
  e.angularError = COpticFlow::angularError(const_cast<CTensor<float>&>(flow), angularReference);
  return e;
}

CTensor<float> motionBoundaryBand(const CTensor<float>& reference, float distance, float jump) {
  const int width = reference.xSize(), height = reference.ySize();
  auto known = [&](int x, int y) { return isKnownVector(reference(x, y, 0), reference(x, y, 1)); };
  CTensor<float> band(width, height, 1, 0.0f);
  // The square to search is rounded up and the circle test below trims it: distance 2.5 gives
  // reach 3, offset (2, 1) with 5 <= 6.25 is marked, offset (3, 0) with 9 is not.
  const int reach = int(std::ceil(distance));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      if (!known(x, y)) continue;
      bool edge = false;
      const int dx[4] = {1, -1, 0, 0}, dy[4] = {0, 0, 1, -1};
      for (int n = 0; n < 4 && !edge; ++n) {
        const int nx = x + dx[n], ny = y + dy[n];
        // Borders and unknown neighbours never make an edge; otherwise the marker value itself
        // would look like a huge jump.
        if (nx < 0 || nx >= width || ny < 0 || ny >= height || !known(nx, ny)) continue;
        edge = std::hypot(reference(x, y, 0) - reference(nx, ny, 0),
                          reference(x, y, 1) - reference(nx, ny, 1)) > jump;
      }
      if (!edge) continue;
      for (int oy = -reach; oy <= reach; ++oy)
        for (int ox = -reach; ox <= reach; ++ox) {
          const int px = x + ox, py = y + oy;
          if (px >= 0 && px < width && py >= 0 && py < height &&
              double(ox * ox + oy * oy) <= double(distance) * distance)
            band(px, py, 0) = 1.0f;
        }
    }
  return band;
}

void printFlowErrors(std::FILE* out, const FlowErrors& e) {
  std::fprintf(out, "known: %lld of %lld pixels\n", e.known, e.pixels);
  if (e.unknownFlow > 0)
    std::fprintf(out, "unknown in the flow: %lld pixels (left out)\n", e.unknownFlow);
  std::fprintf(out, "average endpoint error: %.4f px\n", e.endpointError);
  std::fprintf(out, "average angular error: %.4f deg\n", e.angularError);
  // The shares are fractions of the known pixels, so 0.125 prints as 12.50 %.
  std::fprintf(out, "endpoint error > 1 px: %.2f %%\n", 100.0 * e.above1);
  std::fprintf(out, "endpoint error > 3 px: %.2f %%\n", 100.0 * e.above3);
  std::fprintf(out, "endpoint error > 5 px: %.2f %%\n", 100.0 * e.above5);
}

}  // namespace trl::tools
