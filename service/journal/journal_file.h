// Opening the journal file: the policy that decides where the orders live
// and how the file is written. The folder is made when missing; the file's
// pages are checked before anything writes to it; the file runs in WAL mode,
// or with the rollback journal and full sync where WAL cannot be switched on,
// or in memory (holding the file's orders) where the file cannot be written
// at all. DatabaseManager calls these from its start and close thread only.
#pragma once

#include <sqlite3.h>

#include <filesystem>

#include "service/journal/sqlite_handles.h"

namespace journal {

// The journal's file within a program directory.
inline std::filesystem::path JournalFileOf(const std::filesystem::path& programDir) {
  return programDir / "config" / "kqchadapter.db";
}

// Where the orders of an opened journal live.
enum class JournalPlace { kFile, kMemory };

struct OpenedJournal {
  Connection connection;  // not open when the journal cannot be used
  JournalPlace place = JournalPlace::kFile;
  bool wal = false;       // the file runs in WAL mode
};

// Opens the journal at file, made when missing. A connection that is not
// open, after logging why, when an existing file cannot be read or is
// damaged (the file is then left untouched). A folder that cannot hold the
// file, or a file that cannot be written, gives a memory journal; either
// fallback is logged once.
OpenedJournal OpenJournalFile(const std::filesystem::path& file);

// Back to a plain rollback-journal file, the form earlier versions wrote, on
// a connection whose statements are gone. SQLite's code of the last step.
int LeaveWalForm(const Connection& db);

// Writes the whole journal of db into the file at path in one transaction;
// false after logging why.
bool SaveJournalCopy(sqlite3* db, const std::filesystem::path& path);

}  // namespace journal
