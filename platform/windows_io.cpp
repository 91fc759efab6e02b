// Process I/O counters from the system's per-process accounting.
#include <windows.h>

#include "platform/io.h"

namespace platform {
namespace {

std::optional<IoCounters> CountersOf(HANDLE process) {
  IO_COUNTERS io{};
  if (!GetProcessIoCounters(process, &io)) return std::nullopt;
  IoCounters counters;
  counters.readChars = io.ReadTransferCount;
  counters.writtenChars = io.WriteTransferCount;
  // No storage-level count exists per process: the transfers stand in.
  counters.readBytes = io.ReadTransferCount;
  counters.writeBytes = io.WriteTransferCount;
  return counters;
}

}  // namespace

std::optional<IoCounters> ReadIoCounters(int pid) {
  if (pid == 0) return CountersOf(GetCurrentProcess());
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return std::nullopt;
  std::optional<IoCounters> counters = CountersOf(process);
  CloseHandle(process);
  return counters;
}

}  // namespace platform
