// The billing connection marker ("ChargeConn" in the runtime folder), as the
// connectors publish their state. The SDK's threads and the adapter's own
// threads both change it, so every change goes through one lock.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "platform/platform.h"

class ConnectionMarker final {
 public:
  explicit ConnectionMarker(std::filesystem::path path) : mPath(std::move(path)) {}
  ConnectionMarker(const ConnectionMarker&) = delete;
  ConnectionMarker& operator=(const ConnectionMarker&) = delete;

  // Up: creates the marker when absent and then logs okayText at Info (a
  // marker that cannot be created, or a name taken by anything but a
  // regular file, is logged at Error and left alone). Down: removes it when
  // present and logs "charge adapter connect failed." in every case.
  // alongside runs under the same lock first, so a state kept beside the
  // marker (the SDK's connection flag) never disagrees with it. Any thread.
  void set(bool up, const std::string& okayText, const std::function<void()>& alongside = {});
  // Removes the marker without a log line; alongside as for set. Any thread.
  void remove(const std::function<void()>& alongside = {});
  const std::filesystem::path& path() const { return mPath; }

 private:
  const std::filesystem::path mPath;
  std::mutex mLock;
  platform::ConnectionMarker mMarker;
};
