// The order journal: one SQLite database kept in memory, loaded from
// config/kqchadapter.db at start and written back 5 s after start, every
// 30 s and at close; before each write the old file is copied to
// config/kqchadapter.backup. Every order operation may be called from any
// thread; a failed operation returns -1 and changes nothing. Only start,
// the saves and close write to the log; callers log their own failures.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/event.h"

struct OrderRecord {
  std::uint32_t som = 0;
  std::uint32_t reward = 0;
  std::string command;
  std::string sn;
  std::string host;
  std::string ip;
};

class DatabaseManager {
 public:
  struct SavePeriods {
    std::chrono::milliseconds first{5000};
    std::chrono::milliseconds every{30000};
  };

  // The journal lives in programDir/config; tests pass shorter periods.
  explicit DatabaseManager(std::filesystem::path programDir);
  DatabaseManager(std::filesystem::path programDir, SavePeriods periods);
  virtual ~DatabaseManager();
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  // The process's journal, beside the running program.
  static DatabaseManager& instance();

  // Loads the journal file (when there is one), prepares the tables and
  // starts the saver. False, after logging why, when the journal is unusable.
  bool start();
  // Stops the saver, makes the last save and closes the database.
  void close();

  // Rows with this sn and state above 0: 0 or 1; -1 when the query fails.
  int countDoneOrders(const std::string& sn);
  // Records a new order with state 0, replacing any row with the same sn.
  int addOrder(const OrderRecord& order);
  int updateOrderState(const std::string& sn, int state, const std::string& info);
  int updateOrderCard(const std::string& sn, const std::string& card);

  int hasColumn(const std::string& table, const std::string& column, bool* found);
  int addColumn(const std::string& column, const std::string& type);
  // Writes the whole memory database to path in one transaction; the
  // caller holds the lock exclusively.
  bool saveToFile(const std::filesystem::path& path);
  // Copies the journal file to the backup file; true when there is none.
  bool copyFileToBackup();

  const std::filesystem::path& filePath() const { return mFilePath; }
  const std::filesystem::path& backupPath() const { return mBackupPath; }

 private:
  bool loadFromFile();
  bool createTables();
  bool prepareAwardColumn();
  void closeConnection();
  void saverLoop();
  // The order statements, prepared on first use and kept until the
  // connection closes. Writers use them under the exclusive lock; the count
  // statement also under mCountMutex, as readers share the lock.
  enum Query { kAddOrder, kUpdateState, kUpdateCard, kCountDone, kQueryCount };
  struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;
  sqlite3_stmt* cached(Query query);
  int execute(Query query, const std::function<void(sqlite3_stmt*)>& bind);

  SavePeriods mPeriods;
  bool mFileFound = false;
  std::filesystem::path mFilePath;
  std::filesystem::path mBackupPath;
  sqlite3* mMemory = nullptr;
  std::shared_mutex mLock;
  std::mutex mCountMutex;
  StatementPtr mStatements[kQueryCount];
  ManualResetEvent mStopEvent;
  std::thread mSaverThread;
};
