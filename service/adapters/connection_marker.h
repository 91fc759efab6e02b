// The billing connection marker ("ChargeConn" in the runtime folder), as the
// connectors publish their state. The SDK's threads and the adapter's own
// threads both change it, so every change goes through one lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/markers.h"

class ConnectionMarker final {
 public:
  // Whether the connector last reported its platform up, and since when
  // (nothing while it has never been up). The marker file follows it, but
  // for a file that could not be made.
  struct State {
    bool up = false;
    std::optional<std::chrono::system_clock::time_point> since;
  };

  // env gives the times of the state; null: the process's default.
  explicit ConnectionMarker(std::filesystem::path path, platform::Env* env = nullptr)
      : mPath(std::move(path)), mEnv(env != nullptr ? env : platform::Env::Default()) {}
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
  State state();

 private:
  void note(bool up);  // mLock held

  const std::filesystem::path mPath;
  platform::Env* const mEnv;
  std::mutex mLock;
  State mState;
  platform::ConnectionMarker mMarker;
};
