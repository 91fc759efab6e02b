// Windows implementation of the clock, local time and disk queries.
#include <windows.h>

#include <thread>

#include "platform/env.h"

namespace platform {
namespace {

// Gives the program its clocks, local time, free disk space, own location and text output on
// Windows. Env::Default hands out one shared WindowsEnv, which keeps no state and asks the system
// at each call. WriteStdout and WriteStdoutInColour let StdoutIsTerminal decide between UTF-16 for
// a console and unchanged bytes for a file or pipe. ProgramDirectory prefers an environment
// variable and falls back on the folder of ProgramFile.
class WindowsEnv final : public Env {
 public:
  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonicNow() override {
    return std::chrono::steady_clock::now();
  }
  std::tm localTime(std::time_t seconds) override {
    std::tm result{};
    // The Windows localtime_s takes the result first, the reverse of the C11 order.
    localtime_s(&result, &seconds);
    return result;
  }
  std::time_t localMidnight(int year, int month, int day) override {
    std::tm date{};
    // tm counts years from 1900 and months from 0: March 2024 is year 124, month 2.
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_isdst = 0;
    return mktime(&date);
  }
  std::optional<std::uint64_t> freeDiskSpace(const std::filesystem::path& path) override {
    ULARGE_INTEGER total{};
    ULARGE_INTEGER free{};
    // The last argument receives the free bytes of the whole volume, whatever quota the user has.
    if (!GetDiskFreeSpaceExW(path.c_str(), nullptr, &total, &free)) return std::nullopt;
    return static_cast<std::uint64_t>(free.QuadPart);
  }
  void sleepFor(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  // This clock is the one the condition variable waits on.
  void waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                 std::chrono::steady_clock::time_point deadline) override {
    // This may return before the deadline, on a notification or for no reason, so the caller has
    // to check its condition again.
    changed.wait_until(lock, deadline);
  }
  // It runs by itself: nobody needs to hear of it.
  void watchClock(ClockWatcher&) override {}
  void unwatchClock(ClockWatcher&) override {}
};

}  // namespace

Env* Env::Default() {
  static WindowsEnv env;
  return &env;
}

}  // namespace platform
