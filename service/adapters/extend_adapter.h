// The connector of the billing platform reached through the SDK library.
// The library is process-wide, so this connector is too.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace platform {
class Env;
}
class ChargeAdapter;

// True while the SDK reports its connection up; commands need it.
extern std::atomic<bool> g_sdkConnected;

class ExtendAdapter final {
 public:
  // Initialises the library for the billing server at address (at most 63
  // UTF-16 units are used) with the access key.
  static void start(const std::string& address, const std::string& accessKey);
  // The library's status callback, on its threads.
  static void onStatus(bool connected);
  // Asks for the logged-on computers; nothing while disconnected.
  static void requestHostInfo(ChargeAdapter* adapter);
  // The answer to requestHostInfo, on the library's threads.
  static void onHostInfo(std::uint32_t code, const char* text, void* user);
  // Stops new operations, then disconnects and, 2 s later, uninitialises.
  static void close(platform::Env& env);
};
