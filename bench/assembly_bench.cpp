// The fixed-point assembly at 640 x 480, on all cores and on one: the motion tensors, the
// smoothness diffusivities, the system of one fixed-point iteration as the kernel sequence and
// as the fused sweep, each beside a memcpy moving the same bytes in the same run.
// Bytes are those an operation must move at least (each input plane read once, each output
// written once), so that the variants of one operation compare at the same count.
// Args: threads (0 = all cores).
#include <benchmark/benchmark.h>

#include "device/device.h"
#include "gpu/OpticalFlowGPU_assembly.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_tensor.h"
#include "support/bench_util.h"

using namespace trl::device;
using trl::bench::DevicePlanes;

namespace {

constexpr int kWidth = 640, kHeight = 480, kChannels = 3;

// Every plane of one level's fixed-point iteration, filled with plausible values.
struct Level {
  DevicePlanes first{kWidth, kHeight, kChannels}, warped{kWidth, kHeight, kChannels};
  DevicePlanes mask{kWidth, kHeight}, u{kWidth, kHeight}, v{kWidth, kHeight};
  DevicePlanes increment{kWidth, kHeight, 2};
  DevicePlanes dataTensor{kWidth, kHeight, kTensorPlanes},
      gradTensor{kWidth, kHeight, kTensorPlanes};
  DevicePlanes matchU{kWidth, kHeight}, matchV{kWidth, kHeight}, matchWeight{kWidth, kHeight};
  DevicePlanes dataWeight{kWidth, kHeight}, gradWeight{kWidth, kHeight};
  DevicePlanes matchSum{kWidth, kHeight}, matchRhsU{kWidth, kHeight}, matchRhsV{kWidth, kHeight};
  DevicePlanes diffX{kWidth, kHeight}, diffY{kWidth, kHeight};
  DevicePlanes matrix{kWidth, kHeight, kMatrixPlanes}, rhs{kWidth, kHeight, kRhsPlanes};

  Level() {
    first.fillRandom(1, 0, 255);
    warped.fillRandom(2, 0, 255);
    mask.fill(1.0f);
    u.fillRandom(3, -20, 20);
    v.fillRandom(4, -20, 20);
    increment.fillRandom(5, -0.5f, 0.5f);
    dataTensor.fillRandom(6, 0, 2);
    gradTensor.fillRandom(7, 0, 2);
    matchU.fillRandom(8, -20, 20);
    matchV.fillRandom(9, -20, 20);
    matchWeight.fillRandom(10, -1, 1);  // about half the pixels carry a match
  }
  int pitch() const { return u.pitch(); }
  float* du() const { return increment.plane(0); }
  float* dv() const { return increment.plane(1); }

  template <void (*diffusivity)(float*, float*, float*, float*, float*, float*, int, int, int)>
  void kernelSequence() {
    const int h = kHeight, w = kWidth, p = pitch();
    const dim3 grid = pixelGrid(w, h), block = pixelBlock();
    diffusivity(u.data(), v.data(), du(), dv(), diffX.data(), diffY.data(), h, w, p);
    cudaConfigureCall(grid, block);
    DataFactor_kernel(dataTensor.data(), du(), dv(), dataWeight.data(), h, w, p);
    cudaConfigureCall(grid, block);
    GradientFactor_kernel(gradTensor.data(), du(), dv(), gradWeight.data(), h, w, p, 5.0f);
    cudaConfigureCall(grid, block);
    MatchFactor_kernel(u.data(), v.data(), du(), dv(), matchU.data(), matchV.data(),
                       matchWeight.data(), matchSum.data(), matchRhsU.data(), matchRhsV.data(), 1,
                       h, w, p, 300.0f);
    cudaConfigureCall(grid, block);
    MakeMatrix_kernel(matrix.data(), rhs.data(), dataWeight.data(), gradWeight.data(),
                      matchSum.data(), dataTensor.data(), gradTensor.data(), matchRhsU.data(),
                      matchRhsV.data(), u.data(), v.data(), diffX.data(), diffY.data(), h, w, p,
                      5.0f, 30.0f);
  }
  void fused() {
    gAssembleSystem(u.data(), v.data(), du(), dv(), matchU.data(), matchV.data(),
                    matchWeight.data(), 1, dataTensor.data(), gradTensor.data(), dataWeight.data(),
                    gradWeight.data(), matchSum.data(), matchRhsU.data(), matchRhsV.data(),
                    diffX.data(), diffY.data(), matrix.data(), rhs.data(), kHeight, kWidth, pitch(),
                    30.0f, 300.0f, 5.0f);
  }
};

Level& level() {
  static Level l;
  return l;
}

size_t planeBytes() {
  return size_t(kWidth) * kHeight * sizeof(float);
}

template <class Body>
void run(benchmark::State& state, int planesMoved, Body&& body) {
  trl::bench::setThreads(int(state.range(0)));
  Level& l = level();
  for (auto _ : state) {
    body(l);
    benchmark::ClobberMemory();
  }
  trl::bench::setBytesMoved(state, size_t(planesMoved) * planeBytes());
  state.SetLabel(trl::bench::sizeLabel(kWidth, kHeight, int(state.range(0))));
}

// One fixed-point iteration's system: reads u, v, du, dv, 12 tensor planes and 3 match planes,
// writes diffX, diffY, the two weights, the three match planes, 8 matrix and 2 rhs planes.
constexpr int kSystemPlanes = 19 + 17;

void BM_System_spec_passes(benchmark::State& state) {
  run(state, kSystemPlanes, [](Level& l) { l.kernelSequence<gDiffusivityPasses>(); });
}
void BM_System_kernels(benchmark::State& state) {
  run(state, kSystemPlanes, [](Level& l) { l.kernelSequence<gDiffusivity>(); });
}
void BM_System_fused(benchmark::State& state) {
  run(state, kSystemPlanes, [](Level& l) { l.fused(); });
}
void BM_memcpy_like_System(benchmark::State& state) {
  trl::bench::runMemcpyBaseline(state, planeBytes() * kSystemPlanes / 2);
  state.SetLabel(trl::bench::sizeLabel(kWidth, kHeight, 1));
}

// Diffusivities: reads u, v, du, dv, writes diffX, diffY.
void BM_gDiffusivity_passes(benchmark::State& state) {
  run(state, 6, [](Level& l) {
    gDiffusivityPasses(l.u.data(), l.v.data(), l.du(), l.dv(), l.diffX.data(), l.diffY.data(),
                       kHeight, kWidth, l.pitch());
  });
}
void BM_gDiffusivity_fused(benchmark::State& state) {
  run(state, 6, [](Level& l) {
    gDiffusivity(l.u.data(), l.v.data(), l.du(), l.dv(), l.diffX.data(), l.diffY.data(), kHeight,
                 kWidth, l.pitch());
  });
}
void BM_memcpy_like_gDiffusivity(benchmark::State& state) {
  trl::bench::runMemcpyBaseline(state, planeBytes() * 3);
  state.SetLabel(trl::bench::sizeLabel(kWidth, kHeight, 1));
}

// Assembly alone: 21 planes read, 10 written.
void BM_MakeMatrix_kernel(benchmark::State& state) {
  run(state, 31, [](Level& l) {
    cudaConfigureCall(pixelGrid(kWidth, kHeight), pixelBlock());
    MakeMatrix_kernel(l.matrix.data(), l.rhs.data(), l.dataWeight.data(), l.gradWeight.data(),
                      l.matchSum.data(), l.dataTensor.data(), l.gradTensor.data(),
                      l.matchRhsU.data(), l.matchRhsV.data(), l.u.data(), l.v.data(),
                      l.diffX.data(), l.diffY.data(), kHeight, kWidth, l.pitch(), 5.0f, 30.0f);
  });
}

// The data weight: 6 tensor planes and du, dv read, one plane written.
void BM_DataFactor_kernel(benchmark::State& state) {
  run(state, 9, [](Level& l) {
    cudaConfigureCall(pixelGrid(kWidth, kHeight), pixelBlock());
    DataFactor_kernel(l.dataTensor.data(), l.du(), l.dv(), l.dataWeight.data(), kHeight, kWidth,
                      l.pitch());
  });
}

// The match weights of one layer: 7 planes read, 3 written.
void BM_MatchFactor_kernel(benchmark::State& state) {
  run(state, 10, [](Level& l) {
    cudaConfigureCall(pixelGrid(kWidth, kHeight), pixelBlock());
    MatchFactor_kernel(l.u.data(), l.v.data(), l.du(), l.dv(), l.matchU.data(), l.matchV.data(),
                       l.matchWeight.data(), l.matchSum.data(), l.matchRhsU.data(),
                       l.matchRhsV.data(), 1, kHeight, kWidth, l.pitch(), 300.0f);
  });
}

// Motion tensors of three channels (once per warping step): reads both images and the mask,
// reads and writes the twelve tensor planes. The tensors grow with every run; the cost does
// not depend on their values.
constexpr int kTensorPlanesMoved = 2 * kChannels + 1 + 2 * 2 * kTensorPlanes;
void BM_MakeST_passes(benchmark::State& state) {
  run(state, kTensorPlanesMoved, [](Level& l) {
    MakeSTPasses(l.first.data(), l.warped.data(), l.dataTensor.data(), l.gradTensor.data(),
                 l.mask.data(), kHeight, kWidth, l.pitch(), kChannels);
  });
}
void BM_MakeST_fused(benchmark::State& state) {
  run(state, kTensorPlanesMoved, [](Level& l) {
    MakeST(l.first.data(), l.warped.data(), l.dataTensor.data(), l.gradTensor.data(), l.mask.data(),
           kHeight, kWidth, l.pitch(), kChannels);
  });
}
void BM_memcpy_like_MakeST(benchmark::State& state) {
  trl::bench::runMemcpyBaseline(state, planeBytes() * kTensorPlanesMoved / 2);
  state.SetLabel(trl::bench::sizeLabel(kWidth, kHeight, 1));
}

BENCHMARK(BM_System_spec_passes)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_System_kernels)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_System_fused)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_memcpy_like_System)->UseRealTime();
BENCHMARK(BM_gDiffusivity_passes)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_gDiffusivity_fused)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_memcpy_like_gDiffusivity)->UseRealTime();
BENCHMARK(BM_MakeMatrix_kernel)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_DataFactor_kernel)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_MatchFactor_kernel)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_MakeST_passes)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_MakeST_fused)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_memcpy_like_MakeST)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  trl::bench::addContext(kWidth, kHeight);
  return trl::bench::runBenchmarks(argc, argv);
}
