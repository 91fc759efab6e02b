// The journal under concurrent callers, also while it syncs or copies the
// backup. database_crash_test.cpp kills a process writing it.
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

#include "service/journal/database_manager.h"
#include "tests/journal/journal_test_util.h"

namespace journal_test {
namespace {

using testing_support::TempDir;

// Four threads each take 250 orders of their own through add, card and settle while maintenance
// runs, then the files are checked for all 1000 rows.
TEST(JournalConcurrencyTest, ThreadsAddAndSettleOrdersWhileSyncsAndBackupsRun) {
  constexpr int kThreads = 4;
  constexpr int kOrders = 250;
  TempDir dir;
  LogCapture log;
  fs::create_directories(dir.path() / "bin" / "config");
  DatabaseManager journal(dir.path() / "bin", kBusyMaintenance);
  ASSERT_TRUE(journal.start());

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; the rest is shared by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOrders; ++i) {
        const std::string sn = "T" + std::to_string(t) + "-" + std::to_string(i);
        // The chain stops at the first failing step, so an order counts as one failure at most.
        // The done count must go from 0 to 1 as the order is settled.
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
  // Closing comes before the comparison, which needs both files at rest and the backup caught up.
  journal.close();
  EXPECT_EQ(ReadOrders(journal.backupPath()), ReadOrders(journal.filePath()));

  const auto rows = ReadOrders(journal.filePath());
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kThreads * kOrders));
  for (const Row& row : rows) {
    const std::string sn = *row[0];
    // For "T2-17" this gives "17", the index stored as the order's number, so values mixed up
    // between orders show.
    const std::string index = sn.substr(sn.find('-') + 1);
    EXPECT_EQ(Row(row.begin(), row.begin() + 8),
              (Row{sn, "cwfzc", "PC-" + sn, "10.0.0.1", index, "card-" + sn, "2", "ok " + sn}))
        << sn;
  }
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace journal_test
