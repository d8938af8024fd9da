#include "keypoints/keypoints_stoppable.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "device/work_context.h"

namespace trl::keypoints {
namespace {

// What the work's thread and its waiting caller share.
struct Job {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::exception_ptr error;  // what the work threw
};

// Waits until the job is done: true, or false as soon as `stop` asks to stop (asked first,
// then every kStopPollMilliseconds). Without a request to ask, waits until done.
bool waitFor(Job& job, const device::StopToken* stop) {
  std::unique_lock lock(job.mutex);
  if (stop == nullptr) {
    job.done.wait(lock, [&] { return job.finished; });
    return true;
  }
  while (true) {
    if (stop->stopRequested()) return false;
    if (job.finished) return true;
    job.done.wait_for(lock, std::chrono::milliseconds(kStopPollMilliseconds));
  }
}

struct Running {
  std::thread thread;
  std::shared_ptr<Job> job;
};

void waitForAbandonedAtExit();

// The work abandoned at a stop: running, or done and not yet joined.
class Abandoned {
 public:
  // Also makes the process's exit wait for the work. The work uses the statics of the libraries
  // it calls (OpenCV's parallel loops), which exit() destroys in the reverse order of their
  // construction, interleaved with the functions std::atexit registers: registered now, after
  // every static the work has met so far, the wait comes before their destruction (a detection
  // left running into it crashed inside OpenCV).
  void add(Running running) {
    {
      const std::lock_guard lock(mMutex);
      mRunning.push_back(std::move(running));
    }
    std::atexit(waitForAbandonedAtExit);
  }

  // Joins every abandoned thread; false, leaving those not yet done, as soon as `stop` asks to
  // stop. Waits without the lock, so that another caller's wait answers its own request.
  bool waitAll(const device::StopToken* stop) {
    while (true) {
      Running next;
      {
        const std::lock_guard lock(mMutex);
        if (mRunning.empty()) return true;
        next = std::move(mRunning.back());
        mRunning.pop_back();
      }
      if (!waitFor(*next.job, stop)) {
        const std::lock_guard lock(mMutex);
        mRunning.push_back(std::move(next));
        return false;
      }
      next.thread.join();
    }
  }

 private:
  std::mutex mMutex;
  std::vector<Running> mRunning;
};

// Never destroyed: the functions registered at exit use it after every static's destruction
// has begun.
Abandoned& abandoned() {
  static Abandoned* const work = new Abandoned;
  return *work;
}

void waitForAbandonedAtExit() {
  abandoned().waitAll(nullptr);
}

}  // namespace

void runStoppable(std::function<void()> work) {
  const device::StopToken* stop = device::currentWorkContext().stop;
  Abandoned& left = abandoned();
  if (!left.waitAll(stop)) throw device::Stopped();
  if (stop == nullptr) {
    work();
    return;
  }
  if (stop->stopRequested()) throw device::Stopped();
  auto job = std::make_shared<Job>();
  std::thread thread([job, work = std::move(work)] {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    {
      const std::lock_guard lock(job->mutex);
      job->finished = true;
      job->error = error;
    }
    job->done.notify_all();
  });
  if (!waitFor(*job, stop)) {
    left.add({std::move(thread), job});
    throw device::Stopped();
  }
  thread.join();
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace trl::keypoints
