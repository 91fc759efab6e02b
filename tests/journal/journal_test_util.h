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
#include "platform/platform.h"
#include "service/journal/database_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace journal_test {

namespace fs = std::filesystem;

// Saves only at close, so a test sees exactly what it wrote.
inline const DatabaseManager::SavePeriods kNoAutoSave{std::chrono::hours(1), std::chrono::hours(1)};
// Saves back to back, so that callers and the saver meet all the time.
inline const DatabaseManager::SavePeriods kBusySaver{std::chrono::milliseconds(1),
                                                     std::chrono::milliseconds(1)};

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
        sqlite3_open_v2(path.c_str(), &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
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

// True once the first save has committed: the file has content and SQLite's
// rollback journal, created before any page is written, is gone again.
inline bool FirstSaveDone(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  return !error && size > 0 && !fs::exists(fs::path(file).concat("-journal"), error);
}

inline std::int64_t EpochSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace journal_test
