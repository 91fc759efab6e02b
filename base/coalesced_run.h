// Runs a piece of work for callers that may come while it already runs,
// without queueing one run per caller: a caller returns once a run that
// began after its call has ended, and every caller that came during one run
// shares the single run that follows it. So any number of calls during a
// run cost at most one more run, and no caller returns on a run that had
// begun before it asked.
// Any thread; the work runs on one of the calling threads, never two at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

class CoalescedRun final {
 public:
  explicit CoalescedRun(std::function<void()> work) : mWork(std::move(work)) {}
  CoalescedRun(const CoalescedRun&) = delete;
  CoalescedRun& operator=(const CoalescedRun&) = delete;

  // Returns after a run that began after this call has ended. Whatever the
  // work throws reaches the caller that ran it; the others wait on.
  void run();
  // Calls inside run() now, the one running the work included.
  std::size_t callers();

 private:
  void finish();

  std::function<void()> mWork;
  std::mutex mLock;
  std::condition_variable mEnded;
  std::uint64_t mBegun = 0;  // runs begun so far
  std::uint64_t mDone = 0;   // runs ended so far (one at a time, so in order)
  std::size_t mCallers = 0;
  bool mRunning = false;
};
