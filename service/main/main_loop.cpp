#include "service/main/main_loop.h"

#include <chrono>

#include "common/logger.h"
#include "platform/env.h"
#include "platform/process.h"

namespace {

constexpr std::chrono::seconds kRunningNotePeriod{600};
constexpr int kHeapReturnSeconds = 10;

}  // namespace

void RunMainLoop(platform::Env& env, const std::function<bool()>& stopRequested) {
  auto lastNote = env.wallNow();
  int seconds = 0;
  while (!stopRequested()) {
    const auto now = env.wallNow();
    if (now - lastNote >= kRunningNotePeriod) {
      LogMessage(Info, "now kqchadapter is running.");
      lastNote = now;
    }
    // What a burst of commands freed goes back to the system rather than
    // staying with the allocator for good.
    if (++seconds % kHeapReturnSeconds == 0) platform::ReturnFreeHeap();
    env.sleepFor(std::chrono::seconds(1));
  }
}
