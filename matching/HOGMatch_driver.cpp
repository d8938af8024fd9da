// The matching driver on device planes and its two host-array forms.
#include "matching/HOGMatch_driver.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/buffer.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "matching/HOGMatch_confidence.h"
#include "matching/HOGMatch_descriptors.h"
#include "matching/HOGMatch_search.h"
#include "matching/HOGMatch_wide.h"

using namespace trl::device;
using trl::matching::kDescriptorBins;

namespace {

// Number of orientation planes in each descriptor field; it sizes the field allocations here and
// is passed on to gComputeHOG and both energy routines, so these have to agree on it.
constexpr int kBins = kDescriptorBins;
constexpr int kDeviceGridStart = 12;  // first grid coordinate of the device driver
constexpr int kHostGridStart = 4;     // of the host-array matcher
constexpr int kGridStep = 4;

std::string extent(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// Grid coordinates start..< size - start need a side above 2 * start.
void checkGridSize(const char* who, int width, int height, int start) {
  // Rejecting a side equal to 2 * start keeps the grid from being empty: with start 12 a width of
  // 24 would loop over 12 <= x < 12, while 25 gives the single coordinate 12. The launches that
  // follow can therefore count on at least one point.
  if (width <= 2 * start || height <= 2 * start)
    throw std::invalid_argument(std::string(who) + ": images of " + extent(width, height) +
                                " are too small for the matching grid: both sides must exceed " +
                                std::to_string(2 * start) + " pixels");
}

// Runs before any buffer is requested, so bad arguments throw without device work.
// createAndMatchHOG passes its width as the pitch because the real pitch is known only after its
// allocation.
void checkDeviceInput(const char* who, int height, int width, int pitch, int channels) {
  checkGridSize(who, width, height, kDeviceGridStart);
  if (channels < 3)
    throw std::invalid_argument(std::string(who) + ": the colour test reads three channels, got " +
                                std::to_string(channels));
  // With a pitch below the width, the rows of a plane would overlap, since pixel (x, y) sits at y
  // * pitch + x.
  if (pitch < width)
    throw std::invalid_argument(std::string(who) + ": pitch " + std::to_string(pitch) +
                                " is below the width " + std::to_string(width));
}

using DeviceBuffers = trl::device::DeviceBufferSet;

// Grid coordinates start, start + 4, ... < size - start, y outer and x inner.
void layOutGrid(int width, int height, int start, std::vector<int>& xs, std::vector<int>& ys) {
  // Point i lies in grid row i / nx and column i % nx. The number of pairs pushed has to equal the
  // nx * ny the callers work out separately, as that product sets the launch sizes while the
  // arrays take the vectors' length.
  for (int y = start; y < height - start; y += kGridStep)
    for (int x = start; x < width - start; x += kGridStep) {
      xs.push_back(x);
      ys.push_back(y);
    }
}

// The per-point arrays of the two passes; the match coordinates start at 0, which marks a
// point without a match for the backward pass and the consistency check.
struct PointArrays {
  // Plain pointers to device memory handed out by the buffer set; the struct frees nothing itself,
  // so it is used only while that set is in scope. Entry i of every array belongs to grid point i.
  int *pointX, *pointY, *fwdX, *fwdY;
  float *fwdBest, *fwdSecond;
  int *bwdX, *bwdY;
  float *bwdBest, *bwdSecond;

  // The length comes from xs alone, so ys must hold at least as many entries; layOutGrid appends
  // to both in pairs.
  PointArrays(DeviceBuffers& buffers, const std::vector<int>& xs, const std::vector<int>& ys) {
    const size_t n = xs.size();
    pointX = buffers.allocate<int>(n);
    pointY = buffers.allocate<int>(n);
    fwdX = buffers.allocate<int>(n);
    fwdY = buffers.allocate<int>(n);
    fwdBest = buffers.allocate<float>(n);
    fwdSecond = buffers.allocate<float>(n);
    bwdX = buffers.allocate<int>(n);
    bwdY = buffers.allocate<int>(n);
    bwdBest = buffers.allocate<float>(n);
    bwdSecond = buffers.allocate<float>(n);
    // The four coordinate arrays are cleared, the four score arrays are not. A score is to be read
    // only for a point whose match coordinates show that a search pass filled it in.
    CUDA_SAFE_CALL(cudaMemset(fwdX, 0, n * sizeof(int)));
    CUDA_SAFE_CALL(cudaMemset(fwdY, 0, n * sizeof(int)));
    CUDA_SAFE_CALL(cudaMemset(bwdX, 0, n * sizeof(int)));
    CUDA_SAFE_CALL(cudaMemset(bwdY, 0, n * sizeof(int)));
    CUDA_SAFE_CALL(cudaMemcpy(pointX, xs.data(), n * sizeof(int), cudaMemcpyHostToDevice));
    CUDA_SAFE_CALL(cudaMemcpy(pointY, ys.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  }
};

// The method's two passes: +-80 pixels around each point.
void searchExhaustive(float* img1, float* img2, float* hog1, float* hog2, float* conf,
                      float* energy1, float* energy2, float meanConf, const PointArrays& a, int n,
                      int height, int width, int pitch) {
  using trl::matching::kSearchSharedBytes;
  using trl::matching::kSearchThreads;
  // cudaConfigureCall sets the launch shape for the kernel call right after it, so the two must
  // stay together. Here each grid point gets one block of kSearchThreads threads.
  cudaConfigureCall(dim3(unsigned(n)), dim3(kSearchThreads), kSearchSharedBytes);
  HOGMatch_kernel(img1, img2, hog1, hog2, conf, 1, energy1, energy2, meanConf, a.fwdX, a.fwdY,
                  a.fwdBest, a.fwdSecond, a.pointX, a.pointY, height, width, pitch);
  CUT_CHECK_ERROR("Forward HOG MATCH");
  cudaConfigureCall(dim3(unsigned(n)), dim3(kSearchThreads), kSearchSharedBytes);
  // Images, descriptor fields and energies trade places, and the start points are the forward
  // matches, so entry i ends up holding where grid point i returns to in the first image. The
  // forward pass must have filled fwdX and fwdY by now. The confidence plane and its mean are not
  // exchanged.
  HOGMatch_kernel(img2, img1, hog2, hog1, conf, 0, energy2, energy1, meanConf, a.bwdX, a.bwdY,
                  a.bwdBest, a.bwdSecond, a.fwdX, a.fwdY, height, width, pitch);
  CUT_CHECK_ERROR("Backward HOG MATCH");
}

// Forward pass from the grid, backward pass from the forward matches, consistency check into
// the field; each launch checked with its label. The method's radius runs its two kernels.
void searchBothWays(float* img1, float* img2, float* hog1, float* hog2, float* conf, float* energy1,
                    float* energy2, float meanConf, const PointArrays& a, int n, float* matchWeight,
                    float* matchU, float* matchV, int height, int width, int pitch,
                    int channels = 3, int radius = trl::matching::kSearchRadius) {
  // The two kernels take no radius argument, so they serve kSearchRadius alone. `channels` matters
  // only to the wide branch, which gets it through MatchPlanes.
  if (radius != trl::matching::kSearchRadius) {
    // Any other radius: the passes of the wide search, then the same check.
    const trl::matching::MatchPlanes m{img1,    img2,     hog1,   hog2,  conf,  energy1,
                                       energy2, meanConf, height, width, pitch, channels};
    // Fills the same eight arrays as the exhaustive branch, so the consistency check below need
    // not know which search ran.
    trl::matching::wideSearchBothWays(m, a.pointX, a.pointY, n,
                                      {a.fwdX, a.fwdY, a.fwdBest, a.fwdSecond},
                                      {a.bwdX, a.bwdY, a.bwdBest, a.bwdSecond}, radius);
    CUT_CHECK_ERROR("Wide HOG MATCH");
  } else {
    searchExhaustive(img1, img2, hog1, hog2, conf, energy1, energy2, meanConf, a, n, height, width,
                     pitch);
  }
  // Rounds up to whole blocks of 128 threads: 300 points give (300 + 127) / 128 = 3 blocks, or 384
  // threads, 84 more than there are points. The kernel is given n so that it can tell the surplus
  // indices apart.
  cudaConfigureCall(dim3(unsigned((n + 127) / 128)), dim3(128));
  // Of the scores, only the forward pair goes into the check; the backward pass contributes its
  // coordinates alone.
  consistencyCheck_kernel(a.pointX, a.pointY, a.fwdX, a.fwdY, a.bwdX, a.bwdY, a.fwdBest,
                          a.fwdSecond, n, matchWeight, matchU, matchV, height, width, pitch);
  CUT_CHECK_ERROR("Consistency check");
}

}  // namespace

// Fixes the radius at kSearchRadius, which selects the two-kernel branch of searchBothWays.
void gCreateAndMatchHOG(float* img1, float* img2, float* matchU, float* matchV, float* matchWeight,
                        int height, int width, int pitch, int channels) {
  trl::matching::createAndMatchHOGWithin(img1, img2, matchU, matchV, matchWeight, height, width,
                                         pitch, channels, trl::matching::kSearchRadius);
}

// Works in dependent stages: descriptors of both images, then confidence and energies, then the
// mean confidence, then the searches and the check. Each stage reads planes written by the one
// before. The three output planes share the images' pitch and belong to the caller; all other
// planes are temporary.
void trl::matching::createAndMatchHOGWithin(float* img1, float* img2, float* matchU, float* matchV,
                                            float* matchWeight, int height, int width, int pitch,
                                            int channels, int radius) {
  checkDeviceInput("gCreateAndMatchHOG", height, width, pitch, channels);
  // Errors carry the name gCreateAndMatchHOG whichever of the two entry points was called.
  checkSearchRadius("gCreateAndMatchHOG", radius, width, height);
  // Closed form of the x count in layOutGrid, with 24 for 2 * kDeviceGridStart and 0.25 for 1 /
  // kGridStep, so a change to those constants must be repeated here. Width 30 gives ceil(6 * 0.25)
  // = 2, matching the coordinates 12 and 16 below 18.
  const int nx = int(std::ceil(float(width - 24) * 0.25f));
  const int ny = int(std::ceil(float(height - 24) * 0.25f));
  const int n = nx * ny;
  trl::gpu::progressLine("%d %d %d %d\n", nx, ny, width, height);
  std::vector<int> hostX, hostY;
  hostX.reserve(size_t(n));
  hostY.reserve(size_t(n));
  layOutGrid(width, height, kDeviceGridStart, hostX, hostY);

  // Buffers of the images' width share their pitch: (pitch * rows) floats each.
  const size_t plane = size_t(pitch) * size_t(height);
  DeviceBuffers buffers;
  float* hog1 = buffers.allocate<float>(kBins * plane);
  float* hog2 = buffers.allocate<float>(kBins * plane);
  float* conf = buffers.allocate<float>(plane);
  float* energy1 = buffers.allocate<float>(plane);
  float* energy2 = buffers.allocate<float>(plane);
  const PointArrays points(buffers, hostX, hostY);
  // Clears the full pitch of each output, so a pixel that the consistency check does not write
  // reads as zero weight and zero displacement.
  CUDA_SAFE_CALL(cudaMemset(matchWeight, 0, plane * sizeof(float)));
  CUDA_SAFE_CALL(cudaMemset(matchU, 0, plane * sizeof(float)));
  CUDA_SAFE_CALL(cudaMemset(matchV, 0, plane * sizeof(float)));
  CUDA_SAFE_CALL(cudaFuncSetCacheConfig(HOGMatch_kernel, cudaFuncCachePreferL1));

  stamp(start_hogc);
  // gComputeHOG writes only columns below the width; clearing first gives the padding columns up
  // to the pitch a defined value too.
  CUDA_SAFE_CALL(cudaMemset(hog1, 0, kBins * plane * sizeof(float)));
  CUDA_SAFE_CALL(cudaMemset(hog2, 0, kBins * plane * sizeof(float)));
  gComputeHOG(img1, hog1, channels, kBins, height, width, pitch);
  gComputeHOG(img2, hog2, channels, kBins, height, width, pitch);
  // Device work may still be queued when a launch returns, so the clock is read only after waiting
  // for it; otherwise descriptor time would be charged to the matching timer.
  cudaThreadSynchronize();
  stamp(finish_hogc);
  addElapsed(timer_hogc, start_hogc, finish_hogc);

  stamp(start_hogmatch);
  // Confidence is taken from the first image alone, and both search directions use this one plane.
  gComputeConfidence(img1, conf, height, width, pitch, channels);
  cudaConfigureCall(pixelGrid(width, height), pixelBlock());
  computeEnergy_kernel(hog1, energy1, height, width, pitch, kBins);
  cudaConfigureCall(pixelGrid(width, height), pixelBlock());
  computeEnergy_kernel(hog2, energy2, height, width, pitch, kBins);
  // The divisor counts image pixels and leaves out the row padding, which is why the sum is given
  // the width as well as the pitch.
  const float meanConf = gCompute2DSum(conf, height, width, pitch) / float(width * height);
  CUT_CHECK_ERROR("Energy over\n");
  searchBothWays(img1, img2, hog1, hog2, conf, energy1, energy2, meanConf, points, n, matchWeight,
                 matchU, matchV, height, width, pitch, channels, radius);
  cudaThreadSynchronize();
  stamp(finish_hogmatch);
  addElapsed(timer_hogmatch, start_hogmatch, finish_hogmatch);
  trl::gpu::progressTotal("HOG creation = %f msec\n", timer_hogc);
  trl::gpu::progressTotal("HOG match = %f msec\n", timer_hogmatch);
}

void createAndMatchHOG(float* img1, float* img2, float* matchU, float* matchV, float* matchWeight,
                       int height, int width, int channels) {
  checkDeviceInput("createAndMatchHOG", height, width, width, channels);
  const size_t rowBytes = size_t(width) * sizeof(float);
  // Channels are stacked vertically in one pitched allocation, so channel c starts at row c *
  // height, the plane layout gComputeHOG expects.
  const trl::device::DeviceBuffer stack1(rowBytes, size_t(channels) * size_t(height)),
      stack2(rowBytes, size_t(channels) * size_t(height));
  // Both stacks ask for the same row size, and the pitch of the first is used for both. The output
  // planes are then sized from it, because the matcher takes a single pitch for images and
  // results.
  const size_t pitchBytes = stack1.pitchBytes();
  const size_t planeBytes = pitchBytes * size_t(height);
  const trl::device::DeviceBuffer planeU(planeBytes), planeV(planeBytes), planeW(planeBytes);
  float *d1 = stack1.floats(), *d2 = stack2.floats();
  float *dU = planeU.floats(), *dV = planeV.floats(), *dW = planeW.floats();
  CUDA_SAFE_CALL(cudaMemcpy2D(d1, pitchBytes, img1, rowBytes, rowBytes,
                              size_t(channels) * size_t(height), cudaMemcpyHostToDevice));
  CUDA_SAFE_CALL(cudaMemcpy2D(d2, pitchBytes, img2, rowBytes, rowBytes,
                              size_t(channels) * size_t(height), cudaMemcpyHostToDevice));
  // The matcher counts its pitch in floats, not bytes: a 500-pixel row is 2000 bytes, and if it
  // were padded to 2048 bytes the value passed would be 512.
  gCreateAndMatchHOG(d1, d2, dU, dV, dW, height, width, int(pitchBytes / sizeof(float)), channels);
  // Copying row by row drops the padding, so the host arrays come back packed at `width` floats
  // per row.
  CUDA_SAFE_CALL(cudaMemcpy2D(matchU, rowBytes, dU, pitchBytes, rowBytes, size_t(height),
                              cudaMemcpyDeviceToHost));
  CUDA_SAFE_CALL(cudaMemcpy2D(matchV, rowBytes, dV, pitchBytes, rowBytes, size_t(height),
                              cudaMemcpyDeviceToHost));
  CUDA_SAFE_CALL(cudaMemcpy2D(matchWeight, rowBytes, dW, pitchBytes, rowBytes, size_t(height),
                              cudaMemcpyDeviceToHost));
  std::printf("Hog over\n");
}

namespace {

// A packed host plane's value at (x, y), or NaN outside the image.
float pixelOrNaN(const std::vector<float>& plane, int x, int y, int width, int height) {
  // Tests the upper bounds only, so x and y must not be negative. The fixed probe positions in
  // HOGMatch need the test, since its size check admits images as small as 9 x 9.
  if (x >= width || y >= height) return std::nanf("");
  return plane[size_t(y) * size_t(width) + size_t(x)];
}

// Copies n elements into a new host vector as raw bytes, so T has to be a trivially copyable type
// such as the int and float used here.
template <class T>
std::vector<T> download(const T* device, size_t n) {
  std::vector<T> host(n);
  CUDA_SAFE_CALL(cudaMemcpy(host.data(), device, n * sizeof(T), cudaMemcpyDeviceToHost));
  return host;
}

}  // namespace

// Takes descriptors and confidence already computed by the caller, derives the energies on the
// host, and runs the same two-way search on packed planes, where the pitch equals the width. After
// copying the three result planes back it prints a sample of the matches, which has no effect on
// the results.
void HOGMatch(float* img1, float* img2, float* hog1, float* hog2, float* conf, float* matchWeight,
              float* matchU, float* matchV, int width, int height) {
  checkGridSize("HOGMatch", width, height, kHostGridStart);
  const int n = width * height;
  const size_t un = size_t(n);
  std::vector<float> energy1(un, 0.0f), energy2(un, 0.0f);

  // This running float sum serves the printout alone, beside the mean from compute2DSum. The two
  // can differ slightly because float addition depends on the order of the terms; the search uses
  // the compute2DSum value.
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += conf[i];
  std::printf("%f %f \n", sum / float(n), compute2DSum(conf, height, width) / n);
  computeEnergy(hog1, energy1.data(), height, width, kBins);
  computeEnergy(hog2, energy2.data(), height, width, kBins);
  const float meanConf = compute2DSum(conf, height, width) / n;
  std::printf("108,108: E1=%f E2=%f E2'=%f \n", pixelOrNaN(energy1, 108, 108, width, height),
              pixelOrNaN(energy2, 108, 108, width, height),
              pixelOrNaN(energy2, 72, 206, width, height));

  // Same count as in the device driver but for start 4, hence 8 for 2 * kHostGridStart. Width 9
  // gives ceil(0.25) = 1, the single coordinate 4 below 5.
  const int nx = int(std::ceil((width - 8) * 0.25));
  const int ny = int(std::ceil((height - 8) * 0.25));
  const int count = nx * ny;
  std::vector<int> hostX, hostY;
  hostX.reserve(size_t(count));
  hostY.reserve(size_t(count));
  layOutGrid(width, height, kHostGridStart, hostX, hostY);

  DeviceBuffers buffers;
  // The images are taken to have exactly three channels, in line with the default `channels` of
  // searchBothWays.
  float* dImg1 = buffers.allocate<float>(3 * un);
  float* dImg2 = buffers.allocate<float>(3 * un);
  float* dHog1 = buffers.allocate<float>(kBins * un);
  float* dHog2 = buffers.allocate<float>(kBins * un);
  float* dConf = buffers.allocate<float>(un);
  float* dEnergy1 = buffers.allocate<float>(un);
  float* dEnergy2 = buffers.allocate<float>(un);
  const PointArrays points(buffers, hostX, hostY);
  float* dWeight = buffers.allocate<float>(un);
  float* dU = buffers.allocate<float>(un);
  float* dV = buffers.allocate<float>(un);
  for (float* p : {dWeight, dU, dV}) CUDA_SAFE_CALL(cudaMemset(p, 0, un * sizeof(float)));
  // Inside the lambda, `count` is a number of floats and hides the outer `count` of grid points.
  const auto up = [](float* dst, const float* src, size_t count) {
    CUDA_SAFE_CALL(cudaMemcpy(dst, src, count * sizeof(float), cudaMemcpyHostToDevice));
  };
  up(dImg1, img1, 3 * un);
  up(dImg2, img2, 3 * un);
  up(dHog1, hog1, kBins * un);
  up(dHog2, hog2, kBins * un);
  up(dConf, conf, un);
  up(dEnergy1, energy1.data(), un);
  up(dEnergy2, energy2.data(), un);

  // The second `width` is the pitch. Channels and radius are left at their defaults, so this call
  // takes the exhaustive branch.
  searchBothWays(dImg1, dImg2, dHog1, dHog2, dConf, dEnergy1, dEnergy2, meanConf, points, count,
                 dWeight, dU, dV, height, width, width);

  // One flat copy per plane is enough, since device and host rows are both `width` floats long.
  CUDA_SAFE_CALL(cudaMemcpy(matchU, dU, un * sizeof(float), cudaMemcpyDeviceToHost));
  CUDA_SAFE_CALL(cudaMemcpy(matchV, dV, un * sizeof(float), cudaMemcpyDeviceToHost));
  CUDA_SAFE_CALL(cudaMemcpy(matchWeight, dWeight, un * sizeof(float), cudaMemcpyDeviceToHost));
  const size_t pc = size_t(count);
  // These arrays feed the printed report only; the weights and displacements were already settled
  // by the check on the device.
  const std::vector<int> fwdX = download(points.fwdX, pc), fwdY = download(points.fwdY, pc);
  const std::vector<float> fwdBest = download(points.fwdBest, pc);
  const std::vector<float> fwdSecond = download(points.fwdSecond, pc);
  const std::vector<int> bwdX = download(points.bwdX, pc), bwdY = download(points.bwdY, pc);

  std::printf("GPU Match\n");
  // The forward-match lines and the failed lines share one budget of ten, the passed lines
  // have their own.
  int shown = 0, passed = 0;
  for (int i = 0; i < count; ++i) {
    // A zero x marks a point without a forward match, so it prints nothing and uses no budget.
    if (fwdX[i] == 0) continue;
    if (shown < 10) {
      std::printf("%d: %d %d %f %f \n", i, fwdX[i], fwdY[i], fwdBest[i], fwdSecond[i]);
      ++shown;
    }
    // The return position may be off by one pixel on each axis: from (40, 60), coming back to (41,
    // 59) passes and (42, 60) fails. A point whose backward x stayed 0 cannot pass, because grid
    // coordinates start at 4.
    const bool consistent = std::abs(hostX[i] - bwdX[i]) <= 1 && std::abs(hostY[i] - bwdY[i]) <= 1;
    const char* format = consistent
                             ? "consistency check passed : %d : %d %d -> %d %d -> %d %d %f %f\n"
                             : "consistency check failed : %d : %d %d -> %d %d -> %d %d %f %f\n";
    // A reference, so the increment below reaches the chosen counter. A failing point can take two
    // lines from the shared budget: five failures in a row from the start use up all ten, and at
    // shown = 9 the forward line is printed but the failed line is dropped.
    int& budget = consistent ? passed : shown;
    if (budget < 10) {
      std::printf(format, i, hostX[i], hostY[i], fwdX[i], fwdY[i], bwdX[i], bwdY[i], fwdBest[i],
                  fwdSecond[i]);
      ++budget;
    }
  }
  std::printf("Hog over\n");
}
