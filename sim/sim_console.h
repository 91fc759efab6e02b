// Console helpers shared by the simulator programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace kqsim {

// One line on stdout: local time with milliseconds, then the text. Safe
// from any thread.
inline void Print(const std::string& text) {
  static std::mutex printLock;
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::lock_guard<std::mutex> lock(printLock);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&seconds));
  std::printf("%s.%03d %s\n", stamp, static_cast<int>(millis), text.c_str());
  std::fflush(stdout);
}

// "ADDR:PORT" into its parts; false when it is not of that form.
inline bool SplitListen(const std::string& value, std::string& address, std::uint16_t& port) {
  const std::size_t colon = value.rfind(':');
  if (colon == std::string::npos) return false;
  try {
    const unsigned long number = std::stoul(value.substr(colon + 1));
    if (number > 65535) return false;
    address = value.substr(0, colon);
    port = static_cast<std::uint16_t>(number);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kqsim
