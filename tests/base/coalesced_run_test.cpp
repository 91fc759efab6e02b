#include "base/coalesced_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace {

// Work that counts its runs and holds each one until the test lets it end.
class HeldWork {
 public:
  void operator()() {
    std::unique_lock<std::mutex> hold(mLock);
    ++mBegun;
    mChanged.notify_all();
    mChanged.wait(hold, [this] { return mReleased >= mBegun; });
    ++mEnded;
  }
  void releaseOne() {
    std::lock_guard<std::mutex> hold(mLock);
    ++mReleased;
    mChanged.notify_all();
  }
  bool waitBegun(int count) {
    std::unique_lock<std::mutex> hold(mLock);
    return mChanged.wait_for(hold, std::chrono::seconds(5), [&] { return mBegun >= count; });
  }
  int begun() {
    std::lock_guard<std::mutex> hold(mLock);
    return mBegun;
  }
  int ended() {
    std::lock_guard<std::mutex> hold(mLock);
    return mEnded;
  }

 private:
  std::mutex mLock;
  std::condition_variable mChanged;
  int mBegun = 0;
  int mReleased = 0;
  int mEnded = 0;
};

TEST(CoalescedRun, CallsDuringARunShareOneMoreRunAndReturnAfterIt) {
  HeldWork work;
  CoalescedRun run([&] { work(); });
  std::vector<std::future<int>> calls;
  auto call = [&] { return std::async(std::launch::async, [&] { run.run(); return work.ended(); }); };
  calls.push_back(call());
  ASSERT_TRUE(work.waitBegun(1));
  for (int i = 0; i < 9; ++i) calls.push_back(call());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return run.callers() == 10; }));

  work.releaseOne();
  ASSERT_TRUE(work.waitBegun(2));
  EXPECT_EQ(calls[0].get(), 1);  // the first call returns on its own run
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  work.releaseOne();
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].get(), 2);
  EXPECT_EQ(work.begun(), 2);
  EXPECT_EQ(run.callers(), 0u);
}

// A call during the shared run is not answered by it: it begins a third.
TEST(CoalescedRun, ACallDuringTheFollowingRunWaitsForAnother) {
  HeldWork work;
  CoalescedRun run([&] { work(); });
  auto first = std::async(std::launch::async, [&] { run.run(); });
  ASSERT_TRUE(work.waitBegun(1));
  auto second = std::async(std::launch::async, [&] { run.run(); });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return run.callers() == 2; }));
  work.releaseOne();
  ASSERT_TRUE(work.waitBegun(2));
  auto third = std::async(std::launch::async, [&] { run.run(); return work.ended(); });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return run.callers() == 2; }));
  work.releaseOne();
  second.get();
  work.releaseOne();
  EXPECT_EQ(third.get(), 3);
  first.get();
  EXPECT_EQ(work.begun(), 3);
}

TEST(CoalescedRun, CallsOneAfterAnotherEachRunAndAFailureReachesItsCaller) {
  int runs = 0;
  CoalescedRun run([&] {
    if (++runs == 2) throw std::runtime_error("refused");
  });
  run.run();
  EXPECT_THROW(run.run(), std::runtime_error);
  run.run();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(run.callers(), 0u);
}

}  // namespace
