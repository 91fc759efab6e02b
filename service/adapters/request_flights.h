// The billing requests under way, and a gate for new ones. A restart of the
// billing platform closes the gate and waits until every request under way
// has called back before it shuts the library down: a request that billing
// carried out then always reaches its task with billing's own answer, never
// with the failure a cut connection would report.
//
// Threads: any. depart and land pair up per request; closeAndWait and open
// come from the connector's start and close, never at the same time.
// Nothing throws.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/env.h"

class RequestFlights final {
 public:
  // Counts a request about to be sent with the given time-out; false, with
  // nothing counted, while the gate is closed.
  bool depart(std::chrono::milliseconds timeout);
  // The request's callback has run.
  void land();
  // Closes the gate and waits on env's clock until no request is under way,
  // at the latest for the longest time-out among them plus margin (a
  // library that never calls back cannot hold a restart for ever). True
  // when none is left.
  bool closeAndWait(platform::Env& env, std::chrono::milliseconds margin);
  // Takes requests again.
  void open();
  std::size_t underWay() const;

 private:
  class ClockWake;

  mutable std::mutex mLock;
  std::condition_variable mLanded;
  std::size_t mUnderWay = 0;
  // Of the requests sent since none was under way: an upper bound on how
  // long the ones still under way may take.
  std::chrono::milliseconds mLongest{0};
  bool mOpen = true;
};
