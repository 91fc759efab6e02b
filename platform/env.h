// The clock, local time and disk queries that tests need to steer, leveldb
// style: one abstract Env, one implementation per system (posix_env.cpp,
// windows_env.cpp), and EnvWrapper, the forwarding base that fakes
// (fake_env.h) derive from to override only what they steer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

namespace platform {

// A thread that waits for a deadline on an Env's monotonic clock. A clock
// that moves only when told (a test's) calls clockMoved after each move, so
// that the waiter reads it again; the real clock never calls it.
class ClockWatcher {
 public:
  // From the thread that moved the clock; the Env holds its watcher list
  // meanwhile, so it must not register or unregister anyone.
  virtual void clockMoved() = 0;

 protected:
  ~ClockWatcher() = default;
};

// Clock, local time and disk queries that tests need to steer.
// Default() is process-wide and safe to use from any thread.
class Env {
 public:
  virtual ~Env() = default;

  static Env* Default();

  virtual std::chrono::system_clock::time_point wallNow() = 0;
  virtual std::chrono::steady_clock::time_point monotonicNow() = 0;
  // Broken-down local time of a wall-clock second.
  virtual std::tm localTime(std::time_t seconds) = 0;
  // Seconds since 1970 of local midnight at the start of the given date,
  // daylight saving ignored.
  virtual std::time_t localMidnight(int year, int month, int day) = 0;
  // Free bytes on the file system holding path; nothing when the query fails.
  virtual std::optional<std::uint64_t> freeDiskSpace(const std::filesystem::path& path) = 0;
  virtual void sleepFor(std::chrono::milliseconds duration) = 0;

  // Blocks on changed, with lock released meanwhile, until changed is
  // notified or at the latest until monotonicNow() reaches deadline. It may
  // return early: the caller reads its condition and the clock again. A
  // clock that moves only when told never ends the wait by itself; it wakes
  // the watchers registered below, whose clockMoved notifies changed under
  // lock, so that a move between their reading of the clock and this wait
  // is not missed.
  virtual void waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                         std::chrono::steady_clock::time_point deadline) = 0;
  // watcher hears of every move of the clock until it is unregistered. Any
  // thread, never from within clockMoved.
  virtual void watchClock(ClockWatcher& watcher) = 0;
  virtual void unwatchClock(ClockWatcher& watcher) = 0;
};

// Forwards every call to another Env, so a fake overrides only what it steers.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : mTarget(target) {}

  std::chrono::system_clock::time_point wallNow() override { return mTarget->wallNow(); }
  std::chrono::steady_clock::time_point monotonicNow() override { return mTarget->monotonicNow(); }
  std::tm localTime(std::time_t seconds) override { return mTarget->localTime(seconds); }
  std::time_t localMidnight(int year, int month, int day) override {
    return mTarget->localMidnight(year, month, day);
  }
  std::optional<std::uint64_t> freeDiskSpace(const std::filesystem::path& path) override {
    return mTarget->freeDiskSpace(path);
  }
  void sleepFor(std::chrono::milliseconds duration) override { mTarget->sleepFor(duration); }
  void waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                 std::chrono::steady_clock::time_point deadline) override {
    mTarget->waitUntil(changed, lock, deadline);
  }
  void watchClock(ClockWatcher& watcher) override { mTarget->watchClock(watcher); }
  void unwatchClock(ClockWatcher& watcher) override { mTarget->unwatchClock(watcher); }

 private:
  Env* mTarget;
};

}  // namespace platform
