// The charge-configuration fetch waits for the cloud on the cloud worker:
// a slow cloud holds up neither the periodic worker nor what waits for it,
// and a fetch that falls due while the last one runs is not lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "platform/env.h"
#include "platform/fake_env.h"
#include "platform/net.h"
#include "service/cloud/charge_config.h"
#include "service/journal/database_manager.h"
#include "service/manager/main_manager.h"
#include "sim/relay/relay_simulator.h"
#include "tests/cloud/cloud_fixture.h"
#include "tests/support/counting_env.h"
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

using testing_support::CountingEnv;

// What makes a fetch due while the last one still runs, and the nid the
// next fetch must carry.
struct DueCase {
  const char* name;
  std::function<void(kqsim::RelaySimulator&, MainManager&, platform::FakeEnv&)> makeDue;
  const char* nid;
};

// A pass that finds the fetch due but cannot start it (the last one still
// runs) leaves it due: the fetch starts at the first pass after the last one
// ended, not 600 s later. The fake clock moves only by the period of a
// pass at a time, so nothing but that rule can bring the fetch.
TEST(ChargeConfigFetch, AFetchDueWhileTheLastOneRunsStartsOnceThatOneEnds) {
  const std::vector<DueCase> cases = {
      {"a new nid",
       [](kqsim::RelaySimulator& relay, MainManager& manager, platform::FakeEnv&) {
         relay.setToken("2002", "t2");
         ASSERT_TRUE(relay.sendToken());
         ASSERT_TRUE(WaitUntil([&] { return manager.identity().nid() == "2002"; }));
       },
       "2002"},
      {"the period passed",
       [](kqsim::RelaySimulator&, MainManager&, platform::FakeEnv& env) { env.advance(601s); },
       "1001"},
  };
  for (const DueCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    testing_support::CloudSite cloud;
    ASSERT_TRUE(cloud.ready());
    kqsim::RelaySimulator relay{kqsim::RelayOptions{}};
    ASSERT_TRUE(relay.start());
    CountingEnv env;
    env.setWall(1700000000);

    testing_support::TempDir home;
    DatabaseManager journal(home.path());
    ManagerConfig config;
    config.relayIp = *platform::ParseIpv4("127.0.0.1");
    config.relayPort = relay.port();
    config.httpAddress = "127.0.0.1";
    config.httpPort = 0;
    config.periodicPeriod = 20ms;
    config.localIp = [] { return std::string("10.0.0.5"); };
    config.chargeConf = home.path() / "charge.conf";
    config.cloudUrl = cloud.url();
    config.caFile = cloud.pki().caFile.string();
    MainManager manager(config, journal, env);
    ASSERT_TRUE(manager.start());
    const auto fetchFor = [](const std::string& nid) {
      return [nid](const kqsim::CloudRequestRecord& r) {
        return r.path == kqsim::kCloudConfigPath && r.body.rfind("nid=" + nid + "&", 0) == 0;
      };
    };
    // The periodic thread and the link's watchdog wait on this clock: a
    // move made while both sleep brings one periodic pass.
    const auto passUntil = [&](const std::function<bool()>& done) {
      return WaitUntil([&] {
        if (done()) return true;
        if (env.waitForSleepers(2, 0ms)) env.advance(config.periodicPeriod);
        return false;
      });
    };
    const auto fetched = [&](const std::string& nid, std::size_t from) {
      return [&, nid, from] { return cloud.sim().waitForRequest(fetchFor(nid), 0ms, from).has_value(); };
    };
    ASSERT_TRUE(passUntil(fetched("1001", 0)));

    // A fetch that runs until released.
    kqsim::CloudReply held = kqsim::CloudReply::answer(200, R"({"flag":1,"msg":"2"})");
    held.delay = 1h;
    cloud.sim().setReply(kqsim::kCloudConfigPath, held);
    const std::size_t before = cloud.sim().requestCount();
    env.advance(601s);
    ASSERT_TRUE(passUntil(fetched("1001", before)));
    const std::size_t running = cloud.sim().requestCount();

    c.makeDue(relay, manager, env);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Only passes read this clock now (the running fetch read it at its
    // start): wait for one that found the fetch due and could not start it.
    const int readings = env.readings();
    ASSERT_TRUE(passUntil([&] { return env.readings() > readings; })) << "no pass came";
    cloud.sim().resetReply(kqsim::kCloudConfigPath);
    cloud.sim().releaseDelayed();

    EXPECT_TRUE(passUntil(fetched(c.nid, running)));
    manager.stop();
  }
}

}  // namespace
