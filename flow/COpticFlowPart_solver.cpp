// The coarse-to-fine driver of the CPU variational solver and the bilinear warp utility.
#include "flow/COpticFlowPart_solver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "filters/CFilter.h"
#include "filters/NFilter.h"
#include "flow/COpticFlowPart_fixedpoint.h"
#include "gpu/solvers.h"

namespace {

// Estimates flow from coarse to fine: warpingGeometric lists the passes, resizes inputs and flow
// for one pass, warps the second image by the current flow and lets nonlinearIteration update that
// flow in place. The result of a pass is the start of the next, so passes must run in list order.
// Full-resolution inputs are kept and copied anew for every pass, which avoids repeated
// resampling. The separate warp function shares the sampling rule of the driver through locate and
// bilinear.
constexpr int kExtraPasses = 5;
constexpr int kCoarsestSide = 15;

std::string extentsText(int x, int y) {
  return std::to_string(x) + "x" + std::to_string(y);
}

void requireExtents(const char* function, const char* what, int x, int y, int width, int height) {
  if (x != width || y != height)
    throw std::invalid_argument(std::string(function) + ": " + what + " is " + extentsText(x, y) +
                                ", expected " + extentsText(width, height));
}

// Where (x + u, y + v) falls: the cell (i, j) and the fractions (a, b). Inside when the cell
// and its right and lower neighbours lie in the width x height image; the test is made on the
// truncated float, so that a flow too large for an int (or a NaN) is simply outside.
struct Sample {
  // The other fields are meaningful only when this is true; locate leaves them 0 otherwise.
  bool inside;
  int i, j;
  float a, b;
};

inline Sample locate(int x, int y, float u, float v, int width, int height) {
  const float px = float(x) + u, py = float(y) + v;
  const float ti = std::trunc(px), tj = std::trunc(py);
  Sample s{false, 0, 0, 0.0f, 0.0f};
  // In a width of 4, px = 2.75 gives cell 2 with a = 0.75, while px = 3 is outside because its
  // right neighbour would be column 4. The last column and row therefore count as outside even for
  // zero flow.
  if (!(ti >= 0.0f && ti + 1.0f < float(width) && tj >= 0.0f && tj + 1.0f < float(height)))
    return s;
  s.inside = true;
  s.i = int(ti);
  s.j = int(tj);
  // trunc is toward zero: px = -0.5 gives the cell 0 and a = -0.5, a linear extrapolation.
  s.a = px - float(s.i);
  s.b = py - float(s.j);
  return s;
}

// Bilinear value of a plane at the sample; 1 - a and 1 - b in double, the result rounded.
inline float bilinear(const float* plane, int width, const Sample& s) {
  // Requires an inside sample, since it reads the next column and the next row. For rows (10, 20)
  // and (30, 40) with a = 0.25 and b = 0.5, the row values are 12.5 and 32.5 and the result is
  // 22.5.
  const double ca = 1.0 - double(s.a), cb = 1.0 - double(s.b);
  const float* r0 = plane + s.j * width + s.i;
  const float* r1 = r0 + width;
  return float((ca * r0[0] + s.a * r0[1]) * cb + (ca * r1[0] + s.a * r1[1]) * s.b);
}

void scalePlane(CTensor<float>& t, int z, float factor) {
  float* p = t.plane(z);
  for (int i = 0; i < t.planeSize(); ++i) p[i] *= factor;
}

void scaleAll(CTensor<float>& t, float factor) {
  float* p = t.data();
  for (int i = 0; i < t.size(); ++i) p[i] *= factor;
}

// Separable pre-smoothing along x then y, each through a temporary tensor.
void presmooth(CTensor<float>& image, const CSmooth<float>& smooth) {
  // The filter reads neighbours of the pixel it computes, so it writes to tmp; copying back
  // between the passes lets the y pass see the x-smoothed values.
  CTensor<float> tmp(image.xSize(), image.ySize(), image.zSize());
  NFilter::filter(image, tmp, smooth, 1, 1);
  image = tmp;
  NFilter::filter(image, tmp, 1, smooth, 1);
  image = tmp;
}

}  // namespace

namespace trl::flow {

int pyramidScales(int width, int height, float eta) {
  // For a shorter side of 500 and eta = 0.5 the ratio is 0.03 and n is trunc(5.06) = 5, which
  // gives a coarsest side of ceil(15.625) = 16. A side of 15 or less makes the quotient zero or
  // negative, hence 0 levels.
  const float ratio = float(kCoarsestSide) / float(std::min(width, height));
  const double n = std::log(double(ratio)) / std::log(double(eta));
  return n > 0.0 ? int(n) : 0;
}

int levelSize(int size, float eta, int k) {
  // Level 0 returns the size itself, and rounding up keeps a positive size at 1 or more.
  return int(std::ceil(double(size) * std::pow(double(eta), k)));
}

std::vector<PyramidPass> pyramidPasses(int width, int height, float eta) {
  const int n = pyramidScales(width, height, eta);
  std::vector<PyramidPass> passes;
  for (int p = n; p >= -kExtraPasses; --p) {
    const int l = std::max(p, 0);
    PyramidPass pass{p,
                     l,
                     levelSize(width, eta, l),
                     levelSize(height, eta, l),
                     levelSize(width, eta, l + 1),
                     levelSize(height, eta, l + 1)};
    // With eta = 0.95 a 15 x 15 level has a coarser size of ceil(14.25) = 15 and is dropped. The
    // flow scaling stays right after a drop, because the dropped level had the same size as the
    // one below it in the pyramid.
    if (pass.width == pass.coarserWidth && pass.height == pass.coarserHeight) continue;
    passes.push_back(pass);
  }
  return passes;
}

}  // namespace trl::flow

namespace COpticFlow {

// The images are taken by value, so smoothing them here leaves the caller's tensors alone. The
// flow is output only: its old content and size are discarded.
void warpingGeometric(CTensor<float> image1, CTensor<float> image2, CTensor<float>& flow,
                      CTensor<float>& matchU, CTensor<float>& matchV, CTensor<float>& matchWeight,
                      CMatrix<float>* extraField, float sigma, float alpha, float beta, float gamma,
                      float extraWeight, float eta, int outerIterations, int innerIterations,
                      float omega) {
  constexpr const char* kName = "warpingGeometric";
  const int W = image1.xSize(), H = image1.ySize(), channels = image1.zSize();
  if (W <= 0 || H <= 0 || channels <= 0)
    throw std::invalid_argument(std::string(kName) + ": empty image1 (" + extentsText(W, H) + "x" +
                                std::to_string(channels) + ")");
  requireExtents(kName, "image2", image2.xSize(), image2.ySize(), W, H);
  if (image2.zSize() != channels)
    throw std::invalid_argument(std::string(kName) + ": image2 has " +
                                std::to_string(image2.zSize()) + " channels, image1 " +
                                std::to_string(channels));
  requireExtents(kName, "matchU", matchU.xSize(), matchU.ySize(), W, H);
  requireExtents(kName, "matchV", matchV.xSize(), matchV.ySize(), W, H);
  requireExtents(kName, "matchWeight", matchWeight.xSize(), matchWeight.ySize(), W, H);
  if (matchU.zSize() != matchWeight.zSize() || matchV.zSize() != matchWeight.zSize())
    throw std::invalid_argument(
        std::string(kName) + ": match layers differ (" + std::to_string(matchU.zSize()) + ", " +
        std::to_string(matchV.zSize()) + ", " + std::to_string(matchWeight.zSize()) + ")");
  if (extraField != nullptr)
    requireExtents(kName, "the extra field", extraField->xSize(), extraField->ySize(), W, H);
  // The scale count divides by log(eta), which has to be negative for the pyramid to shrink. The
  // negated test also rejects NaN.
  if (!(eta > 0.0f && eta < 1.0f))
    throw std::invalid_argument(std::string(kName) + ": eta " + std::to_string(eta) +
                                " outside (0, 1)");
  if (outerIterations < 0 || innerIterations < 0)
    throw std::invalid_argument(std::string(kName) + ": negative iteration count " +
                                std::to_string(outerIterations) + ", " +
                                std::to_string(innerIterations));

  const int n = trl::flow::pyramidScales(W, H, eta);
  std::printf("# scales = %d\n", n);

  if (sigma > 0.0f) {
    const CSmooth<float> smooth(sigma, 3.0f);
    presmooth(image1, smooth);
    presmooth(image2, smooth);
  }

  flow = CTensor<float>(W, H, 2, 0.0f);

  for (const trl::flow::PyramidPass& pass : trl::flow::pyramidPasses(W, H, eta)) {
    const int p = pass.pass, l = pass.level, w = pass.width, h = pass.height;

    // These copies are resized and overwritten below, so they have to be made again in every pass.
    CTensor<float> level1(image1), level2(image2);
    CTensor<float> levelU(matchU), levelV(matchV), levelWeight(matchWeight);
    std::optional<CMatrix<float>> levelExtra;
    if (extraField != nullptr) levelExtra.emplace(*extraField);

    const float sx = float(w) / float(W), sy = float(h) / float(H);
    if (p >= 1) {
      level1.downsample(w, h);
      level2.downsample(w, h);
      if (levelExtra) levelExtra->downsample(w, h);
      // The weights of the full-resolution field; the weight copy averages itself.
      levelU.downsample(w, h, matchWeight);
      levelV.downsample(w, h, matchWeight);
      levelWeight.downsample(w, h, matchWeight);
      // Matches are displacements in pixels and shrink with the level: 40 pixels at width 640
      // become 20 at width 320. The two axes have separate factors because the sizes are rounded
      // up independently.
      scaleAll(levelU, sx);
      scaleAll(levelV, sy);
    }

    if (p >= 1 && l == n) {
      flow.downsample(w, h);
      scalePlane(flow, 0, sx);
      scalePlane(flow, 1, sy);
    } else if (p >= 0 && l < n) {
      // Resampling changes the grid but not the vectors, so u and v are then stretched to the
      // finer pixel size. Passes below 0 skip this, as pass 0 already left the flow at full size.
      flow.upsampleBilinear(w, h);
      scalePlane(flow, 0, float(w) / float(pass.coarserWidth));
      scalePlane(flow, 1, float(h) / float(pass.coarserHeight));
    }

    CMatrix<float> mask(w, h, 1.0f);
    CTensor<float> warped(w, h, channels);
    if (l == n) {
      warped = level2;
    } else {
      // Outside samples take image1's value, so that their temporal difference is 0.
      const float* u = flow.plane(0);
      const float* v = flow.plane(1);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const int i = y * w + x;
          const Sample s = locate(x, y, u[i], v[i], w, h);
          // The 0 removes the pixel's data and gradient terms in motionTensors. Copying image1's
          // value as well keeps the derivative filters from seeing a false jump in t at
          // neighbouring inside pixels.
          if (!s.inside) mask[i] = 0.0f;
          for (int c = 0; c < channels; ++c)
            warped.plane(c)[i] = s.inside ? bilinear(level2.plane(c), w, s) : level1.plane(c)[i];
        }
      }
    }

    // The parameter itself is doubled, so the change lasts: 30 sweeps become 60 for passes -1 to
    // -5.
    if (p == -1) innerIterations *= 2;
    // Zero weights make assembleSystem skip every match layer, so the extra passes refine the flow
    // from the images and smoothness alone.
    if (p < 0) levelWeight.fill(0.0f);

    // Gradient constancy counts less on coarse levels: gamma = 8 and eta = 0.5 give 2 at level 2
    // and the full 8 at level 0.
    const float levelGamma = float(double(gamma) * std::pow(double(eta), l));
    nonlinearIteration(level1, warped, mask, levelU, levelV, levelWeight, flow,
                       levelExtra ? &*levelExtra : nullptr, alpha, beta, levelGamma, extraWeight,
                       outerIterations, innerIterations, omega, l);
  }

  // setup_time is not reset here, so a second call prints the sum of both.
  std::printf("time in matrix setup = %lf\n", setup_time / 1e6);
  std::printf("time in matrix solve = %lf\n", sortimer / 1e6);
}

// Samples image at (x + u, y + v) for each pixel. The result must be a different tensor from
// image, because bilinear reads neighbours that would already be overwritten.
void warp(const CTensor<float>& image, CTensor<float>& result, CMatrix<bool>& outside,
          CTensor<float>& flow) {
  constexpr const char* kName = "warp";
  const int width = image.xSize(), height = image.ySize();
  requireExtents(kName, "result", result.xSize(), result.ySize(), width, height);
  if (result.zSize() != image.zSize())
    throw std::invalid_argument(std::string(kName) + ": result has " +
                                std::to_string(result.zSize()) + " channels, the image " +
                                std::to_string(image.zSize()));
  requireExtents(kName, "outside", outside.xSize(), outside.ySize(), width, height);
  requireExtents(kName, "the flow", flow.xSize(), flow.ySize(), width, height);
  if (flow.zSize() < 2)
    throw std::invalid_argument(std::string(kName) + ": the flow has " +
                                std::to_string(flow.zSize()) + " channels, two are needed");

  outside.fill(false);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Sample s = locate(x, y, flow(x, y, 0), flow(x, y, 1), width, height);
      if (!s.inside) {
        // The result keeps whatever the caller had stored at this pixel; the flag in outside is
        // the sign that it was not computed.
        outside(x, y) = true;
        continue;
      }
      for (int c = 0; c < image.zSize(); ++c) result(x, y, c) = bilinear(image.plane(c), width, s);
    }
  }
}

}  // namespace COpticFlow
