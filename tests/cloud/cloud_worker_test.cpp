// The pool that runs cloud jobs: order, a bounded stop, threads the system
// refuses, and a slow cloud that must not make the jobs wait for each other.
#include "service/cloud/cloud_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "service/cloud/order_confirm.h"
#include "tests/cloud/cloud_fixture.h"
#include "tests/support/deaf_listener.h"
#include "tests/support/log_capture.h"
#include "tests/support/silent_listener.h"
#include "tests/support/wait.h"

namespace {

using kqsim::CloudReply;
using testing_support::CloudSite;
using testing_support::kCloudWait;
using testing_support::WaitUntil;

// A door jobs wait at until a test opens it.
class Gate {
 public:
  // The predicate is checked before sleeping, so a job that arrives after open() passes straight
  // through, and a spurious wake-up sends it back to sleep.
  void wait() {
    std::unique_lock<std::mutex> hold(mLock);
    mOpened.wait(hold, [this] { return mOpen; });
  }
  void open() {
    {
      // The flag changes under the mutex, so a waiter cannot test it, miss the notification and
      // then sleep for good.
      std::lock_guard<std::mutex> hold(mLock);
      mOpen = true;
    }
    mOpened.notify_all();
  }

 private:
  std::mutex mLock;
  std::condition_variable mOpened;
  // Nothing sets this back to false, so a gate opens once and each test makes its own.
  bool mOpen = false;
};

// The vector has no lock: the pool's one thread writes it, and the test reads it after all jobs
// are done and the worker has stopped.
TEST(CloudWorkerTest, OneThreadRunsJobsInPostingOrder) {
  std::vector<int> order;
  std::atomic<int> done{0};
  CloudWorker worker(1);
  for (int i = 0; i < 100; ++i) {
    worker.post([&order, &done, i] {
      order.push_back(i);
      // Counting after the push means that a reader who sees 100 also sees all 100 entries.
      ++done;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return done == 100; }));
  worker.stop();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(CloudWorkerTest, StopDropsQueuedJobsWithALineEachThenJobsRunOnThePostingThread) {
  testing_support::LogCapture log;
  CloudWorker worker(1);
  Gate gate;
  std::atomic<bool> running{false};
  std::atomic<int> queuedRan{0};
  worker.post([&] {
    running = true;
    gate.wait();
  });
  // The first job must have left the queue before the stop, or it could be dropped too and give a
  // fourth line.
  ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
  for (const char* sn : {"SN1", "SN2", "SN3"}) {
    worker.post([&] { ++queuedRan; }, std::string("order ") + sn + " confirmation");
  }

  // Without a client to cancel, the running job ends in its own time.
  std::thread stopper([&] { worker.stop(); });
  // The lines must appear while the first job is still held at the gate. Opening the gate earlier
  // would let the thread take queued jobs before the stop reached them.
  ASSERT_TRUE(WaitUntil([&] { return log.count("cloud job abandoned at stop") == 3; }));
  gate.open();
  stopper.join();

  EXPECT_EQ(queuedRan.load(), 0);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "[Warning] cloud job abandoned at stop: order SN1 confirmation.",
                                "[Warning] cloud job abandoned at stop: order SN2 confirmation.",
                                "[Warning] cloud job abandoned at stop: order SN3 confirmation."}));
  std::thread::id ranOn;
  // No waiting is needed before the check below, because after a stop post() runs the job before
  // it returns.
  worker.post([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// An exception that leaves a thread's function ends the whole process, so the worker has to catch
// it; the second job then shows that the pool still serves its queue.
TEST(CloudWorkerTest, AThrowingJobDoesNotEndItsThread) {
  CloudWorker worker(1);
  std::atomic<bool> ran{false};
  worker.post([] { throw std::runtime_error("boom"); });
  worker.post([&] { ran = true; });
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
}

// A cloud that keeps every request waiting: the time-outs are far longer
// than the bound, and two running jobs plus three queued ones would add up.
struct StuckCloud {
  const char* name;
  // A function rather than a string, because the simulator's port is known only once the round's
  // site exists.
  std::function<std::string(CloudSite&)> url;
  bool reachesServer;  // the requests themselves arrive
};

TEST(CloudWorkerStopTest, StopEndsPromptlyWhateverTheCloudDoes) {
  testing_support::DeafListener deaf;
  ASSERT_TRUE(deaf.ready());
  testing_support::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::vector<StuckCloud> clouds = {
      {"never accepts",
       [&](CloudSite&) { return "https://127.0.0.1:" + std::to_string(deaf.port()); }, false},
      {"silent after accepting",
       [&](CloudSite&) { return "https://127.0.0.1:" + std::to_string(silent.port()); }, false},
      {"never answers a request", [](CloudSite& site) { return site.url(); }, true},
  };
  for (const StuckCloud& cloud : clouds) {
    SCOPED_TRACE(cloud.name);
    testing_support::LogCapture log;
    CloudSite site;
    ASSERT_TRUE(site.ready());
    CloudReply never = CloudReply::answer(200, R"({"status":200})");
    never.delay = std::chrono::hours(1);
    site.sim().setReply(kqsim::kCloudChargedPath, never);
    CloudClientOptions options = site.options();
    options.baseUrl = cloud.url(site);
    options.connectTimeout = std::chrono::minutes(5);
    options.readTimeout = std::chrono::minutes(5);
    CloudClient client(options);

    std::mutex lock;
    std::vector<CloudConfirmation> results;
    {
      CloudWorker worker(2, &client);
      for (int i = 0; i < 5; ++i) {
        const std::string sn = "SN" + std::to_string(i);
        worker.post(
            [&, sn] {
              const CloudConfirmation result = ConfirmOrderCharged(client, sn, "C", "1001", "t");
              std::lock_guard<std::mutex> hold(lock);
              results.push_back(result);
            },
            "order " + sn + " confirmation");
      }
      ASSERT_TRUE(WaitUntil([&] { return client.socketsInFlight() == 2; }, kCloudWait));
      if (cloud.reachesServer) {
        ASSERT_TRUE(WaitUntil([&] { return site.sim().requestCount() == 2; }, kCloudWait));
      }
      const auto stopping = std::chrono::steady_clock::now();
      worker.stop();
      EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(30));

      ASSERT_EQ(results.size(), 2u) << "the two running ones ended, the queued ones never ran";
      for (const CloudConfirmation& result : results) {
        EXPECT_TRUE(result.abandoned);
        EXPECT_FALSE(result.confirmed);
      }
      EXPECT_EQ(log.count("[Warning] cloud job abandoned at stop: order SN"), 3);
      // Posted after the stop: on this thread, and over at once.
      worker.post(
          [&] { EXPECT_TRUE(ConfirmOrderCharged(client, "SN9", "C", "1001", "t").abandoned); });
    }
    EXPECT_EQ(site.sim().requestCount(), cloud.reachesServer ? 2u : 0u);
  }
}

// Every posted job runs exactly once, also when the system refuses threads.
TEST(CloudWorkerThreadsTest, WithNoThreadAtAllEachJobRunsOnThePostingThread) {
  testing_support::LogCapture log;
  // Throws what the std::thread constructor throws when the system has no thread to give.
  const CloudWorker::ThreadStarter refuse = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  CloudWorker worker(4, nullptr, refuse);
  std::vector<std::thread::id> ranOn;
  for (int i = 0; i < 3; ++i) worker.post([&] { ranOn.push_back(std::this_thread::get_id()); });
  EXPECT_EQ(ranOn, std::vector<std::thread::id>(3, std::this_thread::get_id()));
  // One warning for each of the three posts: a refusal is not remembered, and the next post tries
  // again.
  EXPECT_EQ(log.count("[Warning] cloud thread not started: "), 3);
}

TEST(CloudWorkerThreadsTest, AJobWhoseThreadIsRefusedRunsOnAThreadThatExists) {
  testing_support::LogCapture log;
  std::atomic<int> started{0};
  const CloudWorker::ThreadStarter onlyOne = [&](std::function<void()> body) {
    // The first call sees 0 and gets its thread; the second sees 1 and is refused, as are all
    // after it.
    if (started++ > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  };
  CloudWorker worker(4, nullptr, onlyOne);
  Gate gate;
  std::mutex lock;
  // A multiset keeps duplicates, so a job that ran twice would show, where a set would hide it.
  std::multiset<int> ran;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 5; ++i) {
    worker.post([&, i] {
      if (i == 0) gate.wait();  // busy, so that the next ones want threads of their own
      std::lock_guard<std::mutex> hold(lock);
      ran.insert(i);
      threads.insert(std::this_thread::get_id());
    });
  }
  // At least one refusal is asked for, not an exact number, so the test does not fix how often the
  // pool tries again.
  EXPECT_GT(log.count("[Warning] cloud thread not started: "), 0);
  gate.open();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> hold(lock);
    return ran.size() == 5;
  }));
  worker.stop();
  EXPECT_EQ(ran, (std::multiset<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "the pool's one thread ran them all";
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
  std::atomic<int> done{0};
  // Jobs waiting on the cloud at the same moment, and the most seen: each
  // waits a whole second for its answer, so a pool that runs them side by
  // side has several under way at once whatever the machine's load.
  std::atomic<int> running{0};
  std::atomic<int> mostRunning{0};

  CloudWorker worker(CloudWorker::kDefaultThreads, &client);
  for (int i = 0; i < kJobs; ++i) {
    worker.post([&, i] {
      int now = ++running;
      int most = mostRunning.load();
      while (now > most && !mostRunning.compare_exchange_weak(most, now)) {
      }
      confirmed += ConfirmOrderCharged(client, "SN" + std::to_string(i), "C", "1001", "sim-token")
                       .confirmed;
      --running;
      ++done;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return done == kJobs; }, std::chrono::seconds(120)));
  worker.stop();

  EXPECT_EQ(confirmed.load(), kJobs);
  EXPECT_GE(mostRunning.load(), 2) << "the confirmations waited for each other";
  EXPECT_LE(mostRunning.load(), static_cast<int>(CloudWorker::kDefaultThreads));
}

}  // namespace
