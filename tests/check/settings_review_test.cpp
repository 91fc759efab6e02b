#include "service/check/settings_review.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The line about subject; a failed expectation when there is none.
CheckLine LineAbout(const std::vector<CheckLine>& lines, const std::string& subject) {
  const auto found = std::find_if(lines.begin(), lines.end(),
                                  [&](const CheckLine& line) { return line.subject == subject; });
  if (found == lines.end()) {
    ADD_FAILURE() << "no line about " << subject;
    return {};
  }
  return *found;
}

TEST(SettingsReviewTest, ConfigKeysNameTheirSourceVerdictAndLine) {
  ConfigValues values;
  values.relayIp = 0x0100007f;
  values.settings.commandKeyPrefix = "secretprefx";
  const std::string text =
      "[config]\n"
      "ip = \"127.0.0.1\"\n"
      "http_port = 1\n"
      "[chadapter]\n"
      "command_key_prefix = \"secretprefx\"\n"
      "http-port = 16999\n"
      "reconfirm_minutes = \"ten\"\n"
      "'ca_file' = 7\n"
      "  odbc_driver=\"FreeTDS\"\n"
      "[extra]\n"
      "x = 1\n";
  struct Case {
    const char* subject;
    Verdict verdict;
    const char* reason;
  } const cases[] = {
      {"config.toml config.ip", Verdict::Ok, "127.0.0.1 (file, line 2)"},
      {"config.toml kqserver.transport", Verdict::Ok, "16510 (default)"},
      {"config.toml chadapter.command_key_prefix", Verdict::Ok, "set (file, line 5)"},
      {"config.toml chadapter.sdk_access_key", Verdict::Ok, "set (default)"},
      {"config.toml chadapter.http-port", Verdict::Warn,
       "unknown key, not read (line 6), did you mean http_port?"},
      {"config.toml chadapter.http_port", Verdict::Ok, "16502 (default)"},
      {"config.toml chadapter.reconfirm_minutes", Verdict::Warn,
       "wrong type (line 7), 0 used (default)"},
      {"config.toml chadapter.ca_file", Verdict::Warn,
       "wrong type (line 8), \"/etc/ssl/certs/ca-certificates.crt\" used (default)"},
      {"config.toml chadapter.odbc_driver", Verdict::Ok, "\"FreeTDS\" (file, line 9)"},
      {"config.toml extra", Verdict::Warn, "unknown table, not read (line 10)"},
      {"config.toml config.http_port", Verdict::Warn,
       "unknown key, not read (line 3), it belongs in [chadapter]"},
  };
  values.settings.odbcDriver = "FreeTDS";
  const std::vector<CheckLine> lines = ReviewConfigText(text, values);
  for (const Case& c : cases) {
    const CheckLine line = LineAbout(lines, c.subject);
    EXPECT_EQ(line.verdict, c.verdict) << c.subject;
    EXPECT_EQ(line.reason, c.reason) << c.subject;
  }
  for (const CheckLine& line : lines) EXPECT_EQ(line.reason.find("secretprefx"), std::string::npos);
}

TEST(SettingsReviewTest, ValuesOutOfRangeWarnWithTheirLine) {
  const std::vector<CheckLine> lines = ReviewConfigText(
      "[config]\nip = \"relay.example\"\n[kqserver]\ntransport = 70000\n[chadapter]\nhttp_port = 0\n",
      ConfigValues{});
  struct Case {
    const char* subject;
    const char* reason;
  } const cases[] = {
      {"config.toml config.ip", "value out of range (line 2), none (no relay) used (default)"},
      {"config.toml kqserver.transport", "value out of range (line 4), 16510 used (default)"},
      {"config.toml chadapter.http_port", "value out of range (line 6), 16502 used (default)"},
  };
  for (const Case& c : cases) {
    const CheckLine line = LineAbout(lines, c.subject);
    EXPECT_EQ(line.verdict, Verdict::Warn) << c.subject;
    EXPECT_EQ(line.reason, c.reason) << c.subject;
  }
}

TEST(SettingsReviewTest, ATextThatDoesNotParseIsOneFailWithTheParsersLine) {
  const std::vector<CheckLine> lines =
      ReviewConfigText("[chadapter]\nca_file = \"C:\\kq\\config\\ca.pem\"\n", ConfigValues{});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].verdict, Verdict::Fail);
  EXPECT_NE(lines[0].reason.find("line 2"), std::string::npos) << lines[0].reason;
}

TEST(SettingsReviewTest, ChargeConfKeysShowSourceAndHideThePassword) {
  ChargeSettings settings;
  settings.platformClass = 2;
  settings.addr = "10.0.0.5";
  settings.port = 12;
  settings.pwd = "hunter2";
  const std::string text =
      "; billing\n[config]\nclass=2\nAddr = 10.0.0.5\nport=12abc\npwd=hunter2\nuser=\nsever=x\n"
      "[other]\nmode=9\n";
  struct Case {
    const char* subject;
    Verdict verdict;
    const char* reason;
  } const cases[] = {
      {"charge.conf class", Verdict::Ok, "2 (Yuren, SQL Server) (file, line 3)"},
      {"charge.conf addr", Verdict::Ok, "\"10.0.0.5\" (file, line 4)"},
      {"charge.conf port", Verdict::Warn, "not a number (line 5), read as 12"},
      {"charge.conf pwd", Verdict::Ok, "set (file, line 6)"},
      {"charge.conf user", Verdict::Ok, "\"\" (default)"},
      {"charge.conf mode", Verdict::Ok, "1 (default)"},
      {"charge.conf sever", Verdict::Warn, "unknown key, not read (line 8)"},
  };
  const std::vector<CheckLine> lines = ReviewChargeConfText(text, settings);
  for (const Case& c : cases) {
    const CheckLine line = LineAbout(lines, c.subject);
    EXPECT_EQ(line.verdict, c.verdict) << c.subject;
    EXPECT_EQ(line.reason, c.reason) << c.subject;
  }
  for (const CheckLine& line : lines) EXPECT_EQ(line.reason.find("hunter2"), std::string::npos);
}

}  // namespace
