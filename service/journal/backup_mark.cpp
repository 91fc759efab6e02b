#include "service/journal/backup_mark.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/files.h"

namespace journal {
namespace {

// SQLite's file header: what a commit to the file changes first.
constexpr std::size_t kHeaderBytes = 100;
// The mark's first line names its form, so that a later form is not misread.
constexpr char kMarkForm[] = "kqchadapter backup mark 1\n";

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return bytes;
}

bool Exists(const std::filesystem::path& path) {
  std::error_code error;
  // An unreadable state counts as present: the check then fails safe.
  return std::filesystem::exists(path, error) || error;
}

// One line of the mark: size, modification time and header of path, or
// nothing when it cannot be read whole.
std::optional<std::string> FileStamp(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  const auto modified = std::filesystem::last_write_time(path, error);
  if (error) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  char header[kHeaderBytes];
  if (!file.read(header, sizeof header)) return std::nullopt;
  std::string line = std::to_string(size) + " " +
                     std::to_string(static_cast<long long>(modified.time_since_epoch().count())) +
                     " ";
  for (char byte : header) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(byte));
    line += hex;
  }
  return line;
}

}  // namespace

std::optional<std::string> BackupMarkText(const std::filesystem::path& journal,
                                          const std::filesystem::path& backup) {
  // A log or rollback journal beside a file holds changes its header does
  // not show yet.
  for (const auto& side : {std::filesystem::path(journal).concat("-wal"),
                           std::filesystem::path(journal).concat("-journal"),
                           std::filesystem::path(backup).concat("-journal")}) {
    if (Exists(side)) return std::nullopt;
  }
  const auto journalStamp = FileStamp(journal);
  const auto backupStamp = FileStamp(backup);
  if (!journalStamp || !backupStamp) return std::nullopt;
  return kMarkForm + ("journal " + *journalStamp) + "\nbackup " + *backupStamp + "\n";
}

bool MarkBackupCurrent(const std::filesystem::path& mark, const std::filesystem::path& journal,
                       const std::filesystem::path& backup) {
  const auto text = BackupMarkText(journal, backup);
  if (text && platform::ReplaceFileDurably(mark, *text)) return true;
  ForgetBackupMark(mark);
  // Files not left whole by the stop (another program holds the journal,
  // a write failed) leave nothing to mark.
  return !text;
}

bool BackupMarkedCurrent(const std::filesystem::path& mark, const std::filesystem::path& journal,
                         const std::filesystem::path& backup) {
  const auto recorded = ReadFile(mark);
  if (!recorded) return false;
  const auto now = BackupMarkText(journal, backup);
  return now && *now == *recorded;
}

void ForgetBackupMark(const std::filesystem::path& mark) {
  std::error_code error;
  std::filesystem::remove(mark, error);
}

}  // namespace journal
