// The pool that runs cloud jobs: order, stop, and a slow cloud that must
// not make the jobs wait for each other.
#include "service/cloud/cloud_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "service/cloud/order_confirm.h"
#include "tests/cloud/cloud_fixture.h"
#include "tests/support/wait.h"

namespace {

using kqsim::CloudReply;
using testing_support::CloudSite;

TEST(CloudWorkerTest, OneThreadRunsJobsInPostingOrder) {
  std::vector<int> order;
  {
    CloudWorker worker(1);
    for (int i = 0; i < 100; ++i) worker.post([&order, i] { order.push_back(i); });
  }  // the destructor runs what is queued
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(CloudWorkerTest, StopRunsEveryQueuedJobThenJobsRunOnThePostingThread) {
  CloudWorker worker(2);
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    worker.post([&] {
      std::unique_lock<std::mutex> hold(lock);
      opened.wait(hold, [&] { return open; });
      ++done;
    });
  }
  for (int i = 0; i < 30; ++i) worker.post([&] { ++done; });
  std::thread opener([&] {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    opened.notify_all();
  });
  worker.stop();
  opener.join();
  EXPECT_EQ(done.load(), 32);

  std::thread::id ranOn;
  worker.post([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(CloudWorkerTest, AThrowingJobDoesNotEndItsThread) {
  CloudWorker worker(1);
  std::atomic<bool> ran{false};
  worker.post([] { throw std::runtime_error("boom"); });
  worker.post([&] { ran = true; });
  EXPECT_TRUE(testing_support::WaitUntil([&] { return ran.load(); }));
}

TEST(CloudWorkerTest, SlowCloudAnswersOverlapAcrossThePool) {
  CloudSite site;
  ASSERT_TRUE(site.ready());
  CloudReply slow = CloudReply::answer(200, R"({"status":200})");
  slow.delay = std::chrono::seconds(1);
  site.sim().setReply("/1001/api/v1/frontend/confirm_order_charged", slow);
  CloudClient client(site.options());
  constexpr int kJobs = 20;
  std::atomic<int> confirmed{0};

  const auto begin = std::chrono::steady_clock::now();
  {
    CloudWorker worker(CloudWorker::kDefaultThreads);
    for (int i = 0; i < kJobs; ++i) {
      worker.post([&, i] {
        confirmed += ConfirmOrderCharged(client, "SN" + std::to_string(i), "C", "1001", "sim-token")
                         .confirmed;
      });
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - begin;

  EXPECT_EQ(confirmed.load(), kJobs);
  // 5 rounds of 1 s with 4 threads; one after the other would take 20 s.
  EXPECT_LT(elapsed, std::chrono::seconds(kJobs / 2));
  EXPECT_GE(elapsed, std::chrono::seconds(kJobs / 4));
}

}  // namespace
