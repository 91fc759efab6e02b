// The main loop of the service: it waits for the stop request while the
// workers run, and does the little the main thread does meanwhile.
#pragma once

#include <functional>

namespace platform {
class Env;
}

// Runs until stopRequested answers true, logging a "running" note every
// 600 s and testing once a second. Main thread; never fails.
void RunMainLoop(platform::Env& env, const std::function<bool()>& stopRequested);
