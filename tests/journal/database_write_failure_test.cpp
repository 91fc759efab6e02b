// Updates that the journal file refuses (a full or failing disk, the file
// locked by another program): each is logged, counts at once, and lands in
// the background in its order once the file takes writes again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake_env.h"
#include "service/journal/database_manager.h"
#include "service/journal/pending_writes.h"
#include "tests/journal/journal_test_util.h"
#include "tests/journal/test_vfs.h"

namespace journal_test {
namespace {

using journal::OrderWrite;
using journal::ParsePendingWrites;
using journal::PendingWritesText;
using testing_support::TempDir;
using namespace std::chrono_literals;

constexpr char kFull[] = "database or disk is full";

std::string Failed(const std::string& sn, const std::string& why) {
  return "[Error] database update order failed[" + sn + "]:" + why + ".";
}
std::string Landed(const std::string& sn) {
  return "[Info] database update order landed[" + sn + "].";
}

class JournalWriteFailureTest : public JournalFolderTest {
 protected:
  // Card, state and info of the row of sn as the file holds it.
  Row fileRow(const std::string& sn) {
    for (const Row& row : ReadOrders(journalFile())) {
      if (row[0] == sn) return Row{row[5], row[6], row[7]};
    }
    return {};
  }

  LogCapture mLog;
  platform::FakeEnv mEnv;
  // Registered before the journal opens its file, gone after it closed.
  TestVfs mVfs;
};

TEST_F(JournalWriteFailureTest, AFileLockedByAnotherProgramDelaysTheUpdateWhichCountsAtOnce) {
  DatabaseManager journal(programDir(), Steered(&mEnv));
  ASSERT_TRUE(journal.start());
  ASSERT_EQ(journal.addOrder(MakeOrder("SN-1")), 0);
  {
    // Another program writes to the file for longer than the journal waits.
    RawDb other(journalFile());
    other.query("begin immediate");
    EXPECT_EQ(journal.updateOrderState("SN-1", 1, "billing done"), -1);
    EXPECT_EQ(mLog.messages(), std::vector<std::string>{Failed("SN-1", "database is locked")});
    // Carried out, not yet in the file: a resent serial number is refused.
    EXPECT_EQ(journal.countDoneOrders("SN-1"), 1);
    EXPECT_EQ(journal.addOrder(MakeOrder("SN-1")), 1);
    EXPECT_EQ(fileRow("SN-1"), (Row{"", "0", ""}));
    other.query("rollback");
  }
  ASSERT_TRUE(Advance(mEnv, 5s));
  EXPECT_TRUE(WaitUntil([&] { return fileRow("SN-1") == Row{"", "1", "billing done"}; }));
  EXPECT_EQ(journal.countDoneOrders("SN-1"), 1);
  journal.close();
  EXPECT_EQ(mLog.messages(), (std::vector<std::string>{Failed("SN-1", "database is locked"),
                                                        Landed("SN-1")}));
  EXPECT_EQ(fileRow("SN-1"), (Row{"", "1", "billing done"}));
}

TEST_F(JournalWriteFailureTest, WaitingUpdatesOfAnOrderLandInTheirOrder) {
  DatabaseManager journal(programDir(), Steered(&mEnv));
  ASSERT_TRUE(journal.start());
  ASSERT_EQ(journal.addOrder(MakeOrder("SN-1")), 0);
  ASSERT_EQ(journal.addOrder(MakeOrder("SN-2")), 0);

  mVfs.failWrites(journalFile());
  EXPECT_EQ(journal.updateOrderState("SN-1", 1, "billing done"), -1);
  EXPECT_EQ(journal.updateOrderCard("SN-1", "card-1"), -1);
  EXPECT_EQ(journal.updateOrderState("SN-2", 0, "billing refused"), -1);
  const std::vector<std::string> failures = {Failed("SN-1", kFull), Failed("SN-1", kFull),
                                             Failed("SN-2", kFull)};
  EXPECT_EQ(mLog.messages(), failures);
  EXPECT_EQ(journal.countDoneOrders("SN-1"), 1);
  EXPECT_EQ(journal.countDoneOrders("SN-2"), 0) << "waiting with state 0: not carried out";

  // The background tries fail quietly while the disk stays full.
  const int refused = mVfs.refused();
  ASSERT_TRUE(Advance(mEnv, 5s));
  EXPECT_TRUE(WaitUntil([&] { return mVfs.refused() > refused; }));
  EXPECT_EQ(fileRow("SN-1"), (Row{"", "0", ""}));
  EXPECT_EQ(mLog.messages(), failures);

  // The next update of SN-1 takes its waiting parts with it, under it.
  mVfs.healWrites();
  EXPECT_EQ(journal.updateOrderState("SN-1", 2, "confirmed"), 0);
  EXPECT_EQ(fileRow("SN-1"), (Row{"card-1", "2", "confirmed"}));
  EXPECT_EQ(fileRow("SN-2"), (Row{"", "0", ""}));
  ASSERT_TRUE(Advance(mEnv, 5s));
  EXPECT_TRUE(WaitUntil([&] { return fileRow("SN-2") == Row{"", "0", "billing refused"}; }));
  // Nothing older lands over the newest state later.
  ASSERT_TRUE(Advance(mEnv, 5s));
  journal.close();
  EXPECT_EQ(fileRow("SN-1"), (Row{"card-1", "2", "confirmed"}));
  std::vector<std::string> lines = failures;
  lines.push_back(Landed("SN-1"));
  lines.push_back(Landed("SN-2"));
  EXPECT_EQ(mLog.messages(), lines);
}

TEST_F(JournalWriteFailureTest, ANewOrderOfTheSerialNumberVoidsItsWaitingUpdate) {
  DatabaseManager journal(programDir(), Steered(&mEnv));
  ASSERT_TRUE(journal.start());
  ASSERT_EQ(journal.addOrder(MakeOrder("SN-1")), 0);
  mVfs.failWrites(journalFile());
  EXPECT_EQ(journal.updateOrderCard("SN-1", "card-1"), -1);
  EXPECT_EQ(journal.updateOrderState("SN-1", 0, "billing refused"), -1);
  // (Another amount: a row written as it already was needs no write at all.)
  EXPECT_EQ(journal.addOrder(MakeOrder("SN-1", 300)), -1) << "the disk is still full";
  mVfs.healWrites();

  // Recorded afresh: what the failed try left waiting must not land on it,
  // neither at a sync time nor with the next update.
  ASSERT_EQ(journal.addOrder(MakeOrder("SN-1", 300)), 0);
  ASSERT_TRUE(Advance(mEnv, 5s));
  EXPECT_EQ(fileRow("SN-1"), (Row{"", "0", ""}));
  ASSERT_EQ(journal.updateOrderState("SN-1", 2, "ok"), 0);
  ASSERT_TRUE(Advance(mEnv, 5s));
  journal.close();
  EXPECT_EQ(fileRow("SN-1"), (Row{"", "2", "ok"}));
  EXPECT_EQ(mLog.messages(),
            (std::vector<std::string>{Failed("SN-1", kFull), Failed("SN-1", kFull),
                                      "[Error] database add order failed[SN-1]:" +
                                          std::string(kFull) + "."}));
}

// What the file refused until the stop is kept beside it, and the next
// start writes it: a carried-out order is never found in state 0 after a
// restart, even when the process dies before its state reached the file.
TEST_F(JournalWriteFailureTest, AnUpdateThatNeverLandsIsWrittenByTheNextStart) {
  DatabaseManager journal(programDir(), Steered(&mEnv));
  ASSERT_TRUE(journal.start());
  ASSERT_EQ(journal.addOrder(MakeOrder("SN-1")), 0);
  ASSERT_EQ(journal.addOrder(MakeOrder("SN-2")), 0);
  mVfs.failWrites(journalFile());
  EXPECT_EQ(journal.updateOrderState("SN-1", 1, "billing done"), -1);
  EXPECT_EQ(journal.updateOrderCard("SN-2", "card-2"), -1);
  const fs::path kept = programDir() / "config" / "kqchadapter.pending";
  EXPECT_TRUE(fs::exists(kept)) << "kept only in memory until the stop";
  journal.close();
  EXPECT_EQ(mLog.messages(),
            (std::vector<std::string>{
                Failed("SN-1", kFull), Failed("SN-2", kFull),
                "[Error] database update order kept for the next start[SN-1]:" + std::string(kFull) + ".",
                "[Error] database update order kept for the next start[SN-2]:" + std::string(kFull) + "."}));
  mVfs.healWrites();
  EXPECT_EQ(fileRow("SN-1"), (Row{"", "0", ""}));

  ASSERT_TRUE(journal.start());
  EXPECT_EQ(journal.countDoneOrders("SN-1"), 1);
  EXPECT_EQ(journal.addOrder(MakeOrder("SN-1")), 1);
  journal.close();
  EXPECT_EQ(fileRow("SN-1"), (Row{"", "1", "billing done"}));
  EXPECT_EQ(fileRow("SN-2"), (Row{"card-2", "0", ""}));
  EXPECT_FALSE(fs::exists(kept));
}

TEST(PendingWritesText, RoundTripsAndSkipsADamagedLine) {
  OrderWrite state{"S1", 2, "ok \"q\"\n", std::nullopt, 7};
  OrderWrite card{"S2", std::nullopt, "", std::string("c"), 8};
  const std::string text = PendingWritesText({state, card});
  const auto back = ParsePendingWrites("{broken\n" + text + "{\"sn\":\"S3\"}\n");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].sn, "S1");
  EXPECT_EQ(back[0].state, 2);
  EXPECT_EQ(back[0].info, "ok \"q\"\n");
  EXPECT_FALSE(back[0].card);
  EXPECT_EQ(back[1].card, "c");
  EXPECT_FALSE(back[1].state);
  EXPECT_EQ(back[1].time, 8);
}

}  // namespace
}  // namespace journal_test
