// The order journal of the real program against this build's own journal
// code: a journal the code wrote is the program's, and the program's
// journal, also after a kill that saved nothing, loads in the code. With
// the Windows program under Wine the two sides are the two systems' builds
// sharing one file.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "service/journal/database_manager.h"
#include "tests/e2e/command_site.h"
#include "tests/e2e/e2e_preamble.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testing_support::CommandSite;
using testing_support::kOneMemberSeed;
using testing_support::SiteTopUp;


// Sends a top-up and waits for its reply; the reply's code, -1 without one.
int ReplyCode(CommandSite& site, const std::string& sn) {
  const std::size_t from = site.relay().messages().size();
  if (!site.relay().sendCommand(SiteTopUp(sn, 40))) return -1;
  const auto reply = site.relay().waitForMessage(
      [&](const std::string& text) {
        return text.find("\"cmd\":\"cwfzc_res\"") != std::string::npos &&
               text.find("\"sn\":\"" + sn + "\"") != std::string::npos;
      },
      15s, from);
  if (!reply) return -1;
  const auto code = reply->find("\"code\":");
  return code == std::string::npos ? -1 : std::stoi(reply->substr(code + 7));
}

TEST(JournalFile, SharedByTheProgramAndTheJournalCodeAcrossAKill) {
  CommandSite site;
  {
    std::filesystem::create_directories(site.tree().journalDir());
    DatabaseManager journal(site.tree().programDir());
    ASSERT_TRUE(journal.start());
    ASSERT_EQ(journal.addOrder(OrderRecord{40, 0, "cwfzc", "SN-FROM-CODE", "PC-01", "10.9.0.1"}), 0);
    ASSERT_EQ(journal.updateOrderState("SN-FROM-CODE", 2, "(充值成功)"), 0);
    journal.close();
  }
  std::string why;
  ASSERT_TRUE(site.start(kOneMemberSeed, &why)) << why;
  // The order the journal code settled is settled for the program too.
  EXPECT_EQ(ReplyCode(site, "SN-FROM-CODE"), 1005) << site.service().describe();
  ASSERT_EQ(ReplyCode(site, "SN-BEFORE-KILL"), 0) << site.service().describe();
  ASSERT_TRUE(site.killService());

  {
    // What the program wrote up to the kill, its write-ahead log included.
    DatabaseManager journal(site.tree().programDir());
    ASSERT_TRUE(journal.start());
    EXPECT_EQ(journal.countDoneOrders("SN-BEFORE-KILL"), 1);
    EXPECT_EQ(journal.countDoneOrders("SN-FROM-CODE"), 1);
    EXPECT_EQ(journal.countDoneOrders("SN-NEVER-SENT"), 0);
    journal.close();
  }
  ASSERT_TRUE(site.startService(&why)) << why;
  EXPECT_EQ(ReplyCode(site, "SN-BEFORE-KILL"), 1005) << site.service().describe();
  EXPECT_TRUE(site.stopService());
}

// True once the program's status says the backup matched the journal: its
// first backup time has passed.
bool BackupCaughtUp(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(20, 0);
  const auto result = client.Get("/status");
  Json::Value status;
  return result && ParseJson(result->body, &status) && status["journal"]["last_backup"].isString();
}

// A clean stop leaves the backup to the next start, which takes it as it is
// (its file is not written); after a kill the next start copies it anew.
TEST(JournalFile, TheProgramCopiesTheBackupAgainOnlyAfterAKill) {
  using testing_support::WaitUntil;
  e2e_test::ServiceTree tree;
  tree.writeConfig("");
  const std::filesystem::path backup = tree.journalDir() / "kqchadapter.backup";
  {
    std::filesystem::create_directories(tree.journalDir());
    DatabaseManager journal(tree.programDir());
    ASSERT_TRUE(journal.start());
    ASSERT_EQ(journal.addOrder(OrderRecord{40, 0, "cwfzc", "SN-OLD", "PC-01", "10.9.0.1"}), 0);
    ASSERT_EQ(journal.updateOrderState("SN-OLD", 2, "(充值成功)"), 0);
    journal.close();
  }
  std::filesystem::remove(std::filesystem::path(backup).concat(".mark"));
  const auto run = [&](int endSignal) {
    e2e_test::ServiceProcess service(tree);
    EXPECT_TRUE(service.waitUntilServing()) << service.describe();
    EXPECT_TRUE(WaitUntil([&] { return BackupCaughtUp(tree.httpPort()); }, 60s))
        << service.describe();
    const auto written = std::filesystem::last_write_time(backup);
    service.signal(endSignal);
    const auto end = service.waitForExit(20s);
    EXPECT_TRUE(end && (endSignal == SIGKILL ? *end == e2e_test::ProcessEnd::Killed(SIGKILL)
                                             : *end == e2e_test::ProcessEnd::Exited(0)))
        << service.describe();
    return written;
  };
  run(SIGTERM);  // without a mark the first start copies; the stop marks the backup
  const auto marked = std::filesystem::last_write_time(backup);
  EXPECT_EQ(run(SIGKILL), marked) << "a start after a clean stop wrote the backup";
  EXPECT_NE(run(SIGTERM), marked) << "a start after a kill did not copy the backup";
  const auto rows = testing_support::ReadJournal(backup);
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows, testing_support::ReadJournal(tree.journalDir() / "kqchadapter.db"));
}

}  // namespace
