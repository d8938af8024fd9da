// The options of one call of trell: the method's parameters with the library's defaults, the
// directions to compute, and how a caller follows a long computation and stops it. New
// options are new members with defaults that keep the results as they are.
#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>

#include "gpu/OpticalFlowGPU_progress.h"

namespace trl {

// The method's defaults: no pre-smoothing, smoothness 30, matches 300, gradient constancy 5,
// pyramid factor 0.95, five fixed-point iterations per level of ten solver iterations each.
inline constexpr float kDefaultSigma = 0.0f;
inline constexpr float kDefaultAlpha = 30.0f;
inline constexpr float kDefaultBeta = 300.0f;
inline constexpr float kDefaultGamma = 5.0f;
inline constexpr float kDefaultEta = 0.95f;
inline constexpr int kDefaultOuterIterations = 5;
inline constexpr int kDefaultInnerIterations = 10;
// The refinement's data normalisation as it is without a preset (FlowOptions::refineZeta).
inline constexpr float kDefaultRefineZeta = 2.0f;

enum class FlowDirection { Forward, Backward };

enum class FlowStage {
  Matching,  // descriptors and their matching, about a quarter of a direction's time
  Solving,   // the coarse-to-fine solve, one report per step of its level loop
  Refining,  // with FlowOptions::refine, one report per refinement step (after both solves)
  Done,      // the direction's flow is complete
};

// What a progress report says. For Solving, `level` steps of `levels` are done (the pyramid
// levels, coarsest first, then the full-size passes); the report comes before each step.
// For Refining, `level` of `levels` refinement steps are done. Matching and Done report
// level 0 and levels 0 and `levels` respectively.
struct FlowProgress {
  FlowDirection direction = FlowDirection::Forward;
  FlowStage stage = FlowStage::Matching;
  int level = 0;
  int levels = 0;
};

// What trell throws when the caller's cancellation flag was set: every device buffer of the
// call is released and the result tensors are left as they were.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("trell: cancelled") {}
};

struct FlowOptions {
  float sigma = kDefaultSigma;  // pre-smoothing of both images; none unless > 0
  float alpha = kDefaultAlpha;  // smoothness
  float beta = kDefaultBeta;    // pull of the descriptor matches
  float gamma = kDefaultGamma;  // gradient constancy at the finest level
  float eta = kDefaultEta;      // pyramid factor, 0 < eta < 1
  int outerIterations = kDefaultOuterIterations;
  int innerIterations = kDefaultInnerIterations;

  // Descriptor matches are searched up to this many pixels away on each axis, 8 to the larger
  // image side (80 is accepted at every size). 80 is the method's exhaustive search; raise it
  // for motion above about 60 pixels. Beyond 80 the search also runs coarse to fine (reduced
  // copies of the images cover the radius, a small full-resolution window around each coarse
  // candidate competes with the method's window): at 640 x 480, 320 takes about 1.6 times the
  // matching time of 80 and 1.3 times the whole call on one thread. Out of range: the call
  // throws std::invalid_argument before any work.
  int searchRadius = 80;
  // true: a searchRadius above the larger image side is taken as that side (at least 80), so
  // that one set of options (a preset's) fits every image size; false: it is refused.
  bool fitSearchRadius = false;

  // false: only the forward flow is computed, and backward is left empty.
  bool backward = true;

  // Where the call's lines (the matching, solver and timing lines) go, one piece of text at a
  // time, on the calling thread, in the order the method prints them; the two directions'
  // lines come forward first, whichever finished first. Default: standard output. An empty
  // function (nullptr) discards them. Nothing else of the process's output is touched.
  LineSink lines = standardOutputLines;

  // true: after the method, each direction's flow is refined by a few more warping steps per
  // level of a short pyramid (down to 1/8 size) of an energy made for real footage: a data term
  // normalised by the local image gradient, smoothness that drops across strong image edges,
  // and after each step a weighted median of the flow in which neighbours failing the
  // forward-backward check count less. It helps most on weakly textured and slanted surfaces
  // and at motion boundaries, and costs about 20 % more time (640 x 480, 16 threads) and about
  // 130 MiB per direction at 640 x 480. false: the method's flow exactly as it is.
  bool refine = false;
  // false: the two directions are refined one after the other instead of side by side (the
  // same values): the refinement's peak memory halves (at 640 x 480 the whole call's peak fell
  // from 430 to 290 MiB) for about 10 % more wall time on all cores.
  bool refineSideBySide = true;
  // The refinement's data normalisation (grey levels per pixel): each constancy term is divided
  // by its squared spatial gradient plus refineZeta^2, so below about refineZeta a weaker
  // texture counts less. Lower lets the faint texture of weakly textured surfaces hold the
  // flow against the smoothness, which otherwise flattens the motion of a slanted plane towards
  // the image borders. 2: the refinement as it was.
  float refineZeta = kDefaultRefineZeta;

  // true: each direction's accepted descriptor matches are also vetted against their
  // neighbours and interpolated edge-aware into a dense field (interpolate/interpolate.h), in
  // which a correct long-range match spreads over its surface and stops at object outlines;
  // pixel by pixel, whichever of that field and the method's flow warps the second image closer
  // to the first is kept (with refine, the refinement starts from it). It helps most where
  // motion is large, and adds little time beside the matching and the solve (at 640 x 480 it
  // was within the noise of whole runs). false: the method's flow exactly as it is.
  bool interpolate = false;
  // true (with interpolate): the matches interpolated are the descriptor matches vetted against
  // scale- and rotation-invariant keypoint matches, together with those keypoint matches
  // (keypoints/keypoints_select.h), so that a surface seen scaled or rotated, where the
  // fixed-grid descriptors match consistently but wrongly, still gets its true motion. Needs a
  // build with OpenCV's features2d; without it the call goes on without keypoints and says so
  // once per process on standard error. The keypoints are found once for both directions (one
  // detection per image, one search each way), before the solves; each keypoint's match is
  // sought among the other image's keypoints within searchRadius (as fitted to the image) on
  // each axis, so the search grows with the image area, not with the square of the keypoint
  // count (capped per megapixel): a few seconds of CPU at 640 x 480. On the
  // scene bank it took the accurate preset from 15.4 to 5.7 px over all pairs (viewpoint
  // change: 55.9 to 2.4). false: the descriptor matches alone.
  bool keypoints = false;
  // true (with interpolate): the matches interpolated also include those of a dense
  // coarse-to-fine descriptor search (driver/trell_densematches.h): per level of an image
  // pyramid each grid point's guess is improved by its neighbours' and by a random search
  // around it, and the two directions' fields are checked against each other. It finds
  // matches on weakly textured, noisy or blurred moving surfaces, where the exhaustive search
  // accepts almost none. Found once for both directions before the solves; its cost grows with
  // the image, not with the search radius (at 640 x 480 about 15 s of one core of a busy
  // machine). On the scene bank it took the accurate preset from 5.64 to 4.59 px over all pairs
  // (photometric scenes beyond 120 px: 103.0 to 29.7). false: the descriptor (and keypoint)
  // matches alone.
  bool denseMatches = false;
  // true (with interpolate): per pixel the interpolated field is kept unless the method's flow
  // warps the second image closer by a margin of a few grey levels; false: the method's flow
  // unless the interpolated field warps closer. Helps where the interpolated field is good and
  // the image too weakly textured for the warping error to tell the two apart (slanted planes,
  // surfaces under viewpoint change).
  bool preferInterpolated = false;

  // Read between the stages, before every step of the level loop and before every chunk of
  // the call's parallel loops (a tile of the descriptor search, a band of a solver sweep), so
  // that the call ends soon after it is set, at any image size, with Cancelled. The flag may be
  // set from any thread or a signal handler.
  const std::atomic<bool>* cancel = nullptr;

  // Called at the same points with what is done; it may be called from the thread that
  // computes a direction, for both directions at once when they run side by side, so it must
  // be thread-safe. An exception it throws ends the call like a cancellation (buffers
  // released, results untouched) and is rethrown to the caller.
  std::function<void(const FlowProgress&)> progress;
};

}  // namespace trl
