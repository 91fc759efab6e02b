// What other programs do to test the billing connection marker. On POSIX:
// open the file without creating it and try an exclusive lock, which fails
// while the service holds its shared lock. On Windows: open the named event
// of the marker's name and see whether it is signalled.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <string>

namespace testing_support {

#ifdef _WIN32
// True while the event named after file (its last part, in the global
// namespace) is signalled; a missing event is not held.
inline bool MarkerHeld(const std::filesystem::path& file) {
  const std::wstring name = L"Global\\" + file.filename().wstring();
  const HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  if (event == nullptr) return false;
  const bool held = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return held;
}

// Windows has no FIFO to plant.
inline bool MakeFifo(const std::filesystem::path&) { return false; }
#else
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
#endif

}  // namespace testing_support
