// The adapter with the real stand-in SDK library, the billing simulator and
// the relay simulator.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <utility>
#include <thread>

#include "platform/fake_env.h"
#include "platform/net.h"
#include "sdk/extend_sdk.h"
#include "sdk/extend_sdk_stub.h"
#include "service/adapters/charge_adapter.h"
#include "service/adapters/connection_marker.h"
#include "service/adapters/extend_billing_sdk.h"
#include "service/adapters/extend_connector.h"
#include "service/journal/database_manager.h"
#include "service/manager/main_manager.h"
#include "sim/billing/billing_simulator.h"
#include "sim/relay/relay_simulator.h"
#include "tests/adapters/adapter_site.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_address.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::WaitUntil;

// The SDK always dials port 11138; each run of this suite has a loopback
// address of its own.
const std::string kBillingAddress = testing_support::FreeLoopbackAddress({kExtendServerPort});

kqsim::BillingOptions BillingAt(const std::string& address) {
  kqsim::BillingOptions options;
  options.address = address;
  return options;
}

// Runs a whole MainManager against two simulators in the same process. Neither simulator is
// started here: a test starts the billing side and the relay itself, then calls startManager(), so
// it can seed data first or stop one side midway.
class ExtendIntegrationTest : public ::testing::Test {
 protected:
  // The fixed wall time lets a test compare time stamps exactly. The configuration has to exist
  // before startManager(), as the adapter picks its platform from it; class=1 selects the SDK's
  // platform.
  ExtendIntegrationTest() {
    mEnv.setWall(1'800'000'000);
    writeConf(std::string("[config]\nclass=1\naddr=") + kBillingAddress + "\n");
  }
  // Stops the manager while the simulators, the journal and the clock still exist. The pointer is
  // null when a test ends before startManager().
  ~ExtendIntegrationTest() override {
    if (mManager) mManager->stop();
  }
  // Looks in the directory that startManager() hands over as runtimeDir, so it sees the manager's
  // own marker.
  bool markerHeld() { return testing_support::ChargeMarkerHeld(mRuntime.path()); }

  void writeConf(const std::string& text) { testing_support::WriteChargeConf(mHome.path(), text); }
  // Needs a started relay: its port is read here, and the last step waits for the id that the
  // relay's greeting brings. The function returns void because the ASSERT_ macros leave it with a
  // plain return.
  void startManager() {
    ManagerConfig config;
    config.relayIp = *platform::ParseIpv4("127.0.0.1");
    config.relayPort = mRelay.port();
    config.httpAddress = "127.0.0.1";
    config.httpPort = 0;
    config.periodicPeriod = 100ms;
    // A fixed address instead of the machine's own; it comes back as the sender's ip in the
    // expected report.
    config.localIp = [] { return std::string("10.0.0.5"); };
    config.chargeConf = mHome.path() / "charge.conf";
    config.runtimeDir = mRuntime.path();
    // Does nothing, so the charge.conf written by the test stays the one in force.
    config.fetchChargeConfig = [](MainManager&) {};
    mManager = std::make_unique<MainManager>(config, mJournal, mEnv);
    ASSERT_TRUE(mManager->start());
    // The relay's greeting moves the report rhythm on; let it land first.
    ASSERT_TRUE(WaitUntil([this] { return mManager->identity().nid() == "1001"; }));
  }
  // The next host report after the 30 s rhythm has come round.
  std::optional<std::string> nextHostReport() {
    // Taken before the clock moves, so that a report sent earlier cannot satisfy the wait below.
    const std::size_t from = mRelay.messages().size();
    // The periodic thread and the link's watchdog sleep on this clock.
    EXPECT_TRUE(mEnv.waitForSleepers(2, 5s));
    // One second more than the rhythm, so a report falls due however much of the 30 s had already
    // passed.
    mEnv.advance(31s);
    return mRelay.waitForMessage(
        [](const std::string& m) { return m.find("\"type\":\"chhost\"") != std::string::npos; }, 5s,
        from);
  }

  // Members are destroyed in reverse order, so the manager goes before the directories, clock, log
  // capture, journal and simulators it works with. Keep it declared after them.
  testing_support::TempDir mRuntime;
  testing_support::TempDir mHome;
  platform::FakeEnv mEnv;
  testing_support::LogCapture mLog{&mEnv};
  DatabaseManager mJournal{mHome.path()};
  kqsim::RelaySimulator mRelay{kqsim::RelayOptions{}};
  kqsim::BillingSimulator mBilling{BillingAt(kBillingAddress)};
  std::unique_ptr<MainManager> mManager;
  // Reads the same library flag as the manager's own.
  const ExtendBillingSdk mSdk;
};

// Follows one connection through up, down and up again. The flag, the marker, the log lines and
// the reports to the relay have to agree in each state.
TEST_F(ExtendIntegrationTest, ReportsLoggedOnComputersAndFollowsTheConnection) {
  ASSERT_TRUE(mBilling.seed(R"({"computers":[{"pcName":"PC01","ip":"10.0.0.1","cardNum":"8801"}]})"));
  mBilling.setComputer({"", "10.0.0.2", "8802"});  // no name: not reported
  ASSERT_TRUE(mBilling.start());
  ASSERT_TRUE(mRelay.start());
  startManager();
  // The flag is set first, then the marker and its line follow.
  ASSERT_TRUE(WaitUntil([this] { return mSdk.connected(); }));
  EXPECT_TRUE(WaitUntil([this] { return markerHeld(); }));

  const auto report = nextHostReport();
  // Must hold before the next check, which dereferences the report.
  ASSERT_TRUE(report);
  // Compares the whole text, key order included. PC01 is the only machine although two computers
  // are logged on, class comes from charge.conf, and the card number appears encoded rather than
  // as the seeded digits.
  EXPECT_EQ(*report,
            R"({"data":{"class":1,"machines":[{"card":"ODgwMQ==","host":"PC01","ip":"10.0.0.1"}]},)"
            R"("sender":{"id":"2009","ip":"10.0.0.5"},"type":"chhost"})");
  // The report's request to the SDK was timed; the status shows what the
  // parts do.
  const std::string metrics = mManager->metrics().text();
  // The blank at the end belongs to the search text: the position found plus this length is then
  // where the number starts, ready for stoi.
  const std::string count = "kqchadapter_billing_request_duration_seconds_count ";
  ASSERT_NE(metrics.find(count), std::string::npos) << metrics;
  EXPECT_GE(std::stoi(metrics.substr(metrics.find(count) + count.size())), 1) << metrics;
  const ServiceStatus status = mManager->status();
  EXPECT_EQ(status.billing.platformClass, 1);
  EXPECT_TRUE(status.billing.up);
  // Exact equality works because the fake clock has not moved since nextHostReport() advanced it.
  EXPECT_EQ(status.billing.lastReport, mEnv.wallNow());
  EXPECT_TRUE(status.link.open);
  EXPECT_EQ(status.nid, "1001");

  mBilling.stop();
  ASSERT_TRUE(WaitUntil([this] { return !mSdk.connected(); }));
  // At least one, since the number of failed attempts during the outage is not fixed.
  EXPECT_TRUE(WaitUntil([this] { return mLog.count("[Error] charge adapter connect failed.") >= 1; }));
  // Checked without waiting: the marker has to be down by the time the failure line is in the log.
  EXPECT_FALSE(markerHeld());
  const std::size_t sent = mRelay.messages().size();
  mEnv.advance(31s);
  // A message that must not come cannot be waited for. The advance makes a report due, and this
  // real pause gives the other threads time to send one if they were going to.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(mRelay.messages().size(), sent);  // nothing to report while down

  // Only the simulator is started again. The adapter is left alone, so the new connection has to
  // come from the running SDK.
  ASSERT_TRUE(mBilling.start());
  ASSERT_TRUE(WaitUntil([this] { return mSdk.connected(); }));
  EXPECT_TRUE(nextHostReport());
  // Exactly two, one for each time the connection came up; repeated status reports in between must
  // not add a line.
  EXPECT_EQ(mLog.count("[Info] charge adapter connect okay."), 2);
}

// Goes from the SDK's platform to another and back. Each restart has to log the close of the old
// platform before the start of the new one.
TEST_F(ExtendIntegrationTest, SwitchingPlatformsClosesBeforeStarting) {
  ASSERT_TRUE(mBilling.start());
  ASSERT_TRUE(mRelay.start());
  startManager();
  // The file is rewritten before the restart, because the restart is what makes the adapter read
  // it again.
  writeConf("[config]\nclass=6\n");
  mManager->restartChargeAdapter();
  writeConf(std::string("[config]\nclass=1\naddr=") + kBillingAddress + "\n");
  mManager->restartChargeAdapter();
  // Collected right after the second restart with no wait, so restartChargeAdapter() must have
  // closed and started before it returns.
  std::vector<std::string> sequence;
  for (const auto& line : mLog.messages()) {
    // Connection lines depend on when the SDK reports and could fall anywhere, so only the start
    // and close lines are kept.
    if (line.find("charge adapter[") != std::string::npos && line.find("connect") == std::string::npos) {
      sequence.push_back(line);
    }
  }
  // Two restarts give five lines: the first start, then a close and a start for each. There is no
  // final close because the manager is still running.
  EXPECT_EQ(sequence, (std::vector<std::string>{
                          "[Info] start charge adapter[extend].",
                          "[Info] close charge adapter[extend].",
                          "[Info] start charge adapter[TongLian].",
                          "[Info] close charge adapter[tonglian].",
                          "[Info] start charge adapter[extend].",
                      }));
}

TEST(ExtendAdapterLibrary, WithoutChargeConfItStartsTheSdkOnTheAnyAddress) {
  testing_support::TempDir home;
  testing_support::TempDir runtime;
  testing_support::LogCapture log;
  AdapterContext context;
  context.chargeConf = home.path() / "missing.conf";
  context.runtimeDir = runtime.path();
  context.sdkAccessKey = "Key-From-Setting";
  ExtendBillingSdk sdk;
  context.billingSdk = &sdk;
  ChargeAdapter adapter(std::move(context));
  // The stub's records belong to the process, not to this test. Clearing them before the start
  // makes the counts of one below hold whichever tests ran earlier.
  ExtendStub_ResetRecords();
  adapter.start();
  EXPECT_EQ(adapter.platform(), ChargePlatform::Extend);
  char key[128];
  char address[128];
  std::uint16_t port = 0;
  ASSERT_TRUE(ExtendStub_LastInit(key, sizeof key, address, sizeof address, &port));
  EXPECT_STREQ(address, "0.0.0.0");
  EXPECT_STREQ(key, "Key-From-Setting");
  EXPECT_EQ(port, 11138);
  // The library may already be reporting that nothing answers on 0.0.0.0.
  EXPECT_EQ(log.count("[Info] start charge adapter[extend]."), 1);

  // Two seconds between disconnecting and uninitialising the library.
  adapter.close();
  // Room for four times although one is expected, so a repeated call can show up in the count.
  std::int64_t disconnected[4];
  std::int64_t uninitialised[4];
  ASSERT_EQ(ExtendStub_DisConnTimes(disconnected, 4), 1u);
  ASSERT_EQ(ExtendStub_UninitTimes(uninitialised, 4), 1u);
  // The stub records its times in nanoseconds.
  const auto pause = std::chrono::nanoseconds(uninitialised[0] - disconnected[0]);
  EXPECT_GE(pause, 2000ms);
  // Half a second of slack for a busy machine, while a second pause of the same length would still
  // be noticed.
  EXPECT_LT(pause, 2500ms);
  EXPECT_EQ(log.last(), "[Info] close charge adapter[extend].");
}

// Reports "connected" from inside the wait between disconnecting and
// uninitialising the library, as a library thread may.
class StatusDuringCloseEnv : public platform::FakeEnv {
 public:
  // Runs on the thread that is closing the adapter, before the pause itself, so the status arrives
  // after the disconnect and before the library is shut down.
  void sleepFor(std::chrono::milliseconds duration) override {
    ExtendConnector::onStatus(true);
    FakeEnv::sleepFor(duration);
  }
};

// A "connected" that arrives during or after the close must not raise the flag or create the
// marker again, since no later status would take them down.
TEST(ExtendAdapterLibrary, StatusReportedDuringCloseLeavesFlagAndMarkerDown) {
  testing_support::TempDir home;
  testing_support::TempDir runtime;
  kqsim::BillingSimulator billing(BillingAt(kBillingAddress));
  ASSERT_TRUE(billing.start());
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the
  // adapter finds the complete file.
  std::ofstream(home.path() / "charge.conf") << "[config]\nclass=1\naddr=" << kBillingAddress << "\n";
  StatusDuringCloseEnv env;
  testing_support::LogCapture log;
  AdapterContext context;
  context.chargeConf = home.path() / "charge.conf";
  context.runtimeDir = runtime.path();
  context.env = &env;
  ExtendBillingSdk sdk;
  context.billingSdk = &sdk;
  ChargeAdapter adapter(std::move(context));
  adapter.start();
  // Both have to be up first; otherwise the checks after the close would pass without having
  // tested anything.
  ASSERT_TRUE(WaitUntil([&] { return sdk.connected(); }));
  ASSERT_TRUE(WaitUntil([&] { return testing_support::ChargeMarkerHeld(runtime.path()); }));

  adapter.close();
  // No wait here: everything must be down when close() returns, despite the status reported in the
  // middle of it.
  EXPECT_FALSE(sdk.connected());
  EXPECT_FALSE(testing_support::ChargeMarkerHeld(runtime.path()));
  // After the close, a late report from the library changes nothing either.
  ExtendConnector::onStatus(true);
  EXPECT_FALSE(sdk.connected());
  EXPECT_FALSE(std::filesystem::exists(runtime.path() / "ChargeConn"));
}

// What one request's callback was given.
struct Answer {
  std::promise<std::pair<std::uint32_t, std::string>> given;
  static void Callback(std::uint32_t code, const char* text, void* user) {
    static_cast<Answer*>(user)->given.set_value({code, text != nullptr ? text : ""});
  }
};

TEST(ExtendAdapterLibrary, ARestartWaitsForTheRequestUnderWayAndRefusesNewOnes) {
  testing_support::TempDir home;
  testing_support::TempDir runtime;
  kqsim::BillingSimulator billing(BillingAt(kBillingAddress));
  ASSERT_TRUE(billing.seed(R"({"members":[{"cardNum":"8801","balance":5000,"award":0}]})"));
  ASSERT_TRUE(billing.start());
  billing.setFault(10, kqsim::BillingFault::delayed(1500ms));
  std::ofstream(home.path() / "charge.conf") << "[config]\nclass=1\naddr=" << kBillingAddress << "\n";
  testing_support::LogCapture log;
  AdapterContext context;
  context.chargeConf = home.path() / "charge.conf";
  context.runtimeDir = runtime.path();
  ExtendBillingSdk sdk;
  context.billingSdk = &sdk;
  ChargeAdapter adapter(std::move(context));
  adapter.start();
  ASSERT_TRUE(WaitUntil([&] { return sdk.connected(); }));

  Answer topUp;
  sdk.request(R"({"type":10,"data":{"cardNum":"8801","money":500,"award":0,"deposit":0,)"
              R"("allow_ward":false,"sOrderNum":"SN-RESTART"}})",
              &Answer::Callback, &topUp, 5000);
  ASSERT_TRUE(billing.waitForRequest([](const auto& r) { return r.type == 10; }, 5s));
  std::thread restart([&] {
    adapter.close();
    adapter.start();
  });
  ASSERT_TRUE(WaitUntil([&] { return !sdk.connected(); }));
  // Meanwhile the platform counts as down and takes nothing new.
  Answer refused;
  sdk.request(R"({"type":1,"data":{"pcName":"PC01","nCBType":1}})", &Answer::Callback, &refused,
              3000);
  auto refusedAnswer = refused.given.get_future();
  ASSERT_EQ(refusedAnswer.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(refusedAnswer.get().first, kExtendNotConnected);

  auto answer = topUp.given.get_future();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  const auto [code, text] = answer.get();
  EXPECT_EQ(code, 0u) << text;
  EXPECT_NE(text.find("\"error\":0"), std::string::npos) << text;
  restart.join();
  EXPECT_EQ(billing.member("8801")->balance, 5500);
  std::size_t topUps = 0;
  for (const auto& request : billing.requests()) topUps += request.type == 10;
  EXPECT_EQ(topUps, 1u);
  EXPECT_EQ(log.count("close charge adapter[extend]."), 1) << "one close";
  EXPECT_EQ(sdk.requestsUnderWay(), 0u);
  // After the start new requests go through again.
  ASSERT_TRUE(WaitUntil([&] { return sdk.connected(); }));
  Answer card;
  sdk.request(R"({"type":1,"data":{"pcName":"PC01","nCBType":1}})", &Answer::Callback, &card, 3000);
  auto cardAnswer = card.given.get_future();
  ASSERT_EQ(cardAnswer.wait_for(5s), std::future_status::ready);
  EXPECT_NE(cardAnswer.get().first, kExtendNotConnected);
  adapter.close();
}

}  // namespace
