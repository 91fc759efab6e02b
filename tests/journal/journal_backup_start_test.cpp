// The backup at start: one that still matches the journal as the last clean
// stop left both is taken as it is, writing next to nothing; one that an
// edit, damage or a change of the journal made differ is copied in full.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake_env.h"
#include "platform/io.h"
#include "tests/journal/journal_test_util.h"

namespace journal_test {
namespace {

using namespace std::chrono_literals;

// Enough orders that a full copy writes megabytes, against the start's
// limit of 1 MB.
constexpr int kSeedOrders = 2000;
const std::string kSeedInfo(1024, 'i');
constexpr std::uint64_t kStartLimit = 1000000;

std::string SeedSn(int index) { return "S-" + std::to_string(index); }

// Bytes this process has handed to write calls; nothing where the system
// does not count them (Wine).
std::optional<std::uint64_t> Written() {
  const auto counters = platform::ReadIoCounters(0);
  if (!counters || counters->writtenChars == 0) return std::nullopt;
  return counters->writtenChars;
}

class JournalBackupStartTest : public JournalFolderTest {
 protected:
  fs::path markFile() const { return fs::path(backupFile()).concat(".mark"); }

  // A journal with its backup as a clean stop leaves them.
  void SetUp() override {
    JournalFolderTest::SetUp();
    DatabaseManager journal(programDir(), kNoMaintenance);
    ASSERT_TRUE(journal.start());
    for (int i = 0; i < kSeedOrders; ++i) {
      ASSERT_EQ(journal.addOrder(MakeOrder(SeedSn(i))), 0);
      ASSERT_EQ(journal.updateOrderState(SeedSn(i), 2, kSeedInfo), 0);
    }
    journal.close();
    ASSERT_GT(fs::file_size(journalFile()), 2 * kStartLimit);
    ASSERT_EQ(ReadOrders(backupFile()), ReadOrders(journalFile()));
    ASSERT_TRUE(fs::exists(markFile()));
  }

  // Starts the journal and lets its first backup pass (and sync) run; the
  // bytes written meanwhile, where the system counts them.
  std::optional<std::uint64_t> startAndFirstPass(DatabaseManager& journal) {
    const auto before = Written();
    EXPECT_TRUE(journal.start());
    EXPECT_TRUE(Advance(mEnv, 5s));
    EXPECT_TRUE(WaitUntil([&] { return journal.status().lastBackup.has_value(); }));
    const auto after = Written();
    if (!before || !after) return std::nullopt;
    return *after - *before;
  }

  platform::FakeEnv mEnv;
  LogCapture mLog;
};

TEST_F(JournalBackupStartTest, AfterACleanStopTheBackupIsTakenAsItIsAndFollowsTheJournal) {
  const auto backupTime = fs::last_write_time(backupFile());
  DatabaseManager journal(programDir(), Steered(&mEnv));
  const auto written = startAndFirstPass(journal);
  if (written) {
    EXPECT_LT(*written, kStartLimit);
  }
  EXPECT_EQ(fs::last_write_time(backupFile()), backupTime) << "the backup was written";

  // The backup so taken gets the changes as a copied one does.
  ASSERT_EQ(journal.addOrder(MakeOrder("NEW")), 0);
  ASSERT_EQ(journal.updateOrderState("NEW", 2, "ok"), 0);
  ASSERT_TRUE(Advance(mEnv, 120s));
  EXPECT_EQ(ReadOrders(backupFile()), ReadOrders(journalFile()));
  journal.close();
  EXPECT_EQ(ReadOrders(backupFile()), ReadOrders(journalFile()));
  EXPECT_EQ(ReadOrders(journalFile()).size(), kSeedOrders + 1u);
  EXPECT_TRUE(mLog.messages().empty());

  // And the next start takes it again.
  const auto secondTime = fs::last_write_time(backupFile());
  DatabaseManager again(programDir(), Steered(&mEnv));
  const auto writtenAgain = startAndFirstPass(again);
  if (writtenAgain) {
    EXPECT_LT(*writtenAgain, kStartLimit);
  }
  again.close();
  EXPECT_EQ(fs::last_write_time(backupFile()), secondTime);
}

// Writes bytes over part of path, as a failing disk or a careless tool does.
void Overwrite(const fs::path& path, std::uintmax_t at, std::size_t count) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(at));
  const std::string garbage(count, '\x5a');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

struct ChangeCase {
  const char* name;
  // Changes the files of the stopped journal.
  std::function<void(const fs::path& journal, const fs::path& backup, const fs::path& mark)> change;
  // The line the start logs on the way; none when empty.
  const char* line;
};

TEST_F(JournalBackupStartTest, AFullCopyFollowsWhenEitherFileChangedSinceTheStop) {
  const ChangeCase cases[] = {
      {"a row of the backup edited",
       [](const fs::path&, const fs::path& backup, const fs::path&) {
         RawDb(backup).query("update tOrder set info = 'edited' where sn = ?1", {SeedSn(7)});
       },
       ""},
      {"the backup cut short",
       [](const fs::path&, const fs::path& backup, const fs::path&) {
         fs::resize_file(backup, fs::file_size(backup) / 2);
       },
       ""},
      // Written later than the stop: a file system whose times are coarse
      // (Windows under Wine) could otherwise show the stop's own time.
      {"pages of the backup overwritten",
       [](const fs::path&, const fs::path& backup, const fs::path&) {
         const auto time = fs::last_write_time(backup);
         Overwrite(backup, 3 * 4096, 3 * 4096);
         fs::last_write_time(backup, time + std::chrono::seconds(2));
       },
       ""},
      // The disk itself: the file system saw no write, so only reading the
      // pages tells.
      {"the backup damaged with its time kept",
       [](const fs::path&, const fs::path& backup, const fs::path&) {
         const auto time = fs::last_write_time(backup);
         Overwrite(backup, 3 * 4096, 3 * 4096);
         fs::last_write_time(backup, time);
       },
       "[Warning] database backup file fails its check"},
      {"a row of the journal changed by another program",
       [](const fs::path& journal, const fs::path&, const fs::path&) {
         RawDb(journal).query("update tOrder set info = 'elsewhere' where sn = ?1", {SeedSn(9)});
       },
       ""},
      {"the mark gone",
       [](const fs::path&, const fs::path&, const fs::path& mark) { fs::remove(mark); }, ""},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(journalFile(), backupFile(), markFile());
    const std::size_t seen = mLog.messages().size();
    DatabaseManager journal(programDir(), Steered(&mEnv));
    const auto written = startAndFirstPass(journal);
    if (written) {
      EXPECT_GT(*written, fs::file_size(journalFile()) / 2) << "no full copy";
    }
    EXPECT_EQ(ReadOrders(backupFile()), ReadOrders(journalFile()));
    EXPECT_EQ(RawDb(backupFile()).query("pragma integrity_check"), std::vector<Row>{{"ok"}});
    journal.close();
    EXPECT_EQ(ReadOrders(backupFile()), ReadOrders(journalFile()));
    EXPECT_EQ(ReadOrders(journalFile()).size(), static_cast<std::size_t>(kSeedOrders));
    const std::vector<std::string> all = mLog.messages();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    if (*c.line == '\0') {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    }
    EXPECT_TRUE(fs::exists(markFile()));
  }
}

}  // namespace
}  // namespace journal_test
