// The periodic worker's rules on a fake wall clock: what a pass does depends
// only on the clock and the marks, so every step waits for passes that have
// seen the clock as set, never for time.
#include "service/manager/periodic_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/fake_env.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::WaitUntil;

// Counts the wall-clock readings: each pass reads it once, at its start.
class CountingEnv final : public platform::FakeEnv {
 public:
  std::chrono::system_clock::time_point wallNow() override {
    ++mReadings;
    return FakeEnv::wallNow();
  }
  int readings() const { return mReadings; }

 private:
  std::atomic<int> mReadings{0};
};

class PeriodicSchedulerTest : public ::testing::Test {
 protected:
  PeriodicSchedulerTest() { mEnv.setWall(1'700'000'000); }
  void TearDown() override { mScheduler.stop(); }

  // Two more readings: the pass that took the second one began after the
  // pass that took the first ended, so one whole pass saw the clock as set.
  void passOnce() {
    const int readings = mEnv.readings();
    ASSERT_TRUE(WaitUntil([&] { return mEnv.readings() >= readings + 2; }));
  }

  CountingEnv mEnv;
  std::atomic<int> mReports{0};
  std::atomic<int> mFetches{0};
  PeriodicScheduler mScheduler{1ms, PeriodicScheduler::Work{[this] { ++mReports; }, [this] { ++mFetches; }},
                               mEnv};
};

TEST_F(PeriodicSchedulerTest, HostReportsComeOnlyMoreThanThirtySecondsApart) {
  mScheduler.restartHostReportClock();
  mScheduler.start();
  passOnce();
  EXPECT_EQ(mReports, 0);
  mEnv.advance(30s);
  passOnce();
  EXPECT_EQ(mReports, 0) << "30 s is not yet more than 30 s";
  mEnv.advance(1ms);
  passOnce();
  EXPECT_EQ(mReports, 1);
  passOnce();
  EXPECT_EQ(mReports, 1);
}

TEST_F(PeriodicSchedulerTest, ANewNidFetchesAtTheNextPassAndPostponesTheHostReport) {
  mScheduler.restartHostReportClock();
  mScheduler.start();
  passOnce();
  EXPECT_EQ(mFetches, 1) << "nothing fetched yet: the first pass fetches";
  mEnv.advance(20s);
  mScheduler.onNewNid();
  passOnce();
  EXPECT_EQ(mFetches, 2);
  mEnv.advance(11s);  // 31 s after start, 11 s after the new nid
  passOnce();
  EXPECT_EQ(mReports, 0);
  mEnv.advance(20s);
  passOnce();
  EXPECT_EQ(mReports, 1);
  EXPECT_EQ(mFetches, 2);
}

TEST_F(PeriodicSchedulerTest, AFetchDueWhileOneRunsStaysDueUntilThatOneEnds) {
  mScheduler.start();
  passOnce();
  ASSERT_EQ(mFetches, 1);
  ASSERT_TRUE(mScheduler.tryBeginFetch());
  EXPECT_FALSE(mScheduler.tryBeginFetch()) << "one fetch at a time";
  mEnv.advance(601s);
  passOnce();
  EXPECT_EQ(mFetches, 1);
  mScheduler.endFetch();
  passOnce();
  EXPECT_EQ(mFetches, 2);
  passOnce();
  EXPECT_EQ(mFetches, 2) << "the next one 600 s later";
}

}  // namespace
