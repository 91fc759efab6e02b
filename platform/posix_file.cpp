// Append-only files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace platform {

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

}  // namespace platform
