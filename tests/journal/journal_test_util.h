// Helpers for the journal tests: a log capture, a plain SQLite connection to
// read and build journal files, and the order shapes the tests share.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "liblog/clogger.h"
#include "platform/env.h"
#include "platform/fake_env.h"
#include "service/journal/database_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace journal_test {

namespace fs = std::filesystem;

// A program folder "bin" with its journal folder in a temporary folder,
// made before each test and removed after it.
class JournalFolderTest : public ::testing::Test {
 protected:
  fs::path programDir() const { return mDir.path() / "bin"; }
  fs::path configDir() const { return programDir() / "config"; }
  fs::path journalFile() const { return configDir() / "kqchadapter.db"; }
  fs::path backupFile() const { return configDir() / "kqchadapter.backup"; }

  void SetUp() override { fs::create_directories(configDir()); }

  testing_support::TempDir mDir;
};

// Syncs and backs up only at close, so a test sees exactly what it wrote.
inline DatabaseManager::Options NoMaintenance() {
  DatabaseManager::Options options;
  options.syncEvery = options.firstBackup = options.backupEvery = std::chrono::hours(1);
  options.backupAfterChanges = 1 << 30;
  return options;
}
inline const DatabaseManager::Options kNoMaintenance = NoMaintenance();

// Syncs and backs up back to back in small copy steps, so that callers and
// the maintenance thread meet all the time.
inline DatabaseManager::Options BusyMaintenance() {
  DatabaseManager::Options options;
  options.syncEvery = options.firstBackup = options.backupEvery = std::chrono::milliseconds(1);
  options.backupAfterChanges = 20;
  options.copyStepPages = 4;
  return options;
}
inline const DatabaseManager::Options kBusyMaintenance = BusyMaintenance();

// Periods read from a clock the test moves.
inline DatabaseManager::Options Steered(platform::Env* env) {
  DatabaseManager::Options options = NoMaintenance();
  options.env = env;
  options.syncEvery = std::chrono::seconds(5);
  options.firstBackup = std::chrono::seconds(5);
  options.backupEvery = std::chrono::seconds(120);
  return options;
}

// Moves the clock on and waits until the maintenance thread has done what
// fell due and sleeps again.
inline bool Advance(platform::FakeEnv& env, std::chrono::milliseconds step) {
  env.advance(step);
  return env.waitForSleepers(1, std::chrono::seconds(30));
}

using testing_support::LogCapture;

// Saves and threads may take a while under the sanitizers.
inline bool WaitUntil(const std::function<bool()>& done) {
  return testing_support::WaitUntil(done, std::chrono::seconds(30));
}

using Value = std::optional<std::string>;  // a column as text; nullopt for null
using Row = std::vector<Value>;

// A plain connection to a database file, for building old journals and for
// reading what the journal wrote. Every value is bound.
class RawDb final {
 public:
  explicit RawDb(const fs::path& path) {
    mCode =
        sqlite3_open_v2(path.u8string().c_str(), &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  }
  ~RawDb() { sqlite3_close(mDb); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  bool ok() const { return mCode == SQLITE_OK; }

  // Runs one statement with text parameters; a failure is a test failure.
  std::vector<Row> query(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<Row> rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(mDb, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(mDb);
      return rows;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(statement, static_cast<int>(i + 1), params[i].data(),
                        static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    }
    int code;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) rows.push_back(readRow(statement));
    if (code != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(mDb);
    sqlite3_finalize(statement);
    return rows;
  }

  bool hasTable(const std::string& name) {
    return !query("select 1 from sqlite_master where type = 'table' and name = ?1", {name}).empty();
  }

 private:
  static Row readRow(sqlite3_stmt* statement) {
    Row row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      row.push_back(text == nullptr
                        ? Value()
                        : Value(std::string(text, sqlite3_column_bytes(statement, column))));
    }
    return row;
  }

  sqlite3* mDb = nullptr;
  int mCode = SQLITE_CANTOPEN;
};

// The columns of tOrder in their table order.
constexpr char kSelectOrders[] =
    "select sn, cmd, host, addr, som, card, state, info, ctime, utime, award from tOrder order by "
    "sn";

inline std::vector<Row> ReadOrders(const fs::path& file) {
  RawDb db(file);
  EXPECT_TRUE(db.ok());
  return db.query(kSelectOrders);
}

inline OrderRecord MakeOrder(const std::string& sn, std::uint32_t som = 100,
                             std::uint32_t reward = 5) {
  return OrderRecord{som, reward, "cwfzc", sn, "PC-" + sn, "192.168.1.20"};
}

// The rows a query gives on db; nothing when it fails.
inline std::optional<std::vector<Row>> SelectRows(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return std::nullopt;
  std::optional<std::vector<Row>> rows(std::in_place);
  int code;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
    Row row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      row.push_back(text == nullptr ? Value() : Value(text));
    }
    rows->push_back(row);
  }
  if (code != SQLITE_DONE) rows.reset();
  sqlite3_finalize(statement);
  return rows;
}

// The orders of a database file, read-only; nothing while it cannot be read.
inline std::optional<std::vector<Row>> TryReadOrders(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  sqlite3* db = nullptr;
  std::optional<std::vector<Row>> rows;
  if (sqlite3_open_v2(file.u8string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    rows = SelectRows(db, kSelectOrders);
  }
  sqlite3_close(db);
  return rows;
}

// Loads a journal file the way an earlier version did: the whole file
// copied into a private in-memory database with the online backup.
inline std::optional<std::vector<Row>> LoadLikeEarlierVersion(const fs::path& file) {
  sqlite3* memory = nullptr;
  sqlite3* source = nullptr;
  std::optional<std::vector<Row>> rows;
  sqlite3_open_v2("file::memory:", &memory,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (sqlite3_open_v2(file.u8string().c_str(), &source, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) == SQLITE_OK) {
    sqlite3_backup* backup = sqlite3_backup_init(memory, "main", source, "main");
    if (backup != nullptr) {
      sqlite3_backup_step(backup, -1);
      if (sqlite3_backup_finish(backup) == SQLITE_OK) rows = SelectRows(memory, kSelectOrders);
    }
  }
  sqlite3_close(source);
  sqlite3_close(memory);
  return rows;
}

// Byte 18 of a database file's header: 1 rollback journal, 2 WAL.
inline int FileFormatMode(const fs::path& file) {
  const std::string bytes = testing_support::ReadFile(file);
  return bytes.size() > 18 ? bytes[18] : -1;
}

}  // namespace journal_test
