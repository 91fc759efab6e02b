// The stop event of a worker thread that can also be woken early for one
// pass. Deadlines are on the monotonic clock of the Env it was made with,
// and the wait is on that clock too, so that a test's clock drives the
// worker: a move that reaches the deadline ends the wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/env.h"

class WorkerSignal final : private platform::ClockWatcher {
 public:
  enum class Wait { Stopped, Woken, TimedOut };

  // env outlives the signal.
  explicit WorkerSignal(platform::Env& env = *platform::Env::Default()) : mEnv(env) {
    mEnv.watchClock(*this);
  }
  ~WorkerSignal() { mEnv.unwatchClock(*this); }
  WorkerSignal(const WorkerSignal&) = delete;
  WorkerSignal& operator=(const WorkerSignal&) = delete;

  // Any thread.
  void stop() { signal(&mStopped); }
  void wake() { signal(&mWoken); }
  void reset() {
    std::lock_guard<std::mutex> hold(mMutex);
    mStopped = false;
    mWoken = false;
  }
  // The worker thread. Waits until stop, wake or the deadline; a wake is
  // consumed by the wait that reports it.
  Wait waitFor(std::chrono::steady_clock::duration timeout) {
    return waitUntil(mEnv.monotonicNow() + timeout);
  }
  Wait waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mMutex);
    while (!mStopped && !mWoken && mEnv.monotonicNow() < deadline) {
      mEnv.waitUntil(mChanged, hold, deadline);
    }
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
  // Under the lock, so that a waiter that read the clock before the move
  // is already waiting when it is notified.
  void clockMoved() override {
    std::lock_guard<std::mutex> hold(mMutex);
    mChanged.notify_all();
  }

  platform::Env& mEnv;
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mStopped = false;
  bool mWoken = false;
};
