#include "service/check/check_line.h"

#include <gtest/gtest.h>

namespace {

TEST(CheckLineTest, VerdictsShareOneWidth) {
  struct Case {
    CheckLine line;
    const char* text;
  } const cases[] = {
      {{Verdict::Ok, "relay", "127.0.0.1:16510 accepts connections"},
       "OK   relay: 127.0.0.1:16510 accepts connections\n"},
      {{Verdict::Warn, "config.toml chadapter.http-port", "unknown key"},
       "WARN config.toml chadapter.http-port: unknown key\n"},
      {{Verdict::Fail, "command key prefix", "empty"}, "FAIL command key prefix: empty\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatCheckLine(c.line), c.text);
}

TEST(CheckLineTest, SummaryAndExitStatusCountTheVerdicts) {
  const CheckLine ok{Verdict::Ok, "a", ""};
  const CheckLine warn{Verdict::Warn, "b", ""};
  const CheckLine fail{Verdict::Fail, "c", ""};
  struct Case {
    std::vector<CheckLine> lines;
    int status;
    const char* summary;
  } const cases[] = {
      {{}, 0, "summary: 0 checks, 0 OK, 0 WARN, 0 FAIL\n"},
      {{ok, ok}, 0, "summary: 2 checks, 2 OK, 0 WARN, 0 FAIL\n"},
      {{ok, warn, warn}, 1, "summary: 3 checks, 1 OK, 2 WARN, 0 FAIL\n"},
      {{warn, fail, ok}, 2, "summary: 3 checks, 1 OK, 1 WARN, 1 FAIL\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExitStatusOf(c.lines), c.status);
    EXPECT_EQ(FormatSummary(c.lines), c.summary);
  }
}

}  // namespace
