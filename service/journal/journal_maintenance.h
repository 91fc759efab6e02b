// The journal's maintenance thread: writes again the updates the file
// refused, syncs changed pages into the file and keeps the backup up to
// date, the last two on connections of their own so that order operations
// never wait for the disk or for the backup. Its periods run on the Env's
// clock: a test that moves a fake clock drives it. A backup that still
// matches the journal as the last clean stop left both (backup_mark.h) is
// taken as it is instead of being copied again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/worker_signal.h"
#include "service/journal/database_manager.h"
#include "service/journal/journal_backup.h"
#include "service/journal/order_store.h"
#include "service/journal/sqlite_handles.h"

namespace journal {

class JournalMaintenance final : public ChangeListener {
 public:
  // Periods and clock from options; the backup is kept at backupPath, the
  // mark that it matches the journal at markPath.
  JournalMaintenance(const DatabaseManager::Options& options, std::filesystem::path backupPath,
                     std::filesystem::path markPath);
  // Stops the thread.
  ~JournalMaintenance();
  JournalMaintenance(const JournalMaintenance&) = delete;
  JournalMaintenance& operator=(const JournalMaintenance&) = delete;

  // Before the journal file is opened, which changes it: whether the
  // backup still matches it as the last clean stop left both. From start's
  // thread.
  void checkBackupMark(const std::filesystem::path& file);
  // Starts the thread on the order connection of store, the journal file
  // file; the periods count from here. The backup is taken as it is when
  // checkBackupMark found it matching and the journal has not changed
  // since; otherwise it is copied in full. From start's thread; store
  // stays open until release.
  void start(OrderStore& store, const std::filesystem::path& file);
  // Ends the thread (waiting for the pass under way). Any thread but its own.
  void stop();
  // After stop, at close: brings the backup up to date, logging a failure;
  // true when it then matches the journal.
  bool finishBackup();
  // After stop: lets go of everything opened on the journal, before the
  // store closes its connection, and forgets the counts of this start.
  void release();
  // After release, once the store closed the journal file: marks the
  // backup as matching it when current, or removes the mark; a mark that
  // cannot be written is logged (the next start then copies in full).
  void markBackup(const std::filesystem::path& file, bool current);

  // The longest time the thread has held the order lock since start: what
  // an order operation may have waited for the backup. Any thread.
  std::chrono::microseconds longestHold() const {
    return std::chrono::microseconds(mLongestHoldMicros.load());
  }

  // When the backup last matched the journal (a copy landed, changes
  // applied, or none to apply); nothing while it never did. Any thread.
  std::optional<std::chrono::system_clock::time_point> lastBackup() const;

  // ChangeListener, with the order lock held exclusively.
  void rowChanged() override;
  void columnsChanged() override;

 private:
  // Runs fn(store) under the order lock, held exclusively; keeps the
  // longest hold.
  template <typename Fn>
  auto exclusive(Fn&& fn);
  // Takes the backup file as it is, with a session for the changes since.
  bool adoptBackup();
  void loop(std::chrono::steady_clock::time_point start);
  void syncFile();
  // A refresh failed, so the backup lags until a new full copy.
  bool backupOwed() const { return !mBackup.ready() && !mCopied; }
  void backupPass();
  void noteBackup();
  bool beginFullCopy();
  bool beginCopyFromJournal();
  JournalBackup::Progress copyStep(int pages);
  void endSnapshot();
  bool refreshBackup();

  const DatabaseManager::Options mOptions;  // its env outlives the maintenance
  const std::filesystem::path mMarkPath;
  OrderStore* mStore = nullptr;  // from start to finish or release
  Connection mSyncer;            // checkpoints beside the writers
  Connection mSnapshot;          // the read snapshot of a full copy
  JournalBackup mBackup;
  // Changes since the backup's snapshot, recorded on the order connection;
  // swapped under the order lock.
  SessionPtr mSession;
  // Counted under the order lock, read by the thread.
  std::atomic<std::uint64_t> mChanges{0};
  std::atomic<int> mChangesForBackup{0};
  // The thread's own, and close's after it ended.
  std::uint64_t mSyncedChanges = 0;
  std::uint64_t mChangesAtCopy = 0;
  bool mCopied = false;  // a full copy was tried (or the backup taken) since start
  // checkBackupMark found the backup matching the unopened journal.
  bool mMarkedCurrent = false;
  // The columns changed since checkBackupMark; set under the order lock.
  std::atomic<bool> mColumnsChanged{false};
  WorkerSignal mSignal;
  std::atomic<std::int64_t> mLongestHoldMicros{0};
  // Wall-clock milliseconds since 1970 of lastBackup; below 0: never.
  std::atomic<std::int64_t> mLastBackupMs{-1};
  std::thread mThread;
};

}  // namespace journal
