// The number of threads of this process, for tests that check that nothing
// is left running.
#pragma once

#include <dirent.h>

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

// The thread count before a test starts its own. A first thread is made and
// joined so that threads a runtime starts lazily (ThreadSanitizer's) are there.
inline int BaselineThreadCount() {
  std::thread([] {}).join();
  return ThreadCount();
}

}  // namespace testing_support
