#include "base/worker_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "platform/env.h"
#include "platform/fake_env.h"

namespace {

using namespace std::chrono_literals;
using Wait = WorkerSignal::Wait;

constexpr auto kPatience = 30s;

// Spins (yielding) until done holds, on the real clock.
bool SpinUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(WorkerSignal, AFakeClockEndsTheWaitWhenAMoveReachesTheDeadline) {
  platform::FakeEnv env;
  WorkerSignal signal(env);
  auto waited = std::async(std::launch::async, [&] { return signal.waitFor(5s); });
  ASSERT_TRUE(env.waitForSleepers(1, kPatience));
  env.advance(4999ms);
  // Woken by the move, it found the deadline ahead and sleeps again.
  ASSERT_TRUE(env.waitForSleepers(1, kPatience));
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
  env.advance(1ms);
  EXPECT_EQ(waited.get(), Wait::TimedOut);
}

TEST(WorkerSignal, TheRealClockEndsTheWaitByItself) {
  WorkerSignal signal;
  EXPECT_EQ(signal.waitFor(1ms), Wait::TimedOut);
}

TEST(WorkerSignal, StopAndWakeEndAWaitWhateverTheClock) {
  struct Case {
    const char* name;
    std::function<void(WorkerSignal&)> signal;
    Wait expected;
  };
  const Case cases[] = {
      {"stop", [](WorkerSignal& s) { s.stop(); }, Wait::Stopped},
      {"wake", [](WorkerSignal& s) { s.wake(); }, Wait::Woken},
  };
  for (const Case& c : cases) {
    for (const bool fake : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (fake ? " on a fake clock" : " on the real clock"));
      platform::FakeEnv fakeEnv;
      WorkerSignal signal(fake ? static_cast<platform::Env&>(fakeEnv) : *platform::Env::Default());
      std::atomic<bool> waiting{false};
      auto waited = std::async(std::launch::async, [&] {
        waiting = true;
        return signal.waitFor(1h);
      });
      ASSERT_TRUE(SpinUntil([&] { return waiting.load(); }));
      c.signal(signal);
      EXPECT_EQ(waited.get(), c.expected);
    }
  }
}

TEST(WorkerSignal, AWakeIsConsumedByTheWaitThatReportsIt) {
  platform::FakeEnv env;
  WorkerSignal signal(env);
  signal.wake();
  EXPECT_EQ(signal.waitFor(1h), Wait::Woken);
  EXPECT_EQ(signal.waitFor(0s), Wait::TimedOut);
  signal.stop();
  EXPECT_EQ(signal.waitFor(1h), Wait::Stopped);
  signal.reset();
  EXPECT_EQ(signal.waitFor(0s), Wait::TimedOut);
}

// Each move comes the moment the waiter is about to read the clock for the
// deadline that move reaches: a move between that reading and the wait
// must still end the wait.
TEST(WorkerSignal, NoMoveOfTheClockIsMissed) {
  constexpr int kMoves = 2000;
  platform::FakeEnv env;
  WorkerSignal signal(env);
  const auto start = env.monotonicNow();
  std::atomic<int> reached{0};
  std::thread waiter([&] {
    for (int move = 1; move <= kMoves; ++move) {
      if (signal.waitUntil(start + move * 1ms) != Wait::TimedOut) return;
      reached = move;
    }
  });
  bool allWoke = true;
  for (int move = 1; move <= kMoves && allWoke; ++move) {
    env.advance(1ms);
    allWoke = SpinUntil([&] { return reached == move; });
  }
  signal.stop();
  waiter.join();
  EXPECT_TRUE(allWoke) << "a waiter slept through move " << reached + 1;
}

}  // namespace
