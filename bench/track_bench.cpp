// Point tracking at 640 x 480 on a synthetic sequence (textured background,
// three moving objects, one hidden on the way):
// - BM_Tracking: the tracker alone per pair of frames (seeding with the
//   structure tensor, propagation, the three checks, re-seeding, the track
//   file), driven by the sequence's true motion so that no flow is computed;
// - BM_Sequence: whole sequences with trell's flow, on all cores and on one:
//   frames per second and the tracker's share of the flow time, measured in
//   the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "driver/trell.h"
#include "scene/scene.h"
#include "support/bench_util.h"
#include "track/sequence.h"
#include "track/track_file.h"
#include "view/silence.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string scratchTrackFile() {
  return "/tmp/trell_track_bench_" + std::to_string(::getpid()) + ".txt";
}

void BM_Tracking(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1)), frames = 8;
  const trl::tools::SceneSequence sequence({.width = w, .height = h, .frames = frames});
  std::vector<CTensor<float>> images, forward, backward;
  for (int t = 0; t < frames; ++t) images.push_back(sequence.frame(t));
  for (int t = 0; t + 1 < frames; ++t) {
    forward.push_back(sequence.motion(t, t + 1));
    backward.push_back(sequence.motion(t + 1, t));
  }
  long long tracks = 0;
  for (auto _ : state) {
    trl::track::TrackFileWriter writer(scratchTrackFile());
    trl::track::Tracker tracker({}, [&](trl::track::Track&& t) { writer.add(t); });
    tracker.start(images[0]);
    for (int t = 0; t + 1 < frames; ++t) tracker.advance(forward[t], backward[t], images[t + 1]);
    tracker.finish();
    writer.commit(frames);
    tracks = writer.trackCount();
  }
  ::unlink(scratchTrackFile().c_str());
  state.counters["tracks"] = double(tracks);
  // Seconds per pair of frames.
  state.counters["perPair"] = benchmark::Counter(
      double(frames - 1), benchmark::Counter::kIsRate | benchmark::Counter::kInvert |
                              benchmark::Counter::kIsIterationInvariant);
}

void BM_Sequence(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1)), frames = 3;
  trl::bench::setThreads(int(state.range(2)));
  state.counters["threads"] = double(state.range(2) > 0 ? state.range(2) : trl::bench::coreCount());
  const trl::tools::SceneSequence sequence({.width = w, .height = h, .frames = frames});
  std::vector<CTensor<float>> images;
  for (int t = 0; t < frames; ++t) images.push_back(sequence.frame(t));
  double flowSeconds = 0, allSeconds = 0;
  for (auto _ : state) {
    trl::track::TrackFileWriter writer(scratchTrackFile());
    trl::track::SequenceTracker tracker(
        {}, [&](trl::track::Track&& t) { writer.add(t); },
        [&](const CTensor<float>& a, const CTensor<float>& b, CTensor<float>& f,
            CTensor<float>& r) {
          const Clock::time_point start = Clock::now();
          trell(a, b, f, r);
          flowSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        });
    const Clock::time_point start = Clock::now();
    {
      trl::tools::SilencedOutput quiet(true);
      for (const CTensor<float>& image : images) tracker.addFrame(image);
    }
    tracker.finish();
    writer.commit(frames);
    allSeconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  ::unlink(scratchTrackFile().c_str());
  state.counters["fps"] = double(frames - 1) * double(state.iterations()) / allSeconds;
  state.counters["trackShare"] = (allSeconds - flowSeconds) / flowSeconds;
}

BENCHMARK(BM_Tracking)
    ->Args({640, 480})
    ->ArgNames({"w", "h"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(trl::bench::addMinStatistic);
BENCHMARK(BM_Sequence)
    ->Args({640, 480, 0})
    ->Args({640, 480, 1})
    ->ArgNames({"w", "h", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  trl::bench::addContext(640, 480);
  return trl::bench::runBenchmarks(argc, argv);
}
