// The service's two markers as another program sees them, without making,
// holding or changing either: what the self-check reports while the service
// may be running. Any thread; nothing logged or thrown.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

enum class MarkerState {
  Held,            // a running process holds it
  Free,            // it exists and nobody holds it (left by a crash)
  Absent,
  NotRegularFile,  // the name is a symlink, FIFO, folder...: never opened
};

// The single-instance marker dir/name (Windows: the section "Global\<name>",
// dir unused). POSIX tries a shared lock for an instant, which only the
// running service's exclusive lock refuses.
MarkerState ProbeInstanceMarker(const std::filesystem::path& dir, const std::string& name);
// The billing connection marker at path (Windows: the event "Global\<file
// name>", held while set). POSIX tries an exclusive lock for an instant, the
// test other programs make (the service waits out such a test).
MarkerState ProbeConnectionMarker(const std::filesystem::path& path);

}  // namespace platform
