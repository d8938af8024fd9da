// The coarse-to-fine driver: for each pyramid level from coarse to fine, the level's images and
// match field reduced from full resolution, the coarser flow enlarged, the second image warped
// and the fixed-point iteration run; then the refinement passes at full size.
#include "gpu/OpticalFlowGPU_coarsetofine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "device/buffer.h"
#include "device/device.h"
#include "gpu/OpticalFlowGPU_assembly.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_fixedpoint.h"
#include "gpu/OpticalFlowGPU_pyramid.h"
#include "gpu/OpticalFlowGPU_tensor.h"
#include "gpu/OpticalFlowGPU_warp.h"
#include "gpu/solvers.h"

using namespace trl::device;

namespace trl::gpu {

namespace {

// Passes at full size after the finest level.
constexpr int kRefinementPasses = 5;
// Nominal smallest side of the coarsest level.
constexpr double kCoarsestSide = 15.0;

// Rounds up, so a positive factor never takes a positive size down to 0: factor 0.5 on 101 gives
// 50.5 and thus 51. A factor of exactly 1 returns the size unchanged, which is how level 0 and the
// passes get full size.
int levelExtent(float factor, int size) {
  return int(std::ceil(factor * float(size)));
}

}  // namespace

// Solves min(height, width) * eta^s = kCoarsestSide for s and drops the fraction, so the shorter
// side of the coarsest level stays near or above 15. A shorter side of 400 with eta 0.5 gives s =
// 4.74, hence 4 scales and a coarsest side of 25.
int pyramidScaleCount(int height, int width, float eta) {
  const int m = std::min(height, width);
  const double s = std::log(kCoarsestSide / double(m)) / double(std::log(eta));
  // Negated so that a NaN is caught as well. A shorter side of 15 or less with eta below 1 gives s
  // <= 0, and eta = 1 divides by a zero logarithm; both end as 0 scales, which still leaves level
  // 0 in the plan.
  if (!(s > 0.0) || !std::isfinite(s)) return 0;
  return int(s);
}

// Lists the levels in the order solvePyramid runs them: scales down to 0, then the passes as -1 to
// -kRefinementPasses. With 4 scales and 5 passes that makes 10 entries.
PyramidPlan pyramidPlan(int height, int width, float eta) {
  PyramidPlan plan;
  plan.scales = pyramidScaleCount(height, width, eta);
  bool anySolved = false;
  for (int L = plan.scales; L >= -kRefinementPasses; --L) {
    // Passes have negative numbers but are full size, so the exponent is clamped to 0 and the
    // factor is exactly 1.
    const int Lc = std::max(L, 0);
    const float factor = std::pow(eta, float(Lc));
    const float coarser = std::pow(eta, float(Lc + 1));
    PyramidLevel level{L,
                       levelExtent(factor, width),
                       levelExtent(factor, height),
                       levelExtent(coarser, width),
                       levelExtent(coarser, height),
                       false};
    // A level that rounds to the size of the one above it adds no resolution. For a 16 x 16 image
    // with eta 0.95, level 1 is ceil(15.2) = 16, the same as level 0, so level 0 is skipped and
    // the passes continue from level 1.
    level.skipped = level.width == level.coarserWidth && level.height == level.coarserHeight;
    // A full-size pass shares the finest level's test, but where the finest level repeats the
    // size of the level above it, that level already has the full size: the passes refine it.
    if (L < 0) level.skipped = false;
    // Only real levels count here; the passes are never marked skipped at this point and would
    // hide the case handled after the loop.
    if (L >= 0) anySolved = anySolved || !level.skipped;
    plan.levels.push_back(level);
  }
  // Without this the first level solved would be a pass, without the match term.
  if (!anySolved) {
    // A 10 x 10 image with eta 0.95 gets here: there are 0 scales, and level 0 has the size
    // ceil(9.5) = 10 of its nominal coarser level. Clearing every skip flag makes level 0 run,
    // with its match term, before the passes.
    plan.singleLevel = true;
    for (PyramidLevel& level : plan.levels) level.skipped = false;
  }
  return plan;
}

}  // namespace trl::gpu

namespace {

using trl::gpu::PyramidLevel;

using trl::device::DeviceBuffer;

DeviceBuffer allocFloats(size_t count) {
  return DeviceBuffer(count * sizeof(float));
}

// rows rows of `width` floats; sets the pitch in floats.
DeviceBuffer allocPitched(int width, size_t rows, int& pitch) {
  DeviceBuffer b(size_t(width) * sizeof(float), rows);
  // The allocator reports the pitch in bytes, while kernels and index arithmetic here count in
  // floats.
  pitch = int(b.pitchBytes() / sizeof(float));
  return b;
}

// Where the match term of the levels comes from.
enum class MatchSource {
  kField,  // the caller's full-resolution field, reduced to each level
  kNone,   // no match term: per-level planes with a cleared weight
};

// Everything one solve needs, passed by reference to solvePyramid. The pointers are borrowed
// device planes: each image holds its channels one after another at a stride of pitch * height
// floats, and the match planes share that pitch.
struct SolveInputs {
  float *image1, *image2;
  float *matchU, *matchV, *matchWeight;  // kField only
  int flag, height, width, pitch, channels;
  float sigma, alpha, beta, gamma, eta;
  int outerIterations, innerIterations, last;
};

// The scratch records of the fixed-point iteration and the solver, for N floats per plane.
struct SolverScratch {
  CGtmp cg{};
  FPtmp fp{};

  // N is the size of a full-resolution plane, so one set of records serves every level, smaller
  // ones using only the front of each. The 2 * N records hold a u plane and a v plane. cg and fp
  // carry raw pointers only; the memory belongs to `buffers` and goes when this object does.
  explicit SolverScratch(size_t N) {
    for (float** b : {&cg.residual, &cg.precond, &cg.spare, &cg.searchDir, &cg.product})
      *b = own(2 * N);
    fp.du = own(2 * N);
    fp.dataTensor = own(kTensorPlanes * N);
    fp.gradTensor = own(kTensorPlanes * N);
    for (float** b : {&fp.dataWeight, &fp.gradWeight, &fp.matchSum, &fp.matchRhsU, &fp.matchRhsV,
                      &fp.diffX, &fp.diffY})
      *b = own(N);
    fp.matrix = own(kMatrixPlanes * N);
    fp.rhs = own(kRhsPlanes * N);
  }

 private:
  // Hands out the device address, not a reference to the vector element, so later growth of the
  // vector does not disturb pointers already stored in cg and fp.
  float* own(size_t count) { return buffers.emplace_back(allocFloats(count)).floats(); }
  std::vector<DeviceBuffer> buffers;
};

void printSolverTimes() {
  trl::gpu::progressTotal("Solver time = %f ms\n", timer_solver);
  trl::gpu::progressTotal("MakeMatrix time = %f ms\n", timer_makematrix);
  trl::gpu::progressTotal("Interp time = %f ms\n", timer_interp_warp);
  trl::gpu::progressTotal("downsampling time = %f ms\n", timer_down);
}

// The level loop. Delivers the finest flow planes (height rows at the input pitch) through u
// and v. Prints the scale count, the sigma notice and skipped levels; not the timing lines.
void solvePyramid(const SolveInputs& in, MatchSource source, const trl::gpu::LevelHooks& hooks,
                  float** uOut, float** vOut) {
  const int height = in.height, width = in.width, pitch = in.pitch;
  // At least one plane is allocated even if channels is 0 or less, which keeps the buffer sizes
  // positive.
  const int planes = std::max(in.channels, 1);
  const size_t N = size_t(pitch) * size_t(height);
  const bool withField = source == MatchSource::kField;

  // Level match planes at full size, used at each level with its own pitch.
  DeviceBuffer fieldMatchU, fieldMatchV, fieldMatchWeight;
  // Allocated once at full size because the reduced planes of each level fit in them. Without a
  // field, each level allocates and clears its own planes instead.
  if (withField) {
    stamp(start_memcpy);
    fieldMatchU = allocFloats(N);
    fieldMatchV = allocFloats(N);
    fieldMatchWeight = allocFloats(N);
    cudaThreadSynchronize();
    stamp(finish_memcpy);
    addElapsed(timer_memcpy, start_memcpy, finish_memcpy);
  }

  const trl::gpu::PyramidPlan plan = trl::gpu::pyramidPlan(height, width, in.eta);
  trl::gpu::progressLine("# scales = %d \n", plan.scales);
  if (in.sigma > 0.0f) trl::gpu::progressLine("Filters not yet implemented\n");

  SolverScratch scratch(N);
  // A local copy, because the first pass doubles it and the doubled count then holds for all later
  // passes: 10 becomes 20 from level -1 to the last one.
  int innerIterations = in.innerIterations;
  // A null uPlane also serves as the sign that no level has been solved yet. The three prev values
  // describe the layout of these planes and must change together with them.
  DeviceBuffer uPlane, vPlane;  // flow of the last processed level
  int prevWidth = 0, prevHeight = 0, prevPitch = 0;
  const float enlarge = 1.0f / in.eta;

  for (const PyramidLevel& level : plan.levels) {
    // The gate is asked before the skip test, so it sees every plan entry by index, skipped ones
    // included. A true result ends the loop, and the flow handed out is then that of the last
    // level processed, at that level's size.
    if (hooks.gate &&
        hooks.gate(int(&level - plan.levels.data()), int(plan.levels.size()), hooks.gateContext))
      break;
    const int L = level.level, Lc = std::max(L, 0);
    const int w = level.width, h = level.height;
    const dim3 grid = pixelGrid(w, h), block = pixelBlock();
    if (level.skipped) {
      trl::gpu::progressLine("Increase eta or increase minimum dimension\n");
      // Leaves the flow and the prev values alone, so the next level that runs enlarges from the
      // last one actually solved.
      continue;
    }

    int p = 0;
    // Each allocation below sets p again. The level code uses this one pitch for images, match
    // planes, flow and mask alike, relying on equal row widths giving equal pitches. The buffers
    // are released at the end of each turn of the loop.
    const DeviceBuffer level1Plane = allocPitched(w, size_t(planes) * h, p);
    const DeviceBuffer level2Plane = allocPitched(w, size_t(planes) * h, p);
    float* const level1 = level1Plane.floats();
    float* const level2 = level2Plane.floats();
    DeviceBuffer ownMatchU, ownMatchV, ownMatchWeight;
    if (!withField) {
      ownMatchU = allocPitched(w, h, p);
      ownMatchV = allocPitched(w, h, p);
      ownMatchWeight = allocPitched(w, h, p);
    }
    float* const levelMatchU = withField ? fieldMatchU.floats() : ownMatchU.floats();
    float* const levelMatchV = withField ? fieldMatchV.floats() : ownMatchV.floats();
    float* const levelMatchWeight = withField ? fieldMatchWeight.floats() : ownMatchWeight.floats();
    const size_t levelPlane = size_t(p) * size_t(h);

    stamp(start_down);
    if (L <= 0) {
      // Full size: the level buffers have the input's layout only if the pitches agree.
      if (p != pitch) {
        // A flat copy between different pitches would shift every row after the first, so the
        // mismatch is recorded as an error and nothing is copied.
        recordError(cudaErrorInvalidPitchValue);
      } else {
        // Channel planes lie back to back, so one flat copy moves them all, row padding included.
        // Passes copy again too, since the level buffers are new in each turn.
        const size_t imageBytes = size_t(planes) * N * sizeof(float);
        CUDA_SAFE_CALL(cudaMemcpy(level1, in.image1, imageBytes, cudaMemcpyDeviceToDevice));
        CUDA_SAFE_CALL(cudaMemcpy(level2, in.image2, imageBytes, cudaMemcpyDeviceToDevice));
        if (withField) {
          const size_t planeBytes = N * sizeof(float);
          CUDA_SAFE_CALL(cudaMemcpy(levelMatchU, in.matchU, planeBytes, cudaMemcpyDeviceToDevice));
          CUDA_SAFE_CALL(cudaMemcpy(levelMatchV, in.matchV, planeBytes, cudaMemcpyDeviceToDevice));
          CUDA_SAFE_CALL(
              cudaMemcpy(levelMatchWeight, in.matchWeight, planeBytes, cudaMemcpyDeviceToDevice));
        }
      }
    } else {
      // Every level straight from full resolution: the channels of both images in one pass.
      std::vector<float*> sources, targets;
      // Sources and targets are filled in step, so entry k of one belongs to entry k of the other;
      // 3 channels give 6 pairs. The plane stride is N on the input side but levelPlane on the
      // level side.
      for (int c = 0; c < in.channels; ++c)
        for (auto [from, to] : {std::pair{in.image1, level1}, std::pair{in.image2, level2}}) {
          sources.push_back(from + size_t(c) * N);
          targets.push_back(to + size_t(c) * levelPlane);
        }
      trl::gpu::downsamplePlanes(sources.data(), int(sources.size()), height, width, pitch,
                                 targets.data(), h, w, p, nullptr);
      if (withField) {
        // Weight-averaged match displacements in this level's pixels and the weight plane
        // averaged by itself, in one pass.
        float* const matchIn[] = {in.matchU, in.matchV, in.matchWeight};
        float* const matchOut[] = {levelMatchU, levelMatchV, levelMatchWeight};
        trl::gpu::downsamplePlanes(matchIn, 3, height, width, pitch, matchOut, h, w, p,
                                   in.matchWeight);
        // Averaging leaves displacements in full-resolution pixels, so they are shrunk by eta^L:
        // with eta 0.5, a match of 8 pixels becomes 2 at level 2. The weight is not a length and
        // stays as it is.
        const float scale = std::pow(in.eta, float(Lc));
        cudaConfigureCall(grid, block);
        Scale_kernel(levelMatchU, h, w, p, scale);
        cudaConfigureCall(grid, block);
        Scale_kernel(levelMatchV, h, w, p, scale);
      }
    }
    // The planes were just allocated and hold arbitrary values. A weight of 0 fails the c > 0 test
    // in matchPixel, so the match term adds nothing.
    if (!withField)
      for (float* m : {levelMatchU, levelMatchV, levelMatchWeight})
        CUDA_SAFE_CALL(cudaMemset(m, 0, levelPlane * sizeof(float)));
    // Waits for outstanding device work so that the time taken next covers the work itself and not
    // just its launch.
    cudaThreadSynchronize();
    stamp(finish_down);
    addElapsed(timer_down, start_down, finish_down);
    CUT_CHECK_ERROR("Input safe");

    stamp(start_interp_warp);
    // Tested on the flow rather than on the level number, because the coarsest entries of the plan
    // may have been skipped. The first level solved starts from zero flow.
    const bool first = uPlane.get() == nullptr;
    if (first) {
      int flowPitch = 0;
      uPlane = allocPitched(w, h, flowPitch);
      vPlane = allocPitched(w, h, flowPitch);
      CUDA_SAFE_CALL(cudaMemset(uPlane.get(), 0, size_t(h) * size_t(flowPitch) * sizeof(float)));
      CUDA_SAFE_CALL(cudaMemset(vPlane.get(), 0, size_t(h) * size_t(flowPitch) * sizeof(float)));
    } else if (L >= 0) {
      // The coarser flow sampled at (x eta, y eta) and scaled to this level's pixels.
      int flowPitch = 0;
      // The enlarged flow needs separate planes, as the interpolation still reads the old ones.
      // Passes below level 0 come through neither branch: they keep the flow in place, since its
      // size already matches.
      DeviceBuffer nextU = allocPitched(w, h, flowPitch);
      DeviceBuffer nextV = allocPitched(w, h, flowPitch);
      for (auto [from, to] : {std::pair{uPlane.floats(), nextU.floats()},
                              std::pair{vPlane.floats(), nextV.floats()}}) {
        gInterpolate(to, h, w, p, from, prevHeight, prevWidth, prevPitch, enlarge);
        cudaConfigureCall(grid, block);
        // Resampling changes the grid but not the vector lengths, so the values are multiplied by
        // 1 / eta too: with eta 0.5, a flow of 3 pixels becomes 6.
        Scale_kernel(to, h, w, p, enlarge);
      }
      // The move must come after both planes are interpolated, because it gives up the coarser
      // flow that was their source.
      uPlane = std::move(nextU);
      vPlane = std::move(nextV);
    }
    float* const u = uPlane.floats();
    float* const v = vPlane.floats();
    CUT_CHECK_ERROR("u,v safe");

    int maskPitch = 0;
    const DeviceBuffer maskPlane = allocPitched(w, h, maskPitch);
    float* const mask = maskPlane.floats();
    CUT_CHECK_ERROR("gconf safe");
    DeviceBuffer warpedPlanes;
    float* warped = nullptr;
    if (first) {
      cudaConfigureCall(grid, block);
      // With zero flow there is nothing to warp: every pixel gets mask 1, `warped` stays null and
      // the level's second image is used directly.
      setValue_kernel(mask, h, w, p, 1.0f);
    } else {
      int warpedPitch = 0;
      warpedPlanes = allocPitched(w, size_t(planes) * h, warpedPitch);
      warped = warpedPlanes.floats();
      gWarpMotion(warped, u, v, level2, level1, in.channels, mask, h, w, p);
    }
    CUT_CHECK_ERROR("Warping safe");

    // Done once, on entering the first pass; the doubled value carries over to the passes after
    // it.
    if (L == -1) innerIterations *= 2;
    // Passes refine on image data and smoothness alone. This has to follow the copy of the input
    // weight above, which would otherwise bring the match term back.
    if (L < 0) CUDA_SAFE_CALL(cudaMemset(levelMatchWeight, 0, levelPlane * sizeof(float)));
    cudaThreadSynchronize();
    stamp(finish_interp_warp);
    addElapsed(timer_interp_warp, start_interp_warp, finish_interp_warp);

    float* secondImage = warped ? warped : level2;
    // The gradient weight shrinks with the level: gamma 40 with eta 0.5 is 5 at level 3. Level 0
    // and all passes use the full value because Lc is 0 there.
    const float levelGamma = in.gamma * std::pow(in.eta, float(Lc));
    // Called once all inputs of the level are ready and before the iteration, so u and v still
    // show the starting flow. The level's images and mask are released at the end of this turn, so
    // an observer must not keep the pointers.
    if (hooks.observer)
      hooks.observer({L, w, h, p, levelGamma, innerIterations, level1, secondImage, mask,
                      levelMatchU, levelMatchV, levelMatchWeight, u, v},
                     hooks.observerContext);
    gNonLinearIteration(level1, secondImage, mask, levelMatchU, levelMatchV, levelMatchWeight,
                        in.flag, u, v, h, w, p, in.channels, in.alpha, in.beta, levelGamma,
                        in.outerIterations, innerIterations, float(in.last), scratch.cg,
                        scratch.fp);

    // Recorded only for levels that ran; the next enlargement reads uPlane and vPlane with exactly
    // this layout.
    prevWidth = w;
    prevHeight = h;
    prevPitch = p;
  }

  // Checked before the planes are handed out, so that a failure here releases them too.
  CUT_CHECK_ERROR("ER");
  *uOut = static_cast<float*>(uPlane.release());
  *vOut = static_cast<float*>(vPlane.release());
}

// Host images (height * channels packed rows each) in pitched device stacks: image 1 by
// cudaMallocPitch, which fixes the pitch, image 2 at the same pitch.
struct DeviceImages {
  DeviceBuffer image1Stack, image2Stack;
  // Borrowed from the two stacks above and valid only as long as those live; callers must not free
  // them.
  float *image1 = nullptr, *image2 = nullptr;
  int pitch = 0;
  size_t bytePitch = 0;
};

DeviceImages uploadImages(const float* image1, const float* image2, int height, int width,
                          int channels) {
  DeviceImages d;
  // Allocation counts at least one channel, while the copy below counts at least zero, so with no
  // channels the buffers exist but no host data is read.
  const size_t rows = size_t(height) * size_t(std::max(channels, 1));
  d.image1Stack = allocPitched(width, rows, d.pitch);
  d.image1 = d.image1Stack.floats();
  d.bytePitch = size_t(d.pitch) * sizeof(float);
  // A linear block of rows * pitch floats, so image 2 has the layout of image 1 without a second
  // pitch that might differ.
  d.image2Stack = allocFloats(rows * size_t(d.pitch));
  d.image2 = d.image2Stack.floats();
  const size_t rowBytes = size_t(width) * sizeof(float);
  const size_t copied = size_t(height) * size_t(std::max(channels, 0));
  CUDA_SAFE_CALL(cudaMemcpy2D(d.image1, d.bytePitch, image1, rowBytes, rowBytes, copied,
                              cudaMemcpyHostToDevice));
  CUDA_SAFE_CALL(cudaMemcpy2D(d.image2, d.bytePitch, image2, rowBytes, rowBytes, copied,
                              cudaMemcpyHostToDevice));
  return d;
}

// Drops the row padding while copying: device rows are bytePitch apart, host rows width floats.
// Both flow planes must have the pitch of the uploaded images, which is what solvePyramid delivers
// after full-size levels.
void downloadFlow(float* u, float* v, const float* dU, const float* dV, size_t bytePitch,
                  int height, int width) {
  stamp(start_memcpy);
  const size_t rowBytes = size_t(width) * sizeof(float);
  CUDA_SAFE_CALL(
      cudaMemcpy2D(u, rowBytes, dU, bytePitch, rowBytes, size_t(height), cudaMemcpyDeviceToHost));
  CUDA_SAFE_CALL(
      cudaMemcpy2D(v, rowBytes, dV, bytePitch, rowBytes, size_t(height), cudaMemcpyDeviceToHost));
  cudaThreadSynchronize();
  stamp(finish_memcpy);
  addElapsed(timer_memcpy, start_memcpy, finish_memcpy);
}

}  // namespace

// The same solve with empty hooks, so no gate can stop it and no observer is called. The planes
// returned through u and v belong to the caller.
void gVariationalFlowTrell(float* image1, float* image2, float** u, float** v, float* matchU,
                           float* matchV, float* matchWeight, int flag, int height, int width,
                           int pitch, int channels, float sigma, float alpha, float beta,
                           float gamma, float eta, int outerIterations, int innerIterations,
                           int last) {
  trl::gpu::variationalFlowOnDevice(image1, image2, u, v, matchU, matchV, matchWeight, flag, height,
                                    width, pitch, channels, sigma, alpha, beta, gamma, eta,
                                    outerIterations, innerIterations, last, {});
}

void trl::gpu::variationalFlowOnDevice(float* image1, float* image2, float** u, float** v,
                                       float* matchU, float* matchV, float* matchWeight, int flag,
                                       int height, int width, int pitch, int channels, float sigma,
                                       float alpha, float beta, float gamma, float eta,
                                       int outerIterations, int innerIterations, int last,
                                       const LevelHooks& hooks) {
  *u = nullptr;
  *v = nullptr;
  // Both outputs are already null here, so an empty image returns without allocating and the
  // caller can tell that there is no flow.
  if (height <= 0 || width <= 0) return;
  const SolveInputs in{image1, image2, matchU, matchV,          matchWeight,     flag,
                       height, width,  pitch,  channels,        sigma,           alpha,
                       beta,   gamma,  eta,    outerIterations, innerIterations, last};
  solvePyramid(in, MatchSource::kField, hooks, u, v);
  printSolverTimes();
}

// Host-array form: uploads images and match field, solves on the device and writes packed flow
// into u and v. sigma is ignored and 0 is passed on, so the filter notice is not printed on this
// path.
void variationalFlowTrell(float* image1, float* image2, float* u, float* v, float* matchU,
                          float* matchV, float* matchWeight, int flag, int height, int width,
                          int channels, float /*sigma*/, float alpha, float beta, float gamma,
                          float eta, int outerIterations, int innerIterations, int last) {
  if (height <= 0 || width <= 0) return;
  stamp(start_memcpy);
  const DeviceImages d = uploadImages(image1, image2, height, width, channels);
  // The match planes are laid out with the pitch of the images, since the solver takes a single
  // pitch for all its inputs.
  const size_t N = size_t(d.pitch) * size_t(height);
  const DeviceBuffer matchUPlane = allocFloats(N), matchVPlane = allocFloats(N),
                     matchWeightPlane = allocFloats(N);
  float* const dMatchU = matchUPlane.floats();
  float* const dMatchV = matchVPlane.floats();
  float* const dMatchWeight = matchWeightPlane.floats();
  const size_t rowBytes = size_t(width) * sizeof(float);
  for (auto [dst, src] : {std::pair{dMatchU, matchU}, std::pair{dMatchV, matchV},
                          std::pair{dMatchWeight, matchWeight}})
    CUDA_SAFE_CALL(cudaMemcpy2D(dst, d.bytePitch, src, rowBytes, rowBytes, size_t(height),
                                cudaMemcpyHostToDevice));
  cudaThreadSynchronize();
  stamp(finish_memcpy);
  addElapsed(timer_memcpy, start_memcpy, finish_memcpy);

  float *dU = nullptr, *dV = nullptr;
  gVariationalFlowTrell(d.image1, d.image2, &dU, &dV, dMatchU, dMatchV, dMatchWeight, flag, height,
                        width, d.pitch, channels, 0.0f, alpha, beta, gamma, eta, outerIterations,
                        innerIterations, last);
  // Takes over the planes the solver released, so that they are freed on leaving the function,
  // after the download.
  const DeviceBuffer uPlane = DeviceBuffer::adopt(dU), vPlane = DeviceBuffer::adopt(dV);
  downloadFlow(u, v, dU, dV, d.bytePitch, height, width);
  // The solver times were already printed inside the device call, so only the transfer time is
  // added here.
  std::printf("memcpy time = %f ms\n", timer_memcpy);
}

// Solves from the images alone: the three match arguments are accepted but not read. Unlike
// variationalFlowTrell it passes sigma on, so a positive value prints the filter notice.
void variationalFlow(float* image1, float* image2, float* u, float* v, float* /*matchU*/,
                     float* /*matchV*/, float* /*matchWeight*/, int flag, int height, int width,
                     int channels, float sigma, float alpha, float beta, float gamma, float eta,
                     int outerIterations, int innerIterations, int last) {
  if (height <= 0 || width <= 0) return;
  stamp(start_memcpy);
  const DeviceImages d = uploadImages(image1, image2, height, width, channels);
  cudaThreadSynchronize();
  stamp(finish_memcpy);
  addElapsed(timer_memcpy, start_memcpy, finish_memcpy);

  // The match pointers may be null because solvePyramid reads them only for MatchSource::kField.
  const SolveInputs in{d.image1, d.image2, nullptr, nullptr,         nullptr,         flag,
                       height,   width,    d.pitch, channels,        sigma,           alpha,
                       beta,     gamma,    eta,     outerIterations, innerIterations, last};
  float *dU = nullptr, *dV = nullptr;
  solvePyramid(in, MatchSource::kNone, {}, &dU, &dV);
  const DeviceBuffer uPlane = DeviceBuffer::adopt(dU), vPlane = DeviceBuffer::adopt(dV);
  downloadFlow(u, v, dU, dV, d.bytePitch, height, width);
  // This path calls solvePyramid directly, which prints no times, so they are printed here.
  printSolverTimes();
  std::printf("memcpy time = %f ms\n", timer_memcpy);
}
