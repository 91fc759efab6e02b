#include "service/journal/order_reads.h"

#include "common/logger.h"

namespace journal {

namespace {

// Its own small page cache: a lookup does not push the order connection's
// pages of recent orders out.
constexpr char kReadSettings[] = "pragma cache_size=-1024; pragma query_only=1;";

}  // namespace

void OrderReads::open(const std::filesystem::path& file) {
  std::lock_guard<std::mutex> hold(mLock);
  if (!mStore.wal()) return;
  Connection db = Connection::openReadOnly(file);
  if (!db.isOpen() || db.exec(kReadSettings) != SQLITE_OK) {
    LogMessage(Warning, "database order reads use the order connection:{}.", db.openCode());
    return;
  }
  sqlite3_busy_timeout(db.get(), kBusyMilliseconds);
  mDb = std::move(db);
}

void OrderReads::close() {
  std::lock_guard<std::mutex> hold(mLock);
  mDb.close();
}

}  // namespace journal
