// Where the lookups of orders read, so that they never keep a command
// waiting: with a WAL file a read-only connection of their own, which no
// writer waits for; otherwise (rollback journal, memory journal) the order
// connection under its lock held shared, one short indexed read at a time.
// DatabaseManager owns one beside its OrderStore.
#pragma once

#include <filesystem>
#include <mutex>
#include <utility>

#include "service/journal/order_store.h"
#include "service/journal/sqlite_handles.h"

namespace journal {

class OrderReads final {
 public:
  // store outlives this object.
  explicit OrderReads(OrderStore& store) : mStore(store) {}
  OrderReads(const OrderReads&) = delete;
  OrderReads& operator=(const OrderReads&) = delete;

  // Once the store has adopted file: a connection of their own when it
  // runs in WAL mode; when that cannot be opened (logged) the reads share
  // the order connection. Start and close thread.
  void open(const std::filesystem::path& file);
  // Before the store closes. Start and close thread.
  void close();

  // Runs fn(connection) for one read: only reads, during the call only.
  // Any thread; reads of their own connection wait for each other. What fn
  // returns.
  template <typename Fn>
  auto run(Fn&& fn) {
    std::lock_guard<std::mutex> hold(mLock);
    if (mDb.isOpen()) return std::forward<Fn>(fn)(mDb.get());
    return mStore.runShared(std::forward<Fn>(fn));
  }

 private:
  OrderStore& mStore;
  std::mutex mLock;
  Connection mDb;  // guarded by mLock
};

}  // namespace journal
