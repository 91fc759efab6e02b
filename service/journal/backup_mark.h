// The mark that the backup matched the journal when the service last
// stopped cleanly, so that the next start need not copy the journal again.
// It records, for each of the two files, what any change to it alters: its
// size, its modification time and SQLite's 100-byte header (the change
// counter that every commit in rollback mode moves, the WAL mark, the page
// count). A journal changed since (a start of ours switches it to WAL mode
// and leaves its log beside it until the next clean stop; an earlier
// version's save moves its change counter), a backup edited or damaged
// since, or a rollback journal left beside either by a process that died,
// each make the check fail, and the backup is then copied in full as
// before. Plain functions of the files on the disk, for the journal's start
// and close thread, with both files closed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace journal {

// The mark's text for the two files as they lie on the disk; nothing when
// either is missing, shorter than a header, or has a side file that says a
// process may have died writing it.
std::optional<std::string> BackupMarkText(const std::filesystem::path& journal,
                                          const std::filesystem::path& backup);

// Records at mark that backup matches journal now. No mark is left when
// either file is not whole on the disk (a side file beside it: another
// program holds the journal, or its log could not be emptied); false only
// when the mark could not be written. The next start then copies in full.
bool MarkBackupCurrent(const std::filesystem::path& mark, const std::filesystem::path& journal,
                       const std::filesystem::path& backup);

// True when mark says that backup still matches journal.
bool BackupMarkedCurrent(const std::filesystem::path& mark, const std::filesystem::path& journal,
                         const std::filesystem::path& backup);

// Removes the mark: the backup no longer matches (a missing mark is fine).
void ForgetBackupMark(const std::filesystem::path& mark);

}  // namespace journal
