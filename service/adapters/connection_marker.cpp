#include "service/adapters/connection_marker.h"

#include "common/logger.h"
#include "platform/markers.h"

void ConnectionMarker::set(bool up, const std::string& okayText,
                           const std::function<void()>& alongside) {
  std::lock_guard<std::mutex> hold(mLock);
  // Runs with mLock held, so it must not call back into this object: the mutex is not recursive.
  if (alongside) alongside();
  note(up);
  if (!up) {
    mMarker.remove();
    LogMessage(Error, "charge adapter connect failed.");
    return;
  }
  // Repeated up reports stop here, so okayText is logged when the marker is created, not at every
  // poll.
  if (mMarker.present()) return;
  switch (mMarker.create(mPath)) {
    case platform::ConnectionMarker::Result::Created:
      break;
    case platform::ConnectionMarker::Result::NotRegularFile:
      LogMessage(Error, "charge adapter connection marker {} is not a regular file, refused.",
                 platform::MarkerName(mPath));
      return;
    case platform::ConnectionMarker::Result::Failed:
      LogMessage(Error, "charge adapter connection marker {} cannot be created.",
                 platform::MarkerName(mPath));
      return;
  }
  LogMessage(Info, "{}", okayText);
}

void ConnectionMarker::remove(const std::function<void()>& alongside) {
  std::lock_guard<std::mutex> hold(mLock);
  if (alongside) alongside();
  note(false);
  mMarker.remove();
}

void ConnectionMarker::note(bool up) {
  // An unchanged report keeps the old time: up at 10:00 and again at 10:05 leaves since at 10:00.
  if (up == mState.up) return;
  mState.up = up;
  mState.since = mEnv->wallNow();
}

ConnectionMarker::State ConnectionMarker::state() {
  std::lock_guard<std::mutex> hold(mLock);
  return mState;
}
