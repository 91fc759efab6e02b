// What the journal shows of itself: orders by state, kept as the rows
// change, the file's size and the time of the last backup.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "platform/fake_env.h"
#include "tests/journal/journal_test_util.h"

namespace {

using namespace journal_test;

std::array<std::int64_t, 3> Counts(DatabaseManager& journal) {
  const std::map<int, std::int64_t> orders = journal.status().orders;
  std::array<std::int64_t, 3> counts{};
  for (const auto& [state, count] : orders) {
    EXPECT_TRUE(state >= 0 && state <= 2) << state;
    if (state >= 0 && state <= 2) counts[static_cast<std::size_t>(state)] = count;
  }
  return counts;
}

enum class Op { kAdd, kState };

struct CountStep {
  Op op;
  const char* sn;
  int state;  // kState only
  std::array<std::int64_t, 3> counts;
};

class JournalStatusTest : public JournalFolderTest {
 protected:
  LogCapture mLog;
};

TEST_F(JournalStatusTest, OrderCountsFollowEveryChangeAndAreCountedAgainAtStart) {
  DatabaseManager journal(programDir(), kNoMaintenance);
  ASSERT_TRUE(journal.start());
  EXPECT_EQ(Counts(journal), (std::array<std::int64_t, 3>{0, 0, 0}));
  const CountStep steps[] = {
      {Op::kAdd, "A", 0, {1, 0, 0}},
      {Op::kAdd, "B", 0, {2, 0, 0}},
      {Op::kState, "A", 1, {1, 1, 0}},
      {Op::kState, "A", 2, {1, 0, 1}},
      {Op::kAdd, "A", 0, {1, 0, 1}},    // carried out: the row stays
      {Op::kAdd, "B", 0, {1, 0, 1}},    // state 0 replaced by a fresh row
      {Op::kState, "B", 0, {1, 0, 1}},  // the same state again
      {Op::kState, "C", 2, {1, 0, 1}},  // no row, no change
      {Op::kState, "B", 1, {0, 1, 1}},
  };
  for (const auto& step : steps) {
    if (step.op == Op::kAdd) {
      journal.addOrder(MakeOrder(step.sn));
    } else {
      ASSERT_EQ(journal.updateOrderState(step.sn, step.state, "t"), 0);
    }
    EXPECT_EQ(Counts(journal), step.counts) << step.sn << " " << step.state;
  }
  journal.close();
  EXPECT_TRUE(journal.status().orders.empty());
  // The counts live beside the connection only: the file does not hold them.
  EXPECT_FALSE(RawDb(journalFile()).hasTable("tOrderCount"));

  ASSERT_TRUE(journal.start());
  EXPECT_EQ(Counts(journal), (std::array<std::int64_t, 3>{0, 1, 1}));
  journal.close();
  EXPECT_TRUE(mLog.messages().empty());
}

TEST_F(JournalStatusTest, LastBackupIsTheTimeTheBackupCaughtUp) {
  platform::FakeEnv env;
  env.setWall(1797477290);
  DatabaseManager journal(programDir(), Steered(&env));
  ASSERT_TRUE(journal.start());
  JournalStatus status = journal.status();
  EXPECT_FALSE(status.lastBackup.has_value());
  EXPECT_GT(status.fileBytes, 0u);

  ASSERT_EQ(journal.addOrder(MakeOrder("A1")), 0);
  ASSERT_TRUE(Advance(env, std::chrono::seconds(5)));
  ASSERT_TRUE(WaitUntil([&] { return journal.status().lastBackup.has_value(); }));
  EXPECT_EQ(*journal.status().lastBackup, env.wallNow());
  journal.close();
}

TEST_F(JournalStatusTest, WithoutAFileTheSizeIsZero) {
  // No program folder, so no config folder: the journal runs in memory.
  fs::remove_all(programDir());
  DatabaseManager journal(programDir(), kNoMaintenance);
  ASSERT_TRUE(journal.start());
  ASSERT_EQ(journal.addOrder(MakeOrder("A1")), 0);
  const JournalStatus status = journal.status();
  EXPECT_EQ(status.fileBytes, 0u);
  EXPECT_EQ(status.orders.at(0), 1);
  EXPECT_FALSE(status.lastBackup.has_value());
  journal.close();
}

}  // namespace
