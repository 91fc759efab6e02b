// The journal's order connection: the statements of the order operations
// on it under one reader/writer lock, the schema changes, and the updates
// the file refused, kept until they land. DatabaseManager owns one and
// states the contracts of the operations it hands on; the maintenance
// thread works beside them through runExclusive. The lock stays inside:
// the connection is reached only under it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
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
  // env gives the rows' times; both outlive the store.
  OrderStore(platform::Env& env, std::filesystem::path pendingPath, ChangeListener& listener);
  OrderStore(const OrderStore&) = delete;
  OrderStore& operator=(const OrderStore&) = delete;

  // Opening and closing, from one thread while no other uses the store.
  // adopt takes over an opened journal (OpenJournalFile); wal says that it
  // runs in WAL mode.
  void adopt(Connection connection, bool wal);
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
  // The file runs in WAL mode (as adopted).
  bool wal() const { return mWal; }

  // The order operations of DatabaseManager, with its contracts; any thread.
  int countDoneOrders(const std::string& sn);
  int addOrder(const OrderRecord& order);
  int updateOrderState(const std::string& sn, int state, const std::string& info);
  int updateOrderCard(const std::string& sn, const std::string& card);
  int unconfirmedOrders(std::int64_t since, std::vector<UnconfirmedOrder>* orders);
  int hasColumn(const std::string& table, const std::string& column, bool* found);
  int addColumn(const std::string& column, const std::string& type);

  // What runExclusive hands its function: the connection and the waiting
  // updates, to be used during the call only.
  class Exclusive final {
   public:
    sqlite3* connection() const { return mStore.mDb.get(); }
    // Writes the waiting updates in one transaction: true when they landed
    // (or none waited), false with SQLite's message in *why when they
    // still wait.
    bool landWaitingWrites(std::string* why) { return mStore.landWaitingWrites(why); }

   private:
    friend class OrderStore;
    explicit Exclusive(OrderStore& store) : mStore(store) {}
    OrderStore& mStore;
  };

  // Runs fn(Exclusive&) with the order lock held exclusively: no order
  // operation runs beside it, and fn must not call them. Any thread; what
  // fn returns.
  template <typename Fn>
  auto runExclusive(Fn&& fn) {
    std::unique_lock<std::shared_mutex> hold(mLock);
    Exclusive access(*this);
    return std::forward<Fn>(fn)(access);
  }
  // Runs fn(connection) with the order lock held shared: only reads of the
  // connection, which the order operations do not change meanwhile. Any
  // thread; what fn returns.
  template <typename Fn>
  auto runShared(Fn&& fn) {
    std::shared_lock<std::shared_mutex> hold(mLock);
    return std::forward<Fn>(fn)(mDb.get());
  }
  // At close: the waiting updates that did not land, each logged; the file
  // of waiting updates keeps them for the next start. Takes the lock.
  void reportLostWrites(const std::string& why);

 private:
  enum Query { kAddOrder, kUpdateOrder, kCountDone, kQueryCount };

  // Under the lock held exclusively, as Exclusive says.
  bool landWaitingWrites(std::string* why);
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
  bool mWal = false;  // the file runs in WAL mode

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
