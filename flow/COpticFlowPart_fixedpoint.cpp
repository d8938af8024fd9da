// One level of the CPU variational solver: motion tensors once per call, then per fixed-point
// iteration the smoothness weights, the frozen data, gradient and match weights, the host
// assembly of the per-pixel system and a fixed number of device SOR sweeps.
#include "flow/COpticFlowPart_fixedpoint.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/parallel.h"
#include "filters/CFilter.h"
#include "filters/NFilter.h"
#include "flow/COpticFlowPart_solver.h"
#include "gpu/solvers.h"

// Refines a flow field on one pyramid level by solving repeatedly for a small increment while the
// flow itself stays fixed. nonlinearIteration checks the sizes, then builds what depends on the
// images and the starting flow alone: motion tensors and neighbour differences. An outer iteration
// derives link weights from flow plus increment in diffusivity, hands them to assembleSystem, and
// lets SORIterations overwrite the increment that the next round reads. The increment joins the
// flow after the last round, which keeps the neighbour differences valid until then. setup_time is
// a running total shared by successive calls.
double setup_time = 0.0;

namespace {

// Row loops over fewer pixels than this stay on the calling thread.
constexpr int kParallelPixels = 1 << 14;

std::string extentsText(int x, int y) {
  return std::to_string(x) + "x" + std::to_string(y);
}

void requirePlaneSize(const char* what, int x, int y, int width, int height) {
  if (x != width || y != height)
    throw std::invalid_argument(std::string("nonlinearIteration: ") + what + " is " +
                                extentsText(x, y) + ", the level is " + extentsText(width, height));
}

// psi(s) = 1 / sqrt(s + 1e-6) with the root and the reciprocal in double.
inline float robustWeight(double s) {
  // For s = 0 this gives 1 / 0.001 = 1000, the largest weight for a non-negative s; for s = 1 it
  // is about 1. The constant keeps the root away from 0 where the flow is constant.
  return float(1.0 / std::sqrt(s + 1e-6));
}

// lambda of the normalisation: the sum with 1e-6 in float, root and reciprocal in double.
inline float normalisation(float p, float q) {
  // For p = 3 and q = 4 the result is about 1 / 5 = 0.2. On a flat patch, where both are 0, the
  // constant caps it at about 1000 instead of dividing by 0.
  return float(1.0 / std::sqrt(double(p * p + q * q + 1e-6f)));
}

// w~^T J w~ for w~ = (du, dv, 1): q and r in float, q + 2 r in double, rounded to float.
inline float quadraticForm(const float* const* j, int i, float du, float dv) {
  // With J11 = 1.8, J22 = 3.2, J33 = 5, J12 = 2.4, J13 = 3, J23 = 4 and (du, dv) = (-1, -0.5), q
  // is 7.6 and r is -3.8, so the form is 0: this increment explains the brightness change
  // completely.
  const float q =
      j[trl::flow::kJ11][i] * du * du + j[trl::flow::kJ22][i] * dv * dv + j[trl::flow::kJ33][i];
  const float r =
      j[trl::flow::kJ12][i] * du * dv + j[trl::flow::kJ13][i] * du + j[trl::flow::kJ23][i] * dv;
  return float(double(q) + 2.0 * double(r));
}

}  // namespace

namespace trl::flow {

// Sums lambda * g * g^T over the channels, with g = (fx, fy, t). For fx = 3, fy = 4, t = 5, lambda
// is about 0.2 and the channel adds J11 1.8, J22 3.2, J33 5, J12 2.4, J13 3 and J23 4. The planes
// accumulate, so they must be cleared before the first channel.
void motionTensors(const CTensor<float>& image1, const CTensor<float>& warped,
                   const CMatrix<float>& mask, CTensor<float>& dataTensor,
                   CTensor<float>& gradTensor) {
  const int width = image1.xSize(), height = image1.ySize(), n = width * height;
  dataTensor.resize(width, height, kTensorPlanes);
  gradTensor.resize(width, height, kTensorPlanes);
  dataTensor.fill(0.0f);
  gradTensor.fill(0.0f);

  const CDerivative<float> derivative(5);
  CMatrix<float> f(width, height), t(width, height);
  CMatrix<float> fx(width, height), fy(width, height), fxx(width, height), fxy(width, height),
      fyy(width, height), ftx(width, height), fty(width, height);
  float* jd[kTensorPlanes];
  float* jg[kTensorPlanes];
  for (int k = 0; k < kTensorPlanes; ++k) {
    jd[k] = dataTensor.plane(k);
    jg[k] = gradTensor.plane(k);
  }

  for (int c = 0; c < image1.zSize(); ++c) {
    image1.getMatrix(f, c);
    const float* w = warped.plane(c);
    // The sign matters: with t = warped - first, the linearised residual is fx * du + fy * dv + t,
    // and the J13 and J23 terms move to the right-hand side with a minus in assembleSystem.
    for (int i = 0; i < n; ++i) t[i] = w[i] - f[i];
    // Spatial derivatives from the first image only; the warped image enters through t.
    NFilter::filter(f, fx, derivative, 1);
    NFilter::filter(f, fy, 1, derivative);
    // Second derivatives come from filtering fx and fy again, so the two first-order passes above
    // have to run before these.
    NFilter::filter(fx, fxx, derivative, 1);
    NFilter::filter(fx, fxy, 1, derivative);
    NFilter::filter(fy, fyy, 1, derivative);
    NFilter::filter(t, ftx, derivative, 1);
    NFilter::filter(t, fty, 1, derivative);

    // A row writes its own elements of the tensor planes and reads finished derivative planes, so
    // rows may run in any order. The channels stay sequential because they add into the same
    // planes.
    trl::device::parallelFor(
        long(height), n >= kParallelPixels ? 1 : long(height), [&](long yIndex) {
          const int y = int(yIndex);
          for (int i = y * width; i < (y + 1) * width; ++i) {
            const float lx = fx[i], ly = fy[i], lt = t[i];
            const float lambda = normalisation(lx, ly);
            jd[kJ11][i] += lx * lambda * lx;
            jd[kJ22][i] += ly * lambda * ly;
            jd[kJ33][i] += lt * lambda * lt;
            jd[kJ12][i] += lx * lambda * ly;
            jd[kJ13][i] += lx * lambda * lt;
            jd[kJ23][i] += lambda * ly * lt;

            const float xx = fxx[i], xy = fxy[i], yy = fyy[i], tx = ftx[i], ty = fty[i];
            // Gradient constancy gives two equations, one for fx and one for fy, and each has its
            // own scale: l1 from (fxx, fxy), l2 from (fxy, fyy). The sums below add the two outer
            // products; J12, for instance, is xx * l1 * xy + xy * l2 * yy with xy factored out.
            const float l1 = normalisation(xx, xy);
            const float l2 = normalisation(xy, yy);
            jg[kJ11][i] += xx * l1 * xx + xy * l2 * xy;
            jg[kJ22][i] += xy * l1 * xy + yy * l2 * yy;
            jg[kJ33][i] += tx * l1 * tx + ty * l2 * ty;
            jg[kJ12][i] += (xx * l1 + yy * l2) * xy;
            jg[kJ13][i] += tx * l1 * xx + xy * l2 * ty;
            jg[kJ23][i] += xy * l1 * tx + l2 * ty * yy;
          }
        });
  }

  trl::device::parallelFor(long(height), n >= kParallelPixels ? 1 : long(height), [&](long yIndex) {
    const int y = int(yIndex);
    for (int i = y * width; i < (y + 1) * width; ++i) {
      // A mask of 0 clears both tensors at the pixel, which leaves its equations to the match and
      // smoothness terms.
      const float m = mask[i];
      for (int k = 0; k < kTensorPlanes; ++k) {
        jd[k][i] *= m;
        jg[k][i] *= m;
      }
    }
  });
}

// Differences are taken on the flow without the increment. If u is 2 here and 2.5 to the east,
// kEastU is 0.5 here and kWestU is -0.5 at the eastern pixel. Any change to the flow makes the
// planes stale.
void neighbourDifferences(const CTensor<float>& flow, CTensor<float>& differences) {
  const int width = flow.xSize(), height = flow.ySize();
  differences.resize(width, height, kNeighbourPlanes);
  differences.fill(0.0f);
  const float* u = flow.plane(0);
  const float* v = flow.plane(1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int i = y * width + x;
      if (y > 0) {
        differences(x, y, kNorthU) = u[i - width] - u[i];
        differences(x, y, kNorthV) = v[i - width] - v[i];
      }
      if (x > 0) {
        differences(x, y, kWestU) = u[i - 1] - u[i];
        differences(x, y, kWestV) = v[i - 1] - v[i];
      }
      if (x + 1 < width) {
        differences(x, y, kEastU) = u[i + 1] - u[i];
        differences(x, y, kEastV) = v[i + 1] - v[i];
      }
      if (y + 1 < height) {
        differences(x, y, kSouthU) = u[i + width] - u[i];
        differences(x, y, kSouthV) = v[i + width] - v[i];
      }
    }
  }
}

// Writes two equations per pixel for the unknowns du and dv. Terms that multiply the pixel's own
// increment go to the 2x2 block, terms that multiply a neighbour's increment to the link planes,
// and whatever depends on the known flow to rhs. The weights use the current increment but are
// held constant during the solve, which makes the system linear.
void assembleSystem(const CTensor<float>& dataTensor, const CTensor<float>& gradTensor,
                    const CTensor<float>& differences, const CMatrix<float>& diffX,
                    const CMatrix<float>& diffY, const CTensor<float>& flow,
                    const CTensor<float>& increment, const CTensor<float>& matchU,
                    const CTensor<float>& matchV, const CTensor<float>& matchWeight, float a,
                    float beta, float gamma, float* matrix, float* rhs) {
  const int width = flow.xSize(), height = flow.ySize(), n = width * height;
  const int layers = matchWeight.zSize();
  // The equations are divided by alpha, so the smoothness links carry no factor and the data,
  // gradient and match terms carry a instead.
  const float ag = a * gamma;
  const float ab = a * beta;
  const float* jd[kTensorPlanes];
  const float* jg[kTensorPlanes];
  for (int k = 0; k < kTensorPlanes; ++k) {
    jd[k] = dataTensor.plane(k);
    jg[k] = gradTensor.plane(k);
  }
  const float* u = flow.plane(0);
  const float* v = flow.plane(1);
  const float* du = increment.plane(0);
  const float* dv = increment.plane(1);

  trl::device::parallelFor(long(height), n >= kParallelPixels ? 1 : long(height), [&](long yIndex) {
    const int y = int(yIndex);
    for (int x = 0; x < width; ++x) {
      const int i = y * width + x;
      const float cu = u[i], cv = v[i], cdu = du[i], cdv = dv[i];

      // Frozen robust weights of the data and gradient terms; a negative form counts as 0.
      const float s = quadraticForm(jd, i, cdu, cdv);
      const float sg = quadraticForm(jg, i, cdu, cdv);
      // A zero residual gives the weight 1000 * a. The clamp is needed because rounding can turn a
      // form that is exactly 0 into a small negative number, and below -1e-6 the root would be
      // NaN.
      const float dataWeight = float(double(a) / std::sqrt(double(s < 0.0f ? 0.0f : s) + 1e-6));
      const float gradWeight = float(double(ag) / std::sqrt(double(sg < 0.0f ? 0.0f : sg) + 1e-6));

      float matchSum = 0.0f, matchRhsU = 0.0f, matchRhsV = 0.0f;
      for (int k = 0; k < layers; ++k) {
        const float c = matchWeight.plane(k)[i];
        // Written as a negation so that a NaN weight is skipped as well.
        if (!(c > 0.0f)) continue;
        const float mu = matchU.plane(k)[i], mv = matchV.plane(k)[i];
        const float ex = (cdu + cu) - mu;
        const float ey = (cdv + cv) - mv;
        // The weight falls with the distance from the match: for ab * c = 2 and an error of (3, 4)
        // it is 2 / 5 = 0.4.
        const float w = float(double(ab * c) / std::sqrt(double(ex * ex + ey * ey) + 1e-6));
        matchSum += w;
        // The match term is w * (cu + du - mu). Its du part is the w added to the diagonal through
        // matchSum; the known part cu - mu is collected here and subtracted from rhs.
        matchRhsU += (cu - mu) * w;
        matchRhsV += (cv - mv) * w;
      }

      float r0 = -dataWeight * jd[kJ13][i] - gradWeight * jg[kJ13][i] - matchRhsU;
      float r1 = -dataWeight * jd[kJ23][i] - gradWeight * jg[kJ23][i] - matchRhsV;
      float a00 = dataWeight * jd[kJ11][i] + matchSum + gradWeight * jg[kJ11][i];
      const float a01 = dataWeight * jd[kJ12][i] + gradWeight * jg[kJ12][i];
      float a11 = dataWeight * jd[kJ22][i] + matchSum + gradWeight * jg[kJ22][i];

      // Links in the order north, west, east, south; a missing neighbour leaves 0.
      float link[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      // diffX[i] belongs to the link from i to i + 1 and diffY[i] to the link from i to i + width.
      // West and north therefore read the weight stored at the neighbour, so both ends of a link
      // use the same value and the matrix stays symmetric.
      const bool exists[4] = {y > 0, x > 0, x + 1 < width, y + 1 < height};
      if (exists[0]) link[0] = diffY[i - width];
      if (exists[1]) link[1] = diffX[i - 1];
      if (exists[2]) link[2] = diffX[i];
      if (exists[3]) link[3] = diffY[i];
      for (int k = 0; k < 4; ++k) {
        if (!exists[k]) continue;
        const float sk = link[k];
        // Planes 2k and 2k + 1 rely on NeighbourPlane listing u and v in the same north, west,
        // east, south order as link.
        r0 += sk * differences.plane(2 * k)[i];
        r1 += sk * differences.plane(2 * k + 1)[i];
        // A link of weight 2 with a flow difference of 0.5 adds 1 to rhs and 2 to the diagonal,
        // and puts -2 in its coefficient planes.
        a00 += sk;
        a11 += sk;
      }

      matrix[i] = a00;
      matrix[n + i] = a01;
      matrix[2 * n + i] = a01;
      matrix[3 * n + i] = a11;
      for (int k = 0; k < 4; ++k) {
        // Planes 4 and 5 hold north, 6 and 7 west, 8 and 9 east, 10 and 11 south. The u and v
        // entries are equal because smoothness does not mix the two components.
        const float coefficient = exists[k] ? -link[k] : 0.0f;
        matrix[(4 + 2 * k) * n + i] = coefficient;
        matrix[(5 + 2 * k) * n + i] = coefficient;
      }
      rhs[i] = r0;
      rhs[n + i] = r1;
    }
  });
}

}  // namespace trl::flow

namespace COpticFlow {

// Computes one smoothness weight per link from the squared gradient of flow plus increment, summed
// over u and v, so both components share the weight. Until the final loop diffX and diffY hold
// those squared sums, not weights. They are cleared on entry because the caller reuses them
// between iterations.
void diffusivity(CTensor<float>& flow, CTensor<float>& increment, CMatrix<float>& diffX,
                 CMatrix<float>& diffY, CMatrix<float>* extraField, float extraWeight) {
  const int width = flow.xSize(), height = flow.ySize(), n = width * height;
  if (flow.zSize() < 2)
    throw std::invalid_argument("diffusivity: the flow has " + std::to_string(flow.zSize()) +
                                " channels, two are needed");
  if (increment.xSize() != width || increment.ySize() != height || increment.zSize() < 2)
    throw std::invalid_argument(
        "diffusivity: the increment is " + extentsText(increment.xSize(), increment.ySize()) + "x" +
        std::to_string(increment.zSize()) + ", the flow " + extentsText(width, height) + "x2");
  if (extraField != nullptr && (extraField->xSize() != width || extraField->ySize() != height))
    throw std::invalid_argument("diffusivity: the extra field is " +
                                extentsText(extraField->xSize(), extraField->ySize()) +
                                ", the flow " + extentsText(width, height));
  if (diffX.xSize() != width || diffX.ySize() != height) diffX.resize(width, height);
  if (diffY.xSize() != width || diffY.ySize() != height) diffY.resize(width, height);
  diffX.fill(0.0f);
  diffY.fill(0.0f);

  const CDerivative<float> derivative(3);
  CMatrix<float> total(width, height), along(width, height);
  for (int component = 0; component < 2; ++component) {
    const float* f = flow.plane(component);
    const float* d = increment.plane(component);
    for (int i = 0; i < n; ++i) total[i] = f[i] + d[i];

    // Across a horizontal link: the difference along x and the mean derivative along y.
    NFilter::filter(total, along, 1, derivative);
    trl::device::parallelFor(long(height), n >= kParallelPixels ? 1 : long(height),
                             [&](long yIndex) {
                               const int y = int(yIndex);
                               // The last column has no right-hand link; stopping one short also
                               // keeps i + 1 from reaching into the next row.
                               for (int i = y * width; i < (y + 1) * width - 1; ++i) {
                                 const float across = total[i + 1] - total[i];
                                 const float mean = 0.5f * (along[i] + along[i + 1]);
                                 diffX[i] += across * across + mean * mean;
                               }
                             });
    // Across a vertical link: the mean derivative along x and the difference along y.
    NFilter::filter(total, along, derivative, 1);
    trl::device::parallelFor(long(height - 1), n >= kParallelPixels ? 1 : long(height - 1),
                             [&](long yIndex) {
                               const int y = int(yIndex);
                               for (int i = y * width; i < (y + 1) * width; ++i) {
                                 const float mean = 0.5f * (along[i] + along[i + width]);
                                 const float across = total[i + width] - total[i];
                                 diffY[i] += mean * mean + across * across;
                               }
                             });
  }

  if (extraField != nullptr) {
    std::printf("DF\n");
    const CMatrix<float>& m = *extraField;
    for (int i = 0; i < n; ++i) {
      // With a positive extraWeight a large field value lowers the weights of the right and lower
      // links, so the flow may change more sharply there.
      const float extra = extraWeight * m[i] * m[i];
      diffX[i] += extra;
      diffY[i] += extra;
    }
  }

  // Where no link exists the sum stayed 0 and the weight becomes 1000; nothing reads it.
  trl::device::parallelFor(long(height), n >= kParallelPixels ? 1 : long(height), [&](long yIndex) {
    const int y = int(yIndex);
    for (int i = y * width; i < (y + 1) * width; ++i) {
      diffX[i] = robustWeight(double(diffX[i]));
      diffY[i] = robustWeight(double(diffY[i]));
    }
  });
}

void nonlinearIteration(CTensor<float>& image1, CTensor<float>& warped, CMatrix<float>& mask,
                        CTensor<float>& matchU, CTensor<float>& matchV, CTensor<float>& matchWeight,
                        CTensor<float>& flow, CMatrix<float>* extraField, float alpha, float beta,
                        float gamma, float extraWeight, int outerIterations, int innerIterations,
                        float omega, int /*level*/) {
  const clock_t begin = clock();
  const int width = image1.xSize(), height = image1.ySize();
  requirePlaneSize("the warped image", warped.xSize(), warped.ySize(), width, height);
  if (warped.zSize() != image1.zSize())
    throw std::invalid_argument("nonlinearIteration: the warped image has " +
                                std::to_string(warped.zSize()) + " channels, image1 " +
                                std::to_string(image1.zSize()));
  requirePlaneSize("the mask", mask.xSize(), mask.ySize(), width, height);
  requirePlaneSize("the flow", flow.xSize(), flow.ySize(), width, height);
  if (flow.zSize() < 2)
    throw std::invalid_argument("nonlinearIteration: the flow needs two channels");
  requirePlaneSize("matchU", matchU.xSize(), matchU.ySize(), width, height);
  requirePlaneSize("matchV", matchV.xSize(), matchV.ySize(), width, height);
  requirePlaneSize("matchWeight", matchWeight.xSize(), matchWeight.ySize(), width, height);
  // The layer loop in assembleSystem runs over matchWeight and reads matchU and matchV at the same
  // index; surplus layers in those two are ignored.
  if (matchU.zSize() < matchWeight.zSize() || matchV.zSize() < matchWeight.zSize())
    throw std::invalid_argument(
        "nonlinearIteration: matchU and matchV need as many layers as "
        "matchWeight (" +
        std::to_string(matchWeight.zSize()) + ")");
  if (extraField != nullptr)
    requirePlaneSize("the extra field", extraField->xSize(), extraField->ySize(), width, height);
  if (outerIterations < 0 || innerIterations < 0)
    throw std::invalid_argument("nonlinearIteration: negative iteration count " +
                                std::to_string(outerIterations) + ", " +
                                std::to_string(innerIterations));

  std::printf("%dx%d \n", width, height);

  CTensor<float> dataTensor, gradTensor;
  trl::flow::motionTensors(image1, warped, mask, dataTensor, gradTensor);
  const float a = 1.0f / alpha;

  CTensor<float> differences;
  trl::flow::neighbourDifferences(flow, differences);

  const int n = width * height;
  // Starts at 0, so the first round takes its weights from the incoming flow alone. With
  // outerIterations = 0 it stays 0 and the flow is returned unchanged.
  CTensor<float> increment(width, height, 2, 0.0f);
  CMatrix<float> diffX(width, height), diffY(width, height);
  std::vector<float> matrix(size_t(12) * n), rhs(size_t(2) * n);
  for (int iteration = 0; iteration < outerIterations; ++iteration) {
    // Must precede the assembly, which reads diffX and diffY for this same increment.
    diffusivity(flow, increment, diffX, diffY, extraField, extraWeight);
    trl::flow::assembleSystem(dataTensor, gradTensor, differences, diffX, diffY, flow, increment,
                              matchU, matchV, matchWeight, a, beta, gamma, matrix.data(),
                              rhs.data());
    // Warm start from the previous iteration's increment; the solution replaces it.
    SORIterations(matrix.data(), rhs.data(), increment.plane(0), increment.plane(1),
                  increment.data(), height, width, omega, innerIterations);
  }

  // The interval covers the whole call, including the SOR solves, in clock() ticks.
  setup_time += double(clock() - begin);

  // The first 2 * n floats are the u plane followed by the v plane, in both tensors.
  float* f = flow.data();
  const float* d = increment.data();
  for (int i = 0; i < 2 * n; ++i) f[i] += d[i];
}

}  // namespace COpticFlow
