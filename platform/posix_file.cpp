// Append-only files and durable replacement.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

namespace platform {

// Writes files through raw descriptors in two ways. AppendFile keeps one descriptor open and adds
// bytes at the end, and opening again first closes the one held before. ReplaceFileDurably writes
// whole new contents to a sibling file, syncs it, renames it over the target and then syncs the
// folder. Both write loops carry on after short writes and after signals.
bool AppendFile::open(const std::filesystem::path& path) {
  close();
  mFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return mFd >= 0;
}

bool AppendFile::append(const void* bytes, std::size_t size) {
  const auto* next = static_cast<const char*>(bytes);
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
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace

bool ReplaceFileDurably(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path next = path.string() + ".new";
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  // The close stands first in the test so that it runs even when the write failed. The rename
  // comes last, so the old file stays in place until the new one is complete and synced.
  if (::close(fd) != 0 || !written || std::rename(next.c_str(), path.c_str()) != 0) {
    ::unlink(next.c_str());
    return false;
  }
  return SyncFolder(path.parent_path());
}

}  // namespace platform
