// What reaches the disk and when: every change at once, the sync and the
// backup on the steered clock, nothing while nothing changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "platform/fake_env.h"
#include "platform/io.h"
#include "service/journal/database_manager.h"
#include "tests/journal/journal_test_util.h"
#include "tests/journal/test_vfs.h"

namespace journal_test {
namespace {

using testing_support::TempDir;
using namespace std::chrono_literals;

class JournalDiskTest : public JournalFolderTest {
 protected:
  // Orders, each settled, as a journal of an earlier version left them.
  void seed(int orders) {
    RawDb db(journalFile());
    db.query(
        "create table tOrder(sn text not null primary key, cmd text not null default '', "
        "host text not null default '', addr text not null default '', "
        "som integer not null default 0, card text not null default '', "
        "state integer not null default 0, info text not null default '', "
        "ctime integer not null default 0, utime integer not null default 0, "
        "award integer not null default 0)");
    db.query("begin");
    for (int i = 0; i < orders; ++i) {
      db.query("insert into tOrder(sn, card, state, info) values(?1, '0042', 2, ?2)",
               {"SEED-" + std::to_string(i), std::string(200, 'i')});
    }
    db.query("commit");
  }

  // Bytes this process has handed to write calls so far.
  static std::uint64_t Written() {
    const auto counters = platform::ReadIoCounters(0);
    EXPECT_TRUE(counters.has_value());
    return counters ? counters->writtenChars : 0;
  }

  bool backupMatches() { return TryReadOrders(backupFile()) == ReadOrders(journalFile()); }

  DatabaseManager::Options backupAfter(int changes) {
    DatabaseManager::Options options = Steered(&mEnv);
    options.backupAfterChanges = changes;
    return options;
  }

  // Started, with one order that the first backup holds.
  void startWithOneOrderBackedUp(DatabaseManager& journal) {
    ASSERT_TRUE(journal.start());
    ASSERT_EQ(journal.addOrder(MakeOrder("SN-1")), 0);
    ASSERT_TRUE(Advance(mEnv, 5s));
    ASSERT_TRUE(WaitUntil([&] { return backupMatches(); }));
  }

  LogCapture mLog;
  platform::FakeEnv mEnv;
};

TEST_F(JournalDiskTest, EveryChangeIsInTheFileWhenItsOperationReturns) {
  DatabaseManager journal(programDir(), Steered(&mEnv));
  ASSERT_TRUE(journal.start());
  const std::vector<std::pair<const char*, std::function<int()>>> steps = {
      {"addOrder", [&] { return journal.addOrder(MakeOrder("SN-1", 100, 5)); }},
      {"updateOrderCard", [&] { return journal.updateOrderCard("SN-1", "card-1"); }},
      {"updateOrderState", [&] { return journal.updateOrderState("SN-1", 2, "ok"); }},
  };
  const std::vector<Row> expected = {
      {"SN-1", "cwfzc", "PC-SN-1", "192.168.1.20", "100", "", "0", ""},
      {"SN-1", "cwfzc", "PC-SN-1", "192.168.1.20", "100", "card-1", "0", ""},
      {"SN-1", "cwfzc", "PC-SN-1", "192.168.1.20", "100", "card-1", "2", "ok"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].first);
    ASSERT_EQ(steps[i].second(), 0);
    // Another connection, as the next start after a kill would open it.
    const auto rows = ReadOrders(journalFile());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Row(rows[0].begin(), rows[0].begin() + 8), expected[i]);
  }
  journal.close();
  EXPECT_TRUE(mLog.messages().empty());
}

TEST_F(JournalDiskTest, TheSyncMovesChangesIntoTheFileItself) {
  DatabaseManager journal(programDir(), Steered(&mEnv));
  ASSERT_TRUE(journal.start());
  ASSERT_EQ(journal.addOrder(MakeOrder("SN-1")), 0);
  // The file alone, as a power cut could leave it before the sync.
  const auto fileAlone = [&] {
    TempDir scratch;
    fs::copy_file(journalFile(), scratch.path() / "alone.db");
    RawDb db(scratch.path() / "alone.db");
    return db.hasTable("tOrder") ? db.query(kSelectOrders).size() : 0;
  };
  EXPECT_EQ(fileAlone(), 0u);
  ASSERT_TRUE(Advance(mEnv, 5s));
  EXPECT_EQ(fileAlone(), 1u);
  journal.close();
}

TEST_F(JournalDiskTest, TheBackupFollowsChangesOnTheClockOrAfterManyChanges) {
  DatabaseManager journal(programDir(), backupAfter(12));
  ASSERT_NO_FATAL_FAILURE(startWithOneOrderBackedUp(journal));

  // Within the period, few changes leave the backup as it is ...
  ASSERT_EQ(journal.updateOrderState("SN-1", 2, "ok"), 0);
  ASSERT_TRUE(Advance(mEnv, 60s));
  EXPECT_EQ(ReadOrders(backupFile())[0][6], "0");
  // ... and the end of the period brings them in.
  ASSERT_TRUE(Advance(mEnv, 60s));
  ASSERT_TRUE(WaitUntil([&] { return backupMatches(); }));

  // Many changes bring the backup forward without the clock.
  for (int i = 2; i <= 5; ++i) {
    const std::string sn = "SN-" + std::to_string(i);
    ASSERT_EQ(journal.addOrder(MakeOrder(sn)), 0);
    ASSERT_EQ(journal.updateOrderCard(sn, "card"), 0);
    ASSERT_EQ(journal.updateOrderState(sn, 2, "ok"), 0);
  }
  // The clock stays: the changes alone wake the thread.
  ASSERT_TRUE(WaitUntil([&] { return backupMatches(); }));
  RawDb backup(backupFile());
  EXPECT_EQ(backup.query("pragma integrity_check"), std::vector<Row>{{"ok"}});
  journal.close();
  EXPECT_TRUE(mLog.messages().empty());
}

// Someone reading the backup for longer than the changes wait makes them
// fail; a new copy then follows at the next sync time, not a period later.
TEST_F(JournalDiskTest, AReaderHoldingTheBackupLeavesItToANewCopySoon) {
  DatabaseManager journal(programDir(), backupAfter(3));
  ASSERT_NO_FATAL_FAILURE(startWithOneOrderBackedUp(journal));

  {
    RawDb reader(backupFile());
    reader.query("begin");
    ASSERT_EQ(reader.query(kSelectOrders).size(), 1u);
    ASSERT_EQ(journal.addOrder(MakeOrder("SN-2")), 0);
    ASSERT_EQ(journal.updateOrderCard("SN-2", "card"), 0);
    ASSERT_EQ(journal.updateOrderState("SN-2", 2, "ok"), 0);
    ASSERT_TRUE(WaitUntil([&] { return mLog.count("database save backup file failed:5.") == 1; }));
    reader.query("commit");
  }
  ASSERT_TRUE(Advance(mEnv, 5s));
  ASSERT_TRUE(WaitUntil([&] { return backupMatches(); }));
  journal.close();
  EXPECT_EQ(mLog.messages(),
            (std::vector<std::string>{"[Warning] database save backup file failed:5.",
                                      "[Warning] failed to rename backup file[auto]."}));
}

TEST_F(JournalDiskTest, NothingIsWrittenWhileNothingChangesAndAChangeWritesLittle) {
  seed(3000);
  DatabaseManager journal(programDir(), Steered(&mEnv));
  ASSERT_TRUE(journal.start());
  ASSERT_TRUE(Advance(mEnv, 5s));
  ASSERT_TRUE(WaitUntil([&] { return backupMatches(); }));
  // Settle: the pass under way may still reset the WAL (its 32-byte header)
  // after the backup matches, so let one whole pass follow it.
  ASSERT_TRUE(Advance(mEnv, 1min));
  ASSERT_TRUE(Advance(mEnv, 1min));

  const std::uint64_t before = Written();
  for (int minute = 0; minute < 10; ++minute) ASSERT_TRUE(Advance(mEnv, 1min));
  // A whole-file save would write the file; under a loaded machine a pass
  // may still write a WAL header (32 bytes), never a page.
  EXPECT_LT(Written() - before, 4096u) << "bytes written in ten idle minutes";

  ASSERT_EQ(journal.addOrder(MakeOrder("SN-1")), 0);
  ASSERT_EQ(journal.updateOrderCard("SN-1", "card"), 0);
  ASSERT_EQ(journal.updateOrderState("SN-1", 2, "ok"), 0);
  ASSERT_TRUE(Advance(mEnv, 2min));
  ASSERT_TRUE(WaitUntil([&] { return backupMatches(); }));
  const std::uint64_t fileSize = fs::file_size(journalFile());
  // Order, sync and backup together write a few pages, not the files.
  EXPECT_LT(Written() - before, fileSize / 10) << "file " << fileSize << " bytes";
  journal.close();
}

// An order lands in the middle of every sync, as under a long stream of
// commands: the log still starts over now and then instead of growing with
// every change since the start (on the disk and in its shared-memory index).
TEST_F(JournalDiskTest, TheLogStartsOverThoughOrdersLandDuringEverySync) {
  constexpr int kRounds = 80;
  constexpr int kOrdersPerRound = 25;  // some 300 KiB of log
  TestVfs vfs;
  DatabaseManager journal(programDir(), Steered(&mEnv));
  // The full copy of the start is done first: its steps are passes too.
  startWithOneOrderBackedUp(journal);
  const fs::path log = fs::path(journalFile()).concat("-wal");
  std::atomic<int> orders{0};
  const auto addOrder = [&] { return journal.addOrder(MakeOrder("S-" + std::to_string(orders++))); };
  std::vector<std::future<int>> landings;
  std::uintmax_t largest = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kOrdersPerRound; ++i) ASSERT_EQ(addOrder(), 0);
    std::atomic<bool> landed{false};
    // From a thread of its own: were the order lock held through the sync,
    // the order would wait for it, and the round fails rather than hangs.
    vfs.onNextSync(log, [&] {
      landings.push_back(std::async(std::launch::async, addOrder));
      landed = landings.back().wait_for(30s) == std::future_status::ready;
    });
    // A pass that began before the clock moved may end without a sync.
    for (int pass = 0; pass < 5 && !landed; ++pass) ASSERT_TRUE(Advance(mEnv, 5s));
    ASSERT_TRUE(landed) << "round " << round;
    largest = std::max(largest, fs::file_size(log));
  }
  for (auto& landing : landings) EXPECT_EQ(landing.get(), 0);
  // The rounds write some 18 MiB of log in all; one that starts over stays
  // near its 4 MiB bound.
  EXPECT_LT(largest, std::uintmax_t{6} << 20) << "bytes of log";
  journal.close();
  EXPECT_EQ(ReadOrders(journalFile()).size(), static_cast<std::size_t>(orders + 1));
  EXPECT_TRUE(mLog.messages().empty());
}

TEST_F(JournalDiskTest, AStoppedJournalIsAPlainFileThatAnEarlierVersionLoads) {
  DatabaseManager journal(programDir(), Steered(&mEnv));
  ASSERT_TRUE(journal.start());
  EXPECT_EQ(FileFormatMode(journalFile()), 2) << "WAL while running";
  for (int i = 0; i < 20; ++i) ASSERT_EQ(journal.addOrder(MakeOrder("SN-" + std::to_string(i))), 0);
  journal.close();
  EXPECT_EQ(FileFormatMode(journalFile()), 1) << "rollback journal after the stop";
  EXPECT_EQ(FileFormatMode(backupFile()), 1);
  EXPECT_FALSE(fs::exists(fs::path(journalFile()).concat("-wal")));
  const auto rows = ReadOrders(journalFile());
  EXPECT_EQ(rows.size(), 20u);
  EXPECT_EQ(LoadLikeEarlierVersion(journalFile()), rows);
  EXPECT_EQ(LoadLikeEarlierVersion(backupFile()), rows);
}

}  // namespace
}  // namespace journal_test
