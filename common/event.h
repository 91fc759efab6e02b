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
