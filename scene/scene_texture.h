// What the synthetic scenes are made of: the seeded random draws, rational
// rotations, gradient noise and the continuous colour texture built from it.
// Only integer hashing, +, *, /, floor and clamping are used (no libm
// transcendental, no standard distribution), so a seed gives the same bytes on
// every machine that builds with -ffp-contract=off. Internal to scene.cpp and
// scene_sequence.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace trl::tools::scene_parts {

inline std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// splitmix64 sequence; every random choice of a scene is drawn from it in a
// fixed order.
class SceneRandom {
 public:
  explicit SceneRandom(std::uint64_t seed) : mState(seed) {}
  std::uint64_t next() { return mix64(mState += 0x9E3779B97F4A7C15ull); }
  // Uniform in [lo, hi) from the top 53 bits.
  double uniform(double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(next() >> 11) * 0x1.0p-53);
  }
  bool coin() { return (next() >> 63) != 0; }

 private:
  std::uint64_t mState;
};

// A rotation as (cos, sin) from t = tan(angle / 2), formed rationally so that
// no libm call is involved: angle 2*atan(t), t in [-1, 1] covers [-90, 90] deg.
struct Rotation {
  double c = 1, s = 0;
};
inline Rotation rotationFromHalfTangent(double t) {
  const double d = 1.0 + t * t;
  return {(1.0 - t * t) / d, 2.0 * t / d};
}

// Perlin-style gradient noise on the unit lattice, C2-smooth (quintic fade),
// roughly in [-1, 1]; zero at lattice points.
inline double gradientNoise(double x, double y, std::uint64_t seed) {
  const double x0 = std::floor(x), y0 = std::floor(y);
  const auto ix = static_cast<std::int64_t>(x0), iy = static_cast<std::int64_t>(y0);
  const double fx = x - x0, fy = y - y0;
  auto corner = [seed](std::int64_t cx, std::int64_t cy, double ox, double oy) {
    const std::uint64_t h = mix64(
        seed ^ mix64(static_cast<std::uint64_t>(cx) + (static_cast<std::uint64_t>(cy) << 32)));
    const double gx = static_cast<double>(h & 0xFFFF) * (2.0 / 65535.0) - 1.0;
    const double gy = static_cast<double>((h >> 16) & 0xFFFF) * (2.0 / 65535.0) - 1.0;
    return gx * ox + gy * oy;
  };
  auto fade = [](double t) { return t * t * t * (t * (t * 6.0 - 15.0) + 10.0); };
  const double n00 = corner(ix, iy, fx, fy), n10 = corner(ix + 1, iy, fx - 1.0, fy);
  const double n01 = corner(ix, iy + 1, fx, fy - 1.0);
  const double n11 = corner(ix + 1, iy + 1, fx - 1.0, fy - 1.0);
  const double sx = fade(fx), sy = fade(fy);
  const double top = n00 + sx * (n10 - n00), bottom = n01 + sx * (n11 - n01);
  return top + sy * (bottom - top);
}

struct Octave {
  double spacing;    // lattice spacing in pixels
  double amplitude;  // grey levels
};
// Luminance from blobs of 128 pixels down to fine grain of 4 pixels, so that
// both coarse pyramid levels and local descriptors see structure; colour
// varies more slowly.
constexpr std::array<Octave, 6> kLuminanceOctaves{
    {{128, 90}, {64, 72}, {32, 60}, {16, 52}, {8, 44}, {4, 32}}};
constexpr std::array<Octave, 3> kChromaOctaves{{{64, 50}, {32, 36}, {16, 24}}};

struct Layer {
  std::uint64_t seed;
  double offsetX, offsetY;  // lattice offsets, so that the octaves' zeros do not align
};

// A continuous colour texture over the plane.
class Texture {
 public:
  explicit Texture(SceneRandom& random) {
    for (double& b : mBase) b = random.uniform(80.0, 176.0);
    mContrast = random.uniform(0.8, 1.2);
    for (Layer& layer : mLuminance) layer = makeLayer(random);
    for (auto& channel : mChroma)
      for (Layer& layer : channel) layer = makeLayer(random);
  }

  void sample(double x, double y, float rgb[3]) const {
    double luminance = 0;
    for (std::size_t k = 0; k < kLuminanceOctaves.size(); ++k)
      luminance +=
          kLuminanceOctaves[k].amplitude * octave(mLuminance[k], kLuminanceOctaves[k], x, y);
    for (int c = 0; c < 3; ++c) {
      double chroma = 0;
      for (std::size_t k = 0; k < kChromaOctaves.size(); ++k)
        chroma += kChromaOctaves[k].amplitude * octave(mChroma[c][k], kChromaOctaves[k], x, y);
      const double value = mBase[c] + mContrast * (luminance + chroma);
      rgb[c] = static_cast<float>(std::clamp(value, 0.0, 255.0));
    }
  }

  // The texture at `contrast` times the usual contrast (its own random
  // contrast left out, so that a weak texture is as weak for every seed),
  // seen by a pixel that covers `footprint` texture units: an octave fades out
  // as the pixel grows from a quarter to half of its lattice spacing, so that
  // point samples of a compressed texture do not alias.
  void sampleFiltered(double x, double y, double contrast, double footprint, float rgb[3]) const {
    double luminance = 0;
    for (std::size_t k = 0; k < kLuminanceOctaves.size(); ++k)
      if (const double weight = fade(kLuminanceOctaves[k].spacing / footprint); weight > 0)
        luminance += weight * kLuminanceOctaves[k].amplitude *
                     octave(mLuminance[k], kLuminanceOctaves[k], x, y);
    for (int c = 0; c < 3; ++c) {
      double chroma = 0;
      for (std::size_t k = 0; k < kChromaOctaves.size(); ++k)
        if (const double weight = fade(kChromaOctaves[k].spacing / footprint); weight > 0)
          chroma +=
              weight * kChromaOctaves[k].amplitude * octave(mChroma[c][k], kChromaOctaves[k], x, y);
      const double value = mBase[c] + contrast * (luminance + chroma);
      rgb[c] = static_cast<float>(std::clamp(value, 0.0, 255.0));
    }
  }

 private:
  // 0 up to 2 samples per lattice spacing, 1 from 4 on, C1-smooth between.
  static double fade(double samplesPerSpacing) {
    const double t = std::clamp(0.5 * (samplesPerSpacing - 2.0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
  }
  static Layer makeLayer(SceneRandom& random) {
    const std::uint64_t seed = random.next();
    const double ox = random.uniform(0.0, 1.0);
    return {seed, ox, random.uniform(0.0, 1.0)};
  }
  static double octave(const Layer& layer, const Octave& o, double x, double y) {
    return gradientNoise(x / o.spacing + layer.offsetX, y / o.spacing + layer.offsetY, layer.seed);
  }

  double mBase[3];
  double mContrast;
  std::array<Layer, kLuminanceOctaves.size()> mLuminance;
  std::array<std::array<Layer, kChromaOctaves.size()>, 3> mChroma;
};

inline void checkSize(int width, int height) {
  if (width < 1 || height < 1)
    throw std::invalid_argument("scene size must be positive: " + std::to_string(width) + "x" +
                                std::to_string(height));
}

}  // namespace trl::tools::scene_parts
