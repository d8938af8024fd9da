// The stages of the host fixed-point iteration, for its driver and its tests: the masked
// motion tensors, the neighbour differences of the flow, and the per-pixel linear system in
// the twelve-plane layout that the device SOR solver reads.
#pragma once

#include <vector>

#include "containers/CMatrix.h"
#include "containers/CTensor.h"

namespace trl::flow {

// Planes of a motion tensor, accumulated over the colour channels (1 = du, 2 = dv, 3 = 1).
enum TensorPlane { kJ11, kJ22, kJ33, kJ12, kJ13, kJ23, kTensorPlanes };

// Neighbour-difference planes: u(n) - u and v(n) - v for n = north, west, east, south; 0 where
// the neighbour does not exist.
enum NeighbourPlane {
  kNorthU,
  kNorthV,
  kWestU,
  kWestV,
  kEastU,
  kEastV,
  kSouthU,
  kSouthV,
  kNeighbourPlanes
};

// Brightness (dataTensor) and gradient-constancy (gradTensor) tensors of image1 against the
// warped second image, each normalised per channel, then multiplied by the mask. Both are
// resized to image1's width and height with six channels.
void motionTensors(const CTensor<float>& image1, const CTensor<float>& warped,
                   const CMatrix<float>& mask, CTensor<float>& dataTensor,
                   CTensor<float>& gradTensor);

// Resizes `differences` to the flow's width and height with eight channels and fills it.
void neighbourDifferences(const CTensor<float>& flow, CTensor<float>& differences);

// The frozen weights at the current increment and the system they give: matrix (12 planes)
// and rhs (2 planes) of W * H floats each, every element written. a = 1 / alpha; gamma is the
// level's gradient weight. Match layers with weight <= 0 add nothing.
void assembleSystem(const CTensor<float>& dataTensor, const CTensor<float>& gradTensor,
                    const CTensor<float>& differences, const CMatrix<float>& diffX,
                    const CMatrix<float>& diffY, const CTensor<float>& flow,
                    const CTensor<float>& increment, const CTensor<float>& matchU,
                    const CTensor<float>& matchV, const CTensor<float>& matchWeight, float a,
                    float beta, float gamma, float* matrix, float* rhs);

// One pass of the coarse-to-fine driver: pass index p (n ... 0 for the pyramid, -1 ... -5 for
// the extra passes at full size), level l = max(p, 0), the level's size and that of the next
// coarser level.
struct PyramidPass {
  int pass, level;
  int width, height;
  int coarserWidth, coarserHeight;
};

// Number of coarser levels n = trunc(log(15 / min(W, H)) / log(eta)), at least 0.
int pyramidScales(int width, int height, float eta);

// ceil(size * eta^k) in double, truncated to an integer.
int levelSize(int size, float eta, int k);

// The passes that run, in order: those whose size equals that of the next coarser level are
// left out.
std::vector<PyramidPass> pyramidPasses(int width, int height, float eta);

}  // namespace trl::flow
