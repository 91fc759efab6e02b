// The order journal: the SQLite file config/kqchadapter.db, changed in place
// by every order operation. The file runs in WAL mode with
// synchronous=NORMAL: a change is in the file when its operation returns, so
// it survives the death of the process at any later moment; a power cut can
// take the changes since the last sync of the file, which follows every
// change within Options::syncEvery. Nothing is written while nothing
// changes. Under a steady stream of changes a sync that finds more than
// 4 MiB in the log makes the order operations wait for one short
// checkpoint, so that the log starts over instead of growing for good.
// config/kqchadapter.backup is a consistent copy of the journal, made in
// full at start unless it still matches the journal as the last clean stop
// left both (config/kqchadapter.backup.mark records that), and then brought
// up to date with the changed rows within Options::backupEvery. Close
// leaves the file in SQLite's plain rollback-journal mode, the form earlier
// versions wrote.
//
// Where WAL cannot be switched on (no shared memory on the file system, no
// log file can be made) the file runs with that rollback journal and
// synchronous=FULL: each change is synced before its operation returns,
// and the backup is copied through the order connection instead of a
// snapshot. Where the file cannot be written at all, the journal is read
// into memory and written back at close. Either is logged once at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "service/journal/order_record.h"

namespace journal {
class JournalMaintenance;
class OrderReads;
class OrderStore;
}  // namespace journal

// What the journal shows of itself at one moment.
struct JournalStatus {
  std::map<int, std::int64_t> orders;  // rows by state; states without rows left out
  std::uint64_t fileBytes = 0;         // the journal file; 0 when there is none
  // When the backup file last matched the journal; nothing while it never did.
  std::optional<std::chrono::system_clock::time_point> lastBackup;
};

class DatabaseManager final {
 public:
  struct Options {
    // Every clock reading (timestamps of rows, rhythm of syncs and backups).
    platform::Env* env = platform::Env::Default();
    // How soon a change is synced to the disk (a WAL checkpoint).
    std::chrono::milliseconds syncEvery{5000};
    // The first backup after start, then how old the backup may grow while
    // the journal changes.
    std::chrono::milliseconds firstBackup{5000};
    std::chrono::milliseconds backupEvery{120000};
    // So many changes bring the next backup forward, which keeps the lock
    // it takes short.
    int backupAfterChanges = 500;
    // Pages of one step of the full copy.
    int copyStepPages = 256;
  };

  // The journal lives in programDir/config.
  explicit DatabaseManager(std::filesystem::path programDir);
  DatabaseManager(std::filesystem::path programDir, Options options);
  virtual ~DatabaseManager();
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  // The process's journal, beside the running program.
  static DatabaseManager& instance();

  // Opens the journal file (created when missing), checks its pages, prepares
  // the tables and starts the maintenance thread. False, after logging why,
  // when an existing file cannot be read or is damaged; the file is then
  // left untouched. When the config folder cannot hold a file, or the file
  // cannot be written, the journal runs in memory (holding the file's
  // orders) and tries to write the file at close. Call from one thread,
  // before the order operations are used.
  bool start();
  // Stops the maintenance thread, tries the waiting updates a last time
  // (logging an Error for each that still fails: it is lost), brings the
  // backup up to date and closes the file. Call once the order operations
  // have ended.
  void close();

  // The order operations may be called from any thread; they wait for no
  // disk sync and for no backup. While the journal is not started they
  // fail with -1 and change nothing.
  //
  // 1 when the order of sn was carried out (a row with state above 0, or
  // an update to a state above 0 still waiting to be written), 0 when not,
  // -1 when the query fails.
  int countDoneOrders(const std::string& sn);
  // Records a new order with state 0: 0 when it was recorded (a new row,
  // or a row of sn with state 0 replaced by a fresh one, which voids any
  // update of sn still waiting), 1 when the order of sn was carried out
  // (as countDoneOrders counts it; nothing changes), -1 when it could not
  // be written (logged).
  int addOrder(const OrderRecord& order);
  // The updates return 0 once the change is in the journal file. When the
  // file refuses it (disk full, I/O error, locked by another program for
  // longer than the busy wait of 1 s) they log an Error with the serial
  // number and SQLite's message, keep the change and return -1: the caller
  // learns of the first failure only. The maintenance thread writes it at
  // each sync time until it lands (a memory journal has no such thread: at
  // close), and a later update of the same sn is written together with it,
  // never before it. Until it lands, a waiting state above 0 counts as
  // done for countDoneOrders and addOrder, and the waiting updates are kept
  // in config/kqchadapter.pending, which the next start writes into the
  // journal, so that a crash in the meantime does not lose them.
  //
  // Sets state, info and the update time of the row of sn; no row, no change.
  int updateOrderState(const std::string& sn, int state, const std::string& info);
  // Sets card and the update time of the row of sn; no row, no change.
  int updateOrderCard(const std::string& sn, const std::string& card);
  // The orders in state 1 created at or after since (seconds since 1970),
  // oldest first: 0 with *orders filled, -1 when the query fails. An index
  // of the state-1 rows keeps it short however long the journal grows.
  int unconfirmedOrders(std::int64_t since, std::vector<UnconfirmedOrder>* orders);

  // Lookups for the people who run the cafe, as journal::ReadOrderPage and
  // journal::ReadOrder read them: 0 with *rows or *row set, -1 when the
  // read fails (logged). Any thread; they never hold the order lock for
  // longer than one indexed read of a page, and with a WAL file not at all.
  int orderPage(const journal::OrderFilter& filter,
                const std::optional<journal::OrderPosition>& before, int limit,
                std::vector<journal::OrderView>* rows);
  int findOrder(const std::string& sn, std::optional<journal::OrderView>* row);

  // Whether table has a column of exactly this name: 0 with *found set, -1
  // when the table information cannot be read. Any thread.
  int hasColumn(const std::string& table, const std::string& column, bool* found);
  // Adds a column to tOrder: 0, or -1 when the names are not plain
  // identifiers or SQLite refuses. Any thread; it waits for running order
  // operations.
  int addColumn(const std::string& column, const std::string& type);

  // Counts kept as the rows change: no call reads the table. Any thread.
  JournalStatus status();

  // The longest time the maintenance thread has held the order lock since
  // start: what an order operation may have waited for the backup (the
  // benchmarks report it). Any thread.
  std::chrono::microseconds longestMaintenanceHold() const;

  const std::filesystem::path& filePath() const { return mFilePath; }
  const std::filesystem::path& backupPath() const { return mBackupPath; }

 private:
  enum class Place { kFile, kMemory };

  bool openJournal();
  bool prepareAwardColumn();
  void closeConnection();
  // Memory journal only: writes it to the file in one transaction.
  bool saveToFile(const std::filesystem::path& path);

  const std::filesystem::path mFilePath;
  const std::filesystem::path mBackupPath;
  Place mPlace = Place::kFile;
  // The store tells the maintenance of its changes: it is made second and
  // ends first.
  std::unique_ptr<journal::JournalMaintenance> mMaintenance;
  std::unique_ptr<journal::OrderStore> mOrders;
  std::unique_ptr<journal::OrderReads> mReads;  // reads mOrders' file
};
