// config.toml read at start: a file that cannot be read keeps the defaults,
// says why in one more Error line (never a secret's value) and is noted for
// "/status".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/settings.h"
#include "service/main/config.h"
#include "tests/support/env_var.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// reasonLine() compares whole messages with this, so the level tag, the bracketed address and port
// and the final full stop must all match what LoadConfig() writes.
constexpr char kFailedLine[] = "[Error] failed to load config file[0.0.0.0:16510].";

// An installation tree whose program directory KQCHADAPTER_HOME names.
class ConfigTest : public ::testing::Test {
 protected:
  // KQCHADAPTER_HOME names bin/x64, while write() puts the file in config/ two levels further up;
  // the loader has to find its way from the one to the other.
  ConfigTest() {
    fs::create_directories(mHome.path() / "bin" / "x64");
    fs::create_directories(mHome.path() / "config");
    testing_support::SetEnvVar("KQCHADAPTER_HOME", (mHome.path() / "bin" / "x64").string());
  }
  // LoadConfig() writes its results to globals, so both are put back here, or the next test would
  // start from this one's port or error text.
  ~ConfigTest() override {
    testing_support::SetEnvVar("KQCHADAPTER_HOME", "");
    g_settings = ServiceSettings{};
    g_configFile = ConfigFileState{};
  }

  // The stream is a temporary: it is flushed and closed at the end of this statement, so the text
  // is on disk before LoadConfig() runs. Binary mode keeps each line end a single "\n" on Windows
  // too.
  void write(const std::string& text) {
    std::ofstream(mHome.path() / "config" / "config.toml", std::ios::binary) << text;
  }
  // The Error line after the first one, or empty.
  std::string reasonLine() const {
    const auto lines = mLog.messages();
    // Comparing at + 1 with the size leaves room for the line that is returned, and an empty log
    // ends the loop at once; size() - 1 would wrap round to a huge number there.
    for (std::size_t at = 0; at + 1 < lines.size(); ++at) {
      if (lines[at] == kFailedLine) return lines[at + 1];
    }
    return {};
  }

  testing_support::TempDir mHome;
  testing_support::LogCapture mLog;
};

TEST_F(ConfigTest, AReadableFileIsNotedLoaded) {
  write("[config]\nip = \"127.0.0.9\"\n[chadapter]\nhttp_port = 17001\n");
  LoadConfig();
  EXPECT_TRUE(g_configFile.loaded);
  EXPECT_EQ(g_configFile.error, "");
  // 17001 differs from the default port, so this value can only have come from the file.
  EXPECT_EQ(g_settings.httpPort, 17001);
  EXPECT_EQ(mLog.count("[Error]"), 0);
}

TEST_F(ConfigTest, ASyntaxSlipSaysWhatAndWhereAndKeepsTheDefaults) {
  // The README's warning: backslashes in a basic string are escapes.
  write("[config]\nip = \"127.0.0.9\"\n[chadapter]\nhttp_port = 17001\n"
        "ca_file = \"C:\\kq\\config\\ca.pem\"\n");
  LoadConfig();
  EXPECT_FALSE(g_configFile.loaded);
  EXPECT_EQ(g_configFile.error, "Invalid escape sequence at line 5");
  EXPECT_EQ(reasonLine(),
            "[Error] config.toml cannot be read: Invalid escape sequence at line 5.");
  EXPECT_EQ(g_settings.httpPort, kDefaultHttpPort);
  // The two are kFailedLine and the reason line after it.
  EXPECT_EQ(mLog.count("[Error]"), 2);
}

TEST_F(ConfigTest, AMissingFileSaysSo) {
  LoadConfig();
  EXPECT_FALSE(g_configFile.loaded);
  // Only part of the message is compared, because the path before it lies in a temporary directory
  // and changes from run to run.
  EXPECT_NE(g_configFile.error.find("config.toml could not be opened"), std::string::npos)
      << g_configFile.error;
  EXPECT_NE(reasonLine().find("config.toml could not be opened"), std::string::npos);
}

// What the parser quotes of a secret's line stays out of the log.
TEST_F(ConfigTest, ASecretsLineIsNamedWithoutItsValue) {
  // The X after the closing quote is the slip. A parser message about it quotes that character
  // from a line that holds a secret, so it must reach neither the noted error nor the log.
  write("[chadapter]\ncommand_key_prefix = \"0123456789\"X\n");
  LoadConfig();
  EXPECT_FALSE(g_configFile.loaded);
  EXPECT_NE(g_configFile.error.find("at line 2"), std::string::npos) << g_configFile.error;
  EXPECT_EQ(g_configFile.error.find('X'), std::string::npos) << g_configFile.error;
  EXPECT_EQ(mLog.count("0123456789"), 0);
  EXPECT_EQ(mLog.count("'X'"), 0);
}

TEST(ConfigErrorText, LeavesOutOnlyWhatASecretsLineQuotes) {
  struct Case {
    const char* message;
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {"Unidentified trailing character 'x'---did you forget a '#'? at line 2",
       "[chadapter]\nsdk_access_key = \"k\"x\n",
       "Unidentified trailing character (left out)---did you forget a (left out)? at line 2"},
      {"Unidentified trailing character 'x'---did you forget a '#'? at line 2",
       "[chadapter]\nodbc_driver = \"k\"x\n",
       "Unidentified trailing character 'x'---did you forget a '#'? at line 2"},
      {"Bare key abc cannot contain whitespace at line 1", "  command_key_prefix abc = 1\n",
       "Bare key (left out) cannot contain whitespace at line 1"},
      {"Invalid escape sequence at line 1", "sdk_access_key = \"a\\qb\"\n",
       "Invalid escape sequence at line 1"},
      {"/x/config.toml could not be opened for parsing", "",
       "/x/config.toml could not be opened for parsing"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigErrorText(c.message, c.file), c.text) << c.message;
}

}  // namespace
