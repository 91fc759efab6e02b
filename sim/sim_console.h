// Console helpers shared by the simulator programs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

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

// Starts a simulator program's simulator and serves its console: "listening
// on " + where(simulator) is printed, then started(simulator) runs when
// given, then each line of standard input goes
// to execute until it returns false (a quit). Without a console (input
// closed) it keeps serving until a signal ends the process. The result is
// the program's exit status.
template <typename Simulator, typename Where, typename Execute, typename Started = std::nullptr_t>
int ServeConsole(const char* program, const std::string& address, Simulator& simulator,
                 Where where, Execute execute,
                 Started started = nullptr) {
  std::string why;
  if (!simulator.start(&why)) {
    std::fprintf(stderr, "%s: cannot listen on %s: %s\n", program, address.c_str(), why.c_str());
    return 1;
  }
  Print("listening on " + where(simulator));
  if constexpr (!std::is_same_v<Started, std::nullptr_t>) started(simulator);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!execute(simulator, line)) return 0;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace kqsim
