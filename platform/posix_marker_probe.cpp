#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/marker_probe.h"
#include "platform/unique_owner.h"

namespace platform {
namespace {

// Opens without following a name or waiting on a FIFO, as the markers'
// own code does, and tries lock without blocking.
MarkerState Probe(const std::filesystem::path& path, int lock) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? MarkerState::Absent : MarkerState::NotRegularFile;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return MarkerState::NotRegularFile;
  if (flock(fd.get(), lock | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? MarkerState::Held : MarkerState::Free;
  }
  flock(fd.get(), LOCK_UN);
  return MarkerState::Free;
}

}  // namespace

MarkerState ProbeInstanceMarker(const std::filesystem::path& dir, const std::string& name) {
  return Probe(dir / name, LOCK_SH);
}

MarkerState ProbeConnectionMarker(const std::filesystem::path& path) {
  return Probe(path, LOCK_EX);
}

}  // namespace platform
