// What other programs do to test the billing connection marker: open the
// file without creating it and try an exclusive lock, which fails while the
// service holds its shared lock.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace testing_support {

inline bool MarkerHeld(const std::filesystem::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return busy;
}

}  // namespace testing_support
