/*
 * Reports the state of the two markers by opening their named objects, never creating one. Each
 * probe asks for a single narrow access right, and its handle closes on return, so probing does
 * not keep a marker alive. When the open fails, the last error tells a name used by another kind
 * of object from an absent marker.
 */
#include <windows.h>

#include "platform/marker_probe.h"
#include "platform/unique_owner.h"

namespace platform {
namespace {

std::wstring GlobalName(const std::string& name) {
  return L"Global\\" + std::filesystem::path(name).wstring();
}

}  // namespace

MarkerState ProbeInstanceMarker(const std::filesystem::path&, const std::string& name) {
  UniqueHandle section(OpenFileMappingW(FILE_MAP_READ, FALSE, GlobalName(name).c_str()));
  if (section.valid()) return MarkerState::Held;
  // The name taken by another kind of object.
  return GetLastError() == ERROR_INVALID_HANDLE ? MarkerState::NotRegularFile
                                                : MarkerState::Absent;
}

MarkerState ProbeConnectionMarker(const std::filesystem::path& path) {
  const std::wstring name = GlobalName(path.filename().string());
  UniqueHandle event(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
  if (!event.valid()) {
    return GetLastError() == ERROR_INVALID_HANDLE ? MarkerState::NotRegularFile
                                                  : MarkerState::Absent;
  }
  // A zero timeout polls without blocking. The event is manual-reset, so a successful wait leaves
  // it set.
  return WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0 ? MarkerState::Held
                                                              : MarkerState::Free;
}

}  // namespace platform
