// Process I/O counters from /proc.
#include <fstream>
#include <string>

#include "platform/io.h"

namespace platform {

// Fills four I/O counters from the name and number pairs in a process's /proc entry, where pid 0
// stands for the calling process. The result is empty if the file cannot be opened or fewer than
// four are found.
std::optional<IoCounters> ReadIoCounters(int pid) {
  const std::string path = pid == 0 ? "/proc/self/io" : "/proc/" + std::to_string(pid) + "/io";
  std::ifstream file(path);
  if (!file) return std::nullopt;
  IoCounters counters;
  int found = 0;
  std::string key;
  std::uint64_t value = 0;
  while (file >> key >> value) {
    // Names not listed here give a null pointer, so their values are read and dropped.
    std::uint64_t* field = key == "rchar:"         ? &counters.readChars
                           : key == "wchar:"       ? &counters.writtenChars
                           : key == "read_bytes:"  ? &counters.readBytes
                           : key == "write_bytes:" ? &counters.writeBytes
                                                   : nullptr;
    if (field != nullptr) {
      *field = value;
      ++found;
    }
  }
  if (found != 4) return std::nullopt;
  return counters;
}

}  // namespace platform
