/*
 * Runs the order journal's life cycle and hands each order operation straight to the OrderStore.
 * start settles where the journal lives, opens it, prepares tables and counts, takes over pending
 * updates and only then lets the maintenance thread run; close undoes this in reverse. mPlace
 * carries the decision between the two: a journal in a file gets the thread and a backup, one in
 * memory gets neither and is written out by close.
 */
#include "service/journal/database_manager.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>

#include "common/logger.h"
#include "service/journal/journal_maintenance.h"
#include "service/journal/order_store.h"

DatabaseManager::DatabaseManager(std::filesystem::path programDir)
    : DatabaseManager(std::move(programDir), Options{}) {}

// All paths derive from one name: /opt/app gives /opt/app/config/kqchadapter.db, with .backup and
// .pending beside it. mBackupPath is built from mFilePath, so mFilePath must stay declared first.
DatabaseManager::DatabaseManager(std::filesystem::path programDir, Options options)
    : mFilePath(programDir / "config" / "kqchadapter.db"),
      mBackupPath(std::filesystem::path(mFilePath).replace_extension(".backup")) {
  // A null env must be replaced before the next lines, which dereference it.
  if (options.env == nullptr) options.env = platform::Env::Default();
  mMaintenance = std::make_unique<journal::JournalMaintenance>(options, mBackupPath);
  mOrders = std::make_unique<journal::OrderStore>(
      *options.env, std::filesystem::path(mFilePath).replace_extension(".pending"),
      *mMaintenance);
}

DatabaseManager::~DatabaseManager() { close(); }

// The first call constructs the journal but opens nothing; start is still needed. Its destructor
// closes it at process exit.
DatabaseManager& DatabaseManager::instance() {
  static DatabaseManager journal(platform::ProgramDirectory());
  return journal;
}

bool DatabaseManager::start() {
  if (mOrders->isOpen()) {
    LogMessage(Warning, "database start has already open.");
    return false;
  }
  mPlace = prepareFolder();
  if (!openJournal() || !mOrders->createTables() || !prepareAwardColumn() ||
      !mOrders->prepareCounts()) {
    // Not close(), which would write a half-prepared memory journal over the file.
    closeConnection();
    return false;
  }
  // Pending updates need the finished tables, and landing them before the thread starts keeps the
  // two apart.
  mOrders->takeOverPending();
  if (mPlace == Place::kFile) mMaintenance->start(*mOrders, mFilePath);
  return true;
}

DatabaseManager::Place DatabaseManager::prepareFolder() {
  std::error_code error;
  const auto folder = mFilePath.parent_path();
  // Only a folder that is missing (or unreadable) is created, never its
  // parents. Where no file can live the journal stays in memory, as an
  // earlier version did between its saves.
  const auto folderState = std::filesystem::status(folder, error);
  if (error || !std::filesystem::exists(folderState)) {
    LogMessage(Info, "database config directory is not exist, now try create it.");
    if (!platform::CreatePrivateFolder(folder, &error)) {
      LogMessage(Error, "database create config directory failed:{}.", error.value());
      return Place::kMemory;
    }
    return Place::kFile;
  }
  if (!std::filesystem::is_directory(folderState)) return Place::kMemory;
  platform::NarrowToMode(folder, platform::kPrivateFolderMode);
  // A missing file counts as kFile, since openFile creates it; a directory or device under that
  // name leads to kMemory.
  const auto fileState = std::filesystem::status(mFilePath, error);
  if (std::filesystem::exists(fileState) && !std::filesystem::is_regular_file(fileState)) {
    return Place::kMemory;
  }
  return Place::kFile;
}

bool DatabaseManager::openJournal() {
  if (mPlace == Place::kMemory) return mOrders->openMemory();
  const journal::OrderStore::Opened opened = mOrders->openFile(mFilePath);
  // A file that cannot be written leaves the journal in memory.
  if (opened == journal::OrderStore::Opened::kMemory) mPlace = Place::kMemory;
  return opened != journal::OrderStore::Opened::kFailed;
}

bool DatabaseManager::prepareAwardColumn() {
  bool found = false;
  if (hasColumn("tOrder", "award", &found) != 0) {
    LogMessage(Error, "check column(award) failed[tOrders].");
    return false;
  }
  // A journal of an earlier version gains the column; its old rows hold null.
  if (!found) addColumn("award", "integer");
  return true;
}

void DatabaseManager::close() {
  // Joined before the order lock is taken below: the thread takes that lock too, so joining while
  // holding it could deadlock.
  mMaintenance->stop();
  if (!mOrders->isOpen()) return;
  std::string why;
  bool landed;
  {
    // The lock covers only the landing. finishBackup takes the same non-recursive mutex itself,
    // and running after it lets the backup include the landed updates.
    std::unique_lock<std::shared_mutex> hold(mOrders->lock());
    landed = mOrders->landWaitingWrites(&why);
  }
  if (!landed) mOrders->reportLostWrites(why);
  if (mPlace == Place::kFile) {
    mMaintenance->finishBackup();
  } else if (!saveToFile(mFilePath)) {
    LogMessage(Warning, "failed to serialize database[close].");
  }
  closeConnection();
}

void DatabaseManager::closeConnection() {
  // The maintenance's session and connections go before the order
  // connection they belong to.
  mMaintenance->release();
  mOrders->close();
}

bool DatabaseManager::saveToFile(const std::filesystem::path& path) {
  return mOrders->saveToFile(path);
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

int DatabaseManager::hasColumn(const std::string& table, const std::string& column, bool* found) {
  return mOrders->hasColumn(table, column, found);
}

int DatabaseManager::addColumn(const std::string& column, const std::string& type) {
  return mOrders->addColumn(column, type);
}

// The three values are read one after another, not under a common lock, so changes may fall
// between them.
JournalStatus DatabaseManager::status() {
  JournalStatus status;
  status.orders = mOrders->orderCounts();
  std::error_code error;
  // Only the main file is measured; changes still in the WAL log add nothing until a checkpoint.
  // On error fileBytes stays 0.
  const std::uintmax_t bytes = std::filesystem::file_size(mFilePath, error);
  if (!error) status.fileBytes = bytes;
  status.lastBackup = mMaintenance->lastBackup();
  return status;
}

std::chrono::microseconds DatabaseManager::longestMaintenanceHold() const {
  return mMaintenance->longestHold();
}
