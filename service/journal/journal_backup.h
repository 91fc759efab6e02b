// The backup file beside the journal, a consistent copy for an operator to
// restore by hand. It is copied in full once per start, in small steps from
// a read snapshot of the journal, into a new file that then replaces the old
// one, unless it still matches the journal as the last clean stop left it
// (adopt); from then on only the changed rows are applied to it. Only the
// journal's maintenance thread uses it (and close, after that thread ended).
// Failures return false or kFailed after logging why; the old backup file
// stays as it was.
#pragma once

#include <sqlite3.h>

#include <filesystem>

#include "service/journal/sqlite_handles.h"

namespace journal {

class JournalBackup final {
 public:
  enum class Progress { kMore, kDone, kFailed };

  explicit JournalBackup(std::filesystem::path path);
  // Removes an unfinished copy.
  ~JournalBackup();
  JournalBackup(const JournalBackup&) = delete;
  JournalBackup& operator=(const JournalBackup&) = delete;

  // Starts a full copy of source's main database. The caller keeps a read
  // transaction open on source until the copy is done or abandoned, so that
  // the copy is one snapshot.
  bool beginCopy(sqlite3* source);
  // Copies up to pages pages (all with -1); kDone once the copy has
  // replaced the backup file.
  Progress copyPages(int pages);
  void abandonCopy();
  bool copying() const { return mCopy != nullptr; }

  // Takes the backup file as it is, known to match the journal (see
  // backup_mark.h), instead of a full copy: false, quietly, when it cannot
  // be opened or read; a full copy then follows.
  bool adopt();
  // A backup taken by adopt has its pages checked (SQLite's quick check,
  // which reads it whole) once, before changes are applied to it: false,
  // after logging why, when it fails; it is then no longer ready. True for
  // a backup checked already or made by a copy.
  bool checkAdopted();

  // True once a full copy has landed or the file was adopted, so that
  // changesets apply to it.
  bool ready() const { return mFile.isOpen(); }
  // Applies the changes recorded since the snapshot of the copy or of the
  // last apply, in one transaction. False when they do not fit the file
  // (it is then no longer ready and needs a full copy).
  bool apply(const Changeset& changes);
  // Applies no more changes until the next full copy; the file stays.
  void forget() { mFile.close(); }

  const std::filesystem::path& path() const { return mPath; }

 private:
  bool finishCopy();
  // Opens the backup file for changesets; SQLITE_OK or the code.
  int openFile();
  void fail(int code);

  std::filesystem::path mPath;
  std::filesystem::path mNewPath;
  Connection mFile;      // the backup file, once a copy landed
  Connection mNewFile;   // the copy under way
  sqlite3_backup* mCopy = nullptr;
  bool mUnchecked = false;  // adopted, pages not checked yet
};

}  // namespace journal
