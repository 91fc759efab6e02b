// The lookups of orders: pages in their order across page boundaries, the
// filters, exact serial numbers, and plans that use an index, on a real
// journal file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fake_env.h"
#include "service/journal/database_manager.h"
#include "service/journal/order_query.h"
#include "tests/journal/journal_test_util.h"
#include "tests/journal/test_vfs.h"

namespace {

using journal::OrderFilter;
using journal::OrderPosition;
using journal::OrderView;
using namespace journal_test;

constexpr std::time_t kStart = 1767225600;  // 2026-01-01T00:00:00Z

class OrderQueryTest : public JournalFolderTest {
 protected:
  void SetUp() override {
    JournalFolderTest::SetUp();
    mEnv.setWall(kStart);
    DatabaseManager::Options options = kNoMaintenance;
    options.env = &mEnv;
    mJournal.emplace(programDir(), options);
    ASSERT_TRUE(mJournal->start());
  }
  void TearDown() override { mJournal->close(); }

  // An order recorded at kStart + second, then moved to state.
  void add(const std::string& sn, std::time_t second, const std::string& command = "cwfzc",
           int state = 0) {
    mEnv.setWall(kStart + second);
    OrderRecord order = MakeOrder(sn);
    order.command = command;
    ASSERT_EQ(mJournal->addOrder(order), 0);
    if (state != 0) {
      ASSERT_EQ(mJournal->updateOrderState(sn, state, "text " + sn), 0);
    }
  }

  std::vector<std::string> page(const OrderFilter& filter, int limit = 100,
                                const std::optional<OrderPosition>& before = std::nullopt) {
    std::vector<OrderView> rows;
    EXPECT_EQ(mJournal->orderPage(filter, before, limit, &rows), 0);
    std::vector<std::string> sns;
    for (const OrderView& row : rows) sns.push_back(row.sn);
    return sns;
  }

  platform::FakeEnv mEnv;
  std::optional<DatabaseManager> mJournal;
};

TEST_F(OrderQueryTest, PagesAcrossABoundaryShowEveryOrderOnceNewestFirst) {
  // Three orders share one second, and a page ends among them.
  for (const char* sn : {"b", "c", "a"}) add(sn, 10);
  add("d", 5);
  add("e", 20);
  add("f", 1);
  std::vector<std::string> seen;
  std::optional<OrderPosition> before;
  for (int pages = 0; pages < 10; ++pages) {
    std::vector<OrderView> rows;
    ASSERT_EQ(mJournal->orderPage({}, before, 2, &rows), 0);
    for (const OrderView& row : rows) seen.push_back(row.sn);
    if (rows.size() < 2) break;
    before = OrderPosition{rows.back().created, rows.back().sn};
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"e", "c", "b", "a", "d", "f"}));
}

TEST_F(OrderQueryTest, FiltersLimitThePage) {
  add("s0", 1, "cspkk", 0);
  add("s1", 2, "cwfzc", 1);
  add("s2", 3, "cwfpj", 2);
  add("s3", 4, "cwfzc", 2);
  add("s4", 5, "cspkk", 1);
  struct Case {
    const char* name;
    OrderFilter filter;
    std::vector<std::string> sns;
  };
  const Case cases[] = {
      {"none", {}, {"s4", "s3", "s2", "s1", "s0"}},
      {"state", {/*state:*/ 1, {}, {}, {}}, {"s4", "s1"}},
      {"command", {{}, /*command:*/ std::string("cwfzc"), {}, {}}, {"s3", "s1"}},
      {"state and command", {2, std::string("cwfzc"), {}, {}}, {"s3"}},
      {"since", {{}, {}, /*since:*/ kStart + 4, {}}, {"s4", "s3"}},
      {"until", {{}, {}, {}, /*until:*/ kStart + 2}, {"s1", "s0"}},
      {"since and until", {{}, {}, kStart + 2, kStart + 3}, {"s2", "s1"}},
      {"everything", {2, std::string("cwfpj"), kStart + 3, kStart + 3}, {"s2"}},
      {"nothing fits", {0, std::string("cwfpj"), {}, {}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(page(c.filter), c.sns) << c.name;
  EXPECT_EQ(page({}, 2), (std::vector<std::string>{"s4", "s3"})) << "limit";
}

TEST_F(OrderQueryTest, OneOrderIsFoundByItsExactSerialNumberWithEveryColumn) {
  add("Ab-1", 7, "cwfpj", 2);
  ASSERT_EQ(mJournal->updateOrderCard("Ab-1", "0012345678"), 0);
  std::optional<OrderView> row;
  ASSERT_EQ(mJournal->findOrder("Ab-1", &row), 0);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->command, "cwfpj");
  EXPECT_EQ(row->host, "PC-Ab-1");
  EXPECT_EQ(row->ip, "192.168.1.20");
  EXPECT_EQ(row->som, 100);
  EXPECT_EQ(row->reward, 5);
  EXPECT_EQ(row->state, 2);
  EXPECT_EQ(row->text, "text Ab-1");
  EXPECT_EQ(row->card, "0012345678");
  EXPECT_EQ(row->created, kStart + 7);
  for (const char* other : {"ab-1", "Ab-1 ", "Ab-", "Ab_1", ""}) {
    ASSERT_EQ(mJournal->findOrder(other, &row), 0);
    EXPECT_FALSE(row.has_value()) << other;
  }
}

// No page scans the table or sorts more than the orders of one second: each
// filter has an index in time order.
TEST_F(OrderQueryTest, EveryFilterIsPlannedOnAnIndex) {
  mJournal->close();
  RawDb db(journalFile());
  for (int mask = 0; mask < 64; ++mask) {
    OrderFilter filter;
    if (mask & 1) filter.state = (mask & 32) ? 1 : 2;
    if (mask & 2) filter.command = "cwfzc";
    if (mask & 4) filter.since = 1;
    if (mask & 8) filter.until = 2;
    const std::string sql = journal::OrderPageSql(filter, (mask & 16) != 0);
    if ((mask & 32) && !(mask & 1)) continue;
    std::string plan;
    bool tableScan = false;
    for (const Row& row : db.query("explain query plan " + sql)) {
      const std::string step = row.back().value_or("");
      // A walk of an index in page order stops at the limit; a walk of the
      // table would not.
      tableScan = tableScan || step == "SCAN tOrder";
      plan += step + "; ";
    }
    EXPECT_FALSE(tableScan) << sql << "\n" << plan;
    const bool sortsAll = plan.find("TEMP B-TREE FOR ORDER BY") != std::string::npos;
    EXPECT_FALSE(sortsAll) << sql << "\n" << plan;
  }
  ASSERT_TRUE(mJournal->start());
}

// Without WAL the lookups read through the order connection, one page at
// a time under its lock, and see each change as soon as it returned.
TEST_F(JournalFolderTest, WithoutWalTheLookupsReadThroughTheOrderConnection) {
  LogCapture log;
  TestVfs noSharedMemory(TestVfs::Shm::kNone);
  DatabaseManager journal(programDir(), kNoMaintenance);
  ASSERT_TRUE(journal.start());
  ASSERT_EQ(log.count("using the rollback journal"), 1);
  for (const char* sn : {"r1", "r2", "r3"}) ASSERT_EQ(journal.addOrder(MakeOrder(sn)), 0);
  ASSERT_EQ(journal.updateOrderState("r2", 1, "pending"), 0);
  std::vector<OrderView> rows;
  ASSERT_EQ(journal.orderPage({}, std::nullopt, 10, &rows), 0);
  EXPECT_EQ(rows.size(), 3u);
  OrderFilter pending;
  pending.state = 1;
  ASSERT_EQ(journal.orderPage(pending, std::nullopt, 10, &rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].sn, "r2");
  std::optional<OrderView> row;
  ASSERT_EQ(journal.findOrder("r3", &row), 0);
  EXPECT_TRUE(row.has_value());
  journal.close();
  EXPECT_EQ(journal.findOrder("r3", &row), -1) << "closed";
}

}  // namespace
