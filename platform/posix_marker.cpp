// The billing connection marker file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/platform.h"

namespace platform {

// Keeps a marker file open under a shared flock from create until remove. The name is deleted
// before the descriptor is closed, so it goes while the lock is still held.
bool ConnectionMarker::create(const std::filesystem::path& path) {
  if (mFd >= 0) return true;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  mFd = fd;
  mPath = path;
  return true;
}

void ConnectionMarker::remove() {
  if (mFd < 0) return;
  unlink(mPath.c_str());
  close(mFd);
  mFd = -1;
}

}  // namespace platform
