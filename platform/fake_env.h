// A steerable Env for tests: wall clock, monotonic clock and free space are
// set by the test; local time is UTC so results do not depend on the host.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/platform.h"

namespace platform {

class FakeEnv : public EnvWrapper {
 public:
  FakeEnv() : EnvWrapper(Env::Default()) {}

  void setWall(std::time_t seconds) { mWall = seconds * 1000; }
  void advance(std::chrono::milliseconds step) {
    mWall += step.count();
    mMonotonic += step.count();
  }
  void setFreeSpace(std::optional<std::uint64_t> bytes) {
    std::lock_guard<std::mutex> hold(mMutex);
    mFreeSpace = bytes;
  }

  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(mWall.load()));
  }
  std::chrono::steady_clock::time_point monotonicNow() override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mMonotonic.load()));
  }
  std::tm localTime(std::time_t seconds) override {
    std::tm result{};
    gmtime_r(&seconds, &result);
    return result;
  }
  std::time_t localMidnight(int year, int month, int day) override {
    std::tm date{};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    return timegm(&date);
  }
  std::optional<std::uint64_t> freeDiskSpace(const std::filesystem::path&) override {
    std::lock_guard<std::mutex> hold(mMutex);
    return mFreeSpace;
  }
  // Sleeping only moves the fake clocks on.
  void sleepFor(std::chrono::milliseconds duration) override { advance(duration); }

 private:
  std::atomic<std::int64_t> mWall{0};
  std::atomic<std::int64_t> mMonotonic{0};
  std::mutex mMutex;
  std::optional<std::uint64_t> mFreeSpace = std::uint64_t{100} << 30;
};

}  // namespace platform
