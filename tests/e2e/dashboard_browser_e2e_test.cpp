// The dashboard of the real service program in a real browser: Debian's
// chromium, headless, driven by tests/ui/dashboard_check.js through its
// DevTools protocol, after commands that succeed, fail at billing and fail
// at the cloud. The script's own lines go to this test's output; the
// screenshot stays in the build folder for a reviewer.
#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <cstdio>
#include <string>

#include "tests/e2e/command_site.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CommandSite;
using testing_support::JournalRow;
using testing_support::SiteCommand;

constexpr char kSeed[] = R"({
  "computers": [
    {"pcName": "PC-01", "ip": "10.9.0.1", "cardNum": "880001"},
    {"pcName": "PC-03", "ip": "10.9.0.3", "cardNum": "880003"}
  ],
  "members": [
    {"cardNum": "880001", "balance": 100000, "award": 0},
    {"cardNum": "880003", "balance": 10, "award": 0}
  ]
})";

// An order left from an earlier day whose text is markup, as a billing
// platform's answer could make it.
const std::string kJournalWithMarkup =
    std::string(testing_support::kOrderTableSql) +
    "insert into tOrder values('SN-DASH-MARKUP', 'cwfzc', 'PC-09', '10.9.0.9', 5, '', 0, "
    "'<img src=x id=injected>', strftime('%s','now') - 86400, strftime('%s','now') - 86400, 0);";

// Sends a command and waits for its reply with that code.
bool Answered(CommandSite& site, const kqsim::RelayCommand& command, int code) {
  if (!site.relay().sendCommand(command)) return false;
  const std::string sn = "\"" + command.sn + "\"";
  const std::string coded = "\"code\":" + std::to_string(code);
  return site.relay()
      .waitForMessage([&](const std::string& m) {
        return m.find(sn) != std::string::npos && m.find(coded) != std::string::npos;
      }, 15s)
      .has_value();
}

int StateOf(const CommandSite& site, const std::string& sn) {
  for (const JournalRow& row : testing_support::ReadJournal(site.journalFile())) {
    if (row.sn == sn) return row.state;
  }
  return -1;
}

// Whether the program serves the order routes (they may come later than
// the page).
bool HasOrderRoutes(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_tcp_nodelay(true);
  const auto result = client.Get("/orders?limit=1");
  return result && result->status != 404;
}

// Runs a command line; its output goes to ours. The exit status, -1 when
// it could not start.
int RunShown(const std::string& commandLine) {
  FILE* pipe = popen((commandLine + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 4096> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) std::fputs(buffer.data(), stdout);
  std::fflush(stdout);
  return pclose(pipe);
}

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

TEST(DashboardInABrowser, ShowsHealthAndOrdersAndConfirmsNow) {
  CommandSite site;
  std::string why;
  ASSERT_TRUE(site.start(kSeed, &why, kJournalWithMarkup)) << why;
  ASSERT_TRUE(Answered(site, SiteCommand("cwfzc", "SN-DASH-OK", 1, 40), 0));
  ASSERT_TRUE(Answered(site, SiteCommand("cspkk", "SN-DASH-POOR", 3, 300), 1007));
  site.cloud().setReply(kqsim::kCloudChargedPath, kqsim::CloudReply::answer(503, ""));
  ASSERT_TRUE(Answered(site, SiteCommand("cwfzc", "SN-DASH-CLOUD", 1, 20), 1008));
  ASSERT_EQ(StateOf(site, "SN-DASH-CLOUD"), 1);
  site.cloud().resetReply(kqsim::kCloudChargedPath);

  const int port = site.tree().httpPort();
  const bool orderRoutes = HasOrderRoutes(port);
  const std::string options = std::string("{") +
      "\"url\": \"http://127.0.0.1:" + std::to_string(port) + "/\", " +
      "\"screenshot\": \"" KQ_DASHBOARD_SCREENSHOT "\", " +
      "\"attentionSn\": \"SN-DASH-CLOUD\", \"searchSn\": \"SN-DASH-OK\", " +
      "\"markupSn\": \"SN-DASH-MARKUP\", \"hiddenCard\": \"880001\", " +
      "\"orderRoutes\": " + (orderRoutes ? "true" : "false") + "}";
  const int status = RunShown(std::string(KQ_NODE) + " " + ShellQuoted(KQ_DASHBOARD_CHECK) + " " +
                              ShellQuoted(options));
  EXPECT_EQ(status, 0) << site.service().describe();
  if (orderRoutes) {
    EXPECT_EQ(StateOf(site, "SN-DASH-CLOUD"), 2);
  }
  EXPECT_TRUE(site.stopService());
  if (!orderRoutes) GTEST_SKIP() << "the program has no /orders: only health, chart and language checked";
}

}  // namespace
