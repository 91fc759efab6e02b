// The service's metric families and its status snapshot, taken from real
// parts: a journal on a temporary folder, a link without a relay, a cafe
// identity, the adapter slot on a platform that is up at once, and the
// command pipeline with its intake.
#include "service/manager/service_metrics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/fake_env.h"
#include "service/adapters/charge_adapter.h"
#include "service/journal/database_manager.h"
#include "service/link/cafe_identity.h"
#include "service/link/link_session.h"
#include "service/manager/adapter_slot.h"
#include "service/manager/command_pipeline.h"
#include "service/manager/periodic_scheduler.h"
#include "service/tasks/task_registry.h"
#include "tests/link/link_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The position of line in text; npos when it is not a whole line there.
std::size_t LineAt(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n");
}

TEST(ServiceMetrics, HandlesCountIntoOneRegistryInTheFamiliesOrder) {
  platform::FakeEnv env;
  ServiceMetrics metrics(env);
  metrics.commands().add("1003");
  metrics.reconnects().add();
  metrics.billingDuration().observe(0.25);
  metrics.cloudDuration().observe(1.5);
  const std::string text = "\n" + metrics.registry().text();
  // Every reply code is there from the start, so that a rate sees the first one.
  const std::size_t commands = LineAt(text, "kqchadapter_commands_total{code=\"0\"} 0");
  ASSERT_NE(commands, std::string::npos) << text;
  for (int code = 1000; code <= 1008; ++code) {
    const std::string line = "kqchadapter_commands_total{code=\"" + std::to_string(code) + "\"} ";
    EXPECT_NE(LineAt(text, line + (code == 1003 ? "1" : "0")), std::string::npos) << text;
  }
  const std::size_t reconnects = LineAt(text, "kqchadapter_link_reconnects_total 1");
  const std::size_t billing = LineAt(text, "kqchadapter_billing_request_duration_seconds_sum 0.25");
  const std::size_t cloud = LineAt(text, "kqchadapter_cloud_request_duration_seconds_sum 1.5");
  ASSERT_NE(reconnects, std::string::npos) << text;
  ASSERT_NE(billing, std::string::npos) << text;
  ASSERT_NE(cloud, std::string::npos) << text;
  EXPECT_LT(commands, reconnects);
  EXPECT_LT(reconnects, billing);
  EXPECT_LT(billing, cloud);
}

class ServiceStatusSources : public ::testing::Test {
 protected:
  ServiceStatusSources() {
    mEnv.setWall(1'800'000'000);
    EXPECT_TRUE(mJournal.start());
    std::ofstream(mHome.path() / "charge.conf") << "[config]\nclass=5\n";  // up at once
    TaskContext parts;
    parts.journal = &mJournal;
    parts.outbox = &mOutbox;
    parts.identity = &mIdentity;
    parts.commands = mMetrics.commands();
    parts.env = &mEnv;
    // No key prefix: every command is refused, which is all these tests need.
    mCommands = std::make_unique<CommandPipeline>(std::move(parts), "", 0min, mEnv);
    mMetrics.watch({&mLink, &mIdentity, &mSlot, &mJournal, &mCommands->tasks()});
  }
  ~ServiceStatusSources() override {
    mSlot.stop();
    mJournal.close();
  }

  void startAdapter() {
    AdapterContext context;
    context.chargeConf = mHome.path() / "charge.conf";
    context.runtimeDir = mHome.path();
    context.outbox = &mOutbox;
    context.env = &mEnv;
    mSlot.start(std::move(context));
  }

  platform::FakeEnv mEnv;
  testing_support::LogCapture mLog{&mEnv};
  testing_support::TempDir mHome;
  ServiceMetrics mMetrics{mEnv};
  DatabaseManager mJournal{mHome.path()};
  std::vector<std::string> mPosted;
  testing_support::FunctionOutbox mOutbox{
      [this](std::string text) { mPosted.push_back(std::move(text)); }};
  CafeIdentity mIdentity;
  LinkSession mLink{LinkConfig{}, LinkHandlers{}, mEnv};  // no relay configured
  PeriodicScheduler mPeriodic{1h, PeriodicScheduler::Work{}, mEnv};
  AdapterSlot mSlot{mPeriodic};
  std::unique_ptr<CommandPipeline> mCommands;
};

TEST_F(ServiceStatusSources, TheSnapshotShowsWhatEachPartShows) {
  mIdentity.updateNetbarInfo(R"({"data":{"nid":"1001","token":"t"},"type":"token"})");
  ASSERT_EQ(mJournal.addOrder({300, 0, "cwfzc", "SN-1", "PC01", "10.0.0.1"}), 0);
  startAdapter();
  mMetrics.markStart("1.2.3.4");
  mEnv.advance(90s);
  mMetrics.fetches().note(mEnv.wallNow(), true);

  const ServiceStatus status = mMetrics.status();
  EXPECT_EQ(status.version, "1.2.3.4");
  EXPECT_EQ(status.uptimeSeconds, 90);
  EXPECT_FALSE(status.link.configured);
  EXPECT_FALSE(status.link.open);
  EXPECT_EQ(status.link.queued, 0u);
  EXPECT_EQ(status.nid, "1001");
  EXPECT_EQ(status.billing.platformClass, 5);
  EXPECT_TRUE(status.billing.up);
  EXPECT_FALSE(status.billing.lastReport.has_value());
  EXPECT_EQ(status.journal.orders, (std::map<int, std::int64_t>{{0, 1}}));
  EXPECT_GT(status.journal.fileBytes, 0u);
  EXPECT_EQ(status.tasksRunning, 0u);
  ASSERT_TRUE(status.cloud.lastFetch.has_value());
  EXPECT_EQ(*status.cloud.lastFetch, mEnv.wallNow());
  EXPECT_TRUE(status.cloud.lastFetchOk);
  EXPECT_EQ(status.cloud.flags, g_chargeConfigFlags.load());
}

// The pipeline's intake answers with the local address it was given and
// counts the answer into the service's family.
TEST_F(ServiceStatusSources, TheIntakeRepliesFromTheLocalAddressAndIsCounted) {
  mCommands->setLocalIp("10.0.0.5");
  mCommands->start();  // late confirmations off: nothing starts
  mCommands->onCommandMessage(
      R"({"type":"forward","event":"cwfzc","data":{"ip":"10.0.0.9","sn":"S1","data":"x"}})");
  ASSERT_EQ(mPosted.size(), 1u);
  EXPECT_NE(mPosted[0].find("\"ip\":\"10.0.0.5\""), std::string::npos) << mPosted[0];
  EXPECT_NE(mPosted[0].find("1003"), std::string::npos) << mPosted[0];
  EXPECT_EQ(mLog.count("late confirmations on"), 0);
  const std::string text = "\n" + mMetrics.registry().text();
  EXPECT_NE(LineAt(text, "kqchadapter_commands_total{code=\"1003\"} 1"), std::string::npos);
  EXPECT_EQ(mCommands->tasks().size(), 0u);
  mCommands->stop();
}

}  // namespace
