// The periodic worker: one thread that wakes every period and, when each is
// due, has the adapter report the logged-on computers (more than 30 s after
// the last report) and starts a charge-configuration fetch (more than 600 s
// after the last one started). The times are wall-clock readings, compared
// as signed differences: a clock set back only delays the next action.
// A fetch that falls due while the last one still runs stays due, and the
// first pass after that one's end starts it.
//
// Threads: start and stop on the owner's thread, never at once (the manager
// holds the adapter lock around both); the other operations on any thread.
// Nothing here fails; what the work throws ends the process, as on any
// other worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "base/worker_signal.h"

namespace platform {
class Env;
}

class PeriodicScheduler final {
 public:
  static constexpr std::chrono::milliseconds kPeriod{5000};

  struct Work {
    std::function<void()> reportHosts;  // the adapter's poll
    // Starts a fetch; one that runs on after returning brackets itself with
    // tryBeginFetch and endFetch.
    std::function<void()> fetchChargeConfig;
  };

  PeriodicScheduler(std::chrono::milliseconds period, Work work, platform::Env& env);
  // Stops the thread if the owner has not.
  ~PeriodicScheduler();
  PeriodicScheduler(const PeriodicScheduler&) = delete;
  PeriodicScheduler& operator=(const PeriodicScheduler&) = delete;

  // Starts the thread; its first pass comes one period later.
  void start();
  // Ends the thread, waiting for a pass in progress; nothing when none runs.
  void stop();

  // The host report is next due 30 s from now: at start and at a new nid.
  void restartHostReportClock();
  // A new cafe: its charge configuration is fetched at the next pass and the
  // host report is postponed by 30 s.
  void onNewNid();
  // Marks a fetch running; false when one already runs.
  bool tryBeginFetch();
  void endFetch();

 private:
  // The wall clock's reading as a count of 100 ns units since 1970: one
  // whole atomic value per mark.
  std::int64_t wallClockIn100ns();
  void loop();
  void pass();
  void fetchIfDue(std::int64_t now);

  const std::chrono::milliseconds mPeriod;
  const Work mWork;
  platform::Env& mEnv;

  // Written by the thread and by the token handler (a new nid), each a whole
  // atomic value. mLastConfigFetch holds the time the last fetch started; 0
  // makes the next pass fetch.
  std::atomic<std::int64_t> mLastConfigFetch{0};
  std::atomic<std::int64_t> mLastHostReport{0};
  std::atomic<bool> mFetchRunning{false};
  WorkerSignal mSignal;
  std::thread mThread;
};
