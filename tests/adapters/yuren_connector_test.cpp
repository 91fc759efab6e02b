// The SQL Server platforms through ChargeAdapter, on a SQLite database read
// by the SQLite3 ODBC driver.
#include "service/adapters/yuren_connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "service/adapters/charge_adapter.h"
#include "tests/adapters/adapter_site.h"
#include "tests/adapters/yuren_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using testing_support::kSqliteOdbcDriver;

class YurenTest : public ::testing::Test {
 protected:
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow.
  YurenTest() { EXPECT_TRUE(testing_support::WriteYurenDatabase(database())); }

  std::filesystem::path database() const { return mDir.path() / "yr.db"; }
  void writeConf(int platformClass, const std::filesystem::path& file) {
    testing_support::WriteChargeConf(
        mDir.path(), "[config]\nclass=" + std::to_string(platformClass) +
                         "\nmode=2\naddr=localhost\nuser=sa\npwd=" + kPassword +
                         "\ndatabase=" + file.string() + "\n");
  }
  std::unique_ptr<ChargeAdapter> makeAdapter() {
    AdapterContext context = testing_support::SiteContext(mDir.path(), mDir.path(), &mOutbox);
    context.odbcDriver = kSqliteOdbcDriver;
    return std::make_unique<ChargeAdapter>(std::move(context));
  }
  bool markerUp() { return testing_support::ChargeMarkerHeld(mDir.path()); }
  // host, ip, card of each machine of the last message.
  std::vector<std::vector<std::string>> lastMachines() {
    Json::Value root;
    if (mPosted.empty() || !ParseJson(mPosted.back(), &root)) return {};
    std::vector<std::vector<std::string>> machines;
    for (const auto& m : root["data"]["machines"]) {
      machines.push_back({m["host"].asString(), m["ip"].asString(), m["card"].asString()});
    }
    return machines;
  }

  static constexpr char kPassword[] = "not-logged-7Hq";
  testing_support::LogCapture mLog;
  testing_support::TempDir mDir;
  std::vector<std::string> mPosted;
  testing_support::FunctionOutbox mOutbox = testing_support::ListOutbox(&mPosted);
};

TEST_F(YurenTest, ClientsInDatabaseOrderWithBase64CardsAndEmptyAccountsLeftOut) {
  writeConf(2, database());
  auto adapter = makeAdapter();
  adapter->start();
  EXPECT_EQ(mLog.count("[Info] charge adapter connect okay."), 1);
  EXPECT_EQ(mLog.count("[Info] start charge adapter[yuren]."), 1);
  EXPECT_TRUE(markerUp());

  adapter->poll();
  ASSERT_EQ(mPosted.size(), 1u);
  EXPECT_NE(mPosted[0].find("\"class\":2"), std::string::npos);
  // "YWNjLTE=" is "acc-1" in Base64. PC02 is reported although it has no address, unlike a Pubwin
  // machine, which needs one.
  EXPECT_EQ(lastMachines(), (std::vector<std::vector<std::string>>{
                                {"PC01", "10.0.0.1", "YWNjLTE="},
                                {"PC02", "", "YWNjLTI="},
                                {"PC04", "10.0.0.4", "YWNjLTQ="}}));
  adapter->close();
  EXPECT_FALSE(markerUp());
  // This line comes from close(); the connect itself succeeded.
  EXPECT_EQ(mLog.count("[Error] charge adapter connect failed."), 1);
  EXPECT_EQ(mLog.count("close charge adapter[yuren]."), 1);
  EXPECT_EQ(mLog.count(kPassword), 0);
}

TEST_F(YurenTest, V8AddressesWithoutLeadingZerosAndMalformedOnesSkipped) {
  writeConf(4, database());
  auto adapter = makeAdapter();
  adapter->start();
  adapter->poll();
  // An address with an empty last group cannot be normalised. That row costs one log line, and the
  // rows around it are still reported.
  EXPECT_EQ(mLog.count("[Error] SearchClientYrV8DB IP error: 10.0.0."), 1);
  EXPECT_EQ(lastMachines(), (std::vector<std::vector<std::string>>{
                                {"V01", "10.0.1.2", "dXNlci0x"}, {"V03", "192.168.1.3", "dXNlci0z"}}));
  EXPECT_NE(mPosted.back().find("\"class\":4"), std::string::npos);
}

TEST_F(YurenTest, UnreachableDatabaseLogsAndEveryPollTriesAgain) {
  // The missing directory matters: SQLite would create a missing file and the connect would
  // succeed, but it does not create directories.
  writeConf(2, mDir.path() / "missing" / "yr.db");
  auto adapter = makeAdapter();
  adapter->start();
  adapter->poll();
  // One error from start() and one from the poll, so each attempt logs once.
  EXPECT_EQ(mLog.count("[Error] ado error:"), 2);
  EXPECT_EQ(mLog.count("[Error] charge adapter connect failed."), 2);
  EXPECT_FALSE(markerUp());
  EXPECT_TRUE(mPosted.empty());
  // The platform is settled by start() even when its connect fails, which is what lets later polls
  // try again.
  EXPECT_EQ(adapter->platform(), ChargePlatform::Yuren);
  EXPECT_EQ(mLog.count(kPassword), 0);
}

// charge.conf is read at every connect: a corrected file counts at the next
// poll, without a restart of the adapter; the class stays the one started.
TEST_F(YurenTest, ACorrectedChargeConfCountsAtTheNextReconnect) {
  writeConf(2, mDir.path() / "missing" / "yr.db");
  auto adapter = makeAdapter();
  adapter->start();
  EXPECT_FALSE(markerUp());
  // Both the path and the class change here. The path is taken up by the next connect, while the
  // report further down still says class 2.
  writeConf(4, database());
  adapter->poll();
  EXPECT_TRUE(markerUp());
  adapter->poll();
  ASSERT_EQ(mPosted.size(), 1u);
  EXPECT_NE(mPosted[0].find("\"class\":2"), std::string::npos);
  EXPECT_EQ(adapter->platform(), ChargePlatform::Yuren);
}

// The file emptied under the open connection: that poll fails and closes,
// the next one reconnects, the one after reports again.
TEST_F(YurenTest, DatabaseGoneBetweenPollsClosesThenReconnectsThenReports) {
  writeConf(2, database());
  auto adapter = makeAdapter();
  adapter->start();
  adapter->poll();
  ASSERT_EQ(mPosted.size(), 1u);

  // SQLite treats an empty file as a database without tables, so the open connection stays usable
  // and it is the query that fails.
  std::filesystem::resize_file(database(), 0);
  adapter->poll();
  EXPECT_EQ(mLog.count("[Error] ado error:"), 1);
  EXPECT_NE(mLog.last().find("charge adapter connect failed."), std::string::npos) << mLog.last();
  EXPECT_FALSE(markerUp());
  EXPECT_EQ(mPosted.size(), 1u);

  // The tables must be back before the next poll. That poll only reconnects, so the number of
  // messages stays at one until the poll after it.
  ASSERT_TRUE(testing_support::WriteYurenDatabase(database()));
  adapter->poll();
  EXPECT_TRUE(markerUp());
  EXPECT_EQ(mLog.count("[Info] charge adapter connect okay."), 2);
  EXPECT_EQ(mPosted.size(), 1u);

  adapter->poll();
  ASSERT_EQ(mPosted.size(), 2u);
  EXPECT_EQ(lastMachines().size(), 3u);
}

TEST_F(YurenTest, ProbeWithBadDatabaseLeavesTheRunningConnectionAlone) {
  writeConf(2, database());
  auto adapter = makeAdapter();
  adapter->start();
  ASSERT_TRUE(markerUp());

  // The probe is static and opens a connection of its own, so its failure can log a database error
  // but must not lower the marker or log the adapter's own failure line.
  EXPECT_FALSE(YurenConnector::probe(kSqliteOdbcDriver,
                                     testing_support::YurenSettings(2, mDir.path() / "no" / "x.db")));
  EXPECT_EQ(mLog.count("[Error] ado error:"), 1);
  EXPECT_TRUE(YurenConnector::probe(kSqliteOdbcDriver, testing_support::YurenSettings(4, database())));
  EXPECT_TRUE(markerUp());
  EXPECT_EQ(mLog.count("charge adapter connect failed."), 0);

  adapter->poll();
  EXPECT_EQ(lastMachines().size(), 3u);
}

// Probes and pushes come from HTTP threads while the periodic worker polls.
TEST_F(YurenTest, ProbesAndPushesBesidePolls) {
  writeConf(2, database());
  auto adapter = makeAdapter();
  adapter->start();
  // Counts successful probes, each adding 0 or 1. The total is compared on the main thread after
  // the join.
  std::atomic<int> probesUp{0};
  std::thread probes([&] {
    for (int i = 0; i < 10; ++i) {
      probesUp += YurenConnector::probe(kSqliteOdbcDriver, testing_support::YurenSettings(2, database()));
    }
  });
  std::thread pushes([&] {
    for (int i = 0; i < 50; ++i) adapter->putChargeCard(R"({"hostName":"PC09"})");
  });
  for (int i = 0; i < 10; ++i) adapter->poll();
  probes.join();
  pushes.join();
  EXPECT_EQ(probesUp, 10);
  // The adapter was connected before the threads began, so each of the ten polls reports once. The
  // fifty pushes add nothing to mPosted, so a different total would mean a poll was disturbed.
  ASSERT_EQ(mPosted.size(), 10u);
  EXPECT_EQ(lastMachines().size(), 3u);
  EXPECT_TRUE(markerUp());
}

TEST_F(YurenTest, UnquotableSettingConnectsNowhereAndNamesNoValue) {
  ChargeSettings settings = testing_support::YurenSettings(2, database());
  // ODBC values are wrapped in braces, so "};" inside one would end it and the rest would be read
  // as a further setting. The connector declines the whole connection and logs only the offending
  // pair of characters, not the value.
  settings.pwd = "x};Driver=/tmp/evil.so;";
  EXPECT_FALSE(YurenConnector::probe(kSqliteOdbcDriver, settings));
  EXPECT_EQ(mLog.count("[Error] ado error:a connection setting holds \"};\"."), 1);
  EXPECT_EQ(mLog.count("evil"), 0);
}

}  // namespace
