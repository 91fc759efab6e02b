// The charge-configuration fetch waits for the cloud on the cloud worker:
// a slow cloud holds up neither the periodic worker nor what waits for it.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/platform.h"
#include "service/cloud/charge_config.h"
#include "service/journal/database_manager.h"
#include "service/manager/main_manager.h"
#include "tests/cloud/cloud_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::WaitUntil;

TEST(ChargeConfigFetch, ASlowCloudDoesNotHoldThePeriodicWorker) {
  testing_support::LogCapture log;
  testing_support::CloudSite cloud;
  ASSERT_TRUE(cloud.ready());
  kqsim::CloudReply slow = kqsim::CloudReply::answer(200, R"({"flag":1,"msg":"2"})");
  slow.delay = 4500ms;  // within the 5 s read time-out
  cloud.sim().setReply(kqsim::kCloudConfigPath, slow);
  g_chargeConfigFlags = 1;

  testing_support::TempDir home;
  DatabaseManager journal(home.path());
  ManagerConfig config;
  config.httpAddress = "127.0.0.1";
  config.httpPort = 0;
  config.periodicPeriod = 50ms;
  config.localIp = [] { return std::string("10.0.0.5"); };
  config.chargeConf = home.path() / "charge.conf";
  config.cloudUrl = cloud.url();
  config.caFile = cloud.pki().caFile.string();
  MainManager manager(config, journal, *platform::Env::Default());
  ASSERT_TRUE(manager.start());
  ASSERT_TRUE(cloud.sim().waitForRequest(
      [](const kqsim::CloudRequestRecord& r) { return r.path == kqsim::kCloudConfigPath; }, 5s));

  // The restart joins the periodic thread (and takes about 2 s of its own),
  // which must not be inside the fetch.
  const auto started = std::chrono::steady_clock::now();
  manager.restartChargeAdapter();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(cloud.sim().requestCount(), 1u) << "no second fetch while the first runs";
  EXPECT_EQ(g_chargeConfigFlags, 1);
  // The fetch ends in its own time (a stop would cut it short).
  EXPECT_TRUE(WaitUntil([] { return g_chargeConfigFlags == 3; }, 10s));
  manager.stop();
  EXPECT_EQ(cloud.sim().requestCount(), 1u);
}

}  // namespace
