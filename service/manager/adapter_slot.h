// The billing adapter in its place in the service, with the on-line computer
// table its reports draw on. The adapter is created and started once; a
// restart closes and starts it again with the periodic worker ended around
// it, so that a poll never meets a closed adapter; stop ends the worker and
// closes the adapter.
//
// Threads: start and stop on the owner's thread (start before the periodic
// worker runs); restart on any thread, calls that come while a restart runs
// sharing the one restart after it; adapter() and onlineComputers() on any
// thread once start has run. Nothing here fails.
#pragma once

#include <memory>
#include <mutex>

#include "service/adapters/charge_adapter.h"
#include "service/adapters/online_computers.h"
#include "base/coalesced_run.h"

class PeriodicScheduler;

class AdapterSlot final {
 public:
  // periodic outlives the slot.
  explicit AdapterSlot(PeriodicScheduler& periodic);
  ~AdapterSlot();
  AdapterSlot(const AdapterSlot&) = delete;
  AdapterSlot& operator=(const AdapterSlot&) = delete;

  // Creates the adapter and starts it; once.
  void start(AdapterContext context);
  // Returns after a restart that began after the call; nothing before start.
  void restart();
  // Ends the periodic worker, then closes the adapter (nothing to close
  // before start). A restart that runs now ends first.
  void stop();

  // After start; the object stays until the slot ends.
  ChargeAdapter& adapter() { return *mAdapter; }
  OnlineComputers& onlineComputers() { return mOnlineComputers; }

 private:
  void restartNow();

  PeriodicScheduler& mPeriodic;
  // Held while the periodic worker is ended and the adapter closed, by a
  // restart or by stop, so that they take turns.
  std::mutex mTurnLock;
  // Set by start before any thread that uses it exists; never replaced.
  std::unique_ptr<ChargeAdapter> mAdapter;
  CoalescedRun mRestart;
  OnlineComputers mOnlineComputers;  // locks itself
};
