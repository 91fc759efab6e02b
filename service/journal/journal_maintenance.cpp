#include "service/journal/journal_maintenance.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "common/logger.h"
#include "platform/env.h"
#include "service/journal/backup_mark.h"

namespace journal {
namespace {

// Keeps the longest time the maintenance held the order lock: the longest
// an order operation can wait for the backup.
class HoldTimer final {
 public:
  HoldTimer(platform::Env& env, std::atomic<std::int64_t>* longestMicros)
      : mEnv(env), mLongest(longestMicros), mStart(env.monotonicNow()) {}
  ~HoldTimer() {
    const auto held =
        std::chrono::duration_cast<std::chrono::microseconds>(mEnv.monotonicNow() - mStart);
    if (held.count() > *mLongest) *mLongest = held.count();
  }
  HoldTimer(const HoldTimer&) = delete;
  HoldTimer& operator=(const HoldTimer&) = delete;

 private:
  platform::Env& mEnv;
  std::atomic<std::int64_t>* mLongest;
  std::chrono::steady_clock::time_point mStart;
};

// Frames (pages) the log may hold after a sync before the order operations
// wait for it to be emptied: 4 MiB of 4 KiB pages.
constexpr int kLogRestartFrames = 1024;

// The maintenance connections read little at a time; a small cache keeps
// the process small.
constexpr char kSideSettings[] = "pragma cache_size=-256;";

Connection OpenSide(const std::filesystem::path& path) {
  Connection side(path, false);
  if (side.isOpen()) {
    sqlite3_busy_timeout(side.get(), kBusyMilliseconds);
    side.exec(kSideSettings);
  }
  return side;
}

}  // namespace

JournalMaintenance::JournalMaintenance(const DatabaseManager::Options& options,
                                       std::filesystem::path backupPath,
                                       std::filesystem::path markPath)
    : mOptions(options),
      mMarkPath(std::move(markPath)),
      mBackup(std::move(backupPath)),
      mSignal(*options.env) {}

JournalMaintenance::~JournalMaintenance() { stop(); }

template <typename Fn>
auto JournalMaintenance::exclusive(Fn&& fn) {
  return mStore->runExclusive([&](OrderStore::Exclusive& store) {
    const HoldTimer timer(*mOptions.env, &mLongestHoldMicros);
    return fn(store);
  });
}

void JournalMaintenance::checkBackupMark(const std::filesystem::path& file) {
  mMarkedCurrent = BackupMarkedCurrent(mMarkPath, file, mBackup.path());
  mColumnsChanged = false;
}

void JournalMaintenance::start(OrderStore& store, const std::filesystem::path& file) {
  mStore = &store;
  mLongestHoldMicros = 0;
  mSignal.reset();
  if (store.wal()) {
    mSyncer = OpenSide(file);
    mSnapshot = OpenSide(file);
  }
  // Changes made since the check (waiting updates of the last run landed,
  // a column added) are not in the backup: it is copied.
  if (mMarkedCurrent && mChanges == 0 && !mColumnsChanged) adoptBackup();
  mMarkedCurrent = false;
  // The periods count from here, whenever the thread gets going.
  const auto started = mOptions.env->monotonicNow();
  mThread = std::thread([this, started] { loop(started); });
}

bool JournalMaintenance::adoptBackup() {
  if (!mBackup.adopt()) return false;
  const bool following = exclusive([this](OrderStore::Exclusive& store) {
    mSession = StartSession(store.connection());
    return mSession != nullptr;
  });
  if (!following) {
    mBackup.forget();
    return false;
  }
  mCopied = true;
  mChangesAtCopy = mChanges;
  return true;
}

void JournalMaintenance::stop() {
  mSignal.stop();
  if (mThread.joinable()) mThread.join();
}

void JournalMaintenance::release() {
  if (mStore != nullptr) {
    mStore->runExclusive([this](OrderStore::Exclusive&) { mSession.reset(); });
  }
  mSyncer.close();
  mSnapshot.close();
  mBackup.abandonCopy();
  mBackup.forget();
  mStore = nullptr;
  mChanges = 0;
  mChangesForBackup = 0;
  mSyncedChanges = 0;
  mChangesAtCopy = 0;
  mCopied = false;
  mMarkedCurrent = false;
  mColumnsChanged = false;
  mSignal.reset();
}

void JournalMaintenance::markBackup(const std::filesystem::path& file, bool current) {
  if (!current) {
    ForgetBackupMark(mMarkPath);
  } else if (!MarkBackupCurrent(mMarkPath, file, mBackup.path())) {
    LogMessage(Warning, "database mark backup failed[{}], the next start copies it in full.",
               mMarkPath.string());
  }
}

void JournalMaintenance::rowChanged() {
  ++mChanges;
  // Past the mark the backup is refreshed early, so that taking its changes
  // under the lock stays short.
  if (++mChangesForBackup == mOptions.backupAfterChanges) mSignal.wake();
}

void JournalMaintenance::columnsChanged() {
  mColumnsChanged = true;
  mSession.reset();
}

void JournalMaintenance::loop(std::chrono::steady_clock::time_point start) {
  auto nextSync = start + mOptions.syncEvery;
  auto nextBackup = start + mOptions.firstBackup;
  for (;;) {
    const auto now = mOptions.env->monotonicNow();
    if (now >= nextSync) {
      // Each refused update was logged when it was refused; its tries
      // stay quiet until it lands.
      exclusive([](OrderStore::Exclusive& store) {
        std::string why;
        store.landWaitingWrites(&why);
      });
      syncFile();
      nextSync = now + mOptions.syncEvery;
    }
    if (mBackup.copying() || now >= nextBackup ||
        mChangesForBackup >= mOptions.backupAfterChanges) {
      backupPass();
      // A backup that fell behind (a failed refresh) is copied anew at the
      // next sync time rather than a whole period later.
      if (!mBackup.copying()) {
        nextBackup = now + (backupOwed() ? mOptions.syncEvery : mOptions.backupEvery);
      }
    }
    // A copy under way goes on at once, step by step; otherwise nothing is
    // due until the earlier of the two times.
    const auto deadline = mBackup.copying() ? now : std::min(nextSync, nextBackup);
    if (mSignal.waitUntil(deadline) == WorkerSignal::Wait::Stopped) return;
  }
}

void JournalMaintenance::syncFile() {
  // Without WAL every commit synced the file already.
  if (!mStore->wal()) return;
  const std::uint64_t changes = mChanges;
  if (changes == mSyncedChanges) return;
  int logFrames = 0;
  int copiedFrames = 0;
  int code = sqlite3_wal_checkpoint_v2(mSyncer.get(), "main", SQLITE_CHECKPOINT_PASSIVE,
                                       &logFrames, &copiedFrames);
  // The log starts over only at a commit that finds every frame copied,
  // which commits arriving during each checkpoint never do: under a steady
  // stream it would grow without end, on the disk and in its shared-memory
  // index. Past a bound the order operations wait for one more checkpoint,
  // of the few frames since the first, and the next commit starts over.
  if (code == SQLITE_OK && logFrames > kLogRestartFrames) {
    code = exclusive([&](OrderStore::Exclusive&) {
      return sqlite3_wal_checkpoint_v2(mSyncer.get(), "main", SQLITE_CHECKPOINT_PASSIVE,
                                       &logFrames, &copiedFrames);
    });
  }
  // A reader's snapshot (the backup's copy) may hold frames back; those
  // are synced at a later pass.
  if (code == SQLITE_OK && copiedFrames == logFrames) mSyncedChanges = changes;
}

void JournalMaintenance::backupPass() {
  if (mBackup.copying()) {
    const JournalBackup::Progress progress = copyStep(mOptions.copyStepPages);
    if (progress == JournalBackup::Progress::kMore) return;
    endSnapshot();
    if (progress == JournalBackup::Progress::kFailed) {
      LogMessage(Warning, "failed to rename backup file[auto].");
    } else {
      noteBackup();
    }
    return;
  }
  // A backup taken as it was is read whole once, off the start's path; a
  // damaged one is copied anew.
  if (!mBackup.checkAdopted()) mCopied = false;
  if (mBackup.ready()) {
    if (refreshBackup()) {
      noteBackup();
    } else {
      LogMessage(Warning, "failed to rename backup file[auto].");
    }
    return;
  }
  // A full copy once per start, and again only when the journal changed
  // after one that failed.
  if (!mCopied || mChanges != mChangesAtCopy) {
    if (!beginFullCopy()) LogMessage(Warning, "failed to rename backup file[auto].");
  }
}

bool JournalMaintenance::beginFullCopy() {
  mCopied = true;
  if (!mStore->wal()) return beginCopyFromJournal();
  const bool begun = exclusive([this](OrderStore::Exclusive& store) {
    mChangesAtCopy = mChanges;
    // The snapshot and the session begin together: the session then holds
    // exactly the changes the copy misses.
    int code = mSnapshot.exec("begin");
    if (code == SQLITE_OK) mSnapshot.text("select count(*) from sqlite_master", &code);
    if (code == SQLITE_OK) mSession = StartSession(store.connection());
    mChangesForBackup = 0;
    if (code != SQLITE_OK || mSession == nullptr) {
      LogMessage(Warning, "database save backup file failed:{}.", code);
      mSession.reset();
      mSnapshot.exec("rollback");
      return false;
    }
    return true;
  });
  if (!begun) return false;
  if (!mBackup.beginCopy(mSnapshot.get())) {
    endSnapshot();
    return false;
  }
  return true;
}

// Without WAL a read snapshot would hold every commit off for the whole
// copy. The copy reads through the order connection instead, a step at a
// time under the order lock, and SQLite copies the changes made on that
// connection between the steps too: the session starts when it lands.
bool JournalMaintenance::beginCopyFromJournal() {
  return exclusive([this](OrderStore::Exclusive& store) {
    mChangesAtCopy = mChanges;
    mChangesForBackup = 0;
    mSession.reset();
    return mBackup.beginCopy(store.connection());
  });
}

JournalBackup::Progress JournalMaintenance::copyStep(int pages) {
  if (mStore->wal()) return mBackup.copyPages(pages);
  return exclusive([&](OrderStore::Exclusive& store) {
    const JournalBackup::Progress progress = mBackup.copyPages(pages);
    if (progress == JournalBackup::Progress::kDone) {
      mSession = StartSession(store.connection());
      // Changes it cannot follow leave the backup to a new copy.
      if (mSession == nullptr) mBackup.forget();
    }
    return progress;
  });
}

void JournalMaintenance::endSnapshot() {
  if (mStore->wal()) mSnapshot.exec("rollback");
}

bool JournalMaintenance::refreshBackup() {
  Changeset changes;
  enum class Taken { kNone, kSome, kLost };
  const Taken taken = exclusive([&](OrderStore::Exclusive& store) {
    if (mSession != nullptr && sqlite3session_isempty(mSession.get())) return Taken::kNone;
    mChangesForBackup = 0;
    SessionPtr next = StartSession(store.connection());
    if (mSession == nullptr || next == nullptr || !changes.takeFrom(mSession.get())) {
      // The changes since the copy are unknown: only a new copy will do.
      mSession.reset();
      mCopied = false;
      mBackup.forget();
      return Taken::kLost;
    }
    mSession = std::move(next);
    return Taken::kSome;
  });
  if (taken == Taken::kNone) return true;
  if (taken == Taken::kLost) return false;
  if (mBackup.apply(changes)) return true;
  mCopied = false;  // a full copy follows at the next sync time
  return false;
}

bool JournalMaintenance::finishBackup() {
  bool ok = true;
  if (!mBackup.checkAdopted()) mCopied = false;
  if (mBackup.copying()) {
    ok = copyStep(-1) == JournalBackup::Progress::kDone;
    endSnapshot();
  } else if (mBackup.ready()) {
    ok = refreshBackup();
  }
  if (!mBackup.ready() && (!mCopied || mChanges != mChangesAtCopy)) {
    ok = beginFullCopy() && copyStep(-1) == JournalBackup::Progress::kDone;
    endSnapshot();
  }
  if (!ok) LogMessage(Warning, "failed to rename backup file[close].");
  if (ok && mBackup.ready()) noteBackup();
  return ok && mBackup.ready();
}

void JournalMaintenance::noteBackup() {
  mLastBackupMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      mOptions.env->wallNow().time_since_epoch())
                      .count();
}

std::optional<std::chrono::system_clock::time_point> JournalMaintenance::lastBackup() const {
  const std::int64_t ms = mLastBackupMs.load();
  if (ms < 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace journal
