#include "service/journal/journal_backup.h"

#include <string>
#include <system_error>
#include <utility>

#include "common/logger.h"

namespace journal {
namespace {

// Any conflict means the backup no longer matches the journal: stop, and
// let a full copy set it right.
int AbortOnConflict(void*, int, sqlite3_changeset_iter*) { return SQLITE_CHANGESET_ABORT; }

constexpr int kReaderWaitMs = 2000;
// The backup takes changes in batches, a few pages each: a small page
// cache keeps the process small however long the backup grows.
constexpr char kBackupSettings[] = "pragma synchronous=normal; pragma cache_size=-256;";

// Rolls back changes that a process cut short left in the backup file, as
// its next reader would: its rollback journal must not outlive the file it
// belongs to once a new copy takes its name.
void SettleOldBackup(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::path(path).concat("-journal"), error)) return;
  Connection old(path, false);
  int code = SQLITE_OK;
  if (old.isOpen()) old.text("select count(*) from sqlite_master", &code);
}

}  // namespace

JournalBackup::JournalBackup(std::filesystem::path path)
    : mPath(std::move(path)), mNewPath(std::filesystem::path(mPath).concat(".new")) {}

JournalBackup::~JournalBackup() { abandonCopy(); }

bool JournalBackup::beginCopy(sqlite3* source) {
  abandonCopy();
  SettleOldBackup(mPath);
  mNewFile = Connection(mNewPath, true);
  if (!mNewFile.isOpen()) {
    fail(mNewFile.openCode());
    return false;
  }
  mCopy = sqlite3_backup_init(mNewFile.get(), "main", source, "main");
  if (mCopy == nullptr) {
    fail(sqlite3_errcode(mNewFile.get()));
    return false;
  }
  return true;
}

JournalBackup::Progress JournalBackup::copyPages(int pages) {
  if (mCopy == nullptr) return Progress::kFailed;
  const int code = sqlite3_backup_step(mCopy, pages);
  if (code == SQLITE_OK || code == SQLITE_BUSY || code == SQLITE_LOCKED) return Progress::kMore;
  if (code != SQLITE_DONE) {
    fail(code);
    return Progress::kFailed;
  }
  return finishCopy() ? Progress::kDone : Progress::kFailed;
}

bool JournalBackup::finishCopy() {
  int code = sqlite3_backup_finish(std::exchange(mCopy, nullptr));
  // The copy took the journal's WAL mark; a plain file is what an operator
  // restores by hand.
  if (code == SQLITE_OK) code = mNewFile.exec("pragma journal_mode=delete");
  if (code == SQLITE_OK) code = mNewFile.close();
  if (code != SQLITE_OK) {
    fail(code);
    return false;
  }
  mFile.close();
  mUnchecked = false;
  // The finished copy replaces the old backup in one step, so the backup
  // file is whole at every moment.
  std::error_code error;
  std::filesystem::rename(mNewPath, mPath, error);
  if (error) {
    fail(error.value());
    return false;
  }
  if (const int code = openFile(); code != SQLITE_OK) {
    fail(code);
    return false;
  }
  return true;
}

int JournalBackup::openFile() {
  mFile = Connection(mPath, false);
  if (!mFile.isOpen()) return mFile.openCode();
  // Someone reading the backup (an operator, a copy tool) holds it only
  // briefly; the changes wait for them instead of failing.
  sqlite3_busy_timeout(mFile.get(), kReaderWaitMs);
  const int code = mFile.exec(kBackupSettings);
  if (code != SQLITE_OK) mFile.close();
  return code;
}

bool JournalBackup::adopt() {
  abandonCopy();
  if (openFile() != SQLITE_OK) return false;
  // Its schema read whole, or a full copy.
  int code = SQLITE_OK;
  mFile.text("select count(*) from sqlite_master", &code);
  mUnchecked = code == SQLITE_OK;
  if (code == SQLITE_OK) return true;
  mFile.close();
  return false;
}

bool JournalBackup::checkAdopted() {
  if (!mUnchecked || !ready()) return true;
  mUnchecked = false;
  int code = SQLITE_OK;
  const std::string check = mFile.text("pragma quick_check", &code);
  if (code == SQLITE_OK && check == "ok") return true;
  LogMessage(Warning, "database backup file fails its check[{}], it is copied anew.",
             code == SQLITE_OK ? check : std::to_string(code));
  mFile.close();
  return false;
}

void JournalBackup::abandonCopy() {
  if (mCopy != nullptr) sqlite3_backup_finish(std::exchange(mCopy, nullptr));
  mNewFile.close();
  // A rollback journal left by a copy that was cut short would otherwise
  // be played back onto the next copy.
  std::error_code error;
  std::filesystem::remove(mNewPath, error);
  std::filesystem::remove(std::filesystem::path(mNewPath).concat("-journal"), error);
}

bool JournalBackup::apply(const Changeset& changes) {
  if (!ready()) return false;
  if (changes.size() == 0) return true;
  const int code = sqlite3changeset_apply(mFile.get(), changes.size(), changes.data(), nullptr,
                                          AbortOnConflict, nullptr);
  if (code != SQLITE_OK) {
    fail(code);
    return false;
  }
  return true;
}

void JournalBackup::fail(int code) {
  LogMessage(Warning, "database save backup file failed:{}.", code);
  abandonCopy();
  mFile.close();
}

}  // namespace journal
