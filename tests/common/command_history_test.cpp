// The commands of the last hour by outcome, minute by minute, on a clock the
// test moves.
#include "common/command_history.h"

#include <gtest/gtest.h>

#include "platform/fake_env.h"

namespace {

using namespace std::chrono_literals;

constexpr std::time_t kStart = 1767225600;  // 2026-01-01T00:00:00Z, a whole minute

TEST(CommandHistory, SixtyMinutesOldestFirstWithEachOutcomeInItsMinute) {
  platform::FakeEnv env;
  env.setWall(kStart + 30);
  CommandHistory history(env);
  history.note(CommandHistory::Outcome::kSuccess);
  history.note(CommandHistory::Outcome::kSuccess);
  history.note(CommandHistory::Outcome::kRefused);
  env.advance(60s);
  history.note(CommandHistory::Outcome::kFailed);
  const auto minutes = history.minutes();
  ASSERT_EQ(minutes.size(), 60u);
  EXPECT_EQ(minutes.back().start, kStart + 60);
  EXPECT_EQ(minutes.front().start, kStart + 60 - 59 * 60);
  for (std::size_t i = 1; i < minutes.size(); ++i) {
    EXPECT_EQ(minutes[i].start, minutes[i - 1].start + 60);
  }
  const CommandHistory::Minute& before = minutes[58];
  EXPECT_EQ(before.start, kStart);
  EXPECT_EQ(before.success, 2u);
  EXPECT_EQ(before.refused, 1u);
  EXPECT_EQ(before.failed, 0u);
  EXPECT_EQ(minutes.back().failed, 1u);
  EXPECT_EQ(minutes.back().success, 0u);
  EXPECT_EQ(minutes[10].success + minutes[10].refused + minutes[10].failed, 0u);
}

TEST(CommandHistory, AnHourLaterAMinuteStartsOverAndTheOldOnesAreGone) {
  platform::FakeEnv env;
  env.setWall(kStart);
  CommandHistory history(env);
  history.note(CommandHistory::Outcome::kSuccess);
  env.advance(60min);
  // The same slot of the ring, an hour on.
  history.note(CommandHistory::Outcome::kRefused);
  auto minutes = history.minutes();
  EXPECT_EQ(minutes.back().start, kStart + 3600);
  EXPECT_EQ(minutes.back().refused, 1u);
  EXPECT_EQ(minutes.back().success, 0u);
  for (std::size_t i = 0; i + 1 < minutes.size(); ++i) EXPECT_EQ(minutes[i].success, 0u) << i;
  env.advance(3h);
  minutes = history.minutes();
  for (const auto& minute : minutes) EXPECT_EQ(minute.refused, 0u);
}

}  // namespace
