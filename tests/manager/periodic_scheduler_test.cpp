// The periodic worker's rules on a fake clock: the worker sleeps on it, so
// every step moves the clock and waits for the pass that move made due.
#include "service/manager/periodic_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/fake_env.h"
#include "tests/support/counting_env.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::WaitUntil;

using testing_support::CountingEnv;

class PeriodicSchedulerTest : public ::testing::Test {
 protected:
  PeriodicSchedulerTest() { mEnv.setWall(1'700'000'000); }
  void TearDown() override { mScheduler.stop(); }

  // Moves the fake clocks on by step (at least the 1 ms period) and waits
  // until the pass that move made due has ended and the worker sleeps again.
  void passAfter(std::chrono::milliseconds step) {
    ASSERT_TRUE(mEnv.waitForSleepers(1, 5s));
    const int readings = mEnv.readings();
    mEnv.advance(step);
    ASSERT_TRUE(WaitUntil([&] { return mEnv.readings() > readings; }));
    ASSERT_TRUE(mEnv.waitForSleepers(1, 5s));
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
  passAfter(1ms);
  EXPECT_EQ(mReports, 0);
  passAfter(30s - 1ms);
  EXPECT_EQ(mReports, 0) << "30 s is not yet more than 30 s";
  passAfter(1ms);
  EXPECT_EQ(mReports, 1);
  passAfter(1ms);
  EXPECT_EQ(mReports, 1);
}

TEST_F(PeriodicSchedulerTest, ANewNidFetchesAtTheNextPassAndPostponesTheHostReport) {
  mScheduler.restartHostReportClock();
  mScheduler.start();
  passAfter(1ms);
  EXPECT_EQ(mFetches, 1) << "nothing fetched yet: the first pass fetches";
  passAfter(20s - 2ms);
  mScheduler.onNewNid();
  passAfter(1ms);
  EXPECT_EQ(mFetches, 2);
  passAfter(11s);  // 31 s after start, 11 s after the new nid
  EXPECT_EQ(mReports, 0);
  passAfter(20s);
  EXPECT_EQ(mReports, 1);
  EXPECT_EQ(mFetches, 2);
}

TEST_F(PeriodicSchedulerTest, AFetchDueWhileOneRunsStaysDueUntilThatOneEnds) {
  mScheduler.start();
  passAfter(1ms);
  ASSERT_EQ(mFetches, 1);
  ASSERT_TRUE(mScheduler.tryBeginFetch());
  EXPECT_FALSE(mScheduler.tryBeginFetch()) << "one fetch at a time";
  passAfter(601s);
  EXPECT_EQ(mFetches, 1);
  mScheduler.endFetch();
  passAfter(1ms);
  EXPECT_EQ(mFetches, 2);
  passAfter(1ms);
  EXPECT_EQ(mFetches, 2) << "the next one 600 s later";
}

}  // namespace
