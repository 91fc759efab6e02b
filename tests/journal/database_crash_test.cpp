// The journal under a process killed at any moment, also while it syncs or
// copies the backup. The writer is a forked child, so these run on POSIX only.
#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_env.h"
#include "service/journal/database_manager.h"
#include "tests/journal/journal_test_util.h"
#include "tests/support/forked_reporter.h"

namespace journal_test {
namespace {

using testing_support::TempDir;

// --- A process killed at any moment ---------------------------------------

std::string CrashSn(int round, long index) {
  char sn[32];
  std::snprintf(sn, sizeof sn, "R%02d-%07ld", round, index);
  return sn;
}

// Orders already on disk before the first kill. They make a full copy of
// the journal take many steps, so that kills land while one is under way.
constexpr long kSeedOrders = 1000;
const std::string kSeedInfo(1024, 'i');

std::string SeedSn(long index) {
  char sn[32];
  std::snprintf(sn, sizeof sn, "S-%07ld", index);
  return sn;
}

void SeedJournal(const fs::path& programDir) {
  DatabaseManager journal(programDir, kNoMaintenance);
  ASSERT_TRUE(journal.start());
  for (long i = 0; i < kSeedOrders; ++i) {
    ASSERT_EQ(journal.addOrder(MakeOrder(SeedSn(i))), 0);
    ASSERT_EQ(journal.updateOrderState(SeedSn(i), 2, kSeedInfo), 0);
  }
  journal.close();
}

// Each order takes three operations: added, given a card, settled.
constexpr long kStepsPerOrder = 3;

// The child: records orders one after the other while the maintenance
// thread syncs and backs up back to back, and reports on the pipe each
// operation that returned success. It ends only when killed.
[[noreturn]] void WriteUntilKilled(const fs::path& programDir, int round,
                                   const testing_support::ForkedReporter::Report& report,
                                   const DatabaseManager::Options& options) {
  g_logger = nullptr;
  DatabaseManager journal(programDir, options);
  if (!journal.start()) std::_Exit(2);
  for (long step = 0;; ++step) {
    const long index = step / kStepsPerOrder;
    const std::string sn = CrashSn(round, index);
    const std::string tag = std::to_string(index);
    const auto som = static_cast<std::uint32_t>(index);
    int result = 0;
    switch (step % kStepsPerOrder) {
      case 0:
        result = journal.addOrder(OrderRecord{som, 2 * som, "cwfzc", sn, "PC-" + tag, "10.0.0.1"});
        break;
      case 1: result = journal.updateOrderCard(sn, "card-" + tag); break;
      default: result = journal.updateOrderState(sn, 2, "ok-" + tag); break;
    }
    if (result != 0) std::_Exit(4);
    if (!report(step)) std::_Exit(3);
  }
}

// What a round's orders look like in a file: how many, and the operations
// done on the newest (1 added, 2 with card, 3 settled).
struct RoundState {
  long orders = 0;
  long lastSteps = 0;
  long steps() const { return orders == 0 ? 0 : (orders - 1) * kStepsPerOrder + lastSteps; }
};

// Checks one order row of a round; returns the operations it shows done.
long CheckCrashRow(const Row& row, long index) {
  const std::string tag = std::to_string(index);
  EXPECT_EQ(Row(row.begin() + 1, row.begin() + 5), (Row{"cwfzc", "PC-" + tag, "10.0.0.1", tag}));
  EXPECT_EQ(row[10], std::to_string(2 * index));
  const bool hasCard = row[5] == "card-" + tag;
  const bool done = row[6] == "2" && row[7] == "ok-" + tag;
  EXPECT_TRUE(hasCard || row[5] == "") << *row[0];
  EXPECT_TRUE(done || (row[6] == "0" && row[7] == "")) << *row[0];
  EXPECT_TRUE(hasCard || !done) << *row[0] << " settled before it had a card";
  return done ? 3 : hasCard ? 2 : 1;
}

// Checks a journal (or backup) file as the next start would find it, on a
// copy of the file and its WAL, so that the next start still meets the
// real ones; returns what it holds of each round.
std::vector<RoundState> CheckCrashedFile(const fs::path& file, const fs::path& scratch,
                                         int rounds) {
  SCOPED_TRACE(file.filename().string());
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  const fs::path copy = scratch / "copy.db";
  fs::copy_file(file, copy);
  // With the WAL of the journal, or the hot rollback journal of a backup
  // caught while changes were applied to it.
  for (const char* suffix : {"-wal", "-journal"}) {
    const fs::path beside = fs::path(file).concat(suffix);
    if (fs::exists(beside)) fs::copy_file(beside, fs::path(copy).concat(suffix));
  }
  std::vector<RoundState> states(rounds);
  RawDb db(copy);
  EXPECT_EQ(db.query("pragma integrity_check"), std::vector<Row>{{"ok"}});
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
    RoundState& state = states.at(round);
    // Orders of a round form a prefix: no gap, and only the newest may be
    // caught half way.
    if (index != state.orders || (state.orders > 0 && state.lastSteps != 3)) {
      ADD_FAILURE() << sn << " does not continue its round";
      return states;
    }
    state.lastSteps = CheckCrashRow(row, index);
    ++state.orders;
  }
  EXPECT_EQ(seeds, kSeedOrders);
  // An earlier version's loader reads the same file.
  const auto loaded = LoadLikeEarlierVersion(copy);
  EXPECT_TRUE(loaded && loaded->size() == static_cast<std::size_t>(seeds) +
                                              std::accumulate(states.begin(), states.end(), 0L,
                                                              [](long sum, const RoundState& s) {
                                                                return sum + s.orders;
                                                              }));
  return states;
}

// Starts a child writing orders of round, kills it once it has reported
// killAfter operations, and returns the operations it reported in all.
long KillAChildWriter(const fs::path& programDir, int round, long killAfter,
                      const DatabaseManager::Options& options = kBusyMaintenance) {
  testing_support::ForkedReporter child(
      [&](const testing_support::ForkedReporter::Report& report) {
        WriteUntilKilled(programDir, round, report, options);
      });
  EXPECT_TRUE(child.started());
  long reported = 0;
  long step = 0;
  while (reported < killAfter && child.next(&step)) reported = step + 1;
  EXPECT_TRUE(child.killAndWait());
  // What the child reported before it died returned success.
  while (child.next(&step)) reported = step + 1;
  return reported;
}

TEST(JournalCrashTest, EveryOperationThatReturnedSurvivesAKillAtAnyMoment) {
  constexpr int kRounds = 12;
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  TempDir dir;
  const fs::path programDir = dir.path() / "bin";
  const fs::path config = programDir / "config";
  fs::create_directories(config);
  SeedJournal(programDir);
  ASSERT_FALSE(HasFailure());

  std::vector<long> kept;  // operations each earlier round left in the journal
  int duringCopy = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Half the kills come early, while the first copy of the backup runs.
    const long killAfter = round % 2 == 0 ? std::uniform_int_distribution<long>(0, 30)(random)
                                          : std::uniform_int_distribution<long>(30, 900)(random);
    const long reported = KillAChildWriter(programDir, round, killAfter);
    ASSERT_FALSE(HasFailure());
    if (fs::exists(config / "kqchadapter.backup.new")) ++duringCopy;

    const auto states = CheckCrashedFile(config / "kqchadapter.db", dir.path() / "check", kRounds);
    EXPECT_GE(states[round].steps(), reported) << "an operation that returned success is lost";
    for (int earlier = 0; earlier < round; ++earlier) {
      EXPECT_EQ(states[earlier].steps(), kept[earlier]) << "round " << earlier << " changed";
    }
    kept.push_back(states[round].steps());
    // The backup is whole at every moment, and never ahead of the journal.
    if (fs::exists(config / "kqchadapter.backup")) {
      const auto backup =
          CheckCrashedFile(config / "kqchadapter.backup", dir.path() / "check", kRounds);
      for (int r = 0; r <= round; ++r) EXPECT_LE(backup[r].steps(), kept[r]);
    }
  }
  std::printf("[ journal  ] %d kills, %d during a full copy of the backup; operations kept:",
              kRounds, duringCopy);
  for (long count : kept) std::printf(" %ld", count);
  std::printf("\n");

  // The service starts on what the last kill left and knows the settled orders.
  DatabaseManager journal(programDir, kNoMaintenance);
  ASSERT_TRUE(journal.start());
  for (std::size_t round = 0; round < kept.size(); ++round) {
    const long settled = kept[round] / kStepsPerOrder;
    if (settled > 0) {
      EXPECT_EQ(journal.countDoneOrders(CrashSn(static_cast<int>(round), settled - 1)), 1);
    }
  }
  journal.close();
  const auto states = CheckCrashedFile(config / "kqchadapter.db", dir.path() / "check", kRounds);
  for (int round = 0; round < kRounds; ++round) EXPECT_EQ(states[round].steps(), kept[round]);
  // A clean stop leaves a plain rollback-journal file and a backup equal to it.
  EXPECT_EQ(FileFormatMode(config / "kqchadapter.db"), 1);
  EXPECT_FALSE(fs::exists(config / "kqchadapter.db-wal"));
  EXPECT_EQ(ReadOrders(config / "kqchadapter.backup"), ReadOrders(config / "kqchadapter.db"));
}

// The backup a clean stop left matching the journal no longer does once a
// writer was killed: the next start copies it in full, and both stay whole.
TEST(JournalCrashTest, AfterAKillTheBackupIsCopiedInFull) {
  TempDir dir;
  const fs::path programDir = dir.path() / "bin";
  const fs::path config = programDir / "config";
  fs::create_directories(config);
  SeedJournal(programDir);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(fs::exists(config / "kqchadapter.backup.mark"));
  // Neither synced nor backed up before the kill: the orders are only in
  // the journal's log.
  const long reported = KillAChildWriter(programDir, 0, 60, kNoMaintenance);
  ASSERT_GE(reported, 60);

  platform::FakeEnv env;
  DatabaseManager journal(programDir, Steered(&env));
  ASSERT_TRUE(journal.start());
  ASSERT_TRUE(Advance(env, std::chrono::seconds(5)));
  ASSERT_TRUE(WaitUntil([&] { return journal.status().lastBackup.has_value(); }));
  const auto backup = CheckCrashedFile(config / "kqchadapter.backup", dir.path() / "check", 1);
  EXPECT_GE(backup[0].steps(), reported) << "the backup missed what the killed writer did";
  journal.close();
  const auto states = CheckCrashedFile(config / "kqchadapter.db", dir.path() / "check", 1);
  EXPECT_EQ(states[0].steps(), backup[0].steps());
  EXPECT_EQ(ReadOrders(config / "kqchadapter.backup"), ReadOrders(config / "kqchadapter.db"));
}

}  // namespace
}  // namespace journal_test
