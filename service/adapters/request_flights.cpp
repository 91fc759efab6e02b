/*
 * Counts requests between depart() and land(), and lets closeAndWait() refuse new ones while it
 * waits for the count to reach zero. One mutex guards the gate, the count and the longest
 * time-out. The gate stays closed after the wait, even one that ran out, until open() is called.
 */
#include "platform/env.h"
#include "service/adapters/request_flights.h"

#include <algorithm>

// Wakes the waiter of closeAndWait at every move of a clock that moves
// only when told (a test's), under the lock it waits with.
class RequestFlights::ClockWake final : private platform::ClockWatcher {
 public:
  ClockWake(RequestFlights& flights, platform::Env& env) : mFlights(flights), mEnv(env) {
    mEnv.watchClock(*this);
  }
  ~ClockWake() { mEnv.unwatchClock(*this); }
  ClockWake(const ClockWake&) = delete;
  ClockWake& operator=(const ClockWake&) = delete;

 private:
  void clockMoved() override {
    std::lock_guard<std::mutex> hold(mFlights.mLock);
    mFlights.mLanded.notify_all();
  }

  RequestFlights& mFlights;
  platform::Env& mEnv;
};

bool RequestFlights::depart(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> hold(mLock);
  if (!mOpen) return false;
  if (mUnderWay == 0) mLongest = std::chrono::milliseconds(0);
  mLongest = std::max(mLongest, timeout);
  ++mUnderWay;
  return true;
}

void RequestFlights::land() {
  {
    std::lock_guard<std::mutex> hold(mLock);
    // An unmatched land() must not wrap the unsigned count, which would make closeAndWait() wait
    // for its full limit.
    if (mUnderWay > 0) --mUnderWay;
  }
  mLanded.notify_all();
}

bool RequestFlights::closeAndWait(platform::Env& env, std::chrono::milliseconds margin) {
  // Declared before the lock so that it is destroyed after the unlock; clockMoved() takes the same
  // mutex.
  const ClockWake wake(*this, env);
  std::unique_lock<std::mutex> hold(mLock);
  mOpen = false;
  // Counted from now, not from departure: a 30 s request sent 10 s ago with a 5 s margin allows 35
  // s more.
  const auto deadline = env.monotonicNow() + mLongest + margin;
  while (mUnderWay > 0 && env.monotonicNow() < deadline) env.waitUntil(mLanded, hold, deadline);
  return mUnderWay == 0;
}

void RequestFlights::open() {
  std::lock_guard<std::mutex> hold(mLock);
  mOpen = true;
}

std::size_t RequestFlights::underWay() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mUnderWay;
}
