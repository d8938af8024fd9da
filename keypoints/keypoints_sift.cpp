#include "keypoints/keypoints_sift.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "device/work_context.h"
#include "keypoints/keypoints_image.h"
#include "keypoints/keypoints_nearest.h"
#include "keypoints/keypoints_neighbours.h"
#include "keypoints/keypoints_stoppable.h"

#if TRELL_HAVE_FEATURES2D
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace trl::keypoints {

void checkKeypointSettings(const KeypointSettings& s) {
  auto fail = [](const std::string& what) {
    throw std::invalid_argument("keypoint settings: " + what);
  };
  if (!(s.ratio > 0.0f && s.ratio <= 1.0f))
    fail("ratio must be in (0, 1], got " + std::to_string(s.ratio));
  if (s.neighbours < 0) fail("neighbours must be 0 or more, got " + std::to_string(s.neighbours));
  if (!(s.tolerancePx >= 0.0f) || !(s.toleranceShare >= 0.0f))
    fail("tolerances must be 0 or more, got " + std::to_string(s.tolerancePx) + " px and " +
         std::to_string(s.toleranceShare));
  if (s.maxKeypointsPerMegapixel < 0)
    fail("maxKeypointsPerMegapixel must be 0 (all) or more, got " +
         std::to_string(s.maxKeypointsPerMegapixel));
  if (s.searchRadius < 0)
    fail("searchRadius must be 0 (anywhere) or more, got " + std::to_string(s.searchRadius));
  if (!(s.contrastThreshold > 0.0f))
    fail("contrast threshold must be positive, got " + std::to_string(s.contrastThreshold));
}

#if TRELL_HAVE_FEATURES2D

bool keypointsAvailable() {
  return true;
}

namespace {

struct Features {
  std::vector<cv::KeyPoint> points;
  cv::Mat descriptors;  // one CV_32F row of 128 per point
};

// An image as SIFT takes it: 8-bit grey, row-major.
struct GreyImage {
  std::vector<std::uint8_t> values;
  int width = 0, height = 0;
};

GreyImage greyImageOf(const CTensor<float>& image) {
  return {grey8Of(greyOf(image)), image.xSize(), image.ySize()};
}

// SIFT keypoints and descriptors of one image: at most maxKeypoints of the strongest (0:
// all), in an order that depends on the keypoints alone (OpenCV gathers them from its worker
// threads, whose share of the work varies).
Features siftOf(GreyImage& image, float contrastThreshold, int maxKeypoints) {
  const cv::Mat view(image.height, image.width, CV_8UC1, image.values.data());
  cv::Ptr<cv::SIFT> sift = cv::SIFT::create(0, 3, contrastThreshold);
  Features f;
  sift->detect(view, f.points);
  auto byPosition = [](const cv::KeyPoint& a, const cv::KeyPoint& b) {
    return std::make_tuple(a.pt.y, a.pt.x, a.size, a.angle, a.response, a.octave) <
           std::make_tuple(b.pt.y, b.pt.x, b.size, b.angle, b.response, b.octave);
  };
  std::sort(f.points.begin(), f.points.end(), byPosition);
  if (maxKeypoints > 0 && static_cast<int>(f.points.size()) > maxKeypoints) {
    std::stable_sort(
        f.points.begin(), f.points.end(),
        [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
    f.points.resize(maxKeypoints);
    std::sort(f.points.begin(), f.points.end(), byPosition);
  }
  const size_t detected = f.points.size();
  sift->compute(view, f.points, f.descriptors);
  if (f.points.size() != detected || f.descriptors.type() != CV_32F ||
      !f.descriptors.isContinuous())
    throw std::runtime_error("keypoint matches: SIFT changed the keypoints it was given");
  return f;
}

// The matches of `from` in `to` that pass the ratio test and (with the mutual check) are
// chosen back, in the order of `from`'s keypoints, then vetted.
matching::Correspondences matchesOneWay(const Features& from, const Features& to,
                                        const std::vector<NearestTwo>& forward,
                                        const std::vector<NearestTwo>& backward,
                                        const KeypointSettings& settings) {
  const float ratioSquared = settings.ratio * settings.ratio;
  matching::Correspondences matches;
  for (size_t i = 0; i < forward.size(); ++i) {
    const NearestTwo& n = forward[i];
    // Ratio test on distances, compared squared: best < ratio * second.
    if (!(n.bestSquared < ratioSquared * n.secondSquared)) continue;
    if (settings.mutualCheck && backward[n.best].best != static_cast<int>(i)) continue;
    const cv::Point2f p1 = from.points[i].pt, p2 = to.points[n.best].pt;
    matches.push_back({p1.x, p1.y, p2.x, p2.y, std::sqrt(n.bestSquared)});
  }
  if (settings.neighbours > 0)
    matches = vetByNeighbourMedian(matches, settings.neighbours, settings.tolerancePx,
                                   settings.toleranceShare);
  return matches;
}

// Both images' keypoints and the nearest two of each in the other image: what the matches of
// either direction are made of.
struct FeaturePair {
  Features first, second;
  std::vector<NearestTwo> forward, backward;
};

// The keypoints' positions as (x, y) pairs.
std::vector<float> positionsOf(const std::vector<cv::KeyPoint>& points) {
  std::vector<float> xy;
  xy.reserve(2 * points.size());
  for (const cv::KeyPoint& p : points) xy.insert(xy.end(), {p.pt.x, p.pt.y});
  return xy;
}

FeaturePair featurePair(const CTensor<float>& image1, const CTensor<float>& image2,
                        const KeypointSettings& settings, bool needBackward) {
  const double megapixels = 1e-6 * image1.xSize() * image1.ySize();
  const int maxKeypoints =
      settings.maxKeypointsPerMegapixel == 0
          ? 0
          : std::max(1,
                     static_cast<int>(std::lround(settings.maxKeypointsPerMegapixel * megapixels)));
  // A detection runs inside OpenCV, where no stop request reaches (at 1920 x 1080 about a
  // second on 9 threads, several under load): aside, on a copy of the grey image, so that a
  // stop ends the call at once and leaves only the detection under way to finish (the
  // nearest-descriptor searches then ask the request before each chunk of rows).
  const float contrastThreshold = settings.contrastThreshold;
  auto features = [&](const CTensor<float>& image) {
    return runStoppable<Features>(
        [grey = greyImageOf(image), contrastThreshold, maxKeypoints]() mutable {
          return siftOf(grey, contrastThreshold, maxKeypoints);
        });
  };
  FeaturePair p;
  p.first = features(image1);
  p.second = features(image2);
  device::throwIfStopRequested();
  if (p.first.points.size() < 2 || p.second.points.size() < 2) return p;
  const int dim = p.first.descriptors.cols;
  const float* d1 = p.first.descriptors.ptr<float>();
  const float* d2 = p.second.descriptors.ptr<float>();
  const int n1 = p.first.descriptors.rows, n2 = p.second.descriptors.rows;
  if (settings.searchRadius == 0) {
    p.forward = nearestTwo(d1, n1, d2, n2, dim);
    if (needBackward) p.backward = nearestTwo(d2, n2, d1, n1, dim);
    return p;
  }
  const std::vector<float> xy1 = positionsOf(p.first.points), xy2 = positionsOf(p.second.points);
  const float radius = static_cast<float>(settings.searchRadius);
  p.forward = nearestTwoWithin(d1, xy1.data(), n1, d2, xy2.data(), n2, dim, radius);
  if (needBackward)
    p.backward = nearestTwoWithin(d2, xy2.data(), n2, d1, xy1.data(), n1, dim, radius);
  return p;
}

}  // namespace

matching::Correspondences keypointMatches(const CTensor<float>& image1,
                                          const CTensor<float>& image2,
                                          const KeypointSettings& settings) {
  checkImagePair("keypoint matches", image1, image2);
  checkKeypointSettings(settings);
  const FeaturePair p = featurePair(image1, image2, settings, settings.mutualCheck);
  if (p.forward.empty()) return {};
  return matchesOneWay(p.first, p.second, p.forward, p.backward, settings);
}

KeypointMatchesBothWays keypointMatchesBothWays(const CTensor<float>& image1,
                                                const CTensor<float>& image2,
                                                const KeypointSettings& settings) {
  checkImagePair("keypoint matches", image1, image2);
  checkKeypointSettings(settings);
  const FeaturePair p = featurePair(image1, image2, settings, true);
  if (p.forward.empty()) return {};
  return {matchesOneWay(p.first, p.second, p.forward, p.backward, settings),
          matchesOneWay(p.second, p.first, p.backward, p.forward, settings)};
}

#else

bool keypointsAvailable() {
  return false;
}

namespace {

[[noreturn]] void unavailable() {
  throw std::runtime_error(
      "the invariant keypoint stage needs OpenCV's features2d, which this build of trell does "
      "not have (install libopencv-features2d-dev and libopencv-calib3d-dev, then rebuild)");
}

}  // namespace

matching::Correspondences keypointMatches(const CTensor<float>&, const CTensor<float>&,
                                          const KeypointSettings&) {
  unavailable();
}

KeypointMatchesBothWays keypointMatchesBothWays(const CTensor<float>&, const CTensor<float>&,
                                                const KeypointSettings&) {
  unavailable();
}

#endif

}  // namespace trl::keypoints
