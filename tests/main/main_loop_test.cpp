/*
 * Checks the main loop and the reading of the service settings without real waiting or a real
 * file. The loop runs on a fake clock until a stop test given by the caller returns true, so half
 * an hour of running passes at once, and the captured log shows what it wrote. The settings tests
 * parse TOML text in memory, hand the table to ReadServiceSettings() and then look at the global
 * g_settings, which the fixture resets before and after each test.
 */
#include <cpptoml.h>
#include <gtest/gtest.h>

#include <sstream>

#include "common/logger.h"
#include "common/settings.h"
#include "platform/fake_env.h"
#include "platform/odbc_driver.h"
#include "service/main/config.h"
#include "service/main/main_loop.h"
#include "tests/support/log_capture.h"

namespace {

class MainTest : public ::testing::Test {
 protected:
  MainTest() { mEnv.setWall(1'800'000'000); }
  void SetUp() override { g_settings = ServiceSettings{}; }
  void TearDown() override { g_settings = ServiceSettings{}; }

  int countLines(const std::string& text) { return mLog.count(text); }

  // Declared before mLog, which is given its address and so has to be built after it and destroyed
  // before it.
  platform::FakeEnv mEnv;
  testing_support::LogCapture mLog{&mEnv};
};

TEST_F(MainTest, RunningNoteEveryTenMinutesNeverInTheFirst) {
  int tests = 0;
  // The stop test answers false 1805 times, one second apart, so notes fall at 600, 1200 and 1800
  // seconds; one at the very start would make four.
  RunMainLoop(mEnv, [&] { return ++tests > 1805; });  // one test per second
  EXPECT_EQ(countLines("[Info] now kqchadapter is running."), 3);
}

TEST_F(MainTest, KeyBeforeTheLoopEndsItWithoutSleeping) {
  const auto start = mEnv.monotonicNow();
  RunMainLoop(mEnv, [] { return true; });
  // Sleeping would have moved the fake clock, so an unchanged time shows that the stop test is
  // asked before the first sleep.
  EXPECT_EQ(mEnv.monotonicNow(), start);
}

std::shared_ptr<cpptoml::table> Parse(const std::string& text) {
  std::istringstream input(text);
  return cpptoml::parser(input).parse();
}

TEST_F(MainTest, ServiceSettingsAreReadFromTheirTable) {
  ReadServiceSettings(*Parse(R"(
[chadapter]
cloud_url = "https://cloud.example:8443"
ca_file = "/tmp/ca.pem"
sdk_access_key = "k"
command_key_prefix = "prefix-0123"
http_port = 17000
runtime_dir = "/tmp/run"
odbc_driver = "SQLite3"
control_allow = ["10.0.0.0/8", "192.168.1.5"]
reconfirm_minutes = 15
)"));
  EXPECT_EQ(g_settings.cloudUrl, "https://cloud.example:8443");
  EXPECT_EQ(g_settings.caFile, "/tmp/ca.pem");
  EXPECT_EQ(g_settings.sdkAccessKey, "k");
  EXPECT_EQ(g_settings.commandKeyPrefix, "prefix-0123");
  EXPECT_EQ(g_settings.httpPort, 17000);
  EXPECT_EQ(g_settings.runtimeDir, "/tmp/run");
  EXPECT_EQ(g_settings.odbcDriver, "SQLite3");
  EXPECT_EQ(g_settings.controlAllow, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.5"}));
  EXPECT_EQ(g_settings.reconfirmMinutes, 15);
  // Settings that are accepted leave no line in the log.
  EXPECT_TRUE(mLog.lines().empty());
}

TEST_F(MainTest, BadSettingsKeepTheirDefaultsWithAWarningAndNoSecret) {
  ReadServiceSettings(*Parse(R"(
[chadapter]
http_port = 70000
runtime_dir = 5
control_allow = "10.0.0.1"
sdk_access_key = 12
reconfirm_minutes = -3
)"));
  const ServiceSettings defaults;
  EXPECT_EQ(g_settings.httpPort, defaults.httpPort);
  EXPECT_EQ(g_settings.runtimeDir, defaults.runtimeDir);
  EXPECT_TRUE(g_settings.controlAllow.empty());
  EXPECT_EQ(g_settings.sdkAccessKey, defaults.sdkAccessKey);
  EXPECT_EQ(g_settings.reconfirmMinutes, 0);
  // One warning for each of the five: a port above 65535, a number for a path, a string for a
  // list, a number for a key and a negative period.
  EXPECT_EQ(countLines("[Warning] setting chadapter."), 5);
  EXPECT_EQ(countLines(defaults.sdkAccessKey), 0);
}

TEST_F(MainTest, NoSettingsTableKeepsEveryDefault) {
  ReadServiceSettings(*Parse("[config]\nip = \"1.2.3.4\"\n"));
  // Written as a number, not taken from ServiceSettings, so that a changed default port shows up
  // here.
  EXPECT_EQ(g_settings.httpPort, 16502);
  EXPECT_EQ(g_settings.runtimeDir, "");  // run/ beside the program
  EXPECT_EQ(g_settings.odbcDriver, platform::kSystemSqlServerDriver);
  EXPECT_EQ(g_settings.reconfirmMinutes, 0);
}

}  // namespace
