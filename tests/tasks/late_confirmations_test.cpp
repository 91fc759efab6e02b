// Late confirmations with a real journal file, the HTTPS cloud simulator and
// a cloud worker, on a clock the test moves a minute at a time.
#include "service/tasks/late_confirmations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/fake_env.h"
#include "service/cloud/cloud_client.h"
#include "service/cloud/cloud_worker.h"
#include "service/journal/database_manager.h"
#include "service/tasks/charge_tasks.h"
#include "service/tasks/task_context.h"
#include "service/tasks/task_registry.h"
#include "tests/cloud/cloud_fixture.h"
#include "tests/journal/journal_test_util.h"
#include "tests/link/link_fakes.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using journal_test::RawDb;
using testing_support::WaitUntil;

constexpr std::int64_t kT0 = 1'800'000'000;  // the orders' time, seconds since 1970

// The state and text of an order's row in the journal file.
struct RowState {
  std::string state;
  std::string info;
  bool operator==(const RowState& other) const { return state == other.state && info == other.info; }
};
std::ostream& operator<<(std::ostream& out, const RowState& row) {
  return out << "{" << row.state << ", " << row.info << "}";
}

class LateConfirmationsTest : public ::testing::Test {
 protected:
  LateConfirmationsTest()
      : mJournal(mDir.path(), Journal(&mJournalClock)), mCloud(mSite.options()), mWorker(4, &mCloud) {
    mClock.setWall(kT0);
    mJournalClock.setWall(kT0);
    EXPECT_TRUE(mJournal.start());
    mContext.journal = &mJournal;
    mContext.registry = &mRegistry;
    mContext.cloud = &mCloud;
    mContext.cloudWorker = &mWorker;
    mContext.identity = &mIdentity;
    mContext.outbox = &mOutbox;
  }
  ~LateConfirmationsTest() override {
    // The worker's jobs reach back into the late confirmations: they end first.
    if (mLate) mLate->stop();
    mWorker.stop();
    mThreadlessWorker.stop();
    mLate.reset();
    mJournal.close();
  }

  // The journal keeps its own clock, which stays where the orders were made:
  // its maintenance never runs, and the loop's clock moves alone.
  static DatabaseManager::Options Journal(platform::Env* env) {
    DatabaseManager::Options options = journal_test::NoMaintenance();
    options.env = env;
    return options;
  }

  // An order that billing carried out and whose confirmation failed at created.
  void seedUnconfirmed(const std::string& command, const std::string& sn,
                       std::int64_t created = kT0, int state = 1) {
    mJournalClock.setWall(created);
    ASSERT_EQ(mJournal.addOrder(OrderRecord{100, 5, command, sn, "PC-01", "10.0.0.9"}), 0);
    ASSERT_EQ(mJournal.updateOrderCard(sn, "C-" + sn), 0);
    ASSERT_EQ(mJournal.updateOrderState(sn, state, "(访问中心接口失败:500)"), 0);
  }
  void start(std::chrono::minutes maxDelay) {
    mLate = std::make_unique<LateConfirmations>(mContext, maxDelay, mClock);
    mLate->start();
    settle();
  }
  // Waits until the loop has done what fell due and every attempt has ended.
  void settle() {
    ASSERT_TRUE(mClock.waitForSleepers(1, 10s));
    ASSERT_TRUE(WaitUntil([&] { return mLate->attemptsRunning() == 0; }, 10s));
    ASSERT_TRUE(mClock.waitForSleepers(1, 10s));
  }
  void advanceMinute() {
    mClock.advance(1min);
    settle();
  }
  RowState row(const std::string& sn) {
    RawDb file(mJournal.filePath());
    const auto rows = file.query("select state, info from tOrder where sn = ?1", {sn});
    if (rows.size() != 1) return {"no row", ""};
    return {*rows[0][0], *rows[0][1]};
  }
  kqsim::CloudSimulator& cloud() { return mSite.sim(); }

  testing_support::TempDir mDir;
  platform::FakeEnv mClock;
  platform::FakeEnv mJournalClock;
  testing_support::LogCapture mLog;
  testing_support::CloudSite mSite;
  DatabaseManager mJournal;
  CloudClient mCloud;
  CloudWorker mWorker;
  // One that the system refuses every thread: it runs each job on the
  // thread that posts it.
  CloudWorker mThreadlessWorker{4, &mCloud, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }};
  TaskRegistry mRegistry;
  testing_support::FixedCafeIdentity mIdentity{"1001", "sim-token"};
  testing_support::FunctionOutbox mOutbox{[](std::string) {}};
  TaskContext mContext;
  std::unique_ptr<LateConfirmations> mLate;
};

// Each attempt fails: they come 1 minute after the failed confirmation,
// then 2, 4, 8 ... minutes apart up to the setting, and none later than
// 24 h after the order; each writes one line and the order stays in state 1.
TEST_F(LateConfirmationsTest, BackOffDoublesUpToTheSettingAndEndsWithin24Hours) {
  ASSERT_TRUE(mSite.ready());
  cloud().setReply(kqsim::kCloudChargedPath, kqsim::CloudReply::answer(500, ""));
  seedUnconfirmed("cwfzc", "S1");
  start(60min);

  std::vector<int> attemptMinutes;
  for (int minute = 1; minute <= 25 * 60; ++minute) {
    const std::size_t before = cloud().requestCount();
    advanceMinute();
    const std::size_t made = cloud().requestCount() - before;
    ASSERT_LE(made, 1u) << "at minute " << minute;
    if (made == 1) attemptMinutes.push_back(minute);
  }
  std::vector<int> expected = {1, 3, 7, 15, 31, 63};
  for (int minute = 123; minute <= 24 * 60; minute += 60) expected.push_back(minute);
  EXPECT_EQ(attemptMinutes, expected);

  EXPECT_EQ(mLog.count("[Warning] order S1 late confirmation attempt 1 failed:500, next in 2 min."), 1);
  EXPECT_EQ(mLog.count("[Warning] order S1 late confirmation attempt 6 failed:500, next in 60 min."), 1);
  EXPECT_EQ(mLog.count("[Warning] order S1 late confirmation attempt " +
                       std::to_string(expected.size()) + " failed:500, no more attempts."),
            1);
  EXPECT_EQ(mLog.count("late confirmation"), static_cast<int>(expected.size()));
  EXPECT_EQ(row("S1"), (RowState{"1", "(访问中心接口失败:500)"}));
}

// A success sets state 2 with the command's own success text, through the
// command's own confirmation; other states and orders past 24 h are left.
TEST_F(LateConfirmationsTest, SuccessSettlesEachCommandWithItsOwnText) {
  ASSERT_TRUE(mSite.ready());
  seedUnconfirmed("cspkk", "D1");
  seedUnconfirmed("cwfzc", "T1");
  seedUnconfirmed("cwfpj", "A1");
  seedUnconfirmed("cwfzc", "OLD", kT0 - 24 * 3600 - 1);
  seedUnconfirmed("cwfzc", "NEW", kT0, 0);
  seedUnconfirmed("cwfzc", "DONE", kT0, 2);
  start(10min);
  EXPECT_EQ(cloud().requestCount(), 0u) << "nothing before its first minute";
  advanceMinute();

  const auto requests = cloud().requests();
  ASSERT_EQ(requests.size(), 3u);
  const struct {
    const char* sn;
    const char* path;
    const char* body;
    const char* text;
  } cases[] = {
      {"D1", kqsim::kCloudSpendPath, R"({"order_sn":"D1", "paid_amount":100, "net_card_no":"C-D1"})",
       "(卡扣成功)"},
      {"T1", kqsim::kCloudChargedPath, R"({"sn":"T1", "net_card_no":"C-T1"})", "(充值成功)"},
      {"A1", kqsim::kCloudChargedPath, R"({"sn":"A1", "net_card_no":"C-A1"})", "(派奖成功)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sn);
    const auto request = std::find_if(requests.begin(), requests.end(),
                                      [&](const auto& r) { return r.body == c.body; });
    ASSERT_NE(request, requests.end());
    EXPECT_EQ(request->path, c.path);
    EXPECT_TRUE(request->identityOk);
    EXPECT_EQ(row(c.sn), (RowState{"2", c.text}));
    EXPECT_EQ(mLog.count(std::string("[Info] order ") + c.sn + " confirmed late, attempt 1."), 1);
  }
  EXPECT_EQ(row("OLD").state, "1");
  EXPECT_EQ(row("NEW").state, "0");
  EXPECT_EQ(mLog.count("notify center spkk"), 0) << "one line per attempt";

  for (int i = 0; i < 10; ++i) advanceMinute();
  EXPECT_EQ(cloud().requestCount(), 3u);
}

// The attempt runs on the thread that finds it due, which must not hold
// the lock the attempt takes when it ends.
TEST_F(LateConfirmationsTest, AnAttemptRunsWhenTheWorkerCanStartNoThread) {
  ASSERT_TRUE(mSite.ready());
  mContext.cloudWorker = &mThreadlessWorker;
  seedUnconfirmed("cwfzc", "T1");
  start(10min);
  advanceMinute();
  EXPECT_EQ(cloud().requestCount(), 1u);
  EXPECT_EQ(row("T1"), (RowState{"2", "(充值成功)"}));
  EXPECT_EQ(mLog.count("[Info] order T1 confirmed late, attempt 1."), 1);
  EXPECT_EQ(mLog.count("[Warning] cloud thread not started: "), 1);
}

// An attempt that hangs keeps the next one of its order from starting, and
// an order whose task still runs gets none until the task has left.
TEST_F(LateConfirmationsTest, NeverTwoAttemptsForAnOrderAtOnce) {
  ASSERT_TRUE(mSite.ready());
  kqsim::CloudReply slow = kqsim::CloudReply::answer(500, "");
  slow.delay = 60s;
  cloud().setReply(kqsim::kCloudChargedPath, slow);
  seedUnconfirmed("cwfzc", "SLOW");
  seedUnconfirmed("cwfzc", "TASK");
  CommandPayload payload;
  payload.sn = "TASK";
  ASSERT_TRUE(mRegistry.add(std::make_shared<WfzcTask>(mContext, payload, "10.0.0.9")));
  start(1min);

  mClock.advance(1min);
  ASSERT_TRUE(cloud().waitForRequest([](const auto& r) { return r.body.find("SLOW") != std::string::npos; }, 10s));
  for (int i = 0; i < 10; ++i) {
    mClock.advance(1min);
    ASSERT_TRUE(mClock.waitForSleepers(1, 10s));
  }
  EXPECT_EQ(cloud().requestCount(), 1u);
  EXPECT_EQ(mLate->attemptsRunning(), 1u);

  cloud().setReply(kqsim::kCloudChargedPath, kqsim::CloudReply::answer(200, R"({"status":200})"));
  cloud().releaseDelayed();
  settle();
  mRegistry.remove("TASK");
  advanceMinute();
  advanceMinute();
  const auto requests = cloud().requests();
  const auto of = [&](const char* sn) {
    return std::count_if(requests.begin(), requests.end(),
                         [&](const auto& r) { return r.body.find(sn) != std::string::npos; });
  };
  EXPECT_EQ(of("SLOW"), 2);
  EXPECT_EQ(of("TASK"), 1);
  EXPECT_EQ(row("SLOW").state, "2");
  EXPECT_EQ(row("TASK").state, "2");
}

// The stop waits for no attempt: the one that hangs at the cloud is cut,
// logged, and its order stays in state 1.
TEST_F(LateConfirmationsTest, StopCutsAnAttemptThatHangs) {
  ASSERT_TRUE(mSite.ready());
  kqsim::CloudReply hanging = kqsim::CloudReply::answer(200, R"({"status":200})");
  hanging.delay = 300s;
  cloud().setReply(kqsim::kCloudChargedPath, hanging);
  seedUnconfirmed("cwfzc", "S1");
  start(5min);
  mClock.advance(1min);
  ASSERT_TRUE(cloud().waitForRequest([](const auto&) { return true; }, 10s));

  mLate->stop();
  mWorker.stop();
  EXPECT_EQ(mLate->attemptsRunning(), 0u);
  EXPECT_EQ(mLog.count("[Warning] order S1 late confirmation abandoned at stop, it stays in state 1."), 1);
  EXPECT_EQ(row("S1"), (RowState{"1", "(访问中心接口失败:500)"}));
}

}  // namespace

namespace {

UnconfirmedOrder PendingOrder(const std::string& sn, const std::string& command = "cwfzc") {
  UnconfirmedOrder order;
  order.sn = sn;
  order.command = command;
  order.som = 100;
  order.card = "C-" + sn;
  order.created = kT0;
  order.updated = kT0;
  return order;
}

}  // namespace

// "Confirm now" without the loop's thread (late confirmations off): the
// same request and lines as a late attempt, state 2 on success; refused
// while the order's task or an attempt of it runs.
TEST_F(LateConfirmationsTest, ConfirmNowRunsOneAttemptAtOnceWithoutTheLoop) {
  ASSERT_TRUE(mSite.ready());
  seedUnconfirmed("cwfzc", "T1");
  seedUnconfirmed("cwfzc", "TASK");
  LateConfirmations late(mContext, 0min, mClock);
  EXPECT_EQ(late.stateOf(PendingOrder("T1")).attempts, 0);
  EXPECT_EQ(late.stateOf(PendingOrder("T1")).next, kT0 + 60) << "due a minute after its change";

  cloud().setReply(kqsim::kCloudChargedPath, kqsim::CloudReply::answer(500, ""));
  ASSERT_EQ(late.confirmNow(PendingOrder("T1")), ConfirmStart::kQueued);
  ASSERT_TRUE(WaitUntil([&] { return late.attemptsRunning() == 0; }, 10s));
  EXPECT_EQ(mLog.count("[Info] order T1 confirmation asked on the control port, attempt 1."), 1);
  // Switched off, nothing tries again but another "confirm now".
  EXPECT_EQ(mLog.count("[Warning] order T1 late confirmation attempt 1 failed:500, no more attempts."), 1);
  EXPECT_EQ(late.stateOf(PendingOrder("T1")).attempts, 1);
  EXPECT_FALSE(late.stateOf(PendingOrder("T1")).next);

  cloud().setReply(kqsim::kCloudChargedPath, kqsim::CloudReply::answer(200, R"({"status":200})"));
  ASSERT_EQ(late.confirmNow(PendingOrder("T1")), ConfirmStart::kQueued);
  ASSERT_TRUE(WaitUntil([&] { return late.attemptsRunning() == 0; }, 10s));
  EXPECT_EQ(mLog.count("[Info] order T1 confirmed late, attempt 2."), 1);
  EXPECT_EQ(row("T1"), (RowState{"2", "(充值成功)"}));
  EXPECT_EQ(cloud().requests().back().body, R"({"sn":"T1", "net_card_no":"C-T1"})");

  CommandPayload payload;
  payload.sn = "TASK";
  ASSERT_TRUE(mRegistry.add(std::make_shared<WfzcTask>(mContext, payload, "10.0.0.9")));
  EXPECT_EQ(late.confirmNow(PendingOrder("TASK")), ConfirmStart::kRunning);
  mRegistry.remove("TASK");
  EXPECT_EQ(late.confirmNow(PendingOrder("X", "refund")), ConfirmStart::kNotConfirmable);
  EXPECT_EQ(cloud().requestCount(), 2u);
  mWorker.stop();
}

TEST_F(LateConfirmationsTest, ConfirmNowRefusesAnOrderWhoseAttemptStillRuns) {
  ASSERT_TRUE(mSite.ready());
  kqsim::CloudReply slow = kqsim::CloudReply::answer(200, R"({"status":200})");
  slow.delay = 60s;
  cloud().setReply(kqsim::kCloudChargedPath, slow);
  seedUnconfirmed("cwfzc", "SLOW");
  LateConfirmations late(mContext, 0min, mClock);
  ASSERT_EQ(late.confirmNow(PendingOrder("SLOW")), ConfirmStart::kQueued);
  ASSERT_TRUE(cloud().waitForRequest([](const auto&) { return true; }, 10s));
  EXPECT_EQ(late.confirmNow(PendingOrder("SLOW")), ConfirmStart::kRunning);
  EXPECT_FALSE(late.stateOf(PendingOrder("SLOW")).next.has_value()) << "none due while one runs";
  cloud().releaseDelayed();
  ASSERT_TRUE(WaitUntil([&] { return late.attemptsRunning() == 0; }, 10s));
  EXPECT_EQ(row("SLOW").state, "2");
  mWorker.stop();
}
