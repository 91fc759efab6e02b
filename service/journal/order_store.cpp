#include "service/journal/order_store.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "platform/env.h"
#include "platform/files.h"
#include "service/journal/journal_file.h"
#include "service/journal/order_query.h"

namespace journal {
namespace {

constexpr char kCreateOptionTable[] =
    "create table if not exists tOption("
    "key text not null primary key, value text not null default '')";
constexpr char kCreateOrderTable[] =
    "create table if not exists tOrder("
    "sn text not null primary key, cmd text not null default '', host text not null default '', "
    "addr text not null default '', som integer not null default 0, "
    "card text not null default '', state integer not null default 0, "
    "info text not null default '', ctime integer not null default 0, "
    "utime integer not null default 0, award integer not null default 0)";

// The orders whose confirmation is owed, by age: few rows however long the
// journal, so that looking for them scans no table.
constexpr char kCreateUnconfirmedIndex[] =
    "create index if not exists tOrderUnconfirmed on tOrder(ctime) where state = 1";

// The order statements, in the order of OrderStore::Query.
constexpr const char* kQueries[] = {
    // A row of sn that was carried out (state above 0) stays as it is, so
    // that a resent serial number can never reset it; any other row of sn
    // starts afresh.
    ("insert into tOrder(sn, cmd, host, addr, som, card, state, info, ctime, utime, award) "
     "values(?1, ?2, ?3, ?4, ?5, '', 0, '', ?6, ?6, ?7) on conflict(sn) do update set "
     "cmd = excluded.cmd, host = excluded.host, addr = excluded.addr, som = excluded.som, "
     "card = '', state = 0, info = '', ctime = excluded.ctime, utime = excluded.utime, "
     "award = excluded.award where not tOrder.state > 0"),
    // A part bound as null is left as it is.
    ("update tOrder set state = coalesce(?1, state), info = coalesce(?2, info), "
     "card = coalesce(?3, card), utime = ?4 where sn = ?5"),
    "select count(*) from tOrder where sn = ?1 and state > 0",
};

// Orders by state, kept by triggers on this connection as the rows change
// (rolled back with them), so that counting never reads the whole table.
// Temporary: nothing of it reaches the file, the backup or other versions.
constexpr char kCreateOrderCounts[] =
    "pragma temp_store=memory;"
    "create temp table tOrderCount(state integer primary key, n integer not null);"
    "insert into temp.tOrderCount(state, n) select state, count(*) from main.tOrder group by state;"
    "create temp trigger tOrderCountInsert after insert on main.tOrder begin "
    "insert into tOrderCount(state, n) values(new.state, 1) "
    "on conflict(state) do update set n = n + 1; end;"
    "create temp trigger tOrderCountDelete after delete on main.tOrder begin "
    "update tOrderCount set n = n - 1 where state = old.state; end;"
    "create temp trigger tOrderCountUpdate after update of state on main.tOrder "
    "when old.state is not new.state begin "
    "update tOrderCount set n = n - 1 where state = old.state; "
    "insert into tOrderCount(state, n) values(new.state, 1) "
    "on conflict(state) do update set n = n + 1; end;";

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

bool IsIdentifier(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

}  // namespace

OrderStore::OrderStore(platform::Env& env, std::filesystem::path pendingPath,
                       ChangeListener& listener)
    : mEnv(env), mListener(listener), mPendingPath(std::move(pendingPath)) {}

void OrderStore::adopt(Connection connection, bool wal) {
  mDb = std::move(connection);
  mWal = wal;
}

bool OrderStore::createTables() {
  if (mDb.exec(kCreateOptionTable) != SQLITE_OK) {
    LogMessage(Error, "database create table failed[tOption].");
    return false;
  }
  if (mDb.exec(kCreateOrderTable) != SQLITE_OK) {
    LogMessage(Error, "database create table failed[tOrders].");
    return false;
  }
  if (mDb.exec(kCreateUnconfirmedIndex) != SQLITE_OK) {
    LogMessage(Error, "database create index failed[tOrderUnconfirmed]:{}.", sqlite3_errmsg(mDb.get()));
    return false;
  }
  // A journal of an earlier version gains them at its first start here.
  if (mDb.exec(kOrderQueryIndexes) != SQLITE_OK) {
    LogMessage(Error, "database create index failed[tOrder lookups]:{}.",
               sqlite3_errmsg(mDb.get()));
    return false;
  }
  // What building them wrote goes into the file now, at start, rather
  // than with the first change of an order; should it fail, the
  // maintenance's checkpoints move it later.
  if (mWal) {
    sqlite3_wal_checkpoint_v2(mDb.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  return true;
}

bool OrderStore::prepareCounts() {
  std::unique_lock<std::shared_mutex> hold(mLock);
  if (mDb.exec(kCreateOrderCounts) != SQLITE_OK) {
    LogMessage(Error, "database prepare order counts failed:{}.", sqlite3_errmsg(mDb.get()));
    return false;
  }
  return true;
}

std::map<int, std::int64_t> OrderStore::orderCounts() {
  std::map<int, std::int64_t> counts;
  std::shared_lock<std::shared_mutex> hold(mLock);
  Statement statement(mDb.get(), "select state, n from temp.tOrderCount where n > 0");
  if (!statement.ready()) return counts;
  while (sqlite3_step(statement.get()) == SQLITE_ROW) {
    counts[sqlite3_column_int(statement.get(), 0)] = sqlite3_column_int64(statement.get(), 1);
  }
  return counts;
}

void OrderStore::close() {
  std::unique_lock<std::shared_mutex> hold(mLock);
  // The connection closes only once its statements are gone (and the
  // maintenance's session, which it ended before).
  for (StatementPtr& statement : mStatements) statement.reset();
  mPending.clear();
  if (mWal && mDb.isOpen()) LeaveWalForm(mDb);
  mWal = false;
  mDb.close();
}

std::int64_t OrderStore::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(mEnv.wallNow().time_since_epoch())
      .count();
}

sqlite3_stmt* OrderStore::cached(Query query) {
  static_assert(std::size(kQueries) == kQueryCount, "one text per order statement");
  StatementPtr& slot = mStatements[query];
  if (slot == nullptr && mDb.isOpen()) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(mDb.get(), kQueries[query], -1, &statement, nullptr) == SQLITE_OK) {
      slot.reset(statement);
    } else {
      sqlite3_finalize(statement);
    }
  }
  return slot.get();
}

int OrderStore::addOrder(const OrderRecord& order) {
  const std::int64_t time = now();
  std::unique_lock<std::shared_mutex> hold(mLock);
  if (!mDb.isOpen()) return -1;
  // Carried out, though the file does not say so yet.
  if (mPending.holdsDone(order.sn)) return 1;
  std::string why;
  if (insertOrder(order, time, &why) != SQLITE_OK) {
    LogMessage(Error, "database add order failed[{}]:{}.", order.sn, why);
    return -1;
  }
  // No change: the row of sn was carried out and stays.
  if (sqlite3_changes(mDb.get()) == 0) return 1;
  // A fresh row: what an earlier try of sn left waiting belongs to the old one.
  if (mPending.waiting(order.sn)) {
    mPending.forget(order.sn);
    keepPendingOnDisk();
  }
  mListener.rowChanged();
  return 0;
}

int OrderStore::insertOrder(const OrderRecord& order, std::int64_t time, std::string* why) {
  sqlite3_stmt* statement = cached(kAddOrder);
  if (statement == nullptr) {
    *why = sqlite3_errmsg(mDb.get());
    return SQLITE_ERROR;
  }
  StatementUse use(statement);
  BindText(statement, 1, order.sn);
  BindText(statement, 2, order.command);
  BindText(statement, 3, order.host);
  BindText(statement, 4, order.ip);
  sqlite3_bind_int64(statement, 5, order.som);
  sqlite3_bind_int64(statement, 6, time);
  sqlite3_bind_int64(statement, 7, order.reward);
  const int code = sqlite3_step(statement);
  if (code == SQLITE_DONE) return SQLITE_OK;
  *why = sqlite3_errmsg(mDb.get());
  return code;
}

int OrderStore::updateOrderState(const std::string& sn, int state, const std::string& info) {
  OrderWrite write;
  write.sn = sn;
  write.state = state;
  write.info = info;
  write.time = now();
  return update(std::move(write));
}

int OrderStore::updateOrderCard(const std::string& sn, const std::string& card) {
  OrderWrite write;
  write.sn = sn;
  write.card = card;
  write.time = now();
  return update(std::move(write));
}

int OrderStore::update(OrderWrite write) {
  std::unique_lock<std::shared_mutex> hold(mLock);
  if (!mDb.isOpen()) return -1;
  // What still waits for sn goes first, in the same statement, so that it
  // cannot land over this change later.
  const bool waited = mPending.waiting(write.sn);
  write = mPending.mergedUnder(std::move(write));
  std::string why;
  if (writeOrder(write, &why) == SQLITE_OK) {
    if (waited) {
      mPending.forget(write.sn);
      keepPendingOnDisk();
      LogMessage(Info, "database update order landed[{}].", write.sn);
    }
    return 0;
  }
  LogMessage(Error, "database update order failed[{}]:{}.", write.sn, why);
  mPending.keep(std::move(write));
  keepPendingOnDisk();
  return -1;
}

int OrderStore::writeOrder(const OrderWrite& write, std::string* why) {
  sqlite3_stmt* statement = cached(kUpdateOrder);
  if (statement == nullptr) {
    *why = sqlite3_errmsg(mDb.get());
    return SQLITE_ERROR;
  }
  StatementUse use(statement);
  if (write.state) {
    sqlite3_bind_int(statement, 1, *write.state);
    BindText(statement, 2, write.info);
  }
  if (write.card) BindText(statement, 3, *write.card);
  sqlite3_bind_int64(statement, 4, write.time);
  BindText(statement, 5, write.sn);
  const int code = sqlite3_step(statement);
  if (code != SQLITE_DONE) {
    *why = sqlite3_errmsg(mDb.get());
    return code;
  }
  if (sqlite3_changes(mDb.get()) > 0) mListener.rowChanged();
  return SQLITE_OK;
}

int OrderStore::countDoneOrders(const std::string& sn) {
  std::shared_lock<std::shared_mutex> hold(mLock);
  if (mPending.holdsDone(sn)) return 1;
  // Readers share the lock but not the statement.
  std::lock_guard<std::mutex> statementHold(mCountMutex);
  sqlite3_stmt* statement = cached(kCountDone);
  if (statement == nullptr) return -1;
  StatementUse use(statement);
  BindText(statement, 1, sn);
  if (sqlite3_step(statement) != SQLITE_ROW) return -1;
  return sqlite3_column_int(statement, 0);
}

int OrderStore::unconfirmedOrders(std::int64_t since, std::vector<UnconfirmedOrder>* orders) {
  std::shared_lock<std::shared_mutex> hold(mLock);
  Statement statement(mDb.get(),
                      "select sn, cmd, som, card, ctime, utime from tOrder "
                      "where state = 1 and ctime >= ?1 order by ctime");
  if (!statement.ready()) return -1;
  sqlite3_bind_int64(statement.get(), 1, since);
  auto text = [&statement](int column) {
    const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), column));
    return value != nullptr ? std::string(value) : std::string();
  };
  orders->clear();
  int code;
  while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) {
    UnconfirmedOrder order;
    order.sn = text(0);
    order.command = text(1);
    order.som = static_cast<std::uint32_t>(sqlite3_column_int64(statement.get(), 2));
    order.card = text(3);
    order.created = sqlite3_column_int64(statement.get(), 4);
    order.updated = sqlite3_column_int64(statement.get(), 5);
    orders->push_back(std::move(order));
  }
  return code == SQLITE_DONE ? 0 : -1;
}

int OrderStore::hasColumn(const std::string& table, const std::string& column, bool* found) {
  std::shared_lock<std::shared_mutex> hold(mLock);
  Statement statement(mDb.get(), "select name from pragma_table_info(?1)");
  if (!statement.ready()) return -1;
  BindText(statement.get(), 1, table);
  *found = false;
  int code;
  while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    if (name != nullptr && column == name) *found = true;
  }
  return code == SQLITE_DONE ? 0 : -1;
}

int OrderStore::addColumn(const std::string& column, const std::string& type) {
  // Names cannot be bound as parameters; only plain identifiers are accepted.
  if (!IsIdentifier(column) || !IsIdentifier(type)) return -1;
  // A schema change is a write: no order operation may run beside it.
  std::unique_lock<std::shared_mutex> hold(mLock);
  if (!mDb.isOpen()) return -1;
  const std::string sql = "alter table tOrder add column " + column + " " + type;
  if (mDb.exec(sql.c_str()) != SQLITE_OK) return -1;
  // Statements and changes recorded for the old columns start afresh.
  for (StatementPtr& statement : mStatements) statement.reset();
  mListener.columnsChanged();
  return 0;
}

void OrderStore::keepPendingOnDisk() {
  if (mPending.empty()) {
    std::error_code error;
    std::filesystem::remove(mPendingPath, error);
    return;
  }
  if (!platform::ReplaceFileDurably(mPendingPath, PendingWritesText(mPending.all()))) {
    LogMessage(Error, "database keep waiting updates failed[{}].", mPendingPath.string());
  }
}

void OrderStore::takeOverPending() {
  std::ifstream file(mPendingPath, std::ios::binary);
  if (!file) return;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  file.close();
  {
    std::unique_lock<std::shared_mutex> hold(mLock);
    for (OrderWrite& write : ParsePendingWrites(text)) {
      mPending.keep(std::move(write));
    }
    LogMessage(Warning, "database found {} waiting updates of the last run.", mPending.size());
    std::string why;
    if (!landWaitingWrites(&why)) {
      LogMessage(Error, "database waiting updates of the last run still wait:{}.", why);
    }
  }
}

bool OrderStore::landWaitingWrites(std::string* why) {
  if (mPending.empty()) return true;
  // All in one transaction: one wait for a locked file, not one per order.
  const std::vector<OrderWrite> writes = mPending.all();
  int code = mDb.exec("begin immediate");
  if (code != SQLITE_OK) *why = sqlite3_errmsg(mDb.get());
  for (std::size_t i = 0; code == SQLITE_OK && i < writes.size(); ++i) {
    code = writeOrder(writes[i], why);
  }
  if (code == SQLITE_OK && (code = mDb.exec("commit")) != SQLITE_OK) {
    *why = sqlite3_errmsg(mDb.get());
  }
  if (code != SQLITE_OK) {
    mDb.exec("rollback");
    return false;
  }
  for (const OrderWrite& write : writes) {
    LogMessage(Info, "database update order landed[{}].", write.sn);
  }
  mPending.clear();
  keepPendingOnDisk();
  return true;
}

void OrderStore::reportLostWrites(const std::string& why) {
  std::unique_lock<std::shared_mutex> hold(mLock);
  // They stay in the file of waiting updates, for the next start.
  for (const OrderWrite& write : mPending.all()) {
    LogMessage(Error, "database update order kept for the next start[{}]:{}.", write.sn, why);
  }
  mPending.clear();
}

}  // namespace journal
