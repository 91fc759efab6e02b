// The journal under concurrent callers and under a process that dies while
// the saver writes the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "service/journal/database_manager.h"
#include "tests/journal/journal_test_util.h"

namespace journal_test {
namespace {

using testing_support::TempDir;

TEST(JournalConcurrencyTest, ThreadsAddAndSettleOrdersWhileSavesRun) {
  constexpr int kThreads = 4;
  constexpr int kOrders = 250;
  TempDir dir;
  LogCapture log;
  fs::create_directories(dir.path() / "bin" / "config");
  DatabaseManager journal(dir.path() / "bin", kBusySaver);
  ASSERT_TRUE(journal.start());

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOrders; ++i) {
        const std::string sn = "T" + std::to_string(t) + "-" + std::to_string(i);
        const bool ok =
            journal.addOrder(OrderRecord{static_cast<std::uint32_t>(i), 1, "cwfzc", sn, "PC-" + sn,
                                         "10.0.0.1"}) == 0 &&
            journal.countDoneOrders(sn) == 0 && journal.updateOrderCard(sn, "card-" + sn) == 0 &&
            journal.updateOrderState(sn, 2, "ok " + sn) == 0 && journal.countDoneOrders(sn) == 1;
        if (!ok) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // A backup exists only from the second save on: the saver ran meanwhile.
  EXPECT_TRUE(fs::exists(journal.backupPath()));
  journal.close();

  const auto rows = ReadOrders(journal.filePath());
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kThreads * kOrders));
  for (const Row& row : rows) {
    const std::string sn = *row[0];
    const std::string index = sn.substr(sn.find('-') + 1);
    EXPECT_EQ(Row(row.begin(), row.begin() + 8),
              (Row{sn, "cwfzc", "PC-" + sn, "10.0.0.1", index, "card-" + sn, "2", "ok " + sn}))
        << sn;
  }
  EXPECT_TRUE(log.messages().empty());
}

// --- A process killed while it saves -------------------------------------

std::string CrashSn(int round, long index) {
  char sn[32];
  std::snprintf(sn, sizeof sn, "R%02d-%07ld", round, index);
  return sn;
}

// Orders already on disk before the first kill. They make every save write
// megabytes, so that kills land while pages are being written.
constexpr long kSeedOrders = 1000;
const std::string kSeedInfo(1024, 'i');

std::string SeedSn(long index) {
  char sn[32];
  std::snprintf(sn, sizeof sn, "S-%07ld", index);
  return sn;
}

void SeedJournal(const fs::path& programDir) {
  DatabaseManager journal(programDir, kNoAutoSave);
  ASSERT_TRUE(journal.start());
  for (long i = 0; i < kSeedOrders; ++i) {
    ASSERT_EQ(journal.addOrder(MakeOrder(SeedSn(i))), 0);
    ASSERT_EQ(journal.updateOrderState(SeedSn(i), 2, kSeedInfo), 0);
  }
  journal.close();
}

// The child: records orders one after the other (added, given a card,
// settled) while the saver saves back to back; it ends only when killed.
[[noreturn]] void WriteUntilKilled(const fs::path& programDir, int round, int readyPipe) {
  g_logger = nullptr;
  DatabaseManager journal(programDir, kBusySaver);
  if (!journal.start()) _exit(2);
  const char ready = 'r';
  if (write(readyPipe, &ready, 1) != 1) _exit(3);
  for (long i = 0;; ++i) {
    const std::string sn = CrashSn(round, i);
    const std::string tag = std::to_string(i);
    const auto som = static_cast<std::uint32_t>(i);
    if (journal.addOrder(OrderRecord{som, 2 * som, "cwfzc", sn, "PC-" + tag, "10.0.0.1"}) != 0 ||
        journal.updateOrderCard(sn, "card-" + tag) != 0 ||
        journal.updateOrderState(sn, 2, "ok-" + tag) != 0) {
      _exit(4);
    }
  }
}

// Checks a journal file as the next start would find it, and returns how
// many orders of each round it holds. Works on a copy of the file and its
// rollback journal, so that the next start still meets the real pair.
std::vector<long> CheckCrashedJournal(const fs::path& config, const fs::path& scratch, int rounds) {
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  for (const char* name : {"kqchadapter.db", "kqchadapter.db-journal"}) {
    if (fs::exists(config / name)) fs::copy_file(config / name, scratch / name);
  }
  std::vector<long> counts(rounds, 0);
  RawDb db(scratch / "kqchadapter.db");
  EXPECT_EQ(db.query("pragma integrity_check"), std::vector<Row>{{"ok"}});
  std::vector<bool> settled(rounds, true);
  long seeds = 0;
  for (const Row& row : db.query(kSelectOrders)) {
    const std::string sn = *row[0];
    if (sn[0] == 'S') {
      EXPECT_EQ(Row(row.begin() + 6, row.begin() + 8), (Row{"2", kSeedInfo})) << sn;
      ++seeds;
      continue;
    }
    const int round = std::stoi(sn.substr(1, 2));
    const long index = std::stol(sn.substr(4));
    // Orders of a round form a prefix: no gap, nothing from the future.
    if (round >= rounds || index != counts[round]) {
      ADD_FAILURE() << sn << " does not continue its round";
      return counts;
    }
    // Only the newest order of a round may be caught half way.
    EXPECT_TRUE(settled[round]) << "an order before " << sn << " is not settled";
    const std::string tag = std::to_string(index);
    EXPECT_EQ(Row(row.begin(), row.begin() + 5), (Row{sn, "cwfzc", "PC-" + tag, "10.0.0.1", tag}));
    EXPECT_EQ(row[10], std::to_string(2 * index));
    const bool hasCard = row[5] == "card-" + tag;
    const bool done = row[6] == "2" && row[7] == "ok-" + tag;
    EXPECT_TRUE(hasCard || row[5] == "") << sn;
    EXPECT_TRUE(done || (row[6] == "0" && row[7] == "")) << sn;
    EXPECT_TRUE(hasCard || !done) << sn << " settled before it had a card";
    EXPECT_LE(std::stoll(*row[8]), std::stoll(*row[9])) << sn;
    settled[round] = done;
    ++counts[round];
  }
  EXPECT_EQ(seeds, kSeedOrders);
  return counts;
}

TEST(JournalCrashTest, AProcessKilledWhileSavingLeavesAnEarlierConsistentJournal) {
  // Moments after the child is ready, in milliseconds; each round continues
  // from what the previous one left on disk. Rounds go on (up to a limit)
  // until some kill has met a save half way, the case this test is about.
  const int delays[] = {0, 3, 8, 15, 25, 40, 60, 90, 130, 180};
  const int plannedRounds = static_cast<int>(std::size(delays));
  constexpr int kMaxRounds = 40;
  TempDir dir;
  const fs::path programDir = dir.path() / "bin";
  const fs::path config = programDir / "config";
  fs::create_directories(config);
  SeedJournal(programDir);
  ASSERT_FALSE(HasFailure());

  std::vector<long> kept;  // orders each earlier round left on disk
  int interruptedSaves = 0;
  for (int round = 0; round < kMaxRounds && (round < plannedRounds || interruptedSaves == 0);
       ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int readyPipe[2];
    ASSERT_EQ(pipe(readyPipe), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(readyPipe[0]);
      WriteUntilKilled(programDir, round, readyPipe[1]);
    }
    close(readyPipe[1]);
    char ready = 0;
    const bool started = read(readyPipe[0], &ready, 1) == 1;
    close(readyPipe[0]);
    if (started) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delays[round % plannedRounds]));
    }
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(started) << "the child could not start the journal, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    if (fs::exists(config / "kqchadapter.db-journal")) ++interruptedSaves;
    const std::vector<long> counts = CheckCrashedJournal(config, dir.path() / "check", kMaxRounds);
    for (int earlier = 0; earlier < round; ++earlier) {
      EXPECT_EQ(counts[earlier], kept[earlier]) << "orders of round " << earlier << " lost";
    }
    kept.push_back(counts[round]);
  }
  EXPECT_GT(interruptedSaves, 0) << "no kill met a save in progress";
  std::printf("[ journal  ] saves interrupted: %d of %zu kills; orders kept per round:",
              interruptedSaves, kept.size());
  for (long count : kept) std::printf(" %ld", count);
  std::printf("\n");

  // The service starts on what the last kill left and knows the settled orders.
  DatabaseManager journal(programDir, kNoAutoSave);
  ASSERT_TRUE(journal.start());
  for (std::size_t round = 0; round < kept.size(); ++round) {
    if (kept[round] > 1) {
      EXPECT_EQ(journal.countDoneOrders(CrashSn(static_cast<int>(round), kept[round] - 2)), 1);
    }
  }
  journal.close();
  kept.resize(kMaxRounds, 0);
  EXPECT_EQ(CheckCrashedJournal(config, dir.path() / "check", kMaxRounds), kept);
}

}  // namespace
}  // namespace journal_test
