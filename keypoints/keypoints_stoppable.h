// Work that no stop request can reach (OpenCV's SIFT, which runs for seconds on large images)
// made to answer one at once: it runs on a thread of its own while the calling thread waits
// and asks its stop request every few milliseconds. On a stop the caller goes on at once and
// the work is left to finish by itself; the next such work, and the process's exit, wait for
// it first, so that abandoned work never piles up beside later work or runs into the
// destruction of the process's statics.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace trl::keypoints {

// How often a caller waiting for the work asks its stop request.
inline constexpr int kStopPollMilliseconds = 10;

// Runs work() and returns when it is done, rethrowing what it threw. With a stop request on
// this thread (device/work_context.h), work() runs on a thread of its own and the call throws
// device::Stopped as soon as the request is set, before the work is done if need be: work()
// must then own everything it reads and writes (copies, not references to the caller's data).
// The request is asked before anything else, so a request set from the start always stops the
// call. Abandoned work is waited for (still answering the stop request) before new work starts,
// and by exit() before the statics the work may use are destroyed.
void runStoppable(std::function<void()> work);

// runStoppable for work with a result.
template <class Result>
Result runStoppable(std::function<Result()> work) {
  auto result = std::make_shared<std::optional<Result>>();
  runStoppable([result, work = std::move(work)] { result->emplace(work()); });
  return std::move(**result);
}

}  // namespace trl::keypoints
