// The weighted median of the refinement: outliers go, edges that the image shares stay sharp,
// untrusted neighbours hardly count, and the trust of the forward-backward check.
#include "refine/refine_median.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using trl::refine::PlaneSet;
using trl::refine::RefineImages;
using trl::refine::RefineSettings;

// A 3-channel image of two colours split at column `edge` (0: one colour).
CTensor<float> twoColourImage(int width, int height, int edge) {
  CTensor<float> image(width, height, 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) image(x, y, c) = x < edge ? 40.0f : 200.0f;
  return image;
}

struct Filtered {
  std::vector<float> u, v;
};

// The median of (u, v) over image, with every pixel trusted unless `trust` says otherwise.
Filtered filter(const CTensor<float>& image, const std::vector<float>& u,
                const std::vector<float>& v, const std::vector<float>& trust = {}) {
  const int width = image.xSize(), height = image.ySize();
  const RefineSettings s;
  const RefineImages images(image, image, s);
  const int pitch = images.pitch();
  PlaneSet planes(5, width, height);  // u, v, trust, out u, out v
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const size_t i = size_t(y) * pitch + x, k = size_t(y) * width + x;
      planes.plane(0)[i] = u[k];
      planes.plane(1)[i] = v[k];
      planes.plane(2)[i] = trust.empty() ? 1.0f : trust[k];
    }
  const int window = (2 * s.medianRadius + 1) * (2 * s.medianRadius + 1);
  PlaneSet weights(window, width, height);
  trl::refine::medianWeights(images, planes.plane(2), s, weights);
  trl::refine::weightedMedian(planes.plane(0), planes.plane(1), planes.plane(3), planes.plane(4),
                              weights, s.medianRadius, width, height, pitch);
  Filtered out{std::vector<float>(u.size()), std::vector<float>(v.size())};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      out.u[size_t(y) * width + x] = planes.plane(3)[size_t(y) * pitch + x];
      out.v[size_t(y) * width + x] = planes.plane(4)[size_t(y) * pitch + x];
    }
  return out;
}

TEST(RefineMedian, RemovesAnOutlierAndKeepsAnEdgeTheImageShares) {
  const int width = 13, height = 9, edge = 6;
  const CTensor<float> image = twoColourImage(width, height, edge);
  std::vector<float> u(size_t(width * height)), v(u.size(), 0.5f);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) u[size_t(y) * width + x] = x < edge ? -3.0f : 4.0f;
  u[size_t(4 * width + 2)] = 50.0f;  // an outlier inside the left region
  const Filtered out = filter(image, u, v);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      SCOPED_TRACE(testing::Message() << "at " << x << ", " << y);
      EXPECT_EQ(out.u[size_t(y) * width + x], x < edge ? -3.0f : 4.0f);
      EXPECT_EQ(out.v[size_t(y) * width + x], 0.5f);
    }
}

// The vectorised filter against the plain median of each window, on an odd size with noisy
// flow, colours and trust, so that windows at every border and partial vectors are covered.
TEST(RefineMedian, TheFilterGivesThePlainMedianOfEveryWindow) {
  const int width = 19, height = 7, r = RefineSettings{}.medianRadius;
  CTensor<float> image(width, height, 3);
  std::vector<float> u(size_t(width * height)), v(u.size()), trust(u.size());
  unsigned state = 12345;
  auto next = [&state] { return float((state = state * 1103515245u + 12345u) >> 16 & 0x7fff); };
  for (int i = 0; i < image.size(); ++i) image[i] = next() / 128.0f;
  for (size_t i = 0; i < u.size(); ++i) {
    u[i] = next() / 1000.0f - 16.0f;
    v[i] = float(int(next()) % 5);  // many ties
    trust[i] = int(next()) % 3 == 0 ? 0.3f : 1.0f;
  }
  const Filtered out = filter(image, u, v, trust);

  const RefineSettings s;
  const RefineImages images(image, image, s);
  PlaneSet trustPlane(1, width, height), weights((2 * r + 1) * (2 * r + 1), width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      trustPlane.plane(0)[size_t(y) * images.pitch() + x] = trust[size_t(y) * width + x];
  trl::refine::medianWeights(images, trustPlane.plane(0), s, weights);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::vector<float> wu, wv, ww;
      float total = 0.0f;
      int k = 0;
      for (int oy = -r; oy <= r; ++oy)
        for (int ox = -r; ox <= r; ++ox, ++k) {
          const int nx = x + ox, ny = y + oy;
          if (nx < 0 || nx >= width || ny < 0 || ny >= height) continue;
          wu.push_back(u[size_t(ny) * width + nx]);
          wv.push_back(v[size_t(ny) * width + nx]);
          ww.push_back(weights.plane(k)[size_t(y) * images.pitch() + x]);
          total += ww.back();
        }
      const int n = int(ww.size());
      SCOPED_TRACE(testing::Message() << "at " << x << ", " << y);
      EXPECT_EQ(out.u[size_t(y) * width + x],
                trl::refine::weightedMedianOf(wu.data(), ww.data(), n, 0.5f * total));
      EXPECT_EQ(out.v[size_t(y) * width + x],
                trl::refine::weightedMedianOf(wv.data(), ww.data(), n, 0.5f * total));
    }
}

TEST(RefineMedian, UntrustedNeighboursGiveWayToTrustedOnes) {
  // One colour everywhere; the left half of the window is untrusted and holds another value.
  const int width = 5, height = 5;
  const CTensor<float> image = twoColourImage(width, height, 0);
  std::vector<float> u(25), v(25, 0.0f), trust(25);
  for (int k = 0; k < 25; ++k) {
    const bool left = k % width < 3;
    u[size_t(k)] = left ? 9.0f : 1.0f;
    trust[size_t(k)] = left ? RefineSettings{}.occludedWeight : 1.0f;
  }
  // Trusted, the 15 left pixels outvote the 10 right ones at the centre; untrusted they don't.
  EXPECT_EQ(filter(image, u, v).u[12], 9.0f);
  EXPECT_EQ(filter(image, u, v, trust).u[12], 1.0f);
}

TEST(RefineMedian, ForwardBackwardTrustMarksPixelsWhoseReverseDoesNotReturn) {
  const int width = 8, height = 4;
  CTensor<float> forward(width, height, 2, 0.0f), reverse(width, height, 2, 0.0f);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      forward(x, y, 0) = 2.0f;
      reverse(x, y, 0) = x >= 4 ? -2.0f : 3.0f;  // returns only from x >= 4
    }
  std::vector<float> trust(size_t(width * height));
  trl::refine::forwardBackwardTrust(forward, reverse, 0.05f, trust.data(), width);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      SCOPED_TRACE(testing::Message() << "at " << x << ", " << y);
      // x + 2 beyond the image, or landing on x >= 4 from x >= 2, or not.
      const bool trusted = x + 2 <= width - 1 && x + 2 >= 4;
      EXPECT_EQ(trust[size_t(y) * width + x], trusted ? 1.0f : 0.05f);
    }
  trl::refine::forwardBackwardTrust(forward, CTensor<float>(), 0.05f, trust.data(), width);
  for (float t : trust) EXPECT_EQ(t, 1.0f);
}

}  // namespace
