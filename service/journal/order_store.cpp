#include "service/journal/order_store.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "platform/platform.h"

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

// Commits append to the WAL file, which survives the process; a checkpoint
// of the maintenance thread, never a commit, moves them into the file and
// syncs it, so no order operation waits for the disk (but for one short
// checkpoint when a steady stream made the log long). A log that starts
// over is cut back to 4 MiB on the disk.
constexpr char kWalSettings[] =
    "pragma synchronous=normal; pragma wal_autocheckpoint=0; pragma journal_size_limit=4194304;";
// Without WAL the plain rollback journal, the form earlier versions wrote.
// With it only a full sync at each commit keeps every change on the disk
// when its operation returns, and a power cut from damaging the file; the
// operations then wait for the disk, which few orders a minute afford.
constexpr char kRollbackSettings[] = "pragma journal_mode=delete; pragma synchronous=full;";
// The order connection's page cache: the pages of recent orders and of the
// serial number index, 512 KiB at most however long the journal grows.
constexpr char kOrderSettings[] = "pragma cache_size=-512;";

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

// The code of a change made to db and rolled back at once when it says
// that the file cannot be written here at all (a read-only file, or a
// folder where no rollback journal can be made); SQLITE_OK otherwise, as
// for a busy or a full disk, which the updates wait for.
int WriteRefusal(const Connection& db) {
  int code = SQLITE_OK;
  const std::string version = db.text("pragma user_version", &code);
  if (code != SQLITE_OK) return SQLITE_OK;
  const std::string change =
      "begin immediate; pragma user_version = " + std::to_string(std::atol(version.c_str()));
  code = db.exec(change.c_str());
  db.exec("rollback");
  return code == SQLITE_READONLY || code == SQLITE_CANTOPEN || code == SQLITE_PERM ? code
                                                                                    : SQLITE_OK;
}

// Copies the whole file into memory, as earlier versions loaded the journal.
bool LoadInto(sqlite3* memory, sqlite3* file) {
  sqlite3_backup* copy = sqlite3_backup_init(memory, "main", file, "main");
  if (copy == nullptr) {
    LogMessage(Error, "database deserialize backup init failed:{}.", sqlite3_errcode(memory));
    return false;
  }
  sqlite3_backup_step(copy, -1);
  if (const int code = sqlite3_backup_finish(copy); code != SQLITE_OK) {
    LogMessage(Error, "database deserialize backup failed:{}.", code);
    return false;
  }
  return true;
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

OrderStore::Opened OrderStore::openFile(const std::filesystem::path& file) {
  std::error_code error;
  const bool existed = std::filesystem::exists(file, error);
  mDb = Connection(file, true);
  if (!mDb.isOpen()) {
    // No file, and none can be made here: nothing to load, as where the
    // folder is missing.
    if (!existed) return keepInMemory(mDb.openCode());
    LogMessage(Error, "database deserialize open backup file failed:{}.", mDb.openCode());
    return Opened::kFailed;
  }
  sqlite3_busy_timeout(mDb.get(), kBusyMilliseconds);
  int code = checkPages();
  if (code == SQLITE_OK) code = mDb.exec(kOrderSettings);
  if (code == SQLITE_OK && sqlite3_db_readonly(mDb.get(), "main") == 1) {
    return keepInMemory(SQLITE_READONLY);
  }
  std::string walRefusal;
  if (code == SQLITE_OK) code = chooseJournalMode(&walRefusal);
  if (code == SQLITE_OK) {
    if (const int refusal = WriteRefusal(mDb); refusal != SQLITE_OK) return keepInMemory(refusal);
    if (!mWal) {
      LogMessage(Warning, "database wal unavailable[{}], using the rollback journal with full sync.",
                 walRefusal);
    }
  }
  if (code != SQLITE_OK) {
    LogMessage(Error, "database deserialize backup failed:{}.", code);
    return Opened::kFailed;
  }
  return Opened::kFile;
}

int OrderStore::checkPages() {
  // Damaged pages stop the start here, before anything is written, rather
  // than failing orders later.
  int code = SQLITE_OK;
  std::string check = mDb.text("pragma quick_check", &code);
  if (code == SQLITE_CANTOPEN) {
    // A file left in WAL form (by a killed process) where there is no
    // shared memory: SQLite reads its log only while it holds the file
    // alone, so it leaves WAL form at once.
    code = mDb.exec("pragma locking_mode=exclusive");
    if (code == SQLITE_OK) check = mDb.text("pragma quick_check", &code);
    if (code == SQLITE_OK) code = mDb.exec("pragma journal_mode=delete; pragma locking_mode=normal;");
  }
  if (code == SQLITE_OK && check != "ok") code = SQLITE_CORRUPT;
  return code;
}

int OrderStore::chooseJournalMode(std::string* walRefusal) {
  int code = SQLITE_OK;
  const std::string mode = mDb.text("pragma journal_mode=wal", &code);
  mWal = code == SQLITE_OK && mode == "wal";
  if (mWal) return mDb.exec(kWalSettings);
  // No shared memory on this file system, a folder where the log cannot
  // be made, ...: what SQLite answered says which.
  *walRefusal = code == SQLITE_OK ? mode : sqlite3_errstr(code);
  return mDb.exec(kRollbackSettings);
}

OrderStore::Opened OrderStore::keepInMemory(int why) {
  LogMessage(Warning, "database file cannot be written:{}, the journal is kept in memory.", why);
  const Connection file = std::move(mDb);
  mWal = false;
  mDb = Connection::openMemory();
  if (!mDb.isOpen()) {
    LogMessage(Error, "database start open failed:{}.", mDb.openCode());
    return Opened::kFailed;
  }
  // Its orders stay refused while the service runs.
  return !file.isOpen() || LoadInto(mDb.get(), file.get()) ? Opened::kMemory : Opened::kFailed;
}

bool OrderStore::openMemory() {
  mDb = Connection::openMemory();
  if (!mDb.isOpen()) {
    LogMessage(Error, "database start open failed:{}.", mDb.openCode());
    return false;
  }
  LogMessage(Error, "database serialize open backup file failed:{}.", SQLITE_CANTOPEN);
  LogMessage(Warning, "failed to serialize database[auto].");
  return true;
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
  if (mWal && mDb.isOpen()) {
    // Back to a plain rollback-journal file, as earlier versions wrote it.
    sqlite3_wal_checkpoint_v2(mDb.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    mDb.exec("pragma journal_mode=delete");
  }
  mWal = false;
  mDb.close();
}

bool OrderStore::saveToFile(const std::filesystem::path& path) {
  Connection file(path, true);
  if (!file.isOpen()) {
    LogMessage(Error, "database serialize open backup file failed:{}.", file.openCode());
    return false;
  }
  sqlite3_backup* backup = sqlite3_backup_init(file.get(), "main", mDb.get(), "main");
  if (backup == nullptr) {
    LogMessage(Error, "database serialize backup init failed:{}.", sqlite3_errcode(file.get()));
    return false;
  }
  sqlite3_backup_step(backup, -1);
  if (const int code = sqlite3_backup_finish(backup); code != SQLITE_OK) {
    LogMessage(Error, "database serialize backup failed:{}.", code);
    return false;
  }
  if (const int code = file.close(); code != SQLITE_OK) {
    LogMessage(Error, "database serialize backup close failed:{}.", code);
    return false;
  }
  return true;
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
