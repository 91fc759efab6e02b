#include "service/adapters/connection_marker.h"

#include "common/logger.h"

void ConnectionMarker::set(bool up, const std::string& okayText,
                           const std::function<void()>& alongside) {
  std::lock_guard<std::mutex> hold(mLock);
  if (alongside) alongside();
  if (!up) {
    mMarker.remove();
    LogMessage(Error, "charge adapter connect failed.");
    return;
  }
  if (mMarker.present()) return;
  if (!mMarker.create(mPath)) {
    LogMessage(Error, "charge adapter connection marker {} cannot be created.", mPath.string());
    return;
  }
  LogMessage(Info, "{}", okayText);
}

void ConnectionMarker::remove(const std::function<void()>& alongside) {
  std::lock_guard<std::mutex> hold(mLock);
  if (alongside) alongside();
  mMarker.remove();
}
