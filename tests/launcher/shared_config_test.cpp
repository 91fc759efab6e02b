// One config.toml serves the service, which reads it as TOML, and the
// launcher, which reads key=value lines: the launcher's keys are written as
// TOML texts, quoted.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/settings.h"
#include "launcher/launcher.h"
#include "service/main/config.h"
#include "tests/support/launcher_harness.h"
#include "tests/support/log_capture.h"

namespace {

class SharedConfigTest : public ::testing::Test {
 protected:
  SharedConfigTest() { setenv("KQCHADAPTER_HOME", mTree.programFolder().c_str(), 1); }
  ~SharedConfigTest() override {
    unsetenv("KQCHADAPTER_HOME");
    g_relayIp = 0;
    g_relayPort = kDefaultRelayPort;
  }
  std::string configPath() const { return (mTree.root() / "config" / "config.toml").string(); }

  launcher_test::InstallTree mTree;
  testing_support::LogCapture mLog;
};

TEST_F(SharedConfigTest, ServiceLoadsTheFileThatHoldsTheLauncherKeys) {
  mTree.writeConfig(launcher_test::ExampleConfig("KqVoice", "pkexec"));
  LoadConfig();
  EXPECT_EQ(mLog.count("[Info] load config file[192.168.1.10:16510] okay."), 1);
  EXPECT_EQ(mLog.count("failed"), 0);
  const auto settings = launcher::ReadLauncherSettings(configPath(), {"kqvoice", ""});
  EXPECT_EQ(settings.voiceProgram, "KqVoice");
  EXPECT_EQ(settings.elevation, "pkexec");
}

// Why the launcher takes quotes off: a bare value is no TOML.
TEST_F(SharedConfigTest, BareLauncherValueWouldBreakTheServiceConfiguration) {
  mTree.writeConfig("[config]\nip = \"192.168.1.10\"\n[kqvoice64]\nvoice_program = KqVoice\n");
  LoadConfig();
  EXPECT_EQ(mLog.count("[Error] failed to load config file"), 1);
}

}  // namespace
