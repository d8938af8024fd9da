// Plain per-thread forms of the filter kernels, as a GPU runs them: the small kernels stage
// a shared tile with its aprons and barriers, the separable texture kernel fetches every tap
// through tex_im. The fast paths of Filters_kernels.cpp are tested against these.
#include <cmath>

#include "gpu/Filters.h"
#include "gpu/Filters_paths.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_textures.h"

using namespace trl::device;

namespace trl::gpu {

// Tile: 16 rows of W = 16 + 2r cells; cell tx + r of row ty holds image column
// blockX * 16 + tx. Borders replicate the edge columns.
void convolveXsmallTiled_kernel(float* out, float* in, int height, int width, int pitch,
                                int tapCount) {
  // The table as it is at launch: the launching thread's (see Filters.h).
  const float* const launchTaps = launchTable(devfilt);
  launchBlocks([=] TRELL_HD(BlockContext & block) {
    float* tile = block.shared<float>();
    const int r = tapCount / 2;
    const int cells = 16 + 2 * r;
    const int bx = int(block.blockIdx.x) * 16, by = int(block.blockIdx.y) * 16;
    block.forEachThread([&](dim3 t) {
      const int x = bx + int(t.x), y = by + int(t.y);
      if (y >= height) return;
      float& core = tile[t.y * cells + t.x + r];
      core = 0.0f;
      if (x < width) core = in[y * pitch + x];
    });
    block.forEachThread([&](dim3 t) {
      const int x = bx + int(t.x), y = by + int(t.y);
      if (y >= height) return;
      float* row = tile + t.y * cells;
      if (x >= width) row[t.x + r] = row[width - 1 - bx + r];
      if (int(t.x) < r)
        row[t.x + r + 16] = x + 16 < width ? in[y * pitch + x + 16] : in[y * pitch + width - 1];
      if (int(t.x) >= 16 - r) row[t.x + r - 16] = x - 16 >= 0 ? in[y * pitch + x - 16] : row[r];
    });
    block.forEachThread([&](dim3 t) {
      const int x = bx + int(t.x), y = by + int(t.y);
      if (y >= height) return;
      const float* row = tile + t.y * cells;
      float sum = 0.0f;
      for (int k = 0; k < tapCount; ++k) sum = std::fma(launchTaps[k], row[t.x + k], sum);
      if (x < width) out[y * pitch + x] = sum;
    });
  });
}

// The same with rows and columns exchanged: 16 + 2r tile rows of 16 cells.
void convolveYsmallTiled_kernel(float* out, float* in, int height, int width, int pitch,
                                int tapCount) {
  // The table as it is at launch: the launching thread's (see Filters.h).
  const float* const launchTaps = launchTable(devfilt);
  launchBlocks([=] TRELL_HD(BlockContext & block) {
    float* tile = block.shared<float>();
    const int r = tapCount / 2;
    const int bx = int(block.blockIdx.x) * 16, by = int(block.blockIdx.y) * 16;
    auto cell = [&](int row, unsigned tx) -> float& { return tile[row * 16 + int(tx)]; };
    block.forEachThread([&](dim3 t) {
      const int x = bx + int(t.x), y = by + int(t.y);
      if (x >= width) return;
      float& core = cell(int(t.y) + r, t.x);
      core = 0.0f;
      if (y < height) core = in[y * pitch + x];
    });
    block.forEachThread([&](dim3 t) {
      const int x = bx + int(t.x), y = by + int(t.y);
      if (x >= width) return;
      if (y >= height) cell(int(t.y) + r, t.x) = cell(height - 1 - by + r, t.x);
      if (int(t.y) < r)
        cell(int(t.y) + r + 16, t.x) =
            y + 16 < height ? in[(y + 16) * pitch + x] : in[(height - 1) * pitch + x];
      if (int(t.y) >= 16 - r)
        cell(int(t.y) + r - 16, t.x) = y - 16 >= 0 ? in[(y - 16) * pitch + x] : cell(r, t.x);
    });
    block.forEachThread([&](dim3 t) {
      const int x = bx + int(t.x), y = by + int(t.y);
      if (x >= width) return;
      float sum = 0.0f;
      for (int k = 0; k < tapCount; ++k)
        sum = std::fma(launchTaps[k], cell(int(t.y) + k, t.x), sum);
      if (y < height) out[y * pitch + x] = sum;
    });
  });
}

// Tile of (16 + 2 (rows/2)) x (16 + 2 (cols/2)) cells filled cooperatively, strided by 16;
// samples outside the image are mirrored without repeating the edge.
void convolveXYsmallTiled_kernel(float* out, float* in, int height, int width, int pitch, int rows,
                                 int cols) {
  // The table as it is at launch: the launching thread's (see Filters.h).
  const float* const launchTaps = launchTable(devfilt);
  launchBlocks([=] TRELL_HD(BlockContext & block) {
    float* tile = block.shared<float>();
    const int tileRows = 16 + 2 * (rows / 2), tileCols = 16 + 2 * (cols / 2);
    const int bx = int(block.blockIdx.x) * 16, by = int(block.blockIdx.y) * 16;
    block.forEachThread([&](dim3 t) {
      for (int i = int(t.y); i < tileRows; i += 16)
        for (int j = int(t.x); j < tileCols; j += 16) {
          const int gy = by - rows / 2 + i, gx = bx - cols / 2 + j;
          tile[i * tileCols + j] = in[mirrorIndex(gy, height) * pitch + mirrorIndex(gx, width)];
        }
    });
    block.forEachThread([&](dim3 t) {
      const int x = bx + int(t.x), y = by + int(t.y);
      if (x >= width || y >= height) return;
      float sum = 0.0f;
      if (rows > 0 && cols > 0)
        for (int a = 0; a < rows; ++a)
          for (int b = 0; b < cols; ++b)
            sum = std::fma(launchTaps[a * cols + b], tile[(int(t.y) + a) * tileCols + int(t.x) + b],
                           sum);
      out[y * pitch + x] = sum;
    });
  });
}

void Convolve2dSepFetch_kernel(float* out, int height, int width, int pitch, int tapCount,
                               char direction) {
  // The table as it is at launch: the launching thread's (see Filters.h).
  const float* const launchTaps = launchTable(devfilt);
  const TextureHandle tex = launchTexture(tex_im);  // likewise the launching thread's
  launchPixels([=] TRELL_HD(int x, int y) {
    if (x >= width || y >= height) return;
    const int c = tapCount / 2;
    float sum = 0.0f;
    for (int k = -c; k < tapCount - c; ++k) {
      const float fetch = direction == 'h' ? tex2D(*tex, float(x + k) + 0.5f, float(y) + 0.5f)
                                           : tex2D(*tex, float(x) + 0.5f, float(y + k) + 0.5f);
      sum = std::fma(fetch, launchTaps[k + c], sum);
    }
    out[size_t(y) * size_t(pitch) + size_t(x)] = sum;
  });
}

}  // namespace trl::gpu
