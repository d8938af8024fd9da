/*
 * Scores point tracks against a SceneSequence, whose exact motion serves as the truth. A first
 * pass over the tracks marks the grid cells they occupy in each frame and collects position errors
 * up to the point's first hidden frame. A second pass renders each frame and uses those marks to
 * measure how well textured cells and newly uncovered background are covered. The results gather
 * in one TrackAccuracy, which can then be printed as text.
 */
#include "scene/track_eval.h"

#include <algorithm>
#include <cmath>

namespace trl::tools {
namespace {

double quantile(std::vector<float>& values, double q) {
  if (values.empty()) return 0.0;
  // The rank is rounded down without interpolation: for 10 values and q = 0.95, 8.55 becomes 8,
  // the ninth smallest. Reordering the caller's vector does no harm to a later call, as the values
  // stay the same.
  const auto k = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

// Whether the cell's grey values (mean of the channels) vary.
bool textured(const CTensor<float>& frame, int x0, int y0, int x1, int y1) {
  double sum = 0, squares = 0;
  const int n = (x1 - x0) * (y1 - y0);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const double g = (double{frame(x, y, 0)} + frame(x, y, 1) + frame(x, y, 2)) / 3.0;
      sum += g;
      squares += g * g;
    }
  const double mean = sum / n;
  // Compares the variance with the squared threshold, which saves a square root.
  return squares / n - mean * mean > kTexturedCell * kTexturedCell;
}

}  // namespace

// Needs a positive grid, and tracks that have at least one point and stay within the sequence's
// frames, since the indexing is unchecked.
TrackAccuracy evaluateTracks(const std::vector<track::Track>& tracks, const SceneSequence& truth,
                             int grid) {
  TrackAccuracy a;
  const int w = truth.width(), h = truth.height(), frames = truth.frameCount();
  // Rounds up, so a partial cell covers the remainder: width 160 with grid 50 gives 4 columns, the
  // last 10 pixels wide.
  const int cellsX = (w + grid - 1) / grid, cellsY = (h + grid - 1) / grid;
  const auto cells = static_cast<std::size_t>(cellsX) * cellsY;
  std::vector<std::vector<char>> occupied(frames, std::vector<char>(cells, 0));
  std::vector<float> errors;

  for (const track::Track& track : tracks) {
    ++a.tracks;
    const track::TrackPoint seed = track.points.front();
    const int last = track.lastFrame();
    for (int f = track.firstFrame; f <= last; ++f) {
      const track::TrackPoint p = track.points[f - track.firstFrame];
      const int cx = std::clamp(static_cast<int>(p.x) / grid, 0, cellsX - 1);
      const int cy = std::clamp(static_cast<int>(p.y) / grid, 0, cellsY - 1);
      occupied[f][static_cast<std::size_t>(cy) * cellsX + cx] = 1;
    }
    // Compare up to the first frame in which the point is not visible.
    for (int f = track.firstFrame; f < frames && f <= last + 1; ++f) {
      double tx, ty;
      if (!truth.follow(track.firstFrame, seed.x, seed.y, f, tx, ty)) {
        ++a.becameHidden;
        // With last = 5, a point hidden from frame 4 counts as late, but one hidden from frame 5
        // or 6 does not.
        if (last > f) ++a.endedLate;
        break;
      }
      // The point is still visible one frame after the track's end, but there is no position to
      // compare.
      if (f > last) break;
      const track::TrackPoint p = track.points[f - track.firstFrame];
      errors.push_back(static_cast<float>(std::hypot(p.x - tx, p.y - ty)));
    }
  }
  a.points = static_cast<long long>(errors.size());
  a.medianError = quantile(errors, 0.5);
  a.p95Error = quantile(errors, 0.95);

  a.minCoverage = 1.0;
  for (int f = 0; f < frames; ++f) {
    const CTensor<float> frame = truth.frame(f);
    long long texturedCells = 0, covered = 0;
    for (int cy = 0; cy < cellsY; ++cy)
      for (int cx = 0; cx < cellsX; ++cx) {
        const int x0 = cx * grid, y0 = cy * grid;
        const int x1 = std::min(x0 + grid, w), y1 = std::min(y0 + grid, h);
        if (!textured(frame, x0, y0, x1, y1)) continue;
        ++texturedCells;
        const std::size_t cell = static_cast<std::size_t>(cy) * cellsX + cx;
        covered += occupied[f][cell];
        // Uncovered background: visible now, hidden (not outside) a frame before.
        const double x = x0 + 0.5 * (x1 - x0 - 1), y = y0 + 0.5 * (y1 - y0 - 1);
        double px, py;
        // follow fills px and py even when it returns false, so the tests after it can tell a
        // hidden point from one outside the image.
        if (f == 0 || truth.layerAt(f, x, y) != -1 || truth.follow(f, x, y, f - 1, px, py) ||
            px < 0 || px > w - 1 || py < 0 || py > h - 1)
          continue;
        ++a.uncovered;
        if (occupied[f][cell] || (f + 1 < frames && occupied[f + 1][cell])) ++a.uncoveredTracked;
      }
    // A frame without textured cells counts as fully covered, which avoids dividing by zero and
    // leaves the minimum alone.
    const double share = texturedCells ? static_cast<double>(covered) / texturedCells : 1.0;
    if (share < a.minCoverage) {
      a.minCoverage = share;
      a.minCoverageFrame = f;
    }
  }
  return a;
}

void printTrackAccuracy(std::FILE* out, const TrackAccuracy& a) {
  std::fprintf(out, "tracks: %lld, %lld points compared with the truth\n", a.tracks, a.points);
  std::fprintf(out, "position error: median %.3f px, 95th percentile %.3f px\n", a.medianError,
               a.p95Error);
  std::fprintf(out, "tracks whose point became hidden or left the image: %lld, %lld ended late\n",
               a.becameHidden, a.endedLate);
  std::fprintf(out, "textured grid cells with a track: at least %.1f %% in every frame\n",
               100.0 * a.minCoverage);
  std::fprintf(out, "uncovered background cells tracked within one frame: %lld of %lld\n",
               a.uncoveredTracked, a.uncovered);
}

}  // namespace trl::tools
