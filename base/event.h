// A manual-reset event: once set it stays set until reset, and every waiter
// wakes. Worker loops wait on one with a time-out and end when it is set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class ManualResetEvent final {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> hold(mMutex);
      mSignalled = true;
    }
    mChanged.notify_all();
  }
  void reset() {
    std::lock_guard<std::mutex> hold(mMutex);
    mSignalled = false;
  }
  // True when the event is set, false when the time-out passed first.
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mMutex);
    return mChanged.wait_for(hold, timeout, [this] { return mSignalled; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mSignalled = false;
};

// The stop event of a worker that can also be woken early for one pass.
class WorkerSignal final {
 public:
  enum class Wait { Stopped, Woken, TimedOut };

  void stop() { signal(&mStopped); }
  void wake() { signal(&mWoken); }
  void reset() {
    std::lock_guard<std::mutex> hold(mMutex);
    mStopped = false;
    mWoken = false;
  }
  Wait waitFor(std::chrono::steady_clock::duration timeout) {
    return waitUntil(std::chrono::steady_clock::now() + timeout);
  }
  // Waits until stop, wake or the deadline; a wake is consumed by the wait
  // that reports it.
  Wait waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mMutex);
    mChanged.wait_until(hold, deadline, [this] { return mStopped || mWoken; });
    if (mStopped) return Wait::Stopped;
    if (mWoken) {
      mWoken = false;
      return Wait::Woken;
    }
    return Wait::TimedOut;
  }

 private:
  void signal(bool* flag) {
    {
      std::lock_guard<std::mutex> hold(mMutex);
      *flag = true;
    }
    mChanged.notify_all();
  }

  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mStopped = false;
  bool mWoken = false;
};
