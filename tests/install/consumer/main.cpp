// A program outside the trell tree: the flow of a small pair through the installed library.
#include <trell/trell.h>

#include <cmath>
#include <cstdio>

int main() {
  CTensor<float> image1(48, 40, 3), image2(48, 40, 3), forward, backward;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 48; ++x) {  // image2 is image1 moved 2 pixels to the right
        image1(x, y, c) = 128 + 100 * std::sin(0.5f * x + c) * std::cos(0.4f * y);
        image2(x, y, c) = 128 + 100 * std::sin(0.5f * (x - 2) + c) * std::cos(0.4f * y);
      }
  trell(image1, image2, forward, backward);
  std::printf("consumer: %dx%d u=%.1f v=%.1f\n", forward.xSize(), forward.ySize(),
              forward(24, 20, 0), std::fabs(forward(24, 20, 1)));
}
