// What other programs do to test the billing connection marker: open the
// file without creating it and try an exclusive lock, which fails while the
// service holds its shared lock.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace testing_support {

// True when another open file of file cannot be locked exclusively; a
// missing file is not held.
inline bool MarkerHeld(const std::filesystem::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return busy;
}

// Plants a FIFO where a marker is expected, as another user could; false
// when it cannot be made. Never probe it with MarkerHeld: that would wait.
inline bool MakeFifo(const std::filesystem::path& file) { return mkfifo(file.c_str(), 0644) == 0; }

}  // namespace testing_support
