// Files and folders of the service's own data: the private modes, folders
// made with them, an append-only file and a durable replace. POSIX in
// posix_files.cpp, Windows in windows_files.cpp. Each call reports its failure
// in its result; none throws.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// Files that hold customers' data or what the service did (the journal, the
// logs, crash reports) and their folders: the owner writes, the owner's group
// may read, others get nothing, whatever the umask. Windows has no such
// bits: there files and folders take the access list of the folder they are
// made in (the installation's), and the modes and NarrowToMode change nothing.
inline constexpr unsigned kPrivateFileMode = 0640;
inline constexpr unsigned kPrivateFolderMode = 0750;

// Makes one folder with kPrivateFolderMode (its parent must exist). False
// with error set when it cannot be made, also when it exists.
bool CreatePrivateFolder(const std::filesystem::path& folder, std::error_code* error);

// The runtime folder (runtime_dir) holds the markers (markers.h), which
// other programs open to test them, so it is readable by all.
inline constexpr unsigned kRuntimeFolderMode = 0755;
// Makes one folder with kRuntimeFolderMode whatever the umask (its parent
// must exist). False with error set when it cannot be made, also when it
// exists.
bool CreateRuntimeFolder(const std::filesystem::path& folder, std::error_code* error);
// Why a user other than root and ours could make, replace or hold names in
// folder; empty when none can: a real folder (not a symlink) of root or of
// our effective user that only its owner may write. Windows: always empty.
std::string FolderOpenToOthers(const std::filesystem::path& folder);

// Makes folder and its missing parents with kPrivateFolderMode; an existing
// folder of our user that grants more is narrowed. False with error set
// when a folder cannot be made.
bool CreatePrivateFolders(const std::filesystem::path& folder, std::error_code* error);
// Takes from an existing file or folder of our user every permission bit
// that mode lacks (one made by an earlier version with wider rights).
// Nothing for another user's or an absent one.
void NarrowToMode(const std::filesystem::path& path, unsigned mode);

// Replaces the file at path by one holding bytes, owner-only readable and
// writable, synced to the disk before and after it takes the name, so that
// a crash or power cut leaves the old or the new content whole. False when
// any step fails (the old file then stays as it was).
bool ReplaceFileDurably(const std::filesystem::path& path, std::string_view bytes);

// A file opened for appending (created when missing with kPrivateFileMode,
// content kept; one of our user with wider rights is narrowed): every
// append lands at the end of the file, also beside another writer (on
// Windows others may read, write, rename and delete it meanwhile). One
// owner; not thread-safe.
class AppendFile final {
 public:
  AppendFile() = default;
  ~AppendFile() { close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // False when the file cannot be opened.
  bool open(const std::filesystem::path& path);
  // Writes all bytes with one write call where the system allows; false on failure.
  bool append(const void* bytes, std::size_t size);
  void close();
  bool isOpen() const { return mFd >= 0; }

 private:
  int mFd = -1;
};

}  // namespace platform
