#include "common/command_history.h"

#include <chrono>

#include "platform/env.h"

namespace {

std::size_t SlotOf(std::int64_t minute) {
  const auto count = static_cast<std::int64_t>(CommandHistory::kMinutes);
  return static_cast<std::size_t>(((minute % count) + count) % count);
}

}  // namespace

std::int64_t CommandHistory::currentMinute() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(mEnv.wallNow().time_since_epoch()).count();
  return (seconds >= 0 ? seconds : seconds - 59) / 60;
}

void CommandHistory::note(Outcome outcome) {
  const std::int64_t minute = currentMinute();
  std::lock_guard<std::mutex> hold(mLock);
  Minute& slot = mRing[SlotOf(minute)];
  // A slot of an hour ago starts over.
  if (slot.start != minute * 60) slot = Minute{minute * 60, 0, 0, 0};
  switch (outcome) {
    case Outcome::kSuccess: ++slot.success; break;
    case Outcome::kRefused: ++slot.refused; break;
    case Outcome::kFailed: ++slot.failed; break;
  }
}

std::vector<CommandHistory::Minute> CommandHistory::minutes() {
  const std::int64_t now = currentMinute();
  std::vector<Minute> minutes;
  minutes.reserve(kMinutes);
  std::lock_guard<std::mutex> hold(mLock);
  for (std::int64_t minute = now - static_cast<std::int64_t>(kMinutes) + 1; minute <= now; ++minute) {
    const Minute& slot = mRing[SlotOf(minute)];
    minutes.push_back(slot.start == minute * 60 ? slot : Minute{minute * 60, 0, 0, 0});
  }
  return minutes;
}
