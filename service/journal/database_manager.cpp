/*
 * Opens, runs and closes the order journal by tying together three parts: a store that holds the
 * order connection, a reader for lookups, and maintenance that syncs and backs up. Order
 * operations are passed straight to the store, while page and single-order lookups go through the
 * reader, which turns SQLite codes into 0 or -1. start() brings the parts up and close() takes
 * them down in a fixed order. mPlace, set while opening, decides whether the journal lives in its
 * file, with reader and maintenance running, or in memory, to be written back at close.
 */
#include "service/journal/database_manager.h"

#include <string>
#include <system_error>
#include <utility>

#include "common/logger.h"
#include "platform/env.h"
#include "platform/program.h"
#include "service/journal/journal_file.h"
#include "service/journal/journal_maintenance.h"
#include "service/journal/order_query.h"
#include "service/journal/order_reads.h"
#include "service/journal/order_store.h"

DatabaseManager::DatabaseManager(std::filesystem::path programDir)
    : DatabaseManager(std::move(programDir), Options{}) {}

// The side files take their names from the journal: "kqchadapter.db" gives ".backup" and
// ".pending" by swapping the extension, and ".backup.mark" by appending. mBackupPath is computed
// from mFilePath, so mFilePath must stay declared before it.
DatabaseManager::DatabaseManager(std::filesystem::path programDir, Options options)
    : mFilePath(journal::JournalFileOf(programDir)),
      mBackupPath(std::filesystem::path(mFilePath).replace_extension(".backup")) {
  // The store takes the environment by reference below, so a null one is replaced first.
  if (options.env == nullptr) options.env = platform::Env::Default();
  mMaintenance = std::make_unique<journal::JournalMaintenance>(
      options, mBackupPath, std::filesystem::path(mBackupPath).concat(".mark"));
  mOrders = std::make_unique<journal::OrderStore>(
      *options.env, std::filesystem::path(mFilePath).replace_extension(".pending"),
      *mMaintenance);
  mReads = std::make_unique<journal::OrderReads>(*mOrders);
}

DatabaseManager::~DatabaseManager() { close(); }

// Built on the first call, which C++ makes safe across threads; its destructor closes the journal
// at process exit if nobody has done so.
DatabaseManager& DatabaseManager::instance() {
  static DatabaseManager journal(platform::ProgramDirectory());
  return journal;
}

bool DatabaseManager::start() {
  if (mOrders->isOpen()) {
    LogMessage(Warning, "database start has already open.");
    return false;
  }
  // The steps run left to right and stop at the first failure; closing then leaves nothing half
  // open, so start() can be tried again.
  if (!openJournal() || !mOrders->createTables() || !prepareAwardColumn() ||
      !mOrders->prepareCounts()) {
    closeConnection();
    return false;
  }
  mOrders->takeOverPending();
  if (mPlace == Place::kFile) {
    mReads->open(mFilePath);
    mMaintenance->start(*mOrders, mFilePath);
  }
  return true;
}

bool DatabaseManager::openJournal() {
  // Opening changes the file: whether the backup still matches it is
  // read before.
  mMaintenance->checkBackupMark(mFilePath);
  journal::OpenedJournal opened = journal::OpenJournalFile(mFilePath);
  if (!opened.connection.isOpen()) return false;
  mPlace = opened.place == journal::JournalPlace::kFile ? Place::kFile : Place::kMemory;
  mOrders->adopt(std::move(opened.connection), opened.wal);
  return true;
}

bool DatabaseManager::prepareAwardColumn() {
  bool found = false;
  // A return of 0 says only that the table could be read; whether the column exists is in found.
  if (hasColumn("tOrder", "award", &found) != 0) {
    LogMessage(Error, "check column(award) failed[tOrders].");
    return false;
  }
  // A journal of an earlier version gains the column; its old rows hold null.
  if (!found) addColumn("award", "integer");
  return true;
}

// A second call, such as the destructor's after an explicit close, ends at the isOpen() test.
void DatabaseManager::close() {
  mMaintenance->stop();
  if (!mOrders->isOpen()) return;
  std::string why;
  const bool landed = mOrders->runExclusive(
      [&why](journal::OrderStore::Exclusive& store) { return store.landWaitingWrites(&why); });
  if (!landed) mOrders->reportLostWrites(why);
  bool backupCurrent = false;
  if (mPlace == Place::kFile) {
    // Needs the order connection, so it comes before closeConnection(). For a memory journal
    // backupCurrent stays false and no mark is made.
    backupCurrent = mMaintenance->finishBackup();
  } else if (!saveToFile(mFilePath)) {
    LogMessage(Warning, "failed to serialize database[close].");
  }
  // Must precede the mark: BackupMarkText gives nothing while a "-wal" file lies beside the
  // journal.
  closeConnection();
  // Both files are closed and as the next start finds them.
  if (mPlace == Place::kFile) mMaintenance->markBackup(mFilePath, backupCurrent);
}

void DatabaseManager::closeConnection() {
  // The maintenance's session and connections go before the order
  // connection they belong to.
  mMaintenance->release();
  mReads->close();
  mOrders->close();
}

bool DatabaseManager::saveToFile(const std::filesystem::path& path) {
  return mOrders->runShared([&path](sqlite3* db) { return journal::SaveJournalCopy(db, path); });
}

int DatabaseManager::countDoneOrders(const std::string& sn) { return mOrders->countDoneOrders(sn); }

int DatabaseManager::addOrder(const OrderRecord& order) { return mOrders->addOrder(order); }

int DatabaseManager::updateOrderState(const std::string& sn, int state, const std::string& info) {
  return mOrders->updateOrderState(sn, state, info);
}

int DatabaseManager::updateOrderCard(const std::string& sn, const std::string& card) {
  return mOrders->updateOrderCard(sn, card);
}

int DatabaseManager::unconfirmedOrders(std::int64_t since, std::vector<UnconfirmedOrder>* orders) {
  return mOrders->unconfirmedOrders(since, orders);
}

int DatabaseManager::orderPage(const journal::OrderFilter& filter,
                               const std::optional<journal::OrderPosition>& before, int limit,
                               std::vector<journal::OrderView>* rows) {
  // A failure such as SQLITE_BUSY is logged as 5, but the caller sees only -1.
  const int code = mReads->run(
      [&](sqlite3* db) { return journal::ReadOrderPage(db, filter, before, limit, rows); });
  if (code == SQLITE_OK) return 0;
  LogMessage(Error, "database read orders failed:{}.", code);
  return -1;
}

int DatabaseManager::findOrder(const std::string& sn, std::optional<journal::OrderView>* row) {
  const int code = mReads->run([&](sqlite3* db) { return journal::ReadOrder(db, sn, row); });
  if (code == SQLITE_OK) return 0;
  LogMessage(Error, "database read order failed:{}.", code);
  return -1;
}

int DatabaseManager::hasColumn(const std::string& table, const std::string& column, bool* found) {
  return mOrders->hasColumn(table, column, found);
}

int DatabaseManager::addColumn(const std::string& column, const std::string& type) {
  return mOrders->addColumn(column, type);
}

// The three values are read one after another, so a change in between can show in one and not in
// another. fileBytes leaves out what is still in the WAL log.
JournalStatus DatabaseManager::status() {
  JournalStatus status;
  status.orders = mOrders->orderCounts();
  std::error_code error;
  const std::uintmax_t bytes = std::filesystem::file_size(mFilePath, error);
  // On failure file_size returns the largest uintmax_t, so the size is taken only without an error
  // and otherwise stays 0.
  if (!error) status.fileBytes = bytes;
  status.lastBackup = mMaintenance->lastBackup();
  return status;
}

std::chrono::microseconds DatabaseManager::longestMaintenanceHold() const {
  return mMaintenance->longestHold();
}
