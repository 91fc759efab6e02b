// Where write-ahead logging cannot be switched on, the journal keeps its
// file with a rollback journal; where the file cannot be written at all, it
// keeps the journal in memory. Either way it starts, and says so once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake_env.h"
#include "service/journal/database_manager.h"
#include "tests/journal/journal_test_util.h"
#include "tests/journal/test_vfs.h"

namespace journal_test {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using namespace std::chrono_literals;

constexpr char kRollback[] =
    "[Warning] database wal unavailable[delete], using the rollback journal with full sync.";

class JournalWalFallbackTest : public JournalFolderTest {
 protected:
  bool backupMatches() { return TryReadOrders(backupFile()) == ReadOrders(journalFile()); }

  // Settled orders, enough for a copy of the journal to take many steps.
  void seed(int orders) {
    DatabaseManager journal(programDir(), kNoMaintenance);
    ASSERT_TRUE(journal.start());
    for (int i = 0; i < orders; ++i) {
      const std::string sn = "SEED-" + std::to_string(i);
      ASSERT_EQ(journal.addOrder(MakeOrder(sn)), 0);
      ASSERT_EQ(journal.updateOrderState(sn, 2, std::string(200, 'i')), 0);
    }
    journal.close();
  }

  LogCapture mLog;
  platform::FakeEnv mEnv;
};

TEST_F(JournalWalFallbackTest, WithoutSharedMemoryEveryChangeIsInTheFileAndTheBackupFollows) {
  ASSERT_NO_FATAL_FAILURE(seed(1000));
  TestVfs noSharedMemory(TestVfs::Shm::kNone);
  DatabaseManager::Options options = Steered(&mEnv);
  options.copyStepPages = 1;
  DatabaseManager journal(programDir(), options);
  ASSERT_TRUE(journal.start());
  EXPECT_EQ(mLog.messages(), std::vector<std::string>{kRollback});
  EXPECT_EQ(FileFormatMode(journalFile()), 1);

  ASSERT_EQ(journal.addOrder(MakeOrder("SN-1")), 0);
  ASSERT_EQ(journal.updateOrderCard("SN-1", "card-1"), 0);
  ASSERT_EQ(journal.updateOrderState("SN-1", 2, "ok"), 0);
  // In the file when the operation returns, as another program reads it.
  const Row last = ReadOrders(journalFile()).back();
  EXPECT_EQ(Row(last.begin(), last.begin() + 8),
            (Row{"SN-1", "cwfzc", "PC-SN-1", "192.168.1.20", "100", "card-1", "2", "ok"}));
  EXPECT_FALSE(fs::exists(fs::path(journalFile()).concat("-wal")));

  // The first copy goes page by page while orders change beside it; what
  // it does not take in, the backup's period brings.
  ASSERT_TRUE(Advance(mEnv, 5s));
  for (int i = 2; i <= 20; ++i) {
    const std::string sn = "SN-" + std::to_string(i);
    ASSERT_EQ(journal.addOrder(MakeOrder(sn)), 0);
    ASSERT_EQ(journal.updateOrderState(sn, 2, "ok"), 0);
  }
  ASSERT_TRUE(Advance(mEnv, 2min));
  ASSERT_TRUE(WaitUntil([&] { return backupMatches(); }));
  ASSERT_EQ(journal.updateOrderState("SEED-7", 1, "again"), 0);
  ASSERT_TRUE(Advance(mEnv, 2min));
  ASSERT_TRUE(WaitUntil([&] { return backupMatches(); }));
  journal.close();

  EXPECT_EQ(mLog.messages(), std::vector<std::string>{kRollback});
  EXPECT_EQ(FileFormatMode(journalFile()), 1);
  EXPECT_EQ(ReadOrders(journalFile()).size(), 1020u);
  RawDb backup(backupFile());
  EXPECT_EQ(backup.query("pragma integrity_check"), std::vector<Row>{{"ok"}});
  EXPECT_EQ(ReadOrders(backupFile()), ReadOrders(journalFile()));
}

// A process killed while the file was in WAL form, and a file system that
// now has no shared memory: the orders in the log are still read.
TEST_F(JournalWalFallbackTest, AJournalLeftInWalFormKeepsItsOrders) {
  const fs::path killed = mDir.path() / "killed";
  {
    DatabaseManager journal(programDir(), kNoMaintenance);
    ASSERT_TRUE(journal.start());
    ASSERT_EQ(journal.addOrder(MakeOrder("SN-1")), 0);
    ASSERT_EQ(journal.updateOrderState("SN-1", 2, "ok"), 0);
    ASSERT_TRUE(fs::exists(fs::path(journalFile()).concat("-wal")));
    fs::copy(configDir(), killed, fs::copy_options::recursive);
    journal.close();
  }
  fs::remove_all(configDir());
  fs::rename(killed, configDir());
  ASSERT_EQ(FileFormatMode(journalFile()), 2);

  TestVfs noSharedMemory(TestVfs::Shm::kNone);
  DatabaseManager journal(programDir(), kNoMaintenance);
  ASSERT_TRUE(journal.start());
  EXPECT_EQ(journal.countDoneOrders("SN-1"), 1);
  EXPECT_EQ(journal.addOrder(MakeOrder("SN-1")), 1);
  journal.close();
  EXPECT_EQ(mLog.messages(), std::vector<std::string>{kRollback});
  EXPECT_EQ(FileFormatMode(journalFile()), 1);
  EXPECT_FALSE(fs::exists(fs::path(journalFile()).concat("-wal")));
  EXPECT_EQ(ReadOrders(journalFile()).size(), 1u);
}

// Where the file cannot be written (a read-only file system, or a folder
// where no journal of changes can be made beside it), the journal file is
// read into memory, so that its orders are still refused, and the save at
// the stop says it failed.
TEST_F(JournalWalFallbackTest, AJournalThatCannotBeWrittenIsKeptInMemory) {
  struct Case {
    const char* name;
    bool seeded;
    std::string readOnly;  // prefix of the names that open read-only
    std::vector<std::string> lines;
  };
  const std::string besideFile = journalFile().string() + "-";
  const std::vector<Case> cases = {
      {"read-only file system",
       true,
       configDir().string(),
       {"[Warning] database file cannot be written:8, the journal is kept in memory.",
        "[Error] database serialize backup failed:8.",
        "[Warning] failed to serialize database[close]."}},
      {"read-only file system without a file",
       false,
       configDir().string(),
       {"[Warning] database file cannot be written:14, the journal is kept in memory.",
        "[Error] database serialize open backup file failed:14.",
        "[Warning] failed to serialize database[close]."}},
      {"no journal beside the file",
       true,
       besideFile,
       {"[Warning] database file cannot be written:14, the journal is kept in memory.",
        "[Error] database serialize backup failed:14.",
        "[Warning] failed to serialize database[close]."}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(configDir());
    fs::create_directories(configDir());
    if (test.seeded) {
      ASSERT_NO_FATAL_FAILURE(seed(1));
    }
    const std::string before = test.seeded ? ReadFile(journalFile()) : "";
    const bool hadBackup = fs::exists(backupFile());
    const std::string backupBefore = hadBackup ? ReadFile(backupFile()) : "";
    LogCapture log;
    TestVfs readOnly;
    readOnly.makeReadOnly(test.readOnly);

    DatabaseManager journal(programDir(), kBusyMaintenance);
    ASSERT_TRUE(journal.start());
    EXPECT_EQ(journal.countDoneOrders("SEED-0"), test.seeded ? 1 : 0);
    EXPECT_EQ(journal.addOrder(MakeOrder("SEED-0")), test.seeded ? 1 : 0);
    EXPECT_EQ(journal.addOrder(MakeOrder("SN-1")), 0);
    EXPECT_EQ(journal.updateOrderState("SN-1", 2, "ok"), 0);
    EXPECT_EQ(journal.countDoneOrders("SN-1"), 1);
    journal.close();
    EXPECT_EQ(log.messages(), test.lines);
    if (test.seeded) {
      EXPECT_EQ(ReadFile(journalFile()), before);
    } else {
      EXPECT_FALSE(fs::exists(journalFile()));
    }
    // Nothing is copied over the backup from memory.
    EXPECT_EQ(fs::exists(backupFile()), hadBackup);
    if (hadBackup) {
      EXPECT_EQ(ReadFile(backupFile()), backupBefore);
    }
  }
}

}  // namespace
}  // namespace journal_test
