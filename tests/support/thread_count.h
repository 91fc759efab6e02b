// The number of threads of this process, for tests that check that nothing
// is left running.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace testing_support {

inline int ThreadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// The thread count once it has stopped changing (at most 2 s): a joined
// thread is still listed for a moment after its join returns.
inline int SettledThreadCount() {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  int count = ThreadCount();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    const int now = ThreadCount();
    if (now == count) break;
    count = now;
  }
  return count;
}

// The thread count before a test starts its own. A first thread is made and
// joined so that threads a runtime starts lazily (ThreadSanitizer's) are there.
inline int BaselineThreadCount() {
  std::thread([] {}).join();
  return SettledThreadCount();
}

// Waits (at most 10 s) until the process has no more threads than before:
// the threads a test started have ended, whatever other threads of the
// runtime that were still ending when the baseline was taken do meanwhile.
inline bool ThreadsBackTo(int before) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ThreadCount() > before) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace testing_support
