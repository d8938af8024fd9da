// Match-term weights and assembly of the per-pixel linear system: the kernels, the fused sweep
// of one whole fixed-point iteration's system, and the host-side check of the assembly.

// The match rows select per pixel between the sums and the sums with a layer added. Without the
// assumption that floating-point operations do not trap, the compiler keeps the adds behind a
// branch and the rows do not vectorise; the assumption changes no value. (A CUDA build runs
// the per-pixel forms and its compiler does not know the pragma.)
#ifndef __CUDACC__
#pragma GCC optimize("no-trapping-math")
#endif
#include "gpu/OpticalFlowGPU_assembly.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_tensor.h"

using namespace trl::device;

namespace {

// Floats in one plane, which is also the step from one plane of a stack to the next: sample (x, y)
// of plane k lies at k * P + y * pitch + x. Both factors are widened before the multiplication, so
// a large plane does not overflow int.
size_t planeStride(int pitch, int height) {
  return size_t(pitch) * size_t(height);
}

// Two rows of scratch per worker thread for the match sums.
float* matchScratch(int n) {
  // The buffer only grows and keeps what an earlier row left in it, so a caller must write before
  // it reads. The pointer holds until a later call on the same thread has to grow the buffer.
  thread_local std::vector<float> buffer;
  if (buffer.size() < 2 * size_t(n)) buffer.resize(2 * size_t(n));
  return buffer.data();
}

// Adds one match layer's weights w to the sums of a row where the layer has a match. The first
// layer adds to sums of 0 (kFirst): the same operations with the constant in place of a
// cleared row, so that the rows need not be cleared and read back. Each pixel selects between
// the sums and the sums with the layer added (the file's no-trapping-math lets it vectorise).
template <bool kFirst>
void addMatchLayer(const float* u, const float* v, const float* mu, const float* mv, const float* c,
                   const float* w, float* matchSum, float* matchRhsU, float* matchRhsV, int n) {
#pragma GCC ivdep
  for (int x = 0; x < n; ++x) {
    const bool match = c[x] > 0.0f;  // false for NaN
    const float sum = kFirst ? 0.0f : matchSum[x];
    const float rhsU = kFirst ? 0.0f : matchRhsU[x];
    const float rhsV = kFirst ? 0.0f : matchRhsV[x];
    // All three stores happen for every pixel, matched or not. For the first layer this is what
    // initialises the rows: an unmatched pixel gets 0 there instead of whatever the row held
    // before.
    matchSum[x] = match ? sum + w[x] : sum;
    // The residual is taken from u alone, without the increment du, although the weight w was
    // computed from u + du. With u = 2, mu = 5 and w = 0.5 the layer adds -1.5.
    matchRhsU[x] = match ? std::fma(u[x] - mu[x], w[x], rhsU) : rhsU;
    matchRhsV[x] = match ? std::fma(v[x] - mv[x], w[x], rhsV) : rhsV;
  }
}

// Pixels x0 <= x < x1 of row y, all with a left and a right neighbour; up and down fixed for the
// row, so that the loop has no branches left.
template <bool kScaled, bool kUp, bool kDown>
void assembleInterior(const AssemblyPlanes& planes, float alpha, int y, int pitch, size_t P, int x0,
                      int x1, const float* diffYAbove) {
  float* const matrix = planes.matrix;
  float* const rhs = planes.rhs;
  const float *const dataWeight = planes.dataWeight, *const gradWeight = planes.gradWeight;
  const float *const matchSum = planes.matchSum, *const matchRhsU = planes.matchRhsU;
  const float* const matchRhsV = planes.matchRhsV;
  const float *const dataTensor = planes.dataTensor, *const gradTensor = planes.gradTensor;
  const float *const u = planes.u, *const v = planes.v;
  const int row = y * pitch;
  // Diffusivities are handed on as row pointers indexed by x, unlike the planes indexed by i,
  // because the row above may be a private copy that lies outside the diffY plane.
  const float* const diffXRow = planes.diffX + row;
  const float* const diffYRow = planes.diffY + row;
#pragma GCC ivdep
  // An empty range is normal here: an image one or two pixels wide has no interior pixel.
  for (int x = x0; x < x1; ++x) {
    const int i = row + x;
    const PixelWeights pw{dataWeight[i], gradWeight[i], matchSum[i], matchRhsU[i], matchRhsV[i]};
    // Left and right are constant true because the caller keeps both image borders out of [x0,
    // x1); a range that included column 0 or width - 1 would link to a sample outside the row.
    assembleLinks<kScaled>(matrix, rhs, P, x, i, pitch, pw, dataTensor, gradTensor, u, v, diffXRow,
                           diffYAbove, diffYRow, alpha, kUp, true, true, kDown);
  }
}

// Assembles the first n pixels of a row as left border, interior and right border. With width = 10
// and n = 10 these are pixel 0, pixels 1 to 8 and pixel 9; with n = 6 they are pixel 0 and pixels
// 1 to 5, with no right border.
template <bool kScaled>
void assembleRowOf(const AssemblyPlanes& planes, float alpha, int y, int height, int width,
                   int pitch, int n, const float* diffYAbove) {
  const size_t P = planeStride(pitch, height);
  const int row = y * pitch;
  // Border pixels take the general per-pixel form, which gets the position and the image size, so
  // the interior loop needs no tests for missing horizontal neighbours.
  auto border = [&](int x) {
    const int i = row + x;
    const PixelWeights pw{planes.dataWeight[i], planes.gradWeight[i], planes.matchSum[i],
                          planes.matchRhsU[i], planes.matchRhsV[i]};
    assemblePixel<kScaled>(planes.matrix, planes.rhs, P, x, y, i, height, width, pitch, pw,
                           planes.dataTensor, planes.gradTensor, planes.u, planes.v,
                           planes.diffX + row, diffYAbove, planes.diffY + row, alpha);
  };
  if (n <= 0) return;
  border(0);
  // Stops before the last image column even when n covers it, since that pixel has no right
  // neighbour.
  const int x1 = std::min(n, width - 1);
  const bool up = y > 0, down = y < height - 1;
  // The vertical neighbours are the same for the whole row, so the choice is made once here and
  // compiled into the loop. A single-row image has neither and takes the last case.
  if (up && down)
    assembleInterior<kScaled, true, true>(planes, alpha, y, pitch, P, 1, x1, diffYAbove);
  else if (up)
    assembleInterior<kScaled, true, false>(planes, alpha, y, pitch, P, 1, x1, diffYAbove);
  else if (down)
    assembleInterior<kScaled, false, true>(planes, alpha, y, pitch, P, 1, x1, diffYAbove);
  else
    assembleInterior<kScaled, false, false>(planes, alpha, y, pitch, P, 1, x1, diffYAbove);
  // The test on width keeps a one-column image from assembling pixel 0 twice; the test on n leaves
  // the last column alone when the grid does not reach it.
  if (width > 1 && n == width) border(width - 1);
}

// Collects the planes in the field order of AssemblyPlanes, which differs from the parameter
// order: the match right-hand sides come before the tensors in the struct and after them in the
// arguments. All are float pointers, so a swapped pair would still compile.
AssemblyPlanes assemblyPlanes(float* matrix, float* rhs, float* dataWeight, float* gradWeight,
                              float* matchSum, float* dataTensor, float* gradTensor,
                              float* matchRhsU, float* matchRhsV, float* u, float* v, float* diffX,
                              float* diffY) {
  return AssemblyPlanes{matrix,    rhs,       dataWeight, gradWeight, matchSum,
                        matchRhsU, matchRhsV, dataTensor, gradTensor, u,
                        v,         diffX,     diffY};
}

// MakeMatrix_kernel and its unscaled variant over the rows of the configured grid.
void launchAssemblyRows(const AssemblyPlanes& planes, bool scaled, float alpha, int height,
                        int width, int pitch) {
  // Capturing by value copies the struct behind the planes reference, so the row function holds
  // its own set of pointers.
  launchRows([=](int y, int columns) {
    // The grid is made of whole blocks and can reach past the image, hence this test and the clamp
    // of columns to width below.
    if (y >= height) return;
    // Row 0 has no row above and passes null; the interior loop is then instantiated with kUp
    // false.
    const float* diffYAbove = y > 0 ? planes.diffY + size_t(y - 1) * pitch : nullptr;
    assembleRow(planes, scaled, alpha, y, height, width, pitch, std::min(columns, width),
                diffYAbove);
  });
}

// The per-pixel counterpart of launchAssemblyRows: one thread assembles one pixel through
// assemblePixel, the same function the row path uses for its borders.
template <bool kScaled>
void launchAssemblyPixels(float* matrix, float* rhs, float* dataWeight, float* gradWeight,
                          float* matchSum, float* dataTensor, float* gradTensor, float* matchRhsU,
                          float* matchRhsV, float* u, float* v, float* diffX, float* diffY,
                          int height, int width, int pitch, float alpha) {
  const size_t P = planeStride(pitch, height);
  launchPixels([=] TRELL_HD(int x, int y) {
    if (x >= width || y >= height) return;
    const int i = y * pitch + x;
    const int row = y * pitch;
    const PixelWeights pw{dataWeight[i], gradWeight[i], matchSum[i], matchRhsU[i], matchRhsV[i]};
    // For row 0 the argument for the row above is diffY itself, so that no pointer before the
    // start of the plane is formed; the pixel form receives y and height to tell which vertical
    // neighbours exist.
    assemblePixel<kScaled>(matrix, rhs, P, x, y, i, height, width, pitch, pw, dataTensor,
                           gradTensor, u, v, diffX + row, y > 0 ? diffY + row - pitch : diffY,
                           diffY + row, alpha);
  });
}

}  // namespace

// ---- Row paths ----------------------------------------------------------------------------

void matchFactorRow(const float* u, const float* v, const float* du, const float* dv,
                    const float* matchU, const float* matchV, const float* matchWeight, size_t P,
                    int layers, float beta, float* matchSum, float* matchRhsU, float* matchRhsV,
                    int n) {
  // The scratch is split into two rows of n floats: squared distances first, weights second.
  float* d2 = matchScratch(n);
  float* w = d2 + n;
  // Without layers there is no first pass to initialise the sums, so they are cleared here.
  if (layers <= 0) {
    std::fill(matchSum, matchSum + n, 0.0f);
    std::fill(matchRhsU, matchRhsU + n, 0.0f);
    std::fill(matchRhsV, matchRhsV + n, 0.0f);
  }
  for (int k = 0; k < layers; ++k) {
    // The match pointers already point at the current row of layer 0, so adding k * P reaches the
    // same row of layer k.
    const float* mu = matchU + size_t(k) * P;
    const float* mv = matchV + size_t(k) * P;
    const float* c = matchWeight + size_t(k) * P;
#pragma GCC ivdep
    for (int x = 0; x < n; ++x) {
      // The distance is measured at the current total flow, u + du and v + dv, so the weights
      // change as the increments are updated.
      const float ex = (u[x] + du[x]) - mu[x];
      const float ey = (v[x] + dv[x]) - mv[x];
      d2[x] = ex * ex + ey * ey;
      // Only the numerator for now; reciprocalRootRow then divides it in place. With ex = 3, ey =
      // 4 and c * beta = 0.5, d2 is 25 and the weight ends up near 0.5 / 5 = 0.1.
      w[x] = c[x] * beta;
    }
    // w = c beta / sqrt(d^2 + 1e-6), also where there is no match; those are not added.
    reciprocalRootRow(w, d2, w, 0.0, false, n);
    // Layer 0 has to come first, since only its pass ignores the old contents of the sums. Later
    // layers accumulate in ascending order.
    if (k == 0)
      addMatchLayer<true>(u, v, mu, mv, c, w, matchSum, matchRhsU, matchRhsV, n);
    else
      addMatchLayer<false>(u, v, mu, mv, c, w, matchSum, matchRhsU, matchRhsV, n);
  }
}

// Turns the runtime flag into a template argument once per row, so the pixel loops carry no test
// for scaling.
void assembleRow(const AssemblyPlanes& planes, bool scaled, float alpha, int y, int height,
                 int width, int pitch, int n, const float* diffYAbove) {
  if (scaled)
    assembleRowOf<true>(planes, alpha, y, height, width, pitch, n, diffYAbove);
  else
    assembleRowOf<false>(planes, alpha, y, height, width, pitch, n, diffYAbove);
}

// ---- Kernels ------------------------------------------------------------------------------

void MatchFactor_kernel(float* u, float* v, float* du, float* dv, float* matchU, float* matchV,
                        float* matchWeight, float* matchSum, float* matchRhsU, float* matchRhsV,
                        int layers, int height, int width, int pitch, float beta) {
  // Exactly one path runs per call: the per-pixel launch returns here, otherwise the row launch
  // below does the work.
  if (!hostFastPaths())
    return perPixel::MatchFactor_kernel(u, v, du, dv, matchU, matchV, matchWeight, matchSum,
                                        matchRhsU, matchRhsV, layers, height, width, pitch, beta);
  const size_t P = planeStride(pitch, height);
  launchRows([=](int y, int columns) {
    if (y >= height) return;
    const size_t row = size_t(y) * pitch;
    matchFactorRow(u + row, v + row, du + row, dv + row, matchU + row, matchV + row,
                   matchWeight + row, P, layers, beta, matchSum + row, matchRhsU + row,
                   matchRhsV + row, std::min(columns, width));
  });
}

// Needs the weights, match sums and diffusivities to be complete beforehand: it only reads them
// and writes matrix and rhs. For row y it also reads row y - 1 of diffY.
void MakeMatrix_kernel(float* matrix, float* rhs, float* dataWeight, float* gradWeight,
                       float* matchSum, float* dataTensor, float* gradTensor, float* matchRhsU,
                       float* matchRhsV, float* u, float* v, float* diffX, float* diffY, int height,
                       int width, int pitch, float gamma, float alpha) {
  if (!hostFastPaths())
    return perPixel::MakeMatrix_kernel(matrix, rhs, dataWeight, gradWeight, matchSum, dataTensor,
                                       gradTensor, matchRhsU, matchRhsV, u, v, diffX, diffY, height,
                                       width, pitch, gamma, alpha);
  launchAssemblyRows(assemblyPlanes(matrix, rhs, dataWeight, gradWeight, matchSum, dataTensor,
                                    gradTensor, matchRhsU, matchRhsV, u, v, diffX, diffY),
                     true, alpha, height, width, pitch);
}

// The unscaled variant: both paths pass 1 for alpha, so the caller's alpha does not influence the
// result.
void MakeMatrix_dummy_kernel(float* matrix, float* rhs, float* dataWeight, float* gradWeight,
                             float* matchSum, float* dataTensor, float* gradTensor,
                             float* matchRhsU, float* matchRhsV, float* u, float* v, float* diffX,
                             float* diffY, int height, int width, int pitch, float gamma,
                             float alpha) {
  if (!hostFastPaths())
    return perPixel::MakeMatrix_dummy_kernel(matrix, rhs, dataWeight, gradWeight, matchSum,
                                             dataTensor, gradTensor, matchRhsU, matchRhsV, u, v,
                                             diffX, diffY, height, width, pitch, gamma, alpha);
  launchAssemblyRows(assemblyPlanes(matrix, rhs, dataWeight, gradWeight, matchSum, dataTensor,
                                    gradTensor, matchRhsU, matchRhsV, u, v, diffX, diffY),
                     false, 1.0f, height, width, pitch);
}

namespace perPixel {

// Here a pixel runs through all its layers before it stores its three sums, whereas matchFactorRow
// takes a whole row through one layer at a time.
void MatchFactor_kernel(float* u, float* v, float* du, float* dv, float* matchU, float* matchV,
                        float* matchWeight, float* matchSum, float* matchRhsU, float* matchRhsV,
                        int layers, int height, int width, int pitch, float beta) {
  const size_t P = planeStride(pitch, height);
  launchPixels([=] TRELL_HD(int x, int y) {
    if (x >= width || y >= height) return;
    const int i = y * pitch + x;
    const MatchSums m =
        matchPixel(u[i], v[i], du[i], dv[i], matchU, matchV, matchWeight, P, i, layers, beta);
    matchSum[i] = m.sum;
    matchRhsU[i] = m.rhsU;
    matchRhsV[i] = m.rhsV;
  });
}

void MakeMatrix_kernel(float* matrix, float* rhs, float* dataWeight, float* gradWeight,
                       float* matchSum, float* dataTensor, float* gradTensor, float* matchRhsU,
                       float* matchRhsV, float* u, float* v, float* diffX, float* diffY, int height,
                       int width, int pitch, float /*gamma*/, float alpha) {
  launchAssemblyPixels<true>(matrix, rhs, dataWeight, gradWeight, matchSum, dataTensor, gradTensor,
                             matchRhsU, matchRhsV, u, v, diffX, diffY, height, width, pitch, alpha);
}

void MakeMatrix_dummy_kernel(float* matrix, float* rhs, float* dataWeight, float* gradWeight,
                             float* matchSum, float* dataTensor, float* gradTensor,
                             float* matchRhsU, float* matchRhsV, float* u, float* v, float* diffX,
                             float* diffY, int height, int width, int pitch, float /*gamma*/,
                             float /*alpha*/) {
  launchAssemblyPixels<false>(matrix, rhs, dataWeight, gradWeight, matchSum, dataTensor, gradTensor,
                              matchRhsU, matchRhsV, u, v, diffX, diffY, height, width, pitch, 1.0f);
}

}  // namespace perPixel

// ---- Fused sweep --------------------------------------------------------------------------

// Row by row: the diffusivities of row y first (its left and right links read them, the next
// row reads its up links from them), then the weights, the match sums and the system of the
// row, each pass over the row while it is in cache. The up links of a band's first row come from
// a private copy of the row above, so that no band reads what another writes.
void gAssembleSystem(float* u, float* v, float* du, float* dv, float* matchU, float* matchV,
                     float* matchWeight, int layers, float* dataTensor, float* gradTensor,
                     float* dataWeight, float* gradWeight, float* matchSum, float* matchRhsU,
                     float* matchRhsV, float* diffX, float* diffY, float* matrix, float* rhs,
                     int height, int width, int pitch, float alpha, float beta, float gamma) {
  // An empty image returns before any output plane is touched.
  if (height <= 0 || width <= 0) return;
  const size_t P = planeStride(pitch, height);
  const AssemblyPlanes planes =
      assemblyPlanes(matrix, rhs, dataWeight, gradWeight, matchSum, dataTensor, gradTensor,
                     matchRhsU, matchRhsV, u, v, diffX, diffY);
  // Everything declared inside belongs to one band, so the bands share only the input planes and
  // write disjoint rows of the outputs.
  forEachRowBand(height, width, 8, [&](int y0, int y1) {
    thread_local std::vector<float> aboveRows;
    aboveRows.resize(2 * size_t(width));
    float* aboveX = aboveRows.data();
    float* aboveY = aboveX + width;
    DiffusivitySweep diffusivities(u, v, du, dv, height, width, pitch);
    // Recomputes the diffusivities of the last row of the band above instead of reading them from
    // diffY, where that band may not have written them yet. The sweep yields both rows, but only
    // aboveY is used further down.
    if (y0 > 0) diffusivities.row(y0 - 1, aboveX, aboveY);
    for (int y = y0; y < y1; ++y) {
      const size_t row = size_t(y) * pitch;
      // The passes clear the whole planes before accumulating; the pitch columns stay 0.
      diffusivities.row(y, diffX + row, diffY + row);
      std::fill(diffX + row + width, diffX + row + pitch, 0.0f);
      std::fill(diffY + row + width, diffY + row + pitch, 0.0f);
      // The two weight rows differ in their factor, 1 for the data term and gamma for the gradient
      // term. Gamma thus enters the system through gradWeight, and the assembly below does not
      // take it.
      tensorWeightRow(dataTensor + row, P, du + row, dv + row, dataWeight + row, 1.0, width);
      tensorWeightRow(gradTensor + row, P, du + row, dv + row, gradWeight + row, double(gamma),
                      width);
      matchFactorRow(u + row, v + row, du + row, dv + row, matchU + row, matchV + row,
                     matchWeight + row, P, layers, beta, matchSum + row, matchRhsU + row,
                     matchRhsV + row, width);
      // Within a band the row above was written by the previous iteration, so y must ascend. In
      // the first band aboveY has not been filled, and nothing may read it for row 0, which has no
      // up link.
      const float* diffYAbove = y == y0 ? aboveY : diffY + row - pitch;
      // Comes last because it reads the diffusivities, weights and match sums that the passes
      // above have just written for this row.
      assembleRow(planes, true, alpha, y, height, width, pitch, width, diffYAbove);
    }
  });
}

// ---- Check --------------------------------------------------------------------------------

namespace {

// A packed host stack of `planes` planes uploaded into a pitched device stack.
float* uploadPlanes(const float* host, int planes, int height, int width, int pitch) {
  // The caller owns the returned allocation and must release it with cudaFree.
  float* device = nullptr;
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&device),
                            size_t(planes) * planeStride(pitch, height) * sizeof(float)));
  // The planes follow each other without a gap, so the stack is copied as one tall image: 5 planes
  // of 4 rows go as 20 rows. The columns between width and pitch are not written.
  CUDA_SAFE_CALL(cudaMemcpy2D(device, size_t(pitch) * sizeof(float), host,
                              size_t(width) * sizeof(float), size_t(width) * sizeof(float),
                              size_t(planes) * size_t(height), cudaMemcpyHostToDevice));
  return device;
}

// The reverse copy drops the padding columns, so on the host plane k starts at k * width * height.
void downloadPlanes(float* host, const float* device, int planes, int height, int width,
                    int pitch) {
  CUDA_SAFE_CALL(cudaMemcpy2D(host, size_t(width) * sizeof(float), device,
                              size_t(pitch) * sizeof(float), size_t(width) * sizeof(float),
                              size_t(planes) * size_t(height), cudaMemcpyDeviceToHost));
}

}  // namespace

// Runs the unscaled assembly on host data and leaves the result in matrix and rhs, both packed.
// Differences from reference, which has the same packed layout as matrix, are only printed; the
// caller gets no status back.
void CreateMatrix_check(float* matrix, float* rhs, float* dataWeight, float* gradWeight,
                        float* matchSum, float* dataTensor, float* gradTensor, float* matchRhsU,
                        float* matchRhsV, float* u, float* v, float* diffX, float* diffY,
                        int height, int width, float gamma, float alpha, float* reference,
                        float* /*unused*/) {
  size_t bytePitch = 0;
  float* dMatrix = nullptr;
  // The matrix is allocated first because the pitch chosen for it is used for every other plane as
  // well.
  CUDA_SAFE_CALL(cudaMallocPitch(reinterpret_cast<void**>(&dMatrix), &bytePitch,
                                 size_t(width) * sizeof(float), size_t(kMatrixPlanes) * height));
  const int pitch = int(bytePitch / sizeof(float));
  const size_t P = planeStride(pitch, height);
  // Cleared so that the twin planes the kernel does not write come back as 0.
  CUDA_SAFE_CALL(cudaMemset(dMatrix, 0, kMatrixPlanes * P * sizeof(float)));
  float* dRhs = nullptr;
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&dRhs), kRhsPlanes * P * sizeof(float)));
  float* dDataWeight = uploadPlanes(dataWeight, 1, height, width, pitch);
  float* dGradWeight = uploadPlanes(gradWeight, 1, height, width, pitch);
  float* dMatchSum = uploadPlanes(matchSum, 1, height, width, pitch);
  float* dDataTensor = uploadPlanes(dataTensor, kTensorPlanes, height, width, pitch);
  float* dGradTensor = uploadPlanes(gradTensor, kTensorPlanes, height, width, pitch);
  float* dMatchRhsU = uploadPlanes(matchRhsU, 1, height, width, pitch);
  float* dMatchRhsV = uploadPlanes(matchRhsV, 1, height, width, pitch);
  float* dU = uploadPlanes(u, 1, height, width, pitch);
  float* dV = uploadPlanes(v, 1, height, width, pitch);
  float* dDiffX = uploadPlanes(diffX, 1, height, width, pitch);
  float* dDiffY = uploadPlanes(diffY, 1, height, width, pitch);

  // The launch consumes this configuration, so it has to be set right before the kernel call.
  cudaConfigureCall(pixelGrid(width, height), pixelBlock());
  MakeMatrix_dummy_kernel(dMatrix, dRhs, dDataWeight, dGradWeight, dMatchSum, dDataTensor,
                          dGradTensor, dMatchRhsU, dMatchRhsV, dU, dV, dDiffX, dDiffY, height,
                          width, pitch, gamma, alpha);
  downloadPlanes(matrix, dMatrix, kMatrixPlanes, height, width, pitch);
  downloadPlanes(rhs, dRhs, kRhsPlanes, height, width, pitch);

  // Only these planes are held against the reference; the other matrix planes and rhs are returned
  // without being compared.
  static constexpr int kComparedPlanes[] = {kMatrixA00, kMatrixA01,  kMatrixA10,   kMatrixA11,
                                            kMatrixUp,  kMatrixLeft, kMatrixRight, kMatrixDown};
  const size_t n = size_t(width) * size_t(height);
  // Leaves out a margin of five pixels on each side: with width 20 the columns 5 to 14 are
  // compared. An image with fewer than 11 rows or columns has nothing to compare.
  for (int y = 5; y <= height - 6; ++y)
    for (int x = 5; x <= width - 6; ++x)
      for (int k : kComparedPlanes) {
        const size_t j = size_t(k) * n + size_t(y) * width + x;
        const float computed = matrix[j], expected = reference[j];
        // The error is relative to the computed value: 2.0 against 2.001 gives 0.0005 and passes,
        // 2.0 against 2.003 gives 0.0015 and is printed. Two zeros give 0 / 0, a NaN that compares
        // false, so they count as equal; a computed 0 against any other number gives infinity and
        // is printed.
        if (std::fabs(computed - expected) / std::fabs(computed) > 0.001f)
          printf("%d %d : %f %f \n", x, y, computed, expected);
      }

  // Releases the matrix, the right-hand side and each uploaded plane; the host arrays stay with
  // the caller.
  for (float* p : {dMatrix, dRhs, dDataWeight, dGradWeight, dMatchSum, dDataTensor, dGradTensor,
                   dMatchRhsU, dMatchRhsV, dU, dV, dDiffX, dDiffY})
    CUDA_SAFE_CALL(cudaFree(p));
}
