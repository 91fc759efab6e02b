#include "service/journal/sqlite_handles.h"

#include <utility>

#include "platform/files.h"

namespace journal {

namespace {

// The journal holds member card numbers: its files are private. SQLite makes
// a new database file as the umask allows, and its WAL, shared-memory and
// rollback files later with the database file's mode, so the database file
// is narrowed as soon as it is open, before anything is written to it. Its
// folder is private already (DatabaseManager), so nobody else can reach it
// meanwhile. Side files that an earlier version made wider are narrowed too.
// The file system SQLite sees decides what exists; a file that cannot be
// narrowed is used as it is.
void NarrowDatabaseFiles(const std::filesystem::path& path) {
  for (const char* side : {"", "-wal", "-shm", "-journal"}) {
    platform::NarrowToMode(std::filesystem::path(path).concat(side), platform::kPrivateFileMode);
  }
}

}  // namespace

Connection::Connection(const std::filesystem::path& path, bool createFile) {
  const int flags = SQLITE_OPEN_READWRITE | (createFile ? SQLITE_OPEN_CREATE : 0);
  // SQLite takes UTF-8 names on every system.
  mCode = sqlite3_open_v2(path.u8string().c_str(), &mDb, flags, nullptr);
  if (mCode == SQLITE_OK && createFile) NarrowDatabaseFiles(path);
  if (mCode == SQLITE_OK) sqlite3_extended_result_codes(mDb, 0);
}

Connection Connection::openReadOnly(const std::filesystem::path& path) {
  Connection connection;
  connection.mCode = sqlite3_open_v2(path.u8string().c_str(), &connection.mDb,
                                     SQLITE_OPEN_READONLY, nullptr);
  if (connection.mCode == SQLITE_OK) {
    sqlite3_extended_result_codes(connection.mDb, 0);
    sqlite3_busy_timeout(connection.mDb, kBusyMilliseconds);
  }
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : mDb(std::exchange(other.mDb, nullptr)), mCode(std::exchange(other.mCode, SQLITE_MISUSE)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    mDb = std::exchange(other.mDb, nullptr);
    mCode = std::exchange(other.mCode, SQLITE_MISUSE);
  }
  return *this;
}

Connection Connection::openMemory() {
  Connection memory;
  memory.mCode = sqlite3_open_v2("file::memory:", &memory.mDb,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                                 nullptr);
  return memory;
}

int Connection::exec(const char* sql) const {
  if (mDb == nullptr) return SQLITE_MISUSE;
  return sqlite3_exec(mDb, sql, nullptr, nullptr, nullptr);
}

std::string Connection::text(const char* sql, int* code) const {
  Statement statement(mDb, sql);
  if (!statement.ready()) {
    *code = mDb == nullptr ? SQLITE_MISUSE : sqlite3_errcode(mDb);
    return {};
  }
  const int step = sqlite3_step(statement.get());
  if (step != SQLITE_ROW) {
    *code = step == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(mDb);
    return {};
  }
  *code = SQLITE_OK;
  const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
  return value == nullptr ? std::string() : std::string(value);
}

int Connection::close() {
  const int code = sqlite3_close(mDb);
  mDb = nullptr;
  return code;
}

SessionPtr StartSession(sqlite3* db) {
  sqlite3_session* session = nullptr;
  if (sqlite3session_create(db, "main", &session) != SQLITE_OK) return nullptr;
  SessionPtr owned(session);
  if (sqlite3session_attach(session, nullptr) != SQLITE_OK) return nullptr;
  return owned;
}

bool Changeset::takeFrom(sqlite3_session* session) {
  sqlite3_free(mData);
  mData = nullptr;
  mSize = 0;
  return sqlite3session_changeset(session, &mSize, &mData) == SQLITE_OK;
}

}  // namespace journal
