// Append-only files and durable replacement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/files.h"

namespace platform {
namespace {

// See NarrowToMode; fd is the open file or folder. One that cannot be
// narrowed (a read-only file system) is still used as it is.
void NarrowOpened(int fd, unsigned mode) {
  struct stat status {};
  // Only the owner's files are changed, so even root leaves another user's file as it is.
  if (fstat(fd, &status) != 0 || status.st_uid != geteuid()) return;
  // Bits are only taken away, never added: with mode 0600, a file at 0644 becomes 0600 and one at
  // 0400 stays 0400. Setuid, setgid and sticky bits are kept.
  const mode_t narrowed = status.st_mode & 07777 & ~(0777 & ~static_cast<mode_t>(mode));
  if (narrowed != (status.st_mode & 07777)) fchmod(fd, narrowed);
}

// Reads errno, so it must be called before anything else can overwrite it.
std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

}  // namespace

bool CreatePrivateFolder(const std::filesystem::path& folder, std::error_code* error) {
  // mkdir makes only the last folder of the path and fails when the name already exists, whatever
  // kind of thing it is.
  if (::mkdir(folder.c_str(), kPrivateFolderMode) == 0) return true;
  *error = LastError();
  return false;
}

bool CreateRuntimeFolder(const std::filesystem::path& folder, std::error_code* error) {
  if (::mkdir(folder.c_str(), kRuntimeFolderMode) != 0) {
    *error = LastError();
    return false;
  }
  // The umask may have taken bits that others need to read the markers.
  if (::chmod(folder.c_str(), kRuntimeFolderMode) != 0) {
    *error = LastError();
    return false;
  }
  return true;
}

std::string FolderOpenToOthers(const std::filesystem::path& folder) {
  struct stat status {};
  // lstat looks at the name itself, so a symlink is reported as one instead of being judged by its
  // target.
  if (::lstat(folder.c_str(), &status) != 0) {
    return "cannot be examined (" + LastError().message() + ")";
  }
  if (S_ISLNK(status.st_mode)) return "is a symlink";
  if (!S_ISDIR(status.st_mode)) return "is not a folder";
  if (status.st_uid != 0 && status.st_uid != geteuid()) {
    return "belongs to user " + std::to_string(status.st_uid) +
           ", neither root nor the service's user";
  }
  if ((status.st_mode & S_IWOTH) != 0) return "may be written by any user";
  if ((status.st_mode & S_IWGRP) != 0) return "may be written by its group";
  return {};
}

bool CreatePrivateFolders(const std::filesystem::path& folder, std::error_code* error) {
  if (!CreatePrivateFolder(folder, error)) {
    // Goes up one level only while the parent is missing. For a/b/c with only a present, making c
    // fails, the inner call makes b, and c is then tried again. The path tests end the recursion
    // at the root or at an empty path.
    const bool parentMissing = *error == std::errc::no_such_file_or_directory &&
                               folder.has_relative_path() && folder.parent_path() != folder;
    if (parentMissing && CreatePrivateFolders(folder.parent_path(), error) &&
        CreatePrivateFolder(folder, error)) {
      return true;
    }
    // The name may have existed from the start, or another process may have made it before the
    // second try. Both go on to the folder check below.
    if (*error != std::errc::file_exists) return false;
  }
  error->clear();
  // Stands (as made, or from before): a folder it must be.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = LastError();
    return false;
  }
  NarrowOpened(fd, kPrivateFolderMode);
  ::close(fd);
  return true;
}

void NarrowToMode(const std::filesystem::path& path, unsigned mode) {
  // O_NONBLOCK keeps a FIFO from stalling the open, and O_NOFOLLOW leaves a symlink's target
  // alone. A file that cannot be opened for reading keeps its mode, and the caller is not told.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  NarrowOpened(fd, mode);
  ::close(fd);
}

bool AppendFile::open(const std::filesystem::path& path) {
  close();
  mFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kPrivateFileMode);
  // The mode given to open counts only for a file it creates; one from before is narrowed here.
  if (mFd >= 0) NarrowOpened(mFd, kPrivateFileMode);
  return mFd >= 0;
}

bool AppendFile::append(const void* bytes, std::size_t size) {
  const auto* next = static_cast<const char*>(bytes);
  // write may take fewer bytes than asked, so the loop continues from where it stopped. A size of
  // zero succeeds without writing.
  while (size > 0) {
    const ssize_t written = ::write(mFd, next, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

void AppendFile::close() {
  if (mFd >= 0) ::close(mFd);
  mFd = -1;
}

namespace {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool SyncFolder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which here means the current folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace

bool ReplaceFileDurably(const std::filesystem::path& path, std::string_view bytes) {
  // The sibling lies in the same folder, so the rename stays within one file system and replaces
  // the target in one step.
  const std::filesystem::path next = path.string() + ".new";
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written || std::rename(next.c_str(), path.c_str()) != 0) {
    ::unlink(next.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself last through a crash. A false from here can mean
  // that the new contents are already in place.
  return SyncFolder(path.parent_path());
}

}  // namespace platform
