// Late confirmations through the real service program: a top-up whose
// cloud confirmation failed is confirmed again a minute later and settled.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/command_site.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CommandSite;
using testing_support::JournalRow;

// The computer's name and address match those in the command below, and its card is the member's.
constexpr char kSeed[] = R"({
  "computers": [{"pcName": "PC-01", "ip": "10.9.0.1", "cardNum": "880001"}],
  "members": [{"cardNum": "880001", "balance": 100000, "award": 0}]
})";

// Reads the journal again on each call, so two calls can show a row before and after a change. An
// unknown sn gives an empty row, which fails the comparison.
JournalRow RowOf(const CommandSite& site, const std::string& sn) {
  for (const JournalRow& row : testing_support::ReadJournal(site.journalFile())) {
    if (row.sn == sn) return row;
  }
  return {};
}

TEST(LateConfirmation, AConfirmationThatFailedAtFirstIsSettledLater) {
  CommandSite site;
  // Has to be added before the start, as the log line awaited below shows the setting in use.
  site.addSettingLines("reconfirm_minutes = 1");
  std::string why;
  ASSERT_TRUE(site.start(kSeed, &why)) << why;
  site.cloud().setReply(kqsim::kCloudChargedPath, kqsim::CloudReply::answer(503, ""));
  ASSERT_TRUE(site.service().waitForLogEntry("[Info] late confirmations on, at most 1 min apart."));

  kqsim::RelayCommand command{"cwfzc", "SN-LATE", "10.9.0.1", "PC-01", 40, 0};
  ASSERT_TRUE(site.relay().sendCommand(command));
  ASSERT_TRUE(site.relay().waitForMessage(
      [](const std::string& m) { return m.find("\"code\":1008") != std::string::npos; }, 15s));
  // The journal holds the full card number. State 1 here becomes 2 once the order is settled.
  EXPECT_EQ(RowOf(site, "SN-LATE"), (JournalRow{"SN-LATE", 1, "(访问中心接口失败:503)", "880001", 0}));

  // Done before the first late attempt is due, so that attempt 1 succeeds.
  site.cloud().resetReply(kqsim::kCloudChargedPath);
  // A minute after the failure, and one pass of the minute-long scan at most.
  ASSERT_TRUE(site.service().waitForLogEntry("[Info] order SN-LATE confirmed late, attempt 1.", 150s))
      << site.service().describe();
  EXPECT_EQ(RowOf(site, "SN-LATE"), (JournalRow{"SN-LATE", 2, "(充值成功)", "880001", 0}));
  const auto confirmations = site.cloud().requests();
  // One request for the failed confirmation and one for the late one; a third would mean a
  // needless repeat.
  EXPECT_EQ(std::count_if(confirmations.begin(), confirmations.end(),
                          [](const auto& r) { return r.path == kqsim::kCloudChargedPath; }),
            2);
  EXPECT_TRUE(site.stopService());
}

}  // namespace
