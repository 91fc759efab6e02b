#include "service/journal/database_manager.h"

#include <iterator>
#include <mutex>

#include "common/logger.h"
#include "platform/platform.h"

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

// The order statements, in the order of DatabaseManager::Query.
constexpr const char* kQueries[] = {
    "insert or replace into tOrder(sn, cmd, host, addr, som, card, state, info, ctime, utime, "
    "award) values(?1, ?2, ?3, ?4, ?5, '', 0, '', ?6, ?6, ?7)",
    "update tOrder set state = ?1, info = ?2, utime = ?3 where sn = ?4",
    "update tOrder set card = ?1, utime = ?2 where sn = ?3",
    "select count(*) from tOrder where sn = ?1 and state > 0",
};

// Resets a cached statement when its use ends, on every path, so that it
// keeps no read transaction open between calls (a save needs none open).
class StatementUse final {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : mStatement(statement) {}
  ~StatementUse() { sqlite3_reset(mStatement); }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* mStatement;
};

// Owns a one-off prepared statement; finalised on every path.
class Statement final {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (db != nullptr) mCode = sqlite3_prepare_v2(db, sql, -1, &mStatement, nullptr);
  }
  ~Statement() { sqlite3_finalize(mStatement); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ready() const { return mStatement != nullptr && mCode == SQLITE_OK; }
  sqlite3_stmt* get() const { return mStatement; }

 private:
  sqlite3_stmt* mStatement = nullptr;
  int mCode = SQLITE_MISUSE;
};

// A file database connection, closed on every path.
class FileConnection final {
 public:
  explicit FileConnection(const std::filesystem::path& path) {
    mCode = sqlite3_open_v2(path.c_str(), &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  }
  ~FileConnection() { close(); }
  FileConnection(const FileConnection&) = delete;
  FileConnection& operator=(const FileConnection&) = delete;

  int openCode() const { return mCode; }
  sqlite3* get() const { return mDb; }
  int close() {
    int code = sqlite3_close(mDb);
    mDb = nullptr;
    return code;
  }

 private:
  sqlite3* mDb = nullptr;
  int mCode = SQLITE_OK;
};

struct BackupMessages {
  const char* init;
  const char* step;
};

// Copies the main database of source into target in one step; logs and
// returns false on failure. codeOf is the connection whose code init reports.
bool CopyDatabase(sqlite3* target, sqlite3* source, sqlite3* codeOf, const BackupMessages& text) {
  sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
  if (backup == nullptr) {
    LogMessage(Error, fmt::runtime(text.init), sqlite3_errcode(codeOf));
    return false;
  }
  sqlite3_backup_step(backup, -1);
  int code = sqlite3_backup_finish(backup);
  if (code != SQLITE_OK) {
    LogMessage(Error, fmt::runtime(text.step), code);
    return false;
  }
  return true;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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

DatabaseManager::DatabaseManager(std::filesystem::path programDir)
    : DatabaseManager(std::move(programDir), SavePeriods{}) {}

DatabaseManager::DatabaseManager(std::filesystem::path programDir, SavePeriods periods)
    : mPeriods(periods),
      mFilePath(programDir / "config" / "kqchadapter.db"),
      mBackupPath(std::filesystem::path(mFilePath).replace_extension(".backup")) {}

DatabaseManager::~DatabaseManager() {
  mStopEvent.set();
  if (mSaverThread.joinable()) mSaverThread.join();
  closeConnection();
}

DatabaseManager& DatabaseManager::instance() {
  static DatabaseManager journal(platform::ProgramDirectory());
  return journal;
}

bool DatabaseManager::start() {
  if (mMemory != nullptr) {
    LogMessage(Warning, "database start has already open.");
    return false;
  }
  int code = sqlite3_open_v2("file::memory:", &mMemory,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (code != SQLITE_OK) {
    LogMessage(Error, "database start open failed:{}.", code);
    closeConnection();
    return false;
  }
  std::error_code error;
  const auto folder = mFilePath.parent_path();
  mFileFound = false;
  // Only a folder that is missing (or unreadable) is created; anything else
  // that stands there leaves nothing to create and nothing to load.
  const auto folderState = std::filesystem::status(folder, error);
  if (error || !std::filesystem::exists(folderState)) {
    LogMessage(Info, "database config directory is not exist, now try create it.");
    if (!std::filesystem::create_directory(folder, error)) {
      LogMessage(Error, "database create config directory failed:{}.", error.value());
    }
  } else {
    mFileFound = std::filesystem::is_regular_file(mFilePath, error);
  }
  if ((mFileFound && !loadFromFile()) || !createTables() || !prepareAwardColumn()) {
    closeConnection();
    return false;
  }
  mStopEvent.reset();
  mSaverThread = std::thread([this] { saverLoop(); });
  return true;
}

bool DatabaseManager::loadFromFile() {
  FileConnection file(mFilePath);
  if (file.openCode() != SQLITE_OK) {
    LogMessage(Error, "database deserialize open backup file failed:{}.", file.openCode());
    return false;
  }
  static constexpr BackupMessages kLoad{"database deserialize backup init failed:{}.",
                                        "database deserialize backup failed:{}."};
  if (!CopyDatabase(mMemory, file.get(), mMemory, kLoad)) return false;
  if (int code = file.close(); code != SQLITE_OK) {
    LogMessage(Error, "database deserialize backup close failed:{}.", code);
    return false;
  }
  return true;
}

bool DatabaseManager::createTables() {
  if (sqlite3_exec(mMemory, kCreateOptionTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
    LogMessage(Error, "database create table failed[tOption].");
    return false;
  }
  if (sqlite3_exec(mMemory, kCreateOrderTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
    LogMessage(Error, "database create table failed[tOrders].");
    return false;
  }
  return true;
}

bool DatabaseManager::prepareAwardColumn() {
  bool found = false;
  if (hasColumn("tOrder", "award", &found) != 0) {
    LogMessage(Error, "check column(award) failed[tOrders].");
    return false;
  }
  // A journal of an earlier version gains the column; its old rows hold null.
  if (!found) addColumn("award", "integer");
  return true;
}

void DatabaseManager::closeConnection() {
  // The connection closes only once its statements are finalised.
  for (StatementPtr& statement : mStatements) statement.reset();
  if (mMemory != nullptr) sqlite3_close(mMemory);
  mMemory = nullptr;
}

void DatabaseManager::close() {
  mStopEvent.set();
  if (mSaverThread.joinable()) mSaverThread.join();
  if (mMemory == nullptr) return;
  if (!copyFileToBackup()) LogMessage(Warning, "failed to rename backup file[close].");
  {
    std::unique_lock<std::shared_mutex> hold(mLock);
    if (!saveToFile(mFilePath)) LogMessage(Warning, "failed to serialize database[close].");
    closeConnection();
  }
}

void DatabaseManager::saverLoop() {
  auto period = mPeriods.first;
  while (!mStopEvent.wait(period)) {
    period = mPeriods.every;
    if (!copyFileToBackup()) LogMessage(Warning, "failed to rename backup file[auto].");
    std::unique_lock<std::shared_mutex> hold(mLock);
    if (!saveToFile(mFilePath)) LogMessage(Warning, "failed to serialize database[auto].");
  }
}

bool DatabaseManager::saveToFile(const std::filesystem::path& path) {
  FileConnection file(path);
  if (file.openCode() != SQLITE_OK) {
    LogMessage(Error, "database serialize open backup file failed:{}.", file.openCode());
    return false;
  }
  static constexpr BackupMessages kSave{"database serialize backup init failed:{}.",
                                        "database serialize backup failed:{}."};
  if (!CopyDatabase(file.get(), mMemory, file.get(), kSave)) return false;
  if (int code = file.close(); code != SQLITE_OK) {
    LogMessage(Error, "database serialize backup close failed:{}.", code);
    return false;
  }
  return true;
}

bool DatabaseManager::copyFileToBackup() {
  std::error_code error;
  if (!std::filesystem::is_regular_file(mFilePath, error)) return true;
  std::filesystem::copy_file(mFilePath, mBackupPath,
                             std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    LogMessage(Warning, "database save backup file failed:{}.", error.value());
    return false;
  }
  return true;
}

sqlite3_stmt* DatabaseManager::cached(Query query) {
  static_assert(std::size(kQueries) == kQueryCount, "one text per order statement");
  StatementPtr& slot = mStatements[query];
  if (slot == nullptr && mMemory != nullptr) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(mMemory, kQueries[query], -1, &statement, nullptr) == SQLITE_OK) {
      slot.reset(statement);
    } else {
      sqlite3_finalize(statement);
    }
  }
  return slot.get();
}

int DatabaseManager::execute(Query query, const std::function<void(sqlite3_stmt*)>& bind) {
  std::unique_lock<std::shared_mutex> hold(mLock);
  sqlite3_stmt* statement = cached(query);
  if (statement == nullptr) return -1;
  StatementUse use(statement);
  bind(statement);
  return sqlite3_step(statement) == SQLITE_DONE ? 0 : -1;
}

int DatabaseManager::addOrder(const OrderRecord& order) {
  const std::int64_t now = Now();
  return execute(kAddOrder, [&](sqlite3_stmt* statement) {
    BindText(statement, 1, order.sn);
    BindText(statement, 2, order.command);
    BindText(statement, 3, order.host);
    BindText(statement, 4, order.ip);
    sqlite3_bind_int64(statement, 5, order.som);
    sqlite3_bind_int64(statement, 6, now);
    sqlite3_bind_int64(statement, 7, order.reward);
  });
}

int DatabaseManager::updateOrderState(const std::string& sn, int state, const std::string& info) {
  const std::int64_t now = Now();
  return execute(kUpdateState, [&](sqlite3_stmt* statement) {
    sqlite3_bind_int(statement, 1, state);
    BindText(statement, 2, info);
    sqlite3_bind_int64(statement, 3, now);
    BindText(statement, 4, sn);
  });
}

int DatabaseManager::updateOrderCard(const std::string& sn, const std::string& card) {
  const std::int64_t now = Now();
  return execute(kUpdateCard, [&](sqlite3_stmt* statement) {
    BindText(statement, 1, card);
    sqlite3_bind_int64(statement, 2, now);
    BindText(statement, 3, sn);
  });
}

int DatabaseManager::countDoneOrders(const std::string& sn) {
  std::shared_lock<std::shared_mutex> hold(mLock);
  // Readers share the lock but not the statement.
  std::lock_guard<std::mutex> statementHold(mCountMutex);
  sqlite3_stmt* statement = cached(kCountDone);
  if (statement == nullptr) return -1;
  StatementUse use(statement);
  BindText(statement, 1, sn);
  if (sqlite3_step(statement) != SQLITE_ROW) return -1;
  return sqlite3_column_int(statement, 0);
}

int DatabaseManager::hasColumn(const std::string& table, const std::string& column, bool* found) {
  std::shared_lock<std::shared_mutex> hold(mLock);
  Statement statement(mMemory, "select name from pragma_table_info(?1)");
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

int DatabaseManager::addColumn(const std::string& column, const std::string& type) {
  // Names cannot be bound as parameters; only plain identifiers are accepted.
  if (!IsIdentifier(column) || !IsIdentifier(type)) return -1;
  std::shared_lock<std::shared_mutex> hold(mLock);
  const std::string sql = "alter table tOrder add column " + column + " " + type;
  return sqlite3_exec(mMemory, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : -1;
}
