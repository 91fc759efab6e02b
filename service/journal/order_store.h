// The journal's order connection: the statements of the order operations
// on it under one reader/writer lock, and the updates the file refused,
// kept until they land. DatabaseManager owns one and states the contracts
// of the operations it hands on; the maintenance thread takes the lock to
// work beside them.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "service/journal/order_record.h"
#include "service/journal/pending_writes.h"
#include "service/journal/sqlite_handles.h"

namespace journal {

// Hears of the changes made on the order connection, with the order lock
// held exclusively.
class ChangeListener {
 public:
  // A row of the journal changed.
  virtual void rowChanged() = 0;
  // The columns changed: changes recorded so far no longer fit them.
  virtual void columnsChanged() = 0;

 protected:
  ~ChangeListener() = default;
};

class OrderStore final {
 public:
  enum class Opened { kFile, kMemory, kFailed };

  // env gives the rows' times; both outlive the store.
  OrderStore(platform::Env& env, std::filesystem::path pendingPath, ChangeListener& listener);
  OrderStore(const OrderStore&) = delete;
  OrderStore& operator=(const OrderStore&) = delete;

  // Opening and closing, from one thread while no other uses the store.
  // openFile answers kMemory when the file cannot be written at all (the
  // journal then runs in memory, holding the file's orders) and kFailed,
  // after logging why, when an existing file cannot be read or is damaged.
  Opened openFile(const std::filesystem::path& file);
  bool openMemory();
  bool createTables();
  // Starts counting the orders by state (after the tables exist, before
  // anything writes); false after logging why.
  bool prepareCounts();
  // Rows by state (states without rows left out); empty while closed or
  // before prepareCounts. Any thread; reads no row of the table.
  std::map<int, std::int64_t> orderCounts();
  // The updates a previous run left waiting, written now or kept waiting.
  void takeOverPending();
  // Back to a plain rollback-journal file, then closed; forgets what waits.
  void close();

  bool isOpen() const { return mDb.isOpen(); }
  // The file runs in WAL mode (decided by openFile).
  bool wal() const { return mWal; }

  // The order operations of DatabaseManager, with its contracts; any thread.
  int countDoneOrders(const std::string& sn);
  int addOrder(const OrderRecord& order);
  int updateOrderState(const std::string& sn, int state, const std::string& info);
  int updateOrderCard(const std::string& sn, const std::string& card);
  int unconfirmedOrders(std::int64_t since, std::vector<UnconfirmedOrder>* orders);
  int hasColumn(const std::string& table, const std::string& column, bool* found);
  int addColumn(const std::string& column, const std::string& type);

  // A memory journal written to path in one transaction; false after logging.
  bool saveToFile(const std::filesystem::path& path);

  // For the maintenance thread and close. Every use of the connection is
  // under the lock, the maintenance's exclusively.
  std::shared_mutex& lock() { return mLock; }
  sqlite3* connection() const { return mDb.get(); }
  // Writes the waiting updates in one transaction, lock held exclusively by
  // the caller: true when they landed (or none waited), false with SQLite's
  // message in *why when they still wait.
  bool landWaitingWrites(std::string* why);
  // At close: the waiting updates that did not land, each logged; the file
  // of waiting updates keeps them for the next start. Takes the lock.
  void reportLostWrites(const std::string& why);

 private:
  enum Query { kAddOrder, kUpdateOrder, kCountDone, kQueryCount };

  int checkPages();
  // WAL, or the rollback journal with what SQLite answered in *walRefusal.
  int chooseJournalMode(std::string* walRefusal);
  // Where the file cannot be written at all: the journal runs in memory,
  // loaded from the file when there is one.
  Opened keepInMemory(int why);

  sqlite3_stmt* cached(Query query);
  // The insert of addOrder under the lock: SQLITE_OK, or the code with
  // SQLite's message in *why.
  int insertOrder(const OrderRecord& order, std::int64_t time, std::string* why);
  int update(OrderWrite write);
  // One update under the lock: SQLITE_OK, or the code with SQLite's
  // message in *why.
  int writeOrder(const OrderWrite& write, std::string* why);
  // Writes the waiting updates to their file (removes it when none wait),
  // so that a crash does not take a carried-out order's state with it.
  // Under the lock held exclusively.
  void keepPendingOnDisk();
  std::int64_t now() const;

  platform::Env& mEnv;
  ChangeListener& mListener;
  const std::filesystem::path mPendingPath;
  bool mWal = false;  // the file was switched to WAL mode by openFile

  // Writers hold mLock exclusively; the count holds it shared and
  // mCountMutex, as readers share the lock but not the statement.
  Connection mDb;
  std::shared_mutex mLock;
  std::mutex mCountMutex;
  StatementPtr mStatements[kQueryCount];
  // Updates the file refused, to be written again: changed under mLock
  // held exclusively, read under it shared.
  PendingWrites mPending;
};

}  // namespace journal
