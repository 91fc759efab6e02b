#include "service/journal/journal_file.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "common/logger.h"
#include "platform/files.h"

namespace journal {
namespace {

// Commits append to the WAL file, which survives the process; a checkpoint
// of the maintenance thread, never a commit, moves them into the file and
// syncs it, so no order operation waits for the disk (but for one short
// checkpoint when a steady stream made the log long). A log that starts
// over is cut back to 4 MiB on the disk.
constexpr char kWalSettings[] =
    "pragma synchronous=normal; pragma wal_autocheckpoint=0; pragma journal_size_limit=4194304;";
// Without WAL the plain rollback journal, the form earlier versions wrote.
// With it only a full sync at each commit keeps every change on the disk
// when its operation returns, and a power cut from damaging the file; the
// operations then wait for the disk, which few orders a minute afford.
constexpr char kRollbackSettings[] = "pragma journal_mode=delete; pragma synchronous=full;";
// The order connection's page cache: the pages of recent orders and of the
// serial number index, 512 KiB at most however long the journal grows.
constexpr char kOrderSettings[] = "pragma cache_size=-512;";

// Only a folder that is missing (or unreadable) is created, never its
// parents. Where no file can live the journal stays in memory, as an
// earlier version did between its saves.
JournalPlace PrepareFolder(const std::filesystem::path& file) {
  std::error_code error;
  const auto folder = file.parent_path();
  const auto folderState = std::filesystem::status(folder, error);
  if (error || !std::filesystem::exists(folderState)) {
    LogMessage(Info, "database config directory is not exist, now try create it.");
    if (!platform::CreatePrivateFolder(folder, &error)) {
      LogMessage(Error, "database create config directory failed:{}.", error.value());
      return JournalPlace::kMemory;
    }
    return JournalPlace::kFile;
  }
  if (!std::filesystem::is_directory(folderState)) return JournalPlace::kMemory;
  platform::NarrowToMode(folder, platform::kPrivateFolderMode);
  const auto fileState = std::filesystem::status(file, error);
  if (std::filesystem::exists(fileState) && !std::filesystem::is_regular_file(fileState)) {
    return JournalPlace::kMemory;
  }
  return JournalPlace::kFile;
}

// Damaged pages stop the start here, before anything is written, rather
// than failing orders later.
int CheckPages(const Connection& db) {
  int code = SQLITE_OK;
  std::string check = db.text("pragma quick_check", &code);
  if (code == SQLITE_CANTOPEN) {
    // A file left in WAL form (by a killed process) where there is no
    // shared memory: SQLite reads its log only while it holds the file
    // alone, so it leaves WAL form at once.
    code = db.exec("pragma locking_mode=exclusive");
    if (code == SQLITE_OK) check = db.text("pragma quick_check", &code);
    if (code == SQLITE_OK) code = db.exec("pragma journal_mode=delete; pragma locking_mode=normal;");
  }
  if (code == SQLITE_OK && check != "ok") code = SQLITE_CORRUPT;
  return code;
}

// WAL, or the rollback journal with what SQLite answered in *walRefusal.
int ChooseJournalMode(const Connection& db, bool* wal, std::string* walRefusal) {
  int code = SQLITE_OK;
  const std::string mode = db.text("pragma journal_mode=wal", &code);
  *wal = code == SQLITE_OK && mode == "wal";
  if (*wal) return db.exec(kWalSettings);
  // No shared memory on this file system, a folder where the log cannot
  // be made, ...: what SQLite answered says which.
  *walRefusal = code == SQLITE_OK ? mode : sqlite3_errstr(code);
  return db.exec(kRollbackSettings);
}

// The code of a change made to db and rolled back at once when it says
// that the file cannot be written here at all (a read-only file, or a
// folder where no rollback journal can be made); SQLITE_OK otherwise, as
// for a busy or a full disk, which the updates wait for.
int WriteRefusal(const Connection& db) {
  int code = SQLITE_OK;
  const std::string version = db.text("pragma user_version", &code);
  if (code != SQLITE_OK) return SQLITE_OK;
  // A pragma takes no parameters; the value is the number the file holds.
  const std::string change =
      "begin immediate; pragma user_version = " + std::to_string(std::atol(version.c_str()));
  code = db.exec(change.c_str());
  db.exec("rollback");
  return code == SQLITE_READONLY || code == SQLITE_CANTOPEN || code == SQLITE_PERM ? code
                                                                                    : SQLITE_OK;
}

// Copies the whole file into memory, as earlier versions loaded the journal.
bool LoadInto(sqlite3* memory, sqlite3* file) {
  sqlite3_backup* copy = sqlite3_backup_init(memory, "main", file, "main");
  if (copy == nullptr) {
    LogMessage(Error, "database deserialize backup init failed:{}.", sqlite3_errcode(memory));
    return false;
  }
  sqlite3_backup_step(copy, -1);
  if (const int code = sqlite3_backup_finish(copy); code != SQLITE_OK) {
    LogMessage(Error, "database deserialize backup failed:{}.", code);
    return false;
  }
  return true;
}

OpenedJournal Failed() { return OpenedJournal{Connection(), JournalPlace::kFile, false}; }

// Where the folder cannot hold the file: an empty journal in memory.
OpenedJournal OpenMemory() {
  OpenedJournal opened{Connection::openMemory(), JournalPlace::kMemory, false};
  if (!opened.connection.isOpen()) {
    LogMessage(Error, "database start open failed:{}.", opened.connection.openCode());
    return Failed();
  }
  LogMessage(Error, "database serialize open backup file failed:{}.", SQLITE_CANTOPEN);
  LogMessage(Warning, "failed to serialize database[auto].");
  return opened;
}

// Where the file cannot be written at all: the journal runs in memory,
// loaded from file when it is open. Its orders stay refused while the
// service runs.
OpenedJournal KeepInMemory(int why, const Connection& file) {
  LogMessage(Warning, "database file cannot be written:{}, the journal is kept in memory.", why);
  OpenedJournal opened{Connection::openMemory(), JournalPlace::kMemory, false};
  if (!opened.connection.isOpen()) {
    LogMessage(Error, "database start open failed:{}.", opened.connection.openCode());
    return Failed();
  }
  if (file.isOpen() && !LoadInto(opened.connection.get(), file.get())) return Failed();
  return opened;
}

}  // namespace

OpenedJournal OpenJournalFile(const std::filesystem::path& file) {
  if (PrepareFolder(file) == JournalPlace::kMemory) return OpenMemory();
  std::error_code error;
  const bool existed = std::filesystem::exists(file, error);
  OpenedJournal opened{Connection(file, true), JournalPlace::kFile, false};
  Connection& db = opened.connection;
  if (!db.isOpen()) {
    // No file, and none can be made here: nothing to load, as where the
    // folder is missing.
    if (!existed) return KeepInMemory(db.openCode(), Connection());
    LogMessage(Error, "database deserialize open backup file failed:{}.", db.openCode());
    return Failed();
  }
  sqlite3_busy_timeout(db.get(), kBusyMilliseconds);
  int code = CheckPages(db);
  if (code == SQLITE_OK) code = db.exec(kOrderSettings);
  if (code == SQLITE_OK && sqlite3_db_readonly(db.get(), "main") == 1) {
    return KeepInMemory(SQLITE_READONLY, db);
  }
  std::string walRefusal;
  if (code == SQLITE_OK) code = ChooseJournalMode(db, &opened.wal, &walRefusal);
  if (code == SQLITE_OK) {
    if (const int refusal = WriteRefusal(db); refusal != SQLITE_OK) {
      return KeepInMemory(refusal, db);
    }
    if (!opened.wal) {
      LogMessage(Warning, "database wal unavailable[{}], using the rollback journal with full sync.",
                 walRefusal);
    }
  }
  if (code != SQLITE_OK) {
    LogMessage(Error, "database deserialize backup failed:{}.", code);
    return Failed();
  }
  return opened;
}

int LeaveWalForm(const Connection& db) {
  sqlite3_wal_checkpoint_v2(db.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  return db.exec("pragma journal_mode=delete");
}

bool SaveJournalCopy(sqlite3* db, const std::filesystem::path& path) {
  Connection file(path, true);
  if (!file.isOpen()) {
    LogMessage(Error, "database serialize open backup file failed:{}.", file.openCode());
    return false;
  }
  sqlite3_backup* backup = sqlite3_backup_init(file.get(), "main", db, "main");
  if (backup == nullptr) {
    LogMessage(Error, "database serialize backup init failed:{}.", sqlite3_errcode(file.get()));
    return false;
  }
  sqlite3_backup_step(backup, -1);
  if (const int code = sqlite3_backup_finish(backup); code != SQLITE_OK) {
    LogMessage(Error, "database serialize backup failed:{}.", code);
    return false;
  }
  if (const int code = file.close(); code != SQLITE_OK) {
    LogMessage(Error, "database serialize backup close failed:{}.", code);
    return false;
  }
  return true;
}

}  // namespace journal
