// A steerable Env for tests: wall clock, monotonic clock and free space are
// set by the test; local time is UTC so results do not depend on the host.
// Its clocks move only when the test moves them; a thread waiting for a
// deadline on them wakes at the move that reaches it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "platform/env.h"

namespace platform {

class FakeEnv : public EnvWrapper {
 public:
  FakeEnv() : EnvWrapper(Env::Default()) {}

  void setWall(std::time_t seconds) { mWall = seconds * 1000; }
  // Any thread; the waiters whose deadline it reaches wake.
  void advance(std::chrono::milliseconds step) {
    mWall += step.count();
    mMonotonic += step.count();
    std::lock_guard<std::mutex> hold(mWatchersMutex);
    for (ClockWatcher* watcher : mWatchers) watcher->clockMoved();
  }
  void setFreeSpace(std::optional<std::uint64_t> bytes) {
    std::lock_guard<std::mutex> hold(mMutex);
    mFreeSpace = bytes;
  }
  // Waits (on the real clock, up to timeout) until count threads wait on
  // this clock for deadlines it has not reached: the waiters have done what
  // the last move made due and sleep again. False when the time-out passes.
  bool waitForSleepers(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mSleepMutex);
    return mSleepersChanged.wait_for(hold, timeout, [&] {
      const auto now = monotonicNow();
      return mSleepers.size() == count &&
             std::all_of(mSleepers.begin(), mSleepers.end(), [&](auto d) { return d > now; });
    });
  }

  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(mWall.load()));
  }
  std::chrono::steady_clock::time_point monotonicNow() override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mMonotonic.load()));
  }
  std::tm localTime(std::time_t seconds) override {
    std::tm result{};
#ifdef _WIN32
    gmtime_s(&result, &seconds);
#else
    gmtime_r(&seconds, &result);
#endif
    return result;
  }
  std::time_t localMidnight(int year, int month, int day) override {
    std::tm date{};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
#ifdef _WIN32
    return _mkgmtime(&date);
#else
    return timegm(&date);
#endif
  }
  std::optional<std::uint64_t> freeDiskSpace(const std::filesystem::path&) override {
    std::lock_guard<std::mutex> hold(mMutex);
    return mFreeSpace;
  }
  // Sleeping only moves the fake clocks on.
  void sleepFor(std::chrono::milliseconds duration) override { advance(duration); }

  // Only a move ends the wait: the waiter is a watcher, whose clockMoved
  // takes lock, so a move cannot slip in before the wait begins.
  void waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                 std::chrono::steady_clock::time_point deadline) override {
    const auto sleeper = noteSleeper(deadline);
    changed.wait(lock);
    forgetSleeper(sleeper);
  }
  void watchClock(ClockWatcher& watcher) override {
    std::lock_guard<std::mutex> hold(mWatchersMutex);
    mWatchers.push_back(&watcher);
  }
  void unwatchClock(ClockWatcher& watcher) override {
    std::lock_guard<std::mutex> hold(mWatchersMutex);
    mWatchers.erase(std::remove(mWatchers.begin(), mWatchers.end(), &watcher), mWatchers.end());
  }

 private:
  using Sleepers = std::multiset<std::chrono::steady_clock::time_point>;

  Sleepers::iterator noteSleeper(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard<std::mutex> hold(mSleepMutex);
    const auto sleeper = mSleepers.insert(deadline);
    mSleepersChanged.notify_all();
    return sleeper;
  }
  void forgetSleeper(Sleepers::iterator sleeper) {
    std::lock_guard<std::mutex> hold(mSleepMutex);
    mSleepers.erase(sleeper);
    mSleepersChanged.notify_all();
  }

  std::atomic<std::int64_t> mWall{0};
  std::atomic<std::int64_t> mMonotonic{0};
  std::mutex mMutex;
  std::optional<std::uint64_t> mFreeSpace = std::uint64_t{100} << 30;
  // Taken by advance before a watcher's lock, never inside one.
  std::mutex mWatchersMutex;
  std::vector<ClockWatcher*> mWatchers;
  // Taken inside a waiter's lock; nothing is taken inside it.
  std::mutex mSleepMutex;
  std::condition_variable mSleepersChanged;
  Sleepers mSleepers;
};

}  // namespace platform
