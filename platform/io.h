// A process's I/O counters, which the journal's benchmarks and tests read to
// count what a start writes (posix_io.cpp reads /proc, windows_io.cpp asks
// the system). Any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// I/O counters of a process: bytes handed to read and write calls, and bytes
// it caused to be read from or written to storage. Windows keeps no storage
// count per process: there the second pair repeats the first.
struct IoCounters {
  std::uint64_t readChars = 0;
  std::uint64_t writtenChars = 0;
  std::uint64_t readBytes = 0;
  std::uint64_t writeBytes = 0;
};
// The counters of process pid (0: this process); nothing when unreadable.
std::optional<IoCounters> ReadIoCounters(int pid);

}  // namespace platform
