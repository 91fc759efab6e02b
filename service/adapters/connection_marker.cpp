#include "service/adapters/connection_marker.h"

#include <mutex>

#include "common/logger.h"
#include "common/settings.h"
#include "platform/platform.h"

namespace {

constexpr char kMarkerName[] = "ChargeConn";

std::mutex g_markerLock;
platform::ConnectionMarker g_connectionMarker;

}  // namespace

void setConnectionMarker(bool up, const std::string& okayText) {
  std::lock_guard<std::mutex> hold(g_markerLock);
  if (!up) {
    g_connectionMarker.remove();
    LogMessage(Error, "charge adapter connect failed.");
    return;
  }
  if (g_connectionMarker.present()) return;
  const auto path = std::filesystem::path(g_settings.runtimeDir) / kMarkerName;
  if (!g_connectionMarker.create(path)) {
    LogMessage(Error, "charge adapter connection marker {} cannot be created.", path.string());
    return;
  }
  LogMessage(Info, "{}", okayText);
}

void removeConnectionMarker() {
  std::lock_guard<std::mutex> hold(g_markerLock);
  g_connectionMarker.remove();
}

bool connectionMarkerPresent() {
  std::lock_guard<std::mutex> hold(g_markerLock);
  return g_connectionMarker.present();
}
