// Debugging aids for raw float images: an 8-bit binary greymap dump scaled to
// the data's range, and a printed window of values.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "flow/COpticFlowPart.h"

void print_image_cpu(float* data, const char* fileName, int height, int width) {
  const std::size_t count = height > 0 && width > 0 ? static_cast<std::size_t>(height) * width : 0;
  float minimum = 1e9f;
  float maximum = -1e9f;
  for (std::size_t i = 0; i < count; ++i) {
    if (data[i] < minimum) minimum = data[i];
    if (data[i] > maximum) maximum = data[i];
  }
  const float range = maximum - minimum;
  std::printf("%s, range = %f\n", fileName, range);
  std::fflush(stdout);

  // p = trunc(trunc(value - minimum) / range * 255); a constant image gives 0,
  // and so do NaN and infinite values instead of an undefined conversion.
  std::vector<unsigned char> pixels(count);
  for (std::size_t i = 0; i < count; ++i) {
    const float scaled = range > 0 ? std::trunc(data[i] - minimum) / range * 255 : 0.0f;
    pixels[i] = scaled >= 0 && scaled <= 255 ? static_cast<unsigned char>(scaled) : 0;
  }

  std::FILE* file = std::fopen(fileName, "wb");
  if (file == nullptr) {
    std::cout << "Could not open " << fileName << std::endl;
    return;
  }
  std::fprintf(file, "P5\n%d\n%d\n255\n", width, height);
  if (!pixels.empty()) std::fwrite(pixels.data(), 1, pixels.size(), file);
  if (std::fclose(file) != 0) std::cout << "Problem writing " << fileName << std::endl;
}

void slice_image(float* data, int, int rowLength, int x0, int y0, int x1, int y1) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x)
      std::printf("%f ", data[static_cast<long long>(y) * rowLength + x]);
    std::printf("\n");
  }
  std::fflush(stdout);
}
