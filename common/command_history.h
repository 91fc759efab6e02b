// The commands of the last 60 minutes by outcome, a minute at a time, kept
// in memory for the status and the dashboard's chart: a ring of 60 counts
// on the wall clock, so its size never grows. Any thread; nothing fails.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform {
class Env;
}

class CommandHistory final {
 public:
  static constexpr std::size_t kMinutes = 60;

  enum class Outcome {
    kSuccess,  // reply code 0
    kRefused,  // answered by the intake, never carried out
    kFailed,   // a task that ended with another code
  };

  struct Minute {
    std::int64_t start = 0;  // seconds since 1970, a whole minute
    std::uint32_t success = 0;
    std::uint32_t refused = 0;
    std::uint32_t failed = 0;
  };

  // env's wall clock places each command; it outlives this object.
  explicit CommandHistory(platform::Env& env) : mEnv(env) {}
  CommandHistory(const CommandHistory&) = delete;
  CommandHistory& operator=(const CommandHistory&) = delete;

  void note(Outcome outcome);
  // The last kMinutes minutes, oldest first, the current one last.
  std::vector<Minute> minutes();

 private:
  std::int64_t currentMinute();

  platform::Env& mEnv;
  std::mutex mLock;
  std::array<Minute, kMinutes> mRing{};  // by minute modulo kMinutes; guarded by mLock
};
