// The order journal against real SQLite files in a temporary program folder.
#include "service/journal/database_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "platform/fake_env.h"
#include "tests/journal/journal_test_util.h"

namespace journal_test {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

// The expected lines are whole messages, level prefix and final full stop included. Most tests
// compare them for equality, so rewording a message in the journal means changing it here too.
constexpr char kNotice[] = "[Info] database config directory is not exist, now try create it.";
constexpr char kOpenFailed[] = "[Error] database serialize open backup file failed:14.";
// The tag in brackets names the occasion of the save: a failure at start or during maintenance
// says auto, one while closing says close.
constexpr char kAutoFailed[] = "[Warning] failed to serialize database[auto].";
// The line carries the system's own code for a folder whose parent is missing.
#ifdef _WIN32
constexpr char kNoParent[] = "[Error] database create config directory failed:3.";  // path not found
#else
constexpr char kNoParent[] = "[Error] database create config directory failed:2.";  // ENOENT
#endif

// GoogleTest's own expressions are the POSIX ones on Linux but a bare
// subset on Windows; std::regex reads the same everywhere.
MATCHER_P(MatchesLine, pattern, std::string("matches ") + pattern) {
  // regex_match has to cover the whole line, not a part of it, so patterns escape the brackets and
  // the final dot and spell out the level prefix.
  return std::regex_match(arg, std::regex(pattern));
}

// A program folder with its config folder inside a temporary folder, and
// the log of the test beside it.
class JournalTest : public JournalFolderTest {
 protected:
  // Collects lines from before the journal is built until the test ends. Counts are therefore
  // running totals: a test that saw 2 lines and causes one more failed backup waits for 4, not 2.
  LogCapture mLog;
};

TEST_F(JournalTest, FirstStartCreatesTheConfigFolderTheJournalFileAndThenTheBackup) {
  // The fixture has already made the folder. fs::remove takes it away only because it is still
  // empty; it would throw on a folder with content.
  fs::remove(configDir());
  platform::FakeEnv env;
  DatabaseManager journal(programDir(), Steered(&env));
  ASSERT_TRUE(journal.start());
  EXPECT_EQ(mLog.messages(), std::vector<std::string>{kNotice});
  EXPECT_TRUE(fs::is_directory(configDir()));
  EXPECT_EQ(journal.filePath(), journalFile());
  EXPECT_EQ(journal.backupPath(), backupFile());
  // The file already has its order table right after start, with no rows in it, while the backup
  // does not exist until the clock moves.
  EXPECT_EQ(TryReadOrders(journalFile()), std::vector<Row>{});
  EXPECT_FALSE(fs::exists(backupFile()));

  ASSERT_EQ(journal.addOrder(MakeOrder("A1")), 0);
  ASSERT_TRUE(Advance(env, std::chrono::seconds(5)));
  // The copy may still be under way when the clock step returns, so the test polls. The backup may
  // not exist yet on the first tries, which is why it is read with TryReadOrders and the journal
  // with ReadOrders.
  ASSERT_TRUE(WaitUntil([&] { return TryReadOrders(backupFile()) == ReadOrders(journalFile()); }));
  RawDb backup(backupFile());
  // The backup holds the other table as well, so it is a copy of the database and not just of the
  // orders.
  EXPECT_TRUE(backup.hasTable("tOption"));
  journal.close();
  EXPECT_EQ(ReadOrders(backupFile()).size(), 1u);
  // Still only the notice from the start: neither the backup nor the close logged a line.
  EXPECT_EQ(mLog.messages().size(), 1u);
}

TEST(JournalStartTest, ConfigFolderStates) {
  // Each case bends a freshly made config folder into one state; lines is the exact log that start
  // then writes, in order.
  struct Case {
    const char* name;
    std::function<void(const fs::path& config)> prepare;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"folder present", [](const fs::path&) {}, {}},
      // Only the config folder itself is created, never its parents.
      // No file can be written there: the journal works in memory.
      {"program folder missing",
       [](const fs::path& config) { fs::remove_all(config.parent_path()); },
       {kNotice, kNoParent, kOpenFailed, kAutoFailed}},
      // It exists, so there is nothing to create; there is nothing to load either.
      {"config is a file",
       [](const fs::path& config) {
         // The empty folder has to go first, since a file cannot be created under a name that a
         // folder holds.
         fs::remove(config);
         std::ofstream(config) << "not a folder";
       },
       {kOpenFailed, kAutoFailed}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    // One capture per case, so that each comparison begins with an empty log.
    LogCapture log;
    const fs::path config = dir.path() / "bin" / "config";
    fs::create_directories(config);
    test.prepare(config);
    DatabaseManager journal(dir.path() / "bin", kNoMaintenance);
    // Start succeeds in all three cases, also where no file can be written. A caller learns of the
    // memory-only journal from the log, not from the result.
    EXPECT_TRUE(journal.start());
    // Compared before close, because closing without a usable folder tries to save once more and
    // logs lines of its own.
    EXPECT_EQ(log.messages(), test.lines);
    EXPECT_EQ(journal.addOrder(MakeOrder("A1")), 0);
    EXPECT_EQ(journal.countDoneOrders("A1"), 0);
    journal.close();
  }
}

TEST_F(JournalTest, OnlyCarriedOutOrdersCountAsDone) {
  DatabaseManager journal(programDir(), kNoMaintenance);
  ASSERT_TRUE(journal.start());
  EXPECT_EQ(journal.countDoneOrders("never-recorded"), 0);
  // States 1 and 2 both count as carried out, 0 does not. Each case has its own serial number, so
  // the count is 0 or 1 and owes nothing to the rows of earlier cases.
  const struct {
    int state;
    int done;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.state);
    const std::string sn = "SN-" + std::to_string(test.state);
    ASSERT_EQ(journal.addOrder(MakeOrder(sn)), 0);
    EXPECT_EQ(journal.countDoneOrders(sn), 0) << "a fresh row is not carried out";
    ASSERT_EQ(journal.updateOrderState(sn, test.state, "outcome"), 0);
    EXPECT_EQ(journal.countDoneOrders(sn), test.done);
  }
  journal.close();
  EXPECT_TRUE(mLog.messages().empty());
}

TEST_F(JournalTest, RecordingAgainReplacesTheRowWithAFreshOne) {
  platform::FakeEnv env;
  // A fixed wall time makes the stored times predictable: the order is created at 1700000000, and
  // the updates 7 seconds later move only the update time, to 1700000007.
  env.setWall(1700000000);
  DatabaseManager journal(programDir(), Steered(&env));
  ASSERT_TRUE(journal.start());
  ASSERT_EQ(journal.addOrder(MakeOrder("SN-1", 100, 5)), 0);
  env.advance(std::chrono::seconds(7));
  ASSERT_EQ(journal.updateOrderCard("SN-1", "card-1"), 0);
  // State 0 keeps the order open although an outcome text is stored. That is what allows the same
  // serial number to be recorded again below; with state 1 or 2, addOrder would return 1 and keep
  // the old row.
  ASSERT_EQ(journal.updateOrderState("SN-1", 0, "billing refused"), 0);
  const Row first = ReadOrders(journalFile()).at(0);
  // Columns 8, 9 and 10 of a row are the creation time, the update time and the award; columns 0
  // to 7 run from the serial number to the outcome text.
  EXPECT_EQ(Row(first.begin() + 8, first.end()), (Row{"1700000000", "1700000007", "5"}));

  env.setWall(1700000100);
  ASSERT_EQ(journal.addOrder(OrderRecord{300, 9, "cspkk", "SN-1", "PC-9", "10.0.0.9"}), 0);
  journal.close();

  const auto rows = ReadOrders(journalFile());
  ASSERT_EQ(rows.size(), 1u);
  const Row& row = rows[0];
  // Card and outcome text are empty again and the state is 0: nothing of the first recording
  // carries over into the new row.
  EXPECT_EQ(Row(row.begin(), row.begin() + 8),
            (Row{"SN-1", "cspkk", "PC-9", "10.0.0.9", "300", "", "0", ""}));
  // A fresh row: creation and update time are both the clock's.
  EXPECT_EQ(Row(row.begin() + 8, row.end()), (Row{"1700000100", "1700000100", "9"}));
}

TEST_F(JournalTest, RecordingACarriedOutOrderAgainLeavesItsRowAsItWas) {
  platform::FakeEnv env;
  env.setWall(1700000000);
  DatabaseManager journal(programDir(), Steered(&env));
  ASSERT_TRUE(journal.start());
  std::vector<Row> settled;
  for (const int state : {1, 2}) {
    SCOPED_TRACE(state);
    const std::string sn = "SN-" + std::to_string(state);
    ASSERT_EQ(journal.addOrder(MakeOrder(sn, 100, 5)), 0);
    env.advance(std::chrono::seconds(7));
    ASSERT_EQ(journal.updateOrderCard(sn, "card-" + sn), 0);
    ASSERT_EQ(journal.updateOrderState(sn, state, "billing done"), 0);
    // A snapshot of all rows, taken anew in each pass. In the second pass it holds both orders, so
    // the comparisons below also show that SN-1 was left alone while SN-2 was recorded again.
    settled = ReadOrders(journalFile());
    // The two times are compared with themselves, which leaves them out of this check. The
    // comparison with the whole snapshot below covers them.
    ASSERT_EQ(settled.back(), (Row{sn, "cwfzc", "PC-" + sn, "192.168.1.20", "100", "card-" + sn,
                                   std::to_string(state), "billing done", settled.back()[8],
                                   settled.back()[9], "5"}));

    // Without this step a rewritten update time could equal the old one and go unnoticed.
    env.advance(std::chrono::seconds(60));
    // The result 1 tells the caller that the order was already carried out, as distinct from 0 for
    // a recorded order and -1 for a failure. All the other fields differ from the stored row, so
    // any overwrite would show.
    EXPECT_EQ(journal.addOrder(OrderRecord{300, 9, "cspkk", sn, "PC-9", "10.0.0.9"}), 1);
    EXPECT_EQ(journal.countDoneOrders(sn), 1);
    EXPECT_EQ(ReadOrders(journalFile()), settled);
  }
  journal.close();
  EXPECT_EQ(ReadOrders(journalFile()), settled);
  EXPECT_TRUE(mLog.messages().empty());
}

// The orders whose cloud confirmation is owed: state 1 only, created at the
// given time or later, oldest first, found through their own index.
TEST_F(JournalTest, UnconfirmedOrdersAreTheStateOneRowsSinceATimeOldestFirst) {
  platform::FakeEnv env;
  DatabaseManager journal(programDir(), Steered(&env));
  ASSERT_TRUE(journal.start());
  // With 1700000200 as the limit, early lies exactly on it and still counts, while too-old lies
  // 100 seconds before it. The two rows at 1700000250 fall inside the time range and drop out by
  // their state alone. late is recorded before early, so the expected order can only come from
  // sorting by time.
  const struct {
    const char* sn;
    std::int64_t created;
    int state;
  } rows[] = {{"late", 1700000300, 1}, {"early", 1700000200, 1}, {"too-old", 1700000100, 1},
              {"recorded", 1700000250, 0}, {"confirmed", 1700000250, 2}};
  for (const auto& row : rows) {
    env.setWall(row.created);
    ASSERT_EQ(journal.addOrder(OrderRecord{100, 0, "cspkk", row.sn, "PC-1", "10.0.0.9"}), 0);
    ASSERT_EQ(journal.updateOrderCard(row.sn, std::string("card-") + row.sn), 0);
    // The update comes 7 seconds after the creation, so that a mix-up of the two times shows: late
    // is created at 1700000300 and updated at 1700000307.
    env.setWall(row.created + 7);
    ASSERT_EQ(journal.updateOrderState(row.sn, row.state, "outcome"), 0);
  }
  std::vector<UnconfirmedOrder> orders;
  ASSERT_EQ(journal.unconfirmedOrders(1700000200, &orders), 0);
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].sn, "early");
  EXPECT_EQ(orders[1].sn, "late");
  EXPECT_EQ(orders[1].command, "cspkk");
  EXPECT_EQ(orders[1].som, 100u);
  EXPECT_EQ(orders[1].card, "card-late");
  EXPECT_EQ(orders[1].created, 1700000300);
  EXPECT_EQ(orders[1].updated, 1700000307);

  // A second connection asks SQLite how it would run a query of this shape. The last column of a
  // plan row is the readable description, which has more text around the index name, hence the
  // substring match.
  RawDb file(journalFile());
  const auto plan = file.query(
      "explain query plan select sn from tOrder where state = 1 and ctime >= 0 order by ctime");
  ASSERT_FALSE(plan.empty());
  EXPECT_THAT(*plan[0].back(), ::testing::HasSubstr("USING INDEX tOrderUnconfirmed"));
  journal.close();
  // A closed journal answers -1 here too, not 0 with an empty list, so a caller can tell the
  // failure from having nothing to confirm.
  EXPECT_EQ(journal.unconfirmedOrders(0, &orders), -1);
  EXPECT_TRUE(mLog.messages().empty());
}

TEST_F(JournalTest, UpdatesOfAMissingSerialNumberSucceedAndChangeNothing) {
  DatabaseManager journal(programDir(), kNoMaintenance);
  ASSERT_TRUE(journal.start());
  ASSERT_EQ(journal.addOrder(MakeOrder("SN-1")), 0);
  // An update that meets no row is a success, so the result 0 does not tell a caller that the
  // order exists.
  EXPECT_EQ(journal.updateOrderState("SN-404", 2, "done"), 0);
  EXPECT_EQ(journal.updateOrderCard("SN-404", "card"), 0);
  EXPECT_EQ(journal.countDoneOrders("SN-404"), 0);
  journal.close();

  const auto rows = ReadOrders(journalFile());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Row(rows[0].begin(), rows[0].begin() + 8),
            (Row{"SN-1", "cwfzc", "PC-SN-1", "192.168.1.20", "100", "", "0", ""}));
}

TEST_F(JournalTest, TextsAndNumbersAreStoredUnchanged) {
  // Quotes, SQL fragments, parameter markers, wildcards, multi-byte characters and the empty text.
  // Each one also serves as a serial number below and ends in state 1, so they must differ: a
  // repeated text would make addOrder return 1.
  const std::vector<std::string> texts = {
      "O'Brien's card",
      "say \"hi\"",
      "x'); drop table tOrder; --",
      "' or '1'='1",
      "?1 :sn @sn $sn %_*",
      "网费奖励 – überweisung ✓",
      "",
  };
  // The largest 32-bit value does not fit a signed 32-bit integer. Stored through one, 4294967295
  // would come back as -1.
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  DatabaseManager journal(programDir(), kNoMaintenance);
  ASSERT_TRUE(journal.start());
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ASSERT_EQ(journal.addOrder(OrderRecord{kMax, kMax - 1, text, text, text, text}), 0);
    ASSERT_EQ(journal.updateOrderCard(text, text), 0);
    ASSERT_EQ(journal.updateOrderState(text, 1, text), 0);
    EXPECT_EQ(journal.countDoneOrders(text), 1);
  }
  // A serial number that reads like a condition matches nothing.
  EXPECT_EQ(journal.countDoneOrders("x' or state > 0 or 'x"), 0);
  journal.close();

  const auto rows = ReadOrders(journalFile());
  // One row per text: no text removed the table or ran into the row of another.
  ASSERT_EQ(rows.size(), texts.size());
  for (const Row& row : rows) {
    // The row's own serial number serves as the expected value for its other text fields, so the
    // check does not depend on the order in which the rows are read.
    const Value& text = row[0];
    EXPECT_EQ(Row(row.begin(), row.begin() + 8),
              (Row{text, text, text, text, "4294967295", text, "1", text}));
    EXPECT_EQ(row[10], "4294967294");
  }
}

TEST_F(JournalTest, OperationsFailWhileNotStarted) {
  // Only gives hasColumn a place for its answer; the value is not looked at here. The lambda
  // captures it by reference, so it must outlive the list.
  bool found = false;
  const std::vector<std::pair<const char*, std::function<int(DatabaseManager&)>>> operations = {
      {"addOrder", [](DatabaseManager& j) { return j.addOrder(MakeOrder("SN-1")); }},
      {"updateOrderState", [](DatabaseManager& j) { return j.updateOrderState("SN-1", 2, "x"); }},
      {"updateOrderCard", [](DatabaseManager& j) { return j.updateOrderCard("SN-1", "card"); }},
      {"countDoneOrders", [](DatabaseManager& j) { return j.countDoneOrders("SN-1"); }},
      {"hasColumn", [&](DatabaseManager& j) { return j.hasColumn("tOrder", "award", &found); }},
      {"addColumn", [](DatabaseManager& j) { return j.addColumn("extra", "integer"); }},
  };
  DatabaseManager journal(programDir(), kNoMaintenance);
  for (const auto& [name, operation] : operations) EXPECT_EQ(operation(journal), -1) << name;
  journal.close();  // nothing started, nothing saved
  EXPECT_FALSE(fs::exists(journalFile()));

  ASSERT_TRUE(journal.start());
  journal.close();
  // The same list again after a start and a close: a closed journal refuses operations just like
  // one that was never started.
  for (const auto& [name, operation] : operations) {
    EXPECT_EQ(operation(journal), -1) << name << " after close";
  }
  EXPECT_TRUE(ReadOrders(journalFile()).empty());
  EXPECT_TRUE(mLog.messages().empty());
}

TEST_F(JournalTest, CloseSavesEveryOrderAndTheNextStartLoadsThem) {
  DatabaseManager journal(programDir(), kNoMaintenance);
  ASSERT_TRUE(journal.start());
  // The second start is refused with a warning, but the running journal is not disturbed: the
  // orders below still go in.
  EXPECT_FALSE(journal.start());
  EXPECT_EQ(mLog.messages(), std::vector<std::string>{"[Warning] database start has already open."});
  for (int i = 0; i < 50; ++i) ASSERT_EQ(journal.addOrder(MakeOrder("SN-" + std::to_string(i))), 0);
  ASSERT_EQ(journal.updateOrderCard("SN-7", "card-7"), 0);
  ASSERT_EQ(journal.updateOrderState("SN-7", 2, "ok"), 0);
  journal.close();
  EXPECT_EQ(ReadOrders(journalFile()).size(), 50u);
  EXPECT_EQ(ReadOrders(backupFile()).size(), 50u);

  // The same object can be started again after close and reads its orders back from the file.
  ASSERT_TRUE(journal.start());
  EXPECT_EQ(journal.countDoneOrders("SN-7"), 1);
  EXPECT_EQ(journal.countDoneOrders("SN-8"), 0);
  ASSERT_EQ(journal.addOrder(MakeOrder("SN-50")), 0);
  journal.close();

  const auto rows = ReadOrders(journalFile());
  EXPECT_EQ(rows.size(), 51u);
  EXPECT_EQ(ReadOrders(backupFile()), rows);
  EXPECT_EQ(mLog.messages().size(), 1u);
}

TEST_F(JournalTest, AFailedBackupIsLoggedAndTriedAgainOnlyOnceTheJournalChanged) {
  // Any number is accepted as the code. This line is a pattern, while the next is plain text
  // compared for equality, so only this one has its brackets escaped.
  const std::string failed = "\\[Warning\\] database save backup file failed:[0-9]+\\.";
  const std::string autoFailed = "[Warning] failed to rename backup file[auto].";
  // A folder where the backup file belongs: the copy fails, orders go on.
  fs::create_directories(backupFile() / "occupied");
  platform::FakeEnv env;
  DatabaseManager journal(programDir(), Steered(&env));
  ASSERT_TRUE(journal.start());
  ASSERT_TRUE(Advance(env, std::chrono::seconds(5)));
  // One failed backup logs two lines, the one with the code and then the one with the tag.
  ASSERT_TRUE(WaitUntil([&] { return mLog.messages().size() == 2; }));
  EXPECT_THAT(mLog.messages()[0], MatchesLine(failed));
  EXPECT_EQ(mLog.messages()[1], autoFailed);

  // Nothing changed: nothing is copied again.
  ASSERT_TRUE(Advance(env, std::chrono::minutes(10)));
  EXPECT_EQ(mLog.messages().size(), 2u);
  // The failed attempt also leaves no unfinished copy beside the backup.
  EXPECT_FALSE(fs::exists(fs::path(backupFile()).concat(".new")));

  ASSERT_EQ(journal.addOrder(MakeOrder("SN-1")), 0);
  // The change allows one more attempt, which fails in the same way and brings the total from 2
  // lines to 4.
  ASSERT_TRUE(Advance(env, std::chrono::minutes(2)));
  ASSERT_TRUE(WaitUntil([&] { return mLog.messages().size() == 4; }));
  EXPECT_EQ(mLog.messages()[3], autoFailed);

  fs::remove_all(backupFile());
  ASSERT_EQ(journal.addOrder(MakeOrder("SN-2")), 0);
  ASSERT_TRUE(Advance(env, std::chrono::minutes(2)));
  ASSERT_TRUE(WaitUntil([&] { return TryReadOrders(backupFile()) == ReadOrders(journalFile()); }));
  journal.close();
  EXPECT_EQ(ReadOrders(backupFile()).size(), 2u);
  // The total stays at 4: the backup that succeeded and the one at close add no line.
  EXPECT_EQ(mLog.messages().size(), 4u);
}

TEST_F(JournalTest, ABackupThatCannotBeWrittenAtCloseIsLogged) {
  // A folder with something in it occupies the backup's name, so the backup cannot be put there.
  // Start does not notice; the failure appears at close, tagged close instead of auto.
  fs::create_directories(backupFile() / "occupied");
  DatabaseManager journal(programDir(), kNoMaintenance);
  ASSERT_TRUE(journal.start());
  ASSERT_EQ(journal.addOrder(MakeOrder("SN-1")), 0);
  journal.close();
  EXPECT_THAT(mLog.messages(),
              ::testing::ElementsAre(
                  MatchesLine("\\[Warning\\] database save backup file failed:[0-9]+\\."),
                  "[Warning] failed to rename backup file[close]."));
  // The failed backup does not cost the journal its own save.
  EXPECT_EQ(ReadOrders(journalFile()).size(), 1u);
}

TEST_F(JournalTest, WithoutAFolderForTheFileTheJournalWorksInMemoryAndWritesTheFileAtClose) {
  // No program folder, so no config folder can be made.
  fs::remove_all(programDir());
  DatabaseManager journal(programDir(), kBusyMaintenance);
  ASSERT_TRUE(journal.start());
  EXPECT_EQ(mLog.messages(),
            (std::vector<std::string>{kNotice, kNoParent, kOpenFailed, kAutoFailed}));
  ASSERT_EQ(journal.addOrder(MakeOrder("SN-1")), 0);
  ASSERT_EQ(journal.updateOrderState("SN-1", 2, "ok"), 0);
  EXPECT_EQ(journal.countDoneOrders("SN-1"), 1);
  // The folder appears before the stop: the last save writes the file.
  fs::create_directories(configDir());
  journal.close();
  EXPECT_EQ(ReadOrders(journalFile()).size(), 1u);
  // No line beyond the four from the start, although maintenance was on while the journal had no
  // file: neither it nor the save at close logged anything.
  EXPECT_EQ(mLog.messages().size(), 4u);

  // Still no folder at the stop: the save fails and says so.
  fs::remove_all(programDir());
  // A new capture for the second start and stop: four lines come from the start, and the last two
  // from the failed save at close.
  LogCapture log;
  ASSERT_TRUE(journal.start());
  journal.close();
  const auto lines = log.messages();
  // This has to be an assertion that ends the test: with fewer than four lines the iterator below
  // would point past the end.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
            (std::vector<std::string>{kOpenFailed, "[Warning] failed to serialize database[close]."}));
}

TEST_F(JournalTest, AJournalOfAnEarlierVersionGainsTheAwardColumnAndKeepsItsRows) {
  {
    // The inner block closes this connection before the journal opens the same file.
    RawDb old(journalFile());
    old.query(
        "create table tOption(key text not null primary key, value text not null default '')");
    old.query(
        "create table tOrder(sn text not null primary key, cmd text not null default '', "
        "host text not null default '', addr text not null default '', "
        "som integer not null default 0, card text not null default '', "
        "state integer not null default 0, info text not null default '', "
        "ctime integer not null default 0, utime integer not null default 0)");
    // The values go in by position, so there must be exactly ten, one for each column of the old
    // table. The numbers are bound as text, and SQLite's integer affinity turns them into
    // integers, so state "2" is stored as 2.
    const std::string insert =
        "insert into tOrder values(?1, 'cwfzc', 'PC-1', '10.0.0.1', ?2, ?3, ?4, 'ok', 1600000000, "
        "1600000100)";
    old.query(insert, {"OLD-DONE", "100", "card-1", "2"});
    old.query(insert, {"OLD-FAILED", "200", "", "0"});
  }
  DatabaseManager journal(programDir(), kNoMaintenance);
  ASSERT_TRUE(journal.start());
  EXPECT_EQ(journal.countDoneOrders("OLD-DONE"), 1);
  EXPECT_EQ(journal.countDoneOrders("OLD-FAILED"), 0);
  ASSERT_EQ(journal.addOrder(MakeOrder("NEW", 300, 7)), 0);
  journal.close();
  EXPECT_TRUE(mLog.messages().empty());

  RawDb saved(journalFile());
  // The added column has neither a not-null constraint nor a default.
  EXPECT_EQ(saved.query("select type, \"notnull\", dflt_value from pragma_table_info('tOrder') "
                        "where name = 'award'"),
            (std::vector<Row>{{"INTEGER", "0", std::nullopt}}));
  const auto rows = saved.query(kSelectOrders);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Row(rows[0].begin(), rows[0].begin() + 8),
            (Row{"NEW", "cwfzc", "PC-NEW", "192.168.1.20", "300", "", "0", ""}));
  EXPECT_EQ(rows[0][10], "7");
  // Old rows hold null as their award, not 0, so whoever reads the column has to expect null. The
  // times from the old file are untouched as well.
  EXPECT_EQ(rows[1], (Row{"OLD-DONE", "cwfzc", "PC-1", "10.0.0.1", "100", "card-1", "2", "ok",
                          "1600000000", "1600000100", std::nullopt}));
  EXPECT_EQ(rows[2], (Row{"OLD-FAILED", "cwfzc", "PC-1", "10.0.0.1", "200", "", "0", "ok",
                          "1600000000", "1600000100", std::nullopt}));
}

TEST_F(JournalTest, ColumnCheckMatchesExactNamesAndColumnNamesCannotCarrySql) {
  DatabaseManager journal(programDir(), kNoMaintenance);
  ASSERT_TRUE(journal.start());
  // The names are compared exactly: another case or a mere prefix is not a match, although SQLite
  // itself ignores case in column names. A missing table is not an error either; the call succeeds
  // and reports the column as not found.
  const struct {
    const char* table;
    const char* column;
    bool found;
  } checks[] = {{"tOrder", "award", true},
                {"tOrder", "Award", false},
                {"tOrder", "awar", false},
                {"tOption", "value", true},
                {"tMissing", "sn", false}};
  for (const auto& check : checks) {
    SCOPED_TRACE(std::string(check.table) + "." + check.column);
    // Starts as the opposite of the expected answer, so a call that leaves it unset fails the
    // check.
    bool found = !check.found;
    EXPECT_EQ(journal.hasColumn(check.table, check.column, &found), 0);
    EXPECT_EQ(found, check.found);
  }
  // Both the name and the type are refused when they carry more SQL than a single word. The plain
  // pair after them is accepted, which shows that it was the text that was rejected.
  EXPECT_EQ(journal.addColumn("extra integer; drop table tOrder; --", "integer"), -1);
  EXPECT_EQ(journal.addColumn("extra", "integer default 1"), -1);
  EXPECT_EQ(journal.addColumn("extra", "text"), 0);
  bool found = false;
  EXPECT_EQ(journal.hasColumn("tOrder", "extra", &found), 0);
  EXPECT_TRUE(found);
  EXPECT_EQ(journal.addOrder(MakeOrder("SN-1")), 0);
  journal.close();
  EXPECT_EQ(ReadOrders(journalFile()).size(), 1u);
}

// A journal of many orders with one page in the middle of tOrder overwritten:
// opening it reads only the schema, so only a check of the pages finds it.
std::string JournalWithADamagedPage(const fs::path& scratch) {
  const fs::path file = scratch / "damaged.db";
  {
    // The connection closes at the end of this block, so all rows are in the file before its bytes
    // are read.
    RawDb db(file);
    db.query(
        "create table tOrder(sn text not null primary key, cmd text not null default '', "
        "info text not null default '')");
    for (int i = 0; i < 400; ++i) {
      db.query("insert into tOrder(sn, info) values(?1, ?2)",
               {"SN-" + std::to_string(i), std::string(100, 'i')});
    }
  }
  std::string bytes = ReadFile(file);
  // Counts in pages of 4096 bytes, SQLite's default size. The division rounds down before the
  // multiplication, so the offset falls on a page boundary: with 21 pages, 21 / 2 is 10 and the
  // damage starts at byte 40960. Exactly one page is replaced, and the file keeps its length.
  const std::size_t pages = bytes.size() / 4096;
  bytes.replace(pages / 2 * 4096, 4096, std::string(4096, '\x01'));
  return bytes;
}

TEST_F(JournalTest, ACorruptJournalFailsStartAndLeavesBothFilesAlone) {
  TempDir scratch;
  // The damaged header passes its length of 16 explicitly because the text ends in a zero byte,
  // which belongs to SQLite's file signature and at which a plain string constructor would stop.
  const std::vector<std::pair<const char*, std::string>> corruptions = {
      {"not a database", std::string(3000, '\x5a')},
      {"damaged header", std::string("SQLite format 3\0", 16) + std::string(2000, '\x01')},
      {"damaged page", JournalWithADamagedPage(scratch.path())},
  };
  const std::string backup = "the operator's last good copy";
  for (const auto& [name, content] : corruptions) {
    SCOPED_TRACE(name);
    std::ofstream(journalFile(), std::ios::binary | std::ios::trunc) << content;
    // This text is not a database either. What matters is that it is still there, byte for byte,
    // after two failed starts and a close.
    std::ofstream(backupFile(), std::ios::binary | std::ios::trunc) << backup;
    LogCapture log;

    DatabaseManager journal(programDir(), kBusyMaintenance);
    EXPECT_FALSE(journal.start());
    EXPECT_FALSE(journal.start()) << "no fallback to the backup or to an empty journal";
    EXPECT_EQ(journal.addOrder(MakeOrder("SN-1")), -1);
    journal.close();

    const auto lines = log.messages();
    // One line for each failed start. The refused order and the close of a journal that never
    // started log nothing.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], lines[1]);
    // The kinds of damage may come to light at different steps, so any of the four step names and
    // any code will do.
    EXPECT_THAT(lines[0], MatchesLine(
                              "\\[Error\\] database deserialize (open backup file|backup init|"
                              "backup|backup close) failed:[0-9]+\\."));
    EXPECT_EQ(ReadFile(journalFile()), content);
    EXPECT_EQ(ReadFile(backupFile()), backup);
  }
}

}  // namespace
}  // namespace journal_test
