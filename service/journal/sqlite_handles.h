// Owners of the SQLite objects the journal opens: connections, statements
// and change sessions are released on every path. Each object belongs to
// the thread that uses it, unless its owner says otherwise.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

namespace journal {

// How long a journal connection waits for a file another program locked.
inline constexpr int kBusyMilliseconds = 1000;

// A database connection; closed by the destructor or by close().
class Connection final {
 public:
  Connection() = default;
  // Opens path read-write (created when createFile; then the file and its
  // side files are narrowed to the private file mode, which SQLite's side
  // files made later take over); openCode() tells how it went.
  Connection(const std::filesystem::path& path, bool createFile);
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;

  static Connection openMemory();
  // Opens an existing path for reading only, never changing a byte of it;
  // openCode() tells how it went.
  static Connection openReadOnly(const std::filesystem::path& path);

  int openCode() const { return mCode; }
  bool isOpen() const { return mDb != nullptr && mCode == SQLITE_OK; }
  sqlite3* get() const { return mDb; }
  // Runs statements without results; the SQLite code.
  int exec(const char* sql) const;
  // The text of the first column of the first row, or the error code in *code.
  std::string text(const char* sql, int* code) const;
  // SQLite's code of closing (SQLITE_OK when nothing was open).
  int close();

 private:
  sqlite3* mDb = nullptr;
  int mCode = SQLITE_MISUSE;
};

// A one-off prepared statement, finalised on every path.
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

// Resets a cached statement when its use ends, on every path, so that it
// keeps no read transaction open between calls.
class StatementUse final {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : mStatement(statement) {}
  ~StatementUse() {
    sqlite3_reset(mStatement);
    sqlite3_clear_bindings(mStatement);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* mStatement;
};

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

struct SessionDeleter {
  void operator()(sqlite3_session* session) const { sqlite3session_delete(session); }
};
// Records every row change of one connection's main database from its
// creation on; used on the connection's callers' side of its lock.
using SessionPtr = std::unique_ptr<sqlite3_session, SessionDeleter>;

// A session on db that records changes to every table; null on failure.
SessionPtr StartSession(sqlite3* db);

// A changeset taken from a session, freed with sqlite3_free.
class Changeset final {
 public:
  Changeset() = default;
  ~Changeset() { sqlite3_free(mData); }
  Changeset(const Changeset&) = delete;
  Changeset& operator=(const Changeset&) = delete;

  // The changes recorded so far; false on failure.
  bool takeFrom(sqlite3_session* session);
  int size() const { return mSize; }
  void* data() const { return mData; }

 private:
  int mSize = 0;
  void* mData = nullptr;
};

}  // namespace journal
